// libzarn's log: tag "VONDREL"; traces at info priority, failures at error priority.
#pragma once

#include "platform/android_log.h"

#define ZARN_LOG_TAG "VONDREL"

#define ZLOGI(...) plat_log_print(PLAT_LOG_INFO, ZARN_LOG_TAG, __VA_ARGS__)
#define ZLOGE(...) plat_log_print(PLAT_LOG_ERROR, ZARN_LOG_TAG, __VA_ARGS__)

// Marks the library's exported functions; everything else stays hidden.
#define ZARN_EXPORT __attribute__((visibility("default")))
