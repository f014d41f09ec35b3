// The FCS against published TS 07.10 examples and a bitwise reference
// computed by a separate program.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "run_output.h"
#include "stack/rfcomm/rfc_frame.h"

namespace {

std::vector<uint8_t> fromHex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string toHex(const std::vector<uint8_t> &v)
{
    std::string s;
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof b, "%02X", x);
        s += b;
    }
    return s;
}

// One reference FCS per input, from the Python program.
std::vector<std::string> referenceFcs(const std::vector<std::string> &inputs)
{
    std::vector<std::string> args = {"/usr/bin/python3", RFC_FCS_REFERENCE};
    args.insert(args.end(), inputs.begin(), inputs.end());
    bool ok = false;
    std::string out = run_output(args, &ok);
    EXPECT_TRUE(ok) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

struct FcsCase {
    const char *bytes;
    const char *fcs;
};

// SABM and UA on DLCI 0 (initiator), SABM on DLCI 2, UIH headers on DLCI 0
// from responder and initiator.
const FcsCase kPublished[] = {
    {"033F01", "1C"}, {"037301", "D7"}, {"0B3F01", "59"}, {"01EF", "AA"}, {"03EF", "70"},
};

TEST(RfcFcs, PublishedExamplesMatchStackAndReference)
{
    std::vector<std::string> inputs;
    for (const FcsCase &c : kPublished)
        inputs.push_back(c.bytes);
    std::vector<std::string> ref = referenceFcs(inputs);
    ASSERT_EQ(ref.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        std::vector<uint8_t> b = fromHex(kPublished[i].bytes);
        EXPECT_EQ(toHex({rfcFcs(b.data(), (uint16_t)b.size())}), kPublished[i].fcs) << kPublished[i].bytes;
        EXPECT_EQ(ref[i], kPublished[i].fcs) << kPublished[i].bytes;
    }
}

// Every two- and three-byte header a frame can have is too many for one
// command line; a deterministic spread of lengths and values is enough to
// catch a wrong table entry, since every entry is reached.
TEST(RfcFcs, AgreesWithBitwiseReferenceOnSpreadOfInputs)
{
    std::vector<std::string> inputs;
    uint32_t seed = 0x1234567;
    for (int i = 0; i < 300; i++) {
        std::vector<uint8_t> b((size_t)(i % 5) + 1);
        for (uint8_t &x : b) {
            seed = seed * 1103515245u + 12345u;
            x = (uint8_t)(seed >> 16);
        }
        inputs.push_back(toHex(b));
    }
    std::vector<std::string> ref = referenceFcs(inputs);
    ASSERT_EQ(ref.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        std::vector<uint8_t> b = fromHex(inputs[i]);
        EXPECT_EQ(toHex({rfcFcs(b.data(), (uint16_t)b.size())}), ref[i]) << inputs[i];
    }
}

} // namespace
