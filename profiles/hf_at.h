// The hands-free AT text as it comes from and goes to the phone, without
// any connection state: cutting received bytes into result units, the
// result tokens, the decoders of results into indications and the texts of
// the fixed commands. Every reader stays inside the NUL-terminated text.
#pragma once

#include <cstdint>

#include "profiles/hf_prim.h"

// ---- receive framing -------------------------------------------------------------

// Whether the buffer holds a takeable run of units: the text after the last
// complete unit must end in CR LF, and without such text the CR LF pairs must
// be even.
bool hfAtFrameComplete(const uint8_t *buf, uint32_t length);

// A unit copy (NUL-terminated, length without the NUL) passes to the sink.
typedef void (*HfAtUnitFn)(void *ctx, char *unit, uint16_t length);
// Hands each complete unit of the buffer to the sink, in order; returns the
// bytes up to the end of the last complete unit.
uint32_t hfAtFrameUnits(const uint8_t *buf, uint32_t length, HfAtUnitFn fn, void *ctx);

// ---- result tokens -----------------------------------------------------------------

enum : uint8_t {
    HF_TOK_BRSF = 4,
    HF_TOK_BTRH = 8,
    HF_TOK_CHLD = 10,
    HF_TOK_CIEV = 16,
    HF_TOK_CIND_TEST = 17, // "+CIND:" followed by "("
    HF_TOK_CIND = 18,
    HF_TOK_CLCC = 23,
    HF_TOK_CME_ERROR = 26,
    HF_TOK_CNUM = 29,
    HF_TOK_COPS = 32,
    HF_TOK_VGM = 34,
    HF_TOK_VGS = 35,
    HF_TOK_OK = 50,
    HF_TOK_ERROR = 51,
    HF_TOK_RING = 52,
    HF_TOK_BSIR = 55,
    HF_TOK_OTHER = 255,
};

// The unit's token; *number holds the value of the tokens that carry one.
uint8_t hfAtToken(const char *unit, uint16_t *number);

// ---- decoders (each returns a filled indication, or null for none) ------------------

HfClccInd *hfDecodeClcc(const char *unit);
HfCnumInd *hfDecodeCnum(const char *unit);
HfCmeErrorInd *hfDecodeCmeError(const char *unit);
// Always an indication; valid 0 and no operator when a field is missing.
HfCopsInd *hfDecodeCops(const char *unit);
HfBtrhInd *hfDecodeBtrh(const char *unit);
HfCievInd *hfDecodeCiev(const char *unit, const char *indicatorText);
// One indication per value of a "+CIND:" read answer that has a stored name;
// returns how many were handed to the sink.
typedef void (*HfCievFn)(void *ctx, HfCievInd *ind);
uint16_t hfDecodeCindValues(const char *unit, const char *indicatorText, HfCievFn fn, void *ctx);
HfChldSupportInd *hfDecodeChld(const char *unit);
uint8_t hfChldSupportSum(const char *list);

// The stored answer to AT+CIND=?: the unit from after its "(" up to the first
// white space outside double quotes; null without "(".
char *hfIndicatorTextCopy(const char *unit);
// The index-th quoted string (from 1), cut to HF_INDICATOR_NAME_MAX; false
// when there is none.
bool hfIndicatorName(const char *indicatorText, uint32_t index, char out[HF_INDICATOR_NAME_MAX + 1]);

// ---- command texts (sched_alloc'd, NUL-terminated) --------------------------------------

char *hfBrsfText(uint32_t features);
char *hfVolumeText(bool speaker, uint8_t gain);
// Null for a command or index that sends nothing.
char *hfChldText(uint8_t command, uint8_t index);
char *hfTextDup(const char *text);
