// Request library: the blocks the builders allocate, the out argument, and
// the limits they enforce; what the encoder makes of them on the wire.
#include <cstring>
#include <string>

#include "dm_fixture.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"
#include "stack/hci/hci_cmd_encoder.h"

using namespace dmtest;

namespace {

// Exercises the request builders on their own and then through the encoder. Given an out pointer,
// a builder hands its primitive back, and the test inspects the fields through a cast and either
// frees it with dmFreeDownPrim or passes it to dmSendHciCommand. After run(), commands() yields
// the HCI bytes that were sent. The last test leaves the out pointer off, so its requests travel
// the normal way.
const BdAddr PHONE = addr(0xC3B2A1);

class Lib : public DmTest {};

// Taking the array by reference deduces N from the primitive's own field, so the count covers
// every slot. It counts non-null pointers wherever they stand and would not notice a gap between
// them.
template <size_t N> int blocks_used(uint8_t *const (&b)[N])
{
    int n = 0;
    for (uint8_t *p : b)
        n += p != nullptr;
    return n;
}

TEST_F(Lib, LocalNameBlocksAndTheirCutOnTheWire)
{
    void *p = nullptr;
    dmSendChangeLocalNameReq("DavOdi_car", &p);
    ASSERT_NE(p, nullptr);
    DmChangeLocalNameReq *n = static_cast<DmChangeLocalNameReq *>(p);
    EXPECT_EQ(blocks_used(n->name), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(n->name[0])), "DavOdi_car");
    dmFreeDownPrim(p);

    // 300 characters are more than the 248 name bytes the command carries, so both the block count
    // and the wire length must stop at their limits.
    std::string longName(300, 'x');
    dmSendChangeLocalNameReq(longName.c_str(), &p);
    n = static_cast<DmChangeLocalNameReq *>(p);
    EXPECT_EQ(blocks_used(n->name), 8);
    dmSendHciCommand(p);
    run();
    std::vector<Bytes> cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    // Byte 2 is the parameter length, after the two opcode bytes. The last byte being 'x' shows
    // that a cut name fills the field with no terminating zero.
    EXPECT_EQ(cmds[0][2], 248);
    EXPECT_EQ(cmds[0].size(), 3u + 248);
    EXPECT_EQ(cmds[0].back(), 'x');
}

TEST_F(Lib, EirBlocksCoverTheDataZeroFilled)
{
    Bytes data(100);
    // Each byte is its offset plus one, so a value tells which offset it came from.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i + 1);
    void *p = nullptr;
    dmSendWriteEirReq(1, (uint16_t)data.size(), data.data(), &p);
    DmWriteEirReq *e = static_cast<DmWriteEirReq *>(p);
    EXPECT_EQ(e->hdr.opcode, 0x7018);
    EXPECT_EQ(blocks_used(e->data), 4);
    // Blocks hold 32 bytes: three take offsets 0 to 95, so the fourth starts with value 97 and has
    // 4 data bytes and 28 zeros.
    EXPECT_EQ(Bytes(e->data[3], e->data[3] + 4), Bytes({97, 98, 99, 100}));
    EXPECT_EQ(Bytes(e->data[3] + 4, e->data[3] + 32), Bytes(28, 0));
    dmFreeDownPrim(p);
}

TEST_F(Lib, IacLapBlocksAndTheirLimit)
{
    uint32_t laps[96];
    for (uint32_t i = 0; i < 96; i++)
        laps[i] = 0x9E8B00 + i;
    void *p = nullptr;
    ASSERT_EQ(dmSendWriteCurrentIacLapReq(20, laps, &p), 1);
    DmWriteCurrentIacLapReq *w = static_cast<DmWriteCurrentIacLapReq *>(p);
    EXPECT_NE(w->blocks[1], nullptr);
    EXPECT_EQ(w->blocks[2], nullptr);
    // A block holds 16 LAPs, so index 19 is entry 3 of the second block (16 + 3).
    EXPECT_EQ(w->blocks[1][3], 0x9E8B00u + 19);
    dmFreeDownPrim(p);
    // The command carries at most 0x40 LAPs; more are refused without a primitive.
    p = nullptr;
    // dmFreeDownPrim gets the pointer by value and cannot clear it, hence the reset of p before
    // this call; otherwise the null check below would see the old address.
    EXPECT_EQ(dmSendWriteCurrentIacLapReq(0x41, laps, &p), 0);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(dmSendWriteCurrentIacLapReq(0x40, laps, &p), 1);
    dmSendHciCommand(p);
    run();
    std::vector<Bytes> cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    // One count byte and three bytes per LAP: 1 + 3 * 64 = 193.
    EXPECT_EQ(cmds[0][2], 1 + 3 * 0x40);
    EXPECT_EQ(cmds[0][3], 0x40);
}

TEST_F(Lib, OutArgumentHandsBackWithoutPosting)
{
    void *p = nullptr;
    void *q = nullptr;
    dmSendReadRssiReq(&PHONE, &p);
    dmSendSmBondingReq(&PHONE, &q);
    EXPECT_EQ(sched_queued_messages(), 0u);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    // The type stands at the start of either primitive, so it can be read before choosing the
    // struct to cast to.
    EXPECT_EQ(*static_cast<PrimType *>(p), 0x1405);
    EXPECT_EQ(*static_cast<PrimType *>(q), DM_SM_BONDING_REQ);
    EXPECT_TRUE(deviceAddrEqual(&static_cast<DmSmBondingReq *>(q)->addr, &PHONE));
    dmFreeDownPrim(p);
    dmFreeDownPrim(q);
}

TEST_F(Lib, PinLongerThanSixteenBytesBecomesTheNegativeAnswer)
{
    const uint8_t pin[20] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6', '7'};
    void *p = nullptr;
    dmSendSmPinRequestRes(&PHONE, 17, pin, &p);
    // One byte over the limit is not cut to 16: the length becomes 0 and no PIN byte is left in
    // the primitive.
    EXPECT_EQ(static_cast<DmSmPinRequestRes *>(p)->pinLength, 0);
    EXPECT_EQ(Bytes(static_cast<DmSmPinRequestRes *>(p)->pin, static_cast<DmSmPinRequestRes *>(p)->pin + 16), Bytes(16, 0));
    dmFreeDownPrim(p);
    dmSendSmPinRequestRes(&PHONE, 16, pin, &p);
    EXPECT_EQ(static_cast<DmSmPinRequestRes *>(p)->pinLength, 16);
    // Sixteen is still accepted. Index 15 holds '6'; the '7' at index 16 stays out.
    EXPECT_EQ(static_cast<DmSmPinRequestRes *>(p)->pin[15], '6');
    dmFreeDownPrim(p);
}

// Builder layouts as the encoder reads them: the wire bytes of a few
// commands built by the library.
TEST_F(Lib, BuiltCommandsEncodeToTheirHciWireBytes)
{
    // The sniff request names only the address; this link supplies handle 0x0005, expected as 05
    // 00 in its command.
    add_link(PHONE, 0x0005);
    const uint8_t cond[12] = {0x02};
    dmSendSetEventFilterReq(2, 0, cond);
    dmSendSniffModeReq(&PHONE, 800, 400, 4, 1);
    dmSendInquiryReq(0x9E8B33, 8, 0);
    dm_hci_write_inquiryscan_activity(0x1000, 0x0012);
    std::vector<Bytes> got;
    // A command may have to wait for the answer to the one before it, so each captured command is
    // answered with status 0 before the next run. Four passes are enough for four requests.
    for (int i = 0; i < 4; i++) {
        run();
        for (const Bytes &c : commands()) {
            got.push_back(c);
            command_status(opcode_of(c), 0);
        }
    }
    ASSERT_EQ(got.size(), 4u);
    // Opcodes and 16-bit values go low byte first: 05 0C is 0x0C05. Of the 12 condition bytes only
    // the first is sent here, giving three parameters.
    EXPECT_EQ(got[0], (Bytes{0x05, 0x0C, 0x03, 0x02, 0x00, 0x02}));
    // Sniff mode goes through the ACL side, which fills in the handle.
    EXPECT_EQ(got[1], (Bytes{0x03, 0x08, 0x0A, 0x05, 0x00, 0x20, 0x03, 0x90, 0x01, 0x04, 0x00, 0x01, 0x00}));
    EXPECT_EQ(got[2], (Bytes{0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x08, 0x00}));
    EXPECT_EQ(got[3], (Bytes{0x1E, 0x0C, 0x04, 0x00, 0x10, 0x12, 0x00}));
    EXPECT_TRUE(LogCapture::has("dm_hci_write_inquiryscan_activity inqscan_interval(1000) inqscan_window(0012)"));
}

} // namespace
