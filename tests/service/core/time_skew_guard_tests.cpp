/*
 * Tests the timed wait on condition variables, including its fallback for when no clock-based wait
 * is available, and the guard that wakes waiters when the wall clock jumps. The fallback is forced
 * through a switch that the fixtures turn on and off again. For the guard, a fake wall clock
 * replaces the real one: a test moves its value, waits until the detector has sampled it, then
 * checks the waiter and the log. FarWaiter supplies a thread blocked for up to an hour, so a
 * prompt return means that it was notified.
 */
#include <cerrno>
#include <chrono>
#include <future>

#include "core/time_skew_guard.h"
#include "log_test_env.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new test::LogDirEnvironment);

// Wall clock handed to the detector: a value the test moves, and a count of samples.
std::atomic<std::int64_t> g_fake_now{1'000'000'000'000};
std::atomic<int> g_samples{0};
std::int64_t FakeWallClock()
{
    // Counting the samples lets WaitForTwoSamples follow the detector's progress without depending
    // on its interval.
    g_samples.fetch_add(1);
    return g_fake_now.load();
}

struct timespec MonotonicIn(std::chrono::nanoseconds delta)
{
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Carries whole seconds out of the nanoseconds: 900'000'000 plus 150 ms is 1'050'000'000,
    // which becomes one more second and 50'000'000. The delta must not be negative, or the
    // nanoseconds could end up below zero.
    const long long total = now.tv_nsec + delta.count();
    now.tv_sec += total / 1'000'000'000;
    now.tv_nsec = total % 1'000'000'000;
    return now;
}

// Runs TimedWait on a fresh condition variable and reports its result and duration.
std::pair<int, Clock::duration> WaitOnce(clockid_t clock, const struct timespec& deadline)
{
    std::mutex mutex;
    std::condition_variable cond;
    // The mutex has to be locked by the caller for the wait, as with pthread condition variables,
    // and it is held again when the wait returns.
    std::unique_lock lock(mutex);
    const auto start = Clock::now();
    int rc;
    // The deadline is absolute, so waiting again after a spurious wake-up does not lengthen the
    // total time.
    do {
        rc = TimedWait(cond.native_handle(), mutex.native_handle(), clock, &deadline);
    } while (rc == 0); // a spurious wake-up: nobody notifies here
    return {rc, Clock::now() - start};
}

class TimedWaitFallback : public ::testing::Test {
protected:
    // The switch affects the whole process. The teardown has to reset it, because the plain
    // TimedWait tests expect the clock wait to be available.
    void SetUp() override { impl::ForceClockWaitFallback(true); }
    void TearDown() override { impl::ForceClockWaitFallback(false); }
};

TEST(TimedWait, ClockWaitIsFoundHereAndTheSeamHidesIt)
{
    EXPECT_TRUE(IsClockWaitAvailable());
    impl::ForceClockWaitFallback(true);
    EXPECT_FALSE(IsClockWaitAvailable());
    impl::ForceClockWaitFallback(false);
    EXPECT_TRUE(IsClockWaitAvailable());
}

TEST(TimedWait, DeadlineConversionCarriesAndBorrows)
{
    struct Case {
        struct timespec deadline, mono, real, expected;
    };
    // The expected value is real + (deadline - mono). In the third case 100.9 - 50.1 + 1000.9 is
    // 1051.7, which needs a carry. In the fourth, 100 - 50.999999999 + 1000 is 1049.000000001,
    // which needs a borrow. The last gives -2 seconds: seconds may turn negative, but nanoseconds
    // must stay within 0 to 999'999'999.
    const Case cases[] = {
        {{100, 0}, {50, 0}, {1000, 0}, {1050, 0}},
        {{100, 999'999'999}, {50, 0}, {1000, 1}, {1051, 0}},
        {{100, 900'000'000}, {50, 100'000'000}, {1000, 900'000'000}, {1051, 700'000'000}},
        {{100, 0}, {50, 999'999'999}, {1000, 0}, {1049, 1}},
        {{100, 500'000'000}, {50, 700'000'000}, {1000, 100'000'000}, {1049, 900'000'000}},
        {{0, 0}, {5, 0}, {3, 0}, {-2, 0}},
    };
    for (const auto& c : cases) {
        const auto got = impl::MonotonicToRealtime(c.deadline, c.mono, c.real);
        EXPECT_EQ(got.tv_sec, c.expected.tv_sec);
        EXPECT_EQ(got.tv_nsec, c.expected.tv_nsec);
        EXPECT_GE(got.tv_nsec, 0);
        EXPECT_LT(got.tv_nsec, 1'000'000'000);
    }
}

TEST_F(TimedWaitFallback, MonotonicDeadlineTimesOutAfterItsDuration)
{
    const auto [rc, took] = WaitOnce(CLOCK_MONOTONIC, MonotonicIn(150ms));
    EXPECT_EQ(rc, ETIMEDOUT);
    // The lower bound leaves 10 ms of slack, since the deadline is fixed before the measurement
    // starts and is converted between two clocks. The upper bound is wide so that a loaded machine
    // does not fail the test.
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 10s);
}

TEST_F(TimedWaitFallback, DeadlinesAtSecondEdgesNeverFailWithEinval)
{
    // Whatever the clocks' nanoseconds are, some of these deadlines need a carry or
    // a borrow when converted.
    for (long nsec : {0L, 1L, 500'000'000L, 999'999'999L}) {
        struct timespec deadline {};
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        // Replacing the nanoseconds puts the deadline within the current second, so it is either
        // past already or less than a second away. A conversion that left nanoseconds out of range
        // would show up as EINVAL.
        deadline.tv_nsec = nsec;
        EXPECT_EQ(WaitOnce(CLOCK_MONOTONIC, deadline).first, ETIMEDOUT) << nsec;
    }
}

TEST_F(TimedWaitFallback, ClocksServedOrRefused)
{
    struct timespec past_real {};
    ::clock_gettime(CLOCK_REALTIME, &past_real);
    past_real.tv_sec -= 1;
    EXPECT_EQ(WaitOnce(CLOCK_REALTIME, past_real).first, ETIMEDOUT);

    std::mutex mutex;
    std::condition_variable cond;
    std::unique_lock lock(mutex);
    // The deadline is an hour away, so a clock that was accepted by mistake would block. The time
    // limit below shows that the refusal comes at once.
    const struct timespec far = MonotonicIn(3600s);
    const auto start = Clock::now();
    EXPECT_EQ(TimedWait(cond.native_handle(), mutex.native_handle(), CLOCK_PROCESS_CPUTIME_ID, &far), EINVAL);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(TimedWait, ForwardsToTheClockWaitWhenAvailable)
{
    ASSERT_TRUE(IsClockWaitAvailable());
    EXPECT_EQ(WaitOnce(CLOCK_MONOTONIC, MonotonicIn(50ms)).first, ETIMEDOUT);
    // The clock is refused whatever the deadline is, so a zeroed value will do.
    struct timespec whatever {};
    EXPECT_EQ(WaitOnce(CLOCK_PROCESS_CPUTIME_ID, whatever).first, EINVAL);
}

// A waiter blocked in WaitUntil with a far deadline; returns how it ended.
class FarWaiter {
public:
    explicit FarWaiter(std::condition_variable& cond, std::mutex& mutex)
    {
        // The async policy gives the waiter a thread of its own. The flag is set with the mutex
        // held, and the mutex is next released inside WaitUntil.
        result_ = std::async(std::launch::async, [&cond, &mutex, this] {
            std::unique_lock lock(mutex);
            waiting_ = true;
            ready_.notify_all();
            return WaitUntil(cond, lock, Clock::now() + 3600s);
        });
        // Once this wait returns with the flag set, the thread has given up the mutex by starting
        // its wait. A notification sent after construction therefore cannot arrive too early and
        // be lost.
        std::unique_lock lock(mutex);
        ready_.wait(lock, [this] { return waiting_; });
    }
    std::future<std::cv_status>& result() { return result_; }

private:
    // Guarded by the mutex that the caller passes in.
    bool waiting_ = false;
    std::condition_variable ready_;
    // Declared last, so it is destroyed first. The destructor of a future from std::async blocks
    // until the thread ends, which keeps the other members alive for as long as the thread may use
    // them. A test has to wake the waiter, or that destructor waits for the far deadline.
    std::future<std::cv_status> result_;
};

TEST_F(TimedWaitFallback, NotifyWakesAWaitUntil)
{
    std::mutex mutex;
    std::condition_variable cond;
    FarWaiter waiter(cond, mutex);
    {
        std::lock_guard lock(mutex);
        cond.notify_all();
    }
    ASSERT_EQ(waiter.result().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiter.result().get(), std::cv_status::no_timeout);
}

class TimeSkewGuardTest : public TimedWaitFallback {
protected:
    void SetUp() override
    {
        // The fallback and the fake clock are both in place before a test starts the guard, so its
        // detector does not take a sample from the real clock.
        TimedWaitFallback::SetUp();
        SetLogName("skew_tests");
        impl::SetTimeSkewWallClock(&FakeWallClock);
        // Remembers the log's present length, since the tests of this fixture write to the same
        // log.
        log_offset_ = test::ReadLog("skew_tests").size();
    }
    void TearDown() override
    {
        // The guard is stopped before the real clock returns. A detector still running would see
        // the change from fake to real time as a jump.
        TimeSkewGuard::Stop();
        impl::SetTimeSkewWallClock(nullptr);
        TimedWaitFallback::TearDown();
    }

    // Waits until the detector has taken two more samples, so the previous one has
    // been judged completely.
    static void WaitForTwoSamples()
    {
        // One further sample might have been taken before the test moved the clock and not judged
        // yet. A second one can begin only after the first has been dealt with.
        const int target = g_samples.load() + 2;
        const auto deadline = Clock::now() + 30s;
        while (g_samples.load() < target && Clock::now() < deadline) std::this_thread::yield();
        ASSERT_GE(g_samples.load(), target);
    }

    // Skew lines written since the test began.
    size_t SkewLines() const
    {
        const std::string log = test::ReadLog("skew_tests").substr(log_offset_);
        size_t count = 0;
        // The spaces in the search text keep it from matching the source file name
        // time_skew_guard.cpp, which is part of the same log lines.
        for (size_t p = log.find("time skew "); p != std::string::npos; p = log.find("time skew ", p + 1)) {
            ++count;
        }
        return count;
    }

    size_t log_offset_ = 0;
};

TEST_F(TimeSkewGuardTest, JumpsBeyondTenSecondsWakeRegisteredWaiters)
{
    std::mutex mutex;
    std::condition_variable cond;
    TimeSkewGuard::RegisterConditionVariable(&cond);
    TimeSkewGuard::Start();
    // The detector needs an earlier sample to compare with, so it gets one before the clock is
    // moved.
    WaitForTwoSamples();

    // Steps of exactly the threshold, either way, are not jumps.
    g_fake_now += impl::kTimeSkewThresholdUs;
    WaitForTwoSamples();
    g_fake_now -= impl::kTimeSkewThresholdUs;
    WaitForTwoSamples();
    EXPECT_EQ(SkewLines(), 0u);

    struct Case {
        // In microseconds: an hour back, 11 seconds forward, and one microsecond over the
        // threshold of 10'000'000.
        std::int64_t jump;
        const char* line;
    };
    const Case cases[] = {
        {-3'600'000'000, "[INFO] time_skew_guard.cpp"},
        {11'000'000, "time skew 11000000 detected"},
        {impl::kTimeSkewThresholdUs + 1, "time skew 10000001 detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jump);
        FarWaiter waiter(cond, mutex);
        // Counted before the clock moves, so that the check after the two samples covers this jump
        // alone and also catches a second line for it.
        const size_t before = SkewLines();
        g_fake_now += c.jump;
        ASSERT_EQ(waiter.result().wait_for(30s), std::future_status::ready);
        EXPECT_EQ(waiter.result().get(), std::cv_status::no_timeout);
        WaitForTwoSamples();
        EXPECT_EQ(SkewLines(), before + 1);
        EXPECT_NE(test::ReadLog("skew_tests").find(c.line), std::string::npos);
    }
    EXPECT_NE(test::ReadLog("skew_tests").find("time skew -3600000000 detected"), std::string::npos);
}

TEST_F(TimeSkewGuardTest, StartReplacesTheGuardAndStopIsIdempotent)
{
    TimeSkewGuard::Stop(); // nothing running
    TimeSkewGuard::Start();
    TimeSkewGuard::Start(); // the first guard is stopped and joined
    std::mutex mutex;
    std::condition_variable cond;
    // The first test registers its variable before the start and this one after it, so both orders
    // are covered.
    TimeSkewGuard::RegisterConditionVariable(&cond);
    FarWaiter waiter(cond, mutex);
    WaitForTwoSamples();
    // A step of 20 seconds back, twice the threshold. Had the first detector survived the second
    // start, it would have logged this jump as well.
    g_fake_now -= 20'000'000;
    ASSERT_EQ(waiter.result().wait_for(30s), std::future_status::ready);
    WaitForTwoSamples();
    // One detector only: one jump gives one line.
    EXPECT_EQ(SkewLines(), 1u);
    TimeSkewGuard::Stop();
    TimeSkewGuard::Stop();
}

} // namespace
} // namespace cv
