// Received ACL data: from the device manager's direct call to the link,
// then by CID to signalling, a channel or the connectionless channel.
#include "core/dovra_log.h"
#include "stack/common/le_bytes.h"
#include "stack/l2cap/l2cap_channel.h"
#include "stack/l2cap/l2cap_dm_entry.h"
#include "stack/l2cap/l2cap_link.h"
#include "stack/l2cap/l2cap_signal.h"

namespace {

// The low 12 bits of the word are the connection handle; the boundary and broadcast flags sit
// above them.
constexpr uint16_t HANDLE_MASK = 0x0FFF;
constexpr uint16_t PB_CONTINUATION = 0x1000;
constexpr uint16_t BROADCAST_FIRST = 0x4000;
// The length of a connectionless packet includes the 2-byte PSM, so 3 means at least one byte of
// data.
constexpr uint16_t CONNECTIONLESS_MIN = 3;

} // namespace

void CH_Data_Ind(L2capLink *link, uint16_t handleWord, MsgBlock *chain)
{
    // Counted before any check, so packets dropped further down are included.
    if (l2capPool.hostFlow)
        link->received++;
    // The code below expects a whole L2CAP packet in one chain, so a continuation fragment cannot
    // be used by itself.
    if (handleWord & PB_CONTINUATION) {
        DLOGE("%s error: (hci_flags & HCI_PKT_BOUNDARY_FLAG_CONT) != 0\n", __func__);
        msgBlockFreeChain(chain);
        return;
    }
    L2capLinkPacket pkt{handleWord, chain};
    // With continuations gone, a word below 0x4000 has no broadcast flag: 0x2005 is a
    // point-to-point packet for handle 5, 0x4005 a broadcast.
    uint8_t event = handleWord < BROADCAST_FIRST ? L2CAP_LEV_PACKET : L2CAP_LEV_BROADCAST_PACKET;
    // Zero means the link's state has no row for the event, so the chain is still ours to free.
    if (!l2capLinkEvent(link, event, &pkt))
        msgBlockFreeChain(chain);
}

void l2capAclPacketIn(HciAclDataInd *ind)
{
    L2capLink *link = l2capFindLinkByHandle(ind->handleWord & HANDLE_MASK);
    if (link)
        CH_Data_Ind(link, ind->handleWord, ind->block);
    else
        msgBlockFreeChain(ind->block);
    pfree(ind);
}

void l2capLinkPacketIn(L2capLink *link, MsgBlock *chain)
{
    uint8_t hdr[4];
    uint16_t total = msgBlockChainLength(chain);
    // The header is peeked at and not removed, because signalling receives the packet with it in
    // place.
    if (msgBlockChainPeek(chain, 0, hdr, 4) < 4) {
        msgBlockFreeChain(chain);
        return;
    }
    uint16_t length = get16(hdr);
    uint16_t cid = get16(hdr + 2);
    if (cid == L2CAP_CID_SIGNAL) {
        l2capSignalPacketIn(link, chain);
        return;
    }
    L2capChannel *ch = cid >= L2CAP_CID_DYNAMIC_FIRST ? l2capLinkChannelByLocal(link, cid) : nullptr;
    if (!ch) {
        msgBlockFreeChain(chain);
        return;
    }
    // The header's length must match what arrived exactly: a length of 100 needs a chain of 104
    // bytes, and the channel's MTU must allow it.
    if (length == total - 4 && length <= ch->inMtu) {
        msgBlockChainDiscard(&chain, 4);
        l2capSendDataReadInd(ch->dataQueue, ch->localCid, ch->psm, chain, length, 0);
        l2capPacketDelivered(link);
        return;
    }
    msgBlockFreeChain(chain);
    // A channel without a flush timeout is told of the loss by an indication with no data and a
    // last argument of 1. With a timeout set, the packet disappears silently.
    if (!ch->flushTimeout)
        l2capSendDataReadInd(ch->dataQueue, ch->localCid, ch->psm, nullptr, 0, 1);
}

void l2capLinkConnectionlessIn(L2capLink *link, MsgBlock *chain)
{
    uint8_t hdr[6];
    uint16_t total = msgBlockChainLength(chain);
    if (msgBlockChainPeek(chain, 0, hdr, 6) < 6) {
        msgBlockFreeChain(chain);
        return;
    }
    uint16_t length = get16(hdr);
    uint16_t cid = get16(hdr + 2);
    uint16_t psm = get16(hdr + 4);
    uint16_t queue = l2capPsmQueue(psm);
    // The length counts the PSM but not the 4-byte basic header. For 10 data bytes it is 12 and
    // the chain holds 16, so 12 - 2 equals 16 - 6.
    if (length < CONNECTIONLESS_MIN || length > L2CAP_CONNECTIONLESS_MTU || length - 2 != total - 6 ||
        cid != L2CAP_CID_CONNECTIONLESS || !l2capFindRegistration(psm)) {
        msgBlockFreeChain(chain);
        return;
    }
    msgBlockChainDiscard(&chain, 6);
    l2capSendDataReadInd(queue, L2CAP_CID_CONNECTIONLESS, psm, chain, (uint16_t)(length - 2), 0);
    (void)link;
}
