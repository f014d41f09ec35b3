/*
 * Works out the guide lines and tyre tracks for the current steering angle and hands them one at a
 * time to the track's drawer. ZarnSetTireAngle stores angle and gear and marks all three view
 * kinds dirty; DrawTrack later picks a turn or the straight lines from them. Each drawing method
 * fills the drawer's fields, draws its lines and then clears the mark of the current view kind
 * alone, so the other kinds stay marked until they are drawn themselves. Everything reads the
 * shared pViewParam.
 */
#include "surround/track_geometry.h"

#include <GLES2/gl2.h>
#include <cmath>
#include <cstring>

#include "surround/view_param.h"

namespace {

// Entries 1 and 2 are the front and rear axle positions along the car and entry 3 is the tyre
// width. The constructor's wheelBase and sideGap are derived from these: 171.0 + 158.8 = 329.8 and
// 25.9 / 3 = 8.633333, so change them together.
constexpr float kDefaultParams[6] = {76.5f, 171.0f, -158.8f, 25.9f, 72.2f, 83.9f};
constexpr float kMaxSteering = 32.0f;
constexpr double kSameAngle = 1e-6;
// From these steering angles the inner guide line and the inner tyre track of
// a forward turn leave the single camera views.
constexpr float kInnerLineLimit = 20.0f;
constexpr float kInnerTireLimit = 25.0f;

double rad(double deg) { return deg * M_PI / 180.0; }
float deg(double r) { return (float)(r * 180.0 / M_PI); }

// The turning centre on the rear-axle line, R from it to the car's outer side.
struct Turn {
    float R, cx, cy;
    bool left;
    // Start angle of a line whose angle about the centre is theta (radians).
    float start(double theta) const { return left ? deg(theta) : 180.0f - deg(theta); }
};

// The angle must be above 0, since tan(0) would make R infinite; DrawTrack sends 0 to the straight
// lines and negates right-hand angles. At 30 degrees and wheelBase 329.8, R is about 571. A right
// turn mirrors the centre and the start angles.
Turn turnOf(const ZarnTrack &t, float angle, bool left)
{
    const float R = (float)(t.wheelBase / tan(rad(angle)));
    const float off = R - t.carWidth / 2;
    return {R, left ? -off : off, t.trackParams[2], left};
}

} // namespace

// Reads the vehicle size from pViewParam, which must therefore exist first.
ZarnTrack::ZarnTrack()
    : ribbonWidth(5.0f), lineLength(500.0f), trackParams{}, carWidth((float)pViewParam->vehicleWidth),
      carLength((float)pViewParam->vehicleLength), wheelBase(329.8f), sideGap(8.633333f),
      drawer(new TrackDrawer(5.0f))
{
    memcpy(trackParams, kDefaultParams, sizeof trackParams);
}

// Also resets lineLength and takes the vehicle size afresh. It marks nothing dirty itself.
void ZarnTrack::SetTrackParams(const float p[6])
{
    lineLength = 500.0f;
    memcpy(trackParams, p, sizeof trackParams);
    carWidth = (float)pViewParam->vehicleWidth;
    carLength = (float)pViewParam->vehicleLength;
    wheelBase = p[1] - p[2];
    sideGap = p[3] / 3;
}

// The view kind is part of the slot, so the same line has a different slot in each kind of view.
int ZarnTrack::slotOf(int line) { return line + 2 * (int)currentTrackKind(); }

void ZarnTrack::arc(const float *view, const float *proj, int slot, float cx, float cy, float start, float sw,
                    float r, float len)
{
    drawer->centerX = cx;
    drawer->centerY = cy;
    drawer->startAngle = start;
    drawer->sweep = sw;
    drawer->radius = r;
    drawer->length = len;
    drawer->slot = slot;
    drawer->draw(view, proj, 0);
}

void ZarnTrack::clearKindMark()
{
    switch (currentTrackKind()) {
    case TRACK_SINGLE_VIEW:
        drawer->singleViewDirty = false;
        break;
    case TRACK_3D_VIEW:
        drawer->view3DDirty = false;
        break;
    default:
        drawer->groundDirty = false;
    }
}

void ZarnTrack::forwardTurn(const float *view, const float *proj, float angle, bool left)
{
    const ViewParam *vp = pViewParam;
    const float W = carWidth, WB = wheelBase, tire = trackParams[3];
    const Turn turn = turnOf(*this, angle, left);
    const float R = turn.R, cx = turn.cx, cy = turn.cy;
    const float sw = left ? 1.0f : -1.0f;
    auto start = [&turn](double theta) { return turn.start(theta); };
    const bool single = currentTrackKind() == TRACK_SINGLE_VIEW;

    // The line starts level with the front axle, sideGap outside the car, and its radius is the
    // hypotenuse to that point. At 30 degrees: atan(329.8 / 579.9) is about 29.6 degrees and r1
    // about 667, before the half ribbon added on right turns.
    double t1 = atan(WB / (R + sideGap));
    float r1 = (float)(WB / sin(t1)) + (left ? 0.0f : ribbonWidth / 2);
    arc(view, proj, slotOf(0), cx, cy, start(t1), sw, r1, (float)(lineLength * (1 + sin(t1))));
    if (!single || angle < kInnerLineLimit) {
        // The inner line starts half a wheelbase ahead of the rear axle. R - W - sideGap has to
        // stay positive; at the 32 degree limit with the default wheelbase R is still about 528.
        double t2 = atan((WB / 2) / (R - W - sideGap));
        float r2 = (float)((WB / 2) / sin(t2)) - (left ? ribbonWidth / 2 : 0.0f);
        arc(view, proj, slotOf(1), cx, cy, start(t2), sw, r2, (float)(lineLength * (1 + cos(t2) / 2)));
    }
    if (vp->trackStyle == 1 || vp->trackStyle == 2) {
        // Must be set before the tyre arcs, as arc() does not pass a ribbon width.
        drawer->tireRibbonWidth = tire;
        double t3 = atan(WB / (R - tire / 2));
        arc(view, proj, slotOf(kTrackTireSlot), cx, cy, start(t3), sw, (float)(WB / sin(t3)),
            (float)(lineLength * (1 + sin(t3))));
        if (!single || angle < kInnerTireLimit) {
            double t4 = atan(WB / (R - W + tire / 2));
            arc(view, proj, slotOf(kTrackTireSlot + 1), cx, cy, start(t4), sw, (float)(WB / sin(t4)),
                (float)(lineLength * (1 + sin(t4))));
        }
    }
    clearKindMark();
}

// Lines start from the rear axle and sweep opposite to the forward turn. The line numbers swap
// sides too: 0 is the inner line here and 1 the outer, and the tyre slots follow the same order.
void ZarnTrack::reverseTurn(const float *view, const float *proj, float angle, bool left)
{
    const ViewParam *vp = pViewParam;
    const float W = carWidth, tire = trackParams[3];
    const Turn turn = turnOf(*this, angle, left);
    const float R = turn.R, cx = turn.cx, cy = turn.cy;
    const float sw = left ? -1.0f : 1.0f;
    auto start = [&turn](double theta) { return turn.start(theta); };
    // The outer line starts beside the front corner, which swings out.
    const double h = carLength / 2.0 - trackParams[2] - trackParams[4] / 2.0;

    arc(view, proj, slotOf(0), cx, cy, start(0), sw, R - W - sideGap, lineLength);
    double t2 = atan(h / (R + sideGap));
    // h is added to the length because this line first has to pass along the car before it reaches
    // the ground behind it.
    arc(view, proj, slotOf(1), cx, cy, start(t2), sw, (float)(h / sin(t2)),
        (float)((h + lineLength) * (1 + sin(t2) / 4)));
    if (vp->trackStyle == 1 || vp->trackStyle == 2) {
        drawer->tireRibbonWidth = tire;
        arc(view, proj, slotOf(kTrackTireSlot), cx, cy, start(0), sw, R - W + tire / 2, lineLength);
        arc(view, proj, slotOf(kTrackTireSlot + 1), cx, cy, start(0), sw, R - tire / 2, lineLength);
    }
    clearKindMark();
}

void ZarnTrack::straight(const float *view, const float *proj, float startY)
{
    const ViewParam *vp = pViewParam;
    const float W = carWidth, tire = trackParams[3];
    const float side = W / 2 + sideGap;
    // Puts the tyre's outer edge 5 inside the car's side: W = 180 and tire = 25.9 give 72.05, with
    // the edge at 85.
    const float tireX = (W - 10 - tire) / 2;
    const struct {
        int line;
        float x;
    } lines[] = {{0, -side}, {1, side}, {kTrackTireSlot, -tireX}, {kTrackTireSlot + 1, tireX}};
    // The guide lines must stay ahead of the tyre lines, because the first tyre line ends the loop
    // when trackStyle asks for none.
    for (const auto &l : lines) {
        if (l.line >= kTrackTireSlot) {
            if (vp->trackStyle != 1 && vp->trackStyle != 2)
                break;
            drawer->tireRibbonWidth = tire;
        }
        drawer->centerX = l.x;
        drawer->centerY = startY;
        drawer->startAngle = 0;
        drawer->sweep = 1;
        drawer->radius = 0;
        drawer->length = lineLength;
        drawer->slot = slotOf(l.line);
        drawer->draw(view, proj, 1);
    }
    clearKindMark();
}

void ZarnTrack::FrontLeft(const float *view, const float *proj, float angle) { forwardTurn(view, proj, angle, true); }
void ZarnTrack::FrontRight(const float *view, const float *proj, float angle)
{
    forwardTurn(view, proj, angle, false);
}
void ZarnTrack::BackLeft(const float *view, const float *proj, float angle) { reverseTurn(view, proj, angle, true); }
void ZarnTrack::BackRight(const float *view, const float *proj, float angle)
{
    reverseTurn(view, proj, angle, false);
}
void ZarnTrack::Front(const float *view, const float *proj) { straight(view, proj, trackParams[1]); }
// Starts at the front axle's distance mirrored behind the centre, not at the rear axle.
void ZarnTrack::Back(const float *view, const float *proj) { straight(view, proj, -trackParams[1]); }

// Gear 0 draws forward and gear 1 reverse, each with its own switch; any other gear draws nothing.
// Positive angles turn left.
void DrawTrack()
{
    ViewParam *vp = pViewParam;
    ZarnTrack *t = vp->track;
    if (!t)
        return;
    if ((vp->gear == 1 && vp->rearTrack == 0) || (vp->gear == 0 && vp->frontTrack == 0))
        return;
    glEnable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    // The weight is the alpha already in the framebuffer: where it is 1 the track replaces the
    // picture, where it is 0 the picture stays.
    glBlendFunc(GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA);
    const float a = (float)vp->steeringAngle;
    const float *view = vp->matOverlay, *proj = vp->matProj;
    if (vp->gear == 0) {
        if (a > 0)
            t->FrontLeft(view, proj, a);
        else if (a < 0)
            t->FrontRight(view, proj, -a);
        else
            t->Front(view, proj);
    } else if (vp->gear == 1) {
        if (a > 0)
            t->BackLeft(view, proj, a);
        else if (a < 0)
            t->BackRight(view, proj, -a);
        else
            t->Back(view, proj);
    }
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
}

int ZarnSetTireAngle(float angle, int gear)
{
    ViewParam *vp = pViewParam;
    // Limited before the comparison below, so going from 40 to 35 is 32 both times and counts as
    // no change.
    if (angle > kMaxSteering)
        angle = kMaxSteering;
    else if (angle < -kMaxSteering)
        angle = -kMaxSteering;
    const double a = angle;
    // A change of gear alone still passes, since it swaps the whole set of lines.
    if (fabs(vp->steeringAngle - a) <= kSameAngle && gear == vp->gear)
        return 1;
    if (vp->viewMode == 6 || vp->viewMode == 7) {
        bool doorOpen = false;
        for (int d : vp->doorOpen)
            doorOpen = doorOpen || d == 1;
        // The side pictures show the tyres at the new angle, unless door pictures stand in.
        if (!(doorOpen && vp->doorImagesValid == 1))
            memset(vp->sideCarLoaded, 0, sizeof vp->sideCarLoaded);
    }
    vp->steeringAngle = a;
    vp->gear = gear;
    ZarnTrackMarkDirty(true, true, true);
    return 1;
}

// Only adds marks: false leaves a mark as it was, and clearKindMark is what takes it away. Without
// view parameters or a track it does nothing.
void ZarnTrackMarkDirty(bool ground, bool singleView, bool view3D)
{
    ZarnTrack *t = pViewParam ? pViewParam->track : nullptr;
    if (!t)
        return;
    t->drawer->groundDirty = t->drawer->groundDirty || ground;
    t->drawer->singleViewDirty = t->drawer->singleViewDirty || singleView;
    t->drawer->view3DDirty = t->drawer->view3DDirty || view3D;
}
