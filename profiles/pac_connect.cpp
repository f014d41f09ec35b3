// The phone-book client's connect: the server search, RFCOMM, the OBEX
// CONNECT and its answer with the digest authentication both ways, and
// every way a connect or a connection ends.
#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/common_lib.h"
#include "profiles/obex_auth.h"
#include "profiles/obex_build.h"
#include "profiles/obex_headers.h"
#include "profiles/pac_inst.h"

namespace {

// pacConnectingDisconnectInd singles this result out: it answers with a release request and leaves
// the connect running, while other results end it.
constexpr uint8_t DISCONNECT_COLLISION = 21;

// True only while a request is held and its leading type matches; with nothing held the type is
// not read.
int operationIs(const PacInstance *pac, PrimType type)
{
    return pac->operation && *(const PrimType *)pac->operation == type;
}

void connectCfm(PacInstance *pac, uint16_t result, uint16_t maxPacket)
{
    PacConnectCfm *cfm = (PacConnectCfm *)sched_zalloc(sizeof(PacConnectCfm));
    cfm->type = PAC_CONNECT_CFM;
    cfm->result = result;
    cfm->maxPacket = maxPacket;
    pacSendToApp(pac, cfm);
}

// The CONNECT with the PBAP target, our challenge when asked for, and the
// answer to the server's challenge when given.
void sendConnect(PacInstance *pac, const uint8_t *digest, const uint8_t *userId, uint8_t userIdLength)
{
    // The size is settled before allocation because the packet head carries it and the buffer is
    // exactly that long. A header counted here must be written below under the same condition, or
    // the announced length and the content drift apart.
    uint32_t size = OBEX_CONNECT_HEAD_SIZE + obexSizeHeader(OBEX_TARGET_SIZE);
    if (pac->authenticate)
        size += obexSizeAuthChallenge(0, nullptr, 0);
    if (digest)
        size += obexSizeAuthResponse(userId, userIdLength, nullptr);
    uint8_t *p = (uint8_t *)sched_alloc(size);
    uint32_t pos = obexPutHead(p, 0, OBEX_CONNECT, (uint16_t)size);
    pos = obexPutConnectFields(p, pos, pac->transport.maxRxPacket);
    pos = obexPutTarget(p, pos, obexPbapTarget, OBEX_TARGET_SIZE);
    if (pac->authenticate) {
        // Each CONNECT that challenges the server gets a new nonce, including the second one sent
        // after the server's own challenge. checkAccepted therefore compares the digest with the
        // latest nonce.
        obexMakeNonce(pac->ownNonce);
        pos = obexPutAuthChallenge(p, pos, pac->ownNonce, 0, 0, nullptr, 0);
        pac->challengeSent = 1;
    }
    if (digest)
        obexPutAuthResponse(p, pos, digest, userId, userIdLength, nullptr);
    obexSend(&pac->transport, p, size);
}

// Brings the instance back to idle from any phase. appQueue, refusalCode and cancelRequested are
// left as they are, so the callers can still address the application afterwards; pacConnectReq
// sets them anew.
void resetConnection(PacInstance *pac)
{
    pacSetState(pac, PAC_ST_IDLE);
    pac->connectPhase = PAC_PHASE_NONE;
    pacStopAllTimers(pac);
    pacDropOperation(pac);
    pacFreePrepared(pac);
    obexTransportReset(&pac->transport);
    pac->challengeSent = 0;
    btMemFill(pac->password, 0, sizeof pac->password);
    pac->passwordLength = 0;
}

// The checks of a CONNECT success; the refusal code of the first one that fails, 0 when all pass.
uint8_t checkAccepted(PacInstance *pac, const uint8_t *pkt, uint32_t len, uint16_t *maxPacket)
{
    // The id stays local until the last check has passed, so a refused answer leaves
    // pac->connectionId unchanged.
    uint32_t id = 0;
    if (!obexFindConnectionId(OBEX_KIND_CONNECT, pkt, len, &id))
        return PAC_REFUSED_NO_CONNECTION_ID;
    uint16_t max = obexConnectMaxPacket(pkt, len);
    if (max < PAC_SERVER_PACKET_MIN)
        return PAC_REFUSED_MAX_PACKET;
    if (!obexWhoEquals(OBEX_KIND_CONNECT, pkt, len, obexPbapTarget, OBEX_TARGET_SIZE))
        return PAC_REFUSED_WHO;
    // A digest is demanded only when our CONNECT carried a challenge. The parsed response is wiped
    // before the result is acted on, so both outcomes leave no digest on the stack.
    if (pac->challengeSent) {
        ObexResponse r;
        int ok = obexParseResponse(OBEX_KIND_CONNECT, pkt, len, &r) &&
                 obexDigestCheck(pac->ownNonce, pac->password, pac->passwordLength, r.digest);
        btMemFill(&r, 0, sizeof r);
        if (!ok)
            return PAC_REFUSED_DIGEST;
    }
    pac->connectionId = id;
    // A server offering 20000 is capped to 16384 and the application is told 16322; one offering
    // 255 gives 193. The minimum check above keeps the subtraction from going below zero.
    if (max > PAC_SERVER_PACKET_CAP)
        max = PAC_SERVER_PACKET_CAP;
    *maxPacket = (uint16_t)(max - PAC_SERVER_PACKET_MARGIN);
    return 0;
}

// The application is not answered here. The code waits in refusalCode until the link is reported
// down, when pacDisconnectingDisconnectInd passes it on as the connect result.
void refuse(PacInstance *pac, uint8_t code)
{
    DLOGE("pac error: connection refused (0x%02x), releasing", code);
    pac->refusalCode = code;
    pacRelease(pac);
}

} // namespace

// For connects that fail: the instance is reset before the confirmation is sent, and the
// confirmation carries packet size 0.
void pacEndConnect(PacInstance *pac, uint16_t result)
{
    resetConnection(pac);
    connectCfm(pac, result, 0);
}

// The nonce and options are copied into the instance because the answer comes later:
// pacAuthResponseRes needs them once the application has supplied a password. The caller keeps the
// packet and still has to free it.
int pacTakeChallenge(PacInstance *pac, uint8_t kind, const uint8_t *pkt, uint32_t len)
{
    ObexChallenge c;
    if (!obexParseChallenge(kind, pkt, len, &c, 0))
        return 0;
    btMemCopy(pac->serverNonce, c.nonce, OBEX_NONCE_SIZE);
    pac->serverOptions = c.options;
    PacAuthChallengeInd *ind = (PacAuthChallengeInd *)sched_zalloc(sizeof(PacAuthChallengeInd));
    ind->type = PAC_AUTH_CHALLENGE_IND;
    ind->addr = pac->serverAddr;
    ind->one = 1;
    pacSendToApp(pac, ind);
    return 1;
}

// Starts a connect by clearing what the previous attempt left behind, copying the request's
// settings and asking for the server search. The later steps are driven by the connection
// manager's answers.
void pacConnectReq(PacInstance *pac)
{
    const PacConnectReq *req = (const PacConnectReq *)pac->curMsg;
    pac->refusalCode = 0;
    pac->cancelRequested = 0;
    pac->challengeSent = 0;
    pac->serverRecordHandle = 0;
    pacSetState(pac, PAC_ST_CONNECTING);
    pac->connectPhase = PAC_PHASE_SEARCHING;
    pac->appQueue = req->appQueue;
    pac->serverAddr = req->addr;
    pac->authenticate = req->authenticate;
    btMemFill(pac->password, 0, sizeof pac->password);
    pac->passwordLength = 0;
    if (req->authenticate) {
        uint32_t n = 0;
        // Counts up to the NUL or 16 bytes, whichever comes first, so "1234" gives 4 and the
        // length fits the 8-bit field.
        while (n < PAC_PASSWORD_MAX && req->password[n])
            n++;
        btMemCopy(pac->password, req->password, n);
        pac->passwordLength = (uint8_t)n;
    }
    // Provisional: this is our own limit until a successful CONNECT answer replaces it with the
    // server's usable size.
    pac->serverMaxPacket = req->maxPacket;
    pac->transport.maxRxPacket = req->maxPacket;
    static const uint32_t pse[1] = {PAC_SERVICE_PSE};
    pacSendToCm(cmBuildSdcRfcSearchReq(pbapClientQueue, req->addr, pse, 1, pac->transport.serverChannel));
    // pacConnectCfm and pacAuthResponseRes go on with the connect only while a PAC_CONNECT_REQ is
    // held as the operation.
    pacTakeOperation(pac);
}

void pacSdcSearchInd(PacInstance *pac)
{
    const CmSdcSearchInd *ind = (const CmSdcSearchInd *)pac->curMsg;
    // Only the first handle is used. An indication without handles changes nothing, so the value
    // stays 0 if none arrives.
    if (ind->handles && ind->count > 0)
        pac->serverRecordHandle = ind->handles[0];
}

// The end of the search does not start RFCOMM yet; the connect goes on from pacSdcCloseInd once
// the search is reported closed.
void pacSdcSearchCfm(PacInstance *pac)
{
    pacSendToCm(cmBuildSdcCloseReq(pbapClientQueue));
}

void pacSdcCloseInd(PacInstance *pac)
{
    const CmSdcCloseInd *ind = (const CmSdcCloseInd *)pac->curMsg;
    if (ind->result != CM_SDC_CLOSE_DONE) {
        DLOGE("pac error: server search ended %u (cause %u)", ind->result, ind->cause);
        pacEndConnect(pac, PAC_RESULT_NOT_FOUND);
        return;
    }
    // From here a cancel has to withdraw the RFCOMM connect and no longer the search;
    // pacStopConnecting chooses by this phase.
    pac->connectPhase = PAC_PHASE_RFCOMM;
    RfcPortParams params;
    rfcPortParamsDefault(&params);
    CmConnectReq *req = cmBuildConnectReq(pbapClientQueue, pac->transport.serverChannel, pac->serverRecordHandle,
                                          PAC_FRAME_SIZE, 0, &params, pac->outgoingSecurity, pac->serverAddr);
    // The default port parameters only fill the builder's argument; the request is marked as
    // carrying none.
    req->portParamsGiven = 0;
    pacSendToCm(req);
    pacSendToCm(cmBuildSdcReleaseReq(pbapClientQueue, pac->serverAddr, pac->transport.serverChannel));
}

void pacConnectCfm(PacInstance *pac)
{
    const CmConnectCfm *cfm = (const CmConnectCfm *)pac->curMsg;
    if (cfm->result != 0) {
        DLOGE("pac error: RFCOMM connect failed %u (cause 0x%x)", cfm->result, cfm->cause);
        pacEndConnect(pac, PAC_RESULT_NOT_FOUND);
        return;
    }
    pac->linkMode = PAC_MODE_ACTIVE;
    // Phase and link id are stored before anything can be stopped, since pacStopConnecting
    // addresses its release with them in this phase.
    pac->connectPhase = PAC_PHASE_OBEX_CONNECT;
    pac->transport.frameSize = cfm->maxFrameSize;
    pac->transport.link = cfm->linkId;
    // RFCOMM is up but the connect request is no longer held, so the link is given back instead of
    // opening OBEX on it.
    if (!operationIs(pac, PAC_CONNECT_REQ)) {
        pacRelease(pac);
        return;
    }
    pacSendToCm(cmBuildControlReq(pac->transport.link, pac->transport.serverChannel,
                                  rfcModemStatusToSignals(PAC_MODEM_STATUS, 0), 0));
    // The first CONNECT has no digest because the server has not challenged us yet.
    sendConnect(pac, nullptr, nullptr, 0);
}

// Decides on the server's answer to CONNECT. A readable challenge keeps the connect pending until
// the application replies, a success that passes checkAccepted opens the connection, and
// everything else is refused.
void pacConnectingDataInd(PacInstance *pac)
{
    uint8_t *pkt = nullptr;
    uint32_t len = 0;
    if (!pacReceive(pac, &pkt, &len))
        return;
    // The final bit is removed on both sides of the comparisons, and the application gets refusal
    // codes without it: a response of 0xC1 is reported as 0x41, which equals
    // PAC_RESULT_UNAUTHORIZED.
    uint8_t code = (uint8_t)(pkt[0] & ~OBEX_FINAL_BIT);
    if (code == (OBEX_UNAUTHORIZED & ~OBEX_FINAL_BIT)) {
        if (!pacTakeChallenge(pac, OBEX_KIND_CONNECT, pkt, len))
            refuse(pac, code);
    } else if (code == (OBEX_SUCCESS & ~OBEX_FINAL_BIT)) {
        uint16_t max = 0;
        uint8_t refusal = checkAccepted(pac, pkt, len, &max);
        if (refusal) {
            refuse(pac, refusal);
        } else {
            // State, phase and packet size are in place before the success is confirmed, and the
            // finished request is dropped last.
            pacSetState(pac, PAC_ST_CONNECTED);
            pac->connectPhase = PAC_PHASE_OPEN;
            pac->serverMaxPacket = max;
            pacStartIdleTimer(pac);
            connectCfm(pac, PAC_RESULT_SUCCESS, max);
            pacDropOperation(pac);
        }
    } else {
        refuse(pac, code);
    }
    pfree(pkt);
}

// Answers the server's challenge with a second CONNECT. The digest is made from the nonce kept by
// pacTakeChallenge and the password in this message.
void pacAuthResponseRes(PacInstance *pac)
{
    const PacAuthResponseRes *res = (const PacAuthResponseRes *)pac->curMsg;
    pacWakeLink(pac);
    if (!operationIs(pac, PAC_CONNECT_REQ)) {
        pacRelease(pac);
        return;
    }
    // A length above the 16 bytes the message holds is taken as 16.
    uint32_t n = res->passwordLength > PAC_PASSWORD_MAX ? PAC_PASSWORD_MAX : res->passwordLength;
    uint8_t digest[OBEX_DIGEST_SIZE];
    obexDigest(pac->serverNonce, res->password, n, digest);
    const uint8_t *userId = nullptr;
    uint8_t userIdLength = 0;
    // The user id goes along only when bit 0 of the server's challenge options is set; it is cut
    // at its NUL or at 20 characters.
    if (pac->serverOptions & 0x01) {
        userId = (const uint8_t *)res->userId;
        while (userIdLength < PAC_USER_ID_MAX && res->userId[userIdLength])
            userIdLength++;
    }
    sendConnect(pac, digest, userId, userIdLength);
    btMemFill(digest, 0, sizeof digest);
}

// Withdraws whichever step is under way and sends no confirmation itself. The phase is kept, so
// the handlers for the disconnecting state can tell how far the connect had come and answer the
// application.
void pacStopConnecting(PacInstance *pac)
{
    pacSetState(pac, PAC_ST_DISCONNECTING);
    switch (pac->connectPhase) {
    case PAC_PHASE_OBEX_CONNECT:
        pacSendToCm(cmBuildReleaseReq(pac->transport.link, pac->transport.serverChannel));
        break;
    case PAC_PHASE_RFCOMM:
        pacSendToCm(cmBuildCancelConnectReq(pbapClientQueue, pac->transport.serverChannel, pac->serverAddr));
        break;
    default:
        pacSendToCm(cmBuildSdcCancelRfcSearchReq(pbapClientQueue, pac->serverAddr));
        break;
    }
}

void pacCancelConnecting(PacInstance *pac)
{
    // Makes the disconnecting handlers report PAC_RESULT_CANCELLED, even when a refusal code is
    // also set.
    pac->cancelRequested = 1;
    pacStopConnecting(pac);
}

// Answers the first connect request waiting in the save queue and removes it. The other messages
// move to a second queue in the order they are taken, which then replaces the emptied one.
void pacCancelHeldConnect(PacInstance *pac)
{
    MsgSaveQueue kept = nullptr;
    MsgClass cls = 0;
    void *msg = nullptr;
    int answered = 0;
    while (msgSaveQueueTake(&pac->saveQueue, &cls, &msg)) {
        if (!answered && cls == PAC_PRIM && *(const PrimType *)msg == PAC_CONNECT_REQ) {
            PacConnectCfm *cfm = (PacConnectCfm *)sched_zalloc(sizeof(PacConnectCfm));
            cfm->type = PAC_CONNECT_CFM;
            cfm->result = PAC_RESULT_LINK_LOST;
            // The answer goes to the queue named in the waiting request, because pac->appQueue
            // still belongs to an earlier one.
            sched_post_message(((const PacConnectReq *)msg)->appQueue, PAC_PRIM, cfm);
            pfree(msg);
            answered = 1;
            continue;
        }
        msgSaveQueuePut(&kept, cls, msg);
    }
    pac->saveQueue = kept;
}

// After a collision only the link named in the indication is released and the connect stays
// pending; otherwise the application gets PAC_RESULT_LINK_LOST.
void pacConnectingDisconnectInd(PacInstance *pac)
{
    const CmDisconnectInd *ind = (const CmDisconnectInd *)pac->curMsg;
    if (ind->result == DISCONNECT_COLLISION) {
        pacSendToCm(cmBuildReleaseReq(ind->linkId, ind->serverChannel));
        return;
    }
    pacEndConnect(pac, PAC_RESULT_LINK_LOST);
}

void pacConnectedDisconnectInd(PacInstance *pac)
{
    resetConnection(pac);
    pacSendToApp(pac, pacBuildTypeOnly(PAC_DISCONNECT_IND));
}

// The open phase means the application already had its success, so it gets a disconnect
// indication; in earlier phases it is still owed the connect confirmation.
void pacDisconnectingDisconnectInd(PacInstance *pac)
{
    if (pac->connectPhase == PAC_PHASE_OPEN) {
        resetConnection(pac);
        pacSendToApp(pac, pacBuildTypeOnly(PAC_DISCONNECT_IND));
        return;
    }
    // Without a refusal the link went before the OBEX connection opened.
    uint16_t result = pac->refusalCode ? (uint16_t)pac->refusalCode : (uint16_t)PAC_RESULT_LINK_LOST;
    pacEndConnect(pac, pac->cancelRequested ? (uint16_t)PAC_RESULT_CANCELLED : result);
}

// The search closed after the connect was being stopped. If it still ended normally, the release
// that pacSdcCloseInd would have sent goes out here, but no RFCOMM connect follows.
void pacDisconnectingSdcCloseInd(PacInstance *pac)
{
    const CmSdcCloseInd *ind = (const CmSdcCloseInd *)pac->curMsg;
    if (ind->result == CM_SDC_CLOSE_DONE)
        pacSendToCm(cmBuildSdcReleaseReq(pbapClientQueue, pac->serverAddr, pac->transport.serverChannel));
    pacEndConnect(pac, pac->cancelRequested ? PAC_RESULT_CANCELLED : PAC_RESULT_LINK_LOST);
}

void pacDisconnectingConnectCfm(PacInstance *pac)
{
    const CmConnectCfm *cfm = (const CmConnectCfm *)pac->curMsg;
    if (cfm->result != 0) {
        pacEndConnect(pac, pac->cancelRequested ? PAC_RESULT_CANCELLED : PAC_RESULT_LINK_LOST);
        return;
    }
    // RFCOMM came up although the connect was being stopped. The new link is released at once, and
    // the application is answered when its disconnect indication arrives.
    pac->transport.link = cfm->linkId;
    pacSendToCm(cmBuildReleaseReq(cfm->linkId, pac->transport.serverChannel));
}
