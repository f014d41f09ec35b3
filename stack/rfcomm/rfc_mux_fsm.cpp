// The multiplexer machine's actions (but for the configuration ones) and its
// FsmDef. arg1 is the RfcMux, arg2 the event's RfcEventArg. An action that
// frees the multiplexer returns no event.
#include <algorithm>
#include <cstring>

#include "stack/l2cap/l2cap_lib.h"
#include "stack/rfcomm/rfc_core.h"
#include "stack/rfcomm/rfc_dlc_table.h"
#include "stack/rfcomm/rfc_frame.h"
#include "stack/rfcomm/rfc_lib.h"
#include "stack/rfcomm/rfc_mux_config.h"
#include "stack/rfcomm/rfc_mux_table.h"

namespace {

constexpr uint16_t L2CAP_REFUSED_NO_RESOURCES = 4;

RfcMux *M(void *a) { return static_cast<RfcMux *>(a); }
RfcEventArg *E(void *a) { return static_cast<RfcEventArg *>(a); }
uint16_t none() { return FSM_EVENT_NONE; }

RfcInstance *rfc() { return rfcInst(); }

// ---- timers ----------------------------------------------------------------

void fire(RfcMux *mux, uint16_t event)
{
    // Timer events carry no primitive, so the actions they reach must not read prim.
    RfcEventArg arg{};
    rfcMuxEvent(mux, event, &arg);
}

// The timer has already run out, so its id is cleared before the event, whose actions may stop
// timers or free the multiplexer. Nothing may read p after fire.
void on_control_timer(uint16_t, void *p) { M(p)->controlTimer = TIMER_ID_NONE; fire(M(p), RFC_MUX_EV_CONTROL_TIMEOUT); }
void on_test_timer(uint16_t, void *p) { M(p)->testTimer = TIMER_ID_NONE; fire(M(p), RFC_MUX_EV_TEST_TIMEOUT); }
void on_close_timer(uint16_t, void *p) { M(p)->closeTimer = TIMER_ID_NONE; fire(M(p), RFC_MUX_EV_CLOSE_TIMEOUT); }

// Needed before the multiplexer is freed, because each timer holds its address.
void stop_timers(RfcMux *mux)
{
    rfcTimerStop(&mux->controlTimer);
    rfcTimerStop(&mux->testTimer);
    rfcTimerStop(&mux->closeTimer);
}

void start_close_timer(RfcMux *mux) { rfcStartTimer(&mux->closeTimer, RFC_CLOSE_TIMEOUT_US, on_close_timer, mux); }

// ---- helpers -----------------------------------------------------------------

QueueId start_answer_queue(const RfcStartReq *req)
{
    // The answer goes to whoever made this request, which need not be the queue in mux->user.
    return req->queue != QUEUE_ID_NONE ? req->queue : rfc()->initRequester;
}

void params_of(const RfcMux *mux, RfcMuxParams *p) { rfcMuxParamsOf(mux, p); }

// Ends a start attempt in the form each side expects: the initiator gets a confirmation, with
// parameters on success only, and the responder a completion indication that carries them for
// failures too.
void start_result(RfcMux *mux, uint8_t result)
{
    RfcMuxParams p;
    params_of(mux, &p);
    if (mux->initiator)
        rfcStartCfmSend(mux->user, &mux->addr, mux->id, result, result == RFC_SUCCESS ? &p : nullptr);
    else
        rfcStartCompleteIndSend(mux->user, mux->id, result, &p);
}

// Every data DLC gets the event; a DLC may end while its event runs.
void each_dlc(RfcMux *mux, uint16_t event, uint16_t reason)
{
    // The list's first entry is skipped, as it is not a data DLC. The successor is read before the
    // event because d may be gone afterwards.
    RfcDlc *d = mux->dlcs ? mux->dlcs->next : nullptr;
    while (d) {
        RfcDlc *next = d->next;
        RfcEventArg arg{};
        arg.reason = reason;
        rfcDlcEvent(d, event, &arg);
        d = next;
    }
}

// The disconnect request needs cid and so precedes the free; a cid of 0 means there is no channel
// to end. Callers must not touch mux afterwards.
void disconnect_and_free(RfcMux *mux)
{
    stop_timers(mux);
    if (mux->cid)
        l2caSendDisconnectReq(mux->cid);
    rfcMuxFree(rfc(), mux);
}

void answer_peer_disconnect(const RfcMux *mux, const RfcEventArg *e)
{
    // A channel lost without a disconnect request from the peer needs no response. The response
    // uses cid, so callers send it before freeing the multiplexer.
    if (e->peerDisconnected)
        l2caSendDisconnectRes(e->identifier, mux->cid);
}

void send_dm(RfcMux *mux, uint8_t dlci) { rfcSendCtrlFrame(mux, dlci, RFC_CTRL_DM); }

RfcDlc *new_dlc(RfcMux *mux, uint8_t channel, uint8_t dlci)
{
    // At the limit the result is null, which each caller turns into its own refusal: a
    // confirmation, a release indication or a DM.
    if (mux->dataDlcs >= RFC_MAX_DATA_DLCS)
        return nullptr;
    return rfcDlcNew(rfc(), mux, channel, dlci);
}

// ---- actions -------------------------------------------------------------------

uint16_t a_open_l2cap(void *a, void *b)
{
    RfcMux *mux = M(a);
    auto *req = static_cast<RfcStartReq *>(E(b)->prim);
    if (req->queue != QUEUE_ID_NONE)
        mux->user = req->queue;
    if (mux->user == QUEUE_ID_NONE)
        mux->user = rfc()->initRequester;
    // The rate and frame size are kept for rfcMuxA_l2capUp, which builds the configuration request
    // from them once L2CAP confirms the channel.
    mux->baud = req->params.baud;
    mux->reserved = req->params.reserved;
    mux->maxFrame = req->params.maxFrame;
    mux->initiator = 1;
    l2caSendConnectReq(&mux->addr, RFC_PSM, req->remotePsm);
    return none();
}

uint16_t a_indicated(void *a, void *b)
{
    RfcMux *mux = M(a);
    auto *ind = static_cast<L2caConnectInd *>(E(b)->prim);
    // The same channel and identifier mean a repeated indication, which must not produce a second
    // RfcStartInd.
    if (mux->cid == ind->cid && ind->identifier != 0 && ind->identifier == mux->l2capIdent)
        return none();
    mux->l2capIdent = (uint8_t)ind->identifier;
    mux->cid = ind->cid;
    mux->initiator = 0;
    auto *p = static_cast<RfcStartInd *>(rfcUpPrim(RFC_START_IND, sizeof(RfcStartInd)));
    deviceAddrCopy(&p->addr, &mux->addr);
    p->mux = mux->id;
    // Nothing is negotiated yet, so the rate is none and the frame size 0. Another RfcStartInd
    // with the peer's values follows from rfcMuxA_configInd.
    p->params = {RFC_BAUD_NONE, 0, 0};
    rfcPostUp(rfc()->initRequester, p);
    return none();
}

// Both sides are connecting at once. The peer's channel is refused in favour of ours, and the mark
// makes a_l2cap_failed report a cross connection if ours fails as well.
uint16_t a_cross_connection(void *a, void *b)
{
    auto *ind = static_cast<L2caConnectInd *>(E(b)->prim);
    l2caSendConnectRes(ind->cid, ind->identifier, L2CAP_REFUSED_NO_RESOURCES);
    M(a)->crossConnection = 1;
    return none();
}

uint16_t a_busy(void *a, void *b)
{
    RfcMux *mux = M(a);
    void *prim = E(b)->prim;
    if (!prim)
        return none();
    // Relies on the primitive beginning with its type. Start and establish requests are told
    // RFC_NOT_READY; other primitives end here without an answer.
    switch (*static_cast<PrimType *>(prim)) {
    case RFC_START_REQ: {
        auto *req = static_cast<RfcStartReq *>(prim);
        rfcStartCfmSend(start_answer_queue(req), &req->addr, mux->id, RFC_NOT_READY, nullptr);
        break;
    }
    case RFC_ESTABLISH_REQ: {
        auto *req = static_cast<RfcEstablishReq *>(prim);
        rfcEstablishCfmSend(rfcServerChannelQueue(rfc(), req->localChannel), mux->id, req->localChannel,
                            RFC_NOT_READY);
        break;
    }
    default:
        break;
    }
    return none();
}

uint16_t a_start_refused(void *a, void *b)
{
    auto *req = static_cast<RfcStartReq *>(E(b)->prim);
    // The peer's connection is already waiting for the user's decision in this state, so a local
    // start gives way to it.
    rfcStartCfmSend(start_answer_queue(req), &req->addr, M(a)->id, RFC_CROSS_CONNECTION, nullptr);
    return none();
}

uint16_t a_start_answer(void *a, void *b)
{
    RfcMux *mux = M(a);
    auto *res = static_cast<RfcStartRes *>(E(b)->prim);
    if (!res->accept) {
        l2caSendConnectRes(mux->cid, mux->l2capIdent, L2CAP_REFUSED_NO_RESOURCES);
        rfcMuxFree(rfc(), mux);
        return none();
    }
    if (res->queue != QUEUE_ID_NONE)
        mux->user = res->queue;
    l2caSendConnectRes(mux->cid, mux->l2capIdent, L2CA_RESULT_SUCCESS);
    // The follow-up event takes the machine to configuration, where the peer's first request is
    // awaited.
    return RFC_MUX_EV_START_ACCEPTED;
}

uint16_t a_l2cap_pending(void *a, void *b)
{
    RfcMux *mux = M(a);
    // Storing cid this early lets a_close_connecting end the channel while the connection is still
    // pending.
    mux->cid = static_cast<L2caConnectCfm *>(E(b)->prim)->cid;
    RfcMuxParams p;
    params_of(mux, &p);
    rfcStartCfmSend(mux->user, &mux->addr, mux->id, RFC_PENDING, &p);
    return none();
}

uint16_t a_l2cap_failed(void *a, void *b)
{
    RfcMux *mux = M(a);
    auto *cfm = static_cast<L2caConnectCfm *>(E(b)->prim);
    uint8_t result = (uint8_t)rfcL2capConnectResult(cfm->result, &mux->crossConnection);
    // The multiplexer is freed next, so the user gets RFC_MUX_ID_NONE and not an id about to
    // become invalid.
    rfcStartCfmSend(mux->user, &mux->addr, RFC_MUX_ID_NONE, result, nullptr);
    rfcMuxFree(rfc(), mux);
    return none();
}

uint16_t a_open_control(void *a, void *)
{
    RfcMux *mux = M(a);
    rfcSendCtrlFrame(mux, 0, RFC_CTRL_SABM);
    // Limits the wait for the peer's UA, which a_control_up handles, or its DM, which a_dm_wait_ua
    // handles.
    rfcStartTimer(&mux->controlTimer, RFC_RESPONSE_TIMEOUT_US, on_control_timer, mux);
    return none();
}

uint16_t a_control_up(void *a, void *)
{
    RfcMux *mux = M(a);
    rfcTimerStop(&mux->controlTimer);
    start_result(mux, RFC_SUCCESS);
    return none();
}

uint16_t a_control_up_responder(void *a, void *)
{
    RfcMux *mux = M(a);
    rfcTimerStop(&mux->controlTimer);
    // UA goes out before the user is told, so that frames caused by the user's next request follow
    // it.
    rfcSendCtrlFrame(mux, 0, RFC_CTRL_UA);
    start_result(mux, RFC_SUCCESS);
    return none();
}

uint16_t a_start_timeout(void *a, void *)
{
    // Only reports the failed start. The returned event leads to a_timeout_close, which ends the
    // channel and frees the multiplexer.
    start_result(M(a), RFC_TIMEOUT);
    return RFC_MUX_EV_START_TIMED_OUT;
}

uint16_t a_dm_wait_ua(void *a, void *)
{
    RfcMux *mux = M(a);
    rfcTimerStop(&mux->controlTimer);
    // DM means that the peer refuses the control channel. The confirmation reads mux and so comes
    // before the free.
    rfcStartCfmSend(mux->user, &mux->addr, mux->id, RFC_DM_RECEIVED, nullptr);
    disconnect_and_free(mux);
    return none();
}

uint16_t a_send_dm(void *a, void *) { send_dm(M(a), 0); return none(); }

uint16_t a_close(void *a, void *)
{
    RfcMux *mux = M(a);
    // DLCs are released before the DISC that ends the control channel. The multiplexer then stays
    // allocated in RFC_MUX_IDLE until the UA, the close timer or the loss of the channel frees it.
    each_dlc(mux, RFC_DLC_EV_RELEASE, 0);
    rfcSendCtrlFrame(mux, 0, RFC_CTRL_DISC);
    // A peer that never answers the DISC must not keep the multiplexer, its
    // channel and the link.
    start_close_timer(mux);
    return none();
}

uint16_t a_close_indicated(void *a, void *)
{
    RfcMux *mux = M(a);
    // The connection was never accepted, so no RFCOMM frame has to be sent; refusing it at L2CAP
    // level is enough.
    l2caSendConnectRes(mux->cid, mux->l2capIdent, L2CAP_REFUSED_NO_RESOURCES);
    rfcMuxFree(rfc(), mux);
    return none();
}

uint16_t a_gone_before_open(void *a, void *b)
{
    RfcMux *mux = M(a);
    RfcEventArg *e = E(b);
    answer_peer_disconnect(mux, e);
    // The range relies on the order of the states. fromState is tested because the table row
    // already leads to RFC_MUX_IDLE; a multiplexer that was idle after a close gets no start
    // result.
    if (e->fromState >= RFC_MUX_WAIT_START_RES && e->fromState <= RFC_MUX_WAIT_SABM) {
        rfcTimerStop(&mux->controlTimer);
        start_result(mux, RFC_MUX_LOST);
    }
    stop_timers(mux);
    rfcMuxFree(rfc(), mux);
    return none();
}

uint16_t a_gone_when_open(void *a, void *b)
{
    RfcMux *mux = M(a);
    answer_peer_disconnect(mux, E(b));
    // Taken before the loop, in which DLCs may end. If there were data DLCs the user hears
    // RFC_MUX_LOST, otherwise RFC_PEER_DISCONNECTED.
    uint8_t hadDlcs = mux->dataDlcs > 0;
    each_dlc(mux, RFC_DLC_EV_MUX_DOWN, RFC_MUX_LOST);
    rfcCloseIndSend(mux, hadDlcs ? RFC_MUX_LOST : RFC_PEER_DISCONNECTED);
    stop_timers(mux);
    rfcMuxFree(rfc(), mux);
    return none();
}

uint16_t a_peer_disc(void *a, void *)
{
    RfcMux *mux = M(a);
    rfcSendCtrlFrame(mux, 0, RFC_CTRL_UA);
    rfcCloseIndSend(mux, RFC_PEER_DISCONNECTED);
    // The multiplexer now waits in RFC_MUX_IDLE for the L2CAP channel to go; the timer ends that
    // wait if it does not.
    start_close_timer(mux);
    return none();
}

uint16_t a_disconnect_and_free(void *a, void *)
{
    disconnect_and_free(M(a));
    return none();
}

uint16_t a_timeout_close(void *a, void *)
{
    RfcMux *mux = M(a);
    // The DLCs are told first and the multiplexer's user second. Both steps need the multiplexer,
    // so it is freed last.
    each_dlc(mux, RFC_DLC_EV_MUX_DOWN, RFC_TIMEOUT);
    rfcCloseIndSend(mux, RFC_TIMEOUT);
    disconnect_and_free(mux);
    return none();
}

uint16_t a_start_on_open(void *a, void *b)
{
    auto *req = static_cast<RfcStartReq *>(E(b)->prim);
    // The confirmation echoes the request's own parameters, not the ones the open multiplexer has
    // negotiated.
    rfcStartCfmSend(start_answer_queue(req), &req->addr, M(a)->id, RFC_ALREADY_OPEN, &req->params);
    return none();
}

uint16_t a_establish(void *a, void *b)
{
    RfcMux *mux = M(a);
    auto *req = static_cast<RfcEstablishReq *>(E(b)->prim);
    // A DLC may already exist on this channel, for instance from an earlier parameter request, and
    // then handles the request itself.
    if (RfcDlc *d = rfcDlcByServerChannel(mux, req->localChannel)) {
        rfcDlcEvent(d, RFC_DLC_EV_ESTABLISH_REQ, E(b));
        return none();
    }
    uint8_t dlci = rfcDlciOf(mux, req->remoteChannel);
    QueueId user = rfcServerChannelQueue(rfc(), req->localChannel);
    // The local channel is unused here, but a DLC under another local channel holds the DLCI,
    // which can belong to one DLC only.
    if (rfcDlcByDlci(mux, dlci)) {
        rfcEstablishCfmSend(user, mux->id, req->localChannel, RFC_DLC_EXISTS);
        return none();
    }
    RfcDlc *d = new_dlc(mux, req->localChannel, dlci);
    if (!d) {
        rfcEstablishCfmSend(user, mux->id, req->localChannel, RFC_NO_RESOURCES);
        return none();
    }
    rfcDlcEvent(d, RFC_DLC_EV_ESTABLISH_REQ, E(b));
    return none();
}

// PN and RPN requests name their channels in the same place.
uint16_t new_dlc_for_request(RfcMux *mux, RfcEventArg *e, uint8_t localChannel, uint8_t remoteChannel,
                             uint16_t dlcEvent)
{
    RfcDlc *d = new_dlc(mux, localChannel, rfcDlciOf(mux, remoteChannel));
    if (!d) {
        // No DLC exists to report the failure, so it goes as a release indication to the queue
        // registered for the local channel.
        rfcReleaseIndSend(rfcServerChannelQueue(rfc(), localChannel), mux->id, localChannel, RFC_NO_RESOURCES);
        return none();
    }
    rfcDlcEvent(d, dlcEvent, e);
    return none();
}

uint16_t a_new_dlc_pn_req(void *a, void *b)
{
    auto *req = static_cast<RfcParnegReq *>(E(b)->prim);
    return new_dlc_for_request(M(a), E(b), req->localChannel, req->remoteChannel, RFC_DLC_EV_PARNEG_REQ);
}

uint16_t a_new_dlc_rpn_req(void *a, void *b)
{
    auto *req = static_cast<RfcPortnegReq *>(E(b)->prim);
    return new_dlc_for_request(M(a), E(b), req->localChannel, req->remoteChannel, RFC_DLC_EV_PORTNEG_REQ);
}

uint16_t a_peer_sabm_new(void *a, void *b)
{
    RfcMux *mux = M(a);
    uint8_t dlci = E(b)->dlci;
    // The lowest bit of a DLCI is the direction and the rest the server channel: DLCIs 6 and 7
    // both give channel 3.
    RfcDlc *d = new_dlc(mux, (uint8_t)(dlci >> 1), dlci);
    if (!d) {
        send_dm(mux, dlci);
        return none();
    }
    rfcDlcEvent(d, RFC_DLC_EV_SABM, E(b));
    return none();
}

uint16_t peer_command_new(RfcMux *mux, RfcEventArg *e, uint16_t dlcEvent)
{
    uint8_t dlci = e->dlci;
    uint8_t channel = (uint8_t)(dlci >> 1);
    RfcDlc *d = nullptr;
    // A command for an unregistered channel, or for one that already has a DLC, creates nothing
    // and is answered with DM.
    if (rfcServerChannelQueue(rfc(), channel) != QUEUE_ID_NONE && !rfcDlcByServerChannel(mux, channel))
        d = new_dlc(mux, channel, dlci);
    if (!d) {
        send_dm(mux, dlci);
        return none();
    }
    rfcDlcEvent(d, dlcEvent, e);
    return none();
}

uint16_t a_peer_pn_new(void *a, void *b) { return peer_command_new(M(a), E(b), RFC_DLC_EV_PN_CMD); }
uint16_t a_peer_rpn_new(void *a, void *b) { return peer_command_new(M(a), E(b), RFC_DLC_EV_RPN_CMD); }

uint16_t a_test(void *a, void *b)
{
    RfcMux *mux = M(a);
    auto *req = static_cast<RfcTestReq *>(E(b)->prim);
    // Without data the length counts as 0, whatever the request says, so a null pointer is never
    // paired with a length.
    uint16_t n = req->data ? req->length : 0;
    auto *buf = static_cast<uint8_t *>(sched_alloc((size_t)n + 3));
    uint16_t len = rfcTestEncode(buf, 1, req->data, n);
    rfcSendMcc(mux, buf, len);
    // The buffer is freed right after the call, so rfcSendMcc must be finished with it by then.
    pfree(buf);
    rfcStartTimer(&mux->testTimer, RFC_RESPONSE_TIMEOUT_US, on_test_timer, mux);
    return none();
}

uint16_t a_test_rsp(void *a, void *b)
{
    RfcMux *mux = M(a);
    const RfcMcc *m = E(b)->mcc;
    rfcTimerStop(&mux->testTimer);
    auto *p = static_cast<RfcTestCfm *>(rfcUpPrim(RFC_TEST_CFM, sizeof(RfcTestCfm)));
    p->mux = mux->id;
    p->length = m ? m->len : 0;
    // The user reads the confirmation after this event, so it gets its own copy of the value. A
    // missing or empty response gives length 0 and null.
    p->data = p->length ? static_cast<uint8_t *>(memDup(m->value, p->length)) : nullptr;
    rfcPostUp(mux->user, p);
    return none();
}

uint16_t a_write_confirmed(void *a, void *)
{
    RfcMux *mux = M(a);
    if (RfcDlc *d = mux->awaitingConfirm) {
        // Cleared before the confirmation is posted, so that a write is confirmed once.
        // Transmission continues below even if no DLC was waiting.
        mux->awaitingConfirm = nullptr;
        auto *p = static_cast<RfcDataWriteCfm *>(rfcUpPrim(RFC_DATAWRITE_CFM, sizeof(RfcDataWriteCfm)));
        p->mux = mux->id;
        p->channel = d->serverChannel;
        rfcPostUp(d->user, p);
    }
    rfcTransmitNext(mux);
    return none();
}

uint16_t a_reconfig_refused(void *a, void *)
{
    l2caSendDisconnectReq(M(a)->cid);
    // Nothing is freed here: the returned event brings in a_gone_when_open, which informs the DLCs
    // and the user and then frees the multiplexer.
    return RFC_MUX_EV_L2CAP_GONE;
}

uint16_t a_close_connecting(void *a, void *)
{
    RfcMux *mux = M(a);
    if (mux->cid) {
        // Known from a pending confirmation: end the channel now.
        disconnect_and_free(mux);
        return none();
    }
    mux->closeWhenConnected = 1;
    return none();
}

// Indexed by the RFC_MUX_A_ values, so entries must keep that order. An entry missing at the end
// would leave a null pointer without a compile error.
const FsmAction kActions[RFC_MUX_ACTION_COUNT] = {
    a_open_l2cap,           // RFC_MUX_A_OPEN_L2CAP
    a_indicated,            // RFC_MUX_A_INDICATED
    a_cross_connection,     // RFC_MUX_A_CROSS_CONNECTION
    a_busy,                 // RFC_MUX_A_BUSY
    a_start_refused,        // RFC_MUX_A_START_REFUSED
    a_start_answer,         // RFC_MUX_A_START_ANSWER
    rfcMuxA_startAnswerConfig, // RFC_MUX_A_START_ANSWER_CONFIG
    rfcMuxA_l2capUp,        // RFC_MUX_A_L2CAP_UP
    a_l2cap_pending,        // RFC_MUX_A_L2CAP_PENDING
    a_l2cap_failed,         // RFC_MUX_A_L2CAP_FAILED
    rfcMuxA_configInd,      // RFC_MUX_A_CONFIG_IND
    rfcMuxA_configCfm,      // RFC_MUX_A_CONFIG_CFM
    rfcMuxA_configFailed,   // RFC_MUX_A_CONFIG_FAILED
    rfcMuxA_reconfig,       // RFC_MUX_A_RECONFIG
    a_open_control,         // RFC_MUX_A_OPEN_CONTROL
    a_control_up,           // RFC_MUX_A_CONTROL_UP
    a_control_up_responder, // RFC_MUX_A_CONTROL_UP_RESPONDER
    a_start_timeout,        // RFC_MUX_A_START_TIMEOUT
    a_dm_wait_ua,           // RFC_MUX_A_DM_WAIT_UA
    a_send_dm,              // RFC_MUX_A_SEND_DM
    a_close,                // RFC_MUX_A_CLOSE
    a_close_indicated,      // RFC_MUX_A_CLOSE_INDICATED
    a_gone_before_open,     // RFC_MUX_A_GONE_BEFORE_OPEN
    a_gone_when_open,       // RFC_MUX_A_GONE_WHEN_OPEN
    a_peer_disc,            // RFC_MUX_A_PEER_DISC
    a_disconnect_and_free,  // RFC_MUX_A_CLOSING_UA
    a_disconnect_and_free,  // RFC_MUX_A_CLOSE_TIMER
    a_timeout_close,        // RFC_MUX_A_TIMEOUT_CLOSE
    a_start_on_open,        // RFC_MUX_A_START_ON_OPEN
    a_establish,            // RFC_MUX_A_ESTABLISH
    a_new_dlc_pn_req,       // RFC_MUX_A_NEW_DLC_PN_REQ
    a_new_dlc_rpn_req,      // RFC_MUX_A_NEW_DLC_RPN_REQ
    a_peer_sabm_new,        // RFC_MUX_A_PEER_SABM_NEW
    a_peer_pn_new,          // RFC_MUX_A_PEER_PN_NEW
    a_peer_rpn_new,         // RFC_MUX_A_PEER_RPN_NEW
    a_test,                 // RFC_MUX_A_TEST
    a_test_rsp,             // RFC_MUX_A_TEST_RSP
    a_write_confirmed,      // RFC_MUX_A_WRITE_CONFIRMED
    a_reconfig_refused,     // RFC_MUX_A_RECONFIG_REFUSED
    a_close_connecting,     // RFC_MUX_A_CLOSE_CONNECTING
};

} // namespace

const FsmDef rfcMuxFsm = {rfcMuxStates, kActions};

// arg must not be null, since the state before the step is recorded in it for a_gone_before_open.
// An action may free the multiplexer, so callers must not use mux after the call without knowing
// that it still exists.
int rfcMuxEvent(RfcMux *mux, uint16_t event, RfcEventArg *arg)
{
    arg->fromState = mux->state;
    return fsmStep(&rfcMuxFsm, &mux->state, event, mux, arg);
}
