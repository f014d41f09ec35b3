// The hands-free manager's task entry points (task 17, queue hfQueue).
#pragma once

void hfTaskInit(void **inst);
void hfTaskDeinit(void **inst);
void hfTaskHandler(void **inst);
