// Builders of the 3D bowl parts: a flat ground around the car that bends up
// through a quarter-circle fillet (radius groundDepth) into a spherical dome
// (radius bowlRadius about the origin). Each builder fills one part of one
// bowl model (1..5) with its vertices (cm, ground at z = -groundDepth), its
// texture coordinates in the camera mosaic and its triangles; a model number
// the builder does not take changes nothing.
//
// Accepted models: front and rear 1, 2, 3; right 1, 2, 5; left 1, 2, 4;
// the four seams 1, 2.
#pragma once

#include "surround/zarn_log.h"

void build_3d_modle_top(int model);          // part 0, camera 0
void build_3d_modle_bottom(int model);       // part 1, camera 1
void build_3d_modle_left(int model);         // part 2, camera 2
void build_3d_modle_right(int model);        // part 3, camera 3
void build_3d_modle_top_left(int model);     // part 4, cameras 0 and 2
void build_3d_modle_top_right(int model);    // part 5, cameras 0 and 3
void build_3d_modle_bottom_left(int model);  // part 6, cameras 1 and 2
void build_3d_modle_bottom_right(int model); // part 7, cameras 1 and 3

// For model 1 or 2: the first dome height 1..350 at which a point of the
// right part's wall leaves camera 3's picture (or its mirror image camera
// 2's); 0 when none does; -1 for any other model.
ZARN_EXPORT int findZ(int model);

// Vertex and triangle counts the builders allocate, from the ring counts
// (a cap, b band, f fan, l fillet, d dome, s seam points); `partialRings`
// dome rings count toward the partial range.
struct BowlPartSize {
    int vertices;
    int triangles;
    int partialIndices;
};
BowlPartSize bowlEndSize(int a, int b, int f, int l, int d, int partialRings);
BowlPartSize bowlSideSize(int a, int f, int l, int d, int partialRings);
BowlPartSize bowlSeamSize(int s, int b, int f, int l, int d, int partialRings);
