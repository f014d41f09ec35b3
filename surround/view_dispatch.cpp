// ZarnDraw: the car pictures of the current view, then the view mode's
// drawing by the table of view modes.
#include <GLES2/gl2.h>
#include <cstdio>

#include "surround/camera_video.h"
#include "surround/car_overlay.h"
#include "surround/frame_driver.h"
#include "surround/jni_state.h"
#include "surround/track_geometry.h"
#include "surround/view_matrices.h"
#include "surround/view_param.h"

namespace {

constexpr int kSideBaseAngle = 158;
constexpr float kSideSwing = 28.0f;
constexpr int kSepWidth = 2;

struct Rect {
    int x, y, w, h;
};

// Fractions are cut off towards zero, so neighbouring rectangles can differ by a pixel from their
// float sizes.
Rect rectOf(const float r[4]) { return {(int)r[0], (int)r[1], (int)r[2], (int)r[3]}; }
void viewport(const Rect &r) { glViewport(r.x, r.y, r.w, r.h); }
void viewport(const float r[4]) { viewport(rectOf(r)); }

// The two shifted full-width viewports of the split narrow views, and the
// two side-by-side halves of the paired single views.
Rect leftHalf(const Rect &vs) { return {vs.x - ((vs.w - 2) / 2 - 2) - 3, vs.y, vs.w, vs.h}; }
// Both shifted viewports keep the full width, so each picture keeps its proportions and shows one
// half. With x = 0 and w = 1000 the left one starts at -500 and the right one at 502, which leaves
// two pixels between them.
Rect rightHalf(const Rect &vs) { return {vs.x + (vs.w - 2) / 2 + 3, vs.y, vs.w, vs.h}; }
// Here the pictures are really halved: a width of 1000 gives two of 499 pixels, starting at 0 and
// 501.
Rect leftSide(const Rect &vs) { return {vs.x, vs.y, (vs.w - 2) / 2, vs.h}; }
Rect rightSide(const Rect &vs) { return {vs.x + (vs.w - 2) / 2 + 2, vs.y, (vs.w - 2) / 2, vs.h}; }

ViewParam *V() { return pViewParam; }
Rect single() { return rectOf(V()->viewportSingle); }

// Bird's-eye set in the given viewport.
void birdsEyeIn(const float *port)
{
    // Both flags must be 0 before DrawTrack, or the lines would be built for a camera view.
    // GetMatrix2D also has to come first, because DrawTrack reads the matrices it leaves.
    V()->trackInSingleView = 0;
    V()->trackIn3DView = 0;
    GetMatrix2D();
    viewport(port);
    DrawVideo2DVBO();
    DrawCarBackground(1);
    DrawTrack();
    DrawCar3DTop();
    DrawRadar();
}
void B() { birdsEyeIn(V()->viewport2D); }

// The 3D bowl of a view mode in a viewport.
void threeD(const Rect &port)
{
    // GetMatrix3D picks its camera by the current viewMode, so a caller that wants another camera
    // changes the mode before calling this.
    V()->trackInSingleView = 0;
    GetMatrix3D();
    viewport(port);
    DrawVideo3DVBO();
}

void separatorAt(const float r[4])
{
    const Rect p = rectOf(r);
    // A strip two pixels wide just inside the right edge of the rectangle: x = 0 and w = 400 give
    // pixels 398 and 399.
    viewport(Rect{p.x + p.w - kSepWidth, p.y, kSepWidth, p.h});
    DrawLine();
}
void Sep() { separatorAt(V()->viewport2D); }

// Guide lines drawn in the single camera view or over the 3D close-up.
void singleViewTrack()
{
    V()->trackInSingleView = 1;
    DrawTrack();
    V()->trackInSingleView = 0;
}
void closeUpTrack()
{
    // Uses the overlay matrix that GetMatrix3D left, so it has to follow threeD directly, with no
    // bird's-eye drawing in between.
    V()->trackIn3DView = 1;
    DrawTrack();
    V()->trackIn3DView = 0;
}

// Two narrow 3D views side by side with their safe lines, then the bird's-eye view.
void narrowPair(int leftView, int rightView, int leftLine, int rightLine)
{
    // The mode is borrowed to select the two cameras; mode 22, for example, draws as 16 and then
    // as 17. It is put back before B(), since GetMatrix2D looks at the mode to choose its
    // viewport. B() comes after the pair so that it can cover what the shifted pictures spill into
    // its area.
    const int own = V()->viewMode;
    V()->viewMode = leftView;
    threeD(leftHalf(single()));
    DrawSafeLine(leftLine, 0);
    V()->viewMode = rightView;
    threeD(rightHalf(single()));
    DrawSafeLine(rightLine, 0);
    V()->viewMode = own;
    B();
    Sep();
}

void singlePair(int left, int right)
{
    B();
    viewport(leftSide(single()));
    DrawVideoSingle2(left);
    viewport(rightSide(single()));
    DrawVideoSingle2(right);
}

void drawCameraView()
{
    const int v = V()->viewMode;
    B();
    viewport(single());
    DrawVideoSingle();
    // The lines appear in the camera picture only when it looks the way the gear goes: front with
    // gear 0, rear with gear 1. Modes 2 and 3 get them just in the bird's-eye view.
    if ((v == 0 && V()->gear == 0) || (v == 1 && V()->gear == 1))
        singleViewTrack();
}
void drawMosaic()
{
    viewport(V()->viewportSplit);
    DrawVideoSingle();
}
void drawOrbit()
{
    threeD(rectOf(V()->viewportSplit));
    DrawCarBackground(0);
    DrawCar3D();
    if (isPortraitPreset(V()->screenPreset) && V()->portrait3DWith2D)
        B();
}
void drawSide()
{
    ViewParam *vp = V();
    const Rect vs = single();
    // Angle 158 gives a swing of 1, 144 gives 0.5 and 130 gives 0. The widened picture slides left
    // by that share of its extra width: with w = 1000, overscan 0.2 and angle 144 it starts 100
    // pixels to the left and is 1200 wide. GetMatrix3D widens its aspect by the same factor, so
    // the two must change together.
    const float swing = 1.0f - (float)(kSideBaseAngle - bowlModelOf(vp, 1).sideAngle) / kSideSwing;
    threeD(Rect{(int)((float)vs.x - (float)vs.w * vp->sideOverscan * swing), vs.y,
                (int)((float)vs.w * (1 + vp->sideOverscan)), vs.h});
    DrawCarBackground(0);
    DrawCar3DLR_new();
    B();
    // The line belongs on the right edge of whichever panel lies on the left.
    separatorAt(vp->flatOnLeft == 1 ? vp->viewport2D : vp->viewportSingle);
}
void drawCloseUp()
{
    const int v = V()->viewMode;
    // The bird's-eye view goes first because it overwrites the matrices; drawn after threeD it
    // would leave closeUpTrack with the wrong overlay.
    B();
    threeD(single());
    if ((v == 8 && V()->gear == 0) || (v == 9 && V()->gear == 1))
        closeUpTrack();
}
void drawNarrowSplit() { narrowPair(40, 41, 0, 1); }
void drawViewTen()
{
    // This change outlasts the frame: narrowPair restores 39, so the next frame goes straight to
    // the row of mode 39.
    V()->viewMode = 39;
    drawNarrowSplit();
}
void drawFullBirdsEye()
{
    B();
    GetMatrix2D_FB();
    viewport(single());
    DrawVideo2DVBO();
    DrawCarBackground(1);
    DrawCar3DTop_new();
}
void drawCarOnly()
{
    viewport(V()->viewportSplit);
    GetMatrix3D();
    DrawCarBackground(0);
    DrawCar3D();
}
void drawWideSide()
{
    threeD(single());
    DrawSafeLine(V()->viewMode == 16 ? 0 : 1, 0);
    B();
}
void drawLogo()
{
    viewport(V()->viewportSplit);
    DrawLogo();
}
void drawHorizontal()
{
    V()->trackInSingleView = 0;
    V()->trackIn3DView = 0;
    GetMatrix2D_H();
    viewport(V()->viewportSplit);
    DrawVideo2DVBO();
    DrawCarBackground(1);
    DrawTrack();
    DrawCar3DTop_H();
    DrawRadar();
}
void drawWideSplit() { narrowPair(16, 17, 0, 1); }
void drawAltBirdsEye() { birdsEyeIn(V()->viewportAlt2D); }
void drawQuadrant()
{
    viewport(V()->viewportSplit);
    DrawVideoSingle2(V()->viewMode - 24);
}
void drawFixedCloseUp() { threeD(rectOf(V()->viewportSplit)); }
void drawPairNarrowFront() { singlePair(8, 9); }
void drawPairNarrowRear() { singlePair(10, 11); }
void drawPairLeft() { singlePair(4, 5); }
void drawPairRight() { singlePair(6, 7); }
void drawMirroredWide()
{
    threeD(single());
    B();
}
void drawMirroredSplit() { narrowPair(34, 35, 2, 3); }
void drawNarrowSingle()
{
    B();
    viewport(single());
    DrawVideoSingle2(V()->viewMode == 37 ? 8 : 9);
}

// The view modes with a drawing; modes 11, 14, 18, 19 and every mode
// without a row leave the cleared screen.
struct ViewRow {
    // Both ends are inclusive, and no two rows overlap. Modes 40 and 41 have no row, as they serve
    // only as cameras inside narrowPair.
    int first, last;
    void (*draw)();
};
const ViewRow kViewTable[] = {
    {0, 1, drawCameraView},       {2, 3, drawCameraView},      {4, 4, drawMosaic},
    {5, 5, drawOrbit},            {6, 7, drawSide},            {8, 9, drawCloseUp},
    {10, 10, drawViewTen},        {12, 13, drawFullBirdsEye},  {15, 15, drawCarOnly},
    {16, 17, drawWideSide},       {20, 20, drawLogo},          {21, 21, drawHorizontal},
    {22, 22, drawWideSplit},      {23, 23, drawAltBirdsEye},   {24, 27, drawQuadrant},
    {28, 29, drawFixedCloseUp},   {30, 30, drawPairNarrowFront}, {31, 31, drawPairNarrowRear},
    {32, 32, drawPairLeft},       {33, 33, drawPairRight},     {34, 35, drawMirroredWide},
    {36, 36, drawMirroredSplit},  {37, 38, drawNarrowSingle},  {39, 39, drawNarrowSplit},
};

const ViewRow *rowOf(int view)
{
    for (const ViewRow &r : kViewTable)
        if (view >= r.first && view <= r.last)
            return &r;
    return nullptr;
}

// The picture of an angle into the working textures, or into the cache.
void loadAngleOrCache(ViewParam *vp, int angle, uint32_t colour, uint32_t alpha)
{
    // With the cache off the picture goes into the caller's textures on every call. With it on,
    // those two names are ignored and an angle is loaded once into its own pair.
    if (vp->carAngleCacheOn == 0) {
        ZarnLoadAnglePicture(vp, angle, colour, alpha);
        return;
    }
    // The range is tested before the angle is used as an index; an angle outside it loads nothing.
    if (angle < 0 || angle >= kAngleSteps || vp->carAngleCacheLoaded[angle][0])
        return;
    ZarnLoadAnglePicture(vp, angle, vp->carAngleCache[angle][0], vp->carAngleCache[angle][1]);
    vp->carAngleCacheLoaded[angle][0] = vp->carAngleCacheLoaded[angle][1] = 1;
}

// Orbit views' car picture; false when the 3D car texture has no name.
bool orbitCarPicture(ViewParam *vp)
{
    BowlModel &o = bowlModelOf(vp, 1);
    if (vp->smooth3D == 1) {
        o.carImageAnimating = 1;
        loadAngleOrCache(vp, o.angleIndex, vp->carAngleTexture, vp->carAngleAlphaTexture);
        vp->carAngleLoaded = 1;
        return true;
    }
    uint32_t filled = 1;
    // While turning in single steps, just the picture of this angle is loaded, and the full set
    // waits until the car rests.
    if (o.angleImageIndex != o.angleIndex && o.angleStep == 1) {
        loadAngleOrCache(vp, o.angleIndex, vp->carAngleTexture, vp->carAngleAlphaTexture);
        o.carImageAnimating = 1;
        o.angleImageIndex = o.angleIndex;
        return true;
    }
    if (o.angleImageIndex != o.angleIndex && o.angleStep == 24) {
        o.carImageAnimating = 0;
        o.angleImageIndex = o.angleIndex;
        filled = load_textureAll(vp->carAngleTexture);
    } else if (o.angleImageIndex == o.angleIndex) {
        // Turning has just ended, so the full load is forced once. Going from index 10 to 11: the
        // first frame loads picture 11, the second finds the indices equal and calls
        // load_textureAll, and the third returns early.
        if (o.carImageAnimating == 1)
            vp->carAngleLoaded = 0;
        o.carImageAnimating = 0;
        if (vp->carAngleLoaded)
            return true;
        filled = load_textureAll(vp->carAngleTexture);
        o.angleImageIndex = o.angleIndex;
    } else {
        // With a different step size the old picture stays, and angleImageIndex keeps its old
        // value so the change is still noticed later.
        return true;
    }
    if (filled == 0)
        return false;
    vp->carAngleLoaded = 1;
    return true;
}

// The faster the car, the more often the tyre frame moves; a speed of 1500 or less leaves it
// still. At 8000 it moves on every second call, so the six frames take 12 calls; above 30000 they
// take three.
void advanceTires(int speed)
{
    if (speed > 30000) {
        gTireTick += 1;
        gTireStep += 2;
    } else if (speed > 10000) {
        gTireTick += 1;
        gTireStep += 1;
    } else if (speed > 5000) {
        if (++gTireTick % 2 == 0)
            gTireStep += 1;
    } else if (speed > 1500) {
        if (++gTireTick % 3 == 0)
            gTireStep += 1;
    }
}

void sideCarPicture(ViewParam *vp)
{
    BowlModel &o = bowlModelOf(vp, 1);
    const int v = vp->viewMode;
    o.sideAnimating = o.sideImageAngle != o.sideAngle ? 1 : 0;
    o.sideImageAngle = o.sideAngle;
    // While the angle moves, the function leaves here, so tyres, doors and turn signal do not
    // advance.
    if (o.sideAnimating) {
        loadAngleOrCache(vp, o.sideAngle, vp->sideCarTexture[0], vp->sideCarTexture[1]);
        return;
    }
    advanceTires(vp->speed);
    int frame = gTireStep % 6;
    // Gear 1 plays the frames backwards: 0, 1, 2 become 5, 4, 3.
    if (vp->gear == 1)
        frame = 5 - frame;
    vp->sideTireFrame = frame;
    bool doorOpen = false;
    for (int d : vp->doorOpen)
        doorOpen = doorOpen || d == 1;
    const bool doors = doorOpen && vp->doorImagesValid == 1;
    // An open door holds the tyres at frame 0, so the door pictures use just indices 0 and 6.
    if (doors)
        frame = vp->sideTireFrame = 0;
    // A signal of -1 flashes in both side views, 1 in view 6 and 2 in view 7. The light changes
    // every 12 frames; the counter is not reset when the signal ends, so the first change can come
    // sooner.
    if (vp->turnSignal == -1 || (vp->turnSignal == 1 && v == 6) || (vp->turnSignal == 2 && v == 7)) {
        vp->flashCounter += 1;
        if (vp->flashCounter % 12 == 0)
            vp->flashOn = vp->flashOn ? 0 : 1;
    } else {
        vp->flashOn = 0;
    }
    // Lit pictures follow the six dark ones: frame 4 with the flash on is index 10.
    const int index = frame + 6 * vp->flashOn;
    if (!vp->sideCarLoaded[index]) {
        if (doors)
            load_texture_doors(v == 6 ? 1 : 2, vp->flashOn, vp->sideCarTexture[index]);
        else
            load_textureLR(v == 6 ? 0 : 1, frame, vp->flashOn, vp->sideCarTexture[index]);
        vp->sideCarLoaded[index] = 1;
    }
}

} // namespace

void ZarnDraw()
{
    ViewParam *vp = pViewParam;
    const int v = vp->viewMode;
    // This runs before the clear, so a frame without its car texture ends with nothing cleared or
    // drawn.
    if ((v == 5 || v == 15) && !orbitCarPicture(vp))
        return;
    if (v == 6 || v == 7)
        sideCarPicture(vp);
    glViewport(0, 0, vp->screenWidth, vp->screenHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    vp->trackInSingleView = vp->trackIn3DView = 0;
    if (const ViewRow *row = rowOf(v))
        row->draw();
}
