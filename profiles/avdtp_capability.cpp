/*
 * Converts stream-endpoint entries to and from their two-byte air form, and walks and checks
 * service capabilities. Capabilities are a run of {category, length, body} entries, and the search
 * steps from one to the next by the length byte. It keeps its place only in the caller's offset,
 * which stays unchanged when nothing is found.
 */
#include "profiles/avdtp_codec.h"

void avdtpSepToAir(const AvSepEntry *entries, uint8_t count, uint8_t *out)
{
    for (uint8_t i = 0; i < count; i++) {
        // SEID 5 in use gives 5 << 2 | 2 = 0x16.
        out[2 * i] = (uint8_t)(entries[i].seid << 2 | (entries[i].inUse ? 2 : 0));
        out[2 * i + 1] = (uint8_t)(entries[i].mediaType << 4 | (entries[i].sepType & 1) << 3);
    }
}

void avdtpSepFromAir(const uint8_t *air, uint8_t count, AvSepEntry *out)
{
    for (uint8_t i = 0; i < count; i++) {
        out[i].seid = (uint8_t)(air[2 * i] >> 2);
        out[i].inUse = (uint8_t)((air[2 * i] >> 1) & 1);
        out[i].mediaType = (uint8_t)(air[2 * i + 1] >> 4);
        out[i].sepType = (uint8_t)((air[2 * i + 1] >> 3) & 1);
    }
}

// An entry at `pos` whose header and body both lie inside `length`.
static bool whole_entry(const uint8_t *caps, uint16_t length, uint32_t pos)
{
    // The first test must precede the read of the length byte. The sums are 32-bit, so they cannot
    // wrap at 65535.
    return pos + 2 <= length && pos + 2 + caps[pos + 1] <= length;
}

const uint8_t *avFindServiceCapability(uint16_t category, const uint8_t *capabilities, uint16_t length,
                                       uint16_t *offset)
{
    if (capabilities == nullptr || offset == nullptr)
        return nullptr;
    uint32_t pos = *offset;
    if (category == AV_CAPABILITY_ANY) {
        if (!whole_entry(capabilities, length, pos))
            return nullptr;
        uint32_t next = pos + 2 + capabilities[pos + 1];
        if (!whole_entry(capabilities, length, next))
            return nullptr;
        *offset = (uint16_t)next;
        return capabilities + next;
    }
    while (whole_entry(capabilities, length, pos)) {
        uint32_t end = pos + 2 + capabilities[pos + 1];
        if (capabilities[pos] == category) {
            *offset = (uint16_t)end;
            return capabilities + pos;
        }
        // Even an empty entry moves the search on by two bytes, so the loop ends.
        pos = end;
    }
    return nullptr;
}

uint8_t avCheckServiceCapability(const uint8_t *entry)
{
    uint8_t category = entry[0];
    uint8_t length = entry[1];
    switch (category) {
    case AVDTP_CAT_MEDIA_TRANSPORT:
        return length != 0 ? AV_RESULT_BAD_MEDIA_TRANSPORT_FORMAT : 0;
    case AVDTP_CAT_CONTENT_PROTECTION:
        return length < 3 ? AV_RESULT_BAD_CP_FORMAT : 0;
    // Known categories that are not supported get a different error from unknown ones.
    case AVDTP_CAT_REPORTING:
    case AVDTP_CAT_RECOVERY:
    case AVDTP_CAT_HEADER_COMPRESSION:
    case AVDTP_CAT_MULTIPLEXING:
        return AV_RESULT_UNSUPPORTED_CONFIGURATION;
    case AVDTP_CAT_MEDIA_CODEC:
        return 0;
    default:
        return AV_RESULT_BAD_SERV_CATEGORY;
    }
}
