// Walks over raw service records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "profiles/sdr_record_parse.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The record merely points into b, so b must outlive it. A temporary vector must not be passed
// here.
CmnSdrRecord rec(const Bytes &b)
{
    return CmnSdrRecord{(uint16_t)b.size(), b.data()};
}

// The 16-bit class 0x1101 written out on the Bluetooth base UUID, most significant byte first:
// bytes 2 and 3 carry the short value.
const Bytes UUID128_SPP = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                           0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// Class list of the UUID16s, then L2CAP and RFCOMM channel 3.
const Bytes SPP = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01, 0x09, 0x00, 0x04, 0x35, 0x0C, 0x35,
                   0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03};
// Class 0x1112 comes first and 0x1101 second, in a sequence of 6 bytes.
const Bytes TWO_CLASSES = {0x09, 0x00, 0x01, 0x35, 0x06, 0x19, 0x11, 0x12, 0x19, 0x11, 0x01};
// The sequence length 0x11 is 17: the header byte 0x1C and the 16 bytes of UUID.
const Bytes CLASS128 = {0x09, 0x00, 0x01, 0x35, 0x11, 0x1C, 0x00, 0x00, 0x11, 0x01, 0x00, 0x00,
                        0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
const Bytes CLASS32 = {0x09, 0x00, 0x01, 0x35, 0x05, 0x1A, 0x00, 0x00, 0x11, 0x01};
// The class list's sequence claims more bytes than the record holds.
const Bytes SHORT_CLASS = {0x09, 0x00, 0x01, 0x35, 0x09, 0x19, 0x11, 0x01};
// Additional protocol lists: one list with L2CAP and RFCOMM channel 9.
const Bytes ADDITIONAL = {0x09, 0x00, 0x0D, 0x35, 0x0E, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00,
                          0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x09};
// The attribute list inside its own sequence, as a whole record holds it.
const Bytes WRAPPED = {0x35, 0x08, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0A};

TEST(SdrParse, ServiceClassesAndChannels)
{
    // 255 in the channel columns means that none was found. The 128-bit lookup is expected to miss
    // 0x1101 where it is the second class, while the 16-bit lookup finds it there. A channel in
    // the additional lists does not count as the main one, nor the other way round.
    const struct {
        const char *name;
        const Bytes *record;
        uint16_t uuid16;
        bool hasClass, hasClassUuid128Spp;
        uint8_t channel, additional;
    } cases[] = {
        {"spp", &SPP, 0x1101, true, true, 3, 255},
        {"second class", &TWO_CLASSES, 0x1101, true, false, 255, 255},
        {"first class", &TWO_CLASSES, 0x1112, true, false, 255, 255},
        {"128-bit class", &CLASS128, 0x1101, true, true, 255, 255},
        {"32-bit class", &CLASS32, 0x1101, true, true, 255, 255},
        {"record ends early", &SHORT_CLASS, 0x1101, false, false, 255, 255},
        {"additional lists", &ADDITIONAL, 0x0003, false, false, 255, 9},
        {"wrapped", &WRAPPED, 0x110A, true, false, 255, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CmnSdrRecord r = rec(*c.record);
        EXPECT_EQ(cmnSdrHasServiceClass(&r, c.uuid16), c.hasClass);
        EXPECT_EQ(cmnSdrHasServiceClassUuid(&r, UUID128_SPP.data()), c.hasClassUuid128Spp);
        EXPECT_EQ(cmnSdrGetRfcommChannel(&r), c.channel);
        EXPECT_EQ(cmnSdrGetAdditionalRfcommChannel(&r), c.additional);
    }
}

TEST(SdrParse, FindsUuidsAnywhereAndAttributesByWalking)
{
    CmnSdrRecord r = rec(SPP);
    uint16_t off = 0;
    ASSERT_EQ(cmnSdrFindUuid16(&r, 0x0003, &off), 1);
    // The offset is that of the UUID's header byte 0x19, not of its value, which starts at 21.
    EXPECT_EQ(off, 20);
    EXPECT_EQ(cmnSdrFindUuid16(&r, 0x1200, &off), 0);
    uint8_t type;
    uint32_t len;
    uint16_t at;
    ASSERT_EQ(cmnSdrFindAttribute(&r, 0x0004, &type, &len, &at), 1);
    // The type is the header 0x35 without its three size bits. The content starts at 13, behind
    // the header and its length byte, and its 12 bytes end exactly at the record's end, 25.
    EXPECT_EQ(type, 0x30);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(at, 13);
    EXPECT_EQ(cmnSdrFindAttribute(&r, 0x0009, &type, &len, &at), 0);
}

TEST(SdrParse, ElementLengthsByType)
{
    // These two bytes serve as the length field that is read at offset 0. Header 0x25 takes one
    // byte and gets 0, 0x36 takes two and gets 16, and 0x37 would need four and is refused.
    const Bytes lengths = {0x00, 0x10};
    CmnSdrRecord r = rec(lengths);
    const struct {
        uint8_t header;
        int ok;
        uint32_t size;
        uint8_t lengthField;
    } cases[] = {
        {0x00, 1, 0, 0},  {0x09, 1, 2, 0},  {0x0A, 1, 4, 0},  {0x11, 1, 2, 0},  {0x19, 1, 2, 0},  {0x1A, 1, 4, 0},
        {0x1C, 1, 16, 0}, {0x1B, 0, 0, 0},  {0x28, 1, 1, 0},  {0x29, 0, 0, 0},  {0x25, 1, 0, 1},  {0x36, 1, 16, 2},
        {0x3D, 1, 0, 1},  {0x46, 1, 16, 2}, {0x37, 0, 0, 0},  {0x33, 0, 0, 0},  {0x48, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // The size goes in as what the header alone tells and comes back as the element's real
        // size. It is replaced where the header announces a length field.
        uint32_t size = cmnSdrElementSize(c.header);
        // Starts at a value no row expects, so that an unwritten result shows.
        uint8_t lfs = 0xEE;
        int ok = cmnSdrReadElementLength(&r, c.header & 0xF8, 0, &size, &lfs);
        EXPECT_EQ(ok, c.ok) << std::hex << (int)c.header;
        if (ok) {
            EXPECT_EQ(size, c.size) << std::hex << (int)c.header;
            EXPECT_EQ(lfs, c.lengthField) << std::hex << (int)c.header;
        }
    }
}

TEST(SdrParse, TextAttributeIsCutAtTheMaximum)
{
    Bytes b(5 + 60, 'n');
    const uint8_t head[5] = {0x09, 0x01, 0x00, 0x25, 60};
    memcpy(b.data(), head, 5);
    CmnSdrRecord r = rec(b);
    // 41 characters and the terminating zero. Filling it with 'x' first makes a missing terminator
    // show in the string comparison.
    char out[42];
    memset(out, 'x', sizeof out);
    ASSERT_EQ(cmnSdrGetServiceName(out, 41, &r), 1);
    EXPECT_EQ(std::string(out), std::string(41, 'n'));
    // Not a text: nothing, but a terminated buffer.
    memset(out, 'x', sizeof out);
    CmnSdrRecord spp = rec(SPP);
    // Attribute 0x0001 exists in this record but is a sequence.
    EXPECT_EQ(cmnSdrGetTextAttribute(out, 41, &spp, 0x0001), 0);
    EXPECT_EQ(out[0], 0);
}

TEST(SdrParse, ScalarsAndTextsOfAByteRun)
{
    const struct {
        // Shorter runs are padded with zeros by the initializer; count tells the reader where the
        // run ends. 09 12 with a count of 2 is thus a cut-off value and is refused.
        uint8_t bytes[5];
        uint16_t count;
        // With skip set, the reader steps into a sequence and takes the scalar inside. The bytes
        // used include the sequence header: 2 + 3 = 5. Without it a sequence is refused, and an
        // empty one is refused either way.
        int skip;
        int ok;
        uint32_t value;
        uint16_t used;
    } cases[] = {
        {{0x09, 0x12, 0x34}, 3, 0, 1, 0x1234, 3},
        {{0x1A, 0x00, 0x00, 0x11, 0x01}, 5, 0, 1, 0x1101, 5},
        {{0x08, 0x07}, 2, 0, 1, 7, 2},
        {{0x28, 0x01}, 2, 0, 1, 1, 2},
        {{0x35, 0x03, 0x19, 0x11, 0x0B}, 5, 1, 1, 0x110B, 5},
        {{0x35, 0x03, 0x19, 0x11, 0x0B}, 5, 0, 0, 0, 0},
        {{0x35, 0x00}, 2, 1, 0, 0, 0},
        {{0x09, 0x12}, 2, 0, 0, 0, 0},
        {{0x25, 0x01, 'a'}, 3, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t v = 0;
        uint16_t used = 0;
        int ok = cmnSdrReadUintElement(c.bytes, c.count, &v, &used, c.skip);
        EXPECT_EQ(ok, c.ok) << std::hex << (int)c.bytes[0];
        if (ok) {
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(used, c.used);
        }
    }
    const Bytes text = {0x26, 0x00, 0x02, 'h', 'i', 0xFF};
    const uint8_t *p = nullptr;
    uint16_t n = 0, used = 0;
    ASSERT_EQ(cmnSdrReadTextElement(text.data(), (uint16_t)text.size(), &p, &n, &used), 1);
    EXPECT_EQ(std::string((const char *)p, n), "hi");
    // One header byte, two length bytes and two characters; the 0xFF behind them is left alone.
    EXPECT_EQ(used, 5);
    // With four bytes the second character is missing, so the text is refused rather than
    // shortened.
    EXPECT_EQ(cmnSdrReadTextElement(text.data(), 4, &p, &n, &used), 0);
    // The form with a four-byte length is refused even though its single character is there.
    const Bytes wide = {0x27, 0x00, 0x00, 0x00, 0x01, 'x'};
    EXPECT_EQ(cmnSdrReadTextElement(wide.data(), (uint16_t)wide.size(), &p, &n, &used), 0);
}

} // namespace

// A 32-bit length field near 2^32 wraps a 32-bit end sum back inside the
// record: such an element is refused, and the walks end instead of circling.
TEST(SdrParse, HugeLengthFieldIsRefusedNotWrapped)
{
    const Bytes wrap = {0x09, 0x00, 0x00, 0x42, 0xFF, 0xFF, 0xFF, 0xFB, 0x19};
    CmnSdrRecord r = rec(wrap);
    uint8_t type, hdr;
    uint32_t len;
    EXPECT_FALSE(cmnSdrParseElement(&r, 3, &type, &len, &hdr));
    uint16_t off = 0;
    EXPECT_FALSE(cmnSdrFindUuid16(&r, 0x0003, &off));
    // The length field is 0xFFFFFFFB and the content would start at 8. In 32 bits their sum is 3,
    // the offset of this very element, so a walk trusting it would come back here for ever.
    const Bytes attr = {0x09, 0x00, 0x01, 0x47, 0xFF, 0xFF, 0xFF, 0xFB, 0x19};
    CmnSdrRecord a = rec(attr);
    uint16_t at;
    EXPECT_FALSE(cmnSdrFindAttribute(&a, 0x0001, &type, &len, &at));
}
