// Field filling of indication templates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/indications.h"

namespace {

// Checks how named values get into the bracketed fields of indication templates, by two routes:
// replacement of one field in a caller's buffer, and filling from a list of fields at once. fill()
// turns the list route into a string that can be compared, and ff() lets an expected text show the
// 0xFF separator byte as '|'. Several tests run both routes on like templates, because they have
// to agree on widths, missing values and line ends.
std::string fill(const char *tmpl, std::initializer_list<IndField> f, size_t maxLen = IND_TEXT_MAX)
{
    std::string out;
    ind_fill(&out, tmpl, f.begin(), (int)f.size(), maxLen);
    return out;
}

// Writing the byte as "\xFF" in a literal would go wrong before digits: in "\xFF123" the compiler
// takes 123 as part of the escape.
std::string ff(std::string s)
{
    for (char &c : s) {
        if (c == '|')
            c = (char)0xFF;
    }
    return s;
}

TEST(IndReplaceInt, WidthPadsOrCuts)
{
    // A width pads with zeros on the left but cuts on the right, so 10 with width 1 becomes "1",
    // not "0". Without a width the number is written in full, and a field of another name stays as
    // it was.
    struct {
        const char *tmpl;
        int value;
        const char *want;
    } cases[] = {
        {"X[v:1]", 10, "X1"},
        {"X[v:2]", 5, "X05"},
        {"X[v:4]", 123, "X0123"},
        {"X[v]", 1234, "X1234"},
        {"X[w:1]", 3, "X[w:1]"},
    };
    for (auto &c : cases) {
        char buf[IND_BUF_SIZE];
        strcpy(buf, c.tmpl);
        replace_int(buf, "v", c.value);
        EXPECT_STREQ(buf, c.want) << c.tmpl;
        EXPECT_EQ(fill(c.tmpl, {ind_num("v", c.value)}), c.want) << c.tmpl;
    }
}

TEST(IndReplace, ConsumesOneSeparatorAndFillsLength)
{
    char buf[IND_BUF_SIZE];
    // One call fills two fields here: "Bob" has 3 bytes, so [namelen:2] becomes "03".
    strcpy(buf, "IQ[namelen:2][name]");
    replace(buf, "name", "Bob");
    EXPECT_STREQ(buf, "IQ03Bob");

    strcpy(buf, "PB[name][FF][number]");
    replace(buf, "name", "Ann");
    replace(buf, "number", "123");
    EXPECT_EQ(std::string(buf), ff("PBAnn|123"));

    // A null value leaves the field text standing rather than removing it.
    strcpy(buf, "SA[name]");
    replace(buf, "name", nullptr);
    EXPECT_STREQ(buf, "SA[name]");
}

TEST(IndFill, CallLogLine)
{
    EXPECT_EQ(fill("PG[type:1][name][FF][number][FF][date]",
                   {ind_num("type", 2), ind_text("name", "Ann"), ind_text("number", "555"),
                    ind_text("date", "20240101T101010")}),
              ff("PG2Ann|555|20240101T101010"));
}

TEST(IndFill, InsertedTextIsNeverScannedAgain)
{
    EXPECT_EQ(fill("PB[name][FF][number]", {ind_text("name", "[number][FF]x"), ind_text("number", "123")}),
              ff("PB[number][FF]x|123"));
    // The list order differs from the template order, so fields are matched by name; the
    // "[addr:12]" that comes in as a name must stay plain text.
    EXPECT_EQ(fill("QA[index:1][addr:12][name]",
                   {ind_text("name", "[addr:12]"), ind_text("addr", "001122334455"), ind_num("index", 3)}),
              "QA3001122334455[addr:12]");
}

TEST(IndFill, LineEndsInValuesBecomeBlanks)
{
    // CR and LF become one blank apiece, so "\r\n" gives two and the length does not change.
    EXPECT_EQ(fill("SA[name]", {ind_text("name", "a\r\nb\nc")}), "SAa  b c");
    char buf[IND_BUF_SIZE];
    strcpy(buf, "SA[name]");
    replace(buf, "name", "x\ry");
    EXPECT_STREQ(buf, "SAx y");
}

TEST(IndFill, MissingValueLeavesTheField)
{
    EXPECT_EQ(fill("MX0[addr][name]", {ind_text("addr", "AABBCCDDEEFF"), ind_text("name", nullptr)}),
              "MX0AABBCCDDEEFF[name]");
    // A bracket that is never closed is copied as plain text.
    EXPECT_EQ(fill("SA[name", {ind_text("name", "x")}), "SA[name");
}

TEST(IndFill, OverLongFieldIsCut)
{
    std::string big(5000, 'n');
    std::string out = fill("SA[name]", {ind_text("name", big.c_str())});
    EXPECT_EQ(out.size(), (size_t)IND_TEXT_MAX);
    EXPECT_EQ(out.substr(0, 3), "SAn");

    char buf[IND_BUF_SIZE];
    strcpy(buf, "SA[name]tail");
    replace_field(buf, "name", big.c_str());
    // In-place replacement stops at the buffer size, with one byte kept for the ending zero.
    EXPECT_EQ(strlen(buf), (size_t)IND_BUF_SIZE - 1);

    char small[16];
    // "SA" and 16 letters make 18 characters, but 16 bytes hold 15 and the zero, so the name ends
    // at 'm'. The result is the length after the cut.
    EXPECT_EQ(ind_fill_buf(small, sizeof small, "SA[name]", std::initializer_list<IndField>{ind_text("name", "abcdefghijklmnop")}.begin(), 1), 15);
    EXPECT_STREQ(small, "SAabcdefghijklm");
}

TEST(IndReplaceUnicodeName, UcsBytesAndLength)
{
    char buf[IND_BUF_SIZE];
    strcpy(buf, "SA[unicode_name]Z");
    // The filled text holds zero bytes, so strlen() would stop early; the returned length is the
    // one to use.
    int n = replace_unicode_name(buf, "unicode_name", "Ab");
    ASSERT_GE(n, 0);
    // "SA", the units of "A" and "b" low byte first (the zero end unit is
    // not counted by the converter), "Z".
    const unsigned char want[] = {'S', 'A', 'A', 0, 'b', 0, 'Z'};
    ASSERT_EQ(n, (int)sizeof want);
    EXPECT_EQ(0, memcmp(buf, want, sizeof want));

    strcpy(buf, "SA[name]");
    // Without the field the result is -1 and the buffer is left alone.
    EXPECT_EQ(replace_unicode_name(buf, "unicode_name", "Ab"), -1);
    EXPECT_STREQ(buf, "SA[name]");
}

} // namespace
