// The task table and the queue variables of the tasks whose layers are not
// built yet. Such a task takes each message, logs it as not handled and
// frees it, so that nothing posted to it piles up.
#include "core/task_table.h"

#include "core/dovra_log.h"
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
QueueId pbapServerQueue = QUEUE_ID_NONE;
QueueId pbapClientQueue = QUEUE_ID_NONE;
QueueId avQueue = QUEUE_ID_NONE;
QueueId avrcpQueue = QUEUE_ID_NONE;
QueueId sppQueue = QUEUE_ID_NONE;

namespace {

void drop_one(const char *task, QueueId queue)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(queue, &cls, &payload))
        return;
    uint16_t prim = payload ? *static_cast<const uint16_t *>(payload) : 0;
    DLOGE("%s error: %s not built: message class 0x%x type 0x%x not handled", "task_unbuilt", task, cls, prim);
    if (payload)
        pfree(payload);
}

// The running task's QueueId is its index, taken from the scheduler.
void unbuilt_handler(void **)
{
    uint16_t idx = sched_running_task();
    const char *name = idx < DOVRA_TASK_COUNT ? dovra_task_table[idx].name : "?";
    drop_one(name, idx);
}

} // namespace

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
    {"scApp", &scAppQueue, nullptr, nullptr, unbuilt_handler},
    {"hfpApp", &hfpAppQueue, StkHfpInit, StkHfpDeinit, StkHfpHandler},
    {"pbapApp", &pbapAppQueue, nullptr, nullptr, unbuilt_handler},
    {"a2dpApp", &a2dpAppQueue, StkA2dpInit, StkA2dpDeinit, StkA2dpHandler},
    // One SPP manager in four rows; each instance takes its queue from the
    // scheduler, the first also keeps sppQueue.
    {"spp0", &sppQueue, sppTaskInit, sppTaskDeinit, sppTaskHandler},
    {"spp1", nullptr, sppTaskInit, sppTaskDeinit, sppTaskHandler},
    {"spp2", nullptr, sppTaskInit, sppTaskDeinit, sppTaskHandler},
    {"spp3", nullptr, sppTaskInit, sppTaskDeinit, sppTaskHandler},
    {"sppApp", &sppAppQueue, nullptr, nullptr, unbuilt_handler},
};

void dovra_register_tasks(uint16_t instance)
{
    for (const DovraTask &t : dovra_task_table)
        sched_register_task(t.queue, t.deinit, t.init, t.handler, instance);
}
