#include "calib/camera_params.h"
#include "calib/fisheye_projection.h"
#include "platform/android_log.h"
#include "surround/view_param.h"
#include "zarn_cameras.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

// Closed-form equidistant fisheye projection, written out here on its own.
void referenceProject(const cv::Matx33d &R, const cv::Vec3d &t, const cv::Matx33d &K, const cv::Vec4d &D,
                      const cv::Vec3d &X, double &u, double &v)
{
    cv::Vec3d c = R * X + t;
    double a = c[0] / c[2], b = c[1] / c[2];
    double r = std::sqrt(a * a + b * b);
    double th = std::atan(r);
    double th2 = th * th;
    double thd = th * (1 + D[0] * th2 + D[1] * th2 * th2 + D[2] * th2 * th2 * th2 + D[3] * th2 * th2 * th2 * th2);
    double s = r > 1e-12 ? thd / r : 1.0;
    u = K(0, 0) * s * a + K(0, 2);
    v = K(1, 1) * s * b + K(1, 2);
}


void placeHeadUnitCameras()
{
    placeCamera(0, {0, 250, 70}, {0, 1, -0.8}, {1, 0, 0});
    placeCamera(1, {0, -260, 90}, {0, -1, -0.9}, {-1, 0, 0});
    placeCamera(2, {-95, 80, 100}, {-1, 0, -1.2}, {0, -1, 0});
    placeCamera(3, {95, 80, 100}, {1, 0, -1.2}, {0, 1, 0});
}

// A camera whose optical axis is the world z axis, so that the point (0, 0, 1)
// lands exactly on (cx, cy).
void placeAxisCamera(int cam, double cx, double cy)
{
    f_omc[cam] = cv::Vec3d(0, 0, 0);
    f_Tc[cam] = cv::Vec3d(0, 0, 0);
    f_intrinsic_matrixArray[cam] = cv::Matx33d(400, 0, cx, 0, 400, cy, 0, 0, 1);
    f_distortion_coeffsArray[cam] = cv::Vec4d(0, 0, 0, 0);
}

class Projection : public ::testing::Test {
protected:
    void SetUp() override
    {
        vp = std::make_unique<ViewParam>();
        vp->vehicleLength = 480;
        pViewParam = vp.get();
        placeHeadUnitCameras();
        zarnSideRuleNewBuild();
    }
    void TearDown() override
    {
        pViewParam = nullptr;
        zarnSetPointProjector(nullptr);
        plat_log_set_hook(nullptr);
    }
    std::unique_ptr<ViewParam> vp;
};

TEST_F(Projection, AgreesWithClosedFormOverGroundGrid)
{
    int inside = 0;
    for (int cam = 0; cam < 4; cam++) {
        cv::Matx33d R;
        cv::Rodrigues(f_omc[cam], R);
        for (double gx = -400; gx <= 400; gx += 40) {
            for (double gy = -500; gy <= 500; gy += 50) {
                cv::Vec3d X(gx, gy, 0);
                cv::Vec3d c = R * X + f_Tc[cam];
                if (c[2] <= 1)
                    continue; // behind the camera
                double ru, rv;
                referenceProject(R, f_Tc[cam], f_intrinsic_matrixArray[cam], f_distortion_coeffsArray[cam], X, ru, rv);
                double u, v;
                int r = zarnProjectPoint2(gx, gy, 0, &u, &v, cam);
                if (ru >= 0 && ru <= 1279 && rv >= 0 && rv <= 719) {
                    EXPECT_EQ(r, 0);
                    EXPECT_NEAR(u, ru, 1e-3) << cam << " " << gx << " " << gy;
                    EXPECT_NEAR(v, rv, 1e-3) << cam << " " << gx << " " << gy;
                    inside++;
                } else {
                    EXPECT_EQ(r, -1);
                }
            }
        }
    }
    EXPECT_GT(inside, 200);
}

struct ClampCase {
    double cx, cy;
    int r1;
    double u1, v1; // zarnProjectPoint and _track
    int r2;
    double u2, v2; // zarnProjectPoint2 and 3
};

TEST_F(Projection, ClampWindows)
{
    const ClampCase cases[] = {
        {1300, 400, -1, 1279, 400, -1, 1279, 400},
        {500, 1, -1, 500, 3, 0, 500, 1},
        {1279, 717, 0, 1279, 717, 0, 1279, 717},
        {-5, 719.5, -1, 0, 717, -1, 0, 719},
        {640, 718, -1, 640, 717, 0, 640, 718},
    };
    for (const ClampCase &c : cases) {
        for (int cam : {1, 0}) {
            placeAxisCamera(cam, c.cx, c.cy);
            double u, v, xo = -1, yo = -1;
            EXPECT_EQ(zarnProjectPoint(0, 0, 1, &u, &v, cam), c.r1);
            EXPECT_DOUBLE_EQ(u, c.u1);
            EXPECT_DOUBLE_EQ(v, c.v1);
            EXPECT_EQ(zarnProjectPoint2(0, 0, 1, &u, &v, cam), c.r2);
            EXPECT_DOUBLE_EQ(u, c.u2);
            EXPECT_DOUBLE_EQ(v, c.v2);
            EXPECT_EQ(zarnProjectPoint3(0, 0, 1, &u, &v, cam, &xo, &yo), c.r2);
            EXPECT_DOUBLE_EQ(u, c.u2);
            EXPECT_DOUBLE_EQ(v, c.v2);
            EXPECT_EQ(xo, 0);
            EXPECT_EQ(yo, 0);
        }
    }
}

TEST_F(Projection, TrackRuleOnlyOnFrontCamera)
{
    for (int cam = 1; cam < 4; cam++) {
        for (double gx = -300; gx <= 300; gx += 75) {
            for (double gy = -400; gy <= 400; gy += 100) {
                double u1, v1, u2, v2;
                int r1 = zarnProjectPoint(gx, gy, 0, &u1, &v1, cam);
                int r2 = zarnProjectPoint_track(gx, gy, 0, &u2, &v2, cam);
                EXPECT_EQ(r1, r2);
                EXPECT_EQ(u1, u2);
                EXPECT_EQ(v1, v2);
            }
        }
    }
}

// Where a point of the front camera's grid should stop, worked out with the
// closed-form model: a right point in the upper-left quarter (a left point in
// the upper-right one) walks forward 1 cm at a time until it leaves that
// quarter or reaches `limit`. The product's answer for each grid point is
// checked against it; `moved` counts the points that end more than a pixel
// from where they started.
struct FrontGrid {
    double x0, x1, dx, y0, dy, z;
};
void checkFrontRule(const FrontGrid &g, double limit, int &checked, int &moved)
{
    const cv::Matx33d K = f_intrinsic_matrixArray[0];
    const cv::Vec4d D = f_distortion_coeffsArray[0];
    cv::Matx33d R;
    cv::Rodrigues(f_omc[0], R);
    auto ref = [&](double x, double y, double &u, double &v) {
        referenceProject(R, f_Tc[0], K, D, cv::Vec3d(x, y, g.z), u, v);
    };
    auto wrongQuarter = [](double x, double u, double v) { return v < 360 && (x > 0 ? u < 640 : u > 640); };
    // The product projects in single precision: a step that lands this close
    // to a quarter's edge may fall either way, so such points are not judged.
    constexpr double kEdge = 0.01;
    auto nearEdge = [&](double u, double v) { return std::fabs(u - 640) < kEdge || std::fabs(v - 360) < kEdge; };

    for (double gx = g.x0; gx <= g.x1; gx += g.dx) {
        if (gx == 0)
            continue;
        for (double gy = g.y0; gy < limit; gy += g.dy) {
            double u, v;
            ref(gx, gy, u, v);
            const double su = u, sv = v;
            bool ambiguous = nearEdge(u, v);
            double y = gy;
            while (y < limit && wrongQuarter(gx, u, v)) {
                y += 1;
                ref(gx, y, u, v);
                ambiguous |= nearEdge(u, v);
            }
            if (ambiguous)
                continue;
            if (std::hypot(u - su, v - sv) > 1)
                moved++;
            const double eu = std::clamp(u, 0.0, 1279.0), ev = std::clamp(v, 3.0, 717.0);
            const int er = (eu == u && ev == v) ? 0 : -1;
            double tu, tv;
            int r = zarnProjectPoint_track(gx, gy, g.z, &tu, &tv, 0);
            EXPECT_EQ(r, er) << gx << " " << gy << " stops at " << y;
            EXPECT_NEAR(tu, eu, 1e-2) << gx << " " << gy << " stops at " << y;
            EXPECT_NEAR(tv, ev, 1e-2) << gx << " " << gy << " stops at " << y;
            checked++;
        }
    }
}

TEST_F(Projection, FrontRuleMovesWrongQuarterPointsForward)
{
    const double limit = vp->vehicleLength * 0.5 + 30;
    // The front camera as fitted, over the ground. The grid's odd steps in y
    // start the walks on both parities, so a stop one step off shows.
    int checked = 0, moved = 0;
    checkFrontRule({-400, 400, 20, -500, 37, 0}, limit, checked, moved);
    EXPECT_GT(moved, 500);
    EXPECT_GT(checked, 700);
    // Cameras looking along z with the centre off the middle column: points
    // of a plane ahead walk down the picture and leave the quarter first.
    for (double cx : {500.0, 685.0}) {
        placeAxisCamera(0, cx, 300);
        checked = 0;
        moved = 0;
        checkFrontRule({-40, 40, 2, -150, 7, 100}, limit, checked, moved);
        EXPECT_GT(checked, 500) << cx;
        EXPECT_GT(moved, 100) << cx;
    }
}

// The front rule on an axis camera, with the stops worked out independently
// (Python, closed form): a right point walks forward until it leaves the upper
// half, a left point until it crosses to its own side, and a point that never
// does stops at the limit (vehicle length / 2 + 30 = 270).
TEST_F(Projection, FrontRuleStopsWhereItShould)
{
    struct Case {
        double cx, cy, x, y, stopY;
    };
    const Case cases[] = {
        {500, 300, 1, -100, 16},      // v reaches 360
        {685, 300, -12, -100, -44},   // u comes down to 640
        {500, -2000, 1, 0.5, 270.5},  // the limit
        {500, 300, -1, -100, -100},   // left point in the upper-left quarter: not moved
        {685, 300, 12, -100, -100},   // right point in the upper-right quarter: not moved
    };
    for (const Case &c : cases) {
        placeAxisCamera(0, c.cx, c.cy);
        double u, v, eu, ev;
        int r = zarnProjectPoint_track(c.x, c.y, 100, &u, &v, 0);
        int er = zarnProjectPoint(c.x, c.stopY, 100, &eu, &ev, 0);
        EXPECT_EQ(r, er) << c.stopY;
        EXPECT_EQ(u, eu) << c.stopY;
        EXPECT_EQ(v, ev) << c.stopY;
    }
}

// The side rule on axis cameras (a negative focal length turns the picture
// so that a step in x moves the column the way the rule expects), with the
// stops worked out independently (Python, closed form).
TEST_F(Projection, SideRuleStopsInsideTheInnerColumns)
{
    struct Case {
        int cam;
        double fx, cx, y, stopX;
    };
    const Case cases[] = {
        {3, -400, 1100, 300, 61},   // ahead, beyond column 1000: x grows until u <= 1000
        {3, 400, 200, -300, 49},    // behind, before column 280: x grows while u < 280
        {2, -400, 200, 300, -49},   // ahead, before column 280: x shrinks until u >= 280
        {2, 400, 1100, -300, -61},  // behind, beyond column 1000: x shrinks while u > 1000
        {3, 400, 200, 300, 0},      // ahead but not beyond 1000: the behind rule is not tried
        {2, 400, 1100, 300, 0},     // ahead but not before 280: nothing
        {3, -400, 1100, 150, 0},    // not far enough ahead
    };
    for (const Case &c : cases) {
        placeAxisCamera(c.cam, c.cx, 360);
        f_intrinsic_matrixArray[c.cam](0, 0) = c.fx;
        double u, v, xo = 1e9, yo = 1e9, eu, ev;
        int r = zarnProjectPoint3(0, c.y, 100, &u, &v, c.cam, &xo, &yo);
        int er = zarnProjectPoint2(c.stopX, c.y, 100, &eu, &ev, c.cam);
        EXPECT_EQ(xo, c.stopX) << c.cam << "," << c.y;
        EXPECT_EQ(yo, c.y);
        EXPECT_EQ(r, er);
        EXPECT_EQ(u, eu);
        EXPECT_EQ(v, ev);
    }
}

TEST_F(Projection, SideRuleIsBoundedOnDegenerateParameters)
{
    for (int cam : {2, 3}) {
        f_intrinsic_matrixArray[cam] = cv::Matx33d(std::numeric_limits<double>::quiet_NaN(), 0, 640, 0, 330, 360, 0, 0, 1);
        double u, v, xo, yo;
        EXPECT_EQ(zarnProjectPoint3(0, 300, 0, &u, &v, cam, &xo, &yo), -1);
        EXPECT_GE(u, 0);
        EXPECT_LE(u, 1279);
        EXPECT_EQ(yo, 300);
        EXPECT_EQ(zarnProjectPoint3(0, -300, 0, &u, &v, cam, &xo, &yo), -1);
    }
}

TEST_F(Projection, SideRulePushesOutwardIntoInnerColumns)
{
    // Right camera: a point well ahead lands near the outer edge; the rule
    // walks it to larger x until the column is at most 1000.
    for (double gy : {250.0, 350.0}) {
        double u, v;
        zarnProjectPoint2(120, gy, 0, &u, &v, 3);
        double u3, v3, xo, yo;
        zarnProjectPoint3(120, gy, 0, &u3, &v3, 3, &xo, &yo);
        EXPECT_EQ(yo, gy);
        if (u > 1000) {
            EXPECT_GT(xo, 120);
            EXPECT_LE(u3, 1000);
        } else {
            EXPECT_EQ(xo, 120);
        }
    }
}

// Projections seen through the seam, and the side rule's log lines.
int gProjections = 0;
int gSideLogs = 0;
double gInsideFromX = 0; // the scripted camera's column comes inside from this x on

void countingFisheye(double x, double y, double z, int camera, double *u, double *v)
{
    gProjections++;
    zarnFisheyeProject(x, y, z, camera, u, v);
}

// A right camera whose column stays beyond 1000 (and row above the picture)
// until x reaches gInsideFromX.
void scriptedRight(double x, double, double, int, double *u, double *v)
{
    gProjections++;
    *u = x >= gInsideFromX ? 900 : 1100;
    *v = -5;
}

void countSideLogs(int, const char *, const char *text)
{
    gSideLogs += std::string(text).find("------side camera ") == 0;
}

TEST_F(Projection, SideRuleOnDegenerateCamerasStopsAtItsBoundOncePerBuild)
{
    // Valid camera matrices, zero poses and distortion: the outer points of
    // the side pictures never come back inside 280..1000.
    for (int cam : {2, 3}) {
        f_intrinsic_matrixArray[cam] = cv::Matx33d(330, 0, 640, 0, 330, 360, 0, 0, 1);
        f_distortion_coeffsArray[cam] = cv::Vec4d(0, 0, 0, 0);
        f_omc[cam] = f_Tc[cam] = cv::Vec3d(0, 0, 0);
    }
    zarnSetPointProjector(countingFisheye);
    plat_log_set_hook(countSideLogs);
    for (int cam : {2, 3}) {
        SCOPED_TRACE(cam);
        const double x = cam == 3 ? 1000 : -1000, step = cam == 3 ? 1 : -1, y = 600;
        gSideLogs = 0;
        for (int build = 0; build < 2; build++) {
            zarnSideRuleNewBuild();
            double u, v, xo, yo, eu, ev;
            gProjections = 0;
            int r = zarnProjectPoint3(x, y, 0, &u, &v, cam, &xo, &yo);
            EXPECT_EQ(gProjections, kSideRuleMaxSteps + 1);
            EXPECT_EQ(xo, x + step * kSideRuleMaxSteps);
            EXPECT_EQ(yo, y);
            // The last projection stands, clamped as the rule's own.
            EXPECT_EQ(r, zarnProjectPoint2(xo, y, 0, &eu, &ev, cam));
            EXPECT_EQ(u, eu);
            EXPECT_EQ(v, ev);
            EXPECT_TRUE(cam == 3 ? u > 1000 : u < 280) << u;
            // The rest of the build projects its points where they are.
            gProjections = 0;
            r = zarnProjectPoint3(x + step, y, 0, &u, &v, cam, &xo, &yo);
            EXPECT_EQ(gProjections, 1);
            EXPECT_EQ(xo, x + step);
            EXPECT_EQ(r, zarnProjectPoint2(x + step, y, 0, &eu, &ev, cam));
            EXPECT_EQ(u, eu);
            EXPECT_EQ(v, ev);
            EXPECT_EQ(gSideLogs, build + 1);
        }
    }
}

TEST_F(Projection, SideRuleBoundIsExact)
{
    struct Case {
        double insideFrom; // x from which the column is inside
        double stopX;
        double u;
        int nextProjections; // of a second point of the same build
        int logs;
    };
    const Case cases[] = {
        {kSideRuleMaxSteps, kSideRuleMaxSteps, 900, kSideRuleMaxSteps + 1, 0}, // inside on the last step
        {kSideRuleMaxSteps + 1, kSideRuleMaxSteps, 1100, 1, 1},                // one step short
    };
    zarnSetPointProjector(scriptedRight);
    plat_log_set_hook(countSideLogs);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.insideFrom);
        zarnSideRuleNewBuild();
        gInsideFromX = c.insideFrom;
        gSideLogs = 0;
        gProjections = 0;
        double u, v, xo, yo;
        EXPECT_EQ(zarnProjectPoint3(0, 300, 0, &u, &v, 3, &xo, &yo), -1);
        EXPECT_EQ(gProjections, kSideRuleMaxSteps + 1);
        EXPECT_EQ(xo, c.stopX);
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(v, 0); // the row above the picture, clamped
        gProjections = 0;
        zarnProjectPoint3(0, 300, 0, &u, &v, 3, &xo, &yo);
        EXPECT_EQ(gProjections, c.nextProjections);
        EXPECT_EQ(gSideLogs, c.logs);
    }
}

} // namespace
