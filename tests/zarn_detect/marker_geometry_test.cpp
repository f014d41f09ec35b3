// Marker-square geometry on synthesised thresholded pictures.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "calib/marker_geometry.h"

namespace {

const int kRows = 720, kCols = 1280;

cv::Mat blank()
{
    return cv::Mat::zeros(kRows, kCols, CV_8UC1);
}

// A filled marker square, white as in the thresholded picture.
cv::Mat filled(const MarkerQuad &corners)
{
    cv::Mat b = blank();
    cv::fillConvexPoly(b, corners, cv::Scalar(255));
    return b;
}

MarkerContour outerContour(const cv::Mat &b)
{
    std::vector<MarkerContour> contours;
    cv::Mat work = b.clone();
    cv::findContours(work, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    EXPECT_EQ(contours.size(), 1u);
    return contours.empty() ? MarkerContour() : contours[0];
}

void expectNear(const MarkerQuad &got, const MarkerQuad &want, int tol)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_LE(std::abs(got[i].x - want[i].x), tol) << "corner " << i << " " << got[i] << " vs " << want[i];
        EXPECT_LE(std::abs(got[i].y - want[i].y), tol) << "corner " << i << " " << got[i] << " vs " << want[i];
    }
}

// Tilted squares in TL, TR, BR, BL drawing order. A left-hand square's
// leftmost corner is its bottom-left, a right-hand one's its top-left.
const MarkerQuad kLeftSquare = {{300, 250}, {420, 280}, {390, 400}, {270, 370}};
const MarkerQuad kRightSquare = {{800, 300}, {920, 270}, {950, 390}, {830, 420}};

MarkerQuad sortedOrder(const MarkerQuad &drawn)
{
    return {drawn[0], drawn[1], drawn[3], drawn[2]};
}

TEST(ZarnMarkerGeometry, FixPointClampsIntoPicture)
{
    struct Case { cv::Point in, out; };
    static const Case kCases[] = {
        {{-3, -7}, {0, 0}},        {{1280, 720}, {1279, 719}}, {{5000, -1}, {1279, 0}},
        {{-1, 9999}, {0, 719}},    {{640, 360}, {640, 360}},   {{1279, 0}, {1279, 0}},
    };
    for (const Case &c : kCases) {
        cv::Point p = c.in;
        Corner::FixPoint(p, kRows, kCols);
        EXPECT_EQ(p, c.out) << c.in;
    }
}

TEST(ZarnMarkerGeometry, PointSegmentDistance)
{
    struct Case { double px, py, ax, ay, bx, by, want; };
    static const Case kCases[] = {
        {5, 3, 0, 0, 10, 0, 3.0},     // over the segment
        {-3, 4, 0, 0, 10, 0, 5.0},    // before A: distance to A
        {13, -4, 0, 0, 10, 0, 5.0},   // beyond B: distance to B
        {0, 0, 0, 0, 10, 0, 0.0},     // at A
        {1, 1, 2, 2, 2, 2, std::sqrt(2.0)}, // degenerate segment
        {0, 10, 0, 0, 10, 10, std::sqrt(50.0)},
    };
    for (const Case &c : kCases)
        EXPECT_NEAR(pointSegmentDistance(c.px, c.py, c.ax, c.ay, c.bx, c.by), c.want, 1e-12)
            << c.px << "," << c.py;
}

TEST(ZarnMarkerGeometry, CheckBinaryEdge)
{
    cv::Mat b = blank();
    cv::rectangle(b, cv::Rect(100, 100, 20, 20), cv::Scalar(255), cv::FILLED);
    b.at<uchar>(300, 300) = 255; // isolated
    cv::rectangle(b, cv::Rect(0, 0, 3, 3), cv::Scalar(255), cv::FILLED);
    struct Case { cv::Point p; bool edge; };
    static const Case kCases[] = {
        {{110, 110}, false}, // interior: four white neighbours
        {{300, 300}, false}, // isolated
        {{100, 110}, true},  // left side
        {{100, 100}, true},  // corner
        {{99, 110}, false},  // black
        {{-5, -5}, false},   // clamped to (0,0): its clamped neighbours are all white
        {{2, 1}, true},      // right side of the picture-corner block
    };
    for (const Case &c : kCases)
        EXPECT_EQ(Corner::CheckBinaryEdge(c.p, b), c.edge) << c.p;
}

TEST(ZarnMarkerGeometry, CheckValidPointWalk)
{
    cv::Mat b = blank();
    // An L-shaped white path: along row 50 from x 10 to 30, then down column 30.
    cv::line(b, {10, 50}, {30, 50}, cv::Scalar(255));
    cv::line(b, {30, 50}, {30, 70}, cv::Scalar(255));
    // A staircase from (100,100) to (104,104).
    for (int i = 0; i < 5; i++) {
        b.at<uchar>(100 + i, 100 + i) = 255;
        b.at<uchar>(100 + i, 101 + i) = 255;
    }
    struct Case { cv::Point s, t; bool ok; };
    static const Case kCases[] = {
        {{10, 50}, {30, 70}, true},    // along the row, then down
        {{10, 50}, {10, 50}, true},    // target is start
        {{10, 50}, {20, 60}, false},   // the column at x 20 is black below row 50
        {{10, 51}, {30, 60}, true},    // black start moves up onto the path
        {{100, 100}, {104, 104}, true},
        {{104, 104}, {100, 100}, true},  // the walk goes either way
        {{104, 104}, {100, 104}, false}, // black to the left, no row to change
        {{500, 500}, {0, 0}, true},    // black start, black neighbours
        {{500, 500}, {1279, 719}, true},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(Corner::CheckValidPoint(c.s, c.t, b), c.ok) << c.s << "->" << c.t;
}

TEST(ZarnMarkerGeometry, RectInContourFindsAnchors)
{
    // Left half, side 0: A bottom-left, B top-right, F top-left, D bottom-right.
    MarkerQuad g;
    Corner::GetRectInContour(outerContour(filled(kLeftSquare)), false, g);
    expectNear(g, {kLeftSquare[3], kLeftSquare[1], kLeftSquare[0], kLeftSquare[2]}, 1);

    // Right half, side 1: A top-left, B bottom-right, F top-right, D bottom-left.
    Corner::GetRectInContour(outerContour(filled(kRightSquare)), true, g);
    expectNear(g, {kRightSquare[0], kRightSquare[2], kRightSquare[1], kRightSquare[3]}, 1);

    Corner::GetRectInContour(MarkerContour(), false, g);
    EXPECT_TRUE(g.empty());
}

TEST(ZarnMarkerGeometry, RefineAndSortDrawnSquares)
{
    struct Case { const MarkerQuad *drawn; bool left; };
    static const Case kCases[] = {{&kLeftSquare, true}, {&kRightSquare, false}};
    for (const Case &c : kCases) {
        cv::Mat b = filled(*c.drawn);
        MarkerContour contour = outerContour(b);
        MarkerQuad quad;
        cv::approxPolyDP(contour, quad, 8, true);
        ASSERT_EQ(quad.size(), 4u);
        Corner::GetRectInBinary(b, contour, quad);
        MarkerQuadList left, right;
        ASSERT_EQ(Corner::CornerSort(quad, kCols, left, right), 1);
        EXPECT_EQ(left.size(), c.left ? 1u : 0u);
        EXPECT_EQ(right.size(), c.left ? 0u : 1u);
        expectNear(quad, sortedOrder(*c.drawn), 2);
        EXPECT_EQ(Corner::GetRectBinColor(b, quad, 0), 1);
        cv::Mat black = blank();
        EXPECT_EQ(Corner::GetRectBinColor(black, quad, 0), 0);
    }
}

// A tilted square seen through a mild fisheye lens: edges bow, corners stay
// the extreme points, so refinement still lands on the distorted corners.
TEST(ZarnMarkerGeometry, RefineAndSortFisheyeSquares)
{
    const cv::Matx33d k(330, 0, 640, 0, 330, 360, 0, 0, 1);
    const cv::Vec4d d(0.05, -0.01, 0.002, -0.0003);
    struct Case { MarkerQuad drawn; bool left; };
    const Case kCases[] = {{kLeftSquare, true}, {kRightSquare, false}};
    for (const Case &c : kCases) {
        std::vector<cv::Point2d> flat, bent;
        for (int e = 0; e < 4; e++) {
            cv::Point2d a = c.drawn[e], b = c.drawn[(e + 1) % 4];
            for (int s = 0; s < 40; s++) {
                cv::Point2d p = a + (b - a) * (s / 40.0);
                flat.push_back({(p.x - 640) / 330, (p.y - 360) / 330});
            }
        }
        cv::fisheye::distortPoints(flat, bent, k, d);
        MarkerContour poly;
        for (const cv::Point2d &p : bent)
            poly.push_back({cvRound(p.x), cvRound(p.y)});
        MarkerQuad want = {poly[0], poly[40], poly[120], poly[80]};
        cv::Mat b = blank();
        cv::fillPoly(b, std::vector<MarkerContour>{poly}, cv::Scalar(255));
        MarkerContour contour = outerContour(b);
        MarkerQuad quad;
        cv::approxPolyDP(contour, quad, 8, true);
        ASSERT_EQ(quad.size(), 4u);
        Corner::GetRectInBinary(b, contour, quad);
        MarkerQuadList left, right;
        ASSERT_EQ(Corner::CornerSort(quad, kCols, left, right), 1);
        EXPECT_EQ(left.size(), c.left ? 1u : 0u);
        expectNear(quad, want, 2);
        EXPECT_EQ(Corner::GetRectBinColor(b, quad, 0), 1);
    }
}

TEST(ZarnMarkerGeometry, QuadOnCentreColumnIsLeftAlone)
{
    const MarkerQuad q0 = {{600, 300}, {640, 280}, {630, 400}, {590, 380}};
    cv::Mat b = filled(q0);
    MarkerQuad q = q0;
    Corner::GetRectInBinary(b, outerContour(b), q);
    EXPECT_EQ(q, q0);
    MarkerQuadList left, right;
    EXPECT_EQ(Corner::CornerSort(q, kCols, left, right), 0);
    EXPECT_EQ(q, q0);
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(right.empty());
}

TEST(ZarnMarkerGeometry, AnchorsWithoutBoundaryKeepPosition)
{
    // The contour comes from a drawn square, the thresholded picture is black.
    MarkerContour contour = outerContour(filled(kLeftSquare));
    MarkerQuad g;
    Corner::GetRectInContour(contour, false, g);
    MarkerQuad q = kLeftSquare;
    cv::Mat black = blank();
    Corner::GetRectInBinary(black, contour, q);
    EXPECT_EQ(q, (MarkerQuad{g[2], g[3], g[1], g[0]}));
}

TEST(ZarnMarkerGeometry, CornerSortTable)
{
    struct Case {
        MarkerQuad in;
        int ret;
        int list; // 0 left, 1 right, -1 none
        MarkerQuad out;
    };
    const std::vector<Case> kCases = {
        {kLeftSquare, 1, 0, sortedOrder(kLeftSquare)},
        {{kLeftSquare[2], kLeftSquare[3], kLeftSquare[0], kLeftSquare[1]}, 1, 0, sortedOrder(kLeftSquare)},
        {kRightSquare, 1, 1, sortedOrder(kRightSquare)},
        // Right-hand tilt in the left half and left-hand tilt in the right half.
        {{{200, 300}, {320, 270}, {350, 390}, {230, 420}}, 0, -1, {}},
        {{{900, 250}, {1020, 280}, {990, 400}, {870, 370}}, 0, -1, {}},
        // Middle corners with equal y: the later one comes first.
        {{{100, 300}, {150, 200}, {250, 200}, {300, 100}}, 1, 0,
         {{250, 200}, {300, 100}, {100, 300}, {150, 200}}},
        // Too few corners.
        {{{100, 300}, {150, 200}, {300, 100}}, 0, -1, {}},
    };
    for (size_t i = 0; i < kCases.size(); i++) {
        const Case &c = kCases[i];
        MarkerQuad q = c.in;
        MarkerQuadList left, right;
        EXPECT_EQ(Corner::CornerSort(q, kCols, left, right), c.ret) << "case " << i;
        EXPECT_EQ(left.size(), c.list == 0 ? 1u : 0u) << "case " << i;
        EXPECT_EQ(right.size(), c.list == 1 ? 1u : 0u) << "case " << i;
        EXPECT_EQ(q, c.ret ? c.out : c.in) << "case " << i;
        if (c.list == 0 && !left.empty()) {
            EXPECT_EQ(left[0], c.out);
        }
        if (c.list == 1 && !right.empty()) {
            EXPECT_EQ(right[0], c.out);
        }
    }
}

TEST(ZarnMarkerGeometry, BinColorCountsDiagonal)
{
    cv::Mat b = blank();
    // Left-hand diagonal BL (100,200) -> TR (105,200) reads columns 101..104.
    b.at<uchar>(200, 101) = 255;
    b.at<uchar>(200, 102) = 255;
    MarkerQuad tie = {{100, 190}, {105, 200}, {100, 200}, {105, 210}};
    EXPECT_EQ(Corner::GetRectBinColor(b, tie, 0), 0);
    b.at<uchar>(200, 103) = 255;
    EXPECT_EQ(Corner::GetRectBinColor(b, tie, 0), 1);
    MarkerQuad narrow = {{100, 190}, {101, 200}, {100, 200}, {105, 210}};
    EXPECT_EQ(Corner::GetRectBinColor(b, narrow, 0), 0);

    // Right-hand diagonal BR (900,300) -> TL (890,290): rows follow the
    // single-precision slope, truncated.
    cv::Mat r = blank();
    for (int i = 1; i < 10; i++)
        r.at<uchar>(300 - i, 900 - i) = 255;
    MarkerQuad rq = {{890, 290}, {900, 280}, {880, 310}, {900, 300}};
    EXPECT_EQ(Corner::GetRectBinColor(r, rq, 3), 1);
    MarkerQuad rnarrow = {{899, 290}, {900, 280}, {880, 310}, {900, 300}};
    EXPECT_EQ(Corner::GetRectBinColor(r, rnarrow, 3), 0);
    // Corners off the picture read nothing outside it.
    MarkerQuad off = {{100, -500}, {1500, -900}, {-200, 900}, {1200, 1000}};
    EXPECT_EQ(Corner::GetRectBinColor(b, off, 0), 0);
}

} // namespace
