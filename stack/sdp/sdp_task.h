// The two SDP tasks: task 12 takes every L2CAP primitive of PSM 1 and hands
// it to the client or the server by CID; task 13 takes the SDP requests and
// hands them to the client or the server by type.
#pragma once

void sdpTaskInit(void **inst);
void sdpTaskDeinit(void **inst);
void sdpTaskHandler(void **inst);
void sdpL2capTaskDeinit(void **inst);
void sdpL2capTaskHandler(void **inst);

// Frees a CLASS_SDP primitive with every buffer it points to.
void sdpFreePrim(void *prim);
