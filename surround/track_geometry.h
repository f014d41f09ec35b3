// Parking guide lines: where the car goes with the current gear and steering
// angle. Each line is an arc about the turning centre on the rear-axle line,
// or a straight segment with the wheels straight, handed to the ribbon drawer.
#pragma once

#include "surround/track_ribbon.h"

struct ZarnTrack {
    ZarnTrack();
    ZarnTrack(const ZarnTrack &) = delete;
    ZarnTrack &operator=(const ZarnTrack &) = delete;

    // The car's record: [1] front axle y, [2] rear axle y (negative),
    // [3] tyre width, [4] front corner depth; [0], [5] not used here.
    void SetTrackParams(const float p[6]);
    // A turn; angle is the steering angle's magnitude in degrees (> 0).
    void FrontLeft(const float *view, const float *proj, float angle);
    void FrontRight(const float *view, const float *proj, float angle);
    void BackLeft(const float *view, const float *proj, float angle);
    void BackRight(const float *view, const float *proj, float angle);
    // Straight travel.
    void Front(const float *view, const float *proj);
    void Back(const float *view, const float *proj);

    float ribbonWidth;
    float lineLength;
    float trackParams[6];
    float carWidth;
    float carLength;
    float wheelBase;
    float sideGap;
    TrackDrawer *drawer;

private:
    void forwardTurn(const float *view, const float *proj, float angle, bool left);
    void reverseTurn(const float *view, const float *proj, float angle, bool left);
    void straight(const float *view, const float *proj, float startY);
    void arc(const float *view, const float *proj, int slot, float cx, float cy, float start, float sweep,
             float radius, float length);
    // Slot of a line (0 or 1 guide line, 6 or 7 tyre track) in the current kind.
    static int slotOf(int line);
    void clearKindMark();
};

// Draws the guide lines of the current frame through matOverlay and matProj.
void DrawTrack();
// Steering angle (clamped to -32..32 degrees) and gear; always 1.
int ZarnSetTireAngle(float angle, int gear);
// Marks the guide lines of the named kinds for rebuilding at their next draw.
void ZarnTrackMarkDirty(bool ground, bool singleView, bool view3D);
