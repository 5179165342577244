#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "migration/migration_stage.h"

namespace cv {

// Refuses an input on a file system that is not mounted permanently, then walks the whole
// input once so that the stage's progress covers it.
class CheckStorageMigrationStage : public MigrationStage {
public:
    static constexpr uint32_t kTag = 0;
    static constexpr uint64_t kPageSize = 4096;

    using MigrationStage::MigrationStage;
    uint32_t GetTag() const override { return kTag; }
    MigrationResult Migrate(StoragePtr input, StoragePtr output) override;
};

class ContactMigrationStage : public MigrationStage {
public:
    static constexpr uint32_t kTag = 1;

    using MigrationStage::MigrationStage;
    uint32_t GetTag() const override { return kTag; }
    MigrationResult Migrate(StoragePtr input, StoragePtr output) override;
};

class FolderMigrationStage : public MigrationStage {
public:
    static constexpr uint32_t kTag = 2;

    using MigrationStage::MigrationStage;
    uint32_t GetTag() const override { return kTag; }
    MigrationResult Migrate(StoragePtr input, StoragePtr output) override;

    MigrationResult MigrateFoldersRecursively(const MailFolderList& folders, const MailFolderPtr& parent,
                                              const StoragePtr& output);
    void RegisterSkippedFoldersRecursively(const MailFolderPtr& folder);
};

// An input letter's body file, with its text when it was read ahead (`read`: `text` holds what
// MessageMigrationHelper::ReadPlainText gave).
struct LetterBodyFile {
    AttachmentPtr file;
    bool read = false;
    std::optional<std::string> text;
};

class LetterMigrationStage : public MigrationStage {
public:
    static constexpr uint32_t kTag = 3;

    using MigrationStage::MigrationStage;
    uint32_t GetTag() const override { return kTag; }
    MigrationResult Migrate(StoragePtr input, StoragePtr output) override;

    MigrationResult SetSuitableFolderForLetter(const LetterPtr& letter);

private:
    // Saves one letter; with the text of its body file `body` when that file is all text
    // (`textBytes` gives the text's size).
    MigrationResult MigrateLetter(const LetterPtr& letter, LetterBodyFile* body, const StoragePtr& output,
                                  size_t& textBytes);
};

class AttachmentMigrationStage : public MigrationStage {
public:
    static constexpr uint32_t kTag = 4;

    using MigrationStage::MigrationStage;
    uint32_t GetTag() const override { return kTag; }
    MigrationResult Migrate(StoragePtr input, StoragePtr output) override;

    static bool CheckAttachmentFile(const AttachmentPtr& attachment);

private:
    MigrationResult MigrateAttachment(AttachmentPtr attachment, const StoragePtr& output, AttachmentList& batch);
    MigrationResult MigrateBody(AttachmentPtr& attachment, const LetterPtr& letter, const StoragePtr& output,
                                bool& addAttachment);
};

class ReceiptMigrationStage : public MigrationStage {
public:
    static constexpr uint32_t kTag = 5;

    using MigrationStage::MigrationStage;
    uint32_t GetTag() const override { return kTag; }
    MigrationResult Migrate(StoragePtr input, StoragePtr output) override;
};

// Page and batch sizes of the letter, attachment and receipt stages.
inline constexpr uint64_t kMigrationPageSize = 2500;
inline constexpr size_t kMigrationBatchSize = 1000;

} // namespace cv
