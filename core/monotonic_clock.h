// Milliseconds of the monotonic clock, for deadlines and lifetimes that a
// change of the wall clock must not move.
#pragma once

#include <cstdint>

uint64_t now_ms();
