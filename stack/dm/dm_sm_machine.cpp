// The security manager's per-link machine: its transition table as const
// data, the seventeen actions, the request queue it serves, and the key
// acceptability and access-check rules the actions apply.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_acl_internal.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm_internal.h"
#include "stack/hci/hci_adapter.h"

namespace {

// The values index kActions, so both lists must keep the same order. The static_assert below
// compares the count and would not notice two swapped entries.
enum : uint8_t {
    A_AUTH_START,
    A_ENC_START,
    A_AWAIT_LINK,
    A_AUTH_CFM_OK,
    A_AUTH_CFM_FAIL,
    A_ENC_CFM_OK,
    A_ENC_SET,
    A_ENC_CFM_FAIL,
    A_ACCESS_AUTH,
    A_ACCESS_AUTHORISE,
    A_ACCESS_FAIL,
    A_ACCESS_ENC_RETRY,
    A_ACCESS_ENCRYPT,
    A_ACCESS_OK,
    A_BOND_OK,
    A_BOND_FAIL,
    A_BOND_CANCELLED,
};
// A row with NO only changes the state. A bonding request, for example, then waits for the link or
// for an authentication result.
const uint8_t NO = FSM_NO_ACTION;

// One row per transition, grouped by state.
const FsmTransition kTransitions[] = {
    // 0 idle
    {DM_SM_EV_AUTHENTICATE, A_AUTH_START, DM_SM_AUTHENTICATING},
    {DM_SM_EV_ENCRYPT, A_ENC_START, DM_SM_ENC_AUTHENTICATING},
    {DM_SM_EV_BOND, NO, DM_SM_BONDING},
    {DM_SM_EV_ACCESS, A_AWAIT_LINK, DM_SM_ACCESS_WAIT_LINK},
    // 1 authenticating
    {DM_SM_EV_AUTH_OK, A_AUTH_CFM_OK, DM_SM_IDLE},
    {DM_SM_EV_AUTH_FAIL, A_AUTH_CFM_FAIL, DM_SM_IDLE},
    {DM_SM_EV_RETRY, A_AUTH_START, DM_SM_AUTHENTICATING},
    // 2 encrypt: authenticating
    {DM_SM_EV_AUTH_OK, A_ENC_SET, DM_SM_ENC_SWITCHING},
    {DM_SM_EV_AUTH_FAIL, A_ENC_CFM_FAIL, DM_SM_IDLE},
    {DM_SM_EV_NOTHING_TO_DO, A_ENC_CFM_OK, DM_SM_IDLE},
    // 3 encrypt: switching
    {DM_SM_EV_ENC_ON, A_ENC_CFM_OK, DM_SM_IDLE},
    {DM_SM_EV_ENC_FAIL, A_ENC_CFM_FAIL, DM_SM_IDLE},
    // 4 access: waiting for link
    {DM_SM_EV_LINK_READY, A_ACCESS_AUTH, DM_SM_ACCESS_AUTHENTICATING},
    // 5 access: authenticating
    {DM_SM_EV_AUTH_OK, A_ACCESS_AUTHORISE, DM_SM_ACCESS_AUTHORISING},
    {DM_SM_EV_AUTH_FAIL, A_ACCESS_FAIL, DM_SM_IDLE},
    {DM_SM_EV_RETRY, A_ACCESS_AUTH, DM_SM_ACCESS_AUTHENTICATING},
    {DM_SM_EV_ENC_ON, A_ACCESS_ENC_RETRY, DM_SM_ACCESS_AUTHENTICATING},
    // 6 access: authorising
    {DM_SM_EV_AUTHORISED, A_ACCESS_ENCRYPT, DM_SM_ACCESS_ENCRYPTING},
    {DM_SM_EV_NOT_AUTHORISED, A_ACCESS_FAIL, DM_SM_IDLE},
    // 7 access: encrypting
    {DM_SM_EV_ENC_ON, A_ACCESS_OK, DM_SM_IDLE},
    {DM_SM_EV_ENC_FAIL, A_ACCESS_FAIL, DM_SM_IDLE},
    // 8 bonding
    {DM_SM_EV_AUTH_OK, A_BOND_OK, DM_SM_IDLE},
    {DM_SM_EV_AUTH_FAIL, A_BOND_FAIL, DM_SM_IDLE},
    {DM_SM_EV_LINK_READY, A_AUTH_START, DM_SM_BONDING},
    {DM_SM_EV_BOND_CANCELLED, NO, DM_SM_BONDING_CANCELLED},
    // 9 bonding cancelled
    {DM_SM_EV_AUTH_OK, A_BOND_OK, DM_SM_IDLE},
    {DM_SM_EV_AUTH_FAIL, A_BOND_CANCELLED, DM_SM_IDLE},
    {DM_SM_EV_LINK_READY, A_BOND_CANCELLED, DM_SM_IDLE},
};
// Each entry is the first row of a state and the next entry is its end: state 2 has rows 7 to 9,
// because state 3 starts at 10. Adding or removing a row shifts all later offsets, which must be
// corrected by hand.
const FsmTransition *const kStates[] = {
    kTransitions + 0,  kTransitions + 4,  kTransitions + 7,  kTransitions + 10, kTransitions + 12,
    kTransitions + 13, kTransitions + 17, kTransitions + 19, kTransitions + 21, kTransitions + 25,
    kTransitions + sizeof(kTransitions) / sizeof(kTransitions[0]),
};

DmAclRecord *link_of(void *a) { return static_cast<DmAclRecord *>(a); }
uint8_t status_of(void *arg)
{
    // A failure event may carry 0, as from dm_sm_hci_auth_success when the key is not acceptable.
    // It is replaced so that a failed access check does not report 0 as its status.
    uint8_t s = (uint8_t)(uintptr_t)arg;
    return s ? s : DM_STATUS_UNSPECIFIED;
}
bool link_connected(const DmAclRecord *acl) { return acl->handle != DM_HANDLE_NONE && dmAclUsable(acl); }

uint16_t auth_start(void *a, void *)
{
    DmAclRecord *acl = link_of(a);
    // A known key type other than unauthenticated counts as done, and the returned event takes the
    // machine on at once. Otherwise the controller is asked, and its result arrives later as an
    // event.
    if (acl->keyType != DM_KEY_NONE && acl->keyType != DM_KEY_UNAUTHENTICATED)
        return DM_SM_EV_AUTH_OK;
    dmHciAuthRequested(acl->handle);
    return FSM_EVENT_NONE;
}

uint8_t encrypt_wanted(const DmAclRecord *acl)
{
    // Valid only while an encrypt request is at the head of the queue, since the primitive is cast
    // without a check of its kind.
    return static_cast<const DmSmEncryptReq *>(dmSmServed(acl)->prim)->on ? 1 : 0;
}

uint16_t enc_start(void *a, void *)
{
    DmAclRecord *acl = link_of(a);
    uint8_t on = encrypt_wanted(acl);
    // Switching off needs no authentication, so AUTH_OK leads straight to enc_set. If the link is
    // already as wanted, the request is confirmed without the controller. Only switching on an
    // unencrypted link authenticates first.
    if (acl->encrypted)
        return on ? DM_SM_EV_NOTHING_TO_DO : DM_SM_EV_AUTH_OK;
    if (!on)
        return DM_SM_EV_NOTHING_TO_DO;
    dmHciAuthRequested(acl->handle);
    return FSM_EVENT_NONE;
}

uint16_t await_link(void *a, void *)
{
    // On a link that is already up the check goes on at once; otherwise it stays here until
    // dmSmLinkReady.
    return link_connected(link_of(a)) ? DM_SM_EV_LINK_READY : FSM_EVENT_NONE;
}

uint16_t auth_cfm(DmAclRecord *acl, uint8_t success)
{
    DmSmAuthenticateCfm *p = dmSmUp<DmSmAuthenticateCfm>(DM_SM_AUTHENTICATE_CFM, &acl->addr);
    p->success = success;
    dmSendUp(p);
    return FSM_EVENT_NONE;
}
uint16_t auth_cfm_ok(void *a, void *) { return auth_cfm(link_of(a), 1); }
uint16_t auth_cfm_fail(void *a, void *) { return auth_cfm(link_of(a), 0); }

uint16_t enc_cfm(DmAclRecord *acl, uint8_t success)
{
    DmSmEncryptCfm *p = dmSmUp<DmSmEncryptCfm>(DM_SM_ENCRYPT_CFM, &acl->addr);
    p->success = success;
    // The real state of the link, on failure too, so the user sees what is in force and not what
    // was asked for.
    p->encrypted = acl->encrypted;
    dmSendUp(p);
    return FSM_EVENT_NONE;
}
uint16_t enc_cfm_ok(void *a, void *) { return enc_cfm(link_of(a), 1); }
uint16_t enc_cfm_fail(void *a, void *) { return enc_cfm(link_of(a), 0); }

uint16_t enc_set(void *a, void *)
{
    DmAclRecord *acl = link_of(a);
    // The machine is in the switching state by now, and dm_sm_hci_encryption_change brings the
    // result.
    dmHciSetEncryption(acl->handle, encrypt_wanted(acl));
    return FSM_EVENT_NONE;
}

void enc_wait_expired(uint16_t, void *ptr)
{
    DmAclRecord *acl = static_cast<DmAclRecord *>(ptr);
    acl->smEncTimer = TIMER_ID_NONE;
    // If the flag is already cleared, the wait is over and the link is left alone.
    if (acl->smWaitEncrypt) {
        acl->smWaitEncrypt = 0;
        DLOGE("%s error: link not encrypted in time\n", __func__);
        // A copy, because closing the link may remove the record that holds the address.
        BdAddr addr = acl->addr;
        dm_acl_force_close(&addr, DM_STATUS_AUTH_FAILURE);
    }
}

// First step of an access check, run again on RETRY. It waits for the remote side to encrypt,
// passes, fails, or asks the controller to authenticate. The order of the tests matters: each one
// relies on the cases the earlier ones have ruled out.
uint16_t access_auth(void *a, void *)
{
    DmAclRecord *acl = link_of(a);
    const DmSmAccessReq *req = dmSmServedAccess(acl);
    uint16_t r = dmSmServed(acl)->security;
    bool ssp = dmSmRemoteSsp(acl);
    bool mode4 = dmSm.mode == 4;
    if (mode4 && ssp && req && req->incoming && !(req->protocolId == 0 && req->channel == 1) && !acl->encrypted) {
        // The phone is expected to switch encryption on by itself first.
        acl->smWaitEncrypt = 1;
        if (acl->smEncTimer == TIMER_ID_NONE)
            acl->smEncTimer = sched_add_timer(DM_SM_ENC_WAIT_US, enc_wait_expired, 0, acl);
        return FSM_EVENT_NONE;
    }
    // Without a checked bit the key does not matter. A requirement of 0x0009 shares no bit with
    // 0x1B36, so it goes straight on to authorisation.
    if (!(r & DM_SEC_CHECKED_BITS) || dmSmKeyAcceptable(acl))
        return DM_SM_EV_AUTH_OK;
    // Reached only when the combination key was found unacceptable, that is in mode 4 with a bit
    // of DM_SEC_LEGACY_REFUSED set. The check fails without asking the controller.
    if (acl->keyType == DM_KEY_COMBINATION)
        return DM_SM_EV_AUTH_FAIL;
    // The same requirement can differ by link. 0x0100 has no bit in DM_SEC_LEGACY_AUTH, so an
    // old-style link passes without authentication, while on a simple pairing link in mode 4 it is
    // part of DM_SEC_SSP_AUTH and authentication is requested.
    if (!mode4 || !ssp) {
        if (r & DM_SEC_LEGACY_REFUSED)
            return DM_SM_EV_AUTH_FAIL;
        if (!(r & DM_SEC_LEGACY_AUTH))
            return DM_SM_EV_AUTH_OK;
    } else if (!(r & DM_SEC_SSP_AUTH)) {
        return DM_SM_EV_AUTH_OK;
    }
    dmHciAuthRequested(acl->handle);
    return FSM_EVENT_NONE;
}

uint16_t access_enc_retry(void *a, void *)
{
    DmAclRecord *acl = link_of(a);
    // ENC_ON also arrives when encryption was switched off, or when nobody waited for it. The
    // state then stays as it is.
    if (!acl->smWaitEncrypt || !acl->encrypted)
        return FSM_EVENT_NONE;
    // The wait and its timer end together, before the retry; a timer left running could fire
    // during a later wait.
    acl->smWaitEncrypt = 0;
    if (acl->smEncTimer != TIMER_ID_NONE)
        sched_cancel_timer(acl->smEncTimer, nullptr, nullptr);
    acl->smEncTimer = TIMER_ID_NONE;
    return DM_SM_EV_RETRY;
}

uint16_t access_authorise(void *a, void *)
{
    DmAclRecord *acl = link_of(a);
    const DmSmAccessReq *req = dmSmServedAccess(acl);
    const DmSmDevice *d = dmSmDeviceFind(&acl->addr);
    // A trusted device passes without a question, as does a requirement without authorise bits.
    // Otherwise the DM user is asked, and the machine stays in the authorising state until the
    // answer comes as an event.
    if (!(dmSmServed(acl)->security & DM_SEC_AUTHORISE_BITS) || (d && d->trusted))
        return DM_SM_EV_AUTHORISED;
    DmSmAuthoriseInd *p = dmSmUp<DmSmAuthoriseInd>(DM_SM_AUTHORISE_IND, &acl->addr);
    p->protocolId = req->protocolId;
    p->channel = req->channel;
    p->incoming = req->incoming;
    dmSendUp(p);
    return FSM_EVENT_NONE;
}

uint16_t access_encrypt(void *a, void *)
{
    DmAclRecord *acl = link_of(a);
    uint16_t r = dmSmServed(acl)->security;
    if (acl->encrypted) {
        // The key changed while the link was encrypted. The check is held until
        // dm_sm_hci_key_refresh_complete clears the flag and reports the result.
        if (acl->flags & DM_ACL_F_KEY_REFRESH) {
            dmHciRefreshEncryptionKey(acl->handle);
            return FSM_EVENT_NONE;
        }
        return DM_SM_EV_ENC_ON;
    }
    // On a simple pairing link in mode 4, the bits that ask for authentication also ask for
    // encryption. On other links the masks differ: 0x0012 requires authentication (0x0036) but no
    // encryption (0x0024).
    uint16_t need = (dmSm.mode == 4 && dmSmRemoteSsp(acl)) ? (r & DM_SEC_SSP_AUTH) : (r & DM_SEC_LEGACY_ENCRYPT);
    if (!need)
        return DM_SM_EV_ENC_ON;
    dmHciSetEncryption(acl->handle, 1);
    return FSM_EVENT_NONE;
}

// The served request must be an access check, because the sender reads it without a null check.
void access_cfm(DmAclRecord *acl, uint8_t status) { dmSmSendAccessCfm(dmSmServedAccess(acl), status); }
uint16_t access_ok(void *a, void *)
{
    access_cfm(link_of(a), DM_STATUS_SUCCESS);
    return FSM_EVENT_NONE;
}
uint16_t access_fail(void *a, void *arg)
{
    access_cfm(link_of(a), status_of(arg));
    return FSM_EVENT_NONE;
}

uint16_t bond_end(DmAclRecord *acl, uint8_t status)
{
    // This only notes the address. The user is let go in release_deferred, after the outermost
    // step has finished with the record.
    dmSmReleaseBonding(&acl->addr);
    dmSmSendBondingCfm(&acl->addr, status);
    return FSM_EVENT_NONE;
}
uint16_t bond_ok(void *a, void *) { return bond_end(link_of(a), 0); }
uint16_t bond_fail(void *a, void *) { return bond_end(link_of(a), 1); }
uint16_t bond_cancelled(void *a, void *) { return bond_end(link_of(a), 2); }

const FsmAction kActions[] = {
    auth_start,   enc_start,        await_link,  auth_cfm_ok,      auth_cfm_fail,    enc_cfm_ok,
    enc_set,      enc_cfm_fail,     access_auth, access_authorise, access_fail,      access_enc_retry,
    access_encrypt, access_ok,      bond_ok,     bond_fail,        bond_cancelled,
};
static_assert(sizeof(kActions) / sizeof(kActions[0]) == A_BOND_CANCELLED + 1, "one function per action");

// Bonding users let go once the machine has stepped, so that a record the
// release removes is not touched again by the step that caused it.
int s_depth = 0;
// Addresses and not pointers, since a record may be gone by the time its turn comes.
BdAddr s_release[DM_ACL_MAX_RECORDS];
int s_releases = 0;

void release_deferred()
{
    while (s_releases > 0) {
        // Taken off the array before the release, so that a nested event started by the release
        // does not find the same entry again.
        BdAddr addr = s_release[--s_releases];
        DmAclRecord *acl = dmAclFindByAddr(&addr);
        // The record may have gone or the bonding user may have left in the meantime; then nothing
        // is released.
        if (acl && (acl->users & DM_ACL_USER_BONDING))
            dmAclRelease(&addr, HCI_REASON_REMOTE_USER, DM_ACL_USER_BONDING);
    }
}

void free_request(DmSmRequest *r)
{
    dmFreeDownPrim(r->prim);
    pfree(r);
}

void drop_served(DmAclRecord *acl)
{
    // Frees the primitive as well, so the action that answers the request must have run before
    // this.
    DmSmRequest *r = acl->smQueue;
    if (!r)
        return;
    acl->smQueue = r->next;
    free_request(r);
}

} // namespace

const FsmDef dmSmFsm = {kStates, kActions};

const DmSmAccessReq *dmSmServedAccess(const DmAclRecord *acl)
{
    const DmSmRequest *r = dmSmServed(acl);
    return (r && r->kind == DM_SM_REQ_ACCESS) ? static_cast<const DmSmAccessReq *>(r->prim) : nullptr;
}

uint16_t dmSmServedRequirement(const DmAclRecord *acl)
{
    // Without a record, or while another kind of request is served, the default applies.
    if (acl && dmSmServedAccess(acl))
        return dmSmServed(acl)->security;
    return dmSm.defaultSecurity;
}

bool dmSmRemoteSsp(const DmAclRecord *acl)
{
    // Until the host features are known, the link is treated as one without simple pairing.
    const uint16_t both = DM_ACL_F_HOST_FEATURES_KNOWN | DM_ACL_F_REMOTE_SSP;
    return (acl->flags & both) == both;
}

bool dmSmAnyMitmRequirement()
{
    // Either of bits 9 and 12 is enough, and a single registration decides. dmSmMitmNeeded is
    // stricter about both.
    if (dmSm.defaultSecurity & DM_SEC_MITM_ANY)
        return true;
    for (const DmSmRegistration *g = dmSmRegistrations; g; g = g->next)
        if (g->security & DM_SEC_MITM_ANY)
            return true;
    return false;
}

bool dmSmMitmNeeded(const DmAclRecord *acl)
{
    if (dmSm.mode != 4)
        return false;
    // An authenticated key on the link keeps the demand up, so an unauthenticated key is not
    // accepted in its place.
    if (acl && acl->keyType == DM_KEY_AUTHENTICATED)
        return true;
    if (acl && dmSmServedAccess(acl) && (dmSmServed(acl)->security & DM_SEC_MITM_ANY))
        return true;
    // From here bit 9 must be set in the default and in every registration. A default of 0x1000
    // gives false here, although dmSmAnyMitmRequirement returns true for it. With no registrations
    // the default alone decides.
    if (!(dmSm.defaultSecurity & DM_SEC_MITM_IN))
        return false;
    for (const DmSmRegistration *g = dmSmRegistrations; g; g = g->next)
        if (!(g->security & DM_SEC_MITM_IN))
            return false;
    return true;
}

int dmSmKeyTypeAcceptable(const DmAclRecord *acl, uint8_t keyType)
{
    switch (keyType) {
    case DM_KEY_COMBINATION:
        // Outside mode 4 a combination key is good enough. In mode 4 a requirement with bit 10 or
        // 13, such as 0x0400, refuses it.
        return !(dmSm.mode == 4 && (dmSmServedRequirement(acl) & DM_SEC_LEGACY_REFUSED));
    case DM_KEY_DEBUG:
        // A debug key is public: it only counts while the local side runs in
        // simple pairing debug mode.
        return (dmSm.sspFlags & DM_SSP_DEBUG_MODE) ? 1 : 0;
    case DM_KEY_AUTHENTICATED:
        return 1;
    case DM_KEY_UNAUTHENTICATED:
        return !dmSmMitmNeeded(acl);
    default:
        // Covers DM_KEY_NONE and DM_KEY_CHANGED: a link without a key of known strength does not
        // pass.
        return 0;
    }
}

int dmSmKeyAcceptable(DmAclRecord *acl) { return dmSmKeyTypeAcceptable(acl, acl->keyType); }

void dmSmSendAccessCfm(const DmSmAccessReq *req, uint8_t status)
{
    // Built by hand and not with dmSmUp, because it goes to the requester's own queue and not to
    // the DM user.
    DmSmAccessCfm *p = static_cast<DmSmAccessCfm *>(sched_zalloc(sizeof(DmSmAccessCfm)));
    p->type = DM_SM_ACCESS_CFM;
    p->user = req->requester;
    p->addr = req->addr;
    p->protocolId = req->protocolId;
    p->channel = req->channel;
    p->incoming = req->incoming;
    p->status = status;
    p->context[0] = req->context[0];
    p->context[1] = req->context[1];
    if (dmSm.sspFlags & DM_SSP_ACCESS_IND) {
        DmSmAccessInd *copy = static_cast<DmSmAccessInd *>(dmNewUp(DM_SM_ACCESS_IND, sizeof(DmSmAccessInd)));
        // The assignment below overwrites the whole primitive, so the user that dmNewUp filled in
        // is saved and put back.
        uint16_t user = copy->user;
        *copy = *p;
        copy->type = DM_SM_ACCESS_IND;
        copy->user = user;
        dmSendUp(copy);
    }
    // Without a queue nobody would take the confirmation, so it is freed here.
    if (req->requester == QUEUE_ID_NONE)
        pfree(p);
    else
        sched_post_message(req->requester, CLASS_DM, p);
}

void dmSmReleaseBonding(const BdAddr *addr)
{
    if (s_releases < DM_ACL_MAX_RECORDS)
        s_release[s_releases++] = *addr;
}

void dmSmRun(DmAclRecord *acl)
{
    if (acl->smState != DM_SM_IDLE || !acl->smQueue)
        return;
    // The request kind is used directly as the event, so the DM_SM_REQ values must match the first
    // four event numbers.
    dmSmEvent(acl, acl->smQueue->kind, 0);
}

// Steps the machine, then drops a finished request and starts the next one, which may call this
// function again. The depth counter holds back bonding releases until the outermost call is done.
void dmSmEvent(DmAclRecord *acl, uint16_t event, uintptr_t arg)
{
    s_depth++;
    uint8_t before = acl->smState;
    if (!fsmStep(&dmSmFsm, &acl->smState, event, acl, reinterpret_cast<void *>(arg)))
        DLOGD("%s: event %u not taken in state %u\n", __func__, (unsigned)event, (unsigned)before);
    // A return to idle finishes the served request. From idle itself this holds only for events 0
    // to 3: an authenticate request with a known key goes through and back to idle in one step. A
    // stray LINK_READY (10) in idle must not drop a request that was not served.
    if (acl->smState == DM_SM_IDLE && acl->smQueue && (before != DM_SM_IDLE || event <= DM_SM_EV_ACCESS)) {
        drop_served(acl);
        dmSmRun(acl);
    }
    if (--s_depth == 0)
        release_deferred();
}

void dmSmQueue(DmAclRecord *acl, uint8_t kind, uint16_t security, void *prim)
{
    DmSmRequest *r = static_cast<DmSmRequest *>(sched_zalloc(sizeof(DmSmRequest)));
    r->kind = kind;
    r->security = security;
    r->prim = prim;
    DmSmRequest **pp = &acl->smQueue;
    // Appending at the tail keeps the order of arrival; the head is the request being served.
    while (*pp)
        pp = &(*pp)->next;
    *pp = r;
    // The request may be answered and freed in this call, so neither r nor prim may be used
    // afterwards.
    dmSmRun(acl);
}
