// The chessboard finder against OpenCV's own finder and the boards' truth.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <opencv2/calib3d.hpp>

#include "board_pictures.h"
#include "calib/chessboard_finder.h"
#include "calib/chessboard_internal.h"
#include "log_capture.h"

namespace {

const cv::Size kPattern(6, 4);

// Distance of two corner lists, in the same order or one reversed.
double worstDistance(const std::vector<cv::Point2f> &a, const std::vector<cv::Point2f> &b)
{
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double direct = 0, reversed = 0;
    for (size_t i = 0; i < a.size(); i++) {
        direct = std::max(direct, (double)cv::norm(a[i] - b[i]));
        reversed = std::max(reversed, (double)cv::norm(a[i] - b[b.size() - 1 - i]));
    }
    return std::min(direct, reversed);
}

TEST(ChessboardFinder, ComparisonUsesOpenCvsOwnFinder)
{
    Dl_info info{};
    bool (*f)(cv::InputArray, cv::Size, cv::OutputArray, int) = &cv::findChessboardCorners;
    ASSERT_NE(dladdr((void *)f, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libopencv_calib3d"), std::string::npos) << info.dli_fname;
}

struct PoseCase {
    const char *name;
    double deg, tilt, scale;
    cv::Point2d at;
};

const PoseCase kPoses[] = {
    {"upright", 0, 0, 1, {320, 240}},     {"turned_20", 20, 0, 1, {330, 250}},
    {"turned_160", 160, 0, 1, {310, 240}}, {"tilted", 8, 0.0009, 1, {300, 230}},
    {"small", -12, 0, 0.7, {320, 250}},    {"turned_75", 75, 0.0005, 0.9, {320, 240}},
};

class FinderPoses : public ::testing::TestWithParam<std::tuple<PoseCase, int>> {};

TEST_P(FinderPoses, AgreesWithOpenCvAndTheTruth)
{
    const PoseCase &pc = std::get<0>(GetParam());
    int flags = std::get<1>(GetParam());
    boards::Board b = boards::warped(kPattern, 40, boards::pose(kPattern, 40, pc.deg, pc.tilt, pc.at, pc.scale),
                                     cv::Size(640, 480));
    std::vector<cv::Point2f> ours, theirs;
    bool foundOurs = zarnFindChessboardCorners(b.picture, kPattern, ours, flags);
    bool foundTheirs = cv::findChessboardCorners(b.picture, kPattern, theirs, flags);
    ASSERT_EQ(foundOurs, foundTheirs);
    ASSERT_TRUE(foundOurs);
    EXPECT_LT(worstDistance(ours, theirs), 0.5);
    EXPECT_LT(worstDistance(ours, b.corners), 0.5);
    // The first row lies above the last.
    EXPECT_LT(ours[0].y, ours[18].y);
}

INSTANTIATE_TEST_SUITE_P(Boards, FinderPoses,
                         ::testing::Combine(::testing::ValuesIn(kPoses), ::testing::Values(0, 1, 2, 3)),
                         [](const auto &i) {
                             return std::string(std::get<0>(i.param).name) + "_flags" +
                                    std::to_string(std::get<1>(i.param));
                         });

TEST(ChessboardFinder, NoBoardIsNotFoundByEither)
{
    cv::Mat noise(480, 640, CV_8U);
    cv::randu(noise, 0, 255);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 3);
    for (int flags : {0, 1, 3}) {
        std::vector<cv::Point2f> ours, theirs;
        EXPECT_FALSE(zarnFindChessboardCorners(noise, kPattern, ours, flags));
        EXPECT_FALSE(cv::findChessboardCorners(noise, kPattern, theirs, flags));
    }
}

// Without adaptive thresholding the levels are 127 + 0, -10, 10, -20, 20,
// -30, 30: a board whose dark squares lie above 157 stays unseen.
TEST(ChessboardFinder, FixedLevelsReachUpTo157)
{
    struct {
        int dark;
        bool found;
    } cases[] = {{100, true}, {140, true}, {150, true}, {162, false}};
    for (auto c : cases) {
        boards::Board b = boards::warped(kPattern, 40, boards::pose(kPattern, 40, 5, 0, {320, 240}),
                                         cv::Size(640, 480), c.dark, 250);
        std::vector<cv::Point2f> ours;
        EXPECT_EQ(zarnFindChessboardCorners(b.picture, kPattern, ours, 0), c.found) << c.dark;
    }
}

TEST(ChessboardFinder, CornersWithinEightPixelsOfTheBorderAreNotFound)
{
    boards::Board b = boards::warped(kPattern, 40, boards::pose(kPattern, 40, 0, 0, {320, 240}), cv::Size(640, 480));
    float minX = 1e9f;
    for (const cv::Point2f &p : b.corners)
        minX = std::min(minX, p.x);
    for (int gap : {6, 14}) {
        int x0 = (int)std::floor(minX) - gap;
        cv::Mat crop = b.picture(cv::Rect(x0, 0, 640 - x0, 480));
        std::vector<cv::Point2f> ours;
        EXPECT_EQ(zarnFindChessboardCorners(crop, kPattern, ours, 1), gap > 8) << gap;
        // A board refused at the border still hands its corners out.
        EXPECT_EQ(ours.size(), 24u) << gap;
        int count = -1;
        std::vector<CvPoint2D32f> buf(49);
        EXPECT_EQ(zarnFindChessboardCornersC(crop, cvSize(6, 4), buf.data(), &count, 1), gap > 8 ? 1 : 0);
        EXPECT_EQ(count, 24);
    }
    // Nothing found at all: no corners.
    std::vector<cv::Point2f> none{{1, 1}};
    EXPECT_FALSE(zarnFindChessboardCorners(cv::Mat(100, 100, CV_8U, cv::Scalar(90)), kPattern, none, 1));
    EXPECT_TRUE(none.empty());
}

TEST(ChessboardFinder, ErrorsAndEntryLog)
{
    LogCapture log;
    CvPoint2D32f buf[49];
    int count = 5;
    auto message = [&](const cv::Mat &m, CvSize s, CvPoint2D32f *c) {
        try {
            zarnFindChessboardCornersC(m, s, c, &count, 0);
        } catch (const cv::Exception &e) {
            return e.err;
        }
        return std::string();
    };
    EXPECT_EQ(message(cv::Mat(100, 100, CV_16U, cv::Scalar(0)), cvSize(6, 4), buf),
              "Only 8-bit grayscale or color images are supported");
    EXPECT_EQ(message(cv::Mat(100, 100, CV_8UC2, cv::Scalar(0)), cvSize(6, 4), buf),
              "Only 8-bit grayscale or color images are supported");
    EXPECT_EQ(message(cv::Mat(100, 100, CV_8U, cv::Scalar(0)), cvSize(2, 4), buf),
              "Both width and height of the pattern should have bigger than 2");
    EXPECT_EQ(message(cv::Mat(100, 100, CV_8U, cv::Scalar(0)), cvSize(6, 4), nullptr), "Null pointer to corners");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(LogCapture::count("------cvFindChessboardCorners in"), 4);
}

TEST(ChessboardFinder, ColourPicturesAreSeenInGrey)
{
    boards::Board b = boards::warped(kPattern, 40, boards::pose(kPattern, 40, 10, 0, {320, 240}), cv::Size(640, 480));
    cv::Mat colour;
    cv::cvtColor(b.picture, colour, cv::COLOR_GRAY2BGR);
    std::vector<cv::Point2f> grey, fromColour;
    ASSERT_TRUE(zarnFindChessboardCorners(b.picture, kPattern, grey, 1));
    ASSERT_TRUE(zarnFindChessboardCorners(colour, kPattern, fromColour, 1));
    EXPECT_LT(worstDistance(grey, fromColour), 1e-3);
}

TEST(ChessboardFinder, GridMonotony)
{
    std::vector<CvPoint2D32f> grid;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 6; c++)
            grid.push_back(cvPoint2D32f(10.0f * c, 10.0f * r));
    EXPECT_EQ(isCornerGridMonotonic(grid.data(), cvSize(6, 4)), 1);
    std::swap(grid[1], grid[2]);
    EXPECT_EQ(isCornerGridMonotonic(grid.data(), cvSize(6, 4)), 0);
    std::swap(grid[1], grid[2]);
    grid[5] = grid[0]; // a row of no length
    EXPECT_EQ(isCornerGridMonotonic(grid.data(), cvSize(6, 4)), 0);
}

} // namespace

namespace {

// An upright two-tone board of 7x5 squares drawn pixel-exact at `at` (its
// top left square). Every dark square reaches 2 * dilations - 1 pixels
// further right and down, so it overlaps its diagonal neighbour until the
// white has been dilated that many times (with none, a 1 px gap parts them).
void drawBand(cv::Mat &pic, cv::Point at, int dark, int light, int dilations, int square = 30)
{
    const int over = 2 * dilations - 1;
    pic(cv::Rect(at.x - square, at.y - square, 9 * square, 7 * square)).setTo(cv::Scalar(light));
    for (int r = 0; r < 5; r++)
        for (int c = 0; c < 7; c++)
            if ((r + c) % 2 == 0)
                pic(cv::Rect(at.x + c * square, at.y + r * square, square + over, square + over))
                    .setTo(cv::Scalar(dark));
}

// A board seen at the fixed level `level` only: its two tones lie 4 apart on
// either side, so every other level turns it all white or all black.
struct Band {
    int level, dilations;
};

double meanX(const std::vector<cv::Point2f> &pts)
{
    double s = 0;
    for (const cv::Point2f &p : pts)
        s += p.x;
    return pts.empty() ? -1 : s / (double)pts.size();
}

} // namespace

// Two boards side by side, each visible from one level and dilation count
// on (written level/dilations): the finder takes the board of the earlier
// trial, whichever side it is on.
TEST(ChessboardFinder, FixedLevelsAndDilationsInTrialOrder)
{
    struct {
        Band earlier, later;
    } cases[] = {
        // Levels 127, 117, 137, 107, 147, 97, 157 in turn.
        {{127, 0}, {117, 0}},
        {{117, 0}, {137, 0}},
        {{137, 0}, {107, 0}},
        {{107, 0}, {147, 0}},
        {{147, 0}, {97, 0}},
        {{97, 0}, {157, 0}},
        // Every dilation count of a level before the next level.
        {{127, 2}, {117, 0}},
        {{137, 2}, {107, 0}},
        // Dilations 0, 1, 2 within a level.
        {{117, 0}, {117, 1}},
        {{117, 1}, {117, 2}},
    };
    for (const auto &c : cases) {
        for (bool earlierLeft : {true, false}) {
            cv::Mat pic(480, 1280, CV_8U, cv::Scalar(60));
            const Band &left = earlierLeft ? c.earlier : c.later;
            const Band &right = earlierLeft ? c.later : c.earlier;
            drawBand(pic, {220, 180}, left.level - 4, left.level + 4, left.dilations);
            drawBand(pic, {860, 180}, right.level - 4, right.level + 4, right.dilations);
            std::vector<cv::Point2f> corners;
            SCOPED_TRACE(testing::Message() << "level " << c.earlier.level << "/" << c.earlier.dilations << " before "
                                            << c.later.level << "/" << c.later.dilations
                                            << (earlierLeft ? " (left)" : " (right)"));
            ASSERT_TRUE(zarnFindChessboardCorners(pic, kPattern, corners, 0));
            ASSERT_EQ(corners.size(), 24u);
            EXPECT_EQ(meanX(corners) < 640, earlierLeft) << meanX(corners);
        }
    }
}

// A board that needs more dilations than two, or a level beyond the seven,
// is not found at all.
TEST(ChessboardFinder, NoTrialBeyondTwoDilationsOrTheSevenLevels)
{
    struct {
        int level, dilations;
        bool found;
    } cases[] = {
        {127, 2, true}, {127, 3, false}, {97, 0, true}, {92, 0, false}, {157, 0, true}, {162, 0, false}, {122, 0, false},
    };
    for (const auto &c : cases) {
        cv::Mat pic(480, 640, CV_8U, cv::Scalar(60));
        drawBand(pic, {220, 180}, c.level - 4, c.level + 4, c.dilations);
        std::vector<cv::Point2f> corners;
        EXPECT_EQ(zarnFindChessboardCorners(pic, kPattern, corners, 0), c.found)
            << "level " << c.level << "/" << c.dilations;
    }
}

// A board with holes: its groups' ordered quads beside the holes have more
// free corners than the arrays of its 32 quads have spare room (16), so the
// added outer quads must stop when that room is used up.
TEST(ChessboardFinder, OuterQuadsStopWhenTheSpareRoomIsUsed)
{
    const char *rows[] = {
        "#.#...#.#", ".#.#.#.#.", "....#.#.#", ".#.#...#.", "#.#.#.#.#",
        ".#.#.#...", "#.#.#.#.#", "...#...#.", "#.#.#....",
    };
    cv::Mat pic(350, 350, CV_8U, cv::Scalar(255));
    for (int r = 0; r < 9; r++)
        for (int c = 0; c < 9; c++)
            if (rows[r][c] == '#')
                pic(cv::Rect(40 + c * 30, 40 + r * 30, 29, 29)).setTo(cv::Scalar(0));
    // The quads' own vectors, sized exactly, so that a write past them is caught.
    QuadSet set;
    const int n = generateQuads(set, pic, 0);
    ASSERT_EQ(n, 32);
    ASSERT_EQ(set.quads.size(), 48u);
    linkQuadNeighbours(set.quads.data(), n);
    std::vector<CvCBQuad *> group(n + n / 2);
    QuadArrays all = set.arrays();
    int inUse = n;
    for (int g = 0;; g++) {
        int count = collectConnectedQuads(set.quads.data(), n, group.data(), g);
        if (count == 0)
            break;
        assignQuadGridPositions(count, group.data(), (int)group.size(), &inUse, all, cvSize(3, 3));
    }
    EXPECT_EQ(inUse, 48);
    // The whole finder on the picture stays inside its arrays too.
    std::vector<cv::Point2f> corners;
    zarnFindChessboardCorners(pic, cv::Size(3, 3), corners, 0);
}

// A board with an edge square covered is not found, yet the corners of its
// best group come out: most of them at true corners, the others guessed
// from the outer quads added in the covered square's place.
TEST(ChessboardFinder, PartialBoardsHandTheirCornersOutWithFalse)
{
    const cv::Matx33d H = boards::pose(kPattern, 40, 4, 0, {320, 240});
    boards::Board b = boards::warped(kPattern, 40, H, cv::Size(640, 480));
    struct {
        const char *name;
        cv::Point square; // (column, row) of the 7x5 board, covered in the light tone
        int flags;
        size_t corners;
    } cases[] = {
        {"top edge, fixed levels", {2, 0}, 0, 24},
        {"top edge, adaptive", {2, 0}, 1, 23},
        {"right edge, adaptive", {6, 2}, 1, 22},
    };
    for (const auto &c : cases) {
        cv::Mat pic = b.picture.clone();
        // The square's outline, 3 px wider on each side.
        std::vector<cv::Point2f> flat{{37.0f + 40 * c.square.x, 37.0f + 40 * c.square.y},
                                      {83.0f + 40 * c.square.x, 37.0f + 40 * c.square.y},
                                      {83.0f + 40 * c.square.x, 83.0f + 40 * c.square.y},
                                      {37.0f + 40 * c.square.x, 83.0f + 40 * c.square.y}};
        std::vector<cv::Point2f> seen;
        cv::perspectiveTransform(flat, seen, H);
        std::vector<cv::Point> poly(seen.begin(), seen.end());
        cv::fillConvexPoly(pic, poly, cv::Scalar(230));

        std::vector<cv::Point2f> corners;
        EXPECT_FALSE(zarnFindChessboardCorners(pic, kPattern, corners, c.flags)) << c.name;
        EXPECT_EQ(corners.size(), c.corners) << c.name;
        int atTruth = 0;
        for (const cv::Point2f &p : corners) {
            double best = 1e9;
            for (const cv::Point2f &t : b.corners)
                best = std::min(best, (double)cv::norm(p - t));
            atTruth += best < 1.0;
        }
        EXPECT_GE(atTruth, 20) << c.name;
        // The C form reports the same count with its 0.
        std::vector<CvPoint2D32f> buf(49);
        int count = -1;
        EXPECT_EQ(zarnFindChessboardCornersC(pic, cvSize(6, 4), buf.data(), &count, c.flags), 0) << c.name;
        EXPECT_EQ((size_t)count, c.corners) << c.name;
    }
}
