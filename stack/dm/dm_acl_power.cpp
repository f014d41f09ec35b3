// The power-mode engine of an ACL link: closing a released link (leaving
// sniff or park first), the held role switch, leaving sniff or park for a
// synchronous set-up, and the mode timer that spaces mode changes. Also the
// connection manager's mode, role-switch and link-policy requests and the
// controller's Mode Change and Role Change results.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/stack_hooks.h"
#include "stack/dm/dm_acl_internal.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sync.h"

namespace {

// Requests and controller results only record what is wanted in the ACL record, and dmAclEngine
// then decides what can be done now. It runs again after each mode or role result and when a timer
// fires, so work that has to wait is picked up later. DM_ACL_F_MODE_CHANGING holds it back while a
// mode command is unanswered, and the mode timer holds back role switches and power-table steps. A
// held role switch goes before closing, and closing goes before table steps.
const uint16_t kPolicyRewrite = 0xFFFF;   // DmWriteLinkPolicyReq: write the wanted settings again

// The id is cleared before the engine runs, because the engine takes a set id as a timer still
// running and would stop there.
void mode_timer_fired(uint16_t, void *ptr)
{
    DmAclRecord *acl = static_cast<DmAclRecord *>(ptr);
    acl->modeTimer = TIMER_ID_NONE;
    dmAclEngine(acl);
}

// A running timer is replaced, so one record never has two mode timers and the wait counts from
// the latest event.
void start_mode_timer(DmAclRecord *acl, uint32_t us)
{
    if (acl->modeTimer != TIMER_ID_NONE)
        sched_cancel_timer(acl->modeTimer, nullptr, nullptr);
    acl->modeTimer = sched_add_timer(us, mode_timer_fired, 0, acl);
}

} // namespace

// True tells the caller to stop, since the link is not active yet. The flag is set before the
// command goes out and is cleared by dm_acl_hci_mode_change, which then runs the engine again.
bool dmAclLeaveLowPower(DmAclRecord *acl)
{
    if (acl->mode == DM_MODE_SNIFF) {
        acl->flags |= DM_ACL_F_MODE_CHANGING;
        dmHciExitSniff(acl->handle, &acl->addr);
        return true;
    }
    if (acl->mode == DM_MODE_PARK) {
        // When the hook refuses, nothing is sent and the flag stays clear, yet the result is still
        // true: the caller must wait while the link stays parked.
        if (dmParkExitHook()) {
            acl->flags |= DM_ACL_F_MODE_CHANGING;
            dmHciExitPark(acl->handle, &acl->addr);
        }
        return true;
    }
    return false;
}

void dmAclEngine(DmAclRecord *acl)
{
    // An accepted link has its state before the controller gives its handle.
    if (!acl || dmAclLow(acl) != DM_ACL_CONNECTED || acl->handle == DM_HANDLE_NONE ||
        (acl->flags & DM_ACL_F_MODE_CHANGING))
        return;

    // The synchronous set-up goes on only once the link is active and no role switch is held. The
    // timer is started first so that a power-table step cannot send the link back to sniff during
    // the next second.
    if ((acl->flags & DM_ACL_F_SYNC_WANTS_ACTIVE) && acl->mode == DM_MODE_ACTIVE && !acl->pendingRoleSwitch) {
        start_mode_timer(acl, DM_ACL_MODE_TIMER_US);
        acl->flags &= (uint16_t)~DM_ACL_F_SYNC_WANTS_ACTIVE;
        dmSyncAclActive(acl);
    }

    // Closing does not wait for the mode timer, but a held role switch is sent first and the close
    // follows on a later pass.
    if (acl->policyIndex == DM_ACL_POLICY_CLOSING && !acl->pendingRoleSwitch) {
        if (dmAclLeaveLowPower(acl))
            return;
        // The set-up authentication bit is kept only when the state is exactly that bit plus
        // connected. The new low state also makes later passes return at the top, so the
        // disconnect is sent once.
        acl->state = (acl->state == (DM_ACL_AUTH_AT_SETUP | DM_ACL_CONNECTED))
                         ? (uint8_t)(DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_DISCONNECTING)
                         : (uint8_t)(DM_ACL_SETUP_OUTSTANDING | DM_ACL_DISCONNECTING);
        dmHciDisconnect(acl->handle, acl->closeReason);
        return;
    }

    if (acl->modeTimer != TIMER_ID_NONE)
        return;

    // Both needs require an active link. If both are present the role switch goes first, and the
    // synchronous set-up is taken up by the next pass.
    if (acl->pendingRoleSwitch || (acl->flags & DM_ACL_F_SYNC_WANTS_ACTIVE)) {
        if (dmAclLeaveLowPower(acl))
            return;
        if (acl->pendingRoleSwitch) {
            void *prim = acl->pendingRoleSwitch;
            // The record gives up the primitive before it is sent, so removing the record later
            // cannot free it a second time.
            acl->pendingRoleSwitch = nullptr;
            start_mode_timer(acl, DM_ACL_MODE_TIMER_US);
            dmSendHciCommand(prim);
        }
        return;
    }
    // After repeated failures modeRetries reaches 0 and table steps stop until a successful mode
    // or role change refills it.
    if (acl->modeRetries && acl->policyIndex == DM_ACL_POLICY_TABLE)
        dmAclPowerTableStep(acl);
}

// ---- requests of the connection manager --------------------------------------------------

void dmAclModeRequest(void *prim)
{
    DmHciLinkReq *p = static_cast<DmHciLinkReq *>(prim);
    DmAclRecord *acl = dmAclFindConnected(&p->link.addr);
    if (!acl || dmAclLow(acl) != DM_ACL_CONNECTED) {
        dmAnswerNoAcl(prim);
        return;
    }
    // A mode request is accepted only under the default policy and with no mode change under way.
    // Otherwise the user gets the unchanged current mode with a disallowed status.
    if (acl->policyIndex != DM_ACL_POLICY_DEFAULT || (acl->flags & DM_ACL_F_MODE_CHANGING)) {
        dmAclSendModeChangeInd(DM_STATUS_COMMAND_DISALLOWED, &acl->addr, acl->mode, 0);
        pfree(prim);
        return;
    }
    // The user knows the link by address only, so the handle is filled in before the same
    // primitive is passed on as the command.
    p->link.handle = acl->handle;
    acl->flags |= DM_ACL_F_MODE_CHANGING;
    dmSendHciCommand(prim);
}

void dmAclSwitchRoleReq(void *prim)
{
    DmSwitchRoleReq *p = static_cast<DmSwitchRoleReq *>(prim);
    DmAclRecord *acl = dmAclFindConnected(&p->addr);
    if (!acl) {
        dmAclSendRoleChangeInd(DM_STATUS_NO_CONNECTION, &p->addr, p->role);
        pfree(prim);
        return;
    }
    if (acl->pendingRoleSwitch) {
        dmAclSendRoleChangeInd(DM_STATUS_ROLE_SWITCH_PENDING, &p->addr, acl->flags & DM_ACL_F_SLAVE);
        pfree(prim);
        return;
    }
    // The record owns the primitive from here. The engine may send it at once, or keep it while a
    // mode change or the mode timer is running.
    acl->pendingRoleSwitch = prim;
    dmAclEngine(acl);
}

void dmAclWriteLinkPolicyReq(void *prim)
{
    DmWriteLinkPolicyReq *p = static_cast<DmWriteLinkPolicyReq *>(prim);
    DmAclRecord *acl = dmAclFindConnected(&p->link.addr);
    if (!acl) {
        dmAnswerNoAcl(prim);
        return;
    }
    if (p->policyIndex != DM_ACL_POLICY_KEEP) {
        acl->prevPolicyIndex = acl->policyIndex;
        acl->policyIndex = p->policyIndex;
    }
    uint16_t settings = p->settings;
    pfree(prim);
    // A power table can leave currentPolicy different from wantedPolicy. This value puts the
    // wanted settings back, and sends nothing if they are already in force.
    if (settings == kPolicyRewrite) {
        if (acl->wantedPolicy == acl->currentPolicy)
            return;
        settings = acl->wantedPolicy;
    }
    acl->wantedPolicy = settings;
    acl->currentPolicy = settings;
    dmHciWriteLinkPolicy(acl->handle, &acl->addr, settings);
}

// ---- controller results ------------------------------------------------------------------

void dm_acl_hci_mode_change(uint16_t handle, uint8_t status, uint8_t mode, uint16_t interval)
{
    DmAclRecord *acl = dmAclFindByHandle(handle);
    if (!acl)
        return;
    // Read before the flag is cleared: a change that was not asked for here starts the five-second
    // settle timer, so the engine does not undo the remote device's choice at once.
    bool ours = (acl->flags & DM_ACL_F_MODE_CHANGING) != 0;
    acl->flags &= (uint16_t)~DM_ACL_F_MODE_CHANGING;
    if (status == DM_STATUS_SUCCESS) {
        acl->mode = mode;
        if (!ours)
            start_mode_timer(acl, DM_ACL_SETTLE_TIMER_US);
        if (mode == DM_MODE_ACTIVE && acl->policyIndex != DM_ACL_POLICY_TABLE)
            acl->lastActivity = dmAclNow100ms();
        acl->modeRetries = DM_ACL_MODE_RETRIES;
        dmAclSendModeChangeInd(status, &acl->addr, mode, interval);
    } else {
        // The timer spaces the retries of a failed change by one second, and the report carries
        // the mode the link still has.
        start_mode_timer(acl, DM_ACL_MODE_TIMER_US);
        if (acl->modeRetries)
            acl->modeRetries--;
        dmAclSendModeChangeInd(status, &acl->addr, acl->mode, interval);
    }
    dmAclEngine(acl);
}

void dm_acl_hci_role_change(uint8_t status, const BdAddr *addr, uint8_t role)
{
    // A Role Change may come before the Connection Complete of an accepted link.
    DmAclRecord *acl = dmAclFindByAddr(addr);
    if (status == DM_STATUS_SUCCESS && acl) {
        acl->flags = (uint16_t)((acl->flags & ~DM_ACL_F_SLAVE) | (role ? DM_ACL_F_SLAVE : 0));
        acl->modeRetries = DM_ACL_MODE_RETRIES;
    }
    // After a failure the role stored in the record is reported, because the event's role did not
    // take effect. Without a record the event's role is all there is.
    uint8_t reported = (status == DM_STATUS_SUCCESS || !acl) ? role : (uint8_t)(acl->flags & DM_ACL_F_SLAVE);
    dmAclSendRoleChangeInd(status, addr, reported);
    dmAclEngine(acl);
}
