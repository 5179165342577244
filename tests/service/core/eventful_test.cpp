/*
 * Checks an event bus that passes queued events to subscriber callbacks on a dispatcher thread,
 * and the StopWorker helper that ends such a thread. Delivery is asynchronous, so handlers record
 * into state guarded by a Signal or park on a Gate, and the tests wait on that state with a
 * deadline before asserting. Locals that handlers write to are declared before the bus, so reverse
 * destruction ends the bus first. Several tests send a last marker event to learn that the earlier
 * ones have been dealt with.
 */
#include "core/eventful.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logger.h"
#include "log_test_env.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using corvane_api::CV_STATUS_CHANGED;
using corvane_api::LETTER_UPDATED;
using corvane_api::NEW_LETTER;

// An upper limit only: a wait ends as soon as its condition holds, so a passing run does not spend
// this time.
constexpr auto kDeadline = 60s;

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new test::LogDirEnvironment);

// Waits, with a deadline, until a predicate over guarded state holds.
class Signal {
public:
    // Changing the state under the mutex keeps a waiter from missing the change between testing
    // its predicate and going to sleep. Notifying after the unlock spares the woken thread a wait
    // for the mutex.
    template <typename F>
    void Update(F&& f)
    {
        {
            std::lock_guard lock(mutex_);
            f();
        }
        cond_.notify_all();
    }
    // Returns the predicate's last value, so false means the deadline passed. The predicate runs
    // with the mutex held and must not call Update or lock Mutex() itself, which would deadlock.
    template <typename P>
    bool WaitFor(P&& predicate)
    {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, kDeadline, predicate);
    }
    // For reading the guarded state outside Update and WaitFor.
    std::mutex& Mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
};

// A gate that a handler blocks on until the test opens it.
class Gate {
public:
    // Both flags stay set once raised, so a gate works once and the order of calls does not
    // matter: WaitOpen after Open returns at once.
    void Open()
    {
        signal_.Update([this] { open_ = true; });
    }
    void Arrive()
    {
        signal_.Update([this] { arrived_ = true; });
    }
    bool WaitArrived()
    {
        return signal_.WaitFor([this] { return arrived_; });
    }
    bool WaitOpen()
    {
        return signal_.WaitFor([this] { return open_; });
    }

private:
    Signal signal_;
    bool open_ = false;
    bool arrived_ = false;
};

struct Record {
    void* subscriber;
    EventType type;
    uint32_t value;
};

// Collects deliveries in the order its handler is called. The handler keeps a pointer to this
// object, so the recorder has to outlive the registration.
class Recorder {
public:
    EventHandler<uint32_t> Handler()
    {
        return [this](void* subscriber, EventType type, const uint32_t& value) {
            signal_.Update([&] { records_.push_back({subscriber, type, value}); });
        };
    }
    bool WaitCount(size_t n)
    {
        return signal_.WaitFor([&] { return records_.size() >= n; });
    }
    // Returns a copy, so a test can go through it without the lock while the dispatcher may still
    // be appending.
    std::vector<Record> Records()
    {
        std::lock_guard lock(signal_.Mutex());
        return records_;
    }

private:
    Signal signal_;
    std::vector<Record> records_;
};

// Lets a test stop the dispatcher while the bus stays alive to be inspected.
template <typename T>
class ProbeBus : public Eventful<T> {
public:
    using Eventful<T>::DispatcherBlock;
};

TEST(EventBus, DeliversInProductionOrderExactlyOnce)
{
    Recorder recorder;
    int subscriber = 0;
    Eventful<uint32_t> bus;
    bus.AddEventHandler(&subscriber, recorder.Handler());
    bus.ProduceEvent(NEW_LETTER, 10);
    bus.ProduceEvent(LETTER_UPDATED, 11);
    bus.ProduceEvent(CV_STATUS_CHANGED, 12);
    ASSERT_TRUE(recorder.WaitCount(3));
    // A marker event: once it arrives, nothing else can still be on its way.
    bus.ProduceEvent(NEW_LETTER, 99);
    ASSERT_TRUE(recorder.WaitCount(4));
    const auto records = recorder.Records();
    ASSERT_EQ(records.size(), 4u);
    const EventType types[] = {NEW_LETTER, LETTER_UPDATED, CV_STATUS_CHANGED};
    // Record i must hold 10 + i, that is 10, 11 and 12; an event out of turn, or a repeat of the
    // first, would shift these values.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].subscriber, &subscriber);
        EXPECT_EQ(records[i].type, types[i]);
        EXPECT_EQ(records[i].value, 10 + i);
    }
}

// The subscriber pointer is the key of a registration. Four adds leave two entries, as the second
// one for a and the empty handler for b do not count.
TEST(EventBus, RegistrationsByHandle)
{
    Recorder first, second, other;
    int a = 0, b = 0, nobody = 0;
    Eventful<uint32_t> bus;
    EXPECT_EQ(bus.GetSubscribersCount(), 0u);
    bus.AddEventHandler(&a, first.Handler());
    bus.AddEventHandler(&a, second.Handler()); // duplicate subscriber: discarded
    bus.AddEventHandler(&b, other.Handler());
    bus.AddEventHandler(&b, EventHandler<uint32_t>()); // empty handler: ignored
    EXPECT_EQ(bus.GetSubscribersCount(), 2u);
    bus.DelEventHandler(&nobody); // unknown subscriber: ignored
    EXPECT_EQ(bus.GetSubscribersCount(), 2u);

    bus.ProduceEvent(NEW_LETTER, 1);
    ASSERT_TRUE(first.WaitCount(1));
    // b must have received event 1 before it is removed, or the final check for exactly one record
    // could find none.
    ASSERT_TRUE(other.WaitCount(1));

    bus.DelEventHandler(&b);
    EXPECT_EQ(bus.GetSubscribersCount(), 1u);
    bus.ProduceEvent(NEW_LETTER, 2);
    ASSERT_TRUE(first.WaitCount(2));
    EXPECT_EQ(second.Records().size(), 0u);
    EXPECT_EQ(other.Records().size(), 1u);
}

TEST(EventBus, EventProducedByAHandlerComesAfterTheCurrentOne)
{
    Recorder recorder;
    Gate gate;
    int producer = 0, listener = 0;
    Eventful<uint32_t> bus;
    bus.AddEventHandler(&producer, [&bus, &gate](void*, EventType type, const uint32_t& value) {
        if (type == NEW_LETTER) {
            // Held until 2 is queued, so the follow-up of 1 cannot overtake it.
            if (value == 1) {
                gate.WaitOpen();
            }
            // The follow-up has another type, so this handler ignores it when it comes round and
            // the chain ends after one step.
            bus.ProduceEvent(LETTER_UPDATED, value + 100);
        }
    });
    bus.AddEventHandler(&listener, recorder.Handler());
    bus.ProduceEvent(NEW_LETTER, 1);
    bus.ProduceEvent(NEW_LETTER, 2);
    gate.Open();
    // Two events and their follow-ups make four records: 1, 2, 101, 102. Had a follow-up been
    // delivered from inside ProduceEvent, 101 would have come before 2.
    ASSERT_TRUE(recorder.WaitCount(4));
    const auto records = recorder.Records();
    // 1 and 2 were queued before either follow-up existed.
    EXPECT_EQ(records[0].value, 1u);
    EXPECT_EQ(records[1].value, 2u);
    EXPECT_EQ(records[2].value, 101u);
    EXPECT_EQ(records[3].value, 102u);
}

TEST(EventBus, ThrowingHandlerNeitherStopsTheBusNorTheOtherHandlers)
{
    SetLogName("records_bus"); // the dispatcher thread logs under the default name
    // The log may already hold text from earlier, so only what is added after this offset is
    // examined.
    const size_t logBefore = test::ReadLog("records_bus").size();
    Recorder recorder;
    int thrower = 0, unknownThrower = 0, listener = 0;
    Eventful<uint32_t> bus;
    bus.AddEventHandler(&thrower, [](void*, EventType, const uint32_t& value) {
        if (value % 2 == 0) {
            throw std::runtime_error("handler failed");
        }
    });
    bus.AddEventHandler(&unknownThrower, [](void*, EventType, const uint32_t& value) {
        if (value == 3) {
            throw 42;
        }
    });
    bus.AddEventHandler(&listener, recorder.Handler());
    // Values 0, 2 and 4 make the first handler throw and 3 makes the second throw, which gives the
    // four errors expected below. The listener must still see all six.
    for (uint32_t i = 0; i < 6; ++i) {
        bus.ProduceEvent(LETTER_UPDATED, i);
    }
    ASSERT_TRUE(recorder.WaitCount(6));
    const auto records = recorder.Records();
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(records[i].value, i);
    }
    // Deliveries are sequential: once a later event is recorded, every failure is logged.
    bus.ProduceEvent(NEW_LETTER, 1);
    ASSERT_TRUE(recorder.WaitCount(7));
    const std::string log = test::ReadLog("records_bus").substr(logBefore);
    size_t errors = 0;
    for (size_t pos = log.find("[ERROR] eventful.cpp:"); pos != std::string::npos;
         pos = log.find("[ERROR] eventful.cpp:", pos + 1)) {
        ++errors;
    }
    EXPECT_EQ(errors, 4u);
    EXPECT_NE(log.find("Event handler failed on event 2: handler failed\n"), std::string::npos);
    // The number in the message is not the payload: this handler throws only for value 3, yet the
    // text says event 2.
    EXPECT_NE(log.find("Event handler failed on event 2: unknown exception\n"), std::string::npos);
}

TEST(EventBus, ManyProducersAndSubscribers)
{
    constexpr int kProducers = 8;
    constexpr uint32_t kPerProducer = 4000;
    constexpr int kSubscribers = 6;
    // 8 producers times 4000 events is 32000 values for each sink.
    constexpr size_t kTotal = kProducers * kPerProducer;

    struct Sink {
        Signal signal;
        std::vector<uint32_t> values;
    };
    // Sized once and not resized afterwards, because the address of each element serves as its
    // subscriber pointer.
    std::vector<Sink> sinks(kSubscribers);
    Eventful<uint32_t> bus;
    for (auto& sink : sinks) {
        bus.AddEventHandler(&sink, [](void* subscriber, EventType, const uint32_t& value) {
            auto* s = static_cast<Sink*>(subscriber);
            s->signal.Update([&] { s->values.push_back(value); });
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&bus, p] {
            for (uint32_t seq = 0; seq < kPerProducer; ++seq) {
                // Puts the producer in the upper 16 bits and the sequence number in the lower 16,
                // where the largest, 3999, fits. Producer 3 with sequence 5 becomes 0x00030005,
                // and the checks below split it again.
                bus.ProduceEvent(NEW_LETTER, static_cast<uint32_t>(p) << 16 | seq);
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    for (auto& sink : sinks) {
        ASSERT_TRUE(sink.signal.WaitFor([&] { return sink.values.size() >= kTotal; }));
    }
    bus.ProduceEvent(NEW_LETTER, 0xFFFFFFFF); // marker: flushes anything still in flight
    for (auto& sink : sinks) {
        ASSERT_TRUE(sink.signal.WaitFor([&] { return sink.values.size() >= kTotal + 1; }));
    }

    for (auto& sink : sinks) {
        std::lock_guard lock(sink.signal.Mutex());
        ASSERT_EQ(sink.values.size(), kTotal + 1);
        EXPECT_EQ(sink.values.back(), 0xFFFFFFFFu);
        // next[p] is the sequence number expected from producer p. Different producers may
        // interleave freely, but each one's numbers must run 0, 1, 2 and so on; with exactly
        // kTotal values this also rules out losses and repeats.
        std::vector<uint32_t> next(kProducers, 0);
        for (size_t i = 0; i < kTotal; ++i) {
            const uint32_t producer = sink.values[i] >> 16;
            const uint32_t seq = sink.values[i] & 0xFFFF;
            ASSERT_LT(producer, static_cast<uint32_t>(kProducers));
            ASSERT_EQ(seq, next[producer]) << "producer " << producer << " out of order or repeated";
            ++next[producer];
        }
        // Every subscriber sees the one global order of the bus.
        EXPECT_EQ(sink.values, sinks[0].values);
    }
}

// Removal from other threads while events keep flowing: once DelEventHandler returns, the
// handler's state is freed, so a late call would be a use-after-free (caught by the sanitizer)
// and is also counted.
TEST(EventBus, NoCallAfterDelEventHandlerReturns)
{
    constexpr int kRemovers = 4;
    constexpr int kRounds = 400;
    struct State {
        std::atomic<bool> removed{false};
        std::atomic<int> calls{0};
    };
    std::atomic<int> lateCalls{0};
    std::atomic<bool> producing{true};
    std::atomic<uint32_t> delivered{0};
    int counter = 0;
    Eventful<uint32_t> bus;
    bus.AddEventHandler(&counter, [&delivered](void*, EventType, const uint32_t&) { ++delivered; });

    std::thread producer([&] {
        uint32_t produced = 0;
        while (producing) {
            // Keep the queue short: the handlers below are slow on purpose.
            if (produced - delivered.load() < 256) {
                bus.ProduceEvent(NEW_LETTER, produced++);
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::thread> removers;
    for (int r = 0; r < kRemovers; ++r) {
        removers.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                auto state = std::make_unique<State>();
                State* raw = state.get();
                bus.AddEventHandler(raw, [&lateCalls](void* subscriber, EventType, const uint32_t&) {
                    auto* s = static_cast<State*>(subscriber);
                    if (s->removed) {
                        ++lateCalls;
                    }
                    ++s->calls;
                    std::this_thread::yield();
                });
                const auto deadline = std::chrono::steady_clock::now() + kDeadline;
                // Waiting for a first call makes sure the registration is in active use when it is
                // removed. It relies on the producer still running, which is why producing is
                // cleared only after the removers have been joined.
                while (raw->calls == 0 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
                bus.DelEventHandler(raw);
                // Set only after DelEventHandler has returned, so a handler that sees it true was
                // called too late.
                raw->removed = true;
                state.reset();
            }
        });
    }
    for (auto& t : removers) {
        t.join();
    }
    producing = false;
    producer.join();
    EXPECT_EQ(lateCalls, 0);
    // Every remover took its own registrations away again, which leaves the counting handler.
    EXPECT_EQ(bus.GetSubscribersCount(), 1u);
}

TEST(EventBus, DelEventHandlerWaitsForTheRunningDelivery)
{
    Gate gate;
    std::atomic<bool> handlerDone{false};
    int subscriber = 0;
    Eventful<uint32_t> bus;
    bus.AddEventHandler(&subscriber, [&](void*, EventType, const uint32_t&) {
        gate.Arrive();
        gate.WaitOpen();
        handlerDone = true;
    });
    bus.ProduceEvent(NEW_LETTER, 1);
    // The handler is now known to be inside its call, so the removal below meets a delivery in
    // progress.
    ASSERT_TRUE(gate.WaitArrived());
    std::atomic<bool> doneWhenDelReturned{false};
    // Removal needs its own thread: it is expected to block until the handler ends, and this
    // thread still has to open the gate.
    std::thread remover([&] {
        bus.DelEventHandler(&subscriber);
        doneWhenDelReturned = handlerDone.load();
    });
    gate.Open();
    remover.join();
    EXPECT_TRUE(doneWhenDelReturned);
}

TEST(EventBus, HandlerMayChangeRegistrationsOfItsOwnBus)
{
    Recorder recorder;
    int selfRemover = 0, listener = 0;
    std::atomic<int> selfCalls{0};
    Eventful<uint32_t> bus;
    bus.AddEventHandler(&selfRemover, [&](void* subscriber, EventType, const uint32_t&) {
        ++selfCalls;
        // Here the removal runs on the dispatcher thread, inside the delivery it would otherwise
        // wait for, so waiting would deadlock. The lines after it still use the captures, so the
        // handler object has to stay alive until it returns.
        bus.DelEventHandler(subscriber);
        bus.AddEventHandler(&listener, recorder.Handler());
        EXPECT_LE(bus.GetSubscribersCount(), 2u);
    });
    bus.ProduceEvent(NEW_LETTER, 1);
    bus.ProduceEvent(NEW_LETTER, 2);
    bus.ProduceEvent(NEW_LETTER, 3);
    // The listener joins during event 1 and gets 2 and 3, then 4 as the third record. A second
    // call of the removed handler would show in selfCalls.
    ASSERT_TRUE(recorder.WaitCount(2));
    bus.ProduceEvent(NEW_LETTER, 4);
    ASSERT_TRUE(recorder.WaitCount(3));
    EXPECT_EQ(selfCalls, 1);
    const auto records = recorder.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].value, 2u); // added during event 1: from the next event on
    EXPECT_EQ(bus.GetSubscribersCount(), 1u);
}

TEST(EventBus, HandlerWhoseCapturesUnsubscribeWhenDestroyed)
{
    Eventful<uint32_t> bus;
    int owner = 0, inner = 0;
    struct Unsubscriber {
        Unsubscriber(Eventful<uint32_t>* bus, void* subscriber) : bus(bus), subscriber(subscriber) {}
        ~Unsubscriber() { bus->DelEventHandler(subscriber); }
        Eventful<uint32_t>* bus;
        void* subscriber;
    };
    bus.AddEventHandler(&inner, [](void*, EventType, const uint32_t&) {});
    auto guard = std::make_shared<Unsubscriber>(&bus, &inner);
    bus.AddEventHandler(&owner, [guard](void*, EventType, const uint32_t&) {});
    // Drops the test's own reference, so the capture held by the registration is the last one and
    // its destruction runs ~Unsubscriber.
    guard.reset();
    // The nested call enters DelEventHandler while the outer one is still at work, so the capture
    // must not be destroyed under a non-recursive lock that the nested call also takes.
    bus.DelEventHandler(&owner); // destroys the capture, which removes another registration
    EXPECT_EQ(bus.GetSubscribersCount(), 0u);
}

TEST(EventBus, StopDeliversAtMostTheNextEventAndDropsTheRest)
{
    Gate gate;
    std::atomic<int> calls{0};
    int subscriber = 0;
    // Held by pointer so that the test can destroy the bus and check calls once more afterwards.
    auto bus = std::make_unique<ProbeBus<uint32_t>>();
    bus->AddEventHandler(&subscriber, [&](void*, EventType, const uint32_t& value) {
        ++calls;
        if (value == 0) {
            gate.Arrive();
            gate.WaitOpen();
        }
    });
    for (uint32_t i = 0; i < 100; ++i) {
        bus->ProduceEvent(NEW_LETTER, i);
    }
    ASSERT_TRUE(gate.WaitArrived());
    WorkerBlock& block = bus->DispatcherBlock();
    // StopWorker joins the dispatcher, which is parked in event 0, so it has to run beside this
    // thread until the gate opens.
    std::thread stopper([&] { StopWorker(block); });
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // Opening the gate before the flag is set would let the dispatcher work through further
    // events, and the limit of two calls would no longer hold.
    while (!block.stop && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(block.stop);
    gate.Open();
    stopper.join();
    // Event 0 was already running when the stop came, and at most event 1 may follow it; the other
    // 98 or more are dropped.
    EXPECT_LE(calls, 2);
    bus.reset(); // the undelivered events go with the bus
    EXPECT_LE(calls, 2);
}

TEST(EventBus, DestroyWithQueuedEntityEventsIsClean)
{
    // Queued payloads own records; they must be freed with the queue (the sanitizer build checks
    // for leaks) and no handler may run once the destructor has returned.
    std::weak_ptr<Letter> lastLetter;
    std::atomic<bool> destroyed{false};
    std::atomic<int> lateCalls{0};
    int subscriber = 0;
    {
        Eventful<EntityVariant> bus;
        bus.AddEventHandler(&subscriber, [&](void*, EventType, const EntityVariant& entity) {
            if (destroyed) {
                ++lateCalls;
            }
            EXPECT_TRUE(std::holds_alternative<std::shared_ptr<Letter>>(entity));
        });
        for (int i = 0; i < 2000; ++i) {
            auto letter = std::make_shared<Letter>();
            // The loop's own pointer goes at the end of each pass, so afterwards only the bus can
            // keep the last letter alive. An expired pointer after the block shows that the bus
            // has let go of it.
            lastLetter = letter;
            bus.ProduceEvent(NEW_LETTER, EntityVariant(letter));
        }
    }
    destroyed = true;
    EXPECT_EQ(lateCalls, 0);
    EXPECT_TRUE(lastLetter.expired());
}

TEST(EventBus, DestroyingAnIdleBusIsPrompt)
{
    // A lost stop would leave the destructor joining a dispatcher that waits for ever. The buses
    // live on a thread of their own, so a hung destructor fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The thread is detached and holds its own copy of done, so after a timeout the test can
    // return while a hung destructor still uses the promise.
    std::thread([done] {
        for (int i = 0; i < 300; ++i) {
            Eventful<uint32_t> bus;
            // Odd rounds destroy the bus at once, so the stop may arrive before the dispatcher has
            // begun to wait; both sides of that race get exercised.
            if (i % 2 == 0) {
                std::this_thread::yield(); // let some dispatchers reach their wait first
            }
        }
        done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "destroying an idle bus hung";
}

// A block whose thread was never started must not be joined, as joining a std::thread that is not
// joinable throws.
TEST(WorkerBlockStop, BlockWithoutThreadOnlyGetsItsFlag)
{
    WorkerBlock block;
    StopWorker(block);
    EXPECT_TRUE(block.stop);
    EXPECT_FALSE(block.thread.joinable());
}

TEST(WorkerBlockStop, WakesAWaitingWorker)
{
    WorkerBlock block;
    std::atomic<bool> ended{false};
    block.thread = std::thread([&] {
        std::unique_lock lock(block.mutex);
        // The predicate is tested before sleeping, so a stop that comes before the worker gets
        // here is noticed too.
        block.condition.wait(lock, [&] { return block.stop.load(); });
        ended = true;
    });
    StopWorker(block);
    // ended is written on the worker thread, so seeing it true right after StopWorker depends on
    // that call having joined the thread.
    EXPECT_TRUE(ended);
    EXPECT_FALSE(block.thread.joinable());
}

} // namespace
} // namespace cv
