// The SDP server's response PDUs: search responses by handle count,
// attribute responses cut to the budget with continuation, error responses.
#include <cstring>

#include "stack/sdp/sdp_element.h"
#include "stack/sdp/sds_internal.h"

namespace {

constexpr uint8_t kSeq16 = 0x36;   // every list header the server writes uses the 16-bit length

// length is that of the whole PDU, and the header states length - 5. The caller has to fill the
// bytes from offset 5 on.
uint8_t *newPdu(uint8_t pduId, uint16_t transactionId, uint32_t length)
{
    uint8_t *pdu = (uint8_t *)sched_alloc(length);
    pdu[0] = pduId;
    sdpWriteBe16(pdu + 1, transactionId);
    sdpWriteBe16(pdu + 3, (uint16_t)(length - 5));
    return pdu;
}

// Takes 3 bytes when a rest waits and 1 when not, which the callers' size sums must match. The
// value tells how many bytes remain; when it comes back, serveRequest looks only at the length
// byte.
void writeContinuation(uint8_t *at, bool rest, uint16_t value)
{
    if (!rest) {
        at[0] = 0;
        return;
    }
    at[0] = 2;
    sdpWriteBe16(at + 1, value);
}

// First response of an attribute list: a 3-byte header before each
// record's attributes, and before all of them the outer one of a
// search-attribute response.
void placeHeaders(SdsConnection *conn, bool outer)
{
    // Nodes of one record must stand together in the list. With attributes of 10 and 20 bytes in
    // one record and 15 in the next, a search-attribute response gets headerBytes 6, 0 and 3,
    // record lengths 30 and 15, and headerTotal 9.
    SdsAttrNode *recordFirst = nullptr;
    conn->headerTotal = outer ? 3 : 0;
    for (SdsAttrNode *n = conn->attrs; n; n = n->next) {
        if (recordFirst == nullptr || recordFirst->handle != n->handle) {
            recordFirst = n;
            n->headerBytes = 3;
            conn->headerTotal = (uint16_t)(conn->headerTotal + 3);
        }
        recordFirst->recordListLength = (uint16_t)(recordFirst->recordListLength + n->length);
    }
    if (outer && conn->attrs)
        conn->attrs->headerBytes = 6;
    conn->headerLeft = conn->headerTotal;
    conn->attrBytesLeft = conn->attrBytesTotal;
    conn->nextAttr = conn->attrs;
}

// The lengths describe the complete list even when this response carries only part of it. In the
// example of placeHeaders the outer length is 9 - 3 + 45 = 51, that is 33 and 18 for the two
// records.
uint32_t writeHeader(const SdsConnection *conn, const SdsAttrNode *n, uint8_t *out)
{
    uint32_t at = 0;
    if (n->headerBytes == 6) {
        out[at++] = kSeq16;
        sdpWriteBe16(out + at, (uint16_t)(conn->headerTotal - 3 + conn->attrBytesTotal));
        at += 2;
    }
    out[at++] = kSeq16;
    sdpWriteBe16(out + at, n->recordListLength);
    return at + 2;
}

// Marks how much of each node from nextAttr goes into this response; the
// total of header and attribute bytes taken.
uint32_t planResponse(SdsConnection *conn, uint32_t budget)
{
    // With a budget of 38, a first node of 6 header and 20 attribute bytes is taken whole and
    // brings the total to 26; a second node of 30 bytes without a header is cut to 12, and its
    // other 18 wait for the next response.
    bool all = (uint32_t)conn->headerLeft + conn->attrBytesLeft <= budget;
    uint32_t total = 0;
    conn->attrsInResponse = 0;
    for (SdsAttrNode *n = conn->nextAttr; n; n = n->next) {
        uint32_t head = n->headerBytes - n->headerSent;
        uint32_t bytes = n->length - n->sent;
        n->toSend = 0;
        if (all || total + head + bytes <= budget) {
            n->toSend = (uint16_t)bytes;
            total += head + bytes;
            conn->attrsInResponse++;
            if (!all && total == budget)
                break;
            continue;
        }
        // Headers are never cut; the node is cut only when a byte fits after them.
        if (total + head < budget) {
            n->toSend = (uint16_t)(budget - total - head);
            total = budget;
            conn->attrsInResponse++;
        }
        // Without room for the header and one more byte the node waits, and the response stays at
        // or below the budget.
        break;
    }
    return total;
}

void freeHandles(SdsConnection *conn)
{
    while (SdsHandleNode *n = conn->handles) {
        conn->handles = n->next;
        pfree(n);
    }
}

void freeAttrs(SdsConnection *conn)
{
    while (SdsAttrNode *n = conn->attrs) {
        conn->attrs = n->next;
        // Nodes without this flag point at bytes they do not own, so just the node is freed.
        if (n->ownsBytes)
            pfree((void *)n->bytes);
        pfree(n);
    }
}

} // namespace

// Leaves transactionId, the error fields and the MTUs alone, since serveRequest builds its error
// response after this call.
void sdsConnectionClear(SdsConnection *conn)
{
    freeHandles(conn);
    freeAttrs(conn);
    conn->handlesLast = nullptr;
    conn->nextHandle = nullptr;
    conn->handleTotal = conn->handlesLeft = 0;
    conn->attrsLast = nullptr;
    conn->nextAttr = nullptr;
    conn->attrCount = conn->attrBytesTotal = conn->attrBytesLeft = 0;
    conn->headerTotal = conn->headerLeft = 0;
    conn->budget = 0;
    conn->continuationPending = 0;
    conn->pendingPduId = 0;
}

// Both MTUs, less the overhead, cap the request's maximum: 1000 bytes with MTUs of 48 and 672 and
// an overhead of 10 become 38.
uint32_t sdsLowerBudget(const SdsConnection *conn, uint32_t budget, uint32_t overhead)
{
    // MTUs below the smallest allowed are refused at configuration; here
    // they only keep the subtraction from wrapping.
    uint32_t in = conn->inMtu < SDS_DEFAULT_MTU ? (uint32_t)SDS_DEFAULT_MTU : conn->inMtu;
    uint32_t out = conn->outMtu < SDS_DEFAULT_MTU ? (uint32_t)SDS_DEFAULT_MTU : conn->outMtu;
    if (in - overhead < budget)
        budget = in - overhead;
    if (out - overhead < budget)
        budget = out - overhead;
    return budget;
}

uint8_t *sdsBuildSearchResponse(SdsConnection *conn, uint16_t *length)
{
    // Holds for the first response; a continued one goes on from the handle kept in nextHandle.
    if (conn->nextHandle == nullptr && conn->handlesLeft == conn->handleTotal)
        conn->nextHandle = conn->handles;
    // With 12 handles and a budget of 9, the first response holds 9 handles in 48 bytes and
    // announces 12 bytes to come; the second holds the last 3 in 22 bytes.
    uint16_t n = conn->handlesLeft < conn->budget ? conn->handlesLeft : conn->budget;
    bool rest = conn->handlesLeft > n;
    uint32_t size = 10u + 4u * n + (rest ? 2u : 0u);
    uint8_t *pdu = newPdu(0x03, conn->transactionId, size);
    sdpWriteBe16(pdu + 5, conn->handleTotal);
    sdpWriteBe16(pdu + 7, n);
    uint8_t *at = pdu + 9;
    for (uint16_t i = 0; i < n; i++) {
        sdpWriteBe32(at, conn->nextHandle->handle);
        at += 4;
        conn->nextHandle = conn->nextHandle->next;
    }
    conn->handlesLeft = (uint16_t)(conn->handlesLeft - n);
    writeContinuation(at, rest, (uint16_t)(conn->handlesLeft * 4u));
    *length = (uint16_t)size;
    if (rest) {
        conn->continuationPending = 1;
        conn->pendingPduId = 0x02;
    } else {
        sdsConnectionClear(conn);
    }
    return pdu;
}

uint8_t *sdsBuildAttributeResponse(SdsConnection *conn, uint8_t pduId, uint16_t *length)
{
    // Done once per list: the record lengths are summed up in the nodes, so a second pass would
    // count them twice and move nextAttr back to the start.
    if (!conn->continuationPending)
        placeHeaders(conn, pduId == 0x06);
    uint32_t listBytes = planResponse(conn, conn->budget);
    // Has to be worked out before the loop lowers the two counters.
    bool rest = (uint32_t)conn->headerLeft + conn->attrBytesLeft > listBytes;
    uint32_t size = 5u + 2u + listBytes + (rest ? 3u : 1u);
    uint8_t *pdu = newPdu((uint8_t)(pduId + 1), conn->transactionId, size);
    sdpWriteBe16(pdu + 5, (uint16_t)listBytes);
    uint8_t *at = pdu + 7;
    SdsAttrNode *n = conn->nextAttr;
    for (uint16_t taken = 0; n && taken < conn->attrsInResponse; taken++) {
        if (n->headerSent < n->headerBytes) {
            at += writeHeader(conn, n, at);
            conn->headerLeft = (uint16_t)(conn->headerLeft - n->headerBytes);
            n->headerSent = n->headerBytes;
        }
        memcpy(at, n->bytes + n->sent, n->toSend);
        at += n->toSend;
        n->sent = (uint16_t)(n->sent + n->toSend);
        conn->attrBytesLeft = (uint16_t)(conn->attrBytesLeft - n->toSend);
        n->left = (uint16_t)(n->length - n->sent);
        n->toSend = 0;
        // A cut node stays nextAttr, with sent marking where its next piece begins.
        if (n->left)
            break;
        n = n->next;
    }
    conn->nextAttr = n;
    writeContinuation(at, rest, (uint16_t)(conn->headerLeft + conn->attrBytesLeft));
    *length = (uint16_t)size;
    if (rest) {
        conn->continuationPending = 1;
        conn->pendingPduId = pduId;
    } else {
        sdsConnectionClear(conn);
    }
    return pdu;
}

// Carries the empty sequence 35 00, whose length takes one byte, unlike the header of a filled
// list. The connection is not changed, so clearing it is up to the caller.
uint8_t *sdsBuildEmptyAttributeResponse(const SdsConnection *conn, uint8_t pduId, uint16_t *length)
{
    uint8_t *pdu = newPdu((uint8_t)(pduId + 1), conn->transactionId, 10);
    sdpWriteBe16(pdu + 5, 2);
    pdu[7] = 0x35;
    pdu[8] = 0x00;
    pdu[9] = 0;
    *length = 10;
    return pdu;
}

// The transaction ID is passed in because a request that fails its checks is answered before the
// connection takes over its ID.
uint8_t *sdsBuildErrorResponse(uint16_t transactionId, uint16_t code, uint16_t *length)
{
    uint8_t *pdu = newPdu(0x01, transactionId, 7);
    sdpWriteBe16(pdu + 5, code);
    *length = 7;
    return pdu;
}
