// Fixture of the transport tests: a mail store in a temporary work directory, the real VPN library
// (this process is the network's node kSelf), and a stand-in core that stores what the transport reports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/encryption_manager.h"
#include "core/encryption_provider.h"
#include "core/vpn_sdk_library_loader.h"
#include "core/zarn_transport.h"
#include "store/storage.h"
#include "transport_test_support.h"
#include "vpn_test_env.h"

namespace cvtest {

using namespace std::chrono_literals;

inline fs::path InboxOf(uint32_t node)
{
    return VpnNetwork::Get().Dir() / "nodes" / NodeId(node) / "inbox";
}

// Envelope names waiting for the node, 'L' letters or 'R' receipts.
inline std::vector<std::string> Pending(uint32_t node, char prefix)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(InboxOf(node), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name[0] == prefix) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline void ClearInbox(uint32_t node)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(InboxOf(node), ec)) {
        fs::remove(entry.path(), ec);
    }
}

inline void SetBusy(int count)
{
    VpnNetwork::Get().Tool({"busy", NodeId(VpnNetwork::kSelf), std::to_string(count)});
}

// Polls until the condition holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline OrvkCorvaneApi* MailTable()
{
    return cv::VpnSdkLibraryLoader::GetCorvaneApi();
}

class TransportFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kSelf = VpnNetwork::kSelf;
    static constexpr uint32_t kPeer = VpnNetwork::kPeer;
    static constexpr uint32_t kThird = VpnNetwork::kThird;
    static constexpr uint32_t kStranger = 0x0BADBAD0; // not in the network

    void SetUp() override
    {
        VpnNetwork::Get().SetState(true, true);
        SetBusy(0);
        for (uint32_t node : {kSelf, kPeer, kThird}) {
            ClearInbox(node);
        }
        cv::impl::SetRetryDelayUnit(10ms);
        manager_ = std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
        storage_ = cv::CreateDbStorage(work_.str(), manager_);
        // Received letters are stored as they come; a test that wants them encrypted says so.
        EXPECT_TRUE(storage_->UpdateParameter("encryption.all_letters", 0));
        core_ = std::make_unique<StoringCore>(storage_, kSelf);
    }

    void TearDown() override
    {
        core_->Unsubscribe();
        transport_.reset();
        core_.reset();
        storage_.reset();
        SetBusy(0);
        cv::impl::SetRetryDelayUnit(1000ms);
    }

    std::shared_ptr<cv::ZarnTransport> MakeTransport(std::chrono::milliseconds period = 50ms,
                                                     OrvkCorvaneApi* api = MailTable())
    {
        return std::make_shared<cv::ZarnTransport>(api, cv::VpnSdkLibraryLoader::GetCorvaneApiVersion(), period,
                                                   storage_, manager_);
    }

    // A transport with the stand-in core subscribed, resumed.
    void Start(std::chrono::milliseconds period = 50ms, OrvkCorvaneApi* api = MailTable())
    {
        transport_ = MakeTransport(period, api);
        core_->Subscribe(transport_);
        transport_->Resume();
    }

    // Returns once the sending thread has served the started transport's first resume: a receipt
    // handed over now goes out after it.
    void Settle()
    {
        transport_->SendReceipt(std::make_shared<cv::Receipt>(corvane_api::LETTER_READ, std::string(), 1700000000,
                                                              kSelf, kPeer, "L-settle"));
        ASSERT_TRUE(core_->WaitFor([&] {
            for (const auto& e : core_->OfType(corvane_api::RECEIPT_UPDATED)) {
                if (e.receipt->GetLetterEnvelopeName() == "L-settle") {
                    return true;
                }
            }
            return false;
        }));
    }

    // A letter stored in the outbox, waiting to be sent.
    std::shared_ptr<cv::Letter> StoreOutgoing(const std::string& subject, const std::string& text,
                                              const std::vector<cv::LetterReceiver>& receivers,
                                              const std::vector<uint32_t>& attachmentIds = {}, bool encrypted = false)
    {
        const auto n = counter_++;
        auto letter = std::make_shared<cv::Letter>(corvane_api::LETTER_OUTGOING_SENDING, 1700000000 + n,
                                                   "Рег-" + std::to_string(n), subject, text, kSelf);
        letter->SetFolderId(storage_->GetRootMailFolderId(corvane_api::OUTBOX_FOLDER));
        letter->SetReceivers(receivers);
        letter->SetAttachmentIds(attachmentIds);
        if (encrypted) {
            letter->AddFlags(corvane_api::Encrypted);
        }
        EXPECT_TRUE(storage_->SaveLetter(letter, false));
        return letter;
    }

    // A plain attachment stored without a letter; its file has the given contents.
    uint32_t StoreAttachment(const std::string& name, const std::string& contents)
    {
        const fs::path source = files_ / ("source-" + std::to_string(counter_++));
        WriteFile(source, contents);
        auto attachment = cv::Attachment::FromFile(source.string(), name);
        EXPECT_TRUE(attachment && storage_->SaveAttachment(attachment, true));
        return attachment ? attachment->GetId() : 0;
    }

    std::vector<cv::LetterReceiver> To(std::vector<uint32_t> ids)
    {
        std::vector<cv::LetterReceiver> receivers;
        for (uint32_t id : ids) {
            receivers.emplace_back(id, corvane_api::RECEIVER_TO);
        }
        return receivers;
    }

    TempDir work_{"transport-work"};
    TempDir files_{"transport-files"};
    std::shared_ptr<cv::EncryptionManager> manager_;
    std::shared_ptr<cv::Storage> storage_;
    std::unique_ptr<StoringCore> core_;
    std::shared_ptr<cv::ZarnTransport> transport_;
    int counter_ = 1;
};

} // namespace cvtest
