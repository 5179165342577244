// Reads beside writes: pages read for all their letters at once against letter by letter,
// readers that see committed states only, and reads that never wait for a write.
#include "db_storage_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "store/db_page.h"

namespace storetest {
namespace {

using namespace std::chrono_literals;

// Every letter's receipts, receivers and attachment ids as the per-letter readers give them.
void ExpectFilledAsAlone(cv::Storage& store, const cv::LetterList& letters)
{
    for (const auto& letter : letters) {
        SCOPED_TRACE("letter " + std::to_string(letter->GetId()));
        const auto receipts = store.GetReceipts(letter->GetId());
        ASSERT_EQ(letter->GetReceipts().size(), receipts.size());
        for (size_t i = 0; i < receipts.size(); ++i) {
            const auto& got = *letter->GetReceipts()[i];
            EXPECT_EQ(got.GetId(), receipts[i]->GetId()) << i;
            EXPECT_EQ(got.GetType(), receipts[i]->GetType()) << i;
            EXPECT_EQ(got.GetReceiverType(), receipts[i]->GetReceiverType()) << i;
            EXPECT_EQ(got.GetName(), receipts[i]->GetName()) << i;
            EXPECT_EQ(got.GetDate(), receipts[i]->GetDate()) << i;
            EXPECT_EQ(got.GetSenderId(), receipts[i]->GetSenderId()) << i;
            EXPECT_EQ(got.GetReceiverId(), receipts[i]->GetReceiverId()) << i;
            EXPECT_EQ(got.GetLetterId(), letter->GetId()) << i;
        }
        EXPECT_EQ(letter->GetAttachmentIds(), store.GetAttachmentIdsByLetterId(letter->GetId()));
        // The single-letter load restores the receivers from the same receipts.
        const auto alone = store.GetLetter(letter->GetId());
        ASSERT_TRUE(alone);
        EXPECT_EQ(letter->GetReceivers(), alone->GetReceivers());
        EXPECT_EQ(letter->GetAttachmentIds(), alone->GetAttachmentIds());
    }
}

class PageReadsTest : public StoreTest {
protected:
    std::shared_ptr<cv::EncryptionManager> MakeManager() override
    {
        cvtest::VpnNetwork::Get().SetState(true, true);
        return std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
    }

    // Receipts of several types, dates and receivers, in an order unlike their ids.
    void AddReceipts(uint32_t letterId, int count)
    {
        static const ReceiptType kTypes[] = {LETTER_READ, LETTER_DELIVERED, LETTER_SENT, LETTER_NOT_DELIVERED};
        static const uint32_t kReceivers[] = {kPeer, kThird, kSelf};
        for (int i = 0; i < count; ++i) {
            auto receipt = std::make_shared<Receipt>(kTypes[i % 4], i % 2 == 0 ? RECEIVER_TO : RECEIVER_COPY, kSelf,
                                                     kReceivers[i % 3], letterId);
            receipt->SetName("env-" + std::to_string(letterId) + "-" + std::to_string(i));
            receipt->SetDate(kDate + 100 - 7 * i);
            ASSERT_TRUE(store_->SaveReceipt(receipt));
        }
    }
};

TEST_F(PageReadsTest, PagesEqualTheirLettersReadOneByOne)
{
    // A table of letters: what each has beside its row.
    struct Kind {
        const char* name;
        LetterType type;
        uint32_t folder;
        int receipts;
        int attachments;
        bool encrypted;
        std::vector<uint32_t> receivers;
    };
    const uint32_t sub = Folder(inbox_, "Подпапка");
    const std::vector<Kind> kinds = {
        {"bare incoming", LETTER_INCOMING, inbox_, 0, 0, false, {}},
        {"incoming with receipts", LETTER_INCOMING_UNREAD, inbox_, 5, 0, false, {}},
        {"incoming with attachments", LETTER_INCOMING, inbox_, 0, 3, false, {}},
        {"incoming with both", LETTER_INCOMING, sub, 2, 2, false, {}},
        {"encrypted with both", LETTER_INCOMING, inbox_, 3, 1, true, {}},
        {"draft with receivers", LETTER_OUTGOING_DRAFT, drafts_, 0, 1, false, {kPeer, kThird}},
        {"encrypted draft", LETTER_OUTGOING_DRAFT, drafts_, 0, 0, true, {kThird}},
        {"sending with receivers", LETTER_OUTGOING_SENDING, outbox_, 0, 2, false, {kPeer}},
    };
    // More letters than one statement of the page readers takes ids.
    for (int round = 0; round < 12; ++round) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(kind.name);
            auto letter = MakeLetter(kind.type, kind.folder, std::string(kind.name) + " " + std::to_string(round),
                                     "Текст " + std::to_string(round));
            if (kind.encrypted) letter->AddFlags(corvane_api::Encrypted);
            for (uint32_t receiver : kind.receivers) letter->AddReceiver(cv::LetterReceiver(receiver, RECEIVER_TO));
            std::vector<uint32_t> ids;
            for (int a = 0; a < kind.attachments; ++a) {
                ids.push_back(StoredAttachment("file" + std::to_string(a) + ".txt", "content")->GetId());
            }
            letter->SetAttachmentIds(ids);
            ASSERT_TRUE(store_->SaveLetter(letter, false));
            AddReceipts(letter->GetId(), kind.receipts);
        }
    }
    for (uint32_t folder : {inbox_, sub, drafts_, outbox_}) {
        for (auto order : {ORDER_ASCENDING, ORDER_DESCENDING}) {
            for (uint64_t start : {0, 5}) {
                SCOPED_TRACE("folder " + std::to_string(folder) + " order " + std::to_string(order) + " start " +
                             std::to_string(start));
                auto filter = std::make_shared<cv::LettersFilter>();
                filter->folderId = folder;
                filter->order = order;
                const auto page = store_->GetLetters(filter, cv::LettersPack{start, 30});
                EXPECT_FALSE(page.empty());
                ExpectFilledAsAlone(*store_, page);
            }
        }
    }
    // The mass encryption's pages of 100, plain and encrypted, and the letters waiting to go.
    for (bool exclude : {true, false}) {
        const auto range = store_->GetLettersRangeByFlags(corvane_api::Encrypted, cv::LettersPack{0, 100}, exclude);
        EXPECT_EQ(range.size(), exclude ? 72u : 24u);
        ExpectFilledAsAlone(*store_, range);
        for (const auto& letter : range) {
            EXPECT_EQ(letter->GetMessage().text, store_->GetLetter(letter->GetId())->GetMessage().text);
        }
    }
    const auto unsent = store_->GetUnsentLetters();
    EXPECT_EQ(unsent.size(), 12u);
    ExpectFilledAsAlone(*store_, unsent);
}

TEST_F(PageReadsTest, ReceiptsAndAttachmentsOfManyLettersComeInTheOrderOfEachLettersReader)
{
    std::vector<uint32_t> ids;
    for (int i = 0; i < 150; ++i) {
        const uint32_t id = SaveNew(LETTER_INCOMING, inbox_, "S" + std::to_string(i));
        AddReceipts(id, i % 6);
        ids.push_back(id);
    }
    ids.push_back(999999); // no such letter
    cv::db::Db db;
    ASSERT_TRUE(db.Open((work_.path() / "cv.db").string(), true));
    const auto envelopes = cv::db::GetEnvelopesOfLetters(db, ids);
    const auto attachments = cv::db::GetAttachmentIdsOfLetters(db, ids);
    for (uint32_t id : ids) {
        const auto alone = db.GetEnvelopes(id);
        const auto it = envelopes.find(id);
        ASSERT_EQ(it == envelopes.end() ? 0u : it->second.size(), alone.size()) << id;
        for (size_t i = 0; i < alone.size(); ++i) {
            EXPECT_EQ(it->second[i].id, alone[i].id) << id;
        }
        EXPECT_EQ(attachments.count(id), 0u);
    }
}

// A letter with two receivers and both their receipts, saved in one go.
LetterPtr DraftForTwo(uint32_t drafts, int n)
{
    auto letter =
        std::make_shared<Letter>(LETTER_OUTGOING_DRAFT, kDate + n, "7", "Draft " + std::to_string(n), "Body", kSelf);
    letter->SetFolderId(drafts);
    letter->AddReceiver(cv::LetterReceiver(kPeer, RECEIVER_TO));
    letter->AddReceiver(cv::LetterReceiver(kThird, RECEIVER_COPY));
    return letter;
}

TEST_F(StoreTest, ReadersNeverSeeALetterWithoutAllOfItsReceipts)
{
    // Readers read pages, single letters, counts and folders while a writer saves letters
    // that each come with two receipts and moves them about. No reader may see a letter whose
    // save is half done, and none may fail.
    const uint32_t other = Folder(drafts_, "Другая");
    std::atomic<bool> done{false};
    std::atomic<int> pagesRead{0};
    std::atomic<int> partial{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 6; ++r) {
        readers.emplace_back([&, r] {
            auto filter = std::make_shared<cv::LettersFilter>();
            filter->folderId = r % 2 == 0 ? drafts_ : other;
            filter->order = ORDER_DESCENDING;
            while (!done.load()) {
                for (const auto& letter : store_->GetLetters(filter, cv::LettersPack{0, 30})) {
                    if (letter->GetReceipts().size() != 2) ++partial;
                    if (const auto alone = store_->GetLetter(letter->GetId());
                        alone && alone->GetReceipts().size() != 2) {
                        ++partial;
                    }
                }
                store_->GetLettersCount(filter);
                store_->GetMailFolders();
                ++pagesRead;
            }
        });
    }
    // A failed write ends the writing, not the test: the readers are joined first.
    int failedAt = -1;
    for (int n = 0; n < 150 && failedAt < 0; ++n) {
        auto letter = DraftForTwo(drafts_, n);
        if (!store_->SaveLetter(letter, false) ||
            (n % 3 == 0 && !store_->SaveLettersToFolder({letter->GetId()}, other))) {
            failedAt = n;
        }
    }
    // Every reader has read at least once more after the last save.
    const int before = pagesRead.load();
    while (pagesRead.load() < before + 6) std::this_thread::yield();
    done = true;
    for (auto& t : readers) t.join();
    ASSERT_EQ(failedAt, -1) << "a write failed";
    EXPECT_EQ(partial.load(), 0);
    auto filter = std::make_shared<cv::LettersFilter>();
    filter->folderId = drafts_;
    EXPECT_EQ(store_->GetLettersCount(filter), 100u);
    // No reader keeps the log from being copied into the file and emptied.
    SQLite::Database db((work_.path() / "cv.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    ASSERT_TRUE(checkpoint.executeStep());
    EXPECT_EQ(checkpoint.getColumn(0).getInt(), 0);
    EXPECT_EQ(fs::file_size(work_.path() / "cv.db-wal"), 0u);
}

TEST_F(StoreTest, OtherThreadsSeeTheBulkGroupOnlyOnceItIsCommitted)
{
    auto* store = dynamic_cast<cv::DbStorage*>(store_.get());
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->BeginBulk());
    auto letter = DraftForTwo(drafts_, 1);
    ASSERT_TRUE(store_->SaveLetter(letter, false));
    auto filter = std::make_shared<cv::LettersFilter>();
    filter->folderId = drafts_;
    // The thread that runs the group sees its own saves.
    EXPECT_EQ(store_->GetLettersCount(filter), 1u);
    ASSERT_TRUE(store_->GetLetter(letter->GetId()));
    auto fromAnotherThread = [&] {
        return std::async(std::launch::async,
                          [&] {
                              return std::make_pair(store_->GetLettersCount(filter),
                                                    store_->GetLetters(filter, cv::LettersPack{0, 30}).size());
                          })
            .get();
    };
    EXPECT_EQ(fromAnotherThread(), std::make_pair(uint64_t{0}, size_t{0}));
    ASSERT_TRUE(store->CommitBulk());
    EXPECT_EQ(fromAnotherThread(), std::make_pair(uint64_t{1}, size_t{1}));
    ASSERT_TRUE(store->EndBulk());
}

TEST_F(StoreTest, ReadsDoNotWaitForALongCallThatHoldsTheStore)
{
    // An attachment whose file is a pipe: exporting it holds the store until the pipe is fed.
    const uint32_t letterId = SaveNew(LETTER_INCOMING, inbox_);
    const fs::path pipe = work_.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto attachment =
        std::make_shared<cv::Attachment>(0, "pipe.txt", pipe.string(), kDate, 4, letterId, 0, cv::CryptData());
    ASSERT_TRUE(store_->AddExternalAttachment(attachment, true));
    const fs::path target = work_.path() / "exported.txt";
    auto exported = std::async(std::launch::async,
                               [&] { return store_->ExportAttachmentToFile(attachment->GetId(), target.string()); });
    // Opening the pipe for writing returns once the export has opened it for reading.
    const int fd = ::open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    auto reads = std::async(std::launch::async, [&] {
        auto filter = std::make_shared<cv::LettersFilter>();
        filter->folderId = inbox_;
        const auto page = store_->GetLetters(filter, cv::LettersPack{0, 30});
        return page.size() == 1 && store_->GetLetter(letterId) && store_->GetLettersCount(filter) == 1 &&
               store_->GetMailFolders().size() == 5 && store_->GetAttachment(attachment->GetId()) &&
               store_->GetAttachmentIdsByLetterId(letterId).size() == 1;
    });
    // Bounded only so that a regression fails instead of hanging; the reads take milliseconds.
    const bool answered = reads.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(answered);
    EXPECT_EQ(exported.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    EXPECT_TRUE(exported.get());
    EXPECT_TRUE(reads.get());
    EXPECT_EQ(cvtest::ReadFile(target), "data");
}

} // namespace
} // namespace storetest
