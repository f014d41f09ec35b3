// The multiplexer machine's table walked through the engine with recorded
// actions; the L2CAP result maps and the baud-rate token rates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rfc_fsm_recorder.h"
#include "stack/rfcomm/rfc_mux_table.h"

namespace {

// The walks put the multiplexer's transition table under a recorder, feed it events and compare
// the state reached and the actions run. The real actions do not run, so where an action picks the
// path by its follow-up event, the test scripts that event with answer() before stepping. The
// recorder finds its instance through one static pointer, so a recorder has to be destroyed before
// the next of its type is made. The result maps and baud rates are plain functions, checked by
// value.
typedef FsmRecorder<RFC_MUX_ACTION_COUNT> MuxRecorder;
typedef std::vector<uint8_t> Actions;

TEST(RfcMuxTable, WellFormed)
{
    std::string why;
    // The check takes the start of the next state's rows as the end of the current ones, so
    // rfcMuxStates needs one more pointer than there are states.
    EXPECT_TRUE(fsmTableWellFormed(rfcMuxStates, RFC_MUX_STATE_COUNT, RFC_MUX_ACTION_COUNT, &why)) << why;
}

TEST(RfcMuxTable, InitiatorStartsThroughConfigurationToOpen)
{
    MuxRecorder r(rfcMuxStates);
    // With this answer one CONFIG_CFM runs two actions in a single step: the confirm itself, then
    // OPEN_CONTROL on the way to WAIT_UA. Six events therefore record seven actions.
    r.answer(RFC_MUX_A_CONFIG_CFM, RFC_MUX_EV_CONFIGURED_INITIATOR);
    uint8_t s = RFC_MUX_IDLE;
    r.step(&s, RFC_MUX_EV_START_REQ);
    EXPECT_EQ(s, RFC_MUX_L2CAP_CONNECTING);
    r.step(&s, RFC_MUX_EV_L2CAP_PENDING);
    r.step(&s, RFC_MUX_EV_L2CAP_UP);
    EXPECT_EQ(s, RFC_MUX_CONFIG);
    r.step(&s, RFC_MUX_EV_CONFIG_IND);
    EXPECT_EQ(r.step(&s, RFC_MUX_EV_CONFIG_CFM), 1);
    EXPECT_EQ(s, RFC_MUX_WAIT_UA);
    r.step(&s, RFC_MUX_EV_UA);
    EXPECT_EQ(s, RFC_MUX_OPEN);
    EXPECT_EQ(r.ran, (Actions{RFC_MUX_A_OPEN_L2CAP, RFC_MUX_A_L2CAP_PENDING, RFC_MUX_A_L2CAP_UP,
                              RFC_MUX_A_CONFIG_IND, RFC_MUX_A_CONFIG_CFM, RFC_MUX_A_OPEN_CONTROL,
                              RFC_MUX_A_CONTROL_UP}));
}

TEST(RfcMuxTable, ResponderWaitsForTheUserThenThePeersSabm)
{
    MuxRecorder r(rfcMuxStates);
    r.answer(RFC_MUX_A_START_ANSWER, RFC_MUX_EV_START_ACCEPTED);
    r.answer(RFC_MUX_A_CONFIG_CFM, RFC_MUX_EV_CONFIGURED_RESPONDER);
    uint8_t s = RFC_MUX_IDLE;
    r.step(&s, RFC_MUX_EV_L2CAP_CONNECT_IND);
    EXPECT_EQ(s, RFC_MUX_WAIT_START_RES);
    r.step(&s, RFC_MUX_EV_START_RES);
    EXPECT_EQ(s, RFC_MUX_CONFIG);
    r.step(&s, RFC_MUX_EV_CONFIG_IND);
    // A repeated start answer during configuration must not upset the walk; the confirm after it
    // still has to lead to WAIT_SABM.
    r.step(&s, RFC_MUX_EV_START_RES);
    r.step(&s, RFC_MUX_EV_CONFIG_CFM);
    EXPECT_EQ(s, RFC_MUX_WAIT_SABM);
    r.step(&s, RFC_MUX_EV_SABM);
    EXPECT_EQ(s, RFC_MUX_OPEN);
    EXPECT_EQ(r.ran.back(), RFC_MUX_A_CONTROL_UP_RESPONDER);
}

TEST(RfcMuxTable, RefusedStartAnswerEndsIdle)
{
    MuxRecorder r(rfcMuxStates);
    r.answer(RFC_MUX_A_START_ANSWER, RFC_MUX_EV_START_REFUSED);
    uint8_t s = RFC_MUX_WAIT_START_RES;
    EXPECT_EQ(r.step(&s, RFC_MUX_EV_START_RES), 1);
    EXPECT_EQ(s, RFC_MUX_IDLE);
}

TEST(RfcMuxTable, StartTimeoutClosesWithTheTimeoutAction)
{
    for (uint8_t st : {RFC_MUX_WAIT_UA, RFC_MUX_WAIT_SABM}) {
        for (uint8_t ev : {RFC_MUX_EV_TEST_TIMEOUT, RFC_MUX_EV_CONTROL_TIMEOUT, RFC_MUX_EV_DLC_TIMEOUT}) {
            MuxRecorder r(rfcMuxStates);
            // The timer event runs START_TIMEOUT, and the follow-up it answers is what runs
            // TIMEOUT_CLOSE, all in one step.
            r.answer(RFC_MUX_A_START_TIMEOUT, RFC_MUX_EV_START_TIMED_OUT);
            uint8_t s = st;
            EXPECT_EQ(r.step(&s, ev), 1);
            EXPECT_EQ(r.ran, (Actions{RFC_MUX_A_START_TIMEOUT, RFC_MUX_A_TIMEOUT_CLOSE})) << (int)st << "/" << (int)ev;
        }
    }
    // In these states the timeout leads straight to TIMEOUT_CLOSE, with no START_TIMEOUT before
    // it.
    for (uint8_t st : {RFC_MUX_CONFIG, RFC_MUX_OPEN}) {
        MuxRecorder r(rfcMuxStates);
        uint8_t s = st;
        r.step(&s, RFC_MUX_EV_DLC_TIMEOUT);
        EXPECT_EQ(r.ran, (Actions{RFC_MUX_A_TIMEOUT_CLOSE})) << (int)st;
    }
}

TEST(RfcMuxTable, ClosingMuxWaitsInIdleForUaOrTheCloseTimer)
{
    {
        MuxRecorder r(rfcMuxStates);
        uint8_t s = RFC_MUX_OPEN;
        r.step(&s, RFC_MUX_EV_CLOSE);
        EXPECT_EQ(s, RFC_MUX_IDLE);
        // The state is idle already, yet a UA arriving now still has to run its own action, so
        // idle cannot simply drop it.
        r.step(&s, RFC_MUX_EV_UA);
        EXPECT_EQ(r.ran, (Actions{RFC_MUX_A_CLOSE, RFC_MUX_A_CLOSING_UA}));
    }
    {
        MuxRecorder r(rfcMuxStates);
        uint8_t s = RFC_MUX_OPEN;
        r.step(&s, RFC_MUX_EV_DISC);
        EXPECT_EQ(s, RFC_MUX_IDLE);
        r.step(&s, RFC_MUX_EV_CLOSE_TIMEOUT);
        EXPECT_EQ(r.ran, (Actions{RFC_MUX_A_PEER_DISC, RFC_MUX_A_CLOSE_TIMER}));
    }
}

// RFCOMM itself ends the channel of an over-long frame: in every state the
// multiplexer goes with it, as when the channel is lost.
TEST(RfcMuxTable, DroppedDataEndsTheMultiplexerAsTheChannelsLoss)
{
    auto run = [](uint8_t st, uint16_t ev, uint8_t *end) {
        MuxRecorder r(rfcMuxStates);
        *end = st;
        EXPECT_EQ(r.step(end, ev), 1) << (int)st << "/" << ev;
        return r.ran;
    };
    for (uint8_t st = 0; st < RFC_MUX_STATE_COUNT; st++) {
        uint8_t afterGone = 0, afterDropped = 0;
        Actions gone = run(st, RFC_MUX_EV_L2CAP_GONE, &afterGone);
        // The two action lists are compared with each other and not with fixed names, so changing
        // the table's row for one event needs the same change for the other.
        EXPECT_EQ(run(st, RFC_MUX_EV_DATA_DROPPED, &afterDropped), gone) << (int)st;
        EXPECT_EQ(afterDropped, RFC_MUX_IDLE) << (int)st;
        EXPECT_EQ(afterGone, RFC_MUX_IDLE) << (int)st;
    }
}

TEST(RfcMuxTable, RequestsWhileStartingAreBusy)
{
    for (uint8_t st : {RFC_MUX_L2CAP_CONNECTING, RFC_MUX_WAIT_START_RES, RFC_MUX_CONFIG, RFC_MUX_WAIT_UA,
                       RFC_MUX_WAIT_SABM}) {
        for (uint8_t ev : {RFC_MUX_EV_ESTABLISH_REQ, RFC_MUX_EV_PARNEG_REQ, RFC_MUX_EV_PORTNEG_REQ,
                           RFC_MUX_EV_TEST_REQ}) {
            MuxRecorder r(rfcMuxStates);
            uint8_t s = st;
            EXPECT_EQ(r.step(&s, ev), 1);
            // Turning a request away must not disturb the start in progress: the state stays and
            // BUSY is the sole action.
            EXPECT_EQ(s, st);
            EXPECT_EQ(r.ran, (Actions{RFC_MUX_A_BUSY})) << (int)st << "/" << (int)ev;
        }
    }
}

TEST(RfcMuxResults, L2capConnectResultMap)
{
    const struct {
        uint16_t l2cap, rfc;
    } cases[] = {{2, 2}, {3, 3}, {4, 4}, {0xDDDD, 5}, {0xDDDE, 6}, {0xDDDF, 64}, {0xEEEE, 7}, {1, 31}, {5, 31}};
    for (const auto &c : cases) {
        uint8_t cross = 0;
        EXPECT_EQ(rfcL2capConnectResult(c.l2cap, &cross), c.rfc) << c.l2cap;
    }
    // The flag is read and then cleared: with it set, result 4 becomes 18 once, and the same call
    // then gives 4 again.
    uint8_t cross = 1;
    EXPECT_EQ(rfcL2capConnectResult(4, &cross), 18);
    EXPECT_EQ(cross, 0);
    EXPECT_EQ(rfcL2capConnectResult(4, &cross), 4);
}

TEST(RfcMuxResults, L2capConfigResultMap)
{
    const struct {
        // The codes do not follow the connect map: 1 gives 10 here and 31 there, while 0xDDDE
        // gives 31 here and 6 there.
        uint16_t l2cap, rfc;
    } cases[] = {{1, 10}, {2, 11}, {3, 13}, {0xDDDD, 14}, {0xEEEE, 15}, {4, 31}, {0xDDDE, 31}};
    for (const auto &c : cases)
        EXPECT_EQ(rfcL2capConfigResult(c.l2cap), c.rfc) << c.l2cap;
}

TEST(RfcMuxResults, TokenRatesAreTheRpnBaudRatesInBytes)
{
    // The position is the baud index: index 3 is 9600 baud, or 1200 bytes per second.
    // RFC_BAUD_INDEX_COUNT may not exceed the nine entries here, since the loop reads one for each
    // index.
    const uint32_t baud[] = {2400, 4800, 7200, 9600, 19200, 38400, 57600, 115200, 230400};
    for (uint8_t i = 0; i < RFC_BAUD_INDEX_COUNT; i++) {
        EXPECT_EQ(rfcBaudTokenRate(i), baud[i] / 8);
        EXPECT_EQ(rfcBaudIndexOfRate(baud[i] / 8), i);
    }
    // An index past the last one gives rate 0, and a rate outside the list gives index 255, as 0
    // is a real index.
    EXPECT_EQ(rfcBaudTokenRate(9), 0u);
    EXPECT_EQ(rfcBaudIndexOfRate(1000), 255);
}

} // namespace
