// Task message queues: posting from any thread, taking by the running task.
#include "drivers/scheduler/sched_internal.h"

// Appends to the task's queue, which then holds the payload until it is taken or the scheduler is
// freed. An id that names no task of the current instance panics.
uint32_t sched_post_message(QueueId queue, MsgClass cls, void *payload)
{
    SchedMessage *m = static_cast<SchedMessage *>(sched_alloc(sizeof(SchedMessage)));
    m->next = nullptr;
    m->cls = cls;
    // Posts from outside any task carry SCHED_NO_TASK.
    m->sender = t_runningTask;
    m->payload = payload;

    pthread_mutex_lock(&g_schedMutex);
    SchedInstance *s = g_sched;
    uint16_t inst = static_cast<uint16_t>((queue & QUEUE_ID_INSTANCE_MASK) >> QUEUE_ID_INSTANCE_SHIFT);
    uint16_t idx = static_cast<uint16_t>(queue & QUEUE_ID_INDEX_MASK);
    if (!s || (queue & 0x8000u) || inst != s->index || idx >= s->taskCount) {
        pthread_mutex_unlock(&g_schedMutex);
        pfree(m);
        sched_panic(PANIC_UNKNOWN_TASK);
    }
    m->id = sched_next_id_locked(s);
    SchedTaskQueue *q = &s->queues[idx];
    if (q->last)
        q->last->next = m;
    else
        q->first = m;
    q->last = m;
    ++s->queuedMessages;
    // Copied under the lock, because the scheduler thread may take and free the message as soon as
    // it is released.
    uint32_t id = m->id;
    pthread_cond_signal(sched_cond());
    pthread_mutex_unlock(&g_schedMutex);
    return id;
}

// Returns 0 and leaves the outputs untouched when the queue is empty.
int sched_take_message(QueueId queue, MsgClass *cls, void **payload)
{
    uint16_t idx = static_cast<uint16_t>(queue & ~QUEUE_ID_INSTANCE_MASK);
    pthread_mutex_lock(&g_schedMutex);
    SchedInstance *s = g_sched;
    if (!s || idx >= s->taskCount) {
        pthread_mutex_unlock(&g_schedMutex);
        sched_panic(PANIC_UNKNOWN_TASK);
    }
    // A task may read only its own queue, and only during its turn.
    if (idx != t_runningTask) {
        pthread_mutex_unlock(&g_schedMutex);
        sched_panic(PANIC_QUEUE_ACCESS_VIOLATION);
    }
    SchedTaskQueue *q = &s->queues[idx];
    SchedMessage *m = q->first;
    if (m) {
        q->first = m->next;
        // Without this reset the next post would link onto a freed message.
        if (!q->first)
            q->last = nullptr;
        --s->queuedMessages;
    }
    pthread_mutex_unlock(&g_schedMutex);
    if (!m)
        return 0;
    if (cls)
        *cls = m->cls;
    if (payload)
        *payload = m->payload;
    pfree(m);
    return 1;
}
