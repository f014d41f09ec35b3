// Pieces shared by the mesh builders: ownership of a part's CPU arrays, the
// writer that appends rings (or rows) and their triangles, and the mapping of
// a camera pixel into the 2560x1440 camera mosaic.
//
// Texture slots: parts 0..3 use slot = part; seam part p (4..7) uses slot
// 4 + 2(p - 4) for the front or rear camera and the next one for the side camera.
#pragma once

#include <cstdint>

#include "surround/view_param.h"

constexpr int kMosaicWidth = 2560;
constexpr int kMosaicHeight = 1440;
// uint16 indices: every part stays below this many vertices.
constexpr int kMaxPartVertices = 65536;

inline int firstSlotOf(int part) { return part < 4 ? part : 4 + 2 * (part - 4); }
inline int slotCountOf(int part) { return part < 4 ? 1 : 2; }
inline int partOfSlot(int slot) { return slot < 4 ? slot : 4 + (slot - 4) / 2; }

// Texture coordinate of pixel (u, v) of `camera` in the mosaic (camera 0
// top-left, 1 top-right, 2 bottom-left, 3 bottom-right); computed in double,
// stored as float. A pixel that is not a number (degenerate parameters) maps
// to the quadrant's corner.
void mosaicTexCoord(double u, double v, int camera, float out[2]);

// Frees the CPU arrays of `part` (vertices, indices, its texture slots) and
// clears the pointers; the counts stay (drawing uses them after the upload).
void freePartArrays(MeshSet &m, int part);
void freeMeshArrays(MeshSet &m);

// Replaces the part's arrays by new ones for `vertices` vertices and
// `triangles` triangles and sets vertexCount, texCoordCount and indexCount.
// False (nothing changed) for sizes a uint16 index list cannot hold.
bool allocPart(MeshSet &m, int part, int vertices, int triangles);

// How a ring (or row) joins the previous one.
enum RingJoin {
    JOIN_NONE,    // first ring of a part
    JOIN_EQUAL,   // same number of points
    JOIN_GROWING, // two points more
};

// Appends vertices and triangles into a part's preallocated arrays; writes
// past the allocation are dropped and remembered in `overflow`.
struct MeshWriter {
    float *v = nullptr;
    int vertexCap = 0;
    int vertexCount = 0;
    uint16_t *idx = nullptr;
    int indexCap = 0;
    int indexCount = 0;
    bool overflow = false;
    int prevStart = 0;
    int prevCount = 0;
    int curStart = 0;

    MeshWriter(MeshSet &m, int part);
    int add(float x, float y, float z);
    void tri(int a, int b, int c);
    // Marks the start of the next ring; its points follow with add().
    void beginRing() { curStart = vertexCount; }
    // Joins the ring begun last to the previous one and makes it the previous.
    void endRing(RingJoin join);
    float zOf(int vertex) const { return v[vertex * 3 + 2]; }
};

// Which projection a part's texture coordinates use.
enum MeshProjection {
    PROJ_INNER,       // zarnProjectPoint
    PROJ_FULL,        // zarnProjectPoint2
    PROJ_FULL_MIRROR, // zarnProjectPoint2 at (-x, y, z)
};

// Projects every vertex of `part` as (x, y, z + zOffset) with `camera` into
// texture slot `slot` (allocated by allocPart).
void projectPartTexCoords(MeshSet &m, int part, int slot, int camera, MeshProjection proj, float zOffset);
