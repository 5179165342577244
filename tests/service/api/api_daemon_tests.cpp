/*
 * Runs shell commands through the daemon's version reader and compares the answers, the log lines
 * and the time taken, and checks how its signal handler records a pending check. A global
 * environment points XDG_DATA_HOME at a temporary directory before the tests run, so the log read
 * back here is the one the tests cause. The fixture notes the log's size at set-up, and its tests
 * then look at what was appended after that point. The signal test stands apart: it uses no log
 * and works on a process-wide flag and signal handler.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/api_daemon.h"
#include "core/logger.h"

namespace cv {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LogDirEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char templ[] = "/tmp/cv_daemon_test_XXXXXX";
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array.
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        ::setenv("XDG_DATA_HOME", templ, 1);
        ASSERT_TRUE(IsLogDirAvailable());
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // tear-down.
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new LogDirEnvironment);

// A log that does not exist yet reads as an empty string, which gives the first test an offset of
// 0.
std::string DaemonTestLog()
{
    std::ifstream in(std::filesystem::path(GetLogDir()) / "daemon_tests.log");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// What `yes` gives in 64 bytes, less the last one.
std::string YesAnswer()
{
    std::string answer;
    // 32 rounds of two bytes make 64; without the last newline 63 remain, the same length as the
    // row of A's.
    for (int i = 0; i < 32; ++i) answer += "y\n";
    answer.pop_back();
    return answer;
}

class ApiDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetLogName("daemon_tests");
        SetLogLevel(kLogLevelVerbose);
        offset_ = DaemonTestLog().size();
    }
    void TearDown() override
    {
        impl::SetInstalledVersionCommand("");
        SetLogLevel(kDefaultLogLevel);
    }
    // substr throws if the log is shorter than offset_, so the file may only grow during a test.
    std::string NewLog() const { return DaemonTestLog().substr(offset_); }
    size_t offset_ = 0;
};

TEST_F(ApiDaemonTest, InstalledVersionIsTheAnswerWithoutItsLastByte)
{
    struct Case {
        const char* command;
        std::string version;
        bool ignore_sigchld;
    };
    const Case cases[] = {
        {"printf '1.3.0-606\\n'", "1.3.0-606", false},
        {"printf '1.3.0-607\\n'", "1.3.0-607", true}, // as in the daemon, children auto-reaped
        {"printf '1.3.0-606'", "1.3.0-60", false},
        {"printf ''", "", false},
        {"true", "", false},
        {"/nonexistent/corvane_service --version", "", false},
        {"printf '%.0sA' $(seq 1 100)", std::string(63, 'A'), false},
        {"yes", YesAnswer(), false}, // endless output is cut, the writer ends
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        struct sigaction old {};
        if (c.ignore_sigchld) {
            struct sigaction ignore {};
            // With SIGCHLD ignored the kernel reaps children itself and a later wait finds none,
            // yet the version must still come back.
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGCHLD, &ignore, &old);
        }
        const auto start = Clock::now();
        EXPECT_EQ(impl::ReadCommandVersion(c.command, 20s), c.version);
        // The bound lies below the 20s timeout, so a pass means the command ended without using it
        // up, even for endless output.
        EXPECT_LT(Clock::now() - start, 15s);
        if (c.ignore_sigchld) ::sigaction(SIGCHLD, &old, nullptr);
    }
    EXPECT_NE(NewLog().find("Installed app version: '1.3.0-606'"), std::string::npos);
}

TEST_F(ApiDaemonTest, HangingCommandIsCutOffAtItsTimeout)
{
    // In the third command the shell exits at once, but the background sleep inherits its output
    // and keeps the pipe open.
    for (const char* command : {"sleep 61", "printf 'v1\\n'; sleep 61", "(sleep 61 &); printf 'v\\n'"}) {
        SCOPED_TRACE(command);
        const auto start = Clock::now();
        EXPECT_EQ(impl::ReadCommandVersion(command, 300ms), "");
        EXPECT_LT(Clock::now() - start, 10s);
        EXPECT_NE(NewLog().find(std::string("Failed to execute '") + command + "'"), std::string::npos);
    }
    // Nothing the commands started is left holding on.
    const auto deadline = Clock::now() + 10s;
    bool left = true;
    while (left && Clock::now() < deadline) {
        // pgrep returns 0 on a match; -x with -f compares whole command lines, so the shell that
        // runs pgrep is not counted.
        left = std::system("pgrep -x -f 'sleep 61' >/dev/null") == 0;
        if (left) std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(left);
}

TEST_F(ApiDaemonTest, NotifyComparesWithOwnVersion)
{
    struct Case {
        const char* command;
        const char* line;
    };
    const Case cases[] = {
        {"printf '1.3.0-607\\n'", "[INFO] api_daemon.cpp"},
        {"printf '1.3.0-607\\n'", "Notify about new version: current: '1.3.0-606', installed: '1.3.0-607'\n"},
        {"printf '1.3.0-606'", "Notify about new version: current: '1.3.0-606', installed: '1.3.0-60'\n"},
        {"printf '1.3.0-606\\n'", "Ignore new version notification: current: '1.3.0-606', installed: '1.3.0-606'\n"},
        {"true", "Ignore new version notification: current: '1.3.0-606', installed: ''\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        impl::SetInstalledVersionCommand(c.command);
        // Measured per case, so a line logged by an earlier case cannot satisfy this one.
        const size_t before = NewLog().size();
        NotifyAboutNewVersion();
        EXPECT_NE(NewLog().substr(before).find(c.line), std::string::npos) << NewLog().substr(before);
    }
}

TEST(NewVersionSignal, SignalsMergeIntoOnePendingCheck)
{
    struct sigaction action {};
    action.sa_handler = OnNewVersionSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    NewVersionCheckPending.store(false);
    ::raise(SIGUSR1);
    ::raise(SIGUSR1);
    // exchange reads and clears in one step: the first call takes the mark of both signals, the
    // second finds nothing.
    EXPECT_TRUE(NewVersionCheckPending.exchange(false));
    EXPECT_FALSE(NewVersionCheckPending.exchange(false));
    ::sigaction(SIGUSR1, &old, nullptr);
}

} // namespace
} // namespace cv
