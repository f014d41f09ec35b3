/*
 * Produces service records ready for registration, each a fresh heap block with the RFCOMM channel
 * written in. A built-in record is assembled from a shared template, the UUID found by name and,
 * for some, the name itself; an application's record is copied whole and changed in one byte. The
 * inputs are never modified, and the caller owns the block it gets back.
 */
#include "profiles/spp_records.h"

#include <cstring>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "profiles/common_lib.h"

namespace {

// ServiceClassIDList with one 128-bit UUID, L2CAP and RFCOMM with the
// channel at 38, and the ServiceName with its length at 43.
const uint8_t kTemplate[SPP_RECORD_BASE_LENGTH] = {
    0x09, 0x00, 0x01, 0x35, 0x11, 0x1C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x00,
    0x09, 0x01, 0x00, 0x25, 0x00,
};
// The UUID fills bytes 6 to 21 of the template, directly after its six leading bytes.
constexpr uint16_t kUuidOffset = 6;

struct BuiltinRecord {
    const char *name;
    uint8_t uuid[16];
    bool carriesName; // the instance's name follows the 44 bytes
};

const BuiltinRecord kBuiltins[] = {
    {"iphone",
     {0xEC, 0x88, 0x43, 0x48, 0xCD, 0x41, 0x40, 0xA2, 0x97, 0x27, 0x57, 0x5D, 0x50, 0xBF, 0x1F, 0xD3},
     false},
    {"android",
     {0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6, 0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66},
     false},
    {"hicar35",
     {0x00, 0x00, 0xFE, 0x35, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB},
     true},
    {"hicar36",
     {0x00, 0x00, 0xFE, 0x36, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB},
     true},
};

} // namespace

uint8_t *sppBuildBuiltinRecord(const char *name, uint8_t serverChannel, uint16_t *length)
{
    if (!name)
        return nullptr;
    // The match is exact and case-sensitive. If nothing matches, *length is left untouched, so
    // callers must test the returned pointer first.
    for (const BuiltinRecord &b : kBuiltins) {
        if (strcmp(name, b.name) != 0)
            continue;
        DLOGD("%s %s", "sdsRegisterReqSend", b.name);
        // Activation names hold at most 50 characters, so the length byte fits.
        uint8_t nameLength = b.carriesName ? (uint8_t)btStrLength(name) : 0;
        // For "hicar35" the name has 7 characters: the total is 44 + 7 = 51, byte 43 holds 7 and
        // the name fills bytes 44 to 50 without a terminator. For "iphone" the total stays 44.
        uint16_t total = (uint16_t)(SPP_RECORD_BASE_LENGTH + nameLength);
        uint8_t *rec = (uint8_t *)sched_alloc(total);
        memcpy(rec, kTemplate, SPP_RECORD_BASE_LENGTH);
        memcpy(rec + kUuidOffset, b.uuid, sizeof(b.uuid));
        rec[SPP_RECORD_CHANNEL_OFFSET] = serverChannel;
        rec[SPP_RECORD_NAME_LENGTH_OFFSET] = nameLength;
        memcpy(rec + SPP_RECORD_BASE_LENGTH, name, nameLength);
        *length = total;
        return rec;
    }
    DLOGE("%s error: cur rf register unknow server name, so skip", "sdsRegisterReqSend");
    return nullptr;
}

uint8_t *sppCopyOwnRecord(const uint8_t *record, uint16_t length, uint16_t offset, uint8_t serverChannel)
{
    // An offset equal to the length is already outside. A length of 0 fails for every offset, so
    // no empty block is allocated.
    if (!record || offset >= length)
        return nullptr;
    uint8_t *rec = (uint8_t *)sched_alloc(length);
    memcpy(rec, record, length);
    rec[offset] = serverChannel;
    return rec;
}
