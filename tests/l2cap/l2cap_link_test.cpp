// The link machine and the data path: fragments, broadcasts, received
// packets by CID, the idle close and link loss.
#include "l2cap_rig.h"

#include <cstring>

#include "core/task_table.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_prim.h"
#include "stack/l2cap/l2cap_lib.h"

namespace l2test {
namespace {

const BdAddr kA = addr(0x111111);
constexpr uint16_t kPsm = 0x19;
// The peer's CID for the channel; packets sent on the channel carry it in their header.
constexpr uint16_t kRemote = 0x0070;

// Gives each test a ready device manager with 8 buffers of 27 bytes, one registered PSM and one
// incoming link with handle 1 that has no channel yet.
class LinkTest : public L2capTest {
protected:
    void SetUp() override
    {
        L2capTest::SetUp();
        // dmCtrl outlives the fixture, so TearDown sets this back to 0 for the tests that follow.
        dmCtrl.nonFlushableSupported = 1;
        dm_ready(27, 8);
        register_psm(kPsm, cmQueue);
        incoming_link(kA, 1);
        // Reading the records also empties them, so a test sees only what it causes itself.
        user();
        dm();
    }
    void TearDown() override
    {
        dmCtrl.nonFlushableSupported = 0;
        L2capTest::TearDown();
    }
    // The peer's disconnection request for the channel.
    void peer_disconnects(uint16_t cid, uint8_t identifier)
    {
        // The destination CID comes first. The peer is the sender, so that is our local CID,
        // followed by its own.
        Bytes req;
        put16(req, cid);
        put16(req, kRemote);
        signal_in(1, command(6, identifier, req));
    }
    void write(uint16_t cid, uint16_t n)
    {
        uint8_t *data = static_cast<uint8_t *>(sched_alloc(n));
        // The bytes count up modulo 256, so lost or swapped fragments show in the comparison.
        for (uint16_t i = 0; i < n; i++)
            data[i] = (uint8_t)i;
        l2caSendDataWriteReq(cid, n, data);
        run();
    }
};

TEST_F(LinkTest, ChannelWriteLeavesInFragmentsOfTheAclLength)
{
    uint16_t cid = open_incoming(1, kA, kPsm, kRemote);
    // Discards the signalling that opening the channel sent, so that f[0] is the first fragment of
    // the write.
    fragments();
    write(cid, 100);
    std::vector<Fragment> f = fragments();
    ASSERT_EQ(f.size(), 4u);
    // The 4-byte header brings 100 bytes to 104, which is three full fragments of 27 and a rest of
    // 23.
    const uint16_t sizes[4] = {27, 27, 27, 23};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(f[i].bytes.size(), sizes[i]) << i;
        // Bits 12 and 13 are the packet boundary flag: 0 starts a non-flushable packet, which
        // needs nonFlushableSupported from SetUp, and 1 marks a continuation.
        EXPECT_EQ(f[i].handleWord, i == 0 ? 0x0001 : 0x1001) << i;
    }
    // The length field counts the payload without the 4 header bytes.
    EXPECT_EQ(get16(f[0].bytes, 0), 100);
    EXPECT_EQ(get16(f[0].bytes, 2), kRemote);
    // Payload bytes per fragment: 23, 27, 27, 23, in order.
    Bytes all;
    for (int i = 0; i < 4; i++)
        all.insert(all.end(), f[i].bytes.begin() + (i == 0 ? 4 : 0), f[i].bytes.end());
    ASSERT_EQ(all.size(), 100u);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(all[i], (uint8_t)i);
    // No completed packets were reported after the write: the confirmation follows once the last
    // fragment has been handed down, not when the controller is done with it.
    std::vector<Rec> cfm = of_type(user(), L2CA_DATAWRITE_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2caDataWriteCfm>()->length, 100);
    EXPECT_EQ(cfm[0].as<L2caDataWriteCfm>()->result, 0);
}

TEST_F(LinkTest, WriteWaitsForCreditsAndBorrowsFromThePool)
{
    uint16_t cid = open_incoming(1, kA, kPsm, kRemote);
    fragments();
    L2capLink *link = l2capFindLinkByHandle(1);
    // Of the four fragments, two use the link's own credits and a third the one in the pool. The
    // fourth has to wait, and the confirmation with it.
    link->credits = 2;
    l2capPool.freeCredits = 1;
    write(cid, 100);
    EXPECT_EQ(fragments().size(), 3u);
    EXPECT_TRUE(of_type(user(), L2CA_DATAWRITE_CFM).empty());
    completed(1, 1);
    std::vector<Fragment> f = fragments();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].bytes.size(), 23u);
    EXPECT_EQ(of_type(user(), L2CA_DATAWRITE_CFM).size(), 1u);
}

TEST_F(LinkTest, WriteLongerThanThePeerMtuConfirmsTheBytesSent)
{
    uint16_t cid = open_incoming(1, kA, kPsm, kRemote);
    fragments();
    write(cid, 700);
    std::vector<Fragment> f = fragments();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(get16(f[0].bytes, 0), L2CA_DEFAULT_MTU);
    std::vector<Rec> cfm = of_type(user(), L2CA_DATAWRITE_CFM);
    // The packet needs more fragments than there are buffers, so credits are returned in rounds of
    // 8. The limit of 10 rounds makes a missing confirmation fail the test instead of hanging it.
    for (int i = 0; i < 10 && cfm.empty(); i++) {
        completed(1, 8);
        cfm = of_type(user(), L2CA_DATAWRITE_CFM);
    }
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2caDataWriteCfm>()->length, L2CA_DEFAULT_MTU);
}

TEST_F(LinkTest, GroupBroadcastCarriesTheConnectionlessHeader)
{
    auto *open = static_cast<L2caGroupOpenReq *>(sched_zalloc(sizeof(L2caGroupOpenReq)));
    open->type = L2CA_GROUP_OPEN_REQ;
    open->psm = kPsm;
    l2caRouterPost(open);
    run();
    std::vector<Rec> cfm = of_type(user(), L2CA_GROUP_OPEN_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    uint16_t cid = cfm[0].as<L2caGroupOpenCfm>()->cid;
    // The CID from the group confirmation is written to like that of a channel.
    write(cid, 10);
    std::vector<Fragment> f = fragments();
    ASSERT_EQ(f.size(), 1u);
    // The top bits of the word carry the flags and the low 12 bits the handle, so the two are
    // checked apart.
    EXPECT_EQ(f[0].handleWord & 0x8000, 0x8000);
    EXPECT_EQ(f[0].handleWord & 0x0FFF, 0x0EFF);
    // 4 bytes of header, 2 of PSM and 10 of payload make 16. The length field counts the PSM too,
    // hence 12.
    ASSERT_EQ(f[0].bytes.size(), 16u);
    EXPECT_EQ(get16(f[0].bytes, 0), 12);
    EXPECT_EQ(get16(f[0].bytes, 2), L2CAP_CID_CONNECTIONLESS);
    EXPECT_EQ(get16(f[0].bytes, 4), kPsm);
}

// In the words below, 0x2001 starts a packet on handle 1, 0x1001 continues one and 0x4001 is a
// broadcast. A packet whose length field disagrees with its size is still indicated on an open
// channel, with length 0 and the dropped mark; the other malformed or unroutable cases reach no
// user.
TEST_F(LinkTest, ReceivedPacketsByCid)
{
    uint16_t cid = open_incoming(1, kA, kPsm, kRemote);
    struct Case {
        const char *name;
        Bytes packet;
        uint16_t word;
        int indications;
        uint16_t length;
    } cases[] = {
        {"data", frame(cid, {1, 2, 3}), 0x2001, 1, 3},
        {"length_disagrees", Bytes{5, 0, (uint8_t)cid, (uint8_t)(cid >> 8), 1, 2}, 0x2001, 1, 0},
        {"cid2_point_to_point", frame(L2CAP_CID_CONNECTIONLESS, {0x19, 0x00, 1}), 0x2001, 0, 0},
        {"unknown_cid", frame(0x0099, {1}), 0x2001, 0, 0},
        {"shorter_than_header", Bytes{1, 0, 0x40}, 0x2001, 0, 0},
        {"continuation", frame(cid, {1}), 0x1001, 0, 0},
        {"broadcast_shorter_than_header", Bytes{3, 0, 2, 0, 0x19}, 0x4001, 0, 0},
        {"broadcast_length_disagrees", Bytes{4, 0, 2, 0, 0x19, 0, 1}, 0x4001, 0, 0},
    };
    for (const Case &c : cases) {
        acl_in(c.word, c.packet);
        std::vector<Rec> ind = of_type(user(), L2CA_DATAREAD_IND);
        ASSERT_EQ(ind.size(), (size_t)c.indications) << c.name;
        if (c.indications) {
            EXPECT_EQ(ind[0].as<L2caDataReadInd>()->length, c.length) << c.name;
            // Length 0 occurs in this table only for the dropped packet, so it selects the
            // expected mark.
            EXPECT_EQ(ind[0].as<L2caDataReadInd>()->dropped, c.length ? 0 : 1) << c.name;
        }
    }
    // This message comes from the continuation case, which is refused although its CID is valid.
    EXPECT_TRUE(log_->contains("CH_Data_Ind error: (hci_flags & HCI_PKT_BOUNDARY_FLAG_CONT) != 0"));
}

TEST_F(LinkTest, LastChannelGoingClosesTheLinkAfter250ms)
{
    uint16_t cid = open_incoming(1, kA, kPsm, kRemote);
    peer_disconnects(cid, 0x20);
    ASSERT_EQ(of_type(user(), L2CA_DISCONNECT_IND).size(), 1u);
    // The response names the identifier of the peer's request, 0x20. It ends the last channel, and
    // the idle time starts from there.
    l2caSendDisconnectRes(0x20, cid);
    run();
    // Stopping at 249 ms and then adding 1 pins the limit exactly: a shorter or a longer timer
    // fails.
    advance_ms(249);
    EXPECT_TRUE(of_type(dm(), DM_L2CAP_ACL_CLOSE_REQ).empty());
    advance_ms(1);
    std::vector<Rec> close = of_type(dm(), DM_L2CAP_ACL_CLOSE_REQ);
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].as<DmL2capAclCloseReq>()->handle, 1);
    EXPECT_EQ(close[0].as<DmL2capAclCloseReq>()->reason, 0x13);
    // The link is forgotten as soon as the close request goes out; this test posts no closed
    // indication.
    EXPECT_EQ(l2capFindLinkByHandle(1), nullptr);
}

// The peer closes the last channel; the completed packet of our response
// comes back: the link still waits its 250 ms.
TEST_F(LinkTest, CompletedPacketOfTheLastResponseLeavesTheCloseToTheIdleTimer)
{
    uint16_t cid = open_incoming(1, kA, kPsm, kRemote);
    peer_disconnects(cid, 0x20);
    l2caSendDisconnectRes(0x20, cid);
    run();
    // Completed packets can themselves close an idle link, but not here, where the response had
    // already left and nothing was waiting for credits.
    completed(1, 1);
    advance_ms(249);
    EXPECT_TRUE(of_type(dm(), DM_L2CAP_ACL_CLOSE_REQ).empty());
    EXPECT_NE(l2capFindLinkByHandle(1), nullptr);
    advance_ms(1);
    EXPECT_EQ(of_type(dm(), DM_L2CAP_ACL_CLOSE_REQ).size(), 1u);
}

// A phone asks for information before any channel: the completed packet of
// the answer keeps the link for the connection request that follows.
TEST_F(LinkTest, AnsweredPeerInformationRequestKeepsTheLinkForItsChannel)
{
    // Code 10 is an information request and 11 its response; the two data bytes are the requested
    // type, low byte first.
    signal_in(1, command(10, 0x30, {2, 0}));
    std::vector<Command> c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, 11);
    completed(1, 1);
    // Four times the idle limit: a link that has not had a channel yet is not on the 250 ms timer.
    advance_ms(1000);
    EXPECT_TRUE(of_type(dm(), DM_L2CAP_ACL_CLOSE_REQ).empty());
    open_incoming(1, kA, kPsm, kRemote);
    EXPECT_NE(l2capFindLinkByHandle(1), nullptr);
}

// A response that waited for credits leaves with the completed packets; the
// link, then idle, closes at once.
TEST_F(LinkTest, IdleAfterSendingWhatWaitedForCreditsClosesAtOnce)
{
    uint16_t cid = open_incoming(1, kA, kPsm, kRemote);
    fragments();
    L2capLink *link = l2capFindLinkByHandle(1);
    l2capPool.freeCredits = (uint16_t)(l2capPool.freeCredits + link->credits);
    // The packets count as in flight although none were sent, so that completed(1, 1) below has
    // something to give back.
    link->inFlight = (uint16_t)(link->inFlight + link->credits);
    link->credits = 0;
    // The pool is emptied as well, because a link without credits borrows from it and the response
    // would leave at once.
    uint16_t spare = l2capPool.freeCredits;
    l2capPool.freeCredits = 0;
    peer_disconnects(cid, 0x21);
    l2caSendDisconnectRes(0x21, cid);
    run();
    EXPECT_TRUE(commands().empty());
    l2capPool.freeCredits = spare;
    // One returned credit releases the response, and the link closes in the same run without the
    // clock moving.
    completed(1, 1);
    std::vector<Command> c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, 7);
    EXPECT_EQ(of_type(dm(), DM_L2CAP_ACL_CLOSE_REQ).size(), 1u);
    EXPECT_EQ(l2capFindLinkByHandle(1), nullptr);
}

TEST_F(LinkTest, NewChannelWithinTheIdleTimeKeepsTheLink)
{
    uint16_t cid = open_incoming(1, kA, kPsm, kRemote);
    l2caSendDisconnectReq(cid);
    run();
    // L2CAP picks the identifier, so it is read from the request that was sent; the peer's
    // response has to repeat it.
    uint8_t id = 0;
    for (const Command &c : commands())
        if (c.code == 6)
            id = c.identifier;
    Bytes rsp;
    // In the response the destination is the peer's CID, as in the request it answers, so the
    // order is the reverse of peer_disconnects.
    put16(rsp, kRemote);
    put16(rsp, cid);
    signal_in(1, command(7, id, rsp));
    std::vector<Rec> cfm = of_type(user(), L2CA_DISCONNECT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2caDisconnectCfm>()->result, 0);
    // 100 ms is inside the 250 ms idle time, so the close is still pending when the new channel
    // arrives.
    advance_ms(100);
    open_incoming(1, kA, kPsm, kRemote + 1);
    advance_ms(1000);
    EXPECT_TRUE(of_type(dm(), DM_L2CAP_ACL_CLOSE_REQ).empty());
}

TEST_F(LinkTest, ClosedIndicationOnAnOpeningLinkEndsItsChannels)
{
    // An address without a link, so the connect request has to ask the device manager to open one.
    const BdAddr b = addr(0x333333);
    l2caSendConnectReq(&b, kPsm, 0x0001);
    run();
    std::vector<Rec> open = of_type(dm(), DM_L2CAP_ACL_OPEN_REQ);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].as<DmL2capAclOpenReq>()->packetTypes, 0xCC18);
    // The security data names the local PSM, not the remote PSM 0x0001 from the request.
    EXPECT_EQ(open[0].as<DmL2capAclOpenReq>()->security.channel, kPsm);
    // The link has no handle yet: the closed indication names 0xFFFF.
    auto *closed = static_cast<DmL2capAclClosedInd *>(sched_zalloc(sizeof(DmL2capAclClosedInd)));
    closed->type = DM_L2CAP_ACL_CLOSED_IND;
    closed->handle = 0xFFFF;
    closed->reason = 0x04;
    post_dm(closed);
    std::vector<Rec> cfm = of_type(user(), L2CA_CONNECT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2caConnectCfm>()->result, L2CA_RESULT_LINK_LOST);
    // Looked up by address, because this link never received a handle.
    EXPECT_EQ(l2capFindLinkByAddr(&b), nullptr);
    // The user is told only that the link was lost; the reason 0x04 from the indication appears in
    // the log.
    EXPECT_TRUE(log_->contains("l2cap_ch_fn_disconn_ind_conn disconnect result(04)"));
}

} // namespace
} // namespace l2test
