#include "migration/migration_manager.h"

#include <exception>
#include <filesystem>
#include <mutex>

#include "core/encryption_manager.h"
#include "core/encryption_provider.h"
#include "core/logger.h"
#include "core/vpn_api_addrbook.h"
#include "migration/migration_stages.h"
#include "migration/migration_state_controller.h"
#include "migration/old_version_storage.h"

namespace cv {

namespace {

// Paths a store records (stored and body files) are taken from its directory: a relative one
// would name other files for the daemon, which works from "/".
std::string AbsoluteDirectory(const std::string& directory)
{
    if (directory.empty()) {
        return directory;
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(directory, ec);
    return ec ? directory : absolute.lexically_normal().string();
}

} // namespace

ContactPtr GetSelfContactFromVpn()
{
    try {
        VpnApiAddrBook book;
        book.Update();
        return book.GetSelf();
    } catch (const std::exception& e) {
        // No library means no own node; the run then ends in the contact stage.
        LOG_ERROR("Failed to get own node info: {}", e.what());
        return nullptr;
    }
}

MigrationManager::MigrationManager() : MigrationManager(SelfContactSource(GetSelfContactFromVpn)) {}

MigrationManager::MigrationManager(SelfContactSource selfSource)
    : context_(std::make_shared<MigrationContext>()), selfSource_(std::move(selfSource))
{
    stages_.push_back(std::make_shared<CheckStorageMigrationStage>(context_));
    stages_.push_back(std::make_shared<ContactMigrationStage>(context_));
    stages_.push_back(std::make_shared<FolderMigrationStage>(context_));
    stages_.push_back(std::make_shared<LetterMigrationStage>(context_));
    stages_.push_back(std::make_shared<AttachmentMigrationStage>(context_));
    stages_.push_back(std::make_shared<ReceiptMigrationStage>(context_));
    if (selfSource_) {
        context_->self_contact = selfSource_();
    }
}

bool MigrationManager::OpenInputStorage(const std::string& path)
{
    try {
        input_ = std::make_shared<OldVersionStorage>(AbsoluteDirectory(path));
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("{}", e.what());
        return false;
    }
}

bool MigrationManager::OpenOutputStorage(const std::string& directory)
{
    try {
        auto factory = std::make_shared<EncryptionProviderFactory>();
        auto encryption = std::make_shared<EncryptionManager>(factory);
        output_ = CreateDbStorage(AbsoluteDirectory(directory), encryption);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("{}", e.what());
        return false;
    }
}

void MigrationManager::SetStorages(StoragePtr input, StoragePtr output)
{
    input_ = std::move(input);
    output_ = std::move(output);
}

void MigrationManager::SetCallback(std::shared_ptr<IMigrationCallback> callback)
{
    // A run is being prepared: a cancellation of an earlier one must not reach it. The flag is
    // not cleared when the run starts, so a cancellation between launch and start is kept.
    context_->cancelled.exchange(false);
    callback_ = std::move(callback);
    for (const auto& stage : stages_) {
        stage->SetCallback(callback_);
    }
}

bool MigrationManager::Cancel()
{
    bool expected = false;
    return context_->cancelled.compare_exchange_strong(expected, true);
}

MigrationResult MigrationManager::RunStages(bool& started)
{
    context_->Reset();
    if (!context_->self_contact && selfSource_) {
        // The VPN may not have been up when the manager was made; without the own node the
        // contact stage refuses the run.
        context_->self_contact = selfSource_();
    }
    MigrationStateController state(output_);
    MigrationResult result = state.PrepareStartState();
    if (result != corvane_api::MIGRATION_SUCCESS) {
        return result;
    }
    started = true;
    for (const auto& stage : stages_) {
        result = stage->Execute(input_, output_);
        if (result != corvane_api::MIGRATION_SUCCESS) {
            return result;
        }
    }
    return corvane_api::MIGRATION_SUCCESS;
}

MigrationResult MigrationManager::Run()
{
    if (callback_) {
        callback_->ReportStart();
    }
    MigrationResult result = corvane_api::UNKNOWN_ERROR;
    bool started = false;
    // Statistics and the final state are stored however the run ends; a run refused before
    // it started (or failing there) leaves the statistics of an earlier run alone.
    auto finalize = [&] {
        try {
            if (!output_) {
                return;
            }
            if (started) {
                WriteStatistics();
            }
            if (started || result == corvane_api::OUTPUT_STORAGE_IS_NOT_EMPTY) {
                MigrationStateController(output_).UpdateFinalState(result);
            }
        } catch (const std::exception& e) {
            LOG_ERROR("Can not store the outcome of the migration: {}", e.what());
        }
    };
    try {
        if (!input_) {
            result = corvane_api::INVALID_INPUT_STORAGE;
        } else if (!output_) {
            result = corvane_api::INVALID_OUTPUT_STORAGE;
        } else {
            LOG_INFO("Input database: {}", input_->GetDatabasePath());
            LOG_INFO("Output database: {}", output_->GetDatabasePath());
            result = RunStages(started);
        }
    } catch (...) {
        result = corvane_api::UNKNOWN_ERROR;
        finalize();
        context_->cancelled.exchange(false);
        if (callback_) {
            callback_->ReportFinish(result);
        }
        throw;
    }
    finalize();
    context_->cancelled.exchange(false);
    if (callback_) {
        callback_->ReportFinish(result);
    }
    return result;
}

void MigrationManager::WriteStatistics()
{
    output_->UpdateParameter(kStatsTotalLettersKey, static_cast<int32_t>(context_->total_letters));
    output_->UpdateParameter(kStatsDraftsKey, static_cast<int32_t>(context_->drafts));
    output_->UpdateParameter(kStatsEncryptedSkippedKey, static_cast<int32_t>(context_->encrypted_skipped));
    output_->UpdateParameter(kStatsSkippedFromOmittedFoldersKey,
                             static_cast<int32_t>(context_->skipped_from_omitted_folders));
}

std::shared_ptr<IMigrationManager> GetMigrationManager()
{
    static std::once_flag once;
    static std::shared_ptr<IMigrationManager> manager;
    std::call_once(once, [] { manager = std::make_shared<MigrationManager>(); });
    return manager;
}

} // namespace cv
