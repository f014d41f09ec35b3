/*
 * Derives each seam overlap's bounding box in mosaic pixels from four corner vertices of the flat
 * mesh's texture coordinates.
 */
#include "surround/luma_rect.h"

#include <algorithm>

#include "surround/mesh_common.h"
#include "surround/view_param.h"

namespace {

// Corners of the seam grid with the default flat resolution (8 points by 16
// columns); the denser meshes use the same vertex numbers.
constexpr int kSeamCorners[4] = {0, 7, 120, 127};

} // namespace

void ZarnGetLumaRect(int *out)
{
    const ViewParam *vp = pViewParam;
    if (!vp || !out)
        return;
    const MeshSet &m = vp->flatModel.mesh;
    for (int r = 0; r < 8; r++) {
        // The eight seam parts occupy slots 4 to 11, in rectangle order.
        const int slot = 4 + r;
        const float *t = m.texCoords[slot];
        int *o = out + r * 4;
        o[0] = o[1] = o[2] = o[3] = 0;
        // The count is in floats, two per vertex, so vertex 127 needs at least 256 of them.
        if (!t || m.texCoordCount[partOfSlot(slot)] / 2 <= kSeamCorners[3])
            continue;
        float umin = t[0], umax = t[0], vmin = t[1], vmax = t[1];
        for (int c : kSeamCorners) {
            umin = std::min(umin, t[c * 2]);
            umax = std::max(umax, t[c * 2]);
            vmin = std::min(vmin, t[c * 2 + 1]);
            vmax = std::max(vmax, t[c * 2 + 1]);
        }
        // Minimum and maximum make the box independent of how the part is turned in the mosaic. A
        // u range of 0.25 to 0.5 gives x = 640 and w = 640 at width 2560; fractions are cut off.
        o[0] = (int)(umin * kMosaicWidth);
        o[1] = (int)(vmin * kMosaicHeight);
        o[2] = (int)((umax - umin) * kMosaicWidth);
        o[3] = (int)((vmax - vmin) * kMosaicHeight);
    }
}
