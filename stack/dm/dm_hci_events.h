// The event table of the device manager's HCI-event task: one handler per
// event code 0x00-0x3D.
#pragma once

#include <cstdint>

// Runs the handler of `code` on a decoded record (the caller frees the
// record; a handler that keeps blocks of it nulls their pointers).
void dmHciEventHandler(uint8_t code, void *record);
