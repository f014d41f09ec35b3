/*
 * Exercises an SBC decoder from tool-made frames to socket clients. Set-up brings up the worker,
 * the local sockets, one client on each socket and then the filter chain, and tear-down stops the
 * chain before the sockets it writes to. In between, an encoding case becomes a codec element and
 * a stream of frames with reference PCM, and the frames are grouped into media packets that are
 * sent one at a time. The tools' files all live under the test root.
 */
#include "sbc_rig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sbc/sbc.h>

#include "core/local_sockets.h"
#include "core/service_globals.h"
#include "core/worker_queue.h"
#include "drivers/scheduler/sched.h"
#include "platform/hu_root.h"

std::vector<uint8_t> elementFor(const SbcEncodeCase &c)
{
    // Each field sets a single bit, so the element describes one configuration, not a range of
    // capabilities. For 44100 Hz joint stereo with 16 blocks, 8 subbands and snr false, A is 0x20
    // | 0x01 = 0x21 and B is 0x10 | 0x04 | 0x01 = 0x15. Values not tested for fall to the last
    // choice.
    uint8_t freq = c.rate == 16000 ? 0x80 : c.rate == 32000 ? 0x40 : c.rate == 44100 ? 0x20 : 0x10;
    std::string m = c.mode;
    uint8_t mode = m == "mono" ? 0x08 : m == "dual" ? 0x04 : m == "stereo" ? 0x02 : 0x01;
    uint8_t blocks = c.blocks == 4 ? 0x80 : c.blocks == 8 ? 0x40 : c.blocks == 12 ? 0x20 : 0x10;
    uint8_t b = (uint8_t)(blocks | (c.subbands == 4 ? 0x08 : 0x04) | (c.snr ? 0x02 : 0x01));
    return {7, 6, 0, 0, (uint8_t)(freq | mode), b, 2, (uint8_t)c.bitpool};
}

void SbcRig::SetUp()
{
    resetDoubles();
    clear_music_mute();
    hu_mkdirs(root_.at("/system"));
    // A function-local static is initialised once per process, so every test in the binary shares
    // one worker.
    static bool workerStarted = (dovra_sbc_init_msg(), true);
    (void)workerStarted;
    ASSERT_EQ(dovra_socket_start(), 0);
    data_ = new SocketClient(root_.at("/dev/socket/hux_data"));
    control_ = new SocketClient(root_.at("/dev/socket/hux_control"));
    ASSERT_TRUE(data_->ok() && control_->ok());
    // A connected client does not prove that the other side can write yet, so empty writes are
    // retried until they return 0.
    ASSERT_TRUE(eventually([] { return dovra_socket_data_write("", 0) == 0; }));
    ASSERT_TRUE(eventually([] { return dovra_socket_control_write("", 0) == 0; }));
    a2dp_FilterLists();
    filtersSelect();
    ASSERT_EQ(filtersRun(FILTER_INIT), 1);
}

void SbcRig::TearDown()
{
    // This also runs when an assertion in SetUp failed; the clients may then still be null, which
    // delete accepts.
    filtersKill();
    dovra_socket_stop();
    delete data_;
    delete control_;
}

// Only standard output is captured, so callers append 2>&1 when they want a tool's messages in the
// failure text. The pipe is read to its end before pclose, so a tool with much output cannot block
// on a full pipe.
std::string SbcRig::run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << command;
        return out;
    }
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << command << ": " << out;
    return out;
}

static std::vector<uint8_t> readFile(const std::string &path)
{
    // A file that cannot be opened gives an empty vector, which the size checks in makeStream then
    // report.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

SbcStream SbcRig::makeStream(const SbcEncodeCase &c, const char *name)
{
    std::string dir = root_.path() + "/";
    std::string au = dir + name + ".au", sbc = dir + name + ".sbc", out = dir + name + "-ref.au";
    // Two different tones let swapped or merged channels show up in the PCM.
    std::string tones = c.channels == 1 ? "sine 440" : "sine 440 sine 1250";
    run("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 -e signed -B " + au +
        " synth 0.25 " + tones + " vol 0.8 2>&1");
    std::string mode = c.mode;
    std::string opts = " -s " + std::to_string(c.subbands) + " -B " + std::to_string(c.blocks) + " -b " +
                       std::to_string(c.bitpool) + (mode == "joint" ? " -j" : "") + (mode == "dual" ? " -d" : "") +
                       (c.snr ? " -S" : "");
    run("sbcenc" + opts + " " + au + " > " + sbc);
    run("sbcdec -f " + out + " " + sbc + " 2>&1");
    SbcStream s;
    std::vector<uint8_t> bytes = readFile(sbc);
    sbc_t codec;
    sbc_init(&codec, 0);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = sbc_parse(&codec, bytes.data() + off, bytes.size() - off);
        // A result of zero or less would never advance the offset, so it ends the loop; the size
        // comparison below then exposes the unparsed rest.
        if (n <= 0)
            break;
        s.frames.emplace_back(bytes.begin() + (long)off, bytes.begin() + (long)off + n);
        off += (size_t)n;
    }
    sbc_finish(&codec);
    EXPECT_EQ(off, bytes.size()) << "sbcenc's frames";
    std::vector<uint8_t> ref = readFile(out);
    EXPECT_GT(ref.size(), 24u);
    if (ref.size() > 24) {
        // Bytes 4 to 7 of an AU header give the big-endian offset of the samples. Each 16-bit
        // sample is then swapped, so 0x12 0x34 is stored as 0x34 0x12.
        size_t start = (size_t)ref[4] << 24 | (size_t)ref[5] << 16 | (size_t)ref[6] << 8 | ref[7];
        for (size_t i = start; i + 1 < ref.size(); i += 2) {
            s.pcm.push_back(ref[i + 1]);
            s.pcm.push_back(ref[i]);
        }
    }
    return s;
}

std::vector<std::vector<uint8_t>> SbcRig::packetsOf(const SbcStream &s, uint16_t mtu)
{
    std::vector<std::vector<uint8_t>> packets;
    size_t i = 0;
    uint16_t seq = 0;
    while (i < s.frames.size()) {
        // Twelve RTP header bytes and the count byte make 13, all counted against the MTU. With
        // 119-byte frames and an MTU of 672, five frames fit (608 bytes) and a sixth would make
        // 727.
        std::vector<uint8_t> p = {0x80, 0x60, (uint8_t)(seq >> 8), (uint8_t)seq, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        unsigned count = 0;
        while (i < s.frames.size() && p.size() + s.frames[i].size() <= mtu) {
            p.insert(p.end(), s.frames[i].begin(), s.frames[i].end());
            i++;
            count++;
        }
        // A frame too large for an empty packet would otherwise loop forever; it and the frames
        // after it are left out.
        if (count == 0)
            break;
        p[12] = (uint8_t)(count & 0x0F);   // four bits on the air; the decoder reads the frames
        packets.push_back(p);
        seq++;
    }
    return packets;
}

void SbcRig::send(const std::vector<uint8_t> &packet)
{
    // The chain gets its own scheduler block, so the caller's vector stays usable, and the block
    // is not freed here.
    uint8_t *p = (uint8_t *)sched_alloc(packet.size());
    memcpy(p, packet.data(), packet.size());
    handleAvStreamDataInd(p, (uint16_t)packet.size());
}

SbcFilterInst *SbcRig::decoder()
{
    return (SbcFilterInst *)g_doubles.filterData[0];
}
