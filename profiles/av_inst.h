// The AV manager's records: the instance, its three signalling connections
// and four streams, and the functions its files share. One instance, on the
// scheduler thread.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "profiles/av_prim.h"
#include "profiles/msg_save_queue.h"
#include "stack/common/bd_addr.h"

constexpr uint8_t AV_MAX_CONNECTIONS = 3;
constexpr uint8_t AV_MAX_STREAMS = 4;
constexpr uint16_t AV_PSM = 0x0019;
constexpr uint16_t AV_MAX_MTU = 672;
constexpr uint16_t AV_MEDIA_RING_SIZE = 100;
constexpr uint8_t AV_LABEL_NONE = 255;
constexpr uint16_t AV_CID_NONE = 255;
constexpr uint8_t AV_REGISTER_RETRIES = 10;
constexpr uint32_t AV_REGISTER_RETRY_US = 500000;
constexpr uint32_t AV_SIGNAL_TIMEOUT_US = 3000000;
constexpr uint32_t AV_SNIFF_DELAY_US = 5000000;
constexpr uint16_t AV_MEDIA_CONFIRM_DEFAULT = 50;
constexpr uint8_t AV_MODE_ACTIVE = 0;
constexpr uint8_t AV_MODE_SNIFF = 2;
constexpr uint8_t AV_MODE_PARK = 3;
constexpr uint16_t AV_QUEUE_NONE = 0xFFFF;
constexpr uint32_t AV_COD_SERVICE_SOURCE = 0x80000;
constexpr uint32_t AV_COD_SERVICE_SINK = 0x40000;

enum : uint32_t {
    AV_STATE_INIT = 0,
    AV_STATE_READY = 1,
    AV_STATE_CLOSING = 2,
    AV_STATE_COUNT = 3,
};

enum : uint32_t {
    AV_CONN_FREE = 0,
    AV_CONN_CONNECTING = 1,
    AV_CONN_CANCELLING = 2,
    AV_CONN_CONNECTED = 3,
    AV_CONN_DISCONNECTING = 4,
};

enum : uint32_t {
    AV_STREAM_FREE = 0,
    AV_STREAM_CONFIGURING = 1,
    AV_STREAM_CONFIGURED = 2,
    AV_STREAM_OPENING = 3,
    AV_STREAM_OPEN_ACCEPTED = 4,
    AV_STREAM_STARTED_EARLY = 5,
    AV_STREAM_OPEN = 6,
    AV_STREAM_STARTING = 7,
    AV_STREAM_STREAMING = 8,
    AV_STREAM_CLOSING = 9,
    AV_STREAM_CLOSED_BY_REMOTE = 10,
    AV_STREAM_ABORTING = 11,
    AV_STREAM_ABORTED_BY_REMOTE = 12,
    AV_STREAM_FREED_WAITING_INCOMING = 13,
    AV_STREAM_FREED_WAITING_OUTGOING = 14,
};

// A signalling packet waiting for the channel's data confirm.
struct AvPacketNode {
    AvPacketNode *next;
    uint16_t length;
    uint8_t *packet;
};

struct AvPacketQueue {
    uint8_t busy;
    AvPacketNode *first;
    AvPacketNode *last;
};

struct AvConnection {
    uint32_t state;
    BdAddr addr;
    uint16_t cid;
    uint16_t mtu;
    uint8_t incoming;
    AvPacketQueue out;
    TimerId timer;        // DISCOVER / GET_CAPABILITIES
    uint16_t timerArg;    // signal << 8 | label << 4 | connection
    MsgSaveQueue saved;   // commands waiting for active mode
    TimerId sniffTimer;
    uint8_t linkMode;
    uint8_t activeRequested;
};

struct AvMediaRing {
    uint8_t *packets[AV_MEDIA_RING_SIZE];
    uint16_t lengths[AV_MEDIA_RING_SIZE];
    uint16_t write;
    uint16_t read;
    uint16_t count;
    uint8_t inFlight;
    uint8_t fullReported;
};

struct AvStream {
    uint32_t state;
    uint8_t remoteSeid;
    uint8_t localSeid;
    uint8_t connection;
    uint16_t mediaCid;  // 0 none
    uint16_t mediaMtu;
    uint8_t label;
    uint16_t sequence;
    uint8_t wantedMode;
    AvMediaRing ring;
    uint16_t sinceConfirm;
    TimerId timer;
    uint16_t timerArg;  // signal << 8 | label << 4 | stream
};

// One unfinished signalling message of a channel.
struct AvPartialPacket {
    AvPartialPacket *next;
    uint16_t length;
    uint8_t *packet;
};

struct AvPartialMessage {
    AvPartialMessage *next;
    uint16_t cid;
    uint32_t total;      // length of the joined message so far
    uint8_t announced;   // number of packets the start packet announced
    uint8_t received;
    AvPartialPacket *first;
    AvPartialPacket *last;
};

struct AvInstance {
    uint32_t state;
    uint16_t appQueue;
    uint16_t mediaQueue;
    AvStream streams[AV_MAX_STREAMS];
    AvConnection connections[AV_MAX_CONNECTIONS];
    void *current;
    MsgClass currentClass;
    MsgSaveQueue saveQueue;
    AvPartialMessage *partials;
    uint8_t restore;
    uint8_t deactivating;
    uint8_t connectAbleOutstanding;
    uint8_t registerRetries;
    uint8_t roleCounts[AV_ROLE_COUNT];
    uint32_t recordHandles[AV_ROLE_COUNT];
    uint16_t roleInProgress;
    uint16_t incomingSecurity;
    uint16_t outgoingSecurity;
    uint16_t mediaConfirmInterval;
    uint8_t saved;          // the current message went to a save queue, or was passed on
    uint8_t unregistering;  // the registration under way is a removal
    TimerId retryTimer;
};

// The running instance (timers reach it here); null outside init/deinit.
extern AvInstance *avInst;

void avTaskInit(void **inst);
void avTaskDeinit(void **inst);
void avTaskHandler(void **inst);

// ---- sending to the application (av_task.cpp) ---------------------------------
// The media side: the media queue, or the application queue when none is set.
void avSendToMedia(AvInstance *av, void *msg);
void avSendToApp(AvInstance *av, void *msg);
// AV_STREAM_STATE_IND, only to a media queue that is set and is not the
// application queue.
void avSendStreamState(AvInstance *av, uint8_t index, uint16_t event, uint16_t value);
void avSendCm(void *req);

// ---- records (av_records.cpp) ------------------------------------------------------
// The role's SDP attribute list (sched_alloc'd) and its length; null for a
// role above 3. An empty provider or service name leaves its attribute out.
uint8_t *avBuildServiceRecord(uint16_t role, const char *provider, uint16_t *length);
extern const char *const AV_PROVIDER_NAME_DEFAULT;
extern const char *const AV_SERVICE_NAME;
void avActivateReqHandler(AvInstance *av, void *msg);
void avDeactivateReqHandler(AvInstance *av, void *msg);
void avSdsRegisterCfmHandler(AvInstance *av, void *msg);
void avSdsUnregisterCfmHandler(AvInstance *av, void *msg);
void avCancelConnectAbleCfmHandler(AvInstance *av, void *msg);
void avArmConnectAble(AvInstance *av);
// CM_L2CA_CONNECT_ABLE_REQ with the class bits and UUID of the registered
// records (the caller keeps its own bookkeeping).
void avPostConnectAble(AvInstance *av);
// Withdraws the accept and removes every record (cleanup).
void avRemoveAllRecords(AvInstance *av);
bool avAnyRecord(const AvInstance *av);

// ---- connections (av_connect.cpp) ------------------------------------------------
void avConnectReqHandler(AvInstance *av, void *msg);
void avConnectCancelReqHandler(AvInstance *av, void *msg);
void avInitConnectCancelReqHandler(AvInstance *av, void *msg);
void avDisconnectReqHandler(AvInstance *av, void *msg);
void avConnectCfmHandler(AvInstance *av, void *msg);
void avConnectAbleCfmHandler(AvInstance *av, void *msg);
void avDisconnectIndHandler(AvInstance *av, void *msg);
void avModeChangeIndHandler(AvInstance *av, void *msg);
void avFreeConnection(AvInstance *av, uint8_t index);
void avFreeStream(AvInstance *av, uint8_t index);
void avClearStream(AvStream *s);
AvConnection *avConnectionByCid(AvInstance *av, uint16_t cid);
int avStreamByMediaCid(AvInstance *av, uint16_t cid);
// The connection's link is not active: the command waits in its save queue
// and active mode is asked for once. True when it was saved.
bool avHoldForActiveMode(AvInstance *av, uint8_t connection, void *msg);
void avAskMode(uint16_t cid, uint8_t mode);
void avStartSniffTimer(AvInstance *av, uint8_t connection);
// Cleanup of the application queue: everything freed or released.
void avCleanup(AvInstance *av);
// In Closing: Ready again once no record and no connection is left.
void avCheckClosed(AvInstance *av);

// Commands saved for active mode, handled in order now that it is.
void avReplaySaved(AvInstance *av, uint8_t connection);

// ---- media (av_media.cpp) ---------------------------------------------------------
void avMediaPacketReqHandler(AvInstance *av, void *msg);
void avDataCfmHandler(AvInstance *av, void *msg);
void avDataIndHandler(AvInstance *av, void *msg);
void avRingEmpty(AvStream *s);
// Queue level for the application: 0 empty, 10 full, else tenths of the ring.
uint16_t avRingLevel(const AvMediaRing *ring);
