// Rig of the RFCOMM tests: RFCOMM's four tasks in this process between a
// recording L2CAP (the L2CAP router's queue: requests are recorded, every
// data write is confirmed and its frame kept), a recording device manager
// (security checks) and a recording user (the connection manager's queue,
// reached through the RFCOMM router), on the scheduler's test clock. The
// test plays the phone with frames built here from the TS 07.10 format.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "log_capture.h"
#include "stack/common/bd_addr.h"
#include "stack/rfcomm/rfc_prim.h"
#include "test_root.h"

namespace rfctest {

typedef std::vector<uint8_t> Bytes;

struct Rec {
    QueueId queue;
    MsgClass cls;
    void *prim;
    PrimType type() const { return *static_cast<const PrimType *>(prim); }
    template <typename T> T *as() const { return static_cast<T *>(prim); }
};

inline BdAddr phone(uint32_t lap = 0x334455) { return BdAddr{lap, 0x22, 0x0011}; }

// Whole frames as the phone sends them (FCS over address and control for
// UIH, plus the length otherwise).
Bytes frame(uint8_t dlci, uint8_t cr, uint8_t control, const Bytes &info, int credits = -1);
// A multiplexer command: type byte (type << 2 | cr << 1 | 1), length, value.
Bytes mcc(uint8_t type, uint8_t cr, const Bytes &value);
uint8_t fcsOf(const Bytes &b, size_t n);

class RfcTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void run();
    void advance_ms(uint32_t ms);

    // L2CAP primitives to RFCOMM's L2CAP task.
    void l2cap_in(void *prim);
    void register_cfm();
    void connect_cfm(const BdAddr &a, uint16_t cid, uint16_t result);
    void connect_ind(const BdAddr &a, uint16_t cid, uint16_t identifier);
    void config_ind(uint16_t cid, uint8_t identifier, const Bytes &options, uint8_t more = 0);
    void config_cfm(uint16_t cid, uint16_t result, uint16_t mtu);
    void disconnect_ind(uint16_t cid, uint16_t identifier);
    // dropped: L2CAP's mark of a packet beyond our MTU.
    void frame_in(uint16_t cid, const Bytes &bytes, uint16_t dropped = 0);
    // The phone's MTU option (and a flow specification with a token rate).
    static Bytes mtu_option(uint16_t mtu);
    static Bytes flow_option(uint8_t serviceType, uint32_t tokenRate);

    // Registers a server channel for the user through the router.
    uint8_t register_channel();
    // A multiplexer this side starts, driven to open with the phone's MTU;
    // returns its id.
    uint8_t open_outgoing(const BdAddr &a, uint16_t cid, uint16_t frameSize, uint16_t peerMtu);
    // A multiplexer the phone starts, driven to open; returns its id.
    uint8_t open_incoming(const BdAddr &a, uint16_t cid, uint16_t frameSize, uint16_t peerMtu);
    // The same up to the phone's SABM on DLCI 0, which is not sent.
    uint8_t configure_incoming(const BdAddr &a, uint16_t cid, uint16_t frameSize, uint16_t peerMtu);
    // The phone's PN command and our answer through the user; then the
    // phone's SABM, the security check granted and the user's accept.
    void open_incoming_dlc(uint16_t cid, uint8_t mux, uint8_t channel, uint8_t peerCr, uint8_t creditFlow);
    // Answers the security check last asked.
    void grant(uint8_t status = 0);

    // What each recording queue took since the last call.
    std::vector<Rec> l2cap();
    std::vector<Rec> user();
    std::vector<Rec> dm();
    // Frames written to L2CAP since the last call.
    std::vector<Bytes> frames();
    // The multiplexer commands among those frames (information fields of
    // UIH frames on DLCI 0).
    static std::vector<Bytes> commands(const std::vector<Bytes> &frames);
    static std::vector<Rec> of_type(const std::vector<Rec> &recs, PrimType type);
    template <typename T> T *last(const std::vector<Rec> &recs, PrimType type)
    {
        std::vector<Rec> v = of_type(recs, type);
        return v.empty() ? nullptr : v.back().as<T>();
    }

    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<LogCapture> log_;
    SchedInstance *inst_ = nullptr;
    std::vector<Rec> kept_;
    void *lastAccess_ = nullptr;
    uint8_t ident_ = 1;
};

} // namespace rfctest
