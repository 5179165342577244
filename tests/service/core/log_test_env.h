#pragma once

// Points the process's work directory at a fresh temporary base before the first
// log line, so the test binary's log files land in a directory the tests can read.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/file_utils.h"
#include "core/logger.h"

namespace cv::test {

inline std::string& TestDataHome()
{
    static std::string dir;
    return dir;
}

inline std::string ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string ReadLog(const char* name)
{
    return ReadWholeFile(std::filesystem::path(GetLogDir()) / (std::string(name) + ".log"));
}

class LogDirEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char templ[] = "/tmp/cv_log_test_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        TestDataHome() = templ;
        ::setenv("XDG_DATA_HOME", templ, 1);
        ASSERT_TRUE(IsLogDirAvailable());
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(TestDataHome(), ec);
    }
};

} // namespace cv::test
