// The loop on its own thread: waking from idle, background vectors and the
// timed wait driven by the test clock.
#include "sched_fixture.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "drivers/scheduler/sched_internal.h"

using namespace schedtest;

namespace {

// Generous bound for "at once": without a signal the loop would sleep for
// ever (or an hour by the test clock), so any wake within it is the signal's.
constexpr auto kWake = std::chrono::seconds(20);

struct Event {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    void hit()
    {
        std::lock_guard<std::mutex> l(mu);
        ++count;
        cv.notify_all();
    }
    int get()
    {
        std::lock_guard<std::mutex> l(mu);
        return count;
    }
    bool wait_for_count(int n)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, kWake, [&] { return count >= n; });
    }
};
Event g_ev;
std::thread::id g_loopThread;

class SchedLoopTest : public SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        g_ev.count = 0;
    }
    void start()
    {
        loop_ = std::thread([] {
            g_loopThread = std::this_thread::get_id();
            sched();
        });
        // Task 0's init runs first on the loop thread.
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> l(g_rec.mu);
                if (g_rec.inits.size() == 25)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "task inits did not run";
    }
    void TearDown() override
    {
        sched_stop();
        if (loop_.joinable())
            loop_.join();
        SchedTest::TearDown();
    }
    std::thread loop_;
};

void signal_handler(void **)
{
    void *p = nullptr;
    if (sched_take_message(sched_running_task(), nullptr, &p))
        pfree(p);
    EXPECT_EQ(std::this_thread::get_id(), g_loopThread);
    g_ev.hit();
}

void far_timer(uint16_t, void *) {}

TEST_F(SchedLoopTest, PostFromAnotherThreadWakesIdleLoop)
{
    g_handlerOverride[12] = signal_handler;
    struct Case {
        const char *name;
        bool farTimer;   // an event an hour away by the test clock
    };
    const Case cases[] = {{"no timed events", false}, {"timed event pending", true}};
    start();
    int n = 0;
    for (const Case &c : cases) {
        if (c.farTimer)
            sched_add_timer(3600u * 1000000u, far_timer, 0, nullptr);
        // Let the loop reach its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::thread poster([] { sched_post_message(12, CLASS_SDP, word(1)); });
        poster.join();
        EXPECT_TRUE(g_ev.wait_for_count(++n)) << c.name;
    }
}

void vector_handler(SchedInstance *)
{
    EXPECT_EQ(std::this_thread::get_id(), g_loopThread);
    EXPECT_EQ(sched_running_task(), SCHED_NO_TASK);
    g_ev.hit();
}

TEST_F(SchedLoopTest, RaisedVectorWakesIdleLoop)
{
    ASSERT_EQ(register_bg_int(1, vector_handler), 1);
    ASSERT_EQ(register_bg_int(2, vector_handler), 1);
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread([] { raise_bg_int1(); }).join();
    EXPECT_TRUE(g_ev.wait_for_count(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread([] { raise_bg_int2(); }).join();
    EXPECT_TRUE(g_ev.wait_for_count(2));
}

TEST_F(SchedLoopTest, TimedWaitFollowsTheClockAcrossTheWrap)
{
    // Ten seconds by the test clock, crossing the wrap; the loop must not
    // fire early and must fire once the clock gets there.
    g_now = 0xFFFFFF00u;
    start();
    sched_add_timer(10u * 1000000u, [](uint16_t, void *) { g_ev.hit(); }, 0, nullptr);
    const uint32_t due = 0xFFFFFF00u + 10u * 1000000u;   // wrapped
    g_now = 0x10u;
    sched_poke();
    g_now = due - 1;
    sched_poke();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_ev.get(), 0);
    g_now = due;
    sched_poke();
    EXPECT_TRUE(g_ev.wait_for_count(1));
}

// ---- background vectors ---------------------------------------------------

std::vector<int> g_ran;

template <int V> void bg(SchedInstance *)
{
    g_ran.push_back(V);
    if (V == 1 && g_ran.size() == 1) {
        raise_bg_int1();   // seen next call: vector 1 already had its turn
        raise_bg_int2();   // seen later in this call
    }
}

TEST_F(SchedTest, VectorsRunLowestFirstOncePerCall)
{
    g_ran.clear();
    ASSERT_EQ(register_bg_int(1, bg<1>), 1);
    ASSERT_EQ(register_bg_int(2, bg<2>), 1);
    ASSERT_EQ(register_bg_int(5, bg<5>), 1);
    ASSERT_EQ(register_bg_int(8, bg<8>), 1);
    pthread_mutex_lock(&g_schedMutex);
    g_sched->bgPending = 0x80 | 0x10 | 0x08 | 0x01;   // vector 4 has no handler
    pthread_mutex_unlock(&g_schedMutex);
    sched_run_bg_ints(g_sched);
    EXPECT_EQ(g_ran, (std::vector<int>{1, 2, 5, 8}));
    sched_run_bg_ints(g_sched);
    EXPECT_EQ(g_ran, (std::vector<int>{1, 2, 5, 8, 1}));
    sched_run_bg_ints(g_sched);
    EXPECT_EQ(g_ran.size(), 5u);
}

TEST_F(SchedTest, RegisterBgIntRefusesVectorsOutsideOneToEight)
{
    const int bad[] = {0, 9, -1, 16};
    for (int v : bad) {
        log_clear();
        EXPECT_EQ(register_bg_int(v, bg<1>), 0) << v;
        std::vector<std::string> lines = log_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "register_bg_int error: sched: Invalid vector in register_bg_int(" + std::to_string(v) +
                                ")!");
    }
    for (int v = 1; v <= 8; ++v)
        EXPECT_EQ(register_bg_int(v, bg<1>), 1) << v;
}

} // namespace
