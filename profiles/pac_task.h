// The phone-book client manager: task pbapClientQueue.
#pragma once

void pacTaskInit(void **inst);
void pacTaskDeinit(void **inst);
void pacTaskHandler(void **inst);
