// Reading and writing OBEX packets: the header walk, the application
// parameters, the builders and their sizes, the type codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "profiles/obex_app_params.h"
#include "profiles/obex_build.h"
#include "profiles/obex_headers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A plain packet (opcode, length) of the given headers; announced -1 means
// the true length.
Bytes packet(uint8_t op, const Bytes &headers, int announced = -1)
{
    Bytes p = {op, 0, 0};
    p.insert(p.end(), headers.begin(), headers.end());
    // The true length includes the 3-byte head. An announced value changes only the two length
    // bytes, stored high byte first; the bytes themselves are neither cut nor padded, which lets a
    // case make the two disagree.
    uint16_t n = announced < 0 ? (uint16_t)p.size() : (uint16_t)announced;
    p[1] = (uint8_t)(n >> 8);
    p[2] = (uint8_t)n;
    return p;
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// offset counts from the start of the packet to the header's id byte, and size is the whole header
// including its id and length, so a Name right after the head is at 3 with size 7.
struct WalkCase {
    const char *what;
    Bytes pkt;
    uint8_t id;
    int32_t offset; // -1 absent
    uint16_t size;
};

TEST(ObexHeaderWalk, HeadersCountOnlyInsideThePacket)
{
    const Bytes name = {0x01, 0x00, 0x07, 0x00, 'a', 0x00, 0x00};
    // Ids with both top bits set carry four value bytes and no length field, so this header takes
    // 5 bytes and one following it starts at 3 + 5 = 8.
    const Bytes connId = {0xCB, 0x00, 0x00, 0x00, 0x01};
    const Bytes body = {0x48, 0x00, 0x05, 'x', 'y'};
    // Announces 8 bytes but holds 7 once the last is removed. The row with an announced 7 is the
    // reverse, so the walk has to respect the smaller of the two limits.
    Bytes cut = packet(0xA0, body);
    cut.pop_back(); // received one byte short of the header
    // Where the length is below 3, the well-formed 0x48 header behind it must stay unfound,
    // because there is no valid step to reach it. A 0x93 header is its id and one value byte,
    // which puts the next one at 3 + 2 = 5.
    const WalkCase cases[] = {
        {"first header", packet(0xA0, name), 0x01, 3, 7},
        {"after a 4-byte header", packet(0xA0, cat(connId, body)), 0x48, 8, 5},
        {"announced length cuts the header", packet(0xA0, body, 7), 0x48, -1, 0},
        {"received bytes cut the header", cut, 0x48, -1, 0},
        {"a length below 3 ends the walk", packet(0xA0, Bytes{0x42, 0x00, 0x01, 0x48, 0x00, 0x03}), 0x48, -1, 0},
        {"a 4-byte header past the end", packet(0xA0, Bytes{0xCB, 0x00, 0x00}), 0xCB, -1, 0},
        {"a 1-byte header", packet(0xA0, Bytes{0x93, 0x07, 0x48, 0x00, 0x03}), 0x48, 5, 3},
        {"packet shorter than a head", Bytes{0xA0, 0x00}, 0x48, -1, 0},
    };
    for (const WalkCase &c : cases) {
        uint16_t size = 0;
        EXPECT_EQ(obexFindHeader(OBEX_KIND_BY_OPCODE, c.pkt.data(), (uint32_t)c.pkt.size(), c.id, 0, &size),
                  c.offset)
            << c.what;
        if (c.offset >= 0) {
            EXPECT_EQ(size, c.size) << c.what;
        }
    }
}

TEST(ObexHeaderWalk, HeadersStartByKindAndOpcode)
{
    // The same bytes read as a CONNECT (7), a SETPATH (5) and a plain packet (3).
    Bytes conn = {0x80, 0x00, 0x0C, 0x10, 0x00, 0x01, 0x00, 0xCB, 0x00, 0x00, 0x00, 0x09};
    // The CONNECT carries version, flags and a two-byte maximum packet size after its length, the
    // SETPATH only flags and constants. Starting at the wrong offset would take those fields for
    // headers.
    uint32_t id = 0;
    EXPECT_TRUE(obexFindConnectionId(OBEX_KIND_BY_OPCODE, conn.data(), 12, &id));
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(obexConnectMaxPacket(conn.data(), 12), 0x0100);
    Bytes sp = {0x85, 0x00, 0x0A, 0x02, 0x00, 0xCB, 0x00, 0x00, 0x00, 0x04};
    EXPECT_TRUE(obexFindConnectionId(OBEX_KIND_BY_OPCODE, sp.data(), 10, &id));
    EXPECT_EQ(id, 4u);
    Bytes resp = {0xA0, 0x00, 0x08, 0xCB, 0x00, 0x00, 0x00, 0x02};
    EXPECT_TRUE(obexFindConnectionId(OBEX_KIND_PLAIN, resp.data(), 8, &id));
    EXPECT_EQ(id, 2u);
    // Only 5 bytes are declared, though the array is longer. The maximum packet size would sit at
    // offsets 5 and 6, so the answer is 0.
    EXPECT_EQ(obexConnectMaxPacket(resp.data(), 5), 0);
}

TEST(ObexHeaderWalk, TextHeadersAreReadWithinTheirHeader)
{
    // Name without its terminator, followed by a Body: the name stops at its header.
    Bytes p = packet(0xA0, Bytes{0x01, 0x00, 0x07, 0x00, 'a', 0x00, 'b', 0x48, 0x00, 0x03});
    uint32_t off = 0;
    uint16_t n = 0;
    ASSERT_TRUE(obexFindName(OBEX_KIND_PLAIN, p.data(), (uint32_t)p.size(), &off, &n));
    // Unlike obexFindHeader, the named finders give the offset of the value: 3 for the packet head
    // and 3 for the header's own. The length 4 covers 'a' and 'b' as two-byte characters.
    EXPECT_EQ(off, 6u);
    EXPECT_EQ(n, 4);
    // Type with its NUL, and one without.
    Bytes t1 = packet(0x83, Bytes{0x42, 0x00, 0x07, 'a', 'b', 'c', 0x00});
    ASSERT_TRUE(obexFindType(OBEX_KIND_PLAIN, t1.data(), (uint32_t)t1.size(), &off, &n));
    // The value has 4 bytes, but a closing NUL is not counted as text. The next packet shows that
    // the NUL may also be missing.
    EXPECT_EQ(n, 3);
    Bytes t2 = packet(0x83, Bytes{0x42, 0x00, 0x05, 'a', 'b'});
    ASSERT_TRUE(obexFindType(OBEX_KIND_PLAIN, t2.data(), (uint32_t)t2.size(), &off, &n));
    EXPECT_EQ(n, 2);
    Bytes who = packet(0xA0, Bytes{0x4A, 0x00, 0x05, 1, 2});
    const uint8_t w[2] = {1, 2};
    EXPECT_TRUE(obexWhoEquals(OBEX_KIND_PLAIN, who.data(), (uint32_t)who.size(), w, 2));
    // The first byte matches, but a Who value has to agree in length as well as content.
    EXPECT_FALSE(obexWhoEquals(OBEX_KIND_PLAIN, who.data(), (uint32_t)who.size(), w, 1));
}

TEST(ObexTypeCodes, CaseInsensitiveWholeText)
{
    // "x-bt/vcard" is itself the beginning of "x-bt/vcard-listing", so a prefix match would mix up
    // codes 20 and 19. A text one letter too long or too short gives 0.
    struct {
        const char *text;
        uint8_t code;
    } cases[] = {
        {"X-BT/VCARD", 20}, {"x-bt/vcard-listing", 19}, {"x-bt/vcard-listingx", 0}, {"x-bt/phonebook", 18},
        {"text/x-vCard", 1}, {"x-bt/img-monitoring", 16}, {"x-bt/vcar", 0}, {"", 0},
    };
    for (auto &c : cases) {
        Bytes h = {0x42, 0, 0};
        h.insert(h.end(), c.text, c.text + strlen(c.text));
        h.push_back(0);
        // Set after the NUL is appended, since the length counts it: "X-BT/VCARD" gives 3 + 10 + 1
        // = 14.
        h[2] = (uint8_t)h.size();
        Bytes p = packet(0x83, h);
        EXPECT_EQ(obexTypeCode(OBEX_KIND_PLAIN, p.data(), (uint32_t)p.size()), c.code) << c.text;
    }
    // A header of just its three bytes has no text and not even a NUL, so there is no value byte
    // to read.
    Bytes empty = packet(0x83, Bytes{0x42, 0x00, 0x03});
    EXPECT_EQ(obexTypeCode(OBEX_KIND_PLAIN, empty.data(), (uint32_t)empty.size()), 0);
}

Bytes apPacket(const Bytes &triples)
{
    // The triples share one header whose length includes its own 3 bytes. With the high byte fixed
    // at 0, at most 252 bytes of triples fit.
    Bytes h = {0x4C, 0x00, (uint8_t)(triples.size() + 3)};
    h.insert(h.end(), triples.begin(), triples.end());
    return packet(0xA0, h);
}

TEST(ObexAppParams, ValidTriplesOnly)
{
    uint16_t v16 = 0;
    uint8_t v8 = 0;
    uint64_t f = 0;
    Bytes good = apPacket({0x08, 0x02, 0x01, 0x2C, 0x09, 0x01, 0x07, 0x06, 0x08, 1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(obexApPhonebookSize(OBEX_KIND_PLAIN, good.data(), (uint32_t)good.size(), &v16));
    // Values are big-endian: 0x012C is 300. The readers search by tag, so the filter is found
    // although its lower tag comes last.
    EXPECT_EQ(v16, 300);
    ASSERT_TRUE(obexApNewMissedCalls(OBEX_KIND_PLAIN, good.data(), (uint32_t)good.size(), &v8));
    EXPECT_EQ(v8, 7);
    ASSERT_TRUE(obexApFilter(OBEX_KIND_PLAIN, good.data(), (uint32_t)good.size(), &f));
    EXPECT_EQ(f, 0x0102030405060708ull);

    // A fixed-size tag of the wrong length is absent; the walk goes on past it.
    Bytes wrong = apPacket({0x08, 0x01, 0x05, 0x04, 0x02, 0x00, 0x10});
    EXPECT_FALSE(obexApPhonebookSize(OBEX_KIND_PLAIN, wrong.data(), (uint32_t)wrong.size(), &v16));
    // The mis-sized triple is stepped over by its own length, 2 + 1 bytes, which lands on tag 0x04
    // with the value 0x0010.
    ASSERT_TRUE(obexApMaxListCount(OBEX_KIND_PLAIN, wrong.data(), (uint32_t)wrong.size(), &v16));
    EXPECT_EQ(v16, 16);
    // A triple running past its header is absent, and so is what would follow.
    Bytes over = apPacket({0x09, 0x05, 0x01});
    EXPECT_FALSE(obexApNewMissedCalls(OBEX_KIND_PLAIN, over.data(), (uint32_t)over.size(), &v8));
    Bytes lone = apPacket({0x09});
    // The tag is the last byte of the header, so there is no length byte to read.
    EXPECT_FALSE(obexApNewMissedCalls(OBEX_KIND_PLAIN, lone.data(), (uint32_t)lone.size(), &v8));
    // A 3-byte header holds nothing.
    Bytes none = apPacket({});
    EXPECT_FALSE(obexApFormat(OBEX_KIND_PLAIN, none.data(), (uint32_t)none.size(), &v8));
    // A search value has no fixed size.
    Bytes sv = apPacket({0x02, 0x04, 'a', 'b', 'c', 0x00});
    uint32_t off = 0;
    ASSERT_TRUE(obexApSearchValue(OBEX_KIND_PLAIN, sv.data(), (uint32_t)sv.size(), &off, &v8));
    // The length includes the closing zero byte, as the value is handed back as it was sent. off
    // counts from the start of the packet: 3 + 3 + 2 = 8.
    EXPECT_EQ(v8, 4);
    EXPECT_EQ(sv[off], 'a');
}

TEST(ObexAppParams, BuildersAndSizes)
{
    uint8_t buf[300] = {};
    // The second argument of the triple builders is where the header starts, so that they can
    // update its length; the third is where the triple goes, and the return value is the next free
    // position. They must therefore be chained in order.
    uint32_t pos = obexPutApStart(buf, 0);
    pos = obexPutApFilter(buf, 0, pos, 0x00000000000000FFull);
    pos = obexPutApU8(buf, 0, pos, OBEX_AP_FORMAT, 1);
    pos = obexPutApU16(buf, 0, pos, OBEX_AP_MAX_LIST_COUNT, 0xFFFF);
    pos = obexPutApU16(buf, 0, pos, OBEX_AP_LIST_START_OFFSET, 5);
    const Bytes want = {0x4C, 0x00, 0x18, 0x06, 0x08, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x01, 0x01,
                        0x04, 0x02, 0xFF, 0xFF, 0x05, 0x02, 0x00, 0x05};
    EXPECT_EQ(Bytes(buf, buf + pos), want);
    // The size worked out from the flags must equal what was written: 3 + 10 + 3 + 4 + 4 = 24, the
    // 0x18 in the header.
    EXPECT_EQ(pos, obexApHeaderSize(OBEX_AP_HAS_FILTER | OBEX_AP_HAS_FORMAT | OBEX_AP_HAS_MAX_LIST_COUNT |
                                        OBEX_AP_HAS_LIST_START_OFFSET,
                                    0, 0));
    // Past 255 bytes a triple is not written and the length byte does not wrap.
    std::string big(240, 's');
    uint32_t start = obexPutApStart(buf, 0);
    uint32_t after = obexPutApU8(buf, 0, start, OBEX_AP_ORDER, 0);
    after = obexPutApSearchValue(buf, 0, after, big.c_str(), (uint32_t)big.size());
    // 3 for the header, 3 for the order, then 2 + 241 for the search value, which is written one
    // byte longer than its text.
    EXPECT_EQ(buf[2], 249);
    // Six more letters would need 9 bytes and bring the header to 258. The unchanged position
    // tells the caller that nothing was added; buf has 300 bytes, so its end is not what stops the
    // write.
    EXPECT_EQ(obexPutApSearchValue(buf, 0, after, "abcdef", 6), after);
    EXPECT_EQ(buf[2], 249);
    // The computed size is not capped at the maximum, so comparing the two reveals a set of
    // parameters that will not fit.
    EXPECT_GT(obexApHeaderSize(OBEX_AP_HAS_ORDER | OBEX_AP_HAS_SEARCH_ATTRIBUTE | OBEX_AP_HAS_MAX_LIST_COUNT |
                                   OBEX_AP_HAS_LIST_START_OFFSET,
                               1, 240),
              OBEX_AP_HEADER_MAX);
}

TEST(ObexBuild, ConnectAndHeaderBytes)
{
    uint8_t buf[64] = {};
    // The total is passed before the rest is written: 3 for the head, 4 for the CONNECT fields and
    // 19 for the Target header. The assertion below proves that the parts add up to it.
    uint32_t pos = obexPutHead(buf, 0, OBEX_CONNECT, 26);
    pos = obexPutConnectFields(buf, pos, 0x1F00);
    pos = obexPutTarget(buf, pos, obexPbapTarget, OBEX_TARGET_SIZE);
    ASSERT_EQ(pos, 26u);
    const Bytes head = {0x80, 0x00, 0x1A, 0x10, 0x00, 0x1F, 0x00, 0x46, 0x00, 0x13, 0x79, 0x61};
    EXPECT_EQ(Bytes(buf, buf + head.size()), head);

    // From here each builder starts again at position 0, so the returned position is also the size
    // of what it wrote.
    pos = obexPutConnectionId(buf, 0, 0x01020304);
    EXPECT_EQ(Bytes(buf, buf + pos), (Bytes{0xCB, 1, 2, 3, 4}));
    EXPECT_EQ(pos, OBEX_SIZE_CONNECTION_ID);
    pos = obexPutType(buf, 0, "x-bt/vcard");
    EXPECT_EQ(pos, obexSizeType("x-bt/vcard"));
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x42, 0x00, 14}));
    // Ten letters follow the 3-byte header start, so the terminating NUL is at index 13, the last
    // of the 14 bytes.
    EXPECT_EQ(buf[13], 0);
    // A null type still produces a header, an empty one of 3 bytes.
    EXPECT_EQ(obexPutType(buf, 0, nullptr), 3u);
    const uint8_t pb[] = {0, 'p', 0, 'b'};
    pos = obexPutName(buf, 0, pb, 4);
    // pb has no terminator; the builder adds the two-byte NUL and counts it, 3 + 4 + 2 = 9.
    EXPECT_EQ(Bytes(buf, buf + pos), (Bytes{0x01, 0x00, 0x09, 0, 'p', 0, 'b', 0, 0}));
    EXPECT_EQ(pos, obexSizeName(pb, 4));
    // Without text the terminator is left out as well, giving 3 bytes and not 5.
    EXPECT_EQ(obexPutName(buf, 0, nullptr, 0), 3u);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x01, 0x00, 0x03}));
    pos = obexPutSetpathFields(buf, 0, 0x03);
    EXPECT_EQ(Bytes(buf, buf + pos), (Bytes{0x03, 0x00}));
}

TEST(ObexBuild, AuthenticationHeaderSizes)
{
    uint8_t nonce[16], digest[16];
    memset(nonce, 0x11, 16);
    memset(digest, 0x22, 16);
    const uint8_t realm[3] = {'a', 'b', 'c'};
    const uint8_t uid[4] = {'u', 's', 'e', 'r'};
    // The nonce or digest triple takes 18 bytes, so the smallest header is 3 + 18 = 21. Options
    // add 3, a realm or user id adds 2 plus its length, and a nonce in a response adds 18: 21 + 6
    // + 18 = 45.
    struct {
        uint32_t size;
        uint32_t want;
    } sizes[] = {
        {obexSizeAuthChallenge(0, nullptr, 0), 21},
        {obexSizeAuthChallenge(1, nullptr, 0), 24},
        {obexSizeAuthChallenge(1, realm, 3), 29},
        {obexSizeAuthResponse(nullptr, 0, nonce), 39},
        {obexSizeAuthResponse(nullptr, 0, nullptr), 21},
        {obexSizeAuthResponse(uid, 4, nonce), 45},
    };
    for (auto &s : sizes)
        EXPECT_EQ(s.size, s.want);
    uint8_t buf[64];
    uint32_t n = obexPutAuthChallenge(buf, 0, nonce, 1, 0x01, realm, 3);
    EXPECT_EQ(n, 29u);
    EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{0x4D, 0x00, 29, 0x00, 0x10}));
    // The first triple ends at 21, so the options triple starts there and the realm follows it.
    EXPECT_EQ(Bytes(buf + 21, buf + 29), (Bytes{0x01, 0x01, 0x01, 0x02, 0x03, 'a', 'b', 'c'}));
    // buf still holds the challenge, but the bytes compared below are rewritten by this call. With
    // a null nonce the user id is the last triple, 21 + 6 = 27.
    n = obexPutAuthResponse(buf, 0, digest, uid, 4, nullptr);
    EXPECT_EQ(n, 27u);
    EXPECT_EQ(Bytes(buf + 21, buf + 27), (Bytes{0x01, 0x04, 'u', 's', 'e', 'r'}));
}

} // namespace
