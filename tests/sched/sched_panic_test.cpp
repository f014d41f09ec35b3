// Fatal paths end the process with 0 after logging and marking the restart;
// each runs in a forked child (death test) that shares the run-mode page.
#include "sched_fixture.h"

#include <climits>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "core/service_globals.h"

using namespace schedtest;

namespace {

class SchedPanicTest : public SchedTest {
protected:
    static void SetUpTestSuite()
    {
        // A fast death test forks without starting the binary again, so the child has the
        // messages, timers and overrides the test set up, and its write to the shared page is seen
        // by the parent.
        GTEST_FLAG_SET(death_test_style, "fast");
        if (!shared_state_page) {
            ASSERT_EQ(shared_state_page_create(), 0);
        }
    }
    void SetUp() override
    {
        SchedTest::SetUp();
        set_reboot(RUN_MODE_CLEAN);
    }
    void expect_restart_marked() { EXPECT_EQ(get_reboot(), RUN_MODE_RESTART); }
};

// The code is stringised, so it has to be a literal: PANIC_LINE("unknown task", 10) matches
// "sched_panic error: PANIC: unknown task (10)".
#define PANIC_LINE(text, code) "sched_panic error: PANIC: " text " \\(" #code "\\)"

TEST_F(SchedPanicTest, TakeFromTimerCallbackIsQueueAccessViolation)
{
    sched_post_message(0, CLASS_DM, word(1));
    sched_add_timer(0, [](uint16_t, void *) { sched_take_message(0, nullptr, nullptr); }, 0, nullptr);
    EXPECT_EXIT(sched_run_until_idle(5), ::testing::ExitedWithCode(0),
                PANIC_LINE("queue access violation", 14) ".*sched_panic ExitProcess");
    expect_restart_marked();
}

TEST_F(SchedPanicTest, TakeFromAnotherTasksQueueIsQueueAccessViolation)
{
    g_handlerOverride[3] = [](void **) { sched_take_message(4, nullptr, nullptr); };
    sched_post_message(3, CLASS_L2CAP, word(1));
    // Task 3 runs before task 4 in a pass, so queue 4 still holds this message when the handler
    // reaches for it.
    sched_post_message(4, CLASS_L2CAP, word(1));
    EXPECT_EXIT(sched_run_until_idle(5), ::testing::ExitedWithCode(0), PANIC_LINE("queue access violation", 14));
    expect_restart_marked();
}

TEST_F(SchedPanicTest, TakeFromAnotherThreadIsQueueAccessViolation)
{
    sched_post_message(0, CLASS_DM, word(1));
    // The thread is started inside the statement so that it lives in the child; a fork copies only
    // the calling thread.
    EXPECT_EXIT(std::thread([] { sched_take_message(0, nullptr, nullptr); }).join(),
                ::testing::ExitedWithCode(0), PANIC_LINE("queue access violation", 14));
}

TEST_F(SchedPanicTest, TakeBeyondTaskCountIsUnknownTask)
{
    // 31 is one past the last task, 30. Task 3 does not own it either, so code 10 instead of 14
    // shows that the range is checked before ownership.
    g_handlerOverride[3] = [](void **) { sched_take_message(31, nullptr, nullptr); };
    sched_post_message(3, CLASS_L2CAP, word(1));
    EXPECT_EXIT(sched_run_until_idle(5), ::testing::ExitedWithCode(0), PANIC_LINE("unknown task", 10));
    expect_restart_marked();
}

TEST_F(SchedPanicTest, PostToUnknownQueueIsUnknownTask)
{
    // Past the table, another instance, a queue variable never registered.
    const QueueId bad[] = {31, 0x0FFF, 0x1000, 0x1003, QUEUE_ID_NONE};
    for (QueueId q : bad) {
        EXPECT_EXIT(sched_post_message(q, CM_PRIM, nullptr), ::testing::ExitedWithCode(0),
                    PANIC_LINE("unknown task", 10))
            << std::hex << q;
    }
    expect_restart_marked();
}

struct ChildResult {
    int status;
    std::string err;
};

// Runs fn in a forked child and collects its stderr and exit status.
template <typename F> ChildResult run_child(F fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, ""};
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        fn();
        // Reached only if fn returns; 99 then fails a caller that expects 0.
        _exit(99);
    }
    // The read below ends only when no write end is open, the parent's own included.
    close(fds[1]);
    ChildResult r{-1, ""};
    char buf[512];
    ssize_t n;
    // Drained before waitpid: a child that fills the pipe blocks until someone reads, and waiting
    // for it first would hang both.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        r.err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

struct CodeCase {
    int code;
    const char *line;   // regex of the PANIC line, null when none is logged
};

TEST_F(SchedPanicTest, LogsTheTableTextOfTheCode)
{
    const CodeCase cases[] = {
        {0, PANIC_LINE("mystery", 0)},
        {7, PANIC_LINE("unexpected value", 7)},
        {17, PANIC_LINE("invalid prightsize pointer", 17)},
        {19, PANIC_LINE("primitive is oversize", 19)},
        {20, nullptr},
    };
    for (const CodeCase &c : cases) {
        // EXPECT_EXIT can only demand a match, so checking that a line is absent needs the
        // captured text.
        if (c.line) {
            EXPECT_EXIT(sched_panic(c.code), ::testing::ExitedWithCode(0), c.line) << c.code;
        } else {
            // No entry: the exit line only.
            ChildResult r = run_child([&] { sched_panic(c.code); });
            EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << c.code;
            EXPECT_EQ(r.err.find("PANIC"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("sched_panic ExitProcess"), std::string::npos) << r.err;
        }
        expect_restart_marked();
        // Cleared again so that the next code has to set the mark itself.
        set_reboot(RUN_MODE_CLEAN);
    }
}

TEST_F(SchedPanicTest, PanicTableHasTwentyEntriesAndEnds)
{
    int n = 0;
    // The entry with null text ends the table. Codes equal their index, 0 to 19, which makes 20
    // the first code without an entry.
    for (const SchedPanicEntry *e = sched_panic_table; e->text; ++e, ++n)
        EXPECT_EQ(e->code, n);
    EXPECT_EQ(n, 20);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCHED_NO_HUGE_ALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SCHED_NO_HUGE_ALLOC 1
#endif

TEST_F(SchedPanicTest, HeapExhaustionIsPanicOne)
{
#ifdef SCHED_NO_HUGE_ALLOC
    GTEST_SKIP() << "the sanitizer's allocator reports huge requests itself";
#else
    // Half of SIZE_MAX is 2^63 - 1 bytes on a 64-bit target, more than a process can map, so the
    // request fails without using up memory.
    EXPECT_EXIT(sched_alloc(SIZE_MAX / 2), ::testing::ExitedWithCode(0), PANIC_LINE("heap exhaustion", 1));
    EXPECT_EXIT(sched_zalloc(SIZE_MAX / 2), ::testing::ExitedWithCode(0), PANIC_LINE("heap exhaustion", 1));
    expect_restart_marked();
#endif
}

} // namespace
