// Signalling commands on CID 1: building and sending the commands of
// channels and of the link, their retransmission timers, and taking apart
// what the peer sends.
#pragma once

#include <cstdint>

#include "stack/l2cap/l2cap_core.h"
#include "stack/l2cap/l2cap_link.h"

enum : uint8_t {
    L2CAP_CODE_REJECT = 0x01,
    L2CAP_CODE_CONNECT_REQ = 0x02,
    L2CAP_CODE_CONNECT_RSP = 0x03,
    L2CAP_CODE_CONFIG_REQ = 0x04,
    L2CAP_CODE_CONFIG_RSP = 0x05,
    L2CAP_CODE_DISCONNECT_REQ = 0x06,
    L2CAP_CODE_DISCONNECT_RSP = 0x07,
    L2CAP_CODE_ECHO_REQ = 0x08,
    L2CAP_CODE_ECHO_RSP = 0x09,
    L2CAP_CODE_INFO_REQ = 0x0A,
    L2CAP_CODE_INFO_RSP = 0x0B,
};

#define L2CAP_REJECT_NOT_UNDERSTOOD 0x0000
#define L2CAP_REJECT_MTU_EXCEEDED 0x0001
#define L2CAP_REJECT_INVALID_CID 0x0002
#define L2CAP_INFO_CONNECTIONLESS_MTU 0x0001
#define L2CAP_INFO_EXTENDED_FEATURES 0x0002
#define L2CAP_INFO_IDENTIFICATION 0x4CBA
#define L2CAP_INFO_IDENTIFICATION_VALUE 0x48555801u
#define L2CAP_STATUS_AUTHORISATION_PENDING 0x0002

// Starts the RTX timer of a request just put on the outstanding list.
void l2capSignalStartRtx(L2capLink *link, L2capSignal *sig);
// Takes the outstanding request with this code and identifier off the list
// (its timer stopped); null when there is none.
L2capSignal *l2capTakeOutstanding(L2capLink *link, uint8_t code, uint8_t identifier);

void l2capSendConnectReqSignal(L2capChannel *ch);
void l2capSendConnectRsp(L2capLink *link, uint16_t cid, uint8_t identifier, uint16_t destinationCid,
                         uint16_t sourceCid, uint16_t result, uint16_t status);
void l2capSendConfigReqSignal(L2capChannel *ch, const L2caConfigReq *req);
void l2capSendConfigRsp(L2capChannel *ch, uint8_t identifier, uint16_t flags, uint16_t result, const uint8_t *options,
                        uint16_t length);
void l2capSendDisconnectReqSignal(L2capChannel *ch);
void l2capSendDisconnectRsp(L2capChannel *ch, uint8_t identifier);
void l2capSendReject(L2capLink *link, uint8_t identifier, uint16_t reason, const uint8_t *data, uint16_t length);

// A peer's connection request on a connected link.
void l2capPeerConnectRequest(L2capLink *link, const L2capPeerConnect *req);
// A whole received signalling packet, basic header included (owned).
void l2capSignalPacketIn(L2capLink *link, MsgBlock *chain);

// The 60 s timer of a connection request answered "pending".
void l2capSignalStartErtx(L2capLink *link, L2capSignal *sig);
// Milliseconds of a configuration request to baseband slots.
uint16_t l2capFlushSlots(uint16_t ms);
