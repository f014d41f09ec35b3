// What RFCOMM's tasks, machines, reception and transmit path share: the one
// instance, the context handed with every machine event, the frame senders
// and the transmit queue, and the senders of upward primitives.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/fsm.h"
#include "stack/common/msg_block.h"
#include "stack/rfcomm/rfc_mux_cmd.h"
#include "stack/rfcomm/rfc_prim.h"
#include "stack/rfcomm/rfc_records.h"

// Response timers of the DLCs, the control channel and Test; close timer.
constexpr uint32_t RFC_RESPONSE_TIMEOUT_US = 60u * 1000u * 1000u;
constexpr uint32_t RFC_CLOSE_TIMEOUT_US = 5u * 1000u * 1000u;
// Smallest MTU an L2CAP channel may carry.
constexpr uint16_t RFC_L2CAP_MIN_MTU = 48;

// Context of one machine event; only the fields its source fills are read.
struct RfcEventArg {
    void *prim;            // the request or L2CAP primitive; data taken is nulled in it
    const RfcMcc *mcc;     // received command
    RfcPn pn;
    RfcRpn rpn;
    RfcMsc msc;
    RfcRls rls;
    MsgBlock *data;        // received information field (taken by the action)
    uint16_t length;
    uint16_t credits;
    uint16_t reason;       // multiplexer-down reason, access result, L2CAP result
    uint8_t dlci;          // new-DLCI events
    uint8_t fromState;     // multiplexer state before the event
    uint8_t peerDisconnected; // the L2CAP channel went by the peer's request
    uint16_t identifier;   // of that request
};

// The rfc task's instance (null before its init): the records the three
// tasks share.
RfcInstance *rfcInst();
void rfcSetInst(RfcInstance *rfc);

extern const FsmDef rfcDlcFsm;
extern const FsmDef rfcMuxFsm;

// Feed one event into a machine. The record may be gone afterwards.
void rfcDlcEvent(RfcDlc *dlc, uint16_t event, RfcEventArg *arg);
int rfcMuxEvent(RfcMux *mux, uint16_t event, RfcEventArg *arg);
// The same for an event whose only context is its primitive.
void rfcDlcPrimEvent(RfcDlc *dlc, uint16_t event, void *prim);
void rfcMuxPrimEvent(RfcMux *mux, uint16_t event, void *prim);

// Takes the running task's next message: 1 with a primitive of the class
// the task serves; a cleanup notice is freed (0); any other class ends the
// service.
int rfcTakePrim(QueueId queue, MsgClass expected, void **prim);
// Empties a task's queue at its end, freeing each primitive with `free`.
void rfcDrain(QueueId queue, MsgClass expected, void (*free)(void *));

// ---- frames and the transmit queue (rfc_tx.cpp) ----------------------------

// Appends a frame to the DLC's queue (at its head when front), then sends
// the next frame unless a write is outstanding. confirm: the DLC to confirm
// with RfcDataWriteCfm when the write completes.
void rfcQueueFrame(RfcDlc *dlc, MsgBlock *frame, RfcDlc *confirm, int front);
void rfcTransmitNext(RfcMux *mux);
// SABM and DISC (commands), UA and DM (responses) for a DLCI, through the
// control DLC's queue, which goes first.
void rfcSendCtrlFrame(RfcMux *mux, uint8_t dlci, uint8_t control);
// DISC of a release: behind the DLC's own data.
void rfcSendDisc(RfcDlc *dlc);
// A multiplexer command in a UIH frame on DLCI 0.
void rfcSendMcc(RfcMux *mux, const uint8_t *bytes, uint16_t n);
// A UIH frame on the DLC; credits < 0: none. Takes the info chain.
void rfcSendUih(RfcDlc *dlc, MsgBlock *info, int credits, RfcDlc *confirm, int front);
void rfcStartTimer(TimerId *timer, uint32_t us, TimerFn fn, void *ptr);

// ---- upward primitives (rfc_upstream.cpp) ----------------------------------

void *rfcUpPrim(PrimType type, uint16_t size);
// Writes the receiver into the QueueId field and posts; a prim for no
// receiver is freed.
void rfcPostUp(QueueId queue, void *prim);
void rfcStartCfmSend(QueueId queue, const BdAddr *addr, uint8_t mux, uint8_t result, const RfcMuxParams *params);
void rfcStartCompleteIndSend(QueueId queue, uint8_t mux, uint8_t result, const RfcMuxParams *params);
void rfcCloseIndSend(const RfcMux *mux, uint8_t reason);
void rfcEstablishCfmSend(QueueId queue, uint8_t mux, uint8_t channel, uint16_t result);
void rfcReleaseIndSend(QueueId queue, uint8_t mux, uint8_t channel, uint16_t reason);
void rfcParnegSend(const RfcDlc *dlc, PrimType type, const RfcPnParams *params);
void rfcMuxParamsOf(const RfcMux *mux, RfcMuxParams *out);

// ---- reception (rfc_rx.cpp) ------------------------------------------------

// One L2CAP data indication of the multiplexer; takes its data.
void rfcFrameIn(RfcMux *mux, MsgBlock *chain);

// ---- statistics (rfc_statistics.cpp) ---------------------------------------

// Counts one rfc message (data: types 24 and 26 with a nonzero length).
void rfcStatisticsCount(int data);
void rfcStatisticsReset();
