/*
 * Draws the pictures that lie over the camera view: safe-distance strips, tyre values and icons,
 * radar marks, plate, lines and logo. Most drawing functions compute four corners on the CPU, take
 * the view product as matrix and pass both to DrawPicture, which ends in a four-index triangle
 * strip read from client memory. They need a current GL context and a set pViewParam, which holds
 * the textures, programs and car state. The radar functions also advance a blink counter with each
 * call, so their rhythm follows the call rate.
 */
#include "surround/overlays.h"

#include <GLES2/gl2.h>
#include <cmath>
#include <cstdio>

#include "calib/plate_pictures.h"
#include "surround/car_overlay.h"
#include "surround/car_params.h"
#include "surround/gl_matrix.h"
#include "surround/gl_programs.h"
#include "surround/jni_state.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

namespace {

constexpr float kOverlayZ = -90.0f;
// Sets the corner order for picture quads: vertex 1 lies along v from vertex 0, and vertex 2 along
// u. Positions drawn with these coordinates have to follow it, or the picture comes out turned or
// mirrored.
constexpr float kStandardTex[8] = {0, 0, 0, 1, 1, 0, 1, 1};
// Begins at the bottom left, so kScreenTex starts with v = 1 to put the picture's v = 0 edge at
// the top.
constexpr float kScreenQuad[12] = {-1, -1, 0, -1, 1, 0, 1, -1, 0, 1, 1, 0};
constexpr float kScreenTex[8] = {0, 1, 0, 0, 1, 1, 1, 0};
constexpr uint16_t kStrip[4] = {0, 1, 2, 3};

// Safe-distance strips: 17 wide, 118 long, outer edge 15 outside the car's side.
constexpr float kSafeOutside = 15.0f;
constexpr float kSafeInside = 2.0f;
constexpr float kSafeLength = 118.0f;

// Tyre pictures.
constexpr float kTyreGap = 5.0f;
constexpr unsigned kMaxPressure = 1000;
constexpr int kTempLimit = 99;
constexpr float kValueWidth[2] = {66.0f, 88.0f};      // rear, front
constexpr float kValueTopWhole[2] = {-48.0f, -34.0f}; // with a temperature line
// Measured from z = -90, these give half the height of the whole picture: 28 instead of 56 in
// front, 21 instead of 42 at the rear. Showing half the texture therefore keeps its scale.
constexpr float kValueTopHalf[2] = {-69.0f, -62.0f};  // only the pressure line
constexpr float kIconSize[2] = {33.0f, 44.0f};
constexpr float kGroundIcon = 33.0f;
constexpr int kStatusLeak = 3;

// Radar.
constexpr int kFlashPeriod = 13;
constexpr float kRadarMargin = 10.0f;
constexpr float kRadarGap = 5.0f;
constexpr float kRadarLineRatio = 43.0f / 168.0f;
constexpr int kMaxLevel = 3;
constexpr int kWallRed = 34, kWallYellow = 101, kWallGreen = 151;

// The buffers are unbound because positions, texture coordinates and indices are passed as plain
// pointers; with a buffer bound, GL would take those pointers as offsets into it.
void useBlend()
{
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

// A location of -1 means that the program lacks the attribute: without a position nothing is
// drawn, without a texture coordinate only that array is left out. The arrays must live until
// glDrawElements returns.
void drawStrip(int32_t posLoc, const float *positions, int size, int32_t texLoc, const float *texCoords)
{
    if (posLoc < 0)
        return;
    glEnableVertexAttribArray((GLuint)posLoc);
    glVertexAttribPointer((GLuint)posLoc, size, GL_FLOAT, GL_FALSE, 0, positions);
    if (texLoc >= 0) {
        glEnableVertexAttribArray((GLuint)texLoc);
        glVertexAttribPointer((GLuint)texLoc, 2, GL_FLOAT, GL_FALSE, 0, texCoords);
    }
    glDrawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_SHORT, kStrip);
}

void drawSinglePic(uint32_t texture, const float *matrix, const float *positions, const float *tex, int bPicture,
                   float luma)
{
    const ProgramRec &r = pViewParam->progSinglePic;
    if (!r.program)
        return;
    useBlend();
    glUseProgram(r.program);
    glUniformMatrix4fv(r.loc[SINGLE_U_MATPROJ], 1, GL_FALSE, matrix);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glUniform1i(r.loc[SINGLE_U_TEXTURE], 0);
    glUniform1i(r.loc[SINGLE_U_BPICTURE], bPicture);
    glUniform1f(r.loc[SINGLE_U_LUMAALL], luma);
    drawStrip(r.loc[SINGLE_A_POSITION], positions, 3, r.loc[SINGLE_A_TEXCOORD], tex);
}

// A quad lying on the ground (z), vertex 0 at (x0, y0), extending w along x and h along y.
void groundQuad(float out[12], float x0, float y0, float w, float h, float z)
{
    // h may be negative, which puts vertex 0 on the edge with the larger y.
    const float q[12] = {x0, y0, z, x0, y0 + h, z, x0 + w, y0, z, x0 + w, y0 + h, z};
    std::copy(q, q + 12, out);
}

// An upright quad in the plane y, from x0 to x1, bottom z0 and top z1;
// vertex 0 the top-left corner.
void uprightQuad(float out[12], float x0, float x1, float y, float z0, float z1)
{
    const float q[12] = {x0, y, z1, x0, y, z0, x1, y, z1, x1, y, z0};
    std::copy(q, q + 12, out);
}

struct TyrePlace {
    bool left;
    bool front;
    float axle;
    float outer; // distance of the picture's inner edge from the centre line
};

// Tyres are numbered 0 front left, 1 rear left, 2 front right, 3 rear right. With p[0] = 80 and
// p[3] = 20, outer is 80 + 10 + 5 = 95.
TyrePlace tyrePlace(int t)
{
    const float *p = carTiresParamsCur;
    TyrePlace tp;
    tp.left = t < 2;
    tp.front = t == 0 || t == 2;
    tp.axle = tp.front ? p[1] : p[2];
    tp.outer = p[0] + p[3] / 2 + kTyreGap;
    return tp;
}

// x span of a picture `w` wide, `slot` pictures out from the tyre's face.
void tyreSpan(const TyrePlace &tp, float w, int slot, float *x0, float *x1)
{
    // For outer 95 and w 33, slot 1 starts at 128: a right tyre gets 128..161, a left one
    // -161..-128. x0 is the smaller value on both sides.
    const float inner = tp.outer + w * (float)slot;
    *x0 = tp.left ? -inner - w : inner;
    *x1 = *x0 + w;
}

// The icons of a tyre: the first-match icon and the power-low icon; 0 none.
void tyreIcons(int t, uint32_t icons[2], int *count)
{
    const ViewParam *vp = pViewParam;
    // tireState holds four groups of four, one entry per tyre: pressure, leak, temperature and
    // power.
    const int32_t *s = vp->tireState;
    *count = 0;
    // The order of the tests is the priority: a leak hides a pressure warning, and that hides a
    // temperature warning. The power icon comes in addition, so a tyre has at most two, the size
    // of the caller's array.
    uint32_t first = 0;
    if (s[4 + t] == 1)
        first = vp->leakTexture;
    else if (s[t] == 1)
        first = vp->pressureLowTexture;
    else if (s[t] == 2)
        first = vp->pressureHighTexture;
    else if (s[8 + t] == 1)
        first = vp->temperatureHighTexture;
    if (first)
        icons[(*count)++] = first;
    if (s[12 + t] == 1)
        icons[(*count)++] = vp->powerLowTexture;
}

// Returns true when the value picture claims the tyre's place, even if it could not be made this
// time; DrawTirePressure then draws no icons there.
bool tyreValuePicture(int t, const TyrePlace &tp, const float *mvp)
{
    ViewParam *vp = pViewParam;
    // The cast folds two tests into one: a negative pressure becomes a huge unsigned number and
    // fails the limit like a value of 1000 or more.
    if (vp->tirePressureValue != 1 || (unsigned)vp->tirePressure[t] >= kMaxPressure)
        return false;
    const int f = tp.front ? 1 : 0;
    const bool withTemp = vp->tireTemperature[t] >= -kTempLimit && vp->tireTemperature[t] <= kTempLimit;
    // The texture is kept until something clears this flag, so a new value shows only after that.
    // All tyres load from the same path, so making and loading stay together for each tyre.
    if (!vp->tirePressureLoaded[t]) {
        const int32_t *s = vp->tireState;
        int r = genTirePressure(vp->tirePressure[t], s[t], vp->tireTemperature[t], s[8 + t],
                                s[4 + t] == 1 ? kStatusLeak : s[t]);
        // Tried again next frame.
        if (r == -1)
            return true;
        char path[600];
        snprintf(path, sizeof path, "%s/common/pressure/pressure.png", vp->filesPath);
        LoadTextureFunc(path, vp->tirePressureTexture[t], kLoadCommonPicture);
        vp->tirePressureLoaded[t] = 1;
    }
    float x0, x1, pos[12];
    tyreSpan(tp, kValueWidth[f], 0, &x0, &x1);
    uprightQuad(pos, x0, x1, tp.axle, kOverlayZ, withTemp ? kValueTopWhole[f] : kValueTopHalf[f]);
    // Takes only the upper half of the texture, v from 0 to 0.5, leaving out the temperature line.
    const float half[8] = {0, 0, 0, 0.5f, 1, 0, 1, 0.5f};
    DrawPicture(vp->tirePressureTexture[t], mvp, pos, withTemp ? kStandardTex : half);
    return true;
}

// Radar flashing: shown for 13 calls, hidden for 13 (the first period 12).
struct Flash {
    int state = 1;
    int counter = 0;
    // Counts calls and not time, so it should be asked once per drawn frame.
    bool shows()
    {
        if (++counter % kFlashPeriod == 0)
            state = -state;
        return state == 1;
    }
};
// One state for each radar function; with a shared one, drawing both in a frame would count twice
// and double the blink rate.
Flash gRadarFlash;
Flash gRadarStaticFlash;

void radarMark(uint32_t tex, const float *mvp, float x0, float w, float yOuter, float h, bool front, bool mirrorX)
{
    // Vertex 0 the picture's outer corner; v runs toward the car.
    const float dy = front ? -h : h;
    // When mirrored, x0 is the right edge and the picture extends to the left, so one corner
    // texture serves both ends.
    const float dx = mirrorX ? -w : w;
    const float pos[12] = {x0, yOuter, 0, x0, yOuter + dy, 0, x0 + dx, yOuter, 0, x0 + dx, yOuter + dy, 0};
    DrawPicture(tex, mvp, pos, kStandardTex);
}

void levelMarks(const float *mvp, float Ws, float Ls)
{
    const ViewParam *vp = pViewParam;
    // Four marks and three gaps of 5 fill the car's width plus a margin of 10 on each side. For Ws
    // = 195, g is (195 + 20 - 15) / 4 = 50 and the marks start at -107.5, -52.5 and 2.5; the last
    // runs left from 107.5 to 57.5.
    const float g = (Ws + 2 * kRadarMargin - 3 * kRadarGap) / 4;
    const float lineH = g * kRadarLineRatio;
    const float left = -Ws / 2 - kRadarMargin;
    for (int front = 1; front >= 0; front--) {
        const int32_t *lv = front ? vp->frontRadar : vp->rearRadar;
        const float yOuter = (front ? 1 : -1) * (Ls / 2 + kRadarMargin);
        for (int i = 0; i < 4; i++) {
            // Three pictures per kind; levels outside 1..3 show nothing.
            if (lv[i] < 1 || lv[i] > kMaxLevel)
                continue;
            // Levels 1..3 select textures 0..2.
            const int k = lv[i] - 1;
            switch (i) {
            case 0:
                radarMark(vp->radarCornerTexture[k], mvp, left, g, yOuter, g, front, false);
                break;
            case 1:
                radarMark(vp->radarLineTexture[k], mvp, left + g + kRadarGap, g, yOuter, lineH, front, false);
                break;
            case 2:
                radarMark(vp->radarLineTexture[k], mvp, -Ws / 2 + 2 * g, g, yOuter, lineH, front, false);
                break;
            default:
                radarMark(vp->radarCornerTexture[k], mvp, Ws / 2 + kRadarMargin, g, yOuter, g, front, true);
                break;
            }
        }
    }
}

// Stands up to four wall pieces on an arc around the car's centre at each end, one for each sensor
// value.
void distanceWalls(const float *mvp, float Ws, float Ls)
{
    const ViewParam *vp = pViewParam;
    // The angle under which the car's end is seen from its centre, split evenly among four sensors
    // and centred on the y axis. For Ws = 200 and Ls = 400, A is about 53 degrees, so each sensor
    // gets about 13.3 and the first starts at 63.4.
    const float A = 2 * std::atan(Ws / Ls);
    const float s = A / 4;
    const float a0 = (float)M_PI / 2 - A / 2;
    for (int front = 1; front >= 0; front--) {
        const int32_t *dist = front ? vp->frontRadar : vp->rearRadar;
        const float sy = front ? 1.0f : -1.0f;
        for (int i = 0; i < 4; i++) {
            const int d = dist[i];
            if (d < 1 || d >= kWallGreen)
                continue;
            // Distances 1..33 use texture 2, 34..100 texture 1 and 101..150 texture 0.
            const uint32_t tex = d < kWallRed ? vp->radarWallTexture[2]
                                 : d < kWallYellow ? vp->radarWallTexture[1]
                                                   : vp->radarWallTexture[0];
            // Distances count from the car's end while the arc is drawn from its centre, hence the
            // half length: Ls = 400 and d = 50 give r = 250.
            const float r = Ls / 2 + (float)d;
            // A twentieth of the sector is left free at each side, so neighbouring pieces stay
            // apart.
            const float a = a0 + (float)i * s + s / 20, b = a0 + (float)(i + 1) * s - s / 20;
            const float px = r * std::cos(a), py = sy * r * std::sin(a);
            const float qx = r * std::cos(b), qy = sy * r * std::sin(b);
            // The height equals the chord between the two ends, which makes each piece square. In
            // the corner order below, the texture's v runs along the wall and u runs upward.
            const float h = std::hypot(px - qx, py - qy);
            const float pos[12] = {px, py, 0, qx, qy, 0, px, py, h, qx, qy, h};
            DrawPicture(tex, mvp, pos, kStandardTex);
        }
    }
}

} // namespace

void ZarnViewProduct(float out[16]) { MultMatrix4x4(out, pViewParam->matView, pViewParam->matProj); }

void DrawPicture(uint32_t texture, const float *matrix, const float *positions, const float *texCoords)
{
    drawSinglePic(texture, matrix, positions, texCoords, 1, 0.0f);
}

void DrawColor(float luma, const float *matrix, const float *positions)
{
    const ProgramRec &r = pViewParam->progColor;
    if (!r.program)
        return;
    useBlend();
    glUseProgram(r.program);
    glUniformMatrix4fv(r.loc[COLOR_U_MATPROJ], 1, GL_FALSE, matrix);
    glUniform1f(r.loc[COLOR_U_LUMA], luma);
    // The color program takes no texture coordinates, hence the -1 and the null array.
    drawStrip(r.loc[COLOR_A_POSITION], positions, 3, -1, nullptr);
}

void DrawLine()
{
    const ViewParam *vp = pViewParam;
    const ProgramRec &r = vp->progCar;
    if (!r.program)
        return;
    useBlend();
    glUseProgram(r.program);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, vp->lineTexture);
    glUniform1i(r.loc[CAR_U_TEXTURE], 0);
    glUniform1i(r.loc[CAR_U_PKMFLAG], 0);
    glUniform1i(r.loc[CAR_U_ALPHAFLAG], 0);
    glUniformMatrix4fv(r.loc[CAR_U_MATRIX], 1, GL_FALSE, GetIdentityMatrix4x4());
    drawStrip(r.loc[CAR_A_POSITION], kScreenQuad, 3, r.loc[CAR_A_COORD], kScreenTex);
}

void DrawLogo()
{
    ViewParam *vp = pViewParam;
    // The flag's index is the logo's distance from carTopTexture in the structure. This holds only
    // while the texture names lie next to each other in the same order as commonTextureLoaded.
    int16_t &loaded = vp->commonTextureLoaded[&vp->logoTexture - &vp->carTopTexture];
    if (!loaded) {
        LoadTextureFunc("common/logo.png", vp->logoTexture, kLoadCommonPicture);
        loaded = 1;
    }
    drawSinglePic(vp->logoTexture, GetIdentityMatrix4x4(), kScreenQuad, kScreenTex, vp->pictureMode, vp->lumaGlobal);
    glUseProgram(0);
}

void DrawPlateNumber(int which)
{
    const ViewParam *vp = pViewParam;
    if (vp->plateEnabled != 1)
        return;
    float mvp[16];
    ZarnViewProduct(mvp);
    // carPlateCordCur holds two quads of 12 floats each: the first for which == 1, the second for
    // any other value.
    DrawPicture(vp->plateTexture, mvp, which == 1 ? carPlateCordCur : carPlateCordCur + 12, kStandardTex);
}

void DrawSafeLine(int type, int)
{
    const ViewParam *vp = pViewParam;
    // Types are 0 front left, 1 front right, 2 rear left and 3 rear right.
    if (vp->safeLineOn == 0 || type < 0 || type > 3)
        return;
    const float W = (float)vp->vehicleWidth, L = (float)vp->vehicleLength;
    // Strips of the right side, and of the mirrored narrow views, change side.
    bool right = type == 1 || type == 3;
    // Only the rear types change side, each in one view mode: 2 in mode 34 and 3 in mode 35.
    if ((type == 2 && vp->viewMode == 34) || (type == 3 && vp->viewMode == 35))
        right = !right;
    const float sx = right ? 1.0f : -1.0f;
    const bool front = type < 2;
    // The strip starts level with the car's end and runs 118 toward its middle: for L = 400, from
    // 200 to 82 in front. For W = 180 it covers x from 105 to 88.
    const float y0 = front ? L / 2 : -L / 2;
    const float y1 = front ? L / 2 - kSafeLength : -L / 2 + kSafeLength;
    const float xFrom = sx * (W / 2 + kSafeOutside), xTo = sx * (W / 2 - kSafeInside);
    const float pos[12] = {xFrom, y0, kOverlayZ, xFrom, y1, kOverlayZ, xTo, y0, kOverlayZ, xTo, y1, kOverlayZ};
    float mvp[16];
    ZarnViewProduct(mvp);
    DrawPicture(vp->safeLineTexture, mvp, pos, kStandardTex);
}

// Shows one tyre with upright pictures: the pressure value if there is one, otherwise the warning
// icons side by side, moving outward from the tyre.
void DrawTirePressure(int t)
{
    if (t < 0 || t > 3)
        return;
    float mvp[16];
    ZarnViewProduct(mvp);
    const TyrePlace tp = tyrePlace(t);
    if (tyreValuePicture(t, tp, mvp))
        return;
    uint32_t icons[2];
    int n;
    tyreIcons(t, icons, &n);
    const int f = tp.front ? 1 : 0;
    for (int i = 0; i < n; i++) {
        float x0, x1, pos[12];
        tyreSpan(tp, kIconSize[f], i, &x0, &x1);
        uprightQuad(pos, x0, x1, tp.axle, kOverlayZ, kOverlayZ + kIconSize[f]);
        DrawPicture(icons[i], mvp, pos, kStandardTex);
    }
}

// Variant with icons lying flat on the ground and never a value picture. A tyre without a warning
// gets the OK icon while tirePressureOn is 1.
void DrawTirePressureAll(int t)
{
    if (t < 0 || t > 3)
        return;
    const ViewParam *vp = pViewParam;
    float mvp[16];
    ZarnViewProduct(mvp);
    const TyrePlace tp = tyrePlace(t);
    uint32_t icons[2];
    int n;
    tyreIcons(t, icons, &n);
    if (n == 0 && vp->tirePressureOn == 1)
        icons[n++] = vp->tireOkTexture;
    for (int i = 0; i < n; i++) {
        float x0, x1, pos[12];
        tyreSpan(tp, kGroundIcon, i, &x0, &x1);
        // Vertex 0 at the front edge: the picture's top points forward.
        groundQuad(pos, x0, tp.axle + kGroundIcon, kGroundIcon, -kGroundIcon, kOverlayZ);
        DrawPicture(icons[i], mvp, pos, kStandardTex);
    }
}

void DrawRadar()
{
    const ViewParam *vp = pViewParam;
    // Asked before anything else so that hidden calls count too; otherwise the marks would never
    // come back.
    if (!gRadarFlash.shows())
        return;
    float mvp[16];
    ZarnViewProduct(mvp);
    // The car's size is scaled like the flat model, so the marks fit the car as drawn there.
    const float Ws = (float)vp->vehicleWidth * vp->flatModel.flatScale[0];
    const float Ls = (float)vp->vehicleLength * vp->flatModel.flatScale[1];
    if (vp->radarInputMode == 0)
        levelMarks(mvp, Ws, Ls);
    else if (vp->radarInputMode == 1)
        distanceWalls(mvp, Ws, Ls);
}

// Draws level marks whatever radarInputMode says, and blinks on its own counter.
ZARN_EXPORT void DrawRadarStatic()
{
    const ViewParam *vp = pViewParam;
    if (!gRadarStaticFlash.shows())
        return;
    float mvp[16];
    ZarnViewProduct(mvp);
    levelMarks(mvp, (float)vp->vehicleWidth * vp->flatModel.flatScale[0],
               (float)vp->vehicleLength * vp->flatModel.flatScale[1]);
}
