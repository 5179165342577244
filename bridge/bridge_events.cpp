#include "bridge_events.h"

#include <sys/random.h>

#include <chrono>
#include <string>

#include <grpcpp/generic/generic_stub.h>

#include "bridge_log.h"
#include "bridge_service.h"
#include "bridge_wire.h"

namespace corvane_bridge {
namespace {

constexpr const char* kSubscribeMethod = "SubscribeToEventsViaFuncCallback";
constexpr auto kRetryFirst = std::chrono::milliseconds(100);
constexpr auto kRetryMax = std::chrono::milliseconds(5'000);

enum Tag : std::intptr_t { kStarted = 1, kWritten, kWritesDone, kRead, kFinished };

// The service tells subscribers apart by this number alone, so it must not
// collide with another client's or with a stream of ours it has not yet let go.
std::uint64_t NewSubscriberId()
{
    std::uint64_t id = 0;
    while (id == 0) {
        if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
            id = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (static_cast<std::uint64_t>(::getpid()) << 32);
        }
    }
    return id;
}

// Ends the thread at process exit so that no thread is left inside gRPC.
struct ExitGuard {
    ~ExitGuard() { EventDelivery::Instance().Shutdown(); }
} exit_guard;

} // namespace

EventDelivery& EventDelivery::Instance()
{
    static auto* delivery = new EventDelivery;
    return *delivery;
}

bool EventDelivery::Init(const CorvaneEventLoop* loop)
{
    if (loop == nullptr || loop->struct_size < sizeof(CorvaneEventLoop) || loop->post_item == nullptr) {
        return false;
    }
    std::lock_guard lock(mutex_);
    post_ = loop->post_item;
    return true;
}

bool EventDelivery::Subscribe(std::int64_t port, std::int64_t handler_id, CorvaneEventCallback callback)
{
    if (callback == nullptr) return false;
    std::lock_guard lock(mutex_);
    if (post_ == nullptr) return false;
    port_ = port;
    handler_id_ = handler_id;
    callback_ = callback;
    if (!running_) {
        if (thread_.joinable()) thread_.join(); // a stream thread that has already ended
        running_ = true;
        thread_ = std::thread([this] { Run(); });
    }
    return true;
}

bool EventDelivery::Unsubscribe(std::int64_t handler_id)
{
    std::unique_lock lock(mutex_);
    if (!running_ || handler_id != handler_id_) return false;
    StopThread(lock);
    return true;
}

void EventDelivery::Shutdown()
{
    std::unique_lock lock(mutex_);
    StopThread(lock);
}

void EventDelivery::Follow(const std::shared_ptr<grpc::Channel>& channel, const std::string& address,
                           std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    // An open stream stays: the service it reached is the one answering, and a new stream in its
    // place would miss what is produced in between.
    if (!running_ || !channel || open_channel_ != nullptr || given_up_.lock() == channel) return;
    if (stream_channel_ != nullptr && !giving_way_ && stream_address_ == address) {
        // On its way to the same address: it reaches the service the call has reached (its
        // subscription may be there already), so it is not replaced, only kept from waiting out
        // a back-off taken while the service was not yet there.
        if (stream_channel_ != channel.get()) grpc::experimental::ChannelResetConnectionBackoff(stream_channel_);
    } else if (stream_channel_ != channel.get() || giving_way_) {
        // A stream on its way elsewhere (a service that is gone) gives way to one on this channel.
        wanted_ = channel;
        wanted_address_ = address;
        if (stream_context_ != nullptr && !giving_way_) {
            giving_way_ = true;
            stream_context_->TryCancel();
        }
        wake_.notify_all();
    }
    // A stream that gives way never counts as open (see StreamOnce).
    if (!opened_.wait_for(lock, limit, [&] { return !running_ || open_channel_ != nullptr; })) {
        given_up_ = channel;
        LogError("Event stream did not open on the service in time");
    }
}

void EventDelivery::StopThread(std::unique_lock<std::mutex>& lock)
{
    running_ = false;
    callback_ = nullptr;
    wanted_.reset(); // a later subscription asks for the current service afresh
    wanted_address_.clear();
    opened_.notify_all();
    if (stream_context_ != nullptr) stream_context_->TryCancel();
    wake_.notify_all();
    std::thread thread = std::move(thread_);
    lock.unlock();
    if (thread.joinable()) thread.join();
    lock.lock();
}

void EventDelivery::Execute(void* item)
{
    if (item == nullptr) return;
    std::unique_ptr<EventItem> event(static_cast<EventItem*>(item));
    if (event->callback != nullptr) event->callback(event->type, event->value);
}

void EventDelivery::Post(std::int32_t type, std::int32_t value)
{
    std::lock_guard lock(mutex_);
    if (!running_ || post_ == nullptr || callback_ == nullptr) return;
    auto* item = new EventItem{callback_, type, value};
    if (post_(port_, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(item))) == 0) {
        delete item; // the loop refused it and will never execute it
    }
}

void EventDelivery::Run()
{
    auto retry = kRetryFirst;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (!running_) return;
        }
        // The stream never starts a service: the calls do that. It waits until
        // one answers at the address, or opens where a call has found one.
        std::shared_ptr<grpc::Channel> channel;
        std::string address;
        {
            std::lock_guard lock(mutex_);
            channel = wanted_;
            address = wanted_address_;
        }
        if (!channel) channel = ServiceLink::Instance().CurrentChannel(&address);
        const auto opened = std::chrono::steady_clock::now();
        if (channel) StreamOnce(channel, address);

        std::unique_lock lock(mutex_);
        if (!running_) return;
        // A stream that lived a while ended because the service went away: come
        // back at once. One refused right away waits, longer each time.
        if (std::chrono::steady_clock::now() - opened > kRetryMax) retry = kRetryFirst;
        if (wake_.wait_for(lock, retry, [this] { return !running_ || wanted_ != nullptr; }) && running_) {
            retry = kRetryFirst;
            continue;
        }
        retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kRetryMax));
    }
}

void EventDelivery::StreamOnce(const std::shared_ptr<grpc::Channel>& channel, const std::string& address)
{
    grpc::ClientContext context;
    // Waits for a service to appear instead of failing while none runs.
    context.set_wait_for_ready(true);
    {
        std::lock_guard lock(mutex_);
        // A call has found the service elsewhere meanwhile: the next round opens there.
        if (!running_ || (wanted_ && wanted_ != channel)) return;
        // This stream is what was asked for: left standing, the request would bring a second
        // stream at once after this one ends, on a service that may be stopping.
        wanted_.reset();
        wanted_address_.clear();
        stream_context_ = &context;
        stream_channel_ = channel.get();
        stream_address_ = address;
        giving_way_ = false;
    }

    grpc::GenericStub stub(channel);
    grpc::CompletionQueue queue;
    auto call = stub.PrepareCall(&context, std::string(kServicePathPrefix) + kSubscribeMethod, &queue);

    std::string request;
    wire::PutVarintField(request, 1, NewSubscriberId()); // handler_ptr
    grpc::Slice slice(request.data(), request.size());
    grpc::ByteBuffer request_buffer(&slice, 1);
    grpc::ByteBuffer event_buffer;
    grpc::Status status;

    auto next = [&queue](Tag expected) {
        void* tag = nullptr;
        bool ok = false;
        if (!queue.Next(&tag, &ok)) return false;
        return ok && reinterpret_cast<std::intptr_t>(tag) == expected;
    };

    call->StartCall(reinterpret_cast<void*>(kStarted));
    bool open = next(kStarted);
    if (open) {
        call->Write(request_buffer, reinterpret_cast<void*>(kWritten));
        open = next(kWritten);
    }
    if (open) {
        call->WritesDone(reinterpret_cast<void*>(kWritesDone));
        open = next(kWritesDone);
    }
    if (open) {
        std::lock_guard lock(mutex_);
        // Sent just before it was cancelled: it is ending, and the calls wait for its successor.
        if (giving_way_) {
            open = false;
        } else {
            open_channel_ = channel.get();
            given_up_.reset();
            opened_.notify_all();
        }
    }
    while (open) {
        call->Read(&event_buffer, reinterpret_cast<void*>(kRead));
        if (!next(kRead)) break;
        std::vector<grpc::Slice> slices;
        std::string bytes;
        if (event_buffer.Dump(&slices).ok()) {
            for (const auto& part : slices) {
                bytes.append(reinterpret_cast<const char*>(part.begin()), part.size());
            }
        }
        std::uint64_t type = 0;
        std::uint64_t value = 0;
        const bool parsed = wire::ReadVarintFields(bytes, [&](std::uint32_t field, std::uint64_t v) {
            if (field == 1) type = v;
            if (field == 2) value = v;
        });
        if (!parsed) {
            LogError("Dropped an event that does not parse");
            continue;
        }
        Post(static_cast<std::int32_t>(type), static_cast<std::int32_t>(value));
    }
    call->Finish(&status, reinterpret_cast<void*>(kFinished));
    next(kFinished);

    {
        std::lock_guard lock(mutex_);
        stream_context_ = nullptr;
        stream_channel_ = nullptr;
        stream_address_.clear();
        giving_way_ = false;
        open_channel_ = nullptr;
    }
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {}
    if (status.error_code() != grpc::StatusCode::CANCELLED) {
        LogInfo("Event stream ended: " + std::to_string(status.error_code()) + " " + status.error_message());
    }
}

} // namespace corvane_bridge
