// AVRCP service records, ours and the remote's.
#include "profiles/avrcp_record.h"

#include <cstring>

#include "profiles/common_lib.h"
#include "profiles/sdr_record_parse.h"

namespace {

// Builds the unit's own SDP record from a fixed byte template, and turns a remote's search result
// into an AvrcpRemoteService. Building copies the template, overwrites four two-byte slots and
// appends the optional names. For reading, avrcpRemoteSearchRequest lists the classes and
// attributes to fetch, and avrcpReadRemoteService later evaluates one entry of the filled list.
// Its version helpers go through attributeValue, which finds and checks the stored attribute, and
// leaves, which flattens nested sequences so that a UUID and the number behind it sit side by
// side.
constexpr uint8_t kBase[AVRCP_RECORD_BASE] = {
    0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x00, 0x00,                                     // class at 6
    0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x17, 0x35, //
    0x06, 0x19, 0x00, 0x17, 0x09, 0x00, 0x00,                                           // AVCTP version at 27
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0E, 0x09, 0x00, 0x00,       // AVRCP version at 40
    0x09, 0x03, 0x11, 0x09, 0x00, 0x00,                                                 // features at 46
};
// The four _AT offsets give the high byte of the slots avrcpBuildSdpRecord overwrites in its copy
// of kBase. They must move along with any byte added to or taken from the template.
constexpr uint16_t CLASS_AT = 6;
constexpr uint16_t AVCTP_VERSION_AT = 27;
constexpr uint16_t AVRCP_VERSION_AT = 40;
constexpr uint16_t FEATURES_AT = 46;

constexpr uint16_t ATTR_PROTOCOLS = 0x0004;
constexpr uint16_t ATTR_PROFILES = 0x0009;
constexpr uint16_t ATTR_FEATURES = 0x0311;
constexpr uint16_t ATTR_PROVIDER = 0x0102;
constexpr uint16_t ATTR_SERVICE_NAME = 0x0100;
constexpr uint16_t kWanted[] = {ATTR_PROTOCOLS, ATTR_PROFILES, ATTR_FEATURES, ATTR_PROVIDER, ATTR_SERVICE_NAME};

constexpr uint16_t UUID_L2CAP = 0x0100;
constexpr uint16_t UUID_AVCTP = 0x0017;
constexpr uint8_t TYPE_UINT = 0x08;
constexpr uint8_t TYPE_UUID = 0x18;
constexpr uint8_t TYPE_SEQUENCE = 0x30;
constexpr uint8_t TYPE_ALTERNATIVE = 0x38;
// Size of the arrays the version helpers keep on the stack; leaves stops there, so later elements
// are ignored.
constexpr uint16_t MAX_LEAVES = 32;

// High byte first, the order SDP uses: 0x0311 is stored as 0x03, 0x11.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// Writes a five-byte prefix and the text without its terminator, and returns the bytes used. The
// length goes into one byte, so n must not exceed 255; avrcpBuildSdpRecord checks that beforehand.
uint16_t appendText(uint8_t *p, uint16_t id, const char *text, uint16_t n)
{
    p[0] = 0x09;
    put16(p + 1, id);
    p[3] = 0x25;
    p[4] = (uint8_t)n;
    memcpy(p + 5, text, n);
    return (uint16_t)(5 + n);
}

struct Leaf {
    uint8_t type;
    // Offset of the payload in the record's data, past the element's header.
    uint16_t at;
    uint32_t length;
};

// The plain elements of a value in order, sequences opened.
uint16_t leaves(const CmnSdrRecord *rec, Leaf *out)
{
    uint16_t count = 0;
    uint32_t at = 0;
    while (at < rec->length && count < MAX_LEAVES) {
        uint8_t type, header;
        uint32_t length;
        // An element that can't be parsed ends the walk, but the leaves gathered so far still
        // count.
        if (!cmnSdrParseElement(rec, (uint16_t)at, &type, &length, &header))
            break;
        // Stepping over just the header makes the container's content the next element. A protocol
        // list {{L2CAP, 23}, {AVCTP, 0x0102}} thus yields four leaves: UUID, number, UUID, number.
        if (type == TYPE_SEQUENCE || type == TYPE_ALTERNATIVE) {
            at += header;
            continue;
        }
        out[count++] = Leaf{type, (uint16_t)(at + header), length};
        at += header + length;
    }
    return count;
}

bool is16(const CmnSdrRecord *rec, const Leaf &l, uint8_t type, uint16_t value)
{
    return l.type == type && l.length == 2 && (rec->data[l.at] << 8 | rec->data[l.at + 1]) == value;
}

bool value16(const CmnSdrRecord *rec, const Leaf &l, uint16_t *v)
{
    // On a mismatch *v keeps its value, so the callers' starting version of 0 survives.
    if (l.type != TYPE_UINT || l.length != 2)
        return false;
    *v = (uint16_t)(rec->data[l.at] << 8 | rec->data[l.at + 1]);
    return true;
}

// The value of attribute `id` of entry i without its leading id element.
bool attributeValue(CmnSdrList list, uint16_t i, uint16_t id, CmnSdrRecord *rec)
{
    uint16_t count = 0;
    if (!cmnSdrGetAttributeCount(list, i, &count))
        return false;
    for (uint16_t j = 0; j < count; j++) {
        uint16_t itemId = 0, offset = 0, nodeLength = 0;
        if (!cmnSdrGetAttributeId(list, i, j, &itemId) || itemId != id)
            continue;
        const uint8_t *item = cmnSdrGetAttributeItem(list, i, j, &offset);
        if (!item)
            return false;
        cmnSdrListGet(list, i, &nodeLength);
        uint16_t itemLength;
        // The stored length doesn't count its own two bytes, hence the + 2 below. It is copied out
        // because a byte pointer promises no alignment.
        memcpy(&itemLength, item, 2);
        uint32_t end = (uint32_t)offset + itemLength + 2;
        // The item must end inside its list node and be at least as long as its header, or n below
        // would wrap around.
        if (end > nodeLength || itemLength + 2u < cmnSdrAttributeHeaderSize)
            return false;
        const uint8_t *v = item + cmnSdrAttributeHeaderSize;
        uint16_t n = (uint16_t)(itemLength + 2 - cmnSdrAttributeHeaderSize);
        uint32_t first;
        uint16_t used;
        // The payload starts with the attribute id as an element of its own, `used` bytes long. It
        // must repeat the id asked for; *rec then covers the rest and points into the list, so it
        // is valid only while the list lives.
        if (!cmnSdrReadUintElement(v, n, &first, &used, 0) || first != id)
            return false;
        *rec = CmnSdrRecord{(uint16_t)(n - used), v + used};
        return true;
    }
    return false;
}

uint16_t avctpVersion(CmnSdrList list, uint16_t i)
{
    CmnSdrRecord rec;
    if (!attributeValue(list, i, ATTR_PROTOCOLS, &rec))
        return 0;
    Leaf l[MAX_LEAVES];
    uint16_t n = leaves(&rec, l);
    bool psm = false;
    uint16_t version = 0;
    // Looks at neighbouring leaves. With {L2CAP, 23, AVCTP, 0x0102}, k = 0 sets psm and k = 2
    // reads 0x0102.
    for (uint16_t k = 0; k + 1 < n; k++) {
        if (is16(&rec, l[k], TYPE_UUID, UUID_L2CAP) && is16(&rec, l[k + 1], TYPE_UINT, AVRCP_PSM))
            psm = true;
        if (is16(&rec, l[k], TYPE_UUID, UUID_AVCTP))
            value16(&rec, l[k + 1], &version);
    }
    return psm ? version : 0;
}

// Searches for the controller UUID whatever the record's own class is; 0 means no version was
// found.
uint16_t avrcpVersion(CmnSdrList list, uint16_t i)
{
    CmnSdrRecord rec;
    if (!attributeValue(list, i, ATTR_PROFILES, &rec))
        return 0;
    Leaf l[MAX_LEAVES];
    uint16_t n = leaves(&rec, l);
    uint16_t version = 0;
    for (uint16_t k = 0; k + 1 < n; k++)
        if (is16(&rec, l[k], TYPE_UUID, AVRCP_CLASS_CONTROLLER))
            value16(&rec, l[k + 1], &version);
    return version;
}

char *textCopy(CmnSdrList list, uint16_t i, uint16_t id)
{
    const uint8_t *text;
    uint16_t n;
    if (!cmnSdrGetStringAttribute(list, i, id, &text, &n))
        return nullptr;
    char *c = (char *)sched_alloc(n + 1u);
    memcpy(c, text, n);
    c[n] = 0;
    return c;
}

} // namespace

uint8_t *avrcpBuildSdpRecord(uint16_t serviceClass, uint16_t version, uint16_t features, const char *providerName,
                             const char *serviceName, uint16_t *length)
{
    uint32_t provider = providerName ? btStrLength(providerName) : 0;
    uint32_t service = serviceName ? btStrLength(serviceName) : 0;
    if (provider > 255 || service > 255)
        return nullptr;
    // A name costs its length plus the five bytes of appendText: names of 4 and 6 characters give
    // 48 + 9 + 11 = 68. An empty but non-null name still adds its five bytes.
    uint16_t total = (uint16_t)(AVRCP_RECORD_BASE + (providerName ? 5 + provider : 0) + (serviceName ? 5 + service : 0));
    uint8_t *r = (uint8_t *)sched_alloc(total);
    memcpy(r, kBase, AVRCP_RECORD_BASE);
    put16(r + CLASS_AT, serviceClass);
    put16(r + AVCTP_VERSION_AT, version == AVRCP_VERSION_1_0 ? 0x0100 : 0x0102);
    put16(r + AVRCP_VERSION_AT, version);
    put16(r + FEATURES_AT, features);
    uint16_t at = AVRCP_RECORD_BASE;
    if (providerName)
        at = (uint16_t)(at + appendText(r + at, ATTR_PROVIDER, providerName, (uint16_t)provider));
    if (serviceName)
        appendText(r + at, ATTR_SERVICE_NAME, serviceName, (uint16_t)service);
    *length = total;
    return r;
}

CmnSdrList avrcpRemoteSearchRequest()
{
    CmnSdrList list = nullptr;
    static constexpr uint32_t kClasses[] = {AVRCP_CLASS_TARGET, AVRCP_CLASS_CONTROLLER};
    for (uint32_t uuid : kClasses) {
        uint16_t at = 0;
        list = cmnSdrAddUuid32Entry(list, uuid, &at);
        // The attributes go in without a value; the search engine stores the answers in its own
        // copy of this list.
        for (uint16_t id : kWanted)
            cmnSdrAddAttribute(list, at, id, nullptr, 0);
    }
    return list;
}

// *out is cleared before any check, so names it already held are overwritten without being freed.
// A missing attribute leaves 0 or null and doesn't make the call fail.
int avrcpReadRemoteService(CmnSdrList results, uint16_t i, AvrcpRemoteService *out)
{
    *out = AvrcpRemoteService{};
    uint32_t uuid = 0;
    CmnSdrResult result{};
    if (!cmnSdrGetEntryUuid32(results, i, &uuid, &result) || result.code != 0)
        return 0;
    if (uuid != AVRCP_CLASS_TARGET && uuid != AVRCP_CLASS_CONTROLLER)
        return 0;
    out->serviceClass = (uint16_t)uuid;
    out->avctpVersion = avctpVersion(results, i);
    out->avrcpVersion = avrcpVersion(results, i);
    uint32_t features = 0;
    if (cmnSdrGetUintAttribute(results, i, ATTR_FEATURES, &features))
        out->features = (uint16_t)features;
    out->providerName = textCopy(results, i, ATTR_PROVIDER);
    out->serviceName = textCopy(results, i, ATTR_SERVICE_NAME);
    return 1;
}
