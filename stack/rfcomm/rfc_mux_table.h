// The multiplexer state machine's states, events, actions and transition
// table. The actions are the multiplexer action table (one function per
// RfcMuxAction, in this order); arg1 of every action is the RfcMux.
#pragma once

#include <cstdint>

#include "stack/common/fsm.h"

enum RfcMuxState : uint8_t {
    RFC_MUX_IDLE,
    RFC_MUX_L2CAP_CONNECTING,
    RFC_MUX_WAIT_START_RES,
    RFC_MUX_CONFIG,
    RFC_MUX_WAIT_UA,
    RFC_MUX_WAIT_SABM,
    RFC_MUX_OPEN,
    RFC_MUX_STATE_COUNT
};

enum RfcMuxEvent : uint8_t {
    RFC_MUX_EV_START_REQ = 0,
    RFC_MUX_EV_L2CAP_CONNECT_IND = 1,
    RFC_MUX_EV_WRITE_CFM = 2,
    RFC_MUX_EV_L2CAP_GONE = 3,
    RFC_MUX_EV_UA = 4,
    RFC_MUX_EV_DISC = 5,
    RFC_MUX_EV_CLOSE_TIMEOUT = 6,
    RFC_MUX_EV_L2CAP_FAILED = 7,
    RFC_MUX_EV_L2CAP_UP = 8,
    RFC_MUX_EV_L2CAP_PENDING = 9,
    RFC_MUX_EV_CLOSE = 10,
    RFC_MUX_EV_SABM = 11,
    RFC_MUX_EV_START_RES = 12,
    RFC_MUX_EV_ESTABLISH_REQ = 13,
    RFC_MUX_EV_PARNEG_REQ = 14,
    RFC_MUX_EV_PORTNEG_REQ = 15,
    RFC_MUX_EV_TEST_REQ = 16,
    RFC_MUX_EV_START_ACCEPTED = 17,
    RFC_MUX_EV_START_REFUSED = 18,
    RFC_MUX_EV_CONFIG_IND = 19,
    RFC_MUX_EV_CONFIG_CFM = 20,
    RFC_MUX_EV_CONFIG_FAILED = 21,
    RFC_MUX_EV_CONFIGURED_INITIATOR = 22,
    RFC_MUX_EV_CONFIGURED_RESPONDER = 23,
    RFC_MUX_EV_TEST_TIMEOUT = 24,
    RFC_MUX_EV_CONTROL_TIMEOUT = 25,
    RFC_MUX_EV_DLC_TIMEOUT = 26,
    RFC_MUX_EV_DM_WAIT_UA = 28,
    RFC_MUX_EV_START_TIMED_OUT = 29,
    RFC_MUX_EV_SABM_NEW_DLCI = 31,
    RFC_MUX_EV_DATA_DROPPED = 32,
    RFC_MUX_EV_PN_NEW_DLCI = 33,
    RFC_MUX_EV_RPN_NEW_DLCI = 34,
    RFC_MUX_EV_TEST_RSP = 35,
};

enum RfcMuxAction : uint8_t {
    RFC_MUX_A_OPEN_L2CAP,
    RFC_MUX_A_INDICATED,
    RFC_MUX_A_CROSS_CONNECTION,
    RFC_MUX_A_BUSY,
    RFC_MUX_A_START_REFUSED,       // RfcStartCfm 18 for a second start request
    RFC_MUX_A_START_ANSWER,        // RfcStartRes while indicated
    RFC_MUX_A_START_ANSWER_CONFIG, // RfcStartRes of the responder's configuration
    RFC_MUX_A_L2CAP_UP,
    RFC_MUX_A_L2CAP_PENDING,
    RFC_MUX_A_L2CAP_FAILED,
    RFC_MUX_A_CONFIG_IND,
    RFC_MUX_A_CONFIG_CFM,
    RFC_MUX_A_CONFIG_FAILED,
    RFC_MUX_A_RECONFIG,
    RFC_MUX_A_OPEN_CONTROL,
    RFC_MUX_A_CONTROL_UP,          // initiator: UA on DLCI 0
    RFC_MUX_A_CONTROL_UP_RESPONDER,
    RFC_MUX_A_START_TIMEOUT,
    RFC_MUX_A_DM_WAIT_UA,
    RFC_MUX_A_SEND_DM,             // SABM or DISC on DLCI 0 before it can open
    RFC_MUX_A_CLOSE,
    RFC_MUX_A_CLOSE_INDICATED,
    RFC_MUX_A_GONE_BEFORE_OPEN,
    RFC_MUX_A_GONE_WHEN_OPEN,
    RFC_MUX_A_PEER_DISC,
    RFC_MUX_A_CLOSING_UA,          // UA of our DISC: disconnect and free
    RFC_MUX_A_CLOSE_TIMER,         // close timer: disconnect and free
    RFC_MUX_A_TIMEOUT_CLOSE,       // timeouts: DLCs down with 48, disconnect and free
    RFC_MUX_A_START_ON_OPEN,       // RfcStartCfm 41
    RFC_MUX_A_ESTABLISH,
    RFC_MUX_A_NEW_DLC_PN_REQ,
    RFC_MUX_A_NEW_DLC_RPN_REQ,
    RFC_MUX_A_PEER_SABM_NEW,
    RFC_MUX_A_PEER_PN_NEW,
    RFC_MUX_A_PEER_RPN_NEW,
    RFC_MUX_A_TEST,
    RFC_MUX_A_TEST_RSP,
    RFC_MUX_A_WRITE_CONFIRMED,
    RFC_MUX_A_RECONFIG_REFUSED,    // L2caDisconnectReq, then event 3
    RFC_MUX_A_CLOSE_CONNECTING,    // RfcCloseReq while our L2CAP request is out
    RFC_MUX_ACTION_COUNT
};

// (RFC_MUX_STATE_COUNT + 1) pointers into one transition array.
extern const FsmTransition *const rfcMuxStates[RFC_MUX_STATE_COUNT + 1];

// RFCOMM result of an L2CAP connection result; a set cross-connection flag
// makes it 18 and is cleared.
uint16_t rfcL2capConnectResult(uint16_t l2capResult, uint8_t *crossConnection);
// RFCOMM result of a refused L2CAP configuration.
uint16_t rfcL2capConfigResult(uint16_t l2capResult);

constexpr uint8_t RFC_BAUD_INDEX_COUNT = 9;
// Token rate (bytes per second) of baud-rate index 0..8, 0 otherwise.
uint32_t rfcBaudTokenRate(uint8_t index);
// Index whose token rate equals `rate`, 255 when none.
uint8_t rfcBaudIndexOfRate(uint32_t rate);
