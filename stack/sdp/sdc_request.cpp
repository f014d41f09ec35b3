// The SDP client's requests: accepting and refusing them, keeping them, and
// building their PDUs within both MTUs.
#include <cstring>

#include "stack/l2cap/l2cap_lib.h"
#include "stack/sdp/sdc_client.h"
#include "stack/sdp/sdp_element.h"
#include "stack/sdp/sdp_prim.h"

namespace {

constexpr uint16_t kSdpPsm = 1;
constexpr uint32_t kRequestOverhead = 10;

// Masking drops the size index, so 0x35, 0x36 and 0x37 all pass. Only the header byte is read; the
// element's own length is not compared with the given one.
bool is_sequence(const uint8_t *p) { return (p[0] & SDP_DE_SEQ_MASK) == SDP_DE_SEQUENCE; }

// The null check stands before is_sequence, which dereferences the pointer.
bool pattern_ok(uint16_t length, const uint8_t *pattern)
{
    return length >= 5 && length <= 209 && pattern && is_sequence(pattern);
}

bool list_ok(uint16_t length, const uint8_t *list, uint16_t maxBytes)
{
    return length >= 5 && list && is_sequence(list) && maxBytes >= 7;
}

// The default branch reads the primitive as a search-attribute request. That holds because
// sdcHandleRequest routes just the three transaction types here; a new type needs its own case, in
// refuse as well.
bool valid(void *prim)
{
    switch (*static_cast<PrimType *>(prim)) {
    case SDC_SERVICE_SEARCH_REQ: {
        auto *r = static_cast<SdcServiceSearchReq *>(prim);
        return pattern_ok(r->patternLength, r->pattern) && r->maxRecordCount != 0;
    }
    case SDC_SERVICE_ATTRIBUTE_REQ: {
        auto *r = static_cast<SdcServiceAttributeReq *>(prim);
        return list_ok(r->attrListLength, r->attrList, r->maxByteCount);
    }
    default: {
        auto *r = static_cast<SdcServiceSearchAttributeReq *>(prim);
        return pattern_ok(r->patternLength, r->pattern) && list_ok(r->attrListLength, r->attrList, r->maxByteCount);
    }
    }
}

// Takes the pointer by reference and nulls it, so a repeated call on the same field does nothing.
void free_if(uint8_t *&p)
{
    if (p)
        pfree(p);
    p = nullptr;
}

// Answers a request that is not taken, and frees its buffers.
void refuse(void *prim, uint16_t result)
{
    QueueId requester = static_cast<PrimHeader *>(prim)->queueId;
    switch (*static_cast<PrimType *>(prim)) {
    case SDC_SERVICE_SEARCH_REQ: {
        auto *r = static_cast<SdcServiceSearchReq *>(prim);
        free_if(r->pattern);
        sdcSendServiceSearchCfm(requester, 0, 0, nullptr, result, 0);
        return;
    }
    case SDC_SERVICE_ATTRIBUTE_REQ: {
        auto *r = static_cast<SdcServiceAttributeReq *>(prim);
        free_if(r->attrList);
        sdcSendServiceAttributeCfm(requester, 0, nullptr, result, 0);
        return;
    }
    default: {
        auto *r = static_cast<SdcServiceSearchAttributeReq *>(prim);
        free_if(r->pattern);
        free_if(r->attrList);
        sdcSendServiceSearchAttributeCfm(requester, 0, 0, nullptr, 0, result, 0);
        return;
    }
    }
}

// A nonzero `request` marks a transaction in progress, so a second one is refused before its
// parameters are even looked at. Each refusal goes through refuse, which both confirms to the
// requester and frees the buffers.
void on_transaction(void *prim)
{
    if (sdcClient.request) {
        refuse(prim, SDC_BUSY);
        return;
    }
    if (!valid(prim)) {
        refuse(prim, SDC_INVALID_PARAMETERS);
        return;
    }
    PrimType type = *static_cast<PrimType *>(prim);
    uint8_t event = type == SDC_SERVICE_SEARCH_REQ ? SDC_EV_SEARCH
                    : type == SDC_SERVICE_ATTRIBUTE_REQ ? SDC_EV_ATTRIBUTE : SDC_EV_SEARCH_ATTRIBUTE;
    // `taken` starts at 0. If it is still 0 after the event, the request was not accepted in the
    // current state and its buffers still belong to the primitive, so refuse must release them.
    SdcRequestContext ctx{prim, 0};
    sdcClientEvent(event, &ctx);
    if (!ctx.taken)
        refuse(prim, SDC_BUSY);
}

// Only the queue that issued the running request can end it; a terminate from another queue, or
// with no request running, is ignored without an answer.
void on_terminate(void *prim)
{
    QueueId from = static_cast<PrimHeader *>(prim)->queueId;
    if (sdcClient.request && from == sdcClient.requester)
        sdcClientEvent(SDC_EV_TERMINATE, prim);
}

// A repeated open from the same queue for the same device just raises openCount, and each needs
// its own close: at a count of 2 the first close leaves 1 and only the second raises SDC_EV_CLOSE.
// Outside that case a new open is possible only from idle.
void on_open(void *prim)
{
    auto *req = static_cast<SdcOpenSearchReq *>(prim);
    SdcClient &c = sdcClient;
    if (c.state == SDC_ST_OPEN && c.openMode && deviceAddrEqual(&c.addr, &req->addr)
        && c.requester == req->hdr.queueId) {
        c.openCount++;
        sdcSendOpenSearchCfm(req->hdr.queueId, SDC_OPEN_ALREADY);
    } else if (c.state == SDC_ST_IDLE) {
        sdcClientEvent(SDC_EV_OPEN, prim);
    } else {
        sdcSendOpenSearchCfm(req->hdr.queueId, SDC_OPEN_REFUSED);
    }
}

void on_close(void *)
{
    SdcClient &c = sdcClient;
    // Testing for 0 first keeps the decrement below from wrapping.
    if (!c.openMode || c.openCount == 0)
        return;
    if (--c.openCount == 0)
        sdcClientEvent(SDC_EV_CLOSE, nullptr);
}

void response_timeout(uint16_t, void *)
{
    SdcClient &c = sdcClient;
    // The timer has already fired, so its ID is forgotten before anything below can reach
    // cancel_timer with it.
    c.responseTimer = TIMER_ID_NONE;
    if (c.state != SDC_ST_OPEN || !c.request)
        return;
    // Result and `done` must be set before the event is raised, since the event reports a finished
    // request.
    sdcEndRequest(SDC_TIMEOUT);
    // A late answer no longer matches.
    c.transactionId++;
    sdcClientEvent((uint8_t)sdcDoneEvent(), nullptr);
}

void cancel_timer()
{
    if (sdcClient.responseTimer)
        sched_cancel_timer(sdcClient.responseTimer, nullptr, nullptr);
    sdcClient.responseTimer = TIMER_ID_NONE;
}

// Caps value at the MTU less 10, and at 0 for an MTU of 10 or less, where the subtraction would
// wrap. For example, 1000 with an MTU of 48 becomes 38.
uint32_t lowered(uint32_t value, uint16_t mtu)
{
    uint32_t room = mtu > kRequestOverhead ? mtu - kRequestOverhead : 0;
    return room < value ? room : value;
}

// Hands the buffer to L2CAP and does not touch it afterwards. The response timer is restarted, so
// each PDU, continuation requests included, gets the full waiting time. writeBusy then holds back
// further PDUs until sdcWritePending runs.
void write_now(uint8_t *pdu, uint16_t length)
{
    SdcClient &c = sdcClient;
    l2caSendDataWriteReq(c.cid, length, pdu);
    cancel_timer();
    c.responseTimer = sched_add_timer(SDC_RESPONSE_TIMEOUT_US, response_timeout, 0, nullptr);
    c.writeBusy = 1;
}

} // namespace

void sdcClientInit()
{
    // Overwrites pointers and the timer ID without releasing them, so a client still holding any
    // must go through sdcClientFree first.
    memset(&sdcClient, 0, sizeof sdcClient);
    sdcClient.inMtu = 48;
    sdcClient.outMtu = L2CA_DEFAULT_MTU;
    sdcClient.state = SDC_ST_IDLE;
}

void sdcClientFree()
{
    sdcResetRequest();
    sdcClearChannel();
}

void sdcHandleRequest(void *prim)
{
    auto *hdr = static_cast<PrimHeader *>(prim);
    switch (hdr->type) {
    case SDC_SERVICE_SEARCH_REQ:
    case SDC_SERVICE_ATTRIBUTE_REQ:
    case SDC_SERVICE_SEARCH_ATTRIBUTE_REQ:
        on_transaction(prim);
        return;
    case SDC_TERMINATE_REQ:
        on_terminate(prim);
        return;
    case SDC_OPEN_SEARCH_REQ:
        on_open(prim);
        return;
    case SDC_CLOSE_SEARCH_REQ:
        on_close(prim);
        return;
    // A value below 48 leaves inMtu as it was, and no confirmation is sent.
    case SDC_CONFIG_REQ:
        // The header's second field carries the MTU.
        if (hdr->queueId >= 48)
            sdcClient.inMtu = hdr->queueId;
        return;
    default:
        return;
    }
}

// Moves the buffers from the primitive into the client and nulls the primitive's pointers, so they
// have one owner. Each case sets only its own fields: an attribute request leaves patternLength
// alone, yet sdcSendRequestPdu adds it to the length, so sdcResetRequest must have cleared the
// previous request.
void sdcStoreRequest(void *prim)
{
    SdcClient &c = sdcClient;
    auto *hdr = static_cast<PrimHeader *>(prim);
    c.requester = hdr->queueId;
    switch (hdr->type) {
    case SDC_SERVICE_SEARCH_REQ: {
        auto *r = static_cast<SdcServiceSearchReq *>(prim);
        deviceAddrCopy(&c.addr, &r->addr);
        // This is the PDU ID written to the wire; sdcTakeResponse expects the response to carry
        // this value plus 1.
        c.request = 2;
        c.patternLength = r->patternLength;
        c.pattern = r->pattern;
        r->pattern = nullptr;
        // Kept in bytes, 4 per record handle, so that takePart can compare it with the received
        // part: 10 records give 40.
        c.requestedMax = (uint32_t)r->maxRecordCount * 4u;
        // ID 1, transaction ID 2, parameter length 2, maximum count 2 and continuation length 1
        // make 8. The attribute request adds a 4-byte handle, hence 12.
        c.fixedBytes = 8;
        break;
    }
    case SDC_SERVICE_ATTRIBUTE_REQ: {
        auto *r = static_cast<SdcServiceAttributeReq *>(prim);
        deviceAddrCopy(&c.addr, &r->addr);
        c.request = 4;
        c.handle = r->handle;
        c.attrListLength = r->attrListLength;
        c.attrList = r->attrList;
        r->attrList = nullptr;
        c.requestedMax = r->maxByteCount;
        c.fixedBytes = 12;
        break;
    }
    default: {
        auto *r = static_cast<SdcServiceSearchAttributeReq *>(prim);
        deviceAddrCopy(&c.addr, &r->addr);
        c.request = 6;
        c.patternLength = r->patternLength;
        c.pattern = r->pattern;
        r->pattern = nullptr;
        c.attrListLength = r->attrListLength;
        c.attrList = r->attrList;
        r->attrList = nullptr;
        c.requestedMax = r->maxByteCount;
        c.fixedBytes = 8;
        break;
    }
    }
}

void sdcConnect()
{
    l2caSendConnectReq(&sdcClient.addr, kSdpPsm, kSdpPsm);
}

// Builds the first request and each continuation alike; they differ only in the continuation state
// that locatePart stored. On false the request has already been ended with a result, and the
// caller must still raise the done event.
bool sdcSendRequestPdu()
{
    SdcClient &c = sdcClient;
    uint32_t maxSent = c.requestedMax;
    // A search keeps its full maximum, while a byte count is lowered to what both MTUs allow: with
    // 48 in and 672 out, 1000 becomes 38.
    if (c.request != 2)
        maxSent = lowered(lowered(maxSent, c.inMtu), c.outMtu);
    // A search with a 5-byte pattern and no continuation takes 8 + 5 = 13 bytes, and its parameter
    // length field then says 8.
    uint32_t length = (uint32_t)c.fixedBytes + c.patternLength + c.attrListLength + c.continuationLength;
    if (length > c.inMtu || length > c.outMtu) {
        sdcEndRequest(SDC_PDU_TOO_LARGE);
        return false;
    }
    c.maxSent = maxSent;
    // A fresh ID for each PDU lets sdcTakeResponse drop answers to earlier ones.
    c.transactionId++;
    uint8_t *pdu = static_cast<uint8_t *>(sched_zalloc(length));
    pdu[0] = c.request;
    sdpWriteBe16(pdu + 1, c.transactionId);
    sdpWriteBe16(pdu + 3, (uint16_t)(length - 5));
    uint32_t at = 5;
    // The field order differs: an attribute request has handle and maximum before its list, the
    // others have the pattern first and the maximum after it.
    if (c.request == 4) {
        sdpWriteBe32(pdu + at, c.handle);
        sdpWriteBe16(pdu + at + 4, (uint16_t)maxSent);
        at += 6;
    } else {
        memcpy(pdu + at, c.pattern, c.patternLength);
        at += c.patternLength;
        sdpWriteBe16(pdu + at, (uint16_t)(c.request == 2 ? maxSent / 4u : maxSent));
        at += 2;
    }
    if (c.request != 2) {
        memcpy(pdu + at, c.attrList, c.attrListLength);
        at += c.attrListLength;
    }
    // On a first request the length is 0, so this single byte ends the PDU; later the peer's bytes
    // are echoed unchanged.
    pdu[at++] = c.continuationLength;
    memcpy(pdu + at, c.continuation, c.continuationLength);
    sdcWritePdu(pdu, (uint16_t)length);
    return true;
}

// Takes ownership of pdu, whether it is sent at once or parked.
void sdcWritePdu(uint8_t *pdu, uint16_t length)
{
    SdcClient &c = sdcClient;
    if (c.writeBusy) {
        // At most one waits: a newer PDU replaces the older one.
        free_if(c.pendingPdu);
        c.pendingPdu = pdu;
        c.pendingLength = length;
        return;
    }
    write_now(pdu, length);
}

void sdcWritePending()
{
    SdcClient &c = sdcClient;
    if (!c.pendingPdu) {
        // writeBusy is cleared only when nothing waits; otherwise write_now keeps it set for the
        // next PDU.
        c.writeBusy = 0;
        return;
    }
    uint8_t *pdu = c.pendingPdu;
    // Cleared before the write, so sdcClearChannel cannot free a buffer that L2CAP now has.
    c.pendingPdu = nullptr;
    write_now(pdu, c.pendingLength);
}

// Only records the outcome. The caller raises sdcDoneEvent, and until sdcResetRequest clears
// `done`, sdcTakeResponse discards whatever arrives.
void sdcEndRequest(uint16_t result)
{
    sdcClient.result = result;
    sdcClient.done = 1;
}

uint16_t sdcDoneEvent()
{
    return sdcClient.openMode ? SDC_EV_DONE_OPEN : SDC_EV_DONE;
}

// Clears the request but keeps address, requester, channel and pending write, so an open channel
// can serve another request. transactionId also stays, so a late answer to the old request does
// not match the next one.
void sdcResetRequest()
{
    SdcClient &c = sdcClient;
    free_if(c.pattern);
    free_if(c.attrList);
    msgBlockFreeChain(c.chain);
    c.chain = nullptr;
    cancel_timer();
    c.request = 0;
    c.patternLength = 0;
    c.attrListLength = 0;
    c.handle = 0;
    c.maxSent = 0;
    c.requestedMax = 0;
    c.fragments = 0;
    c.received = 0;
    c.expectedTotal = 0;
    c.errorCode = 0;
    c.result = 0;
    c.done = 0;
    c.fixedBytes = 0;
    c.continuationLength = 0;
    memset(c.continuation, 0, sizeof c.continuation);
    c.closeRequested = 0;
}

// Forgets the channel but not the request, which sdcResetRequest handles. inMtu survives because
// it is our own setting, while outMtu falls back to the default until a peer configures it again.
void sdcClearChannel()
{
    SdcClient &c = sdcClient;
    memset(&c.addr, 0, sizeof c.addr);
    c.cid = 0;
    free_if(c.pendingPdu);
    c.pendingLength = 0;
    c.writeBusy = 0;
    c.closeRequested = 0;
    c.openMode = 0;
    c.openCount = 0;
    c.localConfigDone = 0;
    c.peerConfigDone = 0;
    c.requester = 0;
    c.transactionId = 0;
    c.outMtu = L2CA_DEFAULT_MTU;
}
