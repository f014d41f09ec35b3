// Task 0 of the device manager: every CLASS_DM request from the connection
// manager, the security controller and the lower layers.
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm.h"
#include "stack/dm/dm_sync.h"
#include "stack/hci/hci_adapter.h"

// Runs the device manager as a scheduler task: init prepares HCI and the managers before resetting
// their links, the handler passes one message per call to dmDispatch, and deinit empties the queue
// before tearing the managers down.
void dmTaskInit(void **)
{
    // HCI allows one outstanding command until the controller reports otherwise.
    dmCmdCredits = 1;
    hciInit(dmHciQueue);
    dmSyncInit();
    dmSmInit();
    dmChipTimerStart();
    dmSyncReset();
    dmAclReset();
}

void dmTaskHandler(void **)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(dmQueue, &cls, &payload))
        return;
    if (cls != CLASS_DM)
        sched_panic(PANIC_MYSTERY);
    if (payload)
        dmDispatch(payload);
}

void dmTaskDeinit(void **)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    // Drained first, so requests nobody will handle are still released.
    while (sched_take_message(dmQueue, &cls, &payload)) {
        if (cls == CLASS_DM)
            dmFreeDownPrim(payload);
        else if (payload)
            pfree(payload);
    }
    dmAclDeinit();
    dmSyncDeinit();
    dmSmDeinit();
    dmTimeStop();
    if (dmCtrl.chipTimer != TIMER_ID_NONE)
        sched_cancel_timer(dmCtrl.chipTimer, nullptr, nullptr);
    dmCtrl.chipTimer = TIMER_ID_NONE;
    // From here dmSendUpChecked frees primitives instead of posting them.
    dmUser = QUEUE_ID_NONE;
}
