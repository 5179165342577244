/*
 * Gives database tests a private directory, access to the process's log, short SQL reads and
 * ready-made letter filters. The log helpers build on each other: the environment points
 * XDG_DATA_HOME at its own directory, LogText reads the log files found there, and LogCapture
 * returns what was added since it was constructed. Instance must first be called before
 * RUN_ALL_TESTS, since the test framework runs SetUp only for environments registered by then.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/letters_filter.h"
#include "store/db.h"

namespace cv::db::testing {

// A private directory for one test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "cvdbtest.XXXXXX").string();
        // mkdtemp writes the final name over the X's in place and returns a pointer into that same
        // buffer, so the path is copied before pattern goes out of scope.
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = made;
    }
    ~TempDir()
    {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sends the process's log into a temporary work directory so that tests can
// read what was logged.
class LogDirEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("XDG_DATA_HOME", dir_.Path().c_str(), 1); }
    static std::string LogText()
    {
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Instance().dir_.Path())) {
            if (entry.path().extension() == ".log") {
                std::ifstream in(entry.path());
                std::stringstream ss;
                ss << in.rdbuf();
                text += ss.str();
            }
        }
        return text;
    }
    static LogDirEnvironment& Instance()
    {
        static LogDirEnvironment* env = [] {
            // The framework takes ownership and deletes the environment, so it must be allocated
            // with new and not deleted here.
            auto* e = new LogDirEnvironment;
            ::testing::AddGlobalTestEnvironment(e);
            return e;
        }();
        return *env;
    }

private:
    TempDir dir_;
};

// Collects what was logged between its construction and Text().
class LogCapture {
public:
    LogCapture() : start_(LogDirEnvironment::LogText().size()) {}
    std::string Text() const
    {
        std::string all = LogDirEnvironment::LogText();
        // If 120 bytes were logged at the start and 150 now, the last 30 are returned. The size
        // check keeps substr from throwing when the log has become shorter.
        return all.size() > start_ ? all.substr(start_) : std::string();
    }

private:
    size_t start_;
};

inline int64_t QueryInt(SQLite::Database& db, const std::string& sql)
{
    SQLite::Statement stmt(db, sql);
    // -999 stands for a query without rows, which keeps it apart from a real count of 0.
    return stmt.executeStep() ? stmt.getColumn(0).getInt64() : -999;
}

inline std::vector<int64_t> QueryInts(SQLite::Database& db, const std::string& sql)
{
    std::vector<int64_t> out;
    SQLite::Statement stmt(db, sql);
    while (stmt.executeStep()) {
        out.push_back(stmt.getColumn(0).getInt64());
    }
    return out;
}

// Keeps the order of the rows, so a test can check sorting as well as content.
inline std::vector<uint32_t> Ids(const std::vector<DbLetterRow>& rows)
{
    std::vector<uint32_t> ids;
    for (const auto& row : rows) {
        ids.push_back(row.id);
    }
    return ids;
}

// A filter of the store's letter lists.
inline std::shared_ptr<LettersFilter> MakeFilter(uint32_t folder, const std::string& phrase = "", uint32_t searchBy = 0,
                                                 uint32_t filterBy = 0, uint32_t orderBy = 0, bool ascending = false,
                                                 bool cache = false)
{
    auto filter = std::make_shared<LettersFilter>();
    filter->cache = cache;
    filter->folderId = folder;
    filter->searchPhrase = phrase;
    filter->searchBy = searchBy;
    filter->filterBy = filterBy;
    filter->orderBy = static_cast<decltype(filter->orderBy)>(orderBy);
    // Order 0 is ascending and 1 descending; descending is the default here.
    filter->order = static_cast<decltype(filter->order)>(ascending ? 0 : 1);
    return filter;
}

} // namespace cv::db::testing
