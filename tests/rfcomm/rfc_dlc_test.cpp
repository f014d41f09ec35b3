// DLCs on the rig: the multiplexer commands RFCOMM sends and answers, data
// with and without credits, and the limits on channels and DLCs.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>

#include "rfc_rig.h"
#include "transport/btsnoop.h"
#include "transport_link/peer_tools.h"
#include "stack/common/msg_block.h"
#include "stack/rfcomm/rfc_lib.h"

namespace rfctest {
namespace {

// The same channel number, 0x41, is written into the connection response of the trace that tshark
// reads.
constexpr uint16_t kCid = 0x0041;

// Builds a message block holding a copy of b. The copy is skipped for an empty vector, whose
// data() may be null, which memcpy does not allow even for zero bytes. The size is cut to 16 bits,
// so b must stay below 65536 bytes.
MsgBlock *chain_of(const Bytes &b)
{
    MsgBlock *m = msgBlockNew((uint16_t)b.size());
    if (!b.empty())
        memcpy(m->data, b.data(), b.size());
    return m;
}

// One request at a time on the DLC to the phone's channel 5 (DLCI 10), and
// the command it sends.
struct CommandCase {
    const char *what;
    // The multiplexer and local channel are known only once a test has opened its DLC, so they
    // come in as arguments. The lambdas capture nothing, which lets them convert to this plain
    // pointer.
    void (*send)(uint8_t mux, uint8_t ch);
    // The command alone, without the frame around it. Its first byte is type << 2 | C/R << 1 | 1
    // and its second is length << 1 | 1. MSC, type 0x38, as a command gives 0xE0 | 2 | 1 = 0xE3,
    // and two value bytes give 0x05. DLCI 10 is written 10 << 2 | 3 = 0x2B.
    Bytes command;
};
// Both command tests run the rows in this order, and the tshark test compares its lines by
// position, so a row added or moved here needs the same change in its expected list. In the MSC
// row with a break, the signal byte 0x04 has its lowest bit clear because another byte follows;
// the break value 3 becomes 3 << 1 | 1 = 0x07.
const CommandCase kCommands[] = {
    {"MSC", [](uint8_t m, uint8_t c) { rfcRouteControlReq(m, c, 0x0B, 0); }, {0xE3, 0x05, 0x2B, 0x8D}},
    {"MSC with break", [](uint8_t m, uint8_t c) { rfcRouteControlReq(m, c, 0x01, 3); },
     {0xE3, 0x07, 0x2B, 0x04, 0x07}},
    {"RLS", [](uint8_t m, uint8_t c) { rfcSendLineStatusReq(m, c, 1, 2); }, {0x53, 0x05, 0x2B, 0x05}},
    {"RPN query", [](uint8_t m, uint8_t c) { rfcRoutePortnegReq(m, c, 5, 1, nullptr); }, {0x93, 0x03, 0x2B}},
    {"RPN",
     [](uint8_t m, uint8_t c) {
         // The settings take eight bytes on air including the DLCI, hence the length byte 8 << 1 |
         // 1 = 0x11. The mask 0x3F7F goes out low byte first, as 0x7F 0x3F.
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

// The helpers use ASSERT macros, which only return from the helper itself. Tests therefore call
// them inside ASSERT_NO_FATAL_FAILURE; without it a test would run on with a DLC that never
// opened.
class RfcDlcTest : public RfcTest {
protected:
    // This side starts the multiplexer and a DLC to the phone's channel 5
    // (DLCI 10): PN (the phone grants credit-based flow or not), the
    // security check, SABM/UA.
    void open_outgoing_dlc(uint16_t peerMtu, uint16_t frameSize, uint8_t creditFlow)
    {
        // Zero is what a refused registration yields, so a valid local channel is never 0.
        ch_ = register_channel();
        ASSERT_NE(ch_, 0);
        // Remembered so that only failures raised while the multiplexer opens stop the helper, not
        // an earlier one in the same test.
        const bool failedBefore = HasFailure();
        mux_ = open_outgoing(phone(), kCid, 1000, peerMtu);
        // Nothing after this means anything without the multiplexer.
        ASSERT_TRUE(mux_ != 255 && HasFailure() == failedBefore) << "the multiplexer did not open";
        RfcPnParams pn{frameSize, creditFlow, 0, 7};
        rfcRouteParnegReq(mux_, ch_, 5, &pn);
        run();
        // frames() hands over what was written since the last call, so the PN has to be kept here
        // for tests that look at it later.
        std::vector<Bytes> sent = frames();
        pnFrames_ = sent;
        std::vector<Bytes> c = commands(sent);
        ASSERT_EQ(c.size(), 1u);
        pnSent_ = c[0];
        // Bytes 0 and 1 are type and length, so the PN values start at byte 2 and the frame size
        // sits in bytes 6 and 7, low byte first. 0x7F 0x00 reads as 127. The phone's answer
        // repeats this size, so it accepts what was offered.
        uint16_t agreed = (uint16_t)(c[0][6] | c[0][7] << 8);
        frame_in(kCid, frame(0, 0, 0xEF, mcc(0x20, 0, {10, (uint8_t)(creditFlow ? 0xE0 : 0), 0, 0, (uint8_t)agreed,
                                                     (uint8_t)(agreed >> 8), 0, 7})));
        ASSERT_NE(last<RfcParnegCfm>(user(), RFC_PARNEG_CFM), nullptr);
        // The establish request first raises the security question, so the SABM is expected only
        // after grant(). The DLCI is 5 << 1 = 10, since this side started the multiplexer and the
        // channel is the phone's.
        rfcRouteEstablishReq(mux_, ch_, 5);
        run();
        grant();
        ASSERT_EQ(frames(), (std::vector<Bytes>{frame(10, 1, 0x3F, {})}));
        // The phone's UA to the SABM completes the DLC and brings the confirmation with result 0.
        frame_in(kCid, frame(10, 1, 0x73, {}));
        auto *cfm = last<RfcEstablishCfm>(user(), RFC_ESTABLISH_CFM);
        ASSERT_NE(cfm, nullptr);
        ASSERT_EQ(cfm->result, 0);
        l2cap();
    }

    // The phone starts the multiplexer; the test stops when it does not open.
    void open_incoming_mux(uint8_t *mux)
    {
        // As in the outgoing case, failures from before this call are not counted against the
        // multiplexer.
        const bool failedBefore = HasFailure();
        *mux = open_incoming(phone(), kCid, 127, 672);
        ASSERT_TRUE(*mux != 255 && HasFailure() == failedBefore) << "the multiplexer did not open";
    }

    uint8_t ch_ = 0;
    // 255 means that no multiplexer is open.
    uint8_t mux_ = 255;
    // The PN command without its frame, for byte checks; pnFrames_ holds the whole frames for the
    // trace.
    Bytes pnSent_;
    std::vector<Bytes> pnFrames_;
};

TEST_F(RfcDlcTest, MultiplexerCommandsGoOutAsTs0710EncodesThem)
{
    ASSERT_NO_FATAL_FAILURE(open_outgoing_dlc(672, 127, 0));
    // Type 0x20 gives 0x20 << 2 | 3 = 0x83, and eight value bytes give 0x11. Then come DLCI 10, a
    // zero byte as no credit flow was asked for, the frame size 127 as 0x7F 0x00, and 7 as the
    // last byte.
    EXPECT_EQ(pnSent_, (Bytes{0x83, 0x11, 0x0A, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x07}));
    for (const CommandCase &c : kCommands) {
        c.send(mux_, ch_);
        run();
        std::vector<Bytes> f = frames();
        ASSERT_EQ(f.size(), 1u) << c.what;
        // Commands travel on DLCI 0. C/R is 1 in this side's frames because it started the
        // multiplexer, while the phone's frames on DLCI 0 carry 0.
        EXPECT_EQ(f[0], frame(0, 1, 0xEF, c.command)) << c.what;
    }
    // The phone answered none of the commands, yet one confirmation each for FCon and FCoff is
    // expected by now.
    std::vector<Rec> u = user();
    EXPECT_EQ(of_type(u, RFC_FCON_CFM).size(), 1u);
    EXPECT_EQ(of_type(u, RFC_FCOFF_CFM).size(), 1u);
}

TEST_F(RfcDlcTest, PeerCommandsAreAnsweredAndIndicated)
{
    ASSERT_NO_FATAL_FAILURE(open_outgoing_dlc(672, 127, 0));
    struct Case {
        const char *what;
        Bytes in;
        // Empty when the command must draw no answer.
        Bytes answer;
        // Zero when the user must hear nothing of the command.
        PrimType ind;
    };
    // An answer repeats the command with C/R 0. The PN row offers 0x40, or 64, but the open DLC
    // answers with its agreed 0x7F, or 127. The unknown type 0x3E has the type byte 0x3E << 2 | 3
    // = 0xFB, which the NSC carries back.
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
        // The count is checked first, so an extra indication fails the case as well as a missing
        // one.
        EXPECT_EQ(u.size(), c.ind ? 1u : 0u) << c.what;
        if (c.ind && !u.empty()) {
            EXPECT_EQ(u[0].type(), c.ind) << c.what;
        }
    }
}

TEST_F(RfcDlcTest, UnknownAndFlowCommandsUnderCreditFlowAreAnsweredNsc)
{
    ASSERT_NO_FATAL_FAILURE(open_outgoing_dlc(672, 127, 1));
    // Each pair is a type and its type byte with C/R set, for example 0x28 << 2 | 3 = 0xA3. FCon
    // and FCoff, 0x28 and 0x18, are answered in kind without credit flow but refused here, as
    // credits then govern the flow.
    const std::tuple<uint8_t, uint8_t> cases[] = {{0x3E, 0xFB}, {0x28, 0xA3}, {0x18, 0x63}, {0x2F, 0xBF}};
    for (auto [type, typeByte] : cases) {
        frame_in(kCid, frame(0, 0, 0xEF, mcc(type, 1, {})));
        // The NSC is a response, so its own type byte is 0x04 << 2 | 1 = 0x11, and 0x03 is the
        // length byte for one value byte.
        EXPECT_EQ(commands(frames()), (std::vector<Bytes>{{0x11, 0x03, typeByte}})) << (int)type;
    }
    EXPECT_TRUE(user().empty());
}

TEST_F(RfcDlcTest, CreditsWithoutCreditFlowReleaseTheDlcWith40)
{
    for (bool fromPeer : {true, false}) {
        SCOPED_TRACE(fromPeer);
        // gtest has already run SetUp once. Each pass tears that rig down and builds a new one, so
        // the second pass does not meet the DLC released by the first; gtest's own TearDown ends
        // the last one.
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(open_outgoing_dlc(672, 127, 0));
        if (fromPeer) {
            // Control 0xFF is UIH with the poll bit, which announces a credit byte. This DLC
            // agreed on none.
            frame_in(kCid, frame(10, 1, 0xFF, {'x'}));
        } else {
            rfcSendDataWriteReq(mux_, ch_, 2, 1, chain_of({'x'}));
            run();
        }
        auto *rel = last<RfcReleaseInd>(user(), RFC_RELEASE_IND);
        ASSERT_NE(rel, nullptr);
        // The user hears 40 at once, together with the DISC going out. The phone's UA then brings
        // a second release indication, with reason 0.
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
    ASSERT_NO_FATAL_FAILURE(open_outgoing_dlc(672, 127, 0));
    // In the signal byte 0x03, bit 0x02 is the flow control bit and 0x01 marks the last byte.
    // Sending 0x01 later clears the hold.
    frame_in(kCid, frame(0, 0, 0xEF, mcc(0x38, 1, {0x2B, 0x03})));
    // Drops the MSC answer and its indication, so the empty check below sees only what the write
    // causes.
    frames();
    user();
    rfcSendDataWriteReq(mux_, ch_, 0, 2, chain_of({'h', 'i'}));
    run();
    EXPECT_TRUE(frames().empty());
    frame_in(kCid, frame(0, 0, 0xEF, mcc(0x38, 1, {0x2B, 0x01})));
    std::vector<Bytes> f = frames();
    // Two frames are expected: the answer to the second MSC, then the data that was held back.
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1], frame(10, 1, 0xEF, {'h', 'i'}));
    EXPECT_NE(last<RfcDataWriteCfm>(user(), RFC_DATAWRITE_CFM), nullptr);
}

TEST_F(RfcDlcTest, CreditFlowDataBothWays)
{
    uint8_t ch = register_channel();
    uint8_t mux = 255;
    ASSERT_NO_FATAL_FAILURE(open_incoming_mux(&mux));
    ASSERT_NO_FATAL_FAILURE(open_incoming_dlc(kCid, mux, ch, 1, 1));
    // The phone started the multiplexer, so a channel on this side has direction bit 0: channel 1
    // is DLCI 2.
    uint8_t dlci = (uint8_t)(ch << 1);
    user();

    // The last argument is the credit byte, which goes with control 0xFF. It reaches the user as
    // credits and is not counted in the length, which stays 5.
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
    // Credits without data still reach the user, as an indication of length 0.
    EXPECT_EQ(ind->length, 0);

    rfcSendDataWriteReq(mux, ch, 3, 3, chain_of({'a', 'b', 'c'}));
    rfcSendDataWriteReq(mux, ch, 0, 1, chain_of({'d'}));
    rfcSendDataReadRes(mux, ch, 12, 0, nullptr);
    run();
    // A frame with credits uses control 0xFF and one without uses 0xEF. C/R is 0 because the phone
    // started the multiplexer. The read response only passes on 12 credits, so just the two writes
    // are confirmed.
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(dlci, 0, 0xFF, {'a', 'b', 'c'}, 3), frame(dlci, 0, 0xEF, {'d'}),
                                            frame(dlci, 0, 0xFF, {}, 12)}));
    EXPECT_EQ(of_type(user(), RFC_DATAWRITE_CFM).size(), 2u);
}

TEST_F(RfcDlcTest, APeerMtuOf100LimitsFramesTo95Bytes)
{
    ASSERT_NO_FATAL_FAILURE(open_outgoing_dlc(100, 1000, 1));
    // The request asks for 1000, but the PN offers 95. That is the peer MTU of 100 less 5 bytes,
    // the room taken by address, control, a two-byte length and the check byte.
    EXPECT_EQ(pnSent_[6], 95);
    EXPECT_EQ(pnSent_[7], 0);
    // 95 is the largest length that still goes out. At 96 the write is neither cut into pieces nor
    // confirmed.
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
    uint8_t mux = 255;
    ASSERT_NO_FATAL_FAILURE(open_incoming_mux(&mux));
    user();
    uint8_t dlci = (uint8_t)(ch << 1);
    // 0x2F is the SABM control byte 0x3F without the poll bit 0x10. It must draw no frame at all,
    // not even a DM. The second SABM shows that the channel itself was reachable.
    frame_in(kCid, frame(dlci, 1, 0x2F, {}));
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(dm().empty());
    frame_in(kCid, frame(dlci, 1, 0x3F, {}));
    EXPECT_EQ(of_type(dm(), 0x2C06).size(), 1u);
}

TEST_F(RfcDlcTest, PortQueryIsIndicatedWithTheDefaultsAndAnsweredOnAir)
{
    uint8_t ch = register_channel();
    uint8_t mux = 255;
    ASSERT_NO_FATAL_FAILURE(open_incoming_mux(&mux));
    user();
    // The DLCI is ch << 1, and the shift by 2 with | 3 makes the command's address byte from it.
    // Channel 1 gives DLCI 2 and the byte 0x0B.
    uint8_t dlciByte = (uint8_t)(ch << 1 << 2 | 3);
    // Only the DLCI is sent, which makes the RPN a query. No DLC has been opened, so the values
    // indicated are the defaults.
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
    // The response carries the same settings back under 0x24 << 2 | 1 = 0x91, with C/R clear.
    EXPECT_EQ(commands(frames()),
              (std::vector<Bytes>{{0x91, 0x11, dlciByte, 0x03, 0x03, 0x00, 0x11, 0x13, 0x7F, 0x3F}}));
}

TEST_F(RfcDlcTest, TheThirtyFirstServerChannelIsRefused)
{
    for (int i = 1; i <= 30; i++)
        EXPECT_EQ(register_channel(), i);
    // Channels are handed out from 1 upwards. With all 30 taken, the request is still confirmed,
    // but with channel 0 and accepted 0.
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
    uint8_t mux = 255;
    ASSERT_NO_FATAL_FAILURE(open_incoming_mux(&mux));
    user();
    // Both direction bits on 15 channels give the 30 DLCIs from 2 to 31.
    for (uint8_t ch = 1; ch <= 15; ch++)
        for (uint8_t d : {0, 1})
            frame_in(kCid, frame((uint8_t)(ch << 1 | d), 1, 0x3F, {}));
    EXPECT_EQ(of_type(dm(), 0x2C06).size(), 30u);
    // No UA has gone out, as none of the DLCs has its security answer yet. They count towards the
    // limit all the same.
    EXPECT_TRUE(frames().empty());
    uint8_t extra = register_channel();
    // The 31st DLC is refused from either side: the local user gets result 19, and the phone's
    // SABM for the same local channel gets a DM.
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
    uint8_t mux = 255;
    ASSERT_NO_FATAL_FAILURE(open_incoming_mux(&mux));
    ASSERT_NO_FATAL_FAILURE(open_incoming_dlc(kCid, mux, ch, 1, 1));
    user();
    uint8_t dlci = (uint8_t)(ch << 1);
    frame_in(kCid, frame(dlci, 1, 0x53, {}));
    // The UA repeats the DLCI and the C/R bit of the DISC it answers.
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
    ASSERT_NO_FATAL_FAILURE(open_outgoing_dlc(672, 127, 1));
    rfcRouteReleaseReq(mux_, ch_);
    run();
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(10, 1, 0x53, {})}));
    // C/R is 0 because this is a command from the side that did not start the multiplexer, and the
    // answering UA carries 0 too. The phone's UA to our own DISC carries 1, which tells the two
    // exchanges apart.
    frame_in(kCid, frame(10, 0, 0x53, {}));
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(10, 0, 0x73, {})}));
    // The crossing DISC must not release the DLC early. The user hears of the release once, with
    // reason 0, after the awaited UA.
    EXPECT_TRUE(user().empty());
    frame_in(kCid, frame(10, 1, 0x73, {}));
    auto *rel = last<RfcReleaseInd>(user(), RFC_RELEASE_IND);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->reason, 0);
}

// DM for a channel the phone lacks: to our SABM an establish answer 17, to
// our PN a release with 17.
TEST_F(RfcDlcTest, ChannelThePeerLacksGivesResult17)
{
    for (bool pnFirst : {false, true}) {
        SCOPED_TRACE(pnFirst);
        // The rig is not rebuilt between passes, so each uses its own channel and phone and gets a
        // multiplexer of its own.
        uint16_t cid = pnFirst ? 0x51 : 0x50;
        ch_ = register_channel();
        const bool failedBefore = HasFailure();
        mux_ = open_outgoing(phone(pnFirst ? 2 : 1), cid, 127, 672);
        ASSERT_TRUE(mux_ != 255 && HasFailure() == failedBefore) << "the multiplexer did not open";
        if (pnFirst) {
            RfcPnParams pn{127, 1, 0, 7};
            rfcRouteParnegReq(mux_, ch_, 9, &pn);
            run();
            ASSERT_EQ(commands(frames()).size(), 1u);
        } else {
            rfcRouteEstablishReq(mux_, ch_, 9);
            run();
            grant();
            EXPECT_EQ(frames(), (std::vector<Bytes>{frame(18, 1, 0x3F, {})}));
        }
        // DLCI 18 is the phone's channel 9, 9 << 1. The same DM is reported differently depending
        // on whether an establish request or only a PN was pending.
        frame_in(cid, frame(18, 1, 0x1F, {}));
        std::vector<Rec> u = user();
        if (pnFirst) {
            auto *rel = last<RfcReleaseInd>(u, RFC_RELEASE_IND);
            ASSERT_NE(rel, nullptr);
            EXPECT_EQ(rel->reason, 17);
        } else {
            auto *cfm = last<RfcEstablishCfm>(u, RFC_ESTABLISH_CFM);
            ASSERT_NE(cfm, nullptr);
            EXPECT_EQ(cfm->result, 17);
        }
        // The DLC is gone: its PN timer no longer runs.
        advance_ms(60000);
        EXPECT_TRUE(of_type(user(), RFC_CLOSE_IND).empty());
    }
}

} // namespace
} // namespace rfctest

namespace rfctest {
namespace {

// The frames RFCOMM wrote, as L2CAP packets on the channel that a traced
// connection request for PSM 3 opened, read back by tshark.
std::vector<std::string> tshark_commands(const std::string &file, const std::vector<Bytes> &sent)
{
    // With O_EXCL the file must not exist yet, so an older trace is never extended or read by
    // mistake.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(btsnoop_write_header(fd), 0);
    // btsnoop counts microseconds from its own epoch, hence the delta. Each record adds one, which
    // keeps the timestamps rising in the order written.
    uint64_t ts = BTSNOOP_EPOCH_DELTA + 1700000000000000ULL;
    auto record = [&](uint8_t type, const Bytes &pkt, int received) {
        EXPECT_EQ(btsnoop_write_record(fd, type, pkt.data(), (uint32_t)pkt.size(), received, ts++), 0);
    };
    auto acl = [&](uint16_t cid, const Bytes &payload, int received) {
        // The ACL header holds handle 1 with the flag for a first packet, then the length
        // including the four L2CAP header bytes. All are low byte first: a payload of 8 gives 0x0C
        // 0x00, then 0x08 0x00 and the channel.
        Bytes b{0x01, 0x20, (uint8_t)(payload.size() + 4), (uint8_t)((payload.size() + 4) >> 8),
                (uint8_t)payload.size(), (uint8_t)(payload.size() >> 8), (uint8_t)cid, (uint8_t)(cid >> 8)};
        b.insert(b.end(), payload.begin(), payload.end());
        record(2, b, received);
    };
    // Connection complete on handle 1, then the L2CAP channel for PSM 3.
    record(4, {0x03, 0x0B, 0x00, 0x01, 0x00, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x01, 0x00}, 1);
    // The request names PSM 3 and source channel 0x40, and the response gives 0x41 as the
    // destination. From this pair tshark learns that packets to 0x41 are RFCOMM; without it the
    // frames would not be decoded as such.
    acl(1, {0x02, 0x01, 0x04, 0x00, 0x03, 0x00, 0x40, 0x00}, 0);
    acl(1, {0x03, 0x01, 0x08, 0x00, 0x41, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}, 1);
    for (const Bytes &f : sent)
        acl(0x41, f, 0);
    close(fd);
    // The filter keeps only frames with a multiplexer command. The fields come out in the order of
    // the -e arguments, which the expected lines follow.
    std::string out = linktest::run_capture(
        {"/usr/bin/tshark", "-r", file, "-Y", "btrfcomm.mcc", "-T", "fields", "-E", "separator=,", "-e",
         "btrfcomm.mcc.cmd", "-e", "btrfcomm.mcc.cr", "-e", "btrfcomm.mcc.len", "-e", "btrfcomm.mcc.dlci", "-e",
         "btrfcomm.max_frame_size", "-e", "btrfcomm.msc.rtc", "-e", "btrfcomm.msc.rtr", "-e", "btrfcomm.msc.dv",
         "-e", "_ws.malformed"});
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        // The last line may lack a newline, in which case it runs to the end of the output.
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(at, end - at);
        // A decoded line starts with the command type in hex, so other text in the output is left
        // out.
        if (line.rfind("0x", 0) == 0)
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

TEST_F(RfcDlcTest, TsharkDecodesEveryCommandAsSent)
{
    // A missing tshark fails the test; it is not skipped.
    ASSERT_TRUE(linktest::tools_present({"/usr/bin/tshark"}));
    ASSERT_NO_FATAL_FAILURE(open_outgoing_dlc(672, 127, 0));
    std::vector<Bytes> sent;
    // The PN was already taken from the rig while the DLC opened, so the saved frames go in first.
    for (const Bytes &f : pnFrames_)
        sent.push_back(f);
    for (const CommandCase &c : kCommands) {
        c.send(mux_, ch_);
        run();
        for (const Bytes &f : frames())
            sent.push_back(f);
    }
    // An unknown command makes this side send an NSC, which no row of the command table produces.
    frame_in(kCid, frame(0, 0, 0xEF, mcc(0x3E, 1, {})));
    for (const Bytes &f : frames())
        sent.push_back(f);
    // type, C/R, length, DLCI (tshark names none for RLS), frame size, RTC,
    // RTR, DV; the last, empty field is tshark's malformed mark.
    const std::vector<std::string> expected = {
        "0x20,0x01,8,0x0a,127,,,,",           // PN about DLCI 10, frame size 127
        "0x38,0x01,2,0x0a,,0x01,0x01,0x01,",  // MSC: RTC, RTR, DV
        "0x38,0x01,3,0x0a,,0x01,0x00,0x00,",  // MSC: RTC and a break byte
        "0x14,0x01,2,,,,,,",                  // RLS
        "0x24,0x01,1,0x0a,,,,,",              // RPN query
        "0x24,0x01,8,0x0a,,,,,",              // RPN with settings
        "0x08,0x01,3,,,,,,",                  // Test
        "0x28,0x01,0,,,,,,",                  // FCon
        "0x18,0x01,0,,,,,,",                  // FCoff
        "0x04,0x00,1,,,,,,",                  // NSC answering the unknown command
    };
    EXPECT_EQ(tshark_commands(root_->path() + "/rfcomm.log", sent), expected);
}

} // namespace
} // namespace rfctest
