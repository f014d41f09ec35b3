// The AVRCP manager task: one AVCTP connection on PSM 23 through the
// connection manager, the head unit's controller or target record, the
// remote's records read by the common search, and AV/C frames both ways.
#pragma once

#include "drivers/scheduler/sched.h"

void avrcpTaskInit(void **inst);
void avrcpTaskDeinit(void **inst);
void avrcpTaskHandler(void **inst);
