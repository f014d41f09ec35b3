/*
 * Passes primitives between L2CAP's users and L2CAP, all arriving on one queue and handled one per
 * call. Registration requests fill a table from PSM to user queue; connection events use it to
 * fill a second table from CID to queue. Upstream primitives are then delivered through one table
 * or the other, and those with no receiver are freed. A user must therefore register its PSM
 * before it can receive anything for its channels.
 */
#include "stack/l2cap/l2cap_router.h"

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/msg_block.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/l2cap/l2cap_prim.h"

namespace {

// Connectionless data and the PSM-flag answers travel on this CID's route.
constexpr uint16_t CID_CONNECTIONLESS = 2;

uint16_t psm_queue(const L2capRouter *r, uint16_t psm)
{
    for (const L2capRouterPsm &s : r->psms)
        if (!s.free && s.psm == psm)
            return s.queue;
    return QUEUE_ID_NONE;
}

L2capRouterRoute *find_route(L2capRouter *r, uint16_t cid)
{
    for (L2capRouterRoute &rt : r->routes)
        if (!rt.free && rt.cid == cid)
            return &rt;
    return nullptr;
}

// Without a registration for the PSM, or with no free slot, no route is made. An equal CID and
// queue pair is not added twice, as happens when a pending connect confirmation is followed by the
// final one.
void add_route(L2capRouter *r, uint16_t psm, uint16_t cid)
{
    uint16_t queue = psm_queue(r, psm);
    if (queue == QUEUE_ID_NONE)
        return;
    for (const L2capRouterRoute &rt : r->routes)
        if (!rt.free && rt.cid == cid && rt.queue == queue)
            return;
    for (L2capRouterRoute &rt : r->routes) {
        if (rt.free) {
            // Rewrites the whole slot, so a disconnectRequested mark from an earlier channel can't
            // carry over.
            rt = {0, 0, cid, queue};
            return;
        }
    }
}

void free_route(L2capRouter *r, uint16_t cid)
{
    if (L2capRouterRoute *rt = find_route(r, cid))
        rt->free = 1;
}

void forward(void *prim) { sched_post_message(l2capQueue, CLASS_L2CAP, prim); }

// Data indications reach the router with their data still a chain whatever
// their length, so they are not freed by the length rule of the library.
void drop(void *prim) { l2caFreeChainPrim(prim); }

// Upstream primitives keep the receiver's QueueId right after the type.
void deliver(void *prim, uint16_t queue)
{
    if (queue == QUEUE_ID_NONE) {
        drop(prim);
        return;
    }
    // Writes the second 16-bit word, which is the queue field in the upstream structs. After the
    // post the primitive belongs to the receiver and must not be touched.
    static_cast<uint16_t *>(prim)[1] = queue;
    sched_post_message(queue, CLASS_L2CAP, prim);
}

void by_psm(L2capRouter *r, void *prim, uint16_t psm) { deliver(prim, psm_queue(r, psm)); }

void by_cid(L2capRouter *r, void *prim, uint16_t cid)
{
    L2capRouterRoute *rt = find_route(r, cid);
    deliver(prim, rt ? rt->queue : QUEUE_ID_NONE);
}


// Valid only where the CID directly follows the queue. L2caDisconnectInd has its identifier in
// between, so that case reads the CID through its own struct.
uint16_t cid_of(void *prim) { return static_cast<L2caCidHead *>(prim)->cid; }

void route(L2capRouter *r, void *prim)
{
    switch (*static_cast<PrimType *>(prim)) {
    case L2CA_REGISTER_REQ: {
        auto *p = static_cast<L2caRegisterReq *>(prim);
        for (L2capRouterPsm &s : r->psms) {
            if (s.free) {
                // The user's queue has to be saved before it is overwritten below. L2CAP then sees
                // the router as the registrant and sends its answers here, and by_psm finds the
                // real user.
                s = {0, p->queue, p->psm};
                break;
            }
        }
        p->queue = l2capRouterQueue;
        forward(prim);
        return;
    }
    case L2CA_REGISTER_CFM:
        by_psm(r, prim, static_cast<L2caRegisterCfm *>(prim)->psm);
        return;
    case L2CA_GROUP_CLOSE_CFM:
        by_psm(r, prim, static_cast<L2caGroupCloseCfm *>(prim)->psm);
        return;
    case L2CA_CONNECT_REQ:
    case L2CA_CONFIG_REQ:
    case L2CA_CONFIG_RES:
    case L2CA_DATAWRITE_REQ:
    case L2CA_PING_REQ:
    case L2CA_GETINFO_REQ:
    case L2CA_GROUP_OPEN_REQ:
    case L2CA_GROUP_CLOSE_REQ:
        forward(prim);
        return;
    case L2CA_CONNECT_RES: {
        auto *p = static_cast<L2caConnectRes *>(prim);
        // 0 and 1 are success and pending and keep the route made by the indication; from 2 up the
        // connection is refused and the route goes.
        if (p->response >= 2)
            free_route(r, p->cid);
        forward(prim);
        return;
    }
    case L2CA_CONNECT_IND: {
        auto *p = static_cast<L2caConnectInd *>(prim);
        // The route comes first, so that later primitives for this CID can be delivered.
        add_route(r, p->psm, p->cid);
        by_psm(r, prim, p->psm);
        return;
    }
    case L2CA_CONNECT_CFM: {
        auto *p = static_cast<L2caConnectCfm *>(prim);
        if (p->result == L2CA_RESULT_SUCCESS || p->result == L2CA_RESULT_PENDING)
            add_route(r, p->psm, p->cid);
        else
            free_route(r, p->cid);
        // Delivery goes by PSM because a failed connection has no route left, and its user still
        // needs the result.
        by_psm(r, prim, p->psm);
        return;
    }
    case L2CA_CONFIG_IND:
    case L2CA_CONFIG_CFM:
    case L2CA_DATAWRITE_CFM:
    case L2CA_TIMEOUT_IND:
        by_cid(r, prim, cid_of(prim));
        return;
    case L2CA_DISCONNECT_IND:
        by_cid(r, prim, static_cast<L2caDisconnectInd *>(prim)->cid);
        return;
    case L2CA_DATAREAD_IND: {
        auto *p = static_cast<L2caDataReadInd *>(prim);
        L2capRouterRoute *rt = find_route(r, p->cid);
        if (!rt) {
            drop(prim);
            return;
        }
        // Flattening also stores the buffer's length in p->length. Other users receive the chain
        // itself.
        if (rt->queue == cmQueue)
            // The connection manager takes its data as one flat buffer.
            p->data = msgBlockChainFlatten(static_cast<MsgBlock *>(p->data), &p->length);
        deliver(prim, rt->queue);
        return;
    }
    case L2CA_DISCONNECT_REQ: {
        // Remembers that the user is owed a confirmation, in case the peer's own disconnect
        // crosses this request.
        if (L2capRouterRoute *rt = find_route(r, static_cast<L2caDisconnectReq *>(prim)->cid))
            rt->disconnectRequested = 1;
        forward(prim);
        return;
    }
    case L2CA_DISCONNECT_RES: {
        auto *p = static_cast<L2caDisconnectRes *>(prim);
        L2capRouterRoute *rt = find_route(r, p->cid);
        // Both sides asked to disconnect. The route is freed below, so a confirmation arriving
        // later could not be delivered by CID; the user gets one made here instead.
        if (rt && rt->disconnectRequested) {
            auto *cfm = static_cast<L2caDisconnectCfm *>(sched_zalloc(sizeof(L2caDisconnectCfm)));
            cfm->type = L2CA_DISCONNECT_CFM;
            cfm->queue = rt->queue;
            cfm->cid = p->cid;
            cfm->result = L2CA_RESULT_SUCCESS;
            sched_post_message(rt->queue, CLASS_L2CAP, cfm);
        }
        free_route(r, p->cid);
        forward(prim);
        return;
    }
    case L2CA_DISCONNECT_CFM: {
        // The CID is read before delivery gives the primitive away, and the route is freed after
        // it, since by_cid needs the route to find the user.
        uint16_t cid = cid_of(prim);
        by_cid(r, prim, cid);
        free_route(r, cid);
        return;
    }
    case L2CA_GROUP_OPEN_CFM:
        by_psm(r, prim, static_cast<L2caGroupOpenCfm *>(prim)->psm);
        return;
    case L2CA_PSM_FLAG_SET_REQ: {
        auto *p = static_cast<L2caPsmFlagReq *>(prim);
        p->queue = l2capRouterQueue;
        // Flag answers carry no PSM or CID, so this route is how they find the user. It needs the
        // PSM registered already, as add_route looks up the queue there.
        add_route(r, p->psm, CID_CONNECTIONLESS);
        forward(prim);
        return;
    }
    case L2CA_PSM_FLAG_CFM:
    case L2CA_PSM_FLAG_CLEAR_CFM:
        by_cid(r, prim, CID_CONNECTIONLESS);
        return;
    case L2CA_PSM_FLAG_CLEAR_REQ:
        // The connectionless route is left in place, because the answer to the clear is delivered
        // over it.
        static_cast<L2caPsmFlagReq *>(prim)->queue = l2capRouterQueue;
        forward(prim);
        return;
    default:
        // Ping and information answers, and requests that must be posted
        // straight to L2CAP, end here.
        DLOGD("%s drops primitive %u\n", __func__, (unsigned)*static_cast<PrimType *>(prim));
        l2caFreePrim(prim);
        return;
    }
}

} // namespace

void l2capRouterInit(void **inst)
{
    auto *r = static_cast<L2capRouter *>(sched_zalloc(sizeof(L2capRouter)));
    // Zeroed memory would read as slots in use, so each one has to be marked free.
    for (L2capRouterPsm &s : r->psms)
        s.free = 1;
    for (L2capRouterRoute &rt : r->routes)
        rt.free = 1;
    *inst = r;
}

void l2capRouterDeinit(void **inst)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    // Empties the queue before the instance goes, so messages still waiting don't leak. L2CAP
    // primitives need drop, which also frees the data they own; others are plain allocations.
    while (sched_take_message(l2capRouterQueue, &cls, &prim)) {
        if (cls == CLASS_L2CAP)
            drop(prim);
        else if (prim)
            pfree(prim);
    }
    if (*inst)
        pfree(*inst);
    *inst = nullptr;
}

void l2capRouterHandler(void **inst)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    if (!sched_take_message(l2capRouterQueue, &cls, &prim))
        return;
    // A cleanup message carries at most a plain allocation, which is freed without routing. Any
    // other class but CLASS_L2CAP is a fatal error, as route reads a primitive type from the start
    // of the message.
    if (cls == CLASS_CLEANUP) {
        if (prim)
            pfree(prim);
        return;
    }
    if (cls != CLASS_L2CAP)
        sched_panic(PANIC_MYSTERY);
    route(static_cast<L2capRouter *>(*inst), prim);
}
