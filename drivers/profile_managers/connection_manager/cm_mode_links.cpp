// The profile-link view of the mode engine over the channel slots.
#include "drivers/profile_managers/connection_manager/cm_mode_links.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"

namespace {

// Slot states the engine tells apart, per kind: connect start, release
// start, connected.
struct KindStates {
    uint32_t connectInit;
    uint32_t releaseInit;
    uint32_t connected;
};
// Indexed by a link's kind, so the rows must keep the order RFCOMM, L2CAP, BNEP in which
// cmModeLinksOf counts kinds 0 to 2. A row out of place would make the state tests compare one
// kind's slots with another kind's states.
constexpr KindStates STATES[3] = {
    {rfcConnectInit_s, rfcReleaseInit_s, rfcConnected_s},
    {l2capConnectInit_s, l2capReleaseInit_s, l2capConnected_s},
    {bnepConnectInit_s, bnepDisconnectInit_s, bnepConnected_s},
};

// The limit itself still counts as a real handle; a larger value means the slot has no synchronous
// link.
bool scoUp(const CmScoLink &s) { return s.handle <= CM_SCO_HANDLE_LAST_REAL; }

} // namespace

// The six defaults are split by position: words 0 to 3 become the sniff set, words 4 and 5 the
// first two park words. The whole record is reset first, so the priority and both sets have to be
// written after that.
void cmLinkLowPowerInit(CmLinkLowPower *lp, const uint16_t defaults[6])
{
    *lp = CmLinkLowPower{};
    lp->priority = CM_LINK_SETS_PRIORITY_NONE;
    for (int i = 0; i < 4; i++)
        lp->sniff[i] = defaults[i];
    lp->park[0] = defaults[4];
    lp->park[1] = defaults[5];
}

// The view mixes copies and pointers: state and hasSco are snapshots, while addr and lp point into
// the slot, so writing through lp changes the slot itself. True only means that the index is in
// range; an unused slot is returned as well, which is why cmModeLinksOf also tests the address. On
// false, addr and lp are null.
bool cmModeLinkGet(CmData *cm, uint8_t kind, uint8_t index, CmModeLink *out)
{
    *out = CmModeLink{kind, index, 0, nullptr, nullptr, false};
    switch (kind) {
    case CM_KIND_RFC:
        if (index >= CM_RFC_SLOTS)
            return false;
        out->state = cm->rfcVar.connectionVar[index].state;
        out->addr = &cm->rfcVar.connectionVar[index].addr;
        out->lp = &cm->rfcVar.connectionVar[index].lp;
        out->hasSco = scoUp(cm->rfcVar.connectionVar[index].sco);
        return true;
    case CM_KIND_L2CA:
        if (index >= CM_L2CA_SLOTS)
            return false;
        out->state = cm->l2caVar.connectVar[index].state;
        out->addr = &cm->l2caVar.connectVar[index].addr;
        out->lp = &cm->l2caVar.connectVar[index].lp;
        out->hasSco = scoUp(cm->l2caVar.connectVar[index].sco);
        return true;
    case CM_KIND_BNEP:
        if (index >= CM_BNEP_SLOTS)
            return false;
        out->state = cm->bnepVar.connectVar[index].state;
        out->addr = &cm->bnepVar.connectVar[index].addr;
        out->lp = &cm->bnepVar.connectVar[index].lp;
        // hasSco keeps the false set at the top, as no synchronous link is read for BNEP.
        return true;
    default:
        return false;
    }
}

// The kind test comes first because it guards the table index: kind 3 gives false without touching
// STATES. The answer rests on the state copied into the view, so fetch the view again after a slot
// changes state.
bool cmModeLinkConnected(const CmModeLink &l) { return l.kind < 3 && l.state == STATES[l.kind].connected; }
bool cmModeLinkConnectStart(const CmModeLink &l) { return l.kind < 3 && l.state == STATES[l.kind].connectInit; }
bool cmModeLinkReleaseStart(const CmModeLink &l) { return l.kind < 3 && l.state == STATES[l.kind].releaseInit; }

// Ids and receiver are read from the slot now, not from the view, so the slot must still be filled
// when this is called. The index is used unchecked and has to come from a successful
// cmModeLinkGet.
void cmModeLinkIndSend(CmData *cm, const CmModeLink &l, uint8_t mode, uint8_t result, uint16_t interval)
{
    switch (l.kind) {
    case CM_KIND_RFC: {
        const theLogicalLink &s = cm->rfcVar.connectionVar[l.index];
        auto *p = primNew<CmRfcModeChangeInd>(CM_RFC_MODE_CHANGE_IND);
        p->mode = mode;
        p->result = result;
        p->interval = interval;
        p->linkId = s.linkId;
        p->serverChannel = s.serverChannel;
        sched_post_message(s.owner, CM_PRIM, p);
        break;
    }
    case CM_KIND_L2CA: {
        const l2CaConnection &s = cm->l2caVar.connectVar[l.index];
        auto *p = primNew<CmL2caModeChangeInd>(CM_L2CA_MODE_CHANGE_IND);
        p->cid = s.cid;
        p->mode = mode;
        p->result = result;
        p->interval = interval;
        sched_post_message(s.owner, CM_PRIM, p);
        break;
    }
    case CM_KIND_BNEP: {
        auto *p = primNew<CmBnepModeChangeInd>(CM_BNEP_MODE_CHANGE_IND);
        p->linkId = cm->bnepVar.connectVar[l.index].linkId;
        p->mode = mode;
        p->result = result;
        p->interval = interval;
        // BNEP has one requester for all its slots, where the other two kinds keep an owner in
        // each slot.
        sched_post_message(cm->bnepVar.requester, CM_PRIM, p);
        break;
    }
    default:
        break;
    }
}

void cmModeLinkReqPost(CmData *cm, const CmModeLink &l, uint8_t mode)
{
    void *req = nullptr;
    switch (l.kind) {
    case CM_KIND_RFC: {
        const theLogicalLink &s = cm->rfcVar.connectionVar[l.index];
        req = cmBuildRfcModeChangeReq(s.linkId, s.serverChannel, mode);
        break;
    }
    case CM_KIND_L2CA:
        req = cmBuildL2caModeChangeReq(cm->l2caVar.connectVar[l.index].cid, mode);
        break;
    case CM_KIND_BNEP:
        req = cmBuildBnepModeChangeReq(cm->bnepVar.connectVar[l.index].linkId, mode);
        break;
    default:
        // Leaves before the post, so an unknown kind never queues a null request.
        return;
    }
    sched_post_message(cmQueue, CM_PRIM, req);
}

int cmLinkCount(CmData *cm, const BdAddr *addr, uint32_t kinds)
{
    const uint32_t bitOf[3] = {CM_LINKS_RFC, CM_LINKS_L2CA, CM_LINKS_BNEP};
    int n = 0;
    // The visitor always returns true, so the walk covers every slot of the address. With a mask
    // of RFCOMM and BNEP, one connected RFCOMM link and two connected L2CAP channels give 1.
    cmModeLinksOf(cm, addr, [&](const CmModeLink &l) {
        n += (kinds & bitOf[l.kind]) && cmModeLinkConnected(l);
        return true;
    });
    return n;
}

int cmLinkCountAll(CmData *cm, const BdAddr *addr) { return cmLinkCount(cm, addr, CM_LINKS_ALL); }
