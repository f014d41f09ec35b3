/*
 * Checks the flat mesh and the two narrow side meshes as arrays in memory, with no GL context. The
 * tests create a MeshEnv before calling a builder, because the builders take no arguments and the
 * fixture sets pViewParam, the cameras and the mesh parameters. They then read counts, vertices,
 * indices and texture coordinates back through the view parameters. The last test also swaps in a
 * counting projector and a log hook; both are process-wide and have to be reset before the test
 * ends.
 */
#include "mesh_fixture.h"
#include "calib/fisheye_projection.h"
#include "platform/android_log.h"
#include "surround/mesh_cache.h"
#include "surround/flat_mesh.h"
#include "surround/luma_rect.h"
#include "surround/narrow_mesh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace meshtest;

namespace {


// Expected vertices (V) and triangles (T) per part for one preset: ends are parts 0 and 1, sides 2
// and 3, seams 4 to 7. The small seam figures are a plain grid: 16 rows of 8 points give 128
// vertices and 15 * 7 * 2 = 210 triangles.
struct FlatCountCase {
    int preset;
    int endV, endT, sideV, sideT, seamV, seamT;
};

const FlatCountCase kFlatCounts[] = {
    {0, 880, 1644, 720, 1320, 128, 210},   {1, 880, 1644, 720, 1320, 128, 210},
    {18, 880, 1644, 720, 1320, 128, 210},  {2, 1280, 2424, 720, 1320, 128, 210},
    {4, 1280, 2424, 720, 1320, 128, 210},  {19, 1280, 2424, 720, 1320, 128, 210},
    {20, 2020, 3864, 1860, 3540, 248, 420}, {39, 2020, 3864, 1860, 3540, 248, 420},
};

TEST(FlatMesh, CountsByScreenPreset)
{
    for (const FlatCountCase &c : kFlatCounts) {
        SCOPED_TRACE(c.preset);
        MeshEnv env(c.preset);
        buildFlatParts();
        const MeshSet &m = env.vp()->flatModel.mesh;
        const int V[8] = {c.endV, c.endV, c.sideV, c.sideV, c.seamV, c.seamV, c.seamV, c.seamV};
        const int T[8] = {c.endT, c.endT, c.sideT, c.sideT, c.seamT, c.seamT, c.seamT, c.seamT};
        for (int p = 0; p < 8; p++) {
            // Stored counts are array elements, not vertices or triangles: 880 vertices mean 2640
            // position floats and 1760 texture floats, and 1644 triangles mean 4932 indices.
            EXPECT_EQ(m.vertexCount[p], 3 * V[p]) << p;
            EXPECT_EQ(m.texCoordCount[p], 2 * V[p]) << p;
            EXPECT_EQ(m.indexCount[p], 3 * T[p]) << p;
            // Indices are local to their part, so the bound is the part's own vertex count rather
            // than the whole mesh's.
            for (int i = 0; i < m.indexCount[p]; i++)
                ASSERT_LT(m.indices[p][i], V[p]);
        }
    }
}

TEST(FlatMesh, LeftPartsAreTheRightPartsMirrored)
{
    MeshEnv env;
    buildFlatParts();
    const MeshSet &m = env.vp()->flatModel.mesh;
    for (auto [left, right] : {std::pair{2, 3}, {4, 5}, {6, 7}}) {
        ASSERT_EQ(m.indexCount[left], m.indexCount[right]);
        // Both sides share one index order while x changes sign, so triangles wind the opposite
        // way on the left. Face culling would therefore drop one of the two sides.
        EXPECT_EQ(0, memcmp(m.indices[left], m.indices[right], m.indexCount[right] * sizeof(uint16_t)));
        for (int k = 0; k < m.vertexCount[right] / 3; k++) {
            // Exact comparison on purpose: the mirrored x must be the same float with its sign
            // changed, not a value computed separately and merely close.
            EXPECT_EQ(m.vertices[left][k * 3], -m.vertices[right][k * 3]);
            EXPECT_EQ(m.vertices[left][k * 3 + 1], m.vertices[right][k * 3 + 1]);
        }
    }
}

TEST(FlatMesh, PartsReachTheEdgesOfTheView)
{
    for (int preset : {0, 2}) {
        SCOPED_TRACE(preset);
        MeshEnv env(preset);
        buildFlatParts();
        const FlatModel &f = env.vp()->flatModel;
        const MeshSet &m = f.mesh;
        // For the 523 cm car the half length is 1.2 * (261.5 + 220) = 577.8. Preset 2 must reach
        // 200 farther, to 777.8, while the half width gets no such addition.
        const float E = f.flatHalfLength + (preset == 2 ? 200 : 0), Xe = f.flatHalfWidth;
        for (int part : {0, 1}) {
            // A row of an end part has 10 band points plus 15 on either side, as set in the
            // fixture. With preset 0 the last row starts at vertex 880 - 40 = 840 and runs from
            // -Xe to Xe.
            const int V = m.vertexCount[part] / 3, rowLen = 10 + 2 * 15;
            const float sy = part == 0 ? 1.0f : -1.0f;
            EXPECT_NEAR(m.vertices[part][(V - rowLen) * 3], -Xe, 1e-2);
            EXPECT_NEAR(m.vertices[part][(V - 1) * 3], Xe, 1e-2);
            EXPECT_NEAR(m.vertices[part][(V - 1) * 3 + 1], sy * E, 1e-2);
        }
        // Right part: first vertex at the car's rear right corner, last column at Xe.
        EXPECT_FLOAT_EQ(m.vertices[3][0], (190 - 10) / 2.0f);
        EXPECT_FLOAT_EQ(m.vertices[3][1], -(523 - 8) / 2.0f);
        const int V3 = m.vertexCount[3] / 3;
        EXPECT_NEAR(m.vertices[3][(V3 - 1) * 3], Xe, 1e-2);
        for (int p = 0; p < 8; p++)
            for (int k = 0; k < m.vertexCount[p] / 3; k++)
                ASSERT_EQ(m.vertices[p][k * 3 + 2], 0.0f);
    }
}

TEST(FlatMesh, SeamRectanglesLieInTheirCamerasQuadrants)
{
    MeshEnv env;
    buildFlatParts();
    int rect[32];
    ZarnGetLumaRect(rect);
    // Camera behind each rectangle. Neighbouring entries belong to one seam, since a seam is
    // textured from two cameras.
    const int camera[8] = {0, 2, 0, 3, 1, 2, 1, 3};
    for (int r = 0; r < 8; r++) {
        SCOPED_TRACE(r);
        const int *o = rect + r * 4;
        // The mosaic is 2560 x 1440 with one 1280 x 720 picture per camera: bit 0 selects the
        // right half, cameras 2 and 3 the lower half. Camera 3 thus starts at (1280, 720).
        const int x0 = (camera[r] & 1) ? 1280 : 0, y0 = camera[r] >= 2 ? 720 : 0;
        EXPECT_GE(o[0], x0);
        EXPECT_GE(o[1], y0);
        EXPECT_GT(o[2], 0);
        EXPECT_GT(o[3], 0);
        EXPECT_LE(o[0] + o[2], x0 + 1280);
        EXPECT_LE(o[1] + o[3], y0 + 720);
    }
    // The rectangle covers the four seam grid corners of its slot.
    const float *t = env.vp()->flatModel.mesh.texCoords[4];
    // Corners of a grid of 16 rows by 8 points: 0 and 7 end the first row, 120 and 127 the last.
    // The extra pixel on the right allows for rounding.
    for (int c : {0, 7, 120, 127}) {
        EXPECT_GE((int)(t[c * 2] * 2560), rect[0]);
        EXPECT_LE((int)(t[c * 2] * 2560), rect[0] + rect[2] + 1);
    }
}

TEST(NarrowMesh, GridIndicesAndHeights)
{
    MeshEnv env;
    build_3d_modle_narrowL();
    build_3d_modle_narrowR();
    for (int model : {4, 5}) {
        SCOPED_TRACE(model);
        const int part = model == 4 ? 2 : 3;
        const MeshSet &m = bowlModelOf(env.vp(), model).mesh;
        // The grid has 120 rows of 170 points, or 20400 vertices: 61200 position floats, 40800
        // texture floats and 119 * 169 * 6 = 120666 indices.
        ASSERT_EQ(m.vertexCount[part], 61200);
        ASSERT_EQ(m.texCoordCount[part], 40800);
        ASSERT_EQ(m.indexCount[part], 120666);
        const uint16_t first[6] = {1, 0, 170, 170, 171, 1};
        EXPECT_EQ(0, memcmp(m.indices[part], first, sizeof first));
        // Last cell: its first vertex is the second-last of row 118.
        const int P = 118 * 170, N = 119 * 170, j = 169;
        const uint16_t last[6] = {(uint16_t)(P + j), (uint16_t)(P + j - 1), (uint16_t)(N + j - 1),
                                  (uint16_t)(N + j - 1), (uint16_t)(N + j), (uint16_t)(P + j)};
        EXPECT_EQ(0, memcmp(m.indices[part] + 120666 - 6, last, sizeof last));
        const float sx = model == 4 ? -1.0f : 1.0f;
        // Distance from the centre line at which the rows end: 95 - 60 = 35. The 119 steps between
        // 1000 and 35 are therefore 965 / 119 long, mirrored for model 4.
        const double f = 190 * 0.5 - 60.0;
        int moved = 0;
        for (int r = 0; r < 120; r++) {
            const double step = model == 4 ? (1000.0 - f) / 119.0 : (f - 1000.0) / 119.0;
            const float gx = (float)(model == 4 ? step * r - 1000.0 : step * r + 1000.0);
            for (int c = 0; c < 170; c++) {
                const float *v = m.vertices[part] + (r * 170 + c) * 3;
                ASSERT_EQ(v[2], -90.0f);
                ASSERT_FLOAT_EQ(v[1], (float)c * 10.650887f - 850.0f);
                // Moved only outward, and only far ahead of or behind the camera.
                ASSERT_GE(sx * v[0], sx * gx - 1e-3f) << r << " " << c;
                // The unmoved grid position is gx, so a point beyond it by more than the tolerance
                // was shifted by the side-camera rule.
                if (sx * v[0] > sx * gx + 1e-3f) {
                    moved++;
                    ASSERT_GT(std::fabs(v[1]), 200.0f);
                }
                const float *t = m.texCoords[part] + (r * 170 + c) * 2;
                ASSERT_GE(t[1], 0.5f);
                ASSERT_GE(t[0], model == 4 ? 0.0f : 0.5f);
                ASSERT_LE(t[0], model == 4 ? 0.5f : 1.0f);
            }
        }
        // Rows run from 1000 cm out to 35 cm beside the car's centre line.
        EXPECT_FLOAT_EQ(m.vertices[part][(119 * 170 + 80) * 3], sx * 35.0f);
        // Column 80 lies at y of about 2, well inside the 200 limit, so the rule can't have moved
        // it and the plain row position shows.
        EXPECT_FLOAT_EQ(m.vertices[part][80 * 3], sx * 1000.0f);
        EXPECT_GT(moved, 0) << "the side-camera rule should move some far points";
    }
}

int gNarrowProjections = 0;
int gNarrowSideLogs = 0;

// Counts a call and passes it on unchanged, so the mesh comes out as it would without the counter.
void countNarrowProjection(double x, double y, double z, int camera, double *u, double *v)
{
    gNarrowProjections++;
    zarnFisheyeProject(x, y, z, camera, u, v);
}

void countNarrowSideLogs(int, const char *, const char *text)
{
    gNarrowSideLogs += std::string(text).find("------side camera ") == 0;
}

// When a walk finds no usable point, the builder must not repeat it for the other outer points.
// The allowance is one projection per grid point plus a single walk of kSideRuleMaxSteps.
TEST(NarrowMesh, DegenerateSideCamerasCostOneWalkPerBuild)
{
    MeshEnv env;
    // Valid camera matrices, zero poses and distortion: many outer points
    // of the side pictures never come back inside 280..1000.
    for (int cam : {2, 3}) {
        f_intrinsic_matrixArray[cam] = cv::Matx33d(330, 0, 640, 0, 330, 360, 0, 0, 1);
        f_distortion_coeffsArray[cam] = cv::Vec4d(0, 0, 0, 0);
        f_omc[cam] = f_Tc[cam] = cv::Vec3d(0, 0, 0);
    }
    zarnSetPointProjector(countNarrowProjection);
    plat_log_set_hook(countNarrowSideLogs);
    gNarrowSideLogs = 0;
    // The left side is built twice so that a failure remembered beyond one build, or a count
    // carried over, would show in the third round.
    for (void (*narrow)() : {build_3d_modle_narrowL, build_3d_modle_narrowR, build_3d_modle_narrowL}) {
        gNarrowProjections = 0;
        narrow();
        EXPECT_EQ(gNarrowProjections, kNarrowRows * kNarrowColumns + kSideRuleMaxSteps);
    }
    EXPECT_EQ(gNarrowSideLogs, 3);
    // Both hooks outlive the test unless cleared, and later tests would then run through these
    // counters.
    plat_log_set_hook(nullptr);
    zarnSetPointProjector(nullptr);
}

} // namespace
