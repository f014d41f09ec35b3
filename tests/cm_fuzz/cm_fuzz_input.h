// What the connection manager's fuzz targets share: the scheduler set up
// once on a fuzz clock, an idle CM for each input, and the input read as
// records of a kind byte, a length byte and that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/scheduler/sched.h"
#include "platform/android_log.h"

struct CmFuzzReader {
    const uint8_t *p;
    size_t n;
    size_t at = 0;
    uint8_t u8() { return at < n ? p[at++] : 0; }
    uint16_t u16() { return (uint16_t)(u8() | (u8() << 8)); }
    // Few devices, so that what is asked of one meets what arrives for it.
    BdAddr addr(uint8_t devices) { return BdAddr{(uint32_t)(u8() % devices), 0x5E, 0x1A2B}; }
    void bytes(uint8_t *out, size_t len)
    {
        for (size_t i = 0; i < len; i++)
            out[i] = u8();
    }
};

// The scheduler, once per process.
inline void cmFuzzSchedulerOnce(uint32_t (*clock)(), void (*table)(uint16_t))
{
    static bool ready = false;
    if (ready)
        return;
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    sched_set_clock(clock);
    sched_set_task_table(table);
    init_sched(0);
    ready = true;
}

// An idle connection manager, its locks free, made cmData.
inline CmData *cmFuzzIdleCm()
{
    CmData *cm = static_cast<CmData *>(sched_alloc(sizeof(CmData)));
    cmDataInit(cm);
    cm->globalState = idle_s;
    cm->dmLockHeld = 0;
    cm->serviceLockHeld = 0;
    cm->version = 6;
    cmData = cm;
    return cm;
}

// Each record in turn, the scheduler run to idle after each.
template <typename F> void cmFuzzRecords(const uint8_t *data, size_t size, F one)
{
    size_t i = 0;
    while (i + 2 <= size) {
        uint8_t kind = data[i];
        size_t n = data[i + 1];
        i += 2;
        if (n > size - i)
            n = size - i;
        CmFuzzReader r{data + i, n};
        one(kind, r);
        i += n;
        sched_run_until_idle(1000);
    }
}
