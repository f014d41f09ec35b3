// The hands-free manager's task: start-up, message intake with the held-back
// requests, and the stop that frees everything the manager still holds.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "profiles/hf_inst.h"

namespace {

void free_channel(HfAtChannel *ch)
{
    // Empties the channel but keeps the structure, since hfResetInstance goes on using it;
    // hfTaskDeinit frees it afterwards. Clearing the pointer and length leaves the channel ready
    // for a new buffer.
    if (!ch)
        return;
    hfDrainQueue(&ch->pending);
    pfree(ch->rxBuffer);
    ch->rxBuffer = nullptr;
    ch->rxLength = 0;
}

uint32_t saved_count(MsgSaveQueue q)
{
    // Entries are spread over a chain of blocks, so the counts are added up: blocks holding 10 and
    // 3 give 13.
    uint32_t n = 0;
    for (const MsgSaveBlock *b = q; b; b = b->next)
        n += b->count;
    return n;
}

void init_records(HfInstance *inst)
{
    // Sets the fields whose idle value is not the zero left by sched_zalloc. Both connections and
    // their channels must already be allocated, because the ready flags are written through
    // atChannel.
    HfConnection *hf = inst->hf;
    HsConnection *hs = inst->hs;
    hf->link = hf->serverChannel = HF_NONE8;
    hf->linkMode = HF_LINK_MODE_GONE;
    hf->scoHandle = HF_NO_SCO;
    hf->codec = 1;
    hf->agFeatures = HF_AG_FEATURES_DEFAULT;
    hf->setupStep = HF_STEP_IDLE;
    hs->link = hs->serverChannel = HF_NONE8;
    hs->linkMode = HF_LINK_MODE_GONE;
    hs->scoHandle = HF_NO_SCO;
    hf->atChannel->ready = hs->atChannel->ready = 1;
}

} // namespace

void hfToCm(void *req)
{
    sched_post_message(cmQueue, CM_PRIM, req);
}

// The controller's answer to a request sent before the activation (the
// application asks for the ADPCM support first) finds no application yet:
// it is dropped instead of being posted to no queue.
void hfToApp(HfInstance *inst, void *msg)
{
    if (inst->appQueue == QUEUE_ID_NONE) {
        DLOGE("%s error: no application yet, type 0x%04x dropped", __func__, *static_cast<const PrimType *>(msg));
        hfFreePrimMembers(msg);
        pfree(msg);
        return;
    }
    sched_post_message(inst->appQueue, HF_PRIM, msg);
}

void hfPostRestore(HfInstance *inst)
{
    // Zero makes hfTaskHandler count the saved messages afresh when the replay starts. The posted
    // message gives the task something to wake up for, even if no other traffic arrives.
    inst->replayLeft = 0;
    HfTypeOnly *m = static_cast<HfTypeOnly *>(sched_zalloc(sizeof(HfTypeOnly)));
    m->type = HF_RESTORE_SAVED;
    sched_post_message(hfQueue, HF_PRIM, m);
    inst->restoreFlag = 1;
}

void hfSaveCurrent(HfInstance *inst)
{
    // The queue now owns the message, and curKept tells hfTaskHandler not to free it. It is filed
    // as HF_PRIM whatever curClass holds, so call this for requests of that class.
    msgSaveQueuePut(&inst->saveQueue, HF_PRIM, inst->curMsg);
    inst->curKept = 1;
}

void hfFreeHeld(MsgClass cls, void *payload)
{
    if (!payload)
        return;
    if (cls == CM_PRIM) {
        PrimType t = *static_cast<const PrimType *>(payload);
        // Connection manager messages exist in two directions with different clean-up. For an
        // upstream one the members are freed and then the payload here; for a downstream one
        // cmFreeDownPrim gets the whole message, and no pfree follows.
        if (t >= CM_UPSTREAM_FIRST) {
            cmFreeUpstreamPrim(cls, payload);
            pfree(payload);
        } else {
            cmFreeDownPrim(payload);
        }
        return;
    }
    if (cls == HF_PRIM)
        hfFreePrimMembers(payload);
    pfree(payload);
}

void hfDrainQueue(MsgSaveQueue *queue)
{
    MsgClass cls;
    void *payload;
    while (msgSaveQueueTake(queue, &cls, &payload))
        hfFreeHeld(cls, payload);
}

void hfResetInstance(HfInstance *inst)
{
    // Brings the instance back to idle for reuse. Saved messages and channel contents are released
    // before the connection resets, while appQueue and the security settings are not touched here.
    hfDrainQueue(&inst->saveQueue);
    free_channel(inst->hf->atChannel);
    free_channel(inst->hs->atChannel);
    hfConnReset(inst);
    hsConnReset(inst);
    inst->state = HF_MAIN_IDLE;
    inst->restoreFlag = 0;
    inst->connectSearching = 0;
    inst->stopAfterSearch = 0;
    inst->cleanupPending = 0;
    inst->secondRecordWaiting = 0;
    inst->recordPending = HF_RECORD_NONE_PENDING;
    inst->hf->roleDone = inst->hs->roleDone = 0;
}

void hfTaskInit(void **instp)
{
    HfInstance *inst = static_cast<HfInstance *>(sched_zalloc(sizeof(HfInstance)));
    inst->hf = static_cast<HfConnection *>(sched_zalloc(sizeof(HfConnection)));
    inst->hs = static_cast<HsConnection *>(sched_zalloc(sizeof(HsConnection)));
    inst->hf->atChannel = static_cast<HfAtChannel *>(sched_zalloc(sizeof(HfAtChannel)));
    inst->hs->atChannel = static_cast<HfAtChannel *>(sched_zalloc(sizeof(HfAtChannel)));
    inst->state = HF_MAIN_INIT;
    // Until an application queue is set, hfToApp drops what it is given.
    inst->appQueue = QUEUE_ID_NONE;
    inst->recordPending = HF_RECORD_NONE_PENDING;
    scSecLevelToIncoming(&inst->incomingSecurity, SEC_LEVEL_DEFAULT_IN, 0, SEC_LEVEL_DEFAULT_IN);
    scSecLevelToOutgoing(&inst->outgoingSecurity, SEC_LEVEL_DEFAULT_OUT, 0, SEC_LEVEL_DEFAULT_OUT);
    init_records(inst);
    *instp = inst;
    // 0x111F is the audio gateway service class, the phone's side of the 0x111E service in our own
    // record.
    static const uint32_t kGateway[] = {0x111F};
    hfToCm(cmBuildRegisterReq(hfQueue, kGateway, 1));
}

void hfTaskDeinit(void **instp)
{
    HfInstance *inst = static_cast<HfInstance *>(*instp);
    if (!inst)
        return;
    // The timer was armed with inst as its argument, so it must be cancelled before inst is freed.
    if (inst->hf->brsfTimer)
        sched_cancel_timer(inst->hf->brsfTimer, nullptr, nullptr);
    hfDrainQueue(&inst->saveQueue);
    MsgClass cls;
    void *payload;
    // Messages still waiting in the task's queue were never handled, so their payloads are
    // released here as well.
    while (sched_take_message(hfQueue, &cls, &payload))
        hfFreeHeld(cls, payload);
    // Contents go before their containers: buffers and pending messages, then the channels, the
    // connections and finally the instance.
    free_channel(inst->hf->atChannel);
    free_channel(inst->hs->atChannel);
    pfree(inst->hf->indicatorText);
    pfree(inst->hf->atChannel);
    pfree(inst->hs->atChannel);
    pfree(inst->hf);
    pfree(inst->hs);
    pfree(inst);
    *instp = nullptr;
}

void hfTaskHandler(void **instp)
{
    HfInstance *inst = static_cast<HfInstance *>(*instp);
    MsgClass cls = 0;
    void *msg = nullptr;
    bool replayed = false;
    if (inst->restoreFlag) {
        // The count is fixed when a pass begins. With three saved messages, of which one is saved
        // again while being handled, the pass ends after three, and the re-saved one waits for the
        // next hfPostRestore instead of looping.
        if (!inst->replayLeft)
            inst->replayLeft = saved_count(inst->saveQueue);
        if (inst->replayLeft && msgSaveQueueTake(&inst->saveQueue, &cls, &msg)) {
            replayed = true;
            // Cleared before the message is handled, so that a hfPostRestore called during the
            // handling can set it again and start a new pass.
            if (--inst->replayLeft == 0)
                inst->restoreFlag = 0;
        } else {
            inst->restoreFlag = 0;
            inst->replayLeft = 0;
        }
    }
    // Each call handles at most one message. A replayed one leaves hfQueue alone, so held-back
    // messages come before those still queued.
    if (!replayed && !sched_take_message(hfQueue, &cls, &msg))
        return;
    if (!msg)
        return;
    inst->curMsg = msg;
    inst->curClass = cls;
    inst->curKept = 0;
    if (cls == CM_PRIM)
        hfMainCm(inst, msg);
    else if (cls == HF_PRIM)
        hfMainRequest(inst, msg);
    else if (cls == CLASS_CLEANUP) {
        const HfCleanupMsg *c = static_cast<const HfCleanupMsg *>(msg);
        // A clean-up notice for a queue other than the current application's has no effect and is
        // simply freed below.
        if (c->type == 0 && c->queue == inst->appQueue) {
            inst->cleanupPending = 1;
            hfMainCleanup(inst);
        }
    }
    // After hfSaveCurrent the save queue holds this pointer, and freeing it here would leave a
    // dangling entry to be replayed.
    if (!inst->curKept) {
        if (cls == CM_PRIM)
            cmFreeUpstreamPrim(cls, msg);
        else if (cls == HF_PRIM)
            hfFreePrimMembers(msg);
        pfree(msg);
    }
    inst->curMsg = nullptr;
}
