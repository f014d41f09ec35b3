// The SDP server's record store: its own record first, then the registered
// records in registration order, with handles never reused.
#include <cstring>

#include "stack/sdp/sdp_element.h"
#include "stack/sdp/sds_internal.h"

// State shared by the registry and all connections. sdpServerInit must fill it before use, because
// the code relies on last never being null.
SdsServer sdsServer;

namespace {

// ServiceClassIDList {0x1000}, VersionNumberList {0x0100}, ServiceDatabaseState.
const uint8_t kOwnRecordInit[24] = {
    0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x10, 0x00,
    0x09, 0x02, 0x00, 0x35, 0x03, 0x09, 0x01, 0x00,
    0x09, 0x02, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x01,
};
// The counter is the last 4 of the 24 bytes: two pairs of 8, then 3 bytes of ID and 1 of element
// header.
constexpr uint32_t kDatabaseStateAt = 20;

// A writable copy of the initial record, since the counter in it changes; each init copies the
// constant bytes again and so restarts the count at 1.
uint8_t ownRecordData[24];
// Static storage, so it must never reach pfree. It also serves as the fixed head of the record
// list.
SdsRecord ownRecord;

void encodeHandle(SdsRecord *rec)
{
    const uint8_t head[4] = {0x09, 0x00, 0x00, 0x0A};
    memcpy(rec->handleAttr, head, 4);
    sdpWriteBe32(rec->handleAttr + 4, rec->handle);
}

// Called after each successful store or removal, so a client can see that the records changed. The
// first registration raises the value from 1 to 2.
void raiseDatabaseState()
{
    sdpWriteBe32(ownRecordData + kDatabaseStateAt, sdpReadBe32(ownRecordData + kDatabaseStateAt) + 1);
}

// A connection's rest may point into a record being removed: it is dropped,
// so that a later continued request gets error 5 instead of freed bytes.
void dropRestsOf(uint32_t handle)
{
    for (SdsConnection *c = sdsServer.connFirst; c; c = c->next) {
        for (SdsAttrNode *n = c->attrs; n; n = n->next) {
            if (n->handle == handle) {
                // The whole rest is dropped, not just this record's nodes. The break is needed
                // because the list that the inner loop walks has been cleared.
                sdsConnectionClear(c);
                break;
            }
        }
    }
}

} // namespace

void sdpServerInit()
{
    memset(&sdsServer, 0, sizeof sdsServer);
    memcpy(ownRecordData, kOwnRecordInit, sizeof ownRecordData);
    memset(&ownRecord, 0, sizeof ownRecord);
    ownRecord.length = sizeof ownRecordData;
    ownRecord.data = ownRecordData;
    ownRecord.handle = 0;
    encodeHandle(&ownRecord);
    sdsServer.first = sdsServer.last = &ownRecord;
    sdsServer.nextHandle = SDS_FIRST_HANDLE;
    sdsServer.serverMtu = SDS_DEFAULT_MTU;
}

void sdsFreeServer()
{
    // Connections go before the records because their attribute nodes may point into record data.
    while (SdsConnection *c = sdsServer.connFirst) {
        sdsServer.connFirst = c->next;
        sdsConnectionClear(c);
        if (c->waitingRsp)
            pfree(c->waitingRsp);
        pfree(c);
    }
    // Starts behind the server's own record, which is not heap memory.
    SdsRecord *rec = ownRecord.next;
    while (rec) {
        SdsRecord *next = rec->next;
        pfree(rec->data);
        pfree(rec);
        rec = next;
    }
    memset(&sdsServer, 0, sizeof sdsServer);
}

uint16_t sdsStoreRecord(uint8_t *data, uint16_t length, uint32_t *handle)
{
    *handle = sdsServer.nextHandle;
    // The store owns data from the call on, so a refusal has to free it. The handle output is
    // already set and then names no record.
    if (length == 0 || data == nullptr || !sdsRecordIsValid(length, data)) {
        if (data)
            pfree(data);
        return SDS_RESULT_REFUSED;
    }
    SdsRecord *rec = (SdsRecord *)sched_zalloc(sizeof *rec);
    rec->length = length;
    rec->data = data;
    // The number advances only on success and is not given back on removal, so a stale handle
    // cannot name a newer record.
    rec->handle = sdsServer.nextHandle++;
    encodeHandle(rec);
    // Needs no empty-list case, as the own record is always there to follow.
    sdsServer.last->next = rec;
    sdsServer.last = rec;
    raiseDatabaseState();
    return SDS_RESULT_OK;
}

uint16_t sdsRemoveRecord(uint32_t handle)
{
    // Protects the server's own record, whose handle is 0 and whose memory is static.
    if (handle < SDS_FIRST_HANDLE)
        return SDS_RESULT_REFUSED;
    // Walking by predecessor lets a record be unlinked in one step; starting at the own record
    // gives even the first registered one a predecessor.
    for (SdsRecord *prev = &ownRecord; prev->next; prev = prev->next) {
        SdsRecord *rec = prev->next;
        if (rec->handle != handle)
            continue;
        // Must come before the frees below, while the nodes still point to valid data.
        dropRestsOf(handle);
        prev->next = rec->next;
        // If the tail is removed, last moves back, at the earliest to the own record, so the next
        // store has a valid place to append.
        if (sdsServer.last == rec)
            sdsServer.last = prev;
        pfree(rec->data);
        pfree(rec);
        raiseDatabaseState();
        return SDS_RESULT_OK;
    }
    return SDS_RESULT_REFUSED;
}

uint32_t sdsDatabaseState()
{
    return sdpReadBe32(ownRecordData + kDatabaseStateAt);
}

void sdsSetServerMtu(uint16_t mtu)
{
    // A smaller value is ignored without notice and the previous MTU stays.
    if (mtu >= SDS_DEFAULT_MTU)
        sdsServer.serverMtu = mtu;
}

uint16_t sdsServerMtu()
{
    return sdsServer.serverMtu;
}

// Appends at the tail; an empty list sets both ends to the new connection.
void sdsConnectionLink(SdsConnection *conn)
{
    conn->next = nullptr;
    conn->prev = sdsServer.connLast;
    if (sdsServer.connLast)
        sdsServer.connLast->next = conn;
    else
        sdsServer.connFirst = conn;
    sdsServer.connLast = conn;
    sdsServer.connCount++;
}

void sdsConnectionUnlink(SdsConnection *conn)
{
    // A missing neighbour means the connection is at that end of the list, so the server's own
    // pointer is moved instead.
    if (conn->prev)
        conn->prev->next = conn->next;
    else
        sdsServer.connFirst = conn->next;
    if (conn->next)
        conn->next->prev = conn->prev;
    else
        sdsServer.connLast = conn->prev;
    conn->next = conn->prev = nullptr;
    sdsServer.connCount--;
}

SdsRecord *sdsFindRecord(uint32_t handle)
{
    for (SdsRecord *rec = sdsServer.first; rec; rec = rec->next)
        if (rec->handle == handle)
            return rec;
    return nullptr;
}

// Call with *at set to 0 and repeat until it returns 0. On the server's own record *at goes 0, 8,
// 16 and 24, where the scan ends. The outputs are valid only after a return of 1.
int sdsNextAttribute(const SdsRecord *rec, uint32_t *at, uint16_t *id, const uint8_t **value, uint32_t *pairSize)
{
    if (*at >= rec->length)
        return 0;
    const uint8_t *p = rec->data + *at;
    uint32_t avail = rec->length - *at;
    // Fewer than 4 bytes cannot hold the 3-byte ID and a value header, so the size becomes 0. That
    // is tested before p[3] is read, which keeps the read inside the record.
    uint32_t size = avail >= 4 ? sdpElementFits(p + 3, avail - 3) : 0;
    if (p[0] != 0x09 || size == 0 || p[3] > SDP_DE_MAX_HEADER) {
        sdsMarkServedError(SDS_ERR_INVALID_SYNTAX);
        return 0;
    }
    *id = sdpReadBe16(p + 1);
    *value = p + 3;
    *pairSize = 3 + size;
    *at += *pairSize;
    return 1;
}

// The first error is kept and later ones are ignored. With no connection being served, as during a
// registration, the call does nothing.
void sdsMarkServedError(uint16_t code)
{
    SdsConnection *c = sdsServer.served;
    if (c && !c->errorFlag) {
        c->errorFlag = 1;
        c->errorCode = code;
    }
}

uint16_t sdpPeerMtuResult(uint16_t peerMtu, uint16_t *answerMtu)
{
    // Returns 1 to refuse an MTU that is too small and offers the minimum in its place. A value
    // equal to SDS_DEFAULT_MTU is accepted as it is.
    if (peerMtu < SDS_DEFAULT_MTU) {
        *answerMtu = SDS_DEFAULT_MTU;
        return 1;
    }
    *answerMtu = peerMtu;
    return 0;
}
