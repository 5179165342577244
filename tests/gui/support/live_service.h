// LiveService: the real libcorvane.so starting the real corvane_service for
// a private user: XDG_DATA_HOME, XDG_RUNTIME_DIR and HOME under a fresh
// temporary directory and a vpnsim network of two nodes (0000000A "Alpha",
// the own node, and 0000000B "Beta"). While it lives, corvaneApi() calls
// through the real bridge; the service starts with the first call.
//
//   cvtest::LiveService live;
//   ASSERT_TRUE(live.ok()) << live.error();
//   cvgui::corvaneApi().getMailFolders();
//   live.stop();   // StopCore, then waits for the end; kills by pid if it must
//
// Its destructor stops the service and removes the directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/corvane_api_native.h"

namespace cvtest {

class LiveService {
public:
    LiveService();
    ~LiveService();
    LiveService(const LiveService&) = delete;
    LiveService& operator=(const LiveService&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The process-wide real binding (the library is opened once per process).
    static cvgui::CorvaneApiNative& native();
    static std::filesystem::path libDir();

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path workDir() const;
    std::filesystem::path socketPath() const;
    std::filesystem::path vpnNetwork() const { return root_ / "net"; }
    std::string serviceLog() const;
    std::size_t started() const;
    std::size_t ended() const;
    // Runs the GUI loop until the log shows `count` starts.
    bool waitStarted(std::size_t count, int timeoutMs = 20000) const;

    // The process that listens on this user's socket, or 0.
    pid_t servicePid() const;
    // Stops the running service: StopCore and a wait for its end; as a last
    // resort the process found for the socket is killed. True when none runs.
    bool stop(int graceMs = 20000);

private:
    std::filesystem::path root_;
    std::string error_;
    std::unique_ptr<cvgui::ScopedNativeOverride> override_;
};

} // namespace cvtest
