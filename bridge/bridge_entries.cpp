// The C entries of libcorvane.so.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "bridge_events.h"
#include "bridge_log.h"
#include "bridge_service.h"
#include "corvane_bridge.h"

namespace {

using corvane_bridge::EventDelivery;
using corvane_bridge::ServiceLink;

// Call compares the method with this name. A match turns off starting a service, following its
// events and the second attempt, and on success drops the link.
constexpr std::string_view kStopCore = "StopCore";
// How long a call waits for the event stream to open on the service it reaches.
constexpr std::chrono::milliseconds kStreamOpenLimit{2000};

// Methods that only read. Any other call may have been carried out by a service whose connection
// broke before the answer came back, so it is never made a second time.
bool OnlyReads(std::string_view method)
{
    // Built once, on the first use; the views point at literals, which outlive the set. A reading
    // method left out merely loses its second attempt, while a changing method put in could be
    // carried out twice.
    static const std::set<std::string_view> kReads = {"GetMailFolders",
                                                      "GetMailFoldersTypeForCreateFolder",
                                                      "GetMailFolderPredefinedType",
                                                      "GetMailFoldersTypeForMoveFolder",
                                                      "GetUserDefinedMailFoldersCount",
                                                      "GetLetters",
                                                      "GetLettersCount",
                                                      "GetAllLettersCount",
                                                      "GetLetterFlags",
                                                      "GetLetter",
                                                      "GetMailFoldersTypeForMoveLetters",
                                                      "GetMailFoldersTypeForMoveLetterWithCheckType",
                                                      "GetLetterReceipts",
                                                      "GetReceipt",
                                                      "GetContacts",
                                                      "GetContact",
                                                      "GetSelfContact",
                                                      "GetLetterAttachments",
                                                      "GetAttachment",
                                                      "GetParameterValue",
                                                      "GetWorkDir",
                                                      "GetStatus",
                                                      "GetMaxLenLetterMessage",
                                                      "GetMigrationProcessState",
                                                      "GetMigrationStageInfo",
                                                      "GetMigrationStatistics",
                                                      "GetMassEncryptionProcessState",
                                                      "GetMassEncryptionProcessInfo",
                                                      "GetMassEncryptionStatistics"};
    return kReads.count(method) != 0;
}

// Method names become part of a request path: only identifiers are taken.
bool IsMethodName(const char* method)
{
    if (method == nullptr || *method == '\0') return false;
    std::size_t length = 0;
    for (const char* p = method; *p != '\0'; ++p, ++length) {
        const char c = *p;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        // length counts the characters before this one, so 128 are accepted and the 129th is
        // refused. A slash or a dot fails too, which keeps the name a single part of the path.
        if (!ok || length >= 128) return false;
    }
    return true;
}

// Connects, lets the event stream catch up, makes the call and copies the reply out. Returns 1
// only when the final status is OK and a wanted reply could be copied; the outputs are written
// only at the very end.
std::uint8_t Call(const char* method, std::uint64_t request_length, const std::uint8_t* request,
                  std::uint64_t* response_length, std::uint8_t** response)
{
    if (!IsMethodName(method)) {
        corvane_bridge::LogError("Refused a call with an invalid method name");
        return 0;
    }
    // A null request is accepted when its length is 0: the method is then called with an empty
    // message.
    if (request_length > 0 && request == nullptr) {
        corvane_bridge::LogError(std::string("Call ") + method + ": request bytes missing");
        return 0;
    }
    // Stopping must not start a service only to stop it, nor bring back the
    // one it has just stopped.
    const bool may_start = kStopCore != method;
    std::string address;
    auto channel = ServiceLink::Instance().Connect(may_start, &address);
    if (!channel) {
        // With no service running there is nothing to stop, so that case returns 0 without a log
        // line.
        if (may_start) corvane_bridge::LogError(std::string("Call ") + method + ": no service");
        return 0;
    }
    // Comes before the call so that a subscriber's stream can be open when the call produces
    // events. It returns at once without a subscription, and a stream that fails to open in time
    // does not prevent the call.
    if (may_start) EventDelivery::Instance().Follow(channel, address, kStreamOpenLimit);

    std::string reply;
    // Read afresh for each call, so a changed limit applies from the next one. A second attempt
    // gets the whole limit again.
    const auto timeout = std::chrono::milliseconds(corvane_bridge::GetTimeouts().call_ms.load());
    const std::string path = std::string(corvane_bridge::kServicePathPrefix) + method;
    // A view of the caller's buffer, not a copy: the buffer must stay unchanged until the call
    // returns.
    const std::string_view bytes(reinterpret_cast<const char*>(request), request_length);
    grpc::Status status = corvane_bridge::UnaryCall(channel, path, bytes, &reply, timeout);
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE && may_start && OnlyReads(method)) {
        // The connection was to a service that has gone away since (it crashed
        // or stopped itself): reach or start the current one and call once more.
        // Only a reading call: the channel was connected when it was made (Connect
        // above), so any other call may have been carried out already.
        ServiceLink::Instance().Forget();
        // The address is filled in again because the new service may answer elsewhere. If no
        // channel is obtained, status still holds UNAVAILABLE and the check below reports it.
        channel = ServiceLink::Instance().Connect(true, &address);
        if (channel) EventDelivery::Instance().Follow(channel, address, kStreamOpenLimit);
        if (channel) status = corvane_bridge::UnaryCall(channel, path, bytes, &reply, timeout);
    }
    if (!status.ok()) {
        corvane_bridge::LogError(std::string("Call ") + method + " failed: " + std::to_string(status.error_code()) +
                                 " " + status.error_message());
        return 0;
    }
    // Reached only after a successful stop. The link to the stopped service is dropped so that the
    // next call connects afresh.
    if (!may_start) {
        channel.reset();
        ServiceLink::Instance().Forget();
    }
    // An empty reply still returns 1, with the pointer null and the length 0 as set by
    // corvane_api_call. Otherwise the caller receives a malloc buffer that it owns.
    if (response_length != nullptr && response != nullptr && !reply.empty()) {
        auto* bytes = static_cast<std::uint8_t*>(std::malloc(reply.size()));
        if (bytes == nullptr) return 0;
        std::memcpy(bytes, reply.data(), reply.size());
        *response = bytes;
        *response_length = reply.size();
    }
    return 1;
}

} // namespace

extern "C" {

int64_t corvane_api_version(void)
{
    return CORVANE_BRIDGE_VERSION;
}

uint8_t corvane_api_call(const char* method, uint64_t request_length, const uint8_t* request, uint64_t* response_length,
                         uint8_t** response)
{
    // Cleared before anything can fail, so the caller never sees stale values after a 0 result.
    if (response_length != nullptr) *response_length = 0;
    if (response != nullptr) *response = nullptr;
    try {
        return Call(method, request_length, request, response_length, response);
    } catch (...) {
        // An exception must not cross the C boundary, so it becomes an ordinary failure here.
        corvane_bridge::LogError("Call failed with an exception");
        return 0;
    }
}

// Returns 0 on success, unlike the other entries, where 1 means success. It must succeed before
// corvane_events_subscribe, which is refused until a post function is set.
intptr_t corvane_events_init(const CorvaneEventLoop* loop)
{
    try {
        return EventDelivery::Instance().Init(loop) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

// There is one subscription at a time: a second call replaces the port, handler and callback while
// the running stream thread carries on.
int8_t corvane_events_subscribe(int64_t port, int64_t handler_id, CorvaneEventCallback callback)
{
    try {
        return EventDelivery::Instance().Subscribe(port, handler_id, callback) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Gives 0 unless handler_id is the one subscribed last and still active. On a match it cancels the
// stream and waits for its thread to end before returning.
int8_t corvane_events_unsubscribe(int64_t handler_id)
{
    try {
        return EventDelivery::Instance().Unsubscribe(handler_id) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Runs the callback on the calling thread and then deletes the item, so each item the loop
// accepted must be passed here exactly once. Null is ignored.
void corvane_events_execute(void* item)
{
    EventDelivery::Execute(item);
}

// Zero leaves a limit as it is: (5000, 0) changes only the call limit.
void corvane_bridge_set_timeouts(uint32_t call_ms, uint32_t start_ms)
{
    if (call_ms != 0) corvane_bridge::GetTimeouts().call_ms.store(call_ms);
    if (start_ms != 0) corvane_bridge::GetTimeouts().start_ms.store(start_ms);
}

} // extern "C"
