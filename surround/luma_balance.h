// Brightness balance between the cameras, measured in the eight seam
// overlaps: 0 front-left seam in the front camera, 1 ... in the left camera,
// 2 front-right in front, 3 in right, 4 rear-left in rear, 5 in left,
// 6 rear-right in rear, 7 in right.
#pragma once

// The eight overlap rectangles (x, y, w, h in the 2560x1440 mosaic) in the
// order the GetLumaRect entry gives them (mode 2 reorders them).
void ZarnLumaRectsForJava(int out[32]);

// Means (0..255) of the eight rectangles in the order ZarnLumaRectsForJava
// gave them -> lumaOffset3D, lumaMean and lumaOffset2D.
void ZarnSetLuma(const float means[8]);

// Picture mode at engine set-up: the overlap means measured on pic.bmp ->
// lumaOffset3D and lumaMean (lumaOffset2D stays).
void GetPicLuma();

// Seam lines of the flat model, and of bowl model 1..5 (other values do nothing).
void GetShaderValue();
void GetShaderValue3D(int model);
