// Letter search: phrase preparation, folder scope, fields, filters, every
// order in both directions, paging and the per-connection cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/letters_filter.h"
#include "db_test_util.h"
#include "store/db.h"
#include "store/db_search.h"
#include "store/db_sort_keys.h"

namespace cv::db::testing {
namespace {

// Runs letter searches against a small fixed store and compares ids, order and counts with
// expectations drawn from the same fixture. Letters() holds the data, DbSearchTest writes it into
// a new store for each test, and ExpectedOrder sorts it in plain C++ as an independent oracle. A
// phrase is rewritten by PrepareFtsPhrase, and the result comes straight from a query or from a
// temporary table kept by the connection; many tests run both ways and expect one answer. Filter
// bits and some orders use that table only after DropSortKeys, so tests that need it there call
// that first.
[[maybe_unused]] auto& kLogEnv = LogDirEnvironment::Instance();

// Each case pairs a phrase with the full-text query made from it. The last word of a run without
// spaces gets a star for prefix search. Operator words and punctuation are put in quotes so that
// the engine takes them as text, and a quoted span keeps its words without a star.
TEST(PrepareFtsPhraseTest, RewritesPhrases)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // In x"y"z"w the span reaches from the first quote to the last, the quote between them is
    // doubled as an escape, and the w outside gets the star. A lone quote becomes an empty string.
    // NOT counts as an operator only as a whole word, so NOTE stays bare. In a-b the star goes to
    // b alone, since the run ends there. The NUL cases pass a length, because a plain literal
    // would end at the NUL.
    const Case cases[] = {
        {"abc", "abc*"},
        {"отчёт за май", "отчёт* за* май*"},
        {"abc OR def", "abc* \"OR\"* def*"},
        {"AND", "\"AND\"*"},
        {"x NOT", "x* \"NOT\"*"},
        {"NOTE", "NOTE*"},
        {"ORDER AND", "ORDER* \"AND\"*"},
        {"a-b", "a\"-\"b*"},
        {"abc_1 x.y", "abc_1* x\".\"y*"},
        {"a \"b c\" d", "a* \"b c\" d*"},
        {"x\"y\"z\"w", "x\"y\"\"z\"w*"},
        {"\"", "\"\""},
        {"abc   ", "abc*"},
        {"   ", ""},
        {"", ""},
        {"(a)", "\"(\"a\")\"*"},
        {"a*", "a\"*\"*"},
        {"col:x", "col\":\"x*"},
        {"Счёт №45", "Счёт* №45*"},
        // The engine reads a NUL as the end of the phrase.
        {std::string("a\0b", 3), "a* b*"},
        {std::string("\0", 1), ""},
        // An operator word right after or before punctuation is still a word.
        {"(NOT x OR)", "\"(\"\"NOT\"* x* \"OR\"\")\"*"},
        {"x*OR", "x\"*\"\"OR\"*"},
        {"NOT-x", "\"NOT\"\"-\"x*"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrepareFtsPhrase(c.in), c.out) << c.in;
    }
}

// A client may send a phrase of megabytes; it is prepared in one pass (a
// rewrite in place took minutes for these).
TEST(PrepareFtsPhraseTest, PreparesLongPhrasesWhole)
{
    // For the words case this gives 6,000,001 bytes of input and 8,000,002 bytes of expected
    // output.
    constexpr size_t kCount = 2'000'000;
    struct Case {
        const char* what;
        std::string piece;    // repeated kCount times
        std::string prepared; // what each piece becomes
        std::string head, tail, preparedHead, preparedTail;
    };
    // The dashes contain no space, so they form one run and a single star closes it. In the quoted
    // case the head and the tail are the outer quotes, and each quote between them is doubled.
    const Case cases[] = {
        {"punctuation", "-", "\"-\"", "", "", "", "*"},
        {"quotes in a quoted span", "x\"", "x\"\"", "\"", "\"", "\"", "\""},
        {"words", "ab ", "ab* ", "", "z", "", "z*"},
    };
    for (const Case& c : cases) {
        std::string phrase = c.head;
        std::string expected = c.preparedHead;
        // Two extra bytes cover the head and the tail, which together have at most two characters.
        phrase.reserve(c.piece.size() * kCount + 2);
        expected.reserve(c.prepared.size() * kCount + 2);
        for (size_t i = 0; i < kCount; ++i) {
            phrase += c.piece;
            expected += c.prepared;
        }
        phrase += c.tail;
        expected += c.preparedTail;
        // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both strings of several
        // megabytes on a failure.
        EXPECT_TRUE(PrepareFtsPhrase(phrase) == expected) << c.what;
    }
}

// The ids of the first two predefined folders, which a new store assigns in a fixed order.
constexpr uint32_t kInbox = 1;
constexpr uint32_t kOutbox = 2;

struct ContactDef {
    uint32_t id;
    const char* name;
};
// The last id has the top bit set, so a signed 32-bit conversion on the way would show. It is also
// the highest id with the alphabetically first name, which keeps sender order by name apart from
// order by id.
const ContactDef kContacts[] = {{0x10, "Иванов"}, {0x20, "Петров"}, {0x30, "Сидоров"}, {0x80000001u, "Абрамов"}};

// `sent` decides how the receivers are stored: with a date they become envelopes of type 1,
// without one they get type 0, an empty name and date 0. `delivered` adds one envelope of type 2
// for the first receiver, so a letter that has it needs at least one receiver.
struct LetterDef {
    uint32_t folder;
    const char* reg;
    int64_t date;
    int32_t type;
    const char* subject;
    const char* body;
    uint32_t sender;
    std::vector<uint32_t> receivers; // sent receipts, all dated `sent`
    std::optional<int64_t> sent;     // none: never sent
    std::optional<int64_t> delivered;
    std::vector<const char*> attachments;
};

// Ids are 1.. in this order.
const std::vector<LetterDef>& Letters()
{
    // Some letters carry an edge case: 3 and 4 share the date 2000 and depend on the tie-break by
    // id, 6 has no receivers, receipts or attachments, and 5 matches "отчёт" from the other
    // folder.
    static const std::vector<LetterDef> letters = {
        {kInbox,
         "10",
         1000,
         1,
         "Отчёт о поставке оборудования",
         "Прошу согласовать план-график поставки",
         0x10,
         {0x20},
         900,
         950,
         {"смета.xlsx"}},
        {kInbox, "9", 3000, 0, "ПЛАН работ на май", "Совещание в пятницу", 0x20, {0x10, 0x30}, 2900, std::nullopt, {}},
        {kInbox,
         "100",
         2000,
         6,
         "Счёт №45 (оплата)",
         "NOT urgent OR later",
         0x30,
         {0x10},
         std::nullopt,
         2100,
         {"договор.pdf", "акт.doc"}},
        {kInbox, "A-7", 2000, 0, "Re: отчёт", "Ответ: \"точная фраза\" здесь", 0x80000001u, {0x20}, 1500, 2500, {}},
        {kOutbox,
         "11",
         1500,
         2,
         "Отчёт за квартал",
         "квартальный отчёт приложен",
         0x10,
         {0x20, 0x30},
         1600,
         std::nullopt,
         {"отчёт.pdf"}},
        {kInbox, "8", 500, 1, "поставка", "ОТЧЁТНЫЙ период", 0x20, {}, std::nullopt, std::nullopt, {}},
        {kInbox, "12", 4000, 0, "Совещание", "Ёлка у входа", 0x10, {0x30}, 100, 4100, {}},
    };
    return letters;
}

std::string ContactName(uint32_t id)
{
    for (const auto& c : kContacts) {
        if (c.id == id) return c.name;
    }
    // An id without a contact gives an empty name instead of a failure.
    return {};
}

// The receivers text of a letter: names of its sent receivers in contact id order.
std::string ReceiversText(const LetterDef& l)
{
    // Sorted on a copy, because the order in the fixture need not be the id order. `sent` plays no
    // part: letter 3 has no sending date and still yields "Иванов".
    std::vector<uint32_t> ids = l.receivers;
    std::sort(ids.begin(), ids.end());
    std::string text;
    for (uint32_t id : ids) {
        if (!text.empty()) text += " ";
        text += ContactName(id);
    }
    return text;
}

class DbSearchTest : public ::testing::Test {
protected:
    // Runs before each test on a store of its own. Contacts come first, because letters and
    // envelopes refer to them by id.
    void SetUp() override
    {
        ASSERT_TRUE(db_.Open(dir_.File("cv.db"), false));
        // One savepoint around the whole fill makes it a single transaction. Without the Commit at
        // the end, its destructor would roll the rows back.
        DbSavepoint fill(db_, "Fill");
        for (const auto& c : kContacts) {
            ASSERT_NE(db_.CreateContact(c.id, c.name, false), 0u);
        }
        for (const auto& l : Letters()) {
            const uint32_t id =
                db_.CreateLetter(l.reg, l.date, l.folder, l.sender, l.type, l.subject, std::string(l.body), 0, {});
            ASSERT_NE(id, 0u);
            // The index row is made while the letter has no envelopes or attachments, so its
            // receivers and attachments text has to be refreshed further down, once those exist.
            ASSERT_TRUE(db_.AddLetterToSearch(id));
            for (uint32_t r : l.receivers) {
                ASSERT_NE(
                    db_.CreateEnvelope(l.sent ? "env" : "", l.sent ? 1 : 0, 0, l.sent.value_or(0), l.sender, r, id),
                    0u);
            }
            if (l.delivered) {
                ASSERT_NE(db_.CreateEnvelope("d", 2, 0, *l.delivered, l.sender, l.receivers.at(0), id), 0u);
            }
            for (const char* name : l.attachments) {
                ASSERT_NE(db_.CreateAttachment(name, 1, 1, id, "", 0, {}), 0u);
            }
            ASSERT_TRUE(db_.UpdateLetterSearchReceivers(id));
            if (!l.attachments.empty()) {
                ASSERT_TRUE(db_.UpdateLetterSearchAttachments(id));
            }
        }
        ASSERT_TRUE(fill.Commit());
    }

    // Without the letter sort keys (a store an older build made, opened
    // read-only) the sending date, receiving date and receiver orders go
    // through the cache table like a search.
    void DropSortKeys() { sort_keys::Drop(db_.GetDatabase()); }

    // The default page of 1000 rows is far larger than the fixture, so a call without paging
    // arguments returns the whole result.
    std::vector<uint32_t> List(const std::shared_ptr<LettersFilter>& filter, uint64_t start = 0, uint64_t count = 1000)
    {
        return Ids(db_.GetLetters(filter, LettersPack{start, count}));
    }

    // Declared before db_, so that the connection is closed before the directory object is
    // destroyed.
    TempDir dir_;
    Db db_;
};

// `expected` is a set because the order tests deal with order. searchBy holds field bits, and both
// 0 and 63 search the six fields.
struct SearchCase {
    const char* name;
    uint32_t folder;
    std::string phrase;
    uint32_t searchBy;
    uint32_t filterBy;
    std::set<uint32_t> expected;
};

class DbSearchSemanticsTest : public DbSearchTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(DbSearchSemanticsTest, FindsExactlyTheExpectedLetters)
{
    const SearchCase& c = GetParam();
    for (bool cache : {false, true}) {
        auto filter = MakeFilter(c.folder, c.phrase, c.searchBy, c.filterBy, 0, false, cache);
        const auto ids = List(filter);
        EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()), c.expected) << (cache ? "cached" : "direct");
        // The set above hides repeats. Letter 3 with its two attachments would show up here if a
        // join multiplied the rows.
        EXPECT_EQ(ids.size(), c.expected.size()) << "no duplicates";
        EXPECT_EQ(db_.GetLettersCount(filter), c.expected.size()) << (cache ? "cached" : "direct");
    }
}

// Letter 5 sits in the outbox and contains "отчёт", so FolderScope fails if the folder is ignored.
// "10" finds the numbers 10 and 100 by prefix. "отч*" finds nothing: the typed star is quoted and
// the prefix star goes behind it, so "отч" has to be a whole word. The NUL phrase is 10 + 1 + 16 =
// 27 bytes long. In this data the unread letters of the inbox are the ones whose type is not 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbSearchSemanticsTest,
    ::testing::Values(
        SearchCase{"WholeFolder", kInbox, "", 0, 0, {1, 2, 3, 4, 6, 7}},
        SearchCase{"OtherFolder", kOutbox, "", 0, 0, {5}}, SearchCase{"EmptyFolder", 3, "", 0, 0, {}},
        SearchCase{"BlankPhraseIsNoPhrase", kInbox, "   ", 63, 0, {1, 2, 3, 4, 6, 7}},
        SearchCase{"FolderScope", kInbox, "отчёт", 0, 0, {1, 4, 6}},
        SearchCase{"FolderScopeOutbox", kOutbox, "отчёт", 0, 0, {5}},
        SearchCase{"PrefixAcrossFields", kInbox, "поставк", 0, 0, {1, 6}},
        SearchCase{"WordsAreAnded", kInbox, "отчёт поставке", 0, 0, {1}},
        SearchCase{"AndNoMatch", kInbox, "отчёт пятницу", 0, 0, {}},
        SearchCase{"CaseInsensitiveCyrillic", kInbox, "ПОСТАВКА", 0, 0, {6}},
        SearchCase{"WordPrefixOnly", kInbox, "оставк", 0, 0, {}},
        SearchCase{"LowerFindsUpper", kInbox, "план", 0, 0, {1, 2}}, SearchCase{"UpperYo", kInbox, "ёлка", 0, 0, {7}},
        SearchCase{"SubjectOnly", kInbox, "поставк", kSearchBySubject, 0, {1, 6}},
        SearchCase{"MessageOnly", kInbox, "поставк", kSearchByMessage, 0, {1}},
        SearchCase{"SubjectOrMessage", kInbox, "совещание", kSearchBySubject | kSearchByMessage, 0, {2, 7}},
        SearchCase{"RegNumPrefix", kInbox, "10", kSearchByRegNum, 0, {1, 3}},
        SearchCase{"RegNumWithDash", kInbox, "A-7", kSearchByRegNum, 0, {4}},
        SearchCase{"SenderOnly", kInbox, "иванов", kSearchBySender, 0, {1, 7}},
        SearchCase{"ReceiverOnly", kInbox, "иванов", kSearchByReceiver, 0, {2, 3}},
        SearchCase{"HighBitContact", kInbox, "абрамов", kSearchBySender, 0, {4}},
        SearchCase{"AttachmentOnly", kInbox, "договор", kSearchByAttachment, 0, {3}},
        SearchCase{"AttachmentExtension", kInbox, "xlsx", kSearchByAttachment, 0, {1}},
        SearchCase{"AllFieldsBits", kInbox, "иванов", 63, 0, {1, 2, 3, 7}},
        SearchCase{"AllFieldsZero", kInbox, "иванов", 0, 0, {1, 2, 3, 7}},
        SearchCase{"OperatorWordsAreWords", kInbox, "NOT urgent OR", 0, 0, {3}},
        SearchCase{"LowerOperatorWords", kInbox, "not or", 0, 0, {3}},
        SearchCase{"PunctuationSplitsWords", kInbox, "план-график", 0, 0, {1}},
        SearchCase{"Parentheses", kInbox, "(оплата)", 0, 0, {3}}, SearchCase{"NumberSign", kInbox, "№45", 0, 0, {3}},
        SearchCase{"ColonIsNoColumnFilter", kInbox, "subject:отчёт", 0, 0, {}},
        SearchCase{"Caret", kInbox, "^отчёт", 0, 0, {1, 4, 6}},
        SearchCase{"StarIsNoOperator", kInbox, "отч*", 0, 0, {}},
        SearchCase{"QuotedPhrase", kInbox, "\"точная фраза\"", 0, 0, {4}},
        SearchCase{"QuotedPhraseIsNoPrefix", kInbox, "\"точная фра\"", 0, 0, {}},
        SearchCase{"QuotedWrongOrder", kInbox, "\"фраза точная\"", 0, 0, {}},
        SearchCase{"UnmatchedQuote", kInbox, "\"отчёт", 0, 0, {1, 4, 6}},
        SearchCase{"SqlInPhrase", kInbox, "'); DROP TABLE letters; --", 0, 0, {}},
        SearchCase{"NulSeparatesWords", kInbox, std::string("отчёт\0поставке", 27), 0, 0, {1}},
        SearchCase{"NulAloneIsNoPhrase", kInbox, std::string("\0", 1), 0, 0, {1, 2, 3, 4, 6, 7}},
        SearchCase{"OperatorWordsInParentheses", kInbox, "(NOT urgent OR)", 0, 0, {3}},
        SearchCase{"OperatorWordAfterStar", kInbox, "urgent*OR", kSearchByMessage, 0, {3}},
        SearchCase{"FilterUnread", kInbox, "", 0, kFilterByUnread, {1, 3, 6}},
        SearchCase{"FilterAttachments", kInbox, "", 0, kFilterByWithAttachments, {1, 3}},
        SearchCase{"FilterBoth", kInbox, "", 0, kFilterByUnread | kFilterByWithAttachments, {1, 3}},
        SearchCase{"FilterAndPhrase", kInbox, "поставк", 0, kFilterByWithAttachments, {1}},
        SearchCase{"FilterUnreadAndSubject", kInbox, "поставк", kSearchBySubject, kFilterByUnread, {1, 6}}),
    [](const auto& info) { return std::string(info.param.name); });

// Expected order, computed from the fixture: key, then id, in the direction.
std::vector<uint32_t> ExpectedOrder(uint32_t folder, uint32_t orderBy, bool ascending,
                                    const std::set<uint32_t>& only = {})
{
    struct Row {
        uint32_t id;
        const LetterDef* l;
    };
    std::vector<Row> rows;
    for (size_t i = 0; i < Letters().size(); ++i) {
        const uint32_t id = uint32_t(i + 1);
        // An empty `only` means no restriction, so this function cannot stand for a search without
        // hits.
        if (Letters()[i].folder == folder && (only.empty() || only.count(id) != 0)) rows.push_back({id, &Letters()[i]});
    }
    // Each key: (is null, value) with value comparable.
    using Key = std::pair<bool, std::string>;
    // Numbers are padded to 20 digits so that text order equals numeric order: unpadded, "900"
    // would sort after "1000". This holds for values that are not negative, as in the fixture.
    const auto num = [](int64_t v) { return fmt::format("{:020}", v); };
    const auto key = [&](const LetterDef& l) -> Key {
        switch (orderBy) {
            case kOrderByCreationDate: return {false, num(l.date)};
            // Length first, then text: "9" comes before "10" and "10" before "100", while "100"
            // and "A-7" have equal length and compare by character.
            case kOrderByRegNum: return {false, num(std::string(l.reg).size()) + l.reg};
            // Compared by bytes, which in UTF-8 is code point order: Latin comes before Cyrillic,
            // and "ПЛАН" before "поставка".
            case kOrderBySubject: return {false, l.subject};
            case kOrderBySendingDate: return l.sent ? Key{false, num(*l.sent)} : Key{true, ""};
            case kOrderByReceivingDate: return l.delivered ? Key{false, num(*l.delivered)} : Key{true, ""};
            case kOrderBySender: return {false, ContactName(l.sender)};
            case kOrderByReceiver: {
                const std::string text = ReceiversText(l);
                return text.empty() ? Key{true, ""} : Key{false, text};
            }
        }
        return {};
    };
    // Ids are unique, so the comparison never takes two different rows for equal and only one
    // order is possible.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        Key ka = key(*a.l);
        Key kb = key(*b.l);
        // SQLite sorts NULL first ascending; only the sending date asks for the
        // opposite.
        const bool nullsLast = orderBy == kOrderBySendingDate;
        if (ka.first != kb.first) {
            // Descending reverses the whole order, nulls included. Letters 3 and 6 were never
            // sent, so they end an ascending list by sending date and begin a descending one.
            const bool aFirst = nullsLast ? !ka.first : ka.first;
            return ascending ? aFirst : !aFirst;
        }
        if (ka.second != kb.second) return ascending ? ka.second < kb.second : ka.second > kb.second;
        // The id follows the direction too: letters 3 and 4, both dated 2000, come out as 3, 4
        // ascending and as 4, 3 descending.
        return ascending ? a.id < b.id : a.id > b.id;
    });
    std::vector<uint32_t> ids;
    for (const Row& r : rows) ids.push_back(r.id);
    return ids;
}

struct OrderCase {
    const char* name;
    uint32_t orderBy;
    bool ascending;
};

class DbSearchOrderTest : public DbSearchTest, public ::testing::WithParamInterface<OrderCase> {};

// Runs an order four ways, with and without sort keys and each of these direct and cached, and
// expects the same list from them.
TEST_P(DbSearchOrderTest, OrdersAndPages)
{
    const OrderCase& c = GetParam();
    const auto expected = ExpectedOrder(kInbox, c.orderBy, c.ascending);
    ASSERT_EQ(expected.size(), 6u);
    // The order of the two values matters: nothing here restores dropped sort keys, so the pass
    // that needs them goes first.
    for (bool sortKeys : {true, false}) {
        if (!sortKeys) {
            DropSortKeys();
        }
        for (bool cache : {false, true}) {
            SCOPED_TRACE(fmt::format("sort keys {} cache {}", sortKeys, cache));
            auto filter = MakeFilter(kInbox, "", 0, 0, c.orderBy, c.ascending, cache);
            // The count comes before the list, so where a cache table is used it is the count that
            // builds it, and the pages are then read from it.
            EXPECT_EQ(db_.GetLettersCount(filter), expected.size());
            EXPECT_EQ(List(filter), expected);
            // Pages of two, and a page past the end.
            std::vector<uint32_t> paged;
            // Pages start at 0, 2 and 4. Joined, they equal the full list only if rows with equal
            // keys keep their places between requests.
            for (uint64_t start = 0; start < expected.size(); start += 2) {
                const auto page = List(filter, start, 2);
                EXPECT_EQ(page.size(), 2u);
                paged.insert(paged.end(), page.begin(), page.end());
            }
            EXPECT_EQ(paged, expected);
            EXPECT_TRUE(List(filter, 100, 30).empty());
            // Start 5 leaves one of six rows, so the page is shorter than asked.
            EXPECT_EQ(List(filter, 5, 30), std::vector<uint32_t>{expected.back()});
        }
    }
}

TEST_P(DbSearchOrderTest, OrdersSearchHits)
{
    const OrderCase& c = GetParam();
    // "отчёт" hits letters 1, 4 and 6 of the inbox; "иванов" 1, 2, 3 and 7.
    for (const auto& [phrase, hits] : {std::pair<const char*, std::set<uint32_t>>{"отчёт", {1, 4, 6}},
                                       std::pair<const char*, std::set<uint32_t>>{"иванов", {1, 2, 3, 7}}}) {
        // Both hit sets have at least three ids, which the slice of positions 1 and 2 below needs.
        const auto expected = ExpectedOrder(kInbox, c.orderBy, c.ascending, hits);
        for (bool cache : {false, true}) {
            SCOPED_TRACE(fmt::format("{} cache={}", phrase, cache));
            auto filter = MakeFilter(kInbox, phrase, 0, 0, c.orderBy, c.ascending, cache);
            EXPECT_EQ(db_.GetLettersCount(filter), expected.size());
            EXPECT_EQ(List(filter), expected);
            EXPECT_EQ(List(filter, 1, 2), std::vector<uint32_t>(expected.begin() + 1, expected.begin() + 3));
        }
    }
}

// Seven orders in two directions, each run through both tests of the suite.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbSearchOrderTest,
    ::testing::Values(OrderCase{"CreationDateAsc", kOrderByCreationDate, true},
                      OrderCase{"CreationDateDesc", kOrderByCreationDate, false},
                      OrderCase{"RegNumAsc", kOrderByRegNum, true}, OrderCase{"RegNumDesc", kOrderByRegNum, false},
                      OrderCase{"SubjectAsc", kOrderBySubject, true}, OrderCase{"SubjectDesc", kOrderBySubject, false},
                      OrderCase{"SendingDateAsc", kOrderBySendingDate, true},
                      OrderCase{"SendingDateDesc", kOrderBySendingDate, false},
                      OrderCase{"ReceivingDateAsc", kOrderByReceivingDate, true},
                      OrderCase{"ReceivingDateDesc", kOrderByReceivingDate, false},
                      OrderCase{"SenderAsc", kOrderBySender, true}, OrderCase{"SenderDesc", kOrderBySender, false},
                      OrderCase{"ReceiverAsc", kOrderByReceiver, true},
                      OrderCase{"ReceiverDesc", kOrderByReceiver, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DbSearchTest, OrderFixtureChecksKnownCases)
{
    // Spot checks of the oracle itself against hand-made expectations.
    EXPECT_EQ(ExpectedOrder(kInbox, kOrderByRegNum, true), (std::vector<uint32_t>{6, 2, 1, 7, 3, 4}))
        << "\"9\" before \"10\", then three characters";
    // Letters 3 and 6 both lack a sending date, and the higher id puts 6 at the very end.
    EXPECT_EQ(ExpectedOrder(kInbox, kOrderBySendingDate, true).back(), 6u) << "never sent comes last";
    EXPECT_EQ(ExpectedOrder(kInbox, kOrderBySendingDate, false).front(), 6u) << "and first descending";
    EXPECT_EQ(ExpectedOrder(kInbox, kOrderByCreationDate, false), (std::vector<uint32_t>{7, 2, 4, 3, 1, 6}));
}

TEST_F(DbSearchTest, CachedRowsEqualDirectRows)
{
    for (uint32_t orderBy : {0u, 1u, 2u, 4u, 8u, 16u, 32u}) {
        for (bool ascending : {true, false}) {
            for (const char* phrase : {"", "отчёт", "иванов"}) {
                auto direct = MakeFilter(kInbox, phrase, 0, 0, orderBy, ascending, false);
                auto cached = MakeFilter(kInbox, phrase, 0, 0, orderBy, ascending, true);
                const auto a = db_.GetLetters(direct, LettersPack{0, 100});
                const auto b = db_.GetLetters(cached, LettersPack{0, 100});
                ASSERT_EQ(a.size(), b.size());
                for (size_t i = 0; i < a.size(); ++i) {
                    EXPECT_EQ(a[i].id, b[i].id);
                    EXPECT_EQ(a[i].reg_number, b[i].reg_number);
                    EXPECT_EQ(a[i].creation_date, b[i].creation_date);
                    EXPECT_EQ(a[i].folder_id, b[i].folder_id);
                    EXPECT_EQ(a[i].sender_id, b[i].sender_id);
                    EXPECT_EQ(a[i].type, b[i].type);
                    EXPECT_EQ(a[i].subject, b[i].subject);
                    EXPECT_EQ(a[i].flags, b[i].flags);
                    EXPECT_EQ(a[i].crypt_data, b[i].crypt_data);
                    // A list leaves the body out, although the fixture letters have one.
                    EXPECT_TRUE(a[i].message.empty());
                    EXPECT_TRUE(b[i].message.empty());
                }
            }
        }
    }
}

TEST_F(DbSearchTest, CacheIsBuiltOnceAndReplacedByAnotherFilter)
{
    DropSortKeys();
    // A separate DbSearch can answer for db_, since the cache is kept with the connection and not
    // in this object.
    DbSearch search;
    auto filter = MakeFilter(kInbox, "", 0, 0, kOrderBySendingDate, true, true);
    EXPECT_FALSE(search.IsCacheExist(db_, *filter));
    EXPECT_EQ(db_.GetLettersCount(filter), 6u);
    EXPECT_TRUE(search.IsCacheExist(db_, *filter));
    // The page comes from the table: rows changed behind the cache's back
    // (raw SQL, bypassing every statement) are not seen.
    db_.GetDatabase().exec("DELETE FROM temp.letters_cache WHERE id = 2");
    // Five of six rows: had the list been queried anew, letter 2 would be back.
    EXPECT_EQ(db_.GetLetters(filter, LettersPack{0, 100}).size(), 5u);

    // Only the direction differs, yet it counts as another filter. The connection keeps one table,
    // so building this one displaces the first, and its six rows show that the edited table was
    // not reused.
    auto other = MakeFilter(kInbox, "", 0, 0, kOrderBySendingDate, false, true);
    EXPECT_FALSE(search.IsCacheExist(db_, *other));
    EXPECT_EQ(List(other).size(), 6u);
    EXPECT_TRUE(search.IsCacheExist(db_, *other));
    EXPECT_FALSE(search.IsCacheExist(db_, *filter));

    // A request without caching leaves the cache alone.
    auto direct = MakeFilter(kOutbox, "", 0, 0, 0, false, false);
    EXPECT_EQ(List(direct).size(), 1u);
    EXPECT_TRUE(search.IsCacheExist(db_, *other));

    DbSearch::ResetCache(db_);
    EXPECT_FALSE(search.IsCacheExist(db_, *other));
}

// orderBy, filterBy and phrase describe an inbox request whose result `write` changes. The test
// checks this, since an unchanged result could not tell a stale cache from a current one.
struct WriteCase {
    const char* name;
    uint32_t orderBy;
    uint32_t filterBy;
    const char* phrase;
    std::function<void(Db&)> write;
};

class DbSearchCacheInvalidationTest : public DbSearchTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(DbSearchCacheInvalidationTest, WriteInvalidatesTheCache)
{
    const WriteCase& c = GetParam();
    DropSortKeys();
    auto cached = MakeFilter(kInbox, c.phrase, 0, c.filterBy, c.orderBy, true, true);
    // The two filters differ in caching alone. After the write, the direct one gives the truth
    // that the cached one must match.
    auto direct = MakeFilter(kInbox, c.phrase, 0, c.filterBy, c.orderBy, true, false);
    const uint32_t countBefore = db_.GetLettersCount(cached);
    const auto before = List(cached);
    ASSERT_TRUE(DbSearch().IsCacheExist(db_, *cached)) << "the case must go through the cache";
    c.write(db_);
    const auto after = List(direct);
    ASSERT_NE(after, before) << "the write must change the result for the case to mean anything";
    EXPECT_EQ(List(cached), after);
    EXPECT_EQ(db_.GetLettersCount(cached), after.size());
    (void)countBefore;
}

// How some results change: in ContactRenamed the unread letters by sender are 1, 6, 3 (Иванов,
// Петров, Сидоров) and become 6, 3, 1 once Иванов is Яшин. In ContentChanged the subjects give 1,
// 3, 6, and then 3, 1, 6 with "Яблоко". In ReceiptAdded letter 6 gets the sending date 1 and moves
// from last to first.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbSearchCacheInvalidationTest,
    ::testing::Values(
        WriteCase{"NewLetter", kOrderBySendingDate, 0, "",
                  [](Db& db) { db.CreateLetter("50", 9000, kInbox, 0x10, 0, "новое", std::string(""), 0, {}); }},
        WriteCase{"LetterMovedOut", kOrderBySendingDate, 0, "",
                  [](Db& db) { db.UpdateLetter(2, "9", 3000, kOutbox, 0x20, 0, "x", std::string(""), 0, {}); }},
        WriteCase{"ContentChanged", kOrderBySubject, kFilterByUnread, "",
                  [](Db& db) { db.UpdateLetterContent(1, 1, "Яблоко", std::string(""), 0, {}); }},
        WriteCase{"ReadStateChanged", 0, kFilterByUnread, "",
                  [](Db& db) { db.UpdateLetterContent(1, 0, "Отчёт", std::string(""), 0, {}); }},
        WriteCase{"ReceiptAdded", kOrderBySendingDate, 0, "",
                  [](Db& db) { db.CreateEnvelope("n", 1, 0, 1, 0x20, 0x10, 6); }},
        WriteCase{"ReceiptsBatch", kOrderByReceivingDate, 0, "",
                  [](Db& db) {
                      // Letter 2 had no receiving date, and nulls come first here: 2, 6, 1, 3, 4,
                      // 7. With date 1 it falls behind letter 6: 6, 2, 1, 3, 4, 7.
                      db.CreateEnvelopes({DbEnvelopeRow{0, "n", 2, 0, 1, 0x20, 0x10, 2}});
                  }},
        WriteCase{"AttachmentAdded", 0, kFilterByWithAttachments, "",
                  [](Db& db) { db.CreateAttachment("x", 1, 1, 2, "", 0, {}); }},
        WriteCase{"AttachmentsBatch", 0, kFilterByWithAttachments, "",
                  [](Db& db) {
                      DbAttachmentRow row;
                      row.name = "y";
                      // Letter 7 had no attachment, so it joins letters 1 and 3 in the filtered
                      // list.
                      row.letter_id = 7;
                      db.CreateAttachments({row});
                  }},
        WriteCase{"AttachmentDeleted", 0, kFilterByWithAttachments, "", [](Db& db) { db.DeleteAttachment(1); }},
        WriteCase{"ContactRenamed", kOrderBySender, kFilterByUnread, "",
                  [](Db& db) { db.UpdateContact(0x10, "Яшин", false); }},
        WriteCase{"SearchTextUpdated", 0, 0, "отчёт",
                  [](Db& db) {
                      db.UpdateLetterContent(2, 0, "отчёт", std::string(""), 0, {});
                      // The letter and its search index text are written by separate calls. With
                      // both done, letter 2 joins the hits 1, 4 and 6.
                      db.UpdateLetterSearchText(2);
                  }},
        WriteCase{"FolderDeleted", kOrderBySendingDate, 0, "",
                  [](Db& db) {
                      const uint32_t folder = db.CreateFolder("Папка", 0, kInbox);
                      // Letter 7 leaves the inbox with this call, so the list already differs
                      // before the folder is deleted.
                      db.UpdateLetter(7, "12", 4000, folder, 0x10, 0, "С", std::string(""), 0, {});
                      db.DeleteFolder(folder);
                  }},
        WriteCase{"Clear", kOrderBySendingDate, 0, "", [](Db& db) { db.Clear(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DbSearchTest, IndexOrderedFolderListNeedsNoCache)
{
    DbSearch search;
    // These orders ask for caching, and none of them may build a table while the sort keys exist.
    for (uint32_t orderBy : {kOrderByCreationDate, kOrderByRegNum, kOrderBySubject, kOrderBySender, kOrderBySendingDate,
                             kOrderByReceivingDate, kOrderByReceiver}) {
        auto filter = MakeFilter(kInbox, "", 0, 0, orderBy, false, true);
        EXPECT_EQ(db_.GetLettersCount(filter), 6u);
        EXPECT_EQ(List(filter), ExpectedOrder(kInbox, orderBy, false));
        EXPECT_FALSE(search.IsCacheExist(db_, *filter));
    }
    // The temporary schema is asked directly, because IsCacheExist would also be false for a table
    // built for a different filter.
    EXPECT_EQ(QueryInt(db_.GetDatabase(), "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'letters_cache'"), 0);
    // So does a filter bit: the counts per class and the order's index serve it.
    auto unread = MakeFilter(kInbox, "", 0, kFilterByUnread, kOrderBySubject, false, true);
    EXPECT_GT(db_.GetLettersCount(unread), 0u);
    EXPECT_FALSE(search.IsCacheExist(db_, *unread));
    // A phrase still builds the table, and so does a filter bit on a store
    // without the sort keys and counts.
    auto phrase = MakeFilter(kInbox, "отчёт", 0, 0, kOrderBySubject, false, true);
    EXPECT_GT(db_.GetLettersCount(phrase), 0u);
    EXPECT_TRUE(search.IsCacheExist(db_, *phrase));
    DropSortKeys();
    // The same filter that needed no table above builds one now that the sort keys and counts are
    // gone, and it takes the place of the table made for the phrase.
    EXPECT_GT(db_.GetLettersCount(unread), 0u);
    EXPECT_TRUE(search.IsCacheExist(db_, *unread));
}

TEST_F(DbSearchTest, RolledBackSavepointDropsACacheBuiltInside)
{
    DropSortKeys();
    auto cached = MakeFilter(kInbox, "", 0, 0, kOrderBySendingDate, false, true);
    {
        // No Commit follows, so the destructor rolls back. Temporary tables take part in SQLite
        // transactions, and the one built inside disappears too.
        DbSavepoint savepoint(db_, "Outer");
        EXPECT_EQ(db_.GetLettersCount(cached), 6u);
    }
    // The table was rolled back with the savepoint; the next request rebuilds it.
    EXPECT_EQ(db_.GetLettersCount(cached), 6u);
    // A remembered cache that outlived its table would send these requests to a table that no
    // longer exists.
    EXPECT_EQ(List(cached).size(), 6u);
}

TEST_F(DbSearchTest, CacheBelongsToItsConnection)
{
    Db second;
    ASSERT_TRUE(second.Open(dir_.File("cv.db"), false));
    DropSortKeys();
    auto cached = MakeFilter(kInbox, "", 0, 0, kOrderBySendingDate, false, true);
    EXPECT_EQ(db_.GetLettersCount(cached), 6u);

    DbSearch search;
    // SQLite keeps temporary tables per connection, so the same filter has a cache in db_ and none
    // in `second`.
    EXPECT_FALSE(search.IsCacheExist(second, *cached)) << "the other connection has no table";
    EXPECT_EQ(List(cached).size(), 6u);
    // A write over the second connection makes the first one's cache stale.
    ASSERT_NE(second.CreateLetter("77", 10, kInbox, 0x10, 0, "через второе", std::string(""), 0, {}), 0u);
    // Six letters plus the one written by `second`. That write did not pass through db_, so the
    // check for a stale cache cannot rest on db_'s own writes alone.
    EXPECT_EQ(db_.GetLettersCount(cached), 7u);
    EXPECT_EQ(List(cached).size(), 7u);
    EXPECT_EQ(second.GetLettersCount(cached), 7u);
}

TEST_F(DbSearchTest, BadFiltersFailCleanly)
{
    // `countWorks` separates two kinds of bad filter: a count has no use for the order, so an
    // unknown order fails the list alone, while unknown field bits fail both.
    struct Case {
        const char* name;
        uint32_t orderBy;
        uint32_t searchBy;
        const char* phrase;
        bool countWorks;
    };
    // 3 is not one of the single-bit order values, and 64 lies just above the six field bits,
    // which add up to 63.
    const Case cases[] = {
        {"UnknownOrder", 3, 0, "", true},
        {"UnknownSearchBits", 0, 64, "отчёт", false},
    };
    for (const Case& c : cases) {
        for (bool cache : {false, true}) {
            SCOPED_TRACE(fmt::format("{} cache={}", c.name, cache));
            auto filter = MakeFilter(kInbox, c.phrase, c.searchBy, 0, c.orderBy, true, cache);
            LogCapture log;
            EXPECT_TRUE(db_.GetLetters(filter, LettersPack{0, 30}).empty());
            EXPECT_NE(log.Text().find("Failed to select letters"), std::string::npos) << log.Text();
            EXPECT_EQ(db_.GetLettersCount(filter), c.countWorks ? 6u : 0u);
            // 1 means that no transaction is open, so a failed request has ended whatever it
            // began.
            EXPECT_EQ(sqlite3_get_autocommit(db_.GetDatabase().getHandle()), 1);
        }
    }
    // The store still works.
    EXPECT_EQ(List(MakeFilter(kInbox, "", 0, 0, 0, false, true)).size(), 6u);
}

TEST_F(DbSearchTest, ArbitraryPhrasesNeverBreakTheQuery)
{
    // Pieces that mean something to the full-text syntax, SQL or UTF-8.
    const std::vector<std::string> pieces = {"\"",
                                             "*",
                                             "^",
                                             ":",
                                             "(",
                                             ")",
                                             "-",
                                             "+",
                                             " ",
                                             "  ",
                                             "OR",
                                             "AND",
                                             "NOT",
                                             "NEAR",
                                             "{",
                                             "}",
                                             "'",
                                             ";",
                                             "отчёт",
                                             "abc",
                                             "\xd0",
                                             "\xff",
                                             std::string(1, '\0'),
                                             "\t",
                                             "\n",
                                             "№",
                                             "«",
                                             "»",
                                             "subject",
                                             "10"};
    // The fixed seed gives the same 300 phrases on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int i = 0; i < 300; ++i) {
        std::string phrase;
        // One to eight pieces of at most 10 bytes each keep a phrase within 80 bytes, so it is
        // never refused for its length.
        const int n = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < n; ++k) phrase += pieces[rng() % pieces.size()];
        SCOPED_TRACE(phrase);
        const std::string prepared = PrepareFtsPhrase(phrase);
        // Quotes always pair up, so no text escapes its string.
        EXPECT_EQ(std::count(prepared.begin(), prepared.end(), '"') % 2, 0) << prepared;
        for (bool cache : {false, true}) {
            // The request varies along with the phrase. Odd i searches by the bits 63 in
            // descending order, even i by 0 in ascending order, and each i divisible by 3 sorts by
            // 32 instead of 0.
            auto filter = MakeFilter(kInbox, phrase, (i % 2) ? 63 : 0, 0, (i % 3) ? 0 : 32, i % 2 == 0, cache);
            const uint32_t count = db_.GetLettersCount(filter);
            const auto rows = db_.GetLetters(filter, LettersPack{0, 100});
            EXPECT_LE(count, 6u);
            // The count and the list are separate requests and must agree, even for a phrase that
            // holds broken UTF-8 or nothing but punctuation.
            EXPECT_EQ(rows.size(), count);
            for (const auto& row : rows) EXPECT_EQ(row.folder_id, kInbox);
        }
    }
    EXPECT_EQ(sqlite3_get_autocommit(db_.GetDatabase().getHandle()), 1);
    EXPECT_EQ(List(MakeFilter(kInbox)).size(), 6u);
}

// A phrase beyond the bounds is refused whole, before the engine sees it: each of its words
// would cost the search a pass over the index.
TEST_F(DbSearchTest, PhrasesBeyondTheBoundsAreRefused)
{
    // Separators go between words only, so 64 words take 63 of them.
    const auto repeated = [](size_t count, const std::string& word, const std::string& separator) {
        std::string phrase;
        for (size_t i = 0; i < count; ++i) phrase += (i == 0 ? "" : separator) + word;
        return phrase;
    };
    const uint32_t matching = db_.GetLettersCount(MakeFilter(kInbox, "отчёт"));
    // With no match, an accepted phrase and a refused one would both give 0.
    ASSERT_GT(matching, 0u);
    struct Case {
        const char* what;
        std::string phrase;
        const char* refusal; // none: answered like the single word
    };
    // "отчёт" is 10 bytes in UTF-8. Two of them with 1004 spaces make 1024 bytes, and one more
    // space makes 1025. The 65 words take 714 bytes with their separators, so the word limit
    // refuses them and not the length. 200000 words break both limits, and the length is the one
    // reported.
    const Case cases[] = {
        {"most words", repeated(kMaxSearchPhraseWords, "отчёт", " "), nullptr},
        {"a word too many", repeated(kMaxSearchPhraseWords + 1, "отчёт", " "),
         "Search phrase has too many words: 65, at most 64"},
        {"punctuation separates words", repeated(kMaxSearchPhraseWords + 1, "отчёт", "."),
         "Search phrase has too many words"},
        {"longest phrase", "отчёт" + std::string(kMaxSearchPhraseBytes - 20, ' ') + "отчёт", nullptr},
        {"a byte too long", "отчёт" + std::string(kMaxSearchPhraseBytes - 19, ' ') + "отчёт",
         "Search phrase is too long: 1025 bytes, at most 1024"},
        {"200000 words", repeated(200'000, "отчёт", " "), "Search phrase is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error = SearchPhraseError(c.phrase);
        EXPECT_EQ(error.has_value(), c.refusal != nullptr);
        if (error && c.refusal) {
            // rfind with position 0 can match only at the start, so this tests for a prefix and
            // leaves the rest of the message open.
            EXPECT_EQ(error->rfind(c.refusal, 0), 0u) << *error;
        }
        for (bool cache : {false, true}) {
            auto filter = MakeFilter(kInbox, c.phrase, 0, 0, 0, false, cache);
            LogCapture log;
            // An accepted phrase here repeats one word, which narrows nothing, so it must find
            // exactly what the single word finds.
            EXPECT_EQ(db_.GetLettersCount(filter), c.refusal ? 0u : matching);
            EXPECT_EQ(db_.GetLetters(filter, LettersPack{0, 30}).size(), c.refusal ? 0u : matching);
            if (c.refusal) {
                EXPECT_NE(log.Text().find(c.refusal), std::string::npos) << log.Text();
            }
        }
    }
    EXPECT_EQ(sqlite3_get_autocommit(db_.GetDatabase().getHandle()), 1);
}

TEST_F(DbSearchTest, ClosedDbSearchesReturnNothing)
{
    Db closed;
    auto filter = MakeFilter(kInbox, "", 0, 0, 0, false, true);
    // The filter asks for caching, and that must not fail for want of a connection to keep the
    // table in.
    EXPECT_EQ(closed.GetLettersCount(filter), 0u);
    EXPECT_TRUE(closed.GetLetters(filter, LettersPack{0, 30}).empty());
}

} // namespace
} // namespace cv::db::testing
