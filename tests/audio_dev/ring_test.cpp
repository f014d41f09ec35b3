// The ring tone on the scheduler's test clock: the media player stand-in's
// event file shows the calls, their order and the ramp's steps.
#include "apps/audio_app.h"
#include "audio_test_util.h"
#include "drivers/scheduler/sched.h"
#include "log_capture.h"
#include "platform/media_player.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <sstream>

namespace {

// Runs the ring tone on a hand-driven microsecond clock shared by the scheduler and the media
// player. advance() moves that clock and lets the scheduler run due timers, the player appends
// each call with its time to a file, and events() parses that file back. expect_ring() then checks
// one start sequence and its volume ramp from a given index. Both clocks must be set before the
// scheduler is initialised, and events from the setup are skipped by count.
std::atomic<uint64_t> g_nowUs{0};
// The scheduler's time is 32 bits wide, so it would wrap after about 4295 seconds; the cases start
// at 5 and run for a few more.
uint32_t sched_clock() { return (uint32_t)g_nowUs.load(); }
uint64_t player_clock() { return g_nowUs.load(); }

QueueId g_idleQueue = QUEUE_ID_NONE;
void idle_handler(void **) { sched_take_message(g_idleQueue, nullptr, nullptr); }
void one_task(uint16_t inst) { sched_register_task(&g_idleQueue, nullptr, nullptr, idle_handler, inst); }

// One line of the event file: "5000000 setVolume 0 0 -> 0" gives the time, the call, the arguments
// "0 0" and status 0.
struct Event {
    uint64_t us;
    std::string call;
    std::string args;
    int status;
};

constexpr uint64_t kStepUs = 20000;

class RingTone : public ::testing::Test {
protected:
    void SetUp() override
    {
        audiotest::write_file(root.at("/system/etc/hux/ring.mp3"), std::string(4096, '\x55'));
        g_nowUs = 5000000;
        sched_set_clock(sched_clock);
        plat_media_player_set_clock(player_clock);
        sched_set_task_table(one_task);
        inst_ = init_sched(0);
        ASSERT_NE(inst_, nullptr);
        // Lets the work queued by the initialisation finish before a case begins.
        sched_run_until_idle(100);
        // Ends any ring an earlier case left behind. What this logs falls under skip_, which is
        // counted right after while it is still 0.
        ring_stop();
        skip_ = events().size();
    }
    void TearDown() override
    {
        // The ring is stopped while the scheduler still exists, since the ramp runs on its timers.
        ring_stop();
        sched_deinit_tasks(inst_);
        sched_free(inst_);
        sched_set_clock(nullptr);
        sched_set_task_table(nullptr);
        plat_media_player_set_clock(nullptr);
    }
    void advance(uint64_t us)
    {
        // Steps of 1 ms let each timer run at its own due time. One big jump would stamp several
        // ramp steps with the same late time.
        for (uint64_t t = 0; t < us; t += 1000) {
            g_nowUs += 1000;
            sched_run_until_idle(100);
        }
    }
    // The events since SetUp.
    std::vector<Event> events()
    {
        std::vector<Event> out;
        std::istringstream in(audiotest::read_file(root.at("/stub/audio/player.txt")));
        std::string line;
        while (std::getline(in, line)) {
            Event e;
            std::istringstream w(line);
            w >> e.us >> e.call;
            std::string word, args;
            // Arguments vary in number, so words are gathered up to the arrow; the status follows
            // it.
            while (w >> word && word != "->")
                args += (args.empty() ? "" : " ") + word;
            w >> e.status;
            e.args = args;
            out.push_back(e);
        }
        // The min keeps the erase within the vector if the file holds fewer events than were
        // skipped.
        out.erase(out.begin(), out.begin() + (long)std::min(skip_, out.size()));
        return out;
    }
    // Checks the start sequence at `at` and its ramp: 100 steps 20 ms apart
    // from 0.01 to exactly 1.0; returns the index after the last step.
    size_t expect_ring(const std::vector<Event> &ev, size_t at, size_t steps = 100)
    {
        const char *const start[][2] = {
            {"reset", ""}, {"setAudioStreamType", "0"}, {"setVolume", "0 0"},
            {"setDataSource", "0 576460752303423487"}, {"setLooping", "1"}, {"prepare", ""}, {"start", ""},
        };
        // An ASSERT cannot be used in a function that returns a value, so the size is checked
        // again and the function leaves before indexing past the end.
        EXPECT_GE(ev.size(), at + 7 + steps);
        if (ev.size() < at + 7 + steps)
            return ev.size();
        for (size_t i = 0; i < 7; i++) {
            EXPECT_EQ(ev[at + i].call, start[i][0]) << i;
            EXPECT_EQ(ev[at + i].args, start[i][1]) << i;
            EXPECT_EQ(ev[at + i].status, 0) << i;
        }
        uint64_t t0 = ev[at + 6].us;
        for (size_t i = 0; i < steps; i++) {
            const Event &e = ev[at + 7 + i];
            EXPECT_EQ(e.call, "setVolume") << i;
            // Step 0 carries the same time as start, and step 99 comes 1.98 s later. As advance()
            // moves the clock before running anything, the first step has to happen inside
            // ring_start itself.
            EXPECT_EQ(e.us, t0 + kStepUs * i) << i;
            float l = 0, r = 0;
            sscanf(e.args.c_str(), "%f %f", &l, &r);
            EXPECT_EQ(l, r) << i;
            EXPECT_NEAR(l, 0.01 * (double)(i + 1), 1e-4) << i;
            // The tolerance above would accept 0.9999, so the last step's printed text must be
            // exactly full volume.
            if (i + 1 == 100) {
                EXPECT_EQ(e.args, "1 1");
            }
        }
        return at + 7 + steps;
    }

    TestRoot root;
    LogCapture logs;
    SchedInstance *inst_ = nullptr;
    size_t skip_ = 0;
};

TEST_F(RingTone, StartsSilentAndRampsToExactlyFullInOneHundredSteps)
{
    ring_start();
    // Three seconds outlast the 1.98 s ramp, so stray calls after it would show up too.
    advance(3000000);
    std::vector<Event> ev = events();
    EXPECT_EQ(expect_ring(ev, 0), ev.size());   // nothing after full volume
    EXPECT_TRUE(LogCapture::has("set_vol_process ring_vol set 1.0"));
    EXPECT_EQ(sched_pending_timers(), 0u);
}

TEST_F(RingTone, SecondStartRestartsFromSilenceWithOneRamp)
{
    ring_start();
    // Breaks in at 600 ms, with the first ramp at about a third of full volume.
    advance(30 * kStepUs);
    size_t before = events().size();
    ring_start();
    advance(3000000);
    std::vector<Event> ev = events();
    // A timer surviving from the first ramp would add steps in between or at the end, and break
    // the times or the count.
    EXPECT_EQ(expect_ring(ev, before), ev.size());
    EXPECT_EQ(sched_pending_timers(), 0u);
}

TEST_F(RingTone, StopLeavesThePlayerSilentAndStoppedAndTheNextRingRampsAgain)
{
    ring_start();
    advance(10 * kStepUs);
    size_t before = events().size();
    ring_stop();
    advance(1000000);
    std::vector<Event> ev = events();
    // Exactly two new events in a second of 50 ramp periods: the ramp has ended, and the volume
    // goes to 0 before the stop.
    ASSERT_EQ(ev.size(), before + 2);
    EXPECT_EQ(ev[before].call, "setVolume");
    EXPECT_EQ(ev[before].args, "0 0");
    EXPECT_EQ(ev[before + 1].call, "stop");
    EXPECT_EQ(ev[before + 1].status, 0);
    ring_start();
    advance(3000000);
    ev = events();
    EXPECT_EQ(expect_ring(ev, before + 2), ev.size());
}

// The answer command stops the ring on a command thread while the ramp runs.
TEST_F(RingTone, StopFromAnotherThreadEndsTheRamp)
{
    ring_start();
    advance(5 * kStepUs);
    // Joined at once, with the test clock standing still, so the count taken next already includes
    // the stop's own events.
    std::thread([] { ring_stop(); }).join();
    size_t n = events().size();
    advance(1000000);
    EXPECT_EQ(events().size(), n);
    EXPECT_EQ(sched_pending_timers(), 0u);
}

} // namespace
