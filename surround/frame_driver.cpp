/*
 * Runs one display frame: waits out the rest of the frame period, serves pending reload requests,
 * steps the demo and the view animation, then draws. preTime is taken right after pace(), so each
 * wait is measured from the start of the previous frame's drawing, not from its end. The
 * angle-picture cache is filled inside that wait, one angle per frame. Progress lives in the
 * shared ViewParam and a few globals, which is why the caller must hold gApiMutex.
 */
#include "surround/frame_driver.h"

#include <GLES2/gl2.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "surround/gl_matrix.h"
#include "surround/jni_state.h"
#include "surround/mesh_cache.h"
#include "surround/track_geometry.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

DemoState gDemoState = {1.0f, 1};
int32_t gTireTick = 0, gTireStep = 0;
int64_t nowTime = 0, preTime = 0;

namespace {

constexpr int64_t kFramePeriod = 40;    // 25 frames per second
constexpr int64_t kPreloadWindow = 69;  // frames nearer than this preload one angle
constexpr int kPreloadLastAngle = 144;
constexpr int64_t kSlowFrame = 30;
constexpr uint32_t kFrameLogEvery = 300;
constexpr int kNoCamera = -1;
constexpr int kLogoView = 20;
constexpr int kCircleSteps = 192;
// Half of the 192 steps is 96, so a turn of exactly 96 still counts as short.
constexpr int kHalfCircle = 97;  // a rotation shorter than this runs the short way
constexpr float kAngleStepDegrees = 1.875f;
constexpr float kDemoSteeringLimit = 29.0f;
constexpr int32_t kDemoSpeedStep = 1000;
constexpr int32_t kDemoSpeedMax = 50000;

// Doors open in each demo pattern (bits 0..3 doors 0..3), patterns 0..19.
constexpr uint8_t kDemoDoorPatterns[20] = {0x0, 0x1, 0x2, 0x4, 0x8, 0xF, 0x3, 0xC, 0x5, 0xA,
                                           0x6, 0x9, 0x7, 0xB, 0xE, 0xD, 0x0, 0x0, 0x0, 0x0};

int64_t ownNow() { return GetTickCount(); }
void ownSleep(int64_t ms) { usleep((useconds_t)(ms * 1000)); }
FrameClock gClock = {ownNow, ownSleep};

// Sleeps the rest of `period` after `since`, never negative, never longer than the period.
void sleepRest(int64_t now, int64_t since, int64_t period)
{
    // With now 1010, since 1000 and period 40 it sleeps 30 ms. A negative elapsed, possible after
    // the clock is replaced, means no sleep.
    const int64_t elapsed = now - since;
    if (elapsed >= 0 && elapsed < period)
        gClock.sleepMs(period - elapsed);
}

bool animating(const ViewParam *vp)
{
    const BowlModel &orbit = bowlModelOf(const_cast<ViewParam *>(vp), 1);
    const FlatModel &flat = vp->flatModel;
    return orbit.sideAnimating == 1 || orbit.carImageAnimating == 1 ||
           ((vp->viewMode == 12 || vp->viewMode == 13) && flat.slidePos != flat.slideTarget);
}

// Loads the first angle 0..144 missing from the cache; false when none is missing.
bool preloadOneAngle(ViewParam *vp)
{
    for (int i = 0; i <= kPreloadLastAngle; i++) {
        if (vp->carAngleCacheLoaded[i][0])
            continue;
        ZarnLoadAnglePicture(vp, i, vp->carAngleCache[i][0], vp->carAngleCache[i][1]);
        // Both flags are set whatever the loads return, so a missing picture is not tried again on
        // every frame.
        vp->carAngleCacheLoaded[i][0] = vp->carAngleCacheLoaded[i][1] = 1;
        return true;
    }
    return false;
}

void pace(ViewParam *vp)
{
    const int64_t now = gClock.now();
    nowTime = now;
    if (animating(vp)) {
        // A rate below 1 counts as 1, which avoids a division by zero. Rate 30 gives 33 ms and
        // ends here without preloading; rate 25 gives 40 ms and goes on to the ordinary path
        // below.
        const int64_t period = 1000 / (vp->frameRate >= 1 ? vp->frameRate : 1);
        if (period != kFramePeriod) {
            sleepRest(now, preTime, period);
            return;
        }
    }
    const int64_t elapsed = now - preTime;
    // Angles are filled in ascending order, so a loaded angle 144 means the preload is finished.
    // Until then a late frame neither sleeps nor preloads, and a frame that loaded an angle skips
    // its sleep.
    if (!vp->carAngleCacheLoaded[kPreloadLastAngle][0]) {
        if (elapsed > kPreloadWindow)
            return;
        if (vp->carAngleCacheOn == 1 && preloadOneAngle(vp))
            return;
    }
    sleepRest(now, preTime, kFramePeriod);
}

void reloadPictures(ViewParam *vp)
{
    // Debug and GenPlate only raise these flags; the GL work waits for the next frame, which has
    // the context. Each flag is cleared once served.
    if (vp->vboRebuild) {
        updateVbo();
        vp->vboRebuild = 0;
    }
    if (vp->reloadCarBottom) {
        char path[64];
        snprintf(path, sizeof path, "common/car_bottom%d.png", gPendingSettings.carBottom);
        LoadTextureFunc(path, vp->carBottomTexture, kLoadCommonPicture);
        vp->reloadCarBottom = 0;
    }
    if (vp->reloadPlate) {
        char path[sizeof vp->filesPath + 32];
        snprintf(path, sizeof path, "%s/common/plate/plate.png", vp->filesPath);
        LoadTextureFunc(path, vp->plateTexture, kLoadCommonPicture);
        vp->reloadPlate = 0;
    }
}

bool isDemoSteeringView(int v) { return v == 0 || v == 1 || v == 8 || v == 9; }

void demo(ViewParam *vp)
{
    const uint32_t n = vp->frameCount;
    float &steering = gJniState.demoSteering;
    // From 0 with the initial step of 1 the angle grows every fifth frame and reaches 30 at frame
    // 150; that is above 29, so from then on it swings back and forth by 0.2.
    if (n % 5 == 0)
        steering = isDemoSteeringView(vp->viewMode) ? steering + gDemoState.step : 0.0f;
    if (steering > kDemoSteeringLimit)
        gDemoState.step = -0.2f;
    if (steering < -kDemoSteeringLimit)
        gDemoState.step = 0.2f;
    if (n % 500 == 0) {
        gDemoState.gear = gDemoState.gear == 1 ? 0 : 1;
        // Frame 2500 gives index 5, pattern 0xF: all four doors open. Frame 3000 gives 0x3, doors
        // 0 and 1.
        const uint8_t doors = kDemoDoorPatterns[(n / 500) % 20];
        for (int d = 0; d < 4; d++)
            vp->doorOpen[d] = (doors >> d) & 1;
        vp->doorsChanged = 1;
        if (vp->viewMode == 6 || vp->viewMode == 7)
            memset(vp->sideCarLoaded, 0, sizeof vp->sideCarLoaded);
    }
    if (n % 25 == 0) {
        vp->speed += kDemoSpeedStep;
        if (vp->speed > kDemoSpeedMax)
            vp->speed = kDemoSpeedStep;
    }
    ZarnSetTireAngle(steering, gDemoState.gear);
}

void endAnimation(ViewParam *vp)
{
    if (vp->animEndPending == 1) {
        // animate() calls this on every frame spent at the target; clearing the flag limits the
        // signal to one per request.
        vp->animEndPending = 0;
        NotifySigFunc(SIG_ANIM_END);
    }
}

void rotate(ViewParam *vp)
{
    BowlModel &o = bowlModelOf(vp, 1);
    if (o.angleIndex != o.angleTarget) {
        // Takes the shorter way round, except that an active rotation with a higher target always
        // counts up. From 10 to 180 (d = 170) it normally counts down through 0 and 191, 22 steps
        // of 1. It stops only on equality, so the distance must be a multiple of angleStep.
        const int d = o.angleTarget - o.angleIndex;
        bool up;
        if (d > 0)
            up = d < kHalfCircle || vp->rotateActive == 1;
        else
            up = !(-d < kHalfCircle);
        int i = o.angleIndex + (up ? o.angleStep : -o.angleStep);
        if (i < 0)
            i += kCircleSteps;
        o.angleIndex = i % kCircleSteps;
        if (o.angleIndex == o.angleTarget && o.angleTarget != o.angleImageIndex && vp->rotateActive == 1) {
            NotifySigFunc(vp->reverseDuringRotate == 1 ? SIG_ROTATE_DONE_REVERSE : SIG_ROTATE_DONE);
            vp->rotateActive = 0;
            // Cleared because the end signal is sent directly here; a later endAnimation() would
            // otherwise send it again.
            vp->animEndPending = 0;
            NotifySigFunc(SIG_ANIM_END);
        }
    }
    o.angle3D = (float)o.angleIndex * kAngleStepDegrees;
}

int towards(int from, int to) { return from < to ? from + 1 : from > to ? from - 1 : from; }

void animate(ViewParam *vp)
{
    const int v = vp->viewMode;
    if (v == 5 || v == 15)
        rotate(vp);
    if (v == 6 || v == 7) {
        BowlModel &o = bowlModelOf(vp, 1);
        o.sideAngle = towards(o.sideAngle, o.sideTarget);
        if (o.sideAngle == o.sideTarget)
            endAnimation(vp);
    }
    if (v == 12 || v == 13) {
        FlatModel &f = vp->flatModel;
        f.slidePos = towards(f.slidePos, f.slideTarget);
        if (f.slidePos == f.slideTarget)
            endAnimation(vp);
    }
}

} // namespace

void ZarnLoadAnglePicture(ViewParam *vp, int angle, uint32_t colour, uint32_t alpha)
{
    char path[sizeof vp->filesPath + sizeof vp->carName + 48];
    // filesPath is joined to ".tmp/" without a separator, so it has to end in a slash.
    snprintf(path, sizeof path, "%s%s/%s/color/all/%d.tlx", vp->filesPath, ".tmp/", vp->carName, angle);
    LoadTextureFunc(path, colour, kLoadCarPicture);
    snprintf(path, sizeof path, "%s%s/%s/color/all/%d_xxxxx.tlx", vp->filesPath, ".tmp/", vp->carName, angle);
    LoadTextureFunc(path, alpha, kLoadCarPicture);
}

// Must not be called with gApiMutex held, as std::mutex is not recursive.
void ZarnSetFrameClock(const FrameClock *clock)
{
    // Frames read the clock under the API lock.
    std::lock_guard<std::mutex> lock(gApiMutex);
    gClock = clock ? *clock : FrameClock{ownNow, ownSleep};
}

int ZarnFrame(int cameraTexture)
{
    ViewParam *vp = pViewParam;
    // From here on SetCar no longer loads angle pictures itself and leaves them to pace().
    vp->drawStarted = 1;
    pace(vp);
    preTime = gClock.now();
    reloadPictures(vp);
    vp->frameCount += 1;
    const int64_t t1 = gClock.now();
    if (!vp->pictureMode)
        vp->cameraTexture = (uint32_t)cameraTexture;
    if (vp->demoMode == 1)
        demo(vp);
    animate(vp);
    // Without a camera frame the animations above still advance; just the drawing is skipped,
    // except in the logo view.
    if (cameraTexture != kNoCamera || vp->viewMode == kLogoView)
        ZarnDraw();
    for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError())
        ZLOGI("---------glGetError:%d", (int)e);
    // t1 was taken after the pacing and the reloads, so neither counts towards the logged time.
    const int64_t took = gClock.now() - t1;
    if (vp->frameCount % kFrameLogEvery == 0 || took > kSlowFrame)
        ZLOGI("---------frame time:%d", (int)took);
    return 1;
}
