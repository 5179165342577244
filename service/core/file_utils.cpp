/*
 * Finds the program's data directory and resolves, creates, copies, renames and removes paths. The
 * path operations report a failure as a log line plus a false or empty result, and pass an
 * error_code so that a failed system call does not throw. CopyFileWithMode works on POSIX
 * descriptors instead, since it has to set permission bits and refuse a link at the target. The
 * functions share no state.
 */
#include "core/file_utils.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <vector>

#include "core/logger.h"

namespace cv {
namespace fs = std::filesystem;

namespace {

// Home directory of the real user from the password database, "" when unknown.
std::string PasswordDatabaseHome()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit.
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    struct passwd entry {};
    struct passwd* found = nullptr;
    // An unknown user is no error for getpwuid_r: it returns 0 and leaves found null, so both are
    // tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return {};
    }
    // pw_dir points into the local buffer; the returned string is a copy that outlives it.
    return found->pw_dir;
}

} // namespace

// Tries XDG_DATA_HOME, then HOME, then the password database, and falls back to the current
// directory. Calling it can also move a legacy directory to the new place.
std::string GetPlatformWorkDir()
{
    fs::path base = ".";
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg != '\0') {
        base = xdg;
    } else {
        const char* home_env = std::getenv("HOME");
        std::string home = home_env != nullptr ? std::string(home_env) : PasswordDatabaseHome();
        // A HOME that is set but empty still counts and gives the relative path .local/share; only
        // an unset one leads to the password database.
        if (home_env != nullptr || !home.empty()) base = fs::path(home) / ".local" / "share";
    }

    const fs::path work_dir = base / kWorkDirVendor / kWorkDirProduct;
    const fs::path legacy = base / kLegacyWorkDir;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(legacy, ec))) {
        // rename does not create parent directories. An error here is dropped because the rename
        // then fails by itself.
        fs::create_directories(base / kWorkDirVendor, ec);
        ec.clear();
        fs::rename(legacy, work_dir, ec);
        // If the move fails, for example because the new directory already has content, the legacy
        // one stays in use and the next call tries again.
        if (ec) return legacy.string();
    }
    return work_dir.string();
}

std::string GetCanonicalPath(const fs::path& path)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        LOG_ERROR("Failed to make absolute path from '{}': {}", path.string(), ec.message());
        return {};
    }
    // canonical resolves links and needs an existing path, so a missing file gives an empty
    // string.
    const fs::path canonical = fs::canonical(absolute, ec);
    if (ec) {
        LOG_ERROR("Failed to make canonical path from '{}': {}", absolute.string(), ec.message());
        return {};
    }
    return canonical.string();
}

bool CreateDirectories(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::exists(status)) {
        // status follows links, so a link to a directory is accepted.
        if (fs::is_directory(status)) return true;
        LOG_ERROR("{} - is not a directory: '{}'", path.string(), ec.message());
        return false;
    }
    LOG_DEBUG("Create dirpath {}", path.string());
    ec.clear();
    if (fs::create_directories(path, ec)) return true;
    // Someone else may have created it meanwhile; what counts is that it is there now.
    std::error_code check;
    if (!ec && fs::is_directory(path, check)) return true;
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    LOG_ERROR("Failed to create directory {} : {}", path.string(), ec.message());
    return false;
}

bool CopyFile(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    // With no copy option set, an existing target makes the copy fail instead of being replaced.
    if (!fs::copy_file(from, to, fs::copy_options::none, ec) || ec) {
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        LOG_ERROR("Failed to copy file '{}' -> '{}': {}", from.string(), to.string(), ec.message());
        return false;
    }
    LOG_VERBOSE("File copied: '{}' -> '{}'", from.string(), to.string());
    return true;
}

bool CopyFileWithOverwrite(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    // Decides only about the warning; the copy below overwrites either way.
    if (fs::exists(fs::symlink_status(to, ec))) {
        LOG_WARNING("File '{}' already exists and will be overwritten", to.string());
    }
    ec.clear();
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) || ec) {
        if (!ec) ec = std::make_error_code(std::errc::io_error);
        LOG_ERROR("Failed to copy file '{}' -> '{}': {}", from.string(), to.string(), ec.message());
        return false;
    }
    LOG_VERBOSE("File copied: '{}' -> '{}'", from.string(), to.string());
    return true;
}

bool CopyFileWithMode(const fs::path& from, const fs::path& to, unsigned mode, bool overwrite)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        LOG_ERROR("Failed to copy file '{}' -> '{}': {}", from.string(), to.string(), std::strerror(errno));
        return false;
    }
    // Never through a link at the target; a file that is there already keeps its inode, so its
    // mode is set again below.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL),
                           static_cast<mode_t>(mode));
    if (out < 0) {
        const int error = errno;
        ::close(in);
        LOG_ERROR("Failed to copy file '{}' -> '{}': {}", from.string(), to.string(), std::strerror(error));
        return false;
    }
    // The umask cuts the mode given to open, for example 0666 to 0644 under 022, so it is set
    // again exactly. This comes before the first byte, so no content is written under an old
    // file's wider mode.
    bool copied = ::fchmod(out, static_cast<mode_t>(mode)) == 0;
    std::vector<char> buffer(1 << 16);
    while (copied) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            copied = n == 0;
            break;
        }
        // A write may take only part: with 40000 of 65536 bytes accepted, the next round writes
        // the other 25536.
        for (ssize_t done = 0; copied && done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                copied = false;
            else
                done += w;
        }
    }
    const int error = errno;
    ::close(in);
    // close stands first so that it runs even after a failed copy.
    copied = ::close(out) == 0 && copied;
    if (!copied) {
        LOG_ERROR("Failed to copy file '{}' -> '{}': {}", from.string(), to.string(), std::strerror(error));
        std::error_code ec;
        // Without overwrite, O_EXCL ensures this call created the target, so the partial file can
        // go. With overwrite it stays, truncated or half written.
        if (!overwrite) fs::remove(to, ec);
        return false;
    }
    LOG_VERBOSE("File copied: '{}' -> '{}'", from.string(), to.string());
    return true;
}

// Replaces an existing target file, and fails when the two paths are on different file systems.
bool RenameFile(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        LOG_ERROR("Failed to rename file '{}' -> '{}': {}", from.string(), to.string(), ec.message());
        return false;
    }
    LOG_VERBOSE("File renamed: '{}' -> '{}'", from.string(), to.string());
    return true;
}

bool RemoveFile(const fs::path& path)
{
    std::error_code ec;
    // Removing a path that does not exist sets no error, so it counts as success.
    fs::remove(path, ec);
    if (ec) {
        LOG_ERROR("Failed to remove file '{}': {}", path.string(), ec.message());
        return false;
    }
    LOG_VERBOSE("File removed: '{}'", path.string());
    return true;
}

} // namespace cv
