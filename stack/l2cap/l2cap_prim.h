// L2CAP primitives (CLASS_L2CAP): type numbers and layouts of the requests
// going down through the router to L2CAP and of the answers and indications
// coming up. Every primitive begins with its type; upstream ones carry the
// receiver's QueueId next, written by the router. Data pointers own their
// buffers, which pass to the receiver with the message.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

enum : PrimType {
    L2CA_REGISTER_REQ = 1,
    L2CA_REGISTER_CFM = 2,
    L2CA_CONNECT_REQ = 3,
    L2CA_CONNECT_RES = 4,
    L2CA_CONNECT_IND = 5,
    L2CA_CONNECT_CFM = 6,
    L2CA_CONFIG_REQ = 7,
    L2CA_CONFIG_RES = 8,
    L2CA_CONFIG_IND = 9,
    L2CA_CONFIG_CFM = 10,
    L2CA_DATAWRITE_REQ = 11,
    L2CA_DATAWRITE_CFM = 12,
    L2CA_DATAREAD_IND = 13,
    L2CA_DISCONNECT_REQ = 14,
    L2CA_DISCONNECT_RES = 15,
    L2CA_DISCONNECT_IND = 16,
    L2CA_DISCONNECT_CFM = 17,
    L2CA_TIMEOUT_IND = 18,
    L2CA_PING_REQ = 20,
    L2CA_PING_CFM = 21,
    L2CA_GETINFO_REQ = 22,
    L2CA_GETINFO_CFM = 23,
    L2CA_GROUP_OPEN_REQ = 24,
    L2CA_GROUP_OPEN_CFM = 25,
    L2CA_GROUP_CLOSE_REQ = 26,
    L2CA_GROUP_CLOSE_CFM = 27,
    L2CA_PSM_FLAG_SET_REQ = 28,
    L2CA_PSM_FLAG_CFM = 29,
    L2CA_PSM_FLAG_CLEAR_REQ = 30,
    // L2CAP answers a clear with L2CA_PSM_FLAG_CFM; this one is still routed
    // and taken as a flag answer should it come.
    L2CA_PSM_FLAG_CLEAR_CFM = 31,
    L2CA_ROUTE_DATA_REQ = 33,
    L2CA_ROUTE_DATA_CFM = 34,
    L2CA_RESTORE_DATA_REQ = 35,
    L2CA_RESTORE_DATA_CFM = 36,
    L2CA_CHANNEL_GONE_IND = 37,
    L2CA_MULTI_DATAWRITE_REQ = 38,
};

// Results L2CAP gives itself, next to the peer's.
#define L2CA_RESULT_SUCCESS 0x0000
#define L2CA_RESULT_PENDING 0x0001
#define L2CA_RESULT_PSM_UNKNOWN 0x0002
#define L2CA_RESULT_SECURITY_BLOCK 0x0003
#define L2CA_RESULT_NOT_READY 0xDDDD
#define L2CA_RESULT_LINK_LOST 0xDDDE
#define L2CA_RESULT_ACCESS_KEY_MISSING 0xDDDF
#define L2CA_RESULT_TIMEOUT 0xEEEE
#define L2CA_RESULT_WRITE_REFUSED 0xAAAA
// An echo request that went unanswered after its retransmission.
#define L2CA_RESULT_NO_ANSWER 0x0001

// Option flags of configuration requests and confirmations.
#define L2CA_OPT_MTU 0x0001
#define L2CA_OPT_FLUSH 0x0002
#define L2CA_OPT_FLOW 0x0004

#define L2CA_DEFAULT_MTU 672
#define L2CA_PACKET_TYPES_DEFAULT 0xCC18
#define L2CA_MULTI_CIDS 7

struct L2capFlowSpec {
    uint8_t serviceType;
    uint32_t tokenRate;
    uint32_t tokenBucket;
    uint32_t peakBandwidth;
    uint32_t latency;
    uint32_t delayVariation;
};

// ---- downward ----------------------------------------------------------------

struct L2caRegisterReq { PrimType type; uint16_t psm; uint16_t queue; };
struct L2caConnectReq { PrimType type; uint16_t psm; BdAddr addr; uint16_t remotePsm; uint16_t packetTypes; };
struct L2caConnectRes { PrimType type; uint16_t identifier; uint16_t cid; uint16_t response; };
struct L2caConfigReq {
    PrimType type;
    uint16_t cid;
    uint16_t options;
    uint16_t mtu;
    L2capFlowSpec flow;
    uint16_t flushTimeout; // milliseconds, 0xFFFF infinite
    uint8_t more;
};
struct L2caConfigRes {
    PrimType type;
    uint16_t cid;
    uint16_t identifier;
    uint16_t optionsLength;
    uint8_t *options; // as on air, owned
    uint16_t result;
    uint8_t more;
};
// length 0: data is a MsgBlock chain; otherwise a flat buffer of that length.
struct L2caDataWriteReq { PrimType type; uint16_t cid; uint16_t length; void *data; };
struct L2caDisconnectReq { PrimType type; uint16_t cid; };
struct L2caDisconnectRes { PrimType type; uint16_t identifier; uint16_t cid; };
struct L2caPingReq { PrimType type; uint16_t queue; BdAddr addr; uint8_t *data; uint16_t length; uint16_t psm; };
struct L2caGetInfoReq { PrimType type; uint16_t queue; BdAddr addr; uint16_t infoType; uint16_t psm; };
struct L2caGroupOpenReq { PrimType type; uint16_t psm; };
struct L2caGroupCloseReq { PrimType type; uint16_t cid; uint16_t psm; };
struct L2caPsmFlagReq { PrimType type; uint16_t psm; uint16_t queue; }; // set (28) and clear (30)
struct L2caRouteDataReq { PrimType type; uint16_t queue; uint16_t cid; };
struct L2caRestoreDataReq { PrimType type; uint16_t queue; uint16_t cid; };
struct L2caMultiDataWriteReq { PrimType type; uint16_t cids[L2CA_MULTI_CIDS]; uint16_t length; void *data; };

// ---- upward ------------------------------------------------------------------

struct L2caRegisterCfm { PrimType type; uint16_t queue; uint16_t psm; };
struct L2caConnectInd { PrimType type; uint16_t queue; uint16_t identifier; BdAddr addr; uint16_t cid; uint16_t psm; };
struct L2caConnectCfm { PrimType type; uint16_t queue; BdAddr addr; uint16_t cid; uint16_t psm; uint16_t result; };
struct L2caConfigInd {
    PrimType type;
    uint16_t queue;
    uint16_t cid;
    uint8_t identifier;
    uint16_t optionsLength;
    uint8_t *options; // owned, null when the length is 0
    uint8_t more;
};
struct L2caConfigCfm {
    PrimType type;
    uint16_t queue;
    uint16_t cid;
    uint16_t result;
    uint16_t options;
    uint16_t inMtu;
    L2capFlowSpec flow;
    uint16_t flushTimeout; // milliseconds, 0xFFFF none
    uint8_t more;
};
struct L2caDataWriteCfm { PrimType type; uint16_t queue; uint16_t cid; uint16_t length; uint16_t result; };
// length 0 with dropped 1: a packet for the channel was dropped.
struct L2caDataReadInd { PrimType type; uint16_t queue; uint16_t cid; uint16_t psm; uint16_t length; void *data; uint16_t dropped; };
struct L2caDisconnectInd { PrimType type; uint16_t queue; uint16_t identifier; uint16_t cid; };
struct L2caDisconnectCfm { PrimType type; uint16_t queue; uint16_t cid; uint16_t result; };
struct L2caTimeoutInd { PrimType type; uint16_t queue; uint16_t cid; };
struct L2caPingCfm { PrimType type; uint16_t queue; uint8_t *data; uint16_t length; uint16_t result; };
struct L2caGetInfoCfm { PrimType type; uint16_t queue; uint16_t result; uint8_t *data; uint16_t length; };
struct L2caGroupOpenCfm { PrimType type; uint16_t queue; uint16_t cid; uint16_t psm; uint16_t result; };
struct L2caGroupCloseCfm { PrimType type; uint16_t queue; uint16_t psm; uint16_t result; };
struct L2caPsmFlagCfm { PrimType type; uint16_t queue; uint16_t result; };
struct L2caRouteDataCfm { PrimType type; uint16_t queue; uint16_t cid; uint16_t mtu; uint16_t result; };
struct L2caRestoreDataCfm { PrimType type; uint16_t cid; uint16_t result; };
struct L2caChannelGoneInd { PrimType type; uint16_t cid; };

// Upstream primitives that carry a CID right after their QueueId.
struct L2caCidHead { PrimType type; uint16_t queue; uint16_t cid; };
