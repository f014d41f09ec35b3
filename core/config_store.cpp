// bt_conf.ini: the table in memory, the reader and the atomic rewrite.
#include "core/config_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config_table.h"
#include "core/dovra_log.h"
#include "core/data_folder.h"
#include "core/service_globals.h"
#include "platform/fd_io.h"
#include "platform/hu_root.h"

// Keeps the whole configuration in a fixed table in memory and mirrors it to one text file.
// dovra_config_init fills the table, reads are answered from it, and a write that changes
// something rewrites the complete file. The table is packed from the front, and the first empty
// key marks its end. One mutex guards the table and the static file buffers: functions ending in
// _locked expect the caller to hold it, while the public read and write functions take it
// themselves and so must not be called between config_lock and config_unlock.
#define CONFIG_FILE "/data/hux/bt_conf.ini"
#define CONFIG_PATH_MAX 512

// The newline belongs to the header, so adding the header's length leads straight to the first
// entry.
static const char kConfigureHeader[] = "[CONFIGURE]\n";
static const char kPairListHeader[] = "[PAIRSTLIST]\n";

// One line of the file. A text longer than its field is cut, and an empty key means that the slot
// is free.
struct ConfigEntry {
    uint8_t section;
    char key[CONFIG_KEY_MAX + 1];
    char value[CONFIG_VALUE_MAX + 1];
};

// Entries are never removed singly, because a hole would end all loops over the table early.
// Clearing a value leaves its key in place.
static ConfigEntry s_table[CONFIG_MAX_ENTRIES];
// Not recursive: a thread that locks it twice would wait for itself.
static pthread_mutex_t s_configMutex = PTHREAD_MUTEX_INITIALIZER;

void config_lock()
{
    pthread_mutex_lock(&s_configMutex);
}

void config_unlock()
{
    pthread_mutex_unlock(&s_configMutex);
}

int config_file_path(char *out, int size)
{
    return hu_path_buf(out, (size_t)size, CONFIG_FILE);
}

const char *config_log_value(const char *key, const char *value)
{
    // The passkey must not reach the log, so log lines that print a stored value should pass it
    // through here. A null value becomes an empty text, which "%s" can print.
    if (key && strstr(key, "passkey"))
        return "******";
    return value ? value : "";
}

// Copies at most `max` characters of `src`, turning CR and LF into blanks so
// that a stored value can never break the line structure of the file.
static void copy_clean(char *dst, const char *src, size_t max)
{
    // The target needs max + 1 bytes. Each line-break character becomes one blank, so "a\r\nb" is
    // stored with two blanks and keeps its length.
    size_t i = 0;
    for (; i < max && src[i]; i++) {
        char c = src[i];
        dst[i] = (c == '\r' || c == '\n') ? ' ' : c;
    }
    dst[i] = '\0';
}

// The count is also the index of the first free slot; it equals CONFIG_MAX_ENTRIES when the table
// is full.
static int entry_count()
{
    int n = 0;
    while (n < CONFIG_MAX_ENTRIES && s_table[n].key[0])
        n++;
    return n;
}

// Returns the number of characters copied, not the stored length: "115200" read into 4 bytes gives
// "115" and 3. An empty value and a missing key both give 0.
int config_get_locked(int section, const char *key, char *out, int outSize)
{
    if (!key || !out || outSize <= 0)
        return 0;
    out[0] = '\0';
    for (int i = 0; i < CONFIG_MAX_ENTRIES && s_table[i].key[0]; i++) {
        if (s_table[i].section != section || !strstr(s_table[i].key, key))
            continue;
        size_t n = strlen(s_table[i].value);
        if (n > (size_t)outSize - 1)
            n = (size_t)outSize - 1;
        memcpy(out, s_table[i].value, n);
        out[n] = '\0';
        return (int)n;
    }
    return 0;
}

// Returns 1 when the table holds the value afterwards; changed tells separately whether the file
// is now out of date. The caller has to do the rewrite, which lets several changes share one.
int config_set_locked(int section, const char *key, const char *value, int *changed)
{
    int dummy;
    if (!changed)
        changed = &dummy;
    *changed = 0;
    if (!key || !key[0] || !value)
        return 0;
    char k[CONFIG_KEY_MAX + 1];
    char clean[CONFIG_VALUE_MAX + 1];
    // Cut and converted before the comparison, so the text is compared in its stored form.
    // Otherwise a value with a line break would look new on every write.
    copy_clean(k, key, CONFIG_KEY_MAX);
    copy_clean(clean, value, CONFIG_VALUE_MAX);
    for (int i = 0; i < CONFIG_MAX_ENTRIES && s_table[i].key[0]; i++) {
        if (strcmp(s_table[i].key, k) != 0)
            continue;
        if (s_table[i].section == section && strcmp(s_table[i].value, clean) == 0)
            return 1;
        memcpy(s_table[i].value, clean, sizeof clean);
        // Only the key was compared, so a key found under the other section moves to this one
        // instead of being added a second time.
        s_table[i].section = (uint8_t)section;
        *changed = 1;
        return 1;
    }
    int n = entry_count();
    // A full table refuses new keys, but existing ones can still be changed by the loop above.
    if (n >= CONFIG_MAX_ENTRIES)
        return 0;
    s_table[n].section = (uint8_t)section;
    memcpy(s_table[n].key, k, sizeof k);
    memcpy(s_table[n].value, clean, sizeof clean);
    *changed = 1;
    return 1;
}

// Appends "key=value\n" to a section text; 0 when it would not fit.
static int append_line(char *buf, size_t *len, size_t cap, const ConfigEntry *e)
{
    int n = snprintf(buf + *len, cap - *len, "%s=%s\n", e->key, e->value);
    // snprintf returns the length it needed, and the terminator takes a byte as well: with 10
    // bytes left, the 10 characters of "com=ttyS1\n" do not fit. Restoring the terminator drops
    // the partial line.
    if (n < 0 || (size_t)n >= cap - *len) {
        buf[*len] = '\0';
        return 0;
    }
    *len += (size_t)n;
    return 1;
}

// A rename is recorded in the folder, so the folder itself must be flushed for the new name to
// outlast a power loss.
static void fsync_folder(const char *path)
{
    char dir[CONFIG_PATH_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (!slash)
        return;
    // For a file directly below the root the slash has to stay, or the folder name would be empty.
    if (slash == dir)
        slash[1] = '\0';
    else
        *slash = '\0';
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Builds the text of both sections from the table and replaces the file with it. Returns 1 once
// the new file is in place; on 0 the old file is still there.
int config_rewrite_locked()
{
    // Static to keep large buffers off the stack, which is one more reason why the caller must
    // hold the lock.
    static char sect[2][CONFIG_SECTION_TEXT_MAX];
    size_t len[2] = {0, 0};
    sect[0][0] = sect[1][0] = '\0';
    for (int i = 0; i < CONFIG_MAX_ENTRIES && s_table[i].key[0]; i++) {
        int s = s_table[i].section;
        // The section number minus one indexes sect and len, so other numbers must not get past
        // this test.
        if (s != CONFIG_SECTION_CONFIGURE && s != CONFIG_SECTION_PAIRLIST)
            continue;
        // An entry that does not fit is left out and the loop goes on, so a shorter one behind it
        // can still be written.
        if (!append_line(sect[s - 1], &len[s - 1], sizeof sect[0], &s_table[i]))
            DLOGE("%s error: section %d full, key:%s not written\n", __func__, s, s_table[i].key);
    }

    static char out[CONFIG_FILE_READ_MAX];
    size_t olen = 0;
    const char *headers[2] = {kConfigureHeader, kPairListHeader};
    for (int s = 0; s < 2; s++) {
        // A section without entries gets no header either.
        if (len[s] == 0)
            continue;
        size_t hl = strlen(headers[s]);
        if (olen + hl + len[s] > sizeof out) {
            DLOGE("%s error: file text full, section %d not written\n", __func__, s + 1);
            continue;
        }
        memcpy(out + olen, headers[s], hl);
        olen += hl;
        memcpy(out + olen, sect[s], len[s]);
        olen += len[s];
    }

    char path[CONFIG_PATH_MAX];
    char tmp[CONFIG_PATH_MAX + 16];
    if (config_file_path(path, sizeof path) < 0) {
        DLOGE("%s error: open /data/hux/bt_conf.inierror", __func__);
        return 0;
    }
    // mkostemp replaces the end of tmp with a unique name, which rename and unlink then use.
    snprintf(tmp, sizeof tmp, "%s" REWRITE_TEMP_SUFFIX, path);
    // A new file in the same folder, then rename over the old one: a crash at
    // any point leaves either the old or the new contents, never a half file.
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        DLOGE("%s error: open /data/hux/bt_conf.inierror", __func__);
        return 0;
    }
    // The supervisor creates the file 0666 for the head unit's other processes.
    if (fchmod(fd, 0666) != 0)
        DLOGE("%s error: chmod bt_conf.ini:%s\n", __func__, strerror(errno));
    // The data must be on disk before the rename, or a crash could leave the final name pointing
    // to an incomplete file.
    int ok = write_all(fd, out, olen) == 0 && fsync(fd) == 0;
    // close can report a write error that came late, so its result counts as well.
    if (close(fd) != 0)
        ok = 0;
    // If writing failed, rename is not tried and the old file stays untouched; the temporary one
    // is removed.
    if (!ok || rename(tmp, path) != 0) {
        DLOGE("%s error: write /data/hux/bt_conf.ini error:%s\n", __func__, strerror(errno));
        unlink(tmp);
        return 0;
    }
    fsync_folder(path);
    return 1;
}

// Writes the file even if no value has changed.
int update_config_file()
{
    config_lock();
    int r = config_rewrite_locked();
    config_unlock();
    return r;
}

// Always terminates out when it has room. The result is the copied length, so callers cannot tell
// a missing key from an empty value; just the log makes that difference.
int dovra_config_read(int section, const char *key, char *out, int outSize)
{
    if (!out || outSize <= 0)
        return 0;
    out[0] = '\0';
    if (!key || !key[0])
        return 0;
    config_lock();
    int n = config_get_locked(section, key, out, outSize);
    int found = n > 0;
    if (!found) {
        // An empty value of an existing key is found too; tell the two apart.
        for (int i = 0; i < CONFIG_MAX_ENTRIES && s_table[i].key[0]; i++)
            if (s_table[i].section == section && strstr(s_table[i].key, key)) {
                found = 1;
                break;
            }
    }
    config_unlock();
    if (!found)
        DLOGE("%s error: key:%s not found", __func__, key);
    DLOGD("%s section:%d key:%s value:%s", __func__, section, key, config_log_value(key, out));
    return n;
}

int dovra_config_write(int section, const char *key, const char *value)
{
    if (!key || !value || !key[0])
        return 0;
    DLOGD("%s section:%d key:%s value:%s", __func__, section, key, config_log_value(key, value));
    // The lock covers both the change and the rewrite, so two writers cannot put their versions
    // into the file in the wrong order.
    config_lock();
    int changed = 0;
    int r = config_set_locked(section, key, value, &changed);
    // Storing the same value again costs no file access.
    if (r && changed)
        config_rewrite_locked();
    config_unlock();
    if (r && !changed)
        DLOGD("%s same key and value", __func__);
    // A null or empty key and a null value were turned away above, so a failure here means a full
    // table.
    if (!r)
        DLOGE("%s error: table full, key:%s not stored\n", __func__, key);
    return r;
}

int dovra_config_read_int(int section, const char *key, int def)
{
    char buf[CONFIG_VALUE_MAX + 1];
    // The default covers a missing and an empty value. Text that is no number gives 0 from atoi,
    // not the default.
    if (dovra_config_read(section, key, buf, sizeof buf) <= 0)
        return def;
    return atoi(buf);
}

int dovra_config_write_int(int section, const char *key, int number)
{
    char buf[16];
    // Negative numbers become 0. The longest text is then ten digits and its terminator, which
    // fits the buffer.
    snprintf(buf, sizeof buf, "%d", number < 0 ? 0 : number);
    return dovra_config_write(section, key, buf);
}

// ---- reader ----

// Finds a header that starts a line (a value can never fake one).
static const char *find_header(const char *buf, const char *header)
{
    const char *p = buf;
    while ((p = strstr(p, header)) != nullptr) {
        // The character before p is read only if p is not at the start. A header inside a value,
        // as in "name0=x[CONFIGURE]", is passed over.
        if (p == buf || p[-1] == '\n')
            return p;
        p++;
    }
    return nullptr;
}

// Short marks for the log that tell which section, in which file layout, an error belongs to.
struct ReadErrors {
    const char *key; // empty key
    const char *value; // line without its end
};

// Parses the lines of [begin, end) into entries of one section. Each line is
// split at its first '='. A line without '=' ends the section: with more
// entries after it as a broken line, else quietly (trailing blank lines).
static void parse_section(const char *begin, const char *end, int section, int complete,
                          const ReadErrors &err)
{
    const char *p = begin;
    while (p < end) {
        const char *lf = (const char *)memchr(p, '\n', (size_t)(end - p));
        // The last line may end without a newline; it then runs to the end of the section.
        const char *lineEnd = lf ? lf : end;
        const char *eq = (const char *)memchr(p, '=', (size_t)(lineEnd - p));
        if (!eq) {
            if (memchr(lineEnd, '=', (size_t)(end - lineEnd)))
                DLOGE("%s error: %s get value err", "dovra_config_init", err.value);
            return;
        }
        // An empty key would mark the end of the table and hide later entries, so parsing of the
        // section stops. Entries read before it are kept.
        if (eq == p) {
            DLOGE("%s error: %s get key err", "dovra_config_init", err.key);
            return;
        }
        if (!lf && !complete) {
            // The read stopped inside this line: its value is cut.
            DLOGE("%s error: %s get value err", "dovra_config_init", err.value);
            return;
        }
        int n = entry_count();
        if (n >= CONFIG_MAX_ENTRIES) {
            DLOGE("%s error: table full, rest of section %d skipped\n", "dovra_config_init", section);
            return;
        }
        ConfigEntry *e = &s_table[n];
        // The first '=' is the divider, so "a=b=c" becomes key "a" with value "b=c".
        size_t kl = (size_t)(eq - p);
        size_t vl = (size_t)(lineEnd - (eq + 1));
        if (kl > CONFIG_KEY_MAX)
            kl = CONFIG_KEY_MAX;
        if (vl > CONFIG_VALUE_MAX)
            vl = CONFIG_VALUE_MAX;
        e->section = (uint8_t)section;
        memcpy(e->key, p, kl);
        e->key[kl] = '\0';
        memcpy(e->value, eq + 1, vl);
        e->value[vl] = '\0';
        // The same replacement as in copy_clean, so values from the file and values from writers
        // follow one rule.
        for (size_t i = 0; i < vl; i++)
            if (e->value[i] == '\r')
                e->value[i] = ' ';
        p = lf ? lf + 1 : end;
    }
}

// Expects room for len + 1 bytes, since the terminator goes behind the text. The buffer is changed
// in place.
static void load_text(char *buf, size_t len, int complete)
{
    // A NUL inside the file would hide the rest of it from the text search.
    for (size_t i = 0; i < len; i++)
        if (buf[i] == '\0')
            buf[i] = ' ';
    buf[len] = '\0';
    const char *conf = find_header(buf, kConfigureHeader);
    const char *pair = find_header(buf, kPairListHeader);
    const char *end = buf + len;
    // The sections may come in either order, and each ends where the other begins. Only the one
    // that runs to the end of the text can be cut by the read limit, so the first one is passed as
    // complete.
    if (conf && pair) {
        const char *cBegin = conf + strlen(kConfigureHeader);
        const char *cEnd = pair > conf ? pair : end;
        parse_section(cBegin, cEnd, CONFIG_SECTION_CONFIGURE, pair > conf ? 1 : complete, {"1", "2"});
        const char *pBegin = pair + strlen(kPairListHeader);
        const char *pEnd = conf > pair ? conf : end;
        parse_section(pBegin, pEnd, CONFIG_SECTION_PAIRLIST, conf > pair ? 1 : complete, {"3", "4"});
    } else if (conf) {
        parse_section(conf + strlen(kConfigureHeader), end, CONFIG_SECTION_CONFIGURE, complete, {"5", "6"});
    }
}

void dovra_config_init()
{
    config_lock();
    // Cleared before the file is opened: without a file the table is empty and number reads return
    // their defaults.
    memset(s_table, 0, sizeof s_table);
    g_musicMute = (uint8_t)get_a2dpmute();

    char path[CONFIG_PATH_MAX];
    // A path that cannot be built is handled like a file that cannot be opened.
    int fd = config_file_path(path, sizeof path) < 0 ? -1 : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        config_unlock();
        DLOGE("%s error: open /data/hux/bt_conf.inierror", __func__);
        return;
    }
    // The extra byte is for the terminator that load_text adds.
    static char buf[CONFIG_FILE_READ_MAX + 1];
    size_t len = 0;
    while (len < CONFIG_FILE_READ_MAX) {
        ssize_t n = read(fd, buf + len, CONFIG_FILE_READ_MAX - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += (size_t)n;
    }
    int complete = 1;
    // A full buffer alone does not show whether the file goes on. Reading one more byte decides
    // it: no byte means that the file ends exactly here and its last line is whole.
    if (len == CONFIG_FILE_READ_MAX) {
        char extra;
        complete = read(fd, &extra, 1) <= 0;
    }
    close(fd);
    load_text(buf, len, complete);
    for (int i = 0; i < CONFIG_MAX_ENTRIES && s_table[i].key[0]; i++)
        DLOGD("%s section:%d key:%s value:%s", __func__, s_table[i].section, s_table[i].key,
              config_log_value(s_table[i].key, s_table[i].value));
    config_unlock();
    // Comes after the load, so the next profile lookup takes its value from the new table.
    config_profile_cache_reset();
}

// Sets several keys under one lock and with at most one rewrite, so related values such as an
// entry's name and address reach the file together. It returns 0 if a key could not be stored.
int config_write_many(int section, int count, const char *const *keys, const char *const *values)
{
    for (int i = 0; i < count; i++)
        DLOGD("%s section:%d key:%s value:%s", "dovra_config_write", section, keys[i] ? keys[i] : "",
              config_log_value(keys[i], values[i]));
    config_lock();
    int ok = 1, any = 0;
    for (int i = 0; i < count; i++) {
        int changed = 0;
        // A failure does not end the loop: the remaining keys are still set, and the successful
        // changes are neither undone nor kept out of the file.
        if (!config_set_locked(section, keys[i], values[i], &changed))
            ok = 0;
        // Collects whether at least one key changed; if none did, the file is not touched.
        any |= changed;
    }
    if (any)
        config_rewrite_locked();
    config_unlock();
    if (!ok)
        DLOGE("%s error: table full or key missing\n", __func__);
    return ok;
}
