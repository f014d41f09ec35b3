// The meshes' part of the engine set-up.
#pragma once

#include "surround/view_param.h"

// Shape and resolution of the five bowl models (radius, depth, dome height,
// ring counts, seam lines); the car sizes they are built around are set
// with the vehicle state.
void ZarnBowlParams(ViewParam *vp);

// After the first build and upload: deletes the caches found stale and
// builds them again; the first frame then uploads the new arrays.
void ZarnRebuildStaleCaches(ViewParam *vp);
