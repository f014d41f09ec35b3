// The bring-up sequence byte for byte: the service's scheduler, H5 layer,
// HCI adapter and bring-up in this process, the UART rings driven directly
// by a small controller written here (SYNC/CONFIG, acknowledgements,
// Command Complete answers). The clock is the scheduler's test clock.
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "platform/hu_root.h"
#include "test_root.h"
#include "transport/bringup.h"
#include "transport/h5.h"
#include "transport/uart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// Microseconds, starting at one second. No test puts it back, so the clock moves forward through
// the whole run.
uint32_t s_now = 1000000;
uint32_t test_clock()
{
    return s_now;
}

// Low byte first. The upper half of v is dropped, so a 32-bit value is written with two calls,
// first v and then v >> 16.
void put16(Bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Each full block of 256 bytes holds every byte value once, so 0xC0 and 0xDB occur and the H5
// escaping gets exercised. The i >> 8 term makes neighbouring blocks differ (byte 0 is 3, byte 256
// is 4), so data taken from a wrong offset shows up in the comparison.
Bytes patch_bytes(size_t n)
{
    Bytes p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = static_cast<uint8_t>(i * 7 + 3 + (i >> 8));
    return p;
}

// One-patch image for chip id 1 and a 22-byte block.
void write_firmware(const TestRoot &root, const Bytes &patch)
{
    Bytes img(reinterpret_cast<const uint8_t *>("Realtech"), reinterpret_cast<const uint8_t *>("Realtech") + 8);
    put16(img, 0x1234);
    put16(img, 0);
    put16(img, 1);   // one patch
    put16(img, 1);   // chip id 1
    put16(img, static_cast<uint32_t>(patch.size()));
    // The offset counts from the start of the image and has to include its own four bytes, which
    // are not written yet: 18 bytes so far plus 4 gives 22, where the patch begins.
    uint32_t off = static_cast<uint32_t>(img.size() + 4);
    put16(img, off);
    put16(img, off >> 16);
    img.insert(img.end(), patch.begin(), patch.end());
    // The 16 is the length of what follows these six bytes, low byte first: 6 + 16 is the whole
    // 22-byte block.
    Bytes blk = {0x55, 0xAB, 0x23, 0x87, 16, 0};
    // The 0xEE filler makes bytes that the bring-up fills in stand out from bytes it must leave
    // alone.
    blk.resize(CONFIG_LEN_A, 0xEE);
    // An ofstream does not create directories and would fail without a word, so the directory has
    // to exist first.
    hu_mkdirs(root.at(FW_DIR));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the bring-up reads it.
    std::ofstream(root.at(FW_PATCH_A), std::ios::binary).write(reinterpret_cast<const char *>(img.data()), img.size());
    std::ofstream(root.at(FW_CONFIG_A), std::ios::binary).write(reinterpret_cast<const char *>(blk.data()), blk.size());
}

// The download the controller must receive: patch, then the block with the
// baud code (500000) and the all-zero address of an absent property.
Bytes expected_download(const Bytes &patch)
{
    Bytes d = patch;
    Bytes blk = {0x55, 0xAB, 0x23, 0x87, 16, 0};
    blk.resize(CONFIG_LEN_A, 0xEE);
    // Code 0x5008, low byte first, padded with zeros to four bytes.
    const uint8_t baud[4] = {0x08, 0x50, 0x00, 0x00};
    memcpy(&blk[9], baud, 4);
    memset(&blk[16], 0, 6);
    d.insert(d.end(), blk.begin(), blk.end());
    return d;
}

// One unescaped H5 frame from the host. fresh is true just for a reliable frame that carries the
// next expected sequence number, so a repeat is still listed but can be told apart.
struct Frame {
    bool reliable;
    bool fresh;
    uint8_t seq, ack, type;
    Bytes payload;
};

// The controller's end of the link. Host bytes go from pump through parse and take, which advances
// rxNext_; send then reports rxNext_ as the acknowledgement number. A host frame is therefore
// acknowledged by the next frame sent after it was pumped. Nothing is retransmitted from this
// side.
class Controller {
public:
    // Runs the scheduler and collects what the host framed.
    std::vector<Frame> pump()
    {
        sched_run_until_idle(200);
        uint8_t buf[8192];
        uint32_t n;
        // Taking the ring in pieces may cut a frame in two; parse keeps its state between calls,
        // so the halves are joined.
        while ((n = uartTxRingTake(buf, sizeof(buf))) > 0)
            parse(buf, n);
        std::vector<Frame> out;
        // Swapping empties the store, so a frame is handed out by one pump call and not again by
        // the next.
        out.swap(frames_);
        return out;
    }
    void send(uint8_t type, bool reliable, const Bytes &payload)
    {
        Bytes f;
        // Sequence number in bits 0-2, acknowledgement in bits 3-5, reliable flag in bit 7. The
        // first reliable frame after one received command is 0 | 1 << 3 | 0x80 = 0x88. Unreliable
        // frames carry sequence 0 and use up no number.
        uint8_t b0 = static_cast<uint8_t>((reliable ? (txSeq_ & 7) : 0) | ((rxNext_ & 7) << 3) | (reliable ? 0x80 : 0));
        if (reliable)
            txSeq_++;
        // The payload length is split: its low four bits go here, the rest into the next byte. 20
        // bytes (0x14) give 4 here and 1 there.
        uint8_t b1 = static_cast<uint8_t>(type | ((payload.size() & 0xF) << 4));
        uint8_t b2 = static_cast<uint8_t>(payload.size() >> 4);
        // The fourth byte makes the header add up to 0xFF modulo 256.
        Bytes body = {b0, b1, b2, static_cast<uint8_t>(~(b0 + b1 + b2))};
        body.insert(body.end(), payload.begin(), payload.end());
        f.push_back(0xC0);
        // The header is escaped along with the payload, since it may contain the delimiter or the
        // escape byte too.
        for (uint8_t c : body) {
            if (c == 0xC0) {
                f.push_back(0xDB);
                f.push_back(0xDC);
            } else if (c == 0xDB) {
                f.push_back(0xDB);
                f.push_back(0xDD);
            } else {
                f.push_back(c);
            }
        }
        f.push_back(0xC0);
        // The whole frame is in the ring before the interrupt is raised, so the receiver finds it
        // complete.
        uartRxRingPut(f.data(), static_cast<uint32_t>(f.size()));
        raise_bg_int1();
    }
    void answer(uint16_t opcode, const Bytes &ret)
    {
        // The length covers the credit count, the opcode and the return parameters. Opcode 0xFC6D
        // with {0, 0} becomes 0E 05 01 6D FC 00 00.
        Bytes e = {0x0E, static_cast<uint8_t>(3 + ret.size()), 0x01, static_cast<uint8_t>(opcode),
                   static_cast<uint8_t>(opcode >> 8)};
        for (uint8_t b : ret)
            e.push_back(b);
        send(H5_CH_EVT, true, e);
    }
    // Pumps until the host sends one HCI command; returns its bytes (empty when none).
    Bytes next_command()
    {
        // Several pumps, because answering a link message may be what lets the host send its
        // command. Frames behind the returned command in the same pump are dropped, so the callers
        // rely on one outstanding command at a time.
        for (int i = 0; i < 5; i++) {
            for (const Frame &f : pump()) {
                if (f.type == H5_CH_LINK)
                    link(f.payload);
                else if (f.reliable && f.type == H5_CH_CMD && f.fresh) {
                    send(H5_CH_ACK, false, {});   // acknowledge at once, as a controller does
                    return f.payload;
                }
            }
        }
        return Bytes();
    }
    void link(const Bytes &p)
    {
        // SYNC gets its response, CONFIG gets one without a configuration field. A longer request
        // matches as well, and other link messages are ignored.
        if (p.size() >= 2 && p[0] == 0x01 && p[1] == 0x7E)
            send(H5_CH_LINK, false, {0x02, 0x7D});
        else if (p.size() >= 2 && p[0] == 0x03 && p[1] == 0xFC)
            send(H5_CH_LINK, false, {0x04, 0x7B});
    }

private:
    void parse(const uint8_t *b, uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            uint8_t c = b[i];
            if (c == 0xC0) {
                // A delimiter both ends and starts a frame, so two in a row leave nothing between
                // them. Anything shorter than the four header bytes is skipped.
                if (cur_.size() >= 4)
                    take(cur_);
                cur_.clear();
                esc_ = false;
            } else if (esc_) {
                cur_.push_back(c == 0xDC ? 0xC0 : c == 0xDD ? 0xDB : c);
                esc_ = false;
            } else if (c == 0xDB) {
                esc_ = true;
            } else {
                cur_.push_back(c);
            }
        }
    }
    void take(const Bytes &f)
    {
        Frame fr;
        fr.seq = f[0] & 7;
        fr.ack = (f[0] >> 3) & 7;
        fr.reliable = (f[0] & 0x80) != 0;
        fr.type = f[1] & 0x0F;
        size_t len = (f[1] >> 4) | (static_cast<size_t>(f[2]) << 4);
        // On failure this returns from take at once, so a truncated frame is neither sliced nor
        // listed. Extra bytes behind the payload are tolerated.
        ASSERT_GE(f.size(), 4 + len);
        fr.payload.assign(f.begin() + 4, f.begin() + 4 + static_cast<long>(len));
        // A retransmission is not a new command.
        fr.fresh = fr.reliable && fr.seq == rxNext_;
        if (fr.fresh)
            rxNext_ = static_cast<uint8_t>((fr.seq + 1) & 7);
        frames_.push_back(fr);
    }
    Bytes cur_;
    bool esc_ = false;
    // Counts on without a limit and is masked when sent; the byte's wrap at 256 is a multiple of
    // 8, so the sequence stays unbroken.
    uint8_t txSeq_ = 0;
    uint8_t rxNext_ = 0;
    std::vector<Frame> frames_;
};

// Gives 0 for the empty result of next_command, so a missing command fails an opcode comparison
// without reading past the end.
uint16_t opcode_of(const Bytes &cmd)
{
    return cmd.size() >= 3 ? static_cast<uint16_t>(cmd[0] | (cmd[1] << 8)) : 0;
}

class BringUpSequence : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override
    {
        bringup_reset();
        g_ulbaudRate = BAUD_OPERATING_DEFAULT;
        // The clock and the task table are installed before init_sched, so the scheduler starts
        // with both.
        sched_set_clock(test_clock);
        sched_set_task_table(dovra_register_tasks);
        ASSERT_NE(init_sched(0), nullptr);
        uartRegisterInterrupts();
        h5LinkInit();
    }
    void TearDown() override
    {
        h5LinkClose();
        sched_set_clock(nullptr);
        bringup_reset();
    }
    // Moves the clock and nothing else; timers that became due run in the next pump.
    void advance_ms(uint32_t ms) { s_now += ms * 1000; }

    // Link establishment up to the first bring-up command.
    Bytes link_up()
    {
        advance_ms(10);
        // Each round answers link messages and then gives the link timers 10 ms. The loop also
        // ends when the state moves without a command in hand, and the call after it picks that
        // command up.
        for (int i = 0; i < 10 && g_patchState == PATCH_NOT_STARTED; i++) {
            Bytes cmd = ctl.next_command();
            if (!cmd.empty())
                return cmd;
            advance_ms(10);
        }
        return ctl.next_command();
    }
    TestRoot root;
    // Every test gets a new fixture, so both sequence numbers start at 0 along with the host's
    // link.
    Controller ctl;
};

TEST_P(BringUpSequence, CommandsAndDownloadAreByteExact)
{
    const size_t total = GetParam();
    // The parameter is the length of the whole download, so the patch is the block's length
    // shorter.
    Bytes patch = patch_bytes(total - CONFIG_LEN_A);
    write_firmware(root, patch);
    Bytes want = expected_download(patch);

    Bytes cmd = link_up();
    ASSERT_EQ(cmd, Bytes({0x01, 0x10, 0x00}));
    EXPECT_EQ(g_patchState, PATCH_RUNNING);
    // Read Local Version: HCI 6, revision 0x000B, LMP 6, manufacturer 0x005D, subversion 0x8761.
    ctl.answer(HCI_OP_READ_LOCAL_VERSION, {0x00, 0x06, 0x0B, 0x00, 0x06, 0x5D, 0x00, 0x61, 0x87});
    ASSERT_EQ(ctl.next_command(), Bytes({0x6D, 0xFC, 0x00}));
    // ROM version 0 selects chip id 1, the one patch in the image.
    ctl.answer(HCI_VENDOR_READ_ROM, {0x00, 0x00});
    ASSERT_EQ(ctl.next_command(), Bytes({0x17, 0xFC, 0x04, 0x08, 0x50, 0x00, 0x00}));
    ctl.answer(HCI_VENDOR_CHANGE_BAUD, {0x00});
    EXPECT_TRUE(ctl.next_command().empty());   // the settling pause comes first
    advance_ms(50);

    // 1000 / 252 + 1 = 4. For 756 bytes it is also 4, the last fragment carrying no data.
    const size_t fragments = total / PATCH_FRAGMENT_LEN + 1;
    Bytes got;
    for (size_t i = 0; i < fragments; i++) {
        cmd = ctl.next_command();
        ASSERT_EQ(opcode_of(cmd), HCI_VENDOR_DOWNLOAD) << "fragment " << i;
        // Fragment 127 is numbered 127, fragment 128 becomes 127 % 127 + 1 = 1, and fragment 130,
        // the last of the longest shape, 3 plus the flag.
        size_t expectNum = i <= 127 ? i : ((i - 1) % 127) + 1;
        bool last = i == fragments - 1;
        if (last)
            expectNum |= PATCH_LAST_FLAG;
        ASSERT_EQ(cmd[3], expectNum) << "fragment " << i;
        ASSERT_EQ(cmd[2], cmd.size() - 3);
        got.insert(got.end(), cmd.begin() + 4, cmd.end());
        // Every shape has at least four fragments, so this is never the last one and the stale
        // number is plainly 1.
        if (i == 2) {
            // Credits only, then a late answer to the fragment before: neither moves the download.
            ctl.send(H5_CH_EVT, true, {0x0E, 0x03, 0x01, 0x00, 0x00});
            EXPECT_TRUE(ctl.next_command().empty());
            EXPECT_EQ(bringup_done(), 0);
            ctl.answer(HCI_VENDOR_DOWNLOAD, {0x00, static_cast<uint8_t>(cmd[3] - 1)});
            EXPECT_TRUE(ctl.next_command().empty());
            EXPECT_EQ(cur_index, 2);
        }
        ctl.answer(HCI_VENDOR_DOWNLOAD, {0x00, cmd[3]});
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(ctl.next_command().empty());   // the pause after the last fragment
    advance_ms(50);
    // The version is read a second time after the download, and this time its answer leads to the
    // name instead of the ROM version.
    ASSERT_EQ(ctl.next_command(), Bytes({0x01, 0x10, 0x00}));
    EXPECT_EQ(g_patchState, PATCH_RUNNING);
    ctl.answer(HCI_OP_READ_LOCAL_VERSION, {0x00, 0x06, 0x0B, 0x00, 0x06, 0x5D, 0x00, 0x61, 0x87});
    cmd = ctl.next_command();
    ASSERT_EQ(opcode_of(cmd), HCI_OP_WRITE_LOCAL_NAME);
    ASSERT_EQ(cmd.size(), 3u + LOCAL_NAME_PARAM_LEN);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&cmd[3])), LOCAL_NAME_DEFAULT);
    EXPECT_EQ(g_patchState, PATCH_RUNNING);
    ctl.answer(HCI_OP_WRITE_LOCAL_NAME, {0x00});
    ctl.pump();
    EXPECT_EQ(g_patchState, PATCH_DONE);
    EXPECT_EQ(bringup_done(), 1);
    EXPECT_EQ(g_bringUpActive, 0);
    EXPECT_EQ(g_patchBuf, nullptr);
}

// 4 fragments; a multiple of 252 (last fragment only its number); 131
// fragments, numbered past 127 from 1 again.
INSTANTIATE_TEST_SUITE_P(Shapes, BringUpSequence, ::testing::Values(1000, 3 * PATCH_FRAGMENT_LEN, 130 * PATCH_FRAGMENT_LEN + 10));

// A plain TEST_F on the parameterised fixture runs once and must not call GetParam().
TEST_F(BringUpSequence, ErrorStatusAndSilenceResendTheStep)
{
    write_firmware(root, patch_bytes(500));
    Bytes cmd = link_up();
    ASSERT_EQ(cmd, Bytes({0x01, 0x10, 0x00}));
    ctl.answer(HCI_OP_READ_LOCAL_VERSION, {0x1F});
    EXPECT_EQ(ctl.next_command(), cmd);
    // No answer: the same command after 2 s.
    advance_ms(1990);
    EXPECT_TRUE(ctl.next_command().empty());
    advance_ms(20);
    // next_command skips link-level repeats, so this is the command sent anew with its own
    // sequence number.
    EXPECT_EQ(ctl.next_command(), cmd);
    ctl.answer(HCI_OP_READ_LOCAL_VERSION, {0x00, 0x06, 0x0B, 0x00, 0x06, 0x5D, 0x00, 0x61, 0x87});
    EXPECT_EQ(ctl.next_command(), Bytes({0x6D, 0xFC, 0x00}));
    // A foreign opcode is only logged.
    ctl.answer(HCI_OP_READ_LOCAL_VERSION, {0x00, 0x06, 0x0B, 0x00, 0x06, 0x5D, 0x00, 0x61, 0x87});
    EXPECT_TRUE(ctl.next_command().empty());
    EXPECT_EQ(cur_index, STEP_READ_ROM);
}

TEST_F(BringUpSequence, LmpVersionTenSwitchesToTheSecondVariantOnce)
{
    write_firmware(root, patch_bytes(500));
    Bytes blk = {0x55, 0xAB, 0x23, 0x87, 39, 0};
    blk.resize(CONFIG_LEN_B, 0xEE);
    Bytes img(reinterpret_cast<const uint8_t *>("Realtech"), reinterpret_cast<const uint8_t *>("Realtech") + 8);
    // Signature 8, version 4, patch count 2, one table entry of 8 and ten patch bytes; the patch
    // starts at 8 + 4 + 2 + 8 = 22.
    img.resize(8 + 4 + 2 + 8 + 10, 0);
    img[12] = 1;          // one patch
    img[14] = 1;          // chip id 1
    img[16] = 10;         // length 10
    img[18] = 22;         // offset 22
    std::ofstream(root.at(FW_PATCH_B), std::ios::binary).write(reinterpret_cast<const char *>(img.data()), img.size());
    std::ofstream(root.at(FW_CONFIG_B), std::ios::binary).write(reinterpret_cast<const char *>(blk.data()), blk.size());
    ASSERT_EQ(link_up(), Bytes({0x01, 0x10, 0x00}));
    ctl.answer(HCI_OP_READ_LOCAL_VERSION, {0x00, 0x0A, 0x0B, 0x00, 0x0A, 0x5D, 0x00, 0x61, 0x87});
    ASSERT_EQ(ctl.next_command(), Bytes({0x6D, 0xFC, 0x00}));
    EXPECT_EQ(g_chipVersion, CHIP_VERSION_B);
    EXPECT_EQ(sco_packet_len, SCO_PACKET_LEN_B);
    EXPECT_EQ(g_configBlockLen, static_cast<uint32_t>(CONFIG_LEN_B));
    ctl.answer(HCI_VENDOR_READ_ROM, {0x00, 0x00});
    EXPECT_EQ(ctl.next_command(), Bytes({0x17, 0xFC, 0x04, 0x08, 0x50, 0x00, 0x00}));
    // Ten patch bytes, not the 500 of the first variant, show that the second image was the one
    // assembled.
    EXPECT_EQ(g_patchLen, 10u + CONFIG_LEN_B);
}

} // namespace
