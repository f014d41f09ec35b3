// Input: arbitrary bytes, taken as one received OBEX packet for every
// reader: the header walk by each kind, the named finders, the application
// parameters and both authentication parsers. The bytes are copied into a
// buffer of exactly their size, so that any read past the packet is caught
// by AddressSanitizer; every span a reader hands back must lie inside.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drivers/scheduler/sched.h"
#include "profiles/obex_app_params.h"
#include "profiles/obex_auth.h"
#include "profiles/obex_headers.h"

namespace {

uint32_t g_limit;

void inside(int found, uint32_t offset, uint32_t length)
{
    if (found && offset + length > g_limit)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF)
        return 0;
    uint8_t *p = (uint8_t *)malloc(size ? size : 1);
    memcpy(p, data, size);
    uint32_t n = (uint32_t)size;
    g_limit = obexPacketLimit(p, n);
    static const uint8_t ids[] = {0x01, 0x05, 0x42, 0x46, 0x48, 0x49, 0x4A, 0x4C, 0x4D, 0x4E, 0xCB, 0x93};
    for (uint8_t kind = 0; kind < 3; kind++) {
        for (uint8_t id : ids) {
            uint16_t hsize = 0;
            int32_t at = obexFindHeader(kind, p, n, id, 0, &hsize);
            inside(at >= 0, (uint32_t)at, hsize);
        }
        uint32_t off = 0;
        uint16_t len = 0;
        inside(obexFindName(kind, p, n, &off, &len), off, len);
        inside(obexFindDescription(kind, p, n, &off, &len), off, len);
        inside(obexFindType(kind, p, n, &off, &len), off, len);
        inside(obexFindTarget(kind, p, n, &off, &len), off, len);
        inside(obexFindWho(kind, p, n, &off, &len), off, len);
        inside(obexFindBody(kind, p, n, &off, &len), off, len);
        uint32_t id = 0;
        obexFindConnectionId(kind, p, n, &id);
        obexTypeCode(kind, p, n);
        obexWhoEquals(kind, p, n, obexPbapTarget, OBEX_TARGET_SIZE);
        uint8_t l8 = 0, v8 = 0;
        uint16_t v16 = 0;
        uint64_t v64 = 0;
        inside(obexApSearchValue(kind, p, n, &off, &l8), off, l8);
        obexApMaxListCount(kind, p, n, &v16);
        obexApListStartOffset(kind, p, n, &v16);
        obexApFilter(kind, p, n, &v64);
        obexApPhonebookSize(kind, p, n, &v16);
        obexApNewMissedCalls(kind, p, n, &v8);
        obexApFormat(kind, p, n, &v8);
        obexApOrder(kind, p, n, &v8);
        obexApSearchAttribute(kind, p, n, &v8);
        ObexChallenge c;
        obexParseChallenge(kind, p, n, &c, 1);
        pfree(c.realm);
        ObexResponse r;
        if (obexParseResponse(kind, p, n, &r) && r.userIdLength > OBEX_USER_ID_MAX)
            abort();
    }
    obexConnectMaxPacket(p, n);
    free(p);
    return 0;
}
