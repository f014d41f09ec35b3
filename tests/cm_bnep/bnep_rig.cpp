/*
 * Plays the parties around the connection manager: the requester that asks for connections, BNEP
 * that answers them, and the device manager that confirms the link work. A test sends a request,
 * feeds the answers in protocol order (for an outgoing connect: connect, bnepCfm, bnepInd,
 * policyCfm) and reads what was sent from the recorded queues. The reading helpers empty a queue
 * as they filter it, so the order of reads matters. Helpers that can bring a connect to its end
 * also call settle, which answers the device manager housekeeping that would otherwise stay open.
 */
#include "tests/cm_bnep/bnep_rig.h"

#include <cstring>
#include <ostream>

#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "stack/dm/dm_prim.h"

// The fields are lap, uap, nap, so this is 00:11:22:33:44:55 in byte order; the distinct bytes
// make a swapped part visible.
const BdAddr kPhone = {0x334455, 0x22, 0x0011};
const BdAddr kOther = {0x998877, 0x66, 0x0055};

namespace {

// An HCI opcode, (group << 10) | command: group 1, command 0x1F gives 0x041F. The device manager
// queue carries such requests under their opcode.
constexpr PrimType OP_READ_CLOCK_OFFSET = 0x041F;

} // namespace

void BnepRig::SetUp()
{
    CmRig::SetUp();
    startUp();
    // The queues are emptied after start and after registration, so a test sees only messages it
    // caused itself.
    take(dmQueue);
    auto *r = primNew<CmBnepRegisterReq>(CM_BNEP_REGISTER_REQ);
    r->queueId = requester();
    r->localAddr = kOther;
    request(r);
    take(bnepQueue);
    take(sdQueue);
}

void BnepRig::connect(const BdAddr &addr, uint32_t flags)
{
    auto *r = primNew<CmBnepConnectReq>(CM_BNEP_CONNECT_REQ);
    r->roleFlags = flags;
    r->addr = cmBnepAddrPack(&addr);
    request(r);
}

void BnepRig::accept(uint32_t flags, uint32_t classBits)
{
    auto *r = primNew<CmBnepConnectAcceptReq>(CM_BNEP_CONNECT_ACCEPT_REQ);
    r->roleFlags = flags;
    // Only the nap part is set; it becomes the first BNEP address word, which marks the request as
    // a listen and not as a connect to a peer.
    BdAddr listen{};
    listen.nap = BNEP_LISTEN_WORD;
    r->addr = cmBnepAddrPack(&listen);
    r->classBits = classBits;
    request(r);
}

void BnepRig::cancelAccept()
{
    request(primNew<CmTypeOnly>(CM_BNEP_CANCEL_CONNECT_ACCEPT_REQ));
}

void BnepRig::cancel(const BdAddr &addr)
{
    auto *r = primNew<CmBnepCancelConnectReq>(CM_BNEP_CANCEL_CONNECT_REQ);
    r->addr = cmBnepAddrPack(&addr);
    request(r);
    settle();
}

void BnepRig::disconnect(uint16_t linkId)
{
    auto *r = primNew<CmBnepDisconnectReq>(CM_BNEP_DISCONNECT_REQ);
    r->linkId = linkId;
    request(r);
}

void BnepRig::bnepCfm(uint16_t result)
{
    auto *c = primNew<BnepConnectCfm>(BNEP_CONNECT_CFM);
    c->result = result;
    post(CLASS_BNEP, c);
    settle();
}

void BnepRig::bnepInd(uint16_t status, uint16_t id, const BdAddr &addr, uint16_t remote, uint16_t local)
{
    auto *i = primNew<BnepConnectInd>(BNEP_CONNECT_IND);
    i->status = status;
    i->id = id;
    i->addr = bnepEtherFromBdAddr(&addr);
    i->remoteRole = remote;
    i->localRole = local;
    post(CLASS_BNEP, i);
    settle();
}

void BnepRig::bnepDisconnectInd(uint16_t id, uint16_t reason)
{
    auto *i = primNew<BnepDisconnectInd>(BNEP_DISCONNECT_IND);
    i->id = id;
    i->reason = reason;
    post(CLASS_BNEP, i);
    settle();
}

void BnepRig::policyCfm(const BdAddr &addr)
{
    // The zeroed allocation leaves the fields not set here at 0, the status among them.
    auto *c = static_cast<DmWriteLinkPolicyCfm *>(sched_zalloc(sizeof(DmWriteLinkPolicyCfm)));
    c->type = DM_WRITE_LINK_POLICY_CFM;
    c->addr = addr;
    dmRaw(c);
    settle();
}

void BnepRig::device(const BdAddr &addr, bool others)
{
    // Takes the first record with a zero address and stops; if no record is free, nothing is
    // written.
    for (CmAclRecord &r : cm()->dmSide.acl) {
        if (!deviceAddrIsZero(&r.addr))
            continue;
        memset(&r, 0, sizeof r);
        r.addr = addr;
        r.linkPolicy = 0x000C;
        break;
    }
    if (others) {
        // An RFCOMM connection to the same address makes the device count as having another link,
        // which changes how connects start and end.
        theLogicalLink &l = cm()->rfcVar.connectionVar[0];
        l.state = rfcConnected_s;
        l.linkId = 1;
        l.owner = hfpAppQueue;
        l.addr = addr;
    }
}

void BnepRig::connected(const BdAddr &addr, uint16_t id)
{
    connect(addr);
    bnepCfm(0);
    bnepInd(0, id, addr);
    policyCfm(addr);
    // Drops the messages of the finished connect, so the caller's next read starts empty.
    take(requester());
    take(bnepQueue);
    take(dmQueue);
}

// Takes everything off the requester's queue and keeps one type; messages of other types are lost
// to later calls.
std::vector<RigMsg> BnepRig::up(PrimType type)
{
    std::vector<RigMsg> out;
    for (const RigMsg &m : take(requester()))
        if (m.type() == type)
            out.push_back(m);
    return out;
}

std::vector<RigMsg> BnepRig::bnepSent(PrimType type)
{
    std::vector<RigMsg> out;
    for (const RigMsg &m : take(bnepQueue))
        if (m.type() == type)
            out.push_back(m);
    return out;
}

std::vector<RigMsg> BnepRig::dmOf(PrimType type)
{
    std::vector<RigMsg> out;
    for (RigMsg m = nextDm(); m.payload; m = nextDm())
        if (m.type() == type)
            out.push_back(m);
    return out;
}

ConnectInd connectInd(const RigMsg &m)
{
    const auto *c = m.as<CmBnepConnectInd>();
    return {c->result, c->linkId, c->remoteRole, c->localRole, c->frameSize};
}

// GoogleTest finds this by argument lookup and uses it in failure messages. The cast makes the
// 8-bit result print as a number and not as a character.
void PrintTo(const ConnectInd &c, std::ostream *os)
{
    *os << "{result " << (int)c.result << ", link " << c.linkId << ", roles " << std::hex << c.remoteRole << "/"
        << c.localRole << std::dec << ", frame " << c.frameSize << "}";
}

void BnepRig::dmAnswer(PrimType type, uint8_t status)
{
    dmStatus(type, status);
    settle();
}

// Answers each recorded cache-clear and clock-offset request once with status 0. An answer can
// cause further requests, so the scan restarts from the beginning after each one and ends when a
// full pass finds nothing new.
void BnepRig::settle()
{
    for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < g_rigRecorded.size(); i++) {
            // A copy, because dmStatus may grow the recorded list and leave a reference into it
            // dangling.
            const RigMsg m = g_rigRecorded[i];
            if (m.queue != dmQueue || (m.type() != DM_CLEAR_PARAM_CACHE_REQ && m.type() != OP_READ_CLOCK_OFFSET))
                continue;
            bool done = false;
            // Recorded messages may stay in the list after being answered, so the payload pointer
            // serves as the identity that prevents a second answer.
            for (const void *a : answered_)
                done = done || a == m.payload;
            if (done)
                continue;
            answered_.push_back(m.payload);
            dmStatus(m.type() == OP_READ_CLOCK_OFFSET ? DM_READ_CLOCK_OFFSET_CFM : DM_CLEAR_PARAM_CACHE_CFM, 0);
            more = true;
            break;
        }
    }
}
