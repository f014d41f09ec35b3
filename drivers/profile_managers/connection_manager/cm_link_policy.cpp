// The ACL's link-policy write and its continuation by requester kind, the
// link-policy settings requests, the link supervision timeout and the SCO
// role preferences.
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"

#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_numbered_status_maps.h"
#include "drivers/profile_managers/connection_manager/cm_link_mode.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_mode_links.h"
#include "stack/dm/dm_lib.h"

namespace {

// Answers an attempt to change the default settings while there are ACL records.
constexpr uint8_t kResultBusy = 12;


// A device without an ACL record gets the default policy, so a write can be built for it too.
uint16_t settings_of(CmData *cm, const BdAddr *addr)
{
    const CmAclRecord *r = cmAclRecordOf(cm, addr);
    return r ? r->linkPolicy : cm->dmVar.defaultLinkPolicy;
}

void write(CmData *cm, const BdAddr *addr, uint8_t kind, uint16_t settings)
{
    // The confirm is sent on by this one remembered kind, so a second write with another kind
    // before the confirm would redirect the first one's continuation. CM_POLICY_KIND_KEEP leaves
    // the kind of the earlier write in place.
    if (kind != CM_POLICY_KIND_KEEP)
        cm->policyVar.kind = kind;
    dmSendWriteLinkPolicyReq(addr, settings);
}

// Ends an exchange that has no further step; used where both the DM lock and the service lock are
// held.
void release_both()
{
    cmDmLockRelease();
    cmServiceLockRelease();
}

void copy_set(uint16_t *dst, const void *src)
{
    // A null source means the set was not given, and the old four words stay.
    if (src)
        memcpy(dst, src, 4 * sizeof(uint16_t));
}

} // namespace

// With no or one ACL record a switch is allowed unless it was forbidden; from two records on it is
// refused whatever the preference says.
bool cmRoleSwitchAllowed(CmData *cm)
{
    return !cm->dmSide.aclVars.roleSwitchForbidden && cmAclRecordCount(&cm->dmSide) < 2;
}

void cmWriteLinkPolicy(CmData *cm, const BdAddr *addr, uint8_t kind)
{
    uint16_t s = settings_of(cm, addr);
    // The role-switch bit is only added here. Settings that already contain it keep it, and
    // cmWriteLinkPolicyNoSwitch is the one that takes it out.
    write(cm, addr, kind, cmRoleSwitchAllowed(cm) ? (uint16_t)(s | CM_POLICY_ROLE_SWITCH) : s);
}

void cmWriteLinkPolicyNoSwitch(CmData *cm, const BdAddr *addr, uint8_t kind)
{
    write(cm, addr, kind, (uint16_t)(settings_of(cm, addr) & ~CM_POLICY_ROLE_SWITCH));
}

void cmWriteLinkPolicySwitchOnly(CmData *cm, const BdAddr *addr, uint8_t kind)
{
    // The device's sniff and park settings are left out on purpose of this value: it is the
    // role-switch bit alone, or 0.
    write(cm, addr, kind, cmRoleSwitchAllowed(cm) ? CM_POLICY_ROLE_SWITCH : 0);
}

// Posted to the CM's own queue instead of written at once, so the settings and the role-switch
// check are those in force when cmWriteLinkPolicyReqHandler runs.
void cmWriteLinkPolicyReqSend(const BdAddr *addr, uint8_t kind)
{
    CmWriteLinkPolicyReq *r = primNew<CmWriteLinkPolicyReq>(CM_WRITE_LINK_POLICY_REQ);
    r->addr = *addr;
    r->kind = kind;
    sched_post_message(cmQueue, CM_PRIM, r);
}

void cmSwitchRoleReqSend(const BdAddr *addr, uint8_t role)
{
    CmRoleReq *r = primNew<CmRoleReq>(CM_SWITCH_ROLE_REQ);
    r->addr = *addr;
    r->role = role;
    sched_post_message(cmQueue, CM_PRIM, r);
}

void cmSetRoleReqSend(const BdAddr *addr, uint8_t role)
{
    CmRoleReq *r = primNew<CmRoleReq>(CM_SET_ROLE_REQ);
    r->addr = *addr;
    r->role = role;
    sched_post_message(cmQueue, CM_PRIM, r);
}

void cmWriteLinkPolicyReqHandler(CmData *cm)
{
    const CmWriteLinkPolicyReq *r = (const CmWriteLinkPolicyReq *)cm->recvMsgP;
    cmWriteLinkPolicy(cm, &r->addr, r->kind);
}

// Picks up the exchange that asked for the write, by the kind saved when it was sent. A kind
// without a continuation just gives up both locks.
void cmDmWriteLinkPolicyCfmHandler(CmData *cm)
{
    // The confirm's status is not looked at: every continuation goes on by state.
    switch (cm->policyVar.kind) {
    case CM_KIND_RFC:
        cmRfcLinkPolicyWritten(cm);
        break;
    case CM_KIND_L2CA:
        cmL2caLinkPolicyWritten(cm);
        break;
    case CM_KIND_BNEP:
        cmBnepLinkPolicyContinue(cm);
        break;
    case CM_POLICY_KIND_ROLE:
        cmRoleLinkPolicyContinue(cm);
        break;
    case CM_KIND_ACL:
        // The mode engine's own pass belongs to an ACL and not to a profile link, so it finds its
        // record by the confirm's address.
        cmModeLinkPolicyWritten(cm, &((const DmWriteLinkPolicyCfm *)cm->recvMsgP)->addr);
        break;
    default:
        release_both();
        break;
    }
}

void cmLinkPolicySettingsApply(CmData *cm, CmAclRecord *record, const void *sniff, const void *park)
{
    cmModeLinksOf(cm, &record->addr, [&](const CmModeLink &l) {
        // Links that are not connected are passed over, except a BNEP link at the start of its
        // disconnect, which still takes the new sets.
        if (!cmModeLinkConnected(l) && !(l.kind == CM_KIND_BNEP && l.state == bnepDisconnectInit_s))
            return true;
        copy_set(l.lp->sniff, sniff);
        copy_set(l.lp->park, park);
        // Marks the sets as defaults, so they no longer carry the priority of a profile's own
        // request.
        l.lp->priority = CM_LINK_SETS_PRIORITY_NONE;
        return true;
    });
    // The mode engine applies the new policy to the ACL.
    cmDmModeChangeReqSend(CM_KIND_ACL, (uint8_t)(record - cm->dmSide.acl), CM_LINK_MODE_ACTIVE);
}

// ---- link-policy settings -----------------------------------------------------------

void cmWriteLinkPolicySettingsReqHandler(CmData *cm)
{
    CmWriteLinkPolicySettingsReq *r = (CmWriteLinkPolicySettingsReq *)cm->recvMsgP;
    const void *sniff = r->settings;
    const void *park = r->extra;
    // Only the sniff and park bits are taken from the request; the role-switch bit is decided at
    // each write.
    uint16_t settings = (uint16_t)(r->policy & CM_POLICY_SNIFF_PARK);
    // A zero address stands for the defaults of later links and not for a device.
    if (deviceAddrIsZero(&r->addr)) {
        if (cmAclRecordCount(&cm->dmSide) != 0) {
            CmWriteLinkPolicySettingsCfm *c = primNew<CmWriteLinkPolicySettingsCfm>(CM_WRITE_LINK_POLICY_SETTINGS_CFM);
            c->addr = r->addr;
            c->result = kResultBusy;
            sched_post_message(r->queueId, CM_PRIM, c);
        } else {
            copy_set(cm->dmVar.lowPowerParams, sniff);
            // The defaults hold four sniff words followed by two park words, so only the first two
            // park words are copied, to index 4 and 5.
            if (park)
                memcpy(&cm->dmVar.lowPowerParams[4], park, 2 * sizeof(uint16_t));
            if (r->settingsGiven)
                cm->dmVar.defaultLinkPolicy = settings;
            for (CmAclRecord &a : cm->dmSide.acl) {
                // Records with an address are in use and skipped; unused ones get the new
                // defaults, so that the next ACL starts with them.
                if (!deviceAddrIsZero(&a.addr))
                    continue;
                a.linkPolicy = cm->dmVar.defaultLinkPolicy;
                copy_set(a.sniff, cm->dmVar.lowPowerParams);
                a.park[0] = cm->dmVar.lowPowerParams[4];
                a.park[1] = cm->dmVar.lowPowerParams[5];
            }
        }
    } else if (CmAclRecord *a = cmAclRecordOf(cm, &r->addr)) {
        copy_set(a->sniff, sniff);
        copy_set(a->park, park);
        if (r->settingsGiven)
            a->linkPolicy = settings;
        // The channel sides' copies of the sets and the mode engine's pass
        // over the new policy follow.
        cmLinkPolicySettingsApply(cm, a, sniff, park);
    } else {
        CmWriteLinkPolicySettingsCfm *c = primNew<CmWriteLinkPolicySettingsCfm>(CM_WRITE_LINK_POLICY_SETTINGS_CFM);
        c->addr = r->addr;
        c->result = CM_RESULT_NO_CONNECTION;
        sched_post_message(r->queueId, CM_PRIM, c);
    }
    // The request owns both sets and every user above has copied them by now. Clearing the
    // pointers keeps them from being freed a second time with the message.
    pfree(r->settings);
    pfree(r->extra);
    r->settings = r->extra = nullptr;
    cmServiceLockRelease();
}

void cmReadLinkPolicySettingsReqHandler(CmData *cm)
{
    const CmReadLinkPolicySettingsReq *r = (const CmReadLinkPolicySettingsReq *)cm->recvMsgP;
    CmReadLinkPolicySettingsCfm *c = primNew<CmReadLinkPolicySettingsCfm>(CM_READ_LINK_POLICY_SETTINGS_CFM);
    c->addr = r->addr;
    const CmAclRecord *a = deviceAddrIsZero(&r->addr) ? nullptr : cmAclRecordOf(cm, &r->addr);
    if (a) {
        c->mode = a->mode;
        c->settings = a->linkPolicy;
        memcpy(c->sniff, a->sniff, sizeof c->sniff);
        memcpy(c->park, a->park, sizeof c->park);
    } else {
        // The defaults are returned in both cases, but only a zero address asked for them; for a
        // device without a record the result says that there is no connection.
        c->result = deviceAddrIsZero(&r->addr) ? 0 : CM_RESULT_NO_CONNECTION;
        c->settings = cm->dmVar.defaultLinkPolicy;
        memcpy(c->sniff, cm->dmVar.lowPowerParams, sizeof c->sniff);
        c->park[0] = cm->dmVar.lowPowerParams[4];
        c->park[1] = cm->dmVar.lowPowerParams[5];
    }
    sched_post_message(r->queueId, CM_PRIM, c);
    cmServiceLockRelease();
}

// ---- link supervision timeout -----------------------------------------------------------

void cmSetLinkSupervisionTimeoutReqHandler(CmData *cm)
{
    CmLinkSupervisionTimeoutReq *r = (CmLinkSupervisionTimeoutReq *)cm->recvMsgP;
    // The same message is posted again under another type, so it must be taken from recvMsgP or it
    // would be freed while queued.
    cm->recvMsgP = nullptr;
    r->type = CM_WRITE_LINK_SUPERVISION_TIMEOUT_REQ;
    sched_post_message(cmQueue, CM_PRIM, r);
}

void cmWriteLinkSupervisionTimeoutReqHandler(CmData *cm)
{
    const CmLinkSupervisionTimeoutReq *r = (const CmLinkSupervisionTimeoutReq *)cm->recvMsgP;
    CmAclRecord *a = cmAclRecordOf(cm, &r->addr);
    // Without an ACL no confirm will come to release the locks, so they are given up here.
    if (!a) {
        release_both();
        return;
    }
    // The DM confirm does not name the requester, so its queue is kept here until the confirm
    // arrives.
    cm->policyVar.lstoRequester = r->queueId;
    a->lsto = r->timeout;
    dmSendWriteLinkSupervisionTimeoutReq(&r->addr, r->timeout);
}

// Answers the requester saved by the write request, with a CM_SWITCH_ROLE_CFM carrying the mapped
// status, then ends the exchange by releasing both locks.
void cmDmWriteLinkSupervisionTimeoutCfmHandler(CmData *cm)
{
    const DmWriteLinkSupervisionTimeoutCfm *d = (const DmWriteLinkSupervisionTimeoutCfm *)cm->recvMsgP;
    CmSwitchRoleCfm *c = primNew<CmSwitchRoleCfm>(CM_SWITCH_ROLE_CFM);
    c->result = cmHciStatusMap(2, d->status);
    c->addr = d->addr;
    sched_post_message(cm->policyVar.lstoRequester, CM_PRIM, c);
    release_both();
}

void cmDmLinkSupervisionTimeoutIndHandler(CmData *cm)
{
    const DmLinkSupervisionTimeoutInd *d = (const DmLinkSupervisionTimeoutInd *)cm->recvMsgP;
    // Only the record is brought up to date; no request is pending here, so nothing is answered or
    // released.
    if (CmAclRecord *a = cmAclRecordOf(cm, &d->addr))
        a->lsto = d->timeout;
}

// ---- SCO role preferences ---------------------------------------------------------------

void cmScoPreferenceReqHandler(CmData *cm)
{
    // The value is stored as it comes, and any nonzero value forbids the switch in
    // cmRoleSwitchAllowed.
    cm->dmSide.aclVars.roleSwitchForbidden = ((const CmScoPreferenceReq *)cm->recvMsgP)->value;
}

void cmScoPolicyReqHandler(CmData *cm)
{
    uint32_t policy = ((const CmScoPolicyReq *)cm->recvMsgP)->policy;
    // Policy 0 allows and 1 forbids the role switch, and both count as given. Policy 2 takes back
    // only that mark and leaves roleSwitchForbidden as it was; other values change nothing.
    if (policy == 0 || policy == 1) {
        cm->dmSide.aclVars.roleSwitchForbidden = policy == 1;
        cm->policyVar.rolePolicyGiven = 1;
    } else if (policy == 2) {
        cm->policyVar.rolePolicyGiven = 0;
    }
}
