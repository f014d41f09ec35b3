/*
 * Writes the heads, fields and headers of OBEX packets into a buffer the caller has allocated. A
 * caller adds up the size functions, allocates once, then threads pos through the builders, each
 * continuing where the last one stopped. There are no bounds checks here, so a size function and
 * its builder must change together.
 */
#include "profiles/obex_build.h"

#include "profiles/common_lib.h"

namespace {

// Big-endian, as OBEX lengths are; bits of v above the low 16 are lost.
uint32_t put16(uint8_t *buf, uint32_t pos, uint32_t v)
{
    buf[pos] = (uint8_t)(v >> 8);
    buf[pos + 1] = (uint8_t)v;
    return pos + 2;
}

// A triple takes n + 2 bytes, so a 16-byte nonce or digest takes 18.
uint32_t putTriple(uint8_t *buf, uint32_t pos, uint8_t tag, const uint8_t *v, uint8_t n)
{
    buf[pos] = tag;
    buf[pos + 1] = n;
    btMemCopy(buf + pos + 2, v, n);
    return pos + 2 + n;
}

// Used for both the size and the written triple, so that the two agree when a longer user id is
// passed.
uint8_t clampUserId(uint8_t n)
{
    return n > OBEX_USER_ID_MAX ? (uint8_t)OBEX_USER_ID_MAX : n;
}

} // namespace

uint32_t obexPutHead(uint8_t *buf, uint32_t pos, uint8_t opcode, uint16_t length)
{
    buf[pos] = opcode;
    return put16(buf, pos + 1, length);
}

void obexSetLength(uint8_t *buf, uint16_t length)
{
    put16(buf, 1, length);
}

uint32_t obexPutConnectFields(uint8_t *buf, uint32_t pos, uint16_t maxPacket)
{
    buf[pos] = OBEX_VERSION;
    buf[pos + 1] = 0;
    return put16(buf, pos + 2, maxPacket);
}

uint32_t obexPutSetpathFields(uint8_t *buf, uint32_t pos, uint8_t flags)
{
    buf[pos] = flags;
    buf[pos + 1] = 0;
    return pos + 2;
}

uint32_t obexPutBytes(uint8_t *buf, uint32_t pos, uint8_t id, const uint8_t *value, uint16_t n)
{
    buf[pos] = id;
    pos = put16(buf, pos + 1, (uint32_t)n + 3);
    if (n)
        btMemCopy(buf + pos, value, n);
    return pos + n;
}

uint32_t obexPutTarget(uint8_t *buf, uint32_t pos, const uint8_t *target, uint16_t n)
{
    return obexPutBytes(buf, pos, OBEX_HDR_TARGET, target, n);
}

uint32_t obexPutConnectionId(uint8_t *buf, uint32_t pos, uint32_t id)
{
    // This header has no length field: one id byte and a fixed four-byte value, which makes the 5
    // bytes of OBEX_SIZE_CONNECTION_ID.
    buf[pos] = OBEX_HDR_CONNECTION_ID;
    pos = put16(buf, pos + 1, id >> 16);
    return put16(buf, pos, id & 0xFFFF);
}

uint32_t obexSizeType(const char *type)
{
    return type ? btStrLength(type) + 4 : 3;
}

uint32_t obexPutType(uint8_t *buf, uint32_t pos, const char *type)
{
    if (!type)
        return obexPutBytes(buf, pos, OBEX_HDR_TYPE, nullptr, 0);
    uint32_t n = btStrLength(type);
    pos = obexPutBytes(buf, pos, OBEX_HDR_TYPE, (const uint8_t *)type, (uint16_t)n);
    buf[pos] = 0;
    // obexPutBytes wrote a length without the NUL, so it is patched here. For "x-bt/vcard" at
    // position 0, n is 10 and pos is 13; the length field lies at 13 - 10 - 2 = 1 and becomes 14.
    put16(buf, pos - n - 2, n + 4);
    return pos + 1;
}

uint32_t obexSizeName(const uint8_t *ucs2, uint32_t ucs2Bytes)
{
    return ucs2 ? ucs2Bytes + 5 : 3;
}

uint32_t obexPutName(uint8_t *buf, uint32_t pos, const uint8_t *ucs2, uint32_t ucs2Bytes)
{
    // Null gives a bare 3-byte header, while a non-null text of 0 bytes still gets its terminator
    // and takes 5.
    if (!ucs2)
        return obexPutBytes(buf, pos, OBEX_HDR_NAME, nullptr, 0);
    buf[pos] = OBEX_HDR_NAME;
    pos = put16(buf, pos + 1, ucs2Bytes + 5);
    btMemCopy(buf + pos, ucs2, ucs2Bytes);
    pos += ucs2Bytes;
    buf[pos] = 0;
    buf[pos + 1] = 0;
    return pos + 2;
}

uint32_t obexSizeAuthChallenge(int withOptions, const uint8_t *realm, uint8_t realmLength)
{
    // Header id and length 3, nonce triple 18, options triple 3. Without options 21 remain; a
    // 5-byte realm adds 7.
    uint32_t n = 24;
    if (realm)
        n += 2u + realmLength;
    if (!withOptions)
        n -= 3;
    return n;
}

uint32_t obexPutAuthChallenge(uint8_t *buf, uint32_t pos, const uint8_t nonce[OBEX_NONCE_SIZE], int withOptions,
                              uint8_t options, const uint8_t *realm, uint8_t realmLength)
{
    buf[pos] = OBEX_HDR_AUTH_CHALLENGE;
    pos = put16(buf, pos + 1, obexSizeAuthChallenge(withOptions, realm, realmLength));
    pos = putTriple(buf, pos, 0x00, nonce, OBEX_NONCE_SIZE);
    if (withOptions)
        pos = putTriple(buf, pos, 0x01, &options, 1);
    if (realm)
        pos = putTriple(buf, pos, 0x02, realm, realmLength);
    return pos;
}

uint32_t obexSizeAuthResponse(const uint8_t *userId, uint8_t userIdLength, const uint8_t *nonce)
{
    // Header id and length 3, digest triple 18, nonce triple 18; leaving out the nonce gives 21.
    uint32_t n = 39;
    if (userId)
        n += 2u + clampUserId(userIdLength);
    if (!nonce)
        n -= 18;
    return n;
}

uint32_t obexPutAuthResponse(uint8_t *buf, uint32_t pos, const uint8_t digest[OBEX_DIGEST_SIZE],
                             const uint8_t *userId, uint8_t userIdLength, const uint8_t *nonce)
{
    buf[pos] = OBEX_HDR_AUTH_RESPONSE;
    pos = put16(buf, pos + 1, obexSizeAuthResponse(userId, userIdLength, nonce));
    pos = putTriple(buf, pos, 0x00, digest, OBEX_DIGEST_SIZE);
    if (userId)
        pos = putTriple(buf, pos, 0x01, userId, clampUserId(userIdLength));
    if (nonce)
        pos = putTriple(buf, pos, 0x02, nonce, OBEX_NONCE_SIZE);
    return pos;
}
