// The BNEP task against L2CAP primitives on the test clock: registration,
// the configuration exchange, the setup exchange and roles, packet parsing
// and building, control commands, bridging, the send queue, disconnection.
#include <gtest/gtest.h>

#include <memory>

#include "bnep_rig.h"
#include "core/task_table.h"
#include "log_capture.h"
#include "stack/bnep/bnep_lib.h"
#include "stack/dm/dm_prim.h"
#include "stack/l2cap/l2cap_prim.h"
#include "test_root.h"

using namespace bneptest;

namespace {

// The channel ID the router side hands to BNEP in these tests. Tests with a second channel use CID
// + 1, so the offset from CID also serves as the phone's index in peer_bd().
constexpr uint16_t CID = 0x0040;

// Keeps the matching records in their order. The copies hold the same prim pointers as the input.
// Called on a fresh rig.user() or rig.down(), it discards the other records for good, because
// those calls hand out what was queued since the last look.
std::vector<Rec> of_type(const std::vector<Rec> &v, PrimType t)
{
    std::vector<Rec> out;
    for (const Rec &r : v)
        if (r.type() == t)
            out.push_back(r);
    return out;
}

// Joins byte strings so that a packet can be written field by field. A braced part such as {0x02}
// is a one-byte string, whereas Bytes(22, 0) in parentheses is 22 zero bytes; mixing the two forms
// up changes the packet.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Gives each test a freshly started rig, with log output to stderr held down to fatal messages.
// The rig stops before the log capture and the test root go away, the reverse of the order in
// which they were set up.
class BnepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<TestRoot>();
        log_ = std::make_unique<LogCapture>();
        plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
        rig.start();
    }
    void TearDown() override
    {
        rig.stop();
        log_.reset();
        plat_log_set_min_stderr_prio(PLAT_LOG_VERBOSE);
        root_.reset();
    }
    // The one connect indication the user got since the last look.
    BnepConnectInd connect_ind()
    {
        // Empties the user's queue, so other user primitives waiting there are lost to later
        // checks. EXPECT is used because ASSERT cannot return from a function with a value; on an
        // empty queue the test is marked failed and a value-initialised indication is returned
        // rather than reading v[0].
        std::vector<Rec> v = of_type(rig.user(), BNEP_CONNECT_IND);
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? BnepConnectInd{} : *v[0].as<BnepConnectInd>();
    }
    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<LogCapture> log_;
    Rig rig;
};

// The registration has to name the BNEP task's own queue, since that is where L2CAP's upstream
// primitives for PSM 15 are to arrive.
TEST_F(BnepTest, RegisterTakesPsm15ForTheTask)
{
    rig.register_user(0);
    std::vector<Rec> d = rig.down();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].type(), L2CA_REGISTER_REQ);
    EXPECT_EQ(d[0].as<L2caRegisterReq>()->psm, 15);
    EXPECT_EQ(d[0].as<L2caRegisterReq>()->queue, bnepQueue);
}

// Walks one outgoing connection through its stages: connect, configuration in both directions,
// setup request, setup response. The queues are drained after each stage, so that a primitive sent
// too early or twice shows up in the next check.
TEST_F(BnepTest, PanuToNapSetsUpWithMtu1691AndReportsRoles)
{
    rig.register_user(0);
    rig.down();
    BdAddr peer = peer_bd();
    rig.connect_req(PANU_TO_NAP, ether(peer));
    std::vector<Rec> d = rig.down();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].type(), L2CA_CONNECT_REQ);
    EXPECT_EQ(d[0].as<L2caConnectReq>()->psm, 15);
    EXPECT_EQ(d[0].as<L2caConnectReq>()->remotePsm, 15);
    EXPECT_TRUE(deviceAddrEqual(&d[0].as<L2caConnectReq>()->addr, &peer));
    // Result 0 here says just that the request was taken. The outcome of the connection comes
    // later as a BnepConnectInd, after the peer has answered the setup.
    std::vector<Rec> u = rig.user();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<BnepConnectCfm>()->result, 0);

    rig.connect_cfm(peer, CID, 0);
    d = rig.down();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].type(), L2CA_CONFIG_REQ);
    EXPECT_EQ(d[0].as<L2caConfigReq>()->options, L2CA_OPT_MTU);
    EXPECT_EQ(d[0].as<L2caConfigReq>()->mtu, 1691);

    rig.config_ind(CID, mtu_option(1691));
    d = rig.down();
    ASSERT_EQ(d.size(), 1u);
    auto *res = d[0].as<L2caConfigRes>();
    EXPECT_EQ(res->result, 0);
    EXPECT_EQ(Bytes(res->options, res->options + res->optionsLength), mtu_option(1691));
    // The peer's request is answered, but our own is still unconfirmed, so the setup must not go
    // out yet.
    EXPECT_TRUE(rig.writes(CID).empty());

    rig.config_cfm(CID, 0);
    // Both directions are now configured. The packet is control (0x01), setup request (0x01), UUID
    // size 2, then the destination role 0x1116 (the peer as NAP) and the source role 0x1115 (us as
    // PANU).
    EXPECT_EQ(rig.writes(CID), (std::vector<Bytes>{{0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15}}));
    EXPECT_TRUE(rig.user().empty());

    // A setup response with code 0. It completes the connection, and the roles reported below are
    // those from our request, as the response carries none.
    rig.data_in(CID, Bytes{0x01, 0x02, 0x00, 0x00});
    BnepConnectInd ind = connect_ind();
    EXPECT_EQ(ind.status, 0);
    EXPECT_EQ(ind.id, CID);
    EXPECT_TRUE(bnepEtherEqual(ind.addr, ether(peer)));
    EXPECT_EQ(ind.remoteRole, 0x1116);
    EXPECT_EQ(ind.localRole, 0x1115);
    EXPECT_TRUE(rig.dm().empty()); // no role switch as PANU
}

// The peer's MTU below 1691 is answered result 1 with 1691; the next
// request with 1691 is taken and the exchange goes on.
TEST_F(BnepTest, PeerMtu1690IsAnsweredResult1)
{
    rig.register_user(0);
    rig.connect_req(PANU_TO_NAP, ether(peer_bd()));
    rig.connect_cfm(peer_bd(), CID, 0);
    rig.down();
    // Our direction is confirmed first here, the other way round from the test above. What holds
    // the setup back is then the peer's direction alone, which stays open while its MTU is
    // refused.
    rig.config_cfm(CID, 0);
    rig.config_ind(CID, mtu_option(1690));
    std::vector<Rec> d = rig.down();
    ASSERT_EQ(d.size(), 1u);
    auto *res = d[0].as<L2caConfigRes>();
    EXPECT_EQ(res->result, 1);
    EXPECT_EQ(Bytes(res->options, res->options + res->optionsLength), mtu_option(1691));
    EXPECT_TRUE(rig.writes(CID).empty());
    rig.config_ind(CID, mtu_option(1691));
    std::vector<Bytes> w = rig.writes(CID);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0][0], 0x01);
}

// One configuration request from the peer and the result it must get. The name becomes the test's
// suffix, which GoogleTest limits to letters, digits and underscores; the same goes for the other
// case tables with a name.
struct ConfigCase {
    const char *name;
    Bytes options;
    uint16_t result;
};

// Takes SetUp, TearDown and the rig from BnepTest, so each parameter runs against its own newly
// started task and no state passes from case to case.
class BnepConfigTest : public BnepTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(BnepConfigTest, PeerOptionsAnswered)
{
    rig.register_user(0);
    rig.connect_req(PANU_TO_NAP, ether(peer_bd()));
    rig.connect_cfm(peer_bd(), CID, 0);
    rig.down();
    rig.config_ind(CID, GetParam().options);
    // Our own L2CA_CONFIG_REQ was drained before the peer's request was posted, and the filter
    // leaves the response alone to be counted.
    std::vector<Rec> d = of_type(rig.down(), L2CA_CONFIG_RES);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].as<L2caConfigRes>()->result, GetParam().result);
}

// An MTU above 1691 is accepted, and a missing MTU option gets result 1, as one that is too small
// does. Option 0x05 is refused with 2, yet 0x85 is the same option with the top bit set, which
// marks a hint the receiver may skip, so it gets 0. TruncatedMtu announces two bytes and carries
// one: 0x9B is the low byte of 1691 (0x069B).
INSTANTIATE_TEST_SUITE_P(
    Options, BnepConfigTest,
    ::testing::Values(ConfigCase{"Mtu2000", mtu_option(2000), 0},
                      ConfigCase{"NoMtu", {}, 1},
                      ConfigCase{"FlowSpec", cat({mtu_option(1691), Bytes{0x03, 22}, Bytes(22, 0)}), 2},
                      ConfigCase{"UnknownOption", cat({mtu_option(1691), Bytes{0x05, 0x01, 0x00}}), 2},
                      ConfigCase{"UnknownHint", cat({mtu_option(1691), Bytes{0x85, 0x01, 0x00}}), 0},
                      ConfigCase{"TruncatedMtu", Bytes{0x01, 0x02, 0x9B}, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// The request goes out at 0, 10 and 20 seconds, and at 30 seconds the attempt is given up with
// status 0xEEEE. Stepping 9999 ms and then 1 ms pins the interval to the millisecond.
TEST_F(BnepTest, SetupRepeatsEveryTenSecondsAndFailsAfterTheThird)
{
    rig.register_user(0);
    rig.open_out(peer_bd(), PANU_TO_NAP, CID);
    const Bytes setup{0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15};
    // Besides collecting the packet, writes() confirms it. Without that the first write would
    // still be outstanding when the repeat falls due.
    EXPECT_EQ(rig.writes(CID).size(), 1u);
    rig.user();
    rig.advance_ms(9999);
    EXPECT_TRUE(rig.writes(CID).empty());
    rig.advance_ms(1);
    EXPECT_EQ(rig.writes(CID), std::vector<Bytes>{setup});
    rig.advance_ms(10000);
    EXPECT_EQ(rig.writes(CID), std::vector<Bytes>{setup});
    EXPECT_TRUE(rig.user().empty());
    rig.advance_ms(10000);
    EXPECT_TRUE(rig.writes(CID).empty());
    EXPECT_EQ(connect_ind().status, 0xEEEE);
    std::vector<Rec> d = of_type(rig.down(), L2CA_DISCONNECT_REQ);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].as<L2caDisconnectReq>()->cid, CID);
    // The channel's end is quiet, and a later connect is not busy.
    rig.disconnect_cfm(CID);
    EXPECT_TRUE(rig.user().empty());
    rig.connect_req(PANU_TO_NAP, ether(peer_bd(1)));
    EXPECT_EQ(of_type(rig.user(), BNEP_CONNECT_CFM)[0].as<BnepConnectCfm>()->result, 0);
}

// A response code other than 0 ends the attempt at once with status 0xDDB2, without waiting for
// further repeats.
TEST_F(BnepTest, RefusedSetupDisconnects)
{
    rig.register_user(0);
    rig.open_out(peer_bd(), PANU_TO_NAP, CID);
    rig.writes(CID);
    rig.user();
    rig.data_in(CID, Bytes{0x01, 0x02, 0x00, 0x04});
    EXPECT_EQ(connect_ind().status, 0xDDB2);
    EXPECT_EQ(of_type(rig.down(), L2CA_DISCONNECT_REQ).size(), 1u);
    // Longer than the 30 seconds of a full run of repeats, so a repeat timer left running after
    // the refusal would show as another write.
    rig.advance_ms(40000);
    EXPECT_TRUE(rig.writes(CID).empty());
}

// One setup request sent by the peer and our expected answer. For a response other than 0 the test
// returns before it looks at remoteRole, so those cases put 0 there.
struct SetupCase {
    const char *name;
    Bytes request;     // control packet from the peer
    uint16_t response; // our setup response code
    uint16_t remoteRole;
};

class BnepSetupInTest : public BnepTest, public ::testing::WithParamInterface<SetupCase> {};

// A listening head unit that may be PANU to a NAP or GN, or NAP to a PANU.
TEST_P(BnepSetupInTest, IncomingSetupAnswered)
{
    rig.register_user(0x8000);
    // Of the local roles, PANU (0x0080) and NAP (0x0020) are allowed and GN (0x0040) is not; of
    // the remote ones, NAP, GN and PANU (0x0002, 0x0004, 0x0008) are. Code 4 in the table thus
    // comes from the pairing of two roles that are each allowed.
    rig.listen(0x8000 | 0x0080 | 0x0020 | 0x0002 | 0x0004 | 0x0008);
    rig.user();
    rig.open_in(peer_bd(), CID);
    std::vector<Rec> d = rig.down();
    // at(0) throws on an empty vector, which GoogleTest reports as a failure, where [0] would read
    // past the end.
    EXPECT_EQ(of_type(d, L2CA_CONNECT_RES).at(0).as<L2caConnectRes>()->response, 0);
    EXPECT_EQ(of_type(d, L2CA_CONFIG_REQ).at(0).as<L2caConfigReq>()->mtu, 1691);
    rig.data_in(CID, GetParam().request);
    uint16_t code = GetParam().response;
    std::vector<Bytes> w = rig.writes(CID);
    ASSERT_GE(w.size(), 1u);
    EXPECT_EQ(w[0], (Bytes{0x01, 0x02, (uint8_t)(code >> 8), (uint8_t)code}));
    std::vector<Rec> ind = of_type(rig.user(), BNEP_CONNECT_IND);
    // A refused setup gets its response code on air and nothing is reported to the user.
    if (code != 0) {
        EXPECT_TRUE(ind.empty());
        return;
    }
    ASSERT_EQ(ind.size(), 1u);
    // An accepted incoming connection is reported with status 0xFFFF, whereas an outgoing one is
    // reported with 0.
    EXPECT_EQ(ind[0].as<BnepConnectInd>()->status, 0xFFFF);
    EXPECT_EQ(ind[0].as<BnepConnectInd>()->remoteRole, GetParam().remoteRole);
}

// The last 12 bytes of the Bluetooth base UUID. uuid128(0x1115) puts 00 00 11 15 before them,
// giving the 16-byte form of the same role.
const Bytes BASE_TAIL{0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
Bytes uuid128(uint16_t u) { return cat({Bytes{0x00, 0x00, (uint8_t)(u >> 8), (uint8_t)u}, BASE_TAIL}); }

// The first UUID is the destination, our role, and the second the source, the peer's. A bad
// destination is answered 1 and a bad source 2: 0x00011115 is off the base because its upper half
// is not zero, and 0x1105 is on the base but no BNEP role. Size 3 is answered 3, whatever the
// UUIDs hold.
INSTANTIATE_TEST_SUITE_P(
    Requests, BnepSetupInTest,
    ::testing::Values(
        SetupCase{"Uuid16PanuToNap", {0x01, 0x01, 0x02, 0x11, 0x15, 0x11, 0x16}, 0, 0x1116},
        SetupCase{"Uuid32NapPeer", {0x01, 0x01, 0x04, 0x00, 0x00, 0x11, 0x15, 0x00, 0x00, 0x11, 0x16}, 0, 0x1116},
        SetupCase{"Uuid128GnPeer", cat({Bytes{0x01, 0x01, 0x10}, uuid128(0x1115), uuid128(0x1117)}), 0, 0x1117},
        SetupCase{"Uuid16NapToPanu", {0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15}, 0, 0x1115},
        SetupCase{"UuidSize3", {0x01, 0x01, 0x03, 0x00, 0x11, 0x15, 0x00, 0x11, 0x16}, 3, 0},
        SetupCase{"Uuid32NotOnBase", {0x01, 0x01, 0x04, 0x00, 0x01, 0x11, 0x15, 0x00, 0x00, 0x11, 0x16}, 1, 0},
        SetupCase{"Uuid128NotOnBase", cat({Bytes{0x01, 0x01, 0x10}, uuid128(0x1115), Bytes(16, 0x11)}), 2, 0},
        SetupCase{"DestinationNotARole", {0x01, 0x01, 0x02, 0x11, 0x05, 0x11, 0x16}, 1, 0},
        SetupCase{"SourceNotARole", {0x01, 0x01, 0x02, 0x11, 0x15, 0x11, 0x0B}, 2, 0},
        SetupCase{"NapToNapNotAllowed", {0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x16}, 4, 0},
        SetupCase{"NapToGnNotAllowed", {0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x17}, 4, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The incoming side waits 30 seconds for the peer's setup. The user has heard nothing of this
// channel before that, so its end is not reported either.
TEST_F(BnepTest, IncomingWithoutSetupIsDroppedQuietlyAfter30s)
{
    rig.register_user(0);
    rig.listen(LISTEN_PANU);
    rig.user();
    rig.open_in(peer_bd(), CID);
    // Takes away the connect response and the configuration primitives, so that the empty check
    // just before the 30 seconds are up sees new primitives alone.
    rig.down();
    rig.advance_ms(29999);
    EXPECT_TRUE(rig.down().empty());
    rig.advance_ms(1);
    EXPECT_EQ(of_type(rig.down(), L2CA_DISCONNECT_REQ).size(), 1u);
    rig.disconnect_cfm(CID);
    EXPECT_TRUE(rig.user().empty());
}

// Local NAP with a PANU peer asks the device manager for the master role.
TEST_F(BnepTest, LocalNapWithPanuPeerSwitchesRole)
{
    rig.register_user(0x8000);
    rig.listen(LISTEN_NAP);
    rig.open_in(peer_bd(), CID);
    rig.user();
    // The destination 0x1116 comes first and makes us the NAP; the source 0x1115 makes the peer
    // the PANU.
    rig.data_in(CID, Bytes{0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15});
    BnepConnectInd ind = connect_ind();
    EXPECT_EQ(ind.status, 0xFFFF);
    EXPECT_EQ(ind.localRole, 0x1116);
    EXPECT_EQ(ind.remoteRole, 0x1115);
    std::vector<Rec> d = rig.dm();
    ASSERT_EQ(d.size(), 1u);
    auto *sw = d[0].as<DmSwitchRoleReq>();
    // The opcode of the HCI Switch Role command: group 0x02 shifted left by 10 bits is 0x0800,
    // plus command 0x0B. Role 0 in that command asks for master.
    EXPECT_EQ(sw->hdr.opcode, 0x080B);
    BdAddr peer = peer_bd();
    EXPECT_TRUE(deviceAddrEqual(&sw->addr, &peer));
    EXPECT_EQ(sw->role, 0);
    // A failed switch ends the connection.
    BnepRoleSwitchInd *fail = static_cast<BnepRoleSwitchInd *>(sched_zalloc(sizeof(BnepRoleSwitchInd)));
    fail->type = BNEP_ROLE_SWITCH_IND;
    fail->addr = ether(peer);
    fail->result = 1;
    rig.post(fail);
    // The user has already been told of this connection, so its end must come as
    // BNEP_DISCONNECT_IND, with reason 258 to tell it from an end by the peer (256) or by the user
    // (257).
    EXPECT_EQ(of_type(rig.down(), L2CA_DISCONNECT_REQ).size(), 1u);
    rig.disconnect_cfm(CID);
    std::vector<Rec> u = of_type(rig.user(), BNEP_DISCONNECT_IND);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<BnepDisconnectInd>()->reason, 258);
}

// One request from the user. The listen field decides whether roleFlags go to listen() or to
// connect_req(); both are answered with a BnepConnectCfm carrying result.
struct ConnectCase {
    const char *name;
    uint16_t registerFlags;
    uint32_t roleFlags;
    bool listen;
    uint16_t result;
};

class BnepConnectReqTest : public BnepTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(BnepConnectReqTest, RequestAnswered)
{
    rig.register_user(GetParam().registerFlags);
    if (GetParam().listen)
        rig.listen(GetParam().roleFlags);
    else
        rig.connect_req(GetParam().roleFlags, ether(peer_bd()));
    std::vector<Rec> u = of_type(rig.user(), BNEP_CONNECT_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<BnepConnectCfm>()->result, GetParam().result);
    // A channel is asked of L2CAP just when a connect request was accepted. A listen request, even
    // an accepted one, must send no connect request down.
    EXPECT_EQ(of_type(rig.down(), L2CA_CONNECT_REQ).size(), !GetParam().listen && GetParam().result == 0 ? 1u : 0u);
}

// A connect request needs exactly one local role (0x0080, 0x0040 or 0x0020) and a remote one, and
// the pair must be allowed: GN to NAP passes with bit 0 set and fails without it. A local NAP also
// depends on the registration flags: 0 refuses it, 0x8000 allows it, and adding 0x2000 refuses it
// again. StopListening has no 0x8000 in its role flags and is still answered 0.
INSTANTIATE_TEST_SUITE_P(
    Requests, BnepConnectReqTest,
    ::testing::Values(ConnectCase{"PanuToNap", 0, PANU_TO_NAP, false, 0},
                      ConnectCase{"NapWithListenerSlots", 0, NAP_TO_PANU, false, 1},
                      ConnectCase{"NapWithoutListenerSlots", 0x8000, NAP_TO_PANU, false, 0},
                      ConnectCase{"NapNotToUser", 0x8000 | 0x2000, NAP_TO_PANU, false, 1},
                      ConnectCase{"TwoLocalRoles", 0, 0x0080 | 0x0040 | 0x0002, false, 1},
                      ConnectCase{"NoRemoteRole", 0, 0x0080, false, 1},
                      ConnectCase{"GnToNapNeedsBit0", 0, 0x0040 | 0x0002, false, 1},
                      ConnectCase{"GnToNapWithBit0", 0, 0x0040 | 0x0002 | 0x0001, false, 0},
                      ConnectCase{"ListenPanu", 0, LISTEN_PANU, true, 0},
                      ConnectCase{"ListenNoLocalRole", 0, 0x8000 | 0x0002, true, 1},
                      ConnectCase{"ListenNapToNap", 0x8000, 0x8000 | 0x0020 | 0x0002, true, 1},
                      ConnectCase{"StopListening", 0, 0x0088, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The two refusals differ: 4 while another connection is still being set up, 3 once the PANU roles
// are agreed. The first connection is carried on from where the busy answer left it, which also
// shows that the refused request did not disturb it.
TEST_F(BnepTest, SecondConnectWhileSettingUpIsBusy)
{
    rig.register_user(0);
    rig.connect_req(PANU_TO_NAP, ether(peer_bd()));
    rig.user();
    rig.connect_req(PANU_TO_NAP, ether(peer_bd(1)));
    EXPECT_EQ(of_type(rig.user(), BNEP_CONNECT_CFM).at(0).as<BnepConnectCfm>()->result, 4);
    // Agreed PANU roles refuse a second connection with 3.
    rig.connect_cfm(peer_bd(), CID, 0);
    rig.config_ind(CID, mtu_option(1691));
    rig.config_cfm(CID, 0);
    rig.writes(CID);
    rig.data_in(CID, Bytes{0x01, 0x02, 0x00, 0x00});
    rig.user();
    rig.connect_req(PANU_TO_NAP, ether(peer_bd(1)));
    EXPECT_EQ(of_type(rig.user(), BNEP_CONNECT_CFM).at(0).as<BnepConnectCfm>()->result, 3);
}

// An L2CAP connect result and the status the user must see for it.
struct L2capFailCase {
    uint16_t result;
    uint16_t status;
};

class BnepConnectFailTest : public BnepTest, public ::testing::WithParamInterface<L2capFailCase> {};

TEST_P(BnepConnectFailTest, L2capResultReported)
{
    rig.register_user(0);
    rig.connect_req(PANU_TO_NAP, ether(peer_bd()));
    rig.user();
    // Sent with CID 0, as no channel exists yet. Result 1 must leave the attempt open, so that the
    // second confirmation still finds it.
    rig.connect_cfm(peer_bd(), 0, 1); // pending: nothing yet
    EXPECT_TRUE(rig.user().empty());
    rig.connect_cfm(peer_bd(), 0, GetParam().result);
    EXPECT_EQ(connect_ind().status, GetParam().status);
    // The failed attempt must be cleared away completely; a leftover would make this request busy
    // with result 4.
    rig.connect_req(PANU_TO_NAP, ether(peer_bd()));
    EXPECT_EQ(of_type(rig.user(), BNEP_CONNECT_CFM).at(0).as<BnepConnectCfm>()->result, 0);
}

// Most results pass through unchanged. Two are folded into others: 0xDDDF is reported as 3, and
// 0xEEEE as 0xDDDE.
INSTANTIATE_TEST_SUITE_P(Results, BnepConnectFailTest,
                         ::testing::Values(L2capFailCase{2, 2}, L2capFailCase{3, 3}, L2capFailCase{0xDDDF, 3},
                                           L2capFailCase{4, 4}, L2capFailCase{0xDDDE, 0xDDDE},
                                           L2capFailCase{0xEEEE, 0xDDDE}));

// ---- packets ------------------------------------------------------------------

struct RxCase {
    const char *name;
    Bytes packet;
    bool delivered;
    uint16_t protocol;
    Bytes dst, src, payload;
    Bytes answer; // control packet sent back, empty for none
};

// This and PEER are computed during static initialisation, before main. local_bd(), peer_bd() and
// the conversions must therefore not rely on objects that another source file initialises
// dynamically.
const Bytes LOCAL = bytes_of(ether(local_bd()));
const Bytes PEER = bytes_of(ether(peer_bd()));
// An address that is neither ours nor the peer's, so it has to be carried in full.
const Bytes OTHER{0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};
const Bytes BCAST(6, 0xFF);
const Bytes IPV4{0x08, 0x00};
const Bytes DATA{0x45, 0x00, 0x11, 0x22};
const Bytes VLAN{0x81, 0x00};
const Bytes TAG{0x00, 0x05, 0x86, 0xDD}; // VLAN 5, IPv6
// The response to a network type filter request: control, type 0x04, result 1.
const Bytes FILTER_ANSWER{0x01, 0x04, 0x00, 0x01};

class BnepRxTest : public BnepTest, public ::testing::WithParamInterface<RxCase> {};

// Every frame goes to the user (bit 9): the addresses are as parsed.
TEST_P(BnepRxTest, PacketParsed)
{
    // With this flag the user is expected to get frames for OTHER too, which is what lets the
    // General case check a destination that is not ours.
    rig.register_user(0x4000);
    rig.connected_panu(peer_bd(), CID);
    rig.user();
    rig.data_in(CID, GetParam().packet);
    std::vector<Rec> ind = of_type(rig.user(), BNEP_DATA_IND);
    std::vector<Bytes> w = rig.writes(CID);
    // Checked before the early return below, so a dropped packet is also shown to have caused no
    // answer.
    EXPECT_EQ(w, GetParam().answer.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{GetParam().answer});
    if (!GetParam().delivered) {
        EXPECT_TRUE(ind.empty());
        return;
    }
    ASSERT_EQ(ind.size(), 1u);
    auto *p = ind[0].as<BnepDataInd>();
    EXPECT_EQ(p->id, CID);
    EXPECT_EQ(p->protocol, GetParam().protocol);
    EXPECT_EQ(bytes_of(p->dst), GetParam().dst);
    EXPECT_EQ(bytes_of(p->src), GetParam().src);
    EXPECT_EQ(chain_bytes(p->data), GetParam().payload);
}

// The low seven bits of the first byte are the packet type and 0x80 says that extensions follow:
// 0x82 is type 2 with extensions. In TwoExtensionsSkipped, 0x85 0x02 skips two bytes and announces
// another, and 0x07 0x00 is empty and the last. Addresses left out of the header are filled in as
// LOCAL and PEER. For tagged frames the protocol is the last two bytes of the tag, 0x86DD, and
// extensions stand between 0x8100 and the tag.
INSTANTIATE_TEST_SUITE_P(
    Packets, BnepRxTest,
    ::testing::Values(
        RxCase{"General", cat({{0x00}, OTHER, PEER, IPV4, DATA}), true, 0x0800, OTHER, PEER, DATA, {}},
        RxCase{"Compressed", cat({{0x02}, IPV4, DATA}), true, 0x0800, LOCAL, PEER, DATA, {}},
        RxCase{"SourceOnly", cat({{0x03}, OTHER, IPV4, DATA}), true, 0x0800, LOCAL, OTHER, DATA, {}},
        RxCase{"DestOnly", cat({{0x04}, BCAST, IPV4, DATA}), true, 0x0800, BCAST, PEER, DATA, {}},
        RxCase{"EmptyPayload", cat({{0x02}, IPV4}), true, 0x0800, LOCAL, PEER, {}, {}},
        RxCase{"TwoExtensionsSkipped", cat({{0x82}, IPV4, {0x85, 0x02, 0xAA, 0xBB, 0x07, 0x00}, DATA}), true, 0x0800,
               LOCAL, PEER, DATA, {}},
        RxCase{"ControlExtension", cat({{0x80}, OTHER, PEER, IPV4, {0x00, 0x03, 0x03, 0x00, 0x00}, DATA}), true,
               0x0800, OTHER, PEER, DATA, FILTER_ANSWER},
        RxCase{"Tagged", cat({{0x02}, VLAN, TAG, DATA}), true, 0x86DD, LOCAL, PEER, DATA, {}},
        RxCase{"TaggedWithExtension", cat({{0x84}, BCAST, VLAN, {0x01, 0x01, 0xEE}, TAG, DATA}), true, 0x86DD, BCAST,
               PEER, DATA, {}},
        // Runs past the end: dropped whole.
        RxCase{"GeneralShort", cat({{0x00}, OTHER, PEER, {0x08}}), false, 0, {}, {}, {}, {}},
        RxCase{"SourceOnlyShort", cat({{0x03}, OTHER, {0x08}}), false, 0, {}, {}, {}, {}},
        RxCase{"UnknownType", cat({{0x05}, IPV4, DATA}), false, 0, {}, {}, {}, {}},
        RxCase{"ExtensionPastEnd", cat({{0x82}, IPV4, {0x01, 0x08, 0xAA}}), false, 0, {}, {}, {}, {}},
        RxCase{"ExtensionHeaderCut", cat({{0x82}, IPV4, {0x01}}), false, 0, {}, {}, {}, {}},
        RxCase{"SecondExtensionPastEnd", cat({{0x82}, IPV4, {0x81, 0x00, 0x01, 0x05, 0x00}}), false, 0, {}, {}, {}, {}},
        RxCase{"TagPastEnd", cat({{0x02}, VLAN, {0x00, 0x05, 0x86}}), false, 0, {}, {}, {}, {}},
        // The command's list is longer than its header though not than the
        // packet: it is read within the header, so the packet goes.
        RxCase{"ControlPastItsExtension", cat({{0x82}, IPV4, {0x00, 0x03, 0x03, 0x00, 0x04}, DATA}), false, 0, {}, {},
               {}, {}},
        RxCase{"ControlExtensionSetupCut", cat({{0x82}, IPV4, {0x00, 0x04, 0x01, 0x02, 0x11, 0x15}, DATA}), false, 0,
               {}, {}, {}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// One control packet and the packets sent back, in order. An empty list means that nothing may be
// sent.
struct ControlCase {
    const char *name;
    Bytes packet;
    std::vector<Bytes> answers;
};

class BnepControlTest : public BnepTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(BnepControlTest, ControlPacketAnswered)
{
    rig.register_user(0);
    rig.connected_panu(peer_bd(), CID);
    rig.user();
    rig.data_in(CID, GetParam().packet);
    EXPECT_EQ(rig.writes(CID), GetParam().answers);
    // Control packets are consumed by the task; none may reach the user as data, whether answered
    // or not.
    EXPECT_TRUE(of_type(rig.user(), BNEP_DATA_IND).empty());
}

// Unknown types are answered with 0x01 0x00 and the type itself. Filter requests get result 1: the
// list of 4 bytes holds one range of types, the one of 0x0C bytes a pair of addresses.
// FilterWithExtensionCommand carries a second command in its extension, answered after the first.
// In ExtensionAfterFilterPastEnd the extension claims 5 bytes and has one, and even the intact
// filter before it goes unanswered, so the packet must be checked as a whole before an answer
// leaves.
INSTANTIATE_TEST_SUITE_P(
    Commands, BnepControlTest,
    ::testing::Values(
        ControlCase{"NetTypeFilter", {0x01, 0x03, 0x00, 0x04, 0x08, 0x00, 0x08, 0x06}, {{0x01, 0x04, 0x00, 0x01}}},
        ControlCase{"MulticastFilter", cat({{0x01, 0x05, 0x00, 0x0C}, BCAST, BCAST}), {{0x01, 0x06, 0x00, 0x01}}},
        ControlCase{"Type7NotUnderstood", {0x01, 0x07}, {{0x01, 0x00, 0x07}}},
        ControlCase{"Type0xFFNotUnderstood", {0x01, 0xFF, 0x12, 0x34}, {{0x01, 0x00, 0xFF}}},
        ControlCase{"NotUnderstoodConsumed", {0x01, 0x00, 0x09}, {}},
        ControlCase{"FilterResponsesConsumed", {0x01, 0x04, 0x00, 0x00}, {}},
        ControlCase{"FilterWithExtensionCommand",
                    {0x81, 0x03, 0x00, 0x00, 0x00, 0x03, 0x05, 0x00, 0x00},
                    {{0x01, 0x04, 0x00, 0x01}, {0x01, 0x06, 0x00, 0x01}}},
        // A list longer than the packet: nothing is answered.
        ControlCase{"FilterListPastEnd", {0x01, 0x03, 0x00, 0x08, 0x08, 0x00}, {}},
        ControlCase{"SetupUuidsPastEnd", {0x01, 0x01, 0x10, 0x00, 0x00, 0x11, 0x15}, {}},
        ControlCase{"SetupResponseCut", {0x01, 0x02, 0x00}, {}},
        ControlCase{"ExtensionAfterFilterPastEnd", {0x81, 0x03, 0x00, 0x00, 0x00, 0x05, 0x05}, {}},
        // A new setup on the only connected connection is judged by the
        // local flags, which allow no role before a listen request.
        ControlCase{"SetupAgainNotListening", {0x01, 0x01, 0x02, 0x11, 0x15, 0x11, 0x16}, {{0x01, 0x02, 0x00, 0x04}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Filter requests during the setup are not answered.
// A listening unit judges a new setup on its one connection by its flags: the
// same roles are answered 0 with nothing reported, new ones with
// BnepRoleChangeInd.
TEST_F(BnepTest, NewSetupOnConnectedConnectionChangesRoles)
{
    rig.register_user(0);
    // 0x0040 adds GN as a local role; LISTEN_PANU already holds 0x0004 for a remote GN. Without
    // both, the change to 0x1117 on each side further down would be refused.
    rig.listen(LISTEN_PANU | 0x0001 | 0x0040);
    rig.open_in(peer_bd(), CID);
    rig.data_in(CID, Bytes{0x01, 0x01, 0x02, 0x11, 0x15, 0x11, 0x16});
    rig.writes(CID);
    EXPECT_EQ(connect_ind().status, 0xFFFF);
    rig.data_in(CID, Bytes{0x01, 0x01, 0x02, 0x11, 0x15, 0x11, 0x16});
    EXPECT_EQ(rig.writes(CID), (std::vector<Bytes>{{0x01, 0x02, 0x00, 0x00}}));
    // Repeating the agreed roles is answered on air, but the user is not told, since nothing has
    // changed for it.
    EXPECT_TRUE(rig.user().empty());
    rig.data_in(CID, Bytes{0x01, 0x01, 0x02, 0x11, 0x17, 0x11, 0x17});
    EXPECT_EQ(rig.writes(CID), (std::vector<Bytes>{{0x01, 0x02, 0x00, 0x00}}));
    std::vector<Rec> u = of_type(rig.user(), BNEP_ROLE_CHANGE_IND);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<BnepRoleChangeInd>()->remoteRole, 0x1117);
    EXPECT_EQ(u[0].as<BnepRoleChangeInd>()->localRole, 0x1117);
}

// The setup request is still unanswered at this point. The same empty filter request is answered
// with FILTER_ANSWER once a connection is up.
TEST_F(BnepTest, FilterBeforeConnectedNotAnswered)
{
    rig.register_user(0);
    rig.open_out(peer_bd(), PANU_TO_NAP, CID);
    rig.writes(CID);
    rig.data_in(CID, Bytes{0x01, 0x03, 0x00, 0x00});
    EXPECT_TRUE(rig.writes(CID).empty());
}

// The addresses of an outgoing frame and the header it must get.
struct TxCase {
    const char *name;
    Bytes dst, src;
    Bytes header; // as sent, before the payload
};

class BnepTxTest : public BnepTest, public ::testing::WithParamInterface<TxCase> {};

TEST_P(BnepTxTest, FrameCompressedWhereTheAddressesAllow)
{
    rig.register_user(0);
    rig.connected_panu(peer_bd(), CID);
    EtherAddr dst = ether_bytes(GetParam().dst), src = ether_bytes(GetParam().src);
    // The payload sits in a scheduler block that goes along with the request, so the test does not
    // touch it after the post.
    auto *data = static_cast<uint8_t *>(sched_alloc(DATA.size()));
    std::copy(DATA.begin(), DATA.end(), data);
    // Names no channel: the task has to choose the connection from the destination address. With a
    // single connection, frames for OTHER and for the broadcast address are expected on it as
    // well.
    rig.post(bnepNewDataReq(BNEP_ID_BY_DESTINATION, 0x0800, &dst, &src, (uint16_t)DATA.size(), data));
    EXPECT_EQ(rig.writes(CID), std::vector<Bytes>{cat({GetParam().header, DATA})});
}

// The destination is left out when it is the peer's address and the source when it is ours. That
// gives headers of 3 bytes with neither address, 9 with one and 15 with both.
INSTANTIATE_TEST_SUITE_P(
    Frames, BnepTxTest,
    ::testing::Values(TxCase{"Compressed", PEER, LOCAL, cat({{0x02}, IPV4})},
                      TxCase{"SourceOnly", PEER, OTHER, cat({{0x03}, OTHER, IPV4})},
                      TxCase{"DestOnly", BCAST, LOCAL, cat({{0x04}, BCAST, IPV4})},
                      TxCase{"General", OTHER, OTHER, cat({{0x00}, OTHER, OTHER, IPV4})}),
    [](const auto &info) { return std::string(info.param.name); });

// One write outstanding and seven waiting; an eighth waiting frame is
// dropped; each confirmation sends the next in order.
TEST_F(BnepTest, SendQueueHoldsSevenFrames)
{
    rig.register_user(0);
    rig.connected_panu(peer_bd(), CID);
    EtherAddr dst = ether(peer_bd()), src = ether(local_bd());
    // Nothing is confirmed during the loop. Frame 0 goes out at once, frames 1 to 7 wait, and
    // frame 8 finds the queue full and is lost.
    for (uint8_t i = 0; i < 9; i++) {
        auto *data = static_cast<uint8_t *>(sched_alloc(1));
        data[0] = i;
        rig.post(bnepNewDataReq(CID, 0x0800, &dst, &src, 1, data));
    }
    // Each write collected here is confirmed, which releases the next one, so a single call
    // empties the whole queue.
    std::vector<Bytes> w = rig.writes(CID);
    ASSERT_EQ(w.size(), 8u);
    for (uint8_t i = 0; i < 8; i++)
        EXPECT_EQ(w[i], (Bytes{0x02, 0x08, 0x00, i}));
}

// A unit with two PANU peers bridges between them: a unicast frame for the
// other peer goes to it, a broadcast to the other peer and to the user.
TEST_F(BnepTest, NapBridgesBetweenConnections)
{
    rig.register_user(0x8000);
    rig.listen(LISTEN_NAP);
    const uint16_t cid2 = CID + 1;
    for (uint16_t cid : {CID, cid2}) {
        // The offset from CID picks the phone: CID belongs to peer_bd(0) and CID + 1 to
        // peer_bd(1).
        rig.open_in(peer_bd(cid - CID), cid);
        rig.data_in(cid, Bytes{0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15});
        rig.writes(cid);
    }
    // Forwarding by address needs the listener slots in use (bit 8 clear).
    auto *flags = static_cast<BnepSetFlagsReq *>(sched_zalloc(sizeof(BnepSetFlagsReq)));
    flags->type = BNEP_SET_FLAGS_REQ;
    flags->queue = cmQueue;
    rig.post(flags);
    rig.user();
    Bytes peer2 = bytes_of(ether(peer_bd(1)));
    rig.data_in(CID, cat({{0x00}, peer2, PEER, IPV4, DATA}));
    // The frame came in with both addresses. On the way out the destination is the receiving
    // peer's own and is dropped, while the source is the other phone's, not ours, and must stay:
    // type 0x03.
    EXPECT_EQ(rig.writes(cid2), std::vector<Bytes>{cat({{0x03}, PEER, IPV4, DATA})});
    EXPECT_TRUE(of_type(rig.user(), BNEP_DATA_IND).empty());
    rig.data_in(CID, cat({{0x04}, BCAST, IPV4, DATA}));
    // Received as 0x04 without a source, it leaves as 0x00 with the sender's address filled in. If
    // the source stayed out, the second phone would take the frame as coming from us.
    EXPECT_EQ(rig.writes(cid2), std::vector<Bytes>{cat({{0x00}, BCAST, PEER, IPV4, DATA})});
    // A broadcast must not go back to the connection it came from.
    EXPECT_TRUE(rig.writes(CID).empty());
    std::vector<Rec> u = of_type(rig.user(), BNEP_DATA_IND);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(chain_bytes(u[0].as<BnepDataInd>()->data), DATA);
}

// A flooded group frame finding the other connection's queue full waits for
// room there and leaves after the frames queued before it.
TEST_F(BnepTest, FloodedFrameWaitsForRoom)
{
    rig.register_user(0x8000);
    rig.listen(LISTEN_NAP);
    const uint16_t cid2 = CID + 1;
    for (uint16_t cid : {CID, cid2}) {
        rig.open_in(peer_bd(cid - CID), cid);
        rig.data_in(cid, Bytes{0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15});
        rig.writes(cid);
    }
    EtherAddr dst = ether(peer_bd(1)), src = ether(local_bd());
    // Eight frames fill the second connection exactly: one write outstanding and seven waiting.
    for (uint8_t i = 0; i < 8; i++) {
        auto *data = static_cast<uint8_t *>(sched_alloc(1));
        data[0] = i;
        rig.post(bnepNewDataReq(cid2, 0x0800, &dst, &src, 1, data));
    }
    rig.data_in(CID, cat({{0x04}, BCAST, IPV4, DATA}));
    // A second flooded frame while the first still waits. Its payload 0x99 tells it apart, and the
    // nine writes counted below leave no place for it.
    rig.data_in(CID, cat({{0x04}, BCAST, IPV4, Bytes{0x99}}));
    std::vector<Bytes> w = rig.writes(cid2);
    ASSERT_EQ(w.size(), 9u);
    // The last of the frames queued earlier still goes ahead of the flooded one, which follows as
    // the ninth.
    EXPECT_EQ(w[7], (Bytes{0x02, 0x08, 0x00, 7}));
    EXPECT_EQ(w[8], cat({{0x00}, BCAST, PEER, IPV4, DATA}));
}

TEST_F(BnepTest, ListenerSlotTakesItsProtocol)
{
    rig.register_user(0);
    auto *add = static_cast<BnepListenerReq *>(sched_zalloc(sizeof(BnepListenerReq)));
    add->type = BNEP_LISTENER_ADD_REQ;
    add->queue = rig.listenerQueue();
    add->protocol = 0x0806;
    add->addr = ether(local_bd());
    // Taken before the post, so that the removal request can be built later without reading a
    // block already handed to the task.
    BnepListenerReq copy = *add;
    rig.post(add);
    rig.connected_panu(peer_bd(), CID);
    // The slot was taken before there was a connection, and its owner is told of the roles when
    // one comes up.
    EXPECT_EQ(of_type(rig.listener(), BNEP_ROLES_IND).size(), 1u);
    rig.user();
    rig.data_in(CID, cat({{0x02}, {0x08, 0x06}, DATA}));
    std::vector<Rec> l = of_type(rig.listener(), BNEP_LISTENER_DATA_IND);
    ASSERT_EQ(l.size(), 1u);
    // The listener gets a whole Ethernet frame: the addresses missing from the compressed packet
    // are put back, then the protocol, then the payload, 6 + 6 + 2 + 4 = 18 bytes.
    EXPECT_EQ(chain_bytes(l[0].as<BnepListenerDataInd>()->data), cat({LOCAL, PEER, {0x08, 0x06}, DATA}));
    EXPECT_TRUE(rig.user().empty());
    // A protocol that no slot has taken still goes to the user.
    rig.data_in(CID, cat({{0x02}, IPV4, DATA}));
    EXPECT_EQ(of_type(rig.user(), BNEP_DATA_IND).size(), 1u);
    // The removal repeats the queue, protocol and address of the request that took the slot and
    // differs in its type alone. Afterwards protocol 0x0806 goes to the user again.
    auto *rm = static_cast<BnepListenerReq *>(sched_zalloc(sizeof(BnepListenerReq)));
    *rm = copy;
    rm->type = BNEP_LISTENER_REMOVE_REQ;
    rig.post(rm);
    rig.data_in(CID, cat({{0x02}, {0x08, 0x06}, DATA}));
    EXPECT_TRUE(rig.listener().empty());
    EXPECT_EQ(of_type(rig.user(), BNEP_DATA_IND).size(), 1u);
}

// Who ends the connection, the peer or the user, and the reason the user must be given.
struct DisconnectCase {
    const char *name;
    bool peer;
    uint16_t reason;
};

class BnepDisconnectTest : public BnepTest, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(BnepDisconnectTest, ReasonReported)
{
    rig.register_user(0);
    rig.connected_panu(peer_bd(), CID);
    rig.user();
    rig.down();
    if (GetParam().peer) {
        rig.disconnect_ind(CID, 9);
        std::vector<Rec> d = of_type(rig.down(), L2CA_DISCONNECT_RES);
        ASSERT_EQ(d.size(), 1u);
        // The response must carry the identifier of the peer's request, by which L2CAP matches the
        // two.
        EXPECT_EQ(d[0].as<L2caDisconnectRes>()->identifier, 9);
    } else {
        rig.post(bnepNewDisconnectReq(0, CID));
        EXPECT_EQ(of_type(rig.down(), L2CA_DISCONNECT_REQ).size(), 1u);
        rig.disconnect_cfm(CID);
    }
    std::vector<Rec> u = rig.user();
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), BNEP_DISCONNECT_IND);
    EXPECT_EQ(u[0].as<BnepDisconnectInd>()->id, CID);
    EXPECT_EQ(u[0].as<BnepDisconnectInd>()->reason, GetParam().reason);
    // Data arriving for the ended channel must not be taken for a live connection's.
    rig.data_in(CID, cat({{0x02}, IPV4, DATA}));
    EXPECT_TRUE(rig.user().empty());
}

// Reason 256 stands for an end by the peer and 257 for one the user asked for.
INSTANTIATE_TEST_SUITE_P(Who, BnepDisconnectTest,
                         ::testing::Values(DisconnectCase{"Peer", true, 256}, DisconnectCase{"User", false, 257}),
                         [](const auto &info) { return std::string(info.param.name); });

// The peer configuring a connected channel again is answered, and the
// connection stays connected without a new setup.
TEST_F(BnepTest, NewConfigurationOfConnectedChannelKeepsIt)
{
    rig.register_user(0);
    rig.connected_panu(peer_bd(), CID);
    rig.user();
    rig.config_ind(CID, mtu_option(1700));
    EXPECT_EQ(of_type(rig.down(), L2CA_CONFIG_RES).at(0).as<L2caConfigRes>()->result, 0);
    rig.config_cfm(CID, 0);
    EXPECT_TRUE(rig.writes(CID).empty());
    rig.data_in(CID, cat({{0x02}, IPV4, DATA}));
    EXPECT_EQ(of_type(rig.user(), BNEP_DATA_IND).size(), 1u);
}

// Since the connection was never reported as up, its loss is the result of the connect attempt and
// comes as a BnepConnectInd with status 0xDDAB.
TEST_F(BnepTest, LostBeforeConnectedReported)
{
    rig.register_user(0);
    rig.open_out(peer_bd(), PANU_TO_NAP, CID);
    rig.user();
    rig.disconnect_ind(CID, 0);
    EXPECT_EQ(connect_ind().status, 0xDDAB);
}

} // namespace

namespace {

// What is posted to bring the service down: a number of listener requests, a single message, or
// both in that order.
struct FatalCase {
    const char *name;
    int listeners;     // listener slots taken first
    MsgClass cls;      // then this message (0: none)
    PrimType type;
};

class BnepFatalTest : public BnepTest, public ::testing::WithParamInterface<FatalCase> {};

// Unknown primitive types and a sixth listener slot end the service.
TEST_P(BnepFatalTest, EndsTheService)
{
    // In this style the child process starts the test program anew and runs this one test from the
    // beginning, SetUp included, so it does not inherit the parent's scheduler threads or state
    // halfway through.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message is matched against the child's stderr, and SetUp has silenced all but fatal
    // output there, hence the lower threshold set first in the child. The child must end by a
    // normal exit with code 0; being killed by a signal would fail the test.
    EXPECT_EXIT(
        {
            plat_log_set_min_stderr_prio(PLAT_LOG_VERBOSE);
            for (int i = 0; i < GetParam().listeners; i++) {
                auto *add = static_cast<BnepListenerReq *>(sched_zalloc(sizeof(BnepListenerReq)));
                add->type = BNEP_LISTENER_ADD_REQ;
                add->queue = rig.listenerQueue();
                // A different protocol for each request, 0x0800 to 0x0805 for six of them, so that
                // none repeats an earlier one.
                add->protocol = (uint16_t)(0x0800 + i);
                rig.post(add);
            }
            if (GetParam().cls) {
                // Zeroed and larger than the type field, which is all that gets filled in.
                auto *p = static_cast<PrimType *>(sched_zalloc(64));
                *p = GetParam().type;
                if (GetParam().cls == CLASS_L2CAP)
                    rig.l2cap(p);
                else
                    rig.post(p);
            }
        },
        ::testing::ExitedWithCode(0), "PANIC: mystery");
}

// L2CA_DATAWRITE_REQ is a primitive BNEP sends down, so it has no meaning when it arrives from
// L2CAP. Type 272 is unknown to BNEP, unlike 275, which the next test shows to be ignored.
INSTANTIATE_TEST_SUITE_P(Fatal, BnepFatalTest,
                         ::testing::Values(FatalCase{"SixthListener", 6, 0, 0},
                                           FatalCase{"UnknownBnepType", 0, CLASS_BNEP, 272},
                                           FatalCase{"UnknownL2capType", 0, CLASS_L2CAP, L2CA_DATAWRITE_REQ}),
                         [](const auto &info) { return std::string(info.param.name); });

// Five slots are taken without complaint, and types 275 and the L2CAP ones
// listed as ignored pass quietly.
TEST_F(BnepTest, FiveListenersAndIgnoredTypesPass)
{
    // The counterpart to SixthListener, one request short of the limit. A panic here would take
    // the whole test program down, so reaching the checks at the end is part of the result.
    for (int i = 0; i < 5; i++) {
        auto *add = static_cast<BnepListenerReq *>(sched_zalloc(sizeof(BnepListenerReq)));
        add->type = BNEP_LISTENER_ADD_REQ;
        add->queue = rig.listenerQueue();
        add->protocol = (uint16_t)(0x0800 + i);
        rig.post(add);
    }
    auto *ignored = static_cast<PrimType *>(sched_zalloc(8));
    *ignored = 275;
    rig.post(ignored);
    for (PrimType t : {(PrimType)L2CA_REGISTER_CFM, (PrimType)L2CA_TIMEOUT_IND, (PrimType)19}) {
        auto *p = static_cast<PrimType *>(sched_zalloc(64));
        *p = t;
        rig.l2cap(p);
    }
    // Ignored also means unanswered: neither the user nor L2CAP may get anything from these
    // messages.
    EXPECT_TRUE(rig.user().empty());
    EXPECT_TRUE(rig.down().empty());
}

} // namespace
