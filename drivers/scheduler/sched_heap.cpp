// The message heap and the fatal-error path.
#include <cstdlib>

#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "drivers/scheduler/sched.h"

// The search ends at the null text, not at code 0, which is a real entry.
const SchedPanicEntry sched_panic_table[] = {
    {0, "mystery"},
    {1, "heap exhaustion"},
    {2, "invalid pfree() pointer"},
    {3, "null task handler"},
    {4, "no scheduler messages"},
    {5, "too many tasks"},
    {6, "too many messages"},
    {7, "unexpected value"},
    {8, "no tasks"},
    {9, "no timed events"},
    {10, "unknown task"},
    {11, "unknown queue"},
    {12, "overread"},
    {13, "overwrite"},
    {14, "queue access violation"},
    {15, "too many timed events"},
    {16, "watchdog timeout"},
    {17, "invalid prightsize pointer"},
    {18, "unknown tx prim for proxy"},
    {19, "primitive is oversize"},
    {0, nullptr},
};

// Does not return. A code absent from the table gets no PANIC line but still ends the process,
// with exit status 0, after the restart mode has been set.
void sched_panic(int code)
{
    for (const SchedPanicEntry *e = sched_panic_table; e->text; ++e) {
        if (e->code == code) {
            DLOGE("%s error: PANIC: %s (%d)\n", "sched_panic", e->text, code);
            break;
        }
    }
    set_reboot(RUN_MODE_RESTART);
    DLOGE("%s ExitProcess", "sched_panic");
    exit(0);
}

// Never returns null: failure panics. Size 0 asks for one byte, since malloc(0) may return null
// and would be mistaken for exhaustion.
void *sched_alloc(size_t size)
{
    void *p = malloc(size ? size : 1);
    if (!p)
        sched_panic(PANIC_HEAP_EXHAUSTION);
    return p;
}

// init_sched relies on the zeroing: it gives every queue null first and last pointers, meaning
// empty.
void *sched_zalloc(size_t size)
{
    void *p = calloc(1, size ? size : 1);
    if (!p)
        sched_panic(PANIC_HEAP_EXHAUSTION);
    return p;
}

// Null is accepted, as with free, so messages without a payload need no check.
void pfree(void *ptr)
{
    free(ptr);
}
