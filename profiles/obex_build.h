// Writing OBEX packets: each builder writes at pos and returns the position
// after what it wrote; the size functions give what a builder will write,
// so that a packet is allocated once at its exact size.
#pragma once

#include <cstdint>

#include "profiles/obex_defs.h"

uint32_t obexPutHead(uint8_t *buf, uint32_t pos, uint8_t opcode, uint16_t length);
// Writes the length of a finished packet into its head.
void obexSetLength(uint8_t *buf, uint16_t length);
uint32_t obexPutConnectFields(uint8_t *buf, uint32_t pos, uint16_t maxPacket);
uint32_t obexPutSetpathFields(uint8_t *buf, uint32_t pos, uint8_t flags);
// A 0x00 or 0x40 header with n value bytes.
uint32_t obexPutBytes(uint8_t *buf, uint32_t pos, uint8_t id, const uint8_t *value, uint16_t n);
uint32_t obexPutTarget(uint8_t *buf, uint32_t pos, const uint8_t *target, uint16_t n);
uint32_t obexPutConnectionId(uint8_t *buf, uint32_t pos, uint32_t id);
// The text and its NUL; null writes an empty header.
uint32_t obexPutType(uint8_t *buf, uint32_t pos, const char *type);
// UCS-2 text of ucs2Bytes bytes and a two-byte NUL; null writes an empty header.
uint32_t obexPutName(uint8_t *buf, uint32_t pos, const uint8_t *ucs2, uint32_t ucs2Bytes);
// Nonce, then options when withOptions, then the realm when given.
uint32_t obexPutAuthChallenge(uint8_t *buf, uint32_t pos, const uint8_t nonce[OBEX_NONCE_SIZE], int withOptions,
                              uint8_t options, const uint8_t *realm, uint8_t realmLength);
// Digest, then the user id when given (at most 20 bytes), then the nonce when given.
uint32_t obexPutAuthResponse(uint8_t *buf, uint32_t pos, const uint8_t digest[OBEX_DIGEST_SIZE],
                             const uint8_t *userId, uint8_t userIdLength, const uint8_t *nonce);

constexpr uint32_t OBEX_SIZE_CONNECTION_ID = 5;
inline uint32_t obexSizeHeader(uint32_t n)
{
    return n + 3;
}
uint32_t obexSizeType(const char *type);
uint32_t obexSizeName(const uint8_t *ucs2, uint32_t ucs2Bytes);
uint32_t obexSizeAuthChallenge(int withOptions, const uint8_t *realm, uint8_t realmLength);
uint32_t obexSizeAuthResponse(const uint8_t *userId, uint8_t userIdLength, const uint8_t *nonce);
