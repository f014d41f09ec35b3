// Configuration options: parser, writer and checker on byte vectors.
#include <gtest/gtest.h>

#include <vector>

#include "stack/l2cap/l2cap_options.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Expected results of one parse. untaken counts the bytes, headers included, of what the parser
// did not take. mtu and flush are 0 where their flag is absent, because the test hands the parser
// zeroed variables.
struct ParseCase {
    const char *name;
    Bytes options;
    uint16_t flags;
    uint16_t mtu;
    uint16_t flush;
    uint16_t untaken;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, TakesWhatItsLengthHolds)
{
    const ParseCase &c = GetParam();
    uint16_t flags = 0, mtu = 0, flush = 0;
    L2capFlowSpec flow{};
    // For the empty case data() may be null, so the parser is called with length 0 and possibly no
    // buffer.
    uint16_t untaken = l2caParseConfigOptions(c.options.data(), (uint16_t)c.options.size(), &flags, &mtu, &flow, &flush);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(mtu, c.mtu);
    EXPECT_EQ(flush, c.flush);
    EXPECT_EQ(untaken, c.untaken);
}

// Values are little-endian: A0 02 gives 0x02A0, which is 672. In mtu_length_1 the option spans its
// two header bytes and one value byte, so 3 bytes are untaken and the walk goes on at the flush
// option, giving 0x0010. In truncated, the second option declares 5 bytes with one left, so its
// header and that byte make the 3.
INSTANTIATE_TEST_SUITE_P(
    Vectors, ParseTest,
    ::testing::Values(
        ParseCase{"empty", {}, 0, 0, 0, 0},
        ParseCase{"mtu", {0x01, 0x02, 0xA0, 0x02}, L2CA_OPT_MTU, 672, 0, 0},
        ParseCase{"mtu_and_flush", {0x01, 0x02, 0x30, 0x00, 0x02, 0x02, 0xFF, 0xFF}, L2CA_OPT_MTU | L2CA_OPT_FLUSH, 48, 0xFFFF, 0},
        // A declared length too short for the value: not taken, skipped by its own length.
        ParseCase{"mtu_length_1", {0x01, 0x01, 0x30, 0x02, 0x02, 0x10, 0x00}, L2CA_OPT_FLUSH, 0, 0x0010, 3},
        // A longer declared length is skipped whole (value from its first bytes).
        ParseCase{"mtu_length_4", {0x01, 0x04, 0x00, 0x01, 0xEE, 0xEE, 0x02, 0x02, 0x05, 0x00}, L2CA_OPT_MTU | L2CA_OPT_FLUSH, 256, 5, 0},
        // An option whose length runs past the end stops the walk and is counted.
        ParseCase{"truncated", {0x01, 0x02, 0x30, 0x00, 0x02, 0x05, 0x01}, L2CA_OPT_MTU, 48, 0, 3},
        ParseCase{"unknown_counted", {0x05, 0x01, 0x07, 0x01, 0x02, 0x40, 0x00}, L2CA_OPT_MTU, 64, 0, 3},
        ParseCase{"one_byte_left", {0x01, 0x02, 0x30, 0x00, 0x01}, L2CA_OPT_MTU, 48, 0, 1},
        // A flow option too short for its 22 bytes is not read.
        ParseCase{"short_flow", {0x03, 0x02, 0x00, 0x01}, 0, 0, 0, 4}),
    [](const ::testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

TEST(Options, WriterProducesWhatTheParserReads)
{
    L2capFlowSpec flow{2, 0x11223344u, 0x55667788u, 0x01020304u, 0xFFFFFFFFu, 0x0000FFFFu};
    uint8_t buf[L2CAP_OPTIONS_MAX];
    uint16_t n = l2caWriteConfigOptions(buf, L2CA_OPT_MTU | L2CA_OPT_FLUSH | L2CA_OPT_FLOW, 895, &flow, 0x0800);
    // 4 bytes for the MTU, 4 for the flush timeout and 2 + 22 for the flow specification.
    ASSERT_EQ(n, 32);
    // The options stand in the order 1, 2, 3 whatever the argument order. 895 is 0x037F and so
    // appears as 7F 03; 0x16 is the flow option's length of 22.
    Bytes want = {0x01, 0x02, 0x7F, 0x03, 0x02, 0x02, 0x00, 0x08, 0x03, 0x16, 0x00, 0x02, 0x44, 0x33, 0x22, 0x11,
                  0x88, 0x77, 0x66, 0x55, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
    EXPECT_EQ(Bytes(buf, buf + n), want);

    uint16_t flags = 0, mtu = 0, flush = 0;
    L2capFlowSpec back{};
    EXPECT_EQ(l2caParseConfigOptions(buf, n, &flags, &mtu, &back, &flush), 0);
    EXPECT_EQ(flags, L2CA_OPT_MTU | L2CA_OPT_FLUSH | L2CA_OPT_FLOW);
    EXPECT_EQ(mtu, 895);
    EXPECT_EQ(flush, 0x0800);
    EXPECT_EQ(back.serviceType, 2);
    EXPECT_EQ(back.tokenRate, 0x11223344u);
    EXPECT_EQ(back.delayVariation, 0x0000FFFFu);

    const uint8_t *m = nullptr, *f = nullptr, *fl = nullptr;
    // Starts at a value other than 0, so the check below shows that the checker itself writes it.
    uint8_t unknown = 9;
    EXPECT_EQ(l2caCheckConfigOptions(buf, n, &m, &f, &fl, &unknown), 1);
    // The pointers lead to the values, not the headers: the options begin at 0, 4 and 8, and each
    // value follows two bytes later.
    EXPECT_EQ(m, buf + 2);
    EXPECT_EQ(f, buf + 6);
    EXPECT_EQ(fl, buf + 10);
    EXPECT_EQ(unknown, 0);
}

struct CheckCase {
    const char *name;
    Bytes options;
    int wellFormed;
    uint8_t unknown;
};

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, Checks)
{
    const CheckCase &c = GetParam();
    const uint8_t *m, *f, *fl;
    uint8_t unknown = 0;
    EXPECT_EQ(l2caCheckConfigOptions(c.options.data(), (uint16_t)c.options.size(), &m, &f, &fl, &unknown), c.wellFormed);
    // The unknown mark is compared only for well-formed options; for the others the table's 0 is a
    // filler.
    if (c.wellFormed) {
        EXPECT_EQ(unknown, c.unknown);
    }
}

// The checker is stricter than the parser: an MTU of length 3 is refused here, while the parser
// takes a longer one. 0x85 is type 0x05 with the top bit set, a hint, so it does not set the
// unknown mark as plain 0x05 does.
INSTANTIATE_TEST_SUITE_P(
    Vectors, CheckTest,
    ::testing::Values(CheckCase{"empty", {}, 1, 0},
                      CheckCase{"twice_mtu", {0x01, 0x02, 0x30, 0x00, 0x01, 0x02, 0x30, 0x00}, 0, 0},
                      CheckCase{"mtu_length_3", {0x01, 0x03, 0x30, 0x00, 0x00}, 0, 0},
                      CheckCase{"hint_unknown", {0x85, 0x01, 0x00}, 1, 0},
                      CheckCase{"unknown", {0x05, 0x01, 0x00}, 1, 1},
                      CheckCase{"past_end", {0x05, 0x04, 0x00}, 0, 0},
                      CheckCase{"odd_byte", {0x01, 0x02, 0x30, 0x00, 0x07}, 0, 0}),
    [](const ::testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

} // namespace
