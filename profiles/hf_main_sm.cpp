// The hands-free manager's main machine: activation with the two service
// records, routing of requests by role and of the connection manager's
// traffic by server channel, the outgoing connect's search, deactivation,
// security levels and the controller's codec exchange.
#include <cstdlib>
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "profiles/hf_inst.h"
#include "profiles/hf_records.h"

namespace {

// Runs activation, operation and shutdown of the two hands-free roles as a table-driven state
// machine. hfMainRequest looks up application requests, and hfMainCm connection-manager messages,
// by inst->state and message type; an empty request slot drops the message. Activation goes step
// by step through confirmations: two server channels, then the two service records, then both
// listens. In Activated, traffic is handed to the connection machine of the role whose server
// channel matches. Shutdown stops the hands-free role first, then the headset, with hfRoleStopped
// called after each step to choose the next. Progress between messages lives in the shared
// instance, above all recordPending, the roleDone flags and the search flags.
typedef void (*ReqFn)(HfInstance *, void *);
typedef void (*CmFn)(HfInstance *, void *);

// Same value as an unassigned serverChannel, so a comparison between the two must rule it out
// first, as role_of_channel does.
constexpr uint8_t NO_CHANNEL = HF_NONE8;

// Confirmations that carry only a result (the cancelled listen).
struct ResultCfm {
    // Laid over the raw message, so the order and width of these two fields must match what the
    // sender built.
    PrimType type;
    uint8_t result;
};

// The server channel a connection-manager message belongs to.
uint8_t server_channel_of(const void *msg)
{
    // Every message begins with its PrimType, so the type can be read before the struct is known.
    // A type without a case yields NO_CHANNEL, and routing by channel then drops the message.
    switch (*static_cast<const PrimType *>(msg)) {
    case CM_CONNECT_CFM: return static_cast<const CmConnectCfm *>(msg)->serverChannel;
    case CM_CONNECT_ABLE_CFM: return static_cast<const CmConnectAbleCfm *>(msg)->serverChannel;
    case CM_DISCONNECT_IND: return static_cast<const CmDisconnectInd *>(msg)->serverChannel;
    case CM_RFC_SCO_CONNECT_CFM:
    case CM_RFC_SCO_ACCEPT_CONNECT_CFM: return static_cast<const CmRfcScoConnectCfm *>(msg)->serverChannel;
    case CM_RFC_SCO_DISCONNECT_IND: return static_cast<const CmRfcScoDisconnectInd *>(msg)->serverChannel;
    case CM_DATA_IND: return static_cast<const CmDataInd *>(msg)->serverChannel;
    case CM_DATA_CFM: return static_cast<const CmDataCfm *>(msg)->serverChannel;
    case CM_CONTROL_IND: return static_cast<const CmControlInd *>(msg)->serverChannel;
    case CM_RFC_MODE_CHANGE_IND: return static_cast<const CmRfcModeChangeInd *>(msg)->serverChannel;
    case CM_PORTNEG_IND: return static_cast<const CmPortnegInd *>(msg)->serverChannel;
    // No channel field is used here: the tag takes its place, so a release confirmation reaches a
    // role when its tag equals that role's server channel.
    case CM_SDC_RELEASE_CFM: return static_cast<const CmSdcReleaseCfm *>(msg)->tag;
    case CM_RFC_SCO_RENEGOTIATE_IND: return static_cast<const CmRfcScoRenegotiateInd *>(msg)->serverChannel;
    default: return NO_CHANNEL;
    }
}

// Covers fewer types than server_channel_of: those that the Deactivating handlers need for a
// release or a data response. A handler that needs the link of another type must add a case here,
// or it gets 0xFF.
uint8_t link_of(const void *msg)
{
    switch (*static_cast<const PrimType *>(msg)) {
    case CM_CONNECT_CFM: return static_cast<const CmConnectCfm *>(msg)->linkId;
    case CM_CONNECT_ABLE_CFM: return static_cast<const CmConnectAbleCfm *>(msg)->linkId;
    case CM_DISCONNECT_IND: return static_cast<const CmDisconnectInd *>(msg)->linkId;
    case CM_RFC_SCO_CONNECT_CFM:
    case CM_RFC_SCO_ACCEPT_CONNECT_CFM: return static_cast<const CmRfcScoConnectCfm *>(msg)->linkId;
    case CM_RFC_SCO_DISCONNECT_IND: return static_cast<const CmRfcScoDisconnectInd *>(msg)->linkId;
    case CM_DATA_IND: return static_cast<const CmDataInd *>(msg)->linkId;
    case CM_DATA_CFM: return static_cast<const CmDataCfm *>(msg)->linkId;
    default: return NO_CHANNEL;
    }
}

// 0 hands-free, 1 headset, 2 neither.
uint8_t role_of_channel(HfInstance *inst, uint8_t channel)
{
    // Before registration serverChannel may still be 0xFF. Without the NO_CHANNEL test a message
    // that carries no channel would then match the hands-free role.
    if (channel != NO_CHANNEL && channel == inst->hf->serverChannel)
        return HF_ROLE_HF;
    if (channel != NO_CHANNEL && channel == inst->hs->serverChannel)
        return HF_ROLE_HS;
    return HF_ROLE_NONE;
}

// Any role other than hands-free or headset falls through, so a request with a bad role is dropped
// without an answer.
void to_role(HfInstance *inst, uint8_t role, void *msg)
{
    if (role == HF_ROLE_HF)
        hfConnRequest(inst, msg);
    else if (role == HF_ROLE_HS)
        hsConnRequest(inst, msg);
}

// ---- requests ----------------------------------------------------------------------

void req_save(HfInstance *inst, void *)
{
    hfSaveCurrent(inst);
}

// Both records stand: both roles listen and the held requests are replayed.
void startListening(HfInstance *inst)
{
    // stopping_role and hfRoleStopped read these flags in the next deactivation. A leftover 1
    // would make it skip that role.
    inst->hf->roleDone = inst->hs->roleDone = 0;
    // Set before the restore is posted, so that a replayed connect request meets the Activated
    // row; the Idle row would hold it back again.
    inst->state = HF_MAIN_ACTIVATED;
    hfPostConnectAble(inst, HF_ROLE_HF);
    hfPostConnectAble(inst, HF_ROLE_HS);
    inst->hf->state = HF_ST_ACTIVATE;
    inst->hs->state = HS_ST_ACTIVATE;
    hfPostRestore(inst);
}

// Starts a chain that ends in startListening. If a record is missing, one registration is sent and
// the state stays Idle; cm_sds_register_idle then asks for the other record and begins listening
// once both stand.
void req_activate(HfInstance *inst, void *msg)
{
    const HfActivateReq *r = static_cast<const HfActivateReq *>(msg);
    hfConnReset(inst);
    hsConnReset(inst);
    inst->extAudio = r->type == HF_ACTIVATE_EXT_REQ;
    inst->appQueue = r->appQueue;
    inst->hf->ownFeatures = r->features;
    // Keeps the low byte: 0x10F becomes 0x0F. It goes into the headset record, so it must be set
    // before hfRegisterRecord builds that record.
    inst->hs->remoteVolume = (uint8_t)(r->headsetVolume & 0xFF);
    inst->stopAfterSearch = 0;
    inst->restoreFlag = 0;
    if (!inst->hf->recordRegistered) {
        hfRegisterRecord(inst, HF_ROLE_HF);
        return;
    }
    if (!inst->hs->recordRegistered) {
        hfRegisterRecord(inst, HF_ROLE_HS);
        return;
    }
    // Both records stand: straight to listening.
    startListening(inst);
}

// Begins with the hands-free role; the headset follows from hfRoleStopped. The message argument is
// unused, which lets hfMainCleanup call this with a message of another class.
void req_deactivate(HfInstance *inst, void *)
{
    HfConnection *hf = inst->hf;
    switch (hf->state) {
    case HF_ST_ACTIVATE:
        hfToCm(cmBuildCancelConnectAbleReq(hfQueue, hf->serverChannel));
        inst->state = HF_MAIN_DEACTIVATING;
        break;
    case HF_ST_SERVICE_SEARCH:
        // The running search is not cut off. The request is held back and the state stays
        // Activated, so the replay comes through this handler again after the search.
        hfSaveCurrent(inst);
        inst->stopAfterSearch = 1;
        break;
    case HF_ST_CONNECT:
        // Nothing is sent, because the pending connect's own confirmation moves things on:
        // de_connect_cfm releases a link that came up, or counts the role as stopped if it failed.
        inst->state = HF_MAIN_DEACTIVATING;
        break;
    default:
        inst->state = HF_MAIN_DEACTIVATING;
        // Without audio, the waiting audio accept is cancelled and the link released at once. With
        // audio up, the audio goes first, and de_sco releases the link when its disconnect
        // indication arrives.
        if (hf->scoHandle == HF_NO_SCO) {
            hfToCm(cmBuildRfcScoAcceptCancelReq(hfQueue, hf->link, hf->serverChannel));
            hfToCm(cmBuildReleaseReq(hf->link, hf->serverChannel));
        } else {
            hfToCm(cmBuildRfcScoDisconnectReq(hfQueue, hf->link, hf->serverChannel));
        }
        break;
    }
}

void req_disconnect(HfInstance *inst, void *msg)
{
    to_role(inst, (uint8_t)(static_cast<const HfDisconnectReq *>(msg)->role & 0xFF), msg);
}

void req_service_connect(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    // Precondition: the hands-free side must be in Activate. In any other state the handler logs
    // the state and ends the whole process.
    if (hf->state != HF_ST_ACTIVATE) {
        DLOGE("%s error: cur hfstate(%d) is not active, so err", "HfActivatedStateHfServiceConnectReq", hf->state);
        DLOGD("%s ExitProcess", "HfActivatedStateHfServiceConnectReq");
        exit(0);
    }
    // cm_search_cfm judges success by this count, so one left from an earlier search would look
    // like a find.
    hf->recordsFound = 0;
    // Kept apart from phoneAddr, which can change when a phone connects in. The later release and
    // the failure report must still name the phone that was searched.
    inst->connectAddr = static_cast<const HfServiceConnectReq *>(msg)->addr;
    hf->phoneAddr = inst->connectAddr;
    static const uint32_t kGateway[] = {0x111F};
    hfToCm(cmBuildSdcRfcSearchReq(hfQueue, inst->connectAddr, kGateway, 1, 0));
    inst->connectSearching = 1;
}

// Switching hands-free audio off goes straight to hfAudioClose, while switching it on goes through
// the connection machine. The headset machine gets both cases.
void req_audio_switch(HfInstance *inst, void *msg)
{
    const HfAudioSwitchReq *r = static_cast<const HfAudioSwitchReq *>(msg);
    if (r->role == HF_ROLE_HS)
        hsConnRequest(inst, msg);
    else if (r->role == HF_ROLE_HF) {
        if (r->on == 0)
            hfAudioClose(inst);
        else
            hfConnRequest(inst, msg);
    }
}

void req_role_byte(HfInstance *inst, void *msg)
{
    // 5, 6, 7 and 14 keep their role byte at the same place or after the gain.
    PrimType t = *static_cast<const PrimType *>(msg);
    uint8_t role = HF_ROLE_NONE;
    if (t == HF_ACCEPT_CALL_REQ)
        role = static_cast<const HfAcceptCallReq *>(msg)->role;
    else if (t == HF_INCOMING_AUDIO_RES)
        role = static_cast<const HfIncomingAudioRes *>(msg)->role;
    else
        role = static_cast<const HfVolumeReq *>(msg)->role;
    to_role(inst, role, msg);
}

void req_at_cmd(HfInstance *inst, void *msg)
{
    uint32_t role = static_cast<const HfAtCmdReq *>(msg)->role;
    // Compared at full width before the cast: a role of 256 would otherwise narrow to 0 and reach
    // the hands-free side.
    if (role <= HF_ROLE_HS)
        to_role(inst, (uint8_t)role, msg);
}

void req_to_hf(HfInstance *inst, void *msg)
{
    hfConnRequest(inst, msg);
}

void req_cops(HfInstance *inst, void *msg)
{
    const HfCopsSetReq *r = static_cast<const HfCopsSetReq *>(msg);
    // The command is posted to this task's own queue and handled later, so the step is already set
    // when it comes round.
    inst->hf->setupStep = HF_STEP_COPS_SET;
    sched_post_message(hfQueue, HF_PRIM, hfBuildCopsSetCmd(r->mode, r->format, r->role));
}

// Answers to the queue named in the request rather than appQueue, which req_activate sets, so it
// works in every main state. hfPostConnectAble reads the incoming level when it builds a listen;
// one already requested is not changed here.
void req_security(HfInstance *inst, void *msg)
{
    const HfSetSecurityReq *r = static_cast<const HfSetSecurityReq *>(msg);
    HfResultInd *cfm = static_cast<HfResultInd *>(sched_zalloc(sizeof(HfResultInd)));
    if (r->type == HF_SET_INCOMING_SECURITY_REQ) {
        cfm->type = HF_SET_INCOMING_SECURITY_CFM;
        cfm->result = scSecLevelToIncoming(&inst->incomingSecurity, (uint8_t)r->level, 0, SEC_LEVEL_DEFAULT_IN);
    } else {
        cfm->type = HF_SET_OUTGOING_SECURITY_CFM;
        cfm->result = scSecLevelToOutgoing(&inst->outgoingSecurity, (uint8_t)r->level, 0, SEC_LEVEL_DEFAULT_OUT);
    }
    sched_post_message(r->queue, HF_PRIM, cfm);
}

void req_codec(HfInstance *inst, void *msg)
{
    HfConnection *hf = inst->hf;
    hf->codec = static_cast<const HfSetC2CAudioCodecReq *>(msg)->codec;
    // A link without audio gets its accept armed again, after the new codec is stored. With audio
    // running or no link, the value is just kept.
    if (hf->scoHandle == HF_NO_SCO && hf->link != HF_NONE8)
        hfArmAccept(inst, HF_ROLE_HF);
}

void req_adpcm(HfInstance *inst, void *)
{
    // The sequence number travels with the command; hfVendorCfm takes an answer only if it carries
    // the same number.
    hfToCm(cmBuildVendorCommandReq(hfQueue, hfVendorGetAdpcmSupported(inst->vendorSeq)));
}

// Requests by main state; null drops.
const ReqFn kRequests[4][HF_REQ_COUNT] = {
    // Init
    {req_save, req_save, req_save, req_save, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, req_cops,
     req_save, nullptr, nullptr, nullptr, req_security, req_security, nullptr, req_adpcm},
    // Idle
    {req_save, req_activate, nullptr, req_save, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, req_cops,
     req_activate, nullptr, nullptr, nullptr, req_security, req_security, nullptr, req_adpcm},
    // Activated
    {req_deactivate, nullptr, req_disconnect, req_service_connect, req_audio_switch, req_role_byte, req_role_byte,
     req_role_byte, req_at_cmd, req_to_hf, req_cops, nullptr, req_audio_switch, req_to_hf, req_role_byte,
     req_security, req_security, req_codec, req_adpcm},
    // Deactivating
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, req_cops, nullptr,
     nullptr, nullptr, nullptr, req_security, req_security, nullptr, req_adpcm},
};

// ---- connection-manager traffic in Init and Idle ----------------------------------------

void cm_register_cfm(HfInstance *inst, void *msg)
{
    const CmRegisterCfm *c = static_cast<const CmRegisterCfm *>(msg);
    // The two confirmations are told apart by order: while the hands-free channel is unset, the
    // answer belongs to it and the headset channel is requested next. The second answer completes
    // Init.
    if (inst->hf->serverChannel == HF_NONE8) {
        inst->hf->serverChannel = c->serverChannel;
        static const uint32_t kHeadsetGateway[] = {0x1112};
        hfToCm(cmBuildRegisterReq(hfQueue, kHeadsetGateway, 1));
        return;
    }
    inst->hs->serverChannel = c->serverChannel;
    hfPostRestore(inst);
    inst->state = HF_MAIN_IDLE;
}

void cm_sds_register_idle(HfInstance *inst, void *msg)
{
    const CmSdsRegisterCfm *c = static_cast<const CmSdsRegisterCfm *>(msg);
    // recordPending has to be cleared before the retry, because hfRegisterRecord refuses to send
    // while it is set. A hands-free handle of 0 means that record is still missing and is tried
    // again; otherwise the headset's is.
    if (c->result != 0) {
        inst->recordPending = HF_RECORD_NONE_PENDING;
        hfRegisterRecord(inst, inst->hf->recordHandle ? HF_ROLE_HS : HF_ROLE_HF);
        return;
    }
    // The confirmation does not say whose record it is; recordPending, set when the request went
    // out, supplies the role.
    if (inst->recordPending == HF_ROLE_HF) {
        inst->hf->recordHandle = c->handle;
        inst->hf->recordRegistered = 1;
    } else if (inst->recordPending == HF_ROLE_HS) {
        inst->hs->recordHandle = c->handle;
        inst->hs->recordRegistered = 1;
    }
    inst->recordPending = HF_RECORD_NONE_PENDING;
    inst->secondRecordWaiting = 0;
    if (!inst->hs->recordRegistered) {
        hfRegisterRecord(inst, HF_ROLE_HS);
        return;
    }
    if (!inst->hf->recordRegistered) {
        hfRegisterRecord(inst, HF_ROLE_HF);
        return;
    }
    startListening(inst);
}

void cm_init_sds_register(HfInstance *inst, void *msg)
{
    // Init and Idle share one table, so the state is checked here: a record confirmation counts in
    // Idle alone.
    if (inst->state == HF_MAIN_IDLE)
        cm_sds_register_idle(inst, msg);
}

// ---- Activated ------------------------------------------------------------------------

void cm_by_channel(HfInstance *inst, void *msg)
{
    uint8_t role = role_of_channel(inst, server_channel_of(msg));
    if (role == HF_ROLE_HF)
        hfConnCm(inst, msg);
    else if (role == HF_ROLE_HS)
        hsConnCm(inst, msg);
}

// The cancelled listen carries no channel: it belongs to the role that is
// connecting out.
void cm_cancel_able_cfm(HfInstance *inst, void *msg)
{
    uint8_t s = inst->hf->state;
    if (s == HF_ST_SERVICE_SEARCH || s == HF_ST_CONNECT)
        hfConnCm(inst, msg);
    else if (inst->hs->state == HS_ST_CONNECT)
        hsConnCm(inst, msg);
}

void cm_sds_register_activated(HfInstance *inst, void *msg)
{
    uint8_t role = inst->recordPending;
    // Freed before the role's handler runs, so that a registration started from there is sent
    // instead of being marked as waiting.
    inst->recordPending = HF_RECORD_NONE_PENDING;
    if (role == HF_ROLE_HF)
        hfRecordAgainCfm(inst, msg);
    else if (role == HF_ROLE_HS)
        hsRecordAgainCfm(inst, msg);
}

void cm_sds_unregister_activated(HfInstance *inst, void *msg)
{
    const CmSdsUnregisterCfm *c = static_cast<const CmSdsUnregisterCfm *>(msg);
    // Matches the headset's handle alone; a confirmation for another handle is dropped in this
    // state.
    if (c->handle == inst->hs->recordHandle)
        hsConnCm(inst, msg);
}

// The phone connected in while our own search ran: that connection wins.
bool incoming_busy(HfInstance *inst)
{
    return inst->hf->state != HF_ST_ACTIVATE && inst->hf->origin == HF_ORIGIN_IN;
}

void cm_search_ind(HfInstance *inst, void *msg)
{
    const CmSdcSearchInd *m = static_cast<const CmSdcSearchInd *>(msg);
    if (m->tag == HF_SEARCH_TAG_INCOMING) {
        hfConnCm(inst, msg);
        return;
    }
    // The connection records now describe the phone that connected in. Storing a search result
    // would overwrite its address and gateway record handle.
    if (incoming_busy(inst))
        return;
    // A result with no handle list or a count of 0 gives handle 0 instead of reading past the
    // list.
    uint32_t first = (m->handles && m->count) ? m->handles[0] : 0;
    if (m->uuid == 0x1112) {
        inst->hs->phoneAddr = m->addr;
        inst->hs->recordsFound = m->count;
        inst->hs->agRecordHandle = first;
    } else if (m->uuid == 0x111F) {
        inst->hf->phoneAddr = m->addr;
        inst->hf->recordsFound = m->count;
        inst->hf->agRecordHandle = first;
    }
}

// Decides how the outgoing search goes on. With a gateway record found, the set-up starts and the
// first attribute is requested; with none, the search is closed and cm_close_ind handles the
// outcome.
void cm_search_cfm(HfInstance *inst, void *msg)
{
    const CmSdcSearchCfm *m = static_cast<const CmSdcSearchCfm *>(msg);
    HfConnection *hf = inst->hf;
    if (m->tag == HF_SEARCH_TAG_INCOMING) {
        hfConnCm(inst, msg);
        return;
    }
    // The search is dropped in favour of the incoming connection. searchAbandoned makes
    // cm_close_ind release it quietly, even if that connection has ended by then.
    if (incoming_busy(inst)) {
        inst->connectSearching = 0;
        inst->searchAbandoned = 1;
        hfToCm(cmBuildSdcCloseReq(hfQueue));
        return;
    }
    if (hf->recordsFound) {
        hfOutgoingSearchStart(inst);
        // Checked after hfOutgoingSearchStart: a disconnect or cancel leaves connectSearching set
        // and no attribute is requested.
        if (!hf->disconnectRequested && !hf->searchCancelled) {
            inst->connectSearching = 0;
            hfAskAttribute(inst, 0x0311);
        }
        return;
    }
    hf->recordsFound = 0;
    hfToCm(cmBuildSdcCloseReq(hfQueue));
}

// The order of the tests matters: an abandoned search is released without telling the application,
// then a failed one is reported, and what remains belongs to a connection machine. Testing for
// failure first would report a failed connect although the phone is already connected.
void cm_close_ind(HfInstance *inst, void *msg)
{
    const CmSdcCloseInd *m = static_cast<const CmSdcCloseInd *>(msg);
    // The flag covers a search whose confirmation was already handled. The second test covers a
    // search that closes before any confirmation, while the incoming connection is up.
    if (m->tag != HF_SEARCH_TAG_INCOMING && (inst->searchAbandoned || (m->tag == 0 && incoming_busy(inst)))) {
        inst->searchAbandoned = 0;
        inst->connectSearching = 0;
        hfToCm(cmBuildSdcReleaseReq(hfQueue, inst->connectAddr, 0));
        return;
    }
    if (m->result != CM_SDC_CLOSE_DONE && m->tag == 0) {
        DLOGD("%s #%d SDC_SEARCH_FAILED", "HfActivatedStateCmSdcCloseIndHandler", 679);
        inst->connectSearching = 0;
        HfServiceConnectInd *ind = static_cast<HfServiceConnectInd *>(sched_zalloc(sizeof(HfServiceConnectInd)));
        ind->type = HF_SERVICE_CONNECT_IND;
        ind->result = HF_CONNECT_SEARCH_FAILED;
        ind->addr = inst->connectAddr;
        // No role took part yet, so the report carries HF_ROLE_NONE and the address that was
        // searched.
        ind->role = HF_ROLE_NONE;
        hfToApp(inst, ind);
        hfToCm(cmBuildSdcReleaseReq(hfQueue, inst->connectAddr, 0));
        return;
    }
    if (m->result == CM_SDC_CLOSE_DONE && m->tag != HF_SEARCH_TAG_INCOMING && inst->connectSearching &&
        !inst->hf->recordsFound) {
        // Unreachable while the search asks for the gateway alone.
        inst->connectSearching = 0;
        inst->hs->state = HS_ST_CONNECT;
        hsSearchClosed(inst, msg);
        return;
    }
    hfConnCm(inst, msg);
}

void cm_attr_value(HfInstance *inst, void *msg)
{
    hfConnCm(inst, msg);
}

// ---- Deactivating ----------------------------------------------------------------------

uint8_t stopping_role(HfInstance *inst)
{
    // The roles stop one after the other, hands-free first, so its roleDone flag tells whose
    // cancelled listen this is; the confirmation itself names no role.
    return inst->hf->roleDone ? HF_ROLE_HS : HF_ROLE_HF;
}

// Result 0 means the listen is gone and the role can go on to its record. On another result the
// role is not counted as stopped here.
void de_cancel_able_cfm(HfInstance *inst, void *msg)
{
    if (static_cast<const ResultCfm *>(msg)->result == 0)
        hfRoleStopped(inst, stopping_role(inst));
}

// A link that comes up during shutdown is released at once, and its disconnect indication then
// ends the role. A failed attempt leaves nothing to release, so the role ends here.
void de_connect_cfm(HfInstance *inst, void *msg)
{
    const CmConnectAbleCfm *c = static_cast<const CmConnectAbleCfm *>(msg);
    // Two views of one message: only the one that matches the type has its result read.
    const CmConnectCfm *cc = static_cast<const CmConnectCfm *>(msg);
    bool isCfm = c->type == CM_CONNECT_CFM;
    uint8_t result = isCfm ? cc->result : c->result;
    uint8_t role = role_of_channel(inst, server_channel_of(msg));
    if (result == 0) {
        hfToCm(cmBuildReleaseReq(link_of(msg), server_channel_of(msg)));
        return;
    }
    if (role != HF_ROLE_NONE)
        hfRoleStopped(inst, role);
}

void de_disconnect_ind(HfInstance *inst, void *msg)
{
    const CmDisconnectInd *d = static_cast<const CmDisconnectInd *>(msg);
    // With this result the role does not count as stopped: the release is sent again and the next
    // disconnect indication decides.
    if (d->result == 21) {
        hfToCm(cmBuildReleaseReq(d->linkId, d->serverChannel));
        return;
    }
    uint8_t role = role_of_channel(inst, d->serverChannel);
    if (role == HF_ROLE_HF) {
        // Link and audio handle are cleared before hfRoleStopped, which may reset the instance or
        // report the end to the application.
        inst->hf->link = HF_NONE8;
        inst->hf->scoHandle = HF_NO_SCO;
    } else if (role == HF_ROLE_HS) {
        inst->hs->link = HF_NONE8;
        inst->hs->scoHandle = HF_NO_SCO;
    }
    if (role != HF_ROLE_NONE)
        hfRoleStopped(inst, role);
}

// Audio comes down before the link. Audio that connects during shutdown is disconnected first, and
// its disconnect indication returns here and sends the release. A failed audio connect goes
// straight to the release.
void de_sco(HfInstance *inst, void *msg)
{
    PrimType t = *static_cast<const PrimType *>(msg);
    uint8_t ch = server_channel_of(msg), link = link_of(msg);
    if (t == CM_RFC_SCO_DISCONNECT_IND) {
        hfToCm(cmBuildReleaseReq(link, ch));
        return;
    }
    const CmRfcScoConnectCfm *c = static_cast<const CmRfcScoConnectCfm *>(msg);
    if (c->result == 0)
        hfToCm(cmBuildRfcScoDisconnectReq(hfQueue, link, ch));
    else
        hfToCm(cmBuildReleaseReq(link, ch));
}

void de_data(HfInstance *inst, void *msg)
{
    uint8_t ch = server_channel_of(msg), link = link_of(msg);
    // Incoming data is discarded but still answered with a data response; a data confirmation
    // needs none.
    if (*static_cast<const PrimType *>(msg) == CM_DATA_IND)
        hfToCm(cmBuildDataRes(link, ch));
    if (role_of_channel(inst, ch) == HF_ROLE_HS && inst->hs->state == HS_ST_CONNECT)
        hfToCm(cmBuildReleaseReq(link, ch));
}

// Stands for both a finished search and an arriving attribute value, so any progress of the search
// leads to its close and on to de_close_ind.
void de_close_search(HfInstance *, void *)
{
    hfToCm(cmBuildSdcCloseReq(hfQueue));
}

void de_close_ind(HfInstance *inst, void *)
{
    hfToCm(cmBuildSdcReleaseReq(hfQueue, inst->connectAddr, 0));
    HfConnection *hf = inst->hf;
    // An outgoing search has no link yet, so the role is stopped directly. For an incoming
    // connection the link is up: it is released, and its disconnect indication stops the role.
    if (hf->state == HF_ST_SERVICE_SEARCH) {
        if (hf->origin == HF_ORIGIN_OUT) {
            hf->state = HF_ST_ACTIVATE;
            hfRoleStopped(inst, HF_ROLE_HF);
        } else {
            hfToCm(cmBuildReleaseReq(hf->link, hf->serverChannel));
        }
    } else if (inst->hs->state == HS_ST_CONNECT) {
        hfToCm(cmBuildCancelConnectAbleReq(hfQueue, inst->hs->serverChannel));
    } else {
        hfRoleStopped(inst, HF_ROLE_HF);
    }
}

void de_unregister_cfm(HfInstance *inst, void *msg)
{
    const CmSdsUnregisterCfm *c = static_cast<const CmSdsUnregisterCfm *>(msg);
    // The registered flag is tested along with the handle, so a second confirmation for a record
    // already removed matches no role and is ignored.
    uint8_t role = c->handle == inst->hf->recordHandle && inst->hf->recordRegistered ? HF_ROLE_HF
                   : c->handle == inst->hs->recordHandle && inst->hs->recordRegistered ? HF_ROLE_HS
                                                                                       : HF_ROLE_NONE;
    if (role == HF_ROLE_NONE)
        return;
    // Counts failures alone, since a success short-circuits the test. With a limit of 3, the first
    // and second failures send the request again and the third gives up, so three requests go out
    // in all. After giving up, recordRegistered stays 1 and the next activation uses the record as
    // it stands.
    if (c->result != 0 && ++inst->unregisterTries < HF_UNREGISTER_TRIES) {
        hfToCm(cmBuildSdsUnregisterReq(hfQueue, c->handle));
        return;
    }
    if (c->result == 0) {
        if (role == HF_ROLE_HF)
            inst->hf->recordRegistered = 0;
        else
            inst->hs->recordRegistered = 0;
    }
    // Removed, or given up on: the role is done either way.
    if (role == HF_ROLE_HF)
        inst->hf->roleDone = 1;
    else
        inst->hs->roleDone = 1;
    // HF_ROLE_NONE skips the record step and goes straight to choosing what comes next. Passing
    // the role would unregister again after a failure that was given up on.
    hfRoleStopped(inst, HF_ROLE_NONE);
}

// Called from the end of hfMainCm for Activated as well as Deactivating.
void de_renegotiate(HfInstance *inst, void *msg)
{
    cm_by_channel(inst, msg);
}

// One slot for each message type from CM_UPSTREAM_FIRST to CM_SDS_UNREGISTER_CFM, both included.
#define CM_TABLE_SIZE (CM_SDS_UNREGISTER_CFM - CM_UPSTREAM_FIRST + 1)

// Entries are placed by type minus CM_UPSTREAM_FIRST. One left out shifts those after it, and the
// compiler fills the end with null without complaint.
const CmFn kCmInitIdle[CM_TABLE_SIZE] = {
    nullptr, nullptr, nullptr, cm_register_cfm, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, cm_init_sds_register,
    nullptr,
};

const CmFn kCmActivated[CM_TABLE_SIZE] = {
    cm_cancel_able_cfm, cm_by_channel, cm_by_channel, nullptr,       cm_by_channel,
    cm_by_channel,      cm_by_channel, cm_by_channel, cm_by_channel, cm_by_channel,
    cm_by_channel,      cm_by_channel, cm_by_channel, nullptr,       cm_search_ind,
    cm_search_cfm,      nullptr,       nullptr,       cm_attr_value, cm_close_ind,
    cm_by_channel,      cm_sds_register_activated,    cm_sds_unregister_activated,
};

const CmFn kCmDeactivating[CM_TABLE_SIZE] = {
    de_cancel_able_cfm, de_connect_cfm, de_connect_cfm,  nullptr,     de_disconnect_ind, de_sco,
    de_sco,             de_sco,         de_data,         de_data,     nullptr,           nullptr,
    nullptr,            nullptr,        nullptr,         de_close_search, nullptr,       nullptr,
    de_close_search,    de_close_ind,   nullptr,         nullptr,     de_unregister_cfm,
};

// Indexed by main state, so the order must follow the HF_MAIN_ values 0 to 3.
const CmFn *const kCmTables[4] = {kCmInitIdle, kCmInitIdle, kCmActivated, kCmDeactivating};

} // namespace

// ---- records and listening --------------------------------------------------------------

void hfRegisterRecord(HfInstance *inst, uint8_t role)
{
    // One registration at a time, because the confirmation is matched by recordPending. A further
    // request leaves just a flag, without its role; hfStartSecondRecord works out the role from
    // what is still unregistered.
    if (inst->recordPending != HF_RECORD_NONE_PENDING) {
        inst->secondRecordWaiting = 1;
        return;
    }
    inst->recordPending = role;
    uint8_t *record;
    uint16_t length;
    if (role == HF_ROLE_HF) {
        record = hfRecordBuild(inst->hf->serverChannel, inst->hf->ownFeatures);
        length = HF_RECORD_LENGTH;
    } else {
        record = hsRecordBuild(inst->hs->serverChannel, inst->hs->remoteVolume);
        length = HS_RECORD_LENGTH;
    }
    hfToCm(cmBuildSdsRegisterReq(hfQueue, record, length));
}

void hfStartSecondRecord(HfInstance *inst)
{
    if (!inst->secondRecordWaiting)
        return;
    // Cleared first, as hfRegisterRecord sets it again if a registration is still pending.
    inst->secondRecordWaiting = 0;
    if (!inst->hf->recordRegistered)
        hfRegisterRecord(inst, HF_ROLE_HF);
    else if (!inst->hs->recordRegistered)
        hfRegisterRecord(inst, HF_ROLE_HS);
}

// Takes channel and security level from the instance at this moment, so the server channels must
// have been assigned before.
void hfPostConnectAble(HfInstance *inst, uint8_t role)
{
    if (role == HF_ROLE_HF)
        hfToCm(cmBuildConnectAbleReq(hfQueue, 0x200408, 0, HF_MAX_FRAME, inst->hf->serverChannel,
                                     inst->incomingSecurity, 0x111E));
    else
        hfToCm(cmBuildConnectAbleReq(hfQueue, 0x200404, 0, HF_MAX_FRAME, inst->hs->serverChannel,
                                     inst->incomingSecurity, 0x1108));
}

// ---- deactivation ---------------------------------------------------------------------

void hfStopHs(HfInstance *inst)
{
    HsConnection *hs = inst->hs;
    // Needed when hfMainCleanup comes here straight from Activated: the confirmations of the
    // requests below must reach the Deactivating table.
    inst->state = HF_MAIN_DEACTIVATING;
    switch (hs->state) {
    case HS_ST_ACTIVATE:
        hfToCm(cmBuildCancelConnectAbleReq(hfQueue, hs->serverChannel));
        break;
    case HS_ST_CONNECTED_AUDIO:
        // Only the audio is taken down here; de_sco sends the release once it has gone.
        hfToCm(cmBuildRfcScoDisconnectReq(hfQueue, hs->link, hs->serverChannel));
        break;
    case HS_ST_CONNECTED:
        hfToCm(cmBuildRfcScoAcceptCancelReq(hfQueue, hs->link, hs->serverChannel));
        hfToCm(cmBuildReleaseReq(hs->link, hs->serverChannel));
        break;
    case HS_ST_LOW_POWER:
        hfToCm(cmBuildReleaseReq(hs->link, hs->serverChannel));
        break;
    default: // Connect: its own end comes first
        break;
    }
}

// A role whose link and listening are gone: its record goes, then the
// other role is stopped, and with both done the deactivation ends.
void hfRoleStopped(HfInstance *inst, uint8_t role)
{
    if (role == HF_ROLE_HF || role == HF_ROLE_HS) {
        bool registered = role == HF_ROLE_HF ? inst->hf->recordRegistered : inst->hs->recordRegistered;
        uint32_t handle = role == HF_ROLE_HF ? inst->hf->recordHandle : inst->hs->recordHandle;
        if (role == HF_ROLE_HF)
            inst->hf->state = HF_ST_ACTIVATE;
        else
            inst->hs->state = HS_ST_ACTIVATE;
        if (registered) {
            // Each role gets its own full number of tries.
            inst->unregisterTries = 0;
            hfToCm(cmBuildSdsUnregisterReq(hfQueue, handle));
            return;
        }
        if (role == HF_ROLE_HF)
            inst->hf->roleDone = 1;
        else
            inst->hs->roleDone = 1;
    }
    if (inst->hf->roleDone && !inst->hs->roleDone) {
        hfStopHs(inst);
        return;
    }
    if (!inst->hf->roleDone || !inst->hs->roleDone)
        return;
    inst->state = HF_MAIN_IDLE;
    // During a clean-up the instance is reset and no deactivation confirmation is sent.
    if (inst->cleanupPending) {
        hfResetInstance(inst);
        return;
    }
    HfTypeOnly *cfm = static_cast<HfTypeOnly *>(sched_zalloc(sizeof(HfTypeOnly)));
    cfm->type = HF_DEACTIVATE_CFM;
    hfToApp(inst, cfm);
}

void hfMainCleanup(HfInstance *inst)
{
    if (inst->state == HF_MAIN_DEACTIVATING)
        return; // the instance is reset when both roles are done
    // In Init or Idle no role is active, so there is nothing to wind down first.
    if (inst->state != HF_MAIN_ACTIVATED) {
        hfResetInstance(inst);
        return;
    }
    if (inst->hf->state == HF_ST_SERVICE_SEARCH) {
        // Stopped once the set-up ends, as a held-back deactivation would be.
        msgSaveQueuePut(&inst->saveQueue, HF_PRIM, hfBuildDeactivateReq());
        inst->stopAfterSearch = 1;
    } else if (inst->hf->state != HF_ST_ACTIVATE) {
        req_deactivate(inst, inst->curMsg);
    } else if (inst->hs->state != HS_ST_ACTIVATE) {
        // Marks the hands-free role done without stopping it, so that the headset's end completes
        // the deactivation.
        inst->hf->roleDone = 1;
        hfStopHs(inst);
    } else {
        hfResetInstance(inst);
    }
}

// ---- intake ------------------------------------------------------------------------------

void hfMainRequest(HfInstance *inst, void *msg)
{
    PrimType t = *static_cast<const PrimType *>(msg);
    // Both values index kRequests, so the bounds must be checked before the lookup.
    if (t >= HF_REQ_COUNT || inst->state > HF_MAIN_DEACTIVATING)
        return;
    if (ReqFn fn = kRequests[inst->state][t])
        fn(inst, msg);
}

void hfMainCm(HfInstance *inst, void *msg)
{
    PrimType t = *static_cast<const PrimType *>(msg);
    if (t >= CM_UPSTREAM_FIRST && t <= CM_SDS_UNREGISTER_CFM && inst->state <= HF_MAIN_DEACTIVATING) {
        // An empty slot does not end the handling: the type still gets tried against the vendor
        // and renegotiation cases below.
        if (CmFn fn = kCmTables[inst->state][t - CM_UPSTREAM_FIRST]) {
            fn(inst, msg);
            return;
        }
    }
    if (t == CM_VENDOR_COMMAND_CFM)
        hfVendorCfm(inst, msg);
    else if (t == CM_RFC_SCO_RENEGOTIATE_IND &&
             (inst->state == HF_MAIN_ACTIVATED || inst->state == HF_MAIN_DEACTIVATING))
        de_renegotiate(inst, msg);
}

// ---- controller codec exchange ---------------------------------------------------------------

void hfVendorCfm(HfInstance *inst, void *msg)
{
    const CmVendorCommandCfm *c = static_cast<const CmVendorCommandCfm *>(msg);
    // A short or missing answer reads as zeros.
    uint16_t words[6] = {0, 0, 0, 0, 0, 0};
    // Copies at most the 12 bytes of words, whatever length is reported. An answer of 5 bytes
    // fills words 0 and 1 and one byte of word 2; the rest stays 0.
    if (c->data && c->length)
        std::memcpy(words, c->data, c->length < sizeof words ? c->length : sizeof words);
    uint16_t seq = words[2], variable = words[3], status = words[4], first = words[5];
    // A failed or mismatched answer is dropped without a report, and vendorSeq keeps its value.
    if (status != 0 || seq != inst->vendorSeq)
        return;
    if (variable == HF_VND_VAR_CODEC) {
        HfSetC2CAudioCodecInd *ind = static_cast<HfSetC2CAudioCodecInd *>(sched_zalloc(sizeof(HfSetC2CAudioCodecInd)));
        ind->type = HF_SET_C2C_AUDIO_CODEC_IND;
        ind->one = 1;
        // Reports the codec stored by req_codec, not a value from the answer.
        ind->codec = inst->hf->codec;
        inst->vendorSeq++;
        hfToApp(inst, ind);
    } else if (variable == HF_VND_VAR_ADPCM_SUPPORTED) {
        // Moving on means a repeat of the same answer is ignored: with vendorSeq 4, the answer
        // carrying 4 is taken and the number becomes 5, so a second 4 no longer matches. An answer
        // for an unknown variable leaves the number alone.
        inst->vendorSeq++;
        inst->adpcmSupported = first != 0;
        HfResultInd *ind = static_cast<HfResultInd *>(sched_zalloc(sizeof(HfResultInd)));
        ind->type = HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND;
        ind->result = inst->adpcmSupported;
        hfToApp(inst, ind);
    }
}
