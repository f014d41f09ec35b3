// Shared step of the request library's builders: a zero-filled primitive
// of its type, then posted to dmQueue or handed back through `out`.
#pragma once

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

template <typename T> T *dmLibNew(PrimType type)
{
    T *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    *reinterpret_cast<PrimType *>(p) = type;
    return p;
}

void dmLibPost(void *prim, void **out);
