// Per-camera tuning of the cloth detector. Entries are selected by
// sel = camera + 4 for cloth type 1 (small markers), camera otherwise, and
// by side 0 (a contour starting left of column 640) or 1.
#pragma once

// Minimum absolute contour area (square pixels); entry 2*sel + side.
extern const int rectArea[16];
// Polygon approximation tolerance (pixels); entry 2*sel + side.
extern const int epsilonValue[16];
// Search windows x0, y0, x1, y1 (exclusive): row 2*sel the left-hand square,
// 2*sel + 1 the right-hand one.
extern const int valideRect[16][4];
// Chessboard search windows x, y, width, height; camera c reads row 4 + c.
extern const int chessboardValideRect[12][4];

// Cloth types 1 and 3 carry a chessboard for every camera, type 4 for the
// front and rear cameras only.
bool clothHasChessboard(int clothType, int camera);
