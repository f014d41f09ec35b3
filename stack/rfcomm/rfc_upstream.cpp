// Senders of RFCOMM's upward primitives.
#include "stack/rfcomm/rfc_core.h"
#include "stack/rfcomm/rfc_lib.h"

// The memory is zeroed, so fields a sender leaves unset go up as 0. The size must be that of the
// full primitive, as callers cast the result to it.
void *rfcUpPrim(PrimType type, uint16_t size)
{
    auto *p = static_cast<PrimType *>(sched_zalloc(size));
    *p = type;
    return p;
}

void rfcPostUp(QueueId queue, void *prim)
{
    // Takes ownership either way: without a receiver the primitive is freed, so senders need not
    // test the queue first.
    if (queue == QUEUE_ID_NONE) {
        rfcFreePrim(prim);
        return;
    }
    // The receiving queue goes in the second 16-bit word, right after the type, so a primitive
    // posted here must start with those two fields.
    static_cast<uint16_t *>(prim)[1] = queue;
    sched_post_message(queue, CLASS_RFCOMM, prim);
}

void rfcMuxParamsOf(const RfcMux *mux, RfcMuxParams *out)
{
    out->baud = mux->baud;
    out->reserved = 0;
    out->maxFrame = mux->maxFrame;
}

void rfcStartCfmSend(QueueId queue, const BdAddr *addr, uint8_t mux, uint8_t result, const RfcMuxParams *params)
{
    auto *p = static_cast<RfcStartCfm *>(rfcUpPrim(RFC_START_CFM, sizeof(RfcStartCfm)));
    deviceAddrCopy(&p->addr, addr);
    p->mux = mux;
    p->result = result;
    // Without parameters, as in start_req's refusals, the zeros from rfcUpPrim remain.
    if (params)
        p->params = *params;
    rfcPostUp(queue, p);
}

void rfcStartCompleteIndSend(QueueId queue, uint8_t mux, uint8_t result, const RfcMuxParams *params)
{
    auto *p = static_cast<RfcStartCompleteInd *>(rfcUpPrim(RFC_START_COMPLETE_IND, sizeof(RfcStartCompleteInd)));
    p->mux = mux;
    p->result = result;
    // Parameters count only with success. On failure they are replaced by RFC_BAUD_NONE and zeros,
    // even if the caller passed some.
    if (result == RFC_SUCCESS && params)
        p->params = *params;
    else
        p->params = {RFC_BAUD_NONE, 0, 0};
    rfcPostUp(queue, p);
}

void rfcCloseIndSend(const RfcMux *mux, uint8_t reason)
{
    auto *p = static_cast<RfcCloseInd *>(rfcUpPrim(RFC_CLOSE_IND, sizeof(RfcCloseInd)));
    p->mux = mux->id;
    p->reason = reason;
    // The queue comes from the multiplexer, so this must run before it is freed.
    rfcPostUp(mux->user, p);
}

void rfcEstablishCfmSend(QueueId queue, uint8_t mux, uint8_t channel, uint16_t result)
{
    auto *p = static_cast<RfcEstablishCfm *>(rfcUpPrim(RFC_ESTABLISH_CFM, sizeof(RfcEstablishCfm)));
    p->mux = mux;
    p->channel = channel;
    p->result = result;
    rfcPostUp(queue, p);
}

void rfcReleaseIndSend(QueueId queue, uint8_t mux, uint8_t channel, uint16_t reason)
{
    auto *p = static_cast<RfcReleaseInd *>(rfcUpPrim(RFC_RELEASE_IND, sizeof(RfcReleaseInd)));
    p->mux = mux;
    p->channel = channel;
    p->reason = reason;
    rfcPostUp(queue, p);
}

// One layout serves the parameter negotiation primitives, and the caller picks the type. params
// must not be null.
void rfcParnegSend(const RfcDlc *dlc, PrimType type, const RfcPnParams *params)
{
    auto *p = static_cast<RfcParnegInd *>(rfcUpPrim(type, sizeof(RfcParnegInd)));
    p->mux = dlc->mux->id;
    p->channel = dlc->serverChannel;
    p->params = *params;
    rfcPostUp(dlc->user, p);
}
