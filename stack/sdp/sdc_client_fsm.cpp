// The SDP client's state machine: its table and actions.
#include <cstring>

#include "stack/l2cap/l2cap_lib.h"
#include "stack/sdp/sdc_client.h"
#include "stack/sdp/sdp_config.h"
#include "stack/sdp/sdp_prim.h"
#include "stack/dm/dm_core.h"

// The single client. Its state field is driven by the table below, while the actions and the step
// parts in other files share the rest, so a second transaction cannot run beside the first.
SdcClient sdcClient;

namespace {

constexpr uint16_t NONE = FSM_EVENT_NONE;

// Valid only for the search and attribute events; the other events pass different arguments.
SdcRequestContext *request_of(void *arg) { return static_cast<SdcRequestContext *>(arg); }

// The two directions may finish in either order. The first to finish yields no event, and the
// second yields SDC_EV_CONFIGURED, which moves the machine to open.
uint16_t configured_event()
{
    return sdcClient.localConfigDone && sdcClient.peerConfigDone ? (uint16_t)SDC_EV_CONFIGURED : NONE;
}

// Only asks for the disconnect. The client is cleaned up by a_finish, once the disconnect confirm
// or indication arrives.
void release()
{
    l2caSendDisconnectReq(sdcClient.cid);
}

// Ends a request in progress that has no result yet.
void end_open_request(uint16_t result)
{
    // The first result wins: a terminated request keeps SDC_TERMINATED when the channel is lost
    // afterwards.
    if (sdcClient.request && !sdcClient.done)
        sdcEndRequest(result);
}

// Failed connects by L2CAP result: 0xDDDE, 2, 3, 4, 0xEEEE.
uint16_t connect_failure(uint16_t l2capResult)
{
    static const uint16_t kResults[5] = {0xDDDE, 2, 3, 4, 0xEEEE};
    bool open = sdcClient.openMode;
    // With detailed results, the position in the list is added to a base. L2CAP result 3 sits at
    // index 2 and becomes 7 for an open search or 32 for a request. Without the flag, or for an
    // unlisted result, the general code 2 or 19 is used.
    if (dmConfigFlags & SDC_DM_DETAILED_RESULTS) {
        for (uint16_t i = 0; i < 5; i++)
            if (kResults[i] == l2capResult)
                return (uint16_t)((open ? SDC_OPEN_LINK_LOST : SDC_CONNECT_LINK_LOST) + i);
    }
    return open ? SDC_OPEN_FAILED : SDC_CONNECT_FAILED;
}

uint16_t a_store_connect(void *, void *arg)
{
    sdcStoreRequest(request_of(arg)->prim);
    // Tells the sender of the event that the request was accepted; otherwise it would be answered
    // busy.
    request_of(arg)->taken = 1;
    sdcConnect();
    return NONE;
}

uint16_t a_open(void *, void *arg)
{
    // SDC_EV_OPEN passes the primitive itself, not an SdcRequestContext.
    auto *req = static_cast<SdcOpenSearchReq *>(arg);
    SdcClient &c = sdcClient;
    // a_finish takes this back if the opening fails.
    c.openCount++;
    c.openMode = 1;
    deviceAddrCopy(&c.addr, &req->addr);
    c.requester = req->hdr.queueId;
    sdcConnect();
    return NONE;
}

// Declared early because failed connects and disconnect indications end through the same cleanup.
uint16_t a_finish(void *, void *);

uint16_t a_connect_failed(void *, void *arg)
{
    uint16_t result = connect_failure(*static_cast<uint16_t *>(arg));
    // A request terminated while connecting keeps its result 29.
    if (sdcClient.request)
        end_open_request(result);
    else
        sdcClient.result = result;
    return a_finish(nullptr, nullptr);
}

uint16_t a_connected(void *, void *)
{
    SdcClient &c = sdcClient;
    // Set by a_terminate while the connect was under way. The channel has come up only to be
    // released, and no configuration is sent.
    if (c.closeRequested) {
        release();
        return NONE;
    }
    // Flags left from an earlier channel would let configured_event report success after only one
    // side is done.
    c.localConfigDone = 0;
    c.peerConfigDone = 0;
    sdpSendOwnConfig(c.cid, c.inMtu);
    return NONE;
}

uint16_t a_terminate(void *, void *)
{
    sdcClient.closeRequested = 1;
    sdcEndRequest(SDC_TERMINATED);
    // Only an open channel can move on at once. While connecting, a_connected finds closeRequested
    // and releases the channel instead.
    return sdcClient.state == SDC_ST_OPEN ? sdcDoneEvent() : NONE;
}

// Serves a close during configuration or in the open state, and also a connect that succeeds after
// it was cancelled.
uint16_t a_release_lost(void *, void *)
{
    end_open_request(SDC_CHANNEL_LOST);
    release();
    return NONE;
}

// The state stays configuring until the disconnect is confirmed, and a_finish then reports the
// result stored here.
uint16_t a_config_failed(void *, void *)
{
    release();
    uint16_t result = sdcClient.openMode ? SDC_OPEN_FAILED : SDC_CONFIG_FAILED;
    if (sdcClient.request)
        end_open_request(result);
    else
        sdcClient.result = result;
    return NONE;
}

uint16_t a_config_ok(void *, void *arg)
{
    auto *cfm = static_cast<L2caConfigCfm *>(arg);
    sdcClient.localConfigDone = 1;
    // Without the MTU option in the confirm, inMtu keeps the value that was proposed.
    if (cfm->options & L2CA_OPT_MTU)
        sdcClient.inMtu = cfm->inMtu;
    return configured_event();
}

uint16_t a_config_ind(void *, void *arg)
{
    // Each indication overwrites the flag, so the latest answer decides whether the peer's side is
    // done.
    sdcClient.peerConfigDone = (uint8_t)sdpAnswerConfigInd(static_cast<L2caConfigInd *>(arg), &sdcClient.outMtu);
    return configured_event();
}

uint16_t a_configured(void *, void *)
{
    SdcClient &c = sdcClient;
    // An open search has nothing to send yet: its requester gets the confirm, and the channel
    // stays up for later requests. Otherwise the stored request goes out, and if it cannot,
    // SDC_EV_DONE releases the channel.
    if (c.openMode && !c.request) {
        sdcSendOpenSearchCfm(c.requester, SDC_OK);
        return NONE;
    }
    return sdcSendRequestPdu() ? NONE : (uint16_t)SDC_EV_DONE;
}

uint16_t a_disconnect_ind(void *, void *)
{
    // The result must be set first, because a_finish delivers it.
    end_open_request(SDC_CHANNEL_LOST);
    return a_finish(nullptr, nullptr);
}

uint16_t a_finish(void *, void *)
{
    SdcClient &c = sdcClient;
    // Picks an opening that failed: no request, and result 2 or anything from 5 up. Result 7 gives
    // an open confirm with 7 and lowers openCount. Result 0 takes the other branch and gives a
    // close indication, since the search had been open.
    if (c.openMode && !c.request && (c.result == SDC_OPEN_FAILED || c.result >= SDC_OPEN_LINK_LOST)) {
        sdcSendOpenSearchCfm(c.requester, c.result);
        if (c.openCount)
            c.openCount--;
    } else {
        // Delivery comes before the resets below, which wipe the request and its result.
        if (c.request)
            sdcDeliver(true);
        if (c.openMode)
            sdcSendCloseSearchInd(c.requester, 1);
    }
    c.openMode = 0;
    sdcResetRequest();
    sdcClearChannel();
    return NONE;
}

// Requests on an open search: only from its requester.
uint16_t a_open_request(void *, void *arg)
{
    SdcRequestContext *ctx = request_of(arg);
    auto *hdr = static_cast<PrimHeader *>(ctx->prim);
    // taken stays 0 for a different requester, so its request is refused as busy and the running
    // search is not affected.
    if (!sdcClient.openMode || hdr->queueId != sdcClient.requester)
        return NONE;
    sdcStoreRequest(ctx->prim);
    ctx->taken = 1;
    // A request that cannot be sent is delivered and reset, but the channel survives; SDC_EV_DONE
    // would disconnect it.
    return sdcSendRequestPdu() ? NONE : (uint16_t)SDC_EV_DONE_OPEN;
}

uint16_t a_write_ok(void *, void *)
{
    sdcWritePending();
    return NONE;
}

uint16_t a_write_failed(void *, void *)
{
    // No state change yet: the stored result reaches the requester when the disconnect completes.
    release();
    end_open_request(SDC_WRITE_FAILED);
    return NONE;
}

uint16_t a_response(void *, void *arg)
{
    auto *ind = static_cast<L2caDataReadInd *>(arg);
    uint8_t *pdu = static_cast<uint8_t *>(ind->data);
    uint16_t length = ind->length;
    // The buffer is taken out of the primitive because sdcTakeResponse becomes its owner. Left in
    // place, it could be freed again along with the primitive.
    ind->data = nullptr;
    ind->length = 0;
    if (!pdu)
        return NONE;
    return sdcTakeResponse(pdu, length);
}

uint16_t a_release(void *, void *)
{
    release();
    return NONE;
}

uint16_t a_deliver_reset(void *, void *)
{
    // The order matters, as the reset discards what is being delivered.
    sdcDeliver(true);
    sdcResetRequest();
    return NONE;
}

// These values are indexes into kActions, so both lists must keep the same order and length.
// Several names share one function, for example the three stores.
enum : uint8_t {
    A_STORE_SEARCH, A_STORE_ATTRIBUTE, A_STORE_SEARCH_ATTRIBUTE, A_OPEN, A_CONNECT_FAILED, A_CONNECTED,
    A_TERMINATE, A_RELEASE_LOST, A_CONFIG_FAILED, A_CONFIG_OK, A_CONFIG_IND, A_CONFIGURED, A_DISCONNECT_IND,
    A_FINISH, A_OPEN_SEARCH, A_OPEN_ATTRIBUTE, A_OPEN_SEARCH_ATTRIBUTE, A_WRITE_OK, A_WRITE_FAILED,
    A_RESPONSE, A_RELEASE, A_DELIVER_RESET,
};
constexpr uint8_t NO = FSM_NO_ACTION;

const FsmAction kActions[22] = {
    a_store_connect, a_store_connect, a_store_connect, a_open, a_connect_failed, a_connected,
    a_terminate, a_release_lost, a_config_failed, a_config_ok, a_config_ind, a_configured, a_disconnect_ind,
    a_finish, a_open_request, a_open_request, a_open_request, a_write_ok, a_write_failed,
    a_response, a_release, a_deliver_reset,
};

// Rows are grouped by state, each giving event, action and next state. The SDC_EV_TERMINATE rows
// keep their state, so a_terminate's test of the current state does not depend on when the new one
// is stored.
const FsmTransition kTransitions[] = {
    // 0 idle
    {SDC_EV_SEARCH, A_STORE_SEARCH, SDC_ST_CONNECTING},
    {SDC_EV_ATTRIBUTE, A_STORE_ATTRIBUTE, SDC_ST_CONNECTING},
    {SDC_EV_SEARCH_ATTRIBUTE, A_STORE_SEARCH_ATTRIBUTE, SDC_ST_CONNECTING},
    {SDC_EV_OPEN, A_OPEN, SDC_ST_CONNECTING},
    // 1 connecting
    {SDC_EV_CONNECT_FAILED, A_CONNECT_FAILED, SDC_ST_IDLE},
    {SDC_EV_CONNECTED, A_CONNECTED, SDC_ST_CONFIGURING},
    {SDC_EV_CLOSE, NO, SDC_ST_CONNECT_CANCELLED},
    {SDC_EV_TERMINATE, A_TERMINATE, SDC_ST_CONNECTING},
    // 2 configuring
    {SDC_EV_CLOSE, A_RELEASE_LOST, SDC_ST_DISCONNECTING},
    {SDC_EV_TERMINATE, A_TERMINATE, SDC_ST_CONFIGURING},
    {SDC_EV_CONFIG_FAILED, A_CONFIG_FAILED, SDC_ST_CONFIGURING},
    {SDC_EV_CONFIG_OK, A_CONFIG_OK, SDC_ST_CONFIGURING},
    {SDC_EV_CONFIG_IND, A_CONFIG_IND, SDC_ST_CONFIGURING},
    {SDC_EV_CONFIGURED, A_CONFIGURED, SDC_ST_OPEN},
    {SDC_EV_DISCONNECT_IND, A_DISCONNECT_IND, SDC_ST_IDLE},
    {SDC_EV_DISCONNECT_CFM, A_FINISH, SDC_ST_IDLE},
    // 3 open
    {SDC_EV_SEARCH, A_OPEN_SEARCH, SDC_ST_OPEN},
    {SDC_EV_ATTRIBUTE, A_OPEN_ATTRIBUTE, SDC_ST_OPEN},
    {SDC_EV_SEARCH_ATTRIBUTE, A_OPEN_SEARCH_ATTRIBUTE, SDC_ST_OPEN},
    {SDC_EV_CLOSE, A_RELEASE_LOST, SDC_ST_DISCONNECTING},
    {SDC_EV_TERMINATE, A_TERMINATE, SDC_ST_OPEN},
    {SDC_EV_DISCONNECT_IND, A_DISCONNECT_IND, SDC_ST_IDLE},
    {SDC_EV_DISCONNECT_CFM, A_FINISH, SDC_ST_IDLE},
    {SDC_EV_WRITE_OK, A_WRITE_OK, SDC_ST_OPEN},
    {SDC_EV_WRITE_FAILED, A_WRITE_FAILED, SDC_ST_OPEN},
    {SDC_EV_RESPONSE, A_RESPONSE, SDC_ST_OPEN},
    {SDC_EV_DONE, A_RELEASE, SDC_ST_DISCONNECTING},
    {SDC_EV_DONE_OPEN, A_DELIVER_RESET, SDC_ST_OPEN},
    // 4 connect cancelled
    {SDC_EV_CONNECT_FAILED, A_FINISH, SDC_ST_IDLE},
    {SDC_EV_CONNECTED, A_RELEASE_LOST, SDC_ST_DISCONNECTING},
    // 5 disconnecting
    {SDC_EV_DISCONNECT_IND, A_DISCONNECT_IND, SDC_ST_IDLE},
    {SDC_EV_DISCONNECT_CFM, A_FINISH, SDC_ST_IDLE},
};

// The rows of state n run from entry n up to entry n + 1, and the last entry only marks the end.
// Configuring, state 2, has rows 8 to 15. A row added to one state shifts every later offset.
const FsmTransition *const kStates[] = {
    kTransitions + 0, kTransitions + 4, kTransitions + 8, kTransitions + 16,
    kTransitions + 28, kTransitions + 30, kTransitions + 32,
};
// Checks the total alone; a row moved between states needs its offset changed by hand.
static_assert(sizeof(kTransitions) / sizeof(kTransitions[0]) == 32, "state ranges follow the rows");

} // namespace

const FsmDef sdcClientFsm = {kStates, kActions};

int sdcClientEvent(uint8_t event, void *arg)
{
    // A return of 0 tells sdcHandleL2cap that a configuration indication was not handled, and it
    // then answers the peer itself.
    return fsmStep(&sdcClientFsm, &sdcClient.state, event, &sdcClient, arg);
}
