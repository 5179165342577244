// Shared set-up of the fuzz targets: a private directory for the whole run and
// a silent logger (a run makes millions of calls that log their failures).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/logger.h"

namespace cv::fuzz {

class RunDir {
public:
    static const std::filesystem::path& Path()
    {
        static RunDir dir;
        return dir.path_;
    }

private:
    RunDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "cvfuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
        ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
        SetLogLevel(kLogLevelError - 1);
    }
    ~RunDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    std::filesystem::path path_;
};

// The stored files the old-edition seed databases name (Files\0010\5000.dat
// ...): message bodies in Windows-1251 and small attachments.
inline void WriteStoredFiles(const std::filesystem::path& dir)
{
    const std::filesystem::path files = dir / "Files" / "0010";
    std::filesystem::create_directories(files);
    for (int i = 0; i < 16; ++i) {
        std::ofstream out(files / (std::to_string(5000 + i) + ".dat"), std::ios::binary | std::ios::trunc);
        out << "\xD2\xE5\xEA\xF1\xF2 " << i << (i % 3 == 0 ? std::string(300, 'x') : std::string("\0\x98\xFF", 3));
    }
}

// Mount tables that list `dir` as a fixed disk: the migration's input check
// refuses a database elsewhere.
inline void ListAsFixedDisk(const std::filesystem::path& dir)
{
    std::ofstream(dir / "mounts") << "/dev/fuzzdisk " << dir.string() << " ext4 rw 0 0\n";
    std::ofstream(dir / "fstab") << "/dev/fuzzdisk " << dir.string() << " ext4 defaults 0 1\n";
    ::setenv("CORVANE_PROC_MOUNTS", (dir / "mounts").c_str(), 1);
    ::setenv("CORVANE_FSTAB", (dir / "fstab").c_str(), 1);
}

// Aborts with a message, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

} // namespace cv::fuzz
