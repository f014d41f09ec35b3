// One-shot timed events on the 32-bit microsecond clock. An event's place in
// time is (epoch, due): the epoch counts clock wraps, so a delay that
// crosses the wrap still orders and fires correctly.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched_internal.h"

namespace {

bool earlier(uint32_t e1, uint32_t t1, uint32_t e2, uint32_t t2)
{
    return e1 < e2 || (e1 == e2 && t1 < t2);
}

} // namespace

TimerId sched_add_timer(uint32_t delayUs, TimerFn fn, uint16_t arg, void *ptr)
{
    SchedTimer *t = static_cast<SchedTimer *>(sched_alloc(sizeof(SchedTimer)));
    t->fn = fn;
    t->arg = arg;
    t->ptr = ptr;

    pthread_mutex_lock(&g_schedMutex);
    SchedInstance *s = g_sched;
    if (!s) {
        pthread_mutex_unlock(&g_schedMutex);
        pfree(t);
        DLOGE("%s error: sched: no scheduler\n", __func__);
        return TIMER_ID_NONE;
    }
    // Clock and epoch are read together, so a wrap seen by another thread
    // between the two cannot shift this event by a whole epoch.
    uint32_t epoch = 0;
    uint32_t now = sched_now_locked(&epoch);
    t->due = now + delayUs;
    t->dueEpoch = epoch + (t->due < now ? 1u : 0u);
    t->id = sched_next_id_locked(s);

    // Before the first event not earlier than this one: equal due times run
    // newest first.
    SchedTimer **pp = &s->timers;
    while (*pp && earlier((*pp)->dueEpoch, (*pp)->due, t->dueEpoch, t->due))
        pp = &(*pp)->next;
    t->next = *pp;
    *pp = t;
    ++s->pendingTimers;
    TimerId id = t->id;
    pthread_cond_signal(sched_cond());
    pthread_mutex_unlock(&g_schedMutex);
    return id;
}

int sched_cancel_timer(TimerId id, uint16_t *arg, void **ptr)
{
    pthread_mutex_lock(&g_schedMutex);
    SchedInstance *s = g_sched;
    SchedTimer *found = nullptr;
    if (s && id != TIMER_ID_NONE) {
        for (SchedTimer **pp = &s->timers; *pp; pp = &(*pp)->next) {
            if ((*pp)->id == id) {
                found = *pp;
                *pp = found->next;
                --s->pendingTimers;
                break;
            }
        }
    }
    pthread_cond_signal(sched_cond());
    pthread_mutex_unlock(&g_schedMutex);
    if (!found)
        return 0;
    if (arg)
        *arg = found->arg;
    if (ptr)
        *ptr = found->ptr;
    pfree(found);
    return 1;
}

int sched_timer_due_locked(SchedInstance *s)
{
    if (!s->timers)
        return 0;
    uint32_t epoch = 0;
    uint32_t now = sched_now_locked(&epoch);
    return !earlier(epoch, now, s->timers->dueEpoch, s->timers->due);
}

uint64_t sched_time_left_locked(SchedInstance *s)
{
    uint32_t epoch = 0;
    uint32_t now = sched_now_locked(&epoch);
    const SchedTimer *t = s->timers;
    if (!earlier(epoch, now, t->dueEpoch, t->due))
        return 0;
    if (t->dueEpoch == epoch)
        return t->due - now;
    // In a later epoch: the rest of this cycle plus the due time; more than
    // one epoch ahead cannot be scheduled (delays are 32 bits), but count it.
    uint64_t left = (0x100000000ull - now) + t->due;
    left += static_cast<uint64_t>(t->dueEpoch - epoch - 1) << 32;
    return left;
}

void sched_free_timers_locked(SchedInstance *s)
{
    SchedTimer *t = s->timers;
    while (t) {
        SchedTimer *next = t->next;
        pfree(t);
        t = next;
    }
    s->timers = nullptr;
    s->pendingTimers = 0;
}
