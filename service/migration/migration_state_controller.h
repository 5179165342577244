#pragma once

#include "migration/migration_callback.h"
#include "store/storage.h"

namespace cv {

// Values of the store parameter "migration.state".
enum MigrationStateValue : int32_t {
    kMigrationStateNone = 0,
    kMigrationStateNotMigrated = 1,
    kMigrationStateStarted = 2,
    kMigrationStateFailed = 3,
    kMigrationStateCompleted = 4,
    kMigrationStateImpossible = 5,
};

inline constexpr const char* kMigrationStateKey = "migration.state";

// Tests and marks the output store's migration state around a run.
class MigrationStateController {
public:
    explicit MigrationStateController(StoragePtr output) : output_(std::move(output)) {}

    // 0 when the run may start (the state is then 2), else 5, 6 or 7.
    MigrationResult PrepareStartState();
    // Stores the outcome of a run that started; clears the store after a failure.
    void UpdateFinalState(MigrationResult result);
    // A run still marked as started when no run can be under way (at start-up) was cut short
    // with its process: its part of the mail is cleared and it counts as failed, so it can be
    // run again. True when there was such a run.
    bool RecoverInterruptedRun();

private:
    void WriteState(int32_t value);

    StoragePtr output_;
};

} // namespace cv
