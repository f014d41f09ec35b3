// Link, channel, registration and signal records, and CID allocation.
#include <cstring>

#include "stack/l2cap/l2cap_core.h"

L2capAclPool l2capPool;
L2capPsmReg *l2capRegistrations = nullptr;

namespace {

constexpr uint16_t PSEUDO_HANDLE_START = 0x0EFF;

void cancel(TimerId *t)
{
    if (*t)
        sched_cancel_timer(*t, nullptr, nullptr);
    *t = TIMER_ID_NONE;
}

// Each timer is cancelled here because l2capSignalFree leaves it alone; next is read before the
// record goes.
void free_signals(L2capSignal *s)
{
    while (s) {
        L2capSignal *next = s->next;
        cancel(&s->timer);
        l2capSignalFree(s);
        s = next;
    }
}

// Frees what the channel owns but doesn't unlink it. l2capChannelFree unlinks first, and
// l2capFreeAll walks the list itself.
void free_channel_record(L2capChannel *ch)
{
    cancel(&ch->configTimer);
    free_signals(ch->signals);
    msgBlockFreeChain(ch->pendingWrite);
    if (ch->flow)
        pfree(ch->flow);
    pfree(ch);
}

// Doesn't visit link->channels, so the channels have to be freed before the link.
void free_link_record(L2capLink *link)
{
    cancel(&link->idleTimer);
    free_signals(link->pending);
    free_signals(link->outstanding);
    msgBlockFreeChain(link->tx);
    pfree(link);
}

} // namespace

// Clears the pool but keeps the link list, so existing links stay reachable. nextCid becomes 0
// here, which l2capChannelNew raises to the first dynamic CID.
void l2capResetState()
{
    L2capLink *links = l2capPool.links;
    std::memset(&l2capPool, 0, sizeof(l2capPool));
    l2capPool.links = links;
    l2capPool.pseudoHandle = PSEUDO_HANDLE_START;
}

void l2capResetChannels() { l2capPool.nextCid = L2CAP_CID_DYNAMIC_FIRST; }

// Frees the bare link records without touching their timers, signals, chains or channels;
// l2capFreeAll is the one that releases those too.
void l2capFreeLinksOnly()
{
    L2capLink *link = l2capPool.links;
    while (link) {
        L2capLink *next = link->next;
        pfree(link);
        link = next;
    }
    l2capPool.links = nullptr;
}

void l2capFreeAll()
{
    L2capLink *link = l2capPool.links;
    while (link) {
        L2capLink *next = link->next;
        L2capChannel *ch = link->channels;
        while (ch) {
            L2capChannel *n = ch->next;
            free_channel_record(ch);
            ch = n;
        }
        free_link_record(link);
        link = next;
    }
    l2capPool.links = nullptr;
    while (l2capRegistrations) {
        L2capPsmReg *next = l2capRegistrations->next;
        pfree(l2capRegistrations);
        l2capRegistrations = next;
    }
}

// State 3 marks the group link, which l2capGroupLinkNew creates without a peer address, so lookups
// by address or handle pass over it.
L2capLink *l2capFindLinkByAddr(const BdAddr *addr)
{
    for (L2capLink *l = l2capPool.links; l; l = l->next)
        if (l->state != 3 && deviceAddrEqual(&l->addr, addr))
            return l;
    return nullptr;
}

L2capLink *l2capFindLinkByHandle(uint16_t handle)
{
    for (L2capLink *l = l2capPool.links; l; l = l->next)
        if (l->state != 3 && l->handle == handle)
            return l;
    return nullptr;
}

L2capLink *l2capFindGroupLink()
{
    for (L2capLink *l = l2capPool.links; l; l = l->next)
        if (l->state == 3)
            return l;
    return nullptr;
}

L2capLink *l2capLinkNew(const BdAddr *addr, uint16_t packetTypes)
{
    auto *l = static_cast<L2capLink *>(sched_zalloc(sizeof(L2capLink)));
    l->handle = L2CAP_HANDLE_NONE;
    if (addr)
        deviceAddrCopy(&l->addr, addr);
    // Copied at creation: a later change of the pool's value doesn't reach links that already
    // exist.
    l->maxAclLength = l2capPool.maxAclLength;
    l->packetTypes = packetTypes ? packetTypes : L2CA_PACKET_TYPES_DEFAULT;
    l->nextIdentifier = 1;
    l->next = l2capPool.links;
    l2capPool.links = l;
    return l;
}

// Leaves state at zero; l2capFindGroupLink finds the link only once the caller has set state to 3.
L2capLink *l2capGroupLinkNew() { return l2capLinkNew(nullptr, 0); }

void l2capLinkFree(L2capLink *link)
{
    // pp points at the pointer that leads to the record, so removing the head needs no special
    // case.
    for (L2capLink **pp = &l2capPool.links; *pp; pp = &(*pp)->next) {
        if (*pp == link) {
            *pp = link->next;
            break;
        }
    }
    free_link_record(link);
}

// Searches every link, the group link included, because local CIDs are shared by all links. Remote
// CIDs are looked up within one link only.
L2capChannel *l2capFindChannel(uint16_t localCid)
{
    for (L2capLink *l = l2capPool.links; l; l = l->next)
        if (L2capChannel *ch = l2capLinkChannelByLocal(l, localCid))
            return ch;
    return nullptr;
}

L2capChannel *l2capLinkChannelByLocal(L2capLink *link, uint16_t localCid)
{
    for (L2capChannel *ch = link->channels; ch; ch = ch->next)
        if (ch->localCid == localCid)
            return ch;
    return nullptr;
}

L2capChannel *l2capLinkChannelByRemote(L2capLink *link, uint16_t remoteCid)
{
    for (L2capChannel *ch = link->channels; ch; ch = ch->next)
        if (ch->remoteCid == remoteCid)
            return ch;
    return nullptr;
}

// Wraps within the dynamic range: 0xFFFF is followed by L2CAP_CID_DYNAMIC_FIRST, never by 0 or a
// fixed CID.
static uint16_t cid_after(uint16_t cid) { return cid == 0xFFFF ? L2CAP_CID_DYNAMIC_FIRST : (uint16_t)(cid + 1); }

L2capChannel *l2capChannelNew(L2capLink *link, uint16_t owner, uint16_t psm)
{
    uint16_t cid = l2capPool.nextCid < L2CAP_CID_DYNAMIC_FIRST ? L2CAP_CID_DYNAMIC_FIRST : l2capPool.nextCid;
    // At most every dynamic CID once: a full table gives up on the last one
    // tried rather than loop for ever.
    for (uint32_t tries = 0; l2capFindChannel(cid) && tries < 0x10000u - L2CAP_CID_DYNAMIC_FIRST; tries++)
        cid = cid_after(cid);
    // The next search starts past this CID, so one that has just been freed isn't handed out again
    // until the counter comes round.
    l2capPool.nextCid = cid_after(cid);

    auto *ch = static_cast<L2capChannel *>(sched_zalloc(sizeof(L2capChannel)));
    ch->link = link;
    ch->localCid = cid;
    ch->inMtu = L2CA_DEFAULT_MTU;
    ch->outMtu = L2CA_DEFAULT_MTU;
    ch->owner = owner;
    // Data goes to the owner's queue until something sets dataQueue apart.
    ch->dataQueue = owner;
    ch->psm = psm;
    ch->next = link->channels;
    link->channels = ch;
    // A link with a channel is in use, so its idle timer must not fire. Freeing the channel later
    // doesn't restart it; that is left to the caller.
    if (link->idleTimer) {
        sched_cancel_timer(link->idleTimer, nullptr, nullptr);
        link->idleTimer = TIMER_ID_NONE;
    }
    return ch;
}

void l2capChannelFree(L2capChannel *ch)
{
    L2capLink *link = ch->link;
    for (L2capChannel **pp = &link->channels; *pp; pp = &(*pp)->next) {
        if (*pp == ch) {
            *pp = ch->next;
            break;
        }
    }
    // txChannel holds a local CID rather than a pointer; clearing it keeps the link from naming a
    // channel that is gone.
    if (link->txChannel == ch->localCid)
        link->txChannel = 0;
    free_channel_record(ch);
}

L2capPsmReg *l2capFindRegistration(uint16_t psm)
{
    for (L2capPsmReg *r = l2capRegistrations; r; r = r->next)
        if (r->psm == psm)
            return r;
    return nullptr;
}

uint16_t l2capPsmQueue(uint16_t psm)
{
    L2capPsmReg *r = l2capFindRegistration(psm);
    return r ? r->queue : QUEUE_ID_NONE;
}

L2capSignal *l2capSignalNew(uint8_t code, uint8_t identifier, uint16_t dataLength)
{
    auto *s = static_cast<L2capSignal *>(sched_zalloc(sizeof(L2capSignal)));
    s->code = code;
    s->identifier = identifier;
    // length counts the 4-byte header, while the header's own length field holds only the data,
    // low byte first. For dataLength 300, length is 304 and packet[2..3] are 2C 01. The caller
    // fills the data from packet + 4; dataLength must not exceed 0xFFFB, or the sum wraps.
    s->length = (uint16_t)(dataLength + 4);
    s->packet = static_cast<uint8_t *>(sched_zalloc(s->length));
    s->packet[0] = code;
    s->packet[1] = identifier;
    s->packet[2] = (uint8_t)dataLength;
    s->packet[3] = (uint8_t)(dataLength >> 8);
    s->rtxLeft = 1;
    s->ertxLeft = 1;
    s->requester = QUEUE_ID_NONE;
    return s;
}

// Neither cancels the signal's timer nor unlinks it; both must be done before.
void l2capSignalFree(L2capSignal *sig)
{
    if (sig->packet)
        pfree(sig->packet);
    pfree(sig);
}

int l2capLinkIdle(const L2capLink *link, const L2capChannel *going)
{
    if (link->pending || link->outstanding)
        return 0;
    if (!link->channels)
        return 1;
    // going is a channel about to be removed: the link counts as idle if that is the only one
    // left. With null, a link with channels is never idle.
    return going && link->channels == going && !going->next;
}

// A chain in tx is still being sent, so nothing new may start even when credits remain.
int l2capLinkCanSend(const L2capLink *link) { return link->credits > 0 && !link->tx; }

void l2capFreeDataWrite(void *data, uint16_t length)
{
    if (!data)
        return;
    // Follows the L2caDataWriteReq rule: a nonzero length means a flat buffer, 0 a MsgBlock chain.
    // Passing the wrong length would free the data the wrong way.
    if (length)
        pfree(data);
    else
        msgBlockFreeChain(static_cast<MsgBlock *>(data));
}
