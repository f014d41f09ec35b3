// The SBC filter: codec elements as tables (configuration set by the phone,
// configuration chosen from its capabilities, our capabilities, settings by
// text), the bit-pool fitting, and the media path from the chain through the
// SBC worker to the data socket, bit for bit against sbcdec.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sbc/sbc.h>

#include "core/local_sockets.h"
#include "core/service_globals.h"
#include "core/worker_queue.h"
#include "drivers/scheduler/sched.h"
#include "sbc_rig.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An element handed out with its length, freed.
template <class F> Bytes take(F get)
{
    uint16_t length = 0;
    uint8_t *p = get(&length);
    // A null element gives an empty vector whatever the length says, which is how the tests see a
    // refusal.
    Bytes b(p, p + (p ? length : 0));
    if (p)
        pfree(p);
    return b;
}

// Spells bytes as text, so a failed comparison shows both elements readably: {7, 6} becomes "07 06
// ".
std::string hex(const Bytes &b)
{
    std::string s;
    char t[4];
    for (uint8_t x : b) {
        snprintf(t, sizeof t, "%02X ", x);
        s += t;
    }
    return s;
}

// ---- configuration set by the phone ---------------------------------------------------

struct SetConfigCase {
    const char *what;
    // Category 7 and length, media type, codec type, then the four SBC bytes: frequency and
    // channel mode, then blocks, subbands and allocation, then lowest and highest bit pool.
    Bytes element;
    uint8_t result;
    Bytes reported;      // sbc_get_config afterwards, when accepted
    const char *open;    // the control socket's announcement, when accepted
};

// The announcement holds rate, channels and bits as eight hex digits each: 0000bb80 is 48000, then
// 2 and 0x10 = 16. Joint stereo and dual channel are reported as stereo, so 0x11 comes back as
// 0x12 and 0x84 as 0x82; the frequency in the high half stays.
const SetConfigCase kSetConfigCases[] = {
    {"48 kHz joint stereo, bit pools 2-53 above the advertised 32", {7, 6, 0, 0, 0x11, 0x15, 2, 53}, 0,
     {7, 6, 0, 0, 0x12, 0x15, 2, 53}, "open0000bb800000000200000010\n"},
    {"44.1 kHz mono, 4 blocks, 4 subbands, SNR", {7, 6, 0, 0, 0x28, 0x8A, 2, 30}, 0, {7, 6, 0, 0, 0x28, 0x8A, 2, 30},
     "open0000ac440000000100000010\n"},
    {"16 kHz dual channel, 12 blocks, loudness", {7, 6, 0, 0, 0x84, 0x25, 10, 20}, 0,
     {7, 6, 0, 0, 0x82, 0x25, 10, 20}, "open00003e800000000200000010\n"},
    {"32 kHz stereo, 8 blocks", {7, 6, 0, 0, 0x42, 0x45, 2, 40}, 0, {7, 6, 0, 0, 0x42, 0x45, 2, 40},
     "open00007d000000000200000010\n"},
    {"MPEG-1,2 audio", {7, 6, 0, 1, 0x11, 0x15, 2, 53}, 0x29, {}, nullptr},
    {"video media type", {7, 6, 0x10, 0, 0x11, 0x15, 2, 53}, 0x29, {}, nullptr},
    {"element of 5 bytes", {7, 5, 0, 0, 0x11, 0x15, 2}, 0x29, {}, nullptr},
    {"element of no bytes", {7, 0}, 0x29, {}, nullptr},
    {"no sampling frequency", {7, 6, 0, 0, 0x01, 0x15, 2, 53}, 0x29, {}, nullptr},
    {"no channel mode", {7, 6, 0, 0, 0x10, 0x15, 2, 53}, 0x29, {}, nullptr},
};

class SbcElementTest : public SbcRig {};

TEST_F(SbcElementTest, ConfigurationSetByThePhone)
{
    // All cases run on one instance and their order matters: the accepted ones come first, so the
    // last of them, 32 kHz stereo, must still be in place after every refusal.
    for (const SetConfigCase &c : kSetConfigCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(filtersSetConfig(c.element.data(), 0), c.result);
        if (c.result != 0)
            continue;
        EXPECT_EQ(hex(take(filtersGetConfig)), hex(c.reported));
        // Reads exactly this case's announcement; anything beyond it would upset the next case or
        // the quiet check at the end.
        EXPECT_EQ(control_->readN(strlen(c.open)), c.open);
    }
    // Nothing of a refused element reached the instance or the music client.
    EXPECT_EQ(hex(take(filtersGetConfig)), hex({7, 6, 0, 0, 0x42, 0x45, 2, 40}));
    // The refused cases must not have announced a stream either.
    EXPECT_TRUE(control_->quiet(50));
}

struct RemoteCapsCase {
    const char *what;
    Bytes remote;
    Bytes chosen;        // empty: nothing fits
};

// One bit per capability is chosen from each group. 0x6A offers 32 and 44.1 kHz with mono and
// stereo: stereo wins, and the highest bit pool decides the rate, 32 kHz (0x42) at 44 but 44.1 kHz
// (0x22) at 53. 0x1C with 0x6F offers 48 kHz, dual or mono, and 8 or 12 blocks, and gives dual
// (0x14) with 12 blocks, 8 subbands and loudness (0x25).
const RemoteCapsCase kRemoteCapsCases[] = {
    {"everything offered", {7, 6, 0, 0, 0xFF, 0xFF, 2, 53}, {7, 6, 0, 0, 0x11, 0x15, 2, 53}},
    {"32 and 44.1 kHz, mono and stereo, up to 44", {7, 6, 0, 0, 0x6A, 0xFF, 2, 44}, {7, 6, 0, 0, 0x42, 0x15, 2, 44}},
    {"the same up to 53", {7, 6, 0, 0, 0x6A, 0xFF, 2, 53}, {7, 6, 0, 0, 0x22, 0x15, 2, 53}},
    {"16 kHz mono, 4 blocks, 4 subbands, SNR", {7, 6, 0, 0, 0x88, 0x8A, 5, 12}, {7, 6, 0, 0, 0x88, 0x8A, 5, 12}},
    {"dual or mono, 8 or 12 blocks", {7, 6, 0, 0, 0x1C, 0x6F, 2, 32}, {7, 6, 0, 0, 0x14, 0x25, 2, 32}},
    {"MPEG", {7, 6, 0, 1, 0xFF, 0xFF, 2, 53}, {}},
    {"video", {7, 6, 0x10, 0, 0xFF, 0xFF, 2, 53}, {}},
    {"element of 4 bytes", {7, 4, 0, 0, 0xFF, 0xFF}, {}},
    {"no frequency", {7, 6, 0, 0, 0x0F, 0xFF, 2, 53}, {}},
    {"no channel mode", {7, 6, 0, 0, 0xF0, 0xFF, 2, 53}, {}},
};

TEST_F(SbcElementTest, ConfigurationChosenFromThePhonesCapabilities)
{
    for (const RemoteCapsCase &c : kRemoteCapsCases) {
        SCOPED_TRACE(c.what);
        // Starts at a value that is neither result, so a flag left unwritten fails the check
        // below.
        uint8_t flag = 99;
        // filtersRemoteCaps returns no length of its own, so the lambda supplies the 8 bytes of an
        // SBC element. When it returns null, take() still gives an empty vector.
        Bytes chosen = take([&](uint16_t *length) {
            *length = 8;
            return filtersRemoteCaps(c.remote.data(), (uint16_t)c.remote.size(), &flag);
        });
        EXPECT_EQ(hex(chosen), hex(c.chosen));
        EXPECT_EQ(flag, c.chosen.empty() ? 0 : 8);
        if (c.chosen.empty())
            continue;
        // The choice is the instance's configuration now (joint reported as stereo).
        Bytes reported = c.chosen;
        if (reported[4] & 0x01)
            reported[4] = (uint8_t)((reported[4] & 0xF0) | 0x02);
        // Dual channel is reported as stereo as well: a chosen 0x14 reads back as 0x12.
        if (reported[4] & 0x04)
            reported[4] = (uint8_t)((reported[4] & 0xF0) | 0x02);
        EXPECT_EQ(hex(take(filtersGetConfig)), hex(reported));
        // The phone's highest bit pool is kept in the instance, beside the element that was
        // chosen.
        EXPECT_EQ(decoder()->remoteMaxBitpool, c.remote[7]);
    }
}

TEST_F(SbcElementTest, CapabilitiesWithAndWithoutInstance)
{
    // The leading 1, 0 is the media transport capability without parameters; the codec element
    // follows it, offering everything up to bit pool 32.
    EXPECT_EQ(hex(take(filtersGetCaps)), hex({1, 0, 7, 6, 0, 0, 0xFF, 0xFF, 2, 32}));
    // An empty slot is a valid question: the answer has the same layout, with 32 in each of the
    // four SBC bytes.
    void *none = nullptr;
    EXPECT_EQ(hex(take([&](uint16_t *length) { return sbc_get_caps(&none, length); })),
              hex({1, 0, 7, 6, 0, 0, 32, 32, 32, 32}));
}

struct SetupCase {
    // Selects the setting. By the checks after the loop, 0 is the four SBC bytes, 3 the rate, 4
    // the channels, 5 the blocks and 9 the media MTU.
    uint8_t item;
    const char *text;
    int result;
};

TEST_F(SbcElementTest, SettingsByText)
{
    // 300 and 70000 are refused because they do not fit the 8-bit channel count and the 16-bit
    // rate; cut to size they would pass as 44 and 4464. Two of four bytes, a text that is no
    // number and item 10 are refused too.
    const SetupCase cases[] = {
        {0, "0x11 0x25 0x04 0x30", 1}, {3, "44100", 1}, {4, "1", 1},    {5, "8", 1},
        {9, "1000", 1},                {4, "300", 0},   {3, "70000", 0}, {2, "x", 0},
        {0, "0x11 0x25", 0},           {10, "1", 0},
    };
    for (const SetupCase &c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture::clear();
        // The text goes in a scheduler block of its own, which the test does not use again after
        // setup.
        char *text = (char *)sched_alloc(strlen(c.text) + 1);
        strcpy(text, c.text);
        // Init runs again before each setting and must keep the instance: the values checked after
        // the loop were set in different passes.
        EXPECT_EQ(filtersRun(FILTER_INIT), 1);
        EXPECT_EQ(av_sbc_decoder.ops.setup(&g_doubles.filterData[0], c.item, text), c.result);
        EXPECT_EQ(LogCapture::contains("sbc_setup Wrong selection or invalid format typed."), c.result == 0);
    }
    SbcFilterInst *s = decoder();
    EXPECT_EQ(hex(Bytes(s->caps, s->caps + 4)), hex({0x11, 0x25, 0x04, 0x30}));
    EXPECT_EQ(s->sampleRate, 44100);
    EXPECT_EQ(s->channels, 1);
    EXPECT_EQ(s->blocks, 8);
    EXPECT_EQ(s->mediaMtu, 1000);
    // MTU, channels and rate are passed on to the application too, not only kept in the instance.
    EXPECT_EQ(g_doubles.mtu, 1000);
    EXPECT_EQ(g_doubles.channels, 1);
    EXPECT_EQ(g_doubles.sampleRate, 44100);
}

TEST_F(SbcElementTest, BitPoolFitsTheBitRateAndThePacket)
{
    // With 8 subbands and 16 blocks a joint stereo frame is 13 + 2 * bitpool bytes, so bit pool 47
    // gives 107 and, at 48 kHz, 321 kbps; 48 would give 327. 13 bytes of each packet are headers:
    // (672 - 13) / 107 makes 6 frames, and (756 - 13) / 105 makes 7.
    struct { uint16_t mtu; uint8_t max; uint8_t bitpool; uint16_t frame; uint16_t perPacket; } cases[] = {
        {672, 53, 47, 107, 6},    // 324 kbps
        {756, 53, 46, 105, 7},    // 100 of 107 bytes would be left: one bit pool less makes a seventh frame fit
        {672, 32, 32, 77, 8},     // capped at the maximum
        {2000, 53, 47, 107, 18},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.mtu);
        // Set before the configuration, which does the fitting from it.
        decoder()->mediaMtu = c.mtu;
        Bytes e = {7, 6, 0, 0, 0x11, 0x15, 2, c.max};
        ASSERT_EQ(filtersSetConfig(e.data(), 0), 0);
        EXPECT_EQ(decoder()->bitpool, c.bitpool);
        EXPECT_EQ(decoder()->frameLength, c.frame);
        EXPECT_EQ(decoder()->framesPerPacket, c.perPacket);
        // 16 blocks * 8 subbands * 2 channels * 2 bytes.
        EXPECT_EQ(decoder()->pcmBytesPerFrame, 512);
    }
    // At bit pool 53 a stereo frame is 118 bytes, about 325 kbps at 44.1 kHz; 54 would pass 328.
    // The second call asks for less than any frame can do and gets the lowest bit pool, 2.
    EXPECT_EQ(sbc_bitpool_for_bitrate(44100, SBC_CH_STEREO, 16, 8, 328000), 53);
    EXPECT_EQ(sbc_bitpool_for_bitrate(16000, SBC_CH_MONO, 4, 4, 1000), 2);
}

// ---- media path ------------------------------------------------------------------------

class SbcDecodeTest : public SbcRig {
protected:
    // Configures the chain for the stream and starts it.
    void startFor(const SbcEncodeCase &c)
    {
        // Configuration comes before open and start, since the decoder opens with the rate, mode
        // and sizes that it sets.
        Bytes e = elementFor(c);
        ASSERT_EQ(filtersSetConfig(e.data(), 0), 0);
        ASSERT_EQ(filtersRun(FILTER_OPEN), 1);
        ASSERT_EQ(filtersRun(FILTER_START), 1);
    }
    // Waits for the worker's output and returns what came, possibly less than n, so callers
    // compare the size.
    std::string pcmOf(size_t n) { return data_->readN(n, 10000); }
};

// Together the cases cover the four rates, the four channel modes, both subband counts and the
// four block counts.
const SbcEncodeCase kDecodeCases[] = {
    {48000, 2, "joint", 8, 16, false, 53, 672},
    {44100, 2, "stereo", 8, 16, true, 35, 672},
    {32000, 2, "dual", 4, 8, false, 20, 1000},
    {16000, 1, "mono", 4, 4, true, 2, 672},
    {16000, 1, "mono", 8, 12, false, 31, 2000},
    {44100, 2, "joint", 4, 4, true, 53, 1000},
    {32000, 2, "stereo", 8, 12, false, 45, 2000},
    {48000, 2, "dual", 8, 16, true, 16, 1000},
    {44100, 1, "mono", 8, 8, false, 53, 672},
    // 17-byte frames of 512 PCM bytes: 116 per packet, over the PCM buffer twice.
    {48000, 2, "joint", 8, 16, false, 2, 2000},
    {48000, 2, "stereo", 8, 16, true, 2, 2000},
};

TEST_F(SbcDecodeTest, PcmEqualsSbcdecByteForByte)
{
    int n = 0;
    for (const SbcEncodeCase &c : kDecodeCases) {
        std::string name = "s" + std::to_string(n++);
        SCOPED_TRACE(name + " " + std::to_string(c.rate) + " " + c.mode + " sb" + std::to_string(c.subbands) + " bl" +
                     std::to_string(c.blocks) + " bp" + std::to_string(c.bitpool) + " mtu" + std::to_string(c.mtu));
        SbcStream s = makeStream(c, name.c_str());
        ASSERT_FALSE(s.frames.empty());
        ASSERT_FALSE(s.pcm.empty());
        // The previous case left the chain running, so it is closed before the next configuration.
        // The result is not checked, as the first pass has nothing to close.
        filtersRun(FILTER_CLOSE);
        startFor(c);
        for (const Bytes &p : packetsOf(s, c.mtu))
            send(p);
        std::string got = pcmOf(s.pcm.size());
        ASSERT_EQ(got.size(), s.pcm.size());
        // Compared as a bool, so that a failure does not print the whole PCM.
        EXPECT_TRUE(memcmp(got.data(), s.pcm.data(), got.size()) == 0);
        // The size check above cannot notice surplus bytes; this one does.
        EXPECT_TRUE(data_->quiet(20));
    }
}

TEST_F(SbcDecodeTest, BadFramesShortPacketsAndClosedDecodersWriteNothing)
{
    SbcEncodeCase c = {48000, 2, "joint", 8, 16, false, 53, 672};
    SbcStream s = makeStream(c, "bad");
    startFor(c);
    auto packets = packetsOf(s, 672);
    ASSERT_GE(packets.size(), 4u);
    size_t framePcm = 512, frame = s.frames[0].size();
    Bytes bad = packets[0];
    // Frames begin at byte 13, after the 12-byte RTP header and the frame count. Two good frames
    // stand before the broken one, yet the packet as a whole must write nothing.
    bad[13 + 2 * frame] ^= 0xFF;    // the third frame's sync word
    // Only the RTP header, without the frame count: dropped for its length.
    Bytes shortOne(packets[1].begin(), packets[1].begin() + 12);
    send(bad);
    send(shortOne);
    // Header and count but no frame bytes. It passes the length check and fails in decoding, so it
    // makes the second of the two decoding errors counted below.
    send(Bytes(packets[1].begin(), packets[1].begin() + 13));
    send(packets[1]);
    // Only the good packet's PCM arrives.
    size_t expected = ((packets[1].size() - 13) / frame) * framePcm;
    EXPECT_EQ(pcmOf(expected).size(), expected);
    EXPECT_TRUE(data_->quiet(50));
    EXPECT_EQ(LogCapture::count("sbc_func error: filter_sbc: unable to decode SBC frame, discarding"), 2);
    EXPECT_EQ(LogCapture::count("sbc_func error: filter_sbc: media packet of 12 bytes, dropped"), 1);

    // A packet the worker still holds for the decoder as it was before a reconnect.
    SbcFilterInst *old = decoder();
    uint8_t *stale = (uint8_t *)sched_alloc(packets[2].size());
    memcpy(stale, packets[2].data(), packets[2].size());
    // The tag joins the packet's length with the decoder's generation. It is made before
    // filtersKill, because the old instance cannot be read afterwards.
    int tag = sbc_queue_tag((uint16_t)packets[2].size(), old->generation);
    filtersKill();
    ASSERT_EQ(filtersRun(FILTER_INIT), 1);
    startFor(c);
    // Queued ahead of packets[3] once the new decoder runs, so the worker meets it first. Its
    // generation is out of date, and only the PCM of packets[3] may come out.
    ASSERT_EQ(dovra_sbc_put_message(old, tag, stale), 0);
    send(packets[3]);
    expected = ((packets[3].size() - 13) / frame) * framePcm;
    EXPECT_EQ(pcmOf(expected).size(), expected);
    EXPECT_TRUE(data_->quiet(50));
    EXPECT_TRUE(LogCapture::contains("sbc_func drop: packet of a closed decoder"));
}

// libsbc reads a frame as long as its header says, whatever length it is
// given: a frame the packet does not hold whole is never handed to it, and
// nothing of that packet is written.
TEST_F(SbcDecodeTest, FramesThePacketDoesNotHoldWholeAreNotDecoded)
{
    SbcEncodeCase c = {48000, 2, "joint", 8, 16, false, 53, 672};
    SbcStream s = makeStream(c, "cut");
    startFor(c);
    auto packets = packetsOf(s, 672);
    size_t frame = s.frames[0].size();
    ASSERT_GE(packets[0].size(), 13 + 2 * frame);
    // Half of the first frame: the header is there, the body is not.
    Bytes cut(packets[0].begin(), packets[0].begin() + 13 + frame / 2);
    Bytes raised(packets[0].begin(), packets[0].begin() + 13 + 2 * frame);
    // Byte 2 of a frame is its bit pool. At 250 this joint stereo frame would be 13 + 2 * 250 =
    // 513 bytes long, while 119 are left in the packet.
    raised[13 + frame + 2] = 250;    // the second frame claims bit pool 250
    send(cut);
    // The first frame here is whole and valid, but its PCM must not appear either.
    send(raised);
    EXPECT_TRUE(data_->quiet(50));
    EXPECT_EQ(LogCapture::count("sbc_func error: filter_sbc: unable to decode SBC frame, discarding"), 2);
}

// The frame length read from a header, against sbcenc's own frames.
TEST_F(SbcDecodeTest, FrameBytesFromTheHeaderMatchTheEncodersFrames)
{
    int n = 0;
    for (const SbcEncodeCase &c : kDecodeCases) {
        SbcStream st = makeStream(c, ("f" + std::to_string(n++)).c_str());
        ASSERT_FALSE(st.frames.empty());
        for (const Bytes &f : st.frames)
            ASSERT_EQ(sbc_frame_bytes(f.data(), f.size()), f.size()) << c.mode << " bp" << c.bitpool;
    }
    // The first byte is one off the sync word 0x9C. The second call is also shorter than the 4
    // header bytes; both give 0, which is no frame.
    const uint8_t noSync[4] = {0x9D, 0xFD, 0x35, 0};
    EXPECT_EQ(sbc_frame_bytes(noSync, 4), 0u);
    EXPECT_EQ(sbc_frame_bytes(noSync, 3), 0u);
}

struct DropCase {
    const char *what;
    // set and clear have to undo each other, as the cases run one after another on the same
    // started decoder.
    void (*set)();
    void (*clear)();
};

const DropCase kDropCases[] = {
    {"music muted", [] { set_music_mute(); }, [] { clear_music_mute(); }},
    {"call active", [] { g_doubles.talking = 1; }, [] { g_doubles.talking = 0; }},
    {"hands-free down", [] { g_doubles.hfpConnected = 0; }, [] { g_doubles.hfpConnected = 1; }},
    {"A2DP disconnecting", [] { g_doubles.disconnecting = 1; }, [] { g_doubles.disconnecting = 0; }},
    {"A2DP down", [] { g_doubles.a2dpConnected = 0; }, [] { g_doubles.a2dpConnected = 1; }},
};

TEST_F(SbcDecodeTest, DroppedWhileMutedOrInACallEveryHundredthLogged)
{
    SbcEncodeCase c = {48000, 2, "joint", 8, 16, false, 53, 672};
    SbcStream s = makeStream(c, "drop");
    startFor(c);
    auto packets = packetsOf(s, 672);
    for (const DropCase &d : kDropCases) {
        SCOPED_TRACE(d.what);
        d.set();
        // The drop count is the process's: run it up to its next logged drop first.
        LogCapture::clear();
        // One drop in a hundred is logged, so at most 100 packets lead to the next logged one,
        // wherever the count stood.
        for (int i = 0; i < 100 && LogCapture::count("sbc_process_decode drop media") == 0; i++)
            send(packets[0]);
        ASSERT_EQ(LogCapture::count("sbc_process_decode drop media"), 1);
        LogCapture::clear();
        // The count is checked before each send, so 99 drops must pass silently and the hundredth
        // brings the one line expected after the loop.
        for (int i = 0; i < 100; i++) {
            EXPECT_EQ(LogCapture::count("sbc_process_decode drop media"), 0);
            send(packets[(size_t)i % packets.size()]);
        }
        EXPECT_EQ(LogCapture::count("sbc_process_decode drop media"), 1);
        EXPECT_TRUE(data_->quiet(20));
        d.clear();
        send(packets[0]);
        // Byte 12 is the packet's frame count, and each frame gives 512 bytes of PCM: a count of 5
        // means 2560. Decoding resumes with the first packet after the condition ends.
        EXPECT_EQ(pcmOf(packets[0][12] * 512u).size(), packets[0][12] * 512u);
    }
}

TEST_F(SbcDecodeTest, EncoderOutputDecodesWithSbcdec)
{
    // The encoder's chain: its packets end in a recorder.
    static Bytes s_frames;
    // Static because the recorder's lambda becomes a plain function pointer and cannot capture;
    // cleared below, since statics survive a repeated run of the test.
    static std::vector<uint32_t> s_stamps;
    s_frames.clear();
    s_stamps.clear();
    // The chain points to this local copy, so the filters must be killed before the test returns.
    AvFilter recorder = av_sink_terminator;
    recorder.ops.process = [](uint8_t, AvFilter **, uint8_t owned, uint8_t *p, uint16_t length) {
        if (!p)
            return 1;
        EXPECT_GE(length, 13);
        // Without the 13 header bytes the packets join to a bare SBC stream, which sbcdec reads as
        // a file.
        s_frames.insert(s_frames.end(), p + 13, p + length);
        s_stamps.push_back(g_doubles.timestamp);
        // An owned packet is the recorder's to free, as it is the end of the chain.
        if (owned)
            pfree(p);
        return 1;
    };
    // Ends the decoder instance while its filter is still in the table; only then are the encoder
    // and the recorder put in.
    filtersKill();
    g_doubles.filters[0] = &av_sbc_encoder;
    g_doubles.filters[1] = &recorder;
    ASSERT_EQ(filtersRun(FILTER_INIT), 1);
    Bytes e = {7, 6, 0, 0, 0x12, 0x15, 2, 53};   // 44.1 kHz stereo
    ASSERT_EQ(filtersSetConfig(e.data(), 0), 0);
    ASSERT_EQ(filtersRun(FILTER_OPEN), 1);
    SbcFilterInst *enc = (SbcFilterInst *)g_doubles.filterData[0];
    // 20 frames of a tone, in one PCM packet.
    std::vector<int16_t> pcm(128 * 2 * 20);
    // The same sample goes to both channels. At amplitude 8000 the mean square is about 32
    // million, far above the 1e6 asked for at the end.
    for (size_t i = 0; i < pcm.size() / 2; i++)
        pcm[2 * i] = pcm[2 * i + 1] = (int16_t)(8000 * sin((double)i * 0.07));
    uint8_t *in = (uint8_t *)sched_alloc(pcm.size() * 2);
    memcpy(in, pcm.data(), pcm.size() * 2);
    EXPECT_EQ(av_sbc_encoder.ops.process(0, g_doubles.filters, 1, in, (uint16_t)(pcm.size() * 2)), 1);
    // Rounded up, as the last packet goes out even if it is not full: with 5 frames per packet, 20
    // frames would make 4 packets, with 6 also 4.
    ASSERT_EQ(s_stamps.size(), (20 + enc->framesPerPacket - 1) / enc->framesPerPacket);
    // The timestamp counts samples per channel, 16 * 8 = 128 for each frame, so the second packet
    // is stamped with the length of the first.
    EXPECT_EQ(s_stamps[1], enc->framesPerPacket * 128u);
    std::string path = root_.path() + "/enc.sbc";
    std::ofstream(path, std::ios::binary).write((const char *)s_frames.data(), (long)s_frames.size());
    run("sbcdec -f " + root_.path() + "/enc.au " + path + " 2>&1");
    std::ifstream f(root_.path() + "/enc.au", std::ios::binary);
    Bytes au((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(au.size(), 24u);
    // Bytes 4 to 7 of an .au file give the offset of its samples, big-endian; the samples are
    // big-endian too, hence the byte order in the energy loop.
    size_t start = (size_t)au[4] << 24 | (size_t)au[5] << 16 | (size_t)au[6] << 8 | au[7];
    EXPECT_EQ(au.size() - start, pcm.size() * 2);
    double energy = 0;
    for (size_t i = start; i + 1 < au.size(); i += 2) {
        double v = (int16_t)(au[i] << 8 | au[i + 1]);
        energy += v * v;
    }
    EXPECT_GT(energy / (double)pcm.size(), 1e6);   // the tone, not silence
    filtersKill();
}

} // namespace

namespace {

// Atomic, because the test moves the clock while other threads may read it.
std::atomic<uint32_t> s_clockUs{0};
uint32_t testClock()
{
    return s_clockUs.load();
}

TEST_F(SbcDecodeTest, EveryThreeSecondsOfMusicTheRateIsLoggedAndTheTrackAskedFor)
{
    SbcEncodeCase c = {48000, 2, "joint", 8, 16, false, 53, 672};
    SbcStream s = makeStream(c, "rate");
    startFor(c);
    auto packets = packetsOf(s, 672);
    size_t pcm = ((packets[0].size() - 13) / s.frames[0].size()) * 512;
    // Far from any earlier reading, so that the first packet starts a new interval.
    s_clockUs = sched_now_us() + 0x80000000u;
    // Switched only after s_clockUs was set from the real clock, which sched_now_us could no
    // longer give afterwards.
    sched_set_clock(testClock);
    // Waits for the packet's PCM before returning, so that the worker has decoded it at this time
    // before the clock moves again.
    auto decodeOne = [&](uint32_t at) {
        s_clockUs = at;
        send(packets[0]);
        ASSERT_EQ(pcmOf(pcm).size(), pcm);
    };
    // Whether or not an earlier interval was running, one ends here.
    decodeOne(s_clockUs.load());
    decodeOne(s_clockUs.load() + SBC_RATE_LOG_US);
    uint32_t t0 = s_clockUs.load();
    LogCapture::clear();
    g_doubles.elementRequests = 0;
    watchdog_connecting_count = 5;
    // One microsecond short of the interval: the packet is counted but nothing is logged yet.
    decodeOne(t0 + SBC_RATE_LOG_US - 1);
    EXPECT_EQ(LogCapture::count("A2dpIn "), 0);
    decodeOne(t0 + SBC_RATE_LOG_US);
    // Both packets since t0 count, the one that ends the interval included, as bytes per second
    // over three seconds. With 5 frames each that is 5120 / 3 = 1706. The dash keeps a longer
    // number from matching.
    EXPECT_EQ(LogCapture::count("A2dpIn " + std::to_string(2 * pcm / 3) + "-"), 1);
    EXPECT_EQ(g_doubles.elementRequests.load(), 1);
    // The watchdog count set to 5 above is cleared when the interval ends.
    EXPECT_EQ(watchdog_connecting_count.load(), 0);
    // Once the phone notifies track changes it is not asked.
    g_doubles.trackNotified = 1;
    decodeOne(t0 + 2 * SBC_RATE_LOG_US);
    // The log was not cleared in between, so this is the earlier line and one more: the rate is
    // still logged while the number of requests stays at 1.
    EXPECT_EQ(LogCapture::count("A2dpIn "), 2);
    EXPECT_EQ(g_doubles.elementRequests.load(), 1);
    // Back to the real clock, or later tests would run with time standing still.
    sched_set_clock(nullptr);
}

} // namespace

namespace {

TEST_F(SbcDecodeTest, AQuickReconnectWhileTheWorkerHoldsPacketsDecodesNothingOld)
{
    SbcEncodeCase c = {48000, 2, "joint", 8, 16, false, 53, 672};
    SbcStream s = makeStream(c, "reconnect");
    startFor(c);
    auto packets = packetsOf(s, 672);
    size_t pcm = ((packets[0].size() - 13) / s.frames[0].size()) * 512;
    for (int round = 0; round < 5; round++) {
        // Full packets only (the stream's last one is shorter).
        for (int i = 0; i < 200; i++)
            send(packets[(size_t)i % (packets.size() - 1)]);
        // Disconnect and connect again at once: the old instance is freed
        // while its packets wait or are being decoded.
        filtersKill();
        ASSERT_EQ(filtersRun(FILTER_INIT), 1);
        startFor(c);
    }
    send(packets[0]);
    // Whatever of the old packets was decoded before its instance went came
    // out whole, and the rest was dropped; the new packet's PCM comes last.
    std::string got;
    // Gathers output until at least one packet's PCM is there and the socket has gone quiet, as
    // the number of old packets decoded in time varies from run to run.
    EXPECT_TRUE(eventually([&] {
        got += data_->readN(65536, 20);
        return got.size() >= pcm && data_->quiet(100);
    }));
    // No remainder means that no packet was cut short by its instance being freed.
    EXPECT_EQ(got.size() % pcm, 0u);
    // 5 rounds of 200 packets and the last one make 1001; fewer must come out, since some were
    // still waiting when their decoder went.
    EXPECT_LT(got.size(), 1001 * pcm);
    EXPECT_TRUE(LogCapture::contains("sbc_func drop: packet of a closed decoder"));
}

} // namespace
