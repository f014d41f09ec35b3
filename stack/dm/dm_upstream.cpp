// Upstream senders towards the one registered DM user.
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"

// Builds primitives for the DM user and posts them to its queue; while no user is registered they
// are freed instead, so the caller gives up ownership either way.
void *dmNewUp(PrimType type, uint32_t size)
{
    PrimHeader *p = static_cast<PrimHeader *>(sched_zalloc(size));
    p->type = type;
    p->queueId = dmUser;
    return p;
}

int dmSendUpChecked(void *prim)
{
    if (dmUser == QUEUE_ID_NONE) {
        dmFreeUpPrim(prim);
        return 0;
    }
    static_cast<PrimHeader *>(prim)->queueId = dmUser;
    sched_post_message(dmUser, CLASS_DM, prim);
    return 1;
}

void dmSendUp(void *prim)
{
    dmSendUpChecked(prim);
}
