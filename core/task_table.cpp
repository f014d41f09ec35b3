// The task table and the queue variables of the tasks whose layers are not
// built yet. Such a task takes each message, logs it as not handled and
// frees it, so that nothing posted to it piles up.
#include "core/task_table.h"

#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/security_controller/sc_inst.h"
#include "drivers/scheduler/sched.h"
#include "profiles/hf_task.h"
#include "profiles/spp_inst.h"
#include "profiles/avrcp_task.h"
#include "profiles/av_inst.h"
#include "profiles/sd_task.h"
#include "stack/bnep/bnep_task.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_core.h"
#include "stack/hci/vendor_cmd_task.h"
#include "stack/l2cap/l2cap_router.h"
#include "stack/l2cap/l2cap_task.h"
#include "stack/rfcomm/rfc_router.h"
#include "stack/rfcomm/rfc_task.h"
#include "stack/sdp/sdp_task.h"
#include "profiles/pac_task.h"
#include "profiles/pse_task.h"
#include "apps/a2dp_app.h"
#include "apps/hfp_app.h"
#include "apps/pair_app.h"
#include "apps/pbap_app.h"
#include "apps/spp_app.h"


// The order of these definitions has no effect on the ids; the row order of the table below
// decides them. vendorCmdQueue and the application queues get no line here, because a second
// definition of the same variable would fail to link.
QueueId dmQueue = QUEUE_ID_NONE;
QueueId dmHciQueue = QUEUE_ID_NONE;
QueueId dmAclQueue = QUEUE_ID_NONE;
QueueId l2capQueue = QUEUE_ID_NONE;
QueueId l2capRouterQueue = QUEUE_ID_NONE;
QueueId l2capDmQueue = QUEUE_ID_NONE;
QueueId rfcQueue = QUEUE_ID_NONE;
QueueId rfcRouterQueue = QUEUE_ID_NONE;
QueueId rfcL2capQueue = QUEUE_ID_NONE;
QueueId rfcDmQueue = QUEUE_ID_NONE;
QueueId bnepQueue = QUEUE_ID_NONE;
QueueId sdpL2capQueue = QUEUE_ID_NONE;
QueueId sdpQueue = QUEUE_ID_NONE;
QueueId cmQueue = QUEUE_ID_NONE;
QueueId scQueue = QUEUE_ID_NONE;
QueueId sdQueue = QUEUE_ID_NONE;
QueueId hfQueue = QUEUE_ID_NONE;
// The table pairs this queue with the pse functions and pbapClientQueue with the pac ones, so a
// search for one naming scheme misses the other.
QueueId pbapServerQueue = QUEUE_ID_NONE;
QueueId pbapClientQueue = QUEUE_ID_NONE;
QueueId avQueue = QUEUE_ID_NONE;
QueueId avrcpQueue = QUEUE_ID_NONE;
// Filled from row 26 alone. The other three SPP rows take ids 27 to 29, which have to be obtained
// by another way than a variable here.
QueueId sppQueue = QUEUE_ID_NONE;

// Inserting or moving a row renumbers the rows after it: a new row ahead of "cm" would move that
// task from 14 to 15, and the numbers noted in the header would no longer hold. Keep
// DOVRA_TASK_COUNT in step with the rows: one too many does not compile, while one too few leaves
// a zeroed row with a null handler that would still be registered. A null init marks a task with
// no start step of its own, such as "dmHci" or "rfcDm"; deinit and handler are set in each row.
const DovraTask dovra_task_table[DOVRA_TASK_COUNT] = {
    {"dm", &dmQueue, dmTaskInit, dmTaskDeinit, dmTaskHandler},
    {"dmHci", &dmHciQueue, nullptr, dmHciTaskDeinit, dmHciTaskHandler},
    {"dmAcl", &dmAclQueue, nullptr, dmAclTaskDeinit, dmAclTaskHandler},
    {"l2cap", &l2capQueue, l2capTaskInit, l2capTaskDeinit, l2capTaskHandler},
    {"l2capRouter", &l2capRouterQueue, l2capRouterInit, l2capRouterDeinit, l2capRouterHandler},
    {"l2capDm", &l2capDmQueue, nullptr, l2capDmTaskDeinit, l2capDmTaskHandler},
    {"rfc", &rfcQueue, rfcTaskInit, rfcTaskDeinit, rfcTaskHandler},
    {"rfcRouter", &rfcRouterQueue, rfcRouterInit, rfcRouterDeinit, rfcRouterHandler},
    {"rfcL2cap", &rfcL2capQueue, nullptr, rfcL2capTaskDeinit, rfcL2capTaskHandler},
    {"rfcDm", &rfcDmQueue, nullptr, rfcDmTaskDeinit, rfcDmTaskHandler},
    {"vendorCmd", &vendorCmdQueue, vendorCmdTaskInit, vendorCmdTaskDeinit, vendorCmdTaskHandler},
    {"bnep", &bnepQueue, bnepTaskInit, bnepTaskDeinit, bnepTaskHandler},
    {"sdpL2cap", &sdpL2capQueue, nullptr, sdpL2capTaskDeinit, sdpL2capTaskHandler},
    {"sdp", &sdpQueue, sdpTaskInit, sdpTaskDeinit, sdpTaskHandler},
    {"cm", &cmQueue, cmInit, cmDeinit, cmHandler},
    {"sc", &scQueue, scInit, scDeinit, scHandler},
    {"sd", &sdQueue, sdTaskInit, sdTaskDeinit, sdTaskHandler},
    {"hf", &hfQueue, hfTaskInit, hfTaskDeinit, hfTaskHandler},
    {"pbapServer", &pbapServerQueue, pseTaskInit, pseTaskDeinit, pseTaskHandler},
    {"pbapClient", &pbapClientQueue, pacTaskInit, pacTaskDeinit, pacTaskHandler},
    {"av", &avQueue, avTaskInit, avTaskDeinit, avTaskHandler},
    {"avrcp", &avrcpQueue, avrcpTaskInit, avrcpTaskDeinit, avrcpTaskHandler},
    {"scApp", &scAppQueue, ScAppInit, ScAppDeinit, ScAppHandler},
    {"hfpApp", &hfpAppQueue, StkHfpInit, StkHfpDeinit, StkHfpHandler},
    {"pbapApp", &pbapAppQueue, StkPbapInit, StkPbapDeinit, StkPbapHandler},
    {"a2dpApp", &a2dpAppQueue, StkA2dpInit, StkA2dpDeinit, StkA2dpHandler},
    // One SPP manager in four rows; each instance takes its queue from the
    // scheduler, the first also keeps sppQueue.
    {"spp0", &sppQueue, sppTaskInit, sppTaskDeinit, sppTaskHandler},
    {"spp1", nullptr, sppTaskInit, sppTaskDeinit, sppTaskHandler},
    {"spp2", nullptr, sppTaskInit, sppTaskDeinit, sppTaskHandler},
    {"spp3", nullptr, sppTaskInit, sppTaskDeinit, sppTaskHandler},
    {"sppApp", &sppAppQueue, spp_app_init, spp_app_deinit, spp_app_handler},
};

// Passes the same instance value on with each row, so the rows of one call belong together.
void dovra_register_tasks(uint16_t instance)
{
    // The scheduler takes deinit before init, the reverse of the fields in DovraTask. Both have
    // the same type, so swapping them would compile without a warning. A null queue pointer is
    // passed through for spp1 to spp3.
    for (const DovraTask &t : dovra_task_table)
        sched_register_task(t.queue, t.deinit, t.init, t.handler, instance);
}
