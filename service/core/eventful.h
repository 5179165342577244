#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/letter.h"
#include "core/mail_folder.h"
#include "events.pb.h"

namespace cv {

using corvane_api::EventType;

// Payload of the store's and the transport's buses.
using EntityVariant = std::variant<std::shared_ptr<Letter>, std::shared_ptr<Receipt>, std::shared_ptr<MailFolder>>;

// One worker thread: it waits on the condition under the mutex and ends once it finds stop set.
struct WorkerBlock {
    std::thread thread;
    std::condition_variable condition;
    std::mutex mutex;
    std::atomic<bool> stop{false};
};

// Sets the stop flag under the block's mutex (so a worker about to wait cannot miss it), wakes
// every waiter and joins the thread if it was started.
void StopWorker(WorkerBlock& worker);

// Logs a handler's exception; it must not end the dispatcher thread.
void LogEventHandlerFailure(EventType type, const char* what);

template <typename T>
using EventHandler = std::function<void(void* subscriber, EventType type, const T& payload)>;

template <typename T>
class IEventConsumer {
public:
    virtual ~IEventConsumer() = default;
    // A subscriber that is already registered keeps its first handler.
    virtual void AddEventHandler(void* subscriber, EventHandler<T> handler) = 0;
    // Once this returns, the subscriber's handler is not running and is never called again.
    virtual void DelEventHandler(void* subscriber) = 0;
    // Waits until every event produced before the call has reached its handlers, so an event the
    // caller produces next elsewhere cannot overtake them. False when `limit` passed or the caller
    // is one of those handlers.
    virtual bool WaitEventsDelivered(std::chrono::milliseconds /*limit*/) { return true; }
};

// Event bus: a FIFO queue and one dispatcher thread that hands each event, in production order,
// to every handler registered when its delivery starts. Producers never wait for handlers.
template <typename T>
class Eventful : public IEventConsumer<T> {
public:
    Eventful()
    {
        handlers_.max_load_factor(1.0f);
        worker_.thread = std::thread([this] { Dispatch(); });
    }

    // Events still queued are dropped; at most the one being taken is delivered.
    ~Eventful() override { StopWorker(worker_); }

    Eventful(const Eventful&) = delete;
    Eventful& operator=(const Eventful&) = delete;

    void AddEventHandler(void* subscriber, EventHandler<T> handler) override
    {
        if (!handler) {
            return;
        }
        if (OnDispatcherThread()) {
            // Called from a handler of this bus: the handlers mutex is held by this very thread.
            deferred_.emplace_back(subscriber, std::move(handler));
            return;
        }
        std::lock_guard lock(handlersMutex_);
        handlers_.try_emplace(subscriber, std::move(handler));
    }

    void DelEventHandler(void* subscriber) override
    {
        if (OnDispatcherThread()) {
            removedInDelivery_.push_back(subscriber);
            deferred_.emplace_back(subscriber, std::nullopt);
            return;
        }
        EventHandler<T> removed;
        {
            std::lock_guard lock(handlersMutex_);
            auto it = handlers_.find(subscriber);
            if (it == handlers_.end()) {
                return;
            }
            removed = std::move(it->second);
            handlers_.erase(it);
        }
        // The handler's captures are destroyed outside the lock, so their destructors may use the bus.
    }

    // The event's number in the order of delivery, for WaitDelivered.
    uint64_t ProduceEvent(EventType type, const T& payload)
    {
        uint64_t ticket = 0;
        {
            std::lock_guard lock(worker_.mutex);
            queue_.emplace_back(type, payload);
            ticket = ++produced_;
        }
        worker_.condition.notify_one();
        return ticket;
    }

    // Waits until every handler has had the event numbered `ticket` and all before it. False
    // when `limit` passed, the bus stopped (queued events are then dropped) or the caller is a
    // handler of this bus (it would wait for itself).
    bool WaitDelivered(uint64_t ticket, std::chrono::milliseconds limit)
    {
        if (OnDispatcherThread()) {
            return false;
        }
        std::unique_lock lock(worker_.mutex);
        deliveredCondition_.wait_for(lock, limit, [&] { return delivered_ >= ticket || worker_.stop; });
        return delivered_ >= ticket;
    }

    bool WaitEventsDelivered(std::chrono::milliseconds limit) override
    {
        uint64_t produced = 0;
        {
            std::lock_guard lock(worker_.mutex);
            produced = produced_;
        }
        return WaitDelivered(produced, limit);
    }

    size_t GetSubscribersCount() const
    {
        if (OnDispatcherThread()) {
            return handlers_.size();
        }
        std::lock_guard lock(handlersMutex_);
        return handlers_.size();
    }

protected:
    // The dispatcher's block, for stopping it without destroying the bus (tests).
    WorkerBlock& DispatcherBlock() { return worker_; }

private:
    bool OnDispatcherThread() const { return std::this_thread::get_id() == worker_.thread.get_id(); }

    void Dispatch()
    {
        if (worker_.stop) {
            return;
        }
        std::unique_lock lock(worker_.mutex);
        for (;;) {
            worker_.condition.wait(lock, [this] { return !queue_.empty() || worker_.stop; });
            if (!queue_.empty()) {
                std::pair<EventType, T> event = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                Deliver(event.first, event.second);
                lock.lock();
                ++delivered_;
                deliveredCondition_.notify_all();
            }
            if (worker_.stop) {
                return;
            }
        }
    }

    void Deliver(EventType type, const T& payload)
    {
        std::lock_guard lock(handlersMutex_);
        for (auto& [subscriber, handler] : handlers_) {
            if (!removedInDelivery_.empty() && std::find(removedInDelivery_.begin(), removedInDelivery_.end(),
                                                         subscriber) != removedInDelivery_.end()) {
                continue;
            }
            try {
                handler(subscriber, type, payload);
            } catch (const std::exception& e) {
                LogEventHandlerFailure(type, e.what());
            } catch (...) {
                LogEventHandlerFailure(type, "unknown exception");
            }
        }
        ApplyDeferred();
    }

    // Registrations changed by handlers during a delivery take effect once it has ended.
    void ApplyDeferred()
    {
        removedInDelivery_.clear();
        if (deferred_.empty()) {
            return;
        }
        auto deferred = std::move(deferred_);
        deferred_.clear();
        for (auto& [subscriber, handler] : deferred) {
            if (handler) {
                handlers_.try_emplace(subscriber, std::move(*handler));
            } else {
                handlers_.erase(subscriber);
            }
        }
    }

    std::unordered_map<void*, EventHandler<T>> handlers_;
    mutable std::mutex handlersMutex_;
    WorkerBlock worker_;
    std::deque<std::pair<EventType, T>> queue_;
    // Guarded by the worker's mutex: events queued and events handed to every handler so far.
    uint64_t produced_ = 0;
    uint64_t delivered_ = 0;
    std::condition_variable deliveredCondition_;
    // Touched only by the dispatcher thread while it holds the handlers mutex.
    std::vector<std::pair<void*, std::optional<EventHandler<T>>>> deferred_;
    std::vector<void*> removedInDelivery_;
};

} // namespace cv
