// The car and the overlays drawn over the camera views, and the car-picture
// loaders of the frame driver. Each draws into the current viewport with the
// state of pViewParam; GL thread only.
#pragma once

#include <cstdint>

// Background quad under the car: flat 1 in bird's-eye drawings, 0 in 3D ones.
void DrawCarBackground(int flat);
void DrawCar3D();
void DrawCar3DLR_new();
void DrawCar3DTop();
void DrawCar3DTop_H();
void DrawCar3DTop_new();
void DrawRadar();
// One safe-distance strip, type 0..3.
void DrawSafeLine(int type, int unused);
// The separator line over the whole viewport.
void DrawLine();
void DrawLogo();

// Car-picture loaders: each fills the given texture and returns its name.
// The 3D-angle picture of angleIndex.
uint32_t load_textureAll(uint32_t texture);
// Side picture: side 0 left, 1 right; tyre frame 0..5; lamp 1 lit.
uint32_t load_textureLR(int side, int frame, int lamp, uint32_t texture);
// Door composition: side 0 top, 1 left, 2 right.
uint32_t load_texture_doors(int side, int lamp, uint32_t texture);
