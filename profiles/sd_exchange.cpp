// The manager's exchanges with one device or with the local record store,
// one at a time in main state 2: service queries (the common service search
// for the service UUID list, then the remote name), raw attribute searches,
// and the registration and removal of service records with their retries.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "profiles/sd_inst.h"
#include "profiles/sdr_record_parse.h"

namespace {

constexpr uint16_t ATTR_SERVICE_CLASS_IDS = 0x0001;
constexpr uint8_t SDP_TYPE_UUID = 0x18;
constexpr uint16_t PATTERN_ENTRY_MIN = 22;   // a 32-bit entry's header

void postCm(void *req)
{
    sched_post_message(cmQueue, CM_PRIM, req);
}

void toRequester(uint16_t queue, void *msg)
{
    sched_post_message(queue, SD_PRIM, msg);
}

// Leaves the id at TIMER_ID_NONE, so calling it again, or for a timer that was not armed, does
// nothing.
void cancelTimer(TimerId *t)
{
    if (*t != TIMER_ID_NONE)
        sched_cancel_timer(*t, nullptr, nullptr);
    *t = TIMER_ID_NONE;
}

// The message starts zeroed, so fields a caller leaves unset reach the requester as 0 or null.
template <typename T> T *upNew(PrimType type)
{
    auto *m = static_cast<T *>(sched_zalloc(sizeof(T)));
    m->type = type;
    return m;
}

// The common end of each exchange. Callers post the confirmation first. With sub back at
// SD_SUB_NONE, a late search, name or record answer fails the state test of its handler and is
// dropped.
void endExchange(SdInst *sd)
{
    sd->sub = SD_SUB_NONE;
    sd->serviceReqType = 0;
    sd->stopRequested = 0;
    cancelTimer(&sd->guardTimer);
    sdReturnToIdle(sd);
}

// The first saved request of this type and requester, taken off the queue.
void *takeSaved(SdInst *sd, PrimType type, uint16_t queue)
{
    // Drains the whole queue into a new one, leaving out the first match. That message now belongs
    // to the caller, which must free it; the others stay saved.
    MsgSaveQueue keep = nullptr;
    MsgClass cls = 0;
    void *msg = nullptr;
    void *found = nullptr;
    while (msgSaveQueueTake(&sd->saved, &cls, &msg)) {
        const auto *q = static_cast<const SdQueueReq *>(msg);
        // The class is tested before the fields of q are read, because a saved message of another
        // class need not have the layout of SdQueueReq.
        if (!found && cls == SD_PRIM && q->type == type && q->queue == queue)
            found = msg;
        else
            msgSaveQueuePut(&keep, cls, msg);
    }
    sd->saved = keep;
    return found;
}

// Looks through the saved blocks without changing them. sdBusyCheck uses it to hold one waiting
// request per type and requester.
bool hasSaved(const SdInst *sd, PrimType type, uint16_t queue)
{
    for (const MsgSaveBlock *b = sd->saved; b; b = b->next)
        for (uint16_t i = 0; i < b->count; i++) {
            const auto *q = static_cast<const SdQueueReq *>(b->entries[i].payload);
            if (b->entries[i].cls == SD_PRIM && q->type == type && q->queue == queue)
                return true;
        }
    return false;
}

// ---- answers ----------------------------------------------------------------------

void queryFailed(uint16_t queue, uint8_t result, const BdAddr *addr)
{
    auto *cfm = upNew<SdServiceQueryCfm>(SD_SERVICE_QUERY_CFM);
    cfm->result = result;
    if (addr)
        cfm->addr = *addr;
    toRequester(queue, cfm);
}

void queryStopCfm(uint16_t queue)
{
    toRequester(queue, upNew<SdTypeOnly>(SD_SERVICE_QUERY_STOP_CFM));
}

void attributeCfm(uint16_t queue, uint8_t result)
{
    auto *cfm = upNew<SdResultCfm>(SD_ATTRIBUTE_SEARCH_CFM);
    cfm->result = result;
    toRequester(queue, cfm);
}

void addCfm(uint16_t queue, uint32_t handle, uint8_t result)
{
    auto *cfm = upNew<SdAddServiceRecordCfm>(SD_ADD_SERVICE_RECORD_CFM);
    cfm->handle = handle;
    cfm->result = result;
    toRequester(queue, cfm);
}

void removeCfm(uint16_t queue, uint32_t handle, uint8_t result)
{
    auto *cfm = upNew<SdRemoveServiceRecordCfm>(SD_REMOVE_SERVICE_RECORD_CFM);
    cfm->result = result;
    cfm->handle = handle;
    toRequester(queue, cfm);
}

// Codes 1 to 0xFF pass through unchanged. Larger ones become the general failure, since a plain
// cast would turn 0x0104 into 0x04 and report a different error.
uint8_t searchError(uint16_t code)
{
    return code && code <= 0xFF ? static_cast<uint8_t>(code) : SD_RESULT_SEARCH_FAILED;
}

// ---- service query ------------------------------------------------------------------

// The service-class UUIDs of one attribute item: the attribute id element,
// then a sequence of UUID elements; everything read stays inside the item.
void collectClasses(SdInst *sd, const uint8_t *item)
{
    uint16_t itemLength;
    memcpy(&itemLength, item, 2);
    // The length word does not count its own two bytes, hence the + 2. An item with nothing behind
    // its header is dropped here, which also keeps the subtraction for n from wrapping.
    if (itemLength + 2u <= cmnSdrAttributeHeaderSize)
        return;
    const uint8_t *v = item + cmnSdrAttributeHeaderSize;
    uint16_t n = static_cast<uint16_t>(itemLength + 2u - cmnSdrAttributeHeaderSize);
    uint32_t id;
    uint16_t used;
    if (!cmnSdrReadUintElement(v, n, &id, &used, 0) || id != ATTR_SERVICE_CLASS_IDS)
        return;
    uint32_t content;
    uint8_t header;
    if (!cmnSdrReadSequenceHeader(v + used, static_cast<uint16_t>(n - used), &content, &header))
        return;
    uint32_t start = used + header;
    // The sequence states its own length, so its end is cut back to the item's end before the
    // walk.
    uint32_t end = start + content;
    if (end > n)
        end = n;
    // The record starts at v, so the offsets in the loop, start and end all count from the
    // attribute id element.
    CmnSdrRecord rec{static_cast<uint16_t>(end), v};
    for (uint32_t off = start; off < end;) {
        uint8_t type;
        uint32_t len;
        uint8_t hdr;
        if (!cmnSdrParseElement(&rec, static_cast<uint16_t>(off), &type, &len, &hdr))
            return;
        // Only 2-byte and 4-byte UUIDs can match the service ranges as they stand; longer ones are
        // stepped over. The bytes come high first, so 11 0A becomes 0x110A.
        if (type == SDP_TYPE_UUID && (len == 2 || len == 4)) {
            uint32_t uuid = 0;
            for (uint32_t k = 0; k < len; k++)
                uuid = uuid << 8 | v[off + hdr + k];
            sdServiceSet(sd->collected, uuid);
        }
        off += hdr + len;
    }
}

// The name read took too long. It is cancelled, but the query goes on: the confirmation of the
// read still arrives at sdQueryNameCfm, which then answers with the services already collected.
void queryGuardFired(uint16_t, void *ptr)
{
    auto *sd = static_cast<SdInst *>(ptr);
    // The timer has fired, so its id is cleared at once; a later cancelTimer must not cancel a
    // stale id.
    sd->guardTimer = TIMER_ID_NONE;
    if (sd->main != SD_EXCHANGE || sd->sub != SD_SUB_NAME)
        return;
    postCm(cmBuildCancelReadRemoteNameReq(sdQueue, sd->current));
    sd->sub = SD_SUB_NAME_CANCEL;
}

// Used for the first read and for the retry, each with a full guard time. The guard is kept in
// milliseconds and scaled by 1000 for the scheduler, so 5000 becomes 5000000.
void queryReadName(SdInst *sd)
{
    postCm(cmBuildReadRemoteNameReq(sdQueue, sd->current));
    sd->sub = SD_SUB_NAME;
    cancelTimer(&sd->guardTimer);
    sd->guardTimer = sched_add_timer(sd->nameGuardMs * 1000u, queryGuardFired, 0, sd);
}

// Finds the device's record in the bonded list or the ring. An unknown device gets a ring slot,
// which can push out the oldest record there.
SdSlot *queryRecord(SdInst *sd, bool *bonded)
{
    SdRef ref = sdFind(sd, &sd->current);
    *bonded = ref.bonded;
    return ref.slot ? ref.slot : sdRingTake(sd, &sd->current);
}

// Successful end of a service query, reached with or without a name. It stores the result in the
// record, answers the requester and closes the exchange.
void queryFinish(SdInst *sd)
{
    bool bonded = false;
    SdSlot *slot = queryRecord(sd, &bonded);
    SdDeviceRecord &rec = slot->rec;
    // The collected masks replace the stored ones, so services the device no longer offers are
    // cleared. This must come before sdInfoBuild, which reads them from the record.
    memcpy(rec.services, sd->collected, sizeof rec.services);
    auto *cfm = upNew<SdServiceQueryCfm>(SD_SERVICE_QUERY_CFM);
    cfm->result = SD_RESULT_SUCCESS;
    cfm->addr = sd->current;
    cfm->cod = rec.cod;
    // The block built here travels with the confirmation; it is null with length 0 when the record
    // has neither a name nor a known service.
    cfm->info = sdInfoBuild(&rec, &cfm->infoLength);
    cfm->status = (rec.trusted ? SD_STATUS_TRUSTED : 0u) | (bonded ? SD_STATUS_BONDED : 0u) |
                  (sd->nameChanged ? SD_STATUS_NAME_CHANGED : 0u);
    if (bonded)
        sdSendUpdateDevice(&rec);
    toRequester(sd->exchangeRequester, cfm);
    endExchange(sd);
}

void queryResult(SdInst *sd, CmnSdrList results, uint16_t code)
{
    // The stop is tested before the code, so a cancelled search is answered with the stop
    // confirmation and not as a failed query, whatever code it ended with.
    if (sd->stopRequested) {
        cmnSdrListFree(&results, pfree);
        queryStopCfm(sd->exchangeRequester);
        endExchange(sd);
        return;
    }
    if (code != CMN_SDC_OK) {
        cmnSdrListFree(&results, pfree);
        queryFailed(sd->exchangeRequester, searchError(code), &sd->current);
        endExchange(sd);
        return;
    }
    uint16_t count = cmnSdrListCount(results);
    // Each attribute item of each found record adds its bits to sd->collected. A class listed by
    // several records sets the same bit, and nothing points into the list afterwards, so it can be
    // freed before the name read.
    for (uint16_t i = 0; i < count; i++) {
        uint16_t items = 0;
        cmnSdrGetAttributeCount(results, i, &items);
        for (uint16_t j = 0; j < items; j++)
            if (const uint8_t *item = cmnSdrGetAttributeItem(results, i, j, nullptr))
                collectClasses(sd, item);
    }
    cmnSdrListFree(&results, pfree);
    if (sd->queryOptions & SD_QUERY_NO_NAME) {
        queryFinish(sd);
        return;
    }
    // Cleared once per query, so sdQueryNameCfm may repeat the read one time.
    sd->nameRetried = 0;
    queryReadName(sd);
}

// ---- attribute search ---------------------------------------------------------------

void attributeResult(SdInst *sd, CmnSdrList results, uint16_t code)
{
    uint16_t queue = sd->exchangeRequester;
    // A stopped search is answered with SD_RESULT_STOPPED and its records are discarded, even if
    // it completed before the cancel took effect.
    if (sd->stopRequested) {
        cmnSdrListFree(&results, pfree);
        attributeCfm(queue, SD_RESULT_STOPPED);
        endExchange(sd);
        return;
    }
    if (code != CMN_SDC_OK) {
        cmnSdrListFree(&results, pfree);
        attributeCfm(queue, searchError(code));
        endExchange(sd);
        return;
    }
    // One indication per record goes out before the final confirmation, so the requester can take
    // SD_ATTRIBUTE_CFM's success result as the end of the data.
    for (CmnSdrNode *n = results; n; n = n->next) {
        if (!n->data)
            continue;
        auto *ind = upNew<SdAttributeInd>(SD_ATTRIBUTE_IND);
        ind->data = n->data;   // the record's data passes to the requester
        ind->length = n->length;
        // Clearing the pointer keeps cmnSdrListFree from freeing a buffer the requester now owns.
        n->data = nullptr;
        toRequester(queue, ind);
    }
    cmnSdrListFree(&results, pfree);
    attributeCfm(queue, SD_RESULT_SUCCESS);
    endExchange(sd);
}

// The pattern's entries laid end to end, each as long as its own length
// word says; one that runs past the pattern makes it unusable.
bool splitPattern(const uint8_t *pattern, uint16_t length, CmnSdrList *list)
{
    // A 50-byte pattern with length words 20 and 26 splits into entries of 22 and 28 bytes. On
    // false the list may already hold the earlier entries, and the caller has to free it.
    uint32_t off = 0;
    while (off < length) {
        if (length - off < 2)
            return false;
        uint16_t word;
        memcpy(&word, pattern + off, 2);
        // The sum is formed in 32 bits: a word of 0xFFFF gives 65537 and fails the size test
        // instead of wrapping to 1.
        uint32_t size = word + 2u;
        if (size < PATTERN_ENTRY_MIN || size > length - off)
            return false;
        auto *copy = static_cast<uint8_t *>(sched_alloc(size));
        memcpy(copy, pattern + off, size);
        *list = cmnSdrListAdd(*list, copy, static_cast<uint16_t>(size));
        off += size;
    }
    return *list != nullptr;
}

// The end of each common search, for service queries and attribute searches alike. It owns the
// results and passes them to the handler chosen by serviceReqType, which frees them.
void searchDone(void *owner, CmnSdrList results, const BdAddr *, uint16_t code, uint16_t, uint16_t)
{
    auto *sd = static_cast<SdInst *>(owner);
    // The range test covers SD_SUB_SERVICE_SEARCH and SD_SUB_SERVICE_STOPPING, which are
    // neighbours in SdSubState; a value put between them would be accepted here too.
    if (sd->main != SD_EXCHANGE || sd->sub < SD_SUB_SERVICE_SEARCH || sd->sub > SD_SUB_SERVICE_STOPPING) {
        cmnSdrListFree(&results, pfree);
        return;
    }
    if (sd->serviceReqType == SD_SERVICE_QUERY_REQ)
        queryResult(sd, results, code);
    else
        attributeResult(sd, results, code);
}

// Leaves serviceReqType alone: the two search requests set it afterwards, while record requests
// keep the 0 from endExchange, so the stop and name handlers don't take them for a search.
void startExchange(SdInst *sd, uint16_t queue, uint8_t sub)
{
    sd->main = SD_EXCHANGE;
    sd->sub = sub;
    sd->exchangeRequester = queue;
    sd->stopRequested = 0;
}

// Each try sends a fresh copy, so recordCopy stays with the instance for the next one.
void sendRegister(SdInst *sd)
{
    auto *copy = static_cast<uint8_t *>(sched_alloc(sd->recordLength));
    memcpy(copy, sd->recordCopy, sd->recordLength);
    postCm(cmBuildSdsRegisterReq(sdQueue, copy, sd->recordLength));
}

// Searching for 0 finds a free cell, which is how storeHandle uses it. Callers looking for a
// registered record must therefore rule out 0 first.
uint32_t *handleCell(SdInst *sd, uint32_t handle)
{
    for (uint16_t i = 0; i < sd->handleCap; i++)
        if (sd->handles[i] == handle)
            return &sd->handles[i];
    return nullptr;
}

// Puts the handle in the first free cell, or grows the table by SD_HANDLE_TABLE_STEP. With five
// cells in use the new table has ten, the sixth handle goes to index 5, and the zeroed rest counts
// as free.
void storeHandle(SdInst *sd, uint32_t handle)
{
    uint32_t *cell = handleCell(sd, 0);
    if (!cell) {
        uint16_t cap = static_cast<uint16_t>(sd->handleCap + SD_HANDLE_TABLE_STEP);
        auto *grown = static_cast<uint32_t *>(sched_zalloc(sizeof(uint32_t) * cap));
        if (sd->handles)
            memcpy(grown, sd->handles, sizeof(uint32_t) * sd->handleCap);
        pfree(sd->handles);
        cell = grown + sd->handleCap;
        sd->handles = grown;
        sd->handleCap = cap;
    }
    *cell = handle;
}

} // namespace

// The UUID list starts with one entry, so a service query has something to search for before
// sdServiceUuids adds more. The one search object serves both kinds of search and reports to
// searchDone.
void sdExchangeInit(SdInst *sd)
{
    sd->uuidCap = SD_UUID_LIST_START;
    sd->uuids = static_cast<uint32_t *>(sched_zalloc(sizeof(uint32_t) * sd->uuidCap));
    sd->uuids[0] = SD_UUID_PNP_INFO;
    sd->uuidCount = 1;
    sd->search = cmnSdcSearchNew(searchDone, sdQueue);
}

void sdExchangeDeinit(SdInst *sd)
{
    cmnSdcSearchDelete(&sd->search);
    pfree(sd->uuids);
    pfree(sd->recordCopy);
    pfree(sd->handles);
    sd->uuids = nullptr;
    sd->recordCopy = nullptr;
    sd->handles = nullptr;
}

// On true the message has been saved and must not be freed by the caller. On false the requester
// already has a waiting request of this type, and the new one is answered as busy in the
// confirmation that fits its type.
bool sdBusyCheck(SdInst *sd, MsgClass cls, void *msg)
{
    auto *q = static_cast<SdQueueReq *>(msg);
    if (!hasSaved(sd, q->type, q->queue)) {
        // Saved before the window is ended, because ending it can make the manager idle and the
        // request should be in the queue by then.
        sdSave(sd, cls, msg);
        sdPeriodicWindowEnd(sd);   // the exchange waits for no window
        return true;
    }
    switch (q->type) {
    case SD_SERVICE_QUERY_REQ:
        queryFailed(q->queue, SD_RESULT_BUSY, &static_cast<const SdServiceQueryReq *>(msg)->addr);
        break;
    case SD_ATTRIBUTE_SEARCH_REQ:
        attributeCfm(q->queue, SD_RESULT_BUSY);
        break;
    case SD_ADD_SERVICE_RECORD_REQ:
        addCfm(q->queue, 0, SD_RESULT_BUSY);
        break;
    case SD_REMOVE_SERVICE_RECORD_REQ:
        removeCfm(q->queue, static_cast<const SdRemoveServiceRecordReq *>(msg)->handle, SD_RESULT_BUSY);
        break;
    default:
        break;
    }
    return false;
}

// Starts the search that ends in searchDone. The results of the last query are cleared first,
// since collectClasses only adds bits.
void sdServiceQuery(SdInst *sd, const SdServiceQueryReq *req)
{
    startExchange(sd, req->queue, SD_SUB_SERVICE_SEARCH);
    sd->serviceReqType = SD_SERVICE_QUERY_REQ;
    sd->current = req->addr;
    sd->queryOptions = static_cast<uint8_t>(req->options);
    sd->nameChanged = 0;
    memset(sd->collected, 0, sizeof sd->collected);
    CmnSdrList request = nullptr;
    // One search entry per known UUID, each asking only for the service class list, the one
    // attribute collectClasses reads. The index in at ties the attribute to the entry just added.
    for (uint16_t i = 0; i < sd->uuidCount; i++) {
        uint16_t at = 0;
        request = cmnSdrAddUuid32Entry(request, sd->uuids[i], &at);
        cmnSdrAddAttribute(request, at, ATTR_SERVICE_CLASS_IDS, nullptr, 0);
    }
    cmnSdcSearchStart(sd, sd->search, request, &req->addr);
}

// Each stop gets its own confirmation. A query still waiting is dropped and confirmed at once, as
// is a stop with nothing of this requester running or with a stop already under way. For a running
// query the answer waits for its current step.
void sdServiceQueryStop(SdInst *sd, const SdQueueReq *req)
{
    if (void *saved = takeSaved(sd, SD_SERVICE_QUERY_REQ, req->queue)) {
        sdFreePrim(saved);
        queryStopCfm(req->queue);
        return;
    }
    bool running = sd->main == SD_EXCHANGE && sd->serviceReqType == SD_SERVICE_QUERY_REQ &&
                   sd->exchangeRequester == req->queue && !sd->stopRequested;
    if (!running) {
        queryStopCfm(req->queue);
        return;
    }
    // The confirmation follows once the search or the name read has ended.
    sd->stopRequested = 1;
    // In SD_SUB_NAME_CANCEL neither branch applies: the guard has already cancelled the read, and
    // the flag alone turns its confirmation into the stop answer.
    if (sd->sub == SD_SUB_SERVICE_SEARCH) {
        sd->sub = SD_SUB_SERVICE_STOPPING;
        cmnSdcSearchCancel(sd->search);
    } else if (sd->sub == SD_SUB_NAME) {
        cancelTimer(&sd->guardTimer);
        postCm(cmBuildCancelReadRemoteNameReq(sdQueue, sd->current));
        sd->sub = SD_SUB_NAME_CANCEL;
    }
}

void sdQueryNameCfm(SdInst *sd, const CmReadRemoteNameCfm *cfm)
{
    // Name confirmations count only for the device being queried and only while a read or its
    // cancel is pending.
    if (sd->serviceReqType != SD_SERVICE_QUERY_REQ || (sd->sub != SD_SUB_NAME && sd->sub != SD_SUB_NAME_CANCEL) ||
        !bdAddrSame(&cfm->addr, &sd->current))
        return;
    cancelTimer(&sd->guardTimer);
    if (sd->stopRequested) {
        queryStopCfm(sd->exchangeRequester);
        endExchange(sd);
        return;
    }
    // The one retry applies only while the read is still wanted. After the guard's cancel the sub
    // state differs, so the query finishes instead of starting another read.
    if (sd->sub == SD_SUB_NAME && cfm->result == CM_NAME_RESULT_RETRY && !sd->nameRetried) {
        sd->nameRetried = 1;
        queryReadName(sd);
        return;
    }
    // A failed or empty read leaves the stored name as it is, and the query still succeeds with
    // its services. A name that arrives although the cancel was sent is used.
    if (cfm->result == 0 && cfm->name[0] != '\0') {
        bool bonded = false;
        SdDeviceRecord &rec = queryRecord(sd, &bonded)->rec;
        char before[SD_NAME_SIZE];
        // The stored field is compared before and after the update, not with the received name,
        // because sdRecordSetName limits what is stored.
        memcpy(before, rec.name, sizeof before);
        sdRecordSetName(&rec, cfm->name, sizeof cfm->name);
        if (memcmp(before, rec.name, sizeof before) != 0)
            sd->nameChanged = 1;
    }
    queryFinish(sd);
}

void sdAttributeSearch(SdInst *sd, SdAttributeSearchReq *req)
{
    CmnSdrList request = nullptr;
    // Both checks come before startExchange, so a bad request is answered without touching the
    // manager's state and needs no endExchange.
    if (!req->pattern || !req->length) {
        attributeCfm(req->queue, SD_RESULT_BAD_REQUEST);
        return;
    }
    if (!splitPattern(req->pattern, req->length, &request)) {
        // Frees the entries that were split off before the unusable one was met.
        cmnSdrListFree(&request, pfree);
        attributeCfm(req->queue, SD_RESULT_BAD_REQUEST);
        return;
    }
    startExchange(sd, req->queue, SD_SUB_SERVICE_SEARCH);
    sd->serviceReqType = SD_ATTRIBUTE_SEARCH_REQ;
    sd->current = req->addr;
    cmnSdcSearchStart(sd, sd->search, request, &req->addr);
}

// There is no separate stop confirmation: the search's own confirmation carries SD_RESULT_STOPPED,
// at once for a waiting search and from attributeResult for a running one. With neither, or with a
// stop already pending, nothing is sent.
void sdAttributeSearchStop(SdInst *sd, const SdQueueReq *req)
{
    if (void *saved = takeSaved(sd, SD_ATTRIBUTE_SEARCH_REQ, req->queue)) {
        sdFreePrim(saved);
        attributeCfm(req->queue, SD_RESULT_STOPPED);
        return;
    }
    if (sd->main == SD_EXCHANGE && sd->serviceReqType == SD_ATTRIBUTE_SEARCH_REQ &&
        sd->exchangeRequester == req->queue && sd->sub == SD_SUB_SERVICE_SEARCH) {
        sd->stopRequested = 1;
        sd->sub = SD_SUB_SERVICE_STOPPING;
        cmnSdcSearchCancel(sd->search);
    }
}

// Takes the record over from the request and clears the request's pointer, so the buffer has a
// single owner. It is held until sdRegisterCfm sees success or the last failure.
void sdAddRecord(SdInst *sd, SdAddServiceRecordReq *req)
{
    if (!req->record || !req->length) {
        addCfm(req->queue, 0, SD_RESULT_BAD_REQUEST);
        return;
    }
    pfree(sd->recordCopy);
    sd->recordCopy = req->record;   // kept for the retries
    sd->recordLength = req->length;
    req->record = nullptr;
    // The count includes the first send, so SD_RECORD_TRIES limits all sends together.
    sd->recordTries = 1;
    startExchange(sd, req->queue, SD_SUB_REGISTER);
    sendRegister(sd);
}

void sdRemoveRecord(SdInst *sd, const SdRemoveServiceRecordReq *req)
{
    // Only handles kept from this manager's own registrations are accepted. Zero is refused first
    // because it would match a free cell.
    if (!req->handle || !handleCell(sd, req->handle)) {
        removeCfm(req->queue, req->handle, SD_RESULT_UNKNOWN_HANDLE);
        return;
    }
    sd->removeHandle = req->handle;
    sd->recordTries = 1;
    startExchange(sd, req->queue, SD_SUB_UNREGISTER);
    postCm(cmBuildSdsUnregisterReq(sdQueue, req->handle));
}

void sdRegisterCfm(SdInst *sd, const CmSdsRegisterCfm *cfm)
{
    if (sd->main != SD_EXCHANGE || sd->sub != SD_SUB_REGISTER)
        return;
    // A failure is retried at once, without a delay. A failure at count 99 sends try 100; a
    // failure at count 100 is final.
    if (cfm->result != 0 && sd->recordTries < SD_RECORD_TRIES) {
        sd->recordTries++;
        sendRegister(sd);
        return;
    }
    if (cfm->result != 0)
        DLOGE("%s error: record not registered after %u tries", "sdRegisterCfm", (unsigned)sd->recordTries);
    else
        storeHandle(sd, cfm->handle);
    // A failed registration reports handle 0, the value that also marks a free cell and that
    // sdRemoveRecord refuses.
    addCfm(sd->exchangeRequester, cfm->result == 0 ? cfm->handle : 0,
           cfm->result == 0 ? SD_RESULT_SUCCESS : SD_RESULT_REGISTER_FAILED);
    pfree(sd->recordCopy);
    sd->recordCopy = nullptr;
    sd->recordLength = 0;
    endExchange(sd);
}

void sdUnregisterCfm(SdInst *sd, const CmSdsUnregisterCfm *cfm)
{
    if (sd->main != SD_EXCHANGE || sd->sub != SD_SUB_UNREGISTER)
        return;
    if (cfm->result != 0 && sd->recordTries < SD_RECORD_TRIES) {
        sd->recordTries++;
        postCm(cmBuildSdsUnregisterReq(sdQueue, sd->removeHandle));
        return;
    }
    // On success the cell becomes free for the next registration. After the last failed try the
    // handle stays in the table, so the requester can ask for its removal again.
    if (cfm->result == 0) {
        if (uint32_t *cell = handleCell(sd, sd->removeHandle))
            *cell = 0;
    } else {
        DLOGE("%s error: record not removed after %u tries", "sdUnregisterCfm", (unsigned)sd->recordTries);
    }
    removeCfm(sd->exchangeRequester, sd->removeHandle,
              cfm->result == 0 ? SD_RESULT_SUCCESS : SD_RESULT_UNREGISTER_FAILED);
    endExchange(sd);
}

// Adds unseen UUIDs to the list that later service queries search. The check runs against the
// growing list, so a UUID repeated within one indication is added once.
void sdServiceUuids(SdInst *sd, CmServiceUuidsInd *ind)
{
    if (!ind->uuids)
        return;
    for (uint8_t i = 0; i < ind->count; i++) {
        uint32_t uuid = ind->uuids[i];
        bool known = false;
        for (uint16_t k = 0; k < sd->uuidCount && !known; k++)
            known = sd->uuids[k] == uuid;
        if (known)
            continue;
        if (sd->uuidCount == sd->uuidCap) {
            // The capacity is a byte and the common search takes at most 255 entries.
            if (sd->uuidCap == 0xFF)
                return;
            // Capacity grows in steps of 10 up to 250. The next step would not fit in a byte, and
            // since 250 is above 255 - 10 = 245 it becomes 255; once that is full, further UUIDs
            // are dropped.
            uint8_t cap = static_cast<uint8_t>(sd->uuidCap > 0xFF - SD_UUID_LIST_START ? 0xFF
                                                                                        : sd->uuidCap + SD_UUID_LIST_START);
            auto *grown = static_cast<uint32_t *>(sched_zalloc(sizeof(uint32_t) * cap));
            memcpy(grown, sd->uuids, sizeof(uint32_t) * sd->uuidCount);
            pfree(sd->uuids);
            sd->uuids = grown;
            sd->uuidCap = cap;
        }
        sd->uuids[sd->uuidCount++] = uuid;
    }
}
