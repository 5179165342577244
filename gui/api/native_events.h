// Service events on the GUI thread. The bridge posts each event as a 64-bit
// item through EventPort (a QObject on the GUI thread); the port hands it back
// to the bridge's execute entry, which calls our callback, which calls every
// listener in subscription order.
#pragma once

#include <QEvent>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api/bridge_entries.h"

namespace cvgui {

// (event type, value), both as the service sent them.
using EventListener = std::function<void(int eventType, int value)>;

// The one table of listeners, keyed by owner, in subscription order.
// Delivery walks a snapshot: a listener removed during a delivery is not
// called again, one added during it is called from the next event on.
class EventListeners {
public:
    // Stores the listener; an owner already present keeps its place and gets
    // the new listener.
    static void subscribe(const void* owner, EventListener listener);
    static void unsubscribe(const void* owner);
    static bool contains(const void* owner);
    static std::size_t size();
    // Calls every listener; a listener that throws is logged and skipped.
    static void deliver(int eventType, int value);
};

// Receives the bridge's posted items on the thread it lives on.
class EventPort : public QObject {
    Q_OBJECT
public:
    EventPort(std::int64_t number, BridgeEntries::EventsExecute execute);
    ~EventPort() override;

    std::int64_t number() const { return number_; }
    // The post entry given to the bridge: thread-safe; 0 when no port of that
    // number exists.
    static std::int8_t post(std::int64_t port, std::int64_t item);

protected:
    bool event(QEvent* event) override;

private:
    std::int64_t number_;
    BridgeEntries::EventsExecute execute_;
};

// Event delivery over one library: initialised and registered with the
// bridge at the first subscription or unsubscription, never withdrawn.
class NativeEventDelivery {
public:
    explicit NativeEventDelivery(BridgeEntries entries);
    ~NativeEventDelivery();

    // Runs the creation once; false (logged) when the bridge refused, in which
    // case the next call tries again.
    bool ensureStarted();
    bool isStarted() const { return port_ != nullptr; }
    std::int64_t portNumber() const;
    // The handler id registered with the bridge: one number for the process.
    static std::int64_t handlerId();

private:
    BridgeEntries entries_;
    std::unique_ptr<EventPort> port_;
};

} // namespace cvgui
