// The per-camera fisheye calibration (cameras 0 front, 1 rear, 2 left,
// 3 right) and its file params.bin.
//
// Two sets are kept: the working set, written camera by camera by the
// calibration driver, and the active set, read by every projection. The active
// set changes only when a file is loaded or the working set is saved, so a
// calibration that fails half-way leaves the pictures on the previous one.
//
// params.bin, 648 bytes little-endian, no header:
//   0   4 x 9 doubles  intrinsic matrices, row-major (fx 0 cx / 0 fy cy / 0 0 1)
//   288 4 x 4 doubles  distortion k1..k4
//   416 4 x 3 doubles  rotation vectors (world to camera)
//   512 4 x 3 doubles  translation vectors
//   608 10 int32       CalibParams
#pragma once

#include <array>
#include <opencv2/core.hpp>

#include "calib/calib_types.h"

constexpr int kCameraCount = 4;
constexpr size_t kParamsFileSize = 648;

// Working set.
extern std::array<cv::Matx33d, kCameraCount> m_intrinsic_matrixArray;
extern std::array<cv::Vec4d, kCameraCount> distortion_coeffsArray;
extern std::array<cv::Vec3d, kCameraCount> omc;
extern std::array<cv::Vec3d, kCameraCount> Tc;

// Active set.
extern std::array<cv::Matx33d, kCameraCount> f_intrinsic_matrixArray;
extern std::array<cv::Vec4d, kCameraCount> f_distortion_coeffsArray;
extern std::array<cv::Vec3d, kCameraCount> f_omc;
extern std::array<cv::Vec3d, kCameraCount> f_Tc;

// "Not found" placeholders copied into the live point set before detection;
// an undetected chessboard is recognised by equality with these values.
extern const ImagePointSet ImagesPoints;
// The two marker squares of each camera (floats 0..63) of the default calibration.
extern const float ImagesPointsIni[64];

// Writes params.bin (common folder, /sdcard/zarn, /sdcard/.zarn) from the
// working set and `calibParams`, then makes the working set active.
void saveParams(int *calibParams);

// Removes what rewrites of the three copies cut off before their rename left.
void removeParamsLeftovers();

// Reads the first complete copy of params.bin (/sdcard/zarn, then
// /sdcard/.zarn, then the common folder; a copy that exists but cannot be
// opened leads straight to the common copy) into the active set and
// `calibParams`. 1 when a copy was read whole, 0 otherwise (nothing changed).
int loadParams(int *calibParams);

// File images of the parameter sets, for the file layer and its tests.
void encodeParamsFile(unsigned char out[kParamsFileSize], const std::array<cv::Matx33d, kCameraCount> &k,
                      const std::array<cv::Vec4d, kCameraCount> &d, const std::array<cv::Vec3d, kCameraCount> &r,
                      const std::array<cv::Vec3d, kCameraCount> &t, const int *calibParams);
