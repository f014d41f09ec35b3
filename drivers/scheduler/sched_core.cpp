// The scheduler instance: task registration, the shared clock and id
// counter, the stop sequence.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched_internal.h"

SchedInstance *g_sched = nullptr;
pthread_mutex_t g_schedMutex = PTHREAD_MUTEX_INITIALIZER;
thread_local uint16_t t_runningTask = SCHED_NO_TASK;

namespace {

// Choosing the clock takes a runtime call, which a static initializer cannot make, so the first
// sched_cond() call builds the condition variable exactly once.
pthread_once_t s_condOnce = PTHREAD_ONCE_INIT;
pthread_cond_t s_cond;
SchedTableFn s_table = nullptr;
SchedClockFn s_clock = nullptr;
// Clock state lives outside the instance so that the time base works
// before init_sched and keeps counting wraps across a re-init.
uint32_t s_epoch = 0;
uint32_t s_lastReading = 0;
bool s_haveReading = false;

void cond_init()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The loop computes its sleep deadlines from CLOCK_MONOTONIC, and the wait must measure them
    // on the same clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&s_cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Microseconds modulo 2^32, wrapping about every 71.6 minutes: 4294 s plus 967296 us gives 0.
// sched_now_locked turns such wraps into epochs.
uint32_t monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec) * 1000000u + static_cast<uint32_t>(ts.tv_nsec / 1000);
}

// A message still queued owns its payload, so both are freed here. The queues pointer is tested
// because it stays null during the counting pass, while taskCount already grows.
void free_messages(SchedInstance *s)
{
    for (uint16_t i = 0; s->queues && i < s->taskCount; ++i) {
        SchedMessage *m = s->queues[i].first;
        while (m) {
            SchedMessage *next = m->next;
            pfree(m->payload);
            pfree(m);
            m = next;
        }
        s->queues[i].first = s->queues[i].last = nullptr;
    }
    s->queuedMessages = 0;
}

} // namespace

pthread_cond_t *sched_cond()
{
    pthread_once(&s_condOnce, cond_init);
    return &s_cond;
}

uint32_t sched_now_locked(uint32_t *epoch)
{
    uint32_t now = s_clock ? s_clock() : monotonic_us();
    // A reading below the previous one means the clock wrapped: 0xFFFFFFF0 followed by 0x10 raises
    // the epoch by one. Comparing and storing must happen under one lock, or two threads storing
    // their readings out of order would look like a wrap.
    if (s_haveReading && now < s_lastReading)
        ++s_epoch;
    s_lastReading = now;
    s_haveReading = true;
    if (g_sched) {
        g_sched->epoch = s_epoch;
        g_sched->lastReading = now;
    }
    if (epoch)
        *epoch = s_epoch;
    return now;
}

uint32_t sched_now_us()
{
    pthread_mutex_lock(&g_schedMutex);
    uint32_t now = sched_now_locked(nullptr);
    pthread_mutex_unlock(&g_schedMutex);
    return now;
}

// Messages and timers draw from this one counter, so their ids come from a single sequence.
uint32_t sched_next_id_locked(SchedInstance *s)
{
    uint32_t id = s->nextId;
    // 0xFFFFFFFF is never handed out; the sequence resumes at 0x3FFFFFFF.
    s->nextId = (id == 0xFFFFFFFEu) ? 0x3FFFFFFFu : id + 1;
    return id;
}

void sched_set_task_table(SchedTableFn table)
{
    s_table = table;
}

// Called from the task table, which init_sched runs twice: the first pass only counts, the second
// fills the records. The table must register the same tasks in the same order both times, since a
// task's position becomes its queue index. Note that deinit comes before init in the parameters
// but after it in SchedTaskDef.
void sched_register_task(QueueId *queueVar, SchedTaskFn deinit, SchedTaskFn init, SchedTaskFn handler,
                         uint16_t instance)
{
    SchedInstance *s = g_sched;
    if (!s || instance >= SCHED_NUM_INSTANCES) {
        DLOGE("%s error: no scheduler instance %u\n", __func__, instance);
        return;
    }
    uint16_t idx = s->regCounter[instance];
    if (idx > QUEUE_ID_INDEX_MASK)
        sched_panic(5);
    s->regCounter[instance] = static_cast<uint16_t>(idx + 1);
    if (queueVar)
        *queueVar = static_cast<QueueId>(idx | (instance << QUEUE_ID_INSTANCE_SHIFT));
    // Tasks of other instances still get a queue id above, but no record here.
    if (instance != s->index)
        return;
    if (!s->countingPass) {
        // Keeps a second pass that registers more tasks than the first from writing past the
        // array.
        if (s->taskCount >= s->allocCount)
            return;
        s->tasks[s->taskCount] = SchedTaskDef{init, deinit, handler};
    }
    ++s->taskCount;
}

// Builds the instance, or rebuilds it in place when one exists, so pointers to it stay the same
// across a re-init. Returns null without a table, for an instance number out of range, or when the
// table registers nothing for this instance.
SchedInstance *init_sched(uint16_t instance)
{
    if (!s_table || instance >= SCHED_NUM_INSTANCES)
        return nullptr;
    sched_cond();

    pthread_mutex_lock(&g_schedMutex);
    SchedInstance *s = g_sched;
    pthread_mutex_unlock(&g_schedMutex);
    if (s) {
        pthread_mutex_lock(&g_schedMutex);
        sched_free_timers_locked(s);
        pthread_mutex_unlock(&g_schedMutex);
        free_messages(s);
        free(s->tasks);
        free(s->queues);
    } else {
        s = static_cast<SchedInstance *>(sched_alloc(sizeof(SchedInstance)));
    }
    memset(s, 0, sizeof(*s));
    s->nextId = 1;
    s->index = instance;
    s->countingPass = 1;
    // The memset wiped the clock fields, so they are restored from the file-level state.
    s->epoch = s_epoch;
    s->lastReading = s_lastReading;
    t_runningTask = SCHED_NO_TASK;

    // Published before the table runs because sched_register_task finds the instance through
    // g_sched.
    pthread_mutex_lock(&g_schedMutex);
    g_sched = s;
    pthread_mutex_unlock(&g_schedMutex);

    s_table(instance);
    uint16_t count = s->taskCount;
    if (count == 0) {
        DLOGE("%s error: sched: no tasks registered\n", __func__);
        // Also resets g_sched, so after this failure there is no scheduler, even if one existed
        // before the call.
        sched_free(s);
        return nullptr;
    }
    s->tasks = static_cast<SchedTaskDef *>(sched_zalloc(sizeof(SchedTaskDef) * count));
    s->queues = static_cast<SchedTaskQueue *>(sched_zalloc(sizeof(SchedTaskQueue) * count));
    s->allocCount = count;

    s->taskCount = 0;
    s->countingPass = 0;
    // Restarting the counters makes the second pass hand out the same queue ids as the first.
    memset(s->regCounter, 0, sizeof(s->regCounter));
    s_table(instance);

    pthread_mutex_lock(&g_schedMutex);
    memset(s->bgInts, 0, sizeof(s->bgInts));
    s->bgPending = 0;
    s->queuedMessages = 0;
    pthread_mutex_unlock(&g_schedMutex);
    return s;
}

// Runs the deinit handlers in registration order, without the mutex, each marked as the running
// task so that it can still take messages from its own queue. Timers go only afterwards, which
// also removes those a deinit handler added. Messages left over stay queued until sched_free.
void sched_deinit_tasks(SchedInstance *s)
{
    if (!s)
        return;
    for (uint16_t i = 0; i < s->taskCount; ++i) {
        if (!s->tasks[i].deinit)
            continue;
        t_runningTask = i;
        s->tasks[i].deinit(&s->queues[i].inst);
        t_runningTask = SCHED_NO_TASK;
    }
    pthread_mutex_lock(&g_schedMutex);
    sched_free_timers_locked(s);
    pthread_mutex_unlock(&g_schedMutex);
}

void sched_free(SchedInstance *s)
{
    if (!s)
        return;
    pthread_mutex_lock(&g_schedMutex);
    // Unpublished before anything is released, so later lookups through g_sched find no scheduler.
    if (g_sched == s)
        g_sched = nullptr;
    sched_free_timers_locked(s);
    pthread_mutex_unlock(&g_schedMutex);
    free_messages(s);
    free(s->tasks);
    free(s->queues);
    free(s);
}

uint16_t sched_running_task()
{
    return t_runningTask;
}

// Only the reading history is dropped; the epoch keeps its value and later wraps add to it.
void sched_set_clock(SchedClockFn clock)
{
    pthread_mutex_lock(&g_schedMutex);
    s_clock = clock;
    // A new source starts a new history: its first reading is no wrap.
    s_haveReading = false;
    pthread_mutex_unlock(&g_schedMutex);
}

void sched_set_next_id(uint32_t next)
{
    pthread_mutex_lock(&g_schedMutex);
    if (g_sched)
        g_sched->nextId = next;
    pthread_mutex_unlock(&g_schedMutex);
}

// Wakes a sleeping loop without queuing anything; it makes one more pass and then sleeps again if
// there is still no work.
void sched_poke()
{
    pthread_mutex_lock(&g_schedMutex);
    pthread_cond_signal(sched_cond());
    pthread_mutex_unlock(&g_schedMutex);
}

// The loop checks the flag after a pass, so the current pass is finished first. sched() sets the
// flag on entry, so a stop issued before that has no effect.
void sched_stop()
{
    pthread_mutex_lock(&g_schedMutex);
    if (g_sched)
        g_sched->running = 0;
    pthread_cond_signal(sched_cond());
    pthread_mutex_unlock(&g_schedMutex);
}

size_t sched_queued_messages()
{
    pthread_mutex_lock(&g_schedMutex);
    size_t n = g_sched ? g_sched->queuedMessages : 0;
    pthread_mutex_unlock(&g_schedMutex);
    return n;
}

size_t sched_pending_timers()
{
    pthread_mutex_lock(&g_schedMutex);
    size_t n = g_sched ? g_sched->pendingTimers : 0;
    pthread_mutex_unlock(&g_schedMutex);
    return n;
}

uint16_t sched_task_count()
{
    pthread_mutex_lock(&g_schedMutex);
    uint16_t n = g_sched ? g_sched->taskCount : 0;
    pthread_mutex_unlock(&g_schedMutex);
    return n;
}
