// A rig for the AV manager: the real AV task with every other task of the
// service table replaced by a recorder, the scheduler on a test clock. The
// application is a2dpAppQueue; the connection manager is a recorder whose
// answers the test posts. Recorded messages are freed by the rig.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "profiles/av_inst.h"
#include "tests/task_rig/recording_rig.h"

using Bytes = std::vector<uint8_t>;

using AvRigMsg = taskrig::Recorded;

constexpr uint16_t SIG_CID = 0x0041;
constexpr uint16_t MEDIA_CID = 0x0042;
extern const BdAddr PHONE;

class AvRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void run();
    void advance(uint32_t us);
    void post(MsgClass cls, void *payload);
    void avReq(void *msg) { post(AV_PRIM, msg); }
    std::vector<AvRigMsg> take(QueueId queue);
    std::vector<AvRigMsg> cm() { return take(cmQueue); }
    std::vector<AvRigMsg> app() { return take(a2dpAppQueue); }
    // The CM requests of that type not taken yet (taken now).
    std::vector<AvRigMsg> cmOf(PrimType type);
    // The signalling packets sent on `cid` so far, each confirmed so that
    // the next leaves, until no more come.
    std::vector<Bytes> sent(uint16_t cid = SIG_CID);

    // CM answers.
    void registerCfm(uint16_t psm = AV_PSM);
    void sdsRegisterCfm(uint16_t result, uint32_t handle = 0x10001);
    void sdsUnregisterCfm(uint16_t result, uint32_t handle = 0x10001);
    void connectAbleCfm(uint8_t result, uint16_t cid, uint16_t mtu = 672, BdAddr addr = PHONE);
    void connectCfm(uint8_t result, uint16_t cid, uint16_t mtu = 672, BdAddr addr = PHONE);
    void cancelConnectAbleCfm(uint8_t result);
    void dataInd(uint16_t cid, const Bytes &data);
    void dataCfm(uint16_t cid);
    void disconnectInd(uint16_t cid, uint8_t result);
    void modeChangeInd(uint16_t cid, uint8_t mode);

    // Ready with the sink role's record registered and the accept armed.
    void activeSink();
    // activeSink and the phone's signalling channel accepted (connection 0).
    void phoneConnected(uint16_t mtu = 672);
    // From a received SET_CONFIGURATION on: stream 0 configured, open and
    // with its media channel up (state 6), everything taken.
    void streamOpen();
    // streamOpen and a received START accepted: streaming.
    void streamStreaming();

    AvInstance *av() const { return avInst; }

private:
    SchedInstance *inst_ = nullptr;
};

extern std::vector<AvRigMsg> &g_avRecorded;
