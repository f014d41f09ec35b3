// Joining the parts of a name read from the controller.
#include "drivers/profile_managers/connection_manager/cm_identity_name.h"

uint8_t cmNameJoin(const uint8_t *const *parts, int count, char out[CM_NAME_MAX + 1])
{
    uint8_t n = 0;
    for (int p = 0; p < count && parts[p] && n < CM_NAME_MAX; p++) {
        for (int i = 0; i < CM_NAME_PART_LEN && parts[p][i] != 0 && n < CM_NAME_MAX; i++)
            out[n++] = (char)parts[p][i];
    }
    out[n] = '\0';
    return n;
}
