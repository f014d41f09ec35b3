// The pairing, device-management and hands-free applications in their rows
// on the scheduler's test clock, every other task recording what it is
// sent; both pseudo-terminals read back and a fresh configuration root.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/text_utils.h"
#include "platform/hu_root.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "task_rig/recording_rig.h"
#include "test_root.h"

class AppsRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the scheduler (the tasks' inits run); the configuration and the
    // run mode must be in place before.
    void start();
    // The tasks ended and the stored settings removed, for a fresh start().
    void restart();
    void run();
    void advance(uint32_t us);
    void post(QueueId queue, MsgClass cls, void *payload);

    // What the tasks sent to a queue since the last look, oldest first.
    std::vector<taskrig::Recorded> sent(QueueId queue);
    std::vector<PrimType> sentTypes(QueueId queue);
    // The CR LF framed lines written since the last read.
    std::vector<std::string> lines();
    std::vector<std::string> secondLines();

    // The pair list as stored: "ADDR name" per entry, and lastaddr.
    std::vector<std::string> pairList();
    std::string lastAddr();
    // Writes a list of `count` phones 0011223344N0.. named "Phone N".
    void storePairs(int count);

    TestRoot root;
    SchedInstance *inst = nullptr;
    int cmdSlave = -1;
    int secondSlave = -1;
};

BdAddr phone_addr(int n);          // 00:11:22:33:44:n0
std::string phone_text(int n);     // "0011223344n0"
