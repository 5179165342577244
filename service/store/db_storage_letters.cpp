/*
 * Loads, lists, searches and saves letters: database rows become Letter objects, and a changed
 * letter goes back as a row, receipts, attachment links and a search row. Reads go through Read,
 * or through a separate search connection when the filter has a phrase; decryption, where a method
 * does it, follows once Read has returned. SaveLetter and SaveLettersToFolder take the store's
 * lock and open a savepoint, and SaveLetterInternal carries out the actual steps inside it. File
 * replacement and the clearing of old plain text wait until the outermost savepoint has committed,
 * because a rollback of the database could not undo them.
 */
#include "store/db_storage_internal.h"

namespace cv {

using namespace storage_detail;

// ---------------------------------------------------------------------------
// Letters

LetterPtr DbStorage::LetterFromRow(const db::DbLetterRow& row, bool withMessage)
{
    // Without withMessage the letter carries an empty message, which suits lists. With it, the
    // Encrypted flag of the row decides how the stored bytes are taken: as opaque data to be
    // decrypted later, or as text.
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
    auto letter = std::make_shared<Letter>(row.id, row.folder_id, static_cast<LetterType>(row.type), row.creation_date,
                                           row.reg_number, row.subject, std::move(message), row.flags,
                                           ParseCryptData(row.crypt_data), row.sender_id);
    // SaveLetterInternal picks the parts to write by the change marks, so a letter just built from
    // its row must start with none.
    letter->ResetChanges();
    return letter;
}

// Rebuilds the receiver list from the receipts: one of type LETTER_UNSENT or LETTER_SENT names a
// receiver, while other types are passed over. The letter's receipts must therefore be set before
// this is called.
void DbStorage::RestoreLetterReceivers(Letter& letter)
{
    for (const auto& receipt : letter.GetReceipts()) {
        if (receipt && (receipt->GetType() == LETTER_UNSENT || receipt->GetType() == LETTER_SENT)) {
            letter.AddReceiver(LetterReceiver(receipt->GetReceiverId(), receipt->GetReceiverType()));
        }
    }
}

// Completes one letter with a query for its envelopes and one for its attachment ids. For a whole
// list use LettersOfRows, which doesn't repeat these queries for each letter.
void DbStorage::FillLetter(Db& db, Letter& letter)
{
    ReceiptList receipts;
    for (const auto& row : db.GetEnvelopes(letter.GetId())) {
        receipts.push_back(ReceiptFromRow(row));
    }
    letter.SetReceipts(std::move(receipts));
    RestoreLetterReceivers(letter);
    letter.SetAttachmentIds(db.GetAttachmentIdsByLetterId(letter.GetId()));
}

// Turns rows into letters in the same order. Receipts and attachment ids are fetched for all the
// ids at once and handed out from maps, so a page of 50 letters costs two extra calls instead of
// 100.
LetterList DbStorage::LettersOfRows(Db& db, const std::vector<db::DbLetterRow>& rows, bool withMessage)
{
    LetterList letters;
    if (rows.empty()) {
        return letters;
    }
    std::vector<uint32_t> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) {
        ids.push_back(row.id);
    }
    auto envelopes = db::GetEnvelopesOfLetters(db, ids);
    auto attachments = db::GetAttachmentIdsOfLetters(db, ids);
    letters.reserve(rows.size());
    for (const auto& row : rows) {
        auto letter = LetterFromRow(row, withMessage);
        ReceiptList receipts;
        // A letter without envelopes has no entry in the map and simply gets an empty receipt
        // list.
        if (auto it = envelopes.find(row.id); it != envelopes.end()) {
            for (const auto& envelope : it->second) {
                receipts.push_back(ReceiptFromRow(envelope));
            }
        }
        letter->SetReceipts(std::move(receipts));
        RestoreLetterReceivers(*letter);
        if (auto it = attachments.find(row.id); it != attachments.end()) {
            // The ids are moved out of the map, so a letter id is expected to occur once in the
            // rows; a second occurrence would find an emptied list.
            letter->SetAttachmentIds(std::move(it->second));
        } else {
            letter->SetAttachmentIds({});
        }
        letters.push_back(std::move(letter));
    }
    return letters;
}

// Reads a letter with its message still in the stored form; an encrypted one is left for the
// caller to decrypt. A row id of 0 stands for "not found" and gives a null pointer.
LetterPtr DbStorage::LoadLetter(Db& db, uint32_t letterId)
{
    const auto row = db.GetLetter(letterId, true);
    if (row.id == 0) {
        return {};
    }
    auto letter = LetterFromRow(row, true);
    FillLetter(db, *letter);
    // LetterFromRow has already reset the marks, but FillLetter has called setters since then, and
    // loading must not count as a change.
    letter->ResetChanges();
    return letter;
}

// Without an encryption manager this reports failure, so callers treat an encrypted letter as
// unreadable instead of handing out its raw data.
bool DbStorage::DecryptLoadedLetter(const LetterPtr& letter)
{
    return encryption_ && encryption_->DecryptLetter(letter) == Success;
}

// Returns null for id 0, for a letter that isn't there and for one that can't be decrypted; the
// caller can't tell these cases apart. Decryption runs after Read has returned.
LetterPtr DbStorage::GetLetter(uint32_t letterId)
{
    if (letterId == 0) {
        return {};
    }
    auto letter = Read([&](Db& db) { return LoadLetter(db, letterId); });
    if (!letter) {
        return {};
    }
    if (letter->IsEncrypted() && !DecryptLoadedLetter(letter)) {
        return {};
    }
    return letter;
}

uint64_t DbStorage::GetLettersCount()
{
    const uint64_t count = Read([](Db& db) { return db.GetLettersCount(); });
    LOG_VERBOSE("Get letters count result: {}", count);
    return count;
}

// Asks the stored row rather than the Letter object, which may already be marked as encrypted
// while the row still holds plain text. A missing row or a failed query counts as "not plain", so
// no cleaning is started for it.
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

// Cleaning touches the whole search index and the write-ahead log, so during an encryption run it
// is only noted, and EndEncryptionRun does it once for all the letters of the run.
void DbStorage::OnPlainRemains()
{
    if (encryptionRuns_ > 0) {
        plainRemains_ = true;
        return;
    }
    ClearPlainRemains();
}

// The index is merged before the checkpoint so that the pages the merge writes are moved out of
// the log as well. Both steps only log a failure: the letters are already committed, and there is
// nobody left to report to.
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

// Runs are counted, not flagged, so they may overlap. Each call needs a matching EndEncryptionRun,
// or the cleaning stays postponed.
void DbStorage::BeginEncryptionRun()
{
    std::lock_guard guard(lock_);
    ++encryptionRuns_;
}

void DbStorage::EndEncryptionRun()
{
    std::lock_guard guard(lock_);
    // With two runs open, the first end lowers the count from 2 to 1 and does nothing more; the
    // second reaches 0 and cleans if any letter asked for it. An end without a begin leaves the
    // count at 0 instead of wrapping it or starting a cleaning.
    if (encryptionRuns_ > 0 && --encryptionRuns_ == 0 && plainRemains_) {
        plainRemains_ = false;
        ClearPlainRemains();
    }
}

// Chooses the connection for a query. A lock that owns its mutex means "use searchDb_, and keep
// this lock while you do"; an empty one means "go through Read". The connection is opened on the
// first search that needs it, and a failed opening is remembered, so later searches don't try
// again.
std::unique_lock<std::mutex> DbStorage::LockSearchConnection(const LettersFilter& filter)
{
    if (filter.searchPhrase.empty()) {
        return {};
    }
    // An open transaction of this thread (a savepoint, the bulk group) holds writes that only
    // its own connection sees. Asked without the store's lock: a long write of another thread
    // must not hold the search up.
    if (ReadsOwnConnection()) {
        return {};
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
    // Reached after a failed opening. Returning an empty lock also releases searchLock_, as the
    // local lock ends here.
    if (!searchDb_) {
        return {};
    }
    return search;
}

// Must be called while the lock from LockSearchConnection is still held, after the query and
// before the next search: it uses searchDb_ without checking it.
void DbStorage::EndSearch()
{
    // A search cut short may leave its savepoint open on the connection: the next search would
    // run inside it and read an old state of the store. The rollback itself is never cut short.
    if (sqlite3_get_autocommit(searchDb_->GetDatabase().getHandle()) == 0) {
        // SQLite reports autocommit as 0 while a transaction is open. This object has to outlive
        // the ROLLBACK below, since its callback, which never asks for a stop, stands in for the
        // one that ended the search.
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
    // The lock lives to the end of the whole if statement, so EndSearch still runs under it. In
    // the else branch it is empty and Read does the work.
    if (const auto search = LockSearchConnection(*filter)) {
        count = searchDb_->GetLettersCount(filter);
        EndSearch();
    } else {
        count = Read([&](Db& db) { return db.GetLettersCount(filter); });
    }
    LOG_VERBOSE("Get letters count result: {}", count);
    return count;
}

uint64_t DbStorage::GetLettersCountByFlags(uint32_t flags, bool exclude)
{
    LOG_VERBOSE("Get letters count by flags with args: flags={}, excludeFlags={}", flags, exclude);
    const uint64_t count = Read([&](Db& db) { return db.GetLettersCountByFlags(flags, exclude); });
    LOG_VERBOSE("Get letters count by flags result: {}", count);
    return count;
}

uint64_t DbStorage::GetLettersMaxRegNumber()
{
    return Read([](Db& db) { return db.GetLettersMaxRegNumber(); });
}

LetterList DbStorage::GetLetters(LettersFilterPtr filter, const LettersPack& pack)
{
    return ReadLetterPage(std::move(filter), pack, false).letters;
}

LetterPage DbStorage::GetLetterPage(LettersFilterPtr filter, const LettersPack& pack)
{
    return ReadLetterPage(std::move(filter), pack, true);
}

// Shared by GetLetters and GetLetterPage, which differ only in whether the folder types are read
// too. Messages are not loaded, so nothing has to be decrypted for a list.
LetterPage DbStorage::ReadLetterPage(LettersFilterPtr filter, const LettersPack& pack, bool withFolderTypes)
{
    if (!filter) {
        filter = std::make_shared<LettersFilter>();
    }
    LOG_VERBOSE("Get letters with args: {}, startPos={}, count={}", DescribeFilter(*filter), pack.startPos, pack.count);
    std::vector<db::DbLetterRow> rows;
    // A flag of its own, because empty rows can also mean that a search found nothing; testing the
    // rows instead would run that search a second time on the store's connection.
    bool searched = false;
    if (const auto search = LockSearchConnection(*filter)) {
        rows = searchDb_->GetLetters(filter, pack);
        EndSearch();
        searched = true;
    }
    // The search lock was released with the if statement above, so another search can start while
    // this page is filled. Receipts, attachment ids and folder types come through Read even when
    // the rows came from the search connection.
    LetterPage page = Read([&](Db& db) {
        if (!searched) {
            rows = db.GetLetters(filter, pack);
        }
        LetterPage read{LettersOfRows(db, rows, false), {}};
        if (withFolderTypes) {
            read.ReadFolderTypes([&db](uint32_t folderId) -> std::optional<MailFolderType> {
                const auto folder = db.GetFolder(folderId);
                // A folder that no longer has a row yields no type rather than a default one that
                // would look real.
                if (folder.id == 0) return std::nullopt;
                return static_cast<MailFolderType>(folder.type);
            });
        }
        return read;
    });
    LOG_VERBOSE("Get letters result: {}", page.letters.size());
    return page;
}

// Letters that can't be decrypted are left out, so the result may be shorter than the pack: with a
// count of 100 and two failures, 98 letters come back. A caller that pages through must advance by
// the pack's count and must not take a short result for the end.
LetterList DbStorage::GetLettersRangeByFlags(uint32_t flags, const LettersPack& pack, bool exclude)
{
    LOG_VERBOSE("Get letters with args: flags={}, startPos={}, count={}, excludeFlags={}", flags, pack.startPos,
                pack.count, exclude);
    LetterList letters;
    const LetterList loaded =
        Read([&](Db& db) { return LettersOfRows(db, db.GetLettersRangeByFlags(flags, pack, exclude), true); });
    for (auto letter : loaded) {
        if (letter->IsEncrypted() && !DecryptLoadedLetter(letter)) {
            LOG_WARNING("Message id {} skipped due to decryption failure.", letter->GetId());
            continue;
        }
        letters.push_back(std::move(letter));
    }
    LOG_VERBOSE("Get letters result: {}", letters.size());
    return letters;
}

// Returns letters that are of type LETTER_OUTGOING_SENDING and also lie in a folder of type
// OUTBOX_FOLDER, with their messages decrypted.
LetterList DbStorage::GetUnsentLetters()
{
    LetterList letters;
    const LetterList loaded = Read([&](Db& db) {
        auto rows = db.GetLettersByType(LETTER_OUTGOING_SENDING);
        if (rows.empty()) {
            return LetterList();
        }
        // Folder types are collected once, so the filter below needs no query per letter. A letter
        // whose folder is not in the map is dropped, just like one in a folder of another type.
        std::unordered_map<uint32_t, int32_t> folderTypes;
        for (const auto& folder : db.GetFolders()) {
            folderTypes[static_cast<uint32_t>(folder.id)] = folder.type;
        }
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [&](const db::DbLetterRow& row) {
                                      auto it = folderTypes.find(row.folder_id);
                                      return it == folderTypes.end() || it->second != OUTBOX_FOLDER;
                                  }),
                   rows.end());
        return LettersOfRows(db, rows, true);
    });
    for (auto letter : loaded) {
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
    return Read([&](Db& db) { return db.GetLetter(letterId, false).flags; });
}

// Returns 0 when no envelope has this name. Several envelopes may share it; the first row then
// decides, and only a debug line tells of the others.
uint32_t DbStorage::GetLetterIdByReceipt(const std::string& envelopeName)
{
    const auto rows = Read([&](Db& db) { return db.GetEnvelopes(envelopeName); });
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
    return Read([&](Db& db) { return db.GetLettersIdsByFolderId(folderId); });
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
    // The ids are kept beside the copy because receipts are held by pointer: the copied letter
    // refers to the same Receipt objects, and restoring it would not bring back ids set on them
    // during the save.
    std::vector<std::pair<ReceiptPtr, uint32_t>> receiptIds;
    for (const auto& receipt : letter->GetReceipts()) {
        if (receipt) {
            receiptIds.emplace_back(receipt, receipt->GetId());
        }
    }
    bool saved = false;
    {
        // The inner scope ends the savepoint before the letter is put back. If the save fails,
        // Commit is not reached, and leaving the scope undoes the rows and runs the rollback work.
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

// Writes the letter in fixed order, since later steps need its id and its final encryption state.
// The caller must hold the store's lock, pass a letter that isn't null and have a savepoint open:
// a false return can leave some rows written, and only the rollback removes them.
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
    // The limit counts characters, not bytes: 100000 two-byte letters take 200000 bytes and still
    // stay in the row, while 100001 characters of any width move out.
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
    // Id 0 marks a letter that has no row yet. The insert supplies the id that receipts, the body
    // file, links and the search row need below.
    if (letter->GetId() == 0) {
        const uint32_t id = encrypted ? db_.CreateLetter(regNumber, letter->GetCreationDate(), letter->GetFolderId(),
                                                         letter->GetSenderId(), letter->GetType(), letter->GetSubject(),
                                                         message.data, letter->GetFlags(), cryptData)
                                      : db_.CreateLetter(regNumber, letter->GetCreationDate(), letter->GetFolderId(),
                                                         letter->GetSenderId(), letter->GetType(), letter->GetSubject(),
                                                         message.text, letter->GetFlags(), cryptData);
        if (id == 0) {
            LOG_ERROR("Failed to save letter '{}' to DB", regNumber);
            return false;
        }
        LOG_VERBOSE("Letter '{}' saved to DB, id: {}", regNumber, id);
        letter->SetId(id);
        eventType = NEW_LETTER;
    } else {
        const uint32_t id = letter->GetId();
        // Asked before the update, which overwrites the stored flags. The cleaning is deferred
        // because a checkpoint can't run inside the open transaction, and because old text matters
        // only once the new row is committed.
        if (encrypted && IsStoredPlain(id)) {
            AfterCommit([this] { OnPlainRemains(); });
        }
        // Stays true when neither the header nor the content changed; a save that touches only
        // receipts or attachments then goes on without rewriting the row.
        bool updated = true;
        // The header update writes the message, flags and crypt data too, so a letter with both
        // marks needs just this one call.
        if (letter->IsChanged(HeaderChanged)) {
            updated = encrypted ? db_.UpdateLetter(id, regNumber, letter->GetCreationDate(), letter->GetFolderId(),
                                                   letter->GetSenderId(), letter->GetType(), letter->GetSubject(),
                                                   message.data, letter->GetFlags(), cryptData)
                                : db_.UpdateLetter(id, regNumber, letter->GetCreationDate(), letter->GetFolderId(),
                                                   letter->GetSenderId(), letter->GetType(), letter->GetSubject(),
                                                   message.text, letter->GetFlags(), cryptData);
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
    }
    const uint32_t letterId = letter->GetId();
    // 4. Receivers become receipts.
    SaveLetterReceivers(*letter);
    // 5. Receipts.
    const bool receiptsChanged = letter->IsChanged(ReceiptsChanged);
    // The mark was read after SaveLetterReceivers, which may have replaced the receipts, so those
    // new ones are saved here as well.
    if (receiptsChanged) {
        for (const auto& receipt : letter->GetReceipts()) {
            if (!receipt) {
                continue;
            }
            // Receipts given to a new letter could not know its id before the insert.
            receipt->SetLetterId(letterId);
            if (!SaveReceipt(receipt)) {
                return false;
            }
        }
    }
    // 6. Body as attachment.
    if (bodyToAttachment) {
        // The subject names the attachment: "Report" gives "Report.txt", and an empty subject
        // gives "letter.txt". The file on disk gets a separate name.
        const std::string name = letter->GetSubject().empty() ? "letter.txt" : letter->GetSubject() + ".txt";
        const std::string fileName = FreeBodyFileName(letterId);
        const std::string bodyPath = (fs::path(files_.GetPath()) / fileName).string();
        // Registered before the import, so a file left half written by a failed import is removed
        // too.
        OnRollback([bodyPath] { RemoveFile(bodyPath); });
        LetterMessage plain;
        plain.text = keptText;
        plain.content = MessageTextContent;
        // The import is given a copy without the Encrypted flag, because the kept text is plain.
        // If the letter is encrypted, the next step finds the two states different and encrypts
        // the file.
        Letter plainLetter = *letter;
        plainLetter.RemoveFlags(Encrypted);
        auto body = files_.ImportLetterToAttachment(files_.GetPath(), name, fileName, plain, plainLetter);
        if (!body || !AddExternalAttachment(body, false)) {
            LOG_ERROR("Failed to save body as attachment for letter '{}' (id: {})", regNumber, letterId);
            return false;
        }
        // The new id joins the list before the loops below, which convert and link whatever the
        // list holds.
        auto ids = letter->GetAttachmentIds();
        ids.push_back(body->GetId());
        letter->SetAttachmentIds(ids);
    }
    // 7. Attachment files follow the letter's encryption, on temporary copies.
    struct Converted {
        AttachmentPtr attachment;
        std::string tempPath;
        // The state before conversion, needed to set the attachment's row back if its file can't
        // be replaced after the commit.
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
        // Only attachments whose state differs from the letter's are converted: a plain letter
        // with plain files copies nothing.
        if (encrypted == attachment->IsEncrypted()) {
            continue;
        }
        std::string tempPath;
        if (!files_.CopyToTempFile(*attachment, tempPath)) {
            LOG_ERROR("Failed to copy attachment file (id: {})", attachmentId);
            stopped = true;
            break;
        }
        // Registered as soon as the copy exists, so each later way out of the loop, and a failure
        // of the enclosing savepoint, removes it.
        OnRollback([this, tempPath] { files_.RemoveTempFile(tempPath); });
        // Filled before the conversion below, which works on the same attachment object;
        // afterwards its old flags and crypt data could no longer be read from it.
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
    const bool attachmentsChanged = letter->IsChanged(AttachmentsChanged) || !converted.empty();
    // A conversion counts as a change of the attachments even if the list itself stayed the same,
    // and the search row is told so as well.
    if (attachmentsChanged) {
        for (uint32_t attachmentId : letter->GetAttachmentIds()) {
            AddAttachmentToLetter(attachmentId, letterId);
        }
    }
    // The search row once its receivers and attachments are in place: one write of the
    // full-text row instead of one per changed part (each rewrites the whole row).
    if (!skipSearchIndex &&
        !db_.WriteLetterSearch(letterId, eventType == NEW_LETTER, receiptsChanged, attachmentsChanged)) {
        if (eventType == NEW_LETTER) {
            LOG_ERROR("Failed to save letter search '{}' to DB", regNumber);
        } else {
            LOG_ERROR("Failed to update letter search '{} - {}' in DB", letterId, regNumber);
        }
        return false;
    }
    // 9. Converted files replace the stored ones once the rows that describe them are committed.
    if (!converted.empty()) {
        // Queued once, ahead of all the replacements, however many files were converted.
        AfterCommit([this] { SyncCommittedLog(); });
    }
    for (auto& entry : converted) {
        // The entry is captured by value because the list is gone when this runs. The function's
        // name is captured too: inside the lambda __func__ would name the lambda's own call
        // operator.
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

// Brings the stored receipts in line with the receivers of a draft or a letter being sent. With
// receipts stored for A and B and receivers B and C, the receipt of A is removed, B keeps its own
// with its id, and C gets a new LETTER_UNSENT one. The new ones are saved by SaveLetterInternal,
// which must have given the letter its id before.
void DbStorage::SaveLetterReceivers(Letter& letter)
{
    if (!letter.IsChanged(ReceiversChanged) ||
        (letter.GetType() != LETTER_OUTGOING_DRAFT && letter.GetType() != LETTER_OUTGOING_SENDING)) {
        return;
    }
    auto receivers = letter.GetReceivers();
    ReceiptList kept;
    for (const auto& receipt : GetReceipts(letter.GetId())) {
        auto it = std::find_if(receivers.begin(), receivers.end(), [&](const LetterReceiver& receiver) {
            return receiver.id == receipt->GetReceiverId() && receiver.type == receipt->GetReceiverType();
        });
        if (it != receivers.end()) {
            // A matched receiver leaves the list, so whatever remains is new. A second stored
            // receipt for the same receiver finds no match any more and is removed, unless the
            // receiver is listed twice.
            receivers.erase(it);
            kept.push_back(receipt);
        } else {
            RemoveReceipt(receipt->GetId());
        }
    }
    letter.SetReceipts(kept);
    for (const auto& receiver : receivers) {
        letter.AddReceipt(
            std::make_shared<Receipt>(LETTER_UNSENT, receiver.type, letter.GetSenderId(), receiver.id, letter.GetId()));
    }
}

// Loads each letter whole and saves it again, without an event per letter. A letter that is
// missing or can't be decrypted stops the move; the caller's savepoint then takes back the letters
// already moved.
bool DbStorage::SaveLettersToFolderInternal(const IdList& letterIds, uint32_t destinationId, bool toAudit)
{
    for (uint32_t letterId : letterIds) {
        auto letter = GetLetter(letterId);
        if (letter) {
            letter->SetFolderId(destinationId);
            // The letter is changed before the save, so its new type, text and empty attachment
            // list are stored along with the new folder.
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
    // The type is taken from the stored folder, so moving into an audit folder strips the letters
    // whichever caller asks. An unknown folder fails before any letter is touched.
    const auto folder = GetMailFolder(folderId, false);
    const bool toAudit = folder && folder->GetType() == AUDIT_FOLDER;
    if (!folder || !SaveLettersToFolderInternal(letterIds, folderId, toAudit) || !savepoint.Commit()) {
        LOG_ERROR("Failed to save letters to folder with id '{}'", folderId);
        return false;
    }
    return true;
}

// Reduces a letter to a record of its deletion: the type becomes an audit type, the message is
// replaced by the time and a list of the attachments, and the attachments are removed. The letter
// itself is not saved here; SaveLettersToFolderInternal does that next.
void DbStorage::UpdateLetterToMovingToAuditMailFolder(LetterPtr letter)
{
    // SaveLettersToFolder already holds this lock on the same thread, so the lock has to stay
    // recursive.
    std::lock_guard guard(lock_);
    if (!letter) {
        return;
    }
    switch (letter->GetType()) {
        case LETTER_INCOMING:
        case LETTER_INCOMING_AUDIT: letter->SetType(LETTER_INCOMING_AUDIT); break;
        case LETTER_INCOMING_UNREAD:
        case LETTER_INCOMING_AUDIT_UNREAD: letter->SetType(LETTER_INCOMING_AUDIT_UNREAD); break;
        // Incoming letters keep their read or unread state, and those already in audit keep their
        // type. Drafts, letters being sent and all other types end up as LETTER_OUTGOING_AUDIT.
        default: letter->SetType(LETTER_OUTGOING_AUDIT); break;
    }
    std::string text = fmt::format("{} {}\n", db::names::kLetterDeleted, FormatLocalTime(std::time(nullptr)));
    if (!letter->GetAttachmentIds().empty()) {
        text += fmt::format("{}\n", db::names::kDeletedAttachments);
        for (const auto& attachment : GetAttachmentsByLetterId(letter->GetId(), false)) {
            text += fmt::format("{} ({}, {} {})\n", attachment->GetName(), FormatLocalTime(attachment->GetDate()),
                                attachment->GetSize(), db::names::kBytes);
            // The name, date and size are written into the text first, since after the removal
            // this list is all that remains of the attachment.
            RemoveAttachment(attachment->GetId());
        }
    }
    letter->SetMessageText(text, true);
    // SaveLetterInternal looks up each listed attachment and fails if one is missing, so the
    // removed ids must not stay on the letter.
    letter->SetAttachmentIds({});
}

} // namespace cv
