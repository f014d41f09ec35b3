// The AVRCP manager's task frame: start-up, the message tables and the
// save queue of requests that wait while a connection-manager exchange runs.
#include "profiles/avrcp_task.h"

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "profiles/avrcp_inst.h"
#include "profiles/avrcp_metadata.h"

namespace {

// Takes one message per run from the manager's queue and dispatches it: application requests
// through a table indexed by state and request type, connection-manager messages by their type. A
// handler finds its request in inst->current and can set saveCurrent to have it put on the saved
// queue instead of freed. Once avrcpRestoreSaved has set the state to ready, the task handler
// works through that queue until it is empty or a request makes the manager busy again. All of
// this shares the one instance that avrcpTaskInit creates.
typedef void (*AvrcpReqFn)(AvrcpInstance *inst);

// Postpones the request: handleOne sees the flag after the call and queues the message rather than
// freeing it.
void keep(AvrcpInstance *inst)
{
    inst->saveCurrent = 1;
}

// Ignores the request without an answer; handleOne frees the message.
void drop(AvrcpInstance *)
{
}

void setQueue(AvrcpInstance *inst)
{
    inst->statusQueue = ((AvrcpSetQueueReq *)inst->current)->statusQueue;
    AvrcpTypeOnly *m = (AvrcpTypeOnly *)sched_zalloc(sizeof(AvrcpTypeOnly));
    m->type = AVRCP_SET_QUEUE_CFM;
    avrcpToApp(inst, m);
}

void setIncomingSecurity(AvrcpInstance *inst)
{
    const AvrcpSetSecurityReq *r = (const AvrcpSetSecurityReq *)inst->current;
    uint8_t result = scSecLevelToIncoming(&inst->incomingSecurity, r->level, 0, SEC_LEVEL_DEFAULT_IN);
    avrcpSendResultCfm(r->queueId, AVRCP_SET_INCOMING_SECURITY_CFM, result);
}

void setOutgoingSecurity(AvrcpInstance *inst)
{
    const AvrcpSetSecurityReq *r = (const AvrcpSetSecurityReq *)inst->current;
    uint8_t result = scSecLevelToOutgoing(&inst->outgoingSecurity, r->level, 0, SEC_LEVEL_DEFAULT_OUT);
    avrcpSendResultCfm(r->queueId, AVRCP_SET_OUTGOING_SECURITY_CFM, result);
}

// [state][request type]: ready, busy with a connection-manager exchange, no
// record registered yet.
const AvrcpReqFn kRequestTable[3][AVRCP_REQ_COUNT] = {
    {avrcpRegisterRecordReq, avrcpActivateReq, avrcpDeactivateReq, avrcpConnectReqIdle, avrcpConnectCancelReq,
     avrcpDisconnectReq, avrcpFrameReq, avrcpFrameReq, avrcpFrameReq, avrcpFrameReq, setQueue,
     setIncomingSecurity, setOutgoingSecurity},
    {avrcpRegisterBusy, keep, keep, keep, avrcpConnectCancelReq, keep, avrcpFrameReq, avrcpFrameReq,
     avrcpFrameReq, avrcpFrameReq, setQueue, setIncomingSecurity, setOutgoingSecurity},
    {avrcpRegisterRecordReq, avrcpActivateNoRecord, drop, avrcpConnectNoRecord, drop, drop, drop, drop, drop, drop,
     setQueue, setIncomingSecurity, setOutgoingSecurity},
};

void registerCfm(AvrcpInstance *, void *)
{
    // Not looked at: the PSM stays registered for the life of the service.
}

void dataCfm(AvrcpInstance *inst, void *msg)
{
    // The connection may be gone by the time its confirm arrives, so a cid that isn't found is
    // ignored.
    AvrcpConnection *c = avrcpFindByCid(inst, ((CmL2caDataCfm *)msg)->cid);
    if (c)
        avrcpDataCfm(inst, c);
}

void dataInd(AvrcpInstance *inst, void *msg)
{
    CmL2caDataInd *m = (CmL2caDataInd *)msg;
    AvrcpConnection *c = avrcpFindByCid(inst, m->cid);
    // Data outside the connected state is discarded. The buffer still belongs to the message and
    // is released by handleCm after this returns, so it can't be used later without a copy.
    if (c && c->state == AVRCP_CONN_CONNECTED && m->data)
        avrcpDataInd(inst, c, m->data, m->length);
}

void modeChangeInd(AvrcpInstance *inst, void *msg)
{
    CmL2caModeChangeInd *m = (CmL2caModeChangeInd *)msg;
    // A link that goes into park is asked to change to sniff; other modes are left as they are.
    if (m->mode == AVRCP_PARK_MODE)
        avrcpToCm(cmBuildL2caModeChangeReq(m->cid, AVRCP_SNIFF_MODE));
}

typedef void (*AvrcpCmFn)(AvrcpInstance *inst, void *msg);
// CM_L2CA_REGISTER_CFM (0x8017) to CM_L2CA_MODE_CHANGE_IND (0x8021); the
// SCO answers in between are not ours.
const AvrcpCmFn kCmTable[] = {
    registerCfm, avrcpCmConnectCfm, avrcpCmConnectAbleCfm, avrcpCmCancelConnectAbleCfm,
    dataCfm,     dataInd,           avrcpCmDisconnectInd,  nullptr,
    nullptr,     nullptr,           modeChangeInd,
};

void handleCm(AvrcpInstance *inst, void *msg)
{
    PrimType t = *(const PrimType *)msg;
    // The type's distance from CM_L2CA_REGISTER_CFM is the table index: 0x801C - 0x8017 = 5 gives
    // dataInd. A null slot falls through to the checks below, and the message is just freed.
    if (t >= CM_L2CA_REGISTER_CFM && t <= CM_L2CA_MODE_CHANGE_IND && kCmTable[t - CM_L2CA_REGISTER_CFM]) {
        kCmTable[t - CM_L2CA_REGISTER_CFM](inst, msg);
    } else if (cmnSdcIsSearchPrim(msg)) {
        cmnSdcHandleCmPrim(inst, inst->search, msg);
        // The engine clears its state when a search ends, so this is how the manager learns that
        // the next one can start. Inside the result callback the state is still set, which is why
        // the next search is started from here.
        inst->searchRunning = inst->search->state ? 1 : 0;
        if (!inst->searchRunning)
            avrcpNextSearch(inst);
        // cmnSdcHandleCmPrim has already released what the message points to; going on to
        // cmFreeUpstreamPrim would release it twice.
        pfree(msg);
        return;
    } else if (t == CM_SDS_REGISTER_CFM) {
        avrcpSdsRegisterCfm(inst, msg);
    } else if (t == CM_SDS_UNREGISTER_CFM) {
        avrcpSdsUnregisterCfm(inst, msg);
    }
    cmFreeUpstreamPrim(CM_PRIM, msg);
    pfree(msg);
}

void handleOne(AvrcpInstance *inst, MsgClass cls, void *msg)
{
    if (!msg)
        return;
    if (cls == CM_PRIM) {
        handleCm(inst, msg);
        return;
    }
    if (cls != AVRCP_PRIM) {
        DLOGE("%s error: message class 0x%x not handled\n", "avrcpTaskHandler", cls);
        pfree(msg);
        return;
    }
    PrimType t = *(const PrimType *)msg;
    if (t >= AVRCP_REQ_COUNT) {
        pfree(msg);
        return;
    }
    // current is valid only during the handler call. Afterwards the message belongs to the saved
    // queue or is freed.
    inst->current = msg;
    inst->saveCurrent = 0;
    kRequestTable[inst->state][t](inst);
    inst->current = nullptr;
    if (inst->saveCurrent)
        msgSaveQueuePut(&inst->saved, cls, msg);
    else
        avrcpFreeDownPrim(msg);
}

void freeSaved(AvrcpInstance *inst)
{
    MsgClass cls;
    void *msg;
    while (msgSaveQueueTake(&inst->saved, &cls, &msg))
        avrcpFreeDownPrim(msg);
}

} // namespace

void avrcpRestoreSaved(AvrcpInstance *inst)
{
    inst->state = AVRCP_ST_READY;
    if (!inst->saved)
        return;
    // restore stays set until the saved queue has been emptied, even if the manager becomes busy
    // in between.
    inst->restore = 1;
    AvrcpTypeOnly *m = (AvrcpTypeOnly *)sched_zalloc(sizeof(AvrcpTypeOnly));
    m->type = AVRCP_RESTORE_SAVED;
    // Makes sure the task runs again. If this was called from within avrcpTaskHandler, the loop at
    // its end may already have emptied the queue, and the message then finds nothing to do.
    sched_post_message(avrcpQueue, AVRCP_PRIM, m);
}

void avrcpTaskInit(void **p)
{
    AvrcpInstance *inst = (AvrcpInstance *)sched_zalloc(sizeof(AvrcpInstance));
    inst->appQueue = QUEUE_ID_NONE;
    // Selects the table row in which connection and frame requests aren't carried out;
    // avrcpRestoreSaved leaves it after the first record exchange.
    inst->state = AVRCP_ST_NO_RECORD;
    inst->acceptState = AVRCP_NOT_ACCEPTING;
    inst->connectionLimit = AVRCP_CONNECTION_LIMIT;
    inst->statusQueue = QUEUE_ID_NONE;
    inst->search = cmnSdcSearchNew(avrcpSearchResult, avrcpQueue);
    scSecLevelToIncoming(&inst->incomingSecurity, 1, 0, SEC_LEVEL_DEFAULT_IN);
    scSecLevelToOutgoing(&inst->outgoingSecurity, 1, 0, SEC_LEVEL_DEFAULT_OUT);
    *p = inst;
    static const uint32_t kUuids[] = {AVRCP_CLASS_CONTROLLER, AVRCP_CLASS_TARGET};
    // The PSM is registered once for both classes, before it is known which record the application
    // will ask for.
    avrcpToCm(cmBuildL2caRegisterReq(avrcpQueue, AVRCP_PSM, kUuids, 2));
}

void avrcpTaskDeinit(void **p)
{
    AvrcpInstance *inst = (AvrcpInstance *)*p;
    if (!inst)
        return;
    // avrcpRemoveConnection must unlink the head, or this loop wouldn't end. It needs a live
    // instance, so it comes before anything is freed.
    while (inst->connections)
        avrcpRemoveConnection(inst, inst->connections);
    freeSaved(inst);
    pfree(inst->record);
    // Frees a running search without calling its callback, so no result reaches the instance being
    // torn down.
    cmnSdcSearchDelete(&inst->search);
    // The join state is fetched without the instance, so freeing inst alone wouldn't clear it.
    avrcpMetadataJoinClear(avrcpMetadataJoinState());
    pfree(inst);
    *p = nullptr;
}

void avrcpTaskHandler(void **p)
{
    AvrcpInstance *inst = (AvrcpInstance *)*p;
    MsgClass cls = 0;
    void *msg = nullptr;
    if (!sched_take_message(avrcpQueue, &cls, &msg))
        return;
    // This message carries nothing; its purpose is to get the task to the loop below.
    if (cls == AVRCP_PRIM && msg && *(const PrimType *)msg == AVRCP_RESTORE_SAVED) {
        pfree(msg);
    } else {
        handleOne(inst, cls, msg);
    }
    // Saved requests go first while the manager is ready for them.
    while (inst->restore && inst->state != AVRCP_ST_BUSY) {
        // Only an empty queue ends the restore. If two deactivations are saved and the first has
        // to cancel the accept, the state turns BUSY, the loop stops with restore still set, and
        // the second is handled in a later run.
        if (!msgSaveQueueTake(&inst->saved, &cls, &msg)) {
            inst->restore = 0;
            break;
        }
        handleOne(inst, cls, msg);
    }
}
