#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "migration/migration_callback.h"
#include "migration/migration_stage.h"
#include "store/storage.h"

namespace cv {

class IMigrationManager {
public:
    virtual ~IMigrationManager() = default;

    virtual bool OpenInputStorage(const std::string& path) = 0;
    virtual bool OpenOutputStorage(const std::string& directory) = 0;
    virtual void SetCallback(std::shared_ptr<IMigrationCallback> callback) = 0;
    virtual MigrationResult Run() = 0;
    virtual bool Cancel() = 0;
};

// Statistics parameters written after a run.
inline constexpr const char* kStatsTotalLettersKey = "migration.stats.total_letters";
inline constexpr const char* kStatsDraftsKey = "migration.stats.drafts";
inline constexpr const char* kStatsEncryptedSkippedKey = "migration.stats.encrypted_skipped";
inline constexpr const char* kStatsSkippedFromOmittedFoldersKey = "migration.stats.skipped_from_omitted_folders";

class MigrationManager : public IMigrationManager {
public:
    // Where the own node's contact comes from; the default asks the VPN library's address book.
    using SelfContactSource = std::function<ContactPtr()>;

    MigrationManager();
    explicit MigrationManager(SelfContactSource selfSource);
    ~MigrationManager() override = default;

    bool OpenInputStorage(const std::string& path) override;
    bool OpenOutputStorage(const std::string& directory) override;
    void SetCallback(std::shared_ptr<IMigrationCallback> callback) override;
    MigrationResult Run() override;
    bool Cancel() override;

    // Stores made elsewhere (tests, benchmarks).
    void SetStorages(StoragePtr input, StoragePtr output);
    const std::shared_ptr<MigrationContext>& GetContext() const { return context_; }

private:
    void WriteStatistics();
    MigrationResult RunStages(bool& started);

    StoragePtr input_;
    StoragePtr output_;
    std::vector<MigrationStagePtr> stages_;
    std::shared_ptr<MigrationContext> context_;
    std::shared_ptr<IMigrationCallback> callback_;
    SelfContactSource selfSource_;
};

// The process-wide manager, made on first use.
std::shared_ptr<IMigrationManager> GetMigrationManager();

// The own node as the VPN library reports it now; empty when it reports none.
ContactPtr GetSelfContactFromVpn();

} // namespace cv
