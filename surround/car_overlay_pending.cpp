// Not built yet: the car and the overlays draw nothing, and the car-picture
// loaders leave their texture as it is and return its name.
#include "surround/car_overlay.h"

void DrawCarBackground(int) {}
void DrawCar3D() {}
void DrawCar3DLR_new() {}
void DrawCar3DTop() {}
void DrawCar3DTop_H() {}
void DrawCar3DTop_new() {}
void DrawRadar() {}
void DrawSafeLine(int, int) {}
void DrawLine() {}
void DrawLogo() {}
uint32_t load_textureAll(uint32_t texture) { return texture; }
uint32_t load_textureLR(int, int, int, uint32_t texture) { return texture; }
uint32_t load_texture_doors(int, int, uint32_t texture) { return texture; }
