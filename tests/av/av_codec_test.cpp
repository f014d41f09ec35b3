// AVDTP bytes without the manager: cutting and joining of signalling
// messages, service capabilities, stream-endpoint entries, the error names,
// the RTP header and the service records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "profiles/av_inst.h"
#include "profiles/avdtp_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes into a scheduler block. The callers here hand the block on and do not free it
// themselves. An empty packet still gets one byte, so that there is a block to hand on with length
// 0.
uint8_t *block(const Bytes &b)
{
    uint8_t *p = (uint8_t *)sched_alloc(b.empty() ? 1 : b.size());
    if (!b.empty())
        memcpy(p, b.data(), b.size());
    return p;
}

// Output callback for avdtpFragment: ctx is the vector to fill, and each packet belongs to the
// callback, which copies it and then frees it.
void collect(void *ctx, uint8_t *packet, uint16_t length)
{
    ((std::vector<Bytes> *)ctx)->push_back(Bytes(packet, packet + length));
    pfree(packet);
}

std::vector<Bytes> fragment(const Bytes &message, uint16_t mtu)
{
    std::vector<Bytes> out;
    avdtpFragment(block(message), (uint16_t)message.size(), mtu, collect, &out);
    return out;
}

// A message with a patterned body, so that a lost, doubled or shifted byte shows in a comparison.
// Both header bytes are written unconditionally, so length must be at least 2.
Bytes message_of(size_t length, uint8_t byte0)
{
    Bytes m(length);
    m[0] = byte0;
    m[1] = 0x02;
    for (size_t i = 2; i < length; i++)
        m[i] = (uint8_t)(i * 7);
    return m;
}

// Joins the packets in order on one channel: the message when the last one
// completes it, empty otherwise (and nothing left behind either way).
struct Joiner {
    AvPartialMessage *list = nullptr;
    // Frees what a sequence left unfinished, so that a case may end in the middle of a message.
    ~Joiner() { avdtpDropAllPartials(&list); }
    // Gives true only when this packet completes a message; until then out keeps its old content.
    // The channel number is the same for each call, so all packets fed to one Joiner belong to one
    // partial message.
    bool feed(const Bytes &packet, Bytes *out)
    {
        uint16_t length = 0;
        uint8_t *p = block(packet);
        uint8_t *joined = avdtpJoin(&list, 0x41, p, (uint16_t)packet.size(), &length);
        if (joined == nullptr)
            return false;
        out->assign(joined, joined + length);
        pfree(joined);
        return true;
    }
};

// The start packet spends two bytes on its header (first byte and packet count) and carries
// message bytes 1 to 670, which makes 672. The end packet spends one and carries bytes 671 to 699,
// which makes 30. Byte 0 of the message is not sent as such: 0x52 comes back as 0x56 and 0x5E,
// with the packet type in bits 2 and 3.
TEST(AvdtpFragment, SevenHundredBytesAtMtu672LeaveAsStartAndEnd)
{
    Bytes m = message_of(700, 0x52);
    std::vector<Bytes> p = fragment(m, 672);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].size(), 672u);
    EXPECT_EQ(p[0][0], 0x56);   // label 5, start, accept
    EXPECT_EQ(p[0][1], 2);      // packets announced
    EXPECT_TRUE(std::equal(p[0].begin() + 2, p[0].end(), m.begin() + 1));
    EXPECT_EQ(p[1].size(), 30u);
    EXPECT_EQ(p[1][0], 0x5E);   // end
    EXPECT_TRUE(std::equal(p[1].begin() + 1, p[1].end(), m.begin() + 671));
}

// The boundary case: a length equal to the MTU is not cut, and the header byte stays as it was.
TEST(AvdtpFragment, MessageThatFitsLeavesWhole)
{
    Bytes m = message_of(672, 0x20);
    std::vector<Bytes> p = fragment(m, 672);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], m);
}

TEST(AvdtpFragment, CutAndJoinedBackAtSeveralSizes)
{
    // With packets filled to 48 bytes, a start carries 46 message bytes after byte 0 and each
    // later packet 47. So 49 needs a start and an end of 2 bytes, while 95 leaves a single byte
    // for a third packet.
    for (size_t length : {49, 95, 96, 200, 1343, 3000}) {
        Bytes m = message_of(length, 0x32);
        std::vector<Bytes> p = fragment(m, 48);
        Joiner j;
        Bytes out;
        for (size_t i = 0; i < p.size(); i++)
            EXPECT_EQ(j.feed(p[i], &out), i + 1 == p.size()) << length << " packet " << i;
        EXPECT_EQ(out, m) << length;
        if (p.size() > 1) {
            // The announced count may be higher than the number of packets sent but not lower,
            // because the joining side drops a message whose end comes past that count.
            EXPECT_LE(p.size(), p[0][1]) << length;
            for (size_t i = 1; i + 1 < p.size(); i++)
                EXPECT_EQ(p[i][0], 0x3A) << length;   // continue
        }
    }
}

struct JoinCase {
    const char *name;
    std::vector<Bytes> packets;
    bool joins;     // the last packet completes a message
    // Compared only when joins is set.
    Bytes joined;
};

// A joined message starts with the start packet's first byte, its type bits cleared (0x34 becomes
// 0x30), then the signal identifier; the packet count is left out. A start of two bytes is refused
// since it has no identifier. An empty packet between two good ones changes nothing, and an end
// with only a header completes the message without adding to it.
TEST(AvdtpJoin, MalformedSequencesAreDropped)
{
    const Bytes start = {0x34, 0x02, 0x02, 0xAA};      // label 3, start, 2 packets
    const Bytes end = {0x3C, 0xBB, 0xCC};
    const JoinCase cases[] = {
        {"good", {start, end}, true, {0x30, 0x02, 0xAA, 0xBB, 0xCC}},
        {"single", {{0x30, 0x01}}, true, {0x30, 0x01}},
        {"empty packet", {Bytes{}}, false, {}},
        {"empty packet between", {start, Bytes{}, end}, true, {0x30, 0x02, 0xAA, 0xBB, 0xCC}},
        {"start of two bytes", {{0x34, 0x02}, end}, false, {}},
        {"end without start", {end}, false, {}},
        {"continue without start", {{0x38, 0x01}, end}, false, {}},
        {"more continues than announced", {start, {0x38, 0x01}, {0x38, 0x02}, end}, false, {}},
        {"end past the announced count", {start, {0x38, 0x01}, end}, false, {}},
        {"a new start replaces the old", {start, {0x44, 0x02, 0x03}, {0x4C, 0x09}}, true, {0x40, 0x03, 0x09}},
        {"header-only end", {start, {0x3C}}, true, {0x30, 0x02, 0xAA}},
    };
    for (const JoinCase &c : cases) {
        Joiner j;
        Bytes out;
        bool joined = false;
        for (size_t i = 0; i < c.packets.size(); i++) {
            joined = j.feed(c.packets[i], &out);
            if (i + 1 < c.packets.size() && c.joins) {
                EXPECT_FALSE(joined) << c.name;
            }
        }
        // By now this is the answer to the last packet alone, the one that should complete the
        // message or fail to.
        EXPECT_EQ(joined, c.joins) << c.name;
        if (c.joins) {
            EXPECT_EQ(out, c.joined) << c.name;
        }
    }
}

// The start's 1000 bytes lose the count byte, so 999 are held, and each continue adds 999. After
// 64 continues the entry holds 64,935 bytes; one more would make 65,934, beyond the 65,535 that a
// 16-bit length can express.
TEST(AvdtpJoin, EntryThatWouldReach64KiBIsDropped)
{
    Joiner j;
    Bytes out;
    Bytes start(1000, 0x11);
    start[0] = 0x04;
    start[1] = 255;
    ASSERT_FALSE(j.feed(start, &out));
    Bytes more(1000, 0x22);
    more[0] = 0x08;
    // 999 bytes so far, 999 more per packet: the 66th continue reaches 65,934.
    for (int i = 0; i < 64; i++)
        ASSERT_FALSE(j.feed(more, &out));
    ASSERT_NE(j.list, nullptr);
    EXPECT_EQ(j.list->total, 999u * 65);
    ASSERT_FALSE(j.feed(more, &out));
    // The whole entry goes, not just the packet that was too much, so the end sent next finds no
    // start and completes nothing.
    EXPECT_EQ(j.list, nullptr);
    Bytes end = {0x0C, 0x01};
    EXPECT_FALSE(j.feed(end, &out));
}

struct FindCase {
    const char *name;
    Bytes caps;
    uint16_t category;
    uint16_t offset;
    int found;          // offset of the entry returned, -1 none
    uint16_t offsetAfter;
};

// The two kinds of search treat the offset differently. A search by category looks from the offset
// on and leaves it behind the entry found: the codec at 2 has 2 header and 6 content bytes, so 10.
// AV_CAPABILITY_ANY steps over the entry at the offset and leaves it at the start of the next, so
// from 0 it gives 2. Repeating either call walks on. When nothing is found the offset stays
// unchanged, even when it lies outside the capabilities.
TEST(AvFindServiceCapability, OnlyWholeEntries)
{
    // Media transport, SBC codec, content protection.
    const Bytes caps = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35, 0x04, 0x02, 0x02, 0x00};
    const FindCase cases[] = {
        {"codec", caps, 7, 0, 2, 10},
        {"transport", caps, 1, 0, 0, 2},
        {"protection", caps, 4, 0, 10, 14},
        {"absent", caps, 6, 0, -1, 0},
        {"from past the codec", caps, 7, 10, -1, 10},
        {"next after transport", caps, AV_CAPABILITY_ANY, 0, 2, 2},
        {"next after codec", caps, AV_CAPABILITY_ANY, 2, 10, 10},
        {"none after the last", caps, AV_CAPABILITY_ANY, 10, -1, 10},
        {"codec running past the end", {0x01, 0x00, 0x07, 0x06, 0x00, 0x00}, 7, 0, -1, 0},
        {"next running past the end", {0x01, 0x00, 0x07, 0x06, 0x00}, AV_CAPABILITY_ANY, 0, -1, 0},
        {"header cut", {0x01, 0x00, 0x07}, AV_CAPABILITY_ANY, 0, -1, 0},
        {"offset outside", caps, AV_CAPABILITY_ANY, 40, -1, 40},
        {"empty", {}, 7, 0, -1, 0},
    };
    for (const FindCase &c : cases) {
        uint16_t offset = c.offset;
        const uint8_t *e = avFindServiceCapability(c.category, c.caps.data(), (uint16_t)c.caps.size(), &offset);
        if (c.found < 0) {
            EXPECT_EQ(e, nullptr) << c.name;
        } else {
            ASSERT_NE(e, nullptr) << c.name;
            EXPECT_EQ(e - c.caps.data(), c.found) << c.name;
        }
        EXPECT_EQ(offset, c.offsetAfter) << c.name;
    }
}

// Entries are category, content length, content. Media transport must be empty, so one content
// byte gives 0x23, and a content protection entry without content gives 0x27. A codec entry passes
// even with length 0, so a zero result does not promise that codec bytes are there to read.
TEST(AvCheckServiceCapability, ErrorsByCategory)
{
    const struct {
        Bytes entry;
        uint8_t error;
    } cases[] = {
        {{0, 0}, 0x17}, {{8, 0}, 0x17}, {{0xFF, 0}, 0x17}, {{1, 0}, 0}, {{1, 1, 0}, 0x23},
        {{2, 0}, 0x29}, {{3, 3, 1, 2, 3}, 0x29}, {{4, 2, 0, 2}, 0x27}, {{4, 0}, 0x27}, {{4, 3, 2, 0, 0}, 0},
        {{5, 1, 0}, 0x29}, {{6, 1, 0}, 0x29}, {{7, 6, 0, 0, 0x3F, 0xFF, 2, 0x35}, 0}, {{7, 0}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(avCheckServiceCapability(c.entry.data()), c.error) << (int)c.entry[0] << "/" << (int)c.entry[1];
}

// The first byte holds the SEID in its top six bits and the in-use flag in bit 1: SEID 1 gives
// 0x04, and 0x3F, the largest that fits, gives 0xFE when in use. The second byte holds the media
// type in its top four bits and the endpoint type in bit 3.
TEST(AvdtpSep, AirFormBothWays)
{
    const AvSepEntry entries[] = {{1, 0, 0, 1}, {0x3F, 1, 1, 0}};
    uint8_t air[4];
    avdtpSepToAir(entries, 2, air);
    EXPECT_EQ(Bytes(air, air + 4), (Bytes{0x04, 0x08, 0xFE, 0x10}));
    AvSepEntry back[2];
    avdtpSepFromAir(air, 2, back);
    EXPECT_EQ(memcmp(back, entries, sizeof(entries)), 0);
}

// Names are compared exactly, so the trailing blanks and the ending of the name for 0x92 are part
// of what callers get. Codes in the gaps of the table give "UNDEFINED".
TEST(AvErrorNames, NamesBlanksAndUndefined)
{
    const struct {
        uint8_t code;
        const char *name;
    } cases[] = {
        {0x01, "AV_BAD_HEADER_FORMAT"}, {0x11, "AV_BAD_LENGTH"}, {0x31, "AV_BAD_STATE"},
        {0x92, "AV_INVALID_ROLEUNDEFINED"}, {0xC0, "AV_SIGNAL_TIMEOUT "}, {0xCA, "AV_NOT_SUPPORTED_ALLOC_METHOD"},
        {0xCB, "AV_INVALID_MIN_BITPOOL "}, {0xD5, "AV_NOT_SUPPORTED_BIT_RATE"}, {0xD9, "AV_NOT_SUPPORTED_CHANNELS"},
        {0xDA, "AV_INVALID_VERSION"}, {0xDD, "AV_INVALID_BLOCK_LENGTH "}, {0xE1, "AV_INVALID_CP_FORMAT"},
        {0x00, "UNDEFINED"}, {0x02, "UNDEFINED"}, {0x93, "UNDEFINED"}, {0xDE, "UNDEFINED"}, {0xFF, "UNDEFINED"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(avErrorName(c.code), c.name) << std::hex << (int)c.code;
    // One name per code, in order; every codec code from 0xC0 to 0xDD but
    // the four ends in one blank.
    EXPECT_EQ(AvErrorNameCount, 54);
    // Strictly rising codes also rule out duplicates.
    for (uint16_t i = 0; i < AvErrorNameCount; i++) {
        if (i > 0) {
            EXPECT_LT(AvErrorNames[i - 1].code, AvErrorNames[i].code);
        }
        uint8_t code = AvErrorNames[i].code;
        std::string name = AvErrorNames[i].name;
        bool blank = code >= 0xC0 && code <= 0xDD && code != 0xCA && code != 0xD5 && code != 0xD9 && code != 0xDA;
        EXPECT_EQ(name.back() == ' ', blank) << name;
    }
}

// The first byte is version 2 (0x80) plus 0x20 for padding; the second is the payload type plus
// 0x80 for the marker, so 96 becomes 0xE0. The timestamp goes high byte first, while the stream
// number sits in the first of the last four bytes. Bytes 2 and 3, the sequence number, are still
// zero here: the manager numbers a packet when it sends it.
TEST(AvMediaPacketReq, RtpHeader)
{
    const struct {
        uint8_t stream, padding, marker, payloadType;
        uint32_t timestamp;
        Bytes header;
    } cases[] = {
        {0, 0, 0, 96, 0, {0x80, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {2, 1, 1, 96, 0x01020304, {0xA0, 0xE0, 0, 0, 1, 2, 3, 4, 2, 0, 0, 0}},
        {3, 0, 1, 0x7F, 0xFFFFFFFF, {0x80, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        uint8_t *packet = (uint8_t *)sched_alloc(20);
        // The filler shows both that all 12 header bytes are written, zeros included, and that
        // byte 12, the first of the payload, is left alone.
        memset(packet, 0xEE, 20);
        AvMediaPacketReq *m = avBuildMediaPacketReq(c.stream, c.padding, c.marker, c.payloadType, c.timestamp, 20,
                                                    packet);
        EXPECT_EQ(m->packet, packet);
        EXPECT_EQ(Bytes(packet, packet + 12), c.header);
        EXPECT_EQ(packet[12], 0xEE);
        avFreePrim(m);
    }
}

TEST(AvServiceRecord, SinkSourceAndVdpRecords)
{
    const Bytes sink = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B, 0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19,
                        0x01, 0x00, 0x09, 0x00, 0x19, 0x35, 0x06, 0x19, 0x00, 0x19, 0x09, 0x01, 0x02, 0x09, 0x00, 0x09,
                        0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0D, 0x09, 0x01, 0x02, 0x09, 0x03, 0x11, 0x09, 0x00, 0x00};
    // Provider name first (attribute 0x0102), then service name (0x0100), each as a string with a
    // one-byte length.
    Bytes names = {0x09, 0x01, 0x02, 0x25, 0x05, 'd', 'o', 'v', 'r', 'a', 0x09, 0x01, 0x00, 0x25, 19};
    for (char ch : std::string("Audio/Video Service"))
        names.push_back((uint8_t)ch);
    Bytes source = sink;
    // The class UUID turns from 0x110B into 0x110A; the rest of the source record equals the
    // sink's.
    source[7] = 0x0A;
    // Leaving out the last 6 of the 48 bytes drops the supported-features attribute. The patches
    // below set the class UUID to 0x1304, the profile UUID to 0x1305 and the profile version to
    // 0x0100.
    Bytes vdpSink(sink.begin(), sink.begin() + 42);
    vdpSink[6] = 0x13, vdpSink[7] = 0x04, vdpSink[37] = 0x13, vdpSink[38] = 0x05, vdpSink[41] = 0x00;
    const struct {
        uint16_t role;
        Bytes head;
    } cases[] = {{AV_ROLE_A2DP_SINK, sink}, {AV_ROLE_A2DP_SOURCE, source}, {AV_ROLE_VDP_SINK, vdpSink}};
    for (const auto &c : cases) {
        uint16_t length = 0;
        uint8_t *r = avBuildServiceRecord(c.role, AV_PROVIDER_NAME_DEFAULT, &length);
        ASSERT_NE(r, nullptr);
        Bytes want = c.head;
        want.insert(want.end(), names.begin(), names.end());
        EXPECT_EQ(Bytes(r, r + length), want) << c.role;
        pfree(r);
    }
    uint16_t length = 0;
    uint8_t *r = avBuildServiceRecord(AV_ROLE_A2DP_SINK, "", &length);
    EXPECT_EQ(length, 48u + 5u + 19u);   // no provider name
    // With an empty provider name its attribute is left out altogether, so the low byte of the
    // first attribute ID after the head is that of 0x0100, not 0x0102.
    EXPECT_EQ(r[48 + 2], 0x00);
    pfree(r);
    EXPECT_EQ(avBuildServiceRecord(4, "dovra", &length), nullptr);
}

// The level is the count divided by 10 and rounded down: 49 waiting give 4, 50 give 5. Equal
// indices mean either empty or full, as the first two cases show, and only the count tells them
// apart.
TEST(AvRingLevel, TenthsOfTheRingEvenWhenWrapped)
{
    const struct {
        uint16_t write, read, count, level;
    } cases[] = {
        {0, 0, 0, 0}, {0, 0, 100, 10}, {30, 10, 20, 2}, {59, 10, 49, 4}, {60, 10, 50, 5},
        {2, 60, 42, 4},    // written past the end of the ring, behind the read index
        {9, 10, 99, 9},
    };
    for (const auto &c : cases) {
        AvMediaRing ring{};
        ring.write = c.write;
        ring.read = c.read;
        ring.count = c.count;
        EXPECT_EQ(avRingLevel(&ring), c.level) << c.write << "/" << c.read;
    }
}

} // namespace
