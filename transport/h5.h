// Three-wire UART link layer (H5) on the scheduler thread: SLIP framing,
// header checksum, CRC, the reliable channel (sequence numbers, window 4,
// go-back-N retransmission), the unreliable channel and the SYNC/CONFIG
// link establishment. Bytes come from the UART receive ring (vector 1);
// frames leave through the transmit pump (vector 2) into the UART ring.
#pragma once

#include <cstddef>
#include <cstdint>

struct SchedInstance;

// One outgoing message, made by the adapter; owned by this layer once
// accepted (data and record are freed with pfree after the send or the
// acknowledgement).
struct H5Packet {
    uint8_t *data;
    uint32_t length;
    uint32_t offset; // next byte to send, 0 before each (re)transmission
};

// A received packet as handed to the adapter: points into the frame buffer
// and is valid only during the delivery call.
struct H5RxMsg {
    uint8_t *data;
    uint32_t length;
};

#define H5_WINDOW 4
#define H5_SEQ_SLOTS 8
#define H5_MAX_RX_PAYLOAD 2038
#define H5_MAX_TX_PAYLOAD 1026
#define H5_FRAME_BUF (4 + H5_MAX_RX_PAYLOAD + 2)
#define H5_TX_BLOCK 2038
#define H5_SYNC_TIMER_US 10000u
#define H5_CONFIG_TIMER_US 10000u
#define H5_RETRANSMIT_US 250000u

enum H5Channel {
    H5_CH_ACK = 0,
    H5_CH_CMD = 1,
    H5_CH_ACL = 2,
    H5_CH_SCO = 3,
    H5_CH_EVT = 4,
    H5_CH_VENDOR8 = 8,
    H5_CH_VENDOR9 = 9,
    H5_CH_VENDOR13 = 13,
    H5_CH_LINK = 15,
};

enum H5LinkState { H5_UNINITIALISED = 0, H5_INITIALISED = 1, H5_ACTIVE = 2 };

// Flag bits of the link instance.
#define H5_F_CHOKE 0x0001
#define H5_F_TX_SYNC 0x0002
#define H5_F_TX_SYNC_RSP 0x0004
#define H5_F_TX_CONFIG 0x0008
#define H5_F_TX_CONFIG_RSP 0x0010
#define H5_F_RXSEQ_SHIFT 5
#define H5_F_RXSEQ_MASK 0x00E0
#define H5_F_ACK_DUE 0x0100
#define H5_F_RXACK_SHIFT 9
#define H5_F_RXACK_MASK 0x0E00
#define H5_F_CRC_ON 0x4000

// Link establishment events.
enum H5LinkEvent {
    H5_EV_SYNC = 0,
    H5_EV_SYNC_RSP,
    H5_EV_CONFIG,
    H5_EV_CONFIG_RSP,
    H5_EV_SYNC_TIMER,
    H5_EV_CONFIG_TIMER,
    H5_EV_OTHER,
};

// Link initialisation (from hciTransportStart) and close.
void h5LinkInit();
void h5LinkClose();

// Adapter entry: queues behind earlier messages, then offers the oldest.
void h5QueueMessage(H5Packet *msg, uint8_t chan, uint8_t rel);
// 1 accepted, 0 refused (choked, bad arguments, window full).
int h5_sendmsg(H5Packet *msg, uint8_t chan, uint8_t rel);
// Receiver: consumes bytes, at most up to the end of one complete frame;
// returns the count consumed.
uint32_t h5_rx_putmsg(const uint8_t *bytes, uint32_t len);
void h5_rx_release(H5RxMsg *msg);
// Background vector 2.
void h5TxInterrupt(SchedInstance *inst);
void h5_tx_pump();
void h5_lm_fsm(int event);

// Where received packets and the link-up go: the adapter and the bring-up
// by default; tests and benchmarks put their own ends here (null restores
// the default).
typedef void (*H5DeliverFn)(H5RxMsg *msg, uint8_t chan);
typedef void (*H5LinkUpFn)();
void h5_set_upper(H5DeliverFn deliver, H5LinkUpFn linkUp);

// Timer callbacks (exposed so that tests can fire them without a clock).
void h5_sync_timeout(uint16_t arg, void *ptr);
void h5_config_timeout(uint16_t arg, void *ptr);
void h5_retransmit_timeout(uint16_t arg, void *ptr);

// CRC of the data integrity check, already bit-reversed: the value sent
// most significant byte first.
uint16_t h5_crc16(const uint8_t *data, size_t len);
// The same in pieces: update from H5_CRC_INIT over each part, then final.
#define H5_CRC_INIT 0xFFFF
uint16_t h5_crc_update(uint16_t crc, const uint8_t *data, size_t len);
uint16_t h5_crc_final(uint16_t crc);

// Read-only view of the link for diagnostics and tests.
struct H5Status {
    int state;
    uint16_t flags;
    uint8_t txSeqNext;    // next sequence number to assign
    uint8_t unackOldest;  // oldest unacknowledged
    uint8_t txNextSend;   // next reliable packet to send
    uint8_t outstanding;  // packets assigned and not yet acknowledged
    uint8_t rxSeqExpected;
    uint8_t rxAck;        // last acknowledgement number received
    uint32_t upperQueued; // adapter messages waiting for the window
    uint32_t unreliableWaiting;
    uint32_t rxDropped;   // frames dropped by the receiver checks
};
void h5_status(H5Status *out);
