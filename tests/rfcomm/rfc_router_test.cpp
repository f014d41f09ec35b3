// The RFCOMM router between a recording RFCOMM task and a recording user:
// start-up rewritten, answers passed on, data flattened, reports and NSC
// stopped.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/task_table.h"
#include "stack/common/msg_block.h"
#include "stack/rfcomm/rfc_lib.h"
#include "stack/rfcomm/rfc_router.h"

namespace {

// One primitive taken from a recording queue. The record owns prim until TearDown frees it, so
// tests may read it but must not free it.
struct Rec {
    QueueId queue;
    void *prim;
    PrimType type() const { return *static_cast<const PrimType *>(prim); }
};

// Both recording tasks append here in order of arrival. The list outlives the fixture, so it has
// to be emptied after each test.
std::vector<Rec> s_recs;

// Serves as the handler of two queues and asks the scheduler which task is running, so that the
// record carries the queue the message came to. The message is kept, not freed.
void collect(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (sched_take_message(t, &cls, &p))
        s_recs.push_back({t, p});
}

void table(uint16_t instance)
{
    sched_register_task(&rfcQueue, nullptr, nullptr, collect, instance);
    sched_register_task(&rfcRouterQueue, rfcRouterDeinit, rfcRouterInit, rfcRouterHandler, instance);
    sched_register_task(&cmQueue, nullptr, nullptr, collect, instance);
}

class RfcRouterTest : public ::testing::Test {
protected:
    // The table is set before init_sched, which builds the instance from it. The init request sent
    // here leaves one RFC_INIT_REQ recorded at rfcQueue before any test body runs.
    void SetUp() override
    {
        sched_set_task_table(table);
        inst_ = init_sched(0);
        ASSERT_NE(inst_, nullptr);
        sched_run_until_idle(100);
        rfcRouteInitReq(cmQueue, 3);
        sched_run_until_idle(100);
    }
    void TearDown() override
    {
        sched_deinit_tasks(inst_);
        // The recorded primitives are freed while the instance still exists, that is, before
        // sched_free.
        for (Rec &r : s_recs)
            rfcFreePrim(r.prim);
        s_recs.clear();
        sched_free(inst_);
        sched_set_task_table(nullptr);
    }
    // Plays RFCOMM: posts to the router's queue and runs to idle, so whatever the router passes on
    // is already recorded on return. The primitive is given away.
    void up(void *prim)
    {
        sched_post_message(rfcRouterQueue, CLASS_RFCOMM, prim);
        sched_run_until_idle(100);
    }
    // Copies the records of one queue without removing them, so indexes at rfcQueue count from
    // SetUp's init request.
    std::vector<Rec> at(QueueId q)
    {
        std::vector<Rec> out;
        for (const Rec &r : s_recs)
            if (r.queue == q)
                out.push_back(r);
        return out;
    }
    SchedInstance *inst_ = nullptr;
};

TEST_F(RfcRouterTest, InitIsRewrittenWithTheRoutersQueueAndReportSettings)
{
    std::vector<Rec> down = at(rfcQueue);
    ASSERT_EQ(down.size(), 1u);
    auto *p = static_cast<RfcInitReq *>(down[0].prim);
    EXPECT_EQ(p->type, RFC_INIT_REQ);
    // SetUp named cmQueue, but the router puts its own queue here, so RFCOMM's answers come back
    // through it.
    EXPECT_EQ(p->queue, rfcRouterQueue);
    EXPECT_EQ(p->value, 3);
    EXPECT_EQ(p->reportFlag, 1);
    EXPECT_EQ(p->unused, 1);
    EXPECT_EQ(p->reportThreshold, 3);
    EXPECT_EQ(p->reportInterval, 0);

    // No queue is filled in here; the user's copy names cmQueue because the router wrote it.
    auto *cfm = primNew<RfcInitCfm>(RFC_INIT_CFM);
    up(cfm);
    std::vector<Rec> user = at(cmQueue);
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(static_cast<RfcInitCfm *>(user[0].prim)->queue, cmQueue);
}

TEST_F(RfcRouterTest, ADataIndicationOfThreeBlocksReachesTheUserAsOneFlatBuffer)
{
    auto *ind = primNew<RfcDataReadInd>(RFC_DATAREAD_IND);
    ind->mux = 0;
    ind->channel = 2;
    MsgBlock *chain = nullptr;
    const char *parts[] = {"abc", "defg", "h"};
    for (const char *s : parts) {
        // The blocks hold no terminating zero, so 3 + 4 + 1 bytes join to exactly the 8 given as
        // length below.
        MsgBlock *b = msgBlockNew((uint16_t)strlen(s));
        memcpy(b->data, s, strlen(s));
        msgBlockAppend(&chain, b);
    }
    ind->data = chain;
    ind->length = 8;
    up(ind);
    std::vector<Rec> user = at(cmQueue);
    ASSERT_EQ(user.size(), 1u);
    auto *got = static_cast<RfcDataReadInd *>(user[0].prim);
    ASSERT_EQ(got->length, 8);
    // Both pointers of the indication lead to the same flat buffer.
    EXPECT_EQ(got->data, got->data2);
    EXPECT_EQ(memcmp(got->data, "abcdefgh", 8), 0);
}

TEST_F(RfcRouterTest, ReportsNscAndDownwardTypesStopAtTheRouter)
{
    auto *report = primNew<RfcDataReadInd>(RFC_DATAREAD_IND);
    // Multiplexer 255 with channel 255 marks the report, as opposed to data of a real DLC.
    report->mux = 255;
    report->channel = 255;
    report->credits = 7;
    up(report);
    auto *nsc = primNew<RfcNscInd>(RFC_NSC_IND);
    up(nsc);
    auto *test = primNew<RfcTestReq>(RFC_TEST_REQ);
    test->data = static_cast<uint8_t *>(sched_alloc(4));
    test->length = 4;
    up(test);
    EXPECT_TRUE(at(cmQueue).empty());
}

TEST_F(RfcRouterTest, RoutedRequestsNameTheRouterAndWrapFlatData)
{
    rfcRouteRegisterReq();
    auto *buf = static_cast<uint8_t *>(sched_alloc(5));
    memcpy(buf, "hello", 5);
    rfcRouteDataWriteReq(1, 2, 3, 5, buf);
    rfcRouteDataReadRes(1, 2, 12, 0, nullptr);
    rfcRouteStartRes(4, 1, nullptr);
    sched_run_until_idle(100);
    std::vector<Rec> down = at(rfcQueue);
    // SetUp's init request is entry 0; the register, write, read response and start response
    // follow in the order they were called.
    ASSERT_EQ(down.size(), 5u);
    EXPECT_EQ(static_cast<RfcRegisterReq *>(down[1].prim)->queue, rfcRouterQueue);
    auto *w = static_cast<RfcDataReq *>(down[2].prim);
    EXPECT_EQ(w->type, RFC_DATAWRITE_REQ);
    EXPECT_EQ(w->credits, 3);
    ASSERT_NE(w->data, nullptr);
    auto *b = static_cast<MsgBlock *>(w->data);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(b->length, 5);
    EXPECT_EQ(memcmp(b->data, "hello", 5), 0);
    auto *r = static_cast<RfcDataReq *>(down[3].prim);
    EXPECT_EQ(r->type, RFC_DATAREAD_RES);
    EXPECT_EQ(r->credits, 12);
    EXPECT_EQ(r->data, nullptr);
    auto *s = static_cast<RfcStartRes *>(down[4].prim);
    // The null parameters given to rfcRouteStartRes arrive as baud 255 and maximum frame 0.
    EXPECT_EQ(s->params.baud, 255);
    EXPECT_EQ(s->params.maxFrame, 0);
    EXPECT_EQ(s->queue, rfcRouterQueue);
}

} // namespace
