// The security manager's requests from above: their dispatch, default
// security, service registrations and the listener, access checks,
// authentication, encryption and bonding.
#include <cstring>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_acl_internal.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm_internal.h"
#include "stack/hci/hci_adapter.h"

namespace {

// Turns the primitives sent from above into registrations, work queued on an ACL record, or
// immediate answers. dmSmHandler passes each one to handle, whose result settles ownership: 0 has
// it freed on return, 1 means a request function has queued it through dmSmQueue or already freed
// it. Access checks take their requirement from the registration list, which the register and
// unregister requests edit. The state shared by these paths is dmSm and that list; dmSmInit resets
// both.
const uint8_t kModeTrustedOnly = 0x80;
// Used as it stands: in this mode neither the registrations nor the direction masks of
// access_requirement are consulted.
const uint16_t kTrustedOnlyRequirement = 18;

// ---- registrations ---------------------------------------------------------------

void send_channel_list()
{
    if (dmSm.listener == QUEUE_ID_NONE)
        return;
    DmSmChannelListInd *p = static_cast<DmSmChannelListInd *>(sched_zalloc(sizeof(DmSmChannelListInd)));
    p->type = DM_SM_CHANNEL_LIST_IND;
    p->listener = dmSm.listener;
    // The whole list is sent each time, not the change. Entries past DM_SM_CHANNEL_LIST_MAX are
    // left out silently, and those with no value or without DM_SEC_REPORTED take up no room.
    for (const DmSmRegistration *g = dmSmRegistrations; g && p->count < DM_SM_CHANNEL_LIST_MAX; g = g->next)
        if ((g->security & DM_SEC_REPORTED) && g->value)
            p->values[p->count++] = g->value;
    sched_post_message(dmSm.listener, CLASS_DM, p);
}

DmSmRegistration **find_registration(bool outgoing, const BdAddr *addr, uint32_t protocolId, uint32_t channel)
{
    // Returns the link that points at the entry, not the entry, so unregister_service can unlink
    // it without searching for its predecessor. The address counts only for outgoing entries;
    // incoming callers pass null.
    for (DmSmRegistration **pp = &dmSmRegistrations; *pp; pp = &(*pp)->next) {
        DmSmRegistration *g = *pp;
        if ((g->outgoing != 0) == outgoing && g->protocolId == protocolId && g->channel == channel &&
            (!outgoing || deviceAddrEqual(&g->addr, addr)))
            return pp;
    }
    return nullptr;
}

void register_service(bool outgoing, const BdAddr *addr, uint32_t protocolId, uint32_t channel, uint8_t option,
                      uint16_t security, uint16_t value)
{
    // The key is direction, protocol, channel and, for outgoing, the address. Registering the same
    // key again overwrites option, security and value in place, so the list holds no duplicates.
    DmSmRegistration **pp = find_registration(outgoing, addr, protocolId, channel);
    DmSmRegistration *g = pp ? *pp : nullptr;
    if (!g) {
        g = static_cast<DmSmRegistration *>(sched_zalloc(sizeof(DmSmRegistration)));
        g->outgoing = outgoing ? 1 : 0;
        g->protocolId = protocolId;
        g->channel = channel;
        if (outgoing) {
            g->addr = *addr;
            // Outgoing entries go to the head and incoming ones to the tail. access_requirement
            // stops at its first match, so a rule for one device is found before a general
            // incoming entry for the same protocol and channel.
            g->next = dmSmRegistrations;
            dmSmRegistrations = g;
        } else {
            DmSmRegistration **end = &dmSmRegistrations;
            while (*end)
                end = &(*end)->next;
            *end = g;
        }
    }
    g->option = option;
    g->security = security;
    g->value = value;
    send_channel_list();
}

void unregister_service(bool outgoing, const BdAddr *addr, uint32_t protocolId, uint32_t channel)
{
    DmSmRegistration **pp = find_registration(outgoing, addr, protocolId, channel);
    // Removing a service that was not registered changes nothing, so the listener gets no new
    // list.
    if (!pp)
        return;
    DmSmRegistration *g = *pp;
    *pp = g->next;
    pfree(g);
    send_channel_list();
}

// Requirement of an access check, masked for its direction.
uint16_t access_requirement(const DmSmAccessReq *req)
{
    // Holds when no registration matches; the masks below apply to it as well.
    uint16_t r = dmSm.defaultSecurity;
    for (const DmSmRegistration *g = dmSmRegistrations; g; g = g->next) {
        if (g->protocolId != req->protocolId || g->channel != req->channel)
            continue;
        // An incoming check matches incoming entries only. An outgoing check matches an outgoing
        // entry for that very address, or an incoming entry whose option is set. With both
        // present, device X gets its own rule and device Y the incoming one.
        bool match = req->incoming ? !g->outgoing
                                   : (g->outgoing ? deviceAddrEqual(&g->addr, &req->addr) != 0 : g->option != 0);
        if (match) {
            r = g->security;
            break;
        }
    }
    r &= req->incoming ? DM_SEC_INCOMING_MASK : DM_SEC_OUTGOING_MASK;
    // Outside mode 4 only the low byte counts: 0x0123 becomes 0x0023, and 0x0100 becomes 0, which
    // access_req answers with success at once.
    if (dmSm.mode != 4)
        r &= 0x00FF;
    return r;
}

// Does not free the request; each caller does so right after.
void access_answer_now(const DmSmAccessReq *req, uint8_t status) { dmSmSendAccessCfm(req, status); }

void access_req(DmSmAccessReq *req)
{
    uint16_t r;
    uint8_t mode = dmSm.mode;
    if (mode == kModeTrustedOnly) {
        const DmSmDevice *d = dmSmDeviceFind(&req->addr);
        if (d && d->trusted) {
            access_answer_now(req, DM_STATUS_SUCCESS);
            dmFreeDownPrim(req);
            return;
        }
        r = kTrustedOnlyRequirement;
    } else if (mode < 2 || mode > 4) {
        // Modes 0 and 1, and those from 5 up except 0x80, are answered with success without
        // looking at the registrations.
        access_answer_now(req, DM_STATUS_SUCCESS);
        dmFreeDownPrim(req);
        return;
    } else {
        r = access_requirement(req);
        if (!r) {
            access_answer_now(req, DM_STATUS_SUCCESS);
            dmFreeDownPrim(req);
            return;
        }
    }
    // Looked up only once a requirement is known, so an access that needs nothing succeeds even
    // without a link record.
    DmAclRecord *acl = dmAclFindByAddr(&req->addr);
    if (!acl) {
        access_answer_now(req, DM_STATUS_NO_CONNECTION);
        dmFreeDownPrim(req);
        return;
    }
    // From here the queue holds the primitive; it must not be touched or freed on this path any
    // more.
    dmSmQueue(acl, DM_SM_REQ_ACCESS, r, req);
}

// ---- link requests -------------------------------------------------------------------------

void authenticate_req(DmSmAuthenticateReq *req)
{
    DmAclRecord *acl = dmAclFindConnected(&req->addr);
    // handle reports this primitive as kept, so the early exit has to free it itself. encrypt_req
    // follows the same pattern.
    if (!acl) {
        dmSendUp(dmSmUp<DmSmAuthenticateCfm>(DM_SM_AUTHENTICATE_CFM, &req->addr));
        dmFreeDownPrim(req);
        return;
    }
    dmSmQueue(acl, DM_SM_REQ_AUTHENTICATE, 0, req);
}

void encrypt_req(DmSmEncryptReq *req)
{
    DmAclRecord *acl = dmAclFindConnected(&req->addr);
    if (!acl) {
        dmSendUp(dmSmUp<DmSmEncryptCfm>(DM_SM_ENCRYPT_CFM, &req->addr));
        dmFreeDownPrim(req);
        return;
    }
    dmSmQueue(acl, DM_SM_REQ_ENCRYPT, 0, req);
}

void authorise_res(const DmSmAuthoriseRes *res)
{
    DmAclRecord *acl = dmAclFindByAddr(&res->addr);
    // An answer that comes after the access has left the authorising state is dropped without a
    // reply.
    if (!acl || acl->smState != DM_SM_ACCESS_AUTHORISING)
        return;
    const DmSmAccessReq *req = dmSmServedAccess(acl);
    // Protocol, channel and direction must all match the access now being served, or an answer
    // meant for another service would settle this one.
    if (!req || req->protocolId != res->protocolId || req->channel != res->channel ||
        (req->incoming != 0) != (res->incoming != 0))
        return;
    dmSmEvent(acl, res->authorised ? DM_SM_EV_AUTHORISED : DM_SM_EV_NOT_AUTHORISED, 0);
}

// Forgets the old key in the device record and in the controller before the link is opened, so
// that the bonding cannot succeed on a key from an earlier pairing.
void bonding_req(DmSmBondingReq *req)
{
    BdAddr addr = req->addr;
    DmSmDevice *d = dmSmDeviceFind(&addr);
    if (d)
        dmSmDeviceSetKey(d, nullptr, DM_KEY_NONE);
    // Set before the command goes out: dm_sm_delete_stored_key_done claims the completion only
    // while this flag is up.
    dmSm.sspFlags |= DM_SSP_BOND_DELETE_PENDING;
    dmHciDeleteStoredLinkKey(&addr, 0);
    DmAclRecord *acl = dmAclOpen(&addr, DM_ACL_USER_BONDING, nullptr);
    if (!acl) {
        dmSmSendBondingCfm(&addr, 1);
        dmFreeDownPrim(req);
        return;
    }
    // A link that is already usable gets its authentication request right after queueing. One
    // still being set up only has the bonding queued here.
    bool connected = acl->handle != DM_HANDLE_NONE && dmAclUsable(acl);
    // The bonding authenticates with a new key: none counts until then, also
    // on a link still being set up.
    acl->keyType = DM_KEY_NONE;
    dmSmQueue(acl, DM_SM_REQ_BONDING, 0, req);
    if (connected)
        dmHciAuthRequested(acl->handle);
}

void bonding_cancel_req(const DmSmBondingCancelReq *req)
{
    BdAddr addr = req->addr;
    DmAclRecord *acl = dmAclFindByAddr(&addr);
    if (!acl)
        return;
    // The bonding is the request being served, so the state machine ends it through an event. One
    // still waiting is unlinked from the queue further down.
    if (acl->smState == DM_SM_BONDING) {
        dmSmEvent(acl, DM_SM_EV_BOND_CANCELLED, 0);
        // Last: letting go may remove the record.
        if (req->close)
            dm_acl_force_close(&addr, HCI_REASON_REMOTE_USER);
        else
            dmAclRelease(&addr, HCI_REASON_REMOTE_USER, DM_ACL_USER_BONDING);
        return;
    }
    DmSmRequest **pp = &acl->smQueue;
    if (*pp && acl->smState != DM_SM_IDLE)
        pp = &(*pp)->next;   // the served one is not a bonding
    for (; *pp; pp = &(*pp)->next) {
        // Only the first waiting bonding is removed, and it is confirmed with status 2;
        // bonding_req uses 1 when it gets no link record. If none is waiting, nothing is sent.
        if ((*pp)->kind == DM_SM_REQ_BONDING) {
            DmSmRequest *r = *pp;
            *pp = r->next;
            dmFreeDownPrim(r->prim);
            pfree(r);
            dmSmSendBondingCfm(&addr, 2);
            return;
        }
    }
}

// Returns 1 when the handler keeps the primitive.
int handle(void *prim)
{
    // Each primitive starts with its type, which is therefore readable before the cast to the full
    // structure.
    PrimType type = *static_cast<PrimType *>(prim);
    switch (type) {
    case DM_SM_SET_DEFAULT_SECURITY_REQ:
        dmSm.defaultSecurity = static_cast<DmSmSetDefaultSecurityReq *>(prim)->security;
        return 0;
    case DM_SM_REGISTER_REQ: {
        const DmSmRegisterReq *p = static_cast<DmSmRegisterReq *>(prim);
        register_service(false, nullptr, p->protocolId, p->channel, p->option, p->security, p->value);
        return 0;
    }
    case DM_SM_UNREGISTER_REQ: {
        const DmSmUnregisterReq *p = static_cast<DmSmUnregisterReq *>(prim);
        unregister_service(false, nullptr, p->protocolId, p->channel);
        return 0;
    }
    case DM_SM_REGISTER_OUTGOING_REQ: {
        const DmSmRegisterOutgoingReq *p = static_cast<DmSmRegisterOutgoingReq *>(prim);
        // Option is passed as 0 because outgoing entries are matched by address and their option
        // is not consulted.
        register_service(true, &p->addr, p->protocolId, p->channel, 0, p->security, p->value);
        return 0;
    }
    case DM_SM_UNREGISTER_OUTGOING_REQ: {
        const DmSmUnregisterOutgoingReq *p = static_cast<DmSmUnregisterOutgoingReq *>(prim);
        unregister_service(true, &p->addr, p->protocolId, p->channel);
        return 0;
    }
    case DM_SM_ACCESS_REQ:
        access_req(static_cast<DmSmAccessReq *>(prim));
        return 1;
    case DM_SM_SET_SECURITY_MODE_REQ: {
        const DmSmSetSecurityModeReq *p = static_cast<DmSmSetSecurityModeReq *>(prim);
        dmSmSetSecurityMode(p->mode, p->encryption);
        return 0;
    }
    case DM_SM_ADD_DEVICE_REQ:
    case DM_SM_SSP_ADD_DEVICE_REQ:
        dmSmAddDevice(static_cast<DmSmAddDeviceReq *>(prim));
        return 0;
    case DM_SM_REMOVE_DEVICE_REQ:
        dmSmRemoveDevice(static_cast<DmSmRemoveDeviceReq *>(prim));
        return 0;
    case DM_SM_READ_DEVICE_REQ:
        dmSmReadDevice(static_cast<DmSmReadDeviceReq *>(prim));
        return 0;
    case DM_SM_AUTHORISE_RES:
        authorise_res(static_cast<DmSmAuthoriseRes *>(prim));
        return 0;
    case DM_SM_AUTHENTICATE_REQ:
        authenticate_req(static_cast<DmSmAuthenticateReq *>(prim));
        return 1;
    case DM_SM_ENCRYPT_REQ:
        encrypt_req(static_cast<DmSmEncryptReq *>(prim));
        return 1;
    case DM_SM_REGISTER_LISTENER_REQ:
        // Sends nothing by itself; the list goes out with the next change to the registrations.
        dmSm.listener = static_cast<DmSmRegisterListenerReq *>(prim)->listener;
        return 0;
    case DM_SM_SSP_CONFIG_REQ:
        dmSmSspConfig(static_cast<DmSmSspConfigReq *>(prim));
        return 0;
    case DM_SM_BONDING_REQ:
        bonding_req(static_cast<DmSmBondingReq *>(prim));
        return 1;
    case DM_SM_BONDING_CANCEL_REQ:
        bonding_cancel_req(static_cast<DmSmBondingCancelReq *>(prim));
        return 0;
    case DM_SM_SSP_LINK_KEY_REQUEST_RES:
    case DM_SM_LINK_KEY_REQUEST_RES:
    case DM_SM_PIN_REQUEST_RES:
    case DM_SM_IO_CAPABILITY_REQUEST_RES:
    case DM_SM_IO_CAPABILITY_REQUEST_NEG_RES:
        // The answer is freed as soon as this returns, so dmSmPairingAnswer must copy what it
        // wants to keep.
        dmSmPairingAnswer(prim);
        return 0;
    default:
        // Unknown types are freed by dmSmHandler without an answer.
        return 0;
    }
}

} // namespace

void dmSmHandler(void *prim)
{
    if (!handle(prim))
        dmFreeDownPrim(prim);
}

void dmSmInit()
{
    // Works on the first call too, since the registration list starts out null; a repeated call
    // frees what the previous run left.
    dmSmDeinit();
}

void dmSmDeinit()
{
    while (DmSmRegistration *g = dmSmRegistrations) {
        dmSmRegistrations = g->next;
        pfree(g);
    }
    dmSmDevicesFree();
    // These values repeat the initialiser of dmSm in dm_state.cpp; a field added to DmSmState has
    // to be considered in both places.
    dmSm = DmSmState{0, 0, 0, 0, 0, DM_SEC_DEFAULT, 0, 0, QUEUE_ID_NONE};
}

// ---- upstream ----------------------------------------------------------------------------

void dmSmSendBondingCfm(const BdAddr *addr, uint8_t status)
{
    DmSmBondingCfm *p = dmSmUp<DmSmBondingCfm>(DM_SM_BONDING_CFM, addr);
    p->status = status;
    dmSendUp(p);
}

void dmSmSendPairingComplete(const BdAddr *addr, uint8_t status)
{
    DmSmSimplePairingCompleteInd *p = dmSmUp<DmSmSimplePairingCompleteInd>(DM_SM_SIMPLE_PAIRING_COMPLETE_IND, addr);
    p->status = status;
    dmSendUp(p);
}
