/*
 * Negotiates the L2CAP settings of a multiplexer's channel and answers requests to change them
 * once it is open. The initiator sends its own request when the channel comes up; the responder
 * sends one only after its user has accepted the peer's values. ourConfigDone and peerConfigDone
 * record the two directions, and the action that completes the second returns the event that moves
 * the machine on. frameLimit holds what the peer permits, and maxFrame is cut to fit it.
 */
#include "stack/rfcomm/rfc_mux_config.h"

#include <algorithm>

#include "stack/l2cap/l2cap_lib.h"
#include "stack/l2cap/l2cap_options.h"
#include "stack/rfcomm/rfc_core.h"
#include "stack/rfcomm/rfc_mux_table.h"

namespace {

constexpr uint16_t L2CAP_DEFAULT_MTU = 672;
constexpr uint16_t RFC_HEADER_ROOM = 5;

RfcMux *M(void *a) { return static_cast<RfcMux *>(a); }
RfcEventArg *E(void *a) { return static_cast<RfcEventArg *>(a); }

// The options go out in an allocated copy because buf ends with this call. If there is nothing to
// write, n is 0 and the pointer stays null.
void config_res(const RfcMux *mux, uint16_t identifier, uint16_t result, uint16_t flags, uint16_t mtu,
                const L2capFlowSpec *flow)
{
    uint8_t buf[L2CAP_OPTIONS_MAX];
    uint16_t n = l2caWriteConfigOptions(buf, flags, mtu, flow, 0);
    uint8_t *options = nullptr;
    if (n) {
        options = static_cast<uint8_t *>(sched_alloc(n));
        std::copy(buf, buf + n, options);
    }
    l2caSendConfigRes(mux->cid, identifier, n, options, result, 0);
}

// Gives no event until both directions are settled, in whichever order they finish. The initiator
// then sends SABM, while the responder waits for it.
uint16_t both_done(const RfcMux *mux)
{
    if (!mux->ourConfigDone || !mux->peerConfigDone)
        return FSM_EVENT_NONE;
    return mux->initiator ? RFC_MUX_EV_CONFIGURED_INITIATOR : RFC_MUX_EV_CONFIGURED_RESPONDER;
}

// Can only lower maxFrame: with 127 stored, a limit of 100 gives 100 and a limit of 667 leaves
// 127.
void cut_frame(RfcMux *mux, uint16_t limit) { mux->maxFrame = std::min(mux->maxFrame, limit); }

} // namespace

void rfcFlowSpecOf(uint8_t baud, L2capFlowSpec *out)
{
    *out = {1, rfcBaudTokenRate(baud), 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
}

void rfcMuxConfigReq(const RfcMux *mux, uint16_t mtu)
{
    L2capFlowSpec flow{};
    uint16_t flags = L2CA_OPT_MTU;
    if (mux->baud != RFC_BAUD_NONE) {
        rfcFlowSpecOf(mux->baud, &flow);
        flags |= L2CA_OPT_FLOW;
    }
    l2caSendConfigReq(mux->cid, flags, mtu, &flow, 0, 0);
}

uint16_t rfcMuxA_l2capUp(void *a, void *b)
{
    RfcMux *mux = M(a);
    auto *cfm = static_cast<L2caConnectCfm *>(E(b)->prim);
    mux->cid = cfm->cid;
    mux->ourConfigDone = mux->peerConfigDone = 0;
    rfcMuxConfigReq(mux, (uint16_t)(mux->maxFrame + RFC_HEADER_ROOM));
    return FSM_EVENT_NONE;
}

uint16_t rfcMuxA_configInd(void *a, void *b)
{
    RfcMux *mux = M(a);
    auto *ind = static_cast<L2caConfigInd *>(E(b)->prim);
    // A repeated request has the identifier already stored and is dropped, so the responder's user
    // is not asked twice. Identifier 0 never counts as a repeat.
    if (ind->identifier != 0 && ind->identifier == mux->l2capIdent)
        return FSM_EVENT_NONE;
    mux->l2capIdent = ind->identifier;
    if (ind->more) {
        config_res(mux, ind->identifier, 0, L2CA_OPT_MTU, (uint16_t)(mux->frameLimit + RFC_HEADER_ROOM), nullptr);
        return FSM_EVENT_NONE;
    }
    uint16_t flags = 0, mtu = 0, flush = 0;
    L2capFlowSpec flow{};
    l2caParseConfigOptions(ind->options, ind->optionsLength, &flags, &mtu, &flow, &flush);
    // Reset first, so that a request without an MTU option gets the default and not the limit of
    // an earlier request.
    mux->frameLimit = RFC_DEFAULT_FRAME_LIMIT;
    int unacceptable = 0;
    uint16_t answerMtu = 0;
    if (flags & L2CA_OPT_MTU) {
        if (mtu < RFC_L2CAP_MIN_MTU) {
            // Below the smallest MTU L2CAP allows: refused with that MTU,
            // and no frame limit is taken from it.
            unacceptable = 1;
            answerMtu = RFC_L2CAP_MIN_MTU;
        } else {
            // An MTU of 672 gives a frame limit of 667.
            mux->frameLimit = (uint16_t)(mtu - RFC_HEADER_ROOM);
        }
    }
    if (flags & L2CA_OPT_FLOW) {
        mux->peerBaud = rfcBaudIndexOfRate(flow.tokenRate);
        if (flow.serviceType != 1)
            unacceptable = 1;
    }
    int offerOurs = 0;
    // A responder whose own side is not configured yet leaves a differing rate to its user.
    // Otherwise our rate goes back in a refusal: with index 3 here and 2 from the peer, the answer
    // carries token rate 1200.
    if (mux->baud != RFC_BAUD_NONE && mux->baud != mux->peerBaud && (mux->initiator || mux->ourConfigDone)) {
        offerOurs = 1;
        unacceptable = 1;
    }
    if (!mux->initiator && !unacceptable) {
        // The responder's user decides on the peer's parameters first.
        auto *p = static_cast<RfcStartInd *>(rfcUpPrim(RFC_START_IND, sizeof(RfcStartInd)));
        deviceAddrCopy(&p->addr, &mux->addr);
        p->mux = mux->id;
        p->params = {mux->peerBaud, 0, mux->frameLimit};
        // The peer's request stays unanswered until rfcMuxA_startAnswerConfig replies with the
        // identifier saved in l2capIdent.
        rfcPostUp(mux->user, p);
        return FSM_EVENT_NONE;
    }
    L2capFlowSpec ours{};
    uint16_t resFlags = L2CA_OPT_MTU;
    if (offerOurs) {
        rfcFlowSpecOf(mux->baud, &ours);
        resFlags |= L2CA_OPT_FLOW;
    }
    if (!answerMtu)
        answerMtu = (uint16_t)(mux->frameLimit + RFC_HEADER_ROOM);
    // A refusal leaves this clear, so the machine stays in configuration until the peer sends an
    // acceptable request.
    if (!unacceptable)
        mux->peerConfigDone = 1;
    config_res(mux, ind->identifier, unacceptable ? 1 : 0, resFlags, answerMtu, &ours);
    cut_frame(mux, mux->frameLimit);
    return both_done(mux);
}

uint16_t rfcMuxA_startAnswerConfig(void *a, void *b)
{
    RfcMux *mux = M(a);
    auto *res = static_cast<RfcStartRes *>(E(b)->prim);
    if (!res->accept) {
        L2capFlowSpec flow{};
        uint16_t flags = 0;
        if (res->params.baud != RFC_BAUD_NONE) {
            rfcFlowSpecOf(res->params.baud, &flow);
            flags = L2CA_OPT_FLOW;
        }
        config_res(mux, mux->l2capIdent, 1, flags, 0, &flow);
        return FSM_EVENT_NONE;
    }
    // Checked before anything in the multiplexer changes. The user may shrink the frame but not
    // exceed the peer's limit, and must keep the peer's rate.
    if (res->params.maxFrame < RFC_MIN_FRAME || res->params.maxFrame > mux->frameLimit ||
        res->params.baud != mux->peerBaud) {
        rfcCloseIndSend(mux, RFC_INVALID_PARAMETERS);
        return RFC_MUX_EV_CLOSE;
    }
    if (res->queue != QUEUE_ID_NONE)
        mux->user = res->queue;
    mux->baud = res->params.baud;
    mux->maxFrame = res->params.maxFrame;
    // The MTU is named only if the user chose a smaller frame: with a limit of 667, a frame of 127
    // is answered with 132.
    if (mux->maxFrame != mux->frameLimit)
        config_res(mux, mux->l2capIdent, 0, L2CA_OPT_MTU, (uint16_t)(mux->maxFrame + RFC_HEADER_ROOM), nullptr);
    else
        config_res(mux, mux->l2capIdent, 0, 0, 0, nullptr);
    mux->peerConfigDone = 1;
    // A small frame can need less than L2CAP's minimum MTU, so the request is raised to that
    // minimum; maxFrame keeps the user's value.
    uint16_t mtu = std::max<uint16_t>((uint16_t)(mux->maxFrame + RFC_HEADER_ROOM), RFC_L2CAP_MIN_MTU);
    rfcMuxConfigReq(mux, mtu);
    cut_frame(mux, (uint16_t)(mtu - RFC_HEADER_ROOM));
    return both_done(mux);
}

uint16_t rfcMuxA_configCfm(void *a, void *b)
{
    RfcMux *mux = M(a);
    auto *cfm = static_cast<L2caConfigCfm *>(E(b)->prim);
    mux->ourConfigDone = 1;
    // An MTU of 5 would give a frame size of 0 and a smaller one would wrap around, so such values
    // leave maxFrame alone.
    if ((cfm->options & L2CA_OPT_MTU) && cfm->inMtu > RFC_HEADER_ROOM)
        cut_frame(mux, (uint16_t)(cfm->inMtu - RFC_HEADER_ROOM));
    return both_done(mux);
}

uint16_t rfcMuxA_configFailed(void *a, void *b)
{
    RfcMux *mux = M(a);
    auto *cfm = static_cast<L2caConfigCfm *>(E(b)->prim);
    uint8_t result = (uint8_t)rfcL2capConfigResult(cfm->result);
    if (mux->initiator)
        rfcStartCfmSend(mux->user, &mux->addr, mux->id, result, nullptr);
    else
        rfcStartCompleteIndSend(mux->user, mux->id, result, nullptr);
    return RFC_MUX_EV_CLOSE;
}

// An open multiplexer keeps its frame size. A missing MTU option counts as 672, so with a
// frameLimit of 667 such a request is accepted, while one for 500 is refused with 672 as the
// counteroffer.
uint16_t rfcMuxA_reconfig(void *a, void *b)
{
    RfcMux *mux = M(a);
    auto *ind = static_cast<L2caConfigInd *>(E(b)->prim);
    uint16_t flags = 0, mtu = L2CAP_DEFAULT_MTU, flush = 0;
    L2capFlowSpec flow{};
    l2caParseConfigOptions(ind->options, ind->optionsLength, &flags, &mtu, &flow, &flush);
    uint16_t ours = (uint16_t)(mux->frameLimit + RFC_HEADER_ROOM);
    if (mtu == ours) {
        config_res(mux, ind->identifier, 0, 0, 0, nullptr);
        l2caSendConfigReq(mux->cid, 0, 0, nullptr, 0, 0);
        return FSM_EVENT_NONE;
    }
    L2capFlowSpec spec{};
    uint16_t resFlags = L2CA_OPT_MTU;
    if (mux->baud != RFC_BAUD_NONE) {
        rfcFlowSpecOf(mux->baud, &spec);
        resFlags |= L2CA_OPT_FLOW;
    }
    config_res(mux, ind->identifier, 1, resFlags, ours, &spec);
    return FSM_EVENT_NONE;
}
