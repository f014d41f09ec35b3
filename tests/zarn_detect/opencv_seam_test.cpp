// What the finder and the detector ask of OpenCV, seen through this program's
// own cv::imread, cv::medianBlur and cv::adaptiveThreshold: they take the place
// of OpenCV's for the library's objects linked in here, note their arguments
// and forward to OpenCV's, or raise an OpenCV error on request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "calib/calib_driver.h"
#include "calib/calib_snapshots.h"
#include "calib/chessboard_finder.h"
#include "board_pictures.h"
#include "cloth_scene.h"
#include "log_capture.h"
#include "surround/engine_detect.h"
#include "surround/view_param.h"
#include "test_root.h"

namespace {

std::mutex gMutex;
std::string gLastRead;       // the picture the detection is working on
std::string gFailingPicture; // its detection's median blur throws (a file name)
std::atomic<int> gThrown{0};
std::vector<int> gBlocks; // block sizes of the adaptive thresholds, in call order

template <typename Fn> Fn opencvOwn(const char *mangled)
{
    void *f = dlsym(RTLD_NEXT, mangled);
    if (!f)
        abort();
    return reinterpret_cast<Fn>(f);
}

} // namespace

namespace cv {

Mat imread(const std::string &filename, int flags)
{
    using Fn = Mat (*)(const std::string &, int);
    static Fn own = opencvOwn<Fn>("_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi");
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gLastRead = filename;
    }
    return own(filename, flags);
}

void medianBlur(InputArray src, OutputArray dst, int ksize)
{
    using Fn = void (*)(InputArray, OutputArray, int);
    static Fn own = opencvOwn<Fn>("_ZN2cv10medianBlurERKNS_11_InputArrayERKNS_12_OutputArrayEi");
    bool fail;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        fail = !gFailingPicture.empty() && gLastRead.size() > gFailingPicture.size() &&
               gLastRead.compare(gLastRead.size() - gFailingPicture.size() - 1, std::string::npos,
                                 "/" + gFailingPicture) == 0;
    }
    if (fail) {
        gThrown++;
        CV_Error(Error::StsNoMem, "test: out of memory");
    }
    own(src, dst, ksize);
}

void adaptiveThreshold(InputArray src, OutputArray dst, double maxValue, int adaptiveMethod, int thresholdType,
                       int blockSize, double C)
{
    using Fn = void (*)(InputArray, OutputArray, double, int, int, int, double);
    static Fn own = opencvOwn<Fn>("_ZN2cv17adaptiveThresholdERKNS_11_InputArrayERKNS_12_OutputArrayEdiiid");
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gBlocks.push_back(blockSize);
    }
    own(src, dst, maxValue, adaptiveMethod, thresholdType, blockSize, C);
}

} // namespace cv

namespace {

std::vector<int> blocksOfOneFind(const cv::Mat &pic, bool *found)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gBlocks.clear();
    }
    std::vector<cv::Point2f> corners;
    *found = zarnFindChessboardCorners(pic, cv::Size(6, 4), corners, ZARN_CB_ADAPTIVE_THRESH);
    std::lock_guard<std::mutex> lock(gMutex);
    return gBlocks;
}

// With adaptive thresholding the first trial uses a 95-pixel block, each later
// one twice the square size the previous trial's group measured, made odd.
TEST(FinderSchedule, FirstBlock95ThenTwiceTheSquareSizeMadeOdd)
{
    bool found = false;
    // Nothing to measure: every trial keeps 95.
    std::vector<int> blocks = blocksOfOneFind(cv::Mat(480, 640, CV_8U, cv::Scalar(128)), &found);
    EXPECT_FALSE(found);
    ASSERT_EQ(blocks.size(), 21u); // seven offsets, 0-2 dilations each
    for (int b : blocks)
        EXPECT_EQ(b, 95);

    for (int square : {24, 40}) {
        SCOPED_TRACE(square);
        const cv::Size pattern(6, 4);
        const cv::Matx33d H = boards::pose(pattern, square, 4, 0, {320, 240});
        boards::Board board = boards::warped(pattern, square, H, cv::Size(640, 480));
        // A board found before any group was measured: 95 only.
        blocks = blocksOfOneFind(board.picture, &found);
        EXPECT_TRUE(found);
        EXPECT_LE(blocks.size(), 3u);
        for (int b : blocks)
            EXPECT_EQ(b, 95);
        // One square covered: never found, every trial measures a group.
        cv::Mat pic = board.picture.clone();
        std::vector<cv::Point2f> flat{{square * 3.0f - 3, square - 3.0f},
                                      {square * 4.0f + 3, square - 3.0f},
                                      {square * 4.0f + 3, square * 2.0f + 3},
                                      {square * 3.0f - 3, square * 2.0f + 3}};
        std::vector<cv::Point2f> seen;
        cv::perspectiveTransform(flat, seen, H);
        std::vector<cv::Point> poly(seen.begin(), seen.end());
        cv::fillConvexPoly(pic, poly, cv::Scalar(230));
        blocks = blocksOfOneFind(pic, &found);
        EXPECT_FALSE(found);
        ASSERT_EQ(blocks.size(), 21u);
        EXPECT_EQ(blocks[0], 95);
        // 95 until the first group is measured, then 2 x square | 1 for good.
        size_t first = 0;
        while (first < blocks.size() && blocks[first] == 95)
            first++;
        EXPECT_LE(first, 3u);
        for (size_t i = first; i < blocks.size(); i++)
            EXPECT_EQ(blocks[i], 2 * square + 1) << i;
    }
}

TEST(DetectError, OneCamerasOpenCvErrorFailsOnlyThatCamera)
{
    TestRoot root;
    LogCapture log;
    auto vp = std::make_unique<ViewParam>();
    vp->lumaMode = 1;
    vp->calibRefLength = 520.0f;
    vp->calibLengthLimit = 560;
    vp->calib[4] = 3;
    pViewParam = vp.get();
    std::filesystem::create_directories(root.at("/sdcard/zarn"));
    int calib[10] = {523, 190, 57, 85, 3, 60, 440, 0, 0, 0};
    scene::Cloth cloth = scene::makeCloth(calib);
    for (int k = 0; k < 4; k++) {
        cv::Mat grey = scene::render(scene::mapGround(scene::clothCamera(k, 523, lens[23]), 2),
                                     scene::clothGround(cloth));
        cv::Mat bgr;
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
        ASSERT_TRUE(cv::imwrite(root.at("/sdcard/zarn/" + std::to_string(k + 1) + ".bmp"), bgr));
    }
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gFailingPicture = "2.bmp";
    }

    ZarnDetectCorner();

    {
        std::lock_guard<std::mutex> lock(gMutex);
        gFailingPicture.clear();
    }
    EXPECT_EQ(gThrown.load(), 1);
    EXPECT_EQ(LogCapture::count("GetPoints failed,1"), 1);
    EXPECT_EQ(LogCapture::count("GetPoints finish,1"), 0);
    const float *v = vp->imagePoints.v, *placeholder = ImagesPoints.v;
    // Camera 1's squares (16..31) and board corners (72..79) stay placeholders.
    EXPECT_EQ(memcmp(v + 16, placeholder + 16, 16 * sizeof(float)), 0);
    EXPECT_EQ(memcmp(v + 72, placeholder + 72, 8 * sizeof(float)), 0);
    for (int k : {0, 2, 3}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(LogCapture::count("GetPoints finish," + std::to_string(k)), 1);
        EXPECT_EQ(LogCapture::count("GetPoints failed," + std::to_string(k)), 0);
        EXPECT_NE(memcmp(v + 16 * k, placeholder + 16 * k, 16 * sizeof(float)), 0);
    }
    pViewParam = nullptr;
}

} // namespace
