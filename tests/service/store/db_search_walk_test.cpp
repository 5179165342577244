// Phrase searches with many hits walk the folder in list order instead of reading and sorting
// every hit. Their answers (counts, pages in order) must be those of the statements that read
// and sort all hits, on a store of mixed letters, in every order, filter and search field.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/letters_filter.h"
#include "db_test_util.h"
#include "store/db.h"
#include "store/db_search.h"
#include "store/db_sort_keys.h"

namespace cv::db::testing {
namespace {

[[maybe_unused]] auto& kLogEnv = LogDirEnvironment::Instance();

constexpr uint32_t kInbox = 1;
constexpr uint32_t kOutbox = 2;
constexpr int kLetters = 3200;

// Senders share words (every name says "отдел") and two share a surname, so that the
// sender order has ties across contacts.
const std::pair<uint32_t, const char*> kContacts[] = {
    {0x10, "Петров отдел снабжения"}, {0x20, "Петров отдел кадров"}, {0x30, "Фёдоров отдел продаж"},
    {0x40, "Федоров отдел учёта"},    {0x50, "Абрамов отдел связи"}, {0x80000001u, "Яшин отдел охраны"},
};

// Every letter is built from a seeded generator: folders, unread types, equal dates, numbers
// of every length, receipts sent and not, attachments, words that most letters hold and words
// that few hold.
void FillStore(Db& db, uint32_t userFolder)
{
    std::mt19937 rng(2028);
    DbSavepoint fill(db, "Fill");
    for (const auto& [id, name] : kContacts) {
        ASSERT_NE(db.CreateContact(id, name, false), 0u);
    }
    const char* kinds[] = {"Отчёт", "Отчет", "Служебная записка", "План", "Справка"};
    const char* topics[] = {"о поставке оборудования", "по ремонту", "о ёлке", "за май", ""};
    for (int i = 0; i < kLetters; ++i) {
        const unsigned roll = rng() % 100;
        const uint32_t folder = roll < 72 ? kInbox : roll < 90 ? kOutbox : userFolder;
        const int32_t type = folder == kOutbox ? 2 : (rng() % 5 == 0 ? (rng() % 2 ? 1 : 6) : 0);
        const uint32_t sender = kContacts[rng() % std::size(kContacts)].first;
        const int64_t date = 1000 + static_cast<int64_t>(rng() % 900); // many letters share a date
        const std::string reg =
            rng() % 10 == 0 ? std::string() : fmt::format("{}-{}", folder == kInbox ? "ВХ" : "ИСХ", rng() % 3000);
        std::string subject = fmt::format("{} {}", kinds[rng() % std::size(kinds)], topics[rng() % std::size(topics)]);
        if (rng() % 5 != 0) subject = "Служебная " + subject;
        std::string body = rng() % 5 != 0 ? "Направляем документ о поставке оборудования." : "Прошу рассмотреть.";
        if (rng() % 80 == 0) body += " Требуется замена турбины.";
        const uint32_t id = db.CreateLetter(reg, date, folder, sender, type, subject, body, 0, {});
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(db.AddLetterToSearch(id));
        const int receivers = static_cast<int>(rng() % 3);
        for (int r = 0; r < receivers; ++r) {
            const bool sent = rng() % 4 != 0;
            const uint32_t to = kContacts[rng() % std::size(kContacts)].first;
            ASSERT_NE(db.CreateEnvelope("e", sent ? 1 : 0, 0, sent ? date + static_cast<int64_t>(rng() % 50) : 0,
                                        sender, to, id),
                      0u);
            if (sent && rng() % 2 == 0) {
                ASSERT_NE(db.CreateEnvelope("d", 2, 0, date + 100 + static_cast<int64_t>(rng() % 50), to, sender, id),
                          0u);
            }
        }
        if (receivers > 0) {
            ASSERT_TRUE(db.UpdateLetterSearchReceivers(id));
        }
        if (rng() % 5 != 0) {
            const int n = 1 + static_cast<int>(rng() % 2);
            for (int a = 0; a < n; ++a) {
                const std::string name = rng() % 4 == 0 ? "отчёт.pdf" : fmt::format("скан_{}.pdf", rng() % 100);
                ASSERT_NE(db.CreateAttachment(name, 1, 1, id, "", 0, {}), 0u);
            }
            ASSERT_TRUE(db.UpdateLetterSearchAttachments(id));
        }
    }
    ASSERT_TRUE(fill.Commit());
}

struct Reference {
    uint64_t count = 0;
    std::vector<uint32_t> list;
};

// The answer of the statements that read every hit and sort them: the count statement and
// the whole list in order.
Reference ReadAndSortAllHits(Db& db, const std::shared_ptr<LettersFilter>& filter)
{
    using namespace internal;
    const auto join = std::make_shared<JoinForOrderModule>(filter);
    const auto where = std::make_shared<WhereModule>(filter, std::make_shared<FilterModule>(filter),
                                                     std::make_shared<SearchModule>(filter));
    Reference reference;
    auto count = GetStmt(db, "{};", {std::make_shared<SelectModule>(true, join, filter), where});
    if (count->executeStep()) reference.count = static_cast<uint64_t>(count->getColumn(0).getInt64());
    auto list = GetStmt(
        db, "{};", {std::make_shared<SelectModule>(false, join, filter), where, std::make_shared<OrderModule>(filter)});
    while (list->executeStep()) reference.list.push_back(static_cast<uint32_t>(list->getColumn("id").getInt64()));
    return reference;
}

std::vector<uint32_t> Slice(const std::vector<uint32_t>& list, size_t start, size_t count)
{
    if (start >= list.size()) return {};
    return {list.begin() + static_cast<std::ptrdiff_t>(start),
            list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), start + count))};
}

struct PhraseCase {
    const char* what;
    const char* phrase;
    uint32_t searchBy;
    bool walks; // finds more letters than a search reads and sorts
    std::vector<uint32_t> filters = {0, kFilterByUnread, kFilterByWithAttachments,
                                     kFilterByUnread | kFilterByWithAttachments};
};

// The search fields are checked with no filter and with both.
const std::vector<uint32_t> kFewFilters = {0, kFilterByUnread | kFilterByWithAttachments};

// Phrases of every kind; most letters hold the walking ones.
const PhraseCase kPhrases[] = {
    {"common word", "документ", 0, true},
    {"prefix", "докум", 0, true},
    {"multiword", "поставке оборудования", 0, true},
    {"quoted words", "\"поставке оборудования\"", 0, true},
    {"rare word", "турбины", 0, false},
    {"yo", "отчёт", 0, false},
    {"ye for yo", "отчет", 0, false},
    {"no hit", "неттакогослова", 0, false},
    {"reg number", "вх", kSearchByRegNum, true, kFewFilters},
    {"subject", "служебная", kSearchBySubject, true, kFewFilters},
    {"message", "документ", kSearchByMessage, true, kFewFilters},
    {"sender", "отдел", kSearchBySender, true, kFewFilters},
    {"receiver", "отдел", kSearchByReceiver, false, kFewFilters},
    {"attachment", "скан", kSearchByAttachment, true, kFewFilters},
    {"reg number or subject", "вх", kSearchByRegNum | kSearchBySubject, true, kFewFilters},
    {"every field", "отдел", 63, true, kFewFilters},
};

const uint32_t kOrders[] = {kOrderByCreationDate, kOrderBySendingDate, kOrderByReceivingDate, kOrderByRegNum,
                            kOrderBySubject,      kOrderBySender,      kOrderByReceiver};

class DbSearchWalkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        Db db;
        ASSERT_TRUE(db.Open(dir_->File("cv.db"), false));
        userFolder_ = db.CreateFolder("Проект", 5, 0);
        ASSERT_NE(userFolder_, 0u);
        FillStore(db, userFolder_);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string Path() { return dir_->File("cv.db"); }

    // Compares the store's answers (uncached, then as the list asks: count, pages, through
    // the cache) with the reference in every order and filter of the folder.
    static void ExpectSameAnswers(Db& db, uint32_t folder, const PhraseCase& c)
    {
        bool walked = false;
        for (uint32_t filterBy : c.filters) {
            for (uint32_t orderBy : kOrders) {
                for (bool ascending : {false, true}) {
                    SCOPED_TRACE(fmt::format("{} '{}' folder {} filter {} order {} {}", c.what, c.phrase, folder,
                                             filterBy, orderBy, ascending ? "asc" : "desc"));
                    const Reference ref = ReadAndSortAllHits(
                        db, MakeFilter(folder, c.phrase, c.searchBy, filterBy, orderBy, ascending, false));
                    ASSERT_EQ(ref.count, ref.list.size());
                    const size_t last = ref.list.size() > 10 ? ref.list.size() - 10 : 0;
                    for (bool cache : {false, true}) {
                        auto filter = MakeFilter(folder, c.phrase, c.searchBy, filterBy, orderBy, ascending, cache);
                        EXPECT_EQ(db.GetLettersCount(filter), ref.count) << "cache " << cache;
                        for (const auto& [start, count] :
                             {std::pair<size_t, size_t>{0, 30}, {45, 30}, {last, 30}, {ref.list.size(), 30}}) {
                            EXPECT_EQ(Ids(db.GetLetters(filter, LettersPack{start, count})),
                                      Slice(ref.list, start, count))
                                << "cache " << cache << " page " << start;
                        }
                        if (cache && c.walks) {
                            walked = walked || (db.GetSearchCache().hits && db.GetSearchCache().hits->walked);
                        }
                    }
                }
            }
        }
        EXPECT_EQ(walked, c.walks) << c.what << ": the case must take the path it is meant for";
    }

    static TempDir* dir_;
    static uint32_t userFolder_;
};

TempDir* DbSearchWalkTest::dir_ = nullptr;
uint32_t DbSearchWalkTest::userFolder_ = 0;

// As the service searches: on a read-only connection of its own, which keeps the folder's
// letters between searches.
TEST_F(DbSearchWalkTest, AnswersAsReadingAndSortingEveryHit)
{
    Db db;
    ASSERT_TRUE(db.Open(Path(), true));
    for (const PhraseCase& c : kPhrases) {
        ExpectSameAnswers(db, kInbox, c);
    }
}

// On the store's own connection (a search inside a transaction) nothing is kept.
TEST_F(DbSearchWalkTest, AnswersAlikeOnTheStoresConnection)
{
    Db db;
    ASSERT_TRUE(db.Open(Path(), false));
    for (const PhraseCase& c : {kPhrases[0], kPhrases[2], kPhrases[11]}) {
        ExpectSameAnswers(db, kInbox, c);
    }
}

TEST_F(DbSearchWalkTest, AnswersAlikeInOtherFolders)
{
    Db db;
    ASSERT_TRUE(db.Open(Path(), true));
    for (const PhraseCase& c : {kPhrases[0], kPhrases[2], kPhrases[11]}) {
        ExpectSameAnswers(db, kOutbox, c);
        // The small folder holds few of the hits: they are read by id and sorted.
        ExpectSameAnswers(db, userFolder_, c);
    }
}

// A store written before the walk's additions (no letter sort keys, no unread index), opened
// read-only so that nothing is added: the walk orders by the letters' own columns and
// sub-selects and answers the same.
TEST_F(DbSearchWalkTest, AnswersAlikeOnAStoreWithoutTheAdditions)
{
    TempDir dir;
    const std::string copy = dir.File("old.db");
    {
        Db db;
        ASSERT_TRUE(db.Open(Path(), false));
        db.GetDatabase().exec(fmt::format("VACUUM INTO '{}';", copy));
    }
    {
        SQLite::Database raw(copy, SQLite::OPEN_READWRITE);
        sort_keys::Drop(raw);
        raw.exec("DROP INDEX letters_folder_type_idx;");
    }
    Db db;
    ASSERT_TRUE(db.Open(copy, true));
    ASSERT_FALSE(db.HasSortKeys());
    for (const PhraseCase& c : {kPhrases[0], kPhrases[9]}) {
        ExpectSameAnswers(db, kInbox, c);
    }
}

struct WriteCase {
    const char* what;
    std::function<void(Db&, uint32_t letter)> write; // `letter`: the newest inbox hit
};

// A copy of the suite's store, its writer and a searching connection of its own.
struct WrittenStore {
    explicit WrittenStore(const std::string& path)
    {
        {
            Db db;
            EXPECT_TRUE(db.Open(path, false));
            db.GetDatabase().exec(fmt::format("VACUUM INTO '{}';", dir.File("w.db")));
        }
        EXPECT_TRUE(writer.Open(dir.File("w.db"), false));
        EXPECT_TRUE(reader.Open(dir.File("w.db"), true));
    }

    // Searches as the list does in every filter, so that the reader keeps the folder's sets.
    void Search()
    {
        for (uint32_t filterBy : {0u, 1u, 2u, 3u}) {
            for (bool cache : {false, true}) {
                auto filter = MakeFilter(kInbox, "документ", 0, filterBy, kOrderBySender, false, cache);
                reader.GetLettersCount(filter);
                reader.GetLetters(filter, LettersPack{0, 30});
            }
        }
    }

    uint32_t NewestHit()
    {
        const auto newest =
            ReadAndSortAllHits(reader, MakeFilter(kInbox, "документ", 0, 0, kOrderByCreationDate, false, false));
        EXPECT_FALSE(newest.list.empty());
        return newest.list.empty() ? 0 : newest.list.front();
    }

    void ExpectAnswersOfTheStatements()
    {
        for (uint32_t filterBy : {0u, 1u, 2u, 3u}) {
            for (uint32_t orderBy : {kOrderByCreationDate, kOrderBySender}) {
                const Reference ref =
                    ReadAndSortAllHits(reader, MakeFilter(kInbox, "документ", 0, filterBy, orderBy, false, false));
                for (bool cache : {false, true}) {
                    SCOPED_TRACE(fmt::format("filter {} order {} cache {}", filterBy, orderBy, cache));
                    auto filter = MakeFilter(kInbox, "документ", 0, filterBy, orderBy, false, cache);
                    EXPECT_EQ(reader.GetLettersCount(filter), ref.count);
                    EXPECT_EQ(Ids(reader.GetLetters(filter, LettersPack{0, 30})), Slice(ref.list, 0, 30));
                }
            }
        }
    }

    // Times the reader read a folder's letters whole.
    uint64_t FolderReads()
    {
        const auto& hits = reader.GetSearchCache().hits;
        return hits ? hits->folderReads : 0;
    }

    int64_t Scalar(const std::string& sql) { return writer.GetDatabase().execAndGet(sql).getInt64(); }

    TempDir dir;
    Db writer;
    Db reader;
};

// What the searching connection keeps (the hit sets of its cache, the folder's letters and
// those of each filter) follows every write of another connection that the answer depends on,
// from the sort keys' change log: the folder is not read again.
TEST_F(DbSearchWalkTest, KeptSetsFollowWritesOfOtherConnections)
{
    WrittenStore store(Path());
    const WriteCase writes[] = {
        {"new unread hit",
         [](Db& db, uint32_t) {
             const uint32_t id =
                 db.CreateLetter("ВХ-1", 5000, kInbox, 0x10, 1, "Новое", std::string("документ"), 0, {});
             ASSERT_NE(id, 0u);
             ASSERT_TRUE(db.AddLetterToSearch(id));
         }},
        {"hit read",
         [](Db& db, uint32_t letter) {
             ASSERT_TRUE(db.UpdateLetterContent(letter, 0, "Прочитано", std::string("документ"), 0, {}));
         }},
        {"hit unread",
         [](Db& db, uint32_t letter) {
             ASSERT_TRUE(db.UpdateLetterContent(letter, 6, "Снова", std::string("документ"), 0, {}));
         }},
        {"attachment added",
         [](Db& db, uint32_t letter) { ASSERT_NE(db.CreateAttachment("новый.pdf", 1, 1, letter, "", 0, {}), 0u); }},
        {"attachments removed",
         [](Db& db, uint32_t letter) {
             SQLite::Statement ids(db.GetDatabase(), "SELECT id FROM attachments WHERE letter_id = ?;");
             ids.bind(1, letter);
             std::vector<uint32_t> found;
             while (ids.executeStep()) found.push_back(static_cast<uint32_t>(ids.getColumn(0).getInt64()));
             ASSERT_FALSE(found.empty());
             for (uint32_t id : found) ASSERT_TRUE(db.DeleteAttachment(id));
         }},
        // A store of an older edition may hold letters of senders that are no contacts.
        {"hit of an unknown sender",
         [](Db& db, uint32_t) {
             db.GetDatabase().exec("PRAGMA foreign_keys = OFF;");
             const uint32_t id =
                 db.CreateLetter("ВХ-3", 5001, kInbox, 0x99, 0, "Чужое", std::string("документ"), 0, {});
             ASSERT_NE(id, 0u);
             ASSERT_TRUE(db.AddLetterToSearch(id));
         }},
        {"that sender becomes a contact",
         [](Db& db, uint32_t) { ASSERT_NE(db.CreateContact(0x99, "Абрамов отдел новый", false), 0u); }},
        {"sender changed to an unknown one",
         [](Db& db, uint32_t letter) {
             ASSERT_NE(db.Exec(fmt::format("UPDATE letters SET sender_id = {} WHERE id = {};", 0x77, letter)), -1);
             db.GetDatabase().exec("PRAGMA foreign_keys = ON;");
         }},
        {"hit moved out",
         [](Db& db, uint32_t letter) {
             ASSERT_TRUE(
                 db.UpdateLetter(letter, "ВХ-2", 5000, kOutbox, 0x10, 1, "Перенесено", std::string("документ"), 0, {}));
         }},
        {"hit moved in",
         [](Db& db, uint32_t) {
             ASSERT_NE(db.Exec(fmt::format("UPDATE letters SET folder_id = {} WHERE id = ( SELECT MAX( id ) FROM "
                                           "letters WHERE folder_id = {} );",
                                           kInbox, kOutbox)),
                       -1);
         }},
        {"text no longer found",
         [](Db& db, uint32_t letter) {
             ASSERT_TRUE(db.UpdateLetterContent(letter, 1, "Другое", std::string("другое"), 0, {}));
             ASSERT_TRUE(db.UpdateLetterSearchText(letter));
         }},
        {"nothing of the letters",
         [](Db& db, uint32_t) {
             ASSERT_NE(db.Exec("INSERT OR REPLACE INTO params( key, value ) VALUES( 'test.touch', 1 );"), -1);
         }},
    };
    for (const WriteCase& w : writes) {
        SCOPED_TRACE(w.what);
        store.Search();
        const uint64_t reads = store.FolderReads();
        ASSERT_GT(reads, 0u);
        w.write(store.writer, store.NewestHit());
        store.ExpectAnswersOfTheStatements();
        EXPECT_EQ(store.FolderReads(), reads);
    }
}

// When the log cannot tell what changed, or tells of more than a read of the folder costs,
// the kept sets are read whole again, and the answers stay those of the statements.
TEST_F(DbSearchWalkTest, KeptSetsAreReadAgainWhenTheLogCannotBeFollowed)
{
    const WriteCase writes[] = {
        {"more changes than a read of the folder",
         [](Db& db, uint32_t) {
             DbSavepoint many(db, "Many");
             for (int i = 0; i < 1100; ++i) {
                 const uint32_t id =
                     db.CreateLetter("", 6000 + i, kInbox, 0x20, i % 2, "Пачка", std::string("документ"), 0, {});
                 ASSERT_NE(id, 0u);
                 ASSERT_TRUE(db.AddLetterToSearch(id));
             }
             ASSERT_TRUE(many.Commit());
         }},
        {"a row of the log gone",
         [](Db& db, uint32_t) {
             for (int i = 0; i < 2; ++i) {
                 const uint32_t id =
                     db.CreateLetter("", 7000 + i, kInbox, 0x20, 1, "Пропуск", std::string("документ"), 0, {});
                 ASSERT_NE(id, 0u);
                 ASSERT_TRUE(db.AddLetterToSearch(id));
             }
             ASSERT_NE(db.Exec(fmt::format("DELETE FROM {0} WHERE seq < ( SELECT MAX( seq ) FROM {0} );",
                                           sort_keys::kLogTable)),
                       -1);
         }},
        {"the sort keys built again",
         [](Db& db, uint32_t letter) {
             sort_keys::Drop(db.GetDatabase());
             ASSERT_TRUE(db.UpdateLetterContent(letter, 0, "Прочитано", std::string("документ"), 0, {}));
             ASSERT_TRUE(sort_keys::Ensure(db.GetDatabase()));
         }},
    };
    for (const WriteCase& w : writes) {
        SCOPED_TRACE(w.what);
        WrittenStore store(Path());
        store.Search();
        const uint64_t reads = store.FolderReads();
        w.write(store.writer, store.NewestHit());
        store.ExpectAnswersOfTheStatements();
        EXPECT_EQ(store.FolderReads(), reads + 1);
    }
}

// The log keeps its newest rows only, numbered on past the trimmed ones.
TEST_F(DbSearchWalkTest, TheChangeLogKeepsItsNewestRows)
{
    WrittenStore store(Path());
    const std::string table = sort_keys::kLogTable;
    const int64_t before = store.Scalar(fmt::format("SELECT MAX( seq ) FROM {};", table));
    ASSERT_NE(store.writer.Exec(fmt::format("INSERT INTO {0}( seq, letter_id ) VALUES( {1}, NULL ); "
                                            "UPDATE letters SET type = 1 - type WHERE id = ( SELECT MIN( id ) "
                                            "FROM letters WHERE type IN ( 0, 1 ) );",
                                            table, before + sort_keys::kLogRows)),
              -1);
    EXPECT_EQ(store.Scalar(fmt::format("SELECT MAX( seq ) FROM {};", table)), before + sort_keys::kLogRows + 1);
    EXPECT_EQ(store.Scalar(fmt::format("SELECT MIN( seq ) FROM {};", table)), before + sort_keys::kLogRows);
}

} // namespace
} // namespace cv::db::testing
