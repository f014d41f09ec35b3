// Plain helpers shared by every layer of the host stack and the profile
// applications: addresses, bytes and strings, RFCOMM port parameters and
// modem-status conversion. No state, no locks.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

// A BdAddr as three u16 words: nap; uap << 8 | lap bits 16-23; lap bits 0-15.
struct BdAddrWords {
    uint16_t w[3];
};

BdAddr *bdAddrClear(BdAddr *addr);
bool bdAddrIsEmpty(const BdAddr *addr);
BdAddr *bdAddrAssign(BdAddr *dst, const BdAddr *src);
bool bdAddrSame(const BdAddr *a, const BdAddr *b);
BdAddrWords *bdAddrToWords(BdAddrWords *out, const BdAddr *addr);
BdAddr *bdAddrFromWords(BdAddr *out, const BdAddrWords *words);

void *btMemCopy(void *dst, const void *src, uint32_t n);
void *btMemFill(void *buf, uint8_t value, uint32_t n);
// Unsigned byte compare: 0 equal, 1 when a's first differing byte is greater,
// -1 when smaller; n <= 0 compares nothing.
int btMemCompare(const void *a, const void *b, int n);
char *btStrCopy(char *dst, const char *src);
// strncpy semantics: no terminator when src has n or more characters.
char *btStrCopyPadded(char *dst, const char *src, uint32_t n);
// At most n-1 characters, zero padded, always terminated at index n-1.
char *btStrCopyBounded(char *dst, const char *src, uint32_t n);
uint32_t btStrLength(const char *s);
uint32_t btWideStrLength(const uint16_t *s);
// sched_alloc'd copy; null for null.
char *btStrDuplicate(const char *s);
// First occurrence of c, or null; c == 0 finds the terminator.
char *btStrFindChar(const char *s, int c);
bool btIsWhiteSpace(int c);
uint32_t btPower(uint32_t base, uint32_t n);

// RFCOMM port-negotiation values, in the order and coding of the RPN frame.
struct RfcPortParams {
    uint8_t baud;        // RPN code, 7 = 115200 bit/s
    uint8_t dataBits;    // 3 = 8 data bits
    uint8_t stopBits;    // 0 = 1, 1 = 1.5
    uint8_t parity;      // 0 none, 1 on
    uint8_t parityType;
    uint8_t flowControl; // bit 0/1 XON/XOFF in/out, 2/3 RTR in/out, 4/5 RTC in/out
    uint8_t xon;
    uint8_t xoff;
    uint16_t mask;
};

constexpr uint8_t RFC_BAUD_115200 = 7;
constexpr uint8_t RFC_DATA_BITS_8 = 3;
constexpr uint16_t RFC_PARAM_MASK_ALL = 0x3FFF;

RfcPortParams *rfcPortParamsDefault(RfcPortParams *p);

// Application-side modem-status byte.
constexpr uint8_t MODEM_CTS = 0x01;
constexpr uint8_t MODEM_RTS = 0x02;
constexpr uint8_t MODEM_DSR = 0x04;
constexpr uint8_t MODEM_DTR = 0x08;
constexpr uint8_t MODEM_RI = 0x10;
constexpr uint8_t MODEM_DCD = 0x20;

// RFCOMM signal nibble.
constexpr uint8_t RFC_SIG_RTC = 0x01;
constexpr uint8_t RFC_SIG_RTR = 0x02;
constexpr uint8_t RFC_SIG_IC = 0x04;
constexpr uint8_t RFC_SIG_DV = 0x08;

// Device role 1 is a DCE, anything else a DTE.
constexpr uint8_t RFC_ROLE_DCE = 1;

uint8_t rfcModemStatusToSignals(uint8_t modemStatus, uint8_t role);
uint8_t rfcSignalsToModemStatus(uint8_t signals, uint8_t role);
