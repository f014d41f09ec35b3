// SCO and eSCO links of the device manager from either side: offers
// accepted at once with fixed parameters (or left to the users when one
// armed the link), the audio indication's bytes on and off, the one-link
// limit, disconnection and loss, the outgoing set-up
// through the ACL engine, renegotiation with derived bandwidths, and SCO
// packets reaching the hands-free audio callback and going back.
#include "dm_conn_rig.h"

#include <cstring>

#include "core/service_globals.h"
#include "link_fixture.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sync.h"
#include "stack/hci/hci_adapter.h"
#include "transport/uart.h"

namespace dmconn {
namespace {

using dmtest::addr;
using dmtest::wire;

const BdAddr kPhone = addr(0x112233);
const uint16_t kAcl = 0x0041;
const uint16_t kSco = 0x0101;
const Bytes kAudioOff = {0x10, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};

class DmSyncTest : public DmConnTest {
protected:
    void SetUp() override
    {
        DmConnTest::SetUp();
        phone_pages(kPhone, kAcl);
        cmds();
        dm_ups();
    }
    // The phone offers a link and it comes up.
    void offered_link_up(uint8_t linkType)
    {
        conn_request(kPhone, linkType);
        command_status(0x0429, 0);
        sync_complete(0, kSco, kPhone, linkType, linkType == 2 ? 6 : 0, 60, 60);
    }
};

TEST_F(DmSyncTest, OfferIsAcceptedAtOnceWithTheLinkTypesFixedParameters)
{
    struct Case {
        uint8_t linkType;
        uint16_t latency;
        uint8_t effort;
        uint16_t packetTypes;
    } cases[] = {
        {2, 10, 0xFF, 0x038F},
        {0, 5, 0x00, 0x03C7},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE((int)k.linkType);
        conn_request(kPhone, k.linkType);
        std::vector<Cmd> c = cmds();
        ASSERT_EQ(c.size(), 1u);
        ASSERT_EQ(c[0].opcode, 0x0429);
        EXPECT_EQ(c[0].addr(), wire(kPhone));
        EXPECT_EQ(c[0].u32(6), 8000u);
        EXPECT_EQ(c[0].u32(10), 8000u);
        EXPECT_EQ(c[0].u16(14), k.latency);
        EXPECT_EQ(c[0].u16(16), 0x0060);
        EXPECT_EQ(c[0].u8(18), k.effort);
        EXPECT_EQ(c[0].u16(19), k.packetTypes);
        command_status(0x0429, 0);
        sync_complete(0, kSco, kPhone, k.linkType, 6, 60, 60);
        // Only the hands-free application hears of it.
        EXPECT_TRUE(dm_ups().empty());
        std::vector<Bytes> a = audio_inds();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0], (Bytes{0x10, 0x80, 0x01, 0x00, 0x01, 0x01, 0x00, k.linkType, 0x00, 0x00}));
        disconn_complete(0, kSco, 0x13);
        EXPECT_EQ(audio_inds(), std::vector<Bytes>{kAudioOff});
        EXPECT_EQ(dmSyncList, nullptr);
    }
}

// With users registered, the offer is still accepted at once, and the link
// is the first registration's: it hears of the completion and the end.
TEST_F(DmSyncTest, OfferAcceptedAtOnceBelongsToTheFirstRegisteredUser)
{
    dmSendSyncRegisterReq(dmtest::g_userQueue, 4);
    dmSendSyncRegisterReq(dmtest::g_userQueue, 9);
    run();
    EXPECT_EQ(dm_ups().size(), 2u);
    conn_request(kPhone, 2);
    EXPECT_EQ(cmds_with(0x0429).size(), 1u);
    command_status(0x0429, 0);
    sync_complete(0, kSco, kPhone, 2, 6, 60, 60);
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), DM_SYNC_CONNECT_COMPLETE_IND);
    const DmSyncConnectCfm *c = u[0].as<DmSyncConnectCfm>();
    EXPECT_EQ(c->context, 4u);
    EXPECT_EQ(c->status, 0);
    EXPECT_EQ(c->handle, kSco);
    EXPECT_EQ(c->linkType, 2);
    EXPECT_EQ(audio_inds().size(), 1u);
    disconn_complete(0, kSco, 0x13);
    u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), DM_SYNC_DISCONNECT_IND);
    EXPECT_EQ(u[0].as<DmSyncDisconnectInd>()->context, 4u);
    EXPECT_EQ(u[0].as<DmSyncDisconnectInd>()->reason, 0x13);
}

// A user that armed the phone's profile link is asked instead: the offer
// waits for the registrations in order, a refusal passes it on, an accept
// takes the user's values, and the link is that user's.
bool s_phoneArmed = true;
bool phone_armed(const BdAddr *a) { return s_phoneArmed && deviceAddrEqual(a, &kPhone); }

struct OfferArmedScope {
    OfferArmedScope() { s_phoneArmed = true; dmSyncSetOfferArmed(phone_armed); }
    ~OfferArmedScope() { dmSyncSetOfferArmed(nullptr); }
};

TEST_F(DmSyncTest, OfferOnAnArmedLinkWaitsForTheUsersAnswers)
{
    OfferArmedScope armed;
    dmSendSyncRegisterReq(dmtest::g_userQueue, 4);
    dmSendSyncRegisterReq(dmtest::g_userQueue, 9);
    run();
    dm_ups();
    conn_request(kPhone, 2);
    EXPECT_TRUE(cmds().empty());
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), DM_SYNC_CONNECT_IND);
    EXPECT_EQ(u[0].as<DmSyncConnectInd>()->context, 4u);
    EXPECT_TRUE(deviceAddrEqual(&u[0].as<DmSyncConnectInd>()->addr, &kPhone));

    dmSendSyncConnectRes(&kPhone, 0, 0, 0, 0, 0, 0, 0, 15);
    run();
    EXPECT_TRUE(cmds().empty());
    u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), DM_SYNC_CONNECT_IND);
    EXPECT_EQ(u[0].as<DmSyncConnectInd>()->context, 9u);

    dmSendSyncConnectRes(&kPhone, 1, 8000, 8000, 0xFFFF, 0x0060, 0xFF, 0xFF8F, 0);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].opcode, 0x0429);
    EXPECT_EQ(c[0].u16(14), 0xFFFF);
    EXPECT_EQ(c[0].u16(19), 0xFF8F);
    command_status(0x0429, 0);
    sync_complete(0, kSco, kPhone, 2, 6, 60, 60);
    u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), DM_SYNC_CONNECT_COMPLETE_IND);
    EXPECT_EQ(u[0].as<DmSyncConnectCfm>()->context, 9u);
    EXPECT_EQ(audio_inds().size(), 1u);
    disconn_complete(0, kSco, 0x13);
    audio_inds();
    dm_ups();

    // Refused by every user: the controller hears the last reason.
    conn_request(kPhone, 2);
    dmSendSyncConnectRes(&kPhone, 0, 0, 0, 0, 0, 0, 0, 15);
    run();
    dmSendSyncConnectRes(&kPhone, 0, 0, 0, 0, 0, 0, 0, 13);
    run();
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x042A);
    EXPECT_EQ(c[0].u8(6), 13);
    command_status(0x042A, 0);
    sync_complete(0x0D, 0x0000, kPhone, 2, 0, 0, 0);
    EXPECT_EQ(audio_inds(), std::vector<Bytes>{kAudioOff});

    // Disarmed, the next offer is accepted at once.
    s_phoneArmed = false;
    conn_request(kPhone, 2);
    EXPECT_EQ(cmds_with(0x0429).size(), 1u);
}

TEST_F(DmSyncTest, SecondOfferWhileALinkExistsIsRejected0x0D)
{
    offered_link_up(2);
    cmds();
    audio_inds();
    conn_request(kPhone, 0);
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x040A);
    EXPECT_EQ(c[0].addr(), wire(kPhone));
    EXPECT_EQ(c[0].u8(6), 0x0D);
    EXPECT_TRUE(audio_inds().empty());
}

TEST_F(DmSyncTest, OfferWithoutAnAclIsRejected0x0D)
{
    conn_request(addr(0x445566), 2);
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x040A);
    EXPECT_EQ(c[0].u8(6), 0x0D);
}

// Disconnection by the phone and link loss: audio off either way, also when
// the ACL goes with it.
TEST_F(DmSyncTest, DisconnectionAndLinkLossSendAudioOff)
{
    for (uint8_t reason : {0x13, 0x08}) {
        SCOPED_TRACE((int)reason);
        offered_link_up(2);
        cmds();
        audio_inds();
        disconn_complete(0, kSco, reason);
        EXPECT_EQ(audio_inds(), std::vector<Bytes>{kAudioOff});
        EXPECT_EQ(dmSyncFindByHandle(kSco), nullptr);
    }
    disconn_complete(0, kAcl, 0x08);
    EXPECT_TRUE(audio_inds().empty());
}

TEST_F(DmSyncTest, FailedSetUpSendsAudioOffAndFreesTheRecord)
{
    conn_request(kPhone, 2);
    cmds();
    command_status(0x0429, 0);
    sync_complete(0x0D, 0x0000, kPhone, 2, 0, 0, 0);
    EXPECT_EQ(audio_inds(), std::vector<Bytes>{kAudioOff});
    EXPECT_EQ(dmSyncList, nullptr);
    // A new offer is accepted again.
    conn_request(kPhone, 2);
    EXPECT_EQ(cmds_with(0x0429).size(), 1u);
}

TEST_F(DmSyncTest, EscoBandwidthsComeFromPacketLengthAndIntervalAndAreUsedByARenegotiation)
{
    conn_request(kPhone, 2);
    command_status(0x0429, 0);
    sync_complete(0, kSco, kPhone, 2, 6, 30, 60);
    cmds();
    ASSERT_NE(dmSyncList, nullptr);
    EXPECT_EQ(dmSyncList->txBandwidth, 16000u);
    EXPECT_EQ(dmSyncList->rxBandwidth, 8000u);

    dmSendSyncRenegotiateReq(kSco, 12, 1, 0x0388);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].opcode, 0x0428);
    EXPECT_EQ(c[0].u16(0), kSco);
    EXPECT_EQ(c[0].u32(2), 16000u);
    EXPECT_EQ(c[0].u32(6), 8000u);
    EXPECT_EQ(c[0].u16(10), 12);
    EXPECT_EQ(c[0].u16(12), 0x0060);
    EXPECT_EQ(c[0].u8(14), 1);
    EXPECT_EQ(c[0].u16(15), 0x0388);
}

TEST_F(DmSyncTest, ScoRenegotiationChangesThePacketTypesInTheAclPositions)
{
    offered_link_up(0);
    cmds();
    dmSendSyncRenegotiateReq(kSco, 5, 0, 0x0006);   // HV2, HV3
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].opcode, 0x040F);
    EXPECT_EQ(c[0].u16(0), kSco);
    EXPECT_EQ(c[0].u16(2), 0x00C0);
}

TEST_F(DmSyncTest, OutgoingLinkNeedsARegistrationAndIsSetUpOnTheActiveAcl)
{
    const QueueId user = dmtest::g_userQueue;
    dmSendSyncConnectReq(user, 7, &kPhone, 8000, 8000, 10, 0x0060, 1, 0x0388);
    run();
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), DM_SYNC_CONNECT_CFM);
    EXPECT_EQ(u[0].as<DmSyncConnectCfm>()->status, 0x1F);
    EXPECT_EQ(u[0].as<DmSyncConnectCfm>()->handle, 0xFFFF);
    EXPECT_EQ(u[0].as<DmSyncConnectCfm>()->context, 7u);

    dmSendSyncRegisterReq(user, 7);
    run();
    u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), DM_SYNC_REGISTER_CFM);

    dmSendSyncConnectReq(user, 7, &kPhone, 8000, 8000, 10, 0x0060, 1, 0x0388);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].opcode, 0x0428);
    EXPECT_EQ(c[0].u16(0), kAcl);
    EXPECT_EQ(c[0].u16(10), 10);
    EXPECT_EQ(c[0].u16(15), 0x0388);
    command_status(0x0428, 0);
    sync_complete(0, kSco, kPhone, 2, 6, 60, 60);
    u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), DM_SYNC_CONNECT_CFM);
    const DmSyncConnectCfm *cfm = u[0].as<DmSyncConnectCfm>();
    EXPECT_EQ(cfm->status, 0);
    EXPECT_EQ(cfm->handle, kSco);
    EXPECT_EQ(cfm->context, 7u);
    EXPECT_EQ(cfm->linkType, 2);
    EXPECT_EQ(cfm->txInterval, 6);
    EXPECT_EQ(audio_inds().size(), 1u);

    // The owner's own disconnect is confirmed, not indicated.
    dmSendSyncDisconnectReq(kSco, 0x13);
    run();
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0406);
    EXPECT_EQ(c[0].u16(0), kSco);
    command_status(0x0406, 0);
    disconn_complete(0, kSco, 0x16);
    u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type(), DM_SYNC_DISCONNECT_CFM);
    EXPECT_EQ(u[0].as<DmSyncDisconnectCfm>()->status, 0);
    EXPECT_EQ(audio_inds(), std::vector<Bytes>{kAudioOff});
}

TEST_F(DmSyncTest, OutgoingSetUpOnASniffingAclWaitsForActiveMode)
{
    dmSendSyncRegisterReq(dmtest::g_userQueue, 1);
    dmSendSniffModeReq(&kPhone, 800, 400, 4, 1);
    run();
    cmds();
    command_status(0x0803, 0);
    mode_change(0, kAcl, DM_MODE_SNIFF, 800);
    dm_ups();

    dmSendSyncConnectReq(dmtest::g_userQueue, 1, &kPhone, 8000, 8000, 10, 0x0060, 1, 0x0388);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0804);
    command_status(0x0804, 0);
    mode_change(0, kAcl, DM_MODE_ACTIVE, 0);
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0428);
}

// The hands-free application registers its callback at audio on: each SCO
// packet reaches it whole and goes back to the controller.
int s_scoCalls = 0;
Bytes s_scoSeen;
int echo_sco(uint8_t *pkt)
{
    s_scoCalls++;
    s_scoSeen.assign(pkt, pkt + HCI_SCO_HDR_LEN + pkt[2]);
    return hciSendSco(pkt);
}

TEST_F(DmSyncTest, ScoPacketsReachTheAudioCallbackAndGoBack)
{
    offered_link_up(2);
    cmds();
    ASSERT_EQ(audio_inds().size(), 1u);
    hciRegisterScoHandler(0, echo_sco);
    s_scoCalls = 0;
    const Bytes pkt = {0x01, 0x01, 0x04, 0x11, 0x22, 0x33, 0x44};
    Bytes f = linktest::h5_frame(3, 0, 0, 0, pkt);
    uartRxRingPut(f.data(), (uint32_t)f.size());
    raise_bg_int1();
    run();
    hciUnregisterScoHandler(0);
    EXPECT_EQ(s_scoCalls, 1);
    EXPECT_EQ(s_scoSeen, pkt);

    Bytes all;
    uint8_t buf[1024];
    uint32_t n;
    while ((n = uartTxRingTake(buf, sizeof(buf))) > 0)
        all.insert(all.end(), buf, buf + n);
    int back = 0;
    for (const linktest::Frame &fr : linktest::h5_parse(all))
        if (fr.type == 3 && fr.payload == pkt)
            back++;
    EXPECT_EQ(back, 1);
}

} // namespace
} // namespace dmconn

namespace dmconn {
namespace {

// An eSCO completion without a transmission interval is a fatal error
// (panic 20, which logs no text of its own).
TEST_F(DmSyncTest, EscoCompletionWithIntervalZeroEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    if (!shared_state_page) {
        ASSERT_EQ(shared_state_page_create(), 0);
    }
    conn_request(kPhone, 2);
    command_status(0x0429, 0);
    EXPECT_EXIT(sync_complete(0, kSco, kPhone, 2, 0, 60, 60), ::testing::ExitedWithCode(0), "");
}

// Init and a successful Reset tell an owner its link is gone (0x16).
TEST_F(DmSyncTest, ResetReportsOwnedLinksClosed)
{
    dmSendSyncRegisterReq(dmtest::g_userQueue, 3);
    dmSendSyncConnectReq(dmtest::g_userQueue, 3, &kPhone, 8000, 8000, 10, 0x0060, 1, 0x0388);
    run();
    command_status(0x0428, 0);
    sync_complete(0, kSco, kPhone, 2, 6, 60, 60);
    dm_ups();
    dmSyncReset();
    std::vector<Up> u = dm_ups();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), DM_SYNC_DISCONNECT_IND);
    EXPECT_EQ(u[0].as<DmSyncDisconnectInd>()->handle, kSco);
    EXPECT_EQ(u[0].as<DmSyncDisconnectInd>()->reason, 0x16);
    EXPECT_EQ(u[0].as<DmSyncDisconnectInd>()->context, 3u);
    EXPECT_EQ(dmSyncList, nullptr);
}

} // namespace
} // namespace dmconn
