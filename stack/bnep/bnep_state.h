// The BNEP task's state: the local settings, the agreed roles, the
// connection list and the listener slots. One instance, made by the task's
// init; everything runs on the scheduler thread.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/bnep/bnep_prim.h"

#define BNEP_PSM 15
#define BNEP_MTU 1691
#define BNEP_LISTENERS 5
// Frames a connection holds while its one write is outstanding.
#define BNEP_SEND_QUEUE_MAX 7
#define BNEP_SETUP_RETRY_US 10000000u
#define BNEP_SETUP_WAIT_US 30000000u
#define BNEP_SETUP_REQUESTS 3

// Connection state and progress flags.
#define BNEP_ST_MASK 0x0007
#define BNEP_ST_CONFIG 1
#define BNEP_ST_SETUP 2
#define BNEP_ST_CONNECTED 3
#define BNEP_S_SWITCH_FAILED 0x0008
#define BNEP_S_WRITING 0x0010
#define BNEP_S_OUTGOING 0x0020
#define BNEP_S_ONE_DIRECTION 0x0040
#define BNEP_S_MTU_OK 0x0080
#define BNEP_S_CONFIG_REJECTED 0x0100
#define BNEP_S_QUIET 0x0200
#define BNEP_S_USER_DISCONNECT 0x0400
#define BNEP_S_RETRY_SHIFT 11
#define BNEP_S_RETRY_MASK 0x1800

struct BnepListener {
    uint16_t queue;
    uint16_t protocol;
    EtherAddr addr; // w[0] BNEP_LISTEN_WORD: free
};

struct BnepConn {
    BnepConn *next;
    MsgBlock *sendQueue[BNEP_SEND_QUEUE_MAX];
    uint16_t queued;
    // A flooded group frame waiting for room in the send queue.
    MsgBlock *flooding;
    uint16_t cid;
    uint16_t roleFlags;
    uint16_t state;
    EtherAddr remote;
    BdAddr peer;
    TimerId timer;
};

struct BnepData {
    uint16_t user;
    EtherAddr local;
    uint16_t flags;
    uint16_t localRole;
    uint16_t remoteRole;
    BnepConn *conns;
    BnepListener listeners[BNEP_LISTENERS];
};

// The task's instance (null outside init..deinit).
extern BnepData *bnepData;

inline uint16_t bnepState(const BnepConn *c) { return c->state & BNEP_ST_MASK; }
inline void bnepSetState(BnepConn *c, uint16_t s) { c->state = (uint16_t)((c->state & ~BNEP_ST_MASK) | s); }

// ---- records (bnep_conn_records.cpp) -----------------------------------------
BnepConn *bnepConnNew(uint16_t cid, uint16_t roleFlags, const BdAddr *peer);
BnepConn *bnepConnByCid(uint16_t cid);
BnepConn *bnepConnByAddr(const EtherAddr &addr);
bool bnepSetupInProgress();
uint16_t bnepConnectedCount();
// Stops the timer, frees queued frames and the record.
void bnepConnFree(BnepConn *c);
void bnepStartTimer(BnepConn *c, uint32_t us, TimerFn fn);
void bnepStopTimer(BnepConn *c);

// ---- upward senders (bnep_upstream.cpp) --------------------------------------
void bnepSendConnectCfm(uint16_t result);
void bnepSendConnectInd(uint16_t status, const BnepConn *c);
void bnepSendDisconnectInd(uint16_t id, uint16_t reason);
void bnepSendRoleChangeInd();
void bnepSendRolesInd();
void bnepSendLinkGoneInd();

// ---- set-up (bnep_connect.cpp, bnep_l2cap.cpp) -------------------------------
void bnepConnectReqIn(const BnepConnectReq *req);
void bnepL2capIn(void *prim);
// The connection is connected with the agreed roles: reports, role switch.
void bnepConnected(BnepConn *c);
// Sends the setup request and (re)arms the retry timer.
void bnepSendSetupRequest(BnepConn *c);
// An incoming connection waits for the peer's setup request.
void bnepSetupWait(BnepConn *c);
// Quietly disconnects the channel (no indication when it goes).
void bnepDrop(BnepConn *c);

// ---- packets (bnep_packet_rx.cpp, bnep_control.cpp, bnep_packet_tx.cpp) ------
void bnepPacketIn(BnepConn *c, MsgBlock *chain);
// Parses one control command of at most `length` bytes; returns the bytes
// it took, or 0 when the command runs past them (the packet is dropped).
uint16_t bnepControlIn(BnepConn *c, const uint8_t *cmd, uint16_t length);
// Queues a control packet (bytes as sent).
void bnepSendControl(BnepConn *c, const uint8_t *bytes, uint16_t length);
// Queues an Ethernet frame on a connection, compressed when its addresses
// allow. Takes the payload chain; false (and the chain freed) when full. A
// flooded frame (`flood`) finding the queue full waits for room instead,
// unless another one waits already.
bool bnepSendFrame(BnepConn *c, uint16_t protocol, const EtherAddr &dst, const EtherAddr &src, MsgBlock *payload,
                   bool flood = false);
// The outstanding write completed: the next queued packet goes.
void bnepWriteDone(BnepConn *c);

// ---- frames (bnep_frames.cpp) --------------------------------------------------
struct BnepFrame {
    uint16_t protocol;     // as in the packet (0x8100 for a tagged frame)
    uint16_t realProtocol; // behind the 802.1Q tag, else as protocol
    uint16_t tagLength;    // 4 for a tagged frame: the tag opens the payload
    EtherAddr dst;
    EtherAddr src;
    MsgBlock *payload;
};
void bnepFrameIn(BnepConn *from, BnepFrame *f);
void bnepDataReqIn(BnepDataReq *req);
void bnepMulticastDataReqIn(BnepDataReq *req);
void bnepListenerDataReqIn(BnepListenerDataReq *req);
void bnepListenerAdd(const BnepListenerReq *req);
void bnepListenerRemove(const BnepListenerReq *req);

// ---- roles (bnep_roles.cpp) --------------------------------------------------
// Role flag bits of a role UUID, 0 for a UUID that is not a PAN role.
uint16_t bnepRemoteRoleBit(uint16_t uuid);
uint16_t bnepLocalRoleBit(uint16_t uuid);
// The role UUID of the one remote or local role the flags allow first
// (NAP, GN, then PANU).
uint16_t bnepRemoteRoleOf(uint16_t flags);
uint16_t bnepLocalRoleOf(uint16_t flags);
