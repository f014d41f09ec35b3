// SPP_PRIM: the messages between the SPP manager's instances and the SPP
// application. Every payload begins with its 16-bit type. Requests go to an
// instance's queue with class SPP_PRIM; answers come up with bit 15 set, to
// the application queue or to the data path (the data-path queue when one is
// registered, else the application).
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "profiles/common_lib.h"
#include "stack/common/bd_addr.h"

enum : PrimType {
    SPP_SERIAL_CONNECT_REQ = 0,
    SPP_ACTIVATE_REQ = 1,
    SPP_DEACTIVATE_REQ = 2,
    SPP_DISCONNECT_REQ = 3,
    SPP_DATA_REQ = 4,
    SPP_DATA_RES = 5,
    SPP_CONTROL_REQ = 6,
    SPP_PORTNEG_RES = 7,
    SPP_SERVICE_NAME_RES = 9,
    SPP_AUDIO_CONNECT_REQ = 10,
    SPP_AUDIO_ACCEPT_PREPARE_REQ = 11,
    SPP_AUDIO_ACCEPT_CANCEL_REQ = 12,
    SPP_AUDIO_RELEASE_REQ = 13,
    SPP_UUID16_CONNECT_REQ = 14,
    SPP_CONNECT_REQ = 15,
    SPP_MODE_CHANGE_REQ = 16,
    SPP_RECORD_ACTIVATE_REQ = 17,
    SPP_REGISTER_DATA_PATH_HANDLE_REQ = 18,
    SPP_DATA_PATH_STATUS_REQ = 19,
    SPP_GET_INSTANCES_QID_REQ = 20,
    SPP_REGISTER_INSTANCE_QID = 21,
    SPP_AUDIO_ACCEPT_RES = 22,
    SPP_AUDIO_RENEGOTIATE_REQ = 23,
    SPP_CANCEL_CONNECT_REQ = 24,
    SPP_SET_INCOMING_SECURITY_REQ = 25,
    SPP_SET_OUTGOING_SECURITY_REQ = 26,
    SPP_RESTORE_SAVED = 28,
};
#define SPP_REQ_COUNT 27

enum : PrimType {
    SPP_DEACTIVATE_CFM = 0x8000,
    SPP_DISCONNECT_IND = 0x8001,
    SPP_DATA_CFM = 0x8002,
    SPP_DATA_IND = 0x8003,
    SPP_CONNECT_IND = 0x8004,
    SPP_CONTROL_IND = 0x8005,
    SPP_PORTNEG_IND = 0x8006,
    SPP_SERVICE_NAME_IND = 0x8008,
    SPP_AUDIO_IND = 0x8009,
    SPP_AUDIO_RELEASE_IND = 0x800A,
    SPP_ACTIVATE_CFM = 0x800B,
    SPP_MODE_CHANGE_IND = 0x800C,
    SPP_STATUS_IND = 0x800D,
    SPP_REGISTER_DATA_PATH_HANDLE_CFM = 0x800E,
    SPP_DATA_PATH_STATUS_IND = 0x800F,
    SPP_GET_INSTANCES_QID_CFM = 0x8010,
    SPP_AUDIO_STATUS_IND = 0x8011,
    SPP_AUDIO_ACCEPT_IND = 0x8012,
    SPP_AUDIO_RENEGOTIATE_IND = 0x8013,
    SPP_SET_INCOMING_SECURITY_CFM = 0x8014,
    SPP_SET_OUTGOING_SECURITY_CFM = 0x8015,
};

// Results the manager makes itself; others are the connection manager's.
enum : uint8_t {
    SPP_RESULT_SUCCESS = 0,
    SPP_RESULT_RECORD_NOT_REMOVED = 1,
    SPP_RESULT_BUSY = 8,
    SPP_RESULT_NOTHING_TO_CANCEL = 13,
    SPP_RESULT_RECORD_NOT_REGISTERED = 14,
    SPP_RESULT_DEACTIVATE_FAILED = 17,
    SPP_RESULT_MODE_NOT_ALLOWED = 20,
    SPP_RESULT_SEARCH_FAILED = 22,
    SPP_RESULT_CANCELLED = 60,
};

enum : uint8_t {
    SPP_DATA_PATH_OPENED = 0,
    SPP_DATA_PATH_CLOSED = 1,
    SPP_DATA_PATH_LOST = 2,
};

#define SPP_SERVICE_NAME_MAX 50
#define SPP_REMOTE_NAME_MAX 41

struct SppServiceNameEntry {
    char name[SPP_REMOTE_NAME_MAX + 3]; // 44 bytes; empty when the read failed
    uint32_t handle;
};

// ---- requests -----------------------------------------------------------------

// 0; 14 and 15 begin with the same fields.
struct SppSerialConnectReq {
    PrimType type;
    uint16_t appQueue;
    BdAddr addr;
    uint8_t role;
    uint8_t portParamsGiven;
    uint8_t connectOption;
    RfcPortParams portParams;
};

struct SppUuid16ConnectReq { // 14
    SppSerialConnectReq base;
    uint16_t uuid16;
    uint16_t security;
};

struct SppConnectReq { // 15
    SppSerialConnectReq base;
    uint8_t uuid128[16];
    uint16_t security;
};

struct SppActivateReq { // 1
    PrimType type;
    uint16_t appQueue;
    uint16_t acceptParam;
    uint8_t role;
    char name[SPP_SERVICE_NAME_MAX + 1];
};

// 2, 20 and 21 name a queue; 18 names the data-path queue.
struct SppQueueReq {
    PrimType type;
    uint16_t queue;
};

// 3 and 5: the byte is not looked at.
struct SppLinkReq {
    PrimType type;
    uint8_t unused;
};

struct SppDataReq { // 4; data owned by the message
    PrimType type;
    uint8_t unused;
    uint16_t length;
    uint8_t *data;
};

struct SppControlReq { // 6
    PrimType type;
    uint8_t unused;
    uint8_t modemStatus;
    uint8_t breakValue;
};

struct SppPortnegRes { // 7
    PrimType type;
    uint8_t unused;
    RfcPortParams portParams;
};

struct SppServiceNameRes { // 9
    PrimType type;
    uint32_t handle;
    uint8_t accept;
};

struct SppAudioConnectReq { // 10
    PrimType type;
    ScoParamEntry params;
    uint8_t audio[2];
};

struct SppAudioAcceptPrepareReq { // 11
    PrimType type;
    uint16_t packetTypes;
    uint32_t txBandwidth;
    uint32_t rxBandwidth;
    uint16_t maxLatency;
    uint16_t voiceSettings;
    uint8_t retxEffort;
};

// 12, 13, 24 and 28.
struct SppTypeOnly {
    PrimType type;
};

struct SppModeChangeReq { // 16
    PrimType type;
    uint8_t unused;
    uint8_t mode;
};

struct SppRecordActivateReq { // 17; record owned by the message
    PrimType type;
    uint16_t appQueue;
    uint16_t acceptParam;
    uint16_t channelOffset;
    uint16_t recordLength;
    uint8_t *record;
    uint16_t security;
    uint32_t acceptValue;
};

struct SppDataPathStatusReq { // 19
    PrimType type;
    uint8_t status;
};

struct SppAudioAcceptRes { // 22
    PrimType type;
    uint16_t accept1;
    uint16_t accept2;
    uint16_t accept3;
    uint16_t value;
};

struct SppAudioRenegotiateReq { // 23
    PrimType type;
    uint8_t unused;
    uint8_t audio[2];
};

struct SppSetSecurityReq { // 25 and 26
    PrimType type;
    uint16_t queue;
    uint8_t level;
};

// ---- upstream -----------------------------------------------------------------

struct SppDeactivateCfm {
    PrimType type;
    uint16_t queue;
    uint8_t result;
};

struct SppDisconnectInd {
    PrimType type;
    uint16_t queue;
    uint8_t serverChannel;
    BdAddr addr;
    uint8_t reason;
};

// SPP_DATA_CFM and SPP_AUDIO_RENEGOTIATE_IND.
struct SppChannelInd {
    PrimType type;
    uint16_t queue;
    uint8_t serverChannel;
};
typedef SppChannelInd SppDataCfm;
typedef SppChannelInd SppActivateCfm;

struct SppDataInd { // data owned by the receiver
    PrimType type;
    uint16_t queue;
    uint8_t serverChannel;
    uint16_t length;
    uint8_t *data;
};

struct SppConnectInd {
    PrimType type;
    uint8_t result;
    BdAddr addr;
    uint16_t queue;
    uint8_t serverChannel;
    uint16_t maxFrameSize;
    uint8_t portParamsGiven;
    RfcPortParams portParams;
    uint16_t cause; // 255 when the manager made the result
    uint8_t causeKind;
};

struct SppControlInd {
    PrimType type;
    uint16_t queue;
    uint8_t serverChannel;
    uint8_t modemStatus;
    uint8_t breakValue;
};

struct SppPortnegInd {
    PrimType type;
    uint8_t serverChannel;
    uint16_t queue;
    RfcPortParams portParams;
    uint8_t request;
};

struct SppServiceNameInd { // entries owned by the receiver
    PrimType type;
    uint16_t queue;
    SppServiceNameEntry *entries;
    uint16_t count;
};

struct SppAudioInd {
    PrimType type;
    uint16_t queue;
    uint8_t serverChannel;
    uint8_t result;
    CmScoLinkParams link;
    uint16_t handle;
};

struct SppAudioReleaseInd {
    PrimType type;
    uint16_t queue;
    uint8_t serverChannel;
    uint8_t reason;
    uint16_t value;
};

struct SppModeChangeInd {
    PrimType type;
    uint16_t queue;
    uint8_t serverChannel;
    uint8_t result;
    uint8_t mode;
};

struct SppStatusInd {
    PrimType type;
    BdAddr addr;
    uint16_t queue;
    uint8_t serverChannel;
    uint8_t connected;
    uint16_t maxFrameSize;
};

// SPP_REGISTER_DATA_PATH_HANDLE_CFM and the two security confirms.
struct SppResultCfm {
    PrimType type;
    uint8_t result;
};

struct SppDataPathStatusInd {
    PrimType type;
    uint16_t queue;
    uint8_t status;
};

struct SppGetInstancesQidCfm { // queues owned by the receiver
    PrimType type;
    uint8_t count;
    uint16_t *queues;
};

// SPP_AUDIO_STATUS_IND and SPP_AUDIO_ACCEPT_IND.
struct SppAudioStatusInd {
    PrimType type;
    uint16_t queue;
    uint8_t serverChannel;
    uint8_t status;
    uint16_t value;
};

// ---- request builders (the caller posts with class SPP_PRIM) --------------------

// At most 50 characters of the name, always terminated.
SppActivateReq *sppBuildActivateReq(uint16_t appQueue, uint16_t acceptParam, uint8_t role, const char *name);
SppQueueReq *sppBuildDeactivateReq(uint16_t appQueue);
SppLinkReq *sppBuildDisconnectReq();
// The data passes to the request.
SppDataReq *sppBuildDataReq(uint16_t length, uint8_t *data);
SppLinkReq *sppBuildDataRes();
SppControlReq *sppBuildControlReq(uint8_t modemStatus, uint8_t breakValue);
SppPortnegRes *sppBuildPortNegRes(const RfcPortParams *portParams);
SppServiceNameRes *sppBuildServiceNameRes(uint32_t handle, uint8_t accept);
// A plain serial connect (type 0) without a UUID, else SPP_CONNECT_REQ;
// without a port block the default one goes in and "given" is 0.
SppConnectReq *sppBuildConnectReq(uint16_t appQueue, BdAddr addr, uint8_t role, uint8_t connectOption,
                                  const RfcPortParams *portParams, const uint8_t *uuid128, uint16_t security);
SppQueueReq *sppBuildGetInstancesQidReq(uint16_t queue);

// Frees what an SPP_PRIM message points to (not the message itself).
void sppFreePrim(void *payload);
