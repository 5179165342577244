/*
 * Runs migrations one at a time on a thread that lives as long as the runner, with an atomic state
 * deciding who may do what. A caller takes the idle runner with TryReserve, then either wakes the
 * thread with Launch or gives the place back with Release. ThreadMain sleeps until then, runs the
 * manager, and makes sure the state is idle again unless MarkFinished has already done so.
 */
#include "migration/migration_runner.h"

#include <exception>

#include "core/logger.h"
#include "migration/migration_manager.h"

namespace cv {

namespace {

constexpr const char* kMigrationLogName = "corvane_migration";

std::mutex& RunnerMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<MigrationRunner>& RunnerInstance()
{
    static std::shared_ptr<MigrationRunner> runner;
    return runner;
}

} // namespace

MigrationRunner::MigrationRunner(std::shared_ptr<IMigrationManager> manager) : manager_(std::move(manager))
{
    // Started in the body and not in the initializer list: the thread uses the mutex, the
    // condition and the manager, which are declared after thread_ and would not be built yet.
    thread_ = std::thread([this] { ThreadMain(); });
}

MigrationRunner::~MigrationRunner()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    condition_.notify_all();
    if (!IsIdle()) {
        TryCancel();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool MigrationRunner::TryReserve()
{
    int expected = kIdle;
    return state_.compare_exchange_strong(expected, kReserved);
}

void MigrationRunner::Launch()
{
    bool launched = false;
    {
        // The state is atomic, yet it changes under the mutex. Otherwise the change and its notify
        // could fall between the thread's test and its wait, and the wake-up would be lost.
        std::lock_guard lock(mutex_);
        int expected = kReserved;
        launched = state_.compare_exchange_strong(expected, kRunning);
    }
    if (launched) {
        condition_.notify_all();
    }
}

void MigrationRunner::Release()
{
    state_.exchange(kIdle);
}

void MigrationRunner::MarkFinished()
{
    // Set before the state goes idle, because another caller may reserve and launch at once.
    // ThreadMain then finds the mark and leaves the next run's state alone.
    finished_.store(true);
    state_.exchange(kIdle);
}

corvane_api::MigrationCancellationResult MigrationRunner::TryCancel()
{
    int expected = kRunning;
    if (state_.compare_exchange_strong(expected, kStopping)) {
        LOG_INFO("Stopping migration thread...");
        manager_->Cancel();
        return corvane_api::MIGRATION_CANCELLATION_SUCCESS;
    }
    // The failed exchange has put the actual state into expected.
    if (expected == kStopping) {
        LOG_WARNING("Migration thread is already being stopped.");
        return corvane_api::MIGRATION_ALREADY_CANCELLED;
    }
    LOG_WARNING("Migration thread is not running.");
    return corvane_api::MIGRATION_NOT_RUNNING;
}

void MigrationRunner::PerformMigration()
{
    try {
        manager_->Run();
    } catch (const std::exception& e) {
        LOG_ERROR("{}", e.what());
    } catch (...) {
        LOG_ERROR("{}", "Unknown exception");
    }
    LOG_INFO("Migration thread stopped.");
}

void MigrationRunner::ThreadMain()
{
    LogNameScope scope(kMigrationLogName);
    for (;;) {
        bool stop = false;
        {
            std::unique_lock lock(mutex_);
            condition_.wait(lock, [this] {
                const int state = state_.load();
                // kStopping wakes the thread too: a cancel may come before the thread has seen
                // kRunning, and the run must still pass through here to bring the state back to
                // idle.
                return state == kRunning || state == kStopping || stop_;
            });
            stop = stop_;
        }
        if (stop) {
            return;
        }
        finished_.store(false);
        PerformMigration();
        // A run that ended without its finish report is ended here.
        if (!finished_.exchange(false)) {
            state_.exchange(kIdle);
        }
    }
}

std::shared_ptr<MigrationRunner> GetMigrationRunner()
{
    std::lock_guard lock(RunnerMutex());
    auto& runner = RunnerInstance();
    if (!runner) {
        runner = std::make_shared<MigrationRunner>(GetMigrationManager());
    }
    return runner;
}

std::shared_ptr<MigrationRunner> FindMigrationRunner()
{
    std::lock_guard lock(RunnerMutex());
    return RunnerInstance();
}

} // namespace cv
