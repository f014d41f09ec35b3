// Writes the calibration snapshot of a synthetic car on the cloth, as the
// camera application stores it, and the truth the JVM test checks against:
//   cloth_pictures ROOT  ->  ROOT/sdcard/zarn/pic.jpg, ROOT/truth.txt
// truth.txt: one line per camera: 24 floats of the image points of the two
// squares and the chessboard, then the camera centre (3) and rotation vector
// (3) in the calibration's scaled cloth frame. ROOT/sdcard/zarn/params.bin
// holds the default calibration with the cloth type of the snapshot (3), as
// an earlier calibration with this cloth leaves it.
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>

#include "calib/camera_params.h"

#include "zarn_detect/cloth_scene.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: cloth_pictures ROOT\n");
        return 2;
    }
    const std::string root = argv[1];
    const int calib[10] = {523, 190, 57, 85, 3, 60, 440, 0, 0, 0};
    const int lensRows[4] = {23, 31, 23, 31};
    const double s = zarnCalibScale(calib);
    scene::Cloth cloth = scene::makeCloth(calib);
    cv::Mat mosaic(1440, 2560, CV_8UC3);
    FILE *truth = fopen((root + "/truth.txt").c_str(), "w");
    if (!truth)
        return 1;
    for (int cam = 0; cam < 4; cam++) {
        synth::Camera c = scene::clothCamera(cam, calib[0], lens[lensRows[cam]]);
        cv::Mat grey = scene::render(scene::mapGround(c, 2), scene::clothGround(cloth));
        cv::Mat bgr;
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
        bgr.copyTo(mosaic(cv::Rect((cam % 2) * 1280, (cam / 2) * 720, 1280, 720)));
        std::vector<cv::Point2f> px = synth::project(scene::clothTruthPoints(calib, cam), c);
        for (int i = 0; i < 12; i++)
            fprintf(truth, "%.4f %.4f ", px[i].x, px[i].y);
        synth::Camera sc = synth::scaled(c, s);
        cv::Vec3d centre = synth::centre(sc.rvec, sc.tvec);
        fprintf(truth, "%.6f %.6f %.6f %.9f %.9f %.9f\n", centre[0], centre[1], centre[2], sc.rvec[0], sc.rvec[1],
                sc.rvec[2]);
    }
    fclose(truth);

    int defaults[10] = {523, 190, 57, 85, 0, 0, 440, 0, 0, 0};
    float points[kImagePointCount];
    memcpy(points, ImagesPoints.v, sizeof points);
    memcpy(points, ImagesPointsIni, sizeof ImagesPointsIni);
    for (int cam = 0; cam < 4; cam++)
        zarnCalibrateExt(defaults, points, cam);
    int stored[10];
    memcpy(stored, calib, sizeof stored);
    unsigned char file[kParamsFileSize];
    encodeParamsFile(file, m_intrinsic_matrixArray, distortion_coeffsArray, omc, Tc, stored);
    FILE *params = fopen((root + "/sdcard/zarn/params.bin").c_str(), "wb");
    if (!params || fwrite(file, 1, sizeof file, params) != sizeof file)
        return 1;
    fclose(params);
    return cv::imwrite(root + "/sdcard/zarn/pic.jpg", mosaic, {cv::IMWRITE_JPEG_QUALITY, 98}) ? 0 : 1;
}
