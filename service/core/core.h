/*
 * Declares the hub between the mail components and the API. Storage, transport, encryption,
 * migration and mass-encryption events come in through separate handlers, and API subscribers
 * register through the event-consumer interface. The mail, move, migration and mass-encryption
 * operations are called on the same object, so it has locks of its own for the state they share.
 * Every reason to hold back the transport is collected in one gate, so that the end of one reason
 * cannot override another that still applies.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/encryption_action_type.h"
#include "core/eventful.h"
#include "core/letter.h"
#include "core/progress.h"
#include "core/status.h"
#include "encryption.pb.h"
#include "letter.pb.h"
#include "migration.pb.h"

namespace cv {

// Forward declarations are enough for the shared pointers below. Code that calls into the object
// returned by GetStorage or GetAddrBook has to include that component's own header.
class AddrBook;
class CvStatusController;
class EncryptionManager;
class Storage;
class Transport;

using corvane_api::MassEncryptionCancellationResult;
using corvane_api::MassEncryptionProcessState;
using corvane_api::MassEncryptionResult;
using corvane_api::MigrationCancellationResult;
using corvane_api::MigrationProcessState;
using corvane_api::MigrationResult;
using corvane_api::MoveItemResult;

// Name of an event type and its number, "NAME (n)"; "UNKNOWN_TYPE (n)" outside the table.
std::string EventTypeToString(uint32_t type);

// The counters start at zero, so a default-constructed value reads as nothing counted.
struct MigrationStatistics {
    uint32_t totalLetters = 0;
    uint32_t drafts = 0;
    uint32_t encryptedSkipped = 0;
    uint32_t skippedFromOmittedFolders = 0;
};

// The service's central object: owns the components, turns their events into API events and
// runs the mail operations that the API calls.
class Core : public IEventConsumer<unsigned int> {
public:
    // A plain number of seconds, while the constructor takes milliseconds: 30 here equals 30000
    // there. The chrono type does not accept a bare integer, so the unit has to be written out
    // when a period is passed.
    static constexpr uint32_t kReceivePeriodSeconds = 30;

    Core();
    // The same with another receiving period of the transport (tests).
    explicit Core(std::chrono::milliseconds receivePeriod);
    ~Core() override;
    // The locks and the state they guard belong to one instance; a copy would separate them.
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The subscriber pointer identifies the registration. DelEventHandler receives nothing else,
    // so the caller must pass the same pointer to both.
    void AddEventHandler(void* subscriber, EventHandler<unsigned int> handler) override;
    void DelEventHandler(void* subscriber) override;

    // Returns a reference into this object, valid only as long as the Core lives. The two getters
    // below return shared ownership instead, so their result may outlive it.
    const std::string& GetWorkDir() const { return workDir_; }
    std::shared_ptr<Storage> GetStorage() const { return storage_; }
    std::shared_ptr<AddrBook> GetAddrBook() const { return addrBook_; }

    void NotifyAboutEvents(EventType type, const uint32_t& value);

    // Mail operations.
    bool SaveDraftLetter(const std::shared_ptr<Letter>& letter,
                         const std::function<void(const std::shared_ptr<Letter>&)>& preSave = {});
    bool FillDraftLetterMandatoryFields(const std::shared_ptr<Letter>& letter);
    bool SendLetter(const std::shared_ptr<Letter>& letter);
    bool LetterEncryption(uint32_t letterId, EncryptionActionType action);
    bool MarkLetterAsRead(uint32_t letterId, bool read);
    bool SaveReceipt(const std::shared_ptr<Receipt>& receipt);
    bool UpdateParameter(const std::string& key, int32_t value);
    CvStatus GetStatus() const;

    // Moves.
    MoveItemResult MoveLetterToMailFolder(uint32_t letterId, uint32_t destinationId);
    MoveItemResult MoveLettersToMailFolder(const std::vector<uint32_t>& letterIds, uint32_t destinationId);
    MoveItemResult MoveAllLettersToMailFolder(uint32_t sourceId, uint32_t destinationId);
    MoveItemResult MoveLettersToMailFolderInternal(uint32_t sourceId, uint32_t destinationId,
                                                   const std::vector<uint32_t>& letterIds, bool passIds);

    // Migration and mass-encryption controls.
    MigrationProcessState GetMigrationProcessState();
    std::shared_ptr<MigrationStageInfo> GetMigrationStageInfo();
    MigrationStatistics GetMigrationStatistics();
    MigrationResult StartMigration(const std::string& path);
    MigrationCancellationResult StopMigration();
    MassEncryptionProcessState GetMassEncryptionProcessState();
    std::shared_ptr<MassEncryptionProcessInfo> GetMassEncryptionProcessInfo();
    int32_t GetMassEncryptionStatistics();
    MassEncryptionResult StartMassEncryption(EncryptionActionType action, bool mandatory);
    MassEncryptionCancellationResult StopMassEncryption();

    // Event handlers.
    void OnStorageEvent(EventType type, const EntityVariant& entity);
    void OnTransportEvent(EventType type, const EntityVariant& entity);
    void OnEncryptionEvent(EventType type, uint32_t value);
    void OnMigrationEvent(EventType type, uint32_t value);
    void OnMassEncryptionEvent(EventType type, uint32_t value);
    void OnVpnApiEvent(uint32_t type);
    void OnStatusChanged(CvStatus status);

private:
    // Serialises the operations that load, change and save one letter.
    class LetterLocks {
    public:
        class Guard {
        public:
            // The guard keeps a reference to the lock set, so it must be gone before the Core that
            // owns the set is destroyed.
            Guard(LetterLocks& locks, uint32_t id);
            ~Guard();
            // A copy would leave two guards answerable for the same id.
            Guard(const Guard&) = delete;
            Guard& operator=(const Guard&) = delete;

        private:
            LetterLocks& locks_;
            uint32_t id_;
        };

    private:
        std::mutex mutex_;
        std::condition_variable released_;
        // Holds an id at most once, with no owner or depth. It therefore cannot tell a second
        // guard taken by the same thread from one taken by another thread.
        std::unordered_set<uint32_t> busy_;
    };

    // What holds the transport suspended. It runs only when nothing does.
    struct TransportGate {
        bool destroying = false;
        bool statusBad = false;
        bool migrationPending = false;
        // Runs are counted rather than flagged so that they can overlap: with two runs, the end of
        // one leaves 1 and the gate stays shut. Increments and decrements must pair up, because an
        // unsigned count lowered below zero wraps to a huge value and keeps the gate closed.
        uint32_t migrationRuns = 0;
        uint32_t massEncryptionRuns = 0;

        bool Open() const
        {
            // All the reasons must be absent together. If the status recovers while
            // massEncryptionRuns is 1, the result is still false. A freshly built gate is open. No
            // lock is taken here, so the caller has to hold the one that guards the gate.
            return !destroying && !statusBad && !migrationPending && migrationRuns == 0 && massEncryptionRuns == 0;
        }
    };

    // Construction steps that run with the components built: start-up state and subscriptions.
    void Initialize();
    void UpdateContacts();
    void CheckUnsentItems();
    void FileIncomingLetter(const std::shared_ptr<Letter>& letter);
    std::string NextRegNumber();
    // Changes the gate under its lock and pauses or resumes the transport to match; true when
    // the transport runs afterwards.
    bool ChangeTransportGate(const std::function<void(TransportGate&)>& change);
    void NotifyFolderMove(uint32_t sourceId, uint32_t destinationId, const Letter& letter);

    // Members are destroyed in reverse order of declaration: the flags, locks and gate go first,
    // then the bus, then the components. Component callbacks into this object therefore have to
    // end before the destructor body returns.
    std::string workDir_;
    std::shared_ptr<EncryptionManager> encryptionManager_;
    std::shared_ptr<Storage> storage_;
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<AddrBook> addrBook_;
    std::shared_ptr<CvStatusController> statusController_;
    std::shared_ptr<Eventful<unsigned int>> apiBus_;

    std::mutex gateMutex_;
    TransportGate gate_;
    std::mutex regNumberMutex_;
    // Kept in memory and starting from zero with each Core, so by itself it carries nothing over
    // from an earlier run.
    uint64_t lastRegNumber_ = 0;
    LetterLocks letterLocks_;
    std::mutex controllersMutex_;
    bool migrationSubscribed_ = false;
    bool massEncryptionSubscribed_ = false;
    bool timeSkewGuardStarted_ = false;
};

} // namespace cv
