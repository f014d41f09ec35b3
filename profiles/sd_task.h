// The device search manager's task functions (the `sd` row of the task table).
#pragma once

void sdTaskInit(void **inst);
void sdTaskDeinit(void **inst);
void sdTaskHandler(void **inst);
