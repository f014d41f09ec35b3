// The security controller's task frame: instance, start-up, the handler
// with its save queue, replay and stale-answer list, the return to the
// ready state, the user-interaction timer and the association model.
#include <cstring>

#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/profile_managers/security_controller/sc_cm_link.h"
#include "drivers/profile_managers/security_controller/sc_inst.h"
#include "profiles/common_lib.h"
#include "stack/dm/dm_prim.h"

// Runs the security controller as one scheduler task: each scHandler call takes at most one
// message, dispatches it by class, type and main state, and frees it unless a handler kept it.
// Message handlers and timer callbacks share one instance, which the callbacks reach through
// scInst. Start-up stays in the null state until the security mode is confirmed. scReturnToReady
// then resets the procedure fields, marks outstanding answers as stale and starts the replay of
// saved messages. An interaction timer refuses or ends a procedure whose user does not answer.
ScInst *scInst = nullptr;

namespace {

// An expected answer: its type and whether its procedure has ended.
struct ScStaleEntry {
    PrimType type;
    // Stays 0 while the procedure that expects the answer is running. Only entries set to 1 make
    // scStaleFilter drop a message.
    uint8_t stale;
};

// Device-manager events that carry the peer address after type and user.
struct DmAddrHead {
    PrimType type;
    uint16_t user;
    // scEventAddr reads events through this struct, so the fields before the address must match
    // the events' own layout.
    BdAddr addr;
};

// Frees what a device-manager event owns besides itself.
void free_dm_buffers(void *msg)
{
    // The two buffers are separate allocations, so freeing only the message would leak them.
    if (*static_cast<PrimType *>(msg) == DM_SM_READ_LOCAL_OOB_DATA_CFM) {
        DmSmReadLocalOobDataCfm *c = static_cast<DmSmReadLocalOobDataCfm *>(msg);
        pfree(c->hashC);
        pfree(c->randR);
    }
}

// Null is the normal case after a handler has saved the message, because it clears curMsg. The
// class must be the one the message was posted with, as types are only meaningful within their
// class.
void free_message(MsgClass cls, void *msg)
{
    if (!msg)
        return;
    if (cls == CLASS_DM)
        free_dm_buffers(msg);
    else if (cls == SD_PRIM && *static_cast<PrimType *>(msg) == SC_SD_REMOTE_NAME_CFM)
        pfree(static_cast<ScSdRemoteNameCfm *>(msg)->info);
    pfree(msg);
}

// Takes every entry out and puts back those `keep` accepts, in order.
template <typename F> void filter_queue(MsgSaveQueue *queue, F keep)
{
    // Accepted entries are collected in a new queue, which replaces the emptied one at the end.
    // When `keep` returns false it must already have freed the payload, since nothing refers to it
    // afterwards.
    MsgSaveQueue rest = nullptr;
    MsgClass cls = 0;
    void *payload = nullptr;
    while (msgSaveQueueTake(queue, &cls, &payload))
        if (keep(cls, payload))
            msgSaveQueuePut(&rest, cls, payload);
    *queue = rest;
}

void drain_queue(MsgSaveQueue *queue)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    while (msgSaveQueueTake(queue, &cls, &payload))
        free_message(cls, payload);
}

// None of these five types has a row in scDmEventTable, so this only spares the search.
bool dm_ignored_everywhere(PrimType type)
{
    return type == DM_SM_ADD_DEVICE_CFM || type == DM_SM_ENCRYPTION_CHANGE_IND || type == DM_SM_SSP_CONFIG_CFM ||
           type == DM_SM_SSP_ADD_DEVICE_CFM || type == DM_ENCRYPTION_KEY_REFRESH_CFM;
}

// Relies on the numeric order of the states: null and ready lie below the range, and pending has
// to be cut out of its middle.
bool in_interaction_state(uint8_t state)
{
    return state >= SC_ST_LOCAL_POST_LISBON_BONDING && state <= SC_ST_REBOND && state != SC_ST_PENDING;
}

void dispatch_cm(ScInst *sc, PrimType type)
{
    // Most of these answers count only in the state that asked for them, so one that arrives after
    // the state has changed is dropped. The repair timer event is passed on in every state.
    switch (type) {
    case CM_READ_LOCAL_VERSION_CFM:
        if (sc->state == SC_ST_NULL)
            scLocalVersionCfmNullS(sc);
        break;
    case CM_READ_LOCAL_BD_ADDR_CFM:
        if (sc->state == SC_ST_NULL)
            scLocalBdAddrCfmNullS(sc);
        break;
    case CM_READ_REMOTE_NAME_CFM:
        if (in_interaction_state(sc->state))
            scUiRemoteNameCfm(sc);
        break;
    case CM_SM_REPAIR_IND:
        if (sc->state == SC_ST_REMOTE_BONDING)
            scRepairIndRemoteS(sc);
        break;
    case CM_SM_REPAIR_TIMER_IND:
        scRepairTimerInd(sc);
        break;
    default:
        break;
    }
}

void dispatch(ScInst *sc)
{
    // The type is copied first because a handler may take the message over and leave curMsg null.
    PrimType type = *static_cast<PrimType *>(sc->curMsg);
    switch (sc->curClass) {
    case SC_PRIM:
        // The type becomes a row index in the next step, so an unknown number has to be stopped
        // here. The state is used as it stands and must be below SC_ST_COUNT.
        if (type < SC_REQ_COUNT)
            scStateEventTable[type][sc->state](sc);
        break;
    case CLASS_DM: {
        if (dm_ignored_everywhere(type))
            break;
        ScHandlerFn fn = scDmEventHandler(type, sc->state);
        if (fn)
            fn(sc);
        break;
    }
    case CM_PRIM:
        dispatch_cm(sc, type);
        break;
    case SD_PRIM:
        if (type == SC_SD_REMOTE_NAME_CFM && in_interaction_state(sc->state))
            scUiSearchNameCfm(sc);
        break;
    default:
        break;
    }
}

// The next message: saved ones while a replay runs in the ready state, then
// the queue. Every message from the queue passes the stale-answer list.
bool take_next(ScInst *sc, MsgClass *cls, void **msg)
{
    // With two saved bond requests, the first call takes one and its handler may leave the ready
    // state. The next call then clears the flag and reads the queue, and the second request waits
    // until scReturnToReady triggers another replay.
    if (sc->restoreFlag) {
        if (sc->state == SC_ST_READY && msgSaveQueueTake(&sc->saveQueue, cls, msg))
            return true;
        sc->restoreFlag = 0;
    }
    if (!sched_take_message(scQueue, cls, msg))
        return false;
    // Saved messages skip this check because they passed it when they first came off the queue. A
    // second pass could use up an entry that belongs to another answer.
    if (!scStaleFilter(sc, *cls, *static_cast<PrimType *>(*msg)))
        return true;
    // An answer of an ended procedure; the scheduler calls again for the next message.
    free_message(*cls, *msg);
    return false;
}

} // namespace

// ---- task entry points ------------------------------------------------------------

void scInit(void **inst)
{
    // Zero filling gives empty save and stale queues and timer ids equal to TIMER_ID_NONE, which
    // scReturnToReady below depends on.
    ScInst *sc = static_cast<ScInst *>(sched_zalloc(sizeof(ScInst)));
    scInst = sc;
    if (inst)
        *inst = sc;
    for (BdAddr &a : sc->acl)
        deviceAddrZero(&a);
    sc->securityMode = (uint8_t)get_security_mode();
    sc->mode3Encryption = 1;
    sc->localIoCapability = 1;
    sc->localAuthRequirements = 4;
    sc->bondableMode = 0;
    sc->persistentBondableMode = 0;
    sc->sspDefaultSecurity = 2;
    sc->sspFlags = 0x000D;
    // Default receiver until an SC_ACTIVATE_REQ names another queue.
    sc->appQueue = hfpAppQueue;
    deviceAddrZero(&sc->oobPeer);
    // This sets the resting values of the procedure fields but also the ready state.
    // scNullStateEnter must come second, so that requests arriving during start-up meet the null
    // column.
    scReturnToReady(sc);
    scNullStateEnter(sc);
}

void scDeinit(void **inst)
{
    ScInst *sc = scInst;
    if (!sc)
        return;
    // Saved messages may own further buffers, so they go through free_message; stale entries are
    // plain allocations and need only pfree.
    drain_queue(&sc->saveQueue);
    void *entry = nullptr;
    while (msgSaveQueueTake(&sc->staleList, nullptr, &entry))
        pfree(entry);
    MsgClass cls = 0;
    void *msg = nullptr;
    // The scheduler frees leftover payloads itself, but it does not know the buffers hanging from
    // them, so the queue is emptied here first.
    while (sched_take_message(scQueue, &cls, &msg))
        free_message(cls, msg);
    scTimerStop(sc);
    if (sc->bondableTimer != TIMER_ID_NONE)
        sched_cancel_timer(sc->bondableTimer, nullptr, nullptr);
    scServiceListFree(&sc->rfcServices);
    scServiceListFree(&sc->l2capServices);
    pfree(sc);
    // scHandler and the interaction timer callbacks test this pointer and return when it is null.
    scInst = nullptr;
    if (inst)
        *inst = nullptr;
}

void scHandler(void **inst)
{
    ScInst *sc = scInst;
    if (!sc)
        return;
    MsgClass cls = 0;
    void *msg = nullptr;
    if (!take_next(sc, &cls, &msg))
        return;
    sc->curMsg = msg;
    sc->curClass = cls;
    dispatch(sc);
    // Reads curMsg again instead of the local `msg`: a handler that saved the message has set
    // curMsg to null, and freeing the local copy would leave a dangling pointer in the save queue.
    free_message(sc->curClass, sc->curMsg);
    sc->curMsg = nullptr;
}

// ---- state, save queue and replay ----------------------------------------------------

void scStateSet(const char *file, int line, uint8_t *var, uint8_t value, const char *name)
{
    *var = value;
    // Shortens "a/b/sc_task.cpp" to "sc_task.cpp"; a path without a slash is logged whole.
    const char *base = std::strrchr(file, '/');
    DLOGD("%s %s:%d %s\n", __func__, base ? base + 1 : file, line, name);
}

// Ownership moves to the save queue, and clearing curMsg is what keeps scHandler from freeing the
// message.
void scSaveRequest(ScInst *sc)
{
    msgSaveQueuePut(&sc->saveQueue, SC_PRIM, sc->curMsg);
    sc->curMsg = nullptr;
}

void scSaveDmEvent(ScInst *sc)
{
    msgSaveQueuePut(&sc->saveQueue, CLASS_DM, sc->curMsg);
    sc->curMsg = nullptr;
}

// The flag makes take_next prefer saved messages, and the posted message gets the handler called.
// As saved messages are taken without touching scQueue, the posted one stays queued while they are
// worked off.
void scReplayTrigger(ScInst *sc)
{
    sc->restoreFlag = 1;
    ScReplaySavedReq *p = static_cast<ScReplaySavedReq *>(sched_zalloc(sizeof(ScReplaySavedReq)));
    p->type = SC_REPLAY_SAVED_REQ;
    sched_post_message(scQueue, SC_PRIM, p);
}

// Unlike the replay, this passes the saved messages back through scQueue rather than handling them
// directly from the save queue.
void scRepostSaved(ScInst *sc)
{
    msgSaveQueueRepostAll(&sc->saveQueue, scQueue);
}

// Callers must send everything that needs the peer, requester, class of device or repair id before
// this call, because it erases them.
void scReturnToReady(ScInst *sc)
{
    sc->oobPresent = 0;
    // Out-of-band data is used for one pairing only. The test must run before msgType and peer are
    // reset below; data held for a different device survives.
    if (deviceAddrEqual(&sc->peer, &sc->oobPeer) && sc->msgType == MSG_TYPE_OOB) {
        deviceAddrZero(&sc->oobPeer);
        std::memset(sc->oobHashC, 0, sizeof(sc->oobHashC));
        std::memset(sc->oobRandR, 0, sizeof(sc->oobRandR));
    }
    sc->procedure = SC_PROC_NONE;
    sc->requester = 0xFFFF;
    sc->peerAuthRequirements = SC_AUTH_REQ_NONE;
    sc->peerIoCapability = SC_IO_CAP_NONE;
    SC_SET(sc->state, SC_ST_READY);
    SC_SET(sc->msgType, MSG_TYPE_NONE);
    sc->repairId = 0;
    sc->cod = 0;
    SC_SET(sc->activity, SC_ACTIVITY_IDLE);
    SC_SET(sc->uiState, UI_IDLE);
    SC_SET(sc->dmState, DM_IDLE);
    SC_SET(sc->appState, APP_IDLE);
    sc->bond = 0;
    sc->trusted = 0;
    sc->accepted = 0;
    sc->keyLevel = 0;
    sc->awaitingAcl = 0;
    scNameClear(sc);
    deviceAddrZero(&sc->peer);
    scTimerStop(sc);
    // Answers still on their way belong to the procedure that has just ended. Marking them keeps
    // them from being taken for answers to the next one.
    scStaleMarkAll(sc);
    if (sc->saveQueue)
        scReplayTrigger(sc);
}

// ---- stale-answer list ---------------------------------------------------------------

void scStaleAdd(ScInst *sc, MsgClass cls, PrimType type)
{
    // Zero filling leaves the entry not stale, so the answer gets through while its procedure
    // runs. The class is kept by the queue, not in the entry.
    ScStaleEntry *e = static_cast<ScStaleEntry *>(sched_zalloc(sizeof(ScStaleEntry)));
    e->type = type;
    msgSaveQueuePut(&sc->staleList, cls, e);
}

void scStalePop(ScInst *sc)
{
    void *e = nullptr;
    if (msgSaveQueueTake(&sc->staleList, nullptr, &e))
        pfree(e);
}

// For a procedure that moves from one expected answer to the next.
void scStalePopAdd(ScInst *sc, MsgClass cls, PrimType type)
{
    scStalePop(sc);
    scStaleAdd(sc, cls, type);
}

void scStaleMarkAll(ScInst *sc)
{
    for (MsgSaveBlock *b = sc->staleList; b; b = b->next)
        for (uint16_t i = 0; i < b->count; i++)
            static_cast<ScStaleEntry *>(b->entries[i].payload)->stale = 1;
}

bool scStaleFilter(ScInst *sc, MsgClass cls, PrimType type)
{
    bool found = false;
    filter_queue(&sc->staleList, [&](MsgClass c, void *p) {
        ScStaleEntry *e = static_cast<ScStaleEntry *>(p);
        // `found` limits the match to one entry per message: after two abandoned requests of the
        // same type, two late answers are dropped and the third gets through. Entries that are not
        // stale are left in place.
        if (!found && c == cls && e->type == type && e->stale) {
            found = true;
            pfree(e);
            return false;
        }
        return true;
    });
    return found;
}

// ---- user-interaction timer ---------------------------------------------------------

namespace {

void start_interaction_timer(ScInst *sc, uint32_t us)
{
    // Both kinds of interaction timer share one id field, so the running one has to be cancelled
    // before its id is overwritten.
    scTimerStop(sc);
    sc->interactionTimer = sched_add_timer(us, scTimerExpired, 0, nullptr);
}

void pin_timer_fired(uint16_t, void *)
{
    if (scInst) {
        // The timer is one-shot and already gone. Clearing the id before the call preserves the id
        // of any timer the expiry handler starts.
        scInst->interactionTimer = TIMER_ID_NONE;
        scPinTimerExpired(0, nullptr);
    }
}

} // namespace

void scTimerStart(ScInst *sc) { start_interaction_timer(sc, SC_UI_TIMEOUT_US); }

void scPinTimerStart(ScInst *sc)
{
    scTimerStop(sc);
    sc->interactionTimer = sched_add_timer(SC_PIN_TIMEOUT_US, pin_timer_fired, 0, nullptr);
}

void scTimerStop(ScInst *sc)
{
    if (sc->interactionTimer != TIMER_ID_NONE)
        sched_cancel_timer(sc->interactionTimer, nullptr, nullptr);
    sc->interactionTimer = TIMER_ID_NONE;
}

// Answers only the four models with a negative reply of their own; for the others scTimerExpired
// does what is needed.
void scSendNegativeReply(ScInst *sc)
{
    switch (sc->msgType) {
    case MSG_TYPE_COMPARE:
        cmSmUserConfirmNegResSend(sc->peer);
        break;
    case MSG_TYPE_PASSKEY:
        cmSmUserPasskeyNegResSend(sc->peer);
        break;
    case MSG_TYPE_LEGACY:
        cmSmPinRequestNegResSend(sc->peer);
        break;
    case MSG_TYPE_IO_CAPS:
        cmSmIoCapabilityNegResSend(sc->peer, SC_REASON_HOST_REJECTED);
        break;
    default:
        break;
    }
}

void scTimerExpired(uint16_t, void *)
{
    ScInst *sc = scInst;
    if (!sc)
        return;
    sc->interactionTimer = TIMER_ID_NONE;
    // Tested first because no question is open at this point, so a negative reply would answer
    // nothing.
    if (sc->awaitingAcl) {
        // The pairing finished but the peer's link never showed up.
        scBondIndSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scBondFailed(sc);
        return;
    }
    // Has to precede the switch, where scReturnToReady may clear the msgType and peer it uses.
    scSendNegativeReply(sc);
    switch (sc->msgType) {
    case MSG_TYPE_AUTHORISE:
        cmSmAuthoriseRefuse(sc->peer, sc->authIncoming, sc->authChannel, sc->authProtocolId);
        scReturnToReady(sc);
        break;
    case MSG_TYPE_JUSTWORKS: {
        // Picks the handler that the request table's SC_SSP_JUSTWORKS_RES row has for these three
        // states, so a timeout takes the same path as an answer from the application.
        ScHandlerFn answer = sc->state == SC_ST_REBOND                     ? scSspJustWorksResRebondS
                             : sc->state == SC_ST_REMOTE_BONDING           ? scSspJustWorksResRemote
                             : sc->state == SC_ST_LOCAL_POST_LISBON_BONDING ? scSspJustWorksResLocalS
                                                                           : nullptr;
        if (!answer)
            break;
        // The handler reads its answer from curMsg, so a built response stands in for a while. It
        // is freed here because scHandler did not take it from the queue.
        void *kept = sc->curMsg;
        MsgClass keptClass = sc->curClass;
        sc->curMsg = scBuildSspJustWorksRes(0, sc->peer, 0, 0);
        sc->curClass = SC_PRIM;
        answer(sc);
        pfree(sc->curMsg);
        sc->curMsg = kept;
        sc->curClass = keptClass;
        break;
    }
    case MSG_TYPE_COMPARE:
    case MSG_TYPE_PASSKEY:
        // The negative reply is already out, so the procedure is only marked as answered and the
        // main state stays as it is.
        SC_SET(sc->dmState, DM_AUTHEN_RESP);
        SC_SET(sc->appState, APP_RESPONDED);
        break;
    case MSG_TYPE_NOTIFICATION:
        // A notification has no reply to send. What happens depends on how far the device manager
        // has got: before completion the step is marked as answered, after it the bond is reported
        // as failed.
        if (sc->dmState == DM_AUTHEN_RECV) {
            SC_SET(sc->dmState, DM_AUTHEN_RESP);
            SC_SET(sc->appState, APP_RESPONDED);
        } else if (sc->dmState == DM_BOND_COMPLETE) {
            if (sc->state == SC_ST_REBOND) {
                scBondIndSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
                cmSmRepairResSend(sc->peer, 0, sc->repairId);
                scBondFailed(sc);
            } else if (sc->state == SC_ST_REMOTE_BONDING) {
                scBondIndSend(sc->appQueue, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
                scReturnToReady(sc);
            } else if (sc->state == SC_ST_LOCAL_POST_LISBON_BONDING) {
                scLocalBondFailed(sc);
            }
        }
        break;
    case MSG_TYPE_LEGACY:
        // In other states the negative PIN reply sent above is all that happens here.
        if (sc->state == SC_ST_REMOTE_BONDING) {
            scBondIndSend(sc->appQueue, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
            scReturnToReady(sc);
        }
        break;
    case MSG_TYPE_REBOND:
        cmSmRepairResSend(sc->peer, 0, sc->repairId);
        scBondIndSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scReturnToReady(sc);
        break;
    case MSG_TYPE_IO_CAPS:
        if (sc->state == SC_ST_REMOTE_BONDING) {
            scBondIndSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
            scReturnToReady(sc);
        }
        break;
    default:
        break;
    }
}

// ---- association model ---------------------------------------------------------------

uint8_t scAssociationTable(uint8_t localIo, uint8_t peerIo)
{
    // Rows are the local capability, columns the peer's. Local 2 with peer 0 gives passkey entry,
    // local 0 with peer 2 gives notification, and local 1 with peer 1 gives comparison. Row 3 and
    // column 3 give just-works throughout.
    static const uint8_t table[4][4] = {
        {MSG_TYPE_JUSTWORKS, MSG_TYPE_JUSTWORKS, MSG_TYPE_NOTIFICATION, MSG_TYPE_JUSTWORKS},
        {MSG_TYPE_JUSTWORKS, MSG_TYPE_COMPARE, MSG_TYPE_NOTIFICATION, MSG_TYPE_JUSTWORKS},
        {MSG_TYPE_PASSKEY, MSG_TYPE_PASSKEY, MSG_TYPE_PASSKEY, MSG_TYPE_JUSTWORKS},
        {MSG_TYPE_JUSTWORKS, MSG_TYPE_JUSTWORKS, MSG_TYPE_JUSTWORKS, MSG_TYPE_JUSTWORKS},
    };
    return localIo < 4 && peerIo < 4 ? table[localIo][peerIo] : (uint8_t)MSG_TYPE_NONE;
}

void scAssociationModel(ScInst *sc)
{
    // Out-of-band data takes precedence over the capabilities, whether it is held here for the
    // peer or flagged by oobPresent.
    if (scRemoteOobDataHeld(sc, &sc->peer) || sc->oobPresent) {
        SC_SET(sc->msgType, MSG_TYPE_OOB);
        return;
    }
    // Values out of range leave msgType as it was.
    if (sc->peerIoCapability > 3 || sc->localIoCapability > 3 || sc->peerAuthRequirements > 5)
        return;
    // Bit 0 asks for protection against a man in the middle. A peer value of 4 has it clear and
    // gives just-works whatever the capabilities are; 5 has it set and goes on to the table.
    if (!(sc->peerAuthRequirements & 1)) {
        SC_SET(sc->msgType, MSG_TYPE_JUSTWORKS);
        return;
    }
    uint8_t model = scAssociationTable(sc->localIoCapability, sc->peerIoCapability);
    SC_SET(sc->msgType, model);
}

// ---- small helpers ---------------------------------------------------------------------

void scIgnore(ScInst *) {}

bool scNameKnown(const ScInst *sc) { return sc->peerName[0] != 0; }

void scNameClear(ScInst *sc) { std::memset(sc->peerName, 0, sizeof(sc->peerName)); }

void scNameCopy(ScInst *sc, const char *name) { btStrCopyPadded(sc->peerName, name, SC_NAME_SIZE); }

// `bit` is a position, not a mask, and must be below 32: options of 5 make positions 0 and 2 true.
bool scOptionSet(const ScInst *sc, uint32_t bit) { return (sc->options >> bit) & 1u; }

bool scRemoteOobDataHeld(const ScInst *sc, const BdAddr *addr)
{
    // An all-zero address means that no data is held. Without the first test, a cleared peer
    // address would match it.
    return !deviceAddrIsZero(&sc->oobPeer) && deviceAddrEqual(&sc->oobPeer, addr);
}

// The result points into curMsg, so it is valid only as long as that message is. Null means that
// the message is no device-manager event or is one of the types listed without an address;
// scIsPeer accepts null and answers false.
const BdAddr *scEventAddr(const ScInst *sc)
{
    if (sc->curClass != CLASS_DM || !sc->curMsg)
        return nullptr;
    PrimType type = *static_cast<const PrimType *>(sc->curMsg);
    switch (type) {
    case DM_DELETE_STORED_LINK_KEY_CFM:
    case DM_SM_SET_SECURITY_MODE_CFM:
    case DM_SM_READ_LOCAL_OOB_DATA_CFM:
        return nullptr;
    case DM_CREATE_CONNECTION_CANCEL_CFM:
        return &static_cast<const DmAddrCfm *>(sc->curMsg)->addr;
    default:
        return &static_cast<const DmAddrHead *>(sc->curMsg)->addr;
    }
}

bool scIsPeer(const ScInst *sc, const BdAddr *addr) { return addr && deviceAddrEqual(addr, &sc->peer); }

// ---- start-up ----------------------------------------------------------------------------

void scNullStateEnter(ScInst *sc)
{
    // The version answer drives the next step, scLocalVersionCfmNullS, which asks for the local
    // address and sets the security mode.
    cmSmInitReqSend(0);
    scCmReadLocalVersionReq(scQueue);
    SC_SET(sc->state, SC_ST_NULL);
}

void scLocalVersionCfmNullS(ScInst *sc)
{
    const CmReadLocalVersionCfm *c = static_cast<const CmReadLocalVersionCfm *>(sc->curMsg);
    // Controllers before 2.1 have no simple pairing.
    if (sc->securityMode == 4 && c->version <= 3)
        sc->securityMode = 2;
    sc->controllerCapability = 2;
    scCmReadLocalBdAddrReq(scQueue);
    cmSmSetSecurityModeReqSend(sc->securityMode, sc->mode3Encryption);
}

void scLocalBdAddrCfmNullS(ScInst *sc)
{
    sc->localAddr = static_cast<const ScCmReadLocalBdAddrCfm *>(sc->curMsg)->addr;
    cmSmSspConfigReqSend(sc->sspDefaultSecurity, sc->sspFlags);
    cmSmRegisterReqSend(SC_PROTOCOL_L2CAP, 3, 1, 0x0900, 0);
}

// Ends start-up. Requests saved in the null state are replayed from here.
void scSecurityModeCfmNullS(ScInst *sc) { scReturnToReady(sc); }

// ---- requests every state handles ---------------------------------------------------------

void scActivateReqHandler(ScInst *sc) { sc->appQueue = static_cast<const ScActivateReq *>(sc->curMsg)->queue; }

void scSetOptionsReqHandler(ScInst *sc) { sc->options = static_cast<const ScSetOptionsReq *>(sc->curMsg)->options; }

void scSetIoCapabilityReqHandler(ScInst *sc)
{
    uint8_t v = static_cast<const ScSetIoCapabilityReq *>(sc->curMsg)->value;
    // A larger value is dropped and the former one kept, so the local value stays a valid row of
    // the association table.
    if (v <= 3)
        sc->localIoCapability = v;
}

void scSetAuthRequirementsReqHandler(ScInst *sc)
{
    uint8_t v = static_cast<const ScSetAuthRequirementsReq *>(sc->curMsg)->value;
    if (v <= 5)
        sc->localAuthRequirements = v;
}

void scAddRemoteOobDataReqHandler(ScInst *sc)
{
    const ScAddRemoteOobDataReq *r = static_cast<const ScAddRemoteOobDataReq *>(sc->curMsg);
    // One set is held at a time, so new data replaces that of another device. The values are
    // copied because the request is freed after the handler.
    sc->oobPeer = r->addr;
    std::memcpy(sc->oobHashC, r->hashC, SC_OOB_SIZE);
    std::memcpy(sc->oobRandR, r->randR, SC_OOB_SIZE);
}
