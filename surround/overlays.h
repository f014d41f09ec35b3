// Overlays over the camera views and the car: the two quad primitives, the
// number plate, the tyre pictures and icons, and the radar marks. The rest
// (radar, safe lines, separator, logo) is declared in car_overlay.h.
#pragma once

#include <cstdint>

// One textured quad (4 x 3 positions, 4 x 2 texture coordinates, strip order)
// with alpha blending through the given matrix.
void DrawPicture(uint32_t texture, const float *matrix, const float *positions, const float *texCoords);
// One flat grey quad of brightness luma.
void DrawColor(float luma, const float *matrix, const float *positions);
// The plate picture on the car: which 1 the first plate quad, else the second.
void DrawPlateNumber(int which);
// Tyre t (0 front-left, 1 rear-left, 2 front-right, 3 rear-right): value
// picture or icons beside the tyre in the 3D side views.
void DrawTirePressure(int tyre);
// Tyre t's icons lying on the ground in the orbit views.
void DrawTirePressureAll(int tyre);
// The level marks of DrawRadar with a flash counter of their own.
void DrawRadarStatic();

// matProj x matView of the current view.
void ZarnViewProduct(float out[16]);
