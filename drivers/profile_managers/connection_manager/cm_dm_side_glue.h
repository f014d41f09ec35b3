// The device-manager side's handlers as entries of the connection
// manager's tables: each takes cmData, builds the core view and calls the
// handler with the message in recvMsgP.
#pragma once

#include "drivers/profile_managers/connection_manager/cm_data.h"

// Requests (DM-locked unless noted).
void cmChangeLocalNameReqEntry(CmData *cm);       // 0
void cmReadRemoteNameReqEntry(CmData *cm);        // 1
void cmWriteScanEnableReqEntry(CmData *cm);       // 8
void cmReadLocalBdAddrReqEntry(CmData *cm);       // 23
void cmReadLocalNameReqEntry(CmData *cm);         // 25
void cmSetScanModeReqEntry(CmData *cm);           // 27
void cmSetScanParameterReqEntry(CmData *cm);      // 29
void cmWriteClassOfDeviceReqEntry(CmData *cm);    // 34
void cmReadRemoteVersionReqEntry(CmData *cm);     // 44
void cmReadIacLapReqEntry(CmData *cm);            // 49
void cmWriteIacLapReqEntry(CmData *cm);           // 50
void cmDmAclParamsCacheReqEntry(CmData *cm);      // 51
void cmDmClockOffsetCacheReqEntry(CmData *cm);    // 52
void cmReadLinkStatusReqEntry(CmData *cm);        // 53
void cmWriteEirReqEntry(CmData *cm);              // 69
void cmRestoreClassOfDeviceReqEntry(CmData *cm);  // 71
void cmInquiryStartReqEntry(CmData *cm);          // 113, no lock
void cmInquiryCancelReqEntry(CmData *cm);         // 114, no lock
void cmCancelReadRemoteNameReqEntry(CmData *cm);  // 138, no lock
void cmAclDetachObserveReqEntry(CmData *cm);      // 151
void cmAclDetachReqEntry(CmData *cm);             // 152
void cmAclDetachExtReqEntry(CmData *cm);          // 153

// Device-manager primitives.
void cmDmInquiryCancelCfmEntry(CmData *cm);
void cmDmInquiryResultEntry(CmData *cm);
void cmDmInquiryCfmEntry(CmData *cm);
void cmDmRemoteNameCfmEntry(CmData *cm);
void cmDmReadRemoteVersionCfmEntry(CmData *cm);
void cmDmReadClockOffsetCfmEntry(CmData *cm);
void cmDmChangeLocalNameCfmEntry(CmData *cm);
void cmDmWriteClassOfDeviceCfmEntry(CmData *cm);
void cmDmReadNumSupportedIacCfmEntry(CmData *cm);
void cmDmReadCurrentIacLapCfmEntry(CmData *cm);
void cmDmWriteCurrentIacLapCfmEntry(CmData *cm);
void cmDmReadBdAddrCfmEntry(CmData *cm);
void cmDmWriteCachedPageModeCfmEntry(CmData *cm);
void cmDmWriteCachedClockOffsetCfmEntry(CmData *cm);
void cmDmClearParamCacheCfmEntry(CmData *cm);
// The ACL record's mode and interval from DmModeChangeInd.
void cmDmModeChangeIndEntry(CmData *cm);
// ACL up and down (before the broadcast).
void cmDmAclUpEntry(CmData *cm);
void cmDmAclDownEntry(CmData *cm);
