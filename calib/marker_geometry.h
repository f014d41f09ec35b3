// Geometry of marker-square candidates: corner refinement on the thresholded
// picture, ordering into TL, TR, BL, BR and the filled-diagonal test.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

// Integer picture pixels, x to the right, y downward.
using MarkerContour = std::vector<cv::Point>;
using MarkerQuad = std::vector<cv::Point>;
using MarkerQuadList = std::vector<MarkerQuad>;

// Euclidean distance from P to the segment A-B.
double pointSegmentDistance(double px, double py, double ax, double ay, double bx, double by);

// The calibration-cloth detector of one camera. The geometry members below
// use none of the fields; the search members live with the detector itself.
class Corner {
public:
    Corner() : camera(0), clothType(0), boardCols(0), boardRows(0),
               boardMaxY(0), boardMinY(0), boardMaxX(0), boardMinX(0) {}

    static void FixPoint(cv::Point &p, int rows, int cols);
    static bool CheckBinaryEdge(cv::Point p, cv::Mat thresholded);
    static bool CheckValidPoint(cv::Point start, cv::Point target, cv::Mat thresholded);
    // side 0: candidate in the left half of the picture, 1: right half.
    static void GetRectInContour(const MarkerContour &contour, bool side, MarkerQuad &out);
    static void GetRectInBinary(cv::Mat &thresholded, const MarkerContour &contour, MarkerQuad &quad);
    static int CornerSort(MarkerQuad &quad, int width, MarkerQuadList &left, MarkerQuadList &right);
    static int GetRectBinColor(cv::Mat &thresholded, MarkerQuad &quad, int camera);

    int camera;
    std::vector<std::vector<cv::Point2f>> results;
    int clothType;
    int boardCols;
    int boardRows;
    float boardMaxY;
    float boardMinY;
    float boardMaxX;
    float boardMinX;
};
