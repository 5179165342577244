/*
 * Declares the abstract mail store through which callers reach folders, letters, attachments,
 * receipts, contacts and parameters. Storage extends AttachmentsStorage and the event consumer
 * interface, so one object serves stored data and change subscriptions alike. Entities travel as
 * shared pointers, while many operations name their target by a numeric id. Most of the interface
 * is pure virtual; the code given here covers letter pages, which combine GetLetters with folder
 * lookups, and empty hooks for encryption runs. CreateDbStorage supplies the database-backed
 * implementation.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/attachment.h"
#include "core/contact.h"
#include "core/eventful.h"
#include "core/letter.h"
#include "core/letters_filter.h"
#include "core/mail_folder.h"
#include "mail_folder.pb.h"

namespace cv {

// A forward declaration is enough, since this header only passes the class inside a shared_ptr.
class EncryptionManager;

using AttachmentPtr = std::shared_ptr<Attachment>;
using AttachmentList = std::vector<AttachmentPtr>;
using MailFolderPtr = std::shared_ptr<MailFolder>;
using MailFolderList = std::vector<MailFolderPtr>;
using LetterPtr = std::shared_ptr<Letter>;
using LetterList = std::vector<LetterPtr>;
using ReceiptPtr = std::shared_ptr<Receipt>;
using ReceiptList = std::vector<ReceiptPtr>;
using ContactPtr = std::shared_ptr<Contact>;
using ContactList = std::vector<ContactPtr>;
using LettersFilterPtr = std::shared_ptr<LettersFilter>;
using MailFolderTypeList = std::vector<corvane_api::MailFolderType>;
using MailFolderTypeSet = std::set<corvane_api::MailFolderType>;
using IdList = std::vector<uint32_t>;

// Folder creation: the new folder (empty on failure) and the outcome.
using MailFolderResult = std::pair<MailFolderPtr, corvane_api::CreateItemResult>;
// Folder operations: success (the outcome is the enumeration's 0) and the outcome.
using RemoveMailFolderResult = std::pair<bool, corvane_api::RemoveItemResult>;
using ClearMailFolderResult = std::pair<bool, corvane_api::ClearItemResult>;
using RenameMailFolderResult = std::pair<bool, corvane_api::RenameItemResult>;
using MoveMailFolderResult = std::pair<bool, corvane_api::MoveSideBarItemResult>;

// A page of letters and the type of each folder they are in (none: the folder is gone).
struct LetterPage {
    // Must hold no null entries, because ReadFolderTypes dereferences each one.
    LetterList letters;
    // Keyed by folder id. A key with an empty value means the folder was looked up and not found;
    // a missing key means it was not looked up.
    std::map<uint32_t, std::optional<corvane_api::MailFolderType>> folderTypes;

    // None when the folder is gone or holds none of the page's letters.
    std::optional<corvane_api::MailFolderType> FolderType(uint32_t folderId) const
    {
        // Uses find rather than operator[], which would insert an entry and could not be called in
        // a const method.
        const auto type = folderTypes.find(folderId);
        return type != folderTypes.end() ? type->second : std::nullopt;
    }
    // Asks `lookup` once for each folder of the letters.
    template <typename Lookup>
    void ReadFolderTypes(Lookup&& lookup)
    {
        // For letters in folders 5, 5 and 9, lookup runs for 5 and for 9, and the second 5 is
        // skipped. Calling this again does not refresh folders already in the map.
        for (const LetterPtr& letter : letters) {
            // try_emplace first stores an empty value, so a folder that turns out to be gone is
            // remembered as well and not asked for again by the next letter.
            auto [type, added] = folderTypes.try_emplace(letter->GetFolderId());
            if (added) type->second = lookup(type->first);
        }
    }
};

// The attachment part stands as its own interface, so code that handles just attachments can
// depend on it without the rest of Storage.
class AttachmentsStorage {
public:
    // Virtual so that an implementation can be destroyed through a pointer to this base.
    virtual ~AttachmentsStorage() = default;

    virtual std::string GetAttachmentsDir() = 0;
    virtual uint64_t GetAttachmentsCount() = 0;
    virtual AttachmentList GetAttachmentsByLetterId(uint32_t letterId, bool withPaths) = 0;
    virtual AttachmentList GetAttachments(const LettersPack& pack) = 0;
    virtual AttachmentList DuplicateAttachmentsByLetterId(uint32_t letterId) = 0;
    virtual IdList GetAttachmentIdsByLetterId(uint32_t letterId) = 0;
    virtual AttachmentPtr GetAttachment(uint32_t attachmentId) = 0;
    virtual bool SaveAttachment(AttachmentPtr attachment, bool move) = 0;
    virtual bool AddExternalAttachment(AttachmentPtr attachment, bool skipFileCheck) = 0;
    virtual bool AddExternalAttachments(const AttachmentList& attachments) = 0;
    virtual bool RemoveAttachment(uint32_t attachmentId) = 0;
    virtual bool ExportAttachment(uint32_t attachmentId, const std::string& directory) = 0;
    virtual bool ExportAttachmentToFile(uint32_t attachmentId, const std::string& filePath) = 0;
};

// The mail store as the service, the API and the migration use it.
class Storage : public AttachmentsStorage, public IEventConsumer<EntityVariant> {
public:
    ~Storage() override = default;

    virtual std::string GetDatabasePath() = 0;

    virtual MailFolderList GetMailFolders() = 0;
    // A null result is how GetMailFolderType recognises that a folder is gone, so implementations
    // must return null in that case.
    virtual MailFolderPtr GetMailFolder(uint32_t folderId, bool withChildren) = 0;
    virtual MailFolderResult CreatePredefinedMailFolder(corvane_api::MailFolderType type) = 0;
    virtual MailFolderResult CreateMailFolder(MailFolderPtr parent, const std::string& name) = 0;
    virtual RemoveMailFolderResult RemoveMailFolder(uint32_t folderId) = 0;
    virtual ClearMailFolderResult ClearMailFolder(uint32_t folderId) = 0;
    virtual RenameMailFolderResult RenameMailFolder(uint32_t folderId, const std::string& name) = 0;
    virtual bool IsMailFolderPredefined(uint32_t folderId, corvane_api::MailFolderType type) = 0;
    virtual uint64_t GetUserDefinedMailFoldersCount() = 0;
    virtual MoveMailFolderResult MoveMailFolder(uint32_t sourceId, uint32_t destinationId) = 0;
    virtual MailFolderTypeList GetMailFoldersTypeForCreateFolder() = 0;
    virtual MailFolderTypeSet GetMailFoldersTypeForMoveFolder(corvane_api::MailFolderType type) = 0;
    virtual MailFolderTypeSet GetMailFoldersTypeForMoveLetters(corvane_api::MailFolderType sourceType,
                                                               const IdList& letterIds) = 0;
    // 0 allowed, 1 same folder, 2 no source, 3 no destination, 4 kinds do not allow it.
    virtual uint32_t GetMoveItemState(uint32_t sourceId, uint32_t destinationId, bool letters,
                                      const IdList& letterIds) = 0;
    virtual uint32_t GetRootMailFolderId(corvane_api::MailFolderType type) = 0;

    virtual uint64_t GetLettersCount() = 0;
    virtual uint64_t GetLettersCount(LettersFilterPtr filter) = 0;
    virtual uint64_t GetLettersCountByFlags(uint32_t flags, bool exclude) = 0;
    virtual uint64_t GetLettersMaxRegNumber() = 0;
    virtual LetterList GetLetters(LettersFilterPtr filter, const LettersPack& pack) = 0;
    // Default built from the other calls: one GetLetters, then one GetMailFolder for each distinct
    // folder in the page. These are separate calls, so a folder removed in between shows up with
    // no type. It is virtual, so a store can replace it with a single combined read.
    virtual LetterPage GetLetterPage(LettersFilterPtr filter, const LettersPack& pack)
    {
        // The letters must be in place before ReadFolderTypes runs, as it takes the folder ids
        // from them.
        LetterPage page{GetLetters(std::move(filter), pack), {}};
        page.ReadFolderTypes([this](uint32_t folderId) { return GetMailFolderType(folderId); });
        return page;
    }
    // None when the folder is gone.
    std::optional<corvane_api::MailFolderType> GetMailFolderType(uint32_t folderId)
    {
        // Not virtual itself, but it follows the implementation's GetMailFolder. Children are not
        // requested, since just the type is needed.
        if (MailFolderPtr folder = GetMailFolder(folderId, false)) return folder->GetType();
        return std::nullopt;
    }
    virtual LetterList GetLettersRangeByFlags(uint32_t flags, const LettersPack& pack, bool exclude) = 0;
    virtual LetterList GetUnsentLetters() = 0;
    virtual LetterPtr GetLetter(uint32_t letterId) = 0;
    virtual uint32_t GetLetterFlags(uint32_t letterId) = 0;
    virtual uint32_t GetLetterIdByReceipt(const std::string& envelopeName) = 0;
    virtual bool SaveLetter(LetterPtr letter, bool skipSearchIndex) = 0;
    virtual bool SaveLettersToFolder(const IdList& letterIds, uint32_t folderId) = 0;
    virtual IdList GetLettersIdsByFolderId(uint32_t folderId) = 0;
    virtual bool AddAttachmentToLetter(uint32_t attachmentId, uint32_t letterId) = 0;
    virtual void UpdateLetterToMovingToAuditMailFolder(LetterPtr letter) = 0;

    virtual uint64_t GetReceiptsCount() = 0;
    virtual ReceiptList GetReceipts(uint32_t letterId) = 0;
    virtual ReceiptList GetReceipts(const LettersPack& pack) = 0;
    virtual ReceiptList GetUnsentReceipts() = 0;
    virtual ReceiptPtr GetReceipt(uint32_t receiptId) = 0;
    // Changes the passed object: a receipt with id 0 gets its new id on success, so the same
    // object can be saved again as an update. A null receipt gives false.
    virtual bool SaveReceipt(ReceiptPtr receipt) = 0;
    // Null entries are skipped, and one result covers the whole batch. The receipts do not learn
    // their new ids, so use SaveReceipt when the id is needed.
    virtual bool AddReceipts(const ReceiptList& receipts) = 0;
    virtual bool RemoveReceipt(uint32_t receiptId) = 0;

    // Includes contacts marked as removed; callers that want current ones must check IsRemoved.
    virtual ContactList GetContacts() = 0;
    // Pass the complete list, never just the changes: stored contacts absent from it are marked
    // removed, and an empty list marks them all. Contacts are flagged, not deleted.
    virtual bool SyncContacts(ContactList contacts) = 0;

    virtual int32_t GetParameter(const std::string& key) = 0;
    virtual bool CreateParameter(const std::string& key, int32_t value) = 0;
    virtual bool UpdateParameter(const std::string& key, int32_t value) = 0;

    virtual bool Clear() = 0;
    virtual bool FillLetterSearchTable() = 0;
    virtual bool CanMigrationBePerformed() = 0;
    virtual bool IsMigrationSkipped() = 0;
    virtual bool IsEncryptionAllLettersOption() = 0;
    // A run of saves that encrypt many letters: what their plain forms leave in the store's
    // files is cleared once, when the outermost run ends, instead of after every letter.
    virtual void BeginEncryptionRun() {}
    // Must be called once for each BeginEncryptionRun, also when a save in between fails. With two
    // nested runs, the first end clears nothing and the second does. Both hooks do nothing by
    // default, so a store without such leftovers need not override them.
    virtual void EndEncryptionRun() {}

    // Redeclared as pure, so a concrete store has to provide the subscription handling itself.
    void AddEventHandler(void* subscriber, EventHandler<EntityVariant> handler) override = 0;
    // The subscriber pointer is the only key here, so pass the same one that was given to
    // AddEventHandler.
    void DelEventHandler(void* subscriber) override = 0;
};

using StoragePtr = std::shared_ptr<Storage>;

// Opens (creating when needed) the mail store "cv.db" with its "attachments"
// directory in the given work directory. Throws std::runtime_error when it cannot.
std::shared_ptr<Storage> CreateDbStorage(const std::string& workDir,
                                         std::shared_ptr<EncryptionManager> encryptionManager);

} // namespace cv
