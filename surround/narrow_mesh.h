// Meshes of the narrow views along the car's sides: a 120 x 170 ground grid
// beside the car (rows across, columns along it, vertex r * 170 + j) whose
// far points may be pushed outward by the side-camera rule of the
// projection. The left one fills part 2 of bowl model 4 from camera 2, the
// right one part 3 of bowl model 5 from camera 3. Vertices lie at z = -90.
#pragma once

constexpr int kNarrowRows = 120;
constexpr int kNarrowColumns = 170;
constexpr int kNarrowVertexFloats = kNarrowRows * kNarrowColumns * 3;                   // 61200
constexpr int kNarrowTexFloats = kNarrowRows * kNarrowColumns * 2;                      // 40800
constexpr int kNarrowIndexCount = (kNarrowRows - 1) * (kNarrowColumns - 1) * 2 * 3;     // 120666

void build_3d_modle_narrowL();
void build_3d_modle_narrowR();
