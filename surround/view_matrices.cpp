/*
 * Fills the view block with the camera matrices for the bird's-eye and 3D views and with the
 * texture coordinates of the flat camera pictures. The GetMatrix functions pick a camera from the
 * view mode, the car's size and the viewport, and write matView and matProj; all but
 * GetMatrix2D_FB also derive matOverlay, used for what is drawn on top of the video. They share
 * these matrices, so one has to run right before the drawing that needs it. The quad builders read
 * the source rectangles and must run again when those change; for the narrow quads,
 * ZarnUpdateNarrowSourceRect comes first.
 */
#include "surround/view_matrices.h"

#include <algorithm>
#include <cmath>

#include "surround/gl_matrix.h"
#include "surround/view_param.h"

namespace {

constexpr float kDegToRad = (float)M_PI / 180.0f;
// Distance from the eye to the look-at point of the front and rear views.
constexpr float kFrontRearReach = 235.58527f;
constexpr float kSteeringFollowLimit = 15.0f;
// 360 / 1.875 = 192, so a side angle counts 192 steps to a full turn; step 144 is 270 degrees.
constexpr float kSideAngleStep = 1.875f;

float aspectOf(const float *vp) { return vp[2] / vp[3]; }

void overlayFromView(ViewParam *vp, const float *scale)
{
    // The scale is applied to a copy, because the video is drawn with matView and must keep its
    // size.
    CopyMatrix4x4(vp->matView, vp->matOverlay);
    ScaleMatrix4x4(vp->matOverlay, scale[0], scale[1], scale[2]);
}

void lookAtOrbit(ViewParam *vp, float angleDeg)
{
    const BowlModel &m = bowlModelOf(vp, 1);
    float p = m.orbitPitch * kDegToRad;
    float a = angleDeg * kDegToRad;
    float ex = m.orbitEyeX * std::cos(p) * std::cos(a);
    float ey = m.orbitEyeY * std::cos(p) * std::sin(a);
    float ez = m.orbitEyeZ * std::sin(p);
    // t is the ground distance over which a ray falling at the pitch angle drops by ez. With pitch
    // 30 and all three eye radii 200, the eye is 173.2 out and 100 up, and t is also 173.2, so the
    // view aims at the car's axis. Unequal radii move that aim point.
    float t = ez * std::tan((90.0f - m.orbitPitch) * kDegToRad);
    LookAt(vp->matView, ex, ey, ez, ex - t * std::cos(a), ey - t * std::sin(a), m.orbitCentreZ, 0, 0, 1);
}

// Steering followed by the front (gear 0) or rear (gear 1) view.
float followedSteering(const ViewParam *vp, int gear)
{
    // The view stays straight when following is off or the gear does not match. Otherwise the
    // angle is held within 15 degrees: -32 becomes -15.
    if (vp->follow3DSteering != 1 || vp->gear != gear)
        return 0;
    return std::clamp((float)vp->steeringAngle, -kSteeringFollowLimit, kSteeringFollowLimit);
}

struct QuadCorners {
    float umin, umax, vmin, vmax;
};

QuadCorners cornersOf(const float *rect, float ou, float ov)
{
    // The four camera pictures share one texture as a 2 x 2 grid, so fractions of one picture are
    // halved and moved to its quarter. For u starting at 0.2 with width 0.6 and ou = 0.5, the
    // result runs from 0.6 to 0.9.
    return {ou + rect[0] / 2, ou + (rect[0] + rect[2]) / 2, ov + rect[1] / 2, ov + (rect[1] + rect[3]) / 2};
}

// Vertex orders of the screen strip (-1,-1), (-1,1), (1,-1), (1,1).
enum QuadOrder { ORDER_FRONT, ORDER_REAR, ORDER_LEFT, ORDER_RIGHT };

// Front has vmax at the bottom of the screen, as texture v runs downward here. Rear swaps umin and
// umax, which mirrors the picture. Left and right are turned by a quarter: going up the screen, u
// grows for left and falls for right.
void writeQuad(float *q, const QuadCorners &c, QuadOrder order)
{
    float o[8];
    switch (order) {
    case ORDER_FRONT: {
        const float v[8] = {c.umin, c.vmax, c.umin, c.vmin, c.umax, c.vmax, c.umax, c.vmin};
        std::copy(v, v + 8, o);
        break;
    }
    case ORDER_REAR: {
        const float v[8] = {c.umax, c.vmax, c.umax, c.vmin, c.umin, c.vmax, c.umin, c.vmin};
        std::copy(v, v + 8, o);
        break;
    }
    case ORDER_LEFT: {
        const float v[8] = {c.umin, c.vmin, c.umax, c.vmin, c.umin, c.vmax, c.umax, c.vmax};
        std::copy(v, v + 8, o);
        break;
    }
    case ORDER_RIGHT: {
        const float v[8] = {c.umax, c.vmax, c.umin, c.vmax, c.umax, c.vmin, c.umin, c.vmin};
        std::copy(v, v + 8, o);
        break;
    }
    }
    std::copy(o, o + 8, q);
}

} // namespace

void GetMatrix2D()
{
    ViewParam *vp = pViewParam;
    // With a 90 degree field of view, half the visible height equals the eye height. Length 480
    // and flatDistance 100 give h = 340, so the top edge lies 100 beyond the bumper at 240.
    float h = vp->vehicleLength / 2.0f + vp->flatModel.flatDistance;
    LookAt(vp->matView, 0, 0, h, 0, 0, 0, 0, 1, 0);
    const float *port = vp->viewMode == 23 ? vp->viewportAlt2D : vp->viewport2D;
    PerspectiveMatrix4x4(vp->matProj, 90, aspectOf(port), kNearPlane, kFarPlane);
    overlayFromView(vp, vp->flatModel.flatScale);
}

void GetMatrix2D_H()
{
    ViewParam *vp = pViewParam;
    float h = vp->vehicleLength / 2.0f + vp->flatModel.flatDistance;
    if (vp->screenPreset == 2 || vp->screenPreset == 4 || vp->screenPreset == 19)
        h += 200;
    // With +x as the up direction the car lies on its side, its front pointing left.
    LookAt(vp->matView, 0, 0, h, 0, 0, 0, 1, 0, 0);
    float w = vp->viewportSplit[2], hh = vp->viewportSplit[3];
    // This makes the horizontal field 90 degrees, so half the visible width equals h. A viewport
    // of 1600 x 800 gives a vertical field of about 53.13 degrees.
    float fovy = 2.0f * std::atan(hh / w) / kDegToRad;
    PerspectiveMatrix4x4(vp->matProj, fovy, w / hh, kNearPlane, kFarPlane);
    overlayFromView(vp, vp->flatModel.flatScale);
}

void GetMatrix2D_FB()
{
    ViewParam *vp = pViewParam;
    float D = vp->vehicleLength / 2.0f + vp->flatModel.flatDistance;
    const float *port = isPortraitPreset(vp->screenPreset) ? vp->viewportAlt2D : vp->viewport2D;
    // The eye is lowered until this viewport shows the same ground width as the bird's-eye view.
    // With D = 340 and aspects 0.5 and 1, d is 170.
    float d = D * (port[2] / port[3]) * (vp->viewportSingle[3] / vp->viewportSingle[2]);
    // slidePos moves the window along the car: 0 lines its front edge up with that of the
    // bird's-eye view, 24 centres it and 48 reaches the rear edge. In the example above, yc goes
    // from 170 through 0 to -170. matOverlay is left as it was.
    float yc = (D - d) - vp->flatModel.slidePos * (D - d) / 24.0f;
    LookAt(vp->matView, 0, yc, d, 0, yc, 0, 0, 1, 0);
    PerspectiveMatrix4x4(vp->matProj, 90, aspectOf(vp->viewportSingle), kNearPlane, kFarPlane);
}

void GetMatrix3D()
{
    ViewParam *vp = pViewParam;
    const float L = (float)vp->vehicleLength;
    const float W = (float)vp->vehicleWidth;
    const int mode = vp->viewMode;
    switch (mode) {
    case 5:
    case 15:
        lookAtOrbit(vp, bowlModelOf(vp, 1).angle3D);
        PerspectiveMatrix4x4(vp->matProj, vp->fovOrbit, vp->aspectSplit, kNearPlane, kFarPlane);
        break;
    case 6:
    case 7: {
        const BowlModel &m = bowlModelOf(vp, 1);
        lookAtOrbit(vp, m.sideAngle * kSideAngleStep);
        // drawSide widens the viewport by the same factor; without it here the car would look
        // stretched.
        float aspect = vp->viewportSingle[2] * (1 + vp->sideOverscan) / vp->viewportSingle[3];
        PerspectiveMatrix4x4(vp->matProj, vp->fov, aspect, kNearPlane, kFarPlane);
        break;
    }
    case 8: {
        float s = followedSteering(vp, 0);
        // The eye sits on the centre line, set back from the front bumper. Steering swings the aim
        // point round it: s = 15 moves the target to x of about -61 and 227.6 ahead.
        float ey = L / 2 - vp->frontYOffset;
        float a = (90 + s) * kDegToRad;
        LookAt(vp->matView, 0, ey, vp->frontXOffset, kFrontRearReach * std::cos(a), ey + kFrontRearReach * std::sin(a),
               -100, 0, 0, 1);
        PerspectiveMatrix4x4(vp->matProj, vp->frontScale, vp->aspect3D, kNearPlane, kFarPlane);
        break;
    }
    case 9: {
        float s = followedSteering(vp, 1);
        float ey = -(L / 2 - vp->rearYOffset);
        float a = (270 + s) * kDegToRad;
        LookAt(vp->matView, 0, ey, vp->rearXOffset, kFrontRearReach * std::cos(a), ey + kFrontRearReach * std::sin(a),
               -100, 0, 0, 1);
        PerspectiveMatrix4x4(vp->matProj, vp->rearScale, vp->aspect3D, kNearPlane, kFarPlane);
        break;
    }
    case 16:
    case 17:
    case 34:
    case 35: {
        // Places the eye outside the car's flank by the half width that the field of view covers
        // at a distance of 90. Width 180, a 60 degree field, aspect 1 and no offset give 90 +
        // 51.96 = 141.96.
        float e = W / 2 + 90 * std::tan(vp->lr2AngleF / 2 * kDegToRad) * vp->aspect3D - vp->lr2Offset;
        float bLeft = (vp->lr2Angle + 90) * kDegToRad;
        float bRight = (90 - vp->lr2Angle) * kDegToRad;
        // Modes 16 and 17 look forward from the left and the right. 34 and 35 look backward, so 34
        // stands on the car's right, which appears on the left of the screen. A positive lr2Angle
        // turns the view away from the car.
        if (mode == 16)
            LookAt(vp->matView, -e, 0, 0, -e + 90 * std::cos(bLeft), 90 * std::sin(bLeft), -90, 0, 0, 1);
        else if (mode == 17)
            LookAt(vp->matView, e, 0, 0, e + 90 * std::cos(bRight), 90 * std::sin(bRight), -90, 0, 0, 1);
        else if (mode == 34)
            LookAt(vp->matView, e, 0, 0, e - 90 * std::cos(bLeft), -90 * std::sin(bLeft), -90, 0, 0, 1);
        else
            LookAt(vp->matView, -e, 0, 0, -(e + 90 * std::cos(bRight)), -90 * std::sin(bRight), -90, 0, 0, 1);
        PerspectiveMatrix4x4(vp->matProj, vp->lr2AngleF, vp->aspect3D, kNearPlane, kFarPlane);
        break;
    }
    case 40:
    case 41: {
        // Looks straight down from L / 2 + 25 above the level z = -90. At 90 degrees the half
        // width there is that height times the aspect, so the added 55 puts the picture's inner
        // edge 55 from the centre line. L = 480 with aspect 1 gives x = 320 and a span from 55 to
        // 585.
        float x = (L / 2 + 25) * vp->aspect3D + 55;
        if (mode == 40)
            x = -x;
        LookAt(vp->matView, x, 0, L / 2 - 65, x, 0, -90, 0, 1, 0);
        PerspectiveMatrix4x4(vp->matProj, 90, vp->aspect3D, kNearPlane, kFarPlane);
        break;
    }
    case 28:
    case 29: {
        float ey = mode == 28 ? L / 2 - 20 : -(L / 2 - 30);
        float cy = mode == 28 ? ey + kFrontRearReach : ey - kFrontRearReach;
        LookAt(vp->matView, 0, ey, 0, 0, cy, -100, 0, 0, 1);
        PerspectiveMatrix4x4(vp->matProj, 87, vp->aspectSplit, kNearPlane, kFarPlane);
        break;
    }
    // Other modes keep the view and projection of the last call, and the overlay below is built
    // from them.
    default:
        break;
    }
    int model = mode == 8 ? 2 : mode == 9 ? 3 : 1;
    CopyMatrix4x4(vp->matView, vp->matOverlay);
    // Lowers the overlay to the floor of the bowl in use, so that guide lines built at z = 0 lie
    // on it. Modes 8 and 9 skip the car scale, which would otherwise stretch those lines too.
    TranslateMatrix4x4(vp->matOverlay, 0, 0, -bowlModelOf(vp, model).groundDepth);
    if (mode != 8 && mode != 9) {
        const float *cs = bowlModelOf(vp, 1).carScale;
        ScaleMatrix4x4(vp->matOverlay, cs[0], cs[1], cs[2]);
    }
}

void buildSingleView()
{
    ViewParam *vp = pViewParam;
    writeQuad(vp->viewQuads[0], cornersOf(vp->srcRectFront, 0, 0), ORDER_FRONT);
    writeQuad(vp->viewQuads[1], cornersOf(vp->srcRectRear, 0.5f, 0), ORDER_REAR);
    writeQuad(vp->viewQuads[2], cornersOf(vp->srcRectLeft, 0, 0.5f), ORDER_LEFT);
    writeQuad(vp->viewQuads[3], cornersOf(vp->srcRectRight, 0.5f, 0.5f), ORDER_RIGHT);
}

void buildSingleViewNarrow()
{
    ViewParam *vp = pViewParam;
    for (int i = 0; i < 8; i++) {
        // Even entries are cut from the left camera's quarter and odd ones from the right
        // camera's; they land in quads 4 to 11, after the four full views.
        if (i % 2 == 0)
            writeQuad(vp->viewQuads[4 + i], cornersOf(vp->narrowSrcRect[i], 0, 0.5f), ORDER_LEFT);
        else
            writeQuad(vp->viewQuads[4 + i], cornersOf(vp->narrowSrcRect[i], 0.5f, 0.5f), ORDER_RIGHT);
    }
}

void ZarnUpdateNarrowSourceRect()
{
    ViewParam *vp = pViewParam;
    const float *l = vp->srcRectLeft;
    const float *r = vp->srcRectRight;
    // m is the margin beyond the left rectangle and n the width that remains once m and the right
    // rectangle's start are taken off. With l[0] = 0.1, l[2] = 0.7 and r[0] = 0.3, m is 0.2 and n
    // is 0.5. The margins must sum to less than 1, or n is not positive.
    float m = 1 - (l[0] + l[2]);
    float n = 1 - (m + r[0]);
    const float rects[8][4] = {
        {l[0], l[1], l[2], l[3]}, {r[0], r[1], r[2], r[3]}, {r[0], l[1], l[2], l[3]}, {(1 - r[2]) - m, r[1], r[2], r[3]},
        {r[0], l[1], n, l[3]},    {r[0], r[1], n, r[3]},    {r[0], l[1], n, l[3]},    {r[0], r[1], n, r[3]},
    };
    std::copy(&rects[0][0], &rects[0][0] + 32, &vp->narrowSrcRect[0][0]);
}
