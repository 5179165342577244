/*
 * Starts, stops and reports on mass-encryption jobs for the whole process. Start reserves the
 * runner, sets up the shared manager and launches; the job then reports from the runner's thread
 * through MassEncryptionEventCallback, which updates the shared process info and raises events on
 * the bus. Setup has to sit between TryReserve and Launch, since the reservation is what keeps a
 * second Start away from the manager.
 */
#include "core/mass_encryption_controller.h"

#include <exception>

#include "core/logger.h"
#include "store/storage.h"

namespace cv {

namespace {

constexpr const char* kEncryptionLogName = "corvane_encryption";
// Thins the progress events: a run of 120 letters announces 50, 100 and, as the last step, 120.
constexpr uint32_t kProgressStep = 50;

} // namespace

// ---- MassEncryptionEventCallback --------------------------------------------

void MassEncryptionEventCallback::ReportStart()
{
    processInfo_->Reset();
    bus_->ProduceEvent(corvane_api::MASS_ENCRYPTION_STARTED, 0);
}

void MassEncryptionEventCallback::ReportFinish(uint32_t result)
{
    processInfo_->Reset();
    // While the runner is being destroyed this weak pointer has already expired, so the marking is
    // skipped and only the event goes out.
    if (const auto runner = runner_.lock()) {
        runner->MarkFinished();
    }
    bus_->ProduceEvent(corvane_api::MASS_ENCRYPTION_FINISHED, result);
}

void MassEncryptionEventCallback::ReportTotalSteps(uint32_t total)
{
    processInfo_->SetTotalSteps(total);
    bus_->ProduceEvent(corvane_api::MASS_ENCRYPTION_TOTAL_STEPS, total);
}

void MassEncryptionEventCallback::ReportProgress(uint32_t completed, uint32_t total)
{
    // The stored count moves with each report; only the event below is thinned.
    processInfo_->SetCompletedSteps(completed);
    if (completed % kProgressStep == 0 || completed == total) {
        bus_->ProduceEvent(corvane_api::MASS_ENCRYPTION_PROGRESS, completed);
    }
}

// ---- MassEncryptionController -----------------------------------------------

MassEncryptionController::MassEncryptionController()
    : bus_(std::make_shared<Eventful<unsigned int>>()), processInfo_(std::make_shared<MassEncryptionProcessInfo>()),
      manager_(std::make_shared<MassEncryptionManager>())
{
}

MassEncryptionController::~MassEncryptionController()
{
    // The runner first: its job still reports to the bus.
    runner_.reset();
}

// Hands out a shared copy, so callers use the runner without holding runnerMutex_. With `create`
// false the result may be null, which spares a state query or a shutdown from starting a thread.
std::shared_ptr<MassEncryptionRunner> MassEncryptionController::Runner(bool create)
{
    std::lock_guard lock(runnerMutex_);
    if (!runner_ && create) {
        runner_ = std::make_shared<MassEncryptionRunner>();
    }
    return runner_;
}

void MassEncryptionController::AddEventHandler(void* subscriber, EventHandler<unsigned int> handler)
{
    bus_->AddEventHandler(subscriber, std::move(handler));
}

void MassEncryptionController::DelEventHandler(void* subscriber)
{
    bus_->DelEventHandler(subscriber);
}

MassEncryptionProcessState MassEncryptionController::GetProcessState()
{
    auto runner = Runner(false);
    if (!runner || runner->GetState() == MassEncryptionRunner::Idle) {
        return corvane_api::MASS_ENCRYPTION_PROCESS_IDLE;
    }
    // Read only past the idle check, because the manager keeps the last job's action after that
    // job has ended.
    switch (manager_->GetActionType()) {
        case ENCRYPTION_ACTION_ENCRYPT: return corvane_api::MASS_ENCRYPTION_PROCESS_IN_PROGRESS;
        case ENCRYPTION_ACTION_DECRYPT: return corvane_api::MASS_DECRYPTION_PROCESS_IN_PROGRESS;
        default: return corvane_api::MASS_ENCRYPTION_PROCESS_IDLE;
    }
}

std::shared_ptr<MassEncryptionProcessInfo> MassEncryptionController::GetProcessInfo()
{
    return processInfo_;
}

MassEncryptionResult MassEncryptionController::Start(std::shared_ptr<Storage> storage, EncryptionActionType action,
                                                     bool mandatory)
{
    LogNameScope scope(kEncryptionLogName);
    auto runner = Runner(true);
    if (!runner->TryReserve()) {
        LOG_ERROR("Encryption is already started.");
        return corvane_api::MASS_ENCRYPTION_IS_RUNNING_NOW;
    }
    try {
        manager_->SetStorage(std::move(storage));
        manager_->SetActionType(action);
        manager_->SetMandatory(mandatory);
        manager_->SetCallback(std::make_shared<MassEncryptionEventCallback>(bus_, processInfo_, runner));
        manager_->PrepareRun();
        runner->SetManager(manager_);
        // From here on the job's thread may be reading the manager, so all setup comes before this
        // call.
        runner->Launch();
    } catch (...) {
        // Gives the reservation back; a state left at Reserved would make each later Start answer
        // that a job is running.
        runner->Release();
        throw;
    }
    return corvane_api::MASS_ENCRYPTION_SUCCESS;
}

MassEncryptionCancellationResult MassEncryptionController::Stop()
{
    LogNameScope scope(kEncryptionLogName);
    // Creates the runner if need be, so a Stop before the first Start gets its answer,
    // MASS_ENCRYPTION_NOT_RUNNING, from TryCancel as well.
    return Runner(true)->TryCancel();
}

void MassEncryptionController::StopAndWait()
{
    auto runner = Runner(false);
    if (runner) {
        LogNameScope scope(kEncryptionLogName);
        runner->StopAndWait();
    }
}

std::shared_ptr<IMassEncryptionController> GetMassEncryptionController()
{
    static std::once_flag once;
    static std::shared_ptr<IMassEncryptionController> controller;
    std::call_once(once, [] { controller = std::make_shared<MassEncryptionController>(); });
    return controller;
}

} // namespace cv
