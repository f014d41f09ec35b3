// The extended inquiry response walk (service lists and the complete local
// name) and the device information built from a record.
#include <cstring>

#include "profiles/sd_inst.h"
#include "stack/common/le_bytes.h"

namespace {

// Field types that sdEirApply acts on; it steps over the others by their length byte. Each UUID
// width has a partial and a complete form, and the complete form decides whether the stored
// services are replaced or only added to.
enum : uint8_t {
    SD_EIR_UUID16_SOME = 0x02,
    SD_EIR_UUID16_ALL = 0x03,
    SD_EIR_UUID32_SOME = 0x04,
    SD_EIR_UUID32_ALL = 0x05,
    SD_EIR_NAME_COMPLETE = 0x09,
};

// The four service ranges: bit j of mask m stands for base[m] + j.
const uint32_t kServiceBase[4] = {0x1101, 0x1121, 0x1200, 0x1300};

// Writes the four-byte head, low byte first. The length counts the two tag bytes plus the payload
// but not itself, so a three-byte name passes 5 and is stored as 05 00.
void putEntryHead(uint8_t *at, uint16_t length, uint16_t tag)
{
    at[0] = static_cast<uint8_t>(length);
    at[1] = static_cast<uint8_t>(length >> 8);
    at[2] = static_cast<uint8_t>(tag);
    at[3] = static_cast<uint8_t>(tag >> 8);
}

} // namespace

// Sets the bit for a UUID inside one of the four 32-wide ranges: 0x1203 falls in the range from
// 0x1200 and sets bit 3 of services[2]. The ranges don't overlap, so at most one mask changes, and
// a UUID outside them is ignored.
void sdServiceSet(uint32_t services[4], uint32_t uuid)
{
    for (int m = 0; m < 4; m++)
        if (uuid >= kServiceBase[m] && uuid < kServiceBase[m] + 32)
            services[m] |= 1u << (uuid - kServiceBase[m]);
}

bool sdEirApply(SdDeviceRecord *rec, const uint8_t *eir, uint32_t length)
{
    uint32_t listed[4] = {0, 0, 0, 0};
    bool complete = false;
    bool named = false;
    uint32_t at = 0;
    // Each field is a length byte counting the type and the data; a field
    // that runs past what arrived ends the walk.
    while (eir && at < length) {
        uint32_t n = eir[at];
        // The test keeps the type byte and all data of the field inside the buffer. A zero length
        // has no type byte, so it ends the walk too.
        if (n == 0 || at + 1 + n > length)
            break;
        uint8_t type = eir[at + 1];
        const uint8_t *data = eir + at + 2;
        uint32_t size = n - 1;
        switch (type) {
        case SD_EIR_UUID16_ALL:
        case SD_EIR_UUID16_SOME:
            complete |= type == SD_EIR_UUID16_ALL;
            // Only whole UUIDs are read; with a size of 5, two are taken and the odd last byte is
            // left.
            for (uint32_t i = 0; i + 2 <= size; i += 2)
                sdServiceSet(listed, get16(data + i));
            break;
        case SD_EIR_UUID32_ALL:
        case SD_EIR_UUID32_SOME:
            complete |= type == SD_EIR_UUID32_ALL;
            for (uint32_t i = 0; i + 4 <= size; i += 4)
                sdServiceSet(listed, get32(data + i));
            break;
        case SD_EIR_NAME_COMPLETE:
            // An empty name says nothing: the stored one stays.
            if (size && data[0] != 0) {
                sdRecordSetName(rec, reinterpret_cast<const char *>(data), size);
                named = true;
            }
            break;
        default:
            break;
        }
        at += 1 + n;
    }
    // One complete list of either width makes the result replace the record's masks, so services
    // no longer listed disappear. Otherwise new bits are added to the old ones, and a response
    // without services changes nothing.
    for (int m = 0; m < 4; m++)
        rec->services[m] = complete ? listed[m] : rec->services[m] | listed[m];
    return named;
}

// Measures first, then fills a block of exactly that size, which the caller owns. A three-letter
// name and two services give (4 + 3) + (4 + 2 * 2) = 15 bytes.
uint8_t *sdInfoBuild(const SdDeviceRecord *rec, uint32_t *length)
{
    uint32_t nameLength = static_cast<uint32_t>(strnlen(rec->name, SD_NAME_SIZE - 1));
    uint32_t uuids = 0;
    for (uint32_t m : rec->services)
        uuids += static_cast<uint32_t>(__builtin_popcount(m));
    uint32_t total = (nameLength ? 4 + nameLength : 0) + (uuids ? 4 + 2 * uuids : 0);
    *length = total;
    if (total == 0)
        return nullptr;
    uint8_t *info = static_cast<uint8_t *>(sched_alloc(total));
    uint8_t *at = info;
    if (nameLength) {
        putEntryHead(at, static_cast<uint16_t>(2 + nameLength), SD_INFO_TAG_LOCAL_NAME);
        std::memcpy(at + 4, rec->name, nameLength);
        at += 4 + nameLength;
    }
    if (uuids) {
        putEntryHead(at, static_cast<uint16_t>(2 + 2 * uuids), SD_INFO_TAG_UUID16_LIST);
        at += 4;
        // The bit number is the outer loop, so the list goes across the four ranges: 0x1101,
        // 0x1121, 0x1200, 0x1300, then 0x1102 and so on, not in ascending order.
        for (uint32_t j = 0; j < 32; j++)
            for (int m = 0; m < 4; m++)
                if (rec->services[m] & (1u << j)) {
                    uint32_t u = kServiceBase[m] + j;
                    at[0] = static_cast<uint8_t>(u);
                    at[1] = static_cast<uint8_t>(u >> 8);
                    at += 2;
                }
    }
    return info;
}
