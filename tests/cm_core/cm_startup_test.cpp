// Start-up: the key-store exchange, the memory fix, and every
// configuration step with its retries and give-ups, as exact DM request
// sequences.
#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_events.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "drivers/profile_managers/connection_manager/cm_vendor.h"
#include "stack/common/le_bytes.h"
#include "stack/hci/hci_adapter.h"
#include "stack/hci/vendor_cmd_task.h"
#include "tests/cm_core/cm_rig.h"
#include "tests/log_capture.h"

namespace {

constexpr int GUARD = -2; // no answer: the 2 s guard fires
// Both markers are negative, so neither can equal a real 16-bit parameter or a status byte. GUARD
// belongs in the answer field and ANY in p1 or p2.
constexpr int ANY = -1;

// One expected request and the reply to it. The answer is the status byte put into the
// confirmation, 0 for success, or GUARD to send no confirmation and let time pass instead.
struct Step {
    PrimType op;
    int p1; // first parameter, ANY to skip
    int p2; // second (16-bit) parameter, ANY to skip
    int answer;
};

// Gives the confirmation type that answers a request, so a step names only the request. A request
// newly used in a step table needs its line here; without one the test would post type 0xFFFF,
// which start-up is not waiting for.
PrimType cfm_of(PrimType op)
{
    switch (op) {
    case OP_WRITE_PAGE_TIMEOUT: return DM_WRITE_PAGE_TIMEOUT_CFM;
    case OP_WRITE_PAGE_SCAN_ACTIVITY: return DM_WRITE_PAGE_SCAN_ACTIVITY_CFM;
    case OP_WRITE_INQUIRY_SCAN_TYPE: return DM_WRITE_INQUIRY_SCAN_TYPE_CFM;
    case OP_WRITE_INQUIRY_MODE: return DM_WRITE_INQUIRY_MODE_CFM;
    case DM_SET_BT_VERSION_REQ: return DM_SET_BT_VERSION_CFM;
    case OP_WRITE_PAGE_SCAN_TYPE: return DM_WRITE_PAGE_SCAN_TYPE_CFM;
    case OP_READ_LOCAL_NAME: return DM_READ_LOCAL_NAME_CFM;
    case OP_WRITE_INQUIRY_SCAN_ACTIVITY: return DM_WRITE_INQUIRY_SCAN_ACTIVITY_CFM;
    case OP_WRITE_VOICE_SETTING: return DM_WRITE_VOICE_SETTING_CFM;
    case OP_WRITE_EIR: return DM_WRITE_EIR_CFM;
    case OP_WRITE_CLASS_OF_DEVICE: return DM_WRITE_CLASS_OF_DEVICE_CFM;
    case OP_WRITE_SCAN_ENABLE: return DM_WRITE_SCAN_ENABLE_CFM;
    default: return 0xFFFF;
    }
}

// Reads one parameter from a recorded request. Parameters are taken as consecutive 16-bit words
// after the command header, so the class of device 0x240420 gives 0x0420 for index 0 and 0x0024
// for index 1. The version request has its own layout and the four commands listed below carry a
// one-byte value; for all of these the index is ignored, so their steps leave p2 at ANY.
int param(const RigMsg &m, int index)
{
    const uint8_t *p = (const uint8_t *)m.payload + sizeof(HciCmdHeader);
    if (m.type() == DM_SET_BT_VERSION_REQ)
        return ((const DmSetBtVersionReq *)m.payload)->level;
    switch (m.type()) {
    case OP_WRITE_INQUIRY_SCAN_TYPE:
    case OP_WRITE_INQUIRY_MODE:
    case OP_WRITE_PAGE_SCAN_TYPE:
    case OP_WRITE_SCAN_ENABLE:
        // A 16-bit read here would mix the byte behind the parameter into the value.
        return p[0];
    default: {
        uint16_t v;
        // Copying avoids a misaligned 16-bit access into the payload.
        memcpy(&v, p + 2 * index, 2);
        return v;
    }
    }
}

// One start-up run: the status and version given in the local version answer, the requests
// expected after it, and the version the connection manager must hold at the end.
struct StartupCase {
    const char *name;
    uint8_t versionStatus;
    uint8_t lmpVersion;
    std::vector<Step> steps;
    // Equals lmpVersion when the version-dependent steps go through. It is 1 when the version read
    // fails or one of those steps is given up, as in the refused-twice and unanswered cases.
    uint8_t versionAfter;
};

const uint16_t kPsaI = 0x0100, kPsaW = 0x0012, kIsa = 0x0800;

class CmStartup : public CmRig, public ::testing::WithParamInterface<StartupCase> {};

// Plays the fixed opening by hand (two vendor requests, registration, three DM requests), then
// walks the step table: fetch one request, compare it, make sure no second one is waiting, and
// answer it. The answer is what brings out the next request, so the table is checked strictly in
// order.
TEST_P(CmStartup, RequestsInOrder)
{
    const StartupCase &c = GetParam();
    // Two key-store requests (keys 17 and 19); the second answer registers.
    std::vector<RigMsg> v1 = take(vendorCmdQueue);
    ASSERT_EQ(v1.size(), 1u);
    const uint8_t *d1 = v1[0].as<VendorCmdMsg>()->data;
    EXPECT_EQ(get16(d1 + 10), 0x0011);
    EXPECT_EQ(get16(d1 + 16), 0x0156);
    // take() handed out copies and marked the recorded message as taken. The mark is cleared on
    // the original, found by its payload pointer, so that echoVendor can still find the request
    // and answer it.
    for (RigMsg &m : g_rigRecorded)
        if (m.payload == v1[0].payload)
            m.taken = false;
    ASSERT_EQ(echoVendor(), 1);
    std::vector<RigMsg> v2 = take(vendorCmdQueue);
    ASSERT_EQ(v2.size(), 1u);
    EXPECT_EQ(get16(v2[0].as<VendorCmdMsg>()->data + 10), 0x0013);
    for (RigMsg &m : g_rigRecorded)
        if (m.payload == v2[0].payload)
            m.taken = false;
    ASSERT_EQ(echoVendor(), 1);
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{DM_REGISTER_REQ});
    DmRegisterCfm *reg = (DmRegisterCfm *)sched_zalloc(sizeof(DmRegisterCfm));
    reg->type = DM_REGISTER_CFM;
    dmRaw(reg);
    EXPECT_EQ(dmTypes(), (std::vector<PrimType>{DM_CONFIG_FLAGS_REQ, DM_SM_REGISTER_REQ, OP_READ_LOCAL_VERSION}));
    // Revision 0 has no memory fix (see MemoryFixTableByRevision), so the first step follows
    // directly, with no vendor exchange in between.
    dmLocalVersion(c.versionStatus, c.lmpVersion, 0);

    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        RigMsg m = nextDm();
        // This has to stop the test, because the type and parameter checks below read the payload.
        ASSERT_NE(m.payload, nullptr) << c.name << " step " << i;
        ASSERT_EQ(m.type(), s.op) << c.name << " step " << i;
        if (s.p1 != ANY) {
            EXPECT_EQ(param(m, 0), s.p1) << c.name << " step " << i;
        }
        if (s.p2 != ANY) {
            EXPECT_EQ(param(m, 1), s.p2) << c.name << " step " << i;
        }
        // A second request here would mean start-up did not wait for the answer to the first.
        EXPECT_EQ(nextDm().payload, nullptr) << c.name << " one request at a time, step " << i;
        // No confirmation is sent in this case; only the clock moves, by the full guard time.
        if (s.answer == GUARD)
            advance(CM_STARTUP_GUARD_US);
        else
            dmStatus(cfm_of(s.op), (uint8_t)s.answer);
    }
    EXPECT_EQ(nextDm().payload, nullptr) << c.name;
    // After the last configuration step start-up moves on to RFCOMM, which shows as a single init
    // request on its queue.
    std::vector<RigMsg> rfc = take(rfcRouterQueue);
    ASSERT_EQ(rfc.size(), 1u) << c.name;
    EXPECT_EQ(rfc[0].cls, CLASS_RFCOMM);
    EXPECT_EQ(rfc[0].type(), 1); // RfcInitReq
    EXPECT_EQ(cm()->version, c.versionAfter) << c.name;
    // The RFCOMM request is still unanswered, so start-up is not finished and the state must not
    // be idle_s yet.
    EXPECT_EQ(cm()->globalState, startup_s);
    EXPECT_EQ(sched_pending_timers(), 0u) << c.name << ": the guard is gone";
}

// The class of device (0x240420) before the scan enable (inquiry scan only).
const std::vector<Step> kScan = {
    {OP_WRITE_CLASS_OF_DEVICE, 0x0420, 0x0024, 0},
    {OP_WRITE_SCAN_ENABLE, 1, ANY, 0},
};

// Takes the list by value and returns it with kScan appended. These vectors are built at program
// start in the order they are defined, so kScan must stay above kTail, and kTail above
// kStartupCases; otherwise a list would be copied before it is filled.
std::vector<Step> with_scan(std::vector<Step> head)
{
    head.insert(head.end(), kScan.begin(), kScan.end());
    return head;
}

// The steps that follow even when the version-dependent ones were given up. All are answered with
// success here; a case that refuses one of them has to write its tail out in full, as
// repeated_without_limit does.
const std::vector<Step> kTail = with_scan({
    {OP_WRITE_INQUIRY_SCAN_ACTIVITY, kIsa, kIsa, 0},
    {OP_WRITE_VOICE_SETTING, 0x0060, ANY, 0},
});

std::vector<Step> with_tail(std::vector<Step> head)
{
    head.insert(head.end(), kTail.begin(), kTail.end());
    return head;
}

// Version 10 expects inquiry mode 2, the DM version request, the name read and the response write;
// version 3 expects mode 1 and none of the other three. A refused inquiry scan type, inquiry mode
// or page scan type is tried again with 0, and a second refusal leads straight to the tail: scan
// type 1 answered 0x12, then 0 answered 0x01, then inquiry scan activity, with version 1. No
// answer at all skips the second try. Page scan activity, inquiry scan activity, voice setting and
// scan enable are repeated unchanged after 0x1F, while a refused class of device is simply passed
// over.
const std::vector<StartupCase> kStartupCases = {
    {"newer_controller", 0, 10,
     with_tail({{OP_WRITE_PAGE_TIMEOUT, 0x2EE0, ANY, 0},
                {OP_WRITE_PAGE_SCAN_ACTIVITY, kPsaI, kPsaW, 0},
                {OP_WRITE_INQUIRY_SCAN_TYPE, 1, ANY, 0},
                {OP_WRITE_INQUIRY_MODE, 2, ANY, 0},
                {DM_SET_BT_VERSION_REQ, 2, ANY, 0},
                {OP_WRITE_PAGE_SCAN_TYPE, 1, ANY, 0},
                {OP_READ_LOCAL_NAME, ANY, ANY, 0},
                {OP_WRITE_EIR, ANY, ANY, 0}}),
     10},
    // The name read for the response fails: start-up goes on without it.
    {"local_name_read_failed", 0, 10,
     with_tail({{OP_WRITE_PAGE_TIMEOUT, 0x2EE0, ANY, 0},
                {OP_WRITE_PAGE_SCAN_ACTIVITY, kPsaI, kPsaW, 0},
                {OP_WRITE_INQUIRY_SCAN_TYPE, 1, ANY, 0},
                {OP_WRITE_INQUIRY_MODE, 2, ANY, 0},
                {DM_SET_BT_VERSION_REQ, 2, ANY, 0},
                {OP_WRITE_PAGE_SCAN_TYPE, 1, ANY, 0},
                {OP_READ_LOCAL_NAME, ANY, ANY, 0x0C}}),
     10},
    {"version_1_2_controller", 0, 3,
     with_tail({{OP_WRITE_PAGE_TIMEOUT, 0x2EE0, ANY, 0},
                {OP_WRITE_PAGE_SCAN_ACTIVITY, kPsaI, kPsaW, 0},
                {OP_WRITE_INQUIRY_SCAN_TYPE, 1, ANY, 0},
                {OP_WRITE_INQUIRY_MODE, 1, ANY, 0},
                {OP_WRITE_PAGE_SCAN_TYPE, 1, ANY, 0}}),
     3},
    {"inquiry_scan_type_refused_twice", 0, 10,
     with_tail({{OP_WRITE_PAGE_TIMEOUT, 0x2EE0, ANY, 0},
                {OP_WRITE_PAGE_SCAN_ACTIVITY, kPsaI, kPsaW, 0},
                {OP_WRITE_INQUIRY_SCAN_TYPE, 1, ANY, 0x12},
                {OP_WRITE_INQUIRY_SCAN_TYPE, 0, ANY, 0x01}}),
     1},
    {"inquiry_scan_type_unanswered", 0, 6,
     with_tail({{OP_WRITE_PAGE_TIMEOUT, 0x2EE0, ANY, 0},
                {OP_WRITE_PAGE_SCAN_ACTIVITY, kPsaI, kPsaW, 0},
                {OP_WRITE_INQUIRY_SCAN_TYPE, 1, ANY, GUARD}}),
     1},
    {"inquiry_scan_type_second_try_succeeds", 0, 6,
     with_tail({{OP_WRITE_PAGE_TIMEOUT, 0x2EE0, ANY, 0},
                {OP_WRITE_PAGE_SCAN_ACTIVITY, kPsaI, kPsaW, 0},
                {OP_WRITE_INQUIRY_SCAN_TYPE, 1, ANY, 0x0C},
                {OP_WRITE_INQUIRY_SCAN_TYPE, 0, ANY, 0},
                {OP_WRITE_INQUIRY_MODE, 2, ANY, 0},
                {DM_SET_BT_VERSION_REQ, 2, ANY, 0},
                {OP_WRITE_PAGE_SCAN_TYPE, 1, ANY, 0},
                {OP_READ_LOCAL_NAME, ANY, ANY, 0},
                {OP_WRITE_EIR, ANY, ANY, 0}}),
     6},
    {"inquiry_mode_refused_twice", 0, 10,
     with_tail({{OP_WRITE_PAGE_TIMEOUT, 0x2EE0, ANY, 0},
                {OP_WRITE_PAGE_SCAN_ACTIVITY, kPsaI, kPsaW, 0},
                {OP_WRITE_INQUIRY_SCAN_TYPE, 1, ANY, 0},
                {OP_WRITE_INQUIRY_MODE, 2, ANY, 0x12},
                {OP_WRITE_INQUIRY_MODE, 0, ANY, 0x12}}),
     1},
    {"page_scan_type_refused_twice", 0, 10,
     with_tail({{OP_WRITE_PAGE_TIMEOUT, 0x2EE0, ANY, 0},
                {OP_WRITE_PAGE_SCAN_ACTIVITY, kPsaI, kPsaW, 0},
                {OP_WRITE_INQUIRY_SCAN_TYPE, 1, ANY, 0},
                {OP_WRITE_INQUIRY_MODE, 2, ANY, 0},
                {DM_SET_BT_VERSION_REQ, 2, ANY, 0},
                {OP_WRITE_PAGE_SCAN_TYPE, 1, ANY, 0x11},
                {OP_WRITE_PAGE_SCAN_TYPE, 0, ANY, 0x11}}),
     1},
    {"repeated_without_limit", 0, 3,
     {{OP_WRITE_PAGE_TIMEOUT, 0x2EE0, ANY, 0},
      {OP_WRITE_PAGE_SCAN_ACTIVITY, kPsaI, kPsaW, 0x1F},
      {OP_WRITE_PAGE_SCAN_ACTIVITY, kPsaI, kPsaW, 0x1F},
      {OP_WRITE_PAGE_SCAN_ACTIVITY, kPsaI, kPsaW, 0},
      {OP_WRITE_INQUIRY_SCAN_TYPE, 1, ANY, 0},
      {OP_WRITE_INQUIRY_MODE, 1, ANY, 0},
      {OP_WRITE_PAGE_SCAN_TYPE, 1, ANY, 0},
      {OP_WRITE_INQUIRY_SCAN_ACTIVITY, kIsa, kIsa, 0x1F},
      {OP_WRITE_INQUIRY_SCAN_ACTIVITY, kIsa, kIsa, 0x1F},
      {OP_WRITE_INQUIRY_SCAN_ACTIVITY, kIsa, kIsa, 0},
      {OP_WRITE_VOICE_SETTING, 0x0060, ANY, 0x1F},
      {OP_WRITE_VOICE_SETTING, 0x0060, ANY, 0x1F},
      {OP_WRITE_VOICE_SETTING, 0x0060, ANY, 0},
      {OP_WRITE_CLASS_OF_DEVICE, 0x0420, 0x0024, 0x1F},
      {OP_WRITE_SCAN_ENABLE, 1, ANY, 0x1F},
      {OP_WRITE_SCAN_ENABLE, 1, ANY, 0x1F},
      {OP_WRITE_SCAN_ENABLE, 1, ANY, 0}},
     3},
    {"local_version_read_failed", 1, 0,
     with_tail({{OP_WRITE_PAGE_TIMEOUT, 0x2EE0, ANY, 0}, {OP_WRITE_PAGE_SCAN_ACTIVITY, kPsaI, kPsaW, 0}}), 1},
};

// The case name becomes part of the test name, so GoogleTest needs it to be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, CmStartup, ::testing::ValuesIn(kStartupCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CmRig, LateInquiryScanTypeAnswerAfterTheGuardIsIgnored)
{
    openStartup();
    dmLocalVersion(0, 10, 0);
    // Drops the requests sent so far, so that the check below sees only those brought out by the
    // two confirmations.
    take(dmQueue);
    dmStatus(DM_WRITE_PAGE_TIMEOUT_CFM, 0);
    dmStatus(DM_WRITE_PAGE_SCAN_ACTIVITY_CFM, 0);
    EXPECT_EQ(dmTypes(), (std::vector<PrimType>{OP_WRITE_PAGE_SCAN_ACTIVITY, OP_WRITE_INQUIRY_SCAN_TYPE}));
    // The guard time is split to pin its edge: one microsecond short of it nothing may happen, and
    // the last microsecond makes start-up give up the step.
    advance(CM_STARTUP_GUARD_US - 1);
    EXPECT_TRUE(dmTypes().empty());
    advance(1);
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_WRITE_INQUIRY_SCAN_ACTIVITY});
    // In time, this success would bring out the inquiry mode write. Now the inquiry scan activity
    // request is outstanding, and acting on the late answer would put a second request beside it.
    dmStatus(DM_WRITE_INQUIRY_SCAN_TYPE_CFM, 0);
    EXPECT_TRUE(dmTypes().empty()) << "no inquiry mode after the guard gave up";
}

// Memory fix. The echoing vendor channel answers a peek with the value 0,
// so the poll gives up after its repeats and start-up goes on.
TEST_F(CmRig, MemoryFixPollEndsAfterTenRepeats)
{
    // Set up before start-up runs, so that the message logged when the poll gives up is caught.
    LogCapture log;
    openStartup();
    dmLocalVersion(0, 6, 610);
    int peeks = 0;
    // The bound only keeps the test finite if the poll never ends; normally the break below leaves
    // the loop.
    for (int i = 0; i < 40; ++i) {
        std::vector<RigMsg> v = take(vendorCmdQueue);
        for (const RigMsg &m : v) {
            const uint8_t *d = m.as<VendorCmdMsg>()->data;
            EXPECT_EQ(get16(d + 4), 0xFF01);
            EXPECT_EQ(get16(d + 6), 0x1001);
            EXPECT_EQ(get16(d + 10), 0xC27B);
            ++peeks;
            for (RigMsg &r : g_rigRecorded)
                if (r.payload == m.payload)
                    r.taken = false;
        }
        echoVendor();
        // A DM request means the poll is over and start-up has moved on, so the clock is not
        // advanced again.
        if (!dmTypes().empty())
            break;
        EXPECT_TRUE(take(dmQueue).empty());
        advance(CM_MEMFIX_POLL_US);
    }
    // The first peek is not a repeat, hence the one added to the limit.
    EXPECT_EQ(peeks, 1 + CM_MEMFIX_MAX_REPOLLS);
    EXPECT_TRUE(log.has("cmVendorPeekBlock error: memory fix not ready"));
}

// A controller that shows the block ready: the block is read from the
// source and written to the destination, then the page timeout follows.
TEST_F(CmRig, MemoryFixCopiesTheBlock)
{
    openStartup();
    dmLocalVersion(0, 6, 1075);

    // Builds a vendor answer: length in words at byte 2, sequence number at byte 4, values from
    // byte 16 on. The header thus fills 8 words, and n must not exceed words - 8 or the writes run
    // past the buffer: 9 words (18 bytes) hold one value, 16 words (32 bytes) hold eight.
    auto answer = [&](uint16_t seq, uint16_t words, const uint16_t *values, unsigned n) {
        uint8_t *d = (uint8_t *)sched_zalloc(words * 2u);
        put16(d + 2, words);
        put16(d + 4, seq);
        put16(d + 6, 0x1001);
        for (unsigned i = 0; i < n; ++i)
            put16(d + 16 + 2 * i, values[i]);
        HciVendorDataInd *ind = (HciVendorDataInd *)sched_zalloc(sizeof(HciVendorDataInd));
        ind->type = 0x8000;
        ind->data = d;
        ind->length = (uint16_t)(words * 2u);
        post(CLASS_VENDOR, ind);
    };
    std::vector<RigMsg> peek = take(vendorCmdQueue);
    ASSERT_EQ(peek.size(), 1u);
    EXPECT_EQ(get16(peek[0].as<VendorCmdMsg>()->data + 10), 0xD2D2);
    const uint16_t ready = 8;
    // Each answer carries the sequence number of the request it belongs to: 0xFF01 for the peek,
    // 0xFF02 for the read, 0xFF03 for the write. The value 8 counts as ready, whereas the 0 in the
    // echo tests makes the poll go on.
    answer(0xFF01, 9, &ready, 1);
    std::vector<RigMsg> read = take(vendorCmdQueue);
    ASSERT_EQ(read.size(), 1u);
    const uint8_t *r = read[0].as<VendorCmdMsg>()->data;
    EXPECT_EQ(get16(r + 0), 0);
    // The length covers the 8 header words plus room for the 8 data words asked for at byte 12.
    EXPECT_EQ(get16(r + 2), 16);
    EXPECT_EQ(get16(r + 4), 0xFF02);
    EXPECT_EQ(get16(r + 10), 0xD8DD);
    EXPECT_EQ(get16(r + 12), 8);
    const uint16_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    answer(0xFF02, 16, block, 8);
    std::vector<RigMsg> write = take(vendorCmdQueue);
    ASSERT_EQ(write.size(), 1u);
    const uint8_t *w = write[0].as<VendorCmdMsg>()->data;
    EXPECT_EQ(get16(w + 0), 2);
    EXPECT_EQ(get16(w + 4), 0xFF03);
    EXPECT_EQ(get16(w + 10), 0xD292);
    // The block values all differ, so a shifted or swapped word would show.
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(get16(w + 16 + 2 * i), block[i]);
    // Start-up must wait for the write to be answered; only the answer below releases the page
    // timeout request.
    EXPECT_TRUE(dmTypes().empty());
    answer(0xFF03, 16, block, 8);
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_WRITE_PAGE_TIMEOUT});
}

// The task ending while a poll is pending frees the prepared request (the
// sanitizer build checks it).
TEST_F(CmRig, EndingDuringThePollFreesItsRequest)
{
    openStartup();
    dmLocalVersion(0, 6, 610);
    // The echo answers the first peek as not ready, so the next one is waiting on its timer when
    // the test body ends.
    echoVendor();
    EXPECT_EQ(sched_pending_timers(), 1u);
}

TEST_F(CmRig, MemoryFixTableByRevision)
{
    struct {
        uint16_t revision;
        bool fix;
        uint16_t poll;
    } cases[] = {{610, true, 0xC27B}, {930, true, 0xC27B}, {660, true, 0xD690}, {1064, false, 0},
                 {1065, false, 0},    {1076, true, 0xD1F3}, {0, false, 0},      {961, true, 0xD9F5}};
    for (auto &c : cases) {
        const CmMemFix *f = cmMemFixFor(c.revision);
        EXPECT_EQ(f != nullptr, c.fix) << c.revision;
        // Revisions without a fix give a null pointer, so the 0 in their poll column is never
        // compared.
        if (f) {
            EXPECT_EQ(f->poll, c.poll) << c.revision;
        }
    }
}

// The end of start-up: the ready event to a subscriber, then the saved
// requests in arrival order, one at a time.
TEST_F(CmRig, ReadyThenSavedRequestsInArrivalOrder)
{
    // Sent before start-up has run. The subscription is confirmed at once, while the three
    // requests after it are held back until start-up ends.
    CmSubscribeEventsReq *sub = (CmSubscribeEventsReq *)sched_zalloc(sizeof(CmSubscribeEventsReq));
    sub->type = CM_SUBSCRIBE_EVENTS_REQ;
    sub->queueId = a2dpAppQueue;
    sub->mask = CM_EV_MASK_READY;
    sub->flags = 1;
    request(sub);
    std::vector<RigMsg> cfm = take(a2dpAppQueue);
    ASSERT_EQ(cfm.size(), 1u) << "no ready event during start-up";
    EXPECT_EQ(cfm[0].type(), CM_SUBSCRIBE_EVENTS_CFM);

    CmWritePageTimeoutReq *pt = (CmWritePageTimeoutReq *)sched_zalloc(sizeof(CmWritePageTimeoutReq));
    pt->type = CM_WRITE_PAGE_TIMEOUT_REQ;
    pt->queueId = hfpAppQueue;
    // Differs from the 0x2EE0 that start-up itself writes, so the request seen later can only be
    // the saved one. Each requester also uses its own queue, which keeps the answers apart.
    pt->timeout = 0x4000;
    request(pt);
    request(cmBuildReadLocalVersionReq(pbapAppQueue));
    CmQueueReq *cod = (CmQueueReq *)sched_zalloc(sizeof(CmQueueReq));
    cod->type = CM_READ_CLASS_OF_DEVICE_REQ;
    cod->queueId = sdQueue;
    request(cod);

    startUp();
    std::vector<RigMsg> ready = take(a2dpAppQueue);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].type(), CM_EV_READY_IND);
    EXPECT_EQ(cm()->globalState, idle_s);

    // First saved request runs; nothing behind it is sent yet.
    RigMsg m = nextDm();
    ASSERT_NE(m.payload, nullptr);
    EXPECT_EQ(m.type(), OP_WRITE_PAGE_TIMEOUT);
    EXPECT_EQ(param(m, 0), 0x4000);
    EXPECT_EQ(nextDm().payload, nullptr);
    // A failing status, to show that a refused request is still answered and does not block those
    // saved behind it.
    dmStatus(DM_WRITE_PAGE_TIMEOUT_CFM, 0x0C);
    std::vector<RigMsg> a1 = take(hfpAppQueue);
    ASSERT_EQ(a1.size(), 1u);
    EXPECT_EQ(a1[0].type(), CM_WRITE_PAGE_TIMEOUT_CFM);
    // The DM status 0x0C (12) is not passed through as it is; the requester gets 20.
    EXPECT_EQ(a1[0].as<CmResultCfm>()->result, 20);
    // The version request is answered at once; the class read follows it.
    std::vector<RigMsg> a2 = take(pbapAppQueue);
    ASSERT_EQ(a2.size(), 1u);
    EXPECT_EQ(a2[0].as<CmReadLocalVersionCfm>()->version, 10);
    // The version answer needs no DM request, so the single page timeout confirmation finishes two
    // saved requests and starts the third.
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_READ_CLASS_OF_DEVICE});
    DmReadClassOfDeviceCfm *c = (DmReadClassOfDeviceCfm *)sched_zalloc(sizeof(DmReadClassOfDeviceCfm));
    c->type = DM_READ_CLASS_OF_DEVICE_CFM;
    c->ret.cod = 0x240420;
    dmRaw(c);
    std::vector<RigMsg> a3 = take(sdQueue);
    ASSERT_EQ(a3.size(), 1u);
    EXPECT_EQ(a3[0].as<CmReadClassOfDeviceCfm>()->cod, 0x240420u);
    // With the last saved request answered, the DM lock must be free again.
    EXPECT_EQ(cm()->dmLockHeld, 0);
}

} // namespace
