// A selected car whose folder the Python fixture wrote (pictures, params.bin
// and the expected compositions), in a fresh HU_ROOT, with a view block of
// its own; no GL.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "surround/view_param.h"
#include "test_root.h"

namespace cartest {

// Runs the fixture script through the shell and waits for it, so true means the script exited with
// status 0. `dir` is wrapped in single quotes: spaces are fine, but a single quote in the path
// would end the argument early.
inline bool writeCarFolder(const std::string &dir, bool clip)
{
    std::string cmd = std::string("/usr/bin/python3 ") + CAR_FIXTURE + " '" + dir + "'" + (clip ? " --clip" : "");
    return system(cmd.c_str()) == 0;
}

class CarFolder : public ::testing::Test {
protected:
    // Creates the car folder but leaves it empty; a test calls writeCarFolder itself. `files`
    // keeps its trailing slash because paths are built by plain concatenation, so the folder is
    // filesPath + ".tmp/" + carName.
    void SetUp() override
    {
        vp = std::make_unique<ViewParam>();
        pViewParam = vp.get();
        files = root.path() + "/files/";
        snprintf(vp->filesPath, sizeof vp->filesPath, "%s", files.c_str());
        snprintf(vp->carName, sizeof vp->carName, "car");
        vp->vehicleLength = 523;
        vp->vehicleWidth = 190;
        car = files + ".tmp/car";
        std::filesystem::create_directories(car);
    }
    // Cleared before `vp` is destroyed with the fixture, so the global never points at a freed
    // block.
    void TearDown() override { pViewParam = nullptr; }

    cv::Mat expected(const std::string &name) const
    {
        // IMREAD_UNCHANGED keeps alpha and depth, which samePicture compares through type(). A
        // missing file yields an empty Mat.
        return cv::imread(car + "/expected/" + name + ".png", cv::IMREAD_UNCHANGED);
    }
    cv::Mat picture(const std::string &rel) const { return cv::imread(car + "/" + rel, cv::IMREAD_UNCHANGED); }

    TestRoot root;
    std::unique_ptr<ViewParam> vp;
    std::string files;
    std::string car;
};

// Two pictures equal in size, type and every byte.
inline ::testing::AssertionResult samePicture(const cv::Mat &got, const cv::Mat &want)
{
    if (want.empty())
        return ::testing::AssertionFailure() << "no expected picture";
    // Checked before absdiff, which throws on arrays that differ in shape or type.
    if (got.size() != want.size() || got.type() != want.type())
        return ::testing::AssertionFailure() << "size " << got.cols << "x" << got.rows << " type " << got.type()
                                             << ", want " << want.cols << "x" << want.rows << " type " << want.type();
    // countNonZero takes one channel only, so reshape(1) spreads the channels out as columns
    // first.
    cv::Mat diff;
    cv::absdiff(got.reshape(1), want.reshape(1), diff);
    const int bad = cv::countNonZero(diff);
    if (bad)
        return ::testing::AssertionFailure() << bad << " bytes differ";
    return ::testing::AssertionSuccess();
}

} // namespace cartest
