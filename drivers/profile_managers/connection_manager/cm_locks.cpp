// CM_PRIM dispatch by request type and the DM and service locks: a request
// of a locked range that finds its lock held waits in the lock's save queue
// in arrival order; each release replays the oldest one only.
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_inquiry.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_vendor.h"

// Routes the message in cm->recvMsgP to its handler and runs two ranges of requests one at a time,
// each under a lock with a held flag, an owner and a save queue. Entering a held lock saves the
// message; otherwise the dispatch takes the lock and calls the table entry. A release only posts a
// restore request, whose handler clears the lock and replays one saved message, which can take the
// lock again.
static PrimType msg_type(const void *payload)
{
    return *(const PrimType *)payload;
}

void cmPrimDispatch(CmData *cm)
{
    PrimType type = msg_type(cm->recvMsgP);
    if (type < CM_REQ_COUNT) {
        cmDispatchTable[type](cm);
    } else if (type == CM_VENDOR_COMMAND_CFM) {
        cmOwnVendorCfmHandler(cm);
    } else if (type == CM_WRITE_IAC_LAP_CFM) {
        cmOwnWriteIacLapCfmHandler(cm);
    } else {
        cmFreeMessage(CM_PRIM, cm->recvMsgP);
        cm->recvMsgP = nullptr;
    }
}

void cmPostTypeOnly(PrimType type)
{
    CmTypeOnly *msg = (CmTypeOnly *)sched_zalloc(sizeof(CmTypeOnly));
    msg->type = type;
    sched_post_message(cmQueue, CM_PRIM, msg);
}

// ---- DM lock ---------------------------------------------------------------------

void cmDmLockTake(CmData *cm, uint16_t type)
{
    cm->dmLockHeld = 1;
    cm->dmLockOwner = type;
}

// The owner keeps its last value, so it means something only while the held flag is set.
void cmDmLockClear(CmData *cm)
{
    cm->dmLockHeld = 0;
}

void cmDmLockEnter(CmData *cm)
{
    if (cm->dmLockHeld) {
        msgSaveQueuePut(&cm->dmSaveQueue, CM_PRIM, cm->recvMsgP);
        // The message now belongs to the save queue, so the pointer is dropped without freeing it.
        cm->recvMsgP = nullptr;
        return;
    }
    cmDmLockDispatch(cm);
}

void cmDmLockDispatch(CmData *cm)
{
    PrimType type = msg_type(cm->recvMsgP);
    if (type > CM_DM_LOCK_LAST)
        return;
    // The lock is taken before the handler runs, so a request that arrives while its exchange is
    // still open is saved.
    cmDmLockTake(cm, type);
    cmDmLockTable[type](cm);
}

void cmDmLockRelease()
{
    // The lock stays held until this message is handled, so requests queued ahead of it are still
    // saved rather than started early.
    cmPostTypeOnly(CM_DM_RESTORE_REQ);
}

void cmDmRestoreHandler(CmData *cm)
{
    // Cleared before the queue is tried: with nothing saved the lock simply stays free, otherwise
    // the dispatch below takes it again.
    cmDmLockClear(cm);
    void *saved = nullptr;
    if (!msgSaveQueueTake(&cm->dmSaveQueue, nullptr, &saved))
        return;
    // The restore request is freed here because the next line overwrites the only pointer to it.
    pfree(cm->recvMsgP);
    cm->recvMsgP = saved;
    cmDmLockDispatch(cm);
}

// ---- service lock ----------------------------------------------------------------

void cmServiceLockTake(CmData *cm, uint16_t type)
{
    cm->serviceLockHeld = 1;
    cm->serviceLockOwner = type;
}

void cmServiceLockClear(CmData *cm)
{
    cm->serviceLockHeld = 0;
}

void cmServiceLockEnter(CmData *cm)
{
    if (cm->serviceLockHeld) {
        msgSaveQueuePut(&cm->serviceSaveQueue, CM_PRIM, cm->recvMsgP);
        cm->recvMsgP = nullptr;
        return;
    }
    cmServiceLockDispatch(cm);
}

void cmServiceLockDispatch(CmData *cm)
{
    PrimType type = msg_type(cm->recvMsgP);
    if (type < CM_SERVICE_LOCK_FIRST || type > CM_SERVICE_LOCK_LAST)
        return;
    cmServiceLockTake(cm, type);
    // The table starts at CM_SERVICE_LOCK_FIRST, so the range check above also guards this index.
    cmServiceLockTable[type - CM_SERVICE_LOCK_FIRST](cm);
}

void cmServiceLockRelease()
{
    cmPostTypeOnly(CM_SERVICE_RESTORE_REQ);
}

void cmServiceRestoreHandler(CmData *cm)
{
    cmServiceLockClear(cm);
    MsgClass cls = 0;
    void *saved = nullptr;
    if (msgSaveQueueTake(&cm->serviceSaveQueue, &cls, &saved)) {
        pfree(cm->recvMsgP);
        cm->recvMsgP = saved;
        // Unlike the DM queue, this one can also hold channel events, so the saved class decides
        // which dispatcher gets the message.
        switch (cls) {
        case CLASS_L2CAP:
            cm->replaying = 1;
            cmL2capEventDispatch(cm);
            cm->replaying = 0;
            break;
        case CLASS_RFCOMM:
            cm->replaying = 1;
            cmRfcEventDispatch(cm);
            cm->replaying = 0;
            break;
        case CLASS_BNEP:
            cmBnepEventDispatch(cm);
            break;
        case CM_PRIM:
            cmServiceLockDispatch(cm);
            break;
        default:
            cmFreeMessage(cls, cm->recvMsgP);
            cm->recvMsgP = nullptr;
            break;
        }
        return;
    }
    // Reached only when no message was saved, so waiting requests go ahead of a deferred inquiry.
    cmInquiryStartDeferred(&cm->dmSide);
}
