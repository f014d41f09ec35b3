// The link-mode-1 payload scrambler: each of four table positions in turn
// XORs the byte found there into every other byte. Applying the positions in
// the reverse order undoes it.
#include <cstring>
#include <vector>

#include "core/command_channel.h"

namespace {

// Any other character counts as 0 instead of failing, so "G1" decodes to 0x01.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

} // namespace

int spp_scramble(const uint8_t *table, const uint8_t *src, uint8_t *dst, int len)
{
    if (!table || !src || !dst || len < 0)
        return -1;
    // Working on a copy lets `src` and `dst` be the same buffer, as in the unscrambling call.
    std::vector<uint8_t> work(src, src + len);
    for (int k = 0; k < SPP_SCRAMBLE_POSITIONS; k++) {
        int pos = table[k];
        // A position past the end of a short payload takes no part.
        if (pos >= len)
            continue;
        // The key byte is left out of its own round, so the same round run again restores the
        // others. Bytes 01 02 03 with positions 0, 1 become 01 03 02, then 02 03 01; positions 1,
        // 0 lead back.
        uint8_t key = work[(size_t)pos];
        for (int i = 0; i < len; i++) {
            if (i != pos)
                work[(size_t)i] ^= key;
        }
    }
    if (len > 0)
        memcpy(dst, work.data(), (size_t)len);
    return 0;
}

int spp_scramble_to_hex(const uint8_t *src, char *out, int len)
{
    if (!src || !out || len < 0)
        return -1;
    std::vector<uint8_t> scrambled((size_t)len);
    if (spp_scramble(cmd_scramble_table(), src, scrambled.data(), len) != 0)
        return -1;
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < len; i++) {
        out[2 * i] = digits[scrambled[(size_t)i] >> 4];
        out[2 * i + 1] = digits[scrambled[(size_t)i] & 0x0F];
    }
    out[2 * len] = 0;
    return 2 * len;
}

int spp_unscramble_from_hex(const char *hex, uint8_t *out, int textLen)
{
    if (!hex || !out || textLen < 0)
        return -1;
    int i = 0;
    for (; i + 1 < textLen; i += 2)
        out[i / 2] = (uint8_t)(hex_digit(hex[i]) << 4 | hex_digit(hex[i + 1]));
    // A lone last digit is stored but not counted: "4A7" gives 0x4A and 0x07, yet the result is 1
    // and only the first byte is unscrambled.
    if (i < textLen)
        out[i / 2] = (uint8_t)hex_digit(hex[i]);
    if (spp_scramble(cmd_unscramble_table(), out, out, textLen / 2) != 0)
        return -1;
    return textLen / 2;
}
