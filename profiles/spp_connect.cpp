// Connections of an SPP instance: an incoming one on the armed accept, and
// an outgoing one after a service search, by a UUID or by a plain serial
// connect whose record the application picks by its service name; and the
// cancel of an outgoing one.
#include <cstring>

#include "core/dovra_log.h"
#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/sdr_record_parse.h"
#include "profiles/spp_inst.h"

namespace {

// Common end of a search that gave no usable record. The application is told first, then stage,
// state and pending count go back to idle and the search results are freed. The search connection
// is released only when closed says its close succeeded. The handler and line arguments serve the
// log alone.
void searchFailed(SppInstance *inst, const char *handler, int line, bool closed)
{
    DLOGD("%s #%d SDC_SEARCH_FAILED", handler, line);
    sppConnectIndSend(inst, SPP_RESULT_SEARCH_FAILED, &inst->device);
    inst->connectStage = SPP_STAGE_NONE;
    inst->state = SPP_ST_IDLE;
    sppPendingDown(inst);
    sppFreeNames(inst);
    sppFreeHandles(inst);
    if (closed)
        sppSdcRelease(inst);
}

void connectReqSend(SppInstance *inst, uint32_t handle)
{
    // The stage tells sppCancelIdle that a cancel must now stop a connect and no longer a search.
    inst->connectStage = SPP_STAGE_CONNECTING;
    sppPostCm(cmBuildConnectReq(inst->ownQueue, inst->serverChannel, handle, SPP_MAX_FRAME_SIZE,
                                inst->connectOption, inst->portParamsGiven ? &inst->portParams : nullptr,
                                inst->outgoingSecurity, inst->device));
}

// Asks for the name of one record, the one at nameIndex. Requests go out one at a time, and
// sppCmSdcAttrInd moves the index on and calls this again.
void nameAttrReqSend(SppInstance *inst)
{
    sppPostCm(cmBuildSdcAttrReq(inst->handles[inst->nameIndex], SPP_NAME_ATTRIBUTE, SPP_NAME_ATTRIBUTE_BYTES));
}

// The outgoing connect ended before a link came up.
void endCancelled(SppInstance *inst)
{
    sppConnectIndSend(inst, SPP_RESULT_CANCELLED, &inst->device);
    inst->cancelRequested = 0;
    inst->connectStage = SPP_STAGE_NONE;
    inst->state = SPP_ST_IDLE;
    sppPendingDown(inst);
}

} // namespace

// Searches inst->device for the service. A nonzero uuid16 selects the 16-bit search; zero means
// the 128-bit UUID applies, which is how sppConnectReq marks an SPP_CONNECT_REQ. The stage set
// here must match the search sent, since the cancel and the close indication go by it.
void sppStartSearch(SppInstance *inst)
{
    if (inst->uuid16 != 0) {
        inst->connectStage = SPP_STAGE_SEARCH_UUID16;
        uint32_t uuid = inst->uuid16;
        sppPostCm(cmBuildSdcRfcSearchReq(inst->ownQueue, inst->device, &uuid, 1, inst->serverChannel));
    } else {
        inst->connectStage = SPP_STAGE_SEARCH_UUID128;
        // The request takes an array of 16-byte UUIDs, so the single stored one is passed as an
        // array of one row.
        const uint8_t(*uuids)[16] = &inst->uuid128;
        sppPostCm(cmBuildSdcUuid128RfcSearchReq(inst->ownQueue, inst->device, uuids, 1, inst->serverChannel));
    }
}

// End of the armed accept, with or without a link. Normally the application gets the result. If an
// outgoing connect is waiting for the accept to end, the result stays internal: a failure starts
// the search, and a link that came up after all is released first.
void sppCmConnectAbleCfm(SppInstance *inst)
{
    const CmConnectAbleCfm *c = (CmConnectAbleCfm *)inst->msg;
    bool waiting = inst->connectWaitsAcceptEnd != 0;
    if (!waiting) {
        SppConnectInd *m = (SppConnectInd *)sched_zalloc(sizeof(SppConnectInd));
        m->type = SPP_CONNECT_IND;
        m->result = c->result;
        m->addr = c->addr;
        m->queue = inst->ownQueue;
        m->serverChannel = inst->serverChannel;
        m->maxFrameSize = c->maxFrameSize;
        m->portParams = inst->portParams;
        m->cause = c->cause;
        m->causeKind = c->causeKind;
        sppPostApp(inst, m);
        inst->cancelRequested = 0;
    }
    if (c->result != SPP_CM_SUCCESS) {
        inst->state = SPP_ST_IDLE;
        // The accept is over without a link, so the waiting outgoing connect can start its search.
        if (waiting)
            sppStartSearch(inst);
        else
            inst->connectStage = SPP_STAGE_NONE;
    } else {
        inst->linkMode = 0;
        inst->state = SPP_ST_CONNECTED;
        // An incoming link counts as pending too, and its disconnect takes it off again. With an
        // outgoing connect waiting, the count goes from 1 to 2, then back to 1 in
        // sppCmDisconnectInd, where the remaining 1 stands for the outgoing connect.
        inst->pendingConnects++;
        inst->connectionId = c->linkId;
        if (waiting) {
            sppPostCm(cmBuildReleaseReq(c->linkId, inst->serverChannel));
            // The incoming peer goes to heldDevice because inst->device holds the target of the
            // waiting connect, which sppStartSearch still needs. The stage makes
            // sppCmDisconnectInd start that search once this link is gone.
            inst->heldDevice = c->addr;
            inst->connectStage = SPP_STAGE_RELEASING_INCOMING;
        } else {
            inst->device = c->addr;
            sppStatusIndSend(inst, &c->addr, 1, c->maxFrameSize);
        }
    }
    sppUnregisterRecord(inst);
}

void sppCmCancelConnectAbleCfm(SppInstance *inst)
{
    // The confirm matters only when an outgoing connect waits for it. On a nonzero result nothing
    // moves here, and the waiting connect goes on from sppCmConnectAbleCfm instead.
    if (!inst->connectWaitsAcceptEnd || ((CmResultCfm *)inst->msg)->result != 0)
        return;
    // The waiting connect was cancelled in the meantime. sppCancelIdle lowered the pending count
    // when it left the flag for this confirm, so it is not lowered again here.
    if (inst->cancelRequested) {
        inst->connectWaitsAcceptEnd = 0;
        sppConnectIndSend(inst, SPP_RESULT_CANCELLED, &inst->device);
        inst->cancelRequested = 0;
        inst->connectStage = SPP_STAGE_NONE;
        inst->state = SPP_ST_IDLE;
        return;
    }
    inst->state = SPP_ST_IDLE;
    sppStartSearch(inst);
}

// Takes a connect request of three types. It is put aside while an idle instance is still removing
// its record, refused as busy while a connection is pending, and otherwise copied into the
// instance. The search then starts at once, or after an armed accept has ended.
void sppConnectReq(SppInstance *inst)
{
    if (inst->state == SPP_ST_IDLE && inst->removingRecord) {
        sppSaveCurrent(inst);
        return;
    }
    // All three request types are read through this struct, so their common fields must sit at the
    // same offsets.
    const SppSerialConnectReq *r = (SppSerialConnectReq *)inst->msg;
    if (inst->pendingConnects != 0) {
        SppConnectInd *m = (SppConnectInd *)sched_zalloc(sizeof(SppConnectInd));
        m->type = SPP_CONNECT_IND;
        m->result = SPP_RESULT_BUSY;
        m->addr = r->addr;
        m->queue = inst->ownQueue;
        m->serverChannel = inst->serverChannel;
        m->portParams = r->portParams;
        m->cause = 255;
        // The refusal goes to the queue named in the request, since the requester may differ from
        // the application in inst->appQueue. Nothing in the instance has been overwritten yet, so
        // the pending connection is unaffected.
        sched_post_message(r->appQueue, SPP_PRIM, m);
        return;
    }
    inst->appQueue = r->appQueue;
    inst->device = r->addr;
    inst->role = r->role;
    inst->connectOption = r->connectOption;
    inst->portParamsGiven = r->portParamsGiven;
    inst->portParams = r->portParams;
    // False for the plain serial connect, whose search ends in a choice by service name. With a
    // UUID given, the first record found is used.
    inst->uuidGiven = r->type != SPP_SERIAL_CONNECT_REQ;
    // The default holds for a plain serial connect and for a UUID16 request that carries 0: both
    // search for 0x1101. A nonzero value in the request replaces it.
    inst->uuid16 = SPP_SERIAL_PORT_UUID16;
    if (r->type == SPP_UUID16_CONNECT_REQ) {
        const SppUuid16ConnectReq *u = (SppUuid16ConnectReq *)inst->msg;
        if (u->uuid16 != 0)
            inst->uuid16 = u->uuid16;
        inst->outgoingSecurity = u->security;
    } else if (r->type == SPP_CONNECT_REQ) {
        const SppConnectReq *u = (SppConnectReq *)inst->msg;
        memcpy(inst->uuid128, u->uuid128, sizeof(inst->uuid128));
        // Zero makes sppStartSearch use the 128-bit UUID just copied.
        inst->uuid16 = 0;
        inst->outgoingSecurity = u->security;
    }
    // Set before anything is posted, so that a further connect request is answered as busy.
    inst->pendingConnects = 1;
    if (inst->state == SPP_ST_CONNECTABLE) {
        // The search has to wait until the armed accept has ended. It is started from
        // sppCmCancelConnectAbleCfm, or through sppCmConnectAbleCfm if the accept ends by itself
        // first.
        inst->connectWaitsAcceptEnd = 1;
        sppPostCm(cmBuildCancelConnectAbleReq(inst->ownQueue, inst->serverChannel));
        if (r->type == SPP_SERIAL_CONNECT_REQ)
            sppUnregisterRecord(inst);
        return;
    }
    sppStartSearch(inst);
}

// Keeps the request in the save queue, where sppCancelInit finds it if a cancel comes before it is
// replayed.
void sppSerialConnectInit(SppInstance *inst)
{
    sppSaveCurrent(inst);
}

// Two message types deliver the same result in different structs. The handle array is taken over,
// not copied: the pointer in the message is cleared so that the array is not freed along with it.
void sppCmSdcSearchInd(SppInstance *inst)
{
    uint32_t **handles;
    uint16_t count;
    if (*(PrimType *)inst->msg == CM_SDC_SEARCH_RESULT_IND) {
        CmSdcSearchResultInd *m = (CmSdcSearchResultInd *)inst->msg;
        handles = &m->handles;
        count = m->count;
    } else {
        CmSdcSearchInd *m = (CmSdcSearchInd *)inst->msg;
        handles = &m->handles;
        count = m->count;
    }
    sppFreeHandles(inst);
    inst->handles = *handles;
    // The count is forced to 0 without an array, because later steps check handleCount alone
    // before they index handles.
    inst->handleCount = *handles ? count : 0;
    *handles = nullptr;
}

void sppCmSdcSearchCfm(SppInstance *inst)
{
    // Names are needed only when the application has to choose. With a UUID given, or with no
    // record found, the search is closed at once and sppCmSdcCloseInd decides how to go on.
    if (inst->uuidGiven || inst->handleCount == 0) {
        sppPostCm(cmBuildSdcCloseReq(inst->ownQueue));
        return;
    }
    sppFreeNames(inst);
    // One entry for each handle; nameIndex selects the same position in both arrays.
    inst->nameEntries = (SppServiceNameEntry *)sched_zalloc(sizeof(SppServiceNameEntry) * inst->handleCount);
    nameAttrReqSend(inst);
}

void sppCmSdcAttrInd(SppInstance *inst)
{
    const CmSdcRfcSearchInd *a = (CmSdcRfcSearchInd *)inst->msg;
    // A late answer after the search ended has no name list to go into.
    if (!inst->nameEntries || inst->nameIndex >= inst->handleCount)
        return;
    SppServiceNameEntry &e = inst->nameEntries[inst->nameIndex];
    // The entry keeps its handle even if the name cannot be read, so the record can still be
    // offered, with an empty name.
    e.handle = inst->handles[inst->nameIndex];
    e.name[0] = '\0';
    if (a->result == 0 && a->data) {
        // A view of the message's data, valid only during this call; the name is copied out of it.
        CmnSdrRecord rec = {a->length, a->data};
        cmnSdrGetServiceName(e.name, SPP_REMOTE_NAME_MAX, &rec);
    }
    // With three handles, the answers move the index to 1, 2 and 3. The first two ask for the next
    // name, and the third closes the search.
    inst->nameIndex++;
    if (inst->nameIndex < inst->handleCount)
        nameAttrReqSend(inst);
    else
        sppPostCm(cmBuildSdcCloseReq(inst->ownQueue));
}

// The search connection has closed, and the search is settled here. A cancel comes first. Without
// a UUID the names go to the application, and the connect waits for sppServiceNameRes. With a UUID
// the first handle is connected. An unsuccessful close or an empty result ends as a failed search.
void sppCmSdcCloseInd(SppInstance *inst)
{
    const CmSdcCloseInd *c = (CmSdcCloseInd *)inst->msg;
    bool closed = c->result == CM_SDC_CLOSE_DONE;
    // A close in another stage belongs to a search that is already settled.
    if (inst->connectStage != SPP_STAGE_SEARCH_UUID16 && inst->connectStage != SPP_STAGE_SEARCH_UUID128)
        return;
    if (inst->cancelRequested) {
        endCancelled(inst);
        if (closed)
            sppSdcRelease(inst);
        sppFreeNames(inst);
        sppFreeHandles(inst);
        return;
    }
    if (!inst->uuidGiven) {
        if (closed && inst->handleCount != 0 && inst->nameEntries) {
            SppServiceNameInd *m = (SppServiceNameInd *)sched_zalloc(sizeof(SppServiceNameInd));
            m->type = SPP_SERVICE_NAME_IND;
            m->queue = inst->ownQueue;
            // The name list now belongs to the indication, so the instance drops its pointer. The
            // handles, the search stage and the search connection are kept, because
            // sppServiceNameRes checks the first two and releases the third.
            m->entries = inst->nameEntries;
            m->count = inst->handleCount;
            inst->nameEntries = nullptr;
            inst->nameIndex = 0;
            sppPostApp(inst, m);
            return;
        }
        searchFailed(inst, "SppCmSdcCloseIndHandler", 2179, closed);
        return;
    }
    if (!closed || inst->handleCount == 0) {
        searchFailed(inst, "SppCmSdcCloseIndHandler", 2239, closed);
        return;
    }
    // The handle is read before sppFreeHandles gives the array away.
    connectReqSend(inst, inst->handles[0]);
    sppSdcRelease(inst);
    sppFreeHandles(inst);
}

void sppServiceNameRes(SppInstance *inst)
{
    const SppServiceNameRes *r = (SppServiceNameRes *)inst->msg;
    // Only a name choice under way takes an answer.
    if (!inst->handles || inst->uuidGiven || inst->connectStage != SPP_STAGE_SEARCH_UUID16)
        return;
    // Either answer changes the stage, so a repeated answer fails the check above and is ignored.
    if (r->accept) {
        connectReqSend(inst, r->handle);
    } else {
        DLOGD("%s #%d SDC_SEARCH_FAILED", "SppIdleStateSppServiceNameResHandler", 2302);
        sppConnectIndSend(inst, SPP_RESULT_SEARCH_FAILED, &inst->device);
        sppPendingDown(inst);
        inst->connectStage = SPP_STAGE_NONE;
        inst->state = SPP_ST_IDLE;
    }
    sppSdcRelease(inst);
    sppFreeHandles(inst);
}

// Result of the outgoing connect. A cancel that was requested meanwhile wins over the result, so
// the application does not get a connect indication for a link that is about to be released.
void sppCmConnectCfm(SppInstance *inst)
{
    const CmConnectCfm *c = (CmConnectCfm *)inst->msg;
    inst->device = c->addr;
    inst->connectWaitsAcceptEnd = 0;
    if (inst->cancelRequested) {
        if (c->result == SPP_CM_SUCCESS) {
            inst->connectionId = c->linkId;
            // The link came up despite the cancel. The flag stays set, and the application hears
            // of the cancel when the disconnect indication arrives.
            sppPostCm(cmBuildReleaseReq(c->linkId, inst->serverChannel));
        } else {
            endCancelled(inst);
        }
        return;
    }
    SppConnectInd *m = (SppConnectInd *)sched_zalloc(sizeof(SppConnectInd));
    m->type = SPP_CONNECT_IND;
    m->result = c->result;
    m->addr = c->addr;
    m->queue = inst->ownQueue;
    m->serverChannel = inst->serverChannel;
    m->maxFrameSize = c->maxFrameSize;
    m->portParamsGiven = c->portParamsGiven;
    m->portParams = c->portParams;
    m->cause = c->cause;
    m->causeKind = c->causeKind;
    sppPostApp(inst, m);
    if (c->result != SPP_CM_SUCCESS) {
        inst->connectStage = SPP_STAGE_NONE;
        inst->state = SPP_ST_IDLE;
        sppPendingDown(inst);
        return;
    }
    // The pending count stays up while the link lasts, so another connect request is refused as
    // busy until sppCmDisconnectInd lowers it.
    inst->state = SPP_ST_CONNECTED;
    inst->linkMode = 0;
    inst->connectionId = c->linkId;
    sppStatusIndSend(inst, &c->addr, 1, c->maxFrameSize);
}

// Cancels connects that are still saved. Each saved serial connect is answered as cancelled on its
// own requester's queue and freed; other messages are kept.
void sppCancelInit(SppInstance *inst)
{
    // Messages to keep go to a second queue. Put back into the queue being emptied, they would be
    // taken again and the loop would not end.
    MsgSaveQueue kept = nullptr;
    MsgClass cls;
    void *payload;
    while (msgSaveQueueTake(&inst->saveQueue, &cls, &payload)) {
        if (cls == SPP_PRIM && *(PrimType *)payload == SPP_SERIAL_CONNECT_REQ) {
            const SppSerialConnectReq *r = (SppSerialConnectReq *)payload;
            SppConnectInd *m = (SppConnectInd *)sched_zalloc(sizeof(SppConnectInd));
            m->type = SPP_CONNECT_IND;
            m->result = SPP_RESULT_CANCELLED;
            m->addr = r->addr;
            m->queue = inst->ownQueue;
            m->serverChannel = inst->serverChannel;
            m->portParams = r->portParams;
            m->cause = 255;
            sched_post_message(r->appQueue, SPP_PRIM, m);
            sppPendingDown(inst);
            pfree(payload);
            continue;
        }
        msgSaveQueuePut(&kept, cls, payload);
    }
    inst->saveQueue = kept;
}

// What a cancel does depends on the connect stage. If a request is out, the flag stays set, and
// the handler of its confirm or indication reports the end. With an accept still being ended, that
// is sppCmCancelConnectAbleCfm.
void sppCancelIdle(SppInstance *inst)
{
    inst->cancelRequested = 1;
    switch (inst->connectStage) {
    case SPP_STAGE_NONE:
        sppPendingDown(inst);
        if (!inst->connectWaitsAcceptEnd) {
            // Nothing was under way, so nothing stays requested either: a
            // later connect must not end as cancelled.
            inst->cancelRequested = 0;
            sppConnectIndSend(inst, SPP_RESULT_NOTHING_TO_CANCEL, &inst->device);
        } else if (inst->state == SPP_ST_IDLE) {
            sppConnectIndSend(inst, SPP_RESULT_CANCELLED, &inst->device);
            inst->connectWaitsAcceptEnd = 0;
        }
        break;
    case SPP_STAGE_SEARCH_UUID16:
    case SPP_STAGE_SEARCH_UUID128: {
        inst->connectWaitsAcceptEnd = 0;
        // The message comes from the builder for the 16-bit search, so its type is replaced when
        // the 128-bit search is running.
        CmSdcCancelSearchReq *m = cmBuildSdcCancelRfcSearchReq(inst->ownQueue, inst->device);
        if (inst->connectStage == SPP_STAGE_SEARCH_UUID128)
            m->searchType = CM_SDC_UUID128_RFC_SEARCH_REQ;
        // Nothing is reported yet: sppCmSdcCloseInd sees the flag and ends the connect as
        // cancelled.
        sppPostCm(m);
        break;
    }
    case SPP_STAGE_CONNECTING:
        // The connect may still succeed before the cancel takes effect; sppCmConnectCfm handles
        // both outcomes.
        sppPostCm(cmBuildCancelConnectReq(inst->ownQueue, inst->serverChannel, inst->device));
        break;
    default:
        break;
    }
}

void sppCancelConnected(SppInstance *inst)
{
    inst->cancelRequested = 1;
    // The incoming link is already being released. The flag alone makes sppCmDisconnectInd report
    // the cancel instead of starting the search.
    if (inst->connectStage == SPP_STAGE_RELEASING_INCOMING)
        return;
    if (inst->removingRecord) {
        sppSaveCurrent(inst);
        return;
    }
    // Cancelling an established link is a release. The flag turns the reason in the later
    // disconnect indication into SPP_RESULT_CANCELLED.
    sppPostCm(cmBuildReleaseReq(inst->connectionId, inst->serverChannel));
    sppRestoreSaved(inst);
}
