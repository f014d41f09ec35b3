// Settings of the projection link that are shared with the projection
// applications and are not part of this code base: the link-mode-1 scrambler
// positions, the link-mode-2 handshake and the "BV" version identifier.
// They are read from system properties; the defaults below are PLACEHOLDERS
// that only make the service run — the projection peers need the real
// values set in the properties.
#include <cctype>
#include <cstring>
#include <pthread.h>

#include "core/command_channel.h"
#include "core/dovra_log.h"
#include "platform/sys_props.h"

namespace {

constexpr const char *PROP_SCRAMBLE = "persist.hux.spp.scramble";     // 8 hex digits: 4 positions
constexpr const char *PROP_UNSCRAMBLE = "persist.hux.spp.unscramble"; // 8 hex digits
constexpr const char *PROP_CHALLENGE = "persist.hux.zj.challenge";    // 32 hex digits
constexpr const char *PROP_REPLY = "persist.hux.zj.reply";            // "RS" + 32 hex digits
constexpr const char *PROP_BV_ID = "persist.hux.carplay.bvid";        // 19 characters

// PLACEHOLDER values (not the peers' real ones).
constexpr const char *DEF_SCRAMBLE = "00010203";
constexpr const char *DEF_UNSCRAMBLE = "03020100";
constexpr const char *DEF_CHALLENGE = "00000000000000000000000000000000";
constexpr const char *DEF_REPLY = "RSFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
constexpr const char *DEF_BV_ID = "PLACEHOLDER-VERSION";

constexpr size_t CHALLENGE_DIGITS = 32;
constexpr size_t BV_ID_LEN = 19;

struct LinkSettings {
    bool loaded;
    uint8_t scramble[SPP_SCRAMBLE_POSITIONS];
    uint8_t unscramble[SPP_SCRAMBLE_POSITIONS];
    char challenge[CHALLENGE_DIGITS + 1];
    char reply[CHALLENGE_DIGITS + 3];
    char bvId[BV_ID_LEN + 1];
};

LinkSettings s_settings;
pthread_mutex_t s_settingsMutex = PTHREAD_MUTEX_INITIALIZER;

bool all_hex(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (!isxdigit((unsigned char)s[i]))
            return false;
    }
    return true;
}

int hexv(char c)
{
    return isdigit((unsigned char)c) ? c - '0' : (toupper((unsigned char)c) - 'A' + 10);
}

// A property whose value does not have its form falls back to the default.
void read_checked(const char *key, const char *def, char *out, size_t expectLen, size_t hexFrom)
{
    char v[PLAT_PROP_VALUE_MAX];
    plat_property_get(key, v, def);
    size_t len = strlen(v);
    if (len != expectLen || !all_hex(v + hexFrom, len - hexFrom) ||
        (hexFrom == 2 && strncmp(v, "RS", 2) != 0)) {
        if (strcmp(v, def) != 0)
            DLOGE("%s error: property %s malformed, placeholder used", "cmd_settings_reload", key);
        strcpy(v, def);
    }
    memcpy(out, v, expectLen);
    out[expectLen] = 0;
}

void read_positions(const char *key, const char *def, uint8_t *out)
{
    char v[2 * SPP_SCRAMBLE_POSITIONS + 1];
    read_checked(key, def, v, 2 * SPP_SCRAMBLE_POSITIONS, 0);
    for (int i = 0; i < SPP_SCRAMBLE_POSITIONS; i++)
        out[i] = (uint8_t)(hexv(v[2 * i]) << 4 | hexv(v[2 * i + 1]));
}

void load_locked()
{
    read_positions(PROP_SCRAMBLE, DEF_SCRAMBLE, s_settings.scramble);
    read_positions(PROP_UNSCRAMBLE, DEF_UNSCRAMBLE, s_settings.unscramble);
    read_checked(PROP_CHALLENGE, DEF_CHALLENGE, s_settings.challenge, CHALLENGE_DIGITS, 0);
    read_checked(PROP_REPLY, DEF_REPLY, s_settings.reply, CHALLENGE_DIGITS + 2, 2);
    char v[PLAT_PROP_VALUE_MAX];
    plat_property_get(PROP_BV_ID, v, DEF_BV_ID);
    if (strlen(v) != BV_ID_LEN) {
        DLOGE("%s error: property %s malformed, placeholder used", "cmd_settings_reload", PROP_BV_ID);
        strcpy(v, DEF_BV_ID);
    }
    memcpy(s_settings.bvId, v, BV_ID_LEN + 1);
    s_settings.loaded = true;
}

const LinkSettings &settings()
{
    pthread_mutex_lock(&s_settingsMutex);
    if (!s_settings.loaded)
        load_locked();
    pthread_mutex_unlock(&s_settingsMutex);
    return s_settings;
}

} // namespace

void cmd_settings_reload()
{
    pthread_mutex_lock(&s_settingsMutex);
    load_locked();
    pthread_mutex_unlock(&s_settingsMutex);
}

const uint8_t *cmd_scramble_table() { return settings().scramble; }
const uint8_t *cmd_unscramble_table() { return settings().unscramble; }
const char *cmd_zj_challenge() { return settings().challenge; }
const char *cmd_zj_reply() { return settings().reply; }
const char *cmd_carplay_bv_id() { return settings().bvId; }
