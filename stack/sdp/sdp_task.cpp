/*
 * Takes messages from two queues and passes each to the SDP client or the SDP server. Requests are
 * split by primitive type, and L2CAP events by the channel's owner, except that connect
 * indications go straight to the server and connect confirms to the client. Each handler takes one
 * message per call, routes it and then frees it with the buffers it still points to, so a receiver
 * that keeps a buffer must clear the pointer first. sdpTaskInit has to run before either handler,
 * since it sets up the state both sides work on.
 */
#include "stack/sdp/sdp_task.h"

#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/msg_block.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/sdp/sdc_client.h"
#include "stack/sdp/sdp_config.h"
#include "stack/sdp/sdp_prim.h"
#include "stack/sdp/sds_server.h"

namespace {

// PSM 1 is the L2CAP service number that Bluetooth assigns to SDP.
constexpr uint16_t kSdpPsm = 1;
constexpr uint16_t kUnknownCid = 3;

// A pointer may be null because the request had no buffer or because its receiver took the buffer
// over.
void free_if(uint8_t *p)
{
    if (p)
        pfree(p);
}

// Whatever is not listed counts as the server's, including unknown types, which sdsHandleRequest
// then ignores.
bool is_client_request(PrimType type)
{
    switch (type) {
    case SDC_SERVICE_SEARCH_REQ:
    case SDC_SERVICE_ATTRIBUTE_REQ:
    case SDC_SERVICE_SEARCH_ATTRIBUTE_REQ:
    case SDC_TERMINATE_REQ:
    case SDC_OPEN_SEARCH_REQ:
    case SDC_CLOSE_SEARCH_REQ:
    case SDC_CONFIG_REQ:
        return true;
    default:
        return false;
    }
}

// Valid only for primitives laid out like L2caCidHead, with the CID in the common place. The
// disconnect indication is not, so it is read through its own struct.
uint16_t cid_of(void *prim)
{
    return static_cast<L2caCidHead *>(prim)->cid;
}

// The client's, else the server connection's, else nobody's.
void to_owner(uint16_t cid, void *prim, void (*nobody)(void *prim))
{
    // The order makes the client's claim win, and just one branch runs, so a primitive is never
    // handled twice. With nobody null, an event for an unowned channel is dropped and the handler
    // frees it.
    if (sdcOwnsCid(cid))
        sdcHandleL2cap(prim);
    else if (SdsConnection *conn = sdsFindConnection(cid))
        sdsHandleL2cap(conn, prim);
    else if (nobody)
        nobody(prim);
}

// A configuration request needs a response even when the channel is unknown here, otherwise the
// peer would wait for it.
void refuse_config(void *prim)
{
    auto *ind = static_cast<L2caConfigInd *>(prim);
    l2caSendConfigRes(ind->cid, ind->identifier, 0, nullptr, kUnknownCid, 0);
}

// Lets the peer finish closing a channel that neither side holds any more. For an owned server
// channel sdsHandleL2cap sends this response itself.
void answer_disconnect(void *prim)
{
    auto *ind = static_cast<L2caDisconnectInd *>(prim);
    l2caSendDisconnectRes(ind->identifier, ind->cid);
}

void route_l2cap(void *prim)
{
    switch (*static_cast<PrimType *>(prim)) {
    // A new incoming channel has no owner yet, so there is no CID to look up.
    case L2CA_CONNECT_IND:
        sdsHandleConnectInd(prim);
        return;
    case L2CA_CONNECT_CFM:
        sdcHandleConnectCfm(prim);
        return;
    case L2CA_CONFIG_IND:
        to_owner(cid_of(prim), prim, refuse_config);
        return;
    case L2CA_CONFIG_CFM:
    case L2CA_DATAWRITE_CFM:
    case L2CA_DISCONNECT_CFM:
        to_owner(cid_of(prim), prim, nullptr);
        return;
    case L2CA_DATAREAD_IND: {
        auto *ind = static_cast<L2caDataReadInd *>(prim);
        // The payload arrives as a chain of message blocks and is joined before routing, with the
        // length updated, because the receivers index it as one run of bytes.
        ind->data = msgBlockChainFlatten(static_cast<MsgBlock *>(ind->data), &ind->length);
        to_owner(cid_of(prim), prim, nullptr);
        return;
    }
    case L2CA_DISCONNECT_IND:
        // Its CID stands after the identifier.
        to_owner(static_cast<L2caDisconnectInd *>(prim)->cid, prim, answer_disconnect);
        return;
    default:
        return;
    }
}

} // namespace

// Buffers are freed before the struct, since their pointers lie inside it. Types without buffers
// fall to the default case and lose only the struct.
void sdpFreePrim(void *prim)
{
    switch (*static_cast<PrimType *>(prim)) {
    case SDC_SERVICE_SEARCH_REQ:
        free_if(static_cast<SdcServiceSearchReq *>(prim)->pattern);
        break;
    case SDC_SERVICE_ATTRIBUTE_REQ:
        free_if(static_cast<SdcServiceAttributeReq *>(prim)->attrList);
        break;
    case SDC_SERVICE_SEARCH_ATTRIBUTE_REQ:
        free_if(static_cast<SdcServiceSearchAttributeReq *>(prim)->pattern);
        free_if(static_cast<SdcServiceSearchAttributeReq *>(prim)->attrList);
        break;
    case SDC_SERVICE_SEARCH_CFM:
        free_if(static_cast<SdcServiceSearchCfm *>(prim)->handles);
        break;
    case SDC_SERVICE_ATTRIBUTE_CFM:
        free_if(static_cast<SdcServiceAttributeCfm *>(prim)->attrData);
        break;
    case SDC_SERVICE_SEARCH_ATTRIBUTE_CFM:
        free_if(static_cast<SdcServiceSearchAttributeCfm *>(prim)->attrData);
        break;
    case SDS_REGISTER_REQ:
        // Null by now if a_store took the record; set only for a request that was never handled,
        // such as one drained at shutdown.
        free_if(static_cast<SdsRegisterReq *>(prim)->record);
        break;
    default:
        break;
    }
    pfree(prim);
}

void sdpTaskInit(void **)
{
    sdcClientInit();
    sdpServerInit();
    // Registration comes last: from then on L2CAP may post events for this PSM, and both sides
    // must be ready for them.
    l2caSendRegisterReq(kSdpPsm, sdpL2capQueue);
}

void sdpTaskDeinit(void **)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    // Requests still queued are freed unhandled and get no answer. Only CLASS_SDP messages have
    // inner buffers known here; others are freed as plain blocks.
    while (sched_take_message(sdpQueue, &cls, &prim)) {
        if (cls == CLASS_SDP && prim)
            sdpFreePrim(prim);
        else if (prim)
            pfree(prim);
    }
    sdcClientFree();
    sdsFreeServer();
}

void sdpTaskHandler(void **)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    if (!sched_take_message(sdpQueue, &cls, &prim))
        return;
    // A cleanup message or an empty one has no type to read, so it must leave before the cast
    // below.
    if (cls == CLASS_CLEANUP || !prim) {
        if (prim)
            pfree(prim);
        return;
    }
    // A payload of another class would be misread as an SDP primitive, so it raises a panic.
    if (cls != CLASS_SDP)
        sched_panic(PANIC_MYSTERY);
    if (is_client_request(*static_cast<PrimType *>(prim)))
        sdcHandleRequest(prim);
    else
        sdsHandleRequest(prim);
    sdpFreePrim(prim);
}

void sdpL2capTaskDeinit(void **)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    // These primitives have not been through route_l2cap, so a data indication still holds its
    // block chain. They go to sdpFreeL2capPrim, while the handler gives its routed ones to
    // l2caFreeUpPrim.
    while (sched_take_message(sdpL2capQueue, &cls, &prim)) {
        if (cls == CLASS_L2CAP && prim)
            sdpFreeL2capPrim(prim);
        else if (prim)
            pfree(prim);
    }
}

void sdpL2capTaskHandler(void **)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    if (!sched_take_message(sdpL2capQueue, &cls, &prim))
        return;
    if (cls == CLASS_CLEANUP || !prim) {
        if (prim)
            pfree(prim);
        return;
    }
    if (cls != CLASS_L2CAP)
        sched_panic(PANIC_MYSTERY);
    route_l2cap(prim);
    // The receivers may read the primitive while they run but must not keep a pointer into it.
    l2caFreeUpPrim(prim);
}
