// Metadata PDUs: the builders' bytes, every decoder, counts and texts bounded
// by the parameters, and fragments joined whether each carries its own
// parameter length or the whole response's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "profiles/avrcp_metadata.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes over the builder's buffer: the bytes are copied and then pdu.data is freed, so each built
// PDU can go through here once.
Bytes bytesOf(AvrcpMetadataPdu pdu)
{
    Bytes b(pdu.data, pdu.data + pdu.length);
    pfree(pdu.data);
    return b;
}

// A metadata frame from the opcode: PDU, packet type, parameters with their
// own length unless one is given.
Bytes pdu(uint8_t id, Bytes params, uint8_t type = 0, int announced = -1)
{
    // The default of -1 announces the real size. Any other value goes out as given, so a test can
    // make the header disagree with the bytes that follow.
    uint16_t n = announced < 0 ? (uint16_t)params.size() : (uint16_t)announced;
    // The opcode 0x00, the three-byte company id 00 19 58, the PDU id, the packet type and a
    // big-endian length: 17 parameter bytes give 0, 17.
    Bytes f = {0x00, 0x00, 0x19, 0x58, id, type, (uint8_t)(n >> 8), (uint8_t)n};
    f.insert(f.end(), params.begin(), params.end());
    return f;
}

// Owns the record of the latest decode, so a failed ASSERT that leaves the test early still frees
// it. Pass it by reference: a copy would free the same record twice.
struct Decoded {
    AvrcpMetadataRecord *r = nullptr;
    uint8_t pduId = 0;
    uint32_t company = 0;
    ~Decoded() { avrcpMetadataRecordFree(r); }
};

// All decodes of one test share join_, so their order matters: a fragment left pending by one call
// affects the next. TearDown releases whatever a test leaves unfinished.
class MetadataTest : public ::testing::Test {
protected:
    void TearDown() override { avrcpMetadataJoinClear(&join_); }
    void decode(Decoded &d, const Bytes &f, bool command, uint8_t code = AVC_RSP_STABLE)
    {
        // The old record goes first, so one Decoded serves many calls, but pointers taken from d.r
        // die at the next decode. pduId and company are not reset here.
        avrcpMetadataRecordFree(d.r);
        d.r = avrcpMetadataDecodeWith(&join_, f.data(), (uint16_t)f.size(), code, command ? 1 : 0, &d.pduId,
                                      &d.company);
    }
    AvrcpMetadataJoin join_{};
};

Bytes be32(uint32_t v)
{
    // Big-endian, as the PDUs carry numbers: 240000 is 0x0003A980 and gives 00 03 A9 80.
    return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A GetElementAttributes response with the title and the artist.
Bytes elementAttributes(const std::string &title, const std::string &artist)
{
    // The attribute count, which must match the number of entries the loop below writes.
    Bytes p = {2};
    for (auto [id, text] : {std::pair<uint32_t, const std::string &>{1, title}, {2, artist}}) {
        // Four bytes of id, two of character set (0x6A is UTF-8), two of text length in bytes,
        // then the text without a terminator. "Song" takes 8 + 4 = 12 bytes, so "Song" and "Band"
        // with the count make 25.
        p = cat({p, be32(id), {0x00, 0x6A, (uint8_t)(text.size() >> 8), (uint8_t)text.size()}});
        p.insert(p.end(), text.begin(), text.end());
    }
    return p;
}

TEST(MetadataBuild, PdusAsTheyGoOut)
{
    const uint8_t id[8] = {};
    // Two attributes make the parameter length 17 in the expected frame: 8 bytes of identifier, 1
    // of count and 2 * 4 of ids.
    const uint32_t attrs[] = {1, 7};
    const struct {
        const char *what;
        Bytes got, want;
    } rows[] = {
        {"GetPlayStatus", bytesOf(avrcpBuildGetPlayStatusCmd()), {0x00, 0x00, 0x19, 0x58, 0x30, 0, 0, 0}},
        {"RegisterNotification", bytesOf(avrcpBuildRegisterNotificationCmd(5, 1000)),
         {0x00, 0x00, 0x19, 0x58, 0x31, 0, 0, 5, 5, 0, 0, 0x03, 0xE8}},
        {"GetElementAttributes", bytesOf(avrcpBuildGetElementAttributesCmd(id, 2, attrs)),
         cat({{0x00, 0x00, 0x19, 0x58, 0x20, 0, 0, 17}, Bytes(8, 0), {2}, be32(1), be32(7)})},
        {"RequestContinuingResponse", bytesOf(avrcpBuildRequestContinuingResponseCmd(0x20)),
         {0x00, 0x00, 0x19, 0x58, 0x40, 0, 0, 1, 0x20}},
        {"track changed", bytesOf(avrcpBuildTrackChangedRsp(0x01020304)),
         {0x00, 0x00, 0x19, 0x58, 0x31, 0, 0, 5, 2, 1, 2, 3, 4}},
        {"status changed", bytesOf(avrcpBuildPlaybackStatusChangedRsp(1)),
         {0x00, 0x00, 0x19, 0x58, 0x31, 0, 0, 2, 1, 1}},
        {"reached end", bytesOf(avrcpBuildTrackReachedEndRsp()), {0x00, 0x00, 0x19, 0x58, 0x31, 0, 0, 1, 3}},
        {"group navigation released", bytesOf(avrcpBuildGroupNavigationCmd(1, 1)),
         {0x7C, 0xFE, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
}

TEST_F(MetadataTest, ResponsesDecode)
{
    Decoded d;
    // The count is of items, not bytes. Items of capability 3 take one byte each, while those of
    // capability 2 below take three, so there a count of 2 covers six bytes.
    decode(d, pdu(0x10, {0x03, 3, 1, 2, 5}), false);
    ASSERT_NE(d.r, nullptr);
    EXPECT_EQ(d.r->id, 3);
    ASSERT_EQ(d.r->count, 3);
    EXPECT_EQ(d.r->values[2], 5u);

    decode(d, pdu(0x10, {0x02, 2, 0x00, 0x19, 0x58, 0x00, 0x10, 0x20}), false);
    ASSERT_EQ(d.r->count, 2);
    EXPECT_EQ(d.r->values[0], 0x001958u);
    EXPECT_EQ(d.r->values[1], 0x001020u);

    decode(d, pdu(0x11, {2, 1, 2}), false);
    ASSERT_EQ(d.r->count, 2);
    EXPECT_EQ(d.r->ids[1], 2);

    // Attribute and value alternate after the count: 1, 4, 2, 3 is attribute 1 with 4 and
    // attribute 2 with 3, split over ids and settings at the same index.
    decode(d, pdu(0x13, {2, 1, 4, 2, 3}), false);
    ASSERT_EQ(d.r->count, 2);
    EXPECT_EQ(d.r->ids[1], 2);
    EXPECT_EQ(d.r->settings[1], 3);

    // The text entries of this PDU have a one-byte id, unlike the four-byte ids of 0x20, yet both
    // end up in texts.
    decode(d, pdu(0x15, {1, 2, 0x00, 0x6A, 3, 'R', 'e', 'p'}), false);
    ASSERT_EQ(d.r->count, 1);
    EXPECT_EQ(d.r->texts[0].id, 2u);
    EXPECT_EQ(d.r->texts[0].charset, 0x6A);
    EXPECT_STREQ(d.r->texts[0].text, "Rep");

    decode(d, pdu(0x20, elementAttributes("Song", "Band")), false);
    ASSERT_EQ(d.r->count, 2);
    EXPECT_EQ(d.r->texts[1].id, 2u);
    EXPECT_STREQ(d.r->texts[0].text, "Song");
    EXPECT_STREQ(d.r->texts[1].text, "Band");

    // Length and position take four bytes each and the status one, nine in all.
    decode(d, pdu(0x30, cat({be32(240000), be32(1000), {1}})), false);
    EXPECT_EQ(d.r->songLength, 240000u);
    EXPECT_EQ(d.r->songPosition, 1000u);
    EXPECT_EQ(d.r->playStatus, 1);
}

TEST_F(MetadataTest, CommandsFromTheRemoteDecode)
{
    Decoded d;
    // The direction flag picks the layout: as a response 0x10 carries a list, as a command just
    // the capability id.
    decode(d, pdu(0x10, {0x03}), true);
    EXPECT_EQ(d.r->id, 3);
    decode(d, pdu(0x12, {0x02}), true);
    EXPECT_EQ(d.r->id, 2);
    decode(d, pdu(0x14, {1, 2, 3}), true);
    ASSERT_EQ(d.r->count, 1);
    EXPECT_EQ(d.r->settings[0], 3);
    // The attribute comes before the count here, so 2, 2, 1, 3 reads as attribute 2 with two
    // values, 1 and 3, which are stored in ids.
    decode(d, pdu(0x16, {2, 2, 1, 3}), true);
    EXPECT_EQ(d.r->id, 2);
    ASSERT_EQ(d.r->count, 2);
    EXPECT_EQ(d.r->ids[1], 3);
    decode(d, pdu(0x17, {1, 0x00, 0x6A}), true);
    ASSERT_EQ(d.r->count, 1);
    EXPECT_EQ(d.r->values[0], 0x6Au);
    decode(d, pdu(0x18, {4}), true);
    EXPECT_EQ(d.r->id, 4);
    // The eight-byte identifier has to be stepped over before the count, and the requested
    // attribute ids go to values.
    decode(d, pdu(0x20, cat({Bytes(8, 0), {1}, be32(1)})), true);
    ASSERT_EQ(d.r->count, 1);
    EXPECT_EQ(d.r->values[0], 1u);
    decode(d, pdu(0x31, cat({{2}, be32(0)})), true);
    EXPECT_EQ(d.r->id, 2);
    decode(d, pdu(0x40, {0x20}), true);
    EXPECT_EQ(d.r->id, 0x20);
}

TEST(MetadataEvents, NotificationEventsDecode)
{
    // Values an event does not carry are expected as zero. In the second row of event 8, nine
    // pairs are announced but three bytes arrive: one whole pair is kept and the odd byte dropped.
    // Event 4 still decodes, with its extra byte ignored.
    const struct {
        Bytes params;
        uint8_t id, value8;
        uint32_t value32;
        Bytes pairs;
    } rows[] = {
        {{1, 2}, 1, 2, 0, {}},
        {{2, 0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFF}, 2, 0, 9, {}},
        {{5, 0, 1, 0, 0}, 5, 0, 0x10000, {}},
        {{6, 3}, 6, 3, 0, {}},
        {{7, 1}, 7, 1, 0, {}},
        {{8, 2, 1, 2, 3, 4}, 8, 0, 0, {1, 2, 3, 4}},
        {{8, 9, 1, 2, 3}, 8, 0, 0, {1, 2}}, // the count bounded by what arrived
        {{4, 0x55}, 4, 0, 0, {}},
    };
    for (const auto &r : rows) {
        // Left uninitialised on purpose of the checks below: they compare every value, so the
        // decoder has to set even those the event does not use.
        AvrcpNotificationEvent e;
        ASSERT_EQ(avrcpDecodeNotificationEvent(r.params.data(), (uint16_t)r.params.size(), &e), 1);
        EXPECT_EQ(e.eventId, r.id);
        EXPECT_EQ(e.value8, r.value8);
        EXPECT_EQ(e.value32, r.value32);
        Bytes pairs;
        for (uint8_t i = 0; i < e.count; i++)
            pairs.insert(pairs.end(), {e.attributes[i], e.values[i]});
        EXPECT_EQ(pairs, r.pairs) << (int)r.id;
    }
    AvrcpNotificationEvent e;
    EXPECT_EQ(avrcpDecodeNotificationEvent(nullptr, 0, &e), 0);
}

TEST(MetadataGroupNavigation, ReleasedFlagAndVendorId)
{
    Bytes f = {0x7C, 0xFE, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01};
    uint8_t released = 0;
    uint16_t id = 0;
    ASSERT_EQ(avrcpParseGroupNavigation(f.data(), (uint16_t)f.size(), &released, &id), 1);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(id, 1);
    // One byte short of the vendor id's end, so nothing is parsed.
    EXPECT_EQ(avrcpParseGroupNavigation(f.data(), 7, &released, &id), 0);
}

TEST_F(MetadataTest, CountsAndTextsAreBoundedByTheParameters)
{
    Decoded d;
    // Five capabilities announced, two there.
    decode(d, pdu(0x10, {0x03, 5, 1, 2}), false);
    EXPECT_EQ(d.r->count, 2);
    // A text longer than the parameters ends the list before it.
    Bytes p = elementAttributes("Song", "Band");
    // The fifth byte from the end is the low byte of the artist's length, just before "Band". It
    // now claims 64 bytes where 4 remain.
    p[p.size() - 5] = 0x40;
    decode(d, pdu(0x20, p), false);
    ASSERT_EQ(d.r->count, 1);
    EXPECT_STREQ(d.r->texts[0].text, "Song");
    // A parameter length shorter than the bytes bounds the read too.
    decode(d, pdu(0x20, elementAttributes("Song", "Band"), 0, 13), false);
    // 13 bytes cover the count and the 12 bytes of the title's entry, so the artist lies outside
    // although its bytes are there.
    EXPECT_EQ(d.r->count, 1);
    // Three bytes cannot hold the four-byte length. A record still comes back, with the field at
    // zero.
    decode(d, pdu(0x30, {0, 0, 1}), false);
    EXPECT_EQ(d.r->songLength, 0u);
}

TEST_F(MetadataTest, WhatIsNotDecoded)
{
    Decoded d;
    decode(d, pdu(0x30, cat({be32(1), be32(2), {1}})), false, AVC_RSP_REJECTED);
    EXPECT_EQ(d.r, nullptr);
    // The PDU id is reported even without a record, so a caller can tell which request was
    // rejected.
    EXPECT_EQ(d.pduId, 0x30);
    Bytes other = {0x00, 0x00, 0x11, 0x22, 0x30, 0, 0, 0};
    decode(d, other, false);
    EXPECT_EQ(d.r, nullptr);
    EXPECT_EQ(d.company, 0x001122u);
    decode(d, pdu(0x77, {}), false);
    EXPECT_EQ(d.r, nullptr);
    // The frame stops after the PDU id, before the packet type and the parameter length.
    decode(d, Bytes{0x00, 0x00, 0x19, 0x58, 0x30}, false);
    EXPECT_EQ(d.r, nullptr);
}

// Cuts a response's parameters into fragments of at most 502 bytes, each
// announcing its own length or the whole one.
std::vector<Bytes> fragments(uint8_t id, const Bytes &params, bool ownLength)
{
    std::vector<Bytes> out;
    for (size_t at = 0; at < params.size(); at += 502) {
        size_t n = std::min<size_t>(502, params.size() - at);
        // Type 1 starts, 2 continues and 3 ends. A response that fits into 502 bytes would come
        // out as a lone start, so callers must pass more than that.
        uint8_t type = at == 0 ? 1 : at + n == params.size() ? 3 : 2;
        out.push_back(pdu(id, Bytes(params.begin() + at, params.begin() + at + n), type,
                          ownLength ? (int)n : (int)params.size()));
    }
    return out;
}

std::string utf8Title(size_t bytes)
{
    std::string t;
    const char *pieces[] = {"Ä", "é", "€", "𝄞", "a"};
    // The five pieces take 2 + 2 + 3 + 4 + 1 = 12 bytes, so 1200 bytes are 100 rounds. A piece
    // that would overshoot is replaced by "a", which makes the size exact for any request.
    for (size_t i = 0; t.size() < bytes; i++) {
        const char *p = pieces[i % 5];
        if (t.size() + strlen(p) > bytes)
            p = "a";
        t += p;
    }
    return t;
}

TEST_F(MetadataTest, FragmentsJoinWithTheirOwnOrTheWholeLength)
{
    const std::string title = utf8Title(1200);
    ASSERT_EQ(title.size(), 1200u);
    Bytes params = elementAttributes(title, "Band");
    for (bool own : {true, false}) {
        std::vector<Bytes> parts = fragments(0x20, params, own);
        // The parameters are 1 + 8 + 1200 + 8 + 4 = 1221 bytes, cut into 502, 502 and 217. The
        // first cut leaves 493 bytes of title, 41 rounds and one byte, so it splits a two-byte
        // character.
        ASSERT_EQ(parts.size(), 3u);
        Decoded d;
        for (size_t i = 0; i < parts.size(); i++) {
            decode(d, parts[i], false);
            EXPECT_EQ(d.r != nullptr, i == 2) << i;
        }
        ASSERT_NE(d.r, nullptr);
        ASSERT_EQ(d.r->count, 2);
        EXPECT_EQ(d.r->texts[0].length, 1200);
        EXPECT_EQ(std::string(d.r->texts[0].text), title) << (own ? "own lengths" : "whole length");
        EXPECT_STREQ(d.r->texts[1].text, "Band");
    }
}

TEST_F(MetadataTest, OurOwnFragmentsJoin)
{
    const std::string title = utf8Title(1200);
    Bytes params = elementAttributes(title, "Band");
    // The five bytes before the opcode: the transport header, the response code and the subunit.
    // The splitter works on the whole frame, but decode starts at the opcode, so the callback
    // skips them in each piece.
    Bytes f = {0x02, 0x11, 0x0E, 0x0C, 0x48};
    Bytes body = pdu(0x20, params);
    f.insert(f.end(), body.begin(), body.end());
    struct Out {
        std::vector<Bytes> pieces;
    } out;
    avrcpSplitVendorFrame(f.data(), (uint16_t)f.size(),
                          [](void *u, uint8_t *p, uint16_t n) {
                              ((Out *)u)->pieces.emplace_back(p + 5, p + n);
                              // Each piece belongs to the callback, which frees it after copying.
                              pfree(p);
                          },
                          &out);
    ASSERT_EQ(out.pieces.size(), 3u);
    Decoded d;
    for (const Bytes &p : out.pieces)
        decode(d, p, false);
    ASSERT_NE(d.r, nullptr);
    EXPECT_EQ(std::string(d.r->texts[0].text), title);
}

TEST_F(MetadataTest, ASecondStartOrAStrayFragmentDropsThePending)
{
    std::vector<Bytes> parts = fragments(0x20, elementAttributes(utf8Title(1200), "Band"), true);
    Decoded d;
    decode(d, parts[0], false);
    decode(d, parts[0], false);
    EXPECT_EQ(d.r, nullptr);
    // A start returns null in any case, so only these later fragments can show that neither start
    // is still pending.
    decode(d, parts[1], false);
    decode(d, parts[2], false);
    EXPECT_EQ(d.r, nullptr) << "the second start dropped both";
    decode(d, parts[2], false);
    EXPECT_EQ(d.r, nullptr) << "an end without a start";
    decode(d, parts[0], false);
    decode(d, pdu(0x30, cat({be32(1), be32(2), {1}})), false);
    ASSERT_NE(d.r, nullptr) << "a single frame decodes and drops the pending fragments";
    // Had the earlier start survived the single frame, this end would have completed a join.
    decode(d, parts[2], false);
    EXPECT_EQ(d.r, nullptr);
}

TEST_F(MetadataTest, JoiningIsCapped)
{
    Bytes part = pdu(0x20, Bytes(502, 'x'), 2);
    Decoded d;
    decode(d, pdu(0x20, Bytes(502, 'x'), 1), false);
    // The start and 140 more fragments of 502 bytes come to 70782 bytes, more than a 16-bit length
    // can express.
    for (int i = 0; i < 140; i++)
        decode(d, part, false);
    decode(d, pdu(0x20, {1}, 3), false);
    EXPECT_EQ(d.r, nullptr);
    // The state must already be empty here, before TearDown clears it.
    EXPECT_EQ(join_.pending, 0);
    EXPECT_EQ(join_.params, nullptr);
}

} // namespace
