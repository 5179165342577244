// Service events through the bridge's post and execute entries to the
// listeners, on the GUI thread, in order.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/corvane_api.h"
#include "api/native_events.h"
#include "fake_service.h"
#include "stdout_capture.h"

namespace {

using cvgui::corvaneApi;
using cvgui::EventListeners;
using cvtest::FakeService;

// Compared by value, so a whole log can be checked against a literal list for who heard what and
// in which order.
struct Seen {
    std::string who;
    int type;
    int value;
    bool operator==(const Seen&) const = default;
};

// A model that follows events from its creation to its destruction.
class Model {
public:
    Model(std::string name, std::vector<Seen>& log) : name_(std::move(name)), log_(log)
    {
        // The object's address is the subscription key and is captured by the callback, so a model
        // must stay where it was built. The log is held by reference and has to outlive it.
        corvaneApi().subscribeToEvents(this, [this](int type, int value) { onEvent(type, value); });
    }
    ~Model() { corvaneApi().unsubscribeFromEvents(this); }
    std::function<void(int, int)> hook;

private:
    void onEvent(int type, int value)
    {
        log_.push_back({name_, type, value});
        // Runs after the entry is logged, so a hook that changes the subscriptions does not lose
        // the record of the event that triggered it.
        if (hook) hook(type, value);
    }
    std::string name_;
    std::vector<Seen>& log_;
};

TEST(GuiEventsTest, EveryListenerSeesEveryEventInOrder)
{
    FakeService fake;
    std::vector<Seen> log;
    Model a("a", log);
    Model b("b", log);
    ASSERT_TRUE(fake.emitEvent(0, 17));
    ASSERT_TRUE(fake.emitEvent(10, 4));
    ASSERT_TRUE(fake.emitEvent(8, 32));
    // Emitting only queues the events; the listeners run while waitForDeliveries lets the GUI loop
    // work.
    EXPECT_TRUE(log.empty()) << "delivered only by the GUI loop";
    ASSERT_TRUE(fake.waitForDeliveries(3));
    // The order is event by event, and within one event by subscription: a before b.
    EXPECT_EQ(log,
              (std::vector<Seen>{{"a", 0, 17}, {"b", 0, 17}, {"a", 10, 4}, {"b", 10, 4}, {"a", 8, 32}, {"b", 8, 32}}));
}

TEST(GuiEventsTest, EventsPostedFromAnotherThreadRunOnTheGuiThread)
{
    FakeService fake;
    std::vector<QThread*> threads;
    // The vector's address serves as the owner key; any stable address will do, which the tests
    // below use with a plain int.
    corvaneApi().subscribeToEvents(&threads, [&](int, int) { threads.push_back(QThread::currentThread()); });
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i) fake.emitEvent(2, i);
    });
    // Joining first means all 50 events are queued before this thread starts to deliver them.
    poster.join();
    ASSERT_TRUE(fake.waitForDeliveries(50));
    corvaneApi().unsubscribeFromEvents(&threads);
    ASSERT_EQ(threads.size(), 50u);
    for (QThread* thread : threads) EXPECT_EQ(thread, QCoreApplication::instance()->thread());
}

TEST(GuiEventsTest, SameOwnerTwiceKeepsOneEntryInItsPlace)
{
    FakeService fake;
    std::vector<Seen> log;
    Model first("first", log);
    int owner = 0;
    corvaneApi().subscribeToEvents(&owner, [&](int t, int v) { log.push_back({"old", t, v}); });
    Model last("last", log);
    // The second subscription replaces the callback but keeps the owner's position, so "new" is
    // heard between "first" and "last" and "old" is not heard.
    corvaneApi().subscribeToEvents(&owner, [&](int t, int v) { log.push_back({"new", t, v}); });
    fake.emitEvent(5, 0);
    ASSERT_TRUE(fake.waitForDeliveries(1));
    EXPECT_EQ(log, (std::vector<Seen>{{"first", 5, 0}, {"new", 5, 0}, {"last", 5, 0}}));
    // An int has no destructor to unsubscribe it, and the callback refers to locals of this test,
    // so it must be removed by hand.
    corvaneApi().unsubscribeFromEvents(&owner);
    EXPECT_FALSE(EventListeners::contains(&owner));
}

TEST(GuiEventsTest, ListenersRemovedDuringADeliveryAreNotCalled)
{
    FakeService fake;
    std::vector<Seen> log;
    auto a = std::make_unique<Model>("a", log);
    auto b = std::make_unique<Model>("b", log);
    auto c = std::make_unique<Model>("c", log);
    std::unique_ptr<Model> late;
    // a unsubscribes itself; b destroys c and makes a new model.
    a->hook = [&](int, int) { corvaneApi().unsubscribeFromEvents(a.get()); };
    // Acts on event 1 alone. There a logs and leaves, b logs, c is destroyed before its turn, and
    // late joins without hearing that event. Event 3 then reaches b and late.
    b->hook = [&](int type, int) {
        if (type == 1) {
            c.reset();
            late = std::make_unique<Model>("late", log);
        }
    };
    fake.emitEvent(1, 0);
    fake.emitEvent(3, 0);
    ASSERT_TRUE(fake.waitForDeliveries(2));
    EXPECT_EQ(log, (std::vector<Seen>{{"a", 1, 0}, {"b", 1, 0}, {"b", 3, 0}, {"late", 3, 0}}));
}

TEST(GuiEventsTest, ThrowingListenerIsLoggedAndTheOthersStillHear)
{
    FakeService fake;
    std::vector<Seen> log;
    int owner = 0;
    // Subscribed before the model, so the exception is thrown first and would keep "after" from
    // hearing if it were not caught for each listener.
    corvaneApi().subscribeToEvents(&owner, [](int, int) { throw std::runtime_error("broken model"); });
    Model after("after", log);
    cvtest::StdoutCapture out;
    fake.emitEvent(4, 9);
    ASSERT_TRUE(fake.waitForDeliveries(1));
    corvaneApi().unsubscribeFromEvents(&owner);
    EXPECT_EQ(log, (std::vector<Seen>{{"after", 4, 9}}));
    EXPECT_NE(out.text().find("broken model"), std::string::npos);
}

TEST(GuiEventsTest, FirstUnsubscriptionRegistersWithTheBridge)
{
    // The argument false leaves the fake without an event subscription, so the test can watch the
    // registration happen.
    FakeService fake(false);
    EXPECT_FALSE(fake.eventsSubscribed());
    int owner = 0;
    // This owner never subscribed, yet the call still registers the bridge with the service, using
    // the handler id and port checked below.
    corvaneApi().unsubscribeFromEvents(&owner);
    EXPECT_TRUE(fake.eventsInited());
    EXPECT_TRUE(fake.eventsSubscribed());
    EXPECT_EQ(fake.subscribedHandlerId(), cvgui::NativeEventDelivery::handlerId());
    EXPECT_EQ(fake.subscribedPort(), fake.native().events().portNumber());
    // Kept when nobody listens: later models hear events at once.
    std::vector<Seen> log;
    Model model("m", log);
    fake.emitEvent(9, 0);
    ASSERT_TRUE(fake.waitForDeliveries(1));
    EXPECT_EQ(log.size(), 1u);
}

TEST(GuiEventsTest, RefusedRegistrationStoresNothingAndIsTriedAgain)
{
    // The refuse function takes a switch, so one row can turn its failure on for the first model
    // and off for the second.
    struct Case {
        const char* name;
        std::function<void(FakeService&, bool)> refuse;
        const char* line;
    };
    const Case cases[] = {
        {"init refused", [](FakeService& f, bool on) { f.failEventsInit(on); },
         "Failed to initialise the native events API"},
        {"subscription refused", [](FakeService& f, bool on) { f.failEventsSubscribe(on); },
         "Failed to subscribe to native events"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService fake(false);
        c.refuse(fake, true);
        std::vector<Seen> log;
        {
            cvtest::StdoutCapture out;
            Model refused("refused", log);
            // A refused subscription does not throw: the model exists but is not listed, and the
            // reason is only in the log.
            EXPECT_FALSE(EventListeners::contains(&refused));
            EXPECT_NE(out.text().find(c.line), std::string::npos) << out.text();
        }
        c.refuse(fake, false);
        // Tries again through the same fake, now willing; the earlier refusal must not be
        // remembered as a finished registration.
        Model model("m", log);
        EXPECT_TRUE(EventListeners::contains(&model));
        fake.emitEvent(6, 1);
        ASSERT_TRUE(fake.waitForDeliveries(1));
        EXPECT_EQ(log, (std::vector<Seen>{{"m", 6, 1}}));
    }
}

TEST(GuiEventsTest, PostsToAPortThatIsGoneAreRefusedAndQueuedItemsAreFreed)
{
    std::vector<Seen> log;
    std::int64_t port = 0;
    {
        FakeService fake;
        // Kept outside the block because the port number is needed after the fake that owned it is
        // gone.
        port = fake.subscribedPort();
        Model model("m", log);
        fake.emitEvent(0, 1);
        fake.emitEvent(0, 2);
        // The fake goes away with both items still queued.
    }
    EXPECT_EQ(cvgui::EventPort::post(port, 42), 0);
    // Gives the loop a chance to run anything left behind; an empty log shows that the queued
    // events died with the fake.
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.empty());
}

} // namespace
