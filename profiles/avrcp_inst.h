// The AVRCP manager's instance and the routines its handler files share.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "profiles/avctp_frame.h"
#include "profiles/avrcp_prim.h"
#include "profiles/cmn_sdc_search.h"
#include "profiles/msg_save_queue.h"

// Holds the state that the manager's handlers share. One AvrcpInstance heads a linked list of
// AvrcpConnection entries, each with its own outgoing packet queue and incoming partial frame.
// Request handlers read their message from the instance's current pointer, while routines working
// on a single link also receive the connection. The search object belongs to the instance and is
// shared by its connections, so each connection records its own search progress.
enum : uint8_t {
    AVRCP_ST_READY = 0,
    AVRCP_ST_BUSY = 1,
    AVRCP_ST_NO_RECORD = 2,
};
// What waits for the end of an accept withdrawal (3 and 4: the withdrawal
// failed and the next accept confirm completes it).
enum : uint8_t {
    AVRCP_WAIT_NONE = 0,
    AVRCP_WAIT_CONNECT = 1,
    AVRCP_WAIT_DEACTIVATE = 2,
    AVRCP_WAIT_CONNECT_AFTER_ACCEPT = 3,
    AVRCP_WAIT_DEACTIVATE_AFTER_ACCEPT = 4,
};
enum : uint8_t {
    AVRCP_ACCEPTING = 1,
    AVRCP_NOT_ACCEPTING = 2,
};
// Frames are sent and record searches started only in the connected state; avrcpFrameReq drops
// requests in the others.
enum : uint8_t {
    AVRCP_CONN_CONNECTED = 1,
    AVRCP_CONN_CONNECTING = 2,
    AVRCP_CONN_DISCONNECTING = 3,
    AVRCP_CONN_CANCELLED = 4,
};
// A search moves from waiting to running to done. Zero matches none of these, so such a connection
// is not picked by avrcpNextSearch.
enum : uint8_t {
    AVRCP_SEARCH_RUNNING = 1,
    AVRCP_SEARCH_DONE = 2,
    AVRCP_SEARCH_WAITING = 3,
};

constexpr uint16_t AVRCP_MTU = 672;
constexpr uint8_t AVRCP_CONNECTION_LIMIT = 1;
constexpr uint8_t AVRCP_RECORD_RETRIES = 100;
constexpr uint32_t AVRCP_COD_TARGET = 0x80000;
constexpr uint8_t AVRCP_SNIFF_MODE = 2;
constexpr uint8_t AVRCP_PARK_MODE = 3;

// A queued outgoing packet. The node owns data until avrcpDataCfm passes it on or
// avrcpFreeConnectionData frees it.
struct AvrcpPacket {
    AvrcpPacket *next;
    uint16_t length;
    uint8_t *data;
};

struct AvrcpConnection {
    AvrcpConnection *next;
    BdAddr addr;
    // Channel id placed in each data request to the connection manager; application requests name
    // the link by connectionId instead.
    uint16_t cid;
    uint16_t psm;
    uint8_t connectionId;
    // Limit handed to avctpSplitFrame when a piece is cut into packets.
    uint16_t mtu;
    uint8_t state;
    uint8_t searchState;
    uint8_t incoming;
    // First packet to leave. Head and tail are both null when the queue is empty, and packets join
    // at the tail to keep frame order.
    AvrcpPacket *queueHead;
    AvrcpPacket *queueTail;
    // Keeps the start of a frame between calls of avrcpDataInd; being per connection, it keeps
    // bytes from different links apart.
    AvctpPartial partial;
    // Set when a confirm finds nothing queued, cleared when a packet is sent directly.
    uint8_t maySend;
};

struct AvrcpInstance {
    uint16_t appQueue;
    uint8_t state;
    uint8_t action;
    uint8_t acceptState;
    // Records whether the search object was active right after avrcpNextSearch started it.
    uint8_t searchRunning;
    MsgSaveQueue saved;
    // Untyped because each handler casts it to its own request type, as avrcpFrameReq does with
    // AvrcpFrameReq.
    void *current;
    uint8_t saveCurrent; // the handler keeps the current message
    uint8_t restore;
    uint8_t connectionCount;
    uint8_t connectionLimit;
    uint8_t activationCount;
    uint16_t statusQueue;
    uint32_t controllerHandle;
    uint32_t targetHandle;
    uint16_t recordLength;
    uint8_t *record;
    uint16_t recordClass;
    uint8_t retryCount;
    // Its state must be zero before avrcpNextSearch will start another search.
    CmnSdcSearch *search;
    AvrcpConnection *connections;
    uint16_t incomingSecurity;
    uint16_t outgoingSecurity;
};

// Posting.
void avrcpToCm(void *req);
void avrcpToApp(AvrcpInstance *inst, void *msg);
// AV/C indications and confirmations: the status queue when set.
void avrcpToStatusOrApp(AvrcpInstance *inst, void *msg);
void avrcpSendStatusInd(AvrcpInstance *inst, uint8_t connected, uint8_t connectionId);
void avrcpSendConnectCfm(AvrcpInstance *inst, uint8_t result, const BdAddr &addr, uint16_t mtu,
                         uint8_t connectionId);
void avrcpSendResultCfm(uint16_t queue, PrimType type, uint8_t result);
void avrcpRestoreSaved(AvrcpInstance *inst);

// Connections.
AvrcpConnection *avrcpFindByAddr(AvrcpInstance *inst, const BdAddr &addr);
AvrcpConnection *avrcpFindByCid(AvrcpInstance *inst, uint16_t cid);
// Callers must handle null, as avrcpFrameReq does by ignoring the request.
AvrcpConnection *avrcpFindById(AvrcpInstance *inst, uint8_t connectionId);
AvrcpConnection *avrcpAddConnection(AvrcpInstance *inst, const BdAddr &addr, uint8_t state);
void avrcpRemoveConnection(AvrcpInstance *inst, AvrcpConnection *c);
bool avrcpHasRecord(const AvrcpInstance *inst);
// Arms the accept when not accepting, activated and below the limit.
void avrcpArmAccept(AvrcpInstance *inst);
void avrcpPostAccept(AvrcpInstance *inst);
void avrcpPostConnect(AvrcpInstance *inst, AvrcpConnection *c);
// A connection is up: the three messages and the next search.
void avrcpConnectionUp(AvrcpInstance *inst, AvrcpConnection *c);

// Remote records.
void avrcpNextSearch(AvrcpInstance *inst);
// Does nothing unless this connection's own search is running; afterwards it is marked done, so a
// late result is discarded.
void avrcpCancelSearch(AvrcpInstance *inst, AvrcpConnection *c);
// The owner must be the AvrcpInstance. The result list is freed here on success and failure alike.
void avrcpSearchResult(void *owner, CmnSdrList results, const BdAddr *addr, uint16_t code, uint16_t supplier,
                       uint16_t code2);

// Frames.
void avrcpSendAvcFrame(AvrcpInstance *inst, AvrcpConnection *c, const uint8_t *frame, uint16_t length,
                       bool vendor);
// Call once per data confirm: it sends one queued packet or restores the right to send directly.
void avrcpDataCfm(AvrcpInstance *inst, AvrcpConnection *c);
void avrcpDataInd(AvrcpInstance *inst, AvrcpConnection *c, const uint8_t *data, uint16_t length);
// Call before releasing a connection, or its queued packets and partial frame are lost.
void avrcpFreeConnectionData(AvrcpConnection *c);

// Request handlers (the current message in inst->current).
void avrcpRegisterRecordReq(AvrcpInstance *inst);
void avrcpRegisterBusy(AvrcpInstance *inst);
void avrcpSdsRegisterCfm(AvrcpInstance *inst, const void *msg);
void avrcpSdsUnregisterCfm(AvrcpInstance *inst, const void *msg);
void avrcpActivateReq(AvrcpInstance *inst);
void avrcpActivateNoRecord(AvrcpInstance *inst);
void avrcpDeactivateReq(AvrcpInstance *inst);
void avrcpConnectReqIdle(AvrcpInstance *inst);
void avrcpConnectNoRecord(AvrcpInstance *inst);
void avrcpConnectCancelReq(AvrcpInstance *inst);
void avrcpDisconnectReq(AvrcpInstance *inst);
void avrcpFrameReq(AvrcpInstance *inst);

// Connection-manager answers.
void avrcpCmConnectCfm(AvrcpInstance *inst, void *msg);
void avrcpCmConnectAbleCfm(AvrcpInstance *inst, void *msg);
void avrcpCmCancelConnectAbleCfm(AvrcpInstance *inst, void *msg);
void avrcpCmDisconnectInd(AvrcpInstance *inst, void *msg);
