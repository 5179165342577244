// The gRPC server run in-process on a private unix socket.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "api/api_service.h"
#include "api_service.grpc.pb.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "tests/service/api/daemon_harness.h"
#include "tests/service/core/log_test_env.h"

namespace {

using namespace std::chrono_literals;
using corvane_api::CorvaneApiService;

// Runs the gRPC server on a thread of the test process and checks its answers, its event streams
// and the ways it ends. The fixture starts a server per test on a unix socket, waits until its
// health check answers, and ends it again in TearDown. The future of the server thread carries the
// state: running, ended, or already collected by the test. Being in one process, tests can also
// call the server's own functions and read its log directly. The environment object is registered
// during static initialisation, before the tests run, and googletest owns it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new cv::test::LogDirEnvironment);

// Calls ReadLog anew each time, which the loops that poll for a line depend on.
std::string ServerLog()
{
    return cv::test::ReadLog(cv::GetLogName());
}

// gRPC takes call deadlines as absolute system_clock times, hence the wall clock here. The polling
// loops bound themselves with steady_clock, which clock adjustments do not move.
std::chrono::system_clock::time_point In(std::chrono::milliseconds span)
{
    return std::chrono::system_clock::now() + span;
}

using cv::apitest::HealthServing;

class ApiServerTest : public ::testing::Test {
protected:
    // The test name is part of the socket path, and Linux limits such a path to about 108 bytes,
    // so a very long test name can keep the server from binding.
    void SetUp() override
    {
        dir_ = std::filesystem::path(cv::test::TestDataHome()) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(dir_);
        address_ = "unix:" + (dir_ / "api.sock").string();
        // StartApiService blocks until the server ends, so it needs a thread of its own;
        // std::launch::async rules out a deferred start, which would not run before someone asks
        // for the result. The thread gets its own copy of the address.
        server_ = std::async(std::launch::async, [address = address_] { cv::StartApiService(address); });
        channel_ = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
        stub_ = CorvaneApiService::NewStub(channel_);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The server needs a moment to bind, so health is polled for up to 10 s. A fatal failure
        // here skips the test body, but TearDown still runs.
        while (!HealthServing(channel_)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server never served";
            channel_->WaitForConnected(In(100ms));
        }
    }

    // Handles three states: a future already collected with get() is invalid and nothing is left
    // to do; a server that has ended is only collected; a running one is first asked to stop. The
    // StopCore status is ignored because the server may be ending at that moment.
    void TearDown() override
    {
        if (!server_.valid()) return;
        if (server_.wait_for(0s) != std::future_status::ready) {
            grpc::ClientContext context;
            google::protobuf::Empty empty;
            stub_->StopCore(&context, empty, &empty);
        }
        ASSERT_EQ(server_.wait_for(15s), std::future_status::ready) << "server did not end";
        // Rethrows an exception that left StartApiService, so it fails the test instead of being
        // lost.
        server_.get();
    }

    // Ends the server with StopCore and tells whether it ended in time.
    bool StopAndWait(std::chrono::seconds bound)
    {
        grpc::ClientContext context;
        google::protobuf::Empty empty;
        EXPECT_TRUE(stub_->StopCore(&context, empty, &empty).ok());
        // Leaves the future valid, so the caller or TearDown can still collect the result.
        return server_.wait_for(bound) == std::future_status::ready;
    }

    std::filesystem::path dir_;
    std::string address_;
    std::future<void> server_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<CorvaneApiService::Stub> stub_;
};

TEST_F(ApiServerTest, AnswersTheCallsThatNeedNoStore)
{
    {
        grpc::ClientContext context;
        corvane_api::LetterMessageLenRequest request;
        request.set_max_message_len(1);
        corvane_api::LetterMessageLenResponse response;
        ASSERT_TRUE(stub_->GetMaxLenLetterMessage(&context, request, &response).ok());
        // The 1 that was sent is not echoed; the server answers with its own limit.
        EXPECT_EQ(response.max_message_len(), 100000u);
    }
    {
        grpc::ClientContext context;
        google::protobuf::Empty request;
        corvane_api::WorkDirResponse response;
        ASSERT_TRUE(stub_->GetWorkDir(&context, request, &response).ok());
        EXPECT_EQ(response.work_dir(), cv::GetPlatformWorkDir());
        EXPECT_FALSE(response.work_dir().empty());
    }
}

TEST_F(ApiServerTest, SetLogLevelKeepsLargeLevelsVerbose)
{
    const cv::LogLevel before = cv::GetLogLevel();
    struct Case {
        std::uint32_t sent;
        cv::LogLevel expected;
    };
    // The largest value is the edge: 4294967295 converted plainly to a 32-bit signed integer would
    // be -1, below level 0, so it has to arrive as INT32_MAX instead.
    for (const Case& c : {Case{0, 0}, Case{4, 4}, Case{1000, 1000}, Case{UINT32_MAX, INT32_MAX}, Case{3, 3}}) {
        grpc::ClientContext context;
        corvane_api::SetLogLevelRequest request;
        request.set_log_level(c.sent);
        google::protobuf::Empty response;
        ASSERT_TRUE(stub_->SetLogLevel(&context, request, &response).ok());
        EXPECT_EQ(cv::GetLogLevel(), c.expected) << "sent " << c.sent;
    }
    // The server shares this process's log level, so the old one is put back for later tests.
    cv::SetLogLevel(before);
}

TEST_F(ApiServerTest, UnknownMethodIsUnimplemented)
{
    grpc::GenericStub stub(channel_);
    grpc::ClientContext context;
    context.set_deadline(In(5000ms));
    grpc::Slice empty(std::string{});
    // An empty protobuf message serialises to zero bytes, so one empty slice is a complete
    // request.
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer response;
    grpc::Status status;
    grpc::CompletionQueue queue;
    auto call = stub.PrepareUnaryCall(&context, "/corvane_api.CorvaneApiService/NoSuchMethod", request, &queue);
    call->StartCall();
    call->Finish(&response, &status, nullptr);
    void* tag;
    bool ok;
    // Blocks until Finish has completed; status and response are not filled in before that.
    queue.Next(&tag, &ok);
    queue.Shutdown();
    // A completion queue must be shut down and drained before it is destroyed.
    while (queue.Next(&tag, &ok)) {}
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(ApiServerTest, StopCoreEndsTheServer)
{
    ASSERT_TRUE(StopAndWait(8s));
    // Collecting the result makes the future invalid, which tells TearDown that nothing is left to
    // stop.
    server_.get();
    EXPECT_FALSE(HealthServing(channel_));
    const std::string log = ServerLog();
    EXPECT_NE(log.find("CV API service has started on socket: " + address_), std::string::npos);
    EXPECT_NE(log.find("CV API service has ended"), std::string::npos);
}

TEST_F(ApiServerTest, ShutdownFromOutsideEndsTheServer)
{
    cv::ShutdownApiServer();
    ASSERT_EQ(server_.wait_for(15s), std::future_status::ready);
}

TEST_F(ApiServerTest, NewVersionWithoutSubscribersStopsTheServer)
{
    cv::HandleNewVersionInstalled();
    ASSERT_EQ(server_.wait_for(8s), std::future_status::ready);
}

// Reads the next event of a stream, or fails the test.
corvane_api::Event NextEvent(grpc::ClientReader<corvane_api::Event>& reader)
{
    corvane_api::Event event;
    // Read blocks until an event or the end of the stream, so the deadline of the stream's context
    // is what bounds the wait. After a failure the caller gets a default event.
    EXPECT_TRUE(reader.Read(&event)) << "stream ended early";
    return event;
}

TEST_F(ApiServerTest, EventStreamsPerSubscriber)
{
    corvane_api::SubscribeToEventsRequest first_request;
    // Has the top bit set, so the id must stay unsigned 64-bit all the way; the log shows it in
    // decimal as 12379813738877118345.
    first_request.set_handler_ptr(0xABCDEF0123456789ull);
    grpc::ClientContext first_context;
    first_context.set_deadline(In(20000ms));
    auto first = stub_->SubscribeToEventsViaFuncCallback(&first_context, first_request);

    grpc::ClientContext other_context;
    other_context.set_deadline(In(20000ms));
    corvane_api::SubscribeToEventsRequest other_request;
    other_request.set_handler_ptr(7);
    auto other = stub_->SubscribeToEventsViaFuncCallback(&other_context, other_request);

    // Subscribing is asynchronous to the client: wait until both are counted,
    // which a new-version notice shows by reaching them instead of stopping us.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ServerLog().find("Event reactor for handler 7 created") == std::string::npos ||
           ServerLog().find("Event reactor for handler 12379813738877118345 created") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(10ms);
    }
    cv::HandleNewVersionInstalled();
    cv::HandleNewVersionInstalled();
    // Two notices went out, so each of the two streams must deliver two events.
    for (auto* reader : {first.get(), other.get()}) {
        for (int i = 0; i < 2; ++i) {
            const auto event = NextEvent(*reader);
            EXPECT_EQ(event.event_type(), corvane_api::NEW_VERSION_AVAILABLE);
            EXPECT_EQ(event.event_data_id(), 0u);
        }
    }

    // A second stream for a subscriber id in use is refused; the first goes on.
    {
        grpc::ClientContext context;
        context.set_deadline(In(5000ms));
        auto duplicate = stub_->SubscribeToEventsViaFuncCallback(&context, other_request);
        corvane_api::Event event;
        // A refused stream first shows as a failed Read; the reason comes with Finish.
        EXPECT_FALSE(duplicate->Read(&event));
        EXPECT_EQ(duplicate->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
        EXPECT_NE(ServerLog().find("Event reactor for handler 7 is already exist"), std::string::npos);
    }
    cv::HandleNewVersionInstalled();
    EXPECT_EQ(NextEvent(*other).event_type(), corvane_api::NEW_VERSION_AVAILABLE);

    // Unsubscribing ends that stream with OK, twice is harmless, an unknown id too.
    for (std::uint64_t id : {7ull, 7ull, 99ull}) {
        grpc::ClientContext context;
        corvane_api::UnsubscribeFromEventsRequest request;
        request.set_handler_ptr(id);
        google::protobuf::Empty response;
        EXPECT_TRUE(stub_->UnsubscribeFromEventsViaFuncCallback(&context, request, &response).ok());
    }
    corvane_api::Event event;
    while (other->Read(&event)) {}
    EXPECT_TRUE(other->Finish().ok());
    EXPECT_NE(ServerLog().find("Event reactor for handler 99 doesn't exist"), std::string::npos);

    // The client that cancels its stream is let go as well.
    first_context.TryCancel();
    // Reads whatever is still queued until the stream ends, then Finish gives the final status.
    while (first->Read(&event)) {}
    EXPECT_EQ(first->Finish().error_code(), grpc::StatusCode::CANCELLED);
    // The client sees its cancellation before the server has dropped the subscriber. Without this
    // wait the next notice could still find a subscriber and leave the server running.
    const auto gone = std::chrono::steady_clock::now() + 10s;
    while (ServerLog().find("Event reactor for handler 12379813738877118345 deleted") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), gone);
        std::this_thread::sleep_for(10ms);
    }
    // With no subscriber left a new version stops the service.
    cv::HandleNewVersionInstalled();
    ASSERT_EQ(server_.wait_for(8s), std::future_status::ready);
}

// Uses no fixture, because SetUp would wait for a server that cannot start here.
TEST(ApiServerStartTest, AddressThatCannotBeBoundEndsAtOnce)
{
    auto ended =
        std::async(std::launch::async, [] { cv::StartApiService("unix:/nonexistent-corvane-dir/sub/api.sock"); });
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    // The failure reaches the caller, so the process can end with a failure code.
    EXPECT_THROW(ended.get(), std::runtime_error);
    EXPECT_NE(ServerLog().find("Failed to create gRPC server"), std::string::npos);
}

} // namespace
