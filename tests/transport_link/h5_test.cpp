// H5 link layer driven byte-exactly through the UART rings on a test clock.
#include <cstring>

#include "link_fixture.h"
#include "drivers/scheduler/sched.h"
#include "transport/h5.h"
#include "transport/uart.h"

using namespace linktest;

namespace {

H5Status status()
{
    H5Status st;
    h5_status(&st);
    return st;
}

// Builds a packet from two scheduler allocations, the struct and its data. A send that is accepted
// takes both over; when h5_sendmsg returns 0 they still belong to the caller, who must free data
// first and then the packet.
H5Packet *packet(const Bytes &b)
{
    H5Packet *p = static_cast<H5Packet *>(sched_alloc(sizeof(H5Packet)));
    // An empty payload still gets a one-byte block, so data never comes from a zero-size request.
    p->data = static_cast<uint8_t *>(sched_alloc(b.size() ? b.size() : 1));
    if (!b.empty())
        memcpy(p->data, b.data(), b.size());
    p->length = (uint32_t)b.size();
    p->offset = 0;
    return p;
}

class H5Test : public LinkTest {};

TEST(H5Crc, MatchesTheRawResetFrameAndTheReferenceCrc)
{
    // A four-byte header and a three-byte payload. 0xF7 packs the reliable and CRC flags with ack
    // 6 and seq 7, and 0x31 holds length 3 and type 1. The fourth byte is the header checksum:
    // 0xF7 + 0x31 + 0x00 ends in 0x28, and 0xFF - 0x28 = 0xD7.
    const uint8_t body[] = {0xF7, 0x31, 0x00, 0xD7, 0x03, 0x0C, 0x00};
    EXPECT_EQ(h5_crc16(body, sizeof(body)), 0x0590);
    EXPECT_EQ(ref_crc(body, sizeof(body)), 0x0590);
    Bytes reset = h5_frame(1, 1, 7, 6, {0x03, 0x0C, 0x00});
    EXPECT_EQ(reset, Bytes(uart_hci_reset_pkt, uart_hci_reset_pkt + UART_RESET_PKT_LEN));
    // A second input on which both CRC routines must agree, so that the match doesn't rest on the
    // reset frame alone.
    const uint8_t other[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(h5_crc16(other, sizeof(other)), ref_crc(other, sizeof(other)));
}

TEST_F(H5Test, HandshakeSendsSyncThenConfigAndStartsTheBringUp)
{
    // The fixture has already started the link, so the first SYNC is waiting. Each call to sent()
    // returns only the frames since the call before, which is why every step reads it exactly
    // once.
    std::vector<Frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 15);
    EXPECT_EQ(f[0].rel, 0);
    EXPECT_EQ(f[0].payload, (Bytes{0x01, 0x7E}));
    advance_us(H5_SYNC_TIMER_US);
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, (Bytes{0x01, 0x7E}));

    // The controller's own SYNC is answered while we wait.
    feed(h5_frame(15, 0, 0, 0, {0x01, 0x7E}));
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, (Bytes{0x02, 0x7D}));

    // The SYNC response moves the link to H5_INITIALISED and sends CONFIG at once, without waiting
    // for a timer.
    feed(h5_frame(15, 0, 0, 0, {0x02, 0x7D}));
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, (Bytes{0x03, 0xFC, 0x14}));
    EXPECT_EQ(status().state, H5_INITIALISED);
    advance_us(H5_CONFIG_TIMER_US);
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, (Bytes{0x03, 0xFC, 0x14}));

    feed(h5_frame(15, 0, 0, 0, {0x03, 0xFC, 0x14}));
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, (Bytes{0x04, 0x7B}));

    // Only the response to our own CONFIG activates the link; answering the controller's CONFIG
    // just before was not enough. Activation also clears the choke flag and calls the link-up hook
    // once.
    feed(h5_frame(15, 0, 0, 0, {0x04, 0x7B}));
    EXPECT_EQ(status().state, H5_ACTIVE);
    EXPECT_EQ(g_linkUps, 1);
    EXPECT_FALSE(status().flags & H5_F_CHOKE);
    // Link timers stopped: nothing more goes out while idle.
    advance_us(100000);
    EXPECT_TRUE(sent().empty());
}

TEST_F(H5Test, LinkMessagesAreKnownByTheirFirstTwoBytes)
{
    // The trailing 0x99 is not part of the message, and the state change shows that it is ignored.
    feed(h5_frame(15, 0, 0, 0, {0x02, 0x7D, 0x99}));
    EXPECT_EQ(status().state, H5_INITIALISED);
    feed(h5_frame(15, 0, 0, 0, {0x05, 0xFA}));   // not a link message: ignored
    EXPECT_EQ(status().state, H5_INITIALISED);
    feed(h5_frame(15, 0, 0, 0, {0x04, 0x7B, 0x00}));
    EXPECT_EQ(status().state, H5_ACTIVE);
    // CONFIG while active is answered, the link stays up.
    sent();
    feed(h5_frame(15, 0, 0, 0, {0x03, 0xFC, 0x10}));
    std::vector<Frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, (Bytes{0x04, 0x7B}));
    EXPECT_EQ(status().state, H5_ACTIVE);
    EXPECT_EQ(g_linkUps, 1);
}

TEST_F(H5Test, DataIsRefusedAndDroppedWhileChoked)
{
    H5Packet *p = packet({1, 2, 3});
    // The handshake is not finished, so the link is still choked. The send returns 0 and the
    // packet remains ours to free.
    EXPECT_EQ(h5_sendmsg(p, 1, 1), 0);
    pfree(p->data);
    pfree(p);
    feed(h5_frame(4, 1, 0, 0, {0x0E, 0x00}));
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_EQ(status().rxDropped, 1u);
}

// Corrupted variants of one good frame: each is dropped with no change to
// the sequence state, then the good frame is taken.
TEST_F(H5Test, MalformedFramesAreDroppedWithoutTouchingSequenceState)
{
    make_active();
    const Bytes payload = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    // This is the frame before SLIP coding, so bytes can be changed at known positions; slip()
    // adds the delimiters and escapes afterwards.
    Bytes good = h5_body(4, 1, 0, 0, payload);
    struct Case {
        const char *what;
        Bytes body;
    };
    std::vector<Case> cases;
    Bytes b = good;
    b[3] ^= 0x01;
    cases.push_back({"checksum", b});
    b = good;
    b[good.size() - 1] ^= 0x01;
    cases.push_back({"crc", b});
    b = good;
    b.pop_back();
    cases.push_back({"short by one", b});
    cases.push_back({"three bytes", Bytes(good.begin(), good.begin() + 3)});
    // A header claiming 4000 payload bytes (checksum kept right).
    b = good;
    // The length is split: its low four bits are the high nibble of b[1] and its upper eight bits
    // are b[2]. 4000 is 0xFA0, giving 0 and 0xFA.
    b[1] = (uint8_t)((b[1] & 0x0F) | 0x00);
    b[2] = 0xFA;
    // The checksum is computed again so that the frame gets past that check and is dropped for its
    // length.
    b[3] = (uint8_t)(0xFF - ((b[0] + b[1] + b[2]) & 0xFF));
    cases.push_back({"payload length", b});
    for (const Case &c : cases) {
        // Drops add up over the cases, so each one is compared with a snapshot taken just before
        // it.
        H5Status before = status();
        feed(slip(c.body));
        H5Status after = status();
        EXPECT_EQ(after.rxDropped, before.rxDropped + 1) << c.what;
        EXPECT_EQ(after.rxSeqExpected, before.rxSeqExpected) << c.what;
        EXPECT_EQ(after.rxAck, before.rxAck) << c.what;
        EXPECT_TRUE(g_delivered.empty()) << c.what;
        EXPECT_TRUE(sent().empty()) << c.what;
    }
    // The sequence number is still 0, so this frame is accepted only if none of the bad ones moved
    // the expected number. The acknowledgement then carries 1, the number expected next.
    feed(slip(good));
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].chan, 4);
    EXPECT_EQ(g_delivered[0].data, payload);
    std::vector<Frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 0);
    EXPECT_EQ(f[0].ack, 1);
}

TEST_F(H5Test, EscapesAreUndoneAndABadEscapeAbandonsTheFrame)
{
    make_active();
    // The payload holds both flow-control bytes, the delimiter and the escape byte, so all four
    // escape pairs appear on the wire.
    Bytes body = h5_body(4, 0, 0, 0, {0x11, 0x13, 0xC0, 0xDB, 0x05});
    // Escape 0x11 and 0x13 as DB DE / DB DF (the receiver accepts both forms).
    Bytes wire{0xC0};
    for (uint8_t x : body) {
        if (x == 0x11) {
            wire.push_back(0xDB);
            wire.push_back(0xDE);
        } else if (x == 0x13) {
            wire.push_back(0xDB);
            wire.push_back(0xDF);
        } else if (x == 0xC0) {
            wire.push_back(0xDB);
            wire.push_back(0xDC);
        } else if (x == 0xDB) {
            wire.push_back(0xDB);
            wire.push_back(0xDD);
        } else {
            wire.push_back(x);
        }
    }
    wire.push_back(0xC0);
    feed(wire);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].data, (Bytes{0x11, 0x13, 0xC0, 0xDB, 0x05}));

    Bytes bad = slip(h5_body(4, 0, 0, 0, {0x01, 0x02}));
    // The position lies behind the delimiter and the first two header bytes, so the invalid pair
    // DB 01 falls inside the header.
    bad.insert(bad.begin() + 3, {0xDB, 0x01});
    feed(bad);
    EXPECT_EQ(g_delivered.size(), 1u);
    // The receiver is hunting again and takes the next frame.
    feed(h5_frame(4, 0, 0, 0, {0x0F}));
    ASSERT_EQ(g_delivered.size(), 2u);
}

TEST_F(H5Test, FrameFedByteByByteIsDeliveredOnce)
{
    make_active();
    Bytes wire = h5_frame(2, 1, 0, 0, {0x01, 0x20, 0x04, 0x00, 0xAA, 0xBB, 0xCC, 0xDD});
    // The receiver has to keep its parsing state between calls, since a frame is spread over as
    // many calls as it has bytes.
    for (uint8_t x : wire)
        feed({x});
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].chan, 2);
    EXPECT_EQ(g_delivered[0].data.size(), 8u);
}

TEST_F(H5Test, SenderEscapesDelimiterAndEscapeButNotXonXoff)
{
    make_active();
    h5_sendmsg(packet({0xC0, 0xDB, 0x11, 0x13}), 1, 1);
    run();
    Bytes raw;
    uint8_t buf[256];
    // The ring is read directly instead of through sent(), because the test is about the escaped
    // bytes themselves and not the decoded frame.
    uint32_t n = uartTxRingTake(buf, sizeof(buf));
    raw.assign(buf, buf + n);
    // header (4, no escapes needed here), payload escaped, CRC.
    Bytes expect = slip(h5_body(1, 1, 0, 0, {0xC0, 0xDB, 0x11, 0x13}));
    EXPECT_EQ(raw, expect);
}

TEST_F(H5Test, OutOfSequenceFrameIsDroppedAndTheExpectedNumberAcked)
{
    make_active();
    // Number 2 arrives while 0 is expected. The frame is dropped but still answered, with ack 0,
    // which tells the peer where to resume.
    feed(h5_frame(4, 1, 2, 0, {0x0E, 0x00}));
    EXPECT_TRUE(g_delivered.empty());
    std::vector<Frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 0);
    EXPECT_EQ(f[0].ack, 0);
    feed(h5_frame(4, 1, 0, 0, {0x0E, 0x00}));
    ASSERT_EQ(g_delivered.size(), 1u);
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].ack, 1);
}

TEST_F(H5Test, WindowOfFourAndAcknowledgementFreesExactlyThoseAcked)
{
    make_active();
    // h5QueueMessage accepts more than the window holds: four packets go out as 0 to 3 and the
    // fifth waits in the upper queue. h5_sendmsg, used further down, refuses instead of waiting.
    for (int i = 0; i < 5; i++)
        h5QueueMessage(packet({(uint8_t)i}), 1, 1);
    run();
    std::vector<Frame> f = sent();
    ASSERT_EQ(f.size(), 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(f[i].seq, i);
        EXPECT_EQ(f[i].rel, 1);
        EXPECT_EQ(f[i].payload, Bytes{(uint8_t)i});
    }
    EXPECT_EQ(status().upperQueued, 1u);
    EXPECT_EQ(status().outstanding, 4);
    H5Packet *fifth = packet({9});
    EXPECT_EQ(h5_sendmsg(fifth, 1, 1), 0) << "window full";
    pfree(fifth->data);
    pfree(fifth);

    // Acknowledgement number 3 acknowledges 0, 1 and 2.
    feed(h5_frame(0, 0, 0, 3, {}));
    EXPECT_EQ(status().unackOldest, 3);
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].seq, 4);
    EXPECT_EQ(f[0].payload, Bytes{4});
    EXPECT_EQ(status().outstanding, 2);
    EXPECT_EQ(status().upperQueued, 0u);
}

TEST_F(H5Test, RetransmissionGoesBackToTheOldestUnacknowledged)
{
    make_active();
    for (int i = 0; i < 3; i++)
        h5QueueMessage(packet({(uint8_t)(0x10 + i)}), 2, 1);
    run();
    ASSERT_EQ(sent().size(), 3u);
    feed(h5_frame(0, 0, 0, 1, {}));   // packet 0 acknowledged
    // Stops one microsecond short of the timeout, so the next step pins down the exact moment of
    // the resend.
    advance_us(H5_RETRANSMIT_US - 1);
    EXPECT_TRUE(sent().empty());
    advance_us(1);
    std::vector<Frame> f = sent();
    // Both unacknowledged packets are sent again in order with their old numbers, not just the
    // oldest one.
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].seq, 1);
    EXPECT_EQ(f[1].seq, 2);
    EXPECT_EQ(f[1].payload, Bytes{0x12});
    // Everything acknowledged: the timer stays quiet.
    feed(h5_frame(0, 0, 0, 3, {}));
    advance_us(H5_RETRANSMIT_US * 4);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(status().outstanding, 0);
}

TEST_F(H5Test, OnlyTheLastOfTwoUnreliableMessagesIsSent)
{
    make_active();
    ASSERT_EQ(h5_sendmsg(packet({0x01, 0x00, 0x01, 0xAA}), 3, 0), 1);
    // Both calls return 1, but the first message has not been sent yet when the second arrives, so
    // the second replaces it. Running the scheduler between the calls would send both.
    ASSERT_EQ(h5_sendmsg(packet({0x01, 0x00, 0x01, 0xBB}), 3, 0), 1);
    run();
    std::vector<Frame> f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 3);
    EXPECT_EQ(f[0].rel, 0);
    EXPECT_EQ(f[0].payload, (Bytes{0x01, 0x00, 0x01, 0xBB}));
    // The slots alternate: the next one goes out as well.
    ASSERT_EQ(h5_sendmsg(packet({0x01, 0x00, 0x01, 0xCC}), 3, 0), 1);
    run();
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload.back(), 0xCC);
    EXPECT_EQ(status().unreliableWaiting, 0u);
}

TEST_F(H5Test, BadArgumentsAreRefused)
{
    make_active();
    EXPECT_EQ(h5_sendmsg(nullptr, 1, 1), 0);
    H5Packet *p = packet({1});
    // The type field of the header has four bits, so 16 does not fit, and the reliable argument
    // must be 0 or 1. Refused calls leave the packet alone, so the same one serves both.
    EXPECT_EQ(h5_sendmsg(p, 16, 1), 0);
    EXPECT_EQ(h5_sendmsg(p, 1, 2), 0);
    pfree(p->data);
    pfree(p);
}

TEST_F(H5Test, SyncWhileActiveRestartsSequenceNumbersAndDropsStalePackets)
{
    make_active();
    // Moves the receive side to expected number 1, so that the return to 0 after SYNC can be seen.
    feed_reliable(4, {0x0E, 0x00});
    ASSERT_EQ(sent().size(), 1u); // the acknowledgement
    // Six packets fill the window with four and leave two queued, so the restart has to drop both
    // kinds.
    for (int i = 0; i < 6; i++)
        h5QueueMessage(packet({(uint8_t)i}), 1, 1);
    run();
    ASSERT_EQ(sent().size(), 4u);
    EXPECT_EQ(status().rxSeqExpected, 1);

    feed(h5_frame(15, 0, 0, 0, {0x01, 0x7E}));
    H5Status st = status();
    EXPECT_EQ(st.state, H5_UNINITIALISED);
    EXPECT_TRUE(st.flags & H5_F_CHOKE);
    EXPECT_EQ(st.outstanding, 0);
    EXPECT_EQ(st.upperQueued, 0u);
    EXPECT_EQ(st.rxSeqExpected, 0);
    EXPECT_EQ(st.txSeqNext, 0);
    std::vector<Frame> f = sent();
    // More than one frame may follow the restart; only the first is checked, and it must be a
    // SYNC.
    ASSERT_GE(f.size(), 1u);
    EXPECT_EQ(f[0].payload, (Bytes{0x01, 0x7E}));

    feed(h5_frame(15, 0, 0, 0, {0x02, 0x7D}));
    feed(h5_frame(15, 0, 0, 0, {0x04, 0x7B}));
    EXPECT_EQ(status().state, H5_ACTIVE);
    EXPECT_EQ(g_linkUps, 2);
    sent();
    h5QueueMessage(packet({0x42}), 1, 1);
    run();
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].seq, 0);
    EXPECT_EQ(f[0].ack, 0);
    EXPECT_EQ(f[0].payload, Bytes{0x42});
    // Retransmissions carry nothing of the old session.
    advance_us(H5_RETRANSMIT_US);
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, Bytes{0x42});
}

TEST_F(H5Test, LargeBurstIsCutIntoBlocksAndArrivesWhole)
{
    make_active();
    // Each 0xC0 turns into two bytes on the wire, so the payload of one packet grows from 1026 to
    // 2052 bytes. Four packets fill the window and go out without any acknowledgement.
    Bytes big(1026, 0xC0); // worst case: every byte escaped
    for (int i = 0; i < 4; i++)
        h5QueueMessage(packet(big), 2, 1);
    run();
    std::vector<Frame> f = sent();
    ASSERT_EQ(f.size(), 4u);
    for (const Frame &x : f)
        EXPECT_EQ(x.payload, big);
}

} // namespace
