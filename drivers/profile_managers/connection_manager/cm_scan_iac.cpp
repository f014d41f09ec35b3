// Inquiry access codes: the general code always first in the controller's
// list; a limited-discovery write is answered twice, once for the write and
// once when the general code alone is back.
#include "drivers/profile_managers/connection_manager/cm_scan_iac.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_link_status_maps.h"
#include "stack/common/msg_block.h"
#include "stack/dm/dm_lib.h"

namespace {

// Reads and writes the controller's list of inquiry access codes. A write checks the code's range,
// learns once how many codes the controller holds, writes the list and makes sure the class of
// device is in place before writeAnswer confirms it. Writing the limited code also arms a timer
// that later posts a request for the general code to the connection manager's own queue. State is
// kept in d->iac, and d->requester names who is answered.
constexpr uint32_t LAP_RESERVED_LOW = 0x9E8B00u;
constexpr uint32_t LAP_RESERVED_HIGH = 0x9E8B3Fu;

void cfmSend(QueueId q, PrimType type, uint32_t lap, uint8_t result)
{
    CmIacLapCfm *p = static_cast<CmIacLapCfm *>(sched_zalloc(sizeof(CmIacLapCfm)));
    p->type = type;
    p->lap = lap;
    p->result = result;
    sched_post_message(q, CM_PRIM, p);
}

// Common end of a write, good or bad. The code is reported from lapWriting, so it is cleared only
// after the confirm is built.
void writeAnswer(CmDmSide *d, uint8_t result)
{
    cfmSend(d->requester, CM_WRITE_IAC_LAP_CFM, d->iac.lapWriting, result);
    d->iac.lapWriting = 0;
    d->iac.awaitingClass = 0;
    cmDmLockRelease();
}

void restoreStop(CmDmSide *d)
{
    if (d->iac.restoreArmed)
        sched_cancel_timer(d->iac.restoreTimer, nullptr, nullptr);
    d->iac.restoreArmed = 0;
}

void restoreFired(uint16_t, void *ptr)
{
    CmDmSide *d = static_cast<CmDmSide *>(ptr);
    // The timer has run out, so restoreStop must not cancel it any more.
    d->iac.restoreArmed = 0;
    sched_post_message(cmQueue, CM_PRIM, cmBuildWriteIacLapReq(cmQueue, CM_IAC_LAP_GENERAL));
}

void restoreArm(CmDmSide *d, uint32_t delayUs)
{
    // Keeps at most one timer running, as only one timer id is stored.
    restoreStop(d);
    d->iac.restoreTimer = sched_add_timer(delayUs, restoreFired, 0, d);
    d->iac.restoreArmed = 1;
}

void writeStep(CmDmSide *d)
{
    uint32_t lap = d->iac.lapWriting;
    bool general = lap == CM_IAC_LAP_GENERAL;
    // A code other than the general one needs two places. With numSupported 1 the general code is
    // written, while the limited one is answered CM_RESULT_TOO_OLD.
    if (d->iac.numSupported < (general ? 1 : 2)) {
        writeAnswer(d, CM_RESULT_TOO_OLD);
        return;
    }
    // The new list replaces the old one, so a restore still waiting for the earlier limited code
    // is dropped.
    restoreStop(d);
    if (general) {
        uint32_t laps[1] = {CM_IAC_LAP_GENERAL};
        dmSendWriteCurrentIacLapReq(1, laps);
        return;
    }
    uint32_t laps[2] = {CM_IAC_LAP_GENERAL, lap};
    dmSendWriteCurrentIacLapReq(2, laps);
    if (lap == CM_INQUIRY_LAP_LIMITED) {
        restoreArm(d, CM_IAC_RESTORE_US);
        // Kept apart because the restore request will overwrite d->requester with the connection
        // manager's own queue.
        d->iac.limitedRequester = d->requester;
        d->iac.restoreRetries = 0;
    }
}

} // namespace

void cmReadIacLapReqHandler(CmDmSide *d, const CmQueueReq *req)
{
    d->requester = req->queueId;
    dmSendReadCurrentIacLapReq();
}

void cmReadIacLapCfmHandler(CmDmSide *d, DmReadCurrentIacLapCfm *cfm)
{
    uint32_t lap = 0;
    uint8_t result;
    uint32_t count = cfm->ret.count;
    if (cfm->status != 0) {
        result = cmHciStatusMap(9, cfm->status);
    } else if (count == 0 || count > 2) {
        result = CM_RESULT_FAILED;
    } else {
        result = CM_RESULT_SUCCESS;
        lap = CM_IAC_LAP_GENERAL;
        // Reports the first code that is not the general one: a list of general and limited gives
        // limited, a list of general alone gives general.
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t *blk = cfm->ret.blocks[i / HCI_EV_LIST_ENTRIES];
            if (blk && blk[i % HCI_EV_LIST_ENTRIES] != CM_IAC_LAP_GENERAL) {
                lap = blk[i % HCI_EV_LIST_ENTRIES];
                break;
            }
        }
    }
    // The blocks come with the confirm and are freed on the failure paths as well.
    freePointerArray(reinterpret_cast<void **>(cfm->ret.blocks), HCI_EV_IAC_BLOCKS);
    cfmSend(d->requester, CM_READ_IAC_LAP_CFM, lap, result);
    cmDmLockRelease();
}

void cmWriteIacLapReqHandler(CmDmSide *d, const CmWriteIacLapReq *req)
{
    d->requester = req->queueId;
    // Set before the range check, since writeAnswer reports this code in a refusal too.
    d->iac.lapWriting = req->lap;
    if (req->lap < LAP_RESERVED_LOW || req->lap > LAP_RESERVED_HIGH) {
        writeAnswer(d, CM_RESULT_UNSUPPORTED);
        return;
    }
    // Zero means the number is not known yet; cmReadNumSupportedIacCfmHandler then goes on with
    // writeStep.
    if (d->iac.numSupported == 0) {
        dmSendReadNumSupportedIacReq();
        return;
    }
    writeStep(d);
}

void cmReadNumSupportedIacCfmHandler(CmDmSide *d, uint8_t status, uint8_t count)
{
    if (status != 0) {
        writeAnswer(d, cmHciStatusMap(9, status));
        return;
    }
    d->iac.numSupported = count;
    writeStep(d);
}

void cmWriteCurrentIacLapCfmHandler(CmDmSide *d, uint8_t status)
{
    if (status != 0) {
        writeAnswer(d, cmHciStatusMap(9, status));
        return;
    }
    if (d->scan.codWritten == CM_CLASS_OF_DEVICE) {
        writeAnswer(d, CM_RESULT_SUCCESS);
        return;
    }
    // Claims the next class confirm for this write, through cmIacClassWritten.
    d->iac.awaitingClass = 1;
    d->scan.codPending = CM_CLASS_OF_DEVICE;
    dmSendWriteClassOfDeviceReq(CM_CLASS_OF_DEVICE);
}

int cmIacClassWritten(CmDmSide *d, uint8_t status)
{
    if (!d->iac.awaitingClass)
        return 0;
    // The list itself is written by now, so the result given is that of the class write.
    writeAnswer(d, cmHciStatusMap(1, status));
    return 1;
}

void cmOwnIacLapCfmHandler(CmDmSide *d, const CmIacLapCfm *cfm)
{
    if (cfm->result != 0) {
        // The old count is compared, so CM_IAC_RESTORE_RETRIES failures each arm the timer again.
        // One more failure is passed on to the limited requester with its result.
        uint8_t tries = d->iac.restoreRetries++;
        if (tries < CM_IAC_RESTORE_RETRIES) {
            restoreArm(d, CM_IAC_RETRY_US);
            return;
        }
    }
    if (d->iac.limitedRequester != QUEUE_ID_NONE)
        cfmSend(d->iac.limitedRequester, CM_WRITE_IAC_LAP_CFM, CM_IAC_LAP_GENERAL, cfm->result);
}
