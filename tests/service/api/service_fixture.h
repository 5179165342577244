// A private network of two nodes and the daemons started on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/service/api/daemon_harness.h"
#include "tests/service/api/event_recorder.h"

namespace cv::apitest {

constexpr const char* kSelf = "0A000001";
constexpr const char* kPeer = "0A000002";

// SetUp builds the network, Start adds daemons to it, and TearDown stops those still running,
// which must exit with 0. Daemons that a test has stopped itself are still checked for sanitizer
// reports.
class ApiServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        network_ = std::make_unique<VpnNetwork>(
            temp_.path() / "net",
            std::vector<std::string>{std::string(kSelf) + "=Бухгалтерия", std::string(kPeer) + "=Канцелярия"});
    }
    void TearDown() override
    {
        for (auto& daemon : daemons_) {
            if (!daemon->Exited(0ms)) {
                EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
            }
            EXPECT_EQ(daemon->SanitizerReport(), "");
        }
    }

    // The reference stays valid when more daemons are started, since the vector holds pointers. A
    // daemon that doesn't come up fails the test but is returned all the same.
    Daemon& Start(const std::string& node = kSelf, std::vector<std::string> env = {})
    {
        daemons_.push_back(std::make_unique<Daemon>(temp_.path(), *network_, node, std::move(env)));
        Daemon& daemon = *daemons_.back();
        EXPECT_TRUE(daemon.WaitServing());
        return daemon;
    }

    // Members are destroyed in reverse order: daemons first, then the network, and the directory
    // they work in last.
    TempDir temp_;
    std::unique_ptr<VpnNetwork> network_;
    std::vector<std::unique_ptr<Daemon>> daemons_;
};

template <typename Call>
grpc::Status Invoke(Call call)
{
    // A new context for each call, as gRPC doesn't allow reusing one.
    grpc::ClientContext context;
    context.set_deadline(In(30000ms));
    return call(&context);
}

inline uint32_t StatusOf(Daemon& daemon)
{
    google::protobuf::Empty empty;
    corvane_api::CorvaneStatusResponse response;
    grpc::ClientContext context;
    context.set_deadline(In(5000ms));
    // Marks a call that failed, as opposed to a status the daemon reported.
    if (!daemon.Stub().GetStatus(&context, empty, &response).ok()) return 0xFFFF;
    return response.status();
}

// Id of the root folder of that type, 0 when missing.
inline uint32_t RootFolder(Daemon& daemon, corvane_api::MailFolderType type)
{
    google::protobuf::Empty empty;
    corvane_api::MailFolderList folders;
    grpc::ClientContext context;
    // A failed call also gives 0. Only top-level folders are looked at, not their children.
    if (!daemon.Stub().GetMailFolders(&context, empty, &folders).ok()) return 0;
    for (const auto& folder : folders.items()) {
        if (folder.type() == type) return folder.id();
    }
    return 0;
}

} // namespace cv::apitest
