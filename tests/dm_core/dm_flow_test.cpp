// Command flow control and answers: credits, the commands that bypass
// them, commands the encoder refuses, Command Status failures, the
// awaiting-event list and a disconnect answering what is outstanding.
#include <cstring>

#include "dm_fixture.h"
#include "stack/dm/dm_cmd_list.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"
#include "stack/hci/hci_cmd_encoder.h"

using namespace dmtest;

namespace {

const BdAddr PHONE = addr(0xC3B2A1);
const BdAddr OTHER = addr(0x112233, 0x44, 0x5566);

class Flow : public DmTest {};

size_t count(const DmCmdNode *l)
{
    size_t n = 0;
    for (; l; l = l->next)
        n++;
    return n;
}

TEST_F(Flow, SecondCommandWaitsForACredit)
{
    register_user();
    dmSendReadScanEnableReq();
    dmSendReadLocalVersionReq();
    run();
    std::vector<Bytes> cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(opcode_of(cmds[0]), 0x0C19);
    EXPECT_EQ(count(dmWaitingCmds), 1u);
    // An answer granting no credit sends nothing more.
    command_complete(0x0C19, {0x00, 0x03}, 0);
    EXPECT_TRUE(commands().empty());
    // A Command Status of another command with a credit releases it.
    command_status(0x0000, 0, 1);
    cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(opcode_of(cmds[0]), 0x1001);
    EXPECT_EQ(dmWaitingCmds, nullptr);
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), DM_READ_SCAN_ENABLE_CFM);
    EXPECT_EQ(up[0].as<DmReadScanEnableCfm>()->ret.value, 3);
}

TEST_F(Flow, PinAndLinkKeyRepliesBypassTheCredits)
{
    dmSendReadScanEnableReq();
    run();
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(dmCmdCredits, 0);
    const uint8_t pin[4] = {'1', '2', '3', '4'};
    dmHciPinReply(&PHONE, 4, pin);
    dmHciLinkKeyNegReply(&PHONE);
    run();
    std::vector<Bytes> cmds = commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(opcode_of(cmds[0]), 0x040D);
    EXPECT_EQ(cmds[0][2], 23);
    EXPECT_EQ(cmds[0][9], 4);
    EXPECT_EQ(Bytes(cmds[0].begin() + 10, cmds[0].begin() + 14), Bytes({'1', '2', '3', '4'}));
    EXPECT_EQ(Bytes(cmds[0].begin() + 14, cmds[0].end()), Bytes(12, 0));
    EXPECT_EQ(opcode_of(cmds[1]), 0x040C);
    EXPECT_EQ(dmCmdCredits, 0);
}

// Three packets completed on handle 1.
void *completed_packets()
{
    DmHostNumCompletedPacketsReq *p =
        static_cast<DmHostNumCompletedPacketsReq *>(sched_zalloc(sizeof(DmHostNumCompletedPacketsReq)));
    p->hdr.opcode = 0x0C35;
    p->count = 1;
    p->blocks[0] = static_cast<HciCompletedPkts *>(sched_zalloc(HCI_LIST_BLOCK_ENTRIES * sizeof(HciCompletedPkts)));
    p->blocks[0][0] = {0x0001, 3};
    return p;
}

// Host Number Of Completed Packets is never answered by the controller: it
// must neither take a credit nor wait for one.
TEST_F(Flow, HostCompletedPacketsGoesOutsideTheCredits)
{
    dmSendReadScanEnableReq();
    run();
    ASSERT_EQ(commands().size(), 1u);
    for (int i = 0; i < 2; i++)
        sched_post_message(dmAclQueue, CLASS_DM, completed_packets());
    run();
    std::vector<Bytes> cmds = commands();
    // The ACL side forwards it to the flow control, which is exercised
    // directly as well.
    dmSendHciCommand(completed_packets());
    run();
    std::vector<Bytes> more = commands();
    cmds.insert(cmds.end(), more.begin(), more.end());
    ASSERT_GE(cmds.size(), 1u);
    for (const Bytes &c : cmds)
        EXPECT_EQ(c, (Bytes{0x35, 0x0C, 0x05, 0x01, 0x01, 0x00, 0x03, 0x00}));
    EXPECT_EQ(dmCmdCredits, 0);
    EXPECT_EQ(count(dmPendingCmds), 1u);   // only Read Scan Enable
    command_complete(0x0C19, {0x00, 0x00});
    EXPECT_EQ(dmCmdCredits, 1);
    dmSendReadLocalVersionReq();
    run();
    ASSERT_EQ(commands().size(), 1u);
}

// A command the encoder does not know holds no credit and no pending
// entry; its requester learns of it as an unknown HCI command.
TEST_F(Flow, RefusedCommandIsAnsweredUnknownAndFreesItsCredit)
{
    register_user();
    struct Case {
        uint16_t type;
        uint16_t answer;
    } cases[] = {{0x0C09, DM_READ_PIN_TYPE_CFM}, {0x1007, DM_READ_COUNTRY_CODE_CFM},
                 {0x0C03, DM_RESET_CFM},       {0x0C15, DM_READ_CONN_ACCEPT_TIMEOUT_CFM}};
    for (const Case &c : cases) {
        DmHciNoParamReq *p = static_cast<DmHciNoParamReq *>(sched_zalloc(sizeof(DmHciNoParamReq)));
        p->hdr.opcode = c.type;
        sched_post_message(dmQueue, CLASS_DM, p);
        run();
        EXPECT_TRUE(commands().empty()) << std::hex << c.type;
        EXPECT_EQ(dmCmdCredits, 1) << std::hex << c.type;
        EXPECT_EQ(dmPendingCmds, nullptr) << std::hex << c.type;
        std::vector<Up> up = ups();
        ASSERT_EQ(up.size(), 1u) << std::hex << c.type;
        EXPECT_EQ(up[0].type(), c.answer);
        EXPECT_EQ(up[0].as<DmStatusHead>()->status, DM_STATUS_UNKNOWN_COMMAND);
    }
    // The next command goes out at once.
    dmSendReadScanEnableReq();
    run();
    ASSERT_EQ(commands().size(), 1u);
}

TEST_F(Flow, RefusedCommandBehindOthersDoesNotBlockTheQueue)
{
    register_user();
    dmSendReadScanEnableReq();
    DmHciNoParamReq *p = static_cast<DmHciNoParamReq *>(sched_zalloc(sizeof(DmHciNoParamReq)));
    p->hdr.opcode = 0x0C0D;   // Read Stored Link Key: not in the encoder's set
    sched_post_message(dmQueue, CLASS_DM, p);
    dmSendReadLocalVersionReq();
    run();
    ASSERT_EQ(commands().size(), 1u);
    // The refused one is answered when its turn comes, and the credit it
    // gave back takes the next one out at once.
    command_complete(0x0C19, {0x00, 0x00});
    std::vector<Bytes> cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(opcode_of(cmds[0]), 0x1001);
    bool refused = false;
    for (const Up &u : ups())
        refused |= u.type() == DM_READ_STORED_LINK_KEY_CFM && u.as<DmStatusHead>()->status == 1;
    EXPECT_TRUE(refused);
}

TEST_F(Flow, CommandStatusOneTurnsIntoTheCompletion)
{
    register_user();
    dmSendWriteClassOfDeviceReq(0x240404);
    run();
    std::vector<Bytes> cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], (Bytes{0x24, 0x0C, 0x03, 0x04, 0x04, 0x24}));
    command_status(0x0C24, 0x01);
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), DM_WRITE_CLASS_OF_DEVICE_CFM);
    EXPECT_EQ(up[0].as<DmStatusHead>()->status, 1);
    EXPECT_EQ(dmPendingCmds, nullptr);
}

TEST_F(Flow, FailedCommandStatusAnswersEventCommands)
{
    register_user();
    add_link(PHONE, 0x0003);
    dmSendInquiryReq(0x9E8B33, 8, 0);
    run();
    command_status(0x0401, 0x0C);
    dmSendRemoteNameReq(&PHONE);
    run();
    command_status(0x0419, 0x04);
    dmSendReadRemoteVersionReq(&PHONE);
    run();
    command_status(0x041D, 0x1A);
    EXPECT_EQ(commands().size(), 3u);
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 3u);
    EXPECT_EQ(up[0].type(), DM_INQUIRY_CFM);
    EXPECT_EQ(up[0].as<DmStatusHead>()->status, 0x0C);
    ASSERT_EQ(up[1].type(), DM_REMOTE_NAME_CFM);
    EXPECT_EQ(up[1].as<DmRemoteNameCfm>()->status, 0x04);
    EXPECT_EQ(Bytes(up[1].as<DmRemoteNameCfm>()->name, up[1].as<DmRemoteNameCfm>()->name + 32), Bytes(32, 0));
    EXPECT_EQ(up[2].type(), DM_READ_REMOTE_VERSION_CFM);
    EXPECT_EQ(up[2].as<DmReadRemoteVersionCfm>()->status, 0x1A);
    EXPECT_TRUE(deviceAddrEqual(&up[2].as<DmReadRemoteVersionCfm>()->addr, &PHONE));
    EXPECT_EQ(dmAwaitingCmds, nullptr);
}

// A successful Command Status leaves the command awaiting its event; the
// event removes it before its confirmation goes up.
TEST_F(Flow, EventSettlesItsAwaitingCommand)
{
    register_user();
    add_link(PHONE, 0x0003);
    add_link(OTHER, 0x0004);
    dmSendReadRemoteVersionReq(&PHONE);
    dmSendReadRemoteVersionReq(&OTHER);
    run();
    commands();
    command_status(0x041D, 0);
    command_status(0x041D, 0);
    EXPECT_EQ(count(dmAwaitingCmds), 2u);
    Bytes ev = {0x00, 0x04, 0x00, 0x0A, 0x5D, 0x00, 0x61, 0x87};
    event(0x0C, ev);   // for handle 4: the second request
    ASSERT_EQ(count(dmAwaitingCmds), 1u);
    EXPECT_EQ(dmCmdHandle(dmAwaitingCmds->prim), 0x0003);
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 1u);
    const DmReadRemoteVersionCfm *c = up[0].as<DmReadRemoteVersionCfm>();
    EXPECT_TRUE(deviceAddrEqual(&c->addr, &OTHER));
    EXPECT_EQ(c->version, 0x0A);
    EXPECT_EQ(c->manufacturer, 0x005D);
    EXPECT_EQ(c->subversion, 0x8761);
}

TEST_F(Flow, RemoteNameCompletionsSettleByAddress)
{
    register_user();
    dmSendRemoteNameReq(&PHONE);
    dmSendRemoteNameReq(&OTHER);
    run();
    commands();
    command_status(0x0419, 0);
    EXPECT_EQ(commands().size(), 1u);
    command_status(0x0419, 0);
    ASSERT_EQ(count(dmAwaitingCmds), 2u);
    Bytes p = {0x00};
    Bytes w = wire(OTHER);
    p.insert(p.end(), w.begin(), w.end());
    const char name[] = "Phone of Other";
    p.insert(p.end(), name, name + sizeof(name));
    p.resize(1 + 6 + 248, 0);
    event(0x07, p);
    ASSERT_EQ(count(dmAwaitingCmds), 1u);
    EXPECT_TRUE(deviceAddrEqual(&static_cast<DmRemoteNameReq *>(dmAwaitingCmds->prim)->addr, &PHONE));
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(up[0].type(), DM_REMOTE_NAME_CFM);
    const DmRemoteNameCfm *c = up[0].as<DmRemoteNameCfm>();
    EXPECT_TRUE(deviceAddrEqual(&c->addr, &OTHER));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(c->name), sizeof(name) - 1), "Phone of Other");
}

TEST_F(Flow, RemoteNameRequestTakesTheCachedPageScanValues)
{
    DmParamCacheEntry *e = static_cast<DmParamCacheEntry *>(sched_zalloc(sizeof(DmParamCacheEntry)));
    e->addr = PHONE;
    e->pageScanRepMode = 1;
    e->pageScanMode = 0;
    e->clockOffset = 0x1234;
    e->offsetUsable = 1;
    dmParamCache = e;
    dmSendRemoteNameReq(&PHONE);
    dmSendRemoteNameReq(&OTHER);
    run();
    std::vector<Bytes> cmds = commands();
    command_status(0x0419, 0);
    std::vector<Bytes> more = commands();
    cmds.insert(cmds.end(), more.begin(), more.end());
    ASSERT_EQ(cmds.size(), 2u);
    Bytes want = {0x19, 0x04, 0x0A};
    for (uint8_t b : wire(PHONE))
        want.push_back(b);
    for (uint8_t b : {0x01, 0x00, 0x34, 0x92})
        want.push_back(b);
    EXPECT_EQ(cmds[0], want);
    EXPECT_EQ(Bytes(cmds[1].end() - 4, cmds[1].end()), (Bytes{0x02, 0x00, 0x00, 0x00}));
    dmParamCache = nullptr;
    pfree(e);
}

// Disconnection Complete answers every command still outstanding for the
// link with status 2, whichever list holds it.
TEST_F(Flow, DisconnectAnswersOutstandingCommandsOfTheLink)
{
    register_user();
    add_link(PHONE, 0x0003);
    add_link(OTHER, 0x0004);
    dmSendReadRemoteVersionReq(&PHONE);   // awaiting its event
    run();
    commands();
    command_status(0x041D, 0);
    dmSendReadRssiReq(&PHONE);            // pending
    dmSendGetLinkQualityReq(&PHONE);      // waiting
    dmSendReadRssiReq(&OTHER);            // waiting, other link
    run();
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(count(dmPendingCmds), 1u);
    EXPECT_EQ(count(dmWaitingCmds), 2u);
    event(0x05, {0x00, 0x03, 0x00, 0x13});
    std::vector<Up> up = ups();
    // The link's own report comes last, from the ACL side.
    ASSERT_EQ(up.size(), 4u);
    EXPECT_EQ(up.back().type(), DM_ACL_DISCONNECTED_IND);
    up.pop_back();
    std::vector<PrimType> types;
    for (const Up &u : up) {
        types.push_back(u.type());
        EXPECT_EQ(u.as<DmAddrCfm>()->status, 2);
        EXPECT_TRUE(deviceAddrEqual(&u.as<DmAddrCfm>()->addr, &PHONE));
    }
    EXPECT_EQ(types, (std::vector<PrimType>{DM_READ_RSSI_CFM, DM_GET_LINK_QUALITY_CFM, DM_READ_REMOTE_VERSION_CFM}));
    EXPECT_EQ(dmPendingCmds, nullptr);
    EXPECT_EQ(dmAwaitingCmds, nullptr);
    ASSERT_EQ(count(dmWaitingCmds), 1u);
    EXPECT_EQ(dmCmdHandle(dmWaitingCmds->prim), 0x0004);
}

} // namespace
