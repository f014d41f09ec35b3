// HCI transport adapter: HCI commands, ACL, SCO and vendor data out to H5 on
// their channels (commands and ACL traced to btsnoop); H5 packets in,
// demultiplexed by channel: events decoded and posted to the device
// manager's HCI-event task, ACL fragments reassembled per connection into
// whole L2CAP packets, SCO to the SCO hook, vendor data to the connection
// manager. Keeps the table of live ACL connections. Scheduler thread only.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"
#include "stack/common/msg_block.h"
#include "transport/h5.h"

#define MAX_NO_OF_ACL_CONNECTIONS 7
#define HCI_CONN_NONE 0xFFFF
#define HCI_RESULT_OK 0
#define HCI_RESULT_REFUSED 31
#define HCI_CMD_BUF_LEN 258
#define HCI_ACL_HDR_LEN 4
#define HCI_SCO_HDR_LEN 3
#define HCI_EVT_HDR_LEN 2
#define L2CAP_HDR_LEN 4
#define HCI_HANDLE_MASK 0x0FFF
#define HCI_PB_FIRST 0x2000
#define HCI_REASON_REMOTE_USER 0x13
#define HCI_VENDOR_TYPE_UP 0x8000
#define HCI_CH9_TYPE 0x1000

// One live ACL link and its reassembly state.
struct HciConnEntry {
    uint16_t expectedLen;  // L2CAP payload length of the packet under reassembly
    uint16_t received;     // payload bytes received so far
    MsgBlock *block;       // packet under reassembly, null when none
    uint16_t handleWord;   // bits 0-11 the handle
    uint8_t inUse;
};

extern HciConnEntry hciConnTable[MAX_NO_OF_ACL_CONNECTIONS];
extern uint16_t hciEventQueue;

// CLASS_L2CAP payload: a whole L2CAP packet (header and payload) in one link.
struct HciAclDataInd {
    uint16_t handleWord; // handle | 0x2000
    MsgBlock *block;
};

// CLASS_VENDOR / CLASS_VENDOR2 payload going up to the connection manager.
struct HciVendorDataInd {
    uint16_t type;       // 0x8000
    uint8_t *data;       // copy, owned by the receiver
    uint16_t length;     // bytes
};

// CLASS_H5_CH9 payload (channel-9 data has no receiver in this system).
struct HciCh9DataInd {
    uint16_t type;       // 0x1000
    uint8_t *data;
    uint32_t length;
};

// Transmit side. The data buffer passes to the transport, which frees it.
int hciTransportSend(uint8_t chan, uint8_t rel, uint8_t *data, uint32_t len);
int hciSendCommand(uint8_t *pkt, uint32_t len);
int hciSendAcl(uint8_t *pkt, uint32_t len);
// SCO packet: 3-byte header then samples; length from its header.
int hciSendScoPacket(uint8_t *pkt);
int hciSendSco(uint8_t *pkt);
int hciSendVendor(uint8_t *data, uint32_t len);
// Encodes a device-manager HCI-command primitive and sends it: 0, or 31
// when the encoder refuses it. The primitive stays the caller's.
int hciEncodeAndSend(void *prim);
// Header (handle word, length) + the chain's bytes; 0, or 31 when the chain
// holds fewer bytes than `len`. The chain stays the caller's.
int hciSendAclData(uint16_t handleWord, uint16_t len, MsgBlock *chain);

// Receive side: every packet H5 accepted, by channel.
void hciTransportDeliver(H5RxMsg *msg, uint8_t chan);
void HandleHciEvent(const uint8_t *evt, uint32_t len);
void hciAclReassemble(const uint8_t *pkt, uint32_t len);

// Connection table and lifecycle.
void hciInit(uint16_t eventQueue);
void hciReleaseAll();
int hciConnAdd(uint16_t handle);
uint16_t hciConnFind(uint16_t handle);
int hciConnRemove(uint16_t handle);
void hciDisconnectAllConnection();

// HCI Disconnect, sent by the device manager through its flow control.
void dmHciDisconnect(uint16_t handle, uint8_t reason);

// SCO hook of the message-buffer layer.
typedef int (*HciScoHandler)(uint8_t *pkt);
int hciRegisterScoHandler(uint16_t unused, HciScoHandler cb);
void hciUnregisterScoHandler(uint16_t unused);
int hciDeliverSco(const uint8_t *pkt);
void hciScoResetHook();
