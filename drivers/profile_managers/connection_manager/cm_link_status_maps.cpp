// The remaining HCI status maps as tables: each lists the statuses it names
// and what every other failure gives.
#include "drivers/profile_managers/connection_manager/cm_link_status_maps.h"

namespace {

// Translates HCI status bytes into connection-manager results through constant tables. Each public
// function hands its status to one shared lookup together with its own map, and the lookup returns
// the result of the first matching pair or the map's fallback. No state is kept, so the functions
// can be called in any order.
struct StatusPair {
    uint8_t status;
    uint8_t result;
};

struct StatusMap {
    const StatusPair *pairs;
    uint8_t count;
    uint8_t otherwise;          // a failure in no pair
};

// The length is deduced from the array type, so a new pair needs no count edit. N is a uint8_t,
// which limits a table to 255 pairs.
template <uint8_t N> constexpr uint8_t countOf(const StatusPair (&)[N]) { return N; }

constexpr StatusPair MODE[] = {{0, 0},   {2, 28},  {8, 28},  {19, 28}, {20, 28}, {21, 28}, {22, 28}, {3, 30},
                               {12, 20}, {33, 20}, {36, 20}, {17, 32}, {26, 32}, {32, 32}, {39, 32}, {46, 32},
                               {34, 1}};
constexpr StatusPair REMOTE_NAME[] = {{0, 0},  {2, 63},  {3, 30},  {4, 7},   {8, 7},   {13, 7},  {15, 7},
                                      {16, 7}, {5, 18},  {6, 18},  {14, 18}, {23, 18}, {24, 18}, {37, 18},
                                      {38, 18}, {41, 18}, {47, 18}, {7, 33},  {9, 8},   {10, 8},  {12, 20},
                                      {33, 20}, {36, 20}, {34, 1}};
constexpr StatusPair REMOTE_VERSION[] = {{0, 0}, {2, 28}, {12, 20}, {33, 20}, {36, 20}, {3, 30}};
constexpr StatusPair CHANNEL[] = {{0, 0},   {3, 30},  {10, 10}, {12, 20}, {36, 20}, {17, 32}, {26, 32}, {32, 32},
                                  {39, 32}, {46, 32}, {27, 57}, {28, 58}, {29, 59}, {44, 26}, {48, 26}};

constexpr StatusMap MODE_MAP = {MODE, countOf(MODE), 31};
constexpr StatusMap REMOTE_NAME_MAP = {REMOTE_NAME, countOf(REMOTE_NAME), 31};
constexpr StatusMap REMOTE_VERSION_MAP = {REMOTE_VERSION, countOf(REMOTE_VERSION), 31};
// A channel failure in no pair gives 9, where the other maps give 31. Status 8, for example, gives
// 9 here but 28 through MODE_MAP.
constexpr StatusMap CHANNEL_MAP = {CHANNEL, countOf(CHANNEL), 9};

// Success gets no special treatment: each table carries its own {0, 0} pair, and without it status
// 0 would come back as the fallback failure.
uint8_t lookup(const StatusMap &m, uint8_t status)
{
    for (uint8_t i = 0; i < m.count; i++) {
        if (m.pairs[i].status == status)
            return m.pairs[i].result;
    }
    return m.otherwise;
}

} // namespace

uint8_t cmModeStatusToResult(uint8_t status) { return lookup(MODE_MAP, status); }
uint8_t cmRemoteNameStatusToResult(uint8_t status) { return lookup(REMOTE_NAME_MAP, status); }
uint8_t cmRemoteVersionStatusToResult(uint8_t status) { return lookup(REMOTE_VERSION_MAP, status); }
uint8_t cmHciStatusToResult(uint8_t status) { return lookup(CHANNEL_MAP, status); }
