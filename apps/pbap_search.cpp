// Device search: a first inquiry pass of 30 s (20 s once a hands-free
// connect it waited for is over), a 10 s second pass only when the first
// found nothing, each new device reported once. The slots, the state and
// the count are read and changed on the command threads and the scheduler
// thread, so they live under the instance's lock; the lock is let go before
// any line is sent, any request posted or any timer armed.
#include "apps/pbap_search.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "apps/app_addr_words.h"
#include "apps/hfp_inst.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/task_table.h"
#include "core/text_utils.h"
#include "profiles/sd_prim.h"

namespace {

constexpr uint32_t SEARCH_FIRST_MS = 30000;
constexpr uint32_t SEARCH_AFTER_CONNECT_MS = 20000;
constexpr uint32_t SEARCH_SECOND_MS = 10000;
constexpr uint8_t SEARCH_MAX_RESPONSES = 128;
constexpr uint32_t SEARCH_GIAC = 0x9E8B33;
constexpr uint32_t SECOND_PASS_PAUSE_US = 1000000;
constexpr uint32_t CONNECT_WAIT_STEP_US = 1000000;
constexpr int MAJOR_CLASS_AUDIO_VIDEO = 4;

// The one pending delayed step of a search, if any (never both at once).
std::atomic<TimerId> s_connectWaitTimer{TIMER_ID_NONE};
std::atomic<TimerId> s_secondPassTimer{TIMER_ID_NONE};

using Guard = std::lock_guard<std::mutex>;

void post_search(const PbapInst *inst, uint32_t ms)
{
    sched_post_message(sdQueue, SD_PRIM,
                       sdBuildSearchReq(inst->queue, 0, 0, ms, SEARCH_MAX_RESPONSES, 0, 0, SEARCH_GIAC, 0, 0));
}

void post_stop(const PbapInst *inst)
{
    sched_post_message(sdQueue, SD_PRIM, sdBuildStopSearchReq(inst->queue));
}

// Ends the search when it was cancelled; the caller sends "QC" on true.
bool end_if_cancelled_locked(PbapInst *inst)
{
    if (inst->searchCount != PBAP_SEARCH_CANCELLED)
        return false;
    inst->searchState = SEARCH_STATE_IDLE;
    inst->searchCount = 0;
    return true;
}

// Waits in 1 s steps while a hands-free connection is being made. A stop
// in the meantime ends the search here: the manager never ran one, so no
// close indication would come to end it.
void connecting_searchStart(uint16_t, void *)
{
    s_connectWaitTimer.store(TIMER_ID_NONE);
    PbapInst *inst = g_PbapInst.load();
    if (!inst)
        return;
    bool cancelled;
    {
        Guard g(pbap_inst_lock());
        cancelled = end_if_cancelled_locked(inst);
    }
    if (cancelled) {
        DLOGD("%s search stopped before it started", __func__);
        send_discovery_done();
        return;
    }
    if (get_hfp_tid(HFP_SLOT_CONNECT_WD)) {
        s_connectWaitTimer.store(sched_add_timer(CONNECT_WAIT_STEP_US, connecting_searchStart, 0, nullptr));
        return;
    }
    post_search(inst, SEARCH_AFTER_CONNECT_MS);
}

void searchSecondPass(uint16_t, void *)
{
    s_secondPassTimer.store(TIMER_ID_NONE);
    PbapInst *inst = g_PbapInst.load();
    if (!inst)
        return;
    bool cancelled;
    {
        Guard g(pbap_inst_lock());
        cancelled = end_if_cancelled_locked(inst);
        if (!cancelled)
            inst->searchState = SEARCH_STATE_SECOND;
    }
    if (cancelled) {
        send_discovery_done();
        return;
    }
    DLOGD("%s The Second Search device Start", __func__);
    post_search(inst, SEARCH_SECOND_MS);
}

// 1 to 40 characters of the device's own name, else its address text.
void device_name(const SdSearchDeviceInd *ind, const char *addrText, char out[SEARCH_NAME_SIZE])
{
    char *found = nullptr;
    uint32_t n = ind->info ? sdInfoGetLocalName(ind->info, ind->infoLength, &found) : 0;
    if (n > 0 && found && found[0])
        snprintf(out, SEARCH_NAME_SIZE, "%.*s", (int)(SEARCH_NAME_SIZE - 1), found);
    else
        snprintf(out, SEARCH_NAME_SIZE, "%s", addrText);
    if (found)
        pfree(found);
}

void on_device(PbapInst *inst, SdSearchDeviceInd *ind)
{
    char addrText[16] = {};
    addr_to_str(addrText, &ind->addr);
    char name[SEARCH_NAME_SIZE];
    device_name(ind, addrText, name);
    pfree(ind->info);
    ind->info = nullptr;

    int major = get_major_device_class(ind->cod);
    if (major == MAJOR_CLASS_AUDIO_VIDEO && !is_obd_device_name(name)) {
        DLOGD("%s %s(%s) is carket", __func__, addrText, name);
        return;
    }
    int index = 0;
    bool stop = false;
    {
        Guard g(pbap_inst_lock());
        if (inst->searchCount < SEARCH_RESULTS_MAX) {
            bool seen = false;
            for (uint32_t i = 0; i < inst->searchCount; i++)
                seen = seen || deviceAddrEqual(&inst->searchAddr[i], &ind->addr);
            if (!seen) {
                inst->searchAddr[inst->searchCount] = ind->addr;
                memcpy(inst->searchName[inst->searchCount], name, SEARCH_NAME_SIZE);
                inst->searchCount++;
                index = (int)inst->searchCount;
            }
        } else {
            // Nine found, or the search was cancelled.
            stop = true;
        }
    }
    if (index)
        send_discovery_result(index, name, addrText, major);
    if (stop)
        post_stop(inst);
}

void on_close(PbapInst *inst)
{
    bool done;
    {
        Guard g(pbap_inst_lock());
        done = inst->searchCount != 0 || inst->searchState != SEARCH_STATE_FIRST;
        if (done) {
            inst->searchState = SEARCH_STATE_IDLE;
            inst->searchCount = 0;
        }
    }
    if (done) {
        send_discovery_done();
        return;
    }
    s_secondPassTimer.store(sched_add_timer(SECOND_PASS_PAUSE_US, searchSecondPass, 0, nullptr));
}

// What an SD_PRIM message owns besides itself, for the types this task
// does not ask for; the handler frees the message.
void release_contents(void *payload)
{
    switch (*static_cast<const PrimType *>(payload)) {
    case SD_REMOTE_NAME_CFM: {
        auto *c = static_cast<SdRemoteNameCfm *>(payload);
        pfree(c->info);
        c->info = nullptr;
        break;
    }
    case SD_SERVICE_QUERY_CFM: {
        auto *c = static_cast<SdServiceQueryCfm *>(payload);
        pfree(c->info);
        c->info = nullptr;
        break;
    }
    case SD_ATTRIBUTE_IND: {
        auto *c = static_cast<SdAttributeInd *>(payload);
        pfree(c->data);
        c->data = nullptr;
        break;
    }
    case SD_READ_DEVICE_LIST_IND:
    case SD_READ_DEVICE_LIST_CFM: {
        SdDeviceListEntry **entries;
        uint32_t count;
        if (*static_cast<const PrimType *>(payload) == SD_READ_DEVICE_LIST_IND) {
            auto *c = static_cast<SdReadDeviceListInd *>(payload);
            entries = &c->entries;
            count = c->count;
        } else {
            auto *c = static_cast<SdReadDeviceListCfm *>(payload);
            entries = &c->entries;
            count = c->count;
        }
        if (*entries) {
            for (uint32_t i = 0; i < count; i++)
                pfree((*entries)[i].info);
            pfree(*entries);
            *entries = nullptr;
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

void pbap_sd_handler(PbapInst *inst, void *payload)
{
    if (!inst || !payload)
        return;
    PrimType type = *static_cast<const PrimType *>(payload);
    switch (type) {
    case SD_SEARCH_DEVICE_IND:
        on_device(inst, static_cast<SdSearchDeviceInd *>(payload));
        break;
    case SD_CLOSE_SEARCH_IND:
        on_close(inst);
        break;
    default:
        DLOGE("%s error: unhandled SD_PRIM 0x%x", __func__, type);
        release_contents(payload);
        break;
    }
}

int searchStart()
{
    PbapInst *inst = g_PbapInst.load();
    if (!inst) {
        DLOGE("%s error: g_PbapInst == NULL\n", __func__);
        return -1;
    }
    {
        Guard g(pbap_inst_lock());
        if (inst->searchState != SEARCH_STATE_IDLE) {
            DLOGE("%s error: Cur Already Searching", __func__);
            return 1;
        }
        inst->searchCount = 0;
        inst->searchState = SEARCH_STATE_FIRST;
        memset(inst->searchAddr, 0, sizeof inst->searchAddr);
        memset(inst->searchName, 0, sizeof inst->searchName);
    }
    hfp_cancel_tid(HFP_SLOT_CONNECT_DELAY);
    if (get_hfp_tid(HFP_SLOT_CONNECT_WD)) {
        DLOGD("%s hands-free connecting, search after it", __func__);
        s_connectWaitTimer.store(sched_add_timer(CONNECT_WAIT_STEP_US, connecting_searchStart, 0, nullptr));
        disconnect_lastaddr_handle(0, nullptr);
        return 1;
    }
    post_search(inst, SEARCH_FIRST_MS);
    return 1;
}

int searchStop()
{
    PbapInst *inst = g_PbapInst.load();
    if (!inst) {
        DLOGE("%s error: g_PbapInst == NULL\n", __func__);
        return -1;
    }
    bool running;
    {
        Guard g(pbap_inst_lock());
        running = inst->searchState != SEARCH_STATE_IDLE;
        if (running)
            inst->searchCount = PBAP_SEARCH_CANCELLED;
    }
    if (running)
        post_stop(inst);
    return 1;
}

int searchGetState()
{
    PbapInst *inst = g_PbapInst.load();
    if (!inst)
        return SEARCH_STATE_IDLE;
    Guard g(pbap_inst_lock());
    return inst->searchState;
}

void get_search_addr(BdAddr *out, int slot)
{
    if (!out)
        return;
    deviceAddrZero(out);
    PbapInst *inst = g_PbapInst.load();
    // The connect-by-index command passes a digit less '0': 9 can come.
    if (!inst || slot < 0 || slot >= SEARCH_RESULTS_MAX)
        return;
    Guard g(pbap_inst_lock());
    *out = inst->searchAddr[slot];
}

void get_search_name(uint32_t lap, uint32_t uapNap, char name[SEARCH_NAME_SIZE])
{
    PbapInst *inst = g_PbapInst.load();
    if (!inst || !name)
        return;
    BdAddr addr = addr_from_words(lap, uapNap);
    if (deviceAddrIsZero(&addr))
        return;
    Guard g(pbap_inst_lock());
    for (int i = 0; i < SEARCH_RESULTS_MAX; i++) {
        if (deviceAddrEqual(&inst->searchAddr[i], &addr)) {
            memcpy(name, inst->searchName[i], SEARCH_NAME_SIZE);
            name[SEARCH_NAME_SIZE - 1] = 0;
            return;
        }
    }
}
