// vCard decoder of the phone-book worker thread. Its state is kept in this
// file's globals between parts and between the vCards of one download; only
// the worker touches them (the other threads post reset messages).
#include "apps/vcard_decode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "apps/hfp_app.h"
#include "apps/pbap_download.h"
#include "core/command_handlers.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/text_utils.h"
#include "platform/hu_root.h"

namespace {

const char PHOTO_DIR[] = "/data/hux/";
const char PHOTO_SUFFIX[] = ".JPEG";
// A photo is recognised by the complete head in exactly this spelling and parameter order, and the
// base64 text begins right behind the colon.
const char *const PHOTO_PREFIXES[] = {
    "PHOTO;ENCODING=BASE64;JPEG:",
    "PHOTO;CHARSET=UTF-8;ENCODING=BASE64;TYPE=JPEG:",
};

// Ties the head of a call's date line to the download type its entry is sent with;
// handle_pbap_line takes the first prefix that matches.
struct CallDate {
    const char *prefix;
    int type;
};
const CallDate CALL_DATES[] = {
    {"X-IRMC-CALL-DATETIME;MISSED", DOWN_MISSED},
    {"X-IRMC-CALL-DATETIME;TYPE=MISSED", DOWN_MISSED},
    {"X-IRMC-CALL-DATETIME;RECEIVED", DOWN_INCOMING},
    {"X-IRMC-CALL-DATETIME;TYPE=RECEIVED", DOWN_INCOMING},
    {"X-IRMC-CALL-DATETIME;DIALED", DOWN_OUTGOING},
    {"X-IRMC-CALL-DATETIME;TYPE=DIALED", DOWN_OUTGOING},
};

// The line being gathered, which may span several parts. The extra byte is for the zero that
// end_line writes at s_lineLen, at most MAX_LINE_LEN.
char s_line[MAX_LINE_LEN + 1];
uint16_t s_lineLen;
// Set when an overlong line had no LF left in its part; the next part is then dropped up to and
// including its first LF.
uint8_t s_skip;
// Name, number and date stay set from their own line until BEGIN:VCARD or a reset clears them, so
// a contact with two TEL lines yields two entries under one name.
char s_name[VCARD_FIELD_MAX + 1];
char s_number[VCARD_FIELD_MAX + 1];
char s_date[VCARD_FIELD_MAX + 1];
char s_decode[VCARD_DECODE_SIZE + 1];
// 1 from photo_start until the photo is finished or dropped; meanwhile each complete line goes to
// photo_line instead of the field tests.
uint8_t s_collecting;
int s_photoFd = -1;
// Base64 text gathered so far, in a zeroed buffer of VCARD_PHOTO_MAX bytes. It is allocated per
// photo and freed by photo_finish or photo_drop.
char *s_photoText;
int s_photoLen;
// Copy of the number the photo was opened for, used in the log messages.
char s_photoNumber[VCARD_FIELD_MAX + 1];
std::vector<uint8_t> s_part;   // the part being normalised

// Copies at most size - 1 bytes and terminates.
void copy_cut(char *dst, size_t size, const char *src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

bool starts(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Gives -1 for everything but 0-9 and A-F, lowercase a-f included. check_name treats that as a
// decode error, while decode_name passes over the character.
int hex_digit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// False for the terminating zero too, which keeps the chained tests in check_name from reading
// beyond the end of the text.
bool continuation(uint8_t c)
{
    return c >= 0x80 && c <= 0xBF;
}

// The text after the last ':' of `value` (an optional leading ':' skipped
// first), its first VCARD_FIELD_MAX characters.
const char *field_value(const char *value)
{
    if (*value == ':')
        value++;
    const char *last = strrchr(value, ':');
    return last ? last + 1 : value;
}

// ---- names ----------------------------------------------------------------

struct Part {
    size_t start;
    size_t len;
};

// The ';'-separated parts of `w` (a backslash escapes the next character).
std::vector<Part> split_parts(const char *w, size_t n)
{
    std::vector<Part> parts;
    size_t start = 0;
    for (size_t i = 0; i < n; i++) {
        // An escaped ';' belongs to its part. A backslash as the very last character has nothing
        // to escape and counts as ordinary text.
        if (w[i] == '\\' && i + 1 < n) {
            i++;
            continue;
        }
        if (w[i] == ';') {
            parts.push_back({start, i - start});
            start = i + 1;
        }
    }
    // The last part has no ';' behind it, so there is always at least one part, even for an empty
    // value; callers rely on parts[0].
    parts.push_back({start, n - start});
    return parts;
}

// Appends within `cap` bytes; the rest is cut.
void put(std::string *out, const char *s, size_t n, size_t cap)
{
    if (out->size() >= cap)
        return;
    out->append(s, n < cap - out->size() ? n : cap - out->size());
}

// Last;First;Middle becomes First;Middle;Last; and in each run of
// unescaped ';' the first becomes a blank.
std::string rotate_plain(const char *w, size_t n, const std::vector<Part> &parts)
{
    const size_t cap = MAX_LINE_LEN + 1;   // the rotation adds at most one ';'
    std::string r;
    size_t restStart = parts[0].len + 1;
    put(&r, w + restStart, n - restStart, cap);
    if (!r.empty() && r.back() != ';')
        put(&r, ";", 1, cap);
    put(&r, w, parts[0].len, cap);
    put(&r, ";", 1, cap);
    bool inRun = false;
    for (size_t i = 0; i < r.size(); i++) {
        if (r[i] == '\\' && i + 1 < r.size()) {
            i++;
            inRun = false;
            continue;
        }
        if (r[i] == ';') {
            if (!inRun)
                r[i] = ' ';
            inRun = true;
        } else {
            inRun = false;
        }
    }
    return r;
}

// A;B;C;... becomes A;C;B;...
std::string swap_second_third(const char *w, size_t n, const std::vector<Part> &parts)
{
    std::string r(w, parts[0].len);
    r += ';';
    r.append(w + parts[2].start, parts[2].len);
    r += ';';
    r.append(w + parts[1].start, parts[1].len);
    size_t tail = parts[2].start + parts[2].len;
    r.append(w + tail, n - tail);
    return r;
}

// The value's name into s_decode.
void decode_name(const char *value, bool quoted)
{
    // 1 means the name starts with a three-byte UTF-8 character; its parts are then joined without
    // blanks. With 0 each ';' behind the first output becomes a blank.
    int joined = check_name(value);
    size_t n = strnlen(value, MAX_LINE_LEN);
    std::vector<Part> parts = split_parts(value, n);
    int nonEmpty = 0;
    for (const Part &p : parts)
        nonEmpty += p.len != 0;
    if (nonEmpty == 0)
        nonEmpty = 1;
    std::string w;
    if (!quoted && nonEmpty >= 2 && joined == 0)
        w = rotate_plain(value, n, parts);
    else if ((quoted || joined == 1) && nonEmpty >= 3 && parts.size() >= 3)
        w = swap_second_third(value, n, parts);
    else
        w.assign(value, n);

    size_t out = 0;
    const size_t cap = VCARD_DECODE_SIZE;
    // Each pass writes at most one byte, so checking `out` here is enough, and the buffer's extra
    // byte remains for the terminator.
    for (size_t i = 0; i < w.size() && out < cap; i++) {
        uint8_t c = (uint8_t)w[i];
        if (c == '\r' || c == '\n')
            continue;
        if (c == ';') {
            if (out > 0 && joined == 0)
                s_decode[out++] = ' ';
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= w.size())
                break;
            s_decode[out++] = w[++i];
            continue;
        }
        if (c == '=') {
            int digits[2];
            int have = 0;
            // Takes the next two hex digits and steps over anything between them: "=4A" gives 4
            // and 10, thus 0x4A, 'J'. If the text ends first, the name ends there.
            while (have < 2 && i + 1 < w.size()) {
                int d = hex_digit((uint8_t)w[++i]);
                if (d >= 0)
                    digits[have++] = d;
            }
            if (have < 2)
                break;
            s_decode[out++] = (char)(digits[0] << 4 | digits[1]);
            continue;
        }
        s_decode[out++] = (char)c;
    }
    // Empty trailing parts and the closing ';' from rotate_plain leave blanks at the end.
    if (joined == 0)
        while (out > 0 && s_decode[out - 1] == ' ')
            out--;
    s_decode[out] = 0;
}

// `behind` is the text after "N" or "FN".
void set_name(const char *behind)
{
    bool quoted = strstr(behind, "QUOTED") != nullptr;
    const char *colon = strrchr(behind, ':');
    const char *value = colon ? colon + 1 : behind;
    if (!quoted && *value == ':')
        value++;
    s_name[0] = 0;
    decode_name(value, quoted);
    copy_cut(s_name, sizeof s_name, s_decode);
}

// ---- entries --------------------------------------------------------------

void set_number(const char *value)
{
    const char *v = field_value(value);
    size_t n = 0;
    for (size_t i = 0; i < VCARD_FIELD_MAX && v[i]; i++)
        if (v[i] != ' ' && v[i] != '-')
            s_number[n++] = v[i];
    s_number[n] = 0;
}

void set_date(const char *value)
{
    copy_cut(s_date, sizeof s_date, field_value(value));
    // Cuts at the first 'z' or 'Z', so a time written "T120000Z" is kept as "T120000". Without
    // one, strcspn gives the length and the terminator is just rewritten.
    s_date[strcspn(s_date, "zZ")] = 0;
}

// Runs at each TEL line, so the name sent is the one decoded before that line.
void emit_contact()
{
    if (!s_number[0])
        return;
    int memory = PbapDownLoadType.load() == DOWN_SIM ? 'M' : 'P';
    send_phone_book_entry(s_name, memory, s_number);
}

// The date may be empty: END:VCARD sends calls that had no date line this way.
void emit_call(int type)
{
    if (!s_number[0])
        return;
    send_calllog_entry(type, s_name, s_number, s_date);
}

// ---- photos ---------------------------------------------------------------

// The number names a file in the photo folder only: no path separator, no
// control byte, no leading '.', and the whole fixed path within its buffer.
bool photo_path(const char *number, char out[VCARD_PHOTO_PATH_SIZE])
{
    if (!number[0] || number[0] == '.')
        return false;
    for (const char *p = number; *p; p++)
        if (*p == '/' || (uint8_t)*p < 0x20 || *p == 0x7F)
            return false;
    int n = snprintf(out, VCARD_PHOTO_PATH_SIZE, "%s%s%s", PHOTO_DIR, number, PHOTO_SUFFIX);
    // snprintf returns the length it needed; a value at or above the buffer size means the path
    // was cut, and a cut path would name another file.
    return n > 0 && n < VCARD_PHOTO_PATH_SIZE;
}

// Appends under the photo limit.
void photo_append(const char *text)
{
    size_t n = strlen(text);
    // The strict '<' leaves at least one zero byte of the calloc'd buffer behind the text, which
    // base64_decode needs as the end. A piece that does not fit is left out whole.
    if ((size_t)s_photoLen + n < VCARD_PHOTO_MAX) {
        memcpy(s_photoText + s_photoLen, text, n);
        s_photoLen += (int)n;
    } else {
        DLOGE("%s error: PHOTO OVERSIZE %d:%d\n", "handle_pbap_line", s_photoLen, (int)n);
    }
}

// Needs s_number, so the TEL line has to come before the photo. On any failure s_collecting stays
// 0 and the following lines are handled as ordinary ones.
void photo_start(const char *rest)
{
    char fixed[VCARD_PHOTO_PATH_SIZE];
    if (!photo_path(s_number, fixed)) {
        DLOGE("%s error: no photo file for number(%s)\n", __func__, s_number);
        return;
    }
    std::string path = hu_path(fixed);
    // O_TRUNC empties an earlier photo of the same number; O_NOFOLLOW makes the open fail if the
    // last path component is a symbolic link.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0777);
    if (fd < 0) {
        DLOGE("%s open %s error %s\n", __func__, fixed, strerror(errno));
        return;
    }
    // The mode given to open is reduced by the process umask, so the final permissions are set
    // explicitly.
    if (fchmod(fd, 0666) != 0)
        DLOGE("%s error: chmod %s: %s\n", __func__, fixed, strerror(errno));
    s_photoText = (char *)calloc(VCARD_PHOTO_MAX, 1);
    if (!s_photoText) {
        DLOGE("%s error: no memory for the photo\n", __func__);
        close(fd);
        return;
    }
    s_photoFd = fd;
    s_photoLen = 0;
    s_collecting = 1;
    copy_cut(s_photoNumber, sizeof s_photoNumber, s_number);
    photo_append(rest);
}

// Can be called in any photo state, since each resource is reset after its release. The file
// remains, but empty, because data is written only in photo_finish.
void photo_drop()
{
    if (s_photoFd >= 0) {
        DLOGE("%s error: photo(%s.JPEG) cut off\n", __func__, s_photoNumber);
        close(s_photoFd);
        s_photoFd = -1;
    }
    free(s_photoText);
    s_photoText = nullptr;
    s_photoLen = 0;
    s_collecting = 0;
}

// `how` only goes to the log: 0 when END:VCARD stood at the start of its line, 1 when it followed
// photo data.
void photo_finish(int how)
{
    s_collecting = 0;
    if (s_photoFd < 0) {
        DLOGE("%s error: photo without file\n", __func__);
        photo_drop();
        return;
    }
    // Base64 turns four characters into three bytes, so a buffer of the text's size is large
    // enough for the result.
    uint8_t *bytes = (uint8_t *)calloc(VCARD_PHOTO_MAX, 1);
    int n = bytes ? base64_decode(s_photoText, bytes) : 0;
    if (!bytes)
        DLOGE("%s error: no memory for the photo\n", __func__);
    // write may take fewer bytes than asked, so it continues from `done`; an interrupted call is
    // repeated, any other failure ends the loop. With n at 0 nothing is written.
    for (int done = 0; done < n;) {
        ssize_t w = write(s_photoFd, bytes + done, (size_t)(n - done));
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            DLOGE("%s error: write %s.JPEG: %s\n", __func__, s_photoNumber, strerror(errno));
            break;
        }
        done += (int)w;
    }
    fsync(s_photoFd);
    close(s_photoFd);
    s_photoFd = -1;
    free(bytes);
    free(s_photoText);
    s_photoText = nullptr;
    s_photoLen = 0;
    DLOGD("%s %d FINISH PHOTO(%s.JPEG) size(%d)\n", "handle_pbap_line", how, s_photoNumber, n);
}

// Continuation lines of a folded vCard property start with a blank, hence the s_line + 1.
// END:VCARD closes the photo even when it stands behind data on the same line.
void photo_line()
{
    char *end = strstr(s_line, "END:VCARD");
    if (!end) {
        if (s_line[0])
            photo_append(s_line + 1);
        return;
    }
    if (end == s_line) {
        photo_finish(0);
        return;
    }
    *end = 0;
    photo_append(s_line + 1);
    photo_finish(1);
}

// ---- lines ----------------------------------------------------------------

void end_line()
{
    s_line[s_lineLen] = 0;
    handle_pbap_line();
    s_lineLen = 0;
}

// The part with CR LF and lone CR as LF and the soft line breaks ("=" LF) removed.
size_t normalise(const uint8_t *bytes, size_t n)
{
    s_part.resize(n);
    uint8_t *out = s_part.data();
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        if (bytes[i] == '\r') {
            out[k++] = '\n';
            if (i + 1 < n && bytes[i + 1] == '\n')
                i++;
        } else {
            out[k++] = bytes[i];
        }
    }
    size_t m = 0;
    for (size_t i = 0; i < k; i++) {
        if (out[i] == '=' && i + 1 < k && out[i + 1] == '\n') {
            i++;
            continue;
        }
        out[m++] = out[i];
    }
    return m;
}

} // namespace

// Looks for the first character that decides, raw or as =XX, passing over ';' and escaped pairs.
// "=E5" gives 0xE5, whose high nibble E marks a three-byte UTF-8 character, so the result is 1.
int check_name(const char *text)
{
    if (!text || !text[0]) {
        DLOGD("%s empty name\n", __func__);
        return 0;
    }
    const uint8_t *p = (const uint8_t *)text;
    while (*p) {
        uint8_t c = *p;
        if (c == ';') {
            p++;
            continue;
        }
        if (c == '\\') {
            p++;
            if (*p)
                p++;
            continue;
        }
        if (c == '=') {
            int hi = hex_digit(p[1]);
            // The second digit is read only if the first was valid; otherwise p[1] may be the
            // terminator and p[2] lies beyond it.
            int lo = hi < 0 ? -1 : hex_digit(p[2]);
            if (lo < 0) {
                DLOGE("%s decode = data, error\n", __func__);
                return 0;
            }
            int e = hi << 4 | lo;
            if ((e >= 1 && e <= 127) || (e & 0xE0) == 0xC0)
                return 0;
            if ((e & 0xF0) == 0xE0)
                return 1;
            p += 3;
            continue;
        }
        if (c == '"' || c < 0x80)
            return 0;
        if (c >= 0xC0 && c <= 0xDF)
            return continuation(p[1]) ? 0 : 1;
        if (c >= 0xE0 && c <= 0xEF)
            return continuation(p[1]) && continuation(p[2]) ? 1 : 0;
        return 0;
    }
    return 0;
}

void handle_pbap_line()
{
    if (s_collecting) {
        photo_line();
        return;
    }
    const char *line = s_line;
    bool nameLine = true;
    // In this case FN takes precedence: it replaces any name, while an N line counts only as long
    // as no name is set. Otherwise FN lines match nothing below and N supplies the name.
    if (g_phonetype == PHONE_TYPE_APPLE || (strstr(line, "QUOTED-PRINTABLE") && strstr(line, "=D7="))) {
        if (starts(line, "FN")) {
            set_name(line + 2);
            return;
        }
        if (s_name[0])
            nameLine = false;
    }
    if (nameLine && line[0] == 'N') {
        // Other properties starting with 'N', such as NOTE, end here and leave the name untouched.
        if (line[1] != ':' && line[1] != ';') {
            DLOGE("%s error: name bad head\n", __func__);
            return;
        }
        set_name(line + 1);
        return;
    }
    int type = PbapDownLoadType.load();
    if (starts(line, "TEL")) {
        set_number(line + 3);
        // Relies on the order of the DOWN_ values: below DOWN_OUTGOING the entry is sent at once,
        // from there on the number waits for the date line or END:VCARD.
        if (type < DOWN_OUTGOING)
            emit_contact();
        return;
    }
    if (starts(line, "END:VCARD")) {
        // A call with a date was already dealt with at its date line; the test on s_date prevents
        // a second entry.
        if (type >= DOWN_OUTGOING && s_number[0] && !s_date[0])
            emit_call(type);
        return;
    }
    if (starts(line, "BEGIN:VCARD")) {
        g_pbapEntryCount.fetch_add(1);
        // Without this an entry lacking a name, number or date would inherit that of the one
        // before.
        s_name[0] = s_number[0] = s_date[0] = 0;
        return;
    }
    for (const CallDate &d : CALL_DATES) {
        if (!starts(line, d.prefix))
            continue;
        // A late part after its download ended leaves the type alone.
        int running = type;
        // If another thread changed the type in between, the exchange fails and puts the current
        // value into `running`; the entry is then sent with that value and the change is not
        // overwritten.
        if (running != DOWN_IDLE && PbapDownLoadType.compare_exchange_strong(running, d.type))
            running = d.type;
        set_date(line + strlen(d.prefix));
        emit_call(running);
        return;
    }
    if (photoFlag.load(std::memory_order_relaxed) == 1) {
        for (const char *prefix : PHOTO_PREFIXES)
            if (starts(line, prefix)) {
                photo_start(line + strlen(prefix));
                return;
            }
    }
}

// Parts may end anywhere: an unfinished line stays in s_line and the next call continues it. A CR
// LF split over two parts gives two LFs, and the second is ignored as an empty line.
void handle_data(const uint8_t *bytes, int length)
{
    if (!bytes || length <= 0)
        return;
    size_t n = normalise(bytes, (size_t)length);
    const uint8_t *b = s_part.data();
    size_t i = 0;
    if (s_skip) {
        const void *lf = memchr(b, '\n', n);
        if (!lf)
            return;
        i = (size_t)((const uint8_t *)lf - b) + 1;
        s_skip = 0;
    }
    for (; i < n; i++) {
        uint8_t c = b[i];
        if (c == '\r' || c == '\n') {
            if (s_lineLen)
                end_line();
            continue;
        }
        if (s_lineLen < MAX_LINE_LEN) {
            s_line[s_lineLen++] = (char)c;
            continue;
        }
        DLOGE("%s pbap_len >= MAX_LINE_LEN\n", __func__);
        // The first MAX_LINE_LEN characters are still handled as a line; the remainder up to the
        // LF is dropped, so it cannot be mistaken for a new property.
        end_line();
        const void *lf = memchr(b + i, '\n', n - i);
        if (!lf) {
            s_skip = 1;
            return;
        }
        // Stops on the LF itself; the loop's i++ then moves to the next line.
        i = (size_t)((const uint8_t *)lf - b);
    }
}

// Discards an unfinished line without handling it, and an unfinished photo. Name, number and date
// are kept; vcard_reset clears those as well.
void vcard_end_object()
{
    s_lineLen = 0;
    s_skip = 0;
    if (s_collecting || s_photoFd >= 0 || s_photoText)
        photo_drop();
}

void vcard_reset()
{
    vcard_end_object();
    s_name[0] = s_number[0] = s_date[0] = 0;
}

// Points into the decoder's own buffer, as do the two getters below, so the text changes with
// later lines; copy it to keep it.
const char *vcard_name()
{
    return s_name;
}

const char *vcard_number()
{
    return s_number;
}

const char *vcard_date()
{
    return s_date;
}
