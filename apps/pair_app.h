// Pairing (security) application, as the service core and the stack see it.
#pragma once

#include <atomic>
#include <cstdint>

#include "stack/common/bd_addr.h"

extern uint16_t scAppQueue;      // task 22; 0xFFFF until registered
// 1 while the current pairing is with an OBD dongle; cleared on the result.
// Set on the command threads, read on the scheduler.
extern std::atomic<int> sc_obd_pair_flag;

// Task 22's entry points.
void ScAppInit(void **inst);
void ScAppDeinit(void **inst);
void ScAppHandler(void **inst);

// Starts pairing with `addr` 1.5 s after cancelling a pending bond with it;
// `pin` is the OBD dongle PIN or null.
void pairBt(BdAddr addr, const char *pin);
// Deletes the bond with `addr`: 1, or -1 without an instance.
int unpairBt(BdAddr addr);
// (Re)arms the delayed bond start in `ms` milliseconds.
void Delay_toPair(unsigned ms);
// Logs a security-level confirm (the hands-free task's too).
void handleScSecLevelPrim(int result);

