/*
 * Decides whether an input database lies on a permanently configured file system. The file's
 * device number is matched against the mount table to find its mount point, and that mount point
 * is then looked up in the fstab table. Both lookups go through one table reader that takes a
 * predicate, and the outcome is returned as a migration result code.
 */
#include "migration/check_mount_point.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/file_utils.h"
#include "core/logger.h"

namespace cv {

namespace {

std::string SystemMessage(int error)
{
    char buffer[256] = {};
    // The GNU variant may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof(buffer));
    return text != nullptr ? text : buffer;
}

} // namespace

// An environment variable that is set but empty counts as unset, so the default path stays.
MountTables GetMountTables()
{
    MountTables tables;
    if (const char* mounts = std::getenv("CORVANE_PROC_MOUNTS"); mounts != nullptr && *mounts != '\0') {
        tables.mounts = mounts;
    }
    if (const char* fstab = std::getenv("CORVANE_FSTAB"); fstab != nullptr && *fstab != '\0') {
        tables.fstab = fstab;
    }
    return tables;
}

// Writes device only when it returns true.
bool TryGetDevice(const std::string& path, uint64_t& device)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Copied at once, since the calls made for the log line may change errno.
        const int error = errno;
        LOG_ERROR("Failed to get attributes for input database file, error code: {}, {}", error, SystemMessage(error));
        return false;
    }
    device = static_cast<uint64_t>(info.st_dev);
    return true;
}

// The strings of an entry live in a buffer that the next read overwrites, so a predicate must copy
// what it wants to keep. True means only that the table was opened, not that an entry matched;
// callers collect the match through their captures.
bool ForEachMountEntry(const std::string& file, const std::function<bool(const struct mntent&)>& predicate)
{
    FILE* table = ::setmntent(file.c_str(), "r");
    if (table == nullptr) {
        return false;
    }
    struct mntent entry {};
    char buffer[1024];
    while (::getmntent_r(table, &entry, buffer, sizeof(buffer)) != nullptr) {
        if (predicate(entry)) {
            break;
        }
    }
    ::endmntent(table);
    return true;
}

MigrationResult CheckLocationMountPoint(const std::string& path)
{
    return CheckLocationMountPoint(path, GetMountTables());
}

MigrationResult CheckLocationMountPoint(const std::string& path, const MountTables& tables)
{
    const std::string canonical = GetCanonicalPath(path);
    if (canonical.empty()) {
        return corvane_api::INVALID_INPUT_STORAGE;
    }
    uint64_t device = 0;
    if (!TryGetDevice(canonical, device)) {
        return corvane_api::INVALID_INPUT_STORAGE;
    }
    const std::string parent = std::filesystem::path(canonical).parent_path().string();
    std::string mount;
    // Several mount points can share one device, so the whole table is read and the longest
    // fitting directory wins. For a parent of /home/u/mail with / and /home on the same device, /
    // is taken first (length 1) and /home replaces it (length 5).
    const bool opened = ForEachMountEntry(tables.mounts, [&](const struct mntent& entry) {
        const std::string dir = entry.mnt_dir != nullptr ? entry.mnt_dir : "";
        struct stat info {};
        if (!dir.empty() && ::stat(dir.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_dev) == device &&
            parent.compare(0, dir.size(), dir) == 0 && dir.size() > mount.size()) {
            mount = dir;
        }
        return false;
    });
    if (!opened) {
        LOG_WARNING("Can not obtain mount information.");
        return corvane_api::FILE_SYSTEM_ERROR_OCCURRED;
    }
    if (mount.empty()) {
        LOG_ERROR("Can not find mount table entry for device {}.", device);
        return corvane_api::FILE_SYSTEM_ERROR_OCCURRED;
    }
    LOG_INFO("Input storage device: {}, mount point: {}", device, mount);

    bool found = false;
    const bool fstabOpened = ForEachMountEntry(tables.fstab, [&](const struct mntent& entry) {
        // Reassigned for each entry, yet a match is not lost, because returning true ends the
        // reading.
        found = entry.mnt_dir != nullptr && mount == entry.mnt_dir;
        return found;
    });
    if (!fstabOpened) {
        LOG_WARNING("Can not obtain filesystem information.");
        return corvane_api::FILE_SYSTEM_ERROR_OCCURRED;
    }
    if (found) {
        LOG_INFO("Input storage location checked.");
        return corvane_api::MIGRATION_SUCCESS;
    }
    // A mount point that fstab doesn't list is what counts as removable here; the device itself is
    // not queried.
    LOG_ERROR("Input storage location is mounted on removable device.");
    return corvane_api::INPUT_STORAGE_IS_IN_REMOVABLE_LOCATION;
}

} // namespace cv
