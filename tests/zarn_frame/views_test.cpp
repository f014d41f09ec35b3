// One frame of every view mode on Mesa: single-camera quads against an OpenCV
// resize of their mosaic rectangle, the camera-mesh areas drawn, the views
// without a drawing left cleared, the views that draw through other modes
// back in their own, and frames without a camera picture.
#include "engine_fixture.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <iterator>
#include <map>
#include <set>
#include <utility>

using namespace enginetest;

namespace {

// A smooth mosaic: each camera a gradient of its own (red along u, green
// along v, blue by camera), so that resampling differences stay small.
cv::Mat gradientMosaic()
{
    cv::Mat m(1440, 2560, CV_8UC4);
    for (int y = 0; y < 1440; y++)
        for (int x = 0; x < 2560; x++) {
            const int cam = (x >= 1280 ? 1 : 0) + (y >= 720 ? 2 : 0);
            m.at<cv::Vec4b>(y, x) = cv::Vec4b((uchar)((x % 1280) / 5), (uchar)((y % 720) * 255 / 719),
                                              (uchar)(40 + cam * 60), 255);
        }
    return m;
}

class ViewModes : public Engine {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        init();
        mosaic = gradientMosaic();
        std::vector<unsigned char> rgba(mosaic.data, mosaic.data + mosaic.total() * 4);
        tex = mosaicTexture(rgba);
        ASSERT_NE(tex, 0u);
    }
    // The frame as a top-first RGB picture.
    cv::Mat frame()
    {
        std::vector<unsigned char> px = gl->readPixels();
        cv::Mat rgba(gl->height(), gl->width(), CV_8UC4, px.data()), out;
        cv::flip(rgba, out, 0);
        cv::cvtColor(out, out, cv::COLOR_RGBA2RGB);
        return out;
    }
    void drawView(int v)
    {
        ASSERT_EQ(cmd(0, v), 1);
        FakeClock::now += 40;
        ASSERT_EQ(draw((int)tex), 1);
    }
    // Screen rectangle (top-first) of a GL viewport.
    cv::Rect screenRect(const float *port) const
    {
        return cv::Rect((int)port[0], gl->height() - (int)port[1] - (int)port[3], (int)port[2], (int)port[3]) &
               cv::Rect(0, 0, gl->width(), gl->height());
    }
    cv::Rect screenRect(int x, int y, int w, int h) const
    {
        const float p[4] = {(float)x, (float)y, (float)w, (float)h};
        return screenRect(p);
    }
    // The mosaic rectangle in fractions (u0, v0, u1, v1), turned as the quad shows it
    // (0 upright, 1 mirrored, 2 a quarter turn left, 3 a quarter turn right) and
    // resized to the screen rectangle.
    cv::Mat expected(float u0, float v0, float u1, float v1, int turn, cv::Size size) const
    {
        cv::Rect r((int)std::lround(u0 * 2560), (int)std::lround(v0 * 1440), (int)std::lround((u1 - u0) * 2560),
                   (int)std::lround((v1 - v0) * 1440));
        cv::Mat part;
        cv::cvtColor(mosaic(r), part, cv::COLOR_RGBA2RGB);
        if (turn == 1)
            cv::flip(part, part, 1);
        else if (turn == 2)
            cv::rotate(part, part, cv::ROTATE_90_COUNTERCLOCKWISE);
        else if (turn == 3)
            cv::rotate(part, part, cv::ROTATE_90_CLOCKWISE);
        cv::Mat out;
        cv::resize(part, out, size, 0, 0, cv::INTER_AREA);
        return out;
    }
    void expectSame(const cv::Mat &got, const cv::Mat &want, const char *what)
    {
        ASSERT_EQ(got.size(), want.size()) << what;
        cv::Mat diff;
        cv::absdiff(got, want, diff);
        // Pixels at the rectangle's border sample its neighbours: left out.
        cv::Mat inner = diff(cv::Rect(2, 2, diff.cols - 4, diff.rows - 4)).reshape(1);
        const double mean = cv::mean(inner)[0];
        const double close = (double)cv::countNonZero(inner <= 16) / (double)inner.total();
        EXPECT_LT(mean, 4.0) << what;
        EXPECT_GT(close, 0.98) << what;
    }
    // The picture of quad q in a screen rectangle.
    void expectQuad(const cv::Mat &f, int q, const cv::Rect &at, const char *what)
    {
        static const int kTurn[4] = {0, 1, 2, 3};
        float u0, v0, u1, v1;
        int turn;
        if (q < 4) {
            const float *src[4] = {vp->srcRectFront, vp->srcRectRear, vp->srcRectLeft, vp->srcRectRight};
            const float ou = (q & 1) ? 0.5f : 0.0f, ov = q >= 2 ? 0.5f : 0.0f;
            u0 = ou + src[q][0] / 2;
            u1 = ou + (src[q][0] + src[q][2]) / 2;
            v0 = ov + src[q][1] / 2;
            v1 = ov + (src[q][1] + src[q][3]) / 2;
            turn = kTurn[q];
        } else {
            const float *r = vp->narrowSrcRect[q - 4];
            const bool odd = q % 2 == 1;
            const float ou = odd ? 0.5f : 0.0f;
            u0 = ou + r[0] / 2;
            u1 = ou + (r[0] + r[2]) / 2;
            v0 = 0.5f + r[1] / 2;
            v1 = 0.5f + (r[1] + r[3]) / 2;
            turn = odd ? 3 : 2;
        }
        expectSame(f(at), expected(u0, v0, u1, v1, turn, at.size()), what);
    }
    bool allBlack(const cv::Mat &f) const
    {
        cv::Mat g;
        cv::cvtColor(f, g, cv::COLOR_RGB2GRAY);
        return cv::countNonZero(g) == 0;
    }
    double litShare(const cv::Mat &f, const cv::Rect &r) const
    {
        cv::Mat g;
        cv::cvtColor(f(r), g, cv::COLOR_RGB2GRAY);
        return (double)cv::countNonZero(g > 20) / (double)g.total();
    }

    cv::Mat mosaic;
    GLuint tex = 0;
};

// Every mode draws its frame without a GL error, lit where the mode draws on
// this landscape screen (the bird's-eye viewport and the single one beside
// it, or the split viewport over both) and cleared where it draws nothing:
// modes without a drawing, 20 without a logo picture, 15 without a car, 23
// whose viewport only portrait screens have, 40 and 41 outside 39. No two
// drawn frames are alike but 10, drawn as 39, and 30 and 31, whose narrow
// quads share their rectangles.
TEST_F(ViewModes, EveryModeDrawsOneFrame)
{
    enum { NONE, BIRDS_EYE_AND_SINGLE, SPLIT };
    const cv::Rect flat = screenRect(vp->viewport2D);
    const cv::Rect single = screenRect(vp->viewportSingle);
    const cv::Rect split = screenRect(vp->viewportSplit);
    const std::set<int> nothing = {-1, 11, 14, 15, 18, 19, 20, 23, 40, 41, 42};
    const std::set<int> splitOnly = {4, 5, 21, 24, 25, 26, 27, 28, 29};
    std::map<int, cv::Mat> drawn;
    for (int v = -1; v <= 42; v++) {
        SCOPED_TRACE(v);
        drawView(v);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        const cv::Mat f = frame();
        const int where = nothing.count(v) ? NONE : splitOnly.count(v) ? SPLIT : BIRDS_EYE_AND_SINGLE;
        if (where == NONE) {
            EXPECT_TRUE(allBlack(f));
            continue;
        }
        if (where == SPLIT) {
            EXPECT_GT(litShare(f, split), 0.75);
        } else {
            EXPECT_GT(litShare(f, flat), 0.75);
            EXPECT_GT(litShare(f, single), 0.75);
        }
        drawn[v] = f.clone();
    }
    const std::set<std::pair<int, int>> alike = {{10, 39}, {30, 31}};
    for (auto a = drawn.begin(); a != drawn.end(); ++a)
        for (auto b = std::next(a); b != drawn.end(); ++b) {
            cv::Mat diff;
            cv::absdiff(a->second, b->second, diff);
            const bool same = cv::countNonZero(diff.reshape(1)) == 0;
            EXPECT_EQ(same, alike.count({a->first, b->first}) > 0) << a->first << " and " << b->first;
        }
}

TEST_F(ViewModes, SingleCameraQuadsShowTheirMosaicRectangle)
{
    const cv::Rect single = screenRect(vp->viewportSingle);
    const cv::Rect split = screenRect(vp->viewportSplit);
    for (int v = 0; v < 4; v++) {
        drawView(v);
        expectQuad(frame(), v, single, "camera view");
    }
    drawView(4);
    expectSame(frame()(split), expected(0, 0, 1, 1, 0, split.size()), "whole mosaic");
    const float quadrants[4][4] = {{0, 0, 0.5f, 0.5f}, {0.5f, 0, 1, 0.5f}, {0, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 1, 1}};
    for (int q = 0; q < 4; q++) {
        drawView(24 + q);
        const float *r = quadrants[q];
        expectSame(frame()(split), expected(r[0], r[1], r[2], r[3], q == 1 ? 1 : 0, split.size()), "quadrant");
    }
    // Paired narrow quads side by side, and the single ones of 37, 38.
    const int vx = (int)vp->viewportSingle[0], vy = (int)vp->viewportSingle[1];
    const int vw = (int)vp->viewportSingle[2], vh = (int)vp->viewportSingle[3];
    const cv::Rect left = screenRect(vx, vy, (vw - 2) / 2, vh);
    const cv::Rect right = screenRect(vx + (vw - 2) / 2 + 2, vy, (vw - 2) / 2, vh);
    const int pairs[4][3] = {{30, 8, 9}, {31, 10, 11}, {32, 4, 5}, {33, 6, 7}};
    for (const auto &p : pairs) {
        SCOPED_TRACE(p[0]);
        drawView(p[0]);
        const cv::Mat f = frame();
        expectQuad(f, p[1], left, "left of the pair");
        expectQuad(f, p[2], right, "right of the pair");
    }
    drawView(37);
    expectQuad(frame(), 8, single, "view 37");
    drawView(38);
    expectQuad(frame(), 9, single, "view 38");
}

TEST_F(ViewModes, CameraMeshViewsDrawTheirAreas)
{
    const cv::Rect flat = screenRect(vp->viewport2D);
    const cv::Rect single = screenRect(vp->viewportSingle);
    const cv::Rect split = screenRect(vp->viewportSplit);
    const struct {
        int view;
        cv::Rect area;
    } areas[] = {{0, flat}, {2, flat}, {5, split}, {6, single}, {8, single}, {9, single}, {12, single},
                 {13, single}, {16, single}, {21, split}, {28, split},
                 {29, split}, {34, single}, {39, flat}};
    for (const auto &a : areas) {
        SCOPED_TRACE(a.view);
        drawView(a.view);
        EXPECT_GT(litShare(frame(), a.area), 0.5);
    }
}

TEST_F(ViewModes, ViewsWithoutADrawingLeaveTheClearedScreen)
{
    for (int v : {11, 14, 18, 19, 42, -1, 100}) {
        SCOPED_TRACE(v);
        glClearColor(0.5f, 0.5f, 0.5f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        drawView(v);
        EXPECT_TRUE(allBlack(frame()));
        EXPECT_EQ(vp->viewMode, v);
    }
}

TEST_F(ViewModes, ModesDrawnThroughOthersComeBack)
{
    drawView(10);
    EXPECT_EQ(vp->viewMode, 39);
    for (int v : {22, 36, 39}) {
        drawView(v);
        EXPECT_EQ(vp->viewMode, v);
    }
}

TEST_F(ViewModes, AFrameWithoutACameraPictureDrawsNothingButTheLogo)
{
    ASSERT_EQ(cmd(0, 0), 1);
    glClearColor(0.5f, 0.5f, 0.5f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    FakeClock::now += 40;
    ASSERT_EQ(draw(-1), 1);
    cv::Mat f = frame();
    EXPECT_EQ(f.at<cv::Vec3b>(300, 500), cv::Vec3b(128, 128, 128));
    EXPECT_EQ(vp->frameCount, 1u);
    ASSERT_EQ(cmd(0, 20), 1);
    FakeClock::now += 40;
    ASSERT_EQ(draw(-1), 1);
    EXPECT_TRUE(allBlack(frame())); // the logo view clears and draws
}

} // namespace
