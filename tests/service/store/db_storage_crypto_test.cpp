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

    // Converted copies, their records and the library's own temporaries all go when a save ends.
    bool NoTemporaryFiles()
    {
        for (const auto& name : Files(Attachments())) {
            if (name.rfind("converting/", 0) == 0 || fs::path(name).extension() == ".tmp") return false;
        }
        return true;
    }

    fs::path Scratch() const { return Attachments() / "converting"; }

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
             fs::create_directories(Scratch());
             cvtest::WriteFile(Scratch() / (std::to_string(attachment->GetId()) + ".tmp"), "stale");
         },
         [&] { fs::remove(Scratch() / (std::to_string(attachment->GetId()) + ".tmp")); }},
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
        const auto files = Files(Attachments());
        Settle();
        EXPECT_FALSE(store_->SaveLetter(letter, false));
        EXPECT_EQ(letter->GetId(), 0u);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM letters"), 0);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM envelopes"), 0);
        EXPECT_EQ(Count("SELECT flags FROM attachments"), 0);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE letter_id IS NOT NULL"), 0);
        EXPECT_EQ(Files(Attachments()), files);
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

// What a process killed in the middle of a save that converts attachment files leaves in the
// scratch directory, made with the real file store and library; the next open of the store
// must leave every row matching its file and nothing in the scratch directory.
class ConversionRecoveryTest : public CryptoStoreTest {
protected:
    // One attachment's conversion, stopped at a given point.
    struct Interrupted {
        std::string temp;
        uint32_t newFlags = 0;
        cv::ByteVector newCryptData;
    };

    // Copies and converts the attachment's file the way a save does; the store must be closed.
    Interrupted Convert(const cv::AttachmentPtr& attachment, bool encrypt)
    {
        Interrupted run;
        cv::AttachmentFileStore files(Attachments().string(), manager_);
        EXPECT_TRUE(files.CopyToTempFile(*attachment, run.temp));
        if (encrypt) {
            EXPECT_EQ(manager_->EncryptAttachment(attachment->GetId(), run.temp, run.newCryptData), cv::Success);
            run.newFlags = cv::AttachmentFlags::Encrypted;
        } else {
            EXPECT_EQ(manager_->DecryptAttachment(attachment->GetId(), run.temp, attachment->GetCryptData().ToArray()),
                      cv::Success);
        }
        return run;
    }

    void WriteRecord(const cv::AttachmentPtr& attachment, const Interrupted& run)
    {
        cv::Attachment converted = *attachment;
        converted.SetFlags(run.newFlags);
        converted.SetCryptData(run.newCryptData.empty() ? cv::CryptData() : *cv::CryptData::FromArray(run.newCryptData));
        cv::AttachmentFileStore files(Attachments().string(), manager_);
        EXPECT_TRUE(files.WriteTempState(converted, run.temp));
    }

    void CommitRow(uint32_t id, const Interrupted& run)
    {
        SQLite::Database db((work_.path() / "cv.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement stmt(db, "UPDATE attachments SET flags = ?, crypt_data = ? WHERE id = ?");
        stmt.bind(1, static_cast<int64_t>(run.newFlags));
        stmt.bind(2, run.newCryptData.data(), static_cast<int>(run.newCryptData.size()));
        stmt.bind(3, static_cast<int64_t>(id));
        EXPECT_EQ(stmt.exec(), 1);
    }

    void Reopen()
    {
        if (store_) store_->DelEventHandler(this);
        store_.reset();
        store_ = cv::CreateDbStorage(work_.str(), manager_);
    }

    // An attachment of an encrypted letter: its file and row encrypted.
    cv::AttachmentPtr EncryptedAttachment(const std::string& content)
    {
        auto attachment = StoredAttachment("e.txt", content);
        auto letter = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, "Secret", "body");
        letter->AddFlags(Encrypted);
        letter->SetAttachmentIds({attachment->GetId()});
        EXPECT_TRUE(store_->SaveLetter(letter, false));
        return store_->GetAttachment(attachment->GetId());
    }

    std::vector<std::string> ScratchFiles() { return Files(Scratch()); }
};

TEST_F(ConversionRecoveryTest, OpenFinishesCommittedConversionsAndDropsTheRest)
{
    const std::string content = "attachment content";
    enum class Cut { CopyOnly, RecordNotCommitted, RecordCommitted, CopyInPlace };
    struct Case {
        const char* what;
        bool encrypt;   // the interrupted save's direction
        Cut cut;
        bool stored;    // an attachment the letter owns in the store's directory (else outside)
        bool encryptedAfter;
    };
    const Case cases[] = {
        {"converted copy without its record", true, Cut::CopyOnly, true, false},
        {"record of a save that never committed", true, Cut::RecordNotCommitted, true, false},
        {"record matching the committed row", true, Cut::RecordCommitted, true, true},
        {"record left after the copy was put in place", true, Cut::CopyInPlace, true, true},
        {"decryption: copy without its record", false, Cut::CopyOnly, true, true},
        {"decryption: record of a save that never committed", false, Cut::RecordNotCommitted, true, true},
        {"decryption: record matching the committed row", false, Cut::RecordCommitted, true, false},
        {"file outside the directory: record matching the committed row", true, Cut::RecordCommitted, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cv::AttachmentPtr attachment;
        if (!c.encrypt) {
            attachment = EncryptedAttachment(content);
        } else if (c.stored) {
            attachment = StoredAttachment("a.txt", content);
        } else {
            const fs::path outside = work_.path() / "outside" / "report.txt";
            fs::create_directories(outside.parent_path());
            cvtest::WriteFile(outside, content);
            attachment = cv::Attachment::FromFile(outside.string(), "report.txt");
            ASSERT_TRUE(store_->AddExternalAttachment(attachment, false));
        }
        ASSERT_TRUE(attachment);
        const uint32_t id = attachment->GetId();
        const fs::path file = attachment->GetPath().empty() || c.stored ? Attachments() / std::to_string(id)
                                                                        : fs::path(attachment->GetPath());
        const std::string before = cvtest::ReadFile(file);
        store_->DelEventHandler(this);
        store_.reset();

        const Interrupted run = Convert(attachment, c.encrypt);
        if (c.cut != Cut::CopyOnly) WriteRecord(attachment, run);
        if (c.cut == Cut::RecordCommitted || c.cut == Cut::CopyInPlace) CommitRow(id, run);
        if (c.cut == Cut::CopyInPlace) fs::rename(run.temp, file);
        const std::string converted = cvtest::ReadFile(c.cut == Cut::CopyInPlace ? file : fs::path(run.temp));
        // The library's own temporary of an in-place conversion, and a record cut short while written.
        cvtest::WriteFile(Scratch() / ".tmp-Ab3dE9", "partial");
        cvtest::WriteFile(Scratch() / (std::to_string(id) + ".tmp.state.new"), "conv");

        Reopen();
        EXPECT_EQ(ScratchFiles(), std::vector<std::string>{});
        const auto row = store_->GetAttachment(id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->IsEncrypted(), c.encryptedAfter);
        EXPECT_EQ(cvtest::ReadFile(file), c.encryptedAfter == c.encrypt ? converted : before);
        EXPECT_EQ(Exported(id), content) << "row and file agree";
        EXPECT_TRUE(store_->RemoveAttachment(id));
    }
}

// A conversion of this directory may be under way in another open store (the migration's, or
// another process's): its copies are left alone until the last store has closed.
TEST_F(ConversionRecoveryTest, OpenLeavesScratchAloneWhileAnotherStoreIsOpen)
{
    auto attachment = StoredAttachment("a.txt", "content");
    auto other = cv::CreateDbStorage(work_.str(), manager_);
    store_->DelEventHandler(this);
    store_.reset();
    const Interrupted run = Convert(attachment, true);
    WriteRecord(attachment, run);

    store_ = cv::CreateDbStorage(work_.str(), manager_);
    EXPECT_EQ(ScratchFiles().size(), 2u) << "copy and record kept while the other store is open";

    store_.reset();
    other.reset();
    store_ = cv::CreateDbStorage(work_.str(), manager_);
    EXPECT_EQ(ScratchFiles(), std::vector<std::string>{});
    EXPECT_EQ(Exported(attachment->GetId()), "content");
}

// A committed decryption whose copy can't be put in place keeps the copy: the row no longer
// holds the key, so the copy is the only readable form of the file.
TEST_F(ConversionRecoveryTest, CopyThatCanNotBePutInPlaceIsKeptForTheNextOpen)
{
    const fs::path outside = work_.path() / "outside" / "report.txt";
    fs::create_directories(outside.parent_path());
    cvtest::WriteFile(outside, "secret report");
    auto attachment = cv::Attachment::FromFile(outside.string(), "report.txt");
    ASSERT_TRUE(store_->AddExternalAttachment(attachment, false));
    auto letter = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, "Secret", "body");
    letter->AddFlags(Encrypted);
    letter->SetAttachmentIds({attachment->GetId()});
    ASSERT_TRUE(store_->SaveLetter(letter, false));
    attachment = store_->GetAttachment(attachment->GetId());
    ASSERT_TRUE(attachment && attachment->IsEncrypted());
    store_->DelEventHandler(this);
    store_.reset();

    const Interrupted run = Convert(attachment, false);
    WriteRecord(attachment, run);
    CommitRow(attachment->GetId(), run);
    const fs::path moved = work_.path() / "moved-away";
    fs::rename(outside.parent_path(), moved);

    Reopen();
    EXPECT_EQ(ScratchFiles().size(), 2u) << "copy and record kept";
    store_.reset();
    fs::rename(moved, outside.parent_path());
    store_ = cv::CreateDbStorage(work_.str(), manager_);
    EXPECT_EQ(ScratchFiles(), std::vector<std::string>{});
    EXPECT_EQ(cvtest::ReadFile(outside), "secret report");
}

} // namespace
} // namespace storetest
