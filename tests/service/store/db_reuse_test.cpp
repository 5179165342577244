// The connection's kept prepared statements and its deferred search rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/letters_filter.h"
#include "db_test_util.h"
#include "store/db.h"

namespace cv::db::testing {
namespace {

// Bound during static initialisation, so Instance() has run before main starts a test. Nothing
// reads the reference, hence maybe_unused.
[[maybe_unused]] auto& kLogEnv = LogDirEnvironment::Instance();

// The tests use this folder id without creating the folder, so they rely on an opened store
// accepting it for letters and as a parent.
constexpr uint32_t kInbox = 1;
// Contact ids are chosen by the caller and CreateContact returns the same id. Ivanov (16) sorts
// before Petrov (32), which the tests that order by id depend on.
constexpr uint32_t kIvanov = 0x10;
constexpr uint32_t kPetrov = 0x20;

// Message bodies come back as bytes; this turns them into text that can be formatted and compared.
std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Rebuilds a table through another connection with its columns in reverse order behind a new
// first column: a statement prepared before reads every column from another place afterwards.
void RebuildReversed(const std::string& path, const std::string& table)
{
    SQLite::Database other(path, SQLite::OPEN_READWRITE);
    std::vector<std::string> names;
    std::vector<std::string> decls;
    // Of the table_info columns, 1 is the name, 2 the declared type and 5 the primary key
    // position, 0 for a column outside the key. Stepping to the end also finishes the read, so it
    // does not stand in the way of the DROP below.
    SQLite::Statement info(other, fmt::format("PRAGMA table_info({})", table));
    while (info.executeStep()) {
        const std::string name = info.getColumn(1).getString();
        names.push_back(name);
        // Only name, type and primary key are carried over; defaults, NOT NULL, references and
        // indexes are not. The key must be a single column, because two PRIMARY KEY clauses in one
        // table are an error.
        decls.push_back(fmt::format("{} {}{}", name, info.getColumn(2).getString(),
                                    info.getColumn(5).getInt() != 0 ? " PRIMARY KEY" : ""));
    }
    // Only the declarations are reversed. The names keep their old order and serve both the INSERT
    // list and the SELECT, so values are matched by name. Columns id, name, removed become added,
    // removed, name, id: id moves from index 0 to 3.
    std::reverse(decls.begin(), decls.end());
    const std::string columns = fmt::format("{}", fmt::join(names, ", "));
    other.exec("PRAGMA foreign_keys=OFF");
    // One transaction around the swap: other connections see the old table or the finished one,
    // never the moment when the name is missing.
    other.exec("BEGIN");
    other.exec(
        fmt::format("CREATE TABLE {}_rebuilt ( added TEXT DEFAULT 'added', {} )", table, fmt::join(decls, ", ")));
    other.exec(fmt::format("INSERT INTO {0}_rebuilt ( {1} ) SELECT {1} FROM {0}", table, columns));
    other.exec(fmt::format("DROP TABLE {}", table));
    other.exec(fmt::format("ALTER TABLE {0}_rebuilt RENAME TO {0}", table));
    other.exec("COMMIT");
}

// Gives each test a new store file holding two contacts. The tests drive db_ through its own
// methods and check the outcome with raw SQL, either on the same connection or through a second
// one opened on path_.
class DbReuseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db_.Open(path_, false));
        ASSERT_EQ(db_.CreateContact(kIvanov, "Иванов", false), kIvanov);
        ASSERT_EQ(db_.CreateContact(kPetrov, "Петров", false), kPetrov);
    }

    // Creates a letter in the inbox with fixed values for the other fields. It makes no search row
    // itself; tests that search call AddLetterToSearch with the returned id. The check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    uint32_t AddLetter(const std::string& subject, const std::string& body, uint32_t sender = kIvanov)
    {
        const uint32_t id = db_.CreateLetter("12", 1000, kInbox, sender, 1, subject, body, 0, Bytes{7, 8});
        EXPECT_NE(id, 0u);
        return id;
    }

    // Runs on the connection of db_, so it also sees changes of a transaction that is still open.
    int64_t Count(const std::string& sql) { return QueryInt(db_.GetDatabase(), sql); }

    // The order of these members matters: path_ is built from dir_, and destruction runs
    // backwards, so db_ goes before the directory its file lies in.
    TempDir dir_;
    std::string path_ = dir_.File("cv.db");
    Db db_;
};

// Reads use statements kept from earlier calls; a table rebuilt meanwhile (by another
// connection) must not make them read the wrong columns.
TEST_F(DbReuseTest, KeptReadsFollowATableRebuiltWithOtherColumnOrder)
{
    const uint32_t letter = AddLetter("Тема", "Текст письма");
    // Number fields get clearly different values (2000, 77, 3), so a read that takes a
    // neighbouring column changes the text compared below.
    const uint32_t attachment = db_.CreateAttachment("отчёт.pdf", 2000, 77, letter, "/ext/a", 3, Bytes{1});
    const uint32_t envelope = db_.CreateEnvelope("env-1", 1, 2, 3000, kIvanov, kPetrov, letter);
    const uint32_t folder = db_.CreateFolder("Проекты", 5, kInbox);
    ASSERT_TRUE(db_.CreateParameter("test.value", 42));
    ASSERT_NE(attachment, 0u);
    ASSERT_NE(envelope, 0u);
    ASSERT_NE(folder, 0u);

    // Pairs a table with a read that flattens its result into one string, so a single comparison
    // covers every field the read prints.
    struct Case {
        const char* table;
        std::function<std::string()> read;
    };
    const std::vector<Case> cases{
        {"letters",
         [&] {
             const auto r = db_.GetLetter(letter, true);
             return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", r.id, r.reg_number, r.creation_date, r.folder_id,
                                r.sender_id, r.type, r.subject, Text(r.message), r.flags, r.crypt_data.size());
         }},
        {"attachments",
         [&] {
             const auto r = db_.GetAttachment(attachment);
             return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", r.id, r.name, r.date, r.size, r.letter_id, r.external_path,
                                r.flags, r.crypt_data.size());
         }},
        {"envelopes",
         [&] {
             const auto r = db_.GetEnvelope(envelope);
             return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", r.id, r.name, r.type, r.receiver_type, r.date, r.sender_id,
                                r.receiver_id, r.letter_id);
         }},
        {"folders",
         [&] {
             const auto r = db_.GetFolder(folder);
             return fmt::format("{}|{}|{}|{}", r.id, r.name, r.type, r.parent_id);
         }},
        {"contacts",
         [&] {
             std::string text;
             for (const auto& r : db_.GetContacts()) text += fmt::format("{}|{}|{};", r.id, r.name, r.removed);
             return text;
         }},
        {"params", [&] { return std::to_string(db_.GetParameter("test.value")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        const std::string before = c.read();
        // Guards against an empty comparison: a read that found nothing would give only zeros and
        // separators, such as "0||0|0", and would look the same before and after the rebuild.
        ASSERT_NE(before.find_first_not_of("0|;"), std::string::npos) << before;
        RebuildReversed(path_, c.table);
        // Confirms through db_ that the rebuild took effect: the added column is now the first
        // one.
        EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE cid = 0 AND name = 'added'",
                                    c.table)),
                  1);
        EXPECT_EQ(c.read(), before);
        // Read a second time, because the first read after the rebuild may still differ from the
        // ones that reuse its statement.
        EXPECT_EQ(c.read(), before);
    }
}

TEST_F(DbReuseTest, KeptStatementsComeBackClean)
{
    // A parameter left unbound stands for NULL: a value bound at an earlier use must not stay.
    const uint32_t parent = db_.CreateFolder("С родителем", 5, kInbox);
    // Must follow the folder with a parent: if the earlier binding stayed, this row would get
    // parent_id 1 instead of NULL. Parent 0 means no parent.
    const uint32_t root = db_.CreateFolder("Без родителя", 5, 0);
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM folders WHERE id = {} AND parent_id = {}", parent, kInbox)), 1);
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM folders WHERE id = {} AND parent_id IS NULL", root)), 1);
    const uint32_t letter = AddLetter("s", "b");
    const uint32_t linked = db_.CreateAttachment("a", 1, 1, letter, "/ext/a", 0, {});
    // Again the row without links comes second, so that the letter id and path bound for the first
    // attachment would show up here if they were kept. Letter id 0 is stored as NULL.
    const uint32_t loose = db_.CreateAttachment("b", 1, 1, 0, "", 0, {});
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM attachments WHERE id = {} AND letter_id = {} AND "
                                "external_path = '/ext/a'",
                                linked, letter)),
              1);
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM attachments WHERE id = {} AND letter_id IS NULL AND "
                                "external_path IS NULL",
                                loose)),
              1);

    // A statement that failed works again at its next use.
    EXPECT_EQ(db_.CreateContact(kIvanov, "Дубль", false), 0u);
    // The insert before it failed on an id already taken and returned 0; the same call with a free
    // id has to succeed.
    EXPECT_EQ(db_.CreateContact(0x30, "Сидоров", false), 0x30u);
    // No contact has this id, so the update reports failure, and the next one must still work.
    EXPECT_FALSE(db_.UpdateContact(0x99, "Никто", false));
    EXPECT_TRUE(db_.UpdateContact(0x30, "Сидоров-Петров", false));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM contacts WHERE name = 'Сидоров-Петров'"), 1);

    // A read that stopped after its first row must not keep the connection on an old snapshot
    // of the file: another connection's commit is seen at once.
    ASSERT_EQ(db_.GetLetter(letter, false).id, letter);
    // Three contacts: the two from SetUp and 0x30. The rejected duplicate added none.
    ASSERT_EQ(db_.GetContacts().size(), 3u);
    {
        SQLite::Database other(path_, SQLite::OPEN_READWRITE);
        other.exec(fmt::format("INSERT INTO letters ( reg_number, creation_date, folder_id, sender_id, type, flags ) "
                               "VALUES ( '13', 1, {}, {}, 1, 0 )",
                               kInbox, kIvanov));
    }
    // One letter from AddLetter and one written by the other connection.
    EXPECT_EQ(db_.GetLettersCount(), 2u);
}

TEST_F(DbReuseTest, StatementInUseIsNotHandedOutTwice)
{
    const std::string sql = "SELECT id FROM contacts ORDER BY id;";
    const std::vector<int64_t> all{kIvanov, kPetrov};
    // Kept beyond the inner scopes only to compare addresses at the end; they are not
    // dereferenced.
    SQLite::Statement* first = nullptr;
    SQLite::Statement* second = nullptr;
    {
        auto outer = db_.Prepare(sql);
        first = outer.get();
        ASSERT_TRUE(outer->executeStep());
        EXPECT_EQ(outer->getColumn(0).getInt64(), all[0]);
        {
            // The same text while the first is half read: a statement of its own.
            auto inner = db_.Prepare(sql);
            second = inner.get();
            EXPECT_NE(inner.get(), outer.get());
            std::vector<int64_t> ids;
            while (inner->executeStep()) ids.push_back(inner->getColumn(0).getInt64());
            EXPECT_EQ(ids, all);
        }
        // The inner query has run to its end by now. The outer one still continues with its second
        // row, so the two do not share a position.
        ASSERT_TRUE(outer->executeStep());
        EXPECT_EQ(outer->getColumn(0).getInt64(), all[1]);
        EXPECT_FALSE(outer->executeStep());
    }
    // Given back, one of them is handed out next, from its first row again.
    auto again = db_.Prepare(sql);
    // Either statement is accepted, as the test does not fix which returned one is reused first.
    EXPECT_TRUE(again.get() == first || again.get() == second);
    ASSERT_TRUE(again->executeStep());
    EXPECT_EQ(again->getColumn(0).getInt64(), all[0]);
}

TEST_F(DbReuseTest, ThreadsShareTheConnectionsStatements)
{
    const uint32_t letter = AddLetter("Общее", "Текст");
    // The threads count wrong results here, and the main thread makes the one assertion after
    // joining them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run; letter and
        // wrong are references and stay alive until the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // The expected values hold throughout: the letter and the two contacts are not
                // touched, and the only parameter written is a different one from the one read.
                if (db_.GetLetter(letter, true).subject != "Общее" || db_.GetContacts().size() != 2 ||
                    db_.GetParameter("migration.state") != 1) {
                    ++wrong;
                }
                // Only thread 0 writes, switching the value between 0 and 1, so reads of the other
                // threads mix with updates on the same connection.
                if (t == 0 && !db_.UpdateParameter("encryption.all_letters", i % 2)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// Deferred search rows

std::vector<std::string> SearchRows(Db& db)
{
    std::vector<std::string> rows;
    // The typeof columns are there because getString returns the same text for NULL and for an
    // empty string; without them such a difference between two indexes would go unnoticed.
    SQLite::Statement stmt(
        db.GetDatabase(), "SELECT rowid, reg_number, subject, message, sender, receivers, attachments, typeof(message),"
                          " typeof(receivers), typeof(attachments) FROM letters_search ORDER BY rowid");
    while (stmt.executeStep()) {
        std::string row;
        for (int i = 0; i < stmt.getColumnCount(); ++i) row += stmt.getColumn(i).getString() + "|";
        rows.push_back(row);
    }
    return rows;
}

// Returns the ids of rows in which some column has a word starting with the given one. The quotes
// make it a string rather than query syntax, and the star asks for a prefix: beta is sent as
// "beta"*. The word must not contain a double quote itself.
std::vector<int64_t> Matches(Db& db, const std::string& word)
{
    SQLite::Statement stmt(db.GetDatabase(),
                           "SELECT rowid FROM letters_search WHERE letters_search MATCH ? ORDER BY rowid");
    stmt.bind(1, "\"" + word + "\"*");
    std::vector<int64_t> ids;
    while (stmt.executeStep()) ids.push_back(stmt.getColumn(0).getInt64());
    return ids;
}

// The same changes with direct and with deferred search rows, in one transaction like a
// bulk group: the index ends up the same.
TEST(DbDeferredSearchTest, FlushedRowsEqualDirectOnes)
{
    // What one run leaves behind: the full index rows, the ids found for each word, and how many
    // rows the index table gained before the flush.
    struct Outcome {
        std::vector<std::string> rows;
        std::map<std::string, std::vector<int64_t>> matches;
        int64_t indexedBeforeFlush = -1;
    };
    // Each run starts from its own new store, so both give out the same ids and their rows can be
    // compared directly. In order: old is 1, gone is 2, first takes 2 again, second is 3 and third
    // is 4.
    auto run = [](bool deferred) {
        TempDir dir;
        Db db;
        EXPECT_TRUE(db.Open(dir.File("cv.db"), false));
        db.CreateContact(kIvanov, "Иванов", false);
        db.CreateContact(kPetrov, "Петров", false);
        auto letter = [&](const std::string& subject, const std::string& body) {
            return db.CreateLetter("5", 1000, kInbox, kIvanov, 1, subject, body, 0, {});
        };
        // Indexed before the deferral: its kept row starts from the index.
        const uint32_t old = letter("старое", "прежний");
        EXPECT_TRUE(db.AddLetterToSearch(old));
        // Removed behind the index's back: its row stays until the id is given out again.
        const uint32_t gone = letter("удалённое", "призрак");
        EXPECT_TRUE(db.AddLetterToSearch(gone));
        // Deletes the letter with plain SQL, which leaves its search row in place. The index
        // therefore holds 2 rows when it is counted next.
        db.Exec(fmt::format("DELETE FROM letters WHERE id = {}", gone));
        const int64_t indexed = QueryInt(db.GetDatabase(), "SELECT COUNT(*) FROM letters_search");

        if (deferred) {
            EXPECT_TRUE(db.DeferSearch());
            EXPECT_TRUE(db.IsSearchDeferred());
        }
        EXPECT_NE(db.Exec("BEGIN IMMEDIATE"), -1);
        const uint32_t first = letter("первое", "alpha");
        // The freed id 2 is given out again, so adding this letter has to replace the leftover
        // row; a search for the deleted letter's text finds nothing at the end.
        EXPECT_EQ(first, gone);
        EXPECT_TRUE(db.AddLetterToSearch(first));
        const uint32_t second = letter("второе", "");
        EXPECT_TRUE(db.AddLetterToSearch(second));
        // Makes Petrov a receiver of letter 3, so the later rename has a row to change.
        EXPECT_NE(db.CreateEnvelope("e", 1, 0, 1, kIvanov, kPetrov, second), 0u);
        EXPECT_TRUE(db.UpdateLetterSearchReceivers(second));
        EXPECT_NE(db.CreateAttachment("report.pdf", 1, 1, second, "", 0, {}), 0u);
        EXPECT_TRUE(db.UpdateLetterSearchAttachments(second));
        // Changed after its search update without another one: the row keeps the earlier value.
        EXPECT_NE(db.CreateAttachment("late.doc", 1, 1, second, "/x", 0, {}), 0u);
        // A batch of attachments writes the rows of its letters itself.
        EXPECT_TRUE(db.CreateAttachments({DbAttachmentRow{0, "batch.doc", 1, 1, first, "/y", 0, {}}}));
        // Replaces the body "alpha" after it was added to the search, so in the end only "beta"
        // and "gamma" may lead to letter 2.
        EXPECT_TRUE(db.UpdateLetterContent(first, 1, "первое", std::string("beta gamma"), 0, {}));
        EXPECT_TRUE(db.UpdateLetterSearchText(first));
        EXPECT_TRUE(db.UpdateLetterContent(old, 1, "старое", std::string("новый текст"), 0, {}));
        EXPECT_TRUE(db.UpdateLetterSearchText(old));
        // A letter without a row fails either way.
        EXPECT_FALSE(db.UpdateLetterSearchText(9999));
        EXPECT_FALSE(db.AddLetterToSearch(9999));
        {
            // Leaving the scope without completing the savepoint undoes the new letter and the
            // changed body. Search rows written or kept inside must go with them: neither "delta"
            // nor "epsilon" may be found later.
            DbSavepoint undone(db, "Undone");
            EXPECT_TRUE(db.AddLetterToSearch(letter("отменённое", "delta")));
            EXPECT_TRUE(db.UpdateLetterContent(second, 1, "второе", std::string("epsilon"), 0, {}));
            EXPECT_TRUE(db.UpdateLetterSearchText(second));
        }
        // Renamed contacts rewrite rows in the index itself.
        EXPECT_TRUE(db.UpdateContact(kPetrov, "Петров-Водкин", false));
        EXPECT_TRUE(db.UpdateLetterSearchContacts({kPetrov}));
        // Added after the rename, so in the deferred run its row is the only one still waiting
        // when the index is counted.
        const uint32_t third = letter("третье", "zeta");
        EXPECT_TRUE(db.AddLetterToSearch(third));

        Outcome outcome;
        outcome.indexedBeforeFlush = QueryInt(db.GetDatabase(), "SELECT COUNT(*) FROM letters_search") - indexed;
        // Runs before COMMIT so that the index rows are committed together with their letters. The
        // direct run calls it too and expects success with nothing kept.
        EXPECT_TRUE(db.FlushSearch());
        EXPECT_NE(db.Exec("COMMIT"), -1);
        db.EndDeferredSearch();
        EXPECT_FALSE(db.IsSearchDeferred());
        db.Exec("INSERT INTO letters_search ( letters_search ) VALUES ( 'integrity-check' )");
        // Nothing temporary may be left on the connection once the deferral has ended.
        EXPECT_EQ(QueryInt(db.GetDatabase(), "SELECT COUNT(*) FROM sqlite_temp_master"), 0);
        outcome.rows = SearchRows(db);
        for (const char* word : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "report", "late", "batch",
                                 "Водкин", "призрак", "прежний", "новый", "Иванов"}) {
            outcome.matches[word] = Matches(db, word);
        }
        return outcome;
    };
    const Outcome direct = run(false);
    const Outcome deferred = run(true);
    EXPECT_EQ(deferred.rows, direct.rows);
    EXPECT_EQ(deferred.matches, direct.matches);
    // The deferral did defer, and the result is the one intended.
    // (the rename flushed what was kept before it; the last letter waits for the flush)
    EXPECT_EQ(deferred.indexedBeforeFlush, 1);
    // The direct run has rows 1 to 4 by then, less the 2 counted at the start. The deferred run
    // has only rows 1 to 3, which gives 1.
    EXPECT_EQ(direct.indexedBeforeFlush, 2);
    // The letters old, first, second and third; the one in the undone savepoint has no row.
    EXPECT_EQ(direct.rows.size(), 4u);
    EXPECT_EQ(direct.matches.at("beta"), std::vector<int64_t>{2});
    EXPECT_TRUE(direct.matches.at("alpha").empty());
    // This attachment was created without a following search update, so its name stays out of the
    // row in both runs.
    EXPECT_TRUE(direct.matches.at("late").empty());
    EXPECT_EQ(direct.matches.at("batch"), std::vector<int64_t>{2});
    EXPECT_TRUE(direct.matches.at("delta").empty());
    EXPECT_TRUE(direct.matches.at("epsilon").empty());
    EXPECT_TRUE(direct.matches.at("призрак").empty());
    EXPECT_EQ(direct.matches.at("report"), std::vector<int64_t>{3});
    EXPECT_EQ(direct.matches.at("Водкин"), std::vector<int64_t>{3});
    EXPECT_EQ(direct.matches.at("новый"), std::vector<int64_t>{1});
}

TEST_F(DbReuseTest, DeferredRowsAreSearchedAndDroppedWithTheIndex)
{
    // Builds a filter for a phrase within the inbox, the folder AddLetter uses.
    auto phrase = [](const std::string& text) {
        auto filter = std::make_shared<LettersFilter>();
        filter->folderId = kInbox;
        filter->searchPhrase = text;
        return filter;
    };
    ASSERT_TRUE(db_.DeferSearch());
    ASSERT_NE(db_.Exec("BEGIN IMMEDIATE"), -1);
    const uint32_t kept = AddLetter("omega", "первый текст");
    ASSERT_TRUE(db_.AddLetterToSearch(kept));
    // Both kinds of search read the kept rows too.
    EXPECT_EQ(Ids(db_.GetLetters(phrase("первый"), LettersPack{0, 10})), std::vector<uint32_t>{kept});
    ASSERT_TRUE(db_.AddLetterToSearch(AddLetter("omega", "другой")));
    // Both letters have the subject "omega" and neither has been flushed explicitly, so the count
    // has to include kept rows.
    EXPECT_EQ(db_.GetLettersCount(phrase("omega")), 2u);

    // A refill builds every row from the letters: a row kept before it must not come back.
    ASSERT_TRUE(db_.UpdateLetterContent(kept, 1, "omega", std::string("второй текст"), 0, {}));
    ASSERT_TRUE(db_.UpdateLetterSearchText(kept));
    // Changes the letter without updating its search row: the kept row still says "второй текст"
    // while the letter says "третий текст".
    ASSERT_TRUE(db_.UpdateLetterContent(kept, 1, "omega", std::string("третий текст"), 0, {}));
    ASSERT_TRUE(db_.RefillLetterSearch());
    // If the refill had left the kept row in place, this flush would write the older text over the
    // new one and the next check would find no row.
    ASSERT_TRUE(db_.FlushSearch());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters_search WHERE message = 'третий текст'"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters_search"), 2);

    // Clearing the store drops the kept rows with the index's.
    ASSERT_TRUE(db_.AddLetterToSearch(AddLetter("psi", "текст")));
    ASSERT_TRUE(db_.Clear());
    // The row of the "psi" letter was kept just before Clear; flushing now must not bring it back
    // into the emptied index.
    ASSERT_TRUE(db_.FlushSearch());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters_search"), 0);
    ASSERT_NE(db_.Exec("COMMIT"), -1);
    db_.EndDeferredSearch();
}

} // namespace
} // namespace cv::db::testing
