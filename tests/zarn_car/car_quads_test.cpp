// Where the car pictures go, against the placement formulas.
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "surround/car_params.h"
#include "surround/car_quads.h"
#include "surround/view_param.h"

namespace {

constexpr double kDeg = M_PI / 180.0;

// Shared geometry for the quad tests. The functions read the ViewParam and also the globals
// carPicSizeCur, carLookatAllCur, carTop2Cur and carCordCur, which outlive a test. SetUp refills
// the first three; carCordCur is not reset, so a test must write the crop entry of the angle it
// asks for.
class CarQuads : public ::testing::Test {
protected:
    void SetUp() override
    {
        vp = std::make_unique<ViewParam>();
        vp->vehicleLength = 523;
        vp->vehicleWidth = 190;
        vp->flatModel.flatDistance = 220;
        vp->flatModel.carTopScale[0] = 1.1f;
        vp->flatModel.carTopScale[1] = 1.0f;
        vp->flatModel.flatScale[0] = 1.2f;
        vp->flatModel.flatScale[1] = 0.9f;
        vp->aspectSplit = 1024.0f / 600.0f;
        vp->aspect3D = 668.0f / 597.0f;
        vp->fov = vp->fovOrbit = 60;
        vp->sideOverscan = 0.1f;
        // Each viewport is x, y, width, height; the expected aspects below divide element 2 by
        // element 3.
        const float viewport2D[4] = {2, 3, 352, 597}, split[4] = {2, 3, 1022, 597}, alt[4] = {0, 0, 800, 1280};
        std::copy(viewport2D, viewport2D + 4, vp->viewport2D);
        std::copy(split, split + 4, vp->viewportSplit);
        std::copy(alt, alt + 4, vp->viewportAlt2D);
        // The records' defaults: pictures of 1018 x 595 made with 60 degrees and 1.71.
        const float pic[4] = {663, 522, 1018, 595};
        std::copy(pic, pic + 4, carPicSizeCur);
        carLookatAllCur[4] = 60.0f;
        carLookatAllCur[5] = 1.71f;
        const float top2[5] = {80, 200, 20, 120, 260};
        std::copy(top2, top2 + 5, carTop2Cur);
        vp->carTop2Valid = 1;
    }
    std::unique_ptr<ViewParam> vp;
};

TEST_F(CarQuads, FullCropFillsTheViewOfTheSameFieldOfView)
{
    const float full[4] = {0, 0, 1018, 595};
    std::copy(full, full + 4, carCordCur[7]);
    float q[12];
    ZarnAngleQuad(vp.get(), 7, q);
    // With equal fields of view only the aspects differ: 1.71 / 1.7067 = 1.002, so the picture
    // reaches slightly past the left and right edges of the view.
    const float x = 1.71f / vp->aspectSplit;
    // Corners run left bottom, left top, right bottom, right top, three floats each. Hence q[0] is
    // the left x, q[1] the bottom y, q[4] the top y and q[6] the right x.
    const float want[12] = {-x, -1, 0, -x, 1, 0, x, -1, 0, x, 1, 0};
    for (int i = 0; i < 12; i++)
        EXPECT_NEAR(q[i], want[i], 1e-5) << i;

    // A crop at another field of view: k = tan(30) / tan(fovOrbit / 2).
    vp->fovOrbit = 45;
    // Crop as x, y, width, height, with y counted from the top of the picture. The last column is
    // 100 + 300 - 1 = 399 and the last row 50 + 200 - 1 = 249; rows are flipped as 594 - row
    // because y points up in the view.
    const float crop[4] = {100, 50, 300, 200};
    std::copy(crop, crop + 4, carCordCur[9]);
    ZarnAngleQuad(vp.get(), 9, q);
    const double k = std::tan(30 * kDeg) / std::tan(22.5 * kDeg), kx = k * 1.71 / vp->aspectSplit;
    EXPECT_NEAR(q[0], (2.0 / 1017 * 100 - 1) * kx, 1e-5);
    EXPECT_NEAR(q[6], (2.0 / 1017 * 399 - 1) * kx, 1e-5);
    EXPECT_NEAR(q[4], (2.0 / 594 * (594 - 50) - 1) * k, 1e-5);
    EXPECT_NEAR(q[1], (2.0 / 594 * (594 - 249) - 1) * k, 1e-5);
}

TEST_F(CarQuads, SideCropTakesHalfAPixelMoreOnTheFarEdges)
{
    const float crop[4] = {100, 50, 300, 200};
    std::copy(crop, crop + 4, carCordCur[140]);
    float q[12];
    ZarnSideQuad(vp.get(), 140, q);
    // The 1.1 is 1 + sideOverscan, as the side viewport is wider than the view by that share. All
    // fields of view are 60 here, so no tangent factor shows up.
    const double kx = 1.71 / (vp->aspect3D * 1.1);
    EXPECT_NEAR(q[0], (2.0 / 1017 * 100 - 1) * kx, 1e-5);
    EXPECT_NEAR(q[6], (2.0 / 1017 * 399.5 - 1) * kx, 1e-5);
    EXPECT_NEAR(q[1], (2.0 / 594 * (594 - 249.5) - 1), 1e-5);
}

TEST_F(CarQuads, TopPictureExtents)
{
    const double W = 190, L = 523, halfL = L * 0.5 * 1.0;
    // Half width is 1.5 * 104.5 = 156.75. The 100 is half of carTop2Cur[1]; the front reaches
    // 261.5 * 1.2 = 313.8 and the rear 261.5 * 1.4 = 366.1, so the picture is not centred on the
    // car.
    const double hx = (120.0 / 80) * (W * 0.5 * 1.1), hyT = halfL * (100 + 20) / 100.0,
                 hyB = halfL * (260 - 20 - 100) / 100.0;
    float q[12];
    ASSERT_TRUE(ZarnTopQuad(vp.get(), q));
    // D = 261.5 + 220 = 481.5 is half the ground height in view, taken from the unscaled length.
    // Dividing by it gives view coordinates, e.g. 313.8 / 481.5 = 0.652 for the top edge.
    const double D = L * 0.5 + 220, aspect = 352.0 / 597;
    EXPECT_NEAR(q[0], -hx / (aspect * D), 1e-5);
    EXPECT_NEAR(q[1], -hyB / D, 1e-5);
    EXPECT_NEAR(q[4], hyT / D, 1e-5);
    EXPECT_NEAR(q[6], hx / (aspect * D), 1e-5);

    vp->viewMode = 23; // the portrait bird's-eye rectangle
    ASSERT_TRUE(ZarnTopQuad(vp.get(), q));
    EXPECT_NEAR(q[6], hx / (800.0 / 1280 * D), 1e-5);

    // The ground quad keeps world units, without D or aspect, so its values are in the hundreds
    // and the tolerance is wider.
    ASSERT_TRUE(ZarnTopGroundQuad(vp.get(), q));
    const float ground[12] = {(float)-hx, (float)-hyB, 0, (float)-hx, (float)hyT, 0,
                              (float)hx,  (float)-hyB, 0, (float)hx,  (float)hyT, 0};
    for (int i = 0; i < 12; i++)
        EXPECT_NEAR(q[i], ground[i], 1e-3) << i;

    for (int preset : {0, 4, 2, 19}) {
        vp->screenPreset = preset;
        ASSERT_TRUE(ZarnTopQuadH(vp.get(), q));
        // Any preset other than 0 adds 200 to the distance: 681.5 instead of 481.5, which makes
        // the car smaller.
        const double Dh = D + (preset ? 200 : 0), r = 597.0 / 1022;
        // The car lies on its side: its length runs along x with the rear at +x, and its width
        // along y, so the aspect is height over width and divides hx.
        const double want[12] = {hyB / Dh, -hx / (r * Dh), 0, -hyT / Dh, -hx / (r * Dh), 0,
                                 hyB / Dh, hx / (r * Dh),  0, -hyT / Dh, hx / (r * Dh),  0};
        for (int i = 0; i < 12; i++)
            EXPECT_NEAR(q[i], want[i], 1e-5) << preset << " " << i;
    }

    // Without a valid record there is no extent: nothing is drawn.
    vp->carTop2Valid = 0;
    EXPECT_FALSE(ZarnTopQuad(vp.get(), q));
    EXPECT_FALSE(ZarnTopQuadH(vp.get(), q));
    EXPECT_FALSE(ZarnTopGroundQuad(vp.get(), q));
}

TEST_F(CarQuads, BackgroundHalfSizes)
{
    BowlModel &o = bowlModelOf(vp.get(), 1);
    o.carScale[0] = 0.9f;
    o.carScale[1] = 0.85f;
    o.groundDepth = 90;
    float q[12];
    // Model 1 takes its size from flatScale and lies at z = 0; model 0 below takes carScale and
    // groundDepth from the bowl model and adds 1 to width and length. Both start at the +x, +y
    // corner, opposite to the picture quads.
    ZarnBackgroundQuad(vp.get(), 1, q);
    EXPECT_FLOAT_EQ(q[0], 190 * 0.5f * 1.2f);
    EXPECT_FLOAT_EQ(q[1], 523 * 0.5f * 0.9f); // not halved as an integer
    EXPECT_FLOAT_EQ(q[2], 0);
    EXPECT_FLOAT_EQ(q[10], -523 * 0.5f * 0.9f);
    ZarnBackgroundQuad(vp.get(), 0, q);
    EXPECT_FLOAT_EQ(q[0], 191 * 0.9f * 0.5f);
    EXPECT_FLOAT_EQ(q[1], 524 * 0.85f * 0.5f);
    EXPECT_FLOAT_EQ(q[2], -90);
    EXPECT_FLOAT_EQ(q[9], -191 * 0.9f * 0.5f);
}

TEST(CarPlate, FirstQuadFromTheFrontAnglesSecondFromTheRearOnes)
{
    // Rows sit on both sides of each limit: 24 to 72 gives 1, 120 to 168 gives 0, and -1 means no
    // plate.
    const struct {
        int angle, plate;
    } rows[] = {{0, -1},  {23, -1}, {24, 1},   {48, 1},  {72, 1}, {73, -1},
                {119, -1}, {120, 0}, {144, 0}, {168, 0}, {169, -1}, {191, -1}};
    for (const auto &r : rows)
        EXPECT_EQ(ZarnPlateForAngle(r.angle), r.plate) << r.angle;
}

} // namespace
