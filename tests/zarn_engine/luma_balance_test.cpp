/*
 * Checks how measured brightness becomes offsets for the four cameras, and how the seam lines in
 * `flatModel` are laid out. `ZarnSetLuma` takes eight means, two for each camera, and in mode 1
 * blends them into the global `gLumaSmooth`, from which the next call goes on. Mode 2 takes the
 * means in another order and leaves that global alone.
 */
#include "surround/jni_state.h"
#include "surround/luma_balance.h"
#include "surround/view_param.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

class Luma : public ::testing::Test {
protected:
    void SetUp() override
    {
        vp = std::make_unique<ViewParam>();
        pViewParam = vp.get();
        // The smoothing state is a global that outlives a test; all zeros makes the next call
        // store its input unblended.
        memset(gLumaSmooth, 0, sizeof gLumaSmooth);
        vp->lumaMode = 1;
    }
    void TearDown() override { pViewParam = nullptr; }
    std::unique_ptr<ViewParam> vp;
};

TEST_F(Luma, FirstCallStoresThenSmooths)
{
    const float flat[8] = {128, 128, 128, 128, 128, 128, 128, 128};
    ZarnSetLuma(flat);
    for (float o : vp->lumaOffset3D)
        EXPECT_FLOAT_EQ(o, 0);
    // A camera's level is the sum of its two means over 510, twice 255.
    EXPECT_NEAR(vp->lumaMean, 256.0f / 510, 1e-6);
    // The front camera's two rectangles at 148 move by 0.05 of the difference.
    const float brighter[8] = {148, 128, 148, 128, 128, 128, 128, 128};
    ZarnSetLuma(brighter);
    EXPECT_FLOAT_EQ(gLumaSmooth[0], 129);
    EXPECT_FLOAT_EQ(gLumaSmooth[2], 129);
    float front = 258.0f / 510, other = 256.0f / 510;
    float mean = (front + 3 * other) / 4;
    EXPECT_NEAR(vp->lumaOffset3D[0], mean - front, 1e-6);
    EXPECT_NEAR(vp->lumaOffset3D[1], mean - other, 1e-6);
    // The 2D offset is the pair's other mean minus this one: 128 - 129.
    EXPECT_NEAR(vp->lumaOffset2D[0], (128.0f - 129) / 510, 1e-6);
}

TEST_F(Luma, ModeTwoIsUnsmoothedAndReordered)
{
    vp->lumaMode = 2;
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++)
            vp->lumaRect[i][j] = i * 10 + j;
    int rects[32];
    ZarnLumaRectsForJava(rects);
    const int order[8] = {0, 3, 2, 4, 1, 7, 5, 6};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(rects[i * 4], order[i] * 10);
    // Means given in that order come back to rectangle order; no smoothing.
    float m[8];
    const float byRect[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    // Slot 1 carries rectangle 3, so `m[1]` is 40.
    for (int i = 0; i < 8; i++)
        m[i] = byRect[order[i]];
    ZarnSetLuma(m);
    EXPECT_NEAR(vp->lumaOffset2D[0], (20.0f - 10) / 510, 1e-6);
    EXPECT_NEAR(vp->lumaOffset2D[3], (80.0f - 70) / 510, 1e-6);
    ZarnSetLuma(m);
    EXPECT_NEAR(vp->lumaOffset2D[0], (20.0f - 10) / 510, 1e-6);
    EXPECT_FLOAT_EQ(gLumaSmooth[0], 0);
}

TEST_F(Luma, SeamLinesMeetWhereTheyShould)
{
    vp->vehicleWidth = 190;
    vp->vehicleLength = 480;
    FlatModel &f = vp->flatModel;
    f.flatFrontSlope = 0.36397022f;
    f.flatRearSlope = 0.2679492f;
    f.flatFrontBand = 65.5663f;
    f.flatRearBand = 60.33322f;
    GetShaderValue();
    const float *m = f.mergeArray;
    // Both fit half the car less 10: 190 / 2 - 10 = 85 and 480 / 2 - 10 = 230.
    float a = m[44], b = m[45];
    EXPECT_EQ(a, 85);
    EXPECT_EQ(b, 230);
    for (int c = 0; c < 4; c++) {
        const float *g = m + c * 11;
        // Each group has 11 floats, with a line's slope and intercept side by side. Groups 0 and 2
        // lie at negative x, groups 0 and 1 at positive y.
        float sx = (c == 1 || c == 3) ? 1 : -1, sy = c < 2 ? 1 : -1;
        // Line 4 runs through the car corner; lines 1 and 2 meet at (x1, y1).
        EXPECT_NEAR(g[6] * sx * a + g[7], sy * b, 1e-3) << c;
        EXPECT_NEAR(g[0] * g[8] + g[1], g[9], 1e-3) << c;
        EXPECT_NEAR(g[2] * g[8] + g[3], g[9], 1e-3) << c;
        // Line 1 starts at the car corner too.
        EXPECT_NEAR(g[0] * sx * a + g[1], sy * b, 1e-3) << c;
    }
    // The left groups mirror the right ones.
    EXPECT_FLOAT_EQ(m[0], -m[11]);
    EXPECT_FLOAT_EQ(m[8], -m[19]);
    EXPECT_FLOAT_EQ(m[10], m[21]);
    GetShaderValue3D(0); // not a model: nothing happens
    GetShaderValue3D(6);
}

} // namespace
