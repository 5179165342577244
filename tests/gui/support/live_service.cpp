#include "live_service.h"
#include "common/processes.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>

#include <fstream>
#include <sstream>
#include <vector>

// Under the sanitizers every test program that runs the real bridge ends without the exit handlers,
// and so without the leak check at exit. The leak checker's tracer misreads the dynamic TLS of the
// threads that run gRPC from the dlopened library (a bogus range, then "Tracer caught signal 11"):
// it does so every time while the bridge's event stream thread is alive (the bridge ends it among
// the exit handlers), and now and then at exit all the same. The bridge tests check the same
// library for leaks. Any program that uses LiveService links this file.
extern "C" const bool corvane_gui_test_skip_exit_handlers = true;

namespace cvtest {
namespace fs = std::filesystem;
namespace {

using cvtest::RunProgram;

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The inode of the listening unix socket bound to `path`, from /proc/net/unix.
std::string SocketInode(const std::string& path)
{
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, name;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name;
        // Accepted connections carry the same path; only the listener accepts.
        constexpr unsigned long kAcceptCon = 0x10000;
        if (name == path && (std::stoul(flags, nullptr, 16) & kAcceptCon) != 0) return inode;
    }
    return {};
}

// Running, not a zombie left for its parent.
bool Alive(pid_t pid)
{
    if (pid == 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close == std::string::npos || line.compare(close + 2, 1, "Z") != 0;
}

} // namespace

fs::path LiveService::libDir()
{
    const char* dir = std::getenv("CORVANE_LIB_DIR");
    return dir != nullptr && *dir != 0 ? fs::path(dir) : fs::path(CORVANE_BUILT_LIB_DIR);
}

cvgui::CorvaneApiNative& LiveService::native()
{
    static cvgui::CorvaneApiNative* const native =
        cvgui::CorvaneApiNative::load(QString::fromStdString((libDir() / "libcorvane.so").string())).release();
    return *native;
}

LiveService::LiveService()
{
    char templ[] = "/tmp/cv_gui_live_XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        error_ = "no temporary directory";
        return;
    }
    root_ = templ;
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "home");
    fs::create_directory(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::unsetenv("CORVANE_SERVICE_ADDRESS");
    // A VPN network of our own: never the user's.
    if (RunProgram(
            {(libDir() / "vpnsim").string(), "init", vpnNetwork().string(), "0000000A=Alpha", "0000000B=Beta"}) != 0) {
        error_ = "vpnsim init failed";
        return;
    }
    ::setenv("CORVANE_VPN_NETWORK", vpnNetwork().c_str(), 1);
    ::setenv("CORVANE_VPN_NODE", "0000000A", 1);
#ifdef CORVANE_SANITIZED_BUILD
    // The sanitizer runtime hides the service's RUNPATH from its dlopen.
    ::setenv("LD_LIBRARY_PATH", libDir().c_str(), 1);
#endif
    if (!native().isLoaded()) {
        error_ = "libcorvane.so did not load from " + libDir().string();
        return;
    }
    if (native().entries().setTimeouts != nullptr) native().entries().setTimeouts(20'000, 20'000);
    override_ = std::make_unique<cvgui::ScopedNativeOverride>(native());
}

LiveService::~LiveService()
{
    if (!root_.empty() && native().isLoaded()) stop();
    override_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

fs::path LiveService::workDir() const
{
    return root_ / "data" / "Orvikon" / "TelvorCorvane";
}

fs::path LiveService::socketPath() const
{
    return root_ / "run" / "telvorcorvane" / "corvane_service.sock";
}

std::string LiveService::serviceLog() const
{
    std::ifstream in(workDir() / "corvane.log", std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t LiveService::started() const
{
    return Count(serviceLog(), "CV API service has started");
}

std::size_t LiveService::ended() const
{
    return Count(serviceLog(), "CV API service has ended");
}

bool LiveService::waitStarted(std::size_t count, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return started() >= count; }, timeoutMs);
}

pid_t LiveService::servicePid() const
{
    const std::string inode = SocketInode(socketPath().string());
    if (inode.empty()) return 0;
    const std::string target = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdError;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            if (fs::read_symlink(fd.path(), linkError).string() == target) return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

bool LiveService::stop(int graceMs)
{
    const pid_t pid = servicePid();
    if (pid == 0) return true;
    native().call(); // StopCore
    if (QTest::qWaitFor([&] { return !Alive(pid); }, graceMs)) return true;
    ::kill(pid, SIGKILL);
    return QTest::qWaitFor([&] { return !Alive(pid); }, 5000);
}

} // namespace cvtest
