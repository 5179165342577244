#pragma once

// Shared pieces of the old-edition store tests: a temporary directory, the
// log lines written while a test runs, and hand-made old databases.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/logger.h"
#include "old_db_writer.h"
#include "tests/service/core/log_test_env.h"

namespace cv::test {

inline constexpr const char* kTestLogName = "old_store_tests";

// Everything logged under the test log name after construction.
class LogCapture {
public:
    LogCapture() : start_(Size()) {}
    std::string Text() const
    {
        const std::string all = ReadLog(kTestLogName);
        return all.size() >= start_ ? all.substr(start_) : all;
    }
    bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }

private:
    static size_t Size() { return ReadLog(kTestLogName).size(); }
    size_t start_;
};

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class OldStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetLogLevel(kLogLevelVerbose);
        char templ[] = "/tmp/cv_old_store_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string DbPath() const { return (dir_ / "ms4.db").string(); }
    std::string Dir() const { return dir_.string(); }

    std::filesystem::path dir_;
    LogNameScope logScope_{kTestLogName};
};

} // namespace cv::test
