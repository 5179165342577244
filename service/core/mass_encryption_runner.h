#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/encryption_action_type.h"
#include "encryption.pb.h"

namespace cv {

class Storage;

using corvane_api::MassEncryptionCancellationResult;
using corvane_api::MassEncryptionResult;

// Receives the reports of a mass-encryption job, on the job's thread.
class IMassEncryptionCallback {
public:
    virtual ~IMassEncryptionCallback() = default;
    virtual void ReportStart() = 0;
    virtual void ReportFinish(uint32_t result) = 0;
    virtual void ReportTotalSteps(uint32_t total) = 0;
    virtual void ReportProgress(uint32_t completed, uint32_t total) = 0;
};

class IMassEncryptionManager {
public:
    virtual ~IMassEncryptionManager() = default;
    virtual void SetStorage(std::shared_ptr<Storage> storage) = 0;
    virtual EncryptionActionType GetActionType() = 0;
    virtual void SetActionType(EncryptionActionType action) = 0;
    virtual void SetMandatory(bool mandatory) = 0;
    virtual void SetCallback(std::shared_ptr<IMassEncryptionCallback> callback) = 0;
    virtual MassEncryptionResult Run() = 0;
    // True when this call asked the job to stop.
    virtual bool Cancel() = 0;
    // Clears a stop request before a job is launched, so a stop that comes right after the
    // launch is never lost and none is carried over from an earlier job.
    virtual void PrepareRun() = 0;
};

// State of one job, shared by the manager and the process part.
struct MassEncryptionContext {
    uint32_t processed = 0; // job thread only
    std::atomic<bool> cancelled{false};
};

// The job itself: pages through the letters that still need the action and saves each one
// with the Encrypted flag added or removed; the store does the cryptography.
class MassEncryptionProcess {
public:
    explicit MassEncryptionProcess(std::shared_ptr<MassEncryptionContext> context) : context_(std::move(context)) {}

    void SetCallback(std::shared_ptr<IMassEncryptionCallback> callback) { callback_ = std::move(callback); }
    MassEncryptionResult Run(const std::shared_ptr<Storage>& storage, EncryptionActionType action, bool mandatory);

private:
    MassEncryptionResult ProcessLetters(Storage& storage, EncryptionActionType action, bool mandatory);
    void WriteStatistics(Storage& storage);

    std::shared_ptr<MassEncryptionContext> context_;
    std::shared_ptr<IMassEncryptionCallback> callback_;
};

class MassEncryptionManager : public IMassEncryptionManager {
public:
    MassEncryptionManager();

    void SetStorage(std::shared_ptr<Storage> storage) override;
    EncryptionActionType GetActionType() override;
    void SetActionType(EncryptionActionType action) override;
    void SetMandatory(bool mandatory) override;
    void SetCallback(std::shared_ptr<IMassEncryptionCallback> callback) override;
    MassEncryptionResult Run() override;
    bool Cancel() override;
    void PrepareRun() override;

private:
    std::shared_ptr<Storage> storage_;
    // Read by state queries while the next job is being configured.
    std::atomic<EncryptionActionType> actionType_{ENCRYPTION_ACTION_ENCRYPT};
    bool mandatory_ = false;
    std::shared_ptr<MassEncryptionContext> context_;
    MassEncryptionProcess process_;
};

// Runs one job at a time on a thread of its own, which waits idle between jobs.
class MassEncryptionRunner {
public:
    enum State : uint32_t { Idle = 0, Reserved = 1, Running = 2, Stopping = 3 };

    MassEncryptionRunner();
    // Stops a running job at its next letter and joins the thread.
    ~MassEncryptionRunner();
    MassEncryptionRunner(const MassEncryptionRunner&) = delete;
    MassEncryptionRunner& operator=(const MassEncryptionRunner&) = delete;

    uint32_t GetState() const { return state_.load(); }
    bool TryReserve();
    void Release();
    void SetManager(std::shared_ptr<IMassEncryptionManager> manager);
    void Launch();
    MassEncryptionCancellationResult TryCancel();
    // Asks a running job to stop and waits until the runner is idle again.
    void StopAndWait();
    // The job's end, called by its finish report before the finish is announced: whoever
    // hears the finish sees the runner idle and may start the next job.
    void MarkFinished();

private:
    void ThreadMain();
    void PerformEncryption();

    std::atomic<uint32_t> state_{Idle};
    std::thread thread_;
    std::condition_variable condition_;
    std::mutex mutex_;
    bool stop_ = false;
    std::shared_ptr<IMassEncryptionManager> manager_;
    // Wakes StopAndWait when a job has ended.
    std::condition_variable idleCondition_;
    bool busy_ = false;     // the thread is in a job's turn; guarded by mutex_
    bool finished_ = false; // that job's end was marked; the state may be the next job's
};

} // namespace cv
