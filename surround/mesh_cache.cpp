/*
 * Provides the flat and bowl meshes at start, from cache files where possible and from the
 * builders otherwise. build() walks the kMeshCaches table: a file that reads and decodes fills the
 * model's mesh set directly, while a missing or unusable one leads to building, encoding and
 * writing a new file. A decoded cache that does not suit the car or grid is still used, but raises
 * a stale flag in the ViewParam. The remaining functions form cache paths and delete caches or the
 * temporary files of interrupted writes.
 */
#include "surround/mesh_cache.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "surround/bowl_mesh.h"
#include "surround/flat_mesh.h"
#include "surround/gl_matrix.h"
#include "surround/mesh_common.h"
#include "surround/narrow_mesh.h"
#include "surround/stored_file.h"
#include "surround/zarn_log.h"

const MeshCache kMeshCaches[kMeshCacheCount] = {
    {"/common/data2d.bin", 0, CACHE_FLAT_EIGHT, 0}, {"/common/data.bin", 1, CACHE_BOWL_EIGHT, 0},
    {"/common/dataF.bin", 2, CACHE_ONE_PART, 0},    {"/common/dataB.bin", 3, CACHE_ONE_PART, 1},
    {"/common/dataL.bin", 4, CACHE_ONE_PART, 2},    {"/common/dataR.bin", 5, CACHE_ONE_PART, 3},
};

namespace {

// No sound cache comes near this; a bigger file is not read.
constexpr long kMaxCacheFileSize = 64L * 1024 * 1024;
// dataL.bin of the current narrow grid holds this many vertex floats.
constexpr int kNarrowVertexFloatsNow = kNarrowVertexFloats;
// The flat cache fits the car when the car is wider than the cached part 3's
// first x doubled plus this much (cm).
constexpr double kFlatWidthSlack = 4.0;

// The builders get no destination, so they must fill the mesh set that meshSetOf gives for the
// same model, as buildAndWrite encodes that one next. A new table row with a new model needs a
// case here, or an unbuilt mesh would be encoded.
void runBuilders(const MeshCache &c)
{
    switch (c.model) {
    case 0:
        buildFlatParts();
        break;
    case 1:
        buildOrbitParts();
        break;
    case 2:
        build_3d_modle_top(2);
        break;
    case 3:
        build_3d_modle_bottom(3);
        break;
    case 4:
        build_3d_modle_narrowL();
        break;
    case 5:
        build_3d_modle_narrowR();
        break;
    default:
        break;
    }
}

void logBuildTime(const MeshCache &c, int ms)
{
    switch (c.model) {
    case 0:
        ZLOGI("build time 2d:%d\n", ms);
        break;
    case 4:
        ZLOGI("3d left build time:%d\n", ms);
        break;
    case 5:
        ZLOGI("3d right build time:%d\n", ms);
        break;
    default:
        ZLOGI("build time:%d\n", ms);
        break;
    }
}

void logWriteTime(const MeshCache &c, int ms)
{
    if (c.model == 0)
        ZLOGI("write time 2d:%d\n", ms);
    else
        ZLOGI("write time:%d\n", ms);
}

void logReadTime(const MeshCache &c, int ms)
{
    if (c.model == 0)
        ZLOGI("read time 2d:%d\n", ms);
    else
        ZLOGI("read time:%d\n", ms);
}

bool readWhole(const char *path, std::vector<uint8_t> &out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    bool ok = fseek(f, 0, SEEK_END) == 0;
    long size = ok ? ftell(f) : -1;
    // The size is checked before the resize, so a failed ftell (-1) or a huge file never reaches
    // the allocation. An empty file counts as read and is left for decodeMeshCache to judge.
    ok = ok && size >= 0 && size <= kMaxCacheFileSize && fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out.resize((size_t)size);
        ok = size == 0 || fread(out.data(), 1, (size_t)size, f) == (size_t)size;
    }
    fclose(f);
    return ok;
}

// Written beside the cache and renamed over it, so that a reader (or a
// crash) never meets a half-written cache.
bool writeAtomically(const char *path, const std::vector<uint8_t> &bytes)
{
    // An empty encoding must not replace an existing cache.
    if (bytes.empty())
        return false;
    const std::string tmp = rewriteTempPath(path);
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The order matters: fflush hands stdio's buffer to the kernel, fsync puts it on disk, and
    // only then may the rename make it visible. fflush and fclose stand first in their expressions
    // so that they run even after an earlier failure; otherwise the file would stay open.
    ok = fflush(f) == 0 && ok;
    ok = ok && fsync(fileno(f)) == 0;
    ok = fclose(f) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

// The two signs of a cache made for something else: a flat model for a
// wider car, a narrow grid of another size.
void checkStale(ViewParam *vp, const MeshCache &c)
{
    if (c.model == 0) {
        const MeshSet &m = vp->flatModel.mesh;
        const double cachedX = m.vertices[3] ? (double)m.vertices[3][0] : 0.0;
        // With a cached x of 90 the limit is 184, so a width of 185 fits and 184 is stale. The
        // negated comparison also marks a NaN coordinate as stale.
        if (!((double)(float)vp->vehicleWidth > 2.0 * cachedX + kFlatWidthSlack)) {
            ZLOGI("------need rebuild1!");
            vp->flatCacheStale = 1;
        }
    } else if (c.model == 4) {
        if (bowlModelOf(vp, 4).mesh.vertexCount[2] != kNarrowVertexFloatsNow) {
            ZLOGI("------need rebuild!");
            vp->narrowCacheStale = 1;
        }
    }
}

// True means the mesh set is filled, even when checkStale has raised a flag; the flags do not
// cause a rebuild here. False sends build() on to the builders.
bool readCache(ViewParam *vp, const MeshCache &c, const char *path)
{
    const int64_t t0 = GetTickCount();
    std::vector<uint8_t> bytes;
    if (!readWhole(path, bytes) || !decodeMeshCache(bytes.data(), bytes.size(), c, meshSetOf(vp, c.model))) {
        ZLOGI("------mesh cache %s unusable, building it", path);
        return false;
    }
    checkStale(vp, c);
    logReadTime(c, (int)(GetTickCount() - t0));
    return true;
}

void buildAndWrite(ViewParam *vp, const MeshCache &c, const char *path)
{
    const int64_t t0 = GetTickCount();
    runBuilders(c);
    logBuildTime(c, (int)(GetTickCount() - t0));
    // Without a usable path the mesh exists in memory only.
    if (!path)
        return;
    const int64_t t1 = GetTickCount();
    // A cache that cannot be written is built again at the next start.
    if (!writeAtomically(path, encodeMeshCache(meshSetOf(vp, c.model), c)))
        ZLOGI("------mesh cache %s not written", path);
    logWriteTime(c, (int)(GetTickCount() - t1));
}

} // namespace

// The four sides come before the four corners. Keep this order unless the builders are known not
// to use each other's results.
void buildFlatParts()
{
    build_2d_modle_top();
    build_2d_modle_bottom();
    build_2d_modle_right();
    build_2d_modle_left();
    build_2d_modle_top_right();
    build_2d_modle_top_left();
    build_2d_modle_bottom_right();
    build_2d_modle_bottom_left();
}

// Each corner follows both sides it joins, for example top right after top and right.
void buildOrbitParts()
{
    build_3d_modle_top(1);
    build_3d_modle_right(1);
    build_3d_modle_top_right(1);
    build_3d_modle_left(1);
    build_3d_modle_top_left(1);
    build_3d_modle_bottom(1);
    build_3d_modle_bottom_right(1);
    build_3d_modle_bottom_left(1);
}

// The reference points into *vp and lives no longer than it does. Model 0 is the flat model; other
// numbers go to bowlModelOf.
MeshSet &meshSetOf(ViewParam *vp, int model)
{
    return model == 0 ? vp->flatModel.mesh : bowlModelOf(vp, model).mesh;
}

// On false, out may be unset or cut short and must not be used.
bool meshCachePath(const MeshCache &cache, char out[kMeshCachePathMax])
{
    if (!pViewParam)
        return false;
    int n = snprintf(out, kMeshCachePathMax, "%s%s", pViewParam->filesPath, cache.name);
    // snprintf returns the length it wanted without the terminator, so a result equal to the
    // buffer size already means a truncated path.
    return n > 0 && (size_t)n < kMeshCachePathMax;
}

// The name must match a table entry in full, including "/common/"; other names delete nothing. A
// file that does not exist is no error.
void removeMeshCache(const char *name)
{
    for (const MeshCache &c : kMeshCaches) {
        if (std::string(c.name) != name)
            continue;
        char path[kMeshCachePathMax];
        if (meshCachePath(c, path))
            remove(path);
    }
}

void removeMeshCaches()
{
    for (const MeshCache &c : kMeshCaches)
        removeMeshCache(c.name);
}

// Clears temporary files left when the process ended between opening one and renaming it.
void removeMeshCacheLeftovers()
{
    for (const MeshCache &c : kMeshCaches) {
        char path[kMeshCachePathMax];
        if (meshCachePath(c, path))
            removeRewriteLeftover(path);
    }
}

// Reads or builds one table row after another; one unusable file costs only its own rebuild.
void build()
{
    ViewParam *vp = pViewParam;
    if (!vp)
        return;
    for (const MeshCache &c : kMeshCaches) {
        char path[kMeshCachePathMax];
        const bool named = meshCachePath(c, path);
        // Testing for existence first keeps a plain first start from logging the cache as
        // unusable.
        if (named && access(path, F_OK) == 0 && readCache(vp, c, path))
            continue;
        buildAndWrite(vp, c, named ? path : nullptr);
    }
}
