/*
 * Checks the logger from the outside by writing lines through its macros and reading the log files
 * back. The log environment first points the work directory at a fresh temporary base, and tests
 * write under names of their own so that counts aren't disturbed by each other. Level and default
 * name are process-wide state, so the fixture resets the level around each test, and tests about
 * names run their lines in new threads that haven't written yet. Handle sharing and closing are
 * checked by counting this process's open descriptors on a log file.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "log_test_env.h"

namespace cv {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new test::LogDirEnvironment);

// Counts matches that don't overlap, as the search goes on behind each hit. The needle must not be
// empty, or the search would never advance.
size_t CountOf(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

// Number of descriptors of this process that are open on `path`.
int OpenDescriptorsOn(const std::filesystem::path& path)
{
    int count = 0;
    std::error_code ec;
    // The links under /proc/self/fd hold resolved paths, so the path is resolved too before the
    // two are compared.
    const auto target = std::filesystem::canonical(path, ec);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec) == target) ++count;
    }
    return count;
}

// Builds the same path that ReadLog reads, for tests that need the file itself and not its text.
std::filesystem::path LogPath(const char* name)
{
    return std::filesystem::path(GetLogDir()) / (std::string(name) + ".log");
}

// The level is reset on both sides of a test, so one that raises or lowers it can't change what
// the next one writes.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { SetLogLevel(kDefaultLogLevel); }
    void TearDown() override { SetLogLevel(kDefaultLogLevel); }
};

TEST_F(LoggerTest, LineHasPrefixWithTimeThreadSourceLineAndFunction)
{
    SetLogName("lg_format");
    // The line prefix shows the kernel's thread id, which differs from the value of
    // std::thread::get_id, so it is asked for by system call.
    const auto tid = static_cast<unsigned>(::syscall(SYS_gettid));
    // This counts on the logging call standing on the very next line. Putting anything between the
    // two breaks the check.
    const int line = __LINE__ + 1;
    LOG_WARNING("value {} and {}", 42, "text");
    const std::string log = test::ReadLog("lg_format");
    const std::regex shape(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) \[(\d+)\]\[WARNING\] )"
                           R"(logger_tests\.cpp:(\d+) TestBody: value 42 and text\n$)");
    std::smatch m;
    // The whole file must match, so this also proves that exactly one line was written. The name
    // is used by no other test here.
    ASSERT_TRUE(std::regex_match(log, m, shape)) << log;
    EXPECT_EQ(std::stoul(m[8]), tid);
    EXPECT_EQ(std::stoi(m[9]), line);
    // The timestamp is local time close to now.
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    EXPECT_EQ(std::stoi(m[1]), local.tm_year + 1900);
    EXPECT_EQ(std::stoi(m[2]), local.tm_mon + 1);
}

// The fields follow struct tm: years count from 1900 and months from 0, so 126 and 0 give 2026-01.
// Microseconds are cut to milliseconds and not rounded: 999 gives .000 and 999999 gives .999, so
// rounding can't carry into the seconds.
TEST(LoggerTimestamp, FieldsArePaddedAndMonthIsOneBased)
{
    struct Case {
        int year, mon, mday, hour, min, sec;
        long usec;
        const char* expected;
    };
    const Case cases[] = {
        {126, 0, 1, 0, 0, 0, 7000, "2026-01-01 00:00:00.007"},
        {99, 11, 31, 23, 59, 59, 999999, "1999-12-31 23:59:59.999"},
        {126, 5, 9, 8, 7, 6, 123456, "2026-06-09 08:07:06.123"},
        {126, 5, 9, 8, 7, 6, 999, "2026-06-09 08:07:06.000"},
    };
    for (const auto& c : cases) {
        struct tm t {};
        t.tm_year = c.year;
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        EXPECT_EQ(impl::FormatLogTimestamp(t, c.usec), c.expected);
    }
}

// Levels run from 0 for errors to 4 for verbose, and a line is written when its level isn't above
// the one set. With 2, errors, warnings and info pass. -1 silences all of them, and 7 lets through
// all the named ones.
TEST_F(LoggerTest, LevelDecidesWhichLinesAreWritten)
{
    struct Case {
        LogLevel level;
        const char* name;
        std::vector<const char*> written;
    };
    const Case cases[] = {
        {-1, "lg_level_m1", {}},
        {0, "lg_level_0", {"ERROR"}},
        {2, "lg_level_2", {"ERROR", "WARNING", "INFO"}},
        {3, "lg_level_3", {"ERROR", "WARNING", "INFO", "DEBUG"}},
        {4, "lg_level_4", {"ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"}},
        {7, "lg_level_7", {"ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"}},
    };
    for (const auto& c : cases) {
        SetLogLevel(c.level);
        EXPECT_EQ(GetLogLevel(), c.level);
        // The arguments of a line that is not written are not evaluated either.
        size_t evaluated = 0;
        const auto argument = [&] { return ++evaluated; };
        {
            // Each level writes to a file of its own, so the counts below belong to this row
            // alone.
            LogNameScope scope(c.name);
            LOG_ERROR("line {}", argument());
            LOG_WARNING("line {}", argument());
            LOG_INFO("line {}", argument());
            LOG_DEBUG("line {}", argument());
            LOG_VERBOSE("line {}", argument());
            // A line is never written through a disabled level even when asked directly.
            WriteLog(kLogLevelVerbose + 1, "beyond verbose\n");
        }
        const std::string log = test::ReadLog(c.name);
        size_t total = 0;
        for (const char* word : {"ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"}) {
            bool expected = false;
            for (const char* w : c.written) expected |= std::string(w) == word;
            // The brackets are part of the needle, so it matches the level field of the prefix and
            // not the same word in a message.
            const size_t n = CountOf(log, std::string("][") + word + "] ");
            EXPECT_EQ(n, expected ? 1u : 0u) << "level " << c.level << " word " << word;
            total += n;
        }
        // The direct call uses level 5, so of the rows above just the one with 7 lets it through.
        EXPECT_EQ(CountOf(log, "beyond verbose"), c.level > kLogLevelVerbose ? 1u : 0u);
        EXPECT_EQ(total, c.written.size());
        EXPECT_EQ(evaluated, c.written.size()) << "level " << c.level;
    }
}

TEST_F(LoggerTest, ThreadWithoutNameWritesUnderUnknownNameForItsLife)
{
    // A null name clears the default, after which the fallback name is reported.
    SetLogName(nullptr);
    EXPECT_STREQ(GetLogName(), "corvane_unknown");
    // The lines come from a new thread because a thread's file is settled by its first write, and
    // the test's own thread may have written before.
    std::thread([] {
        LOG_INFO("first line of an unnamed thread");
        // A later default name does not move a thread that already wrote.
        SetLogName("lg_late_name");
        LOG_INFO("second line of an unnamed thread");
    }).join();
    const std::string unknown = test::ReadLog("corvane_unknown");
    EXPECT_EQ(CountOf(unknown, "first line of an unnamed thread"), 1u);
    EXPECT_EQ(CountOf(unknown, "second line of an unnamed thread"), 1u);
    // A fresh thread picks up the new default name.
    std::thread([] { LOG_INFO("line of a fresh thread"); }).join();
    EXPECT_EQ(CountOf(test::ReadLog("lg_late_name"), "line of a fresh thread"), 1u);
}

// Scopes nest like a stack: each one sends the thread's lines to its own file and gives back the
// previous one when it ends. The checks for zero prove that no line was written twice.
TEST_F(LoggerTest, ScopeRedirectsLinesUntilItEnds)
{
    SetLogName("lg_daemon");
    std::thread([] {
        LOG_INFO("before scope");
        {
            LogNameScope scope("lg_migration");
            LOG_INFO("inside scope");
            {
                LogNameScope inner("lg_encryption");
                LOG_INFO("inside inner scope");
            }
            LOG_INFO("back in outer scope");
        }
        LOG_INFO("after scope");
    }).join();
    const std::string daemon = test::ReadLog("lg_daemon");
    const std::string migration = test::ReadLog("lg_migration");
    const std::string encryption = test::ReadLog("lg_encryption");
    EXPECT_EQ(CountOf(daemon, "before scope"), 1u);
    EXPECT_EQ(CountOf(daemon, "after scope"), 1u);
    EXPECT_EQ(CountOf(daemon, "inside"), 0u);
    EXPECT_EQ(CountOf(migration, "inside scope"), 1u);
    EXPECT_EQ(CountOf(migration, "back in outer scope"), 1u);
    EXPECT_EQ(CountOf(migration, "inner"), 0u);
    EXPECT_EQ(CountOf(encryption, "inside inner scope"), 1u);
    EXPECT_LT(daemon.find("before scope"), daemon.find("after scope"));
}

// Users of one name get the same handle object, not just the same file, whether they are a nested
// scope or another thread.
TEST_F(LoggerTest, SameNameSharesOneHandleAcrossScopesAndThreads)
{
    LogNameScope outer("lg_shared");
    LOG_INFO("outer");
    const auto outer_handle = GetLogFileHandle();
    {
        LogNameScope inner("lg_shared");
        EXPECT_EQ(GetLogFileHandle(), outer_handle);
    }
    std::shared_ptr<impl::LogFileHandle> other;
    // The other thread's handle is kept beyond its scope and its end, and is compared after the
    // join, so the two threads don't touch the variable at the same time.
    std::thread([&] {
        LogNameScope scope("lg_shared");
        other = GetLogFileHandle();
    }).join();
    EXPECT_EQ(other, outer_handle);
    other.reset();
    // One descriptor is left while the outer scope is alive, so the other users opened none of
    // their own.
    EXPECT_EQ(OpenDescriptorsOn(LogPath("lg_shared")), 1);
}

// Follows one file through its life: opened for appending, shared by handle, closed when the last
// user is gone, then opened again without losing lines.
TEST_F(LoggerTest, FileIsAppendedCloseOnExecAndClosedWithItsLastUser)
{
    const auto path = LogPath("lg_lifecycle");
    {
        // The file exists before the logger opens it, so truncation would show as a missing first
        // line.
        std::ofstream(path) << "existing line\n";
    }
    {
        LogNameScope scope("lg_lifecycle");
        LOG_INFO("appended line");
        // This is a second owner of the handle besides the scope. Both go at the end of the block,
        // and the descriptor must be gone right after.
        auto handle = GetLogFileHandle();
        ASSERT_NE(handle->file, nullptr);
        // The close-on-exec flag keeps a program started with exec from inheriting the open log
        // file.
        const int flags = ::fcntl(::fileno(handle->file), F_GETFD);
        EXPECT_TRUE(flags & FD_CLOEXEC);
        EXPECT_EQ(OpenDescriptorsOn(path), 1);
    }
    EXPECT_EQ(OpenDescriptorsOn(path), 0);
    {
        LogNameScope scope("lg_lifecycle");
        LOG_INFO("line after reopening");
    }
    const std::string log = test::ReadWholeFile(path);
    // A search backwards from position 0 can match at the start alone, so this tests that the log
    // begins with the old line.
    EXPECT_EQ(log.rfind("existing line\n", 0), 0u) << log;
    EXPECT_EQ(CountOf(log, "appended line"), 1u);
    EXPECT_EQ(CountOf(log, "line after reopening"), 1u);
}

// Eight threads write 400 lines each to three files while handles are opened and released all the
// time. Afterwards each line must be whole, in its right file and there exactly once.
TEST_F(LoggerTest, ManyThreadsKeepLinesWholeAndInTheirFiles)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    static const char* const kNames[] = {"lg_conc_a", "lg_conc_b", "lg_conc_c"};
    // The lines below are verbose ones, so a lower level would leave the files empty.
    SetLogLevel(kLogLevelVerbose);
    // Works as a starting gate: each thread counts itself in and then spins until all have
    // arrived, so that the writes really overlap.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ready] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                // Each line opens and closes its own scope, so files are opened and
                // released concurrently with writes from other threads.
                LogNameScope scope(kNames[(t + i) % 3]);
                LOG_VERBOSE("thread {} line {} {}", t, i, std::string(64, 'x'));
            }
        });
    }
    for (auto& th : threads) th.join();

    // The function name in the prefix is that of the lambda, hence "operator()". Anchors at both
    // ends and the exact run of 64 x make a torn or mixed line fail.
    const std::regex line_shape(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[\d+\]\[VERBOSE\] logger_tests\.cpp:\d+ )"
        R"(operator\(\): thread (\d+) line (\d+) x{64}$)");
    // Counts how often each thread and line pair turned up, over the three files together.
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
    for (int n = 0; n < 3; ++n) {
        std::istringstream in(test::ReadLog(kNames[n]));
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, line_shape)) << line;
            const int t = std::stoi(m[1]);
            const int i = std::stoi(m[2]);
            EXPECT_EQ((t + i) % 3, n) << "line in the wrong file: " << line;
            ++seen[t][i];
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        // A count of 0 means a lost line and 2 a line written twice.
        for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[t][i], 1) << t << " " << i;
    }
}

} // namespace
} // namespace cv
