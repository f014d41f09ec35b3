// HCI status to connection-manager result, by the ten maps its
// device-manager-side answers use.
#pragma once

#include <cstdint>

// Results of the device-manager-side confirmations.
enum : uint8_t {
    CM_RESULT_SUCCESS = 0,
    CM_RESULT_NO_ANSWER = 1,
    CM_RESULT_DISALLOWED = 20,
    CM_RESULT_INQUIRY_FAILED = 25,
    CM_RESULT_UNSUPPORTED = 26,
    CM_RESULT_NO_CONNECTION = 28,
    CM_RESULT_HARDWARE = 30,
    CM_RESULT_FAILED = 31,
    CM_RESULT_UNSUPPORTED_VALUE = 32,
    CM_RESULT_NO_ROOM = 33,
    CM_RESULT_TOO_OLD = 35,
    CM_RESULT_INVALID_PARAMS = 62,
    CM_RESULT_CANCELLED = 63,
};

// map 1 to 10; any other map number is taken as map 1.
uint8_t cmHciStatusMap(int map, uint8_t hciStatus);
