// Synthetic chessboard pictures with known inner corners.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace boards {

// A board of (w + 1) x (h + 1) squares of `square` pixels with a margin,
// seen through the homography H, rendered at 4x and area-reduced.
struct Board {
    cv::Mat picture;
    std::vector<cv::Point2f> corners; // truth, row by row
};

inline Board warped(cv::Size pattern, int square, const cv::Matx33d &H, cv::Size out, int dark = 20,
                    int light = 230)
{
    const int ss = 4;
    const int margin = square;
    cv::Size flat((pattern.width + 1) * square + 2 * margin, (pattern.height + 1) * square + 2 * margin);
    cv::Mat big(flat.height * ss, flat.width * ss, CV_8U, cv::Scalar(light));
    for (int r = 0; r <= pattern.height; r++)
        for (int c = 0; c <= pattern.width; c++)
            if ((r + c) % 2 == 0)
                cv::rectangle(big, cv::Rect((margin + c * square) * ss, (margin + r * square) * ss, square * ss,
                                            square * ss),
                              cv::Scalar(dark), cv::FILLED);
    cv::Matx33d S(ss, 0, 0, 0, ss, 0, 0, 0, 1), Si(1.0 / ss, 0, 0, 0, 1.0 / ss, 0, 0, 0, 1);
    // Pixel centres: a flat pixel x covers [x - 0.5, x + 0.5].
    cv::Matx33d toBig = cv::Matx33d(1, 0, 0.5 * ss - 0.5, 0, 1, 0.5 * ss - 0.5, 0, 0, 1) * S;
    cv::Matx33d Hbig = toBig * H * toBig.inv();
    cv::Mat warpedBig;
    cv::warpPerspective(big, warpedBig, Hbig, cv::Size(out.width * ss, out.height * ss), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(light));
    Board b;
    cv::resize(warpedBig, b.picture, out, 0, 0, cv::INTER_AREA);
    std::vector<cv::Point2f> flatCorners;
    for (int r = 1; r <= pattern.height; r++)
        for (int c = 1; c <= pattern.width; c++)
            flatCorners.emplace_back((float)(margin + c * square) - 0.5f, (float)(margin + r * square) - 0.5f);
    cv::perspectiveTransform(flatCorners, b.corners, cv::Matx33d(H));
    return b;
}

// A homography: rotate by `deg` about the flat board's centre, tilt, then move to `at`.
inline cv::Matx33d pose(cv::Size pattern, int square, double deg, double tilt, cv::Point2d at, double scale = 1)
{
    double cx = ((pattern.width + 1) * square + 2 * square) / 2.0, cy = ((pattern.height + 1) * square + 2 * square) / 2.0;
    double a = deg * CV_PI / 180;
    cv::Matx33d T0(1, 0, -cx, 0, 1, -cy, 0, 0, 1);
    cv::Matx33d R(scale * std::cos(a), -scale * std::sin(a), 0, scale * std::sin(a), scale * std::cos(a), 0, 0, 0, 1);
    cv::Matx33d P(1, 0, 0, 0, 1, 0, tilt, 0.0, 1);
    cv::Matx33d T1(1, 0, at.x, 0, 1, at.y, 0, 0, 1);
    return T1 * P * R * T0;
}

} // namespace boards
