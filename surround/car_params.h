// The selected car's parameter file (params.bin of its car folder): ten
// records read whole into the globals below, and the car scales derived from
// them and the vehicle size.
#pragma once

#include <cstdint>

constexpr int kCarParamsBytes = 3808;

extern int32_t carSizeCur[3];          // [0] length and [1] width figures of the car scale
extern int32_t carTiresOffsetCur[16];  // tyre positions in the side pictures
extern float carCordCur[192][4];       // per angle index the car's crop (x0, y0, w, h)
extern float carTop2Cur[5];            // car width, length, rows above the front, picture w, h
extern float carPlateCordCur[24];      // two plate quads of four (x, y, z) points
extern float carTiresParamsCur[6];     // tyre and axle geometry
extern float carLookatAllCur[6];       // orbit camera, picture field of view and stretch
extern float carPicSizeCur[4];         // [2], [3] the angle pictures' width and height
extern int32_t carLampsOffset[48];     // lamp positions in the side pictures
extern int32_t carDoorsOffset[18][4];  // door picture positions

// Reads the selected car's params.bin into the records (each one that cannot
// be read logs its "fail" line and takes its default) and derives carScale,
// flatScale, carTopScale, the plate and the orbit camera.
void ZarnCalScale();

// GetPicSize(path); for an eight-character plate on a car whose plate starts
// left of x 23, the plate quads are widened by 2 on each side of zero.
int ZarnGetPicSize(char *path);
