// Connection records: one per L2CAP channel on PSM 15, newest first.
#include "stack/bnep/bnep_state.h"

// Holds the list head and the agreed roles; it must be set before any of the list functions below
// runs.
BnepData *bnepData = nullptr;

BnepConn *bnepConnNew(uint16_t cid, uint16_t roleFlags, const BdAddr *peer)
{
    auto *c = static_cast<BnepConn *>(sched_zalloc(sizeof(BnepConn)));
    c->cid = cid;
    c->roleFlags = roleFlags;
    c->peer = *peer;
    c->remote = bnepEtherFromBdAddr(peer);
    c->next = bnepData->conns;
    bnepData->conns = c;
    return c;
}

BnepConn *bnepConnByCid(uint16_t cid)
{
    for (BnepConn *c = bnepData->conns; c; c = c->next)
        if (c->cid == cid)
            return c;
    return nullptr;
}

// Records still in setup are passed over, so a null result can also mean that the peer is not
// connected yet.
BnepConn *bnepConnByAddr(const EtherAddr &addr)
{
    for (BnepConn *c = bnepData->conns; c; c = c->next)
        if (bnepState(c) == BNEP_ST_CONNECTED && bnepEtherEqual(c->remote, addr))
            return c;
    return nullptr;
}

bool bnepSetupInProgress()
{
    for (BnepConn *c = bnepData->conns; c; c = c->next)
        if (bnepState(c) != BNEP_ST_CONNECTED)
            return true;
    return false;
}

uint16_t bnepConnectedCount()
{
    uint16_t n = 0;
    for (BnepConn *c = bnepData->conns; c; c = c->next)
        if (bnepState(c) == BNEP_ST_CONNECTED)
            n++;
    return n;
}

void bnepStartTimer(BnepConn *c, uint32_t us, TimerFn fn)
{
    // Stopping the old timer first keeps each connection to one timer.
    bnepStopTimer(c);
    // The callback gets the channel id and not the record, so it can look the connection up again
    // and find null if it has gone.
    c->timer = sched_add_timer(us, fn, c->cid, nullptr);
}

void bnepStopTimer(BnepConn *c)
{
    if (c->timer != TIMER_ID_NONE)
        sched_cancel_timer(c->timer, nullptr, nullptr);
    c->timer = TIMER_ID_NONE;
}

void bnepConnFree(BnepConn *c)
{
    // Done before the record is freed, so that no timer is left running for it.
    bnepStopTimer(c);
    for (uint16_t i = 0; i < c->queued; i++)
        msgBlockFreeChain(c->sendQueue[i]);
    msgBlockFreeChain(c->flooding);
    // p points at the link itself, either the list head or a next field, so removing the first
    // record needs no special case.
    for (BnepConn **p = &bnepData->conns; *p; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            break;
        }
    }
    pfree(c);
    // Roles are agreed per set of connections: with the last one gone, a
    // later connection may take other roles.
    if (!bnepData->conns) {
        bnepData->localRole = 0;
        bnepData->remoteRole = 0;
    }
}
