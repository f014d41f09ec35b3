/*
 * Checks the shared Bluetooth helpers by exact results: address comparison and packing, bounded
 * memory and string functions, integer power, and the RFCOMM port defaults and modem status
 * conversions. The tests are independent of each other and mostly walk a table of inputs and
 * expected values. Output buffers are often filled with a marker first, so that a missed write or
 * one past the end shows. Functions that return their destination are checked for that too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/scheduler/sched.h"
#include "profiles/common_lib.h"

namespace {

TEST(CommonAddr, ClearAssignSame)
{
    // The lap value has bit 24 set, above the 24 bits an address part needs, because comparison
    // and the empty check look at the whole 32-bit field. Flipping that one bit is enough to make
    // the addresses differ.
    BdAddr a = {0x01ABCDEF, 0x12, 0x3456};
    BdAddr b;
    EXPECT_EQ(bdAddrAssign(&b, &a), &b);
    EXPECT_TRUE(bdAddrSame(&a, &b));
    b.lap ^= 0x01000000;
    EXPECT_FALSE(bdAddrSame(&a, &b));
    EXPECT_FALSE(bdAddrIsEmpty(&a));
    EXPECT_EQ(bdAddrClear(&a), &a);
    EXPECT_TRUE(bdAddrIsEmpty(&a));
    BdAddr onlyHigh = {0x01000000, 0, 0};
    EXPECT_FALSE(bdAddrIsEmpty(&onlyHigh));
}

TEST(CommonAddr, WordsTable)
{
    struct Case {
        BdAddr addr;
        uint16_t w0, w1, w2;
    };
    // The first row shows the packing: word 0 is the third field, word 1 has 0x78 in its high byte
    // and the top byte 0x12 of the lap in its low byte, and word 2 is the remaining 0x3456.
    static const Case cases[] = {
        {{0x123456, 0x78, 0x9ABC}, 0x9ABC, 0x7812, 0x3456},
        {{0xFFFFFF, 0xFF, 0xFFFF}, 0xFFFF, 0xFFFF, 0xFFFF},
        {{0, 0, 0}, 0, 0, 0},
        {{0x00010000, 0x00, 0x0001}, 0x0001, 0x0001, 0x0000},
    };
    for (const Case &c : cases) {
        BdAddrWords w;
        EXPECT_EQ(bdAddrToWords(&w, &c.addr), &w);
        EXPECT_EQ(w.w[0], c.w0);
        EXPECT_EQ(w.w[1], c.w1);
        EXPECT_EQ(w.w[2], c.w2);
        // Starts with every field wrong, including lap bits 24 to 31, so a field that the
        // conversion does not write is noticed.
        BdAddr back = {0xFFFFFFFF, 1, 1};
        EXPECT_EQ(bdAddrFromWords(&back, &w), &back);
        EXPECT_TRUE(bdAddrSame(&back, &c.addr)) << std::hex << c.addr.lap;
    }
}

TEST(CommonMem, CompareIsUnsignedAndBounded)
{
    struct Case {
        const char *a, *b;
        int n, want;
    };
    // With signed characters 0x80 would sort below 0x7F and the first two rows would swap. A count
    // of zero or less compares nothing and gives 0, and a zero byte does not end the comparison,
    // as the last row shows.
    static const Case cases[] = {
        {"\x80", "\x7F", 1, 1},
        {"\x7F", "\x80", 1, -1},
        {"abc", "abd", 3, -1},
        {"abc", "abd", 2, 0},
        {"abc", "xyz", 0, 0},
        {"abc", "xyz", -5, 0},
        {"\xFF\x00", "\xFF\x01", 2, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(btMemCompare(c.a, c.b, c.n), c.want) << c.a << " vs " << c.b << " n " << c.n;
}

TEST(CommonMem, CopyAndFill)
{
    uint8_t buf[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(btMemFill(buf + 1, 0xAB, 3), buf + 1);
    EXPECT_EQ(std::string((char *)buf, 6), std::string("\x01\xAB\xAB\xAB\x05\x06", 6));
    uint8_t dst[6] = {0};
    EXPECT_EQ(btMemCopy(dst, buf, 6), dst);
    EXPECT_EQ(memcmp(dst, buf, 6), 0);
    // A null source is accepted when there is nothing to copy.
    EXPECT_EQ(btMemCopy(dst, nullptr, 0), dst);
}

TEST(CommonStr, PaddedAndBoundedCopies)
{
    struct Case {
        const char *src;
        uint32_t n;
        bool bounded;
        const char *want; // n bytes
    };
    static const Case cases[] = {
        {"abcdefg", 5, true, "abcd\0"},   // four characters and a terminator at index 4
        {"abcdefg", 5, false, "abcde"},   // no terminator
        {"ab", 5, false, "ab\0\0\0"},
        {"ab", 5, true, "ab\0\0\0"},
        {"abcd", 4, false, "abcd"},
        {"", 3, true, "\0\0\0"},
        {"xyz", 1, true, "\0"},
    };
    for (const Case &c : cases) {
        char out[16];
        memset(out, '#', sizeof out);
        char *r = c.bounded ? btStrCopyBounded(out, c.src, c.n) : btStrCopyPadded(out, c.src, c.n);
        EXPECT_EQ(r, out);
        EXPECT_EQ(std::string(out, c.n), std::string(c.want, c.n)) << c.src << " n " << c.n;
        // The longest count in the table is 5, so the marker after it still lies inside the
        // 16-byte buffer.
        EXPECT_EQ(out[c.n], '#') << "wrote past n";
    }
    // With no room at all, not even a terminator may be written.
    char one = '#';
    btStrCopyBounded(&one, "abc", 0);
    EXPECT_EQ(one, '#');
}

TEST(CommonStr, LengthsCopyDupFind)
{
    EXPECT_EQ(btStrLength(nullptr), 0u);
    EXPECT_EQ(btStrLength(""), 0u);
    EXPECT_EQ(btStrLength("hello"), 5u);
    // 0xFFFF counts as an ordinary unit; only zero ends the string.
    static const uint16_t wide[] = {0x41, 0x3042, 0xFFFF, 0};
    EXPECT_EQ(btWideStrLength(wide), 3u);
    EXPECT_EQ(btWideStrLength(nullptr), 0u);

    char buf[8];
    EXPECT_EQ(btStrCopy(buf, "hi"), buf);
    EXPECT_STREQ(buf, "hi");

    EXPECT_EQ(btStrDuplicate(nullptr), nullptr);
    char *d = btStrDuplicate("car kit");
    EXPECT_STREQ(d, "car kit");
    // The duplicate is allocated from the scheduler's memory and belongs to the caller.
    pfree(d);

    const char *s = "a=b=c";
    EXPECT_EQ(btStrFindChar(s, '='), s + 1);
    EXPECT_EQ(btStrFindChar(s, 'x'), nullptr);
    // Searching for zero finds the terminator, as strchr does.
    EXPECT_EQ(btStrFindChar(s, 0), s + 5);
}

TEST(CommonStr, WhiteSpaceTable)
{
    // Includes -1 and the values above 127. Vertical tab (11) is not white space here, unlike in
    // the C library's isspace.
    for (int c = -1; c < 256; c++) {
        bool want = c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
        EXPECT_EQ(btIsWhiteSpace(c), want) << c;
    }
    EXPECT_FALSE(btIsWhiteSpace(11));
}

TEST(CommonMath, Power)
{
    struct Case {
        uint32_t base, n, want;
    };
    // Anything to the power 0 is 1, even 0. Results are taken modulo 2 to the 32nd, so 2^32 gives
    // 0, while 10^9 still fits.
    static const Case cases[] = {
        {7, 0, 1}, {0, 0, 1}, {2, 10, 1024}, {10, 9, 1000000000u}, {2, 32, 0}, {3, 1, 3}, {0, 3, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(btPower(c.base, c.n), c.want) << c.base << "^" << c.n;
}

TEST(CommonRfc, PortParamsDefaultBytes)
{
    RfcPortParams p;
    // The filler shows any byte that the defaults leave unset.
    memset(&p, 0xEE, sizeof p);
    EXPECT_EQ(rfcPortParamsDefault(&p), &p);
    const uint8_t want[8] = {7, 3, 0, 1, 2, 0x04, 0x11, 0x13};
    EXPECT_EQ(memcmp(&p, want, 8), 0);
    EXPECT_EQ(p.mask, 0x3FFF);
}

TEST(CommonRfc, ModemStatusConversionTable)
{
    struct Case {
        uint8_t in;
        uint8_t role;
        bool toSignals;
        uint8_t want;
    };
    // Role 1 is DCE; 0 and 2 are both treated as DTE. The two directions are not inverses: as DCE
    // all six modem bits (0x3F) give the four signals 0x0F, but 0x0F converted back gives only DTR
    // and RTS.
    static const Case cases[] = {
        // to RFCOMM, DTE: RTC = DTR, RTR = RTS, DV always set
        {MODEM_DTR, 0, true, 0x09},
        {MODEM_RTS, 2, true, RFC_SIG_RTR | RFC_SIG_DV},
        {MODEM_CTS | MODEM_DSR | MODEM_RI | MODEM_DCD, 0, true, RFC_SIG_DV},
        {0, 0, true, RFC_SIG_DV},
        // to RFCOMM, DCE: RTC = DSR, RTR = CTS, IC = RI, DV = DCD
        {MODEM_DTR, 1, true, 0},
        {MODEM_DSR, 1, true, RFC_SIG_RTC},
        {MODEM_CTS | MODEM_RI, 1, true, RFC_SIG_RTR | RFC_SIG_IC},
        {MODEM_DCD, 1, true, RFC_SIG_DV},
        {0x3F, 1, true, 0x0F},
        // from RFCOMM, DCE: DTR = RTC, RTS = RTR only
        {0x0F, 1, false, MODEM_DTR | MODEM_RTS},
        {RFC_SIG_IC | RFC_SIG_DV, 1, false, 0},
        // from RFCOMM, DTE: DSR = RTC, CTS = RTR, RI = IC, DCD = DV
        {0x0F, 0, false, MODEM_DSR | MODEM_CTS | MODEM_RI | MODEM_DCD},
        {RFC_SIG_RTC, 0, false, MODEM_DSR},
        {0x10, 0, false, 0}, // FC is not a signal of the nibble
    };
    for (const Case &c : cases) {
        uint8_t got = c.toSignals ? rfcModemStatusToSignals(c.in, c.role) : rfcSignalsToModemStatus(c.in, c.role);
        EXPECT_EQ(got, c.want) << (c.toSignals ? "to" : "from") << " in 0x" << std::hex << (int)c.in << " role "
                               << (int)c.role;
    }
}

} // namespace
