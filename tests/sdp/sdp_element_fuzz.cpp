// Input: arbitrary bytes, taken as one data element, as a run of elements,
// as a service record and as the tail of a request PDU. The bytes are
// copied into a buffer of exactly their size, so that any read past an
// element's buffer is caught by AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stack/sdp/sdp_element.h"

namespace {

// Walks the elements of a run that the checks took, as the server does.
void walk(const uint8_t *p, uint32_t n, int depth)
{
    uint32_t at = 0;
    while (at < n) {
        uint32_t size = sdpElementFits(p + at, n - at);
        if (size == 0)
            abort();   // a valid run holds only elements inside it
        uint32_t uuid[4];
        if (sdpIdElementSize(p + at) != 0 && size >= 1 + sdpIdElementSize(p + at))
            sdpUuidTo128(p + at, 0, uuid);
        if (sdpIsSequenceOrAlternative(p[at]) && depth < 8) {
            uint32_t hs = sdpElementHeaderSize(p + at);
            if (sdpIsValidRun(size - hs, p + at + hs))
                walk(p + at + hs, size - hs, depth + 1);
        }
        at += size;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 0x20000)
        return 0;
    uint8_t *buf = (uint8_t *)malloc(size);
    memcpy(buf, data, size);
    uint32_t n = (uint32_t)size;

    if (sdpIsValidElement(buf, n)) {
        uint32_t hs = sdpElementHeaderSize(buf);
        walk(buf + hs, sdpElementSize(buf) - hs, 0);
    }
    if (sdpIsValidRun(n, buf))
        walk(buf, n, 0);
    if (sdsRecordIsValid(n, buf)) {
        // Every pair: 09, an ID, a value inside the record.
        uint32_t at = 0;
        while (at < n) {
            if (buf[at] != 0x09 || n - at < 4)
                abort();
            uint32_t v = sdpElementFits(buf + at + 3, n - at - 3);
            if (v == 0)
                abort();
            at += 3 + v;
        }
    }
    for (uint32_t fixed = 0; fixed < 16 && fixed < n; fixed++)
        sdpRequestLengthFits(n, fixed, buf + (fixed >= 2 ? fixed - 2 : 0), fixed >= 2 ? 2 : 0);
    if (n == 2 || n == 4 || n == 16)
        sdpUuidToShort(buf, (uint16_t)n);
    free(buf);
    return 0;
}
