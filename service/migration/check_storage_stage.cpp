/*
 * Checks the input store before anything is copied: first where its database lies, then that its
 * letters, attachments and receipts can be paged through. Nothing is written to the output, and
 * encrypted letters are only counted for the log.
 */
#include "core/logger.h"
#include "migration/check_mount_point.h"
#include "migration/migration_stages.h"

namespace cv {

MigrationResult CheckStorageMigrationStage::Migrate(StoragePtr input, StoragePtr /*output*/)
{
    const MigrationResult location = CheckLocationMountPoint(input->GetDatabasePath());
    if (location != corvane_api::MIGRATION_SUCCESS) {
        return location;
    }
    const uint64_t letters = input->GetLettersCount();
    const uint64_t attachments = input->GetAttachmentsCount();
    const uint64_t receipts = input->GetReceiptsCount();
    // One progress scale covers all three walks: 3 letters, 2 attachments and 1 receipt give a
    // total of 6, and done runs on from 1 to 6 without restarting.
    const auto total = static_cast<uint32_t>(letters + attachments + receipts);
    ReportTotalSteps(total);

    uint32_t done = 0;
    uint32_t encrypted = 0;
    // Walks pages of one kind of item; false when the run was cancelled.
    auto walk = [&](uint64_t count, auto fetch, auto inspect) {
        for (uint64_t start = 0; start < count; start += kPageSize) {
            const auto page = fetch(LettersPack{start, kPageSize});
            for (const auto& item : page) {
                // Asked before each item is counted, so a cancelled run reports no further
                // progress.
                if (IsCancelled()) {
                    return false;
                }
                ReportProgress(++done, total);
                inspect(item);
            }
        }
        return true;
    };
    const auto filter = std::make_shared<LettersFilter>();
    // The && chain stops at the first cancelled walk, so the later kinds are not fetched at all.
    const bool walked =
        walk(
            letters, [&](const LettersPack& pack) { return input->GetLetters(filter, pack); },
            [&](const LetterPtr& letter) {
                if (letter->IsEncrypted()) {
                    ++encrypted;
                }
            }) &&
        walk(
            attachments, [&](const LettersPack& pack) { return input->GetAttachments(pack); },
            [](const AttachmentPtr&) {}) &&
        walk(
            receipts, [&](const LettersPack& pack) { return input->GetReceipts(pack); }, [](const ReceiptPtr&) {});
    if (!walked) {
        return corvane_api::MIGRATION_CANCELLED;
    }
    if (encrypted > 0) {
        LOG_INFO("{} encrypted letters will be ignored.", encrypted);
    }
    return corvane_api::MIGRATION_SUCCESS;
}

} // namespace cv
