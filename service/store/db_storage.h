#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "core/eventful.h"
#include "store/attachments_storage.h"
#include "store/db.h"
#include "store/db_read_pool.h"
#include "store/storage.h"

namespace cv {

// The read-write mail store over "cv.db" and its attachments directory.
class DbStorage : public Storage {
public:
    DbStorage(const std::string& storageDir, const std::string& attachmentsDir,
              std::shared_ptr<EncryptionManager> encryptionManager);
    ~DbStorage() override;
    DbStorage(const DbStorage&) = delete;
    DbStorage& operator=(const DbStorage&) = delete;

    // Attachments.
    std::string GetAttachmentsDir() override;
    uint64_t GetAttachmentsCount() override;
    AttachmentList GetAttachmentsByLetterId(uint32_t letterId, bool withPaths) override;
    AttachmentList GetAttachments(const LettersPack& pack) override;
    AttachmentList DuplicateAttachmentsByLetterId(uint32_t letterId) override;
    IdList GetAttachmentIdsByLetterId(uint32_t letterId) override;
    AttachmentPtr GetAttachment(uint32_t attachmentId) override;
    bool SaveAttachment(AttachmentPtr attachment, bool move) override;
    bool AddExternalAttachment(AttachmentPtr attachment, bool skipFileCheck) override;
    bool AddExternalAttachments(const AttachmentList& attachments) override;
    bool RemoveAttachment(uint32_t attachmentId) override;
    bool ExportAttachment(uint32_t attachmentId, const std::string& directory) override;
    bool ExportAttachmentToFile(uint32_t attachmentId, const std::string& filePath) override;

    std::string GetDatabasePath() override;

    // Folders.
    MailFolderList GetMailFolders() override;
    MailFolderPtr GetMailFolder(uint32_t folderId, bool withChildren) override;
    MailFolderResult CreatePredefinedMailFolder(MailFolderType type) override;
    MailFolderResult CreateMailFolder(MailFolderPtr parent, const std::string& name) override;
    RemoveMailFolderResult RemoveMailFolder(uint32_t folderId) override;
    ClearMailFolderResult ClearMailFolder(uint32_t folderId) override;
    RenameMailFolderResult RenameMailFolder(uint32_t folderId, const std::string& name) override;
    bool IsMailFolderPredefined(uint32_t folderId, MailFolderType type) override;
    uint64_t GetUserDefinedMailFoldersCount() override;
    MoveMailFolderResult MoveMailFolder(uint32_t sourceId, uint32_t destinationId) override;
    MailFolderTypeList GetMailFoldersTypeForCreateFolder() override;
    MailFolderTypeSet GetMailFoldersTypeForMoveFolder(MailFolderType type) override;
    MailFolderTypeSet GetMailFoldersTypeForMoveLetters(MailFolderType sourceType, const IdList& letterIds) override;
    uint32_t GetMoveItemState(uint32_t sourceId, uint32_t destinationId, bool letters,
                              const IdList& letterIds) override;
    uint32_t GetRootMailFolderId(MailFolderType type) override;

    // Letters.
    uint64_t GetLettersCount() override;
    uint64_t GetLettersCount(LettersFilterPtr filter) override;
    uint64_t GetLettersCountByFlags(uint32_t flags, bool exclude) override;
    uint64_t GetLettersMaxRegNumber() override;
    LetterList GetLetters(LettersFilterPtr filter, const LettersPack& pack) override;
    // The folders' types are read in the page's own read.
    LetterPage GetLetterPage(LettersFilterPtr filter, const LettersPack& pack) override;
    LetterList GetLettersRangeByFlags(uint32_t flags, const LettersPack& pack, bool exclude) override;
    LetterList GetUnsentLetters() override;
    LetterPtr GetLetter(uint32_t letterId) override;
    uint32_t GetLetterFlags(uint32_t letterId) override;
    uint32_t GetLetterIdByReceipt(const std::string& envelopeName) override;
    bool SaveLetter(LetterPtr letter, bool skipSearchIndex) override;
    bool SaveLettersToFolder(const IdList& letterIds, uint32_t folderId) override;
    IdList GetLettersIdsByFolderId(uint32_t folderId) override;
    bool AddAttachmentToLetter(uint32_t attachmentId, uint32_t letterId) override;
    void UpdateLetterToMovingToAuditMailFolder(LetterPtr letter) override;

    // Receipts.
    uint64_t GetReceiptsCount() override;
    ReceiptList GetReceipts(uint32_t letterId) override;
    ReceiptList GetReceipts(const LettersPack& pack) override;
    ReceiptList GetUnsentReceipts() override;
    ReceiptPtr GetReceipt(uint32_t receiptId) override;
    bool SaveReceipt(ReceiptPtr receipt) override;
    bool AddReceipts(const ReceiptList& receipts) override;
    bool RemoveReceipt(uint32_t receiptId) override;

    // Contacts and parameters.
    ContactList GetContacts() override;
    bool SyncContacts(ContactList contacts) override;
    int32_t GetParameter(const std::string& key) override;
    bool CreateParameter(const std::string& key, int32_t value) override;
    bool UpdateParameter(const std::string& key, int32_t value) override;

    // Maintenance.
    bool Clear() override;
    bool FillLetterSearchTable() override;
    bool CanMigrationBePerformed() override;
    bool IsMigrationSkipped() override;
    bool IsEncryptionAllLettersOption() override;
    void BeginEncryptionRun() override;
    void EndEncryptionRun() override;

    void AddEventHandler(void* subscriber, EventHandler<EntityVariant> handler) override;
    void DelEventHandler(void* subscriber) override;
    bool WaitEventsDelivered(std::chrono::milliseconds limit) override { return bus_->WaitEventsDelivered(limit); }

    // Bulk loading through this connection (the migration): the saves that follow share one
    // transaction until CommitBulk or EndBulk, instead of one each. A save that fails still
    // leaves nothing of itself; the saves before it wait for the group's commit, and so do
    // their events and file replacements. A failed commit takes back the whole group.
    bool BeginBulk();
    // Commits the open group and opens the next one.
    bool CommitBulk();
    // Commits the open group and leaves the bulk mode.
    bool EndBulk();
    bool IsBulk();
    // Search rows of the letters saved from now on wait for WritePostponedSearch, which writes
    // each once, whole (the migration saves a letter before its text, attachments and receipts
    // arrive); see Db::PostponeSearch. Those letters are not found by a search until then.
    void PostponeSearch();
    // Writes the postponed rows, a group of letters per transaction, and goes back to writing
    // rows at once. Inside a bulk group they join the group.
    bool WritePostponedSearch();

    // Runs `work` when no other store (in this process or another) has this directory open, the
    // same decision the recovery at open makes, and keeps others from opening it meanwhile.
    // False, without running it, when another store has it open. `work` may use this store.
    bool RunAlone(const std::function<void()>& work);

private:
    // What an open savepoint defers until it is committed (events, file replacements and
    // removals) and what undoes its new files when it is rolled back.
    struct PendingWork {
        std::vector<std::pair<EventType, EntityVariant>> events;
        std::vector<std::function<void()>> onCommit;
        std::vector<std::function<void()>> onRollback;
    };
    class StoreSavepoint;

    // What an outermost transaction deferred, once it has ended: after a commit the file work
    // and then the events, after a rollback the undoing of its new files, newest first.
    void Settle(PendingWork& work, bool committed);
    // Publishes at once outside a savepoint, else once the outermost savepoint has committed.
    void Publish(EventType type, EntityVariant payload);
    // Runs at once outside a savepoint, else after the outermost commit.
    void AfterCommit(std::function<void()> action);
    // Registered only inside a savepoint: undoes a new file when the savepoint is rolled back.
    void OnRollback(std::function<void()> action);

    // A letter or receipt may name a node that the address book has not reported yet.
    bool EnsureContacts(std::vector<uint32_t> ids);

    // Folders.
    MailFolderPtr LoadMailFolder(Db& db, uint32_t folderId, bool withChildren, int depth);
    uint32_t RootMailFolderId(Db& db, MailFolderType type);
    bool IsFolderNameLengthExceeded(const std::string& name);
    bool IsMaxDepthReached(uint32_t folderId);
    bool IsFolderExists(uint32_t parentId, const std::string& name);
    void CollectSubfolders(uint32_t folderId, IdList& ids);
    bool SaveFolderLettersToFolderInternal(const IdList& folderIds, uint32_t destinationId, bool toAudit);
    MailFolderType GetLettersTypeCategory(const IdList& letterIds);
    MailFolderTypeSet GetMoveTargetTypes(MailFolderType key, bool letters, bool fromTrash);

    // Reads. A read runs on a connection of the reading pool, in one read transaction, without
    // the store's lock: it sees the last committed state and no change under way, and waits for
    // no write. The thread that holds the store's lock (a write and what it reads on the way) or
    // runs the bulk group reads on the store's own connection under the lock, so that it sees
    // its own uncommitted changes. A read inside a read keeps its connection.
    template <typename Fn>
    auto Read(Fn&& read) -> decltype(read(std::declval<Db&>()));
    bool ReadsOwnConnection() const;

    // Letters.
    bool SaveLetterInternal(const LetterPtr& letter, bool skipSearchIndex, bool noEvent);
    bool SaveLettersToFolderInternal(const IdList& letterIds, uint32_t destinationId, bool toAudit);
    void SaveLetterReceivers(Letter& letter);
    LetterPtr LetterFromRow(const db::DbLetterRow& row, bool withMessage);
    void RestoreLetterReceivers(Letter& letter);
    void FillLetter(Db& db, Letter& letter);
    // Letters of rows with their receipts, receivers and attachment ids, read for all at once.
    LetterList LettersOfRows(Db& db, const std::vector<db::DbLetterRow>& rows, bool withMessage);
    LetterPage ReadLetterPage(LettersFilterPtr filter, const LettersPack& pack, bool withFolderTypes);
    LetterPtr LoadLetter(Db& db, uint32_t letterId);
    bool DecryptLoadedLetter(const LetterPtr& letter);

    // Attachments.
    AttachmentPtr AttachmentFromRow(const db::DbAttachmentRow& row);
    AttachmentPtr DuplicateAttachment(const AttachmentPtr& source);
    bool EncryptAttachment(Attachment& attachment, const std::string& path);
    bool DecryptAttachment(Attachment& attachment, const std::string& path);
    // A file name for a letter body in the attachments directory that no file uses yet.
    std::string FreeBodyFileName(uint32_t letterId);

    // At open, when no other store has the directory open (its writes may be under way).
    void RecoverInterruptedWrites(const std::string& storageDir);
    // Finishes or drops the file conversions of saves cut short (a killed process): a copy whose
    // row was committed replaces its file, everything else in the scratch directory goes.
    void RecoverConversions();
    void RemoveUnownedAttachmentFiles();
    // The commit that records converted files must be on disk before the files change.
    void SyncCommittedLog();

    Db db_;
    // Destroyed before the store's own connection, which is then the last to close the file.
    std::unique_ptr<db::ReadPool> readers_;
    AttachmentFileStore files_;
    std::shared_ptr<EncryptionManager> encryption_;
    std::shared_ptr<Eventful<EntityVariant>> bus_;
    db::OwnedRecursiveMutex lock_;
    // The work of the innermost open savepoint; empty outside savepoints.
    PendingWork* pending_ = nullptr;
    // The bulk mode's open group and what it defers.
    bool bulk_ = false;
    PendingWork bulkWork_;
    // The thread that began the bulk mode: its reads must see the open group.
    std::atomic<std::thread::id> bulkOwner_{};
    // Held shared on the storage directory while the store is open (see RecoverInterruptedWrites).
    int lockFd_ = -1;
    // A letter stored plain and encrypted since leaves its words in the full-text index's
    // segments, its old cells in freed pages and its old pages in the write-ahead log.
    bool IsStoredPlain(uint32_t letterId);
    void OnPlainRemains();
    void ClearPlainRemains();
    int encryptionRuns_ = 0;
    bool plainRemains_ = false;

    // Searches by phrase run on a connection of their own, so that a long one holds up none of
    // the store's other calls; opened at the first such search.
    std::unique_lock<std::mutex> LockSearchConnection(const LettersFilter& filter);
    void EndSearch();
    std::mutex searchLock_;
    std::unique_ptr<db::Db> searchDb_;
    bool searchDbFailed_ = false;

    bool BeginBulkGroup();
    void LeaveBulkSettings();
    bool CommitBulkGroup();
};

namespace storage_detail {
// The reading connection this thread is inside a read on, and the store it belongs to.
struct CurrentRead {
    const DbStorage* store = nullptr;
    Db* db = nullptr;
};
inline thread_local CurrentRead t_currentRead;
} // namespace storage_detail

template <typename Fn>
auto DbStorage::Read(Fn&& read) -> decltype(read(std::declval<Db&>()))
{
    auto& current = storage_detail::t_currentRead;
    if (current.store == this) {
        return read(*current.db);
    }
    if (!ReadsOwnConnection()) {
        if (auto reader = readers_ ? readers_->Acquire() : db::ReadPool::Lease()) {
            struct Scope {
                storage_detail::CurrentRead& current;
                storage_detail::CurrentRead saved;
                ~Scope() { current = saved; }
            } scope{current, current};
            current = {this, &*reader};
            return read(*reader);
        }
    }
    std::lock_guard guard(lock_);
    return read(db_);
}

} // namespace cv
