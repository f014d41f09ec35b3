// The run-time of the host stack and the applications: tasks with FIFO
// message queues, one-shot timed events, background vectors raised by other
// threads, the message heap and the fatal-error path. Everything registered
// here runs on the one scheduler thread; other threads use only the locked
// calls (post, add/cancel timer, raise vector 1 or 2).
#pragma once

#include <cstddef>
#include <cstdint>

// Bits 0-11: task index in registration order; bits 12-14: scheduler instance.
typedef uint16_t QueueId;
#define QUEUE_ID_INDEX_MASK 0x0FFFu
#define QUEUE_ID_INSTANCE_SHIFT 12
#define QUEUE_ID_INSTANCE_MASK 0x7000u
// Value of every queue variable before registration.
#define QUEUE_ID_NONE ((QueueId)0xFFFF)

// Family of a message's payload, posted with every message.
typedef uint16_t MsgClass;
constexpr MsgClass CLASS_HCI_EVENT = 0x0003;
constexpr MsgClass CLASS_DM = 0x0004;
constexpr MsgClass CLASS_L2CAP = 0x0005;
constexpr MsgClass CLASS_RFCOMM = 0x0006;
constexpr MsgClass CLASS_SDP = 0x0007;
constexpr MsgClass CLASS_H5_CH9 = 0x0009;
constexpr MsgClass CLASS_VENDOR = 0x000A;
constexpr MsgClass CLASS_VENDOR2 = 0x0011;
constexpr MsgClass SC_PRIM = 0x0102;
constexpr MsgClass CM_PRIM = 0x0104;
constexpr MsgClass SPP_PRIM = 0x010B;
constexpr MsgClass HF_PRIM = 0x010E;
constexpr MsgClass CLASS_BNEP = 0x0111;
constexpr MsgClass AV_PRIM = 0x011A;
constexpr MsgClass AVRCP_PRIM = 0x011B;
constexpr MsgClass SD_PRIM = 0x011E;
constexpr MsgClass PSE_PRIM = 0x0121;
constexpr MsgClass PAC_PRIM = 0x0122;
constexpr MsgClass CLASS_CLEANUP = 0xFFFF;

// Index of the running task outside any task (timer callbacks, vectors,
// other threads) and the sender of messages posted from outside a task.
#define SCHED_NO_TASK ((uint16_t)0xFFFF)

// Task indexes are 12 bits wide.
#define SCHED_MAX_TASKS 4096
#define SCHED_NUM_BG_INTS 8

// Message and timer ids share one counter. 0 is never handed out, so a
// caller's 0 means "no timer pending".
typedef uint32_t TimerId;
#define TIMER_ID_NONE ((TimerId)0)

typedef void (*TimerFn)(uint16_t arg, void *ptr);

// Task entry points; each gets the address of the task's instance pointer.
typedef void (*SchedTaskFn)(void **inst);

struct SchedTaskDef {
    SchedTaskFn init;     // may be null
    SchedTaskFn deinit;   // may be null
    SchedTaskFn handler;
};

struct SchedMessage {
    SchedMessage *next;
    MsgClass cls;
    uint16_t sender;   // posting task's index, SCHED_NO_TASK from outside a task
    void *payload;
    uint32_t id;
};

struct SchedTimer {
    SchedTimer *next;
    uint32_t due;         // microseconds of the scheduler clock
    uint32_t dueEpoch;    // clock wraps counted so far
    TimerFn fn;
    uint16_t arg;
    void *ptr;
    TimerId id;
};

struct SchedInstance;

// Background vector handler, run on the scheduler thread.
typedef void (*SchedBgIntFn)(SchedInstance *inst);

// Panic codes raised in this system.
#define PANIC_MYSTERY 0
#define PANIC_HEAP_EXHAUSTION 1
#define PANIC_UNEXPECTED_VALUE 7
#define PANIC_UNKNOWN_TASK 10
#define PANIC_QUEUE_ACCESS_VIOLATION 14
#define PANIC_PRIM_OVERSIZE 19
#define PANIC_SYNC_CONNECTION 20   // has no table entry: no text is logged

struct SchedPanicEntry {
    int code;
    const char *text;   // null ends the table
};
extern const SchedPanicEntry sched_panic_table[];

// ---- the task table -------------------------------------------------------

// Runs sched_register_task once per task, in registration order. init_sched
// calls it twice (counting pass, filling pass).
typedef void (*SchedTableFn)(uint16_t instance);

// Selects the table that init_sched registers. The service sets its own
// table before init_sched; tests set theirs. Without one init_sched fails.
// A table is a walk over rows, for example:
//   static void register_all(uint16_t inst)
//   {
//       for (const DovraTask &t : dovra_task_table)
//           sched_register_task(t.queue, t.deinit, t.init, t.handler, inst);
//   }
//   sched_set_task_table(register_all);  init_sched(0);
void sched_set_task_table(SchedTableFn table);

// One registration: writes the task's QueueId into *queueVar (null: the id
// is discarded, as for SPP instances 1-3) and, in the filling pass, stores
// the entry points at the next index.
void sched_register_task(QueueId *queueVar, SchedTaskFn deinit, SchedTaskFn init, SchedTaskFn handler,
                         uint16_t instance);

// ---- life cycle -----------------------------------------------------------

// Creates (or reuses) the instance, registers the table, clears queues and
// vectors. Null when no table is set or it registers no task.
SchedInstance *init_sched(uint16_t instance);
// The loop: runs every task's init, then passes until the running flag is
// cleared (which only sched_stop does).
void sched();
// Stop sequence, only after sched returns: deinits in registration order and
// pending timed events freed; then tables, queued messages (with their
// payloads, which come from sched_alloc like every message) and instance freed.
void sched_deinit_tasks(SchedInstance *inst);
void sched_free(SchedInstance *inst);

// ---- messages -------------------------------------------------------------

// Appends to the queue and wakes the loop; the payload then belongs to the
// receiver. Any thread. Returns the message id.
uint32_t sched_post_message(QueueId queue, MsgClass cls, void *payload);
// Only the running task, from its own queue. 1 when a message was taken
// (out values filled where non-null), 0 when the queue is empty.
int sched_take_message(QueueId queue, MsgClass *cls, void **payload);

// ---- timed events ---------------------------------------------------------

TimerId sched_add_timer(uint32_t delayUs, TimerFn fn, uint16_t arg, void *ptr);
// 1 when it was still pending (argument and pointer handed back where
// non-null), 0 otherwise.
int sched_cancel_timer(TimerId id, uint16_t *arg, void **ptr);

// ---- background vectors ---------------------------------------------------

// Vector 1..8; 1 on success, 0 (logged) for any other vector.
int register_bg_int(int vector, SchedBgIntFn handler);
void raise_bg_int1();   // UART receive path
void raise_bg_int2();   // H5 transmit pump

// ---- queries --------------------------------------------------------------

// Index of the task whose init or handler runs, SCHED_NO_TASK otherwise.
uint16_t sched_running_task();
// 1 on the thread running the loop (tasks, timers, background vectors),
// which must never sleep waiting for something only the loop can do.
int sched_on_scheduler_thread();
// 32-bit microsecond clock (wraps every 2^32 us); counts wraps as it reads.
uint32_t sched_now_us();

// ---- memory and fatal errors ----------------------------------------------

// Never returns null: exhaustion is sched_panic(PANIC_HEAP_EXHAUSTION).
void *sched_alloc(size_t size);
void *sched_zalloc(size_t size);
void pfree(void *ptr);

// A zero-filled message T whose leading 16-bit type is set: a primitive's
// `type`, the `type` of its PrimHeader `hdr`, or the opcode of an HCI command
// header `hdr`, which is the type of the device manager's HCI requests.
template <typename T> T *primNew(uint16_t type)
{
    T *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    if constexpr (requires { p->type = type; })
        p->type = type;
    else if constexpr (requires { p->hdr.type = type; })
        p->hdr.type = type;
    else
        p->hdr.opcode = type;
    return p;
}

// Logs, marks the restart and ends the process with 0.
[[noreturn]] void sched_panic(int code);

// ---- test seams (change nothing in production) ----------------------------

// Replaces the monotonic source of sched_now_us: the function returns the
// raw 32-bit microsecond reading. Null restores the monotonic clock. The
// loop waits on real monotonic time for the time left; sched_poke makes it
// re-read the clock at once after a test advances its clock.
typedef uint32_t (*SchedClockFn)();
void sched_set_clock(SchedClockFn clock);
void sched_poke();

// Sets the id counter (tests of the id sequence).
void sched_set_next_id(uint32_t next);

// Runs the task inits (once per instance) and then passes until no message
// is queued, no vector is pending and no timed event is due, or maxPasses
// passes ran, on the calling thread (never while sched runs elsewhere).
// Never waits. Returns the number of passes made.
unsigned sched_run_until_idle(unsigned maxPasses);
// Clears the running flag and wakes the loop, so that sched returns.
void sched_stop();

// Counts of what the instance holds (tests and diagnostics).
size_t sched_queued_messages();
size_t sched_pending_timers();
uint16_t sched_task_count();
