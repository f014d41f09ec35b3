/*
 * Computes corner coordinates for the car pictures from the loaded records, the vehicle size and
 * the view settings. The angle and side pictures go through cropQuad(), which maps pixels to the
 * -1..1 range and corrects for the field of view. The top pictures share topExtent(), which works
 * in ground units; the normalised variants then divide by the viewing distance. No result is kept
 * here, so the records must be loaded before the first call.
 */
#include "surround/car_quads.h"

#include <cmath>

#include "surround/car_params.h"

namespace {

constexpr double kDegToRad = 0.01745329238474369;
constexpr float kWidePresetDistance = 200.0f;
constexpr int kPlateFirstFrom = 24, kPlateFirstTo = 72;
constexpr int kPlateSecondFrom = 120, kPlateSecondTo = 168;

void quad(float out[12], float x0, float y0, float x1, float y1)
{
    // (left, bottom), (left, top), (right, bottom), (right, top)
    const float q[12] = {x0, y0, 0, x0, y1, 0, x1, y0, 0, x1, y1, 0};
    for (int i = 0; i < 12; i++)
        out[i] = q[i];
}

// Crop of angle i in a viewport whose field of view is viewFov and whose
// horizontal stretch is aspect; `far` more pixels on the right and bottom edges.
void cropQuad(int i, float viewFov, float aspect, float far, float out[12])
{
    const float *c = carCordCur[i];
    const float Pw = carPicSizeCur[2], Ph = carPicSizeCur[3];
    const float sx = 2.0f / (Pw - 1), sy = 2.0f / (Ph - 1);
    const float tanCar = (float)std::tan(carLookatAllCur[4] / 2 * kDegToRad);
    const float tanView = (float)std::tan(viewFov / 2 * kDegToRad);
    // A 60 degree picture in a 60 degree view keeps its size (k = 1), and a narrower view enlarges
    // it. Horizontally the two stretches count as well, and equal ones cancel out.
    const float k = tanCar / tanView;
    const float kx = tanCar * carLookatAllCur[5] / (tanView * aspect);
    const float left = (sx * c[0] - 1) * kx;
    const float right = (sx * (c[0] + c[2] - 1 + far) - 1) * kx;
    // Picture rows count downward and y upward, hence (Ph - 1) - row. With Ph = 101, row 0 gives 1
    // and row 100 gives -1 before k is applied.
    const float top = (sy * ((Ph - 1) - c[1]) - 1) * k;
    const float bottom = (sy * ((Ph - 1) - (c[1] + c[3] - 1 + far)) - 1) * k;
    quad(out, left, bottom, right, top);
}

struct TopExtent {
    float hx, hyT, hyB;
};

bool topExtent(const ViewParam *vp, TopExtent *e)
{
    if (vp->carTop2Valid != 1)
        return false;
    const float *c = carTop2Cur;
    const float W = (float)vp->vehicleWidth, L = (float)vp->vehicleLength;
    const float *s = vp->flatModel.carTopScale;
    const float halfL = L * 0.5f * s[1];
    e->hx = (c[3] / c[0]) * (W * 0.5f * s[0]);
    // Both extents are measured from the middle of the car. A car of 400 rows with 100 rows above
    // it in a picture of 600 reaches (200 + 100) / 200 = 1.5 half lengths up and (600 - 100 - 200)
    // / 200 = 1.5 down.
    e->hyT = halfL * (c[1] / 2 + c[2]) / (c[1] / 2);
    e->hyB = halfL * (c[4] - c[2] - c[1] / 2) / (c[1] / 2);
    return true;
}

} // namespace

void ZarnAngleQuad(const ViewParam *vp, int angleIndex, float out[12])
{
    cropQuad(angleIndex, vp->fovOrbit, vp->aspectSplit, 0.0f, out);
}

void ZarnSideQuad(const ViewParam *vp, int sideAngle, float out[12])
{
    cropQuad(sideAngle, vp->fov, vp->aspect3D * (1 + vp->sideOverscan), 0.5f, out);
}

bool ZarnTopQuad(const ViewParam *vp, float out[12])
{
    TopExtent e;
    if (!topExtent(vp, &e))
        return false;
    const float D = (float)vp->vehicleLength * 0.5f + vp->flatModel.flatDistance;
    const float *port = vp->viewMode == 23 ? vp->viewportAlt2D : vp->viewport2D;
    const float aspect = port[2] / port[3];
    const float hx = e.hx / (aspect * D);
    quad(out, -hx, -e.hyB / D, hx, e.hyT / D);
    return true;
}

bool ZarnTopQuadH(const ViewParam *vp, float out[12])
{
    TopExtent e;
    if (!topExtent(vp, &e))
        return false;
    float D = (float)vp->vehicleLength * 0.5f + vp->flatModel.flatDistance;
    const int p = vp->screenPreset;
    if (p == 2 || p == 4 || p == 19)
        D += kWidePresetDistance;
    // The turn puts the car's width on the y axis, so the ratio is height over width and the
    // length is divided by D alone.
    const float r = vp->viewportSplit[3] / vp->viewportSplit[2];
    // A quarter turn counter-clockwise: the car's front points to -x.
    const float q[12] = {e.hyB / D, -e.hx / (r * D), 0, -e.hyT / D, -e.hx / (r * D), 0,
                         e.hyB / D, e.hx / (r * D),  0, -e.hyT / D, e.hx / (r * D),  0};
    for (int i = 0; i < 12; i++)
        out[i] = q[i];
    return true;
}

bool ZarnTopGroundQuad(const ViewParam *vp, float out[12])
{
    TopExtent e;
    if (!topExtent(vp, &e))
        return false;
    quad(out, -e.hx, -e.hyB, e.hx, e.hyT);
    return true;
}

void ZarnBackgroundQuad(const ViewParam *vp, int flat, float out[12])
{
    const float W = (float)vp->vehicleWidth, L = (float)vp->vehicleLength;
    float hw, hl, z;
    if (flat == 1) {
        hw = W * 0.5f * vp->flatModel.flatScale[0];
        hl = L * 0.5f * vp->flatModel.flatScale[1];
        z = 0;
    } else {
        const BowlModel &o = bowlModelOf(const_cast<ViewParam *>(vp), 1);
        hw = (W + 1) * o.carScale[0] * 0.5f;
        hl = (L + 1) * o.carScale[1] * 0.5f;
        z = -o.groundDepth;
    }
    const float q[12] = {hw, hl, z, hw, -hl, z, -hw, hl, z, -hw, -hl, z};
    for (int i = 0; i < 12; i++)
        out[i] = q[i];
}

// Both ends of each range are included: 72 still shows the first quad, 73 to 119 show none and 120
// starts the second.
int ZarnPlateForAngle(int a)
{
    if (a >= kPlateFirstFrom && a <= kPlateFirstTo)
        return 1;
    if (a >= kPlateSecondFrom && a <= kPlateSecondTo)
        return 0;
    return -1;
}

// The slot follows from the member order in ViewParam, so moving either field changes it.
int ZarnCarTop2Slot(const ViewParam *vp) { return (int)(&vp->carTop2Texture - &vp->carTopTexture); }
