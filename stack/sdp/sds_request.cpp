// The SDP server's request path: each request PDU is checked field by field
// (every position before it is read), then served afresh or continued.
#include <cstring>

#include "apps/hfp_app.h"
#include "apps/spp_app.h"
#include "core/dovra_log.h"
#include "core/text_utils.h"
#include "stack/sdp/sdp_element.h"
#include "stack/sdp/sds_internal.h"

namespace {

constexpr uint32_t kSearchOverhead = 12;     // header, two counts, continuation of up to 3
constexpr uint32_t kAttributeOverhead = 10;
constexpr uint32_t kAutoDisconnectUs = 10000;

// 35 11 1C and the Android Auto service UUID 4DE17A00-52CB-11E6-BDF4-0800200C9A66.
const uint8_t kAndroidAutoPattern[19] = {
    0x35, 0x11, 0x1C, 0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6,
    0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66,
};

// Where a checked request's fields stand.
struct SdsRequest {
    uint8_t pduId;
    uint16_t transactionId;
    uint32_t patternAt, patternSize;
    uint32_t listAt, listSize;
    uint32_t maximum;        // record count or attribute byte count
    uint32_t continuationAt; // the length byte
};

// Accepts a sequence element that lies wholly inside the PDU and gives its size, header included.
// The position is tested first because the unsigned length - at would wrap for a position past the
// end.
bool isSequenceAt(const uint8_t *pdu, uint32_t length, uint32_t at, uint32_t *size)
{
    if (at >= length || (pdu[at] & SDP_DE_SEQ_MASK) != SDP_DE_SEQUENCE)
        return false;
    *size = sdpElementFits(pdu + at, length - at);
    return *size != 0;
}

uint16_t checkSearch(const uint8_t *pdu, uint32_t length, SdsRequest *r)
{
    r->patternAt = 5;
    if (!isSequenceAt(pdu, length, 5, &r->patternSize))
        return SDS_ERR_INVALID_SYNTAX;
    uint32_t countAt = 5 + r->patternSize;
    // Proves the two count bytes can be read. With a 19-byte pattern the count stands at 24 and
    // the continuation byte at 26, so length must be at least 26 here.
    if (countAt + 2 > length)
        return SDS_ERR_INVALID_SYNTAX;
    r->maximum = sdpReadBe16(pdu + countAt);
    r->continuationAt = countAt + 2;
    if (r->maximum == 0 || !sdpRequestLengthFits(length, 7, pdu + 5, 2)
        || !sdpIsValidElement(pdu + 5, r->patternSize))
        return SDS_ERR_INVALID_SYNTAX;
    return 0;
}

uint16_t checkAttribute(const uint8_t *pdu, uint32_t length, SdsRequest *r)
{
    r->listAt = 11;
    // A sequence found at 11 also proves that the handle at 5 to 8 and the maximum at 9 and 10 lie
    // inside the PDU.
    if (!isSequenceAt(pdu, length, 11, &r->listSize))
        return SDS_ERR_INVALID_SYNTAX;
    r->maximum = sdpReadBe16(pdu + 9);
    r->continuationAt = 11 + r->listSize;
    // At least 4, because planResponse cuts an attribute only when one byte fits after its 3-byte
    // record header; with a smaller budget a long list would never advance.
    if (r->maximum < 4 || !sdpRequestLengthFits(length, 11, pdu + 11, 0)
        || !sdpIsValidElement(pdu + 11, r->listSize))
        return SDS_ERR_INVALID_SYNTAX;
    return 0;
}

uint16_t checkSearchAttribute(const uint8_t *pdu, uint32_t length, SdsRequest *r)
{
    r->patternAt = 5;
    if (!isSequenceAt(pdu, length, 5, &r->patternSize))
        return SDS_ERR_INVALID_SYNTAX;
    uint32_t maxAt = 5 + r->patternSize;
    r->listAt = maxAt + 2;
    // Looked for before the maximum in front of it is read: a list found at maxAt + 2 shows that
    // the bytes at maxAt exist.
    if (!isSequenceAt(pdu, length, r->listAt, &r->listSize))
        return SDS_ERR_INVALID_SYNTAX;
    r->maximum = sdpReadBe16(pdu + maxAt);
    r->continuationAt = r->listAt + r->listSize;
    if (!sdpRequestLengthFits(length, r->patternSize + 7, pdu + r->listAt, 0)
        || !sdpIsValidElement(pdu + 5, r->patternSize) || !sdpIsValidElement(pdu + r->listAt, r->listSize))
        return SDS_ERR_INVALID_SYNTAX;
    // The first node of this response carries 6 header bytes, so 7 is the smallest maximum that
    // still moves an attribute byte.
    if (r->maximum <= 6)
        return SDS_ERR_INVALID_SYNTAX;
    return 0;
}

uint16_t checkRequest(const uint8_t *pdu, uint32_t length, SdsRequest *r)
{
    memset(r, 0, sizeof *r);
    // Read before the length checks so that an error response can echo it; a PDU shorter than 3
    // bytes is answered with ID 0.
    if (length >= 3)
        r->transactionId = sdpReadBe16(pdu + 1);
    // The parameter length must account for exactly what follows the 5-byte header: a PDU of 26
    // bytes has to state 21.
    if (length < 6 || length != (uint32_t)sdpReadBe16(pdu + 3) + 5)
        return SDS_ERR_INVALID_PDU_SIZE;
    r->pduId = pdu[0];
    switch (r->pduId) {
    case 0x02: return checkSearch(pdu, length, r);
    case 0x04: return checkAttribute(pdu, length, r);
    case 0x06: return checkSearchAttribute(pdu, length, r);
    case 0x01:
        // Passed on unchecked but for its ErrorCode, which must be there.
        return length >= 7 ? 0 : SDS_ERR_INVALID_PDU_SIZE;
    default: return SDS_ERR_INVALID_SYNTAX;
    }
}

void searchAndroidautoDisconnect(uint16_t, void *)
{
    // Cleared first, so that a later search can arm the timer again.
    sdsServer.autoDisconnectTimer = TIMER_ID_NONE;
    DLOGD("%s start\n", "search_androidauto_disconnect");
    disconnect_lastspp();
    DLOGD("%s end\n", "search_androidauto_disconnect");
}

// 1 when the Android Auto search is answered as if nothing matched.
bool androidAutoHidden(const SdsConnection *conn, const uint8_t *pattern, uint32_t patternSize)
{
    if (patternSize != sizeof kAndroidAutoPattern || memcmp(pattern, kAndroidAutoPattern, patternSize) != 0)
        return false;
    // Only the phone the SPP link belongs to can replace it; others are served.
    if (spp_is_connected() && hfp_IsConnected() && sdsServer.autoDisconnectTimer == TIMER_ID_NONE
        && deviceAddrEqual(&conn->addr, &sppConnectAddr)) {
        DLOGD("%s auto is already connect, recive android auto search server, so disconnect cur auto\n",
              "find_search_attr_match");
        // This search is still answered from the records; the old link is dropped later, from the
        // timer. While the timer is pending, a repeated search skips this branch and arms no
        // second one.
        sdsServer.autoDisconnectTimer = sched_add_timer(kAutoDisconnectUs, searchAndroidautoDisconnect, 0, nullptr);
        return false;
    }
    if (!hfp_IsConnected()) {
        DLOGD("%s hfp disconnect, auto connecting so skip\n", "find_search_attr_match");
        return true;
    }
    return false;
}

uint8_t *serveSearch(SdsConnection *conn, const uint8_t *pdu, const SdsRequest *r, uint16_t *rspLength)
{
    sdsMatchRecords(conn, pdu + r->patternAt, r->patternSize, r->maximum);
    if (conn->errorFlag)
        return nullptr;
    if (conn->handleTotal == 0) {
        // Both counts and the continuation length are not written here, so the allocation has to
        // be zero-filled. Together they are the 5 parameter bytes.
        uint8_t *rsp = (uint8_t *)sched_zalloc(10);
        rsp[0] = 0x03;
        sdpWriteBe16(rsp + 1, conn->transactionId);
        sdpWriteBe16(rsp + 3, 5);
        *rspLength = 10;
        return rsp;
    }
    // For a search the budget counts handles, not bytes. A maximum of 100 handles asks for 400
    // bytes; an outgoing MTU of 48 leaves 36, so 9 handles go into one response.
    conn->budget = (uint16_t)(sdsLowerBudget(conn, r->maximum * 4u, kSearchOverhead) / 4u);
    return sdsBuildSearchResponse(conn, rspLength);
}

uint8_t *serveAttributes(SdsConnection *conn, const uint8_t *pdu, const SdsRequest *r, uint16_t *rspLength)
{
    if (r->pduId == 0x04) {
        sdsCollectAttributes(conn, sdpReadBe32(pdu + 5), pdu + r->listAt, r->listSize);
    } else {
        log_hex_dump("find_search_attr_match: srch_ptr", pdu, (int)(r->patternAt + r->patternSize + 2));
        if (androidAutoHidden(conn, pdu + r->patternAt, r->patternSize))
            return sdsBuildEmptyAttributeResponse(conn, r->pduId, rspLength);
        // The request's maximum limits bytes, not records, so the match gets the largest 16-bit
        // count instead.
        sdsMatchRecords(conn, pdu + r->patternAt, r->patternSize, 0xFFFF);
        for (SdsHandleNode *h = conn->handles; h && !conn->errorFlag; h = h->next)
            sdsCollectAttributes(conn, h->handle, pdu + r->listAt, r->listSize);
    }
    if (conn->errorFlag)
        return nullptr;
    if (conn->attrCount == 0) {
        sdsConnectionClear(conn);
        return sdsBuildEmptyAttributeResponse(conn, r->pduId, rspLength);
    }
    conn->budget = (uint16_t)sdsLowerBudget(conn, r->maximum, kAttributeOverhead);
    return sdsBuildAttributeResponse(conn, r->pduId, rspLength);
}

// Carries on from the position kept in the connection; the pattern and attribute list of this
// request are not evaluated again, but its maximum sets a new budget. A refusal leaves the waiting
// rest in place, so a matching request can still fetch it.
uint8_t *continueRest(SdsConnection *conn, const SdsRequest *r, uint16_t *rspLength)
{
    // The continuation bytes are not compared, but a rest is only taken up
    // by a request of the kind that left it.
    if (!conn->continuationPending || conn->pendingPduId != r->pduId)
        return sdsBuildErrorResponse(conn->transactionId, SDS_ERR_INVALID_CONTINUATION, rspLength);
    if (r->pduId == 0x02) {
        conn->budget = (uint16_t)(sdsLowerBudget(conn, r->maximum * 4u, kSearchOverhead) / 4u);
        return sdsBuildSearchResponse(conn, rspLength);
    }
    conn->budget = (uint16_t)sdsLowerBudget(conn, r->maximum, kAttributeOverhead);
    return sdsBuildAttributeResponse(conn, r->pduId, rspLength);
}

uint8_t *serveRequest(SdsConnection *conn, const uint8_t *pdu, const SdsRequest *r, uint16_t *rspLength)
{
    conn->transactionId = r->transactionId;
    if (r->pduId == 0x01) {
        conn->peerErrorCode = sdpReadBe16(pdu + 5);
        sdsConnectionClear(conn);
        if (conn->peerErrorCode != 0)
            conn->releaseRequested = 1;
        return nullptr;
    }
    if (pdu[r->continuationAt] != 0)
        return continueRest(conn, r, rspLength);
    // A fresh request discards what an earlier one left, including a rest that was never fetched.
    sdsConnectionClear(conn);
    uint8_t *rsp = r->pduId == 0x02 ? serveSearch(conn, pdu, r, rspLength) : serveAttributes(conn, pdu, r, rspLength);
    // The serve functions return null on an error, so there is no response to free.
    // sdsConnectionClear keeps transactionId and errorCode, which are still needed here.
    if (conn->errorFlag) {
        sdsConnectionClear(conn);
        return sdsBuildErrorResponse(conn->transactionId, conn->errorCode, rspLength);
    }
    return rsp;
}

} // namespace

// The memset drops list pointers without freeing them, so the record must be new or already
// cleared.
void sdsConnectionInit(SdsConnection *conn, const BdAddr *addr, uint16_t cid)
{
    memset(conn, 0, sizeof *conn);
    deviceAddrCopy(&conn->addr, addr);
    conn->cid = cid;
    conn->inMtu = sdsServer.serverMtu;
    conn->outMtu = SDS_DEFAULT_OUT_MTU;
}

uint8_t *sdsAnswerPdu(SdsConnection *conn, const uint8_t *pdu, uint16_t length, uint16_t *rspLength)
{
    *rspLength = 0;
    // Lets sdsMarkServedError find the connection while its request is served; reset at the end so
    // that no later error lands on it.
    sdsServer.served = conn;
    conn->errorFlag = 0;
    conn->errorCode = 0;
    SdsRequest r;
    uint16_t error = checkRequest(pdu, length, &r);
    uint8_t *rsp = error ? sdsBuildErrorResponse(r.transactionId, error, rspLength) : serveRequest(conn, pdu, &r, rspLength);
    conn->errorFlag = 0;
    conn->errorCode = 0;
    sdsServer.served = nullptr;
    return rsp;
}
