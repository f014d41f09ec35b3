// An SCO audio link on the connected SPP link, through the connection
// manager's RFCOMM-side SCO requests.
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "profiles/spp_inst.h"

namespace {

// T must have a type member. Callers rely on the zeroed allocation for fields they leave unset,
// such as the link in a refused audio indication.
template <typename T> T *upNew(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

void audioIndSend(SppInstance *inst, uint8_t result, const CmScoLinkParams *link, uint16_t handle)
{
    SppAudioInd *m = upNew<SppAudioInd>(SPP_AUDIO_IND);
    m->queue = inst->ownQueue;
    m->serverChannel = inst->serverChannel;
    m->result = result;
    // A refusal made in this file has no link to describe and passes null, so the link fields stay
    // zero.
    if (link)
        m->link = *link;
    m->handle = handle;
    sppPostApp(inst, m);
}

void audioStatusSend(SppInstance *inst, PrimType type, uint8_t status, uint16_t value)
{
    SppAudioStatusInd *m = upNew<SppAudioStatusInd>(type);
    m->queue = inst->ownQueue;
    m->serverChannel = inst->serverChannel;
    m->status = status;
    m->value = value;
    sppPostApp(inst, m);
}

void acceptCancelSend(SppInstance *inst)
{
    sppPostCm(cmBuildRfcScoAcceptCancelReq(inst->ownQueue, inst->connectionId, inst->serverChannel));
}

// Result for a connect request turned down here, without asking the connection manager.
constexpr uint8_t kAudioRefused = 5;
constexpr uint8_t kReleasedByUs = 24;

} // namespace

// Starts an outgoing audio link. A request that finds one connecting, connected or releasing is
// refused at once and leaves audioState alone, so the link under way is not disturbed. From
// SPP_AUDIO_NONE or an armed accept it moves to CONNECTING, and sppCmScoConnectCfm settles the
// result.
void sppAudioConnectReq(SppInstance *inst)
{
    const SppAudioConnectReq *r = (SppAudioConnectReq *)inst->msg;
    switch (inst->audioState) {
    case SPP_AUDIO_RENEGOTIATION_REPORTED:
        return;
    case SPP_AUDIO_CONNECTING:
    case SPP_AUDIO_CONNECTED:
    case SPP_AUDIO_RELEASING:
        audioIndSend(inst, kAudioRefused, nullptr, 0xFFFF);
        return;
    case SPP_AUDIO_ACCEPT_ARMED:
        // The armed accept is withdrawn before the connect request goes out. A failing accept
        // confirm that arrives afterwards finds CONNECTING instead of ACCEPT_ARMED, and
        // sppCmScoAcceptConnectCfm drops it.
        acceptCancelSend(inst);
        break;
    default:
        break;
    }
    inst->audioState = SPP_AUDIO_CONNECTING;
    ScoParamEntry *list;
    uint16_t used, total;
    // Room for one entry is enough, because the request carries a single parameter set. The used
    // count is what tells the connection manager how much of the list is filled.
    cmScoParamListAlloc(&list, &used, &total, 1);
    const ScoParamEntry &p = r->params;
    cmScoParamListAdd(list, &used, p.packetTypes, p.txBandwidth, p.rxBandwidth, p.maxLatency, p.voiceSettings,
                      p.retxEffort);
    sppPostCm(cmBuildRfcScoConnectReq(inst->ownQueue, inst->connectionId, inst->serverChannel, r->audio[0],
                                      r->audio[1], used, list));
}

void sppAudioAcceptPrepareReq(SppInstance *inst)
{
    // The parameters are stored before the state check, so a request that arrives in another state
    // still replaces the stored ones, though nothing is sent for it.
    inst->audioAccept = *(SppAudioAcceptPrepareReq *)inst->msg;
    if (inst->audioState != SPP_AUDIO_NONE)
        return;
    inst->audioState = SPP_AUDIO_ACCEPT_ARMED;
    const SppAudioAcceptPrepareReq &a = inst->audioAccept;
    sppPostCm(cmBuildRfcScoAcceptPrepareReq(inst->ownQueue, inst->connectionId, inst->serverChannel, a.packetTypes,
                                            a.txBandwidth, a.rxBandwidth, a.maxLatency, a.voiceSettings,
                                            a.retxEffort));
}

void sppAudioAcceptCancelReq(SppInstance *inst)
{
    // A reported renegotiation started from an armed accept, so both states still have an accept
    // to withdraw. In other states the request is ignored without an answer.
    if (inst->audioState != SPP_AUDIO_ACCEPT_ARMED && inst->audioState != SPP_AUDIO_RENEGOTIATION_REPORTED)
        return;
    inst->audioState = SPP_AUDIO_NONE;
    acceptCancelSend(inst);
}

void sppAudioReleaseReq(SppInstance *inst)
{
    // Without a connected link there is nothing to release, and the request gets no answer.
    // Otherwise the end is reported later, from sppCmScoDisconnectInd.
    if (inst->audioState != SPP_AUDIO_CONNECTED)
        return;
    inst->audioState = SPP_AUDIO_RELEASING;
    sppPostCm(cmBuildRfcScoDisconnectReq(inst->ownQueue, inst->connectionId, inst->serverChannel));
}

void sppAudioAcceptRes(SppInstance *inst)
{
    const SppAudioAcceptRes *r = (SppAudioAcceptRes *)inst->msg;
    if (inst->audioState == SPP_AUDIO_CONNECTED) {
        sppPostCm(cmBuildRfcScoAcceptConnectReq(inst->ownQueue, inst->connectionId, inst->serverChannel,
                                                r->accept1, r->accept2, (uint8_t)r->accept3));
        return;
    }
    // Outside CONNECTED the answer is not forwarded. The application gets a status indication that
    // returns its own value, so it can tell which answer was turned down.
    audioStatusSend(inst, SPP_AUDIO_STATUS_IND, SPP_RESULT_MODE_NOT_ALLOWED, r->value);
}

void sppAudioRenegotiateReq(SppInstance *inst)
{
    const SppAudioRenegotiateReq *r = (SppAudioRenegotiateReq *)inst->msg;
    sppPostCm(cmBuildRfcScoRenegotiateReq(inst->connectionId, inst->serverChannel, r->audio[0], r->audio[1]));
}

void sppCmScoConnectCfm(SppInstance *inst)
{
    const CmRfcScoConnectCfm *c = (CmRfcScoConnectCfm *)inst->msg;
    inst->audioState = c->result == 0 ? SPP_AUDIO_CONNECTED : SPP_AUDIO_NONE;
    audioIndSend(inst, c->result, &c->link, c->handle);
}

void sppCmScoAcceptConnectCfm(SppInstance *inst)
{
    const CmRfcScoConnectCfm *c = (CmRfcScoConnectCfm *)inst->msg;
    // A failure counts while the accept is armed. In another state it belongs to an accept already
    // given up, and taking it would reset, for example, a CONNECTING state to NONE. Result 0 is
    // taken in every state, since a link then exists.
    if (c->result != 0 && inst->audioState != SPP_AUDIO_ACCEPT_ARMED)
        return;
    inst->audioState = c->result == 0 ? SPP_AUDIO_CONNECTED : SPP_AUDIO_NONE;
    audioIndSend(inst, c->result, &c->link, c->handle);
}

void sppCmScoDisconnectInd(SppInstance *inst)
{
    const CmRfcScoDisconnectInd *d = (CmRfcScoDisconnectInd *)inst->msg;
    if (d->reason == kReleasedByUs && inst->audioState == SPP_AUDIO_RELEASING)
        inst->audioState = SPP_AUDIO_CONNECTED;
    else
        inst->audioState = SPP_AUDIO_NONE;
    SppAudioReleaseInd *m = upNew<SppAudioReleaseInd>(SPP_AUDIO_RELEASE_IND);
    m->queue = inst->ownQueue;
    m->serverChannel = inst->serverChannel;
    m->reason = (uint8_t)d->reason;
    m->value = d->handle;
    sppPostApp(inst, m);
}

// Serves several message types, so the type is read first and picks the struct to cast to. The
// renegotiation case must return before the status cast below. Of the rest, CM_RFC_SCO_STATUS_IND
// becomes a status indication and others become SPP_AUDIO_ACCEPT_IND.
void sppCmScoByName(SppInstance *inst)
{
    PrimType type = *(PrimType *)inst->msg;
    if (type == CM_RFC_SCO_RENEGOTIATE_IND) {
        if (inst->audioState == SPP_AUDIO_ACCEPT_ARMED) {
            // Leaving ACCEPT_ARMED here means the application is told once: a second renegotiation
            // indication takes the other branch and is answered without it.
            inst->audioState = SPP_AUDIO_RENEGOTIATION_REPORTED;
            SppChannelInd *m = upNew<SppChannelInd>(SPP_AUDIO_RENEGOTIATE_IND);
            m->queue = inst->ownQueue;
            m->serverChannel = inst->serverChannel;
            sppPostApp(inst, m);
        } else {
            // The application is not involved, so the manager answers by itself with the fixed
            // pair 255 and 0 in place of the values that sppAudioRenegotiateReq would take from
            // the application.
            sppPostCm(cmBuildRfcScoRenegotiateReq(inst->connectionId, inst->serverChannel, 255, 0));
        }
        return;
    }
    const CmRfcScoStatusInd *s = (CmRfcScoStatusInd *)inst->msg;
    audioStatusSend(inst, type == CM_RFC_SCO_STATUS_IND ? SPP_AUDIO_STATUS_IND : SPP_AUDIO_ACCEPT_IND,
                    (uint8_t)s->status, s->handle);
}
