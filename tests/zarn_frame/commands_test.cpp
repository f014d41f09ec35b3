// Every SetCmd code through the JNI entry, before and after a real Init:
// results and the fields each value changes, with the signals it sends.
#include "engine_fixture.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "surround/track_geometry.h"

using namespace enginetest;

namespace {

class Commands : public Engine {};

// The codes taken while there is no engine yet. The loop below skips them, since a value of 1 sent
// to them could change what the later `init()` sees.
constexpr int kPendingCodes[] = {13, 17, 19, 89};

// Before Init a refused command gives -9, which differs from the 0 of a taken code with a bad
// value and from the 1 of success. A setting sent early must then show up in the engine that
// `init()` builds.
TEST_F(Commands, BeforeInitOnlyThePendingFourAreTaken)
{
    for (int code = -2; code <= 100; code++) {
        bool pending = std::find(std::begin(kPendingCodes), std::end(kPendingCodes), code) != std::end(kPendingCodes);
        if (!pending) {
            EXPECT_EQ(cmd(code, 1), -9) << code;
        }
    }
    EXPECT_EQ(cmd(84, 0), -9);
    // Width goes in the high 16 bits and height in the low 16, so this asks for 1280 by 720.
    EXPECT_EQ(cmd(89, (1280 << 16) | 720), 1);
    // A width of 200 is refused with 0 and must not replace the size just accepted, which the
    // checks after `init()` confirm.
    EXPECT_EQ(cmd(89, (200 << 16) | 720), 0);
    init();
    // No preset number was sent: preset 1 follows from the 1280 by 720 size.
    EXPECT_EQ(vp->screenPreset, 1);
    EXPECT_EQ(vp->screenWidth, 1280);
    EXPECT_EQ(cmd(84, 0), 263);
}

// One command applied to the engine after Init: result, and a check of what
// changed (or did not).
struct Case {
    const char *what;
    // Brings the fresh engine into the state the case needs, such as a view mode or a value at its
    // limit.
    std::function<void(ViewParam *)> before;
    int code, value, result;
    std::function<void(ViewParam *)> check;
    // Compared as a whole list, so an empty one demands that the command sends nothing.
    std::vector<int> signals;
};

// Stands in for `before` when the state after Init is enough, and for `check` when the result
// alone matters.
void none(ViewParam *) {}

// Builds the table by value. Lambdas that need a view number or `orbit` capture copies, because
// they run after this function has returned.
std::vector<Case> cases()
{
    // Sets the view directly and not through code 0, so no transition starts before the command
    // under test.
    auto view = [](int v) { return [v](ViewParam *vp) { vp->viewMode = v; }; };
    // Model 1 holds the orbit angles, in steps of 1.875 degrees with 192 to a turn. So 180 becomes
    // 96 and 270 becomes 144, -45 wraps to 315 and becomes 168, and 100 comes to 53, which reads
    // back as 53 * 1.875 = 99.375.
    auto orbit = [](ViewParam *vp) -> BowlModel & { return bowlModelOf(vp, 1); };
    const float defFront[4] = {0.15f, 0.05f, 0.7f, 0.9f};
    (void)defFront;
    // Expected numbers build on what Init leaves, among them view 0, a distance of 220, a frame
    // rate of 50 and a field of view of 53. For the stepping codes a value such as 2 is ignored
    // and still gives 1, while a step past a limit gives 0 and leaves the field alone. The sign is
    // not the direction of the field: code 20 with 1 takes 330 to 340, but code 70 with 1 takes 53
    // to 52.
    return {
        {"unknown code", none, 9, 5, 1, [](ViewParam *vp) { EXPECT_EQ(vp->viewMode, 0); }, {}},
        {"code above the table", none, 93, 5, 1, none, {}},
        {"negative code", none, -1, 5, 1, none, {}},
        {"version", none, 84, 0, 263, none, {}},
        {"calibration result", [](ViewParam *vp) { vp->calibResult = 3; }, 92, 0, 3, none, {}},
        // view mode
        {"view mode stored", none, 0, 8, 1, [](ViewParam *vp) { EXPECT_EQ(vp->viewMode, 8); }, {}},
        {"rowless view stored", none, 0, 42, 1, [](ViewParam *vp) { EXPECT_EQ(vp->viewMode, 42); }, {}},
        {"negative view stored", none, 0, -1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->viewMode, -1); }, {}},
        {"slide animated 12 -> 13", view(12), 0, 13, 1,
         [](ViewParam *vp) {
             // An animated change sets only the target: the position is still 0 here, and signal
             // 160 with `animEndPending` marks a movement under way.
             EXPECT_EQ(vp->flatModel.slideTarget, 48);
             EXPECT_EQ(vp->flatModel.slidePos, 0);
             EXPECT_EQ(vp->animEndPending, 1);
         },
         {160}},
        {"slide jumps from another view", view(0), 0, 13, 1,
         [](ViewParam *vp) {
             // The slide runs between views 12 and 13. Coming from view 0, the position lands on
             // 48 at once and no signal is sent.
             EXPECT_EQ(vp->flatModel.slidePos, 48);
             EXPECT_EQ(vp->animEndPending, 0);
         },
         {}},
        {"slide jumps without animation", [](ViewParam *vp) { vp->viewMode = 12; vp->animateTransition = 0; },
         0, 13, 1, [](ViewParam *vp) { EXPECT_EQ(vp->flatModel.slidePos, 48); }, {}},
        {"side swing 6 -> 7", view(6), 0, 7, 1,
         [orbit](ViewParam *vp) {
             // The swing works like the slide: only the target moves to 158. With a door open, as
             // in the next case, the angle and its image angle jump there instead.
             EXPECT_EQ(orbit(vp).sideTarget, 158);
             EXPECT_EQ(vp->animEndPending, 1);
         },
         {160}},
        {"side swing jumps with a door open", [](ViewParam *vp) { vp->viewMode = 6; vp->doorOpen[2] = 1; }, 0, 7,
         1, [orbit](ViewParam *vp) { EXPECT_EQ(orbit(vp).sideAngle, 158); EXPECT_EQ(orbit(vp).sideImageAngle, 158); },
         {}},
        {"wide side view", [](ViewParam *vp) { vp->wideSideView = 1; }, 0, 3, 1,
         [](ViewParam *vp) { EXPECT_EQ(vp->viewMode, 17); }, {}},
        {"wide split view", [](ViewParam *vp) { vp->wideSplitView = 1; }, 0, 11, 1,
         [](ViewParam *vp) { EXPECT_EQ(vp->viewMode, 22); }, {}},
        {"smooth orbit frame rate", [](ViewParam *vp) { vp->smooth3D = 1; vp->fovOrbit = 44; }, 0, 5, 1,
         [](ViewParam *vp) { EXPECT_EQ(vp->frameRate, 24); EXPECT_EQ(vp->fovOrbit, vp->fovBase); }, {}},
        {"smooth other frame rate", [](ViewParam *vp) { vp->smooth3D = 1; }, 0, 2, 1,
         [](ViewParam *vp) { EXPECT_EQ(vp->frameRate, 60); }, {}},
        // vehicle state
        {"gear reverse", none, 1, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->gear, 1); EXPECT_EQ(vp->reverseDuringRotate, 0); }, {}},
        {"gear reverse while rotating", [](ViewParam *vp) { vp->rotateActive = 1; }, 1, 1, 1,
         [](ViewParam *vp) { EXPECT_EQ(vp->reverseDuringRotate, 1); }, {}},
        {"speed", none, 2, 1501, 1, [](ViewParam *vp) { EXPECT_EQ(vp->speed, 1501); }, {}},
        {"steering clamped high", none, 3, 40, 1, [](ViewParam *vp) { EXPECT_EQ(vp->steeringAngle, 32.0); }, {}},
        {"steering clamped low", none, 3, -50, 1, [](ViewParam *vp) { EXPECT_EQ(vp->steeringAngle, -32.0); }, {}},
        {"doors", [](ViewParam *vp) { vp->viewMode = 6; vp->sideCarLoaded[3] = 1; vp->doorsChanged = 0; }, 4, 0b1010,
         1,
         [](ViewParam *vp) {
             // Bit n is door n: 0b1010 opens doors 1 and 3 and leaves door 0 shut.
             EXPECT_EQ(vp->doorOpen[0], 0);
             EXPECT_EQ(vp->doorOpen[1], 1);
             EXPECT_EQ(vp->doorOpen[3], 1);
             EXPECT_EQ(vp->doorsChanged, 1);
             // A change of doors in view 6 also clears the loaded mark that `before` set.
             EXPECT_EQ(vp->sideCarLoaded[3], 0);
         },
         {}},
        {"front radar levels", none, 5, 0xF3A1, 1,
         [](ViewParam *vp) {
             // One hex digit for each sensor, lowest first: 0xF3A1 gives 1, 10, 3 and 15.
             EXPECT_EQ(vp->frontRadar[0], 1);
             EXPECT_EQ(vp->frontRadar[1], 10);
             EXPECT_EQ(vp->frontRadar[2], 3);
             EXPECT_EQ(vp->frontRadar[3], 15);
         },
         {}},
        {"rear radar levels", none, 5, 65536 + 0x0123, 1,
         [](ViewParam *vp) {
             // Adding 65536 sets bit 16, which sends the four digits to the rear sensors; 0x0123
             // then gives 3, 2, 1 and 0, and the front levels stay as they were.
             EXPECT_EQ(vp->rearRadar[0], 3);
             EXPECT_EQ(vp->rearRadar[2], 1);
             EXPECT_EQ(vp->frontRadar[0], 0);
         },
         {}},
        {"turn signal", none, 6, 2, 1, [](ViewParam *vp) { EXPECT_EQ(vp->turnSignal, 2); }, {}},
        {"turn signal ignored", none, 6, 3, 1, [](ViewParam *vp) { EXPECT_EQ(vp->turnSignal, -1); }, {}},
        // 3D angle
        {"3D angle -45", none, 7, -45, 1, [orbit](ViewParam *vp) { EXPECT_EQ(orbit(vp).angleTarget, 168); EXPECT_EQ(vp->rotateActive, 0); }, {}},
        {"3D angle 180 runs upward", none, 7, 180, 1,
         [orbit](ViewParam *vp) { EXPECT_EQ(orbit(vp).angleTarget, 96); EXPECT_EQ(vp->rotateActive, 1); }, {}},
        {"smooth 3D angle jumps", [](ViewParam *vp) { vp->smooth3D = 1; }, 7, 100, 1,
         [orbit](ViewParam *vp) { EXPECT_EQ(orbit(vp).angleIndex, 53); EXPECT_FLOAT_EQ(orbit(vp).angle3D, 99.375f); }, {}},
        {"smooth 3D angle rotates", [](ViewParam *vp) { vp->smooth3D = 1; }, 7, 270, 1,
         [orbit](ViewParam *vp) { EXPECT_EQ(orbit(vp).angleTarget, 144); EXPECT_EQ(vp->rotateActive, 1); EXPECT_EQ(vp->animEndPending, 1); },
         {160}},
        {"smooth 3D angle refused while rotating", [](ViewParam *vp) { vp->smooth3D = 1; vp->rotateActive = 1; },
         7, 90, -1, [orbit](ViewParam *vp) { EXPECT_EQ(orbit(vp).angleTarget, 0); }, {}},
        {"snapshot split", none, 10, 0, 1, none, {}},
        {"plate", none, 15, 7, 1, [](ViewParam *vp) { EXPECT_EQ(vp->showPlate, 7); }, {}},
        {"demo", none, 16, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->demoMode, 1); }, {}},
        {"luma mode for the next Init", none, 17, 3, 1, [](ViewParam *vp) { EXPECT_EQ(gPendingSettings.lumaMode, 3); EXPECT_EQ(vp->lumaMode, 1); }, {}},
        {"bottom margin", none, 18, 20, 1, [](ViewParam *vp) { EXPECT_EQ(vp->bottomMargin, 20); }, {}},
        // bird's-eye distance
        {"2D distance at 340 refused", [](ViewParam *vp) { vp->flatModel.flatDistance = 340; }, 20, 1, 0,
         [](ViewParam *vp) { EXPECT_EQ(vp->flatModel.flatDistance, 340); }, {}},
        {"2D distance 330 -> 340", [](ViewParam *vp) { vp->flatModel.flatDistance = 330; }, 20, 1, 1,
         [](ViewParam *vp) { EXPECT_EQ(vp->flatModel.flatDistance, 340); }, {}},
        {"2D distance not in view 5", view(5), 20, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->flatModel.flatDistance, 220); }, {}},
        {"2D distance value 2 ignored", none, 20, 2, 1, [](ViewParam *vp) { EXPECT_EQ(vp->flatModel.flatDistance, 220); }, {}},
        {"full mesh flag", none, 21, 0, 1, [](ViewParam *vp) { EXPECT_EQ(vp->full3DMesh, 0); }, {}},
        {"full mesh flag ignored", none, 21, 2, 1, [](ViewParam *vp) { EXPECT_EQ(vp->full3DMesh, 1); }, {}},
        {"animate flag", none, 22, 0, 1, [](ViewParam *vp) { EXPECT_EQ(vp->animateTransition, 0); }, {}},
        {"front track flag", none, 23, 0, 1, [](ViewParam *vp) { EXPECT_EQ(vp->frontTrack, 0); }, {}},
        {"rear track flag", none, 24, 0, 1, [](ViewParam *vp) { EXPECT_EQ(vp->rearTrack, 0); }, {}},
        {"reload parameters", none, 25, 0, 1, [](ViewParam *vp) { EXPECT_EQ(vp->vboRebuild, 1); }, {}},
        // source rectangles and the 3D close-up offsets
        {"front x move", none, 26, 1, 1, [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->srcRectFront[0], 0.155f); EXPECT_FLOAT_EQ(vp->viewQuads[0][0], 0.0775f); }, {}},
        {"front x move out of the picture", [](ViewParam *vp) { vp->srcRectFront[0] = 0.3f; }, 26, 1, 0,
         [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->srcRectFront[0], 0.3f); }, {}},
        {"front x value 2 ignored", none, 26, 2, 1, [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->srcRectFront[0], 0.15f); }, {}},
        {"front x in view 8", view(8), 26, -1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->frontXOffset, -1); }, {}},
        {"front x in view 8 at the limit", [](ViewParam *vp) { vp->viewMode = 8; vp->frontXOffset = 20; }, 26, 1, 0,
         [](ViewParam *vp) { EXPECT_EQ(vp->frontXOffset, 20); }, {}},
        {"front x elsewhere", view(5), 26, 1, 1, [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->srcRectFront[0], 0.15f); }, {}},
        {"front y move up past the edge", [](ViewParam *vp) { vp->srcRectFront[1] = 0.0f; }, 27, -1, 0, [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->srcRectFront[1], 0.0f); }, {}},
        {"front y in view 8", view(8), 27, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->frontYOffset, 19); }, {}},
        {"rear x move", view(1), 28, -1, 1, [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->srcRectRear[0], 0.145f); }, {}},
        {"rear x in view 9", view(9), 28, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->rearXOffset, 1); }, {}},
        {"rear y in view 9 at 50", [](ViewParam *vp) { vp->viewMode = 9; vp->rearYOffset = 50; }, 29, -1, 0,
         [](ViewParam *vp) { EXPECT_EQ(vp->rearYOffset, 50); }, {}},
        {"left x move rebuilds the narrow rects", view(2), 30, -1, 1,
         [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->srcRectLeft[0], 0.445f); EXPECT_FLOAT_EQ(vp->narrowSrcRect[0][0], 0.445f); }, {}},
        {"lr2 angle in view 16", view(16), 30, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->lr2Angle, 27); }, {}},
        {"lr2 offset in view 17", view(17), 31, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->lr2Offset, 49); }, {}},
        {"right y move", view(3), 33, 1, 1, [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->srcRectRight[1], 0.205f); EXPECT_FLOAT_EQ(vp->narrowSrcRect[1][1], 0.205f); }, {}},
        {"right x in view 16 as code 30", [](ViewParam *vp) { vp->viewMode = 16; vp->lr2Angle = 0; }, 32, 1, 0,
         [](ViewParam *vp) { EXPECT_EQ(vp->lr2Angle, 0); }, {}},
        {"front zoom", none, 34, 1, 1,
         [](ViewParam *vp) {
             // Zooming moves the corner by 0.005 and shrinks the size by 0.01, so the centre stays
             // put: 0.15 + 0.7 / 2 and 0.155 + 0.69 / 2 are both 0.5. If one edge would leave the
             // picture, as in the next case, the width is left alone too.
             EXPECT_FLOAT_EQ(vp->srcRectFront[0], 0.155f);
             EXPECT_FLOAT_EQ(vp->srcRectFront[1], 0.055f);
             EXPECT_FLOAT_EQ(vp->srcRectFront[2], 0.69f);
             EXPECT_FLOAT_EQ(vp->srcRectFront[3], 0.89f);
         },
         {}},
        {"front zoom out past the edge", [](ViewParam *vp) { vp->srcRectFront[1] = 0.0f; }, 34, -1, 0,
         [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->srcRectFront[2], 0.7f); }, {}},
        {"front scale in view 8", view(8), 34, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->frontScale, 86); }, {}},
        {"rear scale in view 9 at 97", [](ViewParam *vp) { vp->viewMode = 9; vp->rearScale = 97; }, 35, -1, 0,
         [](ViewParam *vp) { EXPECT_EQ(vp->rearScale, 97); }, {}},
        {"lr2 field of view", view(17), 36, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->lr2AngleF, 69); }, {}},
        {"right zoom", view(3), 37, 1, 1, [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->srcRectRight[2], 0.49f); }, {}},
        // settings
        {"frame rate", none, 61, 30, 1, [](ViewParam *vp) { EXPECT_EQ(vp->frameRate, 30); }, {}},
        {"frame rate 0 ignored", none, 61, 0, 1, [](ViewParam *vp) { EXPECT_EQ(vp->frameRate, 50); }, {}},
        {"frame rate -5 ignored", none, 61, -5, 1, [](ViewParam *vp) { EXPECT_EQ(vp->frameRate, 50); }, {}},
        {"cloth type", none, 62, 4, 1, [](ViewParam *vp) { EXPECT_EQ(vp->calib[4], 4); }, {}},
        {"cloth type 5 ignored", none, 62, 5, 1, [](ViewParam *vp) { EXPECT_EQ(vp->calib[4], 0); }, {}},
        {"car bottom 2", none, 63, 2, 1, [](ViewParam *vp) { EXPECT_EQ(vp->carBottom, 2); EXPECT_EQ(vp->reloadCarBottom, 1); EXPECT_EQ(gPendingSettings.carBottom, 2); }, {}},
        {"car bottom 3 draws the colour", none, 63, 3, 1, [](ViewParam *vp) { EXPECT_EQ(vp->carBottom, 3); EXPECT_EQ(vp->reloadCarBottom, 0); }, {}},
        {"car bottom 4 ignored", none, 63, 4, 1, [](ViewParam *vp) { EXPECT_EQ(vp->carBottom, 1); }, {}},
        {"luma 70", none, 64, 70, 1, [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->lumaGlobal, 0.1f); EXPECT_FLOAT_EQ(vp->lumaGlobal2D, 0.1f); }, {}},
        {"luma 100 ignored", none, 64, 100, 1, [](ViewParam *vp) { EXPECT_EQ(vp->lumaGlobal, 0.0f); }, {}},
        {"front radar distances", none, 65, (33 << 24) | (100 << 16) | (133 << 8) | 0, 1,
         [](ViewParam *vp) {
             // Here the first sensor is the highest byte, the reverse of code 5. A shorter
             // distance gives a higher level: 33 and 0 give 3, 100 gives 2 and 133 gives 1.
             EXPECT_EQ(vp->frontRadar[0], 3);
             EXPECT_EQ(vp->frontRadar[1], 2);
             EXPECT_EQ(vp->frontRadar[2], 1);
             EXPECT_EQ(vp->frontRadar[3], 3);
         },
         {}},
        {"rear radar raw values", [](ViewParam *vp) { vp->radarInputMode = 1; }, 66, (4 << 24) | (200 << 16) | (5 << 8) | 134, 1,
         [](ViewParam *vp) {
             // With `radarInputMode` 1 the bytes are kept without that conversion, except that 4
             // comes out as 5.
             EXPECT_EQ(vp->rearRadar[0], 5);
             EXPECT_EQ(vp->rearRadar[1], 200);
             EXPECT_EQ(vp->rearRadar[2], 5);
             EXPECT_EQ(vp->rearRadar[3], 134);
         },
         {}},
        {"track style", none, 67, 2, 1, [](ViewParam *vp) { EXPECT_EQ(vp->trackStyle, 2); }, {}},
        {"track style 3 ignored", none, 67, 3, 1, [](ViewParam *vp) { EXPECT_EQ(vp->trackStyle, 0); }, {}},
        {"radar input mode clears the levels", [](ViewParam *vp) { vp->frontRadar[1] = 2; vp->rearRadar[3] = 1; }, 68, 1, 1,
         [](ViewParam *vp) { EXPECT_EQ(vp->radarInputMode, 1); EXPECT_EQ(vp->frontRadar[1], 0); EXPECT_EQ(vp->rearRadar[3], 0); }, {}},
        {"reset 3D", [orbit](ViewParam *vp) { orbit(vp).angleIndex = 30; orbit(vp).angleTarget = 40; vp->rotateActive = 1; vp->reverseDuringRotate = 1; }, 69, 0, 1,
         [orbit](ViewParam *vp) {
             // `before` left the engine in the middle of a rotation, with index 30 on its way to
             // 40; both must return to 0 so that no movement remains.
             EXPECT_EQ(orbit(vp).angleIndex, 0);
             EXPECT_EQ(orbit(vp).angleTarget, 0);
             EXPECT_EQ(orbit(vp).angleImageIndex, -1);
             EXPECT_EQ(vp->rotateActive, 0);
             EXPECT_EQ(vp->reverseDuringRotate, 0);
         },
         {}},
        {"2D scale", none, 70, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->fovBase, 52); EXPECT_EQ(vp->fov, 52); }, {}},
        {"2D scale at 51 refused", [](ViewParam *vp) { vp->fovBase = 51; }, 70, 1, 0, [](ViewParam *vp) { EXPECT_EQ(vp->fovBase, 51); }, {}},
        {"animation query idle", none, 71, 0, 0, none, {}},
        {"animation query sliding", [](ViewParam *vp) { vp->viewMode = 13; vp->flatModel.slideTarget = 48; }, 71, 0, 1, none, {}},
        {"animation query auto rotation", [](ViewParam *vp) { vp->smooth3D = 1; vp->viewMode = 5; vp->frameRate = 60; }, 71, 0, 1, none, {}},
        {"wide side flag", none, 72, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->wideSideView, 1); }, {}},
        {"smooth 3D flag", none, 73, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->smooth3D, 1); }, {}},
        {"auto rotate on", [](ViewParam *vp) { vp->smooth3D = 1; vp->viewMode = 5; }, 74, 1, 1,
         [](ViewParam *vp) { EXPECT_EQ(vp->frameRate, 60); EXPECT_EQ(vp->animEndPending, 1); }, {160}},
        {"auto rotate off", [](ViewParam *vp) { vp->smooth3D = 1; vp->viewMode = 15; vp->animEndPending = 1; }, 74, 0, 1,
         [](ViewParam *vp) { EXPECT_EQ(vp->frameRate, 24); EXPECT_EQ(vp->animEndPending, 0); }, {161}},
        {"auto rotate without smooth 3D", view(5), 74, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->frameRate, 50); }, {}},
        {"tyre value flag", none, 75, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->tirePressureValue, 1); }, {}},
        {"tyre icon flag", none, 76, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->tirePressureOn, 1); }, {}},
        {"alpha images flag", none, 77, 0, 1, [](ViewParam *vp) { EXPECT_EQ(vp->carAlphaImages, 0); }, {}},
        {"wide split flag", none, 78, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->wideSplitView, 1); }, {}},
        {"portrait centre on a landscape preset", none, 81, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->portrait2DCenter, 0); }, {}},
        {"bird's-eye on the right", none, 82, 0, 1,
         [](ViewParam *vp) {
             // The bird's-eye picture now starts at 1024 - 352 = 672, and the single view begins
             // at the left edge.
             EXPECT_EQ(vp->flatOnLeft, 0);
             EXPECT_EQ(vp->viewport2D[0], 1024 - 352);
             EXPECT_EQ(vp->viewportSingle[0], 0);
             EXPECT_FLOAT_EQ(vp->aspect3D, 668.0f / 597.0f);
         },
         {}},
        {"portrait 3D with 2D flag", none, 83, 0, 1, [](ViewParam *vp) { EXPECT_EQ(vp->portrait3DWith2D, 0); }, {}},
        {"3D zoom", view(5), 85, 1, 1, [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->fovOrbit, 52.5f); }, {}},
        {"3D zoom outside view 5", view(15), 85, 1, 1, [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->fovOrbit, 53.0f); }, {}},
        {"3D zoom at 60 refused", [](ViewParam *vp) { vp->viewMode = 5; vp->fovOrbit = 60; }, 85, -1, 0,
         [](ViewParam *vp) { EXPECT_FLOAT_EQ(vp->fovOrbit, 60.0f); }, {}},
        {"lr2 offset", view(16), 86, -1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->lr2Offset, 51); }, {}},
        {"lr2 offset elsewhere", view(0), 86, -1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->lr2Offset, 50); }, {}},
        {"lr2 angle at 60 refused", [](ViewParam *vp) { vp->viewMode = 17; vp->lr2Angle = 60; }, 87, -1, 0,
         [](ViewParam *vp) { EXPECT_EQ(vp->lr2Angle, 60); }, {}},
        {"set screen 1", none, 88, 1, 1,
         [](ViewParam *vp) {
             // The preset brings more than a size: `lr2Offset` goes from the 50 of preset 0 to 51.
             EXPECT_EQ(vp->screenPreset, 1);
             EXPECT_EQ(vp->screenWidth, 1280);
             EXPECT_EQ(vp->lr2Offset, 51);
             EXPECT_EQ(vp->viewport2D[2], 440);
         },
         {}},
        {"set screen 12 has no size: preset 0", none, 88, 12, 1,
         [](ViewParam *vp) {
             // Number 12 is accepted but has no size, so preset 0 takes over, also in the number
             // held for the next Init.
             EXPECT_EQ(vp->screenPreset, 0);
             EXPECT_EQ(gJniState.pendingScreenPreset, 0);
             EXPECT_EQ(vp->screenWidth, 1024);
         },
         {}},
        {"set screen 28, portrait without a size: landscape preset 0", none, 88, 28, 1,
         [](ViewParam *vp) {
             // A portrait number without a size falls back in the same way, to 1024 by 600 and not
             // to a portrait layout.
             EXPECT_EQ(vp->screenPreset, 0);
             EXPECT_EQ(vp->screenHeight, 600);
             EXPECT_EQ(vp->viewport2D[0], 2); // the landscape layout, bird's-eye on the left
         },
         {}},
        {"screen preset 12 for the next Init keeps its number", none, 19, 12, 1,
         [](ViewParam *) {
             // Code 19 differs from 88: the number 12 is kept as sent, and just the size falls
             // back to preset 0's 1024.
             EXPECT_EQ(gJniState.pendingScreenPreset, 12);
             EXPECT_EQ(gPendingSettings.screenWidth, 1024);
         },
         {}},
        {"set screen out of range", none, 88, 40, 1, [](ViewParam *vp) { EXPECT_EQ(vp->screenPreset, 0); EXPECT_EQ(vp->screenHeight, 600); }, {}},
        {"resolution", none, 89, (800 << 16) | 1280, 1, [](ViewParam *vp) { EXPECT_EQ(vp->screenPreset, 21); EXPECT_EQ(vp->viewport2D[3], 640); }, {}},
        {"resolution too small", none, 89, (1024 << 16) | 200, 0, [](ViewParam *vp) { EXPECT_EQ(vp->screenHeight, 600); }, {}},
        {"safe line flag", none, 90, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->safeLineOn, 1); }, {}},
        {"follow steering flag", none, 91, 1, 1, [](ViewParam *vp) { EXPECT_EQ(vp->follow3DSteering, 1); }, {}},
    };
}

// Runs the whole table against one engine. Init happens once, and each round rewinds the state,
// applies `before`, sends the command and then checks result, fields and signals.
TEST_F(Commands, EveryCodeThroughTheEntry)
{
    init();
    // A snapshot of the engine right after Init: every case starts from it.
    auto fresh = std::make_unique<ViewParam>();
    // A byte copy takes pointers as they are, `track` among them, so it fits only the engine it
    // was taken from. What they lead to is not rewound.
    memcpy((void *)fresh.get(), (void *)vp, sizeof(ViewParam));
    // The pending settings live outside `ViewParam`, and codes such as 17 and 63 write to them, so
    // they need a copy of their own.
    const PendingSettings pending = gPendingSettings;
    for (const Case &c : cases()) {
        // Adds the case's name to a failure message, since all rows share the checks in this loop.
        SCOPED_TRACE(c.what);
        memcpy((void *)vp, (void *)fresh.get(), sizeof(ViewParam));
        gPendingSettings = pending;
        c.before(vp);
        EXPECT_EQ(cmd(c.code, c.value), c.result);
        c.check(vp);
        // Signals are read in every round, even when none is expected, so a stray one is blamed on
        // the command that sent it.
        EXPECT_EQ(signals(), c.signals);
    }
}

TEST_F(Commands, RectangleMovesMarkTheSingleViewGuideLinesOnly)
{
    init();
    TrackDrawer *d = vp->track->drawer;
    // Cleared by hand first, so that a mark seen below can come only from the command.
    d->groundDirty = d->singleViewDirty = d->view3DDirty = false;
    EXPECT_EQ(cmd(26, 1), 1);
    EXPECT_TRUE(d->singleViewDirty);
    EXPECT_FALSE(d->groundDirty);
    EXPECT_FALSE(d->view3DDirty);
    // Cleared again, or the mark from the first move would hide what the ignored value does.
    d->singleViewDirty = false;
    EXPECT_EQ(cmd(26, 5), 1); // ignored value: nothing marked
    EXPECT_FALSE(d->singleViewDirty);
}

// Saves over an existing file and compares it field by field with the engine, using a reader that
// shares no code with the writer. A mistake made the same way in writing and reading would pass a
// round trip but not this.
TEST_F(Commands, ConfigSaveWritesTheFieldsThroughATemporaryFile)
{
    init();
    const std::string path = files + "common/config.bin";
    std::ofstream(path) << "old settings";
    // 0.125 and the 77 below differ from the 0.15 and 50 that Init leaves, so a file of mere
    // defaults would not match.
    vp->srcRectFront[0] = 0.125f;
    vp->lr2Offset = 77;
    vp->rearYOffset = 12.5f;
    logLines().clear();
    EXPECT_EQ(cmd(60, 0), 1);
    EXPECT_EQ(countLines("---------CMD_CONFIG_SAVE:" + path + " "), 1);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // An independent reader of the 108-byte layout.
    std::string out = root.path() + "/fields.txt";
    // The format reads 18 floats, 2 integers and 7 floats, little-endian and without padding: 27
    // values of 4 bytes make 108. `repr` prints enough digits for each value to be read back
    // exactly.
    std::string script = "import struct,sys\n"
                         "d=open(sys.argv[1],'rb').read()\n"
                         "assert len(d)==108, len(d)\n"
                         "v=struct.unpack('<18f2i7f',d)\n"
                         "open(sys.argv[2],'w').write(' '.join(repr(x) for x in v))\n";
    // The script stands in double quotes for the shell, so it may hold single quotes but no double
    // quote, dollar sign or backquote.
    std::string cmdline = "/usr/bin/python3 -c \"" + script + "\" '" + path + "' '" + out + "'";
    // A failed `assert` in the script gives a non-zero exit, so a file of the wrong size ends the
    // test here.
    ASSERT_EQ(system(cmdline.c_str()), 0);
    std::ifstream in(out);
    std::vector<double> v{std::istream_iterator<double>(in), std::istream_iterator<double>()};
    ASSERT_EQ(v.size(), 27u);
    // The rectangles in file order, four floats each, so value 4 is `srcRectRear[0]`.
    const float *rects[4] = {vp->srcRectFront, vp->srcRectRear, vp->srcRectLeft, vp->srcRectRight};
    for (int r = 0; r < 4; r++)
        for (int i = 0; i < 4; i++)
            EXPECT_EQ((float)v[r * 4 + i], rects[r][i]);
    EXPECT_EQ((float)v[16], vp->flatModel.flatDistance);
    EXPECT_EQ((float)v[17], vp->fovBase);
    EXPECT_EQ(v[18], 77);
    EXPECT_EQ(v[19], vp->lr2Angle);
    const float tail[7] = {vp->lr2AngleF, vp->frontScale, vp->frontXOffset, vp->frontYOffset,
                           vp->rearScale, vp->rearXOffset, vp->rearYOffset};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ((float)v[20 + i], tail[i]);
}

TEST_F(Commands, ConfigSaveIntoAFolderItCannotWriteKeepsTheOldFile)
{
    init();
    const std::string path = files + "common/config.bin";
    std::ofstream(path) << "old settings";
    // The temporary name taken by a folder: the write fails, the old file stays whole.
    std::filesystem::create_directories(path + ".tmp");
    // Code 60 gives 1 here as well, so its result does not tell whether the file was replaced.
    EXPECT_EQ(cmd(60, 0), 1);
    std::ifstream in(path);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(s, "old settings");
}

} // namespace

namespace {

// A full-size params.bin copy of junk is a torn copy: Init takes the next
// copy instead of handing the junk to the mesh builders.
TEST_F(Commands, InitPassesOverACopyThatCannotDescribeCameras)
{
    const std::string first = root.path() + "/sdcard/zarn/params.bin";
    std::filesystem::create_directories(root.path() + "/sdcard/.zarn");
    // The good file has to reach the second place before the first one is overwritten below.
    std::filesystem::copy_file(first, root.path() + "/sdcard/.zarn/params.bin",
                               std::filesystem::copy_options::overwrite_existing);
    const auto placed = f_intrinsic_matrixArray;
    // The junk has the full size, so a check of the length alone would let it through.
    std::string junk(kParamsFileSize, '\0');
    // A fixed pattern, starting with bytes 7, 138 and 13, gives the same junk on each run.
    for (size_t i = 0; i < junk.size(); i++)
        junk[i] = (char)(i * 131 + 7);
    std::ofstream(first, std::ios::binary | std::ios::trunc) << junk;
    // Cleared, or the old contents would satisfy the check below even if Init read nothing.
    f_intrinsic_matrixArray = {};
    logLines().clear();
    init();
    EXPECT_EQ(f_intrinsic_matrixArray[2], placed[2]);
    EXPECT_EQ(vp->vehicleLength, 523);
    // One failure line means that one copy was refused and the next accepted.
    EXPECT_EQ(countLines("---loadParams,read params failed!"), 1);
}

} // namespace
