/*
 * Ties the store, the transport, the address book, the status and the two long jobs together, and
 * republishes their events to API subscribers as a type and a number. Letters from the transport
 * are filed and answered with receipts, while outgoing letters are saved first and then handed to
 * the transport. Whether the transport runs is decided by one shared gate, changed under a mutex
 * by status changes, migration, mass encryption and destruction. Operations that load a single
 * stored letter, change it and save it hold that letter's lock throughout, so two of them cannot
 * overwrite each other's result.
 */
#include "core/core.h"

#include <ctime>
#include <exception>
#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/addr_book.h"
#include "core/encryption_manager.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/mass_encryption_controller.h"
#include "core/time_skew_guard.h"
#include "core/vpn_api_addrbook.h"
#include "core/vpn_sdk_library_loader.h"
#include "core/zarn_transport.h"
#include "mail_folder.pb.h"
#include "migration/migration_controller.h"
#include "migration/migration_state_controller.h"
#include "store/storage.h"

namespace cv {

namespace {

// UpdateParameter watches this key: storing 1 under it ends the wait for a migration.
constexpr const char* kMigrationSkippedKey = "migration.skipped";
constexpr const char* kProcessedLettersKey = "encryption.stats.successfully_processed_letters";
// GetMigrationStatistics reads these by index, so their order must match the assignments there.
constexpr const char* kMigrationStatsKeys[] = {
    "migration.stats.total_letters",
    "migration.stats.drafts",
    "migration.stats.encrypted_skipped",
    "migration.stats.skipped_from_omitted_folders",
};

// VPN events that change the node list or bring the keys.
// Bounds the wait for the store's queued events, so a stuck handler delays but never blocks.
constexpr std::chrono::milliseconds kStorageEventsWait{5000};
// OnVpnApiEvent treats codes 2 and 6 alike, by reloading the contacts, while 3 empties the address
// book.
constexpr uint32_t kVpnEventKeysAvailableCode = 2;
constexpr uint32_t kVpnEventKeysRemovedCode = 3;
constexpr uint32_t kVpnEventNodesChangedCode = 6;

// A letter's id in log lines: "old->new" when a save gave it a new id.
std::string IdText(uint32_t before, uint32_t after)
{
    return before == after ? fmt::format("{}", after) : fmt::format("{}->{}", before, after);
}

uint32_t EntityId(const EntityVariant& entity)
{
    // A null pointer gives 0, whichever record type the variant holds.
    return std::visit([](const auto& record) -> uint32_t { return record ? record->GetId() : 0; }, entity);
}

template <typename T>
std::shared_ptr<T> EntityAs(const EntityVariant& entity)
{
    // The result is null both when the variant holds another type and when the held pointer is
    // itself null, so callers need only one check.
    const auto* record = std::get_if<std::shared_ptr<T>>(&entity);
    return record != nullptr ? *record : nullptr;
}

void VpnEventCallbackEntry(void* context, uint32_t event)
{
    // The context is the Core given to SubscribeToEvents. It is a bare pointer, so the
    // subscription has to end before that object does.
    static_cast<Core*>(context)->OnVpnApiEvent(event);
}

// The first LETTER_SENT receipt addressed to this node, answered by a receipt of `type`.
std::shared_ptr<Receipt> AnswerReceipt(const Letter& letter, uint32_t selfId, ReceiptType type)
{
    const auto receipts = letter.GetReceipts();
    for (const auto& receipt : receipts) {
        if (receipt && receipt->GetType() == corvane_api::LETTER_SENT && receipt->GetReceiverId() == selfId) {
            // The two node ids are passed in swapped order because the answer travels back: for a
            // receipt from node 7 to node 9 it gets 9 first, then 7.
            return std::make_shared<Receipt>(type, std::string(), static_cast<int64_t>(std::time(nullptr)),
                                             receipt->GetReceiverId(), receipt->GetSenderId(), receipt->GetName());
        }
    }
    // Reached when no LETTER_SENT receipt is addressed to this node; the callers then add no
    // answer to the letter.
    return nullptr;
}

} // namespace

// Type 7 gives "LETTER_MOVED (7)", and a number missing from the table, such as 99, gives
// "UNKNOWN_TYPE (99)".
std::string EventTypeToString(uint32_t type)
{
    static const std::map<uint32_t, const char*> names{
        {0, "NEW_LETTER"},
        {1, "NEW_RECEIPT"},
        {2, "LETTER_UPDATED"},
        {3, "RECEIPT_UPDATED"},
        {4, "MAIL_FOLDER_UPDATED"},
        {5, "CONTACTS_UPDATED"},
        {6, "UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED"},
        {7, "LETTER_MOVED"},
        {8, "CV_STATUS_CHANGED"},
        {9, "NEW_VERSION_AVAILABLE"},
        {10, "FOLDER_CREATED"},
        {11, "FOLDER_REMOVED"},
        {12, "MIGRATION_STARTED"},
        {13, "MIGRATION_STAGE_STARTED"},
        {14, "MIGRATION_STAGE_TOTAL_STEPS"},
        {15, "MIGRATION_STAGE_PROGRESS"},
        {16, "MIGRATION_FINISHED"},
        {17, "FOLDER_RENAMED"},
        {18, "FOLDER_CLEARED"},
        {19, "LETTERS_MOVED"},
        {20, "FOLDER_MOVED"},
        {21, "MASS_ENCRYPTION_STARTED"},
        {22, "MASS_ENCRYPTION_TOTAL_STEPS"},
        {23, "MASS_ENCRYPTION_PROGRESS"},
        {24, "MASS_ENCRYPTION_FINISHED"},
        {25, "LETTER_ENCRYPTION_FAILED"},
        {26, "LETTER_DECRYPTION_FAILED"},
        {27, "ATTACHMENT_ENCRYPTION_FAILED"},
        {28, "ATTACHMENT_DECRYPTION_FAILED"},
    };
    const auto it = names.find(type);
    return fmt::format("{} ({})", it != names.end() ? it->second : "UNKNOWN_TYPE", type);
}

// ---- Letter locks -----------------------------------------------------------

Core::LetterLocks::Guard::Guard(LetterLocks& locks, uint32_t id) : locks_(locks), id_(id)
{
    // Waits until no other guard holds this id, then claims it; guards for different ids do not
    // hold each other up. The lock is not reentrant: a thread that asks again for an id it already
    // holds waits forever.
    std::unique_lock lock(locks_.mutex_);
    locks_.released_.wait(lock, [&] { return locks_.busy_.count(id_) == 0; });
    locks_.busy_.insert(id_);
}

Core::LetterLocks::Guard::~Guard()
{
    {
        std::lock_guard lock(locks_.mutex_);
        locks_.busy_.erase(id_);
    }
    // Waiters for different ids share this one condition variable, so all are woken; waking a
    // single one could pick a thread whose id is still busy.
    locks_.released_.notify_all();
}

// ---- Construction and destruction -------------------------------------------

Core::Core() : Core(std::chrono::seconds(kReceivePeriodSeconds)) {}

Core::Core(std::chrono::milliseconds receivePeriod)
{
    // The order of construction matters: the store is given the work directory and the encryption
    // manager, and the transport is given the store and the manager.
    workDir_ = GetPlatformWorkDir();
    encryptionManager_ = std::make_shared<EncryptionManager>(std::make_shared<EncryptionProviderFactory>());
    storage_ = CreateDbStorage(workDir_, encryptionManager_);
    OrvkCorvaneApi* mailApi = VpnSdkLibraryLoader::GetCorvaneApi();
    const int32_t mailApiVersion = VpnSdkLibraryLoader::GetCorvaneApiVersion();
    transport_ = std::make_shared<ZarnTransport>(mailApi, mailApiVersion, receivePeriod, storage_, encryptionManager_);
    addrBook_ = std::make_shared<VpnApiAddrBook>();
    // The callback reaches the transport, the store and the event bus. The first update requested
    // by this class comes in Initialize, when all of them exist.
    statusController_ = std::make_shared<CvStatusController>([this](CvStatus status) { OnStatusChanged(status); });
    apiBus_ = std::make_shared<Eventful<unsigned int>>();
    LOG_VERBOSE("Core created");
    // The destructor does not run for an object whose constructor throws, so the registrations
    // made in Initialize are undone here.
    try {
        Initialize();
    } catch (...) {
        // A half-built core leaves nothing behind that could call it back.
        ChangeTransportGate([](TransportGate& gate) { gate.destroying = true; });
        transport_->DelEventHandler(this);
        storage_->DelEventHandler(this);
        encryptionManager_->DelEventHandler(this);
        if (timeSkewGuardStarted_) {
            TimeSkewGuard::Stop();
        }
        throw;
    }
}

void Core::Initialize()
{
    // The flag records that the guard was started, so that it is stopped later only in that case.
    if (!IsClockWaitAvailable()) {
        TimeSkewGuard::Start();
        timeSkewGuardStarted_ = true;
    }

    // Recovery goes first, so that the check below judges the store after an interrupted run has
    // been dealt with.
    MigrationStateController(storage_).RecoverInterruptedRun();
    const bool migrationWaits = storage_->CanMigrationBePerformed() && !storage_->IsMigrationSkipped();
    // Set before the status update below, whose callback changes the same gate.
    ChangeTransportGate([&](TransportGate& gate) { gate.migrationPending = migrationWaits; });

    UpdateContacts();
    statusController_->UpdateVpnStatus();

    // The lambdas capture nothing and turn the untyped subscriber pointer back into this object.
    // The same pointer is the key by which DelEventHandler removes them.
    storage_->AddEventHandler(this, [](void* self, EventType type, const EntityVariant& entity) {
        static_cast<Core*>(self)->OnStorageEvent(type, entity);
    });
    transport_->AddEventHandler(this, [](void* self, EventType type, const EntityVariant& entity) {
        static_cast<Core*>(self)->OnTransportEvent(type, entity);
    });
    encryptionManager_->AddEventHandler(this, [](void* self, EventType type, const unsigned int& value) {
        static_cast<Core*>(self)->OnEncryptionEvent(type, value);
    });

    VpnApi* vpnApi = VpnSdkLibraryLoader::GetVpnApi();
    const CorvaneApiReturnCode rc = vpnApi->SubscribeToEvents(this, &VpnEventCallbackEntry);
    // A failed subscription is only logged. The core goes on with the contacts and status read
    // above, but gets no VPN events to refresh them.
    if (rc.code != kVpnOk) {
        LOG_ERROR("Failed to subscribe to VPN API events: {}", rc.message != nullptr ? rc.message : "");
    }
    LOG_VERBOSE("Core initialized");
}

// The steps are ordered: shut the gate, end the VPN events, end the mass encryption job, detach
// the handlers, and only then release the parts. The handlers and the VPN callback hold a bare
// pointer to this object and must not use it once it is gone.
Core::~Core()
{
    // From here on nothing may resume the transport: callbacks still in flight find the gate shut.
    ChangeTransportGate([](TransportGate& gate) { gate.destroying = true; });
    try {
        // An exception that left the destructor would end the program, so a failure here is only
        // logged.
        VpnSdkLibraryLoader::GetVpnApi()->UnsubscribeFromEvents(this);
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to unsubscribe from VPN API events: {}", e.what());
    }
    bool massEncryptionSubscribed = false;
    bool migrationSubscribed = false;
    {
        // The flags are copied under the mutex and only the copies are used below, so the mutex is
        // not held while StopAndWait blocks.
        std::lock_guard lock(controllersMutex_);
        massEncryptionSubscribed = massEncryptionSubscribed_;
        migrationSubscribed = migrationSubscribed_;
    }
    if (massEncryptionSubscribed) {
        // The job works on this object's store; it ends before the store goes.
        GetMassEncryptionController()->StopAndWait();
    }
    transport_->DelEventHandler(this);
    storage_->DelEventHandler(this);
    encryptionManager_->DelEventHandler(this);
    if (migrationSubscribed) {
        GetMigrationController()->DelEventHandler(this);
    }
    if (massEncryptionSubscribed) {
        GetMassEncryptionController()->DelEventHandler(this);
    }
    if (timeSkewGuardStarted_) {
        TimeSkewGuard::Stop();
    }
    LOG_VERBOSE("Core destroyed");
    // Released by hand to fix the order: the transport goes before the store it was given, and the
    // encryption manager, given to both, goes last.
    apiBus_.reset();
    statusController_.reset();
    addrBook_.reset();
    transport_.reset();
    storage_.reset();
    encryptionManager_.reset();
}

void Core::AddEventHandler(void* subscriber, EventHandler<unsigned int> handler)
{
    apiBus_->AddEventHandler(subscriber, std::move(handler));
}

void Core::DelEventHandler(void* subscriber)
{
    apiBus_->DelEventHandler(subscriber);
}

void Core::NotifyAboutEvents(EventType type, const uint32_t& value)
{
    // The store's events reach clients through its own bus; one still queued there (a new letter
    // saved a moment ago) must not arrive after this one about the same letter. On the store's
    // dispatcher thread the wait returns at once.
    if (storage_) {
        // When the 5 seconds run out, the event below is produced even if older ones are still
        // queued; the order is then given up in favour of progress.
        storage_->WaitEventsDelivered(kStorageEventsWait);
    }
    apiBus_->ProduceEvent(type, value);
    LOG_DEBUG("Produce new event with type {} and data {}", EventTypeToString(type), value);
}

bool Core::ChangeTransportGate(const std::function<void(TransportGate&)>& change)
{
    // The change and the Pause or Resume that follows from it share one lock. Without that, two
    // threads could apply their changes in one order and reach the transport in the other, leaving
    // it in the wrong state. The passed function runs with the lock held, so it should stay short.
    std::lock_guard lock(gateMutex_);
    change(gate_);
    // Resume or Pause is called after every change, even when the gate was already open or shut,
    // so the transport can get the same call several times in a row.
    if (gate_.Open()) {
        transport_->Resume();
        return true;
    }
    transport_->Pause();
    return false;
}

void Core::UpdateContacts()
{
    addrBook_->Update();
    // The address book is already refreshed at this point. If the sync fails, the store keeps its
    // earlier state until a later VPN event about keys or nodes brings another attempt.
    if (!storage_->SyncContacts(addrBook_->GetContacts())) {
        LOG_ERROR("Failed to sync contacts with storage");
        return;
    }
    LOG_DEBUG("Contacts synced successfully");
}

void Core::CheckUnsentItems()
{
    // Runs each time a good status finds the gate open. An item that is still unsent at the next
    // such moment is handed to the transport again.
    for (const auto& letter : storage_->GetUnsentLetters()) {
        LOG_DEBUG("Resend letter (id={})", letter->GetId());
        transport_->SendLetter(letter);
    }
    for (const auto& receipt : storage_->GetUnsentReceipts()) {
        LOG_DEBUG("Resend receipt (id={})", receipt->GetId());
        transport_->SendReceipt(receipt);
    }
}

// ---- Event routing ----------------------------------------------------------

void Core::OnStorageEvent(EventType type, const EntityVariant& entity)
{
    const uint32_t id = EntityId(entity);
    LOG_DEBUG("OnStorageEvent: {} {}", static_cast<int>(type), id);
    // The store's event is passed on first, and a new letter then adds events about its folder. An
    // unread letter 12 in folder 3 gives NEW_LETTER with 12, MAIL_FOLDER_UPDATED with 3 and
    // UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED with 3.
    NotifyAboutEvents(type, id);
    if (type != corvane_api::NEW_LETTER) {
        return;
    }
    const auto letter = EntityAs<Letter>(entity);
    if (!letter) {
        return;
    }
    const uint32_t folderId = letter->GetFolderId();
    NotifyAboutEvents(corvane_api::MAIL_FOLDER_UPDATED, folderId);
    if (letter->IsUnread()) {
        NotifyAboutEvents(corvane_api::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED, folderId);
    }
}

void Core::OnTransportEvent(EventType type, const EntityVariant& entity)
{
    LOG_DEBUG("OnTransportEvent: {} {}", static_cast<int>(type), EntityId(entity));
    // Records from the transport are saved here rather than announced directly; clients hear of a
    // new letter through the store's own event, handled in OnStorageEvent.
    switch (type) {
        case corvane_api::NEW_LETTER:
            if (auto letter = EntityAs<Letter>(entity)) {
                FileIncomingLetter(letter);
            }
            break;
        case corvane_api::LETTER_UPDATED:
            if (auto letter = EntityAs<Letter>(entity)) {
                if (!storage_->SaveLetter(letter, false)) {
                    LOG_ERROR("Failed to save letter(id={})", letter->GetId());
                }
            }
            break;
        // New and updated receipts take the same path, since SaveReceipt tells them apart by the
        // id they have before the save.
        case corvane_api::NEW_RECEIPT:
        case corvane_api::RECEIPT_UPDATED:
            if (auto receipt = EntityAs<Receipt>(entity)) {
                SaveReceipt(receipt);
            }
            break;
        default: break;
    }
}

void Core::FileIncomingLetter(const std::shared_ptr<Letter>& letter)
{
    letter->SetFolderId(storage_->GetRootMailFolderId(corvane_api::INBOX_FOLDER));
    // The answer is added before the save, so it is stored together with the letter, and it is
    // sent only after that save has succeeded. While the own node is unknown no answer is made,
    // but the letter is still filed in the inbox.
    if (const auto self = addrBook_->GetSelf()) {
        if (auto delivered = AnswerReceipt(*letter, self->GetId(), corvane_api::LETTER_DELIVERED)) {
            letter->AddReceipt(delivered);
        }
    }
    const uint32_t idBefore = letter->GetId();
    if (!storage_->SaveLetter(letter, false)) {
        LOG_ERROR("Failed to save letter(id={})", idBefore);
        return;
    }
    for (const auto& receipt : letter->GetReceipts()) {
        if (receipt && receipt->GetType() == corvane_api::LETTER_DELIVERED) {
            transport_->SendReceipt(receipt);
        }
    }
}

void Core::OnEncryptionEvent(EventType type, uint32_t value)
{
    LOG_DEBUG("OnEncryptionEvent: {} {}", static_cast<int>(type), value);
    // Passed on unchanged; encryption events do not affect the gate.
    NotifyAboutEvents(type, value);
}

void Core::OnMigrationEvent(EventType type, uint32_t value)
{
    LOG_DEBUG("OnMigrationEvent: {} {}", static_cast<int>(type), value);
    if (type == corvane_api::MIGRATION_STARTED) {
        ChangeTransportGate([](TransportGate& gate) {
            // A run begun by StartMigration is counted before it starts, so its start event finds
            // 1 and leaves it. Only a run that nobody has counted raises 0 to 1.
            if (gate.migrationRuns == 0) {
                gate.migrationRuns = 1;
            }
        });
    } else if (type == corvane_api::MIGRATION_FINISHED) {
        ChangeTransportGate([](TransportGate& gate) {
            // A finish event that arrives with no counted run leaves the count at 0 instead of
            // taking it below.
            if (gate.migrationRuns > 0) {
                --gate.migrationRuns;
            }
            gate.migrationPending = false;
        });
    }
    // Clients are told after the gate has changed, so one that reacts to MIGRATION_FINISHED meets
    // the new transport state.
    NotifyAboutEvents(type, value);
}

void Core::OnMassEncryptionEvent(EventType type, uint32_t value)
{
    LOG_DEBUG("OnMassEncryptionEvent: {} {}", static_cast<int>(type), value);
    // Counted in the same way as a migration but with a counter of its own, so the end of one job
    // does not cancel the pause held by the other.
    if (type == corvane_api::MASS_ENCRYPTION_STARTED) {
        ChangeTransportGate([](TransportGate& gate) {
            if (gate.massEncryptionRuns == 0) {
                gate.massEncryptionRuns = 1;
            }
        });
    } else if (type == corvane_api::MASS_ENCRYPTION_FINISHED) {
        ChangeTransportGate([](TransportGate& gate) {
            if (gate.massEncryptionRuns > 0) {
                --gate.massEncryptionRuns;
            }
            gate.migrationPending = false;
        });
    }
    NotifyAboutEvents(type, value);
}

void Core::OnVpnApiEvent(uint32_t type)
{
    LOG_DEBUG("OnVpnApiEvent: {}", type);
    if (type == kVpnEventKeysAvailableCode || type == kVpnEventNodesChangedCode) {
        // The contacts are reloaded before clients are told, so a client that asks for the list on
        // CONTACTS_UPDATED gets the new one. The value 0 names no single contact.
        UpdateContacts();
        statusController_->UpdateVpnStatus();
        NotifyAboutEvents(corvane_api::CONTACTS_UPDATED, 0);
    } else if (type == kVpnEventKeysRemovedCode) {
        // The address book is emptied without a sync, so the store is not told to drop the
        // contacts it holds.
        addrBook_->Clear();
        statusController_->UpdateByVpnEvent(type);
    } else {
        statusController_->UpdateByVpnEvent(type);
    }
}

void Core::OnStatusChanged(CvStatus status)
{
    const bool good = status.GetType() == CvStatus::TYPE_GOOD;
    // A good status alone does not start the transport. If it arrives during a migration,
    // migrationRuns is still 1, the call returns false and nothing is resent.
    const bool running = ChangeTransportGate([good](TransportGate& gate) {
        gate.statusBad = !good;
        if (good) {
            gate.migrationPending = false;
        }
    });
    if (good && running) {
        CheckUnsentItems();
    }
    NotifyAboutEvents(corvane_api::CV_STATUS_CHANGED, status.GetValue());
}

// ---- Mail operations --------------------------------------------------------

std::string Core::NextRegNumber()
{
    // Numbers handed out here are remembered, so drafts created at the same moment never share
    // one although none of them is stored yet.
    std::lock_guard lock(regNumberMutex_);
    // The larger of the two values counts. With 41 as the highest stored number and 43 handed out
    // last, the next is 44; if the store has meanwhile reached 50, it is 51. A draft that is never
    // saved leaves a gap.
    const uint64_t stored = storage_->GetLettersMaxRegNumber();
    lastRegNumber_ = std::max(lastRegNumber_, stored) + 1;
    return std::to_string(lastRegNumber_);
}

bool Core::FillDraftLetterMandatoryFields(const std::shared_ptr<Letter>& letter)
{
    // An id other than 0 means the letter is already stored. Its type, folder, sender and number
    // then come from the store, whatever the caller set, so the draft check in SaveDraftLetter
    // judges the stored type and not the caller's.
    if (letter->GetId() != 0) {
        const auto stored = storage_->GetLetter(letter->GetId());
        if (!stored) {
            LOG_ERROR("Failed to find letter(id={}) in DB", letter->GetId());
            return false;
        }
        letter->SetType(stored->GetType());
        letter->SetFolderId(stored->GetFolderId());
        letter->SetSenderId(stored->GetSenderId());
        letter->SetRegNumber(stored->GetRegNumber());
        return true;
    }
    const auto self = addrBook_->GetSelf();
    // Without the own node there is no sender id to fill in. The method fails here before it has
    // changed the letter or used up a registration number.
    if (!self) {
        LOG_ERROR("Failed to fill new letter: the own contact is unknown");
        return false;
    }
    letter->SetType(corvane_api::LETTER_OUTGOING_DRAFT);
    letter->SetFolderId(storage_->GetRootMailFolderId(corvane_api::DRAFTS_FOLDER));
    letter->SetSenderId(self->GetId());
    letter->SetRegNumber(NextRegNumber());
    return true;
}

bool Core::SaveDraftLetter(const std::shared_ptr<Letter>& letter,
                           const std::function<void(const std::shared_ptr<Letter>&)>& preSave)
{
    // The id is kept because the save can change it, and the log lines need the earlier one.
    const uint32_t idBefore = letter->GetId();
    std::optional<LetterLocks::Guard> guard;
    // A new letter has no id to lock by. For a stored one the lock is taken before the stored
    // fields are read and is held until the save is done.
    if (idBefore != 0) {
        guard.emplace(letterLocks_, idBefore);
    }
    if (!FillDraftLetterMandatoryFields(letter)) {
        return false;
    }
    // This has to come before preSave, because SendLetter's callback replaces the type that is
    // being checked.
    if (!letter->IsDraft()) {
        LOG_ERROR("Failed to save non draft letter(id={})", idBefore);
        return false;
    }
    if (preSave) {
        // For a stored letter the callback runs with the lock held, so it must not start another
        // locked operation on the same letter, which would wait forever.
        preSave(letter);
    }
    if (!storage_->SaveLetter(letter, false)) {
        LOG_ERROR("Failed to save letter(id={})", idBefore);
        return false;
    }
    LOG_DEBUG("Letter(id={}) saved successfully", IdText(idBefore, letter->GetId()));
    return true;
}

bool Core::SendLetter(const std::shared_ptr<Letter>& letter)
{
    const uint32_t idBefore = letter->GetId();
    uint32_t previousFolderId = 0;
    // The new folder and type go into the same save as the contents. The old folder id is noted
    // first, because the next line overwrites it in the letter.
    const bool saved = SaveDraftLetter(letter, [&](const std::shared_ptr<Letter>& draft) {
        previousFolderId = draft->GetFolderId();
        draft->SetFolderId(storage_->GetRootMailFolderId(corvane_api::OUTBOX_FOLDER));
        draft->SetType(corvane_api::LETTER_OUTGOING_SENDING);
    });
    if (!saved) {
        return false;
    }
    // A letter sent without having been stored as a draft has left no folder, so no move is
    // reported. In that case previousFolderId is merely the drafts folder filled in for new
    // letters.
    if (idBefore != 0) {
        NotifyAboutEvents(corvane_api::MAIL_FOLDER_UPDATED, previousFolderId);
        NotifyAboutEvents(corvane_api::MAIL_FOLDER_UPDATED, letter->GetFolderId());
        NotifyAboutEvents(corvane_api::LETTER_MOVED, letter->GetId());
    }
    // Handed over only once the letter is saved. A result of true means saved and passed to the
    // transport, not delivered.
    transport_->SendLetter(letter);
    return true;
}

bool Core::LetterEncryption(uint32_t letterId, EncryptionActionType action)
{
    LetterLocks::Guard guard(letterLocks_, letterId);
    const auto letter = storage_->GetLetter(letterId);
    if (!letter) {
        LOG_ERROR("Letter not found (id={})", letterId);
        return false;
    }
    // Asking for the state the letter already has succeeds without a save. Otherwise only the flag
    // is changed here; this method does not touch the contents itself.
    if (action == ENCRYPTION_ACTION_DECRYPT) {
        if (!letter->IsEncrypted()) {
            return true;
        }
        letter->RemoveFlags(corvane_api::Encrypted);
    } else if (action == ENCRYPTION_ACTION_ENCRYPT) {
        if (letter->IsEncrypted()) {
            return true;
        }
        letter->AddFlags(corvane_api::Encrypted);
    }
    if (!storage_->SaveLetter(letter, false)) {
        LOG_ERROR("Failed to save letter(id={})", letterId);
        return false;
    }
    LOG_DEBUG("Letter(id={}) saved successfully", letterId);
    return true;
}

bool Core::MarkLetterAsRead(uint32_t letterId, bool read)
{
    LetterLocks::Guard guard(letterLocks_, letterId);
    const auto letter = storage_->GetLetter(letterId);
    if (!letter) {
        LOG_ERROR("Failed to get letter(id={}) from storage", letterId);
        return false;
    }
    std::shared_ptr<Receipt> readReceipt;
    // A request that changes nothing, such as marking a read letter as read again, ends in the
    // error branch, so repeating it does not send a second receipt.
    if (read && letter->IsUnread()) {
        letter->MarkAsRead(true);
        // A letter that already has a reading date gets no further receipt. With the date at 0,
        // one is added if the letter holds a LETTER_SENT receipt addressed to this node.
        if (letter->GetReadingDate() == 0) {
            if (const auto self = addrBook_->GetSelf()) {
                readReceipt = AnswerReceipt(*letter, self->GetId(), corvane_api::LETTER_READ);
                if (readReceipt) {
                    letter->AddReceipt(readReceipt);
                }
            }
        }
    } else if (!read && letter->IsRead()) {
        letter->MarkAsRead(false);
    } else {
        LOG_ERROR("Failed to mark letter with type = {} as {}", static_cast<int>(letter->GetType()),
                  read ? "read" : "unread");
        return false;
    }
    if (!storage_->SaveLetter(letter, false)) {
        LOG_ERROR("Failed to save letter(id={})", letterId);
        return false;
    }
    // Sent only after the save has succeeded, so the sender is not told of a reading that the
    // store failed to record.
    if (readReceipt) {
        transport_->SendReceipt(readReceipt);
    }
    NotifyAboutEvents(corvane_api::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED, letter->GetFolderId());
    return true;
}

bool Core::SaveReceipt(const std::shared_ptr<Receipt>& receipt)
{
    // Kept because the save gives a new receipt its id; 0 here is what marks the receipt as new
    // further down.
    const uint32_t idBefore = receipt->GetId();
    uint32_t letterId = receipt->GetLetterId();
    // A letter id that is already set is used as it is; only 0 leads to a lookup by envelope name.
    if (letterId == 0) {
        // A receipt without the name of the letter envelope it answers matches no letter; the
        // store must not pick one whose envelope name is empty as well.
        if (!receipt->GetLetterEnvelopeName().empty()) {
            letterId = storage_->GetLetterIdByReceipt(receipt->GetLetterEnvelopeName());
        }
        if (letterId == 0) {
            LOG_ERROR("Failed to obtain letter ID for receipt(name='{}') by letter(name='{}')", receipt->GetName(),
                      receipt->GetLetterEnvelopeName());
            return false;
        }
    }
    receipt->SetLetterId(letterId);
    // A letter saved at the same time (marked read) writes its receipts as it loaded them; the
    // lock keeps that from undoing this update (a sent receipt would lose its envelope name).
    LetterLocks::Guard guard(letterLocks_, letterId);
    if (!storage_->SaveReceipt(receipt)) {
        LOG_ERROR("Failed to save receipt(id={})", idBefore);
        return false;
    }
    LOG_DEBUG("Receipt(id={}) saved successfully", IdText(idBefore, receipt->GetId()));
    // A new receipt changes its letter, so clients get LETTER_UPDATED with the letter's id. A
    // change to a receipt already stored is not announced from here.
    if (idBefore == 0) {
        NotifyAboutEvents(corvane_api::LETTER_UPDATED, letterId);
    }
    return true;
}

bool Core::UpdateParameter(const std::string& key, int32_t value)
{
    // The store is written first, so a failed write leaves the gate as it was.
    if (!storage_->UpdateParameter(key, value)) {
        return false;
    }
    // Only the value 1 acts on the gate. Storing another value later does not bring the wait back
    // while this object lives; Initialize decides that afresh.
    if (key == kMigrationSkippedKey && value == 1) {
        ChangeTransportGate([](TransportGate& gate) { gate.migrationPending = false; });
    }
    return true;
}

CvStatus Core::GetStatus() const
{
    return statusController_->GetStatus();
}

// ---- Moves ------------------------------------------------------------------

namespace {

MoveItemResult MapMoveState(uint32_t state)
{
    switch (state) {
        case 0: return corvane_api::NO_ERROR_MOVE_ITEM;
        case 1: return corvane_api::ITEM_IS_ALREADY_MOVED;
        case 2: return corvane_api::SOURCE_IS_NOT_DEFINED;
        case 3: return corvane_api::DESTINATION_IS_NOT_DEFINED;
        // A state not listed above, say 9, counts as not allowed, so a new state in the store
        // refuses moves until it is mapped here.
        default: return corvane_api::MOVE_ITEM_IS_NOT_ALLOWED;
    }
}

} // namespace

void Core::NotifyFolderMove(uint32_t sourceId, uint32_t destinationId, const Letter& letter)
{
    NotifyAboutEvents(corvane_api::MAIL_FOLDER_UPDATED, sourceId);
    NotifyAboutEvents(corvane_api::MAIL_FOLDER_UPDATED, destinationId);
    // Moving an unread letter from folder 3 to folder 5 gives four events, two for each folder. A
    // read letter changes no unread count and gives three, the last being LETTER_MOVED with the
    // letter's id.
    if (letter.IsUnread()) {
        NotifyAboutEvents(corvane_api::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED, sourceId);
        NotifyAboutEvents(corvane_api::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED, destinationId);
    } else {
        NotifyAboutEvents(corvane_api::LETTER_MOVED, letter.GetId());
    }
}

MoveItemResult Core::MoveLetterToMailFolder(uint32_t letterId, uint32_t destinationId)
{
    LetterLocks::Guard guard(letterLocks_, letterId);
    const auto letter = storage_->GetLetter(letterId);
    if (!letter) {
        LOG_ERROR("Failed to get letter by id: {}", letterId);
        return corvane_api::MOVED_ITEM_NOT_FOUND;
    }
    const uint32_t sourceId = letter->GetFolderId();
    // A refusal by the store is returned before the letter is changed or saved.
    const MoveItemResult checked = MapMoveState(storage_->GetMoveItemState(sourceId, destinationId, true, {letterId}));
    if (checked != corvane_api::NO_ERROR_MOVE_ITEM) {
        return checked;
    }
    // Refused before anything is rewritten: the audit rewrite drops attachments.
    if (letter->GetType() == corvane_api::LETTER_OUTGOING_SENDING) {
        LOG_ERROR("Detect letter with sending status, letter(id={})", letterId);
        return corvane_api::RESTRICT_TO_MOVE_SENDING_LETTER;
    }
    const auto destination = storage_->GetMailFolder(destinationId, false);
    // The copy loaded above is not saved for an audit folder, as it would overwrite the store's
    // own rewrite. NotifyFolderMove later reads only its id and unread state.
    if (destination && destination->GetType() == corvane_api::AUDIT_FOLDER) {
        // The store rewrites and saves the letter in one transaction and removes the dropped
        // attachment files only once that has committed.
        if (!storage_->SaveLettersToFolder({letterId}, destinationId)) {
            LOG_ERROR("Failed to save letter(id={})", letterId);
            return corvane_api::LETTER_IS_NOT_SAVED;
        }
        NotifyAboutEvents(corvane_api::LETTER_UPDATED, letterId);
    } else {
        letter->SetFolderId(destinationId);
        if (!storage_->SaveLetter(letter, false)) {
            LOG_ERROR("Failed to save letter(id={})", letterId);
            return corvane_api::LETTER_IS_NOT_SAVED;
        }
    }
    LOG_DEBUG("Letter(id={}) moved to folder(id={}) successfully", letterId,
              fmt::format("{}->{}", sourceId, destinationId));
    NotifyFolderMove(sourceId, destinationId, *letter);
    return corvane_api::NO_ERROR_MOVE_ITEM;
}

MoveItemResult Core::MoveLettersToMailFolder(const std::vector<uint32_t>& letterIds, uint32_t destinationId)
{
    // The first letter sets the source folder for the whole list, and the internal method refuses
    // letters that lie elsewhere. An empty list and an unknown first id both end as
    // SOURCE_IS_NOT_DEFINED.
    const auto first = letterIds.empty() ? nullptr : storage_->GetLetter(letterIds.front());
    if (!first) {
        LOG_ERROR("Failed to get source folder id");
        return corvane_api::SOURCE_IS_NOT_DEFINED;
    }
    return MoveLettersToMailFolderInternal(first->GetFolderId(), destinationId, letterIds, true);
}

MoveItemResult Core::MoveAllLettersToMailFolder(uint32_t sourceId, uint32_t destinationId)
{
    // The ids come from the source folder itself, so the move check is given an empty id list. An
    // empty folder ends as MOVED_ITEM_NOT_FOUND.
    return MoveLettersToMailFolderInternal(sourceId, destinationId, storage_->GetLettersIdsByFolderId(sourceId), false);
}

MoveItemResult Core::MoveLettersToMailFolderInternal(uint32_t sourceId, uint32_t destinationId,
                                                     const std::vector<uint32_t>& letterIds, bool passIds)
{
    if (letterIds.empty()) {
        LOG_ERROR("Sources letters ids not found ");
        return corvane_api::MOVED_ITEM_NOT_FOUND;
    }
    const MoveItemResult checked = MapMoveState(
        storage_->GetMoveItemState(sourceId, destinationId, true, passIds ? letterIds : std::vector<uint32_t>{}));
    if (checked != corvane_api::NO_ERROR_MOVE_ITEM) {
        return checked;
    }
    // Every letter is checked before the store moves the first one, so one unsuitable letter
    // refuses the whole request: of letters 4, 5 and 6 none moves while 5 is being sent.
    for (const uint32_t id : letterIds) {
        const auto letter = storage_->GetLetter(id);
        if (!letter) {
            return corvane_api::MOVED_ITEM_NOT_FOUND;
        }
        // The move check judged the source folder only; a letter elsewhere would slip past it.
        if (letter->GetFolderId() != sourceId) {
            LOG_ERROR("Letter(id={}) is not in folder(id={})", id, sourceId);
            return corvane_api::MOVE_ITEM_IS_NOT_ALLOWED;
        }
        if (letter->GetType() == corvane_api::LETTER_OUTGOING_SENDING) {
            LOG_ERROR("Detect letter with sending status, letter(id={})", id);
            return corvane_api::RESTRICT_TO_MOVE_SENDING_LETTER;
        }
    }
    if (!storage_->SaveLettersToFolder(letterIds, destinationId)) {
        return corvane_api::LETTER_IS_NOT_SAVED;
    }
    LOG_DEBUG("Letters moved from folder(id={}) to folder(id={}) successfully", sourceId, destinationId);
    NotifyAboutEvents(corvane_api::MAIL_FOLDER_UPDATED, sourceId);
    NotifyAboutEvents(corvane_api::MAIL_FOLDER_UPDATED, destinationId);
    // One event covers the whole batch and carries the destination folder's id, unlike
    // LETTER_MOVED, which carries a letter's id.
    NotifyAboutEvents(corvane_api::LETTERS_MOVED, destinationId);
    return corvane_api::NO_ERROR_MOVE_ITEM;
}

// ---- Migration and mass-encryption controls ---------------------------------

MigrationProcessState Core::GetMigrationProcessState()
{
    return GetMigrationController()->GetProcessState();
}

std::shared_ptr<MigrationStageInfo> Core::GetMigrationStageInfo()
{
    return GetMigrationController()->GetStageInfo();
}

MigrationStatistics Core::GetMigrationStatistics()
{
    MigrationStatistics stats;
    // The figures come from parameters in the store and not from the controller, so reading them
    // needs no migration run in this process.
    stats.totalLetters = static_cast<uint32_t>(storage_->GetParameter(kMigrationStatsKeys[0]));
    stats.drafts = static_cast<uint32_t>(storage_->GetParameter(kMigrationStatsKeys[1]));
    stats.encryptedSkipped = static_cast<uint32_t>(storage_->GetParameter(kMigrationStatsKeys[2]));
    stats.skippedFromOmittedFolders = static_cast<uint32_t>(storage_->GetParameter(kMigrationStatsKeys[3]));
    return stats;
}

MigrationResult Core::StartMigration(const std::string& path)
{
    auto controller = GetMigrationController();
    {
        std::lock_guard lock(controllersMutex_);
        // Set before the handler is attached and not reset when the start fails, so the destructor
        // detaches this object in either case.
        migrationSubscribed_ = true;
    }
    // Attached before Start, so that the first events of the run are not missed.
    controller->AddEventHandler(this, [](void* self, EventType type, const unsigned int& value) {
        static_cast<Core*>(self)->OnMigrationEvent(type, value);
    });
    // Paused before the run can begin; the run's finish (or a refusal) opens the gate again.
    ChangeTransportGate([](TransportGate& gate) { ++gate.migrationRuns; });
    MigrationResult result = corvane_api::UNKNOWN_ERROR;
    try {
        result = controller->Start(path);
    } catch (...) {
        // Takes back the count raised above; otherwise the gate would stay shut for a run that
        // never began.
        ChangeTransportGate([](TransportGate& gate) { --gate.migrationRuns; });
        throw;
    }
    if (result != corvane_api::MIGRATION_SUCCESS) {
        ChangeTransportGate([](TransportGate& gate) {
            // A finish event may already have lowered the count; the test then keeps it at 0.
            if (gate.migrationRuns > 0) {
                --gate.migrationRuns;
            }
        });
    }
    return result;
}

MigrationCancellationResult Core::StopMigration()
{
    // Only passes the request on. The gate changes when the finish event arrives, not here.
    return GetMigrationController()->Stop();
}

MassEncryptionProcessState Core::GetMassEncryptionProcessState()
{
    return GetMassEncryptionController()->GetProcessState();
}

std::shared_ptr<MassEncryptionProcessInfo> Core::GetMassEncryptionProcessInfo()
{
    return GetMassEncryptionController()->GetProcessInfo();
}

int32_t Core::GetMassEncryptionStatistics()
{
    return storage_->GetParameter(kProcessedLettersKey);
}

MassEncryptionResult Core::StartMassEncryption(EncryptionActionType action, bool mandatory)
{
    auto controller = GetMassEncryptionController();
    {
        std::lock_guard lock(controllersMutex_);
        // The destructor reads this flag to decide whether it has to stop the job and wait for it.
        massEncryptionSubscribed_ = true;
    }
    controller->AddEventHandler(this, [](void* self, EventType type, const unsigned int& value) {
        static_cast<Core*>(self)->OnMassEncryptionEvent(type, value);
    });
    // Counted before Start, so the transport is paused before the job touches a letter. The start
    // event then finds 1 and does not count the run twice, and the finish event takes it back to
    // 0.
    ChangeTransportGate([](TransportGate& gate) { ++gate.massEncryptionRuns; });
    MassEncryptionResult result = corvane_api::MASS_ENCRYPTION_UNKNOWN_ERROR;
    try {
        result = controller->Start(storage_, action, mandatory);
    } catch (...) {
        ChangeTransportGate([](TransportGate& gate) { --gate.massEncryptionRuns; });
        throw;
    }
    // Takes back only this call's own count. If a job is already counted and this start is
    // refused, the count goes from 1 to 2 and back to 1, so the transport stays paused for the
    // running job.
    if (result != corvane_api::MASS_ENCRYPTION_SUCCESS) {
        ChangeTransportGate([](TransportGate& gate) {
            if (gate.massEncryptionRuns > 0) {
                --gate.massEncryptionRuns;
            }
        });
    }
    return result;
}

MassEncryptionCancellationResult Core::StopMassEncryption()
{
    // As with a migration, the pause ends with the finish event and not with this request.
    return GetMassEncryptionController()->Stop();
}

} // namespace cv
