// The loop on its own thread: waking from idle, background vectors and the
// timed wait driven by the test clock.
#include "sched_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <linux/futex.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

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
std::atomic<long> g_loopTid{0};

// The loop thread as the kernel sees it, so that a test waits for the loop
// to reach its wait instead of sleeping: how often it has blocked, and
// whether it is blocked in a condition-variable wait now (a futex wait with
// a bit set; a contended mutex blocks in a plain futex wait instead).
long loop_blocks()
{
    std::ifstream f("/proc/self/task/" + std::to_string(g_loopTid.load()) + "/status");
    std::string key;
    while (f >> key) {
        long v;
        if (key == "voluntary_ctxt_switches:" && f >> v)
            return v;
    }
    return -1;
}

bool loop_in_condition_wait()
{
    std::ifstream f("/proc/self/task/" + std::to_string(g_loopTid.load()) + "/syscall");
    long nr = -1;
    std::string addr, op;
    if (!(f >> nr >> addr >> op) || nr != SYS_futex)
        return false;
    return (std::stol(op, nullptr, 16) & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
}

// True once the loop has blocked more than `blocksBefore` times and waits
// for work now.
bool loop_waits_after(long blocksBefore)
{
    for (int i = 0; i < 20000; ++i) {
        if (loop_in_condition_wait() && loop_blocks() > blocksBefore)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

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
            g_loopTid = syscall(SYS_gettid);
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
        const long blocks = loop_blocks();
        if (c.farTimer)
            sched_add_timer(3600u * 1000000u, far_timer, 0, nullptr);
        // The loop waits again (with the timed event, for an hour).
        ASSERT_TRUE(loop_waits_after(c.farTimer ? blocks : -1)) << c.name;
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
    ASSERT_TRUE(loop_waits_after(-1));
    long blocks = loop_blocks();
    std::thread([] { raise_bg_int1(); }).join();
    EXPECT_TRUE(g_ev.wait_for_count(1));
    ASSERT_TRUE(loop_waits_after(blocks));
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
    ASSERT_TRUE(loop_waits_after(-1));
    g_now = 0x10u;
    long blocks = loop_blocks();
    sched_poke();
    ASSERT_TRUE(loop_waits_after(blocks));
    g_now = due - 1;
    blocks = loop_blocks();
    sched_poke();
    // The loop has looked at the clock one microsecond early and waits again.
    ASSERT_TRUE(loop_waits_after(blocks));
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
