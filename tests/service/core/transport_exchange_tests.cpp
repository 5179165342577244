// Two nodes of one network, each with its own transport and mail store: this process sends, a second
// process (transport_peer) receives, files the letters and sends the delivery receipts back.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "transport_fixture.h"

// POSIX has the program declare this variable itself. It holds the environment that RunPeer copies
// from.
extern char** environ;

namespace {

using namespace cvtest;

// Runs the peer node with the environment of this process, but as another node and logging elsewhere.
int RunPeer(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    // The first element serves as both the path to execute and the peer's argv[0].
    std::vector<std::string> argv{CORVANE_TRANSPORT_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Variables that the caller overrides are left out here and added below, so each
        // overridden name appears once. For "XDG_DATA_HOME=/x" the compared name is
        // "XDG_DATA_HOME".
        if (env.count(entry.substr(0, entry.find('='))) == 0) {
            envs.push_back(entry);
        }
    }
    for (const auto& [key, value] : env) {
        envs.push_back(key + "=" + value);
    }
    // The pointers refer to the characters of argv and envs, so neither vector may change from
    // here until the spawn.
    std::vector<char*> rawArgs;
    for (std::string& a : argv) {
        rawArgs.push_back(a.data());
    }
    rawArgs.push_back(nullptr);
    std::vector<char*> rawEnv;
    for (std::string& e : envs) {
        rawEnv.push_back(e.data());
    }
    rawEnv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, rawArgs[0], nullptr, nullptr, rawArgs.data(), rawEnv.data()) != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A peer that cannot be started, cannot be waited for or is killed by a signal gives -1, so 0
    // means a normal successful exit. The call blocks until the peer has ended.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Sent {
    std::string subject;
    std::string text;
    std::vector<std::pair<std::string, std::string>> files;
    bool encrypted;
    // The letter as StoreOutgoing returned it, before the transport ran. The expected registration
    // number and creation date come from here.
    std::shared_ptr<cv::Letter> stored;
    // The same letter as carried by the LETTER_UPDATED event, whose receipts hold the envelope
    // names and sending times. It stays null if no event with its id arrived.
    std::shared_ptr<cv::Letter> announced;
};

using ExchangeTest = TransportFixture;

TEST_F(ExchangeTest, LettersReachAnotherNodeAndItsReceiptsComeBack)
{
    std::vector<Sent> letters{
        {"Шифрованное письмо",
         "Секретный текст\nв две строки",
         {{"План.docx", "plan"}, {"data.bin", "\x01\x02"}},
         true,
         nullptr,
         nullptr},
        {"Открытое письмо", "Открытый текст", {{"Смета.xlsx", std::string("a\0b", 3)}}, false, nullptr, nullptr},
    };
    // Both receivers get each letter, but a process is run for kPeer alone, so the letters for
    // kThird have to stay undelivered.
    const std::vector<cv::LetterReceiver> receivers{{kPeer, corvane_api::RECEIVER_TO},
                                                    {kThird, corvane_api::RECEIVER_COPY}};
    for (auto& s : letters) {
        std::vector<uint32_t> ids;
        for (const auto& [name, contents] : s.files) {
            ids.push_back(StoreAttachment(name, contents));
        }
        // The letters are stored before the transport starts, so it finds them waiting as outgoing
        // mail.
        s.stored = StoreOutgoing(s.subject, s.text, receivers, ids, s.encrypted);
    }
    // Taken before the start and again after the receipts have arrived, these two times enclose
    // the dates that sending and delivery may carry.
    const auto before = static_cast<int64_t>(std::time(nullptr));
    Start();
    ASSERT_TRUE(core_->WaitForCount(corvane_api::LETTER_UPDATED, letters.size()));
    for (const auto& e : core_->OfType(corvane_api::LETTER_UPDATED)) {
        for (auto& s : letters) {
            // Events may come in any order, so they are matched to letters by id.
            if (s.stored->GetId() == e.letter->GetId()) {
                s.announced = e.letter;
            }
        }
    }

    TempDir peer("transport-peer");
    const fs::path peerStore = peer.path() / "store";
    fs::create_directories(peerStore);
    {
        // The other node keeps its letters plain, so this node can read its store afterwards.
        auto peerStorage = cv::CreateDbStorage(peerStore.string(), manager_);
        // Updating fails when the parameter does not exist yet, and then it is created. The
        // storage is released at the end of this block, before the peer process opens the same
        // directory.
        ASSERT_TRUE(peerStorage->UpdateParameter("encryption.all_letters", 0) ||
                    peerStorage->CreateParameter("encryption.all_letters", 0));
    }
    // The peer gets its own node id and data home through the environment. Because RunPeer waits
    // for its end, letters have been received and receipts sent back by the time the next wait
    // begins.
    ASSERT_EQ(RunPeer({peerStore.string(), NodeId(kPeer), std::to_string(letters.size()), "60"},
                      {{"CORVANE_VPN_NODE", NodeId(kPeer)}, {"XDG_DATA_HOME", (peer.path() / "data").string()}}),
              0);

    // The delivery receipts come back and are stored with the letters they answer.
    ASSERT_TRUE(core_->WaitForCount(corvane_api::NEW_RECEIPT, letters.size()));
    const auto after = static_cast<int64_t>(std::time(nullptr));
    for (const auto& s : letters) {
        ASSERT_TRUE(s.announced);
        std::string envelopeToPeer;
        int64_t sendingTime = 0;
        for (const auto& r : s.announced->GetReceipts()) {
            // The receipt addressed to kPeer gives the envelope name under which the letter went
            // to that node. Delivery receipts refer to this name, so it is the link between an
            // answer and its letter.
            if (r->GetReceiverId() == kPeer) {
                envelopeToPeer = r->GetName();
                sendingTime = r->GetDate();
            }
        }
        ASSERT_FALSE(envelopeToPeer.empty());
        EXPECT_GE(sendingTime, before);
        size_t delivered = 0;
        for (const auto& e : core_->OfType(corvane_api::NEW_RECEIPT)) {
            if (e.receipt->GetLetterEnvelopeName() != envelopeToPeer) {
                continue;
            }
            ++delivered;
            EXPECT_EQ(e.receipt->GetType(), corvane_api::LETTER_DELIVERED);
            EXPECT_EQ(e.receipt->GetSenderId(), kPeer);
            EXPECT_EQ(e.receipt->GetReceiverId(), kSelf);
            EXPECT_GE(e.receipt->GetDate(), before);
            EXPECT_LE(e.receipt->GetDate(), after);
        }
        // Exactly one is required: zero would mean a lost receipt, and two would mean that one was
        // processed twice.
        EXPECT_EQ(delivered, 1u) << s.subject;
        size_t storedDelivered = 0;
        for (const auto& r : storage_->GetReceipts(s.stored->GetId())) {
            // The comparison adds 1 for each match. This checks the sender's store separately from
            // the events, as an announced receipt need not have been saved.
            storedDelivered += r->GetType() == corvane_api::LETTER_DELIVERED && r->GetSenderId() == kPeer;
        }
        EXPECT_EQ(storedDelivered, 1u) << s.subject;

        // The copy for the node that did not run waits in its inbox.
        bool waiting = false;
        for (const auto& r : s.announced->GetReceipts()) {
            if (r->GetReceiverId() == kThird) {
                const auto pending = Pending(kThird, 'L');
                // The envelope name from this receiver's own receipt has to be among those still
                // pending for it.
                waiting = std::find(pending.begin(), pending.end(), r->GetName()) != pending.end();
            }
        }
        EXPECT_TRUE(waiting) << s.subject;
    }

    // The other node's store holds the letters as they were written.
    auto peerManager = std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
    // A new encryption manager is enough to open this store, because its letters were set to be
    // kept plain.
    auto peerStorage = cv::CreateDbStorage(peerStore.string(), peerManager);
    const auto inbox =
        peerStorage->GetLettersIdsByFolderId(peerStorage->GetRootMailFolderId(corvane_api::INBOX_FOLDER));
    ASSERT_EQ(inbox.size(), letters.size());
    for (uint32_t id : inbox) {
        const auto got = peerStorage->GetLetter(id);
        ASSERT_TRUE(got);
        const Sent* match = nullptr;
        for (const auto& s : letters) {
            // Ids belong to one store and cannot be compared across the two, so letters are paired
            // by subject. The subjects in the test data must therefore differ.
            if (s.subject == got->GetSubject()) {
                match = &s;
            }
        }
        ASSERT_NE(match, nullptr) << got->GetSubject();
        EXPECT_EQ(got->GetMessage().text, match->text);
        EXPECT_EQ(got->GetRegNumber(), match->stored->GetRegNumber());
        EXPECT_EQ(got->GetCreationDate(), match->stored->GetCreationDate());
        EXPECT_EQ(got->GetSenderId(), kSelf);
        EXPECT_EQ(got->GetType(), corvane_api::LETTER_INCOMING_UNREAD);
        EXPECT_EQ(got->GetReceivers(), receivers);
        // Maps each receiver to the envelope name and sending time known on the sending side, for
        // comparison with what the peer stored.
        std::map<uint32_t, std::pair<std::string, int64_t>> sentReceipts;
        for (const auto& r : match->announced->GetReceipts()) {
            sentReceipts[r->GetReceiverId()] = {r->GetName(), r->GetDate()};
        }
        size_t sentSeen = 0;
        size_t deliveredSeen = 0;
        for (const auto& r : got->GetReceipts()) {
            if (r->GetType() == corvane_api::LETTER_SENT) {
                ++sentSeen;
                EXPECT_EQ(r->GetSenderId(), kSelf);
                EXPECT_EQ(r->GetDate(), sentReceipts[r->GetReceiverId()].second) << "the sending time";
                // The peer learns the name of its own envelope alone. The receipt for the other
                // receiver has to be there with its date but an empty name.
                EXPECT_EQ(r->GetName(), r->GetReceiverId() == kPeer ? sentReceipts[kPeer].first : "");
            } else if (r->GetType() == corvane_api::LETTER_DELIVERED) {
                ++deliveredSeen;
                EXPECT_EQ(r->GetSenderId(), kPeer);
                EXPECT_EQ(r->GetReceiverId(), kSelf);
                EXPECT_FALSE(r->GetName().empty()) << "the delivery receipt was sent";
            }
        }
        // One sent receipt for each receiver, two here, plus the single delivery receipt that the
        // peer made itself.
        EXPECT_EQ(sentSeen, receivers.size());
        EXPECT_EQ(deliveredSeen, 1u);
        std::map<std::string, std::string> files;
        for (const auto& attachment : peerStorage->GetAttachmentsByLetterId(id, true)) {
            files[attachment->GetName()] = ReadFile(attachment->GetPath());
        }
        // Comparing whole maps catches lost, extra and altered attachments at once, whatever order
        // the store returns them in.
        const std::map<std::string, std::string> expected(match->files.begin(), match->files.end());
        EXPECT_EQ(files, expected) << match->subject;
    }
}

} // namespace
