// Chessboard inner-corner finder of the cloth detector, in the manner of
// OpenCV 2.x's finder (quads from binarised pictures, linked into a grid and
// checked), with its own binarisation schedule. It runs under its own names;
// libzarn additionally exports it under OpenCV's names (chessboard_opencv_names.cpp).
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/core/types_c.h>

// Flag bits.
enum {
    ZARN_CB_ADAPTIVE_THRESH = 1,
    ZARN_CB_NORMALIZE_IMAGE = 2,
    ZARN_CB_FILTER_QUADS = 4,
    ZARN_CB_FAST_CHECK = 8,
};

struct CvCBCorner;

// One candidate black square of the board.
struct CvCBQuad {
    int count;     // linked neighbour quads (0..4)
    int group_idx; // connected group, -1 none
    int row, col;  // grid position
    bool ordered;
    float edge_len; // smallest squared edge length
    CvCBCorner *corners[4];
    CvCBQuad *neighbors[4]; // neighbour k shares corner k
};

// One board corner.
struct CvCBCorner {
    CvPoint2D32f pt;
    int row; // board row; during the group check also its row marks
    int count;
    CvCBCorner *neighbors[4];

    // Mean distance to the linked corners; *n receives their number.
    float meanDist(int *n) const;
};

// The finder (the form of OpenCV's cvFindChessboardCorners): 1 when a
// complete board of pattern_size inner corners (w per row, h rows) was found,
// 0 otherwise. `corners` needs room for 2*w*h + 1 points; *corner_count (may be
// null) receives the corners written: w*h on success, else the best partial
// group seen, or 0. Bad arguments raise cv::Exception.
int zarnFindChessboardCornersC(const cv::Mat &image, CvSize pattern_size, CvPoint2D32f *corners,
                               int *corner_count, int flags);

// The C++ form (that of cv::findChessboardCorners): the partial corners are
// handed out even when the board was not found.
bool zarnFindChessboardCorners(cv::InputArray image, cv::Size pattern_size, cv::OutputArray corners, int flags);

// 1 when every row and every column of the w*h corners runs monotonically
// from its first to its last corner.
int isCornerGridMonotonic(const CvPoint2D32f *corners, CvSize pattern_size);

// Room of one binarisation's quads and corners; the grid ordering adds outer
// quads only into the spare room (capacity) beyond the generated ones.
struct QuadArrays {
    CvCBQuad *quads;
    CvCBCorner *corners;
    int capacity;
};

// Orders one connected group of quads on a grid, adds missing outer quads and
// removes quads outside it. Returns the new group size or 0. `group` has room
// for group_capacity entries; *all_count is the number of quads in use in `all`.
int assignQuadGridPositions(int quad_count, CvCBQuad **group, int group_capacity, int *all_count,
                            QuadArrays &all, CvSize pattern_size);
