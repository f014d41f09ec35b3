// The managers' service search engine on top of the connection manager's
// search, attribute and close requests.
#include "profiles/cmn_sdc_search.h"

#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"

namespace {

// Runs one service search per instance as a chain of requests to the connection manager, each step
// started by the answer to the one before. cmnSdcSearchStart copies the request list into a result
// list and posts the record search; the handles found are entered there, then the attributes are
// fetched one at a time, and a close ends the chain. The close indication is what triggers the
// callback and frees the state. inst->state is non-null exactly while a search exists, and its
// state field decides how an answer is taken.
void post(void *req)
{
    sched_post_message(cmQueue, CM_PRIM, req);
}

void finish(void *owner, CmnSdcSearch *inst, CmnSdrList results, uint16_t code)
{
    CmnSdcSearchState *s = inst->state;
    // Copied to the stack so the pointer given to the callback doesn't depend on the search state.
    BdAddr addr = s->addr;
    // Results handed out are detached first, because the reset that follows would free them.
    // Without results the partial list stays in the state and is freed there.
    if (results)
        s->results = nullptr;
    // inst->state is still set during the callback: a search started from it would be dropped, and
    // the callback must not delete inst, which the caller goes on using.
    inst->callback(owner, results, &addr, code, CMN_SDR_SUPPLIER, code);
}

// One request is outstanding at a time, and its answer is stored under the current indexes, so
// they must not move before it arrives.
void postAttrReq(CmnSdcSearchState *s)
{
    uint16_t id = 0;
    cmnSdrGetAttributeId(s->results, s->entryIndex, s->attributeIndex, &id);
    post(cmBuildSdcAttrReq(s->handle, id, CMN_SDC_ATTR_MAX_BYTES));
}

void requestNextAttribute(CmnSdcSearch *inst)
{
    CmnSdcSearchState *s = inst->state;
    // Entries without attributes are passed over. If no entry is left, or none was found at all,
    // the search goes straight to the close and still ends with CMN_SDC_OK.
    for (; s->entryIndex < s->entryCount; s->entryIndex++) {
        uint16_t count = 0;
        if (!cmnSdrGetAttributeCount(s->results, s->entryIndex, &count) || count == 0)
            continue;
        s->attributeIndex = 0;
        s->attributeCount = count;
        cmnSdrGetRecordHandle(s->results, s->entryIndex, &s->handle);
        s->state = CMN_SDC_ST_ATTRIBUTES;
        postAttrReq(s);
        return;
    }
    s->state = CMN_SDC_ST_CLOSING;
    post(cmBuildSdcCloseReq(inst->queue));
}

// Handles of one service: the first result entry of the UUID is copied
// once per further handle, then each handle goes to the next free entry.
void takeHandles(CmnSdcSearch *inst, uint16_t kind, uint32_t uuid32, const uint8_t *uuid128,
                 const uint32_t *handles, uint16_t count)
{
    CmnSdcSearchState *s = inst->state;
    uint16_t first;
    // Handles for a UUID that isn't in the list are ignored.
    if (!cmnSdrFindEntry(s->results, kind, uuid32, uuid128, &first))
        return;
    // Three handles need two copies beside the entry itself. The copies are made before any handle
    // of this batch is set, so that each handle finds an entry.
    for (uint16_t k = 1; k < count; k++)
        s->results = cmnSdrCopyEntry(s->results, nullptr, s->results, first);
    for (uint16_t k = 0; k < count; k++)
        cmnSdrSetRecordHandle(s->results, kind, uuid32, uuid128, handles[k]);
}

} // namespace

CmnSdcSearch *cmnSdcSearchNew(CmnSdcResultFn callback, QueueId owner)
{
    CmnSdcSearch *inst = (CmnSdcSearch *)sched_zalloc(sizeof(CmnSdcSearch));
    inst->queue = owner;
    inst->callback = callback;
    return inst;
}

// Ends a running search silently: no cancel is posted and the callback isn't called.
void cmnSdcSearchDelete(CmnSdcSearch **inst)
{
    if (!inst || !*inst)
        return;
    cmnSdcSearchReset(*inst, (*inst)->state);
    pfree(*inst);
    *inst = nullptr;
}

// Frees both lists with the state and marks the instance idle. Either argument may be null.
void cmnSdcSearchReset(CmnSdcSearch *inst, CmnSdcSearchState *state)
{
    if (state) {
        cmnSdrListFree(&state->request, pfree);
        cmnSdrListFree(&state->results, pfree);
        pfree(state);
    }
    if (inst)
        inst->state = nullptr;
}

int cmnSdcSearchStart(void *owner, CmnSdcSearch *inst, CmnSdrList request, const BdAddr *addr)
{
    if (!inst) {
        cmnSdrListFree(&request, pfree);
        return 1;
    }
    // A search that is already running isn't disturbed; the new request list is freed and 0
    // returned, as for a start.
    if (inst->state || !inst->callback) {
        cmnSdrListFree(&request, pfree);
        return 0;
    }
    CmnSdcSearchState *s = (CmnSdcSearchState *)sched_zalloc(sizeof(CmnSdcSearchState));
    s->state = CMN_SDC_ST_MADE;
    s->addr = *addr;
    s->request = request;
    // Set before the checks so that the refusal path can free the state and both lists through
    // cmnSdcSearchReset.
    inst->state = s;
    uint16_t count = cmnSdrListCount(request);
    // The first entry's kind applies to the whole search; an entry of the other kind makes the
    // loop below refuse the list. The upper limit keeps count within the uint8_t it is cast to
    // when posted.
    bool ok = count > 0 && count <= CMN_SDC_MAX_ENTRIES && cmnSdrGetEntryKind(request, 0, &s->kind);
    uint8_t *uuids = nullptr;
    if (ok) {
        // Two 32-bit UUIDs take 8 bytes, two 128-bit ones 32.
        uint16_t width = s->kind == CMN_SDR_KIND_UUID32 ? 4 : 16;
        uuids = (uint8_t *)sched_zalloc((size_t)count * width);
        for (uint16_t i = 0; ok && i < count; i++) {
            // The results start as a copy of the request, so each entry already names the
            // attributes to fetch.
            s->results = cmnSdrCopyEntry(s->results, nullptr, request, i);
            uint32_t u32;
            const uint8_t *u128;
            if (s->kind == CMN_SDR_KIND_UUID32 && cmnSdrGetEntryUuid32(request, i, &u32, nullptr))
                memcpy(uuids + i * 4, &u32, 4);
            else if (s->kind == CMN_SDR_KIND_UUID128 && cmnSdrGetEntryUuid128(request, i, &u128, nullptr))
                memcpy(uuids + i * 16, u128, 16);
            else
                ok = false;
        }
        // A copy that failed would leave the result list shorter than the request.
        ok = ok && cmnSdrListCount(s->results) == count;
    }
    if (!ok) {
        pfree(uuids);
        inst->callback(owner, nullptr, addr, CMN_SDC_BAD_REQUEST, CMN_SDR_SUPPLIER, CMN_SDC_BAD_REQUEST);
        cmnSdcSearchReset(inst, inst->state);
        return 1;
    }
    if (s->kind == CMN_SDR_KIND_UUID32)
        post(cmBuildSdcSearchReq(inst->queue, *addr, (const uint32_t *)(const void *)uuids, (uint8_t)count));
    else
        post(cmBuildSdcUuid128SearchReq(inst->queue, *addr, (const uint8_t(*)[16])(const void *)uuids,
                                        (uint8_t)count));
    pfree(uuids);
    s->state = CMN_SDC_ST_SEARCHING;
    return 0;
}

int cmnSdcSearchCancel(CmnSdcSearch *inst)
{
    if (!inst || !inst->state)
        return 1;
    CmnSdcSearchState *s = inst->state;
    switch (s->state) {
    case CMN_SDC_ST_SEARCHING:
    case CMN_SDC_ST_ATTRIBUTES:
        // The callback isn't called yet; it gets CMN_SDC_CANCELLED when the close indication
        // arrives.
        s->state = CMN_SDC_ST_CANCELLING;
        if (s->kind == CMN_SDR_KIND_UUID32)
            post(cmBuildSdcCancelSearchReq(inst->queue, s->addr));
        else
            post(cmBuildSdcCancelUuid128SearchReq(inst->queue, s->addr));
        break;
    // The close has already been posted, so just the outcome changes: the collected results are
    // discarded and the code becomes CMN_SDC_CANCELLED.
    case CMN_SDC_ST_CLOSING:
        s->state = CMN_SDC_ST_CANCELLING;
        break;
    // A second cancel ends up here and posts nothing more.
    default:
        break;
    }
    return 0;
}

bool cmnSdcIsSearchPrim(const void *cmMsg)
{
    if (!cmMsg)
        return false;
    switch (*(const PrimType *)cmMsg) {
    case CM_SDC_SEARCH_IND:
    case CM_SDC_SEARCH_CFM:
    case CM_SDC_RFC_SEARCH_IND:
    case CM_SDC_CLOSE_IND:
    case CM_SDC_SEARCH_RESULT_IND:
        return true;
    default:
        return false;
    }
}

int cmnSdcHandleCmPrim(void *owner, CmnSdcSearch *inst, void *cmMsg)
{
    if (!inst || !inst->state || !cmMsg) {
        cmFreeUpstreamPrim(CM_PRIM, cmMsg);
        return 1;
    }
    CmnSdcSearchState *s = inst->state;
    switch (*(const PrimType *)cmMsg) {
    case CM_SDC_SEARCH_IND: {
        CmSdcSearchInd *ind = (CmSdcSearchInd *)cmMsg;
        if (ind->handles)
            takeHandles(inst, CMN_SDR_KIND_UUID32, ind->uuid, nullptr, ind->handles, ind->count);
        break;
    }
    case CM_SDC_SEARCH_RESULT_IND: {
        CmSdcSearchResultInd *ind = (CmSdcSearchResultInd *)cmMsg;
        if (ind->handles)
            takeHandles(inst, CMN_SDR_KIND_UUID128, 0, ind->uuid, ind->handles, ind->count);
        break;
    }
    case CM_SDC_SEARCH_CFM:
        // The search finished before the cancel took effect; no attributes are fetched and only
        // the close remains.
        if (s->state == CMN_SDC_ST_CANCELLING) {
            post(cmBuildSdcCloseReq(inst->queue));
            break;
        }
        s->entryIndex = 0;
        // Entries that got no handle are removed before counting, so the indexes run over found
        // records only.
        s->results = cmnSdrRemoveUnfoundEntries(s->results);
        s->entryCount = cmnSdrListCount(s->results);
        requestNextAttribute(inst);
        break;
    case CM_SDC_RFC_SEARCH_IND: {
        CmSdcRfcSearchInd *ind = (CmSdcRfcSearchInd *)cmMsg;
        if (s->state == CMN_SDC_ST_CANCELLING) {
            post(cmBuildSdcCloseReq(inst->queue));
            break;
        }
        // Outside the attribute phase the indexes don't belong to this answer, so it isn't stored.
        if (s->state != CMN_SDC_ST_ATTRIBUTES)
            break;
        // An answer without data is stored with length 0 and the walk goes on, so one missing
        // attribute doesn't end the search.
        cmnSdrStoreAttributeValue(s->results, s->entryIndex, s->attributeIndex, ind->data,
                                  ind->data ? ind->length : 0);
        s->attributeIndex++;
        // Two records with five attributes each take ten requests; after the fifth answer
        // requestNextAttribute moves on to the second record, after the tenth it posts the close.
        if (s->attributeIndex < s->attributeCount) {
            postAttrReq(s);
        } else {
            s->entryIndex++;
            requestNextAttribute(inst);
        }
        break;
    }
    case CM_SDC_CLOSE_IND:
        if (s->state == CMN_SDC_ST_CLOSING) {
            finish(owner, inst, s->results, CMN_SDC_OK);
        } else if (s->state == CMN_SDC_ST_CANCELLING) {
            finish(owner, inst, nullptr, CMN_SDC_CANCELLED);
        } else {
            DLOGE("%s #%d SDC_SEARCH_FAILED\n", "cmnSdcRfcCloseIndHandler", 415);
            DLOGE("%s #%d SDC_SEARCH_FAILED\n", "cmnSdcRfcCloseIndHandler", 415);
            // The close came while searching or fetching, so the list is incomplete and is freed
            // by the reset instead of being handed out.
            finish(owner, inst, nullptr, CMN_SDC_INCOMPLETE);
        }
        cmnSdcSearchReset(inst, inst->state);
        break;
    default:
        break;
    }
    // Releases only what the message points to; the message itself is left to the caller.
    cmFreeUpstreamPrim(CM_PRIM, cmMsg);
    return 0;
}
