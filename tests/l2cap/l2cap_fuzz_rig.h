// A scheduler with L2CAP's three tasks and sinks that free whatever reaches
// the device manager's and the users' queues, for the fuzz targets: one
// fresh instance per input, the ACL output dropped, the clock driven by the
// input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace l2fuzz {

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    uint16_t u16() { return (uint16_t)(byte() | byte() << 8); }
};

// Starts the instance with the DM ready (ACL length, buffers), PSM 1
// registered for SDP's queue and 3 for the connection manager's.
void start(uint16_t aclLength, uint16_t buffers);
void stop();
void run();
void advance_ms(uint32_t ms);
// A link the device manager tells of, with this handle.
void link_up(uint16_t handle, uint32_t lap);
// One received ACL packet.
void acl(uint16_t handleWord, const uint8_t *bytes, uint16_t length);
void completed(uint16_t handle, uint16_t count);
// Answers every access request the device manager received so far (the
// users' connection indications are accepted when accept is set).
void answer_access(uint8_t status);

} // namespace l2fuzz
