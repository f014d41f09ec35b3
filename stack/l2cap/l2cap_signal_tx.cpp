// Building the signalling commands, and the retransmission timers of the
// requests waiting for their answers.
#include <cstring>

#include "stack/common/le_bytes.h"
#include "stack/l2cap/l2cap_channel.h"
#include "stack/l2cap/l2cap_options.h"
#include "stack/l2cap/l2cap_signal.h"

namespace {

// Builds each signalling command in a freshly allocated signal, whose data starts behind the
// 4-byte command header, and hands it to l2capLinkSendSignal. Requests waiting for an answer sit
// on the link's outstanding list, each with a timer that knows only the link and the identifier.
// An answer removes the request through l2capTakeOutstanding; an expiry removes it through expire,
// which sends it again once or gives up and tells the channel or the requester.
uint8_t *data_of(L2capSignal *sig) { return sig->packet + 4; }

// Unlinks the request first, then either sends it again or frees it. The retry field works as a
// one-time allowance: a nonzero value is cleared and buys one more sending, and the next expiry
// finds 0 and gives up. RTX and ERTX have separate allowances.
void expire(L2capLink *link, uint8_t identifier, bool extended)
{
    L2capSignal *sig = nullptr;
    for (L2capSignal **pp = &link->outstanding; *pp; pp = &(*pp)->next) {
        if ((*pp)->identifier == identifier) {
            sig = *pp;
            *pp = sig->next;
            sig->next = nullptr;
            break;
        }
    }
    if (!sig)
        return;
    // This timer has already fired. With the old id left in place, l2capSignalStartRtx would try
    // to cancel it on the next sending.
    sig->timer = TIMER_ID_NONE;
    uint8_t *retries = extended ? &sig->ertxLeft : &sig->rtxLeft;
    L2capChannel *ch = sig->cid ? l2capLinkChannelByLocal(link, sig->cid) : nullptr;

    if (sig->code == L2CAP_CODE_ECHO_REQ) {
        if (*retries) {
            *retries = 0;
            // An echo belongs to no channel, so the indication goes to the queue that asked for
            // it, with CID 0.
            l2capSendTimeoutInd(sig->requester, 0);
            l2capLinkSendSignal(link, 0, sig);
            return;
        }
        l2capSendPingCfm(sig->requester, nullptr, 0, L2CA_RESULT_NO_ANSWER);
    } else if (sig->code != L2CAP_CODE_INFO_REQ && ch) {
        if (*retries) {
            *retries = 0;
            l2capSendTimeoutInd(ch->owner, ch->localCid);
            l2capLinkSendSignal(link, sig->cid, sig);
            return;
        }
        // The signal is freed before the event, and ch is not used after it. The idle test below
        // is skipped, as the channel's machine takes over from here.
        l2capSignalFree(sig);
        l2capChannelEvent(ch, L2CAP_CEV_NO_ANSWER, nullptr);
        return;
    }
    // Reached by an echo that stays unanswered, an information request, or a request whose channel
    // no longer exists. Dropping it may have removed the last thing that kept the link busy.
    l2capSignalFree(sig);
    if (l2capLinkIdle(link, nullptr))
        l2capLinkEvent(link, L2CAP_LEV_CLOSE, nullptr);
}

void rtx_expired(uint16_t identifier, void *ptr) { expire(static_cast<L2capLink *>(ptr), (uint8_t)identifier, false); }
void ertx_expired(uint16_t identifier, void *ptr) { expire(static_cast<L2capLink *>(ptr), (uint8_t)identifier, true); }

// Slots of 0.625 ms for a flush timeout given in milliseconds.
uint16_t flush_slots(uint16_t ms)
{
    // 0xFFFF stands for no flush timeout, which is 0 in slots.
    if (ms == 0xFFFF)
        return 0;
    // Longer times are capped at 2047 slots. Just below the limit, 1278 ms gives 2044.
    if (ms >= 1279)
        return 2047;
    // One millisecond is 8/5 of a slot, so 100 ms becomes 160 slots.
    return (uint16_t)((uint32_t)ms * 8 / 5);
}

} // namespace

void l2capSignalStartRtx(L2capLink *link, L2capSignal *sig)
{
    if (sig->timer)
        sched_cancel_timer(sig->timer, nullptr, nullptr);
    // The allowance tells the sendings apart: still there means the first time, used up means the
    // retry. The callback gets the identifier instead of the signal, so an expiry for a request
    // already gone finds nothing.
    sig->timer = sched_add_timer(sig->rtxLeft ? L2CAP_RTX_FIRST_US : L2CAP_RTX_RETRY_US, rtx_expired,
                                 sig->identifier, link);
}

void l2capSignalStartErtx(L2capLink *link, L2capSignal *sig)
{
    // Nothing is cancelled here: the signal must come without a running timer, as it does from
    // l2capTakeOutstanding.
    sig->timer = sched_add_timer(L2CAP_ERTX_US, ertx_expired, sig->identifier, link);
}

// Ownership passes to the caller, who frees the signal or links it again. The link pointer and
// timer id are cleared for either use.
L2capSignal *l2capTakeOutstanding(L2capLink *link, uint8_t code, uint8_t identifier)
{
    for (L2capSignal **pp = &link->outstanding; *pp; pp = &(*pp)->next) {
        L2capSignal *s = *pp;
        if (s->code == code && s->identifier == identifier) {
            *pp = s->next;
            s->next = nullptr;
            if (s->timer)
                sched_cancel_timer(s->timer, nullptr, nullptr);
            s->timer = TIMER_ID_NONE;
            return s;
        }
    }
    return nullptr;
}

uint16_t l2capFlushSlots(uint16_t ms) { return flush_slots(ms); }

void l2capSendConnectReqSignal(L2capChannel *ch)
{
    L2capSignal *sig = l2capSignalNew(L2CAP_CODE_CONNECT_REQ, 0, 4);
    put16(data_of(sig), ch->remotePsm);
    // The local CID is sent as the source CID, by which the peer will address this channel.
    put16(data_of(sig) + 2, ch->localCid);
    l2capLinkSendSignal(ch->link, ch->localCid, sig);
}

void l2capSendConnectRsp(L2capLink *link, uint16_t cid, uint8_t identifier, uint16_t destinationCid,
                         uint16_t sourceCid, uint16_t result, uint16_t status)
{
    L2capSignal *sig = l2capSignalNew(L2CAP_CODE_CONNECT_RSP, identifier, 8);
    put16(data_of(sig), destinationCid);
    put16(data_of(sig) + 2, sourceCid);
    put16(data_of(sig) + 4, result);
    put16(data_of(sig) + 6, status);
    l2capLinkSendSignal(link, cid, sig);
}

void l2capSendConfigReqSignal(L2capChannel *ch, const L2caConfigReq *req)
{
    // The options are written to the stack first, because their length decides how large the
    // signal must be.
    uint8_t options[L2CAP_OPTIONS_MAX];
    uint16_t n = l2caWriteConfigOptions(options, req->options, req->mtu, &req->flow, req->flushTimeout);
    L2capSignal *sig = l2capSignalNew(L2CAP_CODE_CONFIG_REQ, 0, (uint16_t)(4 + n));
    put16(data_of(sig), ch->remoteCid);
    // Bit 0 is the continuation flag, the same bit that on_config_req tests on the receiving side.
    put16(data_of(sig) + 2, req->more ? 1 : 0);
    std::memcpy(data_of(sig) + 4, options, n);
    l2capLinkSendSignal(ch->link, ch->localCid, sig);
}

void l2capSendConfigRsp(L2capChannel *ch, uint8_t identifier, uint16_t flags, uint16_t result, const uint8_t *options,
                        uint16_t length)
{
    L2capSignal *sig = l2capSignalNew(L2CAP_CODE_CONFIG_RSP, identifier, (uint16_t)(6 + length));
    // The response names the channel by the receiver's own CID, hence the remote one here.
    put16(data_of(sig), ch->remoteCid);
    put16(data_of(sig) + 2, flags);
    put16(data_of(sig) + 4, result);
    if (length)
        std::memcpy(data_of(sig) + 6, options, length);
    l2capLinkSendSignal(ch->link, ch->localCid, sig);
}

void l2capSendDisconnectReqSignal(L2capChannel *ch)
{
    L2capSignal *sig = l2capSignalNew(L2CAP_CODE_DISCONNECT_REQ, 0, 4);
    put16(data_of(sig), ch->remoteCid);
    put16(data_of(sig) + 2, ch->localCid);
    l2capLinkSendSignal(ch->link, ch->localCid, sig);
}

void l2capSendDisconnectRsp(L2capChannel *ch, uint8_t identifier)
{
    L2capSignal *sig = l2capSignalNew(L2CAP_CODE_DISCONNECT_RSP, identifier, 4);
    // Repeats the request's order as the peer sent it: its destination is the local CID, its
    // source the remote one.
    put16(data_of(sig), ch->localCid);
    put16(data_of(sig) + 2, ch->remoteCid);
    l2capLinkSendSignal(ch->link, ch->localCid, sig);
}

void l2capSendReject(L2capLink *link, uint8_t identifier, uint16_t reason, const uint8_t *data, uint16_t length)
{
    L2capSignal *sig = l2capSignalNew(L2CAP_CODE_REJECT, identifier, (uint16_t)(2 + length));
    put16(data_of(sig), reason);
    // With no extra data the command carries only the reason, and the data pointer is not read.
    if (length)
        std::memcpy(data_of(sig) + 2, data, length);
    l2capLinkSendSignal(link, 0, sig);
}
