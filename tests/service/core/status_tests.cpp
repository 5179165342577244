/*
 * Checks how status values map to categories and how CvStatusController turns VPN event codes and
 * library probes into a status and a series of reports. The fixture passes the controller a
 * callback that appends each reported value to a list under a mutex, and the tests compare that
 * list with the expected transitions. Some tests change the state of the shared VpnNetwork and set
 * it back to running with keys before they end. The last test drives one controller from several
 * threads and checks that reports and log lines tell the same story.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <regex>
#include <thread>

#include "core/status.h"
#include "vpn_test_env.h"

namespace {

using cv::CvStatus;
using cv::CvStatusController;
using cvtest::LogTail;
using cvtest::VpnNetwork;

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override { cvtest::TestWorkBase(); }

    std::vector<uint16_t> Reported()
    {
        // Returns a copy made under the lock, so a test can walk through it while a controller
        // might still report.
        std::lock_guard lock(mutex_);
        return reported_;
    }

    CvStatusController::ChangeCallback Recorder()
    {
        // The callback holds a pointer to the fixture, so a controller must not outlive the test
        // that made it. It may run on any thread that updates the controller, hence the lock.
        return [this](CvStatus status) {
            std::lock_guard lock(mutex_);
            reported_.push_back(status.GetValue());
        };
    }

    std::mutex mutex_;
    std::vector<uint16_t> reported_;
};

TEST(CvStatusTypeTest, CategoryFollowsTheMasksInOrder)
{
    const struct {
        uint16_t value;
        // The values with several bits set fix the order of the checks: 3 has bits 1 and 2 and
        // counts as good, so good is tested before warning, and 34 is 32 plus 2 and counts as a
        // warning, so warning is tested before error. The value 0x100 matches no mask.
        int type;
    } cases[] = {
        {0, CvStatus::TYPE_UNKNOWN},  {1, CvStatus::TYPE_GOOD},     {2, CvStatus::TYPE_WARNING},
        {32, CvStatus::TYPE_ERROR},   {3, CvStatus::TYPE_GOOD},     {14, CvStatus::TYPE_WARNING},
        {34, CvStatus::TYPE_WARNING}, {0xF0, CvStatus::TYPE_ERROR}, {0x100, CvStatus::TYPE_UNKNOWN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CvStatus(c.value).GetType(), c.type) << "value " << c.value;
    }
}

TEST(CvStatusTypeTest, PriorityListPutsKeysAbsentFirst)
{
    const auto& list = cv::GetStatusPriorityList();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].GetValue(), 32);
    EXPECT_EQ(list[1].GetValue(), 2);
    EXPECT_EQ(list[2].GetValue(), 1);
    EXPECT_EQ(list[3].GetValue(), 0);
}

TEST_F(StatusTest, FreshControllerIsGoodAndReportsNothing)
{
    CvStatusController controller(Recorder());
    // The controller begins as good, and construction does not invoke the callback. The expected
    // report lists below rely on both.
    EXPECT_EQ(controller.GetStatus().GetValue(), CvStatus::GOOD);
    EXPECT_TRUE(Reported().empty());
}

TEST_F(StatusTest, EventSequencesGiveStatusAndReports)
{
    const struct {
        const char* name;
        // Codes 1 and 5 set a stopped flag and 4 clears it, while 3 sets a keys-absent flag and 2
        // clears it. Keys absent outranks stopped. The full cycle 1, 3, 2, 4 therefore goes from 1
        // to 2, to 32, back to 2 as the stopped flag is still set, and then to 1. An event that
        // leaves the resulting status unchanged gives no report.
        std::vector<unsigned> events;
        uint16_t status;
        std::vector<uint16_t> reported;
    } cases[] = {
        {"stopped", {1}, 2, {2}},
        {"lost", {5}, 2, {2}},
        {"stopped twice reports once", {1, 1, 5}, 2, {2}},
        {"keys removed", {3}, 32, {32}},
        {"running clears only stopped", {3, 4}, 32, {32}},
        {"keys back while stopped", {3, 1, 2}, 2, {32, 2}},
        {"full cycle", {1, 3, 2, 4}, 1, {2, 32, 2, 1}},
        {"stop and run twice", {1, 4, 5, 4}, 1, {2, 1, 2, 1}},
        {"keys removed and back", {3, 2}, 1, {32, 1}},
        {"other codes change nothing", {6, 0, 7, 100}, 1, {}},
        {"nodes changed while stopped", {1, 6}, 2, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared without the lock, as the previous case's controller is gone and the new one does
        // not exist yet.
        reported_.clear();
        CvStatusController controller(Recorder());
        for (unsigned code : c.events) controller.UpdateByVpnEvent(code);
        EXPECT_EQ(controller.GetStatus().GetValue(), c.status);
        EXPECT_EQ(Reported(), c.reported);
    }
}

TEST_F(StatusTest, ChangeIsLoggedByTheHolder)
{
    LogTail log;
    CvStatusController controller(Recorder());
    controller.UpdateByVpnEvent(1);
    controller.UpdateByVpnEvent(6);
    EXPECT_EQ(log.Count("DEBUG", "~StatusChangedHolder: Status change: 1 => 2"), 1u);
    // The shorter text matches a status change of any kind, so this count shows that event 6
    // logged none.
    EXPECT_EQ(log.Count("DEBUG", "Status change:"), 1u);
}

// The probe reads the own node's state from the VPN library.
TEST_F(StatusTest, ProbeSetsFlagsFromTheLibrary)
{
    const VpnNetwork& network = VpnNetwork::Get();
    const struct {
        const char* name;
        bool vpn;
        bool keys;
        // Both cases without keys give 32, whether or not the VPN runs, because absent keys take
        // precedence.
        uint16_t status;
    } cases[] = {
        {"running with keys", true, true, 1},
        {"stopped with keys", false, true, 2},
        {"running without keys", true, false, 32},
        {"stopped without keys", false, false, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network.SetState(c.vpn, c.keys);
        reported_.clear();
        CvStatusController controller(Recorder());
        controller.UpdateVpnStatus();
        EXPECT_EQ(controller.GetStatus().GetValue(), c.status);
        // A probe that finds everything in order confirms the initial status, so there is no
        // transition to report.
        if (c.status == CvStatus::GOOD) {
            EXPECT_TRUE(Reported().empty());
        } else {
            EXPECT_EQ(Reported(), std::vector<uint16_t>{c.status});
        }
        controller.UpdateVpnStatus();
        EXPECT_EQ(Reported().size(), c.status == CvStatus::GOOD ? 0u : 1u) << "an identical probe reports nothing";
    }
    // The network object is shared between tests, so it is left running with keys for those that
    // follow.
    network.SetState(true, true);
}

TEST_F(StatusTest, KeysAbsentProbeSetsBothFlags)
{
    const VpnNetwork& network = VpnNetwork::Get();
    // The network is set as running, yet without keys the probe also raises the stopped flag. That
    // flag stays hidden behind 32 until the keys return, and a full probe is needed to clear it.
    network.SetState(true, false);
    CvStatusController controller(Recorder());
    controller.UpdateVpnStatus();
    EXPECT_EQ(controller.GetStatus().GetValue(), 32);
    // Keys coming back leave the stopped flag that the failed probe set.
    controller.UpdateByVpnEvent(2);
    EXPECT_EQ(controller.GetStatus().GetValue(), 2);
    network.SetState(true, true);
    controller.UpdateVpnStatus();
    EXPECT_EQ(controller.GetStatus().GetValue(), 1);
    EXPECT_EQ(Reported(), (std::vector<uint16_t>{32, 2, 1}));
}

TEST_F(StatusTest, FailedProbeCountsAsKeysAbsentAndStopped)
{
    const VpnNetwork& network = VpnNetwork::Get();
    network.SetState(true, true);
    const auto moved = network.Dir().string() + ".away";
    // Moving the directory away makes the library's data unavailable to the probe. It is moved
    // back before the first check, so that a failed expectation cannot leave later tests without
    // it.
    std::filesystem::rename(network.Dir(), moved);
    CvStatusController controller(Recorder());
    controller.UpdateVpnStatus();
    std::filesystem::rename(moved, network.Dir());
    EXPECT_EQ(controller.GetStatus().GetValue(), 32);
    controller.UpdateByVpnEvent(2);
    EXPECT_EQ(controller.GetStatus().GetValue(), 2);
}

// Updates from several threads: the reports form one chain of real transitions, and the last
// report is the status in force.
TEST_F(StatusTest, ConcurrentUpdatesReportInOrder)
{
    VpnNetwork::Get().SetState(true, true);
    LogTail log;
    CvStatusController controller(Recorder());
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    // The threads spin on this flag, so they begin updating together and not one after another as
    // they are created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own fixed seed, 1 for thread 0 and 7920 for thread 1, so its
            // sequence of codes repeats from run to run while the interleaving varies.
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            std::uniform_int_distribution<unsigned> code(1, 5);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                // Thread 0 mixes in a probe every 100 rounds, 30 in all, so probes and events
                // compete for the same flags.
                if (t == 0 && i % 100 == 0) {
                    controller.UpdateVpnStatus();
                } else {
                    controller.UpdateByVpnEvent(code(random));
                }
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();

    const std::vector<uint16_t> reported = Reported();
    ASSERT_FALSE(reported.empty());
    // Were the callback run out of step with the change it describes, an older status could be
    // reported last and differ from the one in force.
    EXPECT_EQ(reported.back(), controller.GetStatus().GetValue());
    uint16_t previous = CvStatus::GOOD;
    for (size_t i = 0; i < reported.size(); ++i) {
        // Two equal neighbours would mean a report without a change, or two reports whose order
        // was swapped. The comparison begins with good, the status of a new controller.
        ASSERT_NE(reported[i], previous) << "report " << i << " repeats the status before it";
        previous = reported[i];
    }

    // The log lines tell the same chain: each change starts where the one before ended.
    const std::regex change("Status change: (\\d+) => (\\d+)$");
    std::vector<std::pair<int, int>> chain;
    for (const std::string& line : log.Lines()) {
        std::smatch m;
        if (std::regex_search(line, m, change)) chain.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
    }
    ASSERT_EQ(chain.size(), reported.size());
    int from = CvStatus::GOOD;
    for (size_t i = 0; i < chain.size(); ++i) {
        // After "1 => 2" the next line has to start with 2. With equal lengths and matching end
        // values, the log and the callback agree on every step.
        ASSERT_EQ(chain[i].first, from) << "change " << i;
        ASSERT_EQ(chain[i].second, reported[i]) << "change " << i;
        from = chain[i].second;
    }
}

} // namespace
