/*
 * Runs both SDP tasks alone, with collecting tasks in place of L2CAP below and the requesters
 * above. The methods post a request or an L2CAP message and run the scheduler until it is idle, so
 * the reaction is recorded when they return. Messages to L2CAP and to requesters go into two
 * lists, which down() and up() hand out and empty. start() must come first, and stop() frees the
 * records, which stay valid until then.
 */
#include "sdp_rig.h"

#include <algorithm>
#include <cstring>

#include "apps/hfp_app.h"
#include "core/task_table.h"
#include "stack/common/msg_block.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/sdp/sdp_prim.h"
#include "stack/sdp/sdp_task.h"

namespace sdptest {

namespace {

// The scheduler's clock in microseconds. It moves only through advance_ms, so a timer runs out
// only when a test wants it to.
uint32_t s_now = 1000;
// The lists are file-wide because collect is a plain function with no rig at hand. Two rigs
// running at once would mix their records.
std::vector<Rec> s_down;
std::vector<Rec> s_up;

uint32_t test_clock() { return s_now; }

// Serves three queues and asks the scheduler which one is running. Messages at the L2CAP router's
// queue count as down, all others as up.
void collect(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(t, &cls, &p))
        return;
    (t == l2capRouterQueue ? s_down : s_up).push_back({t, cls, p});
}

void table(uint16_t instance)
{
    sched_register_task(&l2capRouterQueue, nullptr, nullptr, collect, instance);
    sched_register_task(&sdpL2capQueue, sdpL2capTaskDeinit, nullptr, sdpL2capTaskHandler, instance);
    sched_register_task(&sdpQueue, sdpTaskDeinit, sdpTaskInit, sdpTaskHandler, instance);
    sched_register_task(&cmQueue, nullptr, nullptr, collect, instance);
    sched_register_task(&hfpAppQueue, nullptr, nullptr, collect, instance);
}

// SDP and L2CAP messages can point to further buffers, so they go to the release function of their
// class.
void free_rec(Rec &r)
{
    if (r.cls == CLASS_SDP)
        sdpFreePrim(r.prim);
    else if (r.cls == CLASS_L2CAP)
        l2caFreePrim(r.prim);
    else
        pfree(r.prim);
}

void free_all(std::vector<Rec> &v)
{
    for (Rec &r : v)
        free_rec(r);
    v.clear();
}

// Makes a copy that the receiving task can own. Empty input becomes null, so a zero length and a
// null pointer go together.
uint8_t *dup(const Bytes &b)
{
    if (b.empty())
        return nullptr;
    return static_cast<uint8_t *>(memDup(b.data(), (uint32_t)b.size()));
}

// L2CAP messages are addressed to the SDP task's L2CAP side, so the queue field is filled in one
// place.
template <typename T> T *l2(PrimType type)
{
    T *p = primNew<T>(type);
    p->queue = sdpL2capQueue;
    return p;
}

} // namespace

void be16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

// Uses at(), so a PDU that is too short throws instead of being read past its end.
uint16_t get_be16(const Bytes &b, size_t at) { return (uint16_t)(b.at(at) << 8 | b.at(at + 1)); }

// The length field counts the parameters without the 5-byte header: id 2, transaction 1 and 8
// parameter bytes start 02 00 01 00 08.
Bytes pdu(uint8_t id, uint16_t tid, const Bytes &params)
{
    Bytes p{id};
    be16(p, tid);
    be16(p, (uint16_t)params.size());
    p.insert(p.end(), params.begin(), params.end());
    return p;
}

bool SdpRig::start()
{
    s_now = 1000;
    // Clock and table have to be in place before init_sched, which registers the tasks through the
    // table.
    sched_set_clock(test_clock);
    sched_set_task_table(table);
    inst_ = init_sched(0);
    if (!inst_)
        return false;
    run();
    // Takes away what the tasks sent to L2CAP while starting, so that a test's first down() holds
    // only its own messages.
    down();
    return true;
}

void SdpRig::stop()
{
    // A second call finds no instance and returns.
    if (!inst_)
        return;
    // The tasks are shut down before the lists are freed, so messages they still hold are not
    // pulled away, and the instance goes last.
    sched_deinit_tasks(inst_);
    free_all(s_down);
    free_all(s_up);
    free_all(kept_);
    sched_free(inst_);
    inst_ = nullptr;
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
}

void SdpRig::run() { sched_run_until_idle(10000); }

void SdpRig::advance_ms(uint32_t ms)
{
    // The product is 32-bit, so one step must stay at or below 4294967 ms.
    s_now += ms * 1000u;
    run();
}

QueueId SdpRig::requester() const { return cmQueue; }

// A from of 0 stands for the connection manager's queue. The request gets a copy of the pattern,
// so the caller's bytes can go at once.
void SdpRig::search(const BdAddr &a, const Bytes &pattern, uint16_t maxRecords, QueueId from)
{
    sdcSendServiceSearchReq(from ? from : cmQueue, &a, (uint16_t)pattern.size(), dup(pattern), maxRecords);
    run();
}

void SdpRig::attribute(const BdAddr &a, uint32_t handle, const Bytes &list, uint16_t maxBytes, QueueId from)
{
    sdcSendServiceAttributeReq(from ? from : cmQueue, &a, handle, (uint16_t)list.size(), dup(list), maxBytes);
    run();
}

void SdpRig::search_attribute(const BdAddr &a, const Bytes &pattern, const Bytes &list, uint16_t maxBytes,
                              QueueId from)
{
    // No builder exists for this one: the connection manager fills it itself.
    auto *p = static_cast<SdcServiceSearchAttributeReq *>(sched_zalloc(sizeof(SdcServiceSearchAttributeReq)));
    p->hdr.type = SDC_SERVICE_SEARCH_ATTRIBUTE_REQ;
    p->hdr.queueId = from ? from : cmQueue;
    p->addr = a;
    p->patternLength = (uint16_t)pattern.size();
    p->pattern = dup(pattern);
    p->attrListLength = (uint16_t)list.size();
    p->attrList = dup(list);
    p->maxByteCount = maxBytes;
    sched_post_message(sdpQueue, CLASS_SDP, p);
    run();
}

// The request names no device or channel; the queue in its header is all that tells who is ending
// the search.
void SdpRig::terminate(QueueId from)
{
    auto *p = static_cast<SdcTerminateReq *>(sched_zalloc(sizeof(SdcTerminateReq)));
    p->hdr.type = SDC_TERMINATE_REQ;
    p->hdr.queueId = from ? from : cmQueue;
    sched_post_message(sdpQueue, CLASS_SDP, p);
    run();
}

void SdpRig::open_search(const BdAddr &a, QueueId from)
{
    sdcSendOpenSearchReq(from ? from : cmQueue, &a);
    run();
}

void SdpRig::close_search(QueueId from)
{
    sdcSendCloseSearchReq(from ? from : cmQueue);
    run();
}

void SdpRig::connect_cfm(const BdAddr &a, uint16_t cid, uint16_t result)
{
    auto *p = l2<L2caConnectCfm>(L2CA_CONNECT_CFM);
    p->addr = a;
    p->cid = cid;
    p->psm = 1;
    p->result = result;
    sched_post_message(sdpL2capQueue, CLASS_L2CAP, p);
    run();
}

void SdpRig::connect_ind(const BdAddr &a, uint16_t cid, uint16_t identifier)
{
    auto *p = l2<L2caConnectInd>(L2CA_CONNECT_IND);
    p->identifier = identifier;
    p->addr = a;
    p->cid = cid;
    p->psm = 1;
    sched_post_message(sdpL2capQueue, CLASS_L2CAP, p);
    run();
}

// Options are the raw bytes of the request, such as 01 02 30 00 for an MTU of 48, so tests can
// also pass malformed ones.
void SdpRig::config_ind(uint16_t cid, uint8_t identifier, const Bytes &options, uint8_t more)
{
    auto *p = l2<L2caConfigInd>(L2CA_CONFIG_IND);
    p->cid = cid;
    p->identifier = identifier;
    p->optionsLength = (uint16_t)options.size();
    p->options = dup(options);
    p->more = more;
    sched_post_message(sdpL2capQueue, CLASS_L2CAP, p);
    run();
}

void SdpRig::config_cfm(uint16_t cid, uint16_t result, uint16_t mtu)
{
    auto *p = l2<L2caConfigCfm>(L2CA_CONFIG_CFM);
    p->cid = cid;
    p->result = result;
    // An mtu of 0 means that none is reported; the flag and the value are set only together.
    if (mtu) {
        p->options = L2CA_OPT_MTU;
        p->inMtu = mtu;
    }
    sched_post_message(sdpL2capQueue, CLASS_L2CAP, p);
    run();
}

void SdpRig::write_cfm(uint16_t cid, uint16_t result)
{
    auto *p = l2<L2caDataWriteCfm>(L2CA_DATAWRITE_CFM);
    p->cid = cid;
    p->result = result;
    sched_post_message(sdpL2capQueue, CLASS_L2CAP, p);
    run();
}

void SdpRig::data_in(uint16_t cid, const Bytes &bytes, int chunks)
{
    auto *p = l2<L2caDataReadInd>(L2CA_DATAREAD_IND);
    p->cid = cid;
    p->psm = 1;
    // Data reads arrive as chains.
    MsgBlock *chain = nullptr;
    // Rounds up so that no byte is left over: 10 bytes in 3 chunks give a step of (10 + 2) / 3 = 4
    // and blocks of 4, 4 and 2. Small input can give fewer blocks than asked: 5 bytes in 4 chunks
    // make 2, 2 and 1. Empty input makes no block and a null chain.
    size_t step = chunks > 1 ? (bytes.size() + (size_t)chunks - 1) / (size_t)chunks : bytes.size();
    for (size_t at = 0; at < bytes.size(); at += step) {
        size_t n = std::min(step, bytes.size() - at);
        MsgBlock *b = msgBlockNew((uint16_t)n);
        memcpy(b->data, bytes.data() + at, n);
        msgBlockAppend(&chain, b);
    }
    // As L2CAP does: a chain, with its total length.
    p->data = chain;
    // The length is 16 bits wide, so the input must not be longer than 65535 bytes.
    p->length = (uint16_t)bytes.size();
    sched_post_message(sdpL2capQueue, CLASS_L2CAP, p);
    run();
}

void SdpRig::disconnect_ind(uint16_t cid, uint16_t identifier)
{
    auto *p = l2<L2caDisconnectInd>(L2CA_DISCONNECT_IND);
    p->cid = cid;
    p->identifier = identifier;
    sched_post_message(sdpL2capQueue, CLASS_L2CAP, p);
    run();
}

void SdpRig::disconnect_cfm(uint16_t cid)
{
    auto *p = l2<L2caDisconnectCfm>(L2CA_DISCONNECT_CFM);
    p->cid = cid;
    sched_post_message(sdpL2capQueue, CLASS_L2CAP, p);
    run();
}

// Needs a client request before it, because the confirm answers the connection that request asked
// for. Both directions are then configured without options.
void SdpRig::open_client_channel(uint16_t cid)
{
    connect_cfm(phone(), cid, 0);
    config_ind(cid, 1, {});
    config_cfm(cid, 0);
}

// Returns what came since the last call. The copies share their payloads with kept_, which owns
// them, so they can be read until stop() and must not be freed by the test.
std::vector<Rec> SdpRig::down()
{
    std::vector<Rec> out = s_down;
    kept_.insert(kept_.end(), s_down.begin(), s_down.end());
    s_down.clear();
    return out;
}

std::vector<Rec> SdpRig::up()
{
    std::vector<Rec> out = s_up;
    kept_.insert(kept_.end(), s_up.begin(), s_up.end());
    s_up.clear();
    return out;
}

std::vector<Bytes> SdpRig::writes(const std::vector<Rec> &recs)
{
    std::vector<Bytes> out;
    for (const Rec &r : recs) {
        if (r.cls != CLASS_L2CAP || r.type() != L2CA_DATAWRITE_REQ)
            continue;
        // Outgoing data is one flat buffer, not a chain like the incoming reads, so it can be
        // copied by its length.
        auto *w = r.as<L2caDataWriteReq>();
        out.push_back(bytes(static_cast<const uint8_t *>(w->data), w->length));
    }
    return out;
}

// Compares the type number but not the message class, so the list should hold messages of one
// class.
std::vector<Rec> SdpRig::of_type(const std::vector<Rec> &recs, PrimType type)
{
    std::vector<Rec> out;
    for (const Rec &r : recs)
        if (r.type() == type)
            out.push_back(r);
    return out;
}

} // namespace sdptest
