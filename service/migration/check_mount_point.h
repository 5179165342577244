#pragma once

#include <mntent.h>

#include <cstdint>
#include <functional>
#include <string>

#include "migration/migration_callback.h"

namespace cv {

// The mount tables the input check reads. The environment variables CORVANE_PROC_MOUNTS and
// CORVANE_FSTAB name other files (tests); unset, the system's tables are read.
struct MountTables {
    std::string mounts = "/proc/mounts";
    std::string fstab = "/etc/fstab";
};
MountTables GetMountTables();

// 0 when the database file lies on a file system listed in the fstab table, else 3, 9 or 10.
MigrationResult CheckLocationMountPoint(const std::string& path);
MigrationResult CheckLocationMountPoint(const std::string& path, const MountTables& tables);

bool TryGetDevice(const std::string& path, uint64_t& device);

// False when the file can't be opened; otherwise calls the predicate for each entry until it
// returns true.
bool ForEachMountEntry(const std::string& file, const std::function<bool(const struct mntent&)>& predicate);

} // namespace cv
