// The AT text without a connection: framing, result tokens, decoders and
// the texts of the fixed commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "profiles/hf_at.h"

namespace {

// Collects the units cut from the bytes. The callback owns each unit and has to free it after
// copying; being a plain function pointer it cannot capture, so the vector travels through the
// context argument.
std::vector<std::string> units(const std::string &bytes)
{
    std::vector<std::string> out;
    hfAtFrameUnits(
        reinterpret_cast<const uint8_t *>(bytes.data()), (uint32_t)bytes.size(),
        [](void *ctx, char *unit, uint16_t length) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(std::string(unit, length));
            pfree(unit);
        },
        &out);
    return out;
}

bool complete(const std::string &b)
{
    return hfAtFrameComplete(reinterpret_cast<const uint8_t *>(b.data()), (uint32_t)b.size());
}

// Expected results of two separate functions on the same bytes: whether the whole run is complete,
// and which units can be cut from it.
struct FrameCase {
    const char *bytes;
    bool complete;
    std::vector<std::string> units;
};

// A unit keeps its closing CR LF and loses the opening pair. The two answers may differ: with a
// second unit still arriving, the run is incomplete although the first unit can already be cut
// out.
TEST(HfAtFrame, TakesOnlyCompleteRunsAndCutsThemIntoUnits)
{
    const FrameCase cases[] = {
        {"\r\nOK", false, {}},
        {"\r\nOK\r\n", true, {"OK\r\n"}},
        {"\r\n", false, {}},
        {"\r\n+CIEV: 2,1\r\n\r\nOK\r\n", true, {"+CIEV: 2,1\r\n", "OK\r\n"}},
        {"OK\r\n", true, {"OK\r\n"}},               // a phone that leaves out the opening pair
        {"\r\nOK\r\n\r\n+CIE", false, {"OK\r\n"}}, // a second unit still arriving
        {"\r\nO\rxK\r\n", true, {"O\rxK\r\n"}},    // CR before another byte: skipped with it
        {"\r\nOK\r", false, {}},                    // a last CR counts as nothing
    };
    for (const FrameCase &c : cases) {
        EXPECT_EQ(complete(c.bytes), c.complete) << c.bytes;
        EXPECT_EQ(units(c.bytes), c.units) << c.bytes;
    }
}

struct TokenCase {
    const char *unit;
    uint8_t token;
    int number; // -1: not read
};

// A number is read for some tokens only, and where it is required its absence turns the token into
// HF_TOK_OTHER. Reading stops after four digits, so 123456 gives 1234. The separator may be a
// colon or an equals sign, but a blank alone is not enough.
TEST(HfAtToken, EveryTokenInEitherCaseAndWithBlanks)
{
    const TokenCase cases[] = {
        {"+BRSF: 871\r\n", HF_TOK_BRSF, 871},
        {"+brsf:\r\n", HF_TOK_OTHER, -1}, // its number is missing
        {"+BTRH: 1\r\n", HF_TOK_BTRH, -1},
        {"+CHLD: (0,1)\r\n", HF_TOK_CHLD, -1},
        {"+ciev: 2,1\r\n", HF_TOK_CIEV, -1},
        {"+CIND: (\"call\",(0,1))\r\n", HF_TOK_CIND_TEST, -1},
        {"+CIND:0,1\r\n", HF_TOK_CIND, -1},
        {"+CLCC: 1,0,0,0,0\r\n", HF_TOK_CLCC, -1},
        {"+CME ERROR: 3\r\n", HF_TOK_CME_ERROR, -1},
        {"+CNUM: ,\"5551234\",129,,4\r\n", HF_TOK_CNUM, -1},
        {"+COPS: 0,0,\"Net\"\r\n", HF_TOK_COPS, -1},
        {"+VGM=9\r\n", HF_TOK_VGM, 9},
        {"+vgs: 12\r\n", HF_TOK_VGS, 12},
        {"+VGS 12\r\n", HF_TOK_OTHER, -1},
        {" \tok\r\n", HF_TOK_OK, -1},
        {"ERROR\r\n", HF_TOK_ERROR, -1},
        {"RING\r\n", HF_TOK_RING, -1},
        {"+BSIR: 1\r\n", HF_TOK_BSIR, 1},
        {"+CLIP: \"5551234\",129\r\n", HF_TOK_OTHER, -1},
        {"+BRSF: 123456\r\n", HF_TOK_BRSF, 1234},
    };
    for (const TokenCase &c : cases) {
        // Preset to a value no row expects, so a number that was never written cannot pass for a
        // right one.
        uint16_t n = 0xFFFF;
        EXPECT_EQ(hfAtToken(c.unit, &n), c.token) << c.unit;
        if (c.number >= 0) {
            EXPECT_EQ(n, c.number) << c.unit;
        }
    }
}

// Frees a decoded primitive at the end of the test, even when an ASSERT returns early. The members
// go first, because they can be reached only through the primitive. Null is accepted, as decoders
// return it for text they reject.
template <typename T> struct Owned {
    T *p;
    explicit Owned(T *q) : p(q) {}
    ~Owned()
    {
        if (p) {
            hfFreePrimMembers(p);
            pfree(p);
        }
    }
    // Does not check for null, so a test asserts p first where the decoder can reject its text.
    T *operator->() const { return p; }
};

TEST(HfAtDecode, ClccWithAndWithoutNumber)
{
    Owned<HfClccInd> a(hfDecodeClcc("+CLCC: 1,1,4,0,0,\"5551234\",129\r\n"));
    ASSERT_TRUE(a.p);
    EXPECT_EQ(a->index, 1);
    EXPECT_EQ(a->direction, 1);
    EXPECT_EQ(a->status, 4);
    EXPECT_EQ(a->mode, 0);
    EXPECT_EQ(a->multiparty, 0);
    EXPECT_STREQ(a->number, "\"5551234\"");
    // The quotes are part of the number and the terminator is counted: 7 digits, 2 quotes and 1
    // make 10.
    EXPECT_EQ(a->numberLength, 10u);
    ASSERT_EQ(a->typeLength, 3u);
    // Compared by length because typeLength counts the three digits alone, unlike numberLength,
    // which includes a terminator.
    EXPECT_EQ(std::string(a->typeText, 3), "129");

    Owned<HfClccInd> b(hfDecodeClcc("+CLCC: 2,0,0,0,1\r\n"));
    ASSERT_TRUE(b.p);
    EXPECT_EQ(b->index, 2);
    EXPECT_EQ(b->multiparty, 1);
    EXPECT_EQ(b->numberLength, 0u);
    EXPECT_EQ(b->number, nullptr);
    EXPECT_EQ(b->typeLength, 0u);

    EXPECT_EQ(hfDecodeClcc("+CLCC: 1,0,0\r\n"), nullptr);
}

// Here typeLength does count the terminator, so "129" has length 4 where the CLCC decoder reports
// 3. The service is kept as the character '4', not the number, and is 0 when the field is missing.
TEST(HfAtDecode, CnumWithServiceAndWithoutType)
{
    Owned<HfCnumInd> a(hfDecodeCnum("+CNUM: ,\"5551234\",129,,4\r\n"));
    ASSERT_TRUE(a.p);
    EXPECT_STREQ(a->number, "\"5551234\"");
    EXPECT_EQ(a->numberLength, 10u);
    EXPECT_STREQ(a->typeText, "129");
    EXPECT_EQ(a->typeLength, 4u);
    EXPECT_EQ(a->service, '4');

    Owned<HfCnumInd> b(hfDecodeCnum("+CNUM: ,\"555\",145\r\n"));
    ASSERT_TRUE(b.p);
    EXPECT_STREQ(b->typeText, "145");
    EXPECT_EQ(b->service, 0);

    EXPECT_EQ(hfDecodeCnum("+CNUM: ,\"555\",145,\r\n"), nullptr); // a third comma without a fourth
    EXPECT_EQ(hfDecodeCnum("+CNUM: \"555\"\r\n"), nullptr);
}

// A third digit makes the decoder reject the text instead of cutting it: 100 gives null, not 10.
TEST(HfAtDecode, CmeErrorTakesOneOrTwoDigits)
{
    Owned<HfCmeErrorInd> a(hfDecodeCmeError("+CME ERROR: 3\r\n"));
    ASSERT_TRUE(a.p);
    EXPECT_EQ(a->code, 3);
    Owned<HfCmeErrorInd> b(hfDecodeCmeError("+CME ERROR: 30\r\n"));
    ASSERT_TRUE(b.p);
    EXPECT_EQ(b->code, 30);
    EXPECT_EQ(hfDecodeCmeError("+CME ERROR: 100\r\n"), nullptr);
    EXPECT_EQ(hfDecodeCmeError("+CME ERROR\r\n"), nullptr);
}

// A missing field still yields a primitive, marked by valid 0 and without operator text. The
// length of 14 is made up of 11 characters, 2 quotes and the terminator.
TEST(HfAtDecode, CopsFieldsAndAMissingField)
{
    Owned<HfCopsInd> a(hfDecodeCops("+COPS: 0,0,\"Vondrel Net\"\r\n"));
    EXPECT_EQ(a->valid, 1);
    EXPECT_EQ(a->mode, 0);
    EXPECT_EQ(a->format, 0);
    EXPECT_STREQ(a->operatorText, "\"Vondrel Net\"");
    EXPECT_EQ(a->operatorLength, 14);

    Owned<HfCopsInd> b(hfDecodeCops("+COPS: 1\r\n"));
    EXPECT_EQ(b->valid, 0);
    EXPECT_EQ(b->operatorText, nullptr);
    EXPECT_EQ(b->operatorLength, 0);
}

// The operator is 402 characters long with its quotes. 254 are kept, and the terminator brings the
// reported length to 255.
TEST(HfAtDecode, CopsOperatorIsCutTo254Characters)
{
    std::string unit = "+COPS: 0,0,\"" + std::string(400, 'x') + "\"\r\n";
    Owned<HfCopsInd> a(hfDecodeCops(unit.c_str()));
    ASSERT_EQ(a->valid, 1);
    EXPECT_EQ(std::string(a->operatorText).size(), 254u);
    EXPECT_EQ(a->operatorLength, 255);
}

// The status is the digit's character, and the blank after the colon may be missing.
TEST(HfAtDecode, Btrh)
{
    Owned<HfBtrhInd> a(hfDecodeBtrh("+BTRH: 1\r\n"));
    ASSERT_TRUE(a.p);
    EXPECT_EQ(a->status, '1');
    Owned<HfBtrhInd> b(hfDecodeBtrh("+BTRH:0\r\n"));
    ASSERT_TRUE(b.p);
    EXPECT_EQ(b->status, '0');
    EXPECT_EQ(hfDecodeBtrh("+BTRH\r\n"), nullptr);
}

// Has the form hfIndicatorTextCopy returns, without the first opening bracket. The last name is
// longer than the 20 characters a decoded name can hold.
const char *kIndicators = "\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"a very long indicator name\",(0,1))";

// Indexes count from 1, so 3 picks "callsetup". Index 0, an index beyond the four names and a
// missing list all give null.
TEST(HfAtDecode, CievNamesByIndexFromTheStoredList)
{
    Owned<HfCievInd> a(hfDecodeCiev("+CIEV: 3,1\r\n", kIndicators));
    ASSERT_TRUE(a.p);
    EXPECT_STREQ(a->name, "callsetup");
    EXPECT_EQ(a->value, 1);
    Owned<HfCievInd> b(hfDecodeCiev("+CIEV:4,0\r\n", kIndicators));
    ASSERT_TRUE(b.p);
    EXPECT_STREQ(b->name, "a very long indicato"); // 20 characters
    EXPECT_EQ(hfDecodeCiev("+CIEV: 0,1\r\n", kIndicators), nullptr);
    EXPECT_EQ(hfDecodeCiev("+CIEV: 5,1\r\n", kIndicators), nullptr);
    EXPECT_EQ(hfDecodeCiev("+CIEV: 1,1\r\n", nullptr), nullptr);
}

// Values pair with names by position and stop at the shorter side: six values against four names
// give four indications, and the 1 and 7 at the end are dropped. The callback owns each message
// and frees it once copied.
TEST(HfAtDecode, CindValuesUpToTheStoredNames)
{
    std::vector<std::pair<std::string, int>> got;
    uint16_t n = hfDecodeCindValues(
        "+CIND: 1,0,2,1,1,7\r\n", kIndicators,
        [](void *ctx, HfCievInd *m) {
            static_cast<std::vector<std::pair<std::string, int>> *>(ctx)->push_back({m->name, m->value});
            pfree(m);
        },
        &got);
    EXPECT_EQ(n, 4);
    std::vector<std::pair<std::string, int>> want = {
        {"service", 1}, {"call", 0}, {"callsetup", 2}, {"a very long indicato", 1}};
    EXPECT_EQ(got, want);
}

// The blank inside "roam ing" is kept because it stands between quotes; the one before "tail" ends
// the list. The first opening bracket is left out of the copy.
TEST(HfAtDecode, IndicatorListStopsAtWhiteSpaceOutsideQuotes)
{
    char *t = hfIndicatorTextCopy("+CIND: (\"call\",(0,1)),(\"roam ing\",(0,1)) tail\r\n");
    EXPECT_STREQ(t, "\"call\",(0,1)),(\"roam ing\",(0,1))");
    pfree(t);
}

TEST(HfAtDecode, ChldListAndSupportSum)
{
    Owned<HfChldSupportInd> a(hfDecodeChld("+CHLD: (0,1,1x,2,2x,3,4)\r\n"));
    ASSERT_TRUE(a.p);
    EXPECT_STREQ(a->text, "(0,1,1x,2,2x,3,4)");
    // Equals the sum of the command numbers hfChldText takes for these entries: 0+1+2+3+4+5+6 is
    // 21. The shorter list below has 0, 1 and 2, which are commands 0, 1 and 3, hence 4.
    EXPECT_EQ(a->sum, 21);
    Owned<HfChldSupportInd> b(hfDecodeChld("+CHLD: (0,1,2)\r\n"));
    EXPECT_EQ(b->sum, 4);
    Owned<HfChldSupportInd> c(hfDecodeChld("+CHLD: (0,1,1x,2,2x,3,4,0,1,1x,2,2x)\r\n"));
    // The list is 29 characters long with its brackets and is cut to 20.
    EXPECT_EQ(std::string(c->text).size(), 20u);
}

std::string text(char *t)
{
    std::string s = t ? t : "<none>";
    pfree(t);
    return s;
}

// Values out of range are limited, not refused: 5000 becomes 999 and volume 20 becomes 15. Volumes
// are always written with two digits.
TEST(HfAtText, FixedCommands)
{
    EXPECT_EQ(text(hfBrsfText(0x6E)), "AT+BRSF=110\r");
    EXPECT_EQ(text(hfBrsfText(9)), "AT+BRSF=9\r");
    EXPECT_EQ(text(hfBrsfText(5000)), "AT+BRSF=999\r");
    EXPECT_EQ(text(hfVolumeText(true, 5)), "AT+VGS=05\r");
    EXPECT_EQ(text(hfVolumeText(true, 20)), "AT+VGS=15\r");
    EXPECT_EQ(text(hfVolumeText(false, 11)), "AT+VGM=11\r");
    // Commands 2 and 4 append the call index to their digit, so index 12 gives 112 with command 2.
    // An index of 100 or an unknown command such as 7 yields no text.
    const struct {
        uint8_t command, index;
        const char *text;
    } chld[] = {
        {0, 0, "AT+CHLD=0\r"},   {1, 0, "AT+CHLD=1\r"},   {2, 2, "AT+CHLD=12\r"}, {2, 12, "AT+CHLD=112\r"},
        {2, 100, "<none>"},      {3, 0, "AT+CHLD=2\r"},   {4, 7, "AT+CHLD=27\r"}, {5, 0, "AT+CHLD=3\r"},
        {6, 0, "AT+CHLD=4\r"},   {7, 0, "<none>"},
    };
    for (const auto &c : chld)
        EXPECT_EQ(text(hfChldText(c.command, c.index)), c.text) << (int)c.command << " " << (int)c.index;
}

} // namespace
