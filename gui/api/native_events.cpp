/*
 * Moves events from the bridge's threads to the listeners through Qt's event queue. The bridge
 * posts an item to a port number; EventPort::post queues it, and the port's event loop runs it
 * through the bridge, which calls OnNativeEvent and so EventListeners::deliver. Nothing arrives
 * until ensureStarted has succeeded. The port map is guarded by a mutex, while the listener table
 * has no lock and must be used on the event loop's thread only.
 */
#include "api/native_events.h"

#include <QCoreApplication>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>

#include "tools/log.h"

namespace cvgui {
namespace {

// Shared between the table and the snapshots of running deliveries; alive tells a snapshot that
// the owner has since left.
struct Entry {
    const void* owner;
    EventListener listener;
    bool alive = true;
};

std::vector<std::shared_ptr<Entry>>& Table()
{
    static std::vector<std::shared_ptr<Entry>> table;
    return table;
}

Logger EventsLog()
{
    return Log::getByClassName(QStringLiteral("NativeEventDelivery"));
}

// Ports by number, for the bridge's threads.
std::mutex g_portsMutex;
std::map<std::int64_t, EventPort*>& Ports()
{
    static std::map<std::int64_t, EventPort*> ports;
    return ports;
}
std::atomic<std::int64_t> g_nextPort{1};

// Set while an item that will never be delivered is handed back to the
// bridge only to be freed.
thread_local bool t_discarding = false;

void OnNativeEvent(std::int32_t eventType, std::int32_t value)
{
    if (t_discarding) return;
    EventListeners::deliver(eventType, value);
}

QEvent::Type ItemEventType()
{
    // Registered once and kept, so posting and receiving compare the same number.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class ItemEvent : public QEvent {
public:
    ItemEvent(std::int64_t item, BridgeEntries::EventsExecute execute)
        : QEvent(ItemEventType()), item_(item), execute_(execute)
    {
    }
    ~ItemEvent() override
    {
        // Dropped with its port: the bridge still frees the item.
        if (item_ != 0) {
            t_discarding = true;
            execute_(reinterpret_cast<void*>(static_cast<std::intptr_t>(item_)));
            t_discarding = false;
        }
    }
    void execute()
    {
        // Cleared before the call because Qt deletes the event after delivery, and the destructor
        // would otherwise run the item a second time.
        const std::int64_t item = item_;
        item_ = 0;
        execute_(reinterpret_cast<void*>(static_cast<std::intptr_t>(item)));
    }

private:
    std::int64_t item_;
    BridgeEntries::EventsExecute execute_;
};

} // namespace

// A second subscription of the same owner takes over the old place in the order. The old entry is
// marked dead, so a delivery in progress skips it.
void EventListeners::subscribe(const void* owner, EventListener listener)
{
    auto entry = std::make_shared<Entry>(Entry{owner, std::move(listener)});
    for (auto& existing : Table()) {
        if (existing->owner == owner) {
            existing->alive = false;
            existing = std::move(entry);
            return;
        }
    }
    Table().push_back(std::move(entry));
}

void EventListeners::unsubscribe(const void* owner)
{
    auto& table = Table();
    for (auto it = table.begin(); it != table.end(); ++it) {
        if ((*it)->owner == owner) {
            (*it)->alive = false;
            table.erase(it);
            return;
        }
    }
}

bool EventListeners::contains(const void* owner)
{
    for (const auto& entry : Table()) {
        if (entry->owner == owner) return true;
    }
    return false;
}

std::size_t EventListeners::size()
{
    return Table().size();
}

void EventListeners::deliver(int eventType, int value)
{
    // Listeners may subscribe or unsubscribe while being called, so the loop walks a copy. If the
    // first of three removes the second, the second is skipped and the third still called; a
    // listener added meanwhile starts with the next event.
    const std::vector<std::shared_ptr<Entry>> snapshot = Table();
    for (const auto& entry : snapshot) {
        if (!entry->alive) continue;
        // An exception must neither keep later listeners from the event nor travel up through the
        // bridge that made the call.
        try {
            entry->listener(eventType, value);
        } catch (const std::exception& e) {
            EventsLog().error(QStringLiteral("Listener failed on event %1 (%2): %3")
                                  .arg(eventType)
                                  .arg(value)
                                  .arg(QString::fromUtf8(e.what())));
        } catch (...) {
            EventsLog().error(QStringLiteral("Listener failed on event %1 (%2)").arg(eventType).arg(value));
        }
    }
}

EventPort::EventPort(std::int64_t number, BridgeEntries::EventsExecute execute) : number_(number), execute_(execute)
{
    std::lock_guard lock(g_portsMutex);
    Ports()[number_] = this;
}

// Once the number is erased, post finds no port and returns 0. Events already queued are then
// deleted by the QObject destructor, which frees their items.
EventPort::~EventPort()
{
    std::lock_guard lock(g_portsMutex);
    Ports().erase(number_);
}

std::int8_t EventPort::post(std::int64_t port, std::int64_t item)
{
    // Held until the event is posted, so the port cannot be destroyed between lookup and use. A
    // result of 1 means the queued event now owns the item.
    std::lock_guard lock(g_portsMutex);
    const auto it = Ports().find(port);
    // No loop left to run it: the bridge keeps the item.
    if (it == Ports().end() || item == 0 || QCoreApplication::instance() == nullptr) return 0;
    QCoreApplication::postEvent(it->second, new ItemEvent(item, it->second->execute_));
    return 1;
}

bool EventPort::event(QEvent* event)
{
    if (event->type() != ItemEventType()) return QObject::event(event);
    static_cast<ItemEvent*>(event)->execute();
    return true;
}

NativeEventDelivery::NativeEventDelivery(BridgeEntries entries) : entries_(entries) {}

NativeEventDelivery::~NativeEventDelivery() = default;

std::int64_t NativeEventDelivery::portNumber() const
{
    // Numbering starts at 1, so 0 cannot be mistaken for a port.
    return port_ ? port_->number() : 0;
}

std::int64_t NativeEventDelivery::handlerId()
{
    // The handler's address serves as its id, so it is the same for every instance in the process.
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&OnNativeEvent));
}

// Can be called repeatedly: after a success it returns at once, and after a failure port_ is still
// empty, so the next call tries all steps again.
bool NativeEventDelivery::ensureStarted()
{
    if (port_) return true;
    if (entries_.call == nullptr) return false;
    QString error;
    if (!entries_.bindEvents(&error)) {
        EventsLog().error(QStringLiteral("Failed to bind native events: ") + error);
        return false;
    }
    const BridgeEntries::EventLoop loop{sizeof(BridgeEntries::EventLoop), &EventPort::post};
    // Here 0 means success, whereas for eventsSubscribe below 0 means failure.
    if (entries_.eventsInit(&loop) != 0) {
        EventsLog().error(QStringLiteral("Failed to initialise the native events API"));
        return false;
    }
    // The port must be registered before subscribing, since an event may come from another thread
    // at once and would find no port. If subscribing fails, the local pointer removes it again;
    // the next attempt takes a new number, 2 after 1.
    auto port = std::make_unique<EventPort>(g_nextPort.fetch_add(1), entries_.eventsExecute);
    if (entries_.eventsSubscribe(port->number(), handlerId(), &OnNativeEvent) == 0) {
        EventsLog().error(QStringLiteral("Failed to subscribe to native events"));
        return false;
    }
    port_ = std::move(port);
    return true;
}

} // namespace cvgui
