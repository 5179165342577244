// Creation of a new store, upgrades from every older schema and opening
// failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>

#include "db_test_util.h"
#include "store/db.h"

namespace cv::db::testing {
namespace {

// Drives Db::Open against store files in known states and reads the result back through Db and
// through raw SQLite connections. BuildOldStore writes a file as versions 1 to 4 left it, and the
// upgrade tests open such a file and expect schema version 5 with the old rows intact. The failure
// cases first put something unusable at the path, then check the returned false, the log text and
// the unchanged bytes. Later tests cover read-only and closed stores, synced commits and two
// connections that write at once. Prepared files are closed by their raw connection before Db
// opens them.
[[maybe_unused]] auto& kLogEnv = LogDirEnvironment::Instance();

// Rows that a new store must hold in params. An upgraded version 4 store may differ from them,
// since it brings its own migration.state of 0.
const std::map<std::string, int> kDefaultParams = {
    {"migration.state", 1},
    {"migration.skipped", 0},
    {"migration.stats.total_letters", 0},
    {"migration.stats.drafts", 0},
    {"migration.stats.encrypted_skipped", 0},
    {"migration.stats.skipped_from_omitted_folders", 0},
    {"encryption.mandatory_state", 0},
    {"encryption.all_letters", 1},
    {"encryption.stats.successfully_processed_letters", 0},
};

// Builds a store file as an earlier build left it at `version`, with a few
// letters whose ids have gaps.
void BuildOldStore(const std::string& path, int version)
{
    // A plain SQLite connection is used so that no schema code of Db runs on the file. It closes
    // on return, which leaves the file free for the test to open.
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA foreign_keys=ON;");
    // Tables may name parents that are created later, because SQLite resolves a foreign key when
    // rows change and not when the table is made. The three folders get ids 1, 2 and 3 from the
    // empty table.
    db.exec("CREATE TABLE letters(id INTEGER PRIMARY KEY, reg_number TEXT NOT NULL, creation_date INTEGER NOT NULL,"
            " folder_id INTEGER NOT NULL, sender_id INTEGER NOT NULL, type INTEGER, subject TEXT, message TEXT,"
            " FOREIGN KEY(sender_id) REFERENCES contacts(id) ON DELETE RESTRICT ON UPDATE RESTRICT,"
            " FOREIGN KEY(folder_id) REFERENCES folders(id) ON DELETE CASCADE ON UPDATE RESTRICT);"
            "CREATE TABLE attachments(id INTEGER PRIMARY KEY, name TEXT NOT NULL, date INTEGER NOT NULL,"
            " size INTEGER NOT NULL, letter_id INTEGER,"
            " FOREIGN KEY(letter_id) REFERENCES letters(id) ON DELETE CASCADE ON UPDATE RESTRICT);"
            "CREATE TABLE envelopes(id INTEGER PRIMARY KEY, name TEXT, type INTEGER NOT NULL, receiver_type INTEGER,"
            " date INTEGER, sender_id INTEGER, receiver_id INTEGER, letter_id INTEGER NOT NULL,"
            " FOREIGN KEY(sender_id) REFERENCES contacts(id), FOREIGN KEY(receiver_id) REFERENCES contacts(id),"
            " FOREIGN KEY(letter_id) REFERENCES letters(id) ON DELETE CASCADE);"
            "CREATE TABLE contacts(id INTEGER PRIMARY KEY, name TEXT NOT NULL, removed BOOLEAN DEFAULT 0);"
            "CREATE TABLE folders(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type INTEGER NOT NULL, parent_id INTEGER,"
            " FOREIGN KEY(parent_id) REFERENCES folders(id) ON DELETE CASCADE ON UPDATE RESTRICT);"
            "CREATE INDEX letters_idx on letters(folder_id);"
            "CREATE INDEX envelopes_idx on envelopes(letter_id, type, sender_id);"
            "INSERT INTO folders(name, type) VALUES('Входящие', 0), ('Отправленные', 1), ('Удаленные', 2);");
    // The version blocks add up: version 4 runs this one, the search index block and the flags
    // block, while version 1 runs none of them.
    if (version >= 2) {
        db.exec("INSERT INTO folders(name, type) VALUES('Аудит', 3), ('Черновики', 4);");
    }
    // Letter ids 3, 10 and 11 differ from the row positions 1, 2 and 3, so a mix-up of the two
    // shows in the tests. Contact 2147483649 is 2^31 + 1 and does not fit a signed 32-bit integer.
    // Letter 10 is the one with envelopes and an attachment.
    db.exec("INSERT INTO contacts(id, name) VALUES(16, 'Иванов'), (32, 'Петров'), (2147483649, 'Сидоров');"
            "INSERT INTO letters(id, reg_number, creation_date, folder_id, sender_id, type, subject, message) VALUES"
            " (3, '17', 1000, 1, 16, 1, 'Отчёт о поставке', 'Текст первого письма'),"
            " (10, '18', 2000, 2, 32, 2, 'Квартальный план', 'Второе письмо с планом'),"
            " (11, '19', 3000, 2, 32, 2, 'Совещание', 'Приглашение');"
            "INSERT INTO envelopes(name, type, receiver_type, date, sender_id, receiver_id, letter_id) VALUES"
            " ('e1', 1, 0, 2100, 32, 16, 10), ('e2', 1, 1, 2100, 32, 2147483649, 10);"
            "INSERT INTO attachments(name, date, size, letter_id) VALUES('смета.xlsx', 5, 100, 10);");
    if (version >= 3) {
        // The index rows land at ROWIDs 1, 2 and 3 here, not at 3, 10 and 11. group_concat over no
        // rows yields NULL, so letters 3 and 11 get NULL for receivers and attachments.
        db.exec("CREATE INDEX contacts_idx on contacts(name);"
                "CREATE INDEX letters_idx2 on letters(creation_date);"
                "CREATE INDEX envelopes_idx2 on envelopes(letter_id, type, date);"
                "CREATE VIRTUAL TABLE letters_search USING FTS5(reg_number, subject, message, sender, receivers,"
                " attachments);"
                // Earlier builds filled the table without naming the ROWID.
                "INSERT INTO letters_search SELECT reg_number, subject, message,"
                " (SELECT name FROM contacts WHERE id = letters.sender_id),"
                " (SELECT group_concat(name, ' ') FROM contacts WHERE id IN"
                "   (SELECT receiver_id FROM envelopes WHERE type = 1 AND letter_id = letters.id)),"
                " (SELECT group_concat(name, ' ') FROM attachments WHERE letter_id = letters.id) FROM letters;");
    }
    if (version >= 4) {
        // ADD COLUMN without a default leaves NULL in the existing rows, and only letter 11 is
        // then given flags. migration.state is 0 here against a default of 1, so a test can tell a
        // kept value from a filled-in one.
        db.exec("ALTER TABLE letters ADD COLUMN flags INTEGER;"
                "ALTER TABLE attachments ADD COLUMN external_path TEXT;"
                "CREATE TABLE params(key TEXT NOT NULL PRIMARY KEY, value INTEGER NOT NULL);"
                "INSERT INTO params(key, value) VALUES('migration.state', 0);"
                "UPDATE letters SET flags = 2 WHERE id = 11;");
    }
    db.exec(fmt::format("PRAGMA user_version = {};", version));
}

TEST(DbSchemaTest, NewStoreHasCurrentSchemaAndPredefinedRows)
{
    TempDir dir;
    const std::string path = dir.File("cv.db");
    {
        Db db;
        ASSERT_TRUE(db.Open(path, false));
        EXPECT_EQ(db.GetIntPragma("user_version"), 5);
        EXPECT_EQ(db.GetPath(), path);

        const auto folders = db.GetFolders();
        ASSERT_EQ(folders.size(), 5u);
        const std::vector<std::string> names = {"Входящие", "Отправленные", "Удаленные", "Аудит", "Черновики"};
        // Ids count from 1 and types from 0, so "Аудит" at i = 3 has id 4 and type 3.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(folders[i].id, i + 1);
            EXPECT_EQ(folders[i].type, i);
            EXPECT_EQ(folders[i].name, names[i]);
            EXPECT_EQ(folders[i].parent_id, 0);
        }
        for (const auto& [key, value] : kDefaultParams) {
            EXPECT_EQ(db.GetParameter(key), value) << key;
        }
        auto& raw = db.GetDatabase();
        EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM params"), 9);
        for (const char* table : {"letters", "attachments", "envelopes", "contacts", "letters_search"}) {
            EXPECT_EQ(QueryInt(raw, fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
        }
        EXPECT_EQ(QueryInt(raw, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(QueryInt(raw, "PRAGMA temp_store"), 1);
    }
    // A second open of a current store changes nothing.
    Db again;
    ASSERT_TRUE(again.Open(path, false));
    EXPECT_EQ(again.GetFolders().size(), 5u);
    EXPECT_EQ(QueryInt(again.GetDatabase(), "SELECT COUNT(*) FROM params"), 9);
}

class DbUpgradeTest : public ::testing::TestWithParam<int> {};

TEST_P(DbUpgradeTest, OlderStoreIsUpgradedKeepingItsData)
{
    const int version = GetParam();
    TempDir dir;
    const std::string path = dir.File("cv.db");
    BuildOldStore(path, version);

    Db db;
    ASSERT_TRUE(db.Open(path, false));
    auto& raw = db.GetDatabase();
    EXPECT_EQ(db.GetIntPragma("user_version"), 5);

    // Folders: the predefined five, once each.
    const auto folders = db.GetFolders();
    // A version 1 store gains folders 4 and 5 in the upgrade. From version 2 on they are already
    // there and must not be added again.
    ASSERT_EQ(folders.size(), 5u);
    EXPECT_EQ(folders[3].name, "Аудит");
    EXPECT_EQ(folders[4].name, "Черновики");

    // Letters kept, with the new columns.
    EXPECT_EQ(db.GetLettersCount(), 3u);
    const DbLetterRow letter = db.GetLetter(10, true);
    EXPECT_EQ(letter.id, 10u);
    EXPECT_EQ(letter.reg_number, "18");
    EXPECT_EQ(letter.subject, "Квартальный план");
    EXPECT_EQ(std::string(letter.message.begin(), letter.message.end()), "Второе письмо с планом");
    EXPECT_TRUE(letter.crypt_data.empty());
    EXPECT_EQ(db.GetEnvelopes(10).size(), 2u);
    const auto attachments = db.GetAttachmentsByLetterId(10);
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].flags, 0u);
    // A version 4 store holds NULL in external_path, which has to read as an empty string.
    EXPECT_TRUE(attachments[0].external_path.empty());

    // Letters stored before the flags column count as having no flags.
    EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM letters WHERE flags IS NULL"), 0);
    const uint32_t encrypted = version >= 4 ? 1u : 0u;
    EXPECT_EQ(db.GetLettersCountByFlags(2, false), encrypted);
    // The second argument inverts the test: from version 4 the counts are 1 and 2, from earlier
    // versions 0 and 3. In SQL a NULL passes neither a bit test nor its negation, so a letter left
    // with NULL would be missing from both.
    EXPECT_EQ(db.GetLettersCountByFlags(2, true), 3u - encrypted);

    // Parameters: all nine; a value stored before the upgrade is kept.
    EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM params"), 9);
    // A default may only be added where the key is absent. Overwriting would turn the stored 0 of
    // a version 4 store into 1.
    EXPECT_EQ(db.GetParameter("migration.state"), version >= 4 ? 0 : 1);
    EXPECT_EQ(db.GetParameter("encryption.all_letters"), 1);

    // The search index holds each letter at its own id.
    EXPECT_EQ(QueryInts(raw, "SELECT rowid FROM letters_search ORDER BY rowid"), (std::vector<int64_t>{3, 10, 11}));
    // Stores of versions 3 and 4 arrive with letter 10 indexed at ROWID 2, so a hit at 10 shows
    // that the index was numbered anew.
    EXPECT_EQ(QueryInts(raw, "SELECT rowid FROM letters_search WHERE letters_search MATCH 'квартальн*'"),
              std::vector<int64_t>{10});
    EXPECT_EQ(QueryInts(raw, "SELECT rowid FROM letters_search WHERE receivers MATCH 'сидоров*'"),
              std::vector<int64_t>{10});
    EXPECT_EQ(QueryInts(raw, "SELECT rowid FROM letters_search WHERE attachments MATCH 'смета*'"),
              std::vector<int64_t>{10});
    // "Иванов" also receives letter 10, so a hit on letter 3 alone shows that sender and receivers
    // sit in their own columns.
    EXPECT_EQ(QueryInts(raw, "SELECT rowid FROM letters_search WHERE sender MATCH 'иванов*'"), std::vector<int64_t>{3});

    // The store works as a new one afterwards.
    const uint32_t id = db.CreateLetter("20", 4000, 1, 16, 0, "Новое", std::string("тело"), 0, {});
    // SQLite gives a new INTEGER PRIMARY KEY row the largest id plus one: 11 + 1.
    EXPECT_EQ(id, 12u);
    EXPECT_TRUE(db.AddLetterToSearch(id));
}

INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, DbUpgradeTest, ::testing::Values(1, 2, 3, 4),
                         [](const auto& info) { return "FromVersion" + std::to_string(info.param); });

TEST(DbSchemaTest, StoreOfNewerVersionOpensUnchanged)
{
    TempDir dir;
    const std::string path = dir.File("cv.db");
    {
        SQLite::Database raw(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        raw.exec("CREATE TABLE marker(x); PRAGMA user_version = 7;");
    }
    LogCapture log;
    Db db;
    ASSERT_TRUE(db.Open(path, false));
    EXPECT_EQ(db.GetIntPragma("user_version"), 7);
    // No letters table means that schema creation did not run, although the file lacks the tables
    // Db works with.
    EXPECT_EQ(QueryInt(db.GetDatabase(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'letters'"), 0);
    EXPECT_EQ(log.Text().find("ERROR"), std::string::npos) << log.Text();
}

struct OpenFailureCase {
    const char* name;
    std::function<void(const std::string&)> make;
    std::vector<const char*> logged;
};

class DbOpenFailureTest : public ::testing::TestWithParam<OpenFailureCase> {};

// The order matters: the obstacle is made first, its bytes are read next and the log capture
// starts last, so only the open can account for a difference or a message.
TEST_P(DbOpenFailureTest, FailsCleanly)
{
    TempDir dir;
    const std::string path = dir.File("cv.db");
    GetParam().make(path);
    std::string before;
    // The Directory case has no bytes to read, so `before` stays empty and the comparison at the
    // end is skipped.
    if (std::filesystem::is_regular_file(path)) {
        std::ifstream in(path, std::ios::binary);
        before.assign(std::istreambuf_iterator<char>(in), {});
    }
    LogCapture log;
    Db db;
    EXPECT_FALSE(db.Open(path, false));
    EXPECT_TRUE(db.GetPath().empty());
    EXPECT_TRUE(db.GetFolders().empty());
    EXPECT_EQ(db.GetLettersCount(), 0u);
    const std::string text = log.Text();
    for (const char* expected : GetParam().logged) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    if (!before.empty()) {
        std::ifstream in(path, std::ios::binary);
        const std::string after(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(after, before) << "a failed open must not change the file";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbOpenFailureTest,
    ::testing::Values(OpenFailureCase{"NotADatabase",
                                      [](const std::string& path) {
                                          // 34 characters written 200 times make 6800 bytes. A
                                          // file of zero bytes would be a valid empty database, so
                                          // there must be content. SQLite reads the file only when
                                          // a statement needs it, which is why the log speaks of a
                                          // failed update and not of a failed open.
                                          std::ofstream out(path, std::ios::binary);
                                          for (int i = 0; i < 200; ++i) out << "this is not an sqlite file at all ";
                                      },
                                      {"Database update 0 -> 5 failed", "Failed to update database: 0 -> 5"}},
                      OpenFailureCase{"NegativeVersion",
                                      [](const std::string& path) {
                                          SQLite::Database raw(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                                          raw.exec("PRAGMA user_version = -1;");
                                      },
                                      {"Unknown database version: -1", "Failed to update database: -1 -> 5"}},
                      OpenFailureCase{"Directory",
                                      [](const std::string& path) { std::filesystem::create_directory(path); },
                                      {"Failed to open database"}},
                      // A store at version 3 that already has the column step 3 adds.
                      OpenFailureCase{"FailingStep",
                                      [](const std::string& path) {
                                          BuildOldStore(path, 3);
                                          SQLite::Database raw(path, SQLite::OPEN_READWRITE);
                                          raw.exec("ALTER TABLE letters ADD COLUMN flags INTEGER;");
                                      },
                                      {"Database update 3 -> 5 failed", "Failed to update database: 3 -> 5"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each upgrade step commits on its own. Starting from 2, the step to 3 succeeds, then the step to
// 4 fails on the flags column planted below, and the open returns false with the file left at 3.
TEST(DbSchemaTest, FailedStepKeepsTheLastCompletedVersion)
{
    TempDir dir;
    const std::string path = dir.File("cv.db");
    BuildOldStore(path, 2);
    {
        SQLite::Database raw(path, SQLite::OPEN_READWRITE);
        raw.exec("ALTER TABLE letters ADD COLUMN flags INTEGER;");
    }
    Db db;
    EXPECT_FALSE(db.Open(path, false));
    // A raw read-only connection does the checking, because the failed Db has none to offer and
    // another read-write open would try the upgrade again.
    SQLite::Database raw(path, SQLite::OPEN_READONLY);
    // Step 2 committed together with its version; step 3 left nothing behind.
    EXPECT_EQ(QueryInt(raw, "PRAGMA user_version"), 3);
    EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'letters_search'"), 1);
    EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'params'"), 0);
}

TEST(DbSchemaTest, OpenTwiceKeepsTheFirstConnection)
{
    TempDir dir;
    Db db;
    ASSERT_TRUE(db.Open(dir.File("a.db"), false));
    LogCapture log;
    // The refusal has to come before the new path is touched: b.db must not appear, and the object
    // must go on serving a.db.
    EXPECT_FALSE(db.Open(dir.File("b.db"), false));
    EXPECT_NE(log.Text().find("Database is already open"), std::string::npos);
    EXPECT_EQ(db.GetPath(), dir.File("a.db"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("b.db")));
    EXPECT_EQ(db.GetFolders().size(), 5u);
}

TEST(DbSchemaTest, ReadOnlyOpenNeitherCreatesNorUpgrades)
{
    TempDir dir;
    Db missing;
    EXPECT_FALSE(missing.Open(dir.File("missing.db"), true));
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));

    const std::string path = dir.File("old.db");
    BuildOldStore(path, 2);
    Db db;
    // An old schema is acceptable for reading: the open succeeds at version 2 and leaves it there.
    ASSERT_TRUE(db.Open(path, true));
    EXPECT_EQ(db.GetIntPragma("user_version"), 2);
    EXPECT_EQ(db.GetLettersCount(), 3u);
    EXPECT_EQ(db.CreateFolder("x", 5, 0), 0u);
}

TEST(DbSchemaTest, ClosedDbReportsNeutralResults)
{
    Db db;
    // GetDatabase returns a reference and has nothing to refer to when closed, so it throws. The
    // calls below answer with -1, 0, false or an empty result instead.
    EXPECT_THROW(db.GetDatabase(), SQLite::Exception);
    EXPECT_EQ(db.Exec("SELECT 1"), -1);
    EXPECT_EQ(db.CreateFolder("x", 5, 0), 0u);
    EXPECT_FALSE(db.UpdateParameter("k", 1));
    EXPECT_EQ(db.GetLetter(1, true).id, 0u);
    EXPECT_TRUE(db.GetContacts().empty());
}

// A commit is on the disk when it returns (synced write-ahead log), whatever file was opened.
TEST(DbSchemaTest, EveryReadWriteConnectionSyncsItsCommits)
{
    const struct {
        const char* situation;
        int oldVersion; // 0: a new file
        bool reopen;
    } cases[] = {{"new file", 0, false}, {"reopened file", 0, true}, {"upgraded file", 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        TempDir dir;
        const std::string path = dir.File("cv.db");
        if (c.oldVersion > 0) {
            BuildOldStore(path, c.oldVersion);
        }
        // The inner connection closes at the end of this block, so the open below finds a finished
        // store of the current version.
        if (c.reopen) {
            Db first;
            ASSERT_TRUE(first.Open(path, false));
        }
        Db db;
        ASSERT_TRUE(db.Open(path, false));
        // synchronous belongs to the connection and is not saved in the file, so the Db itself
        // must be asked. The WAL journal mode is stored in the file, so an independent connection
        // can confirm it below.
        EXPECT_EQ(db.GetIntPragma("synchronous"), 2) << "FULL";
        SQLite::Database other(path, SQLite::OPEN_READONLY);
        EXPECT_EQ(other.execAndGet("PRAGMA journal_mode").getString(), "wal");
    }
}

TEST(DbSchemaTest, SecondConnectionWaitsForTheFirstWriter)
{
    TempDir dir;
    const std::string path = dir.File("cv.db");
    Db first;
    ASSERT_TRUE(first.Open(path, false));
    Db second;
    ASSERT_TRUE(second.Open(path, false));

    // An empty thread object may be destroyed freely, so an ASSERT that returns before the thread
    // starts does no harm.
    std::thread writer;
    {
        DbSavepoint savepoint(first, "Hold");
        ASSERT_NE(first.CreateFolder("held", 5, 0), 0u);
        ASSERT_TRUE(savepoint.Commit());
    }
    // While the first connection holds a write transaction, the second one's
    // write waits for it instead of failing at once.
    first.Exec("BEGIN IMMEDIATE;");
    // `done` is read while the thread runs and so must be atomic. `created` needs no such care: it
    // is read after join, which orders the accesses.
    std::atomic<bool> done{false};
    uint32_t created = 0;
    writer = std::thread([&] {
        created = second.CreateFolder("waiting", 5, 0);
        done = true;
    });
    // Give the writer a chance to meet the lock; with no busy timeout it would
    // fail and finish here.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    first.Exec("COMMIT;");
    writer.join();
    EXPECT_NE(created, 0u);
    // Five predefined folders plus "held" and "waiting", seen from the first connection.
    EXPECT_EQ(first.GetRootFolderNames().size(), 7u);
}

} // namespace
} // namespace cv::db::testing
