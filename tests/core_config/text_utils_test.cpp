// Address text, hex and character-set conversions, AT fields, prefix matcher.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/text_utils.h"
#include "stack/common/bd_addr.h"

namespace {

// Pins down the text helpers mostly through tables of input and expected output, covering
// addresses, hex, UCS-2, AT fields and Base64. Converters that return a length are compared over
// exactly that many bytes, so a wrong count fails as surely as a wrong byte. Refused input is
// checked too, including what happens to the caller's output. The cases share no state and can run
// in any order.
TEST(AddrText, RoundTripBothCases)
{
    const char *cases[] = {"0011223344AA", "a0b1c2d3e4f5", "FFFFFFFFFFFF", "000000000000"};
    const char *upper[] = {"0011223344AA", "A0B1C2D3E4F5", "FFFFFFFFFFFF", "000000000000"};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        BdAddr a{};
        ASSERT_EQ(str_to_addr(&a, cases[i]), 1);
        char out[13];
        ASSERT_EQ(addr_to_str(out, &a), 1);
        EXPECT_STREQ(out, upper[i]);
    }
    BdAddr a{};
    ASSERT_EQ(str_to_addr(&a, "1A2B3C4D5E6F"), 1);
    // The twelve digits split as four for nap, two for uap and six for lap, so "1A2B3C4D5E6F"
    // gives 1A2B, 3C and 4D5E6F.
    EXPECT_EQ(a.nap, 0x1A2B);
    EXPECT_EQ(a.uap, 0x3C);
    EXPECT_EQ(a.lap, 0x4D5E6Fu);
}

TEST(AddrText, WrongLengthLeavesRecord)
{
    for (const char *t : {"0011223344A", "0011223344AAB", ""}) {
        // Non-zero fields show that a refused text leaves the record as it was, not cleared.
        BdAddr a{1, 2, 3};
        EXPECT_EQ(str_to_addr(&a, t), 0) << t;
        EXPECT_EQ(a.lap, 1u);
        EXPECT_EQ(a.uap, 2);
        EXPECT_EQ(a.nap, 3);
    }
    BdAddr a{};
    EXPECT_EQ(str_to_addr(&a, nullptr), 0);
    char out[13];
    EXPECT_EQ(addr_to_str(nullptr, &a), 0);
    EXPECT_EQ(addr_to_str(out, nullptr), 0);
}

TEST(Hex, ToUintUsesLowBits)
{
    EXPECT_EQ(hex_to_uint("1aF", 3), 0x1AFu);
    // The count limits the digits read: one digit of "ff" is 0xF.
    EXPECT_EQ(hex_to_uint("ff", 1), 0xFu);
    EXPECT_EQ(hex_to_uint("G", 1), 0u); // 'G' + 9 -> 0x50, low bits 0
}

TEST(Hex, ToBytes)
{
    uint8_t out[4] = {0};
    EXPECT_EQ(hex_to_bytes(out, "0aFf", 4), 1);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    // A bad digit or an odd count makes the whole call return 0.
    EXPECT_EQ(hex_to_bytes(out, "0G", 2), 0);
    EXPECT_EQ(hex_to_bytes(out, "123", 3), 0);
}

TEST(Hex, StrToBytesSwapsUnits)
{
    struct Case {
        const char *text;
        int outSize;
        std::vector<uint8_t> want;
    };
    // Each four digits are one unit with the high byte first, and the output has the low byte
    // first: "0041" becomes 41 00. A size of 2 stops after one unit. A unit cut short still yields
    // its first byte, as in "004100", but a bad digit drops the unit, so "00X1" yields nothing.
    const Case cases[] = {
        {"00410042", 16, {0x41, 0x00, 0x42, 0x00}},
        {"00410042", 2, {0x41, 0x00}},
        {"0041004", 16, {0x41, 0x00, 0x00}}, // an odd last digit is ignored
        {"004100", 16, {0x41, 0x00, 0x00}},
        {"", 16, {}},
        {"00X1", 16, {}},
    };
    for (const Case &c : cases) {
        uint8_t out[16];
        int n = hexstr_to_bytes(c.text, (int)strlen(c.text), out, c.outSize);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.want) << c.text;
    }
}

TEST(Ucs2, FromUtf8)
{
    struct Case {
        const char *text;
        std::vector<uint8_t> want; // without the terminator
    };
    // Units come out low byte first: E2 82 AC is U+20AC, stored as AC 20. Semicolons and double
    // quotes are left out, and a malformed or cut sequence ends the conversion, keeping what came
    // before it.
    const Case cases[] = {
        {"Ab", {'A', 0, 'b', 0}},
        {"\xC3\xA9", {0xE9, 0x00}},
        {"\xE2\x82\xAC", {0xAC, 0x20}},
        {"Li;Ming", {'L', 0, 'i', 0, 'M', 0, 'i', 0, 'n', 0, 'g', 0}},
        {"ab\"cd", {'a', 0, 'b', 0}},
        {"a\x80z", {'a', 0}},
        {"a\xE2\x82", {'a', 0}},
    };
    for (const Case &c : cases) {
        uint8_t out[64];
        // The fill makes sure that the two zero bytes checked below were written by the call.
        memset(out, 0xCC, sizeof out);
        int n = utf8_to_ucs2(c.text, (int)strlen(c.text), out, 32);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.want) << c.text;
        EXPECT_EQ(out[n], 0);
        EXPECT_EQ(out[n + 1], 0);
    }
}

TEST(Ucs2, FromUtf8StaysInsideOutput)
{
    // Four units take eight bytes; the two beyond them are a guard that must keep 0xCC.
    uint8_t out[8 + 2];
    memset(out, 0xCC, sizeof out);
    int n = utf8_to_ucs2("abcdefgh", 8, out, 4);
    EXPECT_EQ(n, 6); // three units and the terminator fill the four
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(out[7], 0);
    EXPECT_EQ(out[8], 0xCC);
    // Here the input count is the limit: two characters give four bytes although the text goes on.
    n = utf8_to_ucs2("abcdefgh", 2, out, 4);
    EXPECT_EQ(n, 4);
}

TEST(Ucs2, ToUtf8)
{
    const uint8_t euro[] = {0xAC, 0x20, 0, 0};
    char out[16];
    EXPECT_EQ(ucs2_to_utf8(euro, out), 3);
    EXPECT_EQ(std::string(out, 3), "\xE2\x82\xAC");
    // 'A' takes one byte and U+00E9 takes two, which makes three.
    const uint8_t mixed[] = {'A', 0, 0xE9, 0x00, 0, 0};
    EXPECT_EQ(ucs2_to_utf8(mixed, out), 3);
    EXPECT_EQ(std::string(out, 3), "A\xC3\xA9");
    EXPECT_EQ(ucs2_to_utf8(nullptr, out), -1);
}

TEST(AtValue, Table)
{
    struct Case {
        const char *text;
        const char *key;
        int n;
        int len;
        int pos;
    };
    // The position counts from where the key starts, not from the start of the text: in the
    // "+CGMM: Model X" row the value is at offset 9, the key at 2, so 7 is expected. Quotes are
    // not part of the value, and 255 means that nothing was found.
    const Case cases[] = {
        {"+CGMI: \"Apple Inc.\"\r\n", "+CGMI", 30, 10, 8},
        {"+CLIP: \"1234\",129", "+CLIP:", 17, 4, 8},
        {"\r\n+CGMM: Model X\r\n", "+CGMM", 20, 7, 7},
        {"+CGMI:\r\n", "+CGMI", 8, 255, -1},
        {"+CGMI: x", "+CGMM", 8, 255, -1},
        {"+CGMI: x", "+CGMI", 3, 255, -1},
        {"+CGMI: x", "+CGMI", 0, 255, -1},
    };
    for (const Case &c : cases) {
        int pos = -1;
        EXPECT_EQ(get_at_value(c.text, c.key, c.n, &pos), c.len) << c.text;
        if (c.len != 255) {
            EXPECT_EQ(pos, c.pos) << c.text;
        }
    }
    EXPECT_EQ(get_at_value(nullptr, "k", 4, nullptr), 255);
}

TEST(AtToken, Table)
{
    // A token must not run on into another letter, so "SM-G991BX" fails. The "xxSM-G991SM-G991B"
    // row needs the search to start again after a partial match.
    const struct {
        const char *text;
        const char *token;
        int want;
    } cases[] = {
        {"\"SM-G991B\"", "SM-G991B", 1},
        {"SM-G991B\r\n", "SM-G991B", 1},
        {"SM-G991BX", "SM-G991B", 0},
        {"xxSM-G991SM-G991B", "SM-G991B", 1},
        {"UTF-8", "UTF-8", 1},
        {"", "A", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(has_at_token(c.text, c.token, (int)strlen(c.text)), c.want) << c.text;
}

TEST(Text, EqualPrefixSwap)
{
    EXPECT_EQ(text_equal("abc", "abc"), 1);
    EXPECT_EQ(text_equal("abc", "abcd"), 0);
    EXPECT_EQ(text_equal(nullptr, "a"), 0);

    const char *t = "MU0";
    // Success returns the place just after the prefix; an empty prefix counts as no match.
    EXPECT_EQ(match_prefix(t, "MU"), t + 2);
    EXPECT_EQ(match_prefix(t, ""), nullptr);
    EXPECT_EQ(match_prefix(t, "MV"), nullptr);
    EXPECT_EQ(match_prefix(t, "MU0X"), nullptr);
    EXPECT_EQ(match_prefix(nullptr, "M"), nullptr);
    EXPECT_EQ(match_prefix(t, nullptr), nullptr);

    char a[300] = "first", b[300] = "second one";
    EXPECT_EQ(swap_strings(a, b), 1);
    EXPECT_STREQ(a, "second one");
    EXPECT_STREQ(b, "first");
    std::string big(257, 'x');
    char c[300];
    strcpy(c, big.c_str());
    // 257 characters fit the 300-byte arrays, so the refusal comes from the function's own limit,
    // and neither side may be half swapped.
    EXPECT_EQ(swap_strings(a, c), 0);
    EXPECT_STREQ(a, "second one");
    EXPECT_EQ(swap_strings(nullptr, b), 0);
}

TEST(Base64, Table)
{
    const struct {
        const char *text;
        std::string want;
    } cases[] = {
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWFuTWE=", "ManMa"},
        {"TWFuTQ==TWFu", "ManM"},
        {"", ""},
        {"+/+/", "\xFB\xFF\xBF"},
        {"*/*/", "\xFF\xFF\xFF"},
    };
    for (const auto &c : cases) {
        uint8_t out[32];
        int n = base64_decode(c.text, out);
        EXPECT_EQ(std::string((char *)out, (size_t)n), c.want) << c.text;
    }
}

} // namespace
