// The phone-book client's task: start-up registration, message intake and
// the dispatch tables by state, and the helpers every step shares.
#include "profiles/pac_task.h"

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "profiles/common_lib.h"
#include "profiles/pac_inst.h"
#include "stack/common/msg_block.h"

// Runs the phone-book client's message loop and owns its single instance. Start-up goes in steps:
// the service record is registered, its confirmation leads to registration with the connection
// manager, and that confirmation opens the Idle state. From then on each handler run takes one
// message, and dispatch picks an action by message type and state. The message in `curMsg` is
// freed after the action unless the action took it and cleared the pointer. The helpers at the end
// keep the ownership rules for messages, timers and prepared confirmations.
const uint8_t pacClientRecord[PAC_RECORD_SIZE] = {
    0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x2E,                                 // ServiceClassIDList
    0x09, 0x01, 0x00, 0x25, 0x14, 'P', 'h', 'o', 'n', 'e', 'b', 'o', 'o', 'k', ' ', // ServiceName
    'A',  'c',  'c',  'e',  's',  's',  ' ',  'P',  'C',  'E',
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x30, 0x09, 0x01, 0x00, // profile 0x1130 v1.0
};

namespace {

// Null outside the time between init and deinit; the handler and the timer callback both check
// against it.
PacInstance *g_pac = nullptr;

const uint32_t kPseUuid[1] = {PAC_SERVICE_PSE};

void registerRecord()
{
    uint8_t *record = (uint8_t *)sched_alloc(PAC_RECORD_SIZE);
    btMemCopy(record, pacClientRecord, PAC_RECORD_SIZE);
    pacSendToCm(cmBuildSdsRegisterReq(pbapClientQueue, record, PAC_RECORD_SIZE));
}

// ---- registration ---------------------------------------------------------------

void sdsRegisterCfm(PacInstance *pac)
{
    const CmSdsRegisterCfm *cfm = (const CmSdsRegisterCfm *)pac->curMsg;
    if (cfm->result != 0) {
        DLOGE("pac error: client record not registered (%u), registering again", cfm->result);
        registerRecord();
        return;
    }
    // The server channel is requested only after the record is in place.
    pacSendToCm(cmBuildRegisterReq(pbapClientQueue, kPseUuid, 1));
}

void registerCfm(PacInstance *pac)
{
    const CmRegisterCfm *cfm = (const CmRegisterCfm *)pac->curMsg;
    if (cfm->result != 0)
        return;
    pac->transport.serverChannel = cfm->serverChannel;
    pacSetState(pac, PAC_ST_IDLE);
    // This message carries no work of its own, and dispatch passes over it without a log line. The
    // saved requests come out through `restoreFlag`, which takeNext looks at before the queue.
    sched_post_message(pbapClientQueue, PAC_PRIM, pacBuildTypeOnly(PAC_RESTORE_SAVED));
    pac->restoreFlag = 1;
}

// Used for connect requests that arrive in the Init state, before a server channel is known.
void holdBack(PacInstance *pac)
{
    msgSaveQueuePut(&pac->saveQueue, PAC_PRIM, pac->curMsg);
    // The save queue holds the message now; without this the handler would free it under the
    // queue.
    pac->curMsg = nullptr;
}

void setSecurity(PacInstance *pac)
{
    const PacSetOutgoingSecurityReq *req = (const PacSetOutgoingSecurityReq *)pac->curMsg;
    PacResultCfm *cfm = (PacResultCfm *)sched_zalloc(sizeof(PacResultCfm));
    cfm->type = PAC_SET_OUTGOING_SECURITY_CFM;
    cfm->result = scSecLevelToOutgoing(&pac->outgoingSecurity, (uint8_t)req->level, PAC_SEC_MANDATORY,
                                       PAC_SEC_DEFAULT);
    // Answers the queue named in the request instead of `appQueue`, as this request is accepted in
    // every state, including before any connection.
    sched_post_message(req->queue, PAC_PRIM, cfm);
}

// ---- link modes and port parameters ------------------------------------------------

void modeChangeInd(PacInstance *pac)
{
    const CmRfcModeChangeInd *ind = (const CmRfcModeChangeInd *)pac->curMsg;
    // A failed change leaves `linkMode` at the last mode that was really entered.
    if (ind->result != 0)
        return;
    pac->linkMode = ind->mode;
    // Park is left again at once. A return to active mode while connected starts the idle timer if
    // none is running, which is how it resumes after a sniff period.
    if (ind->mode == PAC_MODE_PARK)
        pacSendToCm(cmBuildRfcModeChangeReq(pac->transport.link, pac->transport.serverChannel, PAC_MODE_ACTIVE));
    else if (ind->mode == PAC_MODE_ACTIVE && pac->state == PAC_ST_CONNECTED && pac->idleTimer == TIMER_ID_NONE)
        pacStartIdleTimer(pac);
}

void portnegInd(PacInstance *pac)
{
    const CmPortnegInd *ind = (const CmPortnegInd *)pac->curMsg;
    // Works on a copy: a request value of 1 is answered with the default parameters, any other
    // value with the proposed ones sent back.
    RfcPortParams p = ind->portParams;
    if (ind->request == 1)
        rfcPortParamsDefault(&p);
    pacSendToCm(cmBuildPortnegRes(ind->serverChannel, ind->linkId, &p));
}

void connectingDataCfm(PacInstance *pac)
{
    // The result is not needed here, since an ABORT can only be waiting in the connected state.
    obexDataConfirmed(&pac->transport);
}

// Has the same effect as an empty table entry: the message is simply freed by the handler.
void ignore(PacInstance *)
{
}

// ---- dispatch tables --------------------------------------------------------------

constexpr PacAction NO = nullptr;

// Requests by type and state: Init, Idle, Connecting, Connected, Disconnecting.
const PacAction kRequests[PAC_SET_OUTGOING_SECURITY_REQ + 1][PAC_ST_COUNT] = {
    /* 0 connect        */ {holdBack, pacConnectReq, NO, NO, NO},
    /* 1 auth response  */ {NO, NO, pacAuthResponseRes, pacAuthResponseRes, NO},
    /* 2 pull phonebook */ {NO, NO, NO, pacCarryOut, NO},
    /* 3 next part      */ {NO, NO, NO, pacCarryOut, NO},
    /* 4 folder down    */ {NO, NO, NO, pacCarryOut, NO},
    /* 5 folder up      */ {NO, NO, NO, pacCarryOut, NO},
    /* 6 folder root    */ {NO, NO, NO, pacCarryOut, NO},
    /* 7 pull listing   */ {NO, NO, NO, pacCarryOut, NO},
    /* 8 next part      */ {NO, NO, NO, pacCarryOut, NO},
    /* 9 pull entry     */ {NO, NO, NO, pacCarryOut, NO},
    /* 10 next part     */ {NO, NO, NO, pacCarryOut, NO},
    /* 11 abort         */ {NO, NO, NO, pacAbortReq, NO},
    /* 12 disconnect    */ {NO, NO, pacStopConnecting, pacDisconnectReq, NO},
    /* 13 cancel        */ {pacCancelHeldConnect, NO, pacCancelConnecting, pacCancelConnected, NO},
    /* 14 security      */ {setSecurity, setSecurity, setSecurity, setSecurity, setSecurity},
};

constexpr PrimType CM_TABLE_FIRST = 0x8000;
constexpr PrimType CM_TABLE_LAST = 0x8016;

// The row is the type minus 0x8000 and the column is the state. Type 0x8008 in the connected state
// is row 8, column 3, pacConnectedDataInd. Rows must stay in numeric order, with empty ones kept
// for unused types.
const PacAction kCm[CM_TABLE_LAST - CM_TABLE_FIRST + 1][PAC_ST_COUNT] = {
    /* 8000 */ {NO, NO, NO, NO, NO},
    /* 8001 connect cfm    */ {NO, NO, pacConnectCfm, NO, pacDisconnectingConnectCfm},
    /* 8002 */ {NO, NO, NO, NO, NO},
    /* 8003 register cfm   */ {registerCfm, NO, NO, NO, NO},
    /* 8004 disconnect ind */ {NO, NO, pacConnectingDisconnectInd, pacConnectedDisconnectInd,
                               pacDisconnectingDisconnectInd},
    /* 8005 */ {NO, NO, NO, NO, NO},
    /* 8006 */ {NO, NO, NO, NO, NO},
    /* 8007 */ {NO, NO, NO, NO, NO},
    /* 8008 data ind       */ {NO, ignore, pacConnectingDataInd, pacConnectedDataInd, ignore},
    /* 8009 data cfm       */ {NO, NO, connectingDataCfm, pacConnectedDataCfm, ignore},
    /* 800A control ind    */ {NO, NO, ignore, ignore, ignore},
    /* 800B mode change    */ {NO, NO, modeChangeInd, modeChangeInd, modeChangeInd},
    /* 800C portneg ind    */ {NO, NO, portnegInd, portnegInd, ignore},
    /* 800D */ {NO, NO, NO, NO, NO},
    /* 800E sdc search ind */ {NO, NO, pacSdcSearchInd, NO, pacSdcSearchInd},
    /* 800F sdc search cfm */ {NO, NO, pacSdcSearchCfm, NO, pacSdcSearchCfm},
    /* 8010 */ {NO, NO, NO, NO, NO},
    /* 8011 */ {NO, NO, NO, NO, NO},
    /* 8012 */ {NO, NO, NO, NO, NO},
    /* 8013 sdc close ind  */ {NO, NO, pacSdcCloseInd, NO, pacDisconnectingSdcCloseInd},
    /* 8014 sdc release    */ {NO, ignore, ignore, ignore, ignore},
    /* 8015 sds register   */ {sdsRegisterCfm, NO, NO, NO, NO},
    /* 8016 */ {NO, NO, NO, NO, NO},
};

void freeMessage(MsgClass cls, void *msg)
{
    // Null is normal here: it means the action kept the message.
    if (!msg)
        return;
    // What the message points to must go first, while the message can still be read; the block
    // itself follows.
    if (cls == CM_PRIM)
        cmFreeUpstreamPrim(cls, msg);
    else if (cls == PAC_PRIM)
        pacFreeRequestContents(msg);
    pfree(msg);
}

void dispatch(PacInstance *pac)
{
    PrimType type = *(const PrimType *)pac->curMsg;
    PacAction action = nullptr;
    if (pac->curClass == CM_PRIM) {
        // The range check must come before the subtraction, which would otherwise index outside
        // the table.
        if (type >= CM_TABLE_FIRST && type <= CM_TABLE_LAST)
            action = kCm[type - CM_TABLE_FIRST][pac->state];
    } else if (pac->curClass == PAC_PRIM) {
        if (type <= PAC_SET_OUTGOING_SECURITY_REQ)
            action = kRequests[type][pac->state];
        else if (type != PAC_RESTORE_SAVED)
            DLOGE("pac error: unknown request 0x%x dropped", type);
    }
    // A type with no entry for the current state is dropped, and the handler frees it.
    if (action)
        action(pac);
}

int takeNext(PacInstance *pac)
{
    // Saved requests come before newer ones in the queue, which keeps their order of arrival. The
    // flag falls once the save queue is empty.
    if (pac->restoreFlag) {
        if (msgSaveQueueTake(&pac->saveQueue, &pac->curClass, &pac->curMsg))
            return 1;
        pac->restoreFlag = 0;
    }
    return sched_take_message(pbapClientQueue, &pac->curClass, &pac->curMsg);
}

void drainQueue(MsgSaveQueue *queue)
{
    MsgClass cls = 0;
    void *msg = nullptr;
    while (msgSaveQueueTake(queue, &cls, &msg))
        freeMessage(cls, msg);
}

// The numbers 0, 1 and 2 must match those given to sched_add_timer in the start helpers.
void timerFired(uint16_t which, void *ptr)
{
    PacInstance *pac = (PacInstance *)ptr;
    // Only the pointer values are compared, so a timer that outlives its instance does not touch
    // freed memory.
    if (pac != g_pac)
        return;
    switch (which) {
    case 0:
        // The id is cleared before the action runs. pacStartIdleTimer first stops the old timer,
        // and would otherwise cancel an id that has already expired.
        pac->idleTimer = TIMER_ID_NONE;
        pacIdleTimerFired(pac);
        break;
    case 1:
        pac->abortTimer = TIMER_ID_NONE;
        pac->abortTimerRunning = 0;
        pacAbortTimerFired(pac);
        break;
    default:
        pac->abortCfmTimer = TIMER_ID_NONE;
        pacAbortCfmTimerFired(pac);
        break;
    }
}

} // namespace

// ---- shared helpers -----------------------------------------------------------------

void pacSendToApp(PacInstance *pac, void *answer)
{
    sched_post_message(pac->appQueue, PAC_PRIM, answer);
}

void pacSendToCm(void *req)
{
    sched_post_message(cmQueue, CM_PRIM, req);
}

void pacSetState(PacInstance *pac, uint32_t state)
{
    pac->state = state;
}

void pacDropOperation(PacInstance *pac)
{
    if (pac->operation) {
        pacFreeRequestContents(pac->operation);
        pfree(pac->operation);
        pac->operation = nullptr;
    }
}

void pacTakeOperation(PacInstance *pac)
{
    // Frees the previous operation first, as overwriting the pointer would leak it.
    pacDropOperation(pac);
    pac->operation = pac->curMsg;
    pac->curMsg = nullptr;
}

// Resetting the id lets callers stop a timer that is not running, or stop it twice.
void pacStopTimer(TimerId *timer)
{
    if (*timer != TIMER_ID_NONE)
        sched_cancel_timer(*timer, nullptr, nullptr);
    *timer = TIMER_ID_NONE;
}

void pacStartIdleTimer(PacInstance *pac)
{
    pacStopTimer(&pac->idleTimer);
    // Traffic seen before this start must not count for the new period.
    pac->trafficSeen = 0;
    pac->idleTimer = sched_add_timer(PAC_IDLE_TIMEOUT_US, timerFired, 0, pac);
}

void pacStartAbortTimers(PacInstance *pac, int cfmTimer)
{
    // The confirmation delay has its own timer, so the ABORT timeout keeps running beside it.
    if (cfmTimer) {
        pacStopTimer(&pac->abortCfmTimer);
        pac->abortCfmTimer = sched_add_timer(PAC_ABORT_CFM_DELAY_US, timerFired, 2, pac);
        return;
    }
    pacStopTimer(&pac->abortTimer);
    pac->abortTimer = sched_add_timer(PAC_ABORT_TIMEOUT_US, timerFired, 1, pac);
    pac->abortTimerRunning = 1;
}

void pacStopAllTimers(PacInstance *pac)
{
    pacStopTimer(&pac->idleTimer);
    pacStopTimer(&pac->abortTimer);
    pacStopTimer(&pac->abortCfmTimer);
    pac->abortTimerRunning = 0;
    // Besides the timers, this frees the stored `abortCfm`, which stopping a session's timers does
    // not do.
    pfree(pac->abortCfm);
    pac->abortCfm = nullptr;
}

void pacWakeLink(PacInstance *pac)
{
    // `linkMode` changes only when the mode indication arrives, so calls made before then send the
    // request again.
    if (pac->linkMode != PAC_MODE_ACTIVE)
        pacSendToCm(cmBuildRfcModeChangeReq(pac->transport.link, pac->transport.serverChannel, PAC_MODE_ACTIVE));
}

void pacRelease(PacInstance *pac)
{
    // From this state on, later messages are dispatched to the disconnecting column of the tables.
    pacSetState(pac, PAC_ST_DISCONNECTING);
    pacSendToCm(cmBuildReleaseReq(pac->transport.link, pac->transport.serverChannel));
}

void pacFreePrepared(PacInstance *pac)
{
    pfree(pac->phonebookCfm);
    pfree(pac->listingCfm);
    pfree(pac->entryCfm);
    // Cleared so a later call, or pullCfm, does not use a freed block.
    pac->phonebookCfm = nullptr;
    pac->listingCfm = nullptr;
    pac->entryCfm = nullptr;
}

// Returns nonzero only when a packet is complete, and the caller then has to free `*pkt`.
int pacReceive(PacInstance *pac, uint8_t **pkt, uint32_t *len)
{
    CmDataInd *ind = (CmDataInd *)pac->curMsg;
    // Every data indication is acknowledged, whether or not it completes a packet.
    pacSendToCm(cmBuildDataRes(pac->transport.link, pac->transport.serverChannel));
    uint16_t n = msgBlockChainLength(ind->data);
    // Asks for at least one byte, so an empty chain does not lead to an allocation of size zero.
    uint8_t *flat = (uint8_t *)sched_alloc(n ? n : 1);
    n = msgBlockChainPeek(ind->data, 0, flat, n);
    int whole = obexReceive(&pac->transport, flat, n, pkt, len);
    pfree(flat);
    return whole;
}

// ---- task entry points ----------------------------------------------------------------

void pacTaskInit(void **inst)
{
    PacInstance *pac = (PacInstance *)sched_zalloc(sizeof(PacInstance));
    g_pac = pac;
    if (inst)
        *inst = pac;
    pacSetState(pac, PAC_ST_INIT);
    obexTransportInit(&pac->transport);
    scSecLevelToOutgoing(&pac->outgoingSecurity, 1, PAC_SEC_MANDATORY, PAC_SEC_DEFAULT);
    // Comes last because the confirmation it brings starts the rest of the registration.
    registerRecord();
}

void pacTaskDeinit(void **inst)
{
    PacInstance *pac = g_pac;
    if (!pac)
        return;
    // Timers go first, since their callbacks carry the instance that is freed below.
    pacStopAllTimers(pac);
    drainQueue(&pac->saveQueue);
    MsgClass cls = 0;
    void *msg = nullptr;
    // Messages not yet handled hold memory of their own, so they are freed by class just like
    // handled ones.
    while (sched_take_message(pbapClientQueue, &cls, &msg))
        freeMessage(cls, msg);
    pacFreePrepared(pac);
    pacDropOperation(pac);
    obexTransportReset(&pac->transport);
    pfree(pac);
    g_pac = nullptr;
    if (inst)
        *inst = nullptr;
}

void pacTaskHandler(void **)
{
    PacInstance *pac = g_pac;
    if (!pac || !takeNext(pac))
        return;
    if (pac->curMsg)
        dispatch(pac);
    // Reads `curMsg` again after the action, so a message that was taken shows up as null and is
    // left alone.
    freeMessage(pac->curClass, pac->curMsg);
    pac->curMsg = nullptr;
}
