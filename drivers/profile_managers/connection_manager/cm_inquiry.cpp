// The inquiry states (application side: wanted or not; device-manager side:
// what is outstanding) and the results.
#include "drivers/profile_managers/connection_manager/cm_inquiry.h"

#include "drivers/profile_managers/connection_manager/cm_inquiry_eir.h"
#include "drivers/profile_managers/connection_manager/cm_link_status_maps.h"
#include "stack/common/msg_block.h"
#include "stack/dm/dm_lib.h"

namespace {

// Runs inquiries for one requester at a time using two states: appState says whether results are
// wanted, dmState what is outstanding at the device manager. A completed inquiry is started again
// while appState is not idle, so it goes on until cancelled. Results feed the page parameter cache
// whether or not anyone is listening, and are passed on only while appState is inquiring. The
// cache aging timer is stopped when an inquiry starts and armed when inquiring ends.
constexpr uint8_t RSSI_NONE = 128;

void agingFired(uint16_t, void *ptr)
{
    CmDmSide *d = static_cast<CmDmSide *>(ptr);
    // The timer has run out, so the flag is cleared to keep agingStop from cancelling a timer that
    // no longer exists. It is not armed again here; the next end of an inquiry does that.
    d->inquiry.agingArmed = 0;
    cmParamCacheAge(&d->cache);
}

void agingStop(CmDmSide *d)
{
    if (d->inquiry.agingArmed)
        sched_cancel_timer(d->inquiry.agingTimer, nullptr, nullptr);
    d->inquiry.agingArmed = 0;
}

void agingStart(CmDmSide *d)
{
    // Stopping first keeps at most one timer pending, so agingTimer always names the live one.
    agingStop(d);
    d->inquiry.agingTimer = sched_add_timer(CM_PARAM_CACHE_AGING_US, agingFired, 0, d);
    d->inquiry.agingArmed = 1;
}

void resultSend(CmDmSide *d, const BdAddr &addr, uint32_t cod, uint8_t rssi, uint8_t eirLength, uint8_t *eir)
{
    CmInquiryResultInd *p = static_cast<CmInquiryResultInd *>(sched_zalloc(sizeof(CmInquiryResultInd)));
    p->type = CM_INQUIRY_RESULT_IND;
    p->addr = addr;
    p->classOfDevice = cod;
    p->rssi = rssi;
    p->eirLength = eirLength;
    p->eir = eir;
    sched_post_message(d->inquiry.requester, CM_PRIM, p);
}

void shortResults(CmDmSide *d, DmInquiryResultInd *p, bool withRssi)
{
    uint32_t count = p->count;
    // The count comes from the primitive and is capped at what the block array can hold, which
    // keeps the block index in range.
    if (count > HCI_INQ_BLOCKS * HCI_INQ_BLOCK_ENTRIES)
        count = HCI_INQ_BLOCKS * HCI_INQ_BLOCK_ENTRIES;
    for (uint32_t i = 0; i < count; i++) {
        // Entries are spread over blocks: if a block held 10, entry 23 would be entry 3 of block
        // 2. A null block ends the list early, but the blocks before it are still freed below.
        const HciInquiryResponse *blk = p->blocks[i / HCI_INQ_BLOCK_ENTRIES];
        if (!blk)
            break;
        const HciInquiryResponse &r = blk[i % HCI_INQ_BLOCK_ENTRIES];
        cmParamCacheStore(&d->cache, &r.addr, r.clockOffset, withRssi ? 0 : r.pageScanMode, r.pageScanRepMode);
        // A result type without RSSI is reported with RSSI_NONE in its place.
        if (d->inquiry.appState == CM_INQUIRY_APP_STATE_INQUIRING)
            resultSend(d, r.addr, r.cod, withRssi ? (uint8_t)r.rssi : RSSI_NONE, 0, nullptr);
    }
    freePointerArray(reinterpret_cast<void **>(p->blocks), HCI_INQ_BLOCKS);
}

void extendedResult(CmDmSide *d, DmExtendedInquiryResultInd *p)
{
    cmParamCacheStore(&d->cache, &p->addr, p->clockOffset, 0, p->pageScanRepMode);
    if (d->inquiry.appState == CM_INQUIRY_APP_STATE_INQUIRING) {
        uint16_t n = cmInquiryEirLength(p->eir);
        // The EIR bytes are copied into one buffer that travels with the message, so the blocks
        // can be freed afterwards. A length of 0 gives a null pointer.
        resultSend(d, p->addr, p->cod, (uint8_t)p->rssi, (uint8_t)n, cmInquiryEirCopy(p->eir, n));
    }
    freePointerArray(reinterpret_cast<void **>(p->eir), HCI_EV_NAME_BLOCKS);
}

} // namespace

void cmInquiryStart(CmDmSide *d)
{
    agingStop(d);
    d->inquiry.appState = CM_INQUIRY_APP_STATE_INQUIRING;
    d->inquiry.dmState = CM_INQUIRY_DM_STATE_INQUIRING;
    dmSendInquiryReq(d->inquiry.lap, CM_INQUIRY_LENGTH, 0);
}

void cmInquiryStartDeferred(CmDmSide *d)
{
    // Requires an idle device manager side: if a cancel is still outstanding, its confirm starts
    // the waiting inquiry instead.
    if (d->inquiry.appState == CM_INQUIRY_APP_STATE_RESTARTING && d->inquiry.dmState == CM_INQUIRY_DM_STATE_IDLE)
        cmInquiryStart(d);
}

void cmInquiryStartReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmInquiryStartReq *req)
{
    // Refused even for the present requester, and before requester and lap are stored, so the
    // running inquiry is not disturbed.
    if (d->inquiry.appState != CM_INQUIRY_APP_STATE_IDLE) {
        cmResultCfmSend(req->queueId, CM_INQUIRY_CFM, CM_RESULT_DISALLOWED);
        return;
    }
    d->inquiry.requester = req->queueId;
    d->inquiry.lap = req->lap;
    // The wish is kept as RESTARTING when the inquiry cannot run now. It starts from
    // cmInquiryStartDeferred, or when the outstanding inquiry or its cancel ends.
    if (core.startingUp || d->inquiry.dmState == CM_INQUIRY_DM_STATE_CANCELLING)
        d->inquiry.appState = CM_INQUIRY_APP_STATE_RESTARTING;
    else
        cmInquiryStart(d);
}

void cmInquiryCancelReqHandler(CmDmSide *d, const CmQueueReq *req)
{
    if (req->queueId != d->inquiry.requester || d->inquiry.appState == CM_INQUIRY_APP_STATE_IDLE)
        return;
    // Results stop at once, though the device manager may still be inquiring. CANCELLING then
    // holds back a new start until that has ended.
    d->inquiry.appState = CM_INQUIRY_APP_STATE_IDLE;
    if (d->inquiry.dmState == CM_INQUIRY_DM_STATE_INQUIRING) {
        d->inquiry.dmState = CM_INQUIRY_DM_STATE_CANCELLING;
        dmSendInquiryCancelReq();
    }
}

void cmInquiryCfmHandler(CmDmSide *d, const CmDmSideCore &core, uint8_t status)
{
    if (status == 0) {
        // Normal completion while results are wanted leads straight into the next round, without
        // aging the cache in between.
        if (d->inquiry.appState != CM_INQUIRY_APP_STATE_IDLE) {
            cmInquiryStart(d);
            return;
        }
        d->inquiry.dmState = CM_INQUIRY_DM_STATE_IDLE;
        agingStart(d);
        return;
    }
    agingStart(d);
    d->inquiry.dmState = CM_INQUIRY_DM_STATE_IDLE;
    if (d->inquiry.appState == CM_INQUIRY_APP_STATE_IDLE)
        return;
    // The service lock may be the cause only for now, so the inquiry is kept for a deferred start
    // and the requester hears nothing of the failure.
    if (core.serviceLockHeld) {
        d->inquiry.appState = CM_INQUIRY_APP_STATE_RESTARTING;
        return;
    }
    d->inquiry.appState = CM_INQUIRY_APP_STATE_IDLE;
    cmResultCfmSend(d->inquiry.requester, CM_INQUIRY_CFM, CM_RESULT_INQUIRY_FAILED);
}

void cmInquiryCancelCfmHandler(CmDmSide *d, uint8_t status)
{
    if (status != 0) {
        // A failed cancel is repeated only while still cancelling. If the inquiry completed in the
        // meantime, dmState has moved on and there is nothing left to cancel.
        if (d->inquiry.dmState == CM_INQUIRY_DM_STATE_CANCELLING)
            dmSendInquiryCancelReq();
        return;
    }
    // A new inquiry was requested while the cancel was outstanding, and it can start now.
    if (d->inquiry.appState != CM_INQUIRY_APP_STATE_IDLE) {
        cmInquiryStart(d);
        return;
    }
    d->inquiry.dmState = CM_INQUIRY_DM_STATE_IDLE;
    agingStart(d);
}

void cmInquiryResultHandler(CmDmSide *d, void *dmPrim)
{
    // The leading type field selects the layout. The two short forms share one struct and differ
    // in whether the RSSI is used; other types are ignored and nothing of theirs is freed.
    PrimType type = *static_cast<const PrimType *>(dmPrim);
    if (type == DM_INQUIRY_RESULT_IND || type == DM_INQUIRY_RESULT_RSSI_IND)
        shortResults(d, static_cast<DmInquiryResultInd *>(dmPrim), type == DM_INQUIRY_RESULT_RSSI_IND);
    else if (type == DM_EXTENDED_INQUIRY_RESULT_IND)
        extendedResult(d, static_cast<DmExtendedInquiryResultInd *>(dmPrim));
}
