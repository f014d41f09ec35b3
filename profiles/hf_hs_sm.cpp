// The headset connection's machine: a phone's headset gateway connecting in
// (the headset record is taken away while it is connected), the headset
// button as the audio switch, link modes and link loss.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/hf_at.h"
#include "profiles/hf_inst.h"

namespace {

typedef void (*Fn)(HfInstance *, void *);

// Reads just the result of the cancel's answer, which must begin with these two fields.
struct ResultCfm {
    PrimType type;
    uint8_t result;
};

// The end was refused because no link was released: cm_audio_closed keeps the handle for it while
// a switch is under way.
constexpr uint8_t NO_SCO_TO_RELEASE = 24;
// The one mode that moves this connection into LowPower. Mode 2 does not, unlike in the hands-free
// machine.
constexpr uint8_t MODE_PARK = 3;

// The headset's single button. It is a toggle and carries no on or off, so callers must know the
// present audio state before pressing it.
void button(HfInstance *inst)
{
    hfSendAtText(inst, "AT+CKPD=200\r", HF_ROLE_HS);
}

// Starts the count of tries afresh; cm_record_removed repeats the request on failure and goes on
// with the connection afterwards.
void remove_record(HfInstance *inst)
{
    inst->unregisterTries = 0;
    hfToCm(cmBuildSdsUnregisterReq(hfQueue, inst->hs->recordHandle));
}

// The state is already Connect when this runs, from cm_record_removed, so it is not set here.
void connect_out(HfInstance *inst)
{
    HsConnection *hs = inst->hs;
    CmConnectReq *req = cmBuildConnectReq(hfQueue, hs->serverChannel, hs->agRecordHandle, HF_MAX_FRAME, 0,
                                          nullptr, inst->outgoingSecurity, hs->phoneAddr);
    rfcPortParamsDefault(&req->portParams);
    hfToCm(req);
    hfToCm(cmBuildSdcReleaseReq(hfQueue, hs->phoneAddr, hs->serverChannel));
}

// hfAudioReport takes the handle from the connection, so it must be stored before this call and
// cleared before off().
void on(HfInstance *inst, uint8_t linkType, uint8_t index, bool fromCfm)
{
    hfAudioReport(inst, HF_ROLE_HS, 1, linkType, index, fromCfm);
}

void off(HfInstance *inst)
{
    hfAudioReport(inst, HF_ROLE_HS, 0, 0, 0, false);
}

void drop(HfInstance *inst)
{
    hfDrop(inst);
    // The headset channel's own leftovers go with its link as well.
    HfAtChannel *ch = inst->hs->atChannel;
    hfAtChannelReset(ch);
}

// ---- CM handlers --------------------------------------------------------------------

void cm_ignore(HfInstance *, void *) {}

void cm_portneg(HfInstance *, void *msg)
{
    hfPortnegInd(msg);
}

// The phone connected to our listen. The application is not told yet: the headset record is taken
// away first, and cm_record_removed completes the connection.
void cm_incoming(HfInstance *inst, void *msg)
{
    HsConnection *hs = inst->hs;
    const CmConnectAbleCfm *c = static_cast<const CmConnectAbleCfm *>(msg);
    hs->phoneAddr = c->addr;
    if (c->result != 0) {
        hfPostConnectAble(inst, HF_ROLE_HS);
        return;
    }
    hs->link = c->linkId;
    hs->atChannel->maxFrame = c->maxFrameSize;
    hs->origin = HF_ORIGIN_IN;
    hs->linkMode = 0;
    // Set before the record is removed, because the Connect row is the one that handles the answer
    // to that request.
    hs->state = HS_ST_CONNECT;
    remove_record(inst);
}

// The common step of both directions: with the record out of the way, an outgoing connection sends
// its connect and an incoming one is reported as up.
void cm_record_removed(HfInstance *inst, void *msg)
{
    HsConnection *hs = inst->hs;
    const CmSdsUnregisterCfm *c = static_cast<const CmSdsUnregisterCfm *>(msg);
    // HF_UNREGISTER_TRIES counts all the tries. If it were 3, the first two failures would send
    // the request again and the third would go on with the record still there.
    if (c->result != 0 && ++inst->unregisterTries < HF_UNREGISTER_TRIES) {
        hfToCm(cmBuildSdsUnregisterReq(hfQueue, hs->recordHandle));
        return;
    }
    // If the record could not be removed, the mark stays, and a later loss goes straight back to
    // listening without registering.
    if (c->result == 0)
        hs->recordRegistered = 0;
    if (hs->origin == HF_ORIGIN_OUT) {
        connect_out(inst);
        return;
    }
    // The accept is armed before the application hears of the connection, so the phone can already
    // open audio by then.
    hfArmAccept(inst, HF_ROLE_HS);
    hfModemStatus(hs->link, hs->serverChannel);
    hfServiceConnectInd(inst, HF_CONNECT_OK, HF_ROLE_HS);
    hs->state = HS_ST_CONNECTED;
}

void cm_cancel_able(HfInstance *inst, void *msg)
{
    HsConnection *hs = inst->hs;
    if (static_cast<const ResultCfm *>(msg)->result != 0)
        return;
    if (hs->disconnectRequested) {
        hfRelisten(inst, HF_ROLE_HS);
        return;
    }
    // The listen is gone. This origin sends cm_record_removed on to connect_out instead of
    // reporting an incoming connection.
    hs->origin = HF_ORIGIN_OUT;
    remove_record(inst);
}

// The result of the search is not looked at: the next step is the cancel of the listen either way.
void cm_search_closed(HfInstance *inst, void *)
{
    hfToCm(cmBuildCancelConnectAbleReq(hfQueue, inst->hs->serverChannel));
}

// A link alone does not complete an outgoing connection. The button is pressed, the state stays
// Connect, and hsSetupResult reports success when the phone answers "OK".
void cm_connect_cfm(HfInstance *inst, void *msg)
{
    HsConnection *hs = inst->hs;
    const CmConnectCfm *c = static_cast<const CmConnectCfm *>(msg);
    if (c->result == 0) {
        hs->link = c->linkId;
        if (hs->disconnectRequested) {
            // The application gave up meanwhile, so the link is released; cm_lost takes the end
            // from there.
            hfToCm(cmBuildReleaseReq(c->linkId, c->serverChannel));
            return;
        }
        hs->linkMode = 0;
        hs->atChannel->maxFrame = c->maxFrameSize;
        hfArmAccept(inst, HF_ROLE_HS);
        hfModemStatus(hs->link, hs->serverChannel);
        button(inst);
        return;
    }
    if (!hs->recordRegistered) {
        // The record has to be back before the failure is reported. With this origin
        // hsRecordAgainCfm reports a failed attempt, or a disconnect if one was asked for.
        hs->origin = HF_ORIGIN_OUT;
        hs->state = HS_ST_ACTIVATE;
        hfRegisterRecord(inst, HF_ROLE_HS);
        return;
    }
    DLOGD("%s #%d CONNECT_ATTEMPT_FAILED", "HsConnectStateCmConnectCfmHandler", 167);
    hfServiceConnectInd(inst, HF_CONNECT_ATTEMPT_FAILED, HF_ROLE_HS);
    hfPostConnectAble(inst, HF_ROLE_HS);
    hs->state = HS_ST_ACTIVATE;
}

// Ends the connection in two ways: with the record still registered the end is reported at once,
// otherwise the report waits for hsRecordAgainCfm.
void cm_lost(HfInstance *inst, void *msg)
{
    HsConnection *hs = inst->hs;
    const CmDisconnectInd *d = static_cast<const CmDisconnectInd *>(msg);
    if (d->result == 21) {
        hfToCm(cmBuildReleaseReq(d->linkId, d->serverChannel));
        return;
    }
    if (hs->scoHandle != HF_NO_SCO) {
        // Cleared first, so that the report carries HF_NO_SCO.
        hs->scoHandle = HF_NO_SCO;
        off(inst);
    }
    if (hs->disconnectRequested) {
        hs->incomingAnswered = 0;
        hs->state = HS_ST_ACTIVATE;
        // A disconnect that was asked for is reported with reason 0, here or after the record is
        // registered again.
        hs->disconnectReason = 0;
        if (hs->recordRegistered) {
            hfRelisten(inst, HF_ROLE_HS);
            hfDisconnectInd(inst, HF_ROLE_HS, 0);
        } else {
            hs->link = HF_NONE8;
            hfRegisterRecord(inst, HF_ROLE_HS);
        }
        return;
    }
    drop(inst);
    hs->disconnectReason = d->result;
    hs->incomingAnswered = 0;
    if (hs->recordRegistered) {
        hfRelisten(inst, HF_ROLE_HS);
        // The reason is still valid after hfRelisten because hsConnReset does not touch it.
        hfDisconnectInd(inst, HF_ROLE_HS, hs->disconnectReason);
    } else {
        hs->origin = hs->state;
        hs->state = HS_ST_ACTIVATE;
        hs->link = HF_NONE8;
        hs->linkMode = HF_LINK_MODE_GONE;
        hfRegisterRecord(inst, HF_ROLE_HS);
    }
}

void cm_data(HfInstance *inst, void *msg)
{
    if (*static_cast<const PrimType *>(msg) == CM_DATA_IND)
        hfAtDataInd(inst, HF_ROLE_HS, msg);
    else
        hfAtDataCfm(inst, HF_ROLE_HS);
}

// Parking enters LowPower, and mode 0 or 2 leaves it for Connected. Other modes are stored and
// reported without a change of state.
void cm_mode(HfInstance *inst, void *msg)
{
    HsConnection *hs = inst->hs;
    const CmRfcModeChangeInd *m = static_cast<const CmRfcModeChangeInd *>(msg);
    if (m->result != 0)
        return;
    hs->linkMode = m->mode;
    hfStatusInd(inst, m->mode, HF_ROLE_HS);
    if (hs->state != HS_ST_LOW_POWER) {
        if (m->mode == MODE_PARK)
            hs->state = HS_ST_LOW_POWER;
        return;
    }
    if (m->mode != 0 && m->mode != 2)
        return;
    // Changed before the saved requests are posted, so that they are handled as requests of a
    // usable link.
    hs->state = HS_ST_CONNECTED;
    hfPostRestore(inst);
    // An audio switch asked for during low power was just noted by rq_audio; its button press is
    // sent now.
    if (hs->audioWanted && hs->audioBusy)
        button(inst);
    else if (!hs->acceptArmed)
        hfArmAccept(inst, HF_ROLE_HS);
}

// The phone may open audio before it has answered the button with "OK". The handle is kept without
// a report, and hsSetupResult reports the audio after the connection itself.
void cm_accept_connecting(HfInstance *inst, void *msg)
{
    HsConnection *hs = inst->hs;
    const CmRfcScoConnectCfm *c = static_cast<const CmRfcScoConnectCfm *>(msg);
    hs->acceptArmed = 0;
    if (c->result == 0 && hs->scoHandle == HF_NO_SCO) {
        hs->scoHandle = c->handle;
        hs->incomingAnswered = 0;
    }
}

// The phone opened audio, on its own or after our button press; in both cases the link arrives
// through the armed accept.
void cm_accept(HfInstance *inst, void *msg)
{
    HsConnection *hs = inst->hs;
    const CmRfcScoConnectCfm *c = static_cast<const CmRfcScoConnectCfm *>(msg);
    hs->acceptArmed = 0;
    bool ok = c->result == 0;
    if (!ok) {
        hfArmAccept(inst, HF_ROLE_HS);
        return;
    }
    hs->scoHandle = c->handle;
    hs->state = HS_ST_CONNECTED_AUDIO;
    // Audio was switched off while it was still coming up. A second press asks the phone to close
    // it, and audioBusy stays set until cm_audio_closed.
    if (hs->audioBusy && !hs->audioWanted) {
        button(inst);
        return;
    }
    hs->audioBusy = 0;
    on(inst, c->link.linkType, c->index, true);
}

// The end is matched against the latest wish. Busy and unwanted with an unreleased link means
// closing again, busy and wanted means pressing the button once more, and anything else is
// reported as off.
void cm_audio_closed(HfInstance *inst, void *msg)
{
    HsConnection *hs = inst->hs;
    const CmRfcScoDisconnectInd *d = static_cast<const CmRfcScoDisconnectInd *>(msg);
    hs->incomingAnswered = 0;
    if (hs->audioBusy && !hs->audioWanted && d->result == NO_SCO_TO_RELEASE) {
        hfToCm(cmBuildRfcScoDisconnectReq(hfQueue, hs->link, hs->serverChannel));
        return;
    }
    if (hs->audioBusy && hs->audioWanted) {
        if (d->result == NO_SCO_TO_RELEASE) {
            // The link did not end and is wanted again, so the switch is finished and the
            // application hears that audio is on.
            hs->audioBusy = 0;
            on(inst, 0, 0, false);
            return;
        }
        // The link ended but is wanted again. The accept must stand before the press, since the
        // phone answers the press by opening audio towards us.
        hfArmAccept(inst, HF_ROLE_HS);
        hs->scoHandle = HF_NO_SCO;
        hs->state = HS_ST_CONNECTED;
        button(inst);
        return;
    }
    hs->scoHandle = HF_NO_SCO;
    hs->state = HS_ST_CONNECTED;
    off(inst);
    hfArmAccept(inst, HF_ROLE_HS);
    hs->audioBusy = 0;
}

#define N nullptr
// The same 23 columns as in the hands-free machine, both ends counted.
#define CM_SIZE (CM_SDS_UNREGISTER_CFM - CM_CANCEL_CONNECT_ABLE_CFM + 1)

// The rows follow the numbers of the headset states, whose order differs from the hands-free ones.
// An empty slot drops the message, so an accept is handled in Connect and Connected alone.
const Fn kCm[HF_CONN_STATES][CM_SIZE] = {
    // Activate
    {N, N, cm_incoming, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, cm_ignore, N, N},
    // Connected with audio
    {N, N, N, N, cm_lost, N, cm_audio_closed, N, cm_data, cm_data, cm_ignore, cm_mode, N, N, N, N, N, N, N, N, N, N,
     N},
    // Connect
    {cm_cancel_able, cm_connect_cfm, N, N, cm_lost, N, N, cm_accept_connecting, cm_data, cm_data, cm_ignore,
     cm_ignore, N, N, N, N, N, N, N, cm_search_closed, cm_ignore, N, cm_record_removed},
    // Connected
    {N, N, N, N, cm_lost, N, N, cm_accept, cm_data, cm_data, cm_ignore, cm_mode, cm_portneg, N, N, N, N, N, N, N,
     cm_ignore, N, N},
    // LowPower
    {N, N, N, N, cm_lost, N, N, N, cm_data, cm_data, cm_ignore, cm_mode, cm_portneg, N, N, N, N, N, N, N, cm_ignore,
     N, N},
};

// ---- requests ----------------------------------------------------------------------

void rq_disconnect(HfInstance *inst, void *)
{
    HsConnection *hs = inst->hs;
    // Set before the release so that cm_lost takes the branch for an asked disconnect.
    hs->disconnectRequested = 1;
    if (hs->state != HS_ST_CONNECT)
        hfToCm(cmBuildReleaseReq(hs->link, hs->serverChannel));
}

// The headset has no separate command for answering a call; the same button press does it.
void rq_accept(HfInstance *inst, void *)
{
    button(inst);
}

void rq_volume(HfInstance *inst, void *msg)
{
    const HfVolumeReq *r = static_cast<const HfVolumeReq *>(msg);
    char *text = hfVolumeText(r->type == HF_SPEAKER_VOLUME_REQ, r->gain);
    hfSendAtData(inst, (uint16_t)std::strlen(text), text, HF_ROLE_HS);
}

void rq_at(HfInstance *inst, void *msg)
{
    HfAtCmdReq *r = static_cast<HfAtCmdReq *>(msg);
    char *text = r->text;
    // The text is handed on, so the request must not keep pointing to it.
    r->text = nullptr;
    hfSendAtData(inst, r->length, text, HF_ROLE_HS);
}

// Asks for mode 0 if the link is in mode 2 or 3. In other modes nothing is sent.
void wake(HfInstance *inst)
{
    HsConnection *hs = inst->hs;
    if (hs->linkMode == 2 || hs->linkMode == 3)
        hfToCm(cmBuildRfcModeChangeReq(hs->link, hs->serverChannel, 0));
}

// Because the button is a toggle, it is pressed only when the wish differs from the present state.
// Otherwise, or while a switch is pending, the wish is just stored for the audio handlers.
void rq_audio(HfInstance *inst, void *msg)
{
    HsConnection *hs = inst->hs;
    const HfAudioSwitchReq *r = static_cast<const HfAudioSwitchReq *>(msg);
    // A plain request leaves the stored options as they are.
    if (r->type == HF_AUDIO_SWITCH_EXT_REQ) {
        hs->audioOption1 = static_cast<const HfAudioSwitchExtReq *>(msg)->audioOption1;
        hs->audioOption2 = static_cast<const HfAudioSwitchExtReq *>(msg)->audioOption2;
    }
    hs->audioWanted = r->on == 1;
    if (hs->state == HS_ST_LOW_POWER) {
        hs->audioBusy = 1;
        wake(inst);
        return;
    }
    // With audio up, "off" gives a press and "on" does not; in Connected it is the other way
    // round. Switching on and then off before the link arrives sends one press here, and cm_accept
    // sends the second.
    bool change = hs->state == HS_ST_CONNECTED_AUDIO ? !hs->audioWanted : hs->audioWanted;
    if (change && !hs->audioBusy) {
        button(inst);
        hs->audioBusy = 1;
    }
}

// The stored options also answer repeated offers in hfRenegotiateInd while incomingAnswered is
// set.
void rq_incoming_audio(HfInstance *inst, void *msg)
{
    HsConnection *hs = inst->hs;
    const HfIncomingAudioRes *r = static_cast<const HfIncomingAudioRes *>(msg);
    hs->incomingAnswered = 1;
    hs->audioOption1 = r->audioOption1;
    hs->audioOption2 = r->audioOption2;
    hfToCm(cmBuildRfcScoRenegotiateReq(hs->link, hs->serverChannel, r->audioOption1, r->audioOption2));
}

void rq_note_disconnect(HfInstance *inst, void *)
{
    // Checked by the Connect handlers as the answers come in; no release is possible before there
    // is a link.
    inst->hs->disconnectRequested = 1;
}

// Saves the request and wakes the link; cm_mode posts the saved requests again once the link has
// left park.
void rq_wake(HfInstance *inst, void *)
{
    hfSaveCurrent(inst);
    inst->restoreFlag = 0;
    wake(inst);
}

// In LowPower the audio switch goes to rq_audio and is not saved like the others, because the
// flags already remember the wish.
const Fn kReq[HF_CONN_STATES][HF_REQ_COUNT] = {
    // Activate
    {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    // Connected with audio
    {N, N, rq_disconnect, N, rq_audio, rq_accept, rq_volume, rq_volume, rq_at, N, N, N, rq_audio, N, N, N, N, N, N},
    // Connect
    {N, N, rq_note_disconnect, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    // Connected
    {N, N, rq_disconnect, N, rq_audio, rq_accept, rq_volume, rq_volume, rq_at, N, N, N, rq_audio, N,
     rq_incoming_audio, N, N, N, N},
    // LowPower
    {N, N, rq_disconnect, N, rq_audio, rq_wake, rq_wake, rq_wake, rq_wake, N, N, N, rq_audio, N, N, N, N, N, N},
};

#undef N

} // namespace

// The renegotiation offer bypasses the table and is handled the same way in any state.
void hsConnCm(HfInstance *inst, void *msg)
{
    PrimType t = *static_cast<const PrimType *>(msg);
    if (t == CM_RFC_SCO_RENEGOTIATE_IND) {
        hfRenegotiateInd(inst, HF_ROLE_HS, msg);
        return;
    }
    if (t < CM_CANCEL_CONNECT_ABLE_CFM || t > CM_SDS_UNREGISTER_CFM || inst->hs->state >= HF_CONN_STATES)
        return;
    if (Fn fn = kCm[inst->hs->state][t - CM_CANCEL_CONNECT_ABLE_CFM])
        fn(inst, msg);
}

void hsConnRequest(HfInstance *inst, void *msg)
{
    PrimType t = *static_cast<const PrimType *>(msg);
    if (t >= HF_REQ_COUNT || inst->hs->state >= HF_CONN_STATES)
        return;
    if (Fn fn = kReq[inst->hs->state][t])
        fn(inst, msg);
}

void hsSearchClosed(HfInstance *inst, void *msg)
{
    cm_search_closed(inst, msg);
}

// The phone's "OK" to the button press of an outgoing headset connection.
void hsSetupResult(HfInstance *inst, uint8_t token)
{
    HsConnection *hs = inst->hs;
    // An "OK" counts as set-up only for an outgoing connection that has a link; an incoming one
    // was reported by cm_record_removed.
    if (token != HF_TOK_OK || hs->origin != HF_ORIGIN_OUT || hs->link == HF_NONE8)
        return;
    hfServiceConnectInd(inst, HF_CONNECT_OK, HF_ROLE_HS);
    // Audio that came up early was kept by cm_accept_connecting, so the connection goes directly
    // to the state with audio and the report is made up now.
    if (hs->scoHandle != HF_NO_SCO) {
        hs->state = HS_ST_CONNECTED_AUDIO;
        on(inst, 0, 0, false);
    } else {
        hs->state = HS_ST_CONNECTED;
    }
}

// The record is back, so the end held over from cm_lost or cm_connect_cfm can be reported. A
// failed registration is tried again and the report keeps waiting.
void hsRecordAgainCfm(HfInstance *inst, void *msg)
{
    HsConnection *hs = inst->hs;
    const CmSdsRegisterCfm *c = static_cast<const CmSdsRegisterCfm *>(msg);
    if (c->result != 0) {
        hfRegisterRecord(inst, HF_ROLE_HS);
        return;
    }
    hs->recordHandle = c->handle;
    hs->recordRegistered = 1;
    if (hs->origin == HF_ORIGIN_OUT && !hs->disconnectRequested) {
        DLOGD("%s #%d CONNECT_ATTEMPT_FAILED", "HsActivateStateCmSdsRegisterCfmHandler", 66);
        hfServiceConnectInd(inst, HF_CONNECT_ATTEMPT_FAILED, HF_ROLE_HS);
    } else {
        hs->disconnectRequested = 0;
        hfDisconnectInd(inst, HF_ROLE_HS, hs->disconnectReason);
    }
    // Comes after the reports, since the reset clears the origin and the flag that choose between
    // them.
    hfRelisten(inst, HF_ROLE_HS);
    hfStartSecondRecord(inst);
}
