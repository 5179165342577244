#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/crypt_data.h"
#include "core/eventful.h"
#include "core/transport.h"
#include "vpnsim/vpn_api.h"

namespace cv {

class EncryptionManager;
class Storage;

// Content made in the packed format starts with this 8-byte magic.
inline constexpr std::string_view kPackedMagic{"ORVKPACK", 8};

// True when the buffer holds at least eight bytes and they are the packed magic.
bool IsDataPacked(const uint8_t* data, size_t size);
bool IsDataPacked(const ByteVector& data);
bool IsDataPacked(std::string_view data);
// True when the file's first eight bytes are the packed magic; a file that can't be read is not packed.
bool IsFilePacked(const std::string& path);

namespace impl {

// Test seam: the length of one unit of the busy-retry delays (1, 3 and 5 units). One second when shipped.
void SetRetryDelayUnit(std::chrono::milliseconds unit);
std::chrono::milliseconds GetRetryDelayUnit();

} // namespace impl

// The transport over the VPN library's mail table: a sending thread working off a queue and a
// receiving thread polling the library for letter and receipt envelopes.
class ZarnTransport : public Transport {
public:
    static constexpr uint32_t kDefaultReceivePeriodSeconds = 30;

    // Throws std::runtime_error for a mail table version below 1 or a null mail table.
    ZarnTransport(OrvkCorvaneApi* api, int32_t version, uint32_t periodSeconds, std::shared_ptr<Storage> storage,
                  std::shared_ptr<EncryptionManager> encryptionManager);
    // The same with a receiving period of any length (tests).
    ZarnTransport(OrvkCorvaneApi* api, int32_t version, std::chrono::milliseconds period,
                  std::shared_ptr<Storage> storage, std::shared_ptr<EncryptionManager> encryptionManager);
    // Stops the receiving thread, then the sending thread; items still queued are discarded.
    ~ZarnTransport() override;

    ZarnTransport(const ZarnTransport&) = delete;
    ZarnTransport& operator=(const ZarnTransport&) = delete;

    void AddEventHandler(void* subscriber, EventHandler<EntityVariant> handler) override;
    void DelEventHandler(void* subscriber) override;

    // Queue a private copy of the record; dropped while suspended and when the record is already
    // queued, being sent or sent by this transport.
    void SendLetter(std::shared_ptr<Letter> letter) override;
    void SendReceipt(std::shared_ptr<Receipt> receipt) override;

    // Receiving thread only.
    std::vector<std::shared_ptr<Letter>> GetNewIncomingLetters() override;
    std::vector<std::shared_ptr<Receipt>> GetNewIncomingReceipts() override;

    void Pause() override;
    // Also makes the sending thread queue what the store still holds unsent.
    void Resume() override;

private:
    using SendItem = std::variant<std::shared_ptr<Letter>, std::shared_ptr<Receipt>>;

    // What a mail-table call through RunApiFunc gave, and whether a stop cut the busy retries short.
    struct ApiResult {
        CorvaneApiReturnCode rc{};
        bool stopped = false;
    };

    void StartThreads();
    void StopThreads();
    void Wake(WorkerBlock& worker);

    template <typename Call>
    ApiResult RunApiFunc(WorkerBlock& worker, Call&& call);

    void ReceiveThreadFunc();
    void SendThreadFunc();

    // Under the sending worker's mutex.
    bool IsKnownLocked(const SendItem& item) const;
    void QueueUnsentFromStorage(std::unique_lock<std::mutex>& lock);

    // True when the record went out and its updates were published.
    bool VpnApiPackReceiptEnvelope(const std::shared_ptr<Receipt>& receipt);
    bool VpnApiPackLetterEnvelope(const std::shared_ptr<Letter>& letter);

    // Outcome of unpacking one envelope. Busy and Unstored leave it for a later round.
    enum class Unpacked { Done, Failed, Busy, Unstored };
    Unpacked VpnApiUnpackLetterEnvelope(const std::string& name, std::shared_ptr<Letter>& letter);
    Unpacked VpnApiUnpackReceiptEnvelope(const std::string& name, std::shared_ptr<Receipt>& receipt);

    // Unpacks the listed envelopes; those that gave a record are left in the library and named
    // in `handed` when given, else every handled envelope is removed at once.
    template <typename Record, typename Unpack>
    std::vector<std::shared_ptr<Record>> ReceiveEnvelopes(uint32_t kind, Unpack unpack,
                                                          std::vector<std::string>* handed = nullptr);
    // Waits (bounded) until the bus has delivered the event numbered `ticket`.
    bool WaitHandedOver(uint64_t ticket);
    // Removes the envelopes once the bus has delivered the event numbered `ticket`.
    void RemoveHandedEnvelopes(const std::vector<std::string>& names, uint64_t ticket);
    // The same for letters (names[i] gave letters[i]), but only the envelopes of stored letters go.
    void SettleHandedLetters(const std::vector<std::string>& names, const std::vector<std::shared_ptr<Letter>>& letters,
                             uint64_t ticket);
    // For a letter its handlers are done with: true when it was stored and its envelope removed;
    // else the envelope stays and the letter's saved attachments are removed.
    bool SettleHandedLetter(const std::string& name, const std::shared_ptr<Letter>& letter);
    void RemoveEnvelope(const std::string& name);

    OrvkCorvaneApi* api_;
    WorkerBlock receiveWorker_;
    WorkerBlock sendWorker_;
    std::atomic<bool> suspended_{true};
    std::deque<SendItem> queue_;
    std::shared_ptr<Storage> storage_;
    std::shared_ptr<Eventful<EntityVariant>> bus_;
    std::shared_ptr<EncryptionManager> encryptionManager_;
    std::chrono::milliseconds period_;

    // Guarded by the receiving worker's mutex: a pause, resume or stop asked for a new round.
    bool receiveWake_ = false;
    // Guarded by the sending worker's mutex.
    bool sweepPending_ = false;
    uint32_t inFlightLetterId_ = 0;
    uint32_t inFlightReceiptId_ = 0;
    std::unordered_set<uint32_t> sentLetterIds_;
    std::unordered_set<uint32_t> sentReceiptIds_;
    // Receiving thread only: envelopes handled whose removal from the library failed.
    std::set<std::string> unremovedEnvelopes_;
    // Receiving thread only: letters whose handlers were still busy when their round ended.
    struct HandedLetter {
        std::shared_ptr<Letter> letter;
        uint64_t ticket = 0;
    };
    std::map<std::string, HandedLetter> undecidedLetters_;
};

} // namespace cv
