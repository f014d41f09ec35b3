/*
 * Calibrates or loads the cameras, settles the five calib values, derives the sizes from them and
 * has the meshes rebuilt. The state passes through pViewParam: calib is the source and the vehicle
 * and mesh sizes follow from it, so updateParams has to run after calib changes and before
 * build(). ZarnDebug starts from imagePoints, while ZarnDebugExt starts from the stored parameters
 * and falls back on ZarnDefaultCalibration.
 */
#include "surround/engine_calibration.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "calib/calib_driver.h"
#include "calib/camera_params.h"
#include "surround/car_params.h"
#include "surround/luma_balance.h"
#include "surround/mesh_cache.h"
#include "surround/track_geometry.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

namespace {

// Length, width, ground depths of bowl models 2 and 3, cloth type. ZarnInit writes the same five
// values when loading fails, so change both together.
constexpr int kDefaultCalib[5] = {523, 190, 57, 85, 0};
constexpr int kClothLengthShrink = 55;
constexpr int kClothTypeSmallSquares = 1;

void removeCommonFile(const char *name)
{
    std::string path = std::string(pViewParam->filesPath) + "/common/" + name;
    remove(path.c_str());
}

// The cloth's lengths were measured on the scaled car: store the car's size
// in the same scale (float arithmetic, truncated).
void scaleVehicleToCloth(ViewParam *vp)
{
    int32_t *c = vp->calib.v;
    if (c[4] == kClothTypeSmallSquares)
        return;
    // The old length is kept because the width is divided by old over new length. With limit 560
    // and reference 520, 523 x 190 becomes 468 x 170 and 600 x 190 becomes 520 x 164.
    float old = (float)c[0];
    float ref = vp->calibRefLength;
    if (c[0] > vp->calibLengthLimit) {
        c[0] = (int32_t)ref;
        c[1] = (int32_t)((float)c[1] / (old / ref));
    } else {
        c[0] = (int32_t)(old - kClothLengthShrink);
        c[1] = (int32_t)((float)c[1] / (old / (old - kClothLengthShrink)));
    }
}

} // namespace

void ZarnDefaultCalibration(int *calib)
{
    // Cloth type 0 reads only the squares; the chessboard floats stay placeholders.
    float points[kImagePointCount];
    memcpy(points, ImagesPoints.v, sizeof points);
    // Overwrites the start of the placeholders, so it must follow the full copy.
    memcpy(points, ImagesPointsIni, sizeof ImagesPointsIni);
    for (int camera = 0; camera < kCameraCount; camera++)
        zarnCalibrateExt(calib, points, camera);
    saveParams(calib);
}

int updateParams()
{
    ViewParam *vp = pViewParam;
    vp->vehicleLength = vp->calib[0];
    vp->vehicleWidth = vp->calib[1];
    FlatModel &f = vp->flatModel;
    // Same formula as in flatConstants; keep them equal. Length 523 and flatDistance 220 give 1.2
    // * (261.5 + 220) = 577.8.
    f.flatHalfLength = 1.2f * (vp->vehicleLength / 2.0f + f.flatDistance);
    f.flatHalfWidth = f.flatHalfLength * vp->viewport2D[2] / vp->viewport2D[3];
    BowlModel &orbit = bowlModelOf(vp, 1);
    orbit.meshCarWidth = vp->vehicleWidth - vp->meshWidthMargin;
    orbit.meshCarLength = vp->vehicleLength - vp->meshLengthMargin;
    for (int m : {2, 3}) {
        bowlModelOf(vp, m).meshCarWidth = vp->vehicleWidth;
        bowlModelOf(vp, m).meshCarLength = vp->vehicleLength - 80;
    }
    GetShaderValue();
    for (int m = 1; m <= kBowlModels; m++)
        GetShaderValue3D(m);
    ZarnCalScale();
    return 1;
}

int ZarnDebug()
{
    ViewParam *vp = pViewParam;
    for (int camera = 0; camera < kCameraCount; camera++) {
        if (!zarnCalibrateExt(vp->calib.v, vp->imagePoints.v, camera)) {
            vp->calibResult = camera + 1;
            return 0;
        }
    }
    // Waits until the four cameras are done, since they calibrate with the lengths as measured;
    // the save and updateParams below take the scaled ones.
    scaleVehicleToCloth(vp);
    removeMeshCaches();
    removeCommonFile("params.bin");
    saveParams(vp->calib.v);
    updateParams();
    build();
    ZarnTrackMarkDirty(true, true, true);
    return 1;
}

void ZarnDebugExt()
{
    ViewParam *vp = pViewParam;
    if (!loadParams(vp->calib.v)) {
        for (int i = 0; i < 5; i++)
            vp->calib[i] = kDefaultCalib[i];
        ZarnDefaultCalibration(vp->calib.v);
    }
    updateParams();
    removeMeshCaches();
    build();
    ZarnTrackMarkDirty(true, true, true);
    vp->vboRebuild = 1;
}
