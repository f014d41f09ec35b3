// The PINs the head unit answers on its own: the one used when none is
// configured (also the SSP passkey answer) and the one of OBD adapters.
// They are settings (system properties) because they are secrets of the
// installation, not of the code.
#pragma once

#include <cstddef>

enum {
    PIN_DEFAULT_MAX = 15,   // it must be storable as the configured PIN
    PIN_OBD_MAX = 16,
};

// "persist.hux.pin.default", "7305" when unset or malformed; `out` has
// PIN_DEFAULT_MAX + 1 bytes.
void pin_setting_default(char *out);
// "persist.hux.pin.obd", "9586" when unset or malformed; `out` has
// PIN_OBD_MAX + 1 bytes.
void pin_setting_obd(char *out);
