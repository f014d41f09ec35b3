// The hands-free application as the only real task: the hands-free manager
// and the device manager record what they are sent, every other task drops
// its messages. The scheduler runs on a test clock; process ends and waits
// go through the application's seams and are recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/hfp_inst.h"
#include "core_cmdchan/pty_peer.h"
#include "profiles/hf_prim.h"
#include "test_root.h"

namespace hfpapp {

extern const BdAddr PHONE;          // in the pair list as "Phone A"
extern const BdAddr STRANGER;       // not paired
extern const char PHONE_TEXT[];     // "00112233AABB"

// A second real row beside the hands-free application, and a look at every
// message the recorded queues receive before it is freed.
struct RigExtras {
    QueueId *queue;   // the extra task's row; null for none
    SchedTaskFn init;
    SchedTaskFn deinit;
    SchedTaskFn handler;
    void (*tap)(QueueId queue, MsgClass cls, void *payload);   // may be null
};

class Rig {
public:
    explicit Rig(const std::string &extraConf = "", const RigExtras *extras = nullptr);
    ~Rig();

    void run();
    void advanceMs(uint32_t ms);
    // Moves the test clock (timers already armed keep their due time).
    void setNowUs(uint32_t us);
    // What reached the hands-free manager since the last call, one text each:
    // "connect <addr>", "disconnect <role>", "at <text>", "chld <command>",
    // or "type 0x..".
    std::vector<std::string> hf();
    // Types posted to the device manager since the last call.
    std::vector<uint16_t> dm();
    // Lines on the command and second pseudo-terminals since the last call.
    std::string cmdLines();
    std::string secondLines();
    static std::string lines(const std::vector<std::string> &texts);

    void connectInd(uint8_t result, const BdAddr &addr = PHONE, uint8_t role = HFP_ROLE_HF);
    void disconnectInd(uint8_t reason, uint8_t role = HFP_ROLE_HF);
    void atInd(const char *text);
    // hfp_connect, the manager's success and the 200 ms report; the lines
    // and the manager's record are left empty.
    void connected(const BdAddr &addr = PHONE);

    HfpAppInst *inst() const { return g_instData_hfp.load(); }
    static std::vector<int> &exits();
    static std::vector<unsigned> &sleeps();

private:
    TestRoot root_;
    PtyPeer cmd_, second_;
    void *sched_ = nullptr;
};

} // namespace hfpapp
