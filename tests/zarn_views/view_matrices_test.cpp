/*
 * Checks the view, projection and overlay matrices, the texture quads and the screen layouts
 * against expected geometry. The view functions take no arguments: they work on the ViewParam that
 * the global pViewParam points to. A test therefore sets fields, calls the function and reads the
 * result from the same object, calling again after a change. Matrices are column-major as in
 * OpenGL and the eye looks down -z, so a point in front of it has a negative z.
 */
#include "surround/gl_matrix.h"
#include "surround/view_matrices.h"
#include "surround/view_param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Fresh settings for a car 500 long and 190 wide. The scales are 1, so scaling shows only where a
// test asks for it.
class Views : public ::testing::Test {
protected:
    void SetUp() override
    {
        vp = std::make_unique<ViewParam>();
        // The global borrows the object that vp owns, so it must be set before a matrix function
        // is called; TearDown clears it before the fixture frees the object.
        pViewParam = vp.get();
        vp->vehicleLength = 500;
        vp->vehicleWidth = 190;
        vp->flatModel.flatDistance = 220;
        for (float &s : vp->flatModel.flatScale)
            s = 1;
        // Viewports are x, y, width, height. The aspects below follow from them: 668 / 597 =
        // 1.118928 and 1022 / 597 = 1.711893, the values found in the table of 3D views.
        const float vp2d[4] = {2, 3, 352, 597}, vs[4] = {356, 3, 668, 597}, vsp[4] = {2, 3, 1022, 597};
        std::copy(vp2d, vp2d + 4, vp->viewport2D);
        std::copy(vs, vs + 4, vp->viewportSingle);
        std::copy(vsp, vsp + 4, vp->viewportSplit);
        vp->aspect3D = 668.0f / 597;
        vp->aspectSplit = 1022.0f / 597;
        vp->frontScale = vp->rearScale = 87;
        vp->frontYOffset = 20;
        vp->rearYOffset = 30;
        for (int m = 1; m <= 5; m++)
            for (float &s : bowlModelOf(vp.get(), m).carScale)
                s = 1;
    }
    void TearDown() override { pViewParam = nullptr; }

    // World point through matView, in eye coordinates.
    void eyeOf(const float *m, float x, float y, float z, float out[3])
    {
        // Column c of the matrix starts at m[4 * c], and m[12] to m[14] hold the translation. The
        // last row is skipped, since a view matrix leaves w at 1.
        for (int r = 0; r < 3; r++)
            out[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
    }

    std::unique_ptr<ViewParam> vp;
};

TEST_F(Views, BirdsEyeCameraStandsAboveTheCar)
{
    GetMatrix2D();
    // The ground origin is 470 in front of the eye.
    float e[3];
    eyeOf(vp->matView, 0, 0, 0, e);
    EXPECT_NEAR(e[2], -470, 1e-3);
    // 1 / tan(45 degrees) = 1 means a vertical field of view of 90 degrees; dividing by the aspect
    // 352 / 597 gives the horizontal entry, about 1.696.
    EXPECT_NEAR(vp->matProj[5], 1, 1e-6);
    EXPECT_NEAR(vp->matProj[0], 597.0f / 352, 1e-5);
    for (int i = 0; i < 16; i++)
        EXPECT_FLOAT_EQ(vp->matOverlay[i], vp->matView[i]);
}

TEST_F(Views, FullBirdsEyeSlideCentresOnTheCarAtHalfway)
{
    vp->flatModel.slidePos = 24;
    GetMatrix2D_FB();
    float e[3];
    eyeOf(vp->matView, 0, 0, 0, e);
    EXPECT_NEAR(e[0], 0, 1e-3);
    EXPECT_NEAR(e[1], 0, 1e-3);
    vp->flatModel.slidePos = 0;
    GetMatrix2D_FB();
    eyeOf(vp->matView, 0, 0, 0, e);
    EXPECT_LT(e[1], 0); // car centre below the screen centre: looking at the front end
}

TEST_F(Views, FrontViewSteeringIsClamped)
{
    vp->viewMode = 8;
    vp->follow3DSteering = 1;
    vp->gear = 0;
    vp->steeringAngle = 20;
    GetMatrix3D();
    // Copied because the next call overwrites matView. Equal matrices at 20 and 15 put the limit
    // at 15 or below; the table of 3D views uses 12, which still gets through in full.
    float at20[16];
    CopyMatrix4x4(vp->matView, at20);
    vp->steeringAngle = 15;
    GetMatrix3D();
    for (int i = 0; i < 16; i++)
        EXPECT_FLOAT_EQ(at20[i], vp->matView[i]);
    vp->steeringAngle = 0;
    GetMatrix3D();
    EXPECT_NE(at20[0], vp->matView[0]);
    // In reverse the front view does not follow.
    vp->gear = 1;
    vp->steeringAngle = 20;
    GetMatrix3D();
    float e[3];
    // The eye stands at y = 500 / 2 - 20 = 230. A point 100 further along the car's axis that has
    // eye x = 0 shows the view looking straight ahead despite the steering angle.
    eyeOf(vp->matView, 0, 250 - 20 + 100, 0, e);
    EXPECT_NEAR(e[0], 0, 1e-3);
}

TEST_F(Views, OverlayIsMovedByGroundDepth)
{
    bowlModelOf(vp.get(), 1).groundDepth = 90;
    bowlModelOf(vp.get(), 1).orbitEyeX = 400;
    bowlModelOf(vp.get(), 1).orbitEyeY = 550;
    bowlModelOf(vp.get(), 1).orbitEyeZ = 500;
    bowlModelOf(vp.get(), 1).orbitPitch = 15;
    bowlModelOf(vp.get(), 1).orbitCentreZ = -120;
    bowlModelOf(vp.get(), 1).carScale[2] = 2;
    vp->fovOrbit = 53;
    vp->viewMode = 5;
    GetMatrix3D();
    float expect[16];
    CopyMatrix4x4(vp->matView, expect);
    // Translation first, then scale: each call multiplies on the right, so the overlay is scaled
    // before it is moved and the shift stays 90. The other order would make it 180.
    TranslateMatrix4x4(expect, 0, 0, -90);
    ScaleMatrix4x4(expect, 1, 1, 2);
    for (int i = 0; i < 16; i++)
        EXPECT_NEAR(vp->matOverlay[i], expect[i], 1e-4);
    // An unknown view mode leaves the view matrix alone.
    vp->viewMode = 0;
    float before[16];
    CopyMatrix4x4(vp->matView, before);
    GetMatrix3D();
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(vp->matView[i], before[i]);
}

// Eye, look-at point and projection of every 3D view, from values worked
// out independently (Python's math) for L = 500, W = 190 and the settings below. The eye
// is recovered from the view matrix, the viewing direction from its third row.
TEST_F(Views, EveryThreeDViewLooksFromItsEyeToItsCentre)
{
    BowlModel &orbit = bowlModelOf(vp.get(), 1);
    orbit.orbitEyeX = 400;
    orbit.orbitEyeY = 550;
    orbit.orbitEyeZ = 500;
    orbit.orbitPitch = 15;
    orbit.orbitCentreZ = -120;
    orbit.angle3D = 30;
    orbit.sideAngle = 130;
    vp->fov = vp->fovOrbit = 53;
    vp->sideOverscan = 0.1f;
    vp->frontXOffset = 5;
    vp->rearXOffset = -5;
    vp->follow3DSteering = 1;
    vp->gear = 0;
    // Below the limit, so view 8 turns by the full 12 degrees: its centre lies 235.5853 * sin(12
    // degrees) = 48.98 to the left.
    vp->steeringAngle = 12;
    vp->lr2AngleF = 70;
    vp->lr2Offset = 50;
    vp->lr2Angle = 28;
    struct Case {
        int mode;
        float eye[3], centre[3];
        float fov, aspect;
    };
    // Settings can be traced in the rows. View 6 has the aspect 1.118928 * 1.1 from sideOverscan;
    // views 16, 17, 34 and 35 turn lr2Angle off the car's axis with lr2AngleF as field of view.
    // frontXOffset and rearXOffset appear as eye height in views 8 and 9.
    const Case cases[] = {
    {5, {334.6065f, 265.6296f, 129.4095f}, {-83.6516f, 24.1481f, -120.0000f}, 53.0000f, 1.711893f},
    {6, {-170.8872f, -476.4719f, 129.4095f}, {42.7218f, -43.3156f, -120.0000f}, 53.0000f, 1.230821f},
    {8, {0.0000f, 230.0000f, 5.0000f}, {-48.9809f, 460.4372f, -100.0000f}, 87.0000f, 1.118928f},
    {9, {0.0000f, -220.0000f, -5.0000f}, {-0.0000f, -455.5853f, -100.0000f}, 87.0000f, 1.118928f},
    {16, {-115.5134f, 0.0000f, 0.0000f}, {-157.7658f, 79.4653f, -90.0000f}, 70.0000f, 1.118928f},
    {17, {115.5134f, 0.0000f, 0.0000f}, {157.7658f, 79.4653f, -90.0000f}, 70.0000f, 1.118928f},
    {34, {115.5134f, 0.0000f, 0.0000f}, {157.7658f, -79.4653f, -90.0000f}, 70.0000f, 1.118928f},
    {35, {-115.5134f, 0.0000f, 0.0000f}, {-157.7658f, -79.4653f, -90.0000f}, 70.0000f, 1.118928f},
    {40, {-362.7052f, 0.0000f, 185.0000f}, {-362.7052f, 0.0000f, -90.0000f}, 90.0000f, 1.118928f},
    {41, {362.7052f, 0.0000f, 185.0000f}, {362.7052f, 0.0000f, -90.0000f}, 90.0000f, 1.118928f},
    {28, {0.0000f, 230.0000f, 0.0000f}, {0.0000f, 465.5853f, -100.0000f}, 87.0000f, 1.711893f},
    {29, {0.0000f, -220.0000f, 0.0000f}, {0.0000f, -455.5853f, -100.0000f}, 87.0000f, 1.711893f},
    };
    for (const Case &c : cases) {
        vp->viewMode = c.mode;
        GetMatrix3D();
        const float *m = vp->matView;
        // eye = -R^T t
        float eye[3];
        for (int i = 0; i < 3; i++)
            eye[i] = -(m[i * 4] * m[12] + m[i * 4 + 1] * m[13] + m[i * 4 + 2] * m[14]);
        float dir[3] = {c.centre[0] - c.eye[0], c.centre[1] - c.eye[1], c.centre[2] - c.eye[2]};
        float len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(eye[i], c.eye[i], 2e-3) << "view " << c.mode << " eye " << i;
            // The third row points backwards from the eye, hence the minus, and has length 1,
            // hence the division by len.
            EXPECT_NEAR(-m[i * 4 + 2], dir[i] / len, 1e-5) << "view " << c.mode << " direction " << i;
        }
        EXPECT_NEAR(vp->matProj[5], 1 / std::tan(c.fov * M_PI / 360), 1e-5) << "view " << c.mode;
        EXPECT_NEAR(vp->matProj[5] / vp->matProj[0], c.aspect, 1e-5) << "view " << c.mode;
    }
}

// The horizontal bird's-eye view: the car across the screen, the field of
// view spanning the viewport's height exactly as its width spans 90 degrees.
TEST_F(Views, HorizontalBirdsEye)
{
    for (int preset : {0, 2}) {
        vp->screenPreset = preset;
        GetMatrix2D_H();
        float e[3];
        eyeOf(vp->matView, 0, 0, 0, e);
        EXPECT_NEAR(e[2], preset == 2 ? -670 : -470, 1e-3) << preset;
        // The car's x axis runs up the screen.
        EXPECT_NEAR(vp->matView[1], 1, 1e-6);
        EXPECT_NEAR(vp->matProj[5], 1022.0f / 597, 1e-4);
        EXPECT_NEAR(vp->matProj[0], 1, 1e-5);
    }
}

TEST_F(Views, SingleAndNarrowQuads)
{
    const float front[4] = {0.15f, 0.05f, 0.7f, 0.9f};
    std::copy(front, front + 4, vp->srcRectFront);
    std::copy(front, front + 4, vp->srcRectRear);
    const float left[4] = {0.45f, 0.2f, 0.5f, 0.78f}, right[4] = {0.05f, 0.2f, 0.5f, 0.78f};
    std::copy(left, left + 4, vp->srcRectLeft);
    std::copy(right, right + 4, vp->srcRectRight);
    buildSingleView();
    // The rectangle is u, v, width, height, so u runs from 0.15 to 0.85 and v from 0.05 to 0.95.
    // Halved into the front quadrant that is 0.075 to 0.425 and 0.025 to 0.475, with the larger v
    // first on each side.
    const float q0[8] = {0.075f, 0.475f, 0.075f, 0.025f, 0.425f, 0.475f, 0.425f, 0.025f};
    for (int i = 0; i < 8; i++)
        EXPECT_NEAR(vp->viewQuads[0][i], q0[i], 1e-6);
    // Rear is mirrored left-right in the rear quadrant.
    EXPECT_NEAR(vp->viewQuads[1][0], 0.925f, 1e-6);
    EXPECT_NEAR(vp->viewQuads[1][4], 0.575f, 1e-6);
    // Left camera: (umin, vmin) first, in the lower-left quadrant.
    EXPECT_NEAR(vp->viewQuads[2][0], 0.225f, 1e-6);
    EXPECT_NEAR(vp->viewQuads[2][1], 0.6f, 1e-6);

    ZarnUpdateNarrowSourceRect();
    // m = 1 - 0.95 = 0.05, n = 1 - (0.05 + 0.05) = 0.9
    EXPECT_NEAR(vp->narrowSrcRect[3][0], 0.45f, 1e-6);
    EXPECT_NEAR(vp->narrowSrcRect[4][2], 0.9f, 1e-6);
    EXPECT_NEAR(vp->narrowSrcRect[2][1], 0.2f, 1e-6);
    buildSingleViewNarrow();
    // Odd rectangles lie in the right camera's quadrant with its vertex order.
    EXPECT_NEAR(vp->viewQuads[5][0], 0.5f + (0.05f + 0.5f) / 2, 1e-6);
    EXPECT_NEAR(vp->viewQuads[4][0], 0.45f / 2, 1e-6);
}

} // namespace

#include "surround/screen_presets.h"

namespace {

TEST(ScreenPresets, IndexByAspect)
{
    EXPECT_EQ(ZarnGetScreenIndex(1024, 600), 0);
    EXPECT_EQ(ZarnGetScreenIndex(800, 1280), 21);
    EXPECT_GE(ZarnGetScreenIndex(600, 600), 20); // square screens search the portrait rows
    EXPECT_EQ(ZarnGetScreenIndex(1920, 720), 2); // 1280x480 comes first with the same aspect
    int w, h;
    // A known command comes back as the result with its size filled in; an unknown one such as 45
    // gives 0.
    EXPECT_EQ(ZarnPresetCommandSize(12, &w, &h), 12);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 600);
    EXPECT_EQ(ZarnPresetCommandSize(45, &w, &h), 0);
    EXPECT_EQ(ZarnPresetCommandSize(35, &w, &h), 35);
    EXPECT_EQ(w, 337);
}

TEST(ScreenPresets, LandscapeAndPortraitViewports)
{
    // There is no fixture here, so the test lends its own ViewParam to the global and clears the
    // pointer before the object dies.
    auto vp = std::make_unique<ViewParam>();
    pViewParam = vp.get();
    vp->screenWidth = 1024;
    vp->screenHeight = 600;
    vp->flatOnLeft = 1;
    ZarnSetScreen();
    const float v2d[4] = {2, 3, 352, 597}, vs[4] = {356, 3, 668, 597};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(vp->viewport2D[i], v2d[i]);
        EXPECT_EQ(vp->viewportSingle[i], vs[i]);
    }
    EXPECT_EQ(vp->lr2Offset, 50);
    vp->screenPreset = 21;
    vp->screenWidth = 800;
    // The odd height shows that the split is in whole pixels: the 2D view gets 640, not 640.5, and
    // the single view starts at 642.
    vp->screenHeight = 1281;
    ZarnSetScreen();
    EXPECT_EQ(vp->viewport2D[3], 640);
    EXPECT_EQ(vp->viewportSingle[1], 642);
    EXPECT_EQ(vp->viewportAlt2D[3], 1281);
    EXPECT_EQ(vp->lr2Angle, 28);
    pViewParam = nullptr;
}

} // namespace
