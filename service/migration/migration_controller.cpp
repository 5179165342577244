/*
 * Starts and stops migration runs and passes their progress on to subscribers. Start reserves the
 * runner, prepares the shared manager and launches the run; the run's reports then come back
 * through MigrationEventCallback, which updates the stage information and produces events on the
 * bus. The controller and the callback share both objects, so GetStageInfo shows the state of the
 * current run.
 */
#include "migration/migration_controller.h"

#include <exception>
#include <mutex>

#include "core/file_utils.h"
#include "core/logger.h"
#include "migration/migration_manager.h"
#include "migration/migration_runner.h"

namespace cv {

namespace {

constexpr const char* kMigrationLogName = "corvane_migration";
constexpr uint32_t kProgressEventStep = 100;

} // namespace

MigrationController::MigrationController()
    : bus_(std::make_shared<Eventful<unsigned int>>()), stageInfo_(std::make_shared<MigrationStageInfo>())
{
}

void MigrationController::AddEventHandler(void* subscriber, EventHandler<unsigned int> handler)
{
    bus_->AddEventHandler(subscriber, std::move(handler));
}

void MigrationController::DelEventHandler(void* subscriber)
{
    bus_->DelEventHandler(subscriber);
}

corvane_api::MigrationProcessState MigrationController::GetProcessState()
{
    const auto runner = FindMigrationRunner();
    // Having no runner counts as idle.
    return runner && !runner->IsIdle() ? corvane_api::IN_PROGRESS : corvane_api::IDLE;
}

std::shared_ptr<MigrationStageInfo> MigrationController::GetStageInfo()
{
    return stageInfo_;
}

MigrationResult MigrationController::Start(const std::string& inputFolder)
{
    LogNameScope scope(kMigrationLogName);
    const auto runner = GetMigrationRunner();
    // The reservation comes before anything touches the manager, which is shared by the whole
    // process: opening storages or setting the callback during a run would replace those in use
    // and clear a pending cancellation. Each exit before Launch has to release it, or later calls
    // would be refused.
    if (!runner->TryReserve()) {
        LOG_ERROR("Migration is already started.");
        return corvane_api::MIGRATION_IS_RUNNING_NOW;
    }
    try {
        const auto manager = GetMigrationManager();
        if (!manager->OpenInputStorage(inputFolder)) {
            LOG_ERROR("Can not start migration: failed to open input storage.");
            runner->Release();
            return corvane_api::INVALID_INPUT_STORAGE;
        }
        if (!manager->OpenOutputStorage(GetPlatformWorkDir())) {
            LOG_ERROR("Can not start migration: failed to open output storage.");
            runner->Release();
            return corvane_api::INVALID_OUTPUT_STORAGE;
        }
        // Set before Launch so that the run's first report already has a receiver.
        manager->SetCallback(std::make_shared<MigrationEventCallback>(bus_, stageInfo_, runner));
    } catch (...) {
        // Covers exceptions from the preparation; the reservation is given back and the caller
        // still gets the exception.
        runner->Release();
        throw;
    }
    runner->Launch();
    return corvane_api::MIGRATION_SUCCESS;
}

corvane_api::MigrationCancellationResult MigrationController::Stop()
{
    LogNameScope scope(kMigrationLogName);
    return GetMigrationRunner()->TryCancel();
}

void MigrationEventCallback::ReportStart()
{
    stageInfo_->Reset();
    bus_->ProduceEvent(corvane_api::MIGRATION_STARTED, 0);
}

void MigrationEventCallback::ReportFinish(MigrationResult result)
{
    stageInfo_->Reset();
    // A runner that was not given or no longer exists is skipped. Stage information and runner are
    // updated before the event, so a subscriber reacting to it finds both already done.
    if (const auto runner = runner_.lock()) {
        runner->MarkFinished();
    }
    bus_->ProduceEvent(corvane_api::MIGRATION_FINISHED, static_cast<unsigned int>(result));
}

void MigrationEventCallback::ReportStageStart(uint32_t tag)
{
    stageInfo_->StartStage(static_cast<int32_t>(tag));
    bus_->ProduceEvent(corvane_api::MIGRATION_STAGE_STARTED, tag);
}

void MigrationEventCallback::ReportStageFinish(uint32_t /*tag*/, MigrationResult /*result*/) {}

void MigrationEventCallback::ReportStageTotalSteps(uint32_t /*tag*/, uint32_t totalSteps)
{
    stageInfo_->SetTotalSteps(totalSteps);
    bus_->ProduceEvent(corvane_api::MIGRATION_STAGE_TOTAL_STEPS, totalSteps);
}

void MigrationEventCallback::ReportStageProgress(uint32_t /*tag*/, uint32_t completedSteps, uint32_t totalSteps)
{
    // The stage information follows each report, while events are limited: with 250 steps reported
    // one by one they come at 100, 200 and 250, the last because the stage is complete.
    stageInfo_->SetCompletedSteps(completedSteps);
    if (completedSteps % kProgressEventStep == 0 || completedSteps == totalSteps) {
        bus_->ProduceEvent(corvane_api::MIGRATION_STAGE_PROGRESS, completedSteps);
    }
}

std::shared_ptr<IMigrationController> GetMigrationController()
{
    static std::once_flag once;
    static std::shared_ptr<IMigrationController> controller;
    // Callers arriving together wait for a single construction; if it throws, the next call tries
    // again.
    std::call_once(once, [] { controller = std::make_shared<MigrationController>(); });
    return controller;
}

} // namespace cv
