// Control commands of BNEP, as they come in a control packet or in a control
// extension header.
#pragma once

#include <cstdint>

// Bytes the command at `cmd` takes, 0 when it runs past `length`. A command
// of an unknown type takes the rest.
uint16_t bnepControlLength(const uint8_t *cmd, uint16_t length);
// Whether the command type has a known length (0 to 6).
bool bnepControlKnown(uint8_t type);
