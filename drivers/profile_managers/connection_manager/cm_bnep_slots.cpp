// BNEP link slots and the upstream messages of the BNEP side.
#include "drivers/profile_managers/connection_manager/cm_bnep.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "stack/bnep/bnep_lib.h"
#include "stack/dm/dm_lib.h"

namespace {

// Finds, claims and releases the entries of cm->bnepVar.connectVar, and builds the messages that
// report their outcome to the owning queue. A slot has no in-use flag of its own: two reserved
// linkId values mark it free or waiting, and a nonzero address marks it as tied to a device.
// bnepVar.connectPtr names the slot being set up and has to be dropped together with it. The
// accept confirm also ends the request's hold on the service lock.
constexpr uint16_t POLICY_TAG = 0xFF00;
constexpr uint8_t ROLE_MASTER = 0;

// Scans from index 0, so the lowest matching slot wins. Callers must compare the result with
// CM_BNEP_NO_SLOT before using it as an index.
template <typename F> uint8_t find(const CmData *cm, F match)
{
    for (uint8_t i = 0; i < CM_BNEP_SLOTS; i++)
        if (match(cm->bnepVar.connectVar[i]))
            return i;
    return CM_BNEP_NO_SLOT;
}

void slotClear(CmData *cm, bnepConnection *s)
{
    deviceAddrZero(&s->addr);
    s->linkId = CM_BNEP_LINK_FREE;
    s->outgoing = 0;
    s->connectionUp = 0;
    // The low-power state restarts from the current defaults in dmVar, so these must be filled in
    // before any slot is cleared.
    cmLinkLowPowerInit(&s->lp, cm->dmVar.lowPowerParams);
    CM_STATE_SET(s->state, idle_s);
}

} // namespace

BdAddr cmBnepAddrUnpack(const CmBnepPackedAddr &p)
{
    BdAddr a{};
    // The low 24 bits hold the LAP and the top 8 the UAP: 0x12345678 gives lap 0x345678 and uap
    // 0x12.
    a.lap = p.lapUap & 0xFFFFFFu;
    a.uap = (uint8_t)(p.lapUap >> 24);
    a.nap = p.nap;
    return a;
}

CmBnepPackedAddr cmBnepAddrPack(const BdAddr *addr)
{
    // The mask keeps stray bits above bit 23 of lap out of the UAP byte; lap 0x345678 with uap
    // 0x12 packs to 0x12345678.
    return CmBnepPackedAddr{(addr->lap & 0xFFFFFFu) | ((uint32_t)addr->uap << 24), addr->nap};
}

void cmBnepInit(CmData *cm)
{
    // Zeroed memory is not enough here: linkId 0 means waiting for an incoming connection, so each
    // slot has to be marked free explicitly.
    for (bnepConnection &s : cm->bnepVar.connectVar)
        slotClear(cm, &s);
    cm->bnepVar.connectPtr = nullptr;
}

uint8_t cmBnepSlotByAddr(const CmData *cm, const BdAddr *addr)
{
    return find(cm, [&](const bnepConnection &s) {
        // The zero test keeps slots without a device from matching, even when the caller passes a
        // zero address.
        return !deviceAddrIsZero(&s.addr) && deviceAddrEqual(&s.addr, addr);
    });
}

uint8_t cmBnepSlotById(const CmData *cm, uint16_t linkId)
{
    return find(cm, [&](const bnepConnection &s) { return s.linkId == linkId; });
}

uint8_t cmBnepFreeSlotFind(const CmData *cm)
{
    return cmBnepSlotById(cm, CM_BNEP_LINK_FREE);
}

// Goes by linkId alone, so it also finds a slot whose accept is being withdrawn;
// cmBnepAcceptWaiting leaves that one out.
uint8_t cmBnepAcceptSlotFind(const CmData *cm)
{
    return cmBnepSlotById(cm, CM_BNEP_LINK_WAITING);
}

// The index must come from a successful search, as it is used directly. The address is not
// touched: a slot cleared by slotClear keeps its zero address while it waits, so cmBnepNoSlotInUse
// does not count it.
void cmBnepAcceptSlotSetUp(CmData *cm, uint8_t index, uint32_t classBits)
{
    bnepConnection *s = &cm->bnepVar.connectVar[index];
    cm->bnepVar.connectPtr = s;
    CM_STATE_SET(s->state, bnepConnectAccept_s);
    s->outgoing = 0;
    s->linkId = CM_BNEP_LINK_WAITING;
    // Takes the first four of the six low-power defaults, widened to 32 bits; with the values from
    // cmDataInit these are 300, 200, 50 and 40.
    for (int i = 0; i < 4; i++)
        s->policyCopy[i] = cm->dmVar.lowPowerParams[i];
    s->policyTag = POLICY_TAG;
    cm->bnepVar.serviceClass = classBits;
    cm->bnepVar.reqKind = CM_BNEP_REQ_LISTEN;
}

void cmBnepSlotFree(CmData *cm, bnepConnection *slot)
{
    slotClear(cm, slot);
    // Without this, connectPtr would go on naming a slot that a later request can claim. A set-up
    // running on another slot keeps its pointer.
    if (cm->bnepVar.connectPtr == slot)
        cm->bnepVar.connectPtr = nullptr;
}

bool cmBnepNoSlotInUse(const CmData *cm)
{
    return find(cm, [](const bnepConnection &s) { return !deviceAddrIsZero(&s.addr); }) == CM_BNEP_NO_SLOT;
}

bool cmBnepAcceptWaiting(const CmData *cm)
{
    // A slot being withdrawn no longer keeps the head unit connectable.
    return find(cm, [](const bnepConnection &s) {
        return s.linkId == CM_BNEP_LINK_WAITING && s.state != bnepCancelConnectAccept_s;
    }) != CM_BNEP_NO_SLOT;
}

void cmBnepConnectIndSend(CmData *cm, uint8_t result, uint16_t linkId, const BdAddr *addr, uint16_t remoteRole,
                          uint16_t localRole, uint16_t frameSize)
{
    auto *p = static_cast<CmBnepConnectInd *>(sched_zalloc(sizeof(CmBnepConnectInd)));
    p->type = CM_BNEP_CONNECT_IND;
    p->result = result;
    p->linkId = linkId;
    p->addr = cmBnepAddrPack(addr);
    p->remoteRole = remoteRole;
    p->localRole = localRole;
    p->frameSize = frameSize;
    sched_post_message(cm->bnepVar.requester, CM_PRIM, p);
    // The role switch is a one-shot request: the flag is cleared before the command goes out, so a
    // later connection does not repeat it. A failed result leaves the flag set.
    if (result == CM_BNEP_RESULT_SUCCESS && cm->bnepRoleSwitch) {
        cm->bnepRoleSwitch = 0;
        cmSetRoleReqSend(addr, ROLE_MASTER);
    }
}

void cmBnepDisconnectIndSend(uint16_t linkId, uint8_t result, QueueId queue)
{
    auto *p = static_cast<CmBnepDisconnectInd *>(sched_zalloc(sizeof(CmBnepDisconnectInd)));
    p->type = CM_BNEP_DISCONNECT_IND;
    p->linkId = linkId;
    p->result = result;
    sched_post_message(queue, CM_PRIM, p);
}

// Ends the accept request: after the confirm the service lock is given up, so call it once per
// request and while that lock is held.
void cmBnepConnectAcceptCfmSend(CmData *cm, uint8_t result)
{
    cmResultCfmSend(cm->bnepVar.requester, CM_BNEP_CONNECT_ACCEPT_CFM, result);
    cmServiceLockRelease();
}

// Leaves the service lock alone, unlike the accept confirm; releasing it stays with the caller.
void cmBnepCancelConnectAcceptCfmSend(QueueId queue, uint8_t result)
{
    cmResultCfmSend(queue, CM_BNEP_CANCEL_CONNECT_ACCEPT_CFM, result);
}

void cmBnepConnectReqSend(uint32_t roleFlags, const BdAddr *addr)
{
    EtherAddr e = bnepEtherFromBdAddr(addr);
    sched_post_message(bnepQueue, CLASS_BNEP, bnepNewConnectReq(roleFlags, &e));
}

void cmBnepPageCancel(CmData *cm, const BdAddr *addr)
{
    CmAclRecord *r = nullptr;
    // A page can be cancelled only while no ACL exists, so a device with an ACL record in any
    // other state is left alone. Controllers with a version byte below 2 do not get the command.
    if (cm->version >= 2 && cmAclRecordFind(&cm->dmSide, addr, &r) == CM_ACL_NONE)
        dmSendCreateConnectionCancelReq(addr);
}

void cmBnepModesReissue(CmData *cm, const BdAddr *addr) { cmModePendingReissue(cm, addr); }

void cmBnepPolicyPost(const BdAddr *addr)
{
    cmWriteLinkPolicyReqSend(addr, CM_KIND_BNEP);
}

void cmBnepPolicyWrite(CmData *cm, const BdAddr *addr)
{
    cmWriteLinkPolicy(cm, addr, CM_KIND_BNEP);
}
