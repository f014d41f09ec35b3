// Extended inquiry response: the UUID list kept from the registered service
// records and the building of the 240-byte response.
#include "drivers/profile_managers/connection_manager/cm_eir_data.h"

#include <cstring>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/le_bytes.h"
#include "stack/sdp/sdp_element.h"

namespace {

constexpr uint16_t ENTRY_HEADER = 6;  // entry length, record handle
constexpr uint16_t SERVICE_CLASS_ID_LIST = 0x0001;
constexpr uint8_t SDP_UINT16 = 0x09;
constexpr uint8_t SDP_UUID16 = 0x19;
constexpr uint8_t SDP_UUID32 = 0x1A;
constexpr uint8_t SDP_UUID128 = 0x1C;

// Rounds up to whole units: 0 gives 0, 64 gives 64 and 65 gives 128. The capacity is stored
// nowhere; it is worked out from the list length, so each change of length must leave the buffer
// at this size.
uint32_t listCapacity(uint32_t length)
{
    return (length + CM_EIR_LIST_UNIT - 1) / CM_EIR_LIST_UNIT * CM_EIR_LIST_UNIT;
}

// Calls fn(n, bytes) for every UUID of the list, entry by entry, until fn
// returns 0. Returns 0 when stopped.
template <typename Fn> int forEachUuid(const uint8_t *list, uint16_t length, Fn fn)
{
    uint32_t at = 0;
    while (at + ENTRY_HEADER <= length) {
        uint16_t entryLength = get16(list + at);
        // An entry shorter than its own header would keep the walk from moving on, and one past
        // the end would be read outside the list. Both end the walk, with 1 as at a normal end.
        if (entryLength < ENTRY_HEADER || at + entryLength > length)
            return 1;
        uint32_t u = at + ENTRY_HEADER, end = at + entryLength;
        while (u < end) {
            uint8_t n = list[u];
            // A UUID that runs over its entry's end drops the rest of that entry; the walk goes on
            // with the next one.
            if (u + 1 + n > end)
                break;
            if (!fn(n, list + u + 1))
                return 0;
            u += 1 + n;
        }
        at = end;
    }
    return 1;
}

int listHasUuid(const uint8_t *list, uint16_t length, uint8_t n, const uint8_t *uuid)
{
    int found = 0;
    forEachUuid(list, length, [&](uint8_t m, const uint8_t *bytes) {
        if (m == n && memcmp(bytes, uuid, n) == 0)
            found = 1;
        // Returning 0 on a match ends the walk early.
        return !found;
    });
    return found;
}

// The value of ServiceClassIDList in an attribute list: sequence headers are
// entered, each attribute is a uint16 id element followed by its value.
int findServiceClassList(const uint8_t *record, uint32_t length, uint32_t *valueAt, uint32_t *valueSize)
{
    uint32_t at = 0;
    while (at < length) {
        uint8_t h = record[at];
        // Skipping just the header enters the sequence. With 35 08 09 00 01 35 03 19 11 0B the
        // walk goes to offset 2, reads id 1 there and reports the value at offset 5 with size 5.
        if (h >= 0x35 && h <= 0x37) {
            uint32_t hs = sdpElementHeaderSize(record + at);
            if (at + hs > length)
                return 0;
            at += hs;
            continue;
        }
        // An attribute needs its three id bytes and at least one byte of value.
        if (h != SDP_UINT16 || at + 3 >= length)
            return 0;
        uint16_t id = sdpReadBe16(record + at + 1);
        uint32_t size = sdpElementFits(record + at + 3, length - at - 3);
        if (size == 0)
            return 0;
        if (id == SERVICE_CLASS_ID_LIST) {
            *valueAt = at + 3;
            *valueSize = size;
            return 1;
        }
        at += 3 + size;
    }
    return 0;
}

// Appends structures to the response. The length byte counts the type byte as well, so n data
// bytes take n + 2 in all; structure() checks no bounds, and callers must compare with free()
// first.
struct Writer {
    uint8_t *out;
    uint16_t used = 0;
    uint16_t free() const { return (uint16_t)(CM_EIR_MAX - used); }
    void structure(uint8_t type, const uint8_t *data, uint16_t n)
    {
        out[used++] = (uint8_t)(n + 1);
        out[used++] = type;
        memcpy(out + used, data, n);
        used = (uint16_t)(used + n);
    }
};

// One UUID list of size n. Returns 0 when it was cut short.
int buildUuidList(const CmEirRecord *rec, uint8_t n, uint8_t typeAll, uint8_t typeMore, Writer &w)
{
    // The UUIDs are written in place behind a gap of two bytes, because the length and the type
    // are known only once the walk has ended.
    uint16_t avail = w.free();
    uint8_t *start = w.out + w.used;
    uint16_t bytes = 0;  // UUID bytes after the two header bytes
    int whole = forEachUuid(rec->uuidList, rec->uuidListLength, [&](uint8_t m, const uint8_t *uuid) {
        if (m != n)
            return 1;
        // Several services can share a UUID, which is listed once. This comes before the room
        // check, so a repeated UUID in a full response does not mark the list as cut short.
        for (uint16_t k = 0; k < bytes; k += n) {
            if (memcmp(start + 2 + k, uuid, n) == 0)
                return 1;
        }
        // With 240 bytes free, fourteen 128-bit UUIDs take 224 + 2 = 226; a fifteenth would need
        // 242, so the walk stops and the list gets the "more" type.
        if (bytes + n + 2 > avail)
            return 0;
        memcpy(start + 2 + bytes, uuid, n);
        bytes = (uint16_t)(bytes + n);
        return 1;
    });
    if (bytes > 0) {
        start[0] = (uint8_t)(bytes + 1);
        start[1] = whole ? typeAll : typeMore;
        w.used = (uint16_t)(w.used + 2 + bytes);
    }
    return whole;
}

} // namespace

CmEirRecord *cmEirRecordNew()
{
    return static_cast<CmEirRecord *>(sched_zalloc(sizeof(CmEirRecord)));
}

void cmEirRecordFree(CmEirRecord *rec)
{
    if (!rec)
        return;
    pfree(rec->name);
    pfree(rec->uuidList);
    pfree(rec->mfrData);
    pfree(rec->pendingName);
    pfree(rec->pendingUuid);
    pfree(rec);
}

uint8_t cmEirFecRequired(uint16_t used)
{
    if (used == 0)
        return 0;
    // DM packets carry 17, 121 and 224 bytes in 1, 3 and 5 slots, DH packets 27, 183 and 339. So
    // 20 bytes need three slots as DM but one as DH, and give 0, while 100 bytes need three either
    // way and give 1.
    if (used <= 17 || (used >= 28 && used <= 121) || (used >= 184 && used <= 224))
        return 1;
    return 0;
}

// The order of the steps is the order of priority for the 240 bytes: manufacturer data if it is to
// go first, UUID lists from short to long, the name, then manufacturer data placed after the name.
uint16_t cmEirBuild(const CmEirRecord *rec, uint8_t out[CM_EIR_MAX])
{
    Writer w{out};
    uint16_t where = rec->options & CM_EIR_MFR_MASK;
    uint8_t mfrLength = rec->mfrData ? rec->mfrLength : 0;
    if (mfrLength > CM_EIR_MFR_MAX)
        mfrLength = CM_EIR_MFR_MAX;
    if (where == CM_EIR_MFR_FIRST && mfrLength > 0)
        w.structure(EIR_MANUFACTURER, rec->mfrData, mfrLength);

    static const struct {
        uint8_t n, all, more;
    } LISTS[] = {
        {2, EIR_UUID16_ALL, EIR_UUID16_MORE},
        {4, EIR_UUID32_ALL, EIR_UUID32_MORE},
        {16, EIR_UUID128_ALL, EIR_UUID128_MORE},
    };
    for (const auto &l : LISTS) {
        // Stops when not even one UUID of this size fits; the sizes grow, so the later lists would
        // not fit either.
        if (w.free() < l.n + 2)
            break;
        if (!buildUuidList(rec, l.n, l.all, l.more, w))
            break;
    }

    // Three bytes are the least that holds a header and one character. With 100 bytes free, a name
    // of 98 goes out complete and one of 99 is shortened to 98.
    if (rec->name && w.free() >= 3) {
        size_t len = strlen(rec->name);
        if (len + 2 <= w.free())
            w.structure(EIR_NAME_COMPLETE, reinterpret_cast<const uint8_t *>(rec->name), (uint16_t)len);
        else
            w.structure(EIR_NAME_SHORT, reinterpret_cast<const uint8_t *>(rec->name), (uint16_t)(w.free() - 2));
    }

    if (where == CM_EIR_MFR_AFTER_NAME && mfrLength > 0 && w.free() >= 3) {
        // Data in this position is cut to the space left over rather than dropped.
        uint16_t n = mfrLength;
        if (n > w.free() - 2)
            n = (uint16_t)(w.free() - 2);
        w.structure(EIR_MANUFACTURER, rec->mfrData, n);
    }
    return w.used;
}

void cmEirNoteServiceUuids(CmEirRecord *rec, const uint8_t *record, uint16_t length)
{
    if (!rec || !record)
        return;
    // A note whose service never got registered must not leak into the next.
    pfree(rec->pendingUuid);
    rec->pendingUuid = nullptr;
    rec->pendingUuidLength = 0;

    uint32_t valueAt, valueSize;
    if (!findServiceClassList(record, length, &valueAt, &valueSize))
        return;
    // The value's size is always enough: a UUID element takes one header byte plus its data, and
    // the pending form takes one count byte plus the same data or less.
    uint8_t *pending = static_cast<uint8_t *>(sched_zalloc(valueSize));
    uint32_t used = 0;
    const uint8_t *v = record + valueAt;
    uint32_t at = 0;
    while (at < valueSize) {
        uint8_t h = v[at];
        // Nested sequences and alternatives are entered too, so the UUIDs of all levels end up in
        // one flat run.
        if (sdpIsSequenceOrAlternative(h)) {
            uint32_t hs = sdpElementHeaderSize(v + at);
            if (at + hs > valueSize)
                break;
            at += hs;
            continue;
        }
        uint32_t size = sdpElementFits(v + at, valueSize - at);
        if (size == 0)
            break;
        uint8_t n = h == SDP_UUID16 ? 2 : h == SDP_UUID32 ? 4 : h == SDP_UUID128 ? 16 : 0;
        if (n != 0 && size == 1u + n) {
            const uint8_t *big = v + at + 1;
            // A 32-bit UUID with a zero upper half is the same as the 16-bit one: 00 00 11 0B is
            // kept as two bytes, 0B 11. This lets both forms match when duplicates are looked for.
            if (n == 4 && big[0] == 0 && big[1] == 0) {
                n = 2;
                big += 2;
            }
            uint8_t uuid[16];
            for (uint8_t i = 0; i < n; i++)
                uuid[i] = big[n - 1 - i];
            // Once the flag is set the search is skipped, since one new UUID is enough to call for
            // a rewrite.
            if (!rec->uuidChanged && !listHasUuid(rec->uuidList, rec->uuidListLength, n, uuid))
                rec->uuidChanged = 1;
            pending[used++] = n;
            memcpy(pending + used, uuid, n);
            used += n;
        }
        at += size;
    }
    if (used == 0) {
        pfree(pending);
        return;
    }
    rec->pendingUuid = pending;
    rec->pendingUuidLength = (uint16_t)used;
}

int cmEirAddService(CmEirRecord *rec, uint32_t handle)
{
    if (!rec)
        return 0;
    if (rec->pendingUuid) {
        uint32_t entryLength = ENTRY_HEADER + rec->pendingUuidLength;
        uint32_t newLength = rec->uuidListLength + entryLength;
        // Both the entry's length field and the list length are 16 bits wide.
        if (entryLength > 0xFFFF || newLength > 0xFFFF) {
            DLOGE("%s: UUID list full, service %08X left out\n", "cmEirAddService", (unsigned)handle);
        } else {
            // For example, a list of 60 bytes has a 64-byte buffer. An entry with one 16-bit UUID
            // adds 6 + 3 = 9, and 69 bytes call for a buffer of 128.
            uint32_t cap = listCapacity(rec->uuidListLength);
            if (newLength > cap) {
                // Grown to the smallest whole number of units that holds the
                // new entry, which several 128-bit UUIDs can make more than one.
                uint8_t *grown = static_cast<uint8_t *>(sched_zalloc(listCapacity(newLength)));
                if (rec->uuidListLength)
                    memcpy(grown, rec->uuidList, rec->uuidListLength);
                pfree(rec->uuidList);
                rec->uuidList = grown;
            }
            uint8_t *e = rec->uuidList + rec->uuidListLength;
            put16(e, (uint16_t)entryLength);
            put32(e + 2, handle);
            memcpy(e + ENTRY_HEADER, rec->pendingUuid, rec->pendingUuidLength);
            rec->uuidListLength = (uint16_t)newLength;
        }
        pfree(rec->pendingUuid);
        rec->pendingUuid = nullptr;
        rec->pendingUuidLength = 0;
    }
    // A service whose UUIDs were all listed before gets its entry, but the response would look the
    // same, so no rewrite is asked for.
    if (!rec->uuidChanged)
        return 0;
    rec->uuidChanged = 0;
    return 1;
}

int cmEirRemoveService(CmEirRecord *rec, uint32_t handle)
{
    if (!rec)
        return 0;
    uint32_t at = 0;
    while (at + ENTRY_HEADER <= rec->uuidListLength) {
        uint16_t entryLength = get16(rec->uuidList + at);
        if (entryLength < ENTRY_HEADER || at + entryLength > rec->uuidListLength)
            return 0;
        if (get32(rec->uuidList + at + 2) != handle) {
            at += entryLength;
            continue;
        }
        uint32_t oldCap = listCapacity(rec->uuidListLength);
        uint32_t newLength = rec->uuidListLength - entryLength;
        // Closes the gap. With 27 bytes in use and a 9-byte entry at 9, the new length is 18 and
        // the 9 bytes behind the entry move down.
        memmove(rec->uuidList + at, rec->uuidList + at + entryLength, newLength - at);
        rec->uuidListLength = (uint16_t)newLength;
        // An empty list keeps no buffer, which agrees with the capacity of 0 that cmEirAddService
        // works out for it.
        if (newLength == 0) {
            pfree(rec->uuidList);
            rec->uuidList = nullptr;
        } else if (listCapacity(newLength) < oldCap) {
            // Moves to a smaller buffer as soon as a whole unit is free, so the size still follows
            // from the length.
            uint8_t *smaller = static_cast<uint8_t *>(sched_zalloc(listCapacity(newLength)));
            memcpy(smaller, rec->uuidList, newLength);
            pfree(rec->uuidList);
            rec->uuidList = smaller;
        }
        return 1;
    }
    return 0;
}
