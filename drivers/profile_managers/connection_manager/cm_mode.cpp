// The low-power mode engine. A link's request (80, 87, 92) becomes a
// CM_DM_MODE_CHANGE_REQ of the CM to itself, which runs under the DM lock;
// the exchange it starts (exit, then maybe enter) ends on the device
// manager's DmModeChangeInd, which tells every link and releases both locks.
#include "drivers/profile_managers/connection_manager/cm_mode.h"

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_link_status_maps.h"
#include "drivers/profile_managers/connection_manager/cm_mode_links.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"

namespace {

// Moves an ACL between active, sniff and park according to what its links ask for. A link's
// request is matched to its slot and posted again as a mode-change request, whose handler chooses
// a path by link kind and link state. The one running exchange lives in dmVar as state, address,
// target and repeat count; it is set before the first command goes out. Each mode-change
// indication for that address then continues, repeats or ends it. Every path has to release the
// locks it holds or leave them to a continuation that will.
constexpr uint16_t POLICY_SNIFF = 0x0004;
constexpr uint16_t POLICY_PARK = 0x0008;
constexpr uint16_t POLICY_HOLD = 0x0002;
constexpr uint8_t REASON_PEER_ENDED = 0x13;
constexpr uint8_t LOSS_PEER_ENDED = 15;
constexpr uint8_t LOSS_ABNORMAL = 23;
// A device manager that keeps refusing to leave sniff or park (its own
// power table owns the link) would otherwise be asked again for ever,
// holding both locks.
constexpr uint8_t EXIT_REPEATS_MAX = 3;


// Hold does not count, so a link in hold gets neither an exit command nor a repeat of one.
bool lowPower(uint8_t mode) { return mode == CM_LINK_MODE_SNIFF || mode == CM_LINK_MODE_PARK; }

// Active needs no policy bit and an unknown mode is refused. With policy 0x0004, sniff is allowed
// while park, which needs 0x0008, is not.
bool policyAllows(uint16_t policy, uint8_t mode)
{
    switch (mode) {
    case CM_LINK_MODE_ACTIVE:
        return true;
    case CM_LINK_MODE_HOLD:
        return policy & POLICY_HOLD;
    case CM_LINK_MODE_SNIFF:
        return policy & POLICY_SNIFF;
    case CM_LINK_MODE_PARK:
        return policy & POLICY_PARK;
    default:
        return false;
    }
}

uint16_t policyOf(CmData *cm, const CmAclRecord *r) { return r ? r->linkPolicy : cm->dmVar.defaultLinkPolicy; }

void releaseBoth()
{
    cmDmLockRelease();
    cmServiceLockRelease();
}

bool running(CmData *cm, const BdAddr *addr)
{
    // The state has to be tested as well, because linkPolicyAddr keeps the last address after an
    // exchange has ended.
    return cm->dmVar.linkPolicyState != LINK_POLICY_IDLE_STATE && deviceAddrEqual(&cm->dmVar.linkPolicyAddr, addr);
}

void enterTarget(CmData *cm, const BdAddr *addr, uint8_t target)
{
    uint16_t sniff[4], park[2];
    cmModeSetsChoose(cm, addr, sniff, park);
    // Any target but sniff is entered as park, so callers must pass a low-power mode.
    if (target == CM_LINK_MODE_SNIFF)
        dmSendSniffModeReq(addr, sniff[0], sniff[1], sniff[2], sniff[3]);
    else
        dmSendParkModeReq(addr, park[0], park[1]);
}

// The exchange ends: every connected link whose wish was not met hears the
// outcome, the engine goes idle and both locks are released.
void linksTold(CmData *cm, const BdAddr *addr, uint8_t status)
{
    CmAclRecord *r = cmAclRecordOf(cm, addr);
    uint8_t mode = r ? r->mode : CM_LINK_MODE_ACTIVE;
    uint16_t interval = r ? r->interval : 0;
    uint8_t result = cmModeStatusToResult(status);
    cmModeLinksOf(cm, addr, [&](const CmModeLink &l) {
        // A link whose wish equals the actual mode is skipped. If the ACL is still active after
        // status 0x08, a link that wanted sniff hears active with result 28.
        if (cmModeLinkConnected(l) && l.lp->requestedMode != mode) {
            cmModeLinkIndSend(cm, l, mode, result, interval);
            l.lp->currentMode = mode;
        }
        // True carries the walk on to the next link; a visitor returns false to stop it.
        return true;
    });
}

void exchangeEnd(CmData *cm, const BdAddr *addr, uint8_t status)
{
    // On success each connected link was told with the mode change itself.
    if (status != 0)
        linksTold(cm, addr, status);
    cm->dmVar.linkPolicyState = LINK_POLICY_IDLE_STATE;
    releaseBoth();
}

// The device manager refused the change for good. A connect or release
// waiting for the ACL to leave sniff or park ends here too; otherwise it
// would wait for ever on a link-policy write that never comes.
void exchangeFailed(CmData *cm, const BdAddr *addr, uint8_t status)
{
    linksTold(cm, addr, status);
    cm->dmVar.linkPolicyState = LINK_POLICY_IDLE_STATE;
    uint8_t result = cmModeStatusToResult(status);
    // A true return leaves the locks to the channel side; only when no side takes the failure are
    // they released below.
    if (cm->dmVar.modeKind == CM_KIND_RFC && cmRfcModeChangeFailed(cm, result))
        return;
    if (cm->dmVar.modeKind == CM_KIND_L2CA && cmL2caModeChangeFailed(cm, result))
        return;
    if (cm->dmVar.modeKind == CM_KIND_BNEP && cmBnepModeChangeFailed(cm, result))
        return;
    releaseBoth();
}

// Starts a change whose reaching its target continues by `state`.
void modeStart(CmData *cm, const BdAddr *addr, uint8_t target, uint8_t current, uint32_t state)
{
    // Stored before any command is sent, because the indication is matched to the exchange by this
    // state and address. The repeat count restarts so that each exchange has its own allowance.
    cm->dmVar.linkPolicyState = state;
    cm->dmVar.modeRepeats = 0;
    cm->dmVar.linkPolicyAddr = *addr;
    cm->dmVar.linkPolicyTargetMode = target;
    // The current mode picks the first command. From park to sniff, only the exit is sent here;
    // the sniff command follows when the indication reports active.
    switch (current) {
    case CM_LINK_MODE_PARK:
        dmSendExitParkModeReq(addr);
        return;
    case CM_LINK_MODE_SNIFF:
        dmSendExitSniffModeReq(addr);
        return;
    case CM_LINK_MODE_ACTIVE:
        if (lowPower(target)) {
            enterTarget(cm, addr, target);
            return;
        }
        break;
    default:
        break; // hold ends by itself; nothing to drive
    }
    // No command was sent, so no indication will come to end the exchange; without this call both
    // locks would stay held.
    exchangeEnd(cm, addr, 0);
}

// The link policy that keeps the ACL as it is now, for the link kind the
// exchange runs for.
void linkPolicyWrite(CmData *cm, const BdAddr *addr, uint8_t kind)
{
    if (kind == CM_KIND_ACL)
        cmWriteLinkPolicy(cm, addr, kind);
    else
        cmWriteLinkPolicySwitchOnly(cm, addr, kind);
}

// A link being set up or released: the ACL is kept active under a policy
// without low-power modes, leaving sniff or park first.
void linkStartOrRelease(CmData *cm, CmModeLink &l)
{
    // Copied out of the slot, so the address stays the same even if the slot changes during the
    // calls below.
    BdAddr addr = *l.addr;
    CmAclRecord *r = cmAclRecordOf(cm, &addr);
    if (cmModeLinkConnectStart(l))
        l.lp->currentMode = cmLinkModeOf(cm, &addr);
    else
        l.lp->requestedMode = CM_LINK_MODE_ACTIVE;
    // Without an ACL record the link's own copy is used, which for a connecting link was just
    // taken from the connected links to the same address.
    uint8_t mode = r ? r->mode : l.lp->currentMode;
    // Has to be set before the exchange starts, since both the continuation and the failure path
    // choose the channel side by it.
    cm->dmVar.modeKind = l.kind;
    if (!lowPower(mode)) {
        linkPolicyWrite(cm, &addr, l.kind);
        return;
    }
    // This state makes targetReached do the same policy write as above, once the ACL is active.
    modeStart(cm, &addr, CM_LINK_MODE_ACTIVE, mode, LINK_POLICY_WRITE_LINK_POLICY_STATE);
}

// The wish is stored only after the SCO and policy checks. A refused one is answered with the
// link's present mode, and the earlier wish stays in force.
void linkConnected(CmData *cm, CmModeLink &l, uint8_t mode)
{
    BdAddr addr = *l.addr;
    CmAclRecord *r = cmAclRecordOf(cm, &addr);
    uint16_t interval = r ? r->interval : 0;
    if (mode == CM_LINK_MODE_PARK && l.hasSco) {
        cmModeLinkIndSend(cm, l, l.lp->currentMode, CM_MODE_RESULT_SCO_UP, interval);
        releaseBoth();
        return;
    }
    uint16_t policy = policyOf(cm, r);
    if (!policyAllows(policy, mode)) {
        cmModeLinkIndSend(cm, l, l.lp->currentMode, CM_MODE_RESULT_POLICY, interval);
        // The refusal can also show that the ACL sits in a mode its policy forbids. With policy
        // 0x0004, a record in park and a wish for hold, the wish is refused and park is left.
        if (r && lowPower(r->mode) && !policyAllows(policy, r->mode))
            modeStart(cm, &addr, CM_LINK_MODE_ACTIVE, r->mode, LINK_POLICY_CONNECT_OR_DONE_STATE);
        else
            releaseBoth();
        return;
    }
    // Stored before the target is worked out, because cmAclTargetMode reads the wishes of the
    // connected links, this one included.
    l.lp->requestedMode = mode;
    uint8_t target = cmAclTargetMode(cm, &addr);
    // If this link asks for sniff while another connected link wants active, the target stays
    // active: the link is told so with result 0 and no command is sent. Its wish remains stored
    // for later.
    if (target == l.lp->currentMode) {
        cmModeLinkIndSend(cm, l, target, 0, interval);
        releaseBoth();
        return;
    }
    modeStart(cm, &addr, target, r ? r->mode : l.lp->currentMode, LINK_POLICY_CONNECT_OR_DONE_STATE);
}

void searchStart(CmData *cm, const CmDmModeChangeReq *)
{
    BdAddr addr;
    if (!cmSdcRunningSearchAddr(cm, &addr)) {
        releaseBoth();
        return;
    }
    CmAclRecord *r = cmAclRecordOf(cm, &addr);
    // Marks the exchange as the search's, so that targetReached resumes the search and releases
    // the DM lock alone.
    cm->dmVar.modeKind = CM_KIND_SDC;
    if (r && lowPower(r->mode)) {
        modeStart(cm, &addr, CM_LINK_MODE_ACTIVE, r->mode, LINK_POLICY_CONNECT_OR_DONE_STATE);
        return;
    }
    // The search goes on under the service lock.
    cmSdcSearchModeReady(cm);
    cmDmLockRelease();
}

void aclRecordPolicy(CmData *cm, const CmDmModeChangeReq *req)
{
    // The index is a record number here, not a slot; one out of range or naming an empty record
    // ends the request.
    if (req->index >= CM_ACL_RECORDS || deviceAddrIsZero(&cm->dmSide.acl[req->index].addr)) {
        releaseBoth();
        return;
    }
    CmAclRecord &r = cm->dmSide.acl[req->index];
    BdAddr addr = r.addr;
    cm->dmVar.linkPolicyAddr = addr;
    cm->dmVar.modeKind = CM_KIND_ACL;
    // A mode the policy forbids is left first and the policy written afterwards. With policy
    // 0x0004 and the record in park, the exit goes out now and targetReached does the write once
    // the ACL is active.
    if (lowPower(r.mode) && !policyAllows(r.linkPolicy, r.mode)) {
        modeStart(cm, &addr, CM_LINK_MODE_ACTIVE, r.mode, LINK_POLICY_WRITE_LINK_POLICY_STATE);
        return;
    }
    cmWriteLinkPolicy(cm, &addr, CM_KIND_ACL);
}

void subratingWanted(CmData *cm, const BdAddr *addr)
{
    if (cm->version <= 3)
        return;
    // `all` starts true and would hold for an address with no connected link, so `any` is needed
    // to rule that case out.
    bool any = false, all = true;
    cmModeLinksOf(cm, addr, [&](const CmModeLink &l) {
        if (cmModeLinkConnected(l)) {
            any = true;
            all = all && l.lp->subrating == 1;
        }
        return true;
    });
    if (!any || !all)
        return;
    auto *p = static_cast<CmSniffSubratingReq *>(sched_zalloc(sizeof(CmSniffSubratingReq)));
    p->type = CM_SNIFF_SUBRATING_REQ;
    p->addr = *addr;
    sched_post_message(cmQueue, CM_PRIM, p);
}

// The mode the running exchange aimed at was reached.
void targetReached(CmData *cm, const BdAddr *addr)
{
    uint32_t state = cm->dmVar.linkPolicyState;
    // Set to idle before the continuation runs, so a new exchange started by it does not have its
    // state wiped afterwards.
    cm->dmVar.linkPolicyState = LINK_POLICY_IDLE_STATE;
    switch (state) {
    case LINK_POLICY_WRITE_LINK_POLICY_STATE:
        if (cm->dmVar.linkPolicyTargetMode == CM_LINK_MODE_ACTIVE)
            linkPolicyWrite(cm, addr, cm->dmVar.modeKind);
        else
            releaseBoth();
        return;
    case LINK_POLICY_ROLE_SWITCH_STATE:
        cmRoleSwitchModeReached(cm, addr);
        return;
    case LINK_POLICY_INIT_RFC_SCO_STATE:
    case LINK_POLICY_INIT_l2CA_SCO_STATE:
        // Both locks stay held here, as the exchange goes on with the role switch.
        dmSendSwitchRoleReq(addr, 0);
        return;
    default:
        if (cm->dmVar.modeKind == CM_KIND_SDC) {
            cmSdcSearchModeReady(cm);
            cmDmLockRelease();
            return;
        }
        releaseBoth();
        return;
    }
}

// These HCI statuses say that the connection is unknown, timed out or was terminated, so repeating
// an exit command could achieve nothing.
bool linkGone(uint8_t status)
{
    return status == 0x02 || status == 0x08 || (status >= 0x13 && status <= 0x16);
}

} // namespace

uint8_t cmAclLossResult(uint8_t reason) { return reason == REASON_PEER_ENDED ? LOSS_PEER_ENDED : LOSS_ABNORMAL; }

void cmDmModeChangeReqSend(uint8_t kind, uint8_t index, uint8_t mode)
{
    auto *p = static_cast<CmDmModeChangeReq *>(sched_zalloc(sizeof(CmDmModeChangeReq)));
    p->type = CM_DM_MODE_CHANGE_REQ;
    p->mode = mode;
    p->kind = kind;
    p->index = index;
    sched_post_message(cmQueue, CM_PRIM, p);
}

// Starts from park and lets each connected link restrict it: a wish for active decides at once, a
// wish for sniff replaces park. Wishes for park and sniff together give sniff, and if the policy
// is 0x0008 alone, sniff is not allowed and the result is active.
uint8_t cmAclTargetMode(CmData *cm, const BdAddr *addr)
{
    CmAclRecord *r = cmAclRecordOf(cm, addr);
    if (r && r->linkPolicy == 0)
        return CM_LINK_MODE_ACTIVE;
    uint8_t candidate = CM_LINK_MODE_PARK;
    bool active = false;
    cmModeLinksOf(cm, addr, [&](const CmModeLink &l) {
        if (!cmModeLinkConnected(l))
            return true;
        if (l.lp->requestedMode == CM_LINK_MODE_ACTIVE) {
            active = true;
            return false;
        }
        if (l.lp->requestedMode == CM_LINK_MODE_SNIFF)
            candidate = CM_LINK_MODE_SNIFF;
        return true;
    });
    // A listed service search keeps the ACL active whatever its links want.
    if (active || cmSdcSearchListed(cm, addr))
        return CM_LINK_MODE_ACTIVE;
    // Without a record there is no policy to check, so the links' choice stands as it is.
    if (!r)
        return candidate;
    return policyAllows(r->linkPolicy, candidate) ? candidate : CM_LINK_MODE_ACTIVE;
}

uint8_t cmLinkModeOf(CmData *cm, const BdAddr *addr)
{
    uint8_t mode = CM_LINK_MODE_ACTIVE;
    cmModeLinksOf(cm, addr, [&](const CmModeLink &l) {
        if (!cmModeLinkConnected(l))
            return true;
        mode = l.lp->currentMode;
        return false;
    });
    return mode;
}

void cmModeReissue(CmData *cm, const BdAddr *addr, uint8_t mode)
{
    cmModeLinksOf(cm, addr, [&](const CmModeLink &l) {
        if (!cmModeLinkConnected(l) || l.lp->requestedMode != mode)
            return true;
        // One request is enough, because handling it works out the target from the wishes of all
        // connected links.
        cmModeLinkReqPost(cm, l, mode);
        return false;
    });
}

void cmModePendingReissue(CmData *cm, const BdAddr *addr)
{
    uint8_t mode = cmAclTargetMode(cm, addr);
    // With no connected link the target can still be park, but cmModeReissue then finds no link to
    // ask for it and posts nothing.
    if (mode != CM_LINK_MODE_ACTIVE)
        cmModeReissue(cm, addr, mode);
}

void cmModeSetsChoose(CmData *cm, const BdAddr *addr, uint16_t sniff[4], uint16_t park[2])
{
    // Six words: the first four are the default sniff set, the last two the default park set.
    const uint16_t *d = cm->dmVar.lowPowerParams;
    for (int i = 0; i < 4; i++)
        sniff[i] = d[i];
    park[0] = d[4];
    park[1] = d[5];
    uint8_t best = CM_LINK_SETS_PRIORITY_NONE;
    cmModeLinksOf(cm, addr, [&](const CmModeLink &l) {
        // A lower number wins, and on a tie the later link does: after a link of priority 1,
        // another of priority 1 replaces its sets while one of priority 2 does not. Links that are
        // not connected take part too.
        if (l.lp->priority <= best) {
            best = l.lp->priority;
            for (int i = 0; i < 4; i++)
                sniff[i] = l.lp->sniff[i];
            park[0] = l.lp->park[0];
            park[1] = l.lp->park[1];
        }
        return true;
    });
}

void cmModeAclLost(CmData *cm, const BdAddr *addr, uint8_t reason)
{
    if (!running(cm, addr))
        return;
    // Of the channel kinds, only a connect's or release's own exchange runs
    // in this state: the slot waiting for it is the kind's running one.
    bool channelStep = cm->dmVar.linkPolicyState == LINK_POLICY_WRITE_LINK_POLICY_STATE;
    // Status 0x08 maps to result 28, whatever the actual reason; the reason itself goes to the
    // channel sides below.
    linksTold(cm, addr, 0x08);
    cm->dmVar.linkPolicyState = LINK_POLICY_IDLE_STATE;
    if (channelStep) {
        // That connect or release ends here with the loss; the channel
        // sides' own loss handling only sees later states.
        uint8_t result = cmAclLossResult(reason);
        if (cm->dmVar.modeKind == CM_KIND_RFC && cmRfcModeAclLost(cm, addr, result, reason))
            return;
        if (cm->dmVar.modeKind == CM_KIND_L2CA && cmL2caModeAclLost(cm, addr, result))
            return;
        if (cm->dmVar.modeKind == CM_KIND_BNEP && cmBnepModeAclLost(cm, addr, result))
            return;
    }
    releaseBoth();
}

void cmDmModeStart(CmData *cm, const BdAddr *addr, uint8_t target, uint8_t current)
{
    modeStart(cm, addr, target, current, LINK_POLICY_CONNECT_OR_DONE_STATE);
}

void cmModeLinkPolicyWritten(CmData *cm, const BdAddr *addr)
{
    CmAclRecord *r = cmAclRecordOf(cm, addr);
    uint8_t current = r ? r->mode : CM_LINK_MODE_ACTIVE;
    uint8_t target = cmAclTargetMode(cm, addr);
    if (!r || current == target) {
        releaseBoth();
        return;
    }
    cm->dmVar.modeKind = CM_KIND_ACL;
    // Starts in the connect-or-done state, so reaching the target releases both locks. The
    // write-link-policy state would write the policy again on reaching active and come back here.
    cmDmModeStart(cm, addr, target, current);
}

void cmDmModeChangeReqHandler(CmData *cm)
{
    const auto *req = static_cast<const CmDmModeChangeReq *>(cm->recvMsgP);
    // Search and ACL requests are taken out first, because their index does not name a channel
    // slot.
    if (req->kind == CM_KIND_SDC) {
        searchStart(cm, req);
        return;
    }
    if (req->kind == CM_KIND_ACL) {
        aclRecordPolicy(cm, req);
        return;
    }
    CmModeLink l;
    // The request may have waited in the queue, so the slot is checked again; one with a zero
    // address has no ACL to act on.
    if (!cmModeLinkGet(cm, req->kind, req->index, &l) || deviceAddrIsZero(l.addr)) {
        releaseBoth();
        return;
    }
    cm->dmVar.linkPolicyAddr = *l.addr;
    // For a link being set up or released the requested mode is ignored, as the ACL has to be
    // active in either case.
    if (cmModeLinkConnectStart(l) || cmModeLinkReleaseStart(l)) {
        linkStartOrRelease(cm, l);
        return;
    }
    if (cmModeLinkConnected(l)) {
        cm->dmVar.modeKind = l.kind;
        linkConnected(cm, l, req->mode);
        return;
    }
    releaseBoth();
}

namespace {

// 80, 87, 92: a connected link's wish goes to the engine; any other only
// releases the service lock.
void linkRequest(CmData *cm, uint8_t kind, bool (*match)(CmData *, uint8_t, const void *), uint8_t mode)
{
    // Indexed by kind, so the RFCOMM, L2CAP and BNEP kinds must have the values 0, 1 and 2 in this
    // order, and no other kind may be passed.
    const uint8_t counts[3] = {CM_RFC_SLOTS, CM_L2CA_SLOTS, CM_BNEP_SLOTS};
    for (uint8_t i = 0; i < counts[kind]; i++) {
        CmModeLink l;
        if (!cmModeLinkGet(cm, kind, i, &l) || !match(cm, i, cm->recvMsgP))
            continue;
        if (!cmModeLinkConnected(l))
            break;
        // The service lock stays held across the posted request; the exchange releases it when it
        // ends.
        cmDmModeChangeReqSend(kind, i, mode);
        return;
    }
    cmServiceLockRelease();
}

bool rfcMatch(CmData *cm, uint8_t i, const void *m)
{
    const auto *req = static_cast<const CmRfcModeChangeReq *>(m);
    const theLogicalLink &s = cm->rfcVar.connectionVar[i];
    // Both values are compared, since several RFCOMM channels can share one link.
    return s.linkId == req->linkId && s.serverChannel == req->serverChannel;
}

bool l2caMatch(CmData *cm, uint8_t i, const void *m)
{
    return cm->l2caVar.connectVar[i].cid == static_cast<const CmL2caModeChangeReq *>(m)->cid;
}

bool bnepMatch(CmData *cm, uint8_t i, const void *m)
{
    return cm->bnepVar.connectVar[i].linkId == static_cast<const CmBnepModeChangeReq *>(m)->linkId;
}

} // namespace

void cmRfcModeChangeReqHandler(CmData *cm)
{
    linkRequest(cm, CM_KIND_RFC, rfcMatch, static_cast<const CmRfcModeChangeReq *>(cm->recvMsgP)->mode);
}

void cmL2caModeChangeReqHandler(CmData *cm)
{
    linkRequest(cm, CM_KIND_L2CA, l2caMatch, static_cast<const CmL2caModeChangeReq *>(cm->recvMsgP)->mode);
}

void cmBnepModeChangeReqHandler(CmData *cm)
{
    linkRequest(cm, CM_KIND_BNEP, bnepMatch, static_cast<const CmBnepModeChangeReq *>(cm->recvMsgP)->mode);
}

void cmDmModeChangeIndHandler(CmData *cm)
{
    const auto *ind = static_cast<const DmModeChangeInd *>(cm->recvMsgP);
    BdAddr addr = ind->addr;
    if (ind->status == 0) {
        cmModeLinksOf(cm, &addr, [&](const CmModeLink &l) {
            // A link being released has its mode recorded but gets no indication; only connected
            // links are told.
            if (cmModeLinkConnected(l) || cmModeLinkReleaseStart(l))
                l.lp->currentMode = ind->mode;
            if (cmModeLinkConnected(l))
                cmModeLinkIndSend(cm, l, ind->mode, 0, ind->interval);
            return true;
        });
        if (ind->mode == CM_LINK_MODE_SNIFF)
            subratingWanted(cm, &addr);
    }
    if (!running(cm, &addr))
        return; // only recorded
    uint8_t target = cm->dmVar.linkPolicyTargetMode;
    if (ind->status == 0) {
        // From sniff to park, the first indication reports active and leads to the park command,
        // and the second reports park and completes the exchange. Any other mode ends it without a
        // further command.
        if (ind->mode == target)
            targetReached(cm, &addr);
        else if (ind->mode == CM_LINK_MODE_ACTIVE && lowPower(target))
            enterTarget(cm, &addr, target);
        else
            exchangeEnd(cm, &addr, 0);
        return;
    }
    CmAclRecord *r = cmAclRecordOf(cm, &addr);
    // Only a refused exit is repeated: the record must still show sniff or park. The first three
    // refusals each send the exit again and the fourth fails the exchange, while a refused entry
    // from active fails at once.
    if (!linkGone(ind->status) && r && lowPower(r->mode) && cm->dmVar.modeRepeats < EXIT_REPEATS_MAX) {
        cm->dmVar.modeRepeats++;
        if (r->mode == CM_LINK_MODE_PARK)
            dmSendExitParkModeReq(&addr);
        else
            dmSendExitSniffModeReq(&addr);
        return;
    }
    exchangeFailed(cm, &addr, ind->status);
}
