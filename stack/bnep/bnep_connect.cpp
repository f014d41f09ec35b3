// Connect and listen requests, the setup request with its retries, and the
// step to connected.
#include <bit>

#include "stack/bnep/bnep_state.h"
#include "stack/dm/dm_lib.h"
#include "stack/l2cap/l2cap_lib.h"

namespace {

// A pair with PANU on neither side passes only when BNEP_F_ANY_PAIR is set.
bool pairs_with_panu(uint16_t f)
{
    return (f & (BNEP_F_ANY_PAIR | BNEP_F_LOCAL_PANU | BNEP_F_REMOTE_PANU)) != 0;
}

uint16_t retries_left(const BnepConn *c) { return (uint16_t)((c->state & BNEP_S_RETRY_MASK) >> BNEP_S_RETRY_SHIFT); }

// Touches the retry field alone; bits of n that do not fit in the field are masked off, so they
// cannot spill into the other state bits.
void set_retries(BnepConn *c, uint16_t n)
{
    c->state = (uint16_t)((c->state & ~BNEP_S_RETRY_MASK) | ((n << BNEP_S_RETRY_SHIFT) & BNEP_S_RETRY_MASK));
}

// The receiver is the destination of a setup, so our remote role goes first and our local role
// second, both as 2-byte UUIDs, high byte first. The roles are stored before the peer agrees,
// because setup_response gets just a code and bnepConnected then reads them from bnepData.
void send_setup_packet(BnepConn *c)
{
    uint16_t dst = bnepRemoteRoleOf(c->roleFlags);
    uint16_t src = bnepLocalRoleOf(c->roleFlags);
    const uint8_t pkt[] = {0x01, 0x01, 0x02, (uint8_t)(dst >> 8), (uint8_t)dst, (uint8_t)(src >> 8), (uint8_t)src};
    bnepData->remoteRole = dst;
    bnepData->localRole = src;
    bnepSendControl(c, pkt, sizeof pkt);
}

// Takes a cid and looks the connection up again, since the connection may have been freed before
// the timer fires.
void setup_timer(uint16_t cid, void *)
{
    if (!bnepData)
        return;
    BnepConn *c = bnepConnByCid(cid);
    if (!c)
        return;
    // This timer has just fired, so its id is cleared before bnepDrop or bnepStartTimer works with
    // the field.
    c->timer = TIMER_ID_NONE;
    if (bnepState(c) != BNEP_ST_SETUP)
        return;
    if (!(c->state & BNEP_S_OUTGOING)) {
        // The peer never asked for a setup.
        bnepDrop(c);
        return;
    }
    uint16_t left = retries_left(c);
    // The first request is not counted as a retry: with a count of 2 at the start, requests go out
    // at counts 2, 1 and 0, and the next expiry ends here. The user is told before the drop, which
    // silences later indications.
    if (left == 0) {
        bnepSendConnectInd(BNEP_IND_SETUP_TIMEOUT, c);
        bnepDrop(c);
        return;
    }
    set_retries(c, (uint16_t)(left - 1));
    send_setup_packet(c);
    bnepStartTimer(c, BNEP_SETUP_RETRY_US, setup_timer);
}

// Unlike connect, this accepts several roles on each side, and the peer's setup request picks
// among them. Without BNEP_F_ACCEPT the role checks are skipped, but the change has to wait until
// no setup is running.
void listen(uint16_t f)
{
    if (f & BNEP_F_ACCEPT) {
        if (!(f & BNEP_F_LOCAL_ROLES) || !(f & BNEP_F_REMOTE_ROLES) || !pairs_with_panu(f)) {
            bnepSendConnectCfm(BNEP_CFM_ROLES_INVALID);
            return;
        }
    } else if (bnepSetupInProgress()) {
        bnepSendConnectCfm(BNEP_CFM_BUSY);
        return;
    }
    // The user bits in force survive; the remaining flags are replaced as a whole, not merged.
    bnepData->flags = (uint16_t)((bnepData->flags & BNEP_F_USER_BITS) | (f & ~BNEP_F_USER_BITS));
    bnepSendConnectCfm(BNEP_CFM_OK);
}

void connect(uint16_t f, const EtherAddr &addr)
{
    // An outgoing setup names one pair, so exactly one role bit per side is needed.
    if (std::popcount((unsigned)(f & BNEP_F_LOCAL_ROLES)) != 1 ||
        std::popcount((unsigned)(f & BNEP_F_REMOTE_ROLES)) != 1 || !pairs_with_panu(f)) {
        bnepSendConnectCfm(BNEP_CFM_ROLES_INVALID);
        return;
    }
    if (bnepSetupInProgress()) {
        bnepSendConnectCfm(BNEP_CFM_BUSY);
        return;
    }
    BnepData *d = bnepData;
    // A nonzero localRole means roles are already set. A further connection must use the same
    // pair, and is refused when we are PANU or the first connection is a single one.
    if (d->localRole) {
        bool allowed = (f & bnepLocalRoleBit(d->localRole)) && (f & bnepRemoteRoleBit(d->remoteRole));
        bool single = d->conns && (d->conns->roleFlags & BNEP_F_SINGLE);
        if (!allowed || d->localRole == BNEP_ROLE_PANU || single) {
            bnepSendConnectCfm(BNEP_CFM_ROLES_NOT_ALLOWED);
            return;
        }
    }
    BdAddr peer = bnepBdAddrFromEther(&addr);
    // There is no channel yet, so the cid is 0; connect_cfm finds the connection by that and the
    // peer address.
    BnepConn *c = bnepConnNew(0, f, &peer);
    c->state = BNEP_S_OUTGOING;
    l2caSendConnectReq(&peer, BNEP_PSM, BNEP_PSM);
    // Confirms just that the request was taken; the outcome follows as a connect indication.
    bnepSendConnectCfm(BNEP_CFM_OK);
}

} // namespace

void bnepConnectReqIn(const BnepConnectReq *req)
{
    uint16_t f = (uint16_t)req->roleFlags;
    // A local NAP role needs BNEP_F_NO_LISTENERS set and BNEP_F_NOT_TO_USER clear.
    if ((f & BNEP_F_LOCAL_NAP) &&
        (!(bnepData->flags & BNEP_F_NO_LISTENERS) || (bnepData->flags & BNEP_F_NOT_TO_USER))) {
        bnepSendConnectCfm(BNEP_CFM_ROLES_INVALID);
        return;
    }
    if (req->addr.w[0] == BNEP_LISTEN_WORD)
        listen(f);
    else
        connect(f, req->addr);
}

void bnepSendSetupRequest(BnepConn *c)
{
    bnepSetState(c, BNEP_ST_SETUP);
    set_retries(c, BNEP_SETUP_REQUESTS - 1);
    send_setup_packet(c);
    bnepStartTimer(c, BNEP_SETUP_RETRY_US, setup_timer);
}

// Used on the accepting side. If no acceptable request arrives in time, setup_timer drops the
// channel without a connect indication, as the user asked for nothing.
void bnepSetupWait(BnepConn *c)
{
    bnepSetState(c, BNEP_ST_SETUP);
    bnepStartTimer(c, BNEP_SETUP_WAIT_US, setup_timer);
}

// localRole and remoteRole must be set before this call, since the role switch decision reads
// them.
void bnepConnected(BnepConn *c)
{
    bnepStopTimer(c);
    bnepSetState(c, BNEP_ST_CONNECTED);
    bnepSendConnectInd((c->state & BNEP_S_OUTGOING) ? BNEP_IND_INITIATOR : BNEP_IND_RESPONDER, c);
    bnepSendRolesInd();
    if (bnepData->localRole != BNEP_ROLE_PANU && bnepData->remoteRole == BNEP_ROLE_PANU &&
        !(c->roleFlags & BNEP_F_SINGLE))
        dmSendSwitchRoleReq(&c->peer, 0);
}

// Starts the disconnection but leaves the connection in place; gone() frees it when L2CAP reports
// the end. BNEP_S_QUIET keeps gone() from reporting to the user again, so a caller with something
// to report does so first.
void bnepDrop(BnepConn *c)
{
    bnepStopTimer(c);
    c->state |= BNEP_S_QUIET;
    l2caSendDisconnectReq(c->cid);
}
