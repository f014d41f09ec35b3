/*
 * Runs the eight mesh builders and checks the arrays they leave behind: counts, index order,
 * shape, texture coordinates and refused input. Each test first creates a MeshEnv, since the
 * builders take only a model number and put their result into the models reached through env.vp().
 * Parts are numbered front, rear, left, right and then the four seams, and the tables and helpers
 * here share that numbering. The shape tests turn the ring sizes from ringSizes into vertex
 * offsets, so a changed vertex order in a builder has to be repeated there.
 */
#include "calib/fisheye_projection.h"
#include "mesh_fixture.h"
#include "surround/bowl_mesh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace meshtest;

namespace {

// Compared bytewise with three consecutive mesh floats, so it must stay exactly three floats
// without padding.
struct Vec3 {
    float x, y, z;
};

// k counts vertices while vertexCount counts floats, so valid values end below vertexCount / 3;
// nothing is checked here.
Vec3 vertexOf(const MeshSet &m, int part, int k)
{
    const float *v = m.vertices[part] + k * 3;
    return {v[0], v[1], v[2]};
}

// Ring sizes of a part in vertex order (ring 0 is the apex or the seam corner).
std::vector<int> ringSizes(const BowlModel &bm, int part)
{
    std::vector<int> r;
    if (part >= 4) {
        // The leading 1 is the corner ring, which holds seamPoints copies of one point so that all
        // seam rings have equal size.
        int n = 1 + bm.seamBandRings + bm.seamFanRings + bm.seamFilletRings + bm.seamDomeRings;
        r.assign(n, bm.seamPoints);
        return r;
    }
    const bool end = part < 2;
    const int a = end ? bm.endCapRings : bm.sideCapRings, f = end ? bm.endFanRings : bm.sideFanRings;
    const int b = end ? bm.endBandRings : 0;
    const int l = end ? bm.endFilletRings : bm.sideFilletRings, d = end ? bm.endDomeRings : bm.sideDomeRings;
    r.push_back(1);
    // Cap and fan rings gain two points each, while band, fillet and dome rings keep the last
    // size. A side part with 36 cap and fan rings has 37 * 37 = 1369 vertices up to there and 73
    // in each further ring; 18 more rings give the 2683 of the count table.
    for (int i = 1; i <= a; i++)
        r.push_back(2 * i + 1);
    for (int i = 0; i < b; i++)
        r.push_back(2 * a + 1);
    for (int i = 1; i <= f; i++)
        r.push_back(2 * a + 1 + 2 * i);
    for (int i = 0; i < l + d; i++)
        r.push_back(2 * (a + f) + 1);
    return r;
}

using Builder = void (*)(int);
// The index is the part number, so the order of the entries must not change.
const Builder kBuilders[8] = {build_3d_modle_top,      build_3d_modle_bottom,    build_3d_modle_left,
                              build_3d_modle_right,    build_3d_modle_top_left,  build_3d_modle_top_right,
                              build_3d_modle_bottom_left, build_3d_modle_bottom_right};
// The camera whose view the dome of a part is lowered to; -1 stands for the front part, whose dome
// stays as built.
const int kLowerCamera[8] = {-1, 1, 2, 3, 2, 3, 2, 3};

void buildOrbit()
{
    for (int p = 0; p < 8; p++)
        kBuilders[p](1);
}

// Whole vertices and triangles; the mesh counts floats and indices, hence the factors 3 and 2 in
// the test. A partial of -1 demands 0, and -2 leaves the value to the separate check of the side
// parts. A seam has 39 rings of 8 points: 312 vertices and 2 * 38 * 7 = 532 triangles.
struct CountCase {
    int model, part, vertices, triangles, partial; // partial -1: not set
};

// The worked numbers of the default parameters.
const CountCase kCounts[] = {
    {1, 0, 1193, 2258, 6318}, {1, 1, 1193, 2258, 6318}, {1, 2, 2683, 5184, -2}, {1, 3, 2683, 5184, -2},
    {1, 4, 312, 532, 1512},   {1, 5, 312, 532, 1512},   {1, 6, 312, 532, 1512}, {1, 7, 312, 532, 1512},
    {2, 0, 4428, 8620, -1},   {3, 1, 4428, 8620, -1},
};

TEST(BowlMesh, CountsFollowTheRingCounts)
{
    MeshEnv env;
    for (const CountCase &c : kCounts) {
        kBuilders[c.part](c.model);
        const MeshSet &m = bowlModelOf(env.vp(), c.model).mesh;
        SCOPED_TRACE(testing::Message() << "model " << c.model << " part " << c.part);
        EXPECT_EQ(m.vertexCount[c.part], 3 * c.vertices);
        EXPECT_EQ(m.texCoordCount[c.part], 2 * c.vertices);
        EXPECT_EQ(m.indexCount[c.part], 3 * c.triangles);
        if (c.partial > 0) {
            EXPECT_EQ(m.partialIndexCount[c.part], c.partial);
        }
        if (c.partial == -1) {
            EXPECT_EQ(m.partialIndexCount[c.part], 0);
        }
        for (int i = 0; i < m.indexCount[c.part]; i++)
            ASSERT_LT(m.indices[c.part][i], c.vertices) << i;
        // The last triangle is a real one: every index slot was written.
        const uint16_t *t = m.indices[c.part] + m.indexCount[c.part] - 3;
        // Three equal indices would be a slot that was left unfilled, which the range check above
        // cannot notice when they are 0.
        EXPECT_TRUE(t[0] != t[1] || t[1] != t[2]);
    }
    // Side parts: 3 (2(a+f)^2 + 4(a+f)(l+p)) with a+f = 36, l = 6, p = 10.
    EXPECT_EQ(bowlModelOf(env.vp(), 1).mesh.partialIndexCount[2], 3 * (2 * 36 * 36 + 4 * 36 * 16));
    EXPECT_EQ(bowlModelOf(env.vp(), 1).mesh.partialIndexCount[3], 3 * (2 * 36 * 36 + 4 * 36 * 16));
}

TEST(BowlMesh, FrontCapStartsAtTheApex)
{
    MeshEnv env;
    build_3d_modle_top(1);
    const MeshSet &m = bowlModelOf(env.vp(), 1).mesh;
    const BowlModel &bm = bowlModelOf(env.vp(), 1);
    Vec3 apex = vertexOf(m, 0, 0);
    EXPECT_FLOAT_EQ(apex.x, 0);
    EXPECT_FLOAT_EQ(apex.y, bm.meshCarLength / 2.0f);
    EXPECT_FLOAT_EQ(apex.z, -90);
    // Ring 1 holds vertices 1 to 3, so the first two triangles fan around the apex, vertex 0.
    const uint16_t first[6] = {1, 2, 0, 2, 3, 0};
    EXPECT_EQ(0, memcmp(m.indices[0], first, sizeof first));
    // The first cap ring runs counter-clockwise from the right to the left.
    EXPECT_GT(vertexOf(m, 0, 1).x, 0);
    EXPECT_LT(vertexOf(m, 0, 3).x, 0);
}

TEST(BowlMesh, SeamStartsAtItsCornerWithFlatTriangles)
{
    MeshEnv env;
    build_3d_modle_top_right(1);
    const BowlModel &bm = bowlModelOf(env.vp(), 1);
    const MeshSet &m = bm.mesh;
    const int s = bm.seamPoints;
    for (int k = 0; k < s; k++) {
        Vec3 v = vertexOf(m, 5, k);
        EXPECT_FLOAT_EQ(v.x, bm.meshCarWidth / 2.0f);
        EXPECT_FLOAT_EQ(v.y, bm.meshCarLength / 2.0f);
    }
    // First transition: pairs (n[k], n[k+1], p[k]) and (p[k], p[k+1], n[k+1]);
    // the second of each pair has two corner copies, so no area.
    for (int k = 0; k < s - 1; k++) {
        // Triangle 2k+1 is the second of pair k, so for k = 0 its indices start at position 3.
        const uint16_t *t = m.indices[5] + (2 * k + 1) * 3;
        EXPECT_LT(t[0], s);
        EXPECT_LT(t[1], s);
        EXPECT_GE(t[2], s);
    }
}

TEST(BowlMesh, FilletEndsAtTheBowlRadiusAndTheDomeRisesAboveIt)
{
    MeshEnv env;
    buildOrbit();
    const BowlModel &bm = bowlModelOf(env.vp(), 1);
    for (int part = 0; part < 8; part++) {
        SCOPED_TRACE(part);
        std::vector<int> rings = ringSizes(bm, part);
        const int dome = part < 2 ? bm.endDomeRings : part < 4 ? bm.sideDomeRings : bm.seamDomeRings;
        int start = 0;
        // Stops before the last dome + 1 rings, so start is the first vertex of the last fillet
        // ring. With 55 rings, 12 of them dome, 42 are summed: 1369 + 5 * 73 = 1734, and 1734 + 13
        // * 73 = 2683. Adding to i avoids an unsigned underflow.
        for (size_t i = 0; i + dome + 1 < rings.size(); i++)
            start += rings[i];
        const int n = rings.back();
        ASSERT_EQ(start + n * (dome + 1), bm.mesh.vertexCount[part] / 3);
        for (int j = 0; j < n; j++) {
            Vec3 v = vertexOf(bm.mesh, part, start + j);
            EXPECT_EQ(v.z, 0.0f);
            EXPECT_NEAR(std::hypot(v.x, v.y), 700.0, 1e-2);
            EXPECT_GE(vertexOf(bm.mesh, part, start + n + j).z, 0.0f);
        }
    }
}

// Within float precision: left ring j mirrors right ring N-1-j.
void expectMirrored(const BowlModel &bm, int left, int right)
{
    std::vector<int> rings = ringSizes(bm, right);
    ASSERT_EQ(bm.mesh.vertexCount[left], bm.mesh.vertexCount[right]);
    int start = 0;
    for (int n : rings) {
        for (int j = 0; j < n; j++) {
            // The halves run in opposite directions within a ring: with n = 3, left vertex 0
            // belongs to right vertex 2.
            Vec3 l = vertexOf(bm.mesh, left, start + j), r = vertexOf(bm.mesh, right, start + n - 1 - j);
            ASSERT_NEAR(l.x, -r.x, 0.05) << start + j;
            ASSERT_NEAR(l.y, r.y, 0.05) << start + j;
            ASSERT_NEAR(l.z, r.z, 0.05) << start + j;
        }
        start += n;
    }
}

TEST(BowlMesh, LeftHalvesMirrorTheRightHalves)
{
    MeshEnv env;
    // Unlowered: pure geometry; lowered: the side cameras see mirror images.
    for (int lower : {0, 1}) {
        SCOPED_TRACE(lower);
        // Has to be set before the build, because it takes effect while the vertices are made.
        bowlModelOf(env.vp(), 1).lowerDomeToView = lower;
        buildOrbit();
        const BowlModel &bm = bowlModelOf(env.vp(), 1);
        expectMirrored(bm, 2, 3);
        expectMirrored(bm, 4, 5);
        expectMirrored(bm, 6, 7);
    }
}

TEST(BowlMesh, DomeLoweringKeepsSeenVerticesAndNeverDropsBelowThePreviousRing)
{
    MeshEnv env;
    BowlModel &bm = bowlModelOf(env.vp(), 1);
    bm.lowerDomeToView = 0;
    buildOrbit();
    std::vector<std::vector<float>> plain(8);
    // Copied, because the second build replaces the arrays this would otherwise point into.
    for (int p = 0; p < 8; p++)
        plain[p].assign(bm.mesh.vertices[p], bm.mesh.vertices[p] + bm.mesh.vertexCount[p]);
    bm.lowerDomeToView = 1;
    buildOrbit();
    int lowered = 0;
    for (int part = 0; part < 8; part++) {
        SCOPED_TRACE(part);
        std::vector<int> rings = ringSizes(bm, part);
        const int dome = part < 2 ? bm.endDomeRings : part < 4 ? bm.sideDomeRings : bm.seamDomeRings;
        const int n = rings.back();
        const int V = bm.mesh.vertexCount[part] / 3;
        // Starts at the first dome vertex. All rings from the last fillet ring on have n points,
        // so k - n is the vertex directly below, even for the first dome ring.
        for (int k = V - n * dome; k < V; k++) {
            Vec3 now = vertexOf(bm.mesh, part, k);
            const float *was = &plain[part][k * 3];
            if (kLowerCamera[part] < 0) {
                EXPECT_EQ(0, memcmp(was, &now, sizeof now)) << "front dome moved at " << k;
                continue;
            }
            double u, v;
            // Adding 90 moves the floor of the mesh from z = -90 to 0 for the projection. A result
            // of 0 means the camera sees the point, which must then keep its exact bytes.
            if (zarnProjectPoint(was[0], was[1], was[2] + 90.0, &u, &v, kLowerCamera[part]) == 0) {
                EXPECT_EQ(0, memcmp(was, &now, sizeof now)) << "seen vertex moved at " << k;
            } else if (now.z != was[2]) {
                lowered++;
            }
            EXPECT_GE(now.z, vertexOf(bm.mesh, part, k - n).z) << k;
            EXPECT_LE(now.z, was[2]);
            // A lowered vertex stays on the sphere of radius 700, so it moves outwards as it
            // sinks: at z = 350 the distance from the axis is about 606.2.
            EXPECT_NEAR(std::hypot(now.x, now.y), std::sqrt(700.0 * 700.0 - (double)now.z * now.z), 1e-2);
        }
    }
    EXPECT_GT(lowered, 0) << "the cameras should miss part of the dome";
}

TEST(BowlMesh, TextureCoordinatesLieInTheSlotCamerasQuadrant)
{
    MeshEnv env;
    buildOrbit();
    const MeshSet &m = bowlModelOf(env.vp(), 1).mesh;
    // The first four slots are the parts seen by one camera; each seam has two slots, one for each
    // neighbouring camera.
    const int slotCamera[12] = {0, 1, 2, 3, 0, 2, 0, 3, 1, 2, 1, 3};
    for (int s = 0; s < 12; s++) {
        // The cameras share a 2 by 2 picture: bit 0 selects the right half and 2 or 3 the lower
        // half, so camera 3 starts at (0.5, 0.5).
        const float ou = (slotCamera[s] & 1) ? 0.5f : 0.0f, ov = slotCamera[s] >= 2 ? 0.5f : 0.0f;
        const int n = m.texCoordCount[partOfSlot(s)] / 2;
        int inside = 0;
        for (int k = 0; k < n; k++) {
            const float u = m.texCoords[s][k * 2], v = m.texCoords[s][k * 2 + 1];
            ASSERT_GE(u, ou) << s;
            ASSERT_LE(u, ou + 0.5f) << s;
            ASSERT_GE(v, ov + 3.0f / 1440 - 1e-6f) << s;
            ASSERT_LE(v, ov + 717.0f / 1440 + 1e-6f) << s;
            // Counts coordinates off the quadrant's left and right edges; without it a part
            // clamped entirely to an edge would pass the range checks.
            inside += u > ou && u < ou + 1279.0f / 2560;
        }
        EXPECT_GT(inside, 0) << s;
    }
}

TEST(BowlMesh, RearBowlSamplesTheRearCameraMirrored)
{
    MeshEnv env;
    build_3d_modle_bottom(3);
    build_3d_modle_top(2);
    const MeshSet &rear = bowlModelOf(env.vp(), 3).mesh;
    const MeshSet &front = bowlModelOf(env.vp(), 2).mesh;
    for (int k = 0; k < rear.vertexCount[1] / 3; k += 37) {
        Vec3 v = vertexOf(rear, 1, k);
        double u, vv;
        // x is negated for the mirrored rear view. Camera 1 lies in the upper right quadrant, so u
        // gets 0.5 and v no offset.
        zarnProjectPoint2(-v.x, v.y, v.z + 85.0, &u, &vv, 1);
        EXPECT_FLOAT_EQ(rear.texCoords[1][k * 2], (float)(u / 2560 + 0.5)) << k;
        EXPECT_FLOAT_EQ(rear.texCoords[1][k * 2 + 1], (float)(vv / 1440)) << k;
        // k runs over the rear part's vertices; this works for the front because both parts have
        // 4428.
        Vec3 f = vertexOf(front, 0, k);
        zarnProjectPoint2(f.x, f.y, f.z + 57.0, &u, &vv, 0);
        EXPECT_FLOAT_EQ(front.texCoords[0][k * 2], (float)(u / 2560)) << k;
    }
    // Models 2 and 3 are never lowered and have no partial range.
    EXPECT_EQ(rear.partialIndexCount[1], 0);
}

TEST(BowlMesh, BuildersRefuseModelsTheyDoNotTake)
{
    MeshEnv env;
    const struct {
        int part, model;
    } refused[] = {{0, 4}, {0, 5}, {1, 0}, {2, 3}, {2, 5}, {3, 3}, {3, 4}, {4, 3}, {5, 4}, {6, 5}, {7, 0}, {7, 6}};
    for (auto r : refused) {
        kBuilders[r.part](r.model);
        // Models 0 and 6 have no mesh to look at; for them the test is only that the builder
        // returns.
        if (r.model >= 1 && r.model <= 5) {
            const MeshSet &m = bowlModelOf(env.vp(), r.model).mesh;
            EXPECT_EQ(m.vertices[r.part], nullptr) << r.part << " " << r.model;
            EXPECT_EQ(m.vertexCount[r.part], 0);
        }
    }
    EXPECT_EQ(findZ(3), -1);
    EXPECT_EQ(findZ(0), -1);
}

TEST(BowlMesh, FindZIsTheFirstHeightACameraMisses)
{
    MeshEnv env;
    for (int model : {1, 2}) {
        int z = findZ(model);
        EXPECT_GE(z, 0);
        EXPECT_LE(z, 350);
    }
    // A right camera with a pinhole-narrow view misses the wall at once.
    f_intrinsic_matrixArray[3] = cv::Matx33d(1e5, 0, 640, 0, 1e5, 360, 0, 0, 1);
    // With a focal length of 1e5 the half width of 640 pixels covers only about 0.37 degrees, so
    // the first height above the floor is already missed.
    EXPECT_EQ(findZ(1), 1);
}

TEST(BowlMesh, EveryPartStaysWithinUint16Indices)
{
    MeshEnv env;
    BowlModel &bm = bowlModelOf(env.vp(), 1);
    bm.endFanRings = 300; // 300 * 314 fan vertices alone pass 65536
    build_3d_modle_top(1);
    // A refused part must look unbuilt, with neither an array nor a count left behind.
    EXPECT_EQ(bm.mesh.vertices[0], nullptr);
    EXPECT_EQ(bm.mesh.vertexCount[0], 0);
}

} // namespace
