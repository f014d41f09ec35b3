// Which records a pattern matches and which attributes a request collects.
#include <cstring>

#include "stack/sdp/sdp_element.h"
#include "stack/sdp/sds_internal.h"

namespace {

bool uuidEqual(const uint32_t a[4], const uint32_t b[4])
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// Flat scan of a list value, stepping into nested sequences: UUIDs are
// compared, unsigned integers of 1, 2 or 4 bytes skipped, anything else is
// error 3.
bool listHoldsUuid(const uint8_t *value, uint32_t size, const uint32_t uuid[4])
{
    // A value that is not a list simply does not match; it is not treated as an error.
    if (!sdpIsSequenceOrAlternative(value[0]))
        return false;
    uint32_t at = sdpElementHeaderSize(value);
    // Nesting needs no recursion, because only the inner header is skipped. In 35 05 35 03 19 01
    // 00 the scan starts at 2, steps over the inner header to 4, compares UUID 0x0100 and ends at
    // 7.
    while (at < size) {
        const uint8_t *e = value + at;
        uint32_t esize = sdpElementFits(e, size - at);
        // A size of 0 means the element does not fit in the bytes left. Stopping here also keeps
        // the loop from standing still.
        if (esize == 0) {
            sdsMarkServedError(SDS_ERR_INVALID_SYNTAX);
            return false;
        }
        if (sdpIsSequenceOrAlternative(e[0])) {
            at += sdpElementHeaderSize(e);
            continue;
        }
        uint32_t found[4];
        // UUIDs are compared in 128-bit form, so a short UUID in the pattern can match the same
        // UUID stored in full length.
        if (sdpUuidTo128(e, 0, found)) {
            if (uuidEqual(found, uuid))
                return true;
        } else if (e[0] != 0x08 && e[0] != 0x09 && e[0] != 0x0A) {
            sdsMarkServedError(SDS_ERR_INVALID_SYNTAX);
            return false;
        }
        at += esize;
    }
    return false;
}

// Looks only at five attributes: 0x0003 is compared as a single UUID, the other four are scanned
// as lists. A UUID held under another ID is not found.
bool recordHoldsUuid(const SdsRecord *rec, const uint32_t uuid[4])
{
    uint32_t at = 0;
    uint16_t id;
    const uint8_t *value;
    uint32_t pairSize;
    while (sdsNextAttribute(rec, &at, &id, &value, &pairSize)) {
        // Three bytes of the pair are the attribute ID element. The pair 09 00 01 35 03 19 10 00
        // has size 8, which leaves 5 for the value.
        uint32_t size = pairSize - 3;
        if (id == 0x0003) {
            uint32_t found[4];
            if (sdpUuidTo128(value, 0, found) && uuidEqual(found, uuid))
                return true;
        } else if (id == 0x0001 || id == 0x0004 || id == 0x0005 || id == 0x0009) {
            if (listHoldsUuid(value, size, uuid))
                return true;
        }
    }
    return false;
}

// The record must hold every UUID of the pattern; the first one not found ends the test. A pattern
// with no elements matches any record.
bool recordMatches(SdsConnection *conn, const SdsRecord *rec, const uint8_t *pattern, uint32_t patternSize)
{
    uint32_t at = sdpElementHeaderSize(pattern);
    while (at < patternSize) {
        uint32_t uuid[4];
        if (!sdpUuidTo128(pattern + at, 1, uuid))
            return false;
        // The lookup can mark an error while it scans a malformed record, so the flag is checked
        // even after a hit.
        if (!recordHoldsUuid(rec, uuid) || conn->errorFlag)
            return false;
        at += sdpElementSize(pattern + at);
    }
    return true;
}

// Adding at the tail keeps the handles in record order. handleTotal and handlesLeft rise together
// here.
void appendHandle(SdsConnection *conn, uint32_t handle)
{
    SdsHandleNode *n = (SdsHandleNode *)sched_zalloc(sizeof *n);
    n->handle = handle;
    if (conn->handlesLast)
        conn->handlesLast->next = n;
    else
        conn->handles = n;
    conn->handlesLast = n;
    conn->handleTotal++;
    conn->handlesLeft++;
}

// For a registered record the node only points into the record's data, so it must not outlive the
// record; sdsRemoveRecord clears such connections before it frees anything.
void appendAttr(SdsConnection *conn, const SdsRecord *rec, const uint8_t *bytes, uint32_t length)
{
    SdsAttrNode *n = (SdsAttrNode *)sched_zalloc(sizeof *n);
    // The server's own record changes (its database state): a response
    // carries the bytes as they were when the request was collected.
    if (rec->handle == 0) {
        uint8_t *copy = (uint8_t *)sched_alloc(length);
        memcpy(copy, bytes, length);
        n->bytes = copy;
        n->ownsBytes = 1;
    } else {
        n->bytes = bytes;
    }
    // The narrowing loses nothing: a pair lies within a record whose length is itself 16 bits, and
    // the handle pair is 8 bytes.
    n->length = (uint16_t)length;
    n->handle = rec->handle;
    if (conn->attrsLast)
        conn->attrsLast->next = n;
    else
        conn->attrs = n;
    conn->attrsLast = n;
    conn->attrCount++;
    conn->attrBytesTotal = (uint16_t)(conn->attrBytesTotal + length);
}

void collectRange(SdsConnection *conn, const SdsRecord *rec, uint16_t low, uint16_t high)
{
    // The handle attribute has ID 0 and is stored apart from the registered data, so it is added
    // by hand, and only when the range starts at 0.
    if (low == 0)
        appendAttr(conn, rec, rec->handleAttr, sizeof rec->handleAttr);
    uint32_t at = 0;
    uint16_t id;
    const uint8_t *value;
    uint32_t pairSize;
    // value points behind the 3-byte ID, so value - 3 is the start of the whole pair. Pairs are
    // added in stored order, with both ends of the range included.
    while (sdsNextAttribute(rec, &at, &id, &value, &pairSize))
        if (id >= low && id <= high)
            appendAttr(conn, rec, value - 3, pairSize);
}

} // namespace

void sdsMatchRecords(SdsConnection *conn, const uint8_t *pattern, uint32_t patternSize, uint32_t budget)
{
    // The budget caps the number of handles, and the server's own record is tried first. An error
    // in one record ends the whole search.
    for (const SdsRecord *rec = sdsServer.first; rec && conn->handleTotal < budget; rec = rec->next) {
        if (recordMatches(conn, rec, pattern, patternSize))
            appendHandle(conn, rec->handle);
        if (conn->errorFlag)
            return;
    }
}

void sdsCollectAttributes(SdsConnection *conn, uint32_t handle, const uint8_t *list, uint32_t listSize)
{
    const SdsRecord *rec = sdsFindRecord(handle);
    // The error is marked on the connection being served, so this must run inside sdsServerEvent
    // for the mark to land.
    if (rec == nullptr) {
        sdsMarkServedError(SDS_ERR_INVALID_HANDLE);
        return;
    }
    uint32_t at = sdpElementHeaderSize(list);
    while (at < listSize && !conn->errorFlag) {
        const uint8_t *e = list + at;
        switch (sdpIdElementSize(e)) {
        case 2:
            // A single ID is a range with equal ends: 09 00 01 collects only attribute 1.
            collectRange(conn, rec, sdpReadBe16(e + 1), sdpReadBe16(e + 1));
            break;
        case 4:
            // The upper half of the 4-byte value is the low end, the lower half the high end: 0A
            // 00 01 00 05 asks for IDs 1 to 5.
            collectRange(conn, rec, sdpReadBe16(e + 1), sdpReadBe16(e + 3));
            break;
        default:   // 0x08 and 0x1C ask for nothing; others marked error 3
            break;
        }
        // The step is outside the switch so that elements that ask for nothing are passed over as
        // well.
        at += sdpElementSize(e);
    }
}
