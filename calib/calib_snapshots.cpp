/*
 * Turns pictures on storage into calibration input. splite cuts the mosaic snapshot into four
 * camera pictures; GetPoints reads one of them back, runs that camera's detector and copies the
 * corners into the point set. The two are joined only by the picture files, so splite has to run
 * before GetPoints can see a new snapshot. calLuma stands apart and averages the brightness of a
 * rectangle in a different picture.
 */
#include "calib/calib_snapshots.h"

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "calib/cloth_detector_tables.h"
#include "calib/picture_read.h"
#include "platform/hu_root.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

Corner m_Corner[kCameraCount];

namespace {

constexpr int kMosaicWidth = 2560, kMosaicHeight = 1440;
constexpr int kWideSnapshotWidth = 3840;
constexpr int kCameraWidth = 1280, kCameraHeight = 720;
// Luma mode 2 squeezes this many black rows under the snapshot.
constexpr int kLumaTwoRows = 14;
constexpr int kLumaModeSqueeze = 2;
constexpr int kClothTypeNone = -1;

const char *const kSnapshot = "//sdcard//zarn//pic.jpg";
const char *const kLumaPicture = "//sdcard//zarn/pic.bmp";
const char *const kCameraOut[kCameraCount] = {"/sdcard/zarn/1.bmp", "/sdcard/zarn/2.bmp", "/sdcard/zarn/3.bmp",
                                              "/sdcard/zarn/4.bmp"};
const char *const kCameraIn[kCameraCount] = {"//sdcard//zarn//1.bmp", "//sdcard//zarn//2.bmp",
                                             "//sdcard//zarn//3.bmp", "//sdcard//zarn//4.bmp"};
const cv::Point kQuadrant[kCameraCount] = {{0, 0}, {1280, 0}, {0, 720}, {1280, 720}};

// Cloth types 0 and 2 detect alike; 1, 3 and 4 carry chessboards.
int detectorClothType(int t)
{
    switch (t) {
    case 0:
    case 2:
        return 0;
    case 1:
    case 3:
    case 4:
        return t;
    default:
        return kClothTypeNone;
    }
}

// The snapshot as the four quadrants are cut from it, or empty.
cv::Mat loadSnapshot()
{
    cv::Mat snap = zarnReadPicture(hu_path(kSnapshot), cv::IMREAD_UNCHANGED);
    if (snap.empty()) {
        ZLOGE("----splite:cannot read %s", kSnapshot);
        return cv::Mat();
    }
    if (snap.depth() != CV_8U) {
        // The BMP quadrants hold 8-bit samples.
        cv::Mat eight;
        snap.convertTo(eight, CV_8U);
        snap = eight;
    }
    bool large = snap.cols >= kMosaicWidth && snap.rows >= kMosaicHeight;
    if (pViewParam && pViewParam->lumaMode == kLumaModeSqueeze) {
        if (!large) {
            ZLOGE("----splite:snapshot %dx%d too small", snap.cols, snap.rows);
            return cv::Mat();
        }
        // The snapshot was read unchanged and may have one or four channels, while the canvas it
        // is copied into has three.
        if (snap.channels() == 1)
            cv::cvtColor(snap, snap, cv::COLOR_GRAY2BGR);
        else if (snap.channels() == 4)
            cv::cvtColor(snap, snap, cv::COLOR_BGRA2BGR);
        // The canvas is 1440 + 14 = 1454 rows high and is shrunk back to 1440, so a line at row
        // 720 moves up to about row 713.
        cv::Mat canvas(kMosaicHeight + kLumaTwoRows, kMosaicWidth, CV_8UC3, cv::Scalar::all(0));
        snap(cv::Rect(0, 0, kMosaicWidth, kMosaicHeight)).copyTo(canvas(cv::Rect(0, 0, kMosaicWidth, kMosaicHeight)));
        cv::Mat out;
        cv::resize(canvas, out, cv::Size(kMosaicWidth, kMosaicHeight), 0, 0, cv::INTER_CUBIC);
        return out;
    }
    // This comes before the size check, so a snapshot 3840 wide is accepted with any height and
    // brought to 1440 rows.
    if (snap.cols == kWideSnapshotWidth) {
        cv::Mat out;
        cv::resize(snap, out, cv::Size(kMosaicWidth, kMosaicHeight), 0, 0, cv::INTER_AREA);
        return out;
    }
    if (!large) {
        ZLOGE("----splite:snapshot %dx%d too small", snap.cols, snap.rows);
        return cv::Mat();
    }
    return snap;
}

} // namespace

void splite()
{
    try {
        cv::Mat src = loadSnapshot();
        if (src.empty())
            return;
        for (int k = 0; k < kCameraCount; k++) {
            cv::Mat q = src(cv::Rect(kQuadrant[k], cv::Size(kCameraWidth, kCameraHeight)));
            cv::imwrite(hu_path(kCameraOut[k]), q);
        }
    } catch (const cv::Exception &e) {
        ZLOGE("----splite failed:%s", e.what());
    }
}

// k must be 0 to 3 and pViewParam must be set. Each part is copied by itself, so one square can be
// updated while the other keeps its old floats. For k = 2 the squares go to floats 32 to 39 and 40
// to 47, and the board to 80 to 87.
void GetPoints(float *imagePoints, int k)
{
    for (int i = 0; i < kCameraCount; i++)
        m_Corner[i].camera = i;
    int t = detectorClothType(pViewParam->calib[4]);
    if (t == kClothTypeNone)
        return;
    for (Corner &c : m_Corner)
        c.clothType = t;
    ZLOGI("---GetPoints,debug cloth type:%d", t);

    Corner &det = m_Corner[k];
    int r = 0;
    try {
        cv::Mat grey = zarnReadPicture(hu_path(kCameraIn[k]), cv::IMREAD_GRAYSCALE);
        if (!grey.empty() && grey.cols == kCameraWidth && grey.rows == kCameraHeight)
            r = det.StartDetect(grey);
    } catch (const cv::Exception &e) {
        ZLOGE("GetPoints:%s", e.what());
        r = 0;
    }
    if (r == 0 || det.results.size() < 2) {
        ZLOGI("GetPoints failed,%d", k);
        return;
    }
    auto copy = [&](const MarkerPoints &p, float *dst) {
        for (int i = 0; i < 4; i++) {
            dst[2 * i] = p[i].x;
            dst[2 * i + 1] = p[i].y;
        }
    };
    // A first corner with an x of 1 or less counts as not found.
    if (det.results[0].size() == 4 && det.results[0][0].x > 1)
        copy(det.results[0], imagePoints + k * 16);
    else
        ZLOGI("GetPoints left failed!,%d", k);
    if (det.results[1].size() == 4 && det.results[1][0].x > 1)
        copy(det.results[1], imagePoints + k * 16 + 8);
    else
        ZLOGI("GetPoints right failed!,%d", k);
    if (clothHasChessboard(t, k)) {
        if (det.results.size() > 2 && det.results[2].size() == 4 && det.results[2][0].x > 1) {
            copy(det.results[2], imagePoints + 64 + k * 8);
            ZLOGI("GetPoints chessboard sucess!,%d", k);
        } else {
            // The board's floats keep their old values; if those are still the placeholders, the
            // solver leaves the board out.
            ZLOGI("GetPoints chessboard failed!,%d", k);
        }
    }
    ZLOGI("GetPoints finish,%d", k);
}

int calLuma(int x, int y, int w, int h)
{
    // A rectangle that just touches the right or bottom edge is refused too: x 2000 with w 560
    // gives -1, while w 559 passes.
    if (x + w >= kMosaicWidth || y + h >= kMosaicHeight || w < 1 || h < 1 || x < 0 || y < 0)
        return -1;
    cv::Mat pic = zarnReadPicture(hu_path(kLumaPicture), cv::IMREAD_GRAYSCALE);
    ZLOGI("----calLuma:%d,%d,%d,%d", x, y, w, h);
    if (pic.empty())
        return -1;
    if (pic.cols != kMosaicWidth) {
        // One ratio, taken from the width, serves both directions, and the results are cut to
        // whole pixels. In a picture 1280 wide k is 2, so 101, 50, 9, 9 becomes 50, 25, 4, 4.
        double k = (double)kMosaicWidth / pic.cols;
        x = (int)(x / k);
        y = (int)(y / k);
        w = (int)(w / k);
        h = (int)(h / k);
    }
    // Checked again because a width of 1 can shrink to 0 and the picture's height has not been
    // compared yet.
    if (w < 1 || h < 1 || x + w > pic.cols || y + h > pic.rows)
        return -1;
    long sum = 0;
    for (int r = y; r < y + h; r++) {
        const uchar *row = pic.ptr<uchar>(r);
        for (int c = x; c < x + w; c++)
            sum += row[c];
    }
    ZLOGI("----calLuma out");
    return (int)(sum / ((long)w * h));
}
