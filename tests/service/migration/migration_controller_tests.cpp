// The service's migration controller: its runner thread, the events 12 to 16, the stage
// information, and starting and stopping from several threads.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/file_utils.h"
#include "migration/migration_controller.h"
#include "migration/migration_manager.h"
#include "migration/migration_runner.h"
#include "migration_store_util.h"

namespace cv::mtest {
namespace {

using Events = std::vector<std::pair<int, uint32_t>>;

// Drives the process-wide migration controller through whole runs in the test's own process and
// compares the events it sends, its process state and the store left on disk. The fixture
// registers itself as an event handler, whose calls fill an EventLog under a mutex; test bodies
// block on that log until a finish event arrives and only then look at the results. Since one
// controller and one runner serve all the tests, the set-up empties the store and the tear-down
// cancels and waits out whatever still runs. The last tests leave the controller aside and work on
// the event callback and the runner directly, with a hand-made manager that holds a run open.
class EventLog {
public:
    void Push(int type, uint32_t value)
    {
        {
            // The inner block ends the lock before notify_all, so a woken waiter does not run
            // straight into a mutex that is still held.
            std::lock_guard lock(mutex_);
            events_.emplace_back(type, value);
        }
        cond_.notify_all();
    }
    // Waits until `count` events of the type have arrived; false after the deadline.
    bool WaitFor(int type, size_t count = 1, std::chrono::seconds timeout = std::chrono::seconds(120))
    {
        // The predicate counts over the whole log, so an event that came before the call still
        // satisfies it. This also means that a second finish has to be awaited with a count of 2,
        // as the first one stays in the log.
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] {
            return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                     [&](const auto& e) { return e.first == type; })) >= count;
        });
    }
    Events Get() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    Events events_;
};

class ControllerTest : public ::testing::Test {
protected:
    // The controller outlives each test, so the store must be emptied before the handler is added
    // and a run is started; a state or letters left from an earlier test would make the controller
    // refuse the migration.
    void SetUp() override
    {
        Environment::Get();
        // Every test migrates into a new service store.
        std::error_code ec;
        fs::remove_all(GetPlatformWorkDir() + "/cv.db", ec);
        fs::remove_all(GetPlatformWorkDir() + "/attachments", ec);
        controller_ = GetMigrationController();
        // The fixture's address serves both as the key for DelEventHandler and as the pointer
        // handed back to the handler, which is why the lambda captures nothing.
        controller_->AddEventHandler(this, [](void* self, EventType type, const unsigned int& value) {
            static_cast<ControllerTest*>(self)->events_.Push(type, value);
        });
    }
    // The handler goes first, since the fixture that it points to is about to be destroyed. Stop
    // answers with a code when nothing runs, so it can be called after every test without looking
    // at the state.
    void TearDown() override
    {
        controller_->DelEventHandler(this);
        // Leave no run behind for the next test.
        controller_->Stop();
        WaitIdle();
    }

    // Polls every 5 ms and gives up after 400 seconds with false, so that a run which never ends
    // fails a test instead of hanging it.
    bool WaitIdle()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(400);
        while (controller_->GetProcessState() != corvane_api::IDLE) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Made afresh for each check, so every read goes to the store on disk and no reader stays
    // around between checks.
    StoreFile Store() const { return StoreFile(GetPlatformWorkDir()); }

    std::shared_ptr<IMigrationController> controller_;
    EventLog events_;
    TempDir in_{"cin"};
};

TEST_F(ControllerTest, ProcessStateBeforeAnyStartCreatesNoRunner)
{
    // The runner belongs to the process and not to the test, so this can only be checked when no
    // earlier test has started or stopped a migration.
    if (FindMigrationRunner()) GTEST_SKIP() << "another test of this process made the runner";
    EXPECT_EQ(controller_->GetProcessState(), corvane_api::IDLE);
    EXPECT_FALSE(FindMigrationRunner());
    const auto info = controller_->GetStageInfo();
    // Tag -1 with 0 of 1 steps is the resting value; the same three numbers come back once a run
    // has ended.
    EXPECT_EQ(info->GetStageTag(), -1);
    EXPECT_EQ(info->GetTotalSteps(), 1u);
    EXPECT_EQ(info->GetCompletedSteps(), 0u);
    // The same object is returned each time, so a caller may keep the pointer and read it again
    // later.
    EXPECT_EQ(controller_->GetStageInfo(), info);
    EXPECT_EQ(GetMigrationController(), controller_);
    // Stop makes the runner, whose thread then waits; nothing runs.
    EXPECT_EQ(controller_->Stop(), corvane_api::MIGRATION_NOT_RUNNING);
    EXPECT_TRUE(FindMigrationRunner());
    EXPECT_EQ(controller_->GetProcessState(), corvane_api::IDLE);
}

// Builds the full expected sequence of events from the generator's counts and compares it as a
// whole, so a missing, extra or reordered event fails the test.
TEST_F(ControllerTest, RunReportsStagesAndProgressAsEvents)
{
    const auto expected = test::GenerateOldStorage({in_.str(), 250, 21});
    ASSERT_EQ(controller_->Start(in_.str()), corvane_api::MIGRATION_SUCCESS);
    ASSERT_TRUE(events_.WaitFor(corvane_api::MIGRATION_FINISHED));
    const Events events = events_.Get();

    Events want{{corvane_api::MIGRATION_STARTED, 0}};
    // Progress is expected at each full hundred below the total and once more at the total. For a
    // total of 250 that gives 100, 200, 250; for 200 it gives 100, 200 with no repeat, because the
    // loop stops before the total; for 0 just the total itself is announced.
    auto stage = [&](uint32_t tag, std::optional<uint64_t> total) {
        want.emplace_back(corvane_api::MIGRATION_STAGE_STARTED, tag);
        if (!total) return;
        want.emplace_back(corvane_api::MIGRATION_STAGE_TOTAL_STEPS, static_cast<uint32_t>(*total));
        for (uint64_t done = 100; done < *total; done += 100) {
            want.emplace_back(corvane_api::MIGRATION_STAGE_PROGRESS, static_cast<uint32_t>(done));
        }
        if (*total > 0) want.emplace_back(corvane_api::MIGRATION_STAGE_PROGRESS, static_cast<uint32_t>(*total));
    };
    // Stage 0 goes over the whole input, so its total is the sum of the totals of stages 3, 4 and
    // 5.
    stage(0, expected.inputLetters + expected.inputAttachments + expected.inputReceipts);
    stage(1, std::nullopt);
    stage(2, std::nullopt);
    stage(3, expected.inputLetters);
    stage(4, expected.inputAttachments);
    stage(5, expected.inputReceipts);
    want.emplace_back(corvane_api::MIGRATION_FINISHED, 0);
    EXPECT_EQ(events, want);

    EXPECT_TRUE(WaitIdle());
    const auto info = controller_->GetStageInfo();
    EXPECT_EQ(info->GetStageTag(), -1);
    EXPECT_EQ(info->GetTotalSteps(), 1u);
    EXPECT_EQ(info->GetCompletedSteps(), 0u);
    EXPECT_EQ(Store().Param("migration.state"), 4);
    EXPECT_EQ(Store().Letters(), expected.totalLetters);
    EXPECT_EQ(Store().Check(), "ok");

    // A later start runs, is refused by the stored state, and still reports its end.
    ASSERT_EQ(controller_->Start(in_.str()), corvane_api::MIGRATION_SUCCESS);
    ASSERT_TRUE(events_.WaitFor(corvane_api::MIGRATION_FINISHED, 2));
    // The 5 is the code for a migration that has already been performed: Start itself succeeds,
    // and the refusal is only known from the finish event.
    EXPECT_EQ(events_.Get().back(), (std::pair<int, uint32_t>{corvane_api::MIGRATION_FINISHED, 5}));
}

TEST_F(ControllerTest, StopDuringARunCancelsItAndASecondStopIsRefused)
{
    test::GenerateOldStorage({in_.str(), 3000, 5});
    ASSERT_EQ(controller_->Start(in_.str()), corvane_api::MIGRATION_SUCCESS);
    // Stopped as soon as it is launched, whether or not the thread has begun.
    EXPECT_EQ(controller_->GetProcessState(), corvane_api::IN_PROGRESS);
    EXPECT_EQ(controller_->Stop(), corvane_api::MIGRATION_CANCELLATION_SUCCESS);
    // The cancelled run may or may not have ended between the two calls, so both answers are
    // right; what must not come back is a second success.
    const auto second = controller_->Stop();
    EXPECT_TRUE(second == corvane_api::MIGRATION_ALREADY_CANCELLED || second == corvane_api::MIGRATION_NOT_RUNNING);
    ASSERT_TRUE(events_.WaitFor(corvane_api::MIGRATION_FINISHED));
    // 23 is the cancelled result, sent as the value of the finish event.
    EXPECT_EQ(events_.Get().back(), (std::pair<int, uint32_t>{corvane_api::MIGRATION_FINISHED, 23}));
    EXPECT_TRUE(WaitIdle());
    EXPECT_EQ(controller_->Stop(), corvane_api::MIGRATION_NOT_RUNNING);
    EXPECT_EQ(Store().Param("migration.state"), 3);
    EXPECT_EQ(Store().Letters(), 0);

    // The migration can be run again after the cancelled one.
    TempDir small("csmall");
    // A separate, small input lets the second run finish quickly. It also shows that the input
    // directory is taken from each Start and not kept from the cancelled run.
    const auto expected = test::GenerateOldStorage({small.str(), 40, 6});
    ASSERT_EQ(controller_->Start(small.str()), corvane_api::MIGRATION_SUCCESS);
    ASSERT_TRUE(events_.WaitFor(corvane_api::MIGRATION_FINISHED, 2));
    EXPECT_EQ(events_.Get().back(), (std::pair<int, uint32_t>{corvane_api::MIGRATION_FINISHED, 0}));
    EXPECT_EQ(Store().Letters(), expected.totalLetters);
}

// Cancels at a known point: the handler signals when stage 3 begins, and the test thread then
// calls Stop while the run's own thread is at work.
TEST_F(ControllerTest, StopInTheMiddleOfTheLetterStage)
{
    test::GenerateOldStorage({in_.str(), 600, 8});
    std::promise<void> reached;
    std::atomic<bool> once{false};
    int subscriber = 0;
    controller_->AddEventHandler(&subscriber, [&](void*, EventType type, const unsigned int& value) {
        // A promise can be set only once and throws on the second attempt, so the flag lets just
        // the first matching event through.
        if (type == corvane_api::MIGRATION_STAGE_STARTED && value == 3 && !once.exchange(true)) reached.set_value();
    });
    ASSERT_EQ(controller_->Start(in_.str()), corvane_api::MIGRATION_SUCCESS);
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(controller_->Stop(), corvane_api::MIGRATION_CANCELLATION_SUCCESS);
    ASSERT_TRUE(events_.WaitFor(corvane_api::MIGRATION_FINISHED));
    // The handler captures the promise and the flag by reference, so it has to be removed before
    // they go out of scope.
    controller_->DelEventHandler(&subscriber);
    EXPECT_EQ(events_.Get().back(), (std::pair<int, uint32_t>{corvane_api::MIGRATION_FINISHED, 23}));
    EXPECT_TRUE(WaitIdle());
    EXPECT_EQ(Store().Letters(), 0);
    // Folders are created before the letters are, so a cancelled run must take them back as well.
    EXPECT_EQ(Store().UserFolders(), 0);
    EXPECT_EQ(Store().Check(), "ok");
}

TEST_F(ControllerTest, ConcurrentStartsLaunchOneMigration)
{
    test::GenerateOldStorage({in_.str(), 1500, 9});
    constexpr int kThreads = 6;
    std::vector<std::future<MigrationResult>> results;
    std::promise<void> go;
    // All the threads wait on one shared future, so their calls to Start fall as close together as
    // possible. Each lambda holds its own copy of the future.
    std::shared_future<void> ready = go.get_future().share();
    for (int i = 0; i < kThreads; ++i) {
        // The async policy forces real threads; deferred calls would run one after another inside
        // get() and never compete for the runner.
        results.push_back(std::async(std::launch::async, [&, ready] {
            ready.wait();
            return controller_->Start(in_.str());
        }));
    }
    go.set_value();
    int launched = 0;
    for (auto& r : results) {
        const MigrationResult result = r.get();
        EXPECT_TRUE(result == corvane_api::MIGRATION_SUCCESS || result == corvane_api::MIGRATION_IS_RUNNING_NOW)
            << result;
        launched += result == corvane_api::MIGRATION_SUCCESS;
    }
    // A start that comes after the first run ended may launch a second, refused run.
    EXPECT_GE(launched, 1);
    // Even if a late start launched a second run, that run is refused and leaves the finished
    // state 4 in place.
    EXPECT_TRUE(WaitIdle());
    EXPECT_EQ(Store().Param("migration.state"), 4);
}

// Start opens both stores before it launches, so these errors come back as its result and no
// finish event follows. The runner must be free again each time, or the next Start would be
// answered as already running.
TEST_F(ControllerTest, FailedStartsProduceNoEventAndReleaseTheRunner)
{
    // No old database in the directory.
    EXPECT_EQ(controller_->Start(in_.str()), corvane_api::INVALID_INPUT_STORAGE);
    EXPECT_EQ(controller_->GetProcessState(), corvane_api::IDLE);
    // The service's store can't be opened: its database name is taken by a directory.
    test::GenerateOldStorage({in_.str(), 20, 3});
    fs::create_directories(GetPlatformWorkDir() + "/cv.db");
    EXPECT_EQ(controller_->Start(in_.str()), corvane_api::INVALID_OUTPUT_STORAGE);
    EXPECT_EQ(controller_->GetProcessState(), corvane_api::IDLE);
    // The directory has to go before the last start, which needs that name for its database file.
    fs::remove_all(GetPlatformWorkDir() + "/cv.db");
    EXPECT_TRUE(events_.Get().empty());
    // Both failures left the runner free.
    ASSERT_EQ(controller_->Start(in_.str()), corvane_api::MIGRATION_SUCCESS);
    ASSERT_TRUE(events_.WaitFor(corvane_api::MIGRATION_FINISHED));
    EXPECT_EQ(events_.Get().back(), (std::pair<int, uint32_t>{corvane_api::MIGRATION_FINISHED, 0}));
}

// Feeds the callback by hand, with no runner and no thread, so each report can be checked against
// the shared stage information at once and against the events at the end.
TEST_F(ControllerTest, StageInfoFollowsTheRun)
{
    auto bus = std::make_shared<Eventful<unsigned int>>();
    auto info = std::make_shared<MigrationStageInfo>();
    EventLog log;
    int subscriber = 0;
    bus->AddEventHandler(&subscriber, [&](void*, EventType type, const unsigned int& value) { log.Push(type, value); });
    MigrationEventCallback callback(bus, info);
    callback.ReportStart();
    callback.ReportStageStart(3);
    EXPECT_EQ(info->GetStageTag(), 3);
    callback.ReportStageTotalSteps(3, 300);
    // 300 reports become three events, at 100, 200 and 300, while the stage information is brought
    // up to date all the way.
    for (uint32_t done = 1; done <= 300; ++done) callback.ReportStageProgress(3, done, 300);
    EXPECT_EQ(info->GetTotalSteps(), 300u);
    EXPECT_EQ(info->GetCompletedSteps(), 300u);
    callback.ReportStageFinish(3, corvane_api::MIGRATION_SUCCESS);
    // Finishing a stage leaves its tag in place; the tag changes with the next stage's start or
    // the end of the run.
    EXPECT_EQ(info->GetStageTag(), 3);
    callback.ReportStageStart(4);
    // A new stage starts from 0 of 1 and not from the previous stage's 300 of 300.
    EXPECT_EQ(info->GetTotalSteps(), 1u);
    EXPECT_EQ(info->GetCompletedSteps(), 0u);
    callback.ReportStageProgress(4, 0, 7);
    callback.ReportFinish(corvane_api::LETTER_MIGRATION_FAILED);
    EXPECT_EQ(info->GetStageTag(), -1);
    ASSERT_TRUE(log.WaitFor(corvane_api::MIGRATION_FINISHED, 1, std::chrono::seconds(10)));
    bus->DelEventHandler(&subscriber);
    // Stage finishes have no event of their own, so nothing stands between the last progress of
    // stage 3 and the start of stage 4. The progress of 0 out of 7 is passed on, and the final 14
    // is the letter failure code.
    const Events want{{12, 0}, {13, 3}, {14, 300}, {15, 100}, {15, 200}, {15, 300}, {13, 4}, {15, 0}, {16, 14}};
    EXPECT_EQ(log.Get(), want);
}

// A manager whose first run reports its finish and then waits to be let go, as a run does
// between its finish report and the end of its thread's turn; later runs end at once.
class HeldManager : public IMigrationManager {
public:
    bool OpenInputStorage(const std::string&) override { return true; }
    bool OpenOutputStorage(const std::string&) override { return true; }
    void SetCallback(std::shared_ptr<IMigrationCallback> callback) override { callback_ = std::move(callback); }
    MigrationResult Run() override
    {
        // Runs may overlap on two threads, so the counter is atomic and each run decides by its
        // own number whether it is the held one.
        const int run = ++runs;
        callback_->ReportFinish(corvane_api::MIGRATION_SUCCESS);
        if (run == 1) {
            reported.set_value();
            release.get_future().wait();
        } else {
            // Settable once, so this manager serves two runs and no more.
            laterReported.set_value();
        }
        return corvane_api::MIGRATION_SUCCESS;
    }
    bool Cancel() override { return true; }

    std::atomic<int> runs{0};
    std::promise<void> reported;
    std::promise<void> laterReported;
    std::promise<void> release;

private:
    std::shared_ptr<IMigrationCallback> callback_;
};

// Whoever hears a finish finds the runner idle and may start the next run at once; the
// ending turn of the finished run leaves that next run alone.
TEST(MigrationRunnerTest, AFinishedRunIsIdleWhenItsFinishIsReportedAndTheNextRunIsKept)
{
    const auto manager = std::make_shared<HeldManager>();
    const auto runner = std::make_shared<MigrationRunner>(manager);
    // The callback is also given the runner here, so that a finish report can mark it idle before
    // Run has returned.
    manager->SetCallback(std::make_shared<MigrationEventCallback>(std::make_shared<Eventful<unsigned int>>(),
                                                                  std::make_shared<MigrationStageInfo>(), runner));
    // Launch follows a successful reservation; the reservation is what keeps two callers from
    // launching at once.
    ASSERT_TRUE(runner->TryReserve());
    runner->Launch();
    ASSERT_EQ(manager->reported.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The first run is still blocked inside Run at this point, so idle must come from the finish
    // report and not from the end of the thread's turn.
    EXPECT_TRUE(runner->IsIdle());

    // The next run is reserved and launched while the first one's turn has not ended.
    const bool reserved = runner->TryReserve();
    // Not an ASSERT, because leaving the test here would skip the release below and the first run
    // would wait forever.
    EXPECT_TRUE(reserved);
    if (reserved) runner->Launch();
    manager->release.set_value();
    if (!reserved) return;
    ASSERT_EQ(manager->laterReported.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Two runs show that the first one, ending after the second was reserved, did not discard it.
    EXPECT_EQ(manager->runs.load(), 2);
}

} // namespace
} // namespace cv::mtest
