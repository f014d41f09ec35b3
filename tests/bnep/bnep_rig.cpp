/*
 * Runs the BNEP task under the scheduler while its neighbours are replaced by one collecting
 * handler. Rig's methods build a primitive, post it to BNEP and run until idle; whatever BNEP
 * sends is sorted by receiving queue into lists that the tests read. Reading a list moves its
 * primitives to kept, which owns them until they are freed there or in stop(). The clock,
 * scheduler instance and lists are shared by the whole file, so one Rig can be active at a time,
 * between start() and stop().
 */
#include "bnep_rig.h"

#include <cstring>

#include "core/task_table.h"
#include "stack/bnep/bnep_lib.h"
#include "stack/bnep/bnep_task.h"
#include "stack/dm/dm_lib.h"
#include "stack/l2cap/l2cap_lib.h"

namespace bneptest {

namespace {

// In microseconds, as advance_ms adds 1000 for each millisecond.
uint32_t s_now = 1000;
SchedInstance *s_inst = nullptr;
std::vector<Rec> s_down, s_user, s_dm, s_listener;

uint32_t test_clock() { return s_now; }

void collect(void **)
{
    // The same handler serves four queues, so the running task tells whose message this is.
    // Whatever is not for L2CAP, DM or the user falls to the listener.
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(t, &cls, &p))
        return;
    Rec r{t, cls, p};
    if (t == l2capRouterQueue)
        s_down.push_back(r);
    else if (t == dmQueue)
        s_dm.push_back(r);
    else if (t == cmQueue)
        s_user.push_back(r);
    else
        s_listener.push_back(r);
}

void table(uint16_t instance)
{
    sched_register_task(&dmQueue, nullptr, nullptr, collect, instance);
    sched_register_task(&l2capRouterQueue, nullptr, nullptr, collect, instance);
    // The one task with its real handler, initialiser and deinitialiser.
    sched_register_task(&bnepQueue, bnepTaskDeinit, bnepTaskInit, bnepTaskHandler, instance);
    sched_register_task(&cmQueue, nullptr, nullptr, collect, instance);
    sched_register_task(&sdpQueue, nullptr, nullptr, collect, instance);
}

std::vector<Rec> take(std::vector<Rec> &from, std::vector<Rec> &kept)
{
    // The copies share their primitives with kept, so callers must not free them. Emptying the
    // source makes each message show up in one read only.
    std::vector<Rec> out = from;
    kept.insert(kept.end(), from.begin(), from.end());
    from.clear();
    return out;
}

void free_all(std::vector<Rec> &v)
{
    for (Rec &r : v)
        free_rec(r);
    v.clear();
}

} // namespace

void free_rec(Rec &r)
{
    if (!r.prim)
        return;
    // The class picks the matching free function, because a primitive can own more memory, such as
    // options or a data chain.
    if (r.cls == CLASS_DM)
        dmFreeDownPrim(r.prim);
    else if (r.cls == CLASS_L2CAP)
        l2caFreePrim(r.prim);
    else if (r.cls == CLASS_BNEP)
        bnepFreePrim(r.prim);
    else
        pfree(r.prim);
    // Makes a second call on this Rec harmless, though other copies keep the old pointer.
    r.prim = nullptr;
}

BdAddr local_bd() { return BdAddr{0x334455, 0x22, 0x0011}; }
BdAddr peer_bd(int n) { return BdAddr{(uint32_t)(0xA1B2C3 + n), 0x5E, 0x1A2B}; }
EtherAddr ether(const BdAddr &a) { return bnepEtherFromBdAddr(&a); }

EtherAddr ether_bytes(const Bytes &b)
{
    EtherAddr e;
    // Each word takes two bytes, high byte first: 0x33, 0x44 gives 0x3344. Fewer than six bytes
    // make at() throw.
    for (int i = 0; i < 3; i++)
        e.w[i] = (uint16_t)(b.at(2 * i) << 8 | b.at(2 * i + 1));
    return e;
}

Bytes bytes_of(const EtherAddr &e)
{
    Bytes b;
    for (uint16_t w : e.w) {
        b.push_back((uint8_t)(w >> 8));
        b.push_back((uint8_t)w);
    }
    return b;
}

// An L2CAP option of type 1 and length 2 with a little-endian value: 1691 is 0x069B and gives 01
// 02 9B 06.
Bytes mtu_option(uint16_t mtu) { return Bytes{0x01, 0x02, (uint8_t)mtu, (uint8_t)(mtu >> 8)}; }

Bytes chain_bytes(MsgBlock *chain)
{
    Bytes b(msgBlockChainLength(chain));
    if (!b.empty())
        msgBlockChainPeek(chain, 0, b.data(), (uint16_t)b.size());
    return b;
}

void Rig::start()
{
    s_now = 1000;
    // The clock and the task table must be in place before init_sched, which sets up the tasks
    // from them.
    sched_set_clock(test_clock);
    sched_set_task_table(table);
    s_inst = init_sched(0);
    run();
}

void Rig::stop()
{
    // The tasks are shut down first, so messages they still send are freed below. A primitive is
    // either in its list or in kept, never both, so nothing is freed twice.
    sched_deinit_tasks(s_inst);
    free_all(s_down);
    free_all(s_user);
    free_all(s_dm);
    free_all(s_listener);
    free_all(kept);
    sched_free(s_inst);
    s_inst = nullptr;
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
}

void Rig::run() { sched_run_until_idle(10000); }

void Rig::advance_ms(uint32_t ms)
{
    // Time moves in one jump, so every timer that falls due sees the final time rather than its
    // own.
    s_now += ms * 1000u;
    run();
}

void Rig::post(void *prim)
{
    sched_post_message(bnepQueue, CLASS_BNEP, prim);
    run();
}

void Rig::l2cap(void *prim)
{
    // The second 16-bit word holds the destination queue, filled in here for all the L2CAP
    // builders below.
    static_cast<uint16_t *>(prim)[1] = bnepQueue;
    sched_post_message(bnepQueue, CLASS_L2CAP, prim);
    run();
}

void Rig::register_user(uint16_t flags)
{
    EtherAddr me = ether(local_bd());
    post(bnepNewRegisterReq(&me, flags, cmQueue));
}

void Rig::connect_req(uint32_t roleFlags, const EtherAddr &addr) { post(bnepNewConnectReq(roleFlags, &addr)); }

void Rig::listen(uint32_t roleFlags)
{
    // The marker in the first word, in place of a peer's address, turns the connect request into a
    // listen request.
    EtherAddr any{{BNEP_LISTEN_WORD, 0, 0}};
    connect_req(roleFlags, any);
}

void Rig::connect_cfm(const BdAddr &a, uint16_t cid, uint16_t result)
{
    auto *p = primNew<L2caConnectCfm>(L2CA_CONNECT_CFM);
    p->addr = a;
    p->cid = cid;
    p->psm = 15;
    p->result = result;
    l2cap(p);
}

void Rig::connect_ind(const BdAddr &a, uint16_t cid, uint16_t identifier)
{
    auto *p = primNew<L2caConnectInd>(L2CA_CONNECT_IND);
    p->identifier = identifier;
    p->addr = a;
    p->cid = cid;
    p->psm = 15;
    l2cap(p);
}

void Rig::config_ind(uint16_t cid, const Bytes &options, uint8_t more)
{
    auto *p = primNew<L2caConfigInd>(L2CA_CONFIG_IND);
    p->cid = cid;
    p->identifier = 7;
    p->optionsLength = (uint16_t)options.size();
    if (!options.empty()) {
        p->options = static_cast<uint8_t *>(sched_alloc(options.size()));
        std::memcpy(p->options, options.data(), options.size());
    }
    p->more = more;
    l2cap(p);
}

void Rig::config_cfm(uint16_t cid, uint16_t result)
{
    auto *p = primNew<L2caConfigCfm>(L2CA_CONFIG_CFM);
    p->cid = cid;
    p->result = result;
    p->options = L2CA_OPT_MTU;
    p->inMtu = 1691;
    l2cap(p);
}

void Rig::write_cfm(uint16_t cid)
{
    auto *p = primNew<L2caDataWriteCfm>(L2CA_DATAWRITE_CFM);
    p->cid = cid;
    l2cap(p);
}

void Rig::data_in(uint16_t cid, const Bytes &packet)
{
    auto *p = primNew<L2caDataReadInd>(L2CA_DATAREAD_IND);
    p->cid = cid;
    p->psm = 15;
    p->length = (uint16_t)packet.size();
    // Splitting the packet over two blocks makes the parser cross a block boundary: 7 bytes become
    // 3 and 4. A packet of one byte or none stays in a single block.
    size_t cut = packet.size() > 1 ? packet.size() / 2 : packet.size();
    MsgBlock *a = msgBlockNew((uint16_t)cut);
    if (cut)
        std::memcpy(a->data, packet.data(), cut);
    if (cut < packet.size()) {
        MsgBlock *b = msgBlockNew((uint16_t)(packet.size() - cut));
        std::memcpy(b->data, packet.data() + cut, packet.size() - cut);
        a->next = b;
    }
    p->data = a;
    l2cap(p);
}

void Rig::disconnect_ind(uint16_t cid, uint16_t identifier)
{
    auto *p = primNew<L2caDisconnectInd>(L2CA_DISCONNECT_IND);
    p->identifier = identifier;
    p->cid = cid;
    l2cap(p);
}

void Rig::disconnect_cfm(uint16_t cid)
{
    auto *p = primNew<L2caDisconnectCfm>(L2CA_DISCONNECT_CFM);
    p->cid = cid;
    l2cap(p);
}

std::vector<Rec> Rig::down()
{
    // Records that writes() set aside are older, so they go first. They are in kept already and
    // must not be added again.
    std::vector<Rec> out = passed;
    passed.clear();
    std::vector<Rec> now = take(s_down, kept);
    out.insert(out.end(), now.begin(), now.end());
    return out;
}
std::vector<Rec> Rig::user() { return take(s_user, kept); }
std::vector<Rec> Rig::dm() { return take(s_dm, kept); }
std::vector<Rec> Rig::listener() { return take(s_listener, kept); }

std::vector<Bytes> Rig::writes(uint16_t cid)
{
    std::vector<Bytes> out;
    // Each confirmation lets the next queued packet go, so read until
    // nothing more is written.
    for (;;) {
        bool any = false;
        for (const Rec &r : take(s_down, kept)) {
            if (r.type() != L2CA_DATAWRITE_REQ || r.as<L2caDataWriteReq>()->cid != cid) {
                // Writes on other channels are left unconfirmed and wait here for the next down().
                passed.push_back(r);
                continue;
            }
            auto *w = r.as<L2caDataWriteReq>();
            out.push_back(chain_bytes(static_cast<MsgBlock *>(w->data)));
            any = true;
            // Runs the scheduler, which may add to s_down; the loop is unaffected because it walks
            // the copy from take().
            write_cfm(cid);
        }
        if (!any)
            return out;
    }
}

uint16_t Rig::open_out(const BdAddr &a, uint16_t roleFlags, uint16_t cid)
{
    connect_req(roleFlags, ether(a));
    // The channel opens in a fixed order: request, successful confirmation, the peer's
    // configuration, then the confirmation of ours.
    connect_cfm(a, cid, 0);
    config_ind(cid, mtu_option(1691));
    config_cfm(cid, 0);
    return cid;
}

void Rig::open_in(const BdAddr &a, uint16_t cid)
{
    connect_ind(a, cid, 3);
    config_ind(cid, mtu_option(1691));
    config_cfm(cid, 0);
}

uint16_t Rig::connected_panu(const BdAddr &a, uint16_t cid)
{
    open_out(a, PANU_TO_NAP, cid);
    // Takes and confirms the setup request that BNEP wrote, before the peer's answer below:
    // control packet 01, setup response 02, result 0000 for success.
    writes(cid);
    data_in(cid, Bytes{0x01, 0x02, 0x00, 0x00});
    return cid;
}

QueueId Rig::listenerQueue() const { return sdpQueue; }

} // namespace bneptest
