// RFCOMM's records: server channels, multiplexers (one per remote device)
// and their DLCs with their transmit queues.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "stack/common/msg_block.h"

constexpr uint8_t RFC_MAX_SERVER_CHANNELS = 30;
constexpr uint8_t RFC_MAX_DATA_DLCS = 30;
constexpr uint8_t RFC_MAX_MUXES = 254;
constexpr uint8_t RFC_MUX_ID_NONE = 255;
constexpr uint8_t RFC_BAUD_NONE = 255;
constexpr uint16_t RFC_DEFAULT_FRAME = 127;
constexpr uint16_t RFC_DEFAULT_FRAME_LIMIT = 667;

// DLC flags.
constexpr uint8_t RFC_DLC_F_OWN_PN = 0x01;
constexpr uint8_t RFC_DLC_F_PEER_PN = 0x02;
constexpr uint8_t RFC_DLC_F_ACCESS_OUT = 0x04;
constexpr uint8_t RFC_DLC_F_ACCESS_IN = 0x08;
constexpr uint8_t RFC_DLC_F_SABM_SENT = 0x10;
constexpr uint8_t RFC_DLC_F_UA_PENDING = 0x20;
constexpr uint8_t RFC_DLC_F_OPEN = 0x40;
constexpr uint8_t RFC_DLC_F_NEW = 0x80;

struct RfcDlc;

struct RfcTxEntry {
    RfcDlc *confirm; // DLC to confirm with RfcDataWriteCfm, null for none
    uint16_t length;
    MsgBlock *frame;
    RfcTxEntry *next;
};

struct RfcMux;

struct RfcDlc {
    RfcDlc *next;
    RfcTxEntry *txHead;
    RfcTxEntry *txTail;
    uint8_t serverChannel;
    uint8_t dlci;
    uint16_t lastTxType;
    RfcMux *mux;
    QueueId user;
    uint32_t id;
    uint16_t maxFrame;
    uint8_t creditFlow;
    uint16_t credits;
    uint8_t flowStopped;
    uint8_t state;
    uint8_t flags;
    TimerId sabmTimer;
    TimerId discTimer;
    TimerId pnTimer;
    TimerId rpnTimer;
    uint8_t rpnCount;
    TimerId mscTimer;
    uint8_t mscCount;
    TimerId rlsTimer;
    uint8_t priority;
};

struct RfcMux {
    RfcMux *next;
    uint8_t id;
    uint16_t cid;
    QueueId user;
    uint8_t l2capIdent;
    uint8_t baud;      // requested baud-rate index, RFC_BAUD_NONE for none
    uint8_t reserved;
    uint16_t maxFrame;
    uint8_t peerBaud;
    uint16_t frameLimit;
    uint8_t crossConnection;
    uint8_t ourConfigDone;
    uint8_t peerConfigDone;
    uint8_t state;
    uint8_t initiator;
    uint8_t creditFlow;
    uint8_t paramsNegotiated;
    uint8_t writeOutstanding;
    RfcDlc *lastServed;
    RfcDlc *awaitingConfirm;
    uint8_t dataDlcs;
    // RfcCloseReq came while our L2CAP request was out and its channel
    // unknown: the channel is closed as soon as it is known.
    uint8_t closeWhenConnected;
    TimerId controlTimer;
    TimerId testTimer;
    TimerId closeTimer;
    RfcDlc *dlcs; // the control DLC (DLCI 0) first
    RfcDlc *dlcTail;
    BdAddr addr;
};

// What the rfc task keeps between messages.
struct RfcInstance {
    QueueId serverChannels[RFC_MAX_SERVER_CHANNELS];
    uint8_t serverChannelCount;
    QueueId initRequester;
    uint16_t initValue;
    RfcMux *muxes; // sorted by id
    uint32_t nextDlcId;
    // Statistics report settings of RfcInitReq.
    QueueId reportQueue;
    uint16_t reportThreshold;
    uint16_t reportInterval; // milliseconds, 0 none
};

// Empty tables: every server channel free, no multiplexer, no requester.
void rfcInstanceReset(RfcInstance *rfc);

// Next server channel (1..30) for `owner`, 0 when all are given. Channels
// are never returned while the task runs.
uint8_t rfcAllocServerChannel(RfcInstance *rfc, QueueId owner);
// Registrant of channel 1..30, QUEUE_ID_NONE otherwise.
QueueId rfcServerChannelQueue(const RfcInstance *rfc, uint8_t channel);

// A new multiplexer to `addr` with its control DLC, or null when all 254
// ids are in use. Its id is one below the lowest in use when that is above
// 0, else one past the run of ids from 0.
RfcMux *rfcMuxNew(RfcInstance *rfc, const BdAddr *addr);
// Unlinks and frees the multiplexer with its DLCs, queued frames and
// timers, without primitives.
void rfcMuxFree(RfcInstance *rfc, RfcMux *mux);
void rfcMuxFreeAll(RfcInstance *rfc);
RfcMux *rfcMuxById(const RfcInstance *rfc, uint8_t id);
RfcMux *rfcMuxByCid(const RfcInstance *rfc, uint16_t cid);
// Multiplexers in state 0 are closing and not found by address.
RfcMux *rfcMuxByAddr(const RfcInstance *rfc, const BdAddr *addr);

// A new DLC appended to the multiplexer; counted as a data DLC unless it
// is the control DLC (DLCI 0).
RfcDlc *rfcDlcNew(RfcInstance *rfc, RfcMux *mux, uint8_t serverChannel, uint8_t dlci);
// Unlinks and frees the DLC with its queued frames and timers; clears the
// multiplexer's pointers to it.
void rfcDlcEnd(RfcDlc *dlc);
RfcDlc *rfcDlcByDlci(const RfcMux *mux, uint8_t dlci);
RfcDlc *rfcDlcByServerChannel(const RfcMux *mux, uint8_t serverChannel);
RfcDlc *rfcDlcById(const RfcMux *mux, uint32_t id);

// DLCI of the peer's server channel on this multiplexer: channel << 1 | D,
// D set when this side did not start the multiplexer.
uint8_t rfcDlciOf(const RfcMux *mux, uint8_t remoteServerChannel);

// Stops a timer and marks it stopped.
void rfcTimerStop(TimerId *timer);
