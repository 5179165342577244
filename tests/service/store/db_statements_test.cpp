// Statements of the mail database: folders, letters, attachments, receipts,
// contacts, parameters, batches, clearing, savepoints and search upkeep.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/letters_filter.h"
#include "db_test_util.h"
#include "store/db.h"

namespace cv::db::testing {
namespace {

// Calls the Db statements on a fresh temporary store and checks the effect by reading back, either
// through the Db getters or with plain SQL and full-text queries on the same connection. The
// fixture first creates three contacts, since letters and receipts must refer to existing ones.
// Statements report failure by their result: 0 for a create, false for an update or delete, and a
// row with id 0 for a lookup. Later tests combine statements in batches and savepoints and check
// that what fails or is not committed leaves nothing behind.
[[maybe_unused]] auto& kLogEnv = LogDirEnvironment::Instance();

constexpr uint32_t kInbox = 1;
constexpr uint32_t kOutbox = 2;
constexpr uint32_t kIvanov = 0x10;
constexpr uint32_t kPetrov = 0x20;
// Equals 2147483649, which does not fit a signed 32-bit integer, so an id read or stored as signed
// would come back negative.
constexpr uint32_t kHighBit = 0x80000001u;

class DbStatementsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db_.Open(dir_.File("cv.db"), false));
        ASSERT_EQ(db_.CreateContact(kIvanov, "Иванов", false), kIvanov);
        ASSERT_EQ(db_.CreateContact(kPetrov, "Петров", false), kPetrov);
        // The one contact created as removed; with its high id it covers both the flag and the id
        // range.
        ASSERT_EQ(db_.CreateContact(kHighBit, "Сидоров", true), kHighBit);
    }

    uint32_t AddLetter(uint32_t folder, const std::string& reg, int32_t type, const std::string& subject,
                       const std::string& body = "тело", uint32_t sender = kIvanov)
    {
        const uint32_t id = db_.CreateLetter(reg, 1000, folder, sender, type, subject, body, 0, {});
        // EXPECT and not ASSERT, because a fatal check cannot be used in a function that returns a
        // value. After a failure the test goes on with id 0.
        EXPECT_NE(id, 0u);
        // The search row is a separate step from the letter. Receivers and attachments are not
        // part of it and need their own updates once they exist.
        EXPECT_TRUE(db_.AddLetterToSearch(id));
        return id;
    }

    // The match text uses the full-text syntax, so "sender:иванов" searches one column and a bare
    // word searches them all. Ids come sorted, which lets tests compare whole vectors.
    std::vector<int64_t> SearchIds(const std::string& match)
    {
        SQLite::Statement stmt(db_.GetDatabase(),
                               "SELECT rowid FROM letters_search WHERE letters_search MATCH ? ORDER BY rowid");
        stmt.bind(1, match);
        std::vector<int64_t> ids;
        while (stmt.executeStep()) ids.push_back(stmt.getColumn(0).getInt64());
        return ids;
    }

    int64_t Count(const std::string& sql) { return QueryInt(db_.GetDatabase(), sql); }

    TempDir dir_;
    Db db_;
};

TEST_F(DbStatementsTest, FolderStatements)
{
    const uint32_t parent = db_.CreateFolder("Проекты", 5, 0);
    ASSERT_NE(parent, 0u);
    const uint32_t child = db_.CreateFolder("Архив", 5, parent);
    ASSERT_NE(child, 0u);

    EXPECT_EQ(db_.GetFolder(parent).parent_id, 0);
    // A parent of 0 is stored as NULL and read back as 0; a stored 0 would refer to a folder that
    // does not exist.
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM folders WHERE id = {} AND parent_id IS NULL", parent)), 1);
    EXPECT_EQ(db_.GetFolder(child).parent_id, static_cast<int32_t>(parent));
    EXPECT_EQ(db_.GetFolder(999).id, 0);

    // Here 0 as the parent means any parent, as the child below "Проекты" is returned too.
    EXPECT_EQ(db_.GetFolderIds(5, 0), (std::vector<int32_t>{int32_t(parent), int32_t(child)}));
    EXPECT_EQ(db_.GetFolderIds(5, parent), std::vector<int32_t>{int32_t(child)});
    EXPECT_EQ(db_.GetFolderNames(parent), std::vector<std::string>{"Архив"});
    // Unlike in GetFolderIds, 0 does not match everything here, nor does it mean the top level,
    // which has its own call below.
    EXPECT_TRUE(db_.GetFolderNames(0).empty());
    // Five predefined folders and "Проекты"; "Архив" has a parent and is not counted.
    EXPECT_EQ(db_.GetRootFolderNames().size(), 6u);
    EXPECT_EQ(db_.GetUserFoldersCount(), 2);

    EXPECT_TRUE(db_.UpdateFolderName(child, "Старое"));
    EXPECT_EQ(db_.GetFolder(child).name, "Старое");
    EXPECT_TRUE(db_.UpdateFolderType(child, 1));
    EXPECT_TRUE(db_.UpdateFolderParent(child, 0));
    EXPECT_EQ(db_.GetFolder(child).parent_id, 0);
    EXPECT_TRUE(db_.UpdateFolderParent(child, kOutbox));
    EXPECT_EQ(db_.GetFolder(child).parent_id, static_cast<int32_t>(kOutbox));

    LogCapture log;
    EXPECT_FALSE(db_.UpdateFolderName(999, "нет"));
    // The failure is logged with the rows expected and the rows changed: one expected, none found
    // with id 999.
    EXPECT_NE(log.Text().find("single stmt failed (1 != 0)"), std::string::npos) << log.Text();
    EXPECT_FALSE(db_.UpdateFolderParent(child, 999)) << "a missing parent violates the foreign key";

    // Deleting a folder takes its subfolders, letters, receipts and attachments.
    const uint32_t letter = AddLetter(child, "1", 2, "в подпапке");
    db_.CreateEnvelope("", 0, 0, 0, kIvanov, kPetrov, letter);
    db_.CreateAttachment("a.txt", 1, 2, letter, "", 0, {});
    // Puts the child back under the parent, so the delete has to reach down through the subfolder
    // to the letter and from there to its receipt and attachment.
    ASSERT_TRUE(db_.UpdateFolderParent(child, parent));
    EXPECT_TRUE(db_.DeleteFolder(parent));
    EXPECT_EQ(db_.GetFolder(child).id, 0);
    EXPECT_EQ(db_.GetLetter(letter, false).id, 0u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM envelopes"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments"), 0);
    // A second delete finds no row and reports that as a failure.
    EXPECT_FALSE(db_.DeleteFolder(parent));
}

TEST_F(DbStatementsTest, LetterStatements)
{
    // Zero bytes in the middle and, in the blob below, at both ends: data handled as C strings
    // would come back shorter.
    const Bytes crypt = {1, 2, 0, 3};
    const uint32_t text = db_.CreateLetter("5", 111, kInbox, kHighBit, 1, "Тема", std::string("Текст"), 4, crypt);
    const Bytes blob = {0, 0xff, 0x10, 0};
    const uint32_t encrypted = db_.CreateLetter("6", 222, kInbox, kIvanov, 0, "Шифр", blob, 2, {});
    ASSERT_NE(text, 0u);
    ASSERT_NE(encrypted, 0u);

    DbLetterRow row = db_.GetLetter(text, true);
    EXPECT_EQ(row.id, text);
    EXPECT_EQ(row.reg_number, "5");
    EXPECT_EQ(row.creation_date, 111);
    EXPECT_EQ(row.folder_id, kInbox);
    EXPECT_EQ(row.sender_id, kHighBit) << "unsigned ids above 2^31 come back unchanged";
    EXPECT_EQ(row.type, 1);
    EXPECT_EQ(row.subject, "Тема");
    EXPECT_EQ(std::string(row.message.begin(), row.message.end()), "Текст");
    EXPECT_EQ(row.flags, 4u);
    EXPECT_EQ(row.crypt_data, crypt);
    // The flag decides whether the message is loaded; without it the rest of the row is still
    // filled but the message stays empty.
    EXPECT_TRUE(db_.GetLetter(text, false).message.empty());
    EXPECT_EQ(db_.GetLetter(encrypted, true).message, blob);
    // The type of the value handed in decides how it is stored: bytes go in as a blob, not as
    // text.
    EXPECT_EQ(Count(fmt::format("SELECT typeof(message) = 'blob' FROM letters WHERE id = {}", encrypted)), 1);
    EXPECT_EQ(db_.GetLetter(12345, true).id, 0u);

    // Changes the content alone, so the registration number survives, while the empty crypt data
    // passed here replaces the old bytes instead of keeping them.
    EXPECT_TRUE(db_.UpdateLetterContent(text, 0, "Новая тема", Bytes{9, 9}, 2, {}));
    row = db_.GetLetter(text, true);
    EXPECT_EQ(row.subject, "Новая тема");
    EXPECT_EQ(row.message, (Bytes{9, 9}));
    EXPECT_EQ(row.reg_number, "5");
    EXPECT_TRUE(row.crypt_data.empty());
    EXPECT_TRUE(db_.UpdateLetter(text, "77", 333, kOutbox, kPetrov, 2, "Полная", std::string("заново"), 0, crypt));
    row = db_.GetLetter(text, true);
    EXPECT_EQ(row.reg_number, "77");
    EXPECT_EQ(row.folder_id, kOutbox);
    EXPECT_EQ(row.sender_id, kPetrov);
    EXPECT_FALSE(db_.UpdateLetter(999, "1", 1, kOutbox, kPetrov, 2, "", std::string(""), 0, {}));
    EXPECT_FALSE(db_.UpdateLetterContent(999, 1, "", std::string(""), 0, {}));
    // A broken reference is reported as id 0 and nothing is stored, as the count of 2 below
    // confirms.
    EXPECT_EQ(db_.CreateLetter("1", 1, 999, kIvanov, 0, "", std::string(""), 0, {}), 0u) << "folder must exist";
    EXPECT_EQ(db_.CreateLetter("1", 1, kInbox, 4242, 0, "", std::string(""), 0, {}), 0u) << "sender must exist";

    EXPECT_EQ(db_.GetLettersCount(), 2u);
    // The first letter was moved to the outbox by the full update above, so the encrypted one is
    // alone in the inbox.
    EXPECT_EQ(db_.GetLettersIdsByFolderId(kInbox), std::vector<uint32_t>{encrypted});
    EXPECT_EQ(db_.GetLettersByType(2).size(), 1u);
}

TEST_F(DbStatementsTest, LettersByFlagsCountAndRange)
{
    // Types 0..4 count; audit types 5..7 never do.
    std::vector<uint32_t> withBit;
    std::vector<uint32_t> withoutBit;
    for (int i = 0; i < 8; ++i) {
        // Even letters get 10 (bits 2 and 8), odd ones get 1. Among the five that count, letters
        // 0, 2 and 4 have bit 2, and 1 and 3 do not.
        const uint32_t flags = (i % 2 == 0) ? 2u | 8u : 1u;
        const uint32_t id =
            db_.CreateLetter(std::to_string(i), i, kInbox, kIvanov, i, "s", std::string("m"), flags, {});
        if (i < 5) (flags & 2 ? withBit : withoutBit).push_back(id);
    }
    EXPECT_EQ(db_.GetLettersCountByFlags(2, false), withBit.size());
    EXPECT_EQ(db_.GetLettersCountByFlags(2, true), withoutBit.size());
    EXPECT_EQ(db_.GetLettersCountByFlags(2 | 8, false), withBit.size());
    // All bits of the mask have to be set: even letters have 2 but not 1, odd ones 1 but not 2, so
    // none matches 3. Matching any bit would give 5.
    EXPECT_EQ(db_.GetLettersCountByFlags(2 | 1, false), 0u);

    EXPECT_EQ(Ids(db_.GetLettersRangeByFlags(2, LettersPack{0, 100}, false)), withBit);
    // A pack of start 1 and count 1 is the second matching letter, which shows that the start
    // counts matches and not rows of the table.
    EXPECT_EQ(Ids(db_.GetLettersRangeByFlags(2, LettersPack{1, 1}, false)), std::vector<uint32_t>{withBit[1]});
    EXPECT_EQ(Ids(db_.GetLettersRangeByFlags(2, LettersPack{0, 100}, true)), withoutBit);
    EXPECT_FALSE(db_.GetLettersRangeByFlags(2, LettersPack{0, 1}, false)[0].message.empty());
}

TEST_F(DbStatementsTest, MaxRegNumberTakesOnlyPlainNumbersOfOutgoingLetters)
{
    // Without letters the maximum is 0, not an error.
    EXPECT_EQ(db_.GetLettersMaxRegNumber(), 0u);
    struct Case {
        std::string reg;
        int32_t type;
    };
    // The numbers 500 and 400 are larger but have types 0 and 1, while "12a" and "99x" are not
    // plain numbers, so 12 wins. Compared as text, "9" would beat "12".
    for (const Case& c : std::vector<Case>{{"9", 2},
                                           {"12", 3},
                                           {"11", 4},
                                           {"10", 7},
                                           {"500", 0},
                                           {"400", 1},
                                           {"007", 2},
                                           {"12a", 2},
                                           {"99x", 4},
                                           {"-3", 2}}) {
        db_.CreateLetter(c.reg, 1, kInbox, kIvanov, c.type, "", std::string(""), 0, {});
    }
    EXPECT_EQ(db_.GetLettersMaxRegNumber(), 12u);
}

// A page's statement is kept for the next ask of the same page: asked again after the folder
// changed, and after more pages than are kept were asked in between, it reads the folder as it is.
TEST_F(DbStatementsTest, PagesAskedAgainReadTheFolderAsItIs)
{
    // The test's own copy of the folder, in order of creation. Pairs compare by date and then by
    // id, which is the order the pages are expected in.
    std::vector<std::pair<int64_t, uint32_t>> inbox; // creation date, id
    const auto add = [&](int64_t date) {
        const uint32_t id = db_.CreateLetter(std::to_string(date), date, kInbox, kIvanov, 0, "Письмо", "тело", 0, {});
        ASSERT_NE(id, 0u);
        inbox.emplace_back(date, id);
    };
    // The date 3000 occurs twice, so the tie on id is covered in both directions.
    for (int64_t date : {5000, 1000, 3000, 3000, 2000, 4000, 6000, 1500}) add(date);
    const auto expected = [&](bool ascending, uint64_t start, uint64_t count) {
        auto sorted = inbox;
        std::sort(sorted.begin(), sorted.end());
        // Reversing the sorted pairs turns the ties round as well, so equal dates go by descending
        // id.
        if (!ascending) std::reverse(sorted.begin(), sorted.end());
        std::vector<uint32_t> ids;
        // The end is clamped and a start past the end gives no ids: with eight letters, starts 8
        // and 9 expect empty pages.
        for (uint64_t i = start; i < std::min<uint64_t>(sorted.size(), start + count); ++i) {
            ids.push_back(sorted[i].second);
        }
        return ids;
    };
    // The first ascending page shows the change by the third round: it holds the dates 1000, 1500,
    // 2000 in the first two and 1500, 2000, 2500 in the third, since 2500 came in and 1000 left
    // meanwhile. A kept statement that gave old rows would fail there.
    for (int round = 0; round < 3; ++round) {
        // Ten starts in both directions: more page texts than a connection keeps.
        for (uint64_t start = 0; start < 10; ++start) {
            for (bool ascending : {true, false}) {
                const auto filter = MakeFilter(kInbox, "", 0, 0, 0, ascending);
                std::vector<uint32_t> ids;
                for (const auto& row : db_.GetLetters(filter, LettersPack{start, 3})) ids.push_back(row.id);
                EXPECT_EQ(ids, expected(ascending, start, 3))
                    << "round " << round << ", start " << start << (ascending ? " ascending" : " descending");
            }
        }
        // The folder changes between rounds: a letter comes, another leaves.
        add(2500 + round);
        const auto [date, id] = inbox.front();
        // Moving the letter to the outbox takes it out of the inbox without deleting it; the copy
        // is updated right after so that both agree.
        ASSERT_TRUE(db_.UpdateLetter(id, "x", date, kOutbox, kIvanov, 0, "Письмо", std::string("тело"), 0, {}));
        inbox.erase(inbox.begin());
    }
}

TEST_F(DbStatementsTest, AttachmentStatements)
{
    const uint32_t letter = AddLetter(kInbox, "1", 0, "с вложением");
    // The size is 2 to the power of 33, more than 32 bits hold, and the letter id 0 means not
    // attached to any letter yet.
    const uint32_t loose = db_.CreateAttachment("свободное.pdf", 10, 1ull << 33, 0, "", 0, {});
    ASSERT_NE(loose, 0u);
    // No letter and no path are stored as NULL and read back as 0 and an empty string, as the
    // checks below show.
    EXPECT_EQ(
        Count(fmt::format("SELECT letter_id IS NULL AND external_path IS NULL FROM attachments WHERE id = {}", loose)),
        1);
    DbAttachmentRow row = db_.GetAttachment(loose);
    EXPECT_EQ(row.name, "свободное.pdf");
    EXPECT_EQ(row.size, 1ull << 33);
    EXPECT_EQ(row.letter_id, 0u);
    EXPECT_TRUE(row.external_path.empty());

    const uint32_t external = db_.CreateAttachment("внешний.doc", 20, 5, letter, "/mnt/share/внешний.doc", 1, {7});
    row = db_.GetAttachment(external);
    EXPECT_EQ(row.letter_id, letter);
    EXPECT_EQ(row.external_path, "/mnt/share/внешний.doc");
    EXPECT_EQ(row.flags, 1u);
    EXPECT_EQ(row.crypt_data, Bytes{7});
    // Letter 999 does not exist, so the foreign key refuses the row and the result is 0.
    EXPECT_EQ(db_.CreateAttachment("x", 1, 1, 999, "", 0, {}), 0u);

    // Attaches the loose file afterwards, going from NULL to a real letter; its lower id then puts
    // it before the external one in the list.
    EXPECT_TRUE(db_.UpdateAttachmentLetterId(loose, letter));
    EXPECT_EQ(db_.GetAttachmentIdsByLetterId(letter), (std::vector<uint32_t>{loose, external}));
    EXPECT_TRUE(db_.UpdateAttachmentCryptData(loose, 1, Bytes{1, 2}));
    EXPECT_EQ(db_.GetAttachment(loose).crypt_data, (Bytes{1, 2}));
    EXPECT_EQ(db_.GetAttachmentsByLetterId(letter).size(), 2u);
    EXPECT_TRUE(db_.DeleteAttachment(loose));
    EXPECT_FALSE(db_.DeleteAttachment(loose));
    EXPECT_EQ(db_.GetAttachment(loose).id, 0u);
    EXPECT_FALSE(db_.UpdateAttachmentLetterId(12345, letter));
}

TEST_F(DbStatementsTest, EnvelopeStatements)
{
    const uint32_t letter = AddLetter(kOutbox, "1", 2, "исходящее");
    // Two sent receipts on one letter with different receivers and receiver types, so lookups by
    // type have more than one candidate.
    const uint32_t a = db_.CreateEnvelope("env-a", 1, 0, 50, kIvanov, kPetrov, letter);
    const uint32_t b = db_.CreateEnvelope("env-b", 1, 1, 60, kIvanov, kHighBit, letter);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(db_.CreateEnvelope("x", 1, 0, 1, kIvanov, kPetrov, 999), 0u);

    DbEnvelopeRow row = db_.GetEnvelope(b);
    EXPECT_EQ(row.name, "env-b");
    EXPECT_EQ(row.receiver_type, 1);
    EXPECT_EQ(row.date, 60);
    EXPECT_EQ(row.receiver_id, kHighBit);
    EXPECT_EQ(row.letter_id, letter);
    EXPECT_EQ(db_.GetEnvelope(999).id, 0u);

    EXPECT_EQ(db_.GetEnvelopes(letter).size(), 2u);
    EXPECT_EQ(db_.GetEnvelopes(std::string("env-a")).size(), 1u);
    // Both receipts have type 1 at this point, and the name expected is that of the first one
    // created.
    EXPECT_EQ(db_.GetEnvelopeName(1, letter), "env-a");
    EXPECT_EQ(db_.GetEnvelopeName(2, letter), "");

    // The update changes name and type together, so the lookup for type 2, empty a moment ago, now
    // finds this receipt.
    EXPECT_TRUE(db_.UpdateEnvelope(a, "env-a2", 2, 0, 70, kIvanov, kPetrov, letter));
    EXPECT_EQ(db_.GetEnvelope(a).type, 2);
    EXPECT_EQ(db_.GetEnvelopeName(2, letter), "env-a2");
    EXPECT_FALSE(db_.UpdateEnvelope(999, "", 0, 0, 0, kIvanov, kPetrov, letter));
    EXPECT_TRUE(db_.DeleteEnvelope(a));
    EXPECT_FALSE(db_.DeleteEnvelope(a));
    EXPECT_EQ(db_.GetEnvelopes(letter).size(), 1u);
}

TEST_F(DbStatementsTest, ContactAndParameterStatements)
{
    EXPECT_EQ(db_.CreateContact(kIvanov, "дубль", false), 0u) << "ids are unique";
    auto contacts = db_.GetContacts();
    ASSERT_EQ(contacts.size(), 3u);
    // Contacts are listed by name, not by id or creation: after the rename below, the same contact
    // moves from first to last.
    EXPECT_EQ(contacts[0].name, "Иванов");
    EXPECT_EQ(contacts[2].id, kHighBit);
    EXPECT_TRUE(contacts[2].removed);
    // Checks the stored values themselves, since a negative id in the file could still be turned
    // back into the right unsigned one when read.
    EXPECT_EQ(Count("SELECT MIN(id) FROM contacts"), 0x10) << "no negative ids in the file";
    EXPECT_EQ(Count("SELECT MAX(id) FROM contacts"), int64_t(kHighBit));

    EXPECT_TRUE(db_.UpdateContact(kIvanov, "Яковлев", true));
    contacts = db_.GetContacts();
    EXPECT_EQ(contacts.back().name, "Яковлев");
    EXPECT_TRUE(contacts.back().removed);
    EXPECT_FALSE(db_.UpdateContact(1, "нет", false));

    EXPECT_EQ(db_.GetParameter("missing.key"), 0);
    // An update does not create a missing key, and reading one gives 0, so the row count below is
    // needed to tell a missing key from a stored 0.
    EXPECT_FALSE(db_.UpdateParameter("missing.key", 5));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM params WHERE key = 'missing.key'"), 0);
    EXPECT_TRUE(db_.CreateParameter("custom", -7));
    // A key that exists cannot be created again, and the old value -7 stays.
    EXPECT_FALSE(db_.CreateParameter("custom", 1));
    EXPECT_EQ(db_.GetParameter("custom"), -7);
    EXPECT_TRUE(db_.UpdateParameter("migration.state", 3));
    EXPECT_EQ(db_.GetParameter("migration.state"), 3);
}

TEST_F(DbStatementsTest, EscapeSqlLiteralDoublesEveryQuote)
{
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{{"", ""},
                                           {"abc", "abc"},
                                           {"'", "''"},
                                           {"a'b", "a''b"},
                                           {"''", "''''"},
                                           {"'x'y'", "''x''y''"},
                                           {"д'Артаньян", "д''Артаньян"}}) {
        std::string text = c.in;
        // The text is changed in place. Quotes already doubled are doubled again, so "''" becomes
        // four quotes; the function must be applied once per literal.
        Db::EscapeSqlLiteral(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST_F(DbStatementsTest, BatchInsertsStoreValuesAsGiven)
{
    const uint32_t letter = AddLetter(kInbox, "1", 0, "пакет");
    // An empty batch counts as success, so callers need not check for one first.
    EXPECT_TRUE(db_.CreateAttachments({}));
    EXPECT_TRUE(db_.CreateEnvelopes({}));

    // Text goes in as bound values, so quotes and SQL need no escaping.
    std::vector<DbAttachmentRow> attachments(2);
    attachments[0].name = "O'Brien's report'); DROP TABLE letters; --.txt";
    attachments[0].date = -5;
    attachments[0].size = 42;
    attachments[0].letter_id = letter;
    attachments[1].name = "второй";
    attachments[1].letter_id = letter;
    attachments[1].external_path = "/path/with 'quote'";
    EXPECT_TRUE(db_.CreateAttachments(attachments));
    const auto stored = db_.GetAttachmentsByLetterId(letter);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].name, attachments[0].name);
    EXPECT_EQ(stored[0].date, -5);
    EXPECT_EQ(stored[1].external_path, "/path/with 'quote'");
    // The batch stores an empty path as an empty string, unlike CreateAttachment, which stores
    // NULL. SQL that looks for attachments without a path has to allow for both.
    EXPECT_EQ(Count(fmt::format("SELECT external_path = '' FROM attachments WHERE id = {}", stored[0].id)), 1);
    // The letter is still there, so the quoted name was stored as data and not run as SQL.
    EXPECT_EQ(db_.GetLettersCount(), 1u);

    std::vector<DbEnvelopeRow> envelopes(2);
    // The leading 0 is the id, which the store assigns itself; both rows carry 0 and both are
    // stored.
    envelopes[0] = {0, "n'1", 1, 0, 10, kIvanov, kPetrov, letter};
    envelopes[1] = {0, "", 0, 2, 0, kIvanov, kHighBit, letter};
    EXPECT_TRUE(db_.CreateEnvelopes(envelopes));
    auto rows = db_.GetEnvelopes(letter);
    ASSERT_EQ(rows.size(), 2u);
    // Sorting by id gives the order of insertion, so the checks below do not depend on the order
    // in which the receipts are returned.
    std::sort(rows.begin(), rows.end(), [](const auto& l, const auto& r) { return l.id < r.id; });
    EXPECT_EQ(rows[0].name, "n'1");
    EXPECT_EQ(rows[1].receiver_id, kHighBit);
    EXPECT_EQ(rows[1].receiver_type, 2);
}

struct FailingBatchCase {
    const char* name;
    bool insideSavepoint;
    bool attachments;
    // Rows of the batch and the one that fails: a long batch goes in statements of many rows.
    size_t rows = 4;
    // Counted from 0 and must be below rows. By default two good rows come before the failing one
    // and one after it, so there is something to undo.
    size_t bad = 2;
};

class DbFailingBatchTest : public DbStatementsTest, public ::testing::WithParamInterface<FailingBatchCase> {};

TEST_P(DbFailingBatchTest, FailingRowLeavesNothing)
{
    const uint32_t letter = AddLetter(kInbox, "1", 0, "пакет");
    // Builds the batch for either table with one row pointing to a letter that does not exist; the
    // foreign key then makes that row fail while the others are valid.
    const auto run = [&] {
        if (GetParam().attachments) {
            std::vector<DbAttachmentRow> rows(GetParam().rows);
            for (auto& row : rows) {
                row.name = "f";
                row.letter_id = letter;
            }
            rows[GetParam().bad].letter_id = 777; // no such letter
            return db_.CreateAttachments(rows);
        }
        std::vector<DbEnvelopeRow> rows(GetParam().rows, DbEnvelopeRow{0, "e", 1, 0, 1, kIvanov, kPetrov, letter});
        rows[GetParam().bad].letter_id = 777;
        return db_.CreateEnvelopes(rows);
    };
    if (GetParam().insideSavepoint) {
        // The failed batch must undo its own rows but not the surrounding savepoint, which still
        // takes a new folder and commits.
        DbSavepoint outer(db_, "Outer");
        EXPECT_FALSE(run());
        // The outer work goes on and commits.
        EXPECT_NE(db_.CreateFolder("после", 5, 0), 0u);
        EXPECT_TRUE(outer.Commit());
    } else {
        EXPECT_FALSE(run());
    }
    // Counting the whole table works because the test stores no other attachments or receipts;
    // good rows placed before the failing one would show here.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM envelopes"), 0);
    EXPECT_TRUE(db_.GetDatabase().getHandle() != nullptr);
    // SQLite reports 1 when no transaction is open. One left open by the failed batch would
    // swallow later writes until it ended.
    EXPECT_EQ(sqlite3_get_autocommit(db_.GetDatabase().getHandle()), 1) << "no transaction left open";
    // A later savepoint commits normally and its change persists.
    {
        DbSavepoint next(db_, "Next");
        EXPECT_NE(db_.CreateFolder("следующая", 5, 0), 0u);
        EXPECT_TRUE(next.Commit());
    }
    // One folder from the later savepoint, and one more from the outer savepoint in the cases that
    // have it.
    EXPECT_EQ(db_.GetUserFoldersCount(), GetParam().insideSavepoint ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DbFailingBatchTest,
                         ::testing::Values(FailingBatchCase{"Attachments", false, true},
                                           FailingBatchCase{"Envelopes", false, false},
                                           FailingBatchCase{"AttachmentsInSavepoint", true, true},
                                           FailingBatchCase{"EnvelopesInSavepoint", true, false},
                                           FailingBatchCase{"LongAttachments", false, true, 250, 150},
                                           FailingBatchCase{"LongEnvelopesLastRow", true, false, 250, 249}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DbStatementsTest, SavepointRollbackLeavesNothing)
{
    const int64_t lettersBefore = Count("SELECT COUNT(*) FROM letters");
    {
        DbSavepoint outer(db_, "SaveLetter");
        const uint32_t letter = AddLetter(kInbox, "1", 0, "откатится");
        db_.CreateEnvelope("e", 1, 0, 1, kIvanov, kPetrov, letter);
        {
            // Committing the inner savepoint only hands its work to the outer one, so this folder
            // disappears too when the outer one ends without a commit.
            DbSavepoint inner(db_, "Inner");
            db_.CreateFolder("вложенная", 5, 0);
            EXPECT_TRUE(inner.Commit());
        }
        EXPECT_TRUE(db_.UpdateParameter("migration.state", 9));
        // Inside the savepoint the connection sees its own uncommitted folder; the same count is 0
        // after the rollback.
        EXPECT_EQ(db_.GetUserFoldersCount(), 1);
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), lettersBefore);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM envelopes"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters_search"), 0);
    EXPECT_EQ(db_.GetUserFoldersCount(), 0);
    // Back to the value a new store starts with, so parameters are undone along with the tables.
    EXPECT_EQ(db_.GetParameter("migration.state"), 1);
    EXPECT_EQ(sqlite3_get_autocommit(db_.GetDatabase().getHandle()), 1);

    // An inner rollback keeps the outer work.
    {
        DbSavepoint outer(db_, "Outer");
        db_.CreateFolder("внешняя", 5, 0);
        {
            // Ends without a commit while the outer savepoint goes on: of the two folders just the
            // outer one remains, which with the five predefined makes 6.
            DbSavepoint inner(db_, "Inner");
            db_.CreateFolder("внутренняя", 5, 0);
        }
        EXPECT_TRUE(outer.Commit());
    }
    EXPECT_EQ(db_.GetRootFolderNames().size(), 6u);

    // The committed change survives reopening.
    Db other;
    // Opens the store again with a second connection, which sees committed data only, so this
    // count does not rest on the first connection's own view.
    ASSERT_TRUE(other.Open(dir_.File("cv.db"), false));
    EXPECT_EQ(other.GetUserFoldersCount(), 1);
}

// A savepoint that reads before it writes waits for the write lock that another connection
// holds for a moment, instead of failing at its first write.
TEST_F(DbStatementsTest, SavepointWaitsForAWriteLockHeldForAMoment)
{
    SQLite::Database other(dir_.File("cv.db"), SQLite::OPEN_READWRITE);
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, so it is held
    // before the thread starts.
    other.exec("BEGIN IMMEDIATE");
    std::promise<void> saving;
    // From here until the join just this thread uses the other connection. It waits for the signal
    // before its 300 ms begin, so a slow thread start does not use up the time the lock is held.
    std::thread holder([&] {
        saving.get_future().wait();
        // The other connection's work: the savepoint below meets the lock held.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
    });
    saving.set_value();
    bool committed = false;
    {
        DbSavepoint savepoint(db_, "Wait");
        // The read comes first on purpose of the scenario: a savepoint that opens with a read has
        // to get the write lock later or have waited for it already.
        EXPECT_EQ(db_.GetUserFoldersCount(), 0);
        EXPECT_NE(db_.CreateFolder("после ожидания", 5, 0), 0u);
        // The result is kept in a variable declared outside, so it can be checked after the thread
        // has been joined.
        committed = savepoint.Commit();
    }
    // Nothing between starting the thread and this join may leave the test early: destroying a
    // thread that was not joined ends the program. That is why the checks above are EXPECT and not
    // ASSERT.
    holder.join();
    EXPECT_TRUE(committed);
    EXPECT_EQ(db_.GetUserFoldersCount(), 1);
}

TEST_F(DbStatementsTest, ClearKeepsPredefinedFoldersContactsParametersAndEmptiesTheIndex)
{
    // One folder of the user's at the top level and one below a predefined folder; both have to
    // go, which leaves the five counted after clearing.
    const uint32_t user = db_.CreateFolder("Своя", 5, 0);
    db_.CreateFolder("Под входящими", 0, kInbox);
    const uint32_t first = AddLetter(user, "1", 0, "уникальноеслово");
    AddLetter(kInbox, "2", 0, "другое");
    db_.CreateEnvelope("e", 1, 0, 1, kIvanov, kPetrov, first);
    db_.CreateAttachment("a", 1, 1, first, "", 0, {});
    db_.UpdateParameter("encryption.mandatory_state", 2);

    EXPECT_TRUE(db_.Clear());
    EXPECT_EQ(db_.GetFolders().size(), 5u);
    EXPECT_EQ(db_.GetContacts().size(), 3u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM params"), 9);
    // The changed value stays, so clearing neither empties the parameters nor puts them back to
    // their defaults.
    EXPECT_EQ(db_.GetParameter("encryption.mandatory_state"), 2);
    for (const char* table : {"letters", "envelopes", "attachments", "letters_search"}) {
        EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
    }
    // A new letter reuses the first id; the index finds it and not the old text.
    const uint32_t again = AddLetter(kInbox, "3", 0, "свежая тема");
    // Ids start from 1 again, so text left in the index for the old letter 1 would now be found as
    // if it belonged to the new one.
    EXPECT_EQ(again, 1u);
    EXPECT_TRUE(SearchIds("уникальноеслово").empty());
    EXPECT_EQ(SearchIds("свежая"), std::vector<int64_t>{1});
}

TEST_F(DbStatementsTest, SearchRowsSitAtTheLetterIdAndFollowChanges)
{
    const uint32_t a = AddLetter(kInbox, "R-1", 0, "Альфа", "первое тело", kIvanov);
    const uint32_t b = AddLetter(kOutbox, "R-2", 2, "Бета", "второе тело", kPetrov);
    // A letter removed together with its folder leaves a search row behind; a
    // new letter that takes the same id still gets its own row.
    const uint32_t folder = db_.CreateFolder("Временная", 5, 0);
    const uint32_t doomed = AddLetter(folder, "R-3", 0, "Гамма");
    ASSERT_TRUE(db_.DeleteFolder(folder));
    const uint32_t reused = AddLetter(kInbox, "R-4", 0, "Дельта");
    // Makes sure the case is really met: without the same id the two searches below would prove
    // nothing about replacing the old row.
    EXPECT_EQ(reused, doomed);
    EXPECT_EQ(SearchIds("дельта"), std::vector<int64_t>{reused});
    EXPECT_TRUE(SearchIds("гамма").empty());
    EXPECT_FALSE(db_.AddLetterToSearch(4242));

    // The second letter was sent by Петров, so the search in the sender column finds the two from
    // Иванов.
    EXPECT_EQ(SearchIds("sender:иванов"), (std::vector<int64_t>{a, reused}));

    // One receipt of each type to a different contact: not sent, sent and delivered. The searches
    // below show which of them enter the receivers text.
    db_.CreateEnvelope("", 0, 0, 0, kPetrov, kIvanov, b);
    db_.CreateEnvelope("x", 1, 0, 0, kPetrov, kHighBit, b);
    db_.CreateEnvelope("y", 2, 0, 0, kPetrov, kPetrov, b);
    EXPECT_TRUE(db_.UpdateLetterSearchReceivers(b));
    EXPECT_EQ(SearchIds("receivers:иванов"), std::vector<int64_t>{b}) << "unsent receivers count";
    EXPECT_EQ(SearchIds("receivers:сидоров"), std::vector<int64_t>{b});
    EXPECT_TRUE(SearchIds("receivers:петров").empty()) << "delivered receipts do not";

    db_.CreateAttachment("смета.xlsx", 1, 1, b, "", 0, {});
    EXPECT_TRUE(db_.UpdateLetterSearchAttachments(b));
    EXPECT_EQ(SearchIds("attachments:смета"), std::vector<int64_t>{b});

    // Changing the letter does not stand in for refreshing its search row; the new subject is
    // searched for after the next call.
    ASSERT_TRUE(db_.UpdateLetterContent(a, 0, "Омега", std::string("новое"), 0, {}));
    EXPECT_TRUE(db_.UpdateLetterSearchText(a));
    EXPECT_EQ(SearchIds("омега"), std::vector<int64_t>{a});
    EXPECT_TRUE(SearchIds("альфа").empty());
    EXPECT_FALSE(db_.UpdateLetterSearchText(999));

    // Renamed contacts: the refresh takes sent receipts only.
    ASSERT_TRUE(db_.UpdateContact(kHighBit, "Смирнов", false));
    ASSERT_TRUE(db_.UpdateContact(kPetrov, "Кузнецов", false));
    // An empty list of contacts is accepted and counts as success.
    EXPECT_TRUE(db_.UpdateLetterSearchContacts({}));
    EXPECT_TRUE(db_.UpdateLetterSearchContacts({kHighBit, kPetrov}));
    EXPECT_EQ(SearchIds("receivers:смирнов"), std::vector<int64_t>{b});
    EXPECT_EQ(SearchIds("sender:кузнецов"), std::vector<int64_t>{b});
    // The contact refresh rebuilds the whole receivers text from sent receipts, so Иванов, who has
    // just an unsent one, drops out, although UpdateLetterSearchReceivers had put him in.
    EXPECT_TRUE(SearchIds("receivers:иванов").empty());

    // A refill rebuilds every row at its letter's id.
    db_.Exec("DELETE FROM letters_search");
    EXPECT_TRUE(db_.RefillLetterSearch());
    // Each letter has its row back at its own id, including the one that had taken over a freed
    // id.
    EXPECT_EQ(QueryInts(db_.GetDatabase(), "SELECT rowid FROM letters_search ORDER BY rowid"),
              (std::vector<int64_t>{a, b, reused}));
    // The refill covers attachments too, not just the columns AddLetterToSearch writes from the
    // letter.
    EXPECT_EQ(SearchIds("attachments:смета"), std::vector<int64_t>{b});
}

} // namespace
} // namespace cv::db::testing
