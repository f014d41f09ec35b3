// The hands-free connection's machine: one table of request handlers and
// one of connection-manager handlers, indexed by the connection's state.
// Incoming and outgoing connects, link modes, link loss and disconnects;
// the service level is in hf_setup.cpp and audio in hf_audio.cpp.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/hf_at.h"
#include "profiles/hf_inst.h"

namespace {

typedef void (*Fn)(HfInstance *, void *);

// Used to read just the result of the cancel's answer, so that message must begin with these two
// fields.
struct ResultCfm {
    PrimType type;
    uint8_t result;
};

// Service class looked for in the phone's records, both after an incoming connect and when a lost
// link is rebuilt.
constexpr uint32_t kGateway[] = {0x111F};

// Mode 1 is not counted: cm_mode stores and reports it, but the connection's state does not
// change.
bool low_power_mode(uint8_t mode)
{
    return mode == 2 || mode == 3;
}

// Sends the connect with the channel and record handle already stored in the connection. The state
// must become Connect, since that is the row of kCm that handles the connect's answer.
void connect_out(HfInstance *inst)
{
    HfConnection *hf = inst->hf;
    CmConnectReq *req = cmBuildConnectReq(hfQueue, hf->serverChannel, hf->agRecordHandle, HF_MAX_FRAME, 0,
                                          nullptr, inst->outgoingSecurity, hf->phoneAddr);
    rfcPortParamsDefault(&req->portParams);
    hfToCm(req);
    // Follows the connect request, so the connect is already queued when the search's hold on the
    // phone is given up.
    hfToCm(cmBuildSdcReleaseReq(hfQueue, hf->phoneAddr, 0));
    hf->state = HF_ST_CONNECT;
}

// Back to listening after a link loss or release, or a record registration
// first when the record is gone.
void relisten_or_register(HfInstance *inst)
{
    // Without a record the state goes to Activate before registering, because the registration's
    // answer has a handler in that row alone. hfRecordAgainCfm then does the relistening.
    if (inst->hf->recordRegistered) {
        hfRelisten(inst, HF_ROLE_HF);
    } else {
        inst->hf->state = HF_ST_ACTIVATE;
        hfRegisterRecord(inst, HF_ROLE_HF);
    }
}

// Stores the mode and tells the application. The resets store it too but send no status, so the
// loss handlers call this as well.
void gone(HfInstance *inst)
{
    inst->hf->linkMode = HF_LINK_MODE_GONE;
    hfStatusInd(inst, HF_LINK_MODE_GONE, HF_ROLE_HF);
}

// ---- CM handlers --------------------------------------------------------------------

void cm_ignore(HfInstance *, void *) {}

void cm_portneg(HfInstance *, void *msg)
{
    hfPortnegInd(msg);
}

// The phone connected to our listen. The service level does not start yet: the phone's record is
// read first, and cm_search_closed goes on from there.
void cm_incoming(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    const CmConnectAbleCfm *c = static_cast<const CmConnectAbleCfm *>(msg);
    hf->phoneAddr = c->addr;
    if (c->result != 0) {
        // The failed attempt used up the listen, so a new one is posted and the state stays
        // Activate.
        hfPostConnectAble(inst, HF_ROLE_HF);
        return;
    }
    hf->link = c->linkId;
    hf->origin = HF_ORIGIN_IN;
    // Phase 0 marks the record as still being read; cm_lost_in_setup then leaves the clean-up to
    // the closing of the search.
    hf->setupPhase = 0;
    hf->state = HF_ST_SERVICE_SEARCH;
    hf->linkMode = 0;
    hf->atChannel->maxFrame = c->maxFrameSize;
    // Left over from an earlier connection, a count here would make cm_search_cfm read attributes
    // of a record that was not found this time.
    hf->recordsFound = 0;
    hf->agNetwork = 0;
    hf->agFeatures = HF_AG_FEATURES_DEFAULT;
    hfToCm(cmBuildSdcSearchReq(hfQueue, hf->phoneAddr, kGateway, 1));
    hfModemStatus(hf->link, hf->serverChannel);
}

// A phone's connect that completes while ours is under way has no owner.
void cm_able_while_out(HfInstance *inst, void *msg)
{
    const CmConnectAbleCfm *c = static_cast<const CmConnectAbleCfm *>(msg);
    if (c->result == 0)
        hfToCm(cmBuildReleaseReq(c->linkId, c->serverChannel));
}

// A phone's link that gets in first is released. If the listen ended without a link, nothing is
// left to cancel and our connect goes out now.
void cm_able_while_connecting(HfInstance *inst, void *msg)
{
    const CmConnectAbleCfm *c = static_cast<const CmConnectAbleCfm *>(msg);
    if (c->result == 0)
        hfToCm(cmBuildReleaseReq(c->linkId, c->serverChannel));
    else
        connect_out(inst);
}

// The CM's answer to a cancel when the channel has no connect-able waiting.
constexpr uint8_t kCancelNothingWaiting = 13;

void cm_cancel_able(HfInstance *inst, void *msg)
{
    // A phone's link that came in during the search took the connect-able and
    // was released: nothing is left to cancel, and the connect goes on.
    uint8_t result = static_cast<const ResultCfm *>(msg)->result;
    // The origin check keeps a cancel's answer from starting a connect when the connection is an
    // incoming one.
    if ((result == 0 || result == kCancelNothingWaiting) && inst->hf->origin == HF_ORIGIN_OUT)
        connect_out(inst);
}

// Ends the outgoing attempt: a link starts the service level set-up, a failure is reported and the
// listen posted again. A disconnect asked for meanwhile takes precedence over both.
void cm_connect_cfm(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    const CmConnectCfm *c = static_cast<const CmConnectCfm *>(msg);
    if (hf->disconnectRequested) {
        if (c->result == 0) {
            hfToCm(cmBuildReleaseReq(c->linkId, c->serverChannel));
            // The link came up although a disconnect was asked for. Nothing is reported yet; the
            // release ends in cm_lost_connecting, which tells the application.
            hf->link = c->linkId;
            return;
        }
        hfDisconnectInd(inst, HF_ROLE_HF, 0);
        relisten_or_register(inst);
        hf->linkMode = HF_LINK_MODE_GONE;
        return;
    }
    if (c->result == 0) {
        hf->origin = HF_ORIGIN_OUT;
        hf->state = HF_ST_SERVICE_SEARCH;
        hf->linkMode = 0;
        hf->link = c->linkId;
        // Stored along with the link before the set-up starts, since the set-up sends its commands
        // over this channel.
        hf->atChannel->maxFrame = c->maxFrameSize;
        hfModemStatus(hf->link, hf->serverChannel);
        hfSetupStart(inst);
        return;
    }
    DLOGD("%s result: %02X", "HfConnectStateCmConnectCfmHandler", c->result);
    hfServiceConnectInd(inst, c->result, HF_ROLE_HF);
    hf->state = HF_ST_ACTIVATE;
    hfPostConnectAble(inst, HF_ROLE_HF);
    hf->linkMode = HF_LINK_MODE_GONE;
}

// Result 21 is answered with a release of the indicated link and leaves the connection as it is.
// The loss handlers call this first and stop when it returns true.
bool own_release_answered(const CmDisconnectInd *d)
{
    if (d->result != 21)
        return false;
    hfToCm(cmBuildReleaseReq(d->linkId, d->serverChannel));
    return true;
}

// What the application hears depends on how far the set-up got. In phase 1 an outgoing attempt is
// reported as failed, while an incoming one ends without a connect or disconnect report. In a
// later phase the loss is reported as a disconnect.
void cm_lost_in_setup(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    const CmDisconnectInd *d = static_cast<const CmDisconnectInd *>(msg);
    if (own_release_answered(d))
        return;
    if (hf->disconnectRequested) {
        hfDisconnectInd(inst, HF_ROLE_HF, 0);
    } else if (hf->setupPhase == 1) {
        if (hf->origin == HF_ORIGIN_OUT) {
            DLOGD("%s #%d CONNECT_ATTEMPT_FAILED", "HfServiceSearchStateCmDisconnectIndHandler", 215);
            hfServiceConnectInd(inst, HF_CONNECT_ATTEMPT_FAILED, HF_ROLE_HF);
        }
    } else if (hf->setupPhase == 0) {
        // The record is still being read: its close ends the connection.
        hf->searchCancelled = 1;
        hf->incomingAnswered = 0;
        // cm_search_closed will relisten when the search is closed. Until then searchCancelled
        // stops further attribute reading, and the link must not be used.
        hf->link = HF_NONE8;
        gone(inst);
        return;
    } else {
        hfDisconnectInd(inst, HF_ROLE_HF, HF_DISCONNECT_LOST_IN_SETUP);
    }
    hfRelisten(inst, HF_ROLE_HF);
    gone(inst);
}

// Losing a link in the Connect state does not end the attempt: unless a disconnect was asked for,
// the connect is sent again.
void cm_lost_connecting(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    const CmDisconnectInd *d = static_cast<const CmDisconnectInd *>(msg);
    if (own_release_answered(d))
        return;
    hf->incomingAnswered = 0;
    if (hf->disconnectRequested) {
        hfDisconnectInd(inst, HF_ROLE_HF, 0);
        relisten_or_register(inst);
        gone(inst);
        return;
    }
    connect_out(inst);
}

// Order matters here: audio is reported off first, then leftovers are dropped, and the reason is
// taken before hfRelisten clears the flags it is based on.
void cm_lost(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    const CmDisconnectInd *d = static_cast<const CmDisconnectInd *>(msg);
    if (own_release_answered(d))
        return;
    if (hf->scoHandle != HF_NO_SCO) {
        // The audio went with the link.
        hf->scoHandle = HF_NO_SCO;
        hfAudioReport(inst, HF_ROLE_HF, 0, 0, 0, false);
    }
    hfDrop(inst);
    // With a link result of 8, the application gets 8 if the link was lost by itself and 0 if it
    // had asked for the disconnect.
    uint8_t reason = hf->disconnectRequested ? 0 : d->result;
    if (hf->recordRegistered) {
        hfRelisten(inst, HF_ROLE_HF);
        hf->disconnectRequested = 0;
        hfDisconnectInd(inst, HF_ROLE_HF, reason);
    } else {
        hf->state = HF_ST_ACTIVATE;
        // The report has to wait until the record is registered again; hfRecordAgainCfm sends it
        // with this saved reason.
        hf->disconnectReason = reason;
        hfRegisterRecord(inst, HF_ROLE_HF);
    }
    hf->incomingAnswered = 0;
    hf->audioBusy = 0;
    gone(inst);
}

// Serves two columns of the table: whatever is not incoming data is the confirm of data sent.
void cm_data(HfInstance *inst, void *msg)
{
    if (*static_cast<const PrimType *>(msg) == CM_DATA_IND)
        hfAtDataInd(inst, HF_ROLE_HF, msg);
    else
        hfAtDataCfm(inst, HF_ROLE_HF);
}

// The mode is stored and reported in any state that gets here, but the state moves between
// Connected and LowPower alone. A mode change during the search leaves the search going.
void cm_mode(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    const CmRfcModeChangeInd *m = static_cast<const CmRfcModeChangeInd *>(msg);
    if (m->result != 0)
        return;
    hf->linkMode = m->mode;
    hfStatusInd(inst, m->mode, HF_ROLE_HF);
    if (hf->state == HF_ST_CONNECTED && low_power_mode(m->mode)) {
        hf->state = HF_ST_LOW_POWER;
    } else if (hf->state == HF_ST_LOW_POWER && m->mode == 0) {
        // Back in active mode. The state changes before the saved requests are posted again, so
        // they meet the Connected row and are carried out instead of being saved once more.
        hf->state = HF_ST_CONNECTED;
        hf->setupStep = HF_STEP_IDLE;
        hfPostRestore(inst);
        if (!hf->acceptArmed)
            hfArmAccept(inst, HF_ROLE_HF);
    }
}

// The first record found is the one used. An empty list or a missing array gives handle 0.
void cm_search_ind(HfInstance *inst, void *msg)
{
    const CmSdcSearchInd *m = static_cast<const CmSdcSearchInd *>(msg);
    inst->hf->recordsFound = m->count;
    inst->hf->agRecordHandle = (m->handles && m->count) ? m->handles[0] : 0;
}

// With nothing to read or no reason to read it, the search is closed at once and cm_search_closed
// decides what follows. Otherwise the first attribute is asked for and cm_attr takes the answers.
void cm_search_cfm(HfInstance *inst, void *)
{
    HfConnection *hf = inst->hf;
    if (hf->disconnectRequested || hf->searchCancelled || !hf->recordsFound) {
        hf->recordsFound = 0;
        hfToCm(cmBuildSdcCloseReq(hfQueue));
        return;
    }
    hfAskAttribute(inst, 0x0311);
}

void cm_attr(HfInstance *inst, void *msg)
{
    hfAttributeValue(inst, msg);
}

// The branch point after the record search. An incoming connection goes on to its service level,
// an outgoing one to the cancel of the listen, and a cancelled or unwanted one back to listening.
void cm_search_closed(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    const CmSdcCloseInd *c = static_cast<const CmSdcCloseInd *>(msg);
    bool ok = c->result == CM_SDC_CLOSE_DONE;
    bool out = hf->origin == HF_ORIGIN_OUT;
    if (ok && hf->disconnectRequested && !hf->searchCancelled) {
        if (hf->link != HF_NONE8) {
            // The link is still up, so it is released first; cm_lost_in_setup then reports the
            // disconnect.
            hfToCm(cmBuildReleaseReq(hf->link, hf->serverChannel));
        } else {
            // Nothing connected yet; the listen still stands.
            hfDrop(inst);
            hfConnReset(inst);
            hfDisconnectInd(inst, HF_ROLE_HF, 0);
            // hfDrop may have put a waiting deactivation back into the queue, and this gets it
            // handled.
            hfPostRestore(inst);
        }
        return;
    }
    if (hf->searchCancelled) {
        // Copied because hfRelisten resets the connection and clears the flag before it is tested
        // below.
        bool asked = hf->disconnectRequested;
        hfDrop(inst);
        hfRelisten(inst, HF_ROLE_HF);
        if (asked) {
            hfDisconnectInd(inst, HF_ROLE_HF, 0);
        } else if (out) {
            if (!ok) {
                DLOGD("%s #%d CONNECT_ATTEMPT_FAILED", "HfServiceSearchStateCmSdcCloseIndHandler", 1291);
                hfServiceConnectInd(inst, HF_CONNECT_ATTEMPT_FAILED, HF_ROLE_HF);
            } else {
                hfDisconnectInd(inst, HF_ROLE_HF, HF_DISCONNECT_LOST_IN_SETUP);
            }
        }
        gone(inst);
        return;
    }
    // A failed search leaves an outgoing attempt without the record it needs, so the attempt ends
    // here.
    if (!ok && out) {
        DLOGD("%s #%d SDC_SEARCH_FAILED", "HfServiceSearchStateCmSdcCloseIndHandler", 1363);
        hfDrop(inst);
        hfRelisten(inst, HF_ROLE_HF);
        hfServiceConnectInd(inst, HF_CONNECT_SEARCH_FAILED, HF_ROLE_HF);
        return;
    }
    if (!out) {
        // For an incoming connection the record is not essential: the link is there, so the set-up
        // runs with the default features.
        if (!ok) {
            hf->agNetwork = 0;
            hf->agFeatures = HF_AG_FEATURES_DEFAULT;
        }
        hfSetupStart(inst);
        return;
    }
    // Our listen must be gone before we connect out. cm_cancel_able sends the connect when the
    // answer arrives.
    hfToCm(cmBuildCancelConnectAbleReq(hfQueue, hf->serverChannel));
}

// The search started by rq_wake has closed. The result does not matter, and the same cancel step
// as in a first connect follows.
void cm_closed_connecting(HfInstance *inst, void *)
{
    hfToCm(cmBuildCancelConnectAbleReq(hfQueue, inst->hf->serverChannel));
}

void cm_record_again(HfInstance *inst, void *msg)
{
    hfRecordAgainCfm(inst, msg);
}

void cm_audio(HfInstance *inst, void *msg)
{
    hfAudioCm(inst, msg);
}

#define N nullptr
// Both ends count: 0x8016 - 0x8000 + 1 = 23 columns. hfConnCm checks against the same two values,
// so the range and the table must change together.
#define CM_SIZE (CM_SDS_UNREGISTER_CFM - CM_CANCEL_CONNECT_ABLE_CFM + 1)

// Columns 0x8000 to 0x8016.
const Fn kCm[HF_CONN_STATES][CM_SIZE] = {
    // Activate
    {N, N, cm_incoming, N, N, N, N, N, N, N, N, N, cm_portneg, N, N, N, N, N, N, N, cm_ignore, cm_record_again, N},
    // ServiceSearch
    {cm_cancel_able, N, cm_able_while_out, N, cm_lost_in_setup, N, N, N, cm_data, cm_data, cm_ignore, cm_mode,
     cm_portneg, N, cm_search_ind, cm_search_cfm, N, N, cm_attr, cm_search_closed, cm_ignore, N, N},
    // Connect
    {cm_cancel_able, cm_connect_cfm, cm_able_while_connecting, N, cm_lost_connecting, N, N, N, N, N, cm_ignore, N,
     cm_portneg, N, N, N, N, N, N, cm_closed_connecting, cm_ignore, N, N},
    // Connected
    {N, N, N, N, cm_lost, cm_audio, cm_audio, cm_audio, cm_data, cm_data, cm_ignore, cm_mode, cm_portneg, N, N, N,
     N, N, N, N, cm_ignore, N, N},
    // LowPower
    {N, N, N, N, cm_lost, cm_audio, cm_audio, cm_audio, cm_data, cm_data, cm_ignore, cm_mode, cm_portneg, N, N, N,
     N, N, N, N, cm_ignore, N, N},
};

// ---- requests ----------------------------------------------------------------------

void rq_note_disconnect(HfInstance *inst, void *)
{
    // Nothing is sent now. The answers still expected from the search or the connect test this
    // flag and wind the attempt down.
    inst->hf->disconnectRequested = 1;
}

// The flag is set before the release so that cm_lost reports the end with reason 0.
void rq_release(HfInstance *inst, void *)
{
    HfConnection *hf = inst->hf;
    hf->disconnectRequested = 1;
    hfToCm(cmBuildReleaseReq(hf->link, hf->serverChannel));
}

// With the link already gone no disconnect indication would follow a release, so the report, the
// clean-up and the return to listening are done here.
void rq_release_low_power(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    if (hf->linkMode != HF_LINK_MODE_GONE) {
        rq_release(inst, msg);
        return;
    }
    hfDisconnectInd(inst, HF_ROLE_HF, 0);
    hfDrop(inst);
    hf->state = HF_ST_ACTIVATE;
    if (hf->recordRegistered)
        hfPostConnectAble(inst, HF_ROLE_HF);
    else
        hfRegisterRecord(inst, HF_ROLE_HF);
}

// The request waits in the save queue until hfPostRestore hands it back, by which time the state
// may allow it.
void rq_hold(HfInstance *inst, void *)
{
    hfSaveCurrent(inst);
}

// The request is saved and carried out after the link is active again. In a low power mode a mode
// change is enough, and cm_mode restores the queue.
void rq_wake(HfInstance *inst, void *)
{
    HfConnection *hf = inst->hf;
    hfSaveCurrent(inst);
    inst->restoreFlag = 0;
    if (low_power_mode(hf->linkMode)) {
        hfToCm(cmBuildRfcModeChangeReq(hf->link, hf->serverChannel, 0));
    } else if (hf->linkMode == HF_LINK_MODE_GONE) {
        BdAddr addr = hf->phoneAddr;
        hfConnReset(inst);
        hf->phoneAddr = addr;
        // The link has to be rebuilt from the Connect state: search, cancel of the listen, then
        // connect. The origin set below is what lets cm_cancel_able go on to the connect.
        hf->state = HF_ST_CONNECT;
        hf->origin = HF_ORIGIN_OUT;
        hf->recordsFound = 0;
        hfToCm(cmBuildSdcRfcSearchReq(hfQueue, addr, kGateway, 1, hf->serverChannel));
    }
}

void rq_audio(HfInstance *inst, void *msg)
{
    hfAudioOn(inst, msg);
}

// okToSwallow is marked before the command goes out, so it is in place when the phone answers.
// Volume and hang-up do the same.
void rq_accept(HfInstance *inst, void *msg)
{
    inst->hf->atChannel->okToSwallow = 1;
    hfSendAtText(inst, "ATA\r", static_cast<const HfAcceptCallReq *>(msg)->role);
}

// Shared by the speaker and microphone requests; the type picks the command text.
void rq_volume(HfInstance *inst, void *msg)
{
    const HfVolumeReq *r = static_cast<const HfVolumeReq *>(msg);
    char *text = hfVolumeText(r->type == HF_SPEAKER_VOLUME_REQ, r->gain);
    inst->hf->atChannel->okToSwallow = 1;
    hfSendAtData(inst, (uint16_t)std::strlen(text), text, HF_ROLE_HF);
}

void rq_at(HfInstance *inst, void *msg)
{
    HfAtCmdReq *r = static_cast<HfAtCmdReq *>(msg);
    char *text = r->text;
    // The text is passed on, so the request gives up its pointer and the two do not both hold it.
    r->text = nullptr;
    hfSendAtData(inst, r->length, text, (uint8_t)r->role);
}

void rq_chld(HfInstance *inst, void *msg)
{
    const HfChldReq *r = static_cast<const HfChldReq *>(msg);
    // A combination of command and index that yields no text is dropped without a report.
    if (char *text = hfChldText(r->command, r->index))
        hfSendAtData(inst, (uint16_t)std::strlen(text), text, HF_ROLE_HF);
}

void rq_hang_up(HfInstance *inst, void *)
{
    inst->hf->atChannel->okToSwallow = 1;
    hfSendAtText(inst, "AT+CHUP\r", HF_ROLE_HF);
}

// The application's answer to HF_INCOMING_AUDIO_IND. The options are stored so that
// hfRenegotiateInd can answer repeated offers by itself until incomingAnswered is cleared.
void rq_incoming_audio(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    const HfIncomingAudioRes *r = static_cast<const HfIncomingAudioRes *>(msg);
    hf->incomingAnswered = 1;
    hf->audioOption1 = r->audioOption1;
    hf->audioOption2 = r->audioOption2;
    hfToCm(cmBuildRfcScoRenegotiateReq(hf->link, hf->serverChannel, r->audioOption1, r->audioOption2));
}

// Columns: requests 0 to 18.
const Fn kReq[HF_CONN_STATES][HF_REQ_COUNT] = {
    // Activate
    {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    // ServiceSearch
    {N, N, rq_note_disconnect, N, rq_hold, rq_hold, rq_hold, rq_hold, rq_hold, N, N, N, rq_hold, rq_hold, N, N, N,
     N, N},
    // Connect
    {N, N, rq_note_disconnect, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    // Connected
    {N, N, rq_release, N, rq_audio, rq_accept, rq_volume, rq_volume, rq_at, rq_chld, N, N, rq_audio, rq_hang_up,
     rq_incoming_audio, N, N, N, N},
    // LowPower
    {N, N, rq_release_low_power, N, rq_wake, rq_wake, rq_wake, rq_wake, rq_wake, rq_wake, N, N, rq_wake, rq_wake,
     rq_incoming_audio, N, N, N, N},
};

#undef N

} // namespace

// Entry for connection-manager messages. The renegotiation offer is taken out before the range
// check and does not depend on the state; an empty slot ignores the message.
void hfConnCm(HfInstance *inst, void *msg)
{
    PrimType t = *static_cast<const PrimType *>(msg);
    if (t == CM_RFC_SCO_RENEGOTIATE_IND) {
        hfRenegotiateInd(inst, HF_ROLE_HF, msg);
        return;
    }
    if (t < CM_CANCEL_CONNECT_ABLE_CFM || t > CM_SDS_UNREGISTER_CFM || inst->hf->state >= HF_CONN_STATES)
        return;
    if (Fn fn = kCm[inst->hf->state][t - CM_CANCEL_CONNECT_ABLE_CFM])
        fn(inst, msg);
}

// Requests count from 0, so the type is the column itself and the upper bound is enough.
void hfConnRequest(HfInstance *inst, void *msg)
{
    PrimType t = *static_cast<const PrimType *>(msg);
    if (t >= HF_REQ_COUNT || inst->hf->state >= HF_CONN_STATES)
        return;
    if (Fn fn = kReq[inst->hf->state][t])
        fn(inst, msg);
}

// The defaults are set before the record is read, so they remain in force for attributes the phone
// does not supply.
void hfOutgoingSearchStart(HfInstance *inst)
{
    HfConnection *hf = inst->hf;
    hf->state = HF_ST_SERVICE_SEARCH;
    hf->origin = HF_ORIGIN_OUT;
    hf->setupPhase = 0;
    hf->agFeatures = HF_AG_FEATURES_DEFAULT;
    hf->agNetwork = 0;
}

// The record is back after a connection that ended without one. This is where the delayed
// disconnect report is sent; a failed registration is simply tried again.
void hfRecordAgainCfm(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    const CmSdsRegisterCfm *c = static_cast<const CmSdsRegisterCfm *>(msg);
    if (c->result != 0) {
        hfRegisterRecord(inst, HF_ROLE_HF);
        return;
    }
    hf->recordHandle = c->handle;
    hf->recordRegistered = 1;
    // Taken before hfRelisten, whose reset clears both the flag and the saved reason.
    uint8_t reason = hf->disconnectRequested ? 0 : hf->disconnectReason;
    hfRelisten(inst, HF_ROLE_HF);
    hfDisconnectInd(inst, HF_ROLE_HF, reason);
    hfStartSecondRecord(inst);
}
