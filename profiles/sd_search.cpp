// The search procedure: requester entries, the inquiry and its results,
// name reads with their guard, reports to the requesters, the inquiry timer's
// name phase, and the end of a search.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "profiles/common_lib.h"
#include "profiles/sd_inst.h"

namespace {

// Runs searches for several requesters over one shared inquiry. sdSearchStart opens a search and
// sdSearchJoin adds requesters to it; sdInquiryResult takes each answer and either reports the
// device or interrupts the inquiry to read its name, and sdRemoteNameCfm reports and resumes. An
// entry's position in the table gives it one bit in the marks of slots and results, which records
// what it has been sent. sd->main and sd->sub tell which confirms and timers still matter, so
// handlers check them first. When the last active entry ends, sdEndSearch drops the results and,
// unless a periodic window needs the inquiry, stops the activity.
uint32_t bitOf(const SdInst *sd, const SdEntry *e)
{
    return 1u << (e - sd->entries);
}

// The product is 32 bits wide and wraps above 4294967 ms, a little over 71 minutes.
uint32_t msToUs(uint32_t ms)
{
    return ms * 1000u;
}

// Resetting the id makes repeated calls harmless and matters beyond the cancel: inquiryTimer being
// TIMER_ID_NONE is also the test for no timed inquiry running.
void cancelTimer(TimerId *t)
{
    if (*t != TIMER_ID_NONE)
        sched_cancel_timer(*t, nullptr, nullptr);
    *t = TIMER_ID_NONE;
}

// The except argument lets entryStart ask about the other entries without counting the one being
// started.
bool anyActive(const SdInst *sd, const SdEntry *except = nullptr)
{
    for (const SdEntry &e : sd->entries)
        if (e.used && e.active && &e != except)
            return true;
    return false;
}

void postCm(void *req)
{
    sched_post_message(cmQueue, CM_PRIM, req);
}

void startInquiry(SdInst *sd)
{
    // One inquiry serves all requesters, so a single one asking for the general code widens it for
    // the rest, and so does an open periodic window.
    uint32_t lap = SD_IAC_LIMITED;
    for (const SdEntry &e : sd->entries)
        if (e.used && e.iac == SD_IAC_GENERAL)
            lap = SD_IAC_GENERAL;
    if (sd->periodicWindow)
        lap = SD_IAC_GENERAL;
    // A restart still pending would start the inquiry a second time.
    cancelTimer(&sd->restartTimer);
    postCm(cmBuildInquiryStartReq(sdQueue, lap));
    sd->sub = SD_SUB_INQUIRY;
}

// The bit lives in three places, ring slots, bonded slots and the current results, and has to
// leave all of them before the entry can be sent those devices again.
void clearMarks(SdInst *sd, uint32_t bit)
{
    for (uint32_t i = 0; i < sd->ringCap; i++)
        sd->ring[i].marks &= ~bit;
    for (uint32_t i = 0; SdSlot *s = sdBondAt(sd, i); i++)
        s->marks &= ~bit;
    for (uint16_t i = 0; i < sd->resultCount; i++)
        sd->results[i].marks &= ~bit;
}

// Frees the array, so an SdResult pointer obtained earlier must not be used after this.
void clearResults(SdInst *sd)
{
    pfree(sd->results);
    sd->results = nullptr;
    sd->resultCount = 0;
    sd->resultCap = 0;
}

SdResult *resultFind(SdInst *sd, const BdAddr *addr)
{
    for (uint16_t i = 0; i < sd->resultCount; i++)
        if (bdAddrSame(&sd->results[i].addr, addr))
            return &sd->results[i];
    return nullptr;
}

// Appends a zeroed result, growing the array by SD_RESULT_BLOCK when it is full. Growing moves the
// array, so pointers from resultFind or an earlier resultAdd become invalid. Returns null once the
// capacity has reached SD_RESULTS_MAX.
SdResult *resultAdd(SdInst *sd, const BdAddr *addr)
{
    if (sd->resultCount == sd->resultCap) {
        if (sd->resultCap >= SD_RESULTS_MAX) {
            DLOGE("%s error: inquiry results full, " BDADDR_FMT " dropped", "sdInquiryResult", BDADDR_ARGS(*addr));
            return nullptr;
        }
        uint16_t cap = static_cast<uint16_t>(sd->resultCap + SD_RESULT_BLOCK);
        auto *grown = static_cast<SdResult *>(sched_zalloc(sizeof(SdResult) * cap));
        if (sd->results)
            std::memcpy(grown, sd->results, sizeof(SdResult) * sd->resultCount);
        pfree(sd->results);
        sd->results = grown;
        sd->resultCap = cap;
    }
    SdResult *r = &sd->results[sd->resultCount++];
    std::memset(r, 0, sizeof *r);
    r->addr = *addr;
    return r;
}

// Compares only the bits in the entry's mask. Entry 0x0100 and device 0x0200 under mask 0x1F00
// differ in 0x0300, so the device is refused; with mask 0 it would pass.
bool codAccepts(const SdEntry &e, uint32_t cod)
{
    return ((cod ^ e.cod) & e.codMask) == 0;
}

// A device can have a slot but no result, for example when its name arrives after the results were
// cleared, so null has to be accepted here.
int8_t rssiOf(const SdResult *res)
{
    return res ? res->rssi : SD_RSSI_NONE;
}

// A class of 0 in the record counts as not known, and then the value heard in the inquiry stands
// in.
uint32_t codOf(const SdDeviceRecord &rec, const SdResult *res)
{
    return rec.cod ? rec.cod : (res ? res->cod : 0);
}

void sendDeviceInd(QueueId to, const SdRef &ref, const SdResult *res)
{
    auto *ind = primNew<SdSearchDeviceInd>(SD_SEARCH_DEVICE_IND);
    const SdDeviceRecord &rec = ref.slot->rec;
    ind->addr = rec.addr;
    ind->cod = codOf(rec, res);
    ind->rssi = rssiOf(res);
    ind->info = sdInfoBuild(&rec, &ind->infoLength);
    ind->status = (rec.trusted ? SD_STATUS_TRUSTED : 0) | (ref.bonded ? SD_STATUS_BONDED : 0);
    sched_post_message(to, SD_PRIM, ind);
}

// Whether an entry takes a device heard in this search, before its marks.
bool entryAccepts(const SdInst *sd, const SdEntry &e, const SdRef &ref, const SdResult *res, bool named)
{
    if (!e.used || !e.active)
        return false;
    if (ref.bonded && (e.flags & SD_FLAG_SKIP_BONDED))
        return false;
    if (!codAccepts(e, codOf(ref.slot->rec, res)))
        return false;
    // For a nameless device the flag alone decides; the timer and RSSI tests below are not
    // reached.
    if (!named)
        return (e.flags & SD_FLAG_REPORT_NAMELESS) != 0;
    // While the inquiry timer runs, named devices are held back unless the entry asked for them at
    // once. inquiryTimerFired clears the timer id before the name phase, so the reports made there
    // pass this test.
    if (sd->inquiryTimer != TIMER_ID_NONE && !(e.flags & SD_FLAG_REPORT_WHILE_TIMED))
        return false;
    return rssiOf(res) >= e.minRssi;
}

// Reports a device to every entry that takes it; a device without a name
// goes only to the entries that asked for such devices.
void report(SdInst *sd, const SdRef &ref, SdResult *res)
{
    SdSlot *slot = ref.slot;
    // Periodic entries keep their own memory of what was sent, so they are served before the
    // searchReported test below can return.
    if (sd->periodicWindow)
        sdPeriodicReport(sd, ref, rssiOf(res), codOf(slot->rec, res));
    // Tested before the loop, so one call can reach several entries while later calls in the same
    // search do nothing. sdSearchJoin reads the same flag to bring a late requester up to date.
    if (slot->rec.searchReported)
        return;
    bool named = slot->rec.name[0] != '\0';
    for (SdEntry &e : sd->entries) {
        uint32_t bit = bitOf(sd, &e);
        if (!entryAccepts(sd, e, ref, res, named) || (slot->marks & bit))
            continue;
        slot->rec.searchReported = 1;
        slot->marks |= bit;
        if (res) {
            res->status |= SD_RES_REPORTED;
            res->marks |= bit;
        }
        sendDeviceInd(e.queue, ref, res);
        e.reported++;
        // With a limit of 3, the third report also closes the search; a limit of 0 never does.
        // Ending the last active entry frees the results, so res may be used after this call only
        // while another entry is active.
        if (e.maxThisSearch && e.reported >= e.maxThisSearch)
            sdEndSearch(sd, &e, SD_CLOSE_LIMIT_REACHED);
    }
}

bool anyNamesFirst(const SdInst *sd)
{
    for (const SdEntry &e : sd->entries)
        if (e.used && e.active && (e.flags & SD_FLAG_NAMES_FIRST))
            return true;
    return false;
}

// Some active entry would take the device once its name is known.
bool wanted(const SdInst *sd, const SdRef &ref, const SdResult *res, uint32_t needFlags, bool eirNamed)
{
    for (const SdEntry &e : sd->entries) {
        if (!e.used || !e.active || (ref.slot->marks & bitOf(sd, &e)))
            continue;
        if (ref.bonded && (e.flags & SD_FLAG_SKIP_BONDED))
            continue;
        if (!codAccepts(e, codOf(ref.slot->rec, res)) || rssiOf(res) < e.minRssi)
            continue;
        // needFlags acts as a switch: with 0 any entry that passed the filters is enough,
        // otherwise the entry must also want reports while timed, or names first for a device
        // whose name did not come with the inquiry answer.
        if (needFlags == 0)
            return true;
        if ((e.flags & SD_FLAG_REPORT_WHILE_TIMED) || ((e.flags & SD_FLAG_NAMES_FIRST) && !eirNamed))
            return true;
    }
    return false;
}

void guardFired(uint16_t, void *ptr);

// Remembers the address for matching the confirm, posts the request and starts the guard. A retry
// comes through here too, so the old guard is cancelled and the full time starts again.
void readName(SdInst *sd, const BdAddr *addr)
{
    sd->current = *addr;
    postCm(cmBuildReadRemoteNameReq(sdQueue, *addr));
    sd->sub = SD_SUB_NAME;
    cancelTimer(&sd->guardTimer);
    sd->guardTimer = sched_add_timer(msToUs(sd->nameGuardMs), guardFired, 0, sd);
}

void guardFired(uint16_t, void *ptr)
{
    SdInst *sd = static_cast<SdInst *>(ptr);
    sd->guardTimer = TIMER_ID_NONE;
    if (sd->main != SD_SEARCHING || sd->sub != SD_SUB_NAME)
        return;
    DLOGD("%s: name of " BDADDR_FMT " not read in time", "sdNameGuard", BDADDR_ARGS(sd->current));
    // The sub-state moves to the cancel, not to none: the search goes on only when the confirm for
    // this address reaches sdRemoteNameCfm.
    postCm(cmBuildCancelReadRemoteNameReq(sdQueue, sd->current));
    sd->sub = SD_SUB_NAME_CANCEL;
}

void endUnlessGoingOn(SdInst *sd)
{
    for (SdEntry &e : sd->entries)
        if (e.used && e.active && !(e.flags & SD_FLAG_GO_ON_AFTER_TIMER))
            sdEndSearch(sd, &e, SD_CLOSE_INQUIRY_FINISHED);
}

// The timed inquiry's name phase: strongest results first.
void namePhaseNext(SdInst *sd)
{
    // The condition is tested on each pass because report() can end the last search from inside
    // the loop.
    while (sd->main == SD_SEARCHING) {
        SdResult *best = nullptr;
        for (uint16_t i = 0; i < sd->resultCount; i++) {
            SdResult *r = &sd->results[i];
            // The strict comparison keeps the earlier of two equal results: of -70, -55 and -55
            // the second is taken first.
            if ((r->status & SD_RES_TIMED) && (!best || r->rssi > best->rssi))
                best = r;
        }
        if (!best)
            break;
        // Clearing the bit marks the result as handled. The loop relies on it to move to the next
        // device and to come to an end.
        best->status &= static_cast<uint8_t>(~SD_RES_TIMED);
        SdRef ref = sdFind(sd, &best->addr);
        if (!ref.slot)
            continue;
        // After the request is posted the phase waits; sdRemoteNameCfm calls back in here for the
        // next device.
        if (wanted(sd, ref, best, SD_FLAG_NAMES_FIRST, (best->status & SD_RES_EIR_NAME) != 0)) {
            readName(sd, &best->addr);
            return;
        }
        if (ref.slot->rec.name[0] != '\0')
            report(sd, ref, best);
    }
    if (sd->main != SD_SEARCHING)
        return;
    sd->timedMode = SD_TIMED_NONE;
    sd->sub = SD_SUB_NONE;
    // Entries that do not go on after the timer are closed first, so the inquiry restarts only if
    // one remains.
    endUnlessGoingOn(sd);
    if (sd->main == SD_SEARCHING && anyActive(sd))
        startInquiry(sd);
}

void inquiryTimerFired(uint16_t, void *ptr)
{
    SdInst *sd = static_cast<SdInst *>(ptr);
    // Cleared first because entryAccepts, sdInquiryResult and sdRemoteNameCfm take a set id as a
    // timed inquiry still running.
    sd->inquiryTimer = TIMER_ID_NONE;
    if (sd->main != SD_SEARCHING)
        return;
    bool heard = false;
    for (uint16_t i = 0; i < sd->resultCount; i++)
        heard |= (sd->results[i].status & SD_RES_TIMED) != 0;
    // With timed results and a running inquiry, the inquiry is cancelled and the names are read
    // one by one. Otherwise the entries that do not go on are closed and an inquiry still needed
    // is left running.
    if (heard && sd->sub == SD_SUB_INQUIRY) {
        postCm(cmBuildInquiryCancelReq(sdQueue));
        sd->sub = SD_SUB_NONE;
        sd->timedMode = SD_TIMED_NAMES;
        namePhaseNext(sd);
        return;
    }
    sd->timedMode = SD_TIMED_NONE;
    endUnlessGoingOn(sd);
}

// The index is the entry's position, passed by entryStart. The id is cleared first so that
// sdEndSearch does not cancel a timer that has already fired.
void durationFired(uint16_t index, void *ptr)
{
    SdInst *sd = static_cast<SdInst *>(ptr);
    SdEntry &e = sd->entries[index];
    e.duration = TIMER_ID_NONE;
    if (e.used && e.active)
        sdEndSearch(sd, &e, SD_CLOSE_DURATION_OVER);
}

void restartFired(uint16_t, void *ptr)
{
    SdInst *sd = static_cast<SdInst *>(ptr);
    sd->restartTimer = TIMER_ID_NONE;
    // During a name read nothing is started, since sdRemoteNameCfm takes up the inquiry itself.
    if (sd->main == SD_SEARCHING && (anyActive(sd) || sd->periodicWindow) &&
        (sd->sub == SD_SUB_NONE || sd->sub == SD_SUB_INQUIRY))
        startInquiry(sd);
}

void entryStart(SdInst *sd, SdEntry *e, const SdSearchReq *req)
{
    // Must be known before the entry's own state changes: only the first requester may set up the
    // shared inquiry timer.
    bool others = anyActive(sd, e);
    e->cod = req->cod;
    e->codMask = req->codMask;
    e->minRssi = req->minRssi;
    e->iac = req->iac;
    // The default bit replaces the whole set, so other flags sent along with it have no effect.
    e->flags = (req->flags & SD_FLAG_USE_DEFAULTS) ? e->defaultFlags : req->flags;
    // The limit is copied, so sdSearchSettings called during a search changes the next one and not
    // this one.
    e->maxThisSearch = e->maxReports;
    e->reported = 0;
    e->active = 1;
    // With marks kept, devices this entry was sent in earlier searches are not sent to it again.
    if (!(e->flags & SD_FLAG_KEEP_MARKS))
        clearMarks(sd, bitOf(sd, e));
    // A joiner's inquiryMs is ignored while others are active; it shares the timing already
    // running.
    if (!others && sd->inquiryTimer == TIMER_ID_NONE) {
        sd->inquiryMs = req->inquiryMs;
        sd->timedMode = req->inquiryMs ? SD_TIMED_RUNNING : SD_TIMED_NONE;
        if (req->inquiryMs)
            sd->inquiryTimer = sched_add_timer(msToUs(req->inquiryMs), inquiryTimerFired, 0, sd);
    }
    cancelTimer(&e->duration);
    if (req->durationMs) {
        // Capped before the conversion to microseconds. The entry's index goes along so that
        // durationFired can find it.
        uint32_t ms = req->durationMs < SD_DURATION_MAX_MS ? req->durationMs : SD_DURATION_MAX_MS;
        e->duration = sched_add_timer(msToUs(ms), durationFired, static_cast<uint16_t>(e - sd->entries), sd);
    }
}

void clearSearchReported(SdInst *sd)
{
    for (uint32_t i = 0; i < sd->ringCap; i++)
        sd->ring[i].rec.searchReported = 0;
    for (uint32_t i = 0; SdSlot *s = sdBondAt(sd, i); i++)
        s->rec.searchReported = 0;
}

// Takes every saved search off the save queue (the others keep their order).
void joinSaved(SdInst *sd)
{
    MsgSaveQueue keep = nullptr;
    MsgClass cls = 0;
    void *msg = nullptr;
    while (msgSaveQueueTake(&sd->saved, &cls, &msg)) {
        if (cls == SD_PRIM && *static_cast<PrimType *>(msg) == SD_SEARCH_REQ) {
            // The join copies what it needs from the request, so the message can be freed right
            // after it.
            sdSearchJoin(sd, static_cast<SdSearchReq *>(msg));
            sdFreePrim(msg);
        } else {
            msgSaveQueuePut(&keep, cls, msg);
        }
    }
    sd->saved = keep;
}

void sendClose(QueueId to, uint8_t reason)
{
    auto *ind = primNew<SdCloseSearchInd>(SD_CLOSE_SEARCH_IND);
    ind->reason = reason;
    sched_post_message(to, SD_PRIM, ind);
}

} // namespace

// An entry stays used after its search ends, which preserves the queue's settings and marks for
// the next one; sdCleanup is what frees the slot. Returns null when create is false and none
// exists, or when the table is full.
SdEntry *sdEntryOf(SdInst *sd, uint16_t queue, bool create)
{
    for (SdEntry &e : sd->entries)
        if (e.used && e.queue == queue)
            return &e;
    if (!create)
        return nullptr;
    for (SdEntry &e : sd->entries) {
        if (e.used)
            continue;
        std::memset(&e, 0, sizeof e);
        e.used = 1;
        e.queue = queue;
        return &e;
    }
    DLOGE("%s error: no search entry left for queue %u", "sdEntryOf", (unsigned)queue);
    return nullptr;
}

void sdSearchSettings(SdInst *sd, const SdSearchSettingsReq *req)
{
    SdEntry *e = sdEntryOf(sd, req->queue, true);
    if (!e)
        return;
    if (req->defaultFlags & SD_FLAG_USE_DEFAULTS)
        e->defaultFlags = req->defaultFlags;
    // The guard time is shared by all requesters, so the last nonzero value applies to everyone's
    // name reads.
    if (req->nameGuardMs)
        sd->nameGuardMs = req->nameGuardMs;
    e->maxReports = req->maxReports;
}

void sdSearchStart(SdInst *sd, const SdSearchReq *req)
{
    SdEntry *e = sdEntryOf(sd, req->queue, true);
    if (!e || e->active) {
        sdReturnToIdle(sd);
        return;
    }
    // Only the first requester clears these: with others active, the flags and results belong to
    // the search in progress.
    if (!anyActive(sd)) {
        clearSearchReported(sd);
        clearResults(sd);
    }
    entryStart(sd, e, req);
    sd->main = SD_SEARCHING;
    startInquiry(sd);
    // Saved searches join after this entry is active, so they count as additions and leave its
    // inquiry timer alone.
    joinSaved(sd);
}

void sdSearchJoin(SdInst *sd, const SdSearchReq *req)
{
    SdEntry *e = sdEntryOf(sd, req->queue, true);
    if (!e || e->active)
        return;
    entryStart(sd, e, req);
    uint32_t bit = bitOf(sd, e);
    // What this search already reported, whatever the joiner's own filters.
    for (uint32_t i = 0; i < sd->ringCap; i++) {
        SdSlot *s = &sd->ring[i];
        if (bdAddrIsEmpty(&s->rec.addr) || !s->rec.searchReported || (s->marks & bit))
            continue;
        // Marking before sending keeps report() from repeating the device to this entry if its
        // name or signal is processed again.
        s->marks |= bit;
        sendDeviceInd(e->queue, SdRef{s, false}, resultFind(sd, &s->rec.addr));
    }
    for (uint32_t i = 0; SdSlot *s = sdBondAt(sd, i); i++) {
        if (!s->rec.searchReported || (s->marks & bit))
            continue;
        s->marks |= bit;
        sendDeviceInd(e->queue, SdRef{s, true}, resultFind(sd, &s->rec.addr));
    }
}

void sdEndSearch(SdInst *sd, SdEntry *e, uint8_t reason)
{
    sendClose(e->queue, reason);
    cancelTimer(&e->duration);
    e->reported = 0;
    e->maxThisSearch = 0;
    e->active = 0;
    // Other requesters still depend on the shared inquiry, its timer and the results.
    if (anyActive(sd))
        return;
    cancelTimer(&sd->inquiryTimer);
    cancelTimer(&sd->restartTimer);
    sd->timedMode = SD_TIMED_NONE;
    clearResults(sd);
    // An open periodic window keeps the activity alive; sdPeriodicWindowEnd stops it later if no
    // search is active by then.
    if (sd->main != SD_SEARCHING || sd->periodicWindow)
        return;
    sdStopActivity(sd);
}

void sdClearResults(SdInst *sd)
{
    clearResults(sd);
}

bool sdSearchActive(const SdInst *sd)
{
    return anyActive(sd);
}

void sdStopActivity(SdInst *sd)
{
    cancelTimer(&sd->restartTimer);
    // An outstanding name read has to be confirmed before going idle. The cancel is posted only if
    // the guard has not already done so, and sdRemoteNameCfm completes the stop.
    if (sd->sub == SD_SUB_NAME || sd->sub == SD_SUB_NAME_CANCEL) {
        if (sd->sub == SD_SUB_NAME)
            postCm(cmBuildCancelReadRemoteNameReq(sdQueue, sd->current));
        cancelTimer(&sd->guardTimer);
        sd->sub = SD_SUB_STOPPING;
        return;
    }
    if (sd->sub == SD_SUB_STOPPING)
        return;
    // Unlike a name read, a cancelled inquiry is not waited for, and the manager goes idle at
    // once.
    if (sd->sub == SD_SUB_INQUIRY)
        postCm(cmBuildInquiryCancelReq(sdQueue));
    sd->sub = SD_SUB_NONE;
    sdReturnToIdle(sd);
}

void sdSearchStop(SdInst *sd, const SdStopSearchReq *req)
{
    bool removed = false;
    MsgSaveQueue keep = nullptr;
    MsgClass cls = 0;
    void *msg = nullptr;
    while (msgSaveQueueTake(&sd->saved, &cls, &msg)) {
        // Takes out the first saved search of this queue and puts the other messages back in their
        // order.
        if (!removed && cls == SD_PRIM && *static_cast<PrimType *>(msg) == SD_SEARCH_REQ &&
            static_cast<SdSearchReq *>(msg)->queue == req->queue) {
            sdFreePrim(msg);
            removed = true;
        } else {
            msgSaveQueuePut(&keep, cls, msg);
        }
    }
    sd->saved = keep;
    // One stop ends one search: if a saved one was removed, an active one is left alone. With
    // neither, nothing is sent.
    if (removed) {
        sendClose(req->queue, SD_CLOSE_STOPPED);
        return;
    }
    SdEntry *e = sdEntryOf(sd, req->queue, false);
    if (e && e->active)
        sdEndSearch(sd, e, SD_CLOSE_STOPPED);
}

void sdInquiryResult(SdInst *sd, const CmInquiryResultInd *ind)
{
    // Answers that arrive after the inquiry was given up, for instance for a name read, are
    // dropped.
    if (sd->sub != SD_SUB_INQUIRY || bdAddrIsEmpty(&ind->addr))
        return;
    SdResult *res = resultFind(sd, &ind->addr);
    // A device answers an inquiry repeatedly; the first answer counts until the results are
    // cleared.
    if (res && (res->status & SD_RES_HEARD))
        return;
    if (!res && !(res = resultAdd(sd, &ind->addr)))
        return;
    res->cod = ind->classOfDevice;
    res->rssi = static_cast<int8_t>(ind->rssi);
    res->status |= SD_RES_HEARD;
    // Marks the result for the name phase, which works through the results heard while the timer
    // ran.
    if (sd->inquiryTimer != TIMER_ID_NONE)
        res->status |= SD_RES_TIMED;

    // The bonded list is tried first, so a bonded device uses its stored record and does not take
    // a ring slot.
    SdRef ref{sdBondFind(sd, &ind->addr), true};
    if (!ref.slot)
        ref = SdRef{sdRingTake(sd, &ind->addr), false};
    SdDeviceRecord &rec = ref.slot->rec;
    if (sdEirApply(&rec, ind->eir, ind->eir ? ind->eirLength : 0))
        res->status |= SD_RES_EIR_NAME;
    if (ind->classOfDevice && rec.cod != ind->classOfDevice) {
        rec.cod = ind->classOfDevice;
        if (ref.bonded)
            sdSendUpdateDevice(&rec);
    }

    if (!anyNamesFirst(sd) && rec.name[0] != '\0') {
        report(sd, ref, res);
        return;
    }
    bool periodicWants = sd->periodicWindow && !rec.periodicReported &&
                         sdPeriodicWants(sd, ref, rssiOf(res), codOf(rec, res));
    // Names are read here only outside a timed inquiry; during one the results wait for
    // namePhaseNext. The inquiry is cancelled before the read, and resetting nameRetried gives
    // each device one retry of its own.
    if (sd->inquiryTimer == TIMER_ID_NONE && ((!rec.searchReported && wanted(sd, ref, res, 0, false)) || periodicWants)) {
        postCm(cmBuildInquiryCancelReq(sdQueue));
        sd->nameRetried = 0;
        readName(sd, &ind->addr);
    }
}

void sdInquiryCfm(SdInst *sd)
{
    // If a name read has started since the cancel, the sub-state is no longer the inquiry and must
    // stay as it is.
    if (sd->sub == SD_SUB_INQUIRY)
        sd->sub = SD_SUB_NONE;
    cancelTimer(&sd->restartTimer);
    sd->restartTimer = sched_add_timer(msToUs(SD_RESTART_MS), restartFired, 0, sd);
}

void sdRemoteNameCfm(SdInst *sd, const CmReadRemoteNameCfm *cfm)
{
    if (sd->sub != SD_SUB_NAME && sd->sub != SD_SUB_NAME_CANCEL && sd->sub != SD_SUB_STOPPING)
        return;
    // Drops a confirm that belongs to a device other than the one being read.
    if (!bdAddrSame(&cfm->addr, &sd->current))
        return;
    cancelTimer(&sd->guardTimer);
    if (sd->sub == SD_SUB_STOPPING) {
        sd->sub = SD_SUB_NONE;
        sdReturnToIdle(sd);
        return;
    }
    // A retry is allowed once and only if the guard has not already cancelled the read.
    if (sd->sub == SD_SUB_NAME && cfm->result == CM_NAME_RESULT_RETRY && !sd->nameRetried) {
        sd->nameRetried = 1;
        readName(sd, &cfm->addr);
        return;
    }
    // Must come before report(): that can end the search, and sdStopActivity would otherwise see a
    // name read in progress and wait for a confirm that has already arrived.
    sd->sub = SD_SUB_NONE;
    SdResult *res = resultFind(sd, &cfm->addr);
    SdRef ref = sdFind(sd, &cfm->addr);
    if (ref.slot) {
        SdDeviceRecord &rec = ref.slot->rec;
        if (cfm->result == 0 && cfm->name[0] != '\0') {
            sdRecordSetName(&rec, cfm->name, sizeof cfm->name);
            if (ref.bonded)
                sdSendUpdateDevice(&rec);
            else if (!rec.cod && res)
                rec.cod = res->cod;
            report(sd, ref, res);
        } else {
            // Without a name it goes only to the entries that take such devices.
            report(sd, ref, res);
        }
    }
    // report() may have ended the search or started other activity, so the state is checked again
    // before continuing.
    if (sd->main != SD_SEARCHING || sd->sub != SD_SUB_NONE)
        return;
    if (sd->timedMode == SD_TIMED_NAMES)
        namePhaseNext(sd);
    else if (sd->inquiryTimer == TIMER_ID_NONE && (anyActive(sd) || sd->periodicWindow))
        startInquiry(sd);
}

void sdCleanup(SdInst *sd, QueueId queue)
{
    if (SdEntry *e = sdEntryOf(sd, queue, false)) {
        cancelTimer(&e->duration);
        // The bit goes with the slot, so leftover marks would hide devices from the next queue
        // that gets it.
        clearMarks(sd, bitOf(sd, e));
        std::memset(e, 0, sizeof *e);
    }
    if (sd->main != SD_SEARCHING)
        return;
    if (!anyActive(sd)) {
        // Going idle at once: a running inquiry or name read is left to end
        // by itself and its confirm is dropped.
        clearResults(sd);
        sdStopTimers(sd);
        sd->main = SD_IDLE;
        sd->sub = SD_SUB_NONE;
        sd->timedMode = SD_TIMED_NONE;
    }
}

// Covers the three timers shared by all requesters; the entries' duration timers are cancelled in
// sdEndSearch and sdCleanup.
void sdStopTimers(SdInst *sd)
{
    cancelTimer(&sd->restartTimer);
    cancelTimer(&sd->guardTimer);
    cancelTimer(&sd->inquiryTimer);
}
