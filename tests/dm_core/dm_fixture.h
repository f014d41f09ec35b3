// Rig of the device-manager tests: the three DM tasks of the service with a
// recording DM user and a recording L2CAP queue, on the scheduler's test
// clock, behind the real H5 link and HCI adapter. The test plays the
// controller: it reads the HCI commands the host framed and answers with
// raw event bytes, which go through the decoder like the controller's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "log_capture.h"
#include "stack/common/bd_addr.h"
#include "stack/dm/dm_acl.h"
#include "test_root.h"

namespace dmtest {

typedef std::vector<uint8_t> Bytes;

extern QueueId g_userQueue;
extern QueueId g_l2capQueue;

// One primitive the DM sent to a recording queue (freed by the fixture).
struct Up {
    MsgClass cls;
    void *prim;
    PrimType type() const { return *static_cast<const PrimType *>(prim); }
    template <typename T> const T *as() const { return static_cast<const T *>(prim); }
};

inline BdAddr addr(uint32_t lap, uint8_t uap = 0x5E, uint16_t nap = 0x1A2B) { return BdAddr{lap, uap, nap}; }
// Wire form of an address (LAP first, little-endian).
Bytes wire(const BdAddr &a);
void put16(Bytes &b, uint16_t v);

class DmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void run();
    void advance_us(uint32_t us);
    // Raw HCI event (code, parameters) from the controller.
    void event(uint8_t code, const Bytes &params);
    void command_complete(uint16_t opcode, const Bytes &ret, uint8_t credits = 1);
    void command_status(uint16_t opcode, uint8_t status, uint8_t credits = 1);
    // HCI commands the host sent since the last call (acknowledged).
    std::vector<Bytes> commands();
    // Primitives the DM sent to the user (or L2CAP) since the last call.
    std::vector<Up> ups();
    std::vector<Up> l2cap_ups();
    // Registers the recording user.
    void register_user();
    // A connected ACL record, removed again at tear-down.
    DmAclRecord *add_link(const BdAddr &a, uint16_t handle);
    void remove_link(DmAclRecord *acl);

    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<LogCapture> log_;
    SchedInstance *inst_ = nullptr;
    uint8_t ctrlSeq_ = 0;
    uint8_t hostNext_ = 0;
    std::vector<DmAclRecord *> links_;
    std::vector<Up> kept_;
};

// Opcode of a command's bytes.
inline uint16_t opcode_of(const Bytes &cmd) { return cmd.size() >= 2 ? (uint16_t)(cmd[0] | (cmd[1] << 8)) : 0; }

} // namespace dmtest
