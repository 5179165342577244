// Reads one event stream of the service on its own thread and keeps what came.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tests/service/api/daemon_harness.h"

namespace cv::apitest {

using EventPair = std::pair<corvane_api::EventType, uint32_t>;

// Collects the events of one server stream in arrival order so that a test can wait for them or
// inspect them from its own thread. The constructor opens the stream and starts a thread that runs
// Read, which appends to events_ until the stream ends and then stores the final status. The mutex
// guards the events, the pause flag and the end state, and changed_ wakes waiters whenever one of
// them changes. The end of the stream also releases waiters, so a wait can fail before its limit.
class EventRecorder {
public:
    EventRecorder(CorvaneApiService::Stub& stub, uint64_t handler) : handler_(handler)
    {
        corvane_api::SubscribeToEventsRequest request;
        request.set_handler_ptr(handler);
        // Bounds the whole stream, not a single read: after ten minutes the call ends by itself
        // and Read returns false.
        context_.set_deadline(In(600000ms));
        reader_ = stub.SubscribeToEventsViaFuncCallback(&context_, request);
        // Started in the body, when the mutex, condition and flags declared after thread_ are
        // already constructed.
        thread_ = std::thread([this] { Read(); });
    }
    ~EventRecorder()
    {
        // Cancelling makes a blocked Read return false; the join must finish before the members
        // the thread uses are destroyed.
        context_.TryCancel();
        if (thread_.joinable()) thread_.join();
    }

    // Holds the reading thread back (a client that stops reading) or lets it go on.
    void Pause(bool paused)
    {
        std::lock_guard lock(mutex_);
        // Checked only between reads, so a Read already waiting can still add one event after the
        // pause.
        paused_ = paused;
        changed_.notify_all();
    }

    bool WaitEvents(size_t count, std::chrono::milliseconds limit = 60000ms)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return events_.size() >= count || ended_; }) &&
               events_.size() >= count;
    }
    // Waits until an event of that type (and value, when given) has come.
    bool WaitEvent(corvane_api::EventType type, std::optional<uint32_t> value = std::nullopt,
                   std::chrono::milliseconds limit = 60000ms)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& [t, v] : events_) {
                if (t == type && (!value || *value == v)) return true;
            }
            // Stops the wait once nothing more can come; the search below, still under the lock,
            // then decides the result.
            return ended_;
        }) && std::any_of(events_.begin(), events_.end(), [&](const EventPair& e) {
                   return e.first == type && (!value || *value == e.second);
               });
    }
    // Waits until the stream has ended; its final status.
    std::optional<grpc::Status> WaitEnd(std::chrono::milliseconds limit = 60000ms)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
        return status_;
    }

    std::vector<EventPair> Events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<EventPair> EventsSince(size_t start)
    {
        std::lock_guard lock(mutex_);
        // With five events, start 3 gives the last two and start 5 gives none.
        return start < events_.size() ? std::vector<EventPair>(events_.begin() + start, events_.end())
                                      : std::vector<EventPair>{};
    }
    size_t Count()
    {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    uint64_t handler() const { return handler_; }
    void Cancel() { context_.TryCancel(); }

private:
    void Read()
    {
        corvane_api::Event event;
        for (;;) {
            {
                // The lock is released before the blocking Read, or waiters and Pause would be
                // stuck until the next event.
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !paused_; });
            }
            if (!reader_->Read(&event)) break;
            std::lock_guard lock(mutex_);
            events_.emplace_back(event.event_type(), event.event_data_id());
            changed_.notify_all();
        }
        grpc::Status status = reader_->Finish();
        std::lock_guard lock(mutex_);
        // Set under the same lock as ended_, so WaitEnd never returns a status not yet filled in.
        status_ = status;
        ended_ = true;
        changed_.notify_all();
    }

    const uint64_t handler_;
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReader<corvane_api::Event>> reader_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EventPair> events_;
    bool paused_ = false;
    bool ended_ = false;
    grpc::Status status_;
};

// Whether the log holds a line with `text` (polls, the daemon writes it on its own time).
inline bool LogShows(Daemon& daemon, const std::string& text, std::chrono::milliseconds limit = 60000ms)
{
    // Each poll reads the whole log again, and a file not yet created reads as empty text.
    return WaitFor([&] { return daemon.Log().find(text) != std::string::npos; }, limit);
}

} // namespace cv::apitest
