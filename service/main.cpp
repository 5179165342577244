/*
 * Runs the service's command line: prints the usage or version, runs a migration in the
 * foreground, or turns the process into a daemon that serves an API address. The daemon path
 * detaches first, then checks the log directory, binds the VPN, mail and encryption interfaces,
 * and starts the API service last. Each of these steps that fails ends the process with its own
 * exit code.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "api/api_daemon.h"
#include "api/api_service.h"
#include "core/logger.h"
#include "core/vpn_sdk_library_loader.h"
#include "migration/migration_tool.h"

namespace {

constexpr int kExitUsage = 1;
// Has the same value as kExitUsage, so the text on stderr is what tells the two apart.
constexpr int kExitDetachFailed = 1;
constexpr int kExitNoMailApi = 2;
constexpr int kExitNoEncryptionApi = 3;
constexpr int kExitNoVpnApi = 4;
constexpr int kExitNoWorkDir = 6;
// The API service or its Core could not be built (store, VPN library version).
constexpr int kExitServiceFailed = 7;

constexpr const char* kUsage[] = {
    "Usage: corvane_service --version | --migrate [arguments] | <service_address>",
    "--version - Print current version",
    "--migrate - Run migration tool (type --migrate -h for details)",
    "<service_address> should be one of:",
    "  dns:<host>[:<port>]",
    "  unix:<path>, unix://<absolute_path>",
    "  unix-abstract:<abstract_path>",
    "  ipv4:<ip_address>[:<port>][,<ip_address>[:<port>],...]",
    "  ipv6:<ip_address>[:<port>][,<ip_address>[:<port>],...]",
};

[[noreturn]] void FailDetach(const char* what)
{
    std::fprintf(stderr, "%s%s\n", what, std::strerror(errno));
    std::exit(kExitDetachFailed);
}

// Returns only in the child. The parent leaves through _exit, which skips exit handlers and does
// not flush stdio buffers that the child has inherited a copy of.
void ForkAndLeaveParent(const char* failure)
{
    const pid_t pid = ::fork();
    if (pid < 0) FailDetach(failure);
    if (pid > 0) ::_exit(0);
}

void CloseAllDescriptors()
{
    // sysconf gives -1 when there is no fixed limit; the fallback loop then starts at 1024.
    long max = ::sysconf(_SC_OPEN_MAX);
    if (::close_range(0, ~0U, 0) != 0) {
        if (max < 0) max = 1024;
        for (long fd = max; fd >= 0; --fd) ::close(static_cast<int>(fd));
    }
    // Keep 0-2 taken, so files opened later never become a standard stream that a
    // stray write or a library could scribble into.
    const int null_fd = ::open("/dev/null", O_RDWR);
    // With everything closed, open takes the lowest free number, 0, and the two dup2 calls fill 1
    // and 2. A higher number means 0 is already in use, so the extra descriptor is closed.
    if (null_fd == 0) {
        ::dup2(0, 1);
        ::dup2(0, 2);
    } else if (null_fd > 0) {
        ::close(null_fd);
    }
}

void Detach()
{
    ForkAndLeaveParent("Fork failed: ");
    if (::setsid() < 0) FailDetach("setsid() failed: ");

    ::signal(SIGCHLD, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = cv::OnNewVersionSignal;
    sigemptyset(&action.sa_mask);
    // Restartable system calls that SIGUSR1 interrupts are resumed instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, nullptr);

    // The child of this fork is no session leader, so it can't acquire a controlling terminal by
    // opening one. The signal settings made above carry over to it.
    ForkAndLeaveParent("Second fork failed: ");
    // Files of the service (mail store, attachments, logs) are for its user only.
    ::umask(077);
    if (::chdir("/") != 0) {
        // Nothing depends on the working directory; go on from where we are.
    }
    // Comes last because FailDetach reports fork and setsid errors on the caller's stderr, which
    // is closed here.
    CloseAllDescriptors();
}

void Report(const char* text)
{
    std::fprintf(stderr, "%s\n", text);
}

int RunDaemon(const std::string& address)
{
    // Must precede the logger and the libraries: descriptors they had opened would be closed, and
    // fork carries over only the calling thread.
    Detach();

    cv::SetLogName(cv::kDaemonLogName);
    cv::LogNameScope scope(cv::kDaemonLogName);
    if (!cv::IsLogDirAvailable()) {
        Report("Platform workdir does not exists");
        return kExitNoWorkDir;
    }

    VpnApi* vpn = nullptr;
    try {
        vpn = cv::VpnSdkLibraryLoader::GetVpnApi();
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to bind libvpn_api.so: {}", e.what());
    }
    if (vpn == nullptr) {
        LOG_ERROR("Could not get vpn api library");
        Report("Could not get vpn api library");
        return kExitNoVpnApi;
    }

    OrvkCorvaneApi* mail = nullptr;
    EncryptionApi* encryption = nullptr;
    // If GetEncryptionApi throws, mail is already set and encryption is still null, so the checks
    // below end with 3, not 2.
    try {
        mail = cv::VpnSdkLibraryLoader::GetCorvaneApi();
        if (mail != nullptr) encryption = cv::VpnSdkLibraryLoader::GetEncryptionApi();
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to bind libvpn_api.so: {}", e.what());
    }
    if (mail == nullptr) {
        LOG_ERROR("Could not get corvane api library");
        Report("Could not get corvane api library");
        return kExitNoMailApi;
    }
    if (encryption == nullptr) {
        LOG_ERROR("Could not get encryption api library");
        Report("Could not get encryption api library");
        return kExitNoEncryptionApi;
    }

    try {
        cv::StartApiService(address);
    } catch (const std::exception& e) {
        LOG_ERROR("CV API service failed: {}", e.what());
        return kExitServiceFailed;
    } catch (...) {
        LOG_ERROR("CV API service failed");
        return kExitServiceFailed;
    }

    LOG_VERBOSE("corvane_service exit");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        for (const char* line : kUsage) std::printf("%s\n", line);
        return kExitUsage;
    }
    const std::string_view first = argv[1];
    if (first == "--version") {
        std::printf("%s\n", cv::kServiceVersion);
        return 0;
    }
    if (first == "--migrate") {
        cv::MigrationTool tool(argc, argv);
        return tool.Exec();
    }
    // Whatever is not one of the two options is passed on as the address; its form is not checked
    // here.
    return RunDaemon(argv[1]);
}
