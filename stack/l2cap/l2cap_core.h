// L2CAP's shared state: the pool of controller buffers, the PSM
// registrations, the links (one per ACL and the group link) with their
// channels and signalling commands, and the operations on them used by the
// tasks, the link machine and the channel machine. Scheduler thread only.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "stack/common/msg_block.h"
#include "stack/l2cap/l2cap_prim.h"

#define L2CAP_CID_SIGNAL 0x0001
#define L2CAP_CID_CONNECTIONLESS 0x0002
#define L2CAP_CID_DYNAMIC_FIRST 0x0040
#define L2CAP_HANDLE_NONE 0xFFFF
#define L2CAP_SIGNAL_MTU 48
#define L2CAP_CONNECTIONLESS_MTU 670
#define L2CAP_HOST_FLOW_THRESHOLD 24
#define L2CAP_IDLE_TIMEOUT_US 250000u
#define L2CAP_RTX_FIRST_US 10000000u
#define L2CAP_RTX_RETRY_US 20000000u
#define L2CAP_ERTX_US 60000000u
#define L2CAP_CONFIG_TIMEOUT_US 120000000u
#define L2CAP_HCI_REASON_IDLE 0x13

// Kinds of the transmission in progress.
#define L2CAP_TX_DATA 1
#define L2CAP_TX_REQUEST 2
#define L2CAP_TX_SIGNAL 3

struct L2capLink;

struct L2capSignal {
    L2capSignal *next;
    uint8_t code;
    uint8_t identifier;
    uint8_t *packet; // code, identifier, length, data
    uint16_t length;
    TimerId timer;
    uint16_t cid; // channel it belongs to, 0 none
    uint8_t rtxLeft;
    uint8_t ertxLeft;
    uint16_t requester; // echo and information requests
};

struct L2capChannel {
    L2capChannel *next;
    L2capLink *link;
    uint16_t localCid;
    uint16_t remoteCid;
    uint16_t inMtu;
    uint16_t outMtu;
    uint16_t flushTimeout; // slots of 0.625 ms, 0 none
    L2capFlowSpec *flow;   // the peer's, null default
    uint8_t peerIdentifier;
    uint8_t ourConfigDone;
    uint8_t peerConfigDone;
    TimerId configTimer;
    L2capSignal *signals;
    MsgBlock *pendingWrite;
    uint16_t pendingLength;
    uint8_t writing; // the pending write is being transmitted
    uint8_t state;
    uint16_t owner;
    uint16_t dataQueue;
    uint16_t psm;
    uint16_t remotePsm;
};

struct L2capLink {
    L2capChannel *channels;
    L2capLink *next;
    uint16_t handle;
    uint8_t state;
    BdAddr addr;
    uint16_t maxAclLength;
    uint16_t packetTypes;
    uint16_t credits;
    uint16_t quota;
    uint16_t inFlight;
    uint8_t shared; // counted among the connected links
    uint8_t nextIdentifier;
    L2capSignal *pending;
    L2capSignal *outstanding;
    MsgBlock *tx;
    uint16_t txLength;
    uint16_t txSent;
    uint16_t txCid;
    uint16_t txPsm;
    uint8_t txKind;
    uint8_t txStarted; // first fragment (with the header) sent
    uint16_t txChannel; // local CID of the channel whose data or command is sent
    uint16_t lastServed; // local CID whose data went last
    uint8_t completedToReport;
    uint8_t received;
    TimerId idleTimer;
};

struct L2capPsmReg {
    L2capPsmReg *next;
    uint16_t psm;
    uint16_t queue;
    uint8_t flag;
};

struct L2capAclPool {
    L2capLink *links;
    uint16_t maxAclLength;
    uint16_t buffers;
    uint16_t freeCredits;
    uint8_t connectedLinks;
    uint8_t hostFlow;
    uint16_t toReport;
    uint8_t confirmed;
    uint8_t flagMode;
    uint16_t nextCid;
    uint16_t pseudoHandle;
};

extern L2capAclPool l2capPool;
extern L2capPsmReg *l2capRegistrations;

// ---- records ----------------------------------------------------------------

void l2capResetState();
void l2capResetChannels();
void l2capFreeLinksOnly();
void l2capFreeAll();
L2capLink *l2capFindLinkByAddr(const BdAddr *addr);
L2capLink *l2capFindLinkByHandle(uint16_t handle);
L2capLink *l2capFindGroupLink();
L2capLink *l2capLinkNew(const BdAddr *addr, uint16_t packetTypes);
L2capLink *l2capGroupLinkNew();
void l2capLinkFree(L2capLink *link);
L2capChannel *l2capFindChannel(uint16_t localCid);
L2capChannel *l2capLinkChannelByLocal(L2capLink *link, uint16_t localCid);
L2capChannel *l2capLinkChannelByRemote(L2capLink *link, uint16_t remoteCid);
L2capChannel *l2capChannelNew(L2capLink *link, uint16_t owner, uint16_t psm);
// Unlinks and frees the record only; the channel machine's ending does the rest.
void l2capChannelFree(L2capChannel *ch);
L2capPsmReg *l2capFindRegistration(uint16_t psm);
uint16_t l2capPsmQueue(uint16_t psm);
// A command of `length` bytes of data after the 4-byte command header.
L2capSignal *l2capSignalNew(uint8_t code, uint8_t identifier, uint16_t dataLength);
void l2capSignalFree(L2capSignal *sig);
// No channel, nothing pending, nothing outstanding; `going` is a channel
// about to be freed that may still be the only one.
int l2capLinkIdle(const L2capLink *link, const L2capChannel *going);
int l2capLinkCanSend(const L2capLink *link);

// ---- buffers and host flow ----------------------------------------------------

void l2capLinkShareAdd(L2capLink *link);
void l2capLinkShareRemove(L2capLink *link);
uint16_t l2capTakeCredits(uint16_t wanted);
void l2capCompletedPackets(uint16_t handle, uint16_t count);
// A received packet was passed up or processed.
void l2capPacketDelivered(L2capLink *link);
void l2capHostFlowSet(uint8_t on);

// ---- upstream -------------------------------------------------------------------

// Posts with CLASS_L2CAP, or frees when queue is 0xFFFF.
void l2capPostUp(uint16_t queue, void *prim);
void l2capSendRegisterCfm(uint16_t queue, uint16_t psm);
void l2capSendConnectInd(L2capChannel *ch, uint16_t identifier);
void l2capSendConnectCfm(uint16_t queue, const BdAddr *addr, uint16_t cid, uint16_t psm, uint16_t result);
void l2capSendConfigInd(L2capChannel *ch, uint8_t identifier, const uint8_t *options, uint16_t length, uint8_t more);
void l2capSendConfigCfm(L2capChannel *ch, uint16_t result, uint16_t flags, uint8_t more);
void l2capSendDataWriteCfm(uint16_t queue, uint16_t cid, uint16_t length, uint16_t result);
void l2capSendDataReadInd(uint16_t queue, uint16_t cid, uint16_t psm, MsgBlock *data, uint16_t length, uint16_t dropped);
void l2capSendDisconnectInd(L2capChannel *ch, uint16_t identifier);
void l2capSendDisconnectCfm(L2capChannel *ch, uint16_t result);
void l2capSendTimeoutInd(uint16_t queue, uint16_t cid);
void l2capSendPingCfm(uint16_t queue, const uint8_t *data, uint16_t length, uint16_t result);
void l2capSendGetInfoCfm(uint16_t queue, uint16_t result, const uint8_t *data, uint16_t length);
void l2capSendGroupOpenCfm(uint16_t queue, uint16_t cid, uint16_t psm, uint16_t result);
void l2capSendGroupCloseCfm(uint16_t queue, uint16_t psm, uint16_t result);
void l2capSendPsmFlagCfm(uint16_t queue, uint16_t result);
void l2capSendRouteDataCfm(uint16_t queue, uint16_t cid, uint16_t mtu, uint16_t result);
void l2capSendRestoreDataCfm(uint16_t queue, uint16_t cid, uint16_t result);
void l2capSendChannelGoneInd(uint16_t queue, uint16_t cid);

// ---- downstream to the device manager -------------------------------------------

void l2capSendAclRegister();
void l2capSendSmListener();
void l2capSendAclOpenReq(const L2capLink *link, uint16_t psm);
void l2capSendAclCloseReq(uint16_t handle, uint8_t reason);
void l2capSendPacketTypeReq(uint16_t handle, uint16_t packetTypes);
void l2capSendAccessReq(const L2capChannel *ch, uint8_t incoming);

// Frees a pending data write (flat buffer when length is nonzero, else chain).
void l2capFreeDataWrite(void *data, uint16_t length);
// Test seam: where ACL fragments go (hciSendAclData by default).
typedef int (*L2capAclSender)(uint16_t handleWord, uint16_t length, MsgBlock *chain);
void l2capSetAclSender(L2capAclSender sender);
int l2capAclSend(uint16_t handleWord, uint16_t length, MsgBlock *chain);
