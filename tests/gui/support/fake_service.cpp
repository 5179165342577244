/*
 * Answers the bridge's entries inside the test process. The constructor resets the shared event
 * state, fills an entry table and installs it, so a GUI call lands in entryCall, which records it
 * and runs the handler stored for its method. Events go the other way: emitEvent posts an
 * allocated item through the function that init stored, and the execute entry later frees it and
 * runs the callback. The entries share file-level state, so only one fake can be in use at a time.
 */
#include "fake_service.h"

#include "api/native_events.h"

#include <QTest>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace cvtest {
namespace {

// entryCall is static and gets no object, so it finds the fake here; null while no fake lives, and
// calls then fail with 0.
FakeService* g_current = nullptr;

// The bridge's event state; posting may come from any thread.
struct EventState {
    std::mutex mutex;
    cvgui::BridgeEntries::PostItem post = nullptr;
    bool subscribed = false;
    std::int64_t port = 0;
    std::int64_t handlerId = 0;
    cvgui::BridgeEntries::EventCallback callback = nullptr;
};
EventState g_events;
// Counts on through the whole process; each fake subtracts the value it found at construction.
std::atomic<std::size_t> g_executed{0};
std::atomic<bool> g_failInit{false};
std::atomic<bool> g_failSubscribe{false};

// One posted event, freed by execute.
struct Item {
    std::int32_t type;
    std::int32_t value;
    cvgui::BridgeEntries::EventCallback callback;
};

std::int64_t EntryVersion()
{
    return 10300;
}

std::intptr_t EntryEventsInit(const cvgui::BridgeEntries::EventLoop* loop)
{
    // Nonzero means failure here, while subscribe and unsubscribe report failure as 0. The size
    // check keeps postItem from being read out of a smaller struct.
    if (g_failInit || loop == nullptr || loop->structSize < sizeof(cvgui::BridgeEntries::EventLoop)) return 1;
    std::lock_guard lock(g_events.mutex);
    g_events.post = loop->postItem;
    return 0;
}

std::int8_t EntryEventsSubscribe(std::int64_t port, std::int64_t handlerId,
                                 cvgui::BridgeEntries::EventCallback callback)
{
    if (g_failSubscribe || callback == nullptr) return 0;
    std::lock_guard lock(g_events.mutex);
    if (g_events.post == nullptr) return 0;
    g_events.subscribed = true;
    g_events.port = port;
    g_events.handlerId = handlerId;
    g_events.callback = callback;
    return 1;
}

std::int8_t EntryEventsUnsubscribe(std::int64_t handlerId)
{
    std::lock_guard lock(g_events.mutex);
    // A different id leaves the subscription in place. On success the port and id stay stored, so
    // subscribedPort() still tells the last one.
    if (!g_events.subscribed || g_events.handlerId != handlerId) return 0;
    g_events.subscribed = false;
    return 1;
}

void EntryEventsExecute(void* item)
{
    auto* event = static_cast<Item*>(item);
    // Copied out so that the item is already freed when the callback runs; counting first lets the
    // callback see its own event in executed().
    const Item copy = *event;
    std::free(event);
    ++g_executed;
    copy.callback(copy.type, copy.value);
}

} // namespace

FakeService::FakeService(bool startEvents)
{
    {
        // The inner block ends before ensureStarted(), because the init and subscribe entries lock
        // this same mutex and would deadlock under it.
        std::lock_guard lock(g_events.mutex);
        g_events.post = nullptr;
        g_events.subscribed = false;
        g_events.port = 0;
        g_events.handlerId = 0;
        g_events.callback = nullptr;
    }
    g_failInit = false;
    g_failSubscribe = false;
    executedBefore_ = g_executed;
    cvgui::BridgeEntries entries;
    entries.version = &EntryVersion;
    entries.call = &FakeService::entryCall;
    entries.eventsInit = &EntryEventsInit;
    entries.eventsSubscribe = &EntryEventsSubscribe;
    entries.eventsUnsubscribe = &EntryEventsUnsubscribe;
    entries.eventsExecute = &EntryEventsExecute;
    native_ = std::make_unique<cvgui::CorvaneApiNative>(entries);
    override_ = std::make_unique<cvgui::ScopedNativeOverride>(*native_);
    g_current = this;
    if (startEvents) native_->events().ensureStarted();
}

FakeService::~FakeService()
{
    g_current = nullptr;
    override_.reset();
    native_.reset(); // its port hands undelivered items back to be freed
    // Locked only after the binding is gone: an unsubscribe during its teardown takes the same
    // mutex.
    std::lock_guard lock(g_events.mutex);
    g_events.subscribed = false;
    g_events.post = nullptr;
}

std::uint8_t FakeService::entryCall(const char* method, std::uint64_t requestLength, const std::uint8_t* request,
                                    std::uint64_t* responseLength, std::uint8_t** response)
{
    FakeService* self = g_current;
    if (self == nullptr || method == nullptr) return 0;
    if (requestLength > 0 && request == nullptr) return 0;
    Call call;
    call.method = method;
    // A null pointer leaves the request as nullopt, while a valid pointer with length 0 records an
    // empty string.
    if (request != nullptr) call.request = std::string(reinterpret_cast<const char*>(request), requestLength);
    call.wantedResponse = responseLength != nullptr && response != nullptr;
    // Recorded before the lookup, so calls to methods without a handler show up too.
    self->calls_.push_back(call);

    const auto it = self->handlers_.find(call.method);
    if (it == self->handlers_.end()) return 0;
    const Answer answer = it->second(call);
    // An empty answer, such as a message with no fields set, leaves both outputs untouched.
    // Otherwise the buffer passes to the caller, and reportedLength changes only the number told:
    // 5 bytes may be reported as 9.
    if (call.wantedResponse && !answer.bytes.empty()) {
        auto* bytes = static_cast<std::uint8_t*>(std::malloc(answer.bytes.size()));
        std::memcpy(bytes, answer.bytes.data(), answer.bytes.size());
        *response = bytes;
        *responseLength = answer.reportedLength.value_or(answer.bytes.size());
    }
    return answer.result;
}

void FakeService::onRaw(const std::string& method, RawHandler handler)
{
    handlers_[method] = std::move(handler);
}

void FakeService::succeed(const std::string& method)
{
    onRaw(method, [](const Call&) { return Answer{1, {}, std::nullopt}; });
}

void FakeService::fail(const std::string& method)
{
    onRaw(method, [](const Call&) { return Answer{0, {}, std::nullopt}; });
}

void FakeService::clearHandlers()
{
    handlers_.clear();
}

std::vector<FakeService::Call> FakeService::calls() const
{
    return calls_;
}

std::vector<std::string> FakeService::methods() const
{
    std::vector<std::string> names;
    for (const Call& call : calls_) names.push_back(call.method);
    return names;
}

std::size_t FakeService::count(const std::string& method) const
{
    std::size_t n = 0;
    for (const Call& call : calls_) n += call.method == method ? 1 : 0;
    return n;
}

void FakeService::clearCalls()
{
    calls_.clear();
}

bool FakeService::eventsInited() const
{
    std::lock_guard lock(g_events.mutex);
    return g_events.post != nullptr;
}

bool FakeService::eventsSubscribed() const
{
    std::lock_guard lock(g_events.mutex);
    return g_events.subscribed;
}

std::int64_t FakeService::subscribedPort() const
{
    std::lock_guard lock(g_events.mutex);
    return g_events.port;
}

std::int64_t FakeService::subscribedHandlerId() const
{
    std::lock_guard lock(g_events.mutex);
    return g_events.handlerId;
}

bool FakeService::emitEvent(int eventType, int value)
{
    // Held across the post, so no unsubscribe can slip in after the check.
    std::lock_guard lock(g_events.mutex);
    if (!g_events.subscribed || g_events.post == nullptr) return false;
    auto* item = static_cast<Item*>(std::malloc(sizeof(Item)));
    *item = Item{eventType, value, g_events.callback};
    // Nonzero means the port took the item and execute will free it; on 0 it still belongs to this
    // function.
    if (g_events.post(g_events.port, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(item))) == 0) {
        std::free(item);
        return false;
    }
    return true;
}

void FakeService::failEventsInit(bool fail)
{
    g_failInit = fail;
}

void FakeService::failEventsSubscribe(bool fail)
{
    g_failSubscribe = fail;
}

std::size_t FakeService::executed() const
{
    return g_executed - executedBefore_;
}

bool FakeService::waitForDeliveries(std::size_t count, int timeoutMs)
{
    // The count is a total since construction: after waiting for 2 and emitting one more, wait for
    // 3.
    return QTest::qWaitFor([&] { return executed() >= count; }, timeoutMs);
}

} // namespace cvtest
