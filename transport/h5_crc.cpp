// Data integrity check of the three-wire transport: CRC-CCITT computed
// least significant bit first from 0xFFFF, then bit-reversed so that it
// can be sent most significant byte first.
#include "transport/h5.h"

namespace {

uint16_t bit_reverse16(uint16_t v)
{
    uint16_t r = 0;
    for (int i = 0; i < 16; i++) {
        r = (uint16_t)((r << 1) | (v & 1));
        v >>= 1;
    }
    return r;
}

} // namespace

uint16_t h5_crc_update(uint16_t crc, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : (uint16_t)(crc >> 1);
    }
    return crc;
}

uint16_t h5_crc_final(uint16_t crc)
{
    return bit_reverse16(crc);
}

uint16_t h5_crc16(const uint8_t *data, size_t len)
{
    return h5_crc_final(h5_crc_update(H5_CRC_INIT, data, len));
}
