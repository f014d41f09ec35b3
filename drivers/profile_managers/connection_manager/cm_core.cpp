// The connection manager task: its instance, the entry points the
// scheduler calls, and the dispatch of each message by its class.
#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_dm_dispatch.h"
#include "drivers/profile_managers/connection_manager/cm_events.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_sdc.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "drivers/profile_managers/connection_manager/cm_vendor.h"
#include "stack/bnep/bnep_prim.h"
#include "stack/dm/dm_lib.h"
#include "stack/hci/hci_adapter.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/rfcomm/rfc_lib.h"

// Creates, runs and tears down the connection manager instance. cmInit fills in the data and
// starts the vendor start-up exchange; after that each cmHandler call takes one message from
// cmQueue, parks it in recvMsgP and passes it to the dispatcher of its class. Handlers find their
// message through recvMsgP, and whatever is still there on return is freed. cmDeinit empties the
// queues, stops the timers and frees what the instance owns, using cmFreeMessage for messages that
// were not handled.
CmData *cmData = nullptr;

// Clears everything first, then sets the fields whose idle value is not zero. The DM, service and
// vendor locks start out held and are not released here, while the second vendor lock starts free.
void cmDataInit(CmData *cm)
{
    memset(cm, 0, sizeof(*cm));
    cm->globalState = startup_s;
    cm->dmVar.state = scNull_s;
    cm->dmLockHeld = 1;
    cm->dmWork8 = 0xFF;
    cm->dmWork16 = 0xFFFF;
    cm->majorClass = 0x400;
    cm->minorClass = 0x20;
    cm->dmVar.defaultLinkPolicy = 0x000C;
    static const uint16_t lowPower[6] = {300, 200, 50, 40, 400, 400};
    // Has to come before cmBnepInit, which clears its slots with the defaults read back from
    // dmVar.
    memcpy(cm->dmVar.lowPowerParams, lowPower, sizeof(lowPower));
    for (theLogicalLink &l : cm->rfcVar.connectionVar)
        cmLinkLowPowerInit(&l.lp, lowPower);
    for (l2CaConnection &c : cm->l2caVar.connectVar)
        cmLinkLowPowerInit(&c.lp, lowPower);
    for (bnepConnection &b : cm->bnepVar.connectVar)
        cmLinkLowPowerInit(&b.lp, lowPower);
    cm->pageScanInterval = 0x0100;
    cm->pageScanWindow = 0x0012;
    cm->pageScanType = 1;
    cm->inquiryScanInterval = 0x0800;
    cm->inquiryScanWindow = 0x0800;
    cm->inquiryScanType = 1;
    cm->serviceLockHeld = 1;
    cm->vendorLockHeld = 1;
    cm->vendor2LockHeld = 0;
    cmDmSideInit(&cm->dmSide);
    cmSecInit(&cm->sec);
    cm->dmSideByte = 0xFF;
    cmRfcDataInit(cm);
    // The memset left handle 0, which differs from the 0xFFFF that stands for no SCO link.
    for (l2CaConnection &c : cm->l2caVar.connectVar)
        c.sco.handle = CM_SCO_HANDLE_NONE;
    cmL2caInit(cm);
    cmBnepInit(cm);
    cmScoVarsInit(cm);
}

// CM_STATE_SET passes the file, line and names, but they are ignored here; the value is stored
// without checking whether the transition makes sense.
void cmStateSet(const char *, int, uint32_t *var, const char *, uint32_t value, const char *)
{
    *var = value;
}

void cmInit(void **inst)
{
    CmData *cm = (CmData *)sched_alloc(sizeof(CmData));
    cmDataInit(cm);
    *inst = cm;
    // The instance is complete and reachable through both pointers before the start-up exchange
    // begins.
    cmData = cm;
    cm->startupExchange = 1;
    cmVendorStartupBegin(cm);
}

// Two kinds of branch: those that return leave the whole message to the free function of their
// stack layer, and those that break free just the inner buffers and let the final pfree release
// the message block. Mixing them up would leak the block or free it twice.
void cmFreeMessage(MsgClass cls, void *payload)
{
    if (!payload)
        return;
    switch (cls) {
    case CM_PRIM:
        // CM_PRIM carries requests to the CM as well as messages going up to the profiles; the
        // type in the first field tells them apart.
        if (*(const PrimType *)payload < CM_UPSTREAM_FIRST) {
            cmFreeDownPrim(payload);
            return;
        }
        // This call must leave the message block itself alone, because pfree below releases it.
        cmFreeUpstreamPrim(cls, payload);
        break;
    case CLASS_DM:
        dmFreeUpPrim(payload);
        return;
    case CLASS_L2CAP:
        l2caFreeUpPrim(payload);
        return;
    case CLASS_BNEP:
        bnepFreePrim(payload);
        return;
    case CLASS_RFCOMM:
        rfcFreePrim(payload);
        return;
    case CLASS_VENDOR:
    case CLASS_VENDOR2:
        pfree(((HciVendorDataInd *)payload)->data);
        break;
    default:
        break;
    }
    pfree(payload);
}

static void drain(MsgSaveQueue *q)
{
    MsgClass cls;
    void *payload;
    while (msgSaveQueueTake(q, &cls, &payload))
        cmFreeMessage(cls, payload);
}

// A null instance is ignored, and *inst is nulled at the end, so a second call does nothing.
// Queues and timers go before the instance, since both could otherwise lead back to freed memory.
void cmDeinit(void **inst)
{
    CmData *cm = (CmData *)*inst;
    if (!cm)
        return;
    drain(&cm->dmSaveQueue);
    drain(&cm->serviceSaveQueue);
    drain(&cm->vendor2SaveQueue);
    drain(&cm->vendorSaveQueue);
    drain(&cm->l2caVar.cmEarlyDataQueue);
    cmL2caDeinit(cm);
    cmScoDeinit(cm);
    MsgClass cls;
    void *payload;
    // Messages still waiting for the task are freed, not handled, because their handlers would
    // work on an instance that is being taken apart.
    while (sched_take_message(cmQueue, &cls, &payload))
        cmFreeMessage(cls, payload);
    if (cm->startupGuardArmed)
        sched_cancel_timer(cm->startupGuard, nullptr, nullptr);
    if (cm->memFixTimer != TIMER_ID_NONE) {
        void *prepared = nullptr; // the vendor command the poll would post
        // The prepared command is freed here only if the cancel succeeds and hands it back.
        if (sched_cancel_timer(cm->memFixTimer, nullptr, &prepared))
            pfree(prepared);
    }
    for (theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.acceptTimer != TIMER_ID_NONE)
            sched_cancel_timer(l.acceptTimer, nullptr, nullptr);
    if (cm->sec.repairTimerArmed)
        sched_cancel_timer(cm->sec.repairTimer, nullptr, nullptr);
    cmSdcDeinit(cm);
    cmRfcDeinit(cm);
    cmDmSideDeinit(&cm->dmSide);
    cmEventSubscribersFree(cm);
    // The head moves on before the entry is freed, so next is not read from released memory.
    while (CmAfhEntry *e = cm->afhList) {
        cm->afhList = e->next;
        pfree(e);
    }
    pfree(cm->filterTable);
    pfree(cm);
    *inst = nullptr;
    // Leaves the global alone if it already names another instance.
    if (cmData == cm)
        cmData = nullptr;
}

void cmHandler(void **inst)
{
    CmData *cm = (CmData *)*inst;
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(cmQueue, &cls, &payload))
        return;
    cm->recvMsgP = payload;
    switch (cls) {
    case CLASS_DM:
        cmDmEventDispatch(cm);
        break;
    case CLASS_L2CAP:
        cmL2capEventDispatch(cm);
        break;
    case CLASS_RFCOMM:
        cmRfcEventDispatch(cm);
        break;
    case CLASS_SDP:
        cmSdcEventDispatch(cm);
        break;
    case CLASS_VENDOR:
        cmVendorEventHandler(cm);
        break;
    case CLASS_VENDOR2:
        cmVendorCh2EventHandler(cm);
        break;
    case CM_PRIM:
        cmPrimDispatch(cm);
        break;
    case CLASS_BNEP:
        cmBnepEventDispatch(cm);
        break;
    default:
        // Nothing of another class is meant for the CM; what it points to
        // is not known here, so only the message goes.
        break;
    }
    // A handler that keeps the message, for example in a save queue, must set recvMsgP to null, or
    // it is freed here while still in use. This frees just the block, so buffers it points to must
    // have been freed or passed on by the handler.
    if (cm->recvMsgP) {
        pfree(cm->recvMsgP);
        cm->recvMsgP = nullptr;
    }
}

// Drops the link state that cmAclRecordFind returns; r starts as null so that a device without a
// record yields null.
CmAclRecord *cmAclRecordOf(CmData *cm, const BdAddr *addr)
{
    CmAclRecord *r = nullptr;
    cmAclRecordFind(&cm->dmSide, addr, &r);
    return r;
}
