// View and projection matrices of every view, and the texture quads of the
// single-camera and narrow views. They read and write pViewParam.
#pragma once

// Bird's-eye: camera straight above the car, 90-degree field of view.
void GetMatrix2D();
// Horizontal bird's-eye (view 21): the car lies across the screen.
void GetMatrix2D_H();
// Full bird's-eye with slide (views 12, 13).
void GetMatrix2D_FB();
// 3D views by view mode; other modes leave matView and matProj unchanged.
void GetMatrix3D();
// viewQuads 0..3 from the four source rectangles.
void buildSingleView();
// viewQuads 4..11 from narrowSrcRect.
void buildSingleViewNarrow();
// narrowSrcRect 0..7 from the left and right source rectangles.
void ZarnUpdateNarrowSourceRect();

// Near and far planes of every projection.
constexpr float kNearPlane = 0.1f;
constexpr float kFarPlane = 8000.0f;
