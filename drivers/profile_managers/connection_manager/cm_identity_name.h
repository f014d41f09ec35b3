// Names read from the controller arrive in parts of 32 bytes; the
// connection manager hands them on as one text of at most 40 characters.
#pragma once

#include <cstdint>

#define CM_NAME_MAX 40
#define CM_NAME_PART_LEN 32

// Joins up to `count` parts (a null part ends the name; a part ends at its
// first zero byte or after 32 bytes) into out, stopping at 40 characters,
// and terminates it. Returns the length.
uint8_t cmNameJoin(const uint8_t *const *parts, int count, char out[CM_NAME_MAX + 1]);
