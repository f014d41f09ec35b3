// Screen presets and the viewports they give.
#pragma once

struct ScreenPreset {
    int lr2Offset;
    int lr2Angle;
    int width;
    int height;
};

constexpr int kScreenPresetCount = 40;
// Rows 0-19 landscape, 20-39 portrait.
extern const ScreenPreset lr_offset_angle[kScreenPresetCount];

// The screen size that CMD_SCREEN_PRESET and CMD_SET_SCREEN give to a preset
// number: numbers without a size of their own, and numbers outside 0..39,
// give 1024x600 (the latter with preset 0). Returns the preset row used.
int ZarnPresetCommandSize(int preset, int *width, int *height);
// True for the numbers 0..39 that have a command size of their own.
bool ZarnPresetHasCommandSize(int preset);

// Row nearest in aspect ratio among the landscape (w > h) or portrait rows.
int ZarnGetScreenIndex(int width, int height);

// Viewports for screenWidth, screenHeight, screenPreset, flatOnLeft and
// bottomMargin of pViewParam; then the aspects and the preset's wide-side values.
void ZarnSetScreen();
// The landscape viewports of ZarnSetScreen for the side flatOnLeft names.
void ZarnSetLandscapeViewports();
