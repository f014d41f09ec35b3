// Audio of the hands-free connection: the manager's own opening and closing
// of the SCO/eSCO link, the phone's opening, the phone's renegotiation
// offer, and the controller's codec after an accepted link.
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "profiles/hf_inst.h"
#include "profiles/hf_records.h"

namespace {

// Result of a disconnect indication that, while a switch is under way, means the link did not end,
// so disconnect_ind keeps the handle for it.
constexpr uint8_t NO_SCO_TO_RELEASE = 24;

// hfScoListBuild fills in the list length through its last argument, so it has to run before the
// request is built. A null caller leaves the choice to the phone's version alone, as when audio is
// reopened after a close.
void connect_audio(HfInstance *inst, const ScoParamEntry *caller)
{
    HfConnection *hf = inst->hf;
    uint16_t used = 0;
    ScoParamEntry *list = hfScoListBuild(hf->agVersion, caller, &used);
    hfToCm(cmBuildRfcScoConnectReq(hfQueue, hf->link, hf->serverChannel, hf->audioOption1, hf->audioOption2, used,
                                   list));
}

// The report reads the handle from the connection, so store the new handle before calling this.
void on(HfInstance *inst, const CmRfcScoConnectCfm *c)
{
    hfAudioReport(inst, HF_ROLE_HF, 1, c->link.linkType, c->index, true);
}

void off(HfInstance *inst, uint8_t linkType)
{
    hfAudioReport(inst, HF_ROLE_HF, 0, linkType, 0, false);
}

// The vendor command names the link by scoHandle, so this may run only after the handle is stored.
// Codec values below 2 send nothing.
void codec_after_accept(HfInstance *inst)
{
    HfConnection *hf = inst->hf;
    if (inst->adpcmSupported && hf->codec >= 2)
        hfToCm(cmBuildVendorCommandReq(hfQueue, hfVendorSetCodec(inst->vendorSeq, hf->scoHandle, hf->codec)));
}

// Answer to the connect sent by connect_audio. While audioBusy is set, audioWanted may have
// changed since the request, so the result is matched against the latest wish: a link that is no
// longer wanted is closed again.
void connect_cfm(HfInstance *inst, const CmRfcScoConnectCfm *c)
{
    HfConnection *hf = inst->hf;
    // The phone's own link may have been accepted first; accept_cfm has then settled the flags and
    // this late answer must not touch them.
    if (hf->scoHandle != HF_NO_SCO)
        return;
    bool ok = c->result == 0;
    if (hf->audioBusy) {
        hf->audioBusy = 0;
        if (hf->audioWanted) {
            if (ok) {
                hf->scoHandle = c->handle;
                hf->incomingAnswered = 0;
                on(inst, c);
            } else {
                off(inst, c->link.linkType);
                // hfAudioOn withdrew the accept before connecting, so a failed connect must arm it
                // again or the phone could not open audio.
                hfArmAccept(inst, HF_ROLE_HF);
            }
        } else if (ok) {
            // Closed again at once; the handle is kept so that its end is seen.
            hf->audioBusy = 1;
            hf->scoHandle = c->handle;
            hf->incomingAnswered = 0;
            hfToCm(cmBuildRfcScoDisconnectReq(hfQueue, hf->link, hf->serverChannel));
        } else {
            off(inst, c->link.linkType);
            hfArmAccept(inst, HF_ROLE_HF);
        }
        return;
    }
    if (ok) {
        hf->incomingAnswered = 0;
        on(inst, c);
    }
}

// The meaning of the end depends on the flags: busy and unwanted is our own close, busy and wanted
// is a close overtaken by a new switch-on, and not busy is an end we did not ask for.
void disconnect_ind(HfInstance *inst, const CmRfcScoDisconnectInd *d)
{
    HfConnection *hf = inst->hf;
    // With no handle held there is nothing to end, which is why the other handlers store the
    // handle even for a link they are about to close.
    if (hf->scoHandle == HF_NO_SCO)
        return;
    if (hf->audioBusy && !hf->audioWanted) {
        if (d->result == NO_SCO_TO_RELEASE) {
            // The close did not take effect, so it is asked for again with the handle and
            // audioBusy kept for the next indication.
            hfToCm(cmBuildRfcScoDisconnectReq(hfQueue, hf->link, hf->serverChannel));
            return;
        }
        hf->scoHandle = HF_NO_SCO;
        hf->audioBusy = 0;
        off(inst, 0);
        hfArmAccept(inst, HF_ROLE_HF);
        return;
    }
    if (hf->audioBusy && hf->audioWanted) {
        if (d->result == NO_SCO_TO_RELEASE) {
            hfAudioReport(inst, HF_ROLE_HF, 1, 0, 0, false);
            return;
        }
        hf->scoHandle = HF_NO_SCO;
        // The old link is gone and the application wants audio again. audioBusy stays 1, so
        // connect_cfm handles the answer as one to our own request.
        connect_audio(inst, nullptr);
        return;
    }
    hf->scoHandle = HF_NO_SCO;
    off(inst, 0);
    hfArmAccept(inst, HF_ROLE_HF);
}

// The phone opened audio against the armed accept. If our own connect is also pending, the phone's
// link serves as the wanted one, and the later connect_cfm finds a handle and returns.
void accept_cfm(HfInstance *inst, const CmRfcScoConnectCfm *c)
{
    HfConnection *hf = inst->hf;
    // The answer uses up the armed accept. Clearing the mark first lets hfArmAccept prepare a new
    // one without cancelling.
    hf->acceptArmed = 0;
    if (hf->scoHandle != HF_NO_SCO)
        return;
    bool ok = c->result == 0;
    if (hf->audioWanted && hf->audioBusy) {
        if (ok) {
            hf->scoHandle = c->handle;
            hf->incomingAnswered = 0;
            on(inst, c);
            hf->audioBusy = 0;
            codec_after_accept(inst);
        } else {
            hfArmAccept(inst, HF_ROLE_HF);
        }
        return;
    }
    // Stored before the busy test, because disconnect_ind ignores an end for which no handle is
    // held.
    if (ok)
        hf->scoHandle = c->handle;
    if (hf->audioBusy) {
        if (ok) {
            hf->incomingAnswered = 0;
            // Busy but unwanted: the application switched audio off meanwhile, so the link is
            // closed without being reported as on.
            hfToCm(cmBuildRfcScoDisconnectReq(hfQueue, hf->link, hf->serverChannel));
        } else {
            hfArmAccept(inst, HF_ROLE_HF);
        }
        return;
    }
    if (!ok) {
        hfArmAccept(inst, HF_ROLE_HF);
        return;
    }
    hf->incomingAnswered = 0;
    on(inst, c);
    codec_after_accept(inst);
}

} // namespace

void hfAudioOn(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    const HfAudioSwitchReq *r = static_cast<const HfAudioSwitchReq *>(msg);
    if (r->on != 1) {
        hfAudioClose(inst);
        return;
    }
    // Noted even when an operation is pending: its completion handler reads audioWanted and then
    // keeps, closes or reopens the link.
    hf->audioWanted = 1;
    if (hf->audioBusy)
        return;
    if (hf->scoHandle != HF_NO_SCO) {
        hfAudioReport(inst, HF_ROLE_HF, 1, 0, 0, false);
        return;
    }
    if (r->type == HF_AUDIO_SWITCH_EXT_REQ) {
        const HfAudioSwitchExtReq *x = static_cast<const HfAudioSwitchExtReq *>(msg);
        hf->audioOption1 = x->audioOption1;
        hf->audioOption2 = x->audioOption2;
    } else {
        hf->audioOption1 = hf->audioOption2 = 0;
    }
    // The accept is withdrawn before our own connect goes out; hfArmAccept puts it back when the
    // connect fails or the audio ends.
    hfToCm(cmBuildRfcScoAcceptCancelReq(hfQueue, hf->link, hf->serverChannel));
    hf->acceptArmed = 0;
    // One non-zero field is enough to pass on all six, zeros included. With maxLatency 10 and the
    // rest 0, the caller's entry is used; with all six at 0, a null pointer is passed.
    bool given = r->packetTypes || r->txBandwidth || r->rxBandwidth || r->maxLatency || r->voiceSettings ||
                 r->retxEffort;
    ScoParamEntry caller = {r->packetTypes, r->txBandwidth, r->rxBandwidth, r->maxLatency, r->voiceSettings,
                            r->retxEffort};
    connect_audio(inst, given ? &caller : nullptr);
    hf->audioBusy = 1;
}

void hfAudioClose(HfInstance *inst)
{
    HfConnection *hf = inst->hf;
    hf->audioWanted = 0;
    // A connect may still be pending here. Off is reported at once, and connect_cfm closes the
    // link if it comes up, since audioWanted is now 0.
    if (hf->scoHandle == HF_NO_SCO) {
        hfAudioReport(inst, HF_ROLE_HF, 0, 0, 0, false);
        return;
    }
    hfToCm(cmBuildRfcScoDisconnectReq(hfQueue, hf->link, hf->serverChannel));
    hf->audioBusy = 1;
}

void hfAudioCm(HfInstance *inst, void *msg)
{
    switch (*static_cast<const PrimType *>(msg)) {
    case CM_RFC_SCO_CONNECT_CFM: connect_cfm(inst, static_cast<const CmRfcScoConnectCfm *>(msg)); break;
    case CM_RFC_SCO_DISCONNECT_IND: disconnect_ind(inst, static_cast<const CmRfcScoDisconnectInd *>(msg)); break;
    case CM_RFC_SCO_ACCEPT_CONNECT_CFM: accept_cfm(inst, static_cast<const CmRfcScoConnectCfm *>(msg)); break;
    default: break;
    }
}

// With extAudio at 1 the first offer goes to the application, whose answer in rq_incoming_audio
// sends the renegotiation and sets incomingAnswered. Further offers are then answered here with
// the stored options until that mark is cleared.
void hfRenegotiateInd(HfInstance *inst, uint8_t role, void *msg)
{
    uint8_t link, channel, answered, o1, o2;
    if (role == HF_ROLE_HF) {
        link = inst->hf->link;
        channel = inst->hf->serverChannel;
        answered = inst->hf->incomingAnswered;
        o1 = inst->hf->audioOption1;
        o2 = inst->hf->audioOption2;
    } else {
        link = inst->hs->link;
        channel = inst->hs->serverChannel;
        answered = inst->hs->incomingAnswered;
        o1 = inst->hs->audioOption1;
        o2 = inst->hs->audioOption2;
    }
    if (inst->extAudio == 1 && !answered) {
        HfRoleInd *m = static_cast<HfRoleInd *>(sched_zalloc(sizeof(HfRoleInd)));
        m->type = HF_INCOMING_AUDIO_IND;
        m->role = role;
        hfToApp(inst, m);
        return;
    }
    // Without the extended audio setting the application has no say, so stored options are not
    // used.
    if (inst->extAudio != 1)
        o1 = o2 = 0;
    hfToCm(cmBuildRfcScoRenegotiateReq(link, channel, o1, o2));
}
