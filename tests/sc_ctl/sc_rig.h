// Rig of the security controller's table tests: the real task behind
// scQueue on the scheduler's test clock, a recording connection manager
// (its senders and cmQueue), and recording queues for the search manager
// and the two applications.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/profile_managers/security_controller/sc_inst.h"
#include "drivers/scheduler/sched.h"
#include "log_capture.h"
#include "sc_cm_stand_in.h"
#include "stack/dm/dm_prim.h"
#include "test_root.h"

namespace sctest {

// One upstream message a recording queue took (freed by the rig).
struct Up {
    QueueId queue;
    MsgClass cls;
    void *prim;
    PrimType type() const { return *static_cast<const PrimType *>(prim); }
    template <typename T> const T *as() const { return static_cast<const T *>(prim); }
};

inline BdAddr phone(uint32_t lap) { return BdAddr{lap, 0x5E, 0x1A2B}; }

class ScTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void run();
    void advance_ms(uint32_t ms);
    // Start-up answered: local version, local address, security mode; what
    // the controller sent meanwhile is dropped unless `drain` is false.
    void ready(uint8_t hciVersion = 6, bool drain = true);
    void post(MsgClass cls, void *prim);
    template <typename T> T *dm(PrimType type, const BdAddr &a)
    {
        T *p = primNew<T>(type);
        set_addr(p, a);
        return p;
    }
    template <typename T> void set_addr(T *p, const BdAddr &a)
    {
        if constexpr (requires { p->addr; })
            p->addr = a;
    }
    // What the recording queues took since the last call (owned by the rig).
    std::vector<Up> up();
    static std::vector<Up> of(const std::vector<Up> &v, PrimType type, QueueId queue = QUEUE_ID_NONE);
    static std::vector<CmCall> of(const std::vector<CmCall> &v, uint16_t type);
    std::vector<CmCall> cm() { return cmTake(); }

    // Device-manager events and CM answers the tests send often.
    void acl_opened(const BdAddr &a);
    void acl_closed(const BdAddr &a);
    void link_key(const BdAddr &a, uint8_t type, uint8_t fill);
    void io_response(const BdAddr &a, uint8_t io, uint8_t auth, uint8_t oob = 0);
    void io_request(const BdAddr &a);
    // The search manager knows nothing; the remote-name read answers `name`.
    void name_lookup(const BdAddr &a, const char *name, uint8_t result = 0);
    void bonding_cfm(const BdAddr &a, uint8_t status);
    void bond_record(const BdAddr &a, uint8_t keyType, uint8_t trusted, uint8_t fill = 0x11);

    ScInst *inst() { return scInst; }

    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<LogCapture> log_;
    SchedInstance *sched_ = nullptr;
    std::vector<Up> kept_;
};

} // namespace sctest
