// L2CAP configuration as the CM carries it out: the own request with the
// channel's MTU, flush timeout and flow specification, the answer to the
// peer's options (collected over continued requests), and the count of the
// two directions that brings a channel up.
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"

#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_scan.h"
#include "stack/l2cap/l2cap_core.h"
#include "stack/l2cap/l2cap_lib.h"

namespace {

constexpr uint8_t OPT_MTU = 1;
constexpr uint8_t OPT_FLUSH = 2;
constexpr uint8_t OPT_FLOW = 3;
// The value alone, without the type and length bytes before it; a flow option thus takes 2 + 22 =
// 24 bytes, exactly the room in CmL2caConfigAnswer::options.
constexpr uint8_t FLOW_LENGTH = 22;
constexpr uint8_t BEST_EFFORT = 1;

enum : uint16_t { RES_OK = 0, RES_UNACCEPTABLE = 1, RES_REJECTED = 2, RES_UNKNOWN = 3 };

// Stores the low byte first and returns the position after it, so that calls can be chained;
// 0x0102 becomes 02 01.
uint8_t *put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}

uint8_t *put32(uint8_t *p, uint32_t v)
{
    return put16(put16(p, (uint16_t)v), (uint16_t)(v >> 16));
}

// Writes from the start of the answer's options and leaves the result to the caller. An MTU of 672
// (0x02A0) becomes 01 02 A0 02.
void mtuOption(CmL2caConfigAnswer *out, uint16_t mtu)
{
    out->options[0] = OPT_MTU;
    out->options[1] = 2;
    put16(out->options + 2, mtu);
    out->length = 4;
}

// The two states in which configuration counts towards bringing a channel up. In the others a
// request of the peer is a reconfiguration, measured against the channel's present outgoing MTU.
bool connecting(const l2CaConnection *s)
{
    return s->state == l2capConnect_s || s->state == l2capConnectAccept_s;
}

// `opts` can point into the caller's stack frame, so the answer goes out with a heap copy of its
// own, which is not freed here. Without options the pointer passed on is null.
void configRes(const L2caConfigInd *ind, uint16_t result, const uint8_t *opts, uint16_t length, uint8_t more)
{
    uint8_t *copy = nullptr;
    if (length) {
        copy = (uint8_t *)sched_alloc(length);
        memcpy(copy, opts, length);
    }
    l2caSendConfigRes(ind->cid, ind->identifier, length, copy, result, more);
}

// Pointer and length are reset together, because a non-zero length is what marks a collection as
// under way.
void dropCollected(l2CaConnection *s)
{
    pfree(s->peerOpts);
    s->peerOpts = nullptr;
    s->peerOptsLength = 0;
}

// Both directions finished: an outgoing channel gets the device's link
// policy (its end follows that write), an incoming one the scan enable.
void directionsCheck(CmData *cm, l2CaConnection *s)
{
    // One count stands for the own request confirmed, the other for the peer's request accepted,
    // and they may come in either order: the first leaves 1 and returns here, the second makes 2
    // and goes on.
    if (cm->l2caVar.configDone < 2)
        return;
    if (s->state == l2capConnect_s) {
        if (cm->l2caVar.cancel)
            l2caSendDisconnectReq(s->cid);
        else
            cmWriteLinkPolicyReqSend(&s->addr, CM_KIND_L2CA);
    } else if (s->state == l2capConnectAccept_s) {
        // The state has to change before the scan enable is asked for, as cmL2caScanEnableDone
        // chooses its continuation by it.
        s->state = l2capConnectAcceptFinal_s;
        cmScanEnableReqSend(CM_KIND_L2CA);
    }
}

} // namespace

void cmL2caConfigAnswer(const uint8_t *opts, uint16_t length, bool connectingNow, uint16_t channelMtu,
                        CmL2caConfigAnswer *out)
{
    *out = CmL2caConfigAnswer{};
    // A malformed option ends the walk with a rejection at once. The other findings are kept until
    // all options are read and then ranked: an unknown option first, a refused flow next, the MTU
    // last.
    int unknown = -1;
    bool flowRefused = false;
    uint16_t pos = 0;
    while (pos < length) {
        // What is left cannot hold a type and a length. Five bytes with a 4-byte MTU option in
        // front leave 1 here and are rejected. The difference never goes negative, since an option
        // longer than the rest is refused below.
        if (length - pos < 2) {
            out->result = RES_REJECTED;
            return;
        }
        uint8_t type = opts[pos];
        uint8_t len = opts[pos + 1];
        pos += 2;
        if (len > length - pos) {
            out->result = RES_REJECTED;
            return;
        }
        const uint8_t *v = opts + pos;
        switch (type) {
        case OPT_MTU:
            if (len < 2) {
                out->result = RES_REJECTED;
                return;
            }
            out->hasMtu = 1;
            out->peerMtu = (uint16_t)(v[0] | v[1] << 8);
            break;
        // The length is checked, but the value is not kept: whatever flush timeout the peer names
        // is accepted.
        case OPT_FLUSH:
            if (len < 2) {
                out->result = RES_REJECTED;
                return;
            }
            break;
        case OPT_FLOW:
            if (len < FLOW_LENGTH) {
                out->result = RES_REJECTED;
                return;
            }
            // The second value byte is the service type. One refused flow option stays refused
            // even if a later one asks for best effort.
            flowRefused |= v[1] != BEST_EFFORT;
            break;
        default:
            // Hinted options too are answered as unknown.
            if (unknown < 0)
                unknown = type;
            break;
        }
        pos += len;
    }
    if (unknown >= 0) {
        out->result = RES_UNKNOWN;
        out->options[0] = (uint8_t)unknown;
        out->length = 1;
        return;
    }
    if (flowRefused) {
        out->result = RES_UNACCEPTABLE;
        uint8_t *p = out->options;
        *p++ = OPT_FLOW;
        *p++ = FLOW_LENGTH;
        *p++ = 0;           // flags
        *p++ = BEST_EFFORT;
        p = put32(p, 0);    // token rate
        p = put32(p, 0);    // token bucket size
        p = put32(p, 0);    // peak bandwidth
        p = put32(p, 0xFFFFFFFFu);
        put32(p, 0xFFFFFFFFu);
        out->length = 2 + FLOW_LENGTH;
        return;
    }
    // An established channel may not have its outgoing MTU reduced. With 672 in use and 500
    // offered, the answer is unacceptable and proposes 672; a request without an MTU passes.
    if (!connectingNow && out->hasMtu && out->peerMtu < channelMtu) {
        out->result = RES_UNACCEPTABLE;
        mtuOption(out, channelMtu);
        return;
    }
    // An acceptance carries an MTU in all cases: the peer's own if given, otherwise the channel's
    // while connecting, or the default where there is none yet.
    out->result = RES_OK;
    if (out->hasMtu)
        mtuOption(out, out->peerMtu);
    else if (connectingNow)
        mtuOption(out, channelMtu ? channelMtu : L2CA_DEFAULT_MTU);
    else
        mtuOption(out, L2CA_DEFAULT_MTU);
}

// The option bits say which values count, though all are passed on. No flow specification, or one
// with service type 0, leaves the flow option out; a flush timeout of 0xFFFF leaves out the flush
// option.
void cmL2caConfigReqSend(const l2CaConnection *s)
{
    uint16_t options = L2CA_OPT_MTU;
    if (s->flow && s->flow->serviceType)
        options |= L2CA_OPT_FLOW;
    if (s->flush != 0xFFFF)
        options |= L2CA_OPT_FLUSH;
    l2caSendConfigReq(s->cid, options, s->mtu, s->flow, s->flush, 0);
}

void cmL2caConfigIndHandler(CmData *cm)
{
    const auto *ind = static_cast<const L2caConfigInd *>(cm->recvMsgP);
    l2CaConnection *s = cmL2caSlotByCid(cm, ind->cid);
    if (!s) {
        l2caSendConfigRes(ind->cid, ind->identifier, 0, nullptr, RES_UNKNOWN, 0);
        return;
    }
    // A continued request can never make the whole larger than one
    // signalling packet; more is refused and the collection dropped.
    uint32_t total = (uint32_t)s->peerOptsLength + ind->optionsLength;
    if ((ind->more || s->peerOptsLength) && total > L2CAP_SIGNAL_MTU) {
        dropCollected(s);
        configRes(ind, RES_REJECTED, nullptr, 0, 0);
        return;
    }
    if (ind->more) {
        // An empty part is still answered but leaves the buffer alone. Otherwise the old bytes are
        // copied before their buffer is freed: 4 held and 6 new ones give 10 bytes, the new ones
        // from offset 4.
        if (ind->optionsLength) {
            auto *grown = (uint8_t *)sched_alloc(total);
            if (s->peerOptsLength)
                memcpy(grown, s->peerOpts, s->peerOptsLength);
            memcpy(grown + s->peerOptsLength, ind->options, ind->optionsLength);
            pfree(s->peerOpts);
            s->peerOpts = grown;
            s->peerOptsLength = (uint16_t)total;
        }
        // The peer sends the next part once this one is answered.
        configRes(ind, RES_OK, nullptr, 0, 1);
        return;
    }
    const uint8_t *opts = ind->options;
    uint16_t length = ind->optionsLength;
    uint8_t *whole = nullptr;
    // The parts are joined before parsing, so an option split between two requests is read whole.
    if (s->peerOptsLength) {
        whole = (uint8_t *)sched_alloc(total ? total : 1);
        memcpy(whole, s->peerOpts, s->peerOptsLength);
        if (ind->optionsLength)
            memcpy(whole + s->peerOptsLength, ind->options, ind->optionsLength);
        opts = whole;
        length = (uint16_t)total;
    }
    bool now = connecting(s);
    CmL2caConfigAnswer a;
    cmL2caConfigAnswer(opts, length, now, s->outMtu, &a);
    pfree(whole);
    dropCollected(s);
    // An accepted reconfiguration of a channel already up does not change outMtu.
    if (a.result == RES_OK && now && a.hasMtu)
        s->outMtu = a.peerMtu;
    configRes(ind, a.result, a.options, a.length, 0);
    // The peer's direction counts once per connect. Without peerUncounted, a second accepted
    // request would bring configDone to 2 while the own request is still unconfirmed.
    if (a.result != RES_OK || !now || s != cm->l2caVar.connectPtr || !cm->l2caVar.peerUncounted)
        return;
    cm->l2caVar.peerUncounted = 0;
    cm->l2caVar.configDone++;
    directionsCheck(cm, s);
}

void cmL2caConfigCfmHandler(CmData *cm)
{
    const auto *c = static_cast<const L2caConfigCfm *>(cm->recvMsgP);
    l2CaConnection *s = cmL2caSlotByCid(cm, c->cid);
    if (!s || c->more)
        return;
    // A refused own request is not tried again with other values; the channel is disconnected
    // instead.
    if (c->result != 0) {
        l2caSendDisconnectReq(s->cid);
        return;
    }
    // A confirm for an established channel must not add to the count of another channel's connect
    // running at the same time.
    if (!connecting(s) || s != cm->l2caVar.connectPtr)
        return;
    cm->l2caVar.configDone++;
    directionsCheck(cm, s);
}
