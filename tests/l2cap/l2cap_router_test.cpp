// The router: routes by PSM and by CID, their life, flattening for the
// connection manager, and what it frees.
#include "l2cap_rig.h"

#include "core/task_table.h"
#include "stack/l2cap/l2cap_lib.h"
#include "tests/log_capture.h"

namespace l2test {
namespace {

// Registers one PSM for each user, 1 for SDP and 3 for the connection manager, and drops the
// confirms so that tests see only what they cause.
class RouterTest : public L2capTest {
protected:
    void SetUp() override
    {
        L2capTest::SetUp();
        dm_ready(27, 8);
        register_psm(1, sdpQueue);
        register_psm(3, cmQueue);
        user();
    }
    // Posts straight to the router's queue, in the place of L2CAP's core, so the CIDs used need no
    // real channel.
    void up(void *p)
    {
        sched_post_message(l2capRouterQueue, CLASS_L2CAP, p);
        run();
    }
    // Serves as a probe: the indication names only a CID, so it reaches a user only while the
    // router holds a route for that CID.
    void config_ind(uint16_t cid)
    {
        auto *p = primNew<L2caConfigInd>(L2CA_CONFIG_IND);
        p->cid = cid;
        up(p);
    }
};

TEST_F(RouterTest, ConnectIndicationRoutesTheChannelToItsPsmUser)
{
    auto *ind = primNew<L2caConnectInd>(L2CA_CONNECT_IND);
    ind->cid = 0x41;
    ind->psm = 1;
    up(ind);
    config_ind(0x41);
    std::vector<Rec> got = user();
    ASSERT_EQ(got.size(), 2u);
    for (const Rec &r : got)
        EXPECT_EQ(r.queue, sdpQueue);
    // The test leaves this field alone; the router fills it in from the route.
    EXPECT_EQ(got[1].as<L2caConfigInd>()->queue, sdpQueue);
}

TEST_F(RouterTest, PendingKeepsTheRouteRefusalFreesIt)
{
    // Result 1 is pending, 2 a refusal. Both rounds use the same CID, so the second confirm also
    // ends the route that the first one left.
    for (uint16_t result : {1, 2}) {
        auto *cfm = primNew<L2caConnectCfm>(L2CA_CONNECT_CFM);
        cfm->cid = 0x42;
        cfm->psm = 3;
        cfm->result = result;
        up(cfm);
        config_ind(0x42);
        std::vector<Rec> got = user();
        // Pending: the confirm and the indication; refused: the confirm only.
        EXPECT_EQ(got.size(), result == 1 ? 2u : 1u) << result;
    }
}

TEST_F(RouterTest, DisconnectResponseAfterOwnRequestConfirmsFromTheRouter)
{
    auto *ind = primNew<L2caConnectInd>(L2CA_CONNECT_IND);
    ind->cid = 0x43;
    ind->psm = 3;
    up(ind);
    // Both sides disconnect at once: the user's own request is out when the peer's indication
    // arrives. The user answers the indication, and the router then supplies the confirm still
    // owed for the request.
    l2caSendDisconnectReq(0x43);
    run();
    auto *dind = primNew<L2caDisconnectInd>(L2CA_DISCONNECT_IND);
    dind->cid = 0x43;
    up(dind);
    l2caSendDisconnectRes(7, 0x43);
    run();
    std::vector<Rec> got = user();
    std::vector<Rec> cfm = of_type(got, L2CA_DISCONNECT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2caDisconnectCfm>()->cid, 0x43);
    EXPECT_EQ(cfm[0].as<L2caDisconnectCfm>()->result, 0);
    EXPECT_EQ(cfm[0].queue, cmQueue);
    // The route is gone with the response.
    config_ind(0x43);
    EXPECT_TRUE(user().empty());
}

TEST_F(RouterTest, DataForTheConnectionManagerArrivesFlat)
{
    for (QueueId who : {cmQueue, sdpQueue}) {
        uint16_t cid = who == cmQueue ? 0x44 : 0x45;
        auto *ind = primNew<L2caConnectInd>(L2CA_CONNECT_IND);
        ind->cid = cid;
        ind->psm = who == cmQueue ? 3 : 1;
        up(ind);
        user();
        MsgBlock *chain = nullptr;
        // Blocks of 2, 3 and 4 bytes make the 9. The high digit of a byte is its block and the low
        // digit its offset, so a lost or misplaced byte shows in the comparison.
        for (uint8_t i = 0; i < 3; i++) {
            MsgBlock *b = msgBlockNew((uint16_t)(i + 2));
            for (uint16_t k = 0; k < b->length; k++)
                b->data[k] = (uint8_t)(i * 16 + k);
            msgBlockAppend(&chain, b);
        }
        auto *d = primNew<L2caDataReadInd>(L2CA_DATAREAD_IND);
        d->cid = cid;
        d->length = 9;
        d->data = chain;
        up(d);
        std::vector<Rec> got = user();
        ASSERT_EQ(got.size(), 1u);
        auto *r = got[0].as<L2caDataReadInd>();
        EXPECT_EQ(r->length, 9);
        // The type behind data depends on the receiver: flat bytes for the connection manager, and
        // for SDP the chain, still in more than one block.
        if (who == cmQueue) {
            const uint8_t *flat = static_cast<const uint8_t *>(r->data);
            EXPECT_EQ(Bytes(flat, flat + 9), (Bytes{0, 1, 0x10, 0x11, 0x12, 0x20, 0x21, 0x22, 0x23}));
        } else {
            EXPECT_EQ(msgBlockChainLength(static_cast<MsgBlock *>(r->data)), 9);
            EXPECT_NE(static_cast<MsgBlock *>(r->data)->next, nullptr);
        }
    }
}

TEST_F(RouterTest, PingAndInformationAnswersAndUnroutedDataAreFreed)
{
    LogCapture log;
    auto *ping = primNew<L2caPingCfm>(L2CA_PING_CFM);
    // The buffer goes along with the primitive, so whoever drops the answer has both to free.
    ping->data = static_cast<uint8_t *>(sched_alloc(4));
    ping->length = 4;
    up(ping);
    auto *info = primNew<L2caGetInfoCfm>(L2CA_GETINFO_CFM);
    info->data = static_cast<uint8_t *>(sched_alloc(2));
    info->length = 2;
    up(info);
    auto *d = primNew<L2caDataReadInd>(L2CA_DATAREAD_IND);
    d->cid = 0x99;
    d->length = 5;
    d->data = msgBlockNew(5);
    up(d);
    EXPECT_TRUE(user().empty());
    // The two answers nobody takes are told in the log, data without route is not.
    EXPECT_EQ(log.count("route drops primitive"), 2);
    EXPECT_TRUE(log.has("route drops primitive 21"));
    EXPECT_TRUE(log.has("route drops primitive 23"));
}

TEST_F(RouterTest, ThirtyThirdPsmIsConfirmedByL2capButNotRouted)
{
    // Registers the 31 odd PSMs from 5 to 65. With the two from SetUp that makes 33, one more than
    // the router has routes for.
    for (uint16_t psm = 5; psm < 5 + 2 * 31; psm += 2)
        register_psm(psm, sdpQueue);
    // 32 routes less the two from SetUp leave 30 confirms; the one for PSM 65 reaches nobody.
    EXPECT_EQ(of_type(user(), L2CA_REGISTER_CFM).size(), 30u);
    register_psm(0x1001, sdpQueue);
    EXPECT_TRUE(user().empty());
    // L2CAP keeps its own registration, which stands although the router has no route to deliver
    // the confirm.
    EXPECT_NE(l2capFindRegistration(0x1001), nullptr);
}

} // namespace
} // namespace l2test
