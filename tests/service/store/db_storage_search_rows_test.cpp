// The search row a save leaves for its letter, over letters of every shape and changes made
// after saving, one save at a time and in bulk groups: each value as the letter's text,
// sender, receivers and attachments give it, and the row written once per save.
#include <functional>
#include <optional>

#include "db_storage_test_util.h"

namespace storetest {
namespace {

// NULL in the row.
constexpr std::optional<std::string> kNone = std::nullopt;

// Expected values for one search row. In receivers and attachments, nullopt means SQL NULL, which
// is not the same as an empty string: the over-long text case expects an empty message, while a
// letter without attachments expects kNone.
struct Row {
    std::string regNumber;
    std::string subject;
    // nullopt: the letter's message as stored (encrypted, or written by the store itself).
    std::optional<std::string> message;
    std::string sender;
    std::optional<std::string> receivers;
    std::optional<std::string> attachments;
};

class SearchRowsTest : public StoreTest {
public:
    // The case lambdas are written outside the class, so they reach the fixture's protected
    // members only through these public accessors and the using declarations below.
    uint32_t Inbox() const { return inbox_; }
    uint32_t Outbox() const { return outbox_; }
    uint32_t Audit() const { return audit_; }
    cv::Storage& Store() { return *store_; }
    using StoreTest::MakeLetter;
    using StoreTest::StoredAttachment;

    // Returns the same object, now carrying its id, so a case can change it and save it again as
    // the same letter. A failed save marks the test failed but lets the case go on.
    LetterPtr Save(LetterPtr letter)
    {
        EXPECT_TRUE(store_->SaveLetter(letter, false));
        return letter;
    }

    // The sender is left at MakeLetter's default, kSelf, which is why the draft rows expect "Self
    // node" as sender.
    LetterPtr Draft(const std::string& subject, const std::vector<cv::LetterReceiver>& receivers)
    {
        auto letter = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, subject, "черновик " + subject);
        for (const auto& receiver : receivers) letter->AddReceiver(receiver);
        return letter;
    }

protected:
    void Run(bool bulk);

    // SetUp calls this before it creates the store, so the simulated network has its state before
    // the manager and the store exist. The encrypted cases need a real manager; the base fixture
    // gives none.
    std::shared_ptr<cv::EncryptionManager> MakeManager() override
    {
        cvtest::VpnNetwork::Get().SetState(true, true);
        return std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
    }

    // The bulk calls are made on DbStorage. Casting a reference throws std::bad_cast if the store
    // is of another type, instead of giving a null to check.
    cv::DbStorage& Db() { return dynamic_cast<cv::DbStorage&>(*store_); }

    // Index writes per letter, counted by a trigger on the index's row sizes: one row is
    // written there for each row the index takes (an update deletes and writes its row).
    void CountIndexWrites()
    {
        SQLite::Database db((work_.path() / "cv.db").string(), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE test_index_writes( letter_id INTEGER PRIMARY KEY, writes INTEGER )");
        // The trigger is kept in the database file, so it also fires for writes made through the
        // store's own connection. The first index write inserts a counter of 1, and the conflict
        // clause adds 1 for each later write.
        db.exec("CREATE TRIGGER test_index_writes_count AFTER INSERT ON letters_search_docsize BEGIN"
                " INSERT INTO test_index_writes VALUES( NEW.id, 1 ) ON CONFLICT( letter_id ) DO UPDATE SET"
                " writes = writes + 1; END");
    }
    int64_t IndexWrites(uint32_t letterId)
    {
        // A letter the index never took has no counter row, which COALESCE turns into 0; max keeps
        // Count's -1 for an empty result from passing as a number of writes.
        return std::max<int64_t>(0, Count("SELECT COALESCE( ( SELECT writes FROM test_index_writes WHERE letter_id = " +
                                          std::to_string(letterId) + " ), 0 )"));
    }

    void ExpectRow(uint32_t letterId, const Row& expected)
    {
        SQLite::Database db((work_.path() / "cv.db").string(), SQLite::OPEN_READONLY);
        // IS compares NULLs as equal, so the last column is 1 also when both messages are NULL.
        // The join yields a row only while the letter itself still exists.
        SQLite::Statement stmt(db, "SELECT s.reg_number, s.subject, s.message, s.sender, s.receivers, s.attachments,"
                                   " s.message IS l.message FROM letters_search s JOIN letters l ON l.id = s.rowid"
                                   " WHERE s.rowid = ?");
        stmt.bind(1, static_cast<int64_t>(letterId));
        // The assertion leaves only this function, so Run still checks the remaining cases.
        ASSERT_TRUE(stmt.executeStep()) << "no search row";
        // Keeps NULL apart from an empty string, which getString alone would not do.
        auto text = [&](int column) {
            return stmt.getColumn(column).isNull() ? kNone : std::optional(stmt.getColumn(column).getString());
        };
        EXPECT_EQ(text(0), expected.regNumber);
        EXPECT_EQ(text(1), expected.subject);
        // A message with no text known beforehand is checked against the letters table instead,
        // through the comparison made in the query.
        if (expected.message) {
            EXPECT_EQ(text(2), expected.message);
        } else {
            EXPECT_EQ(stmt.getColumn(6).getInt(), 1) << "the row holds another message than the letter";
        }
        EXPECT_EQ(text(3), expected.sender);
        EXPECT_EQ(text(4), expected.receivers);
        EXPECT_EQ(text(5), expected.attachments);
    }
};

struct Case {
    const char* name;
    // Saves one letter (maybe more than once) and gives it back.
    std::function<LetterPtr(SearchRowsTest&)> save;
    Row row;
    // Saves of the letter, each one write of its row.
    int saves = 1;
};

// Each kind of receiver points at a different node, so the names in the row show which kinds were
// taken.
const cv::LetterReceiver kToPeer(kPeer, RECEIVER_TO);
const cv::LetterReceiver kCopyThird(kThird, RECEIVER_COPY);
const cv::LetterReceiver kHiddenSelf(kSelf, RECEIVER_HIDDEN);

// The lambdas capture nothing and get the fixture as an argument, so the list can be built before
// any save. In the rows, "7" is the number MakeLetter gives each letter, and the node names are
// the contacts synced in SetUp.
std::vector<Case> Cases()
{
    using T = SearchRowsTest;
    return {
        {"incoming letter alone",
         [](T& t) { return t.Save(t.MakeLetter(LETTER_INCOMING, t.Inbox(), "Входящее", "текст письма", kPeer)); },
         {"7", "Входящее", "текст письма", "Peer node", kNone, kNone}},
        {"incoming letter with a delivery receipt: not a receiver",
         [](T& t) {
             auto letter = t.MakeLetter(LETTER_INCOMING_UNREAD, t.Inbox(), "С квитанцией", "текст", kPeer);
             letter->AddReceipt(std::make_shared<Receipt>(LETTER_DELIVERED, RECEIVER_ANY, kPeer, kSelf, 0));
             return t.Save(letter);
         },
         {"7", "С квитанцией", "текст", "Peer node", kNone, kNone}},
        {"draft with receivers of each kind",
         [](T& t) {
             return t.Save(t.Draft("Всем", {kToPeer, kCopyThird, kHiddenSelf}));
         },
         {"7", "Всем", "черновик Всем", "Self node", "Self node Peer node Third node", kNone}},
        {"sent letter: sent and unsent receipts name receivers, read ones do not",
         [](T& t) {
             // The read receipt has kSelf as its second node, so "Self node" would show up among
             // the receivers if it counted. The names are also expected in another order than the
             // receipts were added: Third goes in first, Peer comes out first.
             auto letter = t.MakeLetter(LETTER_OUTGOING, t.Outbox(), "Отправленное", "ушло");
             letter->AddReceipt(std::make_shared<Receipt>(LETTER_SENT, RECEIVER_TO, kSelf, kThird, 0));
             letter->AddReceipt(std::make_shared<Receipt>(LETTER_UNSENT, RECEIVER_COPY, kSelf, kPeer, 0));
             letter->AddReceipt(std::make_shared<Receipt>(LETTER_READ, RECEIVER_ANY, kThird, kSelf, 0));
             return t.Save(letter);
         },
         {"7", "Отправленное", "ушло", "Self node", "Peer node Third node", kNone}},
        {"incoming letter with attachments",
         [](T& t) {
             // The names are expected in the order of the ids, joined by a space, not sorted:
             // "смета.xlsx" stays before "акт.pdf".
             auto letter = t.MakeLetter(LETTER_INCOMING, t.Inbox(), "С файлами", "см. вложения", kThird);
             letter->SetAttachmentIds(
                 {t.StoredAttachment("смета.xlsx", "1")->GetId(), t.StoredAttachment("акт.pdf", "2")->GetId()});
             return t.Save(letter);
         },
         {"7", "С файлами", "см. вложения", "Third node", kNone, "смета.xlsx акт.pdf"}},
        {"draft with receivers and an attachment",
         [](T& t) {
             auto letter = t.Draft("Всё сразу", {kCopyThird, kToPeer});
             letter->SetAttachmentIds({t.StoredAttachment("план.docx", "3")->GetId()});
             return t.Save(letter);
         },
         {"7", "Всё сразу", "черновик Всё сразу", "Self node", "Peer node Third node", "план.docx"}},
        {"encrypted draft with a receiver and an attachment",
         [](T& t) {
             // Only the message is affected by the flag: subject, receiver and attachment names
             // are still expected as readable text.
             auto letter = t.Draft("Секретно", {kToPeer});
             letter->AddFlags(Encrypted);
             letter->SetAttachmentIds({t.StoredAttachment("ключи.txt", "4")->GetId()});
             return t.Save(letter);
         },
         {"7", "Секретно", std::nullopt, "Self node", "Peer node", "ключи.txt"}},
        {"text too long for the row: the body becomes an attachment",
         [](T& t) { return t.Save(t.MakeLetter(LETTER_INCOMING, t.Inbox(), "Длинное", Repeat("я", 100001), kPeer)); },
         {"7", "Длинное", "", "Peer node", kNone, "Длинное.txt"}},
        {"changed after saving: subject and text",
         [](T& t) {
             auto letter = t.Save(t.MakeLetter(LETTER_INCOMING, t.Inbox(), "Было", "старый текст", kPeer));
             letter->SetSubject("Стало");
             letter->SetMessageText("новый текст", true);
             return t.Save(letter);
         },
         {"7", "Стало", "новый текст", "Peer node", kNone, kNone},
         2},
        {"changed after saving: other receivers",
         [](T& t) {
             auto letter = t.Save(t.Draft("Получатели", {kToPeer}));
             // The new list replaces the old one, so "Peer node" must be gone from the row after
             // the second save.
             letter->SetReceivers({kCopyThird});
             return t.Save(letter);
         },
         {"7", "Получатели", "черновик Получатели", "Self node", "Third node", kNone},
         2},
        {"changed after saving: another attachment",
         [](T& t) {
             auto letter = t.MakeLetter(LETTER_INCOMING, t.Inbox(), "Вложения", "текст", kPeer);
             letter->SetAttachmentIds({t.StoredAttachment("первое.pdf", "5")->GetId()});
             t.Save(letter);
             // Unlike receivers, attachments add up: this list holds only the second file, yet the
             // row is expected to name both.
             letter->SetAttachmentIds({t.StoredAttachment("второе.pdf", "6")->GetId()});
             return t.Save(letter);
         },
         {"7", "Вложения", "текст", "Peer node", kNone, "первое.pdf второе.pdf"},
         2},
        {"changed after saving: only the flags, receivers and attachments kept",
         [](T& t) {
             auto letter = t.Draft("Флаги", {kToPeer});
             letter->SetAttachmentIds({t.StoredAttachment("флаги.pdf", "7")->GetId()});
             t.Save(letter);
             // Neither text nor names change here, but the save still counts as a write of the
             // row, and that write must not lose the receivers or the attachment.
             letter->AddFlags(PackedAttachments);
             return t.Save(letter);
         },
         {"7", "Флаги", "черновик Флаги", "Self node", "Peer node", "флаги.pdf"},
         2},
        {"encrypted after saving",
         [](T& t) {
             auto letter = t.Save(t.Draft("Зашифровать", {kCopyThird}));
             // The row must follow the letter's newly stored message; one still holding the plain
             // text from the first save would differ from it and fail.
             letter->AddFlags(Encrypted);
             return t.Save(letter);
         },
         {"7", "Зашифровать", std::nullopt, "Self node", "Third node", kNone},
         2},
        {"moved to the audit folder: text rewritten, attachments dropped",
         [](T& t) {
             auto letter = t.MakeLetter(LETTER_INCOMING, t.Inbox(), "В аудит", "текст", kPeer);
             letter->SetAttachmentIds({t.StoredAttachment("аудит.pdf", "8")->GetId()});
             t.Save(letter);
             // The store makes this change by id, not through the letter object. The object is
             // returned only for its id, and the move counts as the second write.
             EXPECT_TRUE(t.Store().SaveLettersToFolder({letter->GetId()}, t.Audit()));
             return letter;
         },
         {"7", "В аудит", std::nullopt, "Peer node", kNone, kNone},
         2},
    };
}

// Saves every case first and checks them all afterwards, so a later letter's save that disturbed
// an earlier row would be noticed too.
void SearchRowsTest::Run(bool bulk)
{
    // Has to come before the first save, or that write would go uncounted.
    CountIndexWrites();
    const auto cases = Cases();
    std::vector<uint32_t> ids;
    if (bulk) {
        ASSERT_TRUE(Db().BeginBulk());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto letter = c.save(*this);
        ids.push_back(letter ? letter->GetId() : 0);
        // A group per case: the letter's later saves find its row in the index.
        if (bulk) {
            ASSERT_TRUE(Db().CommitBulk());
        }
    }
    // The group must be closed before the checks, because they read through connections of their
    // own, which see only committed data.
    if (bulk) {
        ASSERT_TRUE(Db().EndBulk());
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_NE(ids[i], 0u);
        ExpectRow(ids[i], cases[i].row);
        // Saves of one case share a bulk group and collapse into one index write. A case with two
        // saves therefore expects 2 writes one at a time, but 1 in bulk.
        EXPECT_EQ(IndexWrites(ids[i]), bulk ? 1 : cases[i].saves);
    }
    // Each case leaves exactly one letter, so a larger total would mean that a repeated save added
    // a row instead of replacing it.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters_search"), static_cast<int64_t>(cases.size()));
}

TEST_F(SearchRowsTest, OneSaveAtATime)
{
    Run(false);
}

TEST_F(SearchRowsTest, SavesInBulkGroups)
{
    Run(true);
}

} // namespace
} // namespace storetest
