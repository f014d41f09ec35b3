// The eight seam overlap rectangles of the bird's-eye mesh in the 2560x1440
// camera mosaic: 0 front-left seam in the front camera, 1 in the left camera,
// 2 front-right in front, 3 in right, 4 rear-left in rear, 5 in left,
// 6 rear-right in rear, 7 in right.
#pragma once

// Writes 32 integers (x, y, w, h per rectangle) from the flat model's seam
// texture coordinates, which must still be in memory (before the upload).
// A rectangle whose coordinates are missing is written as zeros.
void ZarnGetLumaRect(int *out);
