// The SDP server's state machine: the registry's requests and each
// connection's channel, from the connect indication to the disconnect.
#include <cstring>

#include "stack/common/fsm.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/sdp/sdp_config.h"
#include "stack/sdp/sdp_prim.h"
#include "stack/sdp/sds_internal.h"

namespace {

// Returned by an action that raises no follow-up event. Other actions return the event that drives
// the machine's next step.
constexpr uint16_t NONE = FSM_EVENT_NONE;
// Connect result sent when the registry is busy or the CID is already in use.
constexpr uint16_t kNoResources = 4;
// Configuration result sent when the connection's state has no row for the indication.
constexpr uint16_t kConfigRejected = 2;

SdsConnection *C(void *a) { return static_cast<SdsConnection *>(a); }

// The two directions may finish in either order. Both configuration actions end with this test, so
// whichever completes second raises the event that opens the channel.
uint16_t configured_event(const SdsConnection *conn)
{
    return conn->localConfigDone && conn->peerConfigDone ? (uint16_t)SDS_EV_CONFIGURED : NONE;
}

// At most one write is outstanding per connection. writeBusy stays 1 until a confirm arrives with
// nothing left to send, and rsp is not freed here because it goes with the write request.
void write_now(SdsConnection *conn, uint8_t *rsp, uint16_t length)
{
    l2caSendDataWriteReq(conn->cid, length, rsp);
    conn->writeBusy = 1;
}

// A response goes at once, or waits for the previous write's confirm.
void write_response(SdsConnection *conn, uint8_t *rsp, uint16_t length)
{
    if (!conn->writeBusy) {
        write_now(conn, rsp, length);
        return;
    }
    // There is one waiting place, so a newer response replaces an older one. If A is being written
    // and B waits, a new C frees B and is sent after A.
    if (conn->waitingRsp)
        pfree(conn->waitingRsp);
    conn->waitingRsp = rsp;
    conn->waitingRspLength = length;
}

// Notes whom to answer, then turns the store's result into an event; the confirm is sent by the
// action of that next event.
uint16_t a_store(void *, void *arg)
{
    auto *req = static_cast<SdsRegisterReq *>(arg);
    sdsServer.registryRequester = req->hdr.queueId;
    uint8_t *record = req->record;
    // From here sdsStoreRecord owns the buffer, also when it refuses it. Without clearing the
    // pointer, sdpFreePrim would free the record a second time.
    req->record = nullptr;
    uint16_t result = sdsStoreRecord(record, req->length, &sdsServer.registryHandle);
    return result == SDS_RESULT_OK ? SDS_EV_REGISTERED : SDS_EV_REGISTER_FAILED;
}

// The handle is saved before the removal because the confirm reads it from sdsServer, whether the
// removal works or not.
uint16_t a_remove(void *, void *arg)
{
    auto *req = static_cast<SdsUnregisterReq *>(arg);
    sdsServer.registryRequester = req->hdr.queueId;
    sdsServer.registryHandle = req->handle;
    return sdsRemoveRecord(req->handle) == SDS_RESULT_OK ? SDS_EV_UNREGISTERED : SDS_EV_UNREGISTER_FAILED;
}

uint16_t a_accept(void *conn, void *arg)
{
    auto *ind = static_cast<L2caConnectInd *>(arg);
    // Result 0 accepts the channel, and the identifier ties the response to the peer's request.
    l2caSendConnectRes(C(conn)->cid, ind->identifier, 0);
    return NONE;
}

// Relies on the requester and handle that a_store left in sdsServer, so it must run before another
// registry request overwrites them.
uint16_t registered(uint16_t result)
{
    sdsSendRegisterCfm(sdsServer.registryRequester, sdsServer.registryHandle, result);
    return NONE;
}

uint16_t unregistered(uint16_t result)
{
    sdsSendUnregisterCfm(sdsServer.registryRequester, sdsServer.registryHandle, result);
    return NONE;
}

uint16_t a_registered(void *, void *) { return registered(SDS_RESULT_OK); }
uint16_t a_register_failed(void *, void *) { return registered(SDS_RESULT_REFUSED); }
uint16_t a_unregistered(void *, void *) { return unregistered(SDS_RESULT_OK); }
uint16_t a_unregister_failed(void *, void *) { return unregistered(SDS_RESULT_REFUSED); }

// The last thing done to a connection: nothing touches it after.
uint16_t a_free(void *conn, void *)
{
    // Unlinking comes first, so that no lookup by CID can return a connection that is being taken
    // apart.
    SdsConnection *c = C(conn);
    sdsConnectionUnlink(c);
    sdsConnectionClear(c);
    if (c->waitingRsp)
        pfree(c->waitingRsp);
    // sdsServerEvent set this to the connection being handled; left in place, a later
    // sdsMarkServedError would write into freed memory.
    if (sdsServer.served == c)
        sdsServer.served = nullptr;
    pfree(c);
    return NONE;
}

uint16_t a_config_ind(void *conn, void *arg)
{
    SdsConnection *c = C(conn);
    // The flag follows the latest answer, so a refused proposal leaves this direction open until
    // the peer sends an acceptable one.
    c->peerConfigDone = (uint8_t)sdpAnswerConfigInd(static_cast<L2caConfigInd *>(arg), &c->outMtu);
    // Once per channel: after a refused MTU or flow specification the peer
    // asks again, and a second request of ours would reopen a direction
    // already configured.
    if (!c->ownConfigSent) {
        c->ownConfigSent = 1;
        sdpSendOwnConfig(c->cid, c->inMtu);
    }
    return configured_event(c);
}

// Serves both failed configuration and failed writes. It only asks for the disconnect; the
// connection lives on until the disconnected event frees it.
uint16_t a_release(void *conn, void *)
{
    l2caSendDisconnectReq(C(conn)->cid);
    return NONE;
}

uint16_t a_config_ok(void *conn, void *arg)
{
    SdsConnection *c = C(conn);
    auto *cfm = static_cast<L2caConfigCfm *>(arg);
    c->localConfigDone = 1;
    // Without the MTU option in the confirm, the value already in inMtu stands.
    if (cfm->options & L2CA_OPT_MTU)
        c->inMtu = cfm->inMtu;
    return configured_event(c);
}

// Runs on a successful write confirm. Either the waiting response goes out and the connection
// stays busy, or the connection becomes free for a direct write.
uint16_t a_write_waiting(void *conn, void *)
{
    SdsConnection *c = C(conn);
    if (!c->waitingRsp) {
        c->writeBusy = 0;
        return NONE;
    }
    uint8_t *rsp = c->waitingRsp;
    // Cleared before the write, as the buffer now goes with the write request and a_free must not
    // free it too.
    c->waitingRsp = nullptr;
    write_now(c, rsp, c->waitingRspLength);
    return NONE;
}

uint16_t a_serve(void *conn, void *arg)
{
    SdsConnection *c = C(conn);
    auto *ind = static_cast<L2caDataReadInd *>(arg);
    uint16_t length = 0;
    // A null response means nothing is to be sent. The data can be read as flat bytes because
    // route_l2cap has already joined the chain.
    uint8_t *rsp = sdsAnswerPdu(c, static_cast<const uint8_t *>(ind->data), ind->length, &length);
    if (rsp)
        write_response(c, rsp, length);
    // Tested after the response has been written or queued, so the write request of an immediate
    // answer precedes the disconnect. Clearing the flag keeps it to one disconnect request.
    if (c->releaseRequested) {
        c->releaseRequested = 0;
        l2caSendDisconnectReq(c->cid);
    }
    return NONE;
}

// These values index kActions, so both lists must keep the same order. A_CONFIG_FAILED (9) and
// A_WRITE_FAILED (12) both lead to a_release.
enum : uint8_t {
    A_STORE, A_REMOVE, A_ACCEPT, A_REGISTERED, A_REGISTER_FAILED, A_UNREGISTERED, A_UNREGISTER_FAILED,
    A_FREE, A_CONFIG_IND, A_CONFIG_FAILED, A_CONFIG_OK, A_WRITE_WAITING, A_WRITE_FAILED, A_SERVE,
};
constexpr uint8_t NO = FSM_NO_ACTION;

const FsmAction kActions[14] = {
    a_store, a_remove, a_accept, a_registered, a_register_failed, a_unregistered, a_unregister_failed,
    a_free, a_config_ind, a_release, a_config_ok, a_write_waiting, a_release, a_serve,
};

// Each row gives an event, its action and the next state. A good registration runs row 0, a_store
// to updating, which returns SDS_EV_REGISTERED; row 3 then sends the confirm and returns to idle.
// An event without a row in the current state is not taken, and the callers use that to refuse
// requests.
const FsmTransition kTransitions[] = {
    // 0 idle
    {SDS_EV_REGISTER, A_STORE, SDS_ST_UPDATING},
    {SDS_EV_UNREGISTER, A_REMOVE, SDS_ST_UPDATING},
    {SDS_EV_CONNECT_IND, A_ACCEPT, SDS_ST_CONFIGURING},
    // 1 updating
    {SDS_EV_REGISTERED, A_REGISTERED, SDS_ST_IDLE},
    {SDS_EV_REGISTER_FAILED, A_REGISTER_FAILED, SDS_ST_IDLE},
    {SDS_EV_UNREGISTERED, A_UNREGISTERED, SDS_ST_IDLE},
    {SDS_EV_UNREGISTER_FAILED, A_UNREGISTER_FAILED, SDS_ST_IDLE},
    // 2 configuring
    {SDS_EV_DISCONNECTED, A_FREE, SDS_ST_IDLE},
    {SDS_EV_CONFIG_IND, A_CONFIG_IND, SDS_ST_CONFIGURING},
    {SDS_EV_CONFIG_FAILED, A_CONFIG_FAILED, SDS_ST_CONFIGURING},
    {SDS_EV_CONFIG_OK, A_CONFIG_OK, SDS_ST_CONFIGURING},
    {SDS_EV_CONFIGURED, NO, SDS_ST_OPEN},
    // 3 open
    {SDS_EV_DISCONNECTED, A_FREE, SDS_ST_IDLE},
    {SDS_EV_WRITE_OK, A_WRITE_WAITING, SDS_ST_OPEN},
    {SDS_EV_WRITE_FAILED, A_WRITE_FAILED, SDS_ST_OPEN},
    {SDS_EV_REQUEST, A_SERVE, SDS_ST_OPEN},
};

// Each entry is the first row of a state and the next entry is its end: configuring, state 2,
// covers rows 7 to 11. The fifth entry only closes the last state.
const FsmTransition *const kStates[] = {
    kTransitions + 0, kTransitions + 3, kTransitions + 7, kTransitions + 12, kTransitions + 16,
};
// Catches a changed row count, but not a row moved between states; the offsets above must be
// adjusted by hand.
static_assert(sizeof(kTransitions) / sizeof(kTransitions[0]) == 16, "state ranges follow the rows");

const FsmDef sdsServerFsm = {kStates, kActions};

} // namespace

int sdsServerEvent(SdsConnection *conn, uint8_t event, void *prim)
{
    // One table drives two kinds of machine: a null connection means the registry, whose state
    // lies in sdsServer.
    uint8_t *state = conn ? &conn->state : &sdsServer.registryState;
    if (conn)
        sdsServer.served = conn;
    int taken = fsmStep(&sdsServerFsm, state, event, conn, prim);
    // Compares the address only, because a_free may have released the connection during the step.
    // Callers must not use conn after an event that can free it.
    if (sdsServer.served == conn)
        sdsServer.served = nullptr;
    return taken;
}

uint8_t sdsRegistryState()
{
    return sdsServer.registryState;
}

SdsConnection *sdsFindConnection(uint16_t cid)
{
    for (SdsConnection *c = sdsServer.connFirst; c; c = c->next)
        if (c->cid == cid)
            return c;
    return nullptr;
}

void sdsHandleRequest(void *prim)
{
    switch (*static_cast<PrimType *>(prim)) {
    case SDS_REGISTER_REQ: {
        auto *req = static_cast<SdsRegisterReq *>(prim);
        // If the event was not taken, the registry was not idle and the record still belongs to
        // the request. It is freed and cleared here, because sdpFreePrim runs on the same
        // primitive afterwards.
        if (!sdsServerEvent(nullptr, SDS_EV_REGISTER, prim) && req->record) {
            pfree(req->record);
            req->record = nullptr;
            sdsSendRegisterCfm(req->hdr.queueId, sdsServer.nextHandle, SDS_RESULT_REFUSED);
        }
        return;
    }
    case SDS_UNREGISTER_REQ: {
        auto *req = static_cast<SdsUnregisterReq *>(prim);
        // When the event is taken, the confirm comes from the machine's own actions, so this one
        // covers only the busy case.
        if (!sdsServerEvent(nullptr, SDS_EV_UNREGISTER, prim))
            sdsSendUnregisterCfm(req->hdr.queueId, req->handle, SDS_RESULT_REFUSED);
        return;
    }
    case SDS_CONFIG_REQ:
        // The header's second field carries the MTU.
        sdsSetServerMtu(static_cast<PrimHeader *>(prim)->queueId);
        return;
    default:
        return;
    }
}

void sdsHandleConnectInd(void *prim)
{
    auto *ind = static_cast<L2caConnectInd *>(prim);
    // New channels are taken only while the registry is idle, and a CID may name just one
    // connection, since lookups stop at the first match.
    if (sdsServer.registryState != SDS_ST_IDLE || sdsFindConnection(ind->cid)) {
        l2caSendConnectRes(ind->cid, ind->identifier, kNoResources);
        return;
    }
    // Zero-filled memory gives the configuration and write flags their starting value and leaves
    // waitingRsp null.
    auto *conn = static_cast<SdsConnection *>(sched_zalloc(sizeof(SdsConnection)));
    sdsConnectionInit(conn, &ind->addr, ind->cid);
    conn->state = SDS_ST_IDLE;
    // The connection is in the list before the accept goes out, so the events that follow can find
    // it by CID.
    sdsConnectionLink(conn);
    sdsServerEvent(conn, SDS_EV_CONNECT_IND, prim);
}

void sdsHandleL2cap(SdsConnection *conn, void *prim)
{
    switch (*static_cast<PrimType *>(prim)) {
    case L2CA_CONFIG_IND: {
        auto *ind = static_cast<L2caConfigInd *>(prim);
        // An open channel has no row for this event, so a peer that tries to reconfigure it is
        // answered with a rejection instead of silence.
        if (!sdsServerEvent(conn, SDS_EV_CONFIG_IND, prim))
            l2caSendConfigRes(ind->cid, ind->identifier, 0, nullptr, kConfigRejected, 0);
        return;
    }
    case L2CA_CONFIG_CFM:
        sdsServerEvent(conn, static_cast<L2caConfigCfm *>(prim)->result == 0 ? SDS_EV_CONFIG_OK : SDS_EV_CONFIG_FAILED,
                       prim);
        return;
    case L2CA_DATAWRITE_CFM:
        sdsServerEvent(conn, static_cast<L2caDataWriteCfm *>(prim)->result == 0 ? SDS_EV_WRITE_OK : SDS_EV_WRITE_FAILED,
                       prim);
        return;
    case L2CA_DATAREAD_IND:
        // Only the open state has a row for requests; data that comes during configuration is
        // dropped without a reply.
        sdsServerEvent(conn, SDS_EV_REQUEST, prim);
        return;
    case L2CA_DISCONNECT_IND: {
        auto *ind = static_cast<L2caDisconnectInd *>(prim);
        l2caSendDisconnectRes(ind->identifier, ind->cid);
        // Frees the connection through a_free, both here and for the confirm of our own disconnect
        // below, so conn is invalid afterwards.
        sdsServerEvent(conn, SDS_EV_DISCONNECTED, prim);
        return;
    }
    case L2CA_DISCONNECT_CFM:
        sdsServerEvent(conn, SDS_EV_DISCONNECTED, prim);
        return;
    default:
        return;
    }
}
