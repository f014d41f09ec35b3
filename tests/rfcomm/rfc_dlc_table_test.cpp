// The DLC machine's table walked through the engine with recorded actions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rfc_fsm_recorder.h"
#include "stack/rfcomm/rfc_dlc_table.h"

namespace {

// The recorder notes each action it is asked to run in ran. An action given an answer() feeds that
// event back to the machine within the same step, so one step can pass through two rows.
typedef FsmRecorder<RFC_DLC_ACTION_COUNT> DlcRecorder;
typedef std::vector<uint8_t> Actions;

TEST(RfcDlcTable, WellFormed)
{
    std::string why;
    // The check fills why, and gtest prints it only when the expectation fails.
    EXPECT_TRUE(fsmTableWellFormed(rfcDlcStates, RFC_DLC_STATE_COUNT, RFC_DLC_ACTION_COUNT, &why)) << why;
}

TEST(RfcDlcTable, OutgoingOpenRunsAccessSabmAndConnected)
{
    DlcRecorder r(rfcDlcStates);
    // The UA row by itself leaves the state at CONNECTING. It is the CONNECTED event, fed back by
    // this action, that moves it on to OPEN.
    r.answer(RFC_DLC_A_CONNECTED, RFC_DLC_EV_CONNECTED);
    uint8_t s = RFC_DLC_CLOSED;
    EXPECT_EQ(r.step(&s, RFC_DLC_EV_ESTABLISH_REQ), 1);
    EXPECT_EQ(s, RFC_DLC_WAIT_ACCESS_OUT);
    EXPECT_EQ(r.step(&s, RFC_DLC_EV_ACCESS_GRANTED), 1);
    EXPECT_EQ(s, RFC_DLC_CONNECTING);
    EXPECT_EQ(r.step(&s, RFC_DLC_EV_UA_CONNECTING), 1);
    EXPECT_EQ(s, RFC_DLC_OPEN);
    EXPECT_EQ(r.ran, (Actions{RFC_DLC_A_ASK_ACCESS_OUT, RFC_DLC_A_ACCESS_GRANTED, RFC_DLC_A_CONNECTED}));
}

// No answer is set for RFC_DLC_A_CONNECTED here, so no CONNECTED event follows the UA. The step
// still returns 1, because a row took the event although the state did not change.
TEST(RfcDlcTable, UaWhilePnOutstandingStaysConnecting)
{
    DlcRecorder r(rfcDlcStates);
    uint8_t s = RFC_DLC_CONNECTING;
    EXPECT_EQ(r.step(&s, RFC_DLC_EV_UA_CONNECTING), 1);
    EXPECT_EQ(s, RFC_DLC_CONNECTING);
}

TEST(RfcDlcTable, IncomingOpenWaitsForTheUsersAnswer)
{
    DlcRecorder r(rfcDlcStates);
    uint8_t s = RFC_DLC_CLOSED;
    r.step(&s, RFC_DLC_EV_SABM);
    EXPECT_EQ(s, RFC_DLC_WAIT_ACCESS_IN);
    r.step(&s, RFC_DLC_EV_ACCESS_GRANTED);
    EXPECT_EQ(s, RFC_DLC_WAIT_ESTABLISH_RES);
    // A local establish request meanwhile is answered, not taken.
    r.step(&s, RFC_DLC_EV_ESTABLISH_REQ);
    EXPECT_EQ(s, RFC_DLC_WAIT_ESTABLISH_RES);
    r.step(&s, RFC_DLC_EV_ESTABLISH_ACCEPT);
    EXPECT_EQ(s, RFC_DLC_OPEN);
    EXPECT_EQ(r.ran, (Actions{RFC_DLC_A_ASK_ACCESS_IN, RFC_DLC_A_ACCESS_GRANTED, RFC_DLC_A_ESTABLISH_CFM_18,
                              RFC_DLC_A_ACCEPT}));
}

TEST(RfcDlcTable, PnExchangeEndsNegotiated)
{
    DlcRecorder r(rfcDlcStates);
    // RFC_DLC_EV_PN_DONE comes from the action, not from the test, so the single PN_RSP step below
    // ends in NEGOTIATED.
    r.answer(RFC_DLC_A_PN_ANSWERED, RFC_DLC_EV_PN_DONE);
    uint8_t s = RFC_DLC_CLOSED;
    r.step(&s, RFC_DLC_EV_PARNEG_REQ);
    EXPECT_EQ(s, RFC_DLC_NEGOTIATING);
    EXPECT_EQ(r.step(&s, RFC_DLC_EV_PN_RSP), 1);
    EXPECT_EQ(s, RFC_DLC_NEGOTIATED);
    EXPECT_EQ(r.ran, (Actions{RFC_DLC_A_SEND_PN, RFC_DLC_A_PN_ANSWERED}));
}

TEST(RfcDlcTable, DiscWhileDisconnectingIsAnsweredAndOwnUaAwaited)
{
    DlcRecorder r(rfcDlcStates);
    uint8_t s = RFC_DLC_OPEN;
    r.step(&s, RFC_DLC_EV_RELEASE);
    EXPECT_EQ(s, RFC_DLC_DISCONNECTING);
    // The crossing DISC runs ANSWER_UA but must not close the DLC. Only the UA to its own DISC
    // leads to CLOSED and runs RELEASED, once.
    r.step(&s, RFC_DLC_EV_DISC);
    EXPECT_EQ(s, RFC_DLC_DISCONNECTING);
    r.step(&s, RFC_DLC_EV_UA_DISCONNECTING);
    EXPECT_EQ(s, RFC_DLC_CLOSED);
    EXPECT_EQ(r.ran, (Actions{RFC_DLC_A_RELEASE, RFC_DLC_A_ANSWER_UA, RFC_DLC_A_RELEASED}));
}

TEST(RfcDlcTable, EventsWithoutRowAreRefusedAndLeaveTheState)
{
    const struct {
        uint8_t state, event;
    } cases[] = {
        {RFC_DLC_CLOSED, RFC_DLC_EV_DATA_REQ},
        {RFC_DLC_WAIT_ACCESS_OUT, RFC_DLC_EV_DISC},
        {RFC_DLC_WAIT_ACCESS_IN, RFC_DLC_EV_RELEASE},
        {RFC_DLC_OPEN, RFC_DLC_EV_UA_DISCONNECTING},
        {RFC_DLC_DISCONNECTING, RFC_DLC_EV_CMD_TIMEOUT},
    };
    for (const auto &c : cases) {
        // A fresh recorder for each pair keeps ran free of earlier actions, so an empty list
        // proves that this event ran nothing.
        DlcRecorder r(rfcDlcStates);
        uint8_t s = c.state;
        EXPECT_EQ(r.step(&s, c.event), 0) << (int)c.state << "/" << (int)c.event;
        EXPECT_EQ(s, c.state);
        EXPECT_TRUE(r.ran.empty());
    }
}

TEST(RfcDlcTable, AResponseTimeoutReachesTheMultiplexerFromEveryLiveState)
{
    for (uint8_t st : {RFC_DLC_NEGOTIATED, RFC_DLC_NEGOTIATING, RFC_DLC_CONNECTING, RFC_DLC_WAIT_ESTABLISH_RES,
                       RFC_DLC_OPEN, RFC_DLC_DISCONNECTING}) {
        DlcRecorder r(rfcDlcStates);
        uint8_t s = st;
        EXPECT_EQ(r.step(&s, RFC_DLC_EV_LINK_TIMEOUT), 1) << (int)st;
        // Exactly one action may run. The state after the step is not compared.
        EXPECT_EQ(r.ran, (Actions{RFC_DLC_A_RESPONSE_TIMEOUT})) << (int)st;
    }
}

} // namespace
