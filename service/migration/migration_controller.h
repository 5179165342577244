#pragma once

#include <memory>
#include <string>

#include "core/eventful.h"
#include "core/progress.h"
#include "migration.pb.h"
#include "migration/migration_callback.h"

namespace cv {

class MigrationRunner;

class IMigrationController : public IEventConsumer<unsigned int> {
public:
    ~IMigrationController() override = default;

    virtual corvane_api::MigrationProcessState GetProcessState() = 0;
    virtual std::shared_ptr<MigrationStageInfo> GetStageInfo() = 0;
    // 0 when the migration was launched (its outcome comes as MIGRATION_FINISHED), else 22, 3 or 4.
    virtual MigrationResult Start(const std::string& inputFolder) = 0;
    virtual corvane_api::MigrationCancellationResult Stop() = 0;
};

// The service's entry to the migration: runs it on the runner's thread and reports its
// progress as events on its own bus.
class MigrationController : public IMigrationController {
public:
    MigrationController();
    ~MigrationController() override = default;

    void AddEventHandler(void* subscriber, EventHandler<unsigned int> handler) override;
    void DelEventHandler(void* subscriber) override;
    corvane_api::MigrationProcessState GetProcessState() override;
    std::shared_ptr<MigrationStageInfo> GetStageInfo() override;
    MigrationResult Start(const std::string& inputFolder) override;
    corvane_api::MigrationCancellationResult Stop() override;

private:
    std::shared_ptr<Eventful<unsigned int>> bus_;
    std::shared_ptr<MigrationStageInfo> stageInfo_;
};

// Turns a run's reports into the events 12 to 16 and the stage information.
class MigrationEventCallback : public IMigrationCallback {
public:
    // `runner`, when given, is marked finished before the finish is announced.
    MigrationEventCallback(std::shared_ptr<Eventful<unsigned int>> bus, std::shared_ptr<MigrationStageInfo> stageInfo,
                           std::weak_ptr<MigrationRunner> runner = {})
        : bus_(std::move(bus)), stageInfo_(std::move(stageInfo)), runner_(std::move(runner))
    {
    }

    void ReportStart() override;
    void ReportFinish(MigrationResult result) override;
    void ReportStageStart(uint32_t tag) override;
    void ReportStageFinish(uint32_t tag, MigrationResult result) override;
    void ReportStageTotalSteps(uint32_t tag, uint32_t totalSteps) override;
    void ReportStageProgress(uint32_t tag, uint32_t completedSteps, uint32_t totalSteps) override;

private:
    std::shared_ptr<Eventful<unsigned int>> bus_;
    std::shared_ptr<MigrationStageInfo> stageInfo_;
    std::weak_ptr<MigrationRunner> runner_; // weak: the runner owns the manager that holds this
};

// The process-wide controller, made on first use.
std::shared_ptr<IMigrationController> GetMigrationController();

} // namespace cv
