/*
 * Presents an old edition's database and stored files through the Storage interface, so that a
 * migration can read folders, letters, attachments, receipts and contacts. The constructor opens
 * the database or throws, so a constructed object has an open one behind it. Each working getter
 * takes raw rows from db_ and translates them into model objects: flag bits become letter types,
 * node texts become numbers, relative paths become full ones. MakeAttachments and MakeReceipts do
 * this for the by-letter and the by-pack calls alike. The remaining overrides end in an exception
 * instead of a quiet default, so a caller that strays from the supported reads notices at once.
 */
#include "migration/old_version_storage.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/logger.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

// Being [[noreturn]], this lets the overrides that call it end without a return value. It serves
// operations that a migration does not need; ReadOnly serves mainly those that would change the
// store.
[[noreturn]] void NotUsed(const char* operation)
{
    throw std::runtime_error(std::string(operation) + "(): action is not used.");
}

[[noreturn]] void ReadOnly(const char* operation)
{
    throw std::runtime_error(std::string(operation) + "(): action is not supported. Storage is read-only.");
}

// Node number of the first of two texts that gives one.
uint32_t NodeOf(const std::string& first, const std::string& second)
{
    // Zero is ContactIdToInt's sign of an empty or unreadable text, so it triggers the second try.
    // When both fail the result is 0, and each failed try has logged its own warning.
    const uint32_t id = ContactIdToInt(first);
    return id != 0 ? id : ContactIdToInt(second);
}

// True when `folder` or one of its descendants is `target`.
bool Contains(const MailFolderPtr& folder, const MailFolder* target)
{
    // Compares object identity, not ids, and counts the folder itself as contained. The recursion
    // ends because GetMailFolders calls this before each late link, so the tree walked here has no
    // loop yet.
    if (folder.get() == target) return true;
    for (const auto& child : folder->GetChildren()) {
        if (Contains(child, target)) return true;
    }
    return false;
}

// A stored path names a file inside the storage directory; anything that would
// lead elsewhere (absolute, climbing out, or the directory itself) is refused.
bool StaysInside(const std::string& relativePath)
{
    // The path must come with forward slashes, since a backslash is an ordinary character to this
    // platform's paths; MakeAttachments converts it first. The check works on the text alone and
    // does not touch the disk.
    const fs::path rel(relativePath);
    if (rel.empty() || rel.is_absolute() || rel.has_root_name()) return false;
    // Normalizing folds inner steps, so the first component tells the whole story: "a/../b"
    // becomes "b" and passes, "a/../../b" becomes "../b" and is refused, and "a/.." becomes "."
    // and is refused as the directory itself.
    const fs::path normal = rel.lexically_normal();
    if (normal.empty() || normal == ".") return false;
    const auto first = *normal.begin();
    return first != ".." && first != ".";
}

} // namespace

uint32_t ContactIdToInt(const std::string& nodeText)
{
    if (nodeText.empty()) {
        LOG_WARNING("Node ID is empty.");
        return 0;
    }
    // The last character is dropped in both cases. With 11 characters, "ABCDEF0012}" gives
    // substr(2, 8) = "CDEF0012"; with 5, "1A2B}" gives "1A2B". A one-character text leaves an
    // empty piece, which std::stoul refuses, so it ends as 0 through the catch below.
    const size_t n = nodeText.size();
    const std::string piece = n >= 9 ? nodeText.substr(n - 9, 8) : nodeText.substr(0, n - 1);
    try {
        // Eight hexadecimal digits fill exactly 32 bits, so the cast loses nothing. std::stoul
        // stops at the first character that is no digit, hence "12G4" reads as 0x12 and is not an
        // error.
        return static_cast<uint32_t>(std::stoul(piece, nullptr, 16));
    } catch (const std::exception& e) {
        LOG_WARNING("Can not convert node ID <{}> to integer: {}", nodeText, e.what());
        return 0;
    }
}

// The audit bit is looked at first, then the direction; a lower bit counts just where its branch
// asks for it. Thus 0x90 is an unread incoming audit letter, 0xD0 the same one read, 0x50 a read
// incoming letter, 0x04 a sent one, and 0 a draft.
corvane_api::LetterType OldFlagToLetterType(uint32_t flag)
{
    const bool audit = (flag & 0x80) != 0;
    const bool incoming = (flag & 0x10) != 0;
    const bool read = (flag & 0x40) != 0;
    const bool sent = (flag & 0x04) != 0;
    if (audit) {
        // For an outgoing audit letter the read and sent bits make no difference.
        if (!incoming) return corvane_api::LETTER_OUTGOING_AUDIT;
        return read ? corvane_api::LETTER_INCOMING_AUDIT : corvane_api::LETTER_INCOMING_AUDIT_UNREAD;
    }
    if (incoming) return read ? corvane_api::LETTER_INCOMING : corvane_api::LETTER_INCOMING_UNREAD;
    return sent ? corvane_api::LETTER_OUTGOING : corvane_api::LETTER_OUTGOING_DRAFT;
}

// The other bits are dropped here because OldFlagToLetterType already carries read, sent, incoming
// and audit in the type.
uint32_t OldFlagToLetterFlags(uint32_t flag)
{
    return (flag & 0x01) != 0 ? static_cast<uint32_t>(corvane_api::Encrypted) : 0u;
}

// A nonzero number wins over the stored text. Number 17 gives the fixed UTF-8 sign, a space and
// "17"; number 0 gives the text as it stands, which may be empty.
std::string OldRegNumber(uint32_t regNumber, const std::string& regNumberString)
{
    if (regNumber == 0) return regNumberString;
    return fmt::format("{} {}", "\xE2\x84\x96", regNumber);
}

OldVersionStorage::OldVersionStorage(const std::string& storageDir) : storageDir_(storageDir)
{
    // With the error code, a directory that can't be examined is reported as absent instead of
    // raising a filesystem exception, so callers meet std::runtime_error in either case.
    std::error_code ec;
    if (!fs::exists(storageDir_, ec)) {
        const std::string message = fmt::format("Storage directory does not exist: {}", storageDir_);
        LOG_ERROR("{}", message);
        throw std::runtime_error(message);
    }
    const std::string dbPath = (fs::path(storageDir_) / kDatabaseFileName).string();
    // Throwing from the constructor means no half-usable object is ever handed out; the members
    // already built, db_ among them, are destroyed on the way.
    if (!db_.Open(dbPath)) {
        const std::string message = fmt::format("Failed to open database: {}", dbPath);
        LOG_ERROR("{}", message);
        throw std::runtime_error(message);
    }
}

OldVersionStorage::~OldVersionStorage() = default;

// The storage directory itself, because the paths in the attachment rows are relative to it and
// bring their own subdirectories.
std::string OldVersionStorage::GetAttachmentsDir()
{
    return storageDir_;
}

uint64_t OldVersionStorage::GetAttachmentsCount()
{
    // The clamp comes before the cast: a negative count of -1 would otherwise turn into
    // 18446744073709551615.
    const uint64_t count = static_cast<uint64_t>(std::max(0, db_.GetAttachmentsCount()));
    LOG_VERBOSE("Get attachments count result: {}", count);
    return count;
}

// Yields one attachment per row in row order, refused paths included, so the result can be matched
// with the rows by position. `warn` governs just the log line, not the refusal.
AttachmentList OldVersionStorage::MakeAttachments(const std::vector<OldAttachmentRow>& rows, bool warn)
{
    AttachmentList result;
    result.reserve(rows.size());
    const std::string dir = GetAttachmentsDir();
    for (const auto& row : rows) {
        std::string relative = row.relative_internal_path;
        // Old rows may separate directories with backslashes. Converting before the check matters:
        // "..\x" would otherwise look like a single harmless name, while "../x" is refused.
        std::replace(relative.begin(), relative.end(), '\\', '/');
        std::string path;
        if (StaysInside(relative)) {
            // Joined from the unconverted text and converted afterwards, which gives the same path
            // that was checked, with the slashes of the directory part converted too.
            path = (fs::path(dir) / row.relative_internal_path).string();
            std::replace(path.begin(), path.end(), '\\', '/');
        } else {
            // Left empty, the file counts as missing and the attachment is not taken over.
            if (warn) {
                LOG_WARNING("Attachment #{} path '{}' leads outside the storage directory, refused.", row.id,
                            row.relative_internal_path);
            }
        }
        result.push_back(std::make_shared<Attachment>(row.id, row.file_name, std::move(path), row.create_time, row.size,
                                                      row.parent_id, 0u, CryptData()));
    }
    LOG_VERBOSE("Get attachments result: {}", result.size());
    return result;
}

// The paths are filled in whatever the second argument says.
AttachmentList OldVersionStorage::GetAttachmentsByLetterId(uint32_t letterId, bool /*withPaths*/)
{
    return MakeAttachments(db_.GetAttachmentsByLetterId(letterId));
}

AttachmentList OldVersionStorage::GetAttachments(const LettersPack& pack)
{
    return MakeAttachments(db_.GetAttachments(pack));
}

// An empty optional and an empty vector mean different things: the table could not be read whole,
// or it was read and holds no such name. Callers must not treat the first as "no attachments".
std::optional<std::vector<std::pair<uint32_t, int64_t>>>
OldVersionStorage::GetAttachmentRowIdsNamed(const std::string& name)
{
    return db_.GetAttachmentRowIdsNamed(name);
}

// Refused paths come back empty here as well, but without the warning that the other two
// attachment getters log.
AttachmentList OldVersionStorage::GetAttachmentsByRowIds(const std::vector<int64_t>& rowIds)
{
    return MakeAttachments(db_.GetAttachmentsByRowIds(rowIds), false);
}

AttachmentList OldVersionStorage::DuplicateAttachmentsByLetterId(uint32_t)
{
    ReadOnly("DuplicateAttachmentsByLetterId");
}
IdList OldVersionStorage::GetAttachmentIdsByLetterId(uint32_t)
{
    NotUsed("GetAttachmentIdsByLetterId");
}
AttachmentPtr OldVersionStorage::GetAttachment(uint32_t)
{
    NotUsed("GetAttachment");
}
bool OldVersionStorage::SaveAttachment(AttachmentPtr, bool)
{
    ReadOnly("SaveAttachment");
}
bool OldVersionStorage::AddExternalAttachment(AttachmentPtr, bool)
{
    ReadOnly("AddExternalAttachment");
}
bool OldVersionStorage::AddExternalAttachments(const AttachmentList&)
{
    ReadOnly("AddExternalAttachments");
}
bool OldVersionStorage::RemoveAttachment(uint32_t)
{
    ReadOnly("RemoveAttachment");
}
bool OldVersionStorage::ExportAttachment(uint32_t, const std::string&)
{
    NotUsed("ExportAttachment");
}
bool OldVersionStorage::ExportAttachmentToFile(uint32_t, const std::string&)
{
    NotUsed("ExportAttachmentToFile");
}

std::string OldVersionStorage::GetDatabasePath()
{
    return db_.GetPath();
}

// Builds the tree in two passes because a child row may come before its parent's. For rows (2,
// parent 1) and (1, parent 1), folder 2 waits in pendingParents, folder 1 becomes a root, and the
// second pass hangs 2 under 1. Only roots are returned; a folder left unattached is lost together
// with its subtree.
MailFolderList OldVersionStorage::GetMailFolders()
{
    MailFolderList roots;
    std::unordered_map<int32_t, MailFolderPtr> byId;
    std::map<int32_t, int32_t> pendingParents; // child id -> parent id, ascending child id
    for (const auto& row : db_.GetFolders()) {
        auto folder = std::make_shared<MailFolder>(static_cast<uint32_t>(row.id),
                                                   static_cast<corvane_api::MailFolderType>(row.type), row.name);
        byId.emplace(row.id, folder);
        // A root is marked by being its own parent. This test must precede the lookup, which would
        // find the folder just inserted and make it its own child.
        if (row.parent_id == row.id) {
            roots.push_back(folder);
        } else if (auto parent = byId.find(row.parent_id); parent != byId.end()) {
            parent->second->AddChild(folder);
        } else {
            pendingParents[row.id] = row.parent_id;
        }
    }
    for (const auto& [childId, parentId] : pendingParents) {
        // Every pending id was put into byId in the first pass, so at() finds it.
        const auto& child = byId.at(childId);
        const auto parent = byId.find(parentId);
        if (parent == byId.end()) {
            LOG_WARNING("Mail folder #{} '{}' has no parent mail folder #{}, skipped.", childId, child->GetName(),
                        parentId);
            continue;
        }
        // Rows that make a folder its own ancestor would build a loop of owners.
        if (Contains(child, parent->second.get())) {
            LOG_WARNING("Mail folder #{} '{}' can not be placed under its own subfolder #{}, skipped.", childId,
                        child->GetName(), parentId);
            continue;
        }
        parent->second->AddChild(child);
    }
    return roots;
}

MailFolderPtr OldVersionStorage::GetMailFolder(uint32_t, bool)
{
    NotUsed("GetMailFolder");
}
MailFolderResult OldVersionStorage::CreatePredefinedMailFolder(corvane_api::MailFolderType)
{
    ReadOnly("CreatePredefinedMailFolder");
}
MailFolderResult OldVersionStorage::CreateMailFolder(MailFolderPtr, const std::string&)
{
    ReadOnly("CreateMailFolder");
}
RemoveMailFolderResult OldVersionStorage::RemoveMailFolder(uint32_t)
{
    ReadOnly("RemoveMailFolder");
}
ClearMailFolderResult OldVersionStorage::ClearMailFolder(uint32_t)
{
    NotUsed("ClearMailFolder");
}
RenameMailFolderResult OldVersionStorage::RenameMailFolder(uint32_t, const std::string&)
{
    NotUsed("RenameMailFolder");
}
bool OldVersionStorage::IsMailFolderPredefined(uint32_t, corvane_api::MailFolderType)
{
    NotUsed("IsMailFolderPredefined");
}
uint64_t OldVersionStorage::GetUserDefinedMailFoldersCount()
{
    NotUsed("GetUserDefinedMailFoldersCount");
}
MoveMailFolderResult OldVersionStorage::MoveMailFolder(uint32_t, uint32_t)
{
    NotUsed("MoveMailFolder");
}
MailFolderTypeList OldVersionStorage::GetMailFoldersTypeForCreateFolder()
{
    NotUsed("GetMailFoldersTypeForCreateFolder");
}
MailFolderTypeSet OldVersionStorage::GetMailFoldersTypeForMoveFolder(corvane_api::MailFolderType)
{
    NotUsed("GetMailFoldersTypeForMoveFolder");
}
MailFolderTypeSet OldVersionStorage::GetMailFoldersTypeForMoveLetters(corvane_api::MailFolderType, const IdList&)
{
    NotUsed("GetMailFoldersTypeForMoveLetters");
}
uint32_t OldVersionStorage::GetMoveItemState(uint32_t, uint32_t, bool, const IdList&)
{
    NotUsed("GetMoveItemState");
}
uint32_t OldVersionStorage::GetRootMailFolderId(corvane_api::MailFolderType)
{
    NotUsed("GetRootMailFolderId");
}

uint64_t OldVersionStorage::GetLettersCount()
{
    const uint64_t count = static_cast<uint64_t>(std::max(0, db_.GetLettersCount()));
    LOG_VERBOSE("Get letters count result: {}", count);
    return count;
}

// The filter has no effect here or in GetLetters, so the count and the packs speak of the same set
// of letters.
uint64_t OldVersionStorage::GetLettersCount(LettersFilterPtr)
{
    return GetLettersCount();
}

uint64_t OldVersionStorage::GetLettersCountByFlags(uint32_t, bool)
{
    NotUsed("GetLettersCountByFlags");
}
uint64_t OldVersionStorage::GetLettersMaxRegNumber()
{
    NotUsed("GetLettersMaxRegNumber");
}

// Translates one pack of rows, keeping their order. Message and crypt data are handed over empty;
// the encrypted flag alone survives from the row's flag.
LetterList OldVersionStorage::GetLetters(LettersFilterPtr, const LettersPack& pack)
{
    LetterList result;
    const auto rows = db_.GetLetters(pack);
    result.reserve(rows.size());
    for (const auto& row : rows) {
        const auto type = OldFlagToLetterType(row.flag);
        // A draft gets sender 0 without looking at the node text, which also avoids a warning from
        // ContactIdToInt for a draft whose text is empty.
        const uint32_t sender = type == corvane_api::LETTER_OUTGOING_DRAFT ? 0u : ContactIdToInt(row.idwg);
        result.push_back(std::make_shared<Letter>(
            row.id, row.parent_id, type, row.creation_time, OldRegNumber(row.reg_number, row.reg_number_string),
            row.name, LetterMessage(), OldFlagToLetterFlags(row.flag), CryptData(), sender));
    }
    LOG_VERBOSE("Get letters result: {}", result.size());
    return result;
}

LetterList OldVersionStorage::GetLettersRangeByFlags(uint32_t, const LettersPack&, bool)
{
    NotUsed("GetLettersRangeByFlags");
}
LetterList OldVersionStorage::GetUnsentLetters()
{
    NotUsed("GetUnsentLetters");
}
LetterPtr OldVersionStorage::GetLetter(uint32_t)
{
    NotUsed("GetLetter");
}
uint32_t OldVersionStorage::GetLetterFlags(uint32_t)
{
    NotUsed("GetLetterFlags");
}
uint32_t OldVersionStorage::GetLetterIdByReceipt(const std::string&)
{
    NotUsed("GetLetterIdByReceipt");
}
bool OldVersionStorage::SaveLetter(LetterPtr, bool)
{
    ReadOnly("SaveLetter");
}
bool OldVersionStorage::SaveLettersToFolder(const IdList&, uint32_t)
{
    NotUsed("SaveLettersToFolder");
}
IdList OldVersionStorage::GetLettersIdsByFolderId(uint32_t)
{
    NotUsed("GetLettersIdsByFolderId");
}
bool OldVersionStorage::AddAttachmentToLetter(uint32_t, uint32_t)
{
    throw std::runtime_error("AddAttachmentToLetter(): action is not supported.");
}
void OldVersionStorage::UpdateLetterToMovingToAuditMailFolder(LetterPtr)
{
    NotUsed("UpdateLetterToMovingToAuditMailFolder");
}

uint64_t OldVersionStorage::GetReceiptsCount()
{
    const uint64_t count = static_cast<uint64_t>(std::max(0, db_.GetEnvelopesCount()));
    LOG_VERBOSE("Get receipts count result: {}", count);
    return count;
}

// Every envelope row becomes a receipt in the sent state, tied to its letter through parent_id.
// The receiver's number comes from idwg, with idws as the fallback.
ReceiptList OldVersionStorage::MakeReceipts(const std::vector<OldEnvelopeRow>& rows)
{
    ReceiptList result;
    result.reserve(rows.size());
    for (const auto& row : rows) {
        result.push_back(std::make_shared<Receipt>(row.id, corvane_api::LETTER_SENT, corvane_api::RECEIVER_ANY,
                                                   row.trans_env_file_name, row.pack_time, 0u,
                                                   NodeOf(row.idwg, row.idws), row.parent_id));
    }
    LOG_VERBOSE("Get receipts result: {}", result.size());
    return result;
}

ReceiptList OldVersionStorage::GetReceipts(uint32_t letterId)
{
    return MakeReceipts(db_.GetEnvelopes(letterId));
}

ReceiptList OldVersionStorage::GetReceipts(const LettersPack& pack)
{
    return MakeReceipts(db_.GetEnvelopes(pack));
}

ReceiptList OldVersionStorage::GetUnsentReceipts()
{
    NotUsed("GetUnsentReceipts");
}
ReceiptPtr OldVersionStorage::GetReceipt(uint32_t)
{
    NotUsed("GetReceipt");
}
bool OldVersionStorage::SaveReceipt(ReceiptPtr)
{
    ReadOnly("SaveReceipt");
}
bool OldVersionStorage::AddReceipts(const ReceiptList&)
{
    ReadOnly("AddReceipts");
}
bool OldVersionStorage::RemoveReceipt(uint32_t)
{
    ReadOnly("RemoveReceipt");
}

// Contacts are unique by node number, and the first row with a number wins, so the order of the
// rows decides which name is kept. Rows whose texts both give no number share 0 and count as
// duplicates of each other.
ContactList OldVersionStorage::GetContacts()
{
    ContactList result;
    std::unordered_set<uint32_t> taken;
    for (const auto& row : db_.GetContacts()) {
        const uint32_t id = NodeOf(row.idwg, row.idws);
        if (!taken.insert(id).second) continue;
        result.push_back(std::make_shared<Contact>(id, row.name));
    }
    LOG_VERBOSE("Get contacts result: {}", result.size());
    return result;
}

bool OldVersionStorage::SyncContacts(ContactList)
{
    ReadOnly("SyncContacts");
}

int32_t OldVersionStorage::GetParameter(const std::string&)
{
    NotUsed("GetParameter");
}
bool OldVersionStorage::CreateParameter(const std::string&, int32_t)
{
    NotUsed("CreateParameter");
}
bool OldVersionStorage::UpdateParameter(const std::string&, int32_t)
{
    NotUsed("UpdateParameter");
}

bool OldVersionStorage::Clear()
{
    ReadOnly("Clear");
}
bool OldVersionStorage::FillLetterSearchTable()
{
    ReadOnly("FillLetterSearchTable");
}
bool OldVersionStorage::CanMigrationBePerformed()
{
    NotUsed("CanMigrationBePerformed");
}
bool OldVersionStorage::IsMigrationSkipped()
{
    NotUsed("IsMigrationSkipped");
}
bool OldVersionStorage::IsEncryptionAllLettersOption()
{
    NotUsed("IsEncryptionAllLettersOption");
}

void OldVersionStorage::AddEventHandler(void*, EventHandler<EntityVariant>)
{
    NotUsed("AddEventHandler");
}
void OldVersionStorage::DelEventHandler(void*)
{
    NotUsed("DelEventHandler");
}

} // namespace cv
