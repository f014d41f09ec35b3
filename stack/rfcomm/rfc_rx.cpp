// Frame reception: every L2CAP data indication of a multiplexer becomes
// events of its DLC machines or of the multiplexer machine.
#include "stack/rfcomm/rfc_core.h"
#include "stack/rfcomm/rfc_dlc_table.h"
#include "stack/rfcomm/rfc_frame.h"
#include "stack/rfcomm/rfc_lib.h"
#include "stack/rfcomm/rfc_mux_table.h"

namespace {

// A channel counts as registered once an owner was given it; channel 0 and numbers above the last
// one given do not.
bool registered(uint8_t channel) { return rfcServerChannelQueue(rfcInst(), channel) != QUEUE_ID_NONE; }

void send_dm(RfcMux *mux, uint8_t dlci) { rfcSendCtrlFrame(mux, dlci, RFC_CTRL_DM); }

// Tells the peer that a command is not supported, quoting its type octet as received.
void send_nsc(RfcMux *mux, uint8_t typeByte)
{
    uint8_t b[RFC_MCC_MAX_FIXED];
    rfcSendMcc(mux, b, rfcNscEncode(b, typeByte));
}

void flow_ind(RfcMux *mux, PrimType type)
{
    auto *p = static_cast<RfcFlowInd *>(rfcUpPrim(type, sizeof(RfcFlowInd)));
    p->mux = mux->id;
    rfcPostUp(mux->user, p);
}

// A frame on a data DLCI; buf (n bytes, the whole frame) passes on with
// received data.
void data_dlci(RfcMux *mux, const RfcFrame &f, uint8_t *buf)
{
    RfcDlc *d = rfcDlcByDlci(mux, f.dlci);
    RfcEventArg arg{};
    if (!d) {
        // Shifting out the direction bit leaves the server channel, so DLCIs 10 and 11 both mean
        // channel 5. The multiplexer machine takes this event because no DLC exists yet to receive
        // it.
        if (f.control == RFC_CTRL_SABM && registered((uint8_t)(f.dlci >> 1))) {
            arg.dlci = f.dlci;
            rfcMuxEvent(mux, RFC_MUX_EV_SABM_NEW_DLCI, &arg);
        } else if (f.control != RFC_CTRL_DM && f.control != RFC_CTRL_DM_NO_F) {
            // Anything else for an unknown DLCI is refused with DM. A DM itself gets no answer, or
            // two sides without the DLC could go on refusing each other.
            send_dm(mux, f.dlci);
        }
        pfree(buf);
        return;
    }
    switch (f.control) {
    case RFC_CTRL_UA:
        // The frame does not say whether it answers our SABM or our DISC; the DLC's state decides.
        rfcDlcEvent(d, d->state == RFC_DLC_DISCONNECTING ? RFC_DLC_EV_UA_DISCONNECTING : RFC_DLC_EV_UA_CONNECTING, &arg);
        break;
    case RFC_CTRL_DM:
    case RFC_CTRL_DM_NO_F:
        // While connecting, a DM is the peer's refusal; in other states it takes down an existing
        // DLC.
        if (d->state == RFC_DLC_CONNECTING) {
            rfcDlcEvent(d, RFC_DLC_EV_DM_CONNECTING, &arg);
        } else {
            arg.reason = RFC_DM_RECEIVED;
            rfcDlcEvent(d, RFC_DLC_EV_MUX_DOWN, &arg);
        }
        break;
    case RFC_CTRL_DISC:
        rfcDlcEvent(d, RFC_DLC_EV_DISC, &arg);
        break;
    case RFC_CTRL_SABM:
        rfcDlcEvent(d, RFC_DLC_EV_SABM, &arg);
        break;
    default: { // UIH
        if (f.control == RFC_CTRL_UIH_PF && !mux->creditFlow) {
            // Sent before the event, while the DLC's user and channel can still be read; d is not
            // touched after the event.
            rfcReleaseIndSend(d->user, mux->id, d->serverChannel, RFC_CREDITS_WITHOUT_FLOW);
            rfcDlcEvent(d, RFC_DLC_EV_RELEASE, &arg);
            break;
        }
        // A frame can bring credits without data. It still raises the event, with length 0 and a
        // null data pointer.
        arg.credits = f.hasCredits ? f.credits : 0;
        arg.length = f.infoLen;
        if (f.infoLen) {
            // The block takes over the whole frame buffer and points past the header, so the
            // payload is not copied. Clearing buf keeps the end of the function from freeing it a
            // second time.
            MsgBlock *b = msgBlockCreate(0);
            b->alloc = buf;
            b->data = buf + f.headerLen;
            b->length = f.infoLen;
            arg.data = b;
            buf = nullptr;
        }
        rfcDlcEvent(d, RFC_DLC_EV_DATA_IN, &arg);
        // Frees what the event left in arg.data; an action that keeps the chain has to clear the
        // pointer.
        msgBlockFreeChain(arg.data);
        break;
    }
    }
    if (buf)
        pfree(buf);
}

// PN, MSC, RPN and RLS about a DLC.
void dlc_command(RfcMux *mux, const RfcMcc &m)
{
    int at = rfcMccDlci(&m);
    // Commands about the control channel itself carry nothing to act on.
    if (at < 2)
        return;
    uint8_t dlci = (uint8_t)at;
    RfcDlc *d = rfcDlcByDlci(mux, dlci);
    // An existing DLC is enough, even if its channel has no registrant; without either the peer
    // gets DM before the command is decoded.
    if (!d && !registered((uint8_t)(dlci >> 1))) {
        send_dm(mux, dlci);
        return;
    }
    RfcEventArg arg{};
    // The command and its values point into the received frame, so they are valid only while the
    // event runs.
    arg.mcc = &m;
    arg.dlci = dlci;
    switch (m.type) {
    case RFC_MCC_PN:
        if (!rfcPnDecode(&m, &arg.pn))
            return;
        // With a DLC, command and response go to its machine. Without one, only a command can lead
        // to a new DLC, through the multiplexer machine; a response matches nothing and is
        // answered with DM.
        if (d)
            rfcDlcEvent(d, m.cr ? RFC_DLC_EV_PN_CMD : RFC_DLC_EV_PN_RSP, &arg);
        else if (m.cr)
            rfcMuxEvent(mux, RFC_MUX_EV_PN_NEW_DLCI, &arg);
        else
            send_dm(mux, dlci);
        return;
    case RFC_MCC_RPN:
        if (!rfcRpnDecode(&m, &arg.rpn))
            return;
        if (d)
            rfcDlcEvent(d, m.cr ? RFC_DLC_EV_RPN_CMD : RFC_DLC_EV_RPN_RSP, &arg);
        else if (m.cr)
            rfcMuxEvent(mux, RFC_MUX_EV_RPN_NEW_DLCI, &arg);
        else
            send_dm(mux, dlci);
        return;
    case RFC_MCC_MSC:
        if (!rfcMscDecode(&m, &arg.msc))
            return;
        // Unlike PN and RPN, an MSC for a DLC that does not exist never leads to a new one.
        if (d)
            rfcDlcEvent(d, m.cr ? RFC_DLC_EV_MSC_CMD : RFC_DLC_EV_MSC_RSP, &arg);
        else
            send_dm(mux, dlci);
        return;
    default: // RLS
        if (!rfcRlsDecode(&m, &arg.rls))
            return;
        // An RLS response carries nothing to pass on; it only ends the wait for it.
        if (!d)
            send_dm(mux, dlci);
        else if (m.cr)
            rfcDlcEvent(d, RFC_DLC_EV_RLS_CMD, &arg);
        else
            rfcTimerStop(&d->rlsTimer);
        return;
    }
}

void flow_command(RfcMux *mux, const RfcMcc &m)
{
    // Credit-based flow control replaces FCON and FCOFF, so on such a multiplexer they are refused
    // as unsupported.
    if (mux->creditFlow) {
        send_nsc(mux, m.typeByte);
        return;
    }
    if (!m.cr)
        return;
    uint8_t b[RFC_MCC_MAX_FIXED];
    // The peer gets its response, with the command bit 0, before the user hears of the change.
    rfcSendMcc(mux, b, rfcEmptyMccEncode(b, m.type, 0));
    flow_ind(mux, m.type == RFC_MCC_FCON ? RFC_FCON_IND : RFC_FCOFF_IND);
}

void command(RfcMux *mux, const uint8_t *info, uint16_t n)
{
    RfcMcc m;
    if (!rfcMccParse(info, n, &m))
        return;
    switch (m.type) {
    case RFC_MCC_PN:
    case RFC_MCC_MSC:
    case RFC_MCC_RPN:
    case RFC_MCC_RLS:
        dlc_command(mux, m);
        return;
    case RFC_MCC_TEST:
        if (m.cr) {
            // The peer's test data is echoed only on an open multiplexer; in other states the
            // command is dropped without an answer.
            if (mux->state == RFC_MUX_OPEN) {
                // Three bytes more than the test data leave room for the type and length octets.
                auto *b = static_cast<uint8_t *>(sched_alloc((size_t)m.len + 3));
                rfcSendMcc(mux, b, rfcTestEncode(b, 0, m.value, m.len));
                pfree(b);
            }
        } else {
            RfcEventArg arg{};
            arg.mcc = &m;
            rfcMuxEvent(mux, RFC_MUX_EV_TEST_RSP, &arg);
        }
        return;
    case RFC_MCC_FCON:
    case RFC_MCC_FCOFF:
        flow_command(mux, m);
        return;
    case RFC_MCC_NSC: {
        // Without the refused type octet there is nothing to report.
        if (m.len < 1)
            return;
        auto *p = static_cast<RfcNscInd *>(rfcUpPrim(RFC_NSC_IND, sizeof(RfcNscInd)));
        p->mux = mux->id;
        // For example, 0xE3 gives command type 0xE0 and cr 1.
        p->commandType = (uint8_t)(m.value[0] & 0xFC);
        p->cr = (uint16_t)(m.value[0] >> 1 & 1);
        rfcPostUp(mux->user, p);
        return;
    }
    default:
        send_nsc(mux, m.typeByte);
        return;
    }
}

void control_dlci(RfcMux *mux, const RfcFrame &f, const uint8_t *buf)
{
    RfcEventArg arg{};
    switch (f.control) {
    case RFC_CTRL_SABM:
        rfcMuxEvent(mux, RFC_MUX_EV_SABM, &arg);
        return;
    case RFC_CTRL_UA:
        rfcMuxEvent(mux, RFC_MUX_EV_UA, &arg);
        return;
    case RFC_CTRL_DM:
    case RFC_CTRL_DM_NO_F:
        // While we wait for the UA, a DM is the peer's refusal to open. In other states it is
        // handled like the loss of the L2CAP channel.
        rfcMuxEvent(mux, mux->state == RFC_MUX_WAIT_UA ? RFC_MUX_EV_DM_WAIT_UA : RFC_MUX_EV_L2CAP_GONE, &arg);
        return;
    case RFC_CTRL_DISC:
        rfcMuxEvent(mux, RFC_MUX_EV_DISC, &arg);
        return;
    // What remains is data on the control channel, which holds a multiplexer command.
    default:
        command(mux, buf + f.headerLen, f.infoLen);
        return;
    }
}

} // namespace

// Takes ownership of the chain and frees it on every path. The frame is copied into one flat
// buffer first, because the parser and the command decoders work on contiguous bytes.
void rfcFrameIn(RfcMux *mux, MsgBlock *chain)
{
    uint16_t n = msgBlockChainLength(chain);
    if (n == 0) {
        msgBlockFreeChain(chain);
        return;
    }
    auto *buf = static_cast<uint8_t *>(sched_alloc(n));
    msgBlockChainRead(&chain, buf, n);
    msgBlockFreeChain(chain);
    RfcFrame f;
    // The parser needs the flow mode, since only with credit flow can a credit octet stand between
    // header and payload.
    if (!rfcFrameParse(buf, n, mux->creditFlow, &f)) {
        pfree(buf);
        return;
    }
    // DLCIs 0 and 1 both go to the control channel. data_dlci takes over buf, while control_dlci
    // only reads it and leaves the freeing to this function.
    if (f.dlci > 1) {
        data_dlci(mux, f, buf);
        return;
    }
    control_dlci(mux, f, buf);
    pfree(buf);
}
