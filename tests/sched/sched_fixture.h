// A 31-task test table laid out like the service's (four SPP instances at
// 26-29 keeping only the first QueueId), recording tasks, a test clock and
// a log capture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/scheduler/sched.h"

namespace schedtest {

constexpr int kTasks = 31;
constexpr int kSppFirst = 26;
constexpr int kSppCount = 4;

// Queue variables of the test table: one per task except SPP 1-3.
extern QueueId g_queues[kTasks];

struct Taken {
    uint16_t task;
    MsgClass cls;
    uint32_t value;   // first word of the payload
};

// What the recording tasks saw. Guarded because threaded tests read it.
struct Record {
    std::mutex mu;
    std::vector<uint16_t> inits;
    std::vector<uint16_t> deinits;
    std::vector<uint16_t> handlerCalls;
    std::vector<Taken> taken;
};
extern Record g_rec;

// Handler of every task unless a test swaps it: takes one message.
void record_handler(void **inst);
// Per-task handler override (null: record_handler).
extern SchedTaskFn g_handlerOverride[kTasks];

void table31(uint16_t instance);

// Payload carrying one word, freed by the recording handler.
void *word(uint32_t v);

// Test clock: the raw 32-bit microsecond reading.
extern std::atomic<uint32_t> g_now;
uint32_t test_clock();

// Captured log lines (text only).
std::vector<std::string> log_lines();
void log_clear();

class SchedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    SchedInstance *inst_ = nullptr;
};

} // namespace schedtest
