// The DLC machine's actions and its FsmDef. arg1 is the RfcDlc, arg2 the
// event's RfcEventArg. An action that ends the DLC returns no event.
#include <algorithm>

#include "stack/dm/dm_prim.h"
#include "stack/rfcomm/rfc_core.h"
#include "stack/rfcomm/rfc_dlc_table.h"
#include "stack/rfcomm/rfc_frame.h"
#include "stack/rfcomm/rfc_lib.h"
#include "stack/rfcomm/rfc_mux_table.h"
#include "core/task_table.h"

namespace {

constexpr uint8_t RFC_PROTOCOL_ID = 1;
constexpr uint16_t ACCESS_RESULT_KEY_MISSING = 6;
// Either bit marks a PN exchange still open on the DLC. a_connected tests both and, while one is
// set, holds back the connected event.
constexpr uint8_t FLAGS_PN = RFC_DLC_F_OWN_PN | RFC_DLC_F_PEER_PN;

RfcDlc *D(void *a) { return static_cast<RfcDlc *>(a); }
RfcEventArg *E(void *a) { return static_cast<RfcEventArg *>(a); }
uint16_t none() { return FSM_EVENT_NONE; }

// ---- timers ----------------------------------------------------------------

void link_timeout(RfcDlc *d)
{
    // A timer has no primitive, so the context is zeroed. Its null prim is what free_request_data
    // tests for when the event leads to an action that frees request data.
    RfcEventArg arg{};
    rfcDlcEvent(d, RFC_DLC_EV_LINK_TIMEOUT, &arg);
}

void cmd_timeout(RfcDlc *d)
{
    RfcEventArg arg{};
    rfcDlcEvent(d, RFC_DLC_EV_CMD_TIMEOUT, &arg);
}

// Each handler clears its timer id before it raises the event: the timer has already fired, and
// the event may end the DLC, after which the record can no longer be written. SABM and DISC timers
// raise the link timeout, the four command timers the command timeout.
void on_sabm_timer(uint16_t, void *p) { D(p)->sabmTimer = TIMER_ID_NONE; link_timeout(D(p)); }
void on_disc_timer(uint16_t, void *p) { D(p)->discTimer = TIMER_ID_NONE; link_timeout(D(p)); }
void on_pn_timer(uint16_t, void *p) { D(p)->pnTimer = TIMER_ID_NONE; cmd_timeout(D(p)); }
void on_rpn_timer(uint16_t, void *p) { D(p)->rpnTimer = TIMER_ID_NONE; cmd_timeout(D(p)); }
void on_msc_timer(uint16_t, void *p) { D(p)->mscTimer = TIMER_ID_NONE; cmd_timeout(D(p)); }
void on_rls_timer(uint16_t, void *p) { D(p)->rlsTimer = TIMER_ID_NONE; cmd_timeout(D(p)); }

void start(RfcDlc *d, TimerId *t, TimerFn fn) { rfcStartTimer(t, RFC_RESPONSE_TIMEOUT_US, fn, d); }

// Covers all six timers. Their callbacks hold a bare RfcDlc pointer, so the paths that end a DLC
// with a timer possibly running come through here before rfcDlcEnd.
void stop_timers(RfcDlc *d)
{
    rfcTimerStop(&d->sabmTimer);
    rfcTimerStop(&d->discTimer);
    rfcTimerStop(&d->pnTimer);
    rfcTimerStop(&d->rpnTimer);
    rfcTimerStop(&d->mscTimer);
    rfcTimerStop(&d->rlsTimer);
}

// ---- small senders -----------------------------------------------------------

uint8_t mux_id(const RfcDlc *d) { return d->mux->id; }

void release_ind(RfcDlc *d, uint16_t reason) { rfcReleaseIndSend(d->user, mux_id(d), d->serverChannel, reason); }
void establish_cfm(RfcDlc *d, uint16_t result) { rfcEstablishCfmSend(d->user, mux_id(d), d->serverChannel, result); }

// cr is 1 for a command and 0 for a response. Frame size and priority come from the record, so a
// caller must store the values it wants sent before calling.
void send_pn(RfcDlc *d, uint8_t cr, uint8_t cl, uint8_t credits)
{
    RfcPn pn{d->dlci, cl, d->priority, d->maxFrame, (uint8_t)std::min<uint16_t>(credits, RFC_PN_MAX_CREDITS)};
    uint8_t b[RFC_MCC_MAX_FIXED];
    rfcSendMcc(d->mux, b, rfcPnEncode(b, cr, &pn));
}

void pn_params(const RfcDlc *d, RfcPnParams *out)
{
    out->maxFrame = d->maxFrame;
    out->creditFlow = d->creditFlow;
    out->reserved = 0;
    out->credits = d->credits;
}

// The initialiser is positional, here and in to_params. A member added to or moved in either
// structure must be matched in both functions, or values land in the wrong fields.
void to_settings(const RfcPortParams &p, RfcPortSettings *s)
{
    *s = {p.baud, p.dataBits, p.stopBits, p.parity, p.parityType, p.flowControl, p.xon, p.xoff, p.mask};
}

void to_params(const RfcPortSettings &s, RfcPortParams *p)
{
    *p = {s.baud, s.dataBits, s.stopBits, s.parity, s.parityType, s.flowControl, s.xon, s.xoff, s.mask};
}

void send_rpn(RfcDlc *d, uint8_t cr, uint8_t query, const RfcPortSettings *s)
{
    RfcRpn rpn{};
    rpn.dlci = d->dlci;
    rpn.query = query;
    if (s)
        rpn.port = *s;
    uint8_t b[RFC_MCC_MAX_FIXED];
    rfcSendMcc(d->mux, b, rfcRpnEncode(b, cr, &rpn));
}

void free_request_data(RfcEventArg *e)
{
    // Any primitive may arrive here, or none. The type is checked first because only these two
    // requests are treated as carrying a data chain; nulling the pointer keeps a later owner of
    // the primitive from freeing the chain again.
    auto *req = static_cast<RfcDataReq *>(e->prim);
    if (req && (req->type == RFC_DATAWRITE_REQ || req->type == RFC_DATAREAD_RES)) {
        msgBlockFreeChain(static_cast<MsgBlock *>(req->data));
        req->data = nullptr;
    }
}

// ---- actions -------------------------------------------------------------------

uint16_t a_send_pn(void *a, void *b)
{
    RfcDlc *d = D(a);
    auto *req = static_cast<RfcParnegReq *>(E(b)->prim);
    // Stays set until a_pn_answered has taken the peer's response, so that a peer PN answered in
    // the meantime does not finish the negotiation early.
    d->flags |= RFC_DLC_F_OWN_PN;
    d->maxFrame = std::min(req->params.maxFrame, d->mux->maxFrame);
    d->credits = req->params.credits;
    // The record keeps the requested credits but the PN field carries at most 7: a request for 20
    // stores 20 and sends 7.
    send_pn(d, 1, req->params.creditFlow ? RFC_PN_CL_CREDIT_CMD : 0, (uint8_t)std::min<uint16_t>(req->params.credits, 7));
    start(d, &d->pnTimer, on_pn_timer);
    return none();
}

// The peer's PN is only recorded and passed to the user here. The response leaves in a_answer_pn,
// once the user has replied with its own choice of values.
uint16_t a_take_pn(void *a, void *b)
{
    RfcDlc *d = D(a);
    const RfcPn &pn = E(b)->pn;
    d->flags |= RFC_DLC_F_PEER_PN;
    // The peer's proposal is cut to the multiplexer's limit before the user sees it: 500 offered
    // against a limit of 300 is indicated as 300.
    d->maxFrame = std::min(pn.maxFrame, d->mux->maxFrame);
    d->credits = pn.credits;
    d->priority = pn.priority;
    RfcPnParams p{d->maxFrame, (uint8_t)(pn.cl == RFC_PN_CL_CREDIT_CMD), 0, pn.credits};
    rfcParnegSend(d, RFC_PARNEG_IND, &p);
    return none();
}

uint16_t a_answer_pn(void *a, void *b)
{
    RfcDlc *d = D(a);
    auto *res = static_cast<RfcParnegRes *>(E(b)->prim);
    RfcMux *mux = d->mux;
    d->maxFrame = res->params.maxFrame;
    d->credits = res->params.credits;
    // Credit flow is settled for the multiplexer as well as for this DLC. With paramsNegotiated
    // set, a_pn_answered no longer changes it from a later PN response.
    mux->creditFlow = d->creditFlow = res->params.creditFlow ? 1 : 0;
    mux->paramsNegotiated = 1;
    send_pn(d, 0, d->creditFlow ? RFC_PN_CL_CREDIT_RSP : 0, (uint8_t)std::min<uint16_t>(d->credits, 7));
    d->flags &= (uint8_t)~RFC_DLC_F_PEER_PN;
    // PN commands may cross. Whichever of a_answer_pn and a_pn_answered clears the last of the two
    // flags returns the done event; the other returns none.
    return (d->flags & RFC_DLC_F_OWN_PN) ? none() : (uint16_t)RFC_DLC_EV_PN_DONE;
}

uint16_t a_pn_answered(void *a, void *b)
{
    RfcDlc *d = D(a);
    const RfcPn &pn = E(b)->pn;
    RfcMux *mux = d->mux;
    rfcTimerStop(&d->pnTimer);
    // An answer may lower the proposed frame size but not raise it. With 200 proposed, 150 is
    // adopted, 0 leaves 200 in place, and 250 releases the DLC without a confirmation to the user.
    if (pn.maxFrame > d->maxFrame)
        return RFC_DLC_EV_RELEASE;
    if (pn.maxFrame)
        d->maxFrame = pn.maxFrame;
    // Only the first negotiation on the multiplexer decides credit flow. Later responses still
    // update frame size and credits, but their cl value is not looked at.
    if (!mux->paramsNegotiated) {
        mux->creditFlow = d->creditFlow = pn.cl == RFC_PN_CL_CREDIT_RSP ? 1 : 0;
        mux->paramsNegotiated = 1;
    }
    d->credits = pn.credits;
    RfcPnParams p;
    pn_params(d, &p);
    rfcParnegSend(d, RFC_PARNEG_CFM, &p);
    d->flags &= (uint8_t)~RFC_DLC_F_OWN_PN;
    return (d->flags & RFC_DLC_F_PEER_PN) ? none() : (uint16_t)RFC_DLC_EV_PN_DONE;
}

uint16_t a_pn_cfm_current(void *a, void *)
{
    RfcPnParams p;
    pn_params(D(a), &p);
    rfcParnegSend(D(a), RFC_PARNEG_CFM, &p);
    return none();
}

uint16_t a_pn_rsp_current(void *a, void *)
{
    RfcDlc *d = D(a);
    send_pn(d, 0, d->creditFlow ? RFC_PN_CL_CREDIT_RSP : 0, 0);
    return none();
}

uint16_t a_send_rpn(void *a, void *b)
{
    RfcDlc *d = D(a);
    auto *req = static_cast<RfcPortnegReq *>(E(b)->prim);
    RfcPortSettings s;
    to_settings(req->port, &s);
    send_rpn(d, 1, req->query ? 1 : 0, &s);
    start(d, &d->rpnTimer, on_rpn_timer);
    // Counts unanswered RPN commands, which share one timer. a_rpn_answered stops that timer only
    // when the count is back at zero.
    d->rpnCount++;
    return none();
}

uint16_t a_take_rpn(void *a, void *b)
{
    RfcDlc *d = D(a);
    RfcRpn rpn = E(b)->rpn;
    uint8_t muxBaud = d->mux->baud;
    // A query carries no settings to pass on, so the port block is filled with defaults before the
    // indication is built.
    if (rpn.query)
        // No baud-rate index on the multiplexer: 9600 bit/s, the port default.
        rfcPortDefaults(muxBaud == RFC_BAUD_NONE ? 3 : muxBaud, &rpn.port);
    // The multiplexer's baud index is a ceiling for what the user is shown: with 5 stored, a
    // request for 7 is indicated as 5 and one for 4 stays 4.
    if (muxBaud != RFC_BAUD_NONE && rpn.port.baud > muxBaud)
        rpn.port.baud = muxBaud;
    auto *p = static_cast<RfcPortnegInd *>(rfcUpPrim(RFC_PORTNEG_IND, sizeof(RfcPortnegInd)));
    p->mux = mux_id(d);
    p->channel = d->serverChannel;
    p->query = rpn.query;
    to_params(rpn.port, &p->port);
    rfcPostUp(d->user, p);
    return none();
}

uint16_t a_answer_rpn(void *a, void *b)
{
    RfcDlc *d = D(a);
    auto *res = static_cast<RfcPortnegRes *>(E(b)->prim);
    RfcPortSettings s;
    to_settings(res->port, &s);
    send_rpn(d, 0, 0, &s);
    // The accepted rate becomes the multiplexer's, so it limits the RPN commands that a_take_rpn
    // handles afterwards, on other DLCs too.
    d->mux->baud = res->port.baud;
    return none();
}

uint16_t a_rpn_answered(void *a, void *b)
{
    RfcDlc *d = D(a);
    // A response with no command outstanding must not wrap the count. With two commands sent, the
    // first answer leaves 1 and the timer running; the second leaves 0 and stops it.
    if (d->rpnCount)
        d->rpnCount--;
    if (!d->rpnCount)
        rfcTimerStop(&d->rpnTimer);
    auto *p = static_cast<RfcPortnegCfm *>(rfcUpPrim(RFC_PORTNEG_CFM, sizeof(RfcPortnegCfm)));
    p->mux = mux_id(d);
    p->channel = d->serverChannel;
    to_params(E(b)->rpn.port, &p->port);
    rfcPostUp(d->user, p);
    return none();
}

// Asks the device manager whether the connection may go on. The answer comes back as a later
// event, so the flag set at the end records the direction for a_access_granted and
// a_access_refused to act on.
void ask_access(RfcDlc *d, uint8_t incoming)
{
    auto *p = static_cast<DmSmAccessReq *>(sched_zalloc(sizeof(DmSmAccessReq)));
    p->type = DM_SM_ACCESS_REQ;
    p->requester = rfcDmQueue;
    deviceAddrCopy(&p->addr, &d->mux->addr);
    p->protocolId = RFC_PROTOCOL_ID;
    // An outgoing request derives the channel from the DLCI by dropping its lowest bit: DLCI 7
    // gives channel 3. An incoming one uses the stored server channel.
    p->channel = incoming ? d->serverChannel : (uint32_t)(d->dlci >> 1);
    p->incoming = incoming;
    // The DLC's id travels in the request rather than a pointer, as the record may have ended by
    // the time the answer arrives.
    p->context[0] = d->id;
    p->context[1] = 0;
    sched_post_message(dmQueue, CLASS_DM, p);
    d->flags |= incoming ? RFC_DLC_F_ACCESS_IN : RFC_DLC_F_ACCESS_OUT;
}

uint16_t a_ask_access_out(void *a, void *) { ask_access(D(a), 0); return none(); }
uint16_t a_ask_access_in(void *a, void *) { ask_access(D(a), 1); return none(); }

// For an outgoing DLC the SABM leaves only now, and the user's confirmation waits for the UA in
// a_connected. For an incoming one the user is asked first, and the peer's SABM stays unanswered
// until a_accept sends the UA.
uint16_t a_access_granted(void *a, void *)
{
    RfcDlc *d = D(a);
    if (d->flags & RFC_DLC_F_ACCESS_OUT) {
        rfcSendCtrlFrame(d->mux, d->dlci, RFC_CTRL_SABM);
        start(d, &d->sabmTimer, on_sabm_timer);
        d->flags = (uint8_t)((d->flags & ~RFC_DLC_F_ACCESS_OUT) | RFC_DLC_F_SABM_SENT);
    } else if (d->flags & RFC_DLC_F_ACCESS_IN) {
        auto *p = static_cast<RfcEstablishInd *>(rfcUpPrim(RFC_ESTABLISH_IND, sizeof(RfcEstablishInd)));
        p->mux = mux_id(d);
        p->channel = d->serverChannel;
        rfcPostUp(d->user, p);
        d->flags = (uint8_t)((d->flags & ~RFC_DLC_F_ACCESS_IN) | RFC_DLC_F_UA_PENDING);
    }
    return none();
}

// An outgoing attempt has sent no SABM yet, so only the user is told. An incoming one has a peer
// waiting on its SABM, which DM answers.
uint16_t a_access_refused(void *a, void *b)
{
    RfcDlc *d = D(a);
    if (d->flags & RFC_DLC_F_ACCESS_OUT) {
        establish_cfm(d, E(b)->reason == ACCESS_RESULT_KEY_MISSING ? RFC_SECURITY_KEY_MISSING : RFC_SECURITY_REFUSED);
    } else {
        rfcSendCtrlFrame(d->mux, d->dlci, RFC_CTRL_DM);
        release_ind(d, RFC_PEER_DISCONNECTED);
    }
    // Ending the DLC comes last in this and the other actions that do so, because the senders
    // above still read the user, channel, DLCI and multiplexer from the record.
    rfcDlcEnd(d);
    return none();
}

uint16_t a_connected(void *a, void *)
{
    RfcDlc *d = D(a);
    rfcTimerStop(&d->sabmTimer);
    // Without a SABM of our own outstanding a UA confirms nothing, so a repeated one does not
    // produce a second confirmation.
    if (!(d->flags & RFC_DLC_F_SABM_SENT))
        return none();
    establish_cfm(d, RFC_SUCCESS);
    d->mux->paramsNegotiated = 1;
    d->flags = (uint8_t)((d->flags & ~RFC_DLC_F_SABM_SENT) | RFC_DLC_F_OPEN);
    // With a PN exchange still open no event is returned here; the action that closes the exchange
    // returns RFC_DLC_EV_PN_DONE instead.
    return (d->flags & FLAGS_PN) ? none() : (uint16_t)RFC_DLC_EV_CONNECTED;
}

uint16_t a_accept(void *a, void *)
{
    RfcDlc *d = D(a);
    rfcSendCtrlFrame(d->mux, d->dlci, RFC_CTRL_UA);
    d->mux->paramsNegotiated = 1;
    d->flags = (uint8_t)((d->flags & ~RFC_DLC_F_UA_PENDING) | RFC_DLC_F_OPEN);
    return none();
}

uint16_t a_refuse(void *a, void *)
{
    RfcDlc *d = D(a);
    rfcSendCtrlFrame(d->mux, d->dlci, RFC_CTRL_DM);
    rfcDlcEnd(d);
    return none();
}

uint16_t a_cancel(void *a, void *)
{
    RfcDlc *d = D(a);
    rfcSendCtrlFrame(d->mux, d->dlci, RFC_CTRL_DM);
    release_ind(d, RFC_SUCCESS);
    rfcDlcEnd(d);
    return none();
}

uint16_t a_send_dm(void *a, void *)
{
    rfcSendCtrlFrame(D(a)->mux, D(a)->dlci, RFC_CTRL_DM);
    return none();
}

uint16_t a_establish_cfm_17(void *a, void *)
{
    establish_cfm(D(a), RFC_DM_RECEIVED);
    rfcDlcEnd(D(a));
    return none();
}

uint16_t a_establish_cfm_18(void *a, void *)
{
    establish_cfm(D(a), RFC_CROSS_CONNECTION);
    return none();
}

uint16_t a_establish_cfm_35(void *a, void *)
{
    establish_cfm(D(a), RFC_RELEASED_WAITING_ACCESS);
    rfcDlcEnd(D(a));
    return none();
}

void release(RfcDlc *d)
{
    // Must come before the start below, since it stops the DISC timer as well. It also keeps an
    // unanswered command from timing out while the DLC waits for the UA.
    stop_timers(d);
    rfcSendDisc(d);
    start(d, &d->discTimer, on_disc_timer);
}

uint16_t a_release(void *a, void *b)
{
    // The event that causes the release may itself be a data request whose chain was never queued.
    // If a_send_data took the chain first, it left the pointer null.
    free_request_data(E(b));
    release(D(a));
    return none();
}

uint16_t a_peer_disc(void *a, void *)
{
    RfcDlc *d = D(a);
    stop_timers(d);
    // What the user hears depends on how far setup got: an unanswered SABM is confirmed as failed,
    // while an incoming DLC still waiting for access is dropped silently, as no RfcEstablishInd
    // has gone up for it.
    if (d->flags & RFC_DLC_F_SABM_SENT)
        establish_cfm(d, RFC_PEER_DISCONNECTED);
    else if (!(d->flags & RFC_DLC_F_ACCESS_IN))
        release_ind(d, RFC_PEER_DISCONNECTED);
    rfcSendCtrlFrame(d->mux, d->dlci, RFC_CTRL_UA);
    rfcDlcEnd(d);
    return none();
}

uint16_t a_mux_down(void *a, void *b)
{
    RfcDlc *d = D(a);
    uint16_t reason = E(b)->reason;
    // A user still waiting for its RfcEstablishCfm gets the reason in that confirmation; otherwise
    // it gets a release indication.
    if (d->flags & (RFC_DLC_F_ACCESS_OUT | RFC_DLC_F_SABM_SENT))
        establish_cfm(d, reason);
    else
        release_ind(d, reason);
    // With outgoing access still pending no SABM has been sent, so there is nothing to disconnect
    // and the DLC ends at once whatever the reason.
    if ((reason == RFC_TIMEOUT || reason == RFC_RELEASED_WAITING_ACCESS) && !(d->flags & RFC_DLC_F_ACCESS_OUT)) {
        // Released rather than ended: the record goes with its multiplexer.
        d->state = RFC_DLC_DISCONNECTING;
        release(d);
        return none();
    }
    stop_timers(d);
    rfcDlcEnd(d);
    return none();
}

uint16_t a_released(void *a, void *)
{
    RfcDlc *d = D(a);
    release_ind(d, RFC_SUCCESS);
    stop_timers(d);
    rfcDlcEnd(d);
    return none();
}

uint16_t a_send_data(void *a, void *b)
{
    RfcDlc *d = D(a);
    auto *req = static_cast<RfcDataReq *>(E(b)->prim);
    auto *data = static_cast<MsgBlock *>(req->data);
    // The chain now belongs to this action. Each path below either frees it or hands it to
    // rfcSendUih, and the null keeps it from being freed with the request.
    req->data = nullptr;
    uint16_t length = msgBlockChainLength(data);
    // The negotiated frame size bounds the information field. Data is not split here, so a longer
    // chain is freed and not sent.
    if (length > d->maxFrame) {
        msgBlockFreeChain(data);
        return none();
    }
    RfcDlc *confirm = req->type == RFC_DATAWRITE_REQ ? d : nullptr;
    // Credits travel in one octet, so a grant of 300 is sent as 255.
    int credits = std::min<uint16_t>(req->credits, 0xFF);
    if (d->creditFlow) {
        if (length == 0) {
            msgBlockFreeChain(data);
            // An empty request still serves to grant credits. That frame goes to the head of the
            // queue, ahead of data already waiting; with no credits either, nothing is sent.
            if (credits)
                rfcSendUih(d, nullptr, credits, confirm, 1);
            return none();
        }
        // Zero becomes -1 so that the frame has no credit octet at all, rather than one that
        // grants nothing.
        rfcSendUih(d, data, credits ? credits : -1, confirm, 0);
        return none();
    }
    // Credits mean nothing without credit flow control. The user is told the reason here, before
    // the returned event starts the DISC.
    if (credits) {
        msgBlockFreeChain(data);
        release_ind(d, RFC_CREDITS_WITHOUT_FLOW);
        return RFC_DLC_EV_RELEASE;
    }
    if (length == 0) {
        msgBlockFreeChain(data);
        return none();
    }
    rfcSendUih(d, data, -1, confirm, 0);
    return none();
}

uint16_t a_data_in(void *a, void *b)
{
    RfcDlc *d = D(a);
    RfcEventArg *e = E(b);
    auto *p = static_cast<RfcDataReadInd *>(rfcUpPrim(RFC_DATAREAD_IND, sizeof(RfcDataReadInd)));
    p->mux = mux_id(d);
    p->channel = d->serverChannel;
    p->credits = d->creditFlow ? e->credits : 0;
    p->length = e->length;
    p->data = e->data;
    // The indication now owns the chain. Left in the context, it would have two owners.
    e->data = nullptr;
    rfcPostUp(d->user, p);
    return none();
}

uint16_t a_send_msc(void *a, void *b)
{
    RfcDlc *d = D(a);
    auto *req = static_cast<RfcControlReq *>(E(b)->prim);
    RfcMsc msc{d->dlci, req->signals, (uint8_t)(req->breakValue != 0), req->breakValue};
    uint8_t buf[RFC_MCC_MAX_FIXED];
    rfcSendMcc(d->mux, buf, rfcMscEncode(buf, 1, &msc));
    start(d, &d->mscTimer, on_msc_timer);
    d->mscCount++;
    return none();
}

uint16_t a_take_msc(void *a, void *b)
{
    RfcDlc *d = D(a);
    RfcMsc msc = E(b)->msc;
    uint8_t signals = msc.signals;
    // Under credit flow control the FC signal has no say: it is removed before it can stop the DLC
    // and is not shown to the user. The response below still echoes the peer's signals unchanged.
    if (d->creditFlow)
        signals &= (uint8_t)~RFC_MODEM_FC;
    uint8_t wasStopped = d->flowStopped;
    d->flowStopped = (signals & RFC_MODEM_FC) ? 1 : 0;
    uint8_t buf[RFC_MCC_MAX_FIXED];
    rfcSendMcc(d->mux, buf, rfcMscEncode(buf, 0, &msc));
    auto *p = static_cast<RfcControlInd *>(rfcUpPrim(RFC_CONTROL_IND, sizeof(RfcControlInd)));
    p->mux = mux_id(d);
    p->channel = d->serverChannel;
    p->signals = signals;
    p->breakValue = msc.hasBreak ? msc.breakValue : 0;
    rfcPostUp(d->user, p);
    // Frames held back by FC have nothing else to set them going, so leaving the stopped state
    // starts the transmitter. Repeated MSC commands without a change do not.
    if (wasStopped && !d->flowStopped)
        rfcTransmitNext(d->mux);
    return none();
}

uint16_t a_msc_answered(void *a, void *)
{
    RfcDlc *d = D(a);
    if (d->mscCount)
        d->mscCount--;
    if (!d->mscCount)
        rfcTimerStop(&d->mscTimer);
    return none();
}

uint16_t a_send_rls(void *a, void *b)
{
    RfcDlc *d = D(a);
    auto *req = static_cast<RfcLineStatusReq *>(E(b)->prim);
    // Bit 0 flags an error and bits 1 to 3 hold its kind: error set with status 5 gives 1 | 10 =
    // 0x0B. a_take_rls splits the octet the same way, and a status above 7 loses its upper bits.
    RfcRls rls{d->dlci, (uint8_t)((req->error ? 1 : 0) | (req->status << 1 & 0x0E))};
    uint8_t buf[RFC_MCC_MAX_FIXED];
    rfcSendMcc(d->mux, buf, rfcRlsEncode(buf, 1, &rls));
    start(d, &d->rlsTimer, on_rls_timer);
    return none();
}

uint16_t a_take_rls(void *a, void *b)
{
    RfcDlc *d = D(a);
    RfcRls rls = E(b)->rls;
    auto *p = static_cast<RfcLineStatusInd *>(rfcUpPrim(RFC_LINESTATUS_IND, sizeof(RfcLineStatusInd)));
    p->mux = mux_id(d);
    p->channel = d->serverChannel;
    p->error = rls.status & 1;
    p->status = (uint8_t)(rls.status >> 1 & 0x07);
    rfcPostUp(d->user, p);
    uint8_t buf[RFC_MCC_MAX_FIXED];
    rfcSendMcc(d->mux, buf, rfcRlsEncode(buf, 0, &rls));
    return none();
}

uint16_t a_response_timeout(void *a, void *b)
{
    // The multiplexer closes with every DLC, this one included.
    RfcEventArg arg{};
    // The DLC may be gone when this returns, so nothing after it touches the record and no further
    // event is returned.
    rfcMuxEvent(D(a)->mux, RFC_MUX_EV_DLC_TIMEOUT, &arg);
    return none();
}

uint16_t a_answer_ua(void *a, void *)
{
    rfcSendCtrlFrame(D(a)->mux, D(a)->dlci, RFC_CTRL_UA);
    return none();
}

uint16_t a_ignore(void *, void *b)
{
    free_request_data(E(b));
    return none();
}

// Indexed by RfcDlcAction. The compiler does not notice two swapped entries, and a missing one
// leaves a null pointer at the end, so enum and array have to be changed together.
const FsmAction kActions[RFC_DLC_ACTION_COUNT] = {
    a_send_pn,          a_take_pn,         a_answer_pn,        a_pn_answered,      a_pn_cfm_current,
    a_pn_rsp_current,   a_send_rpn,        a_take_rpn,         a_answer_rpn,       a_rpn_answered,
    a_ask_access_out,   a_ask_access_in,   a_access_granted,   a_access_refused,   a_connected,
    a_accept,           a_refuse,          a_cancel,           a_send_dm,          a_establish_cfm_17,
    a_establish_cfm_18, a_establish_cfm_35, a_release,         a_peer_disc,        a_mux_down,
    a_released,         a_send_data,       a_data_in,          a_send_msc,         a_take_msc,
    a_msc_answered,     a_send_rls,        a_take_rls,         a_response_timeout, a_answer_ua,
    a_ignore,
};

} // namespace

const FsmDef rfcDlcFsm = {rfcDlcStates, kActions};

// Data a request carries and no action took goes with the request.
void rfcDlcEvent(RfcDlc *dlc, uint16_t event, RfcEventArg *arg) { fsmStep(&rfcDlcFsm, &dlc->state, event, dlc, arg); }
