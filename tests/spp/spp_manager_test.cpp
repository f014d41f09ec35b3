// The SPP manager's four instances on the scheduler, with every other task
// a recorder: what they ask of the connection manager and what the
// application hears, through activation, incoming and outgoing connections,
// data, cancels and endings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/spp_inst.h"
#include "profiles/spp_records.h"
#include "stack/common/msg_block.h"
#include "tests/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A posted message with its receiver and class. Messages for all recorded queues share one list,
// which keeps the order in which the recorders took them. The class is needed later, because
// freeSent() picks the way of freeing by it.
struct Sent {
    QueueId to;
    MsgClass cls;
    void *payload;
};
std::vector<Sent> g_sent;

// Nothing is freed here. run() moves the entries to held_, and TearDown frees them.
void recorder(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload))
        g_sent.push_back({self, cls, payload});
}

void registerAll(uint16_t inst)
{
    // Rows whose init is sppTaskInit keep their real callbacks, so the SPP instances run as they
    // are. The other tasks, the connection manager and the application among them, get the
    // recorder and no init or deinit.
    for (const DovraTask &t : dovra_task_table) {
        bool spp = t.init == sppTaskInit;
        sched_register_task(t.queue, spp ? t.deinit : nullptr, spp ? t.init : nullptr, spp ? t.handler : recorder,
                            inst);
    }
}

// The time that testClock() hands to the scheduler. It moves when run() adds 10, so tests do not
// depend on real time.
uint32_t g_now;
uint32_t testClock()
{
    return g_now;
}

const BdAddr PHONE = {0x112233, 0x44, 0x5566};
const BdAddr OTHER = {0x010203, 0x04, 0x0506};
constexpr uint8_t CH = 4;
constexpr uint8_t LINK = 2;
constexpr uint32_t RECORD = 0x00010005;

// The memory is zeroed, so a test sets just the fields it cares about. A confirm whose result is
// left alone therefore means success. Once posted, the message belongs to the instance that
// receives it.
template <typename T> T *up(PrimType t)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = t;
    return m;
}

Bytes hex(const std::string &s)
{
    Bytes b;
    // Takes two digits at a time; a last single digit would be dropped. "DEADBEEF" gives four
    // bytes.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    return b;
}

uint8_t *dup(const Bytes &b)
{
    // Asks for at least one byte, so an empty vector still gives a block of its own. The block is
    // meant to be hung into a message and goes with it.
    uint8_t *p = (uint8_t *)sched_alloc(b.size() ? b.size() : 1);
    memcpy(p, b.data(), b.size());
    return p;
}

class SppManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_sent.clear();
        g_now = 1000;
        // The clock and the task table are in place before init_sched, since the instances start
        // up with them.
        sched_set_clock(testClock);
        sched_set_task_table(registerAll);
        inst_ = init_sched(0);
        ASSERT_NE(inst_, nullptr);
        app_ = sppAppQueue;
        // Every instance asks for a channel for the serial port class.
        std::vector<Sent> s = run();
        // Four instances must ask once each, and each request carries the single class 0x1101.
        int registers = 0;
        for (const Sent &m : s)
            if (m.to == cmQueue && type(m) == CM_REGISTER_REQ) {
                auto *r = (CmRegisterReq *)m.payload;
                EXPECT_EQ(r->count, 1);
                EXPECT_EQ(r->uuids[0], 0x1101u);
                registers++;
            }
        ASSERT_EQ(registers, 4);
        // Instance i is given channel 4 + i, so the four have channels 4 to 7. The helpers below
        // work out the same number when they build messages for an instance.
        for (int i = 0; i < 4; i++) {
            auto *c = up<CmRegisterCfm>(CM_REGISTER_CFM);
            c->serverChannel = (uint8_t)(CH + i);
            cm(i, c);
        }
        run();
    }
    void TearDown() override
    {
        // A last run brings messages that are still queued into held_, so that the loop below
        // frees them too.
        run();
        sched_deinit_tasks(inst_);
        sched_free(inst_);
        for (const Sent &m : held_)
            freeSent(m);
        // The clock is set for the scheduler as a whole, so it is put back for whatever runs after
        // this test.
        sched_set_clock(nullptr);
    }
    static void freeSent(const Sent &m)
    {
        // Messages to the connection manager are freed whole by cmFreeDownPrim. For SPP messages
        // sppFreePrim first lets go of what they point to, which has to happen while the message
        // can still be read, and pfree then frees the message.
        if (m.cls == CM_PRIM) {
            cmFreeDownPrim(m.payload);
        } else {
            if (m.cls == SPP_PRIM)
                sppFreePrim(m.payload);
            pfree(m.payload);
        }
    }
    // Reads the type from the start of the payload, where the messages of both classes keep it.
    static PrimType type(const Sent &m) { return *(PrimType *)m.payload; }

    // What the instances posted since the last call; freed at the end.
    std::vector<Sent> run()
    {
        // Time stands still while the messages are handled and moves on between runs.
        g_now += 10;
        sched_run_until_idle(10000);
        std::vector<Sent> v;
        v.swap(g_sent);
        // The payloads stay valid until TearDown, so a test may still look at a message from an
        // earlier run.
        held_.insert(held_.end(), v.begin(), v.end());
        return v;
    }
    // The types posted to one queue, in order.
    static std::vector<PrimType> types(const std::vector<Sent> &s, QueueId q)
    {
        // Tests compare the whole returned vector, which also proves that nothing else was posted
        // to that queue in that run.
        std::vector<PrimType> t;
        for (const Sent &m : s)
            if (m.to == q)
                t.push_back(type(m));
        return t;
    }
    // Gives the first match, or null. The cast is not checked, so T must be the structure that
    // belongs to t.
    template <typename T> static T *find(const std::vector<Sent> &s, QueueId q, PrimType t)
    {
        for (const Sent &m : s)
            if (m.to == q && type(m) == t)
                return (T *)m.payload;
        return nullptr;
    }
    // Relies on the four SPP queues having consecutive numbers, starting with sppQueue.
    static QueueId queueOf(int i) { return (QueueId)(sppQueue + i); }
    // Posting does not run the instance; that happens in the next run(). A test can thus queue
    // several messages and have them handled in that order.
    void cm(int i, void *m) { sched_post_message(queueOf(i), CM_PRIM, m); }
    void req(int i, void *m) { sched_post_message(queueOf(i), SPP_PRIM, m); }

    // Activates instance i with a built-in name: the record, its confirm,
    // and the accept armed.
    void activate(int i, const char *name)
    {
        req(i, sppBuildActivateReq(app_, 0, 0, name));
        auto s = run();
        ASSERT_NE(find<CmSdsRegisterReq>(s, cmQueue, CM_SDS_REGISTER_REQ), nullptr);
        auto *c = up<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
        // A handle of its own for each instance, which acceptConnection() later looks for in the
        // request to remove the record.
        c->handle = RECORD + i;
        cm(i, c);
        s = run();
        // The application's confirm and the request to accept connections both follow the record's
        // confirm; the first run above brought just the registration.
        ASSERT_NE(find<SppActivateCfm>(s, app_, SPP_ACTIVATE_CFM), nullptr);
        ASSERT_NE(find<CmConnectAbleReq>(s, cmQueue, CM_CONNECT_ABLE_REQ), nullptr);
    }
    // The end of an armed accept. Result 0 means that a peer has connected, by default PHONE.
    void connectAbleCfm(int i, uint8_t result, const BdAddr &addr = PHONE)
    {
        auto *c = up<CmConnectAbleCfm>(CM_CONNECT_ABLE_CFM);
        c->addr = addr;
        c->result = result;
        c->linkId = LINK;
        c->serverChannel = (uint8_t)(CH + i);
        c->maxFrameSize = 127;
        cm(i, c);
    }
    void unregisterCfm(int i, uint16_t result = 0)
    {
        auto *c = up<CmSdsUnregisterCfm>(CM_SDS_UNREGISTER_CFM);
        c->handle = RECORD + i;
        c->result = result;
        cm(i, c);
    }
    // An accepted connection on instance i with its record removed.
    void acceptConnection(int i)
    {
        // The record is taken down as soon as the connection stands, without the application
        // asking. The confirm and the last run() finish that removal, so a test that starts from
        // here sees just its own messages.
        activate(i, "iphone");
        connectAbleCfm(i, 0);
        auto s = run();
        auto *ind = find<SppConnectInd>(s, app_, SPP_CONNECT_IND);
        ASSERT_NE(ind, nullptr);
        EXPECT_EQ(ind->result, 0);
        EXPECT_TRUE(bdAddrSame(&ind->addr, &PHONE));
        EXPECT_EQ(ind->maxFrameSize, 127);
        auto *un = find<CmSdsUnregisterReq>(s, cmQueue, CM_SDS_UNREGISTER_REQ);
        ASSERT_NE(un, nullptr);
        EXPECT_EQ(un->handle, RECORD + i);
        unregisterCfm(i);
        run();
    }
    void disconnectInd(int i, uint8_t reason)
    {
        auto *d = up<CmDisconnectInd>(CM_DISCONNECT_IND);
        d->linkId = LINK;
        // Link and channel are those of the accepted connection, so the instance can tell that the
        // message is about its own.
        d->serverChannel = (uint8_t)(CH + i);
        d->result = reason;
        cm(i, d);
    }
    void dataInd(int i, const Bytes &b)
    {
        auto *d = up<CmDataInd>(CM_DATA_IND);
        d->linkId = LINK;
        d->serverChannel = (uint8_t)(CH + i);
        d->length = (uint16_t)b.size();
        // Two links, as the RFCOMM side may hand them up.
        size_t half = b.size() / 2;
        MsgBlock *a = msgBlockNew((uint16_t)half);
        memcpy(msgBlockData(a), b.data(), half);
        // The second block takes the odd byte: 3 bytes are split into 1 and 2. After the append
        // the chain hangs on the first block, and the message carries that one pointer.
        MsgBlock *c = msgBlockNew((uint16_t)(b.size() - half));
        memcpy(msgBlockData(c), b.data() + half, b.size() - half);
        msgBlockAppend(&a, c);
        d->data = a;
        cm(i, d);
    }
    SppConnectReq *serialConnect(const BdAddr &addr = PHONE)
    {
        // With no UUID given, the request stands for the serial port class and leads to the search
        // for 0x1101.
        return sppBuildConnectReq(app_, addr, 0, 0, nullptr, nullptr, 0x0830);
    }
    void searchInd(int i, std::vector<uint32_t> hs)
    {
        auto *m = up<CmSdcSearchInd>(CM_SDC_SEARCH_IND);
        m->uuid = 0x1101;
        m->count = (uint16_t)hs.size();
        m->handles = (uint32_t *)sched_alloc(4 * hs.size());
        memcpy(m->handles, hs.data(), 4 * hs.size());
        // The tag is the instance's server channel, the same value that the instance puts into its
        // search request.
        m->tag = (uint8_t)(CH + i);
        m->addr = PHONE;
        cm(i, m);
    }
    void searchCfm(int i) { cm(i, up<CmSdcSearchCfm>(CM_SDC_SEARCH_CFM)); }
    void nameAnswer(int i, const Bytes &attrs, uint8_t result = 0)
    {
        // An empty attribute list keeps data null and length 0. Together with a result other than
        // 0 it plays a name that could not be read.
        auto *m = up<CmSdcRfcSearchInd>(CM_SDC_RFC_SEARCH_IND);
        if (!attrs.empty()) {
            m->data = dup(attrs);
            m->length = (uint16_t)attrs.size();
        }
        m->result = result;
        cm(i, m);
    }
    void closeInd(int i, uint8_t result = CM_SDC_CLOSE_DONE)
    {
        auto *m = up<CmSdcCloseInd>(CM_SDC_CLOSE_IND);
        m->result = result;
        cm(i, m);
    }
    // The first connect indication the application got, or -1.
    static int connectResult(const std::vector<Sent> &s, QueueId app)
    {
        // The result is returned as an int so that -1 cannot be mistaken for one of the result
        // codes.
        auto *c = find<SppConnectInd>(s, app, SPP_CONNECT_IND);
        return c ? c->result : -1;
    }
    // A serial connect on instance 0 up to the name reads of two records.
    void serialConnectToNames()
    {
        req(0, serialConnect());
        auto s = run();
        auto *sr = find<CmSdcRfcSearchReq>(s, cmQueue, CM_SDC_RFC_SEARCH_REQ);
        ASSERT_NE(sr, nullptr);
        EXPECT_EQ(sr->count, 1);
        EXPECT_EQ(((uint32_t *)sr->uuids)[0], 0x1101u);
        EXPECT_EQ(sr->tag, CH);
        EXPECT_TRUE(bdAddrSame(&sr->addr, &PHONE));
        // Two records are found, and the end of the search starts the name reads. They go one
        // record at a time, so the request for 0x10002 waits for the answer about 0x10001.
        searchInd(0, {0x10001, 0x10002});
        searchCfm(0);
        s = run();
        auto *a = find<CmSdcAttrReq>(s, cmQueue, CM_SDC_ATTR_REQ);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->handle, 0x10001u);
        EXPECT_EQ(a->attribute, 0x0100);
        EXPECT_EQ(a->maxBytes, 40);
    }

    SchedInstance *inst_ = nullptr;
    QueueId app_ = 0;
    std::vector<Sent> held_;
};

// ServiceName "COM1" as an attribute list.
const Bytes kNameCom1 = hex("0901002504434F4D31");

TEST_F(SppManagerTest, ActivationRegistersTheRecordAndArmsTheAccept)
{
    req(0, sppBuildActivateReq(app_, 0, 0, "iphone"));
    auto s = run();
    auto *r = find<CmSdsRegisterReq>(s, cmQueue, CM_SDS_REGISTER_REQ);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->length, SPP_RECORD_BASE_LENGTH);
    // The instance writes its own server channel into the record at this offset before registering
    // it.
    EXPECT_EQ(r->record[SPP_RECORD_CHANNEL_OFFSET], CH);
    EXPECT_EQ(r->queueId, queueOf(0));
    auto *c = up<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
    c->handle = RECORD;
    cm(0, c);
    s = run();
    // The application gets its confirm after the record is registered, and nothing else.
    EXPECT_EQ(types(s, app_), std::vector<PrimType>{SPP_ACTIVATE_CFM});
    auto *able = find<CmConnectAbleReq>(s, cmQueue, CM_CONNECT_ABLE_REQ);
    ASSERT_NE(able, nullptr);
    EXPECT_EQ(able->serverChannel, CH);
    EXPECT_EQ(able->maxFrameSize, 1012);
    EXPECT_EQ(able->serviceUuid, 0x1101);
    EXPECT_EQ(able->security, 0x0107);
    EXPECT_EQ(able->queueId, queueOf(0));
}

TEST_F(SppManagerTest, RegistrationIsRetriedTenTimesThenRefused)
{
    req(1, sppBuildActivateReq(app_, 0, 0, "android"));
    run();
    int registers = 0;
    std::vector<Sent> s;
    // The first failure answers the original request. The first ten failures each bring a new
    // registration and the eleventh brings none. The request from the run above is not counted,
    // which is why 10 is expected below.
    for (int i = 0; i < 11; i++) {
        auto *c = up<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
        c->result = CM_SDS_REGISTER_FAILED;
        cm(1, c);
        s = run();
        registers += find<CmSdsRegisterReq>(s, cmQueue, CM_SDS_REGISTER_REQ) != nullptr;
    }
    EXPECT_EQ(registers, 10);
    // Here s holds the messages of the last round, in which the instance gives up. The refusal
    // reaches the application as a connect indication.
    EXPECT_EQ(connectResult(s, app_), SPP_RESULT_RECORD_NOT_REGISTERED);
}

TEST_F(SppManagerTest, IncomingConnectionCarriesDataBothWaysAndDropsTheRecordForGood)
{
    acceptConnection(0);
    Bytes in = hex("00010203FEFF8081");
    dataInd(0, in);
    auto s = run();
    auto *d = find<SppDataInd>(s, app_, SPP_DATA_IND);
    ASSERT_NE(d, nullptr);
    // The bytes arrive as two linked blocks and must reach the application as one run in the same
    // order.
    EXPECT_EQ(Bytes(d->data, d->data + d->length), in);

    Bytes out = hex("DEADBEEF");
    // The pointer is kept so that the test can compare it with the one in the outgoing request.
    uint8_t *p = dup(out);
    req(0, sppBuildDataReq((uint16_t)out.size(), p));
    cm(0, up<CmDataCfm>(CM_DATA_CFM));
    s = run();
    auto *dr = find<CmDataReq>(s, cmQueue, CM_DATA_REQ);
    ASSERT_NE(dr, nullptr);
    EXPECT_EQ(dr->data, p); // handed on, not copied
    EXPECT_EQ(dr->linkId, LINK);
    EXPECT_EQ(dr->serverChannel, CH);
    EXPECT_NE(find<SppDataCfm>(s, app_, SPP_DATA_CFM), nullptr);

    // The application's response to received data is what sends the acknowledgement to the
    // connection manager.
    req(0, sppBuildDataRes());
    s = run();
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_DATA_RES});

    // The link is lost: the reason goes up and the accept comes back
    // without a record.
    disconnectInd(0, 0x13);
    s = run();
    auto *di = find<SppDisconnectInd>(s, app_, SPP_DISCONNECT_IND);
    ASSERT_NE(di, nullptr);
    EXPECT_EQ(di->reason, 0x13);
    EXPECT_TRUE(bdAddrSame(&di->addr, &PHONE));
    req(0, sppBuildActivateReq(app_, 0, 0, "iphone"));
    s = run();
    EXPECT_EQ(types(s, app_), std::vector<PrimType>{SPP_ACTIVATE_CFM});
    // The comparison of the whole list shows that no registration goes out: the record went with
    // the first connection, and this activation just arms the accept again.
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_CONNECT_ABLE_REQ});
}

// A deactivation removes the record, or finds it gone with a connection: the
// next activation registers it again (the application re-registers its
// service after every connection). Without one the record stays gone.
TEST_F(SppManagerTest, ActivationAfterADeactivationRegistersTheRecordAgain)
{
    activate(0, "iphone");
    req(0, sppBuildDeactivateReq(app_));
    run();
    // The deactivation goes in steps: the accept is cancelled, its confirm leads to the removal of
    // the record, and the confirm of that one lets the application have its answer.
    cm(0, up<CmResultCfm>(CM_CANCEL_CONNECT_ABLE_CFM));
    auto s = run();
    ASSERT_NE(find<CmSdsUnregisterReq>(s, cmQueue, CM_SDS_UNREGISTER_REQ), nullptr);
    unregisterCfm(0);
    s = run();
    ASSERT_EQ(find<SppDeactivateCfm>(s, app_, SPP_DEACTIVATE_CFM)->result, 0);
    activate(0, "iphone");

    acceptConnection(1);
    disconnectInd(1, 0x13);
    run();
    req(1, sppBuildDeactivateReq(app_));
    // The connection is over and its record is gone already, so the answer comes without any
    // confirm from the connection manager.
    s = run();
    ASSERT_EQ(find<SppDeactivateCfm>(s, app_, SPP_DEACTIVATE_CFM)->result, 0);
    // The check is inside activate(), which fails unless a registration request goes out. Compare
    // the test above, where no deactivation came in between and none is sent.
    activate(1, "android");
}

TEST_F(SppManagerTest, DataOutsideAConnectionIsAcknowledgedAndLogged)
{
    LogCapture log;
    // Instance 2 has not been activated, so there is no connection the data could belong to. The
    // log line must show the payload joined from both blocks.
    dataInd(2, Bytes{'a', 'b', 'c'});
    auto s = run();
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_DATA_RES});
    EXPECT_TRUE(types(s, app_).empty());
    EXPECT_TRUE(log.has("SppNotConnectedCmDataIndHandler payload(abc) payloadlength(3)"));
    // Data the application sends there is dropped.
    req(2, sppBuildDataReq(3, dup(Bytes{1, 2, 3})));
    s = run();
    EXPECT_TRUE(types(s, cmQueue).empty());
}

TEST_F(SppManagerTest, SerialConnectOffersTheNamesAndConnectsTheChosenRecord)
{
    serialConnectToNames();
    nameAnswer(0, kNameCom1);
    auto s = run();
    auto *a = find<CmSdcAttrReq>(s, cmQueue, CM_SDC_ATTR_REQ);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->handle, 0x10002u);
    // The failed read does not end the connect. The record stays in the list offered to the
    // application, with an empty name.
    nameAnswer(0, {}, 22);
    s = run();
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_SDC_CLOSE_REQ});
    // The names are held back until the search is closed, so the previous run showed just the
    // close request.
    closeInd(0);
    s = run();
    auto *n = find<SppServiceNameInd>(s, app_, SPP_SERVICE_NAME_IND);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->count, 2);
    EXPECT_STREQ(n->entries[0].name, "COM1");
    EXPECT_EQ(n->entries[0].handle, 0x10001u);
    EXPECT_STREQ(n->entries[1].name, "");
    EXPECT_EQ(n->entries[1].handle, 0x10002u);

    // The application picks the second record by its handle; the 1 accepts, where the 0 in the
    // next test declines.
    req(0, sppBuildServiceNameRes(0x10002, 1));
    s = run();
    // The order matters to this check: the connect is requested first and the search's link is
    // released after it.
    EXPECT_EQ(types(s, cmQueue), (std::vector<PrimType>{CM_CONNECT_REQ, CM_SDC_RELEASE_REQ}));
    auto *c = find<CmConnectReq>(s, cmQueue, CM_CONNECT_REQ);
    EXPECT_EQ(c->serviceHandle, 0x10002u);
    EXPECT_EQ(c->maxFrameSize, 1012);
    EXPECT_EQ(c->security, 0x0830);
    // serialConnect() passes no port parameters, and the request must say so.
    EXPECT_EQ(c->portParamsGiven, 0);
    auto *cfm = up<CmConnectCfm>(CM_CONNECT_CFM);
    cfm->addr = PHONE;
    cfm->linkId = LINK;
    cfm->maxFrameSize = 330;
    cm(0, cfm);
    s = run();
    auto *ind = find<SppConnectInd>(s, app_, SPP_CONNECT_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->result, 0);
    // The frame size is the one from the confirm, not the 1012 that was asked for.
    EXPECT_EQ(ind->maxFrameSize, 330);
    // Connected: data goes out on the new link.
    req(0, sppBuildDataReq(1, dup(Bytes{7})));
    s = run();
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_DATA_REQ});
}

TEST_F(SppManagerTest, DecliningEveryNameEndsTheConnect)
{
    LogCapture log;
    serialConnectToNames();
    nameAnswer(0, kNameCom1);
    nameAnswer(0, kNameCom1);
    closeInd(0);
    run();
    req(0, sppBuildServiceNameRes(0, 0));
    auto s = run();
    EXPECT_EQ(connectResult(s, app_), SPP_RESULT_SEARCH_FAILED);
    // Declining still releases the search's link, but no connect request goes out.
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_SDC_RELEASE_REQ});
    EXPECT_TRUE(log.has("SppIdleStateSppServiceNameResHandler #2302 SDC_SEARCH_FAILED"));
}

TEST_F(SppManagerTest, ASecondConnectMeanwhileIsRefusedAndTheFirstGoesOn)
{
    serialConnectToNames();
    req(0, sppBuildConnectReq(app_, OTHER, 0, 0, nullptr, nullptr, 0));
    auto s = run();
    auto *busy = find<SppConnectInd>(s, app_, SPP_CONNECT_IND);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->result, SPP_RESULT_BUSY);
    // The refusal carries the address of the second connect, so the application can tell which of
    // its requests it concerns.
    EXPECT_TRUE(bdAddrSame(&busy->addr, &OTHER));
    EXPECT_TRUE(types(s, cmQueue).empty());
    // The running search is untouched: the next answer leads on to the second record's name.
    nameAnswer(0, kNameCom1);
    s = run();
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_SDC_ATTR_REQ});
}

TEST_F(SppManagerTest, CancelDuringTheNameReadsEndsWithSixty)
{
    serialConnectToNames();
    sched_post_message(queueOf(0), SPP_PRIM, up<SppTypeOnly>(SPP_CANCEL_CONNECT_REQ));
    auto s = run();
    auto *c = find<CmSdcCancelSearchReq>(s, cmQueue, CM_SDC_CANCEL_SEARCH_REQ);
    ASSERT_NE(c, nullptr);
    // The cancel names the type of the search it is to end, the one sent by
    // serialConnectToNames().
    EXPECT_EQ(c->searchType, CM_SDC_RFC_SEARCH_REQ);
    // The application hears nothing at the time of the cancel. Its answer waits until the
    // connection manager reports the search closed.
    EXPECT_TRUE(types(s, app_).empty());
    closeInd(0, CM_SDC_CLOSE_CANCELLED);
    s = run();
    EXPECT_EQ(connectResult(s, app_), SPP_RESULT_CANCELLED);
    EXPECT_TRUE(types(s, cmQueue).empty()); // the close failed: nothing to release
    // A late name answer finds nothing to fill, and a new connect starts.
    nameAnswer(0, kNameCom1);
    // Both messages are handled in the same run, the late answer first. The exact list below shows
    // that it brought no request of its own.
    req(0, serialConnect());
    s = run();
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_SDC_RFC_SEARCH_REQ});
}

TEST_F(SppManagerTest, ConnectByUuidClosesAtOnceAndConnectsTheFirstRecord)
{
    const uint8_t uuid[16] = {0xEC, 0x88, 0x43, 0x48, 0xCD, 0x41, 0x40, 0xA2,
                              0x97, 0x27, 0x57, 0x5D, 0x50, 0xBF, 0x1F, 0xD3};
    req(1, sppBuildConnectReq(app_, PHONE, 0, 0, nullptr, uuid, 0x0830));
    auto s = run();
    // A 128-bit UUID goes out under a request type of its own, with the 16 bytes unchanged and in
    // the order given.
    auto *sr = find<CmSdcRfcSearchReq>(s, cmQueue, CM_SDC_UUID128_RFC_SEARCH_REQ);
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(memcmp(sr->uuids, uuid, 16), 0);
    auto *res = up<CmSdcSearchResultInd>(CM_SDC_SEARCH_RESULT_IND);
    res->handles = (uint32_t *)sched_alloc(8);
    res->handles[0] = 0x10007;
    res->handles[1] = 0x10008;
    res->count = 2;
    cm(1, res);
    searchCfm(1);
    s = run();
    // No names are read on this path: the end of the search leads straight to the close.
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_SDC_CLOSE_REQ});
    closeInd(1);
    s = run();
    EXPECT_EQ(types(s, cmQueue), (std::vector<PrimType>{CM_CONNECT_REQ, CM_SDC_RELEASE_REQ}));
    // Two records were reported, and the first is taken without asking the application.
    EXPECT_EQ(find<CmConnectReq>(s, cmQueue, CM_CONNECT_REQ)->serviceHandle, 0x10007u);
}

TEST_F(SppManagerTest, ConnectByUuidWithoutRecordsFails)
{
    LogCapture log;
    // The vector that hex() returns ends with this statement, while the request is handled in the
    // next run. The builder therefore has to copy the UUID into the message and not keep the
    // pointer.
    req(1, sppBuildConnectReq(app_, PHONE, 0, 0, nullptr, hex("0000FE3500001000800000805F9B34FB").data(), 0));
    run();
    closeInd(1, CM_SDC_CLOSE_FAILED);
    auto s = run();
    EXPECT_EQ(connectResult(s, app_), SPP_RESULT_SEARCH_FAILED);
    EXPECT_TRUE(log.has("SppCmSdcCloseIndHandler #2239 SDC_SEARCH_FAILED"));
    // A failed search must leave the instance ready for the next connect.
    req(1, serialConnect());
    s = run();
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_SDC_RFC_SEARCH_REQ});
}

TEST_F(SppManagerTest, SerialConnectFromConnectableEndsTheAcceptAndTheRecordFirst)
{
    activate(0, "android");
    req(0, serialConnect());
    auto s = run();
    // The accept and the record are given up together, and the search has to wait.
    EXPECT_EQ(types(s, cmQueue), (std::vector<PrimType>{CM_CANCEL_CONNECT_ABLE_REQ, CM_SDS_UNREGISTER_REQ}));
    auto *c = up<CmResultCfm>(CM_CANCEL_CONNECT_ABLE_CFM);
    cm(0, c);
    s = run();
    // The confirm of the cancelled accept is enough to start the search; the confirm of the
    // record's removal has not been given.
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_SDC_RFC_SEARCH_REQ});
}

TEST_F(SppManagerTest, AnIncomingConnectionThatBeatsTheOutgoingIsReleasedFirst)
{
    activate(0, "iphone");
    req(0, serialConnect(OTHER));
    run();
    connectAbleCfm(0, 0); // the phone came first
    auto s = run();
    EXPECT_TRUE(types(s, app_).empty());
    // The accept ended with a connection instead of a cancel. The application did not ask for it
    // any more, so it is not told; the link is released and the record removed.
    EXPECT_EQ(types(s, cmQueue), (std::vector<PrimType>{CM_RELEASE_REQ, CM_SDS_UNREGISTER_REQ}));
    unregisterCfm(0);
    disconnectInd(0, 0);
    s = run();
    auto *sr = find<CmSdcRfcSearchReq>(s, cmQueue, CM_SDC_RFC_SEARCH_REQ);
    ASSERT_NE(sr, nullptr);
    // The address shows that the application's own connect was kept meanwhile and is now carried
    // out.
    EXPECT_TRUE(bdAddrSame(&sr->addr, &OTHER));
    EXPECT_TRUE(types(s, app_).empty());
}

// A cancel with nothing under way (here: after a connect has ended) answers
// 13 and must leave the instance able to connect: neither the count nor the
// cancel may linger.
TEST_F(SppManagerTest, ACancelWithNothingUnderWayLeavesLaterConnectsAlone)
{
    req(2, serialConnect());
    closeInd(2, CM_SDC_CLOSE_FAILED);
    auto s = run();
    ASSERT_EQ(connectResult(s, app_), SPP_RESULT_SEARCH_FAILED);
    // Two rounds, because a count that the first cancel left behind would show in the answer to
    // the second.
    for (int round = 0; round < 2; round++) {
        req(2, up<SppTypeOnly>(SPP_CANCEL_CONNECT_REQ));
        s = run();
        EXPECT_EQ(connectResult(s, app_), SPP_RESULT_NOTHING_TO_CANCEL);
    }
    req(2, serialConnect());
    s = run();
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_SDC_RFC_SEARCH_REQ});
    EXPECT_EQ(connectResult(s, app_), -1);
    // The four messages stand in the order in which the search needs them, so a single run takes
    // the connect up to the offered names.
    searchInd(2, {0x10001});
    searchCfm(2);
    nameAnswer(2, kNameCom1);
    closeInd(2);
    s = run();
    EXPECT_NE(find<SppServiceNameInd>(s, app_, SPP_SERVICE_NAME_IND), nullptr);
    // No connect indication may appear here: one would mean that an earlier cancel had caught this
    // connect.
    EXPECT_EQ(connectResult(s, app_), -1);
}

TEST_F(SppManagerTest, CancelOfSavedSerialConnectsInInit)
{
    req(3, sppBuildActivateReq(app_, 0, 0, "nothing"));
    req(3, serialConnect());
    req(3, serialConnect(OTHER));
    req(3, up<SppTypeOnly>(SPP_CANCEL_CONNECT_REQ));
    auto s = run();
    // One cancel ends both waiting connects, and each gets an indication of its own.
    EXPECT_EQ(types(s, app_), (std::vector<PrimType>{SPP_CONNECT_IND, SPP_CONNECT_IND}));
    for (const Sent &m : s) {
        if (m.to == app_) {
            EXPECT_EQ(((SppConnectInd *)m.payload)->result, SPP_RESULT_CANCELLED);
        }
    }
    // Nothing is left saved, and a connect afterwards is not refused.
    auto *c = up<CmRegisterCfm>(CM_REGISTER_CFM);
    c->serverChannel = CH + 3;
    cm(3, c);
    s = run();
    // If one of the two connects were still saved, this confirm would be followed by its search.
    EXPECT_TRUE(types(s, cmQueue).empty());
    req(3, serialConnect());
    s = run();
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_SDC_RFC_SEARCH_REQ});
}

// A record supplied by the application: its length, the offset at which the channel is to be
// written, and whether it should be accepted. The offset has to be below the length: 11 is the
// last byte of a 12-byte record and 12 is one past it.
struct OwnRecordCase {
    uint16_t length;
    uint16_t offset;
    bool registered;
};

TEST_F(SppManagerTest, OwnRecordTakesTheChannelAtItsOffsetOrIsRefused)
{
    // One instance per case: a record once registered is never registered again.
    const OwnRecordCase cases[] = {{12, 11, true}, {12, 12, false}, {12, 400, false}};
    int i = 0;
    for (const OwnRecordCase &k : cases) {
        // Counted up first, so the cases use instances 1 to 3.
        i++;
        auto *r = up<SppRecordActivateReq>(SPP_RECORD_ACTIVATE_REQ);
        r->appQueue = app_;
        r->channelOffset = k.offset;
        r->recordLength = k.length;
        // Every byte is 0x35, so a channel written to the wrong place shows in the comparison.
        r->record = dup(Bytes(k.length, 0x35));
        r->security = 0x0100;
        r->acceptValue = 0x240404;
        req(i, r);
        auto s = run();
        auto *reg = find<CmSdsRegisterReq>(s, cmQueue, CM_SDS_REGISTER_REQ);
        EXPECT_EQ(reg != nullptr, k.registered) << k.offset;
        if (!k.registered) {
            // A bad offset is refused at once, without asking the connection manager to register
            // anything.
            EXPECT_EQ(connectResult(s, app_), SPP_RESULT_RECORD_NOT_REGISTERED) << k.offset;
            continue;
        }
        ASSERT_EQ(reg->length, k.length);
        Bytes want(k.length, 0x35);
        // In the accepted case, with i = 1, byte 11 becomes 5 and the other eleven bytes stay as
        // they were.
        want[k.offset] = (uint8_t)(CH + i);
        EXPECT_EQ(Bytes(reg->record, reg->record + reg->length), want);
        auto *c = up<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
        c->handle = RECORD;
        cm(i, c);
        s = run();
        auto *able = find<CmConnectAbleReq>(s, cmQueue, CM_CONNECT_ABLE_REQ);
        ASSERT_NE(able, nullptr);
        // With a record of its own, the application also supplies the class bits and the security,
        // and no service UUID is named.
        EXPECT_EQ(able->classBits, 0x240404u);
        EXPECT_EQ(able->serviceUuid, 0);
        EXPECT_EQ(able->security, 0x0100);
        // The deactivation and the confirm it will wait for are posted together, since they are
        // handled in this order. The removal of the record needs a confirm of its own, one run
        // later.
        req(i, sppBuildDeactivateReq(app_));
        cm(i, up<CmResultCfm>(CM_CANCEL_CONNECT_ABLE_CFM));
        s = run();
        unregisterCfm(i);
        s = run();
        auto *d = find<SppDeactivateCfm>(s, app_, SPP_DEACTIVATE_CFM);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->result, 0);
    }
}

TEST_F(SppManagerTest, ModeChangesModemStatusAndPortNegotiation)
{
    acceptConnection(0);
    // passedOn tells whether the mode reaches the connection manager. Modes 0, 2 and 3 do; 1 and 4
    // are answered by the instance itself with a refusal.
    struct ModeCase {
        uint8_t mode;
        bool passedOn;
    };
    for (ModeCase k : {ModeCase{0, true}, ModeCase{1, false}, ModeCase{2, true}, ModeCase{3, true},
                       ModeCase{4, false}}) {
        auto *m = up<SppModeChangeReq>(SPP_MODE_CHANGE_REQ);
        m->mode = k.mode;
        req(0, m);
        auto s = run();
        auto *down = find<CmRfcModeChangeReq>(s, cmQueue, CM_RFC_MODE_CHANGE_REQ);
        EXPECT_EQ(down != nullptr, k.passedOn) << (int)k.mode;
        if (down) {
            EXPECT_EQ(down->mode, k.mode);
        } else {
            EXPECT_EQ(find<SppModeChangeInd>(s, app_, SPP_MODE_CHANGE_IND)->result, SPP_RESULT_MODE_NOT_ALLOWED);
        }
    }
    // A mode change reported from below, which the application has not asked for, is passed up
    // with result 0.
    auto *mi = up<CmRfcModeChangeInd>(CM_RFC_MODE_CHANGE_IND);
    mi->mode = 2;
    cm(0, mi);
    auto s = run();
    auto *ind = find<SppModeChangeInd>(s, app_, SPP_MODE_CHANGE_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->mode, 2);
    EXPECT_EQ(ind->result, 0);

    // A DTE's RTS and DTR go out as RTR and RTC (with DV); a DCE's CTS and
    // DSR come back from RTR and RTC.
    req(0, sppBuildControlReq(MODEM_RTS | MODEM_DTR, 0));
    auto *ci = up<CmControlInd>(CM_CONTROL_IND);
    ci->modemStatus = RFC_SIG_RTC | RFC_SIG_RTR;
    cm(0, ci);
    s = run();
    auto *cr = find<CmControlReq>(s, cmQueue, CM_CONTROL_REQ);
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(cr->modemStatus, RFC_SIG_RTC | RFC_SIG_RTR | RFC_SIG_DV);
    EXPECT_EQ(find<SppControlInd>(s, app_, SPP_CONTROL_IND)->modemStatus, MODEM_DSR | MODEM_CTS);

    auto *pn = up<CmPortnegInd>(CM_PORTNEG_IND);
    pn->serverChannel = CH;
    pn->request = 1;
    rfcPortParamsDefault(&pn->portParams);
    cm(0, pn);
    // Answers the negotiation without parameters of the application's own.
    req(0, sppBuildPortNegRes(nullptr));
    s = run();
    EXPECT_EQ(find<SppPortnegInd>(s, app_, SPP_PORTNEG_IND)->request, 1);
    auto *res = find<CmPortnegRes>(s, cmQueue, CM_PORTNEG_RES);
    ASSERT_NE(res, nullptr);
    // The answer names the connection by two bytes, the server channel first and the link id
    // second.
    EXPECT_EQ(res->link[0], CH);
    EXPECT_EQ(res->link[1], LINK);
}

TEST_F(SppManagerTest, DataPathQueueTakesDataWhileTheApplicationKeepsConnects)
{
    // Borrowed as a second queue that has a recorder; nothing of that other profile runs here.
    const QueueId path = hfpAppQueue;
    auto *r = up<SppQueueReq>(SPP_REGISTER_DATA_PATH_HANDLE_REQ);
    r->queue = path;
    req(0, r);
    auto s = run();
    EXPECT_EQ(types(s, path), std::vector<PrimType>{SPP_REGISTER_DATA_PATH_HANDLE_CFM});
    // This helper also checks that the connect indication still goes to app_, although the data
    // path is registered.
    acceptConnection(0);
    dataInd(0, Bytes{1, 2});
    s = run();
    EXPECT_EQ(types(s, path), std::vector<PrimType>{SPP_DATA_IND});
    EXPECT_TRUE(types(s, app_).empty());
    // The data path's queue goes away: the application is told.
    auto *gone = up<SppCleanupMsg>(0);
    // Names the queue that is gone, so the instance can see that it is the one it sends data to.
    gone->queue = path;
    sched_post_message(queueOf(0), CLASS_CLEANUP, gone);
    s = run();
    EXPECT_EQ(find<SppDataPathStatusInd>(s, app_, SPP_DATA_PATH_STATUS_IND)->status, SPP_DATA_PATH_LOST);
}

TEST_F(SppManagerTest, DisconnectWaitsForTheRecordRemoval)
{
    activate(0, "iphone");
    connectAbleCfm(0, 0);
    // The incoming connection and the disconnect are handled in one run, so the record's removal
    // is still unconfirmed when the disconnect comes. The release has to wait for that confirm, as
    // the next two checks show.
    req(0, sppBuildDisconnectReq());
    auto s = run();
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_SDS_UNREGISTER_REQ});
    unregisterCfm(0);
    s = run();
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_RELEASE_REQ});
    disconnectInd(0, 0);
    s = run();
    EXPECT_NE(find<SppDisconnectInd>(s, app_, SPP_DISCONNECT_IND), nullptr);
}

TEST_F(SppManagerTest, AudioOnTheLinkFollowsItsStates)
{
    acceptConnection(0);
    auto *c = up<SppAudioConnectReq>(SPP_AUDIO_CONNECT_REQ);
    c->params = {0x038C, 8000, 8000, 10, 0x0060, 1};
    c->audio[0] = 7;
    req(0, c);
    auto s = run();
    auto *sco = find<CmRfcScoConnectReq>(s, cmQueue, CM_RFC_SCO_CONNECT_REQ);
    ASSERT_NE(sco, nullptr);
    // The six values of the request are turned into a single table entry, and the length counts
    // bytes, not entries.
    ASSERT_EQ(sco->paramsLength, sizeof(ScoParamEntry));
    EXPECT_EQ(sco->params[0].packetTypes, 0x038Cu);
    EXPECT_EQ(sco->params[0].voiceSettings, 0x0060);
    EXPECT_EQ(sco->audio[0], 7);
    EXPECT_EQ(sco->linkId, LINK);
    // A second connect while the first runs is refused with 5.
    req(0, up<SppAudioConnectReq>(SPP_AUDIO_CONNECT_REQ));
    s = run();
    EXPECT_TRUE(types(s, cmQueue).empty());
    EXPECT_EQ(find<SppAudioInd>(s, app_, SPP_AUDIO_IND)->result, 5);
    // Confirms the first connect. The refused second one must not have disturbed it.
    auto *cfm = up<CmRfcScoConnectCfm>(CM_RFC_SCO_CONNECT_CFM);
    cfm->handle = 0x0101;
    cm(0, cfm);
    req(0, up<SppTypeOnly>(SPP_AUDIO_RELEASE_REQ));
    s = run();
    EXPECT_EQ(find<SppAudioInd>(s, app_, SPP_AUDIO_IND)->handle, 0x0101);
    // The release is posted behind the confirm, so by the time it is handled the audio stands and
    // can be disconnected.
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_RFC_SCO_DISCONNECT_REQ});
    // The release ends with the audio gone; a new one can start.
    auto *d = up<CmRfcScoDisconnectInd>(CM_RFC_SCO_DISCONNECT_IND);
    d->reason = 0x16;
    cm(0, d);
    // Handled after the disconnect above, in the same run. Had the instance not gone back to
    // having no audio, this would be refused with 5 like the second connect.
    req(0, up<SppAudioConnectReq>(SPP_AUDIO_CONNECT_REQ));
    s = run();
    EXPECT_EQ(find<SppAudioReleaseInd>(s, app_, SPP_AUDIO_RELEASE_IND)->reason, 0x16);
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_RFC_SCO_CONNECT_REQ});
}

TEST_F(SppManagerTest, AudioAcceptIsArmedCancelledAndRenegotiated)
{
    acceptConnection(0);
    auto *p = up<SppAudioAcceptPrepareReq>(SPP_AUDIO_ACCEPT_PREPARE_REQ);
    p->packetTypes = 0x003F;
    p->txBandwidth = 8000;
    req(0, p);
    auto s = run();
    auto *prep = find<CmRfcScoAcceptPrepareReq>(s, cmQueue, CM_RFC_SCO_ACCEPT_PREPARE_REQ);
    ASSERT_NE(prep, nullptr);
    EXPECT_EQ(prep->packetTypes, 0x003F);
    EXPECT_EQ(prep->txBandwidth, 8000u);
    // The phone renegotiates while the accept is armed: the application hears it once.
    cm(0, up<CmRfcScoRenegotiateInd>(CM_RFC_SCO_RENEGOTIATE_IND));
    cm(0, up<CmRfcScoRenegotiateInd>(CM_RFC_SCO_RENEGOTIATE_IND));
    s = run();
    // Two renegotiations came in and one indication goes up. The instance also sends a request of
    // its own to the connection manager.
    EXPECT_EQ(types(s, app_), std::vector<PrimType>{SPP_AUDIO_RENEGOTIATE_IND});
    auto *r = find<CmRfcScoRenegotiateReq>(s, cmQueue, CM_RFC_SCO_RENEGOTIATE_REQ);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->audio[0], 255);
    req(0, up<SppTypeOnly>(SPP_AUDIO_ACCEPT_CANCEL_REQ));
    s = run();
    EXPECT_EQ(types(s, cmQueue), std::vector<PrimType>{CM_RFC_SCO_ACCEPT_CANCEL_REQ});
    // Nothing armed now: a failed accept confirm is not reported.
    auto *f = up<CmRfcScoConnectCfm>(CM_RFC_SCO_ACCEPT_CONNECT_CFM);
    // A failure that arrives after the cancel belongs to an accept the application has already
    // given up.
    f->result = 1;
    cm(0, f);
    s = run();
    EXPECT_TRUE(types(s, app_).empty());
}

TEST_F(SppManagerTest, TheFirstInstanceNamesAllFour)
{
    req(0, sppBuildGetInstancesQidReq(app_));
    req(2, sppBuildGetInstancesQidReq(app_));
    auto s = run();
    // Both instances were asked, but the list holds one confirm: instance 0 answers for all four,
    // and instance 2 stays silent.
    ASSERT_EQ(types(s, app_), std::vector<PrimType>{SPP_GET_INSTANCES_QID_CFM});
    auto *c = find<SppGetInstancesQidCfm>(s, app_, SPP_GET_INSTANCES_QID_CFM);
    ASSERT_EQ(c->count, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(c->queues[i], queueOf(i));
}

} // namespace
