// The device search manager's task: start-up with the security
// controller's device list, the request table by main state, the
// connection manager's and the security controller's messages, the save
// queue and its replay.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "profiles/sd_inst.h"

namespace {

// A request handler; true when the message was kept (saved).
typedef bool (*SdReqFn)(SdInst *sd, MsgClass cls, void *msg);

// Handlers named in kRequests share one contract: returning true means the message now belongs to
// the save queue and sdTaskHandler must not free it, while false lets sdTaskHandler free it after
// the call. Returning the wrong value either leaks the request or leaves a freed pointer waiting
// in sd->saved.
bool rqSave(SdInst *sd, MsgClass cls, void *msg)
{
    sdSave(sd, cls, msg);
    return true;
}

bool rqResize(SdInst *sd, MsgClass, void *msg)
{
    const auto *req = static_cast<const SdDeviceListSizeReq *>(msg);
    // Only the idle column of kRequests leads here, so the ring is not resized by this path while
    // a search or an exchange is running. Going through sdReturnToIdle afterwards sets the restore
    // flag again, so requests still saved are taken next.
    sdRingResize(sd, req->capacity);   // the marks move with their records
    sdReturnToIdle(sd);
    return false;
}

bool rqSettings(SdInst *sd, MsgClass, void *msg)
{
    sdSearchSettings(sd, static_cast<const SdSearchSettingsReq *>(msg));
    return false;
}

bool rqLookup(SdInst *sd, MsgClass, void *msg)
{
    sdNameLookup(sd, static_cast<const SdRemoteNameReq *>(msg));
    return false;
}

bool rqStart(SdInst *sd, MsgClass, void *msg)
{
    sdSearchStart(sd, static_cast<const SdSearchReq *>(msg));
    return false;
}

bool rqJoin(SdInst *sd, MsgClass cls, void *msg)
{
    // A search that is winding down takes no one; the request waits for idle.
    if (sd->sub == SD_SUB_STOPPING)
        return rqSave(sd, cls, msg);
    sdSearchJoin(sd, static_cast<const SdSearchReq *>(msg));
    return false;
}

bool rqStop(SdInst *sd, MsgClass, void *msg)
{
    sdSearchStop(sd, static_cast<const SdStopSearchReq *>(msg));
    return false;
}

bool rqList(SdInst *sd, MsgClass, void *msg)
{
    sdDeviceList(sd, static_cast<const SdReadDeviceListReq *>(msg));
    return false;
}

bool rqQuery(SdInst *sd, MsgClass, void *msg)
{
    sdServiceQuery(sd, static_cast<const SdServiceQueryReq *>(msg));
    return false;
}

bool rqQueryStop(SdInst *sd, MsgClass, void *msg)
{
    sdServiceQueryStop(sd, static_cast<const SdQueueReq *>(msg));
    return false;
}

bool rqAttributes(SdInst *sd, MsgClass, void *msg)
{
    // The request is passed on non-const, unlike most requests, so the called function can change
    // it. Whatever it leaves in the message is released by freeMsg, because false is returned.
    sdAttributeSearch(sd, static_cast<SdAttributeSearchReq *>(msg));
    return false;
}

bool rqAttributesStop(SdInst *sd, MsgClass, void *msg)
{
    sdAttributeSearchStop(sd, static_cast<const SdQueueReq *>(msg));
    return false;
}

bool rqAddRecord(SdInst *sd, MsgClass, void *msg)
{
    sdAddRecord(sd, static_cast<SdAddServiceRecordReq *>(msg));
    return false;
}

bool rqRemoveRecord(SdInst *sd, MsgClass, void *msg)
{
    sdRemoveRecord(sd, static_cast<const SdRemoveServiceRecordReq *>(msg));
    return false;
}

// The decision between keeping and freeing is left to sdBusyCheck. Its result must be passed on
// unchanged, since sdTaskHandler relies on it to decide who owns the message.
bool rqBusy(SdInst *sd, MsgClass cls, void *msg)
{
    return sdBusyCheck(sd, cls, msg);
}

bool rqPeriodic(SdInst *sd, MsgClass, void *msg)
{
    sdPeriodicStart(sd, static_cast<const SdPeriodicSearchReq *>(msg));
    return false;
}

bool rqPeriodicStop(SdInst *sd, MsgClass, void *msg)
{
    sdPeriodicStop(sd, static_cast<const SdQueueReq *>(msg));
    return false;
}

struct SdReqRow {
    SdReqFn byState[4];   // idle, searching, service exchange, starting
};

// The row number is the request's type value and the column is sd->main, so neither may be
// reordered on its own. For example, type 3 runs rqJoin while searching but is saved by rqSave
// while starting. A row left out would hold null function pointers, which onSd calls without a
// check.
const SdReqRow kRequests[SD_REQ_COUNT] = {
    /* 0 list size */ {{rqResize, rqSave, rqSave, rqSave}},
    /* 1 settings */ {{rqSettings, rqSettings, rqSettings, rqSettings}},
    /* 2 remote name */ {{rqLookup, rqLookup, rqLookup, rqSave}},
    /* 3 search */ {{rqStart, rqJoin, rqSave, rqSave}},
    /* 4 stop search */ {{rqStop, rqStop, rqStop, rqStop}},
    /* 5 periodic */ {{rqPeriodic, rqPeriodic, rqPeriodic, rqPeriodic}},
    /* 6 periodic stop */ {{rqPeriodicStop, rqPeriodicStop, rqPeriodicStop, rqPeriodicStop}},
    /* 7 service query */ {{rqQuery, rqBusy, rqBusy, rqBusy}},
    /* 8 query stop */ {{rqQueryStop, rqQueryStop, rqQueryStop, rqQueryStop}},
    /* 9 device list */ {{rqList, rqList, rqList, rqSave}},
    /* 10 attribute search */ {{rqAttributes, rqBusy, rqBusy, rqBusy}},
    /* 11 attribute stop */ {{rqAttributesStop, rqAttributesStop, rqAttributesStop, rqAttributesStop}},
    /* 12 add record */ {{rqAddRecord, rqBusy, rqBusy, rqBusy}},
    /* 13 remove record */ {{rqRemoveRecord, rqBusy, rqBusy, rqBusy}},
};

// Connection-manager answers taken by main state (idle, searching, exchange);
// a null cell frees the message.
typedef void (*SdCmFn)(SdInst *sd, void *msg);

void cmResult(SdInst *sd, void *msg) { sdInquiryResult(sd, static_cast<const CmInquiryResultInd *>(msg)); }
void cmInquiryDone(SdInst *sd, void *) { sdInquiryCfm(sd); }
void cmName(SdInst *sd, void *msg) { sdRemoteNameCfm(sd, static_cast<const CmReadRemoteNameCfm *>(msg)); }
void cmQueryName(SdInst *sd, void *msg) { sdQueryNameCfm(sd, static_cast<const CmReadRemoteNameCfm *>(msg)); }

struct SdCmRow {
    PrimType type;
    SdCmFn byState[3];
};

// The same name answer goes to a different function by state: cmName during a search, cmQueryName
// during a service exchange. In idle all three answers are dropped.
const SdCmRow kCmAnswers[] = {
    {CM_INQUIRY_RESULT_IND, {nullptr, cmResult, nullptr}},
    {CM_INQUIRY_CFM, {nullptr, cmInquiryDone, nullptr}},
    {CM_READ_REMOTE_NAME_CFM, {nullptr, cmName, cmQueryName}},
};

void freeMsg(MsgClass cls, void *msg)
{
    if (!msg)
        return;
    // The connection manager's messages need two steps, first the buffers they carry and then the
    // message itself. For the SC and SD classes the single call is the whole release, so no pfree
    // follows it.
    if (cls == CM_PRIM) {
        cmFreeUpstreamPrim(cls, msg);
        pfree(msg);
    } else if (cls == SC_PRIM) {
        scFreePrim(msg);
    } else if (cls == SD_PRIM) {
        sdFreePrim(msg);
    } else {
        pfree(msg);
    }
}

void postScListReq()
{
    sched_post_message(scQueue, SC_PRIM, scBuildReadDeviceListReq(sdQueue, SD_SC_LIST_BLOCK_BYTES));
}

// The bonded list is complete: the saved look-ups and device lists are
// answered in order, the other saved requests wait for the replay.
void startupDone(SdInst *sd)
{
    // Requests that must wait go to a local queue, because putting them back on sd->saved inside
    // this loop would make it take them again without end. With a search, a look-up and a resize
    // saved, the look-up is answered now and the search and the resize stay in that order.
    MsgSaveQueue keep = nullptr;
    MsgClass cls = 0;
    void *msg = nullptr;
    while (msgSaveQueueTake(&sd->saved, &cls, &msg)) {
        // Only SD messages have their type compared; 0xFFFF stands in for other classes so that an
        // equal number from another class is not taken for a request.
        PrimType t = cls == SD_PRIM ? *static_cast<PrimType *>(msg) : 0xFFFF;
        if (t == SD_REMOTE_NAME_REQ) {
            sdNameLookup(sd, static_cast<const SdRemoteNameReq *>(msg));
            // These requests do not pass through the end of sdTaskHandler, so they are freed here.
            sdFreePrim(msg);
        } else if (t == SD_READ_DEVICE_LIST_REQ) {
            sdDeviceList(sd, static_cast<const SdReadDeviceListReq *>(msg));
            sdFreePrim(msg);
        } else {
            msgSaveQueuePut(&keep, cls, msg);
        }
    }
    // The kept queue has to be in place before the return to idle, which starts the replay from
    // sd->saved.
    sd->saved = keep;
    sdReturnToIdle(sd);
}

bool onSd(SdInst *sd, MsgClass cls, void *msg)
{
    PrimType t = *static_cast<PrimType *>(msg);
    // The bound protects the table lookup. Types at or above SD_REQ_COUNT, the trigger posted by
    // sdReturnToIdle among them, do nothing but get freed.
    if (t < SD_REQ_COUNT)
        return kRequests[t].byState[sd->main](sd, cls, msg);
    return false;   // the restore trigger and anything unknown
}

// False when the message's own buffers were already freed (the common
// search's messages), so only the message itself is left.
bool onCm(SdInst *sd, void *msg)
{
    if (cmnSdcIsSearchPrim(msg)) {
        cmnSdcHandleCmPrim(sd, sd->search, msg);
        return false;
    }
    PrimType t = *static_cast<PrimType *>(msg);
    for (const SdCmRow &row : kCmAnswers) {
        if (row.type != t)
            continue;
        // The answer rows have three cells and no column for the starting state, so the state is
        // checked before it is used as an index. An answer that finds no function is still
        // reported as true and is freed in full.
        if (sd->main < 3 && row.byState[sd->main])
            row.byState[sd->main](sd, msg);
        return true;
    }
    switch (t) {
    case CM_SDS_REGISTER_CFM:
        sdRegisterCfm(sd, static_cast<const CmSdsRegisterCfm *>(msg));
        break;
    case CM_SDS_UNREGISTER_CFM:
        sdUnregisterCfm(sd, static_cast<const CmSdsUnregisterCfm *>(msg));
        break;
    case CM_SERVICE_UUIDS_IND:
        sdServiceUuids(sd, static_cast<CmServiceUuidsInd *>(msg));
        break;
    case CM_REMOTE_NAME_COPY_IND:
        sdOnNameCopy(sd, static_cast<const CmRemoteNameCopyInd *>(msg));
        break;
    default:
        break;
    }
    return true;
}

void onSc(SdInst *sd, void *msg)
{
    switch (*static_cast<PrimType *>(msg)) {
    case SC_READ_DEVICE_LIST_IND: {
        const auto *ind = static_cast<const ScReadDeviceListInd *>(msg);
        sdDeviceListBlock(sd, ind->records, ind->count);
        break;
    }
    // The list can arrive in several indications, and the confirmation carries the last block. Its
    // records must be stored before startupDone runs, because the saved look-ups are answered
    // there. Outside start-up the block is stored and the state stays as it is.
    case SC_READ_DEVICE_LIST_CFM: {
        const auto *cfm = static_cast<const ScReadDeviceListCfm *>(msg);
        sdDeviceListBlock(sd, cfm->records, cfm->count);
        if (sd->main == SD_STARTING)
            startupDone(sd);
        break;
    }
    case SC_BOND_IND:
        // Bond changes are not passed on until the device list is complete; a message arriving
        // during start-up is simply freed.
        if (sd->main != SD_STARTING)
            sdOnBondInd(sd, static_cast<const ScBondInd *>(msg));
        break;
    case SC_DEBOND_CFM:
        if (sd->main != SD_STARTING)
            sdOnDebondCfm(sd, static_cast<const ScDebondCfm *>(msg));
        break;
    case SC_SET_TRUST_LEVEL_CFM:
        sdOnTrustCfm(sd, static_cast<const ScSetTrustLevelCfm *>(msg));
        break;
    default:
        break;
    }
}

// Both queues are emptied, since a saved message has already left sdQueue and would otherwise be
// lost with the instance.
void drain(SdInst *sd)
{
    MsgClass cls = 0;
    void *msg = nullptr;
    while (msgSaveQueueTake(&sd->saved, &cls, &msg))
        freeMsg(cls, msg);
    while (sched_take_message(sdQueue, &cls, &msg))
        freeMsg(cls, msg);
}

} // namespace

void sdSave(SdInst *sd, MsgClass cls, void *msg)
{
    msgSaveQueuePut(&sd->saved, cls, msg);
}

void sdReturnToIdle(SdInst *sd)
{
    sd->main = SD_IDLE;
    // The posted message carries no data. It puts something in the task's queue so that the
    // handler has a reason to run, while the restore flag is what makes it look at the saved
    // requests first.
    auto *trigger = static_cast<PrimHeader *>(sched_zalloc(sizeof(PrimHeader)));
    trigger->type = SD_RESTORE_TRIGGER;
    sched_post_message(sdQueue, SD_PRIM, trigger);
    sd->restore = 1;
}

void sdTaskInit(void **inst)
{
    auto *sd = static_cast<SdInst *>(sched_zalloc(sizeof(SdInst)));
    sd->ringCap = SD_RING_CAPACITY_START;
    sd->ring = static_cast<SdSlot *>(sched_zalloc(sizeof(SdSlot) * sd->ringCap));
    sd->nameGuardMs = SD_NAME_GUARD_MS;
    // The starting state makes kRequests save the requests that depend on the device list. It is
    // left in startupDone, once the confirmation to the request posted below arrives.
    sd->main = SD_STARTING;
    sdExchangeInit(sd);
    *inst = sd;
    postScListReq();
}

void sdTaskDeinit(void **inst)
{
    auto *sd = static_cast<SdInst *>(*inst);
    if (!sd)
        return;
    // Messages and timers go first, while the instance they refer to still exists. Each entry's
    // duration timer is cancelled separately from sdStopTimers. Clearing the instance pointer at
    // the end makes a second call return at once.
    drain(sd);
    sdStopTimers(sd);
    for (SdEntry &e : sd->entries)
        if (e.duration != TIMER_ID_NONE)
            sched_cancel_timer(e.duration, nullptr, nullptr);
    pfree(sd->results);
    pfree(sd->ring);
    sdBondFreeAll(sd);
    sdExchangeDeinit(sd);
    sdPeriodicDeinit(sd);
    pfree(sd);
    *inst = nullptr;
}

void sdTaskHandler(void **inst)
{
    auto *sd = static_cast<SdInst *>(*inst);
    MsgClass cls = 0;
    void *msg = nullptr;
    // Saved requests come first while the manager stays idle.
    bool fromSaved = sd->restore && sd->main == SD_IDLE && msgSaveQueueTake(&sd->saved, &cls, &msg);
    if (!fromSaved) {
        // Reached when nothing is saved, or when a replayed request has taken the manager out of
        // idle. In the second case the remaining requests stay in order until sdReturnToIdle sets
        // the flag again. One call handles one message, so a replayed request leaves sdQueue
        // untouched.
        sd->restore = 0;
        if (!sched_take_message(sdQueue, &cls, &msg))
            return;
    }
    if (!msg)
        return;
    bool kept = false;
    switch (cls) {
    case SD_PRIM:
        kept = onSd(sd, cls, msg);
        break;
    case CM_PRIM:
        if (!onCm(sd, msg)) {
            // The common search has already released the buffers inside this message, so going
            // through freeMsg would free them twice.
            pfree(msg);
            return;
        }
        break;
    case SC_PRIM:
        onSc(sd, msg);
        break;
    case CLASS_CLEANUP:
        if (static_cast<const PrimHeader *>(msg)->type == 0)
            sdCleanup(sd, static_cast<const PrimHeader *>(msg)->queueId);
        break;
    default:
        break;
    }
    if (!kept)
        freeMsg(cls, msg);
}
