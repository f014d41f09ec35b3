// The L2CAP side of BNEP connections: accepting channels on PSM 15, the
// configuration exchange in both directions, write confirmations, data and
// disconnection.
#include "stack/bnep/bnep_state.h"
#include "stack/common/le_bytes.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/l2cap/l2cap_options.h"

namespace {

// Turns an L2CAP connect result into the status of the user's connect indication. Results 2 to 4
// pass unchanged, a missing access key is reported as 3, and other failures become
// BNEP_IND_LINK_LOST.
uint16_t connect_fail_status(uint16_t result)
{
    switch (result) {
    case 2:
    case 3:
    case 4:
        return result;
    case L2CA_RESULT_ACCESS_KEY_MISSING:
        return 3;
    default:
        return BNEP_IND_LINK_LOST;
    }
}

void connect_ind(const L2caConnectInd *ind)
{
    BnepData *d = bnepData;
    // Acceptance needs an unused cid, listening switched on, a local role other than PANU and no
    // other setup under way.
    bool ok = !bnepConnByCid(ind->cid) && (d->flags & BNEP_F_ACCEPT) && d->localRole != BNEP_ROLE_PANU &&
              !bnepSetupInProgress();
    if (ok) {
        // A device set to single takes a channel only when it has no connection; otherwise a first
        // connection that is itself single blocks newcomers.
        if (d->flags & BNEP_F_SINGLE)
            ok = d->conns == nullptr;
        else
            ok = !d->conns || !(d->conns->roleFlags & BNEP_F_SINGLE);
    }
    if (!ok) {
        l2caSendConnectRes(ind->cid, ind->identifier, 4);
        return;
    }
    // Created before the accepting answer, so the configuration request that follows finds it by
    // cid. It starts with the device's flags, which may allow several roles until the peer's setup
    // request picks a pair.
    BnepConn *c = bnepConnNew(ind->cid, d->flags, &ind->addr);
    bnepSetState(c, BNEP_ST_CONFIG);
    l2caSendConnectRes(ind->cid, ind->identifier, 0);
}

// The confirm is matched by peer address among outgoing connections that have no cid yet.
void connect_cfm(const L2caConnectCfm *cfm)
{
    BnepConn *c = nullptr;
    for (BnepConn *x = bnepData->conns; x; x = x->next)
        if ((x->state & BNEP_S_OUTGOING) && x->cid == 0 && deviceAddrEqual(&x->peer, &cfm->addr))
            c = x;
    // A pending result leaves the connection waiting for a later, final confirm.
    if (!c || cfm->result == L2CA_RESULT_PENDING)
        return;
    // No channel was opened, so there is nothing to disconnect and the connection is freed at
    // once.
    if (cfm->result != L2CA_RESULT_SUCCESS) {
        bnepSendConnectInd(connect_fail_status(cfm->result), c);
        bnepConnFree(c);
        return;
    }
    c->cid = cfm->cid;
    bnepSetState(c, BNEP_ST_CONFIG);
    // The connecting side sends its configuration right away; the accepting side waits until it
    // has accepted the peer's, in config_ind.
    l2caSendConfigReq(c->cid, L2CA_OPT_MTU, BNEP_MTU, nullptr, 0, 0);
}

// For outgoing connections, called once our request is confirmed and once the peer's is accepted,
// in either order. The first call leaves a mark and the second sends the setup request.
void direction_done(BnepConn *c)
{
    if (c->state & BNEP_S_ONE_DIRECTION)
        bnepSendSetupRequest(c);
    else
        c->state |= BNEP_S_ONE_DIRECTION;
}

void answer_config(uint16_t cid, uint8_t identifier, uint16_t result, uint16_t mtu, uint8_t more)
{
    uint8_t *opts = nullptr;
    uint16_t n = 0;
    // An mtu of 0 means an answer without options.
    if (mtu) {
        opts = static_cast<uint8_t *>(sched_alloc(L2CAP_OPTIONS_MAX));
        n = l2caWriteConfigOptions(opts, L2CA_OPT_MTU, mtu, nullptr, 0);
    }
    l2caSendConfigRes(cid, identifier, n, opts, result, more);
}

// Judges the peer's configuration, answers it, and moves the set-up on when the final part is
// accepted. Malformed options, a flow option or unknown options give result 2; an unsuitable MTU
// gives result 1 with BNEP_MTU as the counter-proposal.
void config_ind(BnepConn *c, const L2caConfigInd *ind)
{
    const uint8_t *mtu = nullptr, *flush = nullptr, *flow = nullptr;
    uint8_t unknown = 0;
    int wellFormed = l2caCheckConfigOptions(ind->options, ind->optionsLength, &mtu, &flush, &flow, &unknown);
    uint16_t result = L2CA_RESULT_SUCCESS;
    uint16_t answerMtu = 0;
    if (!wellFormed || flow || unknown) {
        result = 2;
    } else if (mtu) {
        uint16_t v = get16(mtu);
        // A larger MTU is accepted and echoed, not cut to ours. BNEP_S_MTU_OK remembers it,
        // because the option may come in an early part of a request split by the more flag.
        if (v >= BNEP_MTU) {
            c->state |= BNEP_S_MTU_OK;
            answerMtu = v;
        } else {
            result = 1;
            answerMtu = BNEP_MTU;
        }
    } else if (!ind->more && !(c->state & BNEP_S_MTU_OK)) {
        // The last part arrived and no part named an MTU. L2CAP would then assume its default of
        // 672, so BNEP_MTU is asked for explicitly.
        result = 1;
        answerMtu = BNEP_MTU;
    }
    answer_config(c->cid, ind->identifier, result, answerMtu, ind->more);
    if (result != L2CA_RESULT_SUCCESS) {
        // After a refusal the peer has to configure anew, so an MTU accepted earlier no longer
        // counts.
        c->state &= (uint16_t)~(BNEP_S_MTU_OK | BNEP_S_CONFIG_REJECTED);
        if (result == 2)
            c->state |= BNEP_S_CONFIG_REJECTED;
        return;
    }
    // A new configuration of a channel past its set-up changes nothing here.
    if (ind->more || !(c->state & BNEP_S_MTU_OK) || bnepState(c) != BNEP_ST_CONFIG)
        return;
    // An outgoing connection sent its own request in connect_cfm, so this completes one direction.
    // An accepted one sends its request now, and config_cfm finishes the job.
    if (c->state & BNEP_S_OUTGOING)
        direction_done(c);
    else
        l2caSendConfigReq(c->cid, L2CA_OPT_MTU, BNEP_MTU, nullptr, 0, 0);
}

void config_cfm(BnepConn *c, const L2caConfigCfm *cfm)
{
    if (cfm->more || bnepState(c) != BNEP_ST_CONFIG)
        return;
    // Only the connecting side has a user waiting for the result. The indication precedes
    // bnepDrop, which silences the later one from gone().
    if (cfm->result != L2CA_RESULT_SUCCESS) {
        if (c->state & BNEP_S_OUTGOING)
            bnepSendConnectInd(BNEP_IND_LINK_LOST, c);
        bnepDrop(c);
        return;
    }
    // The accepting side sent its request after agreeing to the peer's, so this confirm ends the
    // configuration and the peer's setup request is awaited.
    if (c->state & BNEP_S_OUTGOING)
        direction_done(c);
    else
        bnepSetupWait(c);
}

// Final step for a channel that has ended, whichever side closed it. A connection that was not yet
// up reports a failed connect, and only if it was outgoing and not already reported.
void gone(BnepConn *c, bool peer)
{
    bool quiet = (c->state & BNEP_S_QUIET) != 0;
    if (bnepState(c) != BNEP_ST_CONNECTED) {
        if ((c->state & BNEP_S_OUTGOING) && !quiet)
            bnepSendConnectInd((c->state & BNEP_S_SWITCH_FAILED) ? BNEP_IND_GONE_ROLE_SWITCH : BNEP_IND_GONE, c);
    } else {
        // Sent even for a quiet connection, because the link had been up; the quiet mark holds
        // back just the disconnect indication.
        bnepSendLinkGoneInd();
        if (!quiet) {
            // A disconnection by the peer takes precedence over the user's mark, so the two
            // crossing is reported as BNEP_REASON_PEER.
            uint16_t reason = peer ? BNEP_REASON_PEER
                                   : (c->state & BNEP_S_USER_DISCONNECT) ? BNEP_REASON_USER : BNEP_REASON_LINK;
            bnepSendDisconnectInd(c->cid, reason);
        }
    }
    bnepConnFree(c);
}

} // namespace

// Entry point for L2CAP primitives, which are released at the end. Handlers look connections up by
// cid, so events for a connection already freed are ignored; an unexpected type panics.
void bnepL2capIn(void *prim)
{
    PrimType type = *static_cast<PrimType *>(prim);
    switch (type) {
    case L2CA_REGISTER_CFM:
    case L2CA_TIMEOUT_IND:
    case 19:
        break;
    case L2CA_CONNECT_IND:
        connect_ind(static_cast<L2caConnectInd *>(prim));
        break;
    case L2CA_CONNECT_CFM:
        connect_cfm(static_cast<L2caConnectCfm *>(prim));
        break;
    case L2CA_CONFIG_IND: {
        auto *ind = static_cast<L2caConfigInd *>(prim);
        if (BnepConn *c = bnepConnByCid(ind->cid))
            config_ind(c, ind);
        break;
    }
    case L2CA_CONFIG_CFM: {
        auto *cfm = static_cast<L2caConfigCfm *>(prim);
        if (BnepConn *c = bnepConnByCid(cfm->cid))
            config_cfm(c, cfm);
        break;
    }
    case L2CA_DATAWRITE_CFM:
        if (BnepConn *c = bnepConnByCid(static_cast<L2caDataWriteCfm *>(prim)->cid))
            bnepWriteDone(c);
        break;
    case L2CA_DATAREAD_IND: {
        auto *ind = static_cast<L2caDataReadInd *>(prim);
        MsgBlock *chain = static_cast<MsgBlock *>(ind->data);
        // The chain moves to bnepPacketIn or is freed here, so the primitive must no longer point
        // to it when it is released.
        ind->data = nullptr;
        if (BnepConn *c = bnepConnByCid(ind->cid))
            bnepPacketIn(c, chain);
        else
            msgBlockFreeChain(chain);
        break;
    }
    case L2CA_DISCONNECT_IND: {
        auto *ind = static_cast<L2caDisconnectInd *>(prim);
        if (BnepConn *c = bnepConnByCid(ind->cid))
            gone(c, true);
        // Uses the ids from the primitive because gone() has freed the connection; the answer is
        // sent for an unknown cid as well.
        l2caSendDisconnectRes(ind->identifier, ind->cid);
        break;
    }
    case L2CA_DISCONNECT_CFM:
        if (BnepConn *c = bnepConnByCid(static_cast<L2caDisconnectCfm *>(prim)->cid))
            gone(c, false);
        break;
    default:
        sched_panic(PANIC_MYSTERY);
    }
    l2caFreeUpPrim(prim);
}
