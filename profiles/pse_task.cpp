// The phone-book server's task: start-up registration, activation and
// deactivation, the link's life, message intake and the dispatch tables by
// state, and the helpers every step shares.
#include "profiles/pse_task.h"

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "profiles/common_lib.h"
#include "profiles/pse_inst.h"
#include "stack/common/msg_block.h"

namespace {

// Held in transport.link while no link is up.
constexpr uint8_t NO_LINK = 255;

// The single instance. The handler and pseTaskDeinit work from this pointer and not from their
// argument, and null makes both return at once.
PseInstance *g_pse = nullptr;

const uint32_t kPceUuid[1] = {PSE_SERVICE_PCE};

void registerRecord(PseInstance *pse)
{
    uint8_t *record = (uint8_t *)sched_alloc(PSE_RECORD_SIZE);
    pseMakeRecord(record, pse->transport.serverChannel, pse->recordOptions[0], pse->recordOptions[1]);
    pseSendToCm(cmBuildSdsRegisterReq(pbapServerQueue, record, PSE_RECORD_SIZE));
}

void unregisterRecord(PseInstance *pse)
{
    pseSendToCm(cmBuildSdsUnregisterReq(pbapServerQueue, pse->recordHandle));
}

// Uses the security level stored at this moment. A level changed by setSecurity while already
// listening counts from the next call.
void listen(PseInstance *pse)
{
    pseSendToCm(cmBuildConnectAbleReq(pbapServerQueue, PSE_CLASS_OF_DEVICE, 0, PSE_FRAME_SIZE,
                                      pse->transport.serverChannel, pse->incomingSecurity,
                                      (uint16_t)PSE_SERVICE_PSE));
}

void dropHeldResponse(PseInstance *pse)
{
    pfree(pse->heldResponse);
    pse->heldResponse = nullptr;
}

// ---- start-up and activation -------------------------------------------------------

void holdBack(PseInstance *pse)
{
    pseHoldBack(pse);
}

// On failure the state stays Init, where activate and deactivate requests are held back. On
// success the move to Idle comes before the trigger, so that held requests meet a state that can
// act on them.
void registerCfm(PseInstance *pse)
{
    const CmRegisterCfm *cfm = (const CmRegisterCfm *)pse->curMsg;
    if (cfm->result != 0) {
        DLOGE("pse error: no server channel (%u)", cfm->result);
        return;
    }
    pse->transport.serverChannel = cfm->serverChannel;
    pseSetState(pse, PSE_ST_IDLE);
    pseRestoreTrigger(pse);
}

void activateReq(PseInstance *pse)
{
    const PseActivateReq *req = (const PseActivateReq *)pse->curMsg;
    pseSetState(pse, PSE_ST_REGISTERING);
    // Must be stored before any indication is sent, since pseSendToApp posts to this queue.
    pse->appQueue = req->appQueue;
    pse->recordOptions[0] = req->option0311;
    pse->recordOptions[1] = req->repositories;
    registerRecord(pse);
}

void sdsRegisterCfm(PseInstance *pse)
{
    const CmSdsRegisterCfm *cfm = (const CmSdsRegisterCfm *)pse->curMsg;
    if (cfm->result != 0) {
        DLOGE("pse error: server record not registered (%u), registering again", cfm->result);
        // The state stays Registering, so the confirmation of the new attempt comes back to this
        // function.
        registerRecord(pse);
        return;
    }
    // Kept because unregisterRecord needs the handle to take the record out again.
    pse->recordHandle = cfm->handle;
    pseSetState(pse, PSE_ST_LISTENING);
    listen(pse);
    pseRestoreTrigger(pse);
}

void listeningConnectAbleCfm(PseInstance *pse)
{
    const CmConnectAbleCfm *cfm = (const CmConnectAbleCfm *)pse->curMsg;
    // A confirmation for another server channel is not ours and changes nothing.
    if (cfm->serverChannel != pse->transport.serverChannel)
        return;
    if (cfm->result != 0) {
        // A failed wait for a client is simply started again, and the state stays Listening.
        listen(pse);
        return;
    }
    pseSetState(pse, PSE_ST_LINKED);
    // The link id, frame size and client address come from this confirmation. Later releases, data
    // responses and disconnect indications rely on them.
    pse->transport.link = cfm->linkId;
    pse->transport.frameSize = cfm->maxFrameSize;
    pse->clientAddr = cfm->addr;
    pseSendToCm(cmBuildControlReq(pse->transport.link, pse->transport.serverChannel,
                                  rfcModemStatusToSignals(PSE_MODEM_STATUS, RFC_ROLE_DCE), 0));
}

// ---- the link ------------------------------------------------------------------------

void backToListening(PseInstance *pse)
{
    // Undoes what one client left behind: transport, session flags, held response, saved messages,
    // connection id and folder. The record stays registered and the server channel is kept, so
    // listening can start at once for the next client.
    obexTransportReset(&pse->transport);
    pse->transport.link = NO_LINK;
    pse->transport.maxRxPacket = OBEX_DEFAULT_MAX_RX_PACKET;
    pse->transport.frameSize = PSE_FRAME_SIZE;
    pseClearSession(pse);
    dropHeldResponse(pse);
    pseDropSaved(pse);
    pse->connectionId = PSE_NO_CONNECTION;
    pse->folder = PSE_FOLDER_ROOT;
    pseSetState(pse, PSE_ST_LISTENING);
    listen(pse);
}

void linkLost(PseInstance *pse)
{
    const CmDisconnectInd *ind = (const CmDisconnectInd *)pse->curMsg;
    // The end of some other link must not tear down the current one.
    if (ind->linkId != pse->transport.link)
        return;
    // In Linked no disconnect indication is sent, because the OBEX connection is not open there.
    if (pse->state == PSE_ST_SERVING)
        pseSendDisconnectInd(pse, PSE_NO_CONNECTION);
    backToListening(pse);
}

// Outside Serving the result is not used: no success is owed and no saved answers are released
// from here.
void dataCfm(PseInstance *pse)
{
    obexDataConfirmed(&pse->transport);
}

void modeChangeInd(PseInstance *pse)
{
    const CmRfcModeChangeInd *ind = (const CmRfcModeChangeInd *)pse->curMsg;
    // Only a successful change to park is answered, with a request to go back to active mode.
    if (ind->result == 0 && ind->mode == PSE_MODE_PARK)
        pseSendToCm(cmBuildRfcModeChangeReq(pse->transport.link, pse->transport.serverChannel, PSE_MODE_ACTIVE));
}

void portnegInd(PseInstance *pse)
{
    const CmPortnegInd *ind = (const CmPortnegInd *)pse->curMsg;
    RfcPortParams p = ind->portParams;
    // A request value of 1 gets the default parameters; otherwise the proposed ones are sent back
    // unchanged.
    if (ind->request == 1)
        rfcPortParamsDefault(&p);
    pseSendToCm(cmBuildPortnegRes(ind->serverChannel, ind->linkId, &p));
}

// Allowed in every state. The confirmation goes to the queue named in the request, because
// appQueue is not set until an activation.
void setSecurity(PseInstance *pse)
{
    const PseSetIncomingSecurityReq *req = (const PseSetIncomingSecurityReq *)pse->curMsg;
    PseSecurityCfm *cfm = (PseSecurityCfm *)sched_zalloc(sizeof(PseSecurityCfm));
    cfm->type = PSE_SET_INCOMING_SECURITY_CFM;
    cfm->result = scSecLevelToIncoming(&pse->incomingSecurity, (uint8_t)req->level, PSE_SEC_MANDATORY,
                                       PSE_SEC_DEFAULT);
    sched_post_message(req->queue, PSE_PRIM, cfm);
}

void ignore(PseInstance *)
{
}

// ---- stopping ----------------------------------------------------------------------------

void deactivateReq(PseInstance *pse)
{
    // Without a link there is just the wait for a client to cancel. In Linked and Serving the link
    // is released, and what is still queued or held for the client is dropped.
    if (pse->state == PSE_ST_LISTENING) {
        pseSendToCm(cmBuildCancelConnectAbleReq(pbapServerQueue, pse->transport.serverChannel));
    } else {
        obexTransportReset(&pse->transport);
        pseSendToCm(cmBuildReleaseReq(pse->transport.link, pse->transport.serverChannel));
        dropHeldResponse(pse);
        pseDropSaved(pse);
    }
    pseClearSession(pse);
    // The record is removed later, by the confirmations handled in Stopping, and the user hears of
    // the end from unregisterCfm.
    pseSetState(pse, PSE_ST_STOPPING);
}

void stoppingCancelCfm(PseInstance *pse)
{
    // A failed cancel takes no step here. If a client got through first, stoppingConnectAbleCfm
    // carries the shutdown on.
    if (((const CmResultCfm *)pse->curMsg)->result == 0)
        unregisterRecord(pse);
}

void stoppingConnectAbleCfm(PseInstance *pse)
{
    const CmConnectAbleCfm *cfm = (const CmConnectAbleCfm *)pse->curMsg;
    if (cfm->result != 0) {
        unregisterRecord(pse);
        return;
    }
    // The client connected although we are stopping, so the new link is released first. Its end
    // leads to stoppingLinkEnds, which removes the record.
    pse->transport.link = cfm->linkId;
    pseSendToCm(cmBuildReleaseReq(cfm->linkId, pse->transport.serverChannel));
}

void stoppingLinkEnds(PseInstance *pse)
{
    pse->transport.link = NO_LINK;
    unregisterRecord(pse);
}

void unregisterCfm(PseInstance *pse)
{
    const CmSdsUnregisterCfm *cfm = (const CmSdsUnregisterCfm *)pse->curMsg;
    if (cfm->result != 0) {
        DLOGE("pse error: server record not removed (%u), removing again", cfm->result);
        unregisterRecord(pse);
        return;
    }
    pse->recordHandle = 0;
    pse->connectionId = PSE_NO_CONNECTION;
    pse->folder = PSE_FOLDER_ROOT;
    pseSetState(pse, PSE_ST_IDLE);
    // Sent after the state is Idle, so an activate request that follows the confirmation is
    // accepted. One that comes during Stopping has no action and is dropped.
    pseSendToApp(pse, pseBuildTypeOnly(PSE_DEACTIVATE_CFM));
    pseRestoreTrigger(pse);
}

// ---- dispatch tables ------------------------------------------------------------------------

constexpr PseAction NO = nullptr;
// Answers have an action in Serving alone. In any other state the message is just freed by
// pseTaskHandler.
#define ANSWER {NO, NO, NO, NO, NO, pseAnswer, NO}

// Requests by type and state: Init, Idle, Registering, Listening, Linked,
// Serving, Stopping.
const PseAction kRequests[PSE_SET_INCOMING_SECURITY_REQ + 1][PSE_ST_COUNT] = {
    /* 0 activate        */ {holdBack, activateReq, NO, NO, NO, NO, NO},
    /* 1 deactivate      */ {holdBack, NO, holdBack, deactivateReq, deactivateReq, deactivateReq, NO},
    /* 2 connect res     */ {NO, NO, NO, pseListeningConnectRes, pseConnectRes, NO, NO},
    /* 3 auth challenge  */ {NO, NO, NO, NO, pseAuthChallengeReq, pseAuthChallengeReq, NO},
    /* 4 auth response   */ {NO, NO, NO, NO, pseAuthResponseRes, pseAuthResponseRes, NO},
    /* 5 pull phonebook  */ ANSWER,
    /* 6 phonebook size  */ ANSWER,
    /* 7 pull mch        */ ANSWER,
    /* 8 mch size        */ ANSWER,
    /* 9 set folder      */ ANSWER,
    /* 10 pull listing   */ ANSWER,
    /* 11 listing size   */ ANSWER,
    /* 12 mch listing    */ ANSWER,
    /* 13 mch list size  */ ANSWER,
    /* 14 vcard entry    */ ANSWER,
    /* 15 data           */ ANSWER,
    /* 16 security       */ {setSecurity, setSecurity, setSecurity, setSecurity, setSecurity, setSecurity,
                             setSecurity},
};
#undef ANSWER

constexpr PrimType CM_TABLE_FIRST = 0x8000;
constexpr PrimType CM_TABLE_LAST = 0x8016;

// Rows follow the type and columns the state, in the order given for kRequests. Type 0x8015 in
// Registering is row 21, column 2: sdsRegisterCfm. The empty rows must stay, or the types after
// them would reach the wrong actions.
const PseAction kCm[CM_TABLE_LAST - CM_TABLE_FIRST + 1][PSE_ST_COUNT] = {
    /* 8000 cancel cfm     */ {NO, NO, NO, NO, NO, NO, stoppingCancelCfm},
    /* 8001 */ {NO, NO, NO, NO, NO, NO, NO},
    /* 8002 connect able   */ {NO, NO, NO, listeningConnectAbleCfm, NO, NO, stoppingConnectAbleCfm},
    /* 8003 register cfm   */ {registerCfm, NO, NO, NO, NO, NO, NO},
    /* 8004 disconnect ind */ {NO, NO, NO, NO, linkLost, linkLost, stoppingLinkEnds},
    /* 8005 */ {NO, NO, NO, NO, NO, NO, NO},
    /* 8006 */ {NO, NO, NO, NO, NO, NO, NO},
    /* 8007 */ {NO, NO, NO, NO, NO, NO, NO},
    /* 8008 data ind       */ {NO, NO, NO, NO, pseLinkedDataInd, pseServingDataInd, NO},
    /* 8009 data cfm       */ {NO, NO, NO, NO, dataCfm, pseServingDataCfm, dataCfm},
    /* 800A control ind    */ {NO, NO, NO, NO, ignore, ignore, ignore},
    /* 800B mode change    */ {NO, NO, NO, NO, modeChangeInd, modeChangeInd, modeChangeInd},
    /* 800C portneg ind    */ {NO, NO, NO, portnegInd, portnegInd, portnegInd, portnegInd},
    /* 800D */ {NO, NO, NO, NO, NO, NO, NO},
    /* 800E */ {NO, NO, NO, NO, NO, NO, NO},
    /* 800F */ {NO, NO, NO, NO, NO, NO, NO},
    /* 8010 */ {NO, NO, NO, NO, NO, NO, NO},
    /* 8011 */ {NO, NO, NO, NO, NO, NO, NO},
    /* 8012 */ {NO, NO, NO, NO, NO, NO, NO},
    /* 8013 */ {NO, NO, NO, NO, NO, NO, NO},
    /* 8014 */ {NO, NO, NO, NO, NO, NO, NO},
    /* 8015 sds register   */ {NO, NO, sdsRegisterCfm, NO, NO, NO, NO},
    /* 8016 sds unregister */ {NO, NO, NO, NO, NO, NO, unregisterCfm},
};

// Contents go before the block itself, by the rules of the message's class. Null is accepted
// because an action that keeps its message clears curMsg.
void freeMessage(MsgClass cls, void *msg)
{
    if (!msg)
        return;
    if (cls == CM_PRIM)
        cmFreeUpstreamPrim(cls, msg);
    else if (cls == PSE_PRIM)
        pseFreeContents(msg);
    pfree(msg);
}

void dispatch(PseInstance *pse)
{
    PrimType type = *(const PrimType *)pse->curMsg;
    PseAction action = nullptr;
    if (pse->curClass == CM_PRIM) {
        if (type >= CM_TABLE_FIRST && type <= CM_TABLE_LAST)
            action = kCm[type - CM_TABLE_FIRST][pse->state];
    } else if (pse->curClass == PSE_PRIM) {
        // PSE_RESTORE_SAVED has no action and no log entry: it is there to wake the task, and
        // takeNext does the work.
        if (type <= PSE_SET_INCOMING_SECURITY_REQ)
            action = kRequests[type][pse->state];
        else if (type != PSE_RESTORE_SAVED)
            DLOGE("pse error: unknown request 0x%x dropped", type);
    }
    if (action)
        action(pse);
}

int takeNext(PseInstance *pse)
{
    pse->fromSaved = 0;
    // Held answers stay in order behind a packet still going out in pieces.
    if (pse->restoreFlag && pse->transport.txPacket)
        pse->restoreFlag = 0;
    if (pse->restoreFlag) {
        // Saved messages go before new ones, one for each call. fromSaved marks their origin while
        // they are handled.
        if (msgSaveQueueTake(&pse->saveQueue, &pse->curClass, &pse->curMsg)) {
            pse->fromSaved = 1;
            return 1;
        }
        // The save queue is empty, so this call goes on to the task's own queue.
        pse->restoreFlag = 0;
    }
    return sched_take_message(pbapServerQueue, &pse->curClass, &pse->curMsg);
}

} // namespace

// ---- shared helpers ---------------------------------------------------------------------------

void pseSendToApp(PseInstance *pse, void *ind)
{
    sched_post_message(pse->appQueue, PSE_PRIM, ind);
}

void pseSendToCm(void *req)
{
    sched_post_message(cmQueue, CM_PRIM, req);
}

// The flag alone would wait for the next message to arrive. The posted one makes the task run, so
// saved messages are taken without outside traffic.
void pseRestoreTrigger(PseInstance *pse)
{
    sched_post_message(pbapServerQueue, PSE_PRIM, pseBuildTypeOnly(PSE_RESTORE_SAVED));
    pse->restoreFlag = 1;
}

// The save queue now owns the message. Clearing curMsg keeps pseTaskHandler from freeing it.
void pseHoldBack(PseInstance *pse)
{
    msgSaveQueuePut(&pse->saveQueue, PSE_PRIM, pse->curMsg);
    pse->curMsg = nullptr;
}

void pseDropSaved(PseInstance *pse)
{
    MsgClass cls = 0;
    void *msg = nullptr;
    while (msgSaveQueueTake(&pse->saveQueue, &cls, &msg))
        freeMessage(cls, msg);
}

// The id is passed in because the two cases differ: a lost link reports PSE_NO_CONNECTION, while a
// DISCONNECT request reports the open connection's id.
void pseSendDisconnectInd(PseInstance *pse, uint32_t connectionId)
{
    PseDisconnectInd *ind = (PseDisconnectInd *)sched_zalloc(sizeof(PseDisconnectInd));
    ind->type = PSE_DISCONNECT_IND;
    ind->connectionId = connectionId;
    ind->addr = pse->clientAddr;
    pseSendToApp(pse, ind);
}

void pseSetState(PseInstance *pse, uint32_t state)
{
    pse->state = state;
}

// Clears flags only. The connection id, folder, held response and saved messages are left to the
// callers that must drop them.
void pseClearSession(PseInstance *pse)
{
    pse->getActive = 0;
    pse->abortSeen = 0;
    pse->successOwed = 0;
    pse->challengeSent = 0;
    pse->clientChallenged = 0;
    pse->connectSeen = 0;
    pse->connectIndPending = 0;
}

int pseReceive(PseInstance *pse, uint8_t **pkt, uint32_t *len, int *empty)
{
    CmDataInd *ind = (CmDataInd *)pse->curMsg;
    // Sent for each data indication, even when it is empty or holds just part of a packet.
    pseSendToCm(cmBuildDataRes(pse->transport.link, pse->transport.serverChannel));
    uint16_t n = msgBlockChainLength(ind->data);
    *empty = n == 0;
    if (n == 0)
        return 0;
    uint8_t *flat = (uint8_t *)sched_alloc(n);
    // The block chain is copied into one flat buffer, which obexReceive needs as its input. The
    // result is nonzero only when a whole packet is ready in pkt; until then the caller just
    // returns.
    n = msgBlockChainPeek(ind->data, 0, flat, n);
    int whole = obexReceive(&pse->transport, flat, n, pkt, len);
    pfree(flat);
    return whole;
}

// ---- task entry points --------------------------------------------------------------------------

void pseTaskInit(void **inst)
{
    PseInstance *pse = (PseInstance *)sched_zalloc(sizeof(PseInstance));
    g_pse = pse;
    if (inst)
        *inst = pse;
    pseSetState(pse, PSE_ST_INIT);
    obexTransportInit(&pse->transport);
    pse->transport.link = NO_LINK;
    pse->connectionId = PSE_NO_CONNECTION;
    pse->folder = PSE_FOLDER_ROOT;
    scSecLevelToIncoming(&pse->incomingSecurity, 1, PSE_SEC_MANDATORY, PSE_SEC_DEFAULT);
    // The state stays Init until registerCfm brings the server channel.
    pseSendToCm(cmBuildRegisterReq(pbapServerQueue, kPceUuid, 1));
}

void pseTaskDeinit(void **inst)
{
    PseInstance *pse = g_pse;
    if (!pse)
        return;
    // Saved messages and those still in the task's queue are freed with their contents while the
    // instance exists. The pointer is cleared last, so a later handler call finds nothing to work
    // on.
    pseDropSaved(pse);
    MsgClass cls = 0;
    void *msg = nullptr;
    while (sched_take_message(pbapServerQueue, &cls, &msg))
        freeMessage(cls, msg);
    dropHeldResponse(pse);
    obexTransportReset(&pse->transport);
    pfree(pse);
    g_pse = nullptr;
    if (inst)
        *inst = nullptr;
}

void pseTaskHandler(void **)
{
    PseInstance *pse = g_pse;
    if (!pse || !takeNext(pse))
        return;
    // One message is handled for each call. An action that keeps its message sets curMsg to null;
    // whatever is left is freed here, also when no action was found for it.
    if (pse->curMsg)
        dispatch(pse);
    freeMessage(pse->curClass, pse->curMsg);
    pse->curMsg = nullptr;
}
