// DLCs on the rig: the multiplexer commands RFCOMM sends and answers, data
// with and without credits, and the limits on channels and DLCs.
#include <cstring>
#include <tuple>

#include "rfc_rig.h"
#include "stack/common/msg_block.h"
#include "stack/rfcomm/rfc_lib.h"

namespace rfctest {
namespace {

constexpr uint16_t kCid = 0x0041;

MsgBlock *chain_of(const Bytes &b)
{
    MsgBlock *m = msgBlockNew((uint16_t)b.size());
    if (!b.empty())
        memcpy(m->data, b.data(), b.size());
    return m;
}

class RfcDlcTest : public RfcTest {
protected:
    // This side starts the multiplexer and a DLC to the phone's channel 5
    // (DLCI 10): PN (the phone grants credit-based flow or not), the
    // security check, SABM/UA.
    void open_outgoing_dlc(uint16_t peerMtu, uint16_t frameSize, uint8_t creditFlow)
    {
        ch_ = register_channel();
        mux_ = open_outgoing(phone(), kCid, 1000, peerMtu);
        RfcPnParams pn{frameSize, creditFlow, 0, 7};
        rfcRouteParnegReq(mux_, ch_, 5, &pn);
        run();
        std::vector<Bytes> c = commands(frames());
        ASSERT_EQ(c.size(), 1u);
        pnSent_ = c[0];
        uint16_t agreed = (uint16_t)(c[0][6] | c[0][7] << 8);
        frame_in(kCid, frame(0, 0, 0xEF, mcc(0x20, 0, {10, (uint8_t)(creditFlow ? 0xE0 : 0), 0, 0, (uint8_t)agreed,
                                                     (uint8_t)(agreed >> 8), 0, 7})));
        ASSERT_NE(last<RfcParnegCfm>(user(), RFC_PARNEG_CFM), nullptr);
        rfcRouteEstablishReq(mux_, ch_, 5);
        run();
        grant();
        ASSERT_EQ(frames(), (std::vector<Bytes>{frame(10, 1, 0x3F, {})}));
        frame_in(kCid, frame(10, 1, 0x73, {}));
        auto *cfm = last<RfcEstablishCfm>(user(), RFC_ESTABLISH_CFM);
        ASSERT_NE(cfm, nullptr);
        ASSERT_EQ(cfm->result, 0);
        l2cap();
    }

    uint8_t ch_ = 0;
    uint8_t mux_ = 255;
    Bytes pnSent_;
};

TEST_F(RfcDlcTest, MultiplexerCommandsGoOutAsTs0710EncodesThem)
{
    open_outgoing_dlc(672, 127, 0);
    EXPECT_EQ(pnSent_, (Bytes{0x83, 0x11, 0x0A, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x07}));
    // One request at a time, and the command it sends.
    struct Case {
        const char *what;
        void (*send)(uint8_t mux, uint8_t ch);
        Bytes command;
    };
    const Case cases[] = {
        {"MSC", [](uint8_t m, uint8_t c) { rfcRouteControlReq(m, c, 0x0B, 0); }, {0xE3, 0x05, 0x2B, 0x8D}},
        {"MSC with break", [](uint8_t m, uint8_t c) { rfcRouteControlReq(m, c, 0x01, 3); },
         {0xE3, 0x07, 0x2B, 0x04, 0x07}},
        {"RLS", [](uint8_t m, uint8_t c) { rfcSendLineStatusReq(m, c, 1, 2); }, {0x53, 0x05, 0x2B, 0x05}},
        {"RPN query", [](uint8_t m, uint8_t c) { rfcRoutePortnegReq(m, c, 5, 1, nullptr); }, {0x93, 0x03, 0x2B}},
        {"RPN",
         [](uint8_t m, uint8_t c) {
             RfcPortParams p{3, 3, 0, 0, 0, 0, 0x11, 0x13, 0x3F7F};
             rfcRoutePortnegReq(m, c, 5, 0, &p);
         },
         {0x93, 0x11, 0x2B, 0x03, 0x03, 0x00, 0x11, 0x13, 0x7F, 0x3F}},
        {"Test",
         [](uint8_t m, uint8_t) {
             auto *d = static_cast<uint8_t *>(memDup("abc", 3));
             rfcSendTestReq(m, 3, d);
         },
         {0x23, 0x07, 'a', 'b', 'c'}},
        {"FCon", [](uint8_t m, uint8_t) { rfcRouteFconReq(m); }, {0xA3, 0x01}},
        {"FCoff", [](uint8_t m, uint8_t) { rfcRouteFcoffReq(m); }, {0x63, 0x01}},
    };
    for (const Case &c : cases) {
        c.send(mux_, ch_);
        run();
        std::vector<Bytes> f = frames();
        ASSERT_EQ(f.size(), 1u) << c.what;
        EXPECT_EQ(f[0], frame(0, 1, 0xEF, c.command)) << c.what;
    }
    std::vector<Rec> u = user();
    EXPECT_EQ(of_type(u, RFC_FCON_CFM).size(), 1u);
    EXPECT_EQ(of_type(u, RFC_FCOFF_CFM).size(), 1u);
}

TEST_F(RfcDlcTest, PeerCommandsAreAnsweredAndIndicated)
{
    open_outgoing_dlc(672, 127, 0);
    struct Case {
        const char *what;
        Bytes in;
        Bytes answer;
        PrimType ind;
    };
    const Case cases[] = {
        {"MSC", mcc(0x38, 1, {0x2B, 0x8D}), mcc(0x38, 0, {0x2B, 0x8D}), RFC_CONTROL_IND},
        {"RLS", mcc(0x14, 1, {0x2B, 0x05}), mcc(0x14, 0, {0x2B, 0x05}), RFC_LINESTATUS_IND},
        {"Test", mcc(0x08, 1, {1, 2, 3}), mcc(0x08, 0, {1, 2, 3}), 0},
        {"FCon", mcc(0x28, 1, {}), mcc(0x28, 0, {}), RFC_FCON_IND},
        {"FCoff", mcc(0x18, 1, {}), mcc(0x18, 0, {}), RFC_FCOFF_IND},
        {"PN while open", mcc(0x20, 1, {10, 0, 0, 0, 0x40, 0, 0, 3}), mcc(0x20, 0, {10, 0, 0, 0, 0x7F, 0, 0, 0}), 0},
        {"unknown command", mcc(0x3E, 1, {9}), mcc(0x04, 0, {0xFB}), 0},
        {"NSC stops at the router", mcc(0x04, 0, {0x93}), {}, 0},
    };
    for (const Case &c : cases) {
        frame_in(kCid, frame(0, 0, 0xEF, c.in));
        std::vector<Bytes> out = commands(frames());
        if (c.answer.empty()) {
            EXPECT_TRUE(out.empty()) << c.what;
        } else {
            ASSERT_EQ(out.size(), 1u) << c.what;
            EXPECT_EQ(out[0], c.answer) << c.what;
        }
        std::vector<Rec> u = user();
        EXPECT_EQ(u.size(), c.ind ? 1u : 0u) << c.what;
        if (c.ind && !u.empty()) {
            EXPECT_EQ(u[0].type(), c.ind) << c.what;
        }
    }
}

TEST_F(RfcDlcTest, UnknownAndFlowCommandsUnderCreditFlowAreAnsweredNsc)
{
    open_outgoing_dlc(672, 127, 1);
    const std::tuple<uint8_t, uint8_t> cases[] = {{0x3E, 0xFB}, {0x28, 0xA3}, {0x18, 0x63}, {0x2F, 0xBF}};
    for (auto [type, typeByte] : cases) {
        frame_in(kCid, frame(0, 0, 0xEF, mcc(type, 1, {})));
        EXPECT_EQ(commands(frames()), (std::vector<Bytes>{{0x11, 0x03, typeByte}})) << (int)type;
    }
    EXPECT_TRUE(user().empty());
}

TEST_F(RfcDlcTest, CreditsWithoutCreditFlowReleaseTheDlcWith40)
{
    for (bool fromPeer : {true, false}) {
        SCOPED_TRACE(fromPeer);
        TearDown();
        SetUp();
        open_outgoing_dlc(672, 127, 0);
        if (fromPeer) {
            frame_in(kCid, frame(10, 1, 0xFF, {'x'}));
        } else {
            rfcSendDataWriteReq(mux_, ch_, 2, 1, chain_of({'x'}));
            run();
        }
        auto *rel = last<RfcReleaseInd>(user(), RFC_RELEASE_IND);
        ASSERT_NE(rel, nullptr);
        EXPECT_EQ(rel->reason, 40);
        EXPECT_EQ(frames(), (std::vector<Bytes>{frame(10, 1, 0x53, {})}));
        frame_in(kCid, frame(10, 1, 0x73, {}));
        rel = last<RfcReleaseInd>(user(), RFC_RELEASE_IND);
        ASSERT_NE(rel, nullptr);
        EXPECT_EQ(rel->reason, 0);
    }
}

TEST_F(RfcDlcTest, PeerFlowControlBitHoldsOurFramesWithoutCreditFlow)
{
    open_outgoing_dlc(672, 127, 0);
    frame_in(kCid, frame(0, 0, 0xEF, mcc(0x38, 1, {0x2B, 0x03})));
    frames();
    user();
    rfcSendDataWriteReq(mux_, ch_, 0, 2, chain_of({'h', 'i'}));
    run();
    EXPECT_TRUE(frames().empty());
    frame_in(kCid, frame(0, 0, 0xEF, mcc(0x38, 1, {0x2B, 0x01})));
    std::vector<Bytes> f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1], frame(10, 1, 0xEF, {'h', 'i'}));
    EXPECT_NE(last<RfcDataWriteCfm>(user(), RFC_DATAWRITE_CFM), nullptr);
}

TEST_F(RfcDlcTest, CreditFlowDataBothWays)
{
    uint8_t ch = register_channel();
    uint8_t mux = open_incoming(phone(), kCid, 127, 672);
    open_incoming_dlc(kCid, mux, ch, 1, 1);
    uint8_t dlci = (uint8_t)(ch << 1);
    user();

    frame_in(kCid, frame(dlci, 1, 0xFF, {'h', 'e', 'l', 'l', 'o'}, 5));
    auto *ind = last<RfcDataReadInd>(user(), RFC_DATAREAD_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->credits, 5);
    ASSERT_EQ(ind->length, 5);
    EXPECT_EQ(memcmp(ind->data, "hello", 5), 0);

    // Credits alone, a plain frame, a frame with credits.
    frame_in(kCid, frame(dlci, 1, 0xFF, {}, 9));
    ind = last<RfcDataReadInd>(user(), RFC_DATAREAD_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->credits, 9);
    EXPECT_EQ(ind->length, 0);

    rfcSendDataWriteReq(mux, ch, 3, 3, chain_of({'a', 'b', 'c'}));
    rfcSendDataWriteReq(mux, ch, 0, 1, chain_of({'d'}));
    rfcSendDataReadRes(mux, ch, 12, 0, nullptr);
    run();
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(dlci, 0, 0xFF, {'a', 'b', 'c'}, 3), frame(dlci, 0, 0xEF, {'d'}),
                                            frame(dlci, 0, 0xFF, {}, 12)}));
    EXPECT_EQ(of_type(user(), RFC_DATAWRITE_CFM).size(), 2u);
}

TEST_F(RfcDlcTest, APeerMtuOf100LimitsFramesTo95Bytes)
{
    open_outgoing_dlc(100, 1000, 1);
    EXPECT_EQ(pnSent_[6], 95);
    EXPECT_EQ(pnSent_[7], 0);
    for (uint16_t n : {95, 96}) {
        rfcSendDataWriteReq(mux_, ch_, 0, n, chain_of(Bytes(n, 0x5A)));
        run();
        std::vector<Bytes> f = frames();
        std::vector<Rec> cfm = of_type(user(), RFC_DATAWRITE_CFM);
        if (n == 95) {
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0], frame(10, 1, 0xEF, Bytes(95, 0x5A)));
            EXPECT_EQ(cfm.size(), 1u);
        } else {
            EXPECT_TRUE(f.empty());
            EXPECT_TRUE(cfm.empty());
        }
    }
}

TEST_F(RfcDlcTest, SabmWithoutPollBitIsDropped)
{
    uint8_t ch = register_channel();
    open_incoming(phone(), kCid, 127, 672);
    user();
    uint8_t dlci = (uint8_t)(ch << 1);
    frame_in(kCid, frame(dlci, 1, 0x2F, {}));
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(dm().empty());
    frame_in(kCid, frame(dlci, 1, 0x3F, {}));
    EXPECT_EQ(of_type(dm(), 0x2C06).size(), 1u);
}

TEST_F(RfcDlcTest, PortQueryIsIndicatedWithTheDefaultsAndAnsweredOnAir)
{
    uint8_t ch = register_channel();
    uint8_t mux = open_incoming(phone(), kCid, 127, 672);
    user();
    uint8_t dlciByte = (uint8_t)(ch << 1 << 2 | 3);
    frame_in(kCid, frame(0, 1, 0xEF, mcc(0x24, 1, {dlciByte})));
    auto *ind = last<RfcPortnegInd>(user(), RFC_PORTNEG_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->query, 1);
    EXPECT_EQ(ind->port.baud, 3);
    EXPECT_EQ(ind->port.dataBits, 3);
    EXPECT_EQ(ind->port.stopBits, 0);
    EXPECT_EQ(ind->port.parity, 0);
    EXPECT_EQ(ind->port.flowControl, 0);
    EXPECT_EQ(ind->port.xon, 0x11);
    EXPECT_EQ(ind->port.xoff, 0x13);
    EXPECT_EQ(ind->port.mask, 0x3F7F);
    RfcPortParams port = ind->port;
    rfcRoutePortnegRes(mux, ch, &port);
    run();
    EXPECT_EQ(commands(frames()),
              (std::vector<Bytes>{{0x91, 0x11, dlciByte, 0x03, 0x03, 0x00, 0x11, 0x13, 0x7F, 0x3F}}));
}

TEST_F(RfcDlcTest, TheThirtyFirstServerChannelIsRefused)
{
    for (int i = 1; i <= 30; i++)
        EXPECT_EQ(register_channel(), i);
    rfcRouteRegisterReq();
    run();
    auto *cfm = last<RfcRegisterCfm>(user(), RFC_REGISTER_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->channel, 0);
    EXPECT_EQ(cfm->accepted, 0);
}

TEST_F(RfcDlcTest, ThirtyDlcsGive19ToAnEstablishAndDmToThePeer)
{
    for (int i = 1; i <= 15; i++)
        register_channel();
    uint8_t mux = open_incoming(phone(), kCid, 127, 672);
    user();
    for (uint8_t ch = 1; ch <= 15; ch++)
        for (uint8_t d : {0, 1})
            frame_in(kCid, frame((uint8_t)(ch << 1 | d), 1, 0x3F, {}));
    EXPECT_EQ(of_type(dm(), 0x2C06).size(), 30u);
    EXPECT_TRUE(frames().empty());
    uint8_t extra = register_channel();
    rfcRouteEstablishReq(mux, extra, 20);
    run();
    auto *cfm = last<RfcEstablishCfm>(user(), RFC_ESTABLISH_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 19);
    EXPECT_EQ(cfm->channel, extra);
    frame_in(kCid, frame((uint8_t)(extra << 1), 1, 0x3F, {}));
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame((uint8_t)(extra << 1), 1, 0x1F, {})}));
}

TEST_F(RfcDlcTest, PeerDiscOfADlcIsAnsweredUaAndReleasedWith8)
{
    uint8_t ch = register_channel();
    uint8_t mux = open_incoming(phone(), kCid, 127, 672);
    open_incoming_dlc(kCid, mux, ch, 1, 1);
    user();
    uint8_t dlci = (uint8_t)(ch << 1);
    frame_in(kCid, frame(dlci, 1, 0x53, {}));
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(dlci, 1, 0x73, {})}));
    auto *rel = last<RfcReleaseInd>(user(), RFC_RELEASE_IND);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->reason, 8);
    // The DLC is gone: data for it is answered DM.
    frame_in(kCid, frame(dlci, 1, 0xEF, {'x'}));
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(dlci, 1, 0x1F, {})}));
}

} // namespace
} // namespace rfctest

namespace rfctest {
namespace {

TEST_F(RfcDlcTest, DiscWhileDisconnectingIsAnsweredAndOurUaStillAwaited)
{
    open_outgoing_dlc(672, 127, 1);
    rfcRouteReleaseReq(mux_, ch_);
    run();
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(10, 1, 0x53, {})}));
    frame_in(kCid, frame(10, 0, 0x53, {}));
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(10, 0, 0x73, {})}));
    EXPECT_TRUE(user().empty());
    frame_in(kCid, frame(10, 1, 0x73, {}));
    auto *rel = last<RfcReleaseInd>(user(), RFC_RELEASE_IND);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->reason, 0);
}

TEST_F(RfcDlcTest, ChannelThePeerLacksGivesEstablishCfm17)
{
    ch_ = register_channel();
    mux_ = open_outgoing(phone(), kCid, 127, 672);
    rfcRouteEstablishReq(mux_, ch_, 9);
    run();
    grant();
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(18, 1, 0x3F, {})}));
    frame_in(kCid, frame(18, 1, 0x1F, {}));
    auto *cfm = last<RfcEstablishCfm>(user(), RFC_ESTABLISH_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 17);
}

} // namespace
} // namespace rfctest
