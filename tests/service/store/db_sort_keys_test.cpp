// Letter sort keys: the sending date, receiving date and receiver orders read
// from the side table must list exactly what the sub-selects list, after
// writes of every kind, writes by a connection that does not know the table,
// and on stores made without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/letters_filter.h"
#include "db_test_util.h"
#include "store/db.h"
#include "store/db_search.h"
#include "store/db_sort_keys.h"

namespace cv::db::testing {
namespace {

// Compares the letter lists a store returns with lists worked out in C++ from its plain tables.
// The fixture fills a temporary store with letters of ids 1 to 9, and the write cases rely on
// those ids. A test changes the store, through Db or another connection, then usually runs two
// checks. StaleKeyRows compares the side table with keys computed afresh, and ExpectListsMatch
// compares the lists with Expected. Since Expected does not read the side table, the same check
// also serves stores where it was dropped.
[[maybe_unused]] auto& kLogEnv = LogDirEnvironment::Instance();

constexpr uint32_t kInbox = 1;
constexpr uint32_t kOutbox = 2;

struct ReceiptDef {
    int32_t type; // 1 sent, 2 delivered, 0 other
    int64_t date;
    // A contact id from kContacts; the fixture creates the contacts before the receipts that point
    // to them.
    uint32_t receiver;
};

struct LetterDef {
    uint32_t folder;
    int32_t type; // 1 and 6 are unread
    std::vector<ReceiptDef> receipts;
    bool search; // has a search row
};

// Ids 1.. in this order. Many equal keys, several receipts of one type with
// different dates, letters without receipts or without a search row.
const std::vector<LetterDef>& Letters()
{
    // Once SetUp has cleared the date 900, letter 3 has no sending key, although its other sent
    // receipt is dated 100. The inbox by sending date ascending is then 5 (200), 1, 2, 8 (300
    // each), then 3, 4, 6, 9 without a key. By receiving date it is 2, 4, 5, 8, 9 without a key,
    // then 3 (40), 1 and 6 (700 each). A change to a row here shifts these lists and the write
    // cases below.
    static const std::vector<LetterDef> letters = {
        {kInbox, 0, {{1, 500, 0x20}, {1, 300, 0x30}, {2, 700, 0x20}}, true},
        {kInbox, 1, {{1, 300, 0x10}}, true},
        {kInbox, 0, {{1, 900, 0x10}, {1, 100, 0x20}, {2, 50, 0x10}, {2, 40, 0x20}}, true},
        {kInbox, 6, {}, true},
        {kInbox, 0, {{1, 200, 0x30}}, false},
        {kInbox, 1, {{2, 700, 0x40}, {0, 10, 0x30}}, true},
        {kOutbox, 0, {{1, 200, 0x10}, {2, 250, 0x10}}, true},
        {kInbox, 0, {{1, 300, 0x10}}, true},
        {kInbox, 0, {{0, 5, 0x20}}, true},
    };
    return letters;
}

const std::pair<uint32_t, const char*> kContacts[] = {
    {0x10, "Иванов"}, {0x20, "Петров"}, {0x30, "Сидоров"}, {0x40, "Абрамов"}};

constexpr uint32_t kOrders[] = {kOrderBySendingDate, kOrderByReceivingDate, kOrderByReceiver};

// A nullable sort key; NULL sorts before every value.
using Key = std::optional<std::string>;

// What a list in this order holds, computed from the stored rows alone: the
// key of a date order is the letter's first receipt of the type in date order
// (an undated receipt first), the receiver order lists letters with a search
// row by its receivers text; equal keys go by id.
std::vector<uint32_t> Expected(SQLite::Database& raw, uint32_t folder, uint32_t orderBy, bool ascending,
                               uint32_t filterBy)
{
    struct Row {
        uint32_t id;
        Key key;
    };
    // Holds each receipt date of the type, undated ones included, because a single undated receipt
    // decides the whole key. A running minimum would lose that.
    std::map<int64_t, std::vector<std::optional<int64_t>>> dates;
    const int type = orderBy == kOrderBySendingDate ? 1 : 2;
    {
        SQLite::Statement stmt(raw, fmt::format("SELECT letter_id, date FROM envelopes WHERE type = {}", type));
        while (stmt.executeStep()) {
            auto& list = dates[stmt.getColumn(0).getInt64()];
            list.push_back(stmt.getColumn(1).isNull() ? std::nullopt
                                                      : std::optional<int64_t>(stmt.getColumn(1).getInt64()));
        }
    }
    // A missing entry and an empty Key differ here: no entry means the letter has no search row
    // and is left out, while an empty Key is a search row whose receivers are NULL, which is still
    // listed.
    std::map<int64_t, Key> receivers;
    {
        SQLite::Statement stmt(raw, "SELECT rowid, receivers FROM letters_search");
        while (stmt.executeStep()) {
            receivers[stmt.getColumn(0).getInt64()] =
                stmt.getColumn(1).isNull() ? Key() : Key(stmt.getColumn(1).getString());
        }
    }
    std::vector<Row> rows;
    SQLite::Statement stmt(raw, fmt::format("SELECT id, type FROM letters WHERE folder_id = {}", folder));
    while (stmt.executeStep()) {
        const auto id = static_cast<uint32_t>(stmt.getColumn(0).getInt64());
        const int64_t letterType = stmt.getColumn(1).getInt64();
        // In the fixture the unread filter keeps letters 2, 4 and 6, so those lists mix dated
        // letters with ones that have no key.
        if ((filterBy & kFilterByUnread) != 0 && letterType != 1 && letterType != 6) {
            continue;
        }
        Key key;
        if (orderBy == kOrderByReceiver) {
            const auto it = receivers.find(id);
            // Letter 5 takes this path in the fixture, so the receiver order is one shorter than
            // the date orders for the same folder.
            if (it == receivers.end()) {
                continue;
            }
            key = it->second;
        } else if (const auto it = dates.find(id); it != dates.end()) {
            const auto& list = it->second;
            // An undated receipt leaves the key empty whatever the other dates are: letter 3 with
            // NULL and 100 gets no key, not 100.
            if (std::find(list.begin(), list.end(), std::nullopt) == list.end()) {
                // Padding to 20 digits makes text order equal number order for the non-negative
                // dates used here; unpadded, "50" would sort after "300". The double dereference
                // goes through the iterator and then the optional, which is valid because a list
                // in the map has at least one entry and none of them is empty at this point.
                key = fmt::format("{:020}", **std::min_element(list.begin(), list.end()));
            }
        }
        rows.push_back({id, key});
    }
    // Letters without a key come after the keyed ones in the ascending sending date order, and
    // before them in the other two orders. Descending turns each of these round.
    const bool nullsLast = orderBy == kOrderBySendingDate;
    std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        if (a.key.has_value() != b.key.has_value()) {
            const bool aFirst = nullsLast ? a.key.has_value() : !a.key.has_value();
            return ascending ? aFirst : !aFirst;
        }
        // Past the check above, both keys are present or both are empty. Two empty keys compare
        // equal, so unequal keys both hold a value and can be dereferenced.
        if (a.key != b.key) {
            return ascending ? *a.key < *b.key : *a.key > *b.key;
        }
        // The tie on id follows the direction too: letters 1, 2 and 8 share the sending date 300
        // and read 8, 2, 1 descending. Ids are unique, so the order is total and the instability
        // of std::sort cannot show.
        return ascending ? a.id < b.id : a.id > b.id;
    });
    std::vector<uint32_t> ids;
    for (const Row& r : rows) {
        ids.push_back(r.id);
    }
    return ids;
}

std::shared_ptr<LettersFilter> MakeFilter(uint32_t folder, uint32_t orderBy, bool ascending, bool cache,
                                          uint32_t filterBy = 0)
{
    // The namespace has to be spelled out: the function of the same name in this unnamed namespace
    // hides the helper from an unqualified call.
    return testing::MakeFilter(folder, "", 0, filterBy, orderBy, ascending, cache);
}

// Every folder, key order, direction, filter and caching of `db` against the
// stored rows; also the count and a page from the middle.
void ExpectListsMatch(Db& db, const std::string& what)
{
    SQLite::Database& raw = db.GetDatabase();
    // Folders are read from the store on each call, so folders added by a write case are checked
    // as well.
    const auto folders = QueryInts(raw, "SELECT id FROM folders");
    for (int64_t folder : folders) {
        for (uint32_t orderBy : kOrders) {
            for (bool ascending : {true, false}) {
                for (uint32_t filterBy : {0u, kFilterByUnread}) {
                    const auto expected = Expected(raw, static_cast<uint32_t>(folder), orderBy, ascending, filterBy);
                    for (bool cache : {false, true}) {
                        SCOPED_TRACE(fmt::format("{}: folder {} order {} {} filter {} cache {}", what, folder, orderBy,
                                                 ascending ? "asc" : "desc", filterBy, cache));
                        auto filter = MakeFilter(static_cast<uint32_t>(folder), orderBy, ascending, cache, filterBy);
                        // A pack is a start and a count; 1000 is more than any list here holds, so
                        // this asks for the whole list.
                        EXPECT_EQ(Ids(db.GetLetters(filter, LettersPack{0, 1000})), expected);
                        EXPECT_EQ(db.GetLettersCount(filter), expected.size());
                        // Cuts the same page out of the expected ids and clamps it to their size.
                        // With 8 ids the page is positions 2 to 4, with 4 ids it is the last two,
                        // and with one id both ends become 1 and the page is empty.
                        const size_t from = std::min<size_t>(2, expected.size());
                        const size_t to = std::min<size_t>(from + 3, expected.size());
                        EXPECT_EQ(Ids(db.GetLetters(filter, LettersPack{2, 3})),
                                  std::vector<uint32_t>(expected.begin() + from, expected.begin() + to));
                    }
                }
            }
        }
    }
}

// Rows of the side table that differ from the keys computed afresh from the
// stored rows (either way).
int64_t StaleKeyRows(SQLite::Database& raw)
{
    // COUNT(*) counts rows and COUNT( date ) skips NULLs, so a difference means an undated receipt
    // and gives NULL; MIN alone would ignore it. Letter 3 has 2 against 1 and gets NULL. Without
    // receipts both counts are 0 and MIN over no rows is NULL as well.
    const auto date = [](int type) {
        return fmt::format("( SELECT CASE WHEN COUNT(*) > COUNT( date ) THEN NULL ELSE MIN( date ) END FROM envelopes"
                           " WHERE letter_id = letters.id AND type = {} )",
                           type);
    };
    // The columns must stay in the order of the side table query below, since EXCEPT compares by
    // position. The in_search column tells a letter without a search row from one whose receivers
    // are NULL; the receivers column alone is NULL in both cases.
    const std::string fresh =
        fmt::format("SELECT letters.id, letters.folder_id, {}, {}, letters.id IN ( SELECT rowid FROM letters_search ),"
                    " ( SELECT receivers FROM letters_search WHERE rowid = letters.id ) FROM letters",
                    date(1), date(2));
    const std::string keys =
        "SELECT letter_id, folder_id, sending_date, receiving_date, in_search, receivers FROM letters_sort_keys";
    // Takes the difference both ways, so a missing row and a leftover row each count 1, and a row
    // with a wrong key counts 2. EXCEPT treats two NULLs as equal, so letters without dates do not
    // show up as differences.
    return QueryInt(raw, fmt::format("SELECT COUNT(*) FROM ( SELECT * FROM ( {0} EXCEPT {1} ) UNION ALL SELECT * "
                                     "FROM ( {1} EXCEPT {0} ) )",
                                     fresh, keys));
}

// The leading colons matter for the gtest names here: inside cv::db::testing a plain testing means
// the project's own namespace.
class SortKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db_.Open(Path(), false));
        // The whole fill goes in as one savepoint, so the keys must also come out right for rows
        // written step by step inside an open transaction.
        DbSavepoint fill(db_, "Fill");
        for (const auto& [id, name] : kContacts) {
            ASSERT_NE(db_.CreateContact(id, name, false), 0u);
        }
        for (const auto& l : Letters()) {
            const uint32_t id = db_.CreateLetter("1", 1000, l.folder, 0x10, l.type, "s", std::string("m"), 0, {});
            ASSERT_NE(id, 0u);
            if (l.search) {
                ASSERT_TRUE(db_.AddLetterToSearch(id));
            }
            for (const auto& r : l.receipts) {
                ASSERT_NE(db_.CreateEnvelope("e", r.type, 0, r.date, 0x10, r.receiver, id), 0u);
            }
            // The receivers text is built from receipts, so this has to follow them; the search
            // row itself was added before them.
            if (l.search) {
                ASSERT_TRUE(db_.UpdateLetterSearchReceivers(id));
            }
        }
        ASSERT_TRUE(fill.Commit());
        // An undated receipt among dated ones (the store writes none, another
        // writer may).
        ASSERT_EQ(db_.Exec("UPDATE envelopes SET date = NULL WHERE letter_id = 3 AND type = 1 AND date = 900;"), 1);
    }

    std::string Path() const { return dir_.File("cv.db"); }

    // Declared before db_, so it is destroyed after it and the store is closed before its
    // directory object goes.
    TempDir dir_;
    Db db_;
};

TEST_F(SortKeysTest, NewStoreHasThemAndKeepsItsVersion)
{
    EXPECT_TRUE(sort_keys::Match(db_.GetDatabase()));
    EXPECT_TRUE(db_.HasSortKeys());
    // The side table does not count as a schema change: the version number stays the same with it.
    EXPECT_EQ(db_.GetIntPragma("user_version"), kSchemaVersion);
    EXPECT_EQ(StaleKeyRows(db_.GetDatabase()), 0);
}

TEST_F(SortKeysTest, ListsEqualTheSubSelectLists)
{
    ASSERT_TRUE(db_.HasSortKeys());
    ExpectListsMatch(db_, "with sort keys");
    // The same oracle holds for the sub-selects, so both list alike.
    sort_keys::Drop(db_.GetDatabase());
    // The same open connection has to notice the drop, without being opened again.
    ASSERT_FALSE(db_.HasSortKeys());
    ExpectListsMatch(db_, "sub-selects");
}

// A whole folder in these orders comes from the index: no cache table.
TEST_F(SortKeysTest, FolderListsNeedNoCache)
{
    for (uint32_t orderBy : kOrders) {
        auto filter = MakeFilter(kInbox, orderBy, true, true);
        // The filter asks for caching, so a missing cache below is due to the order being served
        // without one and not to the request.
        EXPECT_FALSE(db_.GetLetters(filter, LettersPack{0, 30}).empty());
        EXPECT_FALSE(DbSearch().IsCacheExist(db_, *filter)) << orderBy;
    }
    // Looks at the temporary schema directly as well, so the result does not rest on IsCacheExist
    // alone.
    EXPECT_EQ(QueryInt(db_.GetDatabase(), "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'letters_cache'"), 0);
}

struct WriteCase {
    // Also becomes the name of the test, where gtest accepts letters and digits but no spaces.
    const char* name;
    // Returns void because the ASSERT macros need that. A failed one leaves just the lambda, and
    // the checks after the write still run.
    std::function<void(Db&)> write;
};

class SortKeysWriteTest : public SortKeysTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SortKeysWriteTest, WriteKeepsThemInStep)
{
    GetParam().write(db_);
    EXPECT_EQ(StaleKeyRows(db_.GetDatabase()), 0);
    ExpectListsMatch(db_, GetParam().name);
}

// The highest id is reused by the next letter; its search row may stay.
void DeleteLastLetterByItsFolder(Db& db)
{
    const uint32_t folder = db.CreateFolder("Папка", 0, kInbox);
    // Moves letter 9 alone into the new folder, so that deleting the folder takes this letter and
    // no other.
    ASSERT_TRUE(db.UpdateLetter(9, "1", 1000, folder, 0x10, 0, "s", std::string("m"), 0, {}));
    ASSERT_TRUE(db.DeleteFolder(folder));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SortKeysWriteTest,
    ::testing::Values(
        WriteCase{"NewLetterAlone",
                  [](Db& db) { ASSERT_NE(db.CreateLetter("2", 1, kInbox, 0x20, 1, "n", std::string(), 0, {}), 0u); }},
        WriteCase{"NewLetterSavedWhole",
                  [](Db& db) {
                      // Letter, receipts and search row arrive in one savepoint, as opposed to the
                      // case above where the letter comes alone. The receivers text is filled last
                      // because it needs both the receipts and the search row.
                      DbSavepoint save(db, "Save");
                      const uint32_t id = db.CreateLetter("2", 1, kInbox, 0x20, 0, "n", std::string(), 0, {});
                      ASSERT_TRUE(db.CreateEnvelopes({DbEnvelopeRow{0, "e", 1, 0, 50, 0x20, 0x40, id},
                                                      DbEnvelopeRow{0, "e", 2, 0, 60, 0x20, 0x40, id}}));
                      ASSERT_TRUE(db.AddLetterToSearch(id));
                      ASSERT_TRUE(db.UpdateLetterSearchReceivers(id));
                      ASSERT_TRUE(save.Commit());
                  }},
        WriteCase{
            "LetterMoved",
            [](Db& db) { ASSERT_TRUE(db.UpdateLetter(1, "1", 1000, kOutbox, 0x10, 0, "s", std::string("m"), 0, {})); }},
        WriteCase{"LetterDeleted", [](Db& db) { ASSERT_EQ(db.Exec("DELETE FROM letters WHERE id = 2;"), 1); }},
        WriteCase{"FolderDeleted",
                  [](Db& db) {
                      const uint32_t folder = db.CreateFolder("Папка", 0, kInbox);
                      ASSERT_TRUE(db.UpdateLetter(1, "1", 1000, folder, 0x10, 0, "s", std::string("m"), 0, {}));
                      // Letter 3 goes along with letter 1, so the folder takes one letter with a
                      // sending key and one without.
                      ASSERT_TRUE(db.UpdateLetter(3, "1", 1000, folder, 0x10, 0, "s", std::string("m"), 0, {}));
                      ASSERT_TRUE(db.DeleteFolder(folder));
                  }},
        WriteCase{"IdReusedOverAStaleSearchRow",
                  [](Db& db) {
                      DeleteLastLetterByItsFolder(db);
                      // The new letter gets no search row of its own here. If the old one stayed
                      // at rowid 9, the letter is listed by it, and both checks read
                      // letters_search and so expect just that.
                      ASSERT_EQ(db.CreateLetter("2", 1, kInbox, 0x20, 0, "n", std::string(), 0, {}), 9u);
                  }},
        WriteCase{"EarlierReceipt", [](Db& db) { ASSERT_NE(db.CreateEnvelope("e", 1, 0, 1, 0x10, 0x40, 2), 0u); }},
        WriteCase{"LaterReceipt", [](Db& db) { ASSERT_NE(db.CreateEnvelope("e", 2, 0, 9999, 0x10, 0x40, 1), 0u); }},
        WriteCase{"OtherReceiptType", [](Db& db) { ASSERT_NE(db.CreateEnvelope("e", 0, 0, 1, 0x10, 0x40, 8), 0u); }},
        WriteCase{"ReceiptsBatch",
                  [](Db& db) {
                      // Letter 2 had no delivered receipt and letter 4 had none at all, so each
                      // goes from an empty key to a date: receiving 1 for letter 2 and sending 2
                      // for letter 4.
                      ASSERT_TRUE(db.CreateEnvelopes({DbEnvelopeRow{0, "e", 2, 0, 1, 0x10, 0x40, 2},
                                                      DbEnvelopeRow{0, "e", 1, 0, 2, 0x10, 0x40, 4}}));
                  }},
        WriteCase{"EarliestReceiptDeleted",
                  [](Db& db) {
                      // Removes the receipt that supplied the key of letter 1, whose sending date
                      // must then go from 300 to the next one, 500.
                      const auto ids =
                          QueryInts(db.GetDatabase(), "SELECT id FROM envelopes WHERE letter_id = 1 AND date = 300");
                      ASSERT_EQ(ids.size(), 1u);
                      ASSERT_TRUE(db.DeleteEnvelope(static_cast<uint32_t>(ids[0])));
                  }},
        WriteCase{"UndatedReceiptDeleted",
                  [](Db& db) { ASSERT_EQ(db.Exec("DELETE FROM envelopes WHERE date IS NULL;"), 1); }},
        WriteCase{"ReceiptRedated",
                  [](Db& db) {
                      const auto ids = QueryInts(db.GetDatabase(), "SELECT id FROM envelopes WHERE letter_id = 2");
                      // The only receipt of letter 2 goes from 300 to the later 9999. Upkeep that
                      // merely lowered a key when a smaller date came in would keep the old 300.
                      ASSERT_TRUE(db.UpdateEnvelope(static_cast<uint32_t>(ids.at(0)), "e", 1, 0, 9999, 0x10, 0x10, 2));
                  }},
        WriteCase{"ReceiptRetyped",
                  [](Db& db) {
                      const auto ids = QueryInts(db.GetDatabase(), "SELECT id FROM envelopes WHERE letter_id = 6");
                      ASSERT_TRUE(db.UpdateEnvelope(static_cast<uint32_t>(ids.at(0)), "e", 1, 0, 700, 0x10, 0x40, 6));
                  }},
        WriteCase{"ReceiptMovedToAnotherLetter",
                  [](Db& db) {
                      const auto ids = QueryInts(db.GetDatabase(), "SELECT id FROM envelopes WHERE letter_id = 2");
                      // One update has to refresh two letters: letter 2 loses its only receipt and
                      // its key, while letter 4 gains the sending date 300.
                      ASSERT_TRUE(db.UpdateEnvelope(static_cast<uint32_t>(ids.at(0)), "e", 1, 0, 300, 0x10, 0x10, 4));
                  }},
        WriteCase{"ReceiversUpdated",
                  [](Db& db) {
                      ASSERT_NE(db.CreateEnvelope("e", 1, 0, 5, 0x10, 0x40, 2), 0u);
                      ASSERT_TRUE(db.UpdateLetterSearchReceivers(2));
                  }},
        WriteCase{"SearchRowAdded", [](Db& db) { ASSERT_TRUE(db.AddLetterToSearch(5)); }},
        WriteCase{"SearchRowDeleted",
                  [](Db& db) { ASSERT_EQ(db.Exec("DELETE FROM letters_search WHERE rowid = 2;"), 1); }},
        WriteCase{"SearchTextUpdated", [](Db& db) { ASSERT_TRUE(db.UpdateLetterSearchText(1)); }},
        WriteCase{"ContactRenamed",
                  [](Db& db) {
                      ASSERT_TRUE(db.UpdateContact(0x10, "Яшин", false));
                      ASSERT_TRUE(db.UpdateLetterSearchContacts({0x10}));
                  }},
        WriteCase{"SearchRefilled", [](Db& db) { ASSERT_TRUE(db.RefillLetterSearch()); }},
        WriteCase{"Clear", [](Db& db) { ASSERT_TRUE(db.Clear()); }},
        WriteCase{"RolledBackSavepoint",
                  [](Db& db) {
                      // Never committed, so leaving the lambda undoes both writes, and the side
                      // table must go back together with the tables it follows.
                      DbSavepoint undone(db, "Undone");
                      ASSERT_NE(db.CreateEnvelope("e", 1, 0, 1, 0x10, 0x40, 2), 0u);
                      ASSERT_TRUE(db.UpdateLetter(1, "1", 1000, kOutbox, 0x10, 0, "s", std::string("m"), 0, {}));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// What a build that does not know the side table writes: plain statements
// over its own connection.
TEST_F(SortKeysTest, WritesOfAConnectionThatDoesNotKnowThemKeepThemInStep)
{
    {
        SQLite::Database older(Path(), SQLite::OPEN_READWRITE, 5000);
        // SQLite sets foreign key enforcement per connection, so a plain connection has to switch
        // it on for the delete of letter 2 below to respect the references to it.
        older.exec("PRAGMA foreign_keys=ON;");
        // The ids 16 and 32 are the contacts 0x10 and 0x20 in decimal. Nothing here names the side
        // table, so what keeps it right must be stored in the database file itself.
        older.exec(
            "INSERT INTO letters ( id, reg_number, creation_date, folder_id, sender_id, type, subject, message, flags )"
            " VALUES ( 50, '7', 1, 1, 16, 1, 'x', 'y', 0 );"
            "INSERT INTO envelopes ( type, date, sender_id, receiver_id, letter_id ) VALUES ( 1, 250, 16, 32, 50 );"
            "INSERT INTO envelopes ( type, date, sender_id, receiver_id, letter_id ) VALUES ( 2, 650, 16, 32, 50 );"
            "INSERT INTO letters_search ( rowid, reg_number, subject, message, sender ) VALUES ( 50, '7', 'x', 'y', "
            "'Иванов' );"
            "UPDATE letters_search SET receivers = 'Петров' WHERE rowid = 50;"
            "UPDATE letters SET folder_id = 2 WHERE id = 1;"
            "UPDATE envelopes SET date = 1 WHERE letter_id = 8;"
            "DELETE FROM envelopes WHERE letter_id = 6 AND type = 2;"
            "UPDATE letters_search SET receivers = 'Аа' WHERE rowid = 3;"
            "DELETE FROM letters WHERE id = 2;");
    }
    EXPECT_TRUE(db_.HasSortKeys());
    EXPECT_EQ(StaleKeyRows(db_.GetDatabase()), 0);
    ExpectListsMatch(db_, "after the other connection's writes");
}

// A store last written without the side table, or with another definition of
// it, gets it made and filled at the next read-write open.
TEST_F(SortKeysTest, ReadWriteOpenMakesAndFillsThem)
{
    // A null damage stands for dropping the side table and what belongs to it; otherwise the text
    // is run as SQL.
    struct Case {
        const char* name;
        const char* damage;
    };
    // Each case leaves something a weaker check could pass: a trigger with the right name but
    // another body, or an extra index beside a full set.
    const Case cases[] = {
        {"Missing", nullptr},
        {"TriggerMissing", "DROP TRIGGER letters_sort_keys_receipt_insert;"},
        {"TriggerDiffers",
         "DROP TRIGGER letters_sort_keys_letter_delete; CREATE TRIGGER letters_sort_keys_letter_delete AFTER DELETE "
         "ON letters BEGIN SELECT 1; END;"},
        {"ExtraObject", "CREATE INDEX letters_sort_keys_extra_idx ON letters_sort_keys( receivers );"},
        {"IndexMissing", "DROP INDEX letters_sort_keys_sending_idx;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From the second case on, this opens the store the previous case had rebuilt, so each
        // damage starts from a complete set. The letter changes add up over the cases.
        Db older;
        ASSERT_TRUE(older.Open(Path(), false));
        if (c.damage == nullptr) {
            sort_keys::Drop(older.GetDatabase());
        } else {
            older.GetDatabase().exec(c.damage);
        }
        EXPECT_FALSE(older.HasSortKeys());
        // Writes while they are missing or partly kept.
        older.GetDatabase().exec("UPDATE letters SET folder_id = 2 WHERE id = 8; DELETE FROM envelopes WHERE "
                                 "letter_id = 1 AND type = 2;");
        // With the receipt trigger gone the table misses this receipt, so putting the trigger back
        // is not enough and the rows must be filled again.
        ASSERT_NE(older.CreateEnvelope("e", 1, 0, 7, 0x10, 0x40, 9), 0u);
        ASSERT_TRUE(older.UpdateLetterSearchReceivers(9));

        // Capturing starts after the damage and the writes, so the message found below belongs to
        // the open that follows.
        LogCapture log;
        Db reopened;
        ASSERT_TRUE(reopened.Open(Path(), false));
        EXPECT_NE(log.Text().find("Letter sort keys built"), std::string::npos);
        EXPECT_TRUE(reopened.HasSortKeys());
        EXPECT_TRUE(older.HasSortKeys()) << "the other connection sees them made";
        EXPECT_EQ(reopened.GetIntPragma("user_version"), kSchemaVersion);
        EXPECT_EQ(StaleKeyRows(reopened.GetDatabase()), 0);
        ExpectListsMatch(reopened, c.name);
    }
    // A store that has them as defined is left alone.
    LogCapture log;
    Db again;
    ASSERT_TRUE(again.Open(Path(), false));
    EXPECT_EQ(log.Text().find("Letter sort keys built"), std::string::npos);
}

TEST_F(SortKeysTest, ReadOnlyOpenListsWithoutThemAndMakesNothing)
{
    sort_keys::Drop(db_.GetDatabase());
    Db readOnly;
    ASSERT_TRUE(readOnly.Open(Path(), true));
    EXPECT_FALSE(readOnly.HasSortKeys());
    // With nothing to read keys from and no right to write, the lists must still match in each
    // order.
    ExpectListsMatch(readOnly, "read-only");
    EXPECT_EQ(QueryInt(readOnly.GetDatabase(), "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'letters_sort%'"),
              0);
}

// Dropped behind a connection's back (by another connection), they are no
// longer used by it.
TEST_F(SortKeysTest, ConnectionNoticesThemDroppedByAnother)
{
    // Makes sure this connection has already seen the keys before another one drops them;
    // otherwise the test would not show a change being noticed.
    ASSERT_TRUE(db_.HasSortKeys());
    {
        SQLite::Database other(Path(), SQLite::OPEN_READWRITE, 5000);
        sort_keys::Drop(other);
        // Written after the drop, so the move is recorded in letters alone, and the lists below
        // are right only if they read it from there.
        other.exec("UPDATE letters SET folder_id = 2 WHERE id = 3;");
    }
    EXPECT_FALSE(db_.HasSortKeys());
    ExpectListsMatch(db_, "dropped by another connection");
}

} // namespace
} // namespace cv::db::testing
