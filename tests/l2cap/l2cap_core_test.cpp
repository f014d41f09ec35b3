// L2CAP's shared state: CID allocation, registration confirms, buffer
// shares with completed packets, and host flow control.
#include "l2cap_rig.h"

#include "core/task_table.h"
#include "stack/dm/dm_prim.h"
#include "stack/l2cap/l2cap_lib.h"

namespace l2test {
namespace {

const BdAddr kA = addr(0x111111);
const BdAddr kB = addr(0x222222);

// A link without channels closes as soon as credits come back; these links
// keep one so that their shares can be watched.
L2capLink *kept_link(uint16_t handle)
{
    L2capLink *link = l2capFindLinkByHandle(handle);
    if (link && !link->channels)
        l2capChannelNew(link, cmQueue, 3);
    return link;
}

TEST_F(L2capTest, CidsStartAt0x40IncreaseSkipUsedAndWrap)
{
    dm_ready(27, 8);
    incoming_link(kA, 1);
    incoming_link(kB, 2);
    L2capLink *a = l2capFindLinkByHandle(1);
    L2capLink *b = l2capFindLinkByHandle(2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(l2capChannelNew(a, cmQueue, 3)->localCid, 0x0040);
    EXPECT_EQ(l2capChannelNew(b, cmQueue, 3)->localCid, 0x0041);
    // A candidate in use on any link is skipped.
    l2capPool.nextCid = 0x0040;
    EXPECT_EQ(l2capChannelNew(b, cmQueue, 3)->localCid, 0x0042);
    l2capPool.nextCid = 0xFFFF;
    EXPECT_EQ(l2capChannelNew(a, cmQueue, 3)->localCid, 0xFFFF);
    EXPECT_EQ(l2capChannelNew(a, cmQueue, 3)->localCid, 0x0043);
}

TEST_F(L2capTest, RegistrationsAreConfirmedOnceTheDmIsReady)
{
    register_psm(1, sdpQueue);
    register_psm(3, cmQueue);
    EXPECT_TRUE(user().empty());
    dm_ready(27, 8);
    std::vector<Rec> got = user();
    ASSERT_EQ(got.size(), 2u);
    // Newest registration first, each to its own user.
    EXPECT_EQ(got[0].as<L2caRegisterCfm>()->psm, 3);
    EXPECT_EQ(got[0].queue, cmQueue);
    EXPECT_EQ(got[1].as<L2caRegisterCfm>()->psm, 1);
    EXPECT_EQ(got[1].queue, sdpQueue);
    dm_ready(27, 8);
    EXPECT_TRUE(user().empty());
    register_psm(0x19, cmQueue);
    got = user();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].as<L2caRegisterCfm>()->psm, 0x19);
}

TEST_F(L2capTest, ConnectBeforeTheDmIsReadyFails)
{
    register_psm(3, cmQueue);
    // The answer is routed by the PSM it names: the remote one here.
    register_psm(0x19, cmQueue);
    l2caSendConnectReq(&kA, 3, 0x19);
    run();
    std::vector<Rec> cfm = of_type(user(), L2CA_CONNECT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2caConnectCfm>()->result, L2CA_RESULT_NOT_READY);
    EXPECT_EQ(cfm[0].as<L2caConnectCfm>()->cid, 0);
    EXPECT_EQ(cfm[0].as<L2caConnectCfm>()->psm, 0x19);
}

TEST_F(L2capTest, BuffersAreSharedBetweenConnectedLinks)
{
    dm_ready(27, 8);
    incoming_link(kA, 1);
    L2capLink *a = kept_link(1);
    EXPECT_EQ(a->quota, 8);
    EXPECT_EQ(a->credits, 8);
    incoming_link(kB, 2);
    L2capLink *b = l2capFindLinkByHandle(2);
    EXPECT_EQ(a->quota, 4);
    EXPECT_EQ(a->credits, 4);
    EXPECT_EQ(b->quota, 4);
    EXPECT_EQ(b->credits, 4);
    EXPECT_EQ(l2capPool.freeCredits, 0);

    auto *closed = static_cast<DmL2capAclClosedInd *>(sched_zalloc(sizeof(DmL2capAclClosedInd)));
    closed->type = DM_L2CAP_ACL_CLOSED_IND;
    closed->handle = 2;
    closed->reason = 0x13;
    post_dm(closed);
    EXPECT_EQ(l2capFindLinkByHandle(2), nullptr);
    EXPECT_EQ(a->quota, 8);
    EXPECT_EQ(l2capPool.connectedLinks, 1);
    // The credits that came back fill the remaining link when packets complete.
    completed(0x0999, 0);
    EXPECT_EQ(a->credits, 8);
    EXPECT_EQ(l2capPool.freeCredits, 0);
}

TEST_F(L2capTest, LinkLeavingWithNothingLentGivesItsShareBack)
{
    dm_ready(27, 8);
    incoming_link(kA, 1);
    L2capLink *a = kept_link(1);
    // Every buffer is in the controller for link A.
    a->inFlight = 8;
    a->credits = 0;
    incoming_link(kB, 2);
    L2capLink *b = l2capFindLinkByHandle(2);
    EXPECT_EQ(b->credits, 0);
    EXPECT_EQ(b->inFlight, 0);
    auto *closed = static_cast<DmL2capAclClosedInd *>(sched_zalloc(sizeof(DmL2capAclClosedInd)));
    closed->type = DM_L2CAP_ACL_CLOSED_IND;
    closed->handle = 2;
    post_dm(closed);
    EXPECT_EQ(l2capPool.connectedLinks, 1);
    EXPECT_EQ(a->quota, 8);
    completed(1, 8);
    EXPECT_EQ(a->credits, 8);
    EXPECT_EQ(a->inFlight, 0);
}

TEST_F(L2capTest, SurplusOfAnUnknownHandleGoesToTheOtherLinks)
{
    dm_ready(27, 8);
    incoming_link(kA, 1);
    incoming_link(kB, 2);
    L2capLink *a = kept_link(1);
    L2capLink *b = kept_link(2);
    a->credits = 1;
    b->credits = 2;
    completed(0x0077, 3);
    // Offered in list order (newest link first), each up to its quota.
    EXPECT_EQ(b->credits, 4);
    EXPECT_EQ(a->credits, 2);
    EXPECT_EQ(l2capPool.freeCredits, 0);
    completed(0x0077, 5);
    EXPECT_EQ(a->credits, 4);
    EXPECT_EQ(l2capPool.freeCredits, 3);
}

TEST_F(L2capTest, HostFlowReportsOnceMoreThan24PacketsWereDelivered)
{
    dm_ready(27, 8);
    incoming_link(kA, 1);
    auto *on = static_cast<DmL2capHostFlowInd *>(sched_zalloc(sizeof(DmL2capHostFlowInd)));
    on->type = DM_L2CAP_HOST_FLOW_IND;
    on->value = 1;
    post_dm(on);
    dm();
    Bytes echo{0x08, 0x01, 0x00, 0x00};
    for (int i = 0; i < 22; i++)
        signal_in(1, echo);
    // A packet for no channel is dropped but still counted.
    acl_in(0x2001, frame(0x0077, {1, 2, 3}));
    EXPECT_TRUE(of_type(dm(), DM_HOST_NUM_COMPLETED_PACKETS_REQ).empty());
    signal_in(1, echo);
    EXPECT_TRUE(of_type(dm(), DM_HOST_NUM_COMPLETED_PACKETS_REQ).empty());
    signal_in(1, echo);
    std::vector<Rec> rep = of_type(dm(), DM_HOST_NUM_COMPLETED_PACKETS_REQ);
    ASSERT_EQ(rep.size(), 1u);
    auto *req = rep[0].as<DmHostNumCompletedPacketsReq>();
    EXPECT_EQ(req->hdr.opcode, 0x0C35);
    ASSERT_EQ(req->count, 1);
    EXPECT_EQ(req->blocks[0][0].handle, 1);
    EXPECT_EQ(req->blocks[0][0].completed, 25);
    EXPECT_EQ(l2capPool.toReport, 0);
    signal_in(1, echo);
    EXPECT_TRUE(of_type(dm(), DM_HOST_NUM_COMPLETED_PACKETS_REQ).empty());
}

} // namespace
} // namespace l2test
