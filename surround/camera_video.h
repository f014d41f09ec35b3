// Draw calls that put the camera mosaic on screen: the bird's-eye mesh, the
// bowl meshes (part and seam programs) and plain single-camera quads. Each
// draws into the current viewport with the state of pViewParam; GL thread only.
#pragma once

// Bowl model of the current view mode, its parts 0..3 and, where the view
// shows them, the seam parts 4..7.
void DrawVideo3DVBO();
// The eight parts of the flat model; leaves no program current.
void DrawVideo2DVBO();
// A full-viewport quad: the camera's quad in views 0..3, else the whole mosaic.
void DrawVideoSingle();
// A full-viewport quad of `quad`: 0..3 a whole camera quadrant, 4..11
// viewQuads[quad]; views 0..3 show their own camera's quad instead. Any
// other quad outside views 0..3 draws nothing.
void DrawVideoSingle2(int quad);

// Bowl model (1..5) drawn in a view mode.
int bowlModelOfView(int viewMode);
// The single camera part a view shows alone (0..3), or -1 for all four parts
// and the seams.
int singlePartOfView(int viewMode);
