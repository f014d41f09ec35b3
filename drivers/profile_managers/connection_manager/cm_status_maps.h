// HCI status to connection-manager result: the numbered maps of the
// device-manager-side answers and the maps of the mode engine, the remote
// name and version reads and the channel results.
#pragma once

#include <cstdint>

// Result codes of the device-manager-side confirmations.
enum : uint8_t {
    CM_RESULT_SUCCESS = 0,
    CM_RESULT_TIMEOUT = 1,
    CM_RESULT_DISALLOWED = 20,
    CM_RESULT_INQUIRY_FAILED = 25,
    CM_RESULT_UNSUPPORTED_PARAMETER = 26,
    CM_RESULT_NO_CONNECTION = 28,
    CM_RESULT_HARDWARE_FAILURE = 30,
    CM_RESULT_FAILURE = 31,
    CM_RESULT_UNSUPPORTED = 32,
    CM_RESULT_NO_ROOM = 33,
    CM_RESULT_TOO_OLD = 35,
    CM_RESULT_INVALID_PARAMETERS = 62,
    CM_RESULT_CANCELLED = 63,
};

// Maps 1 to 10; any other number answers CM_RESULT_FAILURE for a failure.
uint8_t cmHciStatusMap(int map, uint8_t status);
// The mode engine's map (also the link-gone statuses of a mode change).
uint8_t cmModeStatusToResult(uint8_t status);
uint8_t cmRemoteNameStatusToResult(uint8_t status);
uint8_t cmRemoteVersionStatusToResult(uint8_t status);
// Synchronous-connection and channel results.
uint8_t cmHciStatusToResult(uint8_t status);
