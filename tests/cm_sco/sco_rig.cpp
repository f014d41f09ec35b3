/*
 * Puts a started CM into the states SCO tests begin from and plays the device manager's part in
 * synchronous link set-up and teardown. The record helpers write straight into the CM's own
 * tables, so no ACL or channel exchange has to run first. Request helpers then act for
 * hfpAppQueue, and the answer helpers post zero-allocated DM primitives back to the CM. What the
 * CM sends is read by taking a queue.
 */
#include "tests/cm_sco/sco_rig.h"

#include <cstring>

const BdAddr kPhone = {0x334455, 0x22, 0x0011};
const BdAddr kOther = {0x998877, 0x66, 0x0055};

void ScoRig::SetUp()
{
    CmRig::SetUp();
    startUp();
    // Start-up traffic is dropped from both queues, so the first dmOf or upOf of a test sees only
    // what the test caused.
    take(dmQueue);
    take(hfpAppQueue);
    memset(cm()->localFeatures, 0xFF, sizeof cm()->localFeatures);
}

CmAclRecord &ScoRig::acl(const BdAddr &addr, uint8_t role, const uint8_t *features)
{
    for (CmAclRecord &r : cm()->dmSide.acl) {
        // A zero address marks a free record. A record filled with a zero address would still
        // count as free, and the next call would overwrite it.
        if (!deviceAddrIsZero(&r.addr))
            continue;
        memset(&r, 0, sizeof r);
        r.addr = addr;
        r.role = role;
        r.linkPolicy = 0x000C;
        const uint16_t sniff[4] = {300, 200, 50, 40};
        const uint16_t park[4] = {400, 400, 0, 0};
        memcpy(r.sniff, sniff, sizeof sniff);
        memcpy(r.park, park, sizeof park);
        if (features)
            memcpy(r.features, features, sizeof r.features);
        else
            memset(r.features, 0xFF, sizeof r.features);
        return r;
    }
    // ADD_FAILURE does not stop the test, so record 0 is handed back unchanged to keep the
    // returned reference valid.
    ADD_FAILURE() << "no free ACL record";
    return cm()->dmSide.acl[0];
}

theLogicalLink &ScoRig::rfcLink(int slot, const BdAddr &addr, uint8_t linkId, uint8_t channel)
{
    theLogicalLink &l = cm()->rfcVar.connectionVar[slot];
    l.state = rfcConnected_s;
    l.linkId = linkId;
    l.serverChannel = channel;
    l.owner = hfpAppQueue;
    l.addr = addr;
    return l;
}

l2CaConnection &ScoRig::l2caLink(int slot, const BdAddr &addr, uint16_t cid)
{
    l2CaConnection &c = cm()->l2caVar.connectVar[slot];
    c.state = l2capConnected_s;
    c.cid = cid;
    c.owner = hfpAppQueue;
    c.addr = addr;
    return c;
}

bnepConnection &ScoRig::bnepLink(int slot, const BdAddr &addr, uint16_t linkId)
{
    bnepConnection &b = cm()->bnepVar.connectVar[slot];
    b.state = bnepConnected_s;
    b.linkId = linkId;
    b.addr = addr;
    // The requester is one field for the whole of bnepVar, not one per slot.
    cm()->bnepVar.requester = hfpAppQueue;
    return b;
}

void ScoRig::scoConnect(std::initializer_list<uint32_t> packetTypes, uint8_t index, uint8_t allowAnother,
                        uint8_t linkId, uint8_t channel)
{
    ScoParamEntry *list = nullptr;
    uint16_t used = 0, total = 0;
    cmScoParamListAlloc(&list, &used, &total, (uint16_t)packetTypes.size());
    for (uint32_t p : packetTypes)
        cmScoParamListAdd(list, &used, p, 8000, 8000, 13, 0x0060, 2);
    request(cmBuildRfcScoConnectReq(hfpAppQueue, linkId, channel, index, allowAnother, used, list));
}

const DmSyncConnectReq *ScoRig::syncConnectReq()
{
    // Repeats until a pass reports zero, so a vendor step that follows from an earlier answer is
    // also done before the DM queue is read.
    while (echoVendor() > 0) {
    }
    std::vector<RigMsg> m = dmOf(DM_SYNC_CONNECT_REQ);
    return m.empty() ? nullptr : m.back().as<DmSyncConnectReq>();
}

void ScoRig::syncConnectCfm(PrimType type, uint8_t status, uint16_t handle, const BdAddr &addr)
{
    DmSyncConnectCfm *c = (DmSyncConnectCfm *)sched_zalloc(sizeof *c);
    c->type = type;
    c->user = cmQueue;
    c->status = status;
    // A failure carries 0xFFFF, whatever handle the caller passed.
    c->handle = status ? 0xFFFF : handle;
    c->addr = addr;
    c->linkType = 2;
    c->txInterval = 12;
    c->retransWindow = 2;
    c->rxPacketLength = 60;
    c->txPacketLength = 60;
    c->airMode = 2;
    dmRaw(c);
}

void ScoRig::syncDisconnect(PrimType type, uint8_t statusOrReason, uint16_t handle)
{
    // Any type other than the confirm is built as an indication, and the same argument then
    // becomes its reason.
    if (type == DM_SYNC_DISCONNECT_CFM) {
        DmSyncDisconnectCfm *c = (DmSyncDisconnectCfm *)sched_zalloc(sizeof *c);
        c->type = type;
        c->user = cmQueue;
        c->status = statusOrReason;
        c->handle = handle;
        c->addr = kPhone;
        dmRaw(c);
        return;
    }
    DmSyncDisconnectInd *i = (DmSyncDisconnectInd *)sched_zalloc(sizeof *i);
    i->type = type;
    i->user = cmQueue;
    i->reason = statusOrReason;
    i->handle = handle;
    i->addr = kPhone;
    dmRaw(i);
}

void ScoRig::prepare(uint8_t linkId, uint8_t channel)
{
    request(cmBuildRfcScoAcceptPrepareReq(hfpAppQueue, linkId, channel, 0x0388, 8000, 8000, 12, 0x0060, 2));
}

void ScoRig::offer(const BdAddr &addr)
{
    DmSyncConnectInd *ind = (DmSyncConnectInd *)sched_zalloc(sizeof *ind);
    ind->type = DM_SYNC_CONNECT_IND;
    ind->addr = addr;
    dmRaw(ind);
}

std::vector<RigMsg> ScoRig::dmOf(PrimType type)
{
    // The take removes messages of other types too: asking for one type and then another finds
    // nothing of the second.
    std::vector<RigMsg> out;
    for (RigMsg &m : take(dmQueue))
        if (m.type() == type)
            out.push_back(m);
    return out;
}

std::vector<RigMsg> ScoRig::upOf(PrimType type, QueueId queue)
{
    std::vector<RigMsg> out;
    for (RigMsg &m : take(queue))
        if (m.type() == type)
            out.push_back(m);
    return out;
}
