#include <cmath>
#include <cstring>

#include "driver_fixture.h"

namespace {

using DriverTest = DriverFixture;

struct ClothSetup {
    const char *name;
    int calib[10];
    int lensRow;
    bool chessboards[4]; // which cameras have a detected chessboard
};
// Test listings show the set-up by name, not as the struct's bytes.
void PrintTo(const ClothSetup &s, std::ostream *os)
{
    *os << s.name;
}

// Cloth types with and without chessboards, both scale rules, cloth-size
// correction, cloth offset and the rq52 shift.
const ClothSetup kSetups[] = {
    {"type0_len523", {523, 190, 57, 85, 0, 0, 440, 0, 0, 0}, 2, {false, false, false, false}},
    {"type1_small_len450", {450, 180, 57, 85, 1, 10, 440, 0, 0, 0}, 13, {true, true, true, true}},
    {"type2_size480_rq52", {523, 190, 57, 85, 2, 0, 480, 0, 1, 0}, 5, {false, false, false, false}},
    {"type3_len600_offset", {600, 200, 57, 85, 3, 25, 520, 0, 0, 0}, 19, {true, true, true, true}},
    {"type4_front_rear_boards", {523, 190, 57, 85, 4, 0, 480, 0, 0, 0}, 0, {true, true, false, false}},
};

class DriverSetups : public DriverFixture, public ::testing::WithParamInterface<ClothSetup> {};

TEST_P(DriverSetups, RecoversEveryCameraPoseFromNoiseFreePoints)
{
    const ClothSetup &su = GetParam();
    int calib[10];
    memcpy(calib, su.calib, sizeof calib);
    double s = zarnCalibScale(calib);
    float points[kImagePointCount];
    placeholders(points);
    synth::Camera cams[kCameraCount];
    for (int c = 0; c < kCameraCount; c++) {
        cams[c] = synth::scaled(synth::headUnitCamera(c, calib[0], lens[su.lensRow]), s);
        picture(calib, c, su.chessboards[c], cams[c], points);
    }
    for (int c = 0; c < kCameraCount; c++) {
        SCOPED_TRACE(c);
        CapturedLog::lines().clear();
        ASSERT_TRUE(zarnCalibrateExt(calib, points, c));
        double centreCm = cv::norm(synth::centre(omc[c], Tc[c]) - synth::centre(cams[c].rvec, cams[c].tvec)) * s;
        EXPECT_LT(centreCm, 1.0);
        EXPECT_LT(synth::rotationErrorDeg(omc[c], cams[c].rvec), 0.5);
        EXPECT_NEAR(m_intrinsic_matrixArray[c](0, 0), cams[c].K(0, 0), 0.5);
        EXPECT_NEAR(m_intrinsic_matrixArray[c](0, 2), cams[c].K(0, 2), 0.5);
        double rms = std::atof(CapturedLog::last("------MinRms:").c_str() + 13);
        EXPECT_LT(rms, 1e-3);
        EXPECT_EQ(CapturedLog::count("------fx,fy:"), 1);
        bool boardCloth = calib[4] == 1 || calib[4] == 3 || calib[4] == 4;
        EXPECT_EQ(CapturedLog::count("------calibrate,chessboardFlag:"), boardCloth ? 1 : 0);
        if (boardCloth) {
            EXPECT_EQ(CapturedLog::last("------calibrate,chessboardFlag:"),
                      su.chessboards[c] ? "------calibrate,chessboardFlag:1" : "------calibrate,chessboardFlag:0");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cloths, DriverSetups, ::testing::ValuesIn(kSetups),
                         [](const ::testing::TestParamInfo<ClothSetup> &i) { return std::string(i.param.name); });

// The RMS of the best solve is what pixel noise leaves after fitting ten
// parameters (four intrinsics, six pose) to 2N coordinates:
// E[rms^2] = sigma^2 (2N - 10) / N.
TEST_F(DriverTest, RmsFollowsPixelNoise)
{
    const double sigma = 0.5;
    const int trials = 16;
    std::mt19937 rng(7);
    for (int clothType : {0, 3}) {
        int calib[10] = {523, 190, 57, 85, clothType, 0, 440, 0, 0, 0};
        int n = clothType == 3 ? 12 : 8;
        double s = zarnCalibScale(calib);
        double sum = 0;
        for (int t = 0; t < trials; t++) {
            int camera = t % 4;
            float points[kImagePointCount];
            placeholders(points);
            synth::Camera cam = synth::scaled(synth::headUnitCamera(camera, calib[0], lens[t % 3 == 0 ? 2 : 5]), s);
            picture(calib, camera, clothType == 3, cam, points, sigma, &rng);
            CapturedLog::lines().clear();
            EXPECT_TRUE(zarnCalibrateExt(calib, points, camera));
            double rms = std::atof(CapturedLog::last("------MinRms:").c_str() + 13);
            sum += rms * rms;
        }
        double expected = sigma * sigma * (2.0 * n - 10) / n;
        EXPECT_NEAR(sum / trials, expected, 0.4 * expected) << "points " << n;
    }
}

TEST_F(DriverTest, UnknownClothTypeRefusesWithNothingChanged)
{
    const cv::Matx33d K(1, 2, 3, 4, 5, 6, 7, 8, 9);
    for (int c = 0; c < kCameraCount; c++) {
        m_intrinsic_matrixArray[c] = K;
        distortion_coeffsArray[c] = cv::Vec4d(1, 2, 3, 4);
        omc[c] = cv::Vec3d(5, 6, 7);
        Tc[c] = cv::Vec3d(8, 9, 10);
    }
    float points[kImagePointCount];
    placeholders(points);
    memcpy(points, ImagesPointsIni, sizeof ImagesPointsIni);
    for (int type : {5, -1, 9, 1000}) {
        int calib[10] = {523, 190, 57, 85, type, 0, 440, 0, 0, 0};
        for (int c = 0; c < kCameraCount; c++)
            EXPECT_FALSE(zarnCalibrateExt(calib, points, c)) << type;
    }
    EXPECT_TRUE(CapturedLog::lines().empty());
    for (int c = 0; c < kCameraCount; c++) {
        EXPECT_EQ(m_intrinsic_matrixArray[c], K);
        EXPECT_EQ(distortion_coeffsArray[c], cv::Vec4d(1, 2, 3, 4));
        EXPECT_EQ(omc[c], cv::Vec3d(5, 6, 7));
        EXPECT_EQ(Tc[c], cv::Vec3d(8, 9, 10));
    }
}

TEST_F(DriverTest, ScaleRules)
{
    int c523[10] = {523, 0, 0, 0, 0};
    int c600[10] = {600, 0, 0, 0, 3};
    int c600small[10] = {600, 0, 0, 0, 1};
    EXPECT_FLOAT_EQ(zarnCalibScale(c523), 523.0f / 468.0f);
    EXPECT_FLOAT_EQ(zarnCalibScale(c600), 600.0f / 520.0f);
    EXPECT_FLOAT_EQ(zarnCalibScale(c600small), 1.0f);
    vp->calibRefLength = 500.0f;
    EXPECT_FLOAT_EQ(zarnCalibScale(c600), 600.0f / 500.0f);
}

struct LayoutCase {
    int calib[10];
    int camera;
    bool chessboard;
    int count;
    float xy[kMaxViewPoints][2]; // cm before scaling
};

// h = 250 (length 500, so the scale of types other than 1 is 500 / 445).
const LayoutCase kLayouts[] = {
    // Large squares, front camera.
    {{500, 0, 0, 0, 0, 0, 440}, 0, false, 8,
     {{-210, 360}, {-110, 360}, {-210, 260}, {-110, 260}, {110, 360}, {210, 360}, {110, 260}, {210, 260}}},
    // Large squares, right camera; the chessboard is not part of cloth type 0.
    {{500, 0, 0, 0, 0, 0, 440}, 3, true, 8,
     {{210, 360}, {210, 260}, {110, 360}, {110, 260}, {210, -260}, {210, -360}, {110, -260}, {110, -360}}},
    // Small squares and the front chessboard (type 1).
    {{500, 0, 0, 0, 1, 0, 440}, 0, true, 12,
     {{-190, 340}, {-130, 340}, {-190, 280}, {-130, 280}, {130, 340}, {190, 340}, {130, 280}, {190, 280},
      {-50, 340}, {50, 340}, {-50, 280}, {50, 280}}},
    // Small squares, rear camera, rear chessboard.
    {{500, 0, 0, 0, 1, 0, 440}, 1, true, 12,
     {{190, -340}, {130, -340}, {190, -280}, {130, -280}, {-130, -340}, {-190, -340}, {-130, -280}, {-190, -280},
      {50, -340}, {-50, -340}, {50, -280}, {-50, -280}}},
    // Cloth size 480 on type 2 moves every square x 20 cm outward.
    {{500, 0, 0, 0, 2, 0, 480}, 2, false, 8,
     {{-230, -360}, {-230, -260}, {-130, -360}, {-130, -260}, {-230, 260}, {-230, 360}, {-130, 260}, {-130, 360}}},
    // Type 3, size 520 (40 cm): side chessboards move too, with the offset 30 toward the rear.
    {{500, 0, 0, 0, 3, 30, 520}, 2, true, 12,
     {{-250, -360}, {-250, -260}, {-150, -360}, {-150, -260}, {-250, 260}, {-250, 360}, {-150, 260}, {-150, 360},
      {-230, 90}, {-230, 190}, {-170, 90}, {-170, 190}}},
    {{500, 0, 0, 0, 4, 30, 520}, 3, true, 12,
     {{250, 360}, {250, 260}, {150, 360}, {150, 260}, {250, -260}, {250, -360}, {150, -260}, {150, -360},
      {230, 190}, {230, 90}, {170, 190}, {170, 90}}},
    // The front chessboard (x = +-50) does not move with the cloth size.
    {{500, 0, 0, 0, 3, 0, 480}, 0, true, 12,
     {{-230, 360}, {-130, 360}, {-230, 260}, {-130, 260}, {130, 360}, {230, 360}, {130, 260}, {230, 260},
      {-50, 340}, {50, 340}, {-50, 280}, {50, 280}}},
    // Cloth size is ignored by type 1.
    {{500, 0, 0, 0, 1, 0, 520}, 3, false, 8,
     {{190, 340}, {190, 280}, {130, 340}, {130, 280}, {190, -280}, {190, -340}, {130, -280}, {130, -340}}},
};

TEST_F(DriverTest, ClothLayouts)
{
    for (const LayoutCase &lc : kLayouts) {
        SCOPED_TRACE(testing::Message() << "type " << lc.calib[4] << " camera " << lc.camera);
        cv::Point3f g[kMaxViewPoints];
        ASSERT_EQ(zarnClothGroundPoints(lc.calib, lc.camera, lc.chessboard, g), lc.count);
        float s = zarnCalibScale(lc.calib);
        for (int i = 0; i < lc.count; i++) {
            EXPECT_FLOAT_EQ(g[i].x, lc.xy[i][0] / s) << i;
            EXPECT_FLOAT_EQ(g[i].y, lc.xy[i][1] / s) << i;
            EXPECT_EQ(g[i].z, 0.0f);
        }
    }
    cv::Point3f g[kMaxViewPoints];
    int bad[10] = {500, 0, 0, 0, 5};
    EXPECT_EQ(zarnClothGroundPoints(bad, 0, false, g), 0);
    int good[10] = {500, 0, 0, 0, 0};
    EXPECT_EQ(zarnClothGroundPoints(good, 4, false, g), 0);
}

// Every preset is a start the solver can use for the head unit's fisheye
// lenses: with the equidistant model, the distorted angle grows all the way
// to 90 degrees off the axis (a lens that folds back would have no unique
// solve), and the 90-degree circle lands between the picture's half height
// and its half diagonal, as it does for a lens that sees the ground up to
// the horizon in a 1280x720 picture. Rows are distinct (a repeated row is a
// wasted solve); only k1 and k2 are started, k3 and k4 are zero.
TEST_F(DriverTest, LensTableRows)
{
    const double halfDiagonal = std::hypot(640.0, 360.0);
    for (int i = 0; i < kLensPresetCount; i++) {
        SCOPED_TRACE(i);
        const LensPreset &p = lens[i];
        EXPECT_GE(p.fx, p.fy);
        EXPECT_GT(p.fy, 0.0f);
        EXPECT_EQ(p.k3, 0.0f);
        EXPECT_EQ(p.k4, 0.0f);
        auto thetaD = [&](double th) {
            double t2 = th * th;
            return th * (1 + p.k1 * t2 + p.k2 * t2 * t2);
        };
        double foldsAt = -1;
        for (double th = 0.01; th <= M_PI / 2 + 1e-9 && foldsAt < 0; th += 0.01)
            if (!(thetaD(th) > thetaD(th - 0.01)))
                foldsAt = th;
        EXPECT_LT(foldsAt, 0) << "folds back at " << foldsAt << " rad";
        const double rx = p.fx * thetaD(M_PI / 2), ry = p.fy * thetaD(M_PI / 2);
        EXPECT_GT(ry, 360.0);
        EXPECT_LT(rx, halfDiagonal);
        for (int j = 0; j < i; j++)
            EXPECT_NE(memcmp(&lens[j], &p, sizeof p), 0) << "same as row " << j;
    }
}

// Points the solver cannot use end in the driver's failure result, with no
// exception and no store of a non-finite solve.
TEST_F(DriverTest, DegeneratePointsFailWithoutStoringNonFiniteValues)
{
    int calib[10] = {523, 190, 57, 85, 0, 0, 440, 0, 0, 0};
    struct Case {
        const char *name;
        void (*fill)(float *);
    };
    const Case cases[] = {
        {"nan", [](float *p) { p[3] = NAN; }},
        {"inf", [](float *p) { p[0] = INFINITY; }},
        {"repeated", [](float *p) {
             for (int i = 0; i < 16; i += 2) {
                 p[i] = 400;
                 p[i + 1] = 300;
             }
         }},
        {"collinear", [](float *p) {
             for (int i = 0; i < 8; i++) {
                 p[2 * i] = 100.0f + 120.0f * i;
                 p[2 * i + 1] = 360;
             }
         }},
        {"zeros", [](float *p) { memset(p, 0, 16 * sizeof(float)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_intrinsic_matrixArray = {};
        distortion_coeffsArray = {};
        omc = {};
        Tc = {};
        float points[kImagePointCount];
        placeholders(points);
        memcpy(points, ImagesPointsIni, sizeof ImagesPointsIni);
        c.fill(points);
        CapturedLog::lines().clear();
        bool ok = true;
        EXPECT_NO_THROW(ok = zarnCalibrateExt(calib, points, 0));
        EXPECT_FALSE(ok);
        for (int i = 0; i < 9; i++)
            EXPECT_TRUE(std::isfinite(m_intrinsic_matrixArray[0].val[i]));
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(std::isfinite(omc[0][i]) && std::isfinite(Tc[0][i]));
        EXPECT_EQ(CapturedLog::count("------MinRms:"), 1);
    }
}

TEST_F(DriverTest, NoAcceptableSolveLogsTheStartErrorAndKeepsTheCamera)
{
    int calib[10] = {523, 190, 57, 85, 0, 0, 440, 0, 0, 0};
    float points[kImagePointCount];
    placeholders(points);
    memcpy(points, ImagesPointsIni, sizeof ImagesPointsIni);
    points[16] = NAN; // camera 1
    omc[1] = cv::Vec3d(1, 2, 3);
    EXPECT_FALSE(zarnCalibrateExt(calib, points, 1));
    EXPECT_EQ(CapturedLog::last("------MinRms:"), "------MinRms:100.000000");
    EXPECT_EQ(CapturedLog::count("------fx,fy:"), 0);
    EXPECT_EQ(omc[1], cv::Vec3d(1, 2, 3));
}

TEST_F(DriverTest, DefaultPointsCalibrateEveryCamera)
{
    int calib[10] = {523, 190, 57, 85, 0, 0, 0, 0, 0, 0};
    float points[kImagePointCount];
    placeholders(points);
    memcpy(points, ImagesPointsIni, sizeof ImagesPointsIni);
    for (int c = 0; c < kCameraCount; c++) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(zarnCalibrateExt(calib, points, c));
        const cv::Matx33d &K = m_intrinsic_matrixArray[c];
        EXPECT_GE(K(0, 0), K(1, 1));
        EXPECT_LT(K(0, 0) / K(1, 1), 2.0);
        EXPECT_EQ(K(2, 2), 1.0);
        // Every ground point is in front of the camera.
        cv::Point3f g[kMaxViewPoints];
        int n = zarnClothGroundPoints(calib, c, false, g);
        synth::Camera cam{K, distortion_coeffsArray[c], omc[c], Tc[c]};
        EXPECT_GT(synth::minDepth(std::vector<cv::Point3f>(g, g + n), cam), 0);
    }
}

} // namespace
