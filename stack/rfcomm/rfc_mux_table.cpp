/*
 * Holds the multiplexer machine as data, together with the conversions its actions need for L2CAP
 * results and baud rates. A row gives an event, an action and the next state; the rows of one
 * state form a block, and running END_ totals mark where each block stops. rfcMuxStates turns
 * those totals into pointers, so a row added or removed means changing the count of its own block.
 * The action numbers are indexes into the action array that the machine is defined with.
 */
#include "stack/rfcomm/rfc_mux_table.h"

namespace {

// For rows that only change the state, such as event 17, which goes from RFC_MUX_WAIT_START_RES to
// RFC_MUX_CONFIG.
constexpr uint8_t NONE = FSM_NO_ACTION;

// Expands to five rows and must be counted as five in the END_ totals: the
// RFC_MUX_L2CAP_CONNECTING block has ten written lines of rows but counts 15, since one of those
// lines stands for five.
#define BUSY_12_TO_16(st)                                                                                     \
    {12, RFC_MUX_A_BUSY, st}, {13, RFC_MUX_A_BUSY, st}, {14, RFC_MUX_A_BUSY, st}, {15, RFC_MUX_A_BUSY, st},   \
        {16, RFC_MUX_A_BUSY, st}

// One block per state, in state order; within a state, by event. Data
// dropped for the MTU ends the channel in every state (event 32 as event 3):
// a multiplexer left behind its channel would take the phone's next channel
// and never answer it.
const FsmTransition kMux[] = {
    // RFC_MUX_IDLE
    {0, RFC_MUX_A_OPEN_L2CAP, RFC_MUX_L2CAP_CONNECTING},
    {1, RFC_MUX_A_INDICATED, RFC_MUX_WAIT_START_RES},
    {2, RFC_MUX_A_WRITE_CONFIRMED, RFC_MUX_IDLE},
    {3, RFC_MUX_A_GONE_BEFORE_OPEN, RFC_MUX_IDLE},
    {4, RFC_MUX_A_CLOSING_UA, RFC_MUX_IDLE},
    {5, RFC_MUX_A_PEER_DISC, RFC_MUX_IDLE},
    {6, RFC_MUX_A_CLOSE_TIMER, RFC_MUX_IDLE},
    {32, RFC_MUX_A_GONE_BEFORE_OPEN, RFC_MUX_IDLE},
#define END_IDLE 8
    // RFC_MUX_L2CAP_CONNECTING
    {0, RFC_MUX_A_BUSY, RFC_MUX_L2CAP_CONNECTING},
    {1, RFC_MUX_A_CROSS_CONNECTION, RFC_MUX_L2CAP_CONNECTING},
    {3, RFC_MUX_A_GONE_BEFORE_OPEN, RFC_MUX_IDLE},
    {5, RFC_MUX_A_SEND_DM, RFC_MUX_L2CAP_CONNECTING},
    {7, RFC_MUX_A_L2CAP_FAILED, RFC_MUX_IDLE},
    {8, RFC_MUX_A_L2CAP_UP, RFC_MUX_CONFIG},
    {9, RFC_MUX_A_L2CAP_PENDING, RFC_MUX_L2CAP_CONNECTING},
    // A close before the L2CAP channel is known ends it once it is.
    {10, RFC_MUX_A_CLOSE_CONNECTING, RFC_MUX_L2CAP_CONNECTING},
    {11, RFC_MUX_A_SEND_DM, RFC_MUX_L2CAP_CONNECTING},
    BUSY_12_TO_16(RFC_MUX_L2CAP_CONNECTING),
    {32, RFC_MUX_A_GONE_BEFORE_OPEN, RFC_MUX_IDLE},
#define END_L2CAP_CONNECTING (END_IDLE + 15)
    // RFC_MUX_WAIT_START_RES
    {0, RFC_MUX_A_START_REFUSED, RFC_MUX_WAIT_START_RES},
    {3, RFC_MUX_A_GONE_BEFORE_OPEN, RFC_MUX_IDLE},
    {5, RFC_MUX_A_SEND_DM, RFC_MUX_WAIT_START_RES},
    {10, RFC_MUX_A_CLOSE_INDICATED, RFC_MUX_IDLE},
    {11, RFC_MUX_A_SEND_DM, RFC_MUX_WAIT_START_RES},
    {12, RFC_MUX_A_START_ANSWER, RFC_MUX_WAIT_START_RES},
    {13, RFC_MUX_A_BUSY, RFC_MUX_WAIT_START_RES},
    {14, RFC_MUX_A_BUSY, RFC_MUX_WAIT_START_RES},
    {15, RFC_MUX_A_BUSY, RFC_MUX_WAIT_START_RES},
    {16, RFC_MUX_A_BUSY, RFC_MUX_WAIT_START_RES},
    {17, NONE, RFC_MUX_CONFIG},
    {18, NONE, RFC_MUX_IDLE},
    {32, RFC_MUX_A_GONE_BEFORE_OPEN, RFC_MUX_IDLE},
#define END_WAIT_START_RES (END_L2CAP_CONNECTING + 13)
    // RFC_MUX_CONFIG
    {0, RFC_MUX_A_BUSY, RFC_MUX_CONFIG},
    {3, RFC_MUX_A_GONE_BEFORE_OPEN, RFC_MUX_IDLE},
    {5, RFC_MUX_A_SEND_DM, RFC_MUX_CONFIG},
    {10, RFC_MUX_A_CLOSE, RFC_MUX_IDLE},
    {11, RFC_MUX_A_SEND_DM, RFC_MUX_CONFIG},
    {12, RFC_MUX_A_START_ANSWER_CONFIG, RFC_MUX_CONFIG},
    {13, RFC_MUX_A_BUSY, RFC_MUX_CONFIG},
    {14, RFC_MUX_A_BUSY, RFC_MUX_CONFIG},
    {15, RFC_MUX_A_BUSY, RFC_MUX_CONFIG},
    {16, RFC_MUX_A_BUSY, RFC_MUX_CONFIG},
    {19, RFC_MUX_A_CONFIG_IND, RFC_MUX_CONFIG},
    {20, RFC_MUX_A_CONFIG_CFM, RFC_MUX_CONFIG},
    {21, RFC_MUX_A_CONFIG_FAILED, RFC_MUX_CONFIG},
    {22, RFC_MUX_A_OPEN_CONTROL, RFC_MUX_WAIT_UA},
    {23, NONE, RFC_MUX_WAIT_SABM},
    {24, RFC_MUX_A_TIMEOUT_CLOSE, RFC_MUX_CONFIG},
    {25, RFC_MUX_A_TIMEOUT_CLOSE, RFC_MUX_CONFIG},
    {26, RFC_MUX_A_TIMEOUT_CLOSE, RFC_MUX_CONFIG},
    {32, RFC_MUX_A_GONE_BEFORE_OPEN, RFC_MUX_IDLE},
#define END_CONFIG (END_WAIT_START_RES + 19)
    // RFC_MUX_WAIT_UA
    {0, RFC_MUX_A_BUSY, RFC_MUX_WAIT_UA},
    {2, NONE, RFC_MUX_WAIT_UA},
    {3, RFC_MUX_A_GONE_BEFORE_OPEN, RFC_MUX_IDLE},
    {4, RFC_MUX_A_CONTROL_UP, RFC_MUX_OPEN},
    {5, RFC_MUX_A_SEND_DM, RFC_MUX_WAIT_UA},
    {10, RFC_MUX_A_CLOSE, RFC_MUX_IDLE},
    {11, RFC_MUX_A_SEND_DM, RFC_MUX_WAIT_UA},
    BUSY_12_TO_16(RFC_MUX_WAIT_UA),
    {24, RFC_MUX_A_START_TIMEOUT, RFC_MUX_WAIT_UA},
    {25, RFC_MUX_A_START_TIMEOUT, RFC_MUX_WAIT_UA},
    {26, RFC_MUX_A_START_TIMEOUT, RFC_MUX_WAIT_UA},
    {28, RFC_MUX_A_DM_WAIT_UA, RFC_MUX_IDLE},
    {29, RFC_MUX_A_TIMEOUT_CLOSE, RFC_MUX_WAIT_UA},
    {32, RFC_MUX_A_GONE_BEFORE_OPEN, RFC_MUX_IDLE},
#define END_WAIT_UA (END_CONFIG + 18)
    // RFC_MUX_WAIT_SABM
    {0, RFC_MUX_A_BUSY, RFC_MUX_WAIT_SABM},
    {2, NONE, RFC_MUX_WAIT_SABM},
    {3, RFC_MUX_A_GONE_BEFORE_OPEN, RFC_MUX_IDLE},
    {5, RFC_MUX_A_SEND_DM, RFC_MUX_WAIT_SABM},
    {10, RFC_MUX_A_CLOSE, RFC_MUX_IDLE},
    {11, RFC_MUX_A_CONTROL_UP_RESPONDER, RFC_MUX_OPEN},
    BUSY_12_TO_16(RFC_MUX_WAIT_SABM),
    {24, RFC_MUX_A_START_TIMEOUT, RFC_MUX_WAIT_SABM},
    {25, RFC_MUX_A_START_TIMEOUT, RFC_MUX_WAIT_SABM},
    {26, RFC_MUX_A_START_TIMEOUT, RFC_MUX_WAIT_SABM},
    {29, RFC_MUX_A_TIMEOUT_CLOSE, RFC_MUX_WAIT_SABM},
    {32, RFC_MUX_A_GONE_BEFORE_OPEN, RFC_MUX_IDLE},
#define END_WAIT_SABM (END_WAIT_UA + 16)
    // RFC_MUX_OPEN
    {0, RFC_MUX_A_START_ON_OPEN, RFC_MUX_OPEN},
    {2, RFC_MUX_A_WRITE_CONFIRMED, RFC_MUX_OPEN},
    {3, RFC_MUX_A_GONE_WHEN_OPEN, RFC_MUX_IDLE},
    {5, RFC_MUX_A_PEER_DISC, RFC_MUX_IDLE},
    {10, RFC_MUX_A_CLOSE, RFC_MUX_IDLE},
    {12, RFC_MUX_A_BUSY, RFC_MUX_OPEN},
    {13, RFC_MUX_A_ESTABLISH, RFC_MUX_OPEN},
    {14, RFC_MUX_A_NEW_DLC_PN_REQ, RFC_MUX_OPEN},
    {15, RFC_MUX_A_NEW_DLC_RPN_REQ, RFC_MUX_OPEN},
    {16, RFC_MUX_A_TEST, RFC_MUX_OPEN},
    {19, RFC_MUX_A_RECONFIG, RFC_MUX_OPEN},
    {21, RFC_MUX_A_RECONFIG_REFUSED, RFC_MUX_OPEN},
    {24, RFC_MUX_A_TIMEOUT_CLOSE, RFC_MUX_OPEN},
    {25, RFC_MUX_A_TIMEOUT_CLOSE, RFC_MUX_OPEN},
    {26, RFC_MUX_A_TIMEOUT_CLOSE, RFC_MUX_OPEN},
    {31, RFC_MUX_A_PEER_SABM_NEW, RFC_MUX_OPEN},
    {32, RFC_MUX_A_GONE_WHEN_OPEN, RFC_MUX_IDLE},
    {33, RFC_MUX_A_PEER_PN_NEW, RFC_MUX_OPEN},
    {34, RFC_MUX_A_PEER_RPN_NEW, RFC_MUX_OPEN},
    {35, RFC_MUX_A_TEST_RSP, RFC_MUX_OPEN},
#define END_OPEN (END_WAIT_SABM + 20)
};

#undef BUSY_12_TO_16

// The blocks of 8, 15, 13, 19, 18, 16 and 20 rows add up to 109. Only this sum is checked, so a
// row counted in the wrong block still compiles and would be taken as belonging to the
// neighbouring state.
static_assert(END_OPEN == sizeof kMux / sizeof kMux[0], "state blocks cover the table");

// Bytes per second of the RPN baud rates 2400 .. 230400.
const uint32_t kTokenRate[RFC_BAUD_INDEX_COUNT] = {300, 600, 900, 1200, 2400, 4800, 7200, 14400, 28800};

} // namespace

// State i owns the rows from entry i up to, but not including, entry i + 1, which is why there is
// one entry more than there are states. RFC_MUX_WAIT_UA, for example, starts at row 55 and ends
// before row 73.
const FsmTransition *const rfcMuxStates[RFC_MUX_STATE_COUNT + 1] = {
    kMux,
    kMux + END_IDLE,
    kMux + END_L2CAP_CONNECTING,
    kMux + END_WAIT_START_RES,
    kMux + END_CONFIG,
    kMux + END_WAIT_UA,
    kMux + END_WAIT_SABM,
    kMux + END_OPEN,
};

uint16_t rfcL2capConnectResult(uint16_t l2capResult, uint8_t *crossConnection)
{
    // A recorded cross connection overrides whatever L2CAP reported and is cleared here, so it
    // affects one result only. The pointer must not be null.
    if (*crossConnection) {
        *crossConnection = 0;
        return 18;
    }
    // Results 2 to 4 pass through unchanged and the other listed ones get their own code: 0xDDDF
    // becomes 64. Anything else, 0 included, becomes 31. Each code fits the uint8_t that
    // a_l2cap_failed narrows it to.
    switch (l2capResult) {
    case 2:
    case 3:
    case 4: return l2capResult;
    case 0xDDDD: return 5;
    case 0xDDDE: return 6;
    case 0xDDDF: return 64;
    case 0xEEEE: return 7;
    default: return 31;
    }
}

// Meant for failures: a result of 0 has no case of its own and would come out as 31, like an
// unknown one. Result 2 becomes 11. The codes fit in the uint8_t that rfcMuxA_configFailed uses.
uint16_t rfcL2capConfigResult(uint16_t l2capResult)
{
    switch (l2capResult) {
    case 1: return 10;
    case 2: return 11;
    case 3: return 13;
    case 0xDDDD: return 14;
    case 0xEEEE: return 15;
    default: return 31;
    }
}

uint32_t rfcBaudTokenRate(uint8_t index)
{
    // An index past the table gives 0, which is not the rate of any entry and so cannot be
    // mistaken for one.
    return index < RFC_BAUD_INDEX_COUNT ? kTokenRate[index] : 0;
}

// Only an exact match counts, with no rounding to the nearest rate: 1200 gives index 3, but 1000
// gives 255. That value lies outside the table, so rfcBaudTokenRate turns it into 0.
uint8_t rfcBaudIndexOfRate(uint32_t rate)
{
    for (uint8_t i = 0; i < RFC_BAUD_INDEX_COUNT; i++)
        if (kTokenRate[i] == rate)
            return i;
    return 255;
}
