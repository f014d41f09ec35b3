// Link power tables: the request's checks, and the engine stepping a link
// through an installed table on the scheduler's test clock.
#include "dm_conn_rig.h"

#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"

namespace dmconn {
namespace {

using dmtest::addr;

const BdAddr kPhone = addr(0x161803);
const uint16_t kAcl = 0x0046;

class DmAclPowerTableTest : public DmConnTest {
protected:
    void SetUp() override
    {
        DmConnTest::SetUp();
        // The link has to be up, because a table for an unknown device is refused with 2. The two
        // drains below remove the set-up traffic, so request() sees just its own answer.
        phone_pages(kPhone, kAcl);
        cmds();
        dm_ups();
    }
    // Posts a table request for `a` and returns the result of its answer.
    int request(const BdAddr &a, std::vector<DmLinkPowerEntry> entries)
    {
        DmLinkPowerTableReq *p = static_cast<DmLinkPowerTableReq *>(sched_zalloc(sizeof(DmLinkPowerTableReq)));
        p->type = DM_LINK_POWER_TABLE_REQ;
        p->addr = a;
        p->count = (uint8_t)entries.size();
        // With no entries the zeroed message goes out with count 0 and a null pointer, which is
        // the case answered with 4.
        if (!entries.empty()) {
            p->entries = static_cast<DmLinkPowerEntry *>(sched_zalloc(entries.size() * sizeof(DmLinkPowerEntry)));
            for (size_t i = 0; i < entries.size(); i++)
                p->entries[i] = entries[i];
        }
        sched_post_message(dmQueue, CLASS_DM, p);
        std::vector<Up> u = dm_ups();
        // -1 matches no expected result, so a missing, doubled or foreign answer fails the
        // caller's comparison.
        if (u.size() != 1 || u[0].type() != DM_LINK_POWER_TABLE_CFM)
            return -1;
        return u[0].as<DmLinkPowerTableCfm>()->result;
    }
};

// The helper takes the maximum interval before the minimum, but the structure is filled with the
// minimum first: entry(1, 10, 800, 400) stores 400, then 800.
DmLinkPowerEntry entry(uint8_t mode, uint16_t duration, uint16_t maxI = 0, uint16_t minI = 0)
{
    return DmLinkPowerEntry{mode, 0, minI, maxI, 4, 1, duration};
}

TEST_F(DmAclPowerTableTest, RequestIsCheckedBeforeItIsInstalled)
{
    // In the fourth row the entry with duration 0 comes first and the one with 5 last; the table
    // accepted in the next test has them the other way round.
    struct Case {
        bool knownLink;
        std::vector<DmLinkPowerEntry> entries;
        int result;
    } cases[] = {
        {false, {entry(0, 0)}, 2},
        {true, {}, 4},
        {true, {entry(2, 0)}, 1},
        {true, {entry(0, 0), entry(1, 5)}, 3},
        {true, {entry(255, 0)}, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.result);
        EXPECT_EQ(request(k.knownLink ? kPhone : addr(0x999999), k.entries), k.result);
    }
    // The accepted row comes last, so the link is left under the table's policy.
    EXPECT_EQ(dmAclFindConnected(&kPhone)->policyIndex, DM_ACL_POLICY_TABLE);
}

TEST_F(DmAclPowerTableTest, EngineStepsThroughTheTableAndRefusesTheUsersModeRequests)
{
    ASSERT_EQ(request(kPhone, {entry(1, 10, 800, 400), entry(0, 0)}), 0);
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x080D);
    EXPECT_EQ(c[0].u16(2), 0x0004);   // sniff allowed
    // Status 0, then handle 0x0046 with its low byte first. Sniff Mode goes out after this answer,
    // since the link policy must allow sniff before the mode is requested.
    command_complete(0x080D, {0x00, 0x46, 0x00});
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].opcode, 0x0803);
    EXPECT_EQ(c[0].u16(2), 800);
    EXPECT_EQ(c[0].u16(4), 400);
    command_status(0x0803, 0);
    mode_change(0, kAcl, DM_MODE_SNIFF, 800);
    EXPECT_TRUE(cmds().empty());

    // The table owns the link's modes.
    dm_ups();
    // The link really is sniffing here, so the refusal with 0x0C (command disallowed) comes from
    // the table and not from the link's mode.
    dmSendExitSniffModeReq(&kPhone);
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmModeChangeInd>()->status, 0x0C);

    // After the entry's 10 s the last entry makes the link active again.
    advance_us(10000000);
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x080D);
    EXPECT_EQ(c[0].u16(2), 0x0000);
    command_complete(0x080D, {0x00, 0x46, 0x00});
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0804);
}

} // namespace
} // namespace dmconn
