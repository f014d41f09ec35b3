// Authorisation and access indications seen by the connection manager
// before the security controller, and the re-pairing bookkeeping of the
// RFCOMM, L2CAP and BNEP connects.
#include "drivers/profile_managers/connection_manager/cm_security.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"

namespace {

constexpr uint32_t PSM_BNEP = 15;

// A slot with owner 0 is free; its leftover channel number must not count as a registration.
bool rfcRegistered(const CmData *cm, uint32_t channel)
{
    for (const theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.owner != 0 && l.serverChannel == channel)
            return true;
    return false;
}

bool l2caRegistered(const CmData *cm, uint32_t psm)
{
    for (const l2CaConnection &c : cm->l2caVar.connectVar)
        if (c.owner != 0 && c.psm == psm)
            return true;
    return false;
}

// protocolId 0 means L2CAP, where channel is a PSM; any other value is looked up as an RFCOMM
// server channel. BNEP keeps its registration in bnepVar, so PSM 15 is tested there and not in the
// L2CAP slots.
bool registered(const CmData *cm, uint32_t protocolId, uint32_t channel)
{
    if (protocolId != 0)
        return rfcRegistered(cm, channel);
    if (channel == PSM_BNEP)
        return cm->bnepVar.requester != 0;
    return l2caRegistered(cm, channel);
}

bool sameL2caPeer(const l2CaConnection &c, const BdAddr *addr, uint32_t psm)
{
    return c.psm == psm && deviceAddrEqual(&c.addr, addr);
}

// An incoming channel to a PSM and peer already granted on an open channel:
// the first slot of that PSM and peer not yet marked takes the mark.
bool l2caAlreadyAuthorised(CmData *cm, const BdAddr *addr, uint32_t psm)
{
    bool granted = false;
    for (const l2CaConnection &c : cm->l2caVar.connectVar)
        if (sameL2caPeer(c, addr, psm) && c.state == l2capConnected_s && c.authorised)
            granted = true;
    if (!granted)
        return false;
    // At most one slot is marked per indication. With slot A connected and authorised and slot B
    // of the same peer and PSM unmarked, the first pass finds A and this one marks B. The answer
    // is true even when no unmarked slot is left.
    for (l2CaConnection &c : cm->l2caVar.connectVar)
        if (sameL2caPeer(c, addr, psm) && !c.authorised) {
            c.authorised = 1;
            break;
        }
    return true;
}

// The peer of the running RFCOMM, L2CAP or BNEP connect, or null.
const BdAddr *connectPeer(const CmData *cm)
{
    // The lock owner tells which connect is running, so the stored addresses mean something only
    // while the service lock is held.
    if (!cm->serviceLockHeld)
        return nullptr;
    switch (cm->serviceLockOwner) {
    case CM_CONNECT_REQ:
    case CM_CONNECT_EXT_REQ:
        return &cm->rfcConnectAddr;
    case CM_L2CA_CONNECT_REQ:
        return cm->l2caVar.connectPtr ? &cm->l2caVar.connectPtr->addr : nullptr;
    case CM_BNEP_CONNECT_REQ:
        return cm->bnepVar.connectPtr ? &cm->bnepVar.connectPtr->addr : nullptr;
    default:
        return nullptr;
    }
}

} // namespace

// Three outcomes: an incoming access to something nobody registered is refused, an incoming L2CAP
// access already granted to that peer and PSM is accepted, and everything else stays in recvMsgP
// for the security controller.
void cmAuthoriseIndFilter(CmData *cm)
{
    const auto *ind = static_cast<const DmSmAuthoriseInd *>(cm->recvMsgP);
    if (ind->incoming && !registered(cm, ind->protocolId, ind->channel)) {
        dmSendSmAuthoriseRes(&ind->addr, ind->protocolId, ind->channel, ind->incoming, 0);
        pfree(cm->recvMsgP);
        // A null recvMsgP tells the caller that the indication has been answered; left set, it
        // would point to freed memory.
        cm->recvMsgP = nullptr;
        return;
    }
    // Earlier grants are tracked only for incoming L2CAP channels, so outgoing and RFCOMM accesses
    // go on unanswered.
    if (!ind->incoming || ind->protocolId != 0)
        return;
    if (l2caAlreadyAuthorised(cm, &ind->addr, ind->channel)) {
        dmSendSmAuthoriseRes(&ind->addr, ind->protocolId, ind->channel, ind->incoming, 1);
        pfree(cm->recvMsgP);
        cm->recvMsgP = nullptr;
    }
}

void cmSmAuthoriseResHandler(CmData *cm)
{
    const auto *r = static_cast<const CmSmAuthoriseRes *>(cm->recvMsgP);
    dmSendSmAuthoriseRes(&r->addr, r->protocolId, r->channel, r->incoming, r->authorised);
    // An L2CAP grant is remembered so that cmAuthorisedL2capMatch can mark the connection's slot
    // when it is called for that peer and channel. There is room for one grant: a newer one
    // replaces it, and a refusal leaves it as it was.
    if (r->authorised && r->protocolId == 0) {
        cm->sec.authorisedAddr = r->addr;
        cm->sec.authorisedChannel = r->channel;
    }
}

bool cmAuthorisedL2capMatch(CmData *cm, const BdAddr *addr, uint32_t channel)
{
    // Channel 0 means nothing is remembered, so it is tested before the address is compared.
    if (cm->sec.authorisedChannel == 0 || cm->sec.authorisedChannel != channel ||
        !deviceAddrEqual(&cm->sec.authorisedAddr, addr))
        return false;
    for (l2CaConnection &c : cm->l2caVar.connectVar)
        if (sameL2caPeer(c, addr, channel) && !c.authorised) {
            c.authorised = 1;
            break;
        }
    // A grant is good for one match; a second connection to the same PSM needs a new one or the
    // check in l2caAlreadyAuthorised.
    cmAuthorisedL2capClear(cm);
    return true;
}

void cmAuthorisedL2capClear(CmData *cm)
{
    deviceAddrZero(&cm->sec.authorisedAddr);
    cm->sec.authorisedChannel = 0;
}

void cmAccessIndRepairCheck(CmData *cm)
{
    const auto *ind = static_cast<const DmSmAccessInd *>(cm->recvMsgP);
    const BdAddr *peer = connectPeer(cm);
    // Only a failed outgoing access to the peer now being connected counts. Failures of other
    // peers, or with no connect running, would otherwise start a re-pairing that has nothing to do
    // with this connect.
    if (peer && !ind->incoming && ind->status != 0 && deviceAddrEqual(peer, &ind->addr))
        cm->sec.accessFailure = ind->status;
}

// Afterwards cmRepairWanted stays false until both a new access failure and a new link key type
// have been recorded.
void cmRepairReset(CmData *cm)
{
    cm->sec.accessFailure = 0;
    cm->sec.lastKeyType = CM_SM_KEY_TYPE_NONE;
    deviceAddrZero(&cm->sec.repairAddr);
}

// A non-zero repairAddr means a repair was already begun, which keeps one connect from asking
// again and again. For example, accessFailure 5 with lastKeyType 4 and a zero repairAddr gives
// true; the same values with repairAddr set, or with lastKeyType 3, give false.
bool cmRepairWanted(const CmData *cm)
{
    return deviceAddrIsZero(&cm->sec.repairAddr) && cm->sec.accessFailure != 0 &&
           (cm->sec.lastKeyType == 4 || cm->sec.lastKeyType == 5);
}

void cmSmRepairIndSend(const BdAddr *addr)
{
    auto *p = static_cast<CmSmRepairInd *>(sched_zalloc(sizeof(CmSmRepairInd)));
    p->type = CM_SM_REPAIR_IND;
    p->addr = *addr;
    sched_post_message(scQueue, CM_PRIM, p);
}

// Only the answer to the running repair counts; a late answer to an
// earlier one is dropped. The waiting connect itself is continued by its
// channel side.
void cmSmRepairResHandler(CmData *cm)
{
    const auto *r = static_cast<const CmSmRepairRes *>(cm->recvMsgP);
    if (!cm->sec.repairPending || r->repairId != cm->sec.repairId)
        return;
    // Cleared before the connect continues, so a repeated answer with the same repairId is dropped
    // by the test above.
    cm->sec.repairPending = 0;
    cmRepairContinue(cm, r->repaired);
}
