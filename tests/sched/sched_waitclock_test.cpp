// The loop's timed wait must run on the monotonic clock, so that stepping
// the time of day neither delays nor hurries timed events. The condition
// variable calls are interposed here to see which clock the wait uses and
// where its deadline lies; this file is its own test program for that.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "drivers/scheduler/sched.h"

namespace {

std::mutex s_mu;
int s_attrClock = -1;
bool s_sawWait = false;
struct timespec s_deadline;
struct timespec s_monoAtWait;

QueueId s_q;
void handler(void **) {}
void table(uint16_t inst)
{
    sched_register_task(&s_q, nullptr, nullptr, handler, inst);
}
void never(uint16_t, void *) {}

int64_t ns(const struct timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

extern "C" int pthread_condattr_setclock(pthread_condattr_t *attr, clockid_t clock) noexcept
{
    using Fn = int (*)(pthread_condattr_t *, clockid_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_condattr_setclock"));
    {
        std::lock_guard<std::mutex> l(s_mu);
        s_attrClock = static_cast<int>(clock);
    }
    return real(attr, clock);
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WAITCLOCK_TSAN 1
#endif
#endif

#ifdef WAITCLOCK_TSAN
// ThreadSanitizer's own wrapper of the wait, which this definition hides: the
// wait goes through it so that the sanitizer sees the mutex given up and
// taken back.
extern "C" int __interceptor_pthread_cond_timedwait(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
#endif

extern "C" int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *abstime)
{
    using Fn = int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
#ifdef WAITCLOCK_TSAN
    static Fn real = __interceptor_pthread_cond_timedwait;
#else
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_cond_timedwait"));
#endif
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_sawWait) {
            clock_gettime(CLOCK_MONOTONIC, &s_monoAtWait);
            s_deadline = *abstime;
            s_sawWait = true;
        }
    }
    return real(cond, mutex, abstime);
}

TEST(SchedWaitClock, TimedWaitDeadlineIsMonotonic)
{
    sched_set_task_table(table);
    SchedInstance *s = init_sched(0);
    ASSERT_NE(s, nullptr);
    constexpr uint32_t kDelayUs = 50u * 1000000u;
    std::thread loop([] { sched(); });
    TimerId id = sched_add_timer(kDelayUs, never, 0, nullptr);

    bool saw = false;
    for (int i = 0; i < 5000 && !saw; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> l(s_mu);
        saw = s_sawWait;
    }
    EXPECT_EQ(sched_cancel_timer(id, nullptr, nullptr), 1);
    sched_stop();
    loop.join();
    sched_deinit_tasks(s);
    sched_free(s);
    sched_set_task_table(nullptr);

    ASSERT_TRUE(saw) << "the loop never waited for its timed event";
    std::lock_guard<std::mutex> l(s_mu);
    EXPECT_EQ(s_attrClock, static_cast<int>(CLOCK_MONOTONIC));
    // The deadline is the monotonic time of the wait plus what was left.
    int64_t left = ns(s_deadline) - ns(s_monoAtWait);
    EXPECT_GT(left, static_cast<int64_t>(kDelayUs) * 1000 - 2000000000LL);
    EXPECT_LE(left, static_cast<int64_t>(kDelayUs) * 1000);
}
