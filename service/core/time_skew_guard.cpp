/*
 * Lets condition waits follow the monotonic clock and wakes registered waiters when the wall clock
 * jumps. WaitUntil turns a steady-clock deadline into a timespec for TimedWait, which uses
 * pthread_cond_clockwait if it was found and otherwise converts the deadline to real time. A
 * converted deadline goes wrong once the wall clock is set, so TimeSkewGuard samples that clock on
 * its own thread and notifies the registered condition variables. The registry lives apart from
 * the guard: it outlasts a restart through Start and is emptied when Stop ends a guard.
 */
#include "core/time_skew_guard.h"

#include <dlfcn.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "core/logger.h"

namespace cv {
namespace {

using ClockWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);

struct ClockWaitLookup {
    void* library = nullptr; // kept open for the life of the process
    ClockWaitFn clock_wait = nullptr;
};

const ClockWaitLookup& Lookup()
{
    static const ClockWaitLookup lookup = [] {
        ClockWaitLookup result;
        result.library = ::dlopen("libpthread.so.0", RTLD_LAZY);
        if (result.library != nullptr) {
            // Found by name at run time, so the program still loads where the C library lacks the
            // function; the pointer then stays null and TimedWait takes its fallback.
            result.clock_wait = reinterpret_cast<ClockWaitFn>(::dlsym(result.library, "pthread_cond_clockwait"));
        }
        return result;
    }();
    return lookup;
}

// Resolve before main runs, while the process still has one thread.
[[maybe_unused]] const bool kLookupDone = (Lookup(), true);

std::atomic<bool> g_force_fallback{false};
// Null stands for the system clock.
std::atomic<impl::WallClockMicros> g_wall_clock{nullptr};

std::int64_t SystemWallClockMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t WallClockNow()
{
    const auto clock = g_wall_clock.load();
    return clock != nullptr ? clock() : SystemWallClockMicros();
}

// The mutex and the registry are built at first use, so they are ready even for a registration
// made during static initialization.
std::mutex& RegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::set<std::condition_variable*>& Registry()
{
    static std::set<std::condition_variable*> registry;
    return registry;
}

// Changed only by Start and Stop, which run on the thread owning Core.
std::unique_ptr<TimeSkewGuard> g_guard;

constexpr long kNanosPerSecond = 1'000'000'000;

} // namespace

namespace impl {

void ForceClockWaitFallback(bool force)
{
    g_force_fallback.store(force);
}

void SetTimeSkewWallClock(WallClockMicros clock)
{
    g_wall_clock.store(clock);
}

struct timespec MonotonicToRealtime(const struct timespec& deadline, const struct timespec& monotonic_now,
                                    const struct timespec& realtime_now)
{
    struct timespec result {};
    // Computes realtime_now + (deadline - monotonic_now), seconds and nanoseconds apart. For a
    // deadline of 100.1 s, monotonic 99.9 and real time 5000.2, this gives 5001 s and -600000000
    // ns, which the steps below turn into 5000 s and 400000000 ns.
    long long sec = static_cast<long long>(deadline.tv_sec) + realtime_now.tv_sec - monotonic_now.tv_sec;
    long long nsec = static_cast<long long>(deadline.tv_nsec) + realtime_now.tv_nsec - monotonic_now.tv_nsec;
    sec += nsec / kNanosPerSecond;
    nsec %= kNanosPerSecond;
    // The remainder keeps the sign of a negative value, so one second is borrowed to bring tv_nsec
    // into the range from 0 to 999999999.
    if (nsec < 0) {
        nsec += kNanosPerSecond;
        --sec;
    }
    result.tv_sec = static_cast<time_t>(sec);
    result.tv_nsec = static_cast<long>(nsec);
    return result;
}

} // namespace impl

bool IsClockWaitAvailable()
{
    return Lookup().clock_wait != nullptr && !g_force_fallback.load();
}

int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline)
{
    if (IsClockWaitAvailable()) return Lookup().clock_wait(cond, mutex, clock, deadline);
    if (clock == CLOCK_REALTIME) return ::pthread_cond_timedwait(cond, mutex, deadline);
    // The fallback can convert from the monotonic clock only.
    if (clock != CLOCK_MONOTONIC) return EINVAL;
    struct timespec monotonic_now {};
    struct timespec realtime_now {};
    if (::clock_gettime(CLOCK_MONOTONIC, &monotonic_now) != 0 || ::clock_gettime(CLOCK_REALTIME, &realtime_now) != 0) {
        return EINVAL;
    }
    // Holds the clocks' offset at this moment; setting the wall clock during the wait makes it end
    // too early or too late.
    const struct timespec realtime_deadline = impl::MonotonicToRealtime(*deadline, monotonic_now, realtime_now);
    return ::pthread_cond_timedwait(cond, mutex, &realtime_deadline);
}

std::cv_status WaitUntil(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                         std::chrono::steady_clock::time_point deadline)
{
    const auto since_epoch = deadline.time_since_epoch();
    // Splits off the whole seconds: 2.5 s becomes tv_sec 2 and tv_nsec 500000000.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(seconds.count());
    ts.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    const int rc = TimedWait(cond.native_handle(), lock.mutex()->native_handle(), CLOCK_MONOTONIC, &ts);
    // Also the result of a spurious wake-up or a skew notification, so callers must check their
    // own condition again.
    if (rc == 0) return std::cv_status::no_timeout;
    if (rc == ETIMEDOUT) return std::cv_status::timeout;
    throw std::system_error(rc, std::generic_category(), "timed condition wait failed");
}

TimeSkewGuard::TimeSkewGuard() : detector_([this] { TimeSkewDetector(); }) {}

TimeSkewGuard::~TimeSkewGuard()
{
    running_.store(false);
    // The detector looks at running_ once per sample, so the join can last about one sample
    // period.
    if (detector_.joinable()) detector_.join();
}

void TimeSkewGuard::Start()
{
    // Built before the exchange: if the thread can't be created, the exception leaves the current
    // guard in place.
    std::unique_ptr<TimeSkewGuard> guard(new TimeSkewGuard());
    std::unique_ptr<TimeSkewGuard> previous = std::exchange(g_guard, std::move(guard));
    previous.reset(); // joins the old detector; registrations stay
}

void TimeSkewGuard::Stop()
{
    std::unique_ptr<TimeSkewGuard> guard = std::exchange(g_guard, nullptr);
    if (!guard) return;
    // Joined before the registry is locked, because the detector takes the same mutex to notify
    // and a join under it could deadlock.
    guard.reset();
    std::lock_guard lock(RegistryMutex());
    Registry().clear();
}

void TimeSkewGuard::RegisterConditionVariable(std::condition_variable* cond)
{
    std::lock_guard lock(RegistryMutex());
    // A set, so registering the same pointer twice keeps one entry, and a single unregister
    // removes it.
    Registry().insert(cond);
}

// Has to be called before the condition variable is destroyed. The detector notifies under this
// mutex, so once the call returns it no longer touches `cond`.
void TimeSkewGuard::UnregisterConditionVariable(std::condition_variable* cond)
{
    std::lock_guard lock(RegistryMutex());
    Registry().erase(cond);
}

void TimeSkewGuard::TimeSkewDetector()
{
    std::int64_t previous = WallClockNow();
    while (running_.load()) {
        const std::int64_t now = WallClockNow();
        const std::int64_t difference = now - previous;
        previous = now;
        // An undisturbed clock moves on by about one sample period between passes. A clock set
        // back gives a negative difference, hence the test on both sides.
        if (difference > impl::kTimeSkewThresholdUs || difference < -impl::kTimeSkewThresholdUs) {
            LOG_INFO("time skew {} detected", difference);
            std::lock_guard lock(RegistryMutex());
            for (std::condition_variable* cond : Registry()) cond->notify_all();
        }
        std::this_thread::sleep_for(impl::kTimeSkewSamplePeriod);
    }
}

} // namespace cv
