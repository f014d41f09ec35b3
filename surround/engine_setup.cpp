/*
 * Brings the view block from empty to drawable and keeps the user's view settings in a small
 * binary file. ZarnInit runs a chain in which each step feeds later ones: defaults, camera
 * calibration, vehicle sizes, screen layout, stored settings, flat model constants, meshes,
 * buffers and finally the GL programs. The shared state is pViewParam, so moving a step can make
 * another read a value that is not set yet. ZarnReadConfig and ZarnWriteConfig must agree on field
 * order, because the file is a bare run of 4-byte values.
 */
#include "surround/engine_setup.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>

#include "calib/camera_params.h"
#include "calib/plate_pictures.h"
#include "surround/engine_calibration.h"
#include "surround/gl_programs.h"
#include "surround/luma_balance.h"
#include "surround/luma_rect.h"
#include "surround/mesh_cache.h"
#include "surround/mesh_setup.h"
#include "surround/screen_presets.h"
#include "surround/stored_file.h"
#include "surround/view_matrices.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

namespace {

constexpr float kDefaultSrcFront[4] = {0.15f, 0.05f, 0.7f, 0.9f};
constexpr float kDefaultSrcLeft[4] = {0.45f, 0.2f, 0.5f, 0.78f};
constexpr float kDefaultSrcRight[4] = {0.05f, 0.2f, 0.5f, 0.78f};

void setRect(float *dst, const float *src) { memcpy(dst, src, 4 * sizeof(float)); }

std::string configPath() { return std::string(pViewParam->filesPath) + "common/config.bin"; }

// Reads lumaMode and screenPreset without setting them, so both must hold their values before
// ZarnInit is called. The mesh margins set here are used later by vehicleState and by the flat
// mesh.
void defaultSettings(ViewParam *vp, int width, int height)
{
    vp->calibResult = vp->follow3DSteering = vp->wideSplitView = vp->showPlate = vp->demoMode = 0;
    vp->bottomMargin = vp->rotateActive = vp->flashOn = vp->trackStyle = vp->radarInputMode = 0;
    vp->reverseDuringRotate = vp->portrait2DCenter = vp->tirePressureValue = 0;
    vp->screenWidth = width;
    vp->screenHeight = height;
    vp->sideOverscan = 0.1f;
    vp->frameRate = 50;
    vp->calibRefLength = 520.0f;
    vp->calibLengthLimit = 560;
    vp->carBottom = vp->full3DMesh = vp->animateTransition = vp->frontTrack = vp->rearTrack = 1;
    vp->carAlphaImages = vp->flatOnLeft = vp->portrait3DWith2D = 1;
    vp->meshLengthMargin = vp->lumaMode == 4 ? 0 : 8;
    vp->meshWidthMargin = vp->lumaMode == 4 ? 0 : 10;
    // A preset outside the table takes the offsets of entry 0; screenPreset itself is left as it
    // is.
    int preset = vp->screenPreset >= 0 && vp->screenPreset < kScreenPresetCount ? vp->screenPreset : 0;
    vp->lr2Offset = lr_offset_angle[preset].lr2Offset;
    vp->lr2Angle = lr_offset_angle[preset].lr2Angle;
    vp->lr2AngleF = 70;
    vp->frontScale = vp->rearScale = 87;
    vp->frontXOffset = vp->rearXOffset = 0;
    vp->frontYOffset = 20;
    vp->rearYOffset = 30;
    vp->wideSideView = vp->reloadCarBottom = vp->reloadPlate = vp->smooth3D = 0;
    for (int i = 0; i < 4; i++) {
        vp->tirePressure[i] = -1;
        vp->tireTemperature[i] = 100;
    }
    memset(vp->tireState, 0, sizeof vp->tireState);
    vp->tirePressureOn = vp->animEndPending = vp->flatCacheStale = vp->narrowCacheStale = vp->safeLineOn = 0;
    vp->vboRebuild = 0;
}

// Needs calib filled and the mesh margins from defaultSettings. Each bowl model gets its own car
// footprint: with 523 x 190 and margins 8 and 10, model 1 is 515 x 180, models 2 and 3 are 443 x
// 190, and models 4 and 5 are 923 x 40.
void vehicleState(ViewParam *vp)
{
    vp->vehicleLength = vp->calib[0];
    vp->vehicleWidth = vp->calib[1];
    vp->steeringAngle = 0;
    vp->gear = vp->speed = 0;
    memset(vp->doorOpen, 0, sizeof vp->doorOpen);
    memset(vp->frontRadar, 0, sizeof vp->frontRadar);
    memset(vp->rearRadar, 0, sizeof vp->rearRadar);
    vp->doorsChanged = 1;
    vp->turnSignal = -1;
    BowlModel &orbit = bowlModelOf(vp, 1);
    orbit.orbitEyeX = 400;
    orbit.orbitEyeY = 550;
    orbit.orbitEyeZ = 500;
    orbit.orbitPitch = 15;
    orbit.angle3D = 0;
    orbit.orbitCentreZ = -120;
    orbit.angleIndex = orbit.angleTarget = 0;
    orbit.angleImageIndex = -1;
    orbit.angleStep = 1;
    orbit.sideAngle = orbit.sideTarget = 0;
    orbit.sideImageAngle = -1;
    for (int m = 1; m <= kBowlModels; m++)
        for (float &s : bowlModelOf(vp, m).carScale)
            s = 1;
    // updateParams repeats these sizes for models 1 to 3 after a calibration, so the margins and
    // the 80 must stay the same in both.
    orbit.meshCarWidth = vp->vehicleWidth - vp->meshWidthMargin;
    orbit.meshCarLength = vp->vehicleLength - vp->meshLengthMargin;
    for (int m : {2, 3}) {
        bowlModelOf(vp, m).meshCarWidth = vp->vehicleWidth;
        bowlModelOf(vp, m).meshCarLength = vp->vehicleLength - 80;
    }
    for (int m : {4, 5}) {
        bowlModelOf(vp, m).meshCarWidth = 40;
        bowlModelOf(vp, m).meshCarLength = vp->vehicleLength + 400;
    }
    bowlModelOf(vp, 2).groundDepth = (float)vp->calib[2];
    bowlModelOf(vp, 3).groundDepth = (float)vp->calib[3];
}

// Needs flatDistance from ZarnReadConfig, vehicleLength from vehicleState and a non-zero
// viewport2D height. The half width follows the viewport's proportions: a half length of 577.8 in
// a 400 x 800 viewport gives 288.9.
void flatConstants(ViewParam *vp)
{
    FlatModel &f = vp->flatModel;
    f.flatHalfLength = 1.2f * (vp->vehicleLength / 2.0f + f.flatDistance);
    f.flatHalfWidth = f.flatHalfLength * vp->viewport2D[2] / vp->viewport2D[3];
    f.flatFrontBand = 65.5663f;
    f.flatRearBand = 60.33322f;
    // Rise of the seam lines per unit of x: going 100 units outwards moves the front line about
    // 36.4 forwards and the rear line about 26.8 backwards.
    f.flatFrontSlope = 0.36397022f;
    f.flatRearSlope = 0.2679492f;
    for (float &s : f.flatScale)
        s = 1;
    f.carTopScale[0] = f.carTopScale[1] = 1;
    // Fan rows, side columns and seam columns are all 15. They divide the same width, so equal
    // counts put the vertices of neighbouring parts at the same x along the seam lines; change the
    // three together.
    f.flatBandPoints = 10;
    f.flatBandRows = 8;
    f.flatFanRows = 15;
    f.flatOuterRows = 10;
    f.flatSidePoints = 30;
    f.flatSideColumns = 15;
    f.flatSeamPoints = 8;
    f.flatSeamColumns = 15;
}

// Reads into a local first, so a short read leaves the target untouched and the caller decides on
// the default.
template <typename T> bool readField(FILE *f, T *dst)
{
    T v;
    if (fread(&v, sizeof v, 1, f) != 1)
        return false;
    *dst = v;
    return true;
}

} // namespace

void ZarnReadConfig()
{
    ViewParam *vp = pViewParam;
    FILE *f = fopen(configPath().c_str(), "rb");
    if (!f) {
        // Without a file only the rectangles, flatDistance and fovBase are set here; the lr2,
        // scale and offset fields keep what defaultSettings gave them, which is why that runs
        // first in ZarnInit.
        setRect(vp->srcRectFront, kDefaultSrcFront);
        setRect(vp->srcRectRear, kDefaultSrcFront);
        setRect(vp->srcRectLeft, kDefaultSrcLeft);
        setRect(vp->srcRectRight, kDefaultSrcRight);
        vp->flatModel.flatDistance = 220;
        vp->fovBase = 53;
        return;
    }
    float rect[4];
    struct {
        float *dst;
        const float *def;
    } rects[] = {{vp->srcRectFront, kDefaultSrcFront},
                 {vp->srcRectRear, kDefaultSrcFront},
                 {vp->srcRectLeft, kDefaultSrcLeft},
                 {vp->srcRectRight, kDefaultSrcRight}};
    // Fields are found by position alone. Once the file runs out, the remaining reads fail too and
    // take their defaults: a 64-byte file supplies the four rectangles and nothing else. A new
    // field therefore belongs at the end, in the reader and the writer alike.
    for (auto &r : rects)
        setRect(r.dst, fread(rect, sizeof rect, 1, f) == 1 ? rect : r.def);
    int preset = vp->screenPreset >= 0 && vp->screenPreset < kScreenPresetCount ? vp->screenPreset : 0;
    if (!readField(f, &vp->flatModel.flatDistance))
        vp->flatModel.flatDistance = 220;
    if (!readField(f, &vp->fovBase))
        vp->fovBase = 53;
    if (!readField(f, &vp->lr2Offset))
        vp->lr2Offset = lr_offset_angle[preset].lr2Offset;
    if (!readField(f, &vp->lr2Angle))
        vp->lr2Angle = lr_offset_angle[preset].lr2Angle;
    if (!readField(f, &vp->lr2AngleF))
        vp->lr2AngleF = 70;
    if (!readField(f, &vp->frontScale))
        vp->frontScale = 87;
    if (!readField(f, &vp->frontXOffset))
        vp->frontXOffset = 0;
    if (!readField(f, &vp->frontYOffset))
        vp->frontYOffset = 20;
    if (!readField(f, &vp->rearScale))
        vp->rearScale = 87;
    if (!readField(f, &vp->rearXOffset))
        vp->rearXOffset = 0;
    if (!readField(f, &vp->rearYOffset))
        vp->rearYOffset = 30;
    fclose(f);
}

int ZarnWriteConfig()
{
    ViewParam *vp = pViewParam;
    std::string path = configPath();
    // The old file stays whole until the new one is: a power cut mid-write
    // keeps the previous settings rather than a short file of defaults.
    const std::string tmp = rewriteTempPath(path);
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return 1;
    ZLOGI("---------CMD_CONFIG_SAVE:%s ", path.c_str());
    // Counts values, not bytes: 16 rectangle floats and 11 single fields make 27, and 27 * 4 is
    // the 108 tested below. Adding a field means raising kConfigFileSize, or no save will pass the
    // test.
    size_t n = 0;
    n += fwrite(vp->srcRectFront, sizeof(float), 4, f);
    n += fwrite(vp->srcRectRear, sizeof(float), 4, f);
    n += fwrite(vp->srcRectLeft, sizeof(float), 4, f);
    n += fwrite(vp->srcRectRight, sizeof(float), 4, f);
    n += fwrite(&vp->flatModel.flatDistance, sizeof(float), 1, f);
    n += fwrite(&vp->fovBase, sizeof(float), 1, f);
    n += fwrite(&vp->lr2Offset, sizeof(int32_t), 1, f);
    n += fwrite(&vp->lr2Angle, sizeof(int32_t), 1, f);
    n += fwrite(&vp->lr2AngleF, sizeof(float), 1, f);
    n += fwrite(&vp->frontScale, sizeof(float), 1, f);
    n += fwrite(&vp->frontXOffset, sizeof(float), 1, f);
    n += fwrite(&vp->frontYOffset, sizeof(float), 1, f);
    n += fwrite(&vp->rearScale, sizeof(float), 1, f);
    n += fwrite(&vp->rearXOffset, sizeof(float), 1, f);
    n += fwrite(&vp->rearYOffset, sizeof(float), 1, f);
    // fflush hands the buffered bytes to the system and fsync pushes them to storage; both come
    // before the rename, so the final name is not given to data still waiting to be written.
    bool ok = n * 4 == (size_t)kConfigFileSize && fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose stands first in the condition so that the file is closed even when ok is already
    // false.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0)
        unlink(tmp.c_str());
    return 1;
}

void ZarnInit(int width, int height)
{
    ViewParam *vp = pViewParam;
    // A rewrite cut off by a kill or a power cut leaves its temporary beside
    // the file; it goes before anything here reads or writes the files.
    removeRewriteLeftover(configPath());
    removeParamsLeftovers();
    removeMeshCacheLeftovers();
    defaultSettings(vp, width, height);

    memcpy(&vp->imagePoints, &ImagesPoints, sizeof vp->imagePoints);
    if (!loadParams(vp->calib.v)) {
        vp->calib[4] = 0;
        vp->calib[0] = 523;
        vp->calib[1] = 190;
        vp->calib[2] = 57;
        vp->calib[3] = 85;
        // Also saves its result, so a later start can load it instead of calibrating again.
        ZarnDefaultCalibration(vp->calib.v);
    }

    vehicleState(vp);
    ZarnBowlParams(vp);

    vp->flatOnLeft = 1;
    ZarnSetScreen();
    if (!isPortraitPreset(vp->screenPreset))
        memset(vp->viewportAlt2D, 0, sizeof vp->viewportAlt2D);

    // Sits after defaultSettings, whose values it overrides, and before flatConstants and the fov
    // lines, which use flatDistance and fovBase.
    ZarnReadConfig();

    ZarnUpdateNarrowSourceRect();
    flatConstants(vp);
    vp->fov = vp->fovOrbit = vp->fovBase;
    vp->aspect3D = vp->viewportSingle[2] / vp->viewportSingle[3];
    vp->aspectSplit = vp->viewportSplit[2] / vp->viewportSplit[3];
    vp->viewMode = 0;
    vp->sideComposedL = vp->sideComposedR = 0;

    // The flat mesh takes its edges, slopes and row counts from flatConstants, so the build cannot
    // move above it.
    build();
    vp->lumaMean = 0.5f;
    memset(vp->lumaOffset3D, 0, sizeof vp->lumaOffset3D);
    memset(vp->lumaOffset2D, 0, sizeof vp->lumaOffset2D);
    vp->lumaGlobal = vp->lumaGlobal2D = 0;
    if (vp->pictureMode == 1)
        GetPicLuma();
    // The seam rectangles come from the flat model's texture coordinates,
    // which the upload frees.
    ZarnGetLumaRect(&vp->lumaRect[0][0]);
    GenVbo();
    ZarnRebuildStaleCaches(vp);

    GetShaderValue();
    for (int m = 1; m <= kBowlModels; m++)
        GetShaderValue3D(m);
    buildSingleView();
    buildSingleViewNarrow();

    ZarnCreatePrograms(vp);
}

void ZarnGenPlate(int province, const char *text, int colour) { genPlate(province, text, colour); }
