// HCI adapter: demultiplexing by channel, ACL reassembly, the connection
// table and its two rules for new links, vendor channels and the
// vendor-command task; driven through H5 frames from the controller.
#include <cstring>

#include "app_doubles.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "link_fixture.h"
#include "stack/dm/dm_cmd_list.h"
#include "stack/hci/hci_adapter.h"
#include "stack/hci/hci_event_decoder.h"
#include "stack/hci/vendor_cmd_task.h"
#include "transport/h5.h"

using namespace linktest;

// Drives the HCI adapter from both ends and compares what comes out. Upward, conn_complete, acl
// and feed_reliable put controller packets in on an H5 channel, and posted() returns the messages
// the adapter handed to the tasks above. Downward, the tests call the send helpers or post to the
// vendor queue, let run() work the scheduler, and read the frames from sent() or commands().
// Handles link the steps: ACL data goes up for a handle that an accepted Connection Complete has
// put in the table. The globals that decide on new links outlive a test, so SetUp resets them.
extern volatile uint8_t g_btClosed;
extern BdAddr sppConnectAddr;

namespace {

class AdapterTest : public LinkTest {
protected:
    // The constructor runs before gtest calls SetUp, so the flag is already in place when
    // LinkTest::SetUp runs.
    AdapterTest() { useAdapter_ = true; }
    void SetUp() override
    {
        LinkTest::SetUp();
        // These values are process-wide and tests change them without putting them back. Resetting
        // them here keeps a test from inheriting a connected hands-free, a closed Bluetooth or a
        // current phone from the one before.
        g_testHfpConnected = 0;
        g_btClosed = 0;
        sppConnectAddr = {0, 0, 0};
        clear_cur_addr();
        // The device manager sends the adapter's disconnects through its
        // flow control; no device-manager task answers here, so the
        // controller is taken to grant a command per possible link.
        dmCmdCredits = MAX_NO_OF_ACL_CONNECTIONS;
        make_active();
    }
    void TearDown() override
    {
        // The payloads are released here once, after the test body has stopped reading them, and
        // before the base fixture is torn down.
        for (Collected &c : kept_)
            free_collected(c);
        kept_.clear();
        // Runs for each test, also those that registered no handler, so sco_cb cannot stay
        // installed for the next one.
        hciUnregisterScoHandler(0);
        dmCmdListFree(&dmPendingCmds);
        dmCmdListFree(&dmWaitingCmds);
        dmCmdCredits = 1;
        LinkTest::TearDown();
    }
    // Messages posted since the last call (freed at tear-down).
    std::vector<Collected> posted()
    {
        // The returned entries and those in kept_ point to the same payloads. A test may read them
        // until tear-down but must not free them.
        std::vector<Collected> c = take_collected();
        kept_.insert(kept_.end(), c.begin(), c.end());
        return c;
    }
    void conn_complete(uint16_t handle, uint8_t status, const Bytes &addr)
    {
        // Handle and event length follow HCI order, low byte first: handle 0x0004 becomes 04 00.
        // With the six address bytes, link type 1 (ACL) and encryption 0, the parameters come to
        // 11 bytes.
        Bytes p = {status, (uint8_t)handle, (uint8_t)(handle >> 8)};
        append(p, addr);
        p.push_back(0x01);
        p.push_back(0x00);
        Bytes e = {0x03, (uint8_t)p.size()};
        append(e, p);
        feed_reliable(4, e);
    }
    // The handle word carries the link handle in its low 12 bits and the packet boundary flag
    // above them: 0x2001 is a first fragment on handle 1, 0x1001 a continuation on the same
    // handle. The length written always matches the data, so a test that wants a false length must
    // call feed_reliable itself.
    void acl(uint16_t handleWord, const Bytes &data)
    {
        Bytes p = {(uint8_t)handleWord, (uint8_t)(handleWord >> 8), (uint8_t)data.size(),
                   (uint8_t)(data.size() >> 8)};
        append(p, data);
        feed_reliable(2, p);
    }
    std::vector<Frame> commands()
    {
        // Keeps H5 type 1, the HCI commands. Frames of other types that sent() returned along with
        // them are dropped, so a test that needs those must call sent() directly.
        std::vector<Frame> out;
        for (Frame &f : sent())
            if (f.type == 1)
                out.push_back(f);
        return out;
    }
    std::vector<Collected> kept_;
};

// Builds an L2CAP header claiming len bytes, followed by the number of bytes in present. Making
// present smaller than len gives a packet that still needs continuations. The filler counts up
// from 0 and wraps after 255.
Bytes l2cap(uint16_t len, uint16_t cid, size_t present)
{
    Bytes b = {(uint8_t)len, (uint8_t)(len >> 8), (uint8_t)cid, (uint8_t)(cid >> 8)};
    for (size_t i = 0; i < present; i++)
        b.push_back((uint8_t)i);
    return b;
}

// Addresses are in wire order, lowest byte first: ADDR_A reads as lap 0x332211, uap 0x44, nap
// 0x6655.
const Bytes ADDR_A = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const Bytes ADDR_B = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};

TEST_F(AdapterTest, PacketOfThousandBytesIsPostedOnceAfterItsLastFragment)
{
    conn_complete(0x0001, 0, ADDR_A);
    // Takes the Connection Complete message out of the way, so that the checks below see ACL data
    // alone.
    posted();
    Bytes whole = l2cap(1000, 0x0040, 1000);
    acl(0x2001, Bytes(whole.begin(), whole.begin() + 27));
    size_t pos = 27;
    // The packet is 1004 bytes with its L2CAP header. After the first 27, 977 remain: 36
    // continuations of 27 bytes and a last one of 5. The check sits ahead of each send, so it
    // proves nothing went up before the last fragment.
    while (pos < whole.size()) {
        size_t n = std::min<size_t>(27, whole.size() - pos);
        EXPECT_TRUE(posted().empty());
        acl(0x1001, Bytes(whole.begin() + pos, whole.begin() + pos + n));
        pos += n;
    }
    std::vector<Collected> c = posted();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].cls, CLASS_L2CAP);
    HciAclDataInd *ind = static_cast<HciAclDataInd *>(c[0].payload);
    // The message keeps the handle word of the first fragment, not that of the continuations.
    EXPECT_EQ(ind->handleWord, 0x2001);
    ASSERT_EQ(ind->block->length, 1004);
    EXPECT_EQ(Bytes(ind->block->data, ind->block->data + 1004), whole);
}

TEST_F(AdapterTest, ReassemblyEdgeCases)
{
    conn_complete(0x0002, 0, ADDR_A);
    posted();
    // A new first fragment drops the incomplete packet.
    acl(0x2002, l2cap(100, 0x0040, 10));
    acl(0x2002, l2cap(3, 0x0041, 3));
    std::vector<Collected> c = posted();
    ASSERT_EQ(c.size(), 1u);
    HciAclDataInd *ind = static_cast<HciAclDataInd *>(c[0].payload);
    // Seven bytes are the 4-byte header plus 3 of data, and 0x41 is the low byte of the second
    // packet's channel, so nothing of the dropped 100-byte packet is mixed in.
    EXPECT_EQ(ind->block->length, 7);
    EXPECT_EQ(ind->block->data[2], 0x41);

    // Surplus bytes of the last continuation are not copied.
    acl(0x2002, l2cap(10, 0x0040, 4));
    // The packet needs 4 + 10 = 14 bytes and has 8. The bytes A0 to A5 fill places 8 to 13, and
    // the four EE bytes are the surplus.
    acl(0x1002, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xEE, 0xEE, 0xEE, 0xEE});
    c = posted();
    ASSERT_EQ(c.size(), 1u);
    ind = static_cast<HciAclDataInd *>(c[0].payload);
    ASSERT_EQ(ind->block->length, 14);
    EXPECT_EQ(ind->block->data[13], 0xA5);

    // A first fragment without the whole L2CAP header, and what follows it.
    acl(0x2002, {0x05, 0x00, 0x40});
    acl(0x1002, {0x00, 1, 2, 3, 4, 5});
    EXPECT_TRUE(posted().empty());

    // An ACL header claiming more than arrived.
    feed_reliable(2, {0x02, 0x20, 0x40, 0x00, 0x02, 0x00, 0x40, 0x00, 0xAA});
    // The header claims 0x40 = 64 bytes while 5 follow it.
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(log_has("beyond the"));

    // A handle the table does not know.
    acl(0x2007, l2cap(2, 0x0040, 2));
    EXPECT_TRUE(posted().empty());
}

TEST_F(AdapterTest, EighthLinkIsLoggedAndItsDataIgnoredButTheEventStillGoesUp)
{
    // The eight links share one address but differ in handle, so a repeated address is no ground
    // for refusal. Seven fit, and handle 8 finds the table full.
    for (uint16_t h = 1; h <= 8; h++)
        conn_complete(h, 0, ADDR_A);
    std::vector<Collected> c = posted();
    ASSERT_EQ(c.size(), 8u);
    for (const Collected &x : c)
        EXPECT_EQ(x.cls, CLASS_HCI_EVENT);
    EXPECT_TRUE(log_has("createHciAclInstanceData > MAX_NO_OF_ACL_CONNECTIONS"));
    EXPECT_EQ(hciConnFind(8), HCI_CONN_NONE);
    acl(0x2008, l2cap(2, 0x0040, 2));
    EXPECT_TRUE(posted().empty());
    // The seventh link still passes data, so the refused eighth has not disturbed the entries
    // already there.
    acl(0x2007, l2cap(2, 0x0040, 2));
    EXPECT_EQ(posted().size(), 1u);
}

TEST_F(AdapterTest, DisconnectionCompleteRemovesOnlyOnSuccess)
{
    conn_complete(0x0003, 0, ADDR_A);
    acl(0x2003, l2cap(50, 0x0040, 2)); // left under reassembly
    // Status 0x0C reports that the disconnection failed, so the link is still up and its entry
    // must stay.
    feed_reliable(4, {0x05, 0x04, 0x0C, 0x03, 0x00, 0x13});
    EXPECT_NE(hciConnFind(3), HCI_CONN_NONE);
    feed_reliable(4, {0x05, 0x04, 0x00, 0x03, 0x00, 0x13});
    EXPECT_EQ(hciConnFind(3), HCI_CONN_NONE);
    // The three are one Connection Complete and two Disconnection Completes; the half-received
    // packet is never posted.
    EXPECT_EQ(posted().size(), 3u);
}

TEST_F(AdapterTest, ThirdDeviceIsDisconnectedWhileHandsFreeIsConnected)
{
    g_testHfpConnected = 1;
    set_cur_addr(0x332211, 0x66550044u);   // phone A: lap 33:22:11, uap 44, nap 66:55
    conn_complete(0x0004, 0, ADDR_B);
    std::vector<Frame> cmd = commands();
    ASSERT_EQ(cmd.size(), 1u);
    // Opcode 0x0406 (Disconnect) low byte first, 3 parameter bytes, handle 0x0004, reason 0x13.
    EXPECT_EQ(cmd[0].payload, (Bytes{0x06, 0x04, 0x03, 0x04, 0x00, 0x13}));
    EXPECT_EQ(hciConnFind(4), HCI_CONN_NONE);
    EXPECT_EQ(posted().size(), 1u) << "the device manager still learns of it";
    EXPECT_TRUE(log_has("so disconnect"));

    // The current phone itself, and the SPP peer, are accepted.
    conn_complete(0x0005, 0, ADDR_A);
    sppConnectAddr = {0xA3A2A1, 0xA4, 0xA6A5};
    conn_complete(0x0006, 0, ADDR_B);
    EXPECT_TRUE(commands().empty());
    EXPECT_NE(hciConnFind(5), HCI_CONN_NONE);
    EXPECT_NE(hciConnFind(6), HCI_CONN_NONE);

    // Bluetooth switched off by command drops every new link.
    g_btClosed = 1;
    conn_complete(0x0007, 0, ADDR_A);
    cmd = commands();
    ASSERT_EQ(cmd.size(), 1u);
    EXPECT_EQ(cmd[0].payload[3], 0x07);
    EXPECT_EQ(hciConnFind(7), HCI_CONN_NONE);

    // Links 5 and 6 are in the table, while 4 and 7 were turned away, hence two commands.
    hciDisconnectAllConnection();
    run();
    EXPECT_EQ(commands().size(), 2u);
}

TEST_F(AdapterTest, VendorChannelsCheckTheirWordCounts)
{
    // On channel 8 the second word counts 16-bit words and includes the 4-byte header: 3 words are
    // 6 bytes. A count of 0 is dropped like one that is too large.
    feed_reliable(8, {0x01, 0x00, 0x00, 0x00});
    feed_reliable(8, {0x01, 0x00, 0x03, 0x00, 0xAA, 0xBB});   // 6 bytes claimed, 6 there
    feed_reliable(8, {0x01, 0x00, 0x09, 0x00, 0xAA, 0xBB});   // 18 claimed
    // Channel 13 has its count in the first word: 2 words match the 4 bytes here, while 0x40 words
    // would be 128 bytes.
    feed_reliable(13, {0x02, 0x00, 0x11, 0x22});
    feed_reliable(13, {0x40, 0x00, 0x11, 0x22});
    feed_reliable(9, {0x01, 0x00, 0x02, 0x00, 1, 2, 3, 4});
    feed_reliable(8, {0x01, 0x00});
    std::vector<Collected> c = posted();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].cls, CLASS_VENDOR);
    HciVendorDataInd *v = static_cast<HciVendorDataInd *>(c[0].payload);
    EXPECT_EQ(v->type, 0x8000);
    EXPECT_EQ(v->length, 6);
    EXPECT_EQ(c[1].cls, CLASS_VENDOR2);
    EXPECT_EQ(static_cast<HciVendorDataInd *>(c[1].payload)->length, 4);
    EXPECT_TRUE(log_has("channel 9"));
}

int s_scoCalls = 0;
Bytes s_scoLast;
// The callback owns the packet and must free it. It reads pkt[2] bytes beyond the 3-byte header
// unchecked, relying on the adapter to have compared that length with what arrived.
int sco_cb(uint8_t *pkt)
{
    s_scoCalls++;
    s_scoLast.assign(pkt, pkt + pkt[2] + 3);
    pfree(pkt);
    return 1;
}

TEST_F(AdapterTest, ScoGoesToTheCallbackOnlyWhenItsLengthIsThere)
{
    s_scoCalls = 0;
    feed(h5_frame(3, 0, 0, 0, {0x01, 0x00, 0x02, 0x10, 0x20}));
    EXPECT_EQ(s_scoCalls, 0);
    hciRegisterScoHandler(0, sco_cb);
    feed(h5_frame(3, 0, 0, 0, {0x01, 0x00, 0x02, 0x10, 0x20}));
    // Claims 0x30 = 48 data bytes with 2 present; the next frame ends before its length byte.
    feed(h5_frame(3, 0, 0, 0, {0x01, 0x00, 0x30, 0x10, 0x20}));
    feed(h5_frame(3, 0, 0, 0, {0x01, 0x00}));
    EXPECT_EQ(s_scoCalls, 1);
    EXPECT_EQ(s_scoLast, (Bytes{0x01, 0x00, 0x02, 0x10, 0x20}));
}

TEST_F(AdapterTest, TransmitHelpersFrameAndRefuse)
{
    uint8_t *sco = static_cast<uint8_t *>(sched_alloc(5));
    memcpy(sco, "\x01\x00\x02\x55\x66", 5);
    // No length is passed: the frame size has to come from the packet's own third byte, 3 + 2 = 5.
    hciSendSco(sco);
    run();
    std::vector<Frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 3);
    EXPECT_EQ(f[0].rel, 0);
    EXPECT_EQ(f[0].payload, (Bytes{0x01, 0x00, 0x02, 0x55, 0x66}));

    MsgBlock *chain = msgBlockNew(4);
    memcpy(chain->data, "\x02\x00\x40\x00", 4);
    // The stated length must match the chain, which holds 4 bytes. The chain stays the caller's
    // after a refusal and after a success, and it is freed before run(), so sending may not depend
    // on the caller still holding it.
    EXPECT_EQ(hciSendAclData(0x2001, 6, chain), HCI_RESULT_REFUSED);
    EXPECT_EQ(hciSendAclData(0x2001, 4, chain), HCI_RESULT_OK);
    msgBlockFree(chain);
    run();
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 2);
    EXPECT_EQ(f[0].payload, (Bytes{0x01, 0x20, 0x04, 0x00, 0x02, 0x00, 0x40, 0x00}));

    // The primitive starts with its opcode and has its parameter at offset 4. It lives on the
    // stack, so the encoder must neither free nor keep it.
    alignas(8) uint8_t prim[64] = {0};
    uint16_t op = 0x0C03;
    memcpy(prim, &op, 2);
    EXPECT_EQ(hciEncodeAndSend(prim), HCI_RESULT_REFUSED);
    op = 0x0C1A;
    memcpy(prim, &op, 2);
    prim[4] = 0x03;
    EXPECT_EQ(hciEncodeAndSend(prim), HCI_RESULT_OK);
    run();
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 1);
    EXPECT_EQ(f[0].payload, (Bytes{0x1A, 0x0C, 0x01, 0x03}));
}

TEST_F(AdapterTest, VendorTaskSendsChannel13AndAnswersChannel8Requests)
{
    VendorCmdMsg *m = static_cast<VendorCmdMsg *>(sched_zalloc(sizeof(VendorCmdMsg)));
    m->type = 0;
    m->length = 8;
    m->data = static_cast<uint8_t *>(sched_alloc(8));
    // The count of 3 words makes 6 bytes, so the last two of the eight are not sent.
    memcpy(m->data, "\x01\x00\x03\x00\x07\x00\x09\x00", 8);
    sched_post_message(vendorCmdQueue, CLASS_VENDOR2, m);
    run();
    std::vector<Frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 13);
    EXPECT_EQ(f[0].rel, 1);
    EXPECT_EQ(f[0].payload, (Bytes{0x01, 0x00, 0x03, 0x00, 0x07, 0x00}));

    m = static_cast<VendorCmdMsg *>(sched_zalloc(sizeof(VendorCmdMsg)));
    m->length = 4;
    m->data = static_cast<uint8_t *>(sched_alloc(4));
    // Saved before posting, because the message belongs to the task from then on. The pointer
    // comparison below shows that the answer carries the same buffer, not a copy.
    uint8_t *data = m->data;
    sched_post_message(vendorCmdQueue, CLASS_VENDOR, m);
    run();
    std::vector<Collected> c = posted();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].cls, CLASS_VENDOR);
    EXPECT_EQ(static_cast<HciVendorDataInd *>(c[0].payload)->type, 0x8000);
    EXPECT_EQ(static_cast<HciVendorDataInd *>(c[0].payload)->data, data);
    EXPECT_TRUE(sent().empty());

    // A word count beyond the request's bytes is not sent.
    m = static_cast<VendorCmdMsg *>(sched_zalloc(sizeof(VendorCmdMsg)));
    m->length = 4;
    m->data = static_cast<uint8_t *>(sched_alloc(4));
    memcpy(m->data, "\x01\x00\x08\x00", 4);
    sched_post_message(vendorCmdQueue, CLASS_VENDOR2, m);
    run();
    EXPECT_TRUE(sent().empty());
}

TEST_F(AdapterTest, UnknownChannelEndsTheService)
{
    uint8_t b[2] = {1, 2};
    H5RxMsg msg = {b, 2};
    // EXPECT_EXIT makes the call in a child process, so the exit leaves this one running. Contrast
    // channel 9 above, which is logged and ignored.
    EXPECT_EXIT(hciTransportDeliver(&msg, 5), ::testing::ExitedWithCode(0), "");
}

} // namespace
