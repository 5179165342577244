#pragma once

#include <string>

#include "migration/migration_callback.h"

namespace cv {

// Name of a stage tag for the console ("" for a tag without a stage).
std::string GetMigrationStageName(uint32_t tag);

// Prints a run's progress on the standard output and logs it.
class MigrationCliCallback : public IMigrationCallback {
public:
    void ReportStart() override;
    void ReportFinish(MigrationResult result) override;
    void ReportStageStart(uint32_t tag) override;
    void ReportStageFinish(uint32_t tag, MigrationResult result) override;
    void ReportStageTotalSteps(uint32_t tag, uint32_t totalSteps) override;
    void ReportStageProgress(uint32_t tag, uint32_t completedSteps, uint32_t totalSteps) override;
};

} // namespace cv
