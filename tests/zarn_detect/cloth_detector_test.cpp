// The cloth detector on synthetic fisheye pictures of the calibration cloth,
// and its selection rules on small drawn pictures.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "calib/marker_geometry.h"
#include "cloth_scene.h"
#include "log_capture.h"

namespace {

constexpr int kLength = 523;
constexpr int kClothOffset = 60;

// Ground maps are the slow part: one per camera and lens, shared by the cases.
const scene::GroundMap &groundMap(int camera, int lensRow)
{
    static std::map<std::pair<int, int>, std::unique_ptr<scene::GroundMap>> maps;
    auto &m = maps[{camera, lensRow}];
    if (!m)
        m = std::make_unique<scene::GroundMap>(
            scene::mapGround(scene::clothCamera(camera, kLength, lens[lensRow]), 2));
    return *m;
}

struct Detection {
    Corner det;
    std::vector<cv::Point2f> truth;
    double squareError = 0, boardError = 0;
    bool squaresFound = false, boardFound = false;
};

Detection detect(int clothType, int camera, int lensRow, const scene::Variant &v)
{
    int calib[10] = {kLength, 190, 57, 85, clothType, kClothOffset, 440, 0, 0, 0};
    scene::Cloth cloth = scene::makeCloth(calib);
    cv::Mat picture = scene::render(groundMap(camera, lensRow), scene::clothGround(cloth), v, 90, 11 + camera);
    Detection d;
    d.det.camera = camera;
    d.det.clothType = clothType == 2 ? 0 : clothType;
    d.det.StartDetect(picture);
    d.truth = synth::project(scene::clothTruthPoints(calib, camera),
                             scene::clothCamera(camera, kLength, lens[lensRow]));
    d.squaresFound = d.det.results[0][0].x > 1 && d.det.results[1][0].x > 1;
    for (int i = 0; i < 8; i++)
        d.squareError = std::max(d.squareError, (double)cv::norm(d.det.results[i / 4][i % 4] - d.truth[i]));
    if (d.det.results.size() > 2 && d.truth.size() == 12) {
        d.boardFound = d.det.results[2][0].x > 1;
        for (int i = 0; i < 4; i++)
            d.boardError = std::max(d.boardError, (double)cv::norm(d.det.results[2][i] - d.truth[8 + i]));
    }
    return d;
}

struct SceneCase {
    int clothType;
    int lensRow;
    int camera;
};

// The lenses and cameras on which the cloth's squares lie inside the
// detector's windows. Lens row 10 (the long lens) puts the squares outside
// them; the small squares of cloth type 1 are seen by the side cameras only
// through the wide lens 7; on lens 7 the side cameras' chessboards fall
// outside their search window, and the fallback box then hides the squares
// of cloth type 3.
bool seen(int type, int row, int cam)
{
    if (cam < 2)
        return true;
    if (type == 1)
        return row == 7;
    if (type == 3)
        return row != 7;
    return true;
}

std::vector<SceneCase> sceneCases()
{
    std::vector<SceneCase> v;
    for (int type : {0, 1, 3, 4})
        for (int row : {7, 23, 31})
            for (int cam = 0; cam < 4; cam++)
                if (seen(type, row, cam))
                    v.push_back({type, row, cam});
    return v;
}

// Every lens with the plain picture; the picture variants on lens 23.
std::vector<std::tuple<SceneCase, int>> pictureCases()
{
    std::vector<std::tuple<SceneCase, int>> v;
    for (const SceneCase &c : sceneCases())
        for (int var = 0; var < (int)std::size(scene::kVariants); var++)
            if (var == 0 || c.lensRow == 23)
                v.emplace_back(c, var);
    return v;
}

class ClothPictures : public ::testing::TestWithParam<std::tuple<SceneCase, int>> {};

// Corners are integer contour corners refined on the picture; a refinement
// that moves more than 1.5 px is discarded. The obtuse upper corners, whose
// anchor walks along the top edge while the boundary pixels differ by 0.35 px
// or less, so keep an integer position a few pixels off the tip (most of all
// on the side cameras).
TEST_P(ClothPictures, SquaresAndBoardNearTheTruth)
{
    const SceneCase &sc = std::get<0>(GetParam());
    const scene::Variant &v = scene::kVariants[std::get<1>(GetParam())];
    Detection d = detect(sc.clothType, sc.camera, sc.lensRow, v);
    EXPECT_TRUE(d.squaresFound);
    EXPECT_LT(d.squareError, sc.camera < 2 ? 4.0 : 9.0);
    ASSERT_EQ(d.det.results.size(), sc.clothType == 0 ? 2u : 3u);
    // Through lens 7 the side cameras' boards lie outside their search window.
    bool boardInWindow = !(sc.lensRow == 7 && sc.camera >= 2);
    if (scene::clothHasBoard(sc.clothType, sc.camera) && boardInWindow) {
        EXPECT_TRUE(d.boardFound);
        EXPECT_LT(d.boardError, 0.5);
    } else if (d.det.results.size() > 2 && !scene::clothHasBoard(sc.clothType, sc.camera)) {
        EXPECT_EQ(d.det.results[2], MarkerPoints(4, cv::Point2f(0, 0)));
    }
}

INSTANTIATE_TEST_SUITE_P(Cloths, ClothPictures,
                         ::testing::ValuesIn(pictureCases()),
                         [](const auto &i) {
                             const SceneCase &c = std::get<0>(i.param);
                             return "type" + std::to_string(c.clothType) + "_lens" + std::to_string(c.lensRow) +
                                    "_camera" + std::to_string(c.camera) + "_" +
                                    scene::kVariants[std::get<1>(i.param)].name;
                         });

// --- Rules on small drawn pictures ---

cv::Mat thresholdedWith(const std::vector<MarkerQuad> &quads)
{
    cv::Mat b = cv::Mat::zeros(720, 1280, CV_8U);
    for (const MarkerQuad &q : quads) {
        std::vector<cv::Point> around{q[0], q[1], q[3], q[2]};
        cv::fillConvexPoly(b, around, cv::Scalar(255));
    }
    return b;
}

// TL, TR, BL, BR.
MarkerQuad quad(cv::Point tl, cv::Point tr, cv::Point bl, cv::Point br) { return {tl, tr, bl, br}; }

TEST(ClothRules, BottomRectIndex)
{
    MarkerQuadList none;
    EXPECT_EQ(Corner::GetBottomRectIndex(none, 1), 0);
    MarkerQuadList l{quad({0, 0}, {9, 0}, {0, 400}, {9, 410}), quad({0, 0}, {9, 0}, {0, 500}, {9, 430}),
                     quad({0, 0}, {9, 0}, {0, 420}, {9, 430})};
    EXPECT_EQ(Corner::GetBottomRectIndex(l, 1), 1); // BR.y 430, the earlier of the two
    EXPECT_EQ(Corner::GetBottomRectIndex(l, 0), 1); // BL.y 500
    l[2][2].y = 600;
    EXPECT_EQ(Corner::GetBottomRectIndex(l, 0), 2);
}

struct SelectCase {
    const char *name;
    int camera;
    bool left; // candidate on the left-hand list
    MarkerQuad q;
    bool accepted;
};

// Squares around (300, 400) on the left and (1000, 400) on the right.
const SelectCase kSelectCases[] = {
    {"left_square", 1, true, quad({250, 350}, {350, 350}, {250, 450}, {350, 450}), true},
    {"left_top_twice_bottom_front", 0, true, quad({150, 350}, {400, 350}, {240, 450}, {340, 450}), true},
    {"left_top_twice_bottom_rear", 1, true, quad({150, 350}, {400, 350}, {240, 450}, {340, 450}), false},
    {"right_top_twice_bottom_front", 0, false, quad({900, 350}, {1150, 350}, {990, 450}, {1090, 450}), false},
    {"left_outside_window", 1, true, quad({50, 350}, {150, 350}, {50, 450}, {150, 450}), false},
    {"right_square_left_camera", 2, false, quad({950, 350}, {1050, 350}, {950, 450}, {1050, 450}), true},
    {"right_square_right_camera", 3, false, quad({950, 350}, {1050, 350}, {950, 450}, {1050, 450}), false},
    {"right_tall_right_camera", 3, false, quad({960, 300}, {1020, 300}, {960, 500}, {1020, 500}), true},
};

TEST(ClothRules, SelectRectAcceptance)
{
    LogCapture log;
    for (const SelectCase &c : kSelectCases) {
        SCOPED_TRACE(c.name);
        Corner det;
        det.clothType = 0;
        MarkerQuadList left, right;
        (c.left ? left : right).push_back(c.q);
        cv::Mat b = thresholdedWith({c.q});
        MarkerResults out;
        LogCapture::clear();
        det.SelectRect(b, left, right, out, c.camera);
        ASSERT_EQ(out.size(), 2u);
        const MarkerPoints &got = out[c.left ? 0 : 1];
        EXPECT_EQ(got[0].x > 0, c.accepted);
        int n = c.accepted ? 1 : 0;
        EXPECT_EQ(LogCapture::count(c.left ? "leftPoint:" + std::to_string(n) + ",rightPoint:0"
                                           : "leftPoint:0,rightPoint:" + std::to_string(n)),
                  1);
    }
}

TEST(ClothRules, UnfilledCandidateIsRejected)
{
    Corner det;
    det.clothType = 0;
    MarkerQuad q = quad({250, 350}, {350, 350}, {250, 450}, {350, 450});
    MarkerQuadList left{q}, right;
    cv::Mat b = cv::Mat::zeros(720, 1280, CV_8U);
    MarkerResults out;
    det.SelectRect(b, left, right, out, 1);
    EXPECT_EQ(out[0], MarkerPoints(4, cv::Point2f(0, 0)));
}

TEST(ClothRules, LowestCandidateWins)
{
    Corner det;
    det.clothType = 0;
    MarkerQuad high = quad({250, 300}, {350, 300}, {250, 400}, {350, 400});
    MarkerQuad low = quad({260, 420}, {340, 420}, {260, 500}, {340, 500});
    MarkerQuadList left{high, low}, right;
    cv::Mat b = thresholdedWith({high, low});
    MarkerResults out;
    det.SelectRect(b, left, right, out, 1);
    EXPECT_EQ(out[0][0], cv::Point2f(260, 420));
}

// A black square on light ground with its true top-left corner at (300, 300).
cv::Mat squarePicture()
{
    cv::Mat p(720, 1280, CV_8U, cv::Scalar(200));
    cv::rectangle(p, cv::Rect(300, 300, 100, 100), cv::Scalar(30), cv::FILLED);
    cv::GaussianBlur(p, p, cv::Size(0, 0), 1.0);
    return p;
}

TEST(ClothRules, RefinementsOverOneAndAHalfPixelsAreDiscarded)
{
    Corner det;
    MarkerResults r{{{301, 299}, {399, 300}, {300, 399}, {399, 399}}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}};
    det.CornerSubPix(squarePicture(), r);
    EXPECT_LT(cv::norm(r[0][0] - cv::Point2f(299.5f, 299.5f)), 0.5);
    EXPECT_NE(r[0][0], cv::Point2f(301, 299));
    EXPECT_EQ(r[1], MarkerPoints(4, cv::Point2f(0, 0))); // not found: never refined
    MarkerResults far{{{304, 300}, {399, 300}, {300, 399}, {399, 399}}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}};
    det.CornerSubPix(squarePicture(), far);
    EXPECT_EQ(far[0][0], cv::Point2f(304, 300));
}

cv::Mat clothPicture(int clothType, int camera, int lensRow)
{
    int calib[10] = {kLength, 190, 57, 85, clothType, kClothOffset, 440, 0, 0, 0};
    return scene::render(groundMap(camera, lensRow), scene::clothGround(scene::makeCloth(calib)));
}

TEST(ClothRules, FirstPassFindingBothEndsTheLoop)
{
    LogCapture log;
    Corner det;
    det.camera = 1;
    det.clothType = 0;
    det.StartDetect(clothPicture(0, 1, 23));
    EXPECT_GT(det.results[0][0].x, 1);
    EXPECT_GT(det.results[1][0].x, 1);
    EXPECT_EQ(LogCapture::count("leftPoint:"), 1);
}

TEST(ClothRules, MissingSideSearchesEveryPassTwice)
{
    cv::Mat p = clothPicture(0, 1, 23);
    Corner full;
    full.camera = 1;
    full.clothType = 0;
    full.StartDetect(p);
    cv::rectangle(p, cv::Rect(700, 0, 580, 720), cv::Scalar(205), cv::FILLED);
    LogCapture log;
    Corner det;
    det.camera = 1;
    det.clothType = 0;
    det.StartDetect(p);
    EXPECT_EQ(LogCapture::count("leftPoint:"), 14);
    EXPECT_EQ(det.results[0], full.results[0]);
    EXPECT_EQ(det.results[1], MarkerPoints(4, cv::Point2f(0, 0)));
}

TEST(ClothRules, ClothTypeFourOnTheSideCamerasSearchesNoBoard)
{
    for (int cam : {2, 3}) {
        SCOPED_TRACE(cam);
        cv::Mat p = clothPicture(4, cam, 23);
        LogCapture log;
        Corner four, zero;
        four.camera = zero.camera = cam;
        four.clothType = 4;
        zero.clothType = 0;
        four.StartDetect(p);
        EXPECT_EQ(LogCapture::count("------cvFindChessboardCorners in"), 0);
        zero.StartDetect(p);
        ASSERT_EQ(four.results.size(), 3u);
        EXPECT_EQ(four.results[2], MarkerPoints(4, cv::Point2f(0, 0)));
        EXPECT_EQ(four.results[0], zero.results[0]);
        EXPECT_EQ(four.results[1], zero.results[1]);
    }
}

TEST(ClothRules, BoardSearchTriesThreeFlagSettings)
{
    cv::Mat blank(720, 1280, CV_8U, cv::Scalar(200));
    LogCapture log;
    Corner det;
    det.camera = 0;
    det.clothType = 3;
    det.StartDetect(blank);
    EXPECT_EQ(LogCapture::count("------cvFindChessboardCorners in"), 3);
    // The fallback box of the front camera.
    EXPECT_EQ(det.boardMinX, 488);
    EXPECT_EQ(det.boardMinY, 380);
    EXPECT_EQ(det.boardMaxX, 843);
    EXPECT_EQ(det.boardMaxY, 516);
}

TEST(ClothRules, CannyThresholds)
{
    Corner det;
    double low = -1, high = -1;
    det.FindThreshold(cv::Mat(100, 100, CV_8U, cv::Scalar(7)), &low, &high, 3);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0);
    // One vertical step edge: most magnitudes are 0, so the first bin holds 70 %.
    cv::Mat step(100, 100, CV_8U, cv::Scalar(0));
    step.colRange(50, 100).setTo(255);
    det.FindThreshold(step, &low, &high, 3);
    // Magnitudes 0 and 1020 (the top edge, not counted): bin 0 passes the limit.
    EXPECT_FLOAT_EQ((float)high, 1020.0f / 255.0f);
    EXPECT_NEAR(low, 0.4 * high, 1e-9);
}

} // namespace
