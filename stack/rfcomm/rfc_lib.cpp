/*
 * Builds RFCOMM's downward primitives and posts them to a task queue, without waiting for or
 * returning a result. The rfcSend functions each allocate one primitive, fill it and post it to
 * rfcQueue, while the rfcRoute functions forward to them, passing the router's queue where a
 * requester is asked for and wrapping flat data buffers in a block. Small parameters are copied
 * into the primitive, but data travels by pointer and changes owner with the post. rfcFreePrim is
 * the counterpart that releases a primitive together with such data.
 */
#include "stack/rfcomm/rfc_lib.h"

#include "core/task_table.h"

namespace {

// Once posted, the primitive belongs to the receiving task, so the builders do not touch it
// afterwards.
void post(void *prim) { sched_post_message(rfcQueue, CLASS_RFCOMM, prim); }

// Read responses and write requests share one structure and differ only in type. The chain is
// stored by pointer, so the caller must not use or free it after this call.
void post_data(PrimType type, uint8_t mux, uint8_t channel, uint16_t credits, uint16_t length, MsgBlock *data)
{
    auto *p = primNew<RfcDataReq>(type);
    p->mux = mux;
    p->channel = channel;
    p->credits = credits;
    p->length = length;
    p->data = data;
    post(p);
}

void free_if(void *p)
{
    if (p)
        pfree(p);
}

} // namespace

MsgBlock *rfcBlockAround(uint8_t *data, uint16_t length)
{
    // Without a buffer no block is created, so a null argument does not turn into an empty block.
    if (!data)
        return nullptr;
    // Created with no room of its own, then pointed at the caller's buffer. Setting alloc as well
    // as data makes the buffer the block's own storage, so it goes when the block is freed and
    // nothing is copied.
    MsgBlock *b = msgBlockCreate(0);
    b->data = b->alloc = data;
    b->length = length;
    return b;
}

// Posts to the router's queue instead of using post, the only builder here that does so.
void rfcRouteInitReq(QueueId queue, uint16_t value)
{
    auto *p = primNew<RfcInitReq>(RFC_INIT_REQ);
    p->queue = queue;
    p->value = value;
    sched_post_message(rfcRouterQueue, CLASS_RFCOMM, p);
}

void rfcSendRegisterReq(QueueId queue)
{
    auto *p = primNew<RfcRegisterReq>(RFC_REGISTER_REQ);
    p->queue = queue;
    post(p);
}

void rfcSendStartReq(const BdAddr *addr, uint16_t remotePsm, const RfcMuxParams *params, QueueId queue)
{
    auto *p = primNew<RfcStartReq>(RFC_START_REQ);
    // The address and the parameters are copied, so the caller's objects need not outlive the
    // call.
    deviceAddrCopy(&p->addr, addr);
    p->remotePsm = remotePsm;
    // Without parameters the field stays as primNew left it. The parneg and portneg builders treat
    // a null pointer in the same way.
    if (params)
        p->params = *params;
    p->queue = queue;
    post(p);
}

void rfcSendStartRes(uint8_t mux, uint8_t accept, const RfcMuxParams *params, QueueId queue)
{
    auto *p = primNew<RfcStartRes>(RFC_START_RES);
    p->mux = mux;
    p->accept = accept;
    // This builder alone writes explicit values when no parameters are given, which matters for a
    // refusal, where the caller may have none to offer.
    if (params)
        p->params = *params;
    else
        p->params = {255, 0, 0};
    p->queue = queue;
    post(p);
}

void rfcSendCloseReq(uint8_t mux)
{
    auto *p = primNew<RfcCloseReq>(RFC_CLOSE_REQ);
    p->mux = mux;
    post(p);
}

// Establish, parneg and portneg requests name both a local and a remote channel, while the answers
// to them name a single channel.
void rfcSendEstablishReq(uint8_t mux, uint8_t localChannel, uint8_t remoteChannel)
{
    auto *p = primNew<RfcEstablishReq>(RFC_ESTABLISH_REQ);
    p->mux = mux;
    p->localChannel = localChannel;
    p->remoteChannel = remoteChannel;
    post(p);
}

void rfcSendEstablishRes(uint8_t mux, uint8_t channel, uint8_t accept)
{
    auto *p = primNew<RfcEstablishRes>(RFC_ESTABLISH_RES);
    p->mux = mux;
    p->channel = channel;
    p->accept = accept;
    post(p);
}

void rfcSendReleaseReq(uint8_t mux, uint8_t channel)
{
    auto *p = primNew<RfcReleaseReq>(RFC_RELEASE_REQ);
    p->mux = mux;
    p->channel = channel;
    post(p);
}

// Flow on and flow off use the same structure, so the type alone tells them apart. Both name the
// multiplexer and no channel.
void rfcSendFconReq(uint8_t mux)
{
    auto *p = primNew<RfcFlowReq>(RFC_FCON_REQ);
    p->mux = mux;
    post(p);
}

void rfcSendFcoffReq(uint8_t mux)
{
    auto *p = primNew<RfcFlowReq>(RFC_FCOFF_REQ);
    p->mux = mux;
    post(p);
}

void rfcSendDataReadRes(uint8_t mux, uint8_t channel, uint16_t credits, uint16_t length, MsgBlock *data)
{
    post_data(RFC_DATAREAD_RES, mux, channel, credits, length, data);
}

void rfcSendDataWriteReq(uint8_t mux, uint8_t channel, uint16_t credits, uint16_t length, MsgBlock *data)
{
    post_data(RFC_DATAWRITE_REQ, mux, channel, credits, length, data);
}

void rfcSendControlReq(uint8_t mux, uint8_t channel, uint8_t signals, uint8_t breakValue)
{
    auto *p = primNew<RfcControlReq>(RFC_CONTROL_REQ);
    p->mux = mux;
    p->channel = channel;
    p->signals = signals;
    p->breakValue = breakValue;
    post(p);
}

void rfcSendLineStatusReq(uint8_t mux, uint8_t channel, uint8_t error, uint8_t status)
{
    auto *p = primNew<RfcLineStatusReq>(RFC_LINESTATUS_REQ);
    p->mux = mux;
    p->channel = channel;
    p->error = error;
    p->status = status;
    post(p);
}

void rfcSendParnegReq(uint8_t mux, uint8_t localChannel, uint8_t remoteChannel, const RfcPnParams *params)
{
    auto *p = primNew<RfcParnegReq>(RFC_PARNEG_REQ);
    p->mux = mux;
    p->localChannel = localChannel;
    p->remoteChannel = remoteChannel;
    if (params)
        p->params = *params;
    post(p);
}

void rfcSendParnegRes(uint8_t mux, uint8_t channel, const RfcPnParams *params)
{
    auto *p = primNew<RfcParnegRes>(RFC_PARNEG_RES);
    p->mux = mux;
    p->channel = channel;
    if (params)
        p->params = *params;
    post(p);
}

void rfcSendPortnegReq(uint8_t mux, uint8_t localChannel, uint8_t remoteChannel, uint8_t query,
                       const RfcPortParams *port)
{
    auto *p = primNew<RfcPortnegReq>(RFC_PORTNEG_REQ);
    p->mux = mux;
    p->localChannel = localChannel;
    p->remoteChannel = remoteChannel;
    p->query = query;
    if (port)
        p->port = *port;
    post(p);
}

void rfcSendPortnegRes(uint8_t mux, uint8_t channel, const RfcPortParams *port)
{
    auto *p = primNew<RfcPortnegRes>(RFC_PORTNEG_RES);
    p->mux = mux;
    p->channel = channel;
    if (port)
        p->port = *port;
    post(p);
}

void rfcSendTestReq(uint8_t mux, uint16_t length, uint8_t *data)
{
    auto *p = primNew<RfcTestReq>(RFC_TEST_REQ);
    p->mux = mux;
    p->length = length;
    // The buffer is handed over, not copied. It must come from the allocator that pfree serves,
    // because rfcFreePrim releases it that way.
    p->data = data;
    post(p);
}

// The queue given as requester is where answers go, so naming the router here brings them back
// through it.
void rfcRouteRegisterReq() { rfcSendRegisterReq(rfcRouterQueue); }

void rfcRouteStartReq(const BdAddr *addr, uint16_t remotePsm, const RfcMuxParams *params)
{
    rfcSendStartReq(addr, remotePsm, params, rfcRouterQueue);
}

void rfcRouteStartRes(uint8_t mux, uint8_t accept, const RfcMuxParams *params)
{
    rfcSendStartRes(mux, accept, params, rfcRouterQueue);
}

// The request has no requester field, so the routed form is a plain forward. The same holds for
// the other routed calls that pass no queue.
void rfcRouteCloseReq(uint8_t mux) { rfcSendCloseReq(mux); }

void rfcRouteEstablishReq(uint8_t mux, uint8_t localChannel, uint8_t remoteChannel)
{
    rfcSendEstablishReq(mux, localChannel, remoteChannel);
}

void rfcRouteEstablishRes(uint8_t mux, uint8_t channel, uint8_t accept) { rfcSendEstablishRes(mux, channel, accept); }
void rfcRouteReleaseReq(uint8_t mux, uint8_t channel) { rfcSendReleaseReq(mux, channel); }
void rfcRouteFconReq(uint8_t mux) { rfcSendFconReq(mux); }
void rfcRouteFcoffReq(uint8_t mux) { rfcSendFcoffReq(mux); }

void rfcRouteDataReadRes(uint8_t mux, uint8_t channel, uint16_t credits, uint16_t length, uint8_t *data)
{
    // With length 5 the buffer becomes one block of 5 bytes owned by the primitive. With length 0
    // the primitive carries no data, and the buffer is freed below because nothing else would own
    // it. Either way the caller has given it up.
    rfcSendDataReadRes(mux, channel, credits, length, length ? rfcBlockAround(data, length) : nullptr);
    if (!length)
        free_if(data);
}

void rfcRouteDataWriteReq(uint8_t mux, uint8_t channel, uint16_t credits, uint16_t length, uint8_t *data)
{
    // Follows the same ownership rule as rfcRouteDataReadRes. A write of length 0 can still carry
    // credits.
    rfcSendDataWriteReq(mux, channel, credits, length, length ? rfcBlockAround(data, length) : nullptr);
    if (!length)
        free_if(data);
}

void rfcRouteControlReq(uint8_t mux, uint8_t channel, uint8_t signals, uint8_t breakValue)
{
    rfcSendControlReq(mux, channel, signals, breakValue);
}

void rfcRouteParnegReq(uint8_t mux, uint8_t localChannel, uint8_t remoteChannel, const RfcPnParams *params)
{
    rfcSendParnegReq(mux, localChannel, remoteChannel, params);
}

void rfcRouteParnegRes(uint8_t mux, uint8_t channel, const RfcPnParams *params)
{
    rfcSendParnegRes(mux, channel, params);
}

void rfcRoutePortnegReq(uint8_t mux, uint8_t localChannel, uint8_t remoteChannel, uint8_t query,
                        const RfcPortParams *port)
{
    rfcSendPortnegReq(mux, localChannel, remoteChannel, query, port);
}

void rfcRoutePortnegRes(uint8_t mux, uint8_t channel, const RfcPortParams *port)
{
    rfcSendPortnegRes(mux, channel, port);
}

void rfcFreePrim(void *prim)
{
    if (!prim)
        return;
    // The type at the start of the primitive decides which buffers it owns, so it must be valid
    // and match the structure behind it.
    switch (*static_cast<PrimType *>(prim)) {
    case RFC_DATAREAD_RES:
    case RFC_DATAWRITE_REQ:
        msgBlockFreeChain(static_cast<MsgBlock *>(static_cast<RfcDataReq *>(prim)->data));
        break;
    case RFC_DATAREAD_IND: {
        auto *ind = static_cast<RfcDataReadInd *>(prim);
        // A flattened indication holds one flat buffer in both pointers.
        if (ind->data2)
            pfree(ind->data2);
        else
            msgBlockFreeChain(static_cast<MsgBlock *>(ind->data));
        break;
    }
    case RFC_TEST_REQ:
        free_if(static_cast<RfcTestReq *>(prim)->data);
        break;
    case RFC_TEST_CFM:
        free_if(static_cast<RfcTestCfm *>(prim)->data);
        break;
    default:
        break;
    }
    // The primitive goes last, since its fields are needed to find the buffers.
    pfree(prim);
}
