// The scripted stand-in's task: request lines from the socket, the record of
// every message its queues receive, and the applications' liveness probe
// (once the connection manager is ready, the local address is asked for
// every few seconds; its answer is what tells the watchdog the stack lives).
#include <cstring>
#include <string>

#include "apps/pbap_app.h"
#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "profiles/spp_prim.h"
#include "profiles/hf_prim.h"
#include "profiles/av_prim.h"
#include "profiles/sd_prim.h"
#include "profiles/pac_prim.h"
#include "profiles/pse_prim.h"
#include "tests/cm_rig/cmtest_sc_app.h"
#include "tests/cm_rig/cmtest_spp_prims.h"
#include "tests/cm_rig/cmtest_standin.h"
#include "tests/dm_rig/standin.h"

namespace {

constexpr uint32_t PROBE_PERIOD_US = 4000000;
// The probe's requests come from an application row the stand-in keeps
// (the A2DP application's unless it runs in its own row).
const char *probe_queue()
{
    return cmtestProbeRow();
}

TimerId s_probeTimer = TIMER_ID_NONE;
QueueId s_lineQueue = QUEUE_ID_NONE;

void probe_cb(uint16_t, void *)
{
    s_probeTimer = TIMER_ID_NONE;
    sched_post_message(cmQueue, CM_PRIM, cmBuildReadLocalBdAddrReq(cmtestQueueByName(probe_queue())));
    s_probeTimer = sched_add_timer(PROBE_PERIOD_US, probe_cb, 0, nullptr);
}

void on_cm_prim(QueueId queue, const void *prim)
{
    PrimType type = *static_cast<const PrimType *>(prim);
    if (type == CM_EV_READY_IND) {
        send_init_state();
        if (s_probeTimer == TIMER_ID_NONE)
            s_probeTimer = sched_add_timer(PROBE_PERIOD_US, probe_cb, 0, nullptr);
    } else if (type == CM_READ_LOCAL_BD_ADDR_CFM && queue == cmtestQueueByName(probe_queue())) {
        watchdog_probe_count = 0;
        watchdog_connecting_count = 0;
    }
}

void on_line(char *line)
{
    std::string why = cmtestRequest(line);
    standinSocketReply(why.empty() ? "OK" : "ERR " + why);
    standinRecordText("request " + std::string(line) + (why.empty() ? " -> OK" : " -> ERR " + why));
}

} // namespace

void cmtestStandinInit(void **)
{
    if (standinRecordOpen() != 0)
        DLOGE("%s error: cannot open the record", __func__);
    s_lineQueue = sched_running_task();
    standinSocketStart(s_lineQueue);
}

void cmtestStandinDeinit(void **)
{
    if (s_probeTimer != TIMER_ID_NONE)
        sched_cancel_timer(s_probeTimer, nullptr, nullptr);
    s_probeTimer = TIMER_ID_NONE;
    standinSocketStop();
    standinRecordClose();
}

void cmtestStandinHandler(void **)
{
    QueueId queue = sched_running_task();
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(queue, &cls, &payload) || !payload)
        return;
    if (cls == CLASS_STANDIN_LINE && queue == s_lineQueue) {
        on_line(static_cast<char *>(payload));
        pfree(payload);
        return;
    }
    if (!(cls == PAC_PRIM && cmtestPacStreamed(payload)))
        standinRecordPrim(cmtestQueueName(queue), cls, payload);
    if (cls == CM_PRIM) {
        on_cm_prim(queue, payload);
        cmFreeUpstreamPrim(cls, payload);
        pfree(payload);
    } else if (cls == SC_PRIM) {
        scFreePrim(payload);
    } else if (cls == SPP_PRIM) {
        cmtestSppRecordExtra(cmtestQueueName(queue), payload);
        sppFreePrim(payload);
        pfree(payload);
    } else if (cls == HF_PRIM) {
        // The texts of the hands-free manager's indications are the application's to free.
        hfFreePrimMembers(payload);
        pfree(payload);
    } else if (cls == AVRCP_PRIM) {
        cmtestAvrcpAnswer(cmtestQueueName(queue), payload);
    } else if (cls == AV_PRIM) {
        avFreePrim(payload);
    } else if (cls == SD_PRIM) {
        sdFreePrim(payload);
    } else if (cls == PAC_PRIM) {
        pacFreeUpstreamContents(payload);
        pfree(payload);
    } else if (cls == PSE_PRIM) {
        pseFreeContents(payload);
        pfree(payload);
    } else {
        pfree(payload);
    }
}
