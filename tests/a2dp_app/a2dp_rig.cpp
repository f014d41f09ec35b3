/*
 * Runs two real application tasks on a simulated clock and turns what they send to the managers
 * below into text that tests can compare. Messages posted by the helpers go through the scheduler
 * to the applications, whose own requests end in recorder tasks that format and free them. The
 * recorders answer nothing, so a test must post each confirmation or indication itself. The
 * records are process-wide and are emptied when read; the set-up helpers read some of them just to
 * discard the traffic they caused.
 */
#include "a2dp_app/a2dp_rig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "apps/app_addr_words.h"
#include "apps/hfp_inst.h"
#include "core/command_channel.h"
#include "core/command_handlers.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "profiles/hf_prim.h"

namespace a2dpapp {

// The fields are in the order lap, uap, nap, so PHONE prints as 0011:22:33AABB. The same digits
// without colons are addr0 in the configuration the constructor writes; the two must be changed
// together.
const BdAddr PHONE = {0x33AABB, 0x22, 0x0011};
const BdAddr OTHER = {0x654321, 0x99, 0x0077};

namespace {

// Test time in microseconds: advanceMs adds 1000 for each millisecond.
uint32_t g_now;
// The vectors are allocated and never deleted, so no destructor runs for them at process exit.
// They are shared by successive rigs.
std::vector<std::string> &g_av = *new std::vector<std::string>;
std::vector<std::string> &g_avrcp = *new std::vector<std::string>;
std::vector<std::string> &g_hf = *new std::vector<std::string>;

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

// All four arguments are passed whatever the format uses, since printf ignores surplus ones. Text
// beyond 159 characters is cut off.
std::string fmt(const char *f, unsigned a = 0, unsigned b = 0, unsigned c = 0, unsigned d = 0)
{
    char t[160];
    snprintf(t, sizeof t, f, a, b, c, d);
    return t;
}

// Reads the type from the start of the message and casts to the matching structure. A type without
// a case still leaves a record with its number, so an unexpected message shows up in a comparison.
std::string av_text(void *p)
{
    PrimType type = *static_cast<const PrimType *>(p);
    switch (type) {
    case AV_ACTIVATE_REQ: return fmt("activate role=%u", static_cast<AvActivateReq *>(p)->role);
    case AV_SET_MEDIA_QUEUE_REQ: return "media_queue";
    case AV_CONNECT_REQ: {
        auto *r = static_cast<AvConnectReq *>(p);
        return "connect " + addr_text(r->addr) + fmt(" role=%u", r->localRole);
    }
    case AV_DISCONNECT_REQ: return fmt("disconnect %u", static_cast<AvDisconnectReq *>(p)->connection);
    case AV_DISCOVER_RES: {
        auto *r = static_cast<AvDiscoverRes *>(p);
        // The entry is read only if there is exactly one and its pointer is set; otherwise the
        // text gives just the count.
        if (r->count != 1 || !r->entries)
            return fmt("discover_res count=%u", r->count);
        const AvSepEntry &e = r->entries[0];
        return fmt("discover_res seid=%u inuse=%u media=%u sep=%u", e.seid, e.inUse, e.mediaType, e.sepType);
    }
    case AV_GET_CAPABILITIES_REQ:
        return fmt("get_caps_req seid=%u", static_cast<AvGetCapabilitiesReq *>(p)->remoteSeid);
    case AV_GET_CAPABILITIES_RES: {
        auto *r = static_cast<AvGetCapabilitiesRes *>(p);
        return fmt("get_caps_res error=0x%02x ", r->error) + hex(r->capabilities, r->length);
    }
    case AV_SET_CONFIGURATION_REQ: {
        auto *r = static_cast<AvSetConfigurationReq *>(p);
        return fmt("set_config_req remote=%u local=%u ", r->remoteSeid, r->localSeid) +
               hex(r->capabilities, r->length);
    }
    case AV_SET_CONFIGURATION_RES:
    case AV_RECONFIGURE_RES: {
        auto *r = static_cast<AvConfigurationRes *>(p);
        return fmt(type == AV_SET_CONFIGURATION_RES ? "set_config_res error=0x%02x cat=%u"
                                                    : "reconfigure_res error=0x%02x cat=%u",
                   r->error, r->category);
    }
    case AV_GET_CONFIGURATION_RES: {
        auto *r = static_cast<AvStreamDataRes *>(p);
        return fmt("get_config_res error=0x%02x ", r->error) + hex(r->data, r->length);
    }
    case AV_SECURITY_CONTROL_RES: {
        auto *r = static_cast<AvStreamDataRes *>(p);
        return fmt("security_res error=0x%02x ", r->error) + hex(r->data, r->length);
    }
    case AV_OPEN_REQ: return fmt("open_req stream=%u", static_cast<AvStreamReq *>(p)->stream);
    case AV_ABORT_RES: return fmt("abort_res stream=%u", static_cast<AvStreamReq *>(p)->stream);
    case AV_OPEN_RES:
    case AV_CLOSE_RES: {
        auto *r = static_cast<AvStreamRes *>(p);
        return fmt(type == AV_OPEN_RES ? "open_res stream=%u error=0x%02x" : "close_res stream=%u error=0x%02x",
                   r->stream, r->error);
    }
    case AV_START_RES:
    case AV_SUSPEND_RES: {
        auto *r = static_cast<AvStreamListRes *>(p);
        return fmt(type == AV_START_RES ? "start_res error=0x%02x failing=%u" : "suspend_res error=0x%02x failing=%u",
                   r->error, r->failing);
    }
    default: return fmt("av type %u", type);
    }
}

std::string avrcp_text(void *p)
{
    PrimType type = *static_cast<const PrimType *>(p);
    switch (type) {
    case AVRCP_REGISTER_SDP_RECORD_REQ: {
        auto *r = static_cast<AvrcpRegisterSdpRecordReq *>(p);
        return fmt("record 0x%04X v0x%04X f%u ", r->serviceClass, r->version, r->features) +
               (r->serviceName ? r->serviceName : "");
    }
    case AVRCP_ACTIVATE_REQ: return "activate";
    case AVRCP_CONNECT_REQ: return "connect " + addr_text(static_cast<AvrcpConnectReq *>(p)->addr);
    case AVRCP_DISCONNECT_REQ: return fmt("disconnect %u", static_cast<AvrcpDisconnectReq *>(p)->connectionId);
    case AVRCP_AVC_COMMAND_REQ:
    case AVRCP_AVC_RESPONSE_RES:
    case AVRCP_VENDOR_DEPEND_COMMAND_REQ:
    case AVRCP_VENDOR_DEPEND_RESPONSE_RES: {
        auto *r = static_cast<AvrcpFrameReq *>(p);
        const char *name = type == AVRCP_AVC_COMMAND_REQ             ? "avc_cmd"
                           : type == AVRCP_AVC_RESPONSE_RES          ? "avc_rsp"
                           : type == AVRCP_VENDOR_DEPEND_COMMAND_REQ ? "vendor_cmd"
                                                                     : "vendor_rsp";
        // Byte 3 is printed as the code and the bytes from offset 5 on as hex. The length check
        // keeps both reads inside the frame and the subtraction from wrapping: length 8 leaves 3
        // bytes, length 5 leaves none.
        if (!r->frame || r->length < 5)
            return std::string(name) + " short";
        return std::string(name) + fmt(" id=%u code=%u ", r->connectionId, r->frame[3]) +
               hex(r->frame + 5, r->length - 5u);
    }
    default: return fmt("avrcp type %u", type);
    }
}

std::string hf_text(void *p)
{
    PrimType type = *static_cast<const PrimType *>(p);
    if (type == HF_SERVICE_CONNECT_REQ)
        return "connect " + addr_text(static_cast<HfServiceConnectReq *>(p)->addr);
    return fmt("hf type 0x%02x", type);
}

// One handler serves every recorded or ignored queue, so it asks the scheduler which task is
// running and empties that task's queue before returning.
void recorder(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload)) {
        if (!payload)
            continue;
        if (self == avQueue) {
            // The text must be built before the message is freed. The AV and AVRCP branches leave
            // the whole release to their own functions and skip pfree; the hands-free branch
            // releases the members and then falls through to pfree for the message.
            g_av.push_back(av_text(payload));
            avFreePrim(payload);
            continue;
        }
        if (self == avrcpQueue) {
            g_avrcp.push_back(avrcp_text(payload));
            avrcpFreeDownPrim(payload);
            continue;
        }
        if (self == hfQueue) {
            g_hf.push_back(hf_text(payload));
            hfFreePrimMembers(payload);
        }
        pfree(payload);
    }
}

void register_all(uint16_t instance)
{
    // Tasks are registered in table order. They are matched by the address of the queue variable,
    // so the choice does not depend on the value the variable holds.
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &a2dpAppQueue)
            sched_register_task(t.queue, StkA2dpDeinit, StkA2dpInit, StkA2dpHandler, instance);
        else if (t.queue == &hfpAppQueue)
            sched_register_task(t.queue, StkHfpDeinit, StkHfpInit, StkHfpHandler, instance);
        else
            sched_register_task(t.queue, nullptr, nullptr, recorder, instance);
    }
}

// Installed as the hands-free code's exit and sleep hooks. Both return at once, so the test
// process survives and no real time is spent waiting.
void no_exit(int) {}
void no_sleep(unsigned) {}

// The swap leaves the source empty, so each record is returned once.
template <typename T> std::vector<T> take(std::vector<T> &v)
{
    std::vector<T> out;
    out.swap(v);
    return out;
}

} // namespace

Rig::Rig()
{
    // The directory must exist before the file is opened. The stream is a temporary, closed at the
    // end of its statement, so the settings are on disk before dovra_config_init runs.
    hu_mkdirs(root_.at("/data/hux"));
    std::ofstream(root_.at("/data/hux/bt_conf.ini"))
        << "[CONFIGURE]\nautoconnect=1\nlocalname=HeadUnit\npairlisttotal=1\n"
        << "[PAIRSTLIST]\naddr0=00112233AABB\nname0=Phone A\n";
    dovra_config_init();
    // This failure is not fatal: it marks the test as failed and the constructor carries on.
    if (!cmd_.open_link(root_, "/dev/hux") || !second_.open_link(root_, "/dev/rf_serial"))
        ADD_FAILURE() << "pseudo-terminals";
    set_ptmfs_fd(cmd_.master);
    set_carplay_ptmfs_fd(second_.master);
    init_at_tables();
    cmd_settings_reload();
    ind_state_reset();
    if (!shared_state_page)
        shared_state_page_create();
    set_reboot(RUN_MODE_CLEAN);
    clear_music_mute();
    g_bBtInitFlag = 1;
    g_phonetype = 0;
    clear_cur_addr();
    hfp_set_exit(no_exit);
    hfp_set_sleep(no_sleep);
    filters() = FakeFilters{};
    g_now = 1000;
    // The clock and the task table are set before init_sched so that the scheduler starts on test
    // time with these tasks.
    sched_set_clock(clock_now);
    sched_set_task_table(register_all);
    sched_ = init_sched(0);
    // Start-up traffic is delivered and thrown away, so tests begin with empty records. The
    // command lines are not drained here.
    run();
    av();
    avrcp();
    hf();
    filters().take();
}

Rig::~Rig()
{
    // Pending messages are handled while the tasks still exist; then the tasks are shut down, and
    // only then is the scheduler freed. The descriptors are reset to -1 before closing so that the
    // globals never refer to closed ones.
    run();
    sched_deinit_tasks(static_cast<SchedInstance *>(sched_));
    sched_free(static_cast<SchedInstance *>(sched_));
    sched_set_clock(nullptr);
    hfp_set_exit(nullptr);
    hfp_set_sleep(nullptr);
    set_ptmfs_fd(-1);
    set_carplay_ptmfs_fd(-1);
    cmd_.close_all();
    second_.close_all();
    g_av.clear();
    g_avrcp.clear();
    g_hf.clear();
}

void Rig::run()
{
    // The clock stands still during a run; time passes only through advanceMs.
    sched_run_until_idle(10000);
}

void Rig::advanceMs(uint32_t ms)
{
    // Time moves in steps of at most 100 ms with a run after each, so timers started along the way
    // can also expire: 250 ms becomes 100, 100 and 50.
    while (ms > 0) {
        uint32_t step = ms > 100 ? 100 : ms;
        g_now += step * 1000;
        ms -= step;
        run();
    }
}

std::vector<std::string> Rig::av()
{
    // Running first means that requests still queued are included in the result.
    run();
    return take(g_av);
}

std::vector<std::string> Rig::avrcp()
{
    run();
    return take(g_avrcp);
}

std::vector<std::string> Rig::hf()
{
    run();
    return take(g_hf);
}

std::string Rig::cmdLines()
{
    run();
    return cmd_.drain();
}

// Builds the expected value for a comparison with cmdLines; an empty list gives an empty string.
std::string Rig::lines(const std::vector<std::string> &texts)
{
    std::string all;
    for (const std::string &t : texts)
        all += framed(t);
    return all;
}

void Rig::postAv(void *prim)
{
    sched_post_message(a2dpAppQueue, AV_PRIM, prim);
    run();
}

void Rig::postAvrcp(void *prim)
{
    sched_post_message(a2dpAppQueue, AVRCP_PRIM, prim);
    run();
}

void Rig::hfConnected(const BdAddr &addr)
{
    // The request only reaches the recorder, so the successful result is posted by hand. The 200
    // ms then let delayed follow-up work happen before the records are emptied. AVRCP records and
    // filter calls are kept.
    hfp_connect(addr.lap, addr_uapnap_word(&addr), 1);
    auto *p = primNew<HfServiceConnectInd>(HF_SERVICE_CONNECT_IND);
    p->result = HF_CONNECT_OK;
    p->addr = addr;
    p->role = HFP_ROLE_HF;
    sched_post_message(hfpAppQueue, HF_PRIM, p);
    run();
    advanceMs(200);
    hf();
    av();
    cmdLines();
}

void Rig::activated()
{
    // Only the type is set; other fields stay as primNew left them. Command lines remain until
    // avConnected drains them.
    auto *c = primNew<AvResultCfm>(AV_ACTIVATE_CFM);
    postAv(c);
    av();
    avrcp();
    filters().take();
}

void Rig::avConnected(uint8_t id, const BdAddr &addr)
{
    auto *m = primNew<AvConnectInd>(AV_CONNECT_IND);
    m->connection = id;
    m->addr = addr;
    postAv(m);
    av();
    avrcp();
    cmdLines();
    filters().take();
}

void Rig::configured(uint8_t id, uint8_t stream)
{
    // The configuration comes before the open, and both name the same stream. AVRCP records and
    // command lines stay available to the test.
    postAv(setConfigurationInd(id, stream, A2DP_LOCAL_SEID, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x11, 0x15, 2, 53}));
    postAv(streamInd(AV_OPEN_IND, stream));
    av();
    filters().take();
}

void Rig::streaming(uint8_t id, uint8_t stream)
{
    configured(id, stream);
    // Label 4 differs from the 2 and 3 used for configuration and open, so answers can be told
    // apart by label.
    postAv(streamList(AV_START_IND, 4, {stream}));
    av();
    filters().take();
    cmdLines();
}

void Rig::avrcpOpen(uint8_t id)
{
    // The address is always PHONE, whatever the connection. Nothing is discarded, so the test can
    // check what the application sends on connecting.
    auto *c = primNew<AvrcpConnectCfm>(AVRCP_CONNECT_CFM);
    c->result = AVRCP_OK;
    c->addr = PHONE;
    c->connectionId = id;
    postAvrcp(c);
}

void Rig::metadataCfm(uint8_t code, uint8_t pdu, const std::vector<uint8_t> &params, uint8_t id)
{
    auto *m = primNew<AvrcpAvcInd>(AVRCP_METADATA_CFM);
    m->ctype = code;
    m->pid = AVRCP_PID;
    m->subunitType = AVC_SUBUNIT_PANEL;
    m->connectionId = id;
    // The frame is an 8-byte head plus the parameters, whose size goes into head bytes 6 and 7,
    // high byte first. With 300 parameters the length is 308 and those bytes are 0x01 and 0x2C.
    // The total must fit in 16 bits.
    m->length = (uint16_t)(8 + params.size());
    m->frame = static_cast<uint8_t *>(sched_alloc(m->length));
    const uint8_t head[8] = {0x00, 0x00, 0x19, 0x58, pdu, 0x00, (uint8_t)(params.size() >> 8),
                             (uint8_t)params.size()};
    memcpy(m->frame, head, 8);
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!params.empty())
        memcpy(m->frame + 8, params.data(), params.size());
    postAvrcp(m);
}

AvStreamListInd *streamList(PrimType type, uint8_t label, std::vector<uint8_t> streams)
{
    auto *m = primNew<AvStreamListInd>(type);
    m->label = label;
    m->count = (uint8_t)streams.size();
    // The extra byte keeps the allocation size above zero for an empty list; count does not
    // include it. The count has 8 bits, so a list may hold at most 255 streams.
    m->streams = static_cast<uint8_t *>(sched_alloc(streams.size() + 1));
    memcpy(m->streams, streams.data(), streams.size());
    return m;
}

AvSetConfigurationInd *setConfigurationInd(uint8_t id, uint8_t stream, uint8_t seid, std::vector<uint8_t> caps)
{
    auto *m = primNew<AvSetConfigurationInd>(AV_SET_CONFIGURATION_IND);
    m->connection = id;
    // The label and the remote endpoint are fixed; callers choose the connection, stream, local
    // endpoint and capabilities, which are copied into the message's own buffer.
    m->label = 2;
    m->stream = stream;
    m->localSeid = seid;
    m->remoteSeid = 1;
    m->length = (uint16_t)caps.size();
    m->capabilities = static_cast<uint8_t *>(sched_alloc(caps.size() + 1));
    memcpy(m->capabilities, caps.data(), caps.size());
    return m;
}

AvStreamInd *streamInd(PrimType type, uint8_t stream, uint8_t label)
{
    // The type must be one whose message has the AvStreamInd layout, as the receiver relies on the
    // type alone.
    auto *m = primNew<AvStreamInd>(type);
    m->stream = stream;
    m->label = label;
    return m;
}

} // namespace a2dpapp
