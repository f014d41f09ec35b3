// Projection of world points into one camera's 1280x720 picture with the
// active parameter set.
//
// Camera model (equidistant fisheye, as OpenCV's fisheye module defines it):
//   Xc = R(rvec) * X + t;  a = Xc.x / Xc.z,  b = Xc.y / Xc.z,  r = sqrt(a^2 + b^2)
//   theta = atan(r),  theta_d = theta * (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8)
//   u = fx * (theta_d / r) * a + cx,  v = fy * (theta_d / r) * b + cy
//
// All four return 0 when the point fell inside the clamp window and -1 when
// u or v had to be clamped.
#pragma once

// u clamped to 0..1279, v to 3..717.
int zarnProjectPoint(double x, double y, double z, double *u, double *v, int camera);
// u clamped to 0..1279, v to 0..719.
int zarnProjectPoint2(double x, double y, double z, double *u, double *v, int camera);
// As zarnProjectPoint; on the front camera a guide-line point that lands in
// the wrong upper quarter is moved forward in 1 cm steps (up to the limit
// vehicleLength / 2 + 30).
int zarnProjectPoint_track(double x, double y, double z, double *u, double *v, int camera);
// As zarnProjectPoint2; on the side cameras a point far in front or behind
// that lands near the outer edge is pushed outward in 1 cm steps until it
// lands in columns 280..1000. The point actually projected is written back.
int zarnProjectPoint3(double x, double y, double z, double *u, double *v, int camera, double *xOut, double *yOut);

// Most 1 cm steps the side-camera rule takes for one point. Cameras placed
// on a car need a few dozen; a point that is still outside after this many
// keeps its last projection, clamped.
constexpr int kSideRuleMaxSteps = 300;

// Called by each mesh build before its first zarnProjectPoint3. Once a point
// of the build has walked the whole bound, the parameters are taken as
// degenerate for the rest of the build: that is logged once, and later points
// are projected where they are, so such a set costs one projection per vertex
// and not a walk per vertex.
void zarnSideRuleNewBuild();

// Projects one world point with OpenCV's fisheye model and the active set.
void zarnFisheyeProject(double x, double y, double z, int camera, double *u, double *v);

// The one-point projection the four functions above go through:
// zarnFisheyeProject unless another is set (nullptr sets it back).
using ZarnPointProjector = void (*)(double x, double y, double z, int camera, double *u, double *v);
void zarnSetPointProjector(ZarnPointProjector projector);
