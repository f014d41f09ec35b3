// Fisheye calibration: intrinsics and the pose of every view from known
// point pairs, by damped Gauss-Newton on the reprojection error of all views.
// Differs from OpenCV's fisheye::calibrate on purpose: held distortion
// coefficients keep the caller's values, the iteration cap applies to every
// criteria type, fy never ends above fx, and a non-finite pose is let through.
#pragma once

#include <opencv2/core.hpp>

#include "calib/fisheye_pose.h"

enum ZarnCalibFlags {
    CALIB_USE_INTRINSIC_GUESS = 0x1,
    CALIB_REFRESH_POSES = 0x2,
    CALIB_TEST_CONDITION = 0x4,
    CALIB_HOLD_SKEW = 0x8,
    CALIB_HOLD_K1 = 0x10,
    CALIB_HOLD_K2 = 0x20,
    CALIB_HOLD_K3 = 0x40,
    CALIB_HOLD_K4 = 0x80,
    CALIB_HOLD_CX = 0x200,
    CALIB_HOLD_CY = 0x400,
    CALIB_HOLD_FX = 0x800,
    CALIB_HOLD_FY = 0x1000,
};

// Returns the RMS reprojection error in pixels. K (3x3) and D (4) are read
// with CALIB_USE_INTRINSIC_GUESS and written with the result; rvecs and
// tvecs receive one vector per view. Outputs are written only when the call
// raised nothing.
double zarnFisheyeCalibrate(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                            const cv::Size &imageSize, cv::InputOutputArray K, cv::InputOutputArray D,
                            cv::OutputArrayOfArrays rvecs, cv::OutputArrayOfArrays tvecs, int flags,
                            cv::TermCriteria criteria);

// The reduced normal equations of all views: inverse normal matrix Q and gradient g.
void zarnBuildNormalEquations(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                              const FisheyeIntrinsics &param, cv::InputArray omc, cv::InputArray Tc, int check_cond,
                              double thresh_cond, cv::Mat &JJ2_inv, cv::Mat &ex3);

// Keeps the columns, then the rows, whose mask entry is non-zero.
void extractSubMatrix(const cv::Mat &src, cv::Mat &dst, const std::vector<int> &cols, const std::vector<int> &rows);

double zarnReprojectionRms(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                           const FisheyeIntrinsics &params, cv::InputArray omc, cv::InputArray Tc, int check_cond,
                           double thresh_cond);
