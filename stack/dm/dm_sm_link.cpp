// The security manager and the ACL side: the authentication a new link
// needs, a link coming up, failing or going away, and the controller's
// authentication and encryption results on a link.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/sc_db_file.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm_internal.h"

namespace {

// Returns the first match in list order, or null, in which case the caller keeps the default
// requirement.
const DmSmRegistration *outgoing_registration(const BdAddr *addr, const DmSecurityInfo *s)
{
    for (const DmSmRegistration *g = dmSmRegistrations; g; g = g->next) {
        if (g->protocolId != s->protocolId || g->channel != s->channel)
            continue;
        // An outgoing registration counts for its own address alone; another one counts for every
        // address, provided its option is not 0.
        if (g->outgoing ? deviceAddrEqual(&g->addr, addr) : g->option != 0)
            return g;
    }
    return nullptr;
}

void cancel(TimerId *t)
{
    // Resetting the id lets this run twice without harm, and lets the places that start a timer
    // see that none is running.
    if (*t != TIMER_ID_NONE)
        sched_cancel_timer(*t, nullptr, nullptr);
    *t = TIMER_ID_NONE;
}

// Answer of a queued request whose link went away.
void answer_gone(const DmAclRecord *acl, const DmSmRequest *r, bool served)
{
    switch (r->kind) {
    case DM_SM_REQ_AUTHENTICATE: {
        DmSmAuthenticateCfm *p = dmSmUp<DmSmAuthenticateCfm>(DM_SM_AUTHENTICATE_CFM, &acl->addr);
        dmSendUp(p);
        break;
    }
    case DM_SM_REQ_ENCRYPT: {
        DmSmEncryptCfm *p = dmSmUp<DmSmEncryptCfm>(DM_SM_ENCRYPT_CFM, &acl->addr);
        dmSendUp(p);
        break;
    }
    case DM_SM_REQ_BONDING:
        // The machine's state describes just the request at the head. A cancelled bonding gets 2,
        // while one still queued behind another request gets 1.
        dmSmSendBondingCfm(&acl->addr, (served && acl->smState == DM_SM_BONDING_CANCELLED) ? 2 : 1);
        break;
    case DM_SM_REQ_ACCESS:
        dmSmSendAccessCfm(static_cast<const DmSmAccessReq *>(r->prim), DM_STATUS_NO_CONNECTION);
        break;
    }
}

void retry_expired(uint16_t, void *ptr)
{
    DmAclRecord *acl = static_cast<DmAclRecord *>(ptr);
    // The timer has fired, so its id is cleared before the event, which may lead to a new one
    // being started.
    acl->smRetryTimer = TIMER_ID_NONE;
    // With this flag and no key type, dm_sm_hci_link_key_request answers negatively, so the
    // repeated authentication does not use the stored key again.
    acl->flags |= DM_ACL_F_RECREATED;
    dmSmEvent(acl, DM_SM_EV_RETRY, 0);
}

} // namespace

// Returns the authentication level for a new link, 0 meaning none. A bonding gets sspLevel in
// every mode but 3, other users only in mode 4 and only if their requirement asks for it.
uint16_t dmSmAuthAtConnect(const BdAddr *addr, uint8_t user, const DmSecurityInfo *security)
{
    if (user == DM_ACL_USER_BONDING)
        return dmSm.mode == 3 ? 0 : dmSm.sspLevel;
    if (dmSm.mode != 4)
        return 0;
    uint16_t r = dmSm.defaultSecurity;
    if (security) {
        // A matching registration replaces the default instead of adding to it, so it can also
        // lower the requirement.
        const DmSmRegistration *g = outgoing_registration(addr, security);
        if (g)
            r = g->security;
    }
    // Bits 4 and 5 decide. A requirement of 0x0024 contains 0x0020 and gives sspLevel; 0x0006
    // contains neither bit and gives 0.
    return (r & 0x0030u) ? dmSm.sspLevel : 0;
}

void dmSmLinkReady(DmAclRecord *acl)
{
    // The event moves on a request that waits for the link. The run after it matters only if the
    // machine is idle with a request still queued.
    dmSmEvent(acl, DM_SM_EV_LINK_READY, 0);
    dmSmRun(acl);
}

void dmSmConnectFailed(DmAclRecord *acl, uint8_t status)
{
    // The ACL side connects again with a missing key; the machine waits.
    if (status == DM_STATUS_KEY_MISSING && (dmSm.sspFlags & DM_SSP_RETRY_MISSING_KEY) &&
        !(acl->flags & DM_ACL_F_INCOMING) && acl->keyType == DM_KEY_COMBINATION)
        return;
    // A bonding ends here with result 1, a cancelled one with result 2; the status itself does not
    // reach the bonding confirmation.
    dmSmEvent(acl, DM_SM_EV_AUTH_FAIL, status);
}

void dmSmLinkGone(DmAclRecord *acl)
{
    // Both timers carry the record as their argument, so they are stopped before anything else.
    cancel(&acl->smEncTimer);
    cancel(&acl->smRetryTimer);
    acl->smWaitEncrypt = 0;
    bool served = true;
    // The requests are answered here directly, without stepping the machine. Each is unlinked
    // first, and its primitive is freed after the answer, because the access answer still reads
    // it.
    while (DmSmRequest *r = acl->smQueue) {
        acl->smQueue = r->next;
        answer_gone(acl, r, served);
        served = false;
        dmFreeDownPrim(r->prim);
        pfree(r);
    }
    // Reset after the loop, since answer_gone reads the state to recognise a cancelled bonding.
    acl->smState = DM_SM_IDLE;
    if (acl->pairing) {
        dmSmSendPairingComplete(&acl->addr, DM_STATUS_AUTH_FAILURE);
        dmSmFreePairing(acl);
    }
}

// Drops the same things as dmSmLinkGone but sends no answers upstream.
void dmSmLinkFree(DmAclRecord *acl)
{
    cancel(&acl->smEncTimer);
    cancel(&acl->smRetryTimer);
    while (DmSmRequest *r = acl->smQueue) {
        acl->smQueue = r->next;
        dmFreeDownPrim(r->prim);
        pfree(r);
    }
    dmSmFreePairing(acl);
    acl->smState = DM_SM_IDLE;
}

void dmSmFreePairing(DmAclRecord *acl)
{
    DmSmPairing *p = acl->pairing;
    if (!p)
        return;
    // The pairing record owns both OOB buffers: io_cap_answer took them over from the user's
    // primitive.
    if (p->hashC)
        pfree(p->hashC);
    if (p->randR)
        pfree(p->randR);
    pfree(p);
    acl->pairing = nullptr;
}

// ---- authentication and encryption results -------------------------------------------

void dm_sm_hci_auth_failure(uint16_t handle, uint8_t status)
{
    DLOGE("%s error: status(%02x)\n", __func__, (unsigned)status);
    DmAclRecord *acl = dmAclFindByHandle(handle);
    if (!acl) {
        DLOGE("%s error: NULL == p_acl\n", __func__);
        return;
    }
    if (status == DM_STATUS_AUTH_FAILURE) {
        DLOGE("%s error: HCI_ERROR_AUTH_FAIL\n", __func__);
        // Without this, auth_start could take the old key type as proof of authentication and skip
        // asking the controller.
        acl->keyType = DM_KEY_NONE;
    } else if (status == DM_STATUS_KEY_MISSING) {
        // The phone has lost its key: the bond is gone.
        scDbRemove(&acl->addr);
        // An old-style link with a combination key gets another try after DM_SM_RETRY_US, one
        // second. No event is sent, so the served request stays open until retry_expired steps the
        // machine.
        if ((dmSm.sspFlags & DM_SSP_RETRY_MISSING_KEY) && !dmSmRemoteSsp(acl) && acl->keyType == DM_KEY_COMBINATION) {
            acl->keyType = DM_KEY_NONE;
            if (acl->smRetryTimer == TIMER_ID_NONE)
                acl->smRetryTimer = sched_add_timer(DM_SM_RETRY_US, retry_expired, 0, acl);
            return;
        }
    }
    dmSmEvent(acl, DM_SM_EV_AUTH_FAIL, status);
}

void dm_sm_hci_auth_success(uint16_t handle)
{
    DmAclRecord *acl = dmAclFindByHandle(handle);
    if (!acl)
        return;
    // The controller's success is not enough: the key type must also meet the served requirement.
    // The failure carries status 0, which status_of turns into DM_STATUS_UNSPECIFIED for an access
    // check.
    dmSmEvent(acl, dmSmKeyAcceptable(acl) ? DM_SM_EV_AUTH_OK : DM_SM_EV_AUTH_FAIL, 0);
}

void dm_sm_hci_encryption_change(uint16_t handle, uint8_t status, uint8_t enabled)
{
    DmAclRecord *acl = dmAclFindByHandle(handle);
    if (!acl)
        return;
    if (status == 0) {
        // Set before the event below, because the actions it triggers read it. A failed change
        // leaves the old value.
        acl->encrypted = enabled ? 1 : 0;
        // In the switching state the encrypt confirmation already reports the new value, so no
        // separate indication goes up.
        if (acl->smState != DM_SM_ENC_SWITCHING) {
            DmSmEncryptionChangeInd *p = dmSmUp<DmSmEncryptionChangeInd>(DM_SM_ENCRYPTION_CHANGE_IND, &acl->addr);
            p->encrypted = acl->encrypted;
            dmSendUp(p);
        }
    }
    // ENC_ON means that the change succeeded, in either direction. A request to switch encryption
    // off also ends with it, with encrypted at 0.
    dmSmEvent(acl, status == 0 ? DM_SM_EV_ENC_ON : DM_SM_EV_ENC_FAIL, status);
}

void dm_sm_hci_key_refresh_complete(uint16_t handle, uint8_t status)
{
    DmAclRecord *acl = dmAclFindByHandle(handle);
    // Without the flag no refresh is expected on this link, and the result must not step the
    // machine.
    if (!acl || !(acl->flags & DM_ACL_F_KEY_REFRESH))
        return;
    // Cleared on failure too, so the next access check does not ask for the same refresh again.
    acl->flags &= (uint16_t)~DM_ACL_F_KEY_REFRESH;
    dmSmEvent(acl, status == 0 ? DM_SM_EV_ENC_ON : DM_SM_EV_ENC_FAIL, status);
}
