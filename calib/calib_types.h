// Records that carry calibration input through the library.
#pragma once

#include <cstdint>

// Vehicle and calibration-cloth set-up, given by the Java side:
// [0] vehicle length cm, [1] width cm, [2] front and [3] rear model distance,
// [4] cloth type, [5] cloth offset cm, [6] cloth size, [7] unused,
// [8] rq52 flag (+7 px on every image-point y), [9] unused.
struct CalibParams {
    int32_t v[10];
    int32_t &operator[](int i) { return v[i]; }
    const int32_t &operator[](int i) const { return v[i]; }
};

// Detected image points in camera pixels (1280x720, y down). For camera k:
// floats k*16+0..7 the left marker square, k*16+8..15 the right one (corners
// TL, TR, BL, BR as x, y), 64+k*8..+7 the chessboard reference corners.
constexpr int kImagePointCount = 96;
struct ImagePointSet {
    float v[kImagePointCount];
    float &operator[](int i) { return v[i]; }
    const float &operator[](int i) const { return v[i]; }
};

static_assert(sizeof(CalibParams) == 40, "CalibParams is stored as 10 int32");
static_assert(sizeof(ImagePointSet) == 384, "ImagePointSet is 96 floats");
