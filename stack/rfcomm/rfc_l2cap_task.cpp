// The rfcL2cap task: L2CAP primitives of RFCOMM's PSM, and the rfcDm task:
// answers to RFCOMM's security checks.
#include "core/task_table.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/rfcomm/rfc_core.h"
#include "stack/rfcomm/rfc_dlc_table.h"
#include "stack/rfcomm/rfc_mux_table.h"
#include "stack/rfcomm/rfc_task.h"

namespace {

constexpr uint16_t L2CAP_REFUSED_NO_RESOURCES = 4;

// Wraps a primitive for events that need nothing else. connect_ind and disconnect_ind bypass it,
// the first because it needs the result of rfcMuxEvent, the second because it fills more of the
// argument.
void mux_event(RfcMux *mux, uint16_t event, void *prim) { rfcMuxPrimEvent(mux, event, prim); }

// Data indications reach this task as chains whatever their length.
void free_l2cap(void *prim)
{
    auto *ind = static_cast<L2caDataReadInd *>(prim);
    // read_ind sets data to null once it has taken the chain, so a chain is still attached here
    // only when the indication was never handled, as when the queue is drained or no instance
    // exists.
    if (ind->type == L2CA_DATAREAD_IND) {
        msgBlockFreeChain(static_cast<MsgBlock *>(ind->data));
        pfree(ind);
        return;
    }
    l2caFreePrim(prim);
}

void connect_ind(RfcInstance *rfc, L2caConnectInd *ind)
{
    // The channel id is tried first so that a multiplexer already tied to this channel is found.
    // The address then finds one tied to another channel, and only an unknown phone gets a new
    // one.
    RfcMux *mux = rfcMuxByCid(rfc, ind->cid);
    if (!mux)
        mux = rfcMuxByAddr(rfc, &ind->addr);
    if (!mux)
        mux = rfcMuxNew(rfc, &ind->addr);
    if (!mux) {
        l2caSendConnectRes(ind->cid, ind->identifier, L2CAP_REFUSED_NO_RESOURCES);
        return;
    }
    // Read before the event runs, because the event may change or release the multiplexer. When
    // the channel is its own, an unhandled event sends no refusal.
    bool own = mux->cid == ind->cid;
    RfcEventArg arg{};
    arg.prim = ind;
    // One multiplexer per phone: a further channel while it is set up or
    // open is refused rather than left pending for good.
    if (!rfcMuxEvent(mux, RFC_MUX_EV_L2CAP_CONNECT_IND, &arg) && !own)
        l2caSendConnectRes(ind->cid, ind->identifier, L2CAP_REFUSED_NO_RESOURCES);
}

void connect_cfm(RfcInstance *rfc, L2caConnectCfm *cfm)
{
    RfcMux *mux = rfcMuxByAddr(rfc, &cfm->addr);
    if (!mux)
        return;
    // Whatever the result, this branch ends the multiplexer. A failed request leaves no channel to
    // disconnect, while a pending one is disconnected just like an accepted one.
    if (mux->closeWhenConnected && mux->state == RFC_MUX_L2CAP_CONNECTING) {
        // Closed by its user while our request was out: the channel the
        // peer accepted goes at once.
        if (cfm->result == L2CA_RESULT_SUCCESS || cfm->result == L2CA_RESULT_PENDING)
            l2caSendDisconnectReq(cfm->cid);
        rfcMuxFree(rfc, mux);
        return;
    }
    // Any result other than success or pending counts as failure.
    uint16_t event = RFC_MUX_EV_L2CAP_FAILED;
    if (cfm->result == L2CA_RESULT_SUCCESS)
        event = RFC_MUX_EV_L2CAP_UP;
    else if (cfm->result == L2CA_RESULT_PENDING)
        event = RFC_MUX_EV_L2CAP_PENDING;
    mux_event(mux, event, cfm);
}

void write_cfm(RfcInstance *rfc, L2caDataWriteCfm *cfm)
{
    RfcMux *mux = rfcMuxByCid(rfc, cfm->cid);
    if (!mux)
        return;
    // Cleared before the event and before rfcTransmitNext, so that both see no write in progress.
    mux->writeOutstanding = 0;
    // A failed write ends the channel from our side. The event carries no peerDisconnected mark,
    // unlike the one raised in disconnect_ind.
    if (cfm->result != 0) {
        l2caSendDisconnectReq(mux->cid);
        mux_event(mux, RFC_MUX_EV_L2CAP_GONE, cfm);
        return;
    }
    mux_event(mux, RFC_MUX_EV_WRITE_CFM, cfm);
    // Frames queued while the control channel opened go out in any state.
    if ((mux = rfcMuxByCid(rfc, cfm->cid)) != nullptr)
        rfcTransmitNext(mux);
}

void read_ind(RfcInstance *rfc, L2caDataReadInd *ind)
{
    RfcMux *mux = rfcMuxByCid(rfc, ind->cid);
    auto *chain = static_cast<MsgBlock *>(ind->data);
    // The chain now belongs to this function. Without the null, free_l2cap would release it a
    // second time after the handler returns.
    ind->data = nullptr;
    if (!mux) {
        msgBlockFreeChain(chain);
        return;
    }
    // RFCOMM relies on L2CAP to deliver everything in order, so after a loss the channel is closed
    // and this chain is discarded instead of parsed.
    if (ind->dropped) {
        msgBlockFreeChain(chain);
        l2caSendDisconnectReq(mux->cid);
        mux_event(mux, RFC_MUX_EV_DATA_DROPPED, ind);
        return;
    }
    rfcFrameIn(mux, chain);
}

void disconnect_ind(RfcInstance *rfc, L2caDisconnectInd *ind)
{
    RfcMux *mux = rfcMuxByCid(rfc, ind->cid);
    // With no multiplexer to run the event, the response is sent from here. Otherwise the
    // identifier travels in the event argument.
    if (!mux) {
        l2caSendDisconnectRes(ind->identifier, ind->cid);
        return;
    }
    RfcEventArg arg{};
    arg.prim = ind;
    arg.peerDisconnected = 1;
    arg.identifier = ind->identifier;
    rfcMuxEvent(mux, RFC_MUX_EV_L2CAP_GONE, &arg);
}

void handle(RfcInstance *rfc, void *prim)
{
    switch (*static_cast<PrimType *>(prim)) {
    case L2CA_REGISTER_CFM: {
        // Confirms for another PSM are ignored. The one for RFCOMM's PSM completes start-up, so
        // the initialisation requester gets its answer only after L2CAP has replied.
        if (static_cast<L2caRegisterCfm *>(prim)->psm != RFC_PSM)
            break;
        auto *p = static_cast<RfcInitCfm *>(rfcUpPrim(RFC_INIT_CFM, sizeof(RfcInitCfm)));
        p->value = rfc->initValue;
        p->reportOn = rfc->reportQueue != QUEUE_ID_NONE;
        p->reportThreshold = rfc->reportThreshold;
        p->reportInterval = rfc->reportInterval;
        rfcPostUp(rfc->initRequester, p);
        break;
    }
    case L2CA_CONNECT_IND:
        connect_ind(rfc, static_cast<L2caConnectInd *>(prim));
        break;
    case L2CA_CONNECT_CFM:
        connect_cfm(rfc, static_cast<L2caConnectCfm *>(prim));
        break;
    case L2CA_CONFIG_IND:
        // Configuration events for a channel without a multiplexer are dropped.
        if (RfcMux *mux = rfcMuxByCid(rfc, static_cast<L2caConfigInd *>(prim)->cid))
            mux_event(mux, RFC_MUX_EV_CONFIG_IND, prim);
        break;
    case L2CA_CONFIG_CFM: {
        auto *cfm = static_cast<L2caConfigCfm *>(prim);
        if (RfcMux *mux = rfcMuxByCid(rfc, cfm->cid))
            mux_event(mux, cfm->result == 0 ? RFC_MUX_EV_CONFIG_CFM : RFC_MUX_EV_CONFIG_FAILED, prim);
        break;
    }
    case L2CA_DATAWRITE_CFM:
        write_cfm(rfc, static_cast<L2caDataWriteCfm *>(prim));
        break;
    case L2CA_DATAREAD_IND:
        read_ind(rfc, static_cast<L2caDataReadInd *>(prim));
        break;
    case L2CA_DISCONNECT_IND:
        disconnect_ind(rfc, static_cast<L2caDisconnectInd *>(prim));
        break;
    default:
        break;
    }
}

} // namespace

void rfcL2capTaskDeinit(void **) { rfcDrain(rfcL2capQueue, CLASS_L2CAP, free_l2cap); }

void rfcL2capTaskHandler(void **)
{
    void *prim = nullptr;
    // One call handles at most one primitive.
    if (!rfcTakePrim(rfcL2capQueue, CLASS_L2CAP, &prim))
        return;
    if (RfcInstance *rfc = rfcInst())
        handle(rfc, prim);
    // Released here for every type, with or without an instance, so handlers only borrow the
    // primitive and must not free it.
    free_l2cap(prim);
}

void rfcDmTaskDeinit(void **) { rfcDrain(rfcDmQueue, CLASS_DM, dmFreeUpPrim); }

void rfcDmTaskHandler(void **)
{
    void *prim = nullptr;
    if (!rfcTakePrim(rfcDmQueue, CLASS_DM, &prim))
        return;
    auto *cfm = static_cast<DmSmAccessCfm *>(prim);
    RfcInstance *rfc = rfcInst();
    if (rfc && cfm->type == DM_SM_ACCESS_CFM) {
        // The multiplexer or the DLC may have gone while the check ran. The answer is then
        // dropped, and the primitive is still freed below.
        RfcMux *mux = rfcMuxByAddr(rfc, &cfm->addr);
        // The first context byte holds the DLCI that the check was made for.
        RfcDlc *d = mux ? rfcDlcById(mux, cfm->context[0]) : nullptr;
        if (d) {
            RfcEventArg arg{};
            arg.prim = cfm;
            arg.reason = cfm->status;
            rfcDlcEvent(d, cfm->status == 0 ? RFC_DLC_EV_ACCESS_GRANTED : RFC_DLC_EV_ACCESS_REFUSED, &arg);
        }
    }
    dmFreeUpPrim(prim);
}
