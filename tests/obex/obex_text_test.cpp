// UCS-2 big-endian text operations; UTF-8 conversion checked against iconv.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "profiles/obex_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes viaIconv(const std::string &utf8)
{
    iconv_t cd = iconv_open("UCS-2BE", "UTF-8");
    EXPECT_NE(cd, (iconv_t)-1);
    std::string in = utf8;
    // A UTF-8 byte yields at most one two-byte character, so twice the input is enough; the extra
    // 2 keep the buffer from being empty.
    Bytes out(in.size() * 2 + 2);
    char *ip = in.data();
    char *op = (char *)out.data();
    size_t il = in.size(), ol = out.size();
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), (size_t)-1) << utf8;
    iconv_close(cd);
    // iconv lowers ol by what it writes, so the remainder is cut off here. It adds no terminator,
    // unlike the converter under test, hence the two zeros below.
    out.resize(out.size() - ol);
    out.push_back(0);
    out.push_back(0);
    return out;
}

Bytes convert(const Bytes &in)
{
    // An exact-size copy, so that any read past the input is caught.
    uint8_t *exact = (uint8_t *)sched_alloc(in.size() ? in.size() : 1);
    // data() of an empty vector may be null, which memcpy must not be given.
    if (!in.empty())
        memcpy(exact, in.data(), in.size());
    uint32_t n = 0;
    uint8_t *out = obexUtf8ToUcs2Be(exact, (uint32_t)in.size(), &n);
    Bytes r(out, out + n);
    pfree(out);
    pfree(exact);
    return r;
}

TEST(ObexText, Utf8AgreesWithIconv)
{
    // The last text has U+07FF and U+0800, the last two-byte and the first three-byte character in
    // UTF-8.
    const char *texts[] = {"telecom/pb.vcf", "Åsa Öberg", "Ελληνικά", "日本語の名前", "€ 5", "", "x\u07FFy\u0800z\uFFFD"};
    for (const char *t : texts) {
        std::string s = t;
        EXPECT_EQ(convert(Bytes(s.begin(), s.end())), viaIconv(s)) << t;
    }
}

TEST(ObexText, Utf8SequenceCutByTheEndIsLeftOut)
{
    // A cut sequence leaves no replacement character behind. The complete E2 82 AC gives 0x2000 +
    // 0x80 + 0x2C = 0x20AC.
    struct {
        Bytes in;
        Bytes out;
    } cases[] = {
        {{'a', 0xE2, 0x82}, {0, 'a', 0, 0}},
        {{'a', 0xC3}, {0, 'a', 0, 0}},
        {{0xF0}, {0, 0}},
        {{0xE2, 0x82, 0xAC}, {0x20, 0xAC, 0, 0}},
    };
    for (auto &c : cases)
        EXPECT_EQ(convert(c.in), c.out);
}

TEST(ObexText, LengthCopyCompareFind)
{
    uint32_t n = 0;
    uint8_t *a = obexAsciiToUcs2Be("Telecom/PB", 10, &n);
    EXPECT_EQ(n, 22u);
    EXPECT_EQ(obexUcs2Length(a, n), 20u);
    EXPECT_EQ(obexUcs2Length(a, 7), 6u); // no terminator within the bound
    uint8_t *b = obexAsciiToUcs2Be("telecom/pb", 10, nullptr);
    EXPECT_EQ(obexUcs2Compare(a, n, b, n), 0);
    const uint8_t slash[2] = {0, '/'};
    // The slash is character 7, hence byte 14; a limit of 12 ends before it.
    EXPECT_EQ(obexUcs2FindLast(a, 20, slash, 2, 20), 14);
    EXPECT_EQ(obexUcs2FindLast(a, 20, slash, 2, 12), -1);
    uint8_t buf[10];
    // Ten bytes hold four characters and the terminator, which the result leaves out. The append
    // then finds no room.
    EXPECT_EQ(obexUcs2Copy(buf, sizeof buf, a, n), 8u);
    EXPECT_EQ(buf[8], 0);
    EXPECT_EQ(buf[9], 0);
    EXPECT_EQ(obexUcs2Append(buf, sizeof buf, a, n), 8u);
    // The low bytes differ like 'A' and 'a', but the high byte is not 0, so case must not be
    // folded.
    uint8_t wide[4] = {0x01, 0x41, 0, 0};
    uint8_t wide2[4] = {0x01, 0x61, 0, 0};
    EXPECT_NE(obexUcs2Compare(wide, 4, wide2, 4), 0);
    EXPECT_EQ(obexAsciiCaseCompare((const uint8_t *)"SIM1/", (const uint8_t *)"sim1/", 5), 0);
    pfree(a);
    pfree(b);
}

} // namespace
