// Stand-in for libvpn_api.so producing the faults the real library never shows:
// a missing entry or null tables. When CV_TEST_PROBE_FILE is set, GetVpnApi
// records what the calling process looks like at that moment.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vpnsim/vpn_api.h"

namespace {

// The three tables have static storage and are zero-initialized: the pointers returned below stay
// valid while the library is loaded, but the function entries in them are null.
VpnApi g_vpn{};
OrvkCorvaneApi g_mail{};
EncryptionApi g_encryption{};

void WriteProbe()
{
    const char* path = std::getenv("CV_TEST_PROBE_FILE");
    if (path == nullptr) return;
    std::string report;
    DIR* dir = ::opendir("/proc/self/fd");
    // Listing the directory opens a descriptor of its own, which is left out of the report. If
    // opendir fails this is -1 and the list stays empty.
    const int own = dir != nullptr ? ::dirfd(dir) : -1;
    std::string fds;
    while (dir != nullptr) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        fds += std::string(entry->d_name) + ",";
    }
    if (dir != nullptr) ::closedir(dir);
    report += "fds=" + fds + "\n";
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink does not terminate the string, so its length is taken from n. A closed
        // descriptor gives an empty value, such as "fd0=".
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        report += "fd" + std::to_string(fd) + "=" + (n > 0 ? std::string(target, n) : "") + "\n";
    }
    // The mask can only be read by setting it, so it is put back at once. It is reported in
    // decimal: octal 022 appears as 18.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    char cwd[256] = {};
    report += "umask=" + std::to_string(mask) + "\n";
    report += "cwd=" + std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "") + "\n";
    report += "pid=" + std::to_string(::getpid()) + "\n";
    report += "sid=" + std::to_string(::getsid(0)) + "\n";
    report += "pgid=" + std::to_string(::getpgrp()) + "\n";
    // Written under a temporary name and then renamed, so a test polling for the file never reads
    // half a report.
    const std::string tmp = std::string(path) + ".tmp";
    if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fputs(report.c_str(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), path);
    }
}

} // namespace

extern "C" {

// The probe comes before the choice of result, so a build that returns null reports as well. Each
// call replaces the earlier report.
VpnApi* GetVpnApi(void)
{
    WriteProbe();
#ifdef FAKE_NULL_VPN
    return nullptr;
#else
    return &g_vpn;
#endif
}

OrvkCorvaneApi* GetCorvaneApi(void)
{
#ifdef FAKE_NULL_MAIL
    return nullptr;
#else
    return &g_mail;
#endif
}

#ifndef FAKE_NO_ENCRYPTION_ENTRY
// Leaving the whole function out of the build makes a lookup by name fail, which differs from an
// entry that exists and returns null.
EncryptionApi* GetEncryptionApi(void)
{
#ifdef FAKE_NULL_ENCRYPTION
    return nullptr;
#else
    return &g_encryption;
#endif
}
#endif

int32_t GetCorvaneApiVersion(void)
{
    return 1;
}

} // extern "C"
