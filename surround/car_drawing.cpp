// The car over the camera views: a background quad under it and one picture
// quad placed so that the car in the picture covers the car's place.
#include <GLES2/gl2.h>
#include <cmath>

#include "surround/car_overlay.h"
#include "surround/car_params.h"
#include "surround/car_quads.h"
#include "surround/car_sprites.h"
#include "surround/gl_matrix.h"
#include "surround/gl_programs.h"
#include "surround/overlays.h"
#include "surround/view_param.h"

namespace {

// The two tables differ only in v: the first vertex samples v = 1 in kCarTex and v = 0 in
// kGroundTex, so each suits a quad whose corners run in the matching order.
constexpr float kCarTex[8] = {0, 1, 0, 0, 1, 1, 1, 0};
constexpr float kGroundTex[8] = {0, 0, 0, 1, 1, 0, 1, 1};
constexpr uint16_t kStrip[4] = {0, 1, 2, 3};
constexpr int kCarBottomGrey = 3;

// One car picture quad in normalised device coordinates of the viewport.
void drawCarQuad(const float pos[12], uint32_t colour, uint32_t alpha, int pkm)
{
    const ProgramRec &r = pViewParam->progCar;
    // A location of -1 cast to GLuint would become a huge attribute index, so nothing is drawn
    // without a position attribute.
    if (!r.program || r.loc[CAR_A_POSITION] < 0)
        return;
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // pos, kCarTex and kStrip are client memory; with a buffer still bound, GL would take these
    // pointers as offsets into it.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glUseProgram(r.program);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, colour);
    glUniform1i(r.loc[CAR_U_TEXTURE], 0);
    // With pkm 1 the alpha comes from a second texture on unit 1. Unit 0 is made active again so
    // that later binds land there.
    if (pkm == 1) {
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, alpha);
        glUniform1i(r.loc[CAR_U_TEXTURE_ALPHA], 1);
        glActiveTexture(GL_TEXTURE0);
    }
    glUniform1i(r.loc[CAR_U_PKMFLAG], pkm);
    glUniform1i(r.loc[CAR_U_ALPHAFLAG], 0);
    glUniformMatrix4fv(r.loc[CAR_U_MATRIX], 1, GL_FALSE, GetIdentityMatrix4x4());
    glEnableVertexAttribArray((GLuint)r.loc[CAR_A_POSITION]);
    glVertexAttribPointer((GLuint)r.loc[CAR_A_POSITION], 3, GL_FLOAT, GL_FALSE, 0, pos);
    if (r.loc[CAR_A_COORD] >= 0) {
        glEnableVertexAttribArray((GLuint)r.loc[CAR_A_COORD]);
        glVertexAttribPointer((GLuint)r.loc[CAR_A_COORD], 2, GL_FLOAT, GL_FALSE, 0, kCarTex);
    }
    glDrawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_SHORT, kStrip);
}

bool anyDoorOpen(const ViewParam *vp)
{
    for (int d : vp->doorOpen)
        if (d == 1)
            return true;
    return false;
}

// Refills carTopTexture only when doorsChanged is set, then clears the flag, so frames without a
// door change reuse the texture. An open door without valid door images falls back to the plain
// top picture.
void composeTopOnChange(ViewParam *vp)
{
    if (!vp->doorsChanged)
        return;
    if (anyDoorOpen(vp) && vp->doorImagesValid == 1)
        load_texture_doors(0, 0, vp->carTopTexture);
    else
        load_texture_top(vp->carTopTexture);
    vp->doorsChanged = 0;
}

// Guards the index into carAngleCache.
bool validAngle(int i) { return i >= 0 && i < kAngleSteps; }

} // namespace

void DrawCar3D()
{
    ViewParam *vp = pViewParam;
    // Drawn ahead of the early returns, so tyre pressures show even while no car picture is
    // loaded.
    for (int t = 0; t < 4; t++)
        DrawTirePressureAll(t);
    if (vp->carAngleLoaded == 0)
        return;
    // The angle state is taken from model 1's record, whichever bowl the view draws.
    const BowlModel &o = bowlModelOf(vp, 1);
    const int a = o.angleIndex;
    if (!validAngle(a))
        return;
    float pos[12];
    ZarnAngleQuad(vp, a, pos);
    // At rest one texture holds the whole picture; while animating, colour and alpha are a pair,
    // taken from the per-angle cache when it is on.
    if (o.carImageAnimating == 0)
        drawCarQuad(pos, vp->carAngleTexture, 0, 0);
    else if (vp->carAngleCacheOn == 1)
        drawCarQuad(pos, vp->carAngleCache[a][0], vp->carAngleCache[a][1], 1);
    else
        drawCarQuad(pos, vp->carAngleTexture, vp->carAngleAlphaTexture, 1);
    const int plate = ZarnPlateForAngle(a);
    if (vp->showPlate == 1 && plate >= 0)
        DrawPlateNumber(plate);
}

void DrawCar3DLR_new()
{
    ViewParam *vp = pViewParam;
    for (int t = 0; t < 4; t++)
        DrawTirePressure(t);
    const BowlModel &o = bowlModelOf(vp, 1);
    const int a = o.sideAngle;
    // Unlike in DrawCar3D, an angle out of range skips only the car; the plate below is still
    // drawn.
    if (validAngle(a)) {
        float pos[12];
        ZarnSideQuad(vp, a, pos);
        if (o.sideAnimating == 1) {
            if (vp->carAngleCacheOn == 1)
                drawCarQuad(pos, vp->carAngleCache[a][0], vp->carAngleCache[a][1], 1);
            else
                drawCarQuad(pos, vp->sideCarTexture[0], vp->sideCarTexture[1], 1);
        } else {
            // Six tyre frames for each lamp state: frame 2 with flashOn 1 gives 2 + 6 = 8.
            const int index = vp->sideTireFrame + 6 * vp->flashOn;
            if (index >= 0 && index < 12)
                drawCarQuad(pos, vp->sideCarTexture[index], 0, 0);
        }
    }
    if (vp->showPlate == 1)
        DrawPlateNumber(0);
}

namespace {

// The door-state top picture on the quad that `place` computes.
void drawTopPicture(bool (*place)(const ViewParam *, float *))
{
    ViewParam *vp = pViewParam;
    // Runs before the placement, so a pending door change is consumed even when `place` returns
    // false and nothing is drawn.
    composeTopOnChange(vp);
    float pos[12];
    if (place(vp, pos))
        drawCarQuad(pos, vp->carTopTexture, 0, 0);
}

} // namespace

void DrawCar3DTop() { drawTopPicture(ZarnTopQuad); }

void DrawCar3DTop_H() { drawTopPicture(ZarnTopQuadH); }

void DrawCar3DTop_new()
{
    ViewParam *vp = pViewParam;
    // A reference, so setting it below marks the slot itself and later frames skip the load.
    int16_t &loaded = vp->commonTextureLoaded[ZarnCarTop2Slot(vp)];
    if (!loaded) {
        load_texture_top2(vp->carTop2Texture);
        loaded = 1;
    }
    float pos[12];
    if (!ZarnTopGroundQuad(vp, pos))
        return;
    // This quad goes through the view product, while drawCarQuad takes positions already in device
    // coordinates and uses the identity.
    float mvp[16];
    ZarnViewProduct(mvp);
    DrawPicture(vp->carTop2Texture, mvp, pos, kCarTex);
}

void DrawCarBackground(int flat)
{
    ViewParam *vp = pViewParam;
    float pos[12];
    ZarnBackgroundQuad(vp, flat, pos);
    float mvp[16];
    ZarnViewProduct(mvp);
    if (vp->carBottom == kCarBottomGrey)
        DrawColor(vp->lumaMean, mvp, pos);
    else
        DrawPicture(vp->carBottomTexture, mvp, pos, kGroundTex);
}
