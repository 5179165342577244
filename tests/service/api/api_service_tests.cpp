// The gRPC service of the real daemon: start, gate, answers, events and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/service/api/service_fixture.h"

namespace cv::apitest {
namespace {

// Drives the daemon as a separate process over its unix socket and judges it by its gRPC answers,
// its log and its exit code. The tests cover the socket's mode, stopping on request, a failed
// start, the idle countdown and the notices of a new version. Subscribing is asynchronous, so
// tests that depend on a subscriber wait for the log line of its event reactor before the next
// step. Exited returns the exit code, or nothing if the process is still running after the given
// time.
TEST_F(ApiServiceTest, ServesHealthOnASocketOfItsUserOnly)
{
    Daemon& daemon = Start();
    EXPECT_TRUE(HealthServing(daemon.Channel()));
    struct stat info {};
    // lstat does not follow links, so a symbolic link in place of the socket fails the next check.
    ASSERT_EQ(::lstat(daemon.socket().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Masks the group and other bits: mode 0600 leaves 0, while 0660 leaves 060 and fails.
    EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << info.st_mode;
    EXPECT_NE(daemon.Log().find("CV API service has started on socket: " + daemon.address()), std::string::npos);
    // A method the service does not have is refused by the library.
    EXPECT_EQ(CallByPath(daemon.Channel(), "/corvane_api.CorvaneApiService/NoSuchMethod").error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(ApiServiceTest, StopCoreEndsTheProcessWithinSixSeconds)
{
    // Each pass stops its own daemon, since an open event stream must not hold up the shutdown.
    for (bool subscribed : {false, true}) {
        SCOPED_TRACE(subscribed ? "client with an event stream" : "idle client");
        Daemon& daemon = Start();
        std::unique_ptr<EventRecorder> events;
        if (subscribed) {
            events = std::make_unique<EventRecorder>(daemon.Stub(), 5);
            ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 5 created"));
        }
        grpc::ClientContext context;
        google::protobuf::Empty empty;
        const auto asked = Clock::now();
        ASSERT_TRUE(daemon.Stub().StopCore(&context, empty, &empty).ok());
        const std::optional<int> code = daemon.Exited(6000ms);
        ASSERT_TRUE(code.has_value()) << "still running 6 s after StopCore";
        EXPECT_EQ(*code, 0);
        // Measured from before the StopCore call, so a slow answer counts too: 2 s for the call
        // and 5 s for the exit pass the wait above but fail here.
        EXPECT_LT(Clock::now() - asked, 6s);

        EXPECT_NE(daemon.Log().find("CV API service has ended"), std::string::npos);
        EXPECT_FALSE(HealthServing(daemon.Channel()));
        if (events) {
            const auto end = events->WaitEnd();
            ASSERT_TRUE(end.has_value());
            // A stream cut off by the shutdown ends as CANCELLED, unlike an unsubscribed one,
            // which ends with OK.
            EXPECT_EQ(end->error_code(), grpc::StatusCode::CANCELLED);
        }
    }
}

TEST_F(ApiServiceTest, AddressThatCannotBeServedEndsWithAFailureCode)
{
    // Constructed directly to pass a socket path in a directory this test does not create, so
    // binding has to fail.
    daemons_.push_back(std::make_unique<Daemon>(temp_.path(), *network_, kSelf, std::vector<std::string>{},
                                                temp_.path() / "missing-dir" / "sock"));
    Daemon& daemon = *daemons_.back();
    const std::optional<int> code = daemon.Exited(30000ms);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(daemon.Log().find("Failed to create gRPC server"), std::string::npos) << daemon.Log();
}

TEST_F(ApiServiceTest, IdleServiceStopsItselfWhileASubscriberKeepsItRunning)
{
    Daemon& daemon = Start(kSelf, {"CORVANE_TEST_API_IDLE_SECONDS=4"});
    // A unary call restarts the countdown; subscribing right after it keeps the
    // service up however long it is idle.
    EXPECT_EQ(StatusOf(daemon), 1u);
    {
        EventRecorder events(daemon.Stub(), 11);
        ASSERT_TRUE(LogShows(daemon, "Event reactor for handler 11 created"));
        // 7 s is well past the 4 s idle limit, so the subscriber alone must be keeping the process
        // up.
        EXPECT_FALSE(daemon.Exited(7000ms).has_value());
        EXPECT_TRUE(HealthServing(daemon.Channel()));
        grpc::ClientContext context;
        corvane_api::UnsubscribeFromEventsRequest request;
        request.set_handler_ptr(11);
        google::protobuf::Empty empty;
        ASSERT_TRUE(daemon.Stub().UnsubscribeFromEventsViaFuncCallback(&context, request, &empty).ok());
        const auto end = events.WaitEnd();
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(end->ok()) << end->error_message();
    }
    // Without calls and subscribers it ends by itself after about four ticks.
    const auto left = Clock::now();
    const std::optional<int> code = daemon.Exited(15000ms);
    ASSERT_TRUE(code.has_value()) << "idle service did not stop";
    EXPECT_EQ(*code, 0);
    // The limit is 4 s, but the countdown moves in ticks and the last call came slightly before
    // the clock was read, so the lower bound is 3 s.
    EXPECT_GE(Clock::now() - left, 3s);
}

TEST_F(ApiServiceTest, RefusedCallsStillCountAsActivity)
{
    Daemon& daemon = Start(kSelf, {"CORVANE_TEST_API_IDLE_SECONDS=4"});
    network_->State(kSelf, "keys=off");
    // The changed state reaches the daemon with a delay, and the gate refuses calls only after
    // that.
    ASSERT_TRUE(WaitFor([&] { return StatusOf(daemon) == 32; }, 15000ms));
    // Twice the idle period of calls that the gate refuses keeps the service up.
    const auto until = Clock::now() + 8s;
    while (Clock::now() < until) {
        ASSERT_EQ(CallByPath(daemon.Channel(), "/corvane_api.CorvaneApiService/GetContacts").error_code(),
                  grpc::StatusCode::ABORTED);
        // Also paces the loop: each pass waits up to 1 s for an exit that must not come, which
        // makes about one refused call per second.
        ASSERT_FALSE(daemon.Exited(1000ms).has_value()) << "stopped although called";
    }
    const std::optional<int> code = daemon.Exited(15000ms);
    ASSERT_TRUE(code.has_value()) << "idle service did not stop";
    EXPECT_EQ(*code, 0);
}

TEST_F(ApiServiceTest, NewVersionIsAnnouncedAndRepeatedUntilNobodyListens)
{
    struct Case {
        const char* command;
        bool announced;
    };
    // The command stands in for the query of the installed version: 1.3.0-606 must be ignored and
    // 1.3.9-700 announced.
    const Case cases[] = {{"echo 1.3.0-606", false}, {"echo 1.3.9-700", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Daemon& daemon = Start(kSelf, {"CORVANE_TEST_API_NEW_VERSION_REPEAT_SECONDS=2",
                                       std::string("CORVANE_TEST_API_INSTALLED_VERSION_COMMAND=") + c.command});
        // Both cases write one log; each subscribes under its own id.
        const uint64_t handler = c.announced ? 22 : 21;
        EventRecorder events(daemon.Stub(), handler);
        ASSERT_TRUE(LogShows(daemon, "Event reactor for handler " + std::to_string(handler) + " created"));
        // SIGUSR1 makes the daemon look at the installed version.
        ASSERT_EQ(::kill(daemon.pid(), SIGUSR1), 0);
        if (!c.announced) {
            ASSERT_TRUE(LogShows(daemon, "Ignore new version notification"));
            // 3 s is longer than the 2 s repeat period, so a late first notice would be caught as
            // well.
            EXPECT_FALSE(events.WaitEvent(corvane_api::NEW_VERSION_AVAILABLE, 0, 3000ms));
            EXPECT_EQ(daemon.Stop(), 0);
            continue;
        }
        // At once, then again with every repeat period.
        ASSERT_TRUE(events.WaitEvents(3, 15000ms)) << daemon.Log();
        for (const auto& [type, value] : events.Events()) {
            EXPECT_EQ(type, corvane_api::NEW_VERSION_AVAILABLE);
            EXPECT_EQ(value, 0u);
        }
        // Once the subscriber has gone, the next repetition stops the service.
        events.Cancel();
        // Waits until the stream has ended on the client side; the exit itself then needs another
        // repetition, which the 15 s below leave room for.
        ASSERT_TRUE(events.WaitEnd().has_value());
        const std::optional<int> code = daemon.Exited(15000ms);
        ASSERT_TRUE(code.has_value()) << "service kept running without a listener";
        EXPECT_EQ(*code, 0);
    }
}

} // namespace
} // namespace cv::apitest
