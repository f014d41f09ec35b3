// OBEX digest authentication: the nonce, MD5(nonce ":" password), the
// check of a received digest, and the parsers of the Authenticate
// Challenge and Response headers. Passwords and digests are never logged.
#pragma once

#include <cstdint>

#include "profiles/obex_defs.h"

// 16 bytes from the kernel's random source: a clock-derived nonce would be
// predictable by anyone who sees one on air.
void obexMakeNonce(uint8_t nonce[OBEX_NONCE_SIZE]);
void obexMd5(const uint8_t *data, uint32_t n, uint8_t out[OBEX_DIGEST_SIZE]);
void obexDigest(const uint8_t nonce[OBEX_NONCE_SIZE], const uint8_t *password, uint32_t length,
                uint8_t out[OBEX_DIGEST_SIZE]);
// 1 when the digest of nonce and password equals the received 16 bytes;
// compared in constant time.
int obexDigestCheck(const uint8_t nonce[OBEX_NONCE_SIZE], const uint8_t *password, uint32_t length,
                    const uint8_t received[OBEX_DIGEST_SIZE]);

struct ObexChallenge {
    uint8_t nonce[OBEX_NONCE_SIZE];
    uint8_t options;       // 0 when absent
    uint8_t *realm;        // sched_alloc'd copy, null when absent
    uint8_t realmLength;
};

struct ObexResponse {
    uint8_t digest[OBEX_DIGEST_SIZE];
    uint8_t userId[OBEX_USER_ID_MAX];
    uint8_t userIdLength;
    uint8_t hasNonce;
    uint8_t nonce[OBEX_NONCE_SIZE];
};

// 1 when the packet's Authenticate Challenge is well formed and holds a
// nonce; with wantRealm a realm is copied out (freed by the caller). On
// failure *out is all zero.
int obexParseChallenge(uint8_t kind, const uint8_t *pkt, uint32_t len, ObexChallenge *out, int wantRealm);
// 1 when the packet's Authenticate Response is well formed and holds a
// digest; on failure *out is all zero.
int obexParseResponse(uint8_t kind, const uint8_t *pkt, uint32_t len, ObexResponse *out);
