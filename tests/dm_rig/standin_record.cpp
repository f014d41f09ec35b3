// The stand-in's record: one line per primitive received,
//   <queue> <Name> field=value ... hex=<the primitive's bytes>
// Primitives the table does not describe field by field are written by name
// (Dm0xTTTT when unnamed) with the bytes of their common head.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "apps/hfp_app.h"
#include "platform/hu_root.h"
#include "stack/common/msg_block.h"
#include "stack/dm/dm_prim.h"
#include "tests/dm_rig/standin.h"
#include "tests/dm_rig/standin_prim_table.h"

namespace {

using Kind = StandinKind;
using Field = StandinField;
using PrimDesc = StandinPrimDesc;

// F and D are short spellings for the tables in this file and are undefined after kHfAudio, so the
// one-letter names don't reach the code below. Offsets and sizes come from offsetof and sizeof at
// compile time, so a struct whose layout changes keeps its row correct as long as the field names
// stay.
#define F STANDIN_F
#define D STANDIN_D

using RoleCfm = DmRoleDiscoveryCfm;
using BdAddrCfm = DmReadBdAddrCfm;
using VersionCfm = DmReadLocalVersionCfm;

// The order of the fields in a row is the order in which they are written. Some rows take offsets
// from a sibling struct, as DM_ACL_CONNECTED_IND does with DmAclOpenedInd while its size comes
// from DmAclConnectedInd; such a row holds only while both structs place those fields alike. A
// value nested in a return block is reached by adding two offsets, as for role. Slots left unused
// after the last field are zero, and their null name ends the row for standinPrimText.
const PrimDesc kDmPrims[] = {
    D(DM_REGISTER_CFM, "DmRegisterCfm", DmRegisterCfm, F(DmRegisterCfm, user, U16)),
    D(DM_SET_BT_VERSION_CFM, "DmSetBtVersionCfm", DmSetBtVersionCfm, F(DmSetBtVersionCfm, level, U8),
      F(DmSetBtVersionCfm, status, U8)),
    D(DM_ACL_OPEN_CFM, "DmAclOpenCfm", DmAclOpenCfm, F(DmAclOpenCfm, addr, ADDR), F(DmAclOpenCfm, success, U8)),
    D(DM_ACL_OPENED_IND, "DmAclOpenedInd", DmAclOpenedInd, F(DmAclOpenedInd, addr, ADDR),
      F(DmAclOpenedInd, incoming, U8), F(DmAclOpenedInd, cod, U32), F(DmAclOpenedInd, status, U8)),
    D(DM_ACL_CONNECTED_IND, "DmAclConnectedInd", DmAclConnectedInd, F(DmAclOpenedInd, addr, ADDR),
      F(DmAclOpenedInd, incoming, U8), F(DmAclOpenedInd, cod, U32), F(DmAclOpenedInd, status, U8)),
    D(DM_ACL_CLOSED_IND, "DmAclClosedInd", DmAclClosedInd, F(DmAclClosedInd, addr, ADDR),
      F(DmAclClosedInd, reason, U8)),
    D(DM_ACL_DISCONNECTED_IND, "DmAclDisconnectedInd", DmAclDisconnectedInd, F(DmAclClosedInd, addr, ADDR),
      F(DmAclClosedInd, reason, U8)),
    D(DM_CONFIG_FLAGS_CFM, "DmConfigFlagsCfm", DmConfigFlagsCfm, F(DmConfigFlagsCfm, flags, U32)),
    D(DM_MODE_CHANGE_IND, "DmModeChangeInd", DmModeChangeInd, F(DmModeChangeInd, status, U8),
      F(DmModeChangeInd, addr, ADDR), F(DmModeChangeInd, mode, U8), F(DmModeChangeInd, interval, U16)),
    D(DM_ROLE_CHANGE_IND, "DmRoleChangeInd", DmRoleChangeInd, F(DmRoleChangeInd, status, U8),
      F(DmRoleChangeInd, addr, ADDR), F(DmRoleChangeInd, role, U8)),
    D(DM_ROLE_DISCOVERY_CFM, "DmRoleDiscoveryCfm", RoleCfm, F(RoleCfm, status, U8), F(RoleCfm, addr, ADDR),
      {"role", (uint16_t)(offsetof(RoleCfm, ret) + offsetof(HciRetRole, role)), U8}),
    D(DM_REMOTE_NAME_CFM, "DmRemoteNameCfm", DmRemoteNameCfm, F(DmRemoteNameCfm, status, U8),
      F(DmRemoteNameCfm, addr, ADDR), F(DmRemoteNameCfm, name, TEXT32)),
    D(DM_READ_BD_ADDR_CFM, "DmReadBdAddrCfm", BdAddrCfm, F(BdAddrCfm, status, U8),
      {"addr", (uint16_t)offsetof(BdAddrCfm, ret), ADDR}),
    D(DM_READ_LOCAL_VERSION_CFM, "DmReadLocalVersionCfm", VersionCfm, F(VersionCfm, status, U8),
      {"lmpVersion", (uint16_t)(offsetof(VersionCfm, ret) + offsetof(HciRetLocalVersion, lmpVersion)), U8}),
    D(DM_EXTENDED_INQUIRY_RESULT_IND, "DmExtendedInquiryResultInd", DmExtendedInquiryResultInd,
      F(DmExtendedInquiryResultInd, addr, ADDR), F(DmExtendedInquiryResultInd, cod, U32),
      F(DmExtendedInquiryResultInd, rssi, I8)),
    D(DM_INQUIRY_CFM, "DmInquiryCfm", DmInquiryCfm, F(DmInquiryCfm, status, U8)),
    D(DM_SET_EVENT_MASK_CFM, "DmSetEventMaskCfm", DmHciStatusCfm, F(DmHciStatusCfm, status, U8)),
    D(DM_RESET_CFM, "DmResetCfm", DmHciStatusCfm, F(DmHciStatusCfm, status, U8)),
    D(DM_WRITE_SCAN_ENABLE_CFM, "DmWriteScanEnableCfm", DmHciStatusCfm, F(DmHciStatusCfm, status, U8)),
    D(DM_WRITE_CLASS_OF_DEVICE_CFM, "DmWriteClassOfDeviceCfm", DmHciStatusCfm, F(DmHciStatusCfm, status, U8)),
    D(DM_CHANGE_LOCAL_NAME_CFM, "DmChangeLocalNameCfm", DmHciStatusCfm, F(DmHciStatusCfm, status, U8)),
    D(DM_WRITE_VOICE_SETTING_CFM, "DmWriteVoiceSettingCfm", DmHciStatusCfm, F(DmHciStatusCfm, status, U8)),
    D(DM_WRITE_PAGE_TIMEOUT_CFM, "DmWritePageTimeoutCfm", DmHciStatusCfm, F(DmHciStatusCfm, status, U8)),
    D(DM_WRITE_PAGE_SCAN_ACTIVITY_CFM, "DmWritePageScanActivityCfm", DmHciStatusCfm,
      F(DmHciStatusCfm, status, U8)),
    D(DM_WRITE_INQUIRY_SCAN_ACTIVITY_CFM, "DmWriteInquiryScanActivityCfm", DmHciStatusCfm,
      F(DmHciStatusCfm, status, U8)),
    D(DM_READ_LOCAL_FEATURES_CFM, "DmReadLocalFeaturesCfm", DmReadLocalFeaturesCfm,
      F(DmReadLocalFeaturesCfm, status, U8), F(DmReadLocalFeaturesCfm, features, HEX8)),
    D(DM_SM_PIN_REQUEST_IND, "DmSmPinRequestInd", DmSmPinRequestInd, F(DmSmPinRequestInd, addr, ADDR),
      F(DmSmPinRequestInd, cod, U32)),
    D(DM_SM_LINK_KEY_REQUEST_IND, "DmSmLinkKeyRequestInd", DmSmLinkKeyRequestInd,
      F(DmSmLinkKeyRequestInd, addr, ADDR)),
    D(DM_SM_LINK_KEY_IND, "DmSmLinkKeyInd", DmSmLinkKeyInd, F(DmSmLinkKeyInd, addr, ADDR),
      F(DmSmLinkKeyInd, keyType, U8), F(DmSmLinkKeyInd, key, KEY16)),
    D(DM_SM_AUTHENTICATE_CFM, "DmSmAuthenticateCfm", DmSmAuthenticateCfm, F(DmSmAuthenticateCfm, addr, ADDR),
      F(DmSmAuthenticateCfm, success, U8)),
    D(DM_SM_ENCRYPT_CFM, "DmSmEncryptCfm", DmSmEncryptCfm, F(DmSmEncryptCfm, addr, ADDR),
      F(DmSmEncryptCfm, success, U8), F(DmSmEncryptCfm, encrypted, U8)),
    D(DM_SM_ENCRYPTION_CHANGE_IND, "DmSmEncryptionChangeInd", DmSmEncryptionChangeInd,
      F(DmSmEncryptionChangeInd, addr, ADDR), F(DmSmEncryptionChangeInd, encrypted, U8)),
    D(DM_SM_ADD_DEVICE_CFM, "DmSmAddDeviceCfm", DmSmAddDeviceCfm, F(DmSmAddDeviceCfm, addr, ADDR),
      F(DmSmAddDeviceCfm, success, U8)),
    D(DM_SM_SSP_ADD_DEVICE_CFM, "DmSmSspAddDeviceCfm", DmSmSspAddDeviceCfm, F(DmSmAddDeviceCfm, addr, ADDR),
      F(DmSmAddDeviceCfm, success, U8)),
    D(DM_SM_REMOVE_DEVICE_CFM, "DmSmRemoveDeviceCfm", DmSmRemoveDeviceCfm, F(DmSmRemoveDeviceCfm, addr, ADDR),
      F(DmSmRemoveDeviceCfm, found, U8)),
    D(DM_SM_SSP_CONFIG_CFM, "DmSmSspConfigCfm", DmSmSspConfigCfm, F(DmSmSspConfigCfm, status, U8),
      F(DmSmSspConfigCfm, level, U16), F(DmSmSspConfigCfm, flags, U16)),
    D(DM_SM_SET_SECURITY_MODE_CFM, "DmSmSetSecurityModeCfm", DmSmSetSecurityModeCfm,
      F(DmSmSetSecurityModeCfm, success, U8), F(DmSmSetSecurityModeCfm, mode, U8)),
    D(DM_SM_IO_CAPABILITY_REQUEST_IND, "DmSmIoCapabilityRequestInd", DmSmIoCapabilityRequestInd,
      F(DmSmIoCapabilityRequestInd, addr, ADDR), F(DmSmIoCapabilityRequestInd, cod, U32)),
    D(DM_SM_IO_CAPABILITY_RESPONSE_IND, "DmSmIoCapabilityResponseInd", DmSmIoCapabilityResponseInd,
      F(DmSmIoCapabilityResponseInd, addr, ADDR), F(DmSmIoCapabilityResponseInd, ioCapability, U8),
      F(DmSmIoCapabilityResponseInd, authRequirements, U8)),
    D(DM_SM_SIMPLE_PAIRING_COMPLETE_IND, "DmSmSimplePairingCompleteInd", DmSmSimplePairingCompleteInd,
      F(DmSmSimplePairingCompleteInd, addr, ADDR), F(DmSmSimplePairingCompleteInd, status, U8)),
    D(DM_SM_USER_CONFIRM_REQUEST_IND, "DmSmUserConfirmRequestInd", DmSmUserConfirmRequestInd,
      F(DmSmUserConfirmRequestInd, addr, ADDR), F(DmSmUserConfirmRequestInd, cod, U32),
      F(DmSmUserConfirmRequestInd, numericValue, U32)),
    D(DM_SM_USER_PASSKEY_REQUEST_IND, "DmSmUserPasskeyRequestInd", DmSmUserPasskeyRequestInd,
      F(DmSmUserPasskeyRequestInd, addr, ADDR)),
    D(DM_SM_SSP_LINK_KEY_REQUEST_IND, "DmSmSspLinkKeyRequestInd", DmSmSspLinkKeyRequestInd,
      F(DmSmSspLinkKeyRequestInd, addr, ADDR), F(DmSmSspLinkKeyRequestInd, cod, U32),
      F(DmSmSspLinkKeyRequestInd, remoteSsp, I8)),
    D(DM_SM_BONDING_CFM, "DmSmBondingCfm", DmSmBondingCfm, F(DmSmBondingCfm, addr, ADDR),
      F(DmSmBondingCfm, status, U8)),
    D(DM_SM_READ_DEVICE_CFM, "DmSmReadDeviceCfm", DmSmReadDeviceCfm, F(DmSmReadDeviceCfm, addr, ADDR),
      F(DmSmReadDeviceCfm, found, U8), F(DmSmReadDeviceCfm, keyType, I8), F(DmSmReadDeviceCfm, key, KEY16)),
    D(DM_SM_ACCESS_IND, "DmSmAccessInd", DmSmAccessInd, F(DmSmAccessInd, addr, ADDR),
      F(DmSmAccessInd, status, U8), F(DmSmAccessInd, protocolId, U32), F(DmSmAccessInd, channel, U32),
      F(DmSmAccessInd, incoming, U8)),
    D(DM_SM_AUTHORISE_IND, "DmSmAuthoriseInd", DmSmAuthoriseInd, F(DmSmAuthoriseInd, addr, ADDR),
      F(DmSmAuthoriseInd, protocolId, U32), F(DmSmAuthoriseInd, channel, U32), F(DmSmAuthoriseInd, incoming, U8)),
    D(DM_SYNC_REGISTER_CFM, "DmSyncRegisterCfm", DmSyncRegisterCfm, F(DmSyncRegisterCfm, context, U32)),
    D(DM_SYNC_CONNECT_IND, "DmSyncConnectInd", DmSyncConnectInd, F(DmSyncConnectInd, addr, ADDR)),
    D(DM_SYNC_CONNECT_CFM, "DmSyncConnectCfm", DmSyncConnectCfm, F(DmSyncConnectCfm, status, U8),
      F(DmSyncConnectCfm, handle, U16), F(DmSyncConnectCfm, addr, ADDR), F(DmSyncConnectCfm, linkType, U8),
      F(DmSyncConnectCfm, txInterval, U8), F(DmSyncConnectCfm, airMode, U8)),
    D(DM_SYNC_CONNECT_COMPLETE_IND, "DmSyncConnectCompleteInd", DmSyncConnectCompleteInd,
      F(DmSyncConnectCfm, status, U8), F(DmSyncConnectCfm, handle, U16), F(DmSyncConnectCfm, addr, ADDR),
      F(DmSyncConnectCfm, linkType, U8), F(DmSyncConnectCfm, txInterval, U8), F(DmSyncConnectCfm, airMode, U8)),
    D(DM_SYNC_DISCONNECT_IND, "DmSyncDisconnectInd", DmSyncDisconnectInd, F(DmSyncDisconnectInd, handle, U16),
      F(DmSyncDisconnectInd, reason, U8), F(DmSyncDisconnectInd, addr, ADDR)),
    D(DM_SYNC_DISCONNECT_CFM, "DmSyncDisconnectCfm", DmSyncDisconnectCfm, F(DmSyncDisconnectCfm, status, U8),
      F(DmSyncDisconnectCfm, handle, U16)),
    D(DM_SYNC_RENEGOTIATE_IND, "DmSyncRenegotiateInd", DmSyncRenegotiateInd, F(DmSyncRenegotiateInd, status, U8),
      F(DmSyncRenegotiateInd, handle, U16)),
};

// Names of the upstream primitives the table above does not describe field by field.
struct PrimName {
    // Compared by name_of for primitives of CLASS_DM alone; a type number means nothing here
    // without its class.
    PrimType type;
    // Written after the queue name in place of the Dm0xTTTT form.
    const char *name;
};

// standinPrimText asks find first and comes here when that gives null, so a type that also has a
// row in kDmPrims is written from that row and its entry here has no effect. To have fields shown
// for one of these, describe it in kDmPrims.
const PrimName kDmNames[] = {
    {DM_INQUIRY_CANCEL_CFM, "DmInquiryCancelCfm"},
    {DM_PERIODIC_INQUIRY_CFM, "DmPeriodicInquiryCfm"},
    {DM_EXIT_PERIODIC_INQUIRY_CFM, "DmExitPeriodicInquiryCfm"},
    {DM_INQUIRY_RESULT_IND, "DmInquiryResultInd"},
    {DM_CHANGE_LINK_KEY_CFM, "DmChangeLinkKeyCfm"},
    {DM_RETURN_LINK_KEYS_IND, "DmReturnLinkKeysInd"},
    {DM_MASTER_LINK_KEY_CFM, "DmMasterLinkKeyCfm"},
    {DM_READ_REMOTE_FEATURES_CFM, "DmReadRemoteFeaturesCfm"},
    {DM_READ_REMOTE_VERSION_CFM, "DmReadRemoteVersionCfm"},
    {DM_READ_CLOCK_OFFSET_CFM, "DmReadClockOffsetCfm"},
    {DM_QOS_SETUP_CFM, "DmQosSetupCfm"},
    {DM_READ_LINK_POLICY_CFM, "DmReadLinkPolicyCfm"},
    {DM_WRITE_LINK_POLICY_CFM, "DmWriteLinkPolicyCfm"},
    {DM_READ_SCO_FLOW_CONTROL_CFM, "DmReadScoFlowControlCfm"},
    {DM_WRITE_SCO_FLOW_CONTROL_CFM, "DmWriteScoFlowControlCfm"},
    {DM_SET_EVENT_FILTER_CFM, "DmSetEventFilterCfm"},
    {DM_FLUSH_CFM, "DmFlushCfm"},
    {DM_READ_PIN_TYPE_CFM, "DmReadPinTypeCfm"},
    {DM_WRITE_PIN_TYPE_CFM, "DmWritePinTypeCfm"},
    {DM_CREATE_NEW_UNIT_KEY_CFM, "DmCreateNewUnitKeyCfm"},
    {DM_READ_STORED_LINK_KEY_CFM, "DmReadStoredLinkKeyCfm"},
    {DM_WRITE_STORED_LINK_KEY_CFM, "DmWriteStoredLinkKeyCfm"},
    {DM_DELETE_STORED_LINK_KEY_CFM, "DmDeleteStoredLinkKeyCfm"},
    {DM_READ_LOCAL_NAME_CFM, "DmReadLocalNameCfm"},
    {DM_READ_CONN_ACCEPT_TIMEOUT_CFM, "DmReadConnAcceptTimeoutCfm"},
    {DM_WRITE_CONN_ACCEPT_TIMEOUT_CFM, "DmWriteConnAcceptTimeoutCfm"},
    {DM_READ_PAGE_TIMEOUT_CFM, "DmReadPageTimeoutCfm"},
    {DM_READ_SCAN_ENABLE_CFM, "DmReadScanEnableCfm"},
    {DM_READ_PAGE_SCAN_ACTIVITY_CFM, "DmReadPageScanActivityCfm"},
    {DM_READ_INQUIRY_SCAN_ACTIVITY_CFM, "DmReadInquiryScanActivityCfm"},
    {DM_READ_AUTH_ENABLE_CFM, "DmReadAuthEnableCfm"},
    {DM_READ_ENCRYPTION_MODE_CFM, "DmReadEncryptionModeCfm"},
    {DM_READ_CLASS_OF_DEVICE_CFM, "DmReadClassOfDeviceCfm"},
    {DM_READ_VOICE_SETTING_CFM, "DmReadVoiceSettingCfm"},
    {DM_READ_AUTO_FLUSH_TIMEOUT_CFM, "DmReadAutoFlushTimeoutCfm"},
    {DM_WRITE_AUTO_FLUSH_TIMEOUT_CFM, "DmWriteAutoFlushTimeoutCfm"},
    {DM_READ_NUM_BROADCAST_RETRANS_CFM, "DmReadNumBroadcastRetransCfm"},
    {DM_WRITE_NUM_BROADCAST_RETRANS_CFM, "DmWriteNumBroadcastRetransCfm"},
    {DM_READ_HOLD_MODE_ACTIVITY_CFM, "DmReadHoldModeActivityCfm"},
    {DM_WRITE_HOLD_MODE_ACTIVITY_CFM, "DmWriteHoldModeActivityCfm"},
    {DM_READ_TX_POWER_LEVEL_CFM, "DmReadTxPowerLevelCfm"},
    {DM_SET_HOST_FLOW_CONTROL_CFM, "DmSetHostFlowControlCfm"},
    {DM_HOST_BUFFER_SIZE_CFM, "DmHostBufferSizeCfm"},
    {DM_READ_LINK_SUPERVISION_TIMEOUT_CFM, "DmReadLinkSupervisionTimeoutCfm"},
    {DM_WRITE_LINK_SUPERVISION_TIMEOUT_CFM, "DmWriteLinkSupervisionTimeoutCfm"},
    {DM_READ_NUM_SUPPORTED_IAC_CFM, "DmReadNumSupportedIacCfm"},
    {DM_READ_CURRENT_IAC_LAP_CFM, "DmReadCurrentIacLapCfm"},
    {DM_WRITE_CURRENT_IAC_LAP_CFM, "DmWriteCurrentIacLapCfm"},
    {DM_READ_PAGE_SCAN_PERIOD_MODE_CFM, "DmReadPageScanPeriodModeCfm"},
    {DM_WRITE_PAGE_SCAN_PERIOD_MODE_CFM, "DmWritePageScanPeriodModeCfm"},
    {DM_READ_PAGE_SCAN_MODE_CFM, "DmReadPageScanModeCfm"},
    {DM_WRITE_PAGE_SCAN_MODE_CFM, "DmWritePageScanModeCfm"},
    {DM_READ_COUNTRY_CODE_CFM, "DmReadCountryCodeCfm"},
    {DM_READ_FAILED_CONTACT_COUNTER_CFM, "DmReadFailedContactCounterCfm"},
    {DM_RESET_FAILED_CONTACT_COUNTER_CFM, "DmResetFailedContactCounterCfm"},
    {DM_GET_LINK_QUALITY_CFM, "DmGetLinkQualityCfm"},
    {DM_READ_RSSI_CFM, "DmReadRssiCfm"},
    {DM_ENABLE_DUT_MODE_CFM, "DmEnableDutModeCfm"},
    {DM_L2CAP_REGISTER_CFM, "DmL2capRegisterCfm"},
    {DM_L2CAP_ACL_OPEN_CFM, "DmL2capAclOpenCfm"},
    {DM_L2CAP_ACL_OPENED_IND, "DmL2capAclOpenedInd"},
    {DM_L2CAP_ACL_CLOSED_IND, "DmL2capAclClosedInd"},
    {DM_L2CAP_BUFFER_IND, "DmL2capBufferInd"},
    {DM_L2CAP_COMPLETED_PACKETS_IND, "DmL2capCompletedPacketsInd"},
    {DM_L2CAP_HOST_FLOW_IND, "DmL2capHostFlowInd"},
    {DM_WRITE_CACHED_PAGE_MODE_CFM, "DmWriteCachedPageModeCfm"},
    {DM_WRITE_CACHED_CLOCK_OFFSET_CFM, "DmWriteCachedClockOffsetCfm"},
    {DM_CLEAR_PARAM_CACHE_CFM, "DmClearParamCacheCfm"},
    {DM_SM_ACCESS_CFM, "DmSmAccessCfm"},
    {DM_SM_CHANNEL_LIST_IND, "DmSmChannelListInd"},
    {DM_SM_READ_LOCAL_OOB_DATA_CFM, "DmSmReadLocalOobDataCfm"},
    {DM_SM_USER_PASSKEY_NOTIFICATION_IND, "DmSmUserPasskeyNotificationInd"},
    {DM_SM_KEYPRESS_NOTIFICATION_IND, "DmSmKeypressNotificationInd"},
    {DM_CONFIG_FLAGS_QUERY_CFM, "DmConfigFlagsQueryCfm"},
    {DM_CREATE_CONNECTION_CANCEL_CFM, "DmCreateConnectionCancelCfm"},
    {DM_REMOTE_NAME_CANCEL_CFM, "DmRemoteNameCancelCfm"},
    {DM_READ_REMOTE_EXT_FEATURES_CFM, "DmReadRemoteExtFeaturesCfm"},
    {DM_READ_LMP_HANDLE_CFM, "DmReadLmpHandleCfm"},
    {DM_READ_DEFAULT_LINK_POLICY_CFM, "DmReadDefaultLinkPolicyCfm"},
    {DM_WRITE_DEFAULT_LINK_POLICY_CFM, "DmWriteDefaultLinkPolicyCfm"},
    {DM_FLOW_SPEC_CFM, "DmFlowSpecCfm"},
    {DM_SET_AFH_CHANNEL_CLASS_CFM, "DmSetAfhChannelClassCfm"},
    {DM_READ_INQUIRY_SCAN_TYPE_CFM, "DmReadInquiryScanTypeCfm"},
    {DM_WRITE_INQUIRY_SCAN_TYPE_CFM, "DmWriteInquiryScanTypeCfm"},
    {DM_READ_INQUIRY_MODE_CFM, "DmReadInquiryModeCfm"},
    {DM_WRITE_INQUIRY_MODE_CFM, "DmWriteInquiryModeCfm"},
    {DM_READ_PAGE_SCAN_TYPE_CFM, "DmReadPageScanTypeCfm"},
    {DM_WRITE_PAGE_SCAN_TYPE_CFM, "DmWritePageScanTypeCfm"},
    {DM_READ_AFH_ASSESSMENT_MODE_CFM, "DmReadAfhAssessmentModeCfm"},
    {DM_WRITE_AFH_ASSESSMENT_MODE_CFM, "DmWriteAfhAssessmentModeCfm"},
    {DM_READ_LOCAL_EXT_FEATURES_CFM, "DmReadLocalExtFeaturesCfm"},
    {DM_READ_AFH_CHANNEL_MAP_CFM, "DmReadAfhChannelMapCfm"},
    {DM_READ_CLOCK_CFM, "DmReadClockCfm"},
    {DM_INQUIRY_RESULT_RSSI_IND, "DmInquiryResultRssiInd"},
    {DM_SNIFF_SUBRATING_IND, "DmSniffSubratingInd"},
    {DM_SNIFF_SUBRATING_CFM, "DmSniffSubratingCfm"},
    {DM_READ_EIR_CFM, "DmReadEirCfm"},
    {DM_WRITE_EIR_CFM, "DmWriteEirCfm"},
    {DM_ENHANCED_FLUSH_CFM, "DmEnhancedFlushCfm"},
    {DM_READ_INQUIRY_TX_POWER_CFM, "DmReadInquiryTxPowerCfm"},
    {DM_WRITE_INQUIRY_TX_POWER_CFM, "DmWriteInquiryTxPowerCfm"},
    {DM_LINK_SUPERVISION_TIMEOUT_IND, "DmLinkSupervisionTimeoutInd"},
    {DM_REMOTE_HOST_FEATURES_IND, "DmRemoteHostFeaturesInd"},
    {DM_ENCRYPTION_KEY_REFRESH_CFM, "DmEncryptionKeyRefreshCfm"},
    {DM_LINK_POWER_TABLE_CFM, "DmLinkPowerTableCfm"},
    {DM_SYNC_UNREGISTER_CFM, "DmSyncUnregisterCfm"},
    {DM_SYNC_RENEGOTIATE_CFM, "DmSyncRenegotiateCfm"},
};

// Kept outside the tables because it belongs to HF_PRIM, not CLASS_DM. find falls back to it after
// the layers' tables, so a layer row for the same class and type takes precedence over this one.
const PrimDesc kHfAudio = D(HF_AUDIO_EXT_IND, "HF_AUDIO_EXT_IND_T", HF_AUDIO_EXT_IND_T,
                            F(HF_AUDIO_EXT_IND_T, audio, U16), F(HF_AUDIO_EXT_IND_T, scoHandle, U16),
                            F(HF_AUDIO_EXT_IND_T, connIndex, U8), F(HF_AUDIO_EXT_IND_T, linkType, U8));

#undef D
#undef F

// Guards s_file: opening, closing and writing take it, so a line can't be written to a file that
// another thread is closing.
std::mutex s_mu;
// Null before standinRecordOpen, after a failed open and after standinRecordClose; write_line
// drops its lines while it is null.
FILE *s_file = nullptr;

// Gives value_of and standinPrimText a short local name for standinHex, which is defined further
// down.
std::string hex(const uint8_t *p, size_t n)
{
    return standinHex(p, n);
}

// Turns one described field into the text after its equals sign. Both f.off and f.lenOff count
// from base, the start of the primitive, so the caller must pass the whole primitive and not a
// pointer to the field. Values are copied out with memcpy, which avoids alignment and aliasing
// trouble when reading typed values through a byte pointer.
std::string value_of(const uint8_t *base, const Field &f)
{
    const uint8_t *p = base + f.off;
    // Holds the numeric forms; the longest is a U32, ten characters such as 0x0000001F plus the
    // terminator. The other kinds build their own strings.
    char buf[24];
    switch (f.kind) {
    case U8: snprintf(buf, sizeof buf, "0x%02X", *p); return buf;
    // The byte is copied into a signed variable so that it prints as a signed decimal: an rssi
    // byte of 0xC4 is written as -60, and 0xFF as -1.
    case I8: { int8_t v; memcpy(&v, p, 1); snprintf(buf, sizeof buf, "%d", v); return buf; }
    // The two bytes are taken in the machine's own byte order, as the primitive is a struct in
    // memory and not a packet. On a little-endian machine the bytes 80 00 are written as 0x0080,
    // while the hex= part of the same line shows 8000.
    case U16: { uint16_t v; memcpy(&v, p, 2); snprintf(buf, sizeof buf, "0x%04X", v); return buf; }
    case U32: { uint32_t v; memcpy(&v, p, 4); snprintf(buf, sizeof buf, "0x%08X", v); return buf; }
    // Copies a whole BdAddr, so the field must be of that type or begin with one; the row for
    // DM_READ_BD_ADDR_CFM relies on this by pointing at the start of ret.
    case ADDR: { BdAddr a; memcpy(&a, p, sizeof a); return standinAddrText(a); }
    // HEX8 and KEY16 are fixed-length arrays inside the primitive: zero bytes do not end them, so
    // the text has 16 or 32 digits whatever the contents.
    case HEX8: return hex(p, 8);
    case KEY16: return hex(p, 16);
    // The primitive holds a pointer here, and the bytes lie outside it, so they must still be
    // allocated when the line is built. A null pointer gives an empty value even if the length
    // field is not zero, and the line then shows the name followed by a bare equals sign.
    case BYTES: {
        const uint8_t *data;
        uint16_t n;
        memcpy(&data, p, sizeof data);
        memcpy(&n, base + f.lenOff, sizeof n);
        return data ? hex(data, n) : "";
    }
    // The length is a single byte, so it is read straight from base and needs no copy; a null
    // pointer again gives an empty value.
    case BYTES8: {
        const uint8_t *data;
        memcpy(&data, p, sizeof data);
        return data ? hex(data, base[f.lenOff]) : "";
    }
    // The length variable must be 32 bits wide to match the field; reading this kind as BYTES
    // would take just two of its four bytes.
    case BYTES32: {
        const uint8_t *data;
        uint32_t n;
        memcpy(&data, p, sizeof data);
        memcpy(&n, base + f.lenOff, sizeof n);
        return data ? hex(data, n) : "";
    }
    // Walks the chain through next without unlinking or freeing a block, so the receiver can still
    // use it afterwards. The blocks' bytes are joined with no separator: a block 01 02 followed by
    // a block 03 is written as 010203, the same as one block of three bytes. A null chain gives an
    // empty value.
    case BLOCKS: {
        const MsgBlock *b;
        memcpy(&b, p, sizeof b);
        std::string out;
        for (; b; b = b->next)
            out += hex(b->data, b->length);
        return out;
    }
    // The text is an array inside the primitive, not a pointer. It is written as hex so that a
    // space in it can't be taken for the gap between two fields: "A B" becomes 412042.
    case TEXT41:
    case TEXT21: {
        // The limits are one less than the 41 and 21 in the kind names, which leaves out the
        // terminator.
        size_t max = f.kind == TEXT41 ? 40 : 20, n = 0;
        // The limit is tested before the byte is read, so an array with no zero in it is read for
        // max bytes and no further.
        while (n < max && p[n])
            n++;
        return hex(p, n);
    }
    case TEXT32: {
        // The name field has no terminator of its own: at most 32 bytes, shown as hex.
        size_t n = 0;
        // Stops at the first zero byte or at the full length, so a name that fills the field is
        // written whole and the filling after a shorter one is left out.
        while (n < DM_REMOTE_NAME_LEN && p[n])
            n++;
        return hex(p, n);
    }
    }
    // Each enumerator returns from its own case, so this is reached just for a kind value outside
    // StandinKind. A new kind without a case would show up in the record as a question mark.
    return "?";
}

// Finds the row that describes a primitive, or null when it is to be written by name and head
// bytes. The class has to be matched before the type, as each table numbers its types within its
// own class. Searches are linear and the first matching row wins.
const PrimDesc *find(MsgClass cls, PrimType type)
{
    if (cls != CLASS_DM) {
        // The vector is a temporary that lasts for the loop. The pointer returned below leads into
        // a layer's row array and not into the vector, so it does not depend on the vector's
        // lifetime.
        for (const StandinPrimTable *t : standinLayerPrimTables()) {
            // The search goes on after a table of the right class that lacks the type, so two
            // layers' tables may share one class.
            if (t->cls != cls)
                continue;
            // rows is a bare pointer, so count is what bounds the walk; a table with a count of
            // zero simply has no match.
            for (size_t i = 0; i < t->count; i++)
                if (t->rows[i].type == type)
                    return &t->rows[i];
        }
        // A build without hands-free rows still reads the device manager's audio report.
        return cls == HF_PRIM && type == HF_AUDIO_EXT_IND ? &kHfAudio : nullptr;
    }
    // Reached for CLASS_DM alone, because the branch above returns on both of its paths.
    for (const PrimDesc &d : kDmPrims)
        if (d.type == type)
            return &d;
    // Null here sends standinPrimText on to name_of.
    return nullptr;
}

// Gives the bare name of a device manager primitive, or null when it has none, in which case
// standinPrimText writes the number. Callers check the class first, since this looks at the type
// alone.
const char *name_of(PrimType type)
{
    for (const PrimName &n : kDmNames)
        if (n.type == type)
            return n.name;
    return nullptr;
}

// The one place that writes to the file; primitives, plain lines and notes all come through here.
void write_line(const std::string &line)
{
    // Held over the text, the newline and the flush, so lines from different threads come out
    // whole and are not mixed.
    std::lock_guard<std::mutex> lock(s_mu);
    if (!s_file)
        return;
    // fputs takes the text as it is, so percent signs in a recorded line are not read as a format.
    fputs(line.c_str(), s_file);
    fputc('\n', s_file);
    // Flushed after each line so that a reader following the file sees it at once, and so that
    // lines already written survive if the process ends abruptly.
    fflush(s_file);
}

} // namespace

int standinRecordOpen()
{
    std::lock_guard<std::mutex> lock(s_mu);
    std::string dir = hu_path(STANDIN_DIR);
    // The result is not checked because an existing directory also makes mkdir fail. If the
    // directory really is missing, fopen fails below and that is what gets reported. Only the last
    // part of the path is created, not its parents.
    mkdir(dir.c_str(), 0700);
    // STANDIN_RECORD_NAME is joined to the slash at compile time, so it must be a string literal.
    std::string path = dir + "/" STANDIN_RECORD_NAME;
    // Mode w empties a record left from an earlier run. The e sets close-on-exec in glibc, so a
    // program started from this process does not inherit the file.
    s_file = fopen(path.c_str(), "we");
    return s_file ? 0 : -1;
}

// Closes the record if it is open and does nothing otherwise, so it may be called twice or after a
// failed open.
void standinRecordClose()
{
    std::lock_guard<std::mutex> lock(s_mu);
    if (s_file)
        fclose(s_file);
    // Cleared under the same lock as the close, so a thread waiting in write_line finds null and
    // drops its line instead of using a closed file.
    s_file = nullptr;
}

// Builds the line for one primitive without writing it, and neither changes nor frees the
// primitive. A DM_INQUIRY_CFM with status 0 gives the queue, then DmInquiryCfm status=0x00, then
// hex= with the bytes of the struct.
std::string standinPrimText(const char *queue, MsgClass cls, const void *prim)
{
    const auto *p = static_cast<const uint8_t *>(prim);
    PrimType type;
    // The type is read from the first bytes, before the struct is known, so each primitive must
    // begin with it.
    memcpy(&type, p, sizeof type);
    const PrimDesc *d = find(cls, type);
    // Used for undescribed primitives alone. The longest name in kDmNames has 32 characters, which
    // fits with room to spare, and snprintf would cut a longer one short.
    char head[64];
    std::string line = queue;
    if (!d) {
        // kDmNames is consulted for CLASS_DM alone, as the same number in another class is a
        // different primitive. Those are written as Prim0xTTTT with their class, which makes the
        // line unambiguous.
        const char *name = cls == CLASS_DM ? name_of(type) : nullptr;
        if (name)
            snprintf(head, sizeof head, " %s", name);
        else
            snprintf(head, sizeof head, " %s0x%04X class=0x%04X", cls == CLASS_DM ? "Dm" : "Prim", type, cls);
        // Without a row the real size is not known, so just the common head is dumped; reading
        // more could run past the end of a small primitive.
        return line + head + " hex=" + hex(p, sizeof(PrimHeader));
    }
    line += " ";
    line += d->name;
    for (const Field &f : d->fields) {
        // The first null name marks the end of the used slots. A row that fills all
        // STANDIN_FIELDS_MAX slots has none and ends with the array.
        if (!f.name)
            break;
        line += " ";
        line += f.name;
        line += "=";
        line += value_of(p, f);
    }
    // Dumps the full struct, with padding and pointer values as they lie in memory. Pointers can
    // differ from run to run, so compare two records by their name=value fields where a primitive
    // carries pointers.
    return line + " hex=" + hex(p, d->size);
}

// The text is built before the lock is taken, on the calling thread. Call it before the primitive
// is freed or its payload is handed on, because pointer fields are followed here.
void standinRecordPrim(const char *queue, MsgClass cls, const void *prim)
{
    write_line(standinPrimText(queue, cls, prim));
}

// Writes the line as given; write_line adds the newline, so the caller should not.
void standinRecordLine(const std::string &line)
{
    write_line(line);
}

// The leading hash sets notes apart from primitive lines, which begin with a queue name.
void standinRecordText(const std::string &line)
{
    write_line("# " + line);
}

// Gives two lowercase digits per byte with nothing between them. With n of 0 it returns an empty
// string and does not read p.
std::string standinHex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // High half first: for 0x3A the shift gives 3 and the mask on the next line gives 10, so
        // the text is 3a.
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Writes the address with its most significant byte first, the form standinAddrParse reads back. A
// nap of 0x00AA, uap of 0x01 and lap of 0x010042 become 00:AA:01:01:00:42.
std::string standinAddrText(const BdAddr &a)
{
    // The text is 17 characters plus the terminator; the masks keep each part to two digits.
    char buf[24];
    snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", (a.nap >> 8) & 0xFF, a.nap & 0xFF, a.uap,
             (a.lap >> 16) & 0xFF, (a.lap >> 8) & 0xFF, a.lap & 0xFF);
    return buf;
}

// Reads an address in either letter case. On failure it returns false and leaves *out as it was.
bool standinAddrParse(const std::string &text, BdAddr *out)
{
    unsigned b[6];
    char tail;
    // Two tests work together. The length refuses shortened forms such as 0:AA:01:01:00:42, which
    // %2x alone would accept. The extra %c refuses 0:AA:01:01:00:42x, which has 17 characters but
    // converts seven items instead of six.
    if (text.size() != 17 || sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                                    &b[5], &tail) != 6)
        return false;
    deviceAddrZero(out);
    // The first two bytes form the 16-bit nap, so 00:AA gives 0x00AA.
    out->nap = (uint16_t)(b[0] << 8 | b[1]);
    out->uap = (uint8_t)b[2];
    // The last three bytes form the 24-bit lap: 01:00:42 gives 0x010042.
    out->lap = b[3] << 16 | b[4] << 8 | b[5];
    return true;
}
