// Filling the fields of indication templates.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/text_utils.h"

namespace {

// Fills bracketed template fields in two ways. The replace functions edit a fixed buffer in place,
// one field per call, and share splice, which moves the tail and enforces the size limit. ind_fill
// instead walks the template once and appends to a string, looking each field up in the caller's
// table; ind_fill_buf wraps it for fixed buffers. In the in-place family a UCS-2 name has to go in
// last, because the other calls measure the text with strlen and would stop at its zero bytes.
constexpr size_t UNICODE_NAME_MAX_BYTES = 128;
// Longest text between brackets that ind_fill accepts as a field.
constexpr size_t FIELD_TOKEN_MAX = 64;

// Replaces text[at, at + oldLen) with `val` (valLen bytes) in a buffer of
// IND_BUF_SIZE bytes holding `total` bytes plus a NUL; the new total, cut
// (with a log) so that it and its NUL fit.
size_t splice(char *text, size_t total, size_t at, size_t oldLen, const char *val, size_t valLen, const char *who)
{
    const size_t cap = IND_BUF_SIZE - 1;
    size_t tail = total - at - oldLen;
    // The value alone passes the limit, so it is shortened and nothing after it is kept. In the
    // next case the value fits whole and the tail is shortened.
    if (at + valLen > cap) {
        DLOGE("%s error: value of %zu bytes cut to fit the line", who, valLen);
        valLen = cap - at;
        tail = 0;
    } else if (at + valLen + tail > cap) {
        DLOGE("%s error: line cut to %zu bytes", who, cap);
        tail = cap - at - valLen;
    }
    // The tail has to move first, or a value longer than the field would overwrite it. The ranges
    // may overlap, hence memmove.
    memmove(text + at + valLen, text + at + oldLen, tail);
    memcpy(text + at, val, valLen);
    text[at + valLen + tail] = 0;
    return at + valLen + tail;
}

std::string blank_line_ends(const char *v)
{
    std::string s(v);
    for (char &c : s) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    return s;
}

// Decimal form of `value` fitted to `width` digits (left zero padded, or
// cut to its first `width` characters); width < 0 keeps it as it is.
std::string fit_number(long value, int width)
{
    char num[32];
    snprintf(num, sizeof num, "%ld", value);
    std::string s(num);
    // 7 at width 2 gives "07", and 1234 at width 2 gives "12". Without a width it stays "1234".
    if (width < 0)
        return s;
    if ((int)s.size() < width)
        return std::string((size_t)width - s.size(), '0') + s;
    return s.substr(0, (size_t)width);
}

const IndField *find_field(const IndField *fields, int n, const std::string &name)
{
    // The first match wins when a name is listed twice; entries with a null name are skipped.
    for (int i = 0; i < n; i++) {
        if (fields[i].name && name == fields[i].name)
            return &fields[i];
    }
    return nullptr;
}

} // namespace

void replace_field(char *text, const char *name, const char *value)
{
    if (!text || !name || !name[0] || !value)
        return;
    // The key has no closing bracket so that "[num:4]" is found for "num" as well. It therefore
    // matches "[numlen:2]" too, which is why replace fills the length field before the text field.
    std::string key = std::string("[") + name;
    char *start = strstr(text, key.c_str());
    if (!start)
        return;
    char *end = strchr(start + key.size(), ']');
    if (!end)
        return;
    std::string v = blank_line_ends(value);
    // The extra 1 takes in the closing bracket. One call replaces the first match.
    splice(text, strlen(text), (size_t)(start - text), (size_t)(end - start) + 1, v.data(), v.size(), __func__);
}

void replace_int(char *text, const char *name, int value)
{
    if (!text || !name || !name[0]) {
        DLOGE("%s search(%s) || str(%s), so return", __func__, name ? name : "", text ? text : "");
        return;
    }
    const char *at = strstr(text, name);
    if (!at)
        return;
    int width = -1;
    const char *p = at + strlen(name);
    // Reads the digits after the colon, so "[num:3]" with 7 becomes "007". The bound on width
    // stops a long run of digits from overflowing the int.
    if (*p == ':' && p[1] >= '0' && p[1] <= '9') {
        width = 0;
        for (p++; *p >= '0' && *p <= '9' && width < IND_BUF_SIZE; p++)
            width = width * 10 + (*p - '0');
    }
    replace_field(text, name, fit_number(value, width).c_str());
}

void replace(char *text, const char *name, const char *value)
{
    if (!text || !name || !name[0] || !value) {
        DLOGE("%s search(%s) || replace(%s), so return", __func__, name ? name : "", value ? value : "");
        return;
    }
    // One separator is converted per call, even if the named field is absent.
    char *ff = strstr(text, "[FF]");
    if (ff) {
        const char sep = (char)0xFF;
        splice(text, strlen(text), (size_t)(ff - text), 4, &sep, 1, __func__);
    }
    std::string v = blank_line_ends(value);
    std::string lenName = std::string(name) + "len";
    // With "123" for "num", "[numlen:2][num]" first becomes "03[num]" and then "03123". The length
    // is in bytes, not characters.
    if (strstr(text, lenName.c_str()))
        replace_int(text, lenName.c_str(), (int)v.size());
    replace_field(text, name, v.c_str());
}

int replace_unicode_name(char *text, const char *name, const char *value)
{
    if (!text || !name || !value)
        return -1;
    // The key includes the closing bracket, so a field with a width is not matched here.
    std::string key = std::string("[") + name + "]";
    char *start = strstr(text, key.c_str());
    if (!start)
        return -1;
    uint8_t ucs2[UNICODE_NAME_MAX_BYTES + 2];
    int bytes = utf8_to_ucs2(value, (int)strlen(value), ucs2, (int)(UNICODE_NAME_MAX_BYTES / 2));
    // A failed conversion counts as an empty name: the field is removed and the call still
    // succeeds.
    if (bytes < 0)
        bytes = 0;
    if ((size_t)bytes > UNICODE_NAME_MAX_BYTES)
        bytes = (int)UNICODE_NAME_MAX_BYTES;
    size_t total = splice(text, strlen(text), (size_t)(start - text), key.size(), (const char *)ucs2,
                          (size_t)bytes, __func__);
    // The caller must use this length, because ASCII letters have a zero byte in UCS-2 and strlen
    // would stop there.
    return (int)total;
}

void ind_fill(std::string *out, const char *tmpl, const IndField *fields, int n, size_t maxLen)
{
    if (!out)
        return;
    // Emptied before the template check, so a null template gives an empty result and not old
    // content.
    out->clear();
    if (!tmpl)
        return;
    bool cut = false;
    auto put = [&](const char *s, size_t len) {
        // A cut fills the string exactly to maxLen, so later pieces add nothing. The flag keeps
        // the log to one line per call.
        if (out->size() + len > maxLen) {
            if (!cut)
                DLOGE("%s error: field of %zu bytes cut, line limit %zu", "ind_fill", len, maxLen);
            cut = true;
            len = maxLen > out->size() ? maxLen - out->size() : 0;
        }
        out->append(s, len);
    };
    const char *p = tmpl;
    while (*p) {
        if (*p != '[') {
            const char *q = strchr(p, '[');
            size_t len = q ? (size_t)(q - p) : strlen(p);
            put(p, len);
            p += len;
            continue;
        }
        const char *close = strchr(p + 1, ']');
        // A bracket that is unclosed or too far from its end is copied as one plain character, and
        // the scan resumes right after it, so a later field is still recognised.
        if (!close || (size_t)(close - p - 1) > FIELD_TOKEN_MAX) {
            put(p, 1);
            p++;
            continue;
        }
        std::string token(p + 1, (size_t)(close - p - 1));
        const char *next = close + 1;
        if (token == "FF") {
            const char sep = (char)0xFF;
            put(&sep, 1);
            p = next;
            continue;
        }
        std::string name = token;
        int width = -1;
        size_t colon = token.find(':');
        if (colon != std::string::npos) {
            std::string digits = token.substr(colon + 1);
            // At most four digits count as a width, which keeps atoi within 9999. Otherwise the
            // colon stays part of the name. A width given to a text field is parsed but has no
            // effect.
            if (!digits.empty() && digits.size() <= 4 && digits.find_first_not_of("0123456789") == std::string::npos) {
                name = token.substr(0, colon);
                width = atoi(digits.c_str());
            }
        }
        const IndField *f = find_field(fields, n, name);
        std::string value;
        bool filled = false;
        if (f && f->isNum) {
            value = fit_number(f->num, width);
            filled = true;
        } else if (f && f->text) {
            value = blank_line_ends(f->text);
            filled = true;
        } else if (!f && name.size() > 3 && name.compare(name.size() - 3, 3, "len") == 0) {
            const IndField *base = find_field(fields, n, name.substr(0, name.size() - 3));
            if (base && !base->isNum && base->text) {
                value = fit_number((long)strlen(base->text), width);
                filled = true;
            }
        }
        if (filled) {
            put(value.data(), value.size());
        } else {
            DLOGE("%s error: field [%s] has no value", "ind_fill", token.c_str());
            // Copies the whole token with its brackets and width.
            put(p, (size_t)(next - p));
        }
        p = next;
    }
}

int ind_fill_buf(char *out, size_t outSize, const char *tmpl, const IndField *fields, int n)
{
    if (!out || outSize == 0)
        return 0;
    std::string s;
    // One byte is held back for the NUL, so the copy below fits even when the line was cut.
    ind_fill(&s, tmpl, fields, n, outSize - 1);
    memcpy(out, s.data(), s.size());
    out[s.size()] = 0;
    return (int)s.size();
}
