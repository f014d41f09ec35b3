// One real task of the table between recorders: every other task records
// what it is sent. The scheduler runs on a test clock; a rig posts upstream
// primitives to the task's queue and reads back what reached the connection
// manager and the one application queue it watches.
#pragma once

#include <cstdint>
#include <vector>

#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/scheduler/sched.h"

namespace taskrig {

struct Msg {
    MsgClass cls;
    void *p;
    PrimType type() const { return *static_cast<const PrimType *>(p); }
    template <typename T> T *as() const { return static_cast<T *>(p); }
};

// The task under test as its table row would register it, the application
// queue whose messages are kept, and how a kept message that is not a CM
// primitive is freed (its members and itself).
struct TaskUnderTest {
    QueueId *queue;
    SchedTaskFn deinit;
    SchedTaskFn init;
    SchedTaskFn handler;
    QueueId *appQueue;
    void (*freeUp)(void *payload);
};

class TaskRig {
public:
    explicit TaskRig(const TaskUnderTest &task);
    ~TaskRig();
    TaskRig(const TaskRig &) = delete;
    TaskRig &operator=(const TaskRig &) = delete;

    // Runs until idle, then hands over what reached the CM and the application.
    std::vector<Msg> cm();
    std::vector<Msg> app();
    std::vector<Msg> appOf(PrimType type);
    void run();
    void advanceUs(uint32_t us);

    void post(void *msg, MsgClass cls = CM_PRIM);
    // The CM data requests since the last call, in order; the CM's other
    // requests go to pendingCm.
    std::vector<Msg> cmDataReqs();
    // The CM's confirm of one data request.
    void confirmData(const Msg &dataReq);
    template <typename T> static T *make(PrimType type)
    {
        T *p = static_cast<T *>(sched_zalloc(sizeof(T)));
        p->type = type;
        return p;
    }

    // CM requests left unread are kept too, and all freed at the end.
    std::vector<Msg> pendingCm;

private:
    void *inst_;
};

} // namespace taskrig
