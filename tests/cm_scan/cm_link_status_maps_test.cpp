// The mode, remote-name, remote-version and channel maps in one table: the
// statuses each names and a status none of them names.
#include <gtest/gtest.h>

#include "drivers/profile_managers/connection_manager/cm_link_status_maps.h"

namespace {

TEST(CmStatusMaps, ModeNameVersionAndChannelMaps)
{
    // Each row holds a status and the result of each map for it: 2 is 28 for the mode, 63 for the
    // name, 28 for the version and 9 for the channel. The last row shows the fallbacks: 31 in the
    // first three maps, 9 in the channel map.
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
        // The cast makes a failure print the status as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(cmModeStatusToResult(r.status), r.mode) << (int)r.status;
        EXPECT_EQ(cmRemoteNameStatusToResult(r.status), r.name) << (int)r.status;
        EXPECT_EQ(cmRemoteVersionStatusToResult(r.status), r.version) << (int)r.status;
        EXPECT_EQ(cmHciStatusToResult(r.status), r.channel) << (int)r.status;
    }
}

} // namespace
