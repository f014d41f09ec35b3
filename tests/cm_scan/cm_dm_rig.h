// Rig of the connection manager's device-manager-side tests: its state in
// the test, every queue it posts to recording (the device manager's, the
// connection manager's own for the lock releases, the fixed receivers and
// two requesters), on the scheduler's test clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/scheduler/sched.h"
#include "log_capture.h"
#include "test_root.h"

namespace cmtest {

// One message a recording queue took (freed by the rig).
struct Rec {
    QueueId queue;
    MsgClass cls;
    void *prim;
    PrimType type() const { return *static_cast<const PrimType *>(prim); }
    template <typename T> T *as() const { return static_cast<T *>(prim); }
};

inline BdAddr addr(uint32_t lap) { return BdAddr{lap, 0x5E, 0x1A2B}; }
// The same address kept in a small ring, for calls that take a pointer.
inline const BdAddr *ap(uint32_t lap)
{
    static BdAddr ring[16];
    static unsigned next;
    BdAddr *a = &ring[next++ % 16];
    *a = addr(lap);
    return a;
}

class CmDmRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void run();
    void advance_ms(uint32_t ms);
    // HCI opcodes (or DM types) of what went to the device manager since the last call.
    std::vector<uint16_t> dm_types();
    std::vector<Rec> dm();
    // CM_PRIM messages a queue took since the last call (cmQueue's are the lock releases).
    std::vector<Rec> up(QueueId queue);
    // Types only, and the one-byte result answers as (type, result).
    std::vector<PrimType> up_types(QueueId queue);
    std::vector<std::pair<PrimType, uint8_t>> results(QueueId queue);
    // Number of DM-lock and service-lock releases posted since the last call.
    int dm_releases();
    int service_releases();

    CmDmSide d_{};
    CmDmSideCore core_{0, 0, 1, 0, 6, 0, nullptr};
    QueueId app_ = 0, other_ = 0;   // two requesters: pbapAppQueue and hfQueue

private:
    void count_releases();
    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<LogCapture> log_;
    SchedInstance *inst_ = nullptr;
    std::vector<Rec> kept_;
    int dmReleases_ = 0, serviceReleases_ = 0;
};

} // namespace cmtest
