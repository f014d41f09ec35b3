// Extrinsic calibration of one camera from one picture of the calibration
// cloth: the ground positions of the cloth's marker squares (and chessboard,
// for the cloth types that have one) against their detected image points,
// solved many times from the lens presets in up to five passes; the best
// plausible solve becomes the camera's entry of the working parameter set.
#pragma once

#include <opencv2/core.hpp>

// Starting focal lengths and distortion of one lens, tried in table order.
struct LensPreset {
    float fx, fy, k1, k2, k3, k4;
};

constexpr int kLensPresetCount = 35;
extern const LensPreset lens[kLensPresetCount];

// Most ground points of one camera's view: two squares and a chessboard.
constexpr int kMaxViewPoints = 12;

// The view's ground points (cm divided by the calibration scale, z = 0) in
// image-point order for `calibParams` and `camera`, with or without the
// chessboard's four corners. Returns the number of points, 0 for a cloth type
// the driver does not know or a camera outside 0..3.
int zarnClothGroundPoints(const int *calibParams, int camera, bool chessboard, cv::Point3f out[kMaxViewPoints]);

// The calibration scale that divides the cloth's centimetres.
float zarnCalibScale(const int *calibParams);

// Calibrates `camera` (0 front, 1 rear, 2 left, 3 right) from the
// CalibParams and the 96-float ImagePointSet. True when the best solve's RMS
// error is at most 8 pixels. An unknown cloth type, a camera outside 0..3 or a
// missing array refuses with nothing changed.
bool zarnCalibrateExt(int *calibParams, float *imagePoints, int camera);
