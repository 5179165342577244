/*
 * Checks how OldVersionStorage reads an old ms4.db database and its attachment directory through
 * the Storage interface. Each store test first writes rows with an OldDbWriter, lets that writer
 * go, and then opens the store on the same directory and compares what it returns. Parameterised
 * suites pair raw column values with the expected entity, so their tables serve as the
 * specification of the conversion rules for flags, registration numbers, node identifiers, folder
 * trees and paths. Log text is part of the checked behaviour, and a LogCapture has to exist before
 * the call whose output it should hold. The last suite lists the operations that must throw
 * instead of touching the store.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "migration/old_version_storage.h"
#include "old_store_test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::OldDbLayout;
using test::OldDbWriter;

// Shared fixture: the base class supplies the directory and database path, and this class adds one
// helper to create the database and one to open it. The order is fixed, because opening a store
// without a valid database throws, as the open failure cases show.
class OldVersionStorageTest : public test::OldStoreTest {
protected:
    // A valid, empty old database; rows added through the returned writer.
    std::unique_ptr<OldDbWriter> MakeDb(const OldDbLayout& layout = {})
    {
        // The caller owns the writer. Used as a temporary, as in MakeDb()->AddLetter(...), it is
        // destroyed at the end of that statement; a named writer has to be reset or leave its
        // scope before the store is opened.
        return std::make_unique<OldDbWriter>(DbPath(), layout);
    }
    // Returns the base type, so tests reach the reader through the same virtual interface as any
    // other Storage.
    std::shared_ptr<Storage> OpenStore() { return std::make_shared<OldVersionStorage>(Dir()); }
};

// ---- construction

struct OpenFailureCase {
    // Becomes part of the test name through the generator below, so it must be unique in the table
    // and made of characters that GoogleTest accepts in names.
    const char* name;
    // Runs before the constructor under test and puts the directory into the broken state.
    std::function<void(const fs::path& dir)> prepare;
    // Selects both the path that is opened and which of the two error messages is expected.
    bool missingDirectory;
};

// Combines the fixture with a parameter source. The other parameterised suites here follow the
// same pattern, each with its own case struct.
class OldVersionStorageOpenFailure : public OldVersionStorageTest,
                                     public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OldVersionStorageOpenFailure, ThrowsInsteadOfGivingAnEmptyStore)
{
    const auto& p = GetParam();
    // The "absent" subdirectory is not created by the test, so the constructor meets a path that
    // does not exist.
    const fs::path dir = p.missingDirectory ? dir_ / "absent" : dir_;
    p.prepare(dir);
    // The exact text matters: a missing directory is reported by directory, while every other
    // failure names the full database path, whatever the underlying cause.
    const std::string expected = p.missingDirectory ? "Storage directory does not exist: " + dir.string()
                                                    : "Failed to open database: " + (dir / "ms4.db").string();
    LogCapture log;
    try {
        OldVersionStorage store(dir.string());
        // FAIL records a fatal failure and returns from the test, so the log checks after the try
        // block run only when the constructor threw.
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    // The failure has to be both thrown and logged as an error with the same text.
    EXPECT_TRUE(log.Contains("[ERROR]")) << log.Text();
    EXPECT_TRUE(log.Contains(expected));
    // Only has force for the missing directory case, where it shows that the failed open did not
    // create the path and a database in it. For the other cases the right operand is false, so the
    // expectation holds regardless.
    EXPECT_FALSE(fs::exists(dir / "ms4.db") && p.missingDirectory);
}

// The five cases with an existing directory expect one common message, though they fail for
// different reasons: no file, another user version, bytes that are no database, a directory in
// place of the file, and a database lacking the document table. A check that the path merely
// exists would let the last four through.
INSTANTIATE_TEST_SUITE_P(
    Cases, OldVersionStorageOpenFailure,
    ::testing::Values(
        OpenFailureCase{"MissingDirectory", [](const fs::path&) {}, true},
        OpenFailureCase{"MissingDatabase", [](const fs::path&) {}, false},
        OpenFailureCase{"WrongVersion",
                        [](const fs::path& d) { OldDbWriter((d / "ms4.db").string(), OldDbLayout{.userVersion = 1}); },
                        false},
        OpenFailureCase{"NotADatabase",
                        [](const fs::path& d) { test::WriteBytes(d / "ms4.db", std::string(8192, '\x5a')); }, false},
        OpenFailureCase{"DatabaseIsADirectory", [](const fs::path& d) { fs::create_directories(d / "ms4.db"); }, false},
        OpenFailureCase{
            "MissingTable",
            [](const fs::path& d) { OldDbWriter((d / "ms4.db").string(), OldDbLayout{.documentTable = false}); },
            false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OldVersionStorageTest, NamesItsDirectoryAndDatabase)
{
    // The temporary writer goes away at once and leaves an empty database behind, which is enough
    // for the store to open.
    MakeDb();
    auto store = OpenStore();
    EXPECT_EQ(store->GetAttachmentsDir(), Dir());
    EXPECT_EQ(store->GetDatabasePath(), (dir_ / "ms4.db").string());
}

TEST_F(OldVersionStorageTest, NeverWritesTheOldDatabase)
{
    // The writer is already destroyed when the next lines take the time stamp and size, so its own
    // writes are not counted against the store.
    MakeDb()->AddLetter(1, 0, "", 0, 1, "", "", "", 0);
    const auto before = fs::last_write_time(DbPath());
    const auto size = fs::file_size(DbPath());
    {
        // The inner block closes the store before the file is compared, so anything written on
        // closing would be noticed as well.
        auto store = OpenStore();
        store->GetLetters(std::make_shared<LettersFilter>(), {0, 10});
        store->GetMailFolders();
        store->GetContacts();
    }
    EXPECT_EQ(fs::last_write_time(DbPath()), before);
    EXPECT_EQ(fs::file_size(DbPath()), size);
    // SQLite keeps its rollback journal and write-ahead log beside the database under these
    // suffixes. Finding one would mean that reading left side files in the old directory.
    EXPECT_FALSE(fs::exists(dir_ / "ms4.db-journal"));
    EXPECT_FALSE(fs::exists(dir_ / "ms4.db-wal"));
}

// ---- letters

struct LetterFlagCase {
    // Raw value for the FLAG column; it may have bits set above the low byte.
    uint32_t flag;
    corvane_api::LetterType type;
    // Expected result of GetFlags, which is a separate encoding from the column: bit 0x01 in the
    // column comes out as 2.
    uint32_t flags;
};

class OldLetterFlag : public OldVersionStorageTest, public ::testing::WithParamInterface<LetterFlagCase> {};

TEST_P(OldLetterFlag, GivesTypeFlagsAndSender)
{
    const auto& p = GetParam();
    // The sender text ends in an extra character that the conversion drops, so "1A2B3C4D0" stands
    // for node 0x1A2B3C4D.
    MakeDb()->AddLetter(3, 0, "", 0, 1, "", "1A2B3C4D0", "", p.flag);
    // A null filter is accepted here; other tests pass a default LettersFilter to the same call.
    const auto letters = OpenStore()->GetLetters(nullptr, {0, 10});
    // Has to be an ASSERT, since the following lines index the first element. The same guard is
    // used before indexing in the tests below.
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(letters[0]->GetType(), p.type);
    EXPECT_EQ(letters[0]->GetFlags(), p.flags);
    // Drafts get the own node later, in the migration.
    EXPECT_EQ(letters[0]->GetSenderId(), p.type == corvane_api::LETTER_OUTGOING_DRAFT ? 0u : 0x1A2B3C4Du);
}

// In these rows 0x80 selects the audit types and 0x10 the incoming ones, with 0x40 then separating
// read from unread. Without 0x10, either 0x80 or 0x04 makes the letter outgoing, and with none of
// the three it is a draft. For example 0x91 is 0x80 + 0x10 + 0x01: incoming audit, no 0x40 so
// unread, and flags 2. 0x9000 has a zero low byte and therefore gives a draft.
INSTANTIATE_TEST_SUITE_P(
    Cases, OldLetterFlag,
    ::testing::Values(LetterFlagCase{0xD0, corvane_api::LETTER_INCOMING_AUDIT, 0},
                      LetterFlagCase{0xD4, corvane_api::LETTER_INCOMING_AUDIT, 0},
                      LetterFlagCase{0x90, corvane_api::LETTER_INCOMING_AUDIT_UNREAD, 0},
                      LetterFlagCase{0x91, corvane_api::LETTER_INCOMING_AUDIT_UNREAD, 2},
                      LetterFlagCase{0x80, corvane_api::LETTER_OUTGOING_AUDIT, 0},
                      LetterFlagCase{0xC4, corvane_api::LETTER_OUTGOING_AUDIT, 0},
                      LetterFlagCase{0x50, corvane_api::LETTER_INCOMING, 0},
                      LetterFlagCase{0x54, corvane_api::LETTER_INCOMING, 0},
                      LetterFlagCase{0x10, corvane_api::LETTER_INCOMING_UNREAD, 0},
                      LetterFlagCase{0x11, corvane_api::LETTER_INCOMING_UNREAD, 2},
                      LetterFlagCase{0x04, corvane_api::LETTER_OUTGOING, 0},
                      LetterFlagCase{0x44, corvane_api::LETTER_OUTGOING, 0},
                      LetterFlagCase{0x05, corvane_api::LETTER_OUTGOING, 2},
                      LetterFlagCase{0x00, corvane_api::LETTER_OUTGOING_DRAFT, 0},
                      LetterFlagCase{0x40, corvane_api::LETTER_OUTGOING_DRAFT, 0},
                      LetterFlagCase{0x2B, corvane_api::LETTER_OUTGOING_DRAFT, 2}, // unnamed bits ignored
                      LetterFlagCase{0x150, corvane_api::LETTER_INCOMING, 0},      // only the low byte counts
                      LetterFlagCase{0x9000, corvane_api::LETTER_OUTGOING_DRAFT, 0},
                      LetterFlagCase{0xFFFFFFFF, corvane_api::LETTER_INCOMING_AUDIT, 2}));

struct RegNumberCase {
    // Pasted into the statement unquoted, which is what allows NULL and numbers beyond 32 bits.
    const char* regNumberSql; // value of REGNUMBER as SQL
    // Pasted between single quotes without escaping, so a value must not contain a single quote.
    const char* regString;
    std::string expected;
};

class OldRegNumber : public OldVersionStorageTest, public ::testing::WithParamInterface<RegNumberCase> {};

TEST_P(OldRegNumber, IsNumeroAndNumberOrTheText)
{
    const auto& p = GetParam();
    auto db = MakeDb();
    // Inserts with raw SQL and names only four columns, so the rest of the row takes the table's
    // defaults. The value 4 in FLAG makes it an outgoing letter.
    db->Exec(fmt::format("INSERT INTO DOCUMENT (ID, REGNUMBER, REGNUMBER_STRING, FLAG) VALUES (1, {}, '{}', 4);",
                         p.regNumberSql, p.regString));
    // Releases the writer before the store opens the same file.
    db.reset();
    const auto letters = OpenStore()->GetLetters(nullptr, {0, 1});
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(letters[0]->GetRegNumber(), p.expected);
}

// The number wins unless it is zero, and it is cut to 32 unsigned bits before that test. So
// 4294967303 = 2^32 + 7 shows as 7, 4294967296 = 2^32 becomes 0 and falls back to the text, and
// 4294967295 still fits and stays positive. NULL acts like 0. The escaped bytes are the UTF-8 form
// of the numero sign, followed by one space.
INSTANTIATE_TEST_SUITE_P(Cases, OldRegNumber,
                         ::testing::Values(RegNumberCase{"0", "12/3", "12/3"},
                                           RegNumberCase{"45", "12/3", "\xE2\x84\x96 45"},
                                           RegNumberCase{"17", "", "\xE2\x84\x96 17"}, RegNumberCase{"0", "", ""},
                                           RegNumberCase{"NULL", "ВХ-7", "ВХ-7"},
                                           RegNumberCase{"4294967303", "x", "\xE2\x84\x96 7"},
                                           RegNumberCase{"4294967296", "x", "x"},
                                           RegNumberCase{"4294967295", "", "\xE2\x84\x96 4294967295"}));

TEST_F(OldVersionStorageTest, LetterCarriesItsRowAndNothingElse)
{
    // The values differ from each other so that swapped columns would show up. The negative date
    // has to pass through unchanged, and flag 0x50 makes the letter incoming, so the sender is
    // filled in.
    MakeDb()->AddLetter(77, 0, "1/1", -100, 12, "Тема письма", "ws1A2B3C4D2", "Узел", 0x50);
    auto store = OpenStore();
    const auto letters = store->GetLetters(std::make_shared<LettersFilter>(), {0, 5});
    ASSERT_EQ(letters.size(), 1u);
    const auto& l = *letters[0];
    EXPECT_EQ(l.GetId(), 77u);
    EXPECT_EQ(l.GetFolderId(), 12u);
    EXPECT_EQ(l.GetCreationDate(), -100);
    EXPECT_EQ(l.GetSubject(), "Тема письма");
    EXPECT_EQ(l.GetSenderId(), 0x1A2B3C4Du);
    // From here on the checks cover what a listed letter does not carry: body, receivers,
    // receipts, attachment ids and crypt data stay empty, so a caller can't expect to find them on
    // the letter.
    EXPECT_TRUE(l.GetMessage().text.empty());
    EXPECT_TRUE(l.GetMessage().data.empty());
    EXPECT_EQ(l.GetMessage().content, 0);
    EXPECT_TRUE(l.GetReceivers().empty());
    EXPECT_TRUE(l.GetReceipts().empty());
    EXPECT_TRUE(l.GetAttachmentIds().empty());
    EXPECT_EQ(l.GetCryptData().GetData().data_size(), 0);
}

// ---- node identifiers

struct NodeCase {
    std::string text;
    uint32_t id;
    // Only the beginning of the message is given where it ends in a colon and a space; whatever
    // detail follows is not compared.
    const char* logged; // nullptr: nothing
};

class NodeIdParsing : public OldVersionStorageTest, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(NodeIdParsing, TakesTheHexNumberBeforeTheLastCharacter)
{
    const auto& p = GetParam();
    LogCapture log;
    // Calls the conversion function directly; no database or store is needed for these cases.
    EXPECT_EQ(ContactIdToInt(p.text), p.id);
    if (p.logged) {
        EXPECT_TRUE(log.Contains(p.logged)) << log.Text();
        EXPECT_TRUE(log.Contains("[WARNING]"));
    } else {
        // A result of 0 is not by itself a failure. "00000000X" is a valid zero and must not warn,
        // whereas unusable text gives 0 together with a warning.
        EXPECT_FALSE(log.Contains("[WARNING]")) << log.Text();
    }
}

// The results fit these steps: drop the last character, keep at most the eight before it, then
// read hex digits until the first that is none. "ws1A2B3C4D2" becomes "1A2B3C4D", and "12G45"
// becomes "12G4" and stops at 0x12. "G1A2B3C4D" loses its D, leaving eight characters that begin
// with G, so nothing can be read. Leading space, 0x and a minus sign are accepted, which is why
// "-10" turns into -1 and wraps to 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeIdParsing,
    ::testing::Values(NodeCase{"", 0, "Node ID is empty."},
                      NodeCase{"A", 0, "Can not convert node ID <A> to integer: "},
                      NodeCase{"ZZZZ", 0, "Can not convert node ID <ZZZZ> to integer: "},
                      NodeCase{"X00001A2B3", 0x1A2B, nullptr}, NodeCase{"12345", 0x1234, nullptr},
                      NodeCase{"1A2B3C4D0", 0x1A2B3C4D, nullptr}, NodeCase{"1a2b3c4dZ", 0x1A2B3C4D, nullptr},
                      NodeCase{"ws1A2B3C4D2", 0x1A2B3C4D, nullptr}, NodeCase{"{1A2B3C4D}", 0x1A2B3C4D, nullptr},
                      NodeCase{"FFFFFFFFF", 0xFFFFFFFF, nullptr}, NodeCase{"12G45", 0x12, nullptr},
                      NodeCase{" 1F0", 0x1F, nullptr}, NodeCase{"0x1F0", 0x1F, nullptr},
                      NodeCase{"-10", 0xFFFFFFFF, nullptr}, NodeCase{"00000000X", 0, nullptr},
                      NodeCase{"G1A2B3C4D", 0, "Can not convert node ID <G1A2B3C4D> to integer: "}));

// ---- receipts

struct ReceiptNodeCase {
    const char* idws;
    const char* idwg;
    // Expected node, or 0 when neither text yields one.
    uint32_t receiver;
};

class OldReceiptReceiver : public OldVersionStorageTest, public ::testing::WithParamInterface<ReceiptNodeCase> {};

TEST_P(OldReceiptReceiver, TakesTheFirstTextThatGivesANode)
{
    const auto& p = GetParam();
    MakeDb()->AddRecipient(5, 9, "0000ABCD.env", 1600000000, p.idws, p.idwg, "Имя");
    auto store = OpenStore();
    // Runs the same checks on both overloads, by letter id and by page, so the two queries can't
    // drift apart in how they fill a receipt.
    for (const auto& receipts : {store->GetReceipts(9u), store->GetReceipts(LettersPack{0, 10})}) {
        ASSERT_EQ(receipts.size(), 1u);
        const auto& r = *receipts[0];
        EXPECT_EQ(r.GetReceiverId(), p.receiver);
        EXPECT_EQ(r.GetId(), 5u);
        // Type and receiver type are the same for each row of the table, and the sender below
        // stays 0, since the old row is not used to tell them apart.
        EXPECT_EQ(r.GetType(), corvane_api::LETTER_SENT);
        EXPECT_EQ(r.GetReceiverType(), corvane_api::RECEIVER_ANY);
        // The receipt's name is the envelope file name, not the recipient's display name that was
        // stored as the last argument.
        EXPECT_EQ(r.GetName(), "0000ABCD.env");
        EXPECT_EQ(r.GetDate(), 1600000000);
        EXPECT_EQ(r.GetSenderId(), 0u);
        EXPECT_EQ(r.GetLetterId(), 9u);
    }
}

// IDWG is tried first and IDWS is the fallback. Zero counts as no node, so "000000000" in IDWG
// falls through just like "ZZZZ" or an empty text, and "000000110" in IDWS then gives 0x11.
INSTANTIATE_TEST_SUITE_P(Cases, OldReceiptReceiver,
                         ::testing::Values(ReceiptNodeCase{"000000110", "000000220", 0x22},
                                           ReceiptNodeCase{"000000110", "", 0x11},
                                           ReceiptNodeCase{"000000110", "ZZZZ", 0x11},
                                           ReceiptNodeCase{"000000110", "000000000", 0x11}, ReceiptNodeCase{"", "", 0},
                                           ReceiptNodeCase{"QQ", "ZZ", 0}));

TEST_F(OldVersionStorageTest, ReceiptsOfOneLetterOnly)
{
    // No letter rows are written at all: receipts are found by the letter id in their own row,
    // without needing the letter to exist.
    auto db = MakeDb();
    db->AddRecipient(1, 7, "a", 0, "", "000000010", "");
    db->AddRecipient(2, 8, "b", 0, "", "000000020", "");
    db->AddRecipient(3, 7, "c", 0, "", "000000030", "");
    db.reset();
    auto store = OpenStore();
    std::vector<uint32_t> ids;
    for (const auto& r : store->GetReceipts(7u)) ids.push_back(r->GetId());
    // Letter 7 owns rows 1 and 3, which must come back in this order and without row 2 of letter
    // 8.
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3}));
    // An unknown letter gives an empty list, not an exception.
    EXPECT_TRUE(store->GetReceipts(9u).empty());
    EXPECT_EQ(store->GetReceiptsCount(), 3u);
}

// ---- contacts

TEST_F(OldVersionStorageTest, ContactsNameEachNodeOnceWithItsFirstName)
{
    // Rows are inserted out of name order on purpose of the check below: the expected list follows
    // names, not row ids.
    auto db = MakeDb();
    db->AddRecipient(1, 1, "", 0, "", "000000AA0", "Борис");
    db->AddRecipient(2, 1, "", 0, "000000BB0", "", "Анна");  // IDWS only
    db->AddRecipient(3, 1, "", 0, "x", "000000AA1", "Вера"); // same node, another text and name
    db->AddRecipient(4, 1, "", 0, "", "", "Пусто");          // no node: 0, taken once
    db->AddRecipient(5, 1, "", 0, "", "ZZ", "Плохо");        // no node again
    db->AddLetter(1, 0, "", 0, 1, "", "000000CC0", "Глеб", 0x10);
    db->AddLetter(2, 0, "", 0, 1, "", "000000AA7", "Другое имя", 0x10); // node already named
    db.reset();
    LogCapture log;
    const auto contacts = OpenStore()->GetContacts();
    std::vector<std::pair<uint32_t, std::string>> seen;
    for (const auto& c : contacts) {
        seen.emplace_back(c->GetId(), c->GetName());
        EXPECT_FALSE(c->IsRemoved());
    }
    // Recipients come first in name order, then senders of letters. For 0xAA "Борис" precedes
    // "Вера" and wins; for node 0 "Плохо" precedes "Пусто" and wins. "Глеб" stands last although
    // it would sort before "Плохо", because it comes from a letter, and the second letter adds
    // nothing as 0xAA is already taken.
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::string>>{
                        {0xBB, "Анна"}, {0xAA, "Борис"}, {0, "Плохо"}, {0xCC, "Глеб"}}));
    EXPECT_TRUE(log.Contains("Get contacts result: 4"));
}

// ---- folders

struct FolderRow {
    int id;
    int type;
    // A row whose parent equals its own id is a top-level folder; the trees below contain several
    // such rows.
    int parent;
};

struct FolderTreeCase {
    const char* name;
    std::vector<FolderRow> rows;
    std::string tree; // id[children,...], top-level folders joined by ','
};

// Writes a folder list as text in depth-first order, so that a single string comparison covers
// nesting, sibling order and missing folders. Leaves get no brackets and an empty list gives an
// empty string. The recursion relies on the folders forming a finite tree.
std::string Describe(const MailFolderList& folders)
{
    std::string out;
    for (size_t i = 0; i < folders.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(folders[i]->GetId());
        if (!folders[i]->GetChildren().empty()) out += "[" + Describe(folders[i]->GetChildren()) + "]";
    }
    return out;
}

class FolderTree : public OldVersionStorageTest, public ::testing::WithParamInterface<FolderTreeCase> {};

TEST_P(FolderTree, IsAssembledFromRowsInAnyOrder)
{
    auto db = MakeDb();
    // Insertion order is the input being tested, so the rows must be written exactly in the order
    // of the table.
    for (const auto& r : GetParam().rows) db->AddFolder(r.id, "f" + std::to_string(r.id), r.type, r.parent);
    db.reset();
    EXPECT_EQ(Describe(OpenStore()->GetMailFolders()), GetParam().tree);
}

// A folder whose parent is already known is attached at once; others wait for the end. In
// MixedOrder 7 and 3 wait for 4, 5 arrives after 4 and is attached directly, then 3 and 7 follow,
// giving 4[5,3,7]. Waiting is noted per id, so a second row 5 overwrites the first one's parent 8
// with 9. Folders that can't be reached from a top-level one are dropped with their children. In
// LoopThroughDuplicate, placing the waiting 2 under 4 would put it below itself, and the expected
// tree leaves it out.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderTree,
    ::testing::Values(
        FolderTreeCase{"Empty", {}, ""},
        FolderTreeCase{"ParentsFirst", {{1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 0, 2}}, "1[2[4],3]"},
        FolderTreeCase{"ChildBeforeParent", {{1, 1, 1}, {5, 3, 9}, {9, 2, 1}}, "1[9[5]]"},
        // Later rows first in row order, then earlier rows by ascending id.
        FolderTreeCase{"MixedOrder", {{1, 1, 1}, {7, 0, 4}, {3, 0, 4}, {4, 0, 1}, {5, 0, 4}}, "1[4[5,3,7]]"},
        FolderTreeCase{"ChainInReverse", {{4, 0, 3}, {3, 0, 2}, {2, 0, 1}, {1, 1, 1}}, "1[2[3[4]]]"},
        FolderTreeCase{"SeveralRoots", {{2, 2, 2}, {1, 1, 1}, {3, 0, 1}}, "2,1[3]"},
        // A repeated id is a second folder; later rows find the first one.
        FolderTreeCase{"Duplicate", {{1, 1, 1}, {2, 2, 1}, {2, 9, 1}, {3, 0, 2}}, "1[2[3],2]"},
        FolderTreeCase{
            "LaterDuplicateReplacesNotedParent", {{1, 1, 1}, {5, 0, 8}, {5, 0, 9}, {8, 0, 1}, {9, 0, 1}}, "1[8,9[5]]"},
        FolderTreeCase{"Orphan", {{1, 1, 1}, {4, 0, 99}, {6, 0, 4}}, "1"},
        FolderTreeCase{"UnreachableLoop", {{1, 1, 1}, {2, 0, 3}, {3, 0, 2}}, "1"},
        FolderTreeCase{"LoopThroughDuplicate", {{1, 1, 1}, {2, 0, 1}, {3, 0, 2}, {2, 0, 4}, {4, 0, 3}}, "1[2[3[4]]]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OldVersionStorageTest, FoldersKeepNameAndOldKindNumber)
{
    auto db = MakeDb();
    db->AddFolder(1, "Корень", 1, 1);
    db->AddFolder(2, "Импорт", 11, 1);
    // A negative kind checks that the number is carried over as it is, without being rejected or
    // replaced by a default; the migration has to cope with such values itself.
    db->AddFolder(3, "Странный", -7, 1);
    db.reset();
    const auto roots = OpenStore()->GetMailFolders();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]->GetName(), "Корень");
    EXPECT_EQ(static_cast<int>(roots[0]->GetType()), 1);
    ASSERT_EQ(roots[0]->GetChildren().size(), 2u);
    EXPECT_EQ(roots[0]->GetChildren()[0]->GetName(), "Импорт");
    // Compared as int because the value is the old database's own number, held in the folder type
    // unchanged.
    EXPECT_EQ(static_cast<int>(roots[0]->GetChildren()[0]->GetType()), 11);
    EXPECT_EQ(static_cast<int>(roots[0]->GetChildren()[1]->GetType()), -7);
}

// ---- attachments

struct PathCase {
    const char* name;
    // Path as stored in the old row, with either kind of slash.
    std::string relative;
    std::string expected; // below the directory; empty: refused
};

class AttachmentPath : public OldVersionStorageTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(AttachmentPath, LiesInsideTheDirectoryOrIsRefused)
{
    const auto& p = GetParam();
    MakeDb()->AddAttachment(4, 2, 1234, 99, p.relative, "файл.bin");
    auto store = OpenStore();
    // Created after opening, so it holds only what reading the attachments logs.
    LogCapture log;
    // Both queries must apply the same path rule, so the by-page and by-letter results go through
    // identical checks.
    for (const auto& list : {store->GetAttachments({0, 10}), store->GetAttachmentsByLetterId(2, false)}) {
        ASSERT_EQ(list.size(), 1u);
        const auto& a = *list[0];
        // A refused path becomes an empty string while the attachment itself is still listed with
        // its id, name, date and size. Callers therefore have to handle an attachment without a
        // path.
        EXPECT_EQ(a.GetPath(), p.expected.empty() ? std::string() : Dir() + "/" + p.expected);
        EXPECT_EQ(a.GetId(), 4u);
        EXPECT_EQ(a.GetName(), "файл.bin");
        EXPECT_EQ(a.GetDate(), 1234);
        EXPECT_EQ(a.GetSize(), 99u);
        EXPECT_EQ(a.GetLetterId(), 2u);
        EXPECT_EQ(a.GetFlags(), 0u);
    }
    // Compares in both directions: a refusal must be logged, and an accepted path must not be.
    EXPECT_EQ(log.Contains("leads outside the storage directory"), p.expected.empty()) << log.Text();
}

// Backslashes turn into slashes, and the path is judged by where it leads, not by whether it
// contains "..". "att\x\..\file.bin" stays inside and keeps its inner ".." in the result, while
// "att\..\..\secret" ends one level above the directory. Empty text, "." and "att\.." all name the
// directory itself and are refused too.
INSTANTIATE_TEST_SUITE_P(Cases, AttachmentPath,
                         ::testing::Values(PathCase{"Backslashes", "att\\12\\file.bin", "att/12/file.bin"},
                                           PathCase{"Slashes", "att/12/file.bin", "att/12/file.bin"},
                                           PathCase{"Plain", "file.bin", "file.bin"},
                                           PathCase{"InnerDotDot", "att\\x\\..\\file.bin", "att/x/../file.bin"},
                                           PathCase{"Cyrillic", "Файлы\\отчёт.pdf", "Файлы/отчёт.pdf"},
                                           PathCase{"ClimbsOut", "..\\..\\etc\\passwd", ""},
                                           PathCase{"ClimbsOutLater", "att\\..\\..\\secret", ""},
                                           PathCase{"Absolute", "/etc/passwd", ""},
                                           PathCase{"AbsoluteBackslash", "\\etc\\passwd", ""},
                                           PathCase{"Empty", "", ""}, PathCase{"Dot", ".", ""},
                                           PathCase{"DirectoryItself", "att\\..", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- paging and counts

enum class Kind { Letters, Attachments, Receipts };

struct StorePageCase {
    Kind kind;
    // Must be greater than zero, because the paging loop advances by it and would otherwise not
    // end.
    uint64_t pageSize;
};

class StorePaging : public OldVersionStorageTest, public ::testing::WithParamInterface<StorePageCase> {};

TEST_P(StorePaging, WalksEveryRowOnceInPagesOfAnySize)
{
    constexpr uint32_t kRows = 10;
    {
        auto db = MakeDb();
        // Groups all thirty inserts into one transaction.
        db->Begin();
        for (uint32_t id = 1; id <= kRows; ++id) {
            // Ids are ten times the row number, so a store that confused an offset with an id
            // would return the wrong rows.
            db->AddLetter(id * 10, 0, "", 0, 1, "", "000000010", "", 0x10);
            db->AddAttachment(id * 10, 1, 0, 0, "f", "f");
            db->AddRecipient(id * 10, 1, "", 0, "", "000000010", "");
        }
        db->Commit();
    }
    auto store = OpenStore();
    const auto& p = GetParam();
    const uint64_t total = p.kind == Kind::Letters       ? store->GetLettersCount()
                           : p.kind == Kind::Attachments ? store->GetAttachmentsCount()
                                                         : store->GetReceiptsCount();
    ASSERT_EQ(total, kRows);
    std::vector<uint32_t> ids;
    // The extra page size in the bound gives exactly one request at or past the end. With 10 rows
    // and pages of 3 the starts are 0, 3, 6, 9 and 12, and the page sizes 3, 3, 3, 1 and 0.
    for (uint64_t start = 0; start < total + p.pageSize; start += p.pageSize) {
        const LettersPack pack{start, p.pageSize};
        std::vector<uint32_t> page;
        if (p.kind == Kind::Letters) {
            for (const auto& l : store->GetLetters(std::make_shared<LettersFilter>(), pack)) page.push_back(l->GetId());
        } else if (p.kind == Kind::Attachments) {
            for (const auto& a : store->GetAttachments(pack)) page.push_back(a->GetId());
        } else {
            for (const auto& r : store->GetReceipts(pack)) page.push_back(r->GetId());
        }
        // The test for start >= total has to come first: total - start is unsigned and would wrap
        // to a huge number past the end, making a full page look expected.
        const uint64_t expectedSize = start >= total ? 0 : std::min(p.pageSize, total - start);
        EXPECT_EQ(page.size(), expectedSize) << "page at " << start;
        ids.insert(ids.end(), page.begin(), page.end());
    }
    std::vector<uint32_t> expected;
    for (uint32_t id = 1; id <= kRows; ++id) expected.push_back(id * 10);
    // Equality with the full ascending list rules out gaps, repeats across page borders and
    // unstable order in one check.
    EXPECT_EQ(ids, expected);
}

// Sizes cover pages that divide the rows evenly, leave a short last page, match the total, and
// exceed it.
INSTANTIATE_TEST_SUITE_P(Cases, StorePaging,
                         ::testing::Values(StorePageCase{Kind::Letters, 1}, StorePageCase{Kind::Letters, 3},
                                           StorePageCase{Kind::Letters, 5}, StorePageCase{Kind::Letters, 10},
                                           StorePageCase{Kind::Letters, 11}, StorePageCase{Kind::Attachments, 3},
                                           StorePageCase{Kind::Attachments, 10}, StorePageCase{Kind::Receipts, 4},
                                           StorePageCase{Kind::Receipts, 9}));

TEST_F(OldVersionStorageTest, CountsIgnoreTheFilterAndAreLogged)
{
    {
        auto db = MakeDb();
        for (uint32_t id = 1; id <= 3; ++id) db->AddLetter(id, 0, "", 0, 1, "", "", "", 0);
        db->AddAttachment(1, 1, 0, 0, "a", "a");
    }
    auto store = OpenStore();
    auto filter = std::make_shared<LettersFilter>();
    // The letters are stored in folder 1, so either condition would exclude all three if the
    // filter were applied.
    filter->folderId = 12345;
    filter->searchPhrase = "nothing matches this";
    LogCapture log;
    EXPECT_EQ(store->GetLettersCount(), 3u);
    EXPECT_EQ(store->GetLettersCount(filter), 3u);
    // The listing ignores the filter as well, which keeps it consistent with the count that a
    // caller uses for paging.
    EXPECT_EQ(store->GetLetters(filter, {0, 10}).size(), 3u);
    EXPECT_EQ(store->GetAttachmentsCount(), 1u);
    EXPECT_EQ(store->GetReceiptsCount(), 0u);
    EXPECT_TRUE(log.Contains("Get letters count result: 3"));
    EXPECT_TRUE(log.Contains("Get attachments count result: 1"));
    // An empty table is logged as 0 too, not passed over.
    EXPECT_TRUE(log.Contains("Get receipts count result: 0"));
    EXPECT_TRUE(log.Contains("Get letters result: 3"));
}

// ---- operations a read-only store does not offer

struct RefusedCase {
    // Complete exception text, method name included.
    std::string expected;
    // Takes the base class, so each call is dispatched through the Storage interface.
    std::function<void(Storage&)> call;
};

class RefusedOperation : public OldVersionStorageTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOperation, ThrowsItsTextWithoutLogging)
{
    MakeDb()->AddLetter(1, 0, "", 0, 1, "", "", "", 0);
    auto store = OpenStore();
    LogCapture log;
    try {
        GetParam().call(*store);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The right side is a std::string, so this compares the characters and not two pointers.
        EXPECT_EQ(e.what(), GetParam().expected);
    }
    // Has to stay ahead of the count below, which writes a log line of its own.
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(store->GetLettersCount(), 1u) << "the store stays usable";
}

// Suffixes appended to a method name to form the expected text. The first is for calls that this
// store has no use for, the second for most of those that would change data.
constexpr const char* kNotUsed = "(): action is not used.";
constexpr const char* kReadOnly = "(): action is not supported. Storage is read-only.";

std::vector<RefusedCase> RefusedCases()
{
    // Captured by value in the lambdas below, so the shared pointers keep these objects alive as
    // long as the case list exists.
    auto letter = std::make_shared<Letter>();
    auto folder = std::make_shared<MailFolder>(1);
    const auto type = corvane_api::INBOX_FOLDER;
    auto text = [](const char* name, const char* suffix) { return std::string(name) + suffix; };
    // Null pointers, empty lists and made-up ids suffice as arguments, because each call is
    // expected to throw its fixed text whatever it is given. An operation that gains a real
    // implementation must leave this table. AddAttachmentToLetter has a wording of its own and is
    // therefore spelled out in full.
    return {
        {text("DuplicateAttachmentsByLetterId", kReadOnly), [](Storage& s) { s.DuplicateAttachmentsByLetterId(1); }},
        {text("GetAttachmentIdsByLetterId", kNotUsed), [](Storage& s) { s.GetAttachmentIdsByLetterId(1); }},
        {text("GetAttachment", kNotUsed), [](Storage& s) { s.GetAttachment(1); }},
        {text("SaveAttachment", kReadOnly), [](Storage& s) { s.SaveAttachment(nullptr, false); }},
        {text("AddExternalAttachment", kReadOnly), [](Storage& s) { s.AddExternalAttachment(nullptr, true); }},
        {text("AddExternalAttachments", kReadOnly), [](Storage& s) { s.AddExternalAttachments({}); }},
        {text("RemoveAttachment", kReadOnly), [](Storage& s) { s.RemoveAttachment(1); }},
        {text("ExportAttachment", kNotUsed), [](Storage& s) { s.ExportAttachment(1, "/tmp"); }},
        {text("ExportAttachmentToFile", kNotUsed), [](Storage& s) { s.ExportAttachmentToFile(1, "/tmp/x"); }},
        {text("GetMailFolder", kNotUsed), [](Storage& s) { s.GetMailFolder(1, true); }},
        {text("CreatePredefinedMailFolder", kReadOnly), [type](Storage& s) { s.CreatePredefinedMailFolder(type); }},
        {text("CreateMailFolder", kReadOnly), [folder](Storage& s) { s.CreateMailFolder(folder, "x"); }},
        {text("RemoveMailFolder", kReadOnly), [](Storage& s) { s.RemoveMailFolder(1); }},
        {text("ClearMailFolder", kNotUsed), [](Storage& s) { s.ClearMailFolder(1); }},
        {text("RenameMailFolder", kNotUsed), [](Storage& s) { s.RenameMailFolder(1, "x"); }},
        {text("IsMailFolderPredefined", kNotUsed), [type](Storage& s) { s.IsMailFolderPredefined(1, type); }},
        {text("GetUserDefinedMailFoldersCount", kNotUsed), [](Storage& s) { s.GetUserDefinedMailFoldersCount(); }},
        {text("MoveMailFolder", kNotUsed), [](Storage& s) { s.MoveMailFolder(1, 2); }},
        {text("GetMailFoldersTypeForCreateFolder", kNotUsed),
         [](Storage& s) { s.GetMailFoldersTypeForCreateFolder(); }},
        {text("GetMailFoldersTypeForMoveFolder", kNotUsed),
         [type](Storage& s) { s.GetMailFoldersTypeForMoveFolder(type); }},
        {text("GetMailFoldersTypeForMoveLetters", kNotUsed),
         [type](Storage& s) { s.GetMailFoldersTypeForMoveLetters(type, {1}); }},
        {text("GetMoveItemState", kNotUsed), [](Storage& s) { s.GetMoveItemState(1, 2, true, {1}); }},
        {text("GetRootMailFolderId", kNotUsed), [type](Storage& s) { s.GetRootMailFolderId(type); }},
        {text("GetLettersCountByFlags", kNotUsed), [](Storage& s) { s.GetLettersCountByFlags(2, false); }},
        {text("GetLettersMaxRegNumber", kNotUsed), [](Storage& s) { s.GetLettersMaxRegNumber(); }},
        {text("GetLettersRangeByFlags", kNotUsed),
         [](Storage& s) {
             s.GetLettersRangeByFlags(2, {0, 1}, false);
         }},
        {text("GetUnsentLetters", kNotUsed), [](Storage& s) { s.GetUnsentLetters(); }},
        {text("GetLetter", kNotUsed), [](Storage& s) { s.GetLetter(1); }},
        {text("GetLetterFlags", kNotUsed), [](Storage& s) { s.GetLetterFlags(1); }},
        {text("GetLetterIdByReceipt", kNotUsed), [](Storage& s) { s.GetLetterIdByReceipt("x"); }},
        {text("SaveLetter", kReadOnly), [letter](Storage& s) { s.SaveLetter(letter, false); }},
        {text("SaveLettersToFolder", kNotUsed), [](Storage& s) { s.SaveLettersToFolder({1}, 2); }},
        {text("GetLettersIdsByFolderId", kNotUsed), [](Storage& s) { s.GetLettersIdsByFolderId(1); }},
        {"AddAttachmentToLetter(): action is not supported.", [](Storage& s) { s.AddAttachmentToLetter(1, 1); }},
        {text("UpdateLetterToMovingToAuditMailFolder", kNotUsed),
         [letter](Storage& s) { s.UpdateLetterToMovingToAuditMailFolder(letter); }},
        {text("GetUnsentReceipts", kNotUsed), [](Storage& s) { s.GetUnsentReceipts(); }},
        {text("GetReceipt", kNotUsed), [](Storage& s) { s.GetReceipt(1); }},
        {text("SaveReceipt", kReadOnly), [](Storage& s) { s.SaveReceipt(nullptr); }},
        {text("AddReceipts", kReadOnly), [](Storage& s) { s.AddReceipts({}); }},
        {text("RemoveReceipt", kReadOnly), [](Storage& s) { s.RemoveReceipt(1); }},
        {text("SyncContacts", kReadOnly), [](Storage& s) { s.SyncContacts({}); }},
        {text("GetParameter", kNotUsed), [](Storage& s) { s.GetParameter("migration.state"); }},
        {text("CreateParameter", kNotUsed), [](Storage& s) { s.CreateParameter("k", 1); }},
        {text("UpdateParameter", kNotUsed), [](Storage& s) { s.UpdateParameter("k", 1); }},
        {text("Clear", kReadOnly), [](Storage& s) { s.Clear(); }},
        {text("FillLetterSearchTable", kReadOnly), [](Storage& s) { s.FillLetterSearchTable(); }},
        {text("CanMigrationBePerformed", kNotUsed), [](Storage& s) { s.CanMigrationBePerformed(); }},
        {text("IsMigrationSkipped", kNotUsed), [](Storage& s) { s.IsMigrationSkipped(); }},
        {text("IsEncryptionAllLettersOption", kNotUsed), [](Storage& s) { s.IsEncryptionAllLettersOption(); }},
        {text("AddEventHandler", kNotUsed),
         [](Storage& s) {
             // Goes through the event consumer base for EntityVariant, so the call is made on that
             // interface and not on Storage directly. The empty handler is there only to satisfy
             // the signature.
             IEventConsumer<EntityVariant>& consumer = s;
             consumer.AddEventHandler(&s, [](void*, EventType, const EntityVariant&) {});
         }},
        {text("DelEventHandler", kNotUsed),
         [](Storage& s) {
             IEventConsumer<EntityVariant>& consumer = s;
             consumer.DelEventHandler(&s);
         }},
    };
}

// No name generator is given, so GoogleTest numbers the cases; inserting one in the middle shifts
// the names of those after it.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedOperation, ::testing::ValuesIn(RefusedCases()));

} // namespace
} // namespace cv
