// What the BNEP task sends up: to its user, and to the distinct queues of
// the listener slots.
#include "stack/bnep/bnep_state.h"

namespace {

// Takes over the primitive. Until a register or set-flags request has named a queue there is no
// receiver, so it is freed with its chain.
void to_user(void *prim)
{
    if (bnepData->user == QUEUE_ID_NONE) {
        bnepFreePrim(prim);
        return;
    }
    sched_post_message(bnepData->user, CLASS_BNEP, prim);
}

// Each distinct queue among the used listener slots, once.
template <typename F> void each_listener_queue(F f)
{
    // A slot is skipped when an earlier used slot has the same queue: queues 5, 5, 7 call f for 5
    // and 7 only. Free slots are left out of the comparison too, since their queue field means
    // nothing.
    const BnepListener *ls = bnepData->listeners;
    for (int i = 0; i < BNEP_LISTENERS; i++) {
        if (ls[i].addr.w[0] == BNEP_LISTEN_WORD)
            continue;
        bool seen = false;
        for (int j = 0; j < i; j++)
            if (ls[j].addr.w[0] != BNEP_LISTEN_WORD && ls[j].queue == ls[i].queue)
                seen = true;
        if (!seen)
            f(ls[i].queue);
    }
}

} // namespace

void bnepSendConnectCfm(uint16_t result)
{
    auto *p = primNew<BnepConnectCfm>(BNEP_CONNECT_CFM);
    p->result = result;
    to_user(p);
}

void bnepSendConnectInd(uint16_t status, const BnepConn *c)
{
    auto *p = primNew<BnepConnectInd>(BNEP_CONNECT_IND);
    p->status = status;
    // The id is the L2CAP channel id, the same value a disconnect request hands back for
    // bnepConnByCid to look up.
    p->id = c->cid;
    p->addr = c->remote;
    // Other statuses report a failure or a loss, for which no agreed roles are filled in.
    if (status == BNEP_IND_INITIATOR || status == BNEP_IND_RESPONDER) {
        p->remoteRole = bnepData->remoteRole;
        p->localRole = bnepData->localRole;
    }
    to_user(p);
}

void bnepSendDisconnectInd(uint16_t id, uint16_t reason)
{
    auto *p = primNew<BnepDisconnectInd>(BNEP_DISCONNECT_IND);
    p->id = id;
    p->reason = reason;
    to_user(p);
}

void bnepSendRoleChangeInd()
{
    auto *p = primNew<BnepRoleChangeInd>(BNEP_ROLE_CHANGE_IND);
    p->remoteRole = bnepData->remoteRole;
    p->localRole = bnepData->localRole;
    to_user(p);
}

void bnepSendRolesInd()
{
    // Each queue gets its own primitive, because the receiver owns what is posted to it. The post
    // bypasses to_user, so listeners are told even when no user is registered.
    each_listener_queue([](uint16_t q) {
        auto *p = primNew<BnepRolesInd>(BNEP_ROLES_IND);
        p->queue = q;
        p->remoteRole = bnepData->remoteRole;
        p->localRole = bnepData->localRole;
        sched_post_message(q, CLASS_BNEP, p);
    });
}

void bnepSendLinkGoneInd()
{
    each_listener_queue([](uint16_t q) {
        auto *p = primNew<BnepLinkGoneInd>(BNEP_LINK_GONE_IND);
        p->queue = q;
        sched_post_message(q, CLASS_BNEP, p);
    });
}
