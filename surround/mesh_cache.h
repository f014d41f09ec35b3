// Mesh cache files and the meshes' GL buffers.
//
// Every model is kept in a cache file under filesPath so that a start reads
// it instead of projecting every vertex again. Native byte order
// (little-endian), no header:
//   eight-part files (data2d.bin flat model, data.bin bowl model 1):
//     int32 vertexCount[8], texCoordCount[8], indexCount[8],
//     data.bin only: int32 partialIndexCount[8];
//     float vertices of parts 0..7; float texture slots 0..11 (slot s holds
//     texCoordCount of its part); uint16 indices of parts 0..7
//   one-part files (dataF.bin model 2 part 0, dataB.bin model 3 part 1,
//   dataL.bin model 4 part 2, dataR.bin model 5 part 3):
//     int32 vertexCount, texCoordCount, indexCount; vertices; texture slot
//     of the part; indices
// A file is used only when its counts agree with each other and with the
// file's size and its values are sane; anything else is rebuilt. Files are
// written to a temporary name and renamed into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "surround/view_param.h"

enum MeshCacheLayout {
    CACHE_FLAT_EIGHT, // eight parts, no partial counts
    CACHE_BOWL_EIGHT, // eight parts with partial counts
    CACHE_ONE_PART,
};

// One cache file: its name under filesPath, the model it holds (0 the flat
// model, 1..5 a bowl model), its layout and, for one-part files, the part.
struct MeshCache {
    const char *name;
    int model;
    MeshCacheLayout layout;
    int part;
};

constexpr int kMeshCacheCount = 6;
// In the order build handles them: data2d.bin, data.bin, dataF.bin,
// dataB.bin, dataL.bin, dataR.bin.
extern const MeshCache kMeshCaches[kMeshCacheCount];

// Longest cache path (with its terminating zero).
constexpr size_t kMeshCachePathMax = 256;

// Reads every cache that is present and usable; builds (and writes) every
// other one. Sets flatCacheStale / narrowCacheStale when a cache was made for
// another car or another narrow grid.
void build();

// The eight parts of the flat model, and of the orbit bowl (model 1), built in memory.
void buildFlatParts();
void buildOrbitParts();

// Creates the GL buffers of every model (once; names already made are kept)
// and uploads every CPU array, freeing each after its upload. GL thread only.
void GenVbo();
// Uploads every CPU array still held into the existing buffers and frees it.
void updateVbo();

// filesPath + the cache's name; false when it does not fit.
bool meshCachePath(const MeshCache &cache, char out[kMeshCachePathMax]);
// Deletes one cache (by file name, e.g. "/common/data.bin") or all six.
void removeMeshCache(const char *name);
void removeMeshCaches();
// Removes what cache writes cut off before their rename left.
void removeMeshCacheLeftovers();

// The model's part arrays.
MeshSet &meshSetOf(ViewParam *vp, int model);

// File image of a model as the cache holds it; empty when an array is missing.
std::vector<uint8_t> encodeMeshCache(const MeshSet &m, const MeshCache &cache);
// Checks a file image whole and, only when it is sound, replaces the model's
// arrays and counts by its contents.
bool decodeMeshCache(const uint8_t *data, size_t size, const MeshCache &cache, MeshSet &m);
