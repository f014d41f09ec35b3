// The service's 31 tasks in registration order: a task's index is its
// QueueId. Each task keeps its QueueId in the variable named here, written
// by the scheduler while it registers the table (0xFFFF until then).
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"

#define DOVRA_TASK_COUNT 31
#define QUEUE_UNSET QUEUE_ID_NONE

// Lower stack
extern QueueId dmQueue;            //  0 device manager
extern QueueId dmHciQueue;         //  1 device manager HCI-event side
extern QueueId dmAclQueue;         //  2 device manager ACL side
extern QueueId l2capQueue;         //  3
extern QueueId l2capRouterQueue;   //  4
extern QueueId l2capDmQueue;       //  5 L2CAP device-manager side
extern QueueId rfcQueue;           //  6
extern QueueId rfcRouterQueue;     //  7
extern QueueId rfcL2capQueue;      //  8
extern QueueId rfcDmQueue;         //  9
extern QueueId vendorCmdQueue;     // 10 vendor-command task (HCI layer)
extern QueueId bnepQueue;          // 11
extern QueueId sdpL2capQueue;      // 12
extern QueueId sdpQueue;           // 13
// Connection manager, security controller, profile managers
extern QueueId cmQueue;            // 14
extern QueueId scQueue;            // 15
extern QueueId sdQueue;            // 16 device search manager
extern QueueId hfQueue;            // 17 hands-free manager
extern QueueId pbapServerQueue;    // 18
extern QueueId pbapClientQueue;    // 19
extern QueueId avQueue;            // 20
extern QueueId avrcpQueue;         // 21
// Applications (their queue variables live with the applications)
extern QueueId scAppQueue;         // 22
extern QueueId hfpAppQueue;        // 23
extern QueueId pbapAppQueue;       // 24
extern QueueId a2dpAppQueue;       // 25
extern QueueId sppQueue;           // 26 SPP manager instance 0 (27-29 keep no variable)
extern QueueId sppAppQueue;        // 30

// One row of the table. `queue` is null for SPP instances 1-3, whose
// QueueIds are discarded.
struct DovraTask {
    const char *name;
    QueueId *queue;
    SchedTaskFn init;
    SchedTaskFn deinit;
    SchedTaskFn handler;
};

extern const DovraTask dovra_task_table[DOVRA_TASK_COUNT];

// The service's table for sched_set_task_table: registers every row in order.
void dovra_register_tasks(uint16_t instance);
