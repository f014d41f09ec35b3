// The AVRCP manager on the scheduler's test clock, every other task a
// recorder: what it asks of the connection manager and what the
// application (a2dpAppQueue) gets back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/avrcp_metadata.h"
#include "profiles/avrcp_prim.h"
#include "profiles/avrcp_task.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Messages caught on their way to the connection manager, oldest first. The recorder adds them and
// the fixture's cm() takes them out.
std::vector<void *> g_toCm;
// The same for the application; app() takes them out.
std::vector<void *> g_toApp;
// No test moves this time on, so whatever the manager does here happens without time passing.
uint32_t g_now = 1000;

uint32_t testClock()
{
    return g_now;
}

// One handler serves every task but the manager's. It asks the scheduler which queue is running
// and keeps only the two kinds of message the tests look at.
void recorder(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    // Takes messages until the queue is empty, so that one run may record several.
    while (sched_take_message(self, &cls, &payload)) {
        if (self == cmQueue && cls == CM_PRIM)
            g_toCm.push_back(payload);
        else if (self == a2dpAppQueue && cls == AVRCP_PRIM)
            g_toApp.push_back(payload);
        else
            pfree(payload);
    }
}

// Registers the whole task table, so any queue the manager posts to has a handler.
void registerAll(uint16_t inst)
{
    for (const DovraTask &t : dovra_task_table) {
        // The table holds pointers to the queue variables, so the addresses are compared. Only the
        // AVRCP task gets its real init, handler and deinit.
        if (t.queue == &avrcpQueue)
            sched_register_task(t.queue, avrcpTaskDeinit, avrcpTaskInit, avrcpTaskHandler, inst);
        else
            sched_register_task(t.queue, nullptr, nullptr, recorder, inst);
    }
}

const BdAddr PHONE = {0x334455, 0x22, 0x0011};
const BdAddr OTHER = {0x665544, 0x33, 0x0022};
// Channel of the phone's connection, and the default for the data helpers below.
constexpr uint16_t CID = 0x0041;

// Relies on each message beginning with its PrimType, so the type can be read before the message
// is cast to its struct.
PrimType type(const void *p)
{
    return *(const PrimType *)p;
}

// Copies the payload of a data request. The message must already be known to be a CmL2caDataReq,
// as nothing is checked here.
Bytes dataOf(const void *p)
{
    const CmL2caDataReq *d = (const CmL2caDataReq *)p;
    return Bytes(d->data, d->data + d->length);
}

// The GetElementAttributes response of the title and the artist.
Bytes elementAttributes(const std::string &title)
{
    // A count of 2, then for each attribute a four-byte id, a two-byte character set and a
    // two-byte length, high byte first. A title of 1200 bytes gives the length bytes 0x04 0xB0.
    Bytes p = {2, 0, 0, 0, 1, 0x00, 0x6A, (uint8_t)(title.size() >> 8), (uint8_t)title.size()};
    p.insert(p.end(), title.begin(), title.end());
    for (uint8_t b : {0, 0, 0, 2, 0x00, 0x6A, 0, 4})
        p.push_back(b);
    for (char ch : std::string("Band"))
        p.push_back((uint8_t)ch);
    return p;
}

// Drives the real manager from both sides: request() speaks as the application and give() as the
// connection manager. Nothing runs until cm() or app() lets the scheduler work, so several posted
// messages can be handled in one go.
class AvrcpManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clock and task table have to be in place before init_sched, which runs the manager's
        // init with them.
        sched_set_clock(testClock);
        sched_set_task_table(registerAll);
        inst_ = init_sched(0);
        ASSERT_NE(inst_, nullptr);
        // The manager registers with L2CAP during its init, before any request. Taking that
        // message out here keeps it from turning up in the tests.
        std::vector<void *> r = cm();
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(type(r[0]), CM_L2CA_REGISTER_REQ);
        const CmL2caRegisterReq *reg = (const CmL2caRegisterReq *)r[0];
        EXPECT_EQ(reg->queueId, avrcpQueue);
        EXPECT_EQ(reg->psm, 23);
        ASSERT_EQ(reg->count, 2);
        EXPECT_EQ(reg->uuids[0], 0x110Eu);
        EXPECT_EQ(reg->uuids[1], 0x110Cu);
    }
    void TearDown() override
    {
        // Moves messages not yet looked at into heldCm_, so that the loop below frees them too.
        cm();
        app();
        for (void *p : heldCm_)
            cmFreeDownPrim(p);
        // The tasks are shut down while their scheduler instance still exists; freeing it comes
        // last.
        sched_deinit_tasks(inst_);
        sched_free(inst_);
        sched_set_clock(nullptr);
    }

    // Runs the scheduler until idle and returns what went to the connection manager since the last
    // call. The messages stay in heldCm_ until TearDown, so pointers from earlier calls remain
    // usable.
    std::vector<void *> cm()
    {
        sched_run_until_idle(1000);
        std::vector<void *> v;
        // The swap leaves the global list empty for the next call.
        v.swap(g_toCm);
        heldCm_.insert(heldCm_.end(), v.begin(), v.end());
        return v;
    }
    // What the application got since the last call; freed at the next call.
    std::vector<void *> &app()
    {
        sched_run_until_idle(1000);
        // Everything returned by the previous call dies here, and the returned reference is to
        // heldApp_ itself. A reference kept from an earlier call therefore shows the new messages,
        // and pointers taken from it are dangling.
        for (void *p : heldApp_) {
            avrcpFreeUpstreamPrim(p);
            pfree(p);
        }
        // Clearing before the swap is what leaves g_toApp empty afterwards.
        heldApp_.clear();
        heldApp_.swap(g_toApp);
        return heldApp_;
    }
    void request(void *m) { sched_post_message(avrcpQueue, AVRCP_PRIM, m); }
    // Makes a zeroed message of the given type, so fields a test does not set are 0; for the
    // result fields that stands for success.
    template <typename T> T *up(PrimType t)
    {
        T *m = (T *)sched_zalloc(sizeof(T));
        m->type = t;
        return m;
    }
    // Posts as the connection manager would; the message belongs to the manager from then on.
    void give(void *m) { sched_post_message(avrcpQueue, CM_PRIM, m); }

    void sdsRegisterCfm(uint16_t result, uint32_t handle)
    {
        auto *m = up<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
        m->result = result;
        m->handle = handle;
        give(m);
    }
    // One helper for both ways a channel comes up, our connect and the accepted one, since they
    // share a struct and differ only in the type.
    void l2caCfm(PrimType t, uint8_t result, uint16_t cid, const BdAddr &addr)
    {
        auto *m = up<CmL2caConnectCfm>(t);
        m->result = result;
        m->cid = cid;
        m->localPsm = 23;
        m->mtu = 672;
        m->addr = addr;
        give(m);
    }
    // The payload is a second allocation next to the message, and both go to the manager.
    void dataInd(const Bytes &b, uint16_t cid = CID)
    {
        auto *m = up<CmL2caDataInd>(CM_L2CA_DATA_IND);
        m->cid = cid;
        m->length = (uint16_t)b.size();
        m->data = (uint8_t *)sched_alloc(b.size());
        memcpy(m->data, b.data(), b.size());
        give(m);
    }
    // Reports the last packet as sent. Until this arrives the manager holds back the next packet
    // of the connection.
    void dataCfm()
    {
        auto *m = up<CmL2caDataCfm>(CM_L2CA_DATA_CFM);
        m->cid = CID;
        give(m);
    }

    // A registered controller record and an armed accept.
    void registeredAndActive()
    {
        // The record has to come first: without one the activate would be answered with 20, as
        // NothingWorksBeforeARecord shows.
        request(avrcpBuildRegisterSdpRecordReq(a2dpAppQueue, 0x110E, 0x0103, 2, "dovra", "AVRCP"));
        std::vector<void *> r = cm();
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(type(r[0]), CM_SDS_REGISTER_REQ);
        sdsRegisterCfm(0, 0x10001);
        request(avrcpBuildActivateReq(a2dpAppQueue));
        r = cm();
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(type(r[0]), CM_L2CA_CONNECT_ABLE_REQ);
        // Called only once at the end, so both confirmations are in it, in the order of the
        // requests.
        std::vector<void *> &a = app();
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(((AvrcpRegisterSdpRecordCfm *)a[0])->result, 0);
        EXPECT_EQ(((AvrcpResultCfm *)a[1])->result, 0);
    }
    // Our connect to the phone at the limit of one connection: the accept is
    // withdrawn first.
    void connectWithdrawsTheAccept()
    {
        // A failed ASSERT in a helper leaves only the helper, which is why callers wrap this one
        // in ASSERT_NO_FATAL_FAILURE.
        registeredAndActive();
        request(avrcpBuildConnectReq(a2dpAppQueue, PHONE));
        std::vector<void *> r = cm();
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(type(r[0]), CM_L2CA_CANCEL_CONNECT_ABLE_REQ);
    }
    // The phone connected; the remote-record search asked for is returned.
    std::vector<void *> phoneConnects()
    {
        // The accept is answered with result 0, so the manager sees an incoming connection with
        // the CID and address given here.
        l2caCfm(CM_L2CA_CONNECT_ABLE_CFM, 0, CID, PHONE);
        return cm();
    }

    SchedInstance *inst_ = nullptr;
    // The two lists differ in lifetime: heldCm_ grows until TearDown, heldApp_ is emptied at each
    // app().
    std::vector<void *> heldCm_, heldApp_;
};

// Both requests are refused with 20 by the manager itself, without asking the connection manager.
// The connect answer still names the phone, so the application can match it to its request.
TEST_F(AvrcpManagerTest, NothingWorksBeforeARecord)
{
    request(avrcpBuildConnectReq(a2dpAppQueue, PHONE));
    request(avrcpBuildActivateReq(a2dpAppQueue));
    EXPECT_TRUE(cm().empty());
    std::vector<void *> &a = app();
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(type(a[0]), AVRCP_CONNECT_CFM);
    EXPECT_EQ(((AvrcpConnectCfm *)a[0])->result, 20);
    EXPECT_EQ(((AvrcpConnectCfm *)a[0])->addr.lap, PHONE.lap);
    ASSERT_EQ(type(a[1]), AVRCP_ACTIVATE_CFM);
    EXPECT_EQ(((AvrcpResultCfm *)a[1])->result, 20);
}

// One request and 100 repeats go out; only the failure of the last of these 101 is reported to the
// application.
TEST_F(AvrcpManagerTest, ControllerRecordRetriedAHundredTimesAtOnce)
{
    request(avrcpBuildRegisterSdpRecordReq(a2dpAppQueue, 0x110E, 0x0103, 2, "dovra", "AVRCP"));
    std::vector<void *> r = cm();
    ASSERT_EQ(r.size(), 1u);
    const CmSdsRegisterReq *reg = (const CmSdsRegisterReq *)r[0];
    const Bytes base = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0E, 0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19,
                        0x01, 0x00, 0x09, 0x00, 0x17, 0x35, 0x06, 0x19, 0x00, 0x17, 0x09, 0x01, 0x02, 0x09, 0x00, 0x09,
                        0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0E, 0x09, 0x01, 0x03, 0x09, 0x03, 0x11, 0x09, 0x00, 0x02};
    Bytes names = {0x09, 0x01, 0x02, 0x25, 5, 'd', 'o', 'v', 'r', 'a', 0x09, 0x01, 0x00, 0x25, 5, 'A', 'V', 'R', 'C', 'P'};
    // The names follow the fixed part, provider before service, each preceded by its length: 5 for
    // "dovra" and 5 for "AVRCP".
    Bytes want = base;
    want.insert(want.end(), names.begin(), names.end());
    EXPECT_EQ(Bytes(reg->record, reg->record + reg->length), want);
    // No timer is pending, so a retry comes straight from the failure and not after a delay.
    EXPECT_EQ(sched_pending_timers(), 0u);
    for (int i = 0; i < 100; i++) {
        // Each failure must lead to exactly one new request.
        sdsRegisterCfm(5, 0);
        r = cm();
        ASSERT_EQ(r.size(), 1u) << i;
        EXPECT_EQ(type(r[0]), CM_SDS_REGISTER_REQ);
        EXPECT_EQ(sched_pending_timers(), 0u);
    }
    // The application hears nothing while the manager is still trying.
    EXPECT_TRUE(app().empty());
    sdsRegisterCfm(5, 0);
    EXPECT_TRUE(cm().empty());
    std::vector<void *> &a = app();
    ASSERT_EQ(a.size(), 1u);
    // The result is the connection manager's own code, passed on unchanged.
    EXPECT_EQ(((AvrcpRegisterSdpRecordCfm *)a[0])->result, 5);
    EXPECT_EQ(((AvrcpRegisterSdpRecordCfm *)a[0])->serviceClass, 0x110E);
}

// Each row is refused before anything goes to the connection manager. The first four try an
// unknown class, an unaccepted version and a feature bit not accepted for each class, and give
// 0x1A; no features at all gives 5. As all rows share one manager, they also show that a refusal
// does not leave it busy.
TEST_F(AvrcpManagerTest, InvalidRecordParameters)
{
    const struct {
        uint16_t cls, version, features;
        uint8_t result;
    } rows[] = {
        {0x1108, 0x0103, 2, 0x1A}, {0x110E, 0x0104, 2, 0x1A}, {0x110E, 0x0103, 0x10, 0x1A},
        {0x110C, 0x0103, 0x40, 0x1A}, {0x110E, 0x0103, 0, 5},
    };
    for (const auto &r : rows) {
        request(avrcpBuildRegisterSdpRecordReq(a2dpAppQueue, r.cls, r.version, r.features, nullptr, nullptr));
        EXPECT_TRUE(cm().empty());
        std::vector<void *> &a = app();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(((AvrcpRegisterSdpRecordCfm *)a[0])->result, r.result) << r.cls << " " << r.features;
    }
}

// Follows an incoming connection through the reading of the remote records: search, one request
// per attribute, close, and then one indication with everything found.
TEST_F(AvrcpManagerTest, PhoneConnectsAndItsRecordsAreRead)
{
    registeredAndActive();
    std::vector<void *> r = phoneConnects();
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(type(r[0]), CM_L2CA_MODE_CHANGE_REQ);
    EXPECT_EQ(((CmL2caModeChangeReq *)r[0])->cid, CID);
    EXPECT_EQ(((CmL2caModeChangeReq *)r[0])->mode, 2);
    ASSERT_EQ(type(r[1]), CM_SDC_SEARCH_REQ);
    const CmSdcSearchReq *s = (const CmSdcSearchReq *)r[1];
    ASSERT_EQ(s->count, 2);
    // The search asks for the target class first and the controller class second, in one request.
    EXPECT_EQ(((uint32_t *)s->uuids)[0], 0x110Cu);
    EXPECT_EQ(((uint32_t *)s->uuids)[1], 0x110Eu);
    std::vector<void *> &a = app();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(type(a[0]), AVRCP_CONNECT_IND);
    // The MTU is the one given in l2caCfm, and the first connection gets id 0.
    EXPECT_EQ(((AvrcpConnectInd *)a[0])->mtu, 672);
    EXPECT_EQ(((AvrcpConnectInd *)a[0])->connectionId, 0);

    // Only the target class is reported with a record; there is no answer for 0x110E, so the
    // controller part has to stay empty.
    auto *h = up<CmSdcSearchInd>(CM_SDC_SEARCH_IND);
    h->uuid = 0x110C;
    h->count = 1;
    h->handles = (uint32_t *)sched_alloc(4);
    h->handles[0] = 0x10005;
    give(h);
    // This ends the search; only now does the manager start asking for attributes.
    give(up<CmSdcSearchCfm>(CM_SDC_SEARCH_CFM));
    // One answer for each attribute request, in the order the manager asks. The expected values
    // below come from these bytes: the first answer ends in 0x01 0x04 and becomes avctpVersion
    // 0x0104, the second in 0x01 0x06 and becomes avrcpVersion 0x0106.
    const Bytes answers[] = {
        {0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x17, 0x35, 0x06, 0x19, 0x00, 0x17,
         0x09, 0x01, 0x04},
        {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0E, 0x09, 0x01, 0x06},
        {0x09, 0x03, 0x11, 0x09, 0x00, 0x01},
        {0x09, 0x01, 0x02, 0x25, 0x05, 'M', 'a', 'k', 'e', 'r'},
        {0x09, 0x01, 0x00, 0x25, 0x06, 'T', 'a', 'r', 'g', 'e', 't'},
    };
    // The next request is sent only after the previous answer, so requests and answers have to
    // alternate.
    for (const Bytes &b : answers) {
        r = cm();
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(type(r[0]), CM_SDC_ATTR_REQ);
        auto *m = up<CmSdcRfcSearchInd>(CM_SDC_RFC_SEARCH_IND);
        m->data = (uint8_t *)sched_alloc(b.size());
        memcpy(m->data, b.data(), b.size());
        m->length = (uint16_t)b.size();
        give(m);
    }
    r = cm();
    ASSERT_EQ(r.size(), 1u);
    // After the fifth answer nothing is left to ask and the search connection is closed.
    EXPECT_EQ(type(r[0]), CM_SDC_CLOSE_REQ);
    give(up<CmSdcCloseInd>(CM_SDC_CLOSE_IND));
    EXPECT_TRUE(cm().empty());
    // This is the same vector as a above, and the connect indication it held is freed by now.
    std::vector<void *> &b = app();
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(type(b[0]), AVRCP_REMOTE_SERVICE_IND);
    const AvrcpRemoteServiceInd *ind = (const AvrcpRemoteServiceInd *)b[0];
    EXPECT_EQ(ind->addr.lap, PHONE.lap);
    // A service class of 0 marks a side for which no record was found.
    EXPECT_EQ(ind->controller.serviceClass, 0);
    EXPECT_EQ(ind->target.serviceClass, 0x110C);
    EXPECT_EQ(ind->target.avctpVersion, 0x0104);
    EXPECT_EQ(ind->target.avrcpVersion, 0x0106);
    EXPECT_EQ(ind->target.features, 1);
    EXPECT_STREQ(ind->target.providerName, "Maker");
    EXPECT_STREQ(ind->target.serviceName, "Target");
}

// A press with release is two packets, and the second waits for the confirmation of the first.
// Releasing sets bit 0x80 of the operation, so 0x44 becomes 0xC4.
TEST_F(AvrcpManagerTest, PassThroughPressAndReleaseOnePacketAtATime)
{
    registeredAndActive();
    phoneConnects();
    app();
    avrcpSendPassThrough(a2dpAppQueue, 0, 3, 0x44, AVRCP_PASS_PRESS_RELEASE);
    std::vector<void *> r = cm();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(type(r[0]), CM_L2CA_DATA_REQ);
    EXPECT_EQ(((CmL2caDataReq *)r[0])->cid, CID);
    // Label 3 from the call ends up in the upper half of the first byte, giving 0x30.
    EXPECT_EQ(dataOf(r[0]), (Bytes{0x30, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x44, 0x00}));
    dataCfm();
    r = cm();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(dataOf(r[0]), (Bytes{0x30, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0xC4, 0x00}));
    dataCfm();
    EXPECT_TRUE(cm().empty());

    // Four frames in one run: an answer with label 3, a command with label 4, and two that are too
    // short. The third ends before its opcode, the fourth inside the company id, so neither has an
    // upstream type.
    dataInd({0x32, 0x11, 0x0E, 0x09, 0x48, 0x7C, 0x44, 0x00});
    dataInd({0x40, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x44, 0x00});
    dataInd({0x40, 0x11, 0x0E, 0x00, 0x48});
    dataInd({0x40, 0x11, 0x0E, 0x00, 0x48, 0x00, 0x00, 0x19});
    std::vector<void *> &a = app();
    ASSERT_EQ(a.size(), 2u) << "the short frames are dropped";
    EXPECT_EQ(type(a[0]), AVRCP_PASS_THROUGH_CFM);
    EXPECT_EQ(((AvrcpAvcInd *)a[0])->ctype, 9);
    EXPECT_EQ(type(a[1]), AVRCP_PASS_THROUGH_IND);
    EXPECT_EQ(((AvrcpAvcInd *)a[1])->label, 4);
}

// Both sides connect at once, and the phone's channel wins because it is the first one up.
TEST_F(AvrcpManagerTest, PhoneConnectingWhileOurConnectRunsLeavesOneConnection)
{
    ASSERT_NO_FATAL_FAILURE(connectWithdrawsTheAccept());
    // Only this confirmation lets our own connect go out; the manager waits for the accept to be
    // withdrawn first.
    auto *c = up<CmL2caCancelConnectAbleCfm>(CM_L2CA_CANCEL_CONNECT_ABLE_CFM);
    give(c);
    std::vector<void *> r = cm();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(type(r[0]), CM_L2CA_CONNECT_REQ);
    // The phone's own channel comes in before ours.
    r = phoneConnects();
    // At least two, because further requests may follow; only the first two are checked. Our
    // attempt is cancelled before the new channel is put to use.
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(type(r[0]), CM_L2CA_CANCEL_CONNECT_REQ);
    EXPECT_EQ(type(r[1]), CM_L2CA_MODE_CHANGE_REQ);
    // Only the incoming connection has been reported so far; our own request has no answer yet.
    std::vector<void *> &a = app();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(type(a[0]), AVRCP_CONNECT_IND);
    // Our attempt completes all the same: its channel is released.
    l2caCfm(CM_L2CA_CONNECT_CFM, 0, 0x0042, PHONE);
    r = cm();
    ASSERT_EQ(r.size(), 1u);
    // Cancelling came too late for this channel, so it has to be released by its own CID, 0x0042,
    // while the phone's 0x0041 stays up.
    ASSERT_EQ(type(r[0]), CM_L2CA_RELEASE_REQ);
    EXPECT_EQ(((CmL2caChannelReq *)r[0])->cid, 0x0042);
    // Shows that connection 0 still sends on the phone's channel and was not moved to the late
    // one.
    avrcpSendPassThrough(a2dpAppQueue, 0, 0, 0x46, AVRCP_PASS_PRESS);
    r = cm();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(((CmL2caDataReq *)r[0])->cid, CID);
    // With the single connection in use, a connect to another device is refused with 8 and nothing
    // is asked of the connection manager.
    request(avrcpBuildConnectReq(a2dpAppQueue, OTHER));
    EXPECT_TRUE(cm().empty());
    std::vector<void *> &b = app();
    // Two messages have come since the last call; the refusal is the later one.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(((AvrcpConnectCfm *)b.back())->result, 8);
}

// The counterpart of the test above, with the phone arriving one step earlier, while our connect
// is still held back.
TEST_F(AvrcpManagerTest, PhoneConnectingBeforeOurConnectWentOutStillAnswersOurs)
{
    ASSERT_NO_FATAL_FAILURE(connectWithdrawsTheAccept());
    // The phone's channel comes before the withdrawal of the accept is
    // confirmed: our connect never went out, so there is none to cancel.
    for (void *p : phoneConnects())
        EXPECT_NE(type(p), CM_L2CA_CANCEL_CONNECT_REQ);
    std::vector<void *> &a = app();
    // The indication comes first, then the answer to our request, so by the time the application
    // reads "already connected" it knows the connection.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(type(a[0]), AVRCP_CONNECT_IND);
    ASSERT_EQ(type(a[1]), AVRCP_CONNECT_CFM);
    EXPECT_EQ(((AvrcpConnectCfm *)a[1])->result, AVRCP_RESULT_ALREADY_CONNECTED);
    // The withdrawal's confirm starts no connect of ours afterwards.
    auto *c = up<CmL2caCancelConnectAbleCfm>(CM_L2CA_CANCEL_CONNECT_ABLE_CFM);
    // The late confirmation must find no connect waiting; otherwise a second channel to the phone
    // would be opened.
    give(c);
    // Other requests are allowed here; only a connect would be wrong.
    for (void *p : cm())
        EXPECT_NE(type(p), CM_L2CA_CONNECT_REQ);
    EXPECT_TRUE(app().empty());
}

// The manager asks for each next fragment by itself and also passes every fragment up, and
// decoding gives a record only with the last one.
TEST_F(AvrcpManagerTest, LongResponseFragmentsAreAskedForAndJoin)
{
    registeredAndActive();
    phoneConnects();
    app();
    std::string title;
    // Builds "xé" over and over, three bytes each time, since "é" takes two bytes in UTF-8; 400
    // rounds give exactly 1200. With the title starting at parameter byte 9, the second cut, at
    // byte 1004, falls after title byte 995 and so inside an "é", which must come out whole.
    while (title.size() < 1200)
        title += title.size() % 3 ? "é" : "x";
    title.resize(1200);
    Bytes params = elementAttributes(title);
    std::vector<void *> got;
    for (size_t at = 0; at < params.size(); at += 502) {
        size_t n = std::min<size_t>(502, params.size() - at);
        // The parameters are 9 + 1200 + 8 + 4 = 1221 bytes, sent as 502, 502 and 217 with the
        // types 1, 2 and 3.
        uint8_t ptype = at == 0 ? 1 : at + n == params.size() ? 3 : 2;
        // Each fragment states only its own parameter length n, and all carry label 7 and the PDU
        // id 0x20.
        Bytes f = {0x72, 0x11, 0x0E, 0x0C, 0x48, 0x00, 0x00, 0x19, 0x58, 0x20, ptype, (uint8_t)(n >> 8), (uint8_t)n};
        f.insert(f.end(), params.begin() + at, params.begin() + at + n);
        dataInd(f);
        std::vector<void *> r = cm();
        if (ptype != 3) {
            ASSERT_EQ(r.size(), 1u) << "asks for the fragment after " << at;
            // The request for more reuses label 7 as a command, 0x70. It is PDU 0x40 with one
            // parameter, 0x20, the id of the PDU to be continued.
            EXPECT_EQ(dataOf(r[0]),
                      (Bytes{0x70, 0x11, 0x0E, 0x00, 0x48, 0x00, 0x00, 0x19, 0x58, 0x40, 0x00, 0x00, 0x01, 0x20}));
            // Without this confirmation the next request would be held back.
            dataCfm();
        } else {
            EXPECT_TRUE(r.empty());
        }
        std::vector<void *> &a = app();
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(type(a[0]), AVRCP_METADATA_CFM);
        const AvrcpAvcInd *m = (const AvrcpAvcInd *)a[0];
        // Starts at 0 so that finding 0x20 below shows the decoder setting it even when it returns
        // no record.
        uint8_t pduId = 0;
        AvrcpMetadataRecord *rec = avrcpMetadataDecode(m->frame, m->length, m->ctype, 0, &pduId, nullptr);
        EXPECT_EQ(pduId, 0x20);
        if (ptype == 3) {
            ASSERT_NE(rec, nullptr);
            ASSERT_EQ(rec->count, 2);
            EXPECT_EQ(std::string(rec->texts[0].text), title);
        } else {
            EXPECT_EQ(rec, nullptr);
        }
        // rec is null for the first two fragments and is passed here all the same.
        avrcpMetadataRecordFree(rec);
    }
}

// Covers the way back after the application itself disconnects.
TEST_F(AvrcpManagerTest, OwnReleaseGivesReasonSixteenAndTheAcceptComesBack)
{
    registeredAndActive();
    phoneConnects();
    app();
    request(avrcpBuildDisconnectReq(0));
    std::vector<void *> r = cm();
    // The search started when the phone connected was never answered, so it has to be cancelled
    // along with the release.
    ASSERT_EQ(r.size(), 2u) << "the release and the search cancel";
    ASSERT_EQ(type(r[0]), CM_L2CA_RELEASE_REQ);
    EXPECT_EQ(((CmL2caChannelReq *)r[0])->cid, CID);
    auto *d = up<CmL2caDisconnectInd>(CM_L2CA_DISCONNECT_IND);
    d->cid = CID;
    // The reason reported from below is 0x13, yet the application must get 16, because the release
    // was its own.
    d->result = 0x13;
    give(d);
    r = cm();
    ASSERT_EQ(r.size(), 1u);
    // The connection that used up the limit is gone, so the manager arms the accept again without
    // being asked.
    EXPECT_EQ(type(r[0]), CM_L2CA_CONNECT_ABLE_REQ);
    std::vector<void *> &a = app();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(type(a[0]), AVRCP_DISCONNECT_IND);
    EXPECT_EQ(((AvrcpDisconnectInd *)a[0])->reason, 16);
}

// A connect that is only saved can be cancelled inside the manager, before it causes any traffic.
TEST_F(AvrcpManagerTest, SavedConnectCancelledWhileBusy)
{
    registeredAndActive();
    request(avrcpBuildConnectReq(a2dpAppQueue, PHONE));
    // Takes out the withdrawal request, which is deliberately left unanswered to keep the manager
    // busy.
    cm();
    // The manager waits on the accept withdrawal: a second connect is saved.
    request(avrcpBuildConnectReq(a2dpAppQueue, OTHER));
    request(avrcpBuildConnectCancelReq(a2dpAppQueue, OTHER));
    // The second connect never left the manager, so its cancel has nothing to undo at the
    // connection manager.
    EXPECT_TRUE(cm().empty());
    std::vector<void *> &a = app();
    // Only the cancelled request is answered; the first connect, to the phone, is still waiting.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(((AvrcpConnectCfm *)a[0])->result, 60);
    // No connection was ever made for this request, so the answer carries 255 in place of a usable
    // id such as 0.
    EXPECT_EQ(((AvrcpConnectCfm *)a[0])->connectionId, 255);
}

} // namespace
