// The snapshot split, the detection entry of one camera and the mosaic brightness.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>

#include "calib/calib_snapshots.h"
#include "cloth_scene.h"
#include "log_capture.h"
#include "surround/view_param.h"
#include "test_root.h"

namespace {

// Runs the snapshot split, the corner detection of one camera and the brightness measurement on
// pictures each test writes under its own root. The code under test takes its settings from the
// global pViewParam, so the fixture points that at a fresh ViewParam before the test and clears it
// afterwards. Results come back by three routes: the quadrant files 1.bmp to 4.bmp, the global
// m_Corner together with the caller's point array, and the log. Tests that loop over cases remove
// the input picture and, where they read the log, clear it before each case, so that one case
// cannot answer for the next.
class Snapshots : public ::testing::Test {
protected:
    void SetUp() override
    {
        vp = std::make_unique<ViewParam>();
        vp->lumaMode = 1;
        vp->calibRefLength = 520.0f;
        vp->calibLengthLimit = 560;
        pViewParam = vp.get();
        // Neither cv::imwrite nor std::ofstream creates missing directories, so the folder has to
        // exist before a test writes its picture.
        std::filesystem::create_directories(root.at("/sdcard/zarn"));
    }
    // Runs before the members are destroyed, so the global does not outlive the ViewParam that vp
    // owns.
    void TearDown() override { pViewParam = nullptr; }

    std::string zarn(const std::string &name) const { return root.at("/sdcard/zarn/" + name); }
    bool anyQuadrant() const
    {
        for (int k = 1; k <= 4; k++)
            if (std::filesystem::exists(zarn(std::to_string(k) + ".bmp")))
                return true;
        return false;
    }

    TestRoot root;
    std::unique_ptr<ViewParam> vp;
    LogCapture log;
};

// A colourful mosaic with structure in every quadrant.
cv::Mat mosaic(int w, int h)
{
    cv::Mat m(h, w, CV_8UC3);
    cv::randu(m, 0, 255);
    cv::GaussianBlur(m, m, cv::Size(0, 0), 2);
    // k % 2 picks the column and k / 2 the row. At 2560 x 1440, k = 3 gives the centre (640 +
    // 1280, 360 + 720) = (1920, 1080) and radius 180. The discs are drawn after the blur and keep
    // sharp edges, and their colours differ, so swapped quadrants cannot compare equal.
    for (int k = 0; k < 4; k++)
        cv::circle(m, cv::Point(w / 4 + (k % 2) * w / 2, h / 4 + (k / 2) * h / 2), h / 8,
                   cv::Scalar(60 * k, 255 - 60 * k, 128), cv::FILLED);
    return m;
}

// Index k belongs to file k + 1: top left, top right, bottom left, bottom right.
const cv::Rect kQuadrants[4] = {{0, 0, 1280, 720}, {1280, 0, 1280, 720}, {0, 720, 1280, 720}, {1280, 720, 1280, 720}};

void expectSame(const cv::Mat &a, const cv::Mat &b)
{
    // cv::norm needs two pictures of equal size and type, so these checks come first. A failing
    // ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.type(), b.type());
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
}

TEST_F(Snapshots, MosaicSplitsIntoItsDecodedQuadrants)
{
    cv::imwrite(zarn("pic.jpg"), mosaic(2560, 1440));
    splite();
    // JPEG is lossy, so the expected pixels come from decoding the file again, not from the
    // generated mosaic. BMP is lossless, which is why the quadrants can be compared exactly.
    cv::Mat decoded = cv::imread(zarn("pic.jpg"), cv::IMREAD_UNCHANGED);
    for (int k = 0; k < 4; k++)
        expectSame(cv::imread(zarn(std::to_string(k + 1) + ".bmp"), cv::IMREAD_UNCHANGED), decoded(kQuadrants[k]));
}

TEST_F(Snapshots, WideSnapshotIsAreaResizedFirst)
{
    cv::imwrite(zarn("pic.jpg"), mosaic(3840, 2160));
    splite();
    cv::Mat decoded = cv::imread(zarn("pic.jpg"), cv::IMREAD_UNCHANGED), small;
    // Both sides shrink by 1.5, from 3840 x 2160 to 2560 x 1440. The comparison is exact, so
    // another interpolation in the split would show here.
    cv::resize(decoded, small, cv::Size(2560, 1440), 0, 0, cv::INTER_AREA);
    for (int k = 0; k < 4; k++)
        expectSame(cv::imread(zarn(std::to_string(k + 1) + ".bmp"), cv::IMREAD_UNCHANGED), small(kQuadrants[k]));
}

TEST_F(Snapshots, LumaModeTwoSqueezesBlackRowsUnderTheBottomQuadrants)
{
    cv::Mat bright(1440, 2560, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::imwrite(zarn("pic.jpg"), bright);
    vp->lumaMode = 2;
    splite();
    for (int k : {3, 4}) {
        cv::Mat q = cv::imread(zarn(std::to_string(k) + ".bmp"), cv::IMREAD_GRAYSCALE);
        ASSERT_EQ(q.size(), cv::Size(1280, 720));
        // 14 of 1454 rows squeezed into 1440: about 13.9 rows.
        EXPECT_LT(cv::mean(q.rowRange(720 - 13, 720))[0], 20) << k;
        // Row 704 alone is tested. The black begins near row 720 - 13.9 = 706.1, so rows 705 and
        // 706, where the resize may mix both brightnesses, are left unchecked.
        EXPECT_GT(cv::mean(q.rowRange(720 - 16, 720 - 15))[0], 180) << k;
        EXPECT_GT(cv::mean(q.rowRange(0, 700))[0], 195) << k;
    }
    cv::Mat top = cv::imread(zarn("1.bmp"), cv::IMREAD_GRAYSCALE);
    EXPECT_GT(cv::mean(top)[0], 195);
}

TEST_F(Snapshots, UnusableSnapshotsWriteNothing)
{
    // A width of -1 leaves the file missing, 0 writes text and a positive width writes a mosaic.
    // Each undersized case falls short of 2560 x 1440 in one direction: narrow in its width, the
    // others in their height of 1000, even where the width is 3840.
    struct {
        const char *name;
        cv::Size size; // empty: garbage bytes
        int lumaMode;
    } cases[] = {
        {"missing", {-1, -1}, 1},     {"garbage", {0, 0}, 1},      {"narrow", {2000, 1440}, 1},
        {"short", {2560, 1000}, 1},   {"short_luma2", {2560, 1000}, 2}, {"wide_short_luma2", {3840, 1000}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(zarn("pic.jpg"));
        if (c.size.width == 0) {
            // The temporary stream is closed at the end of the statement, so the bytes are on disk
            // before splite() reads them.
            std::ofstream(zarn("pic.jpg")) << "not a picture at all";
        } else if (c.size.width > 0) {
            cv::imwrite(zarn("pic.jpg"), mosaic(c.size.width, c.size.height));
        }
        vp->lumaMode = c.lumaMode;
        LogCapture::clear();
        splite();
        // Quadrant files are not removed between cases, so one written by an earlier case would
        // make the later ones fail as well.
        EXPECT_FALSE(anyQuadrant());
        EXPECT_TRUE(LogCapture::contains("----splite:"));
    }
}

// --- GetPoints ---

void writeCameraPicture(const std::string &path, int clothType, int camera, int lensRow, cv::Mat *out = nullptr)
{
    // The cloth type sits at index 4, the same place the tests set in vp->calib, so the drawn
    // cloth and the detection must be given the same type.
    int calib[10] = {523, 190, 57, 85, clothType, 60, 440, 0, 0, 0};
    scene::Cloth cloth = scene::makeCloth(calib);
    cv::Mat grey = scene::render(scene::mapGround(scene::clothCamera(camera, 523, lens[lensRow]), 2),
                                 scene::clothGround(cloth));
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    cv::imwrite(path, bgr);
    // Assigning a cv::Mat shares its pixels and counts the reference, so the caller can go on
    // using the grey picture after this function returns.
    if (out)
        *out = grey;
}

TEST_F(Snapshots, ClothTypesMapToTheDetectorsTypes)
{
    struct {
        int calibType;
        int detectorType; // -1: no detection, no log
    } cases[] = {{0, 0}, {2, 0}, {1, 1}, {3, 3}, {4, 4}, {5, -1}, {-1, -1}, {7, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.calibType);
        vp->calib[4] = c.calibType;
        float points[kImagePointCount];
        memcpy(points, ImagesPoints.v, sizeof points);
        LogCapture::clear();
        GetPoints(points, 1); // 2.bmp is missing
        // The array started as a copy of the placeholders, so equal bytes mean the failed call
        // wrote no point.
        EXPECT_EQ(memcmp(points, ImagesPoints.v, sizeof points), 0);
        if (c.detectorType < 0) {
            EXPECT_TRUE(LogCapture::all().empty());
            continue;
        }
        EXPECT_EQ(LogCapture::count("---GetPoints,debug cloth type:" + std::to_string(c.detectorType)), 1);
        EXPECT_EQ(LogCapture::count("GetPoints failed,1"), 1);
        // The call was for camera 1 only, yet all four entries carry their camera number and the
        // type, even though the picture could not be read.
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(m_Corner[i].camera, i);
            EXPECT_EQ(m_Corner[i].clothType, c.detectorType);
        }
    }
}

TEST_F(Snapshots, UnusablePicturesKeepThePlaceholders)
{
    vp->calib[4] = 0;
    const char *cases[] = {"garbage", "small", "missing"};
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        std::filesystem::remove(zarn("1.bmp"));
        // The text starts with BM, the signature of a BMP file, but no usable header follows. The
        // small case is a valid picture of half the usual width and height.
        if (std::string(c) == "garbage")
            std::ofstream(zarn("1.bmp")) << "BM but nothing more";
        else if (std::string(c) == "small")
            cv::imwrite(zarn("1.bmp"), cv::Mat(360, 640, CV_8UC3, cv::Scalar(128, 128, 128)));
        float points[kImagePointCount];
        memcpy(points, ImagesPoints.v, sizeof points);
        LogCapture::clear();
        GetPoints(points, 0);
        EXPECT_EQ(memcmp(points, ImagesPoints.v, sizeof points), 0);
        EXPECT_EQ(LogCapture::count("GetPoints failed,0"), 1);
        EXPECT_EQ(LogCapture::count("GetPoints finish,0"), 0);
    }
}

TEST_F(Snapshots, FoundSquaresAndBoardAreCopied)
{
    vp->calib[4] = 3;
    writeCameraPicture(zarn("1.bmp"), 3, 0, 23);
    float points[kImagePointCount];
    memcpy(points, ImagesPoints.v, sizeof points);
    GetPoints(points, 0);
    for (int i = 0; i < 4; i++) {
        // Results 0, 1 and 2 are the left square, the right square and the board. Camera 0 keeps
        // them at floats 0 to 7, 8 to 15 and 64 to 71, as x, y pairs.
        const cv::Point2f &l = m_Corner[0].results[0][i], &r = m_Corner[0].results[1][i],
                          &b = m_Corner[0].results[2][i];
        EXPECT_EQ(points[2 * i], l.x);
        EXPECT_EQ(points[2 * i + 1], l.y);
        EXPECT_EQ(points[8 + 2 * i], r.x);
        EXPECT_EQ(points[8 + 2 * i + 1], r.y);
        EXPECT_EQ(points[64 + 2 * i], b.x);
        EXPECT_EQ(points[64 + 2 * i + 1], b.y);
    }
    // Floats 16 to 63 are the squares of the other three cameras, and 72 to 95 are their boards.
    EXPECT_EQ(memcmp(points + 16, ImagesPoints.v + 16, 48 * sizeof(float)), 0);
    EXPECT_EQ(memcmp(points + 72, ImagesPoints.v + 72, 24 * sizeof(float)), 0);
    EXPECT_EQ(LogCapture::count("GetPoints chessboard sucess!,0"), 1);
    EXPECT_EQ(LogCapture::count("GetPoints finish,0"), 1);
    EXPECT_EQ(LogCapture::count("GetPoints left failed!"), 0);
}

TEST_F(Snapshots, SquareNotFoundKeepsItsPlaceholder)
{
    vp->calib[4] = 4;
    cv::Mat grey;
    writeCameraPicture(zarn("3.bmp"), 4, 2, 23, &grey);
    // Cover the right-hand square with cloth.
    cv::rectangle(grey, cv::Rect(700, 0, 580, 720), cv::Scalar(205), cv::FILLED);
    // Replaces the file just written with the painted-over picture, now with a single channel.
    cv::imwrite(zarn("3.bmp"), grey);
    float points[kImagePointCount];
    memcpy(points, ImagesPoints.v, sizeof points);
    GetPoints(points, 2);
    // Camera 2's squares start at float 16 * 2 = 32. The left one was found and moved, while the
    // right one at 40 to 47 keeps its placeholder.
    EXPECT_NE(points[32], ImagesPoints[32]);
    EXPECT_EQ(memcmp(points + 40, ImagesPoints.v + 40, 8 * sizeof(float)), 0);
    EXPECT_EQ(LogCapture::count("GetPoints right failed!,2"), 1);
    // Cloth type 4 has no chessboard on the side cameras.
    EXPECT_EQ(LogCapture::count("GetPoints chessboard"), 0);
    // The board slot exists although no board was looked for, and its first corner is zero, so the
    // index 2 stays valid for every reader.
    EXPECT_EQ(m_Corner[2].results.size(), 3u);
    EXPECT_EQ(m_Corner[2].results[2][0], cv::Point2f(0, 0));
    EXPECT_EQ(LogCapture::count("GetPoints finish,2"), 1);
}

// --- calLuma ---

int numpyMean(const std::string &path, int x, int y, int w, int h)
{
    // Computes the expected mean outside the tested code. Numpy takes rows before columns, hence y
    // before x, and int() drops the fraction: a mean of 127.9 gives 127.
    std::string cmd = "/usr/bin/python3 -c \"import cv2; a = cv2.imread('" + path +
                      "', cv2.IMREAD_GRAYSCALE); print(int(a[" + std::to_string(y) + ":" + std::to_string(y + h) +
                      "," + std::to_string(x) + ":" + std::to_string(x + w) + "].mean()))\"";
    FILE *p = popen(cmd.c_str(), "r");
    // Lies outside both the brightness range and the -1 of a refusal, so a failed Python run
    // cannot match what calLuma returns.
    int v = -100;
    if (p) {
        if (fscanf(p, "%d", &v) != 1)
            v = -100;
        pclose(p);
    }
    return v;
}

TEST_F(Snapshots, CalLumaIsTheRectanglesMean)
{
    cv::imwrite(zarn("pic.bmp"), mosaic(2560, 1440));
    // The last rectangle ends at 2559 and 1439, the furthest accepted edges; one pixel more, x + w
    // = 2560, is refused below.
    for (cv::Rect r : {cv::Rect(0, 0, 100, 50), cv::Rect(1200, 700, 300, 200), cv::Rect(2000, 1000, 559, 439)})
        EXPECT_EQ(calLuma(r.x, r.y, r.width, r.height), numpyMean(zarn("pic.bmp"), r.x, r.y, r.width, r.height));
    EXPECT_TRUE(LogCapture::contains("----calLuma:0,0,100,50"));
    EXPECT_TRUE(LogCapture::contains("----calLuma out"));
}

TEST_F(Snapshots, CalLumaHalvesTheRectangleOfAHalfWidthPicture)
{
    cv::imwrite(zarn("pic.bmp"), mosaic(1280, 720));
    // 1280 is half of 2560, so the rectangle (100, 100, 40, 40) is read at (50, 50, 20, 20).
    EXPECT_EQ(calLuma(100, 100, 40, 40), numpyMean(zarn("pic.bmp"), 50, 50, 20, 20));
}

TEST_F(Snapshots, CalLumaRefusals)
{
    struct {
        int x, y, w, h;
        cv::Size picture; // empty: no pic.bmp
    } cases[] = {
        {2000, 1000, 560, 100, {2560, 1440}}, // x + w = 2560
        {0, 1340, 10, 100, {2560, 1440}},     // y + h = 1440
        {0, 0, 0, 10, {2560, 1440}},          {0, 0, 10, 0, {2560, 1440}},
        {-5, 0, 10, 10, {2560, 1440}},        {0, -5, 10, 10, {2560, 1440}},
        {0, 1200, 10, 10, {2560, 600}},       // outside the decoded picture
        {100, 100, 1, 1, {1280, 720}},        // shrinks to nothing
        {100, 100, 10, 10, {0, 0}},           // no picture
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.w << "," << c.h);
        // The next case may write no picture at all, and the file left by the last one would then
        // be measured instead.
        std::filesystem::remove(zarn("pic.bmp"));
        if (!c.picture.empty())
            cv::imwrite(zarn("pic.bmp"), mosaic(c.picture.width, c.picture.height));
        EXPECT_EQ(calLuma(c.x, c.y, c.w, c.h), -1);
    }
}

} // namespace
