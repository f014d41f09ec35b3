// The SPP manager's task frame: one definition run by four task rows, each
// instance learning its own queue from the scheduler; the first also keeps
// the registry of every instance's queue.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "profiles/spp_inst.h"

namespace {

void resetInstance(SppInstance *inst)
{
    // Must come first, as the fields set below need values other than plain zero. It also leaves
    // the pointers null and the save queue empty.
    memset(inst, 0, sizeof(*inst));
    inst->appQueue = SPP_QUEUE_NONE;
    inst->dataPathQueue = SPP_QUEUE_NONE;
    inst->connectionId = SPP_CONNECTION_NONE;
    inst->state = SPP_ST_INIT;
    rfcPortParamsDefault(&inst->portParams);
    scSecLevelToIncoming(&inst->incomingSecurity, 1, 0, SEC_LEVEL_DEFAULT_IN);
    scSecLevelToOutgoing(&inst->outgoingSecurity, 1, 0, SEC_LEVEL_DEFAULT_OUT);
}

// Frees a message taken off a queue together with what it points to.
void freeMessage(MsgClass cls, void *payload)
{
    if (!payload)
        return;
    // The payload's class decides who knows its inner pointers; for other classes only the block
    // itself is freed.
    if (cls == CM_PRIM)
        cmFreeUpstreamPrim(cls, payload);
    else if (cls == SPP_PRIM)
        sppFreePrim(payload);
    pfree(payload);
}

// During a replay saved messages go ahead of the task's queue, one per call. Once the save queue
// is empty the flag drops and the same call reads the normal queue.
bool takeNext(SppInstance *inst, MsgClass *cls, void **payload)
{
    if (inst->restore) {
        if (msgSaveQueueTake(&inst->saveQueue, cls, payload))
            return true;
        inst->restore = 0;
    }
    return sched_take_message(inst->ownQueue, cls, payload) != 0;
}

void dispatchCm(SppInstance *inst)
{
    PrimType type = *(PrimType *)inst->msg;
    SppHandler h = nullptr;
    // The lower bound matters as much as the upper: a smaller type would give an index before the
    // row. Types outside the table leave h null and reach the switch below.
    if (type >= CM_CANCEL_CONNECT_ABLE_CFM && type < CM_CANCEL_CONNECT_ABLE_CFM + SPP_CM_COLUMNS)
        h = sppCmTable[inst->state][type - CM_CANCEL_CONNECT_ABLE_CFM];
    if (h) {
        h(inst);
        return;
    }
    switch (type) {
    case CM_RFC_SCO_RENEGOTIATE_IND:
    case CM_RFC_SCO_STATUS_IND:
        // These types have no regard for the exact state except while deactivating, when they are
        // dropped; the connect indication below is taken only when connected.
        if (inst->state != SPP_ST_DEACTIVATING)
            sppCmScoByName(inst);
        return;
    case CM_RFC_SCO_CONNECT_IND:
        if (inst->state == SPP_ST_CONNECTED)
            sppCmScoByName(inst);
        return;
    case CM_SDC_SEARCH_RESULT_IND:
        sppCmSdcSearchInd(inst);
        return;
    default:
        return;
    }
}

} // namespace

void sppTaskInit(void **instp)
{
    SppInstance *inst = (SppInstance *)sched_alloc(sizeof(SppInstance));
    resetInstance(inst);
    *instp = inst;
    // The task rows share this code, so the queue id is made from the masked bits of sppQueue and
    // the number of the running task.
    inst->ownQueue = (QueueId)((sppQueue & QUEUE_ID_INSTANCE_MASK) | sched_running_task());
    if (inst->ownQueue == sppQueue)
        inst->registry = (SppRegistryNode *)sched_zalloc(sizeof(SppRegistryNode));
    // Static, so the pointer given to the builder stays valid after this function returns.
    static const uint32_t kSerialPort = SPP_SERIAL_PORT_UUID16;
    sppPostCm(cmBuildRegisterReq(inst->ownQueue, &kSerialPort, 1));
    SppQueueReq *r = (SppQueueReq *)sched_zalloc(sizeof(SppQueueReq));
    r->type = SPP_REGISTER_INSTANCE_QID;
    r->queue = inst->ownQueue;
    // Each instance, the first included, reports its queue to the first one, where
    // sppRegisterInstanceQid records it.
    sched_post_message(sppQueue, SPP_PRIM, r);
}

void sppTaskDeinit(void **instp)
{
    SppInstance *inst = (SppInstance *)*instp;
    if (!inst)
        return;
    MsgClass cls;
    void *payload;
    // Both queues are drained before the instance is freed, since the save queue lives inside it
    // and the messages may own buffers.
    while (msgSaveQueueTake(&inst->saveQueue, &cls, &payload))
        freeMessage(cls, payload);
    while (sched_take_message(inst->ownQueue, &cls, &payload))
        freeMessage(cls, payload);
    pfree(inst->ownRecord);
    pfree(inst->serviceName);
    sppFreeNames(inst);
    sppFreeHandles(inst);
    for (SppRegistryNode *n = inst->registry; n;) {
        // The link is read before the node that holds it is freed.
        SppRegistryNode *next = n->next;
        pfree(n);
        n = next;
    }
    pfree(inst);
    *instp = nullptr;
}

void sppTaskHandler(void **instp)
{
    SppInstance *inst = (SppInstance *)*instp;
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!takeNext(inst, &cls, &payload))
        return;
    if (!payload)
        return;
    // Handlers receive only the instance, so they find their message here. sppSaveCurrent sets it
    // to null when it keeps the message.
    inst->msg = payload;
    inst->msgCls = cls;
    if (cls == CM_PRIM) {
        dispatchCm(inst);
    } else if (cls == SPP_PRIM) {
        PrimType type = *(PrimType *)payload;
        // SPP_RESTORE_SAVED is 28, beyond the bound of 27, so it reaches no handler and is just
        // freed. The replay itself comes from the restore flag, which sppRestoreSaved sets before
        // posting it.
        if (type < SPP_REQ_COUNT && sppRequestTable[inst->state][type])
            sppRequestTable[inst->state][type](inst);
    } else if (cls == CLASS_CLEANUP) {
        sppCleanup(inst);
    } else {
        DLOGE("%s error: message class 0x%x not handled", "sppTaskHandler", cls);
    }
    // A handler that keeps the message (saved, or its pointers passed on)
    // clears inst->msg or the pointers it handed over.
    if (inst->msg)
        freeMessage(inst->msgCls, inst->msg);
    // Avoids leaving a pointer to freed memory between messages.
    inst->msg = nullptr;
}
