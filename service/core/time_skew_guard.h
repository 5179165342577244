#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace cv {

// True when the C library offers pthread_cond_clockwait.
bool IsClockWaitAvailable();

// Same signature and results as pthread_cond_clockwait: 0 when woken, ETIMEDOUT
// when the deadline passed, EINVAL for a clock it cannot serve. Without the clock
// wait a monotonic deadline is converted to the real-time clock.
int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline);

// Waits on `cond` until notified or until the monotonic `deadline`, through
// TimedWait. Any result other than woken or timed out is a fatal system error and
// is thrown as std::system_error.
std::cv_status WaitUntil(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                         std::chrono::steady_clock::time_point deadline);

// Samples the wall clock and wakes every registered condition variable when it
// jumps by more than 10 s, so waiters on real-time deadlines recompute them.
class TimeSkewGuard {
public:
    static void Start();
    static void Stop();
    static void RegisterConditionVariable(std::condition_variable* cond);
    // Once this returns the guard no longer touches `cond`; its owner may destroy it.
    static void UnregisterConditionVariable(std::condition_variable* cond);

    ~TimeSkewGuard();
    TimeSkewGuard(const TimeSkewGuard&) = delete;
    TimeSkewGuard& operator=(const TimeSkewGuard&) = delete;

private:
    TimeSkewGuard();
    void TimeSkewDetector();

    std::atomic<bool> running_{true};
    std::thread detector_;
};

namespace impl {

inline constexpr std::int64_t kTimeSkewThresholdUs = 10'000'000;
inline constexpr std::chrono::milliseconds kTimeSkewSamplePeriod{500};

// Test seams: make TimedWait and IsClockWaitAvailable behave as on a C library
// without the clock wait, and replace the wall clock the detector samples
// (microseconds; nullptr restores the system clock).
void ForceClockWaitFallback(bool force);
using WallClockMicros = std::int64_t (*)();
void SetTimeSkewWallClock(WallClockMicros clock);

// deadline + (realtime_now - monotonic_now), nanoseconds normalised to [0, 1e9).
struct timespec MonotonicToRealtime(const struct timespec& deadline, const struct timespec& monotonic_now,
                                    const struct timespec& realtime_now);

} // namespace impl
} // namespace cv
