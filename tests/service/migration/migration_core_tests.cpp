// The migration started and watched through the service's Core, as the API does it.

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/file_utils.h"
#include "migration/migration_state_controller.h"
#include "migration_store_util.h"

namespace cv::mtest {
namespace {

// A migration run into the service's store by another process (its own connection and lock, as
// the command-line tool holds them) is not the service's to undo at start-up; once that process
// is gone, a run still marked as started is one that was cut short. (Before the test that runs a
// migration through Core: its process keeps that run's store open.)
TEST(CoreMigration, StartUpLeavesTheRunOfAnotherProcessAlone)
{
    Environment::Get();
    for (const char* name : {"cv.db", "cv.db-wal", "cv.db-shm", "attachments"}) {
        std::error_code ec;
        fs::remove_all(fs::path(GetPlatformWorkDir()) / name, ec);
    }
    auto saveOne = [](const StoragePtr& store, const std::string& subject) {
        store->SyncContacts({std::make_shared<Contact>(kPeerNode, "Peer node")});
        auto letter = std::make_shared<Letter>(corvane_api::LETTER_INCOMING, 1500000000, "1", subject, "t", kPeerNode);
        letter->SetFolderId(store->GetRootMailFolderId(corvane_api::INBOX_FOLDER));
        return store->SaveLetter(letter, false);
    };
    auto running = OpenOutput(GetPlatformWorkDir());
    ASSERT_EQ(MigrationStateController(running).PrepareStartState(), corvane_api::MIGRATION_SUCCESS);
    ASSERT_TRUE(saveOne(running, "first"));
    {
        auto core = std::make_shared<Core>();
        EXPECT_EQ(core->GetStorage()->GetParameter("migration.state"), 2);
        EXPECT_EQ(core->GetStorage()->GetLettersCount(), 1u);
    }
    // The run goes on and ends as it would have.
    ASSERT_TRUE(saveOne(running, "second"));
    EXPECT_EQ(running->GetLettersCount(), 2u);
    EXPECT_EQ(running->GetParameter("migration.state"), 2);

    running.reset();
    auto core = std::make_shared<Core>();
    EXPECT_EQ(core->GetStorage()->GetParameter("migration.state"), 3);
    EXPECT_EQ(core->GetStorage()->GetLettersCount(), 0u);
    core.reset();
    EXPECT_EQ(CheckDatabase(GetPlatformWorkDir() + "/cv.db"), "ok");
}

TEST(CoreMigration, RunStartedThroughCoreFillsItsStoreAndReportsOnItsBus)
{
    Environment::Get();
    std::error_code ec;
    fs::remove_all(GetPlatformWorkDir() + "/cv.db", ec);
    TempDir in("corein");
    const auto expected = test::GenerateOldStorage({in.str(), 150, 41});

    auto core = std::make_shared<Core>();
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<int, uint32_t>> events;
    int subscriber = 0;
    core->AddEventHandler(&subscriber, [&](void*, EventType type, const unsigned int& value) {
        if (type < corvane_api::MIGRATION_STARTED || type > corvane_api::MIGRATION_FINISHED) return;
        std::lock_guard lock(mutex);
        events.emplace_back(type, value);
        cond.notify_all();
    });
    ASSERT_EQ(core->StartMigration(in.str()), corvane_api::MIGRATION_SUCCESS);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(120), [&] {
            return !events.empty() && events.back().first == corvane_api::MIGRATION_FINISHED;
        }));
        EXPECT_EQ(events.front(), (std::pair<int, uint32_t>{corvane_api::MIGRATION_STARTED, 0}));
        EXPECT_EQ(events.back(), (std::pair<int, uint32_t>{corvane_api::MIGRATION_FINISHED, 0}));
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const auto& e) { return e.first == corvane_api::MIGRATION_STAGE_STARTED; }),
                  6);
    }
    core->DelEventHandler(&subscriber);

    // Core's own connection sees what the migration's connection wrote.
    EXPECT_EQ(core->GetStorage()->GetLettersCount(), expected.totalLetters);
    const MigrationStatistics stats = core->GetMigrationStatistics();
    EXPECT_EQ(stats.totalLetters, expected.totalLetters);
    EXPECT_EQ(stats.drafts, expected.drafts);
    EXPECT_EQ(stats.encryptedSkipped, expected.encryptedSkipped);
    EXPECT_EQ(stats.skippedFromOmittedFolders, expected.skippedFromOmittedFolders);
    EXPECT_EQ(core->GetStorage()->GetParameter("migration.state"), 4);
    EXPECT_FALSE(core->GetStorage()->CanMigrationBePerformed());
    core.reset();
    EXPECT_EQ(CheckDatabase(GetPlatformWorkDir() + "/cv.db"), "ok");
}

} // namespace
} // namespace cv::mtest
