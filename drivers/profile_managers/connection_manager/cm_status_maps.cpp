// The HCI status maps as tables: each lists the statuses it changes and what
// every other failure gives; a numbered map may start from another one.
#include "drivers/profile_managers/connection_manager/cm_status_maps.h"

namespace {

// One translation: an HCI status and the connection-manager result it becomes.
struct StatusPair {
    uint8_t status;
    uint8_t result;
};

struct StatusMap {
    // The base is only reached when the map's own pairs have no match, so a derived map can
    // override single entries of its base.
    const StatusMap *base;      // consulted after the pairs, may be null
    const StatusPair *pairs;
    uint8_t count;
    uint8_t otherwise;          // a failure in no pair (here or in the base)
};

// Takes the count from the array itself, so adding a pair needs no second edit. The count is a
// uint8_t, which limits a table to 255 pairs.
template <uint8_t N> constexpr uint8_t countOf(const StatusPair (&)[N]) { return N; }

// Success needs its own pair, since lookup does not treat 0 specially. A chain without {0, 0}
// would report success as a failure.
constexpr StatusPair MAP1[] = {{0, 0}, {12, 20}, {33, 20}, {36, 20}, {3, 30}};
constexpr StatusPair MAP2[] = {{2, 28}};
// This map has no base, so statuses 33 and 36, which give 20 through map 1, end as 31 here.
constexpr StatusPair MAP3[] = {{0, 0}, {3, 30}, {12, 20}};
constexpr StatusPair MAP4[] = {{17, 32}, {18, 62}, {48, 62}};
// The same status can differ between maps: 48 gives 26 here but 62 through map 4.
constexpr StatusPair MAP5[] = {{17, 32}, {26, 32}, {32, 32}, {39, 32}, {46, 32}, {44, 26}, {48, 26}};
constexpr StatusPair MAP6[] = {{17, 32}, {26, 32}, {32, 32}, {39, 32}, {46, 32}, {34, 1}};
constexpr StatusPair MAP7[] = {{17, 32}, {26, 32}, {32, 32}, {39, 32}, {46, 32}};
constexpr StatusPair MAP8[] = {{44, 26}, {48, 26}};
constexpr StatusPair MAP9[] = {{7, 33}};
// The pairs equal those of map 8, but the base differs: status 2 gives 28 here through map 2,
// while map 8 goes to map 1 and gives 31.
constexpr StatusPair MAP10[] = {{44, 26}, {48, 26}};

constexpr StatusMap M1 = {nullptr, MAP1, countOf(MAP1), 31};
constexpr StatusMap M2 = {&M1, MAP2, countOf(MAP2), 31};
// The position fixes the number: map n is entry n - 1, so entries must not be reordered.
constexpr StatusMap NUMBERED[] = {
    M1,
    M2,
    {nullptr, MAP3, countOf(MAP3), 31},
    {&M1, MAP4, countOf(MAP4), 31},
    {&M2, MAP5, countOf(MAP5), 31},
    {&M2, MAP6, countOf(MAP6), 31},
    {&M2, MAP7, countOf(MAP7), 31},
    {&M1, MAP8, countOf(MAP8), 31},
    {&M2, MAP9, countOf(MAP9), 31},
    {&M2, MAP10, countOf(MAP10), 31},
};

constexpr StatusPair MODE[] = {{0, 0},   {2, 28},  {8, 28},  {19, 28}, {20, 28}, {21, 28}, {22, 28}, {3, 30},
                               {12, 20}, {33, 20}, {36, 20}, {17, 32}, {26, 32}, {32, 32}, {39, 32}, {46, 32},
                               {34, 1}};
// Status 2 becomes 63 (cancelled) here, where the mode and version maps give 28 (no connection).
constexpr StatusPair REMOTE_NAME[] = {{0, 0},  {2, 63},  {3, 30},  {4, 7},   {8, 7},   {13, 7},  {15, 7},
                                      {16, 7}, {5, 18},  {6, 18},  {14, 18}, {23, 18}, {24, 18}, {37, 18},
                                      {38, 18}, {41, 18}, {47, 18}, {7, 33},  {9, 8},   {10, 8},  {12, 20},
                                      {33, 20}, {36, 20}, {34, 1}};
constexpr StatusPair REMOTE_VERSION[] = {{0, 0}, {2, 28}, {12, 20}, {33, 20}, {36, 20}, {3, 30}};
constexpr StatusPair CHANNEL[] = {{0, 0},   {3, 30},  {10, 10}, {12, 20}, {36, 20}, {17, 32}, {26, 32}, {32, 32},
                                  {39, 32}, {46, 32}, {27, 57}, {28, 58}, {29, 59}, {44, 26}, {48, 26}};

constexpr StatusMap MODE_MAP = {nullptr, MODE, countOf(MODE), 31};
constexpr StatusMap REMOTE_NAME_MAP = {nullptr, REMOTE_NAME, countOf(REMOTE_NAME), 31};
constexpr StatusMap REMOTE_VERSION_MAP = {nullptr, REMOTE_VERSION, countOf(REMOTE_VERSION), 31};
// Unlisted failures give 9 here, not 31. Status 33, which is 20 in the mode map, is one of them.
constexpr StatusMap CHANNEL_MAP = {nullptr, CHANNEL, countOf(CHANNEL), 9};

// Searches the map's pairs, then those of each base in turn. For map 5 and status 33, MAP5 and
// MAP2 have no match and MAP1 gives 20.
uint8_t lookup(const StatusMap &m, uint8_t status)
{
    for (const StatusMap *map = &m; map; map = map->base) {
        for (uint8_t i = 0; i < map->count; i++) {
            if (map->pairs[i].status == status)
                return map->pairs[i].result;
        }
    }
    // The fallback comes from the map that was asked for, not from the last base searched.
    return m.otherwise;
}

} // namespace

uint8_t cmHciStatusMap(int map, uint8_t status)
{
    // The check keeps the index inside the table; other numbers only tell success from failure.
    if (map < 1 || map > (int)(sizeof NUMBERED / sizeof NUMBERED[0]))
        return status == 0 ? CM_RESULT_SUCCESS : CM_RESULT_FAILURE;
    return lookup(NUMBERED[map - 1], status);
}

uint8_t cmModeStatusToResult(uint8_t status) { return lookup(MODE_MAP, status); }
uint8_t cmRemoteNameStatusToResult(uint8_t status) { return lookup(REMOTE_NAME_MAP, status); }
uint8_t cmRemoteVersionStatusToResult(uint8_t status) { return lookup(REMOTE_VERSION_MAP, status); }
uint8_t cmHciStatusToResult(uint8_t status) { return lookup(CHANNEL_MAP, status); }
