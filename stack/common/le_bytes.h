// Little-endian fields of the controller's packets.
#pragma once

#include <cstdint>

inline uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}
