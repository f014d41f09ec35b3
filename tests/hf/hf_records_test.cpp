// The service records, the SCO lists by the phone's version, the incoming-
// audio parameters and the controller's codec messages.
#include <gtest/gtest.h>

#include <vector>

#include "profiles/hf_records.h"
#include "profiles/sdr_record_parse.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the first n bytes and frees the builder's buffer, so the pointer must not be used
// afterwards. The length is not checked: the caller has to pass one that the buffer really has.
Bytes take(uint8_t *p, size_t n)
{
    Bytes b(p, p + n);
    pfree(p);
    return b;
}

TEST(HfRecords, HandsFreeRecordCarriesChannelAndFeatureBits)
{
    Bytes r = take(hfRecordBuild(7, 127), HF_RECORD_LENGTH);
    const Bytes want = {
        0x09, 0x00, 0x01, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x19, 0x12, 0x03, 0x09, 0x00, 0x04, 0x35, 0x0C, 0x35,
        0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x07, 0x09, 0x00, 0x09, 0x35, 0x08, 0x35,
        0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x05, 0x09, 0x01, 0x00, 0x25, 0x0F, 'H',  'a',  'n',  'd',  's',
        '-',  'F',  'r',  'e',  'e',  ' ',  'u',  'n',  'i',  't',  0x09, 0x03, 0x11, 0x09, 0x00, 0x1F,
    };
    EXPECT_EQ(r, want);
    // The record parser reads what a phone will read.
    CmnSdrRecord rec = {HF_RECORD_LENGTH, r.data()};
    EXPECT_EQ(cmnSdrGetRfcommChannel(&rec), 7);
    EXPECT_TRUE(cmnSdrHasServiceClass(&rec, 0x111E));
    // The record keeps the low five feature bits: 127 becomes 0x1F and 0x6E becomes 0x0E.
    EXPECT_EQ(take(hfRecordBuild(2, 0x6E), HF_RECORD_LENGTH)[66], 0x0E);
}

TEST(HfRecords, HeadsetRecordCarriesChannelAndVolumeOption)
{
    Bytes r = take(hsRecordBuild(9, 1), HS_RECORD_LENGTH);
    EXPECT_EQ(r[27], 9);
    EXPECT_EQ(r[57], 1);
    CmnSdrRecord rec = {HS_RECORD_LENGTH, r.data()};
    EXPECT_EQ(cmnSdrGetRfcommChannel(&rec), 9);
    EXPECT_TRUE(cmnSdrHasServiceClass(&rec, 0x1108));
    // One byte more than the limit passed below, for the terminator.
    char name[41];
    cmnSdrGetServiceName(name, 40, &rec);
    EXPECT_STREQ(name, "Headset");
}

// The ScoParamEntry fields that the expected lists compare; list() checks txBandwidth on its own.
struct Entry {
    uint32_t packets;
    uint16_t latency;
    uint8_t retx;
    bool operator==(const Entry &o) const { return packets == o.packets && latency == o.latency && retx == o.retx; }
};

// The builder gives the used size in bytes, hence the division. The check inside the loop is an
// EXPECT because the ASSERT macros need a function returning void.
std::vector<Entry> list(uint16_t version, const ScoParamEntry *caller)
{
    uint16_t used = 0;
    ScoParamEntry *l = hfScoListBuild(version, caller, &used);
    std::vector<Entry> out;
    for (uint16_t i = 0; i < used / sizeof(ScoParamEntry); ++i) {
        EXPECT_EQ(l[i].txBandwidth, 8000u);
        out.push_back({l[i].packetTypes, l[i].maxLatency, l[i].retxEffort});
    }
    pfree(l);
    return out;
}

// Version 0x0105 gets five entries; 0x0104 and a version of 0 get the last of them alone. A
// caller's entry is put in front, and the version's own list still follows it.
TEST(HfRecords, ScoListByPhoneVersion)
{
    const std::vector<Entry> esco = {
        {0x0388, 10, 0xFF}, {0x038F, 10, 0xFF}, {0x038F, 7, 0xFF}, {0x03C8, 7, 0xFF}, {0x03C7, 5, 0x00}};
    EXPECT_EQ(list(0x0105, nullptr), esco);
    EXPECT_EQ(list(0x0104, nullptr), (std::vector<Entry>{{0x03C7, 5, 0x00}}));
    EXPECT_EQ(list(0, nullptr), (std::vector<Entry>{{0x03C7, 5, 0x00}}));
    ScoParamEntry caller = {0x003F, 8000, 8000, 12, 0x0060, 2};
    auto withCaller = list(0x0104, &caller);
    EXPECT_EQ(withCaller, (std::vector<Entry>{{0x003F, 12, 2}, {0x03C7, 5, 0x00}}));
}

// Without ADPCM the codec makes no difference: 3 gives the same row as 1. With it, codec 2 lowers
// the bandwidth to 2000, codecs 3 and 4 give 4000 with other packet types, and codec 1 stays at
// 8000.
TEST(HfRecords, IncomingAudioParametersByCodec)
{
    struct {
        uint8_t adpcm, codec;
        uint16_t packets;
        uint32_t bandwidth;
        uint16_t voice;
    } cases[] = {
        {0, 1, 0x038F, 8000, 0x0060}, {0, 3, 0x038F, 8000, 0x0060}, {1, 1, 0x038F, 8000, 0x0060},
        {1, 2, 0x038F, 2000, 0x0063}, {1, 3, 0x030F, 4000, 0x0063}, {1, 4, 0x030F, 4000, 0x0063},
    };
    for (const auto &c : cases) {
        HfAcceptParams p = hfIncomingAudioParams(c.adpcm, c.codec);
        EXPECT_EQ(p.packetTypes, c.packets);
        EXPECT_EQ(p.bandwidth, c.bandwidth);
        EXPECT_EQ(p.voiceSettings, c.voice);
        EXPECT_EQ(p.maxLatency, 0xFFFF);
        EXPECT_EQ(p.retxEffort, 0xFF);
    }
}

// Two-byte values appear low byte first, as a little-endian host stores them: 0x0102 becomes 0x02,
// 0x01.
TEST(HfRecords, CodecVendorMessagesAre18Bytes)
{
    Bytes get = take(reinterpret_cast<uint8_t *>(hfVendorGetAdpcmSupported(0x0102)), 18);
    EXPECT_EQ(get, (Bytes{0, 0, 9, 0, 0x02, 0x01, 0x59, 0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    struct {
        uint8_t codec, code;
    } cases[] = {{2, 2}, {4, 1}, {3, 0}, {1, 0}};
    // Codecs 2 and 4 become codes 2 and 1; the other two tried become 0.
    for (const auto &c : cases) {
        Bytes set = take(reinterpret_cast<uint8_t *>(hfVendorSetCodec(7, 0x0A0B, c.codec)), 18);
        EXPECT_EQ(set, (Bytes{2, 0, 9, 0, 7, 0, 0x37, 0x50, 0, 0, 0x0B, 0x0A, c.code, 0, 0, 0, 0, 0}));
    }
}

} // namespace
