// Address text, hex and character-set conversions, AT field extraction and
// the prefix matcher.
#include "core/text_utils.h"

#include <cstdio>
#include <cstring>

#include "core/dovra_log.h"
#include "stack/common/bd_addr.h"

enum {
    // Longest text swap_strings accepts, not counting the terminator.
    SWAP_TEXT_MAX = 256,
    HEX_DUMP_MAX_BYTES = 1024, // one log line holds at most 4 KiB
};

// Digit value by the low four bits, letters shifted by 9 ("A"/"a" -> 10).
static unsigned int digit_value(char c)
{
    // 'f' is 102; plus 9 gives 111 = 0x6F, whose low four bits are 15. '7' is 0x37 and needs no
    // shift. Characters are not validated here, unlike in hex_digit.
    unsigned char u = (unsigned char)c;
    if (u > 64)
        u = (unsigned char)(u + 9);
    return u & 0x0F;
}

// Stops after n characters or at the terminator, whichever comes first: "1F" gives 31. Past eight
// digits the leading ones are shifted out. Null text gives 0, the same as "0".
unsigned int hex_to_uint(const char *text, int n)
{
    unsigned int v = 0;
    if (!text)
        return 0;
    for (int i = 0; i < n && text[i]; i++)
        v = (v << 4) | digit_value(text[i]);
    return v;
}

// Splits fixed columns of 4, 2 and 6 digits: "001A7DDA7113" gives nap 0x001A, uap 0x7D and lap
// 0xDA7113. A failed call returns 0 and leaves out untouched.
int str_to_addr(BdAddr *out, const char *text)
{
    if (!text) {
        DLOGE("%s error: str==NULL\n", "str_to_addr");
        return 0;
    }
    // Looking one character past the limit is enough to tell a text that is too long from one that
    // fits.
    if (!out || strnlen(text, BD_ADDR_TEXT_LEN + 1) != BD_ADDR_TEXT_LEN) {
        DLOGE("%s error: str:%s invalid\n", "str_to_addr", text);
        return 0;
    }
    out->nap = (uint16_t)hex_to_uint(text, 4);
    out->uap = (uint8_t)hex_to_uint(text + 4, 2);
    out->lap = hex_to_uint(text + 6, 6);
    return 1;
}

// Inverse of str_to_addr, in upper case. out needs BD_ADDR_TEXT_LEN + 1 bytes.
int addr_to_str(char *out, const BdAddr *addr)
{
    if (!out) {
        DLOGE("%s error: str==NULL\n", __func__);
        return 0;
    }
    if (!addr) {
        DLOGE("%s error: addr==NULL\n", __func__);
        return 0;
    }
    // The mask keeps lap to 24 bits; a higher bit would widen the last field past six digits.
    snprintf(out, BD_ADDR_TEXT_LEN + 1, "%04X%02X%06X", (unsigned)addr->nap, (unsigned)addr->uap,
             (unsigned)(addr->lap & 0xFFFFFF));
    return 1;
}

// Strict hex digit: 0-15, or -1.
static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Turns "0AFF" with length 4 into 0A FF. Length 0 succeeds and writes nothing. A bad digit returns
// 0, but bytes before it have already been written.
int hex_to_bytes(uint8_t *out, const char *text, int length)
{
    if (!out || !text || length < 0 || (length & 1))
        return 0;
    for (int i = 0; i < length; i += 2) {
        int hi = hex_digit(text[i]);
        // The second digit is not read when the first is bad, so a terminator there stops the
        // reading.
        int lo = hi < 0 ? -1 : hex_digit(text[i + 1]);
        if (lo < 0)
            return 0;
        out[i / 2] = (uint8_t)(hi << 4 | lo);
    }
    return 1;
}

// Swaps the bytes within each group of four digits: "1234" gives 34 12, and "123456" gives 34 12
// 56. An odd last digit is ignored. Returns the bytes written, or 0 on a bad digit even if earlier
// groups were stored.
int hexstr_to_bytes(const char *text, int length, uint8_t *out, int outSize)
{
    if (!text || !out || length <= 0 || outSize <= 0)
        return 0;
    int written = 0;
    int i = 0;
    while (i + 1 < length && written < outSize) {
        int d[4];
        // A swapped pair needs four digits and two free bytes; otherwise one byte is taken
        // unswapped. With outSize 1, "1234" gives just 12.
        int digits = (i + 3 < length && written + 1 < outSize) ? 4 : 2;
        for (int k = 0; k < digits; k++) {
            d[k] = hex_digit(text[i + k]);
            if (d[k] < 0)
                return 0;
        }
        uint8_t first = (uint8_t)(d[0] << 4 | d[1]);
        if (digits == 4) {
            out[written++] = (uint8_t)(d[2] << 4 | d[3]);
            out[written++] = first;
        } else {
            out[written++] = first;
        }
        i += digits;
    }
    return written;
}

// Stores the low byte first: 0x4E2D becomes 2D 4E. unit counts 16-bit units, not bytes.
static void put_unit(uint8_t *out, int unit, unsigned v)
{
    out[unit * 2] = (uint8_t)(v & 0xFF);
    out[unit * 2 + 1] = (uint8_t)(v >> 8);
}

// Returns bytes written without the terminator; out must hold outUnits * 2 bytes. Conversion ends
// quietly at a quote, a zero byte, a malformed sequence or a four-byte character, and keeps what
// came before.
int utf8_to_ucs2(const char *text, int length, uint8_t *out, int outUnits)
{
    if (!text || !out || outUnits <= 0)
        return 0;
    const unsigned char *s = (const unsigned char *)text;
    int units = 0;
    int i = 0;
    // One unit is kept for the terminator.
    while (i < length && i < 2 * outUnits && units < outUnits - 1) {
        unsigned c = s[i];
        if (c == 0 || c == '"')
            break;
        if (c == ';') {
            // Name separators of phone-book entries are dropped. No byte of
            // output is skipped for them: a one-byte step would misalign
            // every later unit.
            i++;
            continue;
        }
        unsigned v;
        int n;
        if (c < 0x80) {
            v = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            v = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            v = c & 0x0F;
            n = 3;
        } else {
            break;
        }
        // A character cut off by length is dropped whole, so no byte past the input is read.
        if (i + n > length)
            break;
        int ok = 1;
        for (int k = 1; k < n; k++) {
            if ((s[i + k] & 0xC0) != 0x80) {
                ok = 0;
                break;
            }
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 =
            // 0xE9.
            v = (v << 6) | (s[i + k] & 0x3F);
        }
        if (!ok)
            break;
        put_unit(out, units++, v);
        i += n;
    }
    // The loop leaves units at outUnits - 1 at most, so this slot exists even when outUnits is 1.
    put_unit(out, units, 0);
    return units * 2;
}

// The input must end with a zero unit, as no length is passed. Up to three bytes come out per
// unit, for example 0x4E2D as E4 B8 AD. No terminator is written, so the caller has to use the
// returned count; null arguments give -1.
int ucs2_to_utf8(const uint8_t *ucs2, char *out)
{
    if (!ucs2 || !out)
        return -1;
    int n = 0;
    for (int i = 0;; i += 2) {
        unsigned v = (unsigned)ucs2[i] | ((unsigned)ucs2[i + 1] << 8);
        if (v == 0)
            break;
        if (v < 0x80) {
            out[n++] = (char)v;
        } else if (v < 0x800) {
            out[n++] = (char)(0xC0 | (v >> 6));
            out[n++] = (char)(0x80 | (v & 0x3F));
        } else {
            out[n++] = (char)(0xE0 | (v >> 12));
            out[n++] = (char)(0x80 | ((v >> 6) & 0x3F));
            out[n++] = (char)(0x80 | (v & 0x3F));
        }
    }
    return n;
}

// Returns the value's length, or 255 when there is none. For +CLIP: "555" and the key +CLIP the
// result is 3 and outPos is 8. outPos is left alone on 255.
int get_at_value(const char *text, const char *key, int n, int *outPos)
{
    if (!text || !key || n < 1)
        return 255;
    int kl = (int)strlen(key);
    if (kl == 0 || n < kl)
        return 255;
    int tl = (int)strnlen(text, (size_t)n);
    int at = -1;
    for (int i = 0; i + kl <= tl; i++) {
        if (memcmp(text + i, key, (size_t)kl) == 0) {
            at = i;
            break;
        }
    }
    if (at < 0)
        return 255;
    int p = at + kl;
    // Skips a mix of these separators in whatever order they come.
    while (p < tl && (text[p] == ' ' || text[p] == '"' || text[p] == ':'))
        p++;
    int e = p;
    // Commas and spaces do not end a value, so an unquoted list is returned in one piece.
    while (e < tl && text[e] != '\r' && text[e] != '\n' && text[e] != '"')
        e++;
    if (e == p)
        return 255;
    // The offset counts from the start of the key, not of text, so characters before the key do
    // not change it.
    if (outPos)
        *outPos = p - at;
    return e - p;
}

// Looks for the token where it ends a word; what stands before it does not matter. In
// "OKAY\r\nOK\r" the first OK is followed by 'A' and passed over, the second matches.
int has_at_token(const char *text, const char *token, int n)
{
    if (!text || !token || n < 1)
        return 0;
    int kl = (int)strlen(token);
    int tl = (int)strnlen(text, (size_t)n);
    if (kl == 0)
        return 0;
    for (int i = 0; i + kl <= tl; i++) {
        if (memcmp(text + i, token, (size_t)kl) != 0)
            continue;
        // A token that reaches the limit n counts as ended, without reading the character beyond.
        char next = i + kl < tl ? text[i + kl] : '\0';
        if (next == '\0' || next == '\r' || next == '"')
            return 1;
    }
    return 0;
}

// Null equals nothing, not even another null.
int text_equal(const char *a, const char *b)
{
    if (!a || !b)
        return 0;
    return strcmp(a, b) == 0;
}

// The result points into text, just past the prefix. A text equal to the prefix gives a pointer to
// its terminator, not null; an empty prefix gives null.
const char *match_prefix(const char *text, const char *prefix)
{
    if (!text || !prefix || !prefix[0])
        return nullptr;
    size_t n = strlen(prefix);
    if (strncmp(text, prefix, n) != 0)
        return nullptr;
    return text + n;
}

// Each buffer must have room for the other's text, since capacities are not passed in. A return of
// 0 leaves both unchanged.
int swap_strings(char *a, char *b)
{
    if (!a || !b)
        return 0;
    size_t la = strnlen(a, SWAP_TEXT_MAX + 1);
    size_t lb = strnlen(b, SWAP_TEXT_MAX + 1);
    if (la > SWAP_TEXT_MAX || lb > SWAP_TEXT_MAX)
        return 0;
    char tmp[SWAP_TEXT_MAX + 1];
    // Copies of length + 1 take the terminator along.
    memcpy(tmp, a, la + 1);
    memcpy(a, b, lb + 1);
    memcpy(b, tmp, la + 1);
    return 1;
}

static unsigned base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return (unsigned)(c - 'A');
    if (c >= 'a' && c <= 'z')
        return (unsigned)(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return (unsigned)(c - '0' + 52);
    if (c == '+')
        return 62;
    return 63; // '/' and anything outside the alphabet
}

// Four characters give three bytes: "TWFu" becomes 4D 61 6E, and "TQ==" becomes 4D alone. out must
// be large enough, as no size is passed, and it gets no terminator; the count is returned.
int base64_decode(const char *text, uint8_t *out)
{
    if (!text || !out)
        return 0;
    int n = 0;
    for (const char *p = text;;) {
        char g[4];
        int have = 0;
        // Stops at the terminator, so a short last group is never read past its end.
        while (have < 4 && p[have])
            have++;
        memcpy(g, p, (size_t)have);
        if (have < 4) {
            // Unpadded tail: two characters give one byte, three give two.
            if (have >= 2 && g[1] != '=') {
                unsigned v0 = base64_value(g[0]), v1 = base64_value(g[1]);
                out[n++] = (uint8_t)(v0 << 2 | v1 >> 4);
                if (have == 3 && g[2] != '=')
                    out[n++] = (uint8_t)((v1 & 0xF) << 4 | base64_value(g[2]) >> 2);
            }
            return n;
        }
        unsigned v[4];
        for (int k = 0; k < 4; k++)
            v[k] = base64_value(g[k]);
        out[n++] = (uint8_t)(v[0] << 2 | v[1] >> 4);
        // Padding ends the decoding. It has to be tested before the next byte is stored, because
        // base64_value turns '=' into 63.
        if (g[2] == '=')
            return n;
        out[n++] = (uint8_t)((v[1] & 0xF) << 4 | v[2] >> 2);
        if (g[3] == '=')
            return n;
        out[n++] = (uint8_t)((v[2] & 0x3) << 6 | v[3]);
        p += 4;
    }
}

void log_hex_dump(const char *label, const void *bytes, int length)
{
    // Room for a label cut to 64 characters, its separator, three characters per byte and the
    // terminator: 3144 bytes, of which at most 3139 are used.
    char line[8 + 64 + 3 * HEX_DUMP_MAX_BYTES];
    int pos = snprintf(line, sizeof line, "%.64s: ", label ? label : "");
    const uint8_t *b = (const uint8_t *)bytes;
    // Null bytes or a length of 0 or less log just the label.
    int shown = (b && length > 0) ? (length > HEX_DUMP_MAX_BYTES ? HEX_DUMP_MAX_BYTES : length) : 0;
    for (int i = 0; i < shown; i++)
        pos += snprintf(line + pos, sizeof line - (size_t)pos, "%02X ", b[i]);
    DLOGE("%s\n", line);
}

void log_at_trace(const char *label, const char *text, int length)
{
    if (!text || length <= 0)
        return;
    // The first character alone decides: a line break or 'A' is logged as text, anything else as
    // hex. The text form is bounded by length and needs no terminator.
    if (text[0] == '\n' || text[0] == '\r' || text[0] == 'A') {
        if (label)
            DLOGD("#########%s:%.*s\n", label, length, text);
        else
            DLOGD("#########%.*s\n", length, text);
        return;
    }
    log_hex_dump(label, text, length);
}
