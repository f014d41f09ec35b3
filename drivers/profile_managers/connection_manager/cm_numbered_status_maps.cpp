// The HCI-status maps: each is map 1 or 2 with a few values changed, so one
// table of overrides per map stands in front of its base.
#include "drivers/profile_managers/connection_manager/cm_numbered_status_maps.h"

namespace {

struct Override {
    uint8_t status;
    uint8_t result;
};

struct MapDef {
    int base; // 0: map 1 itself, 1: map 1, 2: map 2
    Override overrides[8];
    uint8_t count;
};

const MapDef kMaps[11] = {
    {0, {}, 0},
    // 1: 0 to 0; 12, 33, 36 to 20; 3 to 30; any other to 31
    {0, {{0, 0}, {12, 20}, {33, 20}, {36, 20}, {3, 30}}, 5},
    // 2: map 1 with 2 to 28
    {1, {{2, 28}}, 1},
    // 3: 0 to 0; 3 to 30; 12 to 20; any other to 31
    {0, {{0, 0}, {3, 30}, {12, 20}}, 3},
    // 4: map 1 with 17 to 32; 18 and 48 to 62
    {1, {{17, 32}, {18, 62}, {48, 62}}, 3},
    // 5: map 2 with 17, 26, 32, 39, 46 to 32; 44 and 48 to 26
    {2, {{17, 32}, {26, 32}, {32, 32}, {39, 32}, {46, 32}, {44, 26}, {48, 26}}, 7},
    // 6: map 2 with 17, 26, 32, 39, 46 to 32; 34 to 1
    {2, {{17, 32}, {26, 32}, {32, 32}, {39, 32}, {46, 32}, {34, 1}}, 6},
    // 7: map 2 with 17, 26, 32, 39, 46 to 32
    {2, {{17, 32}, {26, 32}, {32, 32}, {39, 32}, {46, 32}}, 5},
    // 8: map 1 with 44 and 48 to 26
    {1, {{44, 26}, {48, 26}}, 2},
    // 9: map 2 with 7 to 33
    {2, {{7, 33}}, 1},
    // 10: map 2 with 44 and 48 to 26
    {2, {{44, 26}, {48, 26}}, 2},
};

} // namespace

uint8_t cmHciStatusMap(int map, uint8_t hciStatus)
{
    if (map < 1 || map > 10)
        map = 1;
    const MapDef &m = kMaps[map];
    for (uint8_t i = 0; i < m.count; ++i)
        if (m.overrides[i].status == hciStatus)
            return m.overrides[i].result;
    if (m.base == 0)
        return CM_RESULT_FAILED;
    return cmHciStatusMap(m.base, hciStatus);
}
