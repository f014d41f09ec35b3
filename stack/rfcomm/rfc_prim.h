// RFCOMM primitives (CLASS_RFCOMM): type numbers, layouts and result codes.
// Every primitive begins with its type; upward ones carry the receiver's
// QueueId next. The server channel of a DLC primitive is the local server
// channel that names the DLC on its multiplexer. Data pointers own their
// buffers, which pass to the receiver with the message.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

// The suffix gives the direction: REQ and RES go down to RFCOMM, IND and CFM come up from it. A
// receiver reads this number first and only then knows which struct to cast to, so a number and
// its layout have to change together.
enum : PrimType {
    RFC_INIT_REQ = 1,
    RFC_INIT_CFM = 2,
    RFC_REGISTER_REQ = 3,
    RFC_REGISTER_CFM = 4,
    RFC_START_REQ = 5,
    RFC_START_RES = 6,
    RFC_START_IND = 7,
    RFC_START_CFM = 8,
    RFC_START_COMPLETE_IND = 9,
    RFC_CLOSE_REQ = 10,
    RFC_CLOSE_IND = 11,
    RFC_ESTABLISH_REQ = 12,
    RFC_ESTABLISH_RES = 13,
    RFC_ESTABLISH_IND = 14,
    RFC_ESTABLISH_CFM = 15,
    RFC_RELEASE_REQ = 16,
    RFC_RELEASE_IND = 17,
    RFC_FCON_REQ = 18,
    RFC_FCON_IND = 19,
    RFC_FCON_CFM = 20,
    RFC_FCOFF_REQ = 21,
    RFC_FCOFF_IND = 22,
    RFC_FCOFF_CFM = 23,
    RFC_DATAREAD_RES = 24,
    RFC_DATAREAD_IND = 25,
    RFC_DATAWRITE_REQ = 26,
    RFC_DATAWRITE_CFM = 27,
    RFC_CONTROL_REQ = 28,
    RFC_CONTROL_IND = 29,
    RFC_LINESTATUS_REQ = 30,
    RFC_LINESTATUS_IND = 31,
    RFC_PARNEG_REQ = 32,
    RFC_PARNEG_RES = 33,
    RFC_PARNEG_IND = 34,
    RFC_PARNEG_CFM = 35,
    RFC_PORTNEG_REQ = 36,
    RFC_PORTNEG_RES = 37,
    RFC_PORTNEG_IND = 38,
    RFC_PORTNEG_CFM = 39,
    RFC_TEST_REQ = 40,
    RFC_TEST_CFM = 41,
    RFC_NSC_IND = 42,
};

// Results and reasons RFCOMM gives.
enum : uint16_t {
    // Some upward primitives carry the result in 16 bits and others, such as RfcStartCfm and
    // RfcCloseInd, in 8. The values here end at 64 and fit both; one above 255 would be cut short
    // in the narrow ones.
    RFC_SUCCESS = 0,
    RFC_PENDING = 1,
    RFC_L2CAP_NOT_READY = 5,
    RFC_L2CAP_LINK_LOST = 6,
    RFC_L2CAP_TIMEOUT = 7,
    RFC_PEER_DISCONNECTED = 8,
    RFC_MUX_LOST = 9,
    RFC_CONFIG_REFUSED_1 = 10,
    RFC_CONFIG_REFUSED_2 = 11,
    RFC_CONFIG_REFUSED_3 = 13,
    RFC_CONFIG_REFUSED_NOT_READY = 14,
    RFC_CONFIG_REFUSED_TIMEOUT = 15,
    // Frame reception gives this as the reason when a DM arrives on a DLC that is not connecting.
    RFC_DM_RECEIVED = 17,
    RFC_CROSS_CONNECTION = 18,
    RFC_NO_RESOURCES = 19,
    RFC_FLOW_MISMATCH = 20,
    RFC_DLC_EXISTS = 21,
    RFC_SECURITY_REFUSED = 22,
    RFC_L2CAP_OTHER = 31,
    RFC_NOT_READY = 32,
    RFC_CHANNEL_NOT_REGISTERED = 33,
    RFC_NO_SUCH_MUX = 34,
    RFC_RELEASED_WAITING_ACCESS = 35,
    RFC_INVALID_PARAMETERS = 38,
    // Release reason when a data frame with the P/F bit set, which marks a credit octet, arrives
    // on a multiplexer without credit flow.
    RFC_CREDITS_WITHOUT_FLOW = 40,
    RFC_ALREADY_OPEN = 41,
    RFC_TIMEOUT = 48,
    RFC_FRAME_TOO_LARGE = 51,
    RFC_SECURITY_KEY_MISSING = 64,
};

// The L2CAP protocol number assigned to RFCOMM.
constexpr uint16_t RFC_PSM = 3;
constexpr uint16_t RFC_MIN_FRAME = 23;
// Largest value of the 15-bit length field in a frame header, 2^15 - 1.
constexpr uint16_t RFC_MAX_FRAME = 32767;

// Travels in the start primitives of both directions.
struct RfcMuxParams {
    uint8_t baud; // baud-rate index 0..8, 255 none
    uint8_t reserved;
    uint16_t maxFrame;
};

struct RfcPnParams {
    uint16_t maxFrame;
    uint8_t creditFlow; // 1: asked or granted
    uint8_t reserved;
    // The PN command has three bits for initial credits, hence the limit of 7.
    uint16_t credits;   // 0..7 on air
};

// Port settings as the RPN command carries them.
struct RfcPortParams {
    uint8_t baud;
    uint8_t dataBits;
    uint8_t stopBits;
    uint8_t parity;
    uint8_t parityType;
    uint8_t flowControl;
    uint8_t xon;
    uint8_t xoff;
    // Bit mask of the RPN command, telling which of the settings it is about.
    uint16_t mask;
};

// ---- downward ----------------------------------------------------------------

struct RfcInitReq {
    PrimType type;
    // Queue that gets the answers. The router puts its own queue here before passing the request
    // on, so that upward primitives come back through it.
    uint16_t queue;
    uint16_t value;
    uint8_t reportFlag;
    uint16_t unused;
    uint16_t reportThreshold;
    uint16_t reportInterval; // milliseconds
};
struct RfcRegisterReq { PrimType type; uint16_t queue; };
// Here the queue is the last field and the second word is unused. Code that writes the receiver's
// queue into the second word, as the router does, is valid for upward primitives only.
struct RfcStartReq { PrimType type; uint16_t unused; BdAddr addr; uint16_t remotePsm; RfcMuxParams params; uint16_t queue; };
struct RfcStartRes { PrimType type; uint8_t mux; uint8_t accept; RfcMuxParams params; uint16_t queue; };
struct RfcCloseReq { PrimType type; uint8_t mux; };
// localChannel names the DLC in later primitives, while remoteChannel determines its DLCI: remote
// channel 5 becomes DLCI 10 on a multiplexer this side started and 11 on one the peer started.
struct RfcEstablishReq { PrimType type; uint8_t mux; uint8_t localChannel; uint8_t remoteChannel; uint8_t reserved; };
struct RfcEstablishRes { PrimType type; uint8_t mux; uint8_t channel; uint8_t accept; uint8_t reserved; };
struct RfcReleaseReq { PrimType type; uint8_t mux; uint8_t channel; };
// There is no channel field because FCON and FCOFF act on the whole multiplexer.
struct RfcFlowReq { PrimType type; uint8_t mux; }; // RfcFconReq, RfcFcoffReq
// RfcDataReadRes (24) and RfcDataWriteReq (26): data is a MsgBlock chain,
// null when the length is 0.
struct RfcDataReq { PrimType type; uint8_t mux; uint8_t channel; uint16_t credits; uint16_t length; void *data; };
struct RfcControlReq { PrimType type; uint8_t mux; uint8_t channel; uint8_t signals; uint8_t breakValue; };
struct RfcLineStatusReq { PrimType type; uint8_t mux; uint8_t channel; uint8_t error; uint8_t status; };
struct RfcParnegReq { PrimType type; uint8_t mux; uint8_t localChannel; uint8_t remoteChannel; uint8_t reserved; RfcPnParams params; };
struct RfcParnegRes { PrimType type; uint8_t mux; uint8_t channel; RfcPnParams params; };
struct RfcPortnegReq { PrimType type; uint8_t mux; uint8_t localChannel; uint8_t remoteChannel; uint8_t query; RfcPortParams port; };
struct RfcPortnegRes { PrimType type; uint8_t mux; uint8_t channel; RfcPortParams port; };
struct RfcTestReq { PrimType type; uint8_t mux; uint16_t length; uint8_t *data; }; // flat, owned

// ---- upward ------------------------------------------------------------------

struct RfcInitCfm {
    PrimType type;
    uint16_t queue;
    uint16_t value;
    uint8_t reportOn;
    uint16_t reportThreshold;
    // 32 bits wide here but 16 in RfcInitReq, so the two layouts cannot be overlaid.
    uint32_t reportInterval;
    uint32_t zero[2];
};
// Channels run from 1 to 30; the allocator uses 0 for none left.
struct RfcRegisterCfm { PrimType type; uint16_t queue; uint8_t channel; uint8_t accepted; };
struct RfcStartInd { PrimType type; uint16_t queue; BdAddr addr; uint8_t mux; RfcMuxParams params; };
struct RfcStartCfm { PrimType type; uint16_t queue; BdAddr addr; uint8_t mux; uint8_t result; RfcMuxParams params; };
struct RfcStartCompleteInd { PrimType type; uint16_t queue; uint8_t mux; uint8_t result; RfcMuxParams params; };
struct RfcCloseInd { PrimType type; uint16_t queue; uint8_t mux; uint8_t reason; };
struct RfcEstablishInd { PrimType type; uint16_t queue; uint8_t mux; uint8_t channel; };
struct RfcEstablishCfm { PrimType type; uint16_t queue; uint8_t mux; uint8_t channel; uint16_t result; };
struct RfcReleaseInd { PrimType type; uint16_t queue; uint8_t mux; uint8_t channel; uint16_t reason; };
// RfcFconInd, RfcFconCfm, RfcFcoffInd, RfcFcoffCfm.
struct RfcFlowInd { PrimType type; uint16_t queue; uint8_t mux; };
// data: MsgBlock chain from RFCOMM; one flat buffer (also in data2) after
// the router's flattening.
struct RfcDataReadInd {
    PrimType type;
    uint16_t queue;
    // RFC_MUX_ID_NONE (255) together with length 0 marks a statistics report instead of received
    // data. Real ids stop at 253, so the two cannot be confused.
    uint8_t mux;
    uint8_t channel;
    uint16_t credits;
    // The router's flattening gets a pointer to this field along with the chain.
    uint16_t length;
    void *data;
    // After flattening this is a second name for the buffer in data, not a second buffer, so the
    // receiver must free it once.
    void *data2;
};
struct RfcDataWriteCfm { PrimType type; uint16_t queue; uint8_t mux; uint8_t channel; };
struct RfcControlInd { PrimType type; uint16_t queue; uint8_t mux; uint8_t channel; uint8_t signals; uint8_t breakValue; };
struct RfcLineStatusInd { PrimType type; uint16_t queue; uint8_t mux; uint8_t channel; uint8_t error; uint8_t status; };
// RfcParnegInd, RfcParnegCfm.
struct RfcParnegInd { PrimType type; uint16_t queue; uint8_t mux; uint8_t channel; RfcPnParams params; };
using RfcParnegCfm = RfcParnegInd;
// query is 16 bits here and 8 in RfcPortnegReq, which also shifts the port settings behind it.
struct RfcPortnegInd { PrimType type; uint16_t queue; uint8_t mux; uint8_t channel; uint16_t query; RfcPortParams port; };
struct RfcPortnegCfm { PrimType type; uint16_t queue; uint8_t mux; uint8_t channel; RfcPortParams port; };
struct RfcTestCfm { PrimType type; uint16_t queue; uint8_t mux; uint16_t length; uint8_t *data; };
// commandType is the refused type octet with its two low bits cleared, and cr is its bit 1 as 0 or
// 1.
struct RfcNscInd { PrimType type; uint16_t queue; uint8_t mux; uint8_t commandType; uint16_t cr; };
