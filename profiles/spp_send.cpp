// Helpers the SPP handlers share: where answers go, the manager's own
// connect indications, the record removal and the service-search leftovers.
#include <cstring>

#include "core/task_table.h"
#include "profiles/spp_inst.h"

uint16_t sppDataPath(const SppInstance *inst)
{
    return inst->dataPathQueue != SPP_QUEUE_NONE ? inst->dataPathQueue : inst->appQueue;
}

void sppPostApp(const SppInstance *inst, void *msg)
{
    if (inst->appQueue == SPP_QUEUE_NONE) {
        sppFreePrim(msg);
        pfree(msg);
        return;
    }
    sched_post_message(inst->appQueue, SPP_PRIM, msg);
}

void sppPostDataPath(const SppInstance *inst, void *msg)
{
    uint16_t q = sppDataPath(inst);
    if (q == SPP_QUEUE_NONE) {
        sppFreePrim(msg);
        pfree(msg);
        return;
    }
    sched_post_message(q, SPP_PRIM, msg);
}

void sppPostCm(void *msg)
{
    sched_post_message(cmQueue, CM_PRIM, msg);
}

void sppPostSelf(const SppInstance *inst, void *msg)
{
    sched_post_message(inst->ownQueue, SPP_PRIM, msg);
}

void sppPendingDown(SppInstance *inst)
{
    // A cancel with nothing under way must not leave the count below 0, or
    // every later connect would be refused as a second one.
    if (inst->pendingConnects > 0)
        inst->pendingConnects--;
}

void sppConnectIndSend(SppInstance *inst, uint8_t result, const BdAddr *addr)
{
    SppConnectInd *m = (SppConnectInd *)sched_zalloc(sizeof(SppConnectInd));
    m->type = SPP_CONNECT_IND;
    m->result = result;
    if (addr)
        m->addr = *addr;
    m->queue = inst->ownQueue;
    m->serverChannel = inst->serverChannel;
    m->portParams = inst->portParams;
    m->cause = 255;
    sppPostApp(inst, m);
}

void sppStatusIndSend(SppInstance *inst, const BdAddr *addr, uint8_t connected, uint16_t maxFrameSize)
{
    // Only a data path of its own hears the status; the application learns
    // it from the connect and disconnect indications.
    if (inst->dataPathQueue == SPP_QUEUE_NONE || inst->dataPathQueue == inst->appQueue)
        return;
    SppStatusInd *m = (SppStatusInd *)sched_zalloc(sizeof(SppStatusInd));
    m->type = SPP_STATUS_IND;
    if (addr)
        m->addr = *addr;
    m->queue = inst->ownQueue;
    m->serverChannel = inst->serverChannel;
    m->connected = connected;
    m->maxFrameSize = maxFrameSize;
    sched_post_message(inst->dataPathQueue, SPP_PRIM, m);
}

void sppRestoreSaved(SppInstance *inst)
{
    inst->restore = 1;
    SppTypeOnly *m = (SppTypeOnly *)sched_zalloc(sizeof(SppTypeOnly));
    m->type = SPP_RESTORE_SAVED;
    sppPostSelf(inst, m);
}

void sppSaveCurrent(SppInstance *inst)
{
    msgSaveQueuePut(&inst->saveQueue, inst->msgCls, inst->msg);
    inst->msg = nullptr;
    // A replayed message saved again ends the replay: the next end of a
    // record removal starts it anew, instead of cycling the queue now.
    inst->restore = 0;
}

void sppUnregisterRecord(SppInstance *inst)
{
    sppPostCm(cmBuildSdsUnregisterReq(inst->ownQueue, inst->recordHandle));
    inst->removingRecord = 1;
    inst->retryCount = 0;
}

void sppFreeNames(SppInstance *inst)
{
    pfree(inst->nameEntries);
    inst->nameEntries = nullptr;
    inst->nameIndex = 0;
}

void sppFreeHandles(SppInstance *inst)
{
    pfree(inst->handles);
    inst->handles = nullptr;
    inst->handleCount = 0;
}

void sppSdcRelease(SppInstance *inst)
{
    sppPostCm(cmBuildSdcReleaseReq(inst->ownQueue, inst->device, inst->serverChannel));
}

void sppConnectAbleSend(SppInstance *inst, uint32_t acceptValue, uint16_t uuid)
{
    sppPostCm(cmBuildConnectAbleReq(inst->ownQueue, acceptValue, inst->acceptParam, SPP_MAX_FRAME_SIZE,
                                    inst->serverChannel, inst->incomingSecurity, uuid));
}
