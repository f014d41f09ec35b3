// The managers' search engine: what it asks of the connection manager and
// what its owner gets, with every task a recorder.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/cmn_sdc_search.h"
#include "tests/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Filled by recorder() with messages sent to cmQueue and emptied by cm(). The payloads are not
// freed on arrival, because the tests read their fields afterwards.
std::vector<void *> g_toCm;

// One handler serves every queue of the table, so it asks the scheduler which task is running. It
// takes messages until its queue is empty. Payloads for the connection manager are kept for the
// tests and the others are freed on the spot.
void recorder(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload)) {
        if (self == cmQueue)
            g_toCm.push_back(payload);
        else
            pfree(payload);
    }
}

// The two null arguments leave the tasks without init and deinit code, so no real manager starts.
// The tests call the search engine directly, and the scheduler just carries the requests it posts.
void registerAll(uint16_t inst)
{
    for (const DovraTask &t : dovra_task_table)
        sched_register_task(t.queue, nullptr, nullptr, recorder, inst);
}

struct Outcome {
    int calls = 0;
    CmnSdrList list = nullptr;
    BdAddr addr{};
    uint16_t code = 0, supplier = 0, code2 = 0;
};

// The owner pointer is the one passed to cmnSdcSearchStart or cmnSdcHandleCmPrim, here the
// fixture's out_. The result list now belongs to the receiver, so a list from an earlier call is
// freed before the new one replaces it.
void onResult(void *owner, CmnSdrList results, const BdAddr *addr, uint16_t code, uint16_t supplier, uint16_t code2)
{
    Outcome *o = (Outcome *)owner;
    o->calls++;
    cmnSdrListFree(&o->list, pfree);
    o->list = results;
    o->addr = *addr;
    o->code = code;
    o->supplier = supplier;
    o->code2 = code2;
}

const BdAddr A = {0x0A0B0C, 0x0D, 0x0E0F};

class CmnSdcSearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The task table is set before init_sched so that the instance comes up with the recorders
        // in place.
        sched_set_task_table(registerAll);
        inst_ = init_sched(0);
        ASSERT_NE(inst_, nullptr);
        search_ = cmnSdcSearchNew(onResult, ownerQueue());
    }
    void TearDown() override
    {
        // The search goes first, while the scheduler still exists. The cm() call below then
        // collects requests that are still queued, so that held_ can free them.
        cmnSdcSearchDelete(&search_);
        EXPECT_EQ(search_, nullptr);
        cmnSdrListFree(&out_.list, pfree);
        cm();
        for (void *p : held_)
            cmFreeDownPrim(p);
        sched_deinit_tasks(inst_);
        sched_free(inst_);
    }
    static QueueId ownerQueue() { return pbapAppQueue; }

    // The requests the engine posted since the last call.
    std::vector<void *> cm()
    {
        // Running to idle lets the recorder take what the engine posted, and the swap leaves
        // g_toCm empty for the next call. held_ keeps the payloads alive until TearDown, so
        // earlier results stay readable after a later cm().
        sched_run_until_idle(1000);
        std::vector<void *> v;
        v.swap(g_toCm);
        held_.insert(held_.end(), v.begin(), v.end());
        return v;
    }
    static PrimType type(void *p) { return *(PrimType *)p; }

    // Hands the engine an upstream message, then frees the message itself.
    template <typename T> void give(T *m)
    {
        EXPECT_TRUE(cmnSdcIsSearchPrim(m));
        cmnSdcHandleCmPrim(&out_, search_, m);
        pfree(m);
    }
    void handles(uint32_t uuid, std::vector<uint32_t> hs)
    {
        auto *m = primNew<CmSdcSearchInd>(CM_SDC_SEARCH_IND);
        m->uuid = uuid;
        m->count = (uint16_t)hs.size();
        // Four bytes for each 32-bit handle, in a block of its own. give() frees just the message,
        // so this array is left to the engine.
        m->handles = (uint32_t *)sched_alloc(4 * hs.size());
        memcpy(m->handles, hs.data(), 4 * hs.size());
        give(m);
    }
    void attribute(const Bytes &b)
    {
        auto *m = primNew<CmSdcRfcSearchInd>(CM_SDC_RFC_SEARCH_IND);
        // An empty answer keeps the null data and zero length of a fresh message, which is how a
        // peer without the attribute looks here.
        if (!b.empty()) {
            m->data = (uint8_t *)sched_alloc(b.size());
            memcpy(m->data, b.data(), b.size());
            m->length = (uint16_t)b.size();
        }
        give(m);
    }
    void searchCfm() { give(primNew<CmSdcSearchCfm>(CM_SDC_SEARCH_CFM)); }
    void closeInd() { give(primNew<CmSdcCloseInd>(CM_SDC_CLOSE_IND)); }

    // Request list: the UUIDs, each wanting the attribute ids.
    static CmnSdrList request(std::vector<uint32_t> uuids, std::vector<uint16_t> ids)
    {
        CmnSdrList l = nullptr;
        for (uint32_t u : uuids) {
            uint16_t at;
            // The call reports the index of the new entry in at, and the attribute ids are hung on
            // that entry. Two UUIDs with two ids make two entries of two empty items each.
            l = cmnSdrAddUuid32Entry(l, u, &at);
            for (uint16_t id : ids)
                cmnSdrAddAttribute(l, at, id, nullptr, 0);
        }
        return l;
    }

    SchedInstance *inst_ = nullptr;
    CmnSdcSearch *search_ = nullptr;
    Outcome out_;
    std::vector<void *> held_;
};

TEST_F(CmnSdcSearchTest, TwoRecordsOfTheFirstUuidAndNoneOfTheSecond)
{
    ASSERT_EQ(cmnSdcSearchStart(&out_, search_, request({0x110E, 0x110B}, {0x0311, 0x0100}), &A), 0);
    std::vector<void *> r = cm();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(type(r[0]), CM_SDC_SEARCH_REQ);
    auto *s = (CmSdcSearchReq *)r[0];
    EXPECT_EQ(s->queueId, pbapAppQueue);
    EXPECT_EQ(s->addr.lap, A.lap);
    // Both UUIDs travel in one search request, in the order of the request list.
    ASSERT_EQ(s->count, 2);
    EXPECT_EQ(((uint32_t *)s->uuids)[0], 0x110Eu);
    EXPECT_EQ(((uint32_t *)s->uuids)[1], 0x110Bu);

    handles(0x110E, {0x10001, 0x10002});
    searchCfm();
    // The expected order is record by record, and within a record the order of the requested ids.
    // An answer holds the id and then the value: 09 03 11 is id 0x0311 and 09 00 01 is the value
    // 1.
    const struct {
        uint32_t handle;
        uint16_t id;
        Bytes answer;
    } steps[] = {
        {0x10001, 0x0311, {0x09, 0x03, 0x11, 0x09, 0x00, 0x01}},
        {0x10001, 0x0100, {0x09, 0x01, 0x00, 0x25, 0x01, 'a'}},
        {0x10002, 0x0311, {0x09, 0x03, 0x11, 0x09, 0x00, 0x02}},
        {0x10002, 0x0100, {}}, // the peer has no name
    };
    for (const auto &st : steps) {
        r = cm();
        // Exactly one request is out at a time; the next one follows after the answer to this one
        // has been given.
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(type(r[0]), CM_SDC_ATTR_REQ);
        auto *a = (CmSdcAttrReq *)r[0];
        EXPECT_EQ(a->handle, st.handle);
        EXPECT_EQ(a->attribute, st.id);
        EXPECT_EQ(a->maxBytes, 1012);
        attribute(st.answer);
    }
    r = cm();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(type(r[0]), CM_SDC_CLOSE_REQ);
    // The last answer brings the close request but no result yet. The owner is called when the
    // close is indicated.
    EXPECT_EQ(out_.calls, 0);
    closeInd();
    ASSERT_EQ(out_.calls, 1);
    EXPECT_EQ(out_.code, 0);
    EXPECT_EQ(out_.supplier, 1);
    EXPECT_EQ(out_.code2, 0);
    EXPECT_EQ(out_.addr.nap, A.nap);
    // The count is of records, not of requested UUIDs: 0x110E has two entries and 0x110B, for
    // which nothing was found, has none.
    ASSERT_EQ(cmnSdrListCount(out_.list), 2);
    for (uint16_t i = 0; i < 2; i++) {
        uint32_t uuid = 0, handle = 0, features = 0;
        CmnSdrResult res{};
        ASSERT_EQ(cmnSdrGetEntryUuid32(out_.list, i, &uuid, &res), 1);
        EXPECT_EQ(uuid, 0x110Eu);
        EXPECT_EQ(res.code, 0);
        cmnSdrGetRecordHandle(out_.list, i, &handle);
        EXPECT_EQ(handle, 0x10001u + i);
        ASSERT_EQ(cmnSdrGetUintAttribute(out_.list, i, 0x0311, &features), 1);
        EXPECT_EQ(features, 1u + i);
    }
    const uint8_t *name;
    uint16_t n;
    EXPECT_EQ(cmnSdrGetStringAttribute(out_.list, 0, 0x0100, &name, &n), 1);
    // The second record's name was answered without data, so its item holds no value and the
    // getter returns 0.
    EXPECT_EQ(cmnSdrGetStringAttribute(out_.list, 1, 0x0100, &name, &n), 0);
    EXPECT_EQ(search_->state, nullptr);
}

TEST_F(CmnSdcSearchTest, RejectedRequestListsAndBusyInstances)
{
    // A list of 256 entries is refused before anything is posted. The owner is still told, from
    // inside the start call, with code 4 and no list.
    std::vector<uint32_t> many(256, 0x1101);
    EXPECT_EQ(cmnSdcSearchStart(&out_, search_, request(many, {}), &A), 1);
    EXPECT_EQ(out_.calls, 1);
    EXPECT_EQ(out_.code, 4);
    EXPECT_EQ(out_.code2, 4);
    EXPECT_EQ(out_.list, nullptr);
    EXPECT_TRUE(cm().empty());
    EXPECT_EQ(cmnSdcSearchStart(&out_, search_, nullptr, &A), 1);
    EXPECT_EQ(out_.calls, 2);
    EXPECT_EQ(cmnSdcSearchStart(&out_, nullptr, request({0x1101}, {}), &A), 1);
    // Without a search instance there is no callback to make, so the count stays at 2.
    EXPECT_EQ(out_.calls, 2);

    ASSERT_EQ(cmnSdcSearchStart(&out_, search_, request({0x1101}, {1}), &A), 0);
    EXPECT_EQ(cm().size(), 1u);
    // Busy: dropped without a callback.
    EXPECT_EQ(cmnSdcSearchStart(&out_, search_, request({0x1102}, {1}), &A), 0);
    EXPECT_TRUE(cm().empty());
    EXPECT_EQ(out_.calls, 2);
    // A close before the records were read: incomplete.
    LogCapture log;
    closeInd();
    EXPECT_EQ(out_.calls, 3);
    EXPECT_EQ(out_.code, 22);
    EXPECT_EQ(LogCapture::count("cmnSdcRfcCloseIndHandler #415 SDC_SEARCH_FAILED"), 2);
    // Nothing runs now: messages are freed and ignored.
    EXPECT_EQ(cmnSdcHandleCmPrim(&out_, search_, nullptr), 1);
    // With no search running, cancel returns 1; it returns 0 while one runs.
    EXPECT_EQ(cmnSdcSearchCancel(search_), 1);
}

TEST_F(CmnSdcSearchTest, CancelWhileAnAttributeIsAsked)
{
    ASSERT_EQ(cmnSdcSearchStart(&out_, search_, request({0x1101}, {0x0100}), &A), 0);
    cm();
    handles(0x1101, {0x10001});
    searchCfm();
    ASSERT_EQ(cm().size(), 1u);
    EXPECT_EQ(cmnSdcSearchCancel(search_), 0);
    std::vector<void *> r = cm();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(type(r[0]), CM_SDC_CANCEL_SEARCH_REQ);
    EXPECT_EQ(((CmSdcCancelSearchReq *)r[0])->searchType, CM_SDC_SEARCH_REQ);
    EXPECT_EQ(cmnSdcSearchCancel(search_), 0); // already cancelling
    EXPECT_TRUE(cm().empty());
    attribute({0x09, 0x01, 0x00, 0x25, 0x01, 'a'}); // dropped
    // The answer that was still outstanding when the cancel came is what lets the engine go on to
    // the close.
    r = cm();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(type(r[0]), CM_SDC_CLOSE_REQ);
    closeInd();
    EXPECT_EQ(out_.calls, 1);
    // A cancelled search ends with code 66 and no list, although a record had already been found.
    EXPECT_EQ(out_.code, 66);
    EXPECT_EQ(out_.list, nullptr);
}

} // namespace
