// Fixed-answer hooks the device manager calls at set points; they keep no
// state and exist so that a board variant can change those answers in one
// place.
#pragma once

#include <cstdint>

// After an ACL or synchronous Connection Complete, with the new handle.
int dmConnectionOpenedHook(uint16_t handle);
// Before the ACL power-mode engine leaves park mode by itself: 0, no exit
// from park on that path.
int dmParkExitHook();
int dmParkExitCheckHook();
