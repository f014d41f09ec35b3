// Event handlers of the device manager, indexed by event code: each hands
// its event to the side that owns it or sends its upstream answer.
#include <cstring>

#include "apps/spp_app.h"
#include "core/dovra_log.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_cmd_list.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_hci_events.h"
#include "stack/dm/dm_sm.h"
#include "stack/dm/dm_sync.h"

namespace {

// Turns decoded HCI event records into calls on the ACL, synchronous and security sides, into
// answers for the DM user, or both. dmHciEventHandler finds the handler for an event code in
// EVENT_TABLE and calls it with the record. The record remains the caller's and is freed after the
// handler returns, so a handler that passes on blocks hanging from it must clear the record's
// pointers. Many events name a link by handle while the user works with addresses; addr_of_handle
// translates between them.
constexpr uint8_t LINK_SCO = 0;
constexpr uint8_t LINK_ACL = 1;
constexpr uint8_t LINK_ESCO = 2;

// The primitive comes zero-filled and sized by T, so a field the handler does not set goes up as
// 0. The type code and T must belong together, since nothing here checks that.
template <typename T> T *up(PrimType type) { return static_cast<T *>(dmNewUp(type, sizeof(T))); }

BdAddr addr_of_handle(uint16_t handle)
{
    BdAddr a;
    dmAclAddrOfHandle(handle, &a);
    return a;
}

void ev_inquiry_complete(void *r)
{
    DmInquiryCfm *p = up<DmInquiryCfm>(DM_INQUIRY_CFM);
    p->status = static_cast<HciEvStatus *>(r)->status;
    dmSendUp(p);
}

void inquiry_result(void *r, PrimType type, bool withRssi)
{
    HciEvInquiryResult *ev = static_cast<HciEvInquiryResult *>(r);
    for (uint32_t i = 0; i < ev->count; i++) {
        // The responses are spread over blocks of HCI_INQ_BLOCK_ENTRIES each: the quotient picks
        // the block, the remainder the entry in it. Index HCI_INQ_BLOCK_ENTRIES is thus entry 0 of
        // block 1. A missing block ends the walk even if count promises more.
        HciInquiryResponse *b = ev->blocks[i / HCI_INQ_BLOCK_ENTRIES];
        if (!b)
            break;
        const HciInquiryResponse &resp = b[i % HCI_INQ_BLOCK_ENTRIES];
        // Fills the link-parameter cache from which dmSendHciCommandWithCache later completes
        // Create Connection and Remote Name Request.
        dmAclCacheUpdate(&resp.addr, resp.pageScanRepMode, withRssi ? 0 : resp.pageScanMode, resp.clockOffset);
    }
    DmInquiryResultInd *p = up<DmInquiryResultInd>(type);
    p->count = ev->count;
    memcpy(p->blocks, ev->blocks, sizeof(p->blocks));
    // The blocks now belong to the new primitive. Without clearing the pointers, freeing the event
    // record would release them under the receiver. The cache loop above has to run before this,
    // as it reads through the same pointers.
    memset(ev->blocks, 0, sizeof(ev->blocks));
    dmSendUpChecked(p);
}

void ev_inquiry_result(void *r) { inquiry_result(r, DM_INQUIRY_RESULT_IND, false); }
void ev_inquiry_result_rssi(void *r) { inquiry_result(r, DM_INQUIRY_RESULT_RSSI_IND, true); }

void ev_conn_complete(void *r)
{
    const HciEvConnComplete *ev = static_cast<HciEvConnComplete *>(r);
    // Other link types are ignored here; synchronous links report their result through
    // ev_sync_complete.
    if (ev->linkType != LINK_ACL)
        return;
    if (ev->status != 0)
        dm_acl_hci_connect_failure(ev->status, &ev->addr);
    else
        dm_acl_hci_connect_success(ev);
}

void ev_conn_request(void *r)
{
    const HciEvConnRequest *ev = static_cast<HciEvConnRequest *>(r);
    // ACL requests go to the ACL side, SCO and eSCO (0 and 2) to the synchronous side. Any other
    // link type is dropped without a reply.
    if (ev->linkType == LINK_ACL)
        dm_acl_hci_conn_request(ev);
    else if (ev->linkType == LINK_SCO || ev->linkType == LINK_ESCO)
        dm_sync_hci_conn_request(ev);
}

void ev_disconn_complete(void *r)
{
    const HciEvDisconnComplete *ev = static_cast<HciEvDisconnComplete *>(r);
    // The event does not say what kind of link the handle belongs to, so the ACL records are
    // searched first, then the synchronous ones. An unknown handle is ignored.
    if (dmAclFindByHandle(ev->handle)) {
        // A failed disconnect leaves the link up, so the commands held for it stay queued.
        if (ev->status != 0) {
            dm_acl_hci_disconnect_failure(ev->handle, ev->status);
            return;
        }
        // Commands still held for this handle are answered with status 2 and removed before the
        // ACL side processes the loss, while the handle can still be found there.
        dmCommandsLinkGone(ev->handle);
        dm_acl_hci_disconnect_success(ev->handle, ev->reason);
    } else if (dmSyncFindByHandle(ev->handle)) {
        if (ev->status != 0)
            dm_sync_hci_disconnect_failure(ev->handle, ev->status);
        else
            dm_sync_hci_disconnect_success(ev->handle, ev->reason);
    }
}

void ev_auth_complete(void *r)
{
    const HciEvStatusHandle *ev = static_cast<HciEvStatusHandle *>(r);
    if (ev->status != 0)
        dm_sm_hci_auth_failure(ev->handle, ev->status);
    else
        dm_sm_hci_auth_success(ev->handle);
}

void ev_remote_name(void *r)
{
    const HciEvRemoteNameComplete *ev = static_cast<HciEvRemoteNameComplete *>(r);
    // Only the first part of the name is handed on, which is enough for the 32 bytes that go up.
    Send_DM_Remote_Name_Complete(ev->status, &ev->addr, ev->name[0]);
}

void ev_encryption_change(void *r)
{
    const HciEvEncryptionChange *ev = static_cast<HciEvEncryptionChange *>(r);
    dm_sm_hci_encryption_change(ev->handle, ev->status, ev->enabled);
}

void ev_change_link_key(void *r)
{
    const HciEvStatusHandle *ev = static_cast<HciEvStatusHandle *>(r);
    DmChangeLinkKeyCfm *p = up<DmChangeLinkKeyCfm>(DM_CHANGE_LINK_KEY_CFM);
    p->status = ev->status;
    p->addr = addr_of_handle(ev->handle);
    dmSendUp(p);
}

void ev_master_link_key(void *r)
{
    const HciEvMasterLinkKeyComplete *ev = static_cast<HciEvMasterLinkKeyComplete *>(r);
    // The key switch concerns the links of the piconet together, so no handle is translated to an
    // address here.
    DmMasterLinkKeyCfm *p = up<DmMasterLinkKeyCfm>(DM_MASTER_LINK_KEY_CFM);
    p->status = ev->status;
    p->keyFlag = ev->keyFlag;
    dmSendUp(p);
}

void ev_remote_features(void *r)
{
    const HciEvRemoteFeatures *ev = static_cast<HciEvRemoteFeatures *>(r);
    // The ACL side learns the features only from a successful answer, while the user gets a
    // confirmation either way. The feature bytes are copied regardless, so the receiver must look
    // at the status first.
    if (ev->status == 0)
        dm_acl_hci_remote_features(ev->handle, ev->features);
    DmReadRemoteFeaturesCfm *p = up<DmReadRemoteFeaturesCfm>(DM_READ_REMOTE_FEATURES_CFM);
    p->status = ev->status;
    p->addr = addr_of_handle(ev->handle);
    memcpy(p->features, ev->features, 8);
    dmSendUp(p);
}

void ev_remote_version(void *r)
{
    const HciEvRemoteVersion *ev = static_cast<HciEvRemoteVersion *>(r);
    DmReadRemoteVersionCfm *p = up<DmReadRemoteVersionCfm>(DM_READ_REMOTE_VERSION_CFM);
    p->status = ev->status;
    p->addr = addr_of_handle(ev->handle);
    p->version = ev->version;
    p->manufacturer = ev->manufacturer;
    p->subversion = ev->subversion;
    dmSendUp(p);
}

void ev_qos_setup(void *r)
{
    const HciEvQosSetupComplete *ev = static_cast<HciEvQosSetupComplete *>(r);
    DmQosSetupCfm *p = up<DmQosSetupCfm>(DM_QOS_SETUP_CFM);
    // The remaining values are copied whatever the status is; they mean something only when it is
    // 0.
    p->status = ev->status;
    p->addr = addr_of_handle(ev->handle);
    p->flags = ev->flags;
    p->serviceType = ev->serviceType;
    p->tokenRate = ev->tokenRate;
    p->peakBandwidth = ev->peakBandwidth;
    p->latency = ev->latency;
    p->delayVariation = ev->delayVariation;
    dmSendUp(p);
}

// This and the next handler feed the command flow control, where the command leaves the pending
// list. After a successful Command Status it may move to the awaiting list until its result event
// arrives.
void ev_command_complete(void *r) { dmCommandComplete(static_cast<HciEvCommandComplete *>(r)); }
void ev_command_status(void *r) { dmCommandStatus(static_cast<HciEvCommandStatus *>(r)); }

void ev_role_change(void *r)
{
    const HciEvRoleChange *ev = static_cast<HciEvRoleChange *>(r);
    dm_acl_hci_role_change(ev->status, &ev->addr, ev->role);
}

void ev_completed_packets(void *r)
{
    // The SPP application clears the flag and waits for the next completion.
    if (sppAckFlag.load() != 1) {
        // Stored and logged only when the flag was not already 1, so a run of completions gives
        // one log line until the application clears it. The packet counts go to the ACL side in
        // either case.
        sppAckFlag.store(1);
        DLOGD("#####ACK#####\n");
    }
    dm_acl_hci_completed_packets(static_cast<HciEvNumCompletedPkts *>(r));
}

void ev_mode_change(void *r)
{
    const HciEvModeChange *ev = static_cast<HciEvModeChange *>(r);
    dm_acl_hci_mode_change(ev->handle, ev->status, ev->mode, ev->interval);
}

void ev_return_link_keys(void *r)
{
    HciEvReturnLinkKeys *ev = static_cast<HciEvReturnLinkKeys *>(r);
    DmReturnLinkKeysInd *p = up<DmReturnLinkKeysInd>(DM_RETURN_LINK_KEYS_IND);
    // At most 10 keys go up; the records beyond stay with the event record,
    // which frees them.
    uint8_t n = ev->count < HCI_RETURN_KEYS_MAX ? ev->count : HCI_RETURN_KEYS_MAX;
    p->count = n;
    for (uint8_t i = 0; i < n; i++) {
        // Each key record changes owner: its pointer moves up and the event's copy is cleared, so
        // it is not freed with the event. With a count of 12, keys 0 to 9 move this way.
        p->keys[i] = ev->keys[i];
        ev->keys[i] = nullptr;
    }
    dmSendUp(p);
}

// The controller now waits for a positive or negative reply. Sending one is up to the security
// manager; the same holds for the link key request below.
void ev_pin_request(void *r) { dm_sm_hci_pin_request(&static_cast<HciEvAddr *>(r)->addr); }
void ev_link_key_request(void *r) { dm_sm_hci_link_key_request(&static_cast<HciEvAddr *>(r)->addr); }

void ev_link_key_notification(void *r)
{
    const HciEvLinkKeyNotification *ev = static_cast<HciEvLinkKeyNotification *>(r);
    // Logs the address only; the link key must stay out of the log.
    DLOGD("%s %04X:%02X:%06lX\n", "dm_ev_link_key_notification", (unsigned)ev->addr.nap, (unsigned)ev->addr.uap,
          (unsigned long)ev->addr.lap);
    dm_sm_hci_link_key_notification(&ev->addr, ev->key, ev->keyType);
}

void ev_clock_offset(void *r)
{
    const HciEvClockOffset *ev = static_cast<HciEvClockOffset *>(r);
    DmReadClockOffsetCfm *p = up<DmReadClockOffsetCfm>(DM_READ_CLOCK_OFFSET_CFM);
    p->status = ev->status;
    p->addr = addr_of_handle(ev->handle);
    p->clockOffset = ev->clockOffset;
    // A failed read must not overwrite a usable offset in the cache. This also has to precede
    // dmSendUp, because p and the address in it are given away there.
    if (ev->status == 0)
        dmAclCacheWriteOffset(&p->addr, ev->clockOffset);
    dmSendUp(p);
}

void ev_packet_type_changed(void *r) { dm_sync_hci_packet_type_changed(static_cast<HciEvPacketTypeChanged *>(r)); }

void ev_flow_spec(void *r)
{
    const HciEvFlowSpecComplete *ev = static_cast<HciEvFlowSpecComplete *>(r);
    DmFlowSpecCfm *p = up<DmFlowSpecCfm>(DM_FLOW_SPEC_CFM);
    p->status = ev->status;
    p->addr = addr_of_handle(ev->handle);
    p->flags = ev->flags;
    p->direction = ev->direction;
    p->serviceType = ev->serviceType;
    p->tokenRate = ev->tokenRate;
    p->tokenBucketSize = ev->tokenBucketSize;
    p->peakBandwidth = ev->peakBandwidth;
    p->latency = ev->latency;
    dmSendUp(p);
}

void ev_remote_ext_features(void *r)
{
    const HciEvRemoteExtFeatures *ev = static_cast<HciEvRemoteExtFeatures *>(r);
    // The ACL side is offered page 1, every failure, and any page below the last one; a nonzero
    // result means it used the event itself and nothing goes up. Page 2 of 2 with status 0 skips
    // the ACL side and goes straight to the user, whereas page 1 of 1 is still offered through the
    // first test.
    if ((ev->page == 1 || ev->status != 0 || ev->page < ev->maxPage) && dm_acl_hci_ext_features(ev))
        return;
    DmReadRemoteExtFeaturesCfm *p = up<DmReadRemoteExtFeaturesCfm>(DM_READ_REMOTE_EXT_FEATURES_CFM);
    p->status = ev->status;
    p->addr = addr_of_handle(ev->handle);
    p->page = ev->page;
    p->maxPage = ev->maxPage;
    memcpy(p->features, ev->features, 8);
    dmSendUp(p);
}

void ev_sync_complete(void *r) { dm_sync_hci_connect_complete(static_cast<HciEvSyncConnComplete *>(r)); }
void ev_sync_changed(void *r) { dm_sync_hci_conn_changed(static_cast<HciEvSyncConnChanged *>(r)); }

void ev_sniff_subrating(void *r)
{
    const HciEvSniffSubrating *ev = static_cast<HciEvSniffSubrating *>(r);
    DmSniffSubratingInd *p = up<DmSniffSubratingInd>(DM_SNIFF_SUBRATING_IND);
    p->addr = addr_of_handle(ev->handle);
    p->status = ev->status;
    p->maxTxLatency = ev->maxTxLatency;
    p->maxRxLatency = ev->maxRxLatency;
    p->minRemoteTimeout = ev->minRemoteTimeout;
    p->minLocalTimeout = ev->minLocalTimeout;
    dmSendUp(p);
}

void ev_ext_inquiry_result(void *r)
{
    HciEvExtInquiryResult *ev = static_cast<HciEvExtInquiryResult *>(r);
    // The extended result carries no page-scan mode: written as 0, as for results with RSSI.
    dmAclCacheUpdate(&ev->addr, ev->pageScanRepMode, 0, ev->clockOffset);
    DmExtendedInquiryResultInd *p = up<DmExtendedInquiryResultInd>(DM_EXTENDED_INQUIRY_RESULT_IND);
    p->addr = ev->addr;
    p->pageScanRepMode = ev->pageScanRepMode;
    // The reserved byte is passed up as received in the place of the mode, although the cache was
    // given 0.
    p->pageScanMode = ev->reserved;
    p->cod = ev->cod;
    p->clockOffset = ev->clockOffset;
    p->rssi = ev->rssi;
    memcpy(p->eir, ev->eir, sizeof(p->eir));
    // As with the inquiry blocks, the response data now belongs to the new primitive and is
    // cleared in the record, so that freeing the record cannot release it.
    memset(ev->eir, 0, sizeof(ev->eir));
    dmSendUpChecked(p);
}

void ev_key_refresh(void *r)
{
    const HciEvStatusHandle *ev = static_cast<HciEvStatusHandle *>(r);
    DmAclRecord *acl = dmAclFindByHandle(ev->handle);
    // The security side is told only when the link's record carries the key-refresh flag; the
    // record may also be gone, hence the null test first. The confirmation below goes up for every
    // refresh, flagged or not.
    if (acl && (acl->flags & DM_ACL_F_KEY_REFRESH))
        dm_sm_hci_key_refresh_complete(ev->handle, ev->status);
    DmEncryptionKeyRefreshCfm *p = up<DmEncryptionKeyRefreshCfm>(DM_ENCRYPTION_KEY_REFRESH_CFM);
    p->status = ev->status;
    p->addr = addr_of_handle(ev->handle);
    dmSendUp(p);
}

void ev_io_cap_request(void *r) { dm_sm_hci_io_cap_request(&static_cast<HciEvAddr *>(r)->addr); }
void ev_io_cap_response(void *r) { dm_sm_hci_io_cap_response(static_cast<HciEvIoCapResponse *>(r)); }

void ev_user_confirm(void *r)
{
    const HciEvUserConfirmRequest *ev = static_cast<HciEvUserConfirmRequest *>(r);
    dm_sm_hci_user_confirm_request(&ev->addr, ev->numericValue);
}

void ev_user_passkey_request(void *r) { dm_sm_hci_user_passkey_request(&static_cast<HciEvAddr *>(r)->addr); }
void ev_remote_oob_request(void *r) { dm_sm_hci_remote_oob_request(&static_cast<HciEvAddr *>(r)->addr); }

void ev_simple_pairing_complete(void *r)
{
    const HciEvSimplePairingComplete *ev = static_cast<HciEvSimplePairingComplete *>(r);
    // Only failures are passed on. After a success the pairing continues with the link key
    // notification and the authentication result, which have handlers of their own.
    if (ev->status != 0)
        dm_sm_hci_simple_pairing_complete(ev->status, &ev->addr);
}

void ev_supervision_timeout(void *r)
{
    const HciEvLinkSupervisionTimeout *ev = static_cast<HciEvLinkSupervisionTimeout *>(r);
    DmLinkSupervisionTimeoutInd *p = up<DmLinkSupervisionTimeoutInd>(DM_LINK_SUPERVISION_TIMEOUT_IND);
    p->addr = addr_of_handle(ev->handle);
    p->timeout = ev->timeout;
    dmSendUp(p);
}

void ev_enhanced_flush(void *r)
{
    const HciEvHandle *ev = static_cast<HciEvHandle *>(r);
    DmEnhancedFlushCfm *p = up<DmEnhancedFlushCfm>(DM_ENHANCED_FLUSH_CFM);
    // The event carries a handle and no status: its arrival is itself the success, so 0 is filled
    // in.
    p->status = 0;
    p->addr = addr_of_handle(ev->handle);
    dmSendUp(p);
}

void ev_passkey_notification(void *r)
{
    const HciEvUserPasskeyNotification *ev = static_cast<HciEvUserPasskeyNotification *>(r);
    dm_sm_hci_user_passkey_notification(&ev->addr, ev->passkey);
}

void ev_keypress_notification(void *r)
{
    const HciEvKeypressNotification *ev = static_cast<HciEvKeypressNotification *>(r);
    dm_sm_hci_keypress_notification(&ev->addr, ev->type);
}

void ev_remote_host_features(void *r)
{
    const HciEvRemoteHostFeatures *ev = static_cast<HciEvRemoteHostFeatures *>(r);
    // This event names the peer by address, as it can arrive before the link has a handle. The ACL
    // side gets the features first, then the user gets a copy.
    dm_acl_hci_host_features(&ev->addr, ev->features);
    DmRemoteHostFeaturesInd *p = up<DmRemoteHostFeaturesInd>(DM_REMOTE_HOST_FEATURES_IND);
    p->addr = ev->addr;
    memcpy(p->features, ev->features, 8);
    dmSendUp(p);
}

// A handler gets an untyped record and casts it to the struct of its own event, so an entry at the
// wrong index would read a foreign layout. When changing the table keep the null runs exact: the
// eight after 0x23 cover 0x24 to 0x2B and put ev_sync_complete at 0x2C.
typedef void (*EventFn)(void *record);

// Indexed by event code; null: the event is ignored.
const EventFn EVENT_TABLE[HCI_EV_MAX_CODE + 1] = {
    nullptr,                     // 0x00
    ev_inquiry_complete,         // 0x01
    ev_inquiry_result,           // 0x02
    ev_conn_complete,            // 0x03
    ev_conn_request,             // 0x04
    ev_disconn_complete,         // 0x05
    ev_auth_complete,            // 0x06
    ev_remote_name,              // 0x07
    ev_encryption_change,        // 0x08
    ev_change_link_key,          // 0x09
    ev_master_link_key,          // 0x0A
    ev_remote_features,          // 0x0B
    ev_remote_version,           // 0x0C
    ev_qos_setup,                // 0x0D
    ev_command_complete,         // 0x0E
    ev_command_status,           // 0x0F
    nullptr,                     // 0x10 Hardware Error
    nullptr,                     // 0x11 Flush Occurred
    ev_role_change,              // 0x12
    ev_completed_packets,        // 0x13
    ev_mode_change,              // 0x14
    ev_return_link_keys,         // 0x15
    ev_pin_request,              // 0x16
    ev_link_key_request,         // 0x17
    ev_link_key_notification,    // 0x18
    nullptr,                     // 0x19 Loopback Command
    nullptr,                     // 0x1A Data Buffer Overflow
    nullptr,                     // 0x1B Max Slots Change
    ev_clock_offset,             // 0x1C
    ev_packet_type_changed,      // 0x1D
    nullptr,                     // 0x1E QoS Violation
    nullptr,                     // 0x1F Page Scan Mode Change
    nullptr,                     // 0x20 Page Scan Repetition Mode Change
    ev_flow_spec,                // 0x21
    ev_inquiry_result_rssi,      // 0x22
    ev_remote_ext_features,      // 0x23
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // 0x24-0x2B
    ev_sync_complete,            // 0x2C
    ev_sync_changed,             // 0x2D
    ev_sniff_subrating,          // 0x2E
    ev_ext_inquiry_result,       // 0x2F
    ev_key_refresh,              // 0x30
    ev_io_cap_request,           // 0x31
    ev_io_cap_response,          // 0x32
    ev_user_confirm,             // 0x33
    ev_user_passkey_request,     // 0x34
    ev_remote_oob_request,       // 0x35
    ev_simple_pairing_complete,  // 0x36
    nullptr,                     // 0x37
    ev_supervision_timeout,      // 0x38
    ev_enhanced_flush,           // 0x39
    nullptr,                     // 0x3A
    ev_passkey_notification,     // 0x3B
    ev_keypress_notification,    // 0x3C
    ev_remote_host_features,     // 0x3D
};

} // namespace

void dmHciEventHandler(uint8_t code, void *record)
{
    // The range test must come first, as it guards the table access after it. Codes beyond the
    // table and null entries are both ignored silently; in each case the record is left for the
    // caller to free.
    if (code > HCI_EV_MAX_CODE || !EVENT_TABLE[code])
        return;
    EVENT_TABLE[code](record);
}

void Send_DM_Remote_Name_Complete(uint8_t status, const BdAddr *addr, const uint8_t *namePart)
{
    DmRemoteNameCfm *p = up<DmRemoteNameCfm>(DM_REMOTE_NAME_CFM);
    p->status = status;
    p->addr = *addr;
    // A null name is allowed, as on failure answers: the primitive is already zero-filled, so
    // skipping the copy leaves an empty name. Otherwise namePart must have DM_REMOTE_NAME_LEN
    // readable bytes. A longer name is cut there, and the copied bytes then hold no terminator.
    if (namePart) {
        memcpy(p->name, namePart, DM_REMOTE_NAME_LEN);
    } else {
        DLOGD("%s NULL == name_part, So set 0\n", __func__);
    }
    dmSendUp(p);
}
