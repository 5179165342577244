#include "store/db_search.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "core/logger.h"
#include "store/db_sort_keys.h"

namespace cv::db {

namespace {

constexpr const char* kCountFromCache = "SELECT COUNT(*) FROM temp.letters_cache;";
constexpr const char* kCacheTemplate = "CREATE TEMPORARY TABLE letters_cache AS {};";
constexpr uint32_t kKnownSearchBits = 63;

// The columns a letter is read from, in the order the reader expects them.
std::string LetterColumnsSql()
{
    return "letters.id, letters.reg_number, letters.creation_date, letters.folder_id, letters.sender_id, "
           "letters.type, letters.subject, letters.flags, letters.crypt_data";
}

const std::map<uint32_t, const char*>& SearchColumns()
{
    static const std::map<uint32_t, const char*> columns = {
        {kSearchByRegNum, "reg_number"}, {kSearchBySubject, "subject"},    {kSearchByMessage, "message"},
        {kSearchBySender, "sender"},     {kSearchByReceiver, "receivers"}, {kSearchByAttachment, "attachments"},
    };
    return columns;
}

const std::map<uint32_t, const char*>& OrderColumns()
{
    static const std::map<uint32_t, const char*> columns = {
        {kOrderByCreationDate, "creation_date"},
        {kOrderByRegNum, "reg_number"},
        {kOrderBySubject, "subject"},
    };
    return columns;
}

// Changes whenever another connection commits to the file.
int64_t DataVersion(Db& db)
{
    SQLite::Statement stmt(db.GetDatabase(), "PRAGMA data_version;");
    return stmt.executeStep() ? stmt.getColumn(0).getInt64() : -1;
}

uint32_t OrderByOf(const LettersFilter& filter)
{
    return static_cast<uint32_t>(filter.orderBy);
}

bool Ascending(const LettersFilter& filter)
{
    return static_cast<uint32_t>(filter.order) == 0;
}

std::string GetColNameByBit(uint32_t orderBy)
{
    const auto it = OrderColumns().find(orderBy);
    if (it == OrderColumns().end()) {
        const std::string text = fmt::format("Failed to get column name by bit {}", orderBy);
        LOG_ERROR("{}", text);
        throw SQLite::Exception(text);
    }
    return it->second;
}

// Trailing blanks would become a lone prefix mark, which the full-text engine
// rejects; they carry no meaning, so they go.
std::string TrimTrailingBlanks(const std::string& text)
{
    const auto end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The letter sort keys' column holding the key of `orderBy`.
const char* SortKeyColumn(uint32_t orderBy)
{
    switch (orderBy) {
        case kOrderBySendingDate: return "sending_date";
        case kOrderByReceivingDate: return "receiving_date";
        default: return "receivers";
    }
}

std::string GetOrderBySubselect(uint32_t orderBy, bool sortKeys)
{
    if (sortKeys) {
        return fmt::format("{}.{} AS OrderColumn", sort_keys::kTable, SortKeyColumn(orderBy));
    }
    switch (orderBy) {
        case kOrderBySendingDate:
        case kOrderByReceivingDate:
            return fmt::format("( SELECT {0}.{1} FROM {0} WHERE {0}.{2} = {4}.{5} AND {0}.{3} = {6} ) AS {7}",
                               "envelopes", "date", "letter_id", "type", "letters", "id",
                               orderBy == kOrderBySendingDate ? 1 : 2, "OrderColumn");
        case kOrderBySender: return fmt::format("{}.{} AS ", "contacts", "name") + "OrderColumn";
        case kOrderByReceiver: return fmt::format("{}.{} AS ", "letters_search", "receivers") + "OrderColumn";
        default: return {};
    }
}

bool IsWordByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' ||
           c >= 0x80;
}

// Bytes that continue a bare word of the full-text syntax.
bool IsBarewordByte(unsigned char c)
{
    return c != ' ' && IsWordByte(c);
}

// Length of the operator word (OR, AND, NOT) that starts at `p`, or 0. Any
// byte outside a bare word ends it, a quote mark added before as well.
// `before` is the prepared text so far.
size_t OperatorWordAt(const std::string& s, size_t p, const std::string& before)
{
    if (!before.empty() && IsBarewordByte(static_cast<unsigned char>(before.back()))) {
        return 0;
    }
    for (const char* word : {"OR", "AND", "NOT"}) {
        const size_t len = std::char_traits<char>::length(word);
        if (s.compare(p, len, word) == 0 &&
            (p + len == s.size() || !IsBarewordByte(static_cast<unsigned char>(s[p + len])))) {
            return len;
        }
    }
    return 0;
}

thread_local SearchCancellation* t_cancellation = nullptr;
// Steps of the engine between two looks at the cancellation: microseconds of work.
constexpr int kProgressSteps = 1000;

// Refused before anything is prepared: a phrase of megabytes is not even rewritten.
void CheckPhrase(const LettersFilter& filter)
{
    if (auto error = SearchPhraseError(filter.searchPhrase)) {
        throw SQLite::Exception(*error);
    }
}

bool HasPhrase(const LettersFilter& filter)
{
    return !PrepareFtsPhrase(filter.searchPhrase).empty();
}

bool IsSortKeyOrder(uint32_t orderBy)
{
    return orderBy == kOrderBySendingDate || orderBy == kOrderByReceivingDate || orderBy == kOrderByReceiver;
}

// A folder list in sending date, receiving date or receiver order walks the
// letter sort keys' index of that order instead of computing every letter's
// key and sorting the folder. Search hits keep the sub-selects: they are few
// or reached through the full-text index anyway.
bool UsesSortKeys(Db& db, const LettersFilter& filter)
{
    return !HasPhrase(filter) && IsSortKeyOrder(OrderByOf(filter)) && db.HasSortKeys();
}

// A folder without a phrase is counted from the letters per folder and class
// kept beside the sort keys.
bool UsesCounts(Db& db, const LettersFilter& filter)
{
    return !HasPhrase(filter) && db.HasSortKeys();
}

// A folder in any order and filter, but by a missing sort key, comes straight
// from an index: the first page and the count cost little, so a cache table,
// which copies the whole folder first, only adds to them.
bool ServedByIndex(Db& db, const LettersFilter& filter)
{
    const uint32_t orderBy = OrderByOf(filter);
    if (HasPhrase(filter)) {
        return false;
    }
    if (UsesCounts(db, filter)) {
        return true;
    }
    if (filter.filterBy != 0) {
        return false;
    }
    return orderBy == kOrderByCreationDate || orderBy == kOrderByRegNum || orderBy == kOrderBySubject ||
           orderBy == kOrderBySender || UsesSortKeys(db, filter);
}

// The letters of a folder in the sender order go by name and then by id.
// With no two contacts of one name, contacts in (name, id) order each with
// its letters in id order list exactly that, straight from the indexes;
// otherwise the letters of one name need a sort.
bool ContactNamesUnique(Db& db, const LettersFilter& filter)
{
    if (HasPhrase(filter) || OrderByOf(filter) != kOrderBySender) {
        return false;
    }
    return db.ContactNamesUnique();
}

uint32_t FilterBits(const LettersFilter& filter)
{
    return filter.filterBy & (kFilterByUnread | kFilterByWithAttachments);
}

int64_t CountOf(Db& db, const LettersFilter& filter);

// The index of the order's unread letters alone, for a list of unread
// letters: it is walked without skipping the read ones. Empty for other
// lists.
std::string UnreadIndex(Db& db, const LettersFilter& filter)
{
    if ((filter.filterBy & kFilterByUnread) == 0 || !UsesCounts(db, filter)) {
        return {};
    }
    const char* index = sort_keys::UnreadIndex(OrderByOf(filter));
    return index == nullptr ? std::string() : index;
}

// A filtered folder list walks the order's index and skips the letters
// outside the filter: about (page end) * folder / matches entries when the
// matches are spread. Each costs little, its class read from the index, or
// about half a letter's row where its attachments are looked up. With fewer
// matches than that, they are read through the class index and sorted
// instead, a row each; none or a handful cost next to nothing.
bool FewMatches(Db& db, const LettersFilter& filter, const LettersPack& pack)
{
    const uint32_t bits = FilterBits(filter);
    if (bits == 0 || !UsesCounts(db, filter)) {
        return false;
    }
    const auto matches = static_cast<double>(CountOf(db, filter));
    // The letters the walk passes: the folder's, or its unread ones where
    // their own index is walked.
    LettersFilter walked = filter;
    walked.filterBy = UnreadIndex(db, filter).empty() ? 0 : kFilterByUnread;
    const auto passed = static_cast<double>(CountOf(db, walked));
    const bool looked = (bits & kFilterByWithAttachments) != 0 && !IsSortKeyOrder(OrderByOf(filter));
    constexpr double kIndexEntry = 1.0 / 25;
    constexpr double kAttachmentLookup = 1.0 / 2;
    const double weight = kIndexEntry + (looked ? kAttachmentLookup : 0.0);
    const double pageEnd = static_cast<double>(pack.startPos) + static_cast<double>(pack.count);
    return matches * matches <= weight * pageEnd * passed;
}

std::string CountsSql(const LettersFilter& filter)
{
    std::string classTerms;
    if ((filter.filterBy & kFilterByUnread) != 0) {
        classTerms += " AND unread = 1";
    }
    if ((filter.filterBy & kFilterByWithAttachments) != 0) {
        classTerms += " AND attached = 1";
    }
    std::string sql = fmt::format("SELECT COALESCE( SUM( n ), 0 ) FROM {} WHERE folder_id = {}{}",
                                  sort_keys::kCountsTable, filter.folderId, classTerms);
    // The joins of these orders list only letters with a sender among the
    // contacts, or with a search row: those without one, few, are found in
    // the receivers index and taken off.
    if (OrderByOf(filter) == kOrderBySender) {
        sql += " AND sender_known = 1";
    } else if (OrderByOf(filter) == kOrderByReceiver) {
        sql = fmt::format("SELECT ( {} ) - ( SELECT COUNT(*) FROM {} INDEXED BY {} WHERE folder_id = {} AND"
                          " in_search = 0{} )",
                          sql, sort_keys::kTable, sort_keys::kReceiversIndex, filter.folderId, classTerms);
    }
    return sql + ";";
}

int64_t CountOf(Db& db, const LettersFilter& filter)
{
    SQLite::Statement stmt(db.GetDatabase(), CountsSql(filter));
    return stmt.executeStep() ? stmt.getColumn(0).getInt64() : 0;
}

// The page of a filtered folder from its few matching letters: the class
// index finds them, the sort orders their keys, and only the page's letters
// are read whole. Lists what the walk lists.
std::string FewMatchesSql(const std::shared_ptr<const LettersFilter>& filter, const LettersPack& pack)
{
    const uint32_t orderBy = OrderByOf(*filter);
    const std::string keys = sort_keys::kTable;
    // The order's terms before the id, as the walk's index orders them.
    std::string first;
    std::string second = "NULL";
    bool letters = true;
    switch (orderBy) {
        case kOrderByCreationDate: first = "letters.creation_date"; break;
        case kOrderBySendingDate:
            first = keys + ".sending_date IS NULL";
            second = keys + ".sending_date";
            letters = false;
            break;
        case kOrderByReceivingDate:
            first = keys + ".receiving_date";
            letters = false;
            break;
        case kOrderByRegNum:
            first = "LENGTH( letters.reg_number )";
            second = "letters.reg_number";
            break;
        case kOrderBySubject: first = "letters.subject"; break;
        case kOrderBySender: first = "contacts.name"; break;
        case kOrderByReceiver:
            first = keys + ".receivers";
            letters = false;
            break;
        default: GetColNameByBit(orderBy); // throws: no such order
    }
    std::string inner = fmt::format("SELECT {0}.letter_id AS page_id, {1} AS k1, {2} AS k2 FROM {0} INDEXED BY {3}",
                                    keys, first, second, sort_keys::kClassIndex);
    if (letters) {
        inner += fmt::format(" CROSS JOIN letters ON letters.id = {}.letter_id", keys);
    }
    if (orderBy == kOrderBySender) {
        inner += " INNER JOIN contacts ON letters.sender_id = contacts.id";
    }
    inner += fmt::format(" WHERE {}.folder_id = {}", keys, filter->folderId);
    const uint32_t bits = FilterBits(*filter);
    // Both values of the class's first column, so the index is entered at
    // each instead of read through the folder.
    inner += fmt::format(" AND {}.unread {}", keys, (bits & kFilterByUnread) != 0 ? "= 1" : "IN ( 0, 1 )");
    if ((bits & kFilterByWithAttachments) != 0) {
        inner += fmt::format(" AND {}.attached = 1", keys);
    }
    if (orderBy == kOrderByReceiver) {
        inner += fmt::format(" AND {}.in_search = 1", keys);
    }
    const std::string dir = Ascending(*filter) ? "ASC" : "DESC";
    const std::string order = fmt::format("k1 {0}, k2 {0}, page_id {0}", dir);
    inner += " ORDER BY " + order + " " + internal::LimitModule(pack).GetSql();

    std::string sql = "SELECT " + LetterColumnsSql() + ", ";
    sql += orderBy == kOrderBySendingDate ? "page.k2" : "page.k1";
    sql +=
        fmt::format(" AS OrderColumn FROM ( {} ) AS page CROSS JOIN letters ON letters.id = page.page_id ORDER BY {};",
                    inner, order);
    return sql;
}

} // namespace

bool IsJoinOrderBy(uint32_t orderBy)
{
    return orderBy == kOrderBySendingDate || orderBy == kOrderByReceivingDate || orderBy == kOrderBySender ||
           orderBy == kOrderByReceiver;
}

std::string PrepareFtsPhrase(const std::string& phrase)
{
    // The full-text engine reads the phrase as a C string: a NUL would cut it,
    // leaving an open quote. It separates words like a blank.
    std::string s = phrase;
    std::replace(s.begin(), s.end(), '\0', ' ');
    s = TrimTrailingBlanks(s);
    // Written into a new text in one pass: a phrase may be megabytes long.
    std::string out;
    out.reserve(s.size() * 2 + 1);
    const size_t lastQuote = s.rfind('"');
    bool inWord = false;
    size_t p = 0;
    while (p < s.size()) {
        const auto c = static_cast<unsigned char>(s[p]);
        if (c == '"') {
            if (p == lastQuote) {
                // An unmatched quote becomes a literal quote.
                out += "\"\"";
                ++p;
                continue;
            }
            // A quoted span is one string: inner quotes are doubled and no
            // prefix mark is added.
            out += '"';
            for (size_t i = p + 1; i < lastQuote; ++i) {
                if (s[i] == '"') {
                    out += '"';
                }
                out += s[i];
            }
            out += '"';
            p = lastQuote + 1;
            continue;
        }
        // The piece this byte (or operator word) becomes and its last byte.
        bool punctuation = false;
        size_t taken = 1;
        char last = static_cast<char>(c);
        if (!IsWordByte(c)) {
            punctuation = true;
            last = '"';
        } else if (const size_t len = OperatorWordAt(s, p, out); len > 0) {
            taken = len;
            last = '"';
        }
        if (inWord) {
            if (last == ' ') {
                out += '*';
                inWord = false;
            }
        } else if (!punctuation && last != ' ') {
            inWord = true;
        }
        if (last == '"') {
            out += '"';
            out.append(s, p, taken);
            out += '"';
        } else {
            out += static_cast<char>(c);
        }
        p += taken;
        if (p == s.size()) {
            out += '*';
        }
    }
    return out;
}

std::optional<std::string> SearchPhraseError(const std::string& phrase)
{
    if (phrase.size() > kMaxSearchPhraseBytes) {
        return fmt::format("Search phrase is too long: {} bytes, at most {}", phrase.size(), kMaxSearchPhraseBytes);
    }
    size_t words = 0;
    bool inWord = false;
    for (const char c : phrase) {
        const bool wordByte = IsBarewordByte(static_cast<unsigned char>(c));
        if (wordByte && !inWord) {
            ++words;
        }
        inWord = wordByte;
    }
    if (words > kMaxSearchPhraseWords) {
        return fmt::format("Search phrase has too many words: {}, at most {}", words, kMaxSearchPhraseWords);
    }
    return std::nullopt;
}

SearchCancellation::SearchCancellation(std::function<bool()> cancelled)
    : cancelled_(std::move(cancelled)), outer_(t_cancellation)
{
    t_cancellation = this;
}

SearchCancellation::~SearchCancellation()
{
    t_cancellation = outer_;
}

void SearchCancellation::Watch(SQLite::Database& database)
{
    sqlite3_progress_handler(database.getHandle(), kProgressSteps, &SearchCancellation::OnProgress, nullptr);
}

int SearchCancellation::OnProgress(void*)
{
    // Runs on the thread that steps the statement, the one whose search it is.
    SearchCancellation* current = t_cancellation;
    if (current == nullptr || !current->cancelled_) {
        return 0;
    }
    if (!current->fired_ && current->cancelled_()) {
        current->fired_ = true;
    }
    return current->fired_ ? 1 : 0;
}

namespace internal {

std::string JoinForOrderModule::Indexed() const
{
    return orderIndex_.empty() ? std::string() : " INDEXED BY " + orderIndex_;
}

std::string JoinForOrderModule::FromTable() const
{
    if (sortKeys_) {
        return sort_keys::kTable + Indexed();
    }
    if (OrderByOf(*filter_) == kOrderBySender && !HasPhrase(*filter_)) {
        return "contacts";
    }
    return "letters" + Indexed();
}

std::string JoinForOrderModule::GetSql() const
{
    if (sortKeys_) {
        return fmt::format("CROSS JOIN letters ON letters.id = {}.letter_id", sort_keys::kTable);
    }
    switch (OrderByOf(*filter_)) {
        case kOrderBySender:
            if (!HasPhrase(*filter_)) {
                // Walking the contacts by name and each one's letters of the folder
                // by index yields the first page without sorting the folder.
                return fmt::format("CROSS JOIN {}{} ON {}.{} = {}.{}", "letters", Indexed(), "letters", "sender_id",
                                   "contacts", "id");
            }
            return fmt::format("INNER JOIN {} ON {}.{} = {}.{}", "contacts", "letters", "sender_id", "contacts", "id");
        case kOrderByReceiver:
            return fmt::format("INNER JOIN {} ON {}.{} = {}.{}", "letters_search", "letters", "id", "letters_search",
                               "rowid");
        default: return {};
    }
}

std::string SelectModule::GetSql() const
{
    std::string sql = "SELECT ";
    if (count_) {
        sql += "COUNT(*)";
    } else {
        sql += LetterColumnsSql();
        const std::string subselect = GetOrderBySubselect(OrderByOf(*filter_), join_->SortKeys());
        if (!subselect.empty()) {
            sql += ", " + subselect;
        }
    }
    // A count of the sort keys alone needs the letters only for the filters.
    const bool keysAlone = count_ && join_->SortKeys() && filter_->filterBy == 0;
    const std::string join = keysAlone ? std::string() : join_->GetSql();
    sql += " FROM ";
    sql += join_->FromTable();
    if (!join.empty()) {
        sql += " " + join;
    }
    return sql;
}

std::string SearchModule::HitsSql(const char* column) const
{
    const uint32_t searchBy = filter_->searchBy;
    if (searchBy == 0) {
        return fmt::format("SELECT {} FROM letters_search  WHERE letters_search MATCH ?", column);
    }
    if ((searchBy & ~kKnownSearchBits) != 0) {
        throw SQLite::Exception(fmt::format("Unknown search fields {}", searchBy));
    }
    std::string terms;
    for (const auto& [bit, column] : SearchColumns()) {
        if ((searchBy & bit) != 0) {
            if (!terms.empty()) {
                terms += " OR ";
            }
            terms += column;
            terms += " MATCH ?";
        }
    }
    return fmt::format("SELECT {} FROM letters_search WHERE {}", column, terms);
}

std::string SearchModule::GetSql() const
{
    if (ByHitSet()) {
        return fmt::format(" AND cv_search_hit( {} )", hitColumn_);
    }
    if (ids_) {
        // Ids the store gave, written as numbers.
        return fmt::format(" AND {}.{} IN ( {} )", "letters", "id", fmt::join(*ids_, ", "));
    }
    if (!HasPhrase(*filter_)) {
        return {};
    }
    return fmt::format(" AND {}.{} IN ( {} )", "letters", "id", HitsSql());
}

void SearchModule::BindStmt(SQLite::Statement& stmt, int& index) const
{
    if (ByHitSet() || ids_ || !HasPhrase(*filter_)) {
        return;
    }
    const std::string prepared = PrepareFtsPhrase(filter_->searchPhrase);
    LOG_VERBOSE("FTS prepared search phrase: '{}' -> '{}'", filter_->searchPhrase, prepared);
    int times = 1;
    if (filter_->searchBy != 0) {
        times = 0;
        for (const auto& entry : SearchColumns()) {
            if ((filter_->searchBy & entry.first) != 0) {
                ++times;
            }
        }
    }
    for (int i = 0; i < times; ++i) {
        stmt.bind(index++, prepared);
    }
}

std::string FilterModule::GetSql() const
{
    std::string sql;
    if ((filter_->filterBy & kFilterByWithAttachments) != 0) {
        if (sortKeys_) {
            // "+": the order's index is walked, not the class index.
            sql += fmt::format(" AND +{}.attached = 1", sort_keys::kTable);
        } else {
            // Looked up per letter met on the walk: the list of every
            // attached letter is not built first.
            sql += " AND EXISTS( SELECT 1 FROM attachments WHERE attachments.letter_id = letters.id )";
        }
    }
    if ((filter_->filterBy & kFilterByUnread) != 0) {
        if (sortKeys_) {
            // Without "+" where the unread letters' index is walked: the
            // term is what lets it be used.
            sql += fmt::format(" AND {}{}.unread = 1", unreadIndex_ ? "" : "+", sort_keys::kTable);
        } else {
            sql += fmt::format(" AND ({0}.{1} = {2} OR {0}.{1} = {3})", "letters", "type", 1, 6);
        }
    }
    return sql;
}

std::string WhereModule::GetSql() const
{
    if (sortKeys_) {
        // The keys' folder is the letter's (triggers keep it so); the receiver
        // order lists only letters with a search row, as the join with the
        // search table does. A hit is looked up before the letter is read.
        return fmt::format("WHERE {0}.folder_id = {1}{2}", sort_keys::kTable, filter_->folderId,
                           OrderByOf(*filter_) == kOrderByReceiver
                               ? fmt::format(" AND {}.in_search = 1", sort_keys::kTable)
                               : std::string()) +
               search_->GetSql() + filterModule_->GetSql();
    }
    if (search_->ByHitSet()) {
        // Looked up first, on the index's own row id: only hits read their letter.
        return fmt::format("WHERE {}.{} = {}", "letters", "folder_id", filter_->folderId) + search_->GetSql() +
               filterModule_->GetSql();
    }
    // With a phrase the letters are reached through the full-text hits by id;
    // "+" keeps the planner from walking the whole folder's index instead.
    return fmt::format("WHERE {}{}.{} = {}", HasPhrase(*filter_) ? "+" : "", "letters", "folder_id",
                       filter_->folderId) +
           filterModule_->GetSql() + search_->GetSql();
}

std::string OrderModule::GetSql() const
{
    const uint32_t orderBy = OrderByOf(*filter_);
    const std::string direction = Ascending(*filter_) ? "ASC" : "DESC";
    std::string key;
    std::string dir = direction;
    if (sortKeys_) {
        // Terms of the order's index: the planner walks it instead of sorting.
        const std::string column = fmt::format("{}.{}", sort_keys::kTable, SortKeyColumn(orderBy));
        key = orderBy == kOrderBySendingDate ? fmt::format("{0} IS NULL {1}, {0}", column, direction) : column;
        return fmt::format("ORDER BY {0} {1}, {2}.letter_id {1}", key, direction, sort_keys::kTable);
    }
    if (IsJoinOrderBy(orderBy)) {
        key = "OrderColumn";
        if (orderBy == kOrderBySendingDate) {
            dir = fmt::format("{} NULLS {}", direction, Ascending(*filter_) ? "LAST" : "FIRST");
        } else if (orderBy == kOrderBySender && uniqueNames_) {
            dir = fmt::format("{0}, contacts.id {0}", direction);
        }
    } else {
        key = GetColNameByBit(orderBy);
        if (orderBy == kOrderByRegNum) {
            key = fmt::format("LENGTH({0}) {1}, {0}", key, direction);
        }
    }
    // Equal keys are ordered by id so that pages never overlap or skip rows.
    return fmt::format("ORDER BY {} {}, letters.id {}", key, dir, direction);
}

std::string LimitModule::GetSql() const
{
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return fmt::format("LIMIT {}, {}", std::min(pack_.startPos, kMax), std::min(pack_.count, kMax));
}

namespace {

std::string StmtText(const char* tmpl, const Modules& modules)
{
    std::string text;
    for (const auto& module : modules) {
        text += module->GetSql();
        text += ' ';
    }
    return fmt::format(fmt::runtime(tmpl), text);
}

void BindModules(SQLite::Statement& stmt, const Modules& modules)
{
    int index = 1;
    for (const auto& module : modules) {
        module->BindStmt(stmt, index);
    }
    LOG_VERBOSE("Search sql: '{}'", stmt.getExpandedSQL());
}

} // namespace

std::unique_ptr<SQLite::Statement> GetStmt(Db& db, const char* tmpl, const Modules& modules)
{
    auto stmt = std::make_unique<SQLite::Statement>(db.GetDatabase(), StmtText(tmpl, modules));
    BindModules(*stmt, modules);
    return stmt;
}

StmtPtr GetRecentStmt(Db& db, const char* tmpl, const Modules& modules)
{
    auto stmt = db.PrepareRecent(StmtText(tmpl, modules));
    BindModules(*stmt, modules);
    return stmt;
}

} // namespace internal

namespace {

internal::Modules CacheModules(const std::shared_ptr<const LettersFilter>& filter, bool sortKeys,
                               bool uniqueNames = false, const std::string& orderIndex = {})
{
    using namespace internal;
    auto join = std::make_shared<JoinForOrderModule>(filter, sortKeys, orderIndex);
    auto where =
        std::make_shared<WhereModule>(filter, std::make_shared<FilterModule>(filter, sortKeys, !orderIndex.empty()),
                                      std::make_shared<SearchModule>(filter), sortKeys);
    return {std::make_shared<SelectModule>(false, join, filter), where,
            std::make_shared<OrderModule>(filter, sortKeys, uniqueNames)};
}

// Up to this many full-text hits a search reads and sorts its hits; beyond, it walks the
// folder in list order (reading a hit costs its letter's page, a step of the walk an index
// entry and a look into the hit set).
constexpr size_t kWalkHits = 2000;

// What a letter read by id costs in steps of a walk of the folder's index that looks each
// letter up in a hit set. Measured at a million letters: a letter's row 11 us against a step
// of 0.05 us on the letters' covering indexes; in a sort-key order a key's row 5 us against
// 0.15-0.35 us on the sort keys' wider entries.
constexpr double kLetterPerWalkStep = 200;
constexpr double kSortKeyPerWalkStep = 15;

// Whether the page of `found` letters of a folder of `folderSize` costs less read by id and
// sorted than walked in list order: reading costs a row per letter, the walk about (page end)
// * folder / found steps. A few found in a big folder are far apart on the walk.
// `keysById`: the order's keys are read from the sort keys before the page's letters.
bool CheaperById(bool keysById, size_t found, size_t folderSize, const LettersPack& pack)
{
    if (found > kWalkHits) {
        return false;
    }
    const uint64_t end =
        std::min<uint64_t>(found, std::min<uint64_t>(pack.startPos, found) + std::min<uint64_t>(pack.count, found));
    const double perRead = keysById ? kSortKeyPerWalkStep : kLetterPerWalkStep;
    return perRead * static_cast<double>(found) * static_cast<double>(found) <=
           static_cast<double>(end) * static_cast<double>(folderSize);
}

// Ids below this are held as bits.
constexpr int64_t kMaxBitId = int64_t{1} << 26;

SearchHitState& HitState(Db& db)
{
    SearchCacheState& cache = db.GetSearchCache();
    if (!cache.hits) {
        cache.hits = std::make_shared<SearchHitState>();
    }
    return *cache.hits;
}

void IsSearchHit(sqlite3_context* context, int, sqlite3_value** values)
{
    const auto* cache = static_cast<const SearchCacheState*>(sqlite3_user_data(context));
    const SearchHitSet* set = cache->hits ? cache->hits->active : nullptr;
    const bool hit = set != nullptr && sqlite3_value_type(values[0]) == SQLITE_INTEGER &&
                     set->Contains(sqlite3_value_int64(values[0]));
    sqlite3_result_int(context, hit ? 1 : 0);
}

// An aggregate that gathers its argument of every row: a folder's ids without a step of the
// statement per letter.
void CollectStep(sqlite3_context* context, int, sqlite3_value** values)
{
    const auto* cache = static_cast<const SearchCacheState*>(sqlite3_user_data(context));
    if (cache->hits && cache->hits->collecting != nullptr && sqlite3_value_type(values[0]) == SQLITE_INTEGER) {
        cache->hits->collecting->push_back(sqlite3_value_int64(values[0]));
    }
}

void CollectFinal(sqlite3_context* context)
{
    sqlite3_result_null(context);
}

// Makes `cv_search_hit` and `cv_search_collect` known to the connection, once.
void EnsureHitFunction(Db& db)
{
    SearchHitState& state = HitState(db);
    if (state.functionReady) {
        return;
    }
    int rc =
        sqlite3_create_function_v2(db.GetDatabase().getHandle(), "cv_search_hit", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                   &db.GetSearchCache(), &IsSearchHit, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_create_function_v2(db.GetDatabase().getHandle(), "cv_search_collect", 1,
                                        SQLITE_UTF8 | SQLITE_DIRECTONLY, &db.GetSearchCache(), nullptr, &CollectStep,
                                        &CollectFinal, nullptr);
    }
    if (rc != SQLITE_OK) {
        throw SQLite::Exception(db.GetDatabase().getHandle(), rc);
    }
    state.functionReady = true;
}

// Reads the phrase's full-text hits into `set`; returns how many there are.
// The first column of every row of `sql`: ids, read straight from the engine (a phrase's hits
// may be a hundred thousand). `phrase`, when given, is bound to every parameter.
std::vector<int64_t> ReadIds(Db& db, const std::string& sql, const std::string* phrase = nullptr)
{
    sqlite3* handle = db.GetDatabase().getHandle();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK) {
        throw SQLite::Exception(handle, rc);
    }
    for (int i = 1; phrase != nullptr && i <= sqlite3_bind_parameter_count(raw); ++i) {
        rc = sqlite3_bind_text(raw, i, phrase->data(), static_cast<int>(phrase->size()), SQLITE_STATIC);
        if (rc != SQLITE_OK) {
            throw SQLite::Exception(handle, rc);
        }
    }
    std::vector<int64_t> ids;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(raw, 0));
    }
    if (rc != SQLITE_DONE) {
        throw SQLite::Exception(handle, rc);
    }
    return ids;
}

// What `cv_search_collect` gathers while `sql` runs.
std::vector<int64_t> CollectIds(Db& db, const std::string& sql, const std::string* phrase = nullptr)
{
    SearchHitState& state = HitState(db);
    std::vector<int64_t> ids;
    state.collecting = &ids;
    try {
        ReadIds(db, sql, phrase);
    } catch (...) {
        state.collecting = nullptr;
        throw;
    }
    state.collecting = nullptr;
    return ids;
}

size_t CollectHits(Db& db, const std::shared_ptr<const LettersFilter>& filter, SearchHitSet& set)
{
    // Gathered by the aggregate in one step of the statement, not a step per hit: a common
    // word has a hundred thousand.
    const std::string sql = internal::SearchModule(filter).HitsSql("cv_search_collect( ROWID )");
    const std::string prepared = PrepareFtsPhrase(filter->searchPhrase);
    LOG_VERBOSE("FTS prepared search phrase: '{}' -> '{}'", filter->searchPhrase, prepared);
    LOG_VERBOSE("Search sql: '{}'", sql);
    set.Assign(CollectIds(db, sql, &prepared));
    return set.Size();
}

// The page of a few letters found by id, in a sending date, receiving date or receiver order:
// their keys come from the sort keys by id rather than from a select of receipts, or the
// search row's text, per letter, and only the page's letters are read whole. Lists what the
// sub-selects list: the keys are theirs, kept by triggers. The "+" keeps the planner from
// walking the order's index through the folder to spare the sort: with few ids that walk
// reads most of the folder before it meets a page of them.
std::string FewIdsSortKeysSql(const std::shared_ptr<const LettersFilter>& filter, const std::vector<int64_t>& ids,
                              const LettersPack& pack)
{
    using namespace internal;
    const std::string keys = sort_keys::kTable;
    const uint32_t orderBy = OrderByOf(*filter);
    const std::string dir = Ascending(*filter) ? "ASC" : "DESC";
    const auto order = [&](const std::string& key, const std::string& id) {
        const std::string first = orderBy == kOrderBySendingDate ? fmt::format("{0} IS NULL {1}, ", key, dir) : "";
        return fmt::format("ORDER BY {0}{1} {2}, {3} {2}", first, key, dir, id);
    };
    const std::string inner = fmt::format(
        "SELECT {0}.letter_id AS page_id, {0}.{1} AS OrderColumn FROM {0} WHERE {0}.letter_id IN ( {2} ) AND "
        "+{0}.folder_id = {3}{4}{5} {6} {7}",
        keys, SortKeyColumn(orderBy), fmt::join(ids, ", "), filter->folderId,
        orderBy == kOrderByReceiver ? fmt::format(" AND +{}.in_search = 1", keys) : "",
        FilterModule(filter, true).GetSql(),
        order(fmt::format("{}.{}", keys, SortKeyColumn(orderBy)), keys + ".letter_id"), LimitModule(pack).GetSql());
    return "SELECT " + LetterColumnsSql() +
           fmt::format(", page.OrderColumn FROM ( {} ) AS page CROSS JOIN letters ON letters.id = page.page_id {};",
                       inner, order("page.OrderColumn", "page.page_id"));
}

// As `CollectHits`, unless `set` holds the hits already: a list asks its count and then its
// page, and another order or filter of the same phrase finds them again, while the file stays
// as it was. Only a connection that does not write can tell that.
size_t CollectHitsOnce(Db& db, const std::shared_ptr<const LettersFilter>& filter, SearchHitSet& set,
                       SearchHitsKey& key)
{
    const bool readOnly = sqlite3_db_readonly(db.GetDatabase().getHandle(), "main") == 1;
    const int64_t version = readOnly ? DataVersion(db) : -1;
    if (version == -1 || version != key.version || key.phrase != filter->searchPhrase ||
        key.searchBy != filter->searchBy) {
        key.version = -1;
        CollectHits(db, filter, set);
        key.phrase = filter->searchPhrase;
        key.searchBy = filter->searchBy;
        key.version = version;
    }
    return set.Size();
}

// `select` is "SELECT {} FROM ..." with the letter's id to gather, `column`, as the placeholder.
SearchHitSet ReadSet(Db& db, const std::string& select, const char* column = "letters.id")
{
    SearchHitSet set;
    set.Assign(CollectIds(db, fmt::format(fmt::runtime(select), fmt::format("cv_search_collect( {} )", column))));
    return set;
}

// The last row of the sort keys' change log, or -1 when there is none to follow.
int64_t LastLogSeq(Db& db)
{
    if (!db.HasSortKeys()) {
        return -1;
    }
    SQLite::Statement stmt(db.GetDatabase(), fmt::format("SELECT MAX( seq ) FROM {};", sort_keys::kLogTable));
    return stmt.executeStep() && !stmt.getColumn(0).isNull() ? stmt.getColumn(0).getInt64() : -1;
}

// Brings the kept sets to the store's present from the rows of the change log past the last
// they hold: each changed letter's class is read again. False when they must be read whole
// instead: no log to follow, rows of it gone, a log built again, or more changes than a read
// of the folder costs.
bool CatchUp(Db& db, SearchFolderSets& sets, int64_t version)
{
    if (sets.logSeq < 0 || !db.HasSortKeys()) {
        return false;
    }
    // Each end by its own select: one select with both reads the whole log.
    const std::string ends =
        fmt::format("SELECT ( SELECT MIN( seq ) FROM {0} ), ( SELECT MAX( seq ) FROM {0} );", sort_keys::kLogTable);
    SQLite::Statement range(db.GetDatabase(), ends);
    if (!range.executeStep() || range.getColumn(1).isNull()) {
        return false;
    }
    const int64_t first = range.getColumn(0).getInt64();
    const int64_t last = range.getColumn(1).getInt64();
    if (last == sets.logSeq) {
        sets.version = version;
        return true;
    }
    if (last < sets.logSeq || first > sets.logSeq + 1) {
        return false;
    }
    const auto most = std::max<int64_t>(1000, static_cast<int64_t>(sets.letters.Size() / 8));
    if (last - sets.logSeq > most) {
        return false;
    }
    SQLite::Statement changes(
        db.GetDatabase(),
        fmt::format("SELECT l.seq, l.letter_id, k.folder_id, k.unread, k.attached, k.sender_id, k.sender_known "
                    "FROM {0} AS l LEFT JOIN {1} AS k ON k.letter_id = l.letter_id WHERE l.seq > ? ORDER BY l.seq;",
                    sort_keys::kLogTable, sort_keys::kTable));
    changes.bind(1, sets.logSeq);
    int64_t seq = sets.logSeq;
    while (changes.executeStep()) {
        const int64_t row = changes.getColumn(0).getInt64();
        // A row without a letter: any letter may have changed. A gap: rows were trimmed
        // after the range was read.
        if (row != seq + 1 || changes.getColumn(1).isNull()) {
            return false;
        }
        seq = row;
        const int64_t id = changes.getColumn(1).getInt64();
        const bool present = !changes.getColumn(2).isNull();
        const bool inFolder = present && changes.getColumn(2).getInt64() == sets.folder;
        bool held = sets.letters.Set(id, inFolder);
        if (sets.unread) {
            held = held && sets.unread->Set(id, inFolder && changes.getColumn(3).getInt() == 1);
        }
        if (sets.withAttachments) {
            held = held && sets.withAttachments->Set(id, present && changes.getColumn(4).getInt() == 1);
        }
        if (sets.unknownSender) {
            // As the folder's read finds them: a sender that is no contact, not a missing one.
            const bool unknown = inFolder && !changes.getColumn(5).isNull() && changes.getColumn(6).getInt() == 0;
            held = held && sets.unknownSender->Set(id, unknown);
        }
        if (!held) {
            return false;
        }
    }
    sets.logSeq = seq;
    sets.version = version;
    return true;
}

// The folder's sets for `filter`, brought up to date or read again when the store changed;
// none on a connection that writes (its own writes leave the data version as it is) or when
// a set is not bits.
const SearchFolderSets* FolderSets(Db& db, const LettersFilter& filter)
{
    if (sqlite3_db_readonly(db.GetDatabase().getHandle(), "main") != 1) {
        return nullptr;
    }
    EnsureHitFunction(db);
    SearchHitState& state = HitState(db);
    SearchFolderSets& sets = state.folderSets;
    const int64_t version = DataVersion(db);
    if (sets.version != version && !CatchUp(db, sets, version)) {
        sets = SearchFolderSets();
    }
    if (sets.version != version || sets.folder != filter.folderId) {
        const SearchHitSet* attachments = sets.withAttachments ? &*sets.withAttachments : nullptr;
        std::optional<SearchHitSet> kept = attachments ? std::optional<SearchHitSet>(*attachments) : std::nullopt;
        // Read before the letters: a change committed in between is applied again later, which
        // changes nothing. Another folder keeps the log row of the kept set of attachments.
        const int64_t logSeq = sets.version == version ? sets.logSeq : LastLogSeq(db);
        sets = SearchFolderSets();
        sets.withAttachments = std::move(kept);
        sets.letters =
            ReadSet(db, fmt::format("SELECT {{}} FROM letters WHERE letters.folder_id = {};", filter.folderId));
        ++state.folderReads;
        sets.folder = filter.folderId;
        sets.version = version;
        sets.logSeq = logSeq;
    }
    if ((filter.filterBy & kFilterByUnread) != 0 && !sets.unread) {
        sets.unread = ReadSet(db, fmt::format("SELECT {{}} FROM letters WHERE letters.folder_id = {} AND "
                                              "(letters.type = 1 OR letters.type = 6);",
                                              filter.folderId));
    }
    if ((filter.filterBy & kFilterByWithAttachments) != 0 && !sets.withAttachments) {
        sets.withAttachments = ReadSet(db, "SELECT {} FROM attachments;", "attachments.letter_id");
    }
    if (OrderByOf(filter) == kOrderBySender && !sets.unknownSender) {
        // The sender order lists only letters whose sender is a contact.
        sets.unknownSender = ReadSet(db, fmt::format("SELECT {{}} FROM letters WHERE letters.folder_id = {} "
                                                     "AND letters.sender_id NOT IN ( SELECT contacts.id FROM "
                                                     "contacts );",
                                                     filter.folderId));
    }
    for (const SearchHitSet* set :
         {&sets.letters, sets.unread ? &*sets.unread : nullptr, sets.withAttachments ? &*sets.withAttachments : nullptr,
          sets.unknownSender ? &*sets.unknownSender : nullptr}) {
        if (set != nullptr && !set->IsBits()) {
            return nullptr;
        }
    }
    return &sets;
}

// The hits that are the folder's letters passing the filter, from the folder's sets.
std::vector<int64_t> ListFromSets(const SearchFolderSets& sets, const LettersFilter& filter, const SearchHitSet& hits)
{
    const auto word = [](const std::vector<uint64_t>& bits, size_t i) { return i < bits.size() ? bits[i] : 0; };
    const std::vector<uint64_t>& found = hits.Bits();
    const bool unread = (filter.filterBy & kFilterByUnread) != 0;
    const bool attachments = (filter.filterBy & kFilterByWithAttachments) != 0;
    const bool sender = OrderByOf(filter) == kOrderBySender;
    std::vector<int64_t> ids;
    for (size_t i = 0; i < found.size(); ++i) {
        uint64_t bits = found[i] & word(sets.letters.Bits(), i);
        if (bits != 0 && unread) {
            bits &= word(sets.unread->Bits(), i);
        }
        if (bits != 0 && attachments) {
            bits &= word(sets.withAttachments->Bits(), i);
        }
        if (bits != 0 && sender) {
            bits &= ~word(sets.unknownSender->Bits(), i);
        }
        while (bits != 0) {
            const int bit = __builtin_ctzll(bits);
            ids.push_back(static_cast<int64_t>(i * 64 + static_cast<size_t>(bit)));
            bits &= bits - 1;
        }
    }
    return ids;
}

// The filter's list without its phrase: walked by the folder's indexes in list order.
std::shared_ptr<const LettersFilter> WithoutPhrase(const LettersFilter& filter)
{
    auto plain = std::make_shared<LettersFilter>(filter);
    plain->searchPhrase.clear();
    return plain;
}

// Modules of the walk: the folder's list in its order, each letter looked up in the active
// hit set.
internal::Modules WalkModules(Db& db, const LettersFilter& filter)
{
    using namespace internal;
    const auto plain = WithoutPhrase(filter);
    const bool sortKeys = UsesSortKeys(db, *plain);
    auto join = std::make_shared<JoinForOrderModule>(plain, sortKeys);
    auto search = std::make_shared<SearchModule>(plain, sortKeys ? fmt::format("{}.letter_id", sort_keys::kTable)
                                                                 : std::string("letters.id"));
    auto where =
        std::make_shared<WhereModule>(plain, std::make_shared<FilterModule>(plain, sortKeys), search, sortKeys);
    return {std::make_shared<SelectModule>(false, join, plain), where, std::make_shared<OrderModule>(plain, sortKeys)};
}

// The count of the walk's letters, on the folder's indexes in any order. A hit always has its
// search row, so the receiver order's join with them drops none; the sender order's join
// drops the letters of unknown senders.
std::unique_ptr<SQLite::Statement> FolderHitsStmt(Db& db, const LettersFilter& filter, const SearchHitSet& set,
                                                  const char* what)
{
    const auto plain = WithoutPhrase(filter);
    std::string sql = fmt::format("SELECT {} FROM letters WHERE letters.folder_id = {} AND cv_search_hit( "
                                  "letters.id ){}",
                                  what, filter.folderId, internal::FilterModule(plain).GetSql());
    if (OrderByOf(filter) == kOrderBySender) {
        sql += " AND EXISTS ( SELECT 1 FROM contacts WHERE contacts.id = letters.sender_id )";
    }
    HitState(db).active = &set;
    LOG_VERBOSE("Search sql: '{}'", sql);
    return std::make_unique<SQLite::Statement>(db.GetDatabase(), sql + ";");
}

uint64_t WalkCount(Db& db, const LettersFilter& filter, const SearchHitSet& set)
{
    if (set.IsBits()) {
        if (const SearchFolderSets* sets = FolderSets(db, filter)) {
            return ListFromSets(*sets, filter, set).size();
        }
    }
    auto stmt = FolderHitsStmt(db, filter, set, "COUNT(*)");
    return stmt->executeStep() ? static_cast<uint64_t>(stmt->getColumn(0).getInt64()) : 0;
}

// Finds the cached filter's letters (its count): its pages then walk only them.
void ListCachedHits(Db& db, const LettersFilter& filter)
{
    SearchHitState& state = HitState(db);
    if (state.count) {
        return;
    }
    std::vector<int64_t> ids;
    const SearchFolderSets* sets = state.cached.IsBits() ? FolderSets(db, filter) : nullptr;
    if (sets != nullptr) {
        ids = ListFromSets(*sets, filter, state.cached);
    } else {
        auto stmt = FolderHitsStmt(db, filter, state.cached, "letters.id");
        while (stmt->executeStep()) {
            ids.push_back(stmt->getColumn(0).getInt64());
        }
    }
    state.count = ids.size();
    state.fewListed = ids.size() <= kWalkHits ? ids : std::vector<int64_t>();
    state.listed.Assign(std::move(ids));
}

std::unique_ptr<SQLite::Statement> CountStmt(Db& db, uint64_t count)
{
    return std::make_unique<SQLite::Statement>(db.GetDatabase(), fmt::format("SELECT {};", count));
}

// Whether the cache holds `filter` as a walked search.
bool WalkedCacheHolds(Db& db, DbSearch& search, const LettersFilter& filter)
{
    const SearchCacheState& cache = db.GetSearchCache();
    return filter.cache && HasPhrase(filter) && cache.hits && cache.hits->walked && search.IsCacheExist(db, filter);
}

// For a phrase with many hits: reads them into the hit set of the cache (a cached filter)
// or the scratch set and returns that set; none when the phrase finds few, for the
// statements that read and sort the hits.
const SearchHitSet* PrepareWalk(Db& db, const std::shared_ptr<const LettersFilter>& filter)
{
    if (!HasPhrase(*filter)) {
        return nullptr;
    }
    EnsureHitFunction(db);
    SearchCacheState& cache = db.GetSearchCache();
    SearchHitState& state = HitState(db);
    if (!filter->cache) {
        return CollectHitsOnce(db, filter, state.scratch, state.scratchKey) > kWalkHits ? &state.scratch : nullptr;
    }
    // Taken before the hits are read: a write in between makes the cache stale, never wrong.
    const int64_t version = DataVersion(db);
    cache.filter.reset();
    state.walked = false;
    state.count.reset();
    state.fewListed.clear();
    if (CollectHitsOnce(db, filter, state.cached, state.cachedKey) <= kWalkHits) {
        return nullptr;
    }
    cache.filter = std::make_shared<const LettersFilter>(*filter);
    cache.dataVersion = version;
    state.walked = true;
    LOG_VERBOSE("Search cache created");
    return &state.cached;
}

} // namespace

std::unique_ptr<SQLite::Statement> DbSearch::getCountStmt(Db& db, const std::shared_ptr<const LettersFilter>& filter)
{
    using namespace internal;
    CheckPhrase(*filter);
    if (UsesCounts(db, *filter)) {
        return std::make_unique<SQLite::Statement>(db.GetDatabase(), CountsSql(*filter));
    }
    const bool walkedCache = WalkedCacheHolds(db, *this, *filter);
    const SearchHitSet* set = nullptr;
    if (!walkedCache && (!filter->cache || !IsCacheExist(db, *filter))) {
        set = PrepareWalk(db, filter);
    }
    if (filter->cache && (walkedCache || set != nullptr)) {
        ListCachedHits(db, *filter);
        return CountStmt(db, *HitState(db).count);
    }
    if (set != nullptr) {
        return CountStmt(db, WalkCount(db, *filter, *set));
    }
    const bool sortKeys = UsesSortKeys(db, *filter);
    if (filter->cache && !ServedByIndex(db, *filter)) {
        if (IsCacheExist(db, *filter)) {
            return std::make_unique<SQLite::Statement>(db.GetDatabase(), kCountFromCache);
        }
        const auto builder = [&] { return GetStmt(db, kCacheTemplate, CacheModules(filter, sortKeys)); };
        if (CreateCache(db, builder, filter)) {
            return std::make_unique<SQLite::Statement>(db.GetDatabase(), kCountFromCache);
        }
    }
    auto join = std::make_shared<JoinForOrderModule>(filter, sortKeys);
    auto where = std::make_shared<WhereModule>(filter, std::make_shared<FilterModule>(filter, sortKeys),
                                               std::make_shared<SearchModule>(filter), sortKeys);
    return GetStmt(db, "{};", {std::make_shared<SelectModule>(true, join, filter), where});
}

StmtPtr DbSearch::getLettersStmt(Db& db, const std::shared_ptr<const LettersFilter>& filter, const LettersPack& pack)
{
    using namespace internal;
    CheckPhrase(*filter);
    const auto limit = std::make_shared<LimitModule>(pack);
    const bool walkedCache = WalkedCacheHolds(db, *this, *filter);
    const SearchHitSet* walk = nullptr;
    if (!walkedCache && (!filter->cache || !IsCacheExist(db, *filter))) {
        walk = PrepareWalk(db, filter);
    }
    // Few letters: read by id and sorted, as few hits are.
    const bool keysById = IsSortKeyOrder(OrderByOf(*filter)) && db.HasSortKeys();
    const auto readById = [&](std::vector<int64_t> ids) {
        if (keysById) {
            return Unkept(std::make_unique<SQLite::Statement>(db.GetDatabase(), FewIdsSortKeysSql(filter, ids, pack)));
        }
        auto where = std::make_shared<WhereModule>(filter, std::make_shared<FilterModule>(filter),
                                                   std::make_shared<SearchModule>(filter, std::move(ids)));
        return Unkept(
            GetStmt(db, "{};",
                    {std::make_shared<SelectModule>(false, std::make_shared<JoinForOrderModule>(filter), filter), where,
                     std::make_shared<OrderModule>(filter), limit}));
    };
    if (filter->cache && (walkedCache || walk != nullptr)) {
        ListCachedHits(db, *filter);
        SearchHitState& state = HitState(db);
        walk = &state.listed;
        if (*state.count <= kWalkHits) {
            // Without the folder's sets (a writing connection) its size is not at hand.
            const SearchFolderSets* sets = state.cached.IsBits() ? FolderSets(db, *filter) : nullptr;
            if (sets == nullptr || CheaperById(keysById, *state.count, sets->letters.Size(), pack)) {
                return readById(state.fewListed);
            }
        }
    } else if (walk != nullptr && walk->IsBits()) {
        // Uncached: the folder's kept sets, when there are, narrow the walk the same way.
        if (const SearchFolderSets* sets = FolderSets(db, *filter)) {
            std::vector<int64_t> ids = ListFromSets(*sets, *filter, *walk);
            if (CheaperById(keysById, ids.size(), sets->letters.Size(), pack)) {
                return readById(std::move(ids));
            }
            SearchHitState& state = HitState(db);
            state.scratchListed.Assign(std::move(ids));
            walk = &state.scratchListed;
        }
    }
    if (walk != nullptr) {
        Modules modules = WalkModules(db, *filter);
        modules.push_back(limit);
        HitState(db).active = walk;
        return Unkept(GetStmt(db, "{};", modules));
    }
    const bool sortKeys = UsesSortKeys(db, *filter);
    if (filter->cache && !ServedByIndex(db, *filter)) {
        if (IsCacheExist(db, *filter)) {
            return Unkept(GetStmt(db, "SELECT * FROM temp.letters_cache {};", {limit}));
        }
        const auto builder = [&] { return GetStmt(db, kCacheTemplate, CacheModules(filter, sortKeys)); };
        if (CreateCache(db, builder, filter)) {
            return Unkept(GetStmt(db, "SELECT * FROM temp.letters_cache {};", {limit}));
        }
    }
    if (FewMatches(db, *filter, pack)) {
        return Unkept(std::make_unique<SQLite::Statement>(db.GetDatabase(), FewMatchesSql(filter, pack)));
    }
    Modules modules = CacheModules(filter, sortKeys, ContactNamesUnique(db, *filter), UnreadIndex(db, *filter));
    modules.push_back(limit);
    // The page of a folder in an order: asked again as the views refresh, so not parsed again.
    return GetRecentStmt(db, "{};", modules);
}

bool DbSearch::CreateCache(Db& db, const StmtBuilder& builder, const std::shared_ptr<const LettersFilter>& filter)
{
    SearchCacheState& cache = db.GetSearchCache();
    std::lock_guard<std::recursive_mutex> guard(cache.lock);
    // Statements of the creation must not reset the cache being built.
    struct Building {
        explicit Building(SearchCacheState& state) : state(state) { state.building = true; }
        ~Building() { state.building = false; }
        SearchCacheState& state;
    } building(cache);
    if (cache.hits) {
        cache.hits->walked = false;
    }

    DbSavepoint savepoint(db, "CreateCache");
    try {
        const int dropped = db.Exec("DROP TABLE IF EXISTS temp.letters_cache;");
        int filled = -1;
        if (dropped != -1) {
            auto stmt = builder();
            filled = db.Exec(*stmt);
        }
        if (dropped != -1 && filled != -1) {
            cache.filter = std::make_shared<const LettersFilter>(*filter);
            cache.dataVersion = DataVersion(db);
            if (savepoint.Commit()) {
                LOG_VERBOSE("Search cache created");
                return true;
            }
        }
        cache.filter.reset();
        LOG_ERROR("Failed to create search cache");
        return false;
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to create search cache: {} (sql: {})", e.what(), e.getErrorStr());
        cache.filter.reset();
        return false;
    }
}

bool DbSearch::IsCacheExist(Db& db, const LettersFilter& filter)
{
    SearchCacheState& cache = db.GetSearchCache();
    std::lock_guard<std::recursive_mutex> guard(cache.lock);
    const LettersFilter* remembered = cache.filter.get();
    bool exists = remembered != nullptr && remembered->cache == filter.cache &&
                  remembered->folderId == filter.folderId && remembered->searchPhrase == filter.searchPhrase &&
                  remembered->searchBy == filter.searchBy && remembered->orderBy == filter.orderBy &&
                  remembered->order == filter.order && remembered->filterBy == filter.filterBy;
    if (exists) {
        // Another connection (the migration's) may have written since.
        try {
            exists = DataVersion(db) == cache.dataVersion;
        } catch (const SQLite::Exception&) {
            exists = false;
        }
        if (!exists) {
            cache.filter.reset();
        }
    }
    LOG_VERBOSE("Search cache exists: {}", exists);
    return exists;
}

void SearchHitSet::Assign(std::vector<int64_t> ids)
{
    if (!std::is_sorted(ids.begin(), ids.end())) {
        std::sort(ids.begin(), ids.end());
    }
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    size_ = ids.size();
    bits_.clear();
    // A bit per id costs an eighth of a byte per letter of the store; far larger ids (never
    // given by the store, which numbers its rows) keep the sorted list.
    if (ids.empty() || (ids.front() >= 0 && ids.back() < kMaxBitId)) {
        bits_.assign(ids.empty() ? 0 : static_cast<size_t>(ids.back() / 64 + 1), 0);
        for (const int64_t id : ids) {
            bits_[static_cast<size_t>(id / 64)] |= uint64_t{1} << (id % 64);
        }
        ids_.clear();
        ids_.shrink_to_fit();
        return;
    }
    bits_.shrink_to_fit();
    ids_ = std::move(ids);
}

bool SearchHitSet::Set(int64_t id, bool member)
{
    if (!ids_.empty() || id < 0 || id >= kMaxBitId) {
        return false;
    }
    const auto word = static_cast<size_t>(id / 64);
    const uint64_t bit = uint64_t{1} << (id % 64);
    if (word >= bits_.size()) {
        if (!member) {
            return true;
        }
        bits_.resize(word + 1, 0);
    }
    if (((bits_[word] & bit) != 0) != member) {
        bits_[word] ^= bit;
        size_ = member ? size_ + 1 : size_ - 1;
    }
    return true;
}

bool SearchHitSet::Contains(int64_t id) const
{
    if (!ids_.empty()) {
        return std::binary_search(ids_.begin(), ids_.end(), id);
    }
    if (id < 0 || static_cast<size_t>(id / 64) >= bits_.size()) {
        return false;
    }
    return (bits_[static_cast<size_t>(id / 64)] >> (id % 64) & 1) != 0;
}

void DbSearch::ResetCache(Db& db)
{
    db.ResetSearchCache();
    SearchCacheState& cache = db.GetSearchCache();
    std::lock_guard<std::recursive_mutex> guard(cache.lock);
    if (cache.hits) {
        cache.hits->scratchKey.version = -1;
        cache.hits->cachedKey.version = -1;
    }
    LOG_VERBOSE("Search cache was reset");
}

} // namespace cv::db
