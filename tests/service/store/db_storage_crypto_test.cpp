#include "db_storage_test_util.h"

namespace storetest {
namespace {

class CryptoStoreTest : public StoreTest {
protected:
    std::shared_ptr<cv::EncryptionManager> MakeManager() override
    {
        cvtest::VpnNetwork::Get().SetState(true, true);
        return std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
    }

    void TearDown() override
    {
        cvtest::VpnNetwork::Get().SetState(true, true);
        StoreTest::TearDown();
    }

    std::string StoredFile(const cv::AttachmentPtr& attachment)
    {
        return cvtest::ReadFile(Attachments() / std::to_string(attachment->GetId()));
    }

    std::string Exported(uint32_t id)
    {
        const fs::path target = work_.path() / ("export-" + std::to_string(++exports_));
        EXPECT_TRUE(store_->ExportAttachmentToFile(id, target.string()));
        return cvtest::ReadFile(target);
    }

    bool NoTemporaryFiles()
    {
        for (const auto& name : Listing(Attachments())) {
            if (fs::path(name).extension() == ".tmp") return false;
        }
        return true;
    }

    int exports_ = 0;
};

TEST_F(CryptoStoreTest, EncryptAndDecryptWithFiles)
{
    const std::string content = "attachment content";
    auto attachment = StoredAttachment("a.txt", content);
    auto letter = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, "Secret", "the body");
    letter->AddFlags(Encrypted);
    letter->SetAttachmentIds({attachment->GetId()});
    ASSERT_TRUE(store_->SaveLetter(letter, false));

    // Stored encrypted: the row holds no plain body, the file no plain content.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters WHERE CAST(message AS TEXT) LIKE '%the body%'"), 0);
    EXPECT_NE(StoredFile(attachment), content);
    EXPECT_EQ(Count("SELECT flags FROM attachments"), 1);
    EXPECT_GT(Count("SELECT LENGTH(crypt_data) FROM attachments"), 0);
    EXPECT_TRUE(NoTemporaryFiles());

    auto loaded = store_->GetLetter(letter->GetId());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetMessage().text, "the body");
    EXPECT_TRUE(store_->GetAttachment(attachment->GetId())->IsEncrypted());
    EXPECT_EQ(Exported(attachment->GetId()), content);

    // Saved again unchanged: the file is not encrypted a second time.
    ASSERT_TRUE(store_->SaveLetter(loaded, false));
    EXPECT_EQ(Exported(attachment->GetId()), content);

    // Plain again: the file is decrypted in place and the row forgets its key.
    loaded->RemoveFlags(Encrypted);
    ASSERT_TRUE(store_->SaveLetter(loaded, false));
    EXPECT_EQ(StoredFile(attachment), content);
    EXPECT_EQ(Count("SELECT flags FROM attachments"), 0);
    EXPECT_EQ(Count("SELECT LENGTH(crypt_data) FROM attachments"), 0);
    EXPECT_EQ(store_->GetLetter(letter->GetId())->GetMessage().text, "the body");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM letters WHERE CAST(message AS TEXT) = 'the body'"), 1);
    EXPECT_TRUE(NoTemporaryFiles());
}

TEST_F(CryptoStoreTest, LongEncryptedBodyIsAnEncryptedAttachment)
{
    const std::string text = Repeat("щ", 100001);
    auto letter = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, "Long", text);
    letter->AddFlags(Encrypted);
    ASSERT_TRUE(store_->SaveLetter(letter, false));
    const auto attachments = store_->GetAttachmentsByLetterId(letter->GetId(), true);
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_TRUE(attachments[0]->IsEncrypted());
    EXPECT_NE(cvtest::ReadFile(attachments[0]->GetPath()), text);
    EXPECT_EQ(Exported(attachments[0]->GetId()), text);

    // Reloaded and saved again, the body stays readable.
    auto loaded = store_->GetLetter(letter->GetId());
    ASSERT_TRUE(loaded);
    EXPECT_NE(loaded->GetFlags() & MessageInAttachment, 0u);
    ASSERT_TRUE(store_->SaveLetter(loaded, false));
    EXPECT_EQ(Exported(attachments[0]->GetId()), text);
    EXPECT_TRUE(NoTemporaryFiles());
}

// Failures at each stage of an encrypted save leave rows, files and events as they were.
TEST_F(CryptoStoreTest, FailedEncryptedSavesChangeNothing)
{
    const std::string content = "keep me";
    auto attachment = StoredAttachment("a.txt", content);
    struct Case {
        const char* what;
        std::function<void(const LetterPtr&)> prepare;
        std::function<void()> undo;
    };
    const std::vector<Case> cases = {
        {"second attachment unknown",
         [&](const LetterPtr& l) { l->SetAttachmentIds({attachment->GetId(), 999}); }, [] {}},
        {"temporary copy left by an interrupted save",
         [&](const LetterPtr& l) {
             l->SetAttachmentIds({attachment->GetId()});
             cvtest::WriteFile(Attachments() / (std::to_string(attachment->GetId()) + ".tmp"), "stale");
         },
         [&] { fs::remove(Attachments() / (std::to_string(attachment->GetId()) + ".tmp")); }},
        {"no keys",
         [&](const LetterPtr& l) {
             l->SetAttachmentIds({attachment->GetId()});
             cvtest::VpnNetwork::Get().SetState(true, false);
         },
         [] { cvtest::VpnNetwork::Get().SetState(true, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto letter = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, "S", "body");
        letter->AddFlags(Encrypted);
        letter->SetReceivers({{kPeer, RECEIVER_TO}});
        c.prepare(letter);
        const auto files = Listing(Attachments());
        Settle();
        EXPECT_FALSE(store_->SaveLetter(letter, false));
        EXPECT_EQ(letter->GetId(), 0u);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), 0);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM envelopes"), 0);
        EXPECT_EQ(Count("SELECT flags FROM attachments"), 0);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE letter_id IS NOT NULL"), 0);
        EXPECT_EQ(Listing(Attachments()), files);
        EXPECT_EQ(StoredFile(attachment), content);
        c.undo();
        EXPECT_TRUE(EventsUntilMarker().empty());
    }
}

TEST_F(CryptoStoreTest, UnsentLettersAreDecrypted)
{
    auto letter = MakeLetter(LETTER_OUTGOING_SENDING, outbox_, "Out", "to send");
    letter->AddFlags(Encrypted);
    ASSERT_TRUE(store_->SaveLetter(letter, false));
    const auto unsent = store_->GetUnsentLetters();
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_EQ(unsent[0]->GetMessage().text, "to send");
    const auto range = store_->GetLettersRangeByFlags(Encrypted, cv::LettersPack{0, 10}, false);
    ASSERT_EQ(range.size(), 1u);
    EXPECT_EQ(range[0]->GetMessage().text, "to send");
    EXPECT_TRUE(store_->GetLettersRangeByFlags(Encrypted, cv::LettersPack{0, 10}, true).empty());
}

// A letter whose key material is damaged can't be read; lists leave it out and a folder
// operation that would have to move it changes nothing.
TEST_F(CryptoStoreTest, UndecryptableLetterIsLeftOut)
{
    const uint32_t queue = Folder(outbox_, "Queue");
    auto good = MakeLetter(LETTER_OUTGOING_SENDING, queue, "Good", "readable");
    good->AddFlags(Encrypted);
    ASSERT_TRUE(store_->SaveLetter(good, false));
    auto bad = MakeLetter(LETTER_OUTGOING_SENDING, queue, "Bad", "lost");
    bad->AddFlags(Encrypted);
    ASSERT_TRUE(store_->SaveLetter(bad, false));
    {
        SQLite::Database db((work_.path() / "cv.db").string(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE letters SET crypt_data = X'0801' WHERE id = " + std::to_string(bad->GetId()));
    }
    EXPECT_FALSE(store_->GetLetter(bad->GetId()));
    const auto unsent = store_->GetUnsentLetters();
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_EQ(unsent[0]->GetId(), good->GetId());
    EXPECT_EQ(store_->GetLettersRangeByFlags(Encrypted, cv::LettersPack{0, 10}, false).size(), 1u);

    const auto [ok, result] = store_->RemoveMailFolder(queue);
    EXPECT_FALSE(ok);
    EXPECT_EQ(result, ERROR_SAVE_LETTER_REMOVE_ACTION);
    EXPECT_TRUE(store_->GetMailFolder(queue, false));
    EXPECT_EQ(store_->GetLetter(good->GetId())->GetFolderId(), queue);
}

} // namespace
} // namespace storetest
