// Background vectors: deferred handlers raised by other threads and run on
// the scheduler thread between task turns.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched_internal.h"

// Vectors are numbered from 1 and slots from 0, so vector 2 is kept in bgInts[1]. Register after
// init_sched has returned, because it clears the slots once the task table has run.
int register_bg_int(int vector, SchedBgIntFn handler)
{
    if (vector < 1 || vector > SCHED_NUM_BG_INTS) {
        DLOGE("%s error: sched: Invalid vector in register_bg_int(%d)!\n", __func__, vector);
        return 0;
    }
    pthread_mutex_lock(&g_schedMutex);
    SchedInstance *s = g_sched;
    if (s)
        s->bgInts[vector - 1] = handler;
    pthread_mutex_unlock(&g_schedMutex);
    if (!s) {
        DLOGE("%s error: sched: no scheduler\n", __func__);
        return 0;
    }
    return 1;
}

// Raises are OR-ed together, so a vector raised twice before the scheduler serves it runs once.
static void raise_bg_int(uint16_t bit)
{
    pthread_mutex_lock(&g_schedMutex);
    if (g_sched)
        g_sched->bgPending |= bit;
    pthread_cond_signal(sched_cond());
    pthread_mutex_unlock(&g_schedMutex);
}

void raise_bg_int1()
{
    raise_bg_int(0x01);
}

void raise_bg_int2()
{
    raise_bg_int(0x02);
}

void sched_run_bg_ints(SchedInstance *s)
{
    pthread_mutex_lock(&g_schedMutex);
    for (int v = 0; v < SCHED_NUM_BG_INTS; ++v) {
        uint16_t bit = static_cast<uint16_t>(1u << v);
        if (!(s->bgPending & bit))
            continue;
        // Cleared before the handler runs, so a raise made meanwhile is kept for the next call.
        s->bgPending = static_cast<uint16_t>(s->bgPending & ~bit);
        SchedBgIntFn fn = s->bgInts[v];
        // Released around the handler, which may itself raise vectors or post messages under this
        // mutex.
        pthread_mutex_unlock(&g_schedMutex);
        if (fn)
            fn(s);
        pthread_mutex_lock(&g_schedMutex);
    }
    pthread_mutex_unlock(&g_schedMutex);
}
