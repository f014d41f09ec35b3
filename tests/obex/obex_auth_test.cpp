// The digest authentication: MD5 against RFC 1321's vectors, the digest's
// input order, and the parsers of the two Authenticate headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "profiles/obex_auth.h"
#include "profiles/obex_build.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Digests are compared as lowercase text, two characters per byte with the high nibble first, so
// 0x1F becomes "1f" and a failed check prints both digests readably.
std::string hex(const uint8_t *d, size_t n)
{
    static const char *x = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += x[d[i] >> 4];
        s += x[d[i] & 15];
    }
    return s;
}

TEST(ObexMd5, Rfc1321Vectors)
{
    struct {
        const char *in;
        const char *md5;
    } v[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The lengths matter as much as the text: 62 characters leave too little room for MD5's
    // padding and 8-byte length in one 64-byte block, and 80 characters fill more than a block by
    // themselves.
    for (auto &c : v) {
        uint8_t out[16];
        obexMd5((const uint8_t *)c.in, (uint32_t)strlen(c.in), out);
        EXPECT_EQ(hex(out, 16), c.md5) << c.in;
    }
}

TEST(ObexDigest, NonceColonPasswordAndConstantTimeCheck)
{
    // Sixteen different bytes, 0xF0 to 0xFF, so a nonce that is reordered or cut short changes the
    // digest.
    uint8_t nonce[16];
    for (int i = 0; i < 16; i++)
        nonce[i] = (uint8_t)(0xF0 + i);
    const uint8_t pin[4] = {'1', '2', '3', '4'};
    // The expected input is put together by hand: 16 nonce bytes, the colon and 4 PIN bytes, 21 in
    // all. Hashing it with obexMd5, which has its own vectors above, checks obexDigest
    // independently.
    Bytes in(nonce, nonce + 16);
    in.push_back(':');
    in.insert(in.end(), pin, pin + 4);
    uint8_t want[16], got[16];
    obexMd5(in.data(), (uint32_t)in.size(), want);
    obexDigest(nonce, pin, 4, got);
    EXPECT_EQ(hex(got, 16), hex(want, 16));
    EXPECT_TRUE(obexDigestCheck(nonce, pin, 4, want));
    // One bit in the last byte is the hardest difference to notice: a check that compared just the
    // first 15 bytes would still accept it.
    want[15] ^= 1;
    EXPECT_FALSE(obexDigestCheck(nonce, pin, 4, want));
    // got still holds the right digest for the four-digit PIN, as only want was altered, so the
    // refusal here comes from the shorter PIN alone.
    EXPECT_FALSE(obexDigestCheck(nonce, pin, 3, got));
    // Two nonces in a row differ.
    uint8_t a[16], b[16];
    obexMakeNonce(a);
    obexMakeNonce(b);
    EXPECT_NE(hex(a, 16), hex(b, 16));
}

// A response packet (0xC1 or 0xA0) with one Authenticate header of the given id and value.
Bytes withAuth(uint8_t id, const Bytes &value)
{
    // Both lengths count their own head: an 18-byte value gives a header length of 21 and a packet
    // length of 24. The high length bytes stay 0, so a value may have at most 249 bytes.
    Bytes p = {0xC1, 0, 0, id, 0, (uint8_t)(value.size() + 3)};
    p.insert(p.end(), value.begin(), value.end());
    p[2] = (uint8_t)p.size();
    return p;
}

// The length byte matches the value here: triple(2, 4, 'r') is 02 04 followed by four 'r'. Cases
// whose length must not match spell out their bytes instead.
Bytes triple(uint8_t tag, uint8_t n, uint8_t fill)
{
    Bytes t = {tag, n};
    t.insert(t.end(), n, fill);
    return t;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &b : parts)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(ObexAuthParse, Challenge)
{
    struct {
        const char *what;
        Bytes value;
        int ok;
        uint8_t options;
        uint8_t realmLength;
    } cases[] = {
        {"nonce only", triple(0, 16, 7), 1, 0, 0},
        {"nonce, options, realm", cat({triple(0, 16, 7), triple(1, 1, 3), triple(2, 4, 'r')}), 1, 3, 4},
        {"no nonce", triple(1, 1, 3), 0, 0, 0},
        {"short nonce", triple(0, 15, 7), 0, 0, 0},
        {"options of two bytes", cat({triple(0, 16, 7), triple(1, 2, 3)}), 0, 0, 0},
        {"unknown tag", cat({triple(0, 16, 7), triple(5, 1, 3)}), 0, 0, 0},
        {"realm past the header", cat({triple(0, 16, 7), Bytes{2, 9, 'r'}}), 0, 0, 0},
        {"a lone tag byte", cat({triple(0, 16, 7), Bytes{1}}), 0, 0, 0},
    };
    for (auto &c : cases) {
        Bytes p = withAuth(0x4D, c.value);
        ObexChallenge ch;
        EXPECT_EQ(obexParseChallenge(OBEX_KIND_PLAIN, p.data(), (uint32_t)p.size(), &ch, 1), c.ok) << c.what;
        // Compared for refused cases too: "options of two bytes" starts with a good nonce, yet
        // options and realmLength must still come back as 0.
        EXPECT_EQ(ch.options, c.options) << c.what;
        EXPECT_EQ(ch.realmLength, c.realmLength) << c.what;
        if (c.ok) {
            EXPECT_EQ(ch.nonce[0], 7) << c.what;
        } else {
            EXPECT_EQ(ch.realm, nullptr) << c.what;
        }
        // The realm belongs to the caller once the parser returns, so it is released on each
        // round.
        pfree(ch.realm);
    }
}

TEST(ObexAuthParse, Response)
{
    // The last two columns count only where ok is 1; the loop does not compare them for a refused
    // response. The pair of 20 and 21 bytes marks the longest user id accepted.
    struct {
        const char *what;
        Bytes value;
        int ok;
        uint8_t hasNonce;
        uint8_t userIdLength;
    } cases[] = {
        {"digest only", triple(0, 16, 9), 1, 0, 0},
        {"digest, user id, nonce", cat({triple(0, 16, 9), triple(1, 20, 'u'), triple(2, 16, 5)}), 1, 1, 20},
        {"user id of 21", cat({triple(0, 16, 9), triple(1, 21, 'u')}), 0, 0, 0},
        {"no digest", triple(2, 16, 5), 0, 1, 0},
        {"nonce of 15", cat({triple(0, 16, 9), triple(2, 15, 5)}), 0, 0, 0},
        {"digest past the header", Bytes{0, 16, 1, 2}, 0, 0, 0},
    };
    for (auto &c : cases) {
        Bytes p = withAuth(0x4E, c.value);
        ObexResponse r;
        EXPECT_EQ(obexParseResponse(OBEX_KIND_PLAIN, p.data(), (uint32_t)p.size(), &r), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(r.digest[0], 9) << c.what;
            EXPECT_EQ(r.hasNonce, c.hasNonce) << c.what;
            EXPECT_EQ(r.userIdLength, c.userIdLength) << c.what;
        }
    }
    // What the builder writes, the parser reads.
    uint8_t digest[16], nonce[16];
    // Different fills, so that a digest and nonce written or read in each other's place would
    // show.
    memset(digest, 0x31, 16);
    memset(nonce, 0x32, 16);
    uint8_t buf[64] = {0xA0, 0, 0};
    // The header starts after the 3-byte head, and the returned end position is also the packet
    // length: 3 + 3 + 18 + 4 + 18 = 46, which fits the single length byte set below.
    uint32_t n = obexPutAuthResponse(buf, 3, digest, (const uint8_t *)"me", 2, nonce);
    buf[2] = (uint8_t)n;
    ObexResponse r;
    ASSERT_TRUE(obexParseResponse(OBEX_KIND_PLAIN, buf, n, &r));
    EXPECT_EQ(hex(r.digest, 16), hex(digest, 16));
    EXPECT_EQ(hex(r.nonce, 16), hex(nonce, 16));
    EXPECT_EQ(r.userIdLength, 2);
}

} // namespace
