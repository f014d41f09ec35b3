// AV_PRIM: the vocabulary between the AV manager and the A2DP application.
// Every payload begins with its 16-bit type. Requests and responses go to
// avQueue with class AV_PRIM; indications and confirmations come back with
// bit 15 set. Pointers in a message belong to its receiver, who frees them
// with avFreePrim (the message too).
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

enum : PrimType {
    AV_ACTIVATE_REQ = 0,
    AV_DEACTIVATE_REQ = 1,
    AV_CONNECT_REQ = 2,
    AV_CONNECT_CANCEL_REQ = 3,
    AV_DISCONNECT_REQ = 4,
    AV_DISCOVER_REQ = 5,
    AV_GET_CAPABILITIES_REQ = 6,
    AV_SET_CONFIGURATION_REQ = 7,
    AV_GET_CONFIGURATION_REQ = 8,
    AV_RECONFIGURE_REQ = 9,
    AV_OPEN_REQ = 10,
    AV_START_REQ = 11,
    AV_CLOSE_REQ = 12,
    AV_SUSPEND_REQ = 13,
    AV_ABORT_REQ = 14,
    AV_SECURITY_CONTROL_REQ = 15,
    AV_MEDIA_PACKET_REQ = 16,
    AV_SET_MEDIA_QUEUE_REQ = 17,
    AV_SET_INCOMING_SECURITY_REQ = 22,
    AV_SET_OUTGOING_SECURITY_REQ = 23,
    AV_DISCOVER_RES = 24,
    AV_GET_CAPABILITIES_RES = 25,
    AV_SET_CONFIGURATION_RES = 26,
    AV_GET_CONFIGURATION_RES = 27,
    AV_RECONFIGURE_RES = 28,
    AV_OPEN_RES = 29,
    AV_START_RES = 30,
    AV_CLOSE_RES = 31,
    AV_SUSPEND_RES = 32,
    AV_ABORT_RES = 33,
    AV_SECURITY_CONTROL_RES = 34,
    AV_SET_MEDIA_CONFIRM_INTERVAL_REQ = 35,
    AV_REQUEST_TYPES = 36,

    AV_CONNECT_IND = 0x8000,
    AV_DISCONNECT_IND = 0x8001,
    AV_DISCOVER_IND = 0x8002,
    AV_GET_CAPABILITIES_IND = 0x8003,
    AV_SET_CONFIGURATION_IND = 0x8004,
    AV_GET_CONFIGURATION_IND = 0x8005,
    AV_RECONFIGURE_IND = 0x8006,
    AV_OPEN_IND = 0x8007,
    AV_START_IND = 0x8008,
    AV_CLOSE_IND = 0x8009,
    AV_SUSPEND_IND = 0x800A,
    AV_ABORT_IND = 0x800B,
    AV_SECURITY_CONTROL_IND = 0x800C,
    AV_MEDIA_PACKET_IND = 0x800D,
    AV_MEDIA_PACKET_CFM = 0x800E,
    AV_MEDIA_MTU_IND = 0x800F,
    AV_STREAM_STATE_IND = 0x8010,
    AV_ACTIVATE_CFM = 0x8012,
    AV_DEACTIVATE_CFM = 0x8013,
    AV_CONNECT_CFM = 0x8014,
    AV_DISCOVER_CFM = 0x8015,
    AV_GET_CAPABILITIES_CFM = 0x8016,
    AV_SET_CONFIGURATION_CFM = 0x8017,
    AV_GET_CONFIGURATION_CFM = 0x8018,
    AV_RECONFIGURE_CFM = 0x8019,
    AV_OPEN_CFM = 0x801A,
    AV_START_CFM = 0x801B,
    AV_CLOSE_CFM = 0x801C,
    AV_SUSPEND_CFM = 0x801D,
    AV_ABORT_CFM = 0x801E,
    AV_SECURITY_CONTROL_CFM = 0x801F,
    AV_SET_MEDIA_QUEUE_CFM = 0x8020,
    AV_SET_INCOMING_SECURITY_CFM = 0x8025,
    AV_SET_OUTGOING_SECURITY_CFM = 0x8026,
    AV_RESTORE_SAVED = 0x8029,
};

// Roles of activation and of the records.
enum : uint16_t {
    AV_ROLE_A2DP_SOURCE = 0,
    AV_ROLE_A2DP_SINK = 1,
    AV_ROLE_VDP_SOURCE = 2,
    AV_ROLE_VDP_SINK = 3,
    AV_ROLE_COUNT = 4,
};

// Results of the manager and of the time-out, beside the AVDTP error codes.
enum : uint8_t {
    AV_RESULT_SUCCESS = 0x00,
    AV_RESULT_BAD_LENGTH = 0x11,
    AV_RESULT_BAD_ACP_SEID = 0x12,
    AV_RESULT_BAD_SERV_CATEGORY = 0x17,
    AV_RESULT_BAD_MEDIA_TRANSPORT_FORMAT = 0x23,
    AV_RESULT_BAD_CP_FORMAT = 0x27,
    AV_RESULT_UNSUPPORTED_CONFIGURATION = 0x29,
    AV_RESULT_BAD_STATE = 0x31,
    AV_RESULT_INSUFFICIENT_RESOURCES = 0x81,
    AV_RESULT_INVALID_ROLE = 0x92,
    AV_RESULT_RECORD_FAILED = 0x93,
    AV_RESULT_NO_CONNECTION_RECORD = 0x96,
    AV_RESULT_SIGNALLING_FAILED = 0x97,
    AV_RESULT_CANCELLED = 0x9A,
    AV_RESULT_CM_NO_SLOT = 3,
    AV_RESULT_SIGNAL_TIMEOUT = 0xC0,
};

// Stream-endpoint entry as exchanged with the application.
struct AvSepEntry {
    uint8_t seid;
    uint8_t inUse;     // 0 or 1
    uint8_t mediaType;
    uint8_t sepType;   // 0 source, 1 sink
};
static_assert(sizeof(AvSepEntry) == 4, "stream-endpoint entries are four bytes");

// ---- requests and responses ---------------------------------------------------

struct AvActivateReq { PrimType type; uint16_t appQueue; uint16_t role; };                  // 0
struct AvDeactivateReq { PrimType type; uint16_t role; };                                   // 1
struct AvConnectReq {                                                                        // 2
    PrimType type;
    uint16_t appQueue;
    BdAddr addr;
    uint16_t localRole;
    uint16_t remoteRole;
};
struct AvConnectCancelReq { PrimType type; uint16_t appQueue; BdAddr addr; };               // 3
struct AvDisconnectReq { PrimType type; uint8_t connection; };                              // 4
struct AvDiscoverReq { PrimType type; uint8_t connection; uint8_t label; };                 // 5
struct AvGetCapabilitiesReq { PrimType type; uint8_t connection; uint8_t label; uint8_t remoteSeid; }; // 6
struct AvSetConfigurationReq {                                                               // 7
    PrimType type;
    uint8_t connection;
    uint8_t label;
    uint8_t remoteSeid;
    uint8_t localSeid;
    uint16_t length;
    uint8_t *capabilities;
};
// 8 GET_CONFIGURATION, 10 OPEN, 12 CLOSE, 14 ABORT, 33 ABORT_RES.
struct AvStreamReq { PrimType type; uint8_t stream; uint8_t label; };
// 9 RECONFIGURE, 15 SECURITY_CONTROL.
struct AvStreamDataReq { PrimType type; uint8_t stream; uint8_t label; uint16_t length; uint8_t *data; };
// 11 START, 13 SUSPEND.
struct AvStreamListReq { PrimType type; uint8_t label; uint8_t count; uint8_t *streams; };
struct AvMediaPacketReq {                                                                    // 16
    PrimType type;
    uint8_t stream;
    uint8_t zero;
    uint16_t length;
    uint8_t *packet; // starts with the 12-byte RTP header
};
struct AvSetMediaQueueReq { PrimType type; uint16_t queue; };                               // 17
struct AvSetSecurityReq { PrimType type; uint16_t queue; uint8_t level; };                  // 22, 23
struct AvDiscoverRes {                                                                       // 24
    PrimType type;
    uint8_t connection;
    uint8_t label;
    uint8_t error;
    uint8_t count;
    AvSepEntry *entries;
};
struct AvGetCapabilitiesRes {                                                                // 25
    PrimType type;
    uint8_t connection;
    uint8_t label;
    uint8_t error;
    uint16_t length;
    uint8_t *capabilities;
};
// 26 SET_CONFIGURATION, 28 RECONFIGURE.
struct AvConfigurationRes { PrimType type; uint8_t stream; uint8_t label; uint8_t error; uint8_t category; };
// 27 GET_CONFIGURATION, 34 SECURITY_CONTROL.
struct AvStreamDataRes {
    PrimType type;
    uint8_t stream;
    uint8_t label;
    uint8_t error;
    uint16_t length;
    uint8_t *data;
};
// 29 OPEN, 31 CLOSE.
struct AvStreamRes { PrimType type; uint8_t stream; uint8_t label; uint8_t error; };
// 30 START, 32 SUSPEND.
struct AvStreamListRes {
    PrimType type;
    uint8_t label;
    uint8_t error;
    uint8_t failing;
    uint8_t count;
    uint8_t *streams;
};
struct AvSetMediaConfirmIntervalReq { PrimType type; uint16_t interval; };                  // 35
struct AvTypeOnly { PrimType type; };                                                       // 0x8029, 0x8020

// The cleanup message (class CLASS_CLEANUP, type 0) naming a queue that went away.
struct AvCleanupMsg { PrimType type; uint16_t queue; };

// ---- upstream ---------------------------------------------------------------------

struct AvConnectInd { PrimType type; uint8_t connection; BdAddr addr; };                    // 0x8000
struct AvDisconnectInd { PrimType type; uint8_t connection; uint8_t reason; };              // 0x8001
struct AvMediaPacketInd { PrimType type; uint8_t stream; uint16_t length; uint8_t *packet; }; // 0x800D
struct AvMediaPacketCfm { PrimType type; uint8_t stream; uint16_t level; };                 // 0x800E
struct AvMediaMtuInd { PrimType type; uint8_t stream; uint16_t mtu; };                      // 0x800F
struct AvStreamStateInd {                                                                    // 0x8010
    PrimType type;
    uint8_t index;
    uint16_t event;
    uint16_t value;
    uint16_t appQueue;
};
struct AvResultCfm { PrimType type; uint8_t result; };       // 0x8012, 0x8013, 0x8025, 0x8026
struct AvConnectCfm {                                                                        // 0x8014
    PrimType type;
    uint8_t result;
    uint8_t connection;
    BdAddr addr;
    uint16_t mtu;
};
struct AvDiscoverInd { PrimType type; uint8_t connection; uint8_t label; };                 // 0x8002
struct AvGetCapabilitiesInd { PrimType type; uint8_t connection; uint8_t label; uint8_t localSeid; }; // 0x8003
struct AvSetConfigurationInd {                                                               // 0x8004
    PrimType type;
    uint8_t connection;
    uint8_t label;
    uint8_t stream;
    uint8_t localSeid;
    uint8_t remoteSeid;
    uint16_t length;
    uint8_t *capabilities;
};
// 0x8005 GET_CONFIGURATION, 0x8007 OPEN, 0x8009 CLOSE, 0x800B ABORT, and 0x801E ABORT_CFM.
struct AvStreamInd { PrimType type; uint8_t stream; uint8_t label; };
// 0x8006 RECONFIGURE, 0x800C SECURITY_CONTROL (data null when empty).
struct AvStreamDataInd { PrimType type; uint8_t stream; uint8_t label; uint16_t length; uint8_t *data; };
// 0x8008 START (4 for a SEID without a stream), 0x800A SUSPEND.
struct AvStreamListInd { PrimType type; uint8_t label; uint8_t count; uint8_t *streams; };
struct AvDiscoverCfm {                                                                       // 0x8015
    PrimType type;
    uint8_t connection;
    uint8_t label;
    uint8_t result;
    uint8_t count;
    AvSepEntry *entries;
};
struct AvGetCapabilitiesCfm {                                                                // 0x8016
    PrimType type;
    uint8_t connection;
    uint8_t label;
    uint8_t result;
    uint16_t length;
    uint8_t *capabilities;
};
struct AvSetConfigurationCfm {                                                               // 0x8017
    PrimType type;
    uint8_t connection;
    uint8_t label;
    uint8_t result;
    uint8_t stream;
    uint8_t category;
};
struct AvGetConfigurationCfm { PrimType type; uint8_t label; uint8_t result; uint16_t length; uint8_t *data; }; // 0x8018
struct AvReconfigureCfm { PrimType type; uint8_t label; uint8_t result; uint8_t category; };  // 0x8019
struct AvOpenCfm { PrimType type; uint8_t stream; uint8_t label; uint8_t result; };           // 0x801A
// 0x801B START, 0x801D SUSPEND.
struct AvStartCfm { PrimType type; uint8_t connection; uint8_t label; uint8_t result; uint8_t stream; };
struct AvCloseCfm { PrimType type; uint8_t label; uint8_t result; uint8_t stream; };          // 0x801C
struct AvSecurityControlCfm {                                                                // 0x801F
    PrimType type;
    uint8_t stream;
    uint8_t label;
    uint8_t result;
    uint16_t length;
    uint8_t *data;
};

// ---- constructors (pointers handed in are copied into new blocks) ------------

AvActivateReq *avBuildActivateReq(uint16_t appQueue, uint16_t role);
AvDeactivateReq *avBuildDeactivateReq(uint16_t role);
AvSetMediaQueueReq *avBuildSetMediaQueueReq(uint16_t queue);
// The remote role is the local one's counterpart: 0 and 1, 2 and 3 swapped.
AvConnectReq *avBuildConnectReq(uint16_t appQueue, BdAddr addr, uint16_t localRole);
AvConnectCancelReq *avBuildConnectCancelReq(uint16_t appQueue, BdAddr addr);
AvDisconnectReq *avBuildDisconnectReq(uint8_t connection);
// Writes the RTP header into the first 12 bytes of `packet` (which passes to
// the request): version 2, the P bit when asked, marker and payload type,
// sequence number 0 (the manager fills it when it sends), the timestamp
// big-endian and the stream index as synchronisation source.
AvMediaPacketReq *avBuildMediaPacketReq(uint8_t stream, uint8_t padding, uint8_t marker, uint8_t payloadType,
                                        uint32_t timestamp, uint16_t length, uint8_t *packet);
AvSetMediaConfirmIntervalReq *avBuildSetMediaConfirmIntervalReq(uint16_t interval);
AvSetSecurityReq *avBuildSetSecurityReq(PrimType type, uint16_t queue, uint8_t level);

AvDiscoverReq *avBuildDiscoverReq(uint8_t connection, uint8_t label);
AvGetCapabilitiesReq *avBuildGetCapabilitiesReq(uint8_t connection, uint8_t label, uint8_t remoteSeid);
AvSetConfigurationReq *avBuildSetConfigurationReq(uint8_t connection, uint8_t label, uint8_t remoteSeid,
                                                  uint8_t localSeid, uint16_t length, const uint8_t *capabilities);
// GET_CONFIGURATION, OPEN, CLOSE and ABORT requests.
AvStreamReq *avBuildStreamReq(PrimType type, uint8_t stream, uint8_t label);
AvStreamReq *avBuildOpenReq(uint8_t stream, uint8_t label);
// RECONFIGURE and SECURITY_CONTROL requests.
AvStreamDataReq *avBuildStreamDataReq(PrimType type, uint8_t stream, uint8_t label, uint16_t length,
                                      const uint8_t *data);
// START and SUSPEND requests.
AvStreamListReq *avBuildStreamListReq(PrimType type, uint8_t label, uint8_t count, const uint8_t *streams);

AvDiscoverRes *avBuildDiscoverRes(uint8_t connection, uint8_t label, uint8_t error, uint8_t count,
                                  const AvSepEntry *entries);
AvGetCapabilitiesRes *avBuildGetCapabilitiesAcceptRes(uint8_t connection, uint8_t label, uint16_t length,
                                                      const uint8_t *capabilities);
AvGetCapabilitiesRes *avBuildGetCapabilitiesRejectRes(uint8_t connection, uint8_t label, uint8_t error);
AvConfigurationRes *avBuildSetConfigurationAcceptRes(uint8_t stream, uint8_t label);
AvConfigurationRes *avBuildSetConfigurationRejectRes(uint8_t stream, uint8_t label, uint8_t error, uint8_t category);
AvStreamDataRes *avBuildGetConfigurationAcceptRes(uint8_t stream, uint8_t label, uint16_t length,
                                                  const uint8_t *configuration);
AvStreamDataRes *avBuildGetConfigurationRejectRes(uint8_t stream, uint8_t label, uint8_t error);
AvConfigurationRes *avBuildReconfigureAcceptRes(uint8_t stream, uint8_t label);
AvConfigurationRes *avBuildReconfigureRejectRes(uint8_t stream, uint8_t label, uint8_t error, uint8_t category);
AvStreamRes *avBuildOpenAcceptRes(uint8_t stream, uint8_t label);
AvStreamRes *avBuildOpenRejectRes(uint8_t stream, uint8_t label, uint8_t error);
AvStreamListRes *avBuildStartAcceptRes(uint8_t label, uint8_t count, const uint8_t *streams);
AvStreamListRes *avBuildStartRejectRes(uint8_t label, uint8_t error, uint8_t failing, uint8_t count,
                                       const uint8_t *streams);
AvStreamRes *avBuildCloseAcceptRes(uint8_t stream, uint8_t label);
AvStreamRes *avBuildCloseRejectRes(uint8_t stream, uint8_t label, uint8_t error);
AvStreamListRes *avBuildSuspendAcceptRes(uint8_t label, uint8_t count, const uint8_t *streams);
AvStreamListRes *avBuildSuspendRejectRes(uint8_t label, uint8_t error, uint8_t failing, uint8_t count,
                                         const uint8_t *streams);
AvStreamReq *avBuildAbortRes(uint8_t stream, uint8_t label);
AvStreamDataRes *avBuildSecurityControlRes(uint8_t stream, uint8_t label, uint8_t error, uint16_t length,
                                           const uint8_t *data);

// Frees what an AV_PRIM message points to, and the message.
void avFreePrim(void *payload);
// Only what it points to; the message stays with the caller.
void avFreePrimData(void *payload);

// Name of a result or error code for the application's logs; "UNDEFINED"
// for codes without one.
const char *avErrorName(uint8_t code);
struct AvErrorName {
    uint8_t code;
    const char *name;
};
// Named codes in ascending order.
extern const AvErrorName AvErrorNames[];
extern const uint16_t AvErrorNameCount;
