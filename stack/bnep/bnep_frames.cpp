// Ethernet frames between the connections, the user and the listener slots:
// delivery of received frames, bridging by address, flooding of group
// frames, and the user's and listeners' data requests.
#include <cstring>

#include "stack/bnep/bnep_state.h"

namespace {

// Takes over the payload on each path: it is either freed or handed to the user inside the
// indication.
void deliver_user(uint16_t id, BnepFrame *f)
{
    if (bnepData->flags & BNEP_F_NOT_TO_USER || bnepData->user == QUEUE_ID_NONE) {
        msgBlockFreeChain(f->payload);
        return;
    }
    // The user gets the protocol from inside the 802.1Q tag, so the tag is cut off the payload.
    // Listeners, in contrast, receive the tag.
    if (f->tagLength)
        msgBlockChainDiscard(&f->payload, f->tagLength);
    auto *p = primNew<BnepDataInd>(BNEP_DATA_IND);
    p->id = id;
    p->protocol = f->realProtocol;
    p->dst = f->dst;
    p->src = f->src;
    p->data = f->payload;
    sched_post_message(bnepData->user, CLASS_BNEP, p);
}

// Copies of the frame to every connected connection but `except`, each
// waiting for room in its connection's queue.
void flood(const BnepConn *except, const BnepFrame *f)
{
    for (BnepConn *c = bnepData->conns; c; c = c->next) {
        if (c == except || bnepState(c) != BNEP_ST_CONNECTED)
            continue;
        // The original payload stays with the caller, which must still deliver or free it. A frame
        // without payload is flooded as a header alone.
        MsgBlock *copy = f->payload ? msgBlockDupChain(f->payload) : nullptr;
        bnepSendFrame(c, f->protocol, f->dst, f->src, copy, true);
    }
}

// High byte first, as on Ethernet: a word of 0x1122 is written as 11 22.
void put_ether(uint8_t *p, const EtherAddr &a)
{
    for (int i = 0; i < 3; i++) {
        p[2 * i] = (uint8_t)(a.w[i] >> 8);
        p[2 * i + 1] = (uint8_t)a.w[i];
    }
}

// The first listener slot for the frame's protocol and destination takes
// the whole Ethernet frame.
bool offer_listeners(BnepFrame *f)
{
    if (bnepData->flags & BNEP_F_NO_LISTENERS)
        return false;
    for (const BnepListener &l : bnepData->listeners) {
        // BNEP_LISTEN_WORD in the first address word marks a free slot. The match uses the
        // protocol behind any 802.1Q tag.
        if (l.addr.w[0] == BNEP_LISTEN_WORD || l.protocol != f->realProtocol || !bnepEtherEqual(l.addr, f->dst))
            continue;
        // 14 bytes: two addresses of 6 and the protocol of 2. The outer protocol is written, so a
        // tagged frame has 0x8100 in bytes 12 and 13 and its 4-byte tag follows from the payload.
        MsgBlock *head = msgBlockNew(14);
        put_ether(head->data, f->dst);
        put_ether(head->data + 6, f->src);
        head->data[12] = (uint8_t)(f->protocol >> 8);
        head->data[13] = (uint8_t)f->protocol;
        head->next = f->payload;
        auto *p = primNew<BnepListenerDataInd>(bnepEtherIsGroup(f->dst) ? BNEP_LISTENER_MULTICAST_IND
                                                                             : BNEP_LISTENER_DATA_IND);
        p->queue = l.queue;
        p->data = head;
        sched_post_message(l.queue, CLASS_BNEP, p);
        // True means the payload now belongs to the listener's message; on false it is still the
        // caller's.
        return true;
    }
    return false;
}

BnepConn *first_connected()
{
    for (BnepConn *c = bnepData->conns; c; c = c->next)
        if (bnepState(c) == BNEP_ST_CONNECTED)
            return c;
    return nullptr;
}

BnepConn *connected_by_cid(uint16_t cid)
{
    BnepConn *c = bnepConnByCid(cid);
    return c && bnepState(c) == BNEP_ST_CONNECTED ? c : nullptr;
}

} // namespace

// Owns the payload and ends in one of four ways: to the user, to a listener, on to another
// connection, or freed. With BNEP_F_ALL_TO_USER the user gets the frame as it is, with no flooding
// or bridging.
void bnepFrameIn(BnepConn *from, BnepFrame *f)
{
    BnepData *d = bnepData;
    if (d->flags & BNEP_F_ALL_TO_USER) {
        deliver_user(from->cid, f);
        return;
    }
    bool group = bnepEtherIsGroup(f->dst);
    if (group || bnepEtherEqual(f->dst, d->local)) {
        // Flooding comes before local delivery, because offer_listeners and deliver_user give the
        // payload away. The sender is left out so that it does not get its own frame back.
        if (group)
            flood(from, f);
        if (offer_listeners(f))
            return;
        deliver_user(from->cid, f);
        return;
    }
    // Unicast for another device is bridged only while listeners are enabled, and not back to the
    // connection it came from.
    if (!(d->flags & BNEP_F_NO_LISTENERS)) {
        BnepConn *to = bnepConnByAddr(f->dst);
        if (to && to != from) {
            bnepSendFrame(to, f->protocol, f->dst, f->src, f->payload);
            return;
        }
    }
    msgBlockFreeChain(f->payload);
}

void bnepDataReqIn(BnepDataReq *req)
{
    MsgBlock *data = req->data;
    // The chain is taken out of the request, as bnepFreePrim would otherwise free it along with
    // the primitive.
    req->data = nullptr;
    BnepConn *c = nullptr;
    if (req->id == BNEP_ID_BY_DESTINATION) {
        // A frame to our own address loops back to the user with id 0, without going on air.
        if (bnepEtherEqual(req->dst, bnepData->local)) {
            BnepFrame f{req->protocol, req->protocol, 0, req->dst, req->src, data};
            deliver_user(0, &f);
            return;
        }
        // A PANU hands frames for unknown destinations to its first connected link, leaving the
        // peer to forward them. In other roles an unknown destination means the frame is freed.
        c = bnepConnByAddr(req->dst);
        if (!c && bnepData->localRole == BNEP_ROLE_PANU)
            c = first_connected();
    } else {
        c = connected_by_cid(req->id);
    }
    if (!c) {
        msgBlockFreeChain(data);
        return;
    }
    bnepSendFrame(c, req->protocol, req->dst, req->src, data);
}

// The frame goes to the connected peers and at most one listener, but not back to the user. The id
// in the request is not used.
void bnepMulticastDataReqIn(BnepDataReq *req)
{
    BnepFrame f{req->protocol, req->protocol, 0, req->dst, req->src, req->data};
    req->data = nullptr;
    flood(nullptr, &f);
    if (!offer_listeners(&f))
        msgBlockFreeChain(f.payload);
}

// A listener sends from the local address. Its group frames reach the connected peers but are not
// offered to listeners or the user.
void bnepListenerDataReqIn(BnepListenerDataReq *req)
{
    BnepFrame f{req->protocol, req->protocol, 0, req->addr, bnepData->local, req->data};
    req->data = nullptr;
    if (bnepEtherIsGroup(req->addr)) {
        flood(nullptr, &f);
        msgBlockFreeChain(f.payload);
        return;
    }
    BnepConn *c = req->id == BNEP_ID_BY_DESTINATION ? bnepConnByAddr(req->addr) : connected_by_cid(req->id);
    if (!c) {
        msgBlockFreeChain(f.payload);
        return;
    }
    bnepSendFrame(c, f.protocol, f.dst, f.src, f.payload);
}

// Takes the first free slot and panics when there is none. Equal requests are not merged, so
// adding twice uses two slots.
void bnepListenerAdd(const BnepListenerReq *req)
{
    for (BnepListener &l : bnepData->listeners) {
        if (l.addr.w[0] == BNEP_LISTEN_WORD) {
            l = {req->queue, req->protocol, req->addr};
            return;
        }
    }
    sched_panic(PANIC_MYSTERY);
}

void bnepListenerRemove(const BnepListenerReq *req)
{
    // The loop runs on after a match, so one removal clears each equal entry.
    for (BnepListener &l : bnepData->listeners)
        if (l.addr.w[0] != BNEP_LISTEN_WORD && l.queue == req->queue && l.protocol == req->protocol &&
            bnepEtherEqual(l.addr, req->addr))
            l.addr.w[0] = BNEP_LISTEN_WORD;
}
