/*
 * Splits the calibration snapshot and detects the cloth points per camera, resetting the whole set
 * first so no earlier run's points remain.
 */
#include "surround/engine_detect.h"

#include <cstring>

#include "calib/calib_snapshots.h"
#include "calib/camera_params.h"
#include "surround/view_param.h"

void ZarnSplite() { splite(); }

void ZarnDetectCorner()
{
    ViewParam *vp = pViewParam;
    memcpy(&vp->imagePoints, &ImagesPoints, sizeof(ImagePointSet));
    for (int camera = 0; camera < kCameraCount; camera++)
        GetPoints(vp->imagePoints.v, camera);
}
