// A rig for the connection manager: the real CM task with every other task
// of the service table replaced by a recorder, the scheduler on a test
// clock. Posts to the CM are run to idle; what the CM sent is read back per
// queue and freed by the rig.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "stack/dm/dm_prim.h"
#include "tests/task_rig/recording_rig.h"

using RigMsg = taskrig::Recorded;

class CmRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void run();
    void advance(uint32_t us);
    void post(MsgClass cls, void *payload);
    // Messages the CM posted to `queue` since the last take, oldest first;
    // the rig frees them at the end of the test.
    std::vector<RigMsg> take(QueueId queue);
    // The oldest DM request not taken yet; payload null when none.
    RigMsg nextDm();
    // Types of the DM requests not taken yet, which are taken.
    std::vector<PrimType> dmTypes();
    // The vendor channel as the product's vendor task runs it: every
    // CLASS_VENDOR request goes back to the CM unchanged. Returns how many.
    int echoVendor();
    // Runs start-up to its end on a controller of LMP version 10 without a
    // memory fix that answers every write with success; RFCOMM's part is
    // stood in for by the synchronous-connection registration's answer.
    void startUp();
    // Start-up up to the local-version read: the key-store requests echoed
    // and the registration answered.
    void openStartup();
    // An ACL to the address comes up and its remote-features read is answered.
    void aclUp(const BdAddr &addr);

    // DM answers.
    void dmStatus(PrimType type, uint8_t status);
    void dmLocalVersion(uint8_t status, uint8_t lmpVersion, uint16_t hciRevision);
    void dmRaw(void *prim) { post(CLASS_DM, prim); }
    // The device manager's answer to an ACL open of the CM.
    void dmAclOpenCfm(const BdAddr &addr, uint8_t success);
    // A mode change of the ACL to the address as the device manager reports it.
    void dmModeChange(const BdAddr &addr, uint8_t status, uint8_t mode, uint16_t interval = 0);
    // A CM_PRIM request posted to the CM.
    void request(void *req) { post(CM_PRIM, req); }

    CmData *cm() const { return cmData; }

private:
    SchedInstance *inst_ = nullptr;
};

extern std::vector<RigMsg> &g_rigRecorded;
// Set before SetUp: the real security controller runs beside the CM.
extern std::atomic<bool> g_rigRealSc;

// HCI opcodes (and the device manager's aliases) the CM's requests carry.
enum : PrimType {
    OP_READ_LOCAL_VERSION = 0x1001,
    OP_WRITE_PAGE_TIMEOUT = 0x0C18,
    OP_WRITE_PAGE_SCAN_ACTIVITY = 0x0C1C,
    OP_WRITE_INQUIRY_SCAN_ACTIVITY = 0x0C1E,
    OP_WRITE_VOICE_SETTING = 0x0C26,
    OP_READ_LOCAL_NAME = 0x0C14,
    OP_SET_EVENT_FILTER = 0x0C05,
    OP_WRITE_SCAN_ENABLE = 0x0C1A,
    OP_READ_CLASS_OF_DEVICE = 0x0C23,
    OP_WRITE_CLASS_OF_DEVICE = 0x0C24,
    OP_WRITE_EIR = 0x7018,
    OP_ENABLE_DUT = 0x1803,
    OP_QOS_SETUP = 0x0807,
    OP_WRITE_INQUIRY_SCAN_TYPE = 0x7009,
    OP_WRITE_INQUIRY_MODE = 0x700B,
    OP_WRITE_PAGE_SCAN_TYPE = 0x700D,
    OP_READ_CLOCK = 0x7012,
};
