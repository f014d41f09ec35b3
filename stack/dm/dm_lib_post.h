// Shared step of the request library's builders: a zero-filled primitive
// of its type, then posted to dmQueue or handed back through `out`.
#pragma once

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

void dmLibPost(void *prim, void **out);
