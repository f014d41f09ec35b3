// Steps of the chessboard finder shared between its files.
#pragma once

#include <vector>

#include "calib/chessboard_finder.h"

// Quads of one binarisation with the room for added outer quads.
struct QuadSet {
    std::vector<CvCBQuad> quads;
    std::vector<CvCBCorner> corners;
    int count = 0; // quads in use
    QuadArrays arrays()
    {
        return QuadArrays{quads.data(), corners.data(), (int)quads.size()};
    }
};

// Quads of the (8-bit, one-channel) threshold picture, which the contour
// search overwrites. Returns the number of quads.
int generateQuads(QuadSet &set, cv::Mat &threshold, int flags);

// Links every quad corner to the closest free corner of another quad.
void linkQuadNeighbours(CvCBQuad *quads, int quad_count);

// Collects the next connected group without a group index into `group`.
int collectConnectedQuads(CvCBQuad *quads, int quad_count, CvCBQuad **group, int group_idx);

// Removes quads while the group has more than the board's black squares.
int cleanQuadGroup(int quad_count, CvCBQuad **group, CvSize pattern_size);

// The ordered corner list of a group: w*h on success, else minus the number
// of partial corners written (w*h itself when exactly w*h were collected).
int checkQuadGroup(CvCBQuad **group, int quad_count, CvCBCorner **out_corners, CvSize pattern_size);
