/*
 * Runs mass encryption and decryption jobs against a test store and checks what they report and
 * what they leave behind. The fixture ties together a store, a controller and an event recorder: a
 * test adds drafts, starts a job, waits on the recorder for the finish event, then compares
 * events, letter counts and two stored parameters. Recorded events pile up for the whole test, so
 * a second job is awaited by the number of finishes, not by the next one. The runner test leaves
 * the fixture to hold a stub manager's job open, and the last test races calls for the shared
 * controller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/mass_encryption_controller.h"
#include "core_test_env.h"

namespace {

using cv::MassEncryptionController;
using cvtest::EventRecorder;
using cvtest::Events;
using cvtest::TestStore;

constexpr int kStarted = corvane_api::MASS_ENCRYPTION_STARTED;
constexpr int kTotal = corvane_api::MASS_ENCRYPTION_TOTAL_STEPS;
constexpr int kProgress = corvane_api::MASS_ENCRYPTION_PROGRESS;
constexpr int kFinished = corvane_api::MASS_ENCRYPTION_FINISHED;
// Expected values in the tests below: 0 after a job that was not mandatory, 1 after a mandatory
// job that was cancelled or failed, 2 after a mandatory job that succeeded.
constexpr const char* kMandatoryKey = "encryption.mandatory_state";
// Belongs to the latest job alone and is not a running total, as the restart after a cancelled job
// shows further down.
constexpr const char* kStatsKey = "encryption.stats.successfully_processed_letters";

// Asks for at least this many finishes, so a wait still ends if one more arrives between two
// checks.
bool Finished(const Events& events, size_t jobs = 1)
{
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first == kFinished; }) >=
           static_cast<long>(jobs);
}

// Searches from the back so that the newest finish wins when several jobs were recorded. Without a
// finish it returns a value that no test expects as a result.
uint32_t LastResult(const Events& events)
{
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->first == kFinished) return it->second;
    }
    return 0xFFFFFFFF;
}

class MassEncryptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cvtest::VpnNetwork::Get().SetState(true, true);
        controller_ = std::make_shared<MassEncryptionController>();
        Subscribe(&recorder_);
    }

    // Members are destroyed in reverse order, so recorder_ would go before controller_, whose
    // handlers hold its raw address. Dropping the controller here keeps the recorder alive for as
    // long as events may come.
    void TearDown() override { controller_.reset(); }

    // The recorder's address travels through the handler as void*, so the cast must name exactly
    // the type passed in. Whatever extra captures by reference has to outlive the events it may
    // still receive.
    void Subscribe(EventRecorder* recorder, std::function<void(int, uint32_t)> extra = {})
    {
        controller_->AddEventHandler(recorder, [extra](void* self, cv::EventType type, const unsigned int& value) {
            static_cast<EventRecorder*>(self)->Push(type, value);
            // Calling an empty std::function throws, and the default extra is empty.
            if (extra) extra(type, value);
        });
    }

    // Starts a job and waits for its end; returns the job's result.
    uint32_t RunJob(cv::EncryptionActionType action, bool mandatory, size_t jobsBefore = 0)
    {
        // Whoever heard the last finish may start the next job at once.
        EXPECT_EQ(controller_->GetProcessState(), corvane_api::MASS_ENCRYPTION_PROCESS_IDLE);
        // ASSERT macros return without a value and so cannot be used in a function that returns
        // one. A failed expectation here therefore does not stop the job from being awaited.
        EXPECT_EQ(controller_->Start(store_.storage, action, mandatory), corvane_api::MASS_ENCRYPTION_SUCCESS);
        // jobsBefore is the number of finishes already recorded in this test. For a second job it
        // must be 1, so that two are required; with 0 the first job's finish would end the wait at
        // once and its old result would be returned.
        EXPECT_TRUE(
            recorder_.WaitFor([&](const Events& e) { return Finished(e, jobsBefore + 1); }, std::chrono::seconds(60)));
        return LastResult(recorder_.Events());
    }

    TestStore store_;
    std::shared_ptr<MassEncryptionController> controller_;
    EventRecorder recorder_;
};

struct JobCase {
    // Becomes part of the generated test name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    cv::EncryptionActionType action;
    int letters;
    bool mandatory;
    std::vector<uint32_t> progress; // values of the progress events, in order
    int mandatoryStateAfter;
};

class MassEncryptionJobTest : public MassEncryptionTest, public ::testing::WithParamInterface<JobCase> {};

// Compares the whole event list, so a missing, extra or misplaced event fails. Progress is
// expected at each multiple of 50 and at the last letter, without repeating it: 120 letters give
// 50, 100, 120, while 100 give 50, 100 and an empty job gives none.
TEST_P(MassEncryptionJobTest, ReportsStartTotalThinnedProgressAndFinish)
{
    const JobCase& c = GetParam();
    const bool decrypt = c.action == cv::ENCRYPTION_ACTION_DECRYPT;
    // The last argument makes the drafts encrypted, so a decrypt job starts from encrypted letters
    // and an encrypt job from plain ones.
    cvtest::AddDrafts(*store_.storage, c.letters, "job", decrypt);
    // Letters of the other kind are left alone.
    cvtest::AddDrafts(*store_.storage, 3, "other", !decrypt);

    ASSERT_EQ(RunJob(c.action, c.mandatory), corvane_api::MASS_ENCRYPTION_SUCCESS);

    Events expected{{kStarted, 0}, {kTotal, static_cast<uint32_t>(c.letters)}};
    for (uint32_t value : c.progress) expected.emplace_back(kProgress, value);
    expected.emplace_back(kFinished, corvane_api::MASS_ENCRYPTION_SUCCESS);
    EXPECT_EQ(recorder_.Events(), expected);

    auto& storage = *store_.storage;
    // The three other letters were in the target state from the start, so they count here but not
    // in the total or the statistics. Encrypt120 ends with 123 encrypted letters and 120 in the
    // statistics.
    EXPECT_EQ(decrypt ? cvtest::PlainCount(storage) : cvtest::EncryptedCount(storage),
              static_cast<uint64_t>(c.letters + 3));
    EXPECT_EQ(storage.GetParameter(kStatsKey), c.letters);
    EXPECT_EQ(storage.GetParameter(kMandatoryKey), c.mandatoryStateAfter);
    // By the time the finish is heard, the counters are back at their starting values, even after
    // a job of 201 letters.
    EXPECT_EQ(controller_->GetProcessInfo()->GetTotalSteps(), 1u);
    EXPECT_EQ(controller_->GetProcessInfo()->GetCompletedSteps(), 0u);
    EXPECT_TRUE(cvtest::Eventually(
        [&] { return controller_->GetProcessState() == corvane_api::MASS_ENCRYPTION_PROCESS_IDLE; }));
}

// The sizes sit around the progress step of 50: nothing at all, one below the step, an exact
// multiple, a remainder of 20, and 201, where the last event follows the one for 200 by a single
// letter.
INSTANTIATE_TEST_SUITE_P(
    Jobs, MassEncryptionJobTest,
    ::testing::Values(JobCase{"EmptyMandatory", cv::ENCRYPTION_ACTION_ENCRYPT, 0, true, {}, 2},
                      JobCase{"Encrypt120", cv::ENCRYPTION_ACTION_ENCRYPT, 120, false, {50, 100, 120}, 0},
                      JobCase{"Encrypt100Mandatory", cv::ENCRYPTION_ACTION_ENCRYPT, 100, true, {50, 100}, 2},
                      JobCase{"Encrypt49", cv::ENCRYPTION_ACTION_ENCRYPT, 49, false, {49}, 0},
                      JobCase{"Decrypt120", cv::ENCRYPTION_ACTION_DECRYPT, 120, false, {50, 100, 120}, 0},
                      JobCase{"Decrypt201", cv::ENCRYPTION_ACTION_DECRYPT, 201, false, {50, 100, 150, 200, 201}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MassEncryptionTest, LoadedLettersKeepTheirTextsThroughEncryptionAndDecryption)
{
    const auto ids = cvtest::AddDrafts(*store_.storage, 5, "text");
    ASSERT_EQ(RunJob(cv::ENCRYPTION_ACTION_ENCRYPT, false), 0u);
    for (size_t i = 0; i < ids.size(); ++i) {
        auto letter = store_.storage->GetLetter(ids[i]);
        ASSERT_TRUE(letter);
        EXPECT_TRUE(letter->IsEncrypted());
        // The letter is encrypted in the store, yet reading it gives the original text. The index
        // works because ids come back in the order in which the drafts were numbered.
        EXPECT_EQ(letter->GetMessage().text, "Body of text " + std::to_string(i));
    }
    // Nothing of the plain bodies is left in the database file's letter rows.
    {
        // Reads the rows directly over a second, read-only connection. GetLetter would not do,
        // since it returns readable text whether or not the row is encrypted.
        SQLite::Database db(store_.DbPath(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT COUNT(*) FROM letters WHERE message LIKE '%Body of text%'");
        ASSERT_TRUE(query.executeStep());
        EXPECT_EQ(query.getColumn(0).getInt(), 0);
    }
    ASSERT_EQ(RunJob(cv::ENCRYPTION_ACTION_DECRYPT, false, 1), 0u);
    for (uint32_t id : ids) {
        auto letter = store_.storage->GetLetter(id);
        ASSERT_TRUE(letter);
        EXPECT_FALSE(letter->IsEncrypted());
    }
}

TEST_F(MassEncryptionTest, ProcessStateFollowsTheJobAndASecondStartIsRefused)
{
    EXPECT_EQ(controller_->GetProcessState(), corvane_api::MASS_ENCRYPTION_PROCESS_IDLE);
    // The checks up to the refused start need the first job to be still running, so it has to have
    // enough letters to keep it busy.
    cvtest::AddDrafts(*store_.storage, 300, "state");
    cvtest::LogTail log;

    ASSERT_EQ(controller_->Start(store_.storage, cv::ENCRYPTION_ACTION_ENCRYPT, false), 0);
    EXPECT_EQ(controller_->GetProcessState(), corvane_api::MASS_ENCRYPTION_PROCESS_IN_PROGRESS);
    // A refused start must not report a finish of its own: the later wait for two finishes would
    // then end before the decrypt job is done.
    EXPECT_EQ(controller_->Start(store_.storage, cv::ENCRYPTION_ACTION_DECRYPT, false),
              corvane_api::MASS_ENCRYPTION_IS_RUNNING_NOW);
    EXPECT_EQ(controller_->GetProcessState(), corvane_api::MASS_ENCRYPTION_PROCESS_IN_PROGRESS);
    ASSERT_TRUE(recorder_.WaitFor([](const Events& e) { return Finished(e); }, std::chrono::seconds(60)));
    EXPECT_EQ(LastResult(recorder_.Events()), 0u);
    EXPECT_GE(cvtest::CountLogLines("corvane_encryption", "ERROR", "Encryption is already started."), 1u);
    // Idle as soon as the finish is heard; the job's thread logs its end after it.
    EXPECT_EQ(controller_->GetProcessState(), corvane_api::MASS_ENCRYPTION_PROCESS_IDLE);
    EXPECT_TRUE(cvtest::Eventually(
        [] { return cvtest::CountLogLines("corvane_encryption", "INFO", "Encryption thread stopped.") >= 1; }));
    ASSERT_EQ(controller_->Start(store_.storage, cv::ENCRYPTION_ACTION_DECRYPT, false), 0);
    // The in-progress state also tells the direction; a decrypt job has its own value, apart from
    // the one checked for encryption.
    EXPECT_EQ(controller_->GetProcessState(), corvane_api::MASS_DECRYPTION_PROCESS_IN_PROGRESS);
    ASSERT_TRUE(recorder_.WaitFor([](const Events& e) { return Finished(e, 2); }, std::chrono::seconds(60)));
    EXPECT_EQ(cvtest::PlainCount(*store_.storage), 300u);
}

TEST_F(MassEncryptionTest, StopWithoutAJobIsNotRunning)
{
    EXPECT_EQ(controller_->Stop(), corvane_api::MASS_ENCRYPTION_NOT_RUNNING);
    EXPECT_GE(cvtest::CountLogLines("corvane_encryption", "WARNING", "Encryption thread is not running."), 1u);
}

TEST_F(MassEncryptionTest, StopRightAfterStartIsNeverLost)
{
    cvtest::AddDrafts(*store_.storage, 200, "stop");
    ASSERT_EQ(controller_->Start(store_.storage, cv::ENCRYPTION_ACTION_ENCRYPT, true), 0);
    // The job's thread may not have begun its work yet. The request must hold until it does, so
    // the result is cancelled however early the stop came.
    EXPECT_EQ(controller_->Stop(), corvane_api::MASS_ENCRYPTION_CANCELLATION_SUCCESS);
    // Both answers are right, depending on timing: the job may still be ending with its
    // cancellation pending, or it may have finished between the two calls.
    const auto second = controller_->Stop();
    EXPECT_TRUE(second == corvane_api::MASS_ENCRYPTION_ALREADY_CANCELLED ||
                second == corvane_api::MASS_ENCRYPTION_NOT_RUNNING);
    ASSERT_TRUE(recorder_.WaitFor([](const Events& e) { return Finished(e); }, std::chrono::seconds(60)));
    EXPECT_EQ(LastResult(recorder_.Events()), corvane_api::MASS_ENCRYPTION_CANCELLED);

    auto& storage = *store_.storage;
    const int32_t saved = storage.GetParameter(kStatsKey);
    // How many letters were saved before the stop depends on timing, so there is only an upper
    // bound. What must hold exactly is that the statistics agree with the letters really
    // encrypted.
    EXPECT_LT(saved, 200);
    EXPECT_EQ(cvtest::EncryptedCount(storage), static_cast<uint64_t>(saved));
    // A cancelled mandatory job leaves its state open at 1; the complete run below moves it to 2.
    EXPECT_EQ(storage.GetParameter(kMandatoryKey), 1);
    EXPECT_GE(cvtest::CountLogLines("corvane_encryption", "INFO", "Stopping encryption thread..."), 1u);

    // The stop stays with the job it was meant for: the next one handles the rest.
    ASSERT_TRUE(cvtest::Eventually(
        [&] { return controller_->GetProcessState() == corvane_api::MASS_ENCRYPTION_PROCESS_IDLE; }));
    ASSERT_EQ(RunJob(cv::ENCRYPTION_ACTION_ENCRYPT, true, 1), corvane_api::MASS_ENCRYPTION_SUCCESS);
    EXPECT_EQ(cvtest::EncryptedCount(storage), 200u);
    // Each job writes its own count. If the first one saved 50 letters, this one must report 150
    // although 200 are now encrypted.
    EXPECT_EQ(storage.GetParameter(kStatsKey), 200 - saved);
    EXPECT_EQ(storage.GetParameter(kMandatoryKey), 2);
}

TEST_F(MassEncryptionTest, StopDuringTheJobLeavesSavedLettersAndReportsTheStoppingStep)
{
    cvtest::AddDrafts(*store_.storage, 300, "midway");
    // Set in an event handler and read by the test, hence atomic. The value -1 means that the
    // handler has not stored an answer yet.
    std::atomic<int> stopResult{-1};
    EventRecorder stopper;
    Subscribe(&stopper, [&](int type, uint32_t value) {
        // Stop is called from inside an event handler, so it has to return without waiting for
        // that handler to end. The value 50 is the first progress report of this job.
        if (type == kProgress && value == 50) stopResult = controller_->Stop();
    });
    ASSERT_EQ(controller_->Start(store_.storage, cv::ENCRYPTION_ACTION_ENCRYPT, false), 0);
    ASSERT_TRUE(recorder_.WaitFor([](const Events& e) { return Finished(e); }, std::chrono::seconds(60)));
    EXPECT_EQ(stopResult.load(), corvane_api::MASS_ENCRYPTION_CANCELLATION_SUCCESS);
    EXPECT_EQ(LastResult(recorder_.Events()), corvane_api::MASS_ENCRYPTION_CANCELLED);
    const int32_t saved = store_.storage->GetParameter(kStatsKey);
    // The 50 letters already reported must be saved. The job may handle some more before it
    // notices the stop, so the exact number is left open, but it must not reach the end.
    EXPECT_GE(saved, 50);
    EXPECT_LT(saved, 300);
    EXPECT_EQ(cvtest::EncryptedCount(*store_.storage), static_cast<uint64_t>(saved));
}

TEST_F(MassEncryptionTest, StopAfterTheLastLetterIsNotCarriedIntoTheNextJob)
{
    cvtest::AddDrafts(*store_.storage, 60, "late");
    std::atomic<int> stopResult{-1};
    EventRecorder stopper;
    Subscribe(&stopper, [&](int type, uint32_t value) {
        // With 60 letters the progress values are 50 and 60, so this stop arrives when no letter
        // is left to handle. The job therefore still counts as a success.
        if (type == kProgress && value == 60) stopResult = controller_->Stop();
    });
    ASSERT_EQ(RunJob(cv::ENCRYPTION_ACTION_ENCRYPT, false), corvane_api::MASS_ENCRYPTION_SUCCESS);
    // Hearing the finish on recorder_ does not prove that the other handler has stored its answer,
    // so that is awaited separately.
    ASSERT_TRUE(cvtest::Eventually([&] { return stopResult.load() != -1; }));
    EXPECT_TRUE(stopResult == corvane_api::MASS_ENCRYPTION_CANCELLATION_SUCCESS ||
                stopResult == corvane_api::MASS_ENCRYPTION_NOT_RUNNING);

    ASSERT_TRUE(cvtest::Eventually(
        [&] { return controller_->GetProcessState() == corvane_api::MASS_ENCRYPTION_PROCESS_IDLE; }));
    // A stop left over from the first job would cancel this one and leave letters encrypted.
    ASSERT_EQ(RunJob(cv::ENCRYPTION_ACTION_DECRYPT, false, 1), corvane_api::MASS_ENCRYPTION_SUCCESS);
    EXPECT_EQ(cvtest::PlainCount(*store_.storage), 60u);
}

TEST_F(MassEncryptionTest, DecryptionThatCannotDecryptSomeLettersFailsButHandlesTheRest)
{
    const auto ids = cvtest::AddDrafts(*store_.storage, 150, "tampered", true);
    // The first letter in row order: every later page would start in front of it.
    cvtest::TamperLetterBody(store_.DbPath(), ids.front());

    // One unreadable letter makes the whole job fail, but only after the other 149 are decrypted.
    // The mandatory state stays at 1, as after a cancelled job.
    EXPECT_EQ(RunJob(cv::ENCRYPTION_ACTION_DECRYPT, true), corvane_api::MASS_ENCRYPTION_FAILED);
    auto& storage = *store_.storage;
    EXPECT_EQ(cvtest::PlainCount(storage), 149u);
    EXPECT_EQ(cvtest::EncryptedCount(storage), 1u);
    EXPECT_EQ(storage.GetParameter(kStatsKey), 149);
    EXPECT_EQ(storage.GetParameter(kMandatoryKey), 1);
    EXPECT_GE(cvtest::CountLogLines("corvane_encryption", "ERROR", "letters could not be loaded for decryption"), 1u);
}

TEST_F(MassEncryptionTest, AnExceptionInTheJobStillFinishesIt)
{
    // A missing storage is not refused by Start; the job itself fails on it. That is why the start
    // event is followed directly by the finish, with no total in between.
    ASSERT_EQ(controller_->Start(nullptr, cv::ENCRYPTION_ACTION_ENCRYPT, false), 0);
    ASSERT_TRUE(recorder_.WaitFor([](const Events& e) { return Finished(e); }));
    EXPECT_EQ(recorder_.Events(), (Events{{kStarted, 0}, {kFinished, corvane_api::MASS_ENCRYPTION_FAILED}}));
    EXPECT_GE(cvtest::CountLogLines("corvane_encryption", "ERROR", "Mass encryption has no storage"), 1u);

    // The runner is free again.
    ASSERT_TRUE(cvtest::Eventually(
        [&] { return controller_->GetProcessState() == corvane_api::MASS_ENCRYPTION_PROCESS_IDLE; }));
    cvtest::AddDrafts(*store_.storage, 2, "after");
    // The failed job recorded a finish too, so it counts as one job before this one.
    EXPECT_EQ(RunJob(cv::ENCRYPTION_ACTION_ENCRYPT, false, 1), corvane_api::MASS_ENCRYPTION_SUCCESS);
}

TEST_F(MassEncryptionTest, UserSavesDuringTheJobAreKeptAndTheJobsLettersAllHandled)
{
    const auto ids = cvtest::AddDrafts(*store_.storage, 250, "job");
    ASSERT_EQ(controller_->Start(store_.storage, cv::ENCRYPTION_ACTION_ENCRYPT, false), 0);
    std::vector<uint32_t> added;
    // Saves from a second thread while the job is using the same storage. The vector needs no
    // lock, because the test reads it only after the join.
    std::thread user([&] { added = cvtest::AddDrafts(*store_.storage, 80, "user"); });
    user.join();
    ASSERT_TRUE(recorder_.WaitFor([](const Events& e) { return Finished(e); }, std::chrono::seconds(60)));
    EXPECT_EQ(LastResult(recorder_.Events()), corvane_api::MASS_ENCRYPTION_SUCCESS);
    for (uint32_t id : ids) {
        auto letter = store_.storage->GetLetter(id);
        ASSERT_TRUE(letter) << id;
        EXPECT_TRUE(letter->IsEncrypted()) << id;
    }
    EXPECT_EQ(added.size(), 80u);
    EXPECT_EQ(store_.storage->GetLettersCount(), 330u);
    // The job may or may not have picked up some of the user's 80 drafts, so the number encrypted
    // can lie anywhere from 250 to 330. It has to match the job's own count in either case.
    EXPECT_EQ(cvtest::EncryptedCount(*store_.storage), static_cast<uint64_t>(store_.storage->GetParameter(kStatsKey)));
}

TEST_F(MassEncryptionTest, DestroyingTheControllerStopsARunningJob)
{
    cvtest::AddDrafts(*store_.storage, 300, "exit");
    ASSERT_EQ(controller_->Start(store_.storage, cv::ENCRYPTION_ACTION_ENCRYPT, false), 0);
    // Drops the test's pointer in the middle of the job. The recorder and the store are still
    // alive here, and the later reset in TearDown finds an empty pointer and does nothing.
    controller_.reset();
    auto& storage = *store_.storage;
    EXPECT_EQ(cvtest::EncryptedCount(storage) + cvtest::PlainCount(storage), 300u);
}

// A manager whose first job reports its finish and then waits to be let go, as a job does
// between its finish report and the end of its thread's turn; later jobs end at once.
class HeldManager : public cv::IMassEncryptionManager {
public:
    void SetStorage(std::shared_ptr<cv::Storage>) override {}
    cv::EncryptionActionType GetActionType() override { return cv::ENCRYPTION_ACTION_ENCRYPT; }
    void SetActionType(cv::EncryptionActionType) override {}
    void SetMandatory(bool) override {}
    void SetCallback(std::shared_ptr<cv::IMassEncryptionCallback> callback) override
    {
        callback_ = std::move(callback);
    }
    // Reports the finish before returning, which lets the test look at the runner while the turn
    // is still on. The first run then blocks until release is set. A third run would throw,
    // because laterReported can be set only once.
    cv::MassEncryptionResult Run() override
    {
        // Keeps this run's own number, since the shared counter may move on while the run is held.
        const int run = ++runs;
        callback_->ReportFinish(corvane_api::MASS_ENCRYPTION_SUCCESS);
        if (run == 1) {
            reported.set_value();
            release.get_future().wait();
        } else {
            laterReported.set_value();
        }
        return corvane_api::MASS_ENCRYPTION_SUCCESS;
    }
    // Accepts the request but does not wake a held run; only release does that.
    bool Cancel() override { return true; }
    void PrepareRun() override {}

    std::atomic<int> runs{0};
    // One-shot signals: the first two go from Run to the test, release goes the other way. Each
    // promise gives out its future once, so a manager serves a single test.
    std::promise<void> reported;
    std::promise<void> laterReported;
    std::promise<void> release;

private:
    std::shared_ptr<cv::IMassEncryptionCallback> callback_;
};

// Whoever hears a finish finds the runner idle and may start the next job at once; the ending
// turn of the finished job leaves that next job alone, and a shutdown waits for the whole turn.
TEST(MassEncryptionRunnerTest, AFinishedJobIsIdleWhenItsFinishIsReportedAndTheNextJobIsKept)
{
    const auto manager = std::make_shared<HeldManager>();
    const auto runner = std::make_shared<cv::MassEncryptionRunner>();
    // The callback is given the runner because reporting the finish is what turns it idle, before
    // Run has returned.
    manager->SetCallback(std::make_shared<cv::MassEncryptionEventCallback>(
        std::make_shared<cv::Eventful<unsigned int>>(), std::make_shared<cv::MassEncryptionProcessInfo>(), runner));
    runner->SetManager(manager);
    // A job is launched only after a successful reservation; the second job below keeps to the
    // same order.
    ASSERT_TRUE(runner->TryReserve());
    runner->Launch();
    ASSERT_EQ(manager->reported.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The signal is set after ReportFinish has returned, so this check cannot come too early.
    EXPECT_EQ(runner->GetState(), cv::MassEncryptionRunner::Idle);

    // A shutdown while the finished job's turn is still on waits for that turn.
    std::atomic<bool> waited{false};
    std::thread shutdown([&] {
        runner->StopAndWait();
        waited = true;
    });
    const bool reserved = runner->TryReserve();
    // Must not be an ASSERT: returning here would destroy a thread that is still joinable, which
    // terminates the process, and would leave the first run blocked.
    EXPECT_TRUE(reserved);
    if (reserved) runner->Launch();
    // The first run is still held, so a shutdown that had already returned would not have waited
    // for its turn.
    EXPECT_FALSE(waited.load());
    // Has to come before the join, since the shutdown thread is waiting for the turn that this
    // lets go.
    manager->release.set_value();
    shutdown.join();
    if (!reserved) return;
    ASSERT_EQ(manager->laterReported.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Exactly two runs: the next job was neither dropped by the ending turn or the shutdown nor
    // run twice.
    EXPECT_EQ(manager->runs.load(), 2);
}

TEST(MassEncryptionControllerTest, TheProcessWideControllerIsMadeOnce)
{
    std::vector<std::shared_ptr<cv::IMassEncryptionController>> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The vector has its full size beforehand and each thread writes only its own element, so
        // no lock is needed. The index is captured by value because the loop goes on changing it.
        threads.emplace_back([&seen, i] { seen[i] = cv::GetMassEncryptionController(); });
    }
    for (auto& t : threads) t.join();
    // Compares addresses, so all threads must have got the same object. The check after the loop
    // rules out eight equal null pointers.
    for (const auto& c : seen) EXPECT_EQ(c, seen.front());
    EXPECT_TRUE(seen.front());
}

} // namespace
