// The user's answers to the requests of an open connection, turned into
// OBEX responses: codes, sizes, missed-call counts and object data.
#include "core/dovra_log.h"
#include "profiles/common_lib.h"
#include "profiles/obex_app_params.h"
#include "profiles/obex_build.h"
#include "profiles/pse_inst.h"

namespace {

constexpr uint8_t INTERNAL_ERROR = 0xD0;
constexpr uint32_t PACKET_MAX = 0xFFFF;

int goesOn(uint8_t code)
{
    return code == PSE_RESPONSE_CONTINUE || code == PSE_RESPONSE_SUCCESS;
}

// Any code the user gives besides the expected ones ends the GET.
void sendCode(PseInstance *pse, uint8_t code)
{
    pse->getActive = 0;
    obexSendConnectionIdPacket(&pse->transport, (uint8_t)(code | OBEX_FINAL_BIT), pse->connectionId);
}

void sendPlain(PseInstance *pse, uint8_t code)
{
    obexSendErrorResponse(&pse->transport, code);
}

// Continue or Success with Application Parameters of PhonebookSize and/or
// NewMissedCalls; an empty set sends the plain 3-byte response.
void sendParams(PseInstance *pse, uint8_t code, int withSize, uint16_t size, uint8_t missed)
{
    uint32_t tags = 0;
    if (withSize)
        tags |= OBEX_AP_HAS_PHONEBOOK_SIZE;
    if (missed)
        tags |= OBEX_AP_HAS_NEW_MISSED_CALLS;
    if (!tags) {
        sendPlain(pse, code);
        return;
    }
    uint32_t total = OBEX_HEAD_SIZE + obexApHeaderSize(tags, 0, 0);
    uint8_t *p = (uint8_t *)sched_alloc(total);
    uint32_t header = obexPutHead(p, 0, code, (uint16_t)total);
    uint32_t pos = obexPutApStart(p, header);
    if (withSize)
        pos = obexPutApU16(p, header, pos, OBEX_AP_PHONEBOOK_SIZE, size);
    if (missed)
        obexPutApU8(p, header, pos, OBEX_AP_NEW_MISSED_CALLS, missed);
    obexSend(&pse->transport, p, total);
}

void codeOnly(PseInstance *pse)
{
    const PseCodeRes *res = (const PseCodeRes *)pse->curMsg;
    if (goesOn(res->response))
        obexSendConnectionIdPacket(&pse->transport, OBEX_CONTINUE, pse->connectionId);
    else
        sendCode(pse, res->response);
}

void size(PseInstance *pse)
{
    const PseSizeRes *res = (const PseSizeRes *)pse->curMsg;
    if (res->response == PSE_RESPONSE_SUCCESS)
        sendParams(pse, OBEX_SUCCESS, 1, res->phonebookSize, 0);
    else
        sendCode(pse, res->response);
}

void missedCalls(PseInstance *pse)
{
    const PseMchRes *res = (const PseMchRes *)pse->curMsg;
    if (goesOn(res->response))
        sendParams(pse, OBEX_CONTINUE, 0, 0, res->newMissedCalls);
    else
        sendCode(pse, res->response);
}

void missedSize(PseInstance *pse)
{
    const PseMchSizeRes *res = (const PseMchSizeRes *)pse->curMsg;
    if (res->response == PSE_RESPONSE_SUCCESS)
        sendParams(pse, OBEX_SUCCESS, 1, res->phonebookSize, res->newMissedCalls);
    else
        sendCode(pse, res->response);
}

void folder(PseInstance *pse)
{
    sendCode(pse, ((const PseCodeRes *)pse->curMsg)->response);
}

void entry(PseInstance *pse)
{
    const PseVcardEntryRes *res = (const PseVcardEntryRes *)pse->curMsg;
    if (goesOn(res->response))
        sendPlain(pse, OBEX_CONTINUE);
    else
        sendCode(pse, res->response);
}

void data(PseInstance *pse)
{
    const PseDataRes *res = (const PseDataRes *)pse->curMsg;
    if (!goesOn(res->response)) {
        sendCode(pse, res->response);
        return;
    }
    uint32_t total = OBEX_HEAD_SIZE + obexSizeHeader(res->length);
    if (total > PACKET_MAX || (res->length && !res->data)) {
        // A part that cannot be framed would go out with a wrapped length.
        DLOGE("pse error: data part of %u bytes cannot be sent in one packet", res->length);
        sendCode(pse, INTERNAL_ERROR);
        return;
    }
    uint8_t *p = (uint8_t *)sched_alloc(total);
    uint32_t pos = obexPutHead(p, 0, res->final ? OBEX_SUCCESS : OBEX_CONTINUE, (uint16_t)total);
    obexPutBytes(p, pos, res->final ? OBEX_HDR_END_OF_BODY : OBEX_HDR_BODY, res->data, res->length);
    if (res->final)
        pse->getActive = 0;
    obexSend(&pse->transport, p, total);
}

const PseAction kAnswers[PSE_DATA_RES - PSE_PULL_PHONEBOOK_RES + 1] = {
    /* 5 pull phonebook     */ codeOnly,
    /* 6 phonebook size     */ size,
    /* 7 pull mch           */ missedCalls,
    /* 8 mch size           */ missedSize,
    /* 9 set folder         */ folder,
    /* 10 pull listing      */ codeOnly,
    /* 11 listing size      */ size,
    /* 12 pull mch listing  */ missedCalls,
    /* 13 mch listing size  */ missedSize,
    /* 14 vcard entry       */ entry,
    /* 15 data              */ data,
};

} // namespace

void pseAnswer(PseInstance *pse)
{
    PrimType type = *(const PrimType *)pse->curMsg;
    if (pse->abortSeen)
        return;
    if (pse->clientChallenged) {
        PseAuthChallengeInd *ind = (PseAuthChallengeInd *)sched_zalloc(sizeof(PseAuthChallengeInd));
        ind->type = PSE_AUTH_CHALLENGE_IND;
        ind->addr = pse->clientAddr;
        ind->one = 1;
        pseSendToApp(pse, ind);
        return;
    }
    // One packet at a time goes out in pieces; later answers wait behind it
    // in order.
    if (pse->transport.txPacket || (pse->saveQueue && !pse->fromSaved)) {
        pseHoldBack(pse);
        return;
    }
    kAnswers[type - PSE_PULL_PHONEBOOK_RES](pse);
}
