// The BNEP task: its instance, the dispatch of the user's requests and of
// L2CAP's primitives, and the drain at deinit.
#include "stack/bnep/bnep_task.h"

#include "core/task_table.h"
#include "stack/bnep/bnep_state.h"
#include "stack/l2cap/l2cap_lib.h"

namespace {

// Bits 15, 14, 13 of a request's flags are the local flags' bits 8, 9, 10.
void set_user_bits(uint16_t flags, uint16_t queue)
{
    // The three flags are rebuilt from zero, so a bit missing from the request clears its flag,
    // while the role bits in the local flags are kept. Request flags 0xA000 give 0x0100 | 0x0400 =
    // 0x0500.
    uint16_t bits = 0;
    if (flags & 0x8000)
        bits |= BNEP_F_NO_LISTENERS;
    if (flags & 0x4000)
        bits |= BNEP_F_ALL_TO_USER;
    if (flags & 0x2000)
        bits |= BNEP_F_NOT_TO_USER;
    bnepData->flags = (uint16_t)((bnepData->flags & ~BNEP_F_USER_BITS) | bits);
    bnepData->user = queue;
}

// An unknown id, or a connection still in configuration or setup, is ignored without an answer.
// The record stays in the list here; only the flag and the L2CAP request go out.
void disconnect_req(const BnepDisconnectReq *req)
{
    BnepConn *c = bnepConnByCid(req->id);
    if (!c || bnepState(c) != BNEP_ST_CONNECTED)
        return;
    c->state |= BNEP_S_USER_DISCONNECT;
    l2caSendDisconnectReq(c->cid);
}

// A nonzero result ends the connection only when the local side is NAP or GN, the remote side is
// PANU and the connection is not marked BNEP_F_SINGLE.
void role_switch_ind(const BnepRoleSwitchInd *ind)
{
    BnepConn *c = bnepConnByAddr(ind->addr);
    if (!c || !ind->result || bnepData->localRole == BNEP_ROLE_PANU || bnepData->remoteRole != BNEP_ROLE_PANU ||
        (c->roleFlags & BNEP_F_SINGLE))
        return;
    c->state |= BNEP_S_SWITCH_FAILED;
    l2caSendDisconnectReq(c->cid);
}

void bnep_in(void *prim)
{
    switch (*static_cast<PrimType *>(prim)) {
    case BNEP_SET_FLAGS_REQ: {
        auto *p = static_cast<BnepSetFlagsReq *>(prim);
        set_user_bits(p->flags, p->queue);
        break;
    }
    case BNEP_REGISTER_REQ: {
        auto *p = static_cast<BnepRegisterReq *>(prim);
        set_user_bits(p->flags, p->queue);
        bnepData->local = p->addr;
        l2caSendRegisterReq(BNEP_PSM, bnepQueue);
        break;
    }
    case BNEP_CONNECT_REQ:
        bnepConnectReqIn(static_cast<BnepConnectReq *>(prim));
        break;
    case BNEP_LISTENER_ADD_REQ:
        bnepListenerAdd(static_cast<BnepListenerReq *>(prim));
        break;
    case BNEP_LISTENER_REMOVE_REQ:
        bnepListenerRemove(static_cast<BnepListenerReq *>(prim));
        break;
    case BNEP_LISTENER_DATA_REQ:
        bnepListenerDataReqIn(static_cast<BnepListenerDataReq *>(prim));
        break;
    case BNEP_DATA_REQ:
        bnepDataReqIn(static_cast<BnepDataReq *>(prim));
        break;
    case BNEP_MULTICAST_DATA_REQ:
        bnepMulticastDataReqIn(static_cast<BnepDataReq *>(prim));
        break;
    case BNEP_DISCONNECT_REQ:
        disconnect_req(static_cast<BnepDisconnectReq *>(prim));
        break;
    case BNEP_IGNORED_275:
        break;
    case BNEP_ROLE_SWITCH_IND:
        role_switch_ind(static_cast<BnepRoleSwitchInd *>(prim));
        break;
    default:
        sched_panic(PANIC_MYSTERY);
    }
    // Every handled request is freed here together with its data chain, so a handler that passes
    // the chain on must detach it from the primitive first.
    bnepFreePrim(prim);
}

} // namespace

void bnepTaskInit(void **inst)
{
    auto *d = static_cast<BnepData *>(sched_zalloc(sizeof(BnepData)));
    d->user = QUEUE_ID_NONE;
    // A zeroed slot would count as used with queue 0, so each slot is marked free explicitly. The
    // null connection list and empty flags come from the zeroed allocation.
    for (BnepListener &l : d->listeners)
        l.addr.w[0] = BNEP_LISTEN_WORD;
    bnepData = d;
    *inst = d;
}

void bnepTaskDeinit(void **inst)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    while (sched_take_message(bnepQueue, &cls, &prim)) {
        // Each class needs its own release routine, because BNEP and L2CAP primitives can own
        // chains that a plain pfree would leak.
        if (cls == CLASS_BNEP)
            bnepFreePrim(prim);
        else if (cls == CLASS_L2CAP)
            l2caFreeChainPrim(prim);
        else if (prim)
            pfree(prim);
    }
    if (bnepData) {
        // The loop ends only because bnepConnFree takes the record off the list, and it must run
        // before the instance holding the list head is freed.
        while (bnepData->conns)
            bnepConnFree(bnepData->conns);
        pfree(bnepData);
    }
    bnepData = nullptr;
    *inst = nullptr;
}

// Takes at most one message per call. BNEP requests are freed by bnep_in, whereas an L2CAP
// primitive is left to bnepL2capIn and is not touched afterwards.
void bnepTaskHandler(void **)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    if (!sched_take_message(bnepQueue, &cls, &prim))
        return;
    if (cls == CLASS_CLEANUP) {
        if (prim)
            pfree(prim);
        return;
    }
    if (!prim)
        return;
    if (cls == CLASS_BNEP)
        bnep_in(prim);
    else if (cls == CLASS_L2CAP)
        bnepL2capIn(prim);
    else
        sched_panic(PANIC_MYSTERY);
}
