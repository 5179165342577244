/*
 * Drives a database-backed mail store through its public calls and checks what ends up in three
 * places: the objects it hands back, the SQLite rows (read with Count) and the files in the
 * attachments directory. The tests build a letter, receipt or attachment in memory and save it
 * through store_, which writes the new id back into that same object, so later steps can look it
 * up by that id. Several tests also read the announced events with EventsUntilMarker, whose order
 * counts. The later tests close and reopen the store, share it between two threads, or open a
 * second store on the same directory.
 */
#include <atomic>
#include <thread>

#include <fmt/chrono.h>

#include "db_storage_test_util.h"

namespace storetest {
namespace {

using LetterTest = StoreTest;

// Flattens the receipts to plain values, because GetReceipts yields pointers and comparing those
// would compare identity. Ids and senders are left out, so tests that care about them check them
// separately.
std::vector<std::tuple<ReceiptType, uint32_t, ReceiverType>> Receipts(const LetterPtr& letter)
{
    std::vector<std::tuple<ReceiptType, uint32_t, ReceiverType>> out;
    for (const auto& r : letter->GetReceipts())
        out.emplace_back(r->GetType(), r->GetReceiverId(), r->GetReceiverType());
    return out;
}

// Follows one draft through three saves: a new one, one with nothing changed, and one with a
// changed receiver and subject. The event list at the end covers all three, so an additional save
// in between would change the expected sequence.
TEST_F(LetterTest, DraftRoundTrip)
{
    auto draft = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, "Plan", "First text");
    draft->SetReceivers({{kPeer, RECEIVER_TO}, {kThird, RECEIVER_COPY}});
    ASSERT_TRUE(store_->SaveLetter(draft, false));
    const uint32_t id = draft->GetId();
    ASSERT_NE(id, 0u);
    // The save clears the change flags on the caller's own object, so a second save of it starts
    // with nothing marked as changed.
    EXPECT_EQ(draft->GetChanges(), cv::NoChanges);

    auto loaded = store_->GetLetter(id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetFolderId(), drafts_);
    EXPECT_EQ(loaded->GetType(), LETTER_OUTGOING_DRAFT);
    EXPECT_EQ(loaded->GetSubject(), "Plan");
    EXPECT_EQ(loaded->GetMessage().text, "First text");
    EXPECT_EQ(loaded->GetCreationDate(), kDate);
    EXPECT_EQ(loaded->GetRegNumber(), "7");
    EXPECT_EQ(loaded->GetSenderId(), kSelf);
    EXPECT_EQ(loaded->GetChanges(), cv::NoChanges);
    EXPECT_EQ(loaded->GetReceivers(), (std::vector<cv::LetterReceiver>{{kPeer, RECEIVER_TO}, {kThird, RECEIVER_COPY}}));
    // Saving a draft turns each receiver into an unsent receipt, in the order the receivers were
    // given. Nothing in this test adds a receipt by hand.
    const std::vector<std::tuple<ReceiptType, uint32_t, ReceiverType>> unsent = {
        {LETTER_UNSENT, kPeer, RECEIVER_TO}, {LETTER_UNSENT, kThird, RECEIVER_COPY}};
    EXPECT_EQ(Receipts(loaded), unsent);
    for (const auto& receipt : loaded->GetReceipts()) EXPECT_EQ(receipt->GetSenderId(), kSelf);

    // Unchanged: no letter row is written, the receipts stay, the save is announced.
    ASSERT_TRUE(store_->SaveLetter(loaded, false));
    // Still the two rows of the first save; a store that rewrote receipts on each save by adding
    // rows would show four here.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM envelopes"), 2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), 1);

    // The copy receiver becomes a hidden one: its receipt is replaced, the other one kept.
    const uint32_t keptReceipt = loaded->GetReceipts()[0]->GetId();
    loaded->SetReceivers({{kPeer, RECEIVER_TO}, {kThird, RECEIVER_HIDDEN}});
    loaded->SetSubject("Plan B");
    ASSERT_TRUE(store_->SaveLetter(loaded, false));
    auto again = store_->GetLetter(id);
    const std::vector<std::tuple<ReceiptType, uint32_t, ReceiverType>> changed = {
        {LETTER_UNSENT, kPeer, RECEIVER_TO}, {LETTER_UNSENT, kThird, RECEIVER_HIDDEN}};
    EXPECT_EQ(Receipts(again), changed);
    EXPECT_EQ(again->GetReceipts()[0]->GetId(), keptReceipt);
    EXPECT_EQ(again->GetSubject(), "Plan B");
    // The replaced receipt leaves no row behind: two rows, less the old copy one, plus the new
    // hidden one, gives two again.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM envelopes"), 2);

    const auto events = EventsUntilMarker();
    std::vector<int> types;
    for (const auto& [type, value] : events) {
        types.push_back(type);
        if (type == NEW_LETTER || type == LETTER_UPDATED) {
            EXPECT_EQ(value, id);
        }
    }
    // The first save gives two NEW_RECEIPT and then NEW_LETTER, the unchanged save gives one
    // LETTER_UPDATED, and the third gives the last three. Within a save the receipt events come
    // before the letter's event.
    const std::vector<int> want = {NEW_RECEIPT,     NEW_RECEIPT, NEW_LETTER,    LETTER_UPDATED,
                                   RECEIPT_UPDATED, NEW_RECEIPT, LETTER_UPDATED};
    EXPECT_EQ(types, want);
}

// The second argument of SaveLetter leaves out the row in letters_search. Such a letter is stored
// but a phrase search can't find it until FillLetterSearchTable adds the row.
TEST_F(LetterTest, SearchRowFollowsTheSkipFlag)
{
    auto skipped = MakeLetter(LETTER_INCOMING, inbox_, "Quarterly", "numbers");
    ASSERT_TRUE(store_->SaveLetter(skipped, true));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters_search"), 0);
    auto filter = std::make_shared<cv::LettersFilter>();
    filter->folderId = inbox_;
    filter->searchPhrase = "Quarterly";
    filter->searchBy = 2; // subject
    EXPECT_EQ(store_->GetLettersCount(filter), 0u);
    ASSERT_TRUE(store_->FillLetterSearchTable());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters_search"), 1);
    EXPECT_EQ(store_->GetLettersCount(filter), 1u);
}

// The limit counts characters and not bytes. In UTF-8 "я" takes two bytes, so the first case is
// 200000 bytes long and still stays in the letter row, while 100001 one-byte letters go to a file.
TEST_F(LetterTest, MessageLimitIsOneHundredThousandCharacters)
{
    struct Case {
        const char* what;
        std::string subject;
        std::string text;
        bool inAttachment;
        std::string attachmentName;
    };
    const std::vector<Case> cases = {
        {"exactly the limit", "Report", Repeat("я", 100000), false, ""},
        {"one more", "Report", Repeat("я", 100001), true, "Report.txt"},
        {"one more, no subject", "", Repeat("a", 100001), true, "letter.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto letter = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, c.subject, c.text);
        ASSERT_TRUE(store_->SaveLetter(letter, false));
        auto loaded = store_->GetLetter(letter->GetId());
        ASSERT_TRUE(loaded);
        // The flag tells a reader of the letter that the empty message text is not the real body
        // and that the body is in an attachment.
        EXPECT_EQ((loaded->GetFlags() & MessageInAttachment) != 0, c.inAttachment);
        if (!c.inAttachment) {
            EXPECT_EQ(loaded->GetMessage().text, c.text);
            EXPECT_FALSE(loaded->HasAttachments());
            continue;
        }
        EXPECT_TRUE(loaded->GetMessage().text.empty());
        const auto attachments = store_->GetAttachmentsByLetterId(letter->GetId(), true);
        ASSERT_EQ(attachments.size(), 1u);
        EXPECT_EQ(attachments[0]->GetName(), c.attachmentName);
        // The name on disk comes from the letter id, while GetName gives the one for the user,
        // made from the subject or "letter" when the subject is empty. Two letters with the same
        // subject therefore don't compete for one file.
        EXPECT_EQ(fs::path(attachments[0]->GetPath()), Attachments() / ("body" + std::to_string(letter->GetId())));
        EXPECT_EQ(cvtest::ReadFile(attachments[0]->GetPath()), c.text);
        EXPECT_EQ(loaded->GetAttachmentIds(), std::vector<uint32_t>{attachments[0]->GetId()});
    }
}

// Both bodies belong to the same letter id, so a file name made from that id alone would collide
// on the second save. The digits and the lengths differ, which makes an overwritten or mixed file
// show up in the comparison.
TEST_F(LetterTest, SecondLongBodyNeverOverwritesTheFirst)
{
    const std::string first = Repeat("1", 100001);
    const std::string second = Repeat("2", 100002);
    auto letter = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, "Long", first);
    ASSERT_TRUE(store_->SaveLetter(letter, false));
    letter->SetMessageText(second, true);
    ASSERT_TRUE(store_->SaveLetter(letter, false));
    const auto attachments = store_->GetAttachmentsByLetterId(letter->GetId(), true);
    // The earlier body is kept as an attachment when the text is replaced, so a letter gathers one
    // attachment for each long text it was saved with.
    ASSERT_EQ(attachments.size(), 2u);
    EXPECT_EQ(cvtest::ReadFile(attachments[0]->GetPath()), first);
    EXPECT_EQ(cvtest::ReadFile(attachments[1]->GetPath()), second);
}

// Moving a letter to the audit folder is more than a move: its type changes, its text is replaced
// by a notice with the list of deleted attachments, and the attachments lose both rows and files.
// The subject stays.
TEST_F(LetterTest, AuditRewriteListsAndRemovesAttachments)
{
    auto letter = MakeLetter(LETTER_INCOMING_UNREAD, trash_, "Old", "secret text");
    auto a = StoredAttachment("a.txt", "aaa");
    auto b = StoredAttachment("b.pdf", "bbbbb");
    letter->SetAttachmentIds({a->GetId(), b->GetId()});
    ASSERT_TRUE(store_->SaveLetter(letter, false));
    // Shows the file was there before the move; without this the empty directory at the end would
    // prove nothing.
    ASSERT_TRUE(fs::exists(Attachments() / std::to_string(a->GetId())));

    ASSERT_TRUE(store_->SaveLettersToFolder({letter->GetId()}, audit_));
    auto audited = store_->GetLetter(letter->GetId());
    ASSERT_TRUE(audited);
    EXPECT_EQ(audited->GetType(), LETTER_INCOMING_AUDIT_UNREAD);
    EXPECT_EQ(audited->GetFolderId(), audit_);
    EXPECT_EQ(audited->GetSubject(), "Old");
    EXPECT_FALSE(audited->HasAttachments());
    const std::string& text = audited->GetMessage().text;
    std::vector<std::string> lines;
    // Collects only lines that end in a newline; text after the last newline would be left out.
    // Four entries therefore mean the notice ends each of its four lines with one.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0].rfind("Это письмо было удалено ", 0), 0u);
    // The moment of deletion isn't known to the test, so just the length is checked: 10 characters
    // of date, a space and 8 of time make 19.
    EXPECT_EQ(lines[0].size(), std::string("Это письмо было удалено ").size() + 19); // dd.mm.yyyy hh:mm:ss
    EXPECT_EQ(lines[1], "Удаленные вложения:");
    // The time in the list is the attachment's own date in local time, not the time of deletion.
    // The size is in bytes, 3 for "aaa".
    EXPECT_EQ(lines[2], "a.txt (" + fmt::format("{:%d.%m.%Y %T}", fmt::localtime(a->GetDate())) + ", 3 байт)");
    EXPECT_EQ(lines[3].rfind("b.pdf (", 0), 0u);
    EXPECT_NE(lines[3].find(", 5 байт)"), std::string::npos);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments"), 0);
    EXPECT_EQ(Listing(Attachments()), std::vector<std::string>{});
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

// A save that fails half-way leaves no row, no file and the letter as it was given.
TEST_F(LetterTest, FailedSaveLeavesNothingBehind)
{
    auto a = StoredAttachment("a.txt", "aaa");
    auto letter = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, "Broken", Repeat("x", 100001));
    letter->SetReceivers({{kPeer, RECEIVER_TO}});
    // No attachment has id 999, so the save must fail although the first id is good. The long text
    // adds a body file to what has to be undone.
    letter->SetAttachmentIds({a->GetId(), 999});
    const auto before = Listing(Attachments());
    Settle();

    EXPECT_FALSE(store_->SaveLetter(letter, false));
    EXPECT_EQ(letter->GetId(), 0u);
    EXPECT_EQ(letter->GetMessage().text.size(), 100001u);
    EXPECT_EQ(letter->GetFlags() & MessageInAttachment, 0u);
    // The change flag must survive the failure. If it were cleared, the retry further down would
    // take the receivers as already stored.
    EXPECT_TRUE(letter->IsChanged(cv::ReceiversChanged));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM envelopes"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters_search"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments"), 1);
    // The good attachment may already have been linked when the save failed; it has to be free
    // again, or the retry could not start from the same state.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE letter_id IS NULL OR letter_id = 0"), 1);
    EXPECT_EQ(Listing(Attachments()), before); // no body file, no temporary copy
    // The receipt written before the failure was rolled back, so it was never announced.
    EXPECT_TRUE(EventsUntilMarker().empty());

    // The same letter saves once the broken id is gone.
    letter->SetAttachmentIds({a->GetId()});
    ASSERT_TRUE(store_->SaveLetter(letter, false));
    // Two attachments: the given a.txt and the file that holds the long body.
    EXPECT_EQ(store_->GetAttachmentsByLetterId(letter->GetId(), false).size(), 2u);
}

// A letter or receipt can name a node the contacts don't have. The store then adds a placeholder
// contact, named by the id as eight hex digits and marked removed, and keeps the mail.
TEST_F(LetterTest, LettersFromUnknownNodesAreKept)
{
    constexpr uint32_t kStranger = 0x0B00000F;
    auto letter = MakeLetter(LETTER_INCOMING_UNREAD, inbox_, "Hello", "from afar", kStranger);
    // The last argument is the letter id, 0 because the letter has none yet. The save fills it in,
    // which the lookup by "env-1" below confirms.
    letter->AddReceipt(std::make_shared<Receipt>(0, LETTER_SENT, RECEIVER_TO, "env-1", kDate, kStranger, kSelf, 0));
    ASSERT_TRUE(store_->SaveLetter(letter, false));
    auto loaded = store_->GetLetter(letter->GetId());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetSenderId(), kStranger);
    EXPECT_EQ(store_->GetLetterIdByReceipt("env-1"), letter->GetId());

    // A delivery receipt naming another unknown node is kept too.
    constexpr uint32_t kOther = 0x0B000010;
    auto receipt =
        std::make_shared<Receipt>(0, LETTER_DELIVERED, RECEIVER_TO, "", kDate, kOther, kStranger, letter->GetId());
    ASSERT_TRUE(store_->SaveReceipt(receipt));
    EXPECT_NE(receipt->GetId(), 0u);

    // Reads the contacts anew on each call, so the same lambda shows the state before and after
    // SyncContacts. An unknown id gives null, hence the ASSERT before the first use of each node.
    auto find = [&](uint32_t id) -> cv::ContactPtr {
        for (const auto& c : store_->GetContacts())
            if (c->GetId() == id) return c;
        return nullptr;
    };
    ASSERT_TRUE(find(kStranger));
    EXPECT_EQ(find(kStranger)->GetName(), "0B00000F");
    EXPECT_TRUE(find(kStranger)->IsRemoved());
    ASSERT_TRUE(find(kOther));

    // Once the address book reports the node, it gets its name.
    cv::ContactList known{std::make_shared<cv::Contact>(kSelf, "Self node"),
                          std::make_shared<cv::Contact>(kStranger, "Far node")};
    // The placeholder row is reused under the same id: it takes the reported name and loses its
    // removed mark.
    ASSERT_TRUE(store_->SyncContacts(known));
    EXPECT_EQ(find(kStranger)->GetName(), "Far node");
    EXPECT_FALSE(find(kStranger)->IsRemoved());
}

// The sender isn't among the contacts when the draft is saved. The receipt made for the receiver
// must still carry the letter's own sender and not one of the known nodes.
TEST_F(LetterTest, DraftOfAnOwnNodeNotYetSynced)
{
    constexpr uint32_t kNewSelf = 0x0C000001;
    auto draft = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, "Mine", "text", kNewSelf);
    draft->SetReceivers({{kPeer, RECEIVER_TO}});
    ASSERT_TRUE(store_->SaveLetter(draft, false));
    auto loaded = store_->GetLetter(draft->GetId());
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->GetReceipts().size(), 1u);
    EXPECT_EQ(loaded->GetReceipts()[0]->GetSenderId(), kNewSelf);
}

TEST_F(LetterTest, LoadersAndCounts)
{
    const uint32_t a = SaveNew(LETTER_INCOMING_UNREAD, inbox_, "A");
    const uint32_t b = SaveNew(LETTER_OUTGOING_SENDING, outbox_, "B");
    const uint32_t c = SaveNew(LETTER_OUTGOING_SENDING, drafts_, "C"); // not in the outbox tree
    const uint32_t outboxSub = Folder(outbox_, "Queue");
    const uint32_t d = SaveNew(LETTER_OUTGOING_SENDING, outboxSub, "D");
    auto reg = MakeLetter(LETTER_OUTGOING, inbox_, "E", "x");
    reg->SetRegNumber("41");
    ASSERT_TRUE(store_->SaveLetter(reg, false));

    EXPECT_EQ(store_->GetLettersCount(), 5u);
    // The highest number is found by value. As text, "7", the number MakeLetter gives, would rank
    // above "41".
    EXPECT_EQ(store_->GetLettersMaxRegNumber(), 41u);
    EXPECT_EQ(store_->GetLetterFlags(a), 0u);
    // An unknown letter reads as 0, the same as a letter with no flags, so a caller can't use this
    // to test whether a letter exists.
    EXPECT_EQ(store_->GetLetterFlags(12345), 0u);
    EXPECT_FALSE(store_->GetLetter(0));
    EXPECT_FALSE(store_->GetLetter(12345));
    EXPECT_EQ(store_->GetLettersIdsByFolderId(inbox_), (cv::IdList{a, reg->GetId()}));

    std::vector<uint32_t> unsent;
    for (const auto& letter : store_->GetUnsentLetters()) unsent.push_back(letter->GetId());
    // The list takes in subfolders of the outbox, leaves out the sending letter in the drafts, and
    // gives the later saved letter first.
    EXPECT_EQ(unsent, (std::vector<uint32_t>{d, b}));
    (void)c;

    auto filter = std::make_shared<cv::LettersFilter>();
    filter->folderId = inbox_;
    EXPECT_EQ(store_->GetLettersCount(filter), 2u);
    const auto page = store_->GetLetters(filter, cv::LettersPack{0, 10});
    ASSERT_EQ(page.size(), 2u);
    // Letters that come as a page have no message text; the body needs a GetLetter call for the
    // one letter.
    for (const auto& letter : page) EXPECT_TRUE(letter->GetMessage().text.empty());

    EXPECT_EQ(store_->GetLetterIdByReceipt("nothing"), 0u);
    ASSERT_TRUE(
        store_->SaveReceipt(std::make_shared<Receipt>(0, LETTER_SENT, RECEIVER_TO, "shared", kDate, kSelf, kPeer, b)));
    ASSERT_TRUE(
        store_->SaveReceipt(std::make_shared<Receipt>(0, LETTER_SENT, RECEIVER_TO, "shared", kDate, kPeer, kSelf, a)));
    // Both letters have a receipt named "shared". The answer is the letter whose receipt was saved
    // first and was sent by kSelf, even though the other letter is the older one.
    EXPECT_EQ(store_->GetLetterIdByReceipt("shared"), b);
}

// A page and its folders' types come in one read; the letters are those GetLetters gives.
TEST_F(LetterTest, LetterPageCarriesTheTypesOfItsFolders)
{
    // A subfolder, so that the page has to report the type of the root folder it hangs under.
    const uint32_t queue = Folder(outbox_, "Queue");
    const uint32_t a = SaveNew(LETTER_INCOMING_UNREAD, inbox_, "A");
    const uint32_t b = SaveNew(LETTER_OUTGOING_SENDING, queue, "B");
    const uint32_t c = SaveNew(LETTER_OUTGOING_SENDING, queue, "C");
    struct Case {
        uint32_t folder;
        std::vector<uint32_t> ids;
        // Left empty where no letter is expected: the type map is built for the folders of the
        // letters on the page, not for the folder in the filter.
        std::optional<MailFolderType> type;
    };
    for (const Case& k : {Case{inbox_, {a}, corvane_api::INBOX_FOLDER}, Case{queue, {b, c}, corvane_api::OUTBOX_FOLDER},
                          Case{drafts_, {}, std::nullopt}}) {
        auto filter = std::make_shared<cv::LettersFilter>();
        filter->folderId = k.folder;
        const cv::LetterPage page = store_->GetLetterPage(filter, cv::LettersPack{0, 10});
        std::vector<uint32_t> ids;
        for (const auto& letter : page.letters) ids.push_back(letter->GetId());
        EXPECT_EQ(ids, k.ids) << k.folder;
        ASSERT_EQ(page.letters.size(), store_->GetLetters(filter, cv::LettersPack{0, 10}).size());
        for (size_t i = 0; i < page.letters.size(); ++i) {
            // Receipts on a page must match those of a full load, although the message text does
            // not come with the page.
            EXPECT_EQ(Receipts(page.letters[i]), Receipts(store_->GetLetter(ids[i])));
        }
        if (k.type) {
            // The whole map is compared, so two letters in one folder must still give a single
            // entry.
            EXPECT_EQ(page.folderTypes, (std::map<uint32_t, std::optional<MailFolderType>>{{k.folder, k.type}}));
        } else {
            EXPECT_TRUE(page.folderTypes.empty());
        }
    }
}

TEST_F(LetterTest, ReceiptsAndUnsentNotices)
{
    const uint32_t letter = SaveNew(LETTER_INCOMING, inbox_);
    auto sent = std::make_shared<Receipt>(0, LETTER_SENT, RECEIVER_TO, "env-7", kDate, kPeer, kSelf, letter);
    ASSERT_TRUE(store_->SaveReceipt(sent));
    auto read = std::make_shared<Receipt>(0, LETTER_READ, RECEIVER_TO, "", kDate, kSelf, kPeer, letter);
    ASSERT_TRUE(store_->SaveReceipt(read));
    auto unsentDraftReceipt = std::make_shared<Receipt>(0, LETTER_UNSENT, RECEIVER_TO, "", 0, kSelf, kPeer, letter);
    ASSERT_TRUE(store_->SaveReceipt(unsentDraftReceipt));

    // Of the three receipts just the read notice is waiting. The sent one has an envelope name
    // already, and the LETTER_UNSENT one belongs to a letter not yet sent, so neither is a notice
    // to send.
    auto unsent = store_->GetUnsentReceipts();
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_EQ(unsent[0]->GetId(), read->GetId());
    // This name comes from the LETTER_SENT receipt of the same letter, not from the notice itself,
    // whose own name is still empty.
    EXPECT_EQ(unsent[0]->GetLetterEnvelopeName(), "env-7");

    read->SetName("env-8");
    ASSERT_TRUE(store_->SaveReceipt(read));
    // Giving the notice an envelope name is what takes it off the list; its type stays
    // LETTER_READ.
    EXPECT_TRUE(store_->GetUnsentReceipts().empty());
    EXPECT_EQ(store_->GetReceipt(read->GetId())->GetName(), "env-8");
    // An unknown id gives an empty receipt with id 0 and not null, unlike GetLetter. Callers have
    // to check the id.
    EXPECT_EQ(store_->GetReceipt(9999)->GetId(), 0u);
    EXPECT_EQ(store_->GetReceipts(letter).size(), 3u);
    EXPECT_TRUE(store_->RemoveReceipt(unsentDraftReceipt->GetId()));
    EXPECT_FALSE(store_->RemoveReceipt(unsentDraftReceipt->GetId()));
    EXPECT_EQ(store_->GetReceiptsCount(), 0u);
    EXPECT_TRUE(store_->GetReceipts(cv::LettersPack{0, 100}).empty());

    const auto events = EventsUntilMarker();
    // Neither the removal nor the failed second removal appears here, so a listener isn't told
    // about removed receipts. Reading is silent too.
    const std::vector<std::pair<int, uint32_t>> want = {{NEW_LETTER, letter},
                                                        {NEW_RECEIPT, sent->GetId()},
                                                        {NEW_RECEIPT, read->GetId()},
                                                        {NEW_RECEIPT, unsentDraftReceipt->GetId()},
                                                        {RECEIPT_UPDATED, read->GetId()}};
    EXPECT_EQ(events, want);

    // Bulk receipts: all or nothing.
    cv::ReceiptList batch{std::make_shared<Receipt>(0, LETTER_SENT, RECEIVER_TO, "it's", kDate, kSelf, kPeer, letter),
                          std::make_shared<Receipt>(0, LETTER_SENT, RECEIVER_TO, "x", kDate, kSelf, kPeer, 777)};
    // Letter 777 doesn't exist, so the second receipt fails and takes the good first one with it.
    // The quote in "it's" would break an SQL statement put together from plain text.
    EXPECT_FALSE(store_->AddReceipts(batch));
    batch.pop_back();
    EXPECT_TRUE(store_->AddReceipts(batch));
    EXPECT_EQ(store_->GetLetterIdByReceipt("it's"), letter);
}

// SyncContacts takes the complete list of present contacts. Those missing from it are marked
// removed but keep their row and name, because stored letters still refer to them.
TEST_F(LetterTest, ContactSync)
{
    auto names = [&] {
        std::vector<std::tuple<uint32_t, std::string, bool>> out;
        for (const auto& c : store_->GetContacts()) out.emplace_back(c->GetId(), c->GetName(), c->IsRemoved());
        return out;
    };
    auto incoming = MakeLetter(LETTER_INCOMING, inbox_, "Subj", "Body", kPeer);
    incoming->AddReceipt(std::make_shared<Receipt>(0, LETTER_SENT, RECEIVER_TO, "e", kDate, kPeer, kSelf, 0));
    ASSERT_TRUE(store_->SaveLetter(incoming, false));
    const uint32_t letter = incoming->GetId();
    auto filter = std::make_shared<cv::LettersFilter>();
    filter->folderId = inbox_;
    filter->searchPhrase = "Renamed";
    filter->searchBy = 8; // sender
    // Nothing matches yet, so the later hit can only come from the rename.
    EXPECT_EQ(store_->GetLetters(filter, {0, 10}).size(), 0u);

    ASSERT_TRUE(store_->SyncContacts(
        {std::make_shared<cv::Contact>(kSelf, "Self node"), std::make_shared<cv::Contact>(kPeer, "Renamed peer")}));
    const std::vector<std::tuple<uint32_t, std::string, bool>> afterRename = {
        {kPeer, "Renamed peer", false}, {kSelf, "Self node", false}, {kThird, "Third node", true}};
    EXPECT_EQ(names(), afterRename);
    // The letter was not saved again, yet the search by sender finds it under the new name. A
    // rename has to reach what the search reads, not just the contact row.
    auto found = store_->GetLetters(filter, {0, 10});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->GetId(), letter);

    // A contact that returns to the list loses its removed mark, and the two left out gain it,
    // each under the name it had.
    ASSERT_TRUE(store_->SyncContacts({std::make_shared<cv::Contact>(kThird, "Third node")}));
    const std::vector<std::tuple<uint32_t, std::string, bool>> back = {
        {kPeer, "Renamed peer", true}, {kSelf, "Self node", true}, {kThird, "Third node", false}};
    EXPECT_EQ(names(), back);

    // An empty list is not ignored: it marks all contacts as removed.
    ASSERT_TRUE(store_->SyncContacts({}));
    for (const auto& [id, name, removed] : names()) EXPECT_TRUE(removed) << id;
}

// UpdateParameter changes a key that exists and CreateParameter adds one that doesn't; each
// refuses the other case. GetParameter gives 0 for an unknown key, which looks the same as a
// stored 0.
TEST_F(LetterTest, ParametersAndMigrationQuestions)
{
    EXPECT_TRUE(store_->CanMigrationBePerformed());
    EXPECT_FALSE(store_->IsMigrationSkipped());
    EXPECT_TRUE(store_->IsEncryptionAllLettersOption());
    EXPECT_FALSE(store_->UpdateParameter("no.such.key", 3));
    EXPECT_EQ(store_->GetParameter("no.such.key"), 0);
    EXPECT_TRUE(store_->CreateParameter("custom", 5));
    EXPECT_FALSE(store_->CreateParameter("custom", 6));
    // The refused second create left the first value in place.
    EXPECT_EQ(store_->GetParameter("custom"), 5);

    const uint32_t folder = Folder(0, "Mine");
    EXPECT_FALSE(store_->CanMigrationBePerformed()); // a user folder
    store_->RemoveMailFolder(folder);
    EXPECT_TRUE(store_->CanMigrationBePerformed());
    // With a letter in the store, the answer in the table below depends on migration.state: 2 and
    // 3 allow the migration, while the other values tried, a negative one included, do not.
    SaveNew(LETTER_INCOMING, inbox_);
    struct Case {
        int32_t state;
        bool can;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, true}, Case{4, false}, Case{5, false},
                         Case{-1, false}}) {
        ASSERT_TRUE(store_->UpdateParameter("migration.state", c.state));
        EXPECT_EQ(store_->CanMigrationBePerformed(), c.can) << c.state;
    }
    ASSERT_TRUE(store_->UpdateParameter("migration.skipped", 1));
    EXPECT_TRUE(store_->IsMigrationSkipped());
}

// Clear empties the mail but keeps what the store needs to go on working. The state is set to 3
// beforehand, so a parameter reset to its default would be noticed.
TEST_F(LetterTest, ClearKeepsRootsContactsAndParameters)
{
    const uint32_t work = Folder(inbox_, "Work");
    auto a = StoredAttachment("a.txt", "aaa");
    auto letter = MakeLetter(LETTER_INCOMING, work, "S", "B");
    letter->SetAttachmentIds({a->GetId()});
    ASSERT_TRUE(store_->SaveLetter(letter, false));
    ASSERT_TRUE(store_->UpdateParameter("migration.state", 3));
    ASSERT_TRUE(fs::exists(Attachments()));

    ASSERT_TRUE(store_->Clear());
    EXPECT_EQ(store_->GetLettersCount(), 0u);
    // The five root folders; the user folder "Work" is gone together with its letter.
    EXPECT_EQ(store_->GetMailFolders().size(), 5u);
    EXPECT_EQ(store_->GetContacts().size(), 3u);
    EXPECT_EQ(store_->GetParameter("migration.state"), 3);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments"), 0);
    // The directory itself goes, not just the files in it, so code that runs after Clear can't
    // count on it being there.
    EXPECT_FALSE(fs::exists(Attachments()));
    // The root keeps its id, so folder ids that callers remembered from before stay valid for the
    // roots.
    EXPECT_EQ(store_->GetRootMailFolderId(INBOX_FOLDER), inbox_);
}

TEST_F(LetterTest, AttachmentOperations)
{
    // Copy keeps the source; move takes it.
    const fs::path source = work_.path() / "report.pdf";
    cvtest::WriteFile(source, "pdf");
    auto copied = cv::Attachment::FromFile(source.string(), "report.pdf");
    ASSERT_TRUE(store_->SaveAttachment(copied, false));
    EXPECT_TRUE(fs::exists(source));
    // After the save the object's path points to the stored file, which is named by the attachment
    // id, and no longer to the source.
    EXPECT_EQ(fs::path(copied->GetPath()), Attachments() / std::to_string(copied->GetId()));
    auto moved = cv::Attachment::FromFile(source.string(), "report.pdf");
    ASSERT_TRUE(store_->SaveAttachment(moved, true));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(cvtest::ReadFile(moved->GetPath()), "pdf");
    EXPECT_FALSE(store_->SaveAttachment(moved, false)); // already has an id
    const int64_t rows = Count("SELECT COUNT(*) FROM attachments");
    auto vanished =
        std::make_shared<cv::Attachment>(0, "v", (work_.path() / "vanished").string(), kDate, 1, 0, 0, cv::CryptData());
    EXPECT_FALSE(store_->SaveAttachment(vanished, false)); // the file can't be stored: its row goes again
    // The id is back to 0 after the failure, so the object doesn't name a row that is gone.
    EXPECT_EQ(vanished->GetId(), 0u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments"), rows);

    // External attachments are recorded where they are, and their files are never removed.
    const fs::path external = work_.path() / "external.txt";
    cvtest::WriteFile(external, "ext");
    auto missing =
        std::make_shared<cv::Attachment>(0, "gone", (work_.path() / "gone").string(), kDate, 1, 0, 0, cv::CryptData());
    // The last argument says whether a file that isn't there is acceptable. With false the missing
    // file is refused, with true its row is added all the same.
    EXPECT_FALSE(store_->AddExternalAttachment(missing, false));
    EXPECT_TRUE(store_->AddExternalAttachment(missing, true));
    auto ext = cv::Attachment::FromFile(external.string(), "external.txt");
    ASSERT_TRUE(store_->AddExternalAttachment(ext, false));
    EXPECT_TRUE(store_->RemoveAttachment(ext->GetId()));
    EXPECT_TRUE(fs::exists(external));
    EXPECT_FALSE(store_->GetAttachment(ext->GetId()));
    EXPECT_FALSE(store_->RemoveAttachment(ext->GetId()));
    EXPECT_FALSE(store_->RemoveAttachment(0));

    // A stored attachment takes its file with it.
    EXPECT_TRUE(store_->RemoveAttachment(moved->GetId()));
    EXPECT_FALSE(fs::exists(Attachments() / std::to_string(moved->GetId())));

    // Linking needs both ids.
    const uint32_t letter = SaveNew(LETTER_INCOMING, inbox_);
    EXPECT_FALSE(store_->AddAttachmentToLetter(0, letter));
    EXPECT_FALSE(store_->AddAttachmentToLetter(copied->GetId(), 0));
    EXPECT_TRUE(store_->AddAttachmentToLetter(copied->GetId(), letter));
    auto withPaths = store_->GetAttachmentsByLetterId(letter, true);
    ASSERT_EQ(withPaths.size(), 1u);
    EXPECT_EQ(fs::path(withPaths[0]->GetPath()), Attachments() / std::to_string(copied->GetId()));
    // Paths are filled in on request only; with false as the second argument the attachment comes
    // with an empty one.
    EXPECT_TRUE(store_->GetAttachmentsByLetterId(letter, false)[0]->GetPath().empty());
    EXPECT_EQ(store_->GetAttachmentIdsByLetterId(letter), cv::IdList{copied->GetId()});

    // Export.
    const fs::path out = work_.path() / "out";
    // Takes a directory, which doesn't exist yet and is created, and names the file after the
    // attachment. ExportAttachmentToFile takes the full path of the target, name included.
    EXPECT_TRUE(store_->ExportAttachment(copied->GetId(), out.string()));
    EXPECT_EQ(cvtest::ReadFile(out / "report.pdf"), "pdf");
    EXPECT_TRUE(store_->ExportAttachmentToFile(copied->GetId(), (out / "copy.pdf").string()));
    EXPECT_EQ(cvtest::ReadFile(out / "copy.pdf"), "pdf");
    EXPECT_FALSE(store_->ExportAttachment(9999, out.string()));
    EXPECT_EQ(store_->GetAttachmentsCount(), 0u);
    EXPECT_TRUE(store_->GetAttachments(cv::LettersPack{0, 10}).empty());
}

// Copies get rows and files of their own but belong to no letter until the caller links them. If
// one copy fails, those already made are taken back.
TEST_F(LetterTest, DuplicateIsAllOrNone)
{
    auto a = StoredAttachment("a.txt", "aaa");
    auto b = StoredAttachment("b.txt", "bbb");
    const uint32_t letter = SaveNew(LETTER_INCOMING, inbox_);
    ASSERT_TRUE(store_->AddAttachmentToLetter(a->GetId(), letter));
    ASSERT_TRUE(store_->AddAttachmentToLetter(b->GetId(), letter));

    auto copies = store_->DuplicateAttachmentsByLetterId(letter);
    ASSERT_EQ(copies.size(), 2u);
    for (size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(copies[i]->GetLetterId(), 0u);
        EXPECT_EQ(cvtest::ReadFile(copies[i]->GetPath()), i == 0 ? "aaa" : "bbb");
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments"), 4);

    // The second file is gone: no copy of the first one is left behind.
    fs::remove(Attachments() / std::to_string(b->GetId()));
    const auto before = Listing(Attachments());
    // Failure shows as an empty list, the same result as for a letter with nothing to copy.
    EXPECT_TRUE(store_->DuplicateAttachmentsByLetterId(letter).empty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments"), 4);
    EXPECT_EQ(Listing(Attachments()), before);
    // The two copies made above carry letter id 0, yet asking for letter 0 doesn't pick them up.
    EXPECT_TRUE(store_->DuplicateAttachmentsByLetterId(0).empty());
}

// A path below a plain file can't become a directory, so creating the store throws. A path whose
// parents are merely missing is created in full, and the new store has its five root folders at
// once.
TEST_F(LetterTest, ConstructionFailuresAndPaths)
{
    EXPECT_EQ(fs::path(store_->GetDatabasePath()), work_.path() / "cv.db");
    EXPECT_EQ(fs::path(store_->GetAttachmentsDir()), Attachments());
    const fs::path file = work_.path() / "plain-file";
    cvtest::WriteFile(file, "x");
    try {
        cv::CreateDbStorage((file / "below").string(), nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to create storage directory");
    }
    const fs::path fresh = work_.path() / "new" / "deeper";
    auto store = cv::CreateDbStorage(fresh.string(), nullptr);
    EXPECT_TRUE(fs::exists(fresh / "cv.db"));
    EXPECT_EQ(store->GetMailFolders().size(), 5u);
}

// A kill between writing a stored file and committing its row leaves a file no
// row owns; the next open removes such files, and only those with the store's
// own names.
TEST_F(LetterTest, OpeningRemovesStoredFilesNoRowOwns)
{
    const auto kept = StoredAttachment("kept.txt", "kept");
    const std::string keptName = std::to_string(kept->GetId());
    // The forms the store gives its own files: an attachment id, "body" with a letter id, and the
    // same with a number after an underscore.
    const std::vector<std::string> strays{"999", "body77", "body77_2"};
    // Near misses that must survive: digits with an ending, "body" without a number or with a
    // letter after it, and an underscore with nothing behind it.
    const std::vector<std::string> foreign{"notes.txt", "5.tmp", "body", "body7x", "12_"};
    for (const auto& name : strays) cvtest::WriteFile(Attachments() / name, "stray");
    for (const auto& name : foreign) cvtest::WriteFile(Attachments() / name, "foreign");
    fs::create_directories(Attachments() / "scratch");
    // At the top level "13" would count as a stray; inside a subdirectory it must stay, so the
    // cleaning doesn't go into subdirectories.
    cvtest::WriteFile(Attachments() / "scratch" / "13", "inside");

    // Another store is open: its files may be waiting for their rows, so
    // nothing goes.
    auto other = cv::CreateDbStorage(work_.str(), nullptr);
    for (const auto& name : strays) EXPECT_TRUE(fs::exists(Attachments() / name)) << name;
    other.reset();
    // Both stores have to be closed before the next open, or the strays would be spared again. The
    // fixture takes itself off as event handler while store_ still exists.
    store_->DelEventHandler(this);
    store_.reset();

    auto reopened = cv::CreateDbStorage(work_.str(), nullptr);
    for (const auto& name : strays) EXPECT_FALSE(fs::exists(Attachments() / name)) << name;
    for (const auto& name : foreign) EXPECT_TRUE(fs::exists(Attachments() / name)) << name;
    EXPECT_TRUE(fs::exists(Attachments() / "scratch" / "13"));
    EXPECT_EQ(cvtest::ReadFile(Attachments() / keptName), "kept");
}

// Two threads on one store: each keeps exactly its own changes.
TEST_F(LetterTest, TwoThreadsOnOneStore)
{
    // The folder is filled before the threads start, so its removal has forty letters to move
    // while the other thread is saving.
    const uint32_t doomed = Folder(0, "Doomed");
    const uint32_t kept = Folder(0, "Kept");
    constexpr int kLetters = 40;
    for (int i = 0; i < kLetters; ++i) SaveNew(LETTER_INCOMING, doomed, "d" + std::to_string(i));

    std::atomic<int> saved{0};
    std::thread saver([&] {
        for (int i = 0; i < kLetters; ++i) {
            auto letter = MakeLetter(LETTER_INCOMING, kept, "k" + std::to_string(i), "body");
            letter->AddReceipt(std::make_shared<Receipt>(0, LETTER_SENT, RECEIVER_TO, "e" + std::to_string(i), kDate,
                                                         kPeer, kSelf, 0));
            // Failures are counted through the atomic and judged after the join, when the number
            // is final.
            if (store_->SaveLetter(letter, false)) ++saved;
        }
    });
    std::thread remover([&] {
        const auto [ok, result] = store_->RemoveMailFolder(doomed);
        EXPECT_TRUE(ok);
        EXPECT_EQ(result, NO_ERROR_REMOVE_ITEM);
        for (int i = 0; i < 10; ++i) {
            auto [folder, created] = store_->CreateMailFolder(nullptr, "F" + std::to_string(i));
            EXPECT_EQ(created, NO_ERROR_CREATE_ITEM);
        }
    });
    saver.join();
    remover.join();
    EXPECT_EQ(saved.load(), kLetters);
    EXPECT_EQ(store_->GetLettersIdsByFolderId(kept).size(), static_cast<size_t>(kLetters));
    // Removing a folder moves its letters to the trash instead of deleting them. A letter lost or
    // put in the wrong folder by mixed transactions would change one of these two counts.
    EXPECT_EQ(store_->GetLettersIdsByFolderId(trash_).size(), static_cast<size_t>(kLetters));
    // One receipt for each letter of the saver thread; the letters in the removed folder were
    // saved without any.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM envelopes"), kLetters);
    EXPECT_FALSE(store_->GetMailFolder(doomed, false));
    // "Kept" and the ten folders F0 to F9 make eleven; "Doomed" no longer counts.
    EXPECT_EQ(store_->GetUserDefinedMailFoldersCount(), 11u);
}

// A second store on the same file has its own connection and never sees half of an operation.
TEST_F(LetterTest, SecondStoreOnTheSameFile)
{
    auto other = cv::CreateDbStorage(work_.str(), nullptr);
    const uint32_t letter = SaveNew(LETTER_INCOMING, inbox_, "Shared");
    // The second store was opened before the letter was saved and still finds it, so it reads the
    // file and not a copy made at opening.
    auto loaded = other->GetLetter(letter);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetSubject(), "Shared");
    EXPECT_EQ(other->GetRootMailFolderId(TRASH_FOLDER), trash_);
}

} // namespace
} // namespace storetest
