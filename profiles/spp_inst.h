// One SPP manager instance: the record every task instance keeps, the
// handlers its state tables name, and the helpers they share. Four task
// rows run the same three functions, each on its own SppInstance, all on
// the scheduler thread.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "profiles/common_lib.h"
#include "profiles/msg_save_queue.h"
#include "profiles/spp_prim.h"
#include "stack/common/bd_addr.h"

enum : uint8_t {
    SPP_ST_INIT = 0,
    SPP_ST_IDLE = 1,
    SPP_ST_CONNECTABLE = 2,
    SPP_ST_CONNECTED = 3,
    SPP_ST_DEACTIVATING = 4,
    SPP_STATE_COUNT = 5,
};

enum : uint8_t {
    SPP_AUDIO_NONE = 0,
    SPP_AUDIO_CONNECTING = 1,
    SPP_AUDIO_ACCEPT_ARMED = 2,
    SPP_AUDIO_RENEGOTIATION_REPORTED = 3,
    SPP_AUDIO_CONNECTED = 4,
    SPP_AUDIO_RELEASING = 5,
};

enum : uint8_t {
    SPP_STAGE_NONE = 0,
    SPP_STAGE_RELEASING_INCOMING = 1,
    SPP_STAGE_SEARCH_UUID16 = 2,
    SPP_STAGE_SEARCH_UUID128 = 3,
    SPP_STAGE_CONNECTING = 4,
};

#define SPP_QUEUE_NONE ((uint16_t)0xFFFF)
// The connection manager's success result of its RFCOMM confirms.
#define SPP_CM_SUCCESS 0
#define SPP_CONNECTION_NONE ((uint8_t)255)
#define SPP_MAX_FRAME_SIZE 1012
#define SPP_SERIAL_PORT_UUID16 0x1101
#define SPP_RECORD_RETRIES 10
#define SPP_REGISTRY_NODE_QUEUES 10
#define SPP_NAME_ATTRIBUTE 0x0100
#define SPP_NAME_ATTRIBUTE_BYTES 40

struct SppRegistryNode {
    uint8_t count;
    uint16_t queues[SPP_REGISTRY_NODE_QUEUES];
    SppRegistryNode *next;
};

struct SppInstance {
    uint16_t appQueue;
    uint16_t dataPathQueue;
    uint16_t ownQueue;
    uint8_t state;
    uint8_t audioState;
    uint8_t connectStage;
    BdAddr device;
    BdAddr heldDevice;
    uint8_t role;
    uint16_t pendingConnects;
    uint32_t recordHandle;
    uint8_t connectionId;
    uint16_t retryCount;
    uint8_t serverChannel;
    uint16_t acceptParam;
    char *serviceName;
    uint8_t removingRecord;
    uint8_t recordRegistered;
    uint8_t connectOption;
    uint8_t portParamsGiven;
    RfcPortParams portParams;
    uint8_t restore;
    MsgSaveQueue saveQueue;
    void *msg;
    MsgClass msgCls;
    uint16_t nameIndex;
    uint16_t handleCount;
    uint32_t *handles;
    SppServiceNameEntry *nameEntries;
    uint8_t cancelRequested;
    uint8_t uuidGiven;
    uint16_t uuid16;
    uint8_t linkMode;
    uint8_t *ownRecord;
    uint16_t ownRecordLength;
    uint16_t ownRecordChannelOffset;
    uint8_t ownRecordUsed;
    uint8_t uuid128[16];
    uint32_t acceptValue;
    SppAudioAcceptPrepareReq audioAccept;
    uint8_t instanceCount;
    SppRegistryNode *registry;
    uint8_t connectWaitsAcceptEnd;
    uint16_t incomingSecurity;
    uint16_t outgoingSecurity;
};

typedef void (*SppHandler)(SppInstance *inst);

// The state tables: [state][type] of SPP_PRIM requests 0-26 and of CM_PRIM
// upstream types 0x8000-0x8016; null cells ignore the message.
#define SPP_CM_COLUMNS 23
// Rows of SPP_REQ_COUNT and SPP_CM_COLUMNS cells.
extern const SppHandler *const sppRequestTable[SPP_STATE_COUNT];
extern const SppHandler *const sppCmTable[SPP_STATE_COUNT];

// Task entry points, shared by the four rows.
void sppTaskInit(void **inst);
void sppTaskDeinit(void **inst);
void sppTaskHandler(void **inst);

// ---- shared helpers (spp_send.cpp) ---------------------------------------------

// Data path: the data-path queue when set, else the application.
uint16_t sppDataPath(const SppInstance *inst);
void sppPostApp(const SppInstance *inst, void *msg);
void sppPostDataPath(const SppInstance *inst, void *msg);
void sppPostCm(void *msg);
void sppPostSelf(const SppInstance *inst, void *msg);
// The pending-connects count never goes below 0.
void sppPendingDown(SppInstance *inst);
// SPP_CONNECT_IND made by the manager itself (cause 255, kind 0) with the
// requested port parameters.
void sppConnectIndSend(SppInstance *inst, uint8_t result, const BdAddr *addr);
void sppStatusIndSend(SppInstance *inst, const BdAddr *addr, uint8_t connected, uint16_t maxFrameSize);
void sppRestoreSaved(SppInstance *inst);
void sppSaveCurrent(SppInstance *inst);
void sppUnregisterRecord(SppInstance *inst);
void sppFreeNames(SppInstance *inst);
void sppFreeHandles(SppInstance *inst);
void sppSdcRelease(SppInstance *inst);
void sppConnectAbleSend(SppInstance *inst, uint32_t acceptValue, uint16_t uuid);

// ---- handlers ------------------------------------------------------------------

// spp_activate.cpp: activation, records, deactivation.
void sppSaveRequest(SppInstance *inst);
void sppActivateReq(SppInstance *inst);
void sppRecordActivateReq(SppInstance *inst);
void sppFreeRecordOnly(SppInstance *inst);
void sppDeactivateIdle(SppInstance *inst);
void sppDeactivateConnectable(SppInstance *inst);
void sppDeactivateConnected(SppInstance *inst);
void sppCmRegisterCfm(SppInstance *inst);
void sppCmSdsRegisterCfm(SppInstance *inst);
void sppCmSdsUnregisterCfm(SppInstance *inst);
void sppCmSdsUnregisterCfmConnectable(SppInstance *inst);
void sppCmSdsUnregisterCfmDeactivating(SppInstance *inst);
void sppCmCancelConnectAbleCfmDeactivating(SppInstance *inst);
void sppCmDisconnectIndDeactivating(SppInstance *inst);

// spp_connect.cpp: incoming and outgoing connections, cancel.
void sppCmConnectAbleCfm(SppInstance *inst);
void sppCmCancelConnectAbleCfm(SppInstance *inst);
void sppConnectReq(SppInstance *inst);
void sppSerialConnectInit(SppInstance *inst);
void sppCmSdcSearchInd(SppInstance *inst);
void sppCmSdcSearchCfm(SppInstance *inst);
void sppCmSdcAttrInd(SppInstance *inst);
void sppCmSdcCloseInd(SppInstance *inst);
void sppServiceNameRes(SppInstance *inst);
void sppCmConnectCfm(SppInstance *inst);
void sppCancelInit(SppInstance *inst);
void sppCancelIdle(SppInstance *inst);
void sppCancelConnected(SppInstance *inst);
void sppStartSearch(SppInstance *inst);

// spp_link.cpp: the connected link.
void sppDataReq(SppInstance *inst);
void sppDataReqNotConnected(SppInstance *inst);
void sppDataRes(SppInstance *inst);
void sppCmDataInd(SppInstance *inst);
void sppCmDataIndNotConnected(SppInstance *inst);
void sppCmDataCfm(SppInstance *inst);
void sppControlReq(SppInstance *inst);
void sppCmControlInd(SppInstance *inst);
void sppCmPortnegInd(SppInstance *inst);
void sppPortnegRes(SppInstance *inst);
void sppModeChangeReq(SppInstance *inst);
void sppCmModeChangeInd(SppInstance *inst);
void sppDataPathStatusReq(SppInstance *inst);
void sppDisconnectReq(SppInstance *inst);
void sppDisconnectReqIdle(SppInstance *inst);
void sppCmDisconnectInd(SppInstance *inst);
void sppCmDisconnectIndIdle(SppInstance *inst);

// spp_audio.cpp: SCO on the link.
void sppAudioConnectReq(SppInstance *inst);
void sppAudioAcceptPrepareReq(SppInstance *inst);
void sppAudioAcceptCancelReq(SppInstance *inst);
void sppAudioReleaseReq(SppInstance *inst);
void sppAudioAcceptRes(SppInstance *inst);
void sppAudioRenegotiateReq(SppInstance *inst);
void sppCmScoConnectCfm(SppInstance *inst);
void sppCmScoAcceptConnectCfm(SppInstance *inst);
void sppCmScoDisconnectInd(SppInstance *inst);
// Handled by name: status, connect and renegotiate indications.
void sppCmScoByName(SppInstance *inst);

// spp_misc.cpp: messages of every state.
void sppRegisterDataPathReq(SppInstance *inst);
void sppSetIncomingSecurityReq(SppInstance *inst);
void sppSetOutgoingSecurityReq(SppInstance *inst);
void sppRegisterInstanceQid(SppInstance *inst);
void sppGetInstancesQidReq(SppInstance *inst);
void sppCleanup(SppInstance *inst);
void sppIgnore(SppInstance *inst);

// The cleanup message (class CLASS_CLEANUP, type 0): the named queue is gone.
struct SppCleanupMsg {
    PrimType type;
    uint16_t queue;
};
