#include "store/db_search.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/logger.h"
#include "store/db_sort_keys.h"

namespace cv::db {

namespace {

constexpr const char* kCountFromCache = "SELECT COUNT(*) FROM temp.letters_cache;";
constexpr const char* kCacheTemplate = "CREATE TEMPORARY TABLE letters_cache AS {};";
constexpr uint32_t kKnownSearchBits = 63;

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

    std::string sql = "SELECT ";
    for (const char* column :
         {"id", "reg_number", "creation_date", "folder_id", "sender_id", "type", "subject", "flags", "crypt_data"}) {
        sql += fmt::format("letters.{}, ", column);
    }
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
        for (const char* column : {".id, ", ".reg_number, ", ".creation_date, ", ".folder_id, ", ".sender_id, ",
                                   ".type, ", ".subject, ", ".flags, ", ".crypt_data"}) {
            sql += "letters";
            sql += column;
        }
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

std::string SearchModule::GetSql() const
{
    if (!HasPhrase(*filter_)) {
        return {};
    }
    const uint32_t searchBy = filter_->searchBy;
    if (searchBy == 0) {
        return fmt::format(" AND {}.{} IN ( {} )", "letters", "id",
                           "SELECT ROWID FROM letters_search  WHERE letters_search MATCH ?");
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
    return fmt::format(" AND {}.{} IN ( {} {} )", "letters", "id", "SELECT ROWID FROM letters_search WHERE", terms);
}

void SearchModule::BindStmt(SQLite::Statement& stmt, int& index) const
{
    if (!HasPhrase(*filter_)) {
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
    const bool phrase = HasPhrase(*filter_);
    if ((filter_->filterBy & kFilterByWithAttachments) != 0) {
        if (sortKeys_) {
            // "+": the order's index is walked, not the class index.
            sql += fmt::format(" AND +{}.attached = 1", sort_keys::kTable);
        } else if (!phrase) {
            // Looked up per letter met on the order's index: the list of
            // every attached letter is not built first.
            sql += " AND EXISTS( SELECT 1 FROM attachments WHERE attachments.letter_id = letters.id )";
        } else {
            sql +=
                fmt::format(" AND {0}.{1} IN ( SELECT {2}.{3} FROM {2} )", "letters", "id", "attachments", "letter_id");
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
        // search table does.
        return fmt::format("WHERE {0}.folder_id = {1}{2}", sort_keys::kTable, filter_->folderId,
                           OrderByOf(*filter_) == kOrderByReceiver
                               ? fmt::format(" AND {}.in_search = 1", sort_keys::kTable)
                               : std::string()) +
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

std::unique_ptr<SQLite::Statement> GetStmt(Db& db, const char* tmpl, const Modules& modules)
{
    std::string text;
    for (const auto& module : modules) {
        text += module->GetSql();
        text += ' ';
    }
    auto stmt = std::make_unique<SQLite::Statement>(db.GetDatabase(), fmt::format(fmt::runtime(tmpl), text));
    int index = 1;
    for (const auto& module : modules) {
        module->BindStmt(*stmt, index);
    }
    if (GetLogLevel() >= kLogLevelVerbose) {
        LOG_VERBOSE("Search sql: '{}'", stmt->getExpandedSQL());
    }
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

} // namespace

std::unique_ptr<SQLite::Statement> DbSearch::getCountStmt(Db& db, const std::shared_ptr<const LettersFilter>& filter)
{
    using namespace internal;
    CheckPhrase(*filter);
    if (UsesCounts(db, *filter)) {
        return std::make_unique<SQLite::Statement>(db.GetDatabase(), CountsSql(*filter));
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

std::unique_ptr<SQLite::Statement> DbSearch::getLettersStmt(Db& db, const std::shared_ptr<const LettersFilter>& filter,
                                                            const LettersPack& pack)
{
    using namespace internal;
    CheckPhrase(*filter);
    const auto limit = std::make_shared<LimitModule>(pack);
    const bool sortKeys = UsesSortKeys(db, *filter);
    if (filter->cache && !ServedByIndex(db, *filter)) {
        if (IsCacheExist(db, *filter)) {
            return GetStmt(db, "SELECT * FROM temp.letters_cache {};", {limit});
        }
        const auto builder = [&] { return GetStmt(db, kCacheTemplate, CacheModules(filter, sortKeys)); };
        if (CreateCache(db, builder, filter)) {
            return GetStmt(db, "SELECT * FROM temp.letters_cache {};", {limit});
        }
    }
    if (FewMatches(db, *filter, pack)) {
        return std::make_unique<SQLite::Statement>(db.GetDatabase(), FewMatchesSql(filter, pack));
    }
    Modules modules = CacheModules(filter, sortKeys, ContactNamesUnique(db, *filter), UnreadIndex(db, *filter));
    modules.push_back(limit);
    return GetStmt(db, "{};", modules);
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

void DbSearch::ResetCache(Db& db)
{
    db.ResetSearchCache();
    LOG_VERBOSE("Search cache was reset");
}

} // namespace cv::db
