// The service's log: tag "dovra", traces at level 3 and errors at level 6.
// Error texts begin with the function's own name, e.g.
//   DLOGE("%s error: init_sched fail\n", __func__);
#pragma once

#include "platform/android_log.h"

#define DOVRA_LOG_TAG "dovra"

#define DLOGD(...) plat_log_print(PLAT_LOG_DEBUG, DOVRA_LOG_TAG, __VA_ARGS__)
#define DLOGE(...) plat_log_print(PLAT_LOG_ERROR, DOVRA_LOG_TAG, __VA_ARGS__)
