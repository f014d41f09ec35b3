/*
 * Makes OBEX nonces and MD5 digests, checks a received digest, and takes apart the tag, length,
 * value triples inside the two Authenticate headers. Both parsers get the span of the header value
 * from the finders in obex_headers, walk it from off to end, and succeed when the required triple
 * was seen and the walk reached the end. No state is kept between calls: results go to the
 * caller's buffers, and a realm is a heap copy.
 */
#include "profiles/obex_auth.h"

#include <sys/random.h>

#include <cerrno>

#include <nettle/md5.h>

#include "drivers/scheduler/sched.h"
#include "profiles/common_lib.h"
#include "profiles/obex_headers.h"

void obexMakeNonce(uint8_t nonce[OBEX_NONCE_SIZE])
{
    size_t have = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on behind the bytes it already has.
    while (have < OBEX_NONCE_SIZE) {
        ssize_t n = getrandom(nonce + have, OBEX_NONCE_SIZE - have, 0);
        if (n > 0)
            have += (size_t)n;
        else if (n < 0 && errno != EINTR)
            sched_panic(PANIC_UNEXPECTED_VALUE);
    }
}

void obexMd5(const uint8_t *data, uint32_t n, uint8_t out[OBEX_DIGEST_SIZE])
{
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, n, data);
    md5_digest(&ctx, MD5_DIGEST_SIZE, out);
}

void obexDigest(const uint8_t nonce[OBEX_NONCE_SIZE], const uint8_t *password, uint32_t length,
                uint8_t out[OBEX_DIGEST_SIZE])
{
    static const uint8_t colon = ':';
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, OBEX_NONCE_SIZE, nonce);
    md5_update(&ctx, 1, &colon);
    if (length)
        md5_update(&ctx, length, password);
    md5_digest(&ctx, MD5_DIGEST_SIZE, out);
}

int obexDigestCheck(const uint8_t nonce[OBEX_NONCE_SIZE], const uint8_t *password, uint32_t length,
                    const uint8_t received[OBEX_DIGEST_SIZE])
{
    uint8_t mine[OBEX_DIGEST_SIZE];
    obexDigest(nonce, password, length, mine);
    volatile uint8_t diff = 0;
    // The differences of the 16 byte pairs are OR-ed together without an early exit, so the run
    // time does not tell where the first mismatch lies.
    for (uint32_t i = 0; i < OBEX_DIGEST_SIZE; i++)
        diff = (uint8_t)(diff | (mine[i] ^ received[i]));
    btMemFill(mine, 0, sizeof mine);
    return diff == 0;
}

int obexParseChallenge(uint8_t kind, const uint8_t *pkt, uint32_t len, ObexChallenge *out, int wantRealm)
{
    btMemFill(out, 0, sizeof *out);
    uint32_t off;
    uint16_t n;
    if (!obexFindAuthChallenge(kind, pkt, len, &off, &n))
        return 0;
    uint32_t end = off + n;
    int haveNonce = 0;
    while (off < end) {
        // The first test must come first: it shows that the length byte itself lies inside the
        // value before it is read.
        if (off + 2 > end || off + 2 + pkt[off + 1] > end)
            goto fail;
        uint8_t tag = pkt[off], l = pkt[off + 1];
        const uint8_t *v = pkt + off + 2;
        if (tag == 0x00 && l == OBEX_NONCE_SIZE) {
            btMemCopy(out->nonce, v, OBEX_NONCE_SIZE);
            haveNonce = 1;
        } else if (tag == 0x01 && l == 1) {
            out->options = v[0];
        } else if (tag == 0x02) {
            if (wantRealm && !out->realm) {
                // An empty realm still gets a one-byte buffer, so a non-null pointer marks
                // presence. The first realm is kept and later ones are skipped.
                out->realm = (uint8_t *)sched_alloc(l ? l : 1);
                btMemCopy(out->realm, v, l);
                out->realmLength = l;
            }
        } else {
            goto fail;
        }
        off += 2u + l;
    }
    if (haveNonce)
        return 1;
fail:
    // The realm has to be released before the fill below clears its pointer.
    pfree(out->realm);
    btMemFill(out, 0, sizeof *out);
    return 0;
}

int obexParseResponse(uint8_t kind, const uint8_t *pkt, uint32_t len, ObexResponse *out)
{
    btMemFill(out, 0, sizeof *out);
    uint32_t off;
    uint16_t n;
    if (!obexFindAuthResponse(kind, pkt, len, &off, &n))
        return 0;
    uint32_t end = off + n;
    int haveDigest = 0;
    while (off < end) {
        if (off + 2 > end || off + 2 + pkt[off + 1] > end)
            break;
        uint8_t tag = pkt[off], l = pkt[off + 1];
        const uint8_t *v = pkt + off + 2;
        if (tag == 0x00 && l == OBEX_DIGEST_SIZE) {
            btMemCopy(out->digest, v, OBEX_DIGEST_SIZE);
            haveDigest = 1;
        } else if (tag == 0x01 && l <= OBEX_USER_ID_MAX) {
            btMemCopy(out->userId, v, l);
            out->userIdLength = l;
        } else if (tag == 0x02 && l == OBEX_NONCE_SIZE) {
            btMemCopy(out->nonce, v, OBEX_NONCE_SIZE);
            out->hasNonce = 1;
        } else {
            break;
        }
        off += 2u + l;
    }
    // A break above leaves off short of end, so a malformed or unknown triple fails here even when
    // a digest was already copied.
    if (off == end && haveDigest)
        return 1;
    btMemFill(out, 0, sizeof *out);
    return 0;
}
