// The stack's millisecond time base over the scheduler's 32-bit microsecond
// clock. Every reading checks for a wrap of that clock; a 600 s timer keeps
// reading it so that no wrap (every 71.6 minutes) goes unseen while nobody
// asks for the time.
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_core.h"

namespace {

void refresh()
{
    uint32_t now = sched_now_us();
    if (now < dmTime.last)
        dmTime.wraps++;
    dmTime.last = now;
}

void refresh_timer(uint16_t, void *)
{
    refresh();
    dmTime.refresh = sched_add_timer(DM_TIME_REFRESH_US, refresh_timer, 0, nullptr);
}

} // namespace

uint16_t dmTimeNow(uint32_t out[2])
{
    if (!dmTime.started) {
        dmTime.started = 1;
        dmTime.wraps = 0;
        dmTime.last = sched_now_us();
        dmTime.refresh = sched_add_timer(DM_TIME_REFRESH_US, refresh_timer, 0, nullptr);
    } else {
        refresh();
    }
    uint64_t us = ((uint64_t)dmTime.wraps << 32) | dmTime.last;
    uint64_t ms = us / 1000;
    out[0] = (uint32_t)(ms >> 32);
    out[1] = (uint32_t)ms;
    return (uint16_t)(us % 1000);
}

void dmTimeStop()
{
    if (dmTime.refresh != TIMER_ID_NONE)
        sched_cancel_timer(dmTime.refresh, nullptr, nullptr);
    dmTime.refresh = TIMER_ID_NONE;
    dmTime.started = 0;
    dmTime.wraps = 0;
    dmTime.last = 0;
}
