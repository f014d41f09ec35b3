// The per-frame driver behind the Draw entry: pacing, car-picture preload,
// demo animation, view animations with their signals to Java, and the draw
// of the current view mode.
#pragma once

#include <cstdint>

// Time source and sleep of the pacing; tests replace them.
struct FrameClock {
    int64_t (*now)();           // milliseconds, monotonic
    void (*sleepMs)(int64_t ms); // ms is 1..period
};
// Null restores the library's own clock (GetTickCount, usleep). Takes gApiMutex.
void ZarnSetFrameClock(const FrameClock *clock);

// One frame; the caller holds gApiMutex: cameraTexture is frame[0] of the entry (-1: none
// ready). Returns 1.
int ZarnFrame(int cameraTexture);

struct ViewParam;
// The colour and alpha pictures of a 3D angle of the selected car into two textures.
void ZarnLoadAnglePicture(ViewParam *vp, int angle, uint32_t colour, uint32_t alpha);

// Draws the current view mode (view_dispatch.cpp).
void ZarnDraw();

// State of the demo animation.
struct DemoState {
    float step;
    int32_t gear;
};
extern DemoState gDemoState;
// Side-view tyre animation counters.
extern int32_t gTireTick, gTireStep;
// Times of the current frame and of the previous frame's start of drawing.
extern int64_t nowTime, preTime;
