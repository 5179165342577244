// Letter searches by phrase next to the store's other work: a running search holds up no
// other call, and a search whose caller gave up ends without an answer.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db_storage_test_util.h"
#include "store/db_search.h"

namespace storetest {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLetters = 300;

class StoreSearchTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        for (uint32_t i = 0; i < kLetters; ++i) {
            SaveNew(LETTER_INCOMING, inbox_, "Отчёт " + std::to_string(i),
                    "о поставке оборудования " + std::to_string(i), kPeer);
        }
    }

    static cv::LettersFilterPtr Filter(uint32_t folder, const std::string& phrase, bool cache)
    {
        auto filter = std::make_shared<cv::LettersFilter>();
        filter->folderId = folder;
        filter->searchPhrase = phrase;
        filter->cache = cache;
        return filter;
    }
};

// A one-shot signal with a bounded wait.
class Signal {
public:
    void Set()
    {
        std::lock_guard lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool Wait(std::chrono::seconds timeout)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

TEST_F(StoreSearchTest, OtherCallsAreAnsweredWhileASearchRuns)
{
    Signal running;
    Signal release;
    uint64_t found = 0;
    // The search parks inside its query until the other calls are done.
    std::thread searcher([&] {
        cv::db::SearchCancellation watch([&] {
            running.Set();
            release.Wait(60s);
            return false;
        });
        found = store_->GetLettersCount(Filter(inbox_, "поставке", false));
    });
    const bool parked = running.Wait(20s);
    EXPECT_TRUE(parked) << "the search never reached its query's cancellation check";
    if (parked) {
        const uint32_t id = SaveNew(LETTER_INCOMING, inbox_, "Новое", "о поставке", kPeer);
        EXPECT_NE(id, 0u);
        EXPECT_NE(store_->GetLetter(id), nullptr);
        EXPECT_EQ(store_->GetLettersCount(Filter(inbox_, "", false)), kLetters + 1);
        EXPECT_EQ(store_->GetLetters(Filter(inbox_, "", true), cv::LettersPack{0, 30}).size(), 30u);
    }
    release.Set();
    searcher.join();
    // The search read the store as it was when it began.
    EXPECT_EQ(found, kLetters);
    EXPECT_EQ(store_->GetLettersCount(Filter(inbox_, "поставке", false)), parked ? kLetters + 1 : kLetters);
}

TEST_F(StoreSearchTest, ASearchWhoseCallerGaveUpAnswersNothing)
{
    for (const bool cache : {false, true}) {
        SCOPED_TRACE(cache ? "cached" : "direct");
        const auto filter = Filter(inbox_, "поставке оборудования", cache);
        {
            int asked = 0;
            cv::db::SearchCancellation gaveUp([&] { return ++asked > 1; });
            EXPECT_EQ(store_->GetLettersCount(filter), 0u);
            EXPECT_TRUE(store_->GetLetters(filter, cv::LettersPack{0, 30}).empty());
            EXPECT_TRUE(gaveUp.Fired());
        }
        // Nothing of the ended search stays behind: the next one answers in full, and sees
        // what was written since.
        EXPECT_EQ(store_->GetLettersCount(filter), kLetters + (cache ? 1 : 0));
        EXPECT_EQ(store_->GetLetters(filter, cv::LettersPack{0, 500}).size(), kLetters + (cache ? 1 : 0));
        SaveNew(LETTER_INCOMING, inbox_, "Ещё", "о поставке оборудования", kPeer);
        EXPECT_EQ(store_->GetLettersCount(filter), kLetters + (cache ? 2 : 1));
    }
    // A caller still waiting gets its answer.
    cv::db::SearchCancellation waiting([] { return false; });
    EXPECT_EQ(store_->GetLettersCount(Filter(inbox_, "поставке", false)), kLetters + 2);
    EXPECT_FALSE(waiting.Fired());
}

// Inside a transaction of its own, a search sees what the transaction wrote.
TEST_F(StoreSearchTest, BulkWritesAreFoundBeforeTheirCommit)
{
    auto* db = dynamic_cast<cv::DbStorage*>(store_.get());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->BeginBulk());
    SaveNew(LETTER_INCOMING, inbox_, "Уникальное", "котельной", kPeer);
    EXPECT_EQ(store_->GetLettersCount(Filter(inbox_, "котельной", false)), 1u);
    ASSERT_TRUE(db->EndBulk());
    EXPECT_EQ(store_->GetLettersCount(Filter(inbox_, "котельной", false)), 1u);
}

} // namespace
} // namespace storetest
