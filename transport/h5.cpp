// Three-wire UART link layer: receiver, transmit pump, reliable window and
// link establishment. Scheduler thread only; no locks of its own.
#include "transport/h5.h"

#include <cstring>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/hci/hci_adapter.h"
#include "transport/bringup.h"
#include "transport/uart.h"

namespace {

// Carries packets both ways over a byte stream with sequence numbers and acknowledgements.
// Received bytes enter h5_rx_putmsg, which rebuilds a frame in h5.frame; rx_frame checks it,
// records its numbers and passes it to h5_lm_fsm or the delivery callback. Outgoing messages wait
// in the upper list, move through h5_sendmsg into the rel or unrel slots, are framed into the
// stage by stage_next, and reach the UART ring through the block in h5_tx_pump. Both directions
// share the single h5 object. h5LinkInit has to run first, and data is refused until the handshake
// clears H5_F_CHOKE.
struct Slot {
    H5Packet *msg;
    uint8_t chan;
};

struct UpperNode {
    UpperNode *next;
    H5Packet *msg;
    uint8_t chan;
    uint8_t rel;
};

// RX_AFTER_END demands an opening 0xC0 right after a closing one; RX_START swallows repeated
// delimiters, so an empty frame never reaches rx_frame.
enum RxState { RX_HUNT, RX_AFTER_END, RX_START, RX_BODY, RX_ESCAPE };

// SLIP-escaped worst case of one frame plus both delimiters.
constexpr uint32_t STAGE_MAX = 2 * (4 + H5_MAX_TX_PAYLOAD + 2) + 2;
// A full transmit ring is retried after this pause instead of spinning.
constexpr uint32_t TX_RETRY_US = 1000;

const uint8_t LINK_SYNC[] = {0x01, 0x7E};
const uint8_t LINK_SYNC_RSP[] = {0x02, 0x7D};
const uint8_t LINK_CONFIG[] = {0x03, 0xFC, 0x14};
const uint8_t LINK_CONFIG_RSP[] = {0x04, 0x7B};

struct H5Link {
    // Besides the request bits, this holds the next expected sequence number in bits 5-7 and the
    // last received acknowledgement in bits 9-11, so assigning the whole word also resets both.
    uint16_t flags;
    int state;

    // Indexed by sequence number. Going round modulo 8, relOldest, relNext and relFree stay in
    // that order: oldest up to next has been sent, next up to free still waits.
    Slot rel[H5_SEQ_SLOTS];
    uint8_t relFree;    // next sequence number to assign
    uint8_t relOldest;  // oldest unacknowledged
    uint8_t relNext;    // next to send
    Slot unrel[2];
    uint8_t unrelIdx;

    int rxState;
    uint8_t frame[H5_FRAME_BUF];
    uint32_t frameLen;
    uint32_t rxDropped;

    // One escaped frame, at most 2 * (4 + 1026 + 2) + 2 = 2066 bytes. It is a copy, so a message
    // may be freed while its frame is still leaving.
    uint8_t stage[STAGE_MAX];
    uint32_t stageLen;
    uint32_t stagePos;
    // Bytes gathered for one UartDrv_Tx call; blockLen stays non-zero after a refused call, so the
    // same bytes are offered again.
    uint8_t block[H5_TX_BLOCK];
    uint32_t blockLen;

    UpperNode *upperHead;
    UpperNode *upperTail;
    uint32_t upperCount;

    TimerId syncTimer;
    TimerId configTimer;
    TimerId retxTimer;
    TimerId txRetryTimer;
};

H5Link h5;
H5DeliverFn s_deliver = hciTransportDeliver;
H5LinkUpFn s_linkUp = startControllerBringUp;

uint8_t rx_seq_expected() { return (uint8_t)((h5.flags & H5_F_RXSEQ_MASK) >> H5_F_RXSEQ_SHIFT); }
void set_rx_seq_expected(uint8_t s)
{
    h5.flags = (uint16_t)((h5.flags & ~H5_F_RXSEQ_MASK) | ((s & 7) << H5_F_RXSEQ_SHIFT));
}
uint8_t rx_ack() { return (uint8_t)((h5.flags & H5_F_RXACK_MASK) >> H5_F_RXACK_SHIFT); }
void set_rx_ack(uint8_t a)
{
    h5.flags = (uint16_t)((h5.flags & ~H5_F_RXACK_MASK) | ((a & 7) << H5_F_RXACK_SHIFT));
}
// Modulo 8, so it holds across the wrap: relFree 1 and relOldest 6 give 3.
uint8_t outstanding() { return (uint8_t)((h5.relFree - h5.relOldest) & 7); }

void packet_free(H5Packet *msg)
{
    if (!msg)
        return;
    if (msg->data)
        pfree(msg->data);
    pfree(msg);
}

void cancel(TimerId *id)
{
    if (*id != TIMER_ID_NONE) {
        sched_cancel_timer(*id, nullptr, nullptr);
        *id = TIMER_ID_NONE;
    }
}

// One timer covers the whole window and is restarted with each reliable frame staged, so it runs
// from the latest one.
void restart_retransmit()
{
    cancel(&h5.retxTimer);
    h5.retxTimer = sched_add_timer(H5_RETRANSMIT_US, h5_retransmit_timeout, 0, nullptr);
}

// Unacknowledged and waiting packets of a controller session that ended.
void drop_session_packets()
{
    for (int i = 0; i < H5_SEQ_SLOTS; i++) {
        packet_free(h5.rel[i].msg);
        h5.rel[i].msg = nullptr;
    }
    h5.relFree = h5.relOldest = h5.relNext = 0;
    for (int i = 0; i < 2; i++) {
        packet_free(h5.unrel[i].msg);
        h5.unrel[i].msg = nullptr;
    }
    h5.unrelIdx = 0;
    while (h5.upperHead) {
        UpperNode *n = h5.upperHead;
        h5.upperHead = n->next;
        packet_free(n->msg);
        pfree(n);
    }
    h5.upperTail = nullptr;
    h5.upperCount = 0;
    // Forgets the staged frame too, since the rest of it would carry numbers of the old session.
    h5.stageLen = h5.stagePos = 0;
    cancel(&h5.retxTimer);
}

// ---- link establishment ---------------------------------------------------

void link_reset()
{
    cancel(&h5.syncTimer);
    cancel(&h5.configTimer);
    // Assigning the word instead of or-ing drops pending requests and returns both sequence fields
    // to 0. The link is choked and the first SYNC is due at once.
    h5.flags = H5_F_CHOKE | H5_F_TX_SYNC;
    h5.state = H5_UNINITIALISED;
    h5.syncTimer = sched_add_timer(H5_SYNC_TIMER_US, h5_sync_timeout, 0, nullptr);
    raise_bg_int2();
}

// Re-arms its own timer, so SYNC repeats every 10 ms until the state leaves H5_UNINITIALISED, the
// only one with a row for that timer.
void act_send_sync()
{
    h5.flags |= H5_F_TX_SYNC;
    cancel(&h5.syncTimer);
    h5.syncTimer = sched_add_timer(H5_SYNC_TIMER_US, h5_sync_timeout, 0, nullptr);
    raise_bg_int2();
}

void act_send_sync_rsp()
{
    h5.flags |= H5_F_TX_SYNC_RSP;
    raise_bg_int2();
}

void act_send_config()
{
    h5.flags |= H5_F_TX_CONFIG;
    cancel(&h5.configTimer);
    h5.configTimer = sched_add_timer(H5_CONFIG_TIMER_US, h5_config_timeout, 0, nullptr);
    raise_bg_int2();
}

void act_send_config_rsp()
{
    h5.flags |= H5_F_TX_CONFIG_RSP;
    raise_bg_int2();
}

void act_link_up()
{
    cancel(&h5.syncTimer);
    cancel(&h5.configTimer);
    // Choke is lifted before the callback so that messages it sends are not refused for it.
    h5.flags &= (uint16_t)~H5_F_CHOKE;
    DLOGD("%s h5 link active\n", "h5_lm_fsm");
    raise_bg_int2();
    if (s_linkUp)
        s_linkUp();
}

// The controller was reset under an active link: its sequence numbers start
// again from 0 and nothing sent to the old session will be acknowledged.
void act_sync_lost()
{
    DLOGE("%s error: h5 sync lost, restarting link establishment\n", "h5_lm_fsm");
    drop_session_packets();
    link_reset();
}

struct LinkTransition {
    int state;
    int event;
    void (*action)();
    int next;
};

// Pairs without a row are ignored: a CONFIG that arrives in H5_UNINITIALISED gets no reply, and a
// sync timer that fires in H5_INITIALISED does nothing further.
const LinkTransition LINK_TABLE[] = {
    {H5_UNINITIALISED, H5_EV_SYNC_TIMER, act_send_sync, H5_UNINITIALISED},
    {H5_UNINITIALISED, H5_EV_SYNC, act_send_sync_rsp, H5_UNINITIALISED},
    {H5_UNINITIALISED, H5_EV_SYNC_RSP, act_send_config, H5_INITIALISED},
    {H5_INITIALISED, H5_EV_SYNC, act_send_sync_rsp, H5_INITIALISED},
    {H5_INITIALISED, H5_EV_CONFIG, act_send_config_rsp, H5_INITIALISED},
    {H5_INITIALISED, H5_EV_CONFIG_TIMER, act_send_config, H5_INITIALISED},
    {H5_INITIALISED, H5_EV_CONFIG_RSP, act_link_up, H5_ACTIVE},
    {H5_ACTIVE, H5_EV_SYNC, act_sync_lost, H5_UNINITIALISED},
    {H5_ACTIVE, H5_EV_CONFIG, act_send_config_rsp, H5_ACTIVE},
};

// Two bytes decide; the third byte of CONFIG is not compared, so a peer's configuration field does
// not matter here. Anything shorter is H5_EV_OTHER, which no table row handles.
int link_event_of(const uint8_t *p, uint32_t len)
{
    if (len < 2)
        return H5_EV_OTHER;
    if (p[0] == LINK_SYNC[0] && p[1] == LINK_SYNC[1])
        return H5_EV_SYNC;
    if (p[0] == LINK_SYNC_RSP[0] && p[1] == LINK_SYNC_RSP[1])
        return H5_EV_SYNC_RSP;
    if (p[0] == LINK_CONFIG[0] && p[1] == LINK_CONFIG[1])
        return H5_EV_CONFIG;
    if (p[0] == LINK_CONFIG_RSP[0] && p[1] == LINK_CONFIG_RSP[1])
        return H5_EV_CONFIG_RSP;
    return H5_EV_OTHER;
}

// ---- receiver -------------------------------------------------------------

void rx_drop(const char *why)
{
    h5.rxDropped++;
    DLOGE("%s error: frame dropped: %s (len %u)\n", "h5_rx_putmsg", why, (unsigned)h5.frameLen);
}

void rx_frame()
{
    const uint8_t *f = h5.frame;
    uint32_t len = h5.frameLen;
    if (len < 4) {
        rx_drop("shorter than header");
        return;
    }
    if (((f[0] + f[1] + f[2] + f[3]) & 0xFF) != 0xFF) {
        rx_drop("header checksum");
        return;
    }
    uint8_t type = f[1] & 0x0F;
    uint8_t rel = (f[0] >> 7) & 1;
    uint8_t hasCrc = (f[0] >> 6) & 1;
    // Twelve bits split over two bytes: f[1] = 0x41 and f[2] = 0x01 give 4 + 16 = 20, so with a
    // CRC the frame must be 26 bytes.
    uint32_t plen = (uint32_t)(f[1] >> 4) | ((uint32_t)f[2] << 4);
    // Until the link is active only unreliable link-channel frames pass, which is all the
    // handshake needs.
    if ((h5.flags & H5_F_CHOKE) && !(rel == 0 && type == H5_CH_LINK)) {
        rx_drop("link choked");
        return;
    }
    if (plen > H5_MAX_RX_PAYLOAD) {
        rx_drop("payload length");
        return;
    }
    if (len != 4 + plen + (hasCrc ? 2u : 0u)) {
        rx_drop("frame length");
        return;
    }
    if (hasCrc) {
        uint16_t want = h5_crc16(f, 4 + plen);
        uint16_t got = (uint16_t)((f[4 + plen] << 8) | f[5 + plen]);
        if (want != got) {
            rx_drop("crc");
            return;
        }
    }
    // Taken before the sequence check, so a frame rejected as out of sequence still acknowledges
    // ours. The slots are freed later, by free_acked in the pump.
    uint8_t ack = (f[0] >> 3) & 7;
    if (ack != rx_ack()) {
        set_rx_ack(ack);
        raise_bg_int2();
    }
    if (rel) {
        uint8_t seq = f[0] & 7;
        if (seq != rx_seq_expected()) {
            h5.rxDropped++;
            DLOGE("%s error: out of sequence: got %u, expected %u\n", "h5_rx_putmsg", seq, rx_seq_expected());
            // A repeat or a gap is answered with the number still expected, which tells the peer
            // where to resume.
            h5.flags |= H5_F_ACK_DUE;
            raise_bg_int2();
            return;
        }
        set_rx_seq_expected((uint8_t)(seq + 1));
        h5.flags |= H5_F_ACK_DUE;
        raise_bg_int2();
    }
    if (type == H5_CH_ACK)
        return;
    if (!rel && type == H5_CH_LINK) {
        h5_lm_fsm(link_event_of(f + 4, plen));
        return;
    }
    H5RxMsg msg = {const_cast<uint8_t *>(f + 4), plen};
    if (s_deliver)
        s_deliver(&msg, type);
}

// ---- transmit -------------------------------------------------------------

void free_acked()
{
    // The acknowledgement names the next sequence number the peer wants, so it covers everything
    // before it. With relOldest 6, relFree 1 and ack 0: out is 3, last is 7, d is 1 and n is 2, so
    // slots 6 and 7 are freed and slot 0 remains.
    uint8_t out = outstanding();
    if (out == 0)
        return;
    uint8_t ack = rx_ack();
    uint8_t last = (uint8_t)((ack - 1) & 7);
    uint8_t d = (uint8_t)((last - h5.relOldest) & 7);
    // An ack equal to relOldest gives d = 7, which is never below out while the window is 4, so a
    // repeated number frees nothing.
    if (d >= out)
        return;
    uint8_t n = (uint8_t)(d + 1);
    uint8_t nextOff = (uint8_t)((h5.relNext - h5.relOldest) & 7);
    for (uint8_t i = 0; i < n; i++) {
        Slot &s = h5.rel[(h5.relOldest + i) & 7];
        packet_free(s.msg);
        s.msg = nullptr;
    }
    // After a timeout has rewound relNext, a late ack may pass it; moving it forward avoids
    // sending freed slots.
    if (nextOff < n)
        h5.relNext = ack;
    h5.relOldest = ack;
    if (outstanding() == 0)
        cancel(&h5.retxTimer);
}

void stage_byte(uint8_t b)
{
    if (b == 0xC0) {
        h5.stage[h5.stageLen++] = 0xDB;
        h5.stage[h5.stageLen++] = 0xDC;
    } else if (b == 0xDB) {
        h5.stage[h5.stageLen++] = 0xDB;
        h5.stage[h5.stageLen++] = 0xDD;
    } else {
        h5.stage[h5.stageLen++] = b;
    }
}

void stage_frame(uint8_t type, uint8_t rel, uint8_t seq, const uint8_t *payload, uint32_t len)
{
    if (len > H5_MAX_TX_PAYLOAD)
        sched_panic(PANIC_PRIM_OVERSIZE);
    uint8_t hdr[4];
    // Bits 0-2 hold the sequence, 3-5 the acknowledgement, 6 CRC present, 7 reliable. For seq 2,
    // expected 5 and a reliable 20-byte command the bytes are 0xEA, 0x41, 0x01, and 0xD3 brings
    // the sum to 0xFF modulo 256.
    hdr[0] = (uint8_t)((rel ? (seq & 7) : 0) | (rx_seq_expected() << 3) | 0x40 | (rel << 7));
    hdr[1] = (uint8_t)((type & 0x0F) | ((len & 0x0F) << 4));
    hdr[2] = (uint8_t)(len >> 4);
    hdr[3] = (uint8_t)(0xFF - ((hdr[0] + hdr[1] + hdr[2]) & 0xFF));
    h5.flags &= (uint16_t)~H5_F_ACK_DUE;
    h5.flags |= H5_F_CRC_ON;
    uint16_t crc = h5_crc_update(H5_CRC_INIT, hdr, 4);
    if (len)
        crc = h5_crc_update(crc, payload, len);
    crc = h5_crc_final(crc);
    h5.stageLen = 0;
    h5.stagePos = 0;
    // Delimiters are stored raw; header, payload and CRC go through stage_byte, as any of them may
    // contain 0xC0.
    h5.stage[h5.stageLen++] = 0xC0;
    for (int i = 0; i < 4; i++)
        stage_byte(hdr[i]);
    for (uint32_t i = 0; i < len; i++)
        stage_byte(payload[i]);
    stage_byte((uint8_t)(crc >> 8));
    stage_byte((uint8_t)crc);
    h5.stage[h5.stageLen++] = 0xC0;
    h5.flags &= (uint16_t)~H5_F_CRC_ON;
}

// Picks the next thing to send and stages its frame; 0 when nothing is due.
int stage_next()
{
    static const struct {
        uint16_t flag;
        const uint8_t *payload;
        uint32_t len;
    } LINK_MSGS[] = {
        {H5_F_TX_SYNC, LINK_SYNC, sizeof(LINK_SYNC)},
        {H5_F_TX_SYNC_RSP, LINK_SYNC_RSP, sizeof(LINK_SYNC_RSP)},
        {H5_F_TX_CONFIG, LINK_CONFIG, sizeof(LINK_CONFIG)},
        {H5_F_TX_CONFIG_RSP, LINK_CONFIG_RSP, sizeof(LINK_CONFIG_RSP)},
    };
    // The order matters: link messages first, then unreliable, then reliable, and a bare
    // acknowledgement last, because any frame staged earlier carries the number and clears
    // H5_F_ACK_DUE.
    for (const auto &m : LINK_MSGS) {
        if (h5.flags & m.flag) {
            h5.flags &= (uint16_t)~m.flag;
            stage_frame(H5_CH_LINK, 0, 0, m.payload, m.len);
            return 1;
        }
    }
    Slot &u = h5.unrel[h5.unrelIdx];
    if (u.msg) {
        H5Packet *msg = u.msg;
        u.msg = nullptr;
        msg->offset = 0;
        stage_frame(u.chan, 0, 0, msg->data, msg->length);
        packet_free(msg);
        h5.unrelIdx ^= 1;
        return 1;
    }
    uint8_t out = outstanding();
    if (((h5.relNext - h5.relOldest) & 7) < out) {
        uint8_t seq = h5.relNext;
        Slot &s = h5.rel[seq];
        s.msg->offset = 0;
        stage_frame(s.chan, 1, seq, s.msg->data, s.msg->length);
        h5.relNext = (uint8_t)((seq + 1) & 7);
        restart_retransmit();
        return 1;
    }
    if (h5.flags & H5_F_ACK_DUE) {
        stage_frame(H5_CH_ACK, 0, 0, nullptr, 0);
        return 1;
    }
    return 0;
}

int flush_block()
{
    if (h5.blockLen == 0)
        return 1;
    uint32_t queued = 0;
    if (!UartDrv_Tx(h5.block, h5.blockLen, &queued))
        return 0;
    h5.blockLen = 0;
    return 1;
}

void tx_retry_timeout(uint16_t, void *)
{
    h5.txRetryTimer = TIMER_ID_NONE;
    raise_bg_int2();
}

void arm_tx_retry()
{
    if (h5.txRetryTimer == TIMER_ID_NONE)
        h5.txRetryTimer = sched_add_timer(TX_RETRY_US, tx_retry_timeout, 0, nullptr);
}

// Offers waiting adapter messages while the window can take them.
void offer_upper()
{
    // The head is unlinked only after h5_sendmsg accepts it, which also takes over the message. A
    // reliable head held back by a full window keeps unreliable messages behind it waiting, so the
    // order is preserved.
    while (h5.upperHead) {
        UpperNode *n = h5.upperHead;
        if (h5.flags & H5_F_CHOKE)
            return;
        if (n->rel && outstanding() >= H5_WINDOW)
            return;
        if (!h5_sendmsg(n->msg, n->chan, n->rel))
            return;
        h5.upperHead = n->next;
        if (!h5.upperHead)
            h5.upperTail = nullptr;
        h5.upperCount--;
        pfree(n);
    }
}

} // namespace

// ---- interfaces -----------------------------------------------------------

void h5_set_upper(H5DeliverFn deliver, H5LinkUpFn linkUp)
{
    s_deliver = deliver ? deliver : hciTransportDeliver;
    s_linkUp = linkUp ? linkUp : startControllerBringUp;
}

void h5LinkInit()
{
    cancel(&h5.syncTimer);
    cancel(&h5.configTimer);
    cancel(&h5.txRetryTimer);
    drop_session_packets();
    h5.rxState = RX_HUNT;
    h5.frameLen = 0;
    h5.rxDropped = 0;
    h5.blockLen = 0;
    // Comes last, because it arms the sync timer and raises the transmit vector for a state that
    // must already be empty.
    link_reset();
}

void h5LinkClose()
{
    cancel(&h5.syncTimer);
    cancel(&h5.configTimer);
    cancel(&h5.txRetryTimer);
    drop_session_packets();
    h5.blockLen = 0;
}

void h5_lm_fsm(int event)
{
    for (const LinkTransition &t : LINK_TABLE) {
        if (t.state == h5.state && t.event == event) {
            // Set before the action, so the link-up callback already sees H5_ACTIVE.
            h5.state = t.next;
            t.action();
            return;
        }
    }
}

void h5_sync_timeout(uint16_t, void *)
{
    h5.syncTimer = TIMER_ID_NONE;
    h5_lm_fsm(H5_EV_SYNC_TIMER);
}

void h5_config_timeout(uint16_t, void *)
{
    h5.configTimer = TIMER_ID_NONE;
    h5_lm_fsm(H5_EV_CONFIG_TIMER);
}

void h5_retransmit_timeout(uint16_t, void *)
{
    h5.retxTimer = TIMER_ID_NONE;
    // If nothing was sent since the last rewind there is nothing to repeat; the timer starts again
    // when the next reliable frame is staged.
    if (outstanding() == 0 || h5.relNext == h5.relOldest)
        return;
    // Go-back-N: with 3, 4 and 5 sent and unacknowledged, all three go again from 3.
    h5.relNext = h5.relOldest;
    raise_bg_int2();
    restart_retransmit();
}

// Ownership passes only with a return of 1; on 0 the caller keeps msg.
int h5_sendmsg(H5Packet *msg, uint8_t chan, uint8_t rel)
{
    if (h5.flags & H5_F_CHOKE) {
        DLOGE("%s error: link choked, message refused\n", __func__);
        return 0;
    }
    if (rel > 1 || chan > 15 || msg == nullptr) {
        DLOGE("%s error: rel > 1 || chan > 15 || msg == NULL\n", __func__);
        return 0;
    }
    if (rel) {
        if (outstanding() >= H5_WINDOW) {
            DLOGE("%s error: window full, message refused\n", __func__);
            return 0;
        }
        h5.rel[h5.relFree] = {msg, chan};
        h5.relFree = (uint8_t)((h5.relFree + 1) & 7);
    } else {
        Slot &u = h5.unrel[h5.unrelIdx];
        // One unreliable message waits at a time; a newer one frees and replaces it.
        packet_free(u.msg);
        u = {msg, chan};
    }
    raise_bg_int2();
    return 1;
}

void h5QueueMessage(H5Packet *msg, uint8_t chan, uint8_t rel)
{
    UpperNode *n = static_cast<UpperNode *>(sched_alloc(sizeof(UpperNode)));
    *n = {nullptr, msg, chan, rel};
    if (h5.upperTail)
        h5.upperTail->next = n;
    else
        h5.upperHead = n;
    h5.upperTail = n;
    h5.upperCount++;
    offer_upper();
}

uint32_t h5_rx_putmsg(const uint8_t *bytes, uint32_t len)
{
    uint32_t i = 0;
    while (i < len) {
        uint8_t b = bytes[i++];
        switch (h5.rxState) {
        case RX_HUNT:
            if (b == 0xC0)
                h5.rxState = RX_START;
            break;
        case RX_AFTER_END:
            h5.rxState = (b == 0xC0) ? RX_START : RX_HUNT;
            break;
        case RX_START:
            if (b == 0xC0)
                break;
            h5.frameLen = 0;
            h5.rxState = RX_BODY;
            [[fallthrough]];
        case RX_BODY:
            if (b == 0xC0) {
                h5.rxState = RX_AFTER_END;
                rx_frame();
                h5.frameLen = 0;
                // Stops after one frame even if bytes remain; uartRxInterrupt raises its vector
                // again for the rest.
                return i;
            }
            if (b == 0xDB) {
                h5.rxState = RX_ESCAPE;
                break;
            }
            if (h5.frameLen >= H5_FRAME_BUF) {
                h5.rxDropped++;
                DLOGE("%s error: frame longer than %d bytes\n", __func__, H5_FRAME_BUF);
                h5.rxState = RX_HUNT;
                break;
            }
            h5.frame[h5.frameLen++] = b;
            break;
        case RX_ESCAPE: {
            int v = -1;
            switch (b) {
            case 0xDC: v = 0xC0; break;
            case 0xDD: v = 0xDB; break;
            // 0xDE and 0xDF stand for XON and XOFF, accepted here though stage_byte does not
            // produce them.
            case 0xDE: v = 0x11; break;
            case 0xDF: v = 0x13; break;
            default: break;
            }
            if (v < 0) {
                h5.rxDropped++;
                DLOGE("%s error: bad escape 0xDB 0x%02X\n", __func__, b);
                h5.rxState = RX_HUNT;
                break;
            }
            if (h5.frameLen >= H5_FRAME_BUF) {
                h5.rxDropped++;
                DLOGE("%s error: frame longer than %d bytes\n", __func__, H5_FRAME_BUF);
                h5.rxState = RX_HUNT;
                break;
            }
            h5.frame[h5.frameLen++] = (uint8_t)v;
            h5.rxState = RX_BODY;
            break;
        }
        default:
            h5.rxState = RX_HUNT;
            break;
        }
    }
    return i;
}

void h5_rx_release(H5RxMsg *) {}

void h5_tx_pump()
{
    // A block refused earlier goes first, or bytes would leave out of order.
    if (h5.blockLen && !flush_block()) {
        arm_tx_retry();
        return;
    }
    for (;;) {
        free_acked();
        if (h5.stagePos >= h5.stageLen && !stage_next())
            break;
        uint32_t room = H5_TX_BLOCK - h5.blockLen;
        uint32_t n = h5.stageLen - h5.stagePos;
        // With 2000 bytes in the block and a 100-byte frame, 38 are copied and 62 stay for the
        // next run.
        if (n > room)
            n = room;
        memcpy(h5.block + h5.blockLen, h5.stage + h5.stagePos, n);
        h5.blockLen += n;
        h5.stagePos += n;
        if (h5.blockLen == H5_TX_BLOCK) {
            // One block per run keeps the vector call short; the rest of a
            // cut frame and anything else waiting go in the next run.
            if (!flush_block())
                arm_tx_retry();
            else
                raise_bg_int2();
            return;
        }
    }
    if (!flush_block())
        arm_tx_retry();
}

void h5TxInterrupt(SchedInstance *)
{
    // The pump runs first because it frees acknowledged slots, making room for offer_upper, whose
    // accepted messages raise the vector again.
    h5_tx_pump();
    offer_upper();
}

void h5_status(H5Status *out)
{
    out->state = h5.state;
    out->flags = h5.flags;
    out->txSeqNext = h5.relFree;
    out->unackOldest = h5.relOldest;
    out->txNextSend = h5.relNext;
    out->outstanding = outstanding();
    out->rxSeqExpected = rx_seq_expected();
    out->rxAck = rx_ack();
    out->upperQueued = h5.upperCount;
    out->unreliableWaiting = (h5.unrel[0].msg ? 1u : 0u) + (h5.unrel[1].msg ? 1u : 0u);
    out->rxDropped = h5.rxDropped;
}
