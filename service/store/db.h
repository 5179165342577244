#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

namespace cv {
struct LettersFilter;
struct LettersPack;
} // namespace cv

namespace cv::db {

using Bytes = std::vector<uint8_t>;

// Current schema version, kept in the database's user_version.
constexpr int kSchemaVersion = 5;

// Folder names of the predefined folders and the texts of the audit rewrite.
namespace names {
inline constexpr const char* kInbox = "Входящие";
inline constexpr const char* kOutbox = "Отправленные";
inline constexpr const char* kTrash = "Удаленные";
inline constexpr const char* kAudit = "Аудит";
inline constexpr const char* kDrafts = "Черновики";
inline constexpr const char* kLetterDeleted = "Это письмо было удалено";
inline constexpr const char* kDeletedAttachments = "Удаленные вложения:";
inline constexpr const char* kBytes = "байт";
} // namespace names

struct DbLetterRow {
    uint32_t id = 0;
    std::string reg_number;
    int64_t creation_date = 0;
    uint32_t folder_id = 0;
    uint32_t sender_id = 0;
    int32_t type = 0;
    std::string subject;
    Bytes message; // filled only when asked for
    uint32_t flags = 0;
    Bytes crypt_data;
};

struct DbFolderRow {
    int32_t id = 0;
    std::string name;
    int32_t type = 0;
    int32_t parent_id = 0;
};

struct DbAttachmentRow {
    uint32_t id = 0;
    std::string name;
    int64_t date = 0;
    uint64_t size = 0;
    uint32_t letter_id = 0;
    std::string external_path;
    uint32_t flags = 0;
    Bytes crypt_data;
};

struct DbEnvelopeRow {
    uint32_t id = 0;
    std::string name;
    int32_t type = 0;
    int32_t receiver_type = 0;
    int64_t date = 0;
    uint32_t sender_id = 0;
    uint32_t receiver_id = 0;
    uint32_t letter_id = 0;
};

struct DbContactRow {
    uint32_t id = 0;
    std::string name;
    bool removed = false;
};

struct DbParamRow {
    std::string key;
    int32_t value = 0;
};

class Db;

// Hands a statement back to the cache of the connection it came from (reset, bindings cleared),
// or deletes a statement that is not the cache's.
struct StmtReturn {
    Db* owner = nullptr;
    // Back to the connection's few recent statements of varying text rather than to the cache.
    bool recent = false;
    void operator()(SQLite::Statement* stmt) const noexcept;
};
using StmtPtr = std::unique_ptr<SQLite::Statement, StmtReturn>;

// Prepares one statement with its arguments bound. Refers to the arguments it
// was made from, so it is used only inside the method that made it.
using StmtFactory = std::function<StmtPtr()>;

// The letter search's cache state of one connection: the temporary table lives
// in the connection, so the filter it was built for lives beside it.
struct SearchHitState;

struct SearchCacheState {
    std::recursive_mutex lock;
    std::shared_ptr<const LettersFilter> filter;
    int64_t dataVersion = 0; // the file's data_version when the table was filled
    bool building = false;   // set while this connection fills the table
    // The full-text hits of broad searches (see db_search.h); made on first use,
    // dropped with the connection.
    std::shared_ptr<SearchHitState> hits;
};

// Whether the file holds the letter sort keys as this build defines them,
// checked again whenever the schema changes.
struct SortKeysState {
    std::mutex lock;
    int64_t schemaVersion = -1;
    bool ready = false;
    // Whether no two contacts share a name, as of the file's data_version
    // and this connection's count of changed rows.
    int64_t namesDataVersion = -1;
    int64_t namesChanges = -1;
    bool namesUnique = false;
};

class Db {
public:
    Db();
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Opens (read-write: creates and upgrades to the current schema) the file.
    bool Open(const std::string& path, bool readOnly);
    bool Update(int from, int to);
    int GetIntPragma(const std::string& name);
    void SetPragma(const std::string& name, int value);

    // Throws SQLite::Exception "Database is not opened" when closed.
    SQLite::Database& GetDatabase();
    std::string GetPath() const;

    int Exec(const std::string& sql);
    int Exec(SQLite::Statement& stmt);
    bool ExecStep(SQLite::Statement& stmt);
    bool ExecSingleStmt(const StmtFactory& factory);

    template <typename... Args>
    StmtFactory CreateStmtWithBind(const std::string& sql, const Args&... args);

    // The connection's prepared statement for a fixed text: parsing costs more than running
    // most of these. A statement in use (by a caller further up, or another thread) is not
    // shared: a new one is prepared. Only for texts that name their result columns (no
    // "SELECT *"): a statement prepared again after a schema change keeps them in place.
    StmtPtr Prepare(const std::string& sql);
    // As `Prepare`, for texts that vary with their arguments (a page's query): only the last
    // few are kept, so a page asked again is not parsed again.
    StmtPtr PrepareRecent(const std::string& sql);

    static void EscapeSqlLiteral(std::string& text);

    // Folders.
    uint32_t CreateFolder(const std::string& name, int32_t type, uint32_t parentId);
    bool DeleteFolder(uint32_t id);
    std::vector<DbFolderRow> GetFolders();
    DbFolderRow GetFolder(uint32_t id);
    std::vector<int32_t> GetFolderIds(int32_t type, uint32_t parentId);
    std::vector<std::string> GetFolderNames(uint32_t parentId);
    std::vector<std::string> GetRootFolderNames();
    int32_t GetUserFoldersCount();
    bool UpdateFolderName(uint32_t id, const std::string& name);
    bool UpdateFolderType(uint32_t id, int32_t type);
    bool UpdateFolderParent(uint32_t id, uint32_t parentId);

    // Letters.
    uint32_t CreateLetter(const std::string& regNumber, int64_t creationDate, uint32_t folderId, uint32_t senderId,
                          int32_t type, const std::string& subject, const std::string& message, uint32_t flags,
                          const Bytes& cryptData);
    uint32_t CreateLetter(const std::string& regNumber, int64_t creationDate, uint32_t folderId, uint32_t senderId,
                          int32_t type, const std::string& subject, const Bytes& message, uint32_t flags,
                          const Bytes& cryptData);
    bool UpdateLetterContent(uint32_t id, int32_t type, const std::string& subject, const std::string& message,
                             uint32_t flags, const Bytes& cryptData);
    bool UpdateLetterContent(uint32_t id, int32_t type, const std::string& subject, const Bytes& message,
                             uint32_t flags, const Bytes& cryptData);
    bool UpdateLetter(uint32_t id, const std::string& regNumber, int64_t creationDate, uint32_t folderId,
                      uint32_t senderId, int32_t type, const std::string& subject, const std::string& message,
                      uint32_t flags, const Bytes& cryptData);
    bool UpdateLetter(uint32_t id, const std::string& regNumber, int64_t creationDate, uint32_t folderId,
                      uint32_t senderId, int32_t type, const std::string& subject, const Bytes& message, uint32_t flags,
                      const Bytes& cryptData);
    uint32_t GetLettersCount();
    uint32_t GetLettersCount(const std::shared_ptr<const LettersFilter>& filter);
    uint32_t GetLettersCountByFlags(uint32_t mask, bool exclude);
    uint32_t GetLettersMaxRegNumber();
    std::vector<DbLetterRow> GetLetters(const std::shared_ptr<const LettersFilter>& filter, const LettersPack& pack);
    std::vector<DbLetterRow> GetLettersRangeByFlags(uint32_t mask, const LettersPack& pack, bool exclude);
    std::vector<DbLetterRow> GetLettersByType(int32_t type);
    DbLetterRow GetLetter(uint32_t id, bool withMessage);
    std::vector<uint32_t> GetLettersIdsByFolderId(uint32_t folderId);

    // Attachments.
    uint32_t CreateAttachment(const std::string& name, int64_t date, uint64_t size, uint32_t letterId,
                              const std::string& externalPath, uint32_t flags, const Bytes& cryptData);
    bool CreateAttachments(const std::vector<DbAttachmentRow>& rows);
    bool UpdateAttachmentLetterId(uint32_t id, uint32_t letterId);
    bool UpdateAttachmentCryptData(uint32_t id, uint32_t flags, const Bytes& cryptData);
    bool DeleteAttachment(uint32_t id);
    std::vector<DbAttachmentRow> GetAttachmentsByLetterId(uint32_t letterId);
    std::vector<uint32_t> GetAttachmentIdsByLetterId(uint32_t letterId);
    DbAttachmentRow GetAttachment(uint32_t id);

    // Receipts.
    uint32_t CreateEnvelope(const std::string& name, int32_t type, int32_t receiverType, int64_t date,
                            uint32_t senderId, uint32_t receiverId, uint32_t letterId);
    bool CreateEnvelopes(const std::vector<DbEnvelopeRow>& rows);
    bool DeleteEnvelope(uint32_t id);
    bool UpdateEnvelope(uint32_t id, const std::string& name, int32_t type, int32_t receiverType, int64_t date,
                        uint32_t senderId, uint32_t receiverId, uint32_t letterId);
    std::vector<DbEnvelopeRow> GetEnvelopes(uint32_t letterId);
    std::vector<DbEnvelopeRow> GetEnvelopes(const std::string& name);
    DbEnvelopeRow GetEnvelope(uint32_t id);
    std::string GetEnvelopeName(int32_t type, uint32_t letterId);

    // Contacts.
    uint32_t CreateContact(uint32_t id, const std::string& name, bool removed);
    bool UpdateContact(uint32_t id, const std::string& name, bool removed);
    std::vector<DbContactRow> GetContacts();

    // Parameters.
    int32_t GetParameter(const std::string& key);
    bool CreateParameter(const std::string& key, int32_t value);
    bool UpdateParameter(const std::string& key, int32_t value);

    // Maintenance and search upkeep.
    bool Clear();
    bool RefillLetterSearch();
    bool AddLetterToSearch(uint32_t letterId);
    bool UpdateLetterSearchText(uint32_t letterId);
    bool UpdateLetterSearchReceivers(uint32_t letterId);
    bool UpdateLetterSearchAttachments(uint32_t letterId);
    bool UpdateLetterSearchContacts(const std::vector<uint32_t>& contactIds);
    // A letter's search row as a save leaves it, in one write once the save's rows are in place:
    // a new letter's whole row (`added`), else the refresh of its text. `receivers` and
    // `attachments` also set those columns from the letter's receipts and attachments, as the
    // per-column updates above do; without them a new row leaves them empty and a refreshed row
    // keeps them.
    bool WriteLetterSearch(uint32_t letterId, bool added, bool receivers, bool attachments);

    // Postponed search rows (the migration, whose letters get their text, attachments and
    // receipts in later steps): while postponed, a new letter's row is not written and changes
    // to it are dropped; WritePostponedSearch then writes each such row once, from what the
    // letter, its receipts and its attachments hold then, as WriteLetterSearch with both columns
    // does. Until then those letters are not found by a search. Clear forgets them.
    void PostponeSearch();
    bool IsSearchPostponed() const { return searchPostponed_; }
    // Writes the rows of up to `count` postponed letters, oldest first, and forgets them; false
    // (nothing forgotten) on a failure. The caller's transaction holds them.
    bool WritePostponedSearch(size_t count);
    size_t PostponedSearchRows() const { return postponed_.size(); }
    // Back to writing rows at once; the rows still postponed are forgotten.
    void EndPostponedSearch();

    // Deferred search rows (bulk loading): while deferred, the search row changes of this
    // connection are kept in a temporary table, as they would be in the index, and
    // FlushSearch writes them to the index in one go: one index write per group instead of
    // an index write and flush for each change. The kept rows follow savepoints and
    // rollbacks like any other change; reads of the index flush first. To be used outside
    // a transaction, with temporary storage in memory.
    bool DeferSearch();
    // Writes the kept rows into the index; true when nothing was kept.
    bool FlushSearch();
    // Back to direct index writes; flush or roll back before.
    void EndDeferredSearch();
    bool IsSearchDeferred() const { return searchDeferred_; }

    // The letter search's cache of this connection.
    SearchCacheState& GetSearchCache() { return searchCache_; }
    void ResetSearchCache();

    // Whether the sending date, receiving date and receiver orders can be read
    // from the letter sort keys (see db_sort_keys.h).
    bool HasSortKeys();
    // No two contacts share a name (looked at again after any change).
    bool ContactNamesUnique();

private:
    friend class DbSavepoint;
    friend struct StmtReturn;

    void RunUpgradeStep(int from);
    void CreateLookupIndexes();
    void UseWriteAheadLog();
    // Runs text without touching the search cache (savepoint control).
    int ExecRaw(const std::string& sql);
    // The same through the statement cache, for fixed texts.
    int ExecCachedRaw(const std::string& sql);
    void ReturnStmt(SQLite::Statement* stmt, bool recent) noexcept;
    void CloseDatabase();
    // A search row change kept aside while deferred; `sql` changes the kept row of `letterId`,
    // first copied from the index when none is kept yet.
    bool ChangeKeptSearchRow(uint32_t letterId, const std::string& sql);
    // Copies the index's row of the letter aside, unless one is kept already.
    bool KeepIndexedSearchRow(uint32_t letterId);
    // Sets one column of the search rows of the letters (of those kept aside while deferred) to
    // `value`, an expression of the letter's id written as "{id}".
    bool RefreshSearchColumn(const std::set<uint32_t>& letterIds, const char* column, const std::string& value);
    bool IsPostponed(uint32_t letterId) const;
    bool AddPostponed(uint32_t letterId);
    // Deletes the row a deleted letter left at this id, which would block an insert there.
    bool DropLeftSearchRow(uint32_t letterId);
    template <typename Fn>
    void ForEachRow(SQLite::Statement& stmt, Fn&& onRow);
    uint32_t CreateLetterImpl(const StmtFactory& factory);

    std::unique_ptr<SQLite::Database> database_;
    SearchCacheState searchCache_;
    // Idle prepared statements by text; emptied before the connection closes.
    std::mutex stmtLock_;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> stmts_;
    // Idle statements of `PrepareRecent`, the most recently returned first.
    std::deque<std::unique_ptr<SQLite::Statement>> recentStmts_;
    std::atomic<bool> searchDeferred_{false};
    bool searchPostponed_ = false;
    // Letters whose rows are postponed, ascending.
    std::vector<uint32_t> postponed_;
    SortKeysState sortKeys_;
};

// A named savepoint; rolled back and released when its scope ends uncommitted.
class DbSavepoint {
public:
    DbSavepoint(Db& db, std::string name);
    ~DbSavepoint();
    DbSavepoint(const DbSavepoint&) = delete;
    DbSavepoint& operator=(const DbSavepoint&) = delete;

    // False when the release failed; the savepoint is then rolled back, and when it began the
    // transaction, the transaction is ended.
    bool Commit();

private:
    bool InTransaction() const;
    // Rolls back what is left of a transaction this savepoint began.
    void EndTransaction();

    Db& db_;
    std::string name_;
    bool committed_ = false;
    bool begun_ = false;
    // Began the connection's transaction (no transaction was open).
    bool outermost_ = false;
    // Began it as a writing transaction, which its commit ends.
    bool immediate_ = false;
};

namespace internal {

inline void BindArg(SQLite::Statement& stmt, int index, int32_t value)
{
    stmt.bind(index, value);
}
inline void BindArg(SQLite::Statement& stmt, int index, uint32_t value)
{
    stmt.bind(index, static_cast<int64_t>(value));
}
inline void BindArg(SQLite::Statement& stmt, int index, int64_t value)
{
    stmt.bind(index, value);
}
inline void BindArg(SQLite::Statement& stmt, int index, uint64_t value)
{
    stmt.bind(index, static_cast<int64_t>(value));
}
inline void BindArg(SQLite::Statement& stmt, int index, bool value)
{
    stmt.bind(index, value ? 1 : 0);
}
void BindArg(SQLite::Statement& stmt, int index, const char* value) = delete;
inline void BindArg(SQLite::Statement& stmt, int index, const std::string& value)
{
    stmt.bind(index, value);
}
inline void BindArg(SQLite::Statement& stmt, int index, const Bytes& value)
{
    // A zero-length blob still stores an empty blob, not NULL.
    static const uint8_t kEmpty = 0;
    stmt.bind(index, value.empty() ? static_cast<const void*>(&kEmpty) : value.data(), static_cast<int>(value.size()));
}

} // namespace internal

template <typename... Args>
StmtFactory Db::CreateStmtWithBind(const std::string& sql, const Args&... args)
{
    return [this, &sql, &args...]() {
        auto stmt = Prepare(sql);
        int index = 1;
        (internal::BindArg(*stmt, index++, args), ...);
        return stmt;
    };
}

} // namespace cv::db

namespace cv {
using db::Db;
using db::DbSavepoint;
} // namespace cv
