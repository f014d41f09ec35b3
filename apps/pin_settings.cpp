// The built-in PINs read from their properties, checked for a length the
// pairing can send and for printable characters.
#include "apps/pin_settings.h"

#include <cstring>

#include "core/dovra_log.h"
#include "platform/sys_props.h"

namespace {

constexpr const char *PROP_DEFAULT_PIN = "persist.hux.pin.default";
constexpr const char *PROP_OBD_PIN = "persist.hux.pin.obd";
constexpr const char *DEF_DEFAULT_PIN = "7305";
constexpr const char *DEF_OBD_PIN = "9586";

bool printable(const char *s)
{
    for (; *s; s++) {
        if (*s < 0x21 || *s > 0x7E)
            return false;
    }
    return true;
}

// A malformed value is named by its key only: it is a secret.
void read_pin(const char *key, const char *def, size_t max, char *out)
{
    char v[PLAT_PROP_VALUE_MAX];
    plat_property_get(key, v, def);
    size_t len = strlen(v);
    if (len == 0 || len > max || !printable(v)) {
        DLOGE("%s error: property %s malformed, built-in value used", "pin_settings", key);
        strcpy(v, def);
        len = strlen(v);
    }
    memcpy(out, v, len + 1);
}

} // namespace

void pin_setting_default(char *out)
{
    read_pin(PROP_DEFAULT_PIN, DEF_DEFAULT_PIN, PIN_DEFAULT_MAX, out);
}

void pin_setting_obd(char *out)
{
    read_pin(PROP_OBD_PIN, DEF_OBD_PIN, PIN_OBD_MAX, out);
}
