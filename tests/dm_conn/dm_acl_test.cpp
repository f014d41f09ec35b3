// ACL links of the device manager, driven with raw controller events: the
// phone pages and the head unit pages, the second phone, disconnection and
// link loss, closing a sniffing link, mode and role requests, the remote
// host features, and a release requested from another thread.
#include "dm_conn_rig.h"

#include <thread>

#include "core/task_table.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm.h"
#include "stack/l2cap/l2cap_core.h"

namespace dmconn {
namespace {

using dmtest::addr;
using dmtest::wire;

const BdAddr kPhoneA = addr(0x112233);
const BdAddr kPhoneB = addr(0x445566);

// Adds nothing to the rig; it gives these tests a suite name of their own.
class DmAclTest : public DmConnTest {};

TEST_F(DmAclTest, PhonePagesIsAcceptedAsSlaveAndReportedWithItsClassAfterPageOneIsRead)
{
    // With flags 0 the link is reported by DM_ACL_OPENED_IND, which carries the class of device
    // checked below. Tests that leave the rig's flags alone get DM_ACL_CONNECTED_IND instead.
    dmSendConfigFlagsReq(0);
    run();
    dm_ups();

    conn_request(kPhoneA, 1);
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0409);
    EXPECT_EQ(c[0].addr(), wire(kPhoneA));
    EXPECT_EQ(c[0].u8(6), 1);   // remain slave
    command_status(0x0409, 0);

    conn_complete(0, 0x0041, kPhoneA);
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), DM_ACL_OPENED_IND);
    const DmAclOpenedInd *ind = u[0].as<DmAclOpenedInd>();
    EXPECT_TRUE(deviceAddrEqual(&ind->addr, &kPhoneA));
    EXPECT_EQ(ind->incoming, 1);
    EXPECT_EQ(ind->cod, kPhoneCod);
    EXPECT_EQ(ind->status, 0);
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x041C);
    EXPECT_EQ(c[0].u16(0), 0x0041);
    EXPECT_EQ(c[0].u8(2), 1);   // page 1

    // Bit 0 of the first page-1 feature byte says that the remote host supports Secure Simple
    // Pairing, so 0x01 must set both flags checked below.
    command_status(0x041C, 0);
    ext_features(0, 0x0041, 1, 0x01);
    // The page-1 answer is the ACL side's own: nothing goes up.
    EXPECT_TRUE(dm_ups().empty());
    const DmAclRecord *acl = dmAclFindConnected(&kPhoneA);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->state, DM_ACL_CONNECTED);
    EXPECT_EQ(acl->flags & (DM_ACL_F_HOST_FEATURES_KNOWN | DM_ACL_F_REMOTE_SSP),
              DM_ACL_F_HOST_FEATURES_KNOWN | DM_ACL_F_REMOTE_SSP);
}

TEST_F(DmAclTest, SecondPhoneIsAskedToLetTheHeadUnitBeMasterAndItsRoleChangeGoesUp)
{
    // The first link decides the role asked for on the second: with no other link up the head unit
    // accepts as slave (1), with phone A connected it asks for master (0).
    phone_pages(kPhoneA, 0x0041);
    cmds();
    dm_ups();

    conn_request(kPhoneB, 1);
    std::vector<Cmd> c = cmds_with(0x0409);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr(), wire(kPhoneB));
    EXPECT_EQ(c[0].u8(6), 0);   // become master
    command_status(0x0409, 0);
    // The role change comes before the Connection Complete, so its indication is expected first
    // and the record has to exist before the link has a handle.
    role_change(0, kPhoneB, 0);
    conn_complete(0, 0x0042, kPhoneB);

    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 2u);
    ASSERT_EQ(u[0].type(), DM_ROLE_CHANGE_IND);
    EXPECT_EQ(u[0].as<DmRoleChangeInd>()->status, 0);
    EXPECT_EQ(u[0].as<DmRoleChangeInd>()->role, 0);
    EXPECT_TRUE(deviceAddrEqual(&u[0].as<DmRoleChangeInd>()->addr, &kPhoneB));
    EXPECT_EQ(u[1].type(), DM_ACL_CONNECTED_IND);
    EXPECT_EQ(dmAclFindConnected(&kPhoneB)->flags & DM_ACL_F_SLAVE, 0);
}

TEST_F(DmAclTest, DefaultPolicyFlagKeepsTheSecondPhoneMaster)
{
    dmDefaultLinkPolicy = 0x8000;   // incoming: do not ask for master
    phone_pages(kPhoneA, 0x0041);
    cmds();
    // The same request as in the test before, with phone A connected, but bit 15 of the low half
    // now keeps the role byte at 1.
    conn_request(kPhoneB, 1);
    std::vector<Cmd> c = cmds_with(0x0409);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].u8(6), 1);
}

// Remote disconnection and link loss, with both reporting styles.
TEST_F(DmAclTest, DisconnectionIsReportedWithItsReasonToTheUserAndL2cap)
{
    struct Case {
        uint32_t flags;
        uint8_t reason;
        PrimType type;
    } cases[] = {
        {1, 0x13, DM_ACL_DISCONNECTED_IND},
        {1, 0x08, DM_ACL_DISCONNECTED_IND},
        {0, 0x13, DM_ACL_CLOSED_IND},
    };
    // Points the messages meant for L2CAP at the recording queue, where l2cap_ups() can read them.
    dmL2capQueue = dmtest::g_l2capQueue;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reason);
        // The flags select the reporting style. The first and last rows share reason 0x13, so the
        // primitive's type is all that differs between them.
        dmConfigFlags = k.flags;
        phone_pages(kPhoneA, 0x0041);
        cmds();
        dm_ups();
        l2cap_ups();
        disconn_complete(0, 0x0041, k.reason);
        std::vector<Up> u = dm_ups();
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].type(), k.type);
        // The same cast serves both indication types, so the test relies on
        // DM_ACL_DISCONNECTED_IND and DM_ACL_CLOSED_IND keeping address and reason at the same
        // place.
        EXPECT_EQ(u[0].as<DmAclClosedInd>()->reason, k.reason);
        EXPECT_TRUE(deviceAddrEqual(&u[0].as<DmAclClosedInd>()->addr, &kPhoneA));
        std::vector<Up> l = l2cap_ups();
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].type(), DM_L2CAP_ACL_CLOSED_IND);
        EXPECT_EQ(l[0].as<DmL2capAclClosedInd>()->handle, 0x0041);
        EXPECT_EQ(l[0].as<DmL2capAclClosedInd>()->reason, k.reason);
        // Nobody held the phone's link: its record is gone.
        EXPECT_EQ(dmAclFindByAddr(&kPhoneA), nullptr);
    }
}

TEST_F(DmAclTest, HeadUnitPagesOnceForTwoUsersWithThePacketTypesOfTheControllerAndNoCacheEntry)
{
    dmCtrl.packetTypes = 0x0CF8;   // no 5-slot packets
    dmL2capQueue = dmtest::g_l2capQueue;
    dmSendAclOpenReq(&kPhoneA);
    run();
    // L2CAP's request is built by hand and posted while the page for the first user is still
    // unanswered. The second user must join that page and not start another one.
    DmL2capAclOpenReq *l2 = static_cast<DmL2capAclOpenReq *>(sched_zalloc(sizeof(DmL2capAclOpenReq)));
    l2->type = DM_L2CAP_ACL_OPEN_REQ;
    l2->addr = kPhoneA;
    sched_post_message(dmAclQueue, CLASS_DM, l2);
    run();

    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].opcode, 0x0405);
    EXPECT_EQ(c[0].addr(), wire(kPhoneA));
    // 0x0CF8 & 0xCC18 = 0x0C18: the mask drops 0x00E0 from the local set, and 0xC000 is absent
    // because the controller does not offer it.
    EXPECT_EQ(c[0].u16(6), 0x0C18);   // local set & 0xCC18
    EXPECT_EQ(c[0].u8(8), 2);         // page-scan repetition mode
    EXPECT_EQ(c[0].u8(9), 0);         // page-scan mode
    EXPECT_EQ(c[0].u16(10), 0);       // clock offset
    EXPECT_EQ(c[0].u8(12), 1);        // role switch allowed

    command_status(0x0405, 0);
    // The connection itself is reported at once, but neither user gets its open confirmation yet;
    // both wait for the page-1 answer below.
    conn_complete(0, 0x0043, kPhoneA);
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), DM_ACL_CONNECTED_IND);
    EXPECT_EQ(u[0].as<DmAclOpenedInd>()->incoming, 0);
    // The users are answered once the remote host features are known.
    EXPECT_TRUE(l2cap_ups().empty());
    command_status(0x041C, 0);
    ext_features(0, 0x0043, 1, 0x01);
    u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), DM_ACL_OPEN_CFM);
    EXPECT_EQ(u[0].as<DmAclOpenCfm>()->success, 1);
    std::vector<Up> l = l2cap_ups();
    ASSERT_EQ(l.size(), 1u);
    ASSERT_EQ(l[0].type(), DM_L2CAP_ACL_OPEN_CFM);
    EXPECT_EQ(l[0].as<DmL2capAclOpenCfm>()->status, 0);
    EXPECT_EQ(l[0].as<DmL2capAclOpenCfm>()->handle, 0x0043);
    // Covers everything sent since the first check: the second user's request has not led to a
    // late second page.
    EXPECT_TRUE(cmds_with(0x0405).empty());

    // L2CAP lets go: the connection manager still holds the link.
    DmL2capAclCloseReq *cl = static_cast<DmL2capAclCloseReq *>(sched_zalloc(sizeof(DmL2capAclCloseReq)));
    cl->type = DM_L2CAP_ACL_CLOSE_REQ;
    cl->handle = 0x0043;
    cl->reason = 0x13;
    sched_post_message(dmAclQueue, CLASS_DM, cl);
    run();
    // L2CAP's release clears just its own hold. A Disconnect here would take the link away from
    // the connection manager.
    EXPECT_TRUE(cmds_with(0x0406).empty());
    // The last user lets go.
    dmSendAclCloseReq(&kPhoneA);
    run();
    c = cmds_with(0x0406);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].u16(0), 0x0043);
    // The connection manager's close request carries no reason of its own; the Disconnect goes out
    // with 0x13.
    EXPECT_EQ(c[0].u8(2), 0x13);
}

TEST_F(DmAclTest, OpenOfAConnectedLinkIsAnsweredAtOnce)
{
    // This already makes the connection manager a user of the link, so the request below is a
    // repeated open by the same user.
    head_unit_pages(kPhoneA, 0x0043);
    cmds();
    dm_ups();
    dmSendAclOpenReq(&kPhoneA);
    // The link is up and its host features are known, so there is nothing to wait for: the
    // confirmation comes without any command to the controller.
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), DM_ACL_OPEN_CFM);
    EXPECT_TRUE(cmds().empty());
}

TEST_F(DmAclTest, CachedClockOffsetGoesWithItsUsableFlagInBit15)
{
    // The page-scan mode comes first and the repetition mode second: 1 is expected in byte 9 of
    // Create Connection and 0 in byte 8.
    dmSendWriteCachedPageModeReq(&kPhoneA, 1, 0);
    dmSendWriteCachedClockOffsetReq(&kPhoneA, 0x1234);
    run();
    dm_ups();
    dmSendAclOpenReq(&kPhoneA);
    run();
    std::vector<Cmd> c = cmds_with(0x0405);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].u8(8), 0);
    EXPECT_EQ(c[0].u8(9), 1);
    // 0x1234 | 0x8000 = 0x9234. Without a cache entry the field is 0, so bit 15 tells the
    // controller that the offset is valid.
    EXPECT_EQ(c[0].u16(10), 0x9234);
}

TEST_F(DmAclTest, FailedPagingAnswersTheUserAndForgetsTheLink)
{
    dmSendAclOpenReq(&kPhoneA);
    run();
    cmds();
    command_status(0x0405, 0);
    conn_complete(0x04, 0x0000, kPhoneA);   // page timeout
    std::vector<Up> u = dm_ups();
    // A failed page also produces the connected indication, this time with the error as its
    // status, so a receiver has to check the status before it takes the link as up. The user's own
    // confirmation follows it.
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].type(), DM_ACL_CONNECTED_IND);
    EXPECT_EQ(u[0].as<DmAclOpenedInd>()->status, 0x04);
    EXPECT_EQ(u[1].type(), DM_ACL_OPEN_CFM);
    EXPECT_EQ(u[1].as<DmAclOpenCfm>()->success, 0);
    EXPECT_EQ(dmAclFindByAddr(&kPhoneA), nullptr);
}

TEST_F(DmAclTest, IncomingRequestWhilePagingIsRejected0x38AndFromAConnectedPhone0x0D)
{
    phone_pages(kPhoneA, 0x0041);
    cmds();
    // Phone A asks again although its link is still connected; the request is rejected with 0x0D
    // instead of replacing the record.
    conn_request(kPhoneA, 1);
    std::vector<Cmd> c = cmds_with(0x040A);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].u8(6), 0x0D);
    command_status(0x040A, 0);

    dmSendAclOpenReq(&kPhoneB);
    run();
    cmds();
    command_status(0x0405, 0);
    // A third device with no link of its own: what gets it rejected with 0x38 is the page to phone
    // B that is still under way.
    const BdAddr third = addr(0x778899);
    conn_request(third, 1);
    c = cmds_with(0x040A);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr(), wire(third));
    EXPECT_EQ(c[0].u8(6), 0x38);
}

TEST_F(DmAclTest, ReleasedSniffingLinkLeavesSniffFirstThenDisconnects)
{
    head_unit_pages(kPhoneA, 0x0043);
    cmds();
    dm_ups();

    // The maximum interval comes before the minimum here, in the same order as in the Sniff Mode
    // command.
    dmSendSniffModeReq(&kPhoneA, 800, 400, 4, 1);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].opcode, 0x0803);
    EXPECT_EQ(c[0].u16(0), 0x0043);
    EXPECT_EQ(c[0].u16(2), 800);
    EXPECT_EQ(c[0].u16(4), 400);
    command_status(0x0803, 0);
    // Command Status just says that the command was taken. The Mode Change event brings the new
    // mode and interval that the user is told.
    mode_change(0, 0x0043, DM_MODE_SNIFF, 800);
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), DM_MODE_CHANGE_IND);
    EXPECT_EQ(u[0].as<DmModeChangeInd>()->status, 0);
    EXPECT_EQ(u[0].as<DmModeChangeInd>()->mode, DM_MODE_SNIFF);
    EXPECT_EQ(u[0].as<DmModeChangeInd>()->interval, 800);

    // The release must not send a Disconnect while the link sniffs. It sends Exit Sniff Mode
    // alone, and the Mode Change back to active is what sets off the Disconnect.
    dmSendAclCloseReq(&kPhoneA);
    run();
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0804);
    EXPECT_EQ(c[0].u16(0), 0x0043);
    command_status(0x0804, 0);
    mode_change(0, 0x0043, DM_MODE_ACTIVE, 0);
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0406);
    EXPECT_EQ(c[0].u16(0), 0x0043);
    EXPECT_EQ(c[0].u8(2), 0x13);
}

TEST_F(DmAclTest, ModeRequestWhileAModeChangeIsUnderWayIsRefusedWithTheCurrentMode)
{
    head_unit_pages(kPhoneA, 0x0043);
    cmds();
    dm_ups();
    // Both requests are queued before anything runs, so the second meets the first while its Sniff
    // Mode command is unanswered. One command goes out, and the one indication belongs to the
    // refused request.
    dmSendSniffModeReq(&kPhoneA, 800, 400, 4, 1);
    dmSendExitSniffModeReq(&kPhoneA);
    run();
    EXPECT_EQ(cmds().size(), 1u);
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), DM_MODE_CHANGE_IND);
    EXPECT_EQ(u[0].as<DmModeChangeInd>()->status, 0x0C);
    // No Mode Change event has arrived, so the current mode is still active and not the sniff mode
    // that was asked for.
    EXPECT_EQ(u[0].as<DmModeChangeInd>()->mode, DM_MODE_ACTIVE);
}

TEST_F(DmAclTest, SwitchRoleIsSentByTheEngineAndItsRoleChangeGoesUp)
{
    phone_pages(kPhoneA, 0x0041);
    cmds();
    dm_ups();
    // Role 0 is master. The phone paged and was accepted with the head unit as slave, so this is a
    // real change of role.
    dmSendSwitchRoleReq(&kPhoneA, 0);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].opcode, 0x080B);
    EXPECT_EQ(c[0].addr(), wire(kPhoneA));
    EXPECT_EQ(c[0].u8(6), 0);
    command_status(0x080B, 0);
    // The slave flag follows this event and not the request, so the record changes when the
    // controller reports the new role.
    role_change(0, kPhoneA, 0);
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), DM_ROLE_CHANGE_IND);
    EXPECT_EQ(u[0].as<DmRoleChangeInd>()->role, 0);
    EXPECT_EQ(dmAclFindConnected(&kPhoneA)->flags & DM_ACL_F_SLAVE, 0);

    // Without a link there is no command to send; the request is still answered, with status 0x02
    // (unknown connection identifier).
    const BdAddr stranger = addr(0x999999);
    dmSendSwitchRoleReq(&stranger, 0);
    u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmRoleChangeInd>()->status, 0x02);
}

// Page 1 of the remote features: the host features count as known whatever
// the answer; SSP only from a successful answer with host bit 0.
TEST_F(DmAclTest, PageOneMarksSspOnlyFromASuccessfulAnswerWithHostBit0)
{
    // 0x0E has other bits set but not bit 0, so it must not count as SSP. The row with status 0x1A
    // and 0x01 shows that the feature byte is ignored when the read failed.
    struct Case {
        uint8_t status;
        uint8_t feat0;
        uint16_t flags;
    } cases[] = {
        {0x00, 0x01, DM_ACL_F_HOST_FEATURES_KNOWN | DM_ACL_F_REMOTE_SSP},
        {0x00, 0x00, DM_ACL_F_HOST_FEATURES_KNOWN},
        {0x00, 0x0E, DM_ACL_F_HOST_FEATURES_KNOWN},
        {0x1A, 0x01, DM_ACL_F_HOST_FEATURES_KNOWN},
        {0x1A, 0x00, DM_ACL_F_HOST_FEATURES_KNOWN},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "status " << (int)k.status << " feat0 " << (int)k.feat0);
        // The steps are written out because phone_pages() answers the feature read with success
        // and 0x01, while each row needs its own answer.
        conn_request(kPhoneA, 1);
        command_status(0x0409, 0);
        conn_complete(0, 0x0041, kPhoneA);
        command_status(0x041C, 0);
        ext_features(k.status, 0x0041, 1, k.feat0);
        const DmAclRecord *acl = dmAclFindConnected(&kPhoneA);
        ASSERT_NE(acl, nullptr);
        EXPECT_EQ(acl->flags & (DM_ACL_F_HOST_FEATURES_KNOWN | DM_ACL_F_REMOTE_SSP), k.flags);
        // An error answer has to end the wait too, otherwise the link would stay half set up and
        // its users would get no confirmation.
        EXPECT_EQ(acl->state & DM_ACL_WAIT_HOST_FEATURES, 0);
        // No DmReadRemoteExtFeaturesCfm: the answer belonged to the ACL side.
        for (const Up &u : dm_ups())
            EXPECT_NE(u.type(), DM_READ_REMOTE_EXT_FEATURES_CFM);
        // Closing the link drops its record, so the next row starts without an SSP flag left over
        // from this one.
        disconn_complete(0, 0x0041, 0x13);
        cmds();
        dm_ups();
    }
}

TEST_F(DmAclTest, VersionLevel1FinishesTheLinkWithoutReadingPageOne)
{
    // At this level no page-1 read is sent, so the open confirmation cannot wait for its answer
    // and must follow the Connection Complete directly.
    BT_Version = 1;
    dmSendAclOpenReq(&kPhoneA);
    run();
    cmds();
    command_status(0x0405, 0);
    conn_complete(0, 0x0043, kPhoneA);
    EXPECT_TRUE(cmds_with(0x041C).empty());
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[1].type(), DM_ACL_OPEN_CFM);
}

// The device-management application closes a link from a command thread:
// nothing of the ACL side is touched there; task 0 does the release.
TEST_F(DmAclTest, ForceCloseFromAnotherThreadIsPostedAndReleasesInTask0)
{
    head_unit_pages(kPhoneA, 0x0043);
    cmds();
    dm_ups();
    std::thread t([] { dm_acl_force_close(&kPhoneA, 0x13); });
    // The thread has ended but run() has not been called yet, so the record must still show the
    // connection manager as user. A release done directly in the calling thread would show up in
    // these checks.
    t.join();
    const DmAclRecord *acl = dmAclFindConnected(&kPhoneA);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->users, DM_ACL_USER_CM);
    EXPECT_EQ(acl->policyIndex, DM_ACL_POLICY_DEFAULT);
    // Here the posted release is handled on the test's own thread, and the Disconnect with the
    // caller's reason goes out.
    run();
    std::vector<Cmd> c = cmds_with(0x0406);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].u16(0), 0x0043);
    EXPECT_EQ(c[0].u8(2), 0x13);
}

TEST_F(DmAclTest, DetachRequestClosesForEveryUserWithItsReason)
{
    head_unit_pages(kPhoneA, 0x0043);
    cmds();
    // Unlike the close request, which lets go for one user and has no reason argument, this one
    // passes 0x15 on to the Disconnect.
    dmSendAclDetachReq(&kPhoneA, 0x15);
    run();
    std::vector<Cmd> c = cmds_with(0x0406);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].u8(2), 0x15);
}

// An incoming link becomes L2CAP's with its first data: L2CAP's DM side is
// handed the opened indication before the packet.
TEST_F(DmAclTest, FirstDataOfAnIncomingLinkMakesL2capItsUser)
{
    phone_pages(kPhoneA, 0x0041);
    cmds();
    // A link opened by the phone has no user at first; being connected does not make anybody hold
    // it.
    EXPECT_EQ(dmAclFindConnected(&kPhoneA)->users, 0);
    dmAclActivity(0x0041);
    EXPECT_EQ(dmAclFindConnected(&kPhoneA)->users, DM_ACL_USER_L2CAP);
    // L2CAP holds the link before its first data arrives.
    L2capLink *link = l2capFindLinkByHandle(0x0041);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(deviceAddrEqual(&link->addr, &kPhoneA));
    // The link was created in L2CAP's own state, so it is freed here and does not stay behind for
    // later tests.
    l2capFreeAll();
}

} // namespace
} // namespace dmconn

namespace dmconn {
namespace {

const BdAddr kPhoneC = dmtest::addr(0x121212);

// A missing key on an outgoing link is retried once with key type 254 when
// the security manager's configuration asks for it.
TEST_F(DmAclTest, MissingKeyOnAnOutgoingLinkIsRetriedOnce)
{
    // This is global state of the security manager; the last line of the test clears it again.
    dmSm.sspFlags |= DM_SSP_RETRY_MISSING_KEY;
    dmSendAclOpenReq(&kPhoneC);
    run();
    ASSERT_EQ(cmds_with(0x0405).size(), 1u);
    // The stored combination key was taken during the set-up; the phone has lost its copy.
    dmAclFindByAddr(&kPhoneC)->keyType = 0;
    command_status(0x0405, 0);
    // 0x06 means PIN or key missing. With a stored key in use and the retry flag set, the failure
    // leads to a second Create Connection and is kept from the user.
    conn_complete(0x06, 0x0000, kPhoneC);
    std::vector<Cmd> c = cmds_with(0x0405);
    ASSERT_EQ(c.size(), 1u);
    const DmAclRecord *acl = dmAclFindByAddr(&kPhoneC);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->keyType, DM_KEY_NONE);
    // This flag limits the retry to one: when the same error comes again below, the link is
    // already marked and the failure goes to the user.
    EXPECT_TRUE(acl->flags & DM_ACL_F_RECREATED);
    EXPECT_TRUE(dm_ups().empty());
    command_status(0x0405, 0);
    conn_complete(0x06, 0x0000, kPhoneC);
    EXPECT_TRUE(cmds_with(0x0405).empty());
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[1].type(), DM_ACL_OPEN_CFM);
    EXPECT_EQ(u[1].as<DmAclOpenCfm>()->success, 0);
    dmSm.sspFlags = 0;
}

// A user that opens a link while it is being disconnected gets it back.
TEST_F(DmAclTest, OpenDuringDisconnectPagesAgainAfterTheDisconnection)
{
    head_unit_pages(kPhoneC, 0x0044);
    cmds();
    dmSendAclCloseReq(&kPhoneC);
    run();
    ASSERT_EQ(cmds_with(0x0406).size(), 1u);
    // The Disconnect is accepted but not complete, so the open request below meets a link that is
    // still going down.
    command_status(0x0406, 0);
    dmSendAclOpenReq(&kPhoneC);
    run();
    dm_ups();
    // The old link has to end before the phone can be paged again; the Create Connection is looked
    // for after this event.
    disconn_complete(0, 0x0044, 0x16);
    std::vector<Cmd> c = cmds_with(0x0405);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr(), wire(kPhoneC));
}

TEST_F(DmAclTest, CreateConnectionCancelIsAnsweredOnceTheLinkIsNoLongerBeingCreated)
{
    dmSendAclOpenReq(&kPhoneC);
    run();
    cmds();
    command_status(0x0405, 0);
    dmSendCreateConnectionCancelReq(&kPhoneC);
    run();
    ASSERT_EQ(cmds_with(0x0408).size(), 1u);
    // Return parameters of the cancel command: the status, then the device address, which is how
    // the answer is matched to its link.
    Bytes ret = {0x00};
    for (uint8_t b : wire(kPhoneC))
        ret.push_back(b);
    // A successful cancel does not end the attempt by itself. The link is still being created
    // until its Connection Complete arrives, so the user gets no confirmation yet.
    command_complete(0x0408, ret);
    EXPECT_TRUE(dm_ups().empty());   // still being created
    conn_complete(0x02, 0x0000, kPhoneC);
    dm_ups();
    dmSendCreateConnectionCancelReq(&kPhoneC);
    run();
    cmds();
    // The second cancel finds no link being created, so its answer goes up at once with the
    // controller's status 0x0B.
    Bytes late = {0x0B};
    for (uint8_t b : wire(kPhoneC))
        late.push_back(b);
    command_complete(0x0408, late);
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), DM_CREATE_CONNECTION_CANCEL_CFM);
    EXPECT_EQ(u[0].as<DmCreateConnectionCancelCfm>()->status, 0x0B);
}

// Init and a successful Reset report every link closed to L2CAP (0x16).
TEST_F(DmAclTest, ResetReportsEveryLinkClosedToL2cap)
{
    dmL2capQueue = dmtest::g_l2capQueue;
    phone_pages(kPhoneA, 0x0041);
    cmds();
    l2cap_ups();
    // Called directly, with no event from the controller. The phone's link has no user, yet L2CAP
    // must still hear that its handle is gone.
    dmAclReset();
    std::vector<Up> l = l2cap_ups();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].type(), DM_L2CAP_ACL_CLOSED_IND);
    EXPECT_EQ(l[0].as<DmL2capAclClosedInd>()->handle, 0x0041);
    EXPECT_EQ(l[0].as<DmL2capAclClosedInd>()->reason, 0x16);
    EXPECT_EQ(dmAclList, nullptr);
}

} // namespace
} // namespace dmconn

namespace dmconn {
namespace {

// A Role Change arrives before the Connection Complete of a link accepted
// as master: the role is kept, nothing is sent for a link without handle.
TEST_F(DmAclTest, RoleChangeBeforeConnectionCompleteIsRecorded)
{
    phone_pages(kPhoneA, 0x0041);
    cmds();
    // Phone A is already connected, so this request is accepted with a wish to be master; the role
    // change below reports slave instead.
    conn_request(kPhoneB, 1);
    cmds();
    command_status(0x0409, 0);
    dm_ups();
    role_change(0, kPhoneB, 1);
    // The link has no handle until its Connection Complete, so a Disconnect could not name it and
    // none may be sent.
    dmSendAclDetachReq(&kPhoneB, 0x13);
    run();
    EXPECT_TRUE(cmds().empty());
    EXPECT_EQ(dmAclFindByAddr(&kPhoneB)->flags & DM_ACL_F_SLAVE, DM_ACL_F_SLAVE);
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), DM_ROLE_CHANGE_IND);
}

} // namespace
} // namespace dmconn

namespace dmconn {
namespace {

// The default link policy of the link's direction is written at connection
// (bits 0-14; nothing when 0; bit 15 is a flag, never written).
TEST_F(DmAclTest, DefaultLinkPolicyOfTheDirectionIsWrittenAtConnection)
{
    // The low half of the policy is for incoming links, the high half for outgoing ones.
    // 0x80070005 outgoing gives 0x8007, and without bit 15 that is 0x0007. 0x00058000 incoming
    // gives 0x8000, which leaves 0 and so writes nothing, whatever the high half holds.
    struct Case {
        uint32_t policy;
        bool incoming;
        int settings;   // -1: nothing written
    } cases[] = {
        {0x00000005, true, 0x0005},
        {0x80070005, false, 0x0007},
        {0x00058000, true, -1},
        {0x00000005, false, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.policy << " incoming " << k.incoming);
        // Has to be set before the link comes up, because the policy is written as part of the
        // connection.
        dmDefaultLinkPolicy = k.policy;
        if (k.incoming)
            phone_pages(kPhoneA, 0x0041);
        else
            head_unit_pages(kPhoneA, 0x0041);
        std::vector<Cmd> c = cmds_with(0x080D);
        if (k.settings < 0) {
            EXPECT_TRUE(c.empty());
        } else {
            ASSERT_EQ(c.size(), 1u);
            EXPECT_EQ(c[0].u16(0), 0x0041);
            EXPECT_EQ(c[0].u16(2), k.settings);
        }
        disconn_complete(0, 0x0041, 0x13);
        cmds();
        dm_ups();
    }
}

TEST_F(DmAclTest, LinkPolicyRewriteSendsOnlyWhenTheWantedSettingsDiffer)
{
    phone_pages(kPhoneA, 0x0041);
    cmds();
    dmSendWriteLinkPolicyReq(&kPhoneA, 0x0005);
    run();
    std::vector<Cmd> c = cmds_with(0x080D);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].u16(2), 0x0005);
    // Status 0 for handle 0x0041: the write of 0x0005 has succeeded before the next request is
    // made.
    command_complete(0x080D, {0x00, 0x41, 0x00});
    // 0xFFFF is not sent to the controller as settings; the request ends without a command.
    dmSendWriteLinkPolicyReq(&kPhoneA, 0xFFFF);
    run();
    EXPECT_TRUE(cmds_with(0x080D).empty());
    // The policy index stays the default one: mode requests still go out.
    EXPECT_EQ(dmAclFindConnected(&kPhoneA)->policyIndex, DM_ACL_POLICY_DEFAULT);
}

TEST_F(DmAclTest, ClearingTheParameterCacheAnswers0OrWithoutAnEntry12)
{
    // Writing just the clock offset creates the whole entry. The page-scan values checked below
    // are then the defaults, 2 and 0, the same ones a page without a cache entry uses.
    dmSendWriteCachedClockOffsetReq(&kPhoneA, 0x0100);
    run();
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), DM_WRITE_CACHED_CLOCK_OFFSET_CFM);
    const DmParamCacheEntry *e = dmAclCacheFind(&kPhoneA);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pageScanRepMode, 2);
    EXPECT_EQ(e->pageScanMode, 0);
    // The order counts: the first pass removes the entry and gets 0x00, the second finds none and
    // gets 0x0C.
    for (uint8_t status : {0x00, 0x0C}) {
        dmSendClearParamCacheReq(&kPhoneA);
        run();
        u = dm_ups();
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].type(), DM_CLEAR_PARAM_CACHE_CFM);
        EXPECT_EQ(u[0].as<DmClearParamCacheCfm>()->status, status);
    }
    EXPECT_EQ(dmAclCacheFind(&kPhoneA), nullptr);
}

} // namespace
} // namespace dmconn

namespace dmconn {
namespace {

const BdAddr kPhoneD = dmtest::addr(0x343434);

// The phone leaves and pages again at once; L2CAP and the connection manager
// ask for its link while it is accepted but before the controller has given
// its handle. Both wait for the connection's outcome: the new handle on
// success, the status on failure, never the old handle nor none at all.
TEST_F(DmAclTest, OpenOfAnAcceptedLinkIsAnsweredWhenItsConnectionCompletes)
{
    // After a failure L2CAP must get the controller's status together with DM_HANDLE_NONE, so that
    // it cannot go on to use a handle.
    struct Case {
        uint8_t status;
        uint8_t cmSuccess;
        uint16_t l2capHandle;
    } cases[] = {
        {0x00, 1, 0x002B},
        {0x08, 0, DM_HANDLE_NONE},
    };
    dmL2capQueue = dmtest::g_l2capQueue;
    for (const Case &k : cases) {
        SCOPED_TRACE((int)k.status);
        // The first link uses 0x002A and the second 0x002B, so an answer built from the old link
        // would be seen by its handle.
        phone_pages(kPhoneD, 0x002A);
        disconn_complete(0, 0x002A, 0x13);
        conn_request(kPhoneD, 1);
        command_status(0x0409, 0);
        cmds();
        dm_ups();
        l2cap_ups();

        DmL2capAclOpenReq *l2 = static_cast<DmL2capAclOpenReq *>(sched_zalloc(sizeof(DmL2capAclOpenReq)));
        l2->type = DM_L2CAP_ACL_OPEN_REQ;
        l2->addr = kPhoneD;
        sched_post_message(dmAclQueue, CLASS_DM, l2);
        dmSendAclOpenReq(&kPhoneD);
        run();
        EXPECT_TRUE(l2cap_ups().empty());
        EXPECT_TRUE(dm_ups().empty());
        // The phone's own connection is already being accepted, so the open requests must not
        // start a page to the same device.
        EXPECT_TRUE(cmds_with(0x0405).empty());

        conn_complete(k.status, k.status ? 0x0000 : 0x002B, kPhoneD);
        // On success the answers wait for the page-1 features as well; on failure the Connection
        // Complete alone releases them.
        if (k.status == 0) {
            command_status(0x041C, 0);
            ext_features(0, 0x002B, 1, 0x01);
        }
        std::vector<Up> l = l2cap_ups();
        ASSERT_EQ(l.size(), 1u);
        ASSERT_EQ(l[0].type(), DM_L2CAP_ACL_OPEN_CFM);
        EXPECT_EQ(l[0].as<DmL2capAclOpenCfm>()->status, k.status);
        EXPECT_EQ(l[0].as<DmL2capAclOpenCfm>()->handle, k.l2capHandle);
        std::vector<Up> u = dm_ups();
        // The connection's own indication may come before the confirmation, so the last primitive
        // is the one checked.
        ASSERT_FALSE(u.empty());
        ASSERT_EQ(u.back().type(), DM_ACL_OPEN_CFM);
        EXPECT_EQ(u.back().as<DmAclOpenCfm>()->success, k.cmSuccess);

        // Both users hold the link on success, so it is force-closed for all of them. In the
        // failure row there is no link to close, and the record must be gone all the same.
        if (k.status == 0)
            dm_acl_force_close(&kPhoneD, 0x13);
        run();
        command_status(0x0406, 0);
        disconn_complete(0, 0x002B, 0x16);
        cmds();
        dm_ups();
        l2cap_ups();
        EXPECT_EQ(dmAclFindByAddr(&kPhoneD), nullptr);
    }
}

} // namespace
} // namespace dmconn
