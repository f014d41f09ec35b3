// Active camera parameters of a camera placed in the world, for tests.
#pragma once

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "calib/camera_params.h"

// A camera at `pos` (cm, ground z = 0) looking along `dir`, image x to
// `right`, with a mild fisheye lens of the given focal length.
inline void placeCamera(int cam, cv::Vec3d pos, cv::Vec3d dir, cv::Vec3d right, double focal = 330)
{
    cv::Vec3d z = cv::normalize(dir);
    cv::Vec3d x = cv::normalize(right - z * right.dot(z));
    cv::Vec3d y = z.cross(x);
    cv::Matx33d R(x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]);
    cv::Vec3d rv;
    cv::Rodrigues(R, rv);
    f_omc[cam] = rv;
    f_Tc[cam] = -(R * pos);
    f_intrinsic_matrixArray[cam] = cv::Matx33d(focal, 0, 640, 0, focal, 360, 0, 0, 1);
    f_distortion_coeffsArray[cam] = cv::Vec4d(0.05, -0.01, 0.002, -0.0003);
}
