/*
 * Manages the CPU side of a mesh part: its arrays, the vertices and triangles appended to them,
 * and the texture coordinates found by projecting each vertex into a camera picture. allocPart
 * comes first, because it sets the counts from which MeshWriter takes its capacities.
 * projectPartTexCoords reads finished vertices, so it follows the writing and must run before the
 * arrays are freed.
 */
#include "surround/mesh_common.h"

#include <cmath>
#include <cstdlib>

#include "calib/fisheye_projection.h"

void mosaicTexCoord(double u, double v, int camera, float out[2])
{
    if (!std::isfinite(u))
        u = 0;
    if (!std::isfinite(v))
        v = 0;
    // Odd cameras take the right half, cameras 2 and 3 the lower one. Pixel (640, 360) of camera 3
    // gives 0.25 + 0.5 = 0.75 in both directions.
    double ou = (camera & 1) ? 0.5 : 0.0;
    double ov = camera >= 2 ? 0.5 : 0.0;
    out[0] = (float)(u / kMosaicWidth + ou);
    out[1] = (float)(v / kMosaicHeight + ov);
}

void freePartArrays(MeshSet &m, int part)
{
    free(m.vertices[part]);
    m.vertices[part] = nullptr;
    free(m.indices[part]);
    m.indices[part] = nullptr;
    for (int s = firstSlotOf(part); s < firstSlotOf(part) + slotCountOf(part); s++) {
        free(m.texCoords[s]);
        m.texCoords[s] = nullptr;
    }
}

void freeMeshArrays(MeshSet &m)
{
    for (int p = 0; p < kMeshParts; p++)
        freePartArrays(m, p);
}

bool allocPart(MeshSet &m, int part, int vertices, int triangles)
{
    if (vertices < 0 || vertices > kMaxPartVertices || triangles < 0 || triangles > 4 * kMaxPartVertices)
        return false;
    // Comes after the size check, so a refused request leaves the old arrays in place.
    freePartArrays(m, part);
    // One byte at least, so that an empty part still owns its arrays.
    m.vertices[part] = (float *)malloc((size_t)vertices * 3 * sizeof(float) + 1);
    m.indices[part] = (uint16_t *)malloc((size_t)triangles * 3 * sizeof(uint16_t) + 1);
    for (int s = firstSlotOf(part); s < firstSlotOf(part) + slotCountOf(part); s++)
        m.texCoords[s] = (float *)malloc((size_t)vertices * 2 * sizeof(float) + 1);
    m.vertexCount[part] = vertices * 3;
    m.texCoordCount[part] = vertices * 2;
    m.indexCount[part] = triangles * 3;
    return true;
}

MeshWriter::MeshWriter(MeshSet &m, int part)
    : v(m.vertices[part]), vertexCap(m.vertexCount[part] / 3), idx(m.indices[part]), indexCap(m.indexCount[part])
{
}

int MeshWriter::add(float x, float y, float z)
{
    // The count rises even when the vertex is dropped, so later indices keep their numbering and
    // the count shows how many were asked for.
    int n = vertexCount++;
    if (n >= vertexCap) {
        overflow = true;
        return n;
    }
    v[n * 3] = x;
    v[n * 3 + 1] = y;
    v[n * 3 + 2] = z;
    return n;
}

void MeshWriter::tri(int a, int b, int c)
{
    if (indexCount + 3 > indexCap) {
        overflow = true;
        indexCount += 3;
        return;
    }
    idx[indexCount++] = (uint16_t)a;
    idx[indexCount++] = (uint16_t)b;
    idx[indexCount++] = (uint16_t)c;
}

// Fills the strip between two rings with triangles. With N points in the previous ring, an equal
// ring gives 2(N - 1) triangles and a growing one 2N: from a single apex to a ring of three
// points, only the two outer triangles are made.
void MeshWriter::endRing(RingJoin join)
{
    const int p = prevStart, n = curStart, N = prevCount;
    switch (join) {
    case JOIN_EQUAL:
        for (int k = 0; k + 1 < N; k++) {
            tri(n + k, n + k + 1, p + k);
            tri(p + k, p + k + 1, n + k + 1);
        }
        break;
    case JOIN_GROWING:
        tri(n, n + 1, p);
        for (int k = 0; k + 1 < N; k++) {
            tri(n + k + 1, n + k + 2, p + k);
            tri(p + k, p + k + 1, n + k + 2);
        }
        tri(n + N, n + N + 1, p + N - 1);
        break;
    case JOIN_NONE:
    default:
        break;
    }
    // Done for JOIN_NONE as well, since the first ring is what the second one joins.
    prevStart = curStart;
    prevCount = vertexCount - curStart;
}

void projectPartTexCoords(MeshSet &m, int part, int slot, int camera, MeshProjection proj, float zOffset)
{
    const float *v = m.vertices[part];
    float *t = m.texCoords[slot];
    if (!v || !t)
        return;
    const int n = m.vertexCount[part] / 3;
    for (int i = 0; i < n; i++) {
        double x = v[i * 3], y = v[i * 3 + 1], z = (double)(v[i * 3 + 2] + zOffset);
        double u = 0, vv = 0;
        switch (proj) {
        case PROJ_FULL:
            zarnProjectPoint2(x, y, z, &u, &vv, camera);
            break;
        case PROJ_FULL_MIRROR:
            // Only the projected point is mirrored; the stored vertex keeps its x.
            zarnProjectPoint2(-x, y, z, &u, &vv, camera);
            break;
        case PROJ_INNER:
        default:
            zarnProjectPoint(x, y, z, &u, &vv, camera);
            break;
        }
        mosaicTexCoord(u, vv, camera, t + i * 2);
    }
}
