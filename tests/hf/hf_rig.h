// The hands-free manager as the only real task: every other task of the
// table records what it is sent. The scheduler runs on a test clock; the
// rig plays the connection manager and the phone by posting upstream
// primitives to hfQueue, and reads back what the manager asked of the
// connection manager and told the application.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/scheduler/sched.h"
#include "profiles/hf_prim.h"
#include "tests/task_rig/task_rig.h"

namespace hfrig {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t HF_CHANNEL = 3;
constexpr uint8_t HS_CHANNEL = 4;
constexpr uint32_t HF_RECORD = 0x10000;
constexpr uint32_t HS_RECORD = 0x10001;
constexpr uint32_t AG_RECORD = 0x20005;
constexpr uint8_t LINK = 1;
extern const BdAddr PHONE;

using Msg = taskrig::Msg;

class Rig : public taskrig::TaskRig {
public:
    Rig();

    // Registered, activated with both records and listening on both roles.
    void activate(uint32_t features = 127, uint32_t headsetVolume = 1);
    // A phone connecting in on a role's channel.
    void connectIn(uint8_t channel, uint16_t maxFrame = 127);
    // The record reading of an incoming connection: each attribute answer
    // from `attrs` (id, value element), an error when missing; the AT
    // set-up's first command follows.
    void readRecord(const std::vector<std::pair<uint16_t, Bytes>> &attrs, uint8_t tag = 255);
    // The same with each attribute answer's bytes as given, in order of asking.
    void readRecordRaw(const std::vector<Bytes> &answers);
    // Bytes from the phone, in one block each.
    void phone(const std::string &text, uint8_t channel = HF_CHANNEL);
    // The AT texts sent since the last call, in order, each piece confirmed.
    std::vector<std::string> sent();
    // Incoming service level with the usual answers; ends connected.
    void serviceLevel(uint32_t agFeatures = 871);
    void linkLost(uint8_t channel, uint8_t status);
};

} // namespace hfrig
