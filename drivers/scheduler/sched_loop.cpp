// The scheduler loop: one pass serves every task in registration order,
// with due timed events and background vectors before each task's turn;
// between passes it sleeps until the next event or a signal.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched_internal.h"

namespace {

// Line numbers the wait-failure texts have always carried.
constexpr int kTimedWaitLine = 625;
constexpr int kWaitLine = 646;

[[noreturn]] void wait_failed(const char *fmt, int line, int status)
{
    pthread_mutex_unlock(&g_schedMutex);
    plat_log_print(PLAT_LOG_ERROR, DOVRA_LOG_TAG, fmt, "sched", "sched", line, status);
    DLOGE("%s ExitProcess", "sched");
    exit(0);
}

// Steps a and b of a task's turn, then whether the task has a message.
// One lock round in the common case: nothing due, no vector pending.
bool prepare_turn(SchedInstance *s, uint16_t i)
{
    pthread_mutex_lock(&g_schedMutex);
    while (s->timers) {
        if (s->bgPending) {
            pthread_mutex_unlock(&g_schedMutex);
            sched_run_bg_ints(s);
            pthread_mutex_lock(&g_schedMutex);
            if (!s->timers)
                break;
        }
        if (!sched_timer_due_locked(s))
            break;
        SchedTimer *t = s->timers;
        s->timers = t->next;
        --s->pendingTimers;
        pthread_mutex_unlock(&g_schedMutex);
        if (t->fn)
            t->fn(t->arg, t->ptr);
        pfree(t);
        pthread_mutex_lock(&g_schedMutex);
    }
    if (s->bgPending) {
        pthread_mutex_unlock(&g_schedMutex);
        sched_run_bg_ints(s);
        pthread_mutex_lock(&g_schedMutex);
    }
    bool nonempty = s->queues[i].first != nullptr;
    pthread_mutex_unlock(&g_schedMutex);
    return nonempty;
}

bool idle_locked(const SchedInstance *s)
{
    return s->queuedMessages == 0 && s->bgPending == 0;
}

struct timespec deadline_after(uint64_t us)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(us / 1000000u);
    ts.tv_nsec += static_cast<long>((us % 1000000u) * 1000u);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Sleeps until there is something to do; returns the running flag.
bool wait_for_work(SchedInstance *s)
{
    pthread_mutex_lock(&g_schedMutex);
    if (idle_locked(s)) {
        if (s->timers) {
            uint64_t left = sched_time_left_locked(s);
            if (left != 0 && idle_locked(s) && s->running) {
                // Monotonic deadline: stepping the wall clock neither delays
                // nor hurries a timed event.
                struct timespec ts = deadline_after(left);
                int rc = pthread_cond_timedwait(sched_cond(), &g_schedMutex, &ts);
                if (rc != 0 && rc != ETIMEDOUT)
                    wait_failed("%s error: sched: Error (%s:%d), status = %d\n", kTimedWaitLine, rc);
            }
        } else if (s->running) {
            int rc = pthread_cond_wait(sched_cond(), &g_schedMutex);
            if (rc != 0)
                wait_failed("%s error: sched: Error (%s:%d): status = %d\n", kWaitLine, rc);
        }
    }
    bool running = s->running != 0;
    pthread_mutex_unlock(&g_schedMutex);
    return running;
}

} // namespace

void sched_run_inits(SchedInstance *s)
{
    for (uint16_t i = 0; i < s->taskCount; ++i) {
        if (!s->tasks[i].init)
            continue;
        t_runningTask = i;
        s->tasks[i].init(&s->queues[i].inst);
        t_runningTask = SCHED_NO_TASK;
    }
    s->initsDone = 1;
}

void sched_run_pass(SchedInstance *s)
{
    for (uint16_t i = 0; i < s->taskCount; ++i) {
        if (!prepare_turn(s, i))
            continue;
        SchedTaskFn handler = s->tasks[i].handler;
        if (!handler)
            sched_panic(3);
        t_runningTask = i;
        handler(&s->queues[i].inst);
        t_runningTask = SCHED_NO_TASK;
    }
}

namespace {
thread_local bool t_onSchedThread = false;

// Marks the calling thread as the one running the loop for the scope.
struct OnSchedThread {
    bool saved = t_onSchedThread;
    OnSchedThread() { t_onSchedThread = true; }
    ~OnSchedThread() { t_onSchedThread = saved; }
};
} // namespace

int sched_on_scheduler_thread()
{
    return t_onSchedThread ? 1 : 0;
}

void sched()
{
    OnSchedThread mark;
    pthread_mutex_lock(&g_schedMutex);
    SchedInstance *s = g_sched;
    if (s)
        s->running = 1;
    pthread_mutex_unlock(&g_schedMutex);
    if (!s)
        return;
    sched_run_inits(s);
    bool running = true;
    while (running) {
        sched_run_pass(s);
        running = wait_for_work(s);
    }
}

unsigned sched_run_until_idle(unsigned maxPasses)
{
    SchedInstance *s = g_sched;
    if (!s)
        return 0;
    OnSchedThread mark;
    if (!s->initsDone)
        sched_run_inits(s);
    unsigned passes = 0;
    while (passes < maxPasses) {
        pthread_mutex_lock(&g_schedMutex);
        bool work = !idle_locked(s) || sched_timer_due_locked(s);
        pthread_mutex_unlock(&g_schedMutex);
        if (!work)
            break;
        sched_run_pass(s);
        ++passes;
    }
    return passes;
}
