// Synthetic fisheye cameras placed like the head unit's four cameras, and the
// image points they see of the calibration cloth.
#pragma once

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "calib/calib_driver.h"

namespace synth {

struct Camera {
    cv::Matx33d K;
    cv::Vec4d D;
    cv::Vec3d rvec, tvec; // world (cm) to camera
};

// Where each camera sits (cm, relative to the car's front or rear end for
// y of cameras 0 and 1), where it looks (yaw 0 forward, 90 to the right)
// and how far it is pitched down.
struct Mount {
    double x, yFromEnd, z, yawDeg, pitchDeg;
};
inline const Mount kMounts[4] = {
    {0, 5, 55, 0, 40},      // front, in the grille
    {0, 5, 80, 180, 45},    // rear, above the plate
    {-100, 0, 100, -90, 55}, // left mirror (y is absolute)
    {100, 0, 100, 90, 55},  // right mirror
};

// Camera `camera` of a car of length `lengthCm` with the lens of preset `p`
// and principal point (cx, cy); a small extra turn makes the pose generic.
inline Camera headUnitCamera(int camera, double lengthCm, const LensPreset &p, double cx = 645.0, double cy = 355.0)
{
    const Mount &m = kMounts[camera];
    double h = lengthCm / 2;
    double y = camera == 0 ? h + m.yFromEnd : camera == 1 ? -h - m.yFromEnd : m.yFromEnd;
    cv::Vec3d C(m.x, y, m.z);
    double yaw = (m.yawDeg + 2.0) * CV_PI / 180, pitch = m.pitchDeg * CV_PI / 180;
    cv::Vec3d f(std::sin(yaw) * std::cos(pitch), std::cos(yaw) * std::cos(pitch), -std::sin(pitch));
    cv::Vec3d r(std::cos(yaw), -std::sin(yaw), 0.03);
    r = cv::normalize(r - f * f.dot(r));
    cv::Vec3d d = f.cross(r);
    cv::Matx33d R(r[0], r[1], r[2], d[0], d[1], d[2], f[0], f[1], f[2]);
    Camera c;
    c.K = cv::Matx33d(p.fx, 0, cx, 0, p.fy, cy, 0, 0, 1);
    c.D = cv::Vec4d(p.k1, p.k2, p.k3, p.k4);
    cv::Rodrigues(R, c.rvec);
    c.tvec = -(R * C);
    return c;
}

// The same camera in the scaled world of the calibration (units cm / s).
inline Camera scaled(Camera c, double s)
{
    c.tvec /= s;
    return c;
}

inline std::vector<cv::Point2f> project(const std::vector<cv::Point3f> &world, const Camera &c)
{
    std::vector<cv::Point2f> px;
    cv::fisheye::projectPoints(world, px, c.rvec, c.tvec, c.K, c.D);
    return px;
}

// Depth of every point in front of the camera, for checking a set-up.
inline double minDepth(const std::vector<cv::Point3f> &world, const Camera &c)
{
    cv::Matx33d R;
    cv::Rodrigues(c.rvec, R);
    double z = 1e300;
    for (const cv::Point3f &p : world)
        z = std::min(z, (R * cv::Vec3d(p.x, p.y, p.z) + c.tvec)[2]);
    return z;
}

inline void addNoise(std::vector<cv::Point2f> &px, double sigma, std::mt19937 &rng)
{
    std::normal_distribution<double> n(0.0, sigma);
    for (cv::Point2f &p : px) {
        p.x += (float)n(rng);
        p.y += (float)n(rng);
    }
}

// Angle in degrees between two rotations given as rotation vectors.
inline double rotationErrorDeg(const cv::Vec3d &a, const cv::Vec3d &b)
{
    cv::Matx33d Ra, Rb;
    cv::Rodrigues(a, Ra);
    cv::Rodrigues(b, Rb);
    cv::Vec3d e;
    cv::Rodrigues(cv::Matx33d(Ra.t() * Rb), e);
    return cv::norm(e) * 180 / CV_PI;
}

// Camera centre (world units) of a pose.
inline cv::Vec3d centre(const cv::Vec3d &rvec, const cv::Vec3d &tvec)
{
    cv::Matx33d R;
    cv::Rodrigues(rvec, R);
    return -(R.t() * tvec);
}

} // namespace synth
