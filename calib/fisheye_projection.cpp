#include "calib/fisheye_projection.h"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "calib/camera_params.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

namespace {

constexpr double kMaxU = 1279.0;
constexpr double kMaxV = 719.0;
constexpr double kInnerMinV = 3.0;
constexpr double kInnerMaxV = 717.0;
constexpr double kSideInnerLeft = 280.0;
constexpr double kSideInnerRight = 1000.0;
constexpr double kSideFarY = 200.0;
constexpr double kFrontMidU = 640.0;
constexpr double kFrontMidV = 360.0;

// libzarn runs on the GL thread alone, so these are plain.
ZarnPointProjector s_projector = zarnFisheyeProject;
// Set when a point of the current mesh build walked the whole bound.
bool s_sideRuleSpent = false;

void project(double x, double y, double z, int camera, double *u, double *v) { s_projector(x, y, z, camera, u, v); }

int clampTo(double *u, double *v, double minV, double maxV)
{
    int r = 0;
    if (*u > kMaxU) {
        *u = kMaxU;
        r = -1;
    } else if (*u < 0) {
        *u = 0;
        r = -1;
    }
    if (*v > maxV) {
        *v = maxV;
        r = -1;
    } else if (*v < minV) {
        *v = minV;
        r = -1;
    }
    return r;
}

bool validCamera(int camera) { return camera >= 0 && camera < kCameraCount; }

// One walk of the side-camera rule: 1 cm steps of x by `dx` while the
// projected column is `outside`. False when the bound ended it, the last
// projection standing.
template <class Outside>
bool walk(double &x, double y, double z, int camera, double dx, double *u, double *v, Outside outside)
{
    for (int steps = 0; outside(*u); steps++) {
        if (steps == kSideRuleMaxSteps)
            return false;
        x += dx;
        project(x, y, z, camera, u, v);
    }
    return true;
}

} // namespace

void zarnFisheyeProject(double x, double y, double z, int camera, double *u, double *v)
{
    std::vector<cv::Point3f> world{cv::Point3f((float)x, (float)y, (float)z)};
    std::vector<cv::Point2f> image;
    cv::fisheye::projectPoints(world, image, cv::Mat(f_omc[camera]), cv::Mat(f_Tc[camera]),
                               cv::Mat(f_intrinsic_matrixArray[camera]), cv::Mat(f_distortion_coeffsArray[camera]), 0);
    *u = image[0].x;
    *v = image[0].y;
}

void zarnSetPointProjector(ZarnPointProjector projector) { s_projector = projector ? projector : zarnFisheyeProject; }

void zarnSideRuleNewBuild() { s_sideRuleSpent = false; }

int zarnProjectPoint(double x, double y, double z, double *u, double *v, int camera)
{
    if (!validCamera(camera))
        return -1;
    project(x, y, z, camera, u, v);
    return clampTo(u, v, kInnerMinV, kInnerMaxV);
}

int zarnProjectPoint2(double x, double y, double z, double *u, double *v, int camera)
{
    if (!validCamera(camera))
        return -1;
    project(x, y, z, camera, u, v);
    return clampTo(u, v, 0, kMaxV);
}

int zarnProjectPoint_track(double x, double y, double z, double *u, double *v, int camera)
{
    if (!validCamera(camera))
        return -1;
    project(x, y, z, camera, u, v);
    if (camera == 0) {
        double limit = (pViewParam ? pViewParam->vehicleLength : 0) * 0.5 + 30;
        if (x > 0 && y < limit && *v < kFrontMidV && *u < kFrontMidU) {
            while (!(y >= limit || *u >= kFrontMidU || *v >= kFrontMidV)) {
                y += 1;
                project(x, y, z, camera, u, v);
            }
        } else if (x < 0 && y < limit && *v < kFrontMidV && *u > kFrontMidU) {
            while (!(y >= limit || *u <= kFrontMidU || *v >= kFrontMidV)) {
                y += 1;
                project(x, y, z, camera, u, v);
            }
        }
    }
    return clampTo(u, v, kInnerMinV, kInnerMaxV);
}

int zarnProjectPoint3(double x, double y, double z, double *u, double *v, int camera, double *xOut, double *yOut)
{
    if (!validCamera(camera))
        return -1;
    project(x, y, z, camera, u, v);
    // The walks end only when the column comes back inside 280..1000, which
    // a degenerate parameter set never does: hence the bound, and no walk at
    // all once one point of the build has spent it.
    bool ended = true;
    if (!s_sideRuleSpent && camera == 3) {
        if (y > kSideFarY && *u > kSideInnerRight)
            ended = walk(x, y, z, camera, 1, u, v, [](double c) { return !(c <= kSideInnerRight); });
        else if (y < -kSideFarY)
            ended = walk(x, y, z, camera, 1, u, v, [](double c) { return c < kSideInnerLeft; });
    } else if (!s_sideRuleSpent && camera == 2) {
        if (y > kSideFarY && *u < kSideInnerLeft)
            ended = walk(x, y, z, camera, -1, u, v, [](double c) { return !(c >= kSideInnerLeft); });
        else if (y < -kSideFarY)
            ended = walk(x, y, z, camera, -1, u, v, [](double c) { return c > kSideInnerRight; });
    }
    if (!ended) {
        s_sideRuleSpent = true;
        ZLOGI("------side camera %d: column outside %d..%d after %d steps, no more steps in this build", camera,
              (int)kSideInnerLeft, (int)kSideInnerRight, kSideRuleMaxSteps);
    }
    if (xOut)
        *xOut = x;
    if (yOut)
        *yOut = y;
    // NaN passes both bounds of a clamp; it is pinned inside the picture.
    if (std::isnan(*u) || std::isnan(*v)) {
        if (std::isnan(*u))
            *u = 0;
        if (std::isnan(*v))
            *v = 0;
        return -1;
    }
    return clampTo(u, v, 0, kMaxV);
}
