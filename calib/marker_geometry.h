// Geometry of marker-square candidates: corner refinement on the thresholded
// picture, ordering into TL, TR, BL, BR and the filled-diagonal test.
#pragma once

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/types_c.h>

// Integer picture pixels, x to the right, y downward.
using MarkerContour = std::vector<cv::Point>;
using MarkerQuad = std::vector<cv::Point>;
using MarkerQuadList = std::vector<MarkerQuad>;

// Euclidean distance from P to the segment A-B.
double pointSegmentDistance(double px, double py, double ax, double ay, double bx, double by);

using MarkerPoints = std::vector<cv::Point2f>;
using MarkerResults = std::vector<MarkerPoints>;

// The calibration-cloth detector of one camera: on one 8-bit grey 1280x720
// picture it finds the two marker squares (entries 0 and 1 of `results`:
// left-hand and right-hand square) and, for the cloth types with a
// chessboard, four reference corners of its 6x4 inner corners (entry 2), each
// as TL, TR, BL, BR; four points (0, 0) mean not found. The geometry members
// use none of the fields; the search members (cloth_detector.cpp) do.
class Corner {
public:
    Corner() : camera(0), clothType(0), boardCols(0), boardRows(0),
               boardMaxY(0), boardMinY(0), boardMaxX(0), boardMinX(0) {}

    // The whole detection; camera and clothType are set by the caller. 1 on completion.
    int StartDetect(cv::Mat picture);
    // 1 when the chessboard was found (entry 2 and the board box written),
    // 0 otherwise (the camera's fallback box written).
    int GetChessboardPoints(cv::Mat picture);
    // The two Canny thresholds of a picture.
    void FindThreshold(cv::Mat picture, double *low, double *high, int aperture);
    void AdaptiveFindThreshold(CvMat *dx, CvMat *dy, double *low, double *high);
    // One candidate search on an edge picture; out receives exactly two entries.
    int GetRect(cv::Mat picture, cv::Mat thresholded, cv::Mat edges, int camera, MarkerResults &out);
    void SelectRect(cv::Mat &thresholded, MarkerQuadList &left, MarkerQuadList &right, MarkerResults &out,
                    int camera);
    // Index of the quadrilateral whose bottom outer corner is lowest (earlier on ties).
    static int GetBottomRectIndex(MarkerQuadList &quads, int isLeft);
    // Sub-pixel refinement of the corners of entries 0 and 1.
    void CornerSubPix(cv::Mat picture, MarkerResults &results);
    void onFindMaxYAndMinY(const MarkerPoints &points);

    static void FixPoint(cv::Point &p, int rows, int cols);
    static bool CheckBinaryEdge(cv::Point p, cv::Mat thresholded);
    static bool CheckValidPoint(cv::Point start, cv::Point target, cv::Mat thresholded);
    // side 0: candidate in the left half of the picture, 1: right half.
    static void GetRectInContour(const MarkerContour &contour, bool side, MarkerQuad &out);
    static void GetRectInBinary(cv::Mat &thresholded, const MarkerContour &contour, MarkerQuad &quad);
    static int CornerSort(MarkerQuad &quad, int width, MarkerQuadList &left, MarkerQuadList &right);
    static int GetRectBinColor(cv::Mat &thresholded, MarkerQuad &quad, int camera);

    int camera;
    MarkerResults results;
    int clothType;
    int boardCols;
    int boardRows;
    float boardMaxY;
    float boardMinY;
    float boardMaxX;
    float boardMinX;
};
