// Authentication switched on around a connection set-up: the states a link
// goes through from the scheduler's Write Authentication Enable to the
// switch back, on success, on failure, and for a re-open. The security
// manager's handling of the Write Authentication Enable answer passes it
// on to the ACL side.
#include "dm_conn_rig.h"

#include "stack/dm/dm_acl_internal.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm.h"

namespace dmconn {
namespace {

using dmtest::addr;
using dmtest::wire;

const BdAddr kPhone = addr(0x314159);
const uint8_t kAuthOn = DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_AUTH_ON;          // 0xC1
const uint8_t kAuthConnecting = DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_CONNECTING; // 0xC2
const uint8_t kAuthUp = kAuthConnecting | DM_ACL_WAIT_HOST_FEATURES | DM_ACL_CONNECTED;             // 0xE3
const uint8_t kAuthOffAfterFail = DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_FAILED_AUTH_OFF; // 0xC5

class DmAclAuthSwitchTest : public DmConnTest {
protected:
    // A link the connection manager wants, with authentication at set-up.
    DmAclRecord *wanted()
    {
        DmAclRecord *acl = dmAclNewRecord(&kPhone);
        acl->users = DM_ACL_USER_CM;
        acl->state = DM_ACL_AUTH_AT_SETUP;
        acl->packetTypes = DM_ACL_PACKET_MASK;
        dmAclSchedule();
        run();
        return acl;
    }
    // Write Authentication Enable goes out with `value` and is answered.
    void expect_auth_enable(uint8_t value)
    {
        std::vector<Cmd> c = cmds_with(0x0C20);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].u8(0), value);
        command_complete(0x0C20, {0x00});
    }
};

TEST_F(DmAclAuthSwitchTest, SuccessfulSetUpSwitchesAuthenticationOnAndOffAgain)
{
    DmAclRecord *acl = wanted();
    EXPECT_EQ(acl->state, kAuthOn);
    expect_auth_enable(1);
    EXPECT_EQ(acl->state, kAuthConnecting);
    std::vector<Cmd> c = cmds_with(0x0405);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr(), wire(kPhone));

    // Another phone meanwhile is refused: a set-up with authentication
    // switching is under way.
    command_status(0x0405, 0);
    conn_request(addr(0x271828), 1);
    c = cmds_with(0x040A);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].u8(6), 0x38);
    command_status(0x040A, 0);

    conn_complete(0, 0x0045, kPhone);
    EXPECT_EQ(acl->state, kAuthUp);
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0C20);
    EXPECT_EQ(c[0].u8(0), 0);
    command_complete(0x0C20, {0x00});
    EXPECT_EQ(acl->state, DM_ACL_WAIT_HOST_FEATURES | DM_ACL_CONNECTED);
    command_status(0x041C, 0);
    ext_features(0, 0x0045, 1, 0x00);
    EXPECT_EQ(acl->state, DM_ACL_CONNECTED);
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[1].type(), DM_ACL_OPEN_CFM);
    EXPECT_EQ(u[1].as<DmAclOpenCfm>()->success, 1);
}

TEST_F(DmAclAuthSwitchTest, FailedSetUpSwitchesOffAndForgetsTheLinkWithoutUsers)
{
    DmAclRecord *acl = wanted();
    expect_auth_enable(1);
    cmds();
    command_status(0x0405, 0);
    conn_complete(0x04, 0x0000, kPhone);
    EXPECT_EQ(acl->state, kAuthOffAfterFail);
    EXPECT_EQ(acl->users, 0);
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[1].as<DmAclOpenCfm>()->success, 0);
    expect_auth_enable(0);
    EXPECT_EQ(dmAclFindByAddr(&kPhone), nullptr);
}

// A user that asks for the link again while authentication is being
// switched off after a failure has it set up afresh.
TEST_F(DmAclAuthSwitchTest, UserArrivingAfterAFailureHasTheLinkSetUpAgain)
{
    DmAclRecord *acl = wanted();
    expect_auth_enable(1);
    cmds();
    command_status(0x0405, 0);
    conn_complete(0x04, 0x0000, kPhone);
    dm_ups();
    dmSendAclOpenReq(&kPhone);
    run();
    EXPECT_EQ(acl->users, DM_ACL_USER_CM);
    expect_auth_enable(0);
    EXPECT_EQ(acl->state, DM_ACL_SETUP_OUTSTANDING | DM_ACL_CONNECTING);
    EXPECT_EQ(cmds_with(0x0405).size(), 1u);
}

} // namespace
} // namespace dmconn

namespace dmconn {
namespace {

// A bonding on a connected link whose remote host does no secure simple
// pairing, with no other user: the link is closed and set up again with
// authentication switched on.
TEST_F(DmAclAuthSwitchTest, BondingOnALegacyLinkSetsItUpAgainWithAuthentication)
{
    dmSm.sspLevel = 2;
    conn_request(kPhone, 1);
    command_status(0x0409, 0);
    conn_complete(0, 0x0047, kPhone);
    command_status(0x041C, 0);
    ext_features(0, 0x0047, 1, 0x00);   // a 2.0 host
    cmds();
    dm_ups();
    const DmAclRecord *acl = dmAclFindConnected(&kPhone);
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl->flags & DM_ACL_F_REMOTE_SSP, 0);

    dmSendSmBondingReq(&kPhone);
    run();
    ASSERT_EQ(cmds_with(0x0C12).size(), 1u);   // the bonding's Delete Stored Link Key
    command_complete(0x0C12, {0x00, 0x00, 0x00});
    std::vector<Cmd> c = cmds_with(0x0406);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].u16(0), 0x0047);
    EXPECT_EQ(c[0].u8(2), 0x13);
    EXPECT_EQ(acl->state, DM_ACL_SETUP_OUTSTANDING | DM_ACL_AUTH_AT_SETUP | DM_ACL_DISCONNECTING);
    command_status(0x0406, 0);
    disconn_complete(0, 0x0047, 0x13);
    acl = dmAclFindByAddr(&kPhone);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->state, kAuthOn);
    EXPECT_TRUE(acl->users & DM_ACL_USER_BONDING);
    expect_auth_enable(1);
    c = cmds_with(0x0405);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr(), wire(kPhone));
    // The bonding is still waiting for its link.
    EXPECT_NE(acl->smQueue, nullptr);
    for (const Up &u : dm_ups())
        EXPECT_NE(u.type(), DM_SM_BONDING_CFM);
    // Back up with authentication; the bonding authenticates on it.
    command_status(0x0405, 0);
    conn_complete(0, 0x0048, kPhone);
    expect_auth_enable(0);
    command_status(0x041C, 0);
    ext_features(0, 0x0048, 1, 0x00);
    c = cmds_with(0x0411);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].u16(0), 0x0048);
    dmSm.sspLevel = 0;
}

} // namespace
} // namespace dmconn
