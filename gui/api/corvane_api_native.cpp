/*
 * Carries service calls across the C boundary. callRaw copies the method name and the serialized
 * request into malloc buffers, lets the bridge fill two result cells, parses the answer into the
 * caller's message and frees every buffer; the public call forms only choose which parts are
 * absent. Without a call entry it returns false at once. The process-wide binding is created at
 * first lookup, unless a scoped override is in place, and event delivery is created on demand over
 * the same entries.
 */
#include "api/corvane_api_native.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/native_events.h"
#include "tools/log.h"

namespace cvgui {
namespace {

CorvaneApiNative* g_override = nullptr;

void* Allocate(size_t size)
{
    // malloc(0) may return null, so one byte is requested instead and null can only mean that
    // memory ran out.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

char* CopyName(const char* method)
{
    const size_t length = std::strlen(method);
    // The extra byte holds the terminating zero, which memcpy copies along: "StopCore" takes 9
    // bytes.
    char* name = static_cast<char*>(Allocate(length + 1));
    std::memcpy(name, method, length + 1);
    return name;
}

// The request's wire bytes in a C buffer; null for a request of no bytes.
struct Serialized {
    std::uint64_t length = 0;
    std::uint8_t* bytes = nullptr;
};

// A message whose fields all have their defaults can serialize to no bytes; it then goes out as
// length 0 with a null pointer. Otherwise the caller owns the buffer and must free it.
Serialized Serialize(const google::protobuf::MessageLite& message)
{
    Serialized out;
    const size_t size = message.ByteSizeLong();
    if (size == 0) return out;
    out.bytes = static_cast<std::uint8_t*>(Allocate(size));
    if (!message.SerializeToArray(out.bytes, static_cast<int>(size))) {
        // The caller has not received the pointer yet, so it must be freed here before the throw.
        std::free(out.bytes);
        throw std::bad_alloc();
    }
    out.length = size;
    return out;
}

Logger NativeLog()
{
    return Log::getByClassName(QStringLiteral("CorvaneApiNative"));
}

} // namespace

std::unique_ptr<CorvaneApiNative> CorvaneApiNative::load(const QString& libraryPath)
{
    QString error;
    BridgeEntries entries = BridgeEntries::open(libraryPath, &error);
    // A failed open still gives an object, so callers need no null check; callRaw tests the same
    // pointer and refuses each call.
    if (entries.call == nullptr) {
        const QByteArray line = (QStringLiteral("Failed to load Corvane API library: ") + error).toUtf8();
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return std::make_unique<CorvaneApiNative>(entries);
}

CorvaneApiNative::CorvaneApiNative(BridgeEntries entries) : entries_(entries) {}

CorvaneApiNative::~CorvaneApiNative() = default;

QString CorvaneApiNative::defaultLibraryPath()
{
    // Resolving the link finds the library beside the real executable even when the program was
    // started through a symlink: /opt/app/gui gives /opt/app/lib/libcorvane.so. The Qt path serves
    // only when /proc cannot be read.
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QString directory =
        executable.isEmpty() ? QCoreApplication::applicationDirPath() : QFileInfo(executable).absolutePath();
    return QDir(directory).filePath(QStringLiteral("lib/libcorvane.so"));
}

std::int64_t CorvaneApiNative::version() const
{
    return entries_.version ? entries_.version() : 0;
}

// The result depends on the form of the call: with a response it tells whether an answer was
// parsed, without one whether the bridge returned 1.
bool CorvaneApiNative::callRaw(const char* method, const google::protobuf::MessageLite* request,
                               google::protobuf::MessageLite* response)
{
    if (entries_.call == nullptr) return false;
    char* name = CopyName(method);
    Serialized body;
    std::uint64_t* lengthCell = nullptr;
    std::uint8_t** responseCell = nullptr;
    try {
        if (request != nullptr) body = Serialize(*request);
        if (response != nullptr) {
            lengthCell = static_cast<std::uint64_t*>(Allocate(sizeof(std::uint64_t)));
            responseCell = static_cast<std::uint8_t**>(Allocate(sizeof(std::uint8_t*)));
            *lengthCell = 0;
            *responseCell = nullptr;
        }
    } catch (...) {
        // Pointers not yet allocated are still null, which free accepts, so one handler covers a
        // failure at any of the allocations.
        std::free(lengthCell);
        std::free(body.bytes);
        std::free(name);
        throw;
    }

    const bool succeeded = entries_.call(name, body.length, body.bytes, lengthCell, responseCell) == 1;
    bool parsed = false;
    if (response != nullptr) {
        const std::uint64_t length = *lengthCell;
        std::uint8_t* bytes = *responseCell;
        // An answer of no bytes leaves parsed false even when the bridge returned 1, so a response
        // holding only defaults looks like a failed call.
        if (succeeded && bytes != nullptr && length >= 1) {
            // protobuf parses at most INT_MAX bytes; a longer answer is a failed call.
            parsed = length <= static_cast<std::uint64_t>(INT_MAX) &&
                     response->ParseFromArray(bytes, static_cast<int>(length));
            if (!parsed) {
                NativeLog().error(QStringLiteral("Response of %1 does not parse (%2 bytes)")
                                      .arg(QLatin1String(method), QString::number(length)));
            }
        }
        // The answer buffer passes to this side and is released even after a failed call, hence
        // the cell's initial null.
        std::free(bytes);
        std::free(responseCell);
        std::free(lengthCell);
    }
    std::free(body.bytes);
    std::free(name);
    return response != nullptr ? parsed : succeeded;
}

bool CorvaneApiNative::callWithRequest(const char* method, const google::protobuf::MessageLite& request)
{
    return callRaw(method, &request, nullptr);
}

bool CorvaneApiNative::call()
{
    return callRaw("StopCore", nullptr, nullptr);
}

NativeEventDelivery& CorvaneApiNative::events()
{
    if (!events_) events_ = std::make_unique<NativeEventDelivery>(entries_);
    return *events_;
}

CorvaneApiNative& corvaneApiNative()
{
    // Tested before the static below, so a lookup under an override does not load the library.
    if (g_override != nullptr) return *g_override;
    // Kept for the life of the process, like the library it holds.
    static CorvaneApiNative* const native = CorvaneApiNative::load(CorvaneApiNative::defaultLibraryPath()).release();
    return *native;
}

// Overrides can nest: each remembers the one before it, so they must end in reverse order of
// creation.
ScopedNativeOverride::ScopedNativeOverride(CorvaneApiNative& native) : previous_(g_override)
{
    g_override = &native;
}

ScopedNativeOverride::~ScopedNativeOverride()
{
    g_override = previous_;
}

} // namespace cvgui
