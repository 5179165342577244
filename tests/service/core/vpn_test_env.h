// Test helpers shared by the VPN-backed tests: temporary directories, a network of the VPN
// library made with its control tool, a reader of the log file and an event recorder.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../../common/test_files.h"
#include "core/logger.h"

extern char** environ;

namespace cvtest {

namespace fs = std::filesystem;

inline fs::path MakeTempDir(const std::string& tag)
{
    return common::MakeTempDir("cvcrypto-" + tag);
}

class TempDir : public common::TempDir {
public:
    explicit TempDir(const std::string& tag = "test") : common::TempDir("cvcrypto-" + tag) {}
};

// Removes a directory when the test process ends.
class RemovedAtExit {
public:
    explicit RemovedAtExit(fs::path path) : path_(std::move(path)) {}
    ~RemovedAtExit()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Logs of the test process go to a fresh work directory; set before the first line is written.
inline const fs::path& TestWorkBase()
{
    static const RemovedAtExit base = [] {
        fs::path dir = MakeTempDir("work");
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        cv::SetLogLevel(cv::kLogLevelVerbose);
        return RemovedAtExit(dir);
    }();
    return base.path();
}

using common::ReadFile;
using common::WriteFile;

// The lines written to the process's log file after the reader was made.
class LogTail {
public:
    LogTail() : path_(LogPath())
    {
        std::error_code ec;
        offset_ = fs::exists(path_, ec) ? fs::file_size(path_, ec) : 0;
    }

    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::ifstream in(path_, std::ios::binary);
        if (!in) return lines;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }

    // Lines of the level (its word, e.g. "ERROR") whose message contains the text.
    size_t Count(const std::string& level, const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& line : Lines()) {
            if (line.find("[" + level + "]") != std::string::npos && line.find(text) != std::string::npos) ++n;
        }
        return n;
    }

    // Lines of the level that follow the prefix "<function>: " with exactly this message.
    size_t CountExact(const std::string& level, const std::string& message) const
    {
        size_t n = 0;
        for (const std::string& line : Lines()) {
            if (line.find("[" + level + "]") == std::string::npos) continue;
            const size_t colon = line.find(": ", line.find("[" + level + "]"));
            if (colon != std::string::npos && line.substr(colon + 2) == message) ++n;
        }
        return n;
    }

    static fs::path LogPath()
    {
        TestWorkBase();
        return fs::path(cv::GetLogDir()) / (std::string(cv::GetLogName()) + ".log");
    }

private:
    fs::path path_;
    std::uintmax_t offset_ = 0;
};

// Runs the VPN library's control tool; returns its exit status.
inline int RunVpnTool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{CORVANE_VPNSIM_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return common::RunProcess(std::move(argv));
}

inline std::string NodeId(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", id);
    return text;
}

// One network of the VPN library per test process; the library reads it from the environment.
class VpnNetwork {
public:
    static constexpr uint32_t kSelf = 0x0A000001;
    static constexpr uint32_t kPeer = 0x0A000002;
    static constexpr uint32_t kThird = 0x0A000003;

    static VpnNetwork& Get()
    {
        static VpnNetwork network;
        return network;
    }

    const fs::path& Dir() const { return dir_; }

    int Tool(std::vector<std::string> args) const
    {
        args.insert(args.begin() + 1, dir_.string());
        return RunVpnTool(args);
    }

    // Sets the own node's state; waits nothing (the state is read by every call).
    void SetState(bool vpn, bool keys, uint32_t node = kSelf) const
    {
        Tool({"state", NodeId(node), vpn ? "vpn=on" : "vpn=off", keys ? "keys=on" : "keys=off"});
    }

private:
    VpnNetwork() : root_(MakeTempDir("vpn")), dir_(root_.path() / "net")
    {
        TestWorkBase();
        const int rc = RunVpnTool({"init", dir_.string(), NodeId(kSelf) + "=Self node", NodeId(kPeer) + "=Peer node",
                                   NodeId(kThird) + "=Third node"});
        if (rc != 0) throw std::runtime_error("vpnsim init failed");
        ::setenv("CORVANE_VPN_NETWORK", dir_.c_str(), 1);
        ::setenv("CORVANE_VPN_NODE", NodeId(kSelf).c_str(), 1);
    }

    RemovedAtExit root_;
    fs::path dir_;
};

// Collects (type, value) events from any thread and waits for them with a deadline.
class EventRecorder {
public:
    void Push(int type, uint32_t value)
    {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(type, value);
        }
        cond_.notify_all();
    }

    bool WaitFor(const std::function<bool(const std::vector<std::pair<int, uint32_t>>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return done(events_); });
    }

    void Clear()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    std::vector<std::pair<int, uint32_t>> Events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::pair<int, uint32_t>> events_;
};

} // namespace cvtest
