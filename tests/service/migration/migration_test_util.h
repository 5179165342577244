#pragma once

// Shared pieces of the migration tests: temporary directories, a VPN network whose own node is
// the generator's, mount tables that accept the temporary directories, a recording callback,
// and checks of the stores a run leaves.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../common/test_files.h"
#include "core/logger.h"
#include "migration/migration_callback.h"
#include "old_db_writer.h"

extern char** environ;

namespace cv::mtest {

namespace fs = std::filesystem;

// The own node of the generated old stores.
inline constexpr uint32_t kSelfNode = 0x0A0B0C0D;
inline constexpr const char* kSelfName = "Мой узел";
inline constexpr uint32_t kPeerNode = 0x0A0B0C0E;

inline fs::path MakeTempDir(const std::string& tag)
{
    return cvtest::common::MakeTempDir("cvmig-" + tag);
}

class TempDir : public cvtest::common::TempDir {
public:
    explicit TempDir(const std::string& tag = "t") : cvtest::common::TempDir("cvmig-" + tag) {}
};

// Creates the file's directory first.
inline void WriteFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    cvtest::common::WriteFile(path, content);
}

using cvtest::common::ReadFile;
using cvtest::common::RunProcess;

// Process-wide set-up, made once: a work directory (logs and the service's store), a VPN
// network with the own node and one peer, and mount tables listing "/" permanently.
class Environment {
public:
    static Environment& Get()
    {
        static Environment env;
        return env;
    }
    const fs::path& Base() const { return base_.path(); }
    const fs::path& Network() const { return network_; }
    fs::path Mounts() const { return base_ / "mounts"; }
    fs::path Fstab() const { return base_ / "fstab"; }
    fs::path WorkDir() const { return base_ / "data" / "Orvikon" / "TelvorCorvane"; }

    // Runs the VPN library's control tool on the test network.
    int VpnTool(std::vector<std::string> args) const
    {
        args.insert(args.begin(), CORVANE_VPNSIM_TOOL);
        args.insert(args.begin() + 2, network_.string());
        return RunProcess(args);
    }

private:
    Environment() : base_("env"), network_(base_ / "net")
    {
        ::setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
        SetLogLevel(kLogLevelVerbose);
        const int rc =
            RunProcess({CORVANE_VPNSIM_TOOL, "init", network_.string(), fmt::format("{:08X}={}", kSelfNode, kSelfName),
                        fmt::format("{:08X}=Peer node", kPeerNode)});
        if (rc != 0) throw std::runtime_error("vpnsim init failed");
        ::setenv("CORVANE_VPN_NETWORK", network_.c_str(), 1);
        ::setenv("CORVANE_VPN_NODE", fmt::format("{:08X}", kSelfNode).c_str(), 1);
        WriteFile(Mounts(), "/dev/vda / ext4 rw 0 0\nproc /proc proc rw 0 0\n");
        WriteFile(Fstab(), "# test table\n/dev/vda / ext4 defaults 0 1\n");
        ::setenv("CORVANE_PROC_MOUNTS", Mounts().c_str(), 1);
        ::setenv("CORVANE_FSTAB", Fstab().c_str(), 1);
    }

    TempDir base_;
    fs::path network_;
};

// Every report of a run, as text, in call order; safe to read from another thread.
class RecordingCallback : public IMigrationCallback {
public:
    void ReportStart() override { Add("start"); }
    void ReportFinish(MigrationResult result) override { Add(fmt::format("finish {}", static_cast<int>(result))); }
    void ReportStageStart(uint32_t tag) override { Add(fmt::format("stage {}", tag)); }
    void ReportStageFinish(uint32_t tag, MigrationResult result) override
    {
        Add(fmt::format("stage {} done {}", tag, static_cast<int>(result)));
    }
    void ReportStageTotalSteps(uint32_t tag, uint32_t total) override { Add(fmt::format("total {} {}", tag, total)); }
    void ReportStageProgress(uint32_t tag, uint32_t done, uint32_t total) override
    {
        std::lock_guard lock(mutex_);
        ++progress_[tag];
        last_[tag] = fmt::format("{}/{}", done, total);
        if (onProgress) onProgress(tag, done);
    }

    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    size_t ProgressCount(uint32_t tag) const
    {
        std::lock_guard lock(mutex_);
        auto it = progress_.find(tag);
        return it == progress_.end() ? 0 : it->second;
    }
    std::string LastProgress(uint32_t tag) const
    {
        std::lock_guard lock(mutex_);
        auto it = last_.find(tag);
        return it == last_.end() ? "" : it->second;
    }

    std::function<void(uint32_t tag, uint32_t done)> onProgress;

private:
    void Add(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<uint32_t, size_t> progress_;
    std::map<uint32_t, std::string> last_;
};

// Name, size and contents hash of every file under a directory, for "left unchanged" checks.
inline std::map<std::string, std::string> Snapshot(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string content = ReadFile(entry.path());
        files[fs::relative(entry.path(), dir).string()] =
            fmt::format("{} {:x} {}", content.size(), test::Fnv1a64(content),
                        fs::last_write_time(entry.path()).time_since_epoch().count());
    }
    return files;
}

// "ok" when the database passes both checks, else what they report.
inline std::string CheckDatabase(const fs::path& dbPath)
{
    SQLite::Database db(dbPath.string(), SQLite::OPEN_READONLY);
    std::string report;
    SQLite::Statement integrity(db, "PRAGMA integrity_check");
    while (integrity.executeStep()) {
        const std::string line = integrity.getColumn(0).getString();
        if (line != "ok") report += line + "\n";
    }
    SQLite::Statement keys(db, "PRAGMA foreign_key_check");
    while (keys.executeStep()) report += "foreign key: " + keys.getColumn(0).getString() + "\n";
    return report.empty() ? "ok" : report;
}

// One integer answer of a query on a database file.
inline int64_t QueryInt(const fs::path& dbPath, const std::string& sql)
{
    SQLite::Database db(dbPath.string(), SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getInt64();
}

} // namespace cv::mtest
