#pragma once

#include <memory>
#include <mutex>

#include "core/encryption_action_type.h"
#include "core/eventful.h"
#include "core/mass_encryption_runner.h"
#include "core/progress.h"
#include "encryption.pb.h"

namespace cv {

class Storage;

using corvane_api::MassEncryptionProcessState;

class IMassEncryptionController : public IEventConsumer<unsigned int> {
public:
    ~IMassEncryptionController() override = default;
    void AddEventHandler(void* subscriber, EventHandler<unsigned int> handler) override = 0;
    void DelEventHandler(void* subscriber) override = 0;
    virtual MassEncryptionProcessState GetProcessState() = 0;
    virtual std::shared_ptr<MassEncryptionProcessInfo> GetProcessInfo() = 0;
    // 0 when the job was launched (its outcome comes as MASS_ENCRYPTION_FINISHED), 2 when one
    // is already reserved, running or stopping.
    virtual MassEncryptionResult Start(std::shared_ptr<Storage> storage, EncryptionActionType action,
                                       bool mandatory) = 0;
    virtual MassEncryptionCancellationResult Stop() = 0;
    // Stops a running job and waits until it has ended; for shutdown.
    virtual void StopAndWait() = 0;
};

// Turns a job's reports into the events 21 to 24 and the process info.
class MassEncryptionEventCallback : public IMassEncryptionCallback {
public:
    // `runner`, when given, is marked finished before the finish is announced.
    MassEncryptionEventCallback(std::shared_ptr<Eventful<unsigned int>> bus,
                                std::shared_ptr<MassEncryptionProcessInfo> processInfo,
                                std::weak_ptr<MassEncryptionRunner> runner = {})
        : bus_(std::move(bus)), processInfo_(std::move(processInfo)), runner_(std::move(runner))
    {
    }

    void ReportStart() override;
    void ReportFinish(uint32_t result) override;
    void ReportTotalSteps(uint32_t total) override;
    void ReportProgress(uint32_t completed, uint32_t total) override;

private:
    std::shared_ptr<Eventful<unsigned int>> bus_;
    std::shared_ptr<MassEncryptionProcessInfo> processInfo_;
    std::weak_ptr<MassEncryptionRunner> runner_; // weak: the runner owns the manager that holds this
};

class MassEncryptionController : public IMassEncryptionController {
public:
    MassEncryptionController();
    ~MassEncryptionController() override;
    MassEncryptionController(const MassEncryptionController&) = delete;
    MassEncryptionController& operator=(const MassEncryptionController&) = delete;

    void AddEventHandler(void* subscriber, EventHandler<unsigned int> handler) override;
    void DelEventHandler(void* subscriber) override;
    MassEncryptionProcessState GetProcessState() override;
    std::shared_ptr<MassEncryptionProcessInfo> GetProcessInfo() override;
    MassEncryptionResult Start(std::shared_ptr<Storage> storage, EncryptionActionType action, bool mandatory) override;
    MassEncryptionCancellationResult Stop() override;
    void StopAndWait() override;

private:
    std::shared_ptr<MassEncryptionRunner> Runner(bool create);

    std::shared_ptr<Eventful<unsigned int>> bus_;
    std::shared_ptr<MassEncryptionProcessInfo> processInfo_;
    std::shared_ptr<IMassEncryptionManager> manager_;
    std::shared_ptr<MassEncryptionRunner> runner_;
    std::mutex runnerMutex_; // guards the creation of the runner
};

// The process-wide controller, created at the first call.
std::shared_ptr<IMassEncryptionController> GetMassEncryptionController();

} // namespace cv
