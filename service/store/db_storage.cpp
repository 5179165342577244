#include "store/db_storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/encryption_manager.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "store/db_search.h"

namespace cv {

namespace fs = std::filesystem;
using namespace corvane_api;

// Deferred work logs under the operation that deferred it.
#define LOG_ERROR_IN(function, ...) \
    ::cv::Log(::cv::kLogLevelError, ::cv::impl::SourceBaseName(__FILE__), __LINE__, (function), __VA_ARGS__)

namespace {

constexpr size_t kMaxFolderNameLength = 50;
// Deeper than any tree the store makes; stops the walk of a damaged parent chain.
constexpr int kMaxFolderLoadDepth = 64;
constexpr size_t kMaxFolderAncestors = 30;
constexpr size_t kMaxMovedSubtree = 30;
constexpr size_t kMaxMessageLength = 100000;

constexpr const char* kDatabaseFileName = "cv.db";
constexpr const char* kParamMigrationState = "migration.state";
constexpr const char* kParamMigrationSkipped = "migration.skipped";
constexpr const char* kParamEncryptAllLetters = "encryption.all_letters";

// Root folder ids by database file and kind; roots are never deleted, so nothing is invalidated.
std::mutex g_rootIdsMutex;
std::map<std::pair<std::string, int>, uint32_t> g_rootIds;

// Code points of UTF-8 text: every byte that does not continue a sequence starts one.
size_t CountCodePoints(const std::string& text)
{
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool IsAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsTrimmed(const std::string& name)
{
    return name.empty() || (!IsAsciiSpace(name.front()) && !IsAsciiSpace(name.back()));
}

const char* PredefinedFolderName(MailFolderType type)
{
    switch (type) {
    case INBOX_FOLDER:
        return db::names::kInbox;
    case OUTBOX_FOLDER:
        return db::names::kOutbox;
    case TRASH_FOLDER:
        return db::names::kTrash;
    case AUDIT_FOLDER:
        return db::names::kAudit;
    case DRAFTS_FOLDER:
        return db::names::kDrafts;
    default:
        return nullptr;
    }
}

// A date that can't be written as local time must not fail the rewrite that lists it.
std::string FormatLocalTime(int64_t seconds)
{
    try {
        return fmt::format("{:%d.%m.%Y %T}", fmt::localtime(static_cast<std::time_t>(seconds)));
    } catch (const std::exception&) {
        return std::to_string(seconds);
    }
}

std::string DescribeFilter(const LettersFilter& filter)
{
    return fmt::format("cache={}, folderId={}, searchPhrase='{}', searchBy={}, orderBy={}, order={}, filterBy={}",
                       filter.cache, filter.folderId, filter.searchPhrase, filter.searchBy,
                       static_cast<int>(filter.orderBy), static_cast<int>(filter.order), filter.filterBy);
}

ReceiptPtr ReceiptFromRow(const db::DbEnvelopeRow& row)
{
    return std::make_shared<Receipt>(row.id, static_cast<ReceiptType>(row.type),
                                     static_cast<ReceiverType>(row.receiver_type), row.name, row.date, row.sender_id,
                                     row.receiver_id, row.letter_id);
}

CryptData ParseCryptData(const ByteVector& bytes)
{
    if (bytes.empty()) {
        return {};
    }
    auto parsed = CryptData::FromArray(bytes);
    return parsed ? *parsed : CryptData();
}

MailFolderType CategoryOfType(int32_t type)
{
    switch (type) {
    case LETTER_INCOMING:
    case LETTER_INCOMING_UNREAD:
        return INBOX_FOLDER;
    case LETTER_OUTGOING:
        return OUTBOX_FOLDER;
    case LETTER_OUTGOING_DRAFT:
        return DRAFTS_FOLDER;
    default:
        return USER_DEFINED_FOLDER;
    }
}

} // namespace

// A named savepoint of the store. Work deferred inside it goes to the enclosing savepoint when
// it commits, and runs once the outermost one has committed; a rollback drops the events and
// undoes the new files.
class DbStorage::StoreSavepoint {
public:
    StoreSavepoint(DbStorage& storage, const std::string& name)
        : storage_(storage), parent_(storage.pending_), savepoint_(storage.db_, name)
    {
        storage_.pending_ = &work_;
    }

    ~StoreSavepoint()
    {
        if (committed_) {
            return;
        }
        storage_.pending_ = parent_;
        storage_.Settle(work_, false);
    }

    StoreSavepoint(const StoreSavepoint&) = delete;
    StoreSavepoint& operator=(const StoreSavepoint&) = delete;

    bool Commit()
    {
        storage_.pending_ = parent_;
        if (!savepoint_.Commit()) {
            return false;
        }
        committed_ = true;
        if (parent_ != nullptr) {
            auto append = [](auto& to, auto& from) {
                to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
            };
            append(parent_->events, work_.events);
            append(parent_->onCommit, work_.onCommit);
            append(parent_->onRollback, work_.onRollback);
            return true;
        }
        storage_.Settle(work_, true);
        return true;
    }

private:
    DbStorage& storage_;
    PendingWork* parent_;
    PendingWork work_;
    DbSavepoint savepoint_;
    bool committed_ = false;
};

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
        while (::flock(lockFd_, LOCK_SH) != 0 && errno == EINTR) {
        }
    }
}

bool DbStorage::RunAlone(const std::function<void()>& work)
{
    if (lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // A conversion that failed has dropped the shared lock as well.
        while (::flock(lockFd_, LOCK_SH) != 0 && errno == EINTR) {
        }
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
            while (fd >= 0 && ::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
            }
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
                return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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
    // Search rows are written once per group instead of once per change of a letter.
    if (!db_.DeferSearch() || !BeginBulkGroup()) {
        LeaveBulkSettings();
        return false;
    }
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
    db_.EndDeferredSearch();
    db_.SetPragma("temp_store", 1);
    db_.SetPragma("synchronous", 2);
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
// Attachments

std::string DbStorage::GetAttachmentsDir()
{
    std::lock_guard guard(lock_);
    return files_.GetPath();
}

uint64_t DbStorage::GetAttachmentsCount()
{
    return 0;
}

AttachmentList DbStorage::GetAttachments(const LettersPack&)
{
    return {};
}

AttachmentPtr DbStorage::AttachmentFromRow(const db::DbAttachmentRow& row)
{
    return std::make_shared<Attachment>(row.id, row.name, row.external_path, row.date, row.size, row.letter_id,
                                        row.flags, ParseCryptData(row.crypt_data));
}

AttachmentList DbStorage::GetAttachmentsByLetterId(uint32_t letterId, bool withPaths)
{
    std::lock_guard guard(lock_);
    AttachmentList attachments;
    for (const auto& row : db_.GetAttachmentsByLetterId(letterId)) {
        attachments.push_back(AttachmentFromRow(row));
    }
    if (withPaths) {
        files_.FillAttachmentPaths(attachments);
    }
    return attachments;
}

IdList DbStorage::GetAttachmentIdsByLetterId(uint32_t letterId)
{
    std::lock_guard guard(lock_);
    return db_.GetAttachmentIdsByLetterId(letterId);
}

AttachmentPtr DbStorage::GetAttachment(uint32_t attachmentId)
{
    std::lock_guard guard(lock_);
    const auto row = db_.GetAttachment(attachmentId);
    if (row.id == 0) {
        LOG_ERROR("Failed to get attachment with id '{}'", attachmentId);
        return {};
    }
    return AttachmentFromRow(row);
}

bool DbStorage::SaveAttachment(AttachmentPtr attachment, bool move)
{
    std::lock_guard guard(lock_);
    if (!attachment) {
        return false;
    }
    if (attachment->GetId() != 0) {
        LOG_ERROR("Attachment with id '{}' already exists", attachment->GetId());
        return false;
    }
    // The row is committed only once its file is complete.
    StoreSavepoint savepoint(*this, "SaveAttachment");
    const uint32_t id = db_.CreateAttachment(attachment->GetName(), attachment->GetDate(), attachment->GetSize(),
                                             attachment->GetLetterId(), std::string(), attachment->GetFlags(),
                                             attachment->GetCryptData().ToArray());
    if (id == 0) {
        LOG_ERROR("Failed to save attachment '{}' into DB", attachment->GetPath());
        return false;
    }
    const std::string source = attachment->GetPath();
    attachment->SetId(id);
    if (!files_.SaveAttachment(*attachment, move)) {
        LOG_ERROR("Failed to save attachment with id '{}' into storage", id);
        // The new row goes again, and with it whatever part of the file was written.
        db_.DeleteAttachment(id);
        const std::string partial = files_.GetAttachmentFilePath(id);
        std::error_code ec;
        if (!move && fs::exists(partial, ec)) {
            RemoveFile(partial);
        }
        attachment->SetId(0);
        attachment->SetPath(source);
        return false;
    }
    // A stored file whose row is rolled back would be a stray file under a reusable id.
    const std::string target = attachment->GetPath();
    OnRollback([source, target, move] {
        if (move) {
            RenameFile(target, source);
        } else {
            RemoveFile(target);
        }
    });
    if (!savepoint.Commit()) {
        LOG_ERROR("Failed to commit attachment with id '{}'", id);
        attachment->SetId(0);
        attachment->SetPath(source);
        return false;
    }
    return true;
}

bool DbStorage::AddExternalAttachment(AttachmentPtr attachment, bool skipFileCheck)
{
    std::lock_guard guard(lock_);
    if (!attachment) {
        return false;
    }
    if (attachment->GetId() != 0) {
        LOG_ERROR("Attachment with id '{}' already exists", attachment->GetId());
        return false;
    }
    if (!skipFileCheck && !files_.CheckExternalAttachment(*attachment)) {
        LOG_ERROR("Failed to locate external attachment with id '{}'", attachment->GetId());
        return false;
    }
    const uint32_t id = db_.CreateAttachment(attachment->GetName(), attachment->GetDate(), attachment->GetSize(),
                                             attachment->GetLetterId(), attachment->GetPath(),
                                             attachment->GetFlags(), attachment->GetCryptData().ToArray());
    if (id == 0) {
        LOG_ERROR("Failed to add external attachment '{}' to DB", attachment->GetPath());
        return false;
    }
    attachment->SetId(id);
    return true;
}

bool DbStorage::AddExternalAttachments(const AttachmentList& attachments)
{
    std::lock_guard guard(lock_);
    std::vector<db::DbAttachmentRow> rows;
    rows.reserve(attachments.size());
    for (const auto& attachment : attachments) {
        if (!attachment) {
            continue;
        }
        db::DbAttachmentRow row;
        row.name = attachment->GetName();
        row.date = attachment->GetDate();
        row.size = attachment->GetSize();
        row.letter_id = attachment->GetLetterId();
        row.external_path = attachment->GetPath();
        rows.push_back(std::move(row));
    }
    if (!db_.CreateAttachments(rows)) {
        LOG_ERROR("Failed to add {} external attachments to DB.", attachments.size());
        return false;
    }
    return true;
}

bool DbStorage::RemoveAttachment(uint32_t attachmentId)
{
    std::lock_guard guard(lock_);
    if (attachmentId == 0) {
        LOG_ERROR("Attachment is not saved into DB");
        return false;
    }
    const auto row = db_.GetAttachment(attachmentId);
    // The row goes first: a removal that fails, or is rolled back, keeps its file.
    if (!db_.DeleteAttachment(attachmentId)) {
        LOG_ERROR("Failed to remove attachment with id '{}' from DB", attachmentId);
        return false;
    }
    if (row.id != 0 && row.external_path.empty()) {
        AfterCommit([this, attachmentId, function = __func__] {
            if (!files_.RemoveAttachmentFile(attachmentId)) {
                LOG_ERROR_IN(function, "Failed to remove attachment with id '{}' from storage", attachmentId);
            }
        });
    }
    return true;
}

bool DbStorage::ExportAttachment(uint32_t attachmentId, const std::string& directory)
{
    std::lock_guard guard(lock_);
    const auto attachment = attachmentId == 0 ? nullptr : GetAttachment(attachmentId);
    if (!attachment) {
        LOG_ERROR("Attachment is not saved into DB");
        return false;
    }
    return files_.ExportAttachment(*attachment, directory);
}

bool DbStorage::ExportAttachmentToFile(uint32_t attachmentId, const std::string& filePath)
{
    std::lock_guard guard(lock_);
    const auto attachment = attachmentId == 0 ? nullptr : GetAttachment(attachmentId);
    if (!attachment) {
        LOG_ERROR("Attachment is not saved into DB");
        return false;
    }
    return files_.ExportAttachmentToFile(*attachment, filePath);
}

bool DbStorage::AddAttachmentToLetter(uint32_t attachmentId, uint32_t letterId)
{
    std::lock_guard guard(lock_);
    if (attachmentId == 0) {
        LOG_ERROR("Attachment is not created");
        return false;
    }
    if (letterId == 0) {
        LOG_ERROR("Letter is not created");
        return false;
    }
    if (!db_.UpdateAttachmentLetterId(attachmentId, letterId)) {
        LOG_ERROR("Failed to update attachment with id '{}' into DB", attachmentId);
        return false;
    }
    return true;
}

AttachmentList DbStorage::DuplicateAttachmentsByLetterId(uint32_t letterId)
{
    std::lock_guard guard(lock_);
    if (letterId == 0) {
        return {};
    }
    const auto originals = GetAttachmentsByLetterId(letterId, true);
    if (originals.empty()) {
        return {};
    }
    // One savepoint for all copies: a failed copy takes every row and file of the others with it.
    StoreSavepoint savepoint(*this, "DuplicateAttachmentsByLetterId");
    AttachmentList copies;
    for (const auto& original : originals) {
        auto copy = DuplicateAttachment(original);
        if (!copy) {
            return {};
        }
        copies.push_back(std::move(copy));
    }
    if (!savepoint.Commit()) {
        return {};
    }
    return copies;
}

AttachmentPtr DbStorage::DuplicateAttachment(const AttachmentPtr& source)
{
    LOG_VERBOSE("Try to duplicate attachment: id '{}', name '{}'", source->GetId(), source->GetName());
    auto copy = Attachment::FromFile(source->GetPath(), source->GetName());
    if (copy) {
        copy->SetFlags(source->GetFlags());
        copy->SetCryptData(source->GetCryptData());
    }
    if (!copy || !SaveAttachment(copy, false)) {
        LOG_ERROR("Failed to duplicate attachment: id '{}', name '{}'", source->GetId(), source->GetName());
        return {};
    }
    return copy;
}

bool DbStorage::EncryptAttachment(Attachment& attachment, const std::string& path)
{
    ByteVector bytes;
    if (!encryption_ || encryption_->EncryptAttachment(attachment.GetId(), path, bytes) != Success) {
        return false;
    }
    auto cryptData = CryptData::FromArray(bytes);
    if (!cryptData) {
        LOG_ERROR("Failed to parse attachment cryptdata (id: {})", attachment.GetId());
        return false;
    }
    attachment.SetCryptData(*cryptData);
    attachment.AddFlags(AttachmentFlags::Encrypted);
    if (!db_.UpdateAttachmentCryptData(attachment.GetId(), attachment.GetFlags(), attachment.GetCryptData().ToArray())) {
        LOG_ERROR("Failed to update attachment (id: {}) in DB", attachment.GetId());
        return false;
    }
    return true;
}

bool DbStorage::DecryptAttachment(Attachment& attachment, const std::string& path)
{
    if (!encryption_
        || encryption_->DecryptAttachment(attachment.GetId(), path, attachment.GetCryptData().ToArray()) != Success) {
        return false;
    }
    attachment.RemoveFlags(AttachmentFlags::Encrypted);
    // The record describes the plain copy from here on (its state record is written from it).
    attachment.SetCryptData(CryptData());
    if (!db_.UpdateAttachmentCryptData(attachment.GetId(), attachment.GetFlags(), ByteVector())) {
        LOG_ERROR("Failed to update attachment (id: {}) in DB", attachment.GetId());
        return false;
    }
    return true;
}

std::string DbStorage::FreeBodyFileName(uint32_t letterId)
{
    const std::string base = fmt::format("body{}", letterId);
    std::error_code ec;
    if (!fs::exists(fs::path(files_.GetPath()) / base, ec)) {
        return base;
    }
    // The file of an earlier body of this letter still belongs to that body's attachment.
    for (uint32_t counter = 1;; ++counter) {
        std::string name = fmt::format("{}_{}", base, counter);
        if (!fs::exists(fs::path(files_.GetPath()) / name, ec)) {
            return name;
        }
    }
}

// ---------------------------------------------------------------------------
// Folders

std::string DbStorage::GetDatabasePath()
{
    std::lock_guard guard(lock_);
    return db_.GetPath();
}

MailFolderPtr DbStorage::GetMailFolder(uint32_t folderId, bool withChildren)
{
    std::lock_guard guard(lock_);
    return LoadMailFolder(folderId, withChildren, 0);
}

MailFolderPtr DbStorage::LoadMailFolder(uint32_t folderId, bool withChildren, int depth)
{
    if (folderId == 0 || depth > kMaxFolderLoadDepth) {
        return {};
    }
    const auto row = db_.GetFolder(folderId);
    if (row.id == 0) {
        return {};
    }
    auto folder = std::make_shared<MailFolder>(static_cast<uint32_t>(row.id), static_cast<MailFolderType>(row.type),
                                               row.name);
    if (withChildren) {
        for (int32_t childId : db_.GetFolderIds(row.type, static_cast<uint32_t>(row.id))) {
            if (auto child = LoadMailFolder(static_cast<uint32_t>(childId), true, depth + 1)) {
                folder->AddChild(std::move(child));
            }
        }
    }
    return folder;
}

MailFolderList DbStorage::GetMailFolders()
{
    std::lock_guard guard(lock_);
    auto rows = db_.GetFolders();
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    MailFolderList folders;
    for (const auto& row : rows) {
        if (row.parent_id != 0) {
            continue;
        }
        if (auto folder = GetMailFolder(static_cast<uint32_t>(row.id), true)) {
            folders.push_back(std::move(folder));
        }
    }
    return folders;
}

uint32_t DbStorage::GetRootMailFolderId(MailFolderType type)
{
    std::lock_guard guard(lock_);
    const auto key = std::make_pair(db_.GetPath(), static_cast<int>(type));
    {
        std::lock_guard cacheGuard(g_rootIdsMutex);
        auto it = g_rootIds.find(key);
        if (it != g_rootIds.end()) {
            return it->second;
        }
    }
    const auto ids = db_.GetFolderIds(type, 0);
    if (ids.empty()) {
        LOG_ERROR("Failed to get root folder for type {}", static_cast<int>(type));
        return 0;
    }
    const auto id = static_cast<uint32_t>(*std::min_element(ids.begin(), ids.end()));
    std::lock_guard cacheGuard(g_rootIdsMutex);
    g_rootIds.emplace(key, id);
    return id;
}

bool DbStorage::IsMailFolderPredefined(uint32_t folderId, MailFolderType type)
{
    std::lock_guard guard(lock_);
    return type != USER_DEFINED_FOLDER && folderId != 0 && folderId == GetRootMailFolderId(type);
}

uint64_t DbStorage::GetUserDefinedMailFoldersCount()
{
    std::lock_guard guard(lock_);
    const int32_t count = db_.GetUserFoldersCount();
    return count > 0 ? static_cast<uint64_t>(count) : 0;
}

bool DbStorage::IsFolderNameLengthExceeded(const std::string& name)
{
    if (CountCodePoints(name) > kMaxFolderNameLength) {
        LOG_ERROR("The length of the folder name: {} exceeds the allowed value", name);
        return true;
    }
    return false;
}

bool DbStorage::IsMaxDepthReached(uint32_t folderId)
{
    size_t ancestors = 0;
    auto row = db_.GetFolder(folderId);
    while (row.id != 0 && row.parent_id != 0 && ancestors < kMaxFolderAncestors) {
        ++ancestors;
        row = db_.GetFolder(static_cast<uint32_t>(row.parent_id));
    }
    return ancestors >= kMaxFolderAncestors;
}

bool DbStorage::IsFolderExists(uint32_t parentId, const std::string& name)
{
    const auto names = parentId == 0 ? db_.GetRootFolderNames() : db_.GetFolderNames(parentId);
    if (std::find(names.begin(), names.end(), name) != names.end()) {
        LOG_ERROR("Detected duplicate name of the folder {}", name);
        return true;
    }
    return false;
}

// Every descendant whatever its kind: a subtree with a folder of another kind must not lose
// that folder's letters through the cascade.
void DbStorage::CollectSubfolders(uint32_t folderId, IdList& ids)
{
    std::unordered_map<uint32_t, IdList> children;
    auto rows = db_.GetFolders();
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const auto& row : rows) {
        if (row.parent_id != 0) {
            children[static_cast<uint32_t>(row.parent_id)].push_back(static_cast<uint32_t>(row.id));
        }
    }
    std::unordered_set<uint32_t> seen(ids.begin(), ids.end());
    seen.insert(folderId);
    std::function<void(uint32_t)> walk = [&](uint32_t id) {
        auto it = children.find(id);
        if (it == children.end()) {
            return;
        }
        for (uint32_t child : it->second) {
            if (seen.insert(child).second) {
                ids.push_back(child);
                walk(child);
            }
        }
    };
    walk(folderId);
}

MailFolderResult DbStorage::CreatePredefinedMailFolder(MailFolderType type)
{
    std::lock_guard guard(lock_);
    if (GetRootMailFolderId(type) != 0) {
        LOG_ERROR("Predefined mail folder of type {} already exists.", static_cast<int>(type));
        return {nullptr, PREDEFINED_ITEM_ALREADY_EXISTS};
    }
    const char* name = PredefinedFolderName(type);
    if (name == nullptr) {
        LOG_ERROR("Invalid predefined mail folder type");
        return {nullptr, INVALID_PREDEFINED_ITEM_TYPE};
    }
    const uint32_t id = db_.CreateFolder(name, type, 0);
    if (id == 0) {
        LOG_ERROR("Folder not created");
        return {nullptr, SQL_FAILURE_CREATE_ITEM};
    }
    return {std::make_shared<MailFolder>(id, type, name), NO_ERROR_CREATE_ITEM};
}

MailFolderResult DbStorage::CreateMailFolder(MailFolderPtr parent, const std::string& name)
{
    std::lock_guard guard(lock_);
    const uint32_t parentId = parent ? parent->GetId() : 0;
    if (name.empty()) {
        LOG_ERROR("Child folder name is not defined");
        return {nullptr, CHILD_IS_EMPTY};
    }
    if (!IsTrimmed(name)) {
        LOG_ERROR("Child folder name not trimmed");
        return {nullptr, NAME_NOT_TRIMMED};
    }
    if (IsFolderNameLengthExceeded(name)) {
        return {nullptr, MAX_LENGTH_ITEM_NAME};
    }
    if (IsMaxDepthReached(parentId)) {
        LOG_ERROR("Detected max Supported Depth for a tree");
        return {nullptr, MAX_SUPPORTED_DEPTH_FOR_TREE};
    }
    if (IsFolderExists(parentId, name)) {
        return {nullptr, DUPLICATE_ITEM_NAME};
    }
    // The kind comes from the stored parent: a caller's record may carry any kind.
    MailFolderType type = USER_DEFINED_FOLDER;
    if (parentId != 0) {
        const auto parentRow = db_.GetFolder(parentId);
        if (parentRow.id == 0) {
            LOG_ERROR("Folder not created");
            return {nullptr, SQL_FAILURE_CREATE_ITEM};
        }
        type = static_cast<MailFolderType>(parentRow.type);
        const auto allowed = GetMailFoldersTypeForCreateFolder();
        if (std::find(allowed.begin(), allowed.end(), type) == allowed.end()) {
            LOG_ERROR("Folders of type {} can't hold new folders", static_cast<int>(type));
            return {nullptr, TREE_NOT_FOUND_FOR_CREATE};
        }
    }
    const uint32_t id = db_.CreateFolder(name, type, parentId);
    if (id == 0) {
        LOG_ERROR("Folder not created");
        return {nullptr, SQL_FAILURE_CREATE_ITEM};
    }
    auto folder = std::make_shared<MailFolder>(id, type, name);
    if (parent) {
        parent->AddChild(folder);
    }
    Publish(FOLDER_CREATED, std::make_shared<MailFolder>(id, type, name));
    LOG_DEBUG("Created folder name: {}", name);
    return {folder, NO_ERROR_CREATE_ITEM};
}

bool DbStorage::SaveFolderLettersToFolderInternal(const IdList& folderIds, uint32_t destinationId, bool toAudit)
{
    for (uint32_t folderId : folderIds) {
        const auto letterIds = db_.GetLettersIdsByFolderId(folderId);
        if (!letterIds.empty() && !SaveLettersToFolderInternal(letterIds, destinationId, toAudit)) {
            LOG_ERROR("Failed to save letters in folder id={}", destinationId);
            return false;
        }
    }
    return true;
}

RemoveMailFolderResult DbStorage::RemoveMailFolder(uint32_t folderId)
{
    std::lock_guard guard(lock_);
    const auto row = folderId == 0 ? db::DbFolderRow{} : db_.GetFolder(folderId);
    if (row.id == 0) {
        LOG_ERROR("Folder is not saved into DB");
        return {false, ITEM_NOT_FOUND};
    }
    if (row.parent_id == 0 && row.type != USER_DEFINED_FOLDER) {
        LOG_ERROR("Failed to remove root folder with id '{}' from DB", folderId);
        return {false, FORBIDDEN_DELETE_ROOT_ITEM};
    }
    if (row.type == AUDIT_FOLDER) {
        LOG_ERROR("Attempt to remove item in audit folder detected");
        return {false, FORBIDDEN_DELETE_AUDIT_ITEM};
    }
    {
        StoreSavepoint savepoint(*this, "RemoveMailFolder");
        IdList folders{folderId};
        CollectSubfolders(folderId, folders);
        if (!SaveFolderLettersToFolderInternal(folders, GetRootMailFolderId(TRASH_FOLDER), false)) {
            return {false, ERROR_SAVE_LETTER_REMOVE_ACTION};
        }
        if (!db_.DeleteFolder(folderId)) {
            LOG_ERROR("Failed to remove folder with id '{}' from DB", folderId);
            return {false, SQL_FAILURE_REMOVE_ITEM};
        }
        if (!savepoint.Commit()) {
            LOG_ERROR("Failed to commit transaction");
            return {false, SQL_COMMIT_FAILURE_REMOVE_ITEM};
        }
    }
    Publish(FOLDER_REMOVED, std::make_shared<MailFolder>(folderId));
    LOG_DEBUG("Removed folder name: {}", row.name);
    return {true, NO_ERROR_REMOVE_ITEM};
}

ClearMailFolderResult DbStorage::ClearMailFolder(uint32_t folderId)
{
    std::lock_guard guard(lock_);
    const auto row = folderId == 0 ? db::DbFolderRow{} : db_.GetFolder(folderId);
    if (row.id == 0) {
        LOG_ERROR("Folder is not found into DB");
        return {false, ITEM_FOR_CLEAR_NOT_FOUND};
    }
    if (row.type == AUDIT_FOLDER) {
        LOG_ERROR("Attempt to clear audit folder detected");
        return {false, FORBIDDEN_CLEAR_AUDIT_ITEM};
    }
    uint32_t destinationId = 0;
    {
        StoreSavepoint savepoint(*this, "ClearMailFolder");
        IdList folders{folderId};
        CollectSubfolders(folderId, folders);
        const uint32_t auditId = GetRootMailFolderId(AUDIT_FOLDER);
        destinationId = row.type == TRASH_FOLDER ? auditId : GetRootMailFolderId(TRASH_FOLDER);
        const bool toAudit = destinationId != 0 && destinationId == auditId;
        if (!SaveFolderLettersToFolderInternal(folders, destinationId, toAudit)) {
            return {false, ERROR_SAVE_LETTER_CLEAR_ACTION};
        }
        // Every direct child, whatever its kind; deeper folders go with their parents.
        for (const auto& child : db_.GetFolders()) {
            if (static_cast<uint32_t>(child.parent_id) != folderId) {
                continue;
            }
            if (!db_.DeleteFolder(static_cast<uint32_t>(child.id))) {
                LOG_ERROR("Failed to remove folder with id '{}' from DB", child.id);
                return {false, SQL_FAILURE_CLEAR_ITEM};
            }
        }
        if (!savepoint.Commit()) {
            LOG_ERROR("Failed to commit transaction");
            return {false, SQL_COMMIT_FAILURE_CLEAR_ITEM};
        }
    }
    LOG_DEBUG("Clear folder name: {}", row.name);
    Publish(MAIL_FOLDER_UPDATED, std::make_shared<MailFolder>(folderId));
    Publish(MAIL_FOLDER_UPDATED, std::make_shared<MailFolder>(destinationId));
    Publish(FOLDER_CLEARED, std::make_shared<MailFolder>(folderId));
    return {true, NO_ERROR_CLEAR_ITEM};
}

RenameMailFolderResult DbStorage::RenameMailFolder(uint32_t folderId, const std::string& name)
{
    std::lock_guard guard(lock_);
    if (name.empty()) {
        LOG_ERROR("Name is not defined");
        return {false, NAME_IS_EMPTY};
    }
    if (!IsTrimmed(name)) {
        LOG_ERROR("Name not trimmed");
        return {false, NOT_TRIMMED_FOR_RENAME};
    }
    if (IsFolderNameLengthExceeded(name)) {
        return {false, MAX_LENGTH_ITEM_RENAME};
    }
    const auto row = folderId == 0 ? db::DbFolderRow{} : db_.GetFolder(folderId);
    if (row.id == 0) {
        LOG_ERROR("Folder is not found in DB");
        return {false, ITEM_FOR_RENAME_NOT_FOUND};
    }
    if (IsFolderExists(static_cast<uint32_t>(row.parent_id), name)) {
        return {false, DUPLICATE_ITEM_RENAME};
    }
    const auto type = static_cast<MailFolderType>(row.type);
    if (IsMailFolderPredefined(folderId, type)) {
        LOG_ERROR("Attempt to rename preset root folder detected");
        return {false, FORBIDDEN_RENAME_ROOT_ITEM};
    }
    if (type == AUDIT_FOLDER) {
        LOG_ERROR("Attempt to rename item in audit folder detected");
        return {false, FORBIDDEN_RENAME_AUDIT_ITEM};
    }
    {
        StoreSavepoint savepoint(*this, "RenameMailFolder");
        if (!db_.UpdateFolderName(folderId, name)) {
            LOG_ERROR("Folder not rename");
            return {false, SQL_FAILURE_RENAME_ITEM};
        }
        if (!savepoint.Commit()) {
            LOG_ERROR("Failed to commit transaction");
            return {false, SQL_COMMIT_FAILURE_RENAME_ITEM};
        }
    }
    Publish(FOLDER_RENAMED, std::make_shared<MailFolder>(folderId));
    LOG_DEBUG("Rename folder name: {}", name);
    return {true, NO_ERROR_RENAME_ITEM};
}

MailFolderTypeList DbStorage::GetMailFoldersTypeForCreateFolder()
{
    return {INBOX_FOLDER, OUTBOX_FOLDER, DRAFTS_FOLDER, USER_DEFINED_FOLDER};
}

MailFolderTypeSet DbStorage::GetMoveTargetTypes(MailFolderType key, bool letters, bool fromTrash)
{
    static const std::map<MailFolderType, MailFolderTypeSet> kFolders = {
        {INBOX_FOLDER, {INBOX_FOLDER, USER_DEFINED_FOLDER}},
        {OUTBOX_FOLDER, {OUTBOX_FOLDER, USER_DEFINED_FOLDER}},
        {DRAFTS_FOLDER, {DRAFTS_FOLDER, USER_DEFINED_FOLDER}},
        {USER_DEFINED_FOLDER, {USER_DEFINED_FOLDER}},
    };
    static const std::map<MailFolderType, MailFolderTypeSet> kLetters = {
        {INBOX_FOLDER, {INBOX_FOLDER, TRASH_FOLDER, USER_DEFINED_FOLDER}},
        {OUTBOX_FOLDER, {OUTBOX_FOLDER, TRASH_FOLDER, USER_DEFINED_FOLDER}},
        {DRAFTS_FOLDER, {TRASH_FOLDER, DRAFTS_FOLDER, USER_DEFINED_FOLDER}},
        {USER_DEFINED_FOLDER, {TRASH_FOLDER, USER_DEFINED_FOLDER}},
    };
    static const std::map<MailFolderType, MailFolderTypeSet> kLettersFromTrash = {
        {INBOX_FOLDER, {INBOX_FOLDER, USER_DEFINED_FOLDER}},
        {OUTBOX_FOLDER, {OUTBOX_FOLDER, USER_DEFINED_FOLDER}},
        {DRAFTS_FOLDER, {DRAFTS_FOLDER, USER_DEFINED_FOLDER}},
        {USER_DEFINED_FOLDER, {TRASH_FOLDER, USER_DEFINED_FOLDER}},
    };
    const auto& table = !letters ? kFolders : (fromTrash ? kLettersFromTrash : kLetters);
    auto it = table.find(key);
    return it == table.end() ? MailFolderTypeSet{} : it->second;
}

MailFolderTypeSet DbStorage::GetMailFoldersTypeForMoveFolder(MailFolderType type)
{
    return GetMoveTargetTypes(type, false, false);
}

MailFolderTypeSet DbStorage::GetMailFoldersTypeForMoveLetters(MailFolderType sourceType, const IdList& letterIds)
{
    std::lock_guard guard(lock_);
    if ((sourceType == USER_DEFINED_FOLDER || sourceType == TRASH_FOLDER) && !letterIds.empty()) {
        return GetMoveTargetTypes(GetLettersTypeCategory(letterIds), true, sourceType == TRASH_FOLDER);
    }
    return GetMoveTargetTypes(sourceType, true, false);
}

MailFolderType DbStorage::GetLettersTypeCategory(const IdList& letterIds)
{
    if (letterIds.empty()) {
        return USER_DEFINED_FOLDER;
    }
    // An id that names no letter makes the set mixed.
    const auto first = db_.GetLetter(letterIds.front(), false);
    if (first.id == 0) {
        return USER_DEFINED_FOLDER;
    }
    if (first.type > LETTER_OUTGOING_DRAFT || first.type < 0) {
        return USER_DEFINED_FOLDER;
    }
    for (size_t i = 1; i < letterIds.size(); ++i) {
        const auto other = db_.GetLetter(letterIds[i], false);
        if (other.id == 0 || other.type != first.type) {
            return USER_DEFINED_FOLDER;
        }
    }
    return CategoryOfType(first.type);
}

uint32_t DbStorage::GetMoveItemState(uint32_t sourceId, uint32_t destinationId, bool letters,
                                     const IdList& letterIds)
{
    std::lock_guard guard(lock_);
    if (sourceId == destinationId) {
        LOG_ERROR("Data is already in destination folder(id={})", destinationId);
        return 1;
    }
    const auto source = GetMailFolder(sourceId, false);
    if (!source) {
        LOG_ERROR("Failed to get mail folder by id: {}", sourceId);
        return 2;
    }
    const auto destination = GetMailFolder(destinationId, false);
    if (!destination) {
        LOG_ERROR("Failed to get mail folder by id: {}", destinationId);
        return 3;
    }
    const MailFolderType sourceType = source->GetType();
    const MailFolderType destinationType = destination->GetType();
    const bool toAudit = destinationType == AUDIT_FOLDER;
    MailFolderType key = sourceType;
    if (letters && !letterIds.empty()
        && (sourceType == USER_DEFINED_FOLDER || (sourceType == TRASH_FOLDER && !toAudit))) {
        key = GetLettersTypeCategory(letterIds);
    }
    MailFolderTypeSet allowed;
    if (!letters) {
        allowed = GetMoveTargetTypes(key, false, false);
    } else if (toAudit) {
        if (key == TRASH_FOLDER) {
            allowed = {AUDIT_FOLDER};
        }
    } else {
        allowed = GetMoveTargetTypes(key, true, sourceType == TRASH_FOLDER);
    }
    if (allowed.count(destinationType) != 0) {
        return 0;
    }
    LOG_ERROR("Moving from folder(id={}, type={}) to folder(id={}, type={}) is not allowed", sourceId,
              static_cast<int>(sourceType), destinationId, static_cast<int>(destinationType));
    return 4;
}

namespace {

MoveSideBarItemResult ErrorHandlerMoveItemState(uint32_t state)
{
    switch (state) {
    case 1:
        return SIDEBAR_ITEM_IS_ALREADY_MOVED;
    case 2:
        return SOURCE_SIDEBAR_ITEM_IS_NOT_DEFINED;
    case 3:
        return DESTINATION_SIDEBAR_IS_NOT_DEFINED;
    case 4:
        return MOVE_SIDEBAR_ITEM_IS_DENIED;
    default:
        LOG_ERROR("Detected unknown move item state: {}", state);
        return MOVE_SIDEBAR_ITEM_UNKNOWN_ERROR;
    }
}

} // namespace

MoveMailFolderResult DbStorage::MoveMailFolder(uint32_t sourceId, uint32_t destinationId)
{
    std::lock_guard guard(lock_);
    uint32_t newParent = 0;
    MailFolderType newType = USER_DEFINED_FOLDER;
    if (destinationId != 0) {
        const uint32_t state = GetMoveItemState(sourceId, destinationId, false, {});
        if (state != 0) {
            return {false, ErrorHandlerMoveItemState(state)};
        }
        const auto destination = db_.GetFolder(destinationId);
        if (destination.id == 0) {
            LOG_ERROR("Sql failure to get destination folder(id={})", destinationId);
            return {false, SQL_FAILURE_MOVE_SIDEBAR_ITEM};
        }
        if (destination.type == TRASH_FOLDER || destination.type == AUDIT_FOLDER) {
            LOG_ERROR("Detected an attempt for moving to trash or audit folder(type={})", destination.type);
            return {false, FORBIDDEN_MOVE_TO_TRASH_OR_AUDIT_ITEM};
        }
        if (IsMaxDepthReached(destinationId)) {
            LOG_ERROR("Detected max Supported Depth for a tree");
            return {false, MAX_SUPPORTED_DEPTH_TREE};
        }
        newParent = destinationId;
        newType = static_cast<MailFolderType>(destination.type);
    }
    const auto source = sourceId == 0 ? db::DbFolderRow{} : db_.GetFolder(sourceId);
    if (source.id == 0) {
        LOG_ERROR("Sql failure to get source folder(id={})", sourceId);
        return {false, SQL_FAILURE_MOVE_SIDEBAR_ITEM};
    }
    if (IsFolderExists(newParent, source.name)) {
        return {false, DUPLICATE_SIDEBAR_ITEM_MOVE};
    }
    if (IsMailFolderPredefined(sourceId, static_cast<MailFolderType>(source.type))) {
        LOG_ERROR("Attempt to move preset root folder detected");
        return {false, FORBIDDEN_MOVE_PREDEFINED_SIDEBAR_ITEM};
    }
    {
        StoreSavepoint savepoint(*this, "MoveMailFolder");
        IdList folders{sourceId};
        CollectSubfolders(sourceId, folders);
        if (folders.size() >= kMaxMovedSubtree) {
            LOG_ERROR("Detected max Supported Depth for a tree");
            return {false, MAX_SUPPORTED_DEPTH_TREE};
        }
        if (std::find(folders.begin(), folders.end(), destinationId) != folders.end()) {
            LOG_ERROR("Failed to move parent to child folder");
            return {false, FORBIDDEN_MOVE_TO_CHILD_SIDEBAR_ITEM};
        }
        if (!db_.UpdateFolderParent(sourceId, newParent)) {
            LOG_ERROR("Failed to update folder parentId={}", newParent);
            return {false, SQL_FAILURE_UPDATE_PARENT_ID};
        }
        for (uint32_t id : folders) {
            if (!db_.UpdateFolderType(id, newType)) {
                LOG_ERROR("Failed to update folder type={}", static_cast<int>(newType));
                return {false, SQL_FAILURE_UPDATE_TYPE};
            }
        }
        if (!savepoint.Commit()) {
            LOG_ERROR("Failed to commit transaction");
            return {false, SQL_COMMIT_FAILURE_MOVE_SIDEBARITEM};
        }
    }
    Publish(FOLDER_MOVED, std::make_shared<MailFolder>(sourceId));
    LOG_DEBUG("Move folder name: {}", source.name);
    return {true, NO_ERROR_MOVE_SIDEBAR_ITEM};
}

// ---------------------------------------------------------------------------
// Letters

LetterPtr DbStorage::LetterFromRow(const db::DbLetterRow& row, bool withMessage)
{
    LetterMessage message;
    if (withMessage) {
        if ((row.flags & Encrypted) != 0) {
            message.data = row.message;
            message.content = MessageDataContent;
        } else {
            message.text.assign(row.message.begin(), row.message.end());
            message.content = MessageTextContent;
        }
    }
    auto letter = std::make_shared<Letter>(row.id, row.folder_id, static_cast<LetterType>(row.type),
                                           row.creation_date, row.reg_number, row.subject, std::move(message),
                                           row.flags, ParseCryptData(row.crypt_data), row.sender_id);
    letter->ResetChanges();
    return letter;
}

void DbStorage::RestoreLetterReceivers(Letter& letter)
{
    for (const auto& receipt : letter.GetReceipts()) {
        if (receipt && (receipt->GetType() == LETTER_UNSENT || receipt->GetType() == LETTER_SENT)) {
            letter.AddReceiver(LetterReceiver(receipt->GetReceiverId(), receipt->GetReceiverType()));
        }
    }
}

void DbStorage::FillLetter(Letter& letter)
{
    letter.SetReceipts(GetReceipts(letter.GetId()));
    RestoreLetterReceivers(letter);
    letter.SetAttachmentIds(GetAttachmentIdsByLetterId(letter.GetId()));
}

bool DbStorage::DecryptLoadedLetter(const LetterPtr& letter)
{
    return encryption_ && encryption_->DecryptLetter(letter) == Success;
}

LetterPtr DbStorage::GetLetter(uint32_t letterId)
{
    std::lock_guard guard(lock_);
    if (letterId == 0) {
        return {};
    }
    const auto row = db_.GetLetter(letterId, true);
    if (row.id == 0) {
        return {};
    }
    auto letter = LetterFromRow(row, true);
    FillLetter(*letter);
    letter->ResetChanges();
    if (letter->IsEncrypted() && !DecryptLoadedLetter(letter)) {
        return {};
    }
    return letter;
}

uint64_t DbStorage::GetLettersCount()
{
    std::lock_guard guard(lock_);
    const uint64_t count = db_.GetLettersCount();
    LOG_VERBOSE("Get letters count result: {}", count);
    return count;
}

bool DbStorage::IsStoredPlain(uint32_t letterId)
{
    try {
        auto stmt = db_.CreateStmtWithBind("SELECT flags FROM letters WHERE id = ?;", letterId)();
        return db_.ExecStep(*stmt) && (static_cast<uint32_t>(stmt->getColumn(0).getInt64()) & Encrypted) == 0;
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to read the flags of letter {}: {}", letterId, e.what());
        return false;
    }
}

void DbStorage::OnPlainRemains()
{
    if (encryptionRuns_ > 0) {
        plainRemains_ = true;
        return;
    }
    ClearPlainRemains();
}

void DbStorage::ClearPlainRemains()
{
    // Secure deletion zeroes what the update and the merge free; the merge rewrites the index's
    // segments without the removed rows' words; the log, which still holds the old pages, is
    // copied into the file and emptied.
    if (db_.Exec("INSERT INTO letters_search ( letters_search ) VALUES ( 'optimize' );") == -1) {
        LOG_ERROR("Failed to merge the letter search index");
    }
    try {
        SQLite::Statement checkpoint(db_.GetDatabase(), "PRAGMA wal_checkpoint(TRUNCATE);");
        if (checkpoint.executeStep() && checkpoint.getColumn(0).getInt() != 0) {
            LOG_WARNING("The write-ahead log could not be emptied: a reader still uses it");
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to checkpoint the write-ahead log: {}", e.what());
    }
}

void DbStorage::BeginEncryptionRun()
{
    std::lock_guard guard(lock_);
    ++encryptionRuns_;
}

void DbStorage::EndEncryptionRun()
{
    std::lock_guard guard(lock_);
    if (encryptionRuns_ > 0 && --encryptionRuns_ == 0 && plainRemains_) {
        plainRemains_ = false;
        ClearPlainRemains();
    }
}

std::unique_lock<std::mutex> DbStorage::LockSearchConnection(const LettersFilter& filter)
{
    if (filter.searchPhrase.empty()) {
        return {};
    }
    {
        // An open transaction of this thread (a savepoint, the bulk group) holds writes that only
        // its own connection sees.
        std::lock_guard guard(lock_);
        if (pending_ != nullptr || bulk_) {
            return {};
        }
    }
    std::unique_lock search(searchLock_);
    if (!searchDb_ && !searchDbFailed_) {
        auto db = std::make_unique<db::Db>();
        if (db->Open(db_.GetPath(), true)) {
            // As on the store's connection: a cached list of a big folder stays out of memory.
            db->Exec("PRAGMA temp_store=1");
            db::SearchCancellation::Watch(db->GetDatabase());
            searchDb_ = std::move(db);
        } else {
            LOG_ERROR("Failed to open a search connection; searches use the store's own");
            searchDbFailed_ = true;
        }
    }
    if (!searchDb_) {
        return {};
    }
    return search;
}

void DbStorage::EndSearch()
{
    // A search cut short may leave its savepoint open on the connection: the next search would
    // run inside it and read an old state of the store. The rollback itself is never cut short.
    if (sqlite3_get_autocommit(searchDb_->GetDatabase().getHandle()) == 0) {
        const db::SearchCancellation resumed([] { return false; });
        if (searchDb_->Exec("ROLLBACK;") == -1) {
            LOG_ERROR("Failed to end the transaction of a stopped search");
        }
    }
}

uint64_t DbStorage::GetLettersCount(LettersFilterPtr filter)
{
    if (!filter) {
        filter = std::make_shared<LettersFilter>();
    }
    LOG_VERBOSE("Get letters count with args: {}", DescribeFilter(*filter));
    uint64_t count = 0;
    if (const auto search = LockSearchConnection(*filter)) {
        count = searchDb_->GetLettersCount(filter);
        EndSearch();
    } else {
        std::lock_guard guard(lock_);
        count = db_.GetLettersCount(filter);
    }
    LOG_VERBOSE("Get letters count result: {}", count);
    return count;
}

uint64_t DbStorage::GetLettersCountByFlags(uint32_t flags, bool exclude)
{
    std::lock_guard guard(lock_);
    LOG_VERBOSE("Get letters count by flags with args: flags={}, excludeFlags={}", flags, exclude);
    const uint64_t count = db_.GetLettersCountByFlags(flags, exclude);
    LOG_VERBOSE("Get letters count by flags result: {}", count);
    return count;
}

uint64_t DbStorage::GetLettersMaxRegNumber()
{
    std::lock_guard guard(lock_);
    return db_.GetLettersMaxRegNumber();
}

LetterList DbStorage::GetLetters(LettersFilterPtr filter, const LettersPack& pack)
{
    if (!filter) {
        filter = std::make_shared<LettersFilter>();
    }
    LOG_VERBOSE("Get letters with args: {}, startPos={}, count={}", DescribeFilter(*filter), pack.startPos,
                pack.count);
    std::vector<db::DbLetterRow> rows;
    bool searched = false;
    if (const auto search = LockSearchConnection(*filter)) {
        rows = searchDb_->GetLetters(filter, pack);
        EndSearch();
        searched = true;
    }
    std::lock_guard guard(lock_);
    if (!searched) {
        rows = db_.GetLetters(filter, pack);
    }
    LetterList letters;
    for (const auto& row : rows) {
        auto letter = LetterFromRow(row, false);
        FillLetter(*letter);
        letters.push_back(std::move(letter));
    }
    LOG_VERBOSE("Get letters result: {}", letters.size());
    return letters;
}

LetterList DbStorage::GetLettersRangeByFlags(uint32_t flags, const LettersPack& pack, bool exclude)
{
    std::lock_guard guard(lock_);
    LOG_VERBOSE("Get letters with args: flags={}, startPos={}, count={}, excludeFlags={}", flags, pack.startPos,
                pack.count, exclude);
    LetterList letters;
    for (const auto& row : db_.GetLettersRangeByFlags(flags, pack, exclude)) {
        auto letter = LetterFromRow(row, true);
        FillLetter(*letter);
        if (letter->IsEncrypted() && !DecryptLoadedLetter(letter)) {
            LOG_WARNING("Message id {} skipped due to decryption failure.", letter->GetId());
            continue;
        }
        letters.push_back(std::move(letter));
    }
    LOG_VERBOSE("Get letters result: {}", letters.size());
    return letters;
}

LetterList DbStorage::GetUnsentLetters()
{
    std::lock_guard guard(lock_);
    LetterList letters;
    const auto rows = db_.GetLettersByType(LETTER_OUTGOING_SENDING);
    if (rows.empty()) {
        return letters;
    }
    std::unordered_map<uint32_t, int32_t> folderTypes;
    for (const auto& folder : db_.GetFolders()) {
        folderTypes[static_cast<uint32_t>(folder.id)] = folder.type;
    }
    for (const auto& row : rows) {
        auto it = folderTypes.find(row.folder_id);
        if (it == folderTypes.end() || it->second != OUTBOX_FOLDER) {
            continue;
        }
        auto letter = LetterFromRow(row, true);
        FillLetter(*letter);
        if (letter->IsEncrypted() && !DecryptLoadedLetter(letter)) {
            LOG_WARNING("Message id {} sending cancelled due to decryption failure.", letter->GetId());
            continue;
        }
        letters.push_back(std::move(letter));
    }
    return letters;
}

uint32_t DbStorage::GetLetterFlags(uint32_t letterId)
{
    std::lock_guard guard(lock_);
    return db_.GetLetter(letterId, false).flags;
}

uint32_t DbStorage::GetLetterIdByReceipt(const std::string& envelopeName)
{
    std::lock_guard guard(lock_);
    const auto rows = db_.GetEnvelopes(envelopeName);
    if (rows.empty()) {
        return 0;
    }
    if (rows.size() > 1) {
        LOG_DEBUG("Multiple letters found ({}) by name: {}. Take first one (id={})", rows.size(), envelopeName,
                  rows.front().letter_id);
    }
    return rows.front().letter_id;
}

IdList DbStorage::GetLettersIdsByFolderId(uint32_t folderId)
{
    std::lock_guard guard(lock_);
    return db_.GetLettersIdsByFolderId(folderId);
}

bool DbStorage::SaveLetter(LetterPtr letter, bool skipSearchIndex)
{
    std::lock_guard guard(lock_);
    if (!letter) {
        return false;
    }
    // A failed save hands the letter back as it came: its id, receipt ids and message must not
    // point at rows that were rolled back, or a retry would fail for good.
    const Letter before = *letter;
    std::vector<std::pair<ReceiptPtr, uint32_t>> receiptIds;
    for (const auto& receipt : letter->GetReceipts()) {
        if (receipt) {
            receiptIds.emplace_back(receipt, receipt->GetId());
        }
    }
    bool saved = false;
    {
        StoreSavepoint savepoint(*this, "SaveLetter");
        saved = SaveLetterInternal(letter, skipSearchIndex, false) && savepoint.Commit();
    }
    if (!saved) {
        *letter = before;
        for (auto& [receipt, id] : receiptIds) {
            receipt->SetId(id);
        }
    }
    return saved;
}

bool DbStorage::SaveLetterInternal(const LetterPtr& letter, bool skipSearchIndex, bool noEvent)
{
    const std::string regNumber = letter->GetRegNumber();
    // 1. Encryption.
    if (letter->IsEncrypted() && (!encryption_ || encryption_->EncryptLetter(letter) != Success)) {
        LOG_ERROR("Failed to encrypt letter '{}', id: {}", regNumber, letter->GetId());
        return false;
    }
    // 2. An over-long message leaves the row for an attachment. Its file holds the plain text and
    // follows the letter's encryption like any other attachment (step 7).
    bool bodyToAttachment = false;
    std::string keptText;
    if (CountCodePoints(letter->GetMessage().text) > kMaxMessageLength) {
        keptText = letter->GetMessage().text;
        letter->AddFlags(MessageInAttachment);
        letter->SetMessageText(std::string(), true);
        bodyToAttachment = true;
    }
    // 3. Row.
    if (!EnsureContacts({letter->GetSenderId()})) {
        LOG_ERROR("Failed to save letter '{}' to DB", regNumber);
        return false;
    }
    const bool encrypted = letter->IsEncrypted();
    const auto& message = letter->GetMessage();
    const ByteVector cryptData = letter->GetCryptData().ToArray();
    EventType eventType = LETTER_UPDATED;
    if (letter->GetId() == 0) {
        const uint32_t id = encrypted
            ? db_.CreateLetter(regNumber, letter->GetCreationDate(), letter->GetFolderId(), letter->GetSenderId(),
                               letter->GetType(), letter->GetSubject(), message.data, letter->GetFlags(), cryptData)
            : db_.CreateLetter(regNumber, letter->GetCreationDate(), letter->GetFolderId(), letter->GetSenderId(),
                               letter->GetType(), letter->GetSubject(), message.text, letter->GetFlags(), cryptData);
        if (id == 0) {
            LOG_ERROR("Failed to save letter '{}' to DB", regNumber);
            return false;
        }
        LOG_VERBOSE("Letter '{}' saved to DB, id: {}", regNumber, id);
        if (!skipSearchIndex && !db_.AddLetterToSearch(id)) {
            LOG_ERROR("Failed to save letter search '{}' to DB", regNumber);
            return false;
        }
        letter->SetId(id);
        eventType = NEW_LETTER;
    } else {
        const uint32_t id = letter->GetId();
        if (encrypted && IsStoredPlain(id)) {
            AfterCommit([this] { OnPlainRemains(); });
        }
        bool updated = true;
        if (letter->IsChanged(HeaderChanged)) {
            updated = encrypted
                ? db_.UpdateLetter(id, regNumber, letter->GetCreationDate(), letter->GetFolderId(),
                                   letter->GetSenderId(), letter->GetType(), letter->GetSubject(), message.data,
                                   letter->GetFlags(), cryptData)
                : db_.UpdateLetter(id, regNumber, letter->GetCreationDate(), letter->GetFolderId(),
                                   letter->GetSenderId(), letter->GetType(), letter->GetSubject(), message.text,
                                   letter->GetFlags(), cryptData);
        } else if (letter->IsChanged(ContentChanged)) {
            updated = encrypted ? db_.UpdateLetterContent(id, letter->GetType(), letter->GetSubject(), message.data,
                                                          letter->GetFlags(), cryptData)
                                : db_.UpdateLetterContent(id, letter->GetType(), letter->GetSubject(), message.text,
                                                          letter->GetFlags(), cryptData);
        }
        if (!updated) {
            LOG_ERROR("Failed to update letter '{}' (id: {}) in DB", regNumber, id);
            return false;
        }
        LOG_VERBOSE("Letter '{}' updated in DB, id: {}", regNumber, id);
        if (!skipSearchIndex && !db_.UpdateLetterSearchText(id)) {
            LOG_ERROR("Failed to update letter search '{} - {}' in DB", id, regNumber);
            return false;
        }
    }
    const uint32_t letterId = letter->GetId();
    // 4. Receivers become receipts.
    SaveLetterReceivers(*letter);
    // 5. Receipts.
    if (letter->IsChanged(ReceiptsChanged)) {
        for (const auto& receipt : letter->GetReceipts()) {
            if (!receipt) {
                continue;
            }
            receipt->SetLetterId(letterId);
            if (!SaveReceipt(receipt)) {
                return false;
            }
        }
        if (!skipSearchIndex && !db_.UpdateLetterSearchReceivers(letterId)) {
            LOG_ERROR("Failed to update letter search receivers '{} - {}' in DB", letterId, regNumber);
            return false;
        }
    }
    // 6. Body as attachment.
    if (bodyToAttachment) {
        const std::string name = letter->GetSubject().empty() ? "letter.txt" : letter->GetSubject() + ".txt";
        const std::string fileName = FreeBodyFileName(letterId);
        const std::string bodyPath = (fs::path(files_.GetPath()) / fileName).string();
        OnRollback([bodyPath] { RemoveFile(bodyPath); });
        LetterMessage plain;
        plain.text = keptText;
        plain.content = MessageTextContent;
        Letter plainLetter = *letter;
        plainLetter.RemoveFlags(Encrypted);
        auto body = files_.ImportLetterToAttachment(files_.GetPath(), name, fileName, plain, plainLetter);
        if (!body || !AddExternalAttachment(body, false)) {
            LOG_ERROR("Failed to save body as attachment for letter '{}' (id: {})", regNumber, letterId);
            return false;
        }
        auto ids = letter->GetAttachmentIds();
        ids.push_back(body->GetId());
        letter->SetAttachmentIds(ids);
    }
    // 7. Attachment files follow the letter's encryption, on temporary copies.
    struct Converted {
        AttachmentPtr attachment;
        std::string tempPath;
        uint32_t oldFlags;
        ByteVector oldCryptData;
    };
    std::vector<Converted> converted;
    bool stopped = false;
    for (uint32_t attachmentId : letter->GetAttachmentIds()) {
        auto attachment = GetAttachment(attachmentId);
        if (!attachment) {
            LOG_ERROR("Attachment id {} is not saved into DB", attachmentId);
            stopped = true;
            break;
        }
        if (encrypted == attachment->IsEncrypted()) {
            continue;
        }
        std::string tempPath;
        if (!files_.CopyToTempFile(*attachment, tempPath)) {
            LOG_ERROR("Failed to copy attachment file (id: {})", attachmentId);
            stopped = true;
            break;
        }
        OnRollback([this, tempPath] { files_.RemoveTempFile(tempPath); });
        Converted entry{attachment, tempPath, attachment->GetFlags(), attachment->GetCryptData().ToArray()};
        if (encrypted && !EncryptAttachment(*attachment, tempPath)) {
            LOG_ERROR("Failed to encrypt attachment (id: {})", attachmentId);
            stopped = true;
            break;
        }
        if (!encrypted && !DecryptAttachment(*attachment, tempPath)) {
            LOG_ERROR("Failed to decrypt attachment (id: {})", attachmentId);
            stopped = true;
            break;
        }
        // A process killed after the commit leaves this record, so its next start can finish.
        if (!files_.WriteTempState(*attachment, tempPath)) {
            LOG_ERROR("Failed to record converted copy of attachment (id: {})", attachmentId);
            stopped = true;
            break;
        }
        converted.push_back(std::move(entry));
    }
    if (stopped) {
        LOG_ERROR("Failed to save attachments for letter id {}", letterId);
        return false;
    }
    // 8. Links.
    if (letter->IsChanged(AttachmentsChanged) || !converted.empty()) {
        for (uint32_t attachmentId : letter->GetAttachmentIds()) {
            AddAttachmentToLetter(attachmentId, letterId);
        }
        if (!skipSearchIndex && !db_.UpdateLetterSearchAttachments(letterId)) {
            LOG_ERROR("Failed to update letter search attachments '{} - {}' in DB", letterId, regNumber);
            return false;
        }
    }
    // 9. Converted files replace the stored ones once the rows that describe them are committed.
    if (!converted.empty()) {
        AfterCommit([this] { SyncCommittedLog(); });
    }
    for (auto& entry : converted) {
        AfterCommit([this, entry, function = __func__] {
            if (files_.ReplaceFromTempFile(*entry.attachment, entry.tempPath)) {
                return;
            }
            // The file kept its old state, so its row must say so again, before the copy and
            // its record go (a kill in between then finds a record that no longer matches).
            LOG_ERROR_IN(function, "Failed to replace attachment file (id: {})", entry.attachment->GetId());
            db_.UpdateAttachmentCryptData(entry.attachment->GetId(), entry.oldFlags, entry.oldCryptData);
            files_.RemoveTempFile(entry.tempPath);
        });
    }
    // 10. Done.
    letter->ResetChanges();
    db_.ResetSearchCache();
    // 11. Subscribers get a copy: the caller goes on using its letter on its own thread.
    if (!noEvent) {
        Publish(eventType, std::make_shared<Letter>(*letter));
    }
    return true;
}

void DbStorage::SaveLetterReceivers(Letter& letter)
{
    if (!letter.IsChanged(ReceiversChanged)
        || (letter.GetType() != LETTER_OUTGOING_DRAFT && letter.GetType() != LETTER_OUTGOING_SENDING)) {
        return;
    }
    auto receivers = letter.GetReceivers();
    ReceiptList kept;
    for (const auto& receipt : GetReceipts(letter.GetId())) {
        auto it = std::find_if(receivers.begin(), receivers.end(), [&](const LetterReceiver& receiver) {
            return receiver.id == receipt->GetReceiverId() && receiver.type == receipt->GetReceiverType();
        });
        if (it != receivers.end()) {
            receivers.erase(it);
            kept.push_back(receipt);
        } else {
            RemoveReceipt(receipt->GetId());
        }
    }
    letter.SetReceipts(kept);
    for (const auto& receiver : receivers) {
        letter.AddReceipt(std::make_shared<Receipt>(LETTER_UNSENT, receiver.type, letter.GetSenderId(), receiver.id,
                                                    letter.GetId()));
    }
}

bool DbStorage::SaveLettersToFolderInternal(const IdList& letterIds, uint32_t destinationId, bool toAudit)
{
    for (uint32_t letterId : letterIds) {
        auto letter = GetLetter(letterId);
        if (letter) {
            letter->SetFolderId(destinationId);
            if (toAudit) {
                UpdateLetterToMovingToAuditMailFolder(letter);
            }
        }
        if (!letter || !SaveLetterInternal(letter, false, true)) {
            LOG_ERROR("Failed to save letter(id={})", letterId);
            return false;
        }
    }
    return true;
}

bool DbStorage::SaveLettersToFolder(const IdList& letterIds, uint32_t folderId)
{
    std::lock_guard guard(lock_);
    StoreSavepoint savepoint(*this, "SaveLettersToFolder");
    const auto folder = GetMailFolder(folderId, false);
    const bool toAudit = folder && folder->GetType() == AUDIT_FOLDER;
    if (!folder || !SaveLettersToFolderInternal(letterIds, folderId, toAudit) || !savepoint.Commit()) {
        LOG_ERROR("Failed to save letters to folder with id '{}'", folderId);
        return false;
    }
    return true;
}

void DbStorage::UpdateLetterToMovingToAuditMailFolder(LetterPtr letter)
{
    std::lock_guard guard(lock_);
    if (!letter) {
        return;
    }
    switch (letter->GetType()) {
    case LETTER_INCOMING:
    case LETTER_INCOMING_AUDIT:
        letter->SetType(LETTER_INCOMING_AUDIT);
        break;
    case LETTER_INCOMING_UNREAD:
    case LETTER_INCOMING_AUDIT_UNREAD:
        letter->SetType(LETTER_INCOMING_AUDIT_UNREAD);
        break;
    default:
        letter->SetType(LETTER_OUTGOING_AUDIT);
        break;
    }
    std::string text = fmt::format("{} {}\n", db::names::kLetterDeleted, FormatLocalTime(std::time(nullptr)));
    if (!letter->GetAttachmentIds().empty()) {
        text += fmt::format("{}\n", db::names::kDeletedAttachments);
        for (const auto& attachment : GetAttachmentsByLetterId(letter->GetId(), false)) {
            text += fmt::format("{} ({}, {} {})\n", attachment->GetName(), FormatLocalTime(attachment->GetDate()),
                                attachment->GetSize(), db::names::kBytes);
            RemoveAttachment(attachment->GetId());
        }
    }
    letter->SetMessageText(text, true);
    letter->SetAttachmentIds({});
}

// ---------------------------------------------------------------------------
// Receipts

uint64_t DbStorage::GetReceiptsCount()
{
    return 0;
}

ReceiptList DbStorage::GetReceipts(const LettersPack&)
{
    return {};
}

ReceiptList DbStorage::GetReceipts(uint32_t letterId)
{
    std::lock_guard guard(lock_);
    ReceiptList receipts;
    for (const auto& row : db_.GetEnvelopes(letterId)) {
        receipts.push_back(ReceiptFromRow(row));
    }
    return receipts;
}

ReceiptList DbStorage::GetUnsentReceipts()
{
    std::lock_guard guard(lock_);
    ReceiptList receipts;
    for (const auto& row : db_.GetEnvelopes(std::string())) {
        if (row.type != LETTER_DELIVERED && row.type != LETTER_NOT_DELIVERED && row.type != LETTER_READ) {
            continue;
        }
        auto receipt = ReceiptFromRow(row);
        receipt->SetLetterEnvelopeName(db_.GetEnvelopeName(LETTER_SENT, row.letter_id));
        receipts.push_back(std::move(receipt));
    }
    return receipts;
}

ReceiptPtr DbStorage::GetReceipt(uint32_t receiptId)
{
    std::lock_guard guard(lock_);
    return ReceiptFromRow(db_.GetEnvelope(receiptId));
}

bool DbStorage::SaveReceipt(ReceiptPtr receipt)
{
    std::lock_guard guard(lock_);
    if (!receipt) {
        return false;
    }
    // The savepoint keeps a contact made for an unknown node only together with its receipt.
    StoreSavepoint savepoint(*this, "SaveReceipt");
    if (!EnsureContacts({receipt->GetSenderId(), receipt->GetReceiverId()})) {
        LOG_ERROR("Failed to save receipt '{}' into DB", receipt->GetName());
        return false;
    }
    EventType type = RECEIPT_UPDATED;
    if (receipt->GetId() != 0) {
        if (!db_.UpdateEnvelope(receipt->GetId(), receipt->GetName(), receipt->GetType(), receipt->GetReceiverType(),
                                receipt->GetDate(), receipt->GetSenderId(), receipt->GetReceiverId(),
                                receipt->GetLetterId())) {
            LOG_ERROR("Failed to update receipt '{} - {}' into DB", receipt->GetId(), receipt->GetName());
            return false;
        }
    } else {
        const uint32_t id = db_.CreateEnvelope(receipt->GetName(), receipt->GetType(), receipt->GetReceiverType(),
                                               receipt->GetDate(), receipt->GetSenderId(), receipt->GetReceiverId(),
                                               receipt->GetLetterId());
        if (id == 0) {
            LOG_ERROR("Failed to save receipt '{}' into DB", receipt->GetName());
            return false;
        }
        receipt->SetId(id);
        type = NEW_RECEIPT;
    }
    Publish(type, std::make_shared<Receipt>(*receipt));
    if (!savepoint.Commit()) {
        if (type == NEW_RECEIPT) {
            receipt->SetId(0);
        }
        return false;
    }
    return true;
}

bool DbStorage::AddReceipts(const ReceiptList& receipts)
{
    std::lock_guard guard(lock_);
    std::vector<db::DbEnvelopeRow> rows;
    rows.reserve(receipts.size());
    for (const auto& receipt : receipts) {
        if (!receipt) {
            continue;
        }
        db::DbEnvelopeRow row;
        row.name = receipt->GetName();
        row.type = receipt->GetType();
        row.receiver_type = receipt->GetReceiverType();
        row.date = receipt->GetDate();
        row.sender_id = receipt->GetSenderId();
        row.receiver_id = receipt->GetReceiverId();
        row.letter_id = receipt->GetLetterId();
        rows.push_back(std::move(row));
    }
    if (!db_.CreateEnvelopes(rows)) {
        LOG_ERROR("Failed to add {} envelopes to DB.", receipts.size());
        return false;
    }
    return true;
}

bool DbStorage::RemoveReceipt(uint32_t receiptId)
{
    std::lock_guard guard(lock_);
    return db_.DeleteEnvelope(receiptId);
}

// ---------------------------------------------------------------------------
// Contacts and parameters

ContactList DbStorage::GetContacts()
{
    std::lock_guard guard(lock_);
    ContactList contacts;
    for (const auto& row : db_.GetContacts()) {
        contacts.push_back(std::make_shared<Contact>(row.id, row.name, row.removed));
    }
    return contacts;
}

bool DbStorage::SyncContacts(ContactList contacts)
{
    std::lock_guard guard(lock_);
    StoreSavepoint savepoint(*this, "SyncContacts");
    const auto stored = GetContacts();
    ContactList toCreate;
    ContactList toUpdate;
    if (stored.empty()) {
        for (const auto& contact : contacts) {
            if (contact) {
                toCreate.push_back(contact);
            }
        }
    } else if (contacts.empty()) {
        for (const auto& contact : stored) {
            contact->SetRemoved(true);
            toUpdate.push_back(contact);
        }
    } else {
        std::map<uint32_t, ContactPtr> index;
        for (const auto& contact : stored) {
            index.emplace(contact->GetId(), contact);
        }
        for (const auto& contact : contacts) {
            if (!contact) {
                continue;
            }
            auto it = index.find(contact->GetId());
            if (it == index.end()) {
                toCreate.push_back(contact);
                continue;
            }
            if (!(*it->second == *contact)) {
                toUpdate.push_back(contact);
            }
            index.erase(it);
        }
        for (auto& [id, contact] : index) {
            if (!contact->IsRemoved()) {
                contact->SetRemoved(true);
                toUpdate.push_back(contact);
            }
        }
    }
    for (const auto& contact : toCreate) {
        if (db_.CreateContact(contact->GetId(), contact->GetName(), contact->IsRemoved()) == 0) {
            LOG_ERROR("Failed to create contact {:08X} '{}'", contact->GetId(), contact->GetName());
            return false;
        }
    }
    for (const auto& contact : toUpdate) {
        if (!db_.UpdateContact(contact->GetId(), contact->GetName(), contact->IsRemoved())) {
            LOG_ERROR("Failed to update contact {:08X} '{}'", contact->GetId(), contact->GetName());
            return false;
        }
    }
    if (!toUpdate.empty()) {
        std::vector<uint32_t> ids;
        for (const auto& contact : toUpdate) {
            ids.push_back(contact->GetId());
        }
        if (!db_.UpdateLetterSearchContacts(ids)) {
            LOG_ERROR("Failed to update letter search contacts");
            return false;
        }
        db_.ResetSearchCache();
    }
    return savepoint.Commit();
}

int32_t DbStorage::GetParameter(const std::string& key)
{
    std::lock_guard guard(lock_);
    return db_.GetParameter(key);
}

bool DbStorage::CreateParameter(const std::string& key, int32_t value)
{
    std::lock_guard guard(lock_);
    return db_.CreateParameter(key, value);
}

bool DbStorage::UpdateParameter(const std::string& key, int32_t value)
{
    std::lock_guard guard(lock_);
    return db_.UpdateParameter(key, value);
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
