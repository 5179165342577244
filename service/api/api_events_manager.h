#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <grpcpp/support/server_callback.h>

#include "core/eventful.h"
#include "events.pb.h"

namespace corvane_api_service {

class EventReactorManager;

// A client that stops reading may not grow the service's memory without bound:
// past this many waiting events its stream ends with RESOURCE_EXHAUSTED.
inline constexpr std::size_t kMaxQueuedEvents = 10000;

// The write side of one client's event stream. Events are queued and written
// one at a time, so a slow reader never blocks whoever hands events over.
class EventReactor : public grpc::ServerWriteReactor<corvane_api::Event> {
public:
    EventReactor(EventReactorManager* manager, std::uint64_t id);

    void SendEvent(corvane_api::EventType type, std::uint32_t value);
    // Ends the stream with OK (the client unsubscribed).
    void Stop();
    // Ends the stream with CANCELLED (the service is stopping).
    void Cancel();

    void OnWriteDone(bool ok) override;
    void OnCancel() override;
    void OnDone() override;

    std::uint64_t Id() const { return id_; }

private:
    void FinishOnce(const grpc::Status& status);

    EventReactorManager* const manager_;
    const std::uint64_t id_;

    std::mutex mutex_; // innermost lock: never held across a write or finish
    std::deque<std::pair<corvane_api::EventType, std::uint32_t>> queue_;
    corvane_api::Event message_; // the write in flight reads it until OnWriteDone
    bool write_in_flight_ = false;
    bool finished_ = false;
    bool write_failed_ = false;
    std::optional<grpc::Status> pending_finish_; // set while a write is in flight
};

// One event stream per subscriber id. The manager owns the reactors and
// deletes each one when gRPC is done with its stream.
class EventReactorManager {
public:
    // `bus` is the API event bus (Core's) that every stream is registered on;
    // without one, events come only from NotifyAll.
    explicit EventReactorManager(std::shared_ptr<cv::IEventConsumer<unsigned int>> bus = nullptr);
    ~EventReactorManager() = default;
    EventReactorManager(const EventReactorManager&) = delete;
    EventReactorManager& operator=(const EventReactorManager&) = delete;

    // A new reactor for `id`, or nullptr when `id` already has a stream.
    EventReactor* Subscribe(std::uint64_t id);
    void Unsubscribe(std::uint64_t id);
    void DeleteReactor(std::uint64_t id);
    std::size_t GetReactorsCount();
    void NotifyAll(corvane_api::EventType type, std::uint32_t value);
    // Ends every open stream with CANCELLED (the service is stopping).
    void CancelAll();

private:
    std::shared_ptr<cv::IEventConsumer<unsigned int>> bus_;
    std::mutex mutex_; // outermost lock of the event streams
    std::unordered_map<std::uint64_t, EventReactor*> reactors_;
};

} // namespace corvane_api_service
