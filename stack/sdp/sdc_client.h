// SDP client: one transaction at a time to PSM 1 of one remote device, with
// continued responses reassembled, and open searches that keep the channel
// up for a series of requests of one requester.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "stack/common/fsm.h"
#include "stack/common/msg_block.h"

enum SdcState : uint8_t {
    SDC_ST_IDLE = 0,
    SDC_ST_CONNECTING = 1,
    SDC_ST_CONFIGURING = 2,
    SDC_ST_OPEN = 3,
    SDC_ST_CONNECT_CANCELLED = 4,
    SDC_ST_DISCONNECTING = 5,
};

enum SdcEvent : uint8_t {
    SDC_EV_SEARCH = 0,
    SDC_EV_ATTRIBUTE = 1,
    SDC_EV_SEARCH_ATTRIBUTE = 2,
    SDC_EV_OPEN = 3,
    SDC_EV_CONNECT_FAILED = 4,
    SDC_EV_CONNECTED = 5,
    SDC_EV_CLOSE = 6,
    SDC_EV_TERMINATE = 7,
    SDC_EV_CONFIG_FAILED = 8,
    SDC_EV_CONFIG_OK = 9,
    SDC_EV_CONFIG_IND = 10,
    SDC_EV_CONFIGURED = 11,
    SDC_EV_DISCONNECT_IND = 12,
    SDC_EV_DISCONNECT_CFM = 13,
    SDC_EV_WRITE_OK = 14,
    SDC_EV_WRITE_FAILED = 15,
    SDC_EV_RESPONSE = 16,
    SDC_EV_DONE = 17,
    SDC_EV_DONE_OPEN = 18,
};

enum SdcResult : uint16_t {
    SDC_OK = 0,
    SDC_OPEN_REFUSED = 1,
    SDC_OPEN_FAILED = 2,
    SDC_OPEN_ALREADY = 3,
    SDC_OPEN_LINK_LOST = 5,          // 5-9: open search, by L2CAP result
    SDC_ERROR_RESPONSE = 16,
    SDC_NOTHING_FOUND = 17,
    SDC_CHANNEL_LOST = 18,
    SDC_CONNECT_FAILED = 19,
    SDC_CONFIG_FAILED = 20,
    SDC_INVALID_PARAMETERS = 21,
    SDC_WRITE_FAILED = 22,
    SDC_BUSY = 23,
    SDC_UNEXPECTED_PDU = 24,
    SDC_RESPONSE_TOO_LONG = 25,
    SDC_TIMEOUT = 26,
    SDC_PDU_TOO_LARGE = 27,
    SDC_TERMINATED = 29,
    SDC_CONNECT_LINK_LOST = 30,      // 30-34: by L2CAP result
};

enum {
    SDC_MAX_CONTINUATION = 16,
    SDC_RESPONSE_TIMEOUT_US = 30000000,
    // Everything received for one request: a confirm's lengths are 16 bits.
    SDC_MAX_RECEIVED = 0xFFFF,
    // Bit 2 of the device manager's configuration flags: detailed connect results.
    SDC_DM_DETAILED_RESULTS = 0x04,
};

struct SdcClient {
    BdAddr addr;
    uint16_t cid;
    uint8_t *pendingPdu;
    uint16_t pendingLength;
    uint8_t writeBusy;
    uint8_t state;
    uint16_t inMtu;
    uint16_t outMtu;
    uint8_t closeRequested;
    uint8_t openMode;
    uint8_t openCount;
    uint8_t localConfigDone;
    uint8_t peerConfigDone;
    QueueId requester;
    uint16_t transactionId;
    // The request part, zeroed after every transaction.
    uint8_t request;            // 0, or the request's PDU ID 2, 4, 6
    uint16_t patternLength;
    uint8_t *pattern;
    uint16_t attrListLength;
    uint8_t *attrList;
    uint32_t handle;
    // 32 bits: four times a record count does not fit 16.
    uint32_t maxSent;
    uint32_t requestedMax;
    uint16_t fragments;
    uint32_t received;
    MsgBlock *chain;
    uint32_t expectedTotal;
    uint16_t errorCode;
    uint16_t result;
    uint8_t done;               // the request has ended with `result`
    TimerId responseTimer;
    uint8_t fixedBytes;
    uint8_t continuationLength;
    uint8_t continuation[SDC_MAX_CONTINUATION];
};

extern SdcClient sdcClient;

// Task start: inMtu 48, state idle.
void sdcClientInit();
// Task end: every buffer the client holds is freed.
void sdcClientFree();

// A CLASS_SDP request of the client's (types 1, 3, 5, 7, 8, 10, 11). The
// primitive stays the caller's; its buffers are kept or freed here.
void sdcHandleRequest(void *prim);
// CLASS_L2CAP primitives of the client's channel. Data reads come flat.
void sdcHandleConnectCfm(void *prim);
void sdcHandleL2cap(void *prim);
bool sdcOwnsCid(uint16_t cid);

// Argument of the request events: the primitive, and whether an action
// took it (an untaken request is answered busy).
struct SdcRequestContext {
    void *prim;
    uint8_t taken;
};

// Feeds the client machine.
int sdcClientEvent(uint8_t event, void *arg);

// Step parts shared by the machine's actions (sdc_request.cpp, sdc_response.cpp).
// Builds the stored request's PDU and writes it (or keeps it pending);
// false when it would exceed either MTU (result 27 set, request ended).
bool sdcSendRequestPdu();
// Takes one response PDU (flat, ownership passes); returns the follow-up
// event (done, done-open or none).
uint16_t sdcTakeResponse(uint8_t *pdu, uint16_t length);
// Delivers what the request has so far; `ended` once it is over.
void sdcDeliver(bool ended);
// Ends the request: the result is kept and `done` set.
void sdcEndRequest(uint16_t result);
void sdcResetRequest();
// Keeps a request's address, requester, buffers and maximum.
void sdcStoreRequest(void *prim);
void sdcConnect();
// Writes a request PDU now (with the response timer) or keeps it pending.
void sdcWritePdu(uint8_t *pdu, uint16_t length);
// After a confirmed write: the pending PDU goes, else the write is idle.
void sdcWritePending();
void sdcClearChannel();
uint16_t sdcDoneEvent();
