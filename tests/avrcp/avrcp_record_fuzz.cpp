// Input: byte 0 says which of the two search entries (target, controller)
// were found (bits 0, 1); then records of a slot byte (bit 3 the entry, bits
// 0-2 the wanted attribute: protocols, profiles, features, provider,
// service name), u16 length (little-endian) and that many bytes, each stored
// as that attribute's answer. Both entries are then read as the manager
// reads a remote's records; the names must be no longer than what was fed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "profiles/avrcp_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    CmnSdrList list = avrcpRemoteSearchRequest();
    if (data[0] & 1)
        cmnSdrSetRecordHandle(list, CMN_SDR_KIND_UUID32, AVRCP_CLASS_TARGET, nullptr, 0x10001);
    if (data[0] & 2)
        cmnSdrSetRecordHandle(list, CMN_SDR_KIND_UUID32, AVRCP_CLASS_CONTROLLER, nullptr, 0x10002);
    for (size_t at = 1; at + 3 <= size;) {
        uint8_t slot = data[at];
        size_t n = data[at + 1] | data[at + 2] << 8;
        at += 3;
        if (n > size - at)
            n = size - at;
        uint8_t *value = (uint8_t *)malloc(n ? n : 1);
        memcpy(value, data + at, n);
        at += n;
        cmnSdrStoreAttributeValue(list, (uint16_t)(slot >> 3 & 1), (uint16_t)(slot & 7), value, (uint16_t)n);
        free(value);
    }
    for (uint16_t i = 0; i < 2; i++) {
        AvrcpRemoteService s;
        if (avrcpReadRemoteService(list, i, &s)) {
            if ((s.providerName && strlen(s.providerName) > size) || (s.serviceName && strlen(s.serviceName) > size))
                abort();
            pfree(s.providerName);
            pfree(s.serviceName);
        }
    }
    cmnSdrListFree(&list, pfree);
    return 0;
}
