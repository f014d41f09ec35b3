// The server's OBEX CONNECT: the checks of the client's packet, the user's
// answer, and digest authentication in both directions. Passwords and
// digests never reach the log.
#include "core/dovra_log.h"
#include "profiles/common_lib.h"
#include "profiles/obex_auth.h"
#include "profiles/obex_build.h"
#include "profiles/obex_headers.h"
#include "profiles/pse_inst.h"

namespace {

// Connect success head, Connection Id and Who, before any Authenticate Response.
constexpr uint32_t CONNECT_REPLY_SIZE = OBEX_CONNECT_HEAD_SIZE + OBEX_SIZE_CONNECTION_ID + OBEX_TARGET_SIZE + 3;

// 1 when the Target is there and is the PBAP target or a prefix of it.
int targetFits(const uint8_t *pkt, uint32_t len)
{
    uint32_t off = 0;
    uint16_t n = 0;
    // The length tests come before the compare: n == 0 would match anything, and n above
    // OBEX_TARGET_SIZE would read past the end of obexPbapTarget.
    if (!obexFindTarget(OBEX_KIND_CONNECT, pkt, len, &off, &n) || n == 0 || n > OBEX_TARGET_SIZE)
        return 0;
    return btMemCompare(pkt + off, obexPbapTarget, n) == 0;
}

void sendConnectInd(PseInstance *pse)
{
    // Stays set until pseConnectRes handles the user's answer.
    pse->connectIndPending = 1;
    PseConnectInd *ind = (PseConnectInd *)sched_zalloc(sizeof(PseConnectInd));
    ind->type = PSE_CONNECT_IND;
    ind->connectionId = pse->connectionId;
    ind->maxPacket = pse->clientMaxPacket;
    ind->addr = pse->clientAddr;
    pseSendToApp(pse, ind);
}

void sendAuthChallengeInd(PseInstance *pse)
{
    PseAuthChallengeInd *ind = (PseAuthChallengeInd *)sched_zalloc(sizeof(PseAuthChallengeInd));
    ind->type = PSE_AUTH_CHALLENGE_IND;
    ind->addr = pse->clientAddr;
    ind->one = 1;
    pseSendToApp(pse, ind);
}

struct OwnResponse {
    uint8_t digest[OBEX_DIGEST_SIZE];
    const uint8_t *userId;
    uint8_t userIdLength;
};

// Only the accepting path builds the reply here and moves to PSE_ST_SERVING; both refusals leave
// the state as it is and ignore auth. auth is null when the client sent no challenge.
void sendConnectAnswer(PseInstance *pse, const PseConnectRes *res, const OwnResponse *auth)
{
    // The size must be known first because the head carries the total length. It has to be
    // computed from the same user id that obexPutAuthResponse writes below, or the fields would
    // not fill the buffer exactly.
    uint32_t authSize = auth ? obexSizeAuthResponse(auth->userId, auth->userIdLength, nullptr) : 0;
    uint32_t size = CONNECT_REPLY_SIZE + authSize;
    ObexTransport *t = &pse->transport;
    if (res->response != PSE_RESPONSE_SUCCESS) {
        obexSendConnectSuccess(t, nullptr, obexPbapTarget, OBEX_TARGET_SIZE, pse->connectionId, OBEX_NOT_FOUND);
        return;
    }
    // The limit the user named must at least hold this reply; otherwise the connect is refused
    // even though the user accepted it.
    if (res->maxPacket < size) {
        obexSendConnectSuccess(t, nullptr, obexPbapTarget, OBEX_TARGET_SIZE, pse->connectionId,
                               OBEX_ENTITY_TOO_LARGE);
        return;
    }
    uint8_t *p = (uint8_t *)sched_alloc(size);
    uint32_t pos = obexPutHead(p, 0, OBEX_SUCCESS, (uint16_t)size);
    pos = obexPutConnectFields(p, pos, res->maxPacket);
    pos = obexPutConnectionId(p, pos, pse->connectionId);
    pos = obexPutBytes(p, pos, OBEX_HDR_WHO, obexPbapTarget, OBEX_TARGET_SIZE);
    if (auth)
        obexPutAuthResponse(p, pos, auth->digest, auth->userId, auth->userIdLength, nullptr);
    // The transport takes the same limit that the reply has just announced to the client.
    t->maxRxPacket = res->maxPacket;
    obexSend(t, p, size);
    pseSetState(pse, PSE_ST_SERVING);
}

} // namespace

void pseNoteClientChallenge(PseInstance *pse, const uint8_t *pkt, uint32_t len)
{
    ObexChallenge c;
    if (!obexParseChallenge(OBEX_KIND_BY_OPCODE, pkt, len, &c, 0)) {
        // The old nonce stays in place, but with this flag at 0 pseConnectRes does not ask the
        // user for a password.
        pse->clientChallenged = 0;
        return;
    }
    btMemCopy(pse->clientNonce, c.nonce, OBEX_NONCE_SIZE);
    pse->clientNonceLength = OBEX_NONCE_SIZE;
    pse->clientOptions = c.options;
    pse->clientChallenged = 1;
}

int pseDigestPasses(PseInstance *pse, const uint8_t *pkt, uint32_t len)
{
    ObexResponse r;
    // passwordValid is tested first, so without a kept password even a well-formed response fails.
    if (!pse->passwordValid || !obexParseResponse(OBEX_KIND_BY_OPCODE, pkt, len, &r))
        return 0;
    return obexDigestCheck(pse->ownNonce, pse->password, pse->passwordLength, r.digest);
}

void pseSendChallenge(PseInstance *pse)
{
    // A reply to CONNECT has the longer head with the connect fields. connectSeen is set by
    // pseLinkedDataInd and cleared by pseConnectRes, so it tells which head is due.
    uint32_t head = pse->connectSeen ? OBEX_CONNECT_HEAD_SIZE : OBEX_HEAD_SIZE;
    uint32_t size = head + obexSizeAuthChallenge(0, nullptr, 0);
    uint8_t *p = (uint8_t *)sched_alloc(size);
    uint32_t pos = obexPutHead(p, 0, OBEX_UNAUTHORIZED, (uint16_t)size);
    if (pse->connectSeen)
        pos = obexPutConnectFields(p, pos, PSE_UNAUTHORIZED_MAX_PACKET);
    // The nonce is not made here. A repeated challenge sends the one from pseAuthChallengeReq
    // again, and pseDigestPasses checks against that same value.
    obexPutAuthChallenge(p, pos, pse->ownNonce, 0, 0, nullptr, 0);
    obexSend(&pse->transport, p, size);
}

void pseLinkedDataInd(PseInstance *pse)
{
    uint8_t *pkt = nullptr;
    uint32_t len = 0;
    int empty = 0;
    ObexTransport *t = &pse->transport;
    // Only an indication without bytes is answered. In the other failing case nothing is sent and
    // there is no packet to free.
    if (!pseReceive(pse, &pkt, &len, &empty)) {
        if (empty)
            obexSendErrorResponse(t, OBEX_FORBIDDEN);
        return;
    }
    if (pkt[0] != OBEX_CONNECT) {
        obexSendErrorResponse(t, OBEX_FORBIDDEN);
    } else if (obexPacketLimit(pkt, len) < OBEX_CONNECT_HEAD_SIZE ||
               obexConnectMaxPacket(pkt, len) < PSE_CLIENT_PACKET_MIN) {
        obexSendConnectResponse(t, OBEX_BAD_REQUEST, "INVALID max packet length");
    } else if (!targetFits(pkt, len)) {
        obexSendConnectResponse(t, OBEX_BAD_REQUEST, "Target missing");
    } else {
        pse->connectSeen = 1;
        // The link fills the bits above the low byte and the channel the low byte: link 2 with
        // channel 19 gives 2 * 256 + 19 = 531.
        pse->connectionId = (uint32_t)t->link * 256 + t->serverChannel;
        uint32_t max = obexConnectMaxPacket(pkt, len);
        // A client offering 65535 is capped to 16384 and ends up with 16368. The smallest accepted
        // offer, 255, gives 239, so the subtraction cannot wrap.
        if (max > PSE_CLIENT_PACKET_CAP)
            max = PSE_CLIENT_PACKET_CAP;
        pse->clientMaxPacket = max - PSE_CLIENT_PACKET_MARGIN;
        // Noted before any answer, since pseConnectRes decides on it after this packet has been
        // freed.
        pseNoteClientChallenge(pse, pkt, len);
        if (!pse->challengeSent) {
            sendConnectInd(pse);
        } else if (pseDigestPasses(pse, pkt, len)) {
            // The success indication goes out before the connect indication. Clearing
            // challengeSent ends the digest check until the user challenges again.
            pseSendToApp(pse, pseBuildTypeOnly(PSE_AUTH_SUCCESS_IND));
            pse->challengeSent = 0;
            sendConnectInd(pse);
        } else {
            DLOGE("pse error: client's digest missing or wrong, challenging again");
            // challengeSent stays set, so the client's next CONNECT is checked again.
            pseSendChallenge(pse);
        }
    }
    pfree(pkt);
}

void pseConnectRes(PseInstance *pse)
{
    pse->connectSeen = 0;
    pse->connectIndPending = 0;
    if (pse->clientChallenged) {
        pfree(pse->heldResponse);
        // The user's answer waits here until the password for the client's challenge arrives.
        // Clearing curMsg leaves heldResponse as the one owner, and pseAuthResponseRes frees it.
        pse->heldResponse = (PseConnectRes *)pse->curMsg;
        pse->curMsg = nullptr;
        sendAuthChallengeInd(pse);
        return;
    }
    sendConnectAnswer(pse, (const PseConnectRes *)pse->curMsg, nullptr);
}

void pseListeningConnectRes(PseInstance *pse)
{
    // An accept that arrives here has no connection to apply to, so the user is told so; a refusal
    // needs no reply.
    if (((const PseConnectRes *)pse->curMsg)->response == PSE_RESPONSE_SUCCESS)
        pseSendDisconnectInd(pse, PSE_NO_CONNECTION);
}

void pseAuthChallengeReq(PseInstance *pse)
{
    const PseAuthChallengeReq *req = (const PseAuthChallengeReq *)pse->curMsg;
    pse->challengeSent = 1;
    // Also bounds the copy: the instance keeps 15 bytes although the message field has 16, so a
    // length of 16 is refused.
    if (req->passwordLength <= PSE_CHALLENGE_PASSWORD_MAX) {
        btMemCopy(pse->password, req->password, req->passwordLength);
        pse->passwordLength = req->passwordLength;
        pse->passwordValid = 1;
    } else {
        // An old password must not keep passing once the user meant another.
        DLOGE("pse error: challenge password longer than %u bytes, none kept", PSE_CHALLENGE_PASSWORD_MAX);
        btMemFill(pse->password, 0, sizeof pse->password);
        pse->passwordLength = 0;
        pse->passwordValid = 0;
    }
    // Each request gets a fresh nonce before the challenge is sent. The challenge goes out even
    // when no password was kept, and then no digest passes.
    obexMakeNonce(pse->ownNonce);
    pseSendChallenge(pse);
}

void pseAuthResponseRes(PseInstance *pse)
{
    const PseAuthResponseRes *res = (const PseAuthResponseRes *)pse->curMsg;
    uint32_t length = res->passwordLength;
    // The message keeps the length its sender gave, so 40 is cut to the 16 bytes the field really
    // has.
    if (length > PSE_PASSWORD_FIELD)
        length = PSE_PASSWORD_FIELD;
    if (!pse->heldResponse) {
        DLOGE("pse error: authentication response without a held connect answer, dropped");
        pse->clientChallenged = 0;
        return;
    }
    OwnResponse auth;
    obexDigest(pse->clientNonce, res->password, length, auth.digest);
    auth.userId = nullptr;
    auth.userIdLength = 0;
    uint8_t n = 0;
    // The bound ends the scan even when the user id has no terminator.
    while (n < PSE_USER_ID_MAX && res->userId[n])
        n++;
    // The user id is sent only when bit 0 of the client's options is set and the id is not empty.
    // The pointer leads into curMsg, which must therefore outlive sendConnectAnswer.
    if ((pse->clientOptions & 1) && n > 0) {
        auth.userId = (const uint8_t *)res->userId;
        auth.userIdLength = n;
    }
    pse->clientChallenged = 0;
    PseConnectRes *held = pse->heldResponse;
    pse->heldResponse = nullptr;
    sendConnectAnswer(pse, held, &auth);
    pfree(held);
    btMemFill(auth.digest, 0, sizeof auth.digest);
}
