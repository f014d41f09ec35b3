// Controller settings served under the DM lock: pass-through reads and
// writes, event filters, AFH classification, remote features, the
// device-under-test mode, and the start-up configuration steps.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_data.h"

// ---- requests (fields after the type) ----------------------------------------------
struct CmWritePageTimeoutReq { PrimType type; uint16_t queueId; uint16_t timeout; };
struct CmAddrLevelReq { PrimType type; uint16_t queueId; BdAddr addr; uint8_t level; };           // 31
struct CmReadRemoteExtFeaturesReq { PrimType type; uint16_t queueId; uint8_t page; BdAddr addr; }; // 36
struct CmSetAfhChannelClassReq { PrimType type; uint16_t queueId; uint8_t map[10]; };             // 37
struct CmQueueU8Req { PrimType type; uint16_t queueId; uint8_t value; };       // 39, 40, 48, 57, 59
struct CmReadClockReq { PrimType type; uint16_t queueId; uint8_t which; BdAddr addr; };           // 42
struct CmEventFilterAddressReq { PrimType type; uint16_t queueId; uint8_t inquiry; uint8_t autoAccept; BdAddr addr; };
struct CmEventFilterCodReq {
    PrimType type;
    uint16_t queueId;
    uint8_t inquiry;
    uint8_t autoAccept;
    uint32_t cod;
    uint32_t mask;
};
struct CmScanActivityReq { PrimType type; uint16_t queueId; uint16_t interval; uint16_t window; }; // 56, 58
struct CmWriteAutoFlushTimeoutReq { PrimType type; BdAddr addr; uint16_t timeout; };              // 70
struct CmReadFailedContactCounterReq { PrimType type; BdAddr addr; uint16_t queueId; };           // 72

// ---- answers ---------------------------------------------------------------------
// CmResultCfm (one result byte): cm_dm_side.h
struct CmAddrValueCfm { PrimType type; BdAddr addr; uint8_t result; uint8_t value; };  // 0x8032-0x8034
struct CmReadClassOfDeviceCfm { PrimType type; uint8_t result; uint32_t cod; };
struct CmReadLocalVersionCfm { PrimType type; uint8_t version; };
struct CmReadScanEnableCfm { PrimType type; uint8_t result; uint8_t scanEnable; };
struct CmReadRemoteFeaturesCfm {
    PrimType type;
    uint8_t result;
    uint8_t page;
    uint8_t maxPage;
    uint8_t features[8];
    BdAddr addr;
};
struct CmReadAfhAssessmentModeCfm { PrimType type; uint8_t mode; uint8_t result; };
struct CmReadLocalExtFeaturesCfm { PrimType type; uint8_t result; uint8_t page; uint8_t maxPage; uint8_t features[8]; };
struct CmReadAfhChannelMapCfm { PrimType type; uint8_t result; uint8_t mode; uint8_t map[10]; BdAddr addr; };
struct CmReadClockCfm { PrimType type; uint8_t result; BdAddr addr; uint32_t clock; uint16_t accuracy; };
struct CmEnableDutModeCfm { PrimType type; uint8_t result; uint8_t step; };
struct CmReadFailedContactCounterCfm { PrimType type; BdAddr addr; uint8_t result; uint16_t counter; };

struct CmAfhEntry {
    uint16_t queue;
    uint8_t map[10];
    CmAfhEntry *next;
};

// Key of the controller's event-filter count in its key store.
#define CM_FILTER_COUNT_KEY 0x00F4
#define CM_STARTUP_GUARD_US 2000000u

// Start-up steps; a confirmation is taken only in its own step.
enum : uint8_t {
    CM_SU_NONE = 0,
    CM_SU_PAGE_TIMEOUT,
    CM_SU_PAGE_SCAN_ACTIVITY,
    CM_SU_INQUIRY_SCAN_TYPE,
    CM_SU_INQUIRY_MODE,
    CM_SU_BT_VERSION,
    CM_SU_PAGE_SCAN_TYPE,
    CM_SU_LOCAL_NAME,
    CM_SU_INQUIRY_SCAN_ACTIVITY,
    CM_SU_VOICE_SETTING,
    CM_SU_SCAN_ENABLE,
};

// ---- request handlers (DM lock) -----------------------------------------------------
void cmEnableDutModeReqHandler(CmData *cm);          // 26
void cmReadScanEnableReqHandler(CmData *cm);         // 28
void cmWritePageTimeoutReqHandler(CmData *cm);       // 30
void cmReadTxPowerLevelReqHandler(CmData *cm);       // 31
void cmReadLinkQualityReqHandler(CmData *cm);        // 32
void cmReadRssiReqHandler(CmData *cm);               // 33
void cmReadClassOfDeviceReqHandler(CmData *cm);      // 35
void cmReadRemoteExtFeaturesReqHandler(CmData *cm);  // 36
void cmSetAfhChannelClassReqHandler(CmData *cm);     // 37
void cmReadAfhAssessmentModeReqHandler(CmData *cm);  // 38
void cmWriteAfhAssessmentModeReqHandler(CmData *cm); // 39
void cmReadLocalExtFeaturesReqHandler(CmData *cm);   // 40
void cmReadAfhChannelMapReqHandler(CmData *cm);      // 41
void cmReadClockReqHandler(CmData *cm);              // 42
void cmReadLocalVersionReqHandler(CmData *cm);       // 43
void cmEventFilterReqHandler(CmData *cm);            // 45-48
void cmWritePageScanActivityReqHandler(CmData *cm);  // 56
void cmWritePageScanTypeReqHandler(CmData *cm);      // 57
void cmWriteInquiryScanActivityReqHandler(CmData *cm); // 58
void cmWriteInquiryScanTypeReqHandler(CmData *cm);   // 59
void cmWriteAutoFlushTimeoutReqHandler(CmData *cm);  // 70
void cmReadFailedContactCounterReqHandler(CmData *cm); // 72
void cmReadRemoteFeaturesReqHandler(CmData *cm);     // 73

// ---- device-manager answers -----------------------------------------------------------
void cmDmSettingsCfmHandler(CmData *cm);   // the pass-through answers, by DM type
void cmDmSetEventFilterCfmHandler(CmData *cm);
void cmDmEnableDutModeCfmHandler(CmData *cm);
void cmDmReadRemoteFeaturesCfmHandler(CmData *cm);
void cmDmReadRemoteExtFeaturesCfmHandler(CmData *cm);
void cmDmReadLocalFeaturesCfmHandler(CmData *cm);
// The answer to the scan-enable write of the test-mode sequence.
void cmDutScanEnableCfm(CmData *cm, uint8_t status);
// The event-filter count read through the CM's own vendor request.
void cmEventFilterCountCfm(CmData *cm, uint16_t status, uint16_t count);

// ---- start-up configuration ----------------------------------------------------------
// Confirmations of the configuration writes (also the answers to 30, 56-59).
void cmDmWritePageTimeoutCfmHandler(CmData *cm);
void cmDmWritePageScanActivityCfmHandler(CmData *cm);
void cmDmWriteInquiryScanTypeCfmHandler(CmData *cm);
void cmDmWriteInquiryModeCfmHandler(CmData *cm);
void cmDmSetBtVersionCfmHandler(CmData *cm);
void cmDmWritePageScanTypeCfmHandler(CmData *cm);
void cmDmWriteInquiryScanActivityCfmHandler(CmData *cm);
void cmDmWriteVoiceSettingCfmHandler(CmData *cm);
// Step 6 (inquiry scan activity): after the local name and extended inquiry
// response, or when a newer configuration step gave up.
void cmStartupInquiryScanActivity(CmData *cm);
// The scan-enable write of start-up ended; with success start-up goes on
// with RFCOMM.
void cmStartupScanEnableDone(CmData *cm, uint8_t status);
