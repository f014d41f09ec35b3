// The scheduler on a test clock with the tasks a test leaves unreal
// recording all they are sent, in one list in arrival order; the fixture
// registers its real tasks, reads the list back per queue and frees it.
#pragma once

#include <cstdint>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

namespace taskrig {

struct Recorded {
    QueueId queue;
    MsgClass cls;
    void *payload;
    bool taken;
    PrimType type() const { return payload ? *(const PrimType *)payload : (PrimType)0xFFFF; }
    template <typename T> const T *as() const { return (const T *)payload; }
};

extern std::vector<Recorded> g_recorded;

// The handler of every task that only records.
void recorder(void **);
// The clock back at its start and the scheduler made from `table`.
SchedInstance *startRecording(SchedTableFn table);
// The tasks ended, then every recorded message freed by `freeOne`.
void stopRecording(SchedInstance *inst, void (*freeOne)(const Recorded &));
void advanceClock(uint32_t us);
// Messages recorded for `queue` not taken yet, oldest first; taken now.
std::vector<Recorded> takeRecorded(QueueId queue);

} // namespace taskrig
