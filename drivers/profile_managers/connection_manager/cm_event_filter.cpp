// Event filters (requests 45-48), kept in a table the size of the
// controller's, and the device-under-test sequence, which shares their
// device-manager answer.
#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_numbered_status_maps.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "drivers/profile_managers/connection_manager/cm_vendor.h"
#include "stack/dm/dm_lib.h"

namespace {

constexpr uint8_t kFilterClear = 0;
constexpr uint8_t kFilterInquiry = 1;
constexpr uint8_t kFilterConnection = 2;
constexpr uint8_t kAcceptNoRoleSwitch = 2;
constexpr uint16_t kFilterCountSeq = 1;

// Relies on the four confirms being numbered in the same order as their requests.
PrimType answer_type(uint16_t request)
{
    return (PrimType)(CM_EVENT_FILTER_ADDRESS_CFM + (request - CM_EVENT_FILTER_ADDRESS_REQ));
}

// Ends a filter request: answers under the confirm type that belongs to the stored request, wipes
// the working filter and gives back the DM lock. Each path of a request must come here exactly
// once, or the lock stays held or is released twice.
void answer(CmData *cm, uint8_t result)
{
    CmResultCfm *cfm = (CmResultCfm *)sched_zalloc(sizeof(CmResultCfm));
    cfm->type = answer_type(cm->filterRequest);
    cfm->result = result;
    sched_post_message(cm->dmRequester, CM_PRIM, cfm);
    memset(&cm->filter, 0, sizeof(cm->filter));
    cmDmLockRelease();
}

// The step tells the requester how far the sequence got: 1 for the event filter, 2 for scan
// enable, 3 for test mode itself. After a success test mode stays on.
void dut_answer(CmData *cm, uint8_t result, uint8_t stepNo, bool last)
{
    CmEnableDutModeCfm *cfm = (CmEnableDutModeCfm *)sched_zalloc(sizeof(CmEnableDutModeCfm));
    cfm->type = CM_ENABLE_DUT_MODE_CFM;
    cfm->result = result;
    cfm->step = stepNo;
    sched_post_message(cm->dmRequester, CM_PRIM, cfm);
    if (!last)
        return;
    // The sequence has ended: later DM-range requests may run again, and a
    // failed sequence leaves test mode so that the usual answers resume.
    if (result != 0)
        cm->dmVar.testMode = 0;
    cmDmLockRelease();
}

// A zeroed entry is a free one, as free_entry looks for filter type 0. Type 0 as the argument
// empties the whole table.
void clear_entries(CmData *cm, uint8_t type)
{
    if (!cm->filterTable)
        return;
    for (uint8_t i = 0; i < cm->filterCount; ++i)
        if (type == kFilterClear || cm->filterTable[i].filterType == type)
            memset(&cm->filterTable[i], 0, sizeof(CmEventFilter));
}

CmEventFilter *free_entry(CmData *cm)
{
    for (uint8_t i = 0; i < cm->filterCount; ++i)
        if (cm->filterTable[i].filterType == 0)
            return &cm->filterTable[i];
    return nullptr;
}

// Sends the working filter to the controller once the table exists. A filter that is already in
// the table is answered with success and not sent again.
void apply(CmData *cm)
{
    if (cm->filterRequest != CM_EVENT_FILTER_CLEAR_REQ)
        for (uint8_t i = 0; i < cm->filterCount; ++i)
            if (memcmp(&cm->filterTable[i], &cm->filter, sizeof(CmEventFilter)) == 0) {
                answer(cm, CM_RESULT_SUCCESS);
                return;
            }
    if (!free_entry(cm)) {
        answer(cm, CM_RESULT_NO_ROOM);
        return;
    }
    dmSendSetEventFilterReq(cm->filter.filterType, cm->filter.conditionType, cm->filter.condition);
}

// Asks the controller for the size of its filter table through the manager's own queue. The
// waiting request keeps the DM lock, and cmEventFilterCountCfm takes it up again.
void read_filter_count()
{
    const uint16_t zero = 0;
    uint16_t *cmd = cmVendorCommandBuild(CM_VND_GET, kFilterCountSeq, CM_VND_VAR_KEYSTORE, CM_FILTER_COUNT_KEY, 1,
                                         &zero, 1);
    sched_post_message(cmQueue, CM_PRIM, cmBuildVendorCommandReq(cmQueue, cmd));
}

} // namespace

// Turns each kind of request into one common filter kept in cm, because the work may have to wait
// for the table size and then for the controller's confirm, when the message is no longer at hand.
void cmEventFilterReqHandler(CmData *cm)
{
    const CmQueueReq *head = (const CmQueueReq *)cm->recvMsgP;
    cm->dmRequester = head->queueId;
    cm->filterRequest = head->type;
    CmEventFilter &f = cm->filter;
    memset(&f, 0, sizeof(f));
    switch (head->type) {
    case CM_EVENT_FILTER_ADDRESS_REQ: {
        const CmEventFilterAddressReq *r = (const CmEventFilterAddressReq *)head;
        f.filterType = r->inquiry ? kFilterInquiry : kFilterConnection;
        f.conditionType = 2;
        HciFilterAddr a = {};
        a.addr = r->addr;
        // Auto-accept has a meaning for connections alone. Zeroing it for inquiry filters also
        // makes two requests that differ just in this field count as the same filter.
        a.autoAccept = r->inquiry ? 0 : r->autoAccept;
        memcpy(f.condition, &a, sizeof(a));
        break;
    }
    case CM_EVENT_FILTER_COD_REQ: {
        const CmEventFilterCodReq *r = (const CmEventFilterCodReq *)head;
        f.filterType = r->inquiry ? kFilterInquiry : kFilterConnection;
        f.conditionType = 1;
        HciFilterClass c = {};
        c.cod = r->cod;
        c.mask = r->mask;
        c.autoAccept = r->inquiry ? 0 : r->autoAccept;
        memcpy(f.condition, &c, sizeof(c));
        break;
    }
    case CM_EVENT_FILTER_ALL_REQ:
        f.filterType = kFilterInquiry;
        f.conditionType = 0;
        break;
    default: { // CM_EVENT_FILTER_CLEAR_REQ
        uint8_t selector = ((const CmQueueU8Req *)head)->value;
        if (selector > kFilterConnection) {
            answer(cm, CM_RESULT_UNSUPPORTED);
            return;
        }
        clear_entries(cm, selector);
        f.filterType = selector;
        f.conditionType = 0;
        break;
    }
    }
    // The first request that gets this far finds no table and has to learn its size before it can
    // be applied.
    if (!cm->filterTable) {
        read_filter_count();
        return;
    }
    apply(cm);
}

void cmEventFilterCountCfm(CmData *cm, uint16_t status, uint16_t count)
{
    // A count that arrives while no filter request holds the lock has nothing to resume and is
    // ignored.
    if (!cm->dmLockHeld || cm->dmLockOwner < CM_EVENT_FILTER_ADDRESS_REQ ||
        cm->dmLockOwner > CM_EVENT_FILTER_CLEAR_REQ)
        return;
    // The table stays null here, so the next filter request asks for the count again.
    if (status != 0 || count == 0) {
        answer(cm, CM_RESULT_FAILED);
        return;
    }
    // filterCount is one byte: a count of 300 is kept as 255, where a plain cast would give 44.
    if (count > 255)
        count = 255;
    cm->filterCount = (uint8_t)count;
    cm->filterTable = (CmEventFilter *)sched_zalloc(count * sizeof(CmEventFilter));
    apply(cm);
}

// One confirm serves two users. In test mode it is step 1 of the device-under-test sequence,
// otherwise the answer to a filter request; the lock owner is checked in both cases, so a stray
// confirm changes nothing.
void cmDmSetEventFilterCfmHandler(CmData *cm)
{
    uint8_t status = ((const DmStatusHead *)cm->recvMsgP)->status;
    if (cm->dmVar.testMode) {
        if (!cm->dmLockHeld || cm->dmLockOwner != CM_ENABLE_DUT_MODE_REQ)
            return;
        if (status != 0) {
            dut_answer(cm, cmHciStatusMap(1, status), 1, true);
            return;
        }
        // 3 turns on inquiry scan and page scan together. It is noted as pending here and becomes
        // the scan in effect in cmDutScanEnableCfm, after the controller has accepted it.
        cm->dmSide.scan.scanPending = 3;
        dmSendWriteScanEnableReq(3);
        return;
    }
    if (!cm->dmLockHeld || cm->dmLockOwner < CM_EVENT_FILTER_ADDRESS_REQ || cm->dmLockOwner > CM_EVENT_FILTER_CLEAR_REQ)
        return;
    if (status != 0) {
        answer(cm, cmHciStatusMap(9, status));
        return;
    }
    // The filter enters the table only after the controller has taken it, so a refused one uses up
    // no entry.
    if (cm->filterRequest != CM_EVENT_FILTER_CLEAR_REQ)
        if (CmEventFilter *e = free_entry(cm))
            *e = cm->filter;
    answer(cm, CM_RESULT_SUCCESS);
}

void cmEnableDutModeReqHandler(CmData *cm)
{
    cm->dmRequester = ((const CmQueueReq *)cm->recvMsgP)->queueId;
    // Must be set before the filter is sent, since it is what steers the confirm into the
    // test-mode branch.
    cm->dmVar.testMode = 1;
    uint8_t condition[12] = {kAcceptNoRoleSwitch};
    // Condition type 0 matches every device, so any tester's connection is accepted, without a
    // role switch.
    dmSendSetEventFilterReq(kFilterConnection, 0, condition);
}

void cmDutScanEnableCfm(CmData *cm, uint8_t status)
{
    if (!cm->dmLockHeld || cm->dmLockOwner != CM_ENABLE_DUT_MODE_REQ)
        return;
    if (status != 0) {
        dut_answer(cm, cmHciStatusMap(1, status), 2, true);
        return;
    }
    cm->dmSide.scan.scanInEffect = 3;
    dmSendEnableDutModeReq();
}

// Last step: success and failure both end the sequence here, and dut_answer releases the lock.
void cmDmEnableDutModeCfmHandler(CmData *cm)
{
    if (!cm->dmVar.testMode || !cm->dmLockHeld || cm->dmLockOwner != CM_ENABLE_DUT_MODE_REQ)
        return;
    dut_answer(cm, cmHciStatusMap(1, ((const DmStatusHead *)cm->recvMsgP)->status), 3, true);
}
