// Service records registered and removed for the profile managers with the
// SDP server; their service classes follow into the extended inquiry
// response. A refused request is answered 0.3 s late, the lock given back
// at once.
#include "drivers/profile_managers/connection_manager/cm_sdc.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_eir.h"
#include "stack/sdp/sdp_prim.h"

namespace {

// In microseconds: 300000 is the 0.3 s wait.
constexpr uint32_t LATE_ANSWER_US = 300000;

// Timer callback of a late answer. The slot is found by its message pointer and emptied before the
// post, because the message belongs to the receiver afterwards. With cmData already gone there is
// no slot to clear, but the message is still posted.
void lateAnswerFire(uint16_t queue, void *ptr)
{
    if (cmData)
        for (CmSdsLateAnswer &l : cmData->sdcVar.late)
            if (l.msg == ptr)
                l = CmSdsLateAnswer{};
    sched_post_message(queue, CM_PRIM, ptr);
}

void answer(CmData *cm, PrimType type, uint32_t handle, uint16_t result, bool late)
{
    CmSdsRegisterCfm *m = static_cast<CmSdsRegisterCfm *>(sched_zalloc(sizeof(CmSdsRegisterCfm)));
    m->type = type;
    m->handle = handle;
    m->result = result;
    // Read now and handed to the timer, so a later request that overwrites sdsRequester cannot
    // redirect an answer still waiting.
    uint16_t queue = cm->sdcVar.sdsRequester;
    if (late) {
        // The first slot without a timer takes the message. With all 8 in use the loop runs out
        // and the refusal is posted at once instead of being lost.
        for (CmSdsLateAnswer &l : cm->sdcVar.late) {
            if (l.timer != TIMER_ID_NONE)
                continue;
            l.msg = m;
            l.timer = sched_add_timer(LATE_ANSWER_US, lateAnswerFire, queue, m);
            return;
        }
    }
    sched_post_message(queue, CM_PRIM, m);
}

} // namespace

void cmSdsRegisterReqHandler(CmData *cm)
{
    CmSdsRegisterReq *q = static_cast<CmSdsRegisterReq *>(cm->recvMsgP);
    // Has to come before the send, which takes the record away from the request.
    if (cm->dmSide.eir && q->record)
        cmEirNoteServiceUuids(&cm->dmSide, q->record, q->length);
    cm->sdcVar.sdsRequester = q->queueId;
    sdsSendRegisterReq(cmQueue, q->record, q->length);
    q->record = nullptr;
}

void cmSdsUnregisterReqHandler(CmData *cm)
{
    const CmSdsUnregisterReq *q = static_cast<const CmSdsUnregisterReq *>(cm->recvMsgP);
    cm->sdcVar.sdsRequester = q->queueId;
    sdsSendUnregisterReq(cmQueue, q->handle);
}

void cmSdsRegisterCfmHandler(CmData *cm)
{
    const SdsRegisterCfm *c = static_cast<const SdsRegisterCfm *>(cm->recvMsgP);
    if (c->result == 0) {
        answer(cm, CM_SDS_REGISTER_CFM, c->handle, 0, false);
        if (cm->dmSide.eir)
            cmEirAddService(&cm->dmSide, c->handle);
    } else {
        answer(cm, CM_SDS_REGISTER_CFM, c->handle, CM_SDS_REGISTER_FAILED, true);
    }
    // Given back only after answer() has read sdsRequester, which the next request under the lock
    // overwrites.
    cmServiceLockRelease();
}

void cmSdsUnregisterCfmHandler(CmData *cm)
{
    const SdsUnregisterCfm *c = static_cast<const SdsUnregisterCfm *>(cm->recvMsgP);
    if (c->result == 0) {
        answer(cm, CM_SDS_UNREGISTER_CFM, c->handle, 0, false);
        if (cm->dmSide.eir)
            cmEirRemoveService(&cm->dmSide, c->handle);
    } else {
        answer(cm, CM_SDS_UNREGISTER_CFM, c->handle, CM_SDS_UNREGISTER_FAILED, true);
    }
    cmServiceLockRelease();
}
