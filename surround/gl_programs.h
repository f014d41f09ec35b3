// Builds the library's GL programs into the view-parameter block and looks
// up their locations. Runs on the GL thread at engine set-up.
#pragma once

#include "surround/view_param.h"

// Slots of ProgramRec::loc, in the order each program's names are looked up.
enum SingleProgLoc { SINGLE_A_POSITION, SINGLE_A_TEXCOORD, SINGLE_U_MATPROJ, SINGLE_U_TEXTURE, SINGLE_U_BPICTURE,
                     SINGLE_U_LUMAALL };
enum ColorProgLoc { COLOR_A_POSITION, COLOR_U_MATPROJ, COLOR_U_LUMA };
enum CarProgLoc { CAR_A_POSITION, CAR_A_COORD, CAR_U_TEXTURE, CAR_U_TEXTURE_ALPHA, CAR_U_MATRIX, CAR_U_PKMFLAG,
                  CAR_U_ALPHAFLAG, CAR_U_ALPHAVALUE };

// Part program [0] and seam program [1] of a Program360.
constexpr int kPartProgram = 0;
constexpr int kSeamProgram = 1;

// Compiles and links every program (the picture-mode ones only when
// vp->pictureMode is 1). A program that fails keeps a zero name.
void ZarnCreatePrograms(ViewParam *vp);
