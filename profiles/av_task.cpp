// The AV manager task: start-up, the message tables of its three states,
// the cleanup, and what it sends upwards.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "profiles/avdtp_codec.h"
#include "profiles/avdtp_signal.h"

// Runs the AV manager as a state machine: avTaskHandler takes one message per call, finds a
// handler by class, state and type, and frees the message unless it was saved. Init waits for the
// PSM registration and puts requests that need it into saveQueue; the confirm opens Ready, where
// saved messages go before new ones. In Closing few requests still have a handler, while confirms
// are processed and avCheckClosed runs after each message. avInst points to the instance from
// avTaskInit until avTaskDeinit.
AvInstance *avInst = nullptr;

void avSendCm(void *req)
{
    sched_post_message(cmQueue, CM_PRIM, req);
}

// Takes over msg either way: without a queue it is freed here, so callers must not touch it
// afterwards.
static void post_or_drop(uint16_t queue, void *msg)
{
    if (queue == AV_QUEUE_NONE) {
        avFreePrim(msg);
        return;
    }
    sched_post_message(queue, AV_PRIM, msg);
}

void avSendToApp(AvInstance *av, void *msg)
{
    post_or_drop(av->appQueue, msg);
}

void avSendToMedia(AvInstance *av, void *msg)
{
    post_or_drop(av->mediaQueue != AV_QUEUE_NONE ? av->mediaQueue : av->appQueue, msg);
}

// Sends only when media has a queue of its own; an app that serves both gets no such message.
void avSendStreamState(AvInstance *av, uint8_t index, uint16_t event, uint16_t value)
{
    if (av->mediaQueue == AV_QUEUE_NONE || av->mediaQueue == av->appQueue)
        return;
    AvStreamStateInd *m = (AvStreamStateInd *)sched_zalloc(sizeof(AvStreamStateInd));
    m->type = AV_STREAM_STATE_IND;
    m->index = index;
    m->event = event;
    m->value = value;
    m->appQueue = av->appQueue;
    sched_post_message(av->mediaQueue, AV_PRIM, m);
}

namespace {

typedef void (*AvHandler)(AvInstance *av, void *msg);

// The saved flag tells avTaskHandler that the message now belongs to the save queue; without it
// the message would be freed while still queued.
void save_current(AvInstance *av, void *msg)
{
    msgSaveQueuePut(&av->saveQueue, av->currentClass, msg);
    av->saved = 1;
}

// The confirm goes to the queue just set, so setting AV_QUEUE_NONE gets no answer.
void set_media_queue(AvInstance *av, void *msg)
{
    av->mediaQueue = ((const AvSetMediaQueueReq *)msg)->queue;
    AvTypeOnly *m = (AvTypeOnly *)sched_zalloc(sizeof(AvTypeOnly));
    m->type = AV_SET_MEDIA_QUEUE_CFM;
    post_or_drop(av->mediaQueue, m);
}

// Answers to the queue named in the request, as appQueue may not be set yet. avPostConnectAble
// reads incomingSecurity when it posts, so an accept already out keeps the old value.
void set_security(AvInstance *av, void *msg)
{
    const AvSetSecurityReq *req = (const AvSetSecurityReq *)msg;
    AvResultCfm *m = (AvResultCfm *)sched_zalloc(sizeof(AvResultCfm));
    if (req->type == AV_SET_INCOMING_SECURITY_REQ) {
        m->type = AV_SET_INCOMING_SECURITY_CFM;
        m->result = scSecLevelToIncoming(&av->incomingSecurity, req->level, 0, SEC_LEVEL_DEFAULT_IN);
    } else {
        m->type = AV_SET_OUTGOING_SECURITY_CFM;
        m->result = scSecLevelToOutgoing(&av->outgoingSecurity, req->level, 0, SEC_LEVEL_DEFAULT_OUT);
    }
    post_or_drop(req->queue, m);
}

void set_confirm_interval(AvInstance *av, void *msg)
{
    av->mediaConfirmInterval = ((const AvSetMediaConfirmIntervalReq *)msg)->interval;
}

// Starts the replay of saved requests. take_next leaves avQueue alone until the save queue is
// empty, so AV_RESTORE_SAVED keeps waiting there meanwhile.
void l2ca_register_cfm(AvInstance *av, void *msg)
{
    if (((const CmL2caRegisterCfm *)msg)->psm != AV_PSM)
        return;
    av->state = AV_STATE_READY;
    av->restore = 1;
    AvTypeOnly *m = (AvTypeOnly *)sched_zalloc(sizeof(AvTypeOnly));
    m->type = AV_RESTORE_SAVED;
    sched_post_message(avQueue, AV_PRIM, m);
}

void data_cfm_closing(AvInstance *av, void *msg)
{
    avDataCfmHandler(av, msg);
}

// Columns 5 to 15 are signalling commands and 24 to 34 their responses. Init saves both kinds, but
// a connect cancel must act at once, since the connect it refers to may itself sit in the save
// queue. Media queue, security and confirm interval only touch the instance and need no
// registration.
#define S save_current
#define SIG avSignalCommandHandler
#define RES avSignalResponseHandler

// Rows: Init, Ready, Closing; columns: the request type.
const AvHandler kAvTable[AV_STATE_COUNT][AV_REQUEST_TYPES] = {
    {S, S, S, avInitConnectCancelReqHandler, S, S, S, S, S, S, S, S, S, S, S, S, S, set_media_queue, nullptr,
     nullptr, nullptr, nullptr, set_security, set_security, S, S, S, S, S, S, S, S, S, S, S, set_confirm_interval},
    {avActivateReqHandler, avDeactivateReqHandler, avConnectReqHandler, avConnectCancelReqHandler,
     avDisconnectReqHandler, SIG, SIG, SIG, SIG, SIG, SIG, SIG, SIG, SIG, SIG, SIG, avMediaPacketReqHandler,
     set_media_queue, nullptr, nullptr, nullptr, nullptr, set_security, set_security, RES, RES, RES, RES, RES, RES,
     RES, RES, RES, RES, RES, set_confirm_interval},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, set_security,
     set_security, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     set_confirm_interval},
};

#undef S
#undef SIG
#undef RES

// The type minus this value is the column: 0x8015 gives 7, the SDS register confirm, and 0x8021
// gives 19, the last. Other types are freed without a handler.
constexpr PrimType CM_TABLE_FIRST = 0x800E;
constexpr uint16_t CM_TABLE_COLUMNS = 20;

// Columns from 0x800E: SDS register and unregister confirms at 7 and 8, the
// L2CAP confirms and indications from 9 to 15, the mode change at 19.
const AvHandler kCmTable[AV_STATE_COUNT][CM_TABLE_COLUMNS] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, l2ca_register_cfm, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, avSdsRegisterCfmHandler,
     avSdsUnregisterCfmHandler, nullptr, avConnectCfmHandler, avConnectAbleCfmHandler,
     avCancelConnectAbleCfmHandler, avDataCfmHandler, avDataIndHandler, avDisconnectIndHandler, nullptr, nullptr,
     nullptr, avModeChangeIndHandler},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, avSdsRegisterCfmHandler,
     avSdsUnregisterCfmHandler, nullptr, avConnectCfmHandler, avConnectAbleCfmHandler,
     avCancelConnectAbleCfmHandler, data_cfm_closing, nullptr, avDisconnectIndHandler, nullptr, nullptr, nullptr,
     nullptr},
};

// A connection manager message takes two calls, cmFreeUpstreamPrim and then pfree for the message
// itself; avFreePrim alone ends an AV one.
void free_message(MsgClass cls, void *msg)
{
    if (msg == nullptr)
        return;
    if (cls == CM_PRIM) {
        cmFreeUpstreamPrim(CM_PRIM, msg);
        pfree(msg);
    } else if (cls == AV_PRIM) {
        avFreePrim(msg);
    } else {
        pfree(msg);
    }
}

// Saved messages come first so that requests keep their order of arrival. restore stays 0 during
// Init, otherwise a saved message would be taken and saved again without end.
bool take_next(AvInstance *av, MsgClass *cls, void **msg)
{
    if (av->restore) {
        if (msgSaveQueueTake(&av->saveQueue, cls, msg))
            return true;
        av->restore = 0;
    }
    return sched_take_message(avQueue, cls, msg) != 0;
}

} // namespace

// The registration request goes out last, when the instance is complete; its confirm is what ends
// Init.
void avTaskInit(void **inst)
{
    AvInstance *av = (AvInstance *)sched_zalloc(sizeof(AvInstance));
    av->appQueue = AV_QUEUE_NONE;
    av->mediaQueue = AV_QUEUE_NONE;
    scSecLevelToIncoming(&av->incomingSecurity, 1, 0, SEC_LEVEL_DEFAULT_IN);
    scSecLevelToOutgoing(&av->outgoingSecurity, 1, 0, SEC_LEVEL_DEFAULT_OUT);
    av->mediaConfirmInterval = AV_MEDIA_CONFIRM_DEFAULT;
    for (AvStream &s : av->streams)
        avClearStream(&s);
    for (AvConnection &c : av->connections)
        c.cid = AV_CID_NONE;
    *inst = av;
    avInst = av;
    static const uint32_t uuids[] = {0x110B, 0x110A};
    avSendCm(cmBuildL2caRegisterReq(avQueue, AV_PSM, uuids, 2));
}

// Drains both queues first, because the messages in them belong to the task, then frees what the
// instance holds. The retry timer must be cancelled before pfree, as it carries av. With a null
// instance avQueue is still drained.
void avTaskDeinit(void **inst)
{
    AvInstance *av = (AvInstance *)*inst;
    MsgClass cls = 0;
    void *msg = nullptr;
    if (av != nullptr)
        while (msgSaveQueueTake(&av->saveQueue, &cls, &msg))
            free_message(cls, msg);
    while (sched_take_message(avQueue, &cls, &msg))
        free_message(cls, msg);
    if (av != nullptr) {
        for (uint8_t i = 0; i < AV_MAX_STREAMS; i++)
            if (av->streams[i].state != AV_STREAM_FREE)
                avFreeStream(av, i);
        for (uint8_t i = 0; i < AV_MAX_CONNECTIONS; i++)
            avFreeConnection(av, i);
        avdtpDropAllPartials(&av->partials);
        if (av->retryTimer != TIMER_ID_NONE)
            sched_cancel_timer(av->retryTimer, nullptr, nullptr);
        pfree(av);
    }
    avInst = nullptr;
    *inst = nullptr;
}

// The instance is still read after a handler returns, so no handler may free it.
void avTaskHandler(void **inst)
{
    AvInstance *av = (AvInstance *)*inst;
    MsgClass cls = 0;
    void *msg = nullptr;
    if (av == nullptr || !take_next(av, &cls, &msg))
        return;
    av->current = msg;
    av->currentClass = cls;
    av->saved = 0;
    if (msg != nullptr) {
        PrimType type = *(const PrimType *)msg;
        if (cls == CM_PRIM) {
            if (type >= CM_TABLE_FIRST && type < CM_TABLE_FIRST + CM_TABLE_COLUMNS) {
                AvHandler h = kCmTable[av->state][type - CM_TABLE_FIRST];
                if (h != nullptr)
                    h(av, msg);
            }
        } else if (cls == AV_PRIM) {
            if (type < AV_REQUEST_TYPES) {
                AvHandler h = kAvTable[av->state][type];
                if (h != nullptr)
                    h(av, msg);
            }
        } else if (cls == CLASS_CLEANUP) {
            // Only the cleanup of the queue now stored as appQueue counts; with no app known the
            // message has no effect.
            const AvCleanupMsg *m = (const AvCleanupMsg *)msg;
            if (m->type == 0 && m->queue == av->appQueue && av->appQueue != AV_QUEUE_NONE)
                avCleanup(av);
        }
        // Checked after the dispatch, since this very message may have changed the state.
        if (av->state == AV_STATE_CLOSING)
            avCheckClosed(av);
    }
    if (!av->saved)
        free_message(cls, msg);
    av->current = nullptr;
    av->saved = 0;
}
