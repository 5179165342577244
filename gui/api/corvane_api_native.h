// The binding to libcorvane.so and the call path: one synchronous bridge
// call per service method, with request and response as protobuf wire bytes
// in buffers of the C allocator.
#pragma once

#include <google/protobuf/message_lite.h>

#include <QString>

#include <memory>
#include <optional>

#include "api/bridge_entries.h"

namespace cvgui {

class NativeEventDelivery;

class CorvaneApiNative {
public:
    // Opens the library; when it or an entry is missing, prints
    // "Failed to load Corvane API library: <error>" on standard output and
    // every call fails.
    static std::unique_ptr<CorvaneApiNative> load(const QString& libraryPath);
    // Over entries given directly (a stand-in of the library in tests).
    explicit CorvaneApiNative(BridgeEntries entries);
    ~CorvaneApiNative();
    CorvaneApiNative(const CorvaneApiNative&) = delete;
    CorvaneApiNative& operator=(const CorvaneApiNative&) = delete;

    // "<directory of the executable, links resolved>/lib/libcorvane.so".
    static QString defaultLibraryPath();

    bool isLoaded() const { return entries_.call != nullptr; }
    const BridgeEntries& entries() const { return entries_; }
    // The bridge's version number; 0 without the library.
    std::int64_t version() const;

    // A request and no response: true when the bridge answered 1.
    bool callWithRequest(const char* method, const google::protobuf::MessageLite& request);
    // No request, a response of type T: nothing when the call failed or the
    // answer is empty or does not parse.
    template <typename T>
    std::optional<T> callWithResponse(const char* method)
    {
        T response;
        if (!callRaw(method, nullptr, &response)) return std::nullopt;
        return response;
    }
    template <typename T>
    std::optional<T> callWithRequestAndResponse(const char* method, const google::protobuf::MessageLite& request)
    {
        T response;
        if (!callRaw(method, &request, &response)) return std::nullopt;
        return response;
    }
    // "StopCore": neither request nor response.
    bool call();

    // Event delivery over this library's event entries (bound on first use).
    NativeEventDelivery& events();

private:
    bool callRaw(const char* method, const google::protobuf::MessageLite* request,
                 google::protobuf::MessageLite* response);

    BridgeEntries entries_;
    std::unique_ptr<NativeEventDelivery> events_;
};

// The process-wide binding, loaded from defaultLibraryPath() at first use and
// kept for the life of the process, unless a test put another in its place.
CorvaneApiNative& corvaneApiNative();

// Puts `native` in place of the process-wide binding while it lives.
class ScopedNativeOverride {
public:
    explicit ScopedNativeOverride(CorvaneApiNative& native);
    ~ScopedNativeOverride();
    ScopedNativeOverride(const ScopedNativeOverride&) = delete;
    ScopedNativeOverride& operator=(const ScopedNativeOverride&) = delete;

private:
    CorvaneApiNative* previous_;
};

} // namespace cvgui
