#include "store/db_storage_internal.h"

namespace cv {

using namespace storage_detail;

std::shared_ptr<Storage> CreateDbStorage(const std::string& workDir,
                                         std::shared_ptr<EncryptionManager> encryptionManager)
{
    return std::make_shared<DbStorage>(workDir, (fs::path(workDir) / "attachments").string(),
                                       std::move(encryptionManager));
}

DbStorage::DbStorage(const std::string& storageDir, const std::string& attachmentsDir,
                     std::shared_ptr<EncryptionManager> encryptionManager)
    : files_(attachmentsDir, encryptionManager), encryption_(std::move(encryptionManager)),
      bus_(std::make_shared<Eventful<EntityVariant>>())
{
    if (!CreateDirectories(storageDir)) {
        LOG_ERROR("Failed to create storage directory");
        throw std::runtime_error("Failed to create storage directory");
    }
    const std::string path = (fs::path(storageDir) / kDatabaseFileName).string();
    if (!db_.Open(path, false)) {
        LOG_ERROR("Failed to open database: {}", path);
        throw std::runtime_error(fmt::format("Failed to open database: {}", path));
    }
    RecoverInterruptedWrites(storageDir);
    // Whatever a change frees is overwritten: an encrypted letter's plain form, a deleted letter.
    db_.Exec("PRAGMA secure_delete=ON;");
    // Enough for every client of a busy service to read at once; each connection keeps its
    // own page cache and prepared statements, so there are not many more than cores.
    const size_t readers = std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16);
    readers_ = std::make_unique<db::ReadPool>(db_.GetPath(), readers);
}

bool DbStorage::ReadsOwnConnection() const
{
    return lock_.HeldByThisThread() || bulkOwner_.load() == std::this_thread::get_id();
}

void DbStorage::RecoverInterruptedWrites(const std::string& storageDir)
{
    // Every open store holds the directory shared; only a store that gets it exclusively (no
    // other store open, in this process or another) may touch files another store may still be
    // writing. A lock dies with its process, so a killed process never holds it back.
    lockFd_ = ::open(storageDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool alone = true;
    if (lockFd_ < 0) {
        LOG_WARNING("Failed to open storage directory for locking: {}", std::strerror(errno));
    } else if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        alone = errno != EWOULDBLOCK;
        if (alone) {
            LOG_WARNING("Failed to lock storage directory: {}", std::strerror(errno));
        }
    }
    if (alone) {
        RecoverConversions();
        RemoveUnownedAttachmentFiles();
    }
    // Shared from now on; waits while another store recovers.
    if (lockFd_ >= 0) {
        while (::flock(lockFd_, LOCK_SH) != 0 && errno == EINTR) {}
    }
}

bool DbStorage::RunAlone(const std::function<void()>& work)
{
    if (lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // A conversion that failed has dropped the shared lock as well.
        while (::flock(lockFd_, LOCK_SH) != 0 && errno == EINTR) {}
        if (error == EWOULDBLOCK) {
            return false;
        }
        LOG_WARNING("Failed to lock storage directory: {}", std::strerror(error));
        work();
        return true;
    }
    struct Shared {
        int fd;
        ~Shared()
        {
            while (fd >= 0 && ::flock(fd, LOCK_SH) != 0 && errno == EINTR) {}
        }
    } shared{lockFd_};
    work();
    return true;
}

void DbStorage::RecoverConversions()
{
    std::vector<std::string> kept;
    for (const auto& state : files_.ListTempStates()) {
        if (!state.copyExists) {
            continue; // the copy was put in place; its record is all that is left
        }
        const auto row = db_.GetAttachment(state.id);
        if (!state.readable || row.id == 0 || row.flags != state.flags || row.crypt_data != state.cryptData) {
            continue; // the save never committed: the file is as its row says
        }
        Attachment attachment(row.id, row.name, row.external_path, row.date, row.size, row.letter_id, row.flags,
                              ParseCryptData(row.crypt_data));
        if (files_.ReplaceFromTempFile(attachment, state.tempPath)) {
            LOG_INFO("Converted file of attachment {} put in place after an interrupted save", row.id);
        } else {
            // Its row already describes the copy; dropping it could lose the only readable form.
            LOG_ERROR("Failed to put converted file of attachment {} in place; kept for the next start", row.id);
            kept.push_back(state.tempPath);
        }
    }
    files_.ClearScratch(kept);
}

// A kill between writing a stored file and committing its row leaves a file no row owns, under
// a name a later attachment may get. Only names this store gives its files are touched.
void DbStorage::RemoveUnownedAttachmentFiles()
{
    const fs::path dir = files_.GetPath();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return;
    }
    try {
        std::unordered_set<std::string> owned;
        SQLite::Statement rows(db_.GetDatabase(), "SELECT id, external_path FROM attachments");
        while (rows.executeStep()) {
            const std::string external = rows.getColumn(1).isNull() ? std::string() : rows.getColumn(1).getString();
            owned.insert(external.empty() ? std::to_string(rows.getColumn(0).getInt64())
                                          : fs::path(external).filename().string());
        }
        auto isStoreName = [](const std::string& name) {
            auto digits = [](std::string_view text) {
                return !text.empty() &&
                       std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            };
            if (digits(name)) {
                return true;
            }
            // "body<letter id>" or "body<letter id>_<n>"
            if (name.rfind("body", 0) != 0) {
                return false;
            }
            const std::string_view rest = std::string_view(name).substr(4);
            const size_t bar = rest.find('_');
            return digits(rest.substr(0, bar)) && (bar == std::string_view::npos || digits(rest.substr(bar + 1)));
        };
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file(ec) || !isStoreName(name) || owned.count(name) != 0) {
                continue;
            }
            LOG_WARNING("Removing stored file '{}': no attachment owns it", name);
            RemoveFile(entry.path().string());
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to check stored files: {}", e.what());
    }
}

DbStorage::~DbStorage()
{
    if (bulk_) {
        EndBulk();
    }
    // Letters saved without their rows keep them still.
    if (db_.PostponedSearchRows() > 0) {
        WritePostponedSearch();
    }
    // The bus goes first: its dispatcher must not deliver while the rest is torn down.
    bus_.reset();
    if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
}

void DbStorage::SyncCommittedLog()
{
    // With the write-ahead log a commit reaches the disk at the next checkpoint only. Without a
    // log file the journal syncs its commits itself.
    const std::string log = db_.GetPath() + "-wal";
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (::fdatasync(fd) != 0) {
        LOG_ERROR("Failed to sync '{}': {}", log, std::strerror(errno));
    }
    ::close(fd);
}

// ---------------------------------------------------------------------------
// Bulk mode

namespace {
// Page cache (negative: KiB) and checkpoint interval (pages of the log) of the bulk mode, and
// SQLite's defaults, which the connection has outside it.
constexpr int kBulkCacheKiB = -65536;
constexpr int kBulkCheckpointPages = 16384;
constexpr int kDefaultCacheKiB = -2000;
constexpr int kDefaultCheckpointPages = 1000;
} // namespace

bool DbStorage::BeginBulk()
{
    std::lock_guard guard(lock_);
    if (bulk_) {
        return true;
    }
    // The group must be the outermost transaction.
    if (pending_ != nullptr) {
        LOG_ERROR("Bulk mode can not start inside a savepoint");
        return false;
    }
    // The savepoint of each save inside the group keeps what it would undo in a temporary
    // journal: in memory it is dropped at each release, in a file it costs a write per page.
    // No search cache is kept on this connection meanwhile (a change drops temporary tables).
    db_.SetPragma("temp_store", 2);
    // A group cut short is done again by its caller (the migration runs again): its commits
    // need not wait for the disk; the next synced commit takes them along.
    db_.SetPragma("synchronous", 1);
    // A group rewrites the same index pages over and over: a larger page cache keeps them
    // between the saves, and a longer log between checkpoints copies each into the file once
    // instead of once per group. Both stay bounded.
    db_.SetPragma("cache_size", kBulkCacheKiB);
    db_.SetPragma("wal_autocheckpoint", kBulkCheckpointPages);
    // Search rows are written once per group instead of once per change of a letter.
    if (!db_.DeferSearch() || !BeginBulkGroup()) {
        LeaveBulkSettings();
        return false;
    }
    bulkOwner_.store(std::this_thread::get_id());
    return true;
}

bool DbStorage::CommitBulk()
{
    std::lock_guard guard(lock_);
    if (!bulk_) {
        return false;
    }
    const bool committed = CommitBulkGroup();
    if (!BeginBulkGroup()) {
        LeaveBulkSettings();
        return false;
    }
    return committed;
}

bool DbStorage::EndBulk()
{
    std::lock_guard guard(lock_);
    if (!bulk_) {
        return false;
    }
    const bool committed = CommitBulkGroup();
    LeaveBulkSettings();
    return committed;
}

// The connection's settings outside the bulk mode: search rows written at once, temporary
// tables in files, every commit synced (see Db).
void DbStorage::LeaveBulkSettings()
{
    bulkOwner_.store(std::thread::id());
    db_.EndDeferredSearch();
    db_.SetPragma("temp_store", 1);
    db_.SetPragma("synchronous", 2);
    db_.SetPragma("cache_size", kDefaultCacheKiB);
    db_.SetPragma("wal_autocheckpoint", kDefaultCheckpointPages);
}

void DbStorage::PostponeSearch()
{
    std::lock_guard guard(lock_);
    db_.PostponeSearch();
}

bool DbStorage::WritePostponedSearch()
{
    std::lock_guard guard(lock_);
    // Groups keep the write-ahead log and the full-text engine's pending terms bounded.
    constexpr size_t kGroup = 5000;
    while (db_.PostponedSearchRows() > 0) {
        {
            StoreSavepoint savepoint(*this, "WritePostponedSearch");
            if (!db_.WritePostponedSearch(kGroup) || !savepoint.Commit()) {
                LOG_ERROR("Failed to write {} postponed letter search rows", db_.PostponedSearchRows());
                return false;
            }
        }
        // A bulk group commits them as they come.
        if (bulk_) {
            const bool committed = CommitBulkGroup();
            if (!BeginBulkGroup()) {
                LeaveBulkSettings();
                return false;
            }
            if (!committed) {
                return false;
            }
        }
    }
    db_.EndPostponedSearch();
    return true;
}

bool DbStorage::IsBulk()
{
    std::lock_guard guard(lock_);
    return bulk_;
}

bool DbStorage::BeginBulkGroup()
{
    // Immediate: the group takes the write lock before its first read, so it never has to
    // upgrade a stale read snapshot while the service's connection writes.
    if (db_.Exec("BEGIN IMMEDIATE") == -1) {
        LOG_ERROR("Failed to begin a group of saves");
        return false;
    }
    bulk_ = true;
    pending_ = &bulkWork_;
    return true;
}

bool DbStorage::CommitBulkGroup()
{
    pending_ = nullptr;
    bulk_ = false;
    PendingWork work = std::move(bulkWork_);
    bulkWork_ = PendingWork();
    const bool committed = db_.FlushSearch() && db_.Exec("COMMIT") != -1;
    if (!committed) {
        LOG_ERROR("Failed to commit a group of saves");
        db_.Exec("ROLLBACK");
    }
    Settle(work, committed);
    return committed;
}

// ---------------------------------------------------------------------------
// Deferred work

void DbStorage::Settle(PendingWork& work, bool committed)
{
    if (!committed) {
        for (auto it = work.onRollback.rbegin(); it != work.onRollback.rend(); ++it) {
            (*it)();
        }
        return;
    }
    for (auto& action : work.onCommit) {
        action();
    }
    for (auto& [type, payload] : work.events) {
        bus_->ProduceEvent(type, payload);
    }
}

void DbStorage::Publish(EventType type, EntityVariant payload)
{
    if (pending_ != nullptr) {
        pending_->events.emplace_back(type, std::move(payload));
        return;
    }
    bus_->ProduceEvent(type, payload);
}

void DbStorage::AfterCommit(std::function<void()> action)
{
    if (pending_ != nullptr) {
        pending_->onCommit.push_back(std::move(action));
        return;
    }
    action();
}

void DbStorage::OnRollback(std::function<void()> action)
{
    if (pending_ != nullptr) {
        pending_->onRollback.push_back(std::move(action));
    }
}

bool DbStorage::EnsureContacts(std::vector<uint32_t> ids)
{
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (uint32_t id : ids) {
        bool known = false;
        try {
            auto stmt = db_.CreateStmtWithBind("SELECT COUNT(*) FROM contacts WHERE id = ?;", id)();
            known = db_.ExecStep(*stmt) && stmt->getColumn(0).getInt64() > 0;
        } catch (const SQLite::Exception& e) {
            LOG_ERROR("Failed to select contact: {} (sql: {})", e.what(), e.getErrorStr());
            return false;
        }
        if (known) {
            continue;
        }
        // Kept as removed until the address book reports the node; its sync then names it.
        const std::string name = fmt::format("{:08X}", id);
        if (db_.CreateContact(id, name, true) == 0) {
            LOG_ERROR("Failed to create contact {:08X} '{}'", id, name);
            return false;
        }
        LOG_DEBUG("Contact {:08X} created for a node the address book has not reported", id);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Maintenance

bool DbStorage::Clear()
{
    std::lock_guard guard(lock_);
    if (!db_.Clear()) {
        LOG_ERROR("Failed to clear database content.");
        return false;
    }
    std::error_code ec;
    fs::remove_all(files_.GetPath(), ec);
    if (ec) {
        LOG_ERROR("Failed to remove attachments directory '{}': {}", files_.GetPath(), ec.message());
        return false;
    }
    return true;
}

bool DbStorage::FillLetterSearchTable()
{
    std::lock_guard guard(lock_);
    StoreSavepoint savepoint(*this, "FillLetterSearchTable");
    return db_.RefillLetterSearch() && savepoint.Commit();
}

bool DbStorage::CanMigrationBePerformed()
{
    std::lock_guard guard(lock_);
    const auto state = static_cast<uint32_t>(db_.GetParameter(kParamMigrationState));
    if (state <= 1) {
        return GetLettersCount() == 0 && GetUserDefinedMailFoldersCount() == 0;
    }
    return state == 2 || state == 3;
}

bool DbStorage::IsMigrationSkipped()
{
    std::lock_guard guard(lock_);
    return db_.GetParameter(kParamMigrationSkipped) == 1;
}

bool DbStorage::IsEncryptionAllLettersOption()
{
    std::lock_guard guard(lock_);
    return db_.GetParameter(kParamEncryptAllLetters) == 1;
}

void DbStorage::AddEventHandler(void* subscriber, EventHandler<EntityVariant> handler)
{
    bus_->AddEventHandler(subscriber, std::move(handler));
}

void DbStorage::DelEventHandler(void* subscriber)
{
    bus_->DelEventHandler(subscriber);
}

} // namespace cv
