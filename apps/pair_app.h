// Pairing (security) application, as the service core and the stack see it.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

extern uint16_t scAppQueue;      // task 22; 0xFFFF until registered
extern int sc_obd_pair_flag;     // 1 before pairing an OBD dongle; cleared on the result

// Starts pairing with `addr`; `pin` is the OBD dongle PIN or null.
void pairBt(BdAddr addr, const char *pin);
// Deletes the bond with `addr`.
void unpairBt(BdAddr addr);
