// The BNEP task (task 11, bnepQueue): Ethernet frames over L2CAP on PSM 15.
#pragma once

void bnepTaskInit(void **inst);
void bnepTaskDeinit(void **inst);
void bnepTaskHandler(void **inst);
