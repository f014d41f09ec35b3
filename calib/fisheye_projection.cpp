#include "calib/fisheye_projection.h"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "calib/camera_params.h"
#include "surround/view_param.h"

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

void project(double x, double y, double z, int camera, double *u, double *v)
{
    std::vector<cv::Point3f> world{cv::Point3f((float)x, (float)y, (float)z)};
    std::vector<cv::Point2f> image;
    cv::fisheye::projectPoints(world, image, cv::Mat(f_omc[camera]), cv::Mat(f_Tc[camera]),
                               cv::Mat(f_intrinsic_matrixArray[camera]), cv::Mat(f_distortion_coeffsArray[camera]), 0);
    *u = image[0].x;
    *v = image[0].y;
}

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

} // namespace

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
    // The loops end only when the column comes back inside 280..1000; a
    // degenerate parameter set never does, so the steps are bounded.
    int steps = 0;
    if (camera == 3) {
        if (y > kSideFarY && *u > kSideInnerRight) {
            while (!(*u <= kSideInnerRight) && steps++ < kSideRuleMaxSteps) {
                x += 1;
                project(x, y, z, camera, u, v);
            }
        } else if (y < -kSideFarY) {
            while (*u < kSideInnerLeft && steps++ < kSideRuleMaxSteps) {
                x += 1;
                project(x, y, z, camera, u, v);
            }
        }
    } else if (camera == 2) {
        if (y > kSideFarY && *u < kSideInnerLeft) {
            while (!(*u >= kSideInnerLeft) && steps++ < kSideRuleMaxSteps) {
                x -= 1;
                project(x, y, z, camera, u, v);
            }
        } else if (y < -kSideFarY) {
            while (*u > kSideInnerRight && steps++ < kSideRuleMaxSteps) {
                x -= 1;
                project(x, y, z, camera, u, v);
            }
        }
    }
    if (xOut)
        *xOut = x;
    if (yOut)
        *yOut = y;
    if (steps > kSideRuleMaxSteps || std::isnan(*u) || std::isnan(*v)) {
        // Gave up: pin the texture coordinate inside the picture.
        if (!(*u >= 0 && *u <= kMaxU))
            *u = 0;
        if (!(*v >= 0 && *v <= kMaxV))
            *v = 0;
        clampTo(u, v, 0, kMaxV);
        return -1;
    }
    return clampTo(u, v, 0, kMaxV);
}
