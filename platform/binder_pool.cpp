/*
 * Process-wide atomic flag, set on request and never cleared.
 */
#include "platform/binder_pool.h"

#include <atomic>

namespace {
std::atomic<bool> g_started{false};
}

void plat_start_binder_thread_pool() { g_started = true; }

bool plat_binder_thread_pool_started() { return g_started; }
