// Builders of L2CAP's upstream primitives: each allocates, fills and posts
// straight to its destination (freed when the destination is unregistered).
#include <cstring>

#include "stack/common/msg_block.h"
#include "stack/l2cap/l2cap_core.h"

namespace {

// Turns results and events of the L2CAP machines into primitives for the layers above. Most
// builders allocate a primitive, copy what they need from the channel or the arguments, and pass
// it to l2capPostUp, which writes the queue into it and either posts or frees it. Variable data is
// copied, except for received data, whose block chain moves into the primitive. Builders with
// attached data check the queue themselves where l2capPostUp would free only the outer block.
uint8_t *copy_or_null(const uint8_t *data, uint16_t length)
{
    return data && length ? static_cast<uint8_t *>(memDup(data, length)) : nullptr;
}

// Slots of 0.625 ms to milliseconds; none is reported as 0xFFFF.
uint16_t flush_ms(uint16_t slots) { return slots ? (uint16_t)((uint32_t)slots * 5 / 8) : 0xFFFF; }

} // namespace

void l2capPostUp(uint16_t queue, void *prim)
{
    // Takes ownership in both cases. Only the primitive itself is freed here, so attached data has
    // to be dealt with by the caller beforehand.
    if (queue == QUEUE_ID_NONE) {
        pfree(prim);
        return;
    }
    // The second 16-bit word, right behind the type, is the queue field. A primitive laid out
    // differently would have another field overwritten.
    static_cast<uint16_t *>(prim)[1] = queue;
    sched_post_message(queue, CLASS_L2CAP, prim);
}

void l2capSendRegisterCfm(uint16_t queue, uint16_t psm)
{
    auto *p = primNew<L2caRegisterCfm>(L2CA_REGISTER_CFM);
    p->psm = psm;
    l2capPostUp(queue, p);
}

void l2capSendConnectInd(L2capChannel *ch, uint16_t identifier)
{
    auto *p = primNew<L2caConnectInd>(L2CA_CONNECT_IND);
    p->identifier = identifier;
    // Reads the address through the channel, so the channel must still be attached to its link.
    deviceAddrCopy(&p->addr, &ch->link->addr);
    p->cid = ch->localCid;
    p->psm = ch->psm;
    l2capPostUp(ch->owner, p);
}

// Takes the queue and address instead of a channel, since a refusal such as the one in
// on_connect_req comes before any channel exists.
void l2capSendConnectCfm(uint16_t queue, const BdAddr *addr, uint16_t cid, uint16_t psm, uint16_t result)
{
    auto *p = primNew<L2caConnectCfm>(L2CA_CONNECT_CFM);
    deviceAddrCopy(&p->addr, addr);
    p->cid = cid;
    p->psm = psm;
    p->result = result;
    l2capPostUp(queue, p);
}

void l2capSendConfigInd(L2capChannel *ch, uint8_t identifier, const uint8_t *options, uint16_t length, uint8_t more)
{
    auto *p = primNew<L2caConfigInd>(L2CA_CONFIG_IND);
    p->cid = ch->localCid;
    p->identifier = identifier;
    p->optionsLength = length;
    // The options may point into a received packet that is freed after the handler returns, so the
    // receiver gets its own copy, or null when there are none.
    p->options = copy_or_null(options, length);
    p->more = more;
    l2capPostUp(ch->owner, p);
}

void l2capSendConfigCfm(L2capChannel *ch, uint16_t result, uint16_t flags, uint8_t more)
{
    auto *p = primNew<L2caConfigCfm>(L2CA_CONFIG_CFM);
    p->cid = ch->localCid;
    p->result = result;
    // The response flags travel in the field called options.
    p->options = flags;
    p->inMtu = ch->inMtu;
    // A channel without a flow specification reports fixed default values, so the receiver finds
    // the structure filled either way.
    if (ch->flow)
        p->flow = *ch->flow;
    else
        p->flow = {1, 0, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
    // Slots are turned back into milliseconds: 160 slots give 100 ms, and 0 becomes 0xFFFF, the
    // mark for no timeout.
    p->flushTimeout = flush_ms(ch->flushTimeout);
    p->more = more;
    l2capPostUp(ch->owner, p);
}

void l2capSendDataWriteCfm(uint16_t queue, uint16_t cid, uint16_t length, uint16_t result)
{
    auto *p = primNew<L2caDataWriteCfm>(L2CA_DATAWRITE_CFM);
    p->cid = cid;
    p->length = length;
    p->result = result;
    l2capPostUp(queue, p);
}

void l2capSendDataReadInd(uint16_t queue, uint16_t cid, uint16_t psm, MsgBlock *data, uint16_t length, uint16_t dropped)
{
    // The whole chain has to be freed here, because l2capPostUp would release the primitive and
    // leak the data.
    if (queue == QUEUE_ID_NONE) {
        msgBlockFreeChain(data);
        return;
    }
    auto *p = primNew<L2caDataReadInd>(L2CA_DATAREAD_IND);
    p->cid = cid;
    p->psm = psm;
    p->length = length;
    // The chain is handed over without copying and belongs to the receiver once posted; the caller
    // must not use it again.
    p->data = data;
    p->dropped = dropped;
    l2capPostUp(queue, p);
}

void l2capSendDisconnectInd(L2capChannel *ch, uint16_t identifier)
{
    auto *p = primNew<L2caDisconnectInd>(L2CA_DISCONNECT_IND);
    p->identifier = identifier;
    p->cid = ch->localCid;
    l2capPostUp(ch->owner, p);
}

void l2capSendDisconnectCfm(L2capChannel *ch, uint16_t result)
{
    auto *p = primNew<L2caDisconnectCfm>(L2CA_DISCONNECT_CFM);
    p->cid = ch->localCid;
    p->result = result;
    l2capPostUp(ch->owner, p);
}

void l2capSendTimeoutInd(uint16_t queue, uint16_t cid)
{
    // A retried echo request comes with CID 0, a channel's request with the channel's local CID.
    auto *p = primNew<L2caTimeoutInd>(L2CA_TIMEOUT_IND);
    p->cid = cid;
    l2capPostUp(queue, p);
}

void l2capSendPingCfm(uint16_t queue, const uint8_t *data, uint16_t length, uint16_t result)
{
    // Returns before the data is copied, since l2capPostUp would free the primitive but not the
    // copy.
    if (queue == QUEUE_ID_NONE)
        return;
    auto *p = primNew<L2caPingCfm>(L2CA_PING_CFM);
    p->data = copy_or_null(data, length);
    // The length follows the copied data, so a null pointer comes with length 0.
    p->length = p->data ? length : 0;
    p->result = result;
    l2capPostUp(queue, p);
}

void l2capSendGetInfoCfm(uint16_t queue, uint16_t result, const uint8_t *data, uint16_t length)
{
    // Same reason as for the ping confirmation: the copied value would be left behind.
    if (queue == QUEUE_ID_NONE)
        return;
    auto *p = primNew<L2caGetInfoCfm>(L2CA_GETINFO_CFM);
    p->result = result;
    p->data = copy_or_null(data, length);
    p->length = p->data ? length : 0;
    l2capPostUp(queue, p);
}

void l2capSendGroupOpenCfm(uint16_t queue, uint16_t cid, uint16_t psm, uint16_t result)
{
    auto *p = primNew<L2caGroupOpenCfm>(L2CA_GROUP_OPEN_CFM);
    p->cid = cid;
    p->psm = psm;
    p->result = result;
    l2capPostUp(queue, p);
}

void l2capSendGroupCloseCfm(uint16_t queue, uint16_t psm, uint16_t result)
{
    auto *p = primNew<L2caGroupCloseCfm>(L2CA_GROUP_CLOSE_CFM);
    p->psm = psm;
    p->result = result;
    l2capPostUp(queue, p);
}

void l2capSendPsmFlagCfm(uint16_t queue, uint16_t result)
{
    auto *p = primNew<L2caPsmFlagCfm>(L2CA_PSM_FLAG_CFM);
    p->result = result;
    l2capPostUp(queue, p);
}

void l2capSendRouteDataCfm(uint16_t queue, uint16_t cid, uint16_t mtu, uint16_t result)
{
    auto *p = primNew<L2caRouteDataCfm>(L2CA_ROUTE_DATA_CFM);
    p->cid = cid;
    // on_route_data passes the channel's outgoing MTU on success and 0 with result 1.
    p->mtu = mtu;
    p->result = result;
    l2capPostUp(queue, p);
}

// These two have no QueueId field: posted as they are.
void l2capSendRestoreDataCfm(uint16_t queue, uint16_t cid, uint16_t result)
{
    // Posting directly skips the check in l2capPostUp, so it is made here, before anything is
    // allocated.
    if (queue == QUEUE_ID_NONE)
        return;
    auto *p = primNew<L2caRestoreDataCfm>(L2CA_RESTORE_DATA_CFM);
    p->cid = cid;
    p->result = result;
    sched_post_message(queue, CLASS_L2CAP, p);
}

void l2capSendChannelGoneInd(uint16_t queue, uint16_t cid)
{
    // The same check as above, needed because this one is also posted without l2capPostUp.
    if (queue == QUEUE_ID_NONE)
        return;
    auto *p = primNew<L2caChannelGoneInd>(L2CA_CHANNEL_GONE_IND);
    p->cid = cid;
    sched_post_message(queue, CLASS_L2CAP, p);
}
