// SDP server: the local service records and the answers to a remote
// device's ServiceSearch, ServiceAttribute and ServiceSearchAttribute
// requests, with continuation. sdsAnswerPdu is the whole request/response
// path of one connection; the channel handling feeds it the request bytes.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

enum {
    SDS_ERR_INVALID_HANDLE = 2,
    SDS_ERR_INVALID_SYNTAX = 3,
    SDS_ERR_INVALID_PDU_SIZE = 4,
    SDS_ERR_INVALID_CONTINUATION = 5,
};

enum {
    SDS_FIRST_HANDLE = 0x00010000u,
    SDS_DEFAULT_MTU = 48,        // also the smallest MTU a peer may configure
    SDS_DEFAULT_OUT_MTU = 672,
};

enum SdsResult : uint16_t { SDS_RESULT_OK = 0, SDS_RESULT_REFUSED = 1 };

struct SdsHandleNode {
    uint32_t handle;
    SdsHandleNode *next;
};

struct SdsAttrNode {
    const uint8_t *bytes;       // attribute ID element and value
    uint16_t length;
    SdsAttrNode *next;
    uint16_t headerBytes;       // 0, 3 (first of a record), 6 (first of a search-attribute response)
    uint16_t recordListLength;  // on the first node of a record
    uint32_t handle;
    uint16_t sent;
    uint16_t headerSent;
    uint16_t toSend;
    uint16_t left;
    uint8_t ownsBytes;          // a private copy (the server's own record)
};

struct SdsConnection {
    SdsConnection *next;
    SdsConnection *prev;
    BdAddr addr;
    uint16_t cid;
    uint8_t state;
    uint16_t inMtu;
    uint16_t outMtu;
    uint16_t transactionId;
    // Matched handles of a search.
    SdsHandleNode *handles;
    SdsHandleNode *handlesLast;
    uint16_t handleTotal;
    uint16_t handlesLeft;
    SdsHandleNode *nextHandle;
    uint16_t budget;
    // Collected attributes of an attribute or search-attribute request.
    SdsAttrNode *attrs;
    SdsAttrNode *attrsLast;
    uint16_t attrCount;
    uint16_t attrsInResponse;
    uint16_t attrBytesTotal;
    uint16_t attrBytesLeft;
    SdsAttrNode *nextAttr;
    uint16_t headerTotal;
    uint16_t headerLeft;
    uint16_t peerErrorCode;
    uint8_t errorFlag;
    uint16_t errorCode;
    uint8_t localConfigDone;
    uint8_t peerConfigDone;
    uint8_t continuationPending;
    uint8_t pendingPduId;       // request PDU ID whose rest waits
    uint8_t releaseRequested;   // the peer's ErrorResponse ends the channel
    // A response waiting for the previous write's confirm.
    uint8_t *waitingRsp;
    uint16_t waitingRspLength;
    uint8_t writeBusy;
    uint8_t ownConfigSent;
};

// States of the registry and of each connection, one machine.
enum SdsState : uint8_t {
    SDS_ST_IDLE = 0,
    SDS_ST_UPDATING = 1,
    SDS_ST_CONFIGURING = 2,
    SDS_ST_OPEN = 3,
};

enum SdsEvent : uint8_t {
    SDS_EV_REGISTER = 0,
    SDS_EV_UNREGISTER = 1,
    SDS_EV_CONNECT_IND = 2,
    SDS_EV_REGISTERED = 3,
    SDS_EV_REGISTER_FAILED = 4,
    SDS_EV_UNREGISTERED = 5,
    SDS_EV_UNREGISTER_FAILED = 6,
    SDS_EV_DISCONNECTED = 7,
    SDS_EV_CONFIG_IND = 8,
    SDS_EV_CONFIG_FAILED = 9,
    SDS_EV_CONFIG_OK = 10,
    SDS_EV_CONFIGURED = 11,
    SDS_EV_WRITE_OK = 12,
    SDS_EV_WRITE_FAILED = 13,
    SDS_EV_REQUEST = 14,
};

void sdpServerInit();
void sdsFreeServer();
// Stores a record (ownership of `data` passes; a refused one is freed).
// *handle is the new handle, or the one it would have had.
uint16_t sdsStoreRecord(uint8_t *data, uint16_t length, uint32_t *handle);
uint16_t sdsRemoveRecord(uint32_t handle);
uint32_t sdsDatabaseState();
// Server MTU offered by new connections; values below 48 are ignored.
void sdsSetServerMtu(uint16_t mtu);
uint16_t sdsServerMtu();

// A connection record with the server MTU as inMtu, not yet linked.
void sdsConnectionInit(SdsConnection *conn, const BdAddr *addr, uint16_t cid);
// Links a connection (sched_alloc'd; freed by sdsFreeServer) into the
// server's list, and takes it out again.
void sdsConnectionLink(SdsConnection *conn);
void sdsConnectionUnlink(SdsConnection *conn);
// Frees the connection's handle and attribute lists.
void sdsConnectionClear(SdsConnection *conn);

// Answers one request PDU: the response (sched_alloc, the caller's) and its
// length, or null when nothing is sent (the peer's ErrorResponse; then
// conn->releaseRequested is set when its code is not 0).
uint8_t *sdsAnswerPdu(SdsConnection *conn, const uint8_t *pdu, uint16_t length, uint16_t *rspLength);

// MTU answer to a peer's configuration: 0 and its MTU when at least 48,
// else 1 (unacceptable) with 48 to propose.
uint16_t sdpPeerMtuResult(uint16_t peerMtu, uint16_t *answerMtu);

// The server's side of the two tasks: registry requests (14, 16, 18) from
// sdpQueue, channel primitives from sdpL2capQueue (data reads come flat).
// The primitive stays the caller's; buffers it passes on are nulled.
void sdsHandleRequest(void *prim);
void sdsHandleConnectInd(void *prim);
void sdsHandleL2cap(SdsConnection *conn, void *prim);
SdsConnection *sdsFindConnection(uint16_t cid);
// Feeds the server machine: conn is null for the registry.
int sdsServerEvent(SdsConnection *conn, uint8_t event, void *prim);
uint8_t sdsRegistryState();

// Marks the connection being served with an SDP error (first one kept).
void sdsMarkServedError(uint16_t code);
