// Shared set-up of the fuzz targets: a private directory for the whole run and
// a silent logger (a run makes millions of calls that log their failures).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/logger.h"

namespace cv::fuzz {

class RunDir {
public:
    static const std::filesystem::path& Path() {
        static RunDir dir;
        return dir.path_;
    }

private:
    RunDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cvfuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
        ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
        SetLogLevel(kLogLevelError - 1);
    }
    ~RunDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    std::filesystem::path path_;
};

// Aborts with a message, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

}  // namespace cv::fuzz
