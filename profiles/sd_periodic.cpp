// Periodic searches: one entry per requester; every cycle, when the manager
// is idle, a general inquiry runs for the window and the devices heard go to
// the periodic entries (status bit 3), each device once per entry.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "profiles/common_lib.h"
#include "profiles/sd_inst.h"

namespace {

// Runs a shared inquiry window at intervals for the requesters of periodic reports.
// sdPeriodicStart and sdPeriodicStop change the entry table, and recompute() derives one cycle and
// one window time from it. cycleFired() re-arms the cycle and opens a window if the manager is
// idle, otherwise that cycle is skipped. A window ends by its timer or when the last active entry
// goes. sdPeriodicReport filters devices through takes() and two memories: periodicReported is
// cleared at each window start, periodicMarks when the entry stops.
void cancelTimer(TimerId *t)
{
    if (*t != TIMER_ID_NONE)
        sched_cancel_timer(*t, nullptr, nullptr);
    *t = TIMER_ID_NONE;
}

void answer(uint16_t queue, PrimType type, uint8_t result)
{
    auto *cfm = primNew<SdResultCfm>(type);
    cfm->result = result;
    sched_post_message(queue, SD_PRIM, cfm);
}

// Finds the queue's entry or, with create, claims the first free slot and zeroes it. Returns null
// when nothing is found without create, and when the table is full.
SdPeriodic *entryOf(SdInst *sd, uint16_t queue, bool create)
{
    SdPeriodic *free = nullptr;
    for (SdPeriodic &p : sd->periodic) {
        if (p.used && p.queue == queue)
            return &p;
        if (!p.used && !free)
            free = &p;
    }
    if (!create || !free)
        return nullptr;
    std::memset(free, 0, sizeof *free);
    free->used = 1;
    free->queue = queue;
    return free;
}

bool takes(const SdPeriodic &p, const SdRef &ref, int8_t rssi, uint32_t cod, bool named)
{
    if (!p.used || !p.active)
        return false;
    if (ref.bonded && (p.flags & SD_PERIODIC_SKIP_BONDED))
        return false;
    // XOR leaves the bits that differ and the mask picks those that count: 0x240404 against
    // 0x000400 under mask 0x001F00 leaves 0, a match. A zero mask accepts every class.
    if (((cod ^ p.cod) & p.codMask) != 0)
        return false;
    if (!named)
        return (p.flags & SD_PERIODIC_REPORT_NAMELESS) != 0;
    return rssi >= p.minRssi;
}

void cycleFired(uint16_t, void *ptr);
void windowFired(uint16_t, void *ptr);

void armCycle(SdInst *sd)
{
    cancelTimer(&sd->cycleTimer);
    sd->cycleTimer = sched_add_timer(sd->cycleMs * 1000u, cycleFired, 0, sd);
}

// The manager's times are the smallest of the active entries; without
// entries the cycle stops.
void recompute(SdInst *sd)
{
    uint32_t cycle = 0;
    uint32_t window = 0;
    for (const SdPeriodic &p : sd->periodic) {
        if (!p.used || !p.active)
            continue;
        // Cycle and window are minimised separately and may come from different entries:
        // 10000/3000 and 8000/4000 give a cycle of 8000 and a window of 3000.
        if (!cycle || p.cycleMs < cycle)
            cycle = p.cycleMs;
        if (!window || p.windowMs < window)
            window = p.windowMs;
    }
    // An unchanged cycle whose timer is running is not re-armed, so a new entry does not push back
    // the next window.
    bool changed = cycle != sd->cycleMs;
    sd->cycleMs = cycle;
    sd->windowMs = window;
    if (!cycle) {
        cancelTimer(&sd->cycleTimer);
        sdPeriodicWindowEnd(sd);
    } else if (changed || sd->cycleTimer == TIMER_ID_NONE) {
        armCycle(sd);
    }
}

void windowStart(SdInst *sd)
{
    for (uint32_t i = 0; i < sd->ringCap; i++)
        sd->ring[i].rec.periodicReported = 0;
    for (uint32_t i = 0; SdSlot *s = sdBondAt(sd, i); i++)
        s->rec.periodicReported = 0;
    sdClearResults(sd);   // every window is a new inquiry: its devices are heard anew
    sd->periodicWindow = 1;
    sd->main = SD_SEARCHING;
    sched_post_message(cmQueue, CM_PRIM, cmBuildInquiryStartReq(sdQueue, SD_IAC_GENERAL));
    sd->sub = SD_SUB_INQUIRY;
    cancelTimer(&sd->windowTimer);
    sd->windowTimer = sched_add_timer(sd->windowMs * 1000u, windowFired, 0, sd);
}

void cycleFired(uint16_t, void *ptr)
{
    auto *sd = static_cast<SdInst *>(ptr);
    sd->cycleTimer = TIMER_ID_NONE;
    if (!sd->cycleMs)
        return;
    armCycle(sd);
    if (sd->main == SD_IDLE && !sd->periodicWindow)
        windowStart(sd);
}

void windowFired(uint16_t, void *ptr)
{
    auto *sd = static_cast<SdInst *>(ptr);
    sd->windowTimer = TIMER_ID_NONE;
    sdPeriodicWindowEnd(sd);
}

} // namespace

void sdPeriodicStart(SdInst *sd, const SdPeriodicSearchReq *req)
{
    SdPeriodic *p = entryOf(sd, req->queue, true);
    // A freshly claimed entry has active 0, so an active one means this queue already has a
    // periodic search. BUSY covers that case and a full table.
    if (!p || p->active) {
        answer(req->queue, SD_PERIODIC_SEARCH_CFM, SD_RESULT_BUSY);
        return;
    }
    p->cycleMs = req->cycleMs ? req->cycleMs : SD_PERIODIC_CYCLE_MS;
    if (p->cycleMs > SD_DURATION_MAX_MS)
        p->cycleMs = SD_DURATION_MAX_MS;
    p->windowMs = req->windowMs ? req->windowMs : SD_PERIODIC_WINDOW_MS;
    p->flags = req->flags;
    p->minRssi = req->minRssi;
    p->cod = req->cod;
    p->codMask = req->codMask;
    p->active = 1;
    answer(req->queue, SD_PERIODIC_SEARCH_CFM, SD_RESULT_SUCCESS);
    recompute(sd);
}

void sdPeriodicStop(SdInst *sd, const SdQueueReq *req)
{
    SdPeriodic *p = entryOf(sd, req->queue, false);
    if (!p || !p->active) {
        answer(req->queue, SD_PERIODIC_SEARCH_STOP_CFM, SD_RESULT_BUSY);
        return;
    }
    // Marks go by slot position: the entry at index 2 owns bit 0x4. They are cleared here so that
    // the slot's next owner does not inherit them and miss devices.
    uint32_t bit = 1u << (p - sd->periodic);
    for (uint32_t i = 0; i < sd->ringCap; i++)
        sd->ring[i].periodicMarks &= ~bit;
    for (uint32_t i = 0; SdSlot *s = sdBondAt(sd, i); i++)
        s->periodicMarks &= ~bit;
    std::memset(p, 0, sizeof *p);
    answer(req->queue, SD_PERIODIC_SEARCH_STOP_CFM, SD_RESULT_SUCCESS);
    recompute(sd);
}

void sdPeriodicReport(SdInst *sd, const SdRef &ref, int8_t rssi, uint32_t cod)
{
    SdSlot *slot = ref.slot;
    if (slot->rec.periodicReported)
        return;
    bool named = slot->rec.name[0] != '\0';
    for (SdPeriodic &p : sd->periodic) {
        uint32_t bit = 1u << (&p - sd->periodic);
        if (!takes(p, ref, rssi, cod, named) || (slot->periodicMarks & bit))
            continue;
        // The flag was tested before the loop, so the remaining entries can still get the device
        // in this call, while later calls in the same window return at once.
        slot->rec.periodicReported = 1;
        slot->periodicMarks |= bit;
        auto *ind = primNew<SdSearchDeviceInd>(SD_SEARCH_DEVICE_IND);
        ind->addr = slot->rec.addr;
        ind->cod = cod;
        ind->rssi = rssi;
        ind->info = sdInfoBuild(&slot->rec, &ind->infoLength);
        ind->status = (slot->rec.trusted ? SD_STATUS_TRUSTED : 0u) | (ref.bonded ? SD_STATUS_BONDED : 0u) |
                      SD_STATUS_PERIODIC;
        sched_post_message(p.queue, SD_PRIM, ind);
    }
}

// Passes named as true to ask whether an unmarked entry would take the device once its name is
// known. sdInquiryResult uses the answer to decide on a name read.
bool sdPeriodicWants(const SdInst *sd, const SdRef &ref, int8_t rssi, uint32_t cod)
{
    for (const SdPeriodic &p : sd->periodic) {
        uint32_t bit = 1u << (&p - sd->periodic);
        if (takes(p, ref, rssi, cod, true) && !(ref.slot->periodicMarks & bit))
            return true;
    }
    return false;
}

void sdPeriodicWindowEnd(SdInst *sd)
{
    cancelTimer(&sd->windowTimer);
    if (!sd->periodicWindow)
        return;
    sd->periodicWindow = 0;
    // An inquiry shared with a requester's search goes on; only without one is the activity
    // stopped.
    if (sd->main == SD_SEARCHING && !sdSearchActive(sd))
        sdStopActivity(sd);
}

void sdPeriodicDeinit(SdInst *sd)
{
    cancelTimer(&sd->cycleTimer);
    cancelTimer(&sd->windowTimer);
}
