// The request library's builders: what each posts, with which class, where.
#include <gtest/gtest.h>

#include <vector>

#include "core/task_table.h"
#include "stack/sdp/sdp_prim.h"

namespace {

// One message taken from a queue. The payload belongs to the test from then on, and TearDown frees
// it.
struct Posted {
    QueueId queue;
    MsgClass cls;
    void *payload;
};

std::vector<Posted> g_posted;
QueueId g_sdpStandIn;
QueueId g_requester;

// Empties the queue in one go, so a builder that posted twice is seen as two entries.
void takeFrom(QueueId q)
{
    MsgClass cls;
    void *payload;
    while (sched_take_message(q, &cls, &payload))
        g_posted.push_back({q, cls, payload});
}

void sdpStandIn(void **) { takeFrom(g_sdpStandIn); }
void requesterStandIn(void **) { takeFrom(g_requester); }

// Registration fills in both queue ids, so they can be used only after init_sched has run this
// table.
void table(uint16_t inst)
{
    sched_register_task(&g_sdpStandIn, nullptr, nullptr, sdpStandIn, inst);
    sched_register_task(&g_requester, nullptr, nullptr, requesterStandIn, inst);
}

class SdpLib : public ::testing::Test {
protected:
    void SetUp() override
    {
        sched_set_task_table(table);
        inst = init_sched(0);
        ASSERT_NE(inst, nullptr);
        savedSdpQueue = sdpQueue;
        sdpQueue = g_sdpStandIn;
        g_posted.clear();
    }
    void TearDown() override
    {
        // Frees the messages only. A buffer that a message points to, like the search pattern,
        // stays with the test that made it.
        for (Posted &p : g_posted)
            pfree(p.payload);
        sdpQueue = savedSdpQueue;
        sched_deinit_tasks(inst);
        sched_free(inst);
        sched_set_task_table(nullptr);
    }
    // Runs the scheduler and returns the single posted message, or null if there was not exactly
    // one, so callers assert on the result before using it.
    template <typename T> T *only(QueueId queue)
    {
        sched_run_until_idle(10);
        EXPECT_EQ(g_posted.size(), 1u);
        if (g_posted.size() != 1)
            return nullptr;
        EXPECT_EQ(g_posted[0].queue, queue);
        EXPECT_EQ(g_posted[0].cls, CLASS_SDP);
        return static_cast<T *>(g_posted[0].payload);
    }
    SchedInstance *inst = nullptr;
    QueueId savedSdpQueue = QUEUE_ID_NONE;
};

TEST_F(SdpLib, SearchRequestCarriesThePatternBuffer)
{
    BdAddr phone = {0xA1B2C3, 0x44, 0x5566};
    uint8_t *pattern = (uint8_t *)sched_alloc(5);
    sdcSendServiceSearchReq(g_requester, &phone, 5, pattern, 10);
    auto *p = only<SdcServiceSearchReq>(g_sdpStandIn);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->hdr.type, SDC_SERVICE_SEARCH_REQ);
    EXPECT_EQ(p->hdr.queueId, g_requester);
    EXPECT_TRUE(deviceAddrEqual(&p->addr, &phone));
    EXPECT_EQ(p->patternLength, 5);
    // The same pointer must come out: the builder hands the buffer on instead of copying it. Its
    // bytes are never set because only the address is compared.
    EXPECT_EQ(p->pattern, pattern);
    EXPECT_EQ(p->maxRecordCount, 10);
    // No SDP task took the request over, so the pattern is still the test's to free.
    pfree(pattern);
}

TEST_F(SdpLib, ConfigRequestsCarryTheMtuInTheHeader)
{
    sdsSendConfigReq(672);
    auto *p = only<SdsConfigReq>(g_sdpStandIn);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->hdr.type, SDS_CONFIG_REQ);
    // The header field that names the requester in a search request holds the MTU here.
    EXPECT_EQ(p->hdr.queueId, 672);
}

TEST_F(SdpLib, AnswersGoToTheRequester)
{
    sdsSendRegisterCfm(g_requester, 0x00010000u, 0);
    auto *p = only<SdsRegisterCfm>(g_requester);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->hdr.type, SDS_REGISTER_CFM);
    EXPECT_EQ(p->handle, 0x00010000u);
    EXPECT_EQ(p->result, 0);
}

TEST_F(SdpLib, SearchAttributeConfirmFields)
{
    // 33 of 75 bytes leave 42 to come, hence more is 1. The different numbers would show swapped
    // fields.
    sdcSendServiceSearchAttributeCfm(g_requester, 75, 33, nullptr, 1, 0, 0);
    auto *p = only<SdcServiceSearchAttributeCfm>(g_requester);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->hdr.type, SDC_SERVICE_SEARCH_ATTRIBUTE_CFM);
    EXPECT_EQ(p->total, 75);
    EXPECT_EQ(p->length, 33);
    EXPECT_EQ(p->more, 1);
}

} // namespace
