#include "api/api_events_manager.h"

#include "core/logger.h"

namespace corvane_api_service {

EventReactor::EventReactor(EventReactorManager* manager, std::uint64_t id) : manager_(manager), id_(id) {}

void EventReactor::SendEvent(corvane_api::EventType type, std::uint32_t value)
{
    bool start_write = false;
    bool overflow = false;
    bool finish_now = false;
    const grpc::Status exhausted(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many events queued");
    {
        std::lock_guard lock(mutex_);
        if (finished_ || write_failed_) return;
        if (queue_.size() >= kMaxQueuedEvents) {
            // The write in flight is stuck behind the client; its completion (when
            // the client reads again or goes away) finishes the stream.
            finished_ = true;
            queue_.clear();
            overflow = true;
            if (write_in_flight_) {
                pending_finish_ = exhausted;
            } else {
                finish_now = true;
            }
        } else {
            queue_.emplace_back(type, value);
            if (!write_in_flight_) {
                message_.set_event_type(queue_.front().first);
                message_.set_event_data_id(queue_.front().second);
                queue_.pop_front();
                write_in_flight_ = true;
                start_write = true;
            }
        }
    }
    if (overflow) {
        LOG_WARNING("Event stream of handler {} ended: more than {} events waiting", id_, kMaxQueuedEvents);
        if (finish_now) Finish(exhausted);
        return;
    }
    // Before gRPC binds the reactor to its stream the write is kept and
    // performed at binding; message_ stays untouched until OnWriteDone.
    if (start_write) StartWrite(&message_);
}

void EventReactor::OnWriteDone(bool ok)
{
    bool start_write = false;
    std::optional<grpc::Status> finish;
    {
        std::lock_guard lock(mutex_);
        write_in_flight_ = false;
        if (!ok) write_failed_ = true; // the stream is going away; nothing more is written
        finish.swap(pending_finish_);
        if (ok && !finished_ && !queue_.empty()) {
            message_.set_event_type(queue_.front().first);
            message_.set_event_data_id(queue_.front().second);
            queue_.pop_front();
            write_in_flight_ = true;
            start_write = true;
        }
    }
    if (start_write) StartWrite(&message_);
    if (finish) Finish(*finish);
}

void EventReactor::FinishOnce(const grpc::Status& status)
{
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        queue_.clear();
        // A write marked in flight may not have been started yet; finishing
        // before it would break the stream, so its completion finishes instead.
        if (write_in_flight_) {
            pending_finish_ = status;
            return;
        }
    }
    Finish(status);
}

void EventReactor::Stop()
{
    FinishOnce(grpc::Status::OK);
}

void EventReactor::Cancel()
{
    FinishOnce(grpc::Status::CANCELLED);
}

void EventReactor::OnCancel()
{
    FinishOnce(grpc::Status::CANCELLED);
}

void EventReactor::OnDone()
{
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    manager_->DeleteReactor(id_); // deletes this reactor
}

EventReactorManager::EventReactorManager(std::shared_ptr<cv::IEventConsumer<unsigned int>> bus) : bus_(std::move(bus))
{
}

EventReactor* EventReactorManager::Subscribe(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    if (reactors_.count(id) != 0) {
        LOG_ERROR("Event reactor for handler {} is already exist", id);
        return nullptr;
    }
    auto* reactor = new EventReactor(this, id);
    LOG_INFO("Event reactor for handler {} created: {}", id, static_cast<const void*>(reactor));
    // From here on the bus may hand events to the reactor, even before gRPC has
    // bound it to its stream; SendEvent copes with that.
    if (bus_) {
        bus_->AddEventHandler(reactor, [](void* subscriber, corvane_api::EventType type, const unsigned int& value) {
            static_cast<EventReactor*>(subscriber)->SendEvent(type, value);
        });
    }
    reactors_.emplace(id, reactor);
    return reactor;
}

void EventReactorManager::Unsubscribe(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    auto it = reactors_.find(id);
    if (it == reactors_.end()) {
        LOG_ERROR("Event reactor for handler {} doesn't exist", id);
        return;
    }
    // Stays in the map until gRPC reports the stream done.
    it->second->Stop();
}

void EventReactorManager::DeleteReactor(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    EventReactor* reactor = nullptr;
    if (auto it = reactors_.find(id); it != reactors_.end()) {
        reactor = it->second;
        // Once this returns the bus no longer calls the reactor.
        if (bus_) bus_->DelEventHandler(reactor);
        reactors_.erase(it);
    }
    delete reactor;
    LOG_INFO("Event reactor for handler {} deleted: {}", id, static_cast<const void*>(reactor));
}

std::size_t EventReactorManager::GetReactorsCount()
{
    std::lock_guard lock(mutex_);
    return reactors_.size();
}

void EventReactorManager::NotifyAll(corvane_api::EventType type, std::uint32_t value)
{
    std::lock_guard lock(mutex_);
    for (auto& [id, reactor] : reactors_) reactor->SendEvent(type, value);
}

} // namespace corvane_api_service

namespace corvane_api_service {

void EventReactorManager::CancelAll()
{
    std::lock_guard lock(mutex_);
    for (auto& [id, reactor] : reactors_) reactor->Cancel();
}

} // namespace corvane_api_service
