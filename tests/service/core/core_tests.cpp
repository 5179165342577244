/*
 * The tests drive a Core through drafts, sending, incoming mail, moves, encryption, migration and
 * teardown, and check what it leaves in the store, the peer's inbox, the log and the recorded
 * events. Store events travel over the store's own bus to the clients' bus, while the core's own
 * events go to the clients' bus directly, so event lists are compared after Settled has drained
 * both. Mail from a fresh store is held until "migration.skipped" is 1 or a migration has run, and
 * tests that expect a delivery arrange that first. The VPN network, the work directory and the
 * inboxes are shared by the whole process, so the tests have to run one after another.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/addr_book.h"
#include "core/mass_encryption_controller.h"
#include "core/time_skew_guard.h"
#include "core_fixture.h"
#include "old_db_writer.h"

namespace {

using namespace cvtest;
using cv::Letter;
using cv::Receipt;

// Plain ints, because Events stores its types as int and make_pair has to produce exactly that
// pair type for the searches and counts.
constexpr int NEW_LETTER = corvane_api::NEW_LETTER;
constexpr int NEW_RECEIPT = corvane_api::NEW_RECEIPT;
constexpr int LETTER_UPDATED = corvane_api::LETTER_UPDATED;
constexpr int RECEIPT_UPDATED = corvane_api::RECEIPT_UPDATED;
constexpr int MAIL_FOLDER_UPDATED = corvane_api::MAIL_FOLDER_UPDATED;
constexpr int CONTACTS_UPDATED = corvane_api::CONTACTS_UPDATED;
constexpr int UNREAD = corvane_api::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED;
constexpr int LETTER_MOVED = corvane_api::LETTER_MOVED;
constexpr int STATUS_CHANGED = corvane_api::CV_STATUS_CHANGED;
constexpr int LETTERS_MOVED = corvane_api::LETTERS_MOVED;

// ---- Event names -----------------------------------------------------------------------

TEST(EventTypeToStringTest, NamesEveryTypeAndMarksUnknownOnes)
{
    // 28 is the last named value and 29 the first unknown one; the largest value shows that the
    // number is printed unsigned.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "NEW_LETTER (0)"},
        {6, "UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED (6)"},
        {16, "MIGRATION_FINISHED (16)"},
        {24, "MASS_ENCRYPTION_FINISHED (24)"},
        {28, "ATTACHMENT_DECRYPTION_FAILED (28)"},
        {29, "UNKNOWN_TYPE (29)"},
        {0xFFFFFFFF, "UNKNOWN_TYPE (4294967295)"},
    };
    for (const auto& [type, name] : cases) EXPECT_EQ(cv::EventTypeToString(type), name);
    // Every schema value has a name of its own.
    std::set<std::string> names;
    // The number is cut off before comparing, since "NEW_LETTER (0)" would differ from its
    // neighbours by the number alone. Types 0 to 28 must give 29 different names.
    for (uint32_t type = 0; type <= 28; ++type) {
        const std::string name = cv::EventTypeToString(type);
        EXPECT_EQ(name.find("UNKNOWN_TYPE"), std::string::npos) << type;
        names.insert(name.substr(0, name.find(' ')));
    }
    EXPECT_EQ(names.size(), 29u);
}

// ---- Construction and teardown ---------------------------------------------------------

TEST(CoreLifecycleTest, BuildsLogsAndTearsDownAndAStoreThatCannotBeOpenedFailsTheConstruction)
{
    VpnNetwork::Get().SetState(true, true);
    const fs::path work = cv::GetPlatformWorkDir();
    std::error_code ec;
    fs::remove_all(work / "cv.db", ec);
    {
        // Opened before the Core is built, so the lines written by the constructor are counted as
        // well.
        LogTail log;
        auto core = std::make_unique<cv::Core>(100ms);
        EXPECT_EQ(core->GetWorkDir(), work.string());
        EXPECT_TRUE(core->GetStorage());
        EXPECT_TRUE(core->GetAddrBook()->GetSelf());
        EXPECT_EQ(log.CountExact("VERBOSE", "Core created"), 1u);
        EXPECT_EQ(log.CountExact("VERBOSE", "Core initialized"), 1u);
        EXPECT_EQ(log.CountExact("DEBUG", "Contacts synced successfully"), 1u);
        // The log line is checked right after the call, so it has to be written by the call itself
        // and not by a later delivery.
        core->NotifyAboutEvents(corvane_api::CONTACTS_UPDATED, 7);
        EXPECT_EQ(log.CountExact("DEBUG", "Produce new event with type CONTACTS_UPDATED (5) and data 7"), 1u);
        core.reset();
        EXPECT_EQ(log.CountExact("VERBOSE", "Core destroyed"), 1u);
    }
    fs::remove_all(work / "cv.db", ec);
    // A directory that is not empty stands where the database file belongs, so SQLite cannot open
    // it and the constructor has to throw.
    fs::create_directories(work / "cv.db" / "in the way");
    EXPECT_ANY_THROW(cv::Core core(100ms));
    // The directory must go again, or the next Core built in this process would fail in the same
    // way.
    fs::remove_all(work / "cv.db", ec);
}

TEST(CoreLifecycleTest, WithoutTheClockWaitTheTimeSkewGuardRunsForTheCoresLife)
{
    VpnNetwork::Get().SetState(true, true);
    // The switch is set before the Core is built and set back after the block has destroyed it, so
    // the Core sees one setting for its whole life.
    cv::impl::ForceClockWaitFallback(true);
    std::error_code ec;
    fs::remove_all(fs::path(cv::GetPlatformWorkDir()) / "cv.db", ec);
    {
        cv::Core core(100ms);
        ASSERT_TRUE(core.UpdateParameter("migration.skipped", 1));
        auto letter = std::make_shared<Letter>();
        letter->SetSubject("fallback");
        letter->AddReceiver({kPeer, corvane_api::RECEIVER_TO});
        ASSERT_TRUE(core.SendLetter(letter));
        // The letter becomes LETTER_OUTGOING when the transport has sent it, which shows that the
        // core's background work still proceeds with the fallback.
        EXPECT_TRUE(Eventually(
            [&] { return core.GetStorage()->GetLetter(letter->GetId())->GetType() == corvane_api::LETTER_OUTGOING; }));
    }
    cv::impl::ForceClockWaitFallback(false);
    // There is no fixture here to empty the peer's inbox, and a leftover letter would upset a
    // later count.
    ClearInbox(kPeer);
}

// ---- Drafts ----------------------------------------------------------------------------

using CoreDraftTest = CoreFixture;

// Numbers start at 1 in an empty store, and the letter object handed in is filled with the id,
// folder, sender and number it was stored under.
TEST_F(CoreDraftTest, NewDraftIsFilledNumberedStoredAndAnnounced)
{
    auto first = Draft("Первый");
    ASSERT_TRUE(core_->SaveDraftLetter(first));
    ASSERT_NE(first->GetId(), 0u);
    EXPECT_EQ(first->GetType(), corvane_api::LETTER_OUTGOING_DRAFT);
    EXPECT_EQ(first->GetFolderId(), Root(corvane_api::DRAFTS_FOLDER));
    EXPECT_EQ(first->GetSenderId(), kSelf);
    EXPECT_EQ(first->GetRegNumber(), "1");
    // UNREAD is among the types though none is expected: saving a draft must not report a change
    // of unread letters.
    EXPECT_EQ(Filtered({NEW_LETTER, MAIL_FOLDER_UPDATED, UNREAD}, 2),
              (Events{{NEW_LETTER, first->GetId()}, {MAIL_FOLDER_UPDATED, Root(corvane_api::DRAFTS_FOLDER)}}));

    auto second = Draft("Второй");
    ASSERT_TRUE(core_->SaveDraftLetter(second));
    EXPECT_EQ(second->GetRegNumber(), "2");
    // The second draft's event has to arrive before the recorder is cleared, or it would turn up
    // in the list checked at the end.
    ASSERT_TRUE(events_.WaitFor([&](const Events& e) { return HasEvent(e, NEW_LETTER, second->GetId()); }));

    // Saving a stored draft keeps what the store holds for its kind, place, sender and number.
    events_.Clear();
    auto again = Draft("Первый, правка");
    again->SetId(first->GetId());
    // The number 999 and the inbox are deliberately wrong; the save has to put the stored "1" and
    // the drafts folder back into the object, while the new subject is kept.
    again->SetRegNumber("999");
    again->SetFolderId(Root(corvane_api::INBOX_FOLDER));
    ASSERT_TRUE(core_->SaveDraftLetter(again));
    EXPECT_EQ(again->GetRegNumber(), "1");
    EXPECT_EQ(again->GetFolderId(), Root(corvane_api::DRAFTS_FOLDER));
    EXPECT_EQ(storage_->GetLetter(first->GetId())->GetSubject(), "Первый, правка");
    // Asking for NEW_LETTER as well proves that the second save changed the stored letter and did
    // not add another.
    EXPECT_EQ(Filtered({NEW_LETTER, LETTER_UPDATED}, 1), (Events{{LETTER_UPDATED, first->GetId()}}));
}

TEST_F(CoreDraftTest, NewDraftContinuesAfterTheLargestStoredNumber)
{
    // Stored gives every letter the number 5, so it is raised to 41 and saved again; the draft
    // then gets 41 + 1 = 42, although the 41 belongs to a sent letter.
    auto sent = Stored(corvane_api::LETTER_OUTGOING, corvane_api::OUTBOX_FOLDER, "old");
    sent->SetRegNumber("41");
    ASSERT_TRUE(storage_->SaveLetter(sent, false));
    auto draft = Draft("next");
    ASSERT_TRUE(core_->SaveDraftLetter(draft));
    EXPECT_EQ(draft->GetRegNumber(), "42");
}

// Eight threads save ten drafts each. Finding and taking the next number has to be one step in the
// core, or two threads would read the same largest number.
TEST_F(CoreDraftTest, ConcurrentNewDraftsGetUniqueNumbers)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 10;
    std::vector<std::vector<std::string>> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto letter = Draft("concurrent");
                // Each thread appends to its own list, so the lists need no lock and are merged
                // after the join.
                if (core_->SaveDraftLetter(letter)) numbers[t].push_back(letter->GetRegNumber());
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> unique;
    for (const auto& list : numbers) unique.insert(list.begin(), list.end());
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
    // 80 different numbers with 80 as the largest leave no room for gaps: they are exactly 1 to
    // 80.
    EXPECT_EQ(storage_->GetLettersMaxRegNumber(), static_cast<uint64_t>(kThreads * kEach));
}

// Saving and sending apply the same check to a letter with an id: it must be stored, and stored as
// a draft.
TEST_F(CoreDraftTest, StoredLettersThatAreNoDraftsAndUnknownIdsAreRefused)
{
    const auto incoming = Stored(corvane_api::LETTER_INCOMING, corvane_api::INBOX_FOLDER);
    const struct {
        uint32_t id;
        std::string message;
    } cases[] = {
        {incoming->GetId(), fmt::format("Failed to save non draft letter(id={})", incoming->GetId())},
        {77777, "Failed to find letter(id=77777) in DB"},
    };
    for (const auto& c : cases) {
        for (bool send : {false, true}) {
            // A new tail for every attempt, because saving and sending log the same message and
            // each has to log it exactly once.
            LogTail log;
            auto letter = Draft("refused");
            letter->SetId(c.id);
            EXPECT_FALSE(send ? core_->SendLetter(letter) : core_->SaveDraftLetter(letter)) << c.message;
            EXPECT_EQ(log.CountExact("ERROR", c.message), 1u) << c.message;
        }
    }
    // A refusal must leave the stored letter as it was and put nothing into the peer's inbox.
    EXPECT_EQ(storage_->GetLetter(incoming->GetId())->GetType(), corvane_api::LETTER_INCOMING);
    EXPECT_EQ(Pending(kPeer, 'L'), 0u);
}

TEST_F(CoreDraftTest, WithoutTheOwnContactANewDraftIsRefused)
{
    // Keys removed: the address book forgets every node, the own one included.
    VpnNetwork::Get().SetState(true, false);
    // The address book follows the VPN state with a delay, so the test waits until the own contact
    // is gone before it saves.
    ASSERT_TRUE(Eventually([&] { return !core_->GetAddrBook()->GetSelf(); }));
    LogTail log;
    auto draft = Draft("nobody");
    EXPECT_FALSE(core_->SaveDraftLetter(draft));
    EXPECT_FALSE(core_->SendLetter(Draft("nobody either")));
    // The id is still 0, so the refused draft was not stored under any number and can be saved
    // again later as a new one.
    EXPECT_EQ(draft->GetId(), 0u);
    EXPECT_EQ(storage_->GetLettersCount(), 0u);
    EXPECT_GE(log.Count("ERROR", "own contact"), 2u);
}

// ---- Sending ---------------------------------------------------------------------------

using CoreSendTest = CoreFixture;

TEST_F(CoreSendTest, NewLetterGoesStraightToTheOutboxAndIsSent)
{
    SkipMigration();
    auto letter = Draft("Отправка");
    ASSERT_TRUE(core_->SendLetter(letter));
    EXPECT_EQ(letter->GetFolderId(), Root(corvane_api::OUTBOX_FOLDER));
    // LETTER_MOVED is listed to prove its absence: a new letter is created in the outbox and never
    // passes through the drafts.
    EXPECT_EQ(Filtered({NEW_LETTER, MAIL_FOLDER_UPDATED, LETTER_MOVED}, 2),
              (Events{{NEW_LETTER, letter->GetId()}, {MAIL_FOLDER_UPDATED, Root(corvane_api::OUTBOX_FOLDER)}}));
    // The type is polled from the store, since it changes only after the transport has done its
    // work in the background.
    ASSERT_TRUE(
        Eventually([&] { return storage_->GetLetter(letter->GetId())->GetType() == corvane_api::LETTER_OUTGOING; }));
    const auto sent = ReceiptOf(letter->GetId(), corvane_api::LETTER_SENT);
    ASSERT_TRUE(sent);
    // The receipt's name is that of the envelope. The peer's receipts refer to the letter by it,
    // so it must be set once the letter is sent.
    EXPECT_FALSE(sent->GetName().empty());
    EXPECT_EQ(Pending(kPeer, 'L'), 1u);
    EXPECT_TRUE(events_.WaitFor([&](const Events& e) { return HasEvent(e, RECEIPT_UPDATED, sent->GetId()); }));
}

TEST_F(CoreSendTest, StoredDraftIsMovedToTheOutboxWithItsEvents)
{
    auto draft = Draft("Из черновиков");
    ASSERT_TRUE(core_->SaveDraftLetter(draft));
    // The folder update is the second event of a draft save, so the recorder can be cleared once
    // it is there.
    ASSERT_TRUE(events_.WaitFor([&](const Events& e) { return HasType(e, MAIL_FOLDER_UPDATED); }));
    events_.Clear();
    auto toSend = Draft("Из черновиков");
    toSend->SetId(draft->GetId());
    ASSERT_TRUE(core_->SendLetter(toSend));
    const uint32_t drafts = Root(corvane_api::DRAFTS_FOLDER);
    const uint32_t outbox = Root(corvane_api::OUTBOX_FOLDER);
    ASSERT_TRUE(events_.WaitFor([&](const Events& e) { return HasEvent(e, LETTER_UPDATED, draft->GetId()); }));
    const Events events = Settled();
    // The three events must come in this order: source folder, destination folder, then the
    // letter. LETTER_UPDATED is checked for presence only, so its place among them is left open.
    EXPECT_EQ(OnlyTypes(events, {MAIL_FOLDER_UPDATED, LETTER_MOVED, NEW_LETTER}),
              (Events{{MAIL_FOLDER_UPDATED, drafts}, {MAIL_FOLDER_UPDATED, outbox}, {LETTER_MOVED, draft->GetId()}}));
    EXPECT_TRUE(HasEvent(events, LETTER_UPDATED, draft->GetId()));
    const auto stored = storage_->GetLetter(draft->GetId());
    EXPECT_EQ(stored->GetFolderId(), outbox);
    // The transport is still held (a migration could be run): the letter waits in sending state.
    EXPECT_EQ(stored->GetType(), corvane_api::LETTER_OUTGOING_SENDING);

    // Letting the mail flow sends what waited.
    SkipMigration();
    ASSERT_TRUE(Eventually([&] { return Pending(kPeer, 'L') == 1; }));
}

// Six copies with the same id compete. The first to get through turns the stored letter into one
// that is no draft, and the core refuses the others for that reason.
TEST_F(CoreSendTest, ConcurrentSendsOfOneDraftSendItOnce)
{
    SkipMigration();
    auto draft = Draft("Один раз");
    ASSERT_TRUE(core_->SaveDraftLetter(draft));
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            auto copy = Draft("Один раз");
            copy->SetId(draft->GetId());
            // SendLetter's bool adds 1 for a success, so the sum is the number of sends that were
            // accepted.
            succeeded += core_->SendLetter(copy);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 1);
    ASSERT_TRUE(
        Eventually([&] { return storage_->GetLetter(draft->GetId())->GetType() == corvane_api::LETTER_OUTGOING; }));
    const Events events = Settled();
    EXPECT_EQ(std::count(events.begin(), events.end(), std::make_pair(LETTER_MOVED, draft->GetId())), 1);
    // One envelope at the peer is the result that counts: several successes or a second dispatch
    // would show here as more than one.
    EXPECT_EQ(Pending(kPeer, 'L'), 1u);
}

TEST_F(CoreSendTest, UnsentLettersWaitForTheMigrationToBeSkipped)
{
    // Only the value 1 of "migration.skipped" lets the mail flow.
    ASSERT_TRUE(core_->UpdateParameter("migration.skipped", 0));
    // Changing another parameter must not release the transport either, so this is set before the
    // letter is sent.
    ASSERT_TRUE(core_->UpdateParameter("encryption.all_letters", 1));
    auto letter = Draft("Ждёт");
    ASSERT_TRUE(core_->SendLetter(letter));
    // Gives the core the time to deliver its events, so that a letter sent too early would be
    // noticed below.
    Settled();
    EXPECT_EQ(storage_->GetLetter(letter->GetId())->GetType(), corvane_api::LETTER_OUTGOING_SENDING);
    EXPECT_EQ(Pending(kPeer, 'L'), 0u);
    SkipMigration();
    ASSERT_TRUE(Eventually([&] { return Pending(kPeer, 'L') == 1; }));
    // A key the store does not know is refused and not created.
    EXPECT_FALSE(core_->UpdateParameter("no.such.key", 1));
}

// ---- Incoming letters, delivery and read receipts --------------------------------------

using CoreIncomingTest = CoreFixture;

// Follows one letter through filing, the delivery receipt, reading by several threads and going
// back to unread, checking both this node's store and what the peer receives.
TEST_F(CoreIncomingTest, IncomingLetterIsFiledAnsweredAndMarkedReadOnce)
{
    SkipMigration();
    PeerNode peer(scratch_.path());
    const std::string envelope = peer.SendLetter("Incoming", "Hello from the peer");
    ASSERT_FALSE(envelope.empty());
    const uint32_t inbox = Root(corvane_api::INBOX_FOLDER);

    ASSERT_TRUE(events_.WaitFor([](const Events& e) { return HasType(e, NEW_LETTER); }));
    // UNREAD is the last of the three events of a filing, so the list below is complete once it
    // has arrived.
    ASSERT_TRUE(events_.WaitFor([&](const Events& e) { return HasEvent(e, UNREAD, inbox); }));
    const Events filed = OnlyTypes(events_.Events(), {NEW_LETTER, MAIL_FOLDER_UPDATED, UNREAD});
    ASSERT_EQ(filed.size(), 3u);
    // The id is not known beforehand; it is taken from the first event, and the comparison then
    // checks that this event is NEW_LETTER and the order of the rest.
    const uint32_t id = filed[0].second;
    EXPECT_EQ(filed, (Events{{NEW_LETTER, id}, {MAIL_FOLDER_UPDATED, inbox}, {UNREAD, inbox}}));

    auto letter = storage_->GetLetter(id);
    ASSERT_TRUE(letter);
    EXPECT_EQ(letter->GetFolderId(), inbox);
    EXPECT_EQ(letter->GetType(), corvane_api::LETTER_INCOMING_UNREAD);
    const auto delivered = ReceiptOf(id, corvane_api::LETTER_DELIVERED);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->GetSenderId(), kSelf);
    EXPECT_EQ(delivered->GetReceiverId(), kPeer);

    // The delivery receipt reaches the author and names the letter's envelope.
    std::vector<PeerNode::ReceivedReceipt> receipts;
    ASSERT_TRUE(Eventually([&] {
        // TakeReceipts removes what it returns, so the receipts are collected over several polls
        // and none is lost between them.
        for (auto& r : peer.TakeReceipts()) receipts.push_back(r);
        return !receipts.empty();
    }));
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].kind, kVpnReceiptDelivered);
    EXPECT_EQ(receipts[0].sender, kSelf);
    EXPECT_EQ(receipts[0].letterEnvelope, envelope);

    // Several readers at once: one of them marks it read and one read receipt goes out.
    events_.Clear();
    std::atomic<int> marked{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back([&] { marked += core_->MarkLetterAsRead(id, true); });
    for (auto& t : readers) t.join();
    // Marking a letter that is already read fails, so of four calls at once exactly one may
    // succeed, and with it one read receipt is due.
    EXPECT_EQ(marked.load(), 1);
    EXPECT_EQ(storage_->GetLetter(id)->GetType(), corvane_api::LETTER_INCOMING);
    EXPECT_TRUE(HasEvent(Settled(), UNREAD, inbox));
    ASSERT_TRUE(Eventually([&] {
        for (auto& r : peer.TakeReceipts()) receipts.push_back(r);
        return receipts.size() >= 2;
    }));
    // Waits until the stored read receipt carries its envelope name, meaning it has been sent; a
    // further receipt found after that would be a surplus one.
    ASSERT_TRUE(Eventually([&] {
        const auto read = ReceiptOf(id, corvane_api::LETTER_READ);
        return read && !read->GetName().empty();
    }));
    EXPECT_TRUE(peer.TakeReceipts().empty());
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[1].kind, kVpnReceiptRead);
    EXPECT_EQ(receipts[1].letterEnvelope, envelope);

    // Unread again and read again: no second read receipt.
    LogTail log;
    EXPECT_FALSE(core_->MarkLetterAsRead(id, true));
    // The 0 in the message is the type the letter now has, LETTER_INCOMING, which cannot be marked
    // as read again.
    EXPECT_EQ(log.CountExact("ERROR", "Failed to mark letter with type = 0 as read"), 1u);
    EXPECT_TRUE(core_->MarkLetterAsRead(id, false));
    EXPECT_EQ(storage_->GetLetter(id)->GetType(), corvane_api::LETTER_INCOMING_UNREAD);
    EXPECT_TRUE(core_->MarkLetterAsRead(id, true));
    Settled();
    // Still three after the second reading: the read receipt from the first one is kept and no
    // fourth is added.
    EXPECT_EQ(storage_->GetReceipts(id).size(), 3u); // sent, delivered, read
    EXPECT_FALSE(core_->MarkLetterAsRead(99999, true));
    EXPECT_EQ(log.CountExact("ERROR", "Failed to get letter(id=99999) from storage"), 1u);
}

TEST_F(CoreIncomingTest, ReceiptsFromThePeerAreAttachedToTheSentLetter)
{
    SkipMigration();
    PeerNode peer(scratch_.path());
    auto letter = Draft("Квитанции");
    ASSERT_TRUE(core_->SendLetter(letter));
    std::shared_ptr<Receipt> sent;
    // The peer has to name the letter's envelope in its receipt, and that name exists only after
    // the letter was sent.
    ASSERT_TRUE(Eventually([&] {
        sent = ReceiptOf(letter->GetId(), corvane_api::LETTER_SENT);
        return sent && !sent->GetName().empty();
    }));
    // Cleared so that the NEW_RECEIPT and LETTER_UPDATED awaited below come from the peer's
    // receipt and not from the sending.
    events_.Clear();
    peer.SendReceipt(kVpnReceiptDelivered, sent->GetName());
    ASSERT_TRUE(events_.WaitFor([&](const Events& e) { return HasType(e, NEW_RECEIPT); }));
    ASSERT_TRUE(events_.WaitFor([&](const Events& e) { return HasEvent(e, LETTER_UPDATED, letter->GetId()); }));
    const auto delivered = ReceiptOf(letter->GetId(), corvane_api::LETTER_DELIVERED);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->GetSenderId(), kPeer);

    // A receipt for a letter nobody here sent is refused.
    LogTail log;
    peer.SendReceipt(kVpnReceiptRead, "L-unknown-envelope");
    // A refused receipt causes no event to wait for, so its error line in the log is polled
    // instead.
    ASSERT_TRUE(Eventually([&] { return log.Count("ERROR", "Failed to obtain letter ID for receipt") >= 1; }));
    EXPECT_FALSE(ReceiptOf(letter->GetId(), corvane_api::LETTER_READ));
}

TEST_F(CoreIncomingTest, SaveReceiptRefusesReceiptsThatNameNoLetter)
{
    // A draft's unsent receipts carry no envelope names either; an empty name must not find it.
    auto draft = Draft("С получателем");
    ASSERT_TRUE(core_->SaveDraftLetter(draft));
    // One receipt exists from the start for the draft's single receiver. The count is taken again
    // after the refused saves to show that they added nothing.
    ASSERT_EQ(storage_->GetReceipts(draft->GetId()).size(), 1u);
    const struct {
        std::string letterEnvelope;
    } cases[] = {{""}, {"L-nothing-like-it"}};
    for (const auto& c : cases) {
        LogTail log;
        // Its own name "R-1" is valid; what fails is the lookup by the letter's envelope name,
        // once empty and once unknown.
        auto receipt =
            std::make_shared<Receipt>(corvane_api::LETTER_DELIVERED, "R-1", 1700000000, kPeer, kSelf, c.letterEnvelope);
        EXPECT_FALSE(core_->SaveReceipt(receipt)) << c.letterEnvelope;
        EXPECT_EQ(log.CountExact("ERROR", fmt::format("Failed to obtain letter ID for receipt(name='R-1') by "
                                                      "letter(name='{}')",
                                                      c.letterEnvelope)),
                  1u);
    }
    EXPECT_EQ(storage_->GetReceipts(draft->GetId()).size(), 1u);

    // An update of a stored receipt is not announced by the core as a change of the letter.
    auto stored = storage_->GetReceipts(draft->GetId()).front();
    events_.Clear();
    stored->SetDate(1700000999);
    ASSERT_TRUE(core_->SaveReceipt(stored));
    // The absence of LETTER_UPDATED can be judged only after both buses are drained; the receipt's
    // own RECEIPT_UPDATED is still expected.
    const Events events = Settled();
    EXPECT_FALSE(HasEvent(events, LETTER_UPDATED, draft->GetId()));
    EXPECT_TRUE(events_.WaitFor([&](const Events& e) { return HasEvent(e, RECEIPT_UPDATED, stored->GetId()); }));
}

// ---- Encryption of one letter ----------------------------------------------------------

using CoreEncryptionTest = CoreFixture;

TEST_F(CoreEncryptionTest, LetterEncryptionSetsAndClearsTheFlag)
{
    // Switched off before the draft is saved, so that the flag seen below is the work of
    // LetterEncryption alone.
    ASSERT_TRUE(core_->UpdateParameter("encryption.all_letters", 0));
    auto draft = Draft("Секрет");
    ASSERT_TRUE(core_->SaveDraftLetter(draft));
    const uint32_t id = draft->GetId();
    const struct {
        cv::EncryptionActionType action;
        bool encryptedAfter;
    } steps[] = {
        {cv::ENCRYPTION_ACTION_ENCRYPT, true},
        {cv::ENCRYPTION_ACTION_ENCRYPT, true},
        {cv::ENCRYPTION_ACTION_DECRYPT, false},
        {cv::ENCRYPTION_ACTION_DECRYPT, false},
    };
    // Each action is run twice: repeating it has to succeed and change nothing, and the letter
    // must read as the same plain text and subject in both states.
    for (const auto& step : steps) {
        ASSERT_TRUE(core_->LetterEncryption(id, step.action));
        auto stored = storage_->GetLetter(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->IsEncrypted(), step.encryptedAfter);
        EXPECT_EQ(stored->GetMessage().text, "Body: Секрет");
        EXPECT_EQ(stored->GetSubject(), "Секрет");
    }
    LogTail log;
    EXPECT_FALSE(core_->LetterEncryption(4242, cv::ENCRYPTION_ACTION_ENCRYPT));
    EXPECT_EQ(log.CountExact("ERROR", "Letter not found (id=4242)"), 1u);
}

// ---- Status and VPN events -------------------------------------------------------------

using CoreStatusTest = CoreFixture;

// The value of STATUS_CHANGED is the status itself: 2 goes with VPN_STOPPED, 1 with GOOD and 32
// with VPN_KEYS_ABSENT.
TEST_F(CoreStatusTest, VpnStateChangesReachTheApiAndHoldTheTransport)
{
    SkipMigration();
    EXPECT_EQ(core_->GetStatus().GetValue(), cv::CvStatus::GOOD);
    VpnNetwork::Get().SetState(false, true);
    ASSERT_TRUE(events_.WaitFor([](const Events& e) { return HasEvent(e, STATUS_CHANGED, 2); }));
    EXPECT_EQ(core_->GetStatus().GetValue(), cv::CvStatus::VPN_STOPPED);

    // Sent while the VPN is stopped: kept in the outbox and resent when it runs again.
    auto letter = Draft("После остановки");
    ASSERT_TRUE(core_->SendLetter(letter));
    Settled();
    // The send is accepted while the VPN is stopped; the letter waits in the sending state, and
    // returning to GOOD dispatches it without another call.
    EXPECT_EQ(storage_->GetLetter(letter->GetId())->GetType(), corvane_api::LETTER_OUTGOING_SENDING);

    VpnNetwork::Get().SetState(true, true);
    ASSERT_TRUE(events_.WaitFor([](const Events& e) { return HasEvent(e, STATUS_CHANGED, 1); }));
    ASSERT_TRUE(
        Eventually([&] { return storage_->GetLetter(letter->GetId())->GetType() == corvane_api::LETTER_OUTGOING; }));
    EXPECT_EQ(Pending(kPeer, 'L'), 1u);

    VpnNetwork::Get().SetState(true, false);
    ASSERT_TRUE(events_.WaitFor([](const Events& e) { return HasEvent(e, STATUS_CHANGED, 32); }));
    EXPECT_EQ(core_->GetStatus().GetValue(), cv::CvStatus::VPN_KEYS_ABSENT);
    // The recorder still holds the GOOD event from the first restart, so without clearing it the
    // wait below would end at once.
    events_.Clear();
    VpnNetwork::Get().SetState(true, true);
    ASSERT_TRUE(events_.WaitFor([](const Events& e) { return HasEvent(e, STATUS_CHANGED, 1); }));
    // With the keys back, the address book is filled again; the own contact may be asked for after
    // this event.
    ASSERT_TRUE(events_.WaitFor([](const Events& e) { return HasEvent(e, CONTACTS_UPDATED, 0); }));
    EXPECT_TRUE(core_->GetAddrBook()->GetSelf());
}

TEST_F(CoreStatusTest, ANewNodeUpdatesTheContacts)
{
    const uint32_t added = 0x0A0000F0;
    ASSERT_EQ(VpnNetwork::Get().Tool({"add", NodeId(added) + "=Added node"}), 0);
    ASSERT_TRUE(events_.WaitFor([](const Events& e) { return HasEvent(e, CONTACTS_UPDATED, 0); }));
    // The event only says that contacts changed, so the store is polled for the added node itself,
    // and an entry marked as removed does not count.
    ASSERT_TRUE(Eventually([&] {
        for (const auto& c : storage_->GetContacts()) {
            if (c->GetId() == added && !c->IsRemoved()) return true;
        }
        return false;
    }));
    // The network is shared with the other tests, so the node has to be taken out again; this also
    // shows that the address book follows a removal.
    ASSERT_EQ(VpnNetwork::Get().Tool({"remove", NodeId(added)}), 0);
    ASSERT_TRUE(Eventually([&] {
        for (const auto& c : core_->GetAddrBook()->GetContacts()) {
            if (c->GetId() == added) return false;
        }
        return true;
    }));
}

// ---- Controls --------------------------------------------------------------------------

using CoreControlTest = CoreFixture;

// Sixty letters are enough for two progress events, one at 50 and one at the end, so both an
// intermediate and a final report are checked.
TEST_F(CoreControlTest, MassEncryptionThroughTheCoreReportsItsEventsAndStatistics)
{
    for (int i = 0; i < 60; ++i) {
        Stored(corvane_api::LETTER_INCOMING, corvane_api::INBOX_FOLDER, "mass " + std::to_string(i));
    }
    EXPECT_EQ(core_->StopMassEncryption(), corvane_api::MASS_ENCRYPTION_NOT_RUNNING);
    // Waits for an idle controller, as a start is expected to succeed only when nothing is
    // running.
    ASSERT_TRUE(Eventually(
        [&] { return core_->GetMassEncryptionProcessState() == corvane_api::MASS_ENCRYPTION_PROCESS_IDLE; }));
    ASSERT_EQ(core_->StartMassEncryption(cv::ENCRYPTION_ACTION_ENCRYPT, true), corvane_api::MASS_ENCRYPTION_SUCCESS);
    ASSERT_TRUE(
        events_.WaitFor([](const Events& e) { return HasType(e, corvane_api::MASS_ENCRYPTION_FINISHED); }, 60s));
    const Events mass = OnlyTypes(events_.Events(), {21, 22, 23, 24});
    const uint32_t total = static_cast<uint32_t>(storage_->GetLettersCount());
    // The numbers are the event types, 24 being the finish. With 60 letters the values read: start
    // 0, total 60, progress 50, progress 60, finish 0.
    EXPECT_EQ(mass, (Events{{21, 0}, {22, total}, {23, 50}, {23, total}, {24, 0}}));
    EXPECT_EQ(core_->GetMassEncryptionStatistics(), static_cast<int32_t>(total));
    // The run was started with true as its second argument and leaves this parameter at 2.
    EXPECT_EQ(storage_->GetParameter("encryption.mandatory_state"), 2);
    // The step counter is back at 0 after the finish, while the statistics keep the number of
    // letters processed.
    EXPECT_EQ(core_->GetMassEncryptionProcessInfo()->GetCompletedSteps(), 0u);
}

TEST_F(CoreControlTest, MigrationControlsAnswerAndARefusedStartReleasesTheTransport)
{
    EXPECT_EQ(core_->GetMigrationProcessState(), corvane_api::IDLE);
    EXPECT_EQ(core_->StopMigration(), corvane_api::MIGRATION_NOT_RUNNING);
    const cv::MigrationStatistics stats = core_->GetMigrationStatistics();
    EXPECT_EQ(stats.totalLetters, 0u);
    EXPECT_EQ(stats.drafts, 0u);
    EXPECT_EQ(stats.encryptedSkipped, 0u);
    EXPECT_EQ(stats.skippedFromOmittedFolders, 0u);
    ASSERT_TRUE(core_->GetMigrationStageInfo());

    // Released beforehand, so that only the refused run could still hold the mail back afterwards.
    SkipMigration();
    // The folder does not exist, so the start is turned down in its return value and no finish
    // event is awaited that could release the transport.
    EXPECT_EQ(core_->StartMigration((scratch_.path() / "no-such-folder").string()), corvane_api::INVALID_INPUT_STORAGE);
    // The refused run holds nothing: mail still flows.
    auto letter = Draft("После отказа");
    ASSERT_TRUE(core_->SendLetter(letter));
    ASSERT_TRUE(Eventually([&] { return Pending(kPeer, 'L') == 1; }));
}

// ---- Moves -----------------------------------------------------------------------------

class CoreMoveTest : public CoreFixture {
protected:
    void SetUp() override
    {
        // The base class has to run first, since it creates the store the folder goes into.
        CoreFixture::SetUp();
        auto created = storage_->CreateMailFolder(nullptr, "Личная");
        // A fatal failure in SetUp keeps the test body from running with userFolder_ still 0.
        ASSERT_TRUE(created.first);
        userFolder_ = created.first->GetId();
    }

    // The core's own events of a move, once everything before has been delivered.
    Events MoveEvents(const std::function<void()>& move)
    {
        // Draining before clearing keeps late events of the preparation, such as those of stored
        // letters, out of the move's list.
        Settled();
        events_.Clear();
        move();
        return OnlyTypes(Settled(), {MAIL_FOLDER_UPDATED, UNREAD, LETTER_MOVED, LETTERS_MOVED});
    }

    uint32_t userFolder_ = 0;
};

TEST_F(CoreMoveTest, SingleLetterMoveResultsAndEvents)
{
    const uint32_t inbox = Root(corvane_api::INBOX_FOLDER);
    const uint32_t trash = Root(corvane_api::TRASH_FOLDER);
    const uint32_t outbox = Root(corvane_api::OUTBOX_FOLDER);
    const uint32_t drafts = Root(corvane_api::DRAFTS_FOLDER);
    const uint32_t read = Stored(corvane_api::LETTER_INCOMING, corvane_api::INBOX_FOLDER, "read")->GetId();
    const uint32_t unread = Stored(corvane_api::LETTER_INCOMING_UNREAD, corvane_api::INBOX_FOLDER, "unread")->GetId();
    const uint32_t sending =
        Stored(corvane_api::LETTER_OUTGOING_SENDING, corvane_api::OUTBOX_FOLDER, "sending")->GetId();
    const uint32_t draft = Stored(corvane_api::LETTER_OUTGOING_DRAFT, corvane_api::DRAFTS_FOLDER, "draft")->GetId();
    const uint32_t second = Stored(corvane_api::LETTER_INCOMING, corvane_api::INBOX_FOLDER, "second")->GetId();

    // The cases run in this order on one store. The letter "second" is used only by moves that are
    // refused or change nothing, so it is still in the inbox for each of them.
    const struct {
        const char* what;
        uint32_t letter;
        uint32_t destination;
        cv::MoveItemResult result;
        uint32_t folderAfter;
        // Compared as a whole and in order; an empty list means that a refused move must announce
        // nothing. A moved unread letter reports UNREAD for both folders and no LETTER_MOVED.
        Events events;
    } cases[] = {
        {"read letter to a user folder",
         read,
         userFolder_,
         corvane_api::NO_ERROR_MOVE_ITEM,
         userFolder_,
         {{MAIL_FOLDER_UPDATED, inbox}, {MAIL_FOLDER_UPDATED, userFolder_}, {LETTER_MOVED, read}}},
        {"unread letter to the trash",
         unread,
         trash,
         corvane_api::NO_ERROR_MOVE_ITEM,
         trash,
         {{MAIL_FOLDER_UPDATED, inbox}, {MAIL_FOLDER_UPDATED, trash}, {UNREAD, inbox}, {UNREAD, trash}}},
        {"into its own folder", second, inbox, corvane_api::ITEM_IS_ALREADY_MOVED, inbox, {}},
        {"unknown letter", 999999, trash, corvane_api::MOVED_ITEM_NOT_FOUND, 0, {}},
        {"unknown destination", second, 999999, corvane_api::DESTINATION_IS_NOT_DEFINED, inbox, {}},
        {"incoming letter to the drafts", second, drafts, corvane_api::MOVE_ITEM_IS_NOT_ALLOWED, inbox, {}},
        {"letter being sent", sending, trash, corvane_api::RESTRICT_TO_MOVE_SENDING_LETTER, outbox, {}},
        {"draft to the trash",
         draft,
         trash,
         corvane_api::NO_ERROR_MOVE_ITEM,
         trash,
         {{MAIL_FOLDER_UPDATED, drafts}, {MAIL_FOLDER_UPDATED, trash}, {LETTER_MOVED, draft}}},
    };
    for (const auto& c : cases) {
        cv::MoveItemResult result{};
        const Events events = MoveEvents([&] { result = core_->MoveLetterToMailFolder(c.letter, c.destination); });
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(events, c.events) << c.what;
        // 0 marks the case with the unknown letter, where there is no stored letter to look at.
        if (c.folderAfter != 0) {
            EXPECT_EQ(storage_->GetLetter(c.letter)->GetFolderId(), c.folderAfter) << c.what;
        }
    }
}

// The store announces a new letter on its own bus, the core announces moves on
// the clients' bus: a move made while the store's event is still queued must
// not reach clients before the letter it moves.
TEST_F(CoreMoveTest, AMoveRightAfterTheSaveIsAnnouncedAfterTheNewLetter)
{
    const uint32_t trash = Root(corvane_api::TRASH_FOLDER);
    Settled();
    events_.Clear();

    // Hold the store's bus at the new letter until the move is in the store.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // Only its address matters: it identifies the handler when it is added and again when it is
    // removed.
    int gate = 0;
    storage_->AddEventHandler(&gate, [&](void*, cv::EventType type, const cv::EntityVariant&) {
        if (type != corvane_api::NEW_LETTER) return;
        std::unique_lock lock(mutex);
        // Blocks the store's bus inside this handler, so NEW_LETTER cannot reach the clients while
        // the move is being made.
        released.wait(lock, [&] { return release; });
    });
    const uint32_t id = Stored(corvane_api::LETTER_INCOMING, corvane_api::INBOX_FOLDER, "quick")->GetId();
    // The move needs a thread of its own: it may have to wait for the held bus, and this thread is
    // the one that releases it.
    std::thread mover([&] { EXPECT_EQ(core_->MoveLetterToMailFolder(id, trash), corvane_api::NO_ERROR_MOVE_ITEM); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The store is asked directly, because events are held back. The limit keeps a move that never
    // reaches the store from hanging the test.
    while (storage_->GetLetter(id)->GetFolderId() != trash && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    {
        // The flag is set under the mutex, so the handler cannot check it and then miss the
        // notification before it sleeps.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    mover.join();
    // Removed before the mutex, the condition and the gate it refers to go out of scope.
    storage_->DelEventHandler(&gate);

    const Events events = OnlyTypes(Settled(), {corvane_api::NEW_LETTER, LETTER_MOVED});
    const Events expected{{corvane_api::NEW_LETTER, id}, {LETTER_MOVED, id}};
    EXPECT_EQ(events, expected);
}

TEST_F(CoreMoveTest, MovesToTheAuditCheckTheSendingStateFirstAndDropAttachmentsOnlyWhenSaved)
{
    const uint32_t trash = Root(corvane_api::TRASH_FOLDER);
    const uint32_t audit = Root(corvane_api::AUDIT_FOLDER);

    // The letter already lies in the trash, so the refusal comes from its sending state and not
    // from the folder it starts in.
    auto sending = Stored(corvane_api::LETTER_OUTGOING_SENDING, corvane_api::TRASH_FOLDER, "sending");
    const uint32_t kept = StoreAttachment("kept.txt", "kept contents");
    sending->SetAttachmentIds({kept});
    ASSERT_TRUE(storage_->SaveLetter(sending, false));
    EXPECT_EQ(core_->MoveLetterToMailFolder(sending->GetId(), audit), corvane_api::RESTRICT_TO_MOVE_SENDING_LETTER);
    auto untouched = storage_->GetLetter(sending->GetId());
    EXPECT_EQ(untouched->GetFolderId(), trash);
    EXPECT_EQ(untouched->GetType(), corvane_api::LETTER_OUTGOING_SENDING);
    EXPECT_EQ(untouched->GetMessage().text, "text of sending");
    // The refusal has to come before the attachments are touched: the id list, the text, the type
    // and the file must all be as before.
    EXPECT_EQ(untouched->GetAttachmentIds(), std::vector<uint32_t>{kept});
    EXPECT_TRUE(fs::exists(AttachmentFile(kept)));

    auto removed = Stored(corvane_api::LETTER_INCOMING_UNREAD, corvane_api::TRASH_FOLDER, "removed");
    const uint32_t dropped = StoreAttachment("dropped.txt", "dropped contents");
    removed->SetAttachmentIds({dropped});
    ASSERT_TRUE(storage_->SaveLetter(removed, false));
    const Events events = MoveEvents(
        [&] { EXPECT_EQ(core_->MoveLetterToMailFolder(removed->GetId(), audit), corvane_api::NO_ERROR_MOVE_ITEM); });
    // The letter stays unread in its audit form, so the unread counts of both folders are
    // announced.
    EXPECT_EQ(events,
              (Events{{MAIL_FOLDER_UPDATED, trash}, {MAIL_FOLDER_UPDATED, audit}, {UNREAD, trash}, {UNREAD, audit}}));
    auto audited = storage_->GetLetter(removed->GetId());
    EXPECT_EQ(audited->GetFolderId(), audit);
    EXPECT_EQ(audited->GetType(), corvane_api::LETTER_INCOMING_AUDIT_UNREAD);
    EXPECT_TRUE(audited->GetAttachmentIds().empty());
    // In the audit folder the letter loses its attachment and the file is deleted, but the
    // attachment's name is kept in the message text.
    EXPECT_NE(audited->GetMessage().text.find("dropped.txt"), std::string::npos);
    EXPECT_FALSE(fs::exists(AttachmentFile(dropped)));
    EXPECT_TRUE(events_.WaitFor([&](const Events& e) { return HasEvent(e, LETTER_UPDATED, removed->GetId()); }));

    // Nothing leaves the audit folder.
    EXPECT_EQ(core_->MoveLetterToMailFolder(removed->GetId(), trash), corvane_api::MOVE_ITEM_IS_NOT_ALLOWED);
}

// The first id decides the source folder of the whole list, and a list is moved completely or not
// at all.
TEST_F(CoreMoveTest, ListMovesCheckEveryLetter)
{
    const uint32_t inbox = Root(corvane_api::INBOX_FOLDER);
    const uint32_t trash = Root(corvane_api::TRASH_FOLDER);
    const uint32_t a = Stored(corvane_api::LETTER_INCOMING, corvane_api::INBOX_FOLDER, "a")->GetId();
    const uint32_t b = Stored(corvane_api::LETTER_INCOMING, corvane_api::INBOX_FOLDER, "b")->GetId();
    const uint32_t elsewhere = Stored(corvane_api::LETTER_INCOMING, corvane_api::INBOX_FOLDER, "elsewhere")->GetId();
    const uint32_t s1 = Stored(corvane_api::LETTER_OUTGOING, corvane_api::OUTBOX_FOLDER, "s1")->GetId();
    const uint32_t s2 = Stored(corvane_api::LETTER_OUTGOING_SENDING, corvane_api::OUTBOX_FOLDER, "s2")->GetId();
    ASSERT_EQ(core_->MoveLetterToMailFolder(elsewhere, userFolder_), corvane_api::NO_ERROR_MOVE_ITEM);

    LogTail log;
    EXPECT_EQ(core_->MoveLettersToMailFolder({}, trash), corvane_api::SOURCE_IS_NOT_DEFINED);
    // The letter a is valid, but the unknown id comes first and leaves the source undefined. Both
    // calls fail at this point, hence two log lines.
    EXPECT_EQ(core_->MoveLettersToMailFolder({999999, a}, trash), corvane_api::SOURCE_IS_NOT_DEFINED);
    EXPECT_EQ(log.CountExact("ERROR", "Failed to get source folder id"), 2u);

    // A letter outside the first letter's folder is not judged by the source's rules.
    EXPECT_EQ(core_->MoveLettersToMailFolder({a, elsewhere}, trash), corvane_api::MOVE_ITEM_IS_NOT_ALLOWED);
    EXPECT_EQ(storage_->GetLetter(a)->GetFolderId(), inbox);
    EXPECT_EQ(storage_->GetLetter(elsewhere)->GetFolderId(), userFolder_);

    // One letter being sent holds back the whole list.
    EXPECT_EQ(core_->MoveLettersToMailFolder({s1, s2}, trash), corvane_api::RESTRICT_TO_MOVE_SENDING_LETTER);
    EXPECT_EQ(storage_->GetLetter(s1)->GetFolderId(), Root(corvane_api::OUTBOX_FOLDER));

    cv::MoveItemResult result{};
    Events events = MoveEvents([&] { result = core_->MoveLettersToMailFolder({a, b}, trash); });
    EXPECT_EQ(result, corvane_api::NO_ERROR_MOVE_ITEM);
    // A list move is announced once, and LETTERS_MOVED carries the destination folder, unlike
    // LETTER_MOVED, which carries the letter.
    EXPECT_EQ(events, (Events{{MAIL_FOLDER_UPDATED, inbox}, {MAIL_FOLDER_UPDATED, trash}, {LETTERS_MOVED, trash}}));
    EXPECT_EQ(storage_->GetLetter(b)->GetFolderId(), trash);

    // All letters of a folder; an empty folder has none to move.
    EXPECT_EQ(core_->MoveAllLettersToMailFolder(inbox, trash), corvane_api::MOVED_ITEM_NOT_FOUND);
    EXPECT_EQ(log.CountExact("ERROR", "Sources letters ids not found "), 1u);
    const uint32_t audit = Root(corvane_api::AUDIT_FOLDER);
    events = MoveEvents([&] { result = core_->MoveAllLettersToMailFolder(trash, audit); });
    EXPECT_EQ(result, corvane_api::NO_ERROR_MOVE_ITEM);
    // Both letters in the trash are read ones, so no UNREAD events belong to this move.
    EXPECT_EQ(events, (Events{{MAIL_FOLDER_UPDATED, trash}, {MAIL_FOLDER_UPDATED, audit}, {LETTERS_MOVED, audit}}));
    EXPECT_EQ(storage_->GetLetter(a)->GetType(), corvane_api::LETTER_INCOMING_AUDIT);
    EXPECT_EQ(core_->MoveAllLettersToMailFolder(audit, trash), corvane_api::MOVE_ITEM_IS_NOT_ALLOWED);
}

// Index of the first event (type, value) in the list; the list's size when absent.
size_t IndexOf(const Events& events, int type, uint32_t value)
{
    // An absent event gives the list's size, which is larger than any real index, so comparisons
    // of order need the events to have been awaited first.
    return static_cast<size_t>(std::find(events.begin(), events.end(), std::make_pair(type, value)) - events.begin());
}

// Finds an event by its type alone, for finish events whose value is the outcome and not fixed in
// the helper that uses it.
size_t IndexOfType(const Events& events, int type)
{
    return static_cast<size_t>(
        std::find_if(events.begin(), events.end(), [type](const auto& e) { return e.first == type; }) - events.begin());
}

// Shows that a status turning good during a run does not release mail the run is holding. A test
// calls StopVpn, starts its run, waits for the started event and then calls ExpectHeldUntil with
// the type that ends the run.
class CoreHoldTest : public CoreFixture {
protected:
    // The VPN stops before a run starts.
    void StopVpn()
    {
        VpnNetwork::Get().SetState(false, true);
        // Waiting for the status event makes sure that the core has noticed the stop before the
        // run begins.
        ASSERT_TRUE(events_.WaitFor([](const Events& e) { return HasEvent(e, STATUS_CHANGED, 2); }));
    }

    // While the run holds the transport, the peer sends a letter and the VPN runs again: the
    // letter is filed only after the run has finished.
    void ExpectHeldUntil(int finishedType)
    {
        PeerNode peer(scratch_.path());
        // The letter is in this node's inbox before the VPN returns, so only the run's hold can
        // delay its filing.
        peer.SendLetter("Во время работы", "held");
        VpnNetwork::Get().SetState(true, true);
        ASSERT_TRUE(events_.WaitFor([](const Events& e) { return HasEvent(e, STATUS_CHANGED, 1); }));
        // The run commits every item on its own: on a busy disk (and with sanitizers) it takes minutes.
        ASSERT_TRUE(events_.WaitFor([&](const Events& e) { return HasType(e, finishedType); }, 400s));
        const uint32_t inbox = Root(corvane_api::INBOX_FOLDER);
        // The folder update of the inbox stands for the filing of the peer's letter.
        ASSERT_TRUE(events_.WaitFor([&](const Events& e) { return HasEvent(e, MAIL_FOLDER_UPDATED, inbox); }, 30s));
        const Events events = events_.Events();
        const size_t good = IndexOf(events, STATUS_CHANGED, 1);
        const size_t finished = IndexOfType(events, finishedType);
        const size_t filed = IndexOf(events, MAIL_FOLDER_UPDATED, inbox);
        // The status must turn good while the run is still going. Otherwise nothing was held at
        // that moment and the next comparison would prove nothing.
        ASSERT_LT(good, finished) << "the run ended before the status turned good: make it longer";
        EXPECT_LT(finished, filed);
    }
};

TEST_F(CoreHoldTest, AMigrationRunHoldsTheTransportAlsoWhenTheStatusTurnsGood)
{
    TempDir old("old-store");
    // The generator returns what it wrote, and the statistics of the migration are compared with
    // these counts at the end.
    const auto expected = cv::test::GenerateOldStorage({old.str(), 1500, 3});
    // Mount tables that put the old store on a fixed disk.
    WriteFile(old / "mounts", "/dev/vda / ext4 rw 0 0\nproc /proc proc rw 0 0\n");
    WriteFile(old / "fstab", "/dev/vda / ext4 defaults 0 1\n");
    vpnsim_test::ScopedEnv mounts("CORVANE_PROC_MOUNTS", (old / "mounts").c_str());
    vpnsim_test::ScopedEnv fstab("CORVANE_FSTAB", (old / "fstab").c_str());
    // The store could be migrated: the transport is held from the start, and more so by the run.
    StopVpn();
    // MIGRATION_SUCCESS here only means that the run was started; its outcome is the value of the
    // MIGRATION_FINISHED event.
    ASSERT_EQ(core_->StartMigration(old.str()), corvane_api::MIGRATION_SUCCESS);
    ASSERT_TRUE(events_.WaitFor([](const Events& e) { return HasType(e, corvane_api::MIGRATION_STARTED); }));
    ExpectHeldUntil(corvane_api::MIGRATION_FINISHED);
    EXPECT_TRUE(HasEvent(events_.Events(), corvane_api::MIGRATION_FINISHED, corvane_api::MIGRATION_SUCCESS));
    EXPECT_EQ(core_->GetMigrationStatistics().totalLetters, expected.totalLetters);
    EXPECT_EQ(core_->GetMigrationStatistics().drafts, expected.drafts);
    // A second run is refused by the run itself; its finish releases the transport again.
    ASSERT_EQ(core_->StartMigration(old.str()), corvane_api::MIGRATION_SUCCESS);
    ASSERT_TRUE(events_.WaitFor([](const Events& e) {
        return HasEvent(e, corvane_api::MIGRATION_FINISHED, corvane_api::MIGRATION_IS_ALREADY_PERFORMED);
    }));
    // Sent without skipping the migration: one that has been performed lets mail flow as well.
    ASSERT_TRUE(core_->SendLetter(Draft("После миграции")));
    EXPECT_TRUE(Eventually([] { return Pending(kPeer, 'L') == 1; }));
}

TEST_F(CoreHoldTest, AMassEncryptionHoldsTheTransportAlsoWhenTheStatusTurnsGood)
{
    // Releases the hold a fresh store has, so that the mass encryption is the only thing keeping
    // the letter back.
    SkipMigration();
    // Enough drafts to keep the run going until the VPN is back; with too few, the order check in
    // ExpectHeldUntil fails.
    AddDrafts(*storage_, 300, "hold");
    Settled();
    events_.Clear();
    StopVpn();
    ASSERT_EQ(core_->StartMassEncryption(cv::ENCRYPTION_ACTION_ENCRYPT, false), corvane_api::MASS_ENCRYPTION_SUCCESS);
    ASSERT_TRUE(events_.WaitFor([](const Events& e) { return HasType(e, corvane_api::MASS_ENCRYPTION_STARTED); }));
    ExpectHeldUntil(corvane_api::MASS_ENCRYPTION_FINISHED);
}

TEST_F(CoreHoldTest, TeardownStopsARunningMassEncryption)
{
    AddDrafts(*storage_, 400, "teardown");
    ASSERT_EQ(core_->StartMassEncryption(cv::ENCRYPTION_ACTION_ENCRYPT, false), corvane_api::MASS_ENCRYPTION_SUCCESS);
    // At least one progress event shows that the run is under way, so the teardown cuts into real
    // work.
    ASSERT_TRUE(
        events_.WaitFor([](const Events& e) { return HasType(e, corvane_api::MASS_ENCRYPTION_PROGRESS); }, 60s));
    // Fetched before the core goes, so that its state can still be asked for afterwards.
    auto controller = cv::GetMassEncryptionController();
    core_.reset();
    // The job ended with the core; what it saved stays saved and the rest stays plain.
    EXPECT_EQ(controller->GetProcessState(), corvane_api::MASS_ENCRYPTION_PROCESS_IDLE);
    // The fixture still holds the store after the core is gone. Encrypted and plain letters must
    // add up to 400, so none was lost, and fewer than 400 encrypted ones show that the run was cut
    // short.
    EXPECT_EQ(EncryptedCount(*storage_) + PlainCount(*storage_), 400u);
    EXPECT_LT(EncryptedCount(*storage_), 400u);
}

// ---- Two Cores -------------------------------------------------------------------------

// Runs core_peer as the peer node with a work directory of its own.
class PeerProcess {
public:
    // Starts the program with this process's environment, changed in two entries: the data
    // directory and the VPN node. All else, the network included, is inherited.
    PeerProcess(const fs::path& home, int timeoutSeconds)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // The old entries are left out before the new ones are added, since with duplicates
            // the child might read the inherited value.
            if (entry.rfind("XDG_DATA_HOME=", 0) == 0 || entry.rfind("CORVANE_VPN_NODE=", 0) == 0) continue;
            env.push_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + home.string());
        env.push_back("CORVANE_VPN_NODE=" + NodeId(kPeer));
        std::vector<char*> envp;
        // The pointers refer to the strings in env, so that vector must not change any more; the
        // null pointer added afterwards ends the list as posix_spawn requires.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = CORVANE_CORE_PEER;
        std::string timeout = std::to_string(timeoutSeconds);
        char* argv[] = {program.data(), timeout.data(), nullptr};
        // On failure pid_ is -1, which makes Wait return -1 and the destructor do nothing.
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
    }

    ~PeerProcess()
    {
        // Ends a child that was not waited for, for example after a failed assertion. Once Wait
        // has collected it, its pid may belong to another process and must not be signalled.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, or -1 when it has not ended in time.
    int Wait(std::chrono::seconds limit)
    {
        if (pid_ <= 0) return -1;
        int status = 0;
        // WNOHANG returns at once while the child runs, so Eventually can poll it and give up at
        // the limit.
        const bool ended = Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return -1;
        exited_ = true;
        // core_peer returns 0 for a completed exchange and another number for the step that
        // failed; an end by a signal gives -1, like a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

using CoreExchangeTest = CoreFixture;

TEST_F(CoreExchangeTest, TwoCoresExchangeALetterWithDeliveryAndReadReceiptsAndAnAnswer)
{
    SkipMigration();
    TempDir peerHome("peer-home");
    // Declared after peerHome, so the process is ended before its directory is removed.
    PeerProcess peer(peerHome.path(), 60);
    // On failure, the error lines of both nodes tell which side stopped.
    struct DumpOnFailure {
        fs::path peerLog;
        // dump is declared last and so destroyed first, while the peer's directory and log file
        // still exist.
        ~DumpOnFailure()
        {
            if (!::testing::Test::HasFailure()) return;
            for (const fs::path& log : {peerLog, fs::path(cv::GetLogDir()) / "corvane_unknown.log"}) {
                std::ifstream in(log);
                for (std::string line; std::getline(in, line);) {
                    if (line.find("[ERROR]") != std::string::npos) std::cerr << log.filename() << ": " << line << "\n";
                }
            }
        }
    } dump{peerHome.path() / "Orvikon" / "TelvorCorvane" / "corvane.log"};

    auto letter = Draft("Между узлами");
    ASSERT_TRUE(core_->SendLetter(letter));
    const uint32_t id = letter->GetId();
    auto receivedFromPeer = [&](corvane_api::ReceiptType type) {
        const auto r = ReceiptOf(id, type);
        // The sender is compared too, so a receipt this node made itself is not taken for the
        // peer's.
        return r && r->GetSenderId() == kPeer && r->GetReceiverId() == kSelf;
    };
    ASSERT_TRUE(Eventually([&] { return receivedFromPeer(corvane_api::LETTER_DELIVERED); }, 60s));
    ASSERT_TRUE(Eventually([&] { return receivedFromPeer(corvane_api::LETTER_READ); }, 60s));
    EXPECT_TRUE(events_.WaitFor([&](const Events& e) { return HasEvent(e, LETTER_UPDATED, id); }));

    // The answer is filed here and its delivery receipt lets the peer finish.
    const uint32_t inbox = Root(corvane_api::INBOX_FOLDER);
    // UNREAD ends the filing of the answer, so the inbox can be listed right after it.
    ASSERT_TRUE(events_.WaitFor([&](const Events& e) { return HasEvent(e, UNREAD, inbox); }, 60s));
    const auto inboxIds = storage_->GetLettersIdsByFolderId(inbox);
    ASSERT_EQ(inboxIds.size(), 1u);
    const auto answer = storage_->GetLetter(inboxIds.front());
    EXPECT_EQ(answer->GetSubject(), "Re: Между узлами");
    // Draft sets the body to "Body: " and the subject, and the peer puts "Answer to: " in front of
    // the text it received.
    EXPECT_EQ(answer->GetMessage().text, "Answer to: Body: Между узлами");
    EXPECT_EQ(answer->GetSenderId(), kPeer);
    // The peer exits with 0 only when the delivery receipt for its answer has arrived, so this
    // also checks the last message of the exchange.
    EXPECT_EQ(peer.Wait(60s), 0);
}

// ---- Teardown under load ---------------------------------------------------------------

using CoreStressTest = CoreFixture;

TEST_F(CoreStressTest, OperationsVpnEventsAndDeliveriesRunConcurrentlyAndTeardownCutsThemOff)
{
    PeerNode peer(scratch_.path());
    for (int round = 0; round < 3; ++round) {
        // The first round uses the Core from SetUp; later rounds open the same store again, with
        // the letters of the rounds before.
        if (round > 0) StartCore();
        SkipMigration();
        // Two flags, because the threads that use the core must end before it is destroyed, while
        // the VPN and the peer have to go on through the teardown.
        std::atomic<bool> stopUsers{false};
        std::atomic<bool> stopBackground{false};

        // The VPN flips and the peer keeps sending, also while the core is torn down.
        std::thread vpn([&] {
            bool on = false;
            while (!stopBackground) {
                VpnNetwork::Get().SetState(on, true);
                on = !on;
            }
            // Whichever state the flipping stopped in, the VPN is left running for the next round.
            VpnNetwork::Get().SetState(true, true);
        });
        std::thread sender([&] {
            for (int i = 0; !stopBackground; ++i) {
                peer.SendLetter("load " + std::to_string(i), "text");
                std::this_thread::sleep_for(5ms);
            }
        });
        std::vector<std::thread> users;
        for (int u = 0; u < 3; ++u) {
            users.emplace_back([&, u] {
                const uint32_t inbox = Root(corvane_api::INBOX_FOLDER);
                const uint32_t trash = Root(corvane_api::TRASH_FOLDER);
                for (int i = 0; !stopUsers; ++i) {
                    // Addressed to this node as well, so that the users' own letters also reach
                    // the inbox and give them something to read and move.
                    auto letter = Draft("user " + std::to_string(u) + "-" + std::to_string(i), {kPeer, kSelf});
                    if (i % 2 == 0) {
                        core_->SendLetter(letter);
                    } else {
                        core_->SaveDraftLetter(letter);
                    }
                    const auto inboxIds = storage_->GetLettersIdsByFolderId(inbox);
                    if (!inboxIds.empty()) {
                        // Results are ignored here: another thread may have read or moved the
                        // letter since the list was taken, and a refusal is then the right answer.
                        core_->MarkLetterAsRead(inboxIds[i % inboxIds.size()], true);
                        if (i % 3 == 0) core_->MoveLetterToMailFolder(inboxIds.front(), trash);
                    }
                    if (i % 5 == 0) core_->LetterEncryption(letter->GetId(), cv::ENCRYPTION_ACTION_ENCRYPT);
                    core_->GetStatus();
                }
            });
        }
        // Load runs until letters were filed and the status changed a few times.
        ASSERT_TRUE(events_.WaitFor(
            [](const Events& e) {
                return OnlyTypes(e, {NEW_LETTER}).size() >= 20 && OnlyTypes(e, {STATUS_CHANGED}).size() >= 4;
            },
            60s));
        stopUsers = true;
        // The users call through core_ and storage_, so they must all have ended before either
        // pointer is reset.
        for (auto& t : users) t.join();
        core_.reset();
        storage_.reset();
        // Set only after the core and the store are gone, so that deliveries and state changes
        // kept arriving throughout the teardown.
        stopBackground = true;
        vpn.join();
        sender.join();
        // Emptied for the next round, whose wait would otherwise be met by the events of this one.
        events_.Clear();
    }
}

} // namespace
