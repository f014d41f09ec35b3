// The AT command sender: one command outstanding, advanced by "OK",
// "ERROR" or two seconds of silence, nothing kept while disconnected, and
// never two outstanding when several threads queue at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hfp_app/hfp_app_rig.h"

using hfpapp::Rig;

namespace {

// Connected with the set-up commands answered, nothing outstanding.
void quiet_connection(Rig &rig)
{
    rig.connected();
    // The five set-up commands leave one at a time, each released by the answer to the one before,
    // so five answers are needed: four to bring out the rest and a fifth to settle the last.
    for (int i = 0; i < 5; i++)
        rig.atInd("\r\nOK\r\n");
    // Reading takes the recorded lines away, so the tests that follow see only what they caused
    // themselves.
    rig.hf();
}

// One action and exactly what must leave because of it. An empty `sent` is an assertion too: the
// command has to stay queued or the answer has to find nothing waiting.
struct FifoStep {
    enum Kind { QUEUE, OK, ERROR, WAIT_MS, CANCEL } kind;
    const char *text;   // QUEUE
    uint32_t ms;        // WAIT_MS
    std::vector<std::string> sent;
};

struct FifoCase {
    const char *what;
    std::vector<FifoStep> steps;
};

TEST(HfpAtSender, Fifo)
{
    // The timed cases add up across steps. In the restart case B leaves at 1500 ms and C at 1500 +
    // 2000 = 3500 ms. In the cancel case A's wait would have ended at 2000 ms, only 500 ms after B
    // left at 1500 ms; C must still wait until 3500 ms, and the cancelled X must not appear.
    const FifoCase cases[] = {
        {"three queued leave one per OK",
         {{FifoStep::QUEUE, "AT+A\r", 0, {"at AT+A\r"}},
          {FifoStep::QUEUE, "AT+B\r", 0, {}},
          {FifoStep::QUEUE, "AT+C\r", 0, {}},
          {FifoStep::OK, nullptr, 0, {"at AT+B\r"}},
          {FifoStep::OK, nullptr, 0, {"at AT+C\r"}},
          {FifoStep::OK, nullptr, 0, {}}}},
        {"ERROR advances like OK",
         {{FifoStep::QUEUE, "AT+A\r", 0, {"at AT+A\r"}},
          {FifoStep::QUEUE, "AT+B\r", 0, {}},
          {FifoStep::ERROR, nullptr, 0, {"at AT+B\r"}}}},
        {"silence: the next leaves 2 s after the first",
         {{FifoStep::QUEUE, "AT+A\r", 0, {"at AT+A\r"}},
          {FifoStep::QUEUE, "AT+B\r", 0, {}},
          {FifoStep::WAIT_MS, nullptr, 1999, {}},
          {FifoStep::WAIT_MS, nullptr, 1, {"at AT+B\r"}}}},
        {"an answer restarts the wait for the next",
         {{FifoStep::QUEUE, "AT+A\r", 0, {"at AT+A\r"}},
          {FifoStep::QUEUE, "AT+B\r", 0, {}},
          {FifoStep::QUEUE, "AT+C\r", 0, {}},
          {FifoStep::WAIT_MS, nullptr, 1500, {}},
          {FifoStep::OK, nullptr, 0, {"at AT+B\r"}},
          {FifoStep::WAIT_MS, nullptr, 1999, {}},
          {FifoStep::WAIT_MS, nullptr, 1, {"at AT+C\r"}}}},
        {"the wait of a cancelled command never releases a later one",
         {{FifoStep::QUEUE, "AT+A\r", 0, {"at AT+A\r"}},
          {FifoStep::QUEUE, "AT+X\r", 0, {}},
          {FifoStep::WAIT_MS, nullptr, 1000, {}},
          {FifoStep::CANCEL, nullptr, 0, {}},
          {FifoStep::WAIT_MS, nullptr, 500, {}},
          {FifoStep::QUEUE, "AT+B\r", 0, {"at AT+B\r"}},
          {FifoStep::QUEUE, "AT+C\r", 0, {}},
          {FifoStep::WAIT_MS, nullptr, 1999, {}},
          {FifoStep::WAIT_MS, nullptr, 1, {"at AT+C\r"}}}},
    };
    for (const FifoCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig per case keeps a command left outstanding by one case from holding back the
        // first command of the next.
        Rig rig;
        quiet_connection(rig);
        for (const FifoStep &s : c.steps) {
            switch (s.kind) {
            case FifoStep::QUEUE: at_send_cmd(s.text); break;
            case FifoStep::OK: rig.atInd("\r\nOK\r\n"); break;
            case FifoStep::ERROR: rig.atInd("\r\nERROR\r\n"); break;
            case FifoStep::WAIT_MS: rig.advanceMs(s.ms); break;
            case FifoStep::CANCEL: at_sender_cancel(); break;
            }
            // Compared after each step and not once at the end, so a command that leaves one step
            // early or late fails where it happened.
            EXPECT_EQ(rig.hf(), s.sent);
        }
    }
}

TEST(HfpAtSender, DroppedWhileDisconnected)
{
    Rig rig;
    at_send_cmd("AT+BLDN\r");
    EXPECT_EQ(at_sender_queued(), 0u);
    EXPECT_TRUE(rig.hf().empty());
    // The set-up commands are left unanswered here, so the disconnect has both an outstanding
    // command and queued ones to drop.
    rig.connected();
    rig.disconnectInd(0x13);
    EXPECT_EQ(at_sender_queued(), 0u) << "the disconnect drops what was queued";
    EXPECT_EQ(at_sender_outstanding(), 0);
}

TEST(HfpAtSender, NeverTwoOutstandingAcrossThreads)
{
    Rig rig;
    quiet_connection(rig);
    // 4 × 25 = 100 commands compete for the single outstanding place.
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; i++)
                at_send_cmd(("AT+T" + std::to_string(t) + "=" + std::to_string(i) + "\r").c_str());
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(rig.hf().size(), 1u);
    // Starts at 1 because one command has already left. The next 99 answers must each release
    // exactly one: two lines would mean a double send, none a lost command.
    for (int n = 1; n < kThreads * kEach; n++) {
        rig.atInd("\r\nOK\r\n");
        ASSERT_EQ(rig.hf().size(), 1u) << n;
    }
    // The hundredth answer settles the last command and finds the queue empty.
    rig.atInd("\r\nOK\r\n");
    EXPECT_TRUE(rig.hf().empty());
}

} // namespace
