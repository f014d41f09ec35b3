// The scan-enable step: class of device first, then the scan value; a
// failed write by the connection manager's own request is repeated (without
// limit during start-up, else up to ten times in all).
#include "drivers/profile_managers/connection_manager/cm_scan.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_scan_iac.h"
#include "drivers/profile_managers/connection_manager/cm_link_status_maps.h"
#include "stack/dm/dm_lib.h"

namespace {

// Brings the controller's scan setting in line with what users and waiting channels want, in two
// confirmed writes: class of device, then scan enable. cmScanEnableStep starts the sequence,
// cmWriteClassOfDeviceCfmHandler moves it to the scan value, and complete ends it by telling the
// side named in scanKind. Values sent are held as pending and count as in effect only after a
// successful confirm. Class-of-device requests share the same write and confirm, told apart by
// codKind.
constexpr uint8_t SCAN_INQUIRY = 0x01;
constexpr uint8_t SCAN_PAGE = 0x02;

void writeScan(CmDmSide *d, uint8_t value)
{
    d->scan.scanPending = value;
    dmSendWriteScanEnableReq(value);
}

// Step 2: the value computed afresh; nothing to write completes at once.
CmScanOutcome scanValueStep(CmDmSide *d, const CmDmSideCore &core);

// Ends the step for the kind that asked. The locks are handled differently per kind, so a new kind
// needs its own decision here.
CmScanOutcome complete(CmDmSide *d, const CmDmSideCore &core, uint8_t status)
{
    uint8_t kind = d->scan.scanKind;
    if (kind == CM_KIND_L2CA) {
        cmL2caScanEnableDone(cmData, status);
        cmDmLockRelease();
        return CM_SCAN_ANSWERED;
    }
    // Without cmData a BNEP kind drops to the general branch below, which releases both locks.
    if (kind == CM_KIND_BNEP && cmData) {
        // The BNEP side ends the accept or its withdrawal itself.
        cmWriteScanEnableBnepCompleteHandler(cmData, status);
        return CM_SCAN_ANSWERED;
    }
    if (kind != CM_KIND_CM) {
        // The channel sides' continuations end their own exchanges; without
        // one the locks are given back.
        if (kind == CM_KIND_RFC)
            cmRfcScanEnableDone(cmData, status);
        else if (kind <= CM_KIND_BNEP)
            cmServiceLockRelease();
        cmDmLockRelease();
        return CM_SCAN_ANSWERED;
    }
    if (status != 0) {
        // During start-up the write is repeated for as long as it fails, with the value computed
        // anew each time.
        if (core.startingUp) {
            writeScan(d, cmScanEnableCompute(d, core));
            return CM_SCAN_ONGOING;
        }
        // The count before the increment is compared, so a limit of N allows N repeats after the
        // first failure. It stops at 255, since a wrap to 0 would open a new round of repeats.
        uint8_t tries = d->scan.retryCounter;
        if (tries < 0xFF)
            d->scan.retryCounter++;
        if (tries < CM_SCAN_RETRY_MAX) {
            writeScan(d, cmScanEnableCompute(d, core));
            return CM_SCAN_ONGOING;
        }
        cmResultCfmSend(d->requester, CM_WRITE_SCAN_ENABLE_CFM, cmHciStatusMap(1, status));
        cmDmLockRelease();
        return CM_SCAN_ANSWERED;
    }
    if (core.startingUp)
        return CM_SCAN_STARTUP_DONE;
    cmResultCfmSend(d->requester, CM_WRITE_SCAN_ENABLE_CFM, CM_RESULT_SUCCESS);
    cmDmLockRelease();
    return CM_SCAN_ANSWERED;
}

CmScanOutcome scanValueStep(CmDmSide *d, const CmDmSideCore &core)
{
    uint8_t value = cmScanEnableCompute(d, core);
    // The controller already has this value, so the requester is answered as after a successful
    // write.
    if (value == d->scan.scanInEffect)
        return complete(d, core, 0);
    writeScan(d, value);
    return CM_SCAN_ONGOING;
}

void writeClass(CmDmSide *d)
{
    d->scan.codPending = CM_CLASS_OF_DEVICE;
    dmSendWriteClassOfDeviceReq(CM_CLASS_OF_DEVICE);
}

// Writes the fixed class, not the requested one, which the callers only store. If the fixed class
// is already in place, success is confirmed without a write.
void classRequest(CmDmSide *d, uint8_t kind, QueueId queue)
{
    d->requester = queue;
    d->scan.codKind = kind;
    if (d->scan.codWritten == CM_CLASS_OF_DEVICE) {
        cmResultCfmSend(queue, kind == CM_COD_KIND_WRITE ? CM_WRITE_CLASS_OF_DEVICE_CFM : CM_RESTORE_CLASS_OF_DEVICE_CFM,
                        CM_RESULT_SUCCESS);
        d->scan.codKind = CM_COD_KIND_NONE;
        cmDmLockRelease();
        return;
    }
    writeClass(d);
}

} // namespace

void cmScanEnableReqSend(uint8_t kind)
{
    CmWriteScanEnableReq *p = static_cast<CmWriteScanEnableReq *>(sched_zalloc(sizeof(CmWriteScanEnableReq)));
    p->type = CM_WRITE_SCAN_ENABLE_REQ;
    p->kind = kind;
    sched_post_message(cmQueue, CM_PRIM, p);
}

// With inquiry scan on and a channel waiting the result is 1 | 2 = 3. pageScanOff outweighs both
// the holder and the waiting channels, which leaves 1.
uint8_t cmScanEnableCompute(const CmDmSide *d, const CmDmSideCore &core)
{
    uint8_t value = d->scan.inquiryScanOff ? 0 : SCAN_INQUIRY;
    if (!d->scan.pageScanOff && (d->scan.pageScanHolder != QUEUE_ID_NONE || core.channelsWaiting))
        value |= SCAN_PAGE;
    return value;
}

CmScanOutcome cmScanEnableStep(CmDmSide *d, const CmDmSideCore &core, uint8_t kind)
{
    // Kept for complete, which runs only after one or two confirms.
    d->scan.scanKind = kind;
    if (d->scan.codWritten != CM_CLASS_OF_DEVICE) {
        // Marks the coming class confirm as part of a scan step; without it the scan value would
        // not follow.
        d->scan.stepRunning = 1;
        writeClass(d);
        return CM_SCAN_ONGOING;
    }
    return scanValueStep(d, core);
}

void cmWriteScanEnableReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmWriteScanEnableReq *req)
{
    cmScanEnableStep(d, core, req->kind);
}

void cmSetScanModeReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmSetScanModeReq *req)
{
    d->requester = req->queueId;
    // Gives the new request its full number of repeats.
    d->scan.retryCounter = 0;
    d->scan.inquiryScanOff = req->inquiryScanOff;
    d->scan.pageScanOff = req->pageScanOff;
    cmScanEnableStep(d, core, CM_KIND_CM);
}

void cmSetScanParameterReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmSetScanParameterReq *req)
{
    d->requester = req->queueId;
    // There is a single holder: a newer request replaces it, and a hold of 0 clears it whichever
    // queue sent it.
    d->scan.pageScanHolder = req->hold ? req->queueId : QUEUE_ID_NONE;
    cmScanEnableStep(d, core, CM_KIND_CM);
}

void cmWriteClassOfDeviceReqHandler(CmDmSide *d, const CmDmSideCore &, const CmWriteClassOfDeviceReq *req)
{
    d->scan.codValues[0] = req->classOfDevice;
    classRequest(d, CM_COD_KIND_WRITE, req->queueId);
}

void cmRestoreClassOfDeviceReqHandler(CmDmSide *d, const CmDmSideCore &, const CmRestoreClassOfDeviceReq *req)
{
    d->scan.codValues[0] = req->classOfDevice[0];
    d->scan.codValues[1] = req->classOfDevice[1];
    classRequest(d, CM_COD_KIND_RESTORE, req->queueId);
}

// One confirm serves three users, tried in order: a class request, an access-code write waiting
// for its class, then a scan step.
CmScanOutcome cmWriteClassOfDeviceCfmHandler(CmDmSide *d, const CmDmSideCore &core, uint8_t status)
{
    if (status == 0)
        d->scan.codWritten = d->scan.codPending;
    if (d->scan.codKind != CM_COD_KIND_NONE) {
        PrimType type = d->scan.codKind == CM_COD_KIND_WRITE ? CM_WRITE_CLASS_OF_DEVICE_CFM
                                                             : CM_RESTORE_CLASS_OF_DEVICE_CFM;
        cmResultCfmSend(d->requester, type, cmHciStatusMap(1, status));
        d->scan.codKind = CM_COD_KIND_NONE;
        cmDmLockRelease();
        return CM_SCAN_ANSWERED;
    }
    if (cmIacClassWritten(d, status))
        return CM_SCAN_ANSWERED;
    if (!d->scan.stepRunning)
        return CM_SCAN_ANSWERED;
    // The scan value follows even when the class write failed; codWritten is then unchanged, so
    // the next step tries the class again.
    d->scan.stepRunning = 0;
    return scanValueStep(d, core);
}

CmScanOutcome cmWriteScanEnableCfmHandler(CmDmSide *d, const CmDmSideCore &core, uint8_t status)
{
    // After a failure the old value stays in effect, and complete decides on a repeat.
    if (status == 0)
        d->scan.scanInEffect = d->scan.scanPending;
    return complete(d, core, status);
}
