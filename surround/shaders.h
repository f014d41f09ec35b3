// GLSL ES 1.00 sources of the library's programs.
#pragma once

// Names the vertex and fragment sources that callers compile in pairs; the four shader_360_frag
// pointers are filled during static initialisation, so static initialisers in other files cannot
// count on them.
extern const char *const shader_single_vert;
extern const char *const shader_single_frag;
extern const char *const shader_single_frag_pic;
extern const char *const shader_vert_color;
extern const char *const shader_frag_color;
extern const char *const shader_car_vert;
extern const char *const shader_car_frag;
extern const char *const shader_360_vert;
extern const char *const shader_360_frag1_v3;
extern const char *const shader_360_frag2_v3;
extern const char *const shader_360_frag1_luma_pic;
extern const char *const shader_360_frag2_luma_pic;
extern const char *const shader_track_vert;
extern const char *const shader_track_frag;
