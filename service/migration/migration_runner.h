#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "migration.pb.h"

namespace cv {

class IMigrationManager;

// Owns the migration thread: at most one migration runs per process.
class MigrationRunner {
public:
    enum State : int { kIdle = 0, kReserved = 1, kRunning = 2, kStopping = 3 };

    explicit MigrationRunner(std::shared_ptr<IMigrationManager> manager);
    ~MigrationRunner();
    MigrationRunner(const MigrationRunner&) = delete;
    MigrationRunner& operator=(const MigrationRunner&) = delete;

    bool TryReserve();
    void Launch();
    void Release();
    bool IsIdle() const { return state_.load() == kIdle; }
    int GetState() const { return state_.load(); }
    corvane_api::MigrationCancellationResult TryCancel();
    // The run's end, called by its finish report before the finish is announced: whoever
    // hears the finish sees the runner idle and may start the next run.
    void MarkFinished();

    void PerformMigration();

private:
    void ThreadMain();

    std::atomic<int> state_{kIdle};
    std::atomic<bool> finished_{false}; // this run's end was marked; the state may be the next run's
    std::thread thread_;
    std::condition_variable condition_;
    std::mutex mutex_;
    bool stop_ = false;
    std::shared_ptr<IMigrationManager> manager_;
};

// The process-wide runner, made (and its thread started) on first use.
std::shared_ptr<MigrationRunner> GetMigrationRunner();
// Whether the process-wide runner exists; never makes it.
std::shared_ptr<MigrationRunner> FindMigrationRunner();

} // namespace cv
