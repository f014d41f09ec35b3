/*
 * Converts Bluetooth addresses between field and word form, copies and measures bytes and strings,
 * and maps modem-status bits to RFCOMM signals. The functions work on memory the caller provides,
 * and those that fill a destination return it so calls can be nested. Only btStrDuplicate
 * allocates. The two modem-status functions are opposite directions of one link, so each reads or
 * writes a different set of bits depending on the device role.
 */
#include "profiles/common_lib.h"

#include <cstring>

#include "drivers/scheduler/sched.h"

BdAddr *bdAddrClear(BdAddr *addr)
{
    addr->lap = 0;
    addr->uap = 0;
    addr->nap = 0;
    return addr;
}

bool bdAddrIsEmpty(const BdAddr *addr)
{
    return addr->lap == 0 && addr->uap == 0 && addr->nap == 0;
}

BdAddr *bdAddrAssign(BdAddr *dst, const BdAddr *src)
{
    dst->lap = src->lap;
    dst->uap = src->uap;
    dst->nap = src->nap;
    return dst;
}

bool bdAddrSame(const BdAddr *a, const BdAddr *b)
{
    return a->lap == b->lap && a->uap == b->uap && a->nap == b->nap;
}

BdAddrWords *bdAddrToWords(BdAddrWords *out, const BdAddr *addr)
{
    out->w[0] = addr->nap;
    // LAP 0x9E8B33 with UAP 0x5C gives 0x5C9E here and 0x8B33 in the next word. LAP bits above 23
    // are dropped.
    out->w[1] = (uint16_t)((addr->uap << 8) | ((addr->lap >> 16) & 0xFF));
    out->w[2] = (uint16_t)(addr->lap & 0xFFFF);
    return out;
}

BdAddr *bdAddrFromWords(BdAddr *out, const BdAddrWords *words)
{
    out->lap = ((uint32_t)(words->w[1] & 0xFF) << 16) | words->w[2];
    out->uap = (uint8_t)(words->w[1] >> 8);
    out->nap = words->w[0];
    return out;
}

void *btMemCopy(void *dst, const void *src, uint32_t n)
{
    // A zero length never touches the pointers. memmove allows the two ranges to overlap.
    if (n != 0)
        memmove(dst, src, n);
    return dst;
}

void *btMemFill(void *buf, uint8_t value, uint32_t n)
{
    if (n != 0)
        memset(buf, value, n);
    return buf;
}

int btMemCompare(const void *a, const void *b, int n)
{
    const uint8_t *pa = (const uint8_t *)a;
    const uint8_t *pb = (const uint8_t *)b;
    for (int i = 0; i < n; i++) {
        if (pa[i] != pb[i])
            return pa[i] > pb[i] ? 1 : -1;
    }
    return 0;
}

char *btStrCopy(char *dst, const char *src)
{
    char *d = dst;
    while ((*d++ = *src++) != '\0') {
    }
    return dst;
}

char *btStrCopyPadded(char *dst, const char *src, uint32_t n)
{
    uint32_t i = 0;
    for (; i < n && src[i] != '\0'; i++)
        dst[i] = src[i];
    // Goes on from where the copy stopped: "AB" with n 4 leaves two zero bytes here.
    for (; i < n; i++)
        dst[i] = '\0';
    return dst;
}

char *btStrCopyBounded(char *dst, const char *src, uint32_t n)
{
    if (n == 0)
        return dst;
    // Leaves the last byte for the terminator: "ABCD" with n 4 becomes "ABC".
    btStrCopyPadded(dst, src, n - 1);
    dst[n - 1] = '\0';
    return dst;
}

uint32_t btStrLength(const char *s)
{
    if (s == nullptr)
        return 0;
    uint32_t n = 0;
    while (s[n] != '\0')
        n++;
    return n;
}

uint32_t btWideStrLength(const uint16_t *s)
{
    if (s == nullptr)
        return 0;
    uint32_t n = 0;
    while (s[n] != 0)
        n++;
    return n;
}

char *btStrDuplicate(const char *s)
{
    if (s == nullptr)
        return nullptr;
    // The extra one makes memcpy take the terminator along.
    uint32_t n = btStrLength(s) + 1;
    char *d = (char *)sched_alloc(n);
    memcpy(d, s, n);
    return d;
}

char *btStrFindChar(const char *s, int c)
{
    char ch = (char)c;
    for (;; s++) {
        // Tested before the end check, otherwise a search for 0 would miss the terminator.
        if (*s == ch)
            return (char *)s;
        if (*s == '\0')
            return nullptr;
    }
}

bool btIsWhiteSpace(int c)
{
    return c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}

uint32_t btPower(uint32_t base, uint32_t n)
{
    // An exponent of 0 gives 1 for any base; larger results wrap modulo 2^32.
    uint32_t r = 1;
    while (n-- != 0)
        r *= base;
    return r;
}

RfcPortParams *rfcPortParamsDefault(RfcPortParams *p)
{
    // Filled by position, so the order must follow the struct's fields. Flow control 0x04 is bit
    // 2.
    static const RfcPortParams kDefault = {
        RFC_BAUD_115200, RFC_DATA_BITS_8, 0, 1, 2, 0x04, 0x11, 0x13, RFC_PARAM_MASK_ALL,
    };
    *p = kDefault;
    return p;
}

uint8_t rfcModemStatusToSignals(uint8_t ms, uint8_t role)
{
    uint8_t sig = 0;
    if (role == RFC_ROLE_DCE) {
        if (ms & MODEM_DSR) sig |= RFC_SIG_RTC;
        if (ms & MODEM_CTS) sig |= RFC_SIG_RTR;
        if (ms & MODEM_RI) sig |= RFC_SIG_IC;
        if (ms & MODEM_DCD) sig |= RFC_SIG_DV;
    } else {
        if (ms & MODEM_DTR) sig |= RFC_SIG_RTC;
        if (ms & MODEM_RTS) sig |= RFC_SIG_RTR;
        // A DTE has no carrier input to report, so DV is set regardless of ms: DTR and RTS (0x0A)
        // become 0x0B.
        sig |= RFC_SIG_DV;
    }
    return sig;
}

uint8_t rfcSignalsToModemStatus(uint8_t sig, uint8_t role)
{
    uint8_t ms = 0;
    // The signals come from the other side, so a DCE reads them as the terminal's DTR and RTS and
    // ignores IC and DV.
    if (role == RFC_ROLE_DCE) {
        if (sig & RFC_SIG_RTC) ms |= MODEM_DTR;
        if (sig & RFC_SIG_RTR) ms |= MODEM_RTS;
    } else {
        if (sig & RFC_SIG_RTC) ms |= MODEM_DSR;
        if (sig & RFC_SIG_RTR) ms |= MODEM_CTS;
        if (sig & RFC_SIG_IC) ms |= MODEM_RI;
        if (sig & RFC_SIG_DV) ms |= MODEM_DCD;
    }
    return ms;
}
