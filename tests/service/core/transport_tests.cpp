// The transport over the real VPN library and a real mail store: this process is one node of the
// network and sends to itself, to a node that does not run, or to nodes outside the network.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "core/cp1251.h"
#include "core/logger.h"
#include "core/time_skew_guard.h"
#include "transport_fixture.h"

namespace {

using namespace cvtest;
using cv::Letter;
using cv::LetterReceiver;
using cv::Receipt;

// Packs a letter straight through the library, as another program on this node would.
struct DirectLetter {
    // The texts reach the library byte for byte, so a test with Cyrillic text converts it to
    // Windows-1251 first. They are passed as C strings and end at the first zero byte.
    std::string regNumber;
    std::string subject;
    std::string message;
    // By default the letter goes from this node to itself, so it lands in the node's own inbox.
    std::vector<std::pair<uint32_t, int32_t>> receivers{{VpnNetwork::kSelf, kVpnRecipientTo}};
    std::vector<std::pair<std::string, std::string>> attachments; // name (Windows-1251), contents
    // The two dates differ by 500 seconds, so a test can tell the letter's creation date from the
    // date its sent receipts carry.
    int64_t created = 1700000000;
    int64_t sent = 1700000500;
};

// Writes the attachments to scratch as direct-0, direct-1 and so on, has the library pack them,
// and returns the envelope names in the library's order. The files stay in scratch, and the next
// call with the same directory overwrites them.
std::vector<std::string> PackDirect(const DirectLetter& d, const fs::path& scratch)
{
    std::vector<uint32_t> ids;
    std::vector<int32_t> types;
    for (const auto& [id, type] : d.receivers) {
        ids.push_back(id);
        types.push_back(type);
    }
    std::vector<std::string> paths;
    std::vector<const char*> pathPtrs;
    std::vector<const char*> namePtrs;
    for (size_t i = 0; i < d.attachments.size(); ++i) {
        paths.push_back((scratch / ("direct-" + std::to_string(i))).string());
        WriteFile(paths.back(), d.attachments[i].second);
    }
    // The pointers are taken in a second loop, once paths has stopped growing: a reallocation
    // moves the strings and can leave earlier c_str() results dangling.
    for (size_t i = 0; i < d.attachments.size(); ++i) {
        pathPtrs.push_back(paths[i].c_str());
        namePtrs.push_back(d.attachments[i].first.c_str());
    }
    LetterRequest request{};
    request.sender = VpnNetwork::kSelf;
    request.receiver_ids = ids.data();
    request.receiver_types = types.data();
    request.receiver_count = ids.size();
    request.reg_number = d.regNumber.c_str();
    request.subject = d.subject.c_str();
    request.message = d.message.c_str();
    request.created = d.created;
    request.sent = d.sent;
    request.attachment_paths = pathPtrs.data();
    request.attachment_names = namePtrs.data();
    request.attachment_count = pathPtrs.size();
    char** names = nullptr;
    uint64_t count = 0;
    const CorvaneApiReturnCode rc = MailTable()->PackLetterEnvelope(&request, &names, &count);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. If packing fails and count stays 0, the result is empty.
    EXPECT_EQ(rc.code, 0u) << rc.message;
    std::vector<std::string> out;
    for (uint64_t i = 0; i < count; ++i) {
        // A missing name becomes an empty string, so the names after it keep their index.
        out.emplace_back(names[i] != nullptr ? names[i] : "");
        std::free(names[i]);
    }
    // The caller owns both levels of the result: each name was freed in the loop and the array
    // goes last. Freeing a null pointer does nothing.
    std::free(names);
    return out;
}

// Packs a receipt from this node to itself. The kind is a raw number, so a test can also send one
// that no ReceiptType value produces, such as 5.
std::string PackReceiptDirect(uint8_t kind, const std::string& letterEnvelope, int64_t date)
{
    ReceiptRequest request{};
    request.sender = VpnNetwork::kSelf;
    request.receiver = VpnNetwork::kSelf;
    request.kind = kind;
    request.letter_envelope = letterEnvelope.c_str();
    request.date = date;
    char* name = nullptr;
    const CorvaneApiReturnCode rc = MailTable()->PackReceiptEnvelope(&request, &name);
    EXPECT_EQ(rc.code, 0u) << rc.message;
    std::string out = name != nullptr ? name : "";
    std::free(name);
    return out;
}

// Reads the stored file as it lies on disk, without decryption, so it fits attachments that are
// stored plain. ExportAttachmentToFile is the way to the contents of an encrypted one.
std::string ContentsOfAttachment(cv::Storage& storage, uint32_t id)
{
    return ReadFile(fs::path(storage.GetAttachmentsDir()) / std::to_string(id));
}

// ---- Packed content -------------------------------------------------------------------

TEST(PackedContentTest, MagicAtTheStartOfDataAndFiles)
{
    VpnNetwork::Get();
    TempDir dir("packed");
    // The mark is eight bytes, in capitals, at offset 0. Seven of them, another case, a leading
    // space or a wrong last letter do not count, while the bare mark with nothing after it does.
    // The row with zero bytes gives its length, 8 + 3 = 11, because a plain literal would end at
    // the first zero.
    const struct {
        std::string content;
        bool packed;
    } cases[] = {
        {"", false},
        {"ORVKPAC", false},
        {"ORVKPACK", true},
        {std::string("ORVKPACK\0\x01\x02", 11), true},
        {"orvkpack and more", false},
        {" ORVKPACK", false},
        {"ORVKPACX", false},
    };
    // Each content goes through the string, the byte vector and the file check, which must agree.
    for (const auto& c : cases) {
        EXPECT_EQ(cv::IsDataPacked(c.content), c.packed) << c.content;
        EXPECT_EQ(cv::IsDataPacked(cv::ByteVector(c.content.begin(), c.content.end())), c.packed) << c.content;
        const fs::path file = dir / "file";
        WriteFile(file, c.content);
        EXPECT_EQ(cv::IsFilePacked(file.string()), c.packed) << c.content;
    }
    // A file that cannot be opened counts as not packed and leaves one error line; nothing is
    // thrown.
    LogTail log;
    const std::string missing = (dir / "missing").string();
    EXPECT_FALSE(cv::IsFilePacked(missing));
    EXPECT_EQ(log.CountExact("ERROR", fmt::format("Failed to open file {} for checking.", missing)), 1u);
}

// ---- Construction ----------------------------------------------------------------------

TEST(TransportConstructionTest, RefusesAnOldVersionOrNoMailTable)
{
    VpnNetwork::Get();
    TempDir work("construction");
    auto manager = std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
    auto storage = cv::CreateDbStorage(work.str(), manager);
    // The last row has both faults and expects the version message, which pins the order of the
    // checks: version first, then the pointer. Zero and negative versions are both refused.
    const struct {
        OrvkCorvaneApi* api;
        int32_t version;
        std::string error;
    } cases[] = {
        {MailTable(), 0, "Corvane API version is too old: 0"},
        {MailTable(), -7, "Corvane API version is too old: -7"},
        {nullptr, 1, "Corvane API is null"},
        {nullptr, 0, "Corvane API version is too old: 0"},
    };
    for (const auto& c : cases) {
        // Each case has a log of its own, because the message for version 0 is expected twice in
        // the table and must be counted once per case.
        LogTail log;
        try {
            cv::ZarnTransport transport(c.api, c.version, 30u, storage, manager);
            // Reached only if the constructor did not throw. An exception that is not a
            // std::runtime_error passes the catch below and fails the test as well.
            ADD_FAILURE() << "constructed: " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(log.CountExact("ERROR", c.error), 1u) << c.error;
    }
}

// ---- Sending ---------------------------------------------------------------------------

using SendingTest = TransportFixture;

TEST_F(SendingTest, LetterGoesOutAndEveryReceiptIsUpdated)
{
    const auto before = static_cast<int64_t>(std::time(nullptr));
    // The letter is stored before the transport starts and is never passed to SendLetter here, so
    // starting alone has to find it and send it.
    const auto letter = StoreOutgoing("Отчёт за квартал", "Текст письма",
                                      {{kPeer, corvane_api::RECEIVER_TO}, {kThird, corvane_api::RECEIVER_COPY}});
    Start();
    // The letter's update is announced after those of its receipts, so once it is there the other
    // two events are there as well.
    ASSERT_TRUE(core_->WaitForCount(corvane_api::LETTER_UPDATED, 1));
    const auto after = static_cast<int64_t>(std::time(nullptr));

    const auto events = core_->Events();
    // Two receivers give two receipt updates and one letter update, 2 + 1 = 3, and nothing else.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, corvane_api::RECEIPT_UPDATED);
    EXPECT_EQ(events[1].type, corvane_api::RECEIPT_UPDATED);
    ASSERT_EQ(events[2].type, corvane_api::LETTER_UPDATED);
    const auto& sent = events[2].letter;
    EXPECT_EQ(sent->GetId(), letter->GetId());
    EXPECT_EQ(sent->GetType(), corvane_api::LETTER_OUTGOING);
    ASSERT_EQ(sent->GetReceipts().size(), 2u);
    // The envelope names actually waiting for each receiver, to be compared with the names written
    // into the receipts.
    const std::map<uint32_t, std::vector<std::string>> pending{{kPeer, Pending(kPeer, 'L')},
                                                               {kThird, Pending(kThird, 'L')}};
    for (size_t i = 0; i < 2; ++i) {
        const auto& receipt = sent->GetReceipts()[i];
        // Compares pointers: the event carries the very receipt object that the sent letter holds,
        // not an equal one.
        EXPECT_EQ(events[i].receipt, receipt) << "announced in the letter's order";
        EXPECT_EQ(receipt->GetType(), corvane_api::LETTER_SENT);
        // The date is taken at sending, so it lies between the clock readings made before the
        // letter was stored and after it was announced.
        EXPECT_GE(receipt->GetDate(), before);
        EXPECT_LE(receipt->GetDate(), after);
        // Fatal, because the next line takes element 0.
        ASSERT_EQ(pending.at(receipt->GetReceiverId()).size(), 1u);
        EXPECT_EQ(receipt->GetName(), pending.at(receipt->GetReceiverId())[0]);
    }

    // The stand-in core stored what was announced.
    const auto stored = storage_->GetLetter(letter->GetId());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->GetType(), corvane_api::LETTER_OUTGOING);
    for (const auto& receipt : storage_->GetReceipts(letter->GetId())) {
        EXPECT_EQ(receipt->GetType(), corvane_api::LETTER_SENT);
        EXPECT_FALSE(receipt->GetName().empty());
    }
    EXPECT_TRUE(storage_->GetUnsentLetters().empty());
}

TEST_F(SendingTest, ReceiverWithoutEnvelopeIsNotMarkedSent)
{
    Start();
    // One receiver with an envelope is enough for the letter to count as sent, wherever the
    // stranger stands in the list. With the stranger alone, nothing went out and the letter stays
    // unsent.
    const struct {
        std::vector<uint32_t> receivers;
        bool sent;
    } cases[] = {
        {{kPeer, kStranger}, true},
        {{kStranger, kPeer}, true},
        {{kStranger}, false},
    };
    for (const auto& c : cases) {
        // A new core for each case starts with no events; with the old one, the wait for one
        // LETTER_UPDATED would be met by the case before.
        core_ = std::make_unique<StoringCore>(storage_, kSelf);
        core_->Subscribe(transport_);
        LogTail log;
        const auto letter = StoreOutgoing("Частично", "text", To(c.receivers));
        transport_->SendLetter(letter);
        const std::string strangerLine =
            fmt::format("Failed to send letter(id={}) envelope {:08X} -> {:08X}", letter->GetId(), kSelf, kStranger);
        if (c.sent) {
            ASSERT_TRUE(core_->WaitForCount(corvane_api::LETTER_UPDATED, 1));
            const auto sent = core_->OfType(corvane_api::LETTER_UPDATED)[0].letter;
            for (const auto& receipt : sent->GetReceipts()) {
                if (receipt->GetReceiverId() == kStranger) {
                    // The stranger's receipt keeps its unsent state, with no name and no date,
                    // inside a letter that is otherwise sent.
                    EXPECT_EQ(receipt->GetType(), corvane_api::LETTER_UNSENT);
                    EXPECT_TRUE(receipt->GetName().empty());
                    EXPECT_EQ(receipt->GetDate(), 0);
                } else {
                    EXPECT_EQ(receipt->GetType(), corvane_api::LETTER_SENT);
                    EXPECT_FALSE(receipt->GetName().empty());
                }
            }
            EXPECT_EQ(log.CountExact("ERROR", strangerLine), 1u);
            // The stranger's receipt is announced too, although its state did not change: two
            // receipts, two events.
            EXPECT_EQ(core_->Count(corvane_api::RECEIPT_UPDATED), 2u);
        } else {
            const std::string line = fmt::format("Failed to send letter(id={}) envelope {:08X} -> {:08X}: no envelope "
                                                 "was made",
                                                 letter->GetId(), kSelf, kStranger);
            // A letter that fails for all its receivers raises no event to wait for, so the test
            // waits for its log line, which ends in "no envelope was made".
            ASSERT_TRUE(Eventually([&] { return log.CountExact("ERROR", line) == 1; }));
            EXPECT_EQ(core_->Count(corvane_api::LETTER_UPDATED), 0u);
            EXPECT_EQ(core_->Count(corvane_api::RECEIPT_UPDATED), 0u);
            // The store still has the letter as being sent, so it remains a candidate for a later
            // attempt.
            EXPECT_EQ(storage_->GetLetter(letter->GetId())->GetType(), corvane_api::LETTER_OUTGOING_SENDING);
        }
        core_->Unsubscribe();
    }
}

TEST_F(SendingTest, LogNamesTheReceivers)
{
    Start();
    // One receiver is named by its id as eight hex digits, several only by their number. The
    // number is that of the letter's receivers, so the stranger counts although no envelope is
    // made for it.
    const struct {
        std::vector<uint32_t> receivers;
        std::string text;
    } cases[] = {
        {{kPeer}, "0A000002"},
        {{kPeer, kThird, kStranger}, "multiple receivers (3)"},
        {{kPeer, kThird}, "multiple receivers (2)"},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        LogTail log;
        const auto letter = StoreOutgoing("Журнал", "text", To(c.receivers));
        transport_->SendLetter(letter);
        // The same core serves all three cases, so the awaited total goes 1, 2, 3.
        ASSERT_TRUE(core_->WaitForCount(corvane_api::LETTER_UPDATED, ++sent));
        EXPECT_EQ(log.CountExact("DEBUG", fmt::format("Pack corvane letter(id={}) envelope via VPN API: {:08X} -> {}",
                                                      letter->GetId(), kSelf, c.text)),
                  1u)
            << c.text;
    }
}

TEST_F(SendingTest, ReceiptsOfOtherSendersKeepTheirStateButAreAnnounced)
{
    Start();
    Settle();
    auto letter =
        std::make_shared<Letter>(corvane_api::LETTER_OUTGOING_SENDING, 1700000000, "1", "Ответ", "text", kSelf);
    letter->SetReceivers(To({kPeer}));
    // The first receipt is this node's own and still unsent. The second comes from the peer and
    // already has a name and a date of its own, which sending this letter must not overwrite.
    letter->AddReceipt(
        std::make_shared<Receipt>(corvane_api::LETTER_UNSENT, corvane_api::RECEIVER_TO, kSelf, kPeer, 0));
    letter->AddReceipt(std::make_shared<Receipt>(41, corvane_api::LETTER_DELIVERED, corvane_api::RECEIVER_ANY,
                                                 "R-from-peer", 1600000000, kPeer, kSelf, 0));
    transport_->SendLetter(letter);
    ASSERT_TRUE(core_->WaitForCount(corvane_api::LETTER_UPDATED, 1));
    const auto sent = core_->OfType(corvane_api::LETTER_UPDATED)[0].letter;
    ASSERT_EQ(sent->GetReceipts().size(), 2u);
    EXPECT_EQ(sent->GetReceipts()[0]->GetType(), corvane_api::LETTER_SENT);
    const auto& other = sent->GetReceipts()[1];
    // Type, name and date are all as handed over; a transport that marked each receipt of the
    // letter as sent would change all three.
    EXPECT_EQ(other->GetType(), corvane_api::LETTER_DELIVERED);
    EXPECT_EQ(other->GetName(), "R-from-peer");
    EXPECT_EQ(other->GetDate(), 1600000000);
    size_t announced = 0;
    for (const auto& e : core_->OfType(corvane_api::RECEIPT_UPDATED)) {
        // Compares pointers and adds 1 for an event that carries either receipt. A total of 2
        // means the peer's unchanged receipt is announced as well.
        announced += e.receipt == sent->GetReceipts()[0] || e.receipt == other;
    }
    EXPECT_EQ(announced, 2u);
}

TEST_F(SendingTest, CallersRecordsStayAsTheyWere)
{
    Start();
    const auto letter = StoreOutgoing("Копия", "text", To({kPeer}));
    transport_->SendLetter(letter);
    ASSERT_TRUE(core_->WaitForCount(corvane_api::LETTER_UPDATED, 1));
    const auto sent = core_->OfType(corvane_api::LETTER_UPDATED)[0].letter;
    // The transport works on a copy of the letter and of its receipts and announces the copy. The
    // caller's objects stay in their unsent state, so code that holds them learns the outcome from
    // the events only.
    EXPECT_NE(sent.get(), letter.get());
    EXPECT_EQ(letter->GetType(), corvane_api::LETTER_OUTGOING_SENDING);
    ASSERT_EQ(letter->GetReceipts().size(), 1u);
    EXPECT_NE(sent->GetReceipts()[0].get(), letter->GetReceipts()[0].get());
    EXPECT_EQ(letter->GetReceipts()[0]->GetType(), corvane_api::LETTER_UNSENT);
    EXPECT_TRUE(letter->GetReceipts()[0]->GetName().empty());

    auto receipt = std::make_shared<Receipt>(corvane_api::LETTER_READ, std::string(), 1700000000, kSelf, kPeer,
                                             sent->GetReceipts()[0]->GetName());
    transport_->SendReceipt(receipt);
    // The letter's own receipt gave the first RECEIPT_UPDATED, so the read receipt is the second
    // one, at index 1.
    ASSERT_TRUE(core_->WaitForCount(corvane_api::RECEIPT_UPDATED, 2));
    const auto updated = core_->OfType(corvane_api::RECEIPT_UPDATED)[1].receipt;
    EXPECT_NE(updated.get(), receipt.get());
    EXPECT_FALSE(updated->GetName().empty());
    EXPECT_TRUE(receipt->GetName().empty());
}

TEST_F(SendingTest, ReceiptKindsGoOutAndComeBack)
{
    core_->SetFileLetters(false);
    Start();
    // The pairs are what goes in and what comes out at the other end. Delivered, read and not
    // delivered survive the trip; sent has no kind of its own on the way and arrives as unsent.
    const struct {
        corvane_api::ReceiptType sent;
        corvane_api::ReceiptType received;
    } cases[] = {
        {corvane_api::LETTER_DELIVERED, corvane_api::LETTER_DELIVERED},
        {corvane_api::LETTER_READ, corvane_api::LETTER_READ},
        {corvane_api::LETTER_NOT_DELIVERED, corvane_api::LETTER_NOT_DELIVERED},
        {corvane_api::LETTER_SENT, corvane_api::LETTER_UNSENT},
        {corvane_api::LETTER_UNSENT, corvane_api::LETTER_UNSENT},
    };
    // Keyed by the name of the envelope a receipt answers, the one value that is known beforehand
    // on both sides of the trip.
    std::map<std::string, corvane_api::ReceiptType> expected;
    uint32_t id = 9001;
    for (const auto& c : cases) {
        const std::string answered = "L-answered-" + std::to_string(id);
        // Ids run from 9001 to 9005 and are added to the date, so each receipt can be told from
        // the others: the first one is dated 1700000000 + 9001 = 1700009001.
        auto receipt = std::make_shared<Receipt>(id, c.sent, corvane_api::RECEIVER_TO, std::string(), 1700000000 + id,
                                                 kSelf, kSelf, 0);
        receipt->SetLetterEnvelopeName(answered);
        expected[answered] = c.received;
        transport_->SendReceipt(receipt);
        ++id;
    }
    // Kinds the service never sends arrive as unsent.
    expected["L-kind-5"] = corvane_api::LETTER_UNSENT;
    PackReceiptDirect(5, "L-kind-5", 1700000777);
    expected["L-kind-2"] = corvane_api::LETTER_READ;
    PackReceiptDirect(2, "L-kind-2", 1700000777);

    // Five receipts sent through the transport and two packed directly make seven.
    ASSERT_TRUE(core_->WaitForCount(corvane_api::NEW_RECEIPT, expected.size()));
    std::map<std::string, std::string> sentNames;
    for (const auto& e : core_->OfType(corvane_api::RECEIPT_UPDATED)) {
        // The name a receipt envelope got when it was sent, found again by the letter envelope it
        // answers. Directly packed receipts have no entry, since the transport never announced
        // sending them.
        sentNames[e.receipt->GetLetterEnvelopeName()] = e.receipt->GetName();
    }
    for (const auto& e : core_->OfType(corvane_api::NEW_RECEIPT)) {
        const auto& r = e.receipt;
        ASSERT_EQ(expected.count(r->GetLetterEnvelopeName()), 1u) << r->GetLetterEnvelopeName();
        EXPECT_EQ(r->GetType(), expected[r->GetLetterEnvelopeName()]) << r->GetLetterEnvelopeName();
        // The sender's record id and receiver type do not travel: the receipts went out with ids
        // from 9001 and RECEIVER_TO, and arrive with id 0 and RECEIVER_ANY.
        EXPECT_EQ(r->GetId(), 0u);
        EXPECT_EQ(r->GetLetterId(), 0u);
        EXPECT_EQ(r->GetReceiverType(), corvane_api::RECEIVER_ANY);
        EXPECT_EQ(r->GetSenderId(), kSelf);
        EXPECT_EQ(r->GetReceiverId(), kSelf);
        if (sentNames.count(r->GetLetterEnvelopeName()) != 0) {
            EXPECT_EQ(r->GetName(), sentNames[r->GetLetterEnvelopeName()]) << "the receipt envelope's own name";
            // The prefix "L-answered-" is 11 characters long, so substr(11) leaves the id, as in
            // "9001", and with it the expected date.
            EXPECT_EQ(r->GetDate(), 1700000000 + std::stoi(r->GetLetterEnvelopeName().substr(11)));
        } else {
            EXPECT_EQ(r->GetDate(), 1700000777);
        }
    }
    EXPECT_TRUE(Eventually([] { return Pending(kSelf, 'R').empty(); }));
}

TEST_F(SendingTest, BusyLibraryIsRetriedAfterOneThreeAndFiveUnits)
{
    Start();
    Settle();
    // Three retries follow the first call, so three busy answers still end in a sent letter, while
    // the fourth uses up the last attempt. The delays are factors of the unit set by
    // SetRetryDelayUnit, not real seconds.
    const struct {
        int busy;
        std::vector<int> delays;
        bool sent;
    } cases[] = {
        {1, {1}, true},
        {2, {1, 3}, true},
        {3, {1, 3, 5}, true},
        {4, {1, 3, 5}, false},
    };
    for (const auto& c : cases) {
        core_ = std::make_unique<StoringCore>(storage_, kSelf);
        core_->Subscribe(transport_);
        // Envelopes of the case before would spoil the count of what this case sent to the peer.
        ClearInbox(kPeer);
        const auto letter = StoreOutgoing("Занято", "text", To({kPeer}));
        LogTail log;
        // Set only after the letter is stored and right before it is handed over, so that the busy
        // answers meet this sending.
        SetBusy(c.busy);
        transport_->SendLetter(letter);
        const std::string failed = fmt::format("Failed to send letter(id={}) envelope {:08X} -> {:08X} via VPN API: "
                                               "65539 (Busy)",
                                               letter->GetId(), kSelf, kPeer);
        if (c.sent) {
            ASSERT_TRUE(core_->WaitForCount(corvane_api::LETTER_UPDATED, 1)) << c.busy;
            EXPECT_EQ(Pending(kPeer, 'L').size(), 1u);
        } else {
            // Giving up is reported in the log only, so that line is what the test can wait for.
            ASSERT_TRUE(Eventually([&] { return log.CountExact("ERROR", failed) == 1; })) << c.busy;
            EXPECT_EQ(core_->Count(corvane_api::LETTER_UPDATED), 0u);
            EXPECT_TRUE(Pending(kPeer, 'L').empty());
            // Giving up leaves the stored letter as it was, still marked as being sent.
            EXPECT_EQ(storage_->GetLetter(letter->GetId())->GetType(), corvane_api::LETTER_OUTGOING_SENDING);
        }
        std::vector<int> delays;
        for (const std::string& line : log.Lines()) {
            const auto at = line.find("Corvane API is busy (Busy). Retry in ");
            if (line.find("[DEBUG]") != std::string::npos && at != std::string::npos) {
                // The text searched for is 37 characters long, so the number starts at offset 37.
                // std::stoi stops at the space after it: "3 seconds" gives 3.
                delays.push_back(std::stoi(line.substr(at + 37)));
            }
        }
        EXPECT_EQ(delays, c.delays) << c.busy;
        core_->Unsubscribe();
    }

    // A receipt is retried the same way.
    core_ = std::make_unique<StoringCore>(storage_, kSelf);
    core_->Subscribe(transport_);
    SetBusy(1);
    transport_->SendReceipt(
        std::make_shared<Receipt>(corvane_api::LETTER_DELIVERED, std::string(), 1700000000, kSelf, kPeer, "L-some"));
    ASSERT_TRUE(core_->WaitForCount(corvane_api::RECEIPT_UPDATED, 1));
    EXPECT_EQ(Pending(kPeer, 'R').size(), 1u);
}

TEST_F(SendingTest, EncryptedAttachmentsGoAsDecryptedCopiesThatAreShredded)
{
    core_->SetFileLetters(false);
    // The first content has a zero byte inside and gives its length, 10 + 1 + 9 = 20. The last
    // name climbs out of its directory, which matters once it is used to name a decrypted copy on
    // disk.
    const std::vector<std::pair<std::string, std::string>> files{
        {"Смета.xlsx", std::string("first file\0with zero", 20)},
        {"notes.txt", "second file"},
        {"../../outside.txt", "a forwarded name with a path"},
    };
    // Both passes send the same files. Only in the first are they encrypted in the store, so only
    // there does sending need decrypted copies.
    for (const bool encrypted : {true, false}) {
        ClearInbox(kSelf);
        core_ = std::make_unique<StoringCore>(storage_, kSelf);
        core_->SetFileLetters(false);
        // No transport may run while the letter is being stored and the leftover put in place;
        // Start brings up the one for this pass.
        transport_.reset();
        std::vector<uint32_t> ids;
        for (const auto& [name, contents] : files) {
            ids.push_back(StoreAttachment(name, contents));
        }
        const auto letter = StoreOutgoing("Вложения", "text", To({kSelf}), ids, encrypted);
        for (uint32_t id : ids) {
            const auto stored = storage_->GetAttachment(id);
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->IsEncrypted(), encrypted) << "the store follows the letter's encryption";
        }
        const fs::path outgoing = fs::path(storage_->GetAttachmentsDir()) / "outgoing";
        if (encrypted) {
            // What a sending cut short by a crash left behind.
            const fs::path leftover = outgoing / std::to_string(letter->GetId()) / std::to_string(ids[0]);
            fs::create_directories(leftover);
            WriteFile(leftover / "Смета.xlsx", "decrypted leftover");
        }

        LogTail log;
        Start();
        ASSERT_TRUE(core_->WaitForCount(corvane_api::NEW_LETTER, 1));
        // The letter may arrive before its sending has finished; the copies go before it is
        // reported sent.
        ASSERT_TRUE(core_->WaitForCount(corvane_api::LETTER_UPDATED, 1));
        const auto received = core_->OfType(corvane_api::NEW_LETTER)[0].letter;
        ASSERT_EQ(received->GetAttachmentIds().size(), files.size());
        std::map<std::string, std::string> got;
        for (uint32_t id : received->GetAttachmentIds()) {
            const auto attachment = storage_->GetAttachment(id);
            ASSERT_TRUE(attachment);
            // Keyed by name, so the order in which the attachments arrive does not matter.
            got[attachment->GetName()] = ContentsOfAttachment(*storage_, id);
        }
        EXPECT_EQ(got["Смета.xlsx"], files[0].second) << encrypted;
        EXPECT_EQ(got["notes.txt"], files[1].second) << encrypted;
        // In the encrypted pass the name comes from the copy on disk, in the plain pass from the
        // stored record, which goes out whole. The receiving side keeps either as a name only.
        EXPECT_EQ(got[encrypted ? "outside.txt" : "../../outside.txt"], files[2].second)
            << "a decrypted copy is named by the name's last component only";
        // The letter's whole directory is gone, the leftover included.
        EXPECT_FALSE(fs::exists(outgoing / std::to_string(letter->GetId())));
        EXPECT_FALSE(fs::exists(fs::path(work_.path()).parent_path() / "outside.txt"));
        // One line for each decrypted copy: 3 in the encrypted pass, 0 in the plain one, where the
        // stored files themselves go to the library and must not be cleaned away.
        EXPECT_EQ(log.Count("INFO", "Clean temporary file '"), encrypted ? files.size() : 0u);
        core_->Unsubscribe();
    }
}

// A letter whose attachments are partly encrypted (a plain one linked to an encrypted letter, as
// a re-saved draft or a failed file replacement leaves it): only the decrypted copies go.
TEST_F(SendingTest, SendingNeverRemovesStoredFilesOfAMixedSet)
{
    const uint32_t encrypted = StoreAttachment("secret.txt", "encrypted one");
    const auto letter = StoreOutgoing("Смешанные", "text", To({kPeer}), {encrypted}, true);
    ASSERT_TRUE(storage_->GetAttachment(encrypted)->IsEncrypted());
    // Linked after the letter was stored, so it does not go through the encryption that the first
    // attachment got.
    const uint32_t plain = StoreAttachment("plain.txt", "plain one");
    ASSERT_TRUE(storage_->AddAttachmentToLetter(plain, letter->GetId()));
    const fs::path dir = storage_->GetAttachmentsDir();

    LogTail log;
    Start();
    ASSERT_TRUE(core_->WaitForCount(corvane_api::LETTER_UPDATED, 1));
    ASSERT_EQ(Pending(kPeer, 'L').size(), 1u);
    EXPECT_EQ(log.Count("INFO", "Clean temporary file '"), 1u) << "only the decrypted copy";
    // The stand-in core's save of the sent letter may encrypt the plain one in place since.
    for (const auto& [id, text] : {std::pair{plain, "plain one"}, std::pair{encrypted, "encrypted one"}}) {
        ASSERT_TRUE(fs::exists(dir / std::to_string(id))) << text;
        const fs::path exported = files_ / ("exported-" + std::to_string(id));
        ASSERT_TRUE(storage_->ExportAttachmentToFile(id, exported.string())) << text;
        EXPECT_EQ(ReadFile(exported), text);
    }
    EXPECT_FALSE(fs::exists(dir / "outgoing" / std::to_string(letter->GetId())));
    const auto stored = storage_->GetAttachmentsByLetterId(letter->GetId(), true);
    ASSERT_EQ(stored.size(), 2u);
    // The records must still point at files that exist; an intact row whose file was cleaned away
    // would fail here.
    for (const auto& attachment : stored) {
        EXPECT_TRUE(fs::exists(attachment->GetPath())) << attachment->GetName();
    }
}

// ---- Pause, resume and the queue --------------------------------------------------------

using QueueTest = TransportFixture;

// Ids of the letters announced as sent, with how often each was.
std::map<uint32_t, int> SentLetterIds(const StoringCore& core)
{
    std::map<uint32_t, int> ids;
    for (const auto& e : core.OfType(corvane_api::LETTER_UPDATED)) {
        ++ids[e.letter->GetId()];
    }
    return ids;
}

// Hands over every stored unsent letter and receipt, as the service core does when the status turns good.
void HandOverUnsent(cv::Storage& storage, cv::Transport& transport)
{
    // May hand over letters that are already queued or sent. Keeping these from going out twice is
    // left to the transport, which is what the queue tests rely on.
    for (const auto& letter : storage.GetUnsentLetters()) {
        transport.SendLetter(letter);
    }
    for (const auto& receipt : storage.GetUnsentReceipts()) {
        transport.SendReceipt(receipt);
    }
}

TEST_F(QueueTest, QueuedBeforePauseAreSentOnceAfterResume)
{
    std::vector<std::shared_ptr<Letter>> letters;
    for (int i = 0; i < 4; ++i) {
        letters.push_back(StoreOutgoing("Очередь " + std::to_string(i), "text", To({kPeer})));
    }
    // The first pack call answers busy, so the rest wait in the queue while it is retried.
    cv::impl::SetRetryDelayUnit(300ms);
    SetBusy(1);
    LogTail log;
    Start();
    // Pausing before this line appears could stop the first letter as well, and the next check
    // needs it to be under way.
    ASSERT_TRUE(Eventually([&] { return log.Count("DEBUG", "Retry in 1 seconds") == 1; }));
    transport_->Pause();
    ASSERT_TRUE(core_->WaitForCount(corvane_api::LETTER_UPDATED, 1)) << "the letter being sent is finished";
    cv::impl::SetRetryDelayUnit(10ms);
    // A second sent letter within 300 ms would mean that the queue went on during the pause.
    EXPECT_FALSE(core_->WaitForCount(corvane_api::LETTER_UPDATED, 2, 300ms)) << "nothing is taken while paused";

    transport_->Resume();
    // The three waiting letters are handed over once more on top of their first queueing. Whether
    // or not the pause kept them, each must go out exactly once.
    HandOverUnsent(*storage_, *transport_);
    ASSERT_TRUE(core_->WaitForCount(corvane_api::LETTER_UPDATED, 4));
    // Everything handed over before the marker has been dealt with once the marker is sent.
    const auto marker = StoreOutgoing("Маркер", "text", To({kPeer}));
    HandOverUnsent(*storage_, *transport_);
    ASSERT_TRUE(core_->WaitFor([&] { return SentLetterIds(*core_).count(marker->GetId()) == 1; }));

    const auto sent = SentLetterIds(*core_);
    // Four letters and the marker.
    EXPECT_EQ(sent.size(), 5u);
    for (const auto& [id, times] : sent) {
        EXPECT_EQ(times, 1) << "letter " << id;
    }
    // Counts the envelopes themselves, so a letter sent twice but announced once would show here.
    EXPECT_EQ(Pending(kPeer, 'L').size(), 5u);
}

TEST_F(QueueTest, LettersLeftUnsentGoOutOnceTheTransportResumesWithAListener)
{
    const auto early = StoreOutgoing("С прошлого запуска", "text", To({kPeer}));
    // A transport with no handler, made after the letter was stored. Resuming it is not enough:
    // the second condition for sending is a listener.
    transport_ = MakeTransport();
    transport_->Resume();
    EXPECT_FALSE(Eventually([] { return !Pending(kPeer, 'L').empty(); }, 300ms))
        << "nothing is sent while no one would store the outcome";
    // Subscribing is the only step taken here, and it must set off the sending of the stored
    // letter.
    core_->Subscribe(transport_);
    ASSERT_TRUE(core_->WaitFor([&] { return SentLetterIds(*core_).count(early->GetId()) == 1; }));

    // Handed over while suspended: dropped at once, sent when the transport resumes.
    transport_->Pause();
    LogTail log;
    const auto whilePaused = StoreOutgoing("Во время паузы", "text", To({kPeer}));
    transport_->SendLetter(whilePaused);
    EXPECT_EQ(
        log.CountExact("DEBUG", fmt::format("Skip letter(id={}) sending in suspended mode", whilePaused->GetId())), 1u);
    transport_->Resume();
    HandOverUnsent(*storage_, *transport_);
    ASSERT_TRUE(core_->WaitFor([&] { return SentLetterIds(*core_).count(whilePaused->GetId()) == 1; }));

    // Handed over again before the store has caught up: not sent twice.
    transport_->SendLetter(early);
    transport_->SendLetter(whilePaused);
    // The marker is handed over last, so once it is announced the two repeated letters before it
    // have been dealt with and the counts are final.
    const auto marker = StoreOutgoing("Маркер", "text", To({kPeer}));
    transport_->SendLetter(marker);
    ASSERT_TRUE(core_->WaitFor([&] { return SentLetterIds(*core_).count(marker->GetId()) == 1; }));
    for (const auto& [id, times] : SentLetterIds(*core_)) {
        EXPECT_EQ(times, 1) << "letter " << id;
    }
    // The early letter, the one from the pause and the marker, one envelope each.
    EXPECT_EQ(Pending(kPeer, 'L').size(), 3u);
}

TEST_F(QueueTest, ConcurrentHandOversPausesAndResumesSendEachLetterOnce)
{
    std::vector<std::shared_ptr<Letter>> letters;
    for (int i = 0; i < 12; ++i) {
        letters.push_back(StoreOutgoing("Поток " + std::to_string(i), "text", To({kPeer})));
    }
    Start();
    // Holds the threads back until all four exist, so that their calls really overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 20; ++round) {
                // Each of the 4 threads hands over all 12 letters in each of 20 rounds, 960 calls
                // for 12 letters that must each go out once.
                for (const auto& letter : letters) {
                    transport_->SendLetter(letter);
                }
                if (t == 0) {
                    transport_->Pause();
                } else if (t == 1) {
                    transport_->Resume();
                } else {
                    // Threads 2 and 3 both use the ids 500 to 519, so each receipt is handed over
                    // twice, at times while the transport is paused.
                    transport_->SendReceipt(std::make_shared<Receipt>(
                        static_cast<uint32_t>(500 + round), corvane_api::LETTER_READ, corvane_api::RECEIVER_TO,
                        std::string(), 1700000000, kSelf, kPeer, 0));
                }
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // Thread 0 may have paused last. Nothing but the marker is handed over after this, so letters
    // refused during a pause have to come from the store when the transport resumes.
    transport_->Resume();
    ASSERT_TRUE(core_->WaitFor([&] { return SentLetterIds(*core_).size() == letters.size(); }));
    const auto marker = StoreOutgoing("Маркер", "text", To({kPeer}));
    // Comes behind whatever is still queued, so the counts below are taken after the repeats have
    // been handled.
    transport_->SendLetter(marker);
    ASSERT_TRUE(core_->WaitFor([&] { return SentLetterIds(*core_).count(marker->GetId()) == 1; }));
    for (const auto& [id, times] : SentLetterIds(*core_)) {
        EXPECT_EQ(times, 1) << "letter " << id;
    }
    EXPECT_EQ(Pending(kPeer, 'L').size(), letters.size() + 1);
    std::map<uint32_t, int> receipts;
    for (const auto& e : core_->OfType(corvane_api::RECEIPT_UPDATED)) {
        // Each sent letter announces a receipt as well; only the read receipts sent by the threads
        // are wanted here.
        if (e.receipt->GetType() == corvane_api::LETTER_READ) {
            ++receipts[e.receipt->GetId()];
        }
    }
    for (const auto& [id, times] : receipts) {
        EXPECT_EQ(times, 1) << "receipt " << id;
    }
    // Receipts handed over during a pause may be dropped, so their number is not fixed. What must
    // hold is one envelope for each receipt announced.
    EXPECT_EQ(Pending(kPeer, 'R').size(), receipts.size());
}

// ---- Receiving --------------------------------------------------------------------------

using ReceivingTest = TransportFixture;

TEST_F(ReceivingTest, LetterArrivesWithTextsReceiversDatesAndFiles)
{
    DirectLetter d;
    d.regNumber = cv::Utf8ToCp1251("№ 42-П");
    d.subject = cv::Utf8ToCp1251("Привет, коллеги");
    d.message = cv::Utf8ToCp1251("Ёлка и ёж — €5");
    // Three receivers give three envelopes, of which only the first, for this node, reaches the
    // inbox under test. The letter inside still lists all three.
    d.receivers = {{kSelf, kVpnRecipientTo}, {kPeer, kVpnRecipientCopy}, {kThird, kVpnRecipientCopy}};
    d.attachments = {{cv::Utf8ToCp1251("План.doc"), "plan"}, {"data.bin", std::string("\0\1\2", 3)}};
    const auto names = PackDirect(d, files_.path());
    ASSERT_EQ(names.size(), 3u);
    // An update fails when the parameter does not exist yet, and then it is created. The option
    // has to be off, or the letter would arrive with the Encrypted flag and fail the check for
    // flags 0.
    ASSERT_TRUE(storage_->UpdateParameter("encryption.all_letters", 0) ||
                storage_->CreateParameter("encryption.all_letters", 0));
    // With filing off, the event holds the letter as the transport handed it over, before the
    // store gives it an id and a folder.
    core_->SetFileLetters(false);
    Start();
    ASSERT_TRUE(core_->WaitForCount(corvane_api::NEW_LETTER, 1));
    const auto letter = core_->OfType(corvane_api::NEW_LETTER)[0].letter;
    EXPECT_EQ(letter->GetId(), 0u);
    EXPECT_EQ(letter->GetType(), corvane_api::LETTER_INCOMING_UNREAD);
    EXPECT_EQ(letter->GetRegNumber(), "№ 42-П");
    EXPECT_EQ(letter->GetSubject(), "Привет, коллеги");
    EXPECT_EQ(letter->GetMessage().text, "Ёлка и ёж — €5");
    EXPECT_EQ(letter->GetCreationDate(), d.created);
    EXPECT_EQ(letter->GetSenderId(), kSelf);
    EXPECT_EQ(letter->GetFlags(), 0u);
    const std::vector<LetterReceiver> receivers{
        {kSelf, corvane_api::RECEIVER_TO}, {kPeer, corvane_api::RECEIVER_COPY}, {kThird, corvane_api::RECEIVER_COPY}};
    EXPECT_EQ(letter->GetReceivers(), receivers);
    ASSERT_EQ(letter->GetReceipts().size(), 3u);
    // One sent receipt for each receiver, in the receivers' order, dated with the sending date and
    // not the creation date.
    for (size_t i = 0; i < 3; ++i) {
        const auto& r = letter->GetReceipts()[i];
        EXPECT_EQ(r->GetType(), corvane_api::LETTER_SENT);
        EXPECT_EQ(r->GetReceiverId(), receivers[i].id);
        EXPECT_EQ(r->GetReceiverType(), receivers[i].type);
        EXPECT_EQ(r->GetSenderId(), kSelf);
        EXPECT_EQ(r->GetDate(), d.sent);
        EXPECT_EQ(r->GetLetterId(), 0u);
        EXPECT_EQ(r->GetName(), i == 0 ? names[0] : "") << "only the addressee's receipt names the envelope";
    }
    ASSERT_EQ(letter->GetAttachmentIds().size(), 2u);
    std::map<std::string, std::string> got;
    // The attachments are in the store before NEW_LETTER is raised, and the letter refers to them
    // by id only.
    for (uint32_t id : letter->GetAttachmentIds()) {
        got[storage_->GetAttachment(id)->GetName()] = ContentsOfAttachment(*storage_, id);
    }
    EXPECT_EQ(got["План.doc"], "plan");
    EXPECT_EQ(got["data.bin"], std::string("\0\1\2", 3));
    EXPECT_TRUE(Eventually([] { return Pending(kSelf, 'L').empty(); }));
    // Only the store's files and directories are left in the attachments directory.
    for (const auto& entry : fs::directory_iterator(storage_->GetAttachmentsDir())) {
        // rfind with position 0 tests for a prefix: npos means the name does not start with
        // "incoming-", so no working directory of the receiving side is left.
        EXPECT_EQ(entry.path().filename().string().rfind("incoming-", 0), std::string::npos) << entry.path();
    }
}

TEST_F(ReceivingTest, PackedContentAndTheAllLettersOptionSetFlags)
{
    core_->SetFileLetters(false);
    Start();
    const uint32_t none = 0;
    // A packed message arrives with empty text, a flag and one warning. Packed attachments give
    // one flag and one warning however many there are and wherever they stand, so two packed files
    // still count 1. "ORVKP" and "ORVKPAC" are shorter than the mark and pass as plain content.
    // The last row has all three flags together and 1 + 1 = 2 warnings.
    const struct {
        std::string message;
        std::vector<std::string> attachments;
        int allLetters;
        uint32_t flags;
        std::string text;
        size_t warnings;
    } cases[] = {
        {"ORVKPACK\x01\x02 body", {}, 0, corvane_api::PackedMessage, "", 1},
        {"ORVKP", {}, 0, none, "ORVKP", 0},
        {"plain", {"ORVKPACK one", "ORVKPACK two"}, 0, corvane_api::PackedAttachments, "plain", 1},
        {"plain", {"short", "ORVKPACK two"}, 0, corvane_api::PackedAttachments, "plain", 1},
        {"plain", {"ORVKPAC"}, 0, none, "plain", 0},
        {"plain", {}, 1, corvane_api::Encrypted, "plain", 0},
        {"ORVKPACK",
         {"ORVKPACK"},
         1,
         corvane_api::Encrypted | corvane_api::PackedMessage | corvane_api::PackedAttachments,
         "",
         2},
    };
    size_t received = 0;
    for (const auto& c : cases) {
        // Set before the letter is packed, because the flag is decided when the letter is
        // received.
        if (!storage_->UpdateParameter("encryption.all_letters", c.allLetters)) {
            ASSERT_TRUE(storage_->CreateParameter("encryption.all_letters", c.allLetters));
        }
        DirectLetter d;
        d.message = c.message;
        for (const auto& contents : c.attachments) {
            d.attachments.emplace_back("file", contents);
        }
        LogTail log;
        const auto names = PackDirect(d, files_.path());
        // Resuming a transport that already runs starts a round at once, so the test need not wait
        // for the next one.
        transport_->Resume();
        ASSERT_TRUE(core_->WaitForCount(corvane_api::NEW_LETTER, ++received)) << c.message;
        // The core is shared by all cases, so this case's letter is the last one recorded.
        const auto letter = core_->OfType(corvane_api::NEW_LETTER).back().letter;
        EXPECT_EQ(letter->GetFlags(), c.flags) << c.message;
        EXPECT_EQ(letter->GetMessage().text, c.text) << c.message;
        const size_t warnings =
            log.CountExact("WARNING", "Corvane letter's message is packed, envelope: " + names[0]) +
            log.CountExact("WARNING", "Corvane letter contains packed attachment(s), envelope: " + names[0]);
        EXPECT_EQ(warnings, c.warnings) << c.message;
    }
}

TEST_F(ReceivingTest, BusyLibraryLeavesTheEnvelopeForTheNextRound)
{
    const auto names = PackDirect(DirectLetter{}, files_.path());
    const auto receipt = PackReceiptDirect(1, "L-x", 1700000000);
    // Enough for four attempts at each of the two envelopes, 2 x 4 = 8, so both are given up in
    // the first round and the next one finds the library free.
    SetBusy(8);
    LogTail log;
    core_->SetFileLetters(false);
    // An hour between rounds means that no second round comes by itself while the checks below
    // look at the untouched inbox.
    Start(1h);
    ASSERT_TRUE(Eventually([&] {
        return log.CountExact("WARNING", "Corvane API is busy, letter envelope " + names[0] +
                                             " is left for the next round") == 1 &&
               log.CountExact("WARNING",
                              "Corvane API is busy, receipt envelope " + receipt + " is left for the next round") == 1;
    }));
    // Both envelopes are still there under their own names, and no event was raised for either.
    EXPECT_EQ(Pending(kSelf, 'L'), names);
    EXPECT_EQ(Pending(kSelf, 'R'), std::vector<std::string>{receipt});
    EXPECT_EQ(core_->Events().size(), 0u);

    // Starts the next round right away in spite of the hour set above.
    transport_->Resume();
    ASSERT_TRUE(core_->WaitForCount(corvane_api::NEW_LETTER, 1));
    ASSERT_TRUE(core_->WaitForCount(corvane_api::NEW_RECEIPT, 1));
    // An envelope goes once its record has reached the handlers.
    EXPECT_TRUE(Eventually([] { return Pending(kSelf, 'L').empty(); }));
    EXPECT_TRUE(Eventually([] { return Pending(kSelf, 'R').empty(); }));
}

// A letter the store cannot take keeps its envelope and comes again each round, without leaving
// anything behind; once the store takes it, it is there once and its envelope goes.
TEST_F(ReceivingTest, LetterThatCannotBeStoredKeepsItsEnvelopeUntilItIs)
{
    // Each row makes storing fail at another point: without keys the letter that must be encrypted
    // is refused, with a locked database and a file it stops at the attachment already, and
    // without a file at the letter itself. The level and text of the log line follow from that
    // point.
    const struct {
        std::string situation;
        bool withFile;
        bool encryptAll;
        bool keys;
        bool locked;
        std::string level;
        std::string failure;
    } cases[] = {
        {"the letter cannot be encrypted (no keys)", true, true, false, false, "WARNING", "was not stored"},
        {"another connection holds the store", true, false, true, true, "ERROR",
         "Failed to save attachment for envelope"},
        {"another connection holds the store, no file", false, false, true, true, "WARNING", "was not stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        ClearInbox(kSelf);
        TempDir work("transport-unstored");
        storage_ = cv::CreateDbStorage(work.str(), manager_);
        // Filing is on in the new core, so its attempt to save the letter is what decides whether
        // the envelope may go.
        core_ = std::make_unique<StoringCore>(storage_, kSelf);
        ASSERT_TRUE(storage_->UpdateParameter("encryption.all_letters", c.encryptAll ? 1 : 0));
        const uint32_t inbox = storage_->GetRootMailFolderId(corvane_api::INBOX_FOLDER);
        const std::string database = (work.path() / "cv.db").string();
        // Opens a connection of its own for each query, so it sees what is committed and nothing
        // that the storage object may hold in memory.
        auto count = [&](const char* sql) {
            SQLite::Database db(database, SQLite::OPEN_READONLY);
            return db.execAndGet(sql).getInt64();
        };
        DirectLetter d;
        d.subject = cv::Utf8ToCp1251("Сохранить");
        if (c.withFile) {
            d.attachments = {{"file.txt", "contents"}};
        }
        const auto names = PackDirect(d, files_.path());
        ASSERT_EQ(names.size(), 1u);

        VpnNetwork::Get().SetState(true, c.keys);
        std::optional<SQLite::Database> holder;
        if (c.locked) {
            holder.emplace(database, SQLite::OPEN_READWRITE);
            // Takes SQLite's write lock at once. Other connections can still read, so a round gets
            // as far as its first write and fails there.
            holder->exec("BEGIN IMMEDIATE");
        }
        LogTail log;
        Start();
        // Two rounds: the second one finds the envelope again.
        ASSERT_TRUE(
            Eventually([&] { return log.Count(c.level, c.failure) >= 2 || Pending(kSelf, 'L').empty(); }, 120s));
        core_->Unsubscribe();
        // Ends the transport before the tables are counted, so that no round is at work in
        // between.
        transport_.reset();
        EXPECT_EQ(Pending(kSelf, 'L'), names);
        EXPECT_EQ(count("SELECT COUNT(*) FROM letters"), 0);
        // With a file, a round may store the attachment before the letter is refused. That row has
        // to be taken back, or each round would add another.
        EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0) << "nothing of a failed round stays";
        // Closing the connection rolls its open transaction back and so frees the write lock.
        holder.reset();

        // With the lock gone and the keys back, nothing stands in the way of the next round.
        VpnNetwork::Get().SetState(true, true);
        Start();
        ASSERT_TRUE(Eventually([] { return Pending(kSelf, 'L').empty(); }));
        core_->Unsubscribe();
        transport_.reset();
        const auto ids = storage_->GetLettersIdsByFolderId(inbox);
        // Exactly one, although the same envelope was tried at least twice before.
        ASSERT_EQ(ids.size(), 1u);
        const auto letter = storage_->GetLetter(ids[0]);
        ASSERT_TRUE(letter);
        EXPECT_EQ(letter->GetSubject(), "Сохранить");
        EXPECT_EQ(letter->IsEncrypted(), c.encryptAll);
        EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), c.withFile ? 1 : 0);
        if (c.withFile) {
            ASSERT_EQ(letter->GetAttachmentIds().size(), 1u);
            const fs::path exported = files_ / "exported";
            ASSERT_TRUE(storage_->ExportAttachmentToFile(letter->GetAttachmentIds()[0], exported.string()));
            EXPECT_EQ(ReadFile(exported), "contents");
            // The next case exports to the same path and must not find this file there.
            fs::remove(exported);
        }
        // The core shares ownership of the storage, so both have to let go of it before work,
        // declared at the top of the loop, goes out of scope with the database inside.
        core_ = std::make_unique<StoringCore>(nullptr, kSelf);
        storage_.reset();
    }
}

TEST_F(ReceivingTest, CorruptEnvelopesAreRemovedAndDoNotBlockTheOthers)
{
    // The type is spelled out as std::function because each lambda has a type of its own, and the
    // braced list in the loop below needs a single one.
    const std::function<void(const fs::path&)> truncateHalf = [](const fs::path& p) {
        fs::resize_file(p, fs::file_size(p) / 2);
    };
    const std::function<void(const fs::path&)> empty = [](const fs::path& p) { fs::resize_file(p, 0); };
    const std::function<void(const fs::path&)> garbage = [](const fs::path& p) {
        WriteFile(p, std::string(300, '\xA5'));
    };
    const std::function<void(const fs::path&)> flipLastByte = [](const fs::path& p) {
        std::string data = ReadFile(p);
        // XOR with a value other than zero changes the byte whatever it was, so the file keeps its
        // length and differs in its last byte only.
        data.back() = static_cast<char>(data.back() ^ 0x5A);
        WriteFile(p, data);
    };
    DirectLetter withFile;
    withFile.attachments = {{"file", std::string(4000, 'x')}};
    std::vector<std::string> broken;
    // Each way of spoiling is used on one letter and one receipt, which makes eight broken
    // envelopes.
    for (const auto& spoil : {truncateHalf, empty, garbage, flipLastByte}) {
        const std::string letter = PackDirect(withFile, files_.path())[0];
        spoil(InboxOf(kSelf) / letter);
        broken.push_back(letter);
        const std::string receipt = PackReceiptDirect(1, "L-x", 1700000000);
        spoil(InboxOf(kSelf) / receipt);
        broken.push_back(receipt);
    }
    // Packed after all the broken ones and without an attachment, so its arrival shows that the
    // others did not hold it up and it adds nothing to the attachment count.
    DirectLetter good;
    good.subject = "good";
    PackDirect(good, files_.path());
    const std::string goodReceipt = PackReceiptDirect(2, "L-good", 1700000000);

    LogTail log;
    core_->SetFileLetters(false);
    const uint64_t attachmentsBefore = storage_->GetAttachmentsCount();
    Start();
    ASSERT_TRUE(core_->WaitForCount(corvane_api::NEW_LETTER, 1));
    ASSERT_TRUE(core_->WaitForCount(corvane_api::NEW_RECEIPT, 1));
    EXPECT_EQ(core_->OfType(corvane_api::NEW_LETTER)[0].letter->GetSubject(), "good");
    EXPECT_EQ(core_->OfType(corvane_api::NEW_RECEIPT)[0].receipt->GetName(), goodReceipt);
    ASSERT_TRUE(Eventually([] { return Pending(kSelf, 'L').empty() && Pending(kSelf, 'R').empty(); }));
    for (const std::string& name : broken) {
        const std::string kind = name[0] == 'L' ? "letter" : "receipt";
        // Exactly one error for each broken envelope: it is removed after the first failure and
        // does not come back in later rounds. The first letter of the name tells which kind it is.
        EXPECT_EQ(log.Count("ERROR", "Failed to unpack corvane " + kind + " envelope via VPN API: " + name + ", "), 1u)
            << name;
    }
    // The broken letters each had a file; none of it may stay in the store.
    EXPECT_EQ(storage_->GetAttachmentsCount(), attachmentsBefore);
    EXPECT_EQ(core_->Count(corvane_api::NEW_LETTER), 1u);
    EXPECT_EQ(core_->Count(corvane_api::NEW_RECEIPT), 1u);
}

TEST_F(ReceivingTest, NoPollingBeforeAListenerNorWhileSuspended)
{
    PackDirect(DirectLetter{}, files_.path());
    core_->SetFileLetters(false);
    // With 20 ms between rounds, the 300 ms waits below would cover about 15 of them, so a
    // transport that did poll would empty the inbox in time.
    transport_ = MakeTransport(20ms);
    transport_->Resume();
    EXPECT_FALSE(Eventually([] { return Pending(kSelf, 'L').empty(); }, 300ms)) << "no listener yet";
    // Paused before the listener comes, so that subscribing meets a suspended transport and must
    // not start the polling by itself.
    transport_->Pause();
    core_->Subscribe(transport_);
    EXPECT_FALSE(Eventually([] { return Pending(kSelf, 'L').empty(); }, 300ms)) << "suspended";
    transport_->Resume();
    ASSERT_TRUE(core_->WaitForCount(corvane_api::NEW_LETTER, 1));
}

// ---- Teardown ---------------------------------------------------------------------------

using TeardownTest = TransportFixture;

TEST_F(TeardownTest, EndsPromptlyWhateverTheThreadsAreDoing)
{
    // Each row brings the transport's threads into another kind of wait, which its destruction has
    // to break off: for a listener, for the next round, and for a retry on the sending and on the
    // receiving side.
    const struct {
        std::string situation;
        int busy;
        bool letterInInbox;
        bool letterToSend;
        bool subscribe;
    } cases[] = {
        {"waiting for a listener", 0, false, false, false},
        {"waiting for the next round", 0, false, false, true},
        {"in a busy retry of sending", 8, false, true, true},
        {"in a busy retry of unpacking", 8, true, false, true},
    };
    // Declared outside the loop because core_ and storage_ still hold one case's store when the
    // next case begins, so its directory has to last longer than the case.
    std::vector<std::unique_ptr<TempDir>> works;
    for (const auto& c : cases) {
        ClearInbox(kSelf);
        ClearInbox(kPeer);
        // Busy answers left from the case before would make the direct packing below fail.
        SetBusy(0);
        // A store of its own, so nothing left unsent by the case before is sent here.
        works.push_back(std::make_unique<TempDir>("transport-teardown"));
        storage_ = cv::CreateDbStorage(works.back()->str(), manager_);
        if (c.letterInInbox) {
            PackDirect(DirectLetter{}, files_.path());
        }
        // One retry delay is now a minute and the pause between rounds an hour, so finishing
        // within 5 seconds is only possible if the waits are cut short and not sat out.
        cv::impl::SetRetryDelayUnit(60s);
        SetBusy(c.busy);
        LogTail log;
        auto transport = MakeTransport(1h);
        core_ = std::make_unique<StoringCore>(storage_, kSelf);
        core_->SetFileLetters(false);
        if (c.subscribe) {
            core_->Subscribe(transport);
        }
        transport->Resume();
        if (c.letterToSend) {
            transport->SendLetter(StoreOutgoing("Прощание", "text", To({kPeer})));
        }
        if (c.busy > 0) {
            // Makes sure the retry delay has begun; without this the transport might be destroyed
            // before it reaches the situation under test.
            ASSERT_TRUE(Eventually([&] { return log.Count("DEBUG", "Retry in 1 seconds") == 1; })) << c.situation;
        } else if (c.subscribe) {
            // This line shows that a round has got through the receipts, so what follows is the
            // long wait for the next one. Without a listener there is no round and no line to wait
            // for.
            ASSERT_TRUE(Eventually([&] { return log.Count("VERBOSE", "Got 0 receipt envelopes") >= 1; }))
                << c.situation;
        }
        core_->Unsubscribe();
        const auto started = std::chrono::steady_clock::now();
        // The core holds a weak reference only, so this drops the last owner and the destructor
        // runs here, inside the measured time.
        transport.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.situation;
        if (c.letterInInbox) {
            EXPECT_EQ(Pending(kSelf, 'L').size(), 1u) << "an envelope cut short stays in the library";
        }
        // The letter whose retry was cut short must not have gone out, and by the check below it
        // raised no event either.
        EXPECT_TRUE(Pending(kPeer, 'L').empty()) << c.situation;
        EXPECT_EQ(core_->Events().size(), 0u) << c.situation;
    }
}

} // namespace
