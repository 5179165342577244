#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "corvane_bridge.h"

namespace corvane_bridge {

// One posted event; created by the stream thread, freed by Execute.
struct EventItem {
    CorvaneEventCallback callback;
    std::int32_t type;
    std::int32_t value;
};

// Keeps one event stream from the service open on a thread of its own and
// posts every event into the GUI's loop. When the stream ends for any reason
// but our own unsubscription (the service stopped or restarted), it
// subscribes again once a service answers.
class EventDelivery {
public:
    static EventDelivery& Instance();

    bool Init(const CorvaneEventLoop* loop);
    bool Subscribe(std::int64_t port, std::int64_t handler_id, CorvaneEventCallback callback);
    bool Unsubscribe(std::int64_t handler_id);
    static void Execute(void* item);

    // Ends the stream thread (process exit).
    void Shutdown();

    // Called with the channel a call is about to use and the address it leads to. While subscribed
    // and no stream is open, the caller waits (at most `limit`) until the subscription is sent, so
    // that events the service produces after the call, such as those of a service the call has just
    // started, are not lost to a stream still on its way. A stream on its way to the same address
    // reaches that very service: it stays and only its reconnect back-off is cut short. One on its
    // way elsewhere gives way to a stream on the call's channel, opened at once.
    // After a wait in vain no call waits on that channel again until a stream opens.
    void Follow(const std::shared_ptr<grpc::Channel>& channel, const std::string& address,
                std::chrono::milliseconds limit);

private:
    void Run();
    // One subscription: returns when the stream has ended.
    void StreamOnce(const std::shared_ptr<grpc::Channel>& channel, const std::string& address);
    void Post(std::int32_t type, std::int32_t value);
    void StopThread(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    CorvanePostItem post_ = nullptr;
    std::int64_t port_ = 0;
    std::int64_t handler_id_ = 0;
    CorvaneEventCallback callback_ = nullptr;
    bool running_ = false;
    grpc::ClientContext* stream_context_ = nullptr; // the open stream, to cancel it
    grpc::Channel* stream_channel_ = nullptr;       // the channel of the stream being made or open
    std::string stream_address_;                    // and the address it leads to
    bool giving_way_ = false;                       // that stream was cancelled for `wanted_`
    grpc::Channel* open_channel_ = nullptr;         // set once the subscription has been sent
    std::shared_ptr<grpc::Channel> wanted_;         // where the next stream opens, from Follow
    std::string wanted_address_;
    std::weak_ptr<grpc::Channel> given_up_; // Follow timed out on it
    std::condition_variable opened_;
    std::thread thread_;
};

} // namespace corvane_bridge
