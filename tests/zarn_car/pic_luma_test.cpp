// Picture-mode brightness balance: the overlap means measured on pic.bmp.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "log_capture.h"
#include "surround/flat_mesh.h"
#include "surround/luma_balance.h"
#include "surround/luma_rect.h"
#include "zarn_mesh/mesh_fixture.h"

namespace {

// Runs the brightness balance on a still whose four quadrants have known, different brightness,
// then recomputes the expected result independently. The eight mesh parts are built and pic.bmp is
// written under HU_ROOT before GetPicLuma runs, since the call takes no arguments and reports
// through the ViewParam and the log. The test then reads the same file back, averages it over the
// rectangles from ZarnGetLumaRect, and compares means, offsets and log lines.
TEST(PictureLuma, SnapshotBrightnessBalancesTheCameras)
{
    meshtest::MeshEnv env;
    for (auto part : {build_2d_modle_top, build_2d_modle_bottom, build_2d_modle_right, build_2d_modle_left,
                      build_2d_modle_top_right, build_2d_modle_top_left, build_2d_modle_bottom_right,
                      build_2d_modle_bottom_left})
        part();
    ViewParam *vp = env.vp();
    vp->pictureMode = 1;
    // Distinct non-zero values, so that any write to the 2D offsets in picture mode shows up in
    // the check below.
    const float before2D[4] = {0.1f, -0.2f, 0.3f, 0.4f};
    std::copy(before2D, before2D + 4, vp->lumaOffset2D);

    // A 2560x1440 still: each camera quadrant of its own brightness, with noise.
    cv::Mat pic(1440, 2560, CV_8UC3);
    cv::RNG rng(7);
    const int base[4] = {60, 100, 140, 180};
    for (int cam = 0; cam < 4; cam++) {
        cv::Mat q = pic(cv::Rect((cam % 2) * 1280, (cam / 2) * 720, 1280, 720));
        // The upper bound is exclusive: base 60 gives values 40 to 79, a mean near 59.5.
        rng.fill(q, cv::RNG::UNIFORM, cv::Scalar::all(base[cam] - 20), cv::Scalar::all(base[cam] + 20));
    }
    std::filesystem::create_directories(std::string(getenv("HU_ROOT")) + "/sdcard/zarn");
    const std::string path = std::string(getenv("HU_ROOT")) + "/sdcard/zarn/pic.bmp";
    ASSERT_TRUE(cv::imwrite(path, pic));

    LogCapture log;
    GetPicLuma();

    // Each rectangle's mean of the grey picture (integer means, as measured).
    int rects[8][4];
    ZarnGetLumaRect(&rects[0][0]);
    cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
    float p[8];
    for (int i = 0; i < 8; i++) {
        ASSERT_GT(rects[i][2], 0);
        p[i] = (float)(int)cv::mean(grey(cv::Rect(rects[i][0], rects[i][1], rects[i][2], rects[i][3])))[0];
    }
    // Each side averages two rectangles and scales to 0..1 in one step, 510 being 2 * 255: means
    // of 59 and 59 give 118 / 510 = 0.231.
    const float front = (p[0] + p[2]) / 510, rear = (p[4] + p[6]) / 510, left = (p[1] + p[5]) / 510,
                right = (p[3] + p[7]) / 510;
    const float mean = (front + rear + left + right) / 4;
    // One rectangle's mean off by one grey level moves its side by 1 / 510 = 0.00196, just within
    // the tolerance.
    EXPECT_NEAR(vp->lumaMean, mean, 2e-3);
    EXPECT_NEAR(vp->lumaOffset3D[0], mean - front, 2e-3);
    EXPECT_NEAR(vp->lumaOffset3D[1], mean - rear, 2e-3);
    EXPECT_NEAR(vp->lumaOffset3D[2], mean - left, 2e-3);
    EXPECT_NEAR(vp->lumaOffset3D[3], mean - right, 2e-3);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(vp->lumaOffset2D[i], before2D[i]);
    // Lines sharing the prefix are told apart by their commas: three mean four values, four mean
    // five.
    int four = 0, five = 0;
    for (const std::string &l : log.all()) {
        if (l.rfind("---------gLumaValue:", 0) != 0)
            continue;
        const long commas = std::count(l.begin(), l.end(), ',');
        four += commas == 3;
        five += commas == 4;
    }
    EXPECT_EQ(four, 1);
    EXPECT_EQ(five, 1);
    char first[128];
    snprintf(first, sizeof first, "---------gLumaValue:%f,%f,%f,%f", front, rear, left, right);
    EXPECT_TRUE(log.has(first)) << first;
}

} // namespace
