// The result tokens of the phone's units. Letters match in either case and
// white space may stand before every character.
#include "profiles/hf_at.h"

namespace {

// NUMBER rows have the colon in their text and the digits follow directly. SEP_NUMBER rows need a
// ':' or '=' first.
enum NumberKind : uint8_t { NO_NUMBER, NUMBER, SEP_NUMBER };

// The text must be in upper case, because only the unit's side is converted when comparing.
struct TokenRow {
    const char *text;
    uint8_t token;
    NumberKind number;
};

// Order matters: "+CIND:(" before "+CIND:".
const TokenRow kTokens[] = {
    {"+BRSF:", HF_TOK_BRSF, NUMBER},
    {"+BTRH", HF_TOK_BTRH, NO_NUMBER},
    {"+CHLD:", HF_TOK_CHLD, NO_NUMBER},
    {"+CIEV:", HF_TOK_CIEV, NO_NUMBER},
    {"+CIND:(", HF_TOK_CIND_TEST, NO_NUMBER},
    {"+CIND:", HF_TOK_CIND, NO_NUMBER},
    {"+CLCC", HF_TOK_CLCC, NO_NUMBER},
    {"+CME ERROR", HF_TOK_CME_ERROR, NO_NUMBER},
    {"+CNUM", HF_TOK_CNUM, NO_NUMBER},
    {"+COPS", HF_TOK_COPS, NO_NUMBER},
    {"+VGM", HF_TOK_VGM, SEP_NUMBER},
    {"+VGS", HF_TOK_VGS, SEP_NUMBER},
    {"OK", HF_TOK_OK, NO_NUMBER},
    {"ERROR", HF_TOK_ERROR, NO_NUMBER},
    {"RING", HF_TOK_RING, NO_NUMBER},
    {"+BSIR:", HF_TOK_BSIR, NUMBER},
};

bool blank(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
}

const char *skip(const char *p)
{
    while (blank(*p))
        ++p;
    return p;
}

// The rest of the unit after the token, or null when it does not match.
const char *match(const char *unit, const char *token)
{
    const char *p = unit;
    for (const char *t = token; *t; ++t) {
        // Blanks in the table text are only for reading, so "+CMEERROR" matches as well.
        if (*t == ' ')
            continue;
        p = skip(p);
        if (upper(*p) != *t)
            return nullptr;
        ++p;
    }
    // Only the start of the unit has been compared; what follows the token is left to the caller.
    return p;
}

bool read_number(const char *p, uint16_t *number)
{
    p = skip(p);
    uint16_t v = 0;
    int digits = 0;
    // Four digits give at most 9999, which fits 16 bits. Without a digit *number is left
    // unchanged.
    while (digits < 4 && *p >= '0' && *p <= '9') {
        v = (uint16_t)(v * 10 + (*p - '0'));
        ++p;
        ++digits;
    }
    if (!digits)
        return false;
    *number = v;
    return true;
}

} // namespace

// The first matching row decides, and later rows are not tried even if its number is missing.
// "+VGS=7" gives HF_TOK_VGS with 7, while "+VGS 7" has no separator and gives HF_TOK_OTHER.
uint8_t hfAtToken(const char *unit, uint16_t *number)
{
    const char *u = skip(unit);
    for (const TokenRow &row : kTokens) {
        const char *rest = match(u, row.text);
        if (!rest)
            continue;
        if (row.number == NO_NUMBER)
            return row.token;
        if (row.number == SEP_NUMBER) {
            rest = skip(rest);
            if (*rest != ':' && *rest != '=')
                return HF_TOK_OTHER;
            ++rest;
        }
        return read_number(rest, number) ? row.token : (uint8_t)HF_TOK_OTHER;
    }
    return HF_TOK_OTHER;
}
