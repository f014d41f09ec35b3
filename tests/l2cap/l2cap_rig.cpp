/*
 * Runs L2CAP's tasks under a settable clock and plays everything around them. The input helpers
 * build a primitive or packet, hand it over and run the scheduler until idle, so the effects are
 * already recorded when they return. The recording task and the ACL sender are plain functions
 * without a context, so they append to lists at file scope, which the fixture drains. Primitives
 * that a test has drained move to kept_ and stay valid until TearDown frees them.
 */
#include "l2cap_rig.h"

#include <cstring>

#include "core/task_table.h"
#include "l2cap_test_table.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"
#include "stack/hci/hci_adapter.h"
#include "stack/l2cap/l2cap_dm_entry.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/l2cap/l2cap_router.h"
#include "stack/l2cap/l2cap_task.h"
#include "stack/sdp/sdp_task.h"

namespace l2test {

namespace {

// Microseconds, as advance_ms multiplies by 1000.
uint32_t s_now = 1000;
std::vector<Rec> s_dm;
std::vector<Rec> s_user;
std::vector<Fragment> s_frags;

uint32_t test_clock() { return s_now; }

// Takes one message per call and does not free it: the primitive belongs to the record from here
// on. The running task's queue tells which list it goes to, and a queue that is not one of the
// device manager's counts as a user's.
void collect(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(t, &cls, &p))
        return;
    bool isDm = t == dmQueue || t == dmAclQueue;
    (isDm ? s_dm : s_user).push_back({t, cls, p});
}

void table(uint16_t instance) { l2capTestTable(instance, collect, collect); }

} // namespace

void collect_task(void **inst) { collect(inst); }

SchedTableFn L2capTest::task_table() const { return table; }

namespace {

// Copies the bytes out of the chain, so a fragment stays readable whatever becomes of the blocks.
// The chain has to hold as many bytes as the announced length.
int capture(uint16_t handleWord, uint16_t length, MsgBlock *chain)
{
    Fragment f{handleWord, Bytes(length)};
    uint16_t n = length ? msgBlockChainPeek(chain, 0, f.bytes.data(), length) : 0;
    EXPECT_EQ(n, length);
    s_frags.push_back(f);
    return 0;
}

// Each class has its own way of freeing, since a primitive may own further memory. A data
// indication needs the queue as well: its data is a block chain for one user and flat bytes for
// the other.
void free_rec(Rec &r)
{
    // Everything recorded in the device manager's queues goes down to it.
    if (r.cls == CLASS_DM)
        dmFreeDownPrim(r.prim);
    else if (r.cls == CLASS_L2CAP && r.type() == L2CA_DATAREAD_IND) {
        auto *ind = r.as<L2caDataReadInd>();
        // Chains unless the router flattened them for the connection manager.
        if (r.queue == cmQueue)
            l2caFreeUpPrim(ind);
        else {
            msgBlockFreeChain(static_cast<MsgBlock *>(ind->data));
            pfree(ind);
        }
    } else if (r.cls == CLASS_L2CAP)
        l2caFreePrim(r.prim);
    else if (r.cls == CLASS_SDP)
        sdpFreePrim(r.prim);
    else
        pfree(r.prim);
}

void free_all(std::vector<Rec> &v)
{
    for (Rec &r : v)
        free_rec(r);
    v.clear();
}

} // namespace

void put16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

// at() throws beyond the end, so a reply that is too short fails the test instead of reading stray
// memory.
uint16_t get16(const Bytes &b, size_t at) { return (uint16_t)(b.at(at) | (b.at(at + 1) << 8)); }

// The length field counts the payload alone, without the four header bytes; command() counts its
// data in the same way.
Bytes frame(uint16_t cid, const Bytes &payload)
{
    Bytes b;
    put16(b, (uint16_t)payload.size());
    put16(b, cid);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes command(uint8_t code, uint8_t identifier, const Bytes &data)
{
    Bytes b{code, identifier};
    put16(b, (uint16_t)data.size());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

void L2capTest::SetUp()
{
    root_ = std::make_unique<TestRoot>();
    log_ = std::make_unique<LogCapture>();
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    // The clock outlives a fixture, so each test has to set it back.
    s_now = 1000;
    sched_set_clock(test_clock);
    sched_set_task_table(task_table());
    inst_ = init_sched(0);
    ASSERT_NE(inst_, nullptr);
    l2capSetAclSender(capture);
    run();
}

// The tasks stop first, then the records are freed, then the scheduler instance goes. A primitive
// is in just one of the three lists, because dm() and user() move it, so none is freed twice.
void L2capTest::TearDown()
{
    sched_deinit_tasks(inst_);
    free_all(s_dm);
    free_all(s_user);
    free_all(kept_);
    s_frags.clear();
    sched_free(inst_);
    l2capSetAclSender(nullptr);
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
    log_.reset();
    plat_log_set_min_stderr_prio(PLAT_LOG_VERBOSE);
    root_.reset();
}

void L2capTest::run() { sched_run_until_idle(10000); }

// The clock jumps in one step and the tasks run afterwards, so timers due within the span see the
// end time, not their own. The product is 32 bits wide, which limits one call to 4294967 ms.
void L2capTest::advance_ms(uint32_t ms)
{
    s_now += ms * 1000u;
    run();
}

void L2capTest::post_dm(void *prim)
{
    sched_post_message(l2capDmQueue, CLASS_DM, prim);
    run();
}

void L2capTest::dm_ready(uint16_t aclLength, uint16_t buffers)
{
    auto *p = static_cast<DmL2capBufferInd *>(sched_zalloc(sizeof(DmL2capBufferInd)));
    p->type = DM_L2CAP_BUFFER_IND;
    p->aclLength = aclLength;
    p->aclCount = buffers;
    post_dm(p);
}

void L2capTest::incoming_link(const BdAddr &a, uint16_t handle)
{
    auto *p = static_cast<DmL2capAclOpenedInd *>(sched_zalloc(sizeof(DmL2capAclOpenedInd)));
    p->type = DM_L2CAP_ACL_OPENED_IND;
    p->handle = handle;
    p->addr = a;
    l2capDmAclOpenedHandler(p);
    run();
}

void L2capTest::acl_in(uint16_t handleWord, const Bytes &bytes)
{
    auto *ind = static_cast<HciAclDataInd *>(sched_zalloc(sizeof(HciAclDataInd)));
    ind->handleWord = handleWord;
    ind->block = msgBlockNew((uint16_t)bytes.size());
    // An empty vector may have a null data(), which memcpy must not be given.
    if (!bytes.empty())
        std::memcpy(ind->block->data, bytes.data(), bytes.size());
    l2capAclPacketIn(ind);
    run();
}

void L2capTest::signal_in(uint16_t handle, const Bytes &commands)
{
    // 0x2000 puts 2 in the packet boundary bits, marking the start of an L2CAP frame; handle 1
    // becomes 0x2001. The whole frame goes in one packet.
    acl_in((uint16_t)(handle | 0x2000), frame(L2CAP_CID_SIGNAL, commands));
}

void L2capTest::completed(uint16_t handle, uint16_t count)
{
    auto *p = static_cast<DmL2capCompletedPacketsInd *>(sched_zalloc(sizeof(DmL2capCompletedPacketsInd)));
    p->type = DM_L2CAP_COMPLETED_PACKETS_IND;
    p->count = 1;
    p->blocks[0] = static_cast<HciEvCompletedPair *>(sched_zalloc(sizeof(HciEvCompletedPair) * 16));
    p->blocks[0][0] = {handle, count};
    post_dm(p);
}

void L2capTest::register_psm(uint16_t psm, QueueId u)
{
    l2caSendRegisterReq(psm, u);
    run();
}

// The returned records share their primitives with kept_, so the caller reads them but must not
// free them.
std::vector<Rec> L2capTest::dm()
{
    std::vector<Rec> out = s_dm;
    kept_.insert(kept_.end(), s_dm.begin(), s_dm.end());
    s_dm.clear();
    return out;
}

std::vector<Rec> L2capTest::user()
{
    std::vector<Rec> out = s_user;
    kept_.insert(kept_.end(), s_user.begin(), s_user.end());
    s_user.clear();
    return out;
}

std::vector<Fragment> L2capTest::fragments()
{
    std::vector<Fragment> out = s_frags;
    s_frags.clear();
    return out;
}

// Drains all fragments, so data packets pending at this point are dropped. Each fragment is read
// as the start of a frame, which suits signalling packets that fit one ACL packet.
std::vector<L2capTest::Command> L2capTest::commands()
{
    std::vector<Command> out;
    for (const Fragment &f : fragments()) {
        if (f.bytes.size() < 4 || get16(f.bytes, 2) != L2CAP_CID_SIGNAL)
            continue;
        size_t pos = 4;
        // One packet may hold several commands. A command with 8 data bytes at position 4 moves
        // the walk on to 16.
        while (pos + 4 <= f.bytes.size()) {
            uint16_t len = get16(f.bytes, pos + 2);
            Command c{f.bytes[pos], f.bytes[pos + 1],
                      Bytes(f.bytes.begin() + (long)pos + 4, f.bytes.begin() + (long)std::min(pos + 4 + len, f.bytes.size()))};
            out.push_back(c);
            pos += 4 + len;
        }
    }
    return out;
}

std::vector<Rec> L2capTest::of_type(const std::vector<Rec> &recs, PrimType type)
{
    std::vector<Rec> out;
    for (const Rec &r : recs)
        if (r.type() == type)
            out.push_back(r);
    return out;
}

void L2capTest::grant_access(const BdAddr &a, uint16_t cid, uint8_t status)
{
    auto *p = static_cast<DmSmAccessCfm *>(sched_zalloc(sizeof(DmSmAccessCfm)));
    p->type = DM_SM_ACCESS_CFM;
    p->addr = a;
    p->status = status;
    // The CID travels in the context, which ties the answer to its channel.
    p->context[1] = cid;
    post_dm(p);
}

// Needs the link up, the PSM registered and earlier fragments drained, since exactly one command
// is expected after the request.
uint16_t L2capTest::open_incoming(uint16_t handle, const BdAddr &a, uint16_t psm, uint16_t remoteCid)
{
    Bytes req;
    put16(req, psm);
    put16(req, remoteCid);
    uint8_t id = next_id_++;
    signal_in(handle, command(2, id, req));
    std::vector<Command> cmds = commands();
    EXPECT_EQ(cmds.size(), 1u);
    if (cmds.empty())
        return 0;
    // The first word of the connection response is the CID allotted on this side.
    uint16_t cid = get16(cmds[0].data, 0);
    dm();
    grant_access(a, cid);
    std::vector<Rec> up = user();
    EXPECT_EQ(of_type(up, L2CA_CONNECT_IND).size(), 1u);
    l2caSendConnectRes(cid, id, 0);
    run();
    // The peer's configuration request, accepted by the user as it is.
    Bytes cfg;
    put16(cfg, cid);
    put16(cfg, 0);
    signal_in(handle, command(4, next_id_++, cfg));
    up = user();
    std::vector<Rec> ind = of_type(up, L2CA_CONFIG_IND);
    EXPECT_EQ(ind.size(), 1u);
    l2caSendConfigRes(cid, ind.empty() ? 0 : ind[0].as<L2caConfigInd>()->identifier, 0, nullptr, 0, 0);
    run();
    // Our request, answered with success.
    l2caSendConfigReq(cid, 0, 0, nullptr, 0, 0);
    run();
    // The connection and configuration responses are among the commands too, so our request is
    // picked out by code 4; the peer's answer must carry its identifier.
    uint8_t reqId = 0;
    for (const Command &c : commands())
        if (c.code == 4)
            reqId = c.identifier;
    Bytes rsp;
    put16(rsp, cid);
    put16(rsp, 0);
    put16(rsp, 0);
    signal_in(handle, command(5, reqId, rsp));
    user();
    return cid;
}

} // namespace l2test
