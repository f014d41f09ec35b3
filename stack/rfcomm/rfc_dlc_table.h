// The DLC state machine's states, events, actions and transition table.
// The actions themselves are the DLC action table (one function per
// RfcDlcAction, in this order); arg1 of every action is the RfcDlc.
#pragma once

#include <cstdint>

#include "stack/common/fsm.h"

enum RfcDlcState : uint8_t {
    RFC_DLC_CLOSED,
    RFC_DLC_NEGOTIATED,
    RFC_DLC_NEGOTIATING,
    RFC_DLC_WAIT_ACCESS_OUT,
    RFC_DLC_WAIT_ACCESS_IN,
    RFC_DLC_CONNECTING,
    RFC_DLC_WAIT_ESTABLISH_RES,
    RFC_DLC_OPEN,
    RFC_DLC_DISCONNECTING,
    RFC_DLC_STATE_COUNT
};

enum RfcDlcEvent : uint8_t {
    RFC_DLC_EV_PARNEG_REQ = 0,
    RFC_DLC_EV_PN_CMD = 1,
    RFC_DLC_EV_PORTNEG_REQ = 2,
    RFC_DLC_EV_RPN_CMD = 3,
    RFC_DLC_EV_ESTABLISH_REQ = 4,
    RFC_DLC_EV_SABM = 5,
    RFC_DLC_EV_PORTNEG_RES = 6,
    RFC_DLC_EV_RPN_RSP = 7,
    RFC_DLC_EV_DISC = 8,
    RFC_DLC_EV_MUX_DOWN = 9,
    RFC_DLC_EV_RELEASE = 10,
    RFC_DLC_EV_PARNEG_RES = 11,
    RFC_DLC_EV_DATA_REQ = 13,
    RFC_DLC_EV_CONTROL_REQ = 14,
    RFC_DLC_EV_LINE_STATUS_REQ = 15,
    RFC_DLC_EV_CMD_TIMEOUT = 16,
    RFC_DLC_EV_LINK_TIMEOUT = 17,
    RFC_DLC_EV_PN_RSP = 18,
    RFC_DLC_EV_PN_DONE = 19,
    RFC_DLC_EV_UA_CONNECTING = 20,
    RFC_DLC_EV_DM_CONNECTING = 21,
    RFC_DLC_EV_ACCESS_GRANTED = 22,
    RFC_DLC_EV_ACCESS_REFUSED = 23,
    RFC_DLC_EV_CONNECTED = 24,
    RFC_DLC_EV_ESTABLISH_ACCEPT = 25,
    RFC_DLC_EV_ESTABLISH_REFUSE = 26,
    RFC_DLC_EV_DATA_IN = 27,
    RFC_DLC_EV_MSC_CMD = 28,
    RFC_DLC_EV_MSC_RSP = 29,
    RFC_DLC_EV_RLS_CMD = 30,
    RFC_DLC_EV_UA_DISCONNECTING = 33,
};

enum RfcDlcAction : uint8_t {
    RFC_DLC_A_SEND_PN,
    RFC_DLC_A_TAKE_PN,
    RFC_DLC_A_ANSWER_PN,
    RFC_DLC_A_PN_ANSWERED,
    RFC_DLC_A_PN_CFM_CURRENT,   // RfcParnegCfm with the current values
    RFC_DLC_A_PN_RSP_CURRENT,   // PN response with the current values, credits 0
    RFC_DLC_A_SEND_RPN,
    RFC_DLC_A_TAKE_RPN,
    RFC_DLC_A_ANSWER_RPN,
    RFC_DLC_A_RPN_ANSWERED,
    RFC_DLC_A_ASK_ACCESS_OUT,
    RFC_DLC_A_ASK_ACCESS_IN,
    RFC_DLC_A_ACCESS_GRANTED,
    RFC_DLC_A_ACCESS_REFUSED,
    RFC_DLC_A_CONNECTED,
    RFC_DLC_A_ACCEPT,
    RFC_DLC_A_REFUSE,           // DM; the DLC ends
    RFC_DLC_A_CANCEL,           // DM, RfcReleaseInd 0; the DLC ends
    RFC_DLC_A_SEND_DM,          // DM goes out, nothing else
    RFC_DLC_A_ESTABLISH_CFM_17, // RfcEstablishCfm 17; the DLC ends
    RFC_DLC_A_ESTABLISH_CFM_18, // RfcEstablishCfm 18 (already being set up)
    RFC_DLC_A_ESTABLISH_CFM_35, // RfcEstablishCfm 35; the DLC ends
    RFC_DLC_A_RELEASE,
    RFC_DLC_A_PEER_DISC,
    RFC_DLC_A_MUX_DOWN,
    RFC_DLC_A_RELEASED,
    RFC_DLC_A_SEND_DATA,
    RFC_DLC_A_DATA_IN,
    RFC_DLC_A_SEND_MSC,
    RFC_DLC_A_TAKE_MSC,
    RFC_DLC_A_MSC_ANSWERED,
    RFC_DLC_A_SEND_RLS,
    RFC_DLC_A_TAKE_RLS,
    RFC_DLC_A_RESPONSE_TIMEOUT,
    RFC_DLC_A_ANSWER_UA,
    RFC_DLC_A_IGNORE,           // frees a data request's data
    RFC_DLC_ACTION_COUNT
};

// (RFC_DLC_STATE_COUNT + 1) pointers into one transition array.
extern const FsmTransition *const rfcDlcStates[RFC_DLC_STATE_COUNT + 1];
