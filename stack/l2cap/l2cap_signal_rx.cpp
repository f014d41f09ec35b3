// Received signalling packets: the basic header and the signalling MTU are
// checked, then each command is read within its own length and handed to
// its handler.
#include <cstring>

#include "stack/common/le_bytes.h"
#include "stack/l2cap/l2cap_channel.h"
#include "stack/l2cap/l2cap_signal.h"

namespace {

// Copies a received signalling packet into one flat buffer, then walks the commands packed in it
// and calls the handler indexed by each command's code. Requests from the peer become link or
// channel events or are answered directly, while responses are first matched against the link's
// outstanding list, which stops the request's timer. A handler returns how far to advance, or 0 to
// drop the rest of the packet. It can also flag that the link was freed, after which nothing may
// touch the link. Command data points into the flat buffer and is gone once the walk ends.
constexpr uint8_t CODE_COUNT = 12;
// Minimum data length of each command code.
constexpr uint16_t kMinLength[CODE_COUNT] = {0, 2, 4, 8, 4, 6, 4, 4, 0, 0, 2, 4};
const uint8_t kEchoAnswer[4] = {'a', 'c', 'k', '!'};

// One command during its handler call. The data pointer is borrowed from the flat copy owned by
// l2capSignalPacketIn, so a handler that needs the bytes later must have them copied.
struct Command {
    L2capLink *link;
    uint8_t code;
    uint8_t identifier;
    const uint8_t *data;
    uint16_t length;
    bool linkGone; // the handler freed the link
};

// Returns the bytes used (length + 4), or 0 to stop the packet.
typedef uint16_t (*CommandFn)(Command *c);

// The 4 are the command's own header: code, identifier and a two-byte length.
uint16_t used(const Command *c) { return (uint16_t)(c->length + 4); }

uint16_t not_understood(Command *c)
{
    uint8_t none[1] = {0};
    l2capSendReject(c->link, c->identifier, L2CAP_REJECT_NOT_UNDERSTOOD, none, 0);
    // The command is rejected but still counts as consumed, so the commands behind it are handled.
    return used(c);
}

void reject_invalid_cid(L2capLink *link, uint8_t identifier, uint16_t first, uint16_t second)
{
    // The order of the two CIDs is up to the caller: a configuration request gives 0 and the
    // unknown CID, a disconnection request repeats both CIDs as received.
    uint8_t data[4];
    put16(data, first);
    put16(data + 2, second);
    l2capSendReject(link, identifier, L2CAP_REJECT_INVALID_CID, data, 4);
}

uint16_t on_reject(Command *c)
{
    uint16_t reason = get16(c->data);
    // Other reasons leave the request outstanding, and its timer decides what happens to it.
    if (reason != L2CAP_REJECT_INVALID_CID)
        return used(c);
    // Two bytes of reason and two CIDs make 6. The table guarantees only the 2 bytes of reason, so
    // this check must come before the read at offset 4.
    if (c->length != 6)
        return 0;
    uint16_t cid = get16(c->data + 4);
    for (L2capSignal **pp = &c->link->outstanding; *pp; pp = &(*pp)->next) {
        L2capSignal *s = *pp;
        if (s->identifier != c->identifier)
            continue;
        // The identifier fits but the channel does not, so the request and its timer stay as they
        // are.
        if (s->cid != cid)
            break;
        *pp = s->next;
        // The timer callback searches by identifier alone, so one left running could expire a
        // newer request that carries the same identifier.
        if (s->timer)
            sched_cancel_timer(s->timer, nullptr, nullptr);
        l2capSignalFree(s);
        // The channel is looked up by the CID from the packet, as the signal is already freed
        // here.
        if (L2capChannel *ch = l2capLinkChannelByLocal(c->link, cid))
            l2capChannelEvent(ch, L2CAP_CEV_REJECT, nullptr);
        break;
    }
    return used(c);
}

uint16_t on_connect_req(Command *c)
{
    // The data holds the PSM and then the peer's source CID. There is no channel yet, so the event
    // goes to the link's machine.
    L2capPeerConnect req{c->identifier, get16(c->data), get16(c->data + 2)};
    l2capLinkEvent(c->link, L2CAP_LEV_PEER_CONNECT_REQ, &req);
    return used(c);
}

uint16_t on_connect_rsp(Command *c)
{
    // Taking the request also stops its RTX timer. An answer nobody waits for is skipped without
    // an event.
    L2capSignal *s = l2capTakeOutstanding(c->link, L2CAP_CODE_CONNECT_REQ, c->identifier);
    if (!s)
        return used(c);
    L2capConnectRsp rsp{get16(c->data), get16(c->data + 4)};
    L2capChannel *ch = s->cid ? l2capLinkChannelByLocal(c->link, s->cid) : nullptr;
    if (rsp.result == L2CA_RESULT_PENDING) {
        // A pending answer is not the last one, so the request goes back on the list under its
        // identifier, where the final response or the ERTX expiry can find it. It must be relinked
        // before the timer is of use, since the expiry searches this list.
        s->next = c->link->outstanding;
        c->link->outstanding = s;
        l2capSignalStartErtx(c->link, s);
        if (ch)
            l2capChannelEvent(ch, L2CAP_CEV_CONNECT_RSP_PENDING, &rsp);
        return used(c);
    }
    l2capSignalFree(s);
    if (!ch)
        return used(c);
    // Every result but success and pending refuses, with the peer's result.
    l2capChannelEvent(ch, rsp.result == L2CA_RESULT_SUCCESS ? L2CAP_CEV_CONNECT_RSP_OK : L2CAP_CEV_CONNECT_RSP_REFUSED,
                      &rsp);
    return used(c);
}

uint16_t on_config_req(Command *c)
{
    // The options length cannot wrap, because kMinLength has already required 4 bytes for this
    // code.
    L2capPeerConfig req{c->identifier, get16(c->data), get16(c->data + 2), c->data + 4, (uint16_t)(c->length - 4)};
    L2capChannel *ch = l2capLinkChannelByLocal(c->link, req.destinationCid);
    if (!ch) {
        reject_invalid_cid(c->link, c->identifier, 0, req.destinationCid);
        return used(c);
    }
    // Bit 0 of the flags says that more options follow in another request.
    l2capChannelEvent(ch, (req.flags & 1) ? L2CAP_CEV_PEER_CONFIG_MORE : L2CAP_CEV_PEER_CONFIG, &req);
    return used(c);
}

// The outstanding request with the identifier whose channel is `cid`.
L2capSignal *take_for_channel(L2capLink *link, uint8_t code, uint8_t identifier, uint16_t cid)
{
    // The CID is checked before the request is taken, because l2capTakeOutstanding would cancel
    // its timer. An answer naming the wrong channel therefore leaves the request waiting.
    for (L2capSignal *s = link->outstanding; s; s = s->next)
        if (s->code == code && s->identifier == identifier)
            return s->cid == cid ? l2capTakeOutstanding(link, code, identifier) : nullptr;
    return nullptr;
}

uint16_t on_config_rsp(Command *c)
{
    // The source CID in a response is this side's own, so it serves directly as the local lookup
    // key. Options start at offset 6, which is also the minimum length of this code.
    L2capConfigRsp rsp{c->identifier, get16(c->data), get16(c->data + 2), get16(c->data + 4), c->data + 6,
                       (uint16_t)(c->length - 6)};
    L2capSignal *s = take_for_channel(c->link, L2CAP_CODE_CONFIG_REQ, c->identifier, rsp.sourceCid);
    if (!s)
        return used(c);
    l2capSignalFree(s);
    if (L2capChannel *ch = l2capLinkChannelByLocal(c->link, rsp.sourceCid))
        l2capChannelEvent(ch, (rsp.flags & 1) ? L2CAP_CEV_CONFIG_RSP_MORE : L2CAP_CEV_CONFIG_RSP, &rsp);
    return used(c);
}

uint16_t on_disconnect_req(Command *c)
{
    // The destination CID is the local end of the channel and the source CID is the peer's.
    L2capPeerDisconnect req{c->identifier, get16(c->data), get16(c->data + 2)};
    L2capChannel *ch = l2capLinkChannelByLocal(c->link, req.destinationCid);
    if (!ch) {
        reject_invalid_cid(c->link, c->identifier, req.destinationCid, req.sourceCid);
        return used(c);
    }
    // Only the peer end of this channel may close it.
    if (req.sourceCid != ch->remoteCid)
        return used(c);
    l2capChannelEvent(ch, L2CAP_CEV_PEER_DISCONNECT, &req);
    return used(c);
}

uint16_t on_disconnect_rsp(Command *c)
{
    // The response repeats the CIDs in the order of the request, so the local one comes second, at
    // offset 2.
    uint16_t sourceCid = get16(c->data + 2);
    L2capSignal *s = take_for_channel(c->link, L2CAP_CODE_DISCONNECT_REQ, c->identifier, sourceCid);
    if (!s)
        return used(c);
    l2capSignalFree(s);
    if (L2capChannel *ch = l2capLinkChannelByLocal(c->link, sourceCid))
        l2capChannelEvent(ch, L2CAP_CEV_DISCONNECT_RSP, nullptr);
    return used(c);
}

uint16_t on_echo_req(Command *c)
{
    // The answer is the fixed four bytes, whatever data the request carried.
    L2capSignal *sig = l2capSignalNew(L2CAP_CODE_ECHO_RSP, c->identifier, sizeof(kEchoAnswer));
    std::memcpy(sig->packet + 4, kEchoAnswer, sizeof(kEchoAnswer));
    l2capLinkSendSignal(c->link, 0, sig);
    return used(c);
}

// An answered echo or information request may leave the link idle.
uint16_t close_if_idle(Command *c)
{
    // A nonzero result from the close event means that the link is gone. The flag then ends the
    // walk and keeps l2capSignalPacketIn from passing the link to l2capPacketDelivered.
    if (l2capLinkIdle(c->link, nullptr) && l2capLinkEvent(c->link, L2CAP_LEV_CLOSE, nullptr)) {
        c->linkGone = true;
        return 0;
    }
    return used(c);
}

uint16_t on_echo_rsp(Command *c)
{
    L2capSignal *s = l2capTakeOutstanding(c->link, L2CAP_CODE_ECHO_REQ, c->identifier);
    if (!s)
        return used(c);
    // The confirmation copies the data, so it outlives the packet buffer. The requester's queue
    // has to be read before the signal is freed.
    l2capSendPingCfm(s->requester, c->data, c->length, L2CA_RESULT_SUCCESS);
    l2capSignalFree(s);
    return close_if_idle(c);
}

uint16_t on_info_req(Command *c)
{
    uint16_t type = get16(c->data);
    uint8_t value[4] = {0};
    uint16_t n = 0;
    // An unknown type is answered with result 1 and no value, so the response has 4 data bytes:
    // type and result. Extended features are answered with four zero bytes.
    uint16_t result = 0;
    switch (type) {
    case L2CAP_INFO_CONNECTIONLESS_MTU:
        put16(value, L2CAP_CONNECTIONLESS_MTU);
        n = 2;
        break;
    case L2CAP_INFO_EXTENDED_FEATURES:
        n = 4;
        break;
    case L2CAP_INFO_IDENTIFICATION:
        put32(value, L2CAP_INFO_IDENTIFICATION_VALUE);
        n = 4;
        break;
    default:
        result = 1;
        break;
    }
    L2capSignal *sig = l2capSignalNew(L2CAP_CODE_INFO_RSP, c->identifier, (uint16_t)(4 + n));
    put16(sig->packet + 4, type);
    put16(sig->packet + 6, result);
    std::memcpy(sig->packet + 8, value, n);
    l2capLinkSendSignal(c->link, 0, sig);
    return used(c);
}

uint16_t on_info_rsp(Command *c)
{
    L2capSignal *s = l2capTakeOutstanding(c->link, L2CAP_CODE_INFO_REQ, c->identifier);
    if (!s)
        return used(c);
    // Offset 2 holds the result and offset 4 starts the value, which may be empty.
    l2capSendGetInfoCfm(s->requester, get16(c->data + 2), c->data + 4, (uint16_t)(c->length - 4));
    l2capSignalFree(s);
    return close_if_idle(c);
}

// Indexed by command code, in step with kMinLength: a new code needs an entry in both tables and a
// larger CODE_COUNT. Slot 0 also serves the codes beyond the table.
const CommandFn kHandlers[CODE_COUNT] = {
    not_understood, on_reject,      on_connect_req,    on_connect_rsp, on_config_req, on_config_rsp,
    on_disconnect_req, on_disconnect_rsp, on_echo_req, on_echo_rsp,    on_info_req,   on_info_rsp,
};

} // namespace

void l2capSignalPacketIn(L2capLink *link, MsgBlock *chain)
{
    uint16_t total = msgBlockChainLength(chain);
    // An empty chain gives no buffer, and the length test further down keeps the null pointer from
    // being read.
    uint8_t *pkt = total ? static_cast<uint8_t *>(sched_alloc(total)) : nullptr;
    if (total)
        msgBlockChainPeek(chain, 0, pkt, total);
    msgBlockFreeChain(chain);

    bool gone = false;
    bool processed = false;
    // The length field must match exactly what follows the 4-byte basic header, otherwise no
    // command is looked at.
    if (total >= 4 && get16(pkt) == total - 4) {
        uint16_t length = get16(pkt);
        if (length > L2CAP_SIGNAL_MTU) {
            uint8_t mtu[2];
            put16(mtu, L2CAP_SIGNAL_MTU);
            // Identifier 0 is used because the refusal concerns the whole packet and no command
            // has been read.
            l2capSendReject(link, 0, L2CAP_REJECT_MTU_EXCEEDED, mtu, 2);
        } else if (length >= 4) {
            processed = true;
            // Starts behind the basic header. In a packet of 16 bytes, one command with 8 data
            // bytes moves pos from 4 to 16 and ends the loop.
            uint32_t pos = 4;
            while (total - pos >= 4) {
                Command c{link, pkt[pos], pkt[pos + 1], pkt + pos + 4, get16(pkt + pos + 2), false};
                // A command claiming more than is left ends the walk; those before it have already
                // taken effect.
                if (c.length > total - pos - 4)
                    break;
                // Slot 0 has a minimum length of 0, so an unknown code reaches not_understood
                // whatever its length.
                if (c.code >= CODE_COUNT)
                    c.code = 0;
                if (c.length < kMinLength[c.code])
                    break;
                uint16_t n = kHandlers[c.code](&c);
                if (c.linkGone) {
                    gone = true;
                    break;
                }
                if (!n)
                    break;
                pos += n;
            }
        }
    }
    if (pkt)
        pfree(pkt);
    if (processed && !gone)
        l2capPacketDelivered(link);
}
