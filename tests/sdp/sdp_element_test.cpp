// Data elements and record checks as byte vectors.
#include <gtest/gtest.h>

#include <vector>

#include "stack/sdp/sdp_element.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The low three bits of the first byte choose the form of the size: 35 03 has index 5, one length
// byte, so the header is 2 bytes and the whole element 2 + 3 = 5.
TEST(SdpElement, SizesFromTheHeader)
{
    struct Case { Bytes e; uint32_t header, size; };
    const Case cases[] = {
        {{0x00}, 1, 2},                       // nil counts like every size index 0
        {{0x08, 0x01}, 1, 2},
        {{0x09, 0x01, 0x02}, 1, 3},
        {{0x1C}, 1, 17},
        {{0x35, 0x03}, 2, 5},
        {{0x36, 0x01, 0x00}, 3, 259},
        {{0x36, 0xFF, 0xFF}, 3, 65538},       // beyond 16 bits, no wrap
        {{0x37, 0x00, 0x01, 0xFF, 0xFF}, 5, 65540},
    };
    // Several vectors stop after the header, so both functions must work from the header bytes
    // alone: 36 01 00 gives 3 + 256 = 259 with no data behind it.
    for (const Case &c : cases) {
        EXPECT_EQ(sdpElementHeaderSize(c.e.data()), c.header) << (int)c.e[0];
        EXPECT_EQ(sdpElementSize(c.e.data()), c.size) << (int)c.e[0];
    }
}

// The result is the whole element's size, or 0 if any part of it, header included, lies outside
// the given bytes.
TEST(SdpElement, FitsOnlyInsideItsBuffer)
{
    const Bytes seq = {0x35, 0x03, 0x19, 0x10, 0x00};
    EXPECT_EQ(sdpElementFits(seq.data(), 5), 5u);
    EXPECT_EQ(sdpElementFits(seq.data(), 4), 0u);
    EXPECT_EQ(sdpElementFits(seq.data(), 1), 0u);   // length byte missing
    EXPECT_EQ(sdpElementFits(seq.data(), 0), 0u);
    // The size is 3 + 65535 = 65538. Kept in 16 bits it would wrap to 2 and seem to fit these 4
    // bytes.
    const Bytes big = {0x36, 0xFF, 0xFF, 0x00};
    EXPECT_EQ(sdpElementFits(big.data(), 4), 0u);
}

// Gives the data size of unsigned integers and UUIDs, and 0 for what cannot be an ID. 1B has the
// UUID type but an 8-byte size, which no UUID has. Only one byte is passed, so nothing after the
// header may be read.
TEST(SdpElement, IdElementSizes)
{
    const std::pair<uint8_t, uint32_t> cases[] = {
        {0x08, 1}, {0x09, 2}, {0x19, 2}, {0x0A, 4}, {0x1A, 4}, {0x1C, 16}, {0x1B, 0}, {0x35, 0}};
    for (auto [h, n] : cases)
        EXPECT_EQ(sdpIdElementSize(&h), n) << (int)h;
}

// A short UUID becomes the first word of the Bluetooth Base UUID, and the other three words are
// constant. The words are read big-endian, so 19 11 0B gives 0000110B, 00001000, 80000080,
// 5F9B34FB.
TEST(SdpElement, UuidsOnTheBaseUuid)
{
    uint32_t w[4];
    const Bytes u16 = {0x19, 0x11, 0x0B};
    ASSERT_EQ(sdpUuidTo128(u16.data(), 0, w), 1);
    EXPECT_EQ(w[0], 0x110Bu);
    EXPECT_EQ(w[1], 0x00001000u);
    EXPECT_EQ(w[2], 0x80000080u);
    EXPECT_EQ(w[3], 0x5F9B34FBu);
    const Bytes u32 = {0x1A, 0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(sdpUuidTo128(u32.data(), 0, w), 1);
    EXPECT_EQ(w[0], 0x12345678u);
    const Bytes u128 = {0x1C, 0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6,
                        0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
    ASSERT_EQ(sdpUuidTo128(u128.data(), 0, w), 1);
    // A 128-bit UUID is taken as it stands, without the base.
    EXPECT_EQ(w[0], 0x4DE17A00u);
    EXPECT_EQ(w[3], 0x200C9A66u);
    // 09 is an unsigned integer with the same two data bytes, so the type has to be checked and
    // not just the size.
    const Bytes notUuid = {0x09, 0x11, 0x0B};
    EXPECT_EQ(sdpUuidTo128(notUuid.data(), 0, w), 0);

    const Bytes long110B = {0x00, 0x00, 0x11, 0x0B, 0x00, 0x00, 0x10, 0x00,
                            0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    // The way back takes bare UUID bytes without a header, and returns 0 when there is no 16-bit
    // form. That is why the next call skips the leading 1C.
    EXPECT_EQ(sdpUuidToShort(long110B.data(), 16), 0x110B);
    EXPECT_EQ(sdpUuidToShort(u128.data() + 1, 16), 0);
    const Bytes short4 = {0x00, 0x00, 0x11, 0x0B};
    EXPECT_EQ(sdpUuidToShort(short4.data(), 4), 0x110B);
    // 0001110B has a bit set above the low 16, so cutting it to 110B would name a different UUID.
    const Bytes off4 = {0x00, 0x01, 0x11, 0x0B};
    EXPECT_EQ(sdpUuidToShort(off4.data(), 4), 0);
    EXPECT_EQ(sdpUuidToShort(short4.data() + 2, 2), 0x110B);
    EXPECT_EQ(sdpUuidToShort(short4.data(), 3), 0);
}

// A run is elements laid end to end that must finish exactly at the given length; an empty run is
// valid. An element is valid only if it fits and, for a sequence, its content is a valid run too.
TEST(SdpElement, RunsAndElements)
{
    const Bytes run = {0x09, 0x00, 0x01, 0x19, 0x11, 0x0B};
    EXPECT_EQ(sdpIsValidRun(6, run.data()), 1);
    EXPECT_EQ(sdpIsValidRun(5, run.data()), 0);     // the last element passes the end
    EXPECT_EQ(sdpIsValidRun(0, run.data()), 1);
    // 48 has type 9 in its upper five bits, beyond the defined types, which end at 8.
    const Bytes badHeader = {0x48, 0x00};
    EXPECT_EQ(sdpIsValidRun(2, badHeader.data()), 0);
    const Bytes seq = {0x35, 0x06, 0x09, 0x00, 0x01, 0x19, 0x11, 0x0B};
    EXPECT_EQ(sdpIsValidElement(seq.data(), 8), 1);
    EXPECT_EQ(sdpIsValidElement(seq.data(), 7), 0);  // larger than its buffer
    // The outer sequence fits its 4 bytes exactly, but the UUID inside needs 3 bytes and has 2, so
    // the check has to go into the sequence.
    const Bytes shortInner = {0x35, 0x02, 0x19, 0x11};
    EXPECT_EQ(sdpIsValidElement(shortInner.data(), 4), 0);
}

TEST(SdpElement, RequestLengthFits)
{
    // Search: 02 tid len, pattern 35 03 19 01 00, count 00 05, continuation 00.
    const Bytes search = {0x02, 0, 1, 0, 8, 0x35, 0x03, 0x19, 0x01, 0x00, 0x00, 0x05, 0x00};
    // The 7 fixed bytes are the 5-byte PDU header and the 2-byte count behind the list. With a
    // 5-byte list and one continuation length byte that makes 7 + 5 + 1 = 13.
    EXPECT_EQ(sdpRequestLengthFits(13, 7, search.data() + 5, 2), 1);
    EXPECT_EQ(sdpRequestLengthFits(12, 7, search.data() + 5, 2), 0);
    Bytes withState = search;
    // A continuation length of 2 adds two state bytes, so the request now needs 13 + 2 = 15.
    withState.back() = 2;
    withState.push_back(0);
    withState.push_back(15);
    EXPECT_EQ(sdpRequestLengthFits(15, 7, withState.data() + 5, 2), 1);
    EXPECT_EQ(sdpRequestLengthFits(14, 7, withState.data() + 5, 2), 0);
    // A list announcing more than the PDU holds is not read past the PDU.
    const Bytes huge = {0x02, 0, 1, 0, 4, 0x36, 0xFF, 0xFF, 0x00};
    EXPECT_EQ(sdpRequestLengthFits(9, 7, huge.data() + 5, 2), 0);
}

TEST(SdpElement, RecordsAreRunsOfAttributePairs)
{
    struct Case { const char *what; Bytes record; int valid; };
    // Each pair is 09, a two-byte ID and one value, and values are checked at every depth. In the
    // valid nested row 35 0C announces 12 bytes, which its inner sequences of 5 and 7 fill. In the
    // row that passes its outer, 5 bytes are left for an inner sequence of 2 + 5 = 7.
    const Case cases[] = {
        {"two pairs", {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x00, 0x08, 0x05}, 1},
        {"last pair one byte short", {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x00, 0x08}, 0},
        {"uint32 attribute ID", {0x0A, 0x00, 0x00, 0x00, 0x01, 0x08, 0x05}, 0},
        {"value header 0x48", {0x09, 0x00, 0x01, 0x48, 0x00}, 0},
        {"ID without value", {0x09, 0x00, 0x01}, 0},
        {"sequence longer than the record", {0x09, 0x00, 0x01, 0x35, 0x09, 0x19, 0x11, 0x1E}, 0},
        {"sequence with a bad inner header",
         {0x09, 0x00, 0x01, 0x35, 0x02, 0x50, 0x00}, 0},
        // ProtocolDescriptorList: a sequence of sequences.
        {"sequence of sequences",
         {0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x02}, 1},
        {"inner sequence not a valid run",
         {0x09, 0x00, 0x04, 0x35, 0x07, 0x35, 0x03, 0x49, 0x01, 0x00, 0x08, 0x02}, 0},
        {"inner sequence past its outer",
         {0x09, 0x00, 0x04, 0x35, 0x05, 0x35, 0x05, 0x19, 0x01, 0x00, 0x08, 0x02}, 0},
        {"empty sequence", {0x09, 0x00, 0x05, 0x35, 0x00}, 1},
        {"text value", {0x09, 0x01, 0x00, 0x25, 0x03, 'S', 'P', 'P'}, 1},
        {"32-bit length element whose data is missing",
         {0x09, 0x01, 0x00, 0x27, 0x00, 0x00, 0xFF, 0xFF, 'x'}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sdsRecordIsValid((uint32_t)c.record.size(), c.record.data()), c.valid) << c.what;
}

} // namespace
