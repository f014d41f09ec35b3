// OBEX opcodes, response codes, header ids and the PBAP target, shared by
// the phone-book client and server.
#pragma once

#include <cstdint>

// Gives the numeric values and fixed sizes that the packet builders and readers share, with
// big-endian loads for the fields. Opcodes, response codes and header ids sit in one enum although
// their ranges overlap, so a value has meaning only by its place in a packet. The top two bits of
// a header id choose its encoding.
enum : uint8_t {
    OBEX_CONNECT = 0x80,
    OBEX_DISCONNECT = 0x81,
    OBEX_GET_FINAL = 0x83,
    OBEX_SETPATH = 0x85,
    OBEX_ABORT = 0xFF,
    OBEX_FINAL_BIT = 0x80,

    OBEX_CONTINUE = 0x90,
    OBEX_SUCCESS = 0xA0,
    OBEX_BAD_REQUEST = 0xC0,
    OBEX_UNAUTHORIZED = 0xC1,
    OBEX_FORBIDDEN = 0xC3,
    OBEX_NOT_FOUND = 0xC4,
    OBEX_ENTITY_TOO_LARGE = 0xCD,

    OBEX_HDR_NAME = 0x01,
    OBEX_HDR_DESCRIPTION = 0x05,
    OBEX_HDR_TYPE = 0x42,
    OBEX_HDR_TARGET = 0x46,
    OBEX_HDR_BODY = 0x48,
    OBEX_HDR_END_OF_BODY = 0x49,
    OBEX_HDR_WHO = 0x4A,
    OBEX_HDR_APP_PARAMS = 0x4C,
    OBEX_HDR_AUTH_CHALLENGE = 0x4D,
    OBEX_HDR_AUTH_RESPONSE = 0x4E,
    OBEX_HDR_CONNECTION_ID = 0xCB,

    OBEX_VERSION = 0x10,
};

// Where a packet's headers start (obexFindHeader).
enum : uint8_t {
    // A response starts with a response code, not an opcode, so the head of a CONNECT response
    // cannot be recognised from its first byte and needs OBEX_KIND_CONNECT.
    OBEX_KIND_BY_OPCODE = 0,
    OBEX_KIND_CONNECT = 1,
    OBEX_KIND_PLAIN = 2,
};

constexpr uint16_t OBEX_HEAD_SIZE = 3;
constexpr uint16_t OBEX_CONNECT_HEAD_SIZE = 7;
constexpr uint16_t OBEX_SETPATH_HEAD_SIZE = 5;
constexpr uint16_t OBEX_TARGET_SIZE = 16;
constexpr uint16_t OBEX_NONCE_SIZE = 16;
constexpr uint16_t OBEX_DIGEST_SIZE = 16;
constexpr uint16_t OBEX_USER_ID_MAX = 20;

extern const uint8_t obexPbapTarget[OBEX_TARGET_SIZE];

inline uint16_t obexGet16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}
inline uint32_t obexGet32(const uint8_t *p)
{
    // The casts keep the shift by 24 out of signed int, where a first byte of 0x80 or more would
    // not fit.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
