// The channel machine row by row through its commands, its timers (RTX 10
// and 20 s, ERTX 60 s, configuration 120 s) and the commands answered
// without a channel.
#include "l2cap_rig.h"

#include "core/task_table.h"
#include "stack/dm/dm_prim.h"
#include "stack/l2cap/l2cap_channel.h"
#include "stack/l2cap/l2cap_lib.h"

namespace l2test {
namespace {

const BdAddr kA = addr(0x111111);
const BdAddr kB = addr(0x222222);
constexpr uint16_t kPsm = 0x19;
// The peer's channel id, which the peer names as source and our answers carry back.
constexpr uint16_t kRemote = 0x0070;

class ChannelTest : public L2capTest {
protected:
    // Brings up one link to kA with handle 1 and a registered owner for kPsm. The last two calls
    // throw away what this start-up recorded, so a test sees just the messages it causes.
    void SetUp() override
    {
        L2capTest::SetUp();
        dm_ready(48, 8);
        register_psm(kPsm, cmQueue);
        incoming_link(kA, 1);
        user();
        dm();
    }
    // Data of a connection request (code 2): the PSM, then the sender's own channel id.
    Bytes connect_req(uint16_t psm, uint16_t scid)
    {
        Bytes b;
        put16(b, psm);
        put16(b, scid);
        return b;
    }
    // Outgoing channel on a new link up to the connection request; returns it.
    L2capChannel *outgoing(const BdAddr &a, uint16_t handle, uint8_t *reqId)
    {
        // kPsm is the local user's, 0x0003 the PSM asked of the peer; the latter is what appears
        // in the request on the air.
        l2caSendConnectReq(&a, kPsm, 0x0003);
        run();
        EXPECT_EQ(of_type(dm(), DM_L2CAP_ACL_OPEN_REQ).size(), 1u);
        // Plays the device manager's part: the link is confirmed by hand with the handle the test
        // wants.
        auto *cfm = static_cast<DmL2capAclOpenCfm *>(sched_zalloc(sizeof(DmL2capAclOpenCfm)));
        cfm->type = DM_L2CAP_ACL_OPEN_CFM;
        cfm->handle = handle;
        cfm->addr = a;
        post_dm(cfm);
        std::vector<Rec> acc = of_type(dm(), DM_SM_ACCESS_REQ);
        EXPECT_EQ(acc.size(), 1u);
        // The function returns a value, so ASSERT macros cannot be used here; a null return after
        // the failed EXPECT lets the caller stop.
        if (acc.empty())
            return nullptr;
        EXPECT_EQ(acc[0].as<DmSmAccessReq>()->incoming, 0);
        // The access request carries the new channel's id in its context, which is how the test
        // learns it before anything is sent to the peer.
        uint16_t cid = (uint16_t)acc[0].as<DmSmAccessReq>()->context[1];
        // The connection request goes out after the access check has been granted.
        grant_access(a, cid);
        std::vector<Command> c = commands();
        EXPECT_EQ(c.size(), 1u);
        if (c.empty())
            return nullptr;
        EXPECT_EQ(c[0].code, 2);
        EXPECT_EQ(get16(c[0].data, 0), 0x0003);
        EXPECT_EQ(get16(c[0].data, 2), cid);
        *reqId = c[0].identifier;
        return l2capFindChannel(cid);
    }
    // Seen from the answering peer: dcid is the peer's channel, scid ours. The last field is the
    // status, 0 throughout.
    Bytes connect_rsp(uint16_t dcid, uint16_t scid, uint16_t result)
    {
        Bytes b;
        put16(b, dcid);
        put16(b, scid);
        put16(b, result);
        put16(b, 0);
        return b;
    }
};

TEST_F(ChannelTest, IncomingRequestGetsPendingThenTheAccessCheck)
{
    signal_in(1, command(2, 5, connect_req(kPsm, kRemote)));
    std::vector<Command> c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, 3);
    EXPECT_EQ(c[0].identifier, 5);
    uint16_t cid = get16(c[0].data, 0);
    EXPECT_EQ(cid, 0x0040);
    EXPECT_EQ(get16(c[0].data, 2), kRemote);
    // Result 1 is pending, and the status 2 that follows says authorization is what it waits for.
    EXPECT_EQ(get16(c[0].data, 4), 1);
    EXPECT_EQ(get16(c[0].data, 6), 2);
    std::vector<Rec> acc = of_type(dm(), DM_SM_ACCESS_REQ);
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_EQ(acc[0].as<DmSmAccessReq>()->channel, kPsm);
    EXPECT_EQ(acc[0].as<DmSmAccessReq>()->incoming, 1);
    // The owner hears nothing of the channel until access is granted.
    EXPECT_TRUE(user().empty());
    // The peer repeats itself: the same pending answer again.
    signal_in(1, command(2, 5, connect_req(kPsm, kRemote)));
    c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(get16(c[0].data, 4), 1);
    grant_access(kA, cid);
    std::vector<Rec> ind = of_type(user(), L2CA_CONNECT_IND);
    ASSERT_EQ(ind.size(), 1u);
    // The owner gets the request's identifier because it has to hand it back in its connect
    // response.
    EXPECT_EQ(ind[0].as<L2caConnectInd>()->identifier, 5);
    EXPECT_EQ(ind[0].as<L2caConnectInd>()->cid, cid);
}

TEST_F(ChannelTest, RefusedAccessAnswersSecurityBlock)
{
    signal_in(1, command(2, 5, connect_req(kPsm, kRemote)));
    uint16_t cid = get16(commands()[0].data, 0);
    grant_access(kA, cid, 0x05);
    std::vector<Command> c = commands();
    ASSERT_EQ(c.size(), 1u);
    // A refusal names no channel on our side: destination 0 and result 3, security block.
    EXPECT_EQ(get16(c[0].data, 0), 0);
    EXPECT_EQ(get16(c[0].data, 4), 3);
    EXPECT_EQ(l2capFindChannel(cid), nullptr);
}

TEST_F(ChannelTest, PeerDisconnectingWhileItsRequestIsPendingIsAnsweredAndTheChannelFreed)
{
    // Before the access check has answered, and after it, when the owner
    // has been told of the channel but not yet accepted it.
    for (bool granted : {false, true}) {
        SCOPED_TRACE(granted ? "owner told" : "access check running");
        signal_in(1, command(2, 5, connect_req(kPsm, kRemote)));
        uint16_t cid = get16(commands()[0].data, 0);
        if (granted)
            grant_access(kA, cid);
        EXPECT_EQ(of_type(user(), L2CA_CONNECT_IND).size(), granted ? 1u : 0u);
        // Data of a disconnection request: first the receiver's channel id, then the sender's. The
        // response repeats both in the same order.
        Bytes req;
        put16(req, cid);
        put16(req, kRemote);
        signal_in(1, command(6, 0x21, req));
        std::vector<Command> c = commands();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].code, 7);
        EXPECT_EQ(c[0].identifier, 0x21);
        EXPECT_EQ(get16(c[0].data, 0), cid);
        EXPECT_EQ(get16(c[0].data, 2), kRemote);
        EXPECT_EQ(l2capFindChannel(cid), nullptr);
        std::vector<Rec> ind = of_type(user(), L2CA_DISCONNECT_IND);
        ASSERT_EQ(ind.size(), granted ? 1u : 0u);
        for (const Rec &r : ind)
            EXPECT_EQ(r.as<L2caDisconnectInd>()->identifier, 0);
        // The answers still on their way change nothing.
        if (granted)
            l2caSendConnectRes(cid, 5, 0);
        else
            grant_access(kA, cid);
        run();
        EXPECT_TRUE(commands().empty());
        EXPECT_TRUE(user().empty());
        // The same request again is a new channel with its own pending answer.
        signal_in(1, command(2, 6, connect_req(kPsm, kRemote)));
        c = commands();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].identifier, 6);
        // The new channel does not reuse the id just freed, so a late answer for the old one
        // cannot hit it.
        EXPECT_NE(get16(c[0].data, 0), cid);
        EXPECT_EQ(get16(c[0].data, 4), 1);
        L2capChannel *again = l2capFindChannel(get16(c[0].data, 0));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->state, L2CAP_CHAN_WAIT_CONNECT_RES);
        // Refusing access frees this channel as well, and the two calls after it empty the records
        // for the second pass.
        grant_access(kA, again->localCid, 0x05);
        commands();
        user();
    }
}

TEST_F(ChannelTest, UnregisteredPsmIsRefusedWithoutAChannel)
{
    signal_in(1, command(2, 9, connect_req(0x0077, kRemote)));
    std::vector<Command> c = commands();
    ASSERT_EQ(c.size(), 1u);
    // Result 2 is PSM not supported.
    EXPECT_EQ(get16(c[0].data, 0), 0);
    EXPECT_EQ(get16(c[0].data, 4), 2);
    EXPECT_EQ(get16(c[0].data, 6), 0);
    EXPECT_EQ(l2capFindLinkByHandle(1)->channels, nullptr);
}

TEST_F(ChannelTest, ChannelOpensOnlyOnceBothDirectionsAreDone)
{
    signal_in(1, command(2, 5, connect_req(kPsm, kRemote)));
    uint16_t cid = get16(commands()[0].data, 0);
    grant_access(kA, cid);
    user();
    // Accepting with the request's identifier moves the channel to configuration, not yet to open.
    l2caSendConnectRes(cid, 5, 0);
    run();
    L2capChannel *ch = l2capFindChannel(cid);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->state, L2CAP_CHAN_CONFIG);
    // Our request goes first, the peer's request comes before its answer.
    l2caSendConfigReq(cid, L2CA_OPT_MTU | L2CA_OPT_FLUSH, 895, nullptr, 100, 0);
    run();
    std::vector<Command> c = commands();
    // The connection response was recorded before it, so the request is the last command.
    Command ours = c.back();
    ASSERT_EQ(ours.code, 4);
    // The peer's channel id and no flags, then two options of type, length and value: MTU 895 =
    // 0x037F as 7F 03, flush timeout 100 as 64 00.
    EXPECT_EQ(ours.data, (Bytes{0x70, 0x00, 0x00, 0x00, 0x01, 0x02, 0x7F, 0x03, 0x02, 0x02, 0x64, 0x00}));
    // Kept in slots of 0.625 ms: 100 / 0.625 = 160. The confirmation further down gives the owner
    // its milliseconds back.
    EXPECT_EQ(ch->flushTimeout, 160);
    // One MTU option from the peer, 00 01 with the low byte first, which is 256. It limits what we
    // send and takes effect on arrival.
    Bytes peer{(uint8_t)cid, (uint8_t)(cid >> 8), 0, 0, 0x01, 0x02, 0x00, 0x01};
    signal_in(1, command(4, 0x21, peer));
    std::vector<Rec> ind = of_type(user(), L2CA_CONFIG_IND);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].as<L2caConfigInd>()->optionsLength, 4);
    EXPECT_EQ(ch->outMtu, 256);
    Bytes ok{(uint8_t)cid, (uint8_t)(cid >> 8), 0, 0, 0, 0};
    signal_in(1, command(5, ours.identifier, ok));
    std::vector<Rec> cfm = of_type(user(), L2CA_CONFIG_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2caConfigCfm>()->flushTimeout, 100);
    // Our direction is settled, but the peer's request is still unanswered. The owner's response
    // to it opens the channel.
    EXPECT_EQ(ch->state, L2CAP_CHAN_CONFIG);
    l2caSendConfigRes(cid, 0x21, 0, nullptr, 0, 0);
    run();
    EXPECT_EQ(ch->state, L2CAP_CHAN_OPEN);
    c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, 5);
    EXPECT_EQ(c[0].identifier, 0x21);
    EXPECT_EQ(c[0].data, (Bytes{0x70, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // With a flush timeout the data is flushable.
    uint8_t *data = static_cast<uint8_t *>(sched_zalloc(10));
    l2caSendDataWriteReq(cid, 10, data);
    run();
    std::vector<Fragment> f = fragments();
    ASSERT_EQ(f.size(), 1u);
    // Handle 1 with packet boundary flag 2, a flushable first fragment.
    EXPECT_EQ(f[0].handleWord, 0x2001);
}

TEST_F(ChannelTest, ContinuedConfigurationResponseOnlyParses)
{
    uint16_t cid = open_incoming(1, kA, kPsm, kRemote);
    // A new configuration request takes an open channel back to configuration.
    l2caSendConfigReq(cid, L2CA_OPT_MTU, 100, nullptr, 0, 0);
    run();
    uint8_t id = commands().back().identifier;
    L2capChannel *ch = l2capFindChannel(cid);
    EXPECT_EQ(ch->state, L2CAP_CHAN_CONFIG);
    // Flags 1 is the continuation bit: more of the response is to follow, so the owner gets no
    // confirmation yet.
    Bytes more{(uint8_t)cid, (uint8_t)(cid >> 8), 1, 0, 0, 0};
    signal_in(1, command(5, id, more));
    EXPECT_TRUE(of_type(user(), L2CA_CONFIG_CFM).empty());
    EXPECT_EQ(ch->state, L2CAP_CHAN_CONFIG);
}

TEST_F(ChannelTest, ConfigurationTimeoutEndsTheChannelSilently)
{
    signal_in(1, command(2, 5, connect_req(kPsm, kRemote)));
    uint16_t cid = get16(commands()[0].data, 0);
    grant_access(kA, cid);
    l2caSendConnectRes(cid, 5, 0);
    run();
    commands();
    user();
    // One millisecond short of 120 s, so that the next step hits the expiry exactly.
    advance_ms(119999);
    EXPECT_NE(l2capFindChannel(cid), nullptr);
    advance_ms(1);
    EXPECT_EQ(l2capFindChannel(cid), nullptr);
    std::vector<Rec> ind = of_type(user(), L2CA_DISCONNECT_IND);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].as<L2caDisconnectInd>()->identifier, 0);
    // Silently means that the owner is told but no disconnection request (code 6) goes to the
    // peer.
    for (const Command &c : commands())
        EXPECT_NE(c.code, 6);
}

TEST_F(ChannelTest, OutgoingPendingThenErtxThenRefusal)
{
    uint8_t id = 0;
    L2capChannel *ch = outgoing(kB, 2, &id);
    ASSERT_NE(ch, nullptr);
    uint16_t cid = ch->localCid;
    // Result 1, pending, replaces the short timer with the 60 s one, and the owner is told of the
    // pending state.
    signal_in(2, command(3, id, connect_rsp(0x0050, cid, 1)));
    std::vector<Rec> cfm = of_type(user(), L2CA_CONNECT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2caConnectCfm>()->result, 1);
    advance_ms(59999);
    EXPECT_TRUE(commands().empty());
    advance_ms(1);
    std::vector<Command> c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, 2);
    // The repeat keeps the identifier, so the peer's late answer still matches.
    EXPECT_EQ(c[0].identifier, id);
    EXPECT_EQ(of_type(user(), L2CA_TIMEOUT_IND).size(), 1u);
    // A result outside 0-4 still refuses, with the peer's value.
    signal_in(2, command(3, id, connect_rsp(0, cid, 0x0005)));
    cfm = of_type(user(), L2CA_CONNECT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2caConnectCfm>()->result, 5);
    EXPECT_EQ(l2capFindChannel(cid), nullptr);
}

TEST_F(ChannelTest, UnansweredConnectionRequestRetriesOnceThenTimesOut)
{
    uint8_t id = 0;
    L2capChannel *ch = outgoing(kB, 2, &id);
    ASSERT_NE(ch, nullptr);
    uint16_t cid = ch->localCid;
    // The first wait is 10 s. After the one repeat it doubles to 20 s, and then the channel ends
    // with a timeout result.
    advance_ms(9999);
    EXPECT_TRUE(commands().empty());
    advance_ms(1);
    std::vector<Command> c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].identifier, id);
    advance_ms(19999);
    EXPECT_NE(l2capFindChannel(cid), nullptr);
    advance_ms(1);
    EXPECT_EQ(l2capFindChannel(cid), nullptr);
    std::vector<Rec> cfm = of_type(user(), L2CA_CONNECT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2caConnectCfm>()->result, L2CA_RESULT_TIMEOUT);
}

TEST_F(ChannelTest, DisconnectionIsMatchedOnTheReceivingLinkAndRemoteCid)
{
    // B is up first, so that it holds its share of credits.
    incoming_link(kB, 2);
    uint16_t cid = open_incoming(1, kA, kPsm, kRemote);
    fragments();
    Bytes req;
    put16(req, cid);
    put16(req, kRemote);
    // Another link's peer naming our CID gets a reject, the channel stays.
    signal_in(2, command(6, 0x31, req));
    std::vector<Command> c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, 1);
    // Reason 2 is an invalid channel id: a channel exists for the peer of its own link and no
    // other.
    EXPECT_EQ(get16(c[0].data, 0), 2);
    // The right link but another source CID is ignored.
    Bytes wrong;
    put16(wrong, cid);
    // 0x0075 is not the source this channel was opened with, so the request is neither obeyed nor
    // answered.
    put16(wrong, kRemote + 5);
    signal_in(1, command(6, 0x32, wrong));
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(of_type(user(), L2CA_DISCONNECT_IND).empty());
    // A configuration request from the other link is rejected as well.
    Bytes cfg;
    put16(cfg, cid);
    put16(cfg, 0);
    signal_in(2, command(4, 0x33, cfg));
    c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, 1);
    EXPECT_EQ(l2capFindChannel(cid)->state, L2CAP_CHAN_OPEN);
    // The same bytes that link 2 sent in vain work from the right link.
    signal_in(1, command(6, 0x34, req));
    EXPECT_EQ(of_type(user(), L2CA_DISCONNECT_IND).size(), 1u);
}

TEST_F(ChannelTest, CommandsAnsweredWithoutAChannel)
{
    // The expected data is the whole body of the answer. The MTU answer 9E 02 is 0x029E = 670. The
    // 49-byte packet exceeds the signalling limit, so it is refused as a whole: identifier 0,
    // reason 1 and the limit 48, with none of the commands in it answered.
    struct Case {
        const char *name;
        Bytes commands;
        uint8_t code;
        uint8_t identifier;
        Bytes data;
    } cases[] = {
        {"echo", command(8, 3, {1, 2, 3, 4, 5}), 9, 3, {'a', 'c', 'k', '!'}},
        {"info_mtu", command(10, 4, {1, 0}), 11, 4, {1, 0, 0, 0, 0x9E, 0x02}},
        {"info_features", command(10, 5, {2, 0}), 11, 5, {2, 0, 0, 0, 0, 0, 0, 0}},
        {"info_other", command(10, 6, {7, 0}), 11, 6, {7, 0, 1, 0}},
        {"unknown_code", command(0x20, 7, {}), 1, 7, {0, 0}},
        {"oversized", Bytes(49, 0x08), 1, 0, {1, 0, 48, 0}},
    };
    for (const Case &c : cases) {
        signal_in(1, c.commands);
        std::vector<Command> got = commands();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].code, c.code) << c.name;
        EXPECT_EQ(got[0].identifier, c.identifier) << c.name;
        EXPECT_EQ(got[0].data, c.data) << c.name;
    }
}

TEST_F(ChannelTest, MalformedSignallingIsDroppedWithinItsLength)
{
    // Each packet fails one length check. The answer is silence, not a reject, and the cut-off
    // connection request must not leave a channel behind.
    const Bytes packets[] = {
        Bytes{2, 0, 1},                              // shorter than the basic header
        Bytes{9, 0, 1, 0, 8, 1, 0, 0},               // length field disagrees
        frame(L2CAP_CID_SIGNAL, {8, 1, 0}),          // below a command header
        frame(L2CAP_CID_SIGNAL, {2, 1, 2, 0, 0x19, 0}), // connection request cut short
        frame(L2CAP_CID_SIGNAL, {8, 1, 9, 0, 1, 2}), // command longer than the packet
        frame(L2CAP_CID_SIGNAL, {1, 1, 4, 0, 2, 0, 0x40, 0}), // invalid-CID reject of the wrong length
    };
    for (const Bytes &p : packets) {
        acl_in(0x2001, p);
        EXPECT_TRUE(commands().empty());
    }
    EXPECT_EQ(l2capFindLinkByHandle(1)->channels, nullptr);
}

TEST_F(ChannelTest, LinkLossEndsEveryChannel)
{
    uint16_t open = open_incoming(1, kA, kPsm, kRemote);
    // A second channel on the same link that stays in its access check, since nobody grants it.
    signal_in(1, command(2, 0x40, connect_req(kPsm, kRemote + 1)));
    auto *closed = static_cast<DmL2capAclClosedInd *>(sched_zalloc(sizeof(DmL2capAclClosedInd)));
    closed->type = DM_L2CAP_ACL_CLOSED_IND;
    // The link is named by its handle; losing it has to remove both channels and the link itself.
    closed->handle = 1;
    closed->reason = 0x08;
    post_dm(closed);
    // The channel still waiting for its access check has no route above
    // yet; the open one is told.
    std::vector<Rec> ind = of_type(user(), L2CA_DISCONNECT_IND);
    ASSERT_EQ(ind.size(), 1u);
    for (const Rec &r : ind)
        EXPECT_EQ(r.as<L2caDisconnectInd>()->identifier, 0);
    EXPECT_EQ(l2capFindChannel(open), nullptr);
    EXPECT_EQ(l2capFindLinkByHandle(1), nullptr);
}

} // namespace
} // namespace l2test

namespace l2test {
namespace {

// Echo and information requests from a user registered straight with
// L2CAP (the router drops their answers), on a link of their own.
class RequestTest : public L2capTest {
protected:
    // Registers by posting straight to L2CAP's queue, with cmQueue as the place for the answers.
    // No link exists yet, so a request has to open one first.
    void SetUp() override
    {
        L2capTest::SetUp();
        dm_ready(48, 8);
        auto *reg = static_cast<L2caRegisterReq *>(sched_zalloc(sizeof(L2caRegisterReq)));
        reg->type = L2CA_REGISTER_REQ;
        reg->psm = 0x0F;
        reg->queue = cmQueue;
        sched_post_message(l2capQueue, CLASS_L2CAP, reg);
        run();
        user();
    }
    // Confirms the link that the request asked for. The security channel is 0 because neither an
    // echo nor an information request belongs to a PSM of the peer.
    void open_link(uint16_t handle)
    {
        std::vector<Rec> open = of_type(dm(), DM_L2CAP_ACL_OPEN_REQ);
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].as<DmL2capAclOpenReq>()->security.channel, 0u);
        auto *cfm = static_cast<DmL2capAclOpenCfm *>(sched_zalloc(sizeof(DmL2capAclOpenCfm)));
        cfm->type = DM_L2CAP_ACL_OPEN_CFM;
        cfm->handle = handle;
        cfm->addr = kB;
        post_dm(cfm);
    }
};

TEST_F(RequestTest, UnansweredEchoRetriesThenFailsAndTheLinkCloses)
{
    auto *ping = static_cast<L2caPingReq *>(sched_zalloc(sizeof(L2caPingReq)));
    ping->type = L2CA_PING_REQ;
    ping->addr = kB;
    ping->psm = 0x0F;
    ping->length = 2;
    ping->data = static_cast<uint8_t *>(sched_zalloc(2));
    sched_post_message(l2capQueue, CLASS_L2CAP, ping);
    run();
    open_link(5);
    std::vector<Command> c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, 8);
    // The echo follows the channel timers: repeated after 10 s with a timeout notice, given up 20
    // s later.
    advance_ms(10000);
    ASSERT_EQ(commands().size(), 1u);
    std::vector<Rec> t = of_type(user(), L2CA_TIMEOUT_IND);
    ASSERT_EQ(t.size(), 1u);
    // An echo has no channel, so the notice carries channel id 0.
    EXPECT_EQ(t[0].as<L2caTimeoutInd>()->cid, 0);
    advance_ms(19999);
    EXPECT_TRUE(of_type(user(), L2CA_PING_CFM).empty());
    advance_ms(1);
    std::vector<Rec> cfm = of_type(user(), L2CA_PING_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2caPingCfm>()->result, 1);
    // Nothing else uses the link, so the failed echo also closes it.
    std::vector<Rec> close = of_type(dm(), DM_L2CAP_ACL_CLOSE_REQ);
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].as<DmL2capAclCloseReq>()->handle, 5);
}

TEST_F(RequestTest, AnsweredInformationRequestClosesTheIdleLinkAtOnce)
{
    auto *info = static_cast<L2caGetInfoReq *>(sched_zalloc(sizeof(L2caGetInfoReq)));
    info->type = L2CA_GETINFO_REQ;
    info->addr = kB;
    info->psm = 0x0F;
    info->infoType = 2;
    sched_post_message(l2capQueue, CLASS_L2CAP, info);
    run();
    open_link(5);
    std::vector<Command> c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, 10);
    // Type 2, result 0 and four data bytes. The confirmation's length of 4 leaves out the type and
    // the result.
    signal_in(5, command(11, c[0].identifier, {2, 0, 0, 0, 0x80, 0, 0, 0}));
    std::vector<Rec> cfm = of_type(user(), L2CA_GETINFO_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2caGetInfoCfm>()->result, 0);
    // An ASSERT, because the next line reads the data.
    ASSERT_EQ(cfm[0].as<L2caGetInfoCfm>()->length, 4);
    EXPECT_EQ(cfm[0].as<L2caGetInfoCfm>()->data[0], 0x80);
    // The link was opened for this request alone and goes with its answer, without the clock
    // moving.
    EXPECT_EQ(of_type(dm(), DM_L2CAP_ACL_CLOSE_REQ).size(), 1u);
    EXPECT_EQ(l2capFindLinkByHandle(5), nullptr);
}

} // namespace
} // namespace l2test
