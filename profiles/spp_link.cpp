// The connected link of an SPP instance: data both ways (one CM_DATA_REQ
// per confirm is the application's pacing), modem status, port
// negotiation, link modes, and the link's end.
#include <cstring>

#include "core/dovra_log.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "profiles/spp_inst.h"
#include "stack/common/msg_block.h"

namespace {

template <typename T> T *upNew(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

// The indication's chain as one buffer of its length (null when empty);
// the chain is consumed.
uint8_t *takeFlat(CmDataInd *ind, uint16_t *length)
{
    MsgBlock *chain = ind->data;
    // Detached from the message because the chain is freed here and must not be freed again with
    // it.
    ind->data = nullptr;
    uint16_t n = msgBlockChainLength(chain);
    uint8_t *flat = nullptr;
    if (n) {
        flat = (uint8_t *)sched_alloc(n);
        // The length becomes the number of bytes actually copied, so the caller never reads past
        // what was filled.
        n = msgBlockChainPeek(chain, 0, flat, n);
    }
    msgBlockFreeChain(chain);
    *length = n;
    return flat;
}

void modeChangeIndSend(SppInstance *inst, uint8_t result, uint8_t mode)
{
    SppModeChangeInd *m = upNew<SppModeChangeInd>(SPP_MODE_CHANGE_IND);
    m->queue = inst->ownQueue;
    m->serverChannel = inst->serverChannel;
    m->result = result;
    m->mode = mode;
    sppPostApp(inst, m);
}

} // namespace

void sppDataReq(SppInstance *inst)
{
    SppDataReq *r = (SppDataReq *)inst->msg;
    sppPostCm(cmBuildDataReq(inst->connectionId, inst->serverChannel, r->length, r->data));
    // The data buffer went into the request to the connection manager. The pointer is cleared so
    // that the dispatcher does not free it with the message.
    r->data = nullptr;
}

void sppDataReqNotConnected(SppInstance *)
{
    // Nothing carries it: the dispatcher frees the data with the message.
}

// Passes on the receiver's answer to a data indication. Data that arrives without a connection
// never reaches a receiver, so sppCmDataIndNotConnected sends this answer itself.
void sppDataRes(SppInstance *inst)
{
    sppPostCm(cmBuildDataRes(inst->connectionId, inst->serverChannel));
}

void sppCmDataInd(SppInstance *inst)
{
    CmDataInd *ind = (CmDataInd *)inst->msg;
    SppDataInd *m = upNew<SppDataInd>(SPP_DATA_IND);
    m->queue = inst->ownQueue;
    m->serverChannel = inst->serverChannel;
    // The flat buffer passes to the indication and so to its receiver. An empty chain gives a null
    // pointer with length 0.
    m->data = takeFlat(ind, &m->length);
    sppPostDataPath(inst, m);
}

void sppCmDataIndNotConnected(SppInstance *inst)
{
    CmDataInd *ind = (CmDataInd *)inst->msg;
    uint16_t n = 0;
    uint8_t *flat = takeFlat(ind, &n);
    // The payload has no terminating zero, so the precision in the format limits the print to n
    // bytes.
    if (flat)
        DLOGD("%s payload(%.*s) payloadlength(%d)", "SppNotConnectedCmDataIndHandler", (int)n, (const char *)flat,
              (int)n);
    else
        DLOGD("%s payload(%s) payloadlength(%d)", "SppNotConnectedCmDataIndHandler", "NULL", 0);
    pfree(flat);
    // The link and channel come from the indication, because the instance may have no connection
    // id at this point.
    sppPostCm(cmBuildDataRes(ind->linkId, ind->serverChannel));
}

void sppCmDataCfm(SppInstance *inst)
{
    SppDataCfm *m = upNew<SppDataCfm>(SPP_DATA_CFM);
    m->queue = inst->ownQueue;
    m->serverChannel = inst->serverChannel;
    sppPostDataPath(inst, m);
}

void sppControlReq(SppInstance *inst)
{
    const SppControlReq *r = (SppControlReq *)inst->msg;
    // The meaning of the modem lines depends on the side, so the instance's role goes into the
    // conversion here and into the reverse one in sppCmControlInd.
    sppPostCm(cmBuildControlReq(inst->connectionId, inst->serverChannel,
                                rfcModemStatusToSignals(r->modemStatus, inst->role), r->breakValue));
}

void sppCmControlInd(SppInstance *inst)
{
    const CmControlInd *c = (CmControlInd *)inst->msg;
    SppControlInd *m = upNew<SppControlInd>(SPP_CONTROL_IND);
    m->queue = inst->ownQueue;
    m->serverChannel = inst->serverChannel;
    m->modemStatus = rfcSignalsToModemStatus(c->modemStatus, inst->role);
    m->breakValue = c->breakValue;
    sppPostDataPath(inst, m);
}

void sppCmPortnegInd(SppInstance *inst)
{
    const CmPortnegInd *c = (CmPortnegInd *)inst->msg;
    // Negotiation can arrive before a connect confirm has stored the link id. It is taken from
    // here so that sppPortnegRes can address its answer; an id already known is kept.
    if (inst->connectionId == SPP_CONNECTION_NONE)
        inst->connectionId = c->linkId;
    SppPortnegInd *m = upNew<SppPortnegInd>(SPP_PORTNEG_IND);
    m->serverChannel = inst->serverChannel;
    m->queue = inst->ownQueue;
    m->portParams = c->portParams;
    m->request = c->request;
    sppPostDataPath(inst, m);
}

void sppPortnegRes(SppInstance *inst)
{
    const SppPortnegRes *r = (SppPortnegRes *)inst->msg;
    sppPostCm(cmBuildPortnegRes(inst->serverChannel, inst->connectionId, &r->portParams));
}

void sppModeChangeReq(SppInstance *inst)
{
    uint8_t mode = ((SppModeChangeReq *)inst->msg)->mode;
    // Modes 0, 2 and 3 pass. Another one is refused without asking the connection manager, and the
    // indication carries the mode still in force: a request for mode 1 on a link in mode 0 reports
    // mode 0.
    if (mode == 1 || mode > 3) {
        modeChangeIndSend(inst, SPP_RESULT_MODE_NOT_ALLOWED, inst->linkMode);
        return;
    }
    sppPostCm(cmBuildRfcModeChangeReq(inst->connectionId, inst->serverChannel, mode));
}

void sppCmModeChangeInd(SppInstance *inst)
{
    const CmRfcModeChangeInd *c = (CmRfcModeChangeInd *)inst->msg;
    // The reported mode is stored whatever the result, so a later refusal in sppModeChangeReq
    // names the latest mode known.
    inst->linkMode = c->mode;
    modeChangeIndSend(inst, c->result, c->mode);
}

void sppDataPathStatusReq(SppInstance *inst)
{
    SppDataPathStatusInd *m = upNew<SppDataPathStatusInd>(SPP_DATA_PATH_STATUS_IND);
    m->queue = inst->ownQueue;
    m->status = ((SppDataPathStatusReq *)inst->msg)->status;
    // Goes to the application even when a separate data-path queue is set, since the application
    // is the one to learn the status.
    sppPostApp(inst, m);
}

void sppDisconnectReq(SppInstance *inst)
{
    // While the record is being removed the request is saved for later, so the release is not sent
    // yet.
    if (inst->removingRecord) {
        sppSaveCurrent(inst);
        return;
    }
    sppPostCm(cmBuildReleaseReq(inst->connectionId, inst->serverChannel));
    sppRestoreSaved(inst);
}

// Without a link there is nothing to release, and the request gets no answer.
void sppDisconnectReqIdle(SppInstance *)
{
}

// The link has ended. Normally the application gets a status and a disconnect indication. If the
// link was an incoming one released to make way for an outgoing connect, the application hears
// nothing of its end, and the waiting connect either starts its search or ends as cancelled.
void sppCmDisconnectInd(SppInstance *inst)
{
    // Saved before any state changes, so the whole handling runs when the message is replayed.
    if (inst->removingRecord) {
        sppSaveCurrent(inst);
        return;
    }
    const CmDisconnectInd *d = (CmDisconnectInd *)inst->msg;
    inst->audioState = SPP_AUDIO_NONE;
    inst->state = SPP_ST_IDLE;
    // Takes off the link that ended. In the releasing stage the count was 2, and the 1 left is the
    // waiting connect.
    sppPendingDown(inst);
    inst->connectionId = SPP_CONNECTION_NONE;
    if (inst->connectStage == SPP_STAGE_RELEASING_INCOMING) {
        if (inst->cancelRequested) {
            sppConnectIndSend(inst, SPP_RESULT_CANCELLED, &inst->device);
            inst->cancelRequested = 0;
            inst->connectStage = SPP_STAGE_NONE;
            // Second decrement, for the outgoing connect that is now given up: the count goes from
            // 1 to 0.
            sppPendingDown(inst);
        } else {
            sppStartSearch(inst);
        }
        return;
    }
    sppStatusIndSend(inst, &inst->device, 0, 0);
    SppDisconnectInd *m = upNew<SppDisconnectInd>(SPP_DISCONNECT_IND);
    m->queue = inst->ownQueue;
    m->serverChannel = inst->serverChannel;
    m->addr = inst->device;
    // A cancel on a connected link is carried out as a release, so the reason names the cancel and
    // not the result of the release.
    m->reason = inst->cancelRequested ? (uint8_t)SPP_RESULT_CANCELLED : d->result;
    sppPostApp(inst, m);
    inst->cancelRequested = 0;
    inst->connectStage = SPP_STAGE_NONE;
}

void sppCmDisconnectIndIdle(SppInstance *inst)
{
    if (inst->removingRecord) {
        sppSaveCurrent(inst);
        return;
    }
    // The link of a cancelled connect that came up anyway has gone.
    if (!inst->cancelRequested)
        return;
    // sppCmConnectCfm stored the id just to release this link, without entering the connected
    // state. The cancel is reported now that the link is gone, and the pending count of that
    // connect is lowered.
    inst->connectionId = SPP_CONNECTION_NONE;
    sppConnectIndSend(inst, SPP_RESULT_CANCELLED, &inst->device);
    inst->cancelRequested = 0;
    inst->connectStage = SPP_STAGE_NONE;
    sppPendingDown(inst);
}
