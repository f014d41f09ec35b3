/*
 * Tests the linked-block save queue first alone and then together with the scheduler. The direct
 * tests save pointers into a static array and compare them on the way out, looking at block counts
 * and links in between. The scheduler tests use heap payloads: a recorder task collects what
 * msgSaveQueueRepostAll posts, and a small manager task saves requests until it is ready, then
 * replays them ahead of new messages. Handlers and tests share queue ids, flags and results
 * through globals.
 */
#include <gtest/gtest.h>

#include <vector>

#include "drivers/scheduler/sched.h"
#include "profiles/msg_save_queue.h"

namespace {

int g_payloads[32];

void *payload(int i)
{
    return &g_payloads[i];
}

int blockCount(MsgSaveQueue q)
{
    int n = 0;
    for (; q; q = q->next)
        n++;
    return n;
}

TEST(SaveQueue, TakesInOrderOfSavingAndFreesBlocks)
{
    // The totals sit around the block limit of ten entries: 10 fills one block exactly, 11 opens a
    // second, and 25 leaves a third half full.
    for (int total : {1, 9, 10, 11, 20, 25}) {
        MsgSaveQueue q = nullptr;
        for (int i = 0; i < total; i++) {
            MsgSaveBlock *b = msgSaveQueuePut(&q, (MsgClass)(0x100 + i), payload(i));
            EXPECT_EQ(b->capacity, MSG_SAVE_BLOCK_ENTRIES);
            // Put returns the block that took the entry, so its last used slot must hold the
            // payload just saved.
            EXPECT_EQ(b->entries[b->count - 1].payload, payload(i));
        }
        // The division rounds up: 10 entries give 19 / 10 = 1 block, 11 give 20 / 10 = 2.
        EXPECT_EQ(blockCount(q), (total + 9) / 10) << total;
        for (int i = 0; i < total; i++) {
            MsgClass cls = 0;
            void *p = nullptr;
            ASSERT_EQ(msgSaveQueueTake(&q, &cls, &p), 1);
            EXPECT_EQ(cls, 0x100 + i);
            EXPECT_EQ(p, payload(i)) << total << " entry " << i;
        }
        EXPECT_EQ(q, nullptr) << total;
    }
}

TEST(SaveQueue, EleventhGoesToSecondBlock)
{
    MsgSaveQueue q = nullptr;
    MsgSaveBlock *first = nullptr;
    for (int i = 0; i < 10; i++)
        first = msgSaveQueuePut(&q, 4, payload(i));
    MsgSaveBlock *second = msgSaveQueuePut(&q, 5, payload(10));
    EXPECT_NE(second, first);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(first->count, 10);
    EXPECT_EQ(second->count, 1);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(msgSaveQueueTake(&q, nullptr, nullptr), 1);
    // Ten takes use up the first block, so the head moves on to the second. The checks from here
    // on go through q and no longer touch first.
    EXPECT_EQ(q, second);
    EXPECT_EQ(blockCount(q), 1);
    EXPECT_EQ(q->count, 1);
    EXPECT_EQ(q->entries[0].payload, payload(10));
    EXPECT_EQ(q->entries[0].cls, 5);
    ASSERT_EQ(msgSaveQueueTake(&q, nullptr, nullptr), 1);
    EXPECT_EQ(q, nullptr);
}

TEST(SaveQueue, TakeFromEmptyLeavesOutputs)
{
    MsgSaveQueue q = nullptr;
    MsgClass cls = 0x4242;
    void *p = payload(3);
    // Taking from an empty queue returns 0 and must leave both preset outputs as they were.
    EXPECT_EQ(msgSaveQueueTake(&q, &cls, &p), 0);
    EXPECT_EQ(cls, 0x4242);
    EXPECT_EQ(p, payload(3));
}

TEST(SaveQueue, InterleavedPutAndTake)
{
    MsgSaveQueue q = nullptr;
    std::vector<int> got;
    int next = 0;
    for (int round = 0; round < 6; round++) {
        // Each round adds 7 and takes 5, so six rounds put 42, take 30 and leave 12 for the final
        // drain. The index wraps at 32, the size of g_payloads.
        for (int i = 0; i < 7; i++)
            msgSaveQueuePut(&q, 1, payload(next++ % 32));
        for (int i = 0; i < 5; i++) {
            void *p;
            ASSERT_EQ(msgSaveQueueTake(&q, nullptr, &p), 1);
            got.push_back((int)((int *)p - g_payloads));
        }
    }
    void *p;
    while (msgSaveQueueTake(&q, nullptr, &p))
        got.push_back((int)((int *)p - g_payloads));
    ASSERT_EQ(got.size(), 42u);
    for (int i = 0; i < 42; i++)
        EXPECT_EQ(got[i], i % 32);
}

} // namespace

namespace {

QueueId g_recorderQueue = QUEUE_ID_NONE;
std::vector<std::pair<MsgClass, int>> g_received;

void recorderHandler(void **inst)
{
    MsgClass cls;
    void *p;
    // The value is copied out before pfree, because the handler owns the payload once it has taken
    // the message.
    while (sched_take_message(g_recorderQueue, &cls, &p)) {
        g_received.emplace_back(cls, *(int *)p);
        pfree(p);
    }
}

void recorderTable(uint16_t instance)
{
    sched_register_task(&g_recorderQueue, nullptr, nullptr, recorderHandler, instance);
}

class SaveQueueRepost : public testing::Test {
protected:
    void SetUp() override
    {
        // The table must be set before init_sched, which registers the tasks through it.
        sched_set_task_table(recorderTable);
        ASSERT_NE(init_sched(0), nullptr);
        g_received.clear();
    }
};

void *tagged(int v)
{
    int *p = (int *)sched_alloc(sizeof(int));
    *p = v;
    return p;
}

TEST_F(SaveQueueRepost, PostsNewestFirstAndEmptiesQueue)
{
    for (int total : {0, 1, 3, 10, 11, 23}) {
        g_received.clear();
        MsgSaveQueue q = nullptr;
        // Classes alternate between CM_PRIM and CM_PRIM + 1, which shows below that each class
        // stays with its own payload.
        for (int i = 0; i < total; i++)
            msgSaveQueuePut(&q, (MsgClass)(CM_PRIM + (i & 1)), tagged(i));
        EXPECT_EQ(msgSaveQueueRepostAll(&q, g_recorderQueue), (uint32_t)total);
        EXPECT_EQ(q, nullptr);
        EXPECT_EQ(sched_queued_messages(), (size_t)total);
        sched_run_until_idle(100);
        ASSERT_EQ(g_received.size(), (size_t)total);
        for (int i = 0; i < total; i++) {
            // Newest comes first: with a total of 3 the values arrive as 2, 1, 0.
            int want = total - 1 - i;
            EXPECT_EQ(g_received[i].second, want) << total;
            EXPECT_EQ(g_received[i].first, (MsgClass)(CM_PRIM + (want & 1)));
        }
    }
}

// How the managers use it: a restore message wakes the task, which then
// drains its save queue before taking from the scheduler again.
QueueId g_mgrQueue = QUEUE_ID_NONE;
MsgSaveQueue g_mgrSaved;
bool g_mgrReady;
bool g_mgrRestoring;
std::vector<int> g_mgrHandled;
constexpr int kRestore = -1;

// Takes over p: it is either freed here or passed to the save queue, which holds it until a later
// take.
void mgrHandle(MsgClass cls, void *p)
{
    int v = *(int *)p;
    if (v == kRestore) {
        pfree(p);
        return;
    }
    if (!g_mgrReady) {
        msgSaveQueuePut(&g_mgrSaved, cls, p);
        return;
    }
    g_mgrHandled.push_back(v);
    pfree(p);
}

void mgrHandler(void **inst)
{
    MsgClass cls;
    void *p;
    // Saved messages go first, one per run. Meanwhile the restore message stays in the scheduler's
    // queue, so the task still has work pending. When the save queue is empty, the flag drops and
    // the same run goes on to the scheduler.
    if (g_mgrRestoring) {
        if (msgSaveQueueTake(&g_mgrSaved, &cls, &p)) {
            mgrHandle(cls, p);
            return;
        }
        g_mgrRestoring = false;
    }
    if (sched_take_message(g_mgrQueue, &cls, &p))
        mgrHandle(cls, p);
}

void mgrTable(uint16_t instance)
{
    sched_register_task(&g_mgrQueue, nullptr, nullptr, mgrHandler, instance);
}

TEST(SaveQueueRestore, RestoreMessageDrainsSavedRequestsInOrder)
{
    sched_set_task_table(mgrTable);
    ASSERT_NE(init_sched(0), nullptr);
    g_mgrReady = false;
    for (int i = 0; i < 12; i++)
        sched_post_message(g_mgrQueue, HF_PRIM, tagged(i));
    sched_run_until_idle(100);
    EXPECT_TRUE(g_mgrHandled.empty());

    g_mgrReady = true;
    g_mgrRestoring = true;
    sched_post_message(g_mgrQueue, HF_PRIM, tagged(kRestore));
    sched_post_message(g_mgrQueue, HF_PRIM, tagged(100));
    sched_run_until_idle(100);
    std::vector<int> want;
    for (int i = 0; i < 12; i++)
        want.push_back(i);
    // 100 was posted before the drain began, yet it must come after all twelve saved requests.
    want.push_back(100);
    EXPECT_EQ(g_mgrHandled, want);
    EXPECT_EQ(g_mgrSaved, nullptr);
}

} // namespace
