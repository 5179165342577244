/*
 * Turns result codes into text, empties the working state that the stages share, and wraps a
 * stage's work in reports. Execute announces the stage, calls the derived class's Migrate and then
 * announces its result, while Migrate can report its steps through the two protected helpers. The
 * callback is optional, so each report tests it first, and without one the stage runs silently.
 */
#include "migration/migration_stage.h"

#include <map>

namespace cv {

// Looks the code up in a table that is built once, on the first call. A code the table lacks gets
// the text of UNKNOWN_ERROR, so that entry has to stay: at() would throw without it.
std::string GetMigrationResultDescription(int code)
{
    static const std::map<int, std::string> texts{
        {corvane_api::MIGRATION_SUCCESS, "Success"},
        {corvane_api::MISSING_ARGUMENT, "Missing argument"},
        {corvane_api::MISSING_ARGUMENT_VALUE, "Missing argument value"},
        {corvane_api::INVALID_INPUT_STORAGE, "Invalid input storage"},
        {corvane_api::INVALID_OUTPUT_STORAGE, "Invalid output storage"},
        {corvane_api::MIGRATION_IS_ALREADY_PERFORMED, "Migration is already performed"},
        {corvane_api::MIGRATION_CAN_NOT_BE_PERFORMED, "Migration can not be performed"},
        {corvane_api::OUTPUT_STORAGE_IS_NOT_EMPTY, "Output storage is not empty"},
        {corvane_api::OUTPUT_STORAGE_CLEARING_FAILED, "Output storage clearing failed"},
        {corvane_api::FILE_SYSTEM_ERROR_OCCURRED, "File system error occurred"},
        {corvane_api::INPUT_STORAGE_IS_IN_REMOVABLE_LOCATION, "Input storage is in removable location"},
        {corvane_api::NOT_ENOUGH_SPACE_FOR_OUTPUT_STORAGE, "Not enough space for output storage"},
        {corvane_api::CONTACT_MIGRATION_FAILED, "Contact migration failed"},
        {corvane_api::FOLDER_MIGRATION_FAILED, "Folder migration failed"},
        {corvane_api::LETTER_MIGRATION_FAILED, "Letter migration failed"},
        {corvane_api::ATTACHMENT_MIGRATION_FAILED, "Attachment migration failed"},
        {corvane_api::RECEIPT_MIGRATION_FAILED, "Receipt migration failed"},
        {corvane_api::CAN_NOT_DETECT_MAIL_FOLDER, "Can not detect mail folder"},
        {corvane_api::CAN_NOT_OPEN_ATTACHMENT, "Can not open attachment"},
        {corvane_api::CAN_NOT_SAVE_ATTACHMENT, "Can not save attachment"},
        {corvane_api::CAN_NOT_READ_ATTACHMENT, "Can not read attachment"},
        {corvane_api::CAN_NOT_WRITE_ATTACHMENT, "Can not write attachment"},
        {corvane_api::MIGRATION_IS_RUNNING_NOW, "Migration is running now"},
        {corvane_api::MIGRATION_CANCELLED, "Migration cancelled"},
        {corvane_api::UNKNOWN_ERROR, "Unknown error"},
    };
    const auto it = texts.find(code);
    return it != texts.end() ? it->second : texts.at(corvane_api::UNKNOWN_ERROR);
}

// Needed before a context serves another run: entries kept from one input would otherwise mix with
// those of the next, and the counters would add up over both.
void MigrationContext::Reset()
{
    folder_map.clear();
    letter_map.clear();
    skipped_folders.clear();
    letters_with_text.clear();
    total_letters = 0;
    drafts = 0;
    encrypted_skipped = 0;
    skipped_from_omitted_folders = 0;
}

MigrationResult MigrationStage::Execute(StoragePtr input, StoragePtr output)
{
    if (callback_) {
        callback_->ReportStageStart(GetTag());
    }
    // Both pointers are moved into Migrate, so input and output must not be used after this call.
    // If Migrate throws, the finish report below is skipped.
    const MigrationResult result = Migrate(std::move(input), std::move(output));
    if (callback_) {
        callback_->ReportStageFinish(GetTag(), result);
    }
    return result;
}

void MigrationStage::ReportTotalSteps(uint32_t total)
{
    if (callback_) {
        callback_->ReportStageTotalSteps(GetTag(), total);
    }
}

void MigrationStage::ReportProgress(uint32_t done, uint32_t total)
{
    if (callback_) {
        callback_->ReportStageProgress(GetTag(), done, total);
    }
}

} // namespace cv
