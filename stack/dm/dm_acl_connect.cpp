// ACL links coming up and going down: users opening and releasing a link,
// the connection scheduler (one set-up at a time, with authentication
// switched on around it when the security manager asks), incoming requests,
// and the controller's connection, disconnection and remote host feature
// results.
#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/stack_hooks.h"
#include "stack/dm/dm_acl_internal.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm.h"
#include "stack/hci/hci_adapter.h"

namespace {

const uint8_t kRejectAuthSwitching = 0x38;  // a set-up with authentication switching under way
const uint8_t kRejectLimited = 0x0D;        // the address already has a link
const uint8_t kRoleMaster = 0;
const uint8_t kRoleSlave = 1;
// When set, this bit stops create_connection from allowing a role switch and makes an accepted
// link take the slave role. It is masked off before the settings go to the controller.
const uint16_t kPolicyFlag = 0x8000;
const uint16_t kPolicySettings = 0x7FFF;
const uint8_t kHostSspBit = 0x01;           // remote host features page 1, byte 0

// For a default policy of 0x800F0005 the incoming half is 0x0005 and the outgoing half 0x800F,
// which is the flag plus settings 0x000F.
uint16_t incoming_policy() { return (uint16_t)dmDefaultLinkPolicy; }
uint16_t outgoing_policy() { return (uint16_t)(dmDefaultLinkPolicy >> 16); }

bool other_acl_exists(const DmAclRecord *self)
{
    // Records still without a handle do not count, so a link that is merely being set up does not
    // influence the role choice.
    for (const DmAclRecord *a = dmAclList; a; a = a->next)
        if (a != self && a->handle != DM_HANDLE_NONE)
            return true;
    return false;
}

void create_connection(DmAclRecord *acl)
{
    uint8_t allow = (dmCtrl.roleSwitchSupported && !(outgoing_policy() & kPolicyFlag)) ? 1 : 0;
    dmHciCreateConnection(&acl->addr, acl->packetTypes, allow);
}

// Host features are settled: the security manager and the users are told.
void finish(DmAclRecord *acl)
{
    // Only the wait mark goes. If authentication is still being switched off, 0xE3 becomes 0xC3,
    // and the dmAclSchedule call below returns without starting anything until
    // dm_acl_auth_enable_done has cleared the rest.
    acl->state &= (uint8_t)~DM_ACL_WAIT_HOST_FEATURES;
    dmSmLinkReady(acl);
    dmAclAnswerUsers(acl);
    dmAclSchedule();
    dmAclEngine(acl);
}

} // namespace

void dmAclAnswerUsers(const DmAclRecord *acl)
{
    // Each user bit gets its own kind of success report. A bonding user gets none here, as the
    // security manager is told separately.
    if (acl->users & DM_ACL_USER_L2CAP)
        dmAclSendL2capOpenCfm(DM_STATUS_SUCCESS, acl->handle, &acl->addr, acl->encrypted);
    if (acl->users & DM_ACL_USER_CM)
        dmAclSendOpenCfm(&acl->addr, 1);
}

// Starts at most one set-up, and none while a record carries the outstanding mark. It has to be
// called again whenever that mark is cleared or a record starts waiting, or the queue stands
// still.
void dmAclSchedule()
{
    DmAclRecord *last = nullptr;
    for (DmAclRecord *a = dmAclList; a; a = a->next) {
        if (a->state & DM_ACL_SETUP_OUTSTANDING)
            return;
        // New records go to the front of the list, so keeping the last match serves the oldest
        // waiting record first.
        if (dmAclLow(a) == DM_ACL_IDLE && a->users)
            last = a;
    }
    if (!last)
        return;
    // With authentication the state runs 0x40, 0xC1 while it is switched on, 0xC2 while
    // connecting, 0xE3 once connected, and 0x03 when it is off again and the host features are
    // settled. Without it, 0x00 goes straight to 0x82 and then 0x23.
    if (last->state == DM_ACL_AUTH_AT_SETUP) {
        last->state = DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_AUTH_ON;
        dmHciWriteAuthEnable(1);
    } else if (last->state == DM_ACL_IDLE) {
        last->state = DM_ACL_SETUP_OUTSTANDING | DM_ACL_CONNECTING;
        create_connection(last);
    }
}

// Finds or creates the record, works out whether authentication must surround the set-up, then
// adds the user and lets the scheduler act. Null means no record could be made; a returned record
// need not be connected yet.
DmAclRecord *dmAclOpen(const BdAddr *addr, uint8_t user, const DmSecurityInfo *security)
{
    DmAclRecord *acl = dmAclFindByAddr(addr);
    if (!acl && !(acl = dmAclNewRecord(addr)))
        return nullptr;
    acl->packetTypes = (uint16_t)(dmCtrl.packetTypes & DM_ACL_PACKET_MASK);
    if (security)
        acl->security = *security;

    uint16_t need = dmSmAuthAtConnect(addr, user, security);
    bool changed = false;
    // The need for authentication is noted in a way that fits the current phase: 0x00 becomes
    // 0x40, a closing 0x84 becomes 0xC4 so that it reopens after the disconnection, and 0xC5
    // becomes 0xC6 so that it reopens once authentication is off. Other states are left alone.
    if (need) {
        changed = true;
        if (acl->state == DM_ACL_IDLE)
            acl->state = DM_ACL_AUTH_AT_SETUP;
        else if (acl->state == (DM_ACL_SETUP_OUTSTANDING | DM_ACL_DISCONNECTING))
            acl->state = DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_DISCONNECTING;
        else if (acl->state == (DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_FAILED_AUTH_OFF))
            acl->state = DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_FAILED_REOPEN;
        else
            changed = false;
    }
    if (!changed && dmAclLow(acl) == DM_ACL_CONNECTED && need > 1) {
        // A connected link without secure simple pairing on both hosts is set
        // up again with authentication, unless another user depends on it.
        const uint16_t bothFeatures = DM_ACL_F_HOST_FEATURES_KNOWN | DM_ACL_F_REMOTE_SSP;
        // A bonding user never stands in the way of the restart, and a CM user does not once need
        // reaches 4. An L2CAP user blocks it.
        uint8_t tolerated = DM_ACL_USER_BONDING | (need >= 4 ? DM_ACL_USER_CM : 0);
        if ((acl->flags & bothFeatures) != bothFeatures && (user == DM_ACL_USER_BONDING || acl->keyType == DM_KEY_NONE) &&
            !(acl->users & (uint8_t)~tolerated)) {
            // This state is neither of the two never-started ones, so dmAclRelease takes the
            // closing path through the engine instead of removing the record at once.
            acl->state = DM_ACL_AUTH_AT_SETUP | DM_ACL_CONNECTED;
            dmAclRelease(addr, HCI_REASON_REMOTE_USER, DM_ACL_USERS_ALL);
        }
    }
    // The user is added after the possible release above, which clears all user bits and would
    // otherwise drop the new one too.
    acl->users |= user;
    dmAclSchedule();
    return acl;
}

void dmAclRelease(const BdAddr *addr, uint8_t reason, uint8_t users)
{
    DmAclRecord *acl = dmAclFindByAddr(addr);
    if (!acl)
        return;
    // The link closes only when the last user lets go: with users 0x03, releasing 0x01 leaves 0x02
    // and nothing else happens.
    acl->users &= (uint8_t)~users;
    if (acl->users)
        return;
    if (acl->state == DM_ACL_IDLE || acl->state == DM_ACL_AUTH_AT_SETUP) {
        // Never started: nothing to close on the controller.
        dmAclRemove(acl);
        return;
    }
    acl->closeReason = reason;
    // A second release finds the closing index already in place; without the check it would
    // overwrite the remembered earlier index with 255.
    if (acl->policyIndex != DM_ACL_POLICY_CLOSING)
        acl->prevPolicyIndex = acl->policyIndex;
    acl->policyIndex = DM_ACL_POLICY_CLOSING;
    dmAclEngine(acl);
}

void dm_acl_force_close(const BdAddr *addr, uint8_t reason)
{
    // Callers run on command threads as well as on the scheduler thread: the
    // release always happens in task 0, in order with the other requests.
    if (dmQueue == QUEUE_ID_NONE) {
        DLOGE("%s error: device manager not running\n", __func__);
        return;
    }
    // The primitive belongs to the receiver once posted; dmAclDetachReq frees it.
    DmAclDetachReq *p = static_cast<DmAclDetachReq *>(sched_zalloc(sizeof(DmAclDetachReq)));
    p->type = DM_ACL_DETACH_REQ;
    p->user = QUEUE_ID_NONE;
    deviceAddrCopy(&p->addr, addr);
    p->reason = reason;
    sched_post_message(dmQueue, CLASS_DM, p);
}

void dmAclDetachReq(void *prim)
{
    const DmAclDetachReq *p = static_cast<const DmAclDetachReq *>(prim);
    // The release reads the address inside the primitive, so the primitive can be freed only
    // afterwards.
    dmAclRelease(&p->addr, p->reason, DM_ACL_USERS_ALL);
    pfree(prim);
}

// ---- incoming ------------------------------------------------------------------------

void dm_acl_hci_conn_request(const HciEvConnRequest *ev)
{
    for (const DmAclRecord *a = dmAclList; a; a = a->next) {
        // This compares the whole state byte: 0x03, 0x23 and a waiting 0x40 let the request
        // through, while 0x43, 0x82 or 0xC1 on any link rejects it, even for a different address.
        if (a->state > DM_ACL_AUTH_AT_SETUP) {
            dmHciRejectConnection(&ev->addr, kRejectAuthSwitching);
            return;
        }
    }
    if (dmAclFindConnected(&ev->addr)) {
        dmHciRejectConnection(&ev->addr, kRejectLimited);
        return;
    }
    // A record of this address that was still waiting for its own set-up is reused. Its users stay
    // and are answered once the incoming link is up.
    DmAclRecord *acl = dmAclFindByAddr(&ev->addr);
    if (!acl && !(acl = dmAclNewRecord(&ev->addr))) {
        dmHciRejectConnection(&ev->addr, kRejectLimited);
        return;
    }
    acl->flags |= DM_ACL_F_INCOMING;
    // Connected is entered before the link exists, which keeps the scheduler from also dialling
    // this address. The handle stays DM_HANDLE_NONE until the Connection Complete, and
    // dm_acl_hci_connect_failure relies on that.
    acl->state = DM_ACL_CONNECTED;
    acl->cod = ev->cod;
    // Master is asked for only when another link is already up and the incoming flag bit is clear;
    // a first link stays slave.
    uint8_t role = (other_acl_exists(acl) && !(incoming_policy() & kPolicyFlag)) ? kRoleMaster : kRoleSlave;
    dmHciAcceptConnection(&ev->addr, role);
}

// ---- connection results ----------------------------------------------------------------

void dm_acl_hci_connect_success(const HciEvConnComplete *ev)
{
    DmAclRecord *acl = dmAclFindByAddr(&ev->addr);
    if (!acl) {
        // A link nobody asked for (the controller accepted it by itself): keep
        // a record so that it can be used and closed like any other.
        if (!(acl = dmAclNewRecord(&ev->addr))) {
            dmHciDisconnect(ev->handle, HCI_REASON_REMOTE_USER);
            return;
        }
        acl->flags |= DM_ACL_F_INCOMING;
    }
    acl->handle = ev->handle;
    acl->encrypted = ev->encryption ? 1 : 0;
    if (ev->encryption) {
        acl->keyType = 0;
        acl->flags |= DM_ACL_F_ENCRYPTED_AT_CONNECT;
    }
    acl->mode = DM_MODE_ACTIVE;
    acl->modeRetries = DM_ACL_MODE_RETRIES;
    acl->lastActivity = dmAclNow100ms();
    // Authentication was needed only around the set-up, so it is switched off now. The outstanding
    // mark stays until that command completes, which keeps another set-up from starting in
    // between.
    if (acl->state == (DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_CONNECTING)) {
        acl->state = DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_WAIT_HOST_FEATURES | DM_ACL_CONNECTED;
        dmHciWriteAuthEnable(0);
    } else {
        acl->state = DM_ACL_WAIT_HOST_FEATURES | DM_ACL_CONNECTED;
    }
    dmConnectionOpenedHook(acl->handle);
    dmAclSendOpenedInd(acl, DM_STATUS_SUCCESS);

    // The direction of the link picks the half of the default policy. Settings of zero send no
    // command and leave both policy fields as they were.
    uint16_t policy = (acl->flags & DM_ACL_F_INCOMING) ? incoming_policy() : outgoing_policy();
    uint16_t settings = policy & kPolicySettings;
    if (settings) {
        acl->wantedPolicy = settings;
        acl->currentPolicy = settings;
        dmHciWriteLinkPolicy(acl->handle, &acl->addr, settings);
    }
    // Below level 2 no host features are read and the link is finished at once. Otherwise finish
    // runs when dm_acl_hci_ext_features gets the page 1 answer, and the users wait until then.
    if (dmBtVersionLevel() < 2) {
        DLOGD("%s #####################BT_Version == 2.0\n", __func__);
        finish(acl);
        return;
    }
    DLOGD("%s #####################BT_Version >= 2.1\n", __func__);
    dmHciReadRemoteExtFeatures(acl->handle, &acl->addr, 1);
}

int dm_acl_hci_ext_features(const HciEvRemoteExtFeatures *ev)
{
    DmAclRecord *acl = dmAclFindByHandle(ev->handle);
    // The wait mark tells the read started at connection from reads others asked for; those are
    // left to the caller by returning 0.
    if (!acl || !(acl->state & DM_ACL_WAIT_HOST_FEATURES))
        return 0;
    // Whatever the answer, the host features are now as known as they get;
    // only a successful page 1 can say that the remote host does SSP.
    acl->flags |= DM_ACL_F_HOST_FEATURES_KNOWN;
    if (ev->status == DM_STATUS_SUCCESS && ev->page == 1 && (ev->features[0] & kHostSspBit))
        acl->flags |= DM_ACL_F_REMOTE_SSP;
    finish(acl);
    return 1;
}

void dm_acl_hci_host_features(const BdAddr *addr, const uint8_t features[8])
{
    DmAclRecord *acl = dmAclFindByAddr(addr);
    if (!acl)
        return;
    // Only the flags are recorded; finishing a new link stays with the extended features answer.
    acl->flags |= DM_ACL_F_HOST_FEATURES_KNOWN;
    if (features[0] & kHostSspBit)
        acl->flags |= DM_ACL_F_REMOTE_SSP;
}

void dm_acl_hci_remote_features(uint16_t handle, const uint8_t features[8])
{
    DmAclRecord *acl = dmAclFindByHandle(handle);
    if (!acl)
        return;
    for (int i = 0; i < 8; i++)
        acl->remoteFeatures[i] = features[i];
    if (features[0] & 0x80)
        acl->flags |= DM_ACL_F_REMOTE_ENCRYPTION;
}

void dm_acl_hci_connect_failure(uint8_t status, const BdAddr *addr)
{
    DmAclRecord *acl = dmAclFindByAddr(addr);
    // A record with a handle belongs to a link that is up, so a failure reported for its address
    // must not tear it down.
    if (!acl || acl->handle != DM_HANDLE_NONE)
        return;
    bool incoming = (acl->flags & DM_ACL_F_INCOMING) != 0;
    if ((acl->users & DM_ACL_USER_BONDING) || (status == DM_STATUS_KEY_MISSING && !incoming))
        dmSmConnectFailed(acl, status);
    // An outgoing link refused for a missing key is tried once more without telling the users.
    // Setting the key type to 254 makes the test fail the second time, so this cannot loop. The
    // state is kept, so the marks still fit the new attempt.
    if (status == DM_STATUS_KEY_MISSING && !incoming && (dmSm.sspFlags & DM_SSP_RETRY_MISSING_KEY) &&
        acl->keyType == 0) {
        acl->keyType = DM_KEY_NONE;
        acl->flags |= DM_ACL_F_RECREATED;
        create_connection(acl);
        return;
    }
    if (dmConfigFlags & DM_CONFIG_ACL_CONNECTED_IND)
        dmAclSendOpenedInd(acl, status);
    if (acl->users & DM_ACL_USER_L2CAP)
        dmAclSendL2capOpenCfm(status, DM_HANDLE_NONE, &acl->addr, 0);
    if (acl->users & DM_ACL_USER_CM)
        dmAclSendOpenCfm(&acl->addr, 0);
    // Every user has had its answer.
    acl->users = 0;
    // Authentication is still on after 0xC2, so the record stays as 0xC5 until it is off.
    // dm_acl_auth_enable_done then removes it, unless a new user has arrived meanwhile.
    if (acl->state & DM_ACL_AUTH_AT_SETUP) {
        acl->state = DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_FAILED_AUTH_OFF;
        dmHciWriteAuthEnable(0);
    } else {
        dmAclRemove(acl);
    }
    dmAclSchedule();
}

void dm_acl_auth_enable_done(uint8_t status, uint8_t enabled)
{
    DmAclRecord *next = nullptr;
    for (DmAclRecord *acl = dmAclList; acl; acl = next) {
        // The successor is fetched first because the current record may be removed below.
        next = acl->next;
        uint8_t s = acl->state;
        if (enabled) {
            // 0x81 carries no authentication mark, so the switch is undone at once; 0xC1 is the
            // normal case and goes on to the connection.
            if (s == (DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_ON)) {
                acl->state = DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_FAILED_AUTH_OFF;
                dmHciWriteAuthEnable(0);
            } else if (s == (DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_AUTH_ON)) {
                acl->state = DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_CONNECTING;
                create_connection(acl);
            }
            continue;
        }
        if (s == (DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_CONNECTED) ||
            s == (DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_WAIT_HOST_FEATURES | DM_ACL_CONNECTED)) {
            // Only the two set-up marks are cleared: 0xC3 becomes 0x03, while 0xE3 becomes 0x23
            // and still waits for the host features.
            acl->state = s & (uint8_t)~(DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP);
        } else if (s == (DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_FAILED_AUTH_OFF) ||
                   s == (DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_FAILED_REOPEN)) {
            // Users present here came after the failure was reported. Their record returns to 0x40
            // or 0x00, both of which the scheduler call below can pick up.
            if (!acl->users)
                dmAclRemove(acl);
            else
                acl->state = (dmAclLow(acl) == DM_ACL_FAILED_REOPEN) ? DM_ACL_AUTH_AT_SETUP : DM_ACL_IDLE;
        }
    }
    dmAclSchedule();
}

// ---- going down ----------------------------------------------------------------------------

void dm_acl_hci_disconnect_success(uint16_t handle, uint8_t reason)
{
    DmAclRecord *acl = dmAclFindByHandle(handle);
    if (!acl)
        return;
    // Both reports go out first, while the record still holds the handle and address they need.
    dmAclSendL2capClosedInd(acl->handle, reason);
    dmAclSendClosedInd(&acl->addr, reason);
    bool reopen = acl->state == (DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_DISCONNECTING);
    // A plain closing link also keeps its record if a user opened it during the disconnection; it
    // then starts over from idle.
    bool stays = reopen || (acl->state == (DM_ACL_SETUP_OUTSTANDING | DM_ACL_DISCONNECTING) && acl->users);
    if (!stays) {
        dmAclRemove(acl);
        dmAclSchedule();
        return;
    }
    // A link closed to be set up again with authentication keeps the
    // security requests (the bonding) it was closed for.
    if (!reopen)
        dmSmLinkGone(acl);
    dmAclCancelTimers(acl);
    // The held role switch request can no longer be carried out, so it is freed, and the pointer
    // is cleared to prevent a second free.
    if (acl->pendingRoleSwitch)
        dmFreeDownPrim(acl->pendingRoleSwitch);
    acl->pendingRoleSwitch = nullptr;
    // What was learned about the old link, such as its direction and host features, must not carry
    // over to the next one.
    acl->flags = 0;
    acl->keyType = DM_KEY_NONE;
    acl->pendingKeyType = DM_KEY_NONE;
    acl->handle = DM_HANDLE_NONE;
    acl->mode = DM_MODE_ACTIVE;
    acl->encrypted = 0;
    acl->policyIndex = DM_ACL_POLICY_DEFAULT;
    if (reopen) {
        acl->state = DM_ACL_AUTH_AT_SETUP;
        // dmAclSchedule skips records without users, so the bonding bit guarantees that the
        // reopening starts.
        acl->users |= DM_ACL_USER_BONDING;
    } else {
        acl->state = DM_ACL_IDLE;
    }
    dmAclSchedule();
}

void dm_acl_hci_disconnect_failure(uint16_t handle, uint8_t status)
{
    DmAclRecord *acl = dmAclFindByHandle(handle);
    if (!acl)
        return;
    DLOGE("%s error: 0x%02X\n", __func__, status);
    // The link is still up, so it returns to plain connected and leaves the closing policy. Users
    // who joined while it was closing are answered with success on the existing handle.
    acl->state = DM_ACL_CONNECTED;
    acl->policyIndex = DM_ACL_POLICY_DEFAULT;
    dmAclAnswerUsers(acl);
    dmAclEngine(acl);
}

void dm_acl_create_connection_cancel_done(uint8_t status, const BdAddr *addr)
{
    const DmAclRecord *acl = dmAclFindByAddr(addr);
    // While the record is still connecting, no cancel confirmation goes up from here. An unknown
    // address does get one.
    if (acl && dmAclLow(acl) == DM_ACL_CONNECTING)
        return;
    DmCreateConnectionCancelCfm *p = static_cast<DmCreateConnectionCancelCfm *>(
        dmNewUp(DM_CREATE_CONNECTION_CANCEL_CFM, sizeof(DmCreateConnectionCancelCfm)));
    p->status = status;
    deviceAddrCopy(&p->addr, addr);
    dmSendUp(p);
}
