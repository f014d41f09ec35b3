// Decoders of the phone's results into indications for the application.
// A result's line ends at its CR (or at the end of the unit); no field is
// read beyond it.
#include <cstdio>
#include <cstring>

#include "drivers/scheduler/sched.h"
#include "profiles/hf_at.h"

namespace {

// The memory is zeroed, so a field that a decoder leaves alone reads as 0 or null. Decoders call
// this only once they know they will return the indication, which leaves nothing to free on their
// null paths.
template <typename T> T *ind(PrimType type)
{
    T *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

bool letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Stops at the terminator as well, so a unit without a CR still has an end for the bounded
// searches.
const char *line_end(const char *p)
{
    while (*p && *p != '\r')
        ++p;
    return p;
}

const char *find(const char *p, const char *end, char c)
{
    for (; p < end; ++p)
        if (*p == c)
            return p;
    return nullptr;
}

// A NUL-terminated copy of [from, to), at most max characters.
char *copy(const char *from, const char *to, uint32_t max)
{
    uint32_t n = (uint32_t)(to - from);
    if (n > max)
        n = max;
    char *s = static_cast<char *>(sched_alloc(n + 1));
    std::memcpy(s, from, n);
    s[n] = 0;
    return s;
}

// Anything but a digit counts as 0, so an empty field reads as 0 instead of failing the decode.
uint8_t digit_value(char c)
{
    return digit(c) ? (uint8_t)(c - '0') : 0;
}

// Up to four digits; false when there is none.
bool number(const char **pp, uint32_t *value)
{
    const char *p = *pp;
    uint32_t v = 0;
    int n = 0;
    // Four digits keep the value at 9999 or below. A fifth digit stays unread, and the caller's
    // comma check then fails on it. The caller's pointer moves only on success.
    while (n < 4 && digit(*p)) {
        v = v * 10 + (uint32_t)(*p - '0');
        ++p;
        ++n;
    }
    if (!n)
        return false;
    *value = v;
    *pp = p;
    return true;
}

const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

HfCievInd *ciev(const char *indicatorText, uint32_t index, uint32_t value)
{
    char name[HF_INDICATOR_NAME_MAX + 1];
    // The name is looked up before anything is allocated, so an index without a stored name costs
    // nothing and yields null.
    if (index == 0 || !hfIndicatorName(indicatorText, index, name))
        return nullptr;
    HfCievInd *m = ind<HfCievInd>(HF_CIEV_IND);
    std::memcpy(m->name, name, sizeof name);
    m->value = (uint8_t)value;
    return m;
}

} // namespace

HfClccInd *hfDecodeClcc(const char *unit)
{
    const char *p = std::strchr(unit, ':');
    if (!p)
        return nullptr;
    ++p;
    if (*p == ' ')
        ++p;
    const char *end = line_end(p);
    uint8_t field[5];
    for (int i = 0; i < 5; ++i) {
        field[i] = digit_value(*p);
        const char *comma = find(p, end, ',');
        if (!comma) {
            // Only the fifth field may end the line, and then it must hold a digit. The null p
            // tells the code below that no number follows.
            if (i < 4 || !digit(*p))
                return nullptr;
            p = nullptr;
            break;
        }
        p = comma + 1;
    }
    HfClccInd *m = ind<HfClccInd>(HF_CLCC_IND);
    m->index = field[0];
    m->direction = field[1];
    m->status = field[2];
    m->mode = field[3];
    m->multiparty = field[4];
    // The number is taken only when a comma closes it; a number that runs to the line end is left
    // out.
    const char *comma = p ? find(p, end, ',') : nullptr;
    if (comma) {
        m->number = copy(p, comma, 0xFFFF);
        // This length counts the terminator; typeLength below does not.
        m->numberLength = (uint32_t)std::strlen(m->number) + 1;
        // Without a CR the line may have been cut short, so the type is not taken.
        if (*end == '\r') {
            m->typeText = copy(comma + 1, end, 0xFFFF);
            m->typeLength = (uint32_t)(end - comma - 1);
            // An empty type is reported as a null pointer, not as an empty string.
            if (!m->typeLength) {
                pfree(m->typeText);
                m->typeText = nullptr;
            }
        }
    }
    return m;
}

// Finds the fields by their commas: number between the first and second, type after the second,
// service after the fourth. For ,"123",129,,4 the number keeps its quotes, the type is 129 and the
// service is the character '4'.
HfCnumInd *hfDecodeCnum(const char *unit)
{
    const char *end = line_end(unit);
    const char *c1 = find(unit, end, ',');
    const char *c2 = c1 ? find(c1 + 1, end, ',') : nullptr;
    if (!c2)
        return nullptr;
    const char *typeFrom = c2 + 1, *typeTo = end;
    uint8_t service = 0;
    const char *c3 = find(c2 + 1, end, ',');
    if (c3) {
        // A third comma means the longer form, which must also have the fourth; otherwise the
        // whole result is rejected.
        const char *c4 = find(c3 + 1, end, ',');
        if (!c4)
            return nullptr;
        typeTo = c3;
        service = c4 + 1 < end ? (uint8_t)c4[1] : 0;
    }
    HfCnumInd *m = ind<HfCnumInd>(HF_CNUM_IND);
    if (c2 > c1 + 1) {
        m->number = copy(c1 + 1, c2, 0xFFFF);
        // The distance between the commas is already the text length plus one, which covers the
        // terminator: 6 for "123" with its quotes.
        m->numberLength = (uint32_t)(c2 - c1);
    }
    if (typeTo > typeFrom) {
        m->typeText = copy(typeFrom, typeTo, 0xFFFF);
        m->typeLength = (uint32_t)(typeTo - typeFrom) + 1;
    }
    m->service = service;
    return m;
}

HfCmeErrorInd *hfDecodeCmeError(const char *unit)
{
    const char *p = std::strchr(unit, ':');
    if (!p)
        return nullptr;
    ++p;
    if (*p == ' ')
        ++p;
    const char *end = line_end(p);
    long n = end - p;
    // The rest of the line must be exactly one or two digits. "30" gives 3 * 10 + 0 = 30, while
    // "100" or a trailing blank gives null.
    if (n < 1 || n > 2 || !digit(p[0]) || (n == 2 && !digit(p[1])))
        return nullptr;
    HfCmeErrorInd *m = ind<HfCmeErrorInd>(HF_CME_ERROR_IND);
    m->code = (uint8_t)(n == 2 ? (p[0] - '0') * 10 + (p[1] - '0') : p[0] - '0');
    return m;
}

HfCopsInd *hfDecodeCops(const char *unit)
{
    // Allocated before parsing, so each early return still hands back a zeroed indication.
    HfCopsInd *m = ind<HfCopsInd>(HF_COPS_IND);
    const char *end = line_end(unit);
    const char *firstComma = find(unit, end, ',');
    const char *blankAt = find(unit, end, ' ');
    const char *colon = find(unit, end, ':');
    const char *p;
    // The blank counts only ahead of the first comma. In +COPS:0,0,"My Net" the blank belongs to
    // the operator name, so the fields start after the colon instead.
    if (blankAt && (!firstComma || blankAt < firstComma))
        p = blankAt + 1;
    else if (colon)
        p = colon + 1;
    else
        return m;
    const char *c1 = find(p, end, ',');
    const char *c2 = c1 ? find(c1 + 1, end, ',') : nullptr;
    if (!c2)
        return m;
    m->valid = 1;
    m->mode = digit_value(*p);
    m->format = digit_value(c1[1]);
    // Takes everything up to the line end, quotes included.
    m->operatorText = copy(c2 + 1, end, HF_COPS_OPERATOR_MAX);
    m->operatorLength = (uint8_t)(std::strlen(m->operatorText) + 1);
    return m;
}

HfBtrhInd *hfDecodeBtrh(const char *unit)
{
    // The blank is tried first so that "+BTRH: 1" yields the digit and not the blank after the
    // colon. The status is the character itself, '1' being 0x31.
    const char *p = std::strchr(unit, ' ');
    if (!p)
        p = std::strchr(unit, ':');
    if (!p)
        return nullptr;
    HfBtrhInd *m = ind<HfBtrhInd>(HF_BTRH_IND);
    m->status = (uint8_t)p[1];
    return m;
}

// "+CIEV: 2,1" reports value 1 under the second name in the stored indicator text. Blanks are
// accepted around both numbers.
HfCievInd *hfDecodeCiev(const char *unit, const char *indicatorText)
{
    const char *p = std::strchr(unit, ':');
    if (!p)
        return nullptr;
    p = skip_blanks(p + 1);
    uint32_t index = 0, value = 0;
    if (!number(&p, &index))
        return nullptr;
    p = skip_blanks(p);
    if (*p != ',')
        return nullptr;
    p = skip_blanks(p + 1);
    if (!number(&p, &value))
        return nullptr;
    return ciev(indicatorText, index, value);
}

uint16_t hfDecodeCindValues(const char *unit, const char *indicatorText, HfCievFn fn, void *ctx)
{
    const char *p = std::strchr(unit, ':');
    if (!p)
        return 0;
    ++p;
    uint16_t sent = 0;
    // Values are matched to names by position. The index advances even when a value has no name,
    // so the values after it keep their own names.
    for (uint32_t index = 1;; ++index) {
        p = skip_blanks(p);
        uint32_t value = 0;
        if (!number(&p, &value))
            break;
        if (HfCievInd *m = ciev(indicatorText, index, value)) {
            fn(ctx, m);
            ++sent;
        }
        p = skip_blanks(p);
        if (*p != ',')
            break;
        ++p;
    }
    return sent;
}

// Adds a weight for each option, and a letter after the digit selects the weight of the indexed
// form. (0,1,1x,2,2x,3,4) gives 0+1+2+3+4+5+6 = 21. This is a sum and not a bit mask, so an option
// listed twice counts twice.
uint8_t hfChldSupportSum(const char *list)
{
    unsigned sum = 0;
    for (const char *p = list; *p; ++p) {
        if (!digit(*p))
            continue;
        bool lettered = letter(p[1]);
        switch (*p) {
        case '1': sum += lettered ? 2 : 1; break;
        case '2': sum += lettered ? 4 : 3; break;
        case '3': sum += lettered ? 0 : 5; break;
        case '4': sum += lettered ? 0 : 6; break;
        default: break;
        }
    }
    return (uint8_t)sum;
}

HfChldSupportInd *hfDecodeChld(const char *unit)
{
    const char *open = std::strchr(unit, '(');
    if (!open)
        return nullptr;
    const char *end = line_end(open);
    const char *close = find(open, end, ')');
    // The closing bracket is kept in the text. If it is missing, the list runs to the line end.
    const char *to = close ? close + 1 : end;
    HfChldSupportInd *m = ind<HfChldSupportInd>(HF_CHLD_SUPPORT_IND);
    char *list = copy(open, to, 0xFFFF);
    // Summed from the full list, so options beyond the text limit still count.
    m->sum = hfChldSupportSum(list);
    std::strncpy(m->text, list, HF_CHLD_TEXT_MAX);
    // strncpy writes no terminator when the list fills the whole limit.
    m->text[HF_CHLD_TEXT_MAX] = 0;
    pfree(list);
    return m;
}

char *hfIndicatorTextCopy(const char *unit)
{
    const char *open = std::strchr(unit, '(');
    if (!open)
        return nullptr;
    const char *p = open + 1;
    bool quoted = false;
    for (; *p; ++p) {
        // Blanks inside a quoted name must not end the text, so quotes are tracked.
        if (*p == '"')
            quoted = !quoted;
        else if (!quoted && space(*p))
            break;
    }
    return copy(open + 1, p, 0xFFFF);
}

bool hfIndicatorName(const char *text, uint32_t index, char out[HF_INDICATOR_NAME_MAX + 1])
{
    if (!text || index == 0)
        return false;
    uint32_t count = 0;
    for (const char *p = text; *p; ++p) {
        if (*p != '"')
            continue;
        const char *from = p + 1;
        const char *to = std::strchr(from, '"');
        // An unclosed quote makes the name run to the end of the text.
        if (!to)
            to = from + std::strlen(from);
        if (++count == index) {
            size_t n = (size_t)(to - from);
            if (n > HF_INDICATOR_NAME_MAX)
                n = HF_INDICATOR_NAME_MAX;
            std::memcpy(out, from, n);
            out[n] = 0;
            return true;
        }
        if (!*to)
            return false;
        // Continues from the closing quote, which the loop then steps over. Otherwise that quote
        // would be taken as the opening of the next name.
        p = to;
    }
    return false;
}

char *hfTextDup(const char *text)
{
    return copy(text, text + std::strlen(text), 0xFFFF);
}

char *hfBrsfText(uint32_t features)
{
    char text[16];
    // The cap keeps the text at 12 characters, within the buffer.
    std::snprintf(text, sizeof text, "AT+BRSF=%u\r", (unsigned)(features > 999 ? 999 : features));
    return hfTextDup(text);
}

char *hfVolumeText(bool speaker, uint8_t gain)
{
    char text[16];
    // Always two digits: gain 5 for the speaker gives AT+VGS=05.
    std::snprintf(text, sizeof text, "AT+VG%c=%02u\r", speaker ? 'S' : 'M', (unsigned)(gain > 15 ? 15 : gain));
    return hfTextDup(text);
}

char *hfChldText(uint8_t command, uint8_t index)
{
    // Indexed by command number. Several commands share a digit and differ only in whether the
    // call index is appended.
    static const char kCodes[] = {'0', '1', '1', '2', '2', '3', '4'};
    if (command >= sizeof kCodes)
        return nullptr;
    char text[16];
    if (command == HF_CHLD_RELEASE_INDEX || command == HF_CHLD_PRIVATE_INDEX) {
        // A call index has at most two digits; larger ones send nothing.
        if (index >= 100)
            return nullptr;
        std::snprintf(text, sizeof text, "AT+CHLD=%c%u\r", kCodes[command], (unsigned)index);
    } else
        std::snprintf(text, sizeof text, "AT+CHLD=%c\r", kCodes[command]);
    return hfTextDup(text);
}
