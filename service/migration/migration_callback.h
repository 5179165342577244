#pragma once

#include <cstdint>
#include <string>

#include "migration.pb.h"

namespace cv {

using corvane_api::MigrationResult;

// Receiver of a migration run's progress; called on the run's thread.
class IMigrationCallback {
public:
    virtual ~IMigrationCallback() = default;

    virtual void ReportStart() = 0;
    virtual void ReportFinish(MigrationResult result) = 0;
    virtual void ReportStageStart(uint32_t tag) = 0;
    virtual void ReportStageFinish(uint32_t tag, MigrationResult result) = 0;
    virtual void ReportStageTotalSteps(uint32_t tag, uint32_t totalSteps) = 0;
    virtual void ReportStageProgress(uint32_t tag, uint32_t completedSteps, uint32_t totalSteps) = 0;
};

// Text of a result code; a code without a text of its own gives that of UNKNOWN_ERROR.
std::string GetMigrationResultDescription(int code);

} // namespace cv
