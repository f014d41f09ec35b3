// State shared by the scheduler's own files. Not for other layers.
#pragma once

#include <pthread.h>

#include "drivers/scheduler/sched.h"

#define SCHED_NUM_INSTANCES 4   // registration counters kept per instance

struct SchedTaskQueue {
    void *inst;   // the task's instance data
    SchedMessage *first;
    SchedMessage *last;
};

struct SchedInstance {
    uint16_t index;
    uint8_t countingPass;
    SchedTaskDef *tasks;
    SchedTaskQueue *queues;
    SchedTimer *timers;       // sorted by (dueEpoch, due), equal times newest first
    uint8_t running;
    uint8_t initsDone;
    uint16_t taskCount;
    uint16_t allocCount;      // task records allocated after the counting pass
    uint16_t regCounter[SCHED_NUM_INSTANCES];
    // Wide on purpose: a 16-bit count wraps with a long backlog and the
    // loop would then sleep on queued work.
    size_t queuedMessages;
    size_t pendingTimers;
    uint32_t epoch;
    uint32_t lastReading;
    uint32_t nextId;
    SchedBgIntFn bgInts[SCHED_NUM_BG_INTS];
    uint16_t bgPending;
};

// The one scheduler instance (null before init_sched and after sched_free)
// and the mutex that guards everything in it. The condition variable waits
// on CLOCK_MONOTONIC.
extern SchedInstance *g_sched;
extern pthread_mutex_t g_schedMutex;
pthread_cond_t *sched_cond();

// Clock reading with the epoch kept up to date; mutex held.
uint32_t sched_now_locked(uint32_t *epoch);
// Next message/timer id; mutex held.
uint32_t sched_next_id_locked(SchedInstance *s);

// Running task of the calling thread: only the scheduler thread runs tasks,
// every other thread is outside any task.
extern thread_local uint16_t t_runningTask;

// Loop pieces shared with the test seam.
void sched_run_inits(SchedInstance *s);
void sched_run_pass(SchedInstance *s);
void sched_run_bg_ints(SchedInstance *s);
// 1 when an event is due now; mutex held.
int sched_timer_due_locked(SchedInstance *s);
// Microseconds until the first event (0 when due); mutex held, list not empty.
uint64_t sched_time_left_locked(SchedInstance *s);
void sched_free_timers_locked(SchedInstance *s);
