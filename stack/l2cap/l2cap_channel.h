// The channel signalling state machine: one instance per connection-
// oriented or group channel, from the first request through the security
// check, connection, configuration both ways and disconnection.
#pragma once

#include <cstdint>

#include "stack/common/fsm.h"
#include "stack/l2cap/l2cap_core.h"

enum : uint8_t {
    L2CAP_CHAN_CLOSED = 0,
    L2CAP_CHAN_WAIT_ACCESS = 1,
    L2CAP_CHAN_WAIT_CONNECT_RSP = 2,
    L2CAP_CHAN_WAIT_CONNECT_RES = 3,
    L2CAP_CHAN_CONFIG = 4,
    L2CAP_CHAN_OPEN = 5,
    L2CAP_CHAN_WAIT_DISCONNECT_RSP = 6,
    L2CAP_CHAN_WAIT_DISCONNECT_RES = 7,
};

enum : uint8_t {
    L2CAP_CEV_START = 0,
    L2CAP_CEV_GROUP = 1,
    L2CAP_CEV_INCOMING = 2,
    L2CAP_CEV_WRITE = 3,
    L2CAP_CEV_CONFIG_RES_OK = 4,
    L2CAP_CEV_CONFIG_RES_FAIL = 5,
    L2CAP_CEV_LINK_UP = 6,
    L2CAP_CEV_LINK_LOST = 7,
    L2CAP_CEV_ACCESS_OK = 8,
    L2CAP_CEV_ACCESS_FAIL = 9,
    L2CAP_CEV_CONNECT_RSP_OK = 10,
    L2CAP_CEV_CONNECT_RSP_REFUSED = 11,
    L2CAP_CEV_NO_ANSWER = 12,
    L2CAP_CEV_CONNECT_RSP_PENDING = 13,
    L2CAP_CEV_CONFIG_RSP = 14,
    L2CAP_CEV_CONFIG_RSP_MORE = 15,
    L2CAP_CEV_DISCONNECT_RSP = 16,
    L2CAP_CEV_ACCEPT = 17,
    L2CAP_CEV_PENDING = 18,
    L2CAP_CEV_REFUSE = 19,
    L2CAP_CEV_REPEAT = 20,
    L2CAP_CEV_CONFIG_DONE = 21,
    L2CAP_CEV_REJECT = 22,
    L2CAP_CEV_CONFIG_TIMEOUT = 23,
    L2CAP_CEV_CONFIG_REQ = 24,
    L2CAP_CEV_PEER_CONFIG = 25,
    L2CAP_CEV_PEER_CONFIG_MORE = 26,
    L2CAP_CEV_DISCONNECT_REQ = 27,
    L2CAP_CEV_PEER_DISCONNECT = 28,
    L2CAP_CEV_GROUP_CLOSE = 29,
    L2CAP_CEV_DISCONNECT_RES = 30,
};

// Arguments of events taken from received commands.
struct L2capIncoming { uint8_t identifier; uint16_t psm; uint16_t sourceCid; };
struct L2capConnectRsp { uint16_t destinationCid; uint16_t result; };
struct L2capConfigRsp { uint8_t identifier; uint16_t sourceCid; uint16_t flags; uint16_t result; const uint8_t *options; uint16_t length; };
struct L2capPeerConfig { uint8_t identifier; uint16_t destinationCid; uint16_t flags; const uint8_t *options; uint16_t length; };
struct L2capPeerDisconnect { uint8_t identifier; uint16_t destinationCid; uint16_t sourceCid; };

extern const FsmDef l2capChannelFsm;

// Runs one event on the channel (which the action may free); 0 when the
// state takes no such event.
int l2capChannelEvent(L2capChannel *ch, uint8_t event, void *arg);
// Starts the pending write when the channel is open and the link can send.
void l2capChannelStartPending(L2capChannel *ch);
