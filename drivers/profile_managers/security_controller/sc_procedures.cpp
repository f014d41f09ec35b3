// Link-key answers from the bond database, authentication, encryption,
// authorisation, the user interaction every procedure shares (name lookup
// first, then the indication and the 28 s wait), keypress notifications,
// re-pairing asked for by the connection manager, and out-of-band data.
#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/security_controller/sc_cm_link.h"
#include "drivers/profile_managers/security_controller/sc_inst.h"
#include "stack/dm/dm_prim.h"

namespace {

// Views the current message as T without checking its type, so a handler may run only for the
// message it is written for. The pointer is good only as long as curMsg is.
template <typename T> const T *cur(const ScInst *sc) { return static_cast<const T *>(sc->curMsg); }

// Demands a readable record that is also marked in use. The caller may rely on rec only when this
// returns true.
bool record_in_use(const BdAddr *addr, ScDbRecord *rec) { return scDbRead(addr, rec) && rec->inUse == 1; }

// Translates the key type only when controllerCapability is 2; otherwise the reported type is
// stored unchanged.
uint8_t key_type_of(const ScInst *sc, uint8_t keyType)
{
    return sc->controllerCapability == 2 ? scMapLinkKeyType(keyType) : keyType;
}

// Common entry of the authenticate, encrypt and re-pairing procedures. It copies the requester and
// the peer out of the message, since later steps run on other messages and still need to know whom
// to answer and which phone is meant.
void start_procedure(ScInst *sc, uint8_t procedure, uint8_t state, uint16_t requester, const BdAddr *peer)
{
    sc->procedure = procedure;
    sc->restoreFlag = 0;
    sc->requester = requester;
    SC_SET(sc->state, state);
    SC_SET(sc->activity, SC_ACTIVE);
    sc->peer = *peer;
}

// The pairing starts: its outcome, also a failure before any IO capability
// exchange, reaches the connection manager through the bonding confirm.
void rebond_now(ScInst *sc)
{
    // With no message type set, a bonding confirm that arrives before a pairing method is known is
    // treated as a failure by scBondingCfmRebondS.
    SC_SET(sc->msgType, MSG_TYPE_NONE);
    SC_SET(sc->dmState, DM_PENDING);
    SC_SET(sc->appState, APP_IDLE);
    SC_SET(sc->uiState, UI_IDLE);
    scDebondCfmSend(sdQueue, SC_RESULT_SUCCESS, &sc->peer);
    // The old record has to go before the pairing is requested; otherwise a link key request could
    // still be answered with the old key.
    scDbRemove(&sc->peer);
    cmSmRebondReqSend(sc->peer);
}

// Ends a re-pairing by telling both sides: the requester through the bond indication and the
// connection manager through the repair response with the stored id. Success needs a zero status
// and an accepted answer; a zero status alone still ends as failed.
void rebond_complete(ScInst *sc, uint8_t status)
{
    if (status == 0 && sc->accepted) {
        scBondIndSend(sc->requester, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
        cmSmRepairResSend(sc->peer, 1, sc->repairId);
        scFinishBondAndReady(sc);
    } else {
        scBondIndSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        cmSmRepairResSend(sc->peer, 0, sc->repairId);
        scBondFailed(sc);
    }
}

// Keeps the user's answer until the pairing ends. Any nonzero accept becomes 1.
void keep_answer(ScInst *sc, const ScUserRes *r)
{
    sc->accepted = r->accept ? 1 : 0;
    sc->trusted = r->trusted;
    sc->bond = r->bond;
}

} // namespace

// ---- link keys -------------------------------------------------------------------------------

void scAnswerLinkKeyRequest(ScInst *sc)
{
    const BdAddr *addr = scEventAddr(sc);
    ScDbRecord rec;
    // A missing or unused record gets the negative answer, so the request is replied to on either
    // path.
    if (record_in_use(addr, &rec))
        cmSmLinkKeyRequestResSend(*addr, rec.linkKey);
    else
        cmSmLinkKeyRequestNegResSend(*addr);
}

void scAnswerSspLinkKeyRequest(ScInst *sc)
{
    const DmSmSspLinkKeyRequestInd *ind = cur<DmSmSspLinkKeyRequestInd>(sc);
    ScDbRecord rec;
    // A request without MITM protection takes any stored key type, while mitmNeeded 1 takes an
    // authenticated key only. Any other value of mitmNeeded gets the negative answer.
    bool usable = scDbRead(&ind->addr, &rec) &&
                  (ind->mitmNeeded == 0 || (ind->mitmNeeded == 1 && rec.linkKeyType == SC_KEY_TYPE_AUTHENTICATED));
    if (usable)
        cmSmLinkKeyResSend(ind->addr, rec.linkKeyType, rec.linkKey);
    else
        cmSmLinkKeyNegResSend(ind->addr);
}

void scUpdateStoredLinkKey(ScInst *sc)
{
    const DmSmLinkKeyInd *ind = cur<DmSmLinkKeyInd>(sc);
    ScDbRecord rec;
    // A phone without a record is skipped, so a new key alone never creates a bond.
    if (!scDbRead(&ind->addr, &rec))
        return;
    std::memcpy(rec.linkKey, ind->key, SC_DB_LINK_KEY_SIZE);
    rec.linkKeyType = key_type_of(sc, ind->keyType);
    rec.inUse = 1;
    rec.status = 16;
    scDbWrite(&ind->addr, &rec);
}

// Ranks the stored key for the user indications: types 0 to 3 give 1, type 4 gives 2 and type 5
// gives 3. A phone without a record in use gives 0, the same as an unusable key.
uint8_t scKeyLevel(const BdAddr *addr)
{
    ScDbRecord rec;
    if (!record_in_use(addr, &rec))
        return 0;
    switch (rec.linkKeyType) {
    case 0:
    case 1:
    case 2:
    case 3:
        return 1;
    case 4:
        return 2;
    case 5:
        return 3;
    default:
        // Type 6 and the "no usable key" marker 254 stand for no key.
        return 0;
    }
}

// ---- authentication ------------------------------------------------------------------------

void scAuthenticateReqReadyS(ScInst *sc)
{
    const ScAuthenticateReq *r = cur<ScAuthenticateReq>(sc);
    start_procedure(sc, SC_PROC_AUTHENTICATE, SC_ST_AUTHENTICATE, r->queue, &r->addr);
    cmSmAuthenticateReqSend(sc->peer);
}

void scAuthenticateCfmAuthS(ScInst *sc)
{
    const DmSmAuthenticateCfm *c = cur<DmSmAuthenticateCfm>(sc);
    // The link may authenticate while the pairing was not accepted. Both have to hold for the bond
    // to be stored.
    if (c->success && sc->accepted) {
        scBondIndSend(sc->requester, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
        scAuthenticateCfmSend(sc->requester, &sc->peer, SC_RESULT_SUCCESS);
        scFinishBondAndReady(sc);
    } else {
        scBondIndSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        // The two messages can differ here: with success set but accepted 0, the bond is reported
        // as failed and the authentication as successful.
        scAuthenticateCfmSend(sc->requester, &sc->peer, c->success ? SC_RESULT_SUCCESS : SC_RESULT_FAILED);
        scBondFailed(sc);
    }
}

void scIoCapabilityRequestAuth(ScInst *sc)
{
    const BdAddr *addr = scEventAddr(sc);
    // Only the phone being paired may go on. Another phone is refused by its own address, and the
    // running procedure keeps its state.
    if (!scIsPeer(sc, addr)) {
        cmSmIoCapabilityNegResSend(*addr, SC_REASON_HOST_REJECTED);
        return;
    }
    scIoCapabilityReply(sc, addr);
    scAssociationModel(sc);
    SC_SET(sc->dmState, DM_IO_CAPS_RECV);
}

void scLinkKeyAuthS(ScInst *sc)
{
    const DmSmLinkKeyInd *ind = cur<DmSmLinkKeyInd>(sc);
    // Another phone's key goes to its own bond only: kept as the new key, it
    // would be stored in the bond of the phone this procedure pairs.
    if (!scIsPeer(sc, &ind->addr)) {
        scUpdateStoredLinkKey(sc);
        return;
    }
    // The key is only held here; it reaches the database once the procedure ends well and the bond
    // is stored.
    std::memcpy(sc->newLinkKey, ind->key, sizeof(sc->newLinkKey));
    sc->newKeyType = key_type_of(sc, ind->keyType);
}

// ---- encryption -------------------------------------------------------------------------------

void scEncryptionReqReadyS(ScInst *sc)
{
    const ScEncryptionReq *r = cur<ScEncryptionReq>(sc);
    start_procedure(sc, SC_PROC_ENCRYPT, SC_ST_ENCRYPT, r->queue, &r->addr);
    ScDbRecord rec;
    // With a key on record encryption can be requested at once. Otherwise the phone is
    // authenticated first, and scAuthenticateCfmEncryptS sends the encryption request later.
    if (record_in_use(&r->addr, &rec)) {
        cmSmEncryptReqSend(sc->requester, sc->peer, r->on);
    } else {
        // The wanted on/off value is saved because the request message is no longer current when
        // the authentication confirm arrives.
        sc->encryptionWanted = r->on;
        cmSmAuthenticateReqSend(sc->peer);
    }
}

void scAuthenticateCfmEncryptS(ScInst *sc)
{
    const DmSmAuthenticateCfm *c = cur<DmSmAuthenticateCfm>(sc);
    // This test comes before the accepted one, so a just-works pairing always leads to the
    // question, whatever accepted holds.
    if (c->success && sc->msgType == MSG_TYPE_JUSTWORKS) {
        // Ask whether to keep the just-works pairing before encrypting.
        scUiStart(sc);
    } else if (c->success && sc->accepted) {
        // Without bonding the link is still encrypted, but no record is written for later
        // connections.
        if (sc->bond)
            scStoreBondRecord(sc);
        cmSmEncryptReqSend(sc->requester, sc->peer, sc->encryptionWanted);
    } else {
        scEncryptionCfmSend(sc->requester, SC_RESULT_FAILED, 0, &sc->peer);
        scReturnToReady(sc);
    }
}

void scSspJustWorksResEncryptS(ScInst *sc)
{
    const ScSspJustWorksRes *r = cur<ScSspJustWorksRes>(sc);
    // Takes an answer only while one is awaited and only for the current peer. A second copy of
    // the same answer is dropped, because the first moves appState on to APP_RESPONDED.
    if (sc->appState != APP_RESPOND || !scIsPeer(sc, &r->addr))
        return;
    scTimerStop(sc);
    SC_SET(sc->appState, APP_RESPONDED);
    if (r->accept) {
        sc->accepted = 1;
        sc->bond = r->bond;
        // Accepting without bonding lets the encryption proceed but stores nothing, so the trusted
        // flag is not taken over either.
        if (sc->bond) {
            sc->trusted = r->trusted;
            scStoreBondRecord(sc);
        }
        cmSmEncryptReqSend(sc->requester, sc->peer, sc->encryptionWanted);
    } else {
        scEncryptionCfmSend(sc->requester, SC_RESULT_JUSTWORKS_REFUSED, 0, &sc->peer);
        scReturnToReady(sc);
    }
}

// Last step of the encryption procedure, reached both directly with a stored key and after an
// authentication. The link state is taken from the event, so a failed change still reports what
// the controller says.
void scEncryptCfmEncryptS(ScInst *sc)
{
    const DmSmEncryptCfm *c = cur<DmSmEncryptCfm>(sc);
    scEncryptionCfmSend(sc->requester, c->success ? SC_RESULT_SUCCESS : SC_RESULT_CONTROLLER_FAILED, c->encrypted,
                        &c->addr);
    scReturnToReady(sc);
}

// ---- authorisation ------------------------------------------------------------------------------

void scAuthoriseIndReadyS(ScInst *sc)
{
    const DmSmAuthoriseInd *ind = cur<DmSmAuthoriseInd>(sc);
    ScDbRecord rec;
    // A trusted phone is answered at once without asking the user; the instance stays in the ready
    // state with no field changed.
    if (scDbRead(&ind->addr, &rec) && rec.trusted == 1) {
        cmSmAuthoriseResSend(ind->addr, ind->incoming, 1, ind->channel, ind->protocolId);
        return;
    }
    sc->peer = ind->addr;
    sc->restoreFlag = 0;
    // Channel, protocol and direction have to be repeated in the response, which is sent after the
    // user's answer, when this message is gone.
    sc->authChannel = ind->channel;
    sc->authProtocolId = ind->protocolId;
    sc->authIncoming = ind->incoming;
    SC_SET(sc->state, SC_ST_AUTHORISATION);
    SC_SET(sc->activity, SC_ACTIVE);
    SC_SET(sc->msgType, MSG_TYPE_AUTHORISE);
    scUiStart(sc);
}

// Passes the user's decision on with the details saved by scAuthoriseIndReadyS. Late answers and
// answers for another phone are ignored.
void scAuthoriseResAuthorisationS(ScInst *sc)
{
    const ScAuthoriseRes *r = cur<ScAuthoriseRes>(sc);
    if (sc->appState != APP_RESPOND || !scIsPeer(sc, &r->addr))
        return;
    cmSmAuthoriseResSend(sc->peer, sc->authIncoming, r->accept ? 1 : 0, sc->authChannel, sc->authProtocolId);
    scReturnToReady(sc);
}

// Answers from the message itself and leaves the saved authorisation fields alone, so a question
// already open for another service is not disturbed.
void scRefuseAuthorise(ScInst *sc)
{
    const DmSmAuthoriseInd *ind = cur<DmSmAuthoriseInd>(sc);
    cmSmAuthoriseRefuse(ind->addr, ind->incoming, ind->channel, ind->protocolId);
}

void scRefusePinRequest(ScInst *sc) { cmSmPinRequestNegResSend(*scEventAddr(sc)); }

void scRefuseIoCapabilityRequest(ScInst *sc) { cmSmIoCapabilityNegResSend(*scEventAddr(sc), SC_REASON_HOST_REJECTED); }

// ---- user interaction ---------------------------------------------------------------------------

void scUiStart(ScInst *sc)
{
    // The timer starts before the name lookup, so the lookup and the user's answer share one wait.
    scTimerStart(sc);
    // Both the name and a nonzero class of device must be known to skip the lookup, as the
    // indications show them to the user.
    if (scNameKnown(sc) && sc->cod != 0) {
        scUiSendIndication(sc);
        return;
    }
    SC_SET(sc->uiState, UI_READ_DEV);
    sc->keyLevel = scKeyLevel(&sc->peer);
    // Notes the confirm that is now outstanding. Each entry is matched by a pop when the confirm
    // arrives, also after a cancel, so adding a lookup without its pop would upset that balance.
    scStaleAdd(sc, SD_PRIM, SC_SD_REMOTE_NAME_CFM);
    ScSdRemoteNameReq *req = static_cast<ScSdRemoteNameReq *>(sched_zalloc(sizeof(ScSdRemoteNameReq)));
    req->type = SC_SD_REMOTE_NAME_REQ;
    req->queue = scQueue;
    req->addr = sc->peer;
    sched_post_message(sdQueue, SD_PRIM, req);
}

void scUiSearchNameCfm(ScInst *sc)
{
    ScSdRemoteNameCfm *c = static_cast<ScSdRemoteNameCfm *>(sc->curMsg);
    // After a cancel the confirm is only checked off; no indication may follow.
    if (sc->uiState == UI_CANCELLED) {
        scStalePop(sc);
    } else if (sc->uiState == UI_READ_DEV) {
        // A class of device already known is kept. Otherwise the confirm's value is used, and the
        // database is read only when that is 0 as well.
        if (sc->cod == 0) {
            ScDbRecord rec;
            if (c->cod != 0)
                sc->cod = c->cod;
            else if (scDbRead(&sc->peer, &rec))
                sc->cod = rec.cod;
        }
        char *name = nullptr;
        if (c->result == 0 && c->info && sdInfoGetLocalName(c->info, c->infoLength, &name) && name && name[0]) {
            scNameCopy(sc, name);
        }
        // The name is a separate allocation made while reading the info block, so it is released
        // here whether or not it was used.
        pfree(name);
        if (scNameKnown(sc)) {
            scStalePop(sc);
            scUiSendIndication(sc);
        } else {
            // Replaces the awaited search confirm with the one from the connection manager, which
            // is then asked to read the name from the phone itself.
            scStalePopAdd(sc, CM_PRIM, CM_READ_REMOTE_NAME_CFM);
            scCmReadRemoteNameReq(scQueue, sc->peer);
            SC_SET(sc->uiState, UI_RNR);
        }
    }
    // Runs in every state, so a cancelled lookup does not leak the info block. Clearing the
    // pointer keeps a later release of the message from freeing it twice.
    pfree(c->info);
    c->info = nullptr;
}

void scUiRemoteNameCfm(ScInst *sc)
{
    const ScCmReadRemoteNameCfm *c = cur<ScCmReadRemoteNameCfm>(sc);
    if (sc->uiState == UI_CANCELLED) {
        scStalePop(sc);
    } else if (sc->uiState == UI_RNR) {
        if (c->result == 0) {
            char name[SC_NAME_SIZE];
            std::memcpy(name, c->name, SC_NAME_SIZE);
            // The received name may fill the whole array without a terminator, so the last byte is
            // forced to 0 before it is used as a string.
            name[SC_NAME_SIZE - 1] = 0;
            scNameCopy(sc, name);
        }
        scStalePop(sc);
        // The user is asked even if the name could not be read; a missing name must not stall the
        // pairing.
        scUiSendIndication(sc);
        SC_SET(sc->uiState, UI_COMPLETE);
    }
}

void scUiSendIndication(ScInst *sc)
{
    // Opens the window for the answer: the response handlers drop anything that arrives while
    // appState is not APP_RESPOND.
    SC_SET(sc->appState, APP_RESPOND);
    SC_SET(sc->uiState, UI_COMPLETE);
    const BdAddr *a = &sc->peer;
    // The message type selects the question. Authorisation and legacy passkey questions go to the
    // application queue, the others to the requester of the running procedure.
    switch (sc->msgType) {
    case MSG_TYPE_AUTHORISE:
        scAuthoriseIndSend(sc->appQueue, a, sc->peerName, scServiceOwner(sc, sc->authProtocolId, sc->authChannel));
        break;
    case MSG_TYPE_JUSTWORKS:
        scSspJustWorksIndSend(sc->requester, sc->cod, a, sc->peerName, sc->keyLevel, sc->peerAuthRequirements);
        break;
    case MSG_TYPE_COMPARE:
        scSspCompareIndSend(sc->requester, sc->cod, a, sc->peerName, sc->keyLevel, sc->numericValue,
                            sc->peerAuthRequirements);
        break;
    case MSG_TYPE_PASSKEY:
        scSspPasskeyIndSend(sc->requester, sc->cod, a, sc->peerName, sc->keyLevel, sc->peerAuthRequirements);
        break;
    case MSG_TYPE_NOTIFICATION:
        scSspNotificationIndSend(sc->requester, sc->cod, a, sc->peerName, sc->keyLevel, sc->numericValue,
                                 sc->peerAuthRequirements);
        break;
    case MSG_TYPE_REBOND:
        scRebondIndSend(sc->requester, sc->cod, a, sc->peerName);
        break;
    case MSG_TYPE_IO_CAPS:
        scSspPairingIndSend(sc->requester, sc->cod, a, sc->peerName, sc->peerAuthRequirements, sc->keyLevel);
        break;
    case MSG_TYPE_LEGACY:
        scPasskeyIndSend(sc->appQueue, sc->cod, a, sc->peerName, sc->keyLevel);
        break;
    default:
        break;
    }
}

// Stops a lookup that is still running. The search cannot be recalled and is only marked, while
// the remote name read is also cancelled at the connection manager. In both cases the state stays
// UI_CANCELLED so that the confirm still to come is checked off without asking the user.
void scUiCancel(ScInst *sc)
{
    if (sc->uiState == UI_READ_DEV) {
        SC_SET(sc->uiState, UI_CANCELLED);
    } else if (sc->uiState == UI_RNR) {
        scCmCancelReadRemoteNameReq(scQueue, sc->peer);
        SC_SET(sc->uiState, UI_CANCELLED);
    }
}

// ---- keypress notifications -----------------------------------------------------------------------

void scKeypressNotificationReqHandler(ScInst *sc)
{
    cmSmKeypressNotificationReqSend(sc->peer, cur<ScKeypressNotificationReq>(sc)->notificationType);
}

// Goes to the application queue with the address from the event, without regard to the current
// procedure or peer.
void scKeypressNotificationInd(ScInst *sc)
{
    const DmSmKeypressNotificationInd *ind = cur<DmSmKeypressNotificationInd>(sc);
    scSspKeypressNotificationIndSend(sc->appQueue, &ind->addr, ind->notificationType);
}

// ---- re-pairing ------------------------------------------------------------------------------------

void scRepairTimerInd(ScInst *sc)
{
    const ScCmSmRepairTimerInd *ind = cur<ScCmSmRepairTimerInd>(sc);
    // A re-pairing starts only from the ready state. While another procedure runs it is refused at
    // once with the id from the message, and in the null state nothing is answered.
    if (sc->state == SC_ST_READY)
        scRebondStart(sc);
    else if (sc->state != SC_ST_NULL)
        cmSmRepairResSend(ind->addr, 0, ind->id);
}

// Must run while the repair timer indication is still the current message, since the address and
// the id are read from it.
void scRebondStart(ScInst *sc)
{
    const ScCmSmRepairTimerInd *ind = cur<ScCmSmRepairTimerInd>(sc);
    // No application asked for this procedure, so the application queue stands in as the requester
    // and gets the indications.
    start_procedure(sc, SC_PROC_REPAIR, SC_ST_REBOND, sc->appQueue, &ind->addr);
    sc->repairId = ind->id;
    SC_SET(sc->msgType, MSG_TYPE_REBOND);
    // Option 0 decides whether the user is asked first; without it the old bond is dropped and the
    // pairing starts straight away.
    if (scOptionSet(sc, 0))
        scUiStart(sc);
    else
        rebond_now(sc);
}

void scRebondResRebondS(ScInst *sc)
{
    const ScRebondRes *r = cur<ScRebondRes>(sc);
    if (sc->appState != APP_RESPOND || !scIsPeer(sc, &r->addr))
        return;
    // The old bond is removed only after this acceptance, so a refusal leaves the stored key in
    // place.
    if (r->accept) {
        scTimerStop(sc);
        rebond_now(sc);
    } else {
        cmSmRepairResSend(sc->peer, 0, sc->repairId);
        scBondIndSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scReturnToReady(sc);
    }
}

void scIoCapabilityRequestRebondS(ScInst *sc)
{
    const BdAddr *addr = scEventAddr(sc);
    if (!scIsPeer(sc, addr)) {
        cmSmIoCapabilityNegResSend(*addr, SC_REASON_HOST_REJECTED);
    } else if (sc->dmState == DM_BOND_COMPLETE) {
        scSaveDmEvent(sc);
    } else if (sc->dmState == DM_PENDING) {
        scAssociationModel(sc);
        scIoCapabilityReply(sc, addr);
    }
}

void scSspNotificationResRebondS(ScInst *sc)
{
    const ScSspNotificationRes *r = cur<ScSspNotificationRes>(sc);
    if (sc->appState != APP_RESPOND || !scIsPeer(sc, &r->addr))
        return;
    // The answer can come on either side of the bonding confirm. After it, the answer alone
    // settles the re-pairing; before it, in DM_AUTHEN_RECV, it is passed to scSspNotificationRes
    // and the confirm is still to come.
    if (sc->dmState == DM_BOND_COMPLETE) {
        keep_answer(sc, r);
        if (sc->accepted) {
            scBondCfmSend(sc->requester, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
            cmSmRepairResSend(sc->peer, 1, sc->repairId);
            scFinishBondAndReady(sc);
        } else {
            cmSmRepairResSend(sc->peer, 0, sc->repairId);
            scLocalBondFailed(sc);
        }
    } else if (sc->dmState == DM_AUTHEN_RECV) {
        scSspNotificationRes(sc);
    }
}

void scSspJustWorksResRebondS(ScInst *sc)
{
    const ScSspJustWorksRes *r = cur<ScSspJustWorksRes>(sc);
    // The just-works question follows the bonding confirm, so an answer in any other dmState
    // belongs to nothing that is open.
    if (sc->appState != APP_RESPOND || sc->dmState != DM_BOND_COMPLETE || !scIsPeer(sc, &r->addr))
        return;
    keep_answer(sc, r);
    if (sc->accepted) {
        scBondIndSend(sc->requester, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
        cmSmRepairResSend(sc->peer, 1, sc->repairId);
        scFinishBondAndReady(sc);
    } else {
        cmSmRepairResSend(sc->peer, 0, sc->repairId);
        // An authorisation saved meanwhile is refused first, because the phone it came from has
        // just been turned down.
        scRefuseSavedAuthorise(sc);
        scLocalBondFailed(sc);
    }
    // Saved events are posted again after either outcome, once the state for handling them has
    // been set.
    scRepostSaved(sc);
}

void scBondingCfmRebondS(ScInst *sc)
{
    const DmSmBondingCfm *c = cur<DmSmBondingCfm>(sc);
    if (!scIsPeer(sc, &c->addr))
        return;
    uint8_t t = sc->msgType;
    if (t == MSG_TYPE_OOB) {
        rebond_complete(sc, c->status);
        return;
    }
    if (t == MSG_TYPE_NONE) {
        // No pairing method was reached, so the confirm's own status is not used; 0xFF is nonzero
        // and forces the failure path.
        rebond_complete(sc, 0xFF);
        return;
    }
    // The range test relies on the enumerators from MSG_TYPE_JUSTWORKS to MSG_TYPE_NOTIFICATION
    // being next to each other. A new type placed between them would be handled here too.
    if (t < MSG_TYPE_JUSTWORKS || t > MSG_TYPE_NOTIFICATION)
        return;
    // The user has already answered, so the confirm settles the result at once.
    if (sc->dmState == DM_AUTHEN_RESP) {
        rebond_complete(sc, c->status);
    } else if (sc->dmState == DM_AUTHEN_RECV || sc->dmState == DM_PENDING) {
        // The user's answer is still missing. A failed pairing ends right here, since an answer
        // could no longer change it.
        if (c->status != 0) {
            rebond_complete(sc, c->status);
        } else if (sc->dmState == DM_AUTHEN_RECV) {
            // The question belongs to the earlier authentication step, so no new one is started;
            // the handler just keeps waiting for the answer.
            SC_SET(sc->dmState, DM_BOND_COMPLETE);
            SC_SET(sc->appState, APP_RESPOND);
        } else {
            // Nothing has been asked yet, so the question starts now. For just works with status 0
            // the path is DM_PENDING, DM_BOND_COMPLETE, the indication, and then
            // scSspJustWorksResRebondS, which finishes or drops the bond.
            SC_SET(sc->dmState, DM_BOND_COMPLETE);
            scUiStart(sc);
        }
    }
}

// ---- out-of-band data ------------------------------------------------------------------------------

void scReadLocalOobDataReqReadyS(ScInst *sc)
{
    sc->restoreFlag = 0;
    sc->requester = cur<ScReadLocalOobDataReq>(sc)->queue;
    // The pending state holds until the confirm arrives; the requester is saved first because the
    // confirm does not name it.
    SC_SET(sc->state, SC_ST_PENDING);
    cmReadLocalOobDataReqSend();
}

void scReadLocalOobDataCfmPendingS(ScInst *sc)
{
    DmSmReadLocalOobDataCfm *c = static_cast<DmSmReadLocalOobDataCfm *>(sc->curMsg);
    // The buffers go on to the requester.
    scReadLocalOobDataCfmSend(sc->requester, &sc->localAddr, c->hashC, c->randR,
                              c->status == 0 ? SC_RESULT_SUCCESS : SC_RESULT_CONTROLLER_FAILED);
    // The buffers now belong to the message just posted. Clearing both pointers keeps the release
    // of the current message from freeing memory the requester is about to read.
    c->hashC = nullptr;
    c->randR = nullptr;
    scReturnToReady(sc);
}
