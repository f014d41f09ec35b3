// Entries of the sides still to come; see cm_pending.h.
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"

// Takes received messages off the connection manager without acting on them or sending an answer.
// The handlers free the message through one helper, which also clears recvMsgP so the freed memory
// cannot be reached again; two of them then release their side's lock.
static void drop(CmData *cm, MsgClass cls)
{
    cmFreeMessage(cls, cm->recvMsgP);
    cm->recvMsgP = nullptr;
}

void cmNotBuiltDmHandler(CmData *cm)
{
    drop(cm, CM_PRIM);
    cmDmLockRelease();
}

void cmNotBuiltServiceHandler(CmData *cm)
{
    drop(cm, CM_PRIM);
    cmServiceLockRelease();
}

void cmNotBuiltHandler(CmData *cm)
{
    drop(cm, CM_PRIM);
}

// Unlike the handlers above, leaves recvMsgP untouched and releases no lock.
void cmDmPendingHandler(CmData *) {}

void cmPendingDeinit(CmData *) {}

