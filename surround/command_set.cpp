/*
 * Turns a command number and one integer into changes of the shared view state. ZarnSetCmd() finds
 * the row in kCommands and returns what its handler returns: usually 1, even for an ignored value,
 * 0 for an adjustment that would leave its range, or the figure asked for by a query. pViewParam
 * must be set before a handler runs, and many handlers act only in certain view modes, so the mode
 * has to be chosen first. Handlers that begin a transition set a target and animEndPending and
 * send SIG_ANIM_START; they do not move the current position themselves.
 */
#include "surround/command_set.h"

#include <cstring>

#include "surround/engine_calibration.h"
#include "surround/engine_detect.h"
#include "surround/engine_setup.h"
#include "surround/jni_state.h"
#include "surround/screen_presets.h"
#include "surround/track_geometry.h"
#include "surround/view_matrices.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

namespace {

constexpr int kDone = 1;
constexpr int kRefused = 0;
constexpr int kVersion = 263;
constexpr float kRectStep = 0.005f;
constexpr int kRearRadarFrom = 65536;

ViewParam *V() { return pViewParam; }
int view() { return V()->viewMode; }
// Step commands take a direction of 1 or -1, not an amount; callers treat other values as nothing
// to do.
bool unit(int value) { return value == 1 || value == -1; }

int storeFlag(int32_t &field, int value)
{
    // Other values leave the field alone and still report done, so the result does not tell the
    // caller that nothing was stored.
    if (value == 0 || value == 1)
        field = value;
    return kDone;
}

// field += delta when the result stays within lo..hi.
template <typename T> bool within(T &field, T delta, T lo, T hi)
{
    const T next = field + delta;
    // A step beyond a limit is refused, not clamped: with limits 77 to 97 and a field at 96.5, a
    // step of 1 leaves 96.5.
    if (next < lo || next > hi)
        return false;
    field = next;
    return true;
}

void sidePicturesNotLoaded() { memset(V()->sideCarLoaded, 0, sizeof V()->sideCarLoaded); }

bool anyDoorOpen()
{
    for (int d : V()->doorOpen)
        if (d == 1)
            return true;
    return false;
}

// --- view mode and 3D rotation

int viewMode(int v)
{
    ViewParam *vp = V();
    BowlModel &o = bowlModelOf(vp, 1);
    // Cleared before the mode changes, so that animationRunning() does not report a movement that
    // belonged to the old view.
    o.sideAnimating = o.carImageAnimating = 0;
    if (v == 12 || v == 13) {
        const int target = v == 12 ? 0 : 48;
        FlatModel &f = vp->flatModel;
        // Only a change between 12 and 13 slides. From another mode, or with transitions off,
        // position and target jump together and nothing is left to animate.
        if (vp->animateTransition == 1 && vp->viewMode == (v == 12 ? 13 : 12)) {
            f.slideTarget = target;
            vp->animEndPending = 1;
            NotifySigFunc(SIG_ANIM_START);
        } else {
            f.slidePos = f.slideTarget = target;
        }
    }
    if (v == 6 || v == 7) {
        const int target = v == 6 ? 130 : 158;
        // The sides follow the same scheme, except that an open door also forces the jump. The
        // targets match the numbers of the side base pictures, 130 and 158.
        if (vp->animateTransition == 1 && !anyDoorOpen() && vp->viewMode == (v == 6 ? 7 : 6)) {
            o.sideTarget = target;
            vp->animEndPending = 1;
            NotifySigFunc(SIG_ANIM_START);
        } else {
            o.sideAngle = o.sideTarget = o.sideImageAngle = target;
        }
        // This compares with the old mode and so must stay above the assignment. Repeating the
        // command for the current side keeps its loaded pictures.
        if (vp->viewMode != v)
            sidePicturesNotLoaded();
    }
    vp->viewMode = v;
    if (v == 6 || v == 7)
        vp->flashCounter = 0;
    // The wide flags replace the requested mode: 2 and 3 become 16 and 17, and 11 becomes 22.
    // Later handlers see the replaced number, which is why wideView() tests for 16 and 17.
    if (vp->wideSideView == 1 && (v == 2 || v == 3))
        vp->viewMode = v == 2 ? 16 : 17;
    if (vp->wideSplitView == 1 && v == 11)
        vp->viewMode = 22;
    const bool orbit = vp->viewMode == 5 || vp->viewMode == 15;
    // In the orbit views 24 is the resting rate. autoRotate() raises it to 60, and
    // animationRunning() takes 60 in view 5 as a running rotation.
    if (vp->smooth3D == 1)
        vp->frameRate = orbit ? 24 : 60;
    if (orbit)
        vp->fovOrbit = vp->fovBase;
    return kDone;
}

int angle3D(int value)
{
    ViewParam *vp = V();
    BowlModel &o = bowlModelOf(vp, 1);
    // The second remainder brings negative angles into 0..359: -90 % 360 is -90, and adding 360
    // gives 270.
    const int a = ((value % 360) + 360) % 360;
    // The two rear-facing targets always run upward from the front.
    auto longWay = [&](int target) { return o.angleIndex == 0 && (target == 96 || target == 144); };
    if (vp->smooth3D == 0) {
        // Without smooth 3D there are eight stops, 45 degrees or 24 index steps apart: 100 / 45 is
        // 2, so the target is 48.
        o.angleTarget = (a / 45) * 24;
        if (longWay(o.angleTarget))
            vp->rotateActive = 1;
        return kDone;
    }
    // During a turn a new angle is refused with -1, and the target of the running turn stays.
    if (vp->rotateActive == 1)
        return -1;
    // A full circle has 360 / 1.875 = 192 steps. 100 degrees gives 53.33, cut to 53, and angle3D
    // then becomes 99.375, the angle of the step and not the one asked for.
    o.angleTarget = (int)((float)a / 1.875f);
    if (longWay(o.angleTarget)) {
        vp->rotateActive = vp->animEndPending = 1;
        NotifySigFunc(SIG_ANIM_START);
    } else {
        o.angleIndex = o.angleTarget;
        o.angle3D = (float)o.angleIndex * 1.875f;
    }
    return kDone;
}

int animationRunning()
{
    ViewParam *vp = V();
    const BowlModel &o = bowlModelOf(vp, 1);
    const FlatModel &f = vp->flatModel;
    const bool sliding = (vp->viewMode == 12 || vp->viewMode == 13) && f.slidePos != f.slideTarget;
    if (vp->smooth3D == 0)
        return o.sideAnimating == 1 || o.carImageAnimating == 1 || sliding ? 1 : 0;
    if (o.sideAnimating == 1)
        return 1;
    if (vp->viewMode == 5 && (vp->rotateActive == 1 || vp->frameRate == 60))
        return 1;
    return sliding ? 1 : 0;
}

int autoRotate(int value)
{
    ViewParam *vp = V();
    // A turn started by angle3D() is not disturbed: the command then changes nothing but still
    // returns 1.
    if (vp->smooth3D != 1 || vp->rotateActive == 1 || (vp->viewMode != 5 && vp->viewMode != 15))
        return kDone;
    if (value == 1) {
        vp->animEndPending = 1;
        vp->frameRate = 60;
        NotifySigFunc(SIG_ANIM_START);
    } else if (value == 0) {
        vp->animEndPending = 0;
        vp->frameRate = 24;
        NotifySigFunc(SIG_ANIM_END);
    }
    return kDone;
}

int reset3D(int)
{
    ViewParam *vp = V();
    BowlModel &o = bowlModelOf(vp, 1);
    o.angle3D = 0;
    o.angleImageIndex = -1;
    o.angleIndex = o.angleTarget = 0;
    vp->reverseDuringRotate = vp->rotateActive = 0;
    return kDone;
}

// --- vehicle state

int gear(int value)
{
    ZarnSetTireAngle((float)V()->steeringAngle, value);
    if (value == 1 && V()->rotateActive == 1)
        V()->reverseDuringRotate = 1;
    return kDone;
}
int steering(int value) { return ZarnSetTireAngle((float)value, V()->gear); }
int speed(int value)
{
    V()->speed = value;
    return kDone;
}
int doors(int value)
{
    // One bit per door: 5 (binary 0101) opens doors 0 and 2 and closes 1 and 3.
    for (int i = 0; i < 4; i++)
        V()->doorOpen[i] = (value >> i) & 1;
    V()->doorsChanged = 1;
    if (view() == 6 || view() == 7)
        sidePicturesNotLoaded();
    return kDone;
}
int radarLevel(int value)
{
    // Rear levels sit in bits 0-15 like the front ones; 65536 or more only selects the rear.
    int32_t *levels = value < kRearRadarFrom ? V()->frontRadar : V()->rearRadar;
    // The lowest four bits belong to the first sensor: 0x4321 gives levels 1, 2, 3, 4. The rear
    // marker is bit 16, above the bits read here, so 0x14321 gives the same levels for the rear.
    for (int i = 0; i < 4; i++)
        levels[i] = (value >> (4 * i)) & 0xF;
    return kDone;
}
int radarDistance(int32_t *levels, int value)
{
    for (int i = 0; i < 4; i++) {
        // The first sensor is in the top byte, the reverse of radarLevel(). 0x206480FF holds 32,
        // 100, 128 and 255, which become levels 3, 2, 1 and 0; in input mode 1 the distances are
        // kept, with 0 to 4 raised to 5. The unsigned cast keeps the shift free of sign bits when
        // the top byte is 128 or more.
        const int b = (int)(((uint32_t)value >> (24 - 8 * i)) & 0xFF);
        if (V()->radarInputMode == 1)
            levels[i] = b <= 4 ? 5 : b;
        else
            levels[i] = b < 34 ? 3 : b < 101 ? 2 : b < 134 ? 1 : 0;
    }
    return kDone;
}
int frontRadarDistance(int value) { return radarDistance(V()->frontRadar, value); }
int rearRadarDistance(int value) { return radarDistance(V()->rearRadar, value); }
int radarInputMode(int value)
{
    if (value != 0 && value != 1)
        return kDone;
    // Levels and distances share the same arrays, so both are cleared to keep old figures from
    // being read on the new scale.
    V()->radarInputMode = value;
    memset(V()->frontRadar, 0, sizeof V()->frontRadar);
    memset(V()->rearRadar, 0, sizeof V()->rearRadar);
    return kDone;
}
int turnSignal(int value)
{
    if (value >= 0 && value <= 2)
        V()->turnSignal = value;
    return kDone;
}

// --- source rectangles of the single views

enum RectOp { MOVE_X, MOVE_Y, ZOOM };

int adjustRect(float *r, RectOp op, int value, bool side)
{
    if (!unit(value))
        return kDone;
    float n[4] = {r[0], r[1], r[2], r[3]};
    const float d = kRectStep * (float)value;
    if (op == MOVE_X)
        n[0] += d;
    else if (op == MOVE_Y)
        n[1] += d;
    else {
        // The corner moves by one step and the size shrinks by two, which keeps the centre: from x
        // 0.1 and width 0.8, a value of 1 gives 0.105 and 0.79.
        n[0] += d;
        n[1] += d;
        n[2] -= 2 * d;
        n[3] -= 2 * d;
    }
    // The test runs on the copy, so a refused step leaves the rectangle untouched and rebuilds
    // nothing. A move checks only its own axis.
    const bool inside = op == MOVE_X   ? n[0] >= 0 && n[0] + n[2] <= 1
                        : op == MOVE_Y ? n[1] >= 0 && n[1] + n[3] <= 1
                                       : n[0] >= 0 && n[1] >= 0 && n[2] > 0 && n[3] > 0 && n[0] + n[2] <= 1 &&
                                             n[1] + n[3] <= 1;
    if (!inside)
        return kRefused;
    memcpy(r, n, sizeof n);
    buildSingleView();
    if (side) {
        ZarnUpdateNarrowSourceRect();
        buildSingleViewNarrow();
    }
    ZarnTrackMarkDirty(false, true, false);
    return kDone;
}

template <typename T> int adjustLogged(T &field, T delta, T lo, T hi, const char *fmt)
{
    if (!within(field, delta, lo, hi))
        return kRefused;
    ZLOGI(fmt, field);
    return kDone;
}
int lr2Angle(int value)
{
    // The value is negated, so 1 lowers the angle and -1 raises it. Callers let only these two
    // through, because there is no unit() check here.
    return adjustLogged(V()->lr2Angle, (int32_t)-value, 0, 60, "---------CMD_LR2_ANGLE:%d");
}
int lr2Offset(int value)
{
    return adjustLogged(V()->lr2Offset, (int32_t)-value, 0, 120, "---------CMD_LR2_OFFSET:%d");
}
bool wideView() { return view() == 16 || view() == 17; }

int frontX(int value)
{
    // One command serves two views: view 0 shifts the source rectangle, view 8 changes an offset
    // by whole units, and other views ignore it with 1. The rear and side commands are built the
    // same way.
    if (view() == 0)
        return adjustRect(V()->srcRectFront, MOVE_X, value, false);
    if (view() == 8 && unit(value))
        return adjustLogged(V()->frontXOffset, (float)value, -20.0f, 20.0f, "---------CMD_FRONT_X_OFFSET:%f");
    return kDone;
}
int frontY(int value)
{
    if (view() == 0)
        return adjustRect(V()->srcRectFront, MOVE_Y, value, false);
    if (view() == 8 && unit(value))
        return adjustLogged(V()->frontYOffset, (float)-value, 0.0f, 40.0f, "---------CMD_FRONT_Y_OFFSET:%f");
    return kDone;
}
int rearX(int value)
{
    if (view() == 1)
        return adjustRect(V()->srcRectRear, MOVE_X, value, false);
    if (view() == 9 && unit(value))
        return adjustLogged(V()->rearXOffset, (float)value, -20.0f, 20.0f, "---------CMD_REAR_X_OFFSET:%f");
    return kDone;
}
int rearY(int value)
{
    if (view() == 1)
        return adjustRect(V()->srcRectRear, MOVE_Y, value, false);
    if (view() == 9 && unit(value))
        return adjustLogged(V()->rearYOffset, (float)-value, 0.0f, 50.0f, "---------CMD_REAR_Y_OFFSET:%f");
    return kDone;
}
int sideX(int camView, float *rect, int value)
{
    if (view() == camView)
        return adjustRect(rect, MOVE_X, value, true);
    if (wideView() && unit(value))
        return lr2Angle(value);
    return kDone;
}
int sideY(int camView, float *rect, int value)
{
    if (view() == camView)
        return adjustRect(rect, MOVE_Y, value, true);
    if (wideView() && unit(value))
        return lr2Offset(value);
    return kDone;
}
int leftX(int value) { return sideX(2, V()->srcRectLeft, value); }
int leftY(int value) { return sideY(2, V()->srcRectLeft, value); }
int rightX(int value) { return sideX(3, V()->srcRectRight, value); }
int rightY(int value) { return sideY(3, V()->srcRectRight, value); }

int scaleOf(int camView, int closeView, float *rect, float &fovField, int value, const char *fmt)
{
    if (view() == camView)
        return adjustRect(rect, ZOOM, value, false);
    if (view() == closeView && unit(value)) {
        // A value of 1 lowers the field, for example from 90 to 89, and at 77 it is refused.
        if (!within(fovField, (float)-value, 77.0f, 97.0f))
            return kRefused;
        ZLOGI(fmt, (int)fovField);
    }
    return kDone;
}
int frontScale(int value)
{
    return scaleOf(0, 8, V()->srcRectFront, V()->frontScale, value, "---------CMD_FRONT_SCALE:%d");
}
int rearScale(int value)
{
    return scaleOf(1, 9, V()->srcRectRear, V()->rearScale, value, "---------CMD_REAR_SCALE:%d");
}
int sideScale(int camView, float *rect, int value)
{
    if (view() == camView)
        return adjustRect(rect, ZOOM, value, true);
    if (wideView() && unit(value))
        return adjustLogged(V()->lr2AngleF, (float)-value, 63.0f, 77.0f, "---------CMD_LR2_ANGLE:%f");
    return kDone;
}
int leftScale(int value) { return sideScale(2, V()->srcRectLeft, value); }
int rightScale(int value) { return sideScale(3, V()->srcRectRight, value); }

int lr2OffsetCmd(int value) { return wideView() && unit(value) ? lr2Offset(value) : kDone; }
int lr2AngleCmd(int value) { return wideView() && unit(value) ? lr2Angle(value) : kDone; }

// --- bird's-eye and 3D view settings

int flatDistance(int value)
{
    if (!unit(value) || view() == 4 || view() == 5 || view() == 15)
        return kDone;
    float &d = V()->flatModel.flatDistance;
    const float next = d + 10.0f * (float)value;
    // Both limits are excluded here, unlike in within(): from 340 a step up would give 350 and is
    // refused.
    if (!(next > 150.0f && next < 350.0f))
        return kRefused;
    d = next;
    return kDone;
}
int flatScale(int value)
{
    if (!unit(value))
        return kDone;
    if (!within(V()->fovBase, (float)-value, 51.0f, 60.0f))
        return kRefused;
    // fov follows at once, while fovOrbit takes the new base only when viewMode() next selects an
    // orbit view. That also discards any zoom made by zoom3D().
    V()->fov = V()->fovBase;
    return kDone;
}
int zoom3D(int value)
{
    if (!unit(value) || view() != 5)
        return kDone;
    return within(V()->fovOrbit, -0.5f * (float)value, 43.0f, 60.0f) ? kDone : kRefused;
}

// --- engine, brightness and screen

int splitSnapshot(int)
{
    ZarnSplite();
    return kDone;
}
int reloadParams(int)
{
    ZarnDebugExt();
    return kDone;
}
int configSave(int) { return ZarnWriteConfig(); }
int frameRate(int value)
{
    if (value > 0)
        V()->frameRate = value;
    return kDone;
}
int clothType(int value)
{
    if (value >= 0 && value <= 4)
        V()->calib[4] = value;
    return kDone;
}
int carBottom(int value)
{
    if (value < 1 || value > 3)
        return kDone;
    gPendingSettings.carBottom = V()->carBottom = value;
    // Bottom 3 draws the plain colour: no picture to load.
    if (value != 3)
        V()->reloadCarBottom = 1;
    return kDone;
}
int luma(int value)
{
    // 50 is neutral: 1 gives -0.245 and 99 gives 0.245, for both brightness fields alike.
    if (value >= 1 && value <= 99)
        V()->lumaGlobal = V()->lumaGlobal2D = ((float)(value - 50) * 0.5f) / 100.0f;
    return kDone;
}
int portrait2DCenter(int value)
{
    ViewParam *vp = V();
    if ((value != 0 && value != 1) || !isPortraitPreset(vp->screenPreset))
        return kDone;
    vp->portrait2DCenter = value;
    const int W = vp->screenWidth, H = vp->screenHeight;
    // With 1 the viewport takes the middle two thirds: a screen 1200 wide gives x 200 and width
    // 800. With 0 it takes the full width; the height is half the screen in both cases.
    const float r[4] = {value ? (float)(W / 6) : 0.0f, 0.0f, value ? (float)(W * 2 / 3) : (float)W, (float)(H / 2)};
    memcpy(vp->viewport2D, r, sizeof r);
    return kDone;
}
int flatOnLeft(int value)
{
    if ((value != 0 && value != 1) || isPortraitPreset(V()->screenPreset))
        return kDone;
    V()->flatOnLeft = value;
    ZarnSetLandscapeViewports();
    return kDone;
}
int setScreen(int value)
{
    ViewParam *vp = V();
    // Unlike the pending preset, a number without a size of its own selects preset 0 as well.
    const int preset =
        ZarnPresetCommandSize(ZarnPresetHasCommandSize(value) ? value : 0, &vp->screenWidth, &vp->screenHeight);
    // The size was written through the two pointers above, so size and preset are both in place
    // when ZarnSetScreen() runs.
    gJniState.pendingScreenPreset = vp->screenPreset = preset;
    ZarnSetScreen();
    return kDone;
}
int version(int) { return kVersion; }
int calibResult(int) { return V()->calibResult; }
int showPlate(int value)
{
    V()->showPlate = value;
    return kDone;
}
int demoMode(int value)
{
    V()->demoMode = value;
    return kDone;
}
int bottomMargin(int value)
{
    V()->bottomMargin = value;
    return kDone;
}
int trackStyle(int value)
{
    if (value >= 0 && value <= 2)
        V()->trackStyle = value;
    return kDone;
}

// The lambda captures nothing and so converts to the plain function pointer in CommandRow. The
// field must be an int32_t, since storeFlag() takes it by reference.
#define FLAG(field) [](int value) { return storeFlag(V()->field, value); }

struct CommandRow {
    int code;
    int (*run)(int value);
};

// Codes 13, 17, 19 and 89 are taken before Init as well (jni_entries.cpp).
const CommandRow kCommands[] = {
    {0, viewMode},
    {1, gear},
    {2, speed},
    {3, steering},
    {4, doors},
    {5, radarLevel},
    {6, turnSignal},
    {7, angle3D},
    {10, splitSnapshot},
    {15, showPlate},
    {16, demoMode},
    {18, bottomMargin},
    {20, flatDistance},
    {21, FLAG(full3DMesh)},
    {22, FLAG(animateTransition)},
    {23, FLAG(frontTrack)},
    {24, FLAG(rearTrack)},
    {25, reloadParams},
    {26, frontX},
    {27, frontY},
    {28, rearX},
    {29, rearY},
    {30, leftX},
    {31, leftY},
    {32, rightX},
    {33, rightY},
    {34, frontScale},
    {35, rearScale},
    {36, leftScale},
    {37, rightScale},
    {60, configSave},
    {61, frameRate},
    {62, clothType},
    {63, carBottom},
    {64, luma},
    {65, frontRadarDistance},
    {66, rearRadarDistance},
    {67, trackStyle},
    {68, radarInputMode},
    {69, reset3D},
    {70, flatScale},
    {71, [](int) { return animationRunning(); }},
    {72, FLAG(wideSideView)},
    {73, FLAG(smooth3D)},
    {74, autoRotate},
    {75, FLAG(tirePressureValue)},
    {76, FLAG(tirePressureOn)},
    {77, FLAG(carAlphaImages)},
    {78, FLAG(wideSplitView)},
    {81, portrait2DCenter},
    {82, flatOnLeft},
    {83, FLAG(portrait3DWith2D)},
    {84, version},
    {85, zoom3D},
    {86, lr2OffsetCmd},
    {87, lr2AngleCmd},
    {88, setScreen},
    {90, FLAG(safeLineOn)},
    {91, FLAG(follow3DSteering)},
    {92, calibResult},
};

} // namespace

int ZarnSetCmd(int cmd, int value)
{
    // The first matching row wins, so a code entered twice would never reach its second handler.
    for (const CommandRow &row : kCommands)
        if (row.code == cmd)
            return row.run(value);
    return kDone; // codes without a row change nothing
}
