// The SDP client's channel primitives, each turned into its machine's event.
#include "stack/l2cap/l2cap_lib.h"
#include "stack/sdp/sdc_client.h"

bool sdcOwnsCid(uint16_t cid)
{
    // Cid 0 means no channel, so a question about cid 0 is answered false even while the client's
    // own cid is 0.
    return sdcClient.cid != 0 && sdcClient.cid == cid;
}

void sdcHandleConnectCfm(void *prim)
{
    auto *cfm = static_cast<L2caConnectCfm *>(prim);
    uint16_t result = cfm->result;
    // An interim answer: the final confirm is still to come, so the machine is not told.
    if (result == L2CA_RESULT_PENDING)
        return;
    bool waiting = sdcClient.state == SDC_ST_CONNECTING || sdcClient.state == SDC_ST_CONNECT_CANCELLED;
    if (result != L2CA_RESULT_SUCCESS) {
        // The event gets the address of a local, which is enough because the action reads it
        // during the call. A failure nobody waits for is dropped.
        if (waiting)
            sdcClientEvent(SDC_EV_CONNECT_FAILED, &result);
        return;
    }
    if (!waiting) {
        // A channel nobody waits for is not kept open.
        l2caSendDisconnectReq(cfm->cid);
        return;
    }
    // Must be set before the event, since a_connected configures or releases the channel by this
    // cid.
    sdcClient.cid = cfm->cid;
    sdcClientEvent(SDC_EV_CONNECTED, prim);
}

void sdcHandleL2cap(void *prim)
{
    switch (*static_cast<PrimType *>(prim)) {
    case L2CA_CONFIG_IND: {
        auto *ind = static_cast<L2caConfigInd *>(prim);
        // Outside configuration the channel's settings stay as they are.
        if (!sdcClientEvent(SDC_EV_CONFIG_IND, prim))
            l2caSendConfigRes(ind->cid, ind->identifier, 0, nullptr, 2, 0);
        return;
    }
    case L2CA_CONFIG_CFM:
        sdcClientEvent(static_cast<L2caConfigCfm *>(prim)->result == 0 ? SDC_EV_CONFIG_OK : SDC_EV_CONFIG_FAILED, prim);
        return;
    case L2CA_DATAWRITE_CFM:
        sdcClientEvent(static_cast<L2caDataWriteCfm *>(prim)->result == 0 ? SDC_EV_WRITE_OK : SDC_EV_WRITE_FAILED,
                       prim);
        return;
    case L2CA_DATAREAD_IND:
        // The response action takes the data buffer out of the primitive, so ind->data may be null
        // afterwards.
        sdcClientEvent(SDC_EV_RESPONSE, prim);
        return;
    case L2CA_DISCONNECT_IND: {
        auto *ind = static_cast<L2caDisconnectInd *>(prim);
        // Answered before the event and in every state, because the peer needs its response even
        // when the machine has no row for the event.
        l2caSendDisconnectRes(ind->identifier, ind->cid);
        sdcClientEvent(SDC_EV_DISCONNECT_IND, prim);
        return;
    }
    case L2CA_DISCONNECT_CFM:
        sdcClientEvent(SDC_EV_DISCONNECT_CFM, prim);
        return;
    default:
        return;
    }
}
