// Profile switches, gains, and the start-up settings that live outside
// bt_conf.ini: link mode and echo-canceller properties, the white list, the
// OBD name check and the debug mode.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config_store.h"
#include "core/config_table.h"
#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "platform/android_log.h"
#include "platform/hu_root.h"
#include "platform/sys_props.h"

// Supplies settings that other code asks for by function call: profile switches and gains from the
// configuration store, modes from system properties, and two features that work on separate files.
// Profile switches are cached, so the store is consulted on first use and again after
// config_profile_cache_reset, which dovra_config_init calls once it has loaded the table. The
// remaining getters look up their source on each call. Failures mostly turn into a default value,
// so callers need no error path of their own.
enum {
    PROFILE_NOT_READ = 0xEE,
    PROFILE_USE_DEFAULT = 255,
    WHITELIST_MAX_BYTES = 1 << 20,
};

static const long long kDebugLogMaxBytes = 50000000LL;

// Describes one profile switch; its position in kProfileSwitches is the index callers use.
struct ProfileSwitch {
    const char *key; // null: kept only in the cache
    // The cache value after a reset. PROFILE_NOT_READ asks for a load on first use; switches
    // without a key start at 0, so a lookup does not take a null key to the store.
    uint8_t initial;
    // Applies when the store has no value for the key.
    uint8_t def;
};

static const ProfileSwitch kProfileSwitches[PROFILE_COUNT] = {
    {"has_hf", PROFILE_NOT_READ, 1},
    {"has_a2dp", PROFILE_NOT_READ, 1},
    {"has_spp", PROFILE_NOT_READ, 1},
    {"has_hid", PROFILE_NOT_READ, 0},
    {nullptr, 0, 0}, // opp
    {"has_pan", PROFILE_NOT_READ, 0},
    {nullptr, 0, 0}, // map
};

// Must match the initial column above, so that a lookup before the first reset behaves the same as
// one after it.
static uint8_t s_profileCache[PROFILE_COUNT] = {
    PROFILE_NOT_READ, PROFILE_NOT_READ, PROFILE_NOT_READ, PROFILE_NOT_READ, 0, PROFILE_NOT_READ, 0,
};

// Forgets what was read from the old table. Switches without a key lose a value set at run time
// and return to 0.
void config_profile_cache_reset()
{
    for (int i = 0; i < PROFILE_COUNT; i++)
        s_profileCache[i] = kProfileSwitches[i].initial;
}

int get_profile_enabled(int index)
{
    if (index < 0 || index >= PROFILE_COUNT) {
        DLOGE("%s error: index=%d\n", __func__, index);
        return 0;
    }
    if (s_profileCache[index] == PROFILE_NOT_READ) {
        const ProfileSwitch &sw = kProfileSwitches[index];
        int v = dovra_config_read_int(CONFIG_SECTION_CONFIGURE, sw.key, PROFILE_USE_DEFAULT);
        // 255 doubles as the mark for a missing key: without an entry has_hf becomes 1 and has_hid
        // becomes 0. Another stored number is kept as it is, not reduced to 0 or 1.
        if (v == PROFILE_USE_DEFAULT)
            v = sw.def;
        s_profileCache[index] = (uint8_t)v;
    }
    return s_profileCache[index];
}

void set_profile_enabled(int index, int value)
{
    if (index < 0 || index >= PROFILE_COUNT) {
        DLOGE("%s error: index=%d\n", __func__, index);
        return;
    }
    // The cache is updated first and for all switches, so the new value applies at once even where
    // there is no key to store it under.
    s_profileCache[index] = (uint8_t)value;
    if (kProfileSwitches[index].key)
        dovra_config_write(CONFIG_SECTION_CONFIGURE, kProfileSwitches[index].key, value ? "1" : "0");
}

int dovra_read_micgain()
{
    // The gain is 1 when the key is missing or empty.
    int v = dovra_config_read_int(CONFIG_SECTION_CONFIGURE, "micgain", 1);
    DLOGD("%s Cur Bt micgain(%d)", __func__, v);
    return v;
}

int dovra_read_spkgain()
{
    int v = dovra_config_read_int(CONFIG_SECTION_CONFIGURE, "spkgain", 1);
    DLOGD("%s Cur Bt spkgain(%d)", __func__, v);
    return v;
}

void dovra_write_micgain(int level)
{
    // A negative level is stored as 0 by dovra_config_write_int. The result goes to the log only,
    // so callers do not learn of a failure.
    int r = dovra_config_write_int(CONFIG_SECTION_CONFIGURE, "micgain", level);
    DLOGD("%s Set Bt micgain(%d)(%d)", __func__, level, r);
}

void dovra_write_spkgain(int level)
{
    int r = dovra_config_write_int(CONFIG_SECTION_CONFIGURE, "spkgain", level);
    DLOGD("%s Set Bt spkgain(%d)(%d)", __func__, level, r);
}

// First character of a system property ('\0' when unset).
static char property_first_char(const char *who, const char *key)
{
    char value[PLAT_PROP_VALUE_MAX];
    value[0] = '\0';
    // A failed read looks the same to the callers as an unset property, so both lead to their
    // default.
    if (plat_property_get(key, value, "") < 0) {
        DLOGE("######################################%s error", who);
        return '\0';
    }
    return value[0];
}

// Only the first character of the property counts, so "2" and "20" both give mode 2. Text that
// starts with neither 1 nor 2 gives 0.
int get_link_mode()
{
    char c = property_first_char(__func__, "persist.sys.kv.link");
    if (c == '2') {
        DLOGD("######################################Cur carplay switch Dodaz5");
        return 2;
    }
    if (c == '1') {
        DLOGD("######################################Cur carplay switch Dodaz3");
        return 1;
    }
    return 0;
}

int get_noaec()
{
    if (property_first_char(__func__, "persist.kv.noaec") == '1') {
        DLOGD("######################################Cur BT AEC CLOSE");
        // The result for a closed echo canceller is 2, not 1, so callers must not compare it with
        // 1.
        return 2;
    }
    return 0;
}

int is_obd_device_name(const char *name)
{
    static const char *const kObdNames[] = {"OBDII", "V-LINK", "ASH-4C-BT", "BT_F1"};
    if (!name)
        return 0;
    // A part of the name is enough, but letter case counts: "My OBDII 2" matches and "obdii" does
    // not.
    for (const char *n : kObdNames)
        if (strstr(name, n))
            return 1;
    return 0;
}

// Returns 1 only if a non-empty list could be read and the address is not in it. A listed address
// gives 0, and so does a missing, empty or unreadable list, so the feature stays off without a
// list.
int is_switch_whitelist(const char *addrText)
{
    char path[512];
    if (!addrText || hu_path_buf(path, sizeof path, "/data/hux/bt_whitelist.ini") < 0)
        return 0;
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    DLOGD("#####################Cur %s size(%lld)", path, (long long)st.st_size);
    if (st.st_size <= 0)
        return 0;
    // At most 1 MiB is read; entries behind that point are not seen.
    size_t want = st.st_size > WHITELIST_MAX_BYTES ? (size_t)WHITELIST_MAX_BYTES : (size_t)st.st_size;
    char *buf = (char *)malloc(want + 1);
    if (!buf)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    size_t len = 0;
    // A failed open leaves len at 0 and runs into the empty-list exit below, which also frees the
    // buffer.
    if (fd >= 0) {
        // read may return less than asked or be interrupted by a signal, so the loop goes on until
        // the wanted size, the end of the file or an error.
        while (len < want) {
            ssize_t n = read(fd, buf + len, want - len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            len += (size_t)n;
        }
        close(fd);
    }
    buf[len] = '\0';
    DLOGD("%s read %s len(%d) whitelist(%s) cur_addr(%s)", __func__, path, (int)len, buf, addrText);
    if (len == 0) {
        free(buf);
        return 0;
    }
    char lower[64];
    // Leaves room for the terminator: at most 63 characters of the address take part in the
    // search.
    size_t al = strnlen(addrText, sizeof lower - 1);
    for (size_t i = 0; i < al; i++) {
        char c = addrText[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    lower[al] = '\0';
    // The length test is needed because memmem finds an empty text anywhere. The list is searched
    // for the address as given and in lower case, so an upper-case address also finds a lower-case
    // entry.
    int found = al > 0 && (memmem(buf, len, addrText, al) || memmem(buf, len, lower, al));
    free(buf);
    if (found) {
        DLOGD("%s ######################cur whitelist(%s) find cur addr(%s)", __func__, path, addrText);
        return 0;
    }
    return 1;
}

// Turns on the copying of the log to a file. The debug flag is set as the last step, so a call
// that failed on the way can be repeated, while a call after success returns at once.
void dovra_debug_enable()
{
    if (get_btdebug() == 1) {
        DLOGD("#####################Entry Bt_debug Already %d", get_btdebug());
        return;
    }
    char dir[512], file[600];
    if (hu_path_buf(dir, sizeof dir, "/data/media/0/dovradebug") < 0)
        return;
    struct stat st;
    if (stat(dir, &st) != 0)
        mkdir(dir, 0777);
    // Checked again after mkdir, since its result is ignored and the name could also belong to
    // something other than a folder.
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        DLOGE("%s error: #####################Create %s failed", __func__, dir);
        return;
    }
    snprintf(file, sizeof file, "%s/dovralog.txt", dir);
    if (lstat(file, &st) == 0) {
        DLOGD("#####################Cur %s size(%lld)", file, (long long)st.st_size);
        // The size is judged before the copy starts: a file above 50,000,000 bytes is removed and
        // begun anew, a smaller one is kept.
        if (st.st_size > kDebugLogMaxBytes) {
            DLOGD("#####################%s size(%lld) too big, delete it\n", file, (long long)st.st_size);
            unlink(file);
            sync();
        }
    }
    // The log layer appends the tag's lines itself; it refuses a symbolic link.
    if (plat_log_copy_to_file(DOVRA_LOG_TAG, file) != 0) {
        DLOGE("%s error: open %s failed\n", __func__, file);
        return;
    }
    DLOGD("#####################Entry Bt_debug mode: %s", file);
    int fd = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // Done on the open descriptor, so the mode is independent of the umask and applies to the
        // very file that was opened. If the open fails, debug mode is still entered.
        fchmod(fd, 0777);
        close(fd);
    }
    set_btdebug(1);
}
