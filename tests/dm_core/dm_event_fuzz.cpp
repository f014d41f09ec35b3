// Arbitrary event bytes through the HCI adapter's decoder into the device
// manager's event side, with links in several states and commands
// outstanding. Input: a sequence of events, each a length byte and that
// many bytes (event code, parameter length, parameters).
#include <cstdint>
#include <cstring>

#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "platform/android_log.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_cmd_list.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sync.h"
#include "stack/hci/hci_adapter.h"
#include "transport/bringup.h"

namespace {

QueueId s_user = QUEUE_ID_NONE;
QueueId s_l2cap = QUEUE_ID_NONE;
uint32_t s_now = 1000;

uint32_t fuzz_clock() { return s_now; }

void drain(void **)
{
    MsgClass cls = 0;
    void *p = nullptr;
    if (sched_take_message(sched_running_task(), &cls, &p))
        dmFreeUpPrim(p);
}

void table(uint16_t instance)
{
    sched_register_task(&dmQueue, dmTaskDeinit, dmTaskInit, dmTaskHandler, instance);
    sched_register_task(&dmHciQueue, dmHciTaskDeinit, nullptr, dmHciTaskHandler, instance);
    sched_register_task(&dmAclQueue, dmAclTaskDeinit, nullptr, dmAclTaskHandler, instance);
    sched_register_task(&s_user, nullptr, nullptr, drain, instance);
    sched_register_task(&s_l2cap, nullptr, nullptr, drain, instance);
}

// Links: connected (handle 1), disconnecting (2), being created (no handle).
const uint8_t STATES[3] = {DM_ACL_CONNECTED, DM_ACL_DISCONNECTING, DM_ACL_CONNECTING | DM_ACL_SETUP_OUTSTANDING};

void add_links()
{
    for (uint16_t i = 0; i < 3; i++) {
        DmAclRecord *r = static_cast<DmAclRecord *>(sched_zalloc(sizeof(DmAclRecord)));
        r->addr = BdAddr{0x000100u + i, 0x5E, 0x1A2B};
        r->handle = i < 2 ? (uint16_t)(i + 1) : (uint16_t)DM_HANDLE_NONE;
        r->state = STATES[i];
        r->keyType = DM_KEY_NONE;
        r->pendingKeyType = DM_KEY_NONE;
        r->modeRetries = DM_ACL_MODE_RETRIES;
        r->next = dmAclList;
        dmAclList = r;
        hciConnAdd(r->handle);
    }
}

// The ACL and synchronous sides' own teardown: records, their timers, the
// parameter cache.
void free_links()
{
    dmAclDeinit();
    dmSyncDeinit();
}

// Commands outstanding in each list for the links.
void queue_commands()
{
    BdAddr a = {0x000100, 0x5E, 0x1A2B};
    dmSendReadRssiReq(&a);
    dmSendReadRemoteVersionReq(&a);
    dmSendRemoteNameReq(&a);
    dmSendReadClockOffsetReq(&a);
    sched_run_until_idle(1000);
}

void setup()
{
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    sched_set_clock(fuzz_clock);
    sched_set_task_table(table);
    init_sched(0);
    g_patchState = PATCH_DONE;
    sched_run_until_idle(1000);
    dmSendRegisterReq(s_user);
    dmL2capQueue = s_l2cap;
    sched_run_until_idle(1000);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    add_links();
    queue_commands();
    size_t i = 0;
    while (i < size) {
        size_t n = data[i++];
        if (n > size - i)
            n = size - i;
        // Command Status 0x0B without hands-free ends the process by design.
        bool endsProcess = n >= 3 && data[i] == 0x0F && data[i + 2] == HCI_STATUS_ACL_EXISTS;
        // So does a successful eSCO completion with transmission interval 0.
        endsProcess = endsProcess || (n >= 13 && data[i] == 0x2C && data[i + 2] == 0 && data[i + 11] == 2 &&
                                      data[i + 12] == 0);
        if (n >= 2 && (size_t)data[i + 1] + 2 <= n && !endsProcess)
            HandleHciEvent(data + i, (uint32_t)data[i + 1] + 2);
        i += n;
        s_now += 1000;
        sched_run_until_idle(1000);
    }
    // Nothing outstanding survives into the next input.
    dmCmdListFree(&dmPendingCmds);
    dmCmdListFree(&dmWaitingCmds);
    dmCmdListFree(&dmAwaitingCmds);
    dmCmdCredits = 1;
    hciReleaseAll();
    free_links();
    return 0;
}
