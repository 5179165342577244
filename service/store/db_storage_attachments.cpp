/*
 * Keeps attachment rows in the database in step with the files that belong to them. A stored
 * attachment has a row with an empty external path and a file located by the row's id, while an
 * external one has only a row that points at a file elsewhere. Saving creates the row first, then
 * the file, and commits last; removal deletes the row first and leaves the file until the
 * outermost commit. Work on files happens under the store's lock, whereas lookups that need no
 * file go through Read and wait for no write. Duplicates are made by saving a new file under a new
 * id, and encryption replaces the row's flags and crypt data.
 */
#include "store/db_storage_internal.h"

namespace cv {

using namespace storage_detail;

namespace {

// Only an attachment without an id can be stored; `function` is the caller the log names.
bool IsNewAttachment(const AttachmentPtr& attachment, const char* function)
{
    if (!attachment) {
        return false;
    }
    if (attachment->GetId() != 0) {
        LOG_ERROR_IN(function, "Attachment with id '{}' already exists", attachment->GetId());
        return false;
    }
    return true;
}

} // namespace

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

// The record's path is the row's external path, so a stored attachment comes out with an empty one
// until FillAttachmentPaths is called.
AttachmentPtr DbStorage::AttachmentFromRow(const db::DbAttachmentRow& row)
{
    return std::make_shared<Attachment>(row.id, row.name, row.external_path, row.date, row.size, row.letter_id,
                                        row.flags, ParseCryptData(row.crypt_data));
}

AttachmentList DbStorage::GetAttachmentsByLetterId(uint32_t letterId, bool withPaths)
{
    AttachmentList attachments;
    if (withPaths) {
        // The files are used next: a saved letter replaces them after its commit, under the lock.
        std::lock_guard guard(lock_);
        for (const auto& row : db_.GetAttachmentsByLetterId(letterId)) {
            attachments.push_back(AttachmentFromRow(row));
        }
        files_.FillAttachmentPaths(attachments);
        return attachments;
    }
    // Without paths no file is touched, so the last committed rows are enough and the store's lock
    // is not needed.
    for (const auto& row : Read([&](Db& db) { return db.GetAttachmentsByLetterId(letterId); })) {
        attachments.push_back(AttachmentFromRow(row));
    }
    return attachments;
}

IdList DbStorage::GetAttachmentIdsByLetterId(uint32_t letterId)
{
    return Read([&](Db& db) { return db.GetAttachmentIdsByLetterId(letterId); });
}

AttachmentPtr DbStorage::GetAttachment(uint32_t attachmentId)
{
    const auto row = Read([&](Db& db) { return db.GetAttachment(attachmentId); });
    // An id of 0 in the row means that nothing was found.
    if (row.id == 0) {
        LOG_ERROR("Failed to get attachment with id '{}'", attachmentId);
        return {};
    }
    return AttachmentFromRow(row);
}

// On success the attachment carries its new id and the path of the stored file. On failure it gets
// id 0 and its source path back, so that the same object can be passed in again.
bool DbStorage::SaveAttachment(AttachmentPtr attachment, bool move)
{
    std::lock_guard guard(lock_);
    if (!IsNewAttachment(attachment, __func__)) {
        return false;
    }
    // The row is committed only once its file is complete.
    StoreSavepoint savepoint(*this, "SaveAttachment");
    // The row must come first because the file's place in the storage is derived from the id. The
    // empty external path is what marks the attachment as stored here; RemoveAttachment relies on
    // it to know that there is a file to delete.
    const uint32_t id = db_.CreateAttachment(attachment->GetName(), attachment->GetDate(), attachment->GetSize(),
                                             attachment->GetLetterId(), std::string(), attachment->GetFlags(),
                                             attachment->GetCryptData().ToArray());
    if (id == 0) {
        LOG_ERROR("Failed to save attachment '{}' into DB", attachment->GetPath());
        return false;
    }
    // Kept because the path is replaced when the file is stored, and both the failure branches and
    // the rollback need the old one.
    const std::string source = attachment->GetPath();
    attachment->SetId(id);
    if (!files_.SaveAttachment(*attachment, move)) {
        LOG_ERROR("Failed to save attachment with id '{}' into storage", id);
        // The new row goes again, and with it whatever part of the file was written.
        db_.DeleteAttachment(id);
        const std::string partial = files_.GetAttachmentFilePath(id);
        std::error_code ec;
        // Only for a copy, whose source is still in place. After a move the file found here might
        // be the only one left.
        if (!move && fs::exists(partial, ec)) {
            RemoveFile(partial);
        }
        attachment->SetId(0);
        attachment->SetPath(source);
        return false;
    }
    // A stored file whose row is rolled back would be a stray file under a reusable id.
    const std::string target = attachment->GetPath();
    // Everything is captured by value: inside an outer savepoint or a bulk group this may run long
    // after the call has returned. A moved file goes back to where it came from, and a copied one
    // is simply deleted.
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

// Writes a single row and no file, so it needs no savepoint of its own. With `skipFileCheck` the
// row is stored even if the file can't be found.
bool DbStorage::AddExternalAttachment(AttachmentPtr attachment, bool skipFileCheck)
{
    std::lock_guard guard(lock_);
    if (!IsNewAttachment(attachment, __func__)) {
        return false;
    }
    if (!skipFileCheck && !files_.CheckExternalAttachment(*attachment)) {
        LOG_ERROR("Failed to locate external attachment with id '{}'", attachment->GetId());
        return false;
    }
    const uint32_t id = db_.CreateAttachment(attachment->GetName(), attachment->GetDate(), attachment->GetSize(),
                                             attachment->GetLetterId(), attachment->GetPath(), attachment->GetFlags(),
                                             attachment->GetCryptData().ToArray());
    if (id == 0) {
        LOG_ERROR("Failed to add external attachment '{}' to DB", attachment->GetPath());
        return false;
    }
    attachment->SetId(id);
    return true;
}

// Null entries are skipped, so a list of three with one null gives two rows. The attachments
// passed in are not changed: unlike AddExternalAttachment, this sets no id on them and doesn't
// look for their files.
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
    // Read before the delete, since the external path decides about the file and is gone with the
    // row.
    const auto row = db_.GetAttachment(attachmentId);
    // The row goes first: a removal that fails, or is rolled back, keeps its file.
    if (!db_.DeleteAttachment(attachmentId)) {
        LOG_ERROR("Failed to remove attachment with id '{}' from DB", attachmentId);
        return false;
    }
    // The file of an external attachment lies outside the storage and is left alone.
    if (row.id != 0 && row.external_path.empty()) {
        // The name is captured here because `__func__` inside the lambda would name the lambda's
        // own operator. By the time this runs the row is committed as deleted, so a failure can
        // only be logged.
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
    // Held through the export so that a save can't replace the file while it is being copied.
    // GetAttachment then reads on the store's own connection and sees this thread's uncommitted
    // rows too.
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

// Only the link in the attachment's row changes; neither the letter's row nor the file is touched.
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
    // Paths are required here, because each copy is made from the original's file.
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
    // An empty list is returned both for a failure and for a letter that has no attachments.
    if (!savepoint.Commit()) {
        return {};
    }
    return copies;
}

// The file is copied as it is, so an encrypted original gives an encrypted copy with the same
// crypt data. The original's letter id is not passed on; AddAttachmentToLetter can link the copy
// later.
AttachmentPtr DbStorage::DuplicateAttachment(const AttachmentPtr& source)
{
    LOG_VERBOSE("Try to duplicate attachment: id '{}', name '{}'", source->GetId(), source->GetName());
    auto copy = Attachment::FromFile(source->GetPath(), source->GetName());
    // Set before SaveAttachment, which writes both into the new row.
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

// Encrypts the file at `path` and records the result in the row. The crypt data is parsed before
// the object is changed, so unreadable output leaves its flags and crypt data as they were.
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
    if (!db_.UpdateAttachmentCryptData(attachment.GetId(), attachment.GetFlags(),
                                       attachment.GetCryptData().ToArray())) {
        LOG_ERROR("Failed to update attachment (id: {}) in DB", attachment.GetId());
        return false;
    }
    return true;
}

// The reverse of EncryptAttachment: the crypt data is needed to decrypt the file and is cleared
// only once that has succeeded. Without an encryption manager both return false at once.
bool DbStorage::DecryptAttachment(Attachment& attachment, const std::string& path)
{
    if (!encryption_ ||
        encryption_->DecryptAttachment(attachment.GetId(), path, attachment.GetCryptData().ToArray()) != Success) {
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

// Picks a name without creating the file, so the name stays free only until somebody uses it. For
// letter 7, with body7 and body7_1 present, the result is body7_2.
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

} // namespace cv
