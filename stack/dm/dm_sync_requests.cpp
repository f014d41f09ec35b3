// The 0x7C00 group of task 0: registrations, outgoing set-up, answers to an
// offered link, disconnection and renegotiation.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_sync_internal.h"

namespace {

// eSCO packet-type bits HV1-HV3 move to the positions Change Connection
// Packet Type uses for them.
const unsigned kHvShift = 5;

// An answer to a requester that owns no record.
void send_to(uint16_t user, uint32_t context, void *prim)
{
    // A temporary record on the stack, not linked into dmSyncList. dmSyncSendOwner reads just the
    // user and context from it, so requesters without a record get their answer through the same
    // path as owners.
    DmSyncRecord owner = {};
    owner.user = user;
    owner.context = context;
    dmSyncSendOwner(&owner, prim);
}

void connect_cfm_failure(const DmSyncConnectReq *p, uint8_t status)
{
    DmSyncConnectCfm *c = primNew<DmSyncConnectCfm>(DM_SYNC_CONNECT_CFM);
    c->status = status;
    c->handle = DM_HANDLE_NONE;
    deviceAddrCopy(&c->addr, &p->addr);
    send_to(p->user, p->context, c);
}

void sync_register(const DmSyncRegisterReq *p)
{
    DmSyncRegistration *r = static_cast<DmSyncRegistration *>(sched_zalloc(sizeof(DmSyncRegistration)));
    r->user = p->user;
    r->context = p->context;
    // Appended at the tail because dmSyncOfferNext walks this list from the head: the earliest
    // registration is offered an incoming link first.
    DmSyncRegistration **pp = &dmSyncRegistrations;
    while (*pp)
        pp = &(*pp)->next;
    *pp = r;
    send_to(p->user, p->context, primNew<DmSyncRegisterCfm>(DM_SYNC_REGISTER_CFM));
}

void sync_unregister(const DmSyncUnregisterReq *p)
{
    for (DmSyncRegistration **pp = &dmSyncRegistrations; *pp; pp = &(*pp)->next) {
        DmSyncRegistration *r = *pp;
        if (r->user == p->user && r->context == p->context) {
            *pp = r->next;
            pfree(r);
            // The entry is already freed here, so the answer takes user and context from the
            // request, which dmSyncHandler frees later.
            send_to(p->user, p->context, primNew<DmSyncUnregisterCfm>(DM_SYNC_UNREGISTER_CFM));
            return;
        }
    }
}

void sync_connect(const DmSyncConnectReq *p)
{
    // Checked before a record is created, so that this refusal leaves nothing to undo.
    if (!dmSyncFindRegistration(p->user, p->context)) {
        connect_cfm_failure(p, DM_SYNC_NOT_REGISTERED);
        return;
    }
    DmSyncRecord *s = dmSyncNew(&p->addr, 0);
    // Null may mean no ACL, an attempt to this address already under way, or the connection limit;
    // the requester gets one status for all three.
    if (!s) {
        connect_cfm_failure(p, DM_STATUS_REJECTED_LIMITED);
        return;
    }
    s->txBandwidth = p->txBandwidth;
    s->rxBandwidth = p->rxBandwidth;
    s->maxLatency = p->maxLatency;
    s->voiceSetting = p->voiceSetting;
    s->retxEffort = p->retxEffort;
    s->packetTypes = p->packetTypes;
    s->user = p->user;
    s->context = p->context;
    s->hasUser = 1;
    // A reused record may still have this set, and dmSyncAclActive would then skip it. The set-up
    // command is not sent here: the record waits with its parameters filled in until
    // dmSyncAclActive runs for its ACL, so they must be stored before the engine is started.
    s->setupSent = 0;
    DmAclRecord *acl = dmAclFindConnected(&p->addr);
    acl->flags |= DM_ACL_F_SYNC_WANTS_ACTIVE;
    dmAclEngine(acl);
}

void sync_connect_res(const DmSyncConnectRes *p)
{
    DmSyncRecord *s = dmSyncFindSettingUp(&p->addr);
    // Only an offer still waiting for its users takes an answer.
    if (!s || !s->incoming || s->setupSent || s->rejected)
        return;
    if (p->accept) {
        // Kept in the record as well as sent, because a later eSCO renegotiation takes the
        // bandwidths and the voice setting from here.
        s->txBandwidth = p->txBandwidth;
        s->rxBandwidth = p->rxBandwidth;
        s->maxLatency = p->maxLatency;
        s->voiceSetting = p->voiceSetting;
        s->retxEffort = p->retxEffort;
        s->packetTypes = p->packetTypes;
        s->hasUser = 1;
        // Marks the offer as answered; the check above then ignores a second answer for it.
        s->setupSent = 1;
        dmHciAcceptSync(&s->addr, s->txBandwidth, s->rxBandwidth, s->maxLatency, s->voiceSetting, s->retxEffort,
                        s->packetTypes);
        return;
    }
    // Reaches the controller only if no registration is left to ask, so the last refusal decides:
    // if two users refuse in turn, the second one's reason is sent.
    s->reason = p->rejectReason;
    dmSyncOfferNext(s);
}

void sync_disconnect(const DmSyncDisconnectReq *p)
{
    DmSyncRecord *s = dmSyncFindByHandle(p->handle);
    if (!s) {
        DLOGE("%s error: not find p_sync 0x%04x\n", __func__, p->handle);
        return;
    }
    s->localDisconnect = 1;
    dmHciDisconnect(s->handle, p->reason);
}

void sync_renegotiate(const DmSyncRenegotiateReq *p)
{
    DmSyncRecord *s = dmSyncFindByHandle(p->handle);
    if (!s) {
        DLOGE("%s error: not find p_sync 0x%04x\n", __func__, p->handle);
        return;
    }
    s->renegotiating = 1;
    s->maxLatency = p->maxLatency;
    s->retxEffort = p->retxEffort;
    s->packetTypes = p->packetTypes;
    // On an eSCO link the set-up command is given the synchronous handle, not the ACL one, which
    // HCI takes as a change to the existing link. A SCO link uses the packet-type command instead:
    // types 0x3F shifted by 5 give 0x7E0, and the mask leaves 0xE0, the three HV bits, dropping
    // the eSCO types above them.
    if (s->esco)
        dmHciSetupSync(s->handle, s->txBandwidth, s->rxBandwidth, s->maxLatency, s->voiceSetting, s->retxEffort,
                       s->packetTypes);
    else
        dmHciChangePacketType(s->handle, (uint16_t)((p->packetTypes << kHvShift) & 0xFF));
}

} // namespace

void dmSyncOfferNext(DmSyncRecord *s)
{
    DmSyncRegistration *r = dmSyncRegistrations;
    if (s->user != QUEUE_ID_NONE) {
        DmSyncRegistration *cur = dmSyncFindRegistration(s->user, s->context);
        // If the owner has unregistered meanwhile, its place in the list is lost; that counts as
        // the end of the list and the link is rejected.
        r = cur ? cur->next : nullptr;
    }
    if (!r) {
        dmHciRejectSync(&s->addr, s->reason);
        // The record is kept, not freed, and this flag lets dmSyncNew reuse it. With the owner
        // cleared, dmSyncSendOwner frees primitives for it instead of posting them.
        s->rejected = 1;
        s->user = QUEUE_ID_NONE;
        s->hasUser = 0;
        return;
    }
    // The owner must be set before the indication goes out, since dmSyncSendOwner addresses it
    // from the record.
    s->user = r->user;
    s->context = r->context;
    DmSyncConnectInd *ind = primNew<DmSyncConnectInd>(DM_SYNC_CONNECT_IND);
    deviceAddrCopy(&ind->addr, &s->addr);
    dmSyncSendOwner(s, ind);
}

void dmSyncHandler(void *prim)
{
    switch (static_cast<PrimHeader *>(prim)->type) {
    case DM_SYNC_REGISTER_REQ:
        sync_register(static_cast<DmSyncRegisterReq *>(prim));
        break;
    case DM_SYNC_UNREGISTER_REQ:
        sync_unregister(static_cast<DmSyncUnregisterReq *>(prim));
        break;
    case DM_SYNC_CONNECT_REQ:
        sync_connect(static_cast<DmSyncConnectReq *>(prim));
        break;
    case DM_SYNC_CONNECT_RES:
        sync_connect_res(static_cast<DmSyncConnectRes *>(prim));
        break;
    case DM_SYNC_DISCONNECT_REQ:
        sync_disconnect(static_cast<DmSyncDisconnectReq *>(prim));
        break;
    case DM_SYNC_RENEGOTIATE_REQ:
        sync_renegotiate(static_cast<DmSyncRenegotiateReq *>(prim));
        break;
    default:
        break;
    }
    // One release for every type, unknown ones included; the functions above copy what they need
    // and must neither free nor keep the primitive.
    pfree(prim);
}

void dmSyncAclActive(DmAclRecord *acl)
{
    for (DmSyncRecord *s = dmSyncList; s; s = s->next) {
        // Incoming records are left out because they are answered through dmHciAcceptSync or
        // dmHciRejectSync, not set up from this side.
        if (s->aclHandle != acl->handle || s->incoming || s->setupSent || s->handle != DM_HANDLE_NONE)
            continue;
        // Set so that another call for the same ACL does not send the set-up again.
        s->setupSent = 1;
        dmHciSetupSync(acl->handle, s->txBandwidth, s->rxBandwidth, s->maxLatency, s->voiceSetting, s->retxEffort,
                       s->packetTypes);
    }
}
