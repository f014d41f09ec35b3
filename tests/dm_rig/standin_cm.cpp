// The stand-in's tasks: the connection manager's row (registration, request
// lines, the record, the watchdog's probe answered as the applications will)
// and the hands-free application's row (audio indications recorded, the SCO
// loop while audio is on).
#include <cstring>

#include "apps/hfp_app.h"
#include "apps/pbap_app.h"
#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "stack/dm/dm_lib.h"
#include "stack/hci/hci_adapter.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/sdp/sdp_task.h"
#include "tests/dm_rig/standin.h"
#include "tests/dm_rig/standin_rfcomm.h"

namespace {

// The applications ask for the local address every few seconds once the
// stack is ready; its answer is what tells the watchdog the stack lives.
constexpr uint32_t PROBE_PERIOD_US = 4000000;

TimerId s_probeTimer = TIMER_ID_NONE;

void probe_cb(uint16_t, void *)
{
    s_probeTimer = TIMER_ID_NONE;
    dmSendReadBdAddrReq();
    s_probeTimer = sched_add_timer(PROBE_PERIOD_US, probe_cb, 0, nullptr);
}

void on_dm_prim(const void *prim)
{
    PrimType type = *static_cast<const PrimType *>(prim);
    if (type == DM_REGISTER_CFM) {
        // The stack is ready: what the applications do then.
        send_init_state();
        if (s_probeTimer == TIMER_ID_NONE)
            s_probeTimer = sched_add_timer(PROBE_PERIOD_US, probe_cb, 0, nullptr);
    } else if (type == DM_READ_BD_ADDR_CFM) {
        watchdog_probe_count = 0;
        watchdog_connecting_count = 0;
    }
}

void on_line(char *line)
{
    std::string why = standinRequest(line);
    standinSocketReply(why.empty() ? "OK" : "ERR " + why);
    standinRecordText("request " + std::string(line) + (why.empty() ? " -> OK" : " -> ERR " + why));
}

// Each synchronous packet goes straight back to the phone.
int sco_loop(uint8_t *pkt)
{
    return hciSendSco(pkt);
}

} // namespace

void standinCmInit(void **)
{
    if (standinRecordOpen() != 0)
        DLOGE("%s error: cannot open the record", __func__);
    standinSocketStart(cmQueue);
    dmSendRegisterReq(cmQueue);
    standinRfcStart();
}

void standinCmDeinit(void **)
{
    if (s_probeTimer != TIMER_ID_NONE)
        sched_cancel_timer(s_probeTimer, nullptr, nullptr);
    s_probeTimer = TIMER_ID_NONE;
    standinSocketStop();
    standinRecordClose();
}

void standinCmHandler(void **)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(cmQueue, &cls, &payload) || !payload)
        return;
    if (cls == CLASS_STANDIN_LINE) {
        on_line(static_cast<char *>(payload));
        pfree(payload);
        return;
    }
    if (cls == CLASS_BNEP) {
        standinBnepPrim(payload);
        return;
    }
    if (cls == CLASS_RFCOMM) {
        standinRfcPrim(payload);
        return;
    }
    standinRecordPrim("cm", cls, payload);
    if (cls == CLASS_DM) {
        on_dm_prim(payload);
        dmFreeUpPrim(payload);
    } else if (cls == CLASS_L2CAP) {
        l2caFreeUpPrim(payload);
    } else if (cls == CLASS_SDP) {
        sdpFreePrim(payload);
    } else if (cls == CM_PRIM && *static_cast<const PrimType *>(payload) < CM_UPSTREAM_FIRST) {
        // Requests of the profile managers that run in this build (the AV
        // manager's registration carries its UUID list).
        cmFreeDownPrim(payload);
    } else {
        pfree(payload);
    }
}

void standinHfpHandler(void **)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(hfpAppQueue, &cls, &payload) || !payload)
        return;
    standinRecordPrim("hfpApp", cls, payload);
    const auto *ind = static_cast<const HF_AUDIO_EXT_IND_T *>(payload);
    if (cls == HF_PRIM && ind->type == HF_AUDIO_EXT_IND) {
        if (ind->audio == 1)
            hciRegisterScoHandler(0, sco_loop);
        else
            hciUnregisterScoHandler(0);
    }
    pfree(payload);
}
