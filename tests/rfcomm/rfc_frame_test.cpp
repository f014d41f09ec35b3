// Frame checks and building: good frames beside their truncated and
// corrupted variants.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/scheduler/sched.h"
#include "stack/common/msg_block.h"
#include "stack/rfcomm/rfc_frame.h"

namespace {

// The parser runs over a table of whole frames and the builder over a table of fields, and a last
// test parses what was built. The helpers take a frame by value and return an altered copy, so one
// good frame is the base of several damaged ones. Built frames are message block chains: they are
// copied out to flat bytes and freed, and the bytes are then compared or parsed. In the tables a
// failing row reports its name and the loop goes on.
typedef std::vector<uint8_t> Bytes;

// Appends the FCS the stack computes over the right header bytes.
Bytes withFcs(Bytes frame)
{
    // No length is passed, so the covered bytes follow from the header itself; address, control
    // and length must already be in place.
    frame.push_back(rfcFrameFcs(frame.data()));
    return frame;
}

// The caller encodes the length byte itself, as length << 1 | 1, so 0x07 announces three
// information bytes. A credit byte comes after it and is not counted: 0x05, 0x07, 'h', 'i' is
// length 2, seven credits and two bytes.
Bytes uih(uint8_t address, uint8_t control, Bytes lengthAndInfo)
{
    Bytes f = {address, control};
    f.insert(f.end(), lengthAndInfo.begin(), lengthAndInfo.end());
    return withFcs(f);
}

Bytes longUih(uint16_t n)
{
    // The low seven bits go first with bit 0 clear, which announces a second length byte. For n =
    // 200 that gives 0x90 and 0x01, read back as 72 + 128.
    Bytes f = {0x0B, RFC_CTRL_UIH, (uint8_t)(n << 1), (uint8_t)(n >> 7)};
    for (uint16_t i = 0; i < n; i++)
        f.push_back((uint8_t)i);
    return withFcs(f);
}

Bytes without(Bytes f, size_t tailBytes)
{
    // tailBytes may not exceed the frame's size, or the unsigned subtraction wraps to a huge size.
    f.resize(f.size() - tailBytes);
    return f;
}

Bytes flipped(Bytes f, size_t at, uint8_t mask)
{
    f[at] ^= mask;
    return f;
}

Bytes plus(Bytes f, uint8_t extra)
{
    f.push_back(extra);
    return f;
}

struct ParseCase {
    const char *name;
    Bytes frame;
    int creditFlow;
    int ok;
    uint8_t dlci = 0, cr = 0, control = 0, hasCredits = 0, credits = 0;
    uint16_t headerLen = 0, infoLen = 0;
};

const Bytes kSabm0 = {0x03, 0x3F, 0x01, 0x1C};
const Bytes kUa0 = {0x03, 0x73, 0x01, 0xD7};
// kParse copies these frames while it is initialised, so they have to stay above it in the file.
const Bytes kUihData = uih(0x0B, RFC_CTRL_UIH, {0x07, 'a', 'b', 'c'});
const Bytes kUihCredit = uih(0x0B, RFC_CTRL_UIH_PF, {0x05, 0x07, 'h', 'i'});
const Bytes kLong = longUih(200);

// Several refused rows keep a right FCS, so that another check has to catch them. In the row one
// information byte short, the length 0x07 asks for 3 + 3 + 1 = 7 bytes and the frame has 6.
const ParseCase kParse[] = {
    {"sabm dlci 0", kSabm0, 0, 1, 0, 1, RFC_CTRL_SABM, 0, 0, 3, 0},
    {"ua dlci 0", kUa0, 0, 1, 0, 1, RFC_CTRL_UA, 0, 0, 3, 0},
    {"dm with F", withFcs({0x0B, 0x1F, 0x01}), 0, 1, 2, 1, RFC_CTRL_DM, 0, 0, 3, 0},
    {"dm without F", withFcs({0x09, 0x0F, 0x01}), 0, 1, 2, 0, RFC_CTRL_DM_NO_F, 0, 0, 3, 0},
    {"disc dlci 5", withFcs({0x17, 0x53, 0x01}), 0, 1, 5, 1, RFC_CTRL_DISC, 0, 0, 3, 0},
    {"uih data", kUihData, 0, 1, 2, 1, RFC_CTRL_UIH, 0, 0, 3, 3},
    {"uih credits", kUihCredit, 1, 1, 2, 1, RFC_CTRL_UIH_PF, 1, 7, 4, 2},
    {"uih two-byte length", kLong, 0, 1, 2, 1, RFC_CTRL_UIH, 0, 0, 4, 200},
    // Without credit-based flow the P/F frame has no credit byte: the
    // receiver releases the DLC, so the frame itself still parses.
    {"uih p/f without credit flow", uih(0x0B, RFC_CTRL_UIH_PF, {0x05, 0x07, 'h'}), 0, 1, 2, 1, RFC_CTRL_UIH_PF,
     0, 0, 3, 2},
    // Truncated: the L2CAP payload ends before the fields do.
    {"sabm without fcs", without(kSabm0, 1), 0, 0},
    {"uih one info byte short", plus(without(kUihData, 2), kUihData.back()), 0, 0},
    {"long uih cut in half", without(kLong, 100), 0, 0},
    {"two-byte length cut", {0x0B, 0xEF, 0x02}, 0, 0},
    {"credit frame without its credit byte", withFcs({0x0B, 0xFF, 0x01}), 1, 0},
    {"address only", {0x03}, 0, 0},
    {"empty", {}, 0, 0},
    // Longer than the fields: a trailing byte is not taken as the FCS.
    {"uih with trailing byte", plus(kUihData, 0x00), 0, 0},
    // Corrupted.
    {"sabm bad fcs", flipped(kSabm0, 3, 0x01), 0, 0},
    {"uih bad fcs", flipped(kUihData, kUihData.size() - 1, 0x80), 0, 0},
    {"address without ea", withFcs({0x02, 0x3F, 0x01}), 0, 0},
    {"sabm without P", withFcs({0x03, 0x2F, 0x01}), 0, 0},
    {"ua without F", withFcs({0x03, 0x63, 0x01}), 0, 0},
    {"disc without P", withFcs({0x03, 0x43, 0x01}), 0, 0},
    {"unknown control", withFcs({0x03, 0x13, 0x01}), 0, 0},
    // The UIH FCS leaves the length out, so a changed length is caught by
    // the size check, not the FCS.
    {"uih length raised", flipped(kUihData, 2, 0x02), 0, 0},
    {"sabm length changed", flipped(kSabm0, 2, 0x02), 0, 0},
};

TEST(RfcFrameParse, Table)
{
    for (const ParseCase &c : kParse) {
        RfcFrame f{};
        int ok = rfcFrameParse(c.frame.data(), (uint16_t)c.frame.size(), c.creditFlow, &f);
        EXPECT_EQ(ok, c.ok) << c.name;
        // A refused frame has no fields to compare, and a wrong verdict is already reported above.
        if (!ok || !c.ok)
            continue;
        EXPECT_EQ(f.dlci, c.dlci) << c.name;
        EXPECT_EQ(f.cr, c.cr) << c.name;
        EXPECT_EQ(f.control, c.control) << c.name;
        EXPECT_EQ(f.hasCredits, c.hasCredits) << c.name;
        EXPECT_EQ(f.credits, c.credits) << c.name;
        EXPECT_EQ(f.headerLen, c.headerLen) << c.name;
        EXPECT_EQ(f.infoLen, c.infoLen) << c.name;
    }
}

TEST(RfcFrameParse, UihFcsCoversAddressAndControlOnly)
{
    // Same address and control, different length and information: same FCS.
    EXPECT_EQ(kUihData.back(), kLong.back());
    EXPECT_EQ(kUihData.back(), rfcFcs(kUihData.data(), 2));
    EXPECT_EQ(kSabm0.back(), rfcFcs(kSabm0.data(), 3));
}

Bytes chainBytes(MsgBlock *chain)
{
    Bytes out(msgBlockChainLength(chain));
    msgBlockChainPeek(chain, 0, out.data(), (uint16_t)out.size());
    return out;
}

// The block is handed to rfcFrameBuild and not freed on its own; the tests free just the chain
// that comes back.
MsgBlock *infoOf(const Bytes &b)
{
    MsgBlock *m = msgBlockNew((uint16_t)b.size());
    for (size_t i = 0; i < b.size(); i++)
        m->data[i] = b[i];
    return m;
}

// A credits value of -1 asks for a frame without a credit byte; 12 puts 0x0C after the length.
struct BuildCase {
    const char *name;
    uint8_t dlci, cr, control;
    int credits;
    Bytes info;
    Bytes expected;
};

const BuildCase kBuild[] = {
    {"sabm from initiator", 0, 1, RFC_CTRL_SABM, -1, {}, {0x03, 0x3F, 0x01, 0x1C}},
    {"ua from responder", 0, 1, RFC_CTRL_UA, -1, {}, {0x03, 0x73, 0x01, 0xD7}},
    {"sabm dlci 2", 2, 1, RFC_CTRL_SABM, -1, {}, {0x0B, 0x3F, 0x01, 0x59}},
    {"uih responder", 0, 0, RFC_CTRL_UIH, -1, {0x81, 0x01}, {0x01, 0xEF, 0x05, 0x81, 0x01, 0xAA}},
    // FCS of 0F FF from the bitwise reference program.
    {"uih credits only", 3, 1, RFC_CTRL_UIH_PF, 12, {}, {0x0F, 0xFF, 0x01, 0x0C, 0xF3}},
};

TEST(RfcFrameBuild, Table)
{
    for (const BuildCase &c : kBuild) {
        MsgBlock *f = rfcFrameBuild(c.dlci, c.cr, c.control, c.credits, c.info.empty() ? nullptr : infoOf(c.info));
        Bytes got = chainBytes(f);
        EXPECT_EQ(got, c.expected) << c.name;
        msgBlockFreeChain(f);
    }
}

TEST(RfcFrameBuild, RoundTripsThroughParseAtLengthBoundaries)
{
    // 127 is the largest length that fits one byte (0xFF), and 128 is the first that needs two
    // (0x00, 0x01).
    for (uint16_t n : {0, 1, 127, 128, 1012}) {
        Bytes info(n);
        for (uint16_t i = 0; i < n; i++)
            info[i] = (uint8_t)(i * 7);
        MsgBlock *f = rfcFrameBuild(9, 0, RFC_CTRL_UIH_PF, 3, n ? infoOf(info) : nullptr);
        Bytes wire = chainBytes(f);
        msgBlockFreeChain(f);
        RfcFrame p{};
        // The last comparison uses p.headerLen to index into wire, so a refused frame has to end
        // the test here.
        ASSERT_EQ(rfcFrameParse(wire.data(), (uint16_t)wire.size(), 1, &p), 1) << n;
        EXPECT_EQ(p.dlci, 9);
        EXPECT_EQ(p.cr, 0);
        EXPECT_EQ(p.credits, 3);
        EXPECT_EQ(p.infoLen, n);
        // Address, control, length and credit byte make 4; a second length byte makes it 5.
        EXPECT_EQ(p.headerLen, n < 128 ? 4 : 5);
        EXPECT_EQ(Bytes(wire.begin() + p.headerLen, wire.end() - 1), info) << n;
    }
}

} // namespace
