/*
 * Implements the receipt, contact and parameter operations of DbStorage on top of Db. Reads that
 * query the database go through Read, whose callback gets the Db, and the rows become shared
 * objects on the way out. Writes take lock_ and use db_ directly. SaveReceipt and SyncContacts
 * make several dependent changes, so they also open a StoreSavepoint and must reach its Commit. A
 * failed write is reported as false.
 */
#include "store/db_storage_internal.h"

namespace cv {

using namespace storage_detail;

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
    ReceiptList receipts;
    // The callback only fetches rows; they are converted after Read has returned. A letter without
    // envelopes gives an empty list.
    for (const auto& row : Read([&](Db& db) { return db.GetEnvelopes(letterId); })) {
        receipts.push_back(ReceiptFromRow(row));
    }
    return receipts;
}

// The list is built inside the callback because each kept row needs a second query on the same Db.
ReceiptList DbStorage::GetUnsentReceipts()
{
    return Read([](Db& db) {
        ReceiptList receipts;
        for (const auto& row : db.GetEnvelopes(std::string())) {
            // The query also returns envelopes that are not receipts, so a LETTER_SENT row, for
            // example, is skipped here.
            if (row.type != LETTER_DELIVERED && row.type != LETTER_NOT_DELIVERED && row.type != LETTER_READ) {
                continue;
            }
            auto receipt = ReceiptFromRow(row);
            // This name belongs to the letter's LETTER_SENT envelope, not to the receipt's own
            // row, hence the separate lookup by letter_id.
            receipt->SetLetterEnvelopeName(db.GetEnvelopeName(LETTER_SENT, row.letter_id));
            receipts.push_back(std::move(receipt));
        }
        return receipts;
    });
}

ReceiptPtr DbStorage::GetReceipt(uint32_t receiptId)
{
    return ReceiptFromRow(Read([&](Db& db) { return db.GetEnvelope(receiptId); }));
}

// The id decides the operation: 0 inserts a row and writes the new id into the caller's object,
// anything else updates that row.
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
    // Also remembered for the commit step, where NEW_RECEIPT means the id was assigned during this
    // call.
    EventType type = RECEIPT_UPDATED;
    if (receipt->GetId() != 0) {
        if (!db_.UpdateEnvelope(receipt->GetId(), receipt->GetName(), receipt->GetType(), receipt->GetReceiverType(),
                                receipt->GetDate(), receipt->GetSenderId(), receipt->GetReceiverId(),
                                receipt->GetLetterId())) {
            LOG_ERROR("Failed to update receipt '{} - {}' into DB", receipt->GetId(), receipt->GetName());
            return false;
        }
    } else {
        const uint32_t id =
            db_.CreateEnvelope(receipt->GetName(), receipt->GetType(), receipt->GetReceiverType(), receipt->GetDate(),
                               receipt->GetSenderId(), receipt->GetReceiverId(), receipt->GetLetterId());
        // 0 is the failure value, which fits its use above as the mark of a receipt not yet
        // stored.
        if (id == 0) {
            LOG_ERROR("Failed to save receipt '{}' into DB", receipt->GetName());
            return false;
        }
        receipt->SetId(id);
        type = NEW_RECEIPT;
    }
    // Publishes a copy, so later changes to the caller's receipt do not show in the event.
    Publish(type, std::make_shared<Receipt>(*receipt));
    if (!savepoint.Commit()) {
        if (type == NEW_RECEIPT) {
            // Undoes SetId so that a retry inserts again. If the insert gave 57 and the commit
            // fails, keeping 57 would send the next call to UpdateEnvelope for a row that was not
            // kept.
            receipt->SetId(0);
        }
        return false;
    }
    return true;
}

// Bulk insert that ignores ids already set on the receipts. Unlike SaveReceipt, it writes no new
// ids back, calls no EnsureContacts and publishes no event itself.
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
    ContactList contacts;
    for (const auto& row : Read([](Db& db) { return db.GetContacts(); })) {
        // Removed contacts are returned too; SyncContacts needs them to recognise a known id
        // instead of creating it again.
        contacts.push_back(std::make_shared<Contact>(row.id, row.name, row.removed));
    }
    return contacts;
}

// Treats the given list as the full set. With 1, 2 and an already removed 3 stored, and a changed
// 2 plus 4 given, 4 is created, 2 is updated, 1 is marked removed and 3 is left alone.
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
            // These objects were just built by GetContacts, so changing them affects no other
            // holder.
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
            // Erasing each match leaves in the index just the stored contacts that the given list
            // lacks.
            index.erase(it);
        }
        for (auto& [id, contact] : index) {
            if (!contact->IsRemoved()) {
                contact->SetRemoved(true);
                toUpdate.push_back(contact);
            }
        }
    }
    // Writing starts once both lists are complete. A failure returns before Commit, so a partial
    // sync is not committed.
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
    // Letter search data depends on contacts, so it is refreshed for the changed ones before the
    // search cache is reset.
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
    return Read([&](Db& db) { return db.GetParameter(key); });
}

bool DbStorage::CreateParameter(const std::string& key, int32_t value)
{
    std::lock_guard guard(lock_);
    return db_.CreateParameter(key, value);
}

// Separate from CreateParameter: neither method falls back to the other here, so the caller picks
// the right one.
bool DbStorage::UpdateParameter(const std::string& key, int32_t value)
{
    std::lock_guard guard(lock_);
    return db_.UpdateParameter(key, value);
}

} // namespace cv
