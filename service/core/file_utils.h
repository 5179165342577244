#pragma once

#include <filesystem>
#include <string>

namespace cv {

inline constexpr const char* kWorkDirVendor = "Orvikon";
inline constexpr const char* kWorkDirProduct = "TelvorCorvane";
inline constexpr const char* kLegacyWorkDir = "corvane";

// The per-user work directory: <base>/Orvikon/TelvorCorvane, where base is
// XDG_DATA_HOME, else <home>/.local/share, else ".". A legacy <base>/corvane is
// moved there on the first call; when that move fails the legacy path is returned.
std::string GetPlatformWorkDir();

// Absolute path with symbolic links resolved (the path must exist); "" on error.
std::string GetCanonicalPath(const std::filesystem::path& path);

// Each returns a success flag and writes one log line about the outcome; none throws.
bool CreateDirectories(const std::filesystem::path& path);
bool CopyFile(const std::filesystem::path& from, const std::filesystem::path& to);
bool CopyFileWithOverwrite(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies the contents only: the copy is made with exactly `mode` (the source's mode never
// travels with it). Without `overwrite` an existing target makes the copy fail.
bool CopyFileWithMode(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode,
                      bool overwrite);
bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);
bool RemoveFile(const std::filesystem::path& path);

} // namespace cv
