// libvpn_api.so of the simulated VPN: every node is a process whose library
// works on a shared network directory (see network.h). The network is given by
// CORVANE_VPN_NETWORK and the own node by CORVANE_VPN_NODE; with neither, a
// default network of three nodes is created under the user's data directory.
// The library writes nothing to the standard streams: in a daemon they may be
// closed and their numbers reused.
#include "vpnsim/vpn_api.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vpnsim/crypto.h"
#include "vpnsim/envelope.h"
#include "vpnsim/network.h"

// C linkage and default visibility let a program look the entry points up by their plain names,
// even when the library is built with hidden symbols.
#define VPN_EXPORT extern "C" __attribute__((visibility("default")))

namespace cv::vpnsim {
namespace {

constexpr const char* kNetworkEnv = "CORVANE_VPN_NETWORK";
constexpr const char* kNodeEnv = "CORVANE_VPN_NODE";
// Pause between two looks at the directory. A state that changes and changes back within one pause
// causes no event.
constexpr auto kPollPeriod = std::chrono::milliseconds(100);

// Returns string literals, so the text in a return code needs no freeing and stays valid while the
// library is loaded.
const char* MessageOf(uint32_t code)
{
    switch (code) {
        case kVpnOk: return "Success";
        case kVpnErrInvalidArgument: return "Invalid argument";
        case kVpnErrNotFound: return "Not found";
        case kVpnErrBusy: return "Busy";
        case kVpnErrIo: return "Input/output error";
        case kVpnErrCorruptEnvelope: return "Envelope is corrupt";
        case kVpnErrUnsupportedVersion: return "Envelope version is not supported";
        case kVpnErrNoNetwork: return "Node is not part of a VPN network";
        case kVpnErrKeysAbsent: return "VPN keys are absent";
        case kVpnErrVpnStopped: return "VPN is stopped";
        case kVpnErrDecryption: return "Decryption failed";
        default: return "Internal error";
    }
}

CorvaneApiReturnCode Result(uint32_t code)
{
    return {code, MessageOf(code)};
}

// ---- Where the library works ------------------------------------------------

class Context {
public:
    // Reads the environment once, when Ctx() is first called; later changes of the variables have
    // no effect. An empty variable counts as unset.
    Context()
    {
        const char* network = std::getenv(kNetworkEnv);
        const char* node = std::getenv(kNodeEnv);
        if (node != nullptr && node[0] != '\0') {
            env_node_ = ParseNodeId(node);
            // A node id that doesn't parse is remembered as invalid, not treated as unset. Load
            // then reports that there is no network, where it would otherwise act as the first
            // node of the list.
            node_invalid_ = !env_node_;
        }
        if (network != nullptr && network[0] != '\0') {
            dir_ = network;
        } else {
            dir_ = DefaultNetworkDir();
            // Only the default directory is filled by the library itself. A directory named by the
            // environment must already hold a network, or Load fails.
            is_default_ = true;
            CreateDefault();
        }
    }

    const std::string& Dir() const { return dir_; }

    // Reads the network and finds the own node in it.
    uint32_t Load(Network* network, uint32_t* own)
    {
        // The outputs are written on success alone, and then own is in the network, so callers use
        // network->Find(own) without a null check. The file is read afresh on each call, so a
        // change made by another process counts from the next API call on.
        if (dir_.empty() || node_invalid_) return kVpnErrNoNetwork;
        auto read = ReadNetwork(dir_);
        // The default network may have been removed since the Context was built, so one more
        // attempt is made to create it.
        if (!read && is_default_) {
            CreateDefault();
            read = ReadNetwork(dir_);
        }
        if (!read) return kVpnErrNoNetwork;
        uint32_t id;
        if (env_node_) {
            id = *env_node_;
        } else {
            // Without CORVANE_VPN_NODE the first node of the network is ours, for good.
            std::lock_guard lock(mutex_);
            // Remembering the id keeps the node's identity when the list is reordered later. If
            // that node is removed, the check below fails; the next node in the list does not take
            // its place. The lock is needed because API callers and the event thread can load at
            // the same time.
            if (!first_node_) {
                if (read->nodes.empty()) return kVpnErrNoNetwork;
                first_node_ = read->nodes.front().id;
            }
            id = *first_node_;
        }
        // An id from the environment that the list lacks is not added to an existing network.
        if (read->Find(id) == nullptr) return kVpnErrNoNetwork;
        *network = std::move(*read);
        *own = id;
        return kVpnOk;
    }

private:
    void CreateDefault()
    {
        if (dir_.empty() || node_invalid_) return;
        // The own node goes first, and ids from 0x10000001 upwards fill the list to three,
        // skipping the own one. With own id 10000002 the list is 10000002, 10000001, 10000003.
        // Names are numbered by position, so the own node gets number 1 whatever its id.
        uint32_t own = env_node_.value_or(0x10000001);
        std::vector<NodeInfo> nodes{{own, "Узел 1", true, true}};
        for (uint32_t id = 0x10000001; nodes.size() < 3; ++id) {
            if (id != own) nodes.push_back({id, "Узел " + std::to_string(nodes.size() + 1), true, true});
        }
        CreateNetwork(dir_, nodes, nullptr); // fails harmlessly when one is there
    }

    std::string dir_;
    bool is_default_ = false;
    std::optional<uint32_t> env_node_;
    bool node_invalid_ = false;
    // Guards first_node_; the other members are set in the constructor and don't change
    // afterwards.
    std::mutex mutex_;
    std::optional<uint32_t> first_node_;
};

// Built on first use; when several threads arrive together, C++ lets one build it while the others
// wait.
Context& Ctx()
{
    static Context context;
    return context;
}

// ---- Records handed out, owned here until given back ------------------------

struct NodesHolder {
    // The name pointers in nodes lead into names, so names must not change once they are set.
    std::vector<VpnNode> nodes;
    std::vector<std::string> names;
};

// data points into the members below it, and path_ptrs and name_ptrs point into paths and names.
// The holder stays at one heap address while its unique_ptr moves, so these pointers hold until
// the record is released.
struct LetterHolder {
    LetterData data{};
    std::vector<uint32_t> receiver_ids;
    std::vector<VpnCorvaneRecipientType> receiver_types;
    std::string reg_number, subject, message;
    std::vector<std::string> paths, names;
    std::vector<char*> path_ptrs, name_ptrs;
};

// data.letter_envelope points into the string beside it, so both must live and die together.
struct ReceiptHolder {
    ReceiptData data{};
    std::string letter_envelope;
};

// blob is the part the caller sees; blob.data points to bytes, which goes away with the holder.
struct BlobHolder {
    EncryptionBlob blob{};
    std::unique_ptr<uint8_t[]> bytes;
};

// Handed-out records by address, so a pointer that is not ours (or given back
// twice) is ignored instead of freed.
template <typename Record, typename Holder>
class Registry {
public:
    // record must lie inside holder: its address is the key that Release looks up later. It comes
    // as a separate argument because the registry doesn't know which part of a Holder the caller
    // gets. A record that isn't released stays until the registry is destroyed.
    Record* Add(std::unique_ptr<Holder> holder, Record* record)
    {
        std::lock_guard lock(mutex_);
        held_.emplace(record, std::move(holder));
        return record;
    }
    void Release(Record* record)
    {
        // Declared before the lock, so it is destroyed after the lock is released, and freeing a
        // large record doesn't hold up other threads.
        std::unique_ptr<Holder> holder;
        std::lock_guard lock(mutex_);
        auto it = held_.find(record);
        if (it == held_.end()) return;
        holder = std::move(it->second);
        held_.erase(it);
    }

private:
    std::mutex mutex_;
    std::map<Record*, std::unique_ptr<Holder>> held_;
};

// There is one registry per record type, so a pointer given to the wrong Free function is not
// found there and is left alone.
Registry<VpnNode, NodesHolder>& Nodes()
{
    static Registry<VpnNode, NodesHolder> registry;
    return registry;
}
Registry<LetterData, LetterHolder>& Letters()
{
    static Registry<LetterData, LetterHolder> registry;
    return registry;
}
Registry<ReceiptData, ReceiptHolder>& Receipts()
{
    static Registry<ReceiptData, ReceiptHolder> registry;
    return registry;
}
Registry<EncryptionBlob, BlobHolder>& Blobs()
{
    static Registry<EncryptionBlob, BlobHolder> registry;
    return registry;
}

VpnNode* HandOutNodes(const std::vector<const NodeInfo*>& infos)
{
    auto holder = std::make_unique<NodesHolder>();
    // All names are copied before a c_str is taken: a growing vector moves its strings, and the
    // characters of a short string can move with it.
    for (const auto* info : infos) holder->names.push_back(info->name);
    holder->nodes.resize(infos.size());
    for (size_t i = 0; i < infos.size(); ++i) {
        VpnNode& node = holder->nodes[i];
        node.name = holder->names[i].c_str();
        node.id = infos[i]->id;
        node.flags = kVpnNodeContact;
    }
    // Taken before the move empties holder. The whole array is registered under the address of its
    // first element. Both callers pass at least one node, so that address is a real one.
    VpnNode* first = holder->nodes.data();
    return Nodes().Add(std::move(holder), first);
}

EncryptionBlob* HandOutBlob(const std::string& bytes)
{
    auto holder = std::make_unique<BlobHolder>();
    // Empty input still gets one byte of storage, so data points to real memory while size says 0.
    holder->bytes = std::make_unique<uint8_t[]>(bytes.empty() ? 1 : bytes.size());
    std::memcpy(holder->bytes.get(), bytes.data(), bytes.size());
    holder->blob.data = holder->bytes.get();
    holder->blob.size = bytes.size();
    EncryptionBlob* blob = &holder->blob;
    return Blobs().Add(std::move(holder), blob);
}

// These copies are in no registry: they belong to whoever receives them, and malloc matches the
// std::free used in FreeNames. Returns null when memory runs out.
char* CopyText(const std::string& text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// ---- Events -----------------------------------------------------------------

struct Snapshot {
    bool readable = false;
    // Tells a stopped VPN from a lost one: false when the own node is no longer in a readable
    // network.
    bool present = false;
    bool vpn = false;
    bool keys = false;
    std::string nodes; // ids and names of every node

    // When the own node is missing but the file can be read, the node list is still filled and the
    // flags stay false. Without a readable file the list is empty too.
    static Snapshot Take()
    {
        Snapshot s;
        Network network;
        uint32_t own = 0;
        if (Ctx().Load(&network, &own) == kVpnOk) {
            s.readable = s.present = true;
            const NodeInfo* self = network.Find(own);
            s.vpn = self->vpn;
            s.keys = self->keys;
        } else if (auto read = ReadNetwork(Ctx().Dir())) {
            s.readable = true;
            network = std::move(*read);
        }
        // The text is compared as a whole, so a new name or another order counts as a change,
        // while the flags of other nodes don't.
        for (const auto& node : network.nodes) s.nodes += FormatNodeId(node.id) + node.name + '\n';
        return s;
    }
};

// Turns the difference between two looks into events, in the order nodes, VPN, keys. If a running
// own node with keys is removed from the list, the result is nodes changed, VPN lost, keys
// removed; if its VPN is just switched off, the result is VPN stopped alone.
std::vector<uint32_t> Changes(const Snapshot& before, const Snapshot& after)
{
    std::vector<uint32_t> events;
    if (before.nodes != after.nodes) events.push_back(kVpnEventNodesChanged);
    if (before.vpn && !after.vpn) events.push_back(after.present ? kVpnEventVpnStopped : kVpnEventVpnLost);
    if (!before.vpn && after.vpn) events.push_back(kVpnEventVpnRunning);
    if (before.keys && !after.keys) events.push_back(kVpnEventKeysRemoved);
    if (!before.keys && after.keys) events.push_back(kVpnEventKeysAvailable);
    return events;
}

// Watches the network directory on a thread of its own and calls the
// subscribers with what changed for the own node.
class EventHub {
public:
    EventHub() { Ctx(); } // the context must outlive the hub

    // stop_ is set under the mutex, so the thread can't miss it between its test and its sleep.
    // The join comes after the mutex is given back, because the thread needs it to leave Run.
    ~EventHub()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // The context pointer identifies a subscription: a second call with the same context replaces
    // its callback and adds no second entry. Earlier events are not repeated for a new subscriber.
    uint32_t Subscribe(void* context, VpnEventCallback callback)
    {
        if (context == nullptr || callback == nullptr) return kVpnErrInvalidArgument;
        std::lock_guard lock(mutex_);
        for (auto& s : subscribers_) {
            if (s.first == context) {
                s.second = callback;
                return kVpnOk;
            }
        }
        subscribers_.emplace_back(context, callback);
        // The first subscriber starts the thread, which then runs until the hub is destroyed, even
        // when no subscribers are left.
        if (!thread_.joinable()) {
            // The baseline is taken now, so a change made after this call returns is seen.
            last_ = Snapshot::Take();
            // Run begins by taking the mutex held here, so it waits until this call is done.
            thread_ = std::thread([this] { Run(); });
        }
        return kVpnOk;
    }

    // When this returns on a thread other than the event thread, the callback for context is not
    // running and won't be started again unless it is subscribed anew, so the caller may then free
    // what context points to.
    uint32_t Unsubscribe(void* context)
    {
        std::unique_lock lock(mutex_);
        bool found = false;
        for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
            if (it->first == context) {
                subscribers_.erase(it);
                found = true;
                break;
            }
        }
        // From inside its own callback the caller can't wait for itself.
        if (std::this_thread::get_id() != thread_.get_id()) {
            // The wait gives up the mutex, which Run needs to clear running_ after the callback.
            // It waits for this context alone, so a slow callback of another subscriber doesn't
            // delay the caller.
            idle_.wait(lock, [&] { return running_ != context; });
        }
        return found ? kVpnOk : kVpnErrNotFound;
    }

private:
    // Holds the mutex except while it sleeps, reads the files or runs a callback.
    void Run()
    {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            // The predicate tests just stop_, so this is a plain timer that ends early on
            // shutdown.
            wake_.wait_for(lock, kPollPeriod, [this] { return stop_; });
            if (stop_) break;
            lock.unlock();
            // The files are read without the mutex, so subscribers needn't wait for the disk.
            // last_ isn't at risk in the gap: once the thread runs, no other code touches it.
            Snapshot now = Snapshot::Take();
            lock.lock();
            auto events = Changes(last_, now);
            // Stored before the callbacks run, so whatever changes during a slow callback is
            // compared with this state in the next round.
            last_ = std::move(now);
            for (uint32_t event : events) {
                // The loop uses a copy because the mutex is dropped during a callback, and a
                // Subscribe or Unsubscribe at that time may change the vector. A fresh copy for
                // each event takes in those changes.
                auto subscribers = subscribers_;
                for (const auto& [context, callback] : subscribers) {
                    if (stop_) break;
                    // The copy may be out of date by now. An entry that was removed or given
                    // another callback meanwhile is skipped, so a subscriber that unsubscribes
                    // during one event gets no further ones.
                    bool still = false;
                    for (const auto& s : subscribers_) still = still || (s.first == context && s.second == callback);
                    if (!still) continue;
                    // Set before the mutex is dropped, so an Unsubscribe on another thread sees
                    // the running callback and waits for it.
                    running_ = context;
                    lock.unlock();
                    // Runs without the mutex, so a callback may itself subscribe or unsubscribe
                    // without blocking on its own thread.
                    callback(context, event);
                    lock.lock();
                    running_ = nullptr;
                    idle_.notify_all();
                }
            }
        }
    }

    // Guards subscribers_, running_ and stop_.
    std::mutex mutex_;
    std::condition_variable wake_;
    // Signalled after each callback, for an Unsubscribe that waits on it.
    std::condition_variable idle_;
    std::vector<std::pair<void*, VpnEventCallback>> subscribers_;
    // Context whose callback is being executed, or null between callbacks.
    void* running_ = nullptr;
    bool stop_ = false;
    Snapshot last_;
    std::thread thread_;
};

// Created by the first subscribe or unsubscribe call. Its constructor calls Ctx() first, and local
// statics are destroyed in reverse order, so the thread is joined while the Context still exists.
EventHub& Hub()
{
    static EventHub hub;
    return hub;
}

// ---- VPN table --------------------------------------------------------------

int GetVpnStateImpl(VpnState* state)
{
    if (state == nullptr) return kVpnErrInvalidArgument;
    Network network;
    uint32_t own = 0;
    // This call returns a bare code without a text, and leaves *state untouched on failure.
    if (uint32_t code = Ctx().Load(&network, &own); code != kVpnOk) return static_cast<int>(code);
    const NodeInfo* self = network.Find(own);
    state->keys_present = self->keys ? 1 : 0;
    state->vpn_running = self->vpn ? 1 : 0;
    return 0;
}

CorvaneApiReturnCode GetNodesListImpl(VpnNode** nodes, uint64_t* count)
{
    if (nodes == nullptr || count == nullptr) return Result(kVpnErrInvalidArgument);
    *nodes = nullptr;
    *count = 0;
    Network network;
    uint32_t own = 0;
    if (uint32_t code = Ctx().Load(&network, &own); code != kVpnOk) return Result(code);
    std::vector<const NodeInfo*> infos;
    // The pointers lead into the local network; HandOutNodes copies ids and names out of it before
    // it goes away.
    for (const auto& node : network.nodes) infos.push_back(&node);
    *nodes = HandOutNodes(infos);
    *count = infos.size();
    return Result(kVpnOk);
}

// Hands out an array of one node, registered like the full list, so FreeNodes releases it as well.
CorvaneApiReturnCode GetOwnNodeInfoImpl(VpnNode** node)
{
    if (node == nullptr) return Result(kVpnErrInvalidArgument);
    *node = nullptr;
    Network network;
    uint32_t own = 0;
    if (uint32_t code = Ctx().Load(&network, &own); code != kVpnOk) return Result(code);
    *node = HandOutNodes({network.Find(own)});
    return Result(kVpnOk);
}

// The count isn't needed: the array's address finds the holder, which knows its own size. The name
// texts go with it.
void FreeNodesImpl(VpnNode* nodes, uint64_t /*count*/)
{
    if (nodes != nullptr) Nodes().Release(nodes);
}

CorvaneApiReturnCode SubscribeImpl(void* context, VpnEventCallback callback)
{
    return Result(Hub().Subscribe(context, callback));
}

CorvaneApiReturnCode UnsubscribeImpl(void* context)
{
    return Result(Hub().Unsubscribe(context));
}

// ---- Mail table -------------------------------------------------------------

// Loads the network for a pack or unpack call and spends one injected busy answer.
uint32_t BeginMailCall(Network* network, uint32_t* own)
{
    // Loading comes first, so a call without a usable network doesn't use up a busy answer.
    // Arguments that a caller checks after this function do cost one when they turn out wrong.
    if (uint32_t code = Ctx().Load(network, own); code != kVpnOk) return code;
    if (TakeBusy(Ctx().Dir(), *own)) return kVpnErrBusy;
    return kVpnOk;
}

// Builds the prefix, the nanoseconds since 1970 in 16 hex digits, then sender, receiver and a
// random word. That makes 1 + 16 + 3 * 9 = 44 characters, which fit the buffer and the 128 allowed
// by IsValidEnvelopeName. The random word separates envelopes of the same pair made at the same
// instant.
std::string NewEnvelopeName(char prefix, uint32_t sender, uint32_t receiver)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t stamp = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    uint32_t random = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1) {
        // The value helps to keep names apart and needn't be secret, so a failing generator
        // doesn't fail the call.
        random = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(stamp);
    }
    char name[64];
    std::snprintf(name, sizeof name, "%c%016llX-%08X-%08X-%08X", prefix, static_cast<unsigned long long>(stamp), sender,
                  receiver, random);
    return name;
}

std::string InboxPath(uint32_t node, const std::string& name)
{
    return InboxDir(Ctx().Dir(), node) + "/" + name;
}

uint32_t ReadEnvelope(uint32_t own, const char* name, char prefix, std::string* data)
{
    // The name comes from the API's caller, so it is checked before it becomes part of a path. The
    // prefix test keeps a receipt from being unpacked as a letter and the other way round.
    if (name == nullptr || !IsValidEnvelopeName(name) || name[0] != prefix) return kVpnErrInvalidArgument;
    auto read = ReadWholeFile(InboxPath(own, name));
    if (!read) return errno == ENOENT ? kVpnErrNotFound : kVpnErrIo;
    *data = std::move(*read);
    return kVpnOk;
}

// A file whose content is of another kind than its name says is reported as corrupt, through the
// default branch.
uint32_t CodeOf(DecodeStatus status)
{
    switch (status) {
        case DecodeStatus::kOk: return kVpnOk;
        case DecodeStatus::kUnsupportedVersion: return kVpnErrUnsupportedVersion;
        default: return kVpnErrCorruptEnvelope;
    }
}

// An existing file of that name is emptied and overwritten, while a symbolic link there makes the
// open fail. A failure can leave a partly written file, which the caller has to remove.
bool WriteNewFile(const std::string& path, const std::string& data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // close stands first, so the descriptor is closed after a short write too; an error reported
    // by close counts as a failed write.
    return close(fd) == 0 && done == data.size();
}

uint32_t GetEnvelopesImpl(uint32_t kind, char*** names, uint64_t* count)
{
    if (names == nullptr || count == nullptr) return kVpnErrInvalidArgument;
    *names = nullptr;
    *count = 0;
    if (kind != kVpnEnvelopeLetters && kind != kVpnEnvelopeReceipts) return kVpnErrInvalidArgument;
    Network network;
    uint32_t own = 0;
    if (uint32_t code = Ctx().Load(&network, &own); code != kVpnOk) return code;
    auto listed = ListInbox(Ctx().Dir(), own, kind == kVpnEnvelopeLetters ? 'L' : 'R');
    if (!listed) return kVpnErrIo;
    // An empty inbox is a success with a null array and a count of 0, so there is nothing to free.
    if (listed->empty()) return kVpnOk;
    char** array = static_cast<char**>(std::calloc(listed->size(), sizeof(char*)));
    if (array == nullptr) return kVpnErrInternal;
    for (size_t i = 0; i < listed->size(); ++i) {
        array[i] = CopyText((*listed)[i]);
        if (array[i] == nullptr) {
            // On failure the copies made so far are freed here, and the caller keeps the null and
            // 0 set above.
            for (size_t j = 0; j < i; ++j) std::free(array[j]);
            std::free(array);
            return kVpnErrInternal;
        }
    }
    *names = array;
    *count = listed->size();
    return kVpnOk;
}

// Unpacking leaves an envelope in the inbox; this call is what takes it out, for letters and
// receipts alike. It doesn't go through BeginMailCall, so it gets no injected busy answer. Of two
// calls for the same name, the later one gets "not found".
CorvaneApiReturnCode RemoveEnvelopeImpl(const char* name)
{
    Network network;
    uint32_t own = 0;
    if (uint32_t code = Ctx().Load(&network, &own); code != kVpnOk) return Result(code);
    if (name == nullptr || !IsValidEnvelopeName(name)) return Result(kVpnErrInvalidArgument);
    if (unlink(InboxPath(own, name).c_str()) != 0) return Result(errno == ENOENT ? kVpnErrNotFound : kVpnErrIo);
    return Result(kVpnOk);
}

// Leaves the envelope in place, so it can be unpacked again. Attachments go to attachment-1,
// attachment-2 and so on in output_dir, so a second letter unpacked into the same directory
// overwrites the files of the first.
CorvaneApiReturnCode UnpackLetterImpl(const char* name, const char* output_dir, LetterData** letter)
{
    if (letter == nullptr) return Result(kVpnErrInvalidArgument);
    *letter = nullptr;
    Network network;
    uint32_t own = 0;
    if (uint32_t code = BeginMailCall(&network, &own); code != kVpnOk) return Result(code);
    if (output_dir == nullptr || output_dir[0] == '\0') return Result(kVpnErrInvalidArgument);
    std::string data;
    if (uint32_t code = ReadEnvelope(own, name, 'L', &data); code != kVpnOk) return Result(code);
    LetterEnvelope envelope;
    if (uint32_t code = CodeOf(DecodeLetter(data, &envelope)); code != kVpnOk) return Result(code);
    data.clear();

    auto holder = std::make_unique<LetterHolder>();
    std::string dir = output_dir;
    // A letter without attachments creates no directory.
    if (!envelope.attachments.empty() && !MakeDirs(dir)) return Result(kVpnErrIo);
    for (size_t i = 0; i < envelope.attachments.size(); ++i) {
        // Files are named by position: names come from another node and are no paths.
        std::string path = dir + "/attachment-" + std::to_string(i + 1);
        if (!WriteNewFile(path, envelope.attachments[i].contents)) {
            // Removes the finished files and then the one that failed, which may exist in part.
            // The directory stays.
            for (const auto& written : holder->paths) unlink(written.c_str());
            unlink(path.c_str());
            return Result(kVpnErrIo);
        }
        holder->paths.push_back(path);
        holder->names.push_back(std::move(envelope.attachments[i].name));
    }
    for (const auto& r : envelope.receivers) {
        holder->receiver_ids.push_back(r.id);
        holder->receiver_types.push_back(r.kind);
    }
    holder->reg_number = std::move(envelope.reg_number);
    holder->subject = std::move(envelope.subject);
    holder->message = std::move(envelope.message);
    // The pointers are taken only now, when the vectors have stopped growing: an earlier push_back
    // could have moved the strings and left the pointers dangling.
    for (auto& p : holder->paths) holder->path_ptrs.push_back(p.data());
    for (auto& n : holder->names) holder->name_ptrs.push_back(n.data());

    LetterData& out = holder->data;
    out.sender = envelope.sender;
    out.receiver_ids = holder->receiver_ids.data();
    out.receiver_types = holder->receiver_types.data();
    out.receiver_count = holder->receiver_ids.size();
    out.reg_number = holder->reg_number.data();
    out.subject = holder->subject.data();
    out.message = holder->message.data();
    out.created = envelope.created;
    out.sent = envelope.sent;
    out.attachment_paths = holder->path_ptrs.data();
    out.attachment_names = holder->name_ptrs.data();
    out.attachment_count = holder->paths.size();
    // Taken in a statement of its own, because inside the call below the holder might already have
    // been moved from when its address is read.
    LetterData* record = &holder->data;
    *letter = Letters().Add(std::move(holder), record);
    return Result(kVpnOk);
}

// Follows the same path as UnpackLetterImpl but writes no files, so a failure has nothing to undo.
CorvaneApiReturnCode UnpackReceiptImpl(const char* name, ReceiptData** receipt)
{
    if (receipt == nullptr) return Result(kVpnErrInvalidArgument);
    *receipt = nullptr;
    Network network;
    uint32_t own = 0;
    if (uint32_t code = BeginMailCall(&network, &own); code != kVpnOk) return Result(code);
    std::string data;
    if (uint32_t code = ReadEnvelope(own, name, 'R', &data); code != kVpnOk) return Result(code);
    ReceiptEnvelope envelope;
    if (uint32_t code = CodeOf(DecodeReceipt(data, &envelope)); code != kVpnOk) return Result(code);
    auto holder = std::make_unique<ReceiptHolder>();
    holder->letter_envelope = std::move(envelope.letter_envelope);
    ReceiptData& out = holder->data;
    out.sender = envelope.sender;
    out.receiver = envelope.receiver;
    out.kind = envelope.kind;
    out.letter_envelope = holder->letter_envelope.data();
    out.date = envelope.date;
    ReceiptData* record = &holder->data;
    *receipt = Receipts().Add(std::move(holder), record);
    return Result(kVpnOk);
}

// The own node may send only while its VPN runs with keys.
uint32_t CheckCanSend(const Network& network, uint32_t own, uint32_t sender)
{
    const NodeInfo* self = network.Find(own);
    // A request must name the own node as its sender. Absent keys are reported before a stopped
    // VPN when both apply.
    if (sender != own) return kVpnErrInvalidArgument;
    if (!self->keys) return kVpnErrKeysAbsent;
    if (!self->vpn) return kVpnErrVpnStopped;
    return kVpnOk;
}

// Accepts a partly filled array: calloc set the unused entries to null, and free ignores null.
void FreeNames(char** names, size_t count)
{
    for (size_t i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
}

// Writes a separate envelope into the inbox of each receiver in the network; names[i] belongs to
// receiver_ids[i]. When a later step fails, the envelopes written before it are removed again and
// the caller gets no names.
CorvaneApiReturnCode PackLetterImpl(const LetterRequest* request, char*** names, uint64_t* count)
{
    if (names == nullptr || count == nullptr) return Result(kVpnErrInvalidArgument);
    *names = nullptr;
    *count = 0;
    Network network;
    uint32_t own = 0;
    if (uint32_t code = BeginMailCall(&network, &own); code != kVpnOk) return Result(code);
    if (request == nullptr || request->receiver_count == 0 || request->receiver_ids == nullptr ||
        request->receiver_types == nullptr || (request->attachment_count > 0 && request->attachment_paths == nullptr)) {
        return Result(kVpnErrInvalidArgument);
    }
    if (uint32_t code = CheckCanSend(network, own, request->sender); code != kVpnOk) return Result(code);

    LetterEnvelope letter;
    letter.sender = request->sender;
    // Null texts are sent as empty ones, and so is a missing attachment name.
    letter.reg_number = request->reg_number ? request->reg_number : "";
    letter.subject = request->subject ? request->subject : "";
    letter.message = request->message ? request->message : "";
    letter.created = request->created;
    letter.sent = request->sent;
    // All attachments are read into memory before the first envelope is written, so a missing file
    // fails the call without leaving anything behind.
    for (uint64_t i = 0; i < request->attachment_count; ++i) {
        const char* path = request->attachment_paths[i];
        const char* name = request->attachment_names ? request->attachment_names[i] : nullptr;
        if (path == nullptr) return Result(kVpnErrInvalidArgument);
        auto contents = ReadWholeFile(path);
        if (!contents) return Result(kVpnErrIo);
        letter.attachments.push_back({name ? name : "", std::move(*contents)});
    }

    const uint64_t receivers = request->receiver_count;
    // Zeroed, so that fail can free the array at whatever point the loop stops.
    char** out = static_cast<char**>(std::calloc(receivers, sizeof(char*)));
    if (out == nullptr) return Result(kVpnErrInternal);
    std::vector<std::string> written;
    auto fail = [&](uint32_t code) {
        for (const auto& path : written) unlink(path.c_str());
        FreeNames(out, receivers);
        return Result(code);
    };
    for (uint64_t i = 0; i < receivers; ++i) {
        const uint32_t to = request->receiver_ids[i];
        std::string name;
        // A receiver outside the network doesn't fail the call, even when it is the only one.
        if (network.Find(to) != nullptr) {
            // The addressee comes first; other hidden receivers are left out of its copy.
            letter.receiver = to;
            letter.receivers.assign(1, {to, request->receiver_types[i]});
            for (uint64_t j = 0; j < receivers; ++j) {
                // With receivers A and B and a hidden C, A's copy lists A, B; B's lists B, A; and
                // C's lists C, A, B, so no one but C learns of C. The middle test keeps an
                // addressee given twice from appearing again in its own copy.
                if (j == i || request->receiver_ids[j] == to || request->receiver_types[j] == kVpnRecipientHidden)
                    continue;
                letter.receivers.push_back({request->receiver_ids[j], request->receiver_types[j]});
            }
            std::string data = EncodeLetter(letter);
            // Header and hash alone take 56 bytes, so an empty result can't be an envelope.
            if (data.empty()) return fail(kVpnErrInternal);
            name = NewEnvelopeName('L', letter.sender, to);
            std::string path = InboxPath(to, name);
            // The file gets its envelope name when it is complete, so a receiver listing its inbox
            // at this moment doesn't see half a letter.
            if (!WriteFileAtomically(path, data, 0600)) return fail(kVpnErrIo);
            written.push_back(path);
        }
        out[i] = CopyText(name); // empty: the receiver is not in the network
        if (out[i] == nullptr) return fail(kVpnErrInternal);
    }
    *names = out;
    *count = receivers;
    return Result(kVpnOk);
}

// There is a single receiver here, so one that is not in the network is an error, unlike in
// PackLetterImpl.
CorvaneApiReturnCode PackReceiptImpl(const ReceiptRequest* request, char** name)
{
    if (name == nullptr) return Result(kVpnErrInvalidArgument);
    *name = nullptr;
    Network network;
    uint32_t own = 0;
    if (uint32_t code = BeginMailCall(&network, &own); code != kVpnOk) return Result(code);
    if (request == nullptr) return Result(kVpnErrInvalidArgument);
    if (uint32_t code = CheckCanSend(network, own, request->sender); code != kVpnOk) return Result(code);
    if (network.Find(request->receiver) == nullptr) return Result(kVpnErrNotFound);
    ReceiptEnvelope receipt;
    receipt.sender = request->sender;
    receipt.receiver = request->receiver;
    receipt.kind = request->kind;
    receipt.letter_envelope = request->letter_envelope ? request->letter_envelope : "";
    receipt.date = request->date;
    std::string data = EncodeReceipt(receipt);
    if (data.empty()) return Result(kVpnErrInternal);
    std::string envelope = NewEnvelopeName('R', receipt.sender, receipt.receiver);
    if (!WriteFileAtomically(InboxPath(receipt.receiver, envelope), data, 0600)) return Result(kVpnErrIo);
    *name = CopyText(envelope);
    return Result(*name != nullptr ? kVpnOk : kVpnErrInternal);
}

// Frees the record and the texts it points to; unpacked attachment files stay on disk.
void FreeLetterImpl(LetterData* letter)
{
    if (letter != nullptr) Letters().Release(letter);
}

void FreeReceiptImpl(ReceiptData* receipt)
{
    if (receipt != nullptr) Receipts().Release(receipt);
}

// ---- Encryption table -------------------------------------------------------

// The key of the own node; only the own node's key is known to its library.
uint32_t OwnKey(uint32_t node_id, uint32_t wrong_node_code, std::vector<uint8_t>* key)
{
    Network network;
    uint32_t own = 0;
    if (uint32_t code = Ctx().Load(&network, &own); code != kVpnOk) return code;
    // The caller picks the code for a foreign node: encrypting reports a wrong argument,
    // decrypting a failed decryption.
    if (node_id != own) return wrong_node_code;
    if (!network.Find(own)->keys) return kVpnErrKeysAbsent;
    auto read = ReadKey(Ctx().Dir(), own);
    if (!read) {
        struct stat st {};
        // A key file that is there but was refused by ReadKey, for its size or mode for instance,
        // is left alone and reported. A new key is made only when none exists, because replacing
        // one would make earlier data undecryptable.
        if (lstat(KeyFile(Ctx().Dir(), own).c_str(), &st) == 0 || errno != ENOENT) return kVpnErrKeysAbsent;
        DirLock lock(Ctx().Dir());
        // PrepareNodeFiles looks for the key again under the lock. If another process has made one
        // meanwhile, that one is kept, and both end up reading the same key.
        if (!lock.Locked() || !PrepareNodeFiles(Ctx().Dir(), own)) return kVpnErrKeysAbsent;
        read = ReadKey(Ctx().Dir(), own);
        if (!read) return kVpnErrKeysAbsent;
    }
    *key = std::move(*read);
    return kVpnOk;
}

std::string Bytes(const EncryptionData* data)
{
    if (data == nullptr || data->data == nullptr || data->size == 0) return {};
    return std::string(reinterpret_cast<const char*>(data->data), static_cast<size_t>(data->size));
}

// A null pointer is fine as long as the size is 0, which stands for empty input; Bytes turns that
// into an empty string.
bool ValidInput(const EncryptionData* data)
{
    return data != nullptr && (data->data != nullptr || data->size == 0);
}

// Regular file's contents and permission bits.
uint32_t ReadRegularFile(const char* path, std::string* contents, mode_t* mode)
{
    // The outputs are set on success alone. Directories, pipes and devices are refused, since
    // reading some of them would not come to an end. The mode is returned so that the caller can
    // give it to the file that replaces this one.
    if (path == nullptr || path[0] == '\0') return kVpnErrInvalidArgument;
    struct stat st {};
    if (stat(path, &st) != 0) return errno == ENOENT ? kVpnErrNotFound : kVpnErrIo;
    if (!S_ISREG(st.st_mode)) return kVpnErrInvalidArgument;
    auto read = ReadWholeFile(path);
    if (!read) return kVpnErrIo;
    *contents = std::move(*read);
    *mode = st.st_mode & 07777;
    return kVpnOk;
}

// Replaces the file by its cipher in place. The file holds nothing but the cipher, so the caller
// must keep the crypt_data handed out here and pass it to DecryptFile later.
CorvaneApiReturnCode EncryptFileImpl(uint32_t node_id, const char* path, EncryptionBlob** crypt_data)
{
    if (crypt_data == nullptr) return Result(kVpnErrInvalidArgument);
    *crypt_data = nullptr;
    std::vector<uint8_t> key;
    if (uint32_t code = OwnKey(node_id, kVpnErrInvalidArgument, &key); code != kVpnOk) return Result(code);
    std::string plain;
    mode_t mode = 0600;
    if (uint32_t code = ReadRegularFile(path, &plain, &mode); code != kVpnOk) return Result(code);
    auto sealed = Encrypt(key, node_id, CryptPurpose::kFile, plain);
    if (!sealed) return Result(kVpnErrInternal);
    // The disk is first touched here, after encryption has succeeded; if the write fails, the
    // plain file is still as it was.
    if (!WriteFileAtomically(path, sealed->cipher, mode)) return Result(kVpnErrIo);
    *crypt_data = HandOutBlob(sealed->crypt_data);
    return Result(kVpnOk);
}

// The file is replaced only when decryption has given a result, so after a failure it still holds
// the cipher and the call can be repeated with other crypt_data.
CorvaneApiReturnCode DecryptFileImpl(uint32_t node_id, const char* path, const EncryptionData* crypt_data)
{
    if (!ValidInput(crypt_data)) return Result(kVpnErrInvalidArgument);
    std::vector<uint8_t> key;
    if (uint32_t code = OwnKey(node_id, kVpnErrDecryption, &key); code != kVpnOk) return Result(code);
    std::string cipher;
    mode_t mode = 0600;
    if (uint32_t code = ReadRegularFile(path, &cipher, &mode); code != kVpnOk) return Result(code);
    auto plain = Decrypt(key, node_id, CryptPurpose::kFile, cipher, Bytes(crypt_data));
    if (!plain) return Result(kVpnErrDecryption);
    if (!WriteFileAtomically(path, *plain, mode)) return Result(kVpnErrIo);
    return Result(kVpnOk);
}

// Hands out two separate blobs on success; each has to be released with its own FreeBlob call.
CorvaneApiReturnCode EncryptTextImpl(uint32_t node_id, const EncryptionData* text, EncryptionBlob** cipher,
                                     EncryptionBlob** crypt_data)
{
    if (cipher == nullptr || crypt_data == nullptr || !ValidInput(text)) return Result(kVpnErrInvalidArgument);
    *cipher = nullptr;
    *crypt_data = nullptr;
    std::vector<uint8_t> key;
    if (uint32_t code = OwnKey(node_id, kVpnErrInvalidArgument, &key); code != kVpnOk) return Result(code);
    auto sealed = Encrypt(key, node_id, CryptPurpose::kText, Bytes(text));
    if (!sealed) return Result(kVpnErrInternal);
    *cipher = HandOutBlob(sealed->cipher);
    *crypt_data = HandOutBlob(sealed->crypt_data);
    return Result(kVpnOk);
}

// The result is a blob with a size and no NUL after it, so it must not be read as a C string.
CorvaneApiReturnCode DecryptTextImpl(uint32_t node_id, const EncryptionData* cipher, EncryptionBlob** text,
                                     const EncryptionData* crypt_data)
{
    if (text == nullptr || !ValidInput(cipher) || !ValidInput(crypt_data)) return Result(kVpnErrInvalidArgument);
    *text = nullptr;
    std::vector<uint8_t> key;
    if (uint32_t code = OwnKey(node_id, kVpnErrDecryption, &key); code != kVpnOk) return Result(code);
    auto plain = Decrypt(key, node_id, CryptPurpose::kText, Bytes(cipher), Bytes(crypt_data));
    if (!plain) return Result(kVpnErrDecryption);
    *text = HandOutBlob(*plain);
    return Result(kVpnOk);
}

void FreeBlobImpl(EncryptionBlob* blob)
{
    if (blob != nullptr) Blobs().Release(blob);
}

VpnApi MakeVpnApi()
{
    // Starts with all members null, so an entry not assigned below would be null instead of a
    // stray address.
    VpnApi api{};
    api.GetVpnState = GetVpnStateImpl;
    api.GetNodesList = GetNodesListImpl;
    api.GetOwnNodeInfo = GetOwnNodeInfoImpl;
    api.FreeNodes = FreeNodesImpl;
    api.SubscribeToEvents = SubscribeImpl;
    api.UnsubscribeFromEvents = UnsubscribeImpl;
    return api;
}

const VpnApi kVpnApi = MakeVpnApi();
// This table and the next are filled by position, so their order must match the declarations in
// vpn_api.h. Functions of the same type swapped here would still compile.
const OrvkCorvaneApi kCorvaneApi{GetEnvelopesImpl, RemoveEnvelopeImpl, UnpackLetterImpl, UnpackReceiptImpl,
                                 PackLetterImpl,   PackReceiptImpl,    FreeLetterImpl,   FreeReceiptImpl};
const EncryptionApi kEncryptionApi{EncryptFileImpl, DecryptFileImpl, EncryptTextImpl, DecryptTextImpl, FreeBlobImpl};

} // namespace
} // namespace cv::vpnsim

// The tables are never written through; callers take them as non-const.
VPN_EXPORT VpnApi* GetVpnApi()
{
    // Builds the Context now, so the environment is read and a default network created when the
    // program asks for a table, not in the middle of a later call.
    cv::vpnsim::Ctx();
    return const_cast<VpnApi*>(&cv::vpnsim::kVpnApi);
}

VPN_EXPORT OrvkCorvaneApi* GetCorvaneApi()
{
    cv::vpnsim::Ctx();
    return const_cast<OrvkCorvaneApi*>(&cv::vpnsim::kCorvaneApi);
}

VPN_EXPORT EncryptionApi* GetEncryptionApi()
{
    cv::vpnsim::Ctx();
    return const_cast<EncryptionApi*>(&cv::vpnsim::kEncryptionApi);
}

VPN_EXPORT int32_t GetCorvaneApiVersion()
{
    return 1;
}
