/*
 * Builds the ground grids beside the car in one pass over rows and columns. Each grid point goes
 * through the projection, which gives both the camera pixel for the texture and the position to
 * store. Both sides share one routine and differ in model, part, camera and the sign of x.
 */
#include "surround/narrow_mesh.h"

#include "calib/fisheye_projection.h"
#include "surround/mesh_common.h"
#include "surround/view_param.h"

namespace {

constexpr double kNarrowFar = 1000.0;
constexpr double kNarrowInset = 60.0;
constexpr float kColumnStep = 10.650887f; // 1800 / 169
constexpr float kColumnStart = -850.0f;
constexpr float kNarrowZ = -90.0f;

void buildNarrow(bool right)
{
    ViewParam *vp = pViewParam;
    if (!vp)
        return;
    const int model = right ? 5 : 4, part = right ? 3 : 2, camera = right ? 3 : 2;
    MeshSet &m = bowlModelOf(vp, model).mesh;
    if (!allocPart(m, part, kNarrowRows * kNarrowColumns, kNarrowIndexCount / 3))
        return;
    zarnSideRuleNewBuild();
    // The inner edge lies 60 inside the car's side: a width of 190 gives f = 35. On the right, x
    // then runs from 1000 down to 35 in 119 steps of about -8.11.
    const float f = (float)(vp->vehicleWidth * 0.5 - kNarrowInset);
    const double step = right ? (f - kNarrowFar) / (kNarrowRows - 1) : (kNarrowFar - f) / (kNarrowRows - 1);
    float *v = m.vertices[part], *t = m.texCoords[part];
    uint16_t *idx = m.indices[part];
    int n = 0;
    for (int r = 0; r < kNarrowRows; r++) {
        const double x = right ? step * r + kNarrowFar : step * r - kNarrowFar;
        for (int j = 0; j < kNarrowColumns; j++) {
            const float y = (float)j * kColumnStep + kColumnStart;
            // xo and yo start as the grid point itself.
            double u = 0, vv = 0, xo = x, yo = y;
            zarnProjectPoint3(x, y, 0.0, &u, &vv, camera, &xo, &yo);
            const int k = r * kNarrowColumns + j;
            v[k * 3] = (float)xo;
            v[k * 3 + 1] = (float)yo;
            v[k * 3 + 2] = kNarrowZ;
            mosaicTexCoord(u, vv, camera, t + k * 2);
            // Each cell is closed at its fourth corner, when the other three exist. The first, r =
            // 1 and j = 1, gives 1, 0, 170 and 170, 171, 1.
            if (r >= 1 && j >= 1) {
                const int P = (r - 1) * kNarrowColumns, N = r * kNarrowColumns;
                const uint16_t tri[6] = {(uint16_t)(P + j), (uint16_t)(P + j - 1), (uint16_t)(N + j - 1),
                                         (uint16_t)(N + j - 1), (uint16_t)(N + j), (uint16_t)(P + j)};
                for (uint16_t i : tri)
                    idx[n++] = i;
            }
        }
    }
}

} // namespace

void build_3d_modle_narrowL() { buildNarrow(false); }
void build_3d_modle_narrowR() { buildNarrow(true); }
