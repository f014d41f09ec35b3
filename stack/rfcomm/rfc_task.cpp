// The rfc task: RFCOMM primitives from the router and the request library,
// checked and turned into machine events.
#include "stack/rfcomm/rfc_task.h"

#include "core/task_table.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/rfcomm/rfc_core.h"
#include "stack/rfcomm/rfc_dlc_table.h"
#include "stack/rfcomm/rfc_lib.h"
#include "stack/rfcomm/rfc_mux_cmd.h"
#include "stack/rfcomm/rfc_mux_table.h"
#include "stack/rfcomm/rfc_statistics.h"

namespace {

// The one RFCOMM instance, shared by everything below. rfcTaskInit sets it and rfcTaskDeinit
// clears it. The helpers use it without a null test, so rfcTaskHandler calls handle() only while
// it is set.
RfcInstance *s_rfc = nullptr;

RfcMux *mux_of(uint8_t id) { return rfcMuxById(s_rfc, id); }

RfcDlc *dlc_of(uint8_t mux, uint8_t channel)
{
    RfcMux *m = mux_of(mux);
    return m ? rfcDlcByServerChannel(m, channel) : nullptr;
}

// A primitive for an unknown multiplexer or channel is dropped without an answer. Callers that owe
// the requester a reply must look the DLC up themselves, as parneg_res does.
void dlc_event(uint8_t mux, uint8_t channel, uint16_t event, void *prim)
{
    if (RfcDlc *d = dlc_of(mux, channel))
        rfcDlcPrimEvent(d, event, prim);
}

void mux_event(RfcMux *mux, uint16_t event, void *prim) { rfcMuxPrimEvent(mux, event, prim); }

bool registered(uint8_t channel) { return rfcServerChannelQueue(s_rfc, channel) != QUEUE_ID_NONE; }

void init_req(RfcInitReq *req)
{
    // Kept as the receiver of last resort: answers go here when a start request names no queue, or
    // when a start response or establish request names an unknown multiplexer.
    s_rfc->initRequester = req->queue;
    s_rfc->initValue = req->value;
    // Without the flag the report settings stay as they are, and the statistics run returns early
    // while reportQueue is QUEUE_ID_NONE.
    if (req->reportFlag) {
        s_rfc->reportQueue = req->queue;
        s_rfc->reportThreshold = req->reportThreshold;
        s_rfc->reportInterval = req->reportInterval;
    }
    l2caSendRegisterReq(RFC_PSM, rfcL2capQueue);
}

void register_req(RfcRegisterReq *req)
{
    uint8_t channel = rfcAllocServerChannel(s_rfc, req->queue);
    auto *p = static_cast<RfcRegisterCfm *>(rfcUpPrim(RFC_REGISTER_CFM, sizeof(RfcRegisterCfm)));
    p->channel = channel;
    // Channel 0 stands for a failed allocation. The confirm goes out in both cases, so the
    // requester gets an answer either way.
    p->accepted = channel != 0;
    rfcPostUp(req->queue, p);
}

// Reuses the multiplexer of this address or makes one, then leaves the start to its machine.
// Failures are confirmed here with RFC_MUX_ID_NONE, since the machine never sees them.
void start_req(RfcStartReq *req)
{
    QueueId answer = req->queue != QUEUE_ID_NONE ? req->queue : s_rfc->initRequester;
    RfcMux *mux = rfcMuxByAddr(s_rfc, &req->addr);
    // Remembers whether this call created the multiplexer. With a bad maxFrame, a new one is freed
    // again below, while one that already served the address is left untouched.
    bool made = false;
    if (!mux) {
        mux = rfcMuxNew(s_rfc, &req->addr);
        made = mux != nullptr;
    }
    uint8_t result = RFC_SUCCESS;
    if (!mux)
        result = RFC_NO_RESOURCES;
    else if (req->params.maxFrame < RFC_MIN_FRAME || req->params.maxFrame > RFC_MAX_FRAME)
        result = RFC_INVALID_PARAMETERS;
    if (result != RFC_SUCCESS) {
        rfcStartCfmSend(answer, &req->addr, RFC_MUX_ID_NONE, result, nullptr);
        if (made)
            rfcMuxFree(s_rfc, mux);
        return;
    }
    mux_event(mux, RFC_MUX_EV_START_REQ, req);
}

// Each refusal goes to the closest known party: the init requester without a multiplexer, the
// multiplexer's user for an unregistered channel, the DLC's own user when it is already open.
void establish_req(RfcEstablishReq *req)
{
    RfcMux *mux = mux_of(req->mux);
    if (!mux) {
        rfcEstablishCfmSend(s_rfc->initRequester, req->mux, req->localChannel, RFC_NO_SUCH_MUX);
        return;
    }
    if (!registered(req->localChannel)) {
        rfcEstablishCfmSend(mux->user, mux->id, req->localChannel, RFC_CHANNEL_NOT_REGISTERED);
        return;
    }
    RfcDlc *d = rfcDlcByServerChannel(mux, req->localChannel);
    // Only an open DLC is refused. One in another state goes on to the multiplexer's machine with
    // the request.
    if (d && d->state == RFC_DLC_OPEN) {
        rfcEstablishCfmSend(d->user, mux->id, req->localChannel, RFC_DLC_EXISTS);
        return;
    }
    mux_event(mux, RFC_MUX_EV_ESTABLISH_REQ, req);
}

void flow_req(RfcFlowReq *req, uint8_t type, PrimType cfmType)
{
    RfcMux *mux = mux_of(req->mux);
    // These commands stop or start the whole multiplexer and have no place under credit-based
    // flow. A request in the wrong mode or state gets no confirm.
    if (!mux || mux->creditFlow || mux->state != RFC_MUX_OPEN)
        return;
    uint8_t b[RFC_MCC_MAX_FIXED];
    rfcSendMcc(mux, b, rfcEmptyMccEncode(b, type, 1));
    // The confirm is posted once the command is queued; it does not wait for the peer's reply.
    auto *p = static_cast<RfcFlowInd *>(rfcUpPrim(cfmType, sizeof(RfcFlowInd)));
    p->mux = mux->id;
    rfcPostUp(mux->user, p);
}

void data_req(RfcDataReq *req)
{
    RfcMux *mux = mux_of(req->mux);
    RfcDlc *d = mux ? rfcDlcByServerChannel(mux, req->channel) : nullptr;
    // A missing multiplexer also leaves d null, so mux->maxFrame is read only when mux exists. The
    // limit applies to the whole chain, and a chain of exactly maxFrame bytes passes.
    if (!d || msgBlockChainLength(static_cast<MsgBlock *>(req->data)) > mux->maxFrame)
        return; // the data goes with the primitive
    rfcDlcPrimEvent(d, RFC_DLC_EV_DATA_REQ, req);
}

void control_req(RfcControlReq *req)
{
    RfcDlc *d = dlc_of(req->mux, req->channel);
    if (!d)
        return;
    // Credits take over the role of the FC bit, so it is cleared in the primitive before the DLC's
    // machine reads the signals.
    if (d->mux->creditFlow)
        req->signals &= (uint8_t)~RFC_MODEM_FC;
    dlc_event(req->mux, req->channel, RFC_DLC_EV_CONTROL_REQ, req);
}

// PN and RPN requests: the local server channel must be registered; an
// existing DLC takes the request, otherwise the multiplexer makes one.
void negotiation_req(RfcMux *mux, uint8_t localChannel, void *req, uint16_t dlcEvent, uint16_t muxEvent)
{
    // Refusal takes the form of a release indication to the multiplexer's user, not of a
    // negotiation confirm.
    if (!registered(localChannel)) {
        rfcReleaseIndSend(mux->user, mux->id, localChannel, RFC_CHANNEL_NOT_REGISTERED);
        return;
    }
    if (RfcDlc *d = rfcDlcByServerChannel(mux, localChannel))
        rfcDlcPrimEvent(d, dlcEvent, req);
    else
        mux_event(mux, muxEvent, req);
}

void parneg_req(RfcParnegReq *req)
{
    RfcMux *mux = mux_of(req->mux);
    if (!mux)
        return;
    // Folds any nonzero value to 1, so that it can be compared with the multiplexer's flag.
    uint8_t asked = req->params.creditFlow ? 1 : 0;
    // Credit mode is common to the multiplexer, so once negotiated it overrides the request. Asked
    // 0 with mux->creditFlow 1, the request goes on with creditFlow 1 and credits 0. An
    // unregistered channel is left for negotiation_req to refuse.
    if (registered(req->localChannel) && mux->paramsNegotiated && asked != mux->creditFlow) {
        req->params.creditFlow = mux->creditFlow;
        if (mux->creditFlow)
            req->params.credits = 0;
    }
    negotiation_req(mux, req->localChannel, req, RFC_DLC_EV_PARNEG_REQ, RFC_MUX_EV_PARNEG_REQ);
}

void parneg_res(RfcParnegRes *res)
{
    RfcMux *mux = mux_of(res->mux);
    if (!mux)
        return;
    RfcDlc *d = rfcDlcByServerChannel(mux, res->channel);
    uint16_t reason = RFC_SUCCESS;
    // The multiplexer's own limit is tested first: with mux->maxFrame 127, an answer of 128 gives
    // RFC_FRAME_TOO_LARGE whatever the general bounds are.
    if (res->params.maxFrame > mux->maxFrame)
        reason = RFC_FRAME_TOO_LARGE;
    else if (res->params.maxFrame < RFC_MIN_FRAME || res->params.maxFrame > RFC_MAX_FRAME)
        reason = RFC_INVALID_PARAMETERS;
    else if (mux->paramsNegotiated && (res->params.creditFlow ? 1 : 0) != mux->creditFlow)
        reason = RFC_FLOW_MISMATCH;
    if (reason == RFC_SUCCESS && d) {
        rfcDlcPrimEvent(d, RFC_DLC_EV_PARNEG_RES, res);
        return;
    }
    // A bad answer costs only its own DLC. The user is told before the release event, while d
    // still supplies the queue.
    if (d) {
        rfcReleaseIndSend(d->user, mux->id, res->channel, reason);
        rfcDlcPrimEvent(d, RFC_DLC_EV_RELEASE, nullptr);
        return;
    }
    // With no DLC to release, the whole multiplexer is closed. Acceptable parameters mean the
    // channel was the problem, hence RFC_CHANNEL_NOT_REGISTERED; otherwise the parameter error is
    // passed on, cut to the 8 bits of a close reason.
    rfcCloseIndSend(mux, (uint8_t)(reason == RFC_SUCCESS ? (uint16_t)RFC_CHANNEL_NOT_REGISTERED : reason));
    mux_event(mux, RFC_MUX_EV_CLOSE, nullptr);
}

void portneg_req(RfcPortnegReq *req)
{
    if (RfcMux *mux = mux_of(req->mux))
        negotiation_req(mux, req->localChannel, req, RFC_DLC_EV_PORTNEG_REQ, RFC_MUX_EV_PORTNEG_REQ);
}

void handle(void *prim)
{
    // The type is the first field of a primitive, so it can be read before the layout is known.
    PrimType type = *static_cast<PrimType *>(prim);
    switch (type) {
    case RFC_INIT_REQ:
        init_req(static_cast<RfcInitReq *>(prim));
        break;
    case RFC_REGISTER_REQ:
        register_req(static_cast<RfcRegisterReq *>(prim));
        break;
    case RFC_START_REQ:
        start_req(static_cast<RfcStartReq *>(prim));
        break;
    case RFC_START_RES: {
        auto *res = static_cast<RfcStartRes *>(prim);
        // A start response for an unknown multiplexer is answered, unlike close and test requests,
        // which are silently ignored.
        if (RfcMux *mux = mux_of(res->mux))
            mux_event(mux, RFC_MUX_EV_START_RES, res);
        else
            rfcStartCompleteIndSend(s_rfc->initRequester, res->mux, RFC_NO_SUCH_MUX, nullptr);
        break;
    }
    case RFC_CLOSE_REQ:
        if (RfcMux *mux = mux_of(static_cast<RfcCloseReq *>(prim)->mux))
            mux_event(mux, RFC_MUX_EV_CLOSE, prim);
        break;
    case RFC_ESTABLISH_REQ:
        establish_req(static_cast<RfcEstablishReq *>(prim));
        break;
    case RFC_ESTABLISH_RES: {
        auto *res = static_cast<RfcEstablishRes *>(prim);
        dlc_event(res->mux, res->channel, res->accept ? RFC_DLC_EV_ESTABLISH_ACCEPT : RFC_DLC_EV_ESTABLISH_REFUSE,
                  res);
        break;
    }
    case RFC_RELEASE_REQ: {
        auto *req = static_cast<RfcReleaseReq *>(prim);
        dlc_event(req->mux, req->channel, RFC_DLC_EV_RELEASE, req);
        break;
    }
    case RFC_FCON_REQ:
        flow_req(static_cast<RfcFlowReq *>(prim), RFC_MCC_FCON, RFC_FCON_CFM);
        break;
    case RFC_FCOFF_REQ:
        flow_req(static_cast<RfcFlowReq *>(prim), RFC_MCC_FCOFF, RFC_FCOFF_CFM);
        break;
    // Both types share the RfcDataReq layout, and the DLC's machine gets the same event for
    // either.
    case RFC_DATAREAD_RES:
    case RFC_DATAWRITE_REQ:
        data_req(static_cast<RfcDataReq *>(prim));
        break;
    case RFC_CONTROL_REQ:
        control_req(static_cast<RfcControlReq *>(prim));
        break;
    case RFC_LINESTATUS_REQ: {
        auto *req = static_cast<RfcLineStatusReq *>(prim);
        dlc_event(req->mux, req->channel, RFC_DLC_EV_LINE_STATUS_REQ, req);
        break;
    }
    case RFC_PARNEG_REQ:
        parneg_req(static_cast<RfcParnegReq *>(prim));
        break;
    case RFC_PARNEG_RES:
        parneg_res(static_cast<RfcParnegRes *>(prim));
        break;
    case RFC_PORTNEG_REQ:
        portneg_req(static_cast<RfcPortnegReq *>(prim));
        break;
    case RFC_PORTNEG_RES: {
        auto *res = static_cast<RfcPortnegRes *>(prim);
        dlc_event(res->mux, res->channel, RFC_DLC_EV_PORTNEG_RES, res);
        break;
    }
    case RFC_TEST_REQ:
        if (RfcMux *mux = mux_of(static_cast<RfcTestReq *>(prim)->mux))
            mux_event(mux, RFC_MUX_EV_TEST_REQ, prim);
        break;
    default:
        break;
    }
}

bool is_data(void *prim)
{
    PrimType type = *static_cast<PrimType *>(prim);
    // The type test must come first, because length is only meaningful in an RfcDataReq. A data
    // primitive of length 0 counts as another message, not as data.
    return (type == RFC_DATAREAD_RES || type == RFC_DATAWRITE_REQ) && static_cast<RfcDataReq *>(prim)->length;
}

} // namespace

RfcInstance *rfcInst() { return s_rfc; }
void rfcSetInst(RfcInstance *rfc) { s_rfc = rfc; }

void rfcTaskInit(void **inst)
{
    auto *rfc = static_cast<RfcInstance *>(sched_zalloc(sizeof(RfcInstance)));
    // The instance is reset before it is published, and the statistics come last because their run
    // reads the instance through rfcInst.
    rfcInstanceReset(rfc);
    rfcSetInst(rfc);
    *inst = rfc;
    rfcStatisticsReset();
    rfcStatisticsReport();
}

void rfcTaskDeinit(void **inst)
{
    // Waiting primitives are drained and the report timer is stopped while the instance still
    // exists. The multiplexers go before the instance that holds them, and the pointers are
    // cleared last.
    rfcDrain(rfcQueue, CLASS_RFCOMM, rfcFreePrim);
    rfcStatisticsReset();
    if (auto *rfc = static_cast<RfcInstance *>(*inst)) {
        rfcMuxFreeAll(rfc);
        pfree(rfc);
    }
    rfcSetInst(nullptr);
    *inst = nullptr;
}

void rfcTaskHandler(void **)
{
    void *prim = nullptr;
    if (!rfcTakePrim(rfcQueue, CLASS_RFCOMM, &prim))
        return;
    // Classified before handling and freeing, since is_data reads the primitive. It is counted
    // even when there is no instance to handle it.
    rfcStatisticsCount(is_data(prim));
    if (s_rfc)
        handle(prim);
    // Primitives are freed here whatever handle() did, so a handler must not free its primitive or
    // keep a pointer to it.
    rfcFreePrim(prim);
    rfcStatisticsReport();
}
