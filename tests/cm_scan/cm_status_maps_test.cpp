// Every HCI status map in one table: the statuses each map names and a
// status none of them names.
#include <gtest/gtest.h>

#include "drivers/profile_managers/connection_manager/cm_status_maps.h"

namespace {

// Checks the functions that turn an HCI status byte into a connection manager result, ten of them
// chosen by number and four with a function of their own. Each call depends only on its arguments,
// so rows can be added or reordered freely. Success is 0 in each map, and the 0xFF row shows what
// a map gives for a status it does not name.
TEST(CmStatusMaps, NumberedMaps)
{
    // Columns: status, then the result of maps 1 to 10.
    const struct {
        uint8_t status;
        uint8_t result[10];
    } rows[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {2, {31, 28, 31, 31, 28, 28, 28, 31, 28, 28}},
        {3, {30, 30, 30, 30, 30, 30, 30, 30, 30, 30}},
        {7, {31, 31, 31, 31, 31, 31, 31, 31, 33, 31}},
        {12, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20}},
        {17, {31, 31, 31, 32, 32, 32, 32, 31, 31, 31}},
        {18, {31, 31, 31, 62, 31, 31, 31, 31, 31, 31}},
        {26, {31, 31, 31, 31, 32, 32, 32, 31, 31, 31}},
        {32, {31, 31, 31, 31, 32, 32, 32, 31, 31, 31}},
        {33, {20, 20, 31, 20, 20, 20, 20, 20, 20, 20}},
        {34, {31, 31, 31, 31, 31, 1, 31, 31, 31, 31}},
        {36, {20, 20, 31, 20, 20, 20, 20, 20, 20, 20}},
        {39, {31, 31, 31, 31, 32, 32, 32, 31, 31, 31}},
        {44, {31, 31, 31, 31, 26, 31, 31, 26, 31, 26}},
        {46, {31, 31, 31, 31, 32, 32, 32, 31, 31, 31}},
        {48, {31, 31, 31, 62, 26, 31, 31, 26, 31, 26}},
        {0xFF, {31, 31, 31, 31, 31, 31, 31, 31, 31, 31}},
    };
    for (const auto &r : rows) {
        // Maps count from 1 and the array from 0, so status 7 in map 9 is checked against
        // result[8], which is 33.
        for (int map = 1; map <= 10; map++)
            EXPECT_EQ(cmHciStatusMap(map, r.status), r.result[map - 1]) << "map " << map << " status " << (int)r.status;
    }
}

// The channel map falls back to 9 where the other three fall back to 31, so a status missing from
// it shows up as 9. Status 34 shows why the columns are separate: mode and name give 1, version
// its fallback 31 and channel its fallback 9.
TEST(CmStatusMaps, ModeNameVersionAndChannelMaps)
{
    const struct {
        uint8_t status;
        uint8_t mode, name, version, channel;
    } rows[] = {
        {0, 0, 0, 0, 0},      {2, 28, 63, 28, 9},   {3, 30, 30, 30, 30},  {4, 31, 7, 31, 9},
        {5, 31, 18, 31, 9},   {7, 31, 33, 31, 9},   {8, 28, 7, 31, 9},    {9, 31, 8, 31, 9},
        {10, 31, 8, 31, 10},  {12, 20, 20, 20, 20}, {13, 31, 7, 31, 9},   {17, 32, 31, 31, 32},
        {19, 28, 31, 31, 9},  {22, 28, 31, 31, 9},  {23, 31, 18, 31, 9},  {26, 32, 31, 31, 32},
        {27, 31, 31, 31, 57}, {28, 31, 31, 31, 58}, {29, 31, 31, 31, 59}, {33, 20, 20, 20, 9},
        {34, 1, 1, 31, 9},    {36, 20, 20, 20, 20}, {44, 31, 31, 31, 26}, {47, 31, 18, 31, 9},
        {48, 31, 31, 31, 26}, {0xFF, 31, 31, 31, 9},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(cmModeStatusToResult(r.status), r.mode) << (int)r.status;
        EXPECT_EQ(cmRemoteNameStatusToResult(r.status), r.name) << (int)r.status;
        EXPECT_EQ(cmRemoteVersionStatusToResult(r.status), r.version) << (int)r.status;
        EXPECT_EQ(cmHciStatusToResult(r.status), r.channel) << (int)r.status;
    }
}

} // namespace
