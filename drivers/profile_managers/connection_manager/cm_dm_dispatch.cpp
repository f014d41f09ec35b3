// Device-manager primitives by type: to a CM handler, to the security
// controller, to both, or nowhere; link events also go to the subscribers.
#include "drivers/profile_managers/connection_manager/cm_dm_dispatch.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_dm_side_glue.h"
#include "drivers/profile_managers/connection_manager/cm_events.h"
#include "drivers/profile_managers/connection_manager/cm_inquiry.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_subrating.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_sdc.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "drivers/profile_managers/connection_manager/cm_vendor.h"
#include "stack/dm/dm_lib.h"
#include "stack/sdp/sdp_prim.h"

namespace {

constexpr uint32_t kDmConfigFlags = 5;
// qos_setup_cfm does not settle for a latency below this floor; it asks again with kQosLatency.
constexpr uint32_t kQosLatencyFloor = 8750;
constexpr uint32_t kQosLatency = 25000;
constexpr uint16_t kSdpMtu = 672;

// Gives a borrowed view of the message, which stays owned by recvMsgP. Posting the message on ends
// that ownership, so handlers must finish reading fields before they call cmForwardToSc.
const void *prim(const CmData *cm)
{
    return cm->recvMsgP;
}


// Serves confirmations that end a DM-locked request and need no work here. The forward clears
// recvMsgP, so the dispatcher has nothing left to free, and the lock is released even if there was
// no message to post.
void forward_release(CmData *cm)
{
    cmForwardToSc(cm);
    cmDmLockRelease();
}

void qos_setup_cfm(CmData *cm)
{
    const DmQosSetupCfm *c = (const DmQosSetupCfm *)prim(cm);
    // A latency of 8000 is below 8750, so a new request with 25000 goes to the same address; 8750
    // or more needs no further step.
    if (c->latency < kQosLatencyFloor)
        dmSendQosSetupReq(&c->addr, 0, 1, 0, 0, kQosLatency, kQosLatency);
}

// The message is only read here. It stays in recvMsgP for the broadcast, and the dispatcher frees
// it afterwards.
void mode_change_ind(CmData *cm)
{
    cmDmModeChangeIndEntry(cm); // the record, then the mode engine
    cmEventBroadcast(cm, cmEvModeChangeSend, CM_EV_MASK_MODE, ((const DmModeChangeInd *)prim(cm))->status, prim(cm),
                     nullptr);
}

// Takes both role primitives and lets the matching handler run first. Subscribers then get a
// single event layout, whichever primitive brought the role.
void role_ind(CmData *cm)
{
    if (*(const PrimType *)prim(cm) == DM_ROLE_CHANGE_IND)
        cmDmRoleChangeIndHandler(cm);
    else
        cmDmRoleDiscoveryCfmHandler(cm);
    // Both DmRoleDiscoveryCfm and DmRoleChangeInd carry {status, addr} first.
    const DmRoleChangeInd *r = (const DmRoleChangeInd *)prim(cm);
    // A real role change already has the layout that cmEvRoleChangeSend is given, so the message
    // itself is passed.
    if (r->type == DM_ROLE_CHANGE_IND) {
        cmEventBroadcast(cm, cmEvRoleChangeSend, CM_EV_MASK_ROLE, r->status, r, nullptr);
    } else {
        const DmRoleDiscoveryCfm *d = (const DmRoleDiscoveryCfm *)prim(cm);
        // The discovery answer is rebuilt as a role change, with the role taken from its return
        // parameters. This copy lives on the stack, so the pointer to it is good only until the
        // broadcast returns.
        DmRoleChangeInd shaped = {DM_ROLE_CHANGE_IND, d->user, d->status, d->addr, d->ret.role};
        cmEventBroadcast(cm, cmEvRoleChangeSend, CM_EV_MASK_ROLE, d->status, &shaped, nullptr);
    }
}

// Serves DM_ACL_OPENED_IND and DM_ACL_CONNECTED_IND. The CM's own record is brought up to date
// first, then the subscribers are told, and the security controller receives the message itself.
void acl_up(CmData *cm)
{
    const DmAclOpenedInd *ind = (const DmAclOpenedInd *)prim(cm);
    cmDmAclUpEntry(cm);
    // Only the connected indication has its status read; an opened one counts as success. A
    // connected indication with status 4 is thus broadcast with outcome 4, an opened one with 0.
    uint8_t outcome = ind->type == DM_ACL_CONNECTED_IND ? ind->status : 0;
    cmEventBroadcast(cm, cmEvAclConnectSend, CM_EV_MASK_ACL, outcome, ind, &outcome);
    // This has to come last: it gives the message away, and ind points into it.
    cmForwardToSc(cm);
}

// Mirrors acl_up for a lost link: the CM's own clean-up, then the subscribers, then the security
// controller, which takes the message.
void acl_down(CmData *cm)
{
    const DmAclClosedInd *ind = (const DmAclClosedInd *)prim(cm);
    cmDmAclDownEntry(cm);
    // Subscribers get the message's own reason only for DM_ACL_DISCONNECTED_IND; for
    // DM_ACL_CLOSED_IND they are given 31. The event status stays 0 in both cases, and the reason
    // travels through the extra pointer.
    uint8_t reason = ind->type == DM_ACL_DISCONNECTED_IND ? ind->reason : 31;
    cmEventBroadcast(cm, cmEvAclDisconnectSend, CM_EV_MASK_ACL, 0, ind, &reason);
    cmForwardToSc(cm);
}

// Offers the confirmation to its possible takers in turn: first cmSdcAclOpenCfm, where a true
// result ends the matter, then cmAclOpenCfmSc, and last the requester that holds the DM lock. If
// nobody takes it, recvMsgP stays set and the dispatcher frees the message.
void acl_open_cfm(CmData *cm)
{
    if (cmSdcAclOpenCfm(cm))
        return;
    cmAclOpenCfmSc(cm);
    // Posted back to the CM's own queue it would come round here again
    // without end; with no DM-locked request running nobody awaits it.
    if (!cm->recvMsgP || !cm->dmLockHeld || cm->dmRequester == cmQueue)
        return;
    // The queue now owns the message, so recvMsgP must be cleared or the dispatcher would free it
    // under the receiver.
    sched_post_message(cm->dmRequester, CLASS_DM, cm->recvMsgP);
    cm->recvMsgP = nullptr;
}

// Records the new encryption state, then passes the answer to the security controller under the
// requester's name. Unlike forward_release, the lock is let go before the message is posted.
void encrypt_cfm(CmData *cm)
{
    DmSmEncryptCfm *c = (DmSmEncryptCfm *)cm->recvMsgP;
    // A failed request leaves the recorded state as it was, and an address without a record is
    // skipped.
    if (c->success)
        if (CmAclRecord *r = cmAclRecordOf(cm, &c->addr))
            r->encrypted = c->encrypted;
    // The requester has to be read before the release, because after it nothing here ensures that
    // dmRequester still belongs to this request.
    c->user = cm->dmRequester;
    cmDmLockRelease();
    cmForwardToSc(cm);
}

// An indication answers no request, so no lock is released. The record takes the reported state
// directly, and the message goes on even when the address has no record.
void encryption_change_ind(CmData *cm)
{
    const DmSmEncryptionChangeInd *c = (const DmSmEncryptionChangeInd *)prim(cm);
    if (CmAclRecord *r = cmAclRecordOf(cm, &c->addr))
        r->encrypted = c->encrypted;
    cmForwardToSc(cm);
}

// cmBondingCfmSc must see the confirmation first, since forward_release gives the message away.
void bonding_cfm(CmData *cm)
{
    cmBondingCfmSc(cm);
    forward_release(cm);
}

// The repair check works on the message while the CM still holds it. Should recvMsgP be null after
// it, the forward does nothing.
void access_ind(CmData *cm)
{
    cmAccessIndRepairCheck(cm);
    cmForwardToSc(cm);
}

// The filter runs ahead of the forward for the same reason as in access_ind: afterwards the
// message is no longer the CM's to inspect.
void authorise_ind(CmData *cm)
{
    cmAuthoriseIndFilter(cm);
    cmForwardToSc(cm);
}

void sniff_subrating_ind(CmData *cm)
{
    cmDmSniffSubratingIndHandler(cm);
    cmEventBroadcast(cm, cmEvSniffSubratingSend, CM_EV_MASK_MODE, ((const DmSniffSubratingInd *)prim(cm))->status,
                     prim(cm), nullptr);
}

void lsto_ind(CmData *cm)
{
    cmDmLinkSupervisionTimeoutIndHandler(cm);
    cmEventBroadcast(cm, cmEvLstoSend, CM_EV_MASK_LSTO, 0, prim(cm), nullptr);
}

void sync_connect(CmData *cm)
{
    const DmSyncConnectCfm *c = (const DmSyncConnectCfm *)prim(cm);
    // The slot takes the link first: the subscribers' indication carries
    // its parameters.
    if (c->type == DM_SYNC_CONNECT_COMPLETE_IND)
        cmScoDmSyncConnectCompleteInd(cm);
    else
        cmScoDmSyncConnectCfm(cm);
    // Tells the subscribers which primitive brought the link: 1 for DM_SYNC_CONNECT_COMPLETE_IND,
    // 0 for the confirmation.
    uint8_t incoming = c->type == DM_SYNC_CONNECT_COMPLETE_IND ? 1 : 0;
    cmEventBroadcast(cm, cmEvSyncConnectSend, CM_EV_MASK_SYNC, c->status, c, &incoming);
}

void sync_disconnect(CmData *cm)
{
    // Only the confirmation has a status to read; a disconnect indication is reported with 0.
    uint8_t status = 0;
    if (((const DmStatusHead *)prim(cm))->type == DM_SYNC_DISCONNECT_CFM)
        status = ((const DmSyncDisconnectCfm *)prim(cm))->status;
    // The order is the reverse of sync_connect: subscribers are told before cmScoDmSyncDisconnect
    // works on the link, so the sender still finds the slot as it was.
    cmEventBroadcast(cm, cmEvSyncDisconnectSend, CM_EV_MASK_SYNC, status, prim(cm), nullptr);
    cmScoDmSyncDisconnect(cm);
}

// Test mode owns the scan-enable answers while it runs.
void write_scan_enable_cfm(CmData *cm)
{
    if (cm->dmVar.testMode)
        cmDutScanEnableCfm(cm, ((const DmStatusHead *)prim(cm))->status);
    else
        cmDmWriteScanEnableCfmHandler(cm);
}

// Pairs a primitive type with its handler. The handler gets no message argument and finds it in
// cm->recvMsgP.
struct Route {
    PrimType type;
    CmHandlerFn fn;
};

// Searched from the top, and the first match wins, so a second row for the same type would never
// run. A type without a row is freed unread. Several types may share a handler, which then has to
// tell them apart by the type field, as acl_up and role_ind do. A handler that posts the message
// on must also clear recvMsgP.
const Route kRoutes[] = {
    {DM_REGISTER_CFM, cmDmRegisterCfmHandler},
    {DM_SET_BT_VERSION_CFM, cmDmSetBtVersionCfmHandler},
    {DM_INQUIRY_CANCEL_CFM, cmDmInquiryCancelCfmEntry},
    {DM_INQUIRY_RESULT_IND, cmDmInquiryResultEntry},
    {DM_INQUIRY_CFM, cmDmInquiryCfmEntry},
    {DM_REMOTE_NAME_CFM, cmDmRemoteNameCfmEntry},
    {DM_READ_REMOTE_VERSION_CFM, cmDmReadRemoteVersionCfmEntry},
    {DM_READ_REMOTE_FEATURES_CFM, cmDmReadRemoteFeaturesCfmHandler},
    {DM_READ_CLOCK_OFFSET_CFM, cmDmReadClockOffsetCfmEntry},
    {DM_MODE_CHANGE_IND, mode_change_ind},
    {DM_QOS_SETUP_CFM, qos_setup_cfm},
    {DM_ROLE_DISCOVERY_CFM, role_ind},
    {DM_ROLE_CHANGE_IND, role_ind},
    {DM_WRITE_LINK_POLICY_CFM, cmDmWriteLinkPolicyCfmHandler},
    {DM_SET_EVENT_FILTER_CFM, cmDmSetEventFilterCfmHandler},
    {DM_DELETE_STORED_LINK_KEY_CFM, forward_release},
    {DM_CHANGE_LOCAL_NAME_CFM, cmDmChangeLocalNameCfmEntry},
    {DM_READ_LOCAL_NAME_CFM, cmDmReadLocalNameCfmHandler},
    {DM_WRITE_PAGE_TIMEOUT_CFM, cmDmWritePageTimeoutCfmHandler},
    {DM_READ_SCAN_ENABLE_CFM, cmDmSettingsCfmHandler},
    {DM_WRITE_SCAN_ENABLE_CFM, write_scan_enable_cfm},
    {DM_WRITE_PAGE_SCAN_ACTIVITY_CFM, cmDmWritePageScanActivityCfmHandler},
    {DM_WRITE_INQUIRY_SCAN_ACTIVITY_CFM, cmDmWriteInquiryScanActivityCfmHandler},
    {DM_READ_CLASS_OF_DEVICE_CFM, cmDmSettingsCfmHandler},
    {DM_WRITE_CLASS_OF_DEVICE_CFM, cmDmWriteClassOfDeviceCfmEntry},
    {DM_WRITE_VOICE_SETTING_CFM, cmDmWriteVoiceSettingCfmHandler},
    {DM_WRITE_AUTO_FLUSH_TIMEOUT_CFM, cmDmSettingsCfmHandler},
    {DM_READ_TX_POWER_LEVEL_CFM, cmDmSettingsCfmHandler},
    {DM_WRITE_LINK_SUPERVISION_TIMEOUT_CFM, cmDmWriteLinkSupervisionTimeoutCfmHandler},
    {DM_READ_NUM_SUPPORTED_IAC_CFM, cmDmReadNumSupportedIacCfmEntry},
    {DM_READ_CURRENT_IAC_LAP_CFM, cmDmReadCurrentIacLapCfmEntry},
    {DM_WRITE_CURRENT_IAC_LAP_CFM, cmDmWriteCurrentIacLapCfmEntry},
    {DM_READ_LOCAL_VERSION_CFM, cmVendorBuildSelect},
    {DM_READ_LOCAL_FEATURES_CFM, cmDmReadLocalFeaturesCfmHandler},
    {DM_READ_FAILED_CONTACT_COUNTER_CFM, cmDmSettingsCfmHandler},
    {DM_GET_LINK_QUALITY_CFM, cmDmSettingsCfmHandler},
    {DM_READ_RSSI_CFM, cmDmSettingsCfmHandler},
    {DM_ENABLE_DUT_MODE_CFM, cmDmEnableDutModeCfmHandler},
    {DM_READ_BD_ADDR_CFM, cmDmReadBdAddrCfmEntry},
    {DM_WRITE_CACHED_PAGE_MODE_CFM, cmDmWriteCachedPageModeCfmEntry},
    {DM_WRITE_CACHED_CLOCK_OFFSET_CFM, cmDmWriteCachedClockOffsetCfmEntry},
    {DM_CLEAR_PARAM_CACHE_CFM, cmDmClearParamCacheCfmEntry},
    {DM_ACL_OPEN_CFM, acl_open_cfm},
    {DM_ACL_OPENED_IND, acl_up},
    {DM_ACL_CONNECTED_IND, acl_up},
    {DM_ACL_CLOSED_IND, acl_down},
    {DM_ACL_DISCONNECTED_IND, acl_down},
    {DM_SM_SET_SECURITY_MODE_CFM, forward_release},
    {DM_SM_ADD_DEVICE_CFM, forward_release},
    {DM_SM_REMOVE_DEVICE_CFM, forward_release},
    {DM_SM_LINK_KEY_REQUEST_IND, cmForwardToSc},
    {DM_SM_PIN_REQUEST_IND, cmForwardToSc},
    {DM_SM_LINK_KEY_IND, cmForwardToSc},
    {DM_SM_AUTHORISE_IND, authorise_ind},
    {DM_SM_AUTHENTICATE_CFM, forward_release},
    {DM_SM_ENCRYPT_CFM, encrypt_cfm},
    {DM_SM_ENCRYPTION_CHANGE_IND, encryption_change_ind},
    {DM_SM_SSP_CONFIG_CFM, forward_release},
    {DM_SM_READ_LOCAL_OOB_DATA_CFM, forward_release},
    {DM_SM_SSP_ADD_DEVICE_CFM, forward_release},
    {DM_SM_IO_CAPABILITY_RESPONSE_IND, cmForwardToSc},
    {DM_SM_IO_CAPABILITY_REQUEST_IND, cmForwardToSc},
    {DM_SM_SIMPLE_PAIRING_COMPLETE_IND, cmForwardToSc},
    {DM_SM_USER_CONFIRM_REQUEST_IND, cmForwardToSc},
    {DM_SM_USER_PASSKEY_REQUEST_IND, cmForwardToSc},
    {DM_SM_SSP_LINK_KEY_REQUEST_IND, cmForwardToSc},
    {DM_SM_USER_PASSKEY_NOTIFICATION_IND, cmForwardToSc},
    {DM_SM_KEYPRESS_NOTIFICATION_IND, cmForwardToSc},
    {DM_SM_BONDING_CFM, bonding_cfm},
    {DM_SM_READ_DEVICE_CFM, forward_release},
    {DM_SM_ACCESS_IND, access_ind},
    {DM_CREATE_CONNECTION_CANCEL_CFM, cmForwardToSc},
    {DM_ENCRYPTION_KEY_REFRESH_CFM, cmForwardToSc},
    {DM_READ_REMOTE_EXT_FEATURES_CFM, cmDmReadRemoteExtFeaturesCfmHandler},
    {DM_SET_AFH_CHANNEL_CLASS_CFM, cmDmSettingsCfmHandler},
    {DM_WRITE_INQUIRY_SCAN_TYPE_CFM, cmDmWriteInquiryScanTypeCfmHandler},
    {DM_WRITE_INQUIRY_MODE_CFM, cmDmWriteInquiryModeCfmHandler},
    {DM_WRITE_PAGE_SCAN_TYPE_CFM, cmDmWritePageScanTypeCfmHandler},
    {DM_READ_AFH_ASSESSMENT_MODE_CFM, cmDmSettingsCfmHandler},
    {DM_WRITE_AFH_ASSESSMENT_MODE_CFM, cmDmSettingsCfmHandler},
    {DM_READ_LOCAL_EXT_FEATURES_CFM, cmDmSettingsCfmHandler},
    {DM_READ_AFH_CHANNEL_MAP_CFM, cmDmSettingsCfmHandler},
    {DM_READ_CLOCK_CFM, cmDmSettingsCfmHandler},
    {DM_INQUIRY_RESULT_RSSI_IND, cmDmInquiryResultEntry},
    {DM_EXTENDED_INQUIRY_RESULT_IND, cmDmInquiryResultEntry},
    {DM_SNIFF_SUBRATING_IND, sniff_subrating_ind},
    {DM_SNIFF_SUBRATING_CFM, cmDmSniffSubratingCfmHandler},
    {DM_WRITE_EIR_CFM, cmDmWriteEirCfmHandler},
    {DM_LINK_SUPERVISION_TIMEOUT_IND, lsto_ind},
    {DM_SYNC_CONNECT_CFM, sync_connect},
    {DM_SYNC_CONNECT_COMPLETE_IND, sync_connect},
    {DM_SYNC_CONNECT_IND, cmScoDmSyncConnectInd},
    {DM_SYNC_RENEGOTIATE_IND, cmScoDmSyncRenegotiate},
    {DM_SYNC_RENEGOTIATE_CFM, cmScoDmSyncRenegotiate},
    {DM_SYNC_DISCONNECT_IND, sync_disconnect},
    {DM_SYNC_DISCONNECT_CFM, sync_disconnect},
    {DM_SYNC_REGISTER_CFM, cmDmRegisteredHandler},
};


} // namespace

// Moves the message to the security controller's queue. With no message it does nothing, so a
// handler may call it after a step that has already taken the message.
void cmForwardToSc(CmData *cm)
{
    if (!cm->recvMsgP)
        return;
    sched_post_message(scQueue, CLASS_DM, cm->recvMsgP);
    // Marks the message as gone; otherwise cmDmEventDispatch would free what the other queue now
    // holds.
    cm->recvMsgP = nullptr;
}

// Answers the registration with three requests in a row. The version answer comes back as
// DM_READ_LOCAL_VERSION_CFM, which the table routes to cmVendorBuildSelect.
void cmDmRegisterCfmHandler(CmData *)
{
    dmSendConfigFlagsReq(kDmConfigFlags);
    dmSendSmRegisterReq(0, 1, 1, 0, 0);
    dmSendReadLocalVersionReq();
}

void cmDmRegisteredHandler(CmData *cm)
{
    // Only the first confirmation during start-up counts. A repeated one would otherwise announce
    // readiness and post the restore requests again.
    if (cm->globalState != startup_s)
        return;
    // The state changes before anything else is started, because the device-manager side reads
    // globalState both for its startingUp flag and to decide whether an answer belongs to a
    // start-up step or to the DM lock.
    CM_STATE_SET(cm->globalState, idle_s);
    cmInquiryStartDeferred(&cm->dmSide);
    sdsSendConfigReq(kSdpMtu);
    sdcSendConfigReq(kSdpMtu);
    cmEventBroadcast(cm, cmEvReadySend, CM_EV_MASK_READY, 0, nullptr, nullptr);
    cmPostTypeOnly(CM_DM_RESTORE_REQ);
    cmPostTypeOnly(CM_SERVICE_RESTORE_REQ);
    cmPostTypeOnly(CM_VENDOR_UNLOCK_REQ);
}

// Runs the one handler for the message's type and makes sure the message is released exactly once.
// recvMsgP must not be null on entry, as the type is read from it unchecked.
void cmDmEventDispatch(CmData *cm)
{
    PrimType type = *(const PrimType *)cm->recvMsgP;
    for (const Route &r : kRoutes) {
        if (r.type != type)
            continue;
        r.fn(cm);
        // A handler that did not keep the message leaves it to cmHandler,
        // which frees only the message; blocks it owns go with it here.
        if (cm->recvMsgP) {
            dmFreeUpPrim(cm->recvMsgP);
            cm->recvMsgP = nullptr;
        }
        return;
    }
    // No row matched, so the message and the blocks it owns are released here.
    dmFreeUpPrim(cm->recvMsgP);
    cm->recvMsgP = nullptr;
}
