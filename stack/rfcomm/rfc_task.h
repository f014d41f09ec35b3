// RFCOMM's three scheduler tasks: rfc (task 6) takes RFCOMM primitives,
// rfcL2cap (task 8) the L2CAP primitives of PSM 3, rfcDm (task 9) the
// answers to RFCOMM's security checks.
#pragma once

void rfcTaskInit(void **inst);
void rfcTaskDeinit(void **inst);
void rfcTaskHandler(void **inst);
void rfcL2capTaskDeinit(void **inst);
void rfcL2capTaskHandler(void **inst);
void rfcDmTaskDeinit(void **inst);
void rfcDmTaskHandler(void **inst);
