// The CM's dispatch tables: one entry per request type. Entries 0-73 take
// the DM lock and 74-110 the service lock before their handler runs; the
// rest run at once.
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_dm_side_glue.h"
#include "drivers/profile_managers/connection_manager/cm_events.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_subrating.h"
#include "drivers/profile_managers/connection_manager/cm_sdc.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"
#include "drivers/profile_managers/connection_manager/cm_security.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "drivers/profile_managers/connection_manager/cm_vendor.h"

// Routes a request by using its type as an index. Types under a lock take two steps: 20 goes to
// cmDmLockEnter and then to cmWriteLinkPolicyReqHandler in cmDmLockTable, while 90 goes to
// cmServiceLockEnter and then to entry 90 - 74 = 16 of cmServiceLockTable. Cancels such as 134,
// 136 and 149 run at once because the connect they are meant for holds the service lock, and the
// unlock and restore requests 155-158 because waiting for a held lock would block its own release.
// Position alone decides: the numbers are just labels, and an entry left out shifts all that
// follow.
const CmHandlerFn cmDispatchTable[CM_REQ_COUNT] = {
    cmDmLockEnter, // 0
    cmDmLockEnter, // 1
    cmDmLockEnter, // 2
    cmDmLockEnter, // 3
    cmDmLockEnter, // 4
    cmDmLockEnter, // 5
    cmDmLockEnter, // 6
    cmDmLockEnter, // 7
    cmDmLockEnter, // 8
    cmDmLockEnter, // 9
    cmDmLockEnter, // 10
    cmDmLockEnter, // 11
    cmDmLockEnter, // 12
    cmDmLockEnter, // 13
    cmDmLockEnter, // 14
    cmDmLockEnter, // 15
    cmDmLockEnter, // 16
    cmDmLockEnter, // 17
    cmDmLockEnter, // 18
    cmDmLockEnter, // 19
    cmDmLockEnter, // 20
    cmDmLockEnter, // 21
    cmDmLockEnter, // 22
    cmDmLockEnter, // 23
    cmDmLockEnter, // 24
    cmDmLockEnter, // 25
    cmDmLockEnter, // 26
    cmDmLockEnter, // 27
    cmDmLockEnter, // 28
    cmDmLockEnter, // 29
    cmDmLockEnter, // 30
    cmDmLockEnter, // 31
    cmDmLockEnter, // 32
    cmDmLockEnter, // 33
    cmDmLockEnter, // 34
    cmDmLockEnter, // 35
    cmDmLockEnter, // 36
    cmDmLockEnter, // 37
    cmDmLockEnter, // 38
    cmDmLockEnter, // 39
    cmDmLockEnter, // 40
    cmDmLockEnter, // 41
    cmDmLockEnter, // 42
    cmDmLockEnter, // 43
    cmDmLockEnter, // 44
    cmDmLockEnter, // 45
    cmDmLockEnter, // 46
    cmDmLockEnter, // 47
    cmDmLockEnter, // 48
    cmDmLockEnter, // 49
    cmDmLockEnter, // 50
    cmDmLockEnter, // 51
    cmDmLockEnter, // 52
    cmDmLockEnter, // 53
    cmDmLockEnter, // 54
    cmDmLockEnter, // 55
    cmDmLockEnter, // 56
    cmDmLockEnter, // 57
    cmDmLockEnter, // 58
    cmDmLockEnter, // 59
    cmDmLockEnter, // 60
    cmDmLockEnter, // 61
    cmDmLockEnter, // 62
    cmDmLockEnter, // 63
    cmDmLockEnter, // 64
    cmDmLockEnter, // 65
    cmDmLockEnter, // 66
    cmDmLockEnter, // 67
    cmDmLockEnter, // 68
    cmDmLockEnter, // 69
    cmDmLockEnter, // 70
    cmDmLockEnter, // 71
    cmDmLockEnter, // 72
    cmDmLockEnter, // 73
    cmServiceLockEnter, // 74
    cmServiceLockEnter, // 75
    cmServiceLockEnter, // 76
    cmServiceLockEnter, // 77
    cmServiceLockEnter, // 78
    cmServiceLockEnter, // 79
    cmServiceLockEnter, // 80
    cmServiceLockEnter, // 81
    cmServiceLockEnter, // 82
    cmServiceLockEnter, // 83
    cmServiceLockEnter, // 84
    cmServiceLockEnter, // 85
    cmServiceLockEnter, // 86
    cmServiceLockEnter, // 87
    cmServiceLockEnter, // 88
    cmServiceLockEnter, // 89
    cmServiceLockEnter, // 90
    cmServiceLockEnter, // 91
    cmServiceLockEnter, // 92
    cmServiceLockEnter, // 93
    cmServiceLockEnter, // 94
    cmServiceLockEnter, // 95
    cmServiceLockEnter, // 96
    cmServiceLockEnter, // 97
    cmServiceLockEnter, // 98
    cmServiceLockEnter, // 99
    cmServiceLockEnter, // 100
    cmServiceLockEnter, // 101
    cmServiceLockEnter, // 102
    cmServiceLockEnter, // 103
    cmServiceLockEnter, // 104
    cmServiceLockEnter, // 105
    cmServiceLockEnter, // 106
    cmServiceLockEnter, // 107
    cmServiceLockEnter, // 108
    cmServiceLockEnter, // 109
    cmServiceLockEnter, // 110
    cmVendorCommandReqHandler, // 111
    cmVendorCh2ReqHandler, // 112
    cmInquiryStartReqEntry, // 113
    cmInquiryCancelReqEntry, // 114
    cmRfcScoAcceptPrepareReqHandler, // 115
    cmRfcScoAcceptCancelReqHandler, // 116
    cmL2caScoAcceptPrepareReqHandler, // 117
    cmL2caScoAcceptCancelReqHandler, // 118
    cmL2caDataReqHandler, // 119
    cmSmLinkKeyRequestResHandler, // 120
    cmSmAuthoriseResHandler, // 121
    cmSmPinRequestResHandler, // 122
    cmFreeServerChannelReqHandler, // 123
    cmDataReqHandler, // 124
    cmDataResHandler, // 125
    cmControlReqHandler, // 126
    cmPortnegResHandler, // 127
    cmBnepDataReqHandler, // 128
    cmBnepDataAltReqHandler, // 129
    cmBnepControlReqHandler, // 130
    cmSdcCancelSearchReqHandler, // 131
    cmSdcAttrReqHandler, // 132
    cmSdcCloseReqHandler, // 133
    cmCancelConnectReqHandler, // 134
    cmSmCancelConnectReqHandler, // 135
    cmL2caCancelConnectReqHandler, // 136
    cmScoPreferenceReqHandler, // 137
    cmCancelReadRemoteNameReqEntry, // 138
    cmSmCancelBondingReqHandler, // 139
    cmSmIoCapabilityResHandler, // 140
    cmSmIoCapabilityNegResHandler, // 141
    cmSmUserConfirmResHandler, // 142
    cmSmUserConfirmNegResHandler, // 143
    cmSmUserPasskeyResHandler, // 144
    cmSmUserPasskeyNegResHandler, // 145
    cmSmLinkKeyResHandler, // 146
    cmSmKeypressNotificationReqHandler, // 147
    cmSmRepairResHandler, // 148
    cmBnepCancelConnectReqHandler, // 149
    cmScoPolicyReqHandler, // 150
    cmAclDetachObserveReqEntry, // 151
    cmAclDetachReqEntry, // 152
    cmAclDetachExtReqEntry, // 153
    cmSubscribeEventsHandler, // 154
    cmVendorUnlockHandler, // 155
    cmVendorCh2UnlockHandler, // 156
    cmServiceRestoreHandler, // 157
    cmDmRestoreHandler, // 158
};

// Indexed by the request type itself, as the DM-locked types begin at 0. The handler runs with the
// DM lock held, so each way through the request, failures included, has to end in a release, or
// later DM requests stay in the save queue. Types 45-48 share one handler, as do 60-62, so these
// must read the type from the message to tell the requests apart. A missing entry at the end would
// compile and leave a null pointer, while an extra one is a compile error. The extern declaration
// in cm_data.h gives this const table external linkage; without it the table would be local to its
// source file.
const CmHandlerFn cmDmLockTable[CM_DM_LOCK_LAST + 1] = {
    cmChangeLocalNameReqEntry, // 0
    cmReadRemoteNameReqEntry, // 1
    cmRfcScoConnectReqHandler, // 2
    cmRfcScoAcceptConnectReqHandler, // 3
    cmRfcScoDisconnectReqHandler, // 4
    cmL2caScoConnectReqHandler, // 5
    cmL2caScoAcceptConnectReqHandler, // 6
    cmL2caScoDisconnectReqHandler, // 7
    cmWriteScanEnableReqEntry, // 8
    cmDmModeChangeReqHandler, // 9
    cmDeleteStoredLinkKeyReqHandler, // 10
    cmSmRemoveDeviceReqHandler, // 11
    cmSmSetSecurityModeReqHandler, // 12
    cmAclOpenReqHandler, // 13
    cmSmAuthenticateReqHandler, // 14
    cmSmEncryptReqHandler, // 15
    cmAclCloseReqHandler, // 16
    cmSmInitReqHandler, // 17
    cmSmUnregisterReqHandler, // 18
    cmSmRegisterReqHandler, // 19
    cmWriteLinkPolicyReqHandler, // 20
    cmSwitchRoleReqHandler, // 21
    cmRoleDiscoveryReqHandler, // 22
    cmReadLocalBdAddrReqEntry, // 23
    cmWriteLinkSupervisionTimeoutReqHandler, // 24
    cmReadLocalNameReqEntry, // 25
    cmEnableDutModeReqHandler, // 26
    cmSetScanModeReqEntry, // 27
    cmReadScanEnableReqHandler, // 28
    cmSetScanParameterReqEntry, // 29
    cmWritePageTimeoutReqHandler, // 30
    cmReadTxPowerLevelReqHandler, // 31
    cmReadLinkQualityReqHandler, // 32
    cmReadRssiReqHandler, // 33
    cmWriteClassOfDeviceReqEntry, // 34
    cmReadClassOfDeviceReqHandler, // 35
    cmReadRemoteExtFeaturesReqHandler, // 36
    cmSetAfhChannelClassReqHandler, // 37
    cmReadAfhAssessmentModeReqHandler, // 38
    cmWriteAfhAssessmentModeReqHandler, // 39
    cmReadLocalExtFeaturesReqHandler, // 40
    cmReadAfhChannelMapReqHandler, // 41
    cmReadClockReqHandler, // 42
    cmReadLocalVersionReqHandler, // 43
    cmReadRemoteVersionReqEntry, // 44
    cmEventFilterReqHandler, // 45
    cmEventFilterReqHandler, // 46
    cmEventFilterReqHandler, // 47
    cmEventFilterReqHandler, // 48
    cmReadIacLapReqEntry, // 49
    cmWriteIacLapReqEntry, // 50
    cmDmAclParamsCacheReqEntry, // 51
    cmDmClockOffsetCacheReqEntry, // 52
    cmReadLinkStatusReqEntry, // 53
    cmRfcScoRenegotiateReqHandler, // 54
    cmL2caScoRenegotiateReqHandler, // 55
    cmWritePageScanActivityReqHandler, // 56
    cmWritePageScanTypeReqHandler, // 57
    cmWriteInquiryScanActivityReqHandler, // 58
    cmWriteInquiryScanTypeReqHandler, // 59
    cmLinkSniffSubratingReqHandler, // 60
    cmLinkSniffSubratingReqHandler, // 61
    cmLinkSniffSubratingReqHandler, // 62
    cmSniffSubratingReqHandler, // 63
    cmSmRebondReqHandler, // 64
    cmSmSspConfigReqHandler, // 65
    cmReadLocalOobDataReqHandler, // 66
    cmSmReadDeviceReqHandler, // 67
    cmDmConfigReqHandler, // 68
    cmWriteEirReqEntry, // 69
    cmWriteAutoFlushTimeoutReqHandler, // 70
    cmRestoreClassOfDeviceReqEntry, // 71
    cmReadFailedContactCounterReqHandler, // 72
    cmReadRemoteFeaturesReqHandler, // 73
};

// Indexed by the type minus CM_SERVICE_LOCK_FIRST, so type 74 is entry 0 and type 110 is entry 36,
// the last of 37. Using the bare type would read past the end. The service lock stays held after a
// handler returns if the request still waits for an answer from the stack; for the BNEP accept,
// type 90, cmBnepConnectAcceptCfmSend releases it. The searches 95-101 share a handler, as do the
// channel flag requests 108 and 109, whose type is kept in l2caVar.flagType while they run. A new
// type here needs a matching cmServiceLockEnter entry in cmDispatchTable.
const CmHandlerFn cmServiceLockTable[CM_SERVICE_LOCK_LAST - CM_SERVICE_LOCK_FIRST + 1] = {
    cmRegisterReqHandler, // 74
    cmConnectReqHandler, // 75
    cmConnectAbleReqHandler, // 76
    cmCancelConnectAbleReqHandler, // 77
    cmReleaseReqHandler, // 78
    cmUnregisterReqHandler, // 79
    cmRfcModeChangeReqHandler, // 80
    cmConnectExtReqHandler, // 81
    cmL2caRegisterReqHandler, // 82
    cmL2caConnectReqHandler, // 83
    cmL2caConnectAbleReqHandler, // 84
    cmL2caCancelConnectAbleReqHandler, // 85
    cmL2caReleaseReqHandler, // 86
    cmL2caModeChangeReqHandler, // 87
    cmBnepRegisterReqHandler, // 88
    cmBnepConnectReqHandler, // 89
    cmBnepConnectAcceptReqHandler, // 90
    cmBnepCancelConnectAcceptReqHandler, // 91
    cmBnepModeChangeReqHandler, // 92
    cmBnepSetRoleReqHandler, // 93
    cmBnepDisconnectReqHandler, // 94
    cmSdcSearchReqHandler, // 95
    cmSdcSearchReqHandler, // 96
    cmSdcSearchReqHandler, // 97
    cmSdcSearchReqHandler, // 98
    cmSdcSearchReqHandler, // 99
    cmSdcSearchReqHandler, // 100
    cmSdcSearchReqHandler, // 101
    cmSdcReleaseReqHandler, // 102
    cmSdsRegisterReqHandler, // 103
    cmSdsUnregisterReqHandler, // 104
    cmSetRoleReqHandler, // 105
    cmWriteLinkPolicySettingsReqHandler, // 106
    cmReadLinkPolicySettingsReqHandler, // 107
    cmL2caChannelFlagReqHandler, // 108
    cmL2caChannelFlagReqHandler, // 109
    cmSetLinkSupervisionTimeoutReqHandler, // 110
};
