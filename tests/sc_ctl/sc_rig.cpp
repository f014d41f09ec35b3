/*
 * Runs the real controller task on a scheduler of its own, with sinks in place of the tasks around
 * it and a clock that only the test moves. A posted message is worked off until the scheduler is
 * idle, so its effects are already recorded when the call returns. Requests to the connection
 * manager are copied into call records and freed at once. Messages to the search manager and the
 * applications are kept as they came, handed out by up() and freed in TearDown. The controller
 * stays in its starting state until ready() posts the start-up answers.
 */
#include "sc_rig.h"

#include "apps/hfp_app.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/security_controller/sc_cm_link.h"
#include "platform/hu_root.h"
#include "stack/common/sc_db_file.h"

namespace sctest {
namespace {

// In microseconds: advance_ms(5) adds 5000. It is a file variable because the scheduler takes a
// plain function as its clock.
uint32_t s_now = 1000;
std::vector<Up> s_up;

uint32_t test_clock() { return s_now; }

void cm_sink(void **)
{
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(cmQueue, &cls, &p))
        return;
    // The message type is read from the start of the message. All wanted fields are copied before
    // the pfree below, so a CmCall stays valid on its own.
    CmCall c{*static_cast<PrimType *>(p), BdAddr{0, 0, 0}, {0, 0, 0, 0, 0, 0}, {}};
    c.v[0] = static_cast<CmQueueReq *>(p)->queueId;
    if (c.type == CM_READ_REMOTE_NAME_REQ || c.type == CM_CANCEL_READ_REMOTE_NAME_REQ)
        c.addr = static_cast<CmAddrReq *>(p)->addr;
    if (c.type == CM_ACL_DETACH_EXT_REQ) {
        c.addr = static_cast<CmAclDetachExtReq *>(p)->addr;
        c.v[1] = static_cast<CmAclDetachExtReq *>(p)->flags;
    }
    cmRecord(c);
    pfree(p);
}

void up_sink(void **)
{
    // One sink serves three queues, so the running task's id tells which of them the message was
    // sent to. The message is not freed here; s_up owns it from now on.
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (sched_take_message(t, &cls, &p))
        s_up.push_back({t, cls, p});
}

void table(uint16_t instance)
{
    sched_register_task(&cmQueue, nullptr, nullptr, cm_sink, instance);
    sched_register_task(&scQueue, scDeinit, scInit, scHandler, instance);
    sched_register_task(&sdQueue, nullptr, nullptr, up_sink, instance);
    sched_register_task(&scAppQueue, nullptr, nullptr, up_sink, instance);
    sched_register_task(&hfpAppQueue, nullptr, nullptr, up_sink, instance);
}

// Controller messages go through the controller's own free function, the other classes through a
// plain pfree.
void free_up(Up &u)
{
    if (u.cls == SC_PRIM)
        scFreePrim(u.prim);
    else
        pfree(u.prim);
}

} // namespace

void ScTest::SetUp()
{
    root_ = std::make_unique<TestRoot>();
    ASSERT_EQ(hu_mkdirs(root_->at("/data/hux")), 0);
    log_ = std::make_unique<LogCapture>();
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    s_now = 1000;
    cmClear();
    // Clock and task table are installed before init_sched, so the scheduler starts with the
    // test's tasks and time.
    sched_set_clock(test_clock);
    sched_set_task_table(table);
    sched_ = init_sched(0);
    ASSERT_NE(sched_, nullptr);
    run();
}

void ScTest::TearDown()
{
    // The tasks shut down first, while the scheduler and the log capture still exist. The recorded
    // messages are freed next, and only then the scheduler itself.
    sched_deinit_tasks(sched_);
    for (Up &u : s_up)
        free_up(u);
    s_up.clear();
    for (Up &u : kept_)
        free_up(u);
    kept_.clear();
    sched_free(sched_);
    cmClear();
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
    log_.reset();
    plat_log_set_min_stderr_prio(PLAT_LOG_VERBOSE);
    root_.reset();
}

void ScTest::run() { sched_run_until_idle(10000); }

void ScTest::advance_ms(uint32_t ms)
{
    s_now += ms * 1000u;
    run();
}

void ScTest::post(MsgClass cls, void *prim)
{
    // The message is handed over with the post; the caller must not free it or use it again.
    sched_post_message(scQueue, cls, prim);
    run();
}

void ScTest::ready(uint8_t hciVersion, bool drain)
{
    auto *v = primNew<CmReadLocalVersionCfm>(CM_READ_LOCAL_VERSION_CFM);
    v->version = hciVersion;
    post(CM_PRIM, v);
    auto *a = primNew<ScCmReadLocalBdAddrCfm>(CM_READ_LOCAL_BD_ADDR_CFM);
    a->addr = phone(0xC0FFEE);
    post(CM_PRIM, a);
    auto *m = primNew<DmSmSetSecurityModeCfm>(DM_SM_SET_SECURITY_MODE_CFM);
    m->success = 1;
    // The answer repeats the mode the instance holds, so start-up ends with the mode the
    // controller chose.
    m->mode = inst()->securityMode;
    m->encryption = 1;
    post(CLASS_DM, m);
    if (drain) {
        cm();
        up();
    }
}

std::vector<Up> ScTest::up()
{
    std::vector<Up> out = s_up;
    // The returned entries are shallow copies. Moving the originals to kept_ keeps their message
    // pointers valid until TearDown, even after later calls.
    kept_.insert(kept_.end(), s_up.begin(), s_up.end());
    s_up.clear();
    return out;
}

std::vector<Up> ScTest::of(const std::vector<Up> &v, PrimType type, QueueId queue)
{
    std::vector<Up> out;
    for (const Up &u : v)
        if (u.type() == type && (queue == QUEUE_ID_NONE || u.queue == queue))
            out.push_back(u);
    return out;
}

std::vector<CmCall> ScTest::of(const std::vector<CmCall> &v, uint16_t type)
{
    std::vector<CmCall> out;
    for (const CmCall &c : v)
        if (c.type == type)
            out.push_back(c);
    return out;
}

void ScTest::acl_opened(const BdAddr &a) { post(CLASS_DM, dm<DmAclOpenedInd>(DM_ACL_OPENED_IND, a)); }

void ScTest::acl_closed(const BdAddr &a) { post(CLASS_DM, dm<DmAclClosedInd>(DM_ACL_CLOSED_IND, a)); }

void ScTest::link_key(const BdAddr &a, uint8_t type, uint8_t fill)
{
    auto *k = dm<DmSmLinkKeyInd>(DM_SM_LINK_KEY_IND, a);
    k->keyType = type;
    // The whole key is one repeated byte, so a test can recognise a stored key by looking at a
    // byte or two.
    std::memset(k->key, fill, sizeof(k->key));
    post(CLASS_DM, k);
}

void ScTest::io_response(const BdAddr &a, uint8_t io, uint8_t auth, uint8_t oob)
{
    auto *r = dm<DmSmIoCapabilityResponseInd>(DM_SM_IO_CAPABILITY_RESPONSE_IND, a);
    r->ioCapability = io;
    r->authRequirements = auth;
    r->oobPresent = oob;
    post(CLASS_DM, r);
}

void ScTest::io_request(const BdAddr &a) { post(CLASS_DM, dm<DmSmIoCapabilityRequestInd>(DM_SM_IO_CAPABILITY_REQUEST_IND, a)); }

void ScTest::name_lookup(const BdAddr &a, const char *name, uint8_t result)
{
    auto *s = primNew<ScSdRemoteNameCfm>(SC_SD_REMOTE_NAME_CFM);
    // A non-zero result stands for a miss in the search manager; the name then comes from the
    // connection manager's answer below.
    s->result = 55;
    s->addr = a;
    post(SD_PRIM, s);
    auto *n = primNew<ScCmReadRemoteNameCfm>(CM_READ_REMOTE_NAME_CFM);
    n->result = result;
    n->addr = a;
    std::strncpy(n->name, name, sizeof(n->name) - 1);
    post(CM_PRIM, n);
}

void ScTest::bonding_cfm(const BdAddr &a, uint8_t status)
{
    auto *c = dm<DmSmBondingCfm>(DM_SM_BONDING_CFM, a);
    c->status = status;
    post(CLASS_DM, c);
}

void ScTest::bond_record(const BdAddr &a, uint8_t keyType, uint8_t trusted, uint8_t fill)
{
    // The record goes straight into the database without passing through the controller, so a test
    // can set up a bond in any state, even before start-up is answered.
    ScDbRecord rec{};
    rec.addr = a;
    rec.inUse = 1;
    rec.status = 16;
    std::memset(rec.linkKey, fill, sizeof(rec.linkKey));
    std::strcpy(rec.name, "Stored");
    rec.cod = 0x5A020C;
    rec.trusted = trusted;
    rec.linkKeyType = keyType;
    scDbWrite(&a, &rec);
}

} // namespace sctest
