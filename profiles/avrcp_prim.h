// AVRCP_PRIM: the requests the AVRCP controller application posts to the
// AVRCP manager (avrcpQueue) and the indications and confirmations it gets
// back, their builders, and the helper that frees what an upstream message
// owns. Every message is a plain structure from sched_alloc posted with class
// AVRCP_PRIM; the receiver frees it and, where said, the buffers it points to.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

constexpr uint16_t AVRCP_PSM = 0x0017;
constexpr uint16_t AVRCP_CLASS_TARGET = 0x110C;
constexpr uint16_t AVRCP_CLASS_CONTROLLER = 0x110E;
constexpr uint16_t AVRCP_PID = 0x110E;
constexpr uint16_t AVRCP_VERSION_1_0 = 0x0100;
constexpr uint16_t AVRCP_VERSION_1_3 = 0x0103;
constexpr uint8_t AVRCP_NO_CONNECTION = 255;

// ---- types ---------------------------------------------------------------------
enum : PrimType {
    AVRCP_REGISTER_SDP_RECORD_REQ = 0,
    AVRCP_ACTIVATE_REQ = 1,
    AVRCP_DEACTIVATE_REQ = 2,
    AVRCP_CONNECT_REQ = 3,
    AVRCP_CONNECT_CANCEL_REQ = 4,
    AVRCP_DISCONNECT_REQ = 5,
    AVRCP_AVC_COMMAND_REQ = 6,
    AVRCP_AVC_RESPONSE_RES = 7,
    AVRCP_VENDOR_DEPEND_COMMAND_REQ = 8,
    AVRCP_VENDOR_DEPEND_RESPONSE_RES = 9,
    AVRCP_SET_QUEUE_REQ = 10,
    AVRCP_SET_INCOMING_SECURITY_REQ = 11,
    AVRCP_SET_OUTGOING_SECURITY_REQ = 12,
    AVRCP_REQ_COUNT = 13,
    AVRCP_RESTORE_SAVED = 0x1000,

    AVRCP_REGISTER_SDP_RECORD_CFM = 0x8000,
    AVRCP_REMOTE_SERVICE_IND = 0x8001,
    AVRCP_CONNECT_IND = 0x8002,
    AVRCP_DISCONNECT_IND = 0x8003,
    AVRCP_UNIT_INFO_IND = 0x8004,
    AVRCP_SUBUNIT_INFO_IND = 0x8005,
    AVRCP_VENDOR_DEPEND_COMMAND_IND = 0x8006,
    AVRCP_PASS_THROUGH_IND = 0x8007,
    AVRCP_METADATA_IND = 0x8008,
    AVRCP_GROUP_NAVIGATION_IND = 0x8009,
    AVRCP_STATUS_IND = 0x800A,
    AVRCP_ACTIVATE_CFM = 0x800B,
    AVRCP_DEACTIVATE_CFM = 0x800C,
    AVRCP_CONNECT_CFM = 0x800D,
    AVRCP_UNIT_INFO_CFM = 0x800E,
    AVRCP_SUBUNIT_INFO_CFM = 0x800F,
    AVRCP_VENDOR_DEPEND_CFM = 0x8010,
    AVRCP_PASS_THROUGH_CFM = 0x8011,
    AVRCP_METADATA_CFM = 0x8012,
    AVRCP_GROUP_NAVIGATION_CFM = 0x8013,
    AVRCP_SET_QUEUE_CFM = 0x8014,
    AVRCP_SET_INCOMING_SECURITY_CFM = 0x8015,
    AVRCP_SET_OUTGOING_SECURITY_CFM = 0x8016,
};

// Results.
enum : uint8_t {
    AVRCP_OK = 0,
    AVRCP_RESULT_NO_RECORD_OR_BUSY = 5,
    AVRCP_RESULT_ALREADY_CONNECTED = 7,
    AVRCP_RESULT_NO_CONNECTION_FREE = 8,
    AVRCP_RESULT_NOT_ACTIVATED = 13,
    AVRCP_RESULT_RELEASED_OWN = 16,
    AVRCP_RESULT_NOT_REGISTERED = 20,
    AVRCP_RESULT_INVALID_RECORD = 0x1A,
    AVRCP_RESULT_CANCELLED = 60,
};

// AVCTP header byte 0 and AV/C values.
constexpr uint8_t AVCTP_CR_RESPONSE = 0x02;
constexpr uint8_t AVCTP_IPID = 0x01;
enum : uint8_t {
    AVCTP_PACKET_SINGLE = 0,
    AVCTP_PACKET_START = 1,
    AVCTP_PACKET_CONTINUE = 2,
    AVCTP_PACKET_END = 3,
};
enum : uint8_t {
    AVC_OP_VENDOR_DEPENDENT = 0x00,
    AVC_OP_UNIT_INFO = 0x30,
    AVC_OP_SUBUNIT_INFO = 0x31,
    AVC_OP_PASS_THROUGH = 0x7C,
};
enum : uint8_t {
    AVC_CTYPE_CONTROL = 0,
    AVC_CTYPE_STATUS = 1,
    AVC_CTYPE_NOTIFY = 3,
    AVC_RSP_ACCEPTED = 9,
    AVC_RSP_REJECTED = 10,
    AVC_RSP_STABLE = 12,
    AVC_RSP_CHANGED = 13,
    AVC_RSP_INTERIM = 15,
    AVC_RSP_INVALID_PROFILE = 255,
};
constexpr uint8_t AVC_SUBUNIT_PANEL = 9;
constexpr uint8_t AVC_OP_RELEASED = 0x80;
constexpr uint8_t AVC_OP_GROUP_NAVIGATION = 0x7E;
constexpr uint32_t AVRCP_COMPANY_BT_SIG = 0x001958;

// avrcpSendPassThrough modes.
enum : uint8_t {
    AVRCP_PASS_PRESS = 0,
    AVRCP_PASS_RELEASE = 1,
    AVRCP_PASS_PRESS_RELEASE = 2,
};

// ---- requests ------------------------------------------------------------------
// Names are copies owned by the message (null: none).
struct AvrcpRegisterSdpRecordReq {
    PrimType type;
    uint16_t queueId;
    uint16_t serviceClass;
    uint16_t version;
    uint16_t reserved;
    uint16_t features;
    char *providerName;
    char *serviceName;
};
struct AvrcpQueueReq { // 1, 2
    PrimType type;
    uint16_t queueId;
};
struct AvrcpConnectReq { // 3, 4
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
};
struct AvrcpDisconnectReq {
    PrimType type;
    uint8_t connectionId;
};
// 6 to 9: the whole AVCTP frame (single-packet form), owned by the message.
struct AvrcpFrameReq {
    PrimType type;
    uint16_t queueId;
    uint16_t length;
    uint8_t *frame;
    uint8_t connectionId;
};
struct AvrcpSetQueueReq {
    PrimType type;
    uint16_t statusQueue;
};
struct AvrcpSetSecurityReq { // 11, 12
    PrimType type;
    uint16_t queueId;
    uint8_t level;
};
struct AvrcpTypeOnly {
    PrimType type;
};

// ---- upstream ------------------------------------------------------------------
// Names are terminated copies owned by the receiver, or null.
struct AvrcpRemoteService {
    uint16_t serviceClass; // 0: the remote has no such record
    uint16_t avrcpVersion;
    uint16_t avctpVersion;
    uint16_t features;
    char *providerName;
    char *serviceName;
};

struct AvrcpRegisterSdpRecordCfm {
    PrimType type;
    uint8_t result;
    uint16_t serviceClass;
};
struct AvrcpRemoteServiceInd {
    PrimType type;
    BdAddr addr;
    AvrcpRemoteService controller;
    AvrcpRemoteService target;
    uint8_t connectionId;
};
struct AvrcpConnectInd {
    PrimType type;
    BdAddr addr;
    uint16_t mtu;
    uint8_t connectionId;
};
struct AvrcpDisconnectInd {
    PrimType type;
    uint8_t reason;
    uint8_t connectionId;
};
// 0x8004-0x8009 and 0x800E-0x8013: the frame from the opcode on, owned by
// the receiver.
struct AvrcpAvcInd {
    PrimType type;
    uint8_t label;
    uint8_t ipid;
    uint16_t pid;
    uint8_t ctype;
    uint8_t subunitType;
    uint8_t subunitId;
    uint16_t length;
    uint8_t *frame;
    uint8_t connectionId;
};
struct AvrcpStatusInd {
    PrimType type;
    uint8_t connected;
    uint8_t connectionId;
};
struct AvrcpResultCfm { // 0x800B, 0x800C, 0x8015, 0x8016
    PrimType type;
    uint8_t result;
};
struct AvrcpConnectCfm {
    PrimType type;
    uint8_t result;
    BdAddr addr;
    uint16_t mtu;
    uint8_t connectionId;
};

// ---- request builders (the caller posts the request to avrcpQueue) ---------------
// The names are copied.
AvrcpRegisterSdpRecordReq *avrcpBuildRegisterSdpRecordReq(uint16_t queue, uint16_t serviceClass, uint16_t version,
                                                          uint16_t features, const char *providerName,
                                                          const char *serviceName);
AvrcpQueueReq *avrcpBuildActivateReq(uint16_t queue);
AvrcpQueueReq *avrcpBuildDeactivateReq(uint16_t queue);
AvrcpConnectReq *avrcpBuildConnectReq(uint16_t queue, BdAddr addr);
AvrcpConnectReq *avrcpBuildConnectCancelReq(uint16_t queue, BdAddr addr);
AvrcpDisconnectReq *avrcpBuildDisconnectReq(uint8_t connectionId);
AvrcpSetQueueReq *avrcpBuildSetQueueReq(uint16_t statusQueue);
AvrcpSetSecurityReq *avrcpBuildSetIncomingSecurityReq(uint16_t queue, uint8_t level);
AvrcpSetSecurityReq *avrcpBuildSetOutgoingSecurityReq(uint16_t queue, uint8_t level);
// Frame: label << 4, PID big-endian, ctype, subunit type << 3 | id, operands
// (from the opcode on).
AvrcpFrameReq *avrcpBuildAvcCommandReq(uint16_t queue, uint8_t label, uint16_t pid, uint8_t ctype,
                                       uint8_t subunitType, uint8_t subunitId, uint16_t operandLength,
                                       const uint8_t *operands, uint8_t connectionId);
AvrcpFrameReq *avrcpBuildVendorDependCommandReq(uint16_t queue, uint8_t label, uint16_t pid, uint8_t ctype,
                                                uint8_t subunitType, uint8_t subunitId, uint16_t operandLength,
                                                const uint8_t *operands, uint8_t connectionId);
// The same with byte 0 = label << 4 | 2; response code 255 builds only the
// three header bytes with byte 0 = label << 4 | 3 (the invalid-profile answer).
AvrcpFrameReq *avrcpBuildAvcResponseRes(uint16_t queue, uint8_t label, uint16_t pid, uint8_t response,
                                        uint8_t subunitType, uint8_t subunitId, uint16_t operandLength,
                                        const uint8_t *operands, uint8_t connectionId);
AvrcpFrameReq *avrcpBuildVendorDependResponseRes(uint16_t queue, uint8_t label, uint16_t pid, uint8_t response,
                                                 uint8_t subunitType, uint8_t subunitId, uint16_t operandLength,
                                                 const uint8_t *operands, uint8_t connectionId);

// Posts AVRCP_AVC_COMMAND_REQ to avrcpQueue: CONTROL to the panel, operands
// 7C, operation id, 00; mode 0 press, 1 release (id | 0x80), 2 press then
// release.
void avrcpSendPassThrough(uint16_t queue, uint8_t connectionId, uint8_t label, uint8_t operationId, uint8_t mode);

// Frees the buffers an upstream AVRCP_PRIM message owns (names, frames); the
// message itself stays with the caller.
void avrcpFreeUpstreamPrim(void *payload);
// Frees a request with what it owns.
void avrcpFreeDownPrim(void *payload);
