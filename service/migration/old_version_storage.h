#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "migration/old_version_db.h"
#include "store/storage.h"

namespace cv {

// Node number of an old node text: the hexadecimal number in the (up to) eight
// characters just before the text's last character; 0 when there is none.
uint32_t ContactIdToInt(const std::string& nodeText);

// Letter type encoded in the low byte of an old DOCUMENT.FLAG.
corvane_api::LetterType OldFlagToLetterType(uint32_t flag);
// LetterFlags of an old DOCUMENT.FLAG: Encrypted or nothing.
uint32_t OldFlagToLetterFlags(uint32_t flag);
// Registration number text of an old letter.
std::string OldRegNumber(uint32_t regNumber, const std::string& regNumberString);

// Read-only store over an old edition's storage directory ("ms4.db" and the
// stored files). Only the reading operations that a migration needs work; all
// others throw std::runtime_error.
class OldVersionStorage : public Storage {
public:
    static constexpr const char* kDatabaseFileName = "ms4.db";

    // Throws std::runtime_error when the directory or its database can't be used.
    explicit OldVersionStorage(const std::string& storageDir);
    ~OldVersionStorage() override;

    std::string GetAttachmentsDir() override;
    uint64_t GetAttachmentsCount() override;
    AttachmentList GetAttachmentsByLetterId(uint32_t letterId, bool withPaths) override;
    AttachmentList GetAttachments(const LettersPack& pack) override;
    AttachmentList DuplicateAttachmentsByLetterId(uint32_t letterId) override;
    // For reading letters' body files ahead: (letter id, row id) of the attachments named
    // `name` (nothing when the table can not be read whole), and the attachments of row ids.
    std::optional<std::vector<std::pair<uint32_t, int64_t>>> GetAttachmentRowIdsNamed(const std::string& name);
    AttachmentList GetAttachmentsByRowIds(const std::vector<int64_t>& rowIds);
    IdList GetAttachmentIdsByLetterId(uint32_t letterId) override;
    AttachmentPtr GetAttachment(uint32_t attachmentId) override;
    bool SaveAttachment(AttachmentPtr attachment, bool move) override;
    bool AddExternalAttachment(AttachmentPtr attachment, bool skipFileCheck) override;
    bool AddExternalAttachments(const AttachmentList& attachments) override;
    bool RemoveAttachment(uint32_t attachmentId) override;
    bool ExportAttachment(uint32_t attachmentId, const std::string& directory) override;
    bool ExportAttachmentToFile(uint32_t attachmentId, const std::string& filePath) override;

    std::string GetDatabasePath() override;

    MailFolderList GetMailFolders() override;
    MailFolderPtr GetMailFolder(uint32_t folderId, bool withChildren) override;
    MailFolderResult CreatePredefinedMailFolder(corvane_api::MailFolderType type) override;
    MailFolderResult CreateMailFolder(MailFolderPtr parent, const std::string& name) override;
    RemoveMailFolderResult RemoveMailFolder(uint32_t folderId) override;
    ClearMailFolderResult ClearMailFolder(uint32_t folderId) override;
    RenameMailFolderResult RenameMailFolder(uint32_t folderId, const std::string& name) override;
    bool IsMailFolderPredefined(uint32_t folderId, corvane_api::MailFolderType type) override;
    uint64_t GetUserDefinedMailFoldersCount() override;
    MoveMailFolderResult MoveMailFolder(uint32_t sourceId, uint32_t destinationId) override;
    MailFolderTypeList GetMailFoldersTypeForCreateFolder() override;
    MailFolderTypeSet GetMailFoldersTypeForMoveFolder(corvane_api::MailFolderType type) override;
    MailFolderTypeSet GetMailFoldersTypeForMoveLetters(corvane_api::MailFolderType sourceType,
                                                       const IdList& letterIds) override;
    uint32_t GetMoveItemState(uint32_t sourceId, uint32_t destinationId, bool letters,
                              const IdList& letterIds) override;
    uint32_t GetRootMailFolderId(corvane_api::MailFolderType type) override;

    uint64_t GetLettersCount() override;
    uint64_t GetLettersCount(LettersFilterPtr filter) override;
    uint64_t GetLettersCountByFlags(uint32_t flags, bool exclude) override;
    uint64_t GetLettersMaxRegNumber() override;
    LetterList GetLetters(LettersFilterPtr filter, const LettersPack& pack) override;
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

    uint64_t GetReceiptsCount() override;
    ReceiptList GetReceipts(uint32_t letterId) override;
    ReceiptList GetReceipts(const LettersPack& pack) override;
    ReceiptList GetUnsentReceipts() override;
    ReceiptPtr GetReceipt(uint32_t receiptId) override;
    bool SaveReceipt(ReceiptPtr receipt) override;
    bool AddReceipts(const ReceiptList& receipts) override;
    bool RemoveReceipt(uint32_t receiptId) override;

    ContactList GetContacts() override;
    bool SyncContacts(ContactList contacts) override;

    int32_t GetParameter(const std::string& key) override;
    bool CreateParameter(const std::string& key, int32_t value) override;
    bool UpdateParameter(const std::string& key, int32_t value) override;

    bool Clear() override;
    bool FillLetterSearchTable() override;
    bool CanMigrationBePerformed() override;
    bool IsMigrationSkipped() override;
    bool IsEncryptionAllLettersOption() override;

    void AddEventHandler(void* subscriber, EventHandler<EntityVariant> handler) override;
    void DelEventHandler(void* subscriber) override;

private:
    AttachmentList MakeAttachments(const std::vector<OldAttachmentRow>& rows, bool warn = true);
    ReceiptList MakeReceipts(const std::vector<OldEnvelopeRow>& rows);

    OldVersionDb db_;
    std::string storageDir_;
};

} // namespace cv
