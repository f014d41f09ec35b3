// The SPP application as the only real task, on the scheduler's test clock:
// the SPP manager's four instances record what they are asked, the command
// and second pseudo-terminals are read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apps/spp_app.h"
#include "core/command_channel.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "core_cmdchan/pty_peer.h"
#include "drivers/scheduler/sched.h"
#include "log_capture.h"
#include "profiles/spp_prim.h"
#include "test_root.h"

namespace {

// The two addresses differ in all three fields, so a comparison that looked at just one of them
// would still tell them apart.
const BdAddr PHONE = {0x33AABB, 0x22, 0x0011};
const BdAddr OTHER = {0x654321, 0x99, 0x0077};

// Test time in microseconds: advanceMs adds 1000 for each millisecond. The scheduler reads it
// through clock_now, so a timer comes due only when a test moves this value.
uint32_t g_now;
uint32_t clock_now()
{
    return g_now;
}

// A copy of the parts of one request that the tests check, taken before the primitive is freed.
// Fields that the request's type does not use keep their zero or empty value.
struct Req {
    QueueId to;
    PrimType type;
    std::string text;    // name, data or UUID bytes
    uint8_t byte = 0;    // connection id, modem status, accept
    uint32_t handle = 0;
};
// The vector is allocated once and never deleted, so no destructor runs for it at process exit.
std::vector<Req> &g_reqs = *new std::vector<Req>;

QueueId sppInstanceQueue(int k)
{
    // The instances have consecutive queue ids starting at sppQueue, so instance 0 shares its
    // queue with the manager itself.
    return (QueueId)(sppQueue + k);
}

// One handler serves every task but the application: it learns from sched_running_task whose queue
// it is emptying and stores that as the request's destination. It takes messages until none is
// left and frees each payload after copying from it.
void recorder(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload)) {
        // There is nothing to record or free in a message without a payload, and the type read
        // below would dereference null.
        if (!payload)
            continue;
        if (cls == SPP_PRIM) {
            // A primitive starts with its type, so it can be read before the struct to cast to is
            // known.
            Req r{self, *(const PrimType *)payload, ""};
            switch (r.type) {
            case SPP_ACTIVATE_REQ:
                r.text = ((SppActivateReq *)payload)->name;
                break;
            case SPP_DATA_REQ: {
                auto *d = (SppDataReq *)payload;
                // Data is copied by its length and not as a C string, so zero bytes inside it
                // survive.
                r.text.assign((const char *)d->data, d->length);
                // Despite its name this field carries the connection id: the tests expect 3 in it
                // for record 0.
                r.byte = d->unused;
                break;
            }
            case SPP_CONTROL_REQ:
                r.byte = ((SppControlReq *)payload)->modemStatus;
                break;
            case SPP_CONNECT_REQ:
                r.text.assign((const char *)((SppConnectReq *)payload)->uuid128, 16);
                break;
            case SPP_SERVICE_NAME_RES:
                r.handle = ((SppServiceNameRes *)payload)->handle;
                r.byte = ((SppServiceNameRes *)payload)->accept;
                break;
            case SPP_DISCONNECT_REQ:
            case SPP_DATA_RES:
                r.byte = ((SppLinkReq *)payload)->unused;
                break;
            default:
                break;
            }
            g_reqs.push_back(r);
            // This releases what the primitive points to. The primitive itself is released by the
            // pfree that follows, which also serves messages of other classes.
            sppFreePrim(payload);
        }
        pfree(payload);
    }
}

void register_all(uint16_t instance)
{
    // The application's row is found by the address of its queue variable. Every other row gets
    // the recorder with no start or stop function, so whatever the application sends them is
    // recorded or just freed.
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &sppAppQueue)
            sched_register_task(t.queue, spp_app_deinit, spp_app_init, spp_app_handler, instance);
        else
            sched_register_task(t.queue, nullptr, nullptr, recorder, instance);
    }
}

class SppApp : public ::testing::Test {
protected:
    // The terminals, AT tables, shared globals, clock and task table come before init_sched,
    // because the application's start already works with them. The final run lets its first
    // request reach the recorder. g_sppUser 0 is bridge mode, the state each test begins in unless
    // it sets another.
    void SetUp() override
    {
        // FAIL returns from SetUp at once, and gtest then skips the test body.
        if (!cmd_.open_link(root_, "/dev/hux") || !second_.open_link(root_, "/dev/rf_serial"))
            FAIL() << "pseudo-terminals";
        set_ptmfs_fd(cmd_.master);
        set_carplay_ptmfs_fd(second_.master);
        init_at_tables();
        cmd_set_link_mode(LINK_MODE_DEFAULT);
        ind_state_reset();
        g_sppUser = 0;
        sppAckFlag = 0;
        g_now = 1000;
        sched_set_clock(clock_now);
        sched_set_task_table(register_all);
        sched_ = init_sched(0);
        run();
    }
    void TearDown() override
    {
        // Delivers what is still queued while the tasks exist, so the payloads are freed by their
        // receivers. The descriptors are reset to -1 before the terminals close, so the
        // application keeps no closed descriptor.
        run();
        sched_deinit_tasks(static_cast<SchedInstance *>(sched_));
        sched_free(static_cast<SchedInstance *>(sched_));
        sched_set_clock(nullptr);
        set_ptmfs_fd(-1);
        set_carplay_ptmfs_fd(-1);
        cmd_.close_all();
        second_.close_all();
        g_reqs.clear();
        g_sppUser = 2;
    }

    void run() { sched_run_until_idle(10000); }
    // Moves the clock in steps of at most 100 ms and runs the scheduler after each: 250 ms becomes
    // 100, 100 and 50. A timer started by a handler on the way is thus counted from a time close
    // to its cause, not from the end of the whole span. With 0 nothing runs.
    void advanceMs(uint32_t ms)
    {
        while (ms > 0) {
            uint32_t step = ms > 100 ? 100 : ms;
            g_now += step * 1000;
            ms -= step;
            run();
        }
    }
    // Returns the requests made since the previous call and empties the record, so a bare call is
    // used to throw away requests a test does not care about.
    std::vector<Req> reqs()
    {
        run();
        std::vector<Req> v;
        v.swap(g_reqs);
        return v;
    }
    // The message belongs to the application once posted; the tests do not touch or free it
    // afterwards.
    void post(void *m)
    {
        sched_post_message(sppAppQueue, SPP_PRIM, m);
        run();
    }

    // The manager's instances are known and records 0 and 1 registered.
    void ready(uint8_t count = 4)
    {
        auto *m = primNew<SppGetInstancesQidCfm>(SPP_GET_INSTANCES_QID_CFM);
        m->count = count;
        // The queue array is allocated separately and goes to the application together with the
        // confirm.
        m->queues = (uint16_t *)sched_alloc(sizeof(uint16_t) * count);
        for (int k = 0; k < count; k++)
            m->queues[k] = sppInstanceQueue(k);
        post(m);
        // Confirms just the records the application registers: with four instances records 0 and
        // 1, with two only record 0, with one none. The same rule gives the counts in
        // FewerInstancesActivateOnlyTheRecordsThatHaveOne.
        for (int k = 0; k < 2 && k + 1 < count; k++)
            activateCfm(k);
        // Drops the activate requests so that a test starts with an empty record.
        reqs();
    }
    // Record k gets server channel 3 + k by default, the same value connectInd uses: 3 for record
    // 0 and 4 for record 1.
    void activateCfm(int k, uint8_t channel = 3)
    {
        auto *m = primNew<SppActivateCfm>(SPP_ACTIVATE_CFM);
        m->queue = sppInstanceQueue(k);
        m->serverChannel = (uint8_t)(channel + k);
        post(m);
    }
    // Serves both directions: it is the phone connecting when no connect was requested, and the
    // answer to connect_spp or connect_spp_uuid when one was. Any result but SPP_RESULT_SUCCESS
    // reports a failed attempt.
    void connectInd(int k, uint8_t result, const BdAddr &addr = PHONE)
    {
        auto *m = primNew<SppConnectInd>(SPP_CONNECT_IND);
        m->result = result;
        m->addr = addr;
        m->queue = sppInstanceQueue(k);
        m->serverChannel = (uint8_t)(3 + k);
        post(m);
    }
    void disconnectInd(int k)
    {
        auto *m = primNew<SppDisconnectInd>(SPP_DISCONNECT_IND);
        m->queue = sppInstanceQueue(k);
        m->addr = PHONE;
        post(m);
    }
    void deactivateCfm(int k)
    {
        auto *m = primNew<SppDeactivateCfm>(SPP_DEACTIVATE_CFM);
        m->queue = sppInstanceQueue(k);
        post(m);
    }
    // Takes a queue and not a record number, so that data can also be sent for an instance that no
    // record uses.
    void dataInd(QueueId queue, const std::string &bytes)
    {
        auto *m = primNew<SppDataInd>(SPP_DATA_IND);
        m->queue = queue;
        m->length = (uint16_t)bytes.size();
        m->data = (uint8_t *)sched_alloc(bytes.size());
        memcpy(m->data, bytes.data(), bytes.size());
        post(m);
    }
    std::string cmdLines()
    {
        run();
        return cmd_.drain();
    }
    std::string secondLines()
    {
        run();
        return second_.drain();
    }

    // Members are destroyed in reverse order, so the root directory outlives the terminals linked
    // into it.
    TestRoot root_;
    PtyPeer cmd_, second_;
    void *sched_ = nullptr;
    LogCapture log_;
};

std::vector<PrimType> types(const std::vector<Req> &v)
{
    std::vector<PrimType> t;
    for (const Req &r : v)
        t.push_back(r.type);
    return t;
}

TEST_F(SppApp, StartAsksForTheInstancesAndRegistersIphoneAndAndroidOnly)
{
    // This request was made by the application's start, during the run at the end of SetUp.
    std::vector<Req> first = reqs();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].type, SPP_GET_INSTANCES_QID_REQ);
    EXPECT_EQ(first[0].to, sppQueue);

    auto *m = primNew<SppGetInstancesQidCfm>(SPP_GET_INSTANCES_QID_CFM);
    m->count = 4;
    // Four queue ids of two bytes each.
    m->queues = (uint16_t *)sched_alloc(8);
    for (int k = 0; k < 4; k++)
        m->queues[k] = sppInstanceQueue(k);
    post(m);
    std::vector<Req> act = reqs();
    ASSERT_EQ(act.size(), 2u);
    EXPECT_EQ(act[0].type, SPP_ACTIVATE_REQ);
    EXPECT_EQ(act[0].to, sppInstanceQueue(0));
    EXPECT_EQ(act[0].text, "iphone");
    EXPECT_EQ(act[1].to, sppInstanceQueue(1));
    EXPECT_EQ(act[1].text, "android");
    EXPECT_EQ(spp_record_state(0), (uint32_t)SPP_REC_ACTIVATING);
    // Record 2 has an instance queue as well but is not registered, so it never leaves idle here.
    EXPECT_EQ(spp_record_state(2), (uint32_t)SPP_REC_IDLE);
    activateCfm(0);
    EXPECT_EQ(spp_record_state(0), (uint32_t)SPP_REC_IDLE);
}

// A manager reporting fewer instances fills fewer records; only those with
// an instance queue are registered.
TEST_F(SppApp, FewerInstancesActivateOnlyTheRecordsThatHaveOne)
{
    // One instance fewer than reported can be registered: 2 gives one activation, 1 gives none.
    // With 0 there is no queue array at all.
    struct Case {
        uint8_t count;
        size_t activated;
    } cases[] = {{2, 1}, {1, 0}, {0, 0}};
    for (const Case &c : cases) {
        // Starting again brings the records back to their first state for each case; the new
        // request for the instances is then thrown away.
        spp_app_init(nullptr);
        reqs();
        auto *m = primNew<SppGetInstancesQidCfm>(SPP_GET_INSTANCES_QID_CFM);
        m->count = c.count;
        m->queues = c.count ? (uint16_t *)sched_alloc(2 * c.count) : nullptr;
        for (int k = 0; k < c.count; k++)
            m->queues[k] = sppInstanceQueue(k);
        post(m);
        EXPECT_EQ(reqs().size(), c.activated) << "count " << (int)c.count;
    }
}

// Bridge mode: the first connection sends the held "ATST19\r" 500 ms after
// it is made; later connections send it again.
TEST_F(SppApp, BridgeConnectionResendsTheHeldBytesAfterHalfASecond)
{
    ready();
    connectInd(1, SPP_RESULT_SUCCESS);
    std::vector<Req> r = reqs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SPP_CONTROL_REQ);
    EXPECT_EQ(r[0].byte, 0x05) << "the phone connected";
    EXPECT_NE(cmdLines().find(framed("SV")), std::string::npos);
    EXPECT_EQ(spp_is_connected(), 1);
    EXPECT_EQ(g_spp_CurIndex.load(), 1);

    // The wait is split so that a timer firing too early shows: nothing may be sent after 400 ms,
    // and the data must be there after 500.
    advanceMs(400);
    EXPECT_TRUE(reqs().empty());
    advanceMs(100);
    r = reqs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SPP_DATA_REQ);
    EXPECT_EQ(r[0].to, sppInstanceQueue(1));
    EXPECT_EQ(r[0].text, "ATST19\r");

    disconnectInd(1);
    EXPECT_NE(cmdLines().find(framed("SS")), std::string::npos);
    // A record has to pass through deactivation and a new activation before it can take another
    // connection. The requests this causes are dropped.
    deactivateCfm(1);
    activateCfm(1);
    reqs();
    connectInd(1, SPP_RESULT_SUCCESS);
    advanceMs(500);
    r = reqs();
    // The first request is the modem status sent on connecting, the second the held data.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].text, "ATST19\r") << "sending does not empty the hold buffer";
}

// Data for an unconnected instance is held in bridge mode (cut to the
// buffer) and goes out after the next connection; send_lastspp_data holds
// nothing.
TEST_F(SppApp, UnconnectedSendsHoldBridgeDataOnly)
{
    ready();
    // 1500 bytes are meant to exceed SPP_HOLD_SIZE. The different first byte shows that the start
    // of the data is kept and the end cut off.
    std::string big(1500, 'x');
    big[0] = 'A';
    EXPECT_EQ(send_lastspp_data(5, (const uint8_t *)"hello"), 0);
    EXPECT_EQ(send_spp_data(0, (int)big.size(), (const uint8_t *)big.data()), 0);
    EXPECT_TRUE(log_.contains("spp 0 not connected"));
    connectInd(0, SPP_RESULT_SUCCESS);
    advanceMs(500);
    std::vector<Req> r = reqs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].text, big.substr(0, SPP_HOLD_SIZE));

    // Other projection kinds hold nothing.
    g_sppUser = 2;
    // "abc" must not replace what is held: the connection made further down, again in bridge mode,
    // still sends the long data.
    EXPECT_EQ(send_spp_data(1, 3, (const uint8_t *)"abc"), 0);
    disconnectInd(0);
    deactivateCfm(0);
    activateCfm(0);
    g_sppUser = 0;
    connectInd(0, SPP_RESULT_SUCCESS);
    advanceMs(500);
    r = reqs();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().text, big.substr(0, SPP_HOLD_SIZE));
}

TEST_F(SppApp, ConnectByUuidTakesTheFirstIdleRecordAndSendsTheInitiatorsModemStatus)
{
    ready();
    // All sixteen bytes differ, so a shortened or reordered copy would not compare equal.
    const uint8_t uuid[16] = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(connect_spp_uuid(BdAddr{}, uuid), 0) << "all-zero address";
    EXPECT_EQ(connect_spp_uuid(PHONE, uuid), 1);
    std::vector<Req> r = reqs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SPP_CONNECT_REQ);
    EXPECT_EQ(r[0].to, sppInstanceQueue(0));
    EXPECT_EQ(r[0].text, std::string((const char *)uuid, 16));
    EXPECT_EQ(spp_record_state(0), (uint32_t)SPP_REC_CONNECTING);
    EXPECT_TRUE(deviceAddrEqual(&sppConnectAddr, &PHONE));

    connectInd(0, SPP_RESULT_SUCCESS);
    r = reqs();
    ASSERT_EQ(r.size(), 1u);
    // The side that asked for the connection sends 0x0A; when the phone connects by itself the
    // status is 0x05.
    EXPECT_EQ(r[0].byte, 0x0A);
    // Empties the terminal, so the "SV" found below can only come from the refused connect, which
    // reports the existing connection again but sends no request.
    cmdLines();
    EXPECT_EQ(connect_spp(PHONE), 0) << "already connected";
    EXPECT_NE(cmdLines().find(framed("SV")), std::string::npos);

    // The serial-port connect goes to the next idle record.
    EXPECT_EQ(connect_spp(OTHER), 1);
    r = reqs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].to, sppInstanceQueue(1));
    // Bytes 2 and 3 of the 128-bit form hold the 16-bit UUID 0x1101, the standard Serial Port
    // service.
    EXPECT_EQ((uint8_t)r[0].text[2], 0x11);
    EXPECT_EQ((uint8_t)r[0].text[3], 0x01);
}

// On the scheduler thread nothing could move a record out of connecting:
// it is skipped, not waited for.
TEST_F(SppApp, OnTheSchedulerThreadABusyRecordIsSkipped)
{
    ready();
    // No answer is posted, so record 0 stays in connecting for the rest of the test.
    ASSERT_EQ(connect_spp_uuid(PHONE, (const uint8_t *)"0123456789abcdef"), 1);
    reqs();
    // Static because the timer takes a plain function: a lambda that captured a local variable
    // could not be converted to one.
    static int result;
    result = -1;
    // The delay is in microseconds, so the 2 ms step below passes it. The callback runs inside the
    // scheduler loop, which is the situation under test.
    sched_add_timer(
        1000, [](uint16_t, void *) { result = connect_spp_uuid(OTHER, (const uint8_t *)"0123456789abcdef"); }, 0,
        nullptr);
    // Measured in real time, since a sleep inside the loop would not move the test clock.
    auto t0 = std::chrono::steady_clock::now();
    advanceMs(2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "the loop slept";
    EXPECT_EQ(result, 1);
    std::vector<Req> r = reqs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].to, sppInstanceQueue(1));
}

// A second send without the peer's acknowledgement waits up to 100 x 10 ms.
TEST_F(SppApp, SecondSendWithoutAcknowledgementWaitsForIt)
{
    ready();
    connectInd(0, SPP_RESULT_SUCCESS);
    reqs();
    EXPECT_EQ(send_lastspp_data(2, (const uint8_t *)"ab"), 1);
    EXPECT_EQ(log_.count("#####WAITING ACK"), 0) << "the connect set the acknowledgement";
    // The first send used up the acknowledgement, so this one logs one line per try, runs out of
    // tries and then sends all the same. The test really blocks for about a second here.
    EXPECT_EQ(send_lastspp_data(2, (const uint8_t *)"cd"), 1);
    EXPECT_EQ(log_.count("#####WAITING ACK"), SPP_ACK_WAIT_TRIES);
    std::vector<Req> r = reqs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text, "ab");
    EXPECT_EQ(r[1].text, "cd");
    EXPECT_EQ(r[1].byte, 3) << "the connection id";

    // An acknowledgement arriving during the wait lets the send go at once.
    std::thread acker([] {
        // The flag has to come from another thread, because the test's own thread is inside the
        // waiting send. After 30 ms only a few tries of 10 ms should have passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sppAckFlag = 1;
    });
    // The log keeps the lines of the earlier wait, so only the difference counts.
    int before = log_.count("#####WAITING ACK");
    EXPECT_EQ(send_spp_data(0, 2, (const uint8_t *)"ef"), 1);
    acker.join();
    EXPECT_LT(log_.count("#####WAITING ACK") - before, SPP_ACK_WAIT_TRIES);
}

TEST_F(SppApp, FailedCarplayConnectReRegistersAndFallsBackToAndroidAuto)
{
    ready();
    g_sppUser = 1;
    ASSERT_EQ(connect_spp_uuid(PHONE, (const uint8_t *)"0123456789abcdef"), 1);
    reqs();
    // The failure changes g_sppUser from 1 to 2 and deactivates the record. The activation follows
    // only after the deactivation is confirmed, and it uses the same name as before.
    connectInd(0, SPP_RESULT_BUSY);
    EXPECT_EQ(g_sppUser.load(), 2);
    EXPECT_EQ(types(reqs()), std::vector<PrimType>{SPP_DEACTIVATE_REQ});
    EXPECT_EQ(spp_record_state(0), (uint32_t)SPP_REC_DEACTIVATING);
    EXPECT_EQ(spp_is_connected(), 0);
    deactivateCfm(0);
    std::vector<Req> r = reqs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SPP_ACTIVATE_REQ);
    EXPECT_EQ(r[0].text, "iphone");
}

// Received data goes to the second channel for the projections and to the
// bridge in bridge mode; each is answered, data for no record still freed.
TEST_F(SppApp, ReceivedDataIsPassedOnAndAnswered)
{
    ready();
    g_sppUser = 1;
    connectInd(0, SPP_RESULT_SUCCESS);
    reqs();
    secondLines();
    // The two bytes reach the second terminal as hexadecimal text, "01AB".
    dataInd(sppInstanceQueue(0), "\x01\xAB");
    EXPECT_NE(secondLines().find("01AB"), std::string::npos);
    std::vector<Req> r = reqs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SPP_DATA_RES);
    EXPECT_EQ(r[0].to, sppInstanceQueue(0));

    // No record uses instance 3, so there is no one to answer for: only the log shows the data.
    dataInd(sppInstanceQueue(3), "lost");
    EXPECT_TRUE(reqs().empty());
    EXPECT_TRUE(log_.contains("data for no record"));
}

TEST_F(SppApp, ServiceNamesAreAnsweredWithTheFirstEntryOnly)
{
    ready();
    auto *m = primNew<SppServiceNameInd>(SPP_SERVICE_NAME_IND);
    m->queue = sppInstanceQueue(0);
    // An empty list gets no answer, since there is no handle to answer with.
    m->count = 0;
    post(m);
    EXPECT_TRUE(reqs().empty());

    m = primNew<SppServiceNameInd>(SPP_SERVICE_NAME_IND);
    m->queue = sppInstanceQueue(0);
    m->count = 2;
    m->entries = (SppServiceNameEntry *)sched_zalloc(2 * sizeof(SppServiceNameEntry));
    // The name fills its whole field, so a reader has to stop at the field's size and not search
    // for a zero.
    memset(m->entries[0].name, 'N', sizeof(m->entries[0].name)); // no terminator
    m->entries[0].handle = 0x10005;
    snprintf(m->entries[1].name, sizeof(m->entries[1].name), "second");
    m->entries[1].handle = 0x10006;
    post(m);
    // One response for two entries: it carries the first handle with accept set, while the second
    // entry is only logged.
    std::vector<Req> r = reqs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SPP_SERVICE_NAME_RES);
    EXPECT_EQ(r[0].handle, 0x10005u);
    EXPECT_EQ(r[0].byte, 1);
    EXPECT_TRUE(log_.contains("Service name: second"));
}

TEST_F(SppApp, DisconnectsGoOnlyForConnectedRecords)
{
    ready();
    // With nothing connected the two calls differ in their result, 0 and 1, but neither sends a
    // request.
    EXPECT_EQ(disconnect_lastspp(), 0);
    EXPECT_EQ(disconnect_spp(0), 1);
    EXPECT_TRUE(reqs().empty());
    connectInd(0, SPP_RESULT_SUCCESS);
    reqs();
    EXPECT_EQ(disconnect_lastspp(), 1);
    std::vector<Req> r = reqs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, SPP_DISCONNECT_REQ);
    EXPECT_EQ(r[0].byte, 3);

    startDeactivateandroidauto();
    EXPECT_TRUE(reqs().empty()) << "the android record is idle, not registering";
}

} // namespace
