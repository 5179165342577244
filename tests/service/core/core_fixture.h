// A Core over a fresh store in the test process's work directory, the VPN library's network with
// this process as one node, and a second node reached through a private copy of the library.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/file_utils.h"
#include "core_test_env.h"
#include "store/storage.h"
#include "vpnsim_test_support.h"

namespace cvtest {

using namespace std::chrono_literals;

// Both ids are copied from VpnNetwork so that tests can name them without the class; kSelf is the
// node the Core under test runs as, kPeer the one mail is exchanged with.
constexpr uint32_t kSelf = VpnNetwork::kSelf;
constexpr uint32_t kPeer = VpnNetwork::kPeer;
// Base of the marker values Settled sends; it adds a counter, so each call waits for a value of
// its own and not for one an earlier call left in the recorder.
constexpr uint32_t kMarker = 0x4D41524B;

inline fs::path InboxOf(uint32_t node)
{
    // The inbox is read straight from disk, so Pending and ClearInbox work without any node being
    // loaded.
    return VpnNetwork::Get().Dir() / "nodes" / NodeId(node) / "inbox";
}

// Envelopes waiting for a node: 'L' letters, 'R' receipts.
inline size_t Pending(uint32_t node, char kind)
{
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(InboxOf(node), ec)) {
        // The first letter of an envelope's file name tells its kind, so 'L' matches a name such
        // as "L-unknown-envelope".
        n += entry.path().filename().string().front() == kind;
    }
    return n;
}

inline void ClearInbox(uint32_t node)
{
    std::error_code ec;
    // A missing inbox ends the loop at once through the error code, so clearing before the first
    // delivery is not a failure.
    for (const auto& entry : fs::directory_iterator(InboxOf(node), ec)) fs::remove_all(entry.path(), ec);
}

// The other node, as its own program would use the library.
class PeerNode {
public:
    // Loads a node in the scratch directory against the same network directory as this process,
    // which is how the two sides see each other's envelopes.
    explicit PeerNode(const fs::path& scratch)
        : node_(scratch.string(), VpnNetwork::Get().Dir().c_str(), NodeId(kPeer).c_str())
    {
    }

    // Sends a letter to this process's node; returns the envelope name.
    std::string SendLetter(const std::string& subject, const std::string& text)
    {
        // The request only points at these arrays and at the caller's strings, so they have to
        // live until the pack call has returned; receiver_count must match their length.
        const uint32_t receivers[] = {kSelf};
        const VpnCorvaneRecipientType types[] = {kVpnRecipientTo};
        LetterRequest request{};
        request.sender = kPeer;
        request.receiver_ids = receivers;
        request.receiver_types = types;
        request.receiver_count = 1;
        request.reg_number = "17";
        request.subject = subject.c_str();
        request.message = text.c_str();
        request.created = 1700000000;
        request.sent = 1700000100;
        char** names = nullptr;
        uint64_t count = 0;
        const CorvaneApiReturnCode rc = node_.mail->PackLetterEnvelope(&request, &names, &count);
        EXPECT_EQ(rc.code, 0u);
        // The name is copied before the library's memory is released. With no envelope packed the
        // result is empty, which callers can test for.
        std::string name = count > 0 && names[0] != nullptr ? names[0] : "";
        // The caller owns both the strings and the array holding them, so each string goes first
        // and the array last.
        for (uint64_t i = 0; i < count; ++i) std::free(names[i]);
        std::free(names);
        return name;
    }

    void SendReceipt(uint8_t kind, const std::string& letterEnvelope)
    {
        // letterEnvelope is the name of the envelope the receipt answers; the Core finds its own
        // letter by it, and an unknown name makes it refuse the receipt.
        ReceiptRequest request{};
        request.sender = kPeer;
        request.receiver = kSelf;
        request.kind = kind;
        request.letter_envelope = letterEnvelope.c_str();
        request.date = 1700000200;
        char* name = nullptr;
        EXPECT_EQ(node_.mail->PackReceiptEnvelope(&request, &name).code, 0u);
        std::free(name);
    }

    // Holds copies, because the library's receipt is freed before the list is returned.
    struct ReceivedReceipt {
        uint32_t sender;
        uint8_t kind;
        std::string letterEnvelope;
    };

    // Unpacks and removes the receipts waiting for the peer.
    std::vector<ReceivedReceipt> TakeReceipts()
    {
        std::vector<ReceivedReceipt> out;
        char** names = nullptr;
        uint64_t count = 0;
        // A failed listing gives an empty list, the same as no receipts; callers poll, so they
        // simply ask again.
        if (node_.mail->GetEnvelopes(kVpnEnvelopeReceipts, &names, &count) != 0) return out;
        for (uint64_t i = 0; i < count; ++i) {
            ReceiptData* data = nullptr;
            if (node_.mail->UnpackReceiptEnvelope(names[i], &data).code == 0 && data != nullptr) {
                out.push_back({data->sender, data->kind, data->letter_envelope ? data->letter_envelope : ""});
                node_.mail->FreeReceipt(data);
            }
            // The envelope is removed even when it could not be unpacked, so a second call never
            // returns it again and callers have to collect results across calls.
            node_.mail->RemoveEnvelope(names[i]);
            std::free(names[i]);
        }
        std::free(names);
        return out;
    }

private:
    vpnsim_test::LoadedNode node_;
};

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The network outlives a single test, so both nodes are set back to running with keys
        // before the Core reads their state.
        VpnNetwork::Get().SetState(true, true);
        VpnNetwork::Get().SetState(true, true, kPeer);
        workDir_ = cv::GetPlatformWorkDir();
        std::error_code ec;
        // SQLite's side files go together with the database, since a leftover journal or
        // write-ahead log belongs to the deleted file. All of it must be gone before StartCore
        // opens the store.
        for (const char* name : {"cv.db", "cv.db-wal", "cv.db-shm", "cv.db-journal", "attachments"}) {
            fs::remove_all(fs::path(workDir_) / name, ec);
        }
        ClearInbox(kSelf);
        ClearInbox(kPeer);
        StartCore();
    }

    void TearDown() override
    {
        // The core is destroyed while the fixture still holds the store; dropping storage_
        // afterwards gives up the fixture's share before the next SetUp deletes the files.
        core_.reset();
        storage_.reset();
    }

    // Also called in the middle of a test to build a second Core over the store as it was left,
    // because nothing here deletes files.
    void StartCore()
    {
        core_ = std::make_unique<cv::Core>(100ms);
        storage_ = core_->GetStorage();
        // The handler keeps a bare pointer to events_, so the recorder has to outlive the core.
        core_->AddEventHandler(&events_, [](void* self, cv::EventType type, const unsigned int& value) {
            static_cast<EventRecorder*>(self)->Push(type, value);
        });
    }

    // Lets mail flow: a fresh store could still be migrated, which holds the transport.
    void SkipMigration() { ASSERT_TRUE(core_->UpdateParameter("migration.skipped", 1)); }

    // Every event the core produced before this call, once they have all been delivered.
    Events Settled()
    {
        // Static, so folder names and markers do not repeat within the process even when a test
        // calls this many times.
        static uint32_t counter = 0;
        // The store's bus first: a folder created now is announced after everything stored before.
        auto barrier = storage_->CreateMailFolder(nullptr, "barrier " + std::to_string(counter));
        // The folder goes through the store's bus and then the clients' bus; seeing it in the
        // recorder means that earlier store events have arrived too.
        if (barrier.first) {
            const uint32_t folder = barrier.first->GetId();
            EXPECT_TRUE(
                events_.WaitFor([&](const Events& e) { return HasEvent(e, corvane_api::FOLDER_CREATED, folder); }));
        }
        // The marker takes the clients' bus directly. The first call uses kMarker + 0 with
        // "barrier 0", the next kMarker + 1 with "barrier 1".
        const uint32_t marker = kMarker + counter++;
        core_->NotifyAboutEvents(corvane_api::NEW_VERSION_AVAILABLE, marker);
        EXPECT_TRUE(
            events_.WaitFor([&](const Events& e) { return HasEvent(e, corvane_api::NEW_VERSION_AVAILABLE, marker); }));
        Events all = events_.Events();
        Events before;
        for (const auto& e : all) {
            // Stops at this call's marker and skips those of earlier calls. The barriers'
            // FOLDER_CREATED events stay in the list, so exact comparisons filter by type first.
            if (e == std::make_pair(static_cast<int>(corvane_api::NEW_VERSION_AVAILABLE), marker)) break;
            if (e.first != corvane_api::NEW_VERSION_AVAILABLE) before.push_back(e);
        }
        return before;
    }

    // The events of these types once as many have come as expected (and a moment for more).
    Events Filtered(std::vector<int> types, size_t expected)
    {
        // Waits for at least the expected number and returns everything that came, so a surplus
        // event shows up as a mismatch in the caller's comparison.
        EXPECT_TRUE(events_.WaitFor([&](const Events& e) { return OnlyTypes(e, types).size() >= expected; }));
        Settled();
        return OnlyTypes(events_.Events(), types);
    }

    uint32_t Root(corvane_api::MailFolderType type) { return storage_->GetRootMailFolderId(type); }

    // A letter written straight into the store.
    std::shared_ptr<cv::Letter> Stored(corvane_api::LetterType type, corvane_api::MailFolderType folder,
                                       const std::string& subject = "stored")
    {
        // The type decides the direction: incoming letters run from the peer to this node, the
        // others from this node to the peer.
        const bool incoming = type == corvane_api::LETTER_INCOMING || type == corvane_api::LETTER_INCOMING_UNREAD;
        auto letter = NewLetter(type, Root(folder), incoming ? kPeer : kSelf, subject, "text of " + subject, "5");
        letter->SetReceivers({{incoming ? kSelf : kPeer, corvane_api::RECEIVER_TO}});
        // Bypasses the core, so neither its draft checks nor its numbering apply and letters can
        // be placed in states a client could not ask for.
        EXPECT_TRUE(storage_->SaveLetter(letter, false));
        return letter;
    }

    std::shared_ptr<cv::Letter> Draft(const std::string& subject, std::vector<uint32_t> to = {kPeer})
    {
        // The id stays 0, which the core takes as a new letter; a test that means a stored one
        // sets the id itself.
        auto letter = std::make_shared<cv::Letter>();
        letter->SetSubject(subject);
        letter->SetMessageText("Body: " + subject, true);
        for (uint32_t id : to) letter->AddReceiver({id, corvane_api::RECEIVER_TO});
        return letter;
    }

    uint32_t StoreAttachment(const std::string& name, const std::string& contents)
    {
        // The counter keeps source files apart when one test stores several attachments.
        const fs::path source = scratch_ / ("source-" + std::to_string(attachmentCounter_++));
        WriteFile(source, contents);
        auto attachment = cv::Attachment::FromFile(source.string(), name);
        EXPECT_TRUE(attachment && storage_->SaveAttachment(attachment, true));
        // 0 stands for an attachment that could not be created.
        return attachment ? attachment->GetId() : 0;
    }

    // The store names an attachment's file by its id, so tests can check on disk whether it was
    // dropped.
    fs::path AttachmentFile(uint32_t id) { return fs::path(storage_->GetAttachmentsDir()) / std::to_string(id); }

    std::shared_ptr<cv::Receipt> ReceiptOf(uint32_t letterId, corvane_api::ReceiptType type)
    {
        for (const auto& r : storage_->GetReceipts(letterId)) {
            if (r->GetType() == type) return r;
        }
        // Null means that no such receipt is stored yet, which lets tests poll for it.
        return nullptr;
    }

    TempDir scratch_{"core-scratch"};
    std::string workDir_;
    // Declared before core_, so it is destroyed after it and the registered handler never points
    // at a dead recorder.
    EventRecorder events_;
    std::unique_ptr<cv::Core> core_;
    std::shared_ptr<cv::Storage> storage_;
    int attachmentCounter_ = 0;
};

} // namespace cvtest
