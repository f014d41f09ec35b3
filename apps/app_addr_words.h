// Addresses handed to the applications as two 32-bit words: the LAP word and
// the UAP/NAP word (UAP in bits 0-7, NAP in bits 16-31), as a BdAddr lies in
// memory.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

inline uint32_t addr_uapnap_word(const BdAddr *a)
{
    return (uint32_t)a->uap | ((uint32_t)a->nap << 16);
}

inline BdAddr addr_from_words(uint32_t lap, uint32_t uapNap)
{
    BdAddr a{};
    a.lap = lap;
    a.uap = (uint8_t)(uapNap & 0xFF);
    a.nap = (uint16_t)(uapNap >> 16);
    return a;
}
