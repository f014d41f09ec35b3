// Rig of the search manager's table tests: the real task behind sdQueue on
// the scheduler's test clock, with recording queues for the connection
// manager, the security controller and two requesters.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/task_table.h"
#include "profiles/sd_inst.h"

namespace sdtest {

// One message a recording queue took (freed by the rig).
struct Msg {
    QueueId queue;
    MsgClass cls;
    void *prim;
    PrimType type() const { return *static_cast<const PrimType *>(prim); }
    template <typename T> const T *as() const { return static_cast<const T *>(prim); }
};

inline BdAddr dev(uint32_t lap) { return BdAddr{lap, 0x42, 0x00AA}; }
inline bool is(const BdAddr &a, uint32_t lap) { return a.lap == lap && a.uap == 0x42 && a.nap == 0x00AA; }

// The complete local name of a report's device information.
std::string nameOf(const uint8_t *info, uint32_t length);
// The 16-bit UUIDs of the information's list, in order.
std::vector<uint16_t> uuidsOf(const uint8_t *info, uint32_t length);

// EIR fields: a complete name, a 16-bit list.
std::vector<uint8_t> eirName(const std::string &name);
std::vector<uint8_t> eirUuid16(uint8_t type, const std::vector<uint16_t> &uuids);

class SdTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void run();
    void advance_ms(uint32_t ms);
    void toSd(MsgClass cls, void *prim);
    // Answers the start-up's device-list request with these bonds.
    void loadBonds(const std::vector<ScDeviceRecord> &bonds);
    static ScDeviceRecord bond(uint32_t lap, const char *name, uint32_t cod = 0x5A020C, uint8_t trusted = 0);

    // The application's own search.
    void search(QueueId q, uint32_t durationMs = 30000, uint32_t flags = 0, uint32_t cod = 0, uint32_t mask = 0);
    void heard(uint32_t lap, const std::vector<uint8_t> &eir = {}, uint32_t cod = 0x5A020C, int8_t rssi = -60);
    void nameRead(uint32_t lap, uint8_t result, const char *name);
    SdRemoteNameCfm lookup(uint32_t lap);   // the answer's info freed

    // What the recording queues took since the last call.
    std::vector<Msg> take();
    static std::vector<Msg> of(const std::vector<Msg> &v, MsgClass cls, PrimType type);
    std::vector<const SdSearchDeviceInd *> reports(const std::vector<Msg> &v, QueueId q);
    std::vector<uint8_t> closes(const std::vector<Msg> &v, QueueId q);

    QueueId app() const;
    QueueId other() const;

    SchedInstance *sched_ = nullptr;
    std::vector<Msg> kept_;
};

} // namespace sdtest
