// Folder counts and first pages: what the list answers from the counts per
// class and the order's indexes must equal what the plain statements over the
// letters (the folder walked, the whole folder sorted) answer, in every order,
// direction, filter and folder, after writes of every kind and on stores
// written without the counts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

// Bound for the effect of the call at start-up, before the tests run; the reference itself is not
// read in this file.
[[maybe_unused]] auto& kLogEnv = LogDirEnvironment::Instance();

// The SQL strings further down write the folders as plain 1 and 2, so these values and those
// strings have to change together.
constexpr uint32_t kInbox = 1;
constexpr uint32_t kOutbox = 2;
constexpr uint32_t kOrders[] = {kOrderByCreationDate, kOrderBySendingDate, kOrderByReceivingDate, kOrderByRegNum,
                                kOrderBySubject,      kOrderBySender,      kOrderByReceiver};
// The four combinations of the two filter flags, from none to both.
constexpr uint32_t kFilters[] = {0, kFilterByUnread, kFilterByWithAttachments,
                                 kFilterByUnread | kFilterByWithAttachments};
// Two contacts share a name: the sender order then merges their letters.
const std::pair<uint32_t, const char*> kContacts[] = {
    {0x10, "Иванов"}, {0x20, "Петров"}, {0x30, "Иванов"}, {0x40, "Абрамов"}};
// A sender that is no contact: only a writer without foreign keys leaves one.
constexpr uint32_t kUnknownSender = 0x77;

// The list as the statements over the letters alone give it: the count walks
// the folder, the page sorts all of it.
std::string WalkFrom(uint32_t folder, uint32_t orderBy, uint32_t filterBy)
{
    // The joins change the result and not just the order: a letter whose sender is no contact
    // drops out of the sender order, and one without a search row out of the receiver order.
    // Letter 11, which has neither, is therefore counted by date but missing from those two lists,
    // and the expected count depends on the order as well.
    std::string sql = " FROM letters";
    if (orderBy == kOrderBySender) {
        sql += " INNER JOIN contacts ON letters.sender_id = contacts.id";
    } else if (orderBy == kOrderByReceiver) {
        sql += " INNER JOIN letters_search ON letters.id = letters_search.rowid";
    }
    sql += fmt::format(" WHERE letters.folder_id = {}", folder);
    if ((filterBy & kFilterByWithAttachments) != 0) {
        // IN asks whether there is an attachment at all; a join would return letter 3, which has
        // two, twice.
        sql += " AND letters.id IN ( SELECT attachments.letter_id FROM attachments )";
    }
    if ((filterBy & kFilterByUnread) != 0) {
        sql += " AND (letters.type = 1 OR letters.type = 6)";
    }
    return sql;
}

std::string WalkOrder(uint32_t orderBy, bool ascending)
{
    const std::string dir = ascending ? "ASC" : "DESC";
    // The earliest envelope date of the given type, or NULL for a letter that has none.
    const auto date = [](int type) {
        return fmt::format("( SELECT date FROM envelopes WHERE letter_id = letters.id AND type = {} ORDER BY date"
                           " LIMIT 1 )",
                           type);
    };
    std::string key;
    switch (orderBy) {
        case kOrderByCreationDate: key = "creation_date " + dir; break;
        // SQLite sorts NULL below other values, so unsent letters would come first when ascending.
        // The clause turns that round: last when ascending, first when descending. The receiving
        // order below keeps SQLite's default.
        case kOrderBySendingDate: key = date(1) + " " + dir + (ascending ? " NULLS LAST" : " NULLS FIRST"); break;
        case kOrderByReceivingDate: key = date(2) + " " + dir; break;
        // Length first makes digit strings sort as numbers: "9" comes before "10", which plain
        // text order would reverse. An empty number comes first when ascending.
        case kOrderByRegNum: key = fmt::format("LENGTH( reg_number ) {0}, reg_number {0}", dir); break;
        case kOrderBySubject: key = "subject " + dir; break;
        case kOrderBySender: key = "contacts.name " + dir; break;
        default: key = "letters_search.receivers " + dir; break;
    }
    // The id runs in the same direction as the key and decides between equal keys. That makes the
    // order complete, so pages can be compared id by id; the creation order depends on it, as the
    // letters filled in share one date.
    return fmt::format(" ORDER BY {}, letters.id {}", key, dir);
}

std::shared_ptr<LettersFilter> MakeFilter(uint32_t folder, uint32_t orderBy, bool ascending, bool cache,
                                          uint32_t filterBy)
{
    // Calls the longer function of the same name in cv::db::testing: the qualified name is looked
    // up there first. Mind the arguments, since that one takes the filter flags fourth and this
    // one last.
    return testing::MakeFilter(folder, "", 0, filterBy, orderBy, ascending, cache);
}

// Every folder, order, direction and filter, cached and not: the count, the
// whole list, the first page and one from the middle.
void ExpectListsMatch(Db& db, const std::string& what)
{
    // The connection of the Db itself, so inside an open savepoint the expected values see the
    // same uncommitted rows as the lists under test.
    SQLite::Database& raw = db.GetDatabase();
    // Each folder is tried with 7 orders, 4 filters, 2 directions and the cache on and off, which
    // makes 112 combinations.
    for (int64_t folderId : QueryInts(raw, "SELECT id FROM folders")) {
        const auto folder = static_cast<uint32_t>(folderId);
        for (uint32_t orderBy : kOrders) {
            for (uint32_t filterBy : kFilters) {
                const std::string from = WalkFrom(folder, orderBy, filterBy);
                // Counted once for both directions, since the direction changes the sequence and
                // not the set of letters.
                const auto count = static_cast<uint32_t>(QueryInt(raw, "SELECT COUNT(*)" + from));
                for (bool ascending : {true, false}) {
                    std::vector<uint32_t> ids;
                    for (int64_t id : QueryInts(raw, "SELECT letters.id" + from + WalkOrder(orderBy, ascending))) {
                        ids.push_back(static_cast<uint32_t>(id));
                    }
                    for (bool cache : {true, false}) {
                        SCOPED_TRACE(fmt::format("{}: folder {} order {} {} filter {} cache {}", what, folder, orderBy,
                                                 ascending ? "asc" : "desc", filterBy, cache));
                        auto filter = MakeFilter(folder, orderBy, ascending, cache, filterBy);
                        EXPECT_EQ(db.GetLettersCount(filter), count);
                        // A page of 1000 is larger than any folder here, so it returns the whole
                        // list.
                        EXPECT_EQ(Ids(db.GetLetters(filter, LettersPack{0, 1000})), ids);
                        const size_t first = std::min<size_t>(3, ids.size());
                        EXPECT_EQ(Ids(db.GetLetters(filter, LettersPack{0, 3})),
                                  std::vector<uint32_t>(ids.begin(), ids.begin() + first));
                        // The expected middle page is cut to the list: with 4 letters it is
                        // positions 2 and 3, with 1 letter both ends fall on 1 and the page must
                        // be empty. Without the limits the iterators would run past the end.
                        const size_t from2 = std::min<size_t>(2, ids.size());
                        const size_t to2 = std::min<size_t>(from2 + 3, ids.size());
                        EXPECT_EQ(Ids(db.GetLetters(filter, LettersPack{2, 3})),
                                  std::vector<uint32_t>(ids.begin() + from2, ids.begin() + to2));
                    }
                }
            }
        }
    }
}

// Count rows that differ from the letters counted afresh (rows of none left
// aside), either way.
int64_t StaleCounts(SQLite::Database& raw)
{
    // Counts the letters anew by class: folder, unread, with attachments, sender known. IS gives 0
    // or 1 even where type is NULL, so the unread column has no third value.
    const std::string fresh =
        "SELECT folder_id, ( type IS 1 OR type IS 6 ), EXISTS( SELECT 1 FROM attachments WHERE letter_id = letters.id"
        " ), EXISTS( SELECT 1 FROM contacts WHERE id = letters.sender_id ), COUNT(*) FROM letters GROUP BY 1, 2, 3, 4";
    // A class that has lost its last letter may keep a row with n = 0, while the grouping above
    // yields no row for it; leaving such rows out makes the two comparable.
    const std::string kept = fmt::format("SELECT folder_id, unread, attached, sender_known, n FROM {} WHERE n != 0",
                                         sort_keys::kCountsTable);
    // EXCEPT works one way only, so the difference is taken in both directions. A class counted as
    // 3 that really holds 2 letters gives 2 rows, the fresh one and the kept one; 0 means that
    // both sides agree.
    return QueryInt(raw, fmt::format("SELECT COUNT(*) FROM ( SELECT * FROM ( {0} EXCEPT {1} ) UNION ALL SELECT * "
                                     "FROM ( {1} EXCEPT {0} ) )",
                                     fresh, kept));
}

// One letter to create, with what hangs on it: attachments, search row and envelopes.
struct LetterDef {
    uint32_t folder;
    int32_t type; // 1 and 6 are unread
    uint32_t sender;
    const char* reg;
    const char* subject;
    int attachments;
    bool search;                                       // has a search row
    std::vector<std::pair<int32_t, int64_t>> receipts; // type, date
};

// Ids 1.. in this order: equal keys, both unread types, letters with and
// without attachments, search rows and receipts.
const std::vector<LetterDef>& Letters()
{
    // The write cases refer to these letters by id, so their positions matter: 3 has two
    // attachments, 4 just one, 2 and 6 are unread without any, and 5 has neither attachments nor a
    // search row. A new letter belongs at the end, and id 11 is taken by the one SetUp adds.
    static const std::vector<LetterDef> letters = {
        {kInbox, 0, 0x10, "10", "Отчёт", 1, true, {{1, 500}, {2, 700}}},
        {kInbox, 1, 0x20, "9", "Акт", 0, true, {{1, 300}}},
        {kInbox, 6, 0x30, "10", "Отчёт", 2, true, {{1, 900}, {2, 50}}},
        {kInbox, 1, 0x10, "11", "Смета", 1, true, {}},
        {kInbox, 0, 0x40, "", "Акт", 0, false, {{1, 200}}},
        {kInbox, 1, 0x30, "2", "Письмо", 0, true, {{2, 700}}},
        {kOutbox, 2, 0x10, "3", "Запрос", 1, true, {{1, 200}, {2, 250}}},
        {kInbox, 0, 0x20, "4", "Смета", 0, true, {{1, 300}}},
        {kOutbox, 2, 0x10, "5", "Акт", 0, true, {}},
        {kInbox, 6, 0x40, "12", "Отчёт", 1, false, {}},
    };
    return letters;
}

class FolderCountsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db_.Open(Path(), false));
        // Groups the whole fill. It has to be committed before the second connection below writes,
        // which would otherwise wait for the lock and fail.
        DbSavepoint fill(db_, "Fill");
        for (const auto& [id, name] : kContacts) {
            ASSERT_NE(db_.CreateContact(id, name, false), 0u);
        }
        for (const auto& l : Letters()) {
            const uint32_t id =
                db_.CreateLetter(l.reg, 1000, l.folder, l.sender, l.type, l.subject, std::string("m"), 0, {});
            ASSERT_NE(id, 0u);
            for (int a = 0; a < l.attachments; ++a) {
                ASSERT_NE(db_.CreateAttachment(fmt::format("a{}", a), 1, 10, id, "", 0, {}), 0u);
            }
            for (const auto& [type, date] : l.receipts) {
                ASSERT_NE(db_.CreateEnvelope("e", type, 0, date, l.sender, 0x20, id), 0u);
            }
            if (l.search) {
                ASSERT_TRUE(db_.AddLetterToSearch(id));
                ASSERT_TRUE(db_.UpdateLetterSearchReceivers(id));
            }
        }
        ASSERT_TRUE(fill.Commit());
        // A letter whose sender is no contact, written past the foreign keys.
        SQLite::Database other(Path(), SQLite::OPEN_READWRITE, 5000);
        // SQLite enforces foreign keys per connection and by default leaves them off, so this
        // connection can store a sender that is missing from contacts. The row goes into the class
        // with sender_known 0.
        other.exec(fmt::format("INSERT INTO letters ( id, reg_number, creation_date, folder_id, sender_id, type,"
                               " subject, message, flags ) VALUES ( 11, '6', 1000, {}, {}, 1, 'Акт', 'm', 0 );",
                               kInbox, kUnknownSender));
        folder_ = db_.CreateFolder("Проекты", 5, 0);
        ASSERT_NE(folder_, 0u);
        // Moves letter 8 out of the inbox through the ordinary update, so the new folder starts
        // with exactly one letter and the inbox keeps eight.
        ASSERT_TRUE(db_.UpdateLetter(8, "4", 1000, folder_, 0x20, 0, "Смета", std::string("m"), 0, {}));
    }

    std::string Path() const { return dir_.File("cv.db"); }

    // Declared before the database, so that the database is destroyed first, while its directory
    // is still there.
    TempDir dir_;
    Db db_;
    uint32_t folder_ = 0;
};

TEST_F(FolderCountsTest, ListsAndCountsEqualTheFolderWalk)
{
    // Needed for the comparison to mean anything: without the side tables both halves of the test
    // would run the same plain statements.
    ASSERT_TRUE(db_.HasSortKeys());
    EXPECT_EQ(StaleCounts(db_.GetDatabase()), 0);
    ExpectListsMatch(db_, "with counts");
    // Without the side tables the same statements are walked and sorted.
    sort_keys::Drop(db_.GetDatabase());
    // The tables went away through the raw connection, not a method of Db, and the Db has to
    // notice that before it builds its next statement.
    ASSERT_FALSE(db_.HasSortKeys());
    ExpectListsMatch(db_, "without counts");
}

// The list's first page in every order and filter comes from an index: no
// cache table is built for it.
TEST_F(FolderCountsTest, FolderListsNeedNoCache)
{
    for (uint32_t orderBy : kOrders) {
        for (uint32_t filterBy : kFilters) {
            // The filter allows the cache, so its absence afterwards shows that it wasn't needed,
            // not that it was forbidden.
            auto filter = MakeFilter(kInbox, orderBy, false, true, filterBy);
            db_.GetLettersCount(filter);
            db_.GetLetters(filter, LettersPack{0, 30});
            EXPECT_FALSE(DbSearch().IsCacheExist(db_, *filter)) << orderBy << " " << filterBy;
        }
    }
    // Temporary tables are visible to their own connection alone, so this has to ask through db_;
    // a second connection would report 0 in any case.
    EXPECT_EQ(QueryInt(db_.GetDatabase(), "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'letters_cache'"), 0);
}

struct WriteCase {
    const char* name;
    // Gets the id of the extra folder as an argument, because SetUp creates that folder anew for
    // each test, long after the cases were listed.
    std::function<void(Db&, uint32_t folder)> write;
};

class FolderCountsWriteTest : public FolderCountsTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(FolderCountsWriteTest, WriteKeepsThemExact)
{
    GetParam().write(db_, folder_);
    // The counts are checked ahead of the lists, so a failure here points to the bookkeeping and
    // one only below points to the list statements.
    EXPECT_EQ(StaleCounts(db_.GetDatabase()), 0);
    ExpectListsMatch(db_, GetParam().name);
}

// The first attachment id of the letter, or 0 if it has none. For letter 3 either of its two will
// do, as the case wants one of them to remain.
uint32_t AttachmentOf(Db& db, uint32_t letter)
{
    const auto ids = db.GetAttachmentIdsByLetterId(letter);
    return ids.empty() ? 0 : ids.front();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderCountsWriteTest,
    ::testing::Values(
        WriteCase{"LetterSaved",
                  [](Db& db, uint32_t) {
                      DbSavepoint save(db, "Save");
                      // The letter enters its class as one without attachments and changes class
                      // when the next statement adds one, so the counts are moved twice inside the
                      // savepoint.
                      const uint32_t id = db.CreateLetter("1", 5, kInbox, 0x40, 1, "Новое", std::string("m"), 0, {});
                      ASSERT_NE(db.CreateAttachment("a", 1, 1, id, "", 0, {}), 0u);
                      ASSERT_NE(db.CreateEnvelope("e", 1, 0, 1, 0x40, 0x20, id), 0u);
                      ASSERT_TRUE(db.AddLetterToSearch(id));
                      ASSERT_TRUE(save.Commit());
                  }},
        WriteCase{"LetterMoved",
                  [](Db& db, uint32_t folder) {
                      // Changes the folder alone: both the old and the new folder have to follow,
                      // with the unread and attachment parts of the class unchanged.
                      ASSERT_TRUE(db.UpdateLetter(3, "10", 1000, folder, 0x30, 6, "Отчёт", std::string("m"), 0, {}));
                  }},
        WriteCase{"LetterMovedAndRead",
                  [](Db& db, uint32_t) {
                      // Folder and type change in one statement: letter 4 leaves inbox, unread for
                      // outbox, read. Handling the two one after the other could touch a class it
                      // never belonged to.
                      ASSERT_TRUE(db.UpdateLetter(4, "11", 1000, kOutbox, 0x10, 0, "Смета", std::string("m"), 0, {}));
                  }},
        WriteCase{"LetterDeletedWithItsAttachments",
                  [](Db& db, uint32_t) { ASSERT_EQ(db.Exec("DELETE FROM letters WHERE id = 3;"), 1); }},
        WriteCase{"LetterRead",
                  [](Db& db, uint32_t) {
                      // Takes one letter out of each unread type, 1 to 0 and 6 to 5; types other
                      // than 1 and 6 count as read.
                      ASSERT_TRUE(db.UpdateLetterContent(2, 0, "Акт", std::string("m"), 0, {}));
                      ASSERT_TRUE(db.UpdateLetterContent(10, 5, "Отчёт", std::string("m"), 0, {}));
                  }},
        WriteCase{"LetterUnread",
                  [](Db& db, uint32_t) { ASSERT_TRUE(db.UpdateLetterContent(1, 6, "Отчёт", std::string("m"), 0, {})); }},
        WriteCase{"LetterEncrypted",
                  [](Db& db, uint32_t) {
                      // The type stays 0 and the attachment stays in place, so rewriting the
                      // content and the crypt data must leave the counts as they are.
                      ASSERT_TRUE(db.UpdateLetterContent(1, 0, "Отчёт", Bytes{1, 2, 3}, 4, Bytes{9}));
                      ASSERT_TRUE(db.UpdateAttachmentCryptData(AttachmentOf(db, 1), 4, Bytes{9}));
                  }},
        WriteCase{"FirstAttachmentAdded",
                  [](Db& db, uint32_t) { ASSERT_NE(db.CreateAttachment("a", 1, 1, 2, "", 0, {}), 0u); }},
        WriteCase{"OneOfTwoAttachmentsRemoved",
                  [](Db& db, uint32_t) { ASSERT_TRUE(db.DeleteAttachment(AttachmentOf(db, 3))); }},
        WriteCase{"LastAttachmentRemoved",
                  [](Db& db, uint32_t) { ASSERT_TRUE(db.DeleteAttachment(AttachmentOf(db, 4))); }},
        WriteCase{"AttachmentMovedToAnotherLetter",
                  [](Db& db, uint32_t) { ASSERT_TRUE(db.UpdateAttachmentLetterId(AttachmentOf(db, 1), 5)); }},
        WriteCase{"AttachmentsBatch",
                  [](Db& db, uint32_t) {
                      // Two attachments for letter 6, which had none, in one call: the letter must
                      // change class once, not once per attachment.
                      ASSERT_TRUE(db.CreateAttachments({DbAttachmentRow{0, "x", 1, 1, 6, "", 0, {}},
                                                        DbAttachmentRow{0, "y", 1, 1, 6, "", 0, {}}}));
                  }},
        WriteCase{"SenderChanged",
                  [](Db& db, uint32_t) {
                      // From one contact to another: the class stays the same, but the letter's
                      // place in the sender order moves from "Абрамов" to "Иванов".
                      ASSERT_TRUE(db.UpdateLetter(5, "", 1000, kInbox, 0x30, 0, "Акт", std::string("m"), 0, {}));
                  }},
        WriteCase{"UnknownSenderBecomesAContact",
                  [](Db& db, uint32_t) { ASSERT_NE(db.CreateContact(kUnknownSender, "Яковлев", false), 0u); }},
        WriteCase{"ContactRenamed",
                  [](Db& db, uint32_t) {
                      // Ends the name shared by 0x10 and 0x30, so their letters are no longer
                      // merged in the sender order; no count changes. The search rows are brought
                      // up to date by the separate call that follows.
                      ASSERT_TRUE(db.UpdateContact(0x30, "Борисов", false));
                      ASSERT_TRUE(db.UpdateLetterSearchContacts({0x30}));
                  }},
        WriteCase{"SearchRowAdded", [](Db& db, uint32_t) { ASSERT_TRUE(db.AddLetterToSearch(5)); }},
        WriteCase{"SearchRowDeleted",
                  [](Db& db, uint32_t) { ASSERT_EQ(db.Exec("DELETE FROM letters_search WHERE rowid = 2;"), 1); }},
        WriteCase{"SearchRefilled", [](Db& db, uint32_t) { ASSERT_TRUE(db.RefillLetterSearch()); }},
        WriteCase{"DeferredSearchGroup",
                  [](Db& db, uint32_t) {
                      // Deferring begins before the savepoint and ends after it, and the flush
                      // comes before the commit, so the search rows it writes belong to the same
                      // group as their letters.
                      ASSERT_TRUE(db.DeferSearch());
                      {
                          DbSavepoint group(db, "Bulk");
                          for (int i = 0; i < 3; ++i) {
                              // The types come out as 0, 1, 0 and the first letter alone gets an
                              // attachment, so the three fall into three classes: read with,
                              // unread without and read without.
                              const uint32_t id = db.CreateLetter("7", 9, kInbox, 0x20, i % 2, "Пакет", std::string("m"), 0, {});
                              ASSERT_NE(id, 0u);
                              if (i == 0) {
                                  ASSERT_NE(db.CreateAttachment("a", 1, 1, id, "", 0, {}), 0u);
                              }
                              ASSERT_TRUE(db.AddLetterToSearch(id));
                          }
                          ASSERT_TRUE(db.FlushSearch());
                          ASSERT_TRUE(group.Commit());
                      }
                      db.EndDeferredSearch();
                  }},
        WriteCase{"FolderDeleted", [](Db& db, uint32_t folder) { ASSERT_TRUE(db.DeleteFolder(folder)); }},
        WriteCase{"Clear", [](Db& db, uint32_t) { ASSERT_TRUE(db.Clear()); }},
        WriteCase{"RolledBackSavepoint",
                  [](Db& db, uint32_t) {
                      // Never committed, so leaving the scope undoes an added attachment, a move
                      // and a deletion. The counts changed along with them and have to return to
                      // their earlier values too.
                      DbSavepoint undone(db, "Undone");
                      ASSERT_NE(db.CreateAttachment("a", 1, 1, 2, "", 0, {}), 0u);
                      ASSERT_TRUE(db.UpdateLetter(1, "10", 1000, kOutbox, 0x10, 1, "Отчёт", std::string("m"), 0, {}));
                      ASSERT_EQ(db.Exec("DELETE FROM letters WHERE id = 4;"), 1);
                  }},
        WriteCase{"FolderEmptiedLetterByLetter",
                  [](Db& db, uint32_t) {
                      // The ids are fetched once, before the first deletion, so the loop doesn't
                      // read a folder that is shrinking. Letter 11 is among them, which empties
                      // the class of unknown senders as well.
                      for (uint32_t id : db.GetLettersIdsByFolderId(kInbox)) {
                          ASSERT_EQ(db.Exec(fmt::format("DELETE FROM letters WHERE id = {};", id)), 1);
                      }
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// What a build that does not know the counts writes: plain statements over
// its own connection; the triggers in the file keep them exact.
TEST_F(FolderCountsTest, WritesOfAConnectionThatDoesNotKnowThemKeepThemExact)
{
    {
        SQLite::Database older(Path(), SQLite::OPEN_READWRITE, 5000);
        // This setting belongs to the connection, not to the file, so the second connection has to
        // turn it on for itself.
        older.exec("PRAGMA foreign_keys=ON;");
        // Touches each part of the class: letter 50 arrives unread and then gains an attachment, 2
        // becomes read, 1 changes folder, 4 loses its one attachment and 6 goes. Sender 16 is
        // contact 0x10.
        older.exec(
            "INSERT INTO letters ( id, reg_number, creation_date, folder_id, sender_id, type, subject, message, flags )"
            " VALUES ( 50, '7', 1, 1, 16, 1, 'x', 'y', 0 );"
            "INSERT INTO attachments ( name, date, size, letter_id ) VALUES ( 'a', 1, 1, 50 );"
            "UPDATE letters SET type = 0 WHERE id = 2;"
            "UPDATE letters SET folder_id = 2 WHERE id = 1;"
            "DELETE FROM attachments WHERE letter_id = 4;"
            "DELETE FROM letters WHERE id = 6;");
    }
    // Writes from elsewhere must not make the open Db take its side tables for missing, or the
    // lists below would be answered without them.
    EXPECT_TRUE(db_.HasSortKeys());
    EXPECT_EQ(StaleCounts(db_.GetDatabase()), 0);
    ExpectListsMatch(db_, "after the other connection's writes");
}

// A store written without the counts, or with the sort keys of an earlier
// layout, gets them made and filled at the next read-write open.
TEST_F(FolderCountsTest, ReadWriteOpenMakesAndFillsThem)
{
    // First the side tables are dropped if asked, then the damage, if there is one, runs as SQL on
    // what remains.
    struct Case {
        const char* name;
        bool dropped;
        const char* damage;
    };
    // In the last case the missing trigger marks the counts as incomplete, and the added 5 checks
    // that the open counts afresh: putting back the trigger alone would leave the wrong numbers.
    const Case cases[] = {
        {"Missing", true, nullptr},
        // The sort keys as an earlier build made them, without the counts.
        {"EarlierLayout", true,
         "CREATE TABLE letters_sort_keys( letter_id INTEGER PRIMARY KEY, folder_id, sending_date, receiving_date,"
         " in_search, receivers ); INSERT INTO letters_sort_keys( letter_id, folder_id ) SELECT id, folder_id FROM"
         " letters;"},
        {"CountTriggerMissing", false, "DROP TRIGGER letters_sort_keys_count_update;"},
        {"AttachmentTriggerMissing", false, "DROP TRIGGER letters_sort_keys_attachment_delete;"},
        {"CountsWrong", false,
         "UPDATE letters_sort_keys_counts SET n = n + 5; DROP TRIGGER letters_sort_keys_count_delete;"},
    };
    // The cases share one file and build on each other: the reopening at the end of a pass
    // restores the tables for the next one to damage. Letter 4 is gone after the first pass, so
    // its deletion does nothing later.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Db older;
        ASSERT_TRUE(older.Open(Path(), false));
        if (c.dropped) {
            // Has to come before the damage: the earlier layout creates letters_sort_keys, which
            // would fail while the current table of that name exists.
            sort_keys::Drop(older.GetDatabase());
        }
        if (c.damage != nullptr) {
            older.GetDatabase().exec(c.damage);
        }
        // A single missing trigger is enough for the tables to count as absent, because some
        // writes would then pass them by.
        EXPECT_FALSE(older.HasSortKeys());
        // Writes while they are missing or partly kept.
        older.GetDatabase().exec("UPDATE letters SET folder_id = 2, type = 1 WHERE id = 1; DELETE FROM attachments "
                                 "WHERE letter_id = 3; DELETE FROM letters WHERE id = 4;");
        ASSERT_NE(older.CreateAttachment("a", 1, 1, 2, "", 0, {}), 0u);
        // Until they are repaired, the lists must still be right, answered from the letters alone.
        ExpectListsMatch(older, std::string(c.name) + " before the open");

        Db reopened;
        ASSERT_TRUE(reopened.Open(Path(), false));
        EXPECT_TRUE(reopened.HasSortKeys());
        // Making the tables leaves the schema version at its current value.
        EXPECT_EQ(reopened.GetIntPragma("user_version"), kSchemaVersion);
        EXPECT_EQ(StaleCounts(reopened.GetDatabase()), 0);
        ExpectListsMatch(reopened, c.name);
    }
}

// Letters of contacts that share a name are merged by id in the sender order;
// a contact renamed to a name of another, or away from it, changes that.
TEST_F(FolderCountsTest, SenderOrderFollowsSharedNames)
{
    // Starting with 0x10 and 0x30 both "Иванов": the first rename pairs 0x30 with 0x20, the second
    // leaves no shared name, the third pairs 0x20 with 0x30 again, and the fourth gives three
    // contacts one name.
    for (const auto& [id, name] :
         {std::pair<uint32_t, const char*>{0x30, "Петров"}, {0x30, "Юрьев"}, {0x20, "Юрьев"}, {0x10, "Юрьев"}}) {
        ASSERT_TRUE(db_.UpdateContact(id, name, false));
        ExpectListsMatch(db_, fmt::format("contact {} named {}", id, name));
    }
    // Names made unique inside a savepoint that is rolled back: shared again.
    ASSERT_TRUE(db_.UpdateContact(0x10, "Иванов", false));
    ASSERT_TRUE(db_.UpdateContact(0x30, "Иванов", false));
    ExpectListsMatch(db_, "shared again");
    {
        DbSavepoint undone(db_, "Undone");
        ASSERT_TRUE(db_.UpdateContact(0x30, "Борисов", false));
        // Reads the list while the names are unique, so whatever the Db may remember from it has
        // to be dropped when the rollback makes them shared again.
        ExpectListsMatch(db_, "unique inside the savepoint");
    }
    ExpectListsMatch(db_, "after the rollback");
    // Another connection's rename.
    {
        SQLite::Database other(Path(), SQLite::OPEN_READWRITE, 5000);
        // Contact 16 is 0x10; it now shares its name with 0x40 and no longer with 0x30. The change
        // bypasses the methods of db_, which has to learn of it from the database itself.
        other.exec("UPDATE contacts SET name = 'Абрамов' WHERE id = 16;");
    }
    ExpectListsMatch(db_, "renamed by another connection");
}

} // namespace
} // namespace cv::db::testing
