// SCO set-ups behind the vendor step, the answer to a device's offer, and
// the device manager's synchronous-connection events.
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_link_status_maps.h"
#include "drivers/profile_managers/connection_manager/cm_vendor.h"
#include "core/dovra_log.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sync.h"

namespace {

constexpr uint8_t kReasonLocalEnd = 19;
constexpr uint8_t kRefuseBusy = 13;
constexpr uint8_t kRefuseNoLink = 15;
constexpr uint8_t kResultNoVariant = 7;
// A variant with any of these three bits runs with the fixed values below in place of its own
// bandwidths, latency and retransmission effort.
constexpr uint16_t kHvBits = 0x0007;
constexpr uint32_t kHvBandwidth = 8000;
constexpr uint16_t kHvLatency = 5;

// Reads little-endian word number word, counted from 0. Word 2 is bytes 4 and 5 and needs a length
// of at least 6; a word beyond the end reads as 0.
uint16_t rd16(const uint8_t *d, uint16_t length, unsigned word)
{
    return (2u * word + 2u <= length) ? (uint16_t)(d[2 * word] | (d[2 * word + 1] << 8)) : 0;
}

// Answers a device's offer with accept 0, so only the address and the reason carry meaning.
void refuse(const BdAddr *addr, uint8_t reason)
{
    dmSendSyncConnectRes(addr, 0, 0, 0, 0, 0, 0, 0, reason);
}

// The DM lock is held by an exchange of this side (or by the link-policy
// write whose channel release waits for its SCO). An event that comes with
// none of them running must not end another request's exchange.
bool sco_holds_lock(const CmData *cm)
{
    if (!cm->dmLockHeld)
        return false;
    // The owner is the type of the request that took the lock. A new SCO request that keeps the
    // lock across an event must be listed here, or its lock would not be released.
    switch (cm->dmLockOwner) {
    case CM_RFC_SCO_CONNECT_REQ:
    case CM_L2CA_SCO_CONNECT_REQ:
    case CM_RFC_SCO_ACCEPT_CONNECT_REQ:
    case CM_L2CA_SCO_ACCEPT_CONNECT_REQ:
    case CM_RFC_SCO_DISCONNECT_REQ:
    case CM_L2CA_SCO_DISCONNECT_REQ:
    case CM_RFC_SCO_RENEGOTIATE_REQ:
    case CM_L2CA_SCO_RENEGOTIATE_REQ:
    case CM_WRITE_LINK_POLICY_REQ:
        return true;
    default:
        return false;
    }
}

void release_if_sco(CmData *cm)
{
    if (sco_holds_lock(cm))
        cmDmLockRelease();
}

// Drops a link that came up with no slot left to hold it.
void own_disconnect(CmData *cm, uint16_t handle)
{
    cmScoOwnDisconnect(cm, handle, kReasonLocalEnd);
}

// A link that has an SCO up already (connected, handle real).
bool any_sco_up(CmData *cm)
{
    // The scan covers all devices, so one SCO anywhere makes cmScoDmSyncConnectInd refuse a new
    // offer.
    for (const theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.state == rfcConnected_s && l.sco.handle < CM_SCO_HANDLE_ARMED)
            return true;
    for (const l2CaConnection &c : cm->l2caVar.connectVar)
        if (c.state == l2capConnected_s && c.sco.handle < CM_SCO_HANDLE_ARMED)
            return true;
    return false;
}

// The device's RFCOMM slot (else L2CAP slot) that is armed; with `anyState`
// false only connected ones count.
bool armed_slot(CmData *cm, const BdAddr *addr, CmScoSlot *out)
{
    // Only connected slots can match, whatever the caller. RFCOMM is searched first, so it wins
    // when a device has both kinds armed. The loop relies on the two kind values being adjacent.
    for (uint8_t kind = CM_SCO_KIND_RFC; kind <= CM_SCO_KIND_L2CA; ++kind) {
        uint8_t n = kind == CM_SCO_KIND_RFC ? CM_RFC_SLOTS : CM_L2CA_SLOTS;
        for (uint8_t i = 0; i < n; ++i) {
            CmScoSlot s;
            if (cmScoSlotAt(cm, kind, i, &s) && cmScoSlotConnected(s) && deviceAddrEqual(s.addr, addr) &&
                s.sco->handle == CM_SCO_HANDLE_ARMED) {
                *out = s;
                return true;
            }
        }
    }
    return false;
}

// Picks the refusal reason: busy for a device with a connected channel that is not armed, no link
// for one without a channel.
bool device_has_slot(CmData *cm, const BdAddr *addr)
{
    for (const theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.state == rfcConnected_s && deviceAddrEqual(&l.addr, addr))
            return true;
    for (const l2CaConnection &c : cm->l2caVar.connectVar)
        if (c.state == l2capConnected_s && deviceAddrEqual(&c.addr, addr))
            return true;
    return false;
}

// Kind and address keep their old values; they count for nothing while setupSlot says that no
// set-up runs.
void setup_clear(CmData *cm)
{
    cm->scoVar.setupSlot = CM_SCO_NO_SLOT;
}

// The set-up ends without a link: its list, its table entry and the lock go.
void setup_fail(CmData *cm, CmScoSlot &s, uint8_t result, uint16_t status)
{
    // The confirm carries index 0, as the entry is already free. The set-up is cleared before the
    // lock goes, so the next request to hold the lock is not answered busy.
    cmScoVariantListFree(&s.sco->variants);
    cmScoTableFree(cm, s.sco->index);
    s.sco->index = 0;
    cmScoConnectCfmSend(s, false, result, nullptr, CM_SCO_HANDLE_NONE, 0, status);
    setup_clear(cm);
    cmDmLockRelease();
}

// Rebuilds the view from the stored kind and slot. It checks neither the channel's state nor its
// address, so callers that need a live channel must do so.
bool running_slot(CmData *cm, CmScoSlot *s)
{
    return cm->scoVar.setupSlot != CM_SCO_NO_SLOT &&
           cmScoSlotAt(cm, cm->scoVar.setupKind, cm->scoVar.setupSlot, s);
}

// Second half of offer_req, run once the vendor step succeeded. recordIndex is the ACL record
// number that travelled in the command's sequence number.
void offer_answer(CmData *cm, uint8_t recordIndex)
{
    // The record may have emptied during the vendor step; without an address there is no one to
    // answer.
    if (recordIndex >= CM_ACL_RECORDS || deviceAddrIsZero(&cm->dmSide.acl[recordIndex].addr)) {
        cmDmLockRelease();
        return;
    }
    const BdAddr addr = cm->dmSide.acl[recordIndex].addr;
    CmScoSlot s;
    // The slot is searched afresh because it may have been cancelled or closed while the vendor
    // step ran.
    if (armed_slot(cm, &addr, &s)) {
        const CmScoParams &p = s.sco->accept;
        dmSendSyncConnectRes(&addr, 1, p.txBandwidth, p.rxBandwidth, p.maxLatency, p.voiceSettings,
                             (uint8_t)p.retxEffort, p.packetTypes, 0);
        return; // the lock stays until the link completes
    }
    refuse(&addr, device_has_slot(cm, &addr) ? kRefuseBusy : kRefuseNoLink);
    cmDmLockRelease();
}

// Writing the real handle is what turns the slot from armed or empty into up. The parameters come
// from the caller, because they are the ones asked for, not part of the event.
void store_link(CmScoSlot &s, const DmSyncConnectCfm *c, const CmScoParams &params)
{
    CmScoLink &l = *s.sco;
    l.handle = c->handle;
    l.linkType = c->linkType;
    l.txInterval = c->txInterval;
    l.retxWindow = c->retransWindow;
    l.rxPacketLength = c->rxPacketLength;
    l.txPacketLength = c->txPacketLength;
    l.airMode = c->airMode;
    l.params = params;
}

} // namespace

// ---- state -------------------------------------------------------------------------------

void cmScoVarsInit(CmData *cm)
{
    for (uint16_t &e : cm->scoVar.table)
        e = CM_SCO_TABLE_FREE;
    // Slot 0 is a real slot, so having no set-up needs a value of its own.
    cm->scoVar.setupSlot = CM_SCO_NO_SLOT;
    cm->scoVar.ownDisconnect = CM_SCO_HANDLE_NONE;
    cm->policyVar.bnepRoleLink = 0xFF;
}

// There is no cm argument, so the global is used, and the answer is false while it is null.
bool cmScoOfferArmed(const BdAddr *addr)
{
    CmScoSlot s;
    return cmData && armed_slot(cmData, addr, &s);
}

void cmScoDeinit(CmData *cm)
{
    dmSyncSetOfferArmed(nullptr);
    for (theLogicalLink &l : cm->rfcVar.connectionVar)
        cmScoVariantListFree(&l.sco.variants);
    for (l2CaConnection &c : cm->l2caVar.connectVar)
        cmScoVariantListFree(&c.sco.variants);
}

// The handle is noted before the request goes out so that cmScoDmSyncDisconnect can recognise the
// answer. The flag records now whether that answer must also release the DM lock.
void cmScoOwnDisconnect(CmData *cm, uint16_t handle, uint8_t reason)
{
    cm->scoVar.ownDisconnect = handle;
    cm->scoVar.ownDisconnectLocked = sco_holds_lock(cm);
    dmSendSyncDisconnectReq(handle, reason);
}

// True means a disconnect is under way and the caller's own release has to wait for it; cmScoGone
// then resumes it. False means no SCO is up and the caller can go on.
bool cmScoReleaseFirst(CmData *cm, const CmScoLink &sco)
{
    if (sco.handle > CM_SCO_HANDLE_LAST_REAL)
        return false;
    // This call sets the lock flag from the lock's owner, so the override has to follow it.
    cmScoOwnDisconnect(cm, sco.handle, kReasonLocalEnd);
    // The mode engine's write took the lock, not an SCO request.
    cm->scoVar.ownDisconnectLocked = 1;
    return true;
}

// ---- the table ------------------------------------------------------------------------

uint8_t cmScoTableFirstFree(const CmData *cm)
{
    // The result counts from 1: with table[0] taken and table[1] free it is 2. A full table gives
    // CM_SCO_NO_INDEX.
    for (uint8_t i = 0; i < 4; ++i)
        if (cm->scoVar.table[i] == CM_SCO_TABLE_FREE)
            return (uint8_t)(i + 1);
    return CM_SCO_NO_INDEX;
}

// Only picks an entry; the caller has to reserve it. If entry 2 is taken and entry 1 is free, a
// wish for 2 gives 1 with allowAnother set and CM_SCO_NO_INDEX without it.
uint8_t cmScoTableChoose(const CmData *cm, uint8_t index, uint8_t allowAnother)
{
    // Zero means no entry is wanted, and it is returned as a success.
    if (index == 0)
        return 0;
    if (index >= 1 && index <= 4 && cm->scoVar.table[index - 1] == CM_SCO_TABLE_FREE)
        return index;
    // 0xFF accepts whichever entry is free. With allowAnother an out-of-range wish such as 7 also
    // ends up here.
    if (index == 0xFF || allowAnother)
        return cmScoTableFirstFree(cm);
    return CM_SCO_NO_INDEX;
}

// Index 0 and out-of-range values are ignored, so callers can pass a slot's index without testing
// it.
void cmScoTableFree(CmData *cm, uint8_t index)
{
    if (index >= 1 && index <= 4)
        cm->scoVar.table[index - 1] = CM_SCO_TABLE_FREE;
}

// ---- vendor step and set-up ------------------------------------------------------------

void cmScoVendorStep(uint8_t kind, uint8_t index)
{
    // The sequence number carries the context through the vendor exchange: kind in the high byte,
    // index in the low one. Kind 3 with index 5 would be 773, or 0x0305, which cmScoVendorCfm
    // splits again.
    const uint16_t zero = 0;
    uint16_t *cmd = cmVendorCommandBuild(CM_VND_SET, (uint16_t)(kind * 256 + index), CM_VND_VAR_SCO, 0, 0, &zero, 1);
    sched_post_message(cmQueue, CM_PRIM, cmBuildVendorCommandReq(cmQueue, cmd));
}

void cmScoVendorCfm(CmData *cm, const uint8_t *data, uint16_t length)
{
    uint16_t seq = rd16(data, length, 2);
    uint16_t status = rd16(data, length, 4);
    uint8_t kind = (uint8_t)(seq >> 8);
    uint8_t index = (uint8_t)seq;
    // For an offer the low byte is an ACL record. For a set-up it is unused, since the running
    // slot is kept in scoVar.
    if (kind == CM_SCO_KIND_OFFER) {
        if (status == 0) {
            offer_answer(cm, index);
            return;
        }
        // The device is still waiting for an answer to its offer, so it is refused as long as the
        // record still has an address.
        if (index < CM_ACL_RECORDS && !deviceAddrIsZero(&cm->dmSide.acl[index].addr))
            refuse(&cm->dmSide.acl[index].addr, kRefuseBusy);
        cmDmLockRelease();
        return;
    }
    if (status == 0) {
        cmScoSetupStart(cm);
        return;
    }
    CmScoSlot s;
    // setup_fail releases the lock itself, so the direct release is only for when no set-up is
    // running.
    if (running_slot(cm, &s))
        setup_fail(cm, s, CM_SCO_VENDOR_FAILED, 0xFF);
    else
        cmDmLockRelease();
}

// Sends the connect request for the current variant. It runs after the vendor step and again from
// cmScoSetupResult for each further variant, so all checks are repeated every time.
void cmScoSetupStart(CmData *cm)
{
    CmScoSlot s;
    if (!running_slot(cm, &s)) {
        setup_clear(cm);
        cmDmLockRelease();
        return;
    }
    // Comparing the address catches a slot that was closed and reopened for another device, which
    // a test of the state alone would miss.
    if (!cmScoSlotConnected(s) || !deviceAddrEqual(s.addr, &cm->scoVar.setupAddr)) {
        // The link went meanwhile; its loss is reported by its own side.
        cmScoVariantListFree(&s.sco->variants);
        cmScoTableFree(cm, s.sco->index);
        s.sco->index = 0;
        setup_clear(cm);
        cmDmLockRelease();
        return;
    }
    // prepare does not look for a running set-up, so the slot can have been armed during the
    // vendor step.
    if (s.sco->handle != CM_SCO_HANDLE_NONE) {
        setup_fail(cm, s, CM_SCO_DISALLOWED, 0xFF);
        return;
    }
    ScoParamEntry e;
    if (!cmScoCurrentVariant(s.sco->variants, &e)) {
        if (s.kind == CM_SCO_KIND_RFC) {
            DLOGD("%s #%d CONNECT_ATTEMPT_FAILED\n", "cmRfcScoConnectReqHandler", 318);
            setup_fail(cm, s, kResultNoVariant, 0xFF);
        } else {
            setup_fail(cm, s, CM_SCO_DISALLOWED, 0xFF);
        }
        return;
    }
    // cmScoDmSyncConnectCfm compares this with the slot's kind before it takes an event as the
    // answer to this set-up.
    cm->policyVar.kind = s.kind;
    // Changes the local copy only; the list keeps its values, and cmScoSetupResult repeats the
    // override when it stores them. Types 0x0044 match through bit 0x0004, while 0x0040 keeps its
    // own values.
    if (e.packetTypes & kHvBits) {
        e.txBandwidth = kHvBandwidth;
        e.rxBandwidth = kHvBandwidth;
        e.maxLatency = kHvLatency;
        e.retxEffort = 0;
    }
    dmSendSyncConnectReq(cmQueue, 0, s.addr, e.txBandwidth, e.rxBandwidth, e.maxLatency, e.voiceSettings,
                         e.retxEffort, (uint16_t)e.packetTypes);
}

// Ends the set-up or moves on to the next variant. The lock and the setup fields stay in place
// between attempts and go only with the final result.
void cmScoSetupResult(CmData *cm, CmScoSlot &s, const DmSyncConnectCfm *c)
{
    if (c->status != 0) {
        bool last = false;
        switch (c->status) {
        // After these statuses no further variant is tried, even if the list still has some.
        case 2: case 4: case 8: case 10: case 34:
            last = true;
            break;
        default:
            break;
        }
        if (!last) {
            ScoParamEntry e;
            // Moves the list on, so the variant that cmScoSetupStart then reads is the next one.
            // When the list is exhausted, the last status is what gets reported.
            bool more = cmScoNextVariant(s.sco->variants, &e);
            // A link that timed out on an eSCO type is tried as plain SCO.
            if (more && c->status == 16)
                more = cmScoSkipToPlainSco(s.sco->variants);
            if (more) {
                cmScoSetupStart(cm);
                return;
            }
        }
        setup_fail(cm, s, cmHciStatusToResult(c->status), c->status);
        return;
    }
    // Zeroed first, so the stored parameters are defined even if no current variant is returned.
    ScoParamEntry e = {};
    cmScoCurrentVariant(s.sco->variants, &e);
    CmScoParams p = {(uint16_t)e.packetTypes, e.txBandwidth, e.rxBandwidth, e.maxLatency, e.retxEffort,
                     e.voiceSettings};
    // The same override as in cmScoSetupStart, so the slot records what was actually requested.
    if (e.packetTypes & kHvBits) {
        p.txBandwidth = p.rxBandwidth = kHvBandwidth;
        p.maxLatency = kHvLatency;
        p.retxEffort = 0;
    }
    store_link(s, c, p);
    cmScoVariantListFree(&s.sco->variants);
    // Replaces the reservation with the real handle, by which cmScoDmSyncDisconnect can later find
    // the entry.
    if (s.sco->index >= 1 && s.sco->index <= 4)
        cm->scoVar.table[s.sco->index - 1] = c->handle;
    cmScoConnectCfmSend(s, false, 0, c, c->handle, s.sco->index, 0);
    setup_clear(cm);
    cmDmLockRelease();
}

// ---- the device manager's events -------------------------------------------------------

void cmScoDmSyncConnectInd(CmData *cm)
{
    // An offer is not accepted here. The armed slot's owner is asked first, and its renegotiate
    // request leads through offer_req and the vendor step to offer_answer.
    const DmSyncConnectInd *ind = (const DmSyncConnectInd *)cm->recvMsgP;
    if (any_sco_up(cm)) {
        refuse(&ind->addr, kRefuseBusy);
        return;
    }
    CmScoSlot s;
    if (!armed_slot(cm, &ind->addr, &s)) {
        refuse(&ind->addr, kRefuseNoLink);
        return;
    }
    if (s.kind == CM_SCO_KIND_RFC) {
        CmRfcScoRenegotiateInd *m = (CmRfcScoRenegotiateInd *)sched_zalloc(sizeof *m);
        m->type = CM_RFC_SCO_RENEGOTIATE_IND;
        m->linkId = s.linkId;
        m->serverChannel = s.serverChannel;
        sched_post_message(s.owner, CM_PRIM, m);
    } else {
        CmL2caScoRenegotiateInd *m = (CmL2caScoRenegotiateInd *)sched_zalloc(sizeof *m);
        m->type = CM_L2CA_SCO_RENEGOTIATE_IND;
        m->cid = s.cid;
        sched_post_message(s.owner, CM_PRIM, m);
    }
}

void cmScoDmSyncConnectCfm(CmData *cm)
{
    const DmSyncConnectCfm *c = (const DmSyncConnectCfm *)cm->recvMsgP;
    CmScoSlot s;
    // All three conditions must hold for the event to count as this set-up's answer; otherwise
    // what remains of the set-up is dropped below without a confirm.
    if (running_slot(cm, &s) && cm->policyVar.kind == s.kind && cmScoSlotConnected(s)) {
        cmScoSetupResult(cm, s, c);
        return;
    }
    if (cm->scoVar.setupSlot != CM_SCO_NO_SLOT && running_slot(cm, &s)) {
        cmScoVariantListFree(&s.sco->variants);
        cmScoTableFree(cm, s.sco->index);
        s.sco->index = 0;
    }
    setup_clear(cm);
    // The link is up but nobody wants it. The lock is not released here, because the disconnect's
    // own event does that.
    if (c->status == 0) {
        own_disconnect(cm, c->handle);
        return;
    }
    release_if_sco(cm);
}

void cmScoDmSyncConnectCompleteInd(CmData *cm)
{
    const DmSyncConnectCompleteInd *c = (const DmSyncConnectCompleteInd *)cm->recvMsgP;
    CmScoSlot s;
    // An armed slot takes the result only while no other SCO is up; otherwise a link that did come
    // up is disconnected below.
    if (!any_sco_up(cm) && armed_slot(cm, &c->addr, &s)) {
        cmScoAcceptResult(cm, s, c);
        release_if_sco(cm);
        return;
    }
    if (c->status == 0) {
        own_disconnect(cm, c->handle);
        return;
    }
    release_if_sco(cm);
}

void cmScoAcceptResult(CmData *cm, CmScoSlot &s, const DmSyncConnectCfm *c)
{
    uint8_t index = s.sco->index;
    // The handle is not touched, so the slot stays armed after a failure and can take the device's
    // next offer. Only the table entry is given back.
    if (c->status != 0) {
        cmScoTableFree(cm, index);
        s.sco->index = 0;
        cmScoConnectCfmSend(s, true, cmHciStatusToResult(c->status), c, CM_SCO_HANDLE_NONE, 0, c->status);
        return;
    }
    // The event does not supply the accepted parameters, so those stored by prepare are kept as
    // the link's own.
    store_link(s, c, s.sco->accept);
    if (index >= 1 && index <= 4)
        cm->scoVar.table[index - 1] = c->handle;
    cmScoConnectCfmSend(s, true, 0, c, c->handle, index, 0);
}

void cmScoDmSyncDisconnect(CmData *cm)
{
    // The confirm and the indication share this handler but have different layouts, so the type
    // decides how the message is read.
    PrimType type = *(const PrimType *)cm->recvMsgP;
    uint16_t handle;
    uint16_t reason;
    bool failed = false;
    if (type == DM_SYNC_DISCONNECT_CFM) {
        const DmSyncDisconnectCfm *c = (const DmSyncDisconnectCfm *)cm->recvMsgP;
        handle = c->handle;
        reason = c->status;
        // A failed confirm means the link is still up; cmScoGone and the table sweep below both
        // depend on this flag.
        failed = c->status != 0;
    } else {
        const DmSyncDisconnectInd *i = (const DmSyncDisconnectInd *)cm->recvMsgP;
        handle = i->handle;
        reason = i->reason;
    }
    CmScoSlot s;
    if (cmScoSlotByHandle(cm, handle, &s))
        cmScoGone(cm, s, reason, failed, type == DM_SYNC_DISCONNECT_IND);
    // Done on failure too and even if no slot had the handle, since the exchange is over either
    // way and the lock would otherwise stay held.
    if (cm->scoVar.ownDisconnect == handle) {
        cm->scoVar.ownDisconnect = CM_SCO_HANDLE_NONE;
        if (cm->scoVar.ownDisconnectLocked && cm->dmLockHeld)
            cmDmLockRelease();
        cm->scoVar.ownDisconnectLocked = 0;
    }
    // Catches entries that still hold the handle although no slot's index led to them. After a
    // failed disconnect they stay, because the link does.
    if (!failed)
        for (uint16_t &e : cm->scoVar.table)
            if (e == handle)
                e = CM_SCO_TABLE_FREE;
}

void cmScoDmSyncRenegotiate(CmData *cm)
{
    const DmSyncRenegotiateInd *r = (const DmSyncRenegotiateInd *)cm->recvMsgP;
    CmScoSlot s;
    bool cfm = r->type == DM_SYNC_RENEGOTIATE_CFM;
    // If the handle belongs to no slot, nobody is told, but a confirm still goes on to the lock
    // release below.
    if (cmScoSlotByHandle(cm, r->handle, &s))
        cmScoStatusSend(s, !cfm, cmHciStatusToResult(r->status), r->handle);
    // Only a confirm ends an exchange of this side; an indication can arrive during another
    // request and must leave the lock alone.
    if (cfm)
        release_if_sco(cm);
}

// ---- the answer to an offer ------------------------------------------------------------

namespace {

// First half of the answer to an offer. On success the lock stays held until offer_answer or a
// failed vendor step deals with it.
void offer_req(CmData *cm, CmScoSlot *s, bool found, uint8_t index, uint8_t allowAnother)
{
    if (!found) {
        cmDmLockRelease();
        return;
    }
    // A slot no longer armed gets no index and so falls into the refusal below.
    uint8_t chosen = s->sco->handle == CM_SCO_HANDLE_ARMED ? cmScoTableChoose(cm, index, allowAnother)
                                                            : CM_SCO_NO_INDEX;
    // The record number is needed as well as the address, because it fits into the low byte of the
    // vendor sequence number.
    uint8_t record = cmAclRecordFind(&cm->dmSide, s->addr, nullptr);
    if (chosen == CM_SCO_NO_INDEX || record == CM_ACL_NONE) {
        refuse(s->addr, kRefuseBusy);
        cmDmLockRelease();
        return;
    }
    if (chosen)
        cm->scoVar.table[chosen - 1] = CM_SCO_TABLE_RESERVED;
    s->sco->index = chosen;
    cmScoVendorStep(CM_SCO_KIND_OFFER, record);
}

// Same rule as for the other RFCOMM requests: a slot in any state but idle matches.
bool rfc_slot_of(CmData *cm, uint8_t linkId, uint8_t serverChannel, CmScoSlot *s)
{
    for (uint8_t i = 0; i < CM_RFC_SLOTS; ++i) {
        const theLogicalLink &l = cm->rfcVar.connectionVar[i];
        if (l.linkId == linkId && l.serverChannel == serverChannel && l.state != idle_s)
            return cmScoSlotAt(cm, CM_SCO_KIND_RFC, i, s);
    }
    return false;
}

bool l2ca_slot_of(CmData *cm, uint16_t cid, CmScoSlot *s)
{
    for (uint8_t i = 0; i < CM_L2CA_SLOTS; ++i) {
        const l2CaConnection &c = cm->l2caVar.connectVar[i];
        if (cid != 0 && c.cid == cid)
            return cmScoSlotAt(cm, CM_SCO_KIND_L2CA, i, s);
    }
    return false;
}

} // namespace

void cmRfcScoRenegotiateReqHandler(CmData *cm)
{
    const CmRfcScoRenegotiateReq *r = (const CmRfcScoRenegotiateReq *)cm->recvMsgP;
    CmScoSlot s;
    bool found = rfc_slot_of(cm, r->linkId, r->serverChannel, &s);
    // The view is unset when nothing was found, so offer_req has to test found before it reads it.
    offer_req(cm, &s, found, r->audio[0], r->audio[1]);
}

void cmL2caScoRenegotiateReqHandler(CmData *cm)
{
    const CmL2caScoRenegotiateReq *r = (const CmL2caScoRenegotiateReq *)cm->recvMsgP;
    CmScoSlot s;
    bool found = l2ca_slot_of(cm, r->cid, &s);
    offer_req(cm, &s, found, r->audio[0], r->audio[1]);
}

// ---- slot views ---------------------------------------------------------------------

bool cmScoSlotAt(CmData *cm, uint8_t kind, uint8_t index, CmScoSlot *out)
{
    // State, address and SCO data are pointers into the live slot, so writes through the view
    // change the slot itself. Owner and ids are copies from this moment. On a bad kind or index,
    // out is left as it was.
    if (kind == CM_SCO_KIND_RFC && index < CM_RFC_SLOTS) {
        theLogicalLink &l = cm->rfcVar.connectionVar[index];
        *out = {kind, index, &l.state, l.owner, &l.addr, &l.sco, l.linkId, l.serverChannel, 0};
        return true;
    }
    if (kind == CM_SCO_KIND_L2CA && index < CM_L2CA_SLOTS) {
        l2CaConnection &c = cm->l2caVar.connectVar[index];
        *out = {kind, index, &c.state, c.owner, &c.addr, &c.sco, 0, 0, c.cid};
        return true;
    }
    return false;
}

// Each kind has its own state numbering, so the kind decides which connected value applies.
bool cmScoSlotConnected(const CmScoSlot &s)
{
    return *s.state == (s.kind == CM_SCO_KIND_RFC ? rfcConnected_s : l2capConnected_s);
}

bool cmScoSlotByHandle(CmData *cm, uint16_t handle, CmScoSlot *out)
{
    // The values for armed and empty can sit in many slots at once, so looking one up would return
    // an unrelated channel.
    if (handle > CM_SCO_HANDLE_LAST_REAL)
        return false;
    // The channel's state is not checked: cmScoGone must also be reached for channels that are
    // closing and wait for their SCO.
    for (uint8_t i = 0; i < CM_RFC_SLOTS; ++i)
        if (cm->rfcVar.connectionVar[i].sco.handle == handle)
            return cmScoSlotAt(cm, CM_SCO_KIND_RFC, i, out);
    for (uint8_t i = 0; i < CM_L2CA_SLOTS; ++i)
        if (cm->l2caVar.connectVar[i].sco.handle == handle)
            return cmScoSlotAt(cm, CM_SCO_KIND_L2CA, i, out);
    return false;
}
