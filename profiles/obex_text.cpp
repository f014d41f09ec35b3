/*
 * Measures, copies, searches, compares and creates big-endian UCS-2 texts. Lengths and offsets are
 * in bytes, not characters, and obexUcs2Length sets the limit that copying, appending and
 * comparing work within. The two converters return new buffers that the caller owns.
 */
#include "profiles/obex_text.h"

#include "drivers/scheduler/sched.h"

namespace {

uint8_t lowerAscii(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') ? (uint8_t)(c + 32) : c;
}

void putUnit(uint8_t *out, uint32_t *pos, uint16_t u)
{
    out[(*pos)++] = (uint8_t)(u >> 8);
    out[(*pos)++] = (uint8_t)u;
}

} // namespace

uint32_t obexUcs2Length(const uint8_t *s, uint32_t maxBytes)
{
    if (!s)
        return 0;
    uint32_t i = 0;
    while (i + 1 < maxBytes && (s[i] || s[i + 1]))
        i += 2;
    // Without a terminator the whole text counts, less an odd last byte: 5 bytes give 4.
    return i + 1 < maxBytes ? i : (maxBytes & ~1u);
}

uint32_t obexUcs2Copy(uint8_t *dst, uint32_t dstBytes, const uint8_t *src, uint32_t srcMaxBytes)
{
    if (dstBytes < 2)
        return 0;
    uint32_t n = obexUcs2Length(src, srcMaxBytes);
    // Room for the terminator is set aside first, then rounded down to whole characters: 7 bytes
    // leave 4 for text, and the zeros go to bytes 4 and 5.
    uint32_t room = (dstBytes - 2) & ~1u;
    if (n > room)
        n = room;
    for (uint32_t i = 0; i < n; i++)
        dst[i] = src[i];
    dst[n] = 0;
    dst[n + 1] = 0;
    return n;
}

uint32_t obexUcs2Append(uint8_t *dst, uint32_t dstBytes, const uint8_t *src, uint32_t srcMaxBytes)
{
    uint32_t have = obexUcs2Length(dst, dstBytes);
    // True when dst has no terminator within its size; it is then left as it is.
    if (have + 2 > dstBytes)
        return have;
    return have + obexUcs2Copy(dst + have, dstBytes - have, src, srcMaxBytes);
}

uint8_t *obexAsciiToUcs2Be(const char *ascii, uint32_t n, uint32_t *outBytes)
{
    uint8_t *out = (uint8_t *)sched_alloc(2 * (size_t)n + 2);
    uint32_t pos = 0;
    // The cast to uint8_t prevents sign extension where char is signed: 0xE9 becomes 00 E9, not FF
    // E9.
    for (uint32_t i = 0; i < n; i++)
        putUnit(out, &pos, (uint8_t)ascii[i]);
    putUnit(out, &pos, 0);
    if (outBytes)
        *outBytes = pos;
    return out;
}

uint8_t *obexUtf8ToUcs2Be(const uint8_t *utf8, uint32_t n, uint32_t *outBytes)
{
    // One input byte yields at most one two-byte unit, so this is enough for the worst case, pure
    // ASCII.
    uint8_t *out = (uint8_t *)sched_alloc(2 * (size_t)n + 2);
    uint32_t pos = 0;
    uint32_t i = 0;
    while (i < n) {
        uint8_t c = utf8[i];
        // The lead byte gives the sequence length: C3 A9 becomes 00E9, and E2 82 AC becomes 20AC.
        uint32_t need = c >= 0xE0 ? 3 : (c >= 0xC0 ? 2 : 1);
        if (need > n - i)
            break; // the continuation bytes lie beyond the input
        uint16_t u;
        if (need == 1)
            u = c;
        else if (need == 2)
            u = (uint16_t)(((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F));
        else
            u = (uint16_t)(((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F));
        putUnit(out, &pos, u);
        i += need;
    }
    putUnit(out, &pos, 0);
    if (outBytes)
        *outBytes = pos;
    return out;
}

int32_t obexUcs2FindLast(const uint8_t *text, uint32_t textBytes, const uint8_t *pat, uint32_t patBytes,
                         uint32_t at)
{
    if (!text || !pat || patBytes == 0 || patBytes > textBytes)
        return -1;
    uint32_t start = textBytes - patBytes;
    if (at < start)
        start = at;
    start &= ~1u;
    // The offset is signed so that stepping below 0 ends the loop. With 10 bytes of text, a 4-byte
    // pattern and at = 9, it tries 6, 4, 2 and 0.
    for (int64_t off = start; off >= 0; off -= 2) {
        uint32_t k = 0;
        while (k < patBytes && text[off + k] == pat[k])
            k++;
        if (k == patBytes)
            return (int32_t)off;
    }
    return -1;
}

int obexUcs2Compare(const uint8_t *a, uint32_t aMaxBytes, const uint8_t *b, uint32_t bMaxBytes)
{
    uint32_t la = obexUcs2Length(a, aMaxBytes);
    uint32_t lb = obexUcs2Length(b, bMaxBytes);
    // The result is just equal or different, with no ordering, so unequal lengths settle it.
    if (la != lb)
        return 1;
    for (uint32_t i = 0; i < la; i += 2) {
        if (a[i] == 0 && b[i] == 0) {
            if (lowerAscii(a[i + 1]) != lowerAscii(b[i + 1]))
                return 1;
        } else if (a[i] != b[i] || a[i + 1] != b[i + 1]) {
            return 1;
        }
    }
    return 0;
}

int obexAsciiCaseCompare(const uint8_t *a, const uint8_t *b, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return 1;
    return 0;
}
