// Downstream dispatch of the device manager: which pass-through types reach
// the controller, which are dropped, aliases, by-address commands without a
// link, registration and the configuration flags.
#include <cstring>

#include "dm_fixture.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"

using namespace dmtest;

namespace {

const BdAddr PHONE = addr(0xC3B2A1);
const BdAddr OTHER = addr(0x112233, 0x44, 0x5566);

// A pass-through primitive of `type` whose parameters are all zero except
// the address of its handle place.
void post_raw(uint16_t type, const BdAddr *link = nullptr)
{
    uint8_t *p = static_cast<uint8_t *>(sched_zalloc(64));
    memcpy(p, &type, 2);
    if (link)
        memcpy(p + sizeof(HciCmdHeader) + offsetof(HciLinkPlace, addr), link, sizeof(BdAddr));
    sched_post_message(dmQueue, CLASS_DM, p);
}

class Dispatch : public DmTest {};

// Representative types of each group: sent (the opcode reaches the
// controller), dropped (nothing), or by address (no link: status 2).
struct Route {
    uint16_t type;
    uint16_t wire;     // opcode on the wire, 0 when nothing is sent
    uint16_t answer;   // upstream type answering at once, 0 none
};
const Route ROUTES[] = {
    {0x0401, 0x0401, 0},                           // Inquiry
    {0x0404, 0x0404, 0},                           // Exit Periodic Inquiry
    {0x0405, 0, 0},                                // Create Connection: the DM's own
    {0x040B, 0, 0},                                // Link Key Reply: the security manager's
    {0x040F, 0x040F, 0},                           // Change Connection Packet Type
    {0x0415, 0, DM_CHANGE_LINK_KEY_CFM},           // by address
    {0x0417, 0x0417, 0},                           // Master Link Key
    {0x041A, 0, 0},
    {0x041B, 0, DM_READ_REMOTE_FEATURES_CFM},
    {0x041D, 0, DM_READ_REMOTE_VERSION_CFM},
    {0x041F, 0, DM_READ_CLOCK_OFFSET_CFM},
    {0x0420, 0, 0},                                // OCF beyond OGF 1's 31 entries
    {0x0801, 0, DM_MODE_CHANGE_IND},
    {0x0802, 0, 0},
    {0x0807, 0, DM_QOS_SETUP_CFM},
    {0x0809, 0, DM_ROLE_DISCOVERY_CFM},
    {0x080C, 0, DM_READ_LINK_POLICY_CFM},
    {0x080E, 0, 0},                                // beyond OGF 2's 13 entries
    {0x0C03, 0, 0},                                // Reset passes but the encoder refuses it (below)
    {0x0C08, 0, DM_FLUSH_CFM},
    {0x0C19, 0x0C19, 0},
    {0x0C1A, 0x0C1A, 0},
    {0x0C20, 0, 0},
    {0x0C22, 0, 0},
    {0x0C27, 0, DM_READ_AUTO_FLUSH_TIMEOUT_CFM},
    {0x0C28, 0, DM_WRITE_AUTO_FLUSH_TIMEOUT_CFM},
    {0x0C2D, 0, DM_READ_TX_POWER_LEVEL_CFM},
    {0x0C35, 0, 0},                                // the ACL queue's, not task 0's
    {0x0C36, 0, DM_READ_LINK_SUPERVISION_TIMEOUT_CFM},
    {0x0C37, 0, DM_WRITE_LINK_SUPERVISION_TIMEOUT_CFM},
    {0x0C38, 0x0C38, 0},
    {0x0C3E, 0x0C3E, 0},
    {0x0C3F, 0, 0},                                // beyond OGF 3's 62 entries
    {0x1001, 0x1001, 0},
    {0x1002, 0, 0},
    {0x1005, 0, 0},
    {0x1009, 0x1009, 0},
    {0x1401, 0, DM_READ_FAILED_CONTACT_COUNTER_CFM},
    {0x1402, 0, DM_RESET_FAILED_CONTACT_COUNTER_CFM},
    {0x1404, 0, 0},
    {0x1405, 0, DM_READ_RSSI_CFM},
    {0x1406, 0, 0},
    {0x1801, 0, 0},
    {0x1803, 0x1803, 0},
    {0x0400, 0, 0},                                // OCF 0
    {0x1C01, 0, 0},                                // no such group
    {0x2000, 0, 0},
    {0x3001, 0, 0},                                // an answer type sent down
};

TEST_F(Dispatch, EachGroupSendsDropsOrAnswersWithoutLink)
{
    register_user();
    for (const Route &r : ROUTES) {
        post_raw(r.type, r.answer ? &PHONE : nullptr);
        run();
        std::vector<Bytes> cmds = commands();
        if (r.wire) {
            ASSERT_EQ(cmds.size(), 1u) << std::hex << r.type;
            EXPECT_EQ(opcode_of(cmds[0]), r.wire) << std::hex << r.type;
            command_complete(r.wire, {0x00});   // gives the credit back
        } else {
            EXPECT_TRUE(cmds.empty()) << std::hex << r.type;
        }
        std::vector<Up> up = ups();
        if (r.answer) {
            ASSERT_EQ(up.size(), 1u) << std::hex << r.type;
            EXPECT_EQ(up[0].type(), r.answer) << std::hex << r.type;
            EXPECT_EQ(up[0].as<DmAddrCfm>()->status, DM_STATUS_NO_CONNECTION) << std::hex << r.type;
            EXPECT_TRUE(deviceAddrEqual(&up[0].as<DmAddrCfm>()->addr, &PHONE)) << std::hex << r.type;
        } else {
            for (const Up &u : up)   // a sent command's completion only
                EXPECT_NE(u.as<DmStatusHead>()->status, DM_STATUS_NO_CONNECTION) << std::hex << r.type;
        }
    }
    EXPECT_EQ(dmPendingCmds, nullptr);
    EXPECT_EQ(dmWaitingCmds, nullptr);
}

// Dropped types are freed at once: with no credit left none of them waits
// for one behind a command the controller has not answered yet.
TEST_F(Dispatch, DroppedTypesNeverWaitForACredit)
{
    register_user();
    post_raw(0x0C19);   // takes the only credit, left unanswered
    run();
    ASSERT_EQ(commands().size(), 1u);
    const uint16_t dropped[] = {0x0406, 0x0410, 0x0418, 0x0802, 0x080A, 0x0C02, 0x0C0E,
                                0x0C20, 0x0C30, 0x0C32, 0x0C35, 0x1002, 0x1404, 0x1802};
    for (uint16_t type : dropped) {
        post_raw(type);
        run();
        EXPECT_EQ(dmWaitingCmds, nullptr) << std::hex << type;
    }
    command_complete(0x0C19, {0x00, 0x03});
    EXPECT_TRUE(commands().empty());
}

// Command Complete answers are numbered per OGF after that OGF's commands
// (aliases at 0x78NN, the newer commands in their own order); the status
// always leads.
TEST_F(Dispatch, CompletionsCarryTheirNumberedTypes)
{
    register_user();
    struct Case {
        uint16_t type;     // posted
        Bytes ret;         // status 0, then the return parameters
        uint16_t answer;
    } cases[] = {
        {0x0402, {0x00}, 0x0421},                          // Inquiry Cancel
        {0x0404, {0x00}, 0x0423},                          // Exit Periodic Inquiry
        {0x0C05, {0x00}, 0x0C42},                          // Set Event Filter
        {0x0C18, {0x00}, 0x0C4F},                          // Write Page Timeout
        {0x0C19, {0x00, 0x03}, 0x0C50},                    // Read Scan Enable
        {0x0C1A, {0x00}, 0x0C51},                          // Write Scan Enable
        {0x0C1C, {0x00}, 0x0C53},                          // Write Page Scan Activity
        {0x0C1E, {0x00}, 0x0C55},                          // Write Inquiry Scan Activity
        {0x0C23, {0x00, 0x0C, 0x02, 0x5A}, 0x0C58},        // Read Class of Device
        {0x0C24, {0x00}, 0x0C59},                          // Write Class of Device
        {0x0C26, {0x00}, 0x0C5B},                          // Write Voice Setting
        {0x0C38, {0x00, 0x01}, 0x0C67},                    // Read Number Of Supported IAC
        {0x0C3E, {0x00}, 0x0C6D},                          // Write Page Scan Mode
        {0x1001, {0x00, 4, 0, 0, 4, 0x0A, 0, 0, 0}, 0x100B}, // Read Local Version Information
        {0x1009, {0x00, 1, 2, 3, 4, 5, 6}, 0x100E},        // Read BD_ADDR
        {0x1803, {0x00}, 0x1808},                          // Enable Device Under Test Mode
        {0x7007, {0x00}, 0x7807},                          // Set AFH Host Channel Classification
        {0x7008, {0x00, 0x01}, 0x7808},                    // Read Inquiry Scan Type
        {0x7009, {0x00}, 0x7809},                          // Write Inquiry Scan Type
        {0x7021, {0x00}, 0x7847},                          // Write Inquiry Transmit Power Level
    };
    for (const Case &c : cases) {
        post_raw(c.type);
        run();
        std::vector<Bytes> cmds = commands();
        ASSERT_EQ(cmds.size(), 1u) << std::hex << c.type;
        command_complete(opcode_of(cmds[0]), c.ret);
        std::vector<Up> up = ups();
        ASSERT_EQ(up.size(), 1u) << std::hex << c.type;
        EXPECT_EQ(up[0].type(), c.answer) << std::hex << c.type;
        EXPECT_EQ(up[0].as<DmStatusHead>()->status, 0) << std::hex << c.type;
    }
    EXPECT_EQ(dmPendingCmds, nullptr);
}

TEST_F(Dispatch, ByAddressCommandCarriesTheHandleOfItsLink)
{
    register_user();
    add_link(OTHER, 0x0021);
    add_link(PHONE, 0x0042);
    dmSendReadRssiReq(&PHONE);
    run();
    std::vector<Bytes> cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], (Bytes{0x05, 0x14, 0x02, 0x42, 0x00}));
    command_complete(0x1405, {0x00, 0x42, 0x00, 0xF6});
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(up[0].type(), DM_READ_RSSI_CFM);
    const DmReadRssiCfm *c = up[0].as<DmReadRssiCfm>();
    EXPECT_EQ(c->status, 0);
    EXPECT_TRUE(deviceAddrEqual(&c->addr, &PHONE));
    EXPECT_EQ(c->ret.handle, 0x0042);
    EXPECT_EQ(c->ret.value, 0xF6);
}

TEST_F(Dispatch, ReadRssiWithoutLinkIsAnsweredStatusTwoWithoutTraffic)
{
    register_user();
    dmSendReadRssiReq(&PHONE);
    run();
    EXPECT_TRUE(commands().empty());
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), DM_READ_RSSI_CFM);
    EXPECT_EQ(up[0].as<DmReadRssiCfm>()->status, 2);
    EXPECT_TRUE(deviceAddrEqual(&up[0].as<DmReadRssiCfm>()->addr, &PHONE));
    EXPECT_EQ(up[0].as<DmReadRssiCfm>()->user, g_userQueue);
}

// Aliases go to the controller as their opcode; by-address aliases look up
// the handle first; values without an alias are dropped.
TEST_F(Dispatch, AliasesBecomeTheirOpcodes)
{
    register_user();
    add_link(PHONE, 0x0007);
    struct Case {
        uint16_t alias;
        Bytes wire;   // command bytes (opcode, length, leading parameters)
    } cases[] = {
        {0x7000, {0x08, 0x04, 0x06}},                 // Create Connection Cancel
        {0x7002, {0x1C, 0x04, 0x03, 0x07, 0x00}},     // Read Remote Extended Features, handle 7
        {0x7004, {0x0E, 0x08, 0x00}},                 // Read Default Link Policy
        {0x7010, {0x04, 0x10, 0x01}},                 // Read Local Extended Features
        {0x7011, {0x06, 0x14, 0x02, 0x07, 0x00}},     // Read AFH Channel Map by address
        {0x7016, {0x11, 0x08, 0x08, 0x07, 0x00}},     // Sniff Subrating by address
        {0x7022, {0x53, 0x0C, 0x02, 0x07, 0x00}},     // Refresh Encryption Key by address
    };
    for (const Case &c : cases) {
        post_raw(c.alias, &PHONE);
        run();
        std::vector<Bytes> cmds = commands();
        ASSERT_EQ(cmds.size(), 1u) << std::hex << c.alias;
        ASSERT_GE(cmds[0].size(), c.wire.size());
        EXPECT_EQ(Bytes(cmds[0].begin(), cmds[0].begin() + (long)c.wire.size()), c.wire) << std::hex << c.alias;
        command_status(opcode_of(cmds[0]), 0);
    }
    post_raw(0x7013);
    post_raw(0x70FF);
    run();
    EXPECT_TRUE(commands().empty());
}

TEST_F(Dispatch, ByAddressAliasWithoutLinkAnswersItsCompletion)
{
    register_user();
    dmSendReadClockReq(1, &PHONE);
    dmSendReadRemoteExtFeaturesReq(&PHONE, 1);
    run();
    EXPECT_TRUE(commands().empty());
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].type(), DM_READ_CLOCK_CFM);
    EXPECT_EQ(up[1].type(), DM_READ_REMOTE_EXT_FEATURES_CFM);
    for (const Up &u : up)
        EXPECT_EQ(u.as<DmAddrCfm>()->status, 2);
}

TEST_F(Dispatch, ConfigFlagsKeepThreeBits)
{
    register_user();
    dmSendConfigFlagsReq(0xFF);
    DmConfigFlagsQueryReq *q = static_cast<DmConfigFlagsQueryReq *>(sched_zalloc(sizeof(DmConfigFlagsQueryReq)));
    q->type = DM_CONFIG_FLAGS_QUERY_REQ;
    sched_post_message(dmQueue, CLASS_DM, q);
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].type(), DM_CONFIG_FLAGS_CFM);
    EXPECT_EQ(up[0].as<DmConfigFlagsCfm>()->flags, 7u);
    EXPECT_EQ(up[1].type(), DM_CONFIG_FLAGS_QUERY_CFM);
    EXPECT_EQ(up[1].as<DmConfigFlagsQueryCfm>()->flags, 7u);
    EXPECT_EQ(up[1].as<DmConfigFlagsQueryCfm>()->mask, 7u);
    EXPECT_EQ(dmConfigFlags, 7u);
}

TEST_F(Dispatch, WithoutUserAnswersAreFreed)
{
    dmSendReadRssiReq(&PHONE);
    dmSendConfigFlagsReq(1);
    run();
    EXPECT_TRUE(ups().empty());
    EXPECT_TRUE(commands().empty());
}

} // namespace
