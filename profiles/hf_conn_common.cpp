// What both connection machines share: resets, listening again, the
// reports to the application, the modem status and port negotiation, the
// acceptance of incoming audio and the audio reports.
#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "profiles/common_lib.h"
#include "profiles/hf_inst.h"
#include "profiles/hf_records.h"

namespace {

// The memory is zeroed, so a field the caller does not set reaches the application as 0.
template <typename T> T *up(PrimType type)
{
    T *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

} // namespace

// Puts the per-connection state back to idle but leaves the phone's address, the server channel
// and the record fields, which the next listen or reconnect still needs.
void hfConnReset(HfInstance *inst)
{
    HfConnection *hf = inst->hf;
    // A timer left running would fire into the next connection.
    if (hf->brsfTimer)
        sched_cancel_timer(hf->brsfTimer, nullptr, nullptr);
    hf->brsfTimer = TIMER_ID_NONE;
    hf->state = HF_ST_ACTIVATE;
    hf->link = HF_NONE8;
    hf->linkMode = HF_LINK_MODE_GONE;
    hf->scoHandle = HF_NO_SCO;
    hfAtChannelReset(hf->atChannel);
    hf->audioBusy = hf->audioWanted = hf->disconnectRequested = hf->origin = 0;
    hf->audioOption1 = hf->audioOption2 = hf->incomingAnswered = hf->acceptArmed = 0;
    hf->searchCancelled = hf->disconnectReason = 0;
    hf->agVersion = 0;
    pfree(hf->indicatorText);
    // Cleared after the free so that the next reset does not free the same text twice.
    hf->indicatorText = nullptr;
}

// Unlike the hands-free reset this leaves disconnectReason alone; the headset's cm_lost reads it
// after relistening.
void hsConnReset(HfInstance *inst)
{
    HsConnection *hs = inst->hs;
    hs->state = HS_ST_ACTIVATE;
    hs->link = HF_NONE8;
    hs->linkMode = HF_LINK_MODE_GONE;
    hs->scoHandle = HF_NO_SCO;
    hfAtChannelReset(hs->atChannel);
    hs->audioBusy = hs->audioWanted = hs->disconnectRequested = hs->origin = 0;
    hs->audioOption1 = hs->audioOption2 = hs->incomingAnswered = hs->acceptArmed = 0;
}

// The reset wipes origin, disconnectRequested and, for hands-free, disconnectReason. A caller that
// needs them for its report must read them first.
void hfRelisten(HfInstance *inst, uint8_t role)
{
    if (role == HF_ROLE_HF)
        hfConnReset(inst);
    else
        hsConnReset(inst);
    hfPostConnectAble(inst, role);
    // A deactivation held back for the set-up runs now that it is over.
    if (role == HF_ROLE_HF && inst->stopAfterSearch)
        hfPostRestore(inst);
}

// Throws away the requests saved for later, the AT commands still pending and a half-received
// line.
void hfDrop(HfInstance *inst)
{
    hfDrainQueue(&inst->saveQueue);
    // Draining also discards a deactivation waiting in the queue, so a fresh one is put back when
    // it is still owed.
    if (inst->stopAfterSearch)
        msgSaveQueuePut(&inst->saveQueue, HF_PRIM, hfBuildDeactivateReq());
    HfAtChannel *ch = inst->hf->atChannel;
    hfDrainQueue(&ch->pending);
    pfree(ch->rxBuffer);
    ch->rxBuffer = nullptr;
    ch->rxLength = 0;
}

void hfModemStatus(uint8_t link, uint8_t serverChannel)
{
    hfToCm(cmBuildControlReq(link, serverChannel, rfcModemStatusToSignals(10, 0), 0));
}

// A request value of 1 is answered with the default parameters; otherwise the indicated ones are
// returned unchanged.
void hfPortnegInd(void *msg)
{
    const CmPortnegInd *p = static_cast<const CmPortnegInd *>(msg);
    RfcPortParams params = p->portParams;
    if (p->request == 1)
        rfcPortParamsDefault(&params);
    hfToCm(cmBuildPortnegRes(p->serverChannel, p->linkId, &params));
}

void hfStatusInd(HfInstance *inst, uint8_t mode, uint8_t role)
{
    HfStatusInd *m = up<HfStatusInd>(HF_STATUS_IND);
    m->mode = mode;
    m->role = role;
    hfToApp(inst, m);
}

// Callers pass reason 0 for a disconnect the application asked for, and otherwise the link's
// result or a set-up code.
void hfDisconnectInd(HfInstance *inst, uint8_t role, uint8_t reason)
{
    HfDisconnectInd *m = up<HfDisconnectInd>(HF_DISCONNECT_IND);
    m->role = role;
    m->reason = reason;
    hfToApp(inst, m);
}

// The address comes from the connection named by role; any other role falls back to connectAddr.
void hfServiceConnectInd(HfInstance *inst, uint8_t result, uint8_t role)
{
    HfServiceConnectInd *m = up<HfServiceConnectInd>(HF_SERVICE_CONNECT_IND);
    m->result = result;
    m->role = role;
    if (role == HF_ROLE_HF) {
        m->features = inst->hf->agFeatures;
        m->network = inst->hf->agNetwork;
        std::memcpy(m->name, inst->hf->agName, sizeof m->name);
        // The copy takes the whole array without looking for its end, so the terminator is forced
        // in the last place.
        m->name[HF_SERVICE_NAME_MAX] = 0;
        m->addr = inst->hf->phoneAddr;
    } else if (role == HF_ROLE_HS) {
        std::strcpy(m->name, "Audio Gateway");
        m->addr = inst->hs->phoneAddr;
    } else {
        m->addr = inst->connectAddr;
    }
    hfToApp(inst, m);
}

// Lets the phone open audio. The hands-free parameters are worked out from the codec at each call,
// so arming again also picks up a codec change.
void hfArmAccept(HfInstance *inst, uint8_t role)
{
    uint8_t link, channel, *armed;
    HfAcceptParams p;
    if (role == HF_ROLE_HF) {
        link = inst->hf->link;
        channel = inst->hf->serverChannel;
        armed = &inst->hf->acceptArmed;
        p = hfIncomingAudioParams(inst->adpcmSupported, inst->hf->codec);
    } else {
        link = inst->hs->link;
        channel = inst->hs->serverChannel;
        armed = &inst->hs->acceptArmed;
        p = hsIncomingAudioParams;
    }
    // An accept that still stands is cancelled before it is replaced. The mark stays set until an
    // accept is answered, withdrawn or reset.
    if (*armed)
        hfToCm(cmBuildRfcScoAcceptCancelReq(hfQueue, link, channel));
    hfToCm(cmBuildRfcScoAcceptPrepareReq(hfQueue, link, channel, p.packetTypes, p.bandwidth, p.bandwidth,
                                         p.maxLatency, p.voiceSettings, p.retxEffort));
    *armed = 1;
}

// Sends the extended or the plain message according to extAudio. The handle is read from the
// connection, so callers update scoHandle first: an "off" then carries HF_NO_SCO.
void hfAudioReport(HfInstance *inst, uint8_t role, uint8_t on, uint8_t linkType, uint8_t scoIndex, bool fromCfm)
{
    uint16_t handle = role == HF_ROLE_HF ? inst->hf->scoHandle : inst->hs->scoHandle;
    uint8_t option1 = role == HF_ROLE_HF ? inst->hf->audioOption1 : inst->hs->audioOption1;
    if (inst->extAudio) {
        HfAudioExtInd *m = up<HfAudioExtInd>(HF_AUDIO_EXT_IND);
        m->audio = on;
        m->scoHandle = handle;
        m->connIndex = role;
        m->linkType = linkType;
        // With audio on, a confirm with index 2 gives 2, while a report without a confirm gives
        // the stored option1. With audio off the index is 0.
        m->scoIndex = !on ? 0 : fromCfm ? scoIndex : option1;
        hfToApp(inst, m);
        return;
    }
    HfAudioInd *m = up<HfAudioInd>(HF_AUDIO_IND);
    m->on = on;
    m->scoHandle = handle;
    m->role = role;
    m->linkType = linkType;
    hfToApp(inst, m);
}
