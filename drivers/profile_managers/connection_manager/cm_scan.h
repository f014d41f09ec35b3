// Discoverable and connectable: the scan enable computed from the users'
// wishes and the waiting channels, written after the fixed class of device,
// and the class-of-device requests (their value is only kept).
#pragma once

#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"

// 8 CM_WRITE_SCAN_ENABLE_REQ: posted by the channel sides with their kind.
struct CmWriteScanEnableReq {
    PrimType type;
    uint8_t kind;
};
// 29 CM_SET_SCAN_PARAMETER_REQ: a non-zero hold keeps page scan on for the requester.
struct CmSetScanParameterReq {
    PrimType type;
    uint16_t queueId;
    uint8_t hold;
};
// 34 CM_WRITE_CLASS_OF_DEVICE_REQ and 71 CM_RESTORE_CLASS_OF_DEVICE_REQ.
struct CmWriteClassOfDeviceReq {
    PrimType type;
    uint16_t queueId;
    uint32_t classOfDevice;
};
struct CmRestoreClassOfDeviceReq {
    PrimType type;
    uint16_t queueId;
    uint32_t classOfDevice[2];
};

// What became of a scan-enable completion, for the caller.
enum CmScanOutcome {
    CM_SCAN_ONGOING,        // a controller write is outstanding
    CM_SCAN_ANSWERED,       // answered and released
    CM_SCAN_STARTUP_DONE,   // start-up's write succeeded: RfcInitReq goes next, the DM lock stays held
};

// Posts CM_WRITE_SCAN_ENABLE_REQ with the kind to cmQueue.
void cmScanEnableReqSend(uint8_t kind);
// Bit 0 inquiry scan, bit 1 page scan.
uint8_t cmScanEnableCompute(const CmDmSide *d, const CmDmSideCore &core);
// The scan-enable step for a requester kind (class of device first).
CmScanOutcome cmScanEnableStep(CmDmSide *d, const CmDmSideCore &core, uint8_t kind);

void cmWriteScanEnableReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmWriteScanEnableReq *req);
void cmSetScanModeReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmSetScanModeReq *req);
void cmSetScanParameterReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmSetScanParameterReq *req);
void cmWriteClassOfDeviceReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmWriteClassOfDeviceReq *req);
void cmRestoreClassOfDeviceReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmRestoreClassOfDeviceReq *req);

// DmWriteClassOfDeviceCfm and DmWriteScanEnableCfm outside test mode.
CmScanOutcome cmWriteClassOfDeviceCfmHandler(CmDmSide *d, const CmDmSideCore &core, uint8_t status);
CmScanOutcome cmWriteScanEnableCfmHandler(CmDmSide *d, const CmDmSideCore &core, uint8_t status);
