// Rig of the L2CAP table tests: L2CAP's three tasks in this process with a
// recording device manager (its two queues), two recording users (the
// connection manager's and SDP's queues), the ACL output captured through
// L2CAP's sender seam, and the scheduler's test clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "log_capture.h"
#include "stack/common/bd_addr.h"
#include "stack/l2cap/l2cap_core.h"
#include "test_root.h"

namespace l2test {

typedef std::vector<uint8_t> Bytes;

// One primitive a recording queue took (freed by the rig).
struct Rec {
    QueueId queue;
    MsgClass cls;
    void *prim;
    PrimType type() const { return *static_cast<const PrimType *>(prim); }
    template <typename T> T *as() const { return static_cast<T *>(prim); }
};

// One ACL packet L2CAP sent.
struct Fragment {
    uint16_t handleWord;
    Bytes bytes;
};

inline BdAddr addr(uint32_t lap) { return BdAddr{lap, 0x5E, 0x1A2B}; }

class L2capTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The tasks of the run; the default has sinks for both users.
    virtual SchedTableFn task_table() const;

    void run();
    void advance_ms(uint32_t ms);
    // The device manager is ready: maximum ACL data length, buffers.
    void dm_ready(uint16_t aclLength, uint16_t buffers);
    // A link the device manager tells of by direct call.
    void incoming_link(const BdAddr &a, uint16_t handle);
    // Received ACL packet (handle word with its flags, L2CAP bytes).
    void acl_in(uint16_t handleWord, const Bytes &bytes);
    // A signalling packet on the link of `handle` holding the commands.
    void signal_in(uint16_t handle, const Bytes &commands);
    void completed(uint16_t handle, uint16_t count);
    void post_dm(void *prim);
    // Registers a PSM for a user through the router.
    void register_psm(uint16_t psm, QueueId user);

    // What the recording queues took since the last call.
    std::vector<Rec> dm();
    std::vector<Rec> user();
    std::vector<Fragment> fragments();
    // The signalling commands among the fragments (code, identifier, data).
    struct Command {
        uint8_t code;
        uint8_t identifier;
        Bytes data;
    };
    std::vector<Command> commands();
    // The recorded primitives of one type, and the one last taken.
    std::vector<Rec> of_type(const std::vector<Rec> &recs, PrimType type);
    // An incoming channel on the link of `handle`, driven to open: the
    // peer's request with source CID `remoteCid` for `psm` (registered by
    // `owner`), access granted, accepted, both configurations done. Returns
    // the local CID.
    uint16_t open_incoming(uint16_t handle, const BdAddr &a, uint16_t psm, uint16_t remoteCid);
    void grant_access(const BdAddr &a, uint16_t cid, uint8_t status = 0);
    uint8_t next_id_ = 1;

    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<LogCapture> log_;
    SchedInstance *inst_ = nullptr;
    std::vector<Rec> kept_;
};

// The recording task of the device manager's and the users' queues.
void collect_task(void **inst);

void put16(Bytes &b, uint16_t v);
uint16_t get16(const Bytes &b, size_t at);
// L2CAP basic frame: length, CID, payload.
Bytes frame(uint16_t cid, const Bytes &payload);
Bytes command(uint8_t code, uint8_t identifier, const Bytes &data);

} // namespace l2test
