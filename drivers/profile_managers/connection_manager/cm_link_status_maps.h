// HCI status to connection-manager result beyond the numbered maps: the
// mode engine's, the remote name and version reads' and the channel results'.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_numbered_status_maps.h"

// The mode engine's map (also the link-gone statuses of a mode change).
uint8_t cmModeStatusToResult(uint8_t status);
uint8_t cmRemoteNameStatusToResult(uint8_t status);
uint8_t cmRemoteVersionStatusToResult(uint8_t status);
// Synchronous-connection and channel results.
uint8_t cmHciStatusToResult(uint8_t status);
