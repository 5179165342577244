/*
 * Appends timestamped lines to a log file in the per-user work directory, which is worked out from
 * the environment again for every line. LogError and LogInfo only choose the level and hand over
 * to Write, which drops the line silently when the directory is absent or the file cannot be
 * opened. The file is opened and closed for each line, so no descriptor is kept between calls.
 */
#include "bridge_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace corvane_bridge {
namespace {

std::string HomeFromPasswd()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit; 16384 bytes serve then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        // Copied into the returned string here, because pw_dir points into buffer, which ends with
        // this function.
        return found->pw_dir;
    }
    return {};
}

void Write(const char* level, const std::string& text)
{
    static std::mutex mutex;
    const std::string dir = WorkDir();
    struct stat info {};
    if (dir.empty() || ::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;

    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    struct tm local {};
    ::localtime_r(&seconds, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    std::string line =
        std::string(stamp) + " [" + std::to_string(::syscall(SYS_gettid)) + "][" + level + "] " + text + "\n";

    // Held from open to close, so that a line needing several writes is not mixed with lines of
    // other threads.
    std::lock_guard lock(mutex);
    const std::string path = dir + "/corvane_api.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const char* data = line.data();
    std::size_t left = line.size();
    // write may take only part of the line; the rest follows from where it stopped.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written <= 0) break;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

} // namespace

std::string WorkDir()
{
    // A variable that is set but empty counts as unset. With only HOME=/home/u the result is
    // /home/u/.local/share/Orvikon/TelvorCorvane.
    std::string base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::string(home) + "/.local/share";
    } else if (std::string passwd_home = HomeFromPasswd(); !passwd_home.empty()) {
        base = passwd_home + "/.local/share";
    } else {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
        base = cwd;
    }
    return base + "/Orvikon/TelvorCorvane";
}

void LogError(const std::string& text)
{
    Write("ERROR", text);
}
void LogInfo(const std::string& text)
{
    Write("INFO", text);
}

} // namespace corvane_bridge
