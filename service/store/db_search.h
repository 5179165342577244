#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/letters_filter.h"
#include "store/db.h"

namespace cv::db {

// SearchBy bits.
constexpr uint32_t kSearchByRegNum = 1;
constexpr uint32_t kSearchBySubject = 2;
constexpr uint32_t kSearchByMessage = 4;
constexpr uint32_t kSearchBySender = 8;
constexpr uint32_t kSearchByReceiver = 16;
constexpr uint32_t kSearchByAttachment = 32;

// OrderBy values.
constexpr uint32_t kOrderByCreationDate = 0;
constexpr uint32_t kOrderBySendingDate = 1;
constexpr uint32_t kOrderByReceivingDate = 2;
constexpr uint32_t kOrderByRegNum = 4;
constexpr uint32_t kOrderBySubject = 8;
constexpr uint32_t kOrderBySender = 16;
constexpr uint32_t kOrderByReceiver = 32;

// FilterBy bits.
constexpr uint32_t kFilterByUnread = 1;
constexpr uint32_t kFilterByWithAttachments = 2;

// Rewrites a user's phrase so that every word is a prefix query and no
// character of it acts as a full-text operator.
std::string PrepareFtsPhrase(const std::string& phrase);

// Bounds of a search phrase, far above anything a person searches for: every word costs the
// search a pass over the index, so a longer phrase is refused whole.
constexpr size_t kMaxSearchPhraseBytes = 1024;
// Words are runs of letters, digits and "_"; anything else separates them.
constexpr size_t kMaxSearchPhraseWords = 64;

// Why the phrase is refused, or none.
std::optional<std::string> SearchPhraseError(const std::string& phrase);

// Lets the letter searches of this thread end early once their caller has given up (a call
// cancelled, or past its deadline): `cancelled` is asked now and then while a search runs on a
// connection that `Watch` was given. A search so ended answers nothing.
class SearchCancellation {
public:
    explicit SearchCancellation(std::function<bool()> cancelled);
    ~SearchCancellation();
    SearchCancellation(const SearchCancellation&) = delete;
    SearchCancellation& operator=(const SearchCancellation&) = delete;

    // A search of this thread was ended by it.
    bool Fired() const { return fired_; }

    // Makes the searches on this connection ask the thread's cancellation.
    static void Watch(SQLite::Database& database);

private:
    static int OnProgress(void*);

    std::function<bool()> cancelled_;
    SearchCancellation* outer_;
    bool fired_ = false;
};

bool IsJoinOrderBy(uint32_t orderBy);

// Letter ids found by the full-text index for one phrase.
class SearchHitSet {
public:
    // `ids` in any order, repeats allowed.
    void Assign(std::vector<int64_t> ids);
    bool Contains(int64_t id) const;
    // Adds or removes one id of a set held as bits; false (nothing changed) when it is not
    // one or cannot hold `id` as a bit.
    bool Set(int64_t id, bool member);
    size_t Size() const { return size_; }
    // Held as a bit per id (bit `id % 64` of word `id / 64`), not as a list.
    bool IsBits() const { return ids_.empty(); }
    const std::vector<uint64_t>& Bits() const { return bits_; }

private:
    // A bit per id while ids are small (they are row ids), else the sorted ids.
    std::vector<uint64_t> bits_;
    std::vector<int64_t> ids_;
    size_t size_ = 0;
};

// A search with many hits lists a folder by walking it in list order and keeping the
// letters that `cv_search_hit` finds in a hit set, instead of reading and sorting every
// hit; its count looks at the folder's index alone. The connection's cache then holds
// the hit set (and the count once asked) rather than a table of rows.
// The letters of one folder, and those of each filter, as hit sets: on a connection that only
// reads, kept while nobody writes to the store, so that the next search in the folder reads
// only the full-text index.
struct SearchFolderSets {
    int64_t version = -1; // the file's data_version they were read at
    int64_t logSeq = -1;  // the last row of the sort keys' change log they hold
    uint32_t folder = 0;
    SearchHitSet letters;
    std::optional<SearchHitSet> unread;
    std::optional<SearchHitSet> unknownSender;
    std::optional<SearchHitSet> withAttachments; // of every folder
};

// What a hit set was read for: a phrase, its fields and the file's data_version (-1: not to
// be used again).
struct SearchHitsKey {
    std::string phrase;
    uint32_t searchBy = 0;
    int64_t version = -1;
};

struct SearchHitState {
    SearchHitSet cached;  // of the cache's filter, when `walked`
    SearchHitSet scratch; // of the last uncached search
    SearchHitsKey cachedKey;
    SearchHitsKey scratchKey;
    const SearchHitSet* active = nullptr;
    bool walked = false;
    // The cache's filter's letters, found once its count is asked: its list walks only them,
    // and when they are few, reads and sorts them by id.
    std::optional<uint64_t> count;
    SearchHitSet listed;
    std::vector<int64_t> fewListed;
    SearchHitSet scratchListed; // the same for an uncached list
    SearchFolderSets folderSets;
    uint64_t folderReads = 0;                   // times a folder's letters were read whole
    std::vector<int64_t>* collecting = nullptr; // where `cv_search_collect` puts ids
    bool functionReady = false;
};

namespace internal {

// One fragment of a letters query.
class SqlModule {
public:
    virtual ~SqlModule() = default;
    virtual std::string GetSql() const = 0;
    // Binds the fragment's parameters from `index` on and advances it.
    virtual void BindStmt(SQLite::Statement& stmt, int& index) const = 0;
};

using Filter = std::shared_ptr<const LettersFilter>;

class JoinForOrderModule : public SqlModule {
public:
    // `sortKeys`: the order's key is read from the letter sort keys, which
    // then lead the join.
    // `orderIndex`: the index the letters (or sort keys) are walked by, when
    // it must be that one.
    explicit JoinForOrderModule(Filter filter, bool sortKeys = false, std::string orderIndex = {})
        : filter_(std::move(filter)), sortKeys_(sortKeys), orderIndex_(std::move(orderIndex))
    {
    }
    std::string GetSql() const override;
    // The table the query starts from: the contacts or the sort keys when
    // they lead the join.
    std::string FromTable() const;
    bool SortKeys() const { return sortKeys_; }
    void BindStmt(SQLite::Statement&, int&) const override {}

private:
    // " INDEXED BY ..." or nothing.
    std::string Indexed() const;

    Filter filter_;
    bool sortKeys_;
    std::string orderIndex_;
};

class SelectModule : public SqlModule {
public:
    SelectModule(bool count, std::shared_ptr<JoinForOrderModule> join, Filter filter)
        : count_(count), join_(std::move(join)), filter_(std::move(filter))
    {
    }
    std::string GetSql() const override;
    void BindStmt(SQLite::Statement&, int&) const override {}

private:
    bool count_;
    std::shared_ptr<JoinForOrderModule> join_;
    Filter filter_;
};

class SearchModule : public SqlModule {
public:
    // With `hitColumn`, the letter whose id is in that column is looked up in the
    // connection's active hit set instead of the full-text index.
    explicit SearchModule(Filter filter, std::string hitColumn = {})
        : filter_(std::move(filter)), hitColumn_(std::move(hitColumn))
    {
    }
    // The letters are those of `ids`, already found.
    SearchModule(Filter filter, std::vector<int64_t> ids) : filter_(std::move(filter)), ids_(std::move(ids)) {}
    std::string GetSql() const override;
    void BindStmt(SQLite::Statement& stmt, int& index) const override;
    bool ByHitSet() const { return !hitColumn_.empty(); }
    // The full-text query alone: `column` (the ids of the letters the phrase finds, or an
    // expression of them) of each hit.
    std::string HitsSql(const char* column = "ROWID") const;

private:
    Filter filter_;
    std::string hitColumn_;
    std::optional<std::vector<int64_t>> ids_;
};

class FilterModule : public SqlModule {
public:
    // `sortKeys`: the filters read the letter's class from the sort keys.
    // `unreadIndex`: the list walks an index of unread letters only.
    explicit FilterModule(Filter filter, bool sortKeys = false, bool unreadIndex = false)
        : filter_(std::move(filter)), sortKeys_(sortKeys), unreadIndex_(unreadIndex)
    {
    }
    std::string GetSql() const override;
    void BindStmt(SQLite::Statement&, int&) const override {}

private:
    Filter filter_;
    bool sortKeys_;
    bool unreadIndex_;
};

class WhereModule : public SqlModule {
public:
    WhereModule(Filter filter, std::shared_ptr<FilterModule> filterModule, std::shared_ptr<SearchModule> search,
                bool sortKeys = false)
        : filter_(std::move(filter)), filterModule_(std::move(filterModule)), search_(std::move(search)),
          sortKeys_(sortKeys)
    {
    }
    std::string GetSql() const override;
    void BindStmt(SQLite::Statement& stmt, int& index) const override { search_->BindStmt(stmt, index); }

private:
    Filter filter_;
    std::shared_ptr<FilterModule> filterModule_;
    std::shared_ptr<SearchModule> search_;
    bool sortKeys_;
};

class OrderModule : public SqlModule {
public:
    // `uniqueNames`: no two contacts share a name, so the sender order may
    // break ties of names by the contact's id first (the same list, with no
    // sort).
    explicit OrderModule(Filter filter, bool sortKeys = false, bool uniqueNames = false)
        : filter_(std::move(filter)), sortKeys_(sortKeys), uniqueNames_(uniqueNames)
    {
    }
    std::string GetSql() const override;
    void BindStmt(SQLite::Statement&, int&) const override {}

private:
    Filter filter_;
    bool sortKeys_;
    bool uniqueNames_;
};

class LimitModule : public SqlModule {
public:
    explicit LimitModule(const LettersPack& pack) : pack_(pack) {}
    std::string GetSql() const override;
    void BindStmt(SQLite::Statement&, int&) const override {}

private:
    LettersPack pack_;
};

using Modules = std::vector<std::shared_ptr<SqlModule>>;

// Formats `tmpl` with the modules' text, prepares it and binds every module.
std::unique_ptr<SQLite::Statement> GetStmt(Db& db, const char* tmpl, const Modules& modules);
// As `GetStmt`, from the connection's recent statements when the same text was prepared lately.
StmtPtr GetRecentStmt(Db& db, const char* tmpl, const Modules& modules);

// A statement of its own, deleted after use.
inline StmtPtr Unkept(std::unique_ptr<SQLite::Statement> stmt)
{
    return StmtPtr(stmt.release(), StmtReturn{});
}

} // namespace internal

// Builds the statements of a letters query; the cache it keeps is the one of
// the connection it is given.
class DbSearch {
public:
    using StmtBuilder = std::function<std::unique_ptr<SQLite::Statement>()>;

    virtual ~DbSearch() = default;

    std::unique_ptr<SQLite::Statement> getCountStmt(Db& db, const std::shared_ptr<const LettersFilter>& filter);
    StmtPtr getLettersStmt(Db& db, const std::shared_ptr<const LettersFilter>& filter, const LettersPack& pack);
    virtual bool CreateCache(Db& db, const StmtBuilder& builder, const std::shared_ptr<const LettersFilter>& filter);
    bool IsCacheExist(Db& db, const LettersFilter& filter);
    // Forgets the cached list and the hits of the last searches.
    static void ResetCache(Db& db);
};

} // namespace cv::db
