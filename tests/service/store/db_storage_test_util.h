// Shared fixture of the mail store tests: a store in a temporary work directory, a recorder
// of its bus, and builders of letters, folders and attachment files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "../core/vpn_test_env.h"
#include "core/encryption_manager.h"
#include "store/db_storage.h"

namespace storetest {

namespace fs = std::filesystem;
using namespace corvane_api;
using cv::Letter;
using cv::LetterPtr;
using cv::Receipt;
using cv::ReceiptPtr;

constexpr uint32_t kSelf = cvtest::VpnNetwork::kSelf;
constexpr uint32_t kPeer = cvtest::VpnNetwork::kPeer;
constexpr uint32_t kThird = cvtest::VpnNetwork::kThird;
constexpr int64_t kDate = 1600000000;

inline uint32_t PayloadId(const cv::EntityVariant& payload)
{
    return std::visit([](const auto& record) { return record ? record->GetId() : 0u; }, payload);
}

inline std::string Repeat(const std::string& unit, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) text += unit;
    return text;
}

inline std::vector<std::string> Listing(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Regular files under a directory, as paths relative to it.
inline std::vector<std::string> Files(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
        if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class StoreTest : public ::testing::Test {
protected:
    // Tests that encrypt give the store the real manager over the simulated VPN library.
    virtual std::shared_ptr<cv::EncryptionManager> MakeManager() { return nullptr; }

    void SetUp() override
    {
        cvtest::TestWorkBase();
        manager_ = MakeManager();
        store_ = cv::CreateDbStorage(work_.str(), manager_);
        store_->AddEventHandler(this, [this](void*, cv::EventType type, const cv::EntityVariant& payload) {
            events_.Push(type, PayloadId(payload));
        });
        cv::ContactList contacts{std::make_shared<cv::Contact>(kSelf, "Self node"),
                                 std::make_shared<cv::Contact>(kPeer, "Peer node"),
                                 std::make_shared<cv::Contact>(kThird, "Third node")};
        ASSERT_TRUE(store_->SyncContacts(contacts));
        inbox_ = store_->GetRootMailFolderId(INBOX_FOLDER);
        outbox_ = store_->GetRootMailFolderId(OUTBOX_FOLDER);
        trash_ = store_->GetRootMailFolderId(TRASH_FOLDER);
        audit_ = store_->GetRootMailFolderId(AUDIT_FOLDER);
        drafts_ = store_->GetRootMailFolderId(DRAFTS_FOLDER);
    }

    void TearDown() override
    {
        if (store_) store_->DelEventHandler(this);
    }

    fs::path Attachments() const { return work_.path() / "attachments"; }

    uint32_t Folder(uint32_t parent, const std::string& name)
    {
        cv::MailFolderPtr record = parent == 0 ? nullptr : store_->GetMailFolder(parent, false);
        auto [folder, result] = store_->CreateMailFolder(record, name);
        EXPECT_EQ(result, NO_ERROR_CREATE_ITEM) << name;
        return folder ? folder->GetId() : 0;
    }

    // A folder row written past the store's rules, for trees the store itself refuses to make.
    uint32_t RawFolder(const std::string& name, MailFolderType type, uint32_t parent)
    {
        SQLite::Database db((work_.path() / "cv.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement stmt(db, "INSERT INTO folders (name, type, parent_id) VALUES (?, ?, ?)");
        stmt.bind(1, name);
        stmt.bind(2, static_cast<int>(type));
        stmt.bind(3, static_cast<int64_t>(parent));
        stmt.exec();
        return static_cast<uint32_t>(db.getLastInsertRowid());
    }

    int64_t Count(const std::string& sql)
    {
        SQLite::Database db((work_.path() / "cv.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement stmt(db, sql);
        return stmt.executeStep() ? stmt.getColumn(0).getInt64() : -1;
    }

    LetterPtr MakeLetter(LetterType type, uint32_t folder, const std::string& subject, const std::string& text,
                         uint32_t sender = kSelf)
    {
        auto letter = std::make_shared<Letter>(type, kDate, "7", subject, text, sender);
        letter->SetFolderId(folder);
        return letter;
    }

    uint32_t SaveNew(LetterType type, uint32_t folder, const std::string& subject = "Subject",
                     const std::string& text = "Body", uint32_t sender = kSelf)
    {
        auto letter = MakeLetter(type, folder, subject, text, sender);
        EXPECT_TRUE(store_->SaveLetter(letter, false));
        return letter->GetId();
    }

    // A file outside the store, made into a stored attachment (copied in).
    cv::AttachmentPtr StoredAttachment(const std::string& name, const std::string& content)
    {
        const fs::path source = work_.path() / ("source-" + name);
        cvtest::WriteFile(source, content);
        auto attachment = cv::Attachment::FromFile(source.string(), name);
        EXPECT_TRUE(attachment);
        EXPECT_TRUE(store_->SaveAttachment(attachment, false));
        return attachment;
    }

    // Events of the store's bus up to a marker: an empty folder made and removed again. The
    // bus is FIFO, so anything an earlier operation produced is in the list by then.
    std::vector<std::pair<int, uint32_t>> EventsUntilMarker()
    {
        auto [folder, created] = store_->CreateMailFolder(nullptr, "marker-" + std::to_string(++markers_));
        EXPECT_EQ(created, NO_ERROR_CREATE_ITEM);
        const uint32_t marker = folder ? folder->GetId() : 0;
        EXPECT_TRUE(store_->RemoveMailFolder(marker).first);
        // Both of the marker's events: a removed folder's id is given out again, so the removal
        // of an earlier folder can carry the marker's id.
        const bool seen = events_.WaitFor([&](const auto& events) {
            return events.size() >= 2 &&
                   events[events.size() - 2] == std::make_pair(static_cast<int>(FOLDER_CREATED), marker) &&
                   events.back() == std::make_pair(static_cast<int>(FOLDER_REMOVED), marker);
        });
        EXPECT_TRUE(seen);
        auto events = events_.Events();
        events.resize(seen ? events.size() - 2 : events.size());
        events_.Clear();
        return events;
    }

    // Waits out every event produced so far and forgets them.
    void Settle() { EventsUntilMarker(); }

    cvtest::TempDir work_{"store"};
    std::shared_ptr<cv::EncryptionManager> manager_;
    std::shared_ptr<cv::Storage> store_;
    cvtest::EventRecorder events_;
    uint32_t inbox_ = 0, outbox_ = 0, trash_ = 0, audit_ = 0, drafts_ = 0;
    int markers_ = 0;
};

} // namespace storetest
