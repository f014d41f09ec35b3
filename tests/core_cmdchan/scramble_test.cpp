// The link-mode-1 scrambler and the projection-link settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/command_channel.h"
#include "platform/sys_props.h"
#include "test_root.h"

namespace {

// Checks the byte scrambler with small tables worked out by hand, its hex form in both directions,
// and the link settings taken from properties. The scrambler's hex form and the settings getters
// work on values loaded by cmd_settings_reload(), so those tests set up a TestRoot and reload
// before they look at a result. A changed property shows up only after another reload.
TEST(SppScramble, XorsEachPositionIntoTheOthers)
{
    // Byte 1 (0x0F) goes into its neighbours, 0x10 ^ 0x0F = 0x1F and 0x20 ^ 0x0F = 0x2F, and stays
    // as it is itself. The entries of 9 lie past the end and are skipped.
    const uint8_t table[4] = {1, 9, 9, 9};   // only position 1 is inside 3 bytes
    const uint8_t src[3] = {0x10, 0x0F, 0x20};
    uint8_t dst[3];
    ASSERT_EQ(spp_scramble(table, src, dst, 3), 0);
    EXPECT_EQ(dst[0], 0x1F);
    EXPECT_EQ(dst[1], 0x0F);
    EXPECT_EQ(dst[2], 0x2F);

    // Positions in order: the second one sees the bytes the first changed.
    const uint8_t table2[4] = {0, 1, 7, 7};
    const uint8_t src2[2] = {0x01, 0x02};
    ASSERT_EQ(spp_scramble(table2, src2, dst, 2), 0);
    // Position 0 first makes byte 1 0x02 ^ 0x01 = 0x03; position 1 then makes byte 0 0x01 ^ 0x03 =
    // 0x02.
    EXPECT_EQ(dst[0], 0x01 ^ 0x03);
    EXPECT_EQ(dst[1], 0x03);

    EXPECT_EQ(spp_scramble(nullptr, src, dst, 3), -1);
    EXPECT_EQ(spp_scramble(table, nullptr, dst, 3), -1);
}

TEST(SppScramble, HexRoundTripWithTheDefaultSettings)
{
    TestRoot root;
    cmd_settings_reload();
    const std::string plain = "0A1B2C3D4E5F";
    char hex[64];
    // Two hex digits per byte: 12 bytes give 24, and the result counts digits.
    ASSERT_EQ(spp_scramble_to_hex((const uint8_t *)plain.data(), hex, (int)plain.size()), 24);
    for (int i = 0; i < 24; i++)
        EXPECT_TRUE(isdigit((unsigned char)hex[i]) || (hex[i] >= 'A' && hex[i] <= 'F')) << hex;
    uint8_t back[64] = {0};
    ASSERT_EQ(spp_unscramble_from_hex(hex, back, 24), 12);
    EXPECT_EQ(std::string((const char *)back, 12), plain);

    // Lower-case digits decode too; an odd last digit fills the last byte alone.
    uint8_t out[4] = {0};
    // "ab" makes the one whole byte that is counted; the "c" left over lands in the next byte as
    // 0x0C.
    EXPECT_EQ(spp_unscramble_from_hex("abc", out, 3), 1);
    EXPECT_EQ(out[1], 0x0C);
    EXPECT_EQ(spp_unscramble_from_hex(nullptr, out, 3), -1);
}

TEST(CmdLinkSettings, ReadFromPropertiesWithPlaceholderDefaults)
{
    TestRoot root;
    cmd_settings_reload();
    EXPECT_STREQ(cmd_zj_challenge(), "00000000000000000000000000000000");
    // Of these two defaults only the length and the prefix are fixed here, not the full text.
    EXPECT_EQ(strlen(cmd_carplay_bv_id()), 19u);
    EXPECT_EQ(strncmp(cmd_zj_reply(), "RS", 2), 0);

    ASSERT_EQ(plat_property_set("persist.hux.spp.scramble", "02030001"), 0);
    ASSERT_EQ(plat_property_set("persist.hux.zj.challenge", "0123456789abcdef0123456789ABCDEF"), 0);
    ASSERT_EQ(plat_property_set("persist.hux.zj.reply", "RS00112233445566778899AABBCCDDEEFF"), 0);
    ASSERT_EQ(plat_property_set("persist.hux.carplay.bvid", "BV-ID-0123456789ABC"), 0);
    cmd_settings_reload();
    const uint8_t *t = cmd_scramble_table();
    // Two hex digits make one table entry, so "02030001" reads as 2, 3, 0, 1.
    EXPECT_EQ(t[0], 2);
    EXPECT_EQ(t[1], 3);
    EXPECT_EQ(t[2], 0);
    EXPECT_EQ(t[3], 1);
    EXPECT_STREQ(cmd_zj_challenge(), "0123456789abcdef0123456789ABCDEF");
    EXPECT_STREQ(cmd_zj_reply(), "RS00112233445566778899AABBCCDDEEFF");
    EXPECT_STREQ(cmd_carplay_bv_id(), "BV-ID-0123456789ABC");

    // A malformed value falls back to the placeholder.
    ASSERT_EQ(plat_property_set("persist.hux.zj.challenge", "short"), 0);
    // The good value loaded before is not kept when the new one is malformed.
    cmd_settings_reload();
    EXPECT_STREQ(cmd_zj_challenge(), "00000000000000000000000000000000");
}

} // namespace
