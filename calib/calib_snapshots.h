// Calibration snapshots: the mosaic snapshot cut into the four camera
// pictures, the cloth detection of one camera into the ImagePointSet, and the
// mean brightness of a rectangle of the picture-mode mosaic.
//
// Files (under HU_ROOT): "//sdcard//zarn//pic.jpg" the 2560x1440 (or
// 3840-wide) mosaic, front top-left, rear top-right, left bottom-left, right
// bottom-right; "/sdcard/zarn/1.bmp" .. "4.bmp" the 1280x720 camera pictures;
// "//sdcard//zarn/pic.bmp" the picture-mode mosaic. The folder is the camera
// application's; the library never creates it.
#pragma once

#include "calib/camera_params.h"
#include "calib/marker_geometry.h"

// One detector per camera, created at load, destroyed at unload (3 first).
extern Corner m_Corner[kCameraCount];

// Cuts the snapshot into 1.bmp .. 4.bmp (luma mode 2 first squeezes 14 black
// rows under it). A missing or undecodable snapshot, or one smaller than
// 2560x1440 that is not 3840 wide, is logged and nothing is written.
void splite();

// Detects the cloth in camera k's picture and copies what was found into the
// 96-float point set; what was not found keeps its value. A missing,
// undecodable or not 1280x720 picture, or an error inside the detection,
// logs "GetPoints failed,%d" and changes nothing.
void GetPoints(float *imagePoints, int camera);

// Mean grey level (0..255) of the rectangle of the 2560x1440 mosaic in
// pic.bmp (scaled to the picture's width), or -1 when the rectangle reaches
// x + w >= 2560 or y + h >= 1440, is empty or negative, falls outside the
// decoded picture after scaling, shrinks to nothing, or pic.bmp is missing.
int calLuma(int x, int y, int w, int h);
