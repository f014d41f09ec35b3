// The transmit queue: one L2CAP write in flight per multiplexer, the control
// DLC served first, the data DLCs in turn.
#include "stack/l2cap/l2cap_lib.h"
#include "stack/rfcomm/rfc_core.h"
#include "stack/rfcomm/rfc_frame.h"

namespace {

// The control DLC is the head of the multiplexer's list, with the data DLCs behind it. Insertions
// must keep that order. The result is null for an empty list.
RfcDlc *control_dlc(RfcMux *mux) { return mux->dlcs; }

// Data DLCs stopped by the peer's FC bit wait while credit-based flow is off.
bool ready(const RfcMux *mux, const RfcDlc *d)
{
    return d->txHead && !(d->flowStopped && !mux->creditFlow);
}

// Round robin in two passes: from the DLC after the last served to the end, then from the first up
// to that point. With data DLCs 1, 2, 3 and 2 served last, the order tried is 3, 1, 2; after 3,
// start is null and the second pass covers them all.
RfcDlc *next_data_dlc(RfcMux *mux)
{
    RfcDlc *first = control_dlc(mux) ? control_dlc(mux)->next : nullptr;
    RfcDlc *start = mux->lastServed ? mux->lastServed->next : first;
    for (RfcDlc *d = start; d; d = d->next)
        if (ready(mux, d))
            return d;
    for (RfcDlc *d = first; d && d != start; d = d->next)
        if (ready(mux, d))
            return d;
    return nullptr;
}

// The C/R bit of a command: 1 from the initiator's side, 0 from the other. Responses carry the
// inverse.
uint8_t command_cr(const RfcMux *mux) { return mux->initiator ? 1 : 0; }

} // namespace

void rfcStartTimer(TimerId *timer, uint32_t us, TimerFn fn, void *ptr)
{
    rfcTimerStop(timer);
    *timer = sched_add_timer(us, fn, 0, ptr);
}

void rfcQueueFrame(RfcDlc *dlc, MsgBlock *frame, RfcDlc *confirm, int front)
{
    auto *e = static_cast<RfcTxEntry *>(sched_zalloc(sizeof(RfcTxEntry)));
    e->confirm = confirm;
    e->length = msgBlockChainLength(frame);
    e->frame = frame;
    if (front) {
        e->next = dlc->txHead;
        dlc->txHead = e;
        // On an empty queue the new entry is also the tail; otherwise the next append would
        // overwrite txHead.
        if (!dlc->txTail)
            dlc->txTail = e;
    } else {
        if (dlc->txTail)
            dlc->txTail->next = e;
        else
            dlc->txHead = e;
        dlc->txTail = e;
    }
    rfcTransmitNext(dlc->mux);
}

void rfcTransmitNext(RfcMux *mux)
{
    // Nothing can be written before the L2CAP channel is known.
    if (mux->writeOutstanding || mux->cid == 0)
        return;
    // Control frames skip the flow check and leave lastServed alone, so they do not disturb the
    // turn of the data DLCs.
    RfcDlc *d = control_dlc(mux);
    if (!d || !d->txHead) {
        d = next_data_dlc(mux);
        if (!d)
            return;
        mux->lastServed = d;
    }
    RfcTxEntry *e = d->txHead;
    d->txHead = e->next;
    if (!d->txHead)
        d->txTail = nullptr;
    mux->awaitingConfirm = e->confirm;
    // Blocks further writes until it is cleared, so frames queued meanwhile stay in their DLC's
    // queue.
    mux->writeOutstanding = 1;
    l2caSendDataWriteReq(mux->cid, 0, e->frame);
    pfree(e);
}

void rfcSendCtrlFrame(RfcMux *mux, uint8_t dlci, uint8_t control)
{
    bool command = control == RFC_CTRL_SABM || control == RFC_CTRL_DISC;
    // For the initiator a SABM carries 1 and a UA 0; for the responder it is the other way round.
    uint8_t cr = command ? command_cr(mux) : (uint8_t)!command_cr(mux);
    rfcQueueFrame(control_dlc(mux), rfcFrameBuild(dlci, cr, control, -1, nullptr), nullptr, 0);
}

void rfcSendDisc(RfcDlc *dlc)
{
    RfcMux *mux = dlc->mux;
    // Queued on the DLC itself, behind its waiting data, where rfcSendCtrlFrame would let the DISC
    // overtake it.
    rfcQueueFrame(dlc, rfcFrameBuild(dlc->dlci, command_cr(mux), RFC_CTRL_DISC, -1, nullptr), nullptr, 0);
}

void rfcSendMcc(RfcMux *mux, const uint8_t *bytes, uint16_t n)
{
    // The bytes are copied, so callers such as flow_req may pass a buffer on their stack.
    MsgBlock *info = msgBlockNew(n);
    for (uint16_t i = 0; i < n; i++)
        info->data[i] = bytes[i];
    rfcQueueFrame(control_dlc(mux), rfcFrameBuild(0, command_cr(mux), RFC_CTRL_UIH, -1, info), nullptr, 0);
}

void rfcSendUih(RfcDlc *dlc, MsgBlock *info, int credits, RfcDlc *confirm, int front)
{
    // Zero credits still select the frame with a credit field; only a negative value means none.
    uint8_t control = credits >= 0 ? RFC_CTRL_UIH_PF : RFC_CTRL_UIH;
    MsgBlock *frame = rfcFrameBuild(dlc->dlci, command_cr(dlc->mux), control, credits, info);
    rfcQueueFrame(dlc, frame, confirm, front);
}
