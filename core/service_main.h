// The service process: builds every part of the system in its fixed order
// and ends in the scheduler loop; the liveness watchdog beside it.
#pragma once

#include <cstdint>

#define SERVICE_ARGS_SIZE 512
#define SERVICE_ARGS_PATH_OFF 0
#define SERVICE_ARGS_BAUD_OFF 256
#define SERVICE_ARGS_FIELD 256

#define PATCH_TIMER_US 3000000u
#define INIT_STATE_TIMER_US 1000000u
#define WATCHDOG_READY_WAIT_S 10
#define WATCHDOG_PROBE_EVERY 5
#define WATCHDOG_CIND_EVERY 10
#define WATCHDOG_PROBE_LIMIT 5
#define WATCHDOG_CONNECTING_LIMIT 19

// `args`: SERVICE_ARGS_SIZE bytes (UART path text, baud text) or null.
// Returns only when the scheduler cannot be created.
int dovra_main(const char *args);
void *watch_dog_thread(void *arg);
// One one-second cycle n (counted from 1) of the watchdog once the stack is
// ready; 1 when the service must end.
int watchdog_cycle(unsigned n);
void patch_timeout_cb(uint16_t arg, void *ptr);
void init_state_timer_cb(uint16_t arg, void *ptr);

// The operating baud rate: the service arguments' baud text when given and
// not empty, else the configuration's non-zero "baudrate", else 500000.
uint32_t operating_baud_rate(const char *args);
// Gain factors of the configured levels (a level outside 0-3 gives 1.0).
float mic_gain_factor(int level);
float spk_gain_factor(int level);
