// Input: arbitrary bytes, taken as a remote service record for every reader
// of the record parser, and as an attribute value the search engine stores
// and reads back. The bytes are copied into a buffer of exactly their size,
// so that any read past the record is caught by AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drivers/scheduler/sched.h"
#include "profiles/sdr_data.h"
#include "profiles/sdr_record_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF - 64)
        return 0;
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    memcpy(copy, data, size);
    CmnSdrRecord rec{(uint16_t)size, copy};

    char name[42];
    cmnSdrGetServiceName(name, 41, &rec);
    if (strlen(name) > 41)
        abort();
    uint8_t u128[16] = {0x00, 0x00, 0x11, 0x01};
    memcpy(u128 + 4, cmnSdrBaseUuidTail, 12);
    cmnSdrHasServiceClass(&rec, 0x1101);
    cmnSdrHasServiceClassUuid(&rec, u128);
    uint16_t off = 0;
    if (cmnSdrFindUuid16(&rec, 0x0003, &off) && off >= size)
        abort();
    cmnSdrGetRfcommChannel(&rec);
    cmnSdrGetAdditionalRfcommChannel(&rec);
    static const uint16_t ids[] = {0x0001, 0x0004, 0x0009, 0x000D, 0x0100, 0x0311};
    for (uint16_t id : ids) {
        uint8_t type;
        uint32_t len;
        uint16_t at;
        if (cmnSdrFindAttribute(&rec, id, &type, &len, &at) && (uint32_t)at + len > size)
            abort();
    }
    for (uint16_t at = 0; at < size; at++) {
        uint8_t type, header;
        uint32_t len;
        if (cmnSdrParseElement(&rec, at, &type, &len, &header) && (uint32_t)at + header + len > size)
            abort();
    }

    // The same bytes as the value of a result's attribute item.
    CmnSdrList list = cmnSdrAddUuid32Entry(nullptr, 0x1101, nullptr);
    uint16_t id = size >= 3 ? (uint16_t)(copy[1] << 8 | copy[2]) : 0x0100;
    cmnSdrAddAttribute(list, 0, id, nullptr, 0);
    cmnSdrStoreAttributeValue(list, 0, 0, copy, (uint16_t)size);
    uint32_t v;
    cmnSdrGetUintAttribute(list, 0, id, &v);
    const uint8_t *text;
    uint16_t n;
    if (cmnSdrGetStringAttribute(list, 0, id, &text, &n)) {
        uint16_t nodeLength = 0;
        const uint8_t *entry = cmnSdrListGet(list, 0, &nodeLength);
        if (text < entry || text + n > entry + nodeLength)
            abort();
    }
    cmnSdrListFree(&list, pfree);
    free(copy);
    return 0;
}
