// What the files of DbStorage share: constants, small helpers and the store savepoint.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include "core/encryption_manager.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "store/db_page.h"
#include "store/db_search.h"
#include "store/db_storage.h"

namespace cv {

// Only the store's own files include this header.
namespace fs = std::filesystem;
using namespace corvane_api;

// Deferred work logs under the operation that deferred it.
#define LOG_ERROR_IN(function, ...)                                                                                    \
    ::cv::Log(::cv::kLogLevelError, ::cv::impl::SourceBaseName(__FILE__), __LINE__, (function), __VA_ARGS__)

namespace storage_detail {

inline constexpr size_t kMaxFolderNameLength = 50;
// Deeper than any tree the store makes; stops the walk of a damaged parent chain.
inline constexpr int kMaxFolderLoadDepth = 64;
inline constexpr size_t kMaxFolderAncestors = 30;
inline constexpr size_t kMaxMovedSubtree = 30;
inline constexpr size_t kMaxMessageLength = 100000;

inline constexpr const char* kDatabaseFileName = "cv.db";
inline constexpr const char* kParamMigrationState = "migration.state";
inline constexpr const char* kParamMigrationSkipped = "migration.skipped";
inline constexpr const char* kParamEncryptAllLetters = "encryption.all_letters";

// Root folder ids by database file and kind; roots are never deleted, so nothing is invalidated.
inline std::mutex g_rootIdsMutex;
inline std::map<std::pair<std::string, int>, uint32_t> g_rootIds;

// Code points of UTF-8 text: every byte that does not continue a sequence starts one.
inline size_t CountCodePoints(const std::string& text)
{
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

inline bool IsAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool IsTrimmed(const std::string& name)
{
    return name.empty() || (!IsAsciiSpace(name.front()) && !IsAsciiSpace(name.back()));
}

inline const char* PredefinedFolderName(MailFolderType type)
{
    switch (type) {
        case INBOX_FOLDER: return db::names::kInbox;
        case OUTBOX_FOLDER: return db::names::kOutbox;
        case TRASH_FOLDER: return db::names::kTrash;
        case AUDIT_FOLDER: return db::names::kAudit;
        case DRAFTS_FOLDER: return db::names::kDrafts;
        default: return nullptr;
    }
}

// A date that can't be written as local time must not fail the rewrite that lists it.
inline std::string FormatLocalTime(int64_t seconds)
{
    try {
        return fmt::format("{:%d.%m.%Y %T}", fmt::localtime(static_cast<std::time_t>(seconds)));
    } catch (const std::exception&) {
        return std::to_string(seconds);
    }
}

inline std::string DescribeFilter(const LettersFilter& filter)
{
    return fmt::format("cache={}, folderId={}, searchPhrase='{}', searchBy={}, orderBy={}, order={}, filterBy={}",
                       filter.cache, filter.folderId, filter.searchPhrase, filter.searchBy,
                       static_cast<int>(filter.orderBy), static_cast<int>(filter.order), filter.filterBy);
}

inline ReceiptPtr ReceiptFromRow(const db::DbEnvelopeRow& row)
{
    return std::make_shared<Receipt>(row.id, static_cast<ReceiptType>(row.type),
                                     static_cast<ReceiverType>(row.receiver_type), row.name, row.date, row.sender_id,
                                     row.receiver_id, row.letter_id);
}

inline CryptData ParseCryptData(const ByteVector& bytes)
{
    if (bytes.empty()) {
        return {};
    }
    auto parsed = CryptData::FromArray(bytes);
    return parsed ? *parsed : CryptData();
}

inline MailFolderType CategoryOfType(int32_t type)
{
    switch (type) {
        case LETTER_INCOMING:
        case LETTER_INCOMING_UNREAD: return INBOX_FOLDER;
        case LETTER_OUTGOING: return OUTBOX_FOLDER;
        case LETTER_OUTGOING_DRAFT: return DRAFTS_FOLDER;
        default: return USER_DEFINED_FOLDER;
    }
}

} // namespace storage_detail

// A named savepoint of the store. Work deferred inside it goes to the enclosing savepoint when
// it commits, and runs once the outermost one has committed; a rollback drops the events and
// undoes the new files.
class DbStorage::StoreSavepoint {
public:
    StoreSavepoint(DbStorage& storage, const std::string& name)
        : storage_(storage), parent_(storage.pending_), savepoint_(storage.db_, name)
    {
        storage_.pending_ = &work_;
    }

    ~StoreSavepoint()
    {
        if (committed_) {
            return;
        }
        storage_.pending_ = parent_;
        storage_.Settle(work_, false);
    }

    StoreSavepoint(const StoreSavepoint&) = delete;
    StoreSavepoint& operator=(const StoreSavepoint&) = delete;

    bool Commit()
    {
        storage_.pending_ = parent_;
        if (!savepoint_.Commit()) {
            return false;
        }
        committed_ = true;
        if (parent_ != nullptr) {
            auto append = [](auto& to, auto& from) {
                to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
            };
            append(parent_->events, work_.events);
            append(parent_->onCommit, work_.onCommit);
            append(parent_->onRollback, work_.onRollback);
            return true;
        }
        storage_.Settle(work_, true);
        return true;
    }

private:
    DbStorage& storage_;
    PendingWork* parent_;
    PendingWork work_;
    DbSavepoint savepoint_;
    bool committed_ = false;
};

} // namespace cv
