#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>

#include "migration/migration_callback.h"
#include "store/storage.h"

namespace cv {

// What the stages of one manager share. Only `cancelled` is touched by other threads.
struct MigrationContext {
    std::map<uint32_t, uint32_t> folder_map;
    std::map<uint32_t, LetterPtr> letter_map;
    std::unordered_set<uint32_t> skipped_folders;
    // Input letters saved with the text of their one body file, which the attachment stage
    // then passes over.
    std::unordered_set<uint32_t> letters_with_text;
    ContactPtr self_contact;
    uint32_t total_letters = 0;
    uint32_t drafts = 0;
    uint32_t encrypted_skipped = 0;
    uint32_t skipped_from_omitted_folders = 0;
    std::atomic<bool> cancelled{false};

    // Empties the maps and counters; the own contact and the flag stay.
    void Reset();
};

class MigrationStage {
public:
    explicit MigrationStage(std::shared_ptr<MigrationContext> context) : context_(std::move(context)) {}
    virtual ~MigrationStage() = default;
    MigrationStage(const MigrationStage&) = delete;
    MigrationStage& operator=(const MigrationStage&) = delete;

    virtual uint32_t GetTag() const = 0;
    virtual MigrationResult Migrate(StoragePtr input, StoragePtr output) = 0;

    void SetCallback(std::shared_ptr<IMigrationCallback> callback) { callback_ = std::move(callback); }
    // Reports the stage's start and finish around Migrate; lets exceptions through.
    MigrationResult Execute(StoragePtr input, StoragePtr output);

protected:
    bool IsCancelled() const { return context_->cancelled.load(); }
    void ReportTotalSteps(uint32_t total);
    void ReportProgress(uint32_t done, uint32_t total);

    std::shared_ptr<MigrationContext> context_;
    std::shared_ptr<IMigrationCallback> callback_;
};

using MigrationStagePtr = std::shared_ptr<MigrationStage>;

} // namespace cv
