/*
 * Binds the entries of the bridge library at run time in two stages: open() loads it and resolves
 * the version and call entries, and bindEvents() later resolves the event entries through the kept
 * handle. Both go through Bind, which turns a symbol name into a typed pointer. A handle set by
 * open() means that the first stage succeeded.
 */
#include "api/bridge_entries.h"

#include <dlfcn.h>

#include <type_traits>

#include "corvane_bridge.h"

namespace cvgui {

static_assert(sizeof(BridgeEntries::EventLoop) == sizeof(CorvaneEventLoop));
// dlsym returns an untyped pointer, so a signature that differs from the bridge header would go
// unnoticed at the cast; these checks stop the build instead.
static_assert(std::is_same_v<BridgeEntries::Call, decltype(&corvane_api_call)>);
static_assert(std::is_same_v<BridgeEntries::EventsSubscribe, decltype(&corvane_events_subscribe)>);
static_assert(std::is_same_v<BridgeEntries::EventsExecute, decltype(&corvane_events_execute)>);

namespace {

template <typename T>
bool Bind(void* handle, const char* name, T& slot, QString* error)
{
    ::dlerror();
    // The dlerror() call before this drops any older error, so the text read below belongs to this
    // lookup.
    slot = reinterpret_cast<T>(::dlsym(handle, name));
    if (slot != nullptr) return true;
    const char* text = ::dlerror();
    if (error != nullptr)
        *error = text != nullptr ? QString::fromLocal8Bit(text)
                                 : QStringLiteral("%1: undefined symbol").arg(QLatin1String(name));
    return false;
}

} // namespace

BridgeEntries BridgeEntries::open(const QString& libraryPath, QString* error)
{
    BridgeEntries entries;
    // RTLD_NOW makes unresolved functions fail here rather than at a later call.
    void* handle = ::dlopen(libraryPath.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error != nullptr) *error = QString::fromLocal8Bit(::dlerror());
        return entries;
    }
    if (!Bind(handle, "corvane_api_version", entries.version, error) ||
        !Bind(handle, "corvane_api_call", entries.call, error)) {
        entries.version = nullptr;
        entries.call = nullptr;
        return entries; // the library stays open: nothing else may unload it
    }
    entries.handle = handle;
    // A missing symbol leaves setTimeouts null and is not reported, so test it before use.
    Bind(handle, "corvane_bridge_set_timeouts", entries.setTimeouts, nullptr);
    return entries;
}

bool BridgeEntries::bindEvents(QString* error)
{
    if (handle == nullptr) {
        // Entries given directly (a stand-in of the library).
        const bool complete = eventsInit && eventsSubscribe && eventsUnsubscribe && eventsExecute;
        if (!complete && error != nullptr) *error = QStringLiteral("event entries missing");
        return complete;
    }
    // Locals keep the members unchanged when a later lookup fails.
    EventsInit init = nullptr;
    EventsSubscribe subscribe = nullptr;
    EventsUnsubscribe unsubscribe = nullptr;
    EventsExecute execute = nullptr;
    if (!Bind(handle, "corvane_events_init", init, error) ||
        !Bind(handle, "corvane_events_subscribe", subscribe, error) ||
        !Bind(handle, "corvane_events_unsubscribe", unsubscribe, error) ||
        !Bind(handle, "corvane_events_execute", execute, error)) {
        return false;
    }
    eventsInit = init;
    eventsSubscribe = subscribe;
    eventsUnsubscribe = unsubscribe;
    eventsExecute = execute;
    return true;
}

} // namespace cvgui
