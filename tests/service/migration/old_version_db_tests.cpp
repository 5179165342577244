/*
 * Checks how OldVersionDb opens and reads an old-edition database. A test typically builds
 * "ms4.db" with OldDbWriter in the fixture's temporary directory, lets the writer go out of scope
 * so that its connection is closed, then opens the same path with OldVersionDb and compares the
 * rows, counts and log lines. Results alone can't tell a failed query from an empty table, so
 * failure tests also search the log. A LogCapture sees only what is written after its
 * construction, so it has to be created just before the calls it judges. Two parameterized suites
 * cover refused opens and page boundaries; the other tests cover single reader rules.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <vector>

#include "migration/old_version_db.h"
#include "old_store_test_util.h"
#include "pipe_release.h"

namespace cv {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new test::LogDirEnvironment);

using test::LogCapture;
using test::OldDbLayout;
using test::OldDbWriter;

class OldVersionDbTest : public test::OldStoreTest {};

// One way for Open to fail. The prepare function gets the plain database path, while Open gets
// that path with pathSuffix appended, so the two can differ.
struct OpenFailureCase {
    const char* name;
    std::function<void(const std::string& dbPath)> prepare;
    // With ".d/ms4.db" the path becomes "ms4.db.d/ms4.db", whose parent directory doesn't exist
    // because that case prepares nothing.
    std::string pathSuffix; // appended to the database path given to Open
    // Matched as a substring of the log, so a case can leave out the variable rest of the line,
    // such as SQLite's own error text.
    const char* logged;
    bool absent = false; // nothing lies at the path, and Open must leave it so
};

class OldVersionDbOpenFailure : public OldVersionDbTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OldVersionDbOpenFailure, IsRefusedWithItsLogLine)
{
    const auto& param = GetParam();
    // A fatal assertion inside a prepare function returns only from that function, so the test
    // body still goes on to Open.
    param.prepare(DbPath());
    const std::string path = DbPath() + param.pathSuffix;
    LogCapture log;
    OldVersionDb db;
    // Must exist before Open is called: opening a FIFO for reading blocks until a writer appears,
    // and a reader that does so would never reach the expectations below.
    test::PipeRelease release(path);
    EXPECT_FALSE(db.Open(path));
    EXPECT_FALSE(release.Released()) << "Open waited on a named pipe";
    EXPECT_TRUE(log.Contains(param.logged)) << log.Text();
    // SQLite creates a missing file when opened with its create flag, so a refusal alone doesn't
    // prove that the disk was left untouched.
    if (param.absent) {
        EXPECT_FALSE(std::filesystem::exists(path)) << "Open must never create a file";
    }
}

// Takes a pointer to the member to clear. The other tables and user version 0 stay as they are by
// default, so the one missing table is the only reason left for Open to refuse.
OldDbLayout Without(bool OldDbLayout::*table)
{
    OldDbLayout layout;
    layout.*table = false;
    return layout;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OldVersionDbOpenFailure,
    ::testing::Values(
        OpenFailureCase{"MissingFile", [](const std::string&) {}, "", "Failed to open database: ", true},
        OpenFailureCase{"MissingDirectory", [](const std::string&) {}, ".d/ms4.db", "Failed to open database: ", true},
        OpenFailureCase{"VersionThree", [](const std::string& p) { OldDbWriter(p, OldDbLayout{.userVersion = 3}); }, "",
                        "Failed to migrate from database version 3. Expected version: 0"},
        OpenFailureCase{"VersionMinusOne", [](const std::string& p) { OldDbWriter(p, OldDbLayout{.userVersion = -1}); },
                        "", "Failed to migrate from database version -1. Expected version: 0"},
        OpenFailureCase{
            "NotADatabase",
            [](const std::string& p) { test::WriteBytes(p, std::string(4096, 'x') + "not an sqlite file"); }, "",
            "Failed to get int pragma: "},
        OpenFailureCase{"EmptyFile", [](const std::string& p) { test::WriteBytes(p, ""); }, "", "has no table FOLDER"},
        OpenFailureCase{"NamedPipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "",
                        "is not a regular file"},
        OpenFailureCase{"NoFolderTable",
                        [](const std::string& p) { OldDbWriter(p, Without(&OldDbLayout::folderTable)); }, "",
                        "has no table FOLDER"},
        OpenFailureCase{"NoDocumentTable",
                        [](const std::string& p) { OldDbWriter(p, Without(&OldDbLayout::documentTable)); }, "",
                        "has no table DOCUMENT"},
        OpenFailureCase{"NoAttachmentTable",
                        [](const std::string& p) { OldDbWriter(p, Without(&OldDbLayout::attachmentTable)); }, "",
                        "has no table ATTACHMENT"},
        OpenFailureCase{"NoRecipientTable",
                        [](const std::string& p) { OldDbWriter(p, Without(&OldDbLayout::recipientTable)); }, "",
                        "has no table RECIPIENT"},
        OpenFailureCase{"RecipientIsAView",
                        [](const std::string& p) {
                            OldDbWriter w(p, Without(&OldDbLayout::recipientTable));
                            // The view has the right name and can be selected from, so a check by
                            // name alone, or by a trial query, would accept it. Only a check that
                            // the object is a table refuses it.
                            w.Exec("CREATE VIEW RECIPIENT AS SELECT * FROM ATTACHMENT;");
                        },
                        "", "has no table RECIPIENT"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OldVersionDbTest, OpensOnlyOnceAndKeepsItsPath)
{
    // The unnamed writer is destroyed at the end of this statement, which leaves a finished,
    // closed file for Open.
    OldDbWriter(DbPath(), {});
    OldVersionDb db;
    EXPECT_EQ(db.GetPath(), "");
    ASSERT_TRUE(db.Open(DbPath()));
    EXPECT_EQ(db.GetPath(), DbPath());
    LogCapture log;
    // Even the same path is refused while a database is open. The checks after it show that the
    // first connection and its path survive the refusal.
    EXPECT_FALSE(db.Open(DbPath()));
    EXPECT_TRUE(log.Contains("Database is already open"));
    EXPECT_EQ(db.GetPath(), DbPath());
    EXPECT_EQ(db.GetIntPragma("user_version"), 0);
}

TEST_F(OldVersionDbTest, ConnectionIsReadOnly)
{
    OldDbWriter(DbPath(), {});
    OldVersionDb db;
    ASSERT_TRUE(db.Open(DbPath()));
    // A statement that would write fails at its step, which is logged and reads as no row.
    LogCapture log;
    EXPECT_EQ(db.GetIntPragma("user_version = 5"), 0);
    EXPECT_TRUE(log.Contains("SQL 'PRAGMA user_version = 5;' stmt step failed: ")) << log.Text();
    // Open refuses versions other than 0, so success here shows that the 5 never reached the file.
    OldVersionDb again;
    ASSERT_TRUE(again.Open(DbPath())) << "the file's version must be unchanged";
}

TEST_F(OldVersionDbTest, EmptyTablesGiveZeroCountsAndEmptyLists)
{
    OldDbWriter(DbPath(), {});
    OldVersionDb db;
    ASSERT_TRUE(db.Open(DbPath()));
    EXPECT_EQ(db.GetLettersCount(), 0);
    EXPECT_EQ(db.GetAttachmentsCount(), 0);
    EXPECT_EQ(db.GetEnvelopesCount(), 0);
    EXPECT_TRUE(db.GetFolders().empty());
    EXPECT_TRUE(db.GetLetters({0, 100}).empty());
    EXPECT_TRUE(db.GetAttachments({0, 100}).empty());
    // GetEnvelopes is overloaded: a LettersPack asks for a page of the table, a plain number for
    // the envelopes of one letter.
    EXPECT_TRUE(db.GetEnvelopes(LettersPack{0, 100}).empty());
    EXPECT_TRUE(db.GetContacts().empty());
}

TEST_F(OldVersionDbTest, ReadsEveryColumnByNameWhateverTheColumnOrder)
{
    {
        OldDbWriter w(DbPath(), {}); // extra columns, DOCUMENT's first
        w.AddFolder(3, "Входящие", 2, 1);
        w.AddLetter(7, 45, "12/3", -5, 3, "Тема", "1A2B3C4D0", "Узел", 0x91);
        // Both numbers need more than 32 bits. A size cut to 32 bits would read back as 705032704
        // instead of 5000000000.
        w.AddAttachment(8, 7, 1700000000123LL, 5000000000LL, "a\\b.bin", "отчёт.pdf");
        w.AddRecipient(9, 7, "env.name", 1600000000, "ws", "wg", "Имя");
        // Puts real values into columns the reader ignores, so that reading by position would
        // bring in wrong data and not just NULLs.
        w.Exec("UPDATE DOCUMENT SET GUID = 'x', PRIORITY = 3;");
    }
    OldVersionDb db;
    ASSERT_TRUE(db.Open(DbPath()));

    const auto folders = db.GetFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].id, 3);
    EXPECT_EQ(folders[0].name, "Входящие");
    EXPECT_EQ(folders[0].type, 2);
    EXPECT_EQ(folders[0].parent_id, 1);

    const auto letters = db.GetLetters({0, 10});
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(letters[0].id, 7u);
    EXPECT_EQ(letters[0].reg_number, 45u);
    EXPECT_EQ(letters[0].reg_number_string, "12/3");
    EXPECT_EQ(letters[0].creation_time, -5);
    EXPECT_EQ(letters[0].parent_id, 3u);
    EXPECT_EQ(letters[0].name, "Тема");
    EXPECT_EQ(letters[0].idwg, "1A2B3C4D0");
    EXPECT_EQ(letters[0].ws_name, "Узел");
    EXPECT_EQ(letters[0].flag, 0x91u);

    const auto attachments = db.GetAttachmentsByLetterId(7);
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].id, 8u);
    EXPECT_EQ(attachments[0].parent_id, 7u);
    EXPECT_EQ(attachments[0].create_time, 1700000000123LL);
    EXPECT_EQ(attachments[0].size, 5000000000ULL);
    EXPECT_EQ(attachments[0].relative_internal_path, "a\\b.bin");
    EXPECT_EQ(attachments[0].file_name, "отчёт.pdf");
    // 8 is the attachment's own ID, so an empty result shows that the lookup goes by PARENT_ID.
    EXPECT_TRUE(db.GetAttachmentsByLetterId(8).empty());

    const auto envelopes = db.GetEnvelopes(7u);
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(envelopes[0].id, 9u);
    EXPECT_EQ(envelopes[0].parent_id, 7u);
    EXPECT_EQ(envelopes[0].trans_env_file_name, "env.name");
    EXPECT_EQ(envelopes[0].pack_time, 1600000000);
    EXPECT_EQ(envelopes[0].idws, "ws");
    EXPECT_EQ(envelopes[0].idwg, "wg");
    EXPECT_EQ(envelopes[0].wsname, "Имя");
    EXPECT_TRUE(db.GetEnvelopes(8u).empty());
}

TEST_F(OldVersionDbTest, NullsReadAsZeroAndEmptyAndWideValuesKeepTheirLowBits)
{
    {
        OldDbWriter w(DbPath(), {});
        // An INTEGER PRIMARY KEY would replace this NULL with a fresh row id; the id 0 expected
        // below relies on ID being an ordinary column.
        w.Exec("INSERT INTO DOCUMENT (ID) VALUES (NULL);");
        // 4294967301 is 2^32 + 5 and keeps 5; 4294967296 is 2^32 and keeps 0; -1 becomes
        // 0xFFFFFFFF. SQLite converts the non-numeric text 'abc' to 0.
        w.Exec("INSERT INTO DOCUMENT (ID, REGNUMBER, FLAG, PARENT_ID) VALUES (4294967301, 'abc', -1, 4294967296);");
        // Folder fields are signed, so the same cut gives other values: 4294967295 reads as -1 and
        // 2147483648 as INT32_MIN.
        w.Exec("INSERT INTO FOLDER (ID, TYPE, PARENT_ID) VALUES (4294967295, 2147483648, NULL);");
    }
    OldVersionDb db;
    ASSERT_TRUE(db.Open(DbPath()));
    const auto letters = db.GetLetters({0, 10});
    ASSERT_EQ(letters.size(), 2u);
    EXPECT_EQ(letters[0].id, 0u);
    EXPECT_EQ(letters[0].name, "");
    EXPECT_EQ(letters[0].idwg, "");
    EXPECT_EQ(letters[0].creation_time, 0);
    EXPECT_EQ(letters[1].id, 5u);
    EXPECT_EQ(letters[1].reg_number, 0u);
    EXPECT_EQ(letters[1].flag, 0xFFFFFFFFu);
    EXPECT_EQ(letters[1].parent_id, 0u);
    const auto folders = db.GetFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].id, -1);
    EXPECT_EQ(folders[0].type, INT32_MIN);
    EXPECT_EQ(folders[0].parent_id, 0);
}

// Pages of each of the three paged tables, at and around their boundaries.
enum class Table { Letters, Attachments, Envelopes };

struct PageCase {
    Table table;
    // A zero-based row offset, not a page number: with ids 1 to 7, start 3 and count 3 give 4, 5,
    // 6.
    uint64_t start;
    uint64_t count;
    std::vector<uint32_t> ids;
};

class OldVersionDbPaging : public OldVersionDbTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(OldVersionDbPaging, ReturnsTheRowsOfThePage)
{
    {
        OldDbWriter w(DbPath(), {});
        // The three tables get the same ids, so one expected list serves whichever table the case
        // names.
        for (uint32_t id = 1; id <= 7; ++id) {
            w.AddLetter(id, 0, "", 0, 1, "", "", "", 0);
            w.AddAttachment(id, 1, 0, 0, "", "");
            w.AddRecipient(id, 1, "", 0, "", "", "");
        }
    }
    OldVersionDb db;
    ASSERT_TRUE(db.Open(DbPath()));
    const auto& p = GetParam();
    const LettersPack pack{p.start, p.count};
    std::vector<uint32_t> ids;
    switch (p.table) {
        case Table::Letters:
            for (const auto& row : db.GetLetters(pack)) ids.push_back(row.id);
            break;
        case Table::Attachments:
            for (const auto& row : db.GetAttachments(pack)) ids.push_back(row.id);
            break;
        case Table::Envelopes:
            for (const auto& row : db.GetEnvelopes(pack)) ids.push_back(row.id);
            break;
    }
    EXPECT_EQ(ids, p.ids);
}

// Repeats the same eight pages for each table: full pages, a short last page, a start exactly at
// the row count (7) and far past it, a count of 0, which must give nothing and not everything, the
// whole table, and the last row alone.
std::vector<PageCase> PageCases()
{
    std::vector<PageCase> cases;
    for (const Table t : {Table::Letters, Table::Attachments, Table::Envelopes}) {
        cases.push_back({t, 0, 3, {1, 2, 3}});
        cases.push_back({t, 3, 3, {4, 5, 6}});
        cases.push_back({t, 6, 3, {7}});
        cases.push_back({t, 7, 3, {}});
        cases.push_back({t, 100, 3, {}});
        cases.push_back({t, 0, 0, {}});
        cases.push_back({t, 0, 7, {1, 2, 3, 4, 5, 6, 7}});
        cases.push_back({t, 6, 1, {7}});
    }
    return cases;
}

// Without a name function the tests are numbered in order, eight to a table: 0 to 7 are letters, 8
// to 15 attachments, 16 to 23 envelopes.
INSTANTIATE_TEST_SUITE_P(Cases, OldVersionDbPaging, ::testing::ValuesIn(PageCases()));

// Body files read ahead: the rows of one name with their letters, then those rows by row id,
// more of them than one statement takes.
TEST_F(OldVersionDbTest, RowsOfANameAreFoundAndReadBackByRowId)
{
    constexpr uint32_t kRows = 1200;
    {
        OldDbWriter w(DbPath(), {});
        // One transaction for all the inserts; otherwise SQLite would commit each row separately,
        // which is much slower.
        w.Begin();
        for (uint32_t id = 1; id <= kRows; ++id) {
            // Every third row gets another name, so the matching row ids have gaps (1, 2, 4, 5,
            // 7). Parent and size are derived from the id, which lets a row read back be tied to
            // its origin.
            w.AddAttachment(id, 5000 + id, 0, id, "Files\\" + std::to_string(id), id % 3 == 0 ? "a.doc" : "blank.txt");
        }
        w.Commit();
    }
    OldVersionDb db;
    ASSERT_TRUE(db.Open(DbPath()));
    const auto named = db.GetAttachmentRowIdsNamed("blank.txt");
    ASSERT_TRUE(named.has_value());
    // 1200 - 400 = 800 rows keep the name.
    ASSERT_EQ(named->size(), kRows - kRows / 3);
    std::vector<int64_t> rowIds;
    for (const auto& [letter, rowId] : *named) rowIds.push_back(rowId);
    const auto rows = db.GetAttachmentsByRowIds(rowIds);
    ASSERT_EQ(rows.size(), named->size());
    // Compares by position, so the rows must come back in the order of the requested row ids, also
    // across the statements that the list is split into.
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].file_name, "blank.txt");
        EXPECT_EQ(rows[i].parent_id, (*named)[i].first);
        EXPECT_EQ(rows[i].size, rows[i].id);
    }
    EXPECT_TRUE(db.GetAttachmentsByRowIds({}).empty());
    // A name without rows gives a present but empty list, as opposed to an optional without a
    // value.
    EXPECT_TRUE(db.GetAttachmentRowIdsNamed("none.txt")->empty());
}

TEST_F(OldVersionDbTest, ContactsListRecipientGroupsByNameThenDocumentGroupsByName)
{
    {
        OldDbWriter w(DbPath(), {});
        // Inserted out of name order, so that the expected list can't come from insertion order.
        w.AddRecipient(1, 1, "", 0, "ws2", "wg2", "Борис");
        w.AddRecipient(2, 1, "", 0, "ws1", "wg1", "Анна");
        w.AddRecipient(3, 2, "", 0, "ws1", "wg1", "Анна"); // same group
        w.AddRecipient(4, 2, "", 0, "ws3", "wg1", "Анна"); // other IDWS, other group
        w.AddLetter(1, 0, "", 0, 1, "", "wg9", "Яков", 0);
        w.AddLetter(2, 0, "", 0, 1, "", "wg1", "Анна", 0);
        w.AddLetter(3, 0, "", 0, 1, "", "wg9", "Яков", 0);
    }
    OldVersionDb db;
    ASSERT_TRUE(db.Open(DbPath()));
    const auto rows = db.GetContacts();
    std::vector<std::string> seen;
    for (const auto& r : rows) seen.push_back(r.idws + "|" + r.idwg + "|" + r.name);
    // Five groups from seven rows: recipients 2 and 3 merge, as do letters 1 and 3. Document
    // groups have no IDWS, so "|wg1|Анна" stays beside the recipient groups with the same IDWG and
    // name.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"ws1|wg1|Анна", "ws3|wg1|Анна", "ws2|wg2|Борис", "|wg1|Анна", "|wg9|Яков"}));
}

TEST_F(OldVersionDbTest, MissingColumnEmptiesTheWholeListAndLogs)
{
    {
        // Open checks for tables, not for their columns, so this cut-down ATTACHMENT gets past it
        // and the failure shows up only when rows are read.
        OldDbWriter w(DbPath(), OldDbLayout{.attachmentTable = false});
        w.Exec("CREATE TABLE ATTACHMENT (ID INTEGER, PARENT_ID INTEGER);");
        w.Exec("INSERT INTO ATTACHMENT VALUES (1, 1), (2, 1);");
        w.Exec("ALTER TABLE RECIPIENT RENAME COLUMN WSNAME TO WS;");
        w.AddLetter(1, 0, "", 0, 1, "", "wg", "Имя", 0);
        w.Exec("INSERT INTO RECIPIENT (ID, PARENT_ID, IDWS, IDWG, WS) VALUES (1, 1, 'ws', 'wg', 'Имя');");
    }
    OldVersionDb db;
    ASSERT_TRUE(db.Open(DbPath()));
    LogCapture log;
    // Counting needs none of the missing columns and still gives 2, so the empty lists below come
    // from the failed read and not from an empty table.
    EXPECT_EQ(db.GetAttachmentsCount(), 2);
    EXPECT_TRUE(db.GetAttachments({0, 10}).empty());
    EXPECT_TRUE(db.GetAttachmentsByLetterId(1).empty());
    EXPECT_TRUE(log.Contains("Failed to select attachments: ")) << log.Text();
    EXPECT_TRUE(db.GetEnvelopes(LettersPack{0, 10}).empty());
    EXPECT_TRUE(log.Contains("Failed to select envelopes: "));
    // The document rows of the second statement are dropped with the first's failure.
    EXPECT_TRUE(db.GetContacts().empty());
    EXPECT_TRUE(log.Contains("Failed to select contacts: "));
}

TEST_F(OldVersionDbTest, StepErrorKeepsTheRowsReadBeforeIt)
{
    // At over 100 bytes a row the table spans many 4096-byte pages, which leaves plenty of intact
    // rows ahead of the damaged page.
    constexpr uint32_t kRows = 3000;
    {
        OldDbWriter w(DbPath(), {});
        w.Begin();
        for (uint32_t id = 1; id <= kRows; ++id) {
            w.AddLetter(id, 0, "", 0, 1, std::string(100, 'x'), "", "", 0);
        }
        w.Commit();
    }
    // Damage the table's last page: the scan reads the intact pages, then fails.
    const auto size = std::filesystem::file_size(DbPath());
    {
        // Opening for both input and output keeps the contents; output alone would truncate the
        // file.
        std::fstream f(DbPath(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size - 4096));
        // 0xA5 is not a valid type byte for a b-tree page, so SQLite reports corruption when the
        // scan gets there.
        const std::string junk(4096, '\xA5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    OldVersionDb db;
    ASSERT_TRUE(db.Open(DbPath()));
    LogCapture log;
    const auto rows = db.GetLetters({0, kRows});
    EXPECT_GT(rows.size(), 0u);
    EXPECT_LT(rows.size(), kRows);
    // The rows kept must be an unbroken run from id 1, with nothing skipped or repeated before the
    // error.
    for (uint32_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].id, i + 1);
    EXPECT_TRUE(log.Contains("SQL 'SELECT * FROM DOCUMENT LIMIT 0, 3000;' stmt step failed: ")) << log.Text();
}

} // namespace
} // namespace cv
