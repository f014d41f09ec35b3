// A view-parameter block with the calibration constants, a clean working
// set, captured log lines, and synthetic cloth pictures of the four cameras.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "calib/calib_driver.h"
#include "calib/camera_params.h"
#include "platform/android_log.h"
#include "surround/view_param.h"
#include "synthetic.h"

class CapturedLog {
public:
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void hook(int, const char *tag, const char *text)
    {
        if (std::string(tag) == "VONDREL")
            lines().push_back(text);
    }
    static int count(const std::string &prefix)
    {
        int n = 0;
        for (const std::string &l : lines())
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    static std::string last(const std::string &prefix)
    {
        std::string found;
        for (const std::string &l : lines())
            if (l.rfind(prefix, 0) == 0)
                found = l;
        return found;
    }
};

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        vp = std::make_unique<ViewParam>();
        vp->calibRefLength = 520.0f;
        vp->calibLengthLimit = 560;
        pViewParam = vp.get();
        m_intrinsic_matrixArray = {};
        distortion_coeffsArray = {};
        omc = {};
        Tc = {};
        CapturedLog::lines().clear();
        plat_log_set_hook(CapturedLog::hook);
    }
    void TearDown() override
    {
        plat_log_set_hook(nullptr);
        pViewParam = nullptr;
    }

    // Fills `points` with camera `camera`'s picture of the cloth of `calib`
    // through the synthetic camera `cam` (scaled world), shifted up by 7
    // pixels when the rq52 flag asks the driver to shift them down again.
    static void picture(const int *calib, int camera, bool chessboard, const synth::Camera &cam, float *points,
                        double sigma = 0, std::mt19937 *rng = nullptr)
    {
        cv::Point3f g[kMaxViewPoints];
        int n = zarnClothGroundPoints(calib, camera, chessboard, g);
        std::vector<cv::Point3f> world(g, g + n);
        std::vector<cv::Point2f> px = synth::project(world, cam);
        if (sigma > 0)
            synth::addNoise(px, sigma, *rng);
        float dy = calib[8] == 1 ? 7.0f : 0.0f;
        for (int i = 0; i < n; i++) {
            float *dst = i < 8 ? points + camera * 16 + 2 * i : points + 64 + camera * 8 + 2 * (i - 8);
            dst[0] = px[i].x;
            dst[1] = px[i].y - dy;
        }
    }

    static void placeholders(float *points) { memcpy(points, ImagesPoints.v, sizeof(ImagesPoints.v)); }

    std::unique_ptr<ViewParam> vp;
};
