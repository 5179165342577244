// Shared pieces of the crash and load tests: settings from the environment,
// the store read behind the daemon's back, and listings through the API.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/service/api/service_fixture.h"

namespace cv::apitest {

// A whole number from the environment, `fallback` when unset or not a number.
inline long EnvNumber(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != nullptr && *end == '\0' && value > 0 ? value : fallback;
}

// The seed of a randomised test: CORVANE_ROBUSTNESS_SEED, else a fresh one; always printed.
inline uint32_t TestSeed()
{
    const uint32_t seed = static_cast<uint32_t>(EnvNumber("CORVANE_ROBUSTNESS_SEED", std::random_device{}()));
    std::printf("seed %u (CORVANE_ROBUSTNESS_SEED=%u repeats this run)\n", seed, seed);
    std::fflush(stdout);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

// Rows of one query on the store opened read-only; the first column of each as text.
inline ::testing::AssertionResult QueryReadOnly(const fs::path& db, const std::string& sql,
                                                std::vector<std::string>* rows, bool read_only = true)
{
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        const std::string error = handle != nullptr ? sqlite3_errmsg(handle) : "out of memory";
        sqlite3_close(handle);
        return ::testing::AssertionFailure() << "cannot open " << db << ": " << error;
    }
    sqlite3_busy_timeout(handle, 10000);
    sqlite3_stmt* statement = nullptr;
    std::string error;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(handle);
    } else {
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            rows->emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
        if (rc != SQLITE_DONE) error = sqlite3_errmsg(handle);
    }
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    if (!error.empty()) return ::testing::AssertionFailure() << sql << ": " << error;
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult IntegrityOk(const fs::path& db, bool read_only = true)
{
    std::vector<std::string> rows;
    auto result = QueryReadOnly(db, "PRAGMA integrity_check", &rows, read_only);
    if (!result) return result;
    if (rows == std::vector<std::string>{"ok"}) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "integrity_check of " << db << ":";
    for (const auto& row : rows) failure << "\n  " << row;
    return failure;
}

// The store as a kill left it: a copy with its journal is opened for writing, so
// SQLite rolls back what the kill interrupted, then checked. A read-only
// connection can't do that roll-back.
inline ::testing::AssertionResult IntegrityOfCopyOk(const fs::path& db, const fs::path& scratch)
{
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch);
    for (const char* suffix : {"", "-journal", "-wal"}) {
        const fs::path file = db.string() + suffix;
        if (fs::exists(file)) fs::copy_file(file, scratch / (db.filename().string() + suffix));
    }
    auto result = IntegrityOk(scratch / db.filename(), false);
    fs::remove_all(scratch, ec);
    return result;
}

// Every attachment row has its file and every file in the directory belongs to
// a row: a stored file is named after its row's id; a row with an outside path
// (taken over from an old edition) names its file, which may lie in the directory.
inline ::testing::AssertionResult AttachmentsMatchFiles(const fs::path& work_dir, bool allow_orphans = false)
{
    std::vector<std::string> rows;
    auto result =
        QueryReadOnly(work_dir / "cv.db", "SELECT id || '|' || coalesce(external_path, '') FROM attachments", &rows);
    if (!result) return result;
    const fs::path dir = work_dir / "attachments";
    std::set<std::string> owned; // names in the directory that rows own
    std::vector<std::string> missing, orphaned;
    std::error_code ec;
    for (const auto& row : rows) {
        const size_t bar = row.find('|');
        const std::string id = row.substr(0, bar);
        const fs::path external = row.substr(bar + 1);
        const fs::path file = external.empty() ? dir / id : external;
        if (!fs::exists(file, ec)) missing.push_back(id + (external.empty() ? "" : " (" + external.string() + ")"));
        if (file.parent_path() == dir) owned.insert(file.filename().string());
    }
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const fs::path relative = entry.path().lexically_relative(dir);
        if (owned.count(relative.string()) == 0) orphaned.push_back(relative.string());
    }
    if (allow_orphans) orphaned.clear();
    if (missing.empty() && orphaned.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << rows.size() << " rows, " << files << " files; missing:";
    for (const auto& id : missing) failure << " " << id;
    failure << "; orphaned:";
    for (const auto& file : orphaned) failure << " " << file;
    return failure;
}

// Ids of every folder, roots and their descendants.
inline std::vector<uint32_t> AllFolders(Daemon& daemon)
{
    google::protobuf::Empty empty;
    corvane_api::MailFolderList folders;
    std::vector<uint32_t> ids;
    if (!Invoke([&](auto* c) { return daemon.Stub().GetMailFolders(c, empty, &folders); }).ok()) return ids;
    std::function<void(const corvane_api::MailFolder&)> walk = [&](const corvane_api::MailFolder& folder) {
        ids.push_back(folder.id());
        for (const auto& child : folder.children()) walk(child);
    };
    for (const auto& root : folders.items()) walk(root);
    return ids;
}

// Subjects of every letter in the store, one entry per letter.
inline std::multiset<std::string> AllSubjects(Daemon& daemon)
{
    std::multiset<std::string> subjects;
    for (uint32_t folder : AllFolders(daemon)) {
        for (uint32_t start = 0;; start += 500) {
            corvane_api::GetLettersRequest request;
            request.mutable_filter()->set_mail_folder_id(folder);
            request.set_letters_start_number(start);
            request.set_letters_count(500);
            corvane_api::LetterList list;
            if (!Invoke([&](auto* c) { return daemon.Stub().GetLetters(c, request, &list); }).ok()) break;
            for (const auto& letter : list.items()) subjects.insert(letter.subject());
            if (list.items_size() < 500) break;
        }
    }
    return subjects;
}

inline size_t LetterCount(Daemon& daemon)
{
    google::protobuf::Empty empty;
    corvane_api::LettersCountResponse count;
    if (!Invoke([&](auto* c) { return daemon.Stub().GetAllLettersCount(c, empty, &count); }).ok()) return SIZE_MAX;
    return count.count();
}

inline ::testing::AssertionResult SkipMigration(Daemon& daemon)
{
    google::protobuf::Empty empty;
    corvane_api::UpdateParameterValueRequest skip;
    skip.set_key_name("migration.skipped");
    skip.set_value(1);
    const grpc::Status status = Invoke([&](auto* c) { return daemon.Stub().UpdateParameterValue(c, skip, &empty); });
    if (status.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "UpdateParameterValue: " << status.error_message();
}

// Resident memory of a process in KiB, 0 when unknown.
inline size_t ResidentKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

} // namespace cv::apitest
