// The A2DP application and the hands-free application as the only real
// tasks: the AV, AVRCP and hands-free managers record what they are sent as
// one text each, every other task drops its messages, and the filter chain
// is the recording fake of filters_fake.cpp. The scheduler runs on a test
// clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/a2dp_inst.h"
#include "core_cmdchan/pty_peer.h"
#include "profiles/av_prim.h"
#include "profiles/avrcp_prim.h"
#include "test_root.h"

namespace a2dpapp {

extern const BdAddr PHONE;      // in the pair list as "Phone A"
extern const BdAddr OTHER;

// The fake filter chain: the calls it saw ("run 2", "select", "set_config",
// "caps", "config", "remote", "data 13", "kill") and what it answers.
struct FakeFilters {
    std::vector<std::string> calls;
    int runResult[6] = {1, 1, 1, 1, 1, 1};
    uint8_t setConfigResult = 0;
    uint8_t remoteFlag = 8;
    std::vector<std::string> take();
};
FakeFilters &filters();

class Rig {
public:
    Rig();
    ~Rig();

    void run();
    void advanceMs(uint32_t ms);
    // What reached each manager since the last call.
    std::vector<std::string> av();
    std::vector<std::string> avrcp();
    std::vector<std::string> hf();
    // Lines on the command pseudo-terminal since the last call.
    std::string cmdLines();
    static std::string lines(const std::vector<std::string> &texts);

    void postAv(void *prim);
    void postAvrcp(void *prim);
    // Hands-free connected to the phone (lines and records emptied).
    void hfConnected(const BdAddr &addr = PHONE);
    // A2DP activated, then connected by the phone on connection `id`
    // (records, filter calls and lines emptied).
    void activated();
    void avConnected(uint8_t id = 0, const BdAddr &addr = PHONE);
    // The phone's configuration, open and start of stream `stream`.
    void configured(uint8_t id = 0, uint8_t stream = 1);
    void streaming(uint8_t id = 0, uint8_t stream = 1);
    // AVRCP connected by this side's request on connection `id`.
    void avrcpOpen(uint8_t id = 0);
    // A metadata response frame (from the opcode on) with its response code.
    void metadataCfm(uint8_t code, uint8_t pdu, const std::vector<uint8_t> &params, uint8_t id = 0);

    A2dpAppInst *inst() const { return a2dpAppInst.load(); }

private:
    TestRoot root_;
    PtyPeer cmd_, second_;
    void *sched_ = nullptr;
};

// Builders of the AV manager's upstream messages.
AvStreamListInd *streamList(PrimType type, uint8_t label, std::vector<uint8_t> streams);
AvSetConfigurationInd *setConfigurationInd(uint8_t id, uint8_t stream, uint8_t seid, std::vector<uint8_t> caps);
AvStreamInd *streamInd(PrimType type, uint8_t stream, uint8_t label = 3);

std::string hex(const uint8_t *b, size_t n);

} // namespace a2dpapp
