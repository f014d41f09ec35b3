// L2CAP's two scheduler tasks: task 3 takes L2CAP primitives from the
// router, task 5 the device manager's primitives.
#pragma once

void l2capTaskInit(void **inst);
void l2capTaskDeinit(void **inst);
void l2capTaskHandler(void **inst);
void l2capDmTaskDeinit(void **inst);
void l2capDmTaskHandler(void **inst);
