// The entries of libcorvane.so as the GUI binds them, by name, at run time.
#pragma once

#include <QString>

#include <cstdint>

namespace cvgui {

struct BridgeEntries {
    using Version = std::int64_t (*)();
    using Call = std::uint8_t (*)(const char* method, std::uint64_t requestLength, const std::uint8_t* request,
                                  std::uint64_t* responseLength, std::uint8_t** response);
    using PostItem = std::int8_t (*)(std::int64_t port, std::int64_t item);
    // The loop the bridge posts into; the same layout as the bridge's CorvaneEventLoop.
    struct EventLoop {
        std::uint32_t structSize;
        PostItem postItem;
    };
    using EventsInit = std::intptr_t (*)(const EventLoop* loop);
    using EventCallback = void (*)(std::int32_t eventType, std::int32_t value);
    using EventsSubscribe = std::int8_t (*)(std::int64_t port, std::int64_t handlerId, EventCallback callback);
    using EventsUnsubscribe = std::int8_t (*)(std::int64_t handlerId);
    using EventsExecute = void (*)(void* item);
    using SetTimeouts = void (*)(std::uint32_t callMs, std::uint32_t startMs);

    void* handle = nullptr; // of the opened library; null for entries given directly
    Version version = nullptr;
    Call call = nullptr;
    // Looked up when event delivery starts.
    EventsInit eventsInit = nullptr;
    EventsSubscribe eventsSubscribe = nullptr;
    EventsUnsubscribe eventsUnsubscribe = nullptr;
    EventsExecute eventsExecute = nullptr;
    SetTimeouts setTimeouts = nullptr; // optional, for tests

    // Opens the library and binds the version and call entries. On failure
    // `error` says why and both entries are left null.
    static BridgeEntries open(const QString& libraryPath, QString* error);
    // Binds the four event entries of an opened library; false with `error`
    // naming the first missing one.
    bool bindEvents(QString* error);
};

} // namespace cvgui
