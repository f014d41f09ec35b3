// The engine's set-up inside Init, and the view configuration file
// config.bin ("common/config.bin" under filesPath, 108 bytes):
//   4 x 4 floats source rectangles front, rear, left, right; flatDistance,
//   fovBase (float); lr2Offset, lr2Angle (int32); lr2AngleF, frontScale,
//   frontXOffset, frontYOffset, rearScale, rearXOffset, rearYOffset (float).
#pragma once

constexpr int kConfigFileSize = 108;

// Fills pViewParam with its defaults, the camera calibration, the stored view
// configuration, the screen layout and the GL programs.
void ZarnInit(int width, int height);

// Reads config.bin into pViewParam; fields the file does not hold keep their defaults.
void ZarnReadConfig();
// Writes config.bin from pViewParam; 1 whether or not the file could be written.
int ZarnWriteConfig();

// Composes the number-plate picture common/plate/plate.png (GenPlate entry).
void ZarnGenPlate(int province, const char *text, int colour);
