// The phone-book server manager: task pbapServerQueue. It stays Idle until a
// user sends PSE_ACTIVATE_REQ.
#pragma once

void pseTaskInit(void **inst);
void pseTaskDeinit(void **inst);
void pseTaskHandler(void **inst);
