#include "db_storage_test_util.h"

#include "core/mass_encryption_runner.h"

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

// Files of the work directory holding any of the texts.
std::vector<std::string> FilesHolding(const fs::path& dir, const std::vector<std::string>& texts)
{
    std::vector<std::string> holding;
    for (const auto& name : Files(dir)) {
        const std::string content = cvtest::ReadFile(dir / name);
        for (const auto& text : texts) {
            if (content.find(text) != std::string::npos) {
                holding.push_back(name + ": " + text);
            }
        }
    }
    return holding;
}

struct SilentMassEncryption : cv::IMassEncryptionCallback {
    void ReportStart() override {}
    void ReportFinish(uint32_t) override {}
    void ReportTotalSteps(uint32_t) override {}
    void ReportProgress(uint32_t, uint32_t) override {}
};

// Letters stored plain and encrypted since leave none of their plain words in any file of the
// store: not in the full-text index, not in freed pages, not in the write-ahead log.
TEST_F(CryptoStoreTest, EncryptedLettersLeaveNoPlainWordsOnDisk)
{
    struct Case {
        const char* what;
        int letters;
        bool mass;
    };
    const Case cases[] = {{"one letter", 1, false}, {"mass encryption", 12, true}};
    std::vector<std::string> words;
    std::vector<uint32_t> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> caseWords;
        for (int i = 0; i < c.letters; ++i) {
            // Words no other text holds, in a body long enough to spill into overflow pages, among
            // enough other words to spread the index over many pages.
            const std::string word = fmt::format("plainword{}x{}", c.mass ? "mass" : "single", i);
            std::string body = word;
            for (int k = 0; k < 400; ++k) body += fmt::format(" {}{}w{}", c.mass ? "m" : "s", i, k);
            body += " " + word;
            ids.push_back(SaveNew(LETTER_INCOMING, inbox_, "Subject " + std::to_string(i), body, kPeer));
            caseWords.push_back(word);
        }
        // The plain rows reach the file itself, as they do at the first checkpoint.
        {
            SQLite::Database other((work_.path() / "cv.db").string(), SQLite::OPEN_READWRITE);
            other.exec("PRAGMA wal_checkpoint(TRUNCATE);");
        }
        ASSERT_FALSE(FilesHolding(work_.path(), caseWords).empty()) << "the plain words are on disk before";
        // A search (with its cached list) holds nothing of the file open afterwards.
        auto filter = std::make_shared<cv::LettersFilter>();
        filter->folderId = inbox_;
        filter->searchPhrase = caseWords.front();
        filter->cache = true;
        EXPECT_EQ(store_->GetLettersCount(filter), 1u);
        if (c.mass) {
            cv::MassEncryptionProcess process(std::make_shared<cv::MassEncryptionContext>());
            process.SetCallback(std::make_shared<SilentMassEncryption>());
            ASSERT_EQ(process.Run(store_, cv::ENCRYPTION_ACTION_ENCRYPT, false), MASS_ENCRYPTION_SUCCESS);
        } else {
            auto letter = store_->GetLetter(ids.back());
            ASSERT_TRUE(letter);
            letter->AddFlags(Encrypted);
            ASSERT_TRUE(store_->SaveLetter(letter, false));
        }
        words.insert(words.end(), caseWords.begin(), caseWords.end());
        EXPECT_EQ(FilesHolding(work_.path(), words), std::vector<std::string>{});
        EXPECT_EQ(fs::file_size(work_.path() / "cv.db-wal"), 0u) << "the log is emptied";
    }
    // The letters themselves are whole, and found by their subjects.
    for (size_t i = 0; i < ids.size(); ++i) {
        auto letter = store_->GetLetter(ids[i]);
        ASSERT_TRUE(letter);
        EXPECT_TRUE(letter->IsEncrypted());
        EXPECT_EQ(letter->GetMessage().text.rfind(words[i] + " ", 0), 0u);
    }
    // A clean stop leaves nothing either.
    store_->DelEventHandler(this);
    store_.reset();
    EXPECT_EQ(FilesHolding(work_.path(), words), std::vector<std::string>{});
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
         [&](const LetterPtr& l) {
             l->SetAttachmentIds({attachment->GetId(), 999});
         },
         [] {}},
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

// What a process killed in the middle of a save that converts attachment files leaves behind.
// A real save runs inside a bulk group, so its copy and record can be taken from the scratch
// directory before the group commits; each moment of a kill is then put back together from
// the rows and files before and after. The next open of the store must leave every row
// matching its file and nothing in the scratch directory.
class ConversionRecoveryTest : public CryptoStoreTest {
protected:
    enum class Cut {
        CopyOnly,           // converted, record not yet written
        RecordNotCommitted, // record written, the rows never committed
        RecordCommitted,    // rows committed, the copy not yet in place
        CopyInPlace,        // the copy replaced the file, its record still there
    };

    struct Row {
        int64_t flags = 0;
        std::string cryptData;
    };

    // One converting save with what it saw and left at each step.
    struct Capture {
        uint32_t id = 0;
        fs::path file;
        std::string oldFile, newFile, copy, record;
        Row oldRow, newRow;
    };

    Row ReadRow(uint32_t id)
    {
        SQLite::Database db((work_.path() / "cv.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement stmt(db, "SELECT flags, coalesce(crypt_data, X'') FROM attachments WHERE id = ?");
        stmt.bind(1, static_cast<int64_t>(id));
        Row row;
        if (stmt.executeStep()) {
            row.flags = stmt.getColumn(0).getInt64();
            const auto column = stmt.getColumn(1);
            row.cryptData.assign(static_cast<const char*>(column.getBlob()), static_cast<size_t>(column.getBytes()));
        }
        return row;
    }

    void WriteRow(uint32_t id, const Row& row)
    {
        SQLite::Database db((work_.path() / "cv.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement stmt(db, "UPDATE attachments SET flags = ?, crypt_data = ? WHERE id = ?");
        stmt.bind(1, row.flags);
        stmt.bind(2, row.cryptData.data(), static_cast<int>(row.cryptData.size()));
        stmt.bind(3, static_cast<int64_t>(id));
        EXPECT_EQ(stmt.exec(), 1);
    }

    std::string CopyPath(uint32_t id) const { return (Scratch() / (std::to_string(id) + ".tmp")).string(); }
    std::string RecordPath(uint32_t id) const { return CopyPath(id) + ".state"; }

    // Saves the letter, which converts the attachment's file, and keeps what the save left.
    Capture Save(const LetterPtr& letter, uint32_t attachmentId, const fs::path& file)
    {
        Capture capture;
        capture.id = attachmentId;
        capture.file = file;
        capture.oldFile = cvtest::ReadFile(file);
        capture.oldRow = ReadRow(attachmentId);
        auto store = std::dynamic_pointer_cast<cv::DbStorage>(store_);
        EXPECT_TRUE(store->BeginBulk());
        EXPECT_TRUE(store_->SaveLetter(letter, false));
        capture.copy = cvtest::ReadFile(CopyPath(attachmentId));
        capture.record = cvtest::ReadFile(RecordPath(attachmentId));
        EXPECT_FALSE(capture.copy.empty());
        EXPECT_FALSE(capture.record.empty());
        EXPECT_TRUE(store->EndBulk());
        capture.newFile = cvtest::ReadFile(file);
        capture.newRow = ReadRow(attachmentId);
        EXPECT_EQ(capture.newFile, capture.copy);
        EXPECT_NE(capture.newFile, capture.oldFile);
        return capture;
    }

    // Puts the rows and files back as a kill at the cut left them; the store must be closed.
    void Assemble(const Capture& capture, Cut cut)
    {
        const bool committed = cut == Cut::RecordCommitted || cut == Cut::CopyInPlace;
        WriteRow(capture.id, committed ? capture.newRow : capture.oldRow);
        cvtest::WriteFile(capture.file, cut == Cut::CopyInPlace ? capture.newFile : capture.oldFile);
        fs::create_directories(Scratch());
        if (cut != Cut::CopyInPlace) cvtest::WriteFile(CopyPath(capture.id), capture.copy);
        if (cut != Cut::CopyOnly) cvtest::WriteFile(RecordPath(capture.id), capture.record);
    }

    void Close()
    {
        if (store_) store_->DelEventHandler(this);
        store_.reset();
    }

    void Reopen()
    {
        Close();
        store_ = cv::CreateDbStorage(work_.str(), manager_);
    }

    LetterPtr EncryptedLetter(uint32_t attachmentId)
    {
        auto letter = MakeLetter(LETTER_OUTGOING_DRAFT, drafts_, "Secret", "body");
        letter->AddFlags(Encrypted);
        letter->SetAttachmentIds({attachmentId});
        return letter;
    }

    cv::AttachmentPtr ExternalAttachment(const fs::path& path, const std::string& content)
    {
        fs::create_directories(path.parent_path());
        cvtest::WriteFile(path, content);
        auto attachment = cv::Attachment::FromFile(path.string(), path.filename().string());
        EXPECT_TRUE(attachment && store_->AddExternalAttachment(attachment, false));
        return attachment;
    }

    std::vector<std::string> ScratchFiles() { return Files(Scratch()); }
};

TEST_F(ConversionRecoveryTest, OpenFinishesCommittedConversionsAndDropsTheRest)
{
    const std::string content = "attachment content";
    struct Case {
        const char* what;
        bool encrypt;  // the interrupted save's direction
        bool external; // the attachment's file lies outside the store's directory
        Cut cut;
        bool done; // the conversion counts as done after the open
    };
    const Case cases[] = {
        {"converted copy without its record", true, false, Cut::CopyOnly, false},
        {"record of a save that never committed", true, false, Cut::RecordNotCommitted, false},
        {"record matching the committed row", true, false, Cut::RecordCommitted, true},
        {"record left after the copy was put in place", true, false, Cut::CopyInPlace, true},
        {"decryption: copy without its record", false, false, Cut::CopyOnly, false},
        {"decryption: record of a save that never committed", false, false, Cut::RecordNotCommitted, false},
        {"decryption: record matching the committed row", false, false, Cut::RecordCommitted, true},
        {"outside file: record matching the committed row", true, true, Cut::RecordCommitted, true},
        {"outside file: record of a save that never committed", true, true, Cut::RecordNotCommitted, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path outside = work_.path() / "outside" / ("report" + std::to_string(++n) + ".txt");
        auto attachment = c.external ? ExternalAttachment(outside, content) : StoredAttachment("a.txt", content);
        ASSERT_TRUE(attachment);
        const uint32_t id = attachment->GetId();
        const fs::path file = c.external ? outside : Attachments() / std::to_string(id);
        auto letter = EncryptedLetter(id);
        if (!c.encrypt) {
            ASSERT_TRUE(store_->SaveLetter(letter, false));
            letter = store_->GetLetter(letter->GetId());
            ASSERT_TRUE(letter);
            letter->RemoveFlags(Encrypted);
        }
        const Capture capture = Save(letter, id, file);
        Close();
        Assemble(capture, c.cut);
        // The library's own temporary of an in-place conversion, and a record cut short while written.
        cvtest::WriteFile(Scratch() / ".tmp-Ab3dE9", "partial");
        cvtest::WriteFile(Scratch() / (std::to_string(id) + ".tmp.state.new"), "conv");

        Reopen();
        EXPECT_EQ(ScratchFiles(), std::vector<std::string>{});
        const auto row = ReadRow(id);
        EXPECT_EQ(row.flags, c.done ? capture.newRow.flags : capture.oldRow.flags);
        EXPECT_EQ(row.cryptData, c.done ? capture.newRow.cryptData : capture.oldRow.cryptData);
        EXPECT_EQ(cvtest::ReadFile(file), c.done ? capture.newFile : capture.oldFile);
        EXPECT_EQ(Exported(id), content) << "row and file agree";
        EXPECT_TRUE(store_->RemoveAttachment(id));
    }
}

// A conversion of this directory may be under way in another open store (the migration's, or
// another process's): its copies are left alone until the last store has closed.
TEST_F(ConversionRecoveryTest, OpenLeavesScratchAloneWhileAnotherStoreIsOpen)
{
    auto attachment = StoredAttachment("a.txt", "content");
    const Capture capture = Save(EncryptedLetter(attachment->GetId()), attachment->GetId(),
                                 Attachments() / std::to_string(attachment->GetId()));
    auto other = cv::CreateDbStorage(work_.str(), manager_);
    Close();
    Assemble(capture, Cut::RecordCommitted);

    store_ = cv::CreateDbStorage(work_.str(), manager_);
    EXPECT_EQ(ScratchFiles().size(), 2u) << "copy and record kept while the other store is open";
    EXPECT_EQ(cvtest::ReadFile(capture.file), capture.oldFile);

    Close();
    other.reset();
    store_ = cv::CreateDbStorage(work_.str(), manager_);
    EXPECT_EQ(ScratchFiles(), std::vector<std::string>{});
    EXPECT_EQ(cvtest::ReadFile(capture.file), capture.newFile);
    EXPECT_EQ(Exported(attachment->GetId()), "content");
}

// A committed decryption whose copy can't be put in place keeps the copy: the row no longer
// holds the key, so the copy is the only readable form of the file.
TEST_F(ConversionRecoveryTest, CopyThatCanNotBePutInPlaceIsKeptForTheNextOpen)
{
    const fs::path outside = work_.path() / "outside" / "report.txt";
    auto attachment = ExternalAttachment(outside, "secret report");
    ASSERT_TRUE(attachment);
    auto letter = EncryptedLetter(attachment->GetId());
    ASSERT_TRUE(store_->SaveLetter(letter, false));
    letter = store_->GetLetter(letter->GetId());
    ASSERT_TRUE(letter);
    letter->RemoveFlags(Encrypted);
    const Capture capture = Save(letter, attachment->GetId(), outside);
    Close();
    Assemble(capture, Cut::RecordCommitted);
    const fs::path moved = work_.path() / "moved-away";
    fs::rename(outside.parent_path(), moved);

    Reopen();
    EXPECT_EQ(ScratchFiles().size(), 2u) << "copy and record kept";
    Close();
    fs::rename(moved, outside.parent_path());
    store_ = cv::CreateDbStorage(work_.str(), manager_);
    EXPECT_EQ(ScratchFiles(), std::vector<std::string>{});
    EXPECT_EQ(cvtest::ReadFile(outside), "secret report");
    EXPECT_EQ(Exported(attachment->GetId()), "secret report");
}

} // namespace
} // namespace storetest
