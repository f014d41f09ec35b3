// The controller's synchronous-connection events: an offered SCO/eSCO link
// (accepted by the device manager itself for its first registered user), the set-up result, link
// changes, disconnection, and failed commands. Every link that comes up or
// fails or goes down is also told to the hands-free application.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/stack_hooks.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_sync_internal.h"

namespace {

// What the device manager accepts an offered link with.
const uint32_t kAcceptBandwidth = 8000;
const uint16_t kAcceptVoiceSetting = 0x0060;
const uint16_t kEscoLatency = 10;
const uint8_t kEscoEffort = 0xFF;
const uint16_t kEscoPacketTypes = 0x038F;
const uint16_t kScoLatency = 5;
const uint8_t kScoEffort = 0;
const uint16_t kScoPacketTypes = 0x03C7;
const uint32_t kSlotsPerSecondOfBytes = 1600; // bytes per interval x 1600 / interval = bytes per second

void retry_acl_modes(const BdAddr *addr)
{
    // Run after a synchronous record is dropped. The address must be a copy taken before the drop,
    // because the record it came from may be gone.
    dmAclEngine(dmAclFindConnected(addr));
}

void fill_link_params(DmSyncConnectCfm *c, uint8_t status, const DmSyncRecord *s, const HciEvSyncConnComplete *ev)
{
    c->status = status;
    // The handle comes from the record and the link figures from the event, so the caller must
    // store the new handle first.
    c->handle = s->handle;
    deviceAddrCopy(&c->addr, &s->addr);
    c->linkType = ev->linkType;
    c->txInterval = ev->txInterval;
    c->retransWindow = ev->retransWindow;
    c->rxPacketLength = ev->rxPacketLen;
    c->txPacketLength = ev->txPacketLen;
    c->airMode = ev->airMode;
}

void renegotiate_answer(DmSyncRecord *s, PrimType type, uint8_t status)
{
    // The confirmation and the indication share one structure; only the type tells the owner
    // whether it had asked for the change.
    DmSyncRenegotiateCfm *c = primNew<DmSyncRenegotiateCfm>(type);
    c->status = status;
    c->handle = s->handle;
    dmSyncSendOwner(s, c);
}

DmSyncOfferArmedFn offerArmed = nullptr;

} // namespace

void dmSyncSetOfferArmed(DmSyncOfferArmedFn fn)
{
    offerArmed = fn;
}

void dm_sync_hci_conn_request(const HciEvConnRequest *ev)
{
    DmSyncRecord *s = dmSyncNew(&ev->addr, 1);
    // Without a record the offer is refused at once, so the remote side is not left waiting for an
    // answer.
    if (!s) {
        DLOGE("%s NULL == p_sync: Send_HCI_Reject_Connection\n", __func__);
        dmHciRejectConnection(&ev->addr, DM_SYNC_REASON_DEFAULT);
        return;
    }
    s->esco = (ev->linkType == DM_SYNC_LINK_ESCO) ? 1 : 0;
    // The offer goes to the users only if there is a registered user, the record has no owner yet
    // and the hook says a profile is armed. The hook is tested for null before it is called.
    if (dmSyncRegistrations && s->user == QUEUE_ID_NONE && offerArmed && offerArmed(&ev->addr)) {
        // A profile waits for this offer: the users answer it.
        DLOGD("%s offered to the users\n", __func__);
        // No accept command has gone out yet; the direct path below sets this to 1 just before
        // sending its own.
        s->setupSent = 0;
        dmSyncOfferNext(s);
        return;
    }
    // Accepted without asking, but the link still belongs to the first
    // registered user: its completion and later events go there.
    if (dmSyncRegistrations && s->user == QUEUE_ID_NONE) {
        // Without an owner, later changes to the link would be skipped and a failed set-up would
        // not be reported.
        s->user = dmSyncRegistrations->user;
        s->context = dmSyncRegistrations->context;
        s->hasUser = 1;
    }
    s->txBandwidth = kAcceptBandwidth;
    s->rxBandwidth = kAcceptBandwidth;
    s->voiceSetting = kAcceptVoiceSetting;
    if (s->esco) {
        DLOGD("%s ESCO\n", __func__);
        s->maxLatency = kEscoLatency;
        s->retxEffort = kEscoEffort;
        s->packetTypes = kEscoPacketTypes;
    } else {
        DLOGD("%s SCO\n", __func__);
        s->maxLatency = kScoLatency;
        s->retxEffort = kScoEffort;
        s->packetTypes = kScoPacketTypes;
    }
    s->setupSent = 1;
    dmHciAcceptSync(&ev->addr, s->txBandwidth, s->rxBandwidth, s->maxLatency, s->voiceSetting, s->retxEffort,
                    s->packetTypes);
}

void dm_sync_hci_connect_complete(const HciEvSyncConnComplete *ev)
{
    if (ev->status != DM_STATUS_SUCCESS) {
        dm_sync_hci_connect_failed(ev->status, &ev->addr);
        return;
    }
    // Found by address, since the handle becomes known only with this event.
    DmSyncRecord *s = dmSyncFindSettingUp(&ev->addr);
    if (!s) {
        DLOGE("%s error: %s,p_sync==NULL\n", __func__, __func__);
        return;
    }
    s->handle = ev->handle;
    s->esco = (ev->linkType == DM_SYNC_LINK_ESCO) ? 1 : 0;
    if (s->esco) {
        // The interval is the divisor below, so zero stops the system here instead of dividing by
        // it.
        if (ev->txInterval == 0)
            sched_panic(PANIC_SYNC_CONNECTION);
        // Bytes per interval become bytes per second: 60 bytes every 12 slots give 60 x 1600 / 12
        // = 8000. Both directions use the one interval the event carries. A SCO link keeps the
        // bandwidths it was set up with.
        s->txBandwidth = (uint32_t)ev->txPacketLen * kSlotsPerSecondOfBytes / ev->txInterval;
        s->rxBandwidth = (uint32_t)ev->rxPacketLen * kSlotsPerSecondOfBytes / ev->txInterval;
    }
    dmConnectionOpenedHook(s->handle);
    dmSyncAudioInd(1, s->handle, ev->linkType);
    DLOGD("%s put hf audio on HF_AUDIO_EXT_IND_T\n", __func__);
    // The side that asked for the link gets a confirmation, an accepted offer an indication; both
    // carry the same structure.
    PrimType type = s->incoming ? DM_SYNC_CONNECT_COMPLETE_IND : DM_SYNC_CONNECT_CFM;
    DmSyncConnectCfm *c = primNew<DmSyncConnectCfm>(type);
    fill_link_params(c, DM_STATUS_SUCCESS, s, ev);
    dmSyncSendOwner(s, c);
}

void dm_sync_hci_connect_failed(uint8_t status, const BdAddr *addr)
{
    DmSyncRecord *s = nullptr;
    // First choice is a record with this address that is still without a handle or is
    // renegotiating.
    for (DmSyncRecord *r = dmSyncList; r && !s; r = r->next)
        if (deviceAddrEqual(&r->addr, addr) && (r->handle == DM_HANDLE_NONE || r->renegotiating))
            s = r;
    // Second choice, when no address matched: an outgoing set-up already sent and still without a
    // handle. A failed Command Status carries no address of its own, so this pass can still find
    // its record.
    for (DmSyncRecord *r = dmSyncList; r && !s; r = r->next)
        if (!r->incoming && r->setupSent && r->handle == DM_HANDLE_NONE)
            s = r;
    // A failed renegotiation is answered and the record stays; a failed set-up drops the record.
    if (s && s->renegotiating) {
        renegotiate_answer(s, DM_SYNC_RENEGOTIATE_CFM, status);
        s->renegotiating = 0;
        DLOGE("%s error: initiated_renegotiate p_sync free error\n", __func__);
    } else if (s) {
        // An incoming link without an owner has nobody to tell; an outgoing one is confirmed in
        // any case.
        if (!s->incoming || s->user != QUEUE_ID_NONE) {
            DmSyncConnectCfm *c = primNew<DmSyncConnectCfm>(s->incoming ? DM_SYNC_CONNECT_COMPLETE_IND : DM_SYNC_CONNECT_CFM);
            c->status = status;
            c->handle = DM_HANDLE_NONE;
            deviceAddrCopy(&c->addr, &s->addr);
            dmSyncSendOwner(s, c);
        }
        // Copied because dmSyncDrop may free the record, while the ACL link is looked up by
        // address afterwards.
        BdAddr a = s->addr;
        dmSyncDrop(s);
        retry_acl_modes(&a);
    }
    dmSyncAudioInd(0, DM_HANDLE_NONE, 0);
    DLOGD("%s put hf audio off HF_AUDIO_EXT_IND_T: 0x%02X\n", __func__, status);
}

void dm_sync_hci_conn_changed(const HciEvSyncConnChanged *ev)
{
    DmSyncRecord *s = dmSyncFindByHandle(ev->handle);
    // Handles eSCO only; a SCO link reports its renegotiation through
    // dm_sync_hci_packet_type_changed.
    if (!s || !s->esco || s->user == QUEUE_ID_NONE)
        return;
    // The flag separates the answer to our own request from a change the owner did not ask for,
    // which goes up as an indication.
    if (s->renegotiating) {
        s->renegotiating = 0;
        renegotiate_answer(s, DM_SYNC_RENEGOTIATE_CFM, ev->status);
    } else {
        renegotiate_answer(s, DM_SYNC_RENEGOTIATE_IND, ev->status);
    }
}

void dm_sync_hci_packet_type_changed(const HciEvPacketTypeChanged *ev)
{
    DmSyncRecord *s = dmSyncFindByHandle(ev->handle);
    // Unlike the eSCO case, a SCO change that nobody asked for is not reported.
    if (!s || s->esco || s->user == QUEUE_ID_NONE || !s->renegotiating)
        return;
    s->renegotiating = 0;
    renegotiate_answer(s, DM_SYNC_RENEGOTIATE_CFM, ev->status);
}

void dm_sync_renegotiate_failed(uint16_t handle, uint8_t status)
{
    DmSyncRecord *s = dmSyncFindByHandle(handle);
    if (!s || !s->renegotiating)
        return;
    // Cleared so that a later change event is not taken for the answer to this request.
    s->renegotiating = 0;
    renegotiate_answer(s, DM_SYNC_RENEGOTIATE_CFM, status);
}

void dm_sync_hci_disconnect_success(uint16_t handle, uint8_t reason)
{
    DmSyncRecord *s = dmSyncFindByHandle(handle);
    if (s) {
        // A disconnect asked for on this side is confirmed with a status; otherwise the owner gets
        // an indication with the reason.
        if (s->localDisconnect) {
            DmSyncDisconnectCfm *c =
                primNew<DmSyncDisconnectCfm>(DM_SYNC_DISCONNECT_CFM);
            c->status = DM_STATUS_SUCCESS;
            c->handle = handle;
            deviceAddrCopy(&c->addr, &s->addr);
            dmSyncSendOwner(s, c);
        } else {
            DmSyncDisconnectInd *c =
                primNew<DmSyncDisconnectInd>(DM_SYNC_DISCONNECT_IND);
            c->handle = handle;
            c->reason = reason;
            deviceAddrCopy(&c->addr, &s->addr);
            dmSyncSendOwner(s, c);
        }
        BdAddr a = s->addr;
        // The link is gone, whatever set-up attempts shared the record.
        s->references = 1;
        dmSyncDrop(s);
        retry_acl_modes(&a);
    } else {
        DLOGE("%s error: not find p_sync\n", __func__);
    }
    // Sent even when no record was found, so the hands-free application hears that audio is off in
    // either case.
    dmSyncAudioInd(0, DM_HANDLE_NONE, 0);
    DLOGD("%s put hf audio off HF_AUDIO_EXT_IND_T\n", __func__);
}

void dm_sync_hci_disconnect_failure(uint16_t handle, uint8_t status)
{
    DmSyncRecord *s = dmSyncFindByHandle(handle);
    if (!s)
        return;
    // The link stays, so the mark is taken back; otherwise a later disconnect from the remote side
    // would go up as a confirmation.
    s->localDisconnect = 0;
    DmSyncDisconnectCfm *c = primNew<DmSyncDisconnectCfm>(DM_SYNC_DISCONNECT_CFM);
    c->status = status;
    c->handle = handle;
    deviceAddrCopy(&c->addr, &s->addr);
    dmSyncSendOwner(s, c);
}
