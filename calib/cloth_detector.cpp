// The calibration-cloth detector's search: chessboard window, threshold
// passes, candidate search and selection, sub-pixel refinement.
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include "calib/chessboard_finder.h"
#include "calib/cloth_detector_tables.h"
#include "calib/marker_geometry.h"
#include "surround/zarn_log.h"

namespace {

// Adaptive-threshold constants in trial order.
const int kThresholdOffsets[] = {0, -5, 5, -10, 10, -15, 15};
// Side of the averaging block in pixels; adaptiveThreshold accepts odd sizes only.
constexpr int kThresholdBlock = 151;
constexpr int kMedianAperture = 5;
constexpr int kSobelAperture = 3;
// Column that divides the picture into its left-hand and right-hand half.
constexpr int kHalfColumn = 640;
constexpr int kClothTypeSmall = 1;

// Chessboard boxes min x, min y, max x, max y used when no chessboard is found.
const float kFallbackBoards[4][4] = {
    {488, 380, 843, 516}, {414, 380, 733, 535}, {353, 331, 690, 516}, {502, 331, 819, 513}};
// Finder flags tried in turn: adaptive threshold with normalisation, then each alone.
const int kBoardFlags[] = {ZARN_CB_ADAPTIVE_THRESH | ZARN_CB_NORMALIZE_IMAGE, ZARN_CB_ADAPTIVE_THRESH,
                           ZARN_CB_NORMALIZE_IMAGE};
constexpr int kBoardCols = 6, kBoardRows = 4;
// Reference corners: first and last of the first and of the last row.
const int kBoardReference[4] = {0, 5, 18, 23};
constexpr int kBoardRefineHalf = 11;
// Squares must keep this far from the chessboard, across and along.
constexpr float kBoardGapX = 5, kBoardGapY = 100;

// Largest ratio allowed between the top and bottom edge of a square.
constexpr double kEdgeRatio = 1.8;
constexpr double kRightCameraEdgeRatio = 1.5;
// A refined corner that moves further than this along either axis, in pixels, is put back.
constexpr float kMaxRefineMove = 1.5f;
// A move below this on both axes counts as no move at all.
constexpr float kRefineStill = 0.00001f;
// Share of pixels whose gradient should lie under the upper Canny threshold; the lower threshold
// is a fixed part of the upper.
constexpr double kHighFraction = 0.7;
constexpr double kLowOfHigh = 0.4;
constexpr int kMaxBins = 255;

// Four points at the origin stand for a square that was not found. Other code tests this by the
// first point's x being below 1.
MarkerPoints zeros() { return MarkerPoints(4, cv::Point2f(0, 0)); }

int selection(int clothType, int camera) { return clothType == kClothTypeSmall ? camera + 4 : camera; }

// Only the contour's first point decides, so the contour must not be empty.
int side(const std::vector<cv::Point> &c) { return c[0].x < kHalfColumn ? 0 : 1; }

float length(cv::Point a, cv::Point b)
{
    double dx = a.x - b.x, dy = a.y - b.y;
    return (float)std::sqrt(dx * dx + dy * dy);
}

MarkerPoints toFloat(const MarkerQuad &q)
{
    MarkerPoints p;
    for (const cv::Point &c : q)
        p.emplace_back((float)c.x, (float)c.y);
    return p;
}

// Copies out's squares into the entries still missing.
void fillMissing(MarkerResults &results, const MarkerResults &out)
{
    // Found squares are never replaced, so earlier threshold offsets take precedence over later
    // ones.
    for (int k = 0; k < 2; k++)
        if (results[k][0].x < 1 && out[k][0].x > 1)
            results[k] = out[k];
}

bool bothFound(const MarkerResults &r) { return r[0][0].x >= 1 && r[1][0].x >= 1; }

} // namespace

// Looks for the chessboard first, then tries the threshold offsets until both squares are there,
// and refines what was found at the end. Entries 0 and 1 of `results` are the left-hand and
// right-hand square; entry 2 exists only for cloth types that can have a chessboard.
int Corner::StartDetect(cv::Mat picture)
{
    results.clear();
    results.push_back(zeros());
    results.push_back(zeros());
    bool board = clothType == 1 || clothType == 3 || clothType == 4;
    if (board)
        results.push_back(zeros());
    // Must run before the search: GetRect measures candidates against the chessboard box that is
    // set here.
    if (clothHasChessboard(clothType, camera))
        GetChessboardPoints(picture);

    cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U);
    int r = 0;
    MarkerResults out;
    for (int offset : kThresholdOffsets) {
        if (bothFound(results))
            break;
        cv::Mat b, m, e, c;
        // A pixel turns white when it is not above its block's mean minus the offset, so dark
        // squares come out white. With a mean of 100 and offset 5, values up to 95 turn white;
        // offset -5 lets in values up to 105.
        cv::adaptiveThreshold(picture, b, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, kThresholdBlock,
                              offset);
        // Removes single specks, which would otherwise give edges of their own.
        cv::medianBlur(b, m, kMedianAperture);
        double low = 0, high = 0;
        FindThreshold(m, &low, &high, kSobelAperture);
        cv::Canny(m, e, low, high, kSobelAperture, false);
        // Dilation followed by erosion closes small breaks in the edge lines. The result goes to
        // its own picture because the unclosed edges are searched first.
        cv::dilate(e, c, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
        cv::erode(c, c, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());

        r = GetRect(picture, b, e, camera, out);
        fillMissing(results, out);
        if (results[0][0].x < 1 || results[1][0].x < 1) {
            // The closed edges, only for the side still missing.
            r = GetRect(picture, b, c, camera, out);
            fillMissing(results, out);
        }
    }
    // Refines on the input picture, not on a thresholded one, whose hard steps hold no sub-pixel
    // information.
    CornerSubPix(picture, results);
    return r;
}

// Sets the box that GetRect keeps squares away from, either from the corners found or from the
// camera's fallback box. Returns 1 when the chessboard was found and 0 when the fallback is used.
// The camera number must be 0 to 3, as the fallback table has four rows.
int Corner::GetChessboardPoints(cv::Mat picture)
{
    boardCols = kBoardCols;
    boardRows = kBoardRows;
    const int *w = chessboardValideRect[4 + camera];
    cv::Rect window(w[0], w[1], w[2], w[3]);
    // Shares the picture's pixels. The window has to lie inside the picture or OpenCV throws, and
    // corners found in it count from the window's origin.
    cv::Mat region = picture(window);
    std::vector<cv::Point2f> corners;
    bool found = false;
    for (int flags : kBoardFlags) {
        found = zarnFindChessboardCorners(region, cv::Size(boardCols, boardRows), corners, flags);
        if (found)
            break;
    }
    if (!found) {
        const float *f = kFallbackBoards[camera];
        boardMinX = f[0];
        boardMinY = f[1];
        boardMaxX = f[2];
        boardMaxY = f[3];
        return 0;
    }
    cv::cornerSubPix(region, corners, cv::Size(kBoardRefineHalf, kBoardRefineHalf), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.1));
    // Back to full-picture coordinates. This has to precede the box computation, because contours
    // are measured in the full picture.
    for (cv::Point2f &p : corners) {
        p.x += (float)window.x;
        p.y += (float)window.y;
    }
    onFindMaxYAndMinY(corners);
    if (results.size() > 2) {
        // With 6 corners per row and 4 rows the last row starts at 3 * 6 = 18, which gives the
        // indices 0, 5, 18 and 23.
        for (int i = 0; i < 4; i++)
            results[2][i] = corners[kBoardReference[i]];
    }
    return 1;
}

void Corner::FindThreshold(cv::Mat picture, double *low, double *high, int aperture)
{
    cv::Mat dx, dy;
    // Signed 16-bit output is needed: on a picture of 0 and 255 this 3 x 3 kernel reaches 4 * 255
    // = 1020 in both directions.
    cv::Sobel(picture, dx, CV_16S, 1, 0, aperture, 1, 0, cv::BORDER_DEFAULT);
    cv::Sobel(picture, dy, CV_16S, 0, 1, aperture, 1, 0, cv::BORDER_DEFAULT);
    CvMat cdx = cvMat(dx), cdy = cvMat(dy);
    AdaptiveFindThreshold(&cdx, &cdy, low, high);
}

// Derives the Canny thresholds from the picture's own gradients. It builds a histogram of their
// size and takes as upper threshold the end of the bin where the running count first passes 70% of
// all pixels.
void Corner::AdaptiveFindThreshold(CvMat *dx, CvMat *dy, double *low, double *high)
{
    cv::Mat mx = cv::cvarrToMat(dx), my = cv::cvarrToMat(dy);
    cv::Mat mag(mx.rows, mx.cols, CV_32FC1);
    float maxv = 0;
    for (int i = 0; i < mx.rows; i++) {
        const short *px = mx.ptr<short>(i), *py = my.ptr<short>(i);
        float *pm = mag.ptr<float>(i);
        for (int j = 0; j < mx.cols; j++) {
            // Sum of absolute values, the same measure Canny uses when its L2 gradient option is
            // off, as in StartDetect.
            pm[j] = (float)(std::abs(px[j]) + std::abs(py[j]));
            if (pm[j] > maxv)
                maxv = pm[j];
        }
    }
    // A flat picture has no gradients, and the histogram would get an empty range and no bins.
    if (maxv == 0) {
        *low = *high = 0;
        return;
    }
    // At most 255 bins, fewer for small maxima. A maximum of 1020 gives 255 bins, each 4 wide.
    int bins = maxv < kMaxBins ? (int)maxv : kMaxBins;
    // A uniform histogram over [0, maxv): the maximum itself is not counted.
    float range[] = {0, maxv};
    float *ranges[] = {range};
    CvHistogram *hist = cvCreateHist(1, &bins, CV_HIST_ARRAY, ranges, 1);
    CvMat cmag = cvMat(mag);
    CvArr *arrs[] = {&cmag};
    cvCalcArrHist(arrs, hist, 0, nullptr);
    // With 100 x 100 pixels the limit is 7000. If the count passes it in bin 9 of the 4-wide bins,
    // the upper threshold is (9 + 1) * 4 = 40 and the lower one 16.
    long limit = (long)(mx.rows * mx.cols * kHighFraction);
    double sum = 0;
    int k;
    for (k = 0; k < bins; k++) {
        sum += cvGetReal1D(hist->bins, k);
        if (sum > limit)
            break;
    }
    cvReleaseHist(&hist);
    *high = (float)((k + 1) * maxv / bins);
    *low = *high * kLowOfHigh;
}

// Reduces the edge contours step by step to four-cornered candidates: by area, by corner count and
// by distance from the chessboard. The rest are sorted into left and right, and SelectRect picks
// one for each side.
int Corner::GetRect(cv::Mat picture, cv::Mat thresholded, cv::Mat edges, int cam, MarkerResults &out)
{
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(edges, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    const int sel = selection(clothType, cam);
    // Pointers into `contours`, which must stay unchanged while they are used.
    std::vector<const std::vector<cv::Point> *> retained;
    for (const auto &c : contours) {
        if (c.empty())
            continue;
        // Limits differ by camera and side: camera 1 with cloth type 1 has sel 5, so its
        // right-hand contours read entry 11.
        if (std::fabs(cv::contourArea(c)) > rectArea[2 * sel + side(c)])
            retained.push_back(&c);
    }
    const bool exclude = clothHasChessboard(clothType, cam);
    MarkerQuadList left, right;
    for (const auto *c : retained) {
        MarkerQuad q;
        cv::approxPolyDP(*c, q, epsilonValue[2 * sel + side(*c)], true);
        if (q.size() != 4)
            continue;
        // All four corners must lie beside the chessboard, on the side of the quad's first corner.
        // For a box from (488, 380) to (843, 516), a left-hand quad needs x below 483 and y
        // between 280 and 616, bounds excluded.
        if (exclude) {
            bool ok = true;
            for (const cv::Point &p : q) {
                bool across = q[0].x < kHalfColumn ? p.x < boardMinX - kBoardGapX : p.x > boardMaxX + kBoardGapX;
                bool along = boardMinY - kBoardGapY < p.y && p.y < boardMaxY + kBoardGapY;
                ok = ok && across && along;
            }
            if (!ok)
                continue;
        }
        GetRectInBinary(thresholded, *c, q);
        CornerSort(q, picture.cols, left, right);
    }
    out.clear();
    SelectRect(thresholded, left, right, out, cam);
    return out.size() == 2 ? 1 : 0;
}

// Filters both lists by colour, search window and edge lengths, then adds exactly two entries to
// `out`, left first. A side without a candidate gets the all-zero square, so the positions stay
// fixed.
void Corner::SelectRect(cv::Mat &thresholded, MarkerQuadList &left, MarkerQuadList &right, MarkerResults &out,
                        int cam)
{
    const int sel = selection(clothType, cam);
    // Corner order this method expects in each quad.
    enum { TL, TR, BL, BR };
    MarkerQuadList acceptedLeft, acceptedRight;
    const int *wl = valideRect[2 * sel];
    for (MarkerQuad &q : left) {
        if (GetRectBinColor(thresholded, q, cam) != 1)
            continue;
        if (!(wl[0] < q[BL].x && q[TR].x < wl[2] && wl[1] < q[TL].y && q[BR].y < wl[3]))
            continue;
        // For example, a top of 100 against a bottom of 55 fails, since 1.8 * 55 = 99; a bottom of
        // 56 passes with 100.8.
        float top = length(q[TL], q[TR]), bottom = length(q[BL], q[BR]);
        // The front camera sees its left-hand square strongly foreshortened.
        if (!((top < kEdgeRatio * bottom && bottom < kEdgeRatio * top) || cam == 0))
            continue;
        acceptedLeft.push_back(q);
    }
    const int *wr = valideRect[2 * sel + 1];
    for (MarkerQuad &q : right) {
        if (GetRectBinColor(thresholded, q, cam) != 1)
            continue;
        if (!(wr[0] < q[TL].x && q[BR].x < wr[2] && wr[1] < q[TR].y && q[BL].y < wr[3]))
            continue;
        float top = length(q[TL], q[TR]), bottom = length(q[BL], q[BR]);
        if (!(top < kEdgeRatio * bottom && bottom < kEdgeRatio * top))
            continue;
        // For this camera the square must also appear clearly upright: with a top of 40 and a
        // bottom of 44, the left edge has to be longer than 66.
        if (cam == 3) {
            float edge = length(q[TL], q[BL]);
            if (!(edge > kRightCameraEdgeRatio * top && edge > kRightCameraEdgeRatio * bottom))
                continue;
        }
        acceptedRight.push_back(q);
    }
    ZLOGI("leftPoint:%d,rightPoint:%d\n", (int)acceptedLeft.size(), (int)acceptedRight.size());
    // The index is asked for only when the list has entries, since it would be 0 for an empty one
    // too.
    out.push_back(acceptedLeft.empty() ? zeros() : toFloat(acceptedLeft[GetBottomRectIndex(acceptedLeft, 1)]));
    out.push_back(acceptedRight.empty() ? zeros() : toFloat(acceptedRight[GetBottomRectIndex(acceptedRight, 0)]));
}

// Picks the lowest square in the picture, judged by its inner bottom corner: bottom right for the
// left side, bottom left for the right side. On equal rows the first one stays.
int Corner::GetBottomRectIndex(MarkerQuadList &quads, int isLeft)
{
    int best = 0, maxY = 0;
    for (size_t i = 0; i < quads.size(); i++) {
        int y = isLeft ? quads[i][3].y : quads[i][2].y;
        if (y > maxY) {
            maxY = y;
            best = (int)i;
        }
    }
    return best;
}

// Tries windows of half-size 1 to 4, each time from the unrefined points. A corner settles at the
// first window that moves it measurably but by no more than 1.5 pixels. One that never moves keeps
// the value it came with.
void Corner::CornerSubPix(cv::Mat picture, MarkerResults &res)
{
    MarkerPoints start;
    for (int k = 0; k < 2; k++)
        start.insert(start.end(), res[k].begin(), res[k].end());
    const int n = (int)start.size();
    std::vector<bool> settled(n, false);
    for (int h = 1; h <= 4; h++) {
        MarkerPoints refined = start;
        cv::cornerSubPix(picture, refined, cv::Size(h, h), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.01));
        int open = 0;
        for (int i = 0; i < n; i++) {
            if (settled[i])
                continue;
            float dx = refined[i].x - start[i].x, dy = refined[i].y - start[i].y;
            bool ready;
            // Missing squares (x of 0) and corners that jumped too far settle at once at their
            // starting place; larger windows are not tried for them.
            if (start[i].x == 0 || std::fabs(dx) > kMaxRefineMove || std::fabs(dy) > kMaxRefineMove) {
                refined[i] = start[i];
                ready = true;
            } else {
                ready = !(std::fabs(dx) < kRefineStill && std::fabs(dy) < kRefineStill);
            }
            if (ready) {
                // The eight points lie in one list, four per square: index 6 is corner 2 of the
                // right-hand square.
                res[i / 4][i % 4] = refined[i];
                settled[i] = true;
            } else {
                open++;
            }
        }
        if (open == 0)
            break;
    }
}

// Sets the chessboard's bounding box. An empty list leaves the former box in place.
void Corner::onFindMaxYAndMinY(const MarkerPoints &points)
{
    if (points.empty())
        return;
    boardMaxY = boardMinY = points[0].y;
    boardMaxX = boardMinX = points[0].x;
    for (const cv::Point2f &p : points) {
        boardMaxY = std::max(boardMaxY, p.y);
        boardMinY = std::min(boardMinY, p.y);
        boardMaxX = std::max(boardMaxX, p.x);
        boardMinX = std::min(boardMinX, p.x);
    }
}
