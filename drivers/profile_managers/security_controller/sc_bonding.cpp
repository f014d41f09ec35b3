// Bonding: local (started by SC_BOND_REQ), remote (started by the phone's
// PIN or IO capability events), the legacy local path for pre-2.1
// controllers, cancelling, the bondable mode and the end of a bonding.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/security_controller/sc_cm_link.h"
#include "drivers/profile_managers/security_controller/sc_inst.h"
#include "stack/dm/dm_prim.h"

namespace {

// Runs pairing as handlers that take one message from curMsg, advance the fields of the single
// ScInst and send the next request or answer. A local or remote start fills peer, requester and
// dmState, and address checks against peer then keep other phones' events out of the bonding. The
// controller's progress (dmState) and the user's answer (appState, accepted, bond, trusted) can
// come in either order; the later one finishes the procedure. An ending reports the result,
// updates the bond record where needed and returns to ready. Cancelling sets activity, which later
// handlers turn into refusals.
template <typename T> const T *cur(const ScInst *sc) { return static_cast<const T *>(sc->curMsg); }

bool cancelled(const ScInst *sc) { return sc->activity == SC_CANCELLED; }

// The key type is mapped for capability 2 and taken over raw for the other capabilities.
uint8_t key_type_of(const ScInst *sc, uint8_t keyType)
{
    return sc->controllerCapability == 2 ? scMapLinkKeyType(keyType) : keyType;
}

// The key is held in the instance and not written to the database here, because the user's answer
// may still be outstanding. The copy length is that of newLinkKey, so ind->key must hold at least
// as many bytes.
void keep_new_key(ScInst *sc, const DmSmLinkKeyInd *ind)
{
    std::memcpy(sc->newLinkKey, ind->key, sizeof(sc->newLinkKey));
    sc->newKeyType = key_type_of(sc, ind->keyType);
}

void keep_answer(ScInst *sc, const ScUserRes *r)
{
    sc->accepted = r->accept ? 1 : 0;
    sc->trusted = r->trusted;
    sc->bond = r->bond;
}

// An answer counts while a question is open and the address is the peer's. Once set_answered has
// moved appState to APP_RESPONDED, a duplicate answer fails this test and is dropped.
bool answer_for_peer(const ScInst *sc, const BdAddr *addr)
{
    return sc->appState == APP_RESPOND && scIsPeer(sc, addr);
}

// Both fields move together: appState blocks a second answer, and dmState tells the later
// completion event that accepted already holds the user's decision.
void set_answered(ScInst *sc)
{
    SC_SET(sc->appState, APP_RESPONDED);
    SC_SET(sc->dmState, DM_AUTHEN_RESP);
}

uint8_t fail_result(const ScInst *sc) { return cancelled(sc) ? SC_RESULT_CANCELLED : SC_RESULT_FAILED; }

void send_pin(const BdAddr *addr, uint8_t length, const uint8_t *pin)
{
    static const uint8_t zero = 0;
    // An accepted empty PIN goes out as one zero byte.
    if (length == 0)
        cmSmPinRequestResSend(*addr, 1, &zero);
    else
        cmSmPinRequestResSend(*addr, length, pin);
}

// Ends a local bonding whose answer is already in. Success needs status 0, an accepting user and
// no cancel. With accepted 1 and bond 0 the requester still gets SC_RESULT_SUCCESS, and
// scFinishBond then removes the record instead of storing it.
void bonding_complete_answered(ScInst *sc, uint8_t status)
{
    if (status != 0 || !sc->accepted || cancelled(sc)) {
        scBondCfmSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scBondFailed(sc);
    } else {
        scBondCfmSend(sc->requester, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
        scFinishBondAndReady(sc);
    }
}

// Puts back the configured mode after the legacy path has switched to mode 3. The procedure ends
// without waiting for this confirmation, so it is registered as stale; otherwise it could be taken
// for the answer to a later request.
void restore_security_mode(ScInst *sc)
{
    cmSmSetSecurityModeReqSend(sc->securityMode, sc->mode3Encryption);
    scStaleAdd(sc, CLASS_DM, DM_SM_SET_SECURITY_MODE_CFM);
}

void legacy_bonding_end(ScInst *sc)
{
    restore_security_mode(sc);
    scBondCfmSend(sc->requester, fail_result(sc), sc->cod, &sc->peer, 0);
    scBondFailed(sc);
}

// Ends a legacy bonding whose connection attempt has been decided. The link was opened for pairing
// alone, so it is closed on success even when the user has refused or cancelled.
void legacy_bonding_authenticated(ScInst *sc, uint8_t success)
{
    if (success)
        cmSmAclCloseReqSend(sc->peer);
    restore_security_mode(sc);
    if (sc->accepted && success && !cancelled(sc)) {
        scBondCfmSend(sc->requester, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
        scFinishBondAndReady(sc);
    } else {
        scBondCfmSend(sc->requester, fail_result(sc), sc->cod, &sc->peer, 0);
        scBondFailed(sc);
    }
}

// Statuses 5, 55 and 56 keep a result of their own and the rest fold into
// SC_RESULT_CONTROLLER_FAILED. Status 56 is 0x38, the value this controller itself sends as
// SC_REASON_HOST_REJECTED.
uint8_t pairing_fail_result(uint8_t status)
{
    switch (status) {
    case 5:
        return SC_RESULT_JUSTWORKS_REFUSED;
    case 55:
        return SC_RESULT_PAIRING_55;
    case 56:
        return SC_RESULT_PAIRING_56;
    default:
        return SC_RESULT_CONTROLLER_FAILED;
    }
}

// Common start of a bonding begun by the phone. No application asked for it, so requester becomes
// appQueue and later results reach the application there. The caller still has to set cod and the
// peer's capability fields where its event carries them.
void start_remote(ScInst *sc, const BdAddr *addr, uint8_t msgType, uint8_t dmState)
{
    sc->restoreFlag = 0;
    sc->procedure = SC_PROC_REMOTE_BOND;
    sc->requester = sc->appQueue;
    sc->peer = *addr;
    SC_SET(sc->msgType, msgType);
    SC_SET(sc->state, SC_ST_REMOTE_BONDING);
    SC_SET(sc->dmState, dmState);
    SC_SET(sc->activity, SC_ACTIVE);
}

void bondable_timer_fired(uint16_t arg, void *ptr)
{
    // The id is cleared first because the timer has already run out; a later mode request would
    // otherwise try to cancel a timer that is gone.
    if (scInst)
        scInst->bondableTimer = TIMER_ID_NONE;
    scBondableTimerExpired(arg, ptr);
}

} // namespace

// ---- shared pieces --------------------------------------------------------------------

uint8_t scMapLinkKeyType(uint8_t keyType)
{
    // Types 0, 1, 2 and 6 collapse to 0, while 3, 4 and 5 stay as they are. For example 6 gives 0,
    // 5 gives 5, and 9 gives SC_KEY_TYPE_NONE.
    switch (keyType) {
    case 0:
    case 1:
    case 2:
    case 6:
        return 0;
    case 3:
    case 4:
    case 5:
        return keyType;
    default:
        return SC_KEY_TYPE_NONE;
    }
}

// Mode 0 lets every pairing through and mode 1 lets none. Mode 2 admits a peer whose bits 1 and 2
// are both clear, that is, one that does not ask for bonding: 1 & 6 is 0 and passes, 4 & 6 is 4
// and is refused.
bool scBondableAllows(const ScInst *sc, uint32_t authRequirements)
{
    if (sc->bondableMode == 0)
        return true;
    if (sc->bondableMode == 2)
        return (authRequirements & 6u) == 0;
    return false;
}

// Bit 0, the request for protection against a man in the middle, is dropped while a remote bonding
// runs. A configured 5 is then sent as 4, and in the other states it stays 5.
uint8_t scLocalAuthRequirements(const ScInst *sc)
{
    return sc->state == SC_ST_REMOTE_BONDING ? (uint8_t)(sc->localAuthRequirements & ~1u) : sc->localAuthRequirements;
}

void scIoCapabilityReply(ScInst *sc, const BdAddr *addr)
{
    cmSmIoCapabilityResSend(*addr, sc->localIoCapability, scLocalAuthRequirements(sc),
                            scRemoteOobDataHeld(sc, addr) ? 1 : 0, sc->oobHashC, sc->oobRandR);
}

// Closes an accepted pairing for the search manager. Without the user's wish to bond, the record
// is removed and the search manager hears of a debond, although the pairing itself succeeded.
void scFinishBond(ScInst *sc)
{
    if (sc->bond) {
        scStoreBondRecord(sc);
        scBondIndSend(sdQueue, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->trusted);
    } else {
        scDbRemove(&sc->peer);
        scDebondCfmSend(sdQueue, SC_RESULT_SUCCESS, &sc->peer);
    }
}

void scFinishBondAndReady(ScInst *sc)
{
    scFinishBond(sc);
    scReturnToReady(sc);
}

void scBondFailed(ScInst *sc)
{
    // A local bonding or a rebond drops the peer's record on failure, as does an accepted remote
    // one. A remote attempt that was not accepted leaves an existing record alone.
    if (sc->state == SC_ST_LOCAL_POST_LISBON_BONDING || sc->state == SC_ST_LOCAL_PRE_LISBON_BONDING ||
        sc->state == SC_ST_REBOND || sc->accepted) {
        scDbRemove(&sc->peer);
        scDebondCfmSend(sdQueue, SC_RESULT_SUCCESS, &sc->peer);
    }
    scReturnToReady(sc);
}

// Unlike scBondFailed this removes the record whatever the state, and it sends the requester's
// confirmation itself. Callers must not send another one. The result is SC_RESULT_CANCELLED if
// activity says so, otherwise SC_RESULT_FAILED.
void scLocalBondFailed(ScInst *sc)
{
    scDbRemove(&sc->peer);
    scDebondCfmSend(sdQueue, SC_RESULT_SUCCESS, &sc->peer);
    scBondCfmSend(sc->requester, fail_result(sc), sc->cod, &sc->peer, 0);
    scReturnToReady(sc);
}

// Refuses the first saved authorisation request of the peer, since the bonding it waited for has
// failed. It matches on sc->peer and so must run before the procedure is left.
void scRefuseSavedAuthorise(ScInst *sc)
{
    MsgSaveQueue rest = nullptr;
    MsgClass cls = 0;
    void *payload = nullptr;
    bool answered = false;
    while (msgSaveQueueTake(&sc->saveQueue, &cls, &payload)) {
        const DmSmAuthoriseInd *ind = static_cast<const DmSmAuthoriseInd *>(payload);
        // The class is tested before the payload is read as a device-manager event, because the
        // queue also holds requests of other classes with other layouts.
        if (!answered && cls == CLASS_DM && ind->type == DM_SM_AUTHORISE_IND && scIsPeer(sc, &ind->addr)) {
            cmSmAuthoriseRefuse(ind->addr, ind->incoming, ind->channel, ind->protocolId);
            pfree(payload);
            answered = true;
            continue;
        }
        // Entries that do not match keep their payload and move to the new queue in the order they
        // were taken; only the refused one is freed.
        msgSaveQueuePut(&rest, cls, payload);
    }
    // The loop has emptied the old queue, so the rebuilt one takes its place without losing
    // entries.
    sc->saveQueue = rest;
}

// ---- local bonding ----------------------------------------------------------------------

void scBondReqReadyS(ScInst *sc)
{
    const ScBondReq *r = cur<ScBondReq>(sc);
    sc->peer = r->addr;
    sc->procedure = SC_PROC_LOCAL_BOND;
    sc->cod = 0;
    sc->restoreFlag = 0;
    sc->requester = r->queue;
    SC_SET(sc->dmState, DM_PENDING);
    SC_SET(sc->activity, SC_ACTIVE);
    switch (sc->controllerCapability) {
    case 2:
        SC_SET(sc->state, SC_ST_LOCAL_POST_LISBON_BONDING);
        scStartSspBonding(sc);
        break;
    case 1:
        SC_SET(sc->state, SC_ST_LOCAL_PRE_LISBON_BONDING);
        scStartLegacyBonding(sc);
        break;
    default:
        scBondCfmSend(sc->appQueue, SC_RESULT_FAILED, 0, &sc->peer, 0);
        scBondFailed(sc);
        break;
    }
}

void scStartSspBonding(ScInst *sc) { cmSmRebondReqSend(sc->peer); }

// Forgets the old pairing first, so that the new one cannot reuse its key. The path goes on in
// scDeleteStoredLinkKeyCfmLegacyS when the deletion is confirmed.
void scStartLegacyBonding(ScInst *sc)
{
    cmSmRemoveDeviceReqSend(sc->peer);
    cmSmDeleteStoredLinkKeyReqSend(sc->peer, 0);
}

void scLinkKeyRequestBondingS(ScInst *sc)
{
    const BdAddr *addr = scEventAddr(sc);
    // Saying that no key exists makes the controller pair afresh instead of authenticating with an
    // old key. Other phones, and the peer after a cancel, get the ordinary answer.
    if (scIsPeer(sc, addr) && !cancelled(sc))
        cmSmLinkKeyRequestNegResSend(*addr);
    else
        scAnswerLinkKeyRequest(sc);
}

void scSspLinkKeyRequestBondingS(ScInst *sc)
{
    const BdAddr *addr = scEventAddr(sc);
    if (scIsPeer(sc, addr) && !cancelled(sc))
        cmSmLinkKeyNegResSend(*addr);
    else
        scAnswerSspLinkKeyRequest(sc);
}

void scIoCapabilityRequestLocalS(ScInst *sc)
{
    const BdAddr *addr = scEventAddr(sc);
    if (!scIsPeer(sc, addr) || cancelled(sc))
        cmSmIoCapabilityNegResSend(*addr, SC_REASON_HOST_REJECTED);
    else if (sc->dmState == DM_BOND_COMPLETE)
        scSaveDmEvent(sc);
    else if (sc->dmState == DM_PENDING)
        scIoCapabilityRequestPending(sc);
}

// With option 1 set the user is asked before any capabilities go out, and scSspPairingRes sends
// the reply later. Otherwise the reply is sent at once and the user is asked further on in the
// pairing.
void scIoCapabilityRequestPending(ScInst *sc)
{
    SC_SET(sc->dmState, DM_IO_CAPS_RECV);
    if (scOptionSet(sc, 1)) {
        SC_SET(sc->msgType, MSG_TYPE_IO_CAPS);
        scUiStart(sc);
    } else {
        scAssociationModel(sc);
        scIoCapabilityReply(sc, &sc->peer);
    }
}

void scIoCapabilityResponseBondingS(ScInst *sc)
{
    const BdAddr *addr = scEventAddr(sc);
    if (cancelled(sc) || !scIsPeer(sc, addr))
        return;
    // The response may come before or after the request. It leaves dmState unchanged, so a request
    // that follows still finds DM_PENDING.
    if (sc->dmState == DM_PENDING || sc->dmState == DM_IO_CAPS_RECV)
        scIoCapabilityResponse(sc);
    else if (sc->dmState == DM_BOND_COMPLETE)
        scSaveDmEvent(sc);
}

void scIoCapabilityResponse(ScInst *sc)
{
    const DmSmIoCapabilityResponseInd *ind = cur<DmSmIoCapabilityResponseInd>(sc);
    sc->peerIoCapability = ind->ioCapability;
    sc->oobPresent = ind->oobPresent;
    sc->peerAuthRequirements = ind->authRequirements;
    scAssociationModel(sc);
}

void scSspPairingRes(ScInst *sc)
{
    const ScSspPairingRes *r = cur<ScSspPairingRes>(sc);
    if (!answer_for_peer(sc, &r->addr))
        return;
    // This answer settles only whether to start pairing. Both states go back to idle, rather than
    // to answered, because a comparison, passkey or Just Works question can still follow for the
    // same peer.
    SC_SET(sc->appState, APP_IDLE);
    SC_SET(sc->uiState, UI_IDLE);
    scTimerStop(sc);
    scAssociationModel(sc);
    if (cancelled(sc) || !r->accept) {
        cmSmIoCapabilityNegResSend(sc->peer, SC_REASON_HOST_REJECTED);
        return;
    }
    sc->accepted = 1;
    sc->trusted = r->trusted;
    sc->bond = r->bond;
    scIoCapabilityReply(sc, &sc->peer);
}

// A cancelled bonding is refused straight away without asking the user. dmState advances in both
// cases, because the request has been received either way.
void scUserConfirmRequestBondingS(ScInst *sc)
{
    SC_SET(sc->dmState, DM_AUTHEN_RECV);
    if (cancelled(sc))
        cmSmUserConfirmNegResSend(*scEventAddr(sc));
    else
        scUserConfirmRequest(sc);
}

void scUserConfirmRequest(ScInst *sc)
{
    const DmSmUserConfirmRequestInd *ind = cur<DmSmUserConfirmRequestInd>(sc);
    SC_SET(sc->msgType, MSG_TYPE_COMPARE);
    sc->cod = ind->cod;
    sc->numericValue = ind->numericValue;
    scUiStart(sc);
}

void scUserPasskeyRequestBondingS(ScInst *sc)
{
    SC_SET(sc->dmState, DM_AUTHEN_RECV);
    if (cancelled(sc))
        cmSmUserPasskeyNegResSend(*scEventAddr(sc));
    else
        scUserPasskeyRequest(sc);
}

void scUserPasskeyRequest(ScInst *sc)
{
    SC_SET(sc->msgType, MSG_TYPE_PASSKEY);
    scUiStart(sc);
}

// A passkey notification expects no reply to the controller, so after a cancel there is nothing to
// refuse and only the state moves on.
void scPasskeyNotificationBondingS(ScInst *sc)
{
    if (cancelled(sc))
        SC_SET(sc->dmState, DM_AUTHEN_RECV);
    else
        scPasskeyNotification(sc);
}

void scPasskeyNotification(ScInst *sc)
{
    SC_SET(sc->dmState, DM_AUTHEN_RECV);
    SC_SET(sc->msgType, MSG_TYPE_NOTIFICATION);
    sc->numericValue = cur<DmSmUserPasskeyNotificationInd>(sc)->passkey;
    scUiStart(sc);
}

void scPinRequestLocalS(ScInst *sc)
{
    // Another phone's request is refused without touching the running bonding.
    if (!scIsPeer(sc, scEventAddr(sc))) {
        cmSmPinRequestNegResSend(*scEventAddr(sc));
        return;
    }
    SC_SET(sc->dmState, DM_AUTHEN_RECV);
    if (cancelled(sc))
        cmSmPinRequestNegResSend(*scEventAddr(sc));
    else
        scPinRequest(sc);
}

void scPinRequest(ScInst *sc)
{
    const DmSmPinRequestInd *ind = cur<DmSmPinRequestInd>(sc);
    if (!scIsPeer(sc, &ind->addr)) {
        cmSmPinRequestNegResSend(ind->addr);
        return;
    }
    sc->cod = ind->cod;
    SC_SET(sc->msgType, MSG_TYPE_LEGACY);
    scUiStart(sc);
}

// A key for another phone goes to that phone's stored record and does not touch the bonding. The
// peer's own key is kept for the end of the procedure, or dropped after a cancel.
void scLinkKeyBondingS(ScInst *sc)
{
    const DmSmLinkKeyInd *ind = cur<DmSmLinkKeyInd>(sc);
    if (!scIsPeer(sc, &ind->addr))
        scUpdateStoredLinkKey(sc);
    else if (!cancelled(sc))
        keep_new_key(sc, ind);
}

void scSspCompareResBondingS(ScInst *sc)
{
    const ScSspCompareRes *r = cur<ScSspCompareRes>(sc);
    if (!answer_for_peer(sc, &r->addr))
        return;
    if (!cancelled(sc)) {
        scSspCompareRes(sc);
        return;
    }
    // The controller still waits for an answer after a cancel, so it gets a refusal even if the
    // user accepted.
    cmSmUserConfirmNegResSend(sc->peer);
    set_answered(sc);
}

void scSspPasskeyResBondingS(ScInst *sc)
{
    const ScSspPasskeyRes *r = cur<ScSspPasskeyRes>(sc);
    if (!answer_for_peer(sc, &r->addr))
        return;
    if (!cancelled(sc)) {
        scSspPasskeyRes(sc);
        return;
    }
    cmSmUserPasskeyNegResSend(sc->peer);
    set_answered(sc);
}

// The answer is stored before the reply because scBondingCfmLocalS later reads accepted and bond
// in DM_AUTHEN_RESP to decide how the bonding ends.
void scSspCompareRes(ScInst *sc)
{
    const ScSspCompareRes *r = cur<ScSspCompareRes>(sc);
    if (!answer_for_peer(sc, &r->addr))
        return;
    keep_answer(sc, r);
    scTimerStop(sc);
    if (sc->accepted)
        cmSmUserConfirmResSend(sc->peer);
    else
        cmSmUserConfirmNegResSend(sc->peer);
    set_answered(sc);
}

void scSspPasskeyRes(ScInst *sc)
{
    const ScSspPasskeyRes *r = cur<ScSspPasskeyRes>(sc);
    if (!answer_for_peer(sc, &r->addr))
        return;
    sc->accepted = r->accept ? 1 : 0;
    sc->trusted = r->trusted;
    sc->bond = r->bond;
    scTimerStop(sc);
    if (sc->accepted)
        cmSmUserPasskeyResSend(sc->peer, r->passkey);
    else
        cmSmUserPasskeyNegResSend(sc->peer);
    set_answered(sc);
}

// The answer can come at two moments. In DM_BOND_COMPLETE the pairing has already succeeded and
// the answer ends the bonding here. In DM_AUTHEN_RECV the phone is still entering the passkey, so
// the answer is recorded and the end is left to a later event.
void scSspNotificationResLocalS(ScInst *sc)
{
    const ScSspNotificationRes *r = cur<ScSspNotificationRes>(sc);
    if (!answer_for_peer(sc, &r->addr))
        return;
    if (sc->dmState == DM_BOND_COMPLETE) {
        keep_answer(sc, r);
        if (sc->accepted && !cancelled(sc)) {
            scBondCfmSend(sc->requester, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
            scFinishBondAndReady(sc);
        } else {
            scLocalBondFailed(sc);
        }
    } else if (sc->dmState == DM_AUTHEN_RECV) {
        if (cancelled(sc))
            set_answered(sc);
        else
            scSspNotificationRes(sc);
    }
}

void scSspNotificationRes(ScInst *sc)
{
    const ScSspNotificationRes *r = cur<ScSspNotificationRes>(sc);
    if (!answer_for_peer(sc, &r->addr))
        return;
    keep_answer(sc, r);
    scTimerStop(sc);
    set_answered(sc);
    // An answer while the phone still enters the passkey ends the link.
    scCmAclDetachExtReq(scQueue, sc->peer, 0xFFFFFFFFu);
}

// A Just Works question is put after the pairing has completed, so no controller reply is due and
// the answer alone ends the bonding.
void scSspJustWorksResLocalS(ScInst *sc)
{
    const ScSspJustWorksRes *r = cur<ScSspJustWorksRes>(sc);
    if (!answer_for_peer(sc, &r->addr) || sc->dmState != DM_BOND_COMPLETE)
        return;
    keep_answer(sc, r);
    if (sc->accepted && !cancelled(sc)) {
        scBondCfmSend(sc->requester, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
        scFinishBondAndReady(sc);
    } else {
        // The saved authorisation is refused before scLocalBondFailed returns to ready, as the
        // match needs the current peer.
        scRefuseSavedAuthorise(sc);
        scLocalBondFailed(sc);
    }
    // Events that were saved while the user was deciding are handed back now that the procedure is
    // over.
    scRepostSaved(sc);
}

void scPasskeyResBondingS(ScInst *sc)
{
    const ScPasskeyRes *r = cur<ScPasskeyRes>(sc);
    if (!answer_for_peer(sc, &r->addr))
        return;
    if (cancelled(sc)) {
        cmSmPinRequestNegResSend(sc->peer);
        set_answered(sc);
        return;
    }
    // A PIN longer than SC_PIN_MAX counts as a refusal, even if the user accepted. An empty PIN is
    // allowed and handled by send_pin.
    bool accept = r->accept && r->pinLength <= SC_PIN_MAX;
    sc->accepted = accept ? 1 : 0;
    sc->trusted = r->trusted;
    sc->bond = r->bond;
    set_answered(sc);
    scTimerStop(sc);
    if (accept)
        send_pin(&sc->peer, r->pinLength, r->pin);
    else
        cmSmPinRequestNegResSend(sc->peer);
}

// Decides what the controller's end of pairing means for a local bonding. If the user has
// answered, it finishes now. If not, a success is parked in DM_BOND_COMPLETE until the answer
// comes, and a failure ends the bonding at once.
void scBondingCfmLocalS(ScInst *sc)
{
    const DmSmBondingCfm *c = cur<DmSmBondingCfm>(sc);
    if (!scIsPeer(sc, &c->addr))
        return;
    if (cancelled(sc)) {
        scLocalBondFailed(sc);
        return;
    }
    switch (sc->msgType) {
    // With no pairing question reached, or only the one about capabilities, the bonding is
    // reported as failed whatever the status says.
    case MSG_TYPE_NONE:
    case MSG_TYPE_IO_CAPS:
        scBondCfmSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scBondFailed(sc);
        return;
    case MSG_TYPE_AUTHORISE:
    case MSG_TYPE_REBOND:
        return;
    // Out-of-band pairing has no question of its own, so it finishes without looking at dmState.
    case MSG_TYPE_OOB:
        bonding_complete_answered(sc, c->status);
        return;
    default:
        break;
    }
    if (sc->dmState == DM_AUTHEN_RESP) {
        bonding_complete_answered(sc, c->status);
    } else if (sc->dmState == DM_AUTHEN_RECV || sc->dmState == DM_IO_CAPS_RECV) {
        if (c->status != 0) {
            scBondCfmSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
            scBondFailed(sc);
            return;
        }
        // Read before dmState is overwritten. In DM_AUTHEN_RECV a question is already open and
        // only its answer is missing; from DM_IO_CAPS_RECV none has been put, so the user is asked
        // now. Status 0 in DM_IO_CAPS_RECV thus leads to DM_BOND_COMPLETE, then scUiStart, then
        // the user's answer.
        bool asked = sc->dmState == DM_AUTHEN_RECV;
        SC_SET(sc->dmState, DM_BOND_COMPLETE);
        if (asked)
            SC_SET(sc->appState, APP_RESPOND);
        else
            scUiStart(sc);
    }
}

// ---- cancelling ------------------------------------------------------------------------

void scCancelSavedBond(ScInst *sc)
{
    const ScCancelBondReq *r = cur<ScCancelBondReq>(sc);
    MsgSaveQueue rest = nullptr;
    MsgClass cls = 0;
    void *payload = nullptr;
    bool found = false;
    while (msgSaveQueueTake(&sc->saveQueue, &cls, &payload)) {
        const ScBondReq *b = static_cast<const ScBondReq *>(payload);
        // Both the queue and the address must match, so one requester cannot cancel another's
        // bonding. Only the first match is taken; a second identical request stays queued.
        if (!found && cls == SC_PRIM && b->type == SC_BOND_REQ && b->queue == r->queue &&
            deviceAddrEqual(&b->addr, &r->addr)) {
            pfree(payload);
            found = true;
            continue;
        }
        msgSaveQueuePut(&rest, cls, payload);
    }
    sc->saveQueue = rest;
    if (!found)
        return;
    scDbRemove(&r->addr);
    scBondCfmSend(r->queue, SC_RESULT_CANCELLED, 0, &r->addr, 0);
    scDebondCfmSend(sdQueue, SC_RESULT_SUCCESS, &r->addr);
}

void scCancelBondLocalS(ScInst *sc)
{
    const ScCancelBondReq *r = cur<ScCancelBondReq>(sc);
    // A cancel for another phone, or from another queue, cannot mean the running bonding and is
    // tried on the waiting requests.
    if (!scIsPeer(sc, &r->addr) || r->queue != sc->requester) {
        scCancelSavedBond(sc);
        return;
    }
    if (sc->activity != SC_ACTIVE)
        return;
    cmSmCancelBondingReqSend(sc->peer, sc->msgType == MSG_TYPE_NOTIFICATION ? 1 : 0);
    scUiCancel(sc);
    scTimerStop(sc);
    // Clearing both makes a completion that is already on its way end as a failure rather than
    // store a record.
    sc->bond = 0;
    sc->accepted = 0;
    if (sc->msgType == MSG_TYPE_JUSTWORKS && sc->dmState == DM_BOND_COMPLETE) {
        // The pairing is already complete here, so no further confirmation will end it and it has
        // to be ended now. activity is set first so that scLocalBondFailed reports
        // SC_RESULT_CANCELLED.
        SC_SET(sc->activity, SC_CANCELLED);
        scRefuseSavedAuthorise(sc);
        scLocalBondFailed(sc);
        scRepostSaved(sc);
        return;
    }
    // An open question leaves the controller waiting, so it is refused. A Just Works pairing has
    // no question open at this point, and MSG_TYPE_NONE has none at all.
    if (sc->msgType != MSG_TYPE_NONE && sc->msgType != MSG_TYPE_JUSTWORKS)
        scSendNegativeReply(sc);
    SC_SET(sc->activity, SC_CANCELLED);
}

void scCancelBondLegacyS(ScInst *sc)
{
    const ScCancelBondReq *r = cur<ScCancelBondReq>(sc);
    if (!scIsPeer(sc, &r->addr) || r->queue != sc->requester || cancelled(sc)) {
        scCancelSavedBond(sc);
        return;
    }
    // The mark alone is enough for most steps, because the following confirmation handlers test
    // it. Only a connection attempt in progress has to be aborted actively. A repeated cancel
    // falls through to the saved requests above.
    SC_SET(sc->activity, SC_CANCELLED);
    if (sc->dmState == DM_CONNECTING)
        cmSmCancelConnectReqSend(sc->peer);
}

// ---- remote bonding ------------------------------------------------------------------------

void scPinRequestReadyS(ScInst *sc)
{
    const DmSmPinRequestInd *ind = cur<DmSmPinRequestInd>(sc);
    // A PIN request says nothing about whether the phone wants to bond, so mode 2 refuses it as
    // well as mode 1.
    if (sc->bondableMode != 0) {
        scRefusePinRequest(sc);
        return;
    }
    start_remote(sc, &ind->addr, MSG_TYPE_LEGACY, DM_AUTHEN_RECV);
    sc->cod = ind->cod;
    scUiStart(sc);
}

void scIoCapabilityRequestReadyS(ScInst *sc)
{
    const DmSmIoCapabilityRequestInd *ind = cur<DmSmIoCapabilityRequestInd>(sc);
    if (!scBondableAllows(sc, sc->peerAuthRequirements)) {
        cmSmIoCapabilityNegResSend(ind->addr, SC_REASON_PAIRING_REFUSED);
        return;
    }
    start_remote(sc, &ind->addr, MSG_TYPE_IO_CAPS, DM_IO_CAPS_RECV);
    scIoCapabilityReply(sc, &ind->addr);
}

void scIoCapabilityResponseReadyS(ScInst *sc)
{
    const DmSmIoCapabilityResponseInd *ind = cur<DmSmIoCapabilityResponseInd>(sc);
    if (!scBondableAllows(sc, ind->authRequirements))
        return;
    // Like every other start: a replay in progress stops here.
    start_remote(sc, &ind->addr, sc->msgType, DM_PENDING);
    sc->peerAuthRequirements = ind->authRequirements;
    sc->oobPresent = ind->oobPresent;
    sc->peerIoCapability = ind->ioCapability;
    scAssociationModel(sc);
}

void scIoCapabilityRequestRemoteS(ScInst *sc)
{
    const BdAddr *addr = scEventAddr(sc);
    if (!scBondableAllows(sc, sc->peerAuthRequirements) || !scIsPeer(sc, addr))
        cmSmIoCapabilityNegResSend(*addr, SC_REASON_HOST_REJECTED);
    else if (sc->dmState == DM_BOND_COMPLETE)
        scSaveDmEvent(sc);
    else if (sc->dmState == DM_PENDING)
        scIoCapabilityRequestPending(sc);
}

void scIoCapabilityResponseRemoteS(ScInst *sc)
{
    const DmSmIoCapabilityResponseInd *ind = cur<DmSmIoCapabilityResponseInd>(sc);
    if (!scBondableAllows(sc, ind->authRequirements) || !scIsPeer(sc, &ind->addr))
        return;
    // The current pairing is already past the capability exchange, so the response is kept for
    // later instead of overwriting the peer's values in use.
    if (sc->dmState == DM_AUTHEN_RECV || sc->dmState == DM_AUTHEN_RESP || sc->dmState == DM_BOND_COMPLETE)
        scSaveDmEvent(sc);
    else if (sc->dmState == DM_IO_CAPS_RECV || sc->dmState == DM_PENDING)
        scIoCapabilityResponse(sc);
}

void scSspNotificationResRemoteS(ScInst *sc)
{
    if (sc->dmState == DM_BOND_COMPLETE)
        scSspJustWorksResRemote(sc);
    else if (sc->dmState == DM_AUTHEN_RECV)
        scSspNotificationRes(sc);
}

void scSspJustWorksResRemote(ScInst *sc)
{
    // Read through the common answer layout because notification answers arrive here too, by way
    // of scSspNotificationResRemoteS.
    const ScUserRes *r = cur<ScUserRes>(sc);
    if (!answer_for_peer(sc, &r->addr) || sc->dmState != DM_BOND_COMPLETE)
        return;
    keep_answer(sc, r);
    scTimerStop(sc);
    if (sc->accepted) {
        scBondIndSend(sc->appQueue, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
        scFinishBondAndReady(sc);
    } else {
        // A refusal goes straight back to ready and leaves the database alone, as no record was
        // stored for this pairing.
        scBondIndSend(sc->appQueue, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scRefuseSavedAuthorise(sc);
        scReturnToReady(sc);
    }
    scRepostSaved(sc);
}

// A refusal, or a PIN over SC_PIN_MAX, ends the remote bonding at once and is reported as
// SC_RESULT_CANCELLED. An accepted PIN leaves it open until the link key arrives.
void scPasskeyResRemoteS(ScInst *sc)
{
    const ScPasskeyRes *r = cur<ScPasskeyRes>(sc);
    if (!answer_for_peer(sc, &r->addr))
        return;
    bool accept = r->accept && r->pinLength <= SC_PIN_MAX;
    sc->accepted = accept ? 1 : 0;
    sc->trusted = r->trusted;
    sc->bond = r->bond;
    if (!accept) {
        cmSmPinRequestNegResSend(sc->peer);
        scBondIndSend(sc->appQueue, SC_RESULT_CANCELLED, sc->cod, &sc->peer, 0);
        scReturnToReady(sc);
        return;
    }
    // From here the wait is for the phone and no longer for the user; if no key comes,
    // scPinTimerExpired reports the failure.
    scPinTimerStart(sc);
    send_pin(&sc->peer, r->pinLength, r->pin);
    set_answered(sc);
}

void scPinRequestRemoteS(ScInst *sc)
{
    const DmSmPinRequestInd *ind = cur<DmSmPinRequestInd>(sc);
    if (!scIsPeer(sc, &ind->addr)) {
        cmSmPinRequestNegResSend(ind->addr);
        return;
    }
    if (sc->appState == APP_RESPOND || sc->appState == APP_RESPONDED) {
        // The phone asks again after a wrong PIN.
        SC_SET(sc->dmState, DM_AUTHEN_RECV);
        SC_SET(sc->appState, APP_RESPOND);
        scTimerStart(sc);
        // The application first hears that the last PIN failed and is then asked again, with the
        // name and class already known. appState is open again, so its new answer is let through.
        scBondIndSend(sc->appQueue, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scPasskeyIndSend(sc->appQueue, sc->cod, &sc->peer, sc->peerName, sc->keyLevel);
    } else {
        scBondIndSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scTimerStart(sc);
    }
}

// For a remote bonding the link key is the sign that pairing succeeded, as DmSmBondingCfm is for a
// local one. The key is kept first, since each successful ending below may store it.
void scLinkKeyRemoteS(ScInst *sc)
{
    const DmSmLinkKeyInd *ind = cur<DmSmLinkKeyInd>(sc);
    if (!scIsPeer(sc, &ind->addr)) {
        scUpdateStoredLinkKey(sc);
        return;
    }
    keep_new_key(sc, ind);
    if (sc->controllerCapability == 1) {
        // Without a known link the legacy bonding stays open, with the key already kept.
        if (scAclKnown(sc, &sc->peer)) {
            scTimerStop(sc);
            scBondIndSend(sc->appQueue, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
            scFinishBondAndReady(sc);
        }
        return;
    }
    if (sc->controllerCapability != 2)
        return;
    switch (sc->msgType) {
    case MSG_TYPE_NONE:
    case MSG_TYPE_IO_CAPS:
        scBondIndSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scReturnToReady(sc);
        return;
    case MSG_TYPE_AUTHORISE:
    case MSG_TYPE_REBOND:
        return;
    case MSG_TYPE_OOB:
        scRemoteBondComplete(sc);
        return;
    default:
        break;
    }
    if (sc->dmState == DM_AUTHEN_RESP) {
        scRemoteBondComplete(sc);
    } else if (sc->dmState == DM_AUTHEN_RECV) {
        // The key came before the answer to an open question, so the answer finishes the bonding.
        // In DM_IO_CAPS_RECV below, nothing has been asked yet and the question starts now.
        SC_SET(sc->dmState, DM_BOND_COMPLETE);
        SC_SET(sc->appState, APP_RESPOND);
    } else if (sc->dmState == DM_IO_CAPS_RECV) {
        SC_SET(sc->dmState, DM_BOND_COMPLETE);
        scUiStart(sc);
    }
}

// Finishes at once if the peer's link is known, otherwise waits for it with the timer running, so
// that a link that never appears cannot hold the controller in this state.
void scRemoteBondComplete(ScInst *sc)
{
    scTimerStop(sc);
    if (!scAclKnown(sc, &sc->peer)) {
        // Finished by the peer's ACL indication, failed by its close or the timer.
        sc->awaitingAcl = 1;
        scTimerStart(sc);
        return;
    }
    scRemoteBondFinishOnAcl(sc);
}

void scSimplePairingCompleteRemoteS(ScInst *sc)
{
    const DmSmSimplePairingCompleteInd *ind = cur<DmSmSimplePairingCompleteInd>(sc);
    // Success is ignored here because the link key event carries the remote bonding on. For
    // example status 55 in DM_IO_CAPS_RECV is reported as SC_RESULT_PAIRING_55, but after a user
    // question as SC_RESULT_FAILED.
    if (!scIsPeer(sc, &ind->addr) || ind->status == 0)
        return;
    if (sc->dmState == DM_IO_CAPS_RECV) {
        scBondIndSend(sc->requester, pairing_fail_result(ind->status), sc->cod, &sc->peer, 0);
        scReturnToReady(sc);
    } else if (sc->dmState == DM_AUTHEN_RECV || sc->dmState == DM_AUTHEN_RESP) {
        scBondIndSend(sc->appQueue, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scReturnToReady(sc);
    }
}

void scSspLinkKeyRequestRemoteS(ScInst *sc)
{
    // The new key is still held by the running bonding, so the peer's request waits; other phones
    // are answered now.
    if (scIsPeer(sc, scEventAddr(sc)))
        scSaveDmEvent(sc);
    else
        scAnswerSspLinkKeyRequest(sc);
}

void scPinTimerExpired(uint16_t, void *)
{
    ScInst *sc = scInst;
    if (!sc)
        return;
    scBondIndSend(sc->appQueue, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
    scReturnToReady(sc);
}

// ---- legacy local bonding ------------------------------------------------------------------

void scDeleteStoredLinkKeyCfmLegacyS(ScInst *sc)
{
    const DmDeleteStoredLinkKeyCfm *c = cur<DmDeleteStoredLinkKeyCfm>(sc);
    if (c->status != 0 || cancelled(sc)) {
        scBondCfmSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scBondFailed(sc);
    } else if (scAclKnown(sc, &sc->peer)) {
        // An existing link can be authenticated directly. Without one, security mode 3 is set so
        // that pairing happens while the link is being set up.
        cmSmAuthenticateReqSend(sc->peer);
    } else {
        cmSmSetSecurityModeReqSend(3, 0);
    }
}

void scSecurityModeCfmLegacyS(ScInst *sc)
{
    // A failed switch leaves nothing to restore, whereas a cancel after a successful one goes
    // through legacy_bonding_end, which puts the old mode back.
    if (!cur<DmSmSetSecurityModeCfm>(sc)->success) {
        scBondCfmSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scBondFailed(sc);
    } else if (cancelled(sc)) {
        legacy_bonding_end(sc);
    } else {
        cmSmAclOpenReqSend(scQueue, sc->peer);
        SC_SET(sc->dmState, DM_CONNECTING);
    }
}

void scAclOpenCfmLegacyS(ScInst *sc)
{
    const DmAclOpenCfm *c = cur<DmAclOpenCfm>(sc);
    if (!c->success) {
        legacy_bonding_end(sc);
    } else if (sc->dmState == DM_CONNECTING || sc->dmState == DM_AUTHEN_RECV) {
        cmSmAclCloseReqSend(sc->peer);
        legacy_bonding_end(sc);
    } else if (sc->dmState == DM_AUTHEN_RESP) {
        legacy_bonding_authenticated(sc, c->success);
    }
}

// Ends the branch that used an existing link. The security mode was not changed there, so none is
// restored.
void scAuthenticateCfmLegacyS(ScInst *sc)
{
    const DmSmAuthenticateCfm *c = cur<DmSmAuthenticateCfm>(sc);
    if (sc->accepted && c->success && !cancelled(sc)) {
        scBondCfmSend(sc->requester, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
        scFinishBondAndReady(sc);
    } else {
        scBondCfmSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scBondFailed(sc);
    }
}

// ---- bondable mode ----------------------------------------------------------------------------

void scSetBondableModeReqHandler(ScInst *sc)
{
    const ScSetBondableModeReq *r = cur<ScSetBondableModeReq>(sc);
    // Modes above 2 are dropped, and so is a mode that is already both current and persistent. If
    // it is only current for a while, the request goes on, since it may make the mode permanent or
    // change its time.
    if (r->mode > 2 || (r->mode == sc->bondableMode && r->mode == sc->persistentBondableMode))
        return;
    sc->bondableMode = r->mode;
    if (sc->bondableTimer != TIMER_ID_NONE)
        sched_cancel_timer(sc->bondableTimer, nullptr, nullptr);
    sc->bondableTimer = TIMER_ID_NONE;
    // With a delay the mode is temporary and the persistent one is untouched. If the persistent
    // mode is 1, a request for mode 0 with delayUs 60000000 gives mode 0 for 60 seconds and then
    // mode 1 again.
    if (r->delayUs)
        sc->bondableTimer = sched_add_timer(r->delayUs, bondable_timer_fired, 0, nullptr);
    else
        sc->persistentBondableMode = r->mode;
    scBondableModeIndSend(sc->appQueue, r->mode);
}

void scBondableTimerExpired(uint16_t, void *)
{
    ScInst *sc = scInst;
    // The timer may fire after the instance is gone, so it is looked up here and not carried in
    // the timer argument.
    if (!sc)
        return;
    sc->bondableMode = sc->persistentBondableMode;
    scBondableModeIndSend(sc->appQueue, sc->persistentBondableMode);
}
