/*
 * Keeps the outcome of a migration in a parameter of the output store, where a later run can find
 * it. PrepareStartState tests that parameter and the store's content and then marks the run as
 * started; UpdateFinalState replaces the mark with the outcome. A mark still standing at start-up
 * tells RecoverInterruptedRun that a run was cut short.
 */
#include "migration/migration_state_controller.h"

#include "core/logger.h"
#include "store/db_storage.h"

namespace cv {

// Any stored value other than completed or impossible goes on to the content checks, so a failed
// migration can be repeated once its output is empty.
MigrationResult MigrationStateController::PrepareStartState()
{
    const int32_t state = output_->GetParameter(kMigrationStateKey);
    if (state == kMigrationStateCompleted) {
        return corvane_api::MIGRATION_IS_ALREADY_PERFORMED;
    }
    if (state == kMigrationStateImpossible) {
        return corvane_api::MIGRATION_CAN_NOT_BE_PERFORMED;
    }
    if (output_->GetLettersCount() != 0) {
        LOG_ERROR("Output storage contains letters.");
        return corvane_api::OUTPUT_STORAGE_IS_NOT_EMPTY;
    }
    if (output_->GetUserDefinedMailFoldersCount() != 0) {
        LOG_ERROR("Output storage contains user-defined mail folders.");
        return corvane_api::OUTPUT_STORAGE_IS_NOT_EMPTY;
    }
    WriteState(kMigrationStateStarted);
    return corvane_api::MIGRATION_SUCCESS;
}

void MigrationStateController::UpdateFinalState(MigrationResult result)
{
    bool clear = false;
    int32_t state = kMigrationStateFailed;
    switch (static_cast<int>(result)) {
        case corvane_api::MIGRATION_SUCCESS: state = kMigrationStateCompleted; break;
        case corvane_api::MIGRATION_IS_ALREADY_PERFORMED:
        case corvane_api::MIGRATION_CAN_NOT_BE_PERFORMED: return;
        // Nothing is cleared here, because the store held mail before the run. The state written
        // below makes the next PrepareStartState answer MIGRATION_CAN_NOT_BE_PERFORMED without
        // counting anything.
        case corvane_api::OUTPUT_STORAGE_IS_NOT_EMPTY: state = kMigrationStateImpossible; break;
        case corvane_api::INVALID_INPUT_STORAGE:
        case corvane_api::INVALID_OUTPUT_STORAGE:
        case corvane_api::MIGRATION_CANCELLED:
        // A run ended by an exception may have written part of the mail: it is emptied too,
        // so that the migration can be run again.
        case corvane_api::UNKNOWN_ERROR: clear = true; break;
        default:
            // Relies on the numeric order of the codes: a code between these two bounds empties
            // the store, while one outside them ends as failed with the content kept.
            clear =
                result >= corvane_api::FILE_SYSTEM_ERROR_OCCURRED && result <= corvane_api::CAN_NOT_WRITE_ATTACHMENT;
            break;
    }
    if (clear && !output_->Clear()) {
        LOG_WARNING("Unable to clear output storage.");
    }
    WriteState(state);
}

bool MigrationStateController::RecoverInterruptedRun()
{
    // Tested first without the lock, so a store that has no started mark is never locked.
    if (output_->GetParameter(kMigrationStateKey) != kMigrationStateStarted) {
        return false;
    }
    bool recovered = false;
    auto recover = [&] {
        // Read again under the lock: the run may have ended meanwhile.
        if (output_->GetParameter(kMigrationStateKey) != kMigrationStateStarted) {
            return;
        }
        LOG_WARNING("The last migration run did not finish; its output is cleared.");
        if (!output_->Clear()) {
            LOG_WARNING("Unable to clear output storage.");
        }
        WriteState(kMigrationStateFailed);
        recovered = true;
    };
    // Another process holding the store (a command-line migration) may be writing into it.
    if (const auto store = std::dynamic_pointer_cast<DbStorage>(output_)) {
        if (!store->RunAlone(recover)) {
            LOG_INFO("The store is open in another process; its migration run is left as it is.");
        }
        return recovered;
    }
    recover();
    return recovered;
}

void MigrationStateController::WriteState(int32_t value)
{
    if (!output_->UpdateParameter(kMigrationStateKey, value)) {
        LOG_WARNING("Can not update migration state. Actual value is {}.", value);
    }
}

} // namespace cv
