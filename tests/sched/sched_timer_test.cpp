#include "sched_fixture.h"

#include "drivers/scheduler/sched_internal.h"

#include <thread>

using namespace schedtest;

namespace {

std::vector<uint16_t> g_fired;
std::vector<uint16_t> g_firedTask;

void rec_timer(uint16_t arg, void *)
{
    g_fired.push_back(arg);
    g_firedTask.push_back(sched_running_task());
}

class SchedTimerTest : public SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        g_fired.clear();
        g_firedTask.clear();
    }
    void at(uint32_t now)
    {
        g_now = now;
        sched_run_until_idle(100);
    }
    uint64_t time_left()
    {
        pthread_mutex_lock(&g_schedMutex);
        uint64_t left = sched_time_left_locked(g_sched);
        pthread_mutex_unlock(&g_schedMutex);
        return left;
    }
};

TEST_F(SchedTimerTest, FiresInDueOrderAndEqualTimesNewestFirst)
{
    sched_add_timer(300, rec_timer, 1, nullptr);
    sched_add_timer(100, rec_timer, 2, nullptr);
    sched_add_timer(300, rec_timer, 3, nullptr);
    sched_add_timer(300, rec_timer, 4, nullptr);
    sched_add_timer(200, rec_timer, 5, nullptr);
    at(1099);
    EXPECT_TRUE(g_fired.empty());
    at(1100);
    EXPECT_EQ(g_fired, (std::vector<uint16_t>{2}));
    at(1300);
    EXPECT_EQ(g_fired, (std::vector<uint16_t>{2, 5, 4, 3, 1}));
    for (uint16_t t : g_firedTask)
        EXPECT_EQ(t, SCHED_NO_TASK);
    EXPECT_EQ(sched_pending_timers(), 0u);
}

TEST_F(SchedTimerTest, EventAcrossTheWrapFiresAtTheRightTime)
{
    g_now = 0xFFFFFF00u;
    sched_add_timer(0x200, rec_timer, 1, nullptr);   // due 0x100 after the wrap
    sched_add_timer(0x80, rec_timer, 2, nullptr);    // due 0xFFFFFF80, before it
    EXPECT_EQ(time_left(), 0x80u);
    at(0xFFFFFF80u);
    EXPECT_EQ(g_fired, (std::vector<uint16_t>{2}));
    // The loop's wait spans the wrap: the rest of this cycle plus the due time.
    EXPECT_EQ(time_left(), 0x180u);
    at(0xFFFFFFFFu);
    at(0x50u);   // wrapped, not yet due
    EXPECT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(time_left(), 0xB0u);
    at(0xFFu);
    EXPECT_EQ(g_fired.size(), 1u);
    at(0x100u);
    EXPECT_EQ(g_fired, (std::vector<uint16_t>{2, 1}));
}

TEST_F(SchedTimerTest, OverdueAcrossTheWrapStillFires)
{
    // The first reading after the wrap is small, yet the event of the old
    // cycle is overdue, not far in the future.
    g_now = 0xFFFFFFF0u;
    sched_add_timer(0x8, rec_timer, 7, nullptr);   // due 0xFFFFFFF8, this epoch
    at(0x4u);                                     // wrapped past it
    EXPECT_EQ(g_fired, (std::vector<uint16_t>{7}));
}

TEST_F(SchedTimerTest, CancelHandsBackArgumentAndPointerOnce)
{
    int cookie = 0;
    TimerId id = sched_add_timer(500, rec_timer, 0xBEEF, &cookie);
    ASSERT_NE(id, TIMER_ID_NONE);
    uint16_t arg = 0;
    void *ptr = nullptr;
    EXPECT_EQ(sched_cancel_timer(id, &arg, &ptr), 1);
    EXPECT_EQ(arg, 0xBEEF);
    EXPECT_EQ(ptr, &cookie);
    arg = 1;
    EXPECT_EQ(sched_cancel_timer(id, &arg, &ptr), 0);
    EXPECT_EQ(arg, 1);
    at(2000);
    EXPECT_TRUE(g_fired.empty());

    TimerId ran = sched_add_timer(10, rec_timer, 9, nullptr);
    at(2010);
    EXPECT_EQ(sched_cancel_timer(ran, nullptr, nullptr), 0);
    EXPECT_EQ(sched_cancel_timer(TIMER_ID_NONE, nullptr, nullptr), 0);
}

// A callback may add and cancel timers and post messages.
TimerId g_victim;
void rearm_timer(uint16_t arg, void *)
{
    g_fired.push_back(arg);
    if (arg < 3)
        sched_add_timer(0, rearm_timer, static_cast<uint16_t>(arg + 1), nullptr);
    if (arg == 1)
        sched_cancel_timer(g_victim, nullptr, nullptr);
    sched_post_message(0, CLASS_HCI_EVENT, word(arg));
}

TEST_F(SchedTimerTest, CallbacksMayAddCancelAndPost)
{
    sched_add_timer(10, rearm_timer, 1, nullptr);
    g_victim = sched_add_timer(20, rec_timer, 99, nullptr);
    at(1020);
    EXPECT_EQ(g_fired, (std::vector<uint16_t>{1, 2, 3}));
    std::lock_guard<std::mutex> l(g_rec.mu);
    ASSERT_EQ(g_rec.taken.size(), 3u);
    EXPECT_EQ(g_rec.taken[2].value, 3u);
}

TEST_F(SchedTimerTest, DueEventsFireBeforeEachTasksTurn)
{
    // Task 3's handler arms an immediate event that posts to task 4; the
    // event runs before task 4's turn in the same pass.
    g_handlerOverride[3] = [](void **) {
        sched_take_message(3, nullptr, nullptr);
        sched_add_timer(0, [](uint16_t, void *) { sched_post_message(4, CLASS_L2CAP, word(44)); }, 0, nullptr);
    };
    sched_post_message(3, CLASS_L2CAP, nullptr);
    EXPECT_EQ(sched_run_until_idle(10), 1u);
    std::lock_guard<std::mutex> l(g_rec.mu);
    ASSERT_EQ(g_rec.taken.size(), 1u);
    EXPECT_EQ(g_rec.taken[0].task, 4);
}

// Every reading steps a shared counter across the wrap; readers on several
// threads must count that one wrap once, whichever of them sees it.
std::atomic<uint32_t> g_ticking;
uint32_t ticking_clock()
{
    return g_ticking.fetch_add(1);
}

TEST_F(SchedTest, ConcurrentReadersCountOneWrapOnce)
{
    g_ticking = 0xFFFFFFFFu - 2000;
    sched_set_clock(ticking_clock);
    pthread_mutex_lock(&g_schedMutex);
    uint32_t before = g_sched->epoch;
    pthread_mutex_unlock(&g_schedMutex);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([] {
            for (int i = 0; i < 1000; ++i)
                sched_now_us();
        });
    for (auto &r : readers)
        r.join();
    pthread_mutex_lock(&g_schedMutex);
    EXPECT_EQ(g_sched->epoch, before + 1);
    pthread_mutex_unlock(&g_schedMutex);
}

TEST(SchedClock, IsMonotonicMicrosecondsIn32Bits)
{
    uint32_t a = sched_now_us();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t ref = static_cast<uint32_t>(ts.tv_sec) * 1000000u + static_cast<uint32_t>(ts.tv_nsec / 1000);
    EXPECT_LT(ref - a, 1000000u);
}

} // namespace
