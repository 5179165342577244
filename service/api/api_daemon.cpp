/*
 * Learns the version of the installed program by running its command, and compares it with the
 * version built in here. The signal handler only raises an atomic flag; the check runs later on an
 * ordinary thread, where locks, logging and new processes are allowed. ReadCommandVersion spawns a
 * shell in its own process group, polls a pipe for the answer until a deadline, then kills and
 * reaps it if need be. An empty string stands for failure and counts as no news.
 */
#include "api/api_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "api/api_service.h"
#include "core/logger.h"

extern char** environ;

namespace cv {

std::atomic<bool> NewVersionCheckPending{false};

extern "C" void OnNewVersionSignal(int /*signal*/)
{
    // A lock or a log call here could deadlock with the very code the signal interrupted.
    NewVersionCheckPending.store(true);
}

namespace {

constexpr size_t kVersionBufferSize = 64;

std::mutex g_command_mutex;
std::string g_command_override;

std::string VersionCommand()
{
    std::lock_guard lock(g_command_mutex);
    return g_command_override.empty() ? std::string(kInstalledVersionCommand) : g_command_override;
}

using SteadyClock = std::chrono::steady_clock;

int RemainingMs(SteadyClock::time_point deadline)
{
    // Clamped at 0 because poll takes a negative timeout as "wait forever".
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the child until the deadline, then kills its process group. The
// daemon ignores SIGCHLD, so the child may already be reaped (ECHILD).
void ReapChild(pid_t pid, SteadyClock::time_point deadline)
{
    for (;;) {
        const pid_t rc = ::waitpid(pid, nullptr, WNOHANG);
        // waitpid returns 0 while the child still runs; only that and EINTR keep the loop going.
        if (rc == pid || (rc < 0 && errno != EINTR)) return;
        if (SteadyClock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

} // namespace

namespace impl {

void SetInstalledVersionCommand(const std::string& command)
{
    std::lock_guard lock(g_command_mutex);
    g_command_override = command;
}

std::string ReadCommandVersion(const std::string& command, std::chrono::milliseconds timeout)
{
    // One deadline covers reading and reaping, so a command that closes its output but keeps
    // running can't use the timeout twice.
    const auto deadline = SteadyClock::now() + timeout;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        LOG_ERROR("Failed to execute '{}': {}", command, std::strerror(errno));
        return {};
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_init(&attr);
    // Own process group, so a hanging command can be killed with its children;
    // dispositions the daemon ignores are reset for the command.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGCHLD, SIGHUP, SIGPIPE, SIGUSR1}) sigaddset(&defaults, sig);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &no_mask);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // posix_spawn takes argv as pointers to non-const char, hence writable copies.
    std::string shell_command = command;
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, shell_command.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        LOG_ERROR("Failed to execute '{}': {}", command, std::strerror(rc));
        return {};
    }

    char buffer[kVersionBufferSize] = {};
    size_t got = 0;
    bool timed_out = false;
    // Ends at a full buffer, at end of output or at the deadline. End of output is seen only
    // because our copy of the write end was closed after the spawn.
    while (got < sizeof buffer) {
        struct pollfd pfd {
            fds[0], POLLIN, 0
        };
        const int ready = ::poll(&pfd, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        const ssize_t n = ::read(fds[0], buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    // A command that did not answer in time is killed with everything it started
    // (before reaping, so its process group still exists).
    if (timed_out) ::kill(-pid, SIGKILL);
    ReapChild(pid, deadline);

    if (timed_out) {
        LOG_ERROR("Failed to execute '{}': no answer within {} ms", command, timeout.count());
        return {};
    }
    if (got == 0) return {};
    // got is at least 1 here, so got - 1 can't wrap. The output "1.3.0-606" with its newline makes
    // got 10, and the version keeps 9 characters.
    std::string version(buffer, got - 1);
    LOG_VERBOSE("Installed app version: '{}'", version);
    return version;
}

} // namespace impl

std::string GetInstalledVersion()
{
    return impl::ReadCommandVersion(VersionCommand(), impl::kInstalledVersionTimeout);
}

void NotifyAboutNewVersion()
{
    const std::string installed = GetInstalledVersion();
    // Any difference counts, newer or older, as the strings are compared and not ordered. A
    // version that couldn't be learnt must not end a working service.
    if (!installed.empty() && installed != kServiceVersion) {
        LOG_INFO("Notify about new version: current: '{}', installed: '{}'", kServiceVersion, installed);
        HandleNewVersionInstalled();
    } else {
        LOG_INFO("Ignore new version notification: current: '{}', installed: '{}'", kServiceVersion, installed);
    }
}

} // namespace cv
