/*
 * Moves letters and receipts between the store and the Corvane API with two worker threads. The
 * sending thread turns queued records into envelopes and reports the changed records as bus
 * events; the receiving thread lists envelopes once per period, unpacks them and produces events
 * for the new records. Neither starts work before the bus has a subscriber. The queue and the
 * in-flight and sent ids are guarded by the sending worker's mutex, while `suspended_` is changed
 * under the receiving worker's mutex and read by both sides.
 */
#include "core/zarn_transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/attachment.h"
#include "core/cp1251.h"
#include "core/encryption_manager.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/time_skew_guard.h"
#include "store/storage.h"

namespace cv {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Adding a handler does not notify the workers, so they poll the subscriber count at this pace
// before their first round.
constexpr auto kSubscriberCheckPeriod = std::chrono::milliseconds(100);
// How long a round waits for its records to reach the store before it leaves their envelopes for
// the next round.
constexpr auto kHandOverWait = std::chrono::seconds(60);

// Atomic because both workers read it while another thread may set it. With 1000 ms the retry
// delays are 1, 3 and 5 seconds.
std::atomic<int64_t> g_retryDelayUnitMs{1000};

// Null becomes an empty string, because std::string and the log formatting can't take a null
// pointer. The result lives no longer than the argument.
const char* Text(const char* text)
{
    return text != nullptr ? text : "";
}

// Delays before the retries of a busy library, in units (seconds when shipped).
const std::array<int, 3>& RetryDelays()
{
    static const std::array<int, 3> delays{1, 3, 5};
    return delays;
}

// Receipt types without an entry in the table are sent as kVpnReceiptOther.
uint8_t ReceiptKindOf(ReceiptType type)
{
    static const std::map<ReceiptType, uint8_t> kinds{
        {corvane_api::LETTER_DELIVERED, kVpnReceiptDelivered},
        {corvane_api::LETTER_READ, kVpnReceiptRead},
        {corvane_api::LETTER_NOT_DELIVERED, kVpnReceiptNotDelivered},
    };
    const auto it = kinds.find(type);
    return it != kinds.end() ? it->second : static_cast<uint8_t>(kVpnReceiptOther);
}

// Not an exact inverse of ReceiptKindOf: a kind outside the table comes back as LETTER_UNSENT,
// whichever type the sender had.
ReceiptType ReceiptTypeOf(uint8_t kind)
{
    static const std::map<uint8_t, ReceiptType> types{
        {kVpnReceiptDelivered, corvane_api::LETTER_DELIVERED},
        {kVpnReceiptRead, corvane_api::LETTER_READ},
        {kVpnReceiptNotDelivered, corvane_api::LETTER_NOT_DELIVERED},
    };
    const auto it = types.find(kind);
    return it != types.end() ? it->second : corvane_api::LETTER_UNSENT;
}

// A private copy, receipts included, so the sending thread never changes the caller's records.
std::shared_ptr<Letter> CopyLetter(const Letter& letter)
{
    auto copy = std::make_shared<Letter>(letter);
    std::vector<std::shared_ptr<Receipt>> receipts;
    receipts.reserve(letter.GetReceipts().size());
    for (const auto& receipt : letter.GetReceipts()) {
        // Null entries are dropped here, so the copy can hold fewer receipts than the original.
        if (receipt) {
            receipts.push_back(std::make_shared<Receipt>(*receipt));
        }
    }
    copy->SetReceipts(receipts);
    return copy;
}

// The files that go with one letter. Decrypted copies belong to the set and are shredded with it;
// stored files only go with it.
class Attachments {
public:
    Attachments() = default;
    Attachments(const Attachments&) = delete;
    Attachments& operator=(const Attachments&) = delete;

    // Covers the early returns of a failed sending. After an explicit Clean the flag is already
    // false and this does nothing.
    ~Attachments() { Clean(); }

    // Shreds the decrypted copies; done before the letter is reported sent, so nobody told of
    // the sending can still find them.
    void Clean()
    {
        if (!temporary_) {
            return;
        }
        temporary_ = false;
        for (size_t i = 0; i < paths_.size(); ++i) {
            // A plain attachment goes as its stored file, which is never the set's to remove.
            if (!copies_[i]) {
                continue;
            }
            LOG_INFO("Clean temporary file '{}'", paths_[i]);
            if (encryptionManager_) {
                encryptionManager_->SafeRemoveFile(paths_[i]);
            }
        }
        // The error_code form reports a failed removal through `ec` instead of throwing, which
        // matters because Clean also runs from the destructor.
        std::error_code ec;
        fs::remove_all(directory_, ec);
        if (ec) {
            LOG_ERROR("Fail to remove directory '{}' recursively, message: '{}'", directory_, ec.message());
        }
    }

    // `copy`: the file is a decrypted copy made for this sending.
    void Add(const Attachment& attachment, bool copy)
    {
        paths_.push_back(attachment.GetPath());
        names_.push_back(Utf8ToCp1251(attachment.GetName(), false));
        copies_.push_back(copy);
    }

    // Called before the first copy is made, so a failure halfway still removes whatever the
    // directory holds by then.
    void MakeTemporary(std::string directory, std::shared_ptr<EncryptionManager> manager)
    {
        temporary_ = true;
        directory_ = std::move(directory);
        encryptionManager_ = std::move(manager);
    }

    const std::string& Directory() const { return directory_; }
    const std::vector<std::string>& Paths() const { return paths_; }
    const std::vector<std::string>& Names() const { return names_; }

private:
    // Index i of `paths_`, `names_` and `copies_` describes one attachment, so the three must grow
    // together. The strings also back the raw pointers of the letter request and must not move
    // while that request is in use.
    std::vector<std::string> paths_;
    std::vector<std::string> names_;
    std::vector<bool> copies_;
    bool temporary_ = false;
    std::shared_ptr<EncryptionManager> encryptionManager_;
    std::string directory_;
};

// Shreds what a sending that ended abnormally (a crash) left in a letter's directory of copies.
void ShredLeftovers(const std::string& directory, const std::shared_ptr<EncryptionManager>& manager)
{
    std::error_code ec;
    // symlink_status looks at the entry itself. If the directory's place is taken by a link, the
    // walk below is skipped and remove_all deletes just the link, not what it points to.
    if (!fs::exists(fs::symlink_status(directory, ec))) {
        return;
    }
    if (manager && fs::is_directory(fs::symlink_status(directory, ec))) {
        for (auto it = fs::recursive_directory_iterator(directory, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // is_regular_file follows links, so the second test is what keeps a link's target from
            // being shredded.
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
                manager->SafeRemoveFile(it->path().string());
            }
        }
    }
    fs::remove_all(directory, ec);
}

// The attachment's name as one file name: its last path component, none when nothing usable is left.
std::optional<std::string> LastComponent(const std::string& name)
{
    // "docs/a.txt" gives "a.txt", while "docs/" and ".." give nothing. The result is appended to a
    // directory path, so it must not be able to lead out of that directory.
    const std::string last = fs::path(name).filename().string();
    if (last.empty() || last == "." || last == "..") {
        return std::nullopt;
    }
    return last;
}

// A directory made for one envelope only; removed with everything under it.
class PrivateDir {
public:
    // Does not throw when the directory can't be made: the path stays empty and the error text is
    // kept, so the caller has to check Path() before using the object. mkdtemp writes the chosen
    // name into `pattern` itself, which is why the string is moved only afterwards.
    explicit PrivateDir(const std::string& parent)
    {
        std::string pattern = (fs::path(parent) / "incoming-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = std::move(pattern);
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~PrivateDir()
    {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    const std::string& Path() const { return path_; }
    const std::string& Error() const { return error_; }

    // True for a regular file (not a link) that lies inside this directory.
    bool Holds(const char* file) const
    {
        if (file == nullptr || file[0] == '\0' || path_.empty()) {
            return false;
        }
        std::error_code ec;
        // The status of the entry itself, so a link is refused even when it points to a regular
        // file.
        const fs::file_status status = fs::symlink_status(file, ec);
        if (ec || !fs::is_regular_file(status)) {
            return false;
        }
        // Both sides are made canonical before they are compared, so ".." parts and linked parent
        // directories are resolved first.
        const fs::path canonical = fs::canonical(file, ec);
        if (ec) {
            return false;
        }
        const fs::path root = fs::canonical(path_, ec);
        if (ec) {
            return false;
        }
        // Compares whole path components, not characters. With root /s/incoming-Ab12Cd, the file
        // /s/incoming-Ab12Cd/f matches the full root and has one component left, so it is inside;
        // /s/incoming-Ab12Cd2/f differs at the second name, though a plain prefix test would
        // accept it.
        auto [rootEnd, fileIt] = std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
        return rootEnd == root.end() && fileIt != canonical.end();
    }

private:
    std::string path_;
    std::string error_;
};

} // namespace

bool IsDataPacked(const uint8_t* data, size_t size)
{
    // The size is tested before memcmp, so data shorter than the magic counts as not packed and is
    // not read past its end.
    return data != nullptr && size >= kPackedMagic.size() &&
           std::memcmp(data, kPackedMagic.data(), kPackedMagic.size()) == 0;
}

bool IsDataPacked(const ByteVector& data)
{
    return IsDataPacked(data.data(), data.size());
}

bool IsDataPacked(std::string_view data)
{
    return IsDataPacked(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

bool IsFilePacked(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        LOG_ERROR("Failed to open file {} for checking.", path);
        return false;
    }
    std::array<char, kPackedMagic.size()> head{};
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than the magic gives a short count and is reported as not packed, as is one
    // that can't be opened.
    return in.gcount() == static_cast<std::streamsize>(head.size()) &&
           IsDataPacked(std::string_view(head.data(), head.size()));
}

namespace impl {

void SetRetryDelayUnit(std::chrono::milliseconds unit)
{
    // A delay already running keeps its deadline; the next retry uses the new unit.
    g_retryDelayUnitMs.store(unit.count());
}

std::chrono::milliseconds GetRetryDelayUnit()
{
    return std::chrono::milliseconds(g_retryDelayUnitMs.load());
}

} // namespace impl

ZarnTransport::ZarnTransport(OrvkCorvaneApi* api, int32_t version, uint32_t periodSeconds,
                             std::shared_ptr<Storage> storage, std::shared_ptr<EncryptionManager> encryptionManager)
    : ZarnTransport(api, version, std::chrono::seconds(periodSeconds), std::move(storage), std::move(encryptionManager))
{
}

ZarnTransport::ZarnTransport(OrvkCorvaneApi* api, int32_t version, std::chrono::milliseconds period,
                             std::shared_ptr<Storage> storage, std::shared_ptr<EncryptionManager> encryptionManager)
    : api_(api), storage_(std::move(storage)), bus_(std::make_shared<Eventful<EntityVariant>>()),
      encryptionManager_(std::move(encryptionManager)), period_(period)
{
    // Checked before any thread starts, since the workers use the API and the store right away. A
    // null encryption manager is accepted: letters with encrypted attachments then fail to send,
    // and other letters are unaffected.
    std::string error;
    if (version < 1) {
        error = fmt::format("Corvane API version is too old: {}", version);
    } else if (api_ == nullptr) {
        error = "Corvane API is null";
    } else if (!storage_) {
        error = "Storage is null";
    }
    if (!error.empty()) {
        LOG_ERROR("{}", error);
        throw std::runtime_error(error);
    }
    StartThreads();
}

ZarnTransport::~ZarnTransport()
{
    StopThreads();
}

void ZarnTransport::StartThreads()
{
    try {
        receiveWorker_.thread = std::thread([this] { ReceiveThreadFunc(); });
        sendWorker_.thread = std::thread([this] { SendThreadFunc(); });
    } catch (...) {
        // The receiving thread may already be running when the second one can't be created. The
        // destructor does not run for an object whose constructor throws, and destroying a
        // joinable std::thread ends the process, so the stop has to happen here.
        StopThreads();
        throw;
    }
}

void ZarnTransport::StopThreads()
{
    StopWorker(receiveWorker_);
    StopWorker(sendWorker_);
    // Comes after the receiving worker is stopped, because that thread registers the condition
    // itself when it starts. Once this returns the guard no longer touches the condition, and the
    // member may be destroyed.
    TimeSkewGuard::UnregisterConditionVariable(&receiveWorker_.condition);
}

void ZarnTransport::Wake(WorkerBlock& worker)
{
    // A worker holds this mutex from testing its state until it sleeps, so the notification can't
    // fall between the two and get lost.
    std::lock_guard lock(worker.mutex);
    worker.condition.notify_all();
}

void ZarnTransport::AddEventHandler(void* subscriber, EventHandler<EntityVariant> handler)
{
    bus_->AddEventHandler(subscriber, std::move(handler));
}

void ZarnTransport::DelEventHandler(void* subscriber)
{
    bus_->DelEventHandler(subscriber);
}

void ZarnTransport::Pause()
{
    {
        std::lock_guard lock(receiveWorker_.mutex);
        suspended_ = true;
        // A notification reaches only a thread that is already waiting. The flag also covers a
        // round in progress: the worker sees it before sleeping and starts the next round at once.
        receiveWake_ = true;
        receiveWorker_.condition.notify_all();
    }
    Wake(sendWorker_);
}

void ZarnTransport::Resume()
{
    {
        std::lock_guard lock(receiveWorker_.mutex);
        suspended_ = false;
        receiveWake_ = true;
        receiveWorker_.condition.notify_all();
    }
    {
        std::lock_guard lock(sendWorker_.mutex);
        // SendLetter and SendReceipt drop what they are given while suspended, so the store is
        // searched for unsent records after a resume. `suspended_` is already false here, so the
        // sending thread's wait condition holds when it is notified.
        sweepPending_ = true;
        sendWorker_.condition.notify_all();
    }
}

// ---- Queue and sending thread ------------------------------------------------

bool ZarnTransport::IsKnownLocked(const SendItem& item) const
{
    // The caller holds the sending worker's mutex. Letters and receipts are matched separately, so
    // letter 5 and receipt 5 do not clash.
    if (const auto* letter = std::get_if<std::shared_ptr<Letter>>(&item)) {
        const uint32_t id = (*letter)->GetId();
        // Id 0 marks a record that has no id yet. Such records can't be told apart, so they are
        // not treated as duplicates.
        if (id == 0) {
            return false;
        }
        // A letter being sent has left the queue but is not among the sent ids yet, so the
        // in-flight id closes that gap. A letter whose sending failed is in none of the three
        // places and can be queued again.
        if (id == inFlightLetterId_ || sentLetterIds_.count(id) != 0) {
            return true;
        }
        return std::any_of(queue_.begin(), queue_.end(), [id](const SendItem& queued) {
            const auto* other = std::get_if<std::shared_ptr<Letter>>(&queued);
            return other != nullptr && (*other)->GetId() == id;
        });
    }
    const uint32_t id = std::get<std::shared_ptr<Receipt>>(item)->GetId();
    if (id == 0) {
        return false;
    }
    if (id == inFlightReceiptId_ || sentReceiptIds_.count(id) != 0) {
        return true;
    }
    return std::any_of(queue_.begin(), queue_.end(), [id](const SendItem& queued) {
        const auto* other = std::get_if<std::shared_ptr<Receipt>>(&queued);
        return other != nullptr && (*other)->GetId() == id;
    });
}

void ZarnTransport::SendLetter(std::shared_ptr<Letter> letter)
{
    if (!letter) {
        return;
    }
    // Dropped, not queued: the letter goes out later only if the sweep after a resume finds it
    // unsent in the store.
    if (suspended_) {
        LOG_DEBUG("Skip letter(id={}) sending in suspended mode", letter->GetId());
        return;
    }
    SendItem item = CopyLetter(*letter);
    {
        std::lock_guard lock(sendWorker_.mutex);
        // The test and the push happen under one lock, so two callers with the same letter can't
        // both queue it.
        if (IsKnownLocked(item)) {
            LOG_DEBUG("Letter(id={}) is already queued or sent", letter->GetId());
            return;
        }
        queue_.push_back(std::move(item));
        sendWorker_.condition.notify_all();
    }
    LOG_VERBOSE("Letter(id={}) put to send queue", letter->GetId());
}

void ZarnTransport::SendReceipt(std::shared_ptr<Receipt> receipt)
{
    if (!receipt) {
        return;
    }
    if (suspended_) {
        LOG_DEBUG("Skip receipt(id={}) sending in suspended mode", receipt->GetId());
        return;
    }
    // The sending thread sets the envelope name on this copy, so the caller's receipt stays as it
    // was.
    SendItem item = std::make_shared<Receipt>(*receipt);
    {
        std::lock_guard lock(sendWorker_.mutex);
        if (IsKnownLocked(item)) {
            LOG_DEBUG("Receipt(id={}) is already queued or sent", receipt->GetId());
            return;
        }
        queue_.push_back(std::move(item));
        sendWorker_.condition.notify_all();
    }
    LOG_VERBOSE("Receipt(id={}) put to send queue", receipt->GetId());
}

void ZarnTransport::QueueUnsentFromStorage(std::unique_lock<std::mutex>& lock)
{
    // The store is read without the mutex, so callers of SendLetter and SendReceipt are not held
    // up by it. They may queue the same records meanwhile, which is why each one is checked only
    // after the lock is taken again.
    lock.unlock();
    std::vector<std::shared_ptr<Letter>> letters;
    std::vector<std::shared_ptr<Receipt>> receipts;
    try {
        letters = storage_->GetUnsentLetters();
        receipts = storage_->GetUnsentReceipts();
    } catch (const std::exception& e) {
        // Letters are read first, so they are still queued when reading the receipts fails.
        LOG_ERROR("Failed to read unsent letters and receipts: {}", e.what());
    }
    lock.lock();
    for (const auto& letter : letters) {
        if (!letter) {
            continue;
        }
        SendItem item = letter;
        if (!IsKnownLocked(item)) {
            queue_.push_back(std::move(item));
            LOG_VERBOSE("Letter(id={}) put to send queue", letter->GetId());
        }
    }
    for (const auto& receipt : receipts) {
        if (!receipt) {
            continue;
        }
        SendItem item = receipt;
        if (!IsKnownLocked(item)) {
            queue_.push_back(std::move(item));
            LOG_VERBOSE("Receipt(id={}) put to send queue", receipt->GetId());
        }
    }
}

void ZarnTransport::SendThreadFunc()
{
    // What is sent before anyone listens would never be stored as sent.
    while (!sendWorker_.stop && bus_->GetSubscribersCount() == 0) {
        std::unique_lock lock(sendWorker_.mutex);
        // Tested again under the mutex, as a stop may have come between the loop's test and the
        // lock.
        if (!sendWorker_.stop) {
            WaitUntil(sendWorker_.condition, lock, Clock::now() + kSubscriberCheckPeriod);
        }
    }

    std::unique_lock lock(sendWorker_.mutex);
    while (!sendWorker_.stop) {
        sendWorker_.condition.wait(
            lock, [this] { return sendWorker_.stop || (!suspended_ && (!queue_.empty() || sweepPending_)); });
        if (sendWorker_.stop) {
            break;
        }
        // `suspended_` changes under the other worker's mutex, so it can turn true after the wait
        // condition was met.
        if (suspended_) {
            continue;
        }
        if (sweepPending_) {
            // Cleared before the lock is released inside the sweep, so a resume that arrives
            // during the store read asks for another sweep instead of being lost.
            sweepPending_ = false;
            QueueUnsentFromStorage(lock);
            // The sweep gave up the lock for a while, so stop, suspension and queue are all
            // examined afresh.
            continue;
        }
        if (queue_.empty()) {
            continue;
        }
        SendItem item = std::move(queue_.front());
        queue_.pop_front();
        auto* letter = std::get_if<std::shared_ptr<Letter>>(&item);
        auto* receipt = std::get_if<std::shared_ptr<Receipt>>(&item);
        // Set before the lock is released, so IsKnownLocked still finds the record while it is in
        // neither the queue nor the sent set.
        inFlightLetterId_ = letter != nullptr ? (*letter)->GetId() : 0;
        inFlightReceiptId_ = receipt != nullptr ? (*receipt)->GetId() : 0;
        // Must be released before the call: RunApiFunc locks the same mutex for its retry delay
        // and would block on itself, and callers need it to queue more records meanwhile.
        lock.unlock();

        bool sent = false;
        try {
            sent = letter != nullptr ? VpnApiPackLetterEnvelope(*letter) : VpnApiPackReceiptEnvelope(*receipt);
        } catch (const std::exception& e) {
            // An exception counts as not sent. The record has already left the queue, so it is
            // tried again only when a caller or a sweep queues it anew.
            LOG_ERROR("Sending failed: {}", e.what());
        }

        lock.lock();
        if (sent && inFlightLetterId_ != 0) {
            sentLetterIds_.insert(inFlightLetterId_);
        }
        if (sent && inFlightReceiptId_ != 0) {
            sentReceiptIds_.insert(inFlightReceiptId_);
        }
        inFlightLetterId_ = 0;
        inFlightReceiptId_ = 0;
    }
}

template <typename Call>
ZarnTransport::ApiResult ZarnTransport::RunApiFunc(WorkerBlock& worker, Call&& call)
{
    ApiResult result;
    // Makes at most four calls: this one and one after each delay of 1, 3 and 5 units. If the
    // library is still busy after the last, that busy code is returned with `stopped` false.
    // `call` may run several times, so it has to release what its previous run left behind, and
    // the caller must not hold the worker's mutex.
    result.rc = call();
    for (const int delay : RetryDelays()) {
        if (result.rc.code != kVpnErrBusy) {
            break;
        }
        LOG_DEBUG("Corvane API is busy ({}). Retry in {} seconds", Text(result.rc.message), delay);
        const auto deadline = Clock::now() + delay * impl::GetRetryDelayUnit();
        {
            // Sleep on the worker's condition, so a stop cuts the delay short.
            std::unique_lock lock(worker.mutex);
            // Looped because the wait can end early, through a pause, a resume, a newly queued
            // record or a spurious wake-up, and none of these should shorten the delay.
            while (!worker.stop && Clock::now() < deadline) {
                WaitUntil(worker.condition, lock, deadline);
            }
            if (worker.stop) {
                // The result code still says busy here, so callers that test for success treat the
                // record as unsent, and the unpacking methods leave the envelope where it is.
                result.stopped = true;
                return result;
            }
        }
        result.rc = call();
    }
    return result;
}

bool ZarnTransport::VpnApiPackReceiptEnvelope(const std::shared_ptr<Receipt>& receipt)
{
    LOG_DEBUG("Pack corvane receipt(id={}) envelope {} via VPN API: {:08X} -> {:08X}", receipt->GetId(),
              static_cast<int>(receipt->GetType()), receipt->GetSenderId(), receipt->GetReceiverId());

    // The request stores only a pointer to this text, so the string has to outlive every retry.
    const std::string letterEnvelope = receipt->GetLetterEnvelopeName();
    ReceiptRequest request{};
    request.sender = receipt->GetSenderId();
    request.receiver = receipt->GetReceiverId();
    request.kind = ReceiptKindOf(receipt->GetType());
    request.letter_envelope = letterEnvelope.c_str();
    request.date = receipt->GetDate();

    char* name = nullptr;
    const ApiResult result = RunApiFunc(sendWorker_, [&] {
        // Frees the name a busy attempt may have left before the next attempt overwrites the
        // pointer.
        std::free(name);
        name = nullptr;
        return api_->PackReceiptEnvelope(&request, &name);
    });
    // Copied and freed before the result is looked at, so a failed call does not leak a name
    // either.
    const std::string envelope = Text(name);
    std::free(name);

    if (result.rc.code != kVpnOk) {
        LOG_ERROR("Failed to send receipt(id={}) envelope {:08X} -> {:08X} via VPN API: {} ({})", receipt->GetId(),
                  receipt->GetSenderId(), receipt->GetReceiverId(), result.rc.code, Text(result.rc.message));
        return false;
    }
    LOG_DEBUG("Receipt(id={}) envelope {} {:08X} -> {:08X} successfully sent via VPN API", receipt->GetId(), envelope,
              receipt->GetSenderId(), receipt->GetReceiverId());
    // Set before the event is produced, so handlers get the receipt with its envelope name.
    receipt->SetName(envelope);
    bus_->ProduceEvent(corvane_api::RECEIPT_UPDATED, EntityVariant(receipt));
    return true;
}

bool ZarnTransport::VpnApiPackLetterEnvelope(const std::shared_ptr<Letter>& letter)
{
    const uint32_t letterId = letter->GetId();
    Attachments attachments;

    // Attachments: every file as stored, encrypted ones as decrypted copies of their own.
    const AttachmentList stored = storage_->GetAttachmentsByLetterId(letterId, true);
    if (!stored.empty()) {
        LOG_DEBUG("Check attachments for sending letter, id: {}", letterId);
        const bool anyEncrypted =
            std::any_of(stored.begin(), stored.end(), [](const AttachmentPtr& a) { return a && a->IsEncrypted(); });
        if (anyEncrypted) {
            LOG_DEBUG("Try to decrypt all attachments for sending");
            const std::string directory =
                (fs::path(storage_->GetAttachmentsDir()) / "outgoing" / std::to_string(letterId)).string();
            // Old copies go before new ones are made, so nothing from an earlier attempt for this
            // letter is mixed in.
            ShredLeftovers(directory, encryptionManager_);
            attachments.MakeTemporary(directory, encryptionManager_);
        }
        for (const AttachmentPtr& attachment : stored) {
            if (!attachment) {
                continue;
            }
            if (!attachment->IsEncrypted()) {
                // A plain attachment is sent straight from its stored path, even when other files
                // of the letter need copies.
                attachments.Add(*attachment, false);
                continue;
            }
            const std::optional<std::string> fileName = LastComponent(attachment->GetName());
            if (!fileName) {
                LOG_ERROR("Attachment(id={}) has no usable file name: '{}'", attachment->GetId(),
                          attachment->GetName());
                // This and the other failures below give up the whole letter; the destructor of
                // `attachments` shreds the copies already made.
                return false;
            }
            // One subdirectory per attachment id keeps equal file names apart: for letter 42, two
            // files called a.txt with ids 7 and 8 go to outgoing/42/7/a.txt and
            // outgoing/42/8/a.txt.
            const fs::path targetDir = fs::path(attachments.Directory()) / std::to_string(attachment->GetId());
            const fs::path target = targetDir / *fileName;
            LOG_DEBUG("decrypt attachment '{}' to '{}'", attachment->GetPath(), target.string());
            if (!CreateDirectories(targetDir) || !CopyFile(attachment->GetPath(), target)) {
                return false;
            }
            // Decryption is pointed at the copy just made, so the stored file stays encrypted.
            // Without a manager an encrypted attachment can't be sent at all.
            if (!encryptionManager_ ||
                encryptionManager_->DecryptAttachment(attachment->GetId(), target.string(),
                                                      attachment->GetCryptData().ToArray()) != Success) {
                LOG_ERROR("Fail to decrypt attachment '{}'", attachment->GetPath());
                RemoveFile(target);
                return false;
            }
            const std::shared_ptr<Attachment> copy = Attachment::FromFile(target.string());
            if (!copy) {
                return false;
            }
            attachments.Add(*copy, true);
        }
    }

    const std::vector<uint32_t> receiverIds = letter->GetReceiverIds();
    std::vector<VpnCorvaneRecipientType> receiverTypes;
    // The request has one count for both ids and types, so entry i of this list must belong to
    // entry i of `receiverIds`.
    for (const ReceiverType type : letter->GetReceiverTypes()) {
        receiverTypes.push_back(static_cast<VpnCorvaneRecipientType>(type));
    }
    const std::string receiverText = receiverIds.size() == 1
                                         ? fmt::format("{:08X}", receiverIds.front())
                                         : fmt::format("multiple receivers ({})", receiverIds.size());
    LOG_DEBUG("Pack corvane letter(id={}) envelope via VPN API: {:08X} -> {}", letterId, letter->GetSenderId(),
              receiverText);

    // Taken once and used for both the request and the receipts, so the envelope and the stored
    // records carry the same sending time.
    const int64_t sendingTime = static_cast<int64_t>(std::time(nullptr));
    // The request below holds raw pointers into these strings and vectors. They are named locals
    // so that they stay alive through all retries.
    const std::string regNumber = Utf8ToCp1251(letter->GetRegNumber(), false);
    const std::string subject = Utf8ToCp1251(letter->GetSubject(), false);
    const std::string message = Utf8ToCp1251(letter->GetMessage().text, false);
    std::vector<const char*> paths;
    std::vector<const char*> names;
    for (const std::string& path : attachments.Paths()) {
        paths.push_back(path.c_str());
    }
    for (const std::string& name : attachments.Names()) {
        names.push_back(name.c_str());
    }

    LetterRequest request{};
    request.sender = letter->GetSenderId();
    request.receiver_ids = receiverIds.data();
    request.receiver_types = receiverTypes.data();
    request.receiver_count = receiverIds.size();
    request.reg_number = regNumber.c_str();
    request.subject = subject.c_str();
    request.message = message.c_str();
    request.created = letter->GetCreationDate();
    request.sent = sendingTime;
    request.attachment_paths = paths.data();
    request.attachment_names = names.data();
    request.attachment_count = paths.size();

    char** envelopes = nullptr;
    uint64_t envelopeCount = 0;
    // Resets the pointer and the count as well, so it can run before every attempt and again
    // afterwards without freeing anything twice.
    auto release = [&] {
        if (envelopes != nullptr) {
            for (uint64_t i = 0; i < envelopeCount; ++i) {
                std::free(envelopes[i]);
            }
            std::free(envelopes);
        }
        envelopes = nullptr;
        envelopeCount = 0;
    };
    const ApiResult result = RunApiFunc(sendWorker_, [&] {
        release();
        return api_->PackLetterEnvelope(&request, &envelopes, &envelopeCount);
    });

    if (result.rc.code != kVpnOk) {
        release();
        LOG_ERROR("Failed to send letter(id={}) envelope {:08X} -> {} via VPN API: {} ({})", letterId,
                  letter->GetSenderId(), receiverText, result.rc.code, Text(result.rc.message));
        return false;
    }

    // One name per receiver, in request order; a later entry for the same receiver wins.
    std::map<uint32_t, std::string> namesByReceiver;
    bool anySent = false;
    if (envelopes != nullptr) {
        // Bounded by both lengths, so a short or long answer can't index past either array. With
        // three receivers and two envelopes the third receiver gets no name and its receipt stays
        // unchanged.
        const uint64_t count = std::min<uint64_t>(envelopeCount, receiverIds.size());
        for (uint64_t i = 0; i < count; ++i) {
            namesByReceiver[receiverIds[i]] = Text(envelopes[i]);
            // One non-empty name is enough: with names "" and "e2" for two receivers the letter
            // counts as sent, and only the second receiver's receipt is marked so.
            anySent = anySent || !namesByReceiver[receiverIds[i]].empty();
        }
    }
    release();
    if (!anySent) {
        LOG_ERROR("Failed to send letter(id={}) envelope {:08X} -> {}: no envelope was made", letterId,
                  letter->GetSenderId(), receiverText);
        return false;
    }

    for (const auto& receipt : letter->GetReceipts()) {
        // Receipts issued by other nodes are not about this sending and keep their state.
        if (!receipt || receipt->GetSenderId() != letter->GetSenderId()) {
            continue;
        }
        const auto it = namesByReceiver.find(receipt->GetReceiverId());
        const std::string name = it != namesByReceiver.end() ? it->second : std::string();
        if (name.empty()) {
            // Not sent: the receipt keeps its state.
            LOG_ERROR("Failed to send letter(id={}) envelope {:08X} -> {:08X}", letterId, letter->GetSenderId(),
                      receipt->GetReceiverId());
            continue;
        }
        LOG_DEBUG("Letter(id={}) envelope {} {:08X} -> {:08X} successfully sent via VPN API", letterId, name,
                  letter->GetSenderId(), receipt->GetReceiverId());
        receipt->SetType(corvane_api::LETTER_SENT);
        receipt->SetName(name);
        receipt->SetDate(sendingTime);
    }
    // Marks the receipts as changed for the store's save of the letter.
    letter->SetReceipts(letter->GetReceipts());
    attachments.Clean();

    // Produces an event for every receipt of the letter, also for those left unchanged above. The
    // letter's own event comes last, when its type is set.
    for (const auto& receipt : letter->GetReceipts()) {
        if (receipt) {
            bus_->ProduceEvent(corvane_api::RECEIPT_UPDATED, EntityVariant(receipt));
        }
    }
    letter->SetType(corvane_api::LETTER_OUTGOING);
    bus_->ProduceEvent(corvane_api::LETTER_UPDATED, EntityVariant(letter));
    return true;
}

// ---- Receiving thread ----------------------------------------------------------

void ZarnTransport::ReceiveThreadFunc()
{
    // Where the C library has no clock wait, the period's deadline is converted to the real-time
    // clock, and a jump of that clock would stretch or cut the sleep. The guard's wake-up ends it,
    // and the thread then simply starts a round early.
    TimeSkewGuard::RegisterConditionVariable(&receiveWorker_.condition);

    while (!receiveWorker_.stop && bus_->GetSubscribersCount() == 0) {
        std::unique_lock lock(receiveWorker_.mutex);
        if (!receiveWorker_.stop) {
            WaitUntil(receiveWorker_.condition, lock, Clock::now() + kSubscriberCheckPeriod);
        }
    }

    while (!receiveWorker_.stop) {
        bool suspended = true;
        {
            // A wake-up asked for before this round is served by it; the state is taken with it, so
            // one resume makes one round.
            std::lock_guard lock(receiveWorker_.mutex);
            receiveWake_ = false;
            suspended = suspended_;
        }
        if (!suspended) {
            try {
                // An envelope leaves the library only once its record has been handed to every
                // handler (the store), and a letter's only once it is stored: a process killed in
                // between takes it in again at start.
                std::vector<std::string> handed;
                // Keeps the ticket of the last event produced, and the whole batch is waited for
                // by that one ticket. With no records it stays 0 and is not used, because the
                // settling methods return at once on an empty list.
                uint64_t ticket = 0;
                const auto letters = ReceiveEnvelopes<Letter>(
                    kVpnEnvelopeLetters,
                    [this](const std::string& name, std::shared_ptr<Letter>& l) {
                        return VpnApiUnpackLetterEnvelope(name, l);
                    },
                    &handed);
                for (const auto& letter : letters) {
                    ticket = bus_->ProduceEvent(corvane_api::NEW_LETTER, EntityVariant(letter));
                }
                SettleHandedLetters(handed, letters, ticket);
                // A pause or stop during the letters skips the receipts, which stay in the library
                // for a later round.
                if (!receiveWorker_.stop && !suspended_) {
                    handed.clear();
                    ticket = 0;
                    for (const auto& receipt : ReceiveEnvelopes<Receipt>(
                             kVpnEnvelopeReceipts,
                             [this](const std::string&name, std::shared_ptr<Receipt>&r) {
                                 return VpnApiUnpackReceiptEnvelope(name, r);
                             },
                             &handed)) {
                        ticket = bus_->ProduceEvent(corvane_api::NEW_RECEIPT, EntityVariant(receipt));
                    }
                    RemoveHandedEnvelopes(handed, ticket);
                }
            } catch (const std::exception& e) {
                // The failure ends this round only: the thread goes on to its sleep and tries
                // again in the next one.
                LOG_ERROR("Receiving failed: {}", e.what());
            }
        }
        std::unique_lock lock(receiveWorker_.mutex);
        // Tested under the mutex that Pause and Resume take, so a wake-up asked for during the
        // round skips the sleep instead of waiting out a full period.
        if (!receiveWorker_.stop && !receiveWake_) {
            WaitUntil(receiveWorker_.condition, lock, Clock::now() + period_);
        }
    }
}

bool ZarnTransport::WaitHandedOver(uint64_t ticket)
{
    // Waits in slices so that a stop is not held up.
    const auto deadline = Clock::now() + kHandOverWait;
    // Stays false on a stop and after 60 seconds without delivery; callers then keep the envelopes
    // for later. Delivery is tested before the deadline, so a result arriving in the last slice
    // still counts.
    bool delivered = false;
    while (!receiveWorker_.stop && !(delivered = bus_->WaitDelivered(ticket, std::chrono::milliseconds(100))) &&
           Clock::now() < deadline) {}
    return delivered;
}

void ZarnTransport::SettleHandedLetters(const std::vector<std::string>& names,
                                        const std::vector<std::shared_ptr<Letter>>& letters, uint64_t ticket)
{
    if (names.empty()) {
        return;
    }
    const bool delivered = WaitHandedOver(ticket);
    // ReceiveEnvelopes adds each name together with its record, so equal indexes belong to the
    // same envelope.
    for (size_t i = 0; i < names.size() && i < letters.size(); ++i) {
        if (!delivered) {
            // Decided in a later round, once the handlers are done with it.
            undecidedLetters_[names[i]] = HandedLetter{letters[i], ticket};
            continue;
        }
        SettleHandedLetter(names[i], letters[i]);
    }
}

// Must run only after delivery, since before that an id of 0 would just mean that the store has
// not handled the letter yet. Returns true when the envelope is finished with, and false when it
// has to be unpacked again.
bool ZarnTransport::SettleHandedLetter(const std::string& name, const std::shared_ptr<Letter>& letter)
{
    // The store gives a letter its id when it keeps it, and takes it back when a save fails.
    if (letter->GetId() != 0) {
        RemoveEnvelope(name);
        return true;
    }
    LOG_WARNING("Letter of envelope {} was not stored, the envelope is left for the next round", name);
    // The next round saves its files again.
    for (const uint32_t id : letter->GetAttachmentIds()) {
        storage_->RemoveAttachment(id);
    }
    return false;
}

void ZarnTransport::RemoveHandedEnvelopes(const std::vector<std::string>& names, uint64_t ticket)
{
    if (names.empty()) {
        return;
    }
    // What is not yet delivered stays listed (not taken in again while this process runs) and is
    // removed in a later round.
    const bool delivered = WaitHandedOver(ticket);
    for (const std::string& name : names) {
        if (!delivered) {
            // ReceiveEnvelopes finds the name here in a later round and goes straight to the
            // removal without unpacking it a second time.
            unremovedEnvelopes_.insert(name);
            continue;
        }
        RemoveEnvelope(name);
    }
}

void ZarnTransport::RemoveEnvelope(const std::string& name)
{
    const CorvaneApiReturnCode removed = api_->RemoveEnvelope(name.c_str());
    // An envelope the library no longer knows has reached the wanted state, so it counts as
    // removed.
    if (removed.code == kVpnOk || removed.code == kVpnErrNotFound) {
        // Forgotten once it is gone, so a later envelope under the same name would be taken in
        // normally.
        unremovedEnvelopes_.erase(name);
    } else {
        // Handled already: it must not be taken in again while it stays listed.
        LOG_ERROR("Failed to remove envelope '{}' via VPN API: {} ({})", name, removed.code, Text(removed.message));
        unremovedEnvelopes_.insert(name);
    }
}

template <typename Record, typename Unpack>
std::vector<std::shared_ptr<Record>> ZarnTransport::ReceiveEnvelopes(uint32_t kind, Unpack unpack,
                                                                     std::vector<std::string>* handed)
{
    char** array = nullptr;
    uint64_t count = 0;
    const uint32_t code = api_->GetEnvelopes(kind, &array, &count);
    if (kind == kVpnEnvelopeLetters) {
        LOG_VERBOSE("Got {} letter envelopes via VPN API. Return code: {}", count, code);
    } else {
        LOG_VERBOSE("Got {} receipt envelopes via VPN API. Return code: {}", count, code);
    }
    std::vector<std::string> names;
    // The names are copied and the library's array is freed before the code is checked, so a list
    // returned along with an error is released too.
    if (array != nullptr) {
        for (uint64_t i = 0; i < count; ++i) {
            names.emplace_back(Text(array[i]));
            std::free(array[i]);
        }
        std::free(array);
    }

    std::vector<std::shared_ptr<Record>> records;
    if (code != kVpnOk) {
        return records;
    }
    // Only a successful letter listing may prune this map. A receipt listing, or a failed one
    // without names, would make every undecided letter look gone.
    if (kind == kVpnEnvelopeLetters) {
        // Envelopes that left the library otherwise are not waited for.
        std::erase_if(undecidedLetters_, [&](const auto& entry) {
            return std::find(names.begin(), names.end(), entry.first) == names.end();
        });
    }
    for (const std::string& name : names) {
        // A pause or a stop leaves the rest in the library for a later round.
        if (receiveWorker_.stop || suspended_) {
            break;
        }
        // A letter handed over in an earlier round without confirmed delivery. The zero timeout
        // only asks whether it has been delivered by now; if not, the envelope is passed over
        // again.
        if (const auto undecided = undecidedLetters_.find(name); undecided != undecidedLetters_.end()) {
            if (!bus_->WaitDelivered(undecided->second.ticket, std::chrono::milliseconds(0))) {
                continue;
            }
            // Moved out first, because erasing the entry destroys the map's copy and invalidates
            // the iterator.
            const std::shared_ptr<Letter> letter = std::move(undecided->second.letter);
            undecidedLetters_.erase(undecided);
            // When the store did not keep the letter, control falls through and the same envelope
            // is unpacked again in this pass.
            if (SettleHandedLetter(name, letter)) {
                continue;
            }
        }
        // A name listed here was handled before and only its removal is outstanding, so unpacking
        // is skipped.
        if (unremovedEnvelopes_.count(name) == 0) {
            std::shared_ptr<Record> record;
            const Unpacked outcome = unpack(name, record);
            // These two outcomes leave the envelope in the library for another try. A failed one
            // has no record and falls through to the removal, so it is not met again.
            if (outcome == Unpacked::Busy || outcome == Unpacked::Unstored) {
                continue;
            }
            if (record) {
                records.push_back(std::move(record));
                // With a list the removal is left to the caller, after delivery. Without one the
                // envelope is removed below, before the caller has seen the record.
                if (handed != nullptr) {
                    handed->push_back(name);
                    continue;
                }
            }
        }
        RemoveEnvelope(name);
    }
    return records;
}

// Gives the letters straight to the caller: no NEW_LETTER event is produced, and nothing waits for
// the store to keep them.
std::vector<std::shared_ptr<Letter>> ZarnTransport::GetNewIncomingLetters()
{
    return ReceiveEnvelopes<Letter>(kVpnEnvelopeLetters, [this](const std::string& name, std::shared_ptr<Letter>& l) {
        return VpnApiUnpackLetterEnvelope(name, l);
    });
}

std::vector<std::shared_ptr<Receipt>> ZarnTransport::GetNewIncomingReceipts()
{
    return ReceiveEnvelopes<Receipt>(
        kVpnEnvelopeReceipts,
        [this](const std::string& name, std::shared_ptr<Receipt>& r) { return VpnApiUnpackReceiptEnvelope(name, r); });
}

ZarnTransport::Unpacked ZarnTransport::VpnApiUnpackLetterEnvelope(const std::string& name,
                                                                  std::shared_ptr<Letter>& result)
{
    LOG_DEBUG("Unpack corvane letter envelope via VPN API: {}", name);

    // The envelope's files land in a directory of this envelope's own; its name is no path.
    const std::string attachmentsDir = storage_->GetAttachmentsDir();
    // A local disk problem says nothing about the envelope, so it is reported as busy, which keeps
    // the envelope in the library.
    if (!CreateDirectories(attachmentsDir)) {
        return Unpacked::Busy;
    }
    // Removed with all its files when this method returns, on every path, so attachments must have
    // been saved to the store by then.
    const PrivateDir output(attachmentsDir);
    if (output.Path().empty()) {
        LOG_ERROR("Failed to create a directory for envelope '{}' in '{}': {}", name, attachmentsDir, output.Error());
        return Unpacked::Busy;
    }

    LetterData* data = nullptr;
    const ApiResult unpacked = RunApiFunc(receiveWorker_, [&] {
        // A busy attempt may already have returned data; it is freed before the next attempt.
        if (data != nullptr) {
            api_->FreeLetter(data);
        }
        data = nullptr;
        return api_->UnpackLetterEnvelope(name.c_str(), output.Path().c_str(), &data);
    });
    // Takes ownership only after the retries, when the pointer is final, and frees the data on
    // each return below. Views and pointers into `data` are valid until then.
    const std::unique_ptr<LetterData, std::function<void(LetterData*)>> owned(data, [this](LetterData* d) {
        if (d != nullptr) {
            api_->FreeLetter(d);
        }
    });
    if (unpacked.stopped || unpacked.rc.code == kVpnErrBusy) {
        LOG_WARNING("Corvane API is busy, letter envelope {} is left for the next round", name);
        return Unpacked::Busy;
    }
    // Unlike busy, this outcome and the malformed cases below make ReceiveEnvelopes remove the
    // envelope.
    if (unpacked.rc.code != kVpnOk) {
        LOG_ERROR("Failed to unpack corvane letter envelope via VPN API: {}, {} ({})", name, unpacked.rc.code,
                  Text(unpacked.rc.message));
        return Unpacked::Failed;
    }
    if (data == nullptr) {
        LOG_ERROR("Failed to unpack corvane letter envelope via VPN API: {}, no letter returned", name);
        return Unpacked::Failed;
    }
    // A count above zero needs its arrays. `attachment_names` is not required: without it the
    // attachments are created with an empty name.
    if ((data->receiver_count > 0 && (data->receiver_ids == nullptr || data->receiver_types == nullptr)) ||
        (data->attachment_count > 0 && data->attachment_paths == nullptr)) {
        LOG_ERROR("Corvane letter envelope {} is incomplete", name);
        return Unpacked::Failed;
    }
    // All paths are checked before the first file is saved, so one bad path rejects the envelope
    // with nothing to undo in the store.
    for (uint64_t i = 0; i < data->attachment_count; ++i) {
        if (!output.Holds(data->attachment_paths[i])) {
            LOG_ERROR("Corvane letter envelope {} names an attachment outside its directory: '{}'", name,
                      Text(data->attachment_paths[i]));
            return Unpacked::Failed;
        }
    }

    uint32_t flags = 0;
    const std::string_view rawMessage = Text(data->message);
    std::string text;
    // A packed message is not text, so it is not converted: the letter gets an empty body and the
    // flag tells of the packed content.
    if (IsDataPacked(rawMessage)) {
        LOG_WARNING("Corvane letter's message is packed, envelope: {}", name);
        flags |= corvane_api::PackedMessage;
    } else {
        text = Cp1251ToUtf8(rawMessage);
    }
    auto letter = std::make_shared<Letter>(corvane_api::LETTER_INCOMING_UNREAD, data->created,
                                           Cp1251ToUtf8(Text(data->reg_number)), Cp1251ToUtf8(Text(data->subject)),
                                           std::move(text), data->sender);
    if (storage_->IsEncryptionAllLettersOption()) {
        flags |= corvane_api::Encrypted;
    }

    std::vector<uint32_t> attachmentIds;
    bool saved = true;
    for (uint64_t i = 0; i < data->attachment_count; ++i) {
        const std::string attachmentName =
            Cp1251ToUtf8(data->attachment_names != nullptr ? Text(data->attachment_names[i]) : "");
        const std::shared_ptr<Attachment> attachment = Attachment::FromFile(data->attachment_paths[i], attachmentName);
        // The store must have accepted the attachment before its id is noted, so the list holds
        // just what a rollback has to remove.
        if (!attachment || !storage_->SaveAttachment(attachment, true)) {
            LOG_ERROR("Failed to save attachment for envelope '{}'", name);
            saved = false;
            break;
        }
        attachmentIds.push_back(attachment->GetId());
        // Looks at the stored file, which is named by its id: attachment 12 is the file 12 in the
        // attachments directory. One packed file sets the flag for the whole letter, and later
        // files are then not opened.
        if ((flags & corvane_api::PackedAttachments) == 0 &&
            IsFilePacked((fs::path(attachmentsDir) / std::to_string(attachment->GetId())).string())) {
            LOG_WARNING("Corvane letter contains packed attachment(s), envelope: {}", name);
            flags |= corvane_api::PackedAttachments;
        }
    }
    if (!saved) {
        // The letter is taken again in a later round; the files saved this time go.
        for (const uint32_t id : attachmentIds) {
            storage_->RemoveAttachment(id);
        }
        return Unpacked::Unstored;
    }
    letter->SetAttachmentIds(attachmentIds);
    letter->SetFlags(flags);

    std::vector<LetterReceiver> receivers;
    for (uint64_t i = 0; i < data->receiver_count; ++i) {
        receivers.emplace_back(data->receiver_ids[i], static_cast<ReceiverType>(data->receiver_types[i]));
    }
    letter->SetReceivers(receivers);
    for (const LetterReceiver& receiver : receivers) {
        // The first receiver is taken as the addressee of this envelope, and its receipt alone
        // carries the envelope name. With receivers 0x10 and 0x20 and envelope "e1", the receipt
        // for 0x10 is named "e1" and the one for 0x20 has an empty name. With no receivers the
        // loop does not run, so the first element is not read.
        const bool addressee = receiver.id == data->receiver_ids[0];
        letter->AddReceipt(std::make_shared<Receipt>(corvane_api::LETTER_SENT, receiver.type,
                                                     addressee ? name : std::string(), data->sent, data->sender,
                                                     receiver.id, 0));
    }
    LOG_DEBUG("Corvane letter(id={}) envelope {} extracted successfully", letter->GetId(), name);
    // Set only on success; ReceiveEnvelopes takes an empty result as having no record to hand
    // over.
    result = std::move(letter);
    return Unpacked::Done;
}

ZarnTransport::Unpacked ZarnTransport::VpnApiUnpackReceiptEnvelope(const std::string& name,
                                                                   std::shared_ptr<Receipt>& result)
{
    LOG_DEBUG("Unpack corvane receipt envelope via VPN API: {}", name);
    ReceiptData* data = nullptr;
    // Follows the same pattern as for letters: data from a busy attempt is freed before the next
    // one, and the owner below is created once the pointer is final.
    const ApiResult unpacked = RunApiFunc(receiveWorker_, [&] {
        if (data != nullptr) {
            api_->FreeReceipt(data);
        }
        data = nullptr;
        return api_->UnpackReceiptEnvelope(name.c_str(), &data);
    });
    const std::unique_ptr<ReceiptData, std::function<void(ReceiptData*)>> owned(data, [this](ReceiptData* d) {
        if (d != nullptr) {
            api_->FreeReceipt(d);
        }
    });
    // Nothing has been saved at this point, so leaving the envelope for the next round needs no
    // clean-up.
    if (unpacked.stopped || unpacked.rc.code == kVpnErrBusy) {
        LOG_WARNING("Corvane API is busy, receipt envelope {} is left for the next round", name);
        return Unpacked::Busy;
    }
    if (unpacked.rc.code != kVpnOk) {
        LOG_ERROR("Failed to unpack corvane receipt envelope via VPN API: {}, {} ({})", name, unpacked.rc.code,
                  Text(unpacked.rc.message));
        return Unpacked::Failed;
    }
    if (data == nullptr) {
        LOG_ERROR("Failed to unpack corvane receipt envelope via VPN API: {}, no receipt returned", name);
        return Unpacked::Failed;
    }
    // The envelope's own name becomes the receipt's name, while `letter_envelope` names the letter
    // it answers. An unlisted kind still gives a receipt, of type LETTER_UNSENT.
    result = std::make_shared<Receipt>(ReceiptTypeOf(data->kind), name, data->date, data->sender, data->receiver,
                                       std::string(Text(data->letter_envelope)));
    LOG_DEBUG("Corvane receipt(id={}) envelope {} extracted successfully", 0, name);
    return Unpacked::Done;
}

} // namespace cv
