// Outgoing side of a link: commands, channel data, ACL fragments within the
// link's credits, and what happens when credits come back.
#include <cstring>

#include "stack/common/le_bytes.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_core.h"
#include "stack/l2cap/l2cap_channel.h"
#include "stack/l2cap/l2cap_link.h"
#include "stack/l2cap/l2cap_signal.h"
#include "stack/rfcomm/rfc_statistics.h"

namespace {

// These flags are combined with the 12-bit handle into the word that starts each ACL packet.
constexpr uint16_t PB_FIRST_FLUSHABLE = 0x2000;
constexpr uint16_t PB_FIRST_NON_FLUSHABLE = 0x0000;
constexpr uint16_t PB_CONTINUATION = 0x1000;
constexpr uint16_t BC_BROADCAST = 0x8000;
constexpr uint16_t PSEUDO_HANDLE_START = 0x0EFF;
constexpr uint16_t PSEUDO_HANDLE_MIN = 32;

// The L2CAP request codes are even and expect an answer, so l2capLinkSendSignal keeps these
// commands until one arrives.
bool is_request(uint8_t code) { return code == 2 || code == 4 || code == 6 || code == 8 || code == 10; }

bool identifier_used(const L2capLink *link, uint8_t id)
{
    for (const L2capSignal *s = link->outstanding; s; s = s->next)
        if (s->identifier == id)
            return true;
    return false;
}

// Identifiers run from 1 to 255 and then start at 1 again, because 0 marks a command that has none
// yet. The search skips those still awaiting an answer. It gives up after 255 steps, a full
// circle, and then reuses the one it began with.
uint8_t next_identifier(L2capLink *link)
{
    if (!link->nextIdentifier)
        link->nextIdentifier = 1;
    for (int pass = 0; pass < 255 && identifier_used(link, link->nextIdentifier); pass++)
        link->nextIdentifier = link->nextIdentifier == 255 ? 1 : (uint8_t)(link->nextIdentifier + 1);
    uint8_t id = link->nextIdentifier;
    link->nextIdentifier = id == 255 ? 1 : (uint8_t)(id + 1);
    return id;
}

// Wraps an existing buffer without copying; the block takes it over and releases it when freed.
MsgBlock *block_of(uint8_t *buffer, uint16_t length)
{
    MsgBlock *b = msgBlockCreate(0);
    b->data = b->alloc = buffer;
    b->length = length;
    return b;
}

void end_transmission(L2capLink *link)
{
    msgBlockFreeChain(link->tx);
    link->tx = nullptr;
    link->txLength = link->txSent = 0;
    link->txCid = link->txPsm = 0;
    link->txKind = 0;
    link->txStarted = 0;
    link->txChannel = 0;
}

// The data transmission ends, confirming what went out so far.
void end_data(L2capLink *link, uint16_t sent)
{
    // The channel is looked up by CID because it may have gone since the transmission began.
    // Clearing its writing flag lets l2capLinkServeChannels start its next write.
    L2capChannel *ch = link->txChannel ? l2capLinkChannelByLocal(link, link->txChannel) : nullptr;
    if (ch) {
        l2capSendDataWriteCfm(ch->dataQueue, ch->localCid, sent, L2CA_RESULT_SUCCESS);
        ch->writing = 0;
    }
    end_transmission(link);
}

} // namespace

uint16_t l2capPseudoHandle()
{
    uint16_t c = l2capPool.pseudoHandle ? l2capPool.pseudoHandle : PSEUDO_HANDLE_START;
    for (int tries = 0; tries < 0x1000; tries++) {
        bool moved = false;
        for (const L2capLink *l = l2capPool.links; l; l = l->next) {
            if (l->handle == L2CAP_HANDLE_NONE || l->state == L2CAP_LINK_GROUP)
                continue;
            // The handle must stay more than 14 away from each real one. With c = 3839 and a link
            // at 3834, d is 5 and c becomes 3839 - 5 - 16 = 3818, which is 16 below that link. The
            // scan then restarts, since the new value may be near a link already passed.
            uint16_t d = l->handle > c ? (uint16_t)(l->handle - c) : (uint16_t)(c - l->handle);
            if (d <= 14) {
                c = (uint16_t)(c - d - 16);
                // Going below the minimum, or wrapping around zero to a large value, starts again
                // from the top.
                if (c < PSEUDO_HANDLE_MIN || c > PSEUDO_HANDLE_START)
                    c = PSEUDO_HANDLE_START;
                moved = true;
                break;
            }
        }
        if (!moved)
            break;
    }
    l2capPool.pseudoHandle = c;
    return c;
}

// Takes over the command. It is either sent now or appended to the pending list, whose order is
// kept.
void l2capLinkSendSignal(L2capLink *link, uint16_t cid, L2capSignal *sig)
{
    sig->cid = cid;
    if (!l2capLinkCanSend(link)) {
        sig->next = nullptr;
        L2capSignal **pp = &link->pending;
        while (*pp)
            pp = &(*pp)->next;
        *pp = sig;
        return;
    }
    link->txCid = L2CAP_CID_SIGNAL;
    link->txPsm = 0;
    link->txChannel = cid;
    link->txSent = 0;
    link->txStarted = 0;
    link->txLength = sig->length;
    if (is_request(sig->code)) {
        link->txKind = L2CAP_TX_REQUEST;
        // An identifier of 0 has not been assigned yet. The second byte of the packet carries it
        // too, so both are set together; a command that already has one keeps it.
        if (!sig->identifier) {
            sig->identifier = next_identifier(link);
            sig->packet[1] = sig->identifier;
        }
        // A copy is transmitted because the original stays in the outstanding list for a repeat
        // until the peer answers.
        link->tx = block_of(static_cast<uint8_t *>(memDup(sig->packet, sig->length)), sig->length);
        sig->next = link->outstanding;
        link->outstanding = sig;
        l2capSignalStartRtx(link, sig);
    } else {
        link->txKind = L2CAP_TX_SIGNAL;
        link->tx = block_of(sig->packet, sig->length);
        // The buffer now belongs to the transmission. Without clearing the pointer, freeing the
        // command would release it while it is being sent.
        sig->packet = nullptr;
        l2capSignalFree(sig);
    }
    l2capLinkEvent(link, L2CAP_LEV_TRANSMIT, nullptr);
}

// The caller must have checked that the link can send and that a write is waiting, as
// l2capLinkServeChannels does.
void l2capLinkStartData(L2capLink *link, L2capChannel *ch)
{
    uint16_t length = ch->pendingLength;
    MsgBlock *chain = ch->pendingWrite;
    ch->pendingWrite = nullptr;
    if (length > ch->outMtu) {
        // Only what the peer accepts goes; the rest is dropped here.
        MsgBlock *rest = chain;
        MsgBlock *head = nullptr;
        uint16_t want = ch->outMtu;
        // Whole blocks are moved and just the last part is copied. With an MTU of 100 and blocks
        // of 60 and 50 bytes, the first moves over, 40 bytes of the second are copied and its
        // other 10 are freed.
        while (rest && want) {
            if (rest->length <= want) {
                MsgBlock *b = rest;
                rest = rest->next;
                b->next = nullptr;
                want = (uint16_t)(want - b->length);
                msgBlockAppend(&head, b);
            } else {
                MsgBlock *part = msgBlockNew(want);
                msgBlockChainRead(&rest, part->data, want);
                msgBlockAppend(&head, part);
                want = 0;
            }
        }
        msgBlockFreeChain(rest);
        chain = head;
        length = ch->outMtu;
    }
    ch->writing = 1;
    link->tx = chain;
    link->txLength = length;
    link->txSent = 0;
    link->txStarted = 0;
    // The peer's CID goes into the header, while the local one below serves to find the channel
    // again.
    link->txCid = ch->remoteCid;
    link->txPsm = ch->psm;
    link->txKind = L2CAP_TX_DATA;
    link->txChannel = ch->localCid;
    link->lastServed = ch->localCid;
    l2capLinkEvent(link, L2CAP_LEV_TRANSMIT, nullptr);
}

// Can be called repeatedly for one packet: txStarted and txSent record how far it got, so a packet
// that runs out of credits continues where it stopped.
void l2capLinkTransmit(L2capLink *link)
{
    if (!link->tx && !link->txKind)
        return;
    if (!link->maxAclLength)
        link->maxAclLength = l2capPool.maxAclLength;
    uint16_t m = link->maxAclLength;
    // The fragment size is unknown until the controller's buffer sizes have arrived, and nothing
    // can be cut before that.
    if (!m)
        return;
    bool broadcast = link->state == L2CAP_LINK_GROUP;
    uint16_t h = link->txStarted ? 0 : (broadcast ? 6 : 4);
    uint32_t remaining = (uint32_t)link->txLength - link->txSent;
    // Rounded up to whole fragments: 1000 bytes plus a 4-byte header at 339 per fragment give
    // (1004 + 338) / 339 = 3 credits.
    uint32_t needed = (remaining + h + m - 1) / m;
    if (needed == 0)
        needed = 1;
    // The missing credits are asked from the shared pool, which may give fewer; the loop then
    // sends what it can.
    if (link->credits < needed)
        link->credits = (uint16_t)(link->credits + l2capTakeCredits((uint16_t)(needed - link->credits)));

    bool nonFlushable = link->txKind != L2CAP_TX_DATA;
    if (!nonFlushable) {
        L2capChannel *ch = link->txChannel ? l2capLinkChannelByLocal(link, link->txChannel) : nullptr;
        // Commands must not be flushed, nor data of a channel without a flush timeout. If the
        // channel is gone, the cautious choice is taken.
        nonFlushable = !ch || ch->flushTimeout == 0;
    }
    uint16_t handle = link->handle & 0x0FFF;

    // The test of txStarted lets a packet with no payload through, since its header still has to
    // go out.
    while (link->credits && (!link->txStarted || link->txSent < link->txLength)) {
        uint16_t word;
        uint16_t n;
        if (!link->txStarted) {
            uint16_t room = (uint16_t)(m > h ? m - h : 0);
            n = (uint16_t)(remaining < room ? remaining : room);
            uint8_t hdr[6];
            // The header gives the length of the whole packet, not of this fragment, and a
            // broadcast adds 2 for the PSM. In the example above the three fragments carry 335,
            // 339 and 326 bytes of payload.
            put16(hdr, (uint16_t)(link->txLength + (broadcast ? 2 : 0)));
            put16(hdr + 2, broadcast ? L2CAP_CID_CONNECTIONLESS : link->txCid);
            put16(hdr + 4, link->txPsm);
            MsgBlock *head = msgBlockNew(h);
            // The PSM is always written to hdr, but h is 4 for a normal packet, so it is copied
            // just for broadcasts.
            std::memcpy(head->data, hdr, h);
            head->next = link->tx;
            // A controller without support for the non-flushable flag gets the flushable one for
            // all first fragments.
            word = (uint16_t)(handle | (nonFlushable && dmCtrl.nonFlushableSupported ? PB_FIRST_NON_FLUSHABLE
                                                                                      : PB_FIRST_FLUSHABLE));
            if (broadcast)
                word |= BC_BROADCAST;
            l2capAclSend(word, (uint16_t)(h + n), head);
            // The header block was linked in front just for the send; it is cut off again so that
            // the payload stays with the link.
            head->next = nullptr;
            msgBlockFree(head);
            link->txStarted = 1;
            h = 0;
        } else {
            uint32_t left = (uint32_t)link->txLength - link->txSent;
            n = (uint16_t)(left < m ? left : m);
            word = (uint16_t)(handle | PB_CONTINUATION | (broadcast ? BC_BROADCAST : 0));
            l2capAclSend(word, n, link->tx);
        }
        msgBlockChainDiscard(&link->tx, n);
        link->txSent = (uint16_t)(link->txSent + n);
        remaining = (uint32_t)link->txLength - link->txSent;
        dmAclActivity(handle);
        // Each fragment moves one credit to the count of packets the controller holds.
        link->credits--;
        link->inFlight++;
    }
    rfcStatisticsReport();
    // A write is confirmed once its last fragment is handed over, not when the controller reports
    // it completed. If credits ran out, the transmission stays in place for the next call.
    if (link->txStarted && link->txSent >= link->txLength) {
        if (link->txKind == L2CAP_TX_DATA)
            end_data(link, link->txLength);
        else
            end_transmission(link);
    }
}

void l2capLinkServeChannels(L2capLink *link)
{
    if (!link->channels || !l2capLinkCanSend(link))
        return;
    L2capChannel *start = link->lastServed ? l2capLinkChannelByLocal(link, link->lastServed) : nullptr;
    // Service starts after the channel that last sent data, so one busy channel cannot starve the
    // others. If that channel is gone or was the last in the list, it starts at the head.
    start = start && start->next ? start->next : link->channels;
    bool sent = true;
    // Rounds repeat until one passes without anything sent or the link can take no more.
    while (sent && l2capLinkCanSend(link)) {
        sent = false;
        L2capChannel *ch = start;
        do {
            if (!l2capLinkCanSend(link))
                return;
            // In its turn a channel sends one command and then, if the link is still free, one
            // write.
            if (ch->signals) {
                L2capSignal *sig = ch->signals;
                ch->signals = sig->next;
                sig->next = nullptr;
                l2capLinkSendSignal(link, ch->localCid, sig);
                sent = true;
            }
            if (l2capLinkCanSend(link) && ch->state == L2CAP_CHAN_OPEN && ch->pendingWrite && !ch->writing) {
                l2capLinkStartData(link, ch);
                sent = true;
            }
            ch = ch->next ? ch->next : link->channels;
        } while (ch != start);
    }
}

int l2capLinkCreditsBack(L2capLink *link)
{
    // The packet in progress is finished first, because the fragments of two packets must not be
    // mixed on one link.
    if (link->tx || link->txKind)
        l2capLinkEvent(link, L2CAP_LEV_TRANSMIT, nullptr);
    if (link->pending && l2capLinkCanSend(link)) {
        while (link->pending && l2capLinkCanSend(link)) {
            L2capSignal *sig = link->pending;
            link->pending = sig->next;
            sig->next = nullptr;
            l2capLinkSendSignal(link, sig->cid, sig);
        }
        // Only commands that waited for these credits can leave the link idle here; a
        // link that was idle already is left to its idle timer (a phone that has just
        // had its information request answered is about to ask for a channel).
        if (!link->channels && !link->pending && !link->outstanding)
            return l2capLinkEvent(link, L2CAP_LEV_CLOSE, nullptr);
    }
    l2capLinkServeChannels(link);
    return 0;
}

void l2capLinkDropSignals(L2capLink *link)
{
    L2capSignal *lists[2] = {link->outstanding, link->pending};
    // The lists are detached before they are walked, so the link shows no commands while the ping
    // requesters are being answered.
    link->outstanding = link->pending = nullptr;
    for (L2capSignal *s : lists) {
        while (s) {
            L2capSignal *next = s->next;
            // The timer is cancelled before the command is freed, or it would fire for memory
            // already released.
            if (s->timer)
                sched_cancel_timer(s->timer, nullptr, nullptr);
            if (s->code == L2CAP_CODE_ECHO_REQ)
                l2capSendPingCfm(s->requester, nullptr, 0, L2CA_RESULT_NOT_READY);
            l2capSignalFree(s);
            s = next;
        }
    }
    // A cut data write is confirmed with the bytes that went out so far. The channel must still
    // exist for that, so callers lose the channels afterwards.
    if (link->txKind == L2CAP_TX_DATA)
        end_data(link, link->txSent);
    else
        end_transmission(link);
}

void l2capLinkForgetChannel(L2capLink *link, L2capChannel *ch)
{
    if (link->txChannel == ch->localCid && link->txKind) {
        if (link->txKind == L2CAP_TX_DATA) {
            end_data(link, link->txSent);
        } else {
            // A command already being sent is left to finish, since the transmission has its own
            // buffer; just the channel's waiting write is dropped.
            msgBlockFreeChain(ch->pendingWrite);
            ch->pendingWrite = nullptr;
            ch->pendingLength = 0;
        }
    }
    for (L2capSignal **pp = &link->pending; *pp;) {
        L2capSignal *s = *pp;
        // Requests of the channel that were not sent yet have no purpose any more. Other commands,
        // such as responses the peer waits for, stay queued.
        if (s->cid == ch->localCid && (s->code == 2 || s->code == 4 || s->code == 6)) {
            *pp = s->next;
            l2capSignalFree(s);
        } else {
            pp = &s->next;
        }
    }
    for (L2capSignal **pp = &link->outstanding; *pp;) {
        L2capSignal *s = *pp;
        // Outstanding requests all go, whatever their code, because an answer would find no
        // channel. Commands with another CID are kept.
        if (s->cid == ch->localCid) {
            *pp = s->next;
            if (s->timer)
                sched_cancel_timer(s->timer, nullptr, nullptr);
            l2capSignalFree(s);
        } else {
            pp = &s->next;
        }
    }
}
