// The multiplexer on the rig: start-up checks and results, L2CAP
// configuration (MTU, baud rate), timeouts and every way of closing.
#include <cstring>
#include <tuple>

#include "core/task_table.h"
#include "rfc_rig.h"
#include "stack/l2cap/l2cap_options.h"
#include "stack/l2cap/l2cap_prim.h"
#include "stack/common/msg_block.h"
#include "stack/rfcomm/rfc_lib.h"

namespace rfctest {
namespace {

// Adds nothing to RfcTest and only gives these cases a suite name. Each case starts from the rig's
// SetUp, with RFCOMM started and its L2CAP registration already confirmed, so a test can send its
// first request at once.
class RfcMuxTest : public RfcTest {};

// Channel id the tests hand out in L2CAP's place. Dynamically allocated L2CAP channel ids begin at
// 0x0040.
constexpr uint16_t kCid = 0x0041;

// MTU option of an L2caConfigRes, 0 when it has none.
uint16_t res_mtu(const L2caConfigRes *res)
{
    uint16_t flags = 0, mtu = 0, flush = 0;
    L2capFlowSpec flow{};
    l2caParseConfigOptions(res->options, res->optionsLength, &flags, &mtu, &flow, &flush);
    // The parser tells through flags which options it met. An absent MTU option and one that holds
    // 0 therefore both come back as 0.
    return (flags & L2CA_OPT_MTU) ? mtu : 0;
}

TEST_F(RfcMuxTest, StartFrameSizeOutsideItsRangeIsRefusedWith38)
{
    // The accepted range is 23 to 32767. The four sizes stand on either side of its two ends.
    const std::tuple<uint16_t, bool> cases[] = {{22, false}, {32768, false}, {23, true}, {32767, true}};
    uint32_t lap = 1;
    for (auto [size, ok] : cases) {
        // An accepted start leaves its multiplexer waiting for L2CAP, so each size gets a phone of
        // its own.
        BdAddr a = phone(lap++);
        RfcMuxParams params{255, 0, size};
        rfcRouteStartReq(&a, 3, &params);
        run();
        std::vector<Rec> l = l2cap();
        std::vector<Rec> u = user();
        EXPECT_EQ(!of_type(l, L2CA_CONNECT_REQ).empty(), ok) << size;
        auto *cfm = last<RfcStartCfm>(u, RFC_START_CFM);
        if (ok) {
            EXPECT_EQ(cfm, nullptr) << size;
        } else {
            ASSERT_NE(cfm, nullptr) << size;
            EXPECT_EQ(cfm->result, 38);
            // Multiplexer ids run from 0 to 253, so 255 can stand for none: the start was refused
            // before it had one.
            EXPECT_EQ(cfm->mux, 255);
        }
    }
}

TEST_F(RfcMuxTest, L2capConnectResultsMapToRfcommResults)
{
    // Each pair is the L2CAP connect result and the RFCOMM result the user gets. 2, 3 and 4 pass
    // through unchanged, the large codes have entries of their own, and 5 and 0xAAAA show that a
    // result without an entry becomes 31.
    const std::tuple<uint16_t, uint8_t> cases[] = {{2, 2},         {3, 3},      {4, 4},         {0xDDDD, 5},
                                                   {0xDDDE, 6},    {0xEEEE, 7}, {0xDDDF, 64},   {5, 31},
                                                   {0xAAAA, 31}};
    uint32_t lap = 1;
    for (auto [l2, rfc] : cases) {
        BdAddr a = phone(lap++);
        RfcMuxParams params{255, 0, 127};
        rfcRouteStartReq(&a, 3, &params);
        run();
        connect_cfm(a, kCid, l2);
        auto *cfm = last<RfcStartCfm>(user(), RFC_START_CFM);
        ASSERT_NE(cfm, nullptr) << l2;
        EXPECT_EQ(cfm->result, rfc) << l2;
        EXPECT_EQ(cfm->mux, 255);
        // Drops the first start's connect request, so that the count after the second start sees
        // only the new one.
        l2cap();
        // The record went: a new start to the address opens L2CAP again.
        rfcRouteStartReq(&a, 3, &params);
        run();
        EXPECT_EQ(of_type(l2cap(), L2CA_CONNECT_REQ).size(), 1u) << l2;
        // Ends the second start as well and throws its confirmation away, so that the next case
        // finds nothing left over.
        connect_cfm(a, kCid, 4);
        user();
    }
}

TEST_F(RfcMuxTest, PendingIsReportedAndTheStartGoesOn)
{
    // One multiplexer is open already, so the pending start below runs beside it and must not be
    // mixed up with it.
    uint8_t mux = open_outgoing(phone(), kCid, 127, 672);
    EXPECT_NE(mux, 255);
    BdAddr b = phone(7);
    RfcMuxParams params{255, 0, 127};
    rfcRouteStartReq(&b, 3, &params);
    run();
    // Result 1 means pending. The user is told so with result 1, but the record stays, unlike
    // after the refusals in the test above.
    connect_cfm(b, 0x42, 1);
    auto *cfm = last<RfcStartCfm>(user(), RFC_START_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 1);
    // The final confirmation for the same channel takes the start up again. The configuration
    // request is the proof, since it follows only an accepted connection.
    connect_cfm(b, 0x42, 0);
    EXPECT_NE(last<L2caConfigReq>(l2cap(), L2CA_CONFIG_REQ), nullptr);
}

TEST_F(RfcMuxTest, CrossConnectionRefusesThePeerAndReports18)
{
    BdAddr a = phone();
    RfcMuxParams params{255, 0, 127};
    rfcRouteStartReq(&a, 3, &params);
    run();
    l2cap();
    // The phone's own connect request arrives while ours is still unanswered, so both sides are
    // trying to start a multiplexer to each other.
    connect_ind(a, 0x55, 9);
    auto *res = last<L2caConnectRes>(l2cap(), L2CA_CONNECT_RES);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->response, 4);
    EXPECT_EQ(res->cid, 0x55);
    // The user hears nothing of the phone's attempt, which is answered with response 4 without
    // asking.
    EXPECT_TRUE(of_type(user(), RFC_START_IND).empty());
    // On its own an L2CAP result of 4 is reported as 4. After the crossing the same result is
    // reported as 18, so the record has to remember the collision until our request ends.
    connect_cfm(a, kCid, 4);
    auto *cfm = last<RfcStartCfm>(user(), RFC_START_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 18);
}

TEST_F(RfcMuxTest, OurMtuIsFramePlusFiveAndAPeerMtuOf100GivesFramesOf95)
{
    BdAddr a = phone();
    RfcMuxParams params{255, 0, 1000};
    rfcRouteStartReq(&a, 3, &params);
    run();
    l2cap();
    connect_cfm(a, kCid, 0);
    auto *req = last<L2caConfigReq>(l2cap(), L2CA_CONFIG_REQ);
    ASSERT_NE(req, nullptr);
    // The MTU has to hold a whole frame: 1000 octets of data plus address, control, two length
    // octets and the FCS make 1005.
    EXPECT_EQ(req->mtu, 1005);
    // The start gave 255 as its baud index, so no flow option is asked for.
    EXPECT_EQ(req->options & L2CA_OPT_FLOW, 0);
    config_cfm(kCid, 0, 1005);
    // The phone can take 100 octets in one L2CAP packet. Less the five of framing that leaves 95,
    // which is under the 1000 we asked for and so becomes the frame size.
    config_ind(kCid, 3, mtu_option(100));
    auto *res = last<L2caConfigRes>(l2cap(), L2CA_CONFIG_RES);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->result, 0);
    EXPECT_EQ(res_mtu(res), 100);
    // 0x73 is the UA to our SABM. A response carries the C/R value of the command it answers,
    // which is 1 for commands of the side that started the multiplexer.
    frame_in(kCid, frame(0, 1, 0x73, {}));
    auto *cfm = last<RfcStartCfm>(user(), RFC_START_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->params.maxFrame, 95);
}

// A peer MTU below the smallest an L2CAP channel may carry is refused with
// that smallest MTU instead of wrapping the frame limit.
TEST_F(RfcMuxTest, PeerMtuBelow48IsAnsweredResult1WithMtu48)
{
    // Each entry is the phone's MTU, the expected result and the MTU in our answer. 0 and 4 are
    // below the five octets of framing, where 4 - 5 would wrap to 65535 in 16 bits. 47 and 48 lie
    // on either side of the limit.
    const std::tuple<uint16_t, uint16_t, uint16_t> cases[] = {{0, 1, 48}, {4, 1, 48}, {47, 1, 48}, {48, 0, 48}};
    uint32_t lap = 1;
    uint16_t cid = 0x40;
    for (auto [mtu, result, answer] : cases) {
        BdAddr a = phone(lap++);
        cid++;
        RfcMuxParams params{255, 0, 127};
        rfcRouteStartReq(&a, 3, &params);
        run();
        connect_cfm(a, cid, 0);
        // 132 is the MTU asked for a frame size of 127, that is 127 + 5. Our direction is settled
        // here, so only the phone's request is still open.
        config_cfm(cid, 0, 132);
        l2cap();
        config_ind(cid, 3, mtu_option(mtu));
        auto *res = last<L2caConfigRes>(l2cap(), L2CA_CONFIG_RES);
        ASSERT_NE(res, nullptr) << mtu;
        EXPECT_EQ(res->result, result) << mtu;
        EXPECT_EQ(res_mtu(res), answer) << mtu;
        if (result) {
            // No SABM may go out while the phone's direction is not agreed, even though ours is.
            EXPECT_TRUE(frames().empty()) << mtu;
            // The peer's next request with an MTU it may use is taken.
            config_ind(cid, 4, mtu_option(100));
            res = last<L2caConfigRes>(l2cap(), L2CA_CONFIG_RES);
            ASSERT_NE(res, nullptr);
            EXPECT_EQ(res->result, 0);
            EXPECT_EQ(res_mtu(res), 100);
        }
        frame_in(cid, frame(0, 1, 0x73, {}));
        auto *cfm = last<RfcStartCfm>(user(), RFC_START_CFM);
        ASSERT_NE(cfm, nullptr) << mtu;
        // The phone's accepted MTU less 5 sets the limit: 100 gives 95 after a refusal, and 48
        // taken at once gives 43. Both are below the 127 asked for.
        EXPECT_EQ(cfm->params.maxFrame, result ? 95 : 43) << mtu;
        // Takes the SABM out of the record, or the check for no frames would fail in a later case.
        frames();
    }
}

TEST_F(RfcMuxTest, ResponderAnsweringADifferentBaudIndexClosesWith38)
{
    connect_ind(phone(), kCid, 1);
    auto *ind = last<RfcStartInd>(user(), RFC_START_IND);
    ASSERT_NE(ind, nullptr);
    uint8_t mux = ind->mux;
    // A responder answers twice. This first answer has no parameters and only accepts the L2CAP
    // channel; the second follows the phone's configuration and carries them.
    rfcRouteStartRes(mux, 1, nullptr);
    run();
    l2cap();
    Bytes options = mtu_option(200);
    // 1200 octets a second are 9600 bits a second, which the next indication reports as baud index
    // 3.
    Bytes flow = flow_option(1, 1200); // index 3
    // Both options travel in one request, so the parser has to step from the MTU option to the
    // flow option behind it.
    options.insert(options.end(), flow.begin(), flow.end());
    config_ind(kCid, 2, options);
    ind = last<RfcStartInd>(user(), RFC_START_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->params.baud, 3);
    // 200 less the five octets of framing.
    EXPECT_EQ(ind->params.maxFrame, 195);

    // Index 5 is not the 3 just indicated. The frame size of 127 is below the offered 195, so the
    // baud index alone makes the answer fail.
    RfcMuxParams params{5, 0, 127};
    rfcRouteStartRes(mux, 1, &params);
    run();
    auto *close = last<RfcCloseInd>(user(), RFC_CLOSE_IND);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->reason, 38);
}

TEST_F(RfcMuxTest, ResponderTakesTheAnswersFrameSizeAndAsksAtLeastMtu48)
{
    connect_ind(phone(), kCid, 1);
    uint8_t mux = last<RfcStartInd>(user(), RFC_START_IND)->mux;
    rfcRouteStartRes(mux, 1, nullptr);
    run();
    l2cap();
    config_ind(kCid, 2, mtu_option(672));
    // A frame size of 30 needs an MTU of only 35, which is below the 48 an L2CAP channel must
    // carry. The request therefore asks for 48.
    RfcMuxParams params{255, 0, 30};
    rfcRouteStartRes(mux, 1, &params);
    run();
    // l2cap() empties its record at each call, so the response and the request have to be looked
    // up in one copy.
    std::vector<Rec> l = l2cap();
    auto *res = last<L2caConfigRes>(l, L2CA_CONFIG_RES);
    auto *req = last<L2caConfigReq>(l, L2CA_CONFIG_REQ);
    ASSERT_TRUE(res && req);
    EXPECT_EQ(res->result, 0);
    EXPECT_EQ(req->mtu, 48);
    config_cfm(kCid, 0, 48);
    // 0x3F is the phone's SABM on DLCI 0. For a responder the start is complete only with it, not
    // with the end of the configuration.
    frame_in(kCid, frame(0, 1, 0x3F, {}));
    auto *done = last<RfcStartCompleteInd>(user(), RFC_START_COMPLETE_IND);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->result, 0);
    // The raised MTU does not raise the frame size: an MTU of 48 would have room for 43, but the
    // answer's 30 stands.
    EXPECT_EQ(done->params.maxFrame, 30);
}

TEST_F(RfcMuxTest, ControlChannelTimeoutClosesWith48)
{
    BdAddr a = phone();
    RfcMuxParams params{255, 0, 127};
    rfcRouteStartReq(&a, 3, &params);
    run();
    connect_cfm(a, kCid, 0);
    config_cfm(kCid, 0, 132);
    config_ind(kCid, 3, mtu_option(672));
    // With both directions configured our SABM goes out, and the wait for its UA begins.
    ASSERT_EQ(frames().size(), 1u); // SABM on DLCI 0
    l2cap();
    user();
    // Stops one millisecond short of the 60 s, so the two steps together pin the length of the
    // timer.
    advance_ms(59999);
    EXPECT_TRUE(user().empty());
    advance_ms(1);
    std::vector<Rec> u = user();
    auto *cfm = last<RfcStartCfm>(u, RFC_START_CFM);
    auto *close = last<RfcCloseInd>(u, RFC_CLOSE_IND);
    // The start was never confirmed, so the user gets both the failed confirmation and the close,
    // each with 48.
    ASSERT_TRUE(cfm && close);
    EXPECT_EQ(cfm->result, 48);
    EXPECT_EQ(close->reason, 48);
    auto *disc = last<L2caDisconnectReq>(l2cap(), L2CA_DISCONNECT_REQ);
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(disc->cid, kCid);
}

TEST_F(RfcMuxTest, DlcResponseTimeoutClosesTheMultiplexerWith48)
{
    uint8_t ch = register_channel();
    uint8_t mux = open_outgoing(phone(), kCid, 127, 672);
    RfcPnParams pn{127, 1, 0, 7};
    rfcRouteParnegReq(mux, ch, 4, &pn);
    run();
    // The parameter request is the one command sent, and its missing answer is what runs out
    // below.
    ASSERT_EQ(commands(frames()).size(), 1u);
    advance_ms(60000);
    std::vector<Rec> u = user();
    auto *rel = last<RfcReleaseInd>(u, RFC_RELEASE_IND);
    auto *close = last<RfcCloseInd>(u, RFC_CLOSE_IND);
    // One silent DLC ends the whole multiplexer. The user is told of the DLC's release and of the
    // close, both with 48.
    ASSERT_TRUE(rel && close);
    EXPECT_EQ(rel->reason, 48);
    EXPECT_EQ(rel->channel, ch);
    EXPECT_EQ(close->reason, 48);
    EXPECT_NE(last<L2caDisconnectReq>(l2cap(), L2CA_DISCONNECT_REQ), nullptr);
    // Nothing is left to time out.
    advance_ms(120000);
    EXPECT_TRUE(user().empty());
}

// RfcCloseReq sends DISC on DLCI 0; the channel goes at the peer's UA, or
// 5 s later when no UA comes.
TEST_F(RfcMuxTest, CloseEndsTheChannelAtTheUaOrAfterFiveSeconds)
{
    for (bool answered : {true, false}) {
        // Both rounds open on kCid, so the second relies on the first having given the channel up.
        uint8_t mux = open_outgoing(phone(answered ? 1 : 2), kCid, 127, 672);
        rfcRouteCloseReq(mux);
        run();
        // 0x53 is DISC. We started the multiplexer, so our command carries C/R 1, as does the UA
        // that answers it.
        EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0, 1, 0x53, {})}));
        if (answered) {
            frame_in(kCid, frame(0, 1, 0x73, {}));
        } else {
            // Without a UA the channel must still be there at 4999 ms and go at 5000 ms.
            advance_ms(4999);
            EXPECT_TRUE(of_type(l2cap(), L2CA_DISCONNECT_REQ).empty());
            advance_ms(1);
        }
        auto *disc = last<L2caDisconnectReq>(l2cap(), L2CA_DISCONNECT_REQ);
        ASSERT_NE(disc, nullptr) << answered;
        EXPECT_EQ(disc->cid, kCid);
        // The user asked for this close, so no indication of it comes back.
        EXPECT_TRUE(of_type(user(), RFC_CLOSE_IND).empty());
        // Runs well past the 5 s. A timer left over from the close would show here as a second
        // disconnect request.
        advance_ms(10000);
        EXPECT_TRUE(l2cap().empty());
    }
}

TEST_F(RfcMuxTest, PeerDiscOnDlciZeroIsAnsweredAndTheChannelClosedFiveSecondsLater)
{
    open_outgoing(phone(), kCid, 127, 672);
    // The phone did not start this multiplexer, so its commands carry C/R 0, and so does our UA.
    frame_in(kCid, frame(0, 0, 0x53, {}));
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0, 0, 0x73, {})}));
    auto *close = last<RfcCloseInd>(user(), RFC_CLOSE_IND);
    ASSERT_NE(close, nullptr);
    // The user learns of the end as soon as the DISC comes, while the channel itself is held 5 s
    // longer.
    EXPECT_EQ(close->reason, 8);
    advance_ms(4999);
    EXPECT_TRUE(of_type(l2cap(), L2CA_DISCONNECT_REQ).empty());
    advance_ms(1);
    EXPECT_NE(last<L2caDisconnectReq>(l2cap(), L2CA_DISCONNECT_REQ), nullptr);
}

TEST_F(RfcMuxTest, CloseWhileOurL2capRequestIsOutEndsTheChannelOnceKnown)
{
    // Channel unknown when the close comes: it goes when the peer accepts.
    BdAddr a = phone(1);
    RfcMuxParams params{255, 0, 127};
    rfcRouteStartReq(&a, 3, &params);
    run();
    ASSERT_EQ(user().size(), 0u);
    // No confirmation has named the multiplexer yet. 0 is right because the first one of a new
    // instance gets id 0.
    rfcRouteCloseReq(0);
    run();
    l2cap();
    connect_cfm(a, kCid, 0);
    std::vector<Rec> l = l2cap();
    // The accepted channel is given up straight away. A configuration request beside the
    // disconnect would make this 2.
    ASSERT_EQ(l.size(), 1u);
    ASSERT_EQ(l[0].type(), L2CA_DISCONNECT_REQ);
    EXPECT_EQ(l[0].as<L2caDisconnectReq>()->cid, kCid);
    EXPECT_TRUE(user().empty());

    // Channel known from a pending confirmation: it goes at once.
    BdAddr b = phone(2);
    rfcRouteStartReq(&b, 3, &params);
    run();
    // The pending confirmation already names the channel, so the close below has an id to
    // disconnect and need not wait.
    connect_cfm(b, 0x42, 1);
    uint8_t mux = last<RfcStartCfm>(user(), RFC_START_CFM)->mux;
    l2cap();
    rfcRouteCloseReq(mux);
    run();
    auto *disc = last<L2caDisconnectReq>(l2cap(), L2CA_DISCONNECT_REQ);
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(disc->cid, 0x42);
    // A late acceptance of a channel already given up must not start the configuration or reach
    // the user.
    connect_cfm(b, 0x42, 0);
    EXPECT_TRUE(l2cap().empty());
    EXPECT_TRUE(user().empty());
}

TEST_F(RfcMuxTest, L2capLossWhenOpenTellsTheDlcsAndTheUser)
{
    uint8_t ch = register_channel();
    // The round without a DLC and the one with it differ in the reason and in whether a release is
    // indicated.
    for (bool withDlc : {false, true}) {
        uint16_t cid = withDlc ? 0x51 : 0x50;
        uint8_t mux = open_incoming(phone(withDlc ? 2 : 1), cid, 127, 672);
        if (withDlc)
            open_incoming_dlc(cid, mux, ch, 1, 1);
        // Clears what opening left behind, so that only messages caused by the loss are looked at.
        user();
        disconnect_ind(cid, 7);
        std::vector<Rec> u = user();
        auto *close = last<RfcCloseInd>(u, RFC_CLOSE_IND);
        ASSERT_NE(close, nullptr);
        // The reason is 8 for a bare multiplexer. With an open DLC it is 9, and the DLC's own
        // release carries the same 9.
        EXPECT_EQ(close->reason, withDlc ? 9 : 8);
        auto *rel = last<RfcReleaseInd>(u, RFC_RELEASE_IND);
        EXPECT_EQ(rel != nullptr, withDlc);
        if (rel) {
            EXPECT_EQ(rel->reason, 9);
        }
        auto *res = last<L2caDisconnectRes>(l2cap(), L2CA_DISCONNECT_RES);
        ASSERT_NE(res, nullptr);
        // L2CAP matches the response to its indication by identifier, so both that and the channel
        // id have to come back unchanged.
        EXPECT_EQ(res->identifier, 7);
        EXPECT_EQ(res->cid, cid);
    }
}

// A phone's frame beyond our MTU before its SABM: RFCOMM ends the channel,
// and the multiplexer goes with it, so that the phone's next channel to
// PSM 3 is RFCOMM's to answer.
TEST_F(RfcMuxTest, OverLongFrameBeforeTheSabmEndsTheMultiplexer)
{
    BdAddr a = phone();
    // Stops after the configuration, before the phone's SABM, so the start is still incomplete and
    // its end is reported through the completion indication.
    uint8_t mux = configure_incoming(a, kCid, 127, 672);
    ASSERT_NE(mux, 255);
    user();
    frames();
    // Four octets of header, 200 of data and the FCS make 205, where our MTU is 127 + 5 = 132. The
    // last argument puts 1 in the indication's dropped field.
    frame_in(kCid, frame(2, 1, 0xEF, Bytes(200)), 1);
    auto *disc = last<L2caDisconnectReq>(l2cap(), L2CA_DISCONNECT_REQ);
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(disc->cid, kCid);
    auto *done = last<RfcStartCompleteInd>(user(), RFC_START_COMPLETE_IND);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->mux, mux);
    EXPECT_EQ(done->result, RFC_MUX_LOST);
    // The same phone opens again on a new channel. With the old record still there this connection
    // would be refused as a further one.
    EXPECT_NE(open_incoming(a, kCid + 1, 127, 672), 255);
    // If a timer of the ended multiplexer were still running, it could take down the new one
    // within this minute.
    advance_ms(60000);
    EXPECT_TRUE(of_type(l2cap(), L2CA_DISCONNECT_REQ).empty());
}

// A further channel from a phone whose multiplexer is being set up or is
// open gets its answer at once; the multiplexer goes on.
TEST_F(RfcMuxTest, FurtherChannelOfAPhoneWithAMultiplexerIsRefused)
{
    // INDICATED waits for the user's first answer, CONFIGURED has its L2CAP channel set up but no
    // SABM yet, and OPEN has had both.
    enum Stage { INDICATED, CONFIGURED, OPEN };
    uint32_t lap = 1;
    uint16_t cid = 0x60;
    for (Stage stage : {INDICATED, CONFIGURED, OPEN}) {
        BdAddr a = phone(lap++);
        // Steps by two, because cid + 1 is the phone's further channel: 0x62 and 0x63, then 0x64
        // and 0x65, then 0x66 and 0x67.
        cid = (uint16_t)(cid + 2);
        if (stage == INDICATED)
            connect_ind(a, cid, ident_++);
        else if (stage == CONFIGURED)
            configure_incoming(a, cid, 127, 672);
        else
            open_incoming(a, cid, 127, 672);
        user();
        l2cap();
        frames();
        connect_ind(a, (uint16_t)(cid + 1), 0x99);
        std::vector<Rec> l = l2cap();
        auto *res = last<L2caConnectRes>(l, L2CA_CONNECT_RES);
        ASSERT_NE(res, nullptr) << stage;
        EXPECT_EQ(res->cid, cid + 1) << stage;
        EXPECT_EQ(res->identifier, 0x99) << stage;
        EXPECT_EQ(res->response, 4) << stage;
        // The refusal is the only message to L2CAP, so the first channel is neither closed nor
        // configured again.
        EXPECT_EQ(l.size(), 1u) << stage;
        EXPECT_TRUE(user().empty()) << stage;
        EXPECT_TRUE(frames().empty()) << stage;
    }
    // The configured one still opens at the phone's SABM.
    frame_in(0x64, frame(0, 1, 0x3F, {}));
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0, 1, 0x73, {})}));
    auto *done = last<RfcStartCompleteInd>(user(), RFC_START_COMPLETE_IND);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->result, 0);
}

} // namespace
} // namespace rfctest

namespace rfctest {
namespace {

TEST_F(RfcMuxTest, RefusedConfigurationResultsMapToRfcommResults)
{
    // The same L2CAP code means something else here than for a connection: 0xDDDD becomes 14, not
    // 5. 4 has no entry and falls to 31.
    const std::tuple<uint16_t, uint8_t> cases[] = {{1, 10}, {2, 11}, {3, 13}, {0xDDDD, 14}, {0xEEEE, 15}, {4, 31}};
    uint32_t lap = 1;
    uint16_t cid = 0x40;
    for (auto [l2, rfc] : cases) {
        BdAddr a = phone(lap++);
        cid++;
        RfcMuxParams params{255, 0, 127};
        rfcRouteStartReq(&a, 3, &params);
        run();
        connect_cfm(a, cid, 0);
        config_cfm(cid, l2, 0);
        auto *cfm = last<RfcStartCfm>(user(), RFC_START_CFM);
        ASSERT_NE(cfm, nullptr) << l2;
        EXPECT_EQ(cfm->result, rfc) << l2;
        // The multiplexer closes: DISC on DLCI 0, the channel 5 s later.
        EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0, 1, 0x53, {})})) << l2;
        l2cap();
        // Nobody answers the DISC, so the channel goes by the 5 s limit and not by a UA.
        advance_ms(5000);
        EXPECT_NE(last<L2caDisconnectReq>(l2cap(), L2CA_DISCONNECT_REQ), nullptr) << l2;
    }
}

TEST_F(RfcMuxTest, TestIsConfirmedWithTheEchoOrClosesAfterSixtySeconds)
{
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        uint16_t cid = answered ? 0x50 : 0x51;
        uint8_t mux = open_outgoing(phone(answered ? 1 : 2), cid, 127, 672);
        // The pattern is handed over as a heap copy, which the test does not free itself.
        rfcSendTestReq(mux, 2, static_cast<uint8_t *>(memDup("ok", 2)));
        run();
        // The command is 23 05 6F 6B: type 0x08 shifted left by two with the C/R and end bits set,
        // length 2 as 2 * 2 + 1, then the two letters.
        ASSERT_EQ(commands(frames()), (std::vector<Bytes>{mcc(0x08, 1, {'o', 'k'})}));
        if (answered) {
            // The echo has the same type and data but C/R 0 in the command header, which marks it
            // as a response.
            frame_in(cid, frame(0, 0, 0xEF, mcc(0x08, 0, {'o', 'k'})));
            auto *cfm = last<RfcTestCfm>(user(), RFC_TEST_CFM);
            ASSERT_NE(cfm, nullptr);
            ASSERT_EQ(cfm->length, 2);
            EXPECT_EQ(memcmp(cfm->data, "ok", 2), 0);
            // A further minute without a close shows that the echo stopped the response timer.
            advance_ms(60000);
            EXPECT_TRUE(user().empty());
        } else {
            advance_ms(60000);
            auto *close = last<RfcCloseInd>(user(), RFC_CLOSE_IND);
            ASSERT_NE(close, nullptr);
            EXPECT_EQ(close->reason, 48);
        }
    }
}

// A report QueueId of its own (the router's settings discard them): the
// count goes out when it has advanced by more than the threshold, and on
// the timer when it advanced at all.
TEST_F(RfcMuxTest, StatisticsReportsFollowTheThresholdAndTheInterval)
{
    auto *init = static_cast<RfcInitReq *>(sched_zalloc(sizeof(RfcInitReq)));
    init->type = RFC_INIT_REQ;
    init->queue = cmQueue;
    init->reportFlag = 1;
    init->reportThreshold = 2;
    init->reportInterval = 500;
    // A second RFC_INIT_REQ, posted straight to RFCOMM's queue, replaces the reporting settings
    // from the rig's start.
    sched_post_message(rfcQueue, CLASS_RFCOMM, init);
    run();
    l2cap();
    // Collects the counts reported since the last call. A report uses the data indication with 255
    // for both multiplexer and channel, no data, and the count in the credits field.
    auto reports = [&]() {
        std::vector<uint16_t> counts;
        for (const Rec &r : of_type(user(), RFC_DATAREAD_IND)) {
            auto *ind = r.as<RfcDataReadInd>();
            EXPECT_EQ(ind->mux, 255);
            EXPECT_EQ(ind->channel, 255);
            EXPECT_EQ(ind->length, 0);
            counts.push_back(ind->credits);
        }
        return counts;
    };
    // The rig's start-up request and this one make 2.
    EXPECT_TRUE(reports().empty());
    rfcSendRegisterReq(cmQueue);
    run();
    // The third request makes the count 3, more than 2 above the nothing reported so far, so it
    // goes out without waiting for the timer.
    EXPECT_EQ(reports(), (std::vector<uint16_t>{3}));
    rfcSendRegisterReq(cmQueue);
    run();
    // 4 is only 1 above the last reported 3, so it is held until the interval ends.
    EXPECT_TRUE(reports().empty());
    advance_ms(500);
    EXPECT_EQ(reports(), (std::vector<uint16_t>{4}));
    advance_ms(500);
    // The count still stands at 4, so this interval ends without a report.
    EXPECT_TRUE(reports().empty());
    rfcSendRegisterReq(cmQueue);
    run();
    EXPECT_TRUE(reports().empty());
    advance_ms(500);
    // The difference is taken from the last report, whether that came by threshold or by timer: 5
    // against 4 waits for the interval again.
    EXPECT_EQ(reports(), (std::vector<uint16_t>{5}));
}

} // namespace
} // namespace rfctest
