/*
 * Checks which queue ids registration hands out, and in what order the init and deinit functions
 * run. The fixture tests start from a scheduler whose tasks are already registered, while the last
 * two install tables of their own and call init_sched again. The table is global state that
 * init_sched works from, so it has to be set before that call, and the last test leaves it null.
 */
#include "sched_fixture.h"

using namespace schedtest;

namespace {

TEST_F(SchedTest, RegistersThirtyOneTasksInOrder)
{
    EXPECT_EQ(sched_task_count(), kTasks);
    for (int i = 0; i < kTasks; ++i) {
        // The lower bound is exclusive: index kSppFirst keeps its id 26, and only the indexes
        // after it hold QUEUE_ID_NONE.
        if (i > kSppFirst && i < kSppFirst + kSppCount)
            EXPECT_EQ(g_queues[i], QUEUE_ID_NONE) << "task " << i;
        else
            EXPECT_EQ(g_queues[i], i) << "task " << i;
    }
    // The discarded SPP registrations still take their indexes.
    EXPECT_EQ(g_queues[kSppFirst], 26);
    EXPECT_EQ(g_queues[30], 30);
}

TEST_F(SchedTest, DiscardedSppQueuesStillReachable)
{
    // Posted by index, because the ids stored for these three are QUEUE_ID_NONE.
    for (uint16_t q = 27; q <= 29; ++q)
        sched_post_message(q, SPP_PRIM, word(q));
    sched_run_until_idle(10);
    std::lock_guard<std::mutex> l(g_rec.mu);
    ASSERT_EQ(g_rec.taken.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_rec.taken[i].task, 27 + i);
        EXPECT_EQ(g_rec.taken[i].value, 27u + i);
    }
}

TEST_F(SchedTest, InitsThenDeinitsRunInRegistrationOrderAsTheTask)
{
    sched_run_until_idle(1);
    sched_deinit_tasks(inst_);
    std::vector<uint16_t> inits, deinits;
    for (uint16_t i = 0; i < kTasks; ++i) {
        // Tasks 8 and 9 have neither function; 1, 2, 5 and 12 have only a deinit, so the two lists
        // differ.
        bool noInit = i == 1 || i == 2 || i == 5 || i == 8 || i == 9 || i == 12;
        if (!noInit)
            inits.push_back(i);
        if (i != 8 && i != 9)
            deinits.push_back(i);
    }
    std::lock_guard<std::mutex> l(g_rec.mu);
    EXPECT_EQ(g_rec.inits, inits);
    EXPECT_EQ(g_rec.deinits, deinits);
    EXPECT_EQ(sched_running_task(), SCHED_NO_TASK);
}

// A second instance's registrations number their own counter and carry the
// instance in bits 12-14; this instance does not count them.
QueueId s_mixed[4];
void mixed_table(uint16_t instance)
{
    sched_register_task(&s_mixed[0], nullptr, nullptr, record_handler, 0);
    sched_register_task(&s_mixed[1], nullptr, nullptr, record_handler, 1);
    sched_register_task(&s_mixed[2], nullptr, nullptr, record_handler, 0);
    sched_register_task(&s_mixed[3], nullptr, nullptr, record_handler, 1);
    (void)instance;
}

TEST_F(SchedTest, OtherInstanceRegistrationsAreNumberedApart)
{
    sched_deinit_tasks(inst_);
    sched_set_task_table(mixed_table);
    inst_ = init_sched(0);
    ASSERT_NE(inst_, nullptr);
    EXPECT_EQ(sched_task_count(), 2);
    EXPECT_EQ(s_mixed[0], 0x0000);
    EXPECT_EQ(s_mixed[1], 0x1000);
    EXPECT_EQ(s_mixed[2], 0x0001);
    // The second registration of instance 1: (1 << 12) | 1 = 0x1001.
    EXPECT_EQ(s_mixed[3], 0x1001);
}

void empty_table(uint16_t) {}

TEST(SchedInit, FailsWithoutTableOrTasks)
{
    sched_set_task_table(nullptr);
    EXPECT_EQ(init_sched(0), nullptr);
    // A table that registers nothing makes init fail just as a missing one does.
    sched_set_task_table(empty_table);
    SchedInstance *s = init_sched(0);
    EXPECT_EQ(s, nullptr);
    sched_set_task_table(nullptr);
}

} // namespace
