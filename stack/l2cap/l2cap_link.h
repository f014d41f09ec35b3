// The link state machine and the data path: opening and closing the ACL
// through the device manager, buffer shares, idle close, received packets
// and the transmission of commands and channel data in ACL fragments.
#pragma once

#include <cstdint>

#include "stack/common/fsm.h"
#include "stack/l2cap/l2cap_core.h"

enum : uint8_t {
    L2CAP_LINK_IDLE = 0,
    L2CAP_LINK_OPENING = 1,
    L2CAP_LINK_CONNECTED = 2,
    L2CAP_LINK_GROUP = 3,
};

enum : uint8_t {
    L2CAP_LEV_OPEN = 0,
    L2CAP_LEV_OPENED_IND = 1,
    L2CAP_LEV_GROUP = 2,
    L2CAP_LEV_OPEN_CFM_OK = 3,
    L2CAP_LEV_OPEN_CFM_FAIL = 4,
    L2CAP_LEV_CONNECT_REQ = 5,
    L2CAP_LEV_CHANNEL_GOING = 6,
    L2CAP_LEV_PACKET = 7,
    L2CAP_LEV_TRANSMIT = 8,
    L2CAP_LEV_BROADCAST_PACKET = 9,
    L2CAP_LEV_CLOSED_IND = 10,
    L2CAP_LEV_CLOSE = 11,
    L2CAP_LEV_PEER_CONNECT_REQ = 12,
    L2CAP_LEV_CHANNEL_GOING_QUIET = 13,
    L2CAP_LEV_GROUP_CHANNEL = 14,
};

// Argument of a received packet (events 7 and 9).
struct L2capLinkPacket {
    uint16_t handleWord;
    MsgBlock *chain;
};

// Argument of a peer's connection request (event 12).
struct L2capPeerConnect {
    uint8_t identifier;
    uint16_t psm;
    uint16_t sourceCid;
};

// Argument of events 1 and 3.
struct L2capLinkOpened {
    uint16_t handle;
    BdAddr addr;
};

extern const FsmDef l2capLinkFsm;

// Runs one event on the link; 0 when the state takes no such event.
int l2capLinkEvent(L2capLink *link, uint8_t event, void *arg);
void l2capLinkSendSignal(L2capLink *link, uint16_t cid, L2capSignal *sig);
void l2capLinkStartData(L2capLink *link, L2capChannel *ch);
void l2capLinkServeChannels(L2capLink *link);
// After credits came back: continues the transmission, sends pending
// commands, closes the link when idle (1: the link was freed), or serves
// the channels.
int l2capLinkCreditsBack(L2capLink *link);
// Drops every outstanding and pending command of the link (ACL loss, close).
void l2capLinkDropSignals(L2capLink *link);
// Drops the commands and the transmission of one channel about to go.
void l2capLinkForgetChannel(L2capLink *link, L2capChannel *ch);
// Point-to-point and connectionless packets of a connected link (owned).
void l2capLinkPacketIn(L2capLink *link, MsgBlock *chain);
void l2capLinkConnectionlessIn(L2capLink *link, MsgBlock *chain);
// Sends what credits allow of the transmission in progress.
void l2capLinkTransmit(L2capLink *link);
// Entry of received ACL data after the link was found.
void CH_Data_Ind(L2capLink *link, uint16_t handleWord, MsgBlock *chain);
// Handle given to the group link for its broadcasts.
uint16_t l2capPseudoHandle();
