// Multiplexer command encodings byte for byte, their decoding, and values
// that run past the information field.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "stack/rfcomm/rfc_mux_cmd.h"

namespace {

// One table of encodings drives two tests: each encoder has to produce the row's exact bytes, and
// rfcMccParse has to split those same bytes into type, C/R, length and value. Other tests send
// structures through encoder, parser and value decoder and compare the fields. Decoding runs in
// two stages with a refusal point each, so the parser has to fill an RfcMcc before a value decoder
// can use it.
typedef std::vector<uint8_t> Bytes;

const RfcPn kPn = {2, RFC_PN_CL_CREDIT_CMD, 7, 1012, 7};
const RfcPn kPnRsp = {2, RFC_PN_CL_CREDIT_RSP, 7, 1012, 7};
// Goes out as 0x8D: 0x04 for RTC, 0x08 for RTR, 0x80 for DV, and bit 0 set because no break byte
// follows.
const RfcMsc kMsc = {2, RFC_MODEM_RTC | RFC_MODEM_RTR | RFC_MODEM_DV, 0, 0};
const RfcMsc kMscBreak = {2, RFC_MODEM_RTC | RFC_MODEM_RTR | RFC_MODEM_FC, 1, 3};
// A query sends the DLCI byte alone, so the port settings stay zero and do not reach the wire.
const RfcRpn kRpnQuery = {2, 1, {}};
const RfcRpn kRpnFull = {2, 0, {3, 3, 0, 0, 0, 0, 0x11, 0x13, 0x3F7F}};
const RfcRls kRls = {4, 0x03};
const uint8_t kTestData[] = {'a', 'b'};

struct EncodeCase {
    const char *name;
    std::function<uint16_t(uint8_t *)> encode;
    Bytes expected;
};

// The first byte holds the type with C/R in bit 1, so a command and its response differ by 2 (0x83
// and 0x81). The second is length << 1 | 1: eight value bytes give 0x11. Wider numbers go out low
// byte first, so 1012, which is 0x03F4, becomes F4 03.
const EncodeCase kEncode[] = {
    // PN names its DLC by the plain DLCI; the others by DLCI << 2 | 3.
    {"pn command", [](uint8_t *b) { return rfcPnEncode(b, 1, &kPn); },
     {0x83, 0x11, 0x02, 0xF0, 0x07, 0x00, 0xF4, 0x03, 0x00, 0x07}},
    {"pn response", [](uint8_t *b) { return rfcPnEncode(b, 0, &kPnRsp); },
     {0x81, 0x11, 0x02, 0xE0, 0x07, 0x00, 0xF4, 0x03, 0x00, 0x07}},
    {"msc command", [](uint8_t *b) { return rfcMscEncode(b, 1, &kMsc); }, {0xE3, 0x05, 0x0B, 0x8D}},
    {"msc response", [](uint8_t *b) { return rfcMscEncode(b, 0, &kMsc); }, {0xE1, 0x05, 0x0B, 0x8D}},
    // A break byte follows, so the status byte has no EA.
    {"msc with break", [](uint8_t *b) { return rfcMscEncode(b, 1, &kMscBreak); }, {0xE3, 0x07, 0x0B, 0x0E, 0x07}},
    {"rpn query", [](uint8_t *b) { return rfcRpnEncode(b, 1, &kRpnQuery); }, {0x93, 0x03, 0x0B}},
    {"rpn response", [](uint8_t *b) { return rfcRpnEncode(b, 0, &kRpnFull); },
     {0x91, 0x11, 0x0B, 0x03, 0x03, 0x00, 0x11, 0x13, 0x7F, 0x3F}},
    {"rls command", [](uint8_t *b) { return rfcRlsEncode(b, 1, &kRls); }, {0x53, 0x05, 0x13, 0x03}},
    {"rls response", [](uint8_t *b) { return rfcRlsEncode(b, 0, &kRls); }, {0x51, 0x05, 0x13, 0x03}},
    {"test command", [](uint8_t *b) { return rfcTestEncode(b, 1, kTestData, 2); }, {0x23, 0x05, 'a', 'b'}},
    {"test response", [](uint8_t *b) { return rfcTestEncode(b, 0, kTestData, 2); }, {0x21, 0x05, 'a', 'b'}},
    {"fcon command", [](uint8_t *b) { return rfcEmptyMccEncode(b, RFC_MCC_FCON, 1); }, {0xA3, 0x01}},
    {"fcon response", [](uint8_t *b) { return rfcEmptyMccEncode(b, RFC_MCC_FCON, 0); }, {0xA1, 0x01}},
    {"fcoff command", [](uint8_t *b) { return rfcEmptyMccEncode(b, RFC_MCC_FCOFF, 1); }, {0x63, 0x01}},
    {"fcoff response", [](uint8_t *b) { return rfcEmptyMccEncode(b, RFC_MCC_FCOFF, 0); }, {0x61, 0x01}},
    {"nsc", [](uint8_t *b) { return rfcNscEncode(b, 0xC3); }, {0x11, 0x03, 0xC3}},
};

TEST(RfcMuxCmd, EncodingsByteForByte)
{
    for (const EncodeCase &c : kEncode) {
        uint8_t b[RFC_MCC_MAX_FIXED + 4] = {};
        uint16_t n = c.encode(b);
        EXPECT_EQ(Bytes(b, b + n), c.expected) << c.name;
    }
}

TEST(RfcMuxCmd, EveryEncodingParsesBackToItsTypeAndLength)
{
    for (const EncodeCase &c : kEncode) {
        RfcMcc m{};
        ASSERT_EQ(rfcMccParse(c.expected.data(), (uint16_t)c.expected.size(), &m), 1) << c.name;
        EXPECT_EQ(m.typeByte, c.expected[0]) << c.name;
        EXPECT_EQ(m.cr, (c.expected[0] >> 1) & 1) << c.name;
        // This holds because every row is short enough for a one-byte length, which puts the value
        // at offset 2. A row with 128 or more value bytes would need offset 3.
        EXPECT_EQ(m.len, c.expected.size() - 2) << c.name;
        // The parser does not copy: value points into the input, which has to outlive the RfcMcc.
        EXPECT_EQ(m.value, c.expected.data() + 2) << c.name;
    }
}

TEST(RfcMuxCmd, ValuesDecodeToWhatWasEncoded)
{
    // The commands below share this buffer and m.value points into it, so each has to be decoded
    // before the next is encoded.
    uint8_t b[RFC_MCC_MAX_FIXED];
    RfcMcc m{};

    uint16_t n = rfcPnEncode(b, 1, &kPn);
    ASSERT_EQ(rfcMccParse(b, n, &m), 1);
    RfcPn pn{};
    ASSERT_EQ(rfcPnDecode(&m, &pn), 1);
    // PN carries a plain 0x02 and the other commands for this DLC carry 0x0B, yet the answer must
    // be 2 for both, so it depends on the command type.
    EXPECT_EQ(rfcMccDlci(&m), 2);
    EXPECT_EQ(pn.dlci, 2);
    EXPECT_EQ(pn.cl, RFC_PN_CL_CREDIT_CMD);
    EXPECT_EQ(pn.priority, 7);
    EXPECT_EQ(pn.maxFrame, 1012);
    EXPECT_EQ(pn.credits, 7);

    for (const RfcMsc *in : {&kMsc, &kMscBreak}) {
        n = rfcMscEncode(b, 0, in);
        ASSERT_EQ(rfcMccParse(b, n, &m), 1);
        RfcMsc msc{};
        ASSERT_EQ(rfcMscDecode(&m, &msc), 1);
        EXPECT_EQ(rfcMccDlci(&m), 2);
        EXPECT_EQ(msc.signals, in->signals);
        EXPECT_EQ(msc.hasBreak, in->hasBreak);
        EXPECT_EQ(msc.breakValue, in->breakValue);
    }

    n = rfcRpnEncode(b, 0, &kRpnFull);
    ASSERT_EQ(rfcMccParse(b, n, &m), 1);
    RfcRpn rpn{};
    ASSERT_EQ(rfcRpnDecode(&m, &rpn), 1);
    EXPECT_EQ(rpn.query, 0);
    EXPECT_EQ(rpn.port.baud, 3);
    EXPECT_EQ(rpn.port.dataBits, 3);
    EXPECT_EQ(rpn.port.xon, 0x11);
    EXPECT_EQ(rpn.port.xoff, 0x13);
    EXPECT_EQ(rpn.port.mask, 0x3F7F);

    n = rfcRpnEncode(b, 1, &kRpnQuery);
    ASSERT_EQ(rfcMccParse(b, n, &m), 1);
    // rpn still holds the previous answer, so the decoder has to set query itself. The port
    // settings are not compared, as a query carries none.
    ASSERT_EQ(rfcRpnDecode(&m, &rpn), 1);
    EXPECT_EQ(rpn.query, 1);
    EXPECT_EQ(rpn.dlci, 2);

    n = rfcRlsEncode(b, 1, &kRls);
    ASSERT_EQ(rfcMccParse(b, n, &m), 1);
    RfcRls rls{};
    ASSERT_EQ(rfcRlsDecode(&m, &rls), 1);
    EXPECT_EQ(rls.dlci, 4);
    EXPECT_EQ(rls.status, 0x03);
}

TEST(RfcMuxCmd, PortQueryAnswerCarriesTheDefaultsOnAir)
{
    RfcRpn rsp = {2, 0, {}};
    // Index 3 selects 9600 baud, and the encoded result has to equal the rpn response row in
    // kEncode.
    rfcPortDefaults(3, &rsp.port);
    uint8_t b[RFC_MCC_MAX_FIXED];
    uint16_t n = rfcRpnEncode(b, 0, &rsp);
    // 9600 baud, 8N1, no flow control, XON 11, XOFF 13, mask 3F7F.
    EXPECT_EQ(Bytes(b, b + n), (Bytes{0x91, 0x11, 0x0B, 0x03, 0x03, 0x00, 0x11, 0x13, 0x7F, 0x3F}));
}

TEST(RfcMuxCmd, ModemSignalsMapEachFlagToItsWireBit)
{
    const struct {
        uint8_t flag, wire;
    } bits[] = {{RFC_MODEM_RTC, 0x04}, {RFC_MODEM_RTR, 0x08}, {RFC_MODEM_IC, 0x40}, {RFC_MODEM_DV, 0x80},
                {RFC_MODEM_FC, 0x02}};
    for (const auto &b : bits) {
        EXPECT_EQ(rfcModemToWire(b.flag), b.wire);
        // On the wire bit 0 is the EA bit, which must not turn into a signal; rfcModemToWire
        // leaves it clear.
        EXPECT_EQ(rfcModemFromWire(b.wire | 0x01), b.flag);
    }
}

TEST(RfcMuxCmd, TestDataOf128BytesTakesTwoLengthBytes)
{
    Bytes data(128, 0x5A);
    Bytes b(131);
    uint16_t n = rfcTestEncode(b.data(), 1, data.data(), 128);
    ASSERT_EQ(n, 131);
    // The low seven bits of 128 are zero, and bit 0 is clear to announce the second length byte,
    // which counts in units of 128. Up to 127 one byte is enough.
    EXPECT_EQ(b[1], 0x00);
    EXPECT_EQ(b[2], 0x01);
    RfcMcc m{};
    ASSERT_EQ(rfcMccParse(b.data(), n, &m), 1);
    EXPECT_EQ(m.len, 128);
}

// Commands whose type, length or value do not fit the information field
// are not decoded; values too short for their command are refused by the
// value decoder.
TEST(RfcMuxCmd, OutOfBoundsCommandsAreRefused)
{
    // The cut rows announce more than they hold: 0x11 promises eight value bytes where two follow,
    // and 0x00, 0x01 promise 128 where one follows.
    const struct {
        const char *name;
        Bytes info;
    } unparsable[] = {
        {"empty", {}},
        {"type only", {0x83}},
        {"pn value cut", {0x83, 0x11, 0x02, 0xF0}},
        {"two-byte length cut", {0x23, 0x00}},
        {"two-byte length past end", {0x23, 0x00, 0x01, 'x'}},
        {"msc one byte short", {0xE3, 0x05, 0x0B}},
    };
    for (const auto &c : unparsable) {
        RfcMcc m{};
        EXPECT_EQ(rfcMccParse(c.info.data(), (uint16_t)c.info.size(), &m), 0) << c.name;
    }

    // Here the length byte agrees with the bytes present, so the parser accepts the command and
    // the refusal has to come from the decoder. RPN decodes with one value byte or with eight, and
    // four fits neither.
    const struct {
        const char *name;
        Bytes info;
        std::function<int(const RfcMcc *)> decode;
    } tooShort[] = {
        {"pn of 7 bytes", {0x83, 0x0F, 2, 0xF0, 0, 0, 0xF4, 3, 0}, [](const RfcMcc *m) {
             RfcPn v;
             return rfcPnDecode(m, &v);
         }},
        {"msc of 1 byte", {0xE3, 0x03, 0x0B}, [](const RfcMcc *m) {
             RfcMsc v;
             return rfcMscDecode(m, &v);
         }},
        {"rpn of 4 bytes", {0x93, 0x09, 0x0B, 3, 3, 0}, [](const RfcMcc *m) {
             RfcRpn v;
             return rfcRpnDecode(m, &v);
         }},
        {"rpn empty", {0x93, 0x01}, [](const RfcMcc *m) {
             RfcRpn v;
             return rfcRpnDecode(m, &v);
         }},
        {"rls of 1 byte", {0x53, 0x03, 0x0B}, [](const RfcMcc *m) {
             RfcRls v;
             return rfcRlsDecode(m, &v);
         }},
    };
    for (const auto &c : tooShort) {
        RfcMcc m{};
        ASSERT_EQ(rfcMccParse(c.info.data(), (uint16_t)c.info.size(), &m), 1) << c.name;
        EXPECT_EQ(c.decode(&m), 0) << c.name;
    }
    RfcMcc empty{};
    const uint8_t fcon[] = {0xA3, 0x01};
    ASSERT_EQ(rfcMccParse(fcon, 2, &empty), 1);
    // A command without a value names no DLC; -1 keeps that apart from DLCI 0.
    EXPECT_EQ(rfcMccDlci(&empty), -1);
}

} // namespace
