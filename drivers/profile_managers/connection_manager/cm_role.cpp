// Role discovery and role switches: for a BNEP link, before an SCO set-up
// and to keep the head unit master while several ACLs exist.
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_mode_links.h"
#include "drivers/profile_managers/connection_manager/cm_numbered_status_maps.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "stack/dm/dm_lib.h"

namespace {

// Brings the role of an ACL link to what a request asks for, as a chain of steps that wait for
// device-manager answers. cmSwitchRoleReqHandler picks the case, cmRoleSwitchStart leaves sniff or
// park or writes a policy that permits the switch, and cmRoleLinkPolicyContinue sends the switch,
// restores the low-power mode and then turns to the other ACL records. cmDmRoleChangeIndHandler
// records the outcome and writes the policy again. The steps share policyVar, above all
// switchPending, switchRunning, switchAddr and modeBeforeSwitch.
constexpr uint8_t kRoleMaster = 0;
constexpr uint8_t kRoleSlave = 1;
constexpr uint8_t kRoleEither = 2;
// Reported when the device has no ACL record; in a request the same number means either role.
constexpr uint8_t kRoleNoRecord = 2;
constexpr uint8_t kModeActive = 0;
constexpr uint8_t kModeHold = 1;
constexpr uint8_t kModeSniff = 2;
constexpr uint8_t kModePark = 3;
constexpr uint8_t kNoBnep = 0xFF;
constexpr uint8_t kRoleStatusRefused = 53;
constexpr uint8_t kResultRoleRefused = 34;


void release_both()
{
    cmDmLockRelease();
    cmServiceLockRelease();
}

void bnep_answer(CmData *cm, uint16_t linkId, uint8_t role, uint8_t result)
{
    CmLinkSwitchRoleCfm *c = (CmLinkSwitchRoleCfm *)sched_zalloc(sizeof *c);
    c->type = CM_LINK_SWITCH_ROLE_CFM;
    c->linkId = linkId;
    c->role = role;
    c->result = result;
    sched_post_message(cm->bnepVar.requester, CM_PRIM, c);
}

// The running BNEP role request, if any, is answered and ends.
void bnep_running_answer(CmData *cm, uint8_t result)
{
    // An index outside the slot table, kNoBnep included, means that no request is running.
    uint8_t i = cm->policyVar.bnepRoleLink;
    if (i >= CM_BNEP_SLOTS)
        return;
    // Cleared before the answer goes out, so a later call sends no second confirm.
    cm->policyVar.bnepRoleLink = kNoBnep;
    bnep_answer(cm, cm->bnepVar.connectVar[i].linkId, cm->policyVar.requestedRole, result);
}

void mode_exit(CmData *cm, const BdAddr *addr, uint8_t mode)
{
    CM_STATE_SET(cm->dmVar.linkPolicyState, LINK_POLICY_ROLE_SWITCH_STATE);
    // cmRoleLinkPolicyContinue falls back on this address when it is entered by a mode change and
    // has no policy confirm to read one from.
    cm->policyVar.switchAddr = *addr;
    cm->dmVar.linkPolicyAddr = *addr;
    cm->dmVar.linkPolicyTargetMode = kModeActive;
    cm->dmVar.modeRepeats = 0;
    if (mode == kModePark)
        dmSendExitParkModeReq(addr);
    else
        dmSendExitSniffModeReq(addr);
}

} // namespace

// Status 53 becomes result 34; other statuses go through table 6 of cmHciStatusMap.
uint8_t cmRoleSwitchStatusToResult(uint8_t status)
{
    return status == kRoleStatusRefused ? kResultRoleRefused : cmHciStatusMap(6, status);
}

// Chooses the first step by the recorded mode. A device without a record is treated like one in
// hold: nothing is sent and both locks are released.
void cmRoleSwitchStart(CmData *cm, const BdAddr *addr)
{
    CmAclRecord *r = cmAclRecordOf(cm, addr);
    uint8_t mode = r ? r->mode : kModeHold;
    cm->policyVar.modeBeforeSwitch = mode;
    switch (mode) {
    case kModePark:
    case kModeSniff:
        mode_exit(cm, addr, mode);
        break;
    case kModeActive:
        // Must be up before the confirm of the write arrives, since cmRoleLinkPolicyContinue sends
        // the switch only when it is set.
        cm->policyVar.switchPending = 1;
        cm->policyVar.kind = CM_POLICY_KIND_ROLE;
        dmSendWriteLinkPolicyReq(addr, CM_POLICY_ROLE_SWITCH);
        break;
    default:
        release_both();
        break;
    }
}

// ---- requests ------------------------------------------------------------------------

void cmRoleDiscoveryReqHandler(CmData *cm)
{
    const CmAddrReq *r = (const CmAddrReq *)cm->recvMsgP;
    // The connection manager's own request asks the controller and keeps the DM lock until
    // cmDmRoleDiscoveryCfmHandler; other requesters get the recorded role at once.
    if (r->queueId == cmQueue) {
        dmSendRoleDiscoveryReq(&r->addr);
        return;
    }
    const CmAclRecord *a = cmAclRecordOf(cm, &r->addr);
    CmRoleDiscoveryCfm *c = (CmRoleDiscoveryCfm *)sched_zalloc(sizeof *c);
    c->type = CM_ROLE_DISCOVERY_CFM;
    c->addr = r->addr;
    c->role = a ? a->role : kRoleNoRecord;
    sched_post_message(r->queueId, CM_PRIM, c);
    cmDmLockRelease();
}

// Passes the wish on only when no BNEP slot is in use and the recorded role differs. A wish for
// role 2 differs from a recorded 0 or 1, so it is passed on as well.
void cmSetRoleReqHandler(CmData *cm)
{
    const CmRoleReq *r = (const CmRoleReq *)cm->recvMsgP;
    bool bnep = false;
    for (const bnepConnection &b : cm->bnepVar.connectVar)
        bnep = bnep || b.state != idle_s;
    const CmAclRecord *a = cmAclRecordOf(cm, &r->addr);
    if (!bnep && a && a->role != r->role) {
        cmSwitchRoleReqSend(&r->addr, r->role);
        return; // the service lock stays with the switch
    }
    cmServiceLockRelease();
}

void cmBnepSetRoleReqHandler(CmData *cm)
{
    const CmBnepSetRoleReq *r = (const CmBnepSetRoleReq *)cm->recvMsgP;
    uint8_t index = kNoBnep;
    for (uint8_t i = 0; i < CM_BNEP_SLOTS; ++i)
        if (cm->bnepVar.connectVar[i].state == bnepConnected_s && cm->bnepVar.connectVar[i].linkId == r->linkId)
            index = i;
    if (index == kNoBnep) {
        cmServiceLockRelease();
        return;
    }
    const BdAddr addr = cm->bnepVar.connectVar[index].addr;
    const CmAclRecord *a = cmAclRecordOf(cm, &addr);
    uint8_t refusal = 0;
    if (!a)
        refusal = CM_RESULT_NO_CONNECTION;
    else if (r->role == kRoleSlave && !cmRoleSwitchAllowed(cm))
        refusal = CM_RESULT_DISALLOWED;
    // refusal has to be tested first: a is null only when refusal holds CM_RESULT_NO_CONNECTION,
    // and the short circuit then keeps a->role from being read.
    if (refusal || a->role == r->role) {
        bnep_answer(cm, r->linkId, r->role, refusal ? cmRoleSwitchStatusToResult(refusal) : 0);
        cmServiceLockRelease();
        return;
    }
    // Noted only once the switch is really asked for, so that bnep_running_answer finds the slot
    // when the outcome is known.
    cm->policyVar.bnepRoleLink = index;
    cmSwitchRoleReqSend(&addr, r->role);
}

void cmSwitchRoleReqHandler(CmData *cm)
{
    const CmRoleReq *r = (const CmRoleReq *)cm->recvMsgP;
    CmPolicyVars &p = cm->policyVar;
    p.requestedRole = r->role;
    cm->dmSide.aclVars.roleWanted = r->role;
    // True for a wish of 0 or 1, false for 2, which leaves the role open.
    cm->dmSide.aclVars.roleSwitchOnClose = r->role != kRoleEither;
    // Starts the walk in cmRoleLinkPolicyContinue afresh, as it skips records already marked.
    for (CmAclRecord &a : cm->dmSide.acl)
        a.roleEnforced = 0;
    // Active means there is no mode to restore; cmRoleSwitchStart overwrites it when a switch does
    // begin.
    p.modeBeforeSwitch = 0;
    uint8_t count = cmAclRecordCount(&cm->dmSide);
    CmAclRecord *a = cmAclRecordOf(cm, &r->addr);
    if (count == 0 || !a) {
        release_both();
        return;
    }
    if (count == 1 && !cm->dmSide.aclVars.roleSwitchForbidden) {
        if (a->role == r->role || r->role == kRoleEither) {
            // The role already fits, so only the policy is written; with the flag down its confirm
            // sends no switch.
            p.switchPending = 0;
            p.kind = CM_POLICY_KIND_ROLE;
            dmSendWriteLinkPolicyReq(&r->addr, (uint16_t)(a->linkPolicy | CM_POLICY_ROLE_SWITCH));
            bnep_running_answer(cm, 0);
            return;
        }
        cmRoleSwitchStart(cm, &r->addr);
        return;
    }
    // With several ACLs, or with switches forbidden, master is the only role accepted.
    if (r->role != kRoleMaster) {
        release_both();
        bnep_running_answer(cm, cmRoleSwitchStatusToResult(CM_RESULT_DISALLOWED));
        return;
    }
    if (a->role == kRoleSlave) {
        cmRoleSwitchStart(cm, &r->addr);
        return;
    }
    // Already master: marked so that the walk passes over it, and policy 0 takes away the
    // permission to switch.
    a->roleEnforced = 1;
    dmSendWriteLinkPolicyReq(&r->addr, 0);
}

// ---- continuation after a kind-3 link-policy write (or a mode change for it) ---------------

void cmRoleSwitchModeReached(CmData *cm, const BdAddr *addr)
{
    cm->policyVar.switchAddr = *addr;
    cmRoleLinkPolicyContinue(cm);
}

// Does one step per call and returns to wait for its answer: first a pending switch, then the mode
// restore, then the next unmarked record. The locks are released when no step is left.
void cmRoleLinkPolicyContinue(CmData *cm)
{
    CmPolicyVars &p = cm->policyVar;
    BdAddr addr = p.switchAddr;
    // The message at hand may be a mode change instead, so its type is checked before an address
    // is taken from it.
    if (cm->recvMsgP && *(const PrimType *)cm->recvMsgP == DM_WRITE_LINK_POLICY_CFM)
        addr = ((const DmWriteLinkPolicyCfm *)cm->recvMsgP)->addr;
    CmAclRecord *a = cmAclRecordOf(cm, &addr);
    if (!a || cmLinkCountAll(cm, &addr) == 0) {
        release_both();
        return;
    }
    if (p.switchPending) {
        dmSendSwitchRoleReq(&addr, p.requestedRole);
        // Lets cmDmRoleChangeIndHandler recognise the answer by flag and address; that handler
        // also takes switchPending down.
        p.switchRunning = 1;
        p.switchAddr = addr;
        return;
    }
    if (a->mode == kModeActive && p.modeBeforeSwitch != kModeActive) {
        p.modeRestore = p.modeBeforeSwitch;
        // Reset before the mode request, so the next call goes on to the walk. For example, a
        // saved 2 moves to modeRestore, sniff is requested with the four stored values, and the
        // saved mode is then 0.
        p.modeBeforeSwitch = kModeActive;
        CM_STATE_SET(cm->dmVar.linkPolicyState, LINK_POLICY_ROLE_SWITCH_STATE);
        p.switchAddr = addr;
        cm->dmVar.linkPolicyAddr = addr;
        cm->dmVar.linkPolicyTargetMode = p.modeRestore;
        cm->dmVar.modeRepeats = 0;
        if (p.modeRestore == kModePark)
            dmSendParkModeReq(&addr, a->park[0], a->park[1]);
        else
            dmSendSniffModeReq(&addr, a->sniff[0], a->sniff[1], a->sniff[2], a->sniff[3]);
        return;
    }
    p.modeBeforeSwitch = kModeActive;
    if (cmAclRecordCount(&cm->dmSide) <= 1) {
        release_both();
        return;
    }
    // Handles the first unmarked record and returns. With A marked, B slave and C master, one call
    // switches B, a later one marks C, and the one after that finds nothing and releases the
    // locks.
    for (CmAclRecord &n : cm->dmSide.acl) {
        if (deviceAddrIsZero(&n.addr) || n.roleEnforced)
            continue;
        if (n.role == kRoleSlave) {
            // Replaces the role first asked for, because the remaining links are all to be
            // mastered.
            p.requestedRole = kRoleMaster;
            cmRoleSwitchStart(cm, &n.addr);
            return;
        }
        p.switchPending = 0;
        n.roleEnforced = 1;
        cmWriteLinkPolicyNoSwitch(cm, &n.addr, CM_POLICY_KIND_ROLE);
        return;
    }
    release_both();
}

// ---- device-manager events ---------------------------------------------------------------

void cmDmRoleDiscoveryCfmHandler(CmData *cm)
{
    const DmRoleDiscoveryCfm *d = (const DmRoleDiscoveryCfm *)cm->recvMsgP;
    if (d->status == 0)
        if (CmAclRecord *a = cmAclRecordOf(cm, &d->addr))
            a->role = d->ret.role;
    // A discovery that ran under another owner's lock must not release that lock.
    if (cm->dmLockHeld && cm->dmLockOwner == CM_ROLE_DISCOVERY_REQ)
        cmDmLockRelease();
}

void cmDmRoleChangeIndHandler(CmData *cm)
{
    const DmRoleChangeInd *d = (const DmRoleChangeInd *)cm->recvMsgP;
    CmPolicyVars &p = cm->policyVar;
    if (d->status != 0) {
        bnep_running_answer(cm, cmRoleSwitchStatusToResult(d->status));
    } else {
        // Each connected BNEP slot to this device hears of the new role, even if it did not ask.
        for (const bnepConnection &b : cm->bnepVar.connectVar)
            if (b.state == bnepConnected_s && deviceAddrEqual(&b.addr, &d->addr))
                bnep_answer(cm, b.linkId, d->role, 0);
        p.bnepRoleLink = kNoBnep;
        if (CmAclRecord *a = cmAclRecordOf(cm, &d->addr))
            a->role = d->role;
    }
    // A role change that this chain did not start is recorded above and goes no further.
    if (!p.switchRunning || !deviceAddrEqual(&p.switchAddr, &d->addr))
        return;
    p.switchRunning = 0;
    p.switchPending = 0;
    // These kinds mean the switch was a preliminary to an SCO set-up, which continues with its
    // vendor step instead of a policy write.
    if (p.kind == CM_KIND_RFC || p.kind == CM_KIND_L2CA) {
        cm->scoVar.setupAddr = d->addr;
        cmScoVendorStep(p.kind, 0);
        return;
    }
    if (CmAclRecord *a = cmAclRecordOf(cm, &d->addr))
        a->roleEnforced = 1;
    cmWriteLinkPolicy(cm, &d->addr, CM_POLICY_KIND_KEEP);
}
