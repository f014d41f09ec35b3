// Where the car pictures go: the quads of the car drawing, as four (x, y, z)
// vertices in strip order, computed apart from the drawing.
#pragma once

#include "surround/view_param.h"

// Angle picture of the orbit views (normalised device coordinates).
void ZarnAngleQuad(const ViewParam *vp, int angleIndex, float out[12]);
// Side picture of the 3D side views, half a pixel wider on the far edges.
void ZarnSideQuad(const ViewParam *vp, int sideAngle, float out[12]);
// Top picture of the bird's-eye views and of the horizontal view 21; false
// when the car has no valid top-picture record (nothing is drawn).
bool ZarnTopQuad(const ViewParam *vp, float out[12]);
bool ZarnTopQuadH(const ViewParam *vp, float out[12]);
// Single top picture in ground units of the full bird's-eye views.
bool ZarnTopGroundQuad(const ViewParam *vp, float out[12]);
// Background quad under the car: flat 1 bird's-eye, 0 3D.
void ZarnBackgroundQuad(const ViewParam *vp, int flat, float out[12]);
// Plate quad of the orbit picture at angleIndex: 1 the first, 0 the second,
// -1 none (the plate is hidden at the other angles).
int ZarnPlateForAngle(int angleIndex);
// Index of carTop2Texture among the common textures (its loaded flag).
int ZarnCarTop2Slot(const ViewParam *vp);
