// Service search for the profile managers: open the SDP channel, search
// each UUID in turn (last first), confirm every record by its service class
// list and, for an RFCOMM search, read its server channel; report per UUID,
// then keep the channel open for attribute reads until the close.
#include "drivers/profile_managers/connection_manager/cm_sdc.h"

#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_mode_links.h"
#include "drivers/profile_managers/connection_manager/cm_param_cache.h"
#include "drivers/profile_managers/connection_manager/cm_scan_cache.h"
#include "drivers/profile_managers/connection_manager/cm_sm_prim.h"
#include "stack/dm/dm_prim.h"
#include "profiles/common_lib.h"
#include "profiles/sdr_record_parse.h"
#include "stack/dm/dm_lib.h"
#include "stack/sdp/sdc_client.h"
#include "stack/sdp/sdp_prim.h"

namespace {

constexpr uint16_t MAX_RECORDS = 64;
constexpr uint16_t MAX_ATTRIBUTE_BYTES = 112;
// The stage tells the attribute answer which list it carries; the values equal the attribute IDs
// asked for, 1, 4 and 0x000D = 13.
constexpr uint16_t STAGE_CLASS_LIST = 1;
constexpr uint16_t STAGE_PROTOCOL_LIST = 4;
constexpr uint16_t STAGE_ADDITIONAL_LISTS = 13;
constexpr uint8_t NO_CAUSE = 0xFF;
constexpr uint8_t KIND_SDP_CAUSE = 3;
constexpr uint8_t VERSION_CANCELS = 2; // page cancels need at least this controller version

// Results after which no further request can go out on the channel. The answer handlers then close
// the search instead of trying the next UUID or handle.
bool channelGone(uint16_t result)
{
    return result == SDC_CHANNEL_LOST || result == SDC_CONNECT_FAILED || result == SDC_CONFIG_FAILED ||
           result == SDC_TIMEOUT;
}

// kind says how to read cause: 0 goes with NO_CAUSE, KIND_SDP_CAUSE with the SDP client's own
// result or reason code.
void closeIndSend(uint16_t queue, uint8_t result, uint8_t tag, const BdAddr *addr, uint8_t cause, uint8_t kind)
{
    CmSdcCloseInd *m = primNew<CmSdcCloseInd>(CM_SDC_CLOSE_IND);
    m->result = result;
    m->tag = tag;
    m->addr = *addr;
    m->cause = cause;
    m->kind = kind;
    sched_post_message(queue, CM_PRIM, m);
}

// Frees the record with all it owns but does not unlink it, so a listed record has to go through
// removeRecord. results is null for a search-all and for a request refused before its array was
// made.
void freeRecord(CmSdcSearchRecord *r)
{
    for (uint8_t i = 0; r->results && i < r->count; i++) {
        pfree(r->results[i].handles);
        pfree(r->results[i].confirmed);
        pfree(r->results[i].channels);
    }
    pfree(r->results);
    pfree(r->uuids32);
    pfree(r->uuids128);
    pfree(r->pattern);
    pfree(r);
}

void removeRecord(CmData *cm, CmSdcSearchRecord *r)
{
    for (CmSdcSearchRecord **p = &cm->sdcVar.first; *p; p = &(*p)->next) {
        if (*p == r) {
            *p = r->next;
            break;
        }
    }
    // Answers still under way for this search then find no current record and are dropped instead
    // of touching freed memory.
    if (cm->sdcVar.current == r)
        cm->sdcVar.current = nullptr;
    freeRecord(r);
}

// A record is keyed by requester and device together, so two requesters can each hold one for the
// same device.
CmSdcSearchRecord *findRecord(const CmData *cm, uint16_t queue, const BdAddr *addr)
{
    for (CmSdcSearchRecord *r = cm->sdcVar.first; r; r = r->next)
        if (r->requester == queue && bdAddrSame(&r->addr, addr))
            return r;
    return nullptr;
}

// The record goes; the links to the device may take their own mode again.
void dropRecord(CmData *cm, CmSdcSearchRecord *r)
{
    // Both values are copied first because removeRecord frees the record they come from.
    BdAddr addr = r->addr;
    bool restore = r->modeChanged;
    removeRecord(cm, r);
    if (restore) {
        uint8_t target = cmAclTargetMode(cm, &addr);
        if (target != CM_LINK_MODE_ACTIVE)
            cmModeReissue(cm, &addr, target);
    }
}

// The running search ends: record removed, lock released, idle.
void searchEnd(CmData *cm)
{
    if (cm->sdcVar.current)
        dropRecord(cm, cm->sdcVar.current);
    CM_STATE_SET(cm->sdcVar.state, idle_s);
    // The lock goes back last, so that whatever takes it next finds the record gone and the state
    // idle.
    cmServiceLockRelease();
}

void closeSearch()
{
    sdcSendCloseSearchReq(cmQueue);
}

void openSearch(CmData *cm)
{
    CmSdcVar &v = cm->sdcVar;
    CM_STATE_SET(v.state, sdcSearch_s);
    v.outstanding = 1;
    // Marks that the channel is still being connected; only in this phase may a cancel also abort
    // the page.
    v.opening = 1;
    sdcSendOpenSearchReq(cmQueue, &v.current->addr);
}

void serviceSearchSend(CmData *cm)
{
    CmSdcVar &v = cm->sdcVar;
    CmSdcSearchRecord *r = v.current;
    uint8_t *pattern;
    uint16_t n;
    // The request gets its own copy in each of the three forms, while the record keeps its data
    // until freeRecord.
    if (r->pattern) {
        n = r->patternLength;
        pattern = (uint8_t *)sched_alloc(n);
        memcpy(pattern, r->pattern, n);
    } else if (r->uuids128) {
        // A sequence header (0x35, length 0x11 = 17), the UUID-128 type byte 0x1C and 16 UUID
        // bytes: 2 + 1 + 16 = 19.
        n = 19;
        pattern = (uint8_t *)sched_alloc(n);
        pattern[0] = 0x35;
        pattern[1] = 0x11;
        pattern[2] = 0x1C;
        memcpy(pattern + 3, r->uuids128 + 16 * v.uuidIndex, 16);
    } else {
        // The same layout with the UUID-32 type 0x1A, most significant byte first: 0x110B is sent
        // as 35 05 1A 00 00 11 0B.
        n = 7;
        pattern = (uint8_t *)sched_alloc(n);
        uint32_t u = r->uuids32[v.uuidIndex];
        pattern[0] = 0x35;
        pattern[1] = 0x05;
        pattern[2] = 0x1A;
        pattern[3] = (uint8_t)(u >> 24);
        pattern[4] = (uint8_t)(u >> 16);
        pattern[5] = (uint8_t)(u >> 8);
        pattern[6] = (uint8_t)u;
    }
    v.outstanding = 1;
    sdcSendServiceSearchReq(cmQueue, &r->addr, n, pattern, MAX_RECORDS);
}

// Asks for a single attribute: a 3-byte sequence holding one 16-bit ID, so 0x0004 becomes 35 03 09
// 00 04. The current record must be set, as its address is used.
void attributeReqSend(CmData *cm, uint32_t handle, uint16_t attribute, uint16_t maxBytes)
{
    uint8_t *list = (uint8_t *)sched_alloc(5);
    list[0] = 0x35;
    list[1] = 0x03;
    list[2] = 0x09;
    list[3] = (uint8_t)(attribute >> 8);
    list[4] = (uint8_t)attribute;
    cm->sdcVar.outstanding = 1;
    sdcSendServiceAttributeReq(cmQueue, &cm->sdcVar.current->addr, handle, 5, list, maxBytes);
}

// First check of a handle: its service class list (attribute 0x0001) is read, and
// cmSdcServiceAttributeCfmHandler picks up from the stage set here.
void examineHandle(CmData *cm)
{
    CmSdcVar &v = cm->sdcVar;
    CmSdcResultEntry &e = v.current->results[v.uuidIndex];
    v.stage = STAGE_CLASS_LIST;
    attributeReqSend(cm, e.handles[v.handleIndex], 0x0001, MAX_ATTRIBUTE_BYTES);
}

void nextUuid(CmData *cm)
{
    CmSdcVar &v = cm->sdcVar;
    // The index runs down to 0, so a list of three UUIDs is searched as 2, 1, 0.
    if (v.uuidIndex > 0) {
        v.uuidIndex--;
        serviceSearchSend(cm);
        return;
    }
    // No UUID had a confirmed record. The state is still sdcSearch_s, so the close indication that
    // follows reports CM_SDC_CLOSE_FAILED.
    if (!v.reported) {
        closeSearch();
        return;
    }
    // From here the channel stays open, and the requester may read attributes until it asks for
    // the close.
    CM_STATE_SET(v.state, sdcAttr_s);
    CmSdcSearchCfm *m = primNew<CmSdcSearchCfm>(CM_SDC_SEARCH_CFM);
    m->tag = v.tag;
    m->addr = v.current->addr;
    sched_post_message(v.current->requester, CM_PRIM, m);
}

// After the last handle of the UUID: keep the confirmed handles, report a
// copy of them, go on with the next UUID.
void uuidDone(CmData *cm)
{
    CmSdcVar &v = cm->sdcVar;
    CmSdcSearchRecord *r = v.current;
    CmSdcResultEntry &e = r->results[v.uuidIndex];
    uint16_t kept = 0;
    // Packs the three arrays in place; kept never passes i, so no unread element is overwritten.
    // Handles A, B, C with confirmed 0, 1, 1 become B, C with count 2, and each channel moves with
    // its handle.
    for (uint16_t i = 0; i < e.count; i++) {
        if (!e.confirmed[i])
            continue;
        e.handles[kept] = e.handles[i];
        e.confirmed[kept] = 1;
        e.channels[kept] = e.channels[i];
        kept++;
    }
    e.count = kept;
    if (kept) {
        v.reported = 1;
        // The message carries its own array, because the record's handles are still needed for the
        // server channel lookup.
        uint32_t *copy = (uint32_t *)sched_alloc(sizeof(uint32_t) * kept);
        memcpy(copy, e.handles, sizeof(uint32_t) * kept);
        if (r->uuids128) {
            CmSdcSearchResultInd *m = primNew<CmSdcSearchResultInd>(CM_SDC_SEARCH_RESULT_IND);
            memcpy(m->uuid, r->uuids128 + 16 * v.uuidIndex, 16);
            m->handles = copy;
            m->count = kept;
            m->tag = v.tag;
            m->addr = r->addr;
            sched_post_message(r->requester, CM_PRIM, m);
        } else {
            CmSdcSearchInd *m = primNew<CmSdcSearchInd>(CM_SDC_SEARCH_IND);
            m->uuid = r->uuids32[v.uuidIndex];
            m->handles = copy;
            m->count = kept;
            m->tag = v.tag;
            m->addr = r->addr;
            sched_post_message(r->requester, CM_PRIM, m);
        }
    }
    // Counted even when nothing was kept; cmSdcServiceSearchCfmHandler compares this with the list
    // length to stop surplus answers.
    v.uuidsDone++;
    nextUuid(cm);
}

// Goes to the next handle of this UUID, or closes the UUID after the last one. Both the confirmed
// and the rejected handles come through here.
void nextHandle(CmData *cm)
{
    CmSdcVar &v = cm->sdcVar;
    v.handleIndex++;
    if (v.handleIndex < v.current->results[v.uuidIndex].count)
        examineHandle(cm);
    else
        uuidDone(cm);
}

void attrCfmSend(CmData *cm, const uint32_t *handles, uint16_t count, uint16_t sdcResult)
{
    CmSdcAttrCfm *m = primNew<CmSdcAttrCfm>(CM_SDC_ATTR_CFM);
    if (count) {
        m->handles = (uint32_t *)sched_alloc(sizeof(uint32_t) * count);
        memcpy(m->handles, handles, sizeof(uint32_t) * count);
    }
    m->count = count;
    m->result = cmSdcMapResult(sdcResult);
    m->sdcResult = sdcResult;
    // An SDP result of 0 is success and carries no cause kind.
    m->kind = sdcResult ? KIND_SDP_CAUSE : 0;
    sched_post_message(cm->sdcVar.current->requester, CM_PRIM, m);
}

bool classMatches(const CmSdcSearchRecord *r, uint8_t index, const CmnSdrRecord *rec)
{
    if (r->uuids128)
        return cmnSdrHasServiceClassUuid(rec, r->uuids128 + 16 * index);
    uint32_t u = r->uuids32[index];
    // Values up to 0xFFFF are compared as 16-bit classes. A larger one is expanded to 128 bits:
    // 0x12345678 gives 12 34 56 78 followed by the 12 bytes of the base UUID tail.
    if (u <= 0xFFFF)
        return cmnSdrHasServiceClass(rec, (uint16_t)u);
    uint8_t full[16];
    full[0] = (uint8_t)(u >> 24);
    full[1] = (uint8_t)(u >> 16);
    full[2] = (uint8_t)(u >> 8);
    full[3] = (uint8_t)u;
    memcpy(full + 4, cmnSdrBaseUuidTail, 12);
    return cmnSdrHasServiceClassUuid(rec, full);
}

// Fills the new record from whichever request form arrived. UUID lists and patterns are moved, not
// copied: the message pointer is nulled so that the record is their one owner. Forms without a tag
// report 0xFF.
void takeSearchRequest(CmData *cm, uint16_t type, uint16_t *queue, BdAddr *addr, CmSdcSearchRecord *r, uint8_t *tag)
{
    void *m = cm->recvMsgP;
    *tag = 0xFF;
    switch (type) {
    case CM_SDC_SEARCH_REQ:
    case CM_SDC_UUID128_SEARCH_REQ: {
        CmSdcSearchReq *q = (CmSdcSearchReq *)m;
        *queue = q->queueId;
        *addr = q->addr;
        if (type == CM_SDC_SEARCH_REQ)
            r->uuids32 = (uint32_t *)q->uuids;
        else
            r->uuids128 = (uint8_t *)q->uuids;
        // A null list counts as empty whatever count the message gives, and the caller then ends
        // the search at once.
        r->count = q->uuids ? q->count : 0;
        q->uuids = nullptr;
        break;
    }
    case CM_SDC_SEARCH_WITH_ATTRS_REQ: {
        CmSdcSearchWithAttrsReq *q = (CmSdcSearchWithAttrsReq *)m;
        *queue = q->queueId;
        *addr = q->addr;
        // The pattern is one data-element sequence; its header gives its size.
        uint8_t *p = (uint8_t *)q->list;
        uint32_t content = 0;
        uint8_t header = 0;
        // Header and content together must fit the 16-bit length: a 2-byte header with 5 bytes of
        // content makes 7. A pattern that fails is freed and leaves count at 0, which ends the
        // search like an empty UUID list.
        if (p && cmnSdrReadSequenceHeader(p, 5, &content, &header) && header + content <= 0xFFFF) {
            r->pattern = p;
            r->patternLength = (uint16_t)(header + content);
            // One result entry is enough, since the whole pattern is answered by a single handle
            // list.
            r->count = 1;
        } else {
            pfree(p);
        }
        q->list = nullptr;
        break;
    }
    case CM_SDC_SEARCH_ALL_REQ: {
        CmAddrReq *q = (CmAddrReq *)m;
        *queue = q->queueId;
        *addr = q->addr;
        // Count stays 0: no UUID is searched, and the requester is only told when the channel is
        // open.
        r->searchAll = 1;
        break;
    }
    default: { // the RFCOMM searches
        CmSdcRfcSearchReq *q = (CmSdcRfcSearchReq *)m;
        *queue = q->queueId;
        *addr = q->addr;
        *tag = q->tag;
        if (type == CM_SDC_UUID128_RFC_SEARCH_REQ)
            r->uuids128 = (uint8_t *)q->uuids;
        else
            r->uuids32 = (uint32_t *)q->uuids;
        r->count = q->uuids ? q->count : 0;
        r->rfcomm = 1;
        // Selects the attribute the server channel is read from: 0x000D for this request type,
        // 0x0004 for the other RFCOMM searches.
        r->additional = type == CM_SDC_RFC_SEARCH_ALT_REQ;
        q->uuids = nullptr;
        break;
    }
    }
}

// Search types a cancel naming `type` stands for.
bool cancelCovers(uint16_t type, uint16_t lockOwner)
{
    if (type == lockOwner)
        return true;
    // The plain RFCOMM type stands for all three RFCOMM searches, but not the reverse: a cancel
    // naming one of the other two matches that type alone.
    if (type == CM_SDC_RFC_SEARCH_REQ)
        return lockOwner == CM_SDC_UUID128_RFC_SEARCH_REQ || lockOwner == CM_SDC_RFC_SEARCH_ALT_REQ;
    return false;
}

} // namespace

// Turns the SDP client's result into the code sent to requesters. 0 is given for SDC_OK alone;
// results without a case of their own become 39.
uint8_t cmSdcMapResult(uint16_t r)
{
    switch (r) {
    case SDC_OK:
        return 0;
    case SDC_ERROR_RESPONSE:
        return 42;
    case SDC_NOTHING_FOUND:
        return 37;
    case SDC_INVALID_PARAMETERS:
    case SDC_WRITE_FAILED:
        return 38;
    case SDC_BUSY:
        return 43;
    case SDC_UNEXPECTED_PDU:
    case SDC_RESPONSE_TOO_LONG:
    case SDC_TIMEOUT:
        return 36;
    case SDC_PDU_TOO_LARGE:
        return 41;
    case 28:
        return 40;
    default:
        return 39;
    }
}

// ---- requests ------------------------------------------------------------------

void cmSdcSearchReqHandler(CmData *cm)
{
    // Entered with the service lock taken for this request. The refusals below give it back at
    // once; an accepted search keeps it until it ends, is closed or is released.
    CmSdcVar &v = cm->sdcVar;
    uint16_t type = *(const PrimType *)cm->recvMsgP;
    CmSdcSearchRecord *r = (CmSdcSearchRecord *)sched_zalloc(sizeof(CmSdcSearchRecord));
    uint16_t queue = 0;
    BdAddr addr{};
    uint8_t tag = 0xFF;
    takeSearchRequest(cm, type, &queue, &addr, r, &tag);
    r->requester = queue;
    r->addr = addr;
    // Looked up before the new record is linked, so a hit is an earlier record of the same
    // requester and device. The new record is freed with the lists it took over, and the old one
    // stays.
    if (findRecord(cm, queue, &addr)) {
        freeRecord(r);
        CM_STATE_SET(v.state, idle_s);
        closeIndSend(queue, CM_SDC_CLOSE_ALREADY, tag, &addr, NO_CAUSE, 0);
        cmServiceLockRelease();
        return;
    }
    if (r->count) {
        // Zeroed, so entries not reached yet have count 0 and null arrays.
        r->results = (CmSdcResultEntry *)sched_zalloc(sizeof(CmSdcResultEntry) * r->count);
    } else if (!r->searchAll) {
        // Nothing to search for: the search ends as one that found nothing.
        freeRecord(r);
        closeIndSend(queue, CM_SDC_CLOSE_FAILED, tag, &addr, NO_CAUSE, 0);
        cmServiceLockRelease();
        return;
    }
    CmSdcSearchRecord **end = &v.first;
    while (*end)
        end = &(*end)->next;
    *end = r;
    v.current = r;
    // Starts at the last UUID: three UUIDs give index 2. A search-all has none and stays at 0.
    v.uuidIndex = r->count ? (uint8_t)(r->count - 1) : 0;
    v.uuidsDone = 0;
    v.handleIndex = 0;
    v.stage = 0;
    v.tag = tag;
    v.reported = 0;
    v.outstanding = 0;
    v.cancelled = 0;
    v.aclOpenAwaited = 0;
    v.opening = 0;
    // Three ways to the open: with a link up, active mode is requested first; without one, cached
    // paging parameters are written first if there are any; otherwise the channel is opened
    // directly. The first two wait in sdcSearchInit_s for initStepDone.
    if (cmLinkCountAll(cm, &addr) > 0) {
        // Links to the device may hold it in a low-power mode.
        CM_STATE_SET(v.state, sdcSearchInit_s);
        r->modeChanged = 1;
        cmDmModeChangeReqSend(CM_KIND_SDC, 0, CM_LINK_MODE_ACTIVE);
        return;
    }
    const CmParamCacheEntry *e = cmParamCacheLookup(&cm->dmSide.cache, &addr);
    if (e) {
        CM_STATE_SET(v.state, sdcSearchInit_s);
        cmDmAclParamsCacheReqSend(CM_KIND_SDC, &addr, e->clockOffset, e->pageScanMode, e->pageScanRepMode);
        return;
    }
    openSearch(cm);
}

// The step before the open is done (DM lock already given back).
static void initStepDone(CmData *cm)
{
    CmSdcVar &v = cm->sdcVar;
    // The search may have been released while the step was running; its answer then must not open
    // a channel.
    if (v.state != sdcSearchInit_s || !v.current)
        return;
    // A cancel during this step only sets the flag. No channel exists yet, so the search ends here
    // without a close request.
    if (v.cancelled) {
        closeIndSend(v.current->requester, CM_SDC_CLOSE_CANCELLED, v.tag, &v.current->addr, NO_CAUSE, 0);
        searchEnd(cm);
        return;
    }
    openSearch(cm);
}

void cmSdcCachedParamsWritten(CmData *cm)
{
    // Released before the search is looked at, so the DM lock is returned even if the search has
    // gone meanwhile.
    cmDmLockRelease();
    initStepDone(cm);
}

void cmSdcSearchModeReady(CmData *cm)
{
    initStepDone(cm);
}

bool cmSdcRunningSearchAddr(const CmData *cm, BdAddr *addr)
{
    // Gives an address only while the step before the open is pending, not during the search
    // itself.
    if (cm->sdcVar.state != sdcSearchInit_s || !cm->sdcVar.current)
        return false;
    *addr = cm->sdcVar.current->addr;
    return true;
}

void cmSdcReleaseReqHandler(CmData *cm)
{
    const CmSdcReleaseReq *q = (const CmSdcReleaseReq *)cm->recvMsgP;
    CmSdcSearchRecord *r = findRecord(cm, q->queueId, &q->addr);
    if (r) {
        // The ACL that was held for the RFCOMM connect is let go together with the record, and
        // before it, as the address is read from it.
        if (r->aclOpened)
            dmSendAclCloseReq(&r->addr);
        dropRecord(cm, r);
    }
    // The lock is released and the confirm sent even when no record was found, so the requester
    // gets its answer either way.
    cmServiceLockRelease();
    CmSdcReleaseCfm *m = primNew<CmSdcReleaseCfm>(CM_SDC_RELEASE_CFM);
    m->tag = q->tag;
    m->addr = q->addr;
    sched_post_message(q->queueId, CM_PRIM, m);
}

void cmSdcCancelSearchReqHandler(CmData *cm)
{
    const CmSdcCancelSearchReq *q = (const CmSdcCancelSearchReq *)cm->recvMsgP;
    CmSdcVar &v = cm->sdcVar;
    // Splits a cancel of the running search from one for a request still waiting: the lock must be
    // held by a search type that this cancel covers.
    if (v.first && cm->serviceLockHeld && cancelCovers(q->searchType, cm->serviceLockOwner)) {
        if (v.state == idle_s)
            return;
        CmSdcSearchRecord *r = v.current;
        if (r && r->requester == q->queueId && bdAddrSame(&r->addr, &q->addr)) {
            // The flag is all that most phases need: the handler of the awaited answer sees it and
            // closes. The two branches below cover the phases where waiting would not do.
            v.cancelled = 1;
            // Nothing is outstanding, so no answer would come to act on the flag.
            if (v.state == sdcAttr_s && !v.outstanding) {
                closeSearch();
            } else if (v.state == sdcSearch_s && v.outstanding && v.opening) {
                // Without an ACL record the open is still paging the device; cancelling the page
                // brings its answer sooner than the page timeout. With an ACL present there is
                // nothing to page for.
                CmAclRecord *acl = nullptr;
                cmAclRecordFind(&cm->dmSide, &q->addr, &acl);
                if (cm->version >= VERSION_CANCELS && !acl)
                    dmSendCreateConnectionCancelReq(&q->addr);
            }
            return;
        }
    }
    uint8_t tag = 0xFF;
    // Not the running search, so the saved requests are tried. The requester hears of the cancel
    // only if one was purged, under the tag that request had.
    if (cmServiceSavePurge(cm, q->searchType, q->queueId, &q->addr, 0, 0, &tag))
        closeIndSend(q->queueId, CM_SDC_CLOSE_CANCELLED, tag, &q->addr, NO_CAUSE, 0);
}

void cmSdcAttrReqHandler(CmData *cm)
{
    const CmSdcAttrReq *q = (const CmSdcAttrReq *)cm->recvMsgP;
    CmSdcVar &v = cm->sdcVar;
    // Attributes can be read only after the search has reported its results. In any other state,
    // or once cancelled, the request is dropped without an answer.
    if (v.state != sdcAttr_s || v.cancelled || !v.current)
        return;
    attributeReqSend(cm, q->handle, q->attribute, q->maxBytes);
}

void cmSdcCloseReqHandler(CmData *cm)
{
    CmSdcVar &v = cm->sdcVar;
    if (v.state != sdcAttr_s || v.cancelled || !v.current)
        return;
    CM_STATE_SET(v.state, sdcClose_s);
    // Other searches close directly. An RFCOMM search first asks for the ACL, and its channel is
    // closed when cmSdcAclOpenCfm gets the answer.
    if (!v.current->rfcomm) {
        closeSearch();
        return;
    }
    // The ACL is held across the close so that the connect that follows
    // finds it up.
    v.aclOpenAwaited = 1;
    // Requester and address are kept apart from the record, since a release may free it before the
    // open is answered.
    v.aclOpenRequester = v.current->requester;
    v.aclOpenAddr = v.current->addr;
    cmSmAclOpenReqSend(cmQueue, v.current->addr);
}

bool cmSdcAclOpenCfm(CmData *cm)
{
    // Returns true when the confirm belonged to this side and is used up, false to let others
    // handle it.
    CmSdcVar &v = cm->sdcVar;
    const DmAclOpenCfm *c = static_cast<const DmAclOpenCfm *>(cm->recvMsgP);
    // The open's own exchange sees the confirm first and passes it on here;
    // whatever became of the search meanwhile, the answer stops here.
    if (!v.aclOpenAwaited || cm->sec.openAnswerDue || !bdAddrSame(&c->addr, &v.aclOpenAddr))
        return false;
    v.aclOpenAwaited = 0;
    CmSdcSearchRecord *r = findRecord(cm, v.aclOpenRequester, &v.aclOpenAddr);
    if (!r) {
        // The search was released meanwhile: nothing keeps the ACL.
        if (c->success)
            dmSendAclCloseReq(&c->addr);
        return true;
    }
    // Remembered so that the release, or a cancelled close, knows whether there is an ACL to give
    // up. A failed open does not stop the close of the search.
    r->aclOpened = c->success ? 1 : 0;
    // The open's exchange gave the DM lock back when it sent the open.
    if (r == v.current && v.state == sdcClose_s)
        closeSearch();
    return true;
}

// ---- SDP answers -------------------------------------------------------------

void cmSdcOpenSearchCfmHandler(CmData *cm)
{
    const SdcOpenSearchCfm *c = (const SdcOpenSearchCfm *)cm->recvMsgP;
    CmSdcVar &v = cm->sdcVar;
    if (!v.current)
        return;
    v.outstanding = 0;
    v.opening = 0;
    // Asked for whether or not the open succeeded.
    cmDmClockOffsetCacheReqSend(&v.current->addr);
    // No channel was opened, so no close indication will follow; the requester is told and the
    // search ended right here. A cancel takes precedence over the failure in what is reported.
    if (c->result != SDC_OK) {
        CmSdcSearchRecord *r = v.current;
        if (v.cancelled) {
            closeIndSend(r->requester, CM_SDC_CLOSE_CANCELLED, v.tag, &r->addr, NO_CAUSE, 0);
        } else {
            DLOGE("%s #%d SDC_SEARCH_FAILED\n", "cmSdcOpenSearchCfmHandler", 935);
            closeIndSend(r->requester, CM_SDC_CLOSE_FAILED, v.tag, &r->addr, (uint8_t)c->result, KIND_SDP_CAUSE);
        }
        searchEnd(cm);
        return;
    }
    // An open that succeeded after a cancel falls through to the close, and the close indication
    // then reports the cancel.
    if (v.state == sdcSearch_s && !v.cancelled) {
        if (v.current->searchAll) {
            CM_STATE_SET(v.state, sdcAttr_s);
            CmSdcOpenSearchCfm *m = primNew<CmSdcOpenSearchCfm>(CM_SDC_OPEN_SEARCH_CFM);
            m->addr = v.current->addr;
            sched_post_message(v.current->requester, CM_PRIM, m);
        } else {
            serviceSearchSend(cm);
        }
        return;
    }
    closeSearch();
}

void cmSdcServiceSearchCfmHandler(CmData *cm)
{
    SdcServiceSearchCfm *c = (SdcServiceSearchCfm *)cm->recvMsgP;
    CmSdcVar &v = cm->sdcVar;
    // The handle bytes are taken out of the message, so each path below has to free them.
    uint8_t *raw = c->handles;
    c->handles = nullptr;
    if (!v.current) {
        pfree(raw);
        return;
    }
    v.outstanding = 0;
    if (v.cancelled || v.state != sdcSearch_s) {
        pfree(raw);
        closeSearch();
        return;
    }
    CmSdcSearchRecord *r = v.current;
    if (v.uuidsDone >= r->count) {
        // Every UUID of the list has its answer already: a further one
        // would only search again after the close went out.
        pfree(raw);
        closeSearch();
        return;
    }
    if (c->result == SDC_OK) {
        // Four bytes per handle; a remainder is ignored, so a length of 10 gives 2 handles.
        uint16_t n = raw ? (uint16_t)(c->length / 4) : 0;
        CmSdcResultEntry &e = r->results[v.uuidIndex];
        pfree(e.handles);
        pfree(e.confirmed);
        pfree(e.channels);
        // At least one element is allocated, so an empty answer still has valid arrays. The arrays
        // of an earlier answer were freed just above.
        e.handles = (uint32_t *)sched_zalloc(sizeof(uint32_t) * (n ? n : 1));
        e.confirmed = (uint8_t *)sched_zalloc(n ? n : 1);
        e.channels = (uint8_t *)sched_alloc(n ? n : 1);
        // 0xFF marks a channel not read yet, the same value cmSdcRemoteServerChannel returns when
        // it finds nothing.
        memset(e.channels, 0xFF, n ? n : 1);
        // Handles arrive most significant byte first: 00 01 00 05 becomes 0x00010005.
        for (uint16_t i = 0; i < n; i++)
            e.handles[i] = (uint32_t)raw[4 * i] << 24 | (uint32_t)raw[4 * i + 1] << 16 |
                           (uint32_t)raw[4 * i + 2] << 8 | raw[4 * i + 3];
        e.count = n;
        pfree(raw);
        // A pattern search reports the handles as they came, without the class list check, and
        // goes straight to attribute reads.
        if (r->pattern) {
            attrCfmSend(cm, e.handles, n, SDC_OK);
            CM_STATE_SET(v.state, sdcAttr_s);
            return;
        }
        v.handleIndex = 0;
        // With no handles the UUID is finished at once: nothing is reported and the next UUID
        // follows.
        if (n)
            examineHandle(cm);
        else
            uuidDone(cm);
        return;
    }
    pfree(raw);
    // The requester gets the error in the confirm and then the close indication as well.
    if (r->pattern) {
        attrCfmSend(cm, nullptr, 0, c->result);
        closeSearch();
        return;
    }
    if (channelGone(c->result)) {
        closeSearch();
        return;
    }
    // Other errors cost only this UUID: it counts as done and the search goes on.
    v.uuidsDone++;
    nextUuid(cm);
}

void cmSdcServiceAttributeCfmHandler(CmData *cm)
{
    SdcServiceAttributeCfm *c = (SdcServiceAttributeCfm *)cm->recvMsgP;
    CmSdcVar &v = cm->sdcVar;
    // Taken out of the message: a read in sdcAttr_s hands the bytes on to the requester, and the
    // other paths free them here.
    uint8_t *data = c->attrData;
    c->attrData = nullptr;
    if (!v.current) {
        pfree(data);
        return;
    }
    v.outstanding = 0;
    CmSdcSearchRecord *r = v.current;
    if (v.state == sdcAttr_s && v.cancelled) {
        // A cancel that came while this answer was awaited takes effect now:
        // the requester's close would be refused once cancelled, and the
        // search would hold the service lock for good.
        pfree(data);
        closeSearch();
        return;
    }
    // A read asked for by the requester: the bytes go to it unparsed, failed results included. The
    // checks further down concern the search's own reads.
    if (v.state == sdcAttr_s) {
        CmSdcRfcSearchInd *m = primNew<CmSdcRfcSearchInd>(CM_SDC_RFC_SEARCH_IND);
        m->data = data;
        m->length = data ? c->length : 0;
        m->result = cmSdcMapResult(c->result);
        m->tag = v.tag;
        m->addr = r->addr;
        m->sdcResult = c->result;
        m->kind = KIND_SDP_CAUSE;
        sched_post_message(r->requester, CM_PRIM, m);
        return;
    }
    // In the search state a cancel is carried out now. In other states the answer is just dropped,
    // as the close is already under way.
    if (v.state != sdcSearch_s || v.cancelled) {
        pfree(data);
        if (v.state == sdcSearch_s)
            closeSearch();
        return;
    }
    // An error on one record leaves that handle unconfirmed and moves on; only a lost channel ends
    // the search.
    if (c->result != SDC_OK) {
        pfree(data);
        if (channelGone(c->result))
            closeSearch();
        else
            nextHandle(cm);
        return;
    }
    CmnSdrRecord rec{data ? c->length : (uint16_t)0, data};
    CmSdcResultEntry &e = r->results[v.uuidIndex];
    if (v.stage == STAGE_CLASS_LIST) {
        // rec points into data, so the match has to be worked out before the free.
        bool match = classMatches(r, v.uuidIndex, &rec);
        pfree(data);
        // An RFCOMM record also needs a server channel. The handle index stays put while a second
        // attribute of the same record is read.
        if (match && r->rfcomm) {
            v.stage = r->additional ? STAGE_ADDITIONAL_LISTS : STAGE_PROTOCOL_LIST;
            attributeReqSend(cm, e.handles[v.handleIndex], r->additional ? 0x000D : 0x0004, MAX_ATTRIBUTE_BYTES);
            return;
        }
        e.confirmed[v.handleIndex] = match;
        nextHandle(cm);
        return;
    }
    uint8_t channel = r->additional ? cmnSdrGetAdditionalRfcommChannel(&rec) : cmnSdrGetRfcommChannel(&rec);
    pfree(data);
    // A record without a server channel stays unconfirmed, and uuidDone drops it from the results.
    if (channel != CMN_SDR_NO_CHANNEL) {
        e.confirmed[v.handleIndex] = 1;
        e.channels[v.handleIndex] = channel;
    }
    nextHandle(cm);
}

void cmSdcCloseSearchIndHandler(CmData *cm)
{
    const SdcCloseSearchInd *c = (const SdcCloseSearchInd *)cm->recvMsgP;
    CmSdcVar &v = cm->sdcVar;
    CmSdcSearchRecord *r = v.current;
    if (!r)
        return;
    v.outstanding = 0;
    // The regular end of an RFCOMM search. The record stays listed but is no longer current, so
    // the lock is free for another search while cmSdcRemoteServerChannel can still read the
    // channels.
    if (r->rfcomm && v.state == sdcClose_s) {
        closeIndSend(r->requester, CM_SDC_CLOSE_DONE, v.tag, &r->addr, NO_CAUSE, 0);
        if (v.cancelled) {
            if (r->aclOpened)
                dmSendAclCloseReq(&r->addr);
            dropRecord(cm, r);
        }
        // Otherwise the record stays for the connect until its release.
        v.current = nullptr;
        CM_STATE_SET(v.state, idle_s);
        cmServiceLockRelease();
        return;
    }
    // The order decides what is reported: a cancel first, then a close the requester asked for.
    // Any other close is a failure, among them a search that confirmed no record and a channel
    // that was lost.
    if (v.cancelled) {
        closeIndSend(r->requester, CM_SDC_CLOSE_CANCELLED, v.tag, &r->addr, NO_CAUSE, 0);
    } else if (v.state == sdcClose_s) {
        closeIndSend(r->requester, CM_SDC_CLOSE_DONE, v.tag, &r->addr, NO_CAUSE, 0);
    } else {
        DLOGE("%s #%d SDC_SEARCH_FAILED\n", "cmSdcCloseSearchIndHandler", 1100);
        closeIndSend(r->requester, CM_SDC_CLOSE_FAILED, v.tag, &r->addr, (uint8_t)c->reason, KIND_SDP_CAUSE);
    }
    searchEnd(cm);
}

// ---- queries of the other sides ---------------------------------------------

uint8_t cmSdcRemoteServerChannel(const CmData *cm, uint16_t queue, const BdAddr *addr, uint32_t handle)
{
    for (const CmSdcSearchRecord *r = cm->sdcVar.first; r; r = r->next) {
        // Several records can exist for one device, so only RFCOMM searches of this very requester
        // are looked at.
        if (!r->rfcomm || r->requester != queue || !bdAddrSame(&r->addr, addr) || !r->results)
            continue;
        for (uint8_t u = 0; u < r->count; u++) {
            const CmSdcResultEntry &e = r->results[u];
            // Handles of a search still running may be unconfirmed; those are passed over, as
            // their channel is not known yet.
            for (uint16_t i = 0; i < e.count; i++)
                if (e.handles[i] == handle && e.confirmed[i])
                    return e.channels[i];
        }
    }
    return 0xFF;
}

// The link has gone, so the flag is cleared in the records of all requesters; a later release then
// sends no close for it.
void cmSdcAclLoss(CmData *cm, const BdAddr *addr)
{
    for (CmSdcSearchRecord *r = cm->sdcVar.first; r; r = r->next)
        if (bdAddrSame(&r->addr, addr))
            r->aclOpened = 0;
}

// Counts records of any requester, including RFCOMM ones kept after their search ended.
bool cmSdcSearchListed(const CmData *cm, const BdAddr *addr)
{
    for (const CmSdcSearchRecord *r = cm->sdcVar.first; r; r = r->next)
        if (bdAddrSame(&r->addr, addr))
            return true;
    return false;
}

void cmSdcDeinit(CmData *cm)
{
    // removeRecord unlinks the head each time, which ends the loop. The requesters are not told.
    while (cm->sdcVar.first)
        removeRecord(cm, cm->sdcVar.first);
    for (CmSdsLateAnswer &l : cm->sdcVar.late) {
        // The stored message is freed only if the timer was really cancelled.
        if (l.timer != TIMER_ID_NONE && sched_cancel_timer(l.timer, nullptr, nullptr))
            pfree(l.msg);
        l = CmSdsLateAnswer{};
    }
}
