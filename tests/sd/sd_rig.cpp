/*
 * Runs the real search manager task on a scheduler whose clock the tests move by hand. The queues
 * around it share one sink that only records, so a test plays the other side itself: it posts a
 * primitive, the scheduler runs until idle, and take() hands over what was recorded. Recorded
 * messages move from s_msgs to kept_ and are freed in TearDown, so pointers into them hold for the
 * whole test. SetUp must install the clock and the task table before it creates the scheduler.
 */
#include "sd_rig.h"

#include <cstring>

#include "apps/pbap_app.h"
#include "core/task_table.h"
#include "stack/common/le_bytes.h"

namespace sdtest {
namespace {

// Test time in microseconds; it moves only through advance_ms, so timers fire at exact points.
uint32_t s_now = 1000;
std::vector<Msg> s_msgs;

uint32_t test_clock() { return s_now; }

// Handler of all recording queues. The running task's number tells which queue the message was
// for, and the recorded entry then holds the primitive until the rig frees it.
void sink(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (sched_take_message(t, &cls, &p))
        s_msgs.push_back({t, cls, p});
}

// Only sdQueue gets real handlers; the other four queues record.
void table(uint16_t instance)
{
    sched_register_task(&cmQueue, nullptr, nullptr, sink, instance);
    sched_register_task(&scQueue, nullptr, nullptr, sink, instance);
    sched_register_task(&sdQueue, sdTaskDeinit, sdTaskInit, sdTaskHandler, instance);
    sched_register_task(&pbapAppQueue, nullptr, nullptr, sink, instance);
    sched_register_task(&scAppQueue, nullptr, nullptr, sink, instance);
}

// The class picks the matching free function, since primitives may carry further blocks. Whatever
// is neither connection manager nor security controller is taken as the search manager's own.
void free_msg(Msg &m)
{
    if (m.cls == CM_PRIM)
        cmFreeDownPrim(m.prim);
    else if (m.cls == SC_PRIM)
        scFreePrim(m.prim);
    else
        sdFreePrim(m.prim);
}

} // namespace

std::string nameOf(const uint8_t *info, uint32_t length)
{
    char *name = nullptr;
    // The look-up hands out an allocated copy, which is freed once the string has taken its bytes.
    uint32_t n = sdInfoGetLocalName(info, length, &name);
    std::string s(name ? name : "", n);
    pfree(name);
    return s;
}

std::vector<uint16_t> uuidsOf(const uint8_t *info, uint32_t length)
{
    std::vector<uint16_t> out;
    // Walks the entries by their length, which counts the tag but not itself. A length of 8 gives
    // UUIDs at offsets 4, 6 and 8, and the next entry starts at 10. Null information yields an
    // empty list.
    for (uint32_t at = 0; info && at + 4 <= length;) {
        uint16_t n = get16(info + at);
        if (get16(info + at + 2) == SD_INFO_TAG_UUID16_LIST)
            for (uint32_t i = 4; i + 2 <= 2u + n; i += 2)
                out.push_back(get16(info + at + i));
        at += 2u + n;
    }
    return out;
}

std::vector<uint8_t> eirName(const std::string &name)
{
    // The length counts the type byte too: "Ab" becomes 3, 0x09, 'A', 'b'.
    std::vector<uint8_t> f{static_cast<uint8_t>(name.size() + 1), 0x09};
    for (char ch : name)
        f.push_back(static_cast<uint8_t>(ch));
    return f;
}

std::vector<uint8_t> eirUuid16(uint8_t type, const std::vector<uint16_t> &uuids)
{
    // Two bytes per UUID, low byte first, plus the type: two UUIDs give a length of 5.
    std::vector<uint8_t> f{static_cast<uint8_t>(2 * uuids.size() + 1), type};
    for (uint16_t u : uuids) {
        f.push_back(static_cast<uint8_t>(u));
        f.push_back(static_cast<uint8_t>(u >> 8));
    }
    return f;
}

void SdTest::SetUp()
{
    s_now = 1000;
    sched_set_clock(test_clock);
    sched_set_task_table(table);
    sched_ = init_sched(0);
    ASSERT_NE(sched_, nullptr);
    // Lets the task start up and send its device-list request, which the first take() of a test
    // returns.
    run();
}

// The tasks end first, then the messages are freed while the scheduler still exists, and the
// scheduler goes last. Clock and table are reset so that nothing carries over to the next test.
void SdTest::TearDown()
{
    sched_deinit_tasks(sched_);
    for (Msg &m : s_msgs)
        free_msg(m);
    s_msgs.clear();
    for (Msg &m : kept_)
        free_msg(m);
    kept_.clear();
    sched_free(sched_);
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
}

void SdTest::run() { sched_run_until_idle(10000); }

void SdTest::advance_ms(uint32_t ms)
{
    // The time jumps in one step and the scheduler runs once after it. To see what happens between
    // two timers, advance in separate calls.
    s_now += ms * 1000u;
    run();
}

// Runs until idle before returning, so the reactions are recorded when the caller goes on. Callers
// do not free the primitive afterwards.
void SdTest::toSd(MsgClass cls, void *prim)
{
    sched_post_message(sdQueue, cls, prim);
    run();
}

ScDeviceRecord SdTest::bond(uint32_t lap, const char *name, uint32_t cod, uint8_t trusted)
{
    ScDeviceRecord r{};
    r.addr = dev(lap);
    // One byte less than the field, so a long name is cut and the zeroed record keeps its
    // terminator.
    std::strncpy(r.name, name, sizeof r.name - 1);
    r.cod = cod;
    r.trusted = trusted;
    return r;
}

void SdTest::loadBonds(const std::vector<ScDeviceRecord> &bonds)
{
    size_t at = 0;
    // Strictly more than 10, so the confirm carries the last 1 to 10 records and is empty only for
    // an empty list: 12 bonds go as 10 + 2, 20 as 10 + 10.
    while (bonds.size() - at > 10) {
        auto *recs = static_cast<ScDeviceRecord *>(sched_alloc(sizeof(ScDeviceRecord) * 10));
        std::memcpy(recs, bonds.data() + at, sizeof(ScDeviceRecord) * 10);
        auto *ind = primNew<ScReadDeviceListInd>(SC_READ_DEVICE_LIST_IND);
        ind->count = 10;
        ind->records = recs;
        toSd(SC_PRIM, ind);
        at += 10;
    }
    auto *cfm = primNew<ScReadDeviceListCfm>(SC_READ_DEVICE_LIST_CFM);
    // The total counts all blocks, the count only the records in this confirm.
    cfm->total = static_cast<uint32_t>(bonds.size());
    cfm->count = static_cast<uint32_t>(bonds.size() - at);
    if (cfm->count) {
        cfm->records = static_cast<ScDeviceRecord *>(sched_alloc(sizeof(ScDeviceRecord) * cfm->count));
        std::memcpy(cfm->records, bonds.data() + at, sizeof(ScDeviceRecord) * cfm->count);
    }
    toSd(SC_PRIM, cfm);
}

void SdTest::search(QueueId q, uint32_t durationMs, uint32_t flags, uint32_t cod, uint32_t mask)
{
    toSd(SD_PRIM, sdBuildSearchReq(q, flags, 0, durationMs, 128, cod, mask, 0x9E8B33, 0, 0));
}

void SdTest::heard(uint32_t lap, const std::vector<uint8_t> &eir, uint32_t cod, int8_t rssi)
{
    auto *ind = primNew<CmInquiryResultInd>(CM_INQUIRY_RESULT_IND);
    ind->addr = dev(lap);
    ind->classOfDevice = cod;
    // The signed level travels as its byte pattern: -60 becomes 196.
    ind->rssi = static_cast<uint8_t>(rssi);
    // Without EIR data no block is allocated. The length field is one byte, so at most 255 bytes
    // fit.
    if (!eir.empty()) {
        ind->eirLength = static_cast<uint8_t>(eir.size());
        ind->eir = static_cast<uint8_t *>(sched_alloc(eir.size()));
        std::memcpy(ind->eir, eir.data(), eir.size());
    }
    toSd(CM_PRIM, ind);
}

void SdTest::nameRead(uint32_t lap, uint8_t result, const char *name)
{
    auto *cfm = primNew<CmReadRemoteNameCfm>(CM_READ_REMOTE_NAME_CFM);
    cfm->result = result;
    cfm->addr = dev(lap);
    std::strncpy(cfm->name, name, sizeof cfm->name - 1);
    toSd(CM_PRIM, cfm);
}

SdRemoteNameCfm SdTest::lookup(uint32_t lap)
{
    toSd(SD_PRIM, sdBuildRemoteNameReq(app(), dev(lap)));
    // This take() also collects whatever else was recorded before, so take the messages you still
    // need before a look-up.
    std::vector<Msg> got = of(take(), SD_PRIM, SD_REMOTE_NAME_CFM);
    EXPECT_EQ(got.size(), 1u);
    if (got.empty())
        return SdRemoteNameCfm{};
    SdRemoteNameCfm c = *got[0].as<SdRemoteNameCfm>();
    return c;   // the info stays with the kept message
}

std::vector<Msg> SdTest::take()
{
    std::vector<Msg> v = std::move(s_msgs);
    s_msgs.clear();
    // The returned entries are copies that share their primitives with kept_, which alone frees
    // them.
    kept_.insert(kept_.end(), v.begin(), v.end());
    return v;
}

std::vector<Msg> SdTest::of(const std::vector<Msg> &v, MsgClass cls, PrimType type)
{
    std::vector<Msg> out;
    for (const Msg &m : v)
        if (m.cls == cls && m.type() == type)
            out.push_back(m);
    return out;
}

// Reports addressed to one requester, in the order sent. The pointers lead into the kept messages,
// so do not free them.
std::vector<const SdSearchDeviceInd *> SdTest::reports(const std::vector<Msg> &v, QueueId q)
{
    std::vector<const SdSearchDeviceInd *> out;
    for (const Msg &m : of(v, SD_PRIM, SD_SEARCH_DEVICE_IND))
        if (m.queue == q)
            out.push_back(m.as<SdSearchDeviceInd>());
    return out;
}

std::vector<uint8_t> SdTest::closes(const std::vector<Msg> &v, QueueId q)
{
    std::vector<uint8_t> out;
    for (const Msg &m : of(v, SD_PRIM, SD_CLOSE_SEARCH_IND))
        if (m.queue == q)
            out.push_back(m.as<SdCloseSearchInd>()->reason);
    return out;
}

QueueId SdTest::app() const { return pbapAppQueue; }
QueueId SdTest::other() const { return scAppQueue; }

} // namespace sdtest
