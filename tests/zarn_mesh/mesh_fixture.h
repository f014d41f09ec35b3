// A view-parameter block with the engine's mesh defaults for a 523 x 190 cm
// car, four cameras placed around it, and a temporary files folder.
#pragma once

#include <cmath>
#include <filesystem>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <string>

#include "calib/camera_params.h"
#include "surround/mesh_cache.h"
#include "surround/mesh_common.h"
#include "surround/mesh_setup.h"
#include "surround/view_param.h"
#include "test_root.h"
#include "zarn_cameras.h"

namespace meshtest {

using ::placeCamera;

// Front and rear in the bumpers, the sides under the mirrors with wider
// lenses; the side cameras are mirror images of each other.
inline void placeCarCameras()
{
    placeCamera(0, {0, 262, 70}, {0, 1, -0.8}, {1, 0, 0});
    placeCamera(1, {0, -262, 90}, {0, -1, -0.9}, {-1, 0, 0});
    placeCamera(2, {-95, 80, 100}, {-1, 0, -1.2}, {0, -1, 0}, 220);
    placeCamera(3, {95, 80, 100}, {1, 0, -1.2}, {0, 1, 0}, 220);
}

// The placed cameras as the working set, saved as params.bin (under HU_ROOT
// and the files folder of pViewParam) with the fixture car's set-up.
inline void saveCarCameras()
{
    m_intrinsic_matrixArray = f_intrinsic_matrixArray;
    distortion_coeffsArray = f_distortion_coeffsArray;
    omc = f_omc;
    Tc = f_Tc;
    int calib[10] = {523, 190, 57, 85, 0, 0, 0, 0, 0, 0};
    saveParams(calib);
}

inline void freeAllMeshes(ViewParam *vp)
{
    freeMeshArrays(vp->flatModel.mesh);
    for (int m = 1; m <= kBowlModels; m++)
        freeMeshArrays(bowlModelOf(vp, m).mesh);
}

// The mesh parameters the engine set-up gives (landscape viewport 352 x 597).
inline void meshDefaults(ViewParam *vp, int width, int length, int preset)
{
    vp->vehicleWidth = width;
    vp->vehicleLength = length;
    vp->screenPreset = preset;
    vp->meshWidthMargin = 10;
    vp->meshLengthMargin = 8;
    vp->calib[2] = 57;
    vp->calib[3] = 85;
    ZarnBowlParams(vp);
    bowlModelOf(vp, 1).meshCarWidth = width - 10;
    bowlModelOf(vp, 1).meshCarLength = length - 8;
    for (int m : {2, 3}) {
        bowlModelOf(vp, m).meshCarWidth = width;
        bowlModelOf(vp, m).meshCarLength = length - 80;
    }
    for (int m : {4, 5}) {
        bowlModelOf(vp, m).meshCarWidth = 40;
        bowlModelOf(vp, m).meshCarLength = length + 400;
    }
    bowlModelOf(vp, 2).groundDepth = 57;
    bowlModelOf(vp, 3).groundDepth = 85;
    FlatModel &f = vp->flatModel;
    f.flatDistance = 220;
    f.flatHalfLength = (float)(1.2 * (length / 2.0 + 220));
    const double aspect = isPortraitPreset(preset) ? 1024.0 / 600 : 352.0 / 597;
    f.flatHalfWidth = (float)(f.flatHalfLength * aspect);
    f.flatFrontBand = 65.5663f;
    f.flatRearBand = 60.33322f;
    f.flatFrontSlope = 0.36397022f;
    f.flatRearSlope = 0.2679492f;
    f.flatBandPoints = 10;
    f.flatBandRows = 8;
    f.flatFanRows = 15;
    f.flatOuterRows = 10;
    f.flatSidePoints = 30;
    f.flatSideColumns = 15;
    f.flatSeamPoints = 8;
    f.flatSeamColumns = 15;
}

class MeshEnv {
public:
    explicit MeshEnv(int preset = 0, int width = 190, int length = 523) : vp_(std::make_unique<ViewParam>())
    {
        files_ = root_.path() + "/files/";
        std::filesystem::create_directories(files_ + "common");
        snprintf(vp_->filesPath, sizeof vp_->filesPath, "%s", files_.c_str());
        pViewParam = vp_.get();
        placeCarCameras();
        meshDefaults(vp_.get(), width, length, preset);
    }
    ~MeshEnv()
    {
        freeAllMeshes(vp_.get());
        pViewParam = nullptr;
    }
    ViewParam *vp() const { return vp_.get(); }
    const std::string &files() const { return files_; }
    std::string cacheFile(const char *name) const { return files_ + name; }

private:
    TestRoot root_;
    std::string files_;
    std::unique_ptr<ViewParam> vp_;
};

} // namespace meshtest
