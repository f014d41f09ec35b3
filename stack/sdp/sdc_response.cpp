// The SDP client's response path: each response PDU read field by field
// within its length, its part chained without copying, and the results
// delivered once per request (once per record for a search-attribute one).
#include <cstring>

#include "stack/common/msg_block.h"
#include "stack/sdp/sdc_client.h"
#include "stack/sdp/sdp_element.h"
#include "stack/sdp/sdp_prim.h"

namespace {

enum : uint8_t {
    PDU_ERROR_RESPONSE = 0x01,
    PDU_SEARCH_RESPONSE = 0x03,
    PDU_ATTRIBUTE_RESPONSE = 0x05,
    PDU_SEARCH_ATTRIBUTE_RESPONSE = 0x07,
};

// Data size of a data element by its header (the header's own length field
// included in `avail`); false when the header does not lie within avail.
bool elementDataSize(const uint8_t *e, uint32_t avail, uint32_t *headerSize, uint32_t *dataSize)
{
    if (avail < 1)
        return false;
    static const uint8_t kFixed[5] = {1, 2, 4, 8, 16};
    uint8_t index = e[0] & 0x07;
    // A nil element has no data.
    if (e[0] == 0x00) {
        *headerSize = 1;
        *dataSize = 0;
        return true;
    }
    if (index < 5) {
        *headerSize = 1;
        *dataSize = kFixed[index];
        return true;
    }
    uint32_t lengthBytes = index == 5 ? 1u : index == 6 ? 2u : 4u;
    if (avail < 1 + lengthBytes)
        return false;
    *headerSize = 1 + lengthBytes;
    *dataSize = index == 5 ? e[1] : index == 6 ? sdpReadBe16(e + 1) : sdpReadBe32(e + 1);
    return true;
}

// Hands the PDU's buffer to the fragment chain: the link shows only the part.
void chainPart(uint8_t *pdu, uint32_t at, uint32_t part)
{
    if (part == 0) {
        pfree(pdu);
        return;
    }
    MsgBlock *b = msgBlockCreate(0);
    b->alloc = pdu;
    b->data = pdu + at;
    b->length = (uint16_t)part;
    msgBlockAppend(&sdcClient.chain, b);
}

// Where the part of a search or attribute response lies; false when a
// field lies outside the PDU.
bool locatePart(const uint8_t *pdu, uint32_t length, uint32_t *partAt, uint32_t *part)
{
    SdcClient &c = sdcClient;
    bool first = c.fragments == 0;
    if (pdu[0] == PDU_SEARCH_RESPONSE) {
        if (length < 9)
            return false;
        if (first)
            c.expectedTotal = (uint32_t)sdpReadBe16(pdu + 5) * 4u;
        *partAt = 9;
        *part = (uint32_t)sdpReadBe16(pdu + 7) * 4u;
    } else {
        if (length < 7)
            return false;
        uint32_t count = sdpReadBe16(pdu + 5);
        *partAt = 7;
        *part = count;
        if (first) {
            uint32_t headerSize = 0, dataSize = 0;
            if (count > length - 7 || !elementDataSize(pdu + 7, count, &headerSize, &dataSize))
                return false;
            c.expectedTotal = dataSize;
            *partAt += headerSize;
            *part -= headerSize;
        }
    }
    // The part, then the continuation length byte and its bytes.
    if (*part > length - *partAt || length - *partAt - *part < 1)
        return false;
    uint32_t contAt = *partAt + *part;
    uint8_t contLength = pdu[contAt];
    if (contLength > SDC_MAX_CONTINUATION || contLength > length - contAt - 1)
        return false;
    c.continuationLength = contLength;
    memcpy(c.continuation, pdu + contAt + 1, contLength);
    return true;
}

// Checks and chains the part (the PDU's buffer passes either way); false
// for result 25.
bool takePart(uint8_t *pdu, uint32_t length)
{
    SdcClient &c = sdcClient;
    uint32_t partAt = 0, part = 0;
    if (!locatePart(pdu, length, &partAt, &part)) {
        pfree(pdu);
        return false;
    }
    c.fragments++;
    c.received += part;
    bool tooLong = c.received > c.expectedTotal || part > c.requestedMax || c.received > SDC_MAX_RECEIVED;
    chainPart(pdu, partAt, tooLong ? 0 : part);
    return !tooLong;
}

// Copies the chain's first n bytes into a new buffer and drops them.
uint8_t *takeBytes(uint32_t n)
{
    if (n == 0)
        return nullptr;
    uint8_t *buf = static_cast<uint8_t *>(sched_alloc(n));
    msgBlockChainRead(&sdcClient.chain, buf, (uint16_t)n);
    return buf;
}

void deliverSearchAttribute(bool ended)
{
    SdcClient &c = sdcClient;
    uint16_t total = (uint16_t)(c.expectedTotal > (uint32_t)SDC_MAX_RECEIVED ? (uint32_t)SDC_MAX_RECEIVED : c.expectedTotal);
    if (c.result != SDC_OK) {
        if (ended)
            sdcSendServiceSearchAttributeCfm(c.requester, 0, 0, nullptr, 0, c.result, c.errorCode);
        return;
    }
    bool lastSent = false;
    for (;;) {
        uint32_t have = msgBlockChainLength(c.chain);
        uint8_t head[5] = {0};
        uint16_t got = msgBlockChainPeek(c.chain, 0, head, sizeof head);
        uint32_t headerSize = 0, dataSize = 0;
        if (have == 0 || !elementDataSize(head, got, &headerSize, &dataSize) || dataSize > have - headerSize)
            break;
        msgBlockChainDiscard(&c.chain, (uint16_t)headerSize);
        uint8_t *data = takeBytes(dataSize);
        uint8_t more = ended && msgBlockChainLength(c.chain) == 0 ? 0 : 1;
        sdcSendServiceSearchAttributeCfm(c.requester, total, (uint16_t)dataSize, data, more, SDC_OK, 0);
        lastSent = more == 0;
    }
    // The series always closes with `more` 0, also when the rest is no
    // complete element or the last record went out before the end.
    if (ended && !lastSent)
        sdcSendServiceSearchAttributeCfm(c.requester, total, 0, nullptr, 0, SDC_OK, 0);
}

} // namespace

uint16_t sdcTakeResponse(uint8_t *pdu, uint16_t length)
{
    SdcClient &c = sdcClient;
    if (c.done || c.closeRequested || !c.request || length < 3 || sdpReadBe16(pdu + 1) != c.transactionId) {
        pfree(pdu);
        return FSM_EVENT_NONE;
    }
    if (c.responseTimer) {
        sched_cancel_timer(c.responseTimer, nullptr, nullptr);
        c.responseTimer = TIMER_ID_NONE;
    }
    uint8_t expected = (uint8_t)(c.request + 1);
    if (pdu[0] == PDU_ERROR_RESPONSE) {
        if (length < 7) {
            sdcEndRequest(SDC_RESPONSE_TOO_LONG);
        } else {
            c.errorCode = sdpReadBe16(pdu + 5);
            sdcEndRequest(SDC_ERROR_RESPONSE);
        }
        pfree(pdu);
        return sdcDoneEvent();
    }
    if (pdu[0] != expected) {
        pfree(pdu);
        sdcEndRequest(SDC_UNEXPECTED_PDU);
        return sdcDoneEvent();
    }
    if (!takePart(pdu, length)) {
        sdcEndRequest(SDC_RESPONSE_TOO_LONG);
        return sdcDoneEvent();
    }
    if (c.continuationLength == 0) {
        if (c.received < 3) {
            msgBlockFreeChain(c.chain);
            c.chain = nullptr;
            c.fragments = 0;
            sdcEndRequest(SDC_NOTHING_FOUND);
        } else {
            sdcEndRequest(SDC_OK);
        }
        return sdcDoneEvent();
    }
    if (!sdcSendRequestPdu())
        return sdcDoneEvent();
    if (c.request == 6)
        sdcDeliver(false);
    return FSM_EVENT_NONE;
}

void sdcDeliver(bool ended)
{
    SdcClient &c = sdcClient;
    if (c.request == 6) {
        deliverSearchAttribute(ended);
    } else if (ended) {
        uint32_t n = c.result == SDC_OK ? msgBlockChainLength(c.chain) : 0;
        uint8_t *data = takeBytes(n);
        if (c.request == 2)
            sdcSendServiceSearchCfm(c.requester, (uint16_t)n, (uint16_t)(n / 4), data, c.result, c.errorCode);
        else
            sdcSendServiceAttributeCfm(c.requester, (uint16_t)n, data, c.result, c.errorCode);
    }
    if (ended) {
        msgBlockFreeChain(c.chain);
        c.chain = nullptr;
    }
}
