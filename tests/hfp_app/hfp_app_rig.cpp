/*
 * Runs the hands-free application on a scheduler whose microsecond clock the tests move by hand.
 * The constructor writes a configuration, resets the globals that would carry over from an earlier
 * test and starts the scheduler. Tests then post indications to hfpAppQueue, and what the
 * application sends ends up in g_hf, g_dm or one of two pseudo-terminals. The readers first run
 * the scheduler until idle, then take and empty their record, so a second read shows only new
 * traffic. Clock, records and extras are shared by the whole file, so only one Rig may exist at a
 * time.
 */
#include "hfp_app/hfp_app_rig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "apps/app_addr_words.h"
#include "core/command_channel.h"
#include "core/command_handlers.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"

namespace hfpapp {

const BdAddr PHONE = {0x33AABB, 0x22, 0x0011};
const BdAddr STRANGER = {0x654321, 0x99, 0x0077};
// PHONE written as nap, uap, lap: 0011, 22 and 33AABB. The pair list in the constructor uses the
// same form.
const char PHONE_TEXT[] = "00112233AABB";

namespace {

uint32_t g_now;
// Both records are allocated and never freed, so no destructor runs on them at program exit.
std::vector<std::string> &g_hf = *new std::vector<std::string>;
std::vector<uint16_t> &g_dm = *new std::vector<uint16_t>;
const RigExtras *g_extras = nullptr;

uint32_t clock_now()
{
    return g_now;
}

std::string addr_text(const BdAddr &a)
{
    char t[32];
    snprintf(t, sizeof t, "%04X:%02X:%06X", a.nap, a.uap, a.lap);
    return t;
}

void record_hf(void *p)
{
    // A primitive starts with its type, so this can be read before knowing which structure the
    // payload is.
    PrimType type = *static_cast<const PrimType *>(p);
    char t[32];
    if (type == HF_SERVICE_CONNECT_REQ) {
        g_hf.push_back("connect " + addr_text(static_cast<HfServiceConnectReq *>(p)->addr));
    } else if (type == HF_DISCONNECT_REQ) {
        g_hf.push_back("disconnect " + std::to_string(static_cast<HfDisconnectReq *>(p)->role & 0xFF));
    } else if (type == HF_CHLD_REQ) {
        g_hf.push_back("chld " + std::to_string(static_cast<HfChldReq *>(p)->command));
    } else if (type == HF_AT_CMD_REQ) {
        HfAtCmdReq *r = static_cast<HfAtCmdReq *>(p);
        // Taken by length, so the text needs no terminating NUL.
        g_hf.push_back("at " + std::string(r->text, r->length));
    } else {
        snprintf(t, sizeof t, "type 0x%02x", type);
        g_hf.push_back(t);
    }
}

void recorder(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload)) {
        // A message without a payload has nothing to record or free, and the tap never sees it.
        if (!payload)
            continue;
        // The tap and the record read the payload, so both come before the frees. Members such as
        // an AT command's text are released before the block that points to them.
        if (g_extras && g_extras->tap)
            g_extras->tap(self, cls, payload);
        if (self == hfQueue) {
            record_hf(payload);
            hfFreePrimMembers(payload);
        } else if (self == dmQueue) {
            g_dm.push_back(*static_cast<const uint16_t *>(payload));
        }
        pfree(payload);
    }
}

void register_all(uint16_t instance)
{
    // Rows are matched by the address of their queue variable, and the application's own row is
    // tested first. The choice depends on g_extras, which the constructor therefore sets before
    // init_sched.
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &hfpAppQueue)
            sched_register_task(t.queue, StkHfpDeinit, StkHfpInit, StkHfpHandler, instance);
        else if (g_extras && t.queue == g_extras->queue)
            sched_register_task(t.queue, g_extras->deinit, g_extras->init, g_extras->handler, instance);
        else
            sched_register_task(t.queue, nullptr, nullptr, recorder, instance);
    }
}

void record_exit(int code)
{
    Rig::exits().push_back(code);
}

void record_sleep(unsigned ms)
{
    Rig::sleeps().push_back(ms);
}

} // namespace

std::vector<int> &Rig::exits()
{
    static std::vector<int> &v = *new std::vector<int>;
    return v;
}

std::vector<unsigned> &Rig::sleeps()
{
    static std::vector<unsigned> &v = *new std::vector<unsigned>;
    return v;
}

Rig::Rig(const std::string &extraConf, const RigExtras *extras)
{
    g_extras = extras;
    hu_mkdirs(root_.at("/data/hux"));
    // Written before dovra_config_init so that the configuration is there to load. Bare keys in
    // extraConf extend [CONFIGURE]; a section header in it opens another section ahead of the pair
    // list.
    std::ofstream(root_.at("/data/hux/bt_conf.ini"))
        << "[CONFIGURE]\nautoconnect=1\nlocalname=HeadUnit\npairlisttotal=1\n" << extraConf
        << "[PAIRSTLIST]\naddr0=00112233AABB\nname0=Phone A\n";
    dovra_config_init();
    if (!cmd_.open_link(root_, "/dev/hux") || !second_.open_link(root_, "/dev/rf_serial"))
        ADD_FAILURE() << "pseudo-terminals";
    set_ptmfs_fd(cmd_.master);
    set_carplay_ptmfs_fd(second_.master);
    init_at_tables();
    cmd_settings_reload();
    cmd_set_link_mode(LINK_MODE_DEFAULT);
    ind_state_reset();
    // The page outlives a Rig: it is created once and later rigs reuse it.
    if (!shared_state_page)
        shared_state_page_create();
    set_reboot(RUN_MODE_CLEAN);
    g_sppUser = 2;
    g_bBtInitFlag = 1;
    g_btClosed = 0;
    g_phonetype = 0;
    clear_cur_addr();
    hfpConnectPending = 0;
    autoConnectAddr = BdAddr{};
    autoConnectDelaySec = 3;
    LostFlag = connectLastPending = autoAddrSwitched = restartWithReconnect = 0;
    g_hfpTestAddr = BdAddr{};
    exits().clear();
    sleeps().clear();
    hfp_set_exit(record_exit);
    hfp_set_sleep(record_sleep);
    g_now = 1000;
    sched_set_clock(clock_now);
    sched_set_task_table(register_all);
    sched_ = init_sched(0);
    // Lets start-up finish and discards what it sent to the two managers, so a test's first hf()
    // or dm() starts empty. Pseudo-terminal output is not drained here.
    run();
    hf();
    dm();
}

Rig::~Rig()
{
    // Delivers pending messages while the tasks, clock and extras are still in place. The records
    // are cleared last, so nothing sent during shutdown reaches the next Rig.
    run();
    sched_deinit_tasks(static_cast<SchedInstance *>(sched_));
    sched_free(static_cast<SchedInstance *>(sched_));
    g_extras = nullptr;
    sched_set_clock(nullptr);
    hfp_set_exit(nullptr);
    hfp_set_sleep(nullptr);
    g_testMode = 0;
    g_testNumber[0] = 0;
    g_btClosed = 0;
    // The descriptors are withdrawn before they are closed, so the application does not keep
    // numbers that a later open could reuse.
    set_ptmfs_fd(-1);
    set_carplay_ptmfs_fd(-1);
    cmd_.close_all();
    second_.close_all();
    g_hf.clear();
    g_dm.clear();
}

void Rig::setNowUs(uint32_t us)
{
    g_now = us;
    run();
}

void Rig::run()
{
    sched_run_until_idle(10000);
}

// In steps of 1 ms at most a second apart, so that timers armed by a
// callback fire at their own time.
void Rig::advanceMs(uint32_t ms)
{
    while (ms > 0) {
        // For example, 250 ms passes as 100, 100 and 50, with the scheduler run after each step.
        uint32_t step = ms > 100 ? 100 : ms;
        g_now += step * 1000;
        ms -= step;
        run();
    }
}

std::vector<std::string> Rig::hf()
{
    run();
    std::vector<std::string> v;
    v.swap(g_hf);
    return v;
}

std::vector<uint16_t> Rig::dm()
{
    run();
    std::vector<uint16_t> v;
    v.swap(g_dm);
    return v;
}

std::string Rig::cmdLines()
{
    run();
    return cmd_.drain();
}

std::string Rig::secondLines()
{
    run();
    return second_.drain();
}

std::string Rig::lines(const std::vector<std::string> &texts)
{
    std::string all;
    for (const std::string &t : texts)
        all += framed(t);
    return all;
}

void Rig::connectInd(uint8_t result, const BdAddr &addr, uint8_t role)
{
    auto *p = primNew<HfServiceConnectInd>(HF_SERVICE_CONNECT_IND);
    p->result = result;
    p->addr = addr;
    p->role = role;
    sched_post_message(hfpAppQueue, HF_PRIM, p);
    run();
}

void Rig::disconnectInd(uint8_t reason, uint8_t role)
{
    auto *p = primNew<HfDisconnectInd>(HF_DISCONNECT_IND);
    p->reason = reason;
    p->role = role;
    sched_post_message(hfpAppQueue, HF_PRIM, p);
    run();
}

void Rig::atInd(const char *text)
{
    auto *p = primNew<HfAtCmdInd>(HF_AT_CMD_IND);
    size_t n = strlen(text);
    p->text = static_cast<char *>(sched_alloc(n + 1));
    memcpy(p->text, text, n + 1);
    // The copy carries a NUL but the length leaves it out: "OK" takes 3 bytes and has length 2.
    p->length = (uint16_t)n;
    sched_post_message(hfpAppQueue, HF_PRIM, p);
    run();
}

void Rig::connected(const BdAddr &addr)
{
    // Leaves the AT exchange started with a command still unanswered, so a test can continue with
    // an OK.
    hfp_connect(addr.lap, addr_uapnap_word(&addr), 1);
    connectInd(HF_CONNECT_OK, addr);
    advanceMs(200);
    hf();
    dm();
    cmdLines();
    secondLines();
}

} // namespace hfpapp
