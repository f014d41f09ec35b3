// Start-up configuration after the page-timeout write: scan activity and
// types, inquiry mode, the local name for the extended inquiry response,
// voice setting, then the scan enable. The DM lock stays held throughout.
// Outside start-up the same confirmations answer requests 30 and 56-59.
#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_numbered_status_maps.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "stack/dm/dm_lib.h"

namespace {

constexpr uint16_t kVoiceSetting = 0x0060; // 16-bit linear two's-complement input, CVSD air coding
// The value is 2048 slots of 0.625 ms, or 1.28 s. It is used for both interval and window when the
// controller refuses the configured pair; a window as long as its interval means the controller
// scans without a pause.
constexpr uint16_t kInquiryScanFallback = 0x0800;

bool in_startup(const CmData *cm)
{
    return cm->globalState == startup_s;
}

// Reads the status through the common head, so it may only be used while recvMsgP holds a
// confirmation that begins with DmStatusHead.
uint8_t status_of(const CmData *cm)
{
    return ((const DmStatusHead *)cm->recvMsgP)->status;
}

// The requester is read and the result posted while the lock is still held; the release comes last
// so that the answer belongs to the request that owned it.
void answer(CmData *cm, PrimType type, uint8_t result)
{
    CmResultCfm *cfm = (CmResultCfm *)sched_zalloc(sizeof(CmResultCfm));
    cfm->type = type;
    cfm->result = result;
    sched_post_message(cm->dmRequester, CM_PRIM, cfm);
    cmDmLockRelease();
}

// Outside start-up: the answer of the request that owns the lock.
void answer_request(CmData *cm, PrimType request, PrimType answerType, int map)
{
    // A confirmation that does not belong to the lock's owner is dropped. Otherwise it would
    // answer the wrong requester and release a lock that another request still needs.
    if (!cm->dmLockHeld || cm->dmLockOwner != request)
        return;
    // The map number decides how a failure is reported: status 18 gives 31 through map 3 (page
    // timeout) but 62 through map 4 (the scan settings).
    answer(cm, answerType, cmHciStatusMap(map, status_of(cm)));
}

// Start-up confirmations are accepted only when startupStep names their own step, so the step is
// set before the next request is sent. The page timeout confirmation also accepts CM_SU_NONE.
void step(CmData *cm, uint8_t s)
{
    cm->startupStep = s;
}

void guard_fired(uint16_t, void *)
{
    CmData *cm = cmData;
    // The flag decides, not the timer id: a firing that arrives after disarm_guard has cleared it
    // must not send start-up back to step 6.
    if (!cm || !cm->startupGuardArmed)
        return;
    cm->startupGuardArmed = 0;
    cm->startupGuard = TIMER_ID_NONE;
    DLOGE("%s error: no answer to the inquiry scan type\n", "cmStartupGuardTimeout");
    // Version 1 outlasts start-up. cmLinkSniffSubratingReqHandler also reads it and then writes no
    // sub-rating.
    cm->version = 1;
    cmStartupInquiryScanActivity(cm);
}

void disarm_guard(CmData *cm)
{
    // The guard is armed once, for the first request. The answer to the retry with 0 comes through
    // here again and finds nothing to cancel.
    if (!cm->startupGuardArmed)
        return;
    sched_cancel_timer(cm->startupGuard, nullptr, nullptr);
    cm->startupGuard = TIMER_ID_NONE;
    cm->startupGuardArmed = 0;
}

// A newer configuration write that failed twice: the controller is taken
// for an old one and start-up goes on with step 6.
void give_up(CmData *cm)
{
    // One retry flag serves the inquiry scan type, inquiry mode and page scan type steps, so each
    // way out of a step clears it for the next one.
    cm->startupRetry = 0;
    cm->version = 1;
    cmStartupInquiryScanActivity(cm);
}

void write_page_scan_type(CmData *cm, uint8_t value)
{
    step(cm, CM_SU_PAGE_SCAN_TYPE);
    dmSendWritePageScanTypeReq(value);
}

} // namespace

void cmDmWritePageTimeoutCfmHandler(CmData *cm)
{
    if (!in_startup(cm)) {
        answer_request(cm, CM_WRITE_PAGE_TIMEOUT_REQ, CM_WRITE_PAGE_TIMEOUT_CFM, 3);
        return;
    }
    // The status is not looked at: start-up goes on with the scan activity even if the page
    // timeout was refused. A confirmation arriving at a later step is dropped, so it cannot
    // restart the sequence.
    if (cm->startupStep != CM_SU_NONE && cm->startupStep != CM_SU_PAGE_TIMEOUT)
        return;
    step(cm, CM_SU_PAGE_SCAN_ACTIVITY);
    dmSendWritePageScanActivityReq(cm->pageScanInterval, cm->pageScanWindow);
}

void cmDmWritePageScanActivityCfmHandler(CmData *cm)
{
    if (!in_startup(cm)) {
        answer_request(cm, CM_WRITE_PAGE_SCAN_ACTIVITY_REQ, CM_WRITE_PAGE_SCAN_ACTIVITY_CFM, 4);
        return;
    }
    if (cm->startupStep != CM_SU_PAGE_SCAN_ACTIVITY)
        return;
    if (status_of(cm) != 0) {
        dmSendWritePageScanActivityReq(cm->pageScanInterval, cm->pageScanWindow);
        return;
    }
    // The version is the LMP version. Below 2 (Bluetooth 1.2) the controller has no scan types or
    // inquiry modes, so start-up jumps straight to step 6.
    if (cm->version < 2) {
        cmStartupInquiryScanActivity(cm);
        return;
    }
    step(cm, CM_SU_INQUIRY_SCAN_TYPE);
    // The guard is armed before the request goes out. If no answer comes, guard_fired treats the
    // controller as version 1 and start-up still moves on.
    cm->startupGuard = sched_add_timer(CM_STARTUP_GUARD_US, guard_fired, 0, nullptr);
    cm->startupGuardArmed = 1;
    dmSendWriteInquiryScanTypeReq(cm->inquiryScanType);
}

void cmDmWriteInquiryScanTypeCfmHandler(CmData *cm)
{
    if (!in_startup(cm)) {
        answer_request(cm, CM_WRITE_INQUIRY_SCAN_TYPE_REQ, CM_WRITE_INQUIRY_SCAN_TYPE_CFM, 4);
        return;
    }
    if (cm->startupStep != CM_SU_INQUIRY_SCAN_TYPE)
        return; // late, after the guard gave up
    disarm_guard(cm);
    // The first refusal asks for type 0, the standard scan, and the step stays the same so that
    // the answer returns here. A second refusal ends in give_up.
    if (status_of(cm) != 0) {
        if (!cm->startupRetry) {
            cm->startupRetry = 1;
            dmSendWriteInquiryScanTypeReq(0);
        } else {
            give_up(cm);
        }
        return;
    }
    cm->startupRetry = 0;
    step(cm, CM_SU_INQUIRY_MODE);
    // Mode 1 reports inquiry results with RSSI; mode 2 adds extended results, which need version 4
    // (Bluetooth 2.1). So version 3 asks for 1 and version 4 for 2, and a refusal falls back to
    // the plain mode 0.
    dmSendWriteInquiryModeReq(cm->version < 4 ? 1 : 2);
}

void cmDmWriteInquiryModeCfmHandler(CmData *cm)
{
    if (!in_startup(cm) || cm->startupStep != CM_SU_INQUIRY_MODE)
        return;
    if (status_of(cm) != 0) {
        if (!cm->startupRetry) {
            cm->startupRetry = 1;
            dmSendWriteInquiryModeReq(0);
        } else {
            give_up(cm);
        }
        return;
    }
    cm->startupRetry = 0;
    // Versions 2 and 3 have no extended inquiry response and go directly to the page scan type.
    // From version 4 the response is created and the Bluetooth version set first, and
    // cmDmSetBtVersionCfmHandler rejoins the path.
    if (cm->version < 4) {
        write_page_scan_type(cm, cm->pageScanType);
        return;
    }
    cmStartupEirCreate(cm);
    step(cm, CM_SU_BT_VERSION);
    dmSendSetBtVersionReq(2);
}

void cmDmSetBtVersionCfmHandler(CmData *cm)
{
    if (in_startup(cm) && cm->startupStep != CM_SU_BT_VERSION)
        return;
    write_page_scan_type(cm, cm->pageScanType);
}

void cmDmWritePageScanTypeCfmHandler(CmData *cm)
{
    if (!in_startup(cm)) {
        answer_request(cm, CM_WRITE_PAGE_SCAN_TYPE_REQ, CM_WRITE_PAGE_SCAN_TYPE_CFM, 4);
        return;
    }
    if (cm->startupStep != CM_SU_PAGE_SCAN_TYPE)
        return;
    if (status_of(cm) != 0) {
        if (!cm->startupRetry) {
            cm->startupRetry = 1;
            dmSendWritePageScanTypeReq(0);
        } else {
            give_up(cm);
        }
        return;
    }
    cm->startupRetry = 0;
    if (cm->version > 3) {
        // The name's answer fills in and writes the extended inquiry
        // response; that write's answer goes on with step 6.
        step(cm, CM_SU_LOCAL_NAME);
        dmSendReadLocalNameReq();
        return;
    }
    cmStartupInquiryScanActivity(cm);
}

// The paths meet here: old controllers, the expired guard, steps that failed twice, and the normal
// sequence for versions 2 and 3. From here on the steps in this file no longer depend on the
// version.
void cmStartupInquiryScanActivity(CmData *cm)
{
    step(cm, CM_SU_INQUIRY_SCAN_ACTIVITY);
    dm_hci_write_inquiryscan_activity(cm->inquiryScanInterval, cm->inquiryScanWindow);
}

void cmDmWriteInquiryScanActivityCfmHandler(CmData *cm)
{
    if (!in_startup(cm)) {
        answer_request(cm, CM_WRITE_INQUIRY_SCAN_ACTIVITY_REQ, CM_WRITE_INQUIRY_SCAN_ACTIVITY_CFM, 4);
        return;
    }
    if (cm->startupStep != CM_SU_INQUIRY_SCAN_ACTIVITY)
        return;
    if (status_of(cm) != 0) {
        // The step is left unchanged, so the answer to the fallback values comes back to this
        // handler.
        dm_hci_write_inquiryscan_activity(kInquiryScanFallback, kInquiryScanFallback);
        return;
    }
    step(cm, CM_SU_VOICE_SETTING);
    dmSendWriteVoiceSettingReq(kVoiceSetting);
}

void cmDmWriteVoiceSettingCfmHandler(CmData *cm)
{
    if (!in_startup(cm) || cm->startupStep != CM_SU_VOICE_SETTING)
        return;
    if (status_of(cm) != 0) {
        dmSendWriteVoiceSettingReq(kVoiceSetting);
        return;
    }
    step(cm, CM_SU_SCAN_ENABLE);
    cmStartupScanEnable(cm);
}

void cmStartupScanEnableDone(CmData *cm, uint8_t status)
{
    if (status != 0) {
        cmStartupScanEnable(cm);
        return;
    }
    // The global state is left alone here, because cmStartupRfcInitCfm accepts RFCOMM's
    // confirmation only while it is still startup_s.
    step(cm, CM_SU_NONE);
    cmStartupRfcInit(cm);
}
