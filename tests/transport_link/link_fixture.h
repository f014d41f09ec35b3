// Shared test rig of the transport tests: a three-task scheduler table
// (event collector, connection-manager collector, vendor-command task) on a
// test clock, the UART rings in place of the threads, and an independent
// controller-side H5 codec to build and read frames byte-exactly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "test_root.h"

namespace linktest {

typedef std::vector<uint8_t> Bytes;

// Appends byte by byte (the range insert trips a false bounds warning of
// GCC 12 on small vectors).
inline void append(Bytes &to, const Bytes &from)
{
    to.reserve(to.size() + from.size());
    for (uint8_t x : from)
        to.push_back(x);
}

struct Frame {
    uint8_t type;
    uint8_t rel;
    uint8_t seq;
    uint8_t ack;
    bool crc;
    Bytes payload;
};

// Controller-side framing: header, checksum, CRC (optional), SLIP.
Bytes h5_frame(uint8_t type, uint8_t rel, uint8_t seq, uint8_t ack, const Bytes &payload, bool crc = true);
// Unescaped body (header + payload + CRC) of one frame, for corruption tests.
Bytes h5_body(uint8_t type, uint8_t rel, uint8_t seq, uint8_t ack, const Bytes &payload, bool crc = true);
Bytes slip(const Bytes &body);
// Splits a byte stream into checked frames; a bad frame fails the test.
std::vector<Frame> h5_parse(const Bytes &stream);
uint16_t ref_crc(const uint8_t *p, size_t n);

struct Collected {
    uint16_t task;
    MsgClass cls;
    void *payload;
};

extern QueueId g_evtQueue;

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void run();
    void advance_us(uint32_t us);
    void feed(const Bytes &bytes);
    std::vector<Frame> sent();
    // SYNC / CONFIG exchange until the link is active; drains what was sent.
    void make_active();
    // Reliable frame from the controller with the next sequence number.
    void feed_reliable(uint8_t type, const Bytes &payload);
    std::vector<Collected> take_collected();
    bool log_has(const std::string &needle) const;
    void free_collected(Collected &c);

    std::unique_ptr<TestRoot> root_;
    SchedInstance *inst_ = nullptr;
    uint8_t ctrlSeq_ = 0;   // next sequence number the controller sends
    uint8_t ctrlAck_ = 0;   // next sequence number the controller expects
    bool useAdapter_ = false;
};

// What the H5 tests' upper layer saw.
struct Delivered {
    uint8_t chan;
    Bytes data;
};
extern std::vector<Delivered> g_delivered;
extern int g_linkUps;

} // namespace linktest
