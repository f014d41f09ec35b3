// The RFCOMM router (task 7): starts RFCOMM for its one user and hands that
// user every upward primitive, data as one flat buffer. Statistics reports
// and NSC indications stop here.
#pragma once

#include "drivers/scheduler/sched.h"

struct RfcRouter {
    QueueId user;
};

void rfcRouterInit(void **inst);
void rfcRouterDeinit(void **inst);
void rfcRouterHandler(void **inst);
