// The chessboard finder's binarisation schedule and result checks.
#include "calib/chessboard_finder.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "calib/chessboard_internal.h"
#include "surround/zarn_log.h"

namespace {

// Threshold offsets in trial order; each is tried with 0, 1 and 2 dilations.
const int kThresholdOffsets[] = {0, -10, 10, -20, 20, -30, 30};
constexpr int kMaxDilations = 2;
// Without the adaptive flag the offset is added to this level, so the schedule runs from 127 - 30
// = 97 up to 127 + 30 = 157.
constexpr int kFixedLevel = 127;
constexpr int kFirstBlockSize = 95;
// Corners this close to the picture border are not trusted.
constexpr int kBorder = 8;

// The black squares of a board touch at their corners. Dilation grows the white areas and so pulls
// the squares apart, which lets them be traced as separate quads.
void binarise(const cv::Mat &img, cv::Mat &thresh, int flags, int offset, int dilations, int prevSquare)
{
    if (flags & ZARN_CB_ADAPTIVE_THRESH) {
        // The block size must be odd, hence the `| 1`: a mean link length of 20 gives 40 | 1 = 41.
        // While no length is known (0), the first size of 95 is used.
        int block = (prevSquare != 0 ? cvRound(prevSquare * 2.0) : kFirstBlockSize) | 1;
        // The offset is subtracted from the local mean here, so +10 lowers the threshold, whereas
        // in the fixed branch +10 raises it.
        cv::adaptiveThreshold(img, thresh, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, block, offset);
    } else {
        cv::threshold(img, thresh, kFixedLevel + offset, 255, cv::THRESH_BINARY);
    }
    if (dilations > 0)
        cv::dilate(thresh, thresh, cv::Mat(), cv::Point(-1, -1), dilations);
    // Squares cut by the border close on this frame.
    cv::rectangle(thresh, cv::Point(0, 0), cv::Point(thresh.cols - 1, thresh.rows - 1), cv::Scalar(255), 3, 8);
}

bool clearOfBorder(const CvPoint2D32f *c, int n, int cols, int rows)
{
    // The two limits differ by one step: with 640 columns an x of 8 is refused, while 632 still
    // passes.
    for (int k = 0; k < n; k++)
        if (c[k].x <= kBorder || c[k].x > cols - kBorder || c[k].y <= kBorder || c[k].y > rows - kBorder)
            return false;
    return true;
}

} // namespace

int isCornerGridMonotonic(const CvPoint2D32f *corners, CvSize pattern_size)
{
    const int w = pattern_size.width, h = pattern_size.height;
    for (int k = 0; k < 2; k++) {
        for (int i = 0; i < (k == 0 ? h : w); i++) {
            CvPoint2D32f a = k == 0 ? corners[i * w] : corners[i];
            CvPoint2D32f b = k == 0 ? corners[(i + 1) * w - 1] : corners[(h - 1) * w + i];
            float prevt = 0, dx0 = b.x - a.x, dy0 = b.y - a.y;
            // Coinciding end corners would make the squared length below zero, and t is divided by
            // it.
            if (std::fabs(dx0) + std::fabs(dy0) < FLT_EPSILON)
                return 0;
            for (int j = 1; j < (k == 0 ? w : h) - 1; j++) {
                CvPoint2D32f c = k == 0 ? corners[i * w + j] : corners[j * w + i];
                // t is the position of c projected on the line from a (0) to b (1). From (0,0) to
                // (100,0), a corner at (40,3) gives 0.4. Equal successive values pass; a step back
                // or beyond b fails.
                float t = ((c.x - a.x) * dx0 + (c.y - a.y) * dy0) / (dx0 * dx0 + dy0 * dy0);
                if (t < prevt || t > 1)
                    return 0;
                prevt = t;
            }
        }
    }
    return 1;
}

int zarnFindChessboardCornersC(const cv::Mat &image, CvSize pattern_size, CvPoint2D32f *out_corners,
                               int *out_corner_count, int flags)
{
    ZLOGI("------cvFindChessboardCorners in");
    // Cleared before the argument checks, so an exception or a failed fast check leaves 0. The
    // group loop then uses it as the best partial count so far.
    if (out_corner_count)
        *out_corner_count = 0;
    if (image.depth() != CV_8U || image.channels() == 2)
        CV_Error(cv::Error::StsUnsupportedFormat, "Only 8-bit grayscale or color images are supported");
    if (pattern_size.width <= 2 || pattern_size.height <= 2)
        CV_Error(cv::Error::StsOutOfRange, "Both width and height of the pattern should have bigger than 2");
    if (!out_corners)
        CV_Error(cv::Error::StsNullPtr, "Null pointer to corners");

    cv::Mat img = image;
    if (img.channels() != 1 || (flags & ZARN_CB_NORMALIZE_IMAGE)) {
        cv::Mat norm;
        if (img.channels() != 1)
            cv::cvtColor(img, norm, cv::COLOR_BGR2GRAY);
        else
            norm = img;
        if (flags & ZARN_CB_NORMALIZE_IMAGE) {
            // Equalisation needs its own buffer, because for a grey input `norm` still shares its
            // pixels with the caller's picture.
            cv::Mat eq;
            cv::equalizeHist(norm, eq);
            norm = eq;
        }
        img = norm;
    }
    const cv::Size size(pattern_size.width, pattern_size.height);
    if ((flags & ZARN_CB_FAST_CHECK) && !cv::checkChessboard(img, size))
        return 0;

    const int total = size.area();
    cv::Mat thresh(img.rows, img.cols, CV_8UC1);
    QuadSet set;
    std::vector<CvCBQuad *> group;
    std::vector<CvCBCorner *> cornerGroup;
    int prevSquare = 0;
    int found = 0;
    for (int offset : kThresholdOffsets) {
        for (int d = 0; d <= kMaxDilations && !found; d++) {
            binarise(img, thresh, flags, offset, d, prevSquare);
            int quad_count = generateQuads(set, thresh, flags);
            if (quad_count <= 0)
                continue;
            linkQuadNeighbours(set.quads.data(), quad_count);

            // The extra half is room for outer quads added by the grid ordering: 20 quads give 30
            // group entries and 120 corner entries.
            int groupCapacity = quad_count + quad_count / 2;
            group.assign(groupCapacity, nullptr);
            cornerGroup.assign((size_t)groupCapacity * 4, nullptr);
            QuadArrays all = set.arrays();
            for (int group_idx = 0;; group_idx++) {
                // A count of 0 here ends the search through the groups, while 0 from the grid
                // ordering just drops the current one.
                int count = collectConnectedQuads(set.quads.data(), quad_count, group.data(), group_idx);
                if (count == 0)
                    break;
                count = assignQuadGridPositions(count, group.data(), groupCapacity, &quad_count, all, pattern_size);
                if (count == 0)
                    continue;
                count = cleanQuadGroup(count, group.data(), pattern_size);
                int r = checkQuadGroup(group.data(), count, cornerGroup.data(), pattern_size);

                // A negative r is minus the number of corners collected; in both cases the first n
                // entries of cornerGroup are filled.
                int n = std::min(r > 0 ? total : -r, total);
                float sum = 0;
                int links = 0;
                for (int i = 0; i < n; i++) {
                    int ni = 0;
                    float mean = cornerGroup[i]->meanDist(&ni);
                    // Multiplying the mean by its link count gives every link the same weight. The
                    // overall mean sizes the next adaptive block; without links it is 0, which
                    // brings back the first block size.
                    sum += mean * ni;
                    links += ni;
                }
                prevSquare = cvRound(sum / std::max(links, 1));

                // A partial result must beat the stored count: after 30 corners, 40 replace them
                // and 35 do not. Without a counter, partial results are not handed out.
                if (r > 0 || (out_corner_count && -r > *out_corner_count)) {
                    for (int i = 0; i < n; i++)
                        out_corners[i] = cornerGroup[i]->pt;
                    if (out_corner_count)
                        *out_corner_count = n;
                    // The full number is not proof of a grid, since checkQuadGroup also returns it
                    // for a full set that it could not put in order.
                    if (r == total && isCornerGridMonotonic(out_corners, pattern_size)) {
                        found = 1;
                        break;
                    }
                }
            }
        }
        if (found)
            break;
    }

    if (found)
        found = isCornerGridMonotonic(out_corners, pattern_size);
    if (found)
        found = clearOfBorder(out_corners, total, img.cols, img.rows);

    // With both sizes even the board looks the same after a half turn, so the walk may start at
    // either end. Reversing the whole list is that half turn and keeps the handedness.
    if (found && pattern_size.height % 2 == 0 && pattern_size.width % 2 == 0) {
        // The first row lies above the last.
        double dy0 = out_corners[(pattern_size.height - 1) * pattern_size.width].y - out_corners[0].y;
        if (dy0 < 0)
            std::reverse(out_corners, out_corners + total);
    }

    if (found) {
        cv::Mat grey;
        if (image.channels() != 1)
            cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        else
            grey = image.clone();
        // This header wraps out_corners without copying, so the refinement writes straight into
        // the caller's array.
        cv::Mat pts(total, 1, CV_32FC2, out_corners);
        cv::cornerSubPix(grey, pts, cv::Size(2, 2), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 15, 0.1));
    }
    return found;
}

bool zarnFindChessboardCorners(cv::InputArray image, cv::Size pattern_size, cv::OutputArray corners, int flags)
{
    int count = pattern_size.area() * 2;
    // The max keeps a negative area from turning into a huge vector size before the call below can
    // reject the pattern.
    std::vector<cv::Point2f> tmp(std::max(count, 0) + 1);
    bool ok = zarnFindChessboardCornersC(image.getMat(), cvSize(pattern_size.width, pattern_size.height),
                                         (CvPoint2D32f *)tmp.data(), &count, flags) > 0;
    if (count > 0) {
        tmp.resize(count);
        cv::Mat(tmp).copyTo(corners);
    } else {
        corners.release();
    }
    return ok;
}
