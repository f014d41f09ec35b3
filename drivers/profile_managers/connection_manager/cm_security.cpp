// The security controller's requests relayed to the device manager, and the
// ACL-open and bonding exchange (dmVar.state) that writes the peer's cached
// page parameters before the device manager is asked.
#include "drivers/profile_managers/connection_manager/cm_security.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_scan_cache.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"

namespace {

constexpr uint8_t VERSION_CANCELS = 2;  // cancels of HCI requests need at least this controller version

// sec.addr is not cleared when an exchange ends, so a match alone does not prove that one is
// running; callers also test dmVar.state or openAnswerDue.
bool isPeer(const CmData *cm, const BdAddr *addr)
{
    return deviceAddrEqual(&cm->sec.addr, addr) != 0;
}

bool hasAcl(CmData *cm, const BdAddr *addr)
{
    // Starts as null so that a search without a match reads as no ACL.
    CmAclRecord *r = nullptr;
    cmAclRecordFind(&cm->dmSide, addr, &r);
    return r != nullptr;
}

// Steps 1 and 2 of the exchange: with cached page parameters they are
// written first and the DM lock stays held; otherwise the device manager is
// asked at once and the lock released.
void openOrBond(CmData *cm, PrimType type, QueueId requester, const BdAddr *addr)
{
    // Type and address are stored before anything is sent: cmSecCachedParamsWritten resumes from
    // them once the request message is gone, and the confirm and cancel handlers compare against
    // them.
    cm->sec.requester = requester;
    cm->sec.type = type;
    cm->sec.addr = *addr;
    cm->sec.cancelPending = 0;
    cm->dmRequester = requester;
    const CmParamCacheEntry *e = cmParamCacheLookup(&cm->dmSide.cache, addr);
    if (e) {
        CM_STATE_SET(cm->dmVar.state, scConnectInit_s);
        cm->sec.pendingKind = CM_PENDING_SC;
        cmParamCacheWrite(&cm->dmSide, CM_KIND_SC, type, addr, e->clockOffset, e->pageScanMode,
                          e->pageScanRepMode);
        // Returns with the DM lock held; cmSecCachedParamsWritten gives it back.
        return;
    }
    if (type == CM_ACL_OPEN_REQ) {
        // dmVar.state is not moved on this path, so this flag alone makes cmAclOpenCfmSc take the
        // confirm to the requester.
        cm->sec.openAnswerDue = 1;
        dmSendAclOpenReq(addr);
    } else {
        dmSendSmBondingReq(addr);
    }
    cmDmLockRelease();
}

// Leaves type, addr, requester and openAnswerDue alone; cmAclOpenCfmSc still needs the last two
// after this call.
void exchangeEnded(CmData *cm)
{
    CM_STATE_SET(cm->dmVar.state, scNull_s);
    cm->sec.cancelPending = 0;
}

} // namespace

void cmSecInit(CmSecVars *s)
{
    *s = CmSecVars{};
    // These two have named values for "none", set after the rest has been zeroed.
    s->requester = QUEUE_ID_NONE;
    s->lastKeyType = CM_SM_KEY_TYPE_NONE;
}

// ---- DM-locked requests ------------------------------------------------------------

void cmDeleteStoredLinkKeyReqHandler(CmData *cm)
{
    const auto *r = msg<CmSmDeleteStoredLinkKeyReq>(cm);
    // Handlers in this group that do not call cmDmLockRelease return with the DM lock still held;
    // the others give it back as soon as the request is sent. Keep that difference when changing
    // one, or the lock is released twice or too early.
    dmSendDeleteStoredLinkKeyReq(&r->addr, r->deleteAll);
}

void cmSmRemoveDeviceReqHandler(CmData *cm)
{
    dmSendSmRemoveDeviceReq(&msg<CmSmAddrReq>(cm)->addr);
}

void cmSmSetSecurityModeReqHandler(CmData *cm)
{
    const auto *r = msg<CmSmSetSecurityModeReq>(cm);
    dmSendSmSetSecurityModeReq(r->mode, r->mode3Encryption);
}

void cmAclOpenReqHandler(CmData *cm)
{
    const auto *r = msg<CmSmAclOpenReq>(cm);
    openOrBond(cm, CM_ACL_OPEN_REQ, r->queueId, &r->addr);
}

void cmSmAuthenticateReqHandler(CmData *cm)
{
    dmSendSmAuthenticateReq(&msg<CmSmAddrReq>(cm)->addr);
    cmDmLockRelease();
}

void cmSmEncryptReqHandler(CmData *cm)
{
    const auto *r = msg<CmSmEncryptReq>(cm);
    // Noted because the lock stays held after this handler returns, while the request message does
    // not outlive it.
    cm->dmRequester = r->queueId;
    dmSendSmEncryptReq(&r->addr, r->on);
}

void cmAclCloseReqHandler(CmData *cm)
{
    dmSendAclCloseReq(&msg<CmSmAddrReq>(cm)->addr);
    cmDmLockRelease();
}

void cmSmInitReqHandler(CmData *cm)
{
    dmSendSmSetDefaultSecurityReq(msg<CmSmInitReq>(cm)->defaultSecurity);
    cmDmLockRelease();
}

void cmSmUnregisterReqHandler(CmData *cm)
{
    const auto *r = msg<CmSmUnregisterReq>(cm);
    dmSendSmUnregisterReq(r->protocolId, r->channel);
    cmDmLockRelease();
}

void cmSmRegisterReqHandler(CmData *cm)
{
    const auto *r = msg<CmSmRegisterReq>(cm);
    dmSendSmRegisterReq(r->protocolId, r->channel, r->flag, r->security, r->value);
    cmDmLockRelease();
}

void cmSmRebondReqHandler(CmData *cm)
{
    // The requester is always the security controller's queue; no queue is taken from the request.
    openOrBond(cm, CM_SM_REBOND_REQ, scQueue, &msg<CmSmAddrReq>(cm)->addr);
}

void cmSmSspConfigReqHandler(CmData *cm)
{
    const auto *r = msg<CmSmSspConfigReq>(cm);
    dmSendSmSspConfigReq(r->defaultSecurity, r->flags);
}

void cmReadLocalOobDataReqHandler(CmData *)
{
    dmSendReadLocalOobDataReq();
}

void cmSmReadDeviceReqHandler(CmData *cm)
{
    dmSendSmReadDeviceReq(&msg<CmSmAddrReq>(cm)->addr);
}

// The device manager's answer to the flags is not routed back to the CM,
// so the lock is given back at once rather than held for ever.
void cmDmConfigReqHandler(CmData *cm)
{
    dmSendConfigFlagsReq(msg<CmDmConfigReq>(cm)->flags);
    cmDmLockRelease();
}

// ---- answers and cancels (no lock) ---------------------------------------------------

void cmSmLinkKeyRequestResHandler(CmData *cm)
{
    auto *r = static_cast<CmSmLinkKeyRequestRes *>(cm->recvMsgP);
    static const uint8_t none[16] = {};
    // Without a key the flag is 0 and the zero block only fills the parameter, so no null pointer
    // is passed on.
    dmSendSmLinkKeyRequestRes(&r->addr, r->key ? r->key : none, r->key ? 1 : 0);
    // The key buffer belongs to the request and is freed here after the send; the cleared pointer
    // keeps it from being freed again with the message.
    pfree(r->key);
    r->key = nullptr;
}

void cmSmPinRequestResHandler(CmData *cm)
{
    const auto *r = msg<CmSmPinRequestRes>(cm);
    dmSendSmPinRequestRes(&r->addr, r->length, r->pin);
}

void cmSmCancelConnectReqHandler(CmData *cm)
{
    const BdAddr *addr = &msg<CmSmAddrReq>(cm)->addr;
    // Nothing is cancelled when the controller is too old (version 1 stops here, 2 goes on), when
    // the address is not the exchange's peer, or when an ACL to it already exists.
    if (cm->version < VERSION_CANCELS || !isPeer(cm, addr) || hasAcl(cm, addr))
        return;
    // In scConnect_s the device manager has the request, so the cancel goes to it. In
    // scConnectInit_s it has not been asked yet; the flag is left for cmSecCachedParamsWritten to
    // act on. In other states the cancel has no effect.
    if (cm->dmVar.state == scConnect_s)
        dmSendCreateConnectionCancelReq(addr);
    else if (cm->dmVar.state == scConnectInit_s)
        cm->sec.cancelPending = 1;
}

void cmSmCancelBondingReqHandler(CmData *cm)
{
    const auto *r = msg<CmSmCancelBondingReq>(cm);
    if (!isPeer(cm, &r->addr))
        return;
    // Works as in cmSmCancelConnectReqHandler, but without the version and ACL tests. closeAcl
    // matters only once the bonding has gone out.
    if (cm->dmVar.state == scConnect_s)
        dmSendSmBondingCancelReq(&r->addr, r->closeAcl);
    else if (cm->dmVar.state == scConnectInit_s)
        cm->sec.cancelPending = 1;
}

void cmSmIoCapabilityResHandler(CmData *cm)
{
    const auto *r = msg<CmSmIoCapabilityRes>(cm);
    dmSendSmIoCapabilityRequestRes(&r->addr, r->ioCapability, r->oobPresent, r->authRequirements, r->hashC,
                                   r->randR);
}

void cmSmIoCapabilityNegResHandler(CmData *cm)
{
    const auto *r = msg<CmSmIoCapabilityNegRes>(cm);
    dmSendSmIoCapabilityRequestNegRes(&r->addr, r->reason);
}

void cmSmUserConfirmResHandler(CmData *cm)
{
    dmSendUserConfirmReplyReq(&msg<CmSmAddrReq>(cm)->addr);
}

void cmSmUserConfirmNegResHandler(CmData *cm)
{
    dmSendUserConfirmNegReplyReq(&msg<CmSmAddrReq>(cm)->addr);
}

void cmSmUserPasskeyResHandler(CmData *cm)
{
    const auto *r = msg<CmSmUserPasskeyRes>(cm);
    dmSendUserPasskeyReplyReq(&r->addr, r->passkey);
}

void cmSmUserPasskeyNegResHandler(CmData *cm)
{
    dmSendUserPasskeyNegReplyReq(&msg<CmSmAddrReq>(cm)->addr);
}

void cmSmLinkKeyResHandler(CmData *cm)
{
    const auto *r = msg<CmSmLinkKeyRes>(cm);
    // Kept for cmRepairWanted, which allows a re-pairing only after key types 4 and 5.
    cm->sec.lastKeyType = r->keyType;
    dmSendSmSspLinkKeyRequestRes(&r->addr, r->keyType, r->key);
}

void cmSmKeypressNotificationReqHandler(CmData *cm)
{
    const auto *r = msg<CmSmKeypressNotificationReq>(cm);
    dmSendSendKeypressNotificationReq(&r->addr, r->notificationType);
}

// ---- the exchange's device-manager events ---------------------------------------------

// The DM lock was given back when the open went out, so the confirm is
// taken to the open's own requester here rather than to whichever request
// holds the lock by then.
void cmAclOpenCfmSc(CmData *cm)
{
    const auto *c = msg<DmAclOpenCfm>(cm);
    // A confirm for another peer, or one arriving when the latest exchange was a bonding, stays in
    // recvMsgP untouched.
    if (cm->sec.type != CM_ACL_OPEN_REQ || !isPeer(cm, &c->addr))
        return;
    if (cm->dmVar.state == scConnect_s)
        exchangeEnded(cm);
    // Tested apart from the state, since an open without cached parameters never enters
    // scConnect_s. Clearing the flag means one open passes on one confirm.
    if (cm->sec.openAnswerDue) {
        cm->sec.openAnswerDue = 0;
        sched_post_message(cm->sec.requester, CLASS_DM, cm->recvMsgP);
        // The message itself was posted and now belongs to the requester; clearing the pointer
        // keeps it from being forwarded or freed here a second time.
        cm->recvMsgP = nullptr;
    }
}

// Only ends the exchange; the confirm stays in recvMsgP.
void cmBondingCfmSc(CmData *cm)
{
    const auto *c = msg<DmSmBondingCfm>(cm);
    if (cm->dmVar.state == scConnect_s && cm->sec.type == CM_SM_REBOND_REQ && isPeer(cm, &c->addr))
        exchangeEnded(cm);
}

// Second half of openOrBond, run under the DM lock that was kept there; both branches end by
// releasing it.
void cmSecCachedParamsWritten(CmData *cm)
{
    cm->sec.pendingKind = 0;
    // The device manager was never asked, so no confirm will come from it and one is made up.
    // Example: a rebond cancelled during the write has cancelPending 1; here the security
    // controller gets a bonding confirm with status 22, the state returns to scNull_s and the flag
    // to 0.
    if (cm->sec.cancelPending) {
        if (cm->sec.type == CM_ACL_OPEN_REQ)
            cmDmAclOpenCfmToSc(&cm->sec.addr);
        else
            cmDmBondingCfmToSc(&cm->sec.addr);
        exchangeEnded(cm);
    } else {
        // From here on a cancel is sent to the device manager, and the confirm for this peer ends
        // the exchange.
        CM_STATE_SET(cm->dmVar.state, scConnect_s);
        if (cm->sec.type == CM_ACL_OPEN_REQ) {
            cm->sec.openAnswerDue = 1;
            dmSendAclOpenReq(&cm->sec.addr);
        } else {
            dmSendSmBondingReq(&cm->sec.addr);
        }
    }
    cmDmLockRelease();
}

// DmAclOpenCfm carries a success flag, not a status: the cancelled open is
// a failure.
void cmDmAclOpenCfmToSc(const BdAddr *addr)
{
    auto *c = static_cast<DmAclOpenCfm *>(sched_zalloc(sizeof(DmAclOpenCfm)));
    c->type = DM_ACL_OPEN_CFM;
    c->user = cmQueue;
    c->addr = *addr;
    c->success = 0;
    sched_post_message(scQueue, CLASS_DM, c);
}

// Unlike the ACL confirm this one carries a status, so the cancel can be told apart from other
// failures by CM_STATUS_CANCELLED.
void cmDmBondingCfmToSc(const BdAddr *addr)
{
    auto *c = static_cast<DmSmBondingCfm *>(sched_zalloc(sizeof(DmSmBondingCfm)));
    c->type = DM_SM_BONDING_CFM;
    c->user = cmQueue;
    c->addr = *addr;
    c->status = CM_STATUS_CANCELLED;
    sched_post_message(scQueue, CLASS_DM, c);
}
