/*
 * Ties preset numbers to screen sizes and lays the views out on the current screen. The layout
 * half works on the shared pViewParam, so its screen size, preset, flatOnLeft and bottomMargin
 * must be set before ZarnSetScreen runs. The rectangles come first, then the aspects taken from
 * them, then the two preset values, which are looked up by number and not by size.
 */
#include "surround/screen_presets.h"

#include <cmath>

#include "surround/view_param.h"
#include "surround/zarn_log.h"

// The position in the table is the preset number, so rows cannot be reordered. Rows 11-19 repeat
// row 0 and rows 28-39 repeat row 20, which keeps every number usable.
const ScreenPreset lr_offset_angle[kScreenPresetCount] = {
    {50, 28, 1024, 600},  {51, 29, 1280, 720},  {76, 40, 1280, 480},  {47, 25, 1280, 800},  {76, 40, 1920, 720},
    {60, 33, 1920, 860},  {51, 29, 1920, 1080}, {48, 26, 2000, 1200}, {60, 33, 1600, 720},  {47, 25, 1920, 1200},
    {42, 22, 1024, 768},  {50, 28, 1024, 600},  {50, 28, 1024, 600},  {50, 28, 1024, 600},  {50, 28, 1024, 600},
    {50, 28, 1024, 600},  {50, 28, 1024, 600},  {50, 28, 1024, 600},  {50, 28, 1024, 600},  {50, 28, 1024, 600},
    {67, 36, 768, 1024},  {50, 28, 800, 1280},  {50, 27, 1080, 1920}, {67, 36, 960, 1280},  {90, 44, 768, 720},
    {77, 40, 768, 880},   {60, 33, 800, 1100},  {61, 32, 1080, 1650}, {67, 36, 768, 1024},  {67, 36, 768, 1024},
    {67, 36, 768, 1024},  {67, 36, 768, 1024},  {67, 36, 768, 1024},  {67, 36, 768, 1024},  {67, 36, 768, 1024},
    {67, 36, 768, 1024},  {67, 36, 768, 1024},  {67, 36, 768, 1024},  {67, 36, 768, 1024},  {67, 36, 768, 1024},
};

namespace {

constexpr int kDefaultWidth = 1024;
constexpr int kDefaultHeight = 600;

// Sizes the preset commands give; {0, 0} where a number has none of its own.
const int kCommandSize[kScreenPresetCount][2] = {
    {1024, 600}, {1280, 720}, {1280, 480}, {1280, 800},  {1920, 720},  {1920, 860},  {1920, 1080}, {2000, 1200},
    {1600, 720}, {1920, 1200}, {0, 0},     {0, 0},       {0, 0},       {0, 0},       {0, 0},       {1000, 600},
    {1024, 458}, {960, 600},  {1024, 576}, {1024, 384},  {768, 1024},  {800, 1280},  {1080, 1920}, {960, 1280},
    {768, 720},  {768, 880},  {800, 1100}, {1080, 1650}, {0, 0},       {0, 0},       {0, 0},       {0, 0},
    {0, 0},      {436, 600},  {375, 600},  {337, 600},   {640, 600},   {392, 600},   {523, 600},   {450, 600},
};

} // namespace

int ZarnPresetCommandSize(int preset, int *width, int *height)
{
    if (preset < 0 || preset >= kScreenPresetCount)
        preset = 0;
    int w = kCommandSize[preset][0], h = kCommandSize[preset][1];
    // Width 0 is the mark for "no size of its own": preset 10 gives 1024x600, yet 10 is still
    // returned.
    if (w == 0) {
        w = kDefaultWidth;
        h = kDefaultHeight;
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    return preset;
}

bool ZarnPresetHasCommandSize(int preset)
{
    return preset >= 0 && preset < kScreenPresetCount && kCommandSize[preset][0] != 0;
}

int ZarnGetScreenIndex(int width, int height)
{
    float r = height != 0 ? (float)width / (float)height : 0.0f;
    // A square screen, or height 0 (which makes r 0), searches rows 20-39.
    int first = r > 1 ? 0 : 20;
    int best = first;
    float bestDiff = std::fabs((float)lr_offset_angle[first].width / lr_offset_angle[first].height - r);
    for (int row = first + 1; row < first + 20; row++) {
        float d = std::fabs((float)lr_offset_angle[row].width / lr_offset_angle[row].height - r);
        // Strictly smaller, so the lowest row wins a tie: 1920x1080 gives row 1 (1280x720, the
        // same 16:9), not row 6.
        if (d < bestDiff) {
            best = row;
            bestDiff = d;
        }
    }
    ZLOGI("---------ZarnGetScreenIndex,%d", best);
    return best;
}

namespace {
void setRect(float *dst, float x, float y, float w, float h)
{
    dst[0] = x;
    dst[1] = y;
    dst[2] = w;
    dst[3] = h;
}
} // namespace

void ZarnSetLandscapeViewports()
{
    ViewParam *vp = pViewParam;
    const int W = vp->screenWidth, H = vp->screenHeight, B = vp->bottomMargin;
    // The flat view takes 352/1024 of the width, cut to whole pixels: W = 1280 gives 440. On the
    // left the single view then starts at 444; on the right the flat view starts at 840 and the
    // single view ends at 838.
    int w2 = (int)((float)W / 1024 * 352);
    if (vp->flatOnLeft == 1) {
        setRect(vp->viewport2D, 2, 3, w2, H - 3);
        setRect(vp->viewportSingle, w2 + 4, B + 3, W - (w2 + 4), H - (B + 3));
        setRect(vp->viewportSplit, 2, 3, W - 2, H - 3);
    } else {
        setRect(vp->viewport2D, W - w2, 0, w2, H);
        setRect(vp->viewportSingle, 0, B, W - w2 - 2, H - B);
        setRect(vp->viewportSplit, 0, 0, W, H);
    }
}

void ZarnSetScreen()
{
    ViewParam *vp = pViewParam;
    const int W = vp->screenWidth, H = vp->screenHeight;
    if (isPortraitPreset(vp->screenPreset)) {
        // Halves are whole pixels with a gap of 2: H = 1024 gives 0-512 for the flat view and
        // 514-1024 for the other.
        setRect(vp->viewport2D, 0, 0, W, H / 2);
        setRect(vp->viewportSingle, 0, H / 2 + 2, W, H / 2 - 2);
        setRect(vp->viewportSplit, 0, H / 2 + 2, W, H / 2 - 2);
        setRect(vp->viewportAlt2D, 0, 0, W, H);
    } else {
        ZarnSetLandscapeViewports();
    }
    vp->aspect3D = vp->viewportSingle[2] / vp->viewportSingle[3];
    vp->aspectSplit = vp->viewportSplit[2] / vp->viewportSplit[3];
    // An unknown number uses row 0 for these values only; vp->screenPreset itself is not changed.
    int preset = vp->screenPreset >= 0 && vp->screenPreset < kScreenPresetCount ? vp->screenPreset : 0;
    vp->lr2Offset = lr_offset_angle[preset].lr2Offset;
    vp->lr2Angle = lr_offset_angle[preset].lr2Angle;
}
