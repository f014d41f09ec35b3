// The file image of a mesh cache: encoding and the checked decoding.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "surround/mesh_cache.h"
#include "surround/mesh_common.h"

namespace {

// Equals what allocPart accepts, 4 * 65536 triangles of three indices or 786432, so that counts
// passing here are not refused there.
constexpr int kMaxIndexCount = 4 * kMaxPartVertices * 3;

// The run of parts that a file holds. A local index k counts from 0 within the file and stands for
// part first + k of the MeshSet; for the file of part 2, k = 0 means part 2.
struct FileParts {
    int first, count; // parts first .. first + count - 1
    bool partial;
};

FileParts partsOf(const MeshCache &c)
{
    if (c.layout == CACHE_ONE_PART)
        return {c.part, 1, false};
    return {0, kMeshParts, c.layout == CACHE_BOWL_EIGHT};
}

// Texture slots stored, in file order.
int slotsOf(const FileParts &fp, int *slots)
{
    // One-part files hold only parts 0..3, whose single texture slot has the part's own number.
    if (fp.count == 1) {
        slots[0] = fp.first;
        return 1;
    }
    for (int s = 0; s < kMeshTexSets; s++)
        slots[s] = s;
    return kMeshTexSets;
}

void put(std::vector<uint8_t> &out, const void *p, size_t n)
{
    const uint8_t *b = (const uint8_t *)p;
    out.insert(out.end(), b, b + n);
}

// Counts as read from the file, indexed by the local k and not by the part number. They stay apart
// from the MeshSet until the whole image has passed.
struct Counts {
    int32_t vertex[kMeshParts], tex[kMeshParts], index[kMeshParts], partial[kMeshParts];
};

// Cursor over the file image. pos_ never passes n_, so n_ - pos_ cannot wrap, and a read that does
// not fit leaves the position where it was.
class Reader {
public:
    Reader(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    bool i32(int32_t *v)
    {
        if (pos_ > n_ || n_ - pos_ < 4)
            return false;
        memcpy(v, d_ + pos_, 4);
        pos_ += 4;
        return true;
    }
    // Hands out a pointer into the image itself, so it is usable only while the caller's buffer
    // lives. Values are fetched through memcpy because the bytes need not be aligned.
    const uint8_t *take(size_t n)
    {
        if (pos_ > n_ || n_ - pos_ < n)
            return nullptr;
        const uint8_t *p = d_ + pos_;
        pos_ += n;
        return p;
    }
    size_t left() const { return n_ - pos_; }

private:
    const uint8_t *d_;
    size_t n_;
    size_t pos_ = 0;
};

// Checks the counts before any size is computed from them. They count floats and indices, not
// vertices and triangles: a part of 4 vertices and 2 triangles has v = 12, t = 8 and i = 6.
bool countsSound(const Counts &c, const FileParts &fp)
{
    for (int k = 0; k < fp.count; k++) {
        const int32_t v = c.vertex[k], t = c.tex[k], i = c.index[k];
        if (v <= 0 || v % 3 != 0 || v / 3 > kMaxPartVertices)
            return false;
        if (t != v / 3 * 2)
            return false;
        if (i <= 0 || i % 3 != 0 || i > kMaxIndexCount)
            return false;
        // The partial count is a prefix of the index list: it may be zero, must end on a whole
        // triangle and cannot exceed the full count.
        if (fp.partial && (c.partial[k] < 0 || c.partial[k] > i || c.partial[k] % 3 != 0))
            return false;
    }
    return true;
}

bool floatsFinite(const uint8_t *p, int n)
{
    for (int i = 0; i < n; i++) {
        float f;
        memcpy(&f, p + (size_t)i * 4, 4);
        if (!std::isfinite(f))
            return false;
    }
    return true;
}

bool texInRange(const uint8_t *p, int n)
{
    for (int i = 0; i < n; i++) {
        float f;
        memcpy(&f, p + (size_t)i * 4, 4);
        // Written as a negated range test so that a NaN, for which both comparisons are false, is
        // rejected too.
        if (!(f >= 0.0f && f <= 1.0f))
            return false;
    }
    return true;
}

// The limit is the part's own vertex count, since indices are local to their part.
bool indicesInRange(const uint8_t *p, int n, int vertices)
{
    for (int i = 0; i < n; i++) {
        uint16_t x;
        memcpy(&x, p + (size_t)i * 2, 2);
        if (x >= vertices)
            return false;
    }
    return true;
}

} // namespace

// Needs the CPU arrays, so it has to run before the upload to GL, which frees them. The writing
// order here must stay the same as the reading order in decodeMeshCache.
std::vector<uint8_t> encodeMeshCache(const MeshSet &m, const MeshCache &cache)
{
    const FileParts fp = partsOf(cache);
    int slots[kMeshTexSets];
    const int nSlots = slotsOf(fp, slots);
    for (int k = 0; k < fp.count; k++)
        if (!m.vertices[fp.first + k] || !m.indices[fp.first + k])
            return {};
    for (int k = 0; k < nSlots; k++)
        if (!m.texCoords[slots[k]])
            return {};
    std::vector<uint8_t> out;
    put(out, m.vertexCount + fp.first, 4 * (size_t)fp.count);
    put(out, m.texCoordCount + fp.first, 4 * (size_t)fp.count);
    put(out, m.indexCount + fp.first, 4 * (size_t)fp.count);
    if (fp.partial)
        put(out, m.partialIndexCount, 4 * (size_t)fp.count);
    for (int k = 0; k < fp.count; k++)
        put(out, m.vertices[fp.first + k], (size_t)m.vertexCount[fp.first + k] * 4);
    // A seam part has two slots of equal length, so its one count serves both; partOfSlot finds
    // it.
    for (int k = 0; k < nSlots; k++)
        put(out, m.texCoords[slots[k]], (size_t)m.texCoordCount[partOfSlot(slots[k])] * 4);
    for (int k = 0; k < fp.count; k++)
        put(out, m.indices[fp.first + k], (size_t)m.indexCount[fp.first + k] * 2);
    return out;
}

bool decodeMeshCache(const uint8_t *data, size_t size, const MeshCache &cache, MeshSet &m)
{
    const FileParts fp = partsOf(cache);
    int slots[kMeshTexSets];
    const int nSlots = slotsOf(fp, slots);
    Reader r(data, size);
    Counts c = {};
    // Counts are grouped by kind, first all vertex counts, then all texture counts, then all index
    // counts.
    for (int32_t *arr : {c.vertex, c.tex, c.index})
        for (int k = 0; k < fp.count; k++)
            if (!r.i32(&arr[k]))
                return false;
    if (fp.partial)
        for (int k = 0; k < fp.count; k++)
            if (!r.i32(&c.partial[k]))
                return false;
    if (!countsSound(c, fp))
        return false;
    // The counts must describe exactly the rest of the file.
    uint64_t need = 0;
    for (int k = 0; k < fp.count; k++)
        need += (uint64_t)c.vertex[k] * 4 + (uint64_t)c.index[k] * 2;
    for (int k = 0; k < nSlots; k++)
        need += (uint64_t)c.tex[partOfSlot(slots[k]) - fp.first] * 4;
    // Equality refuses both a cut-off file and one with extra bytes. A one-part file with counts
    // 12, 8 and 6 needs 48 + 32 + 12 = 92 bytes after its three counts.
    if (need != r.left())
        return false;

    // These point into the image; m stays untouched until every part and slot has been checked.
    const uint8_t *vert[kMeshParts], *tex[kMeshTexSets], *idx[kMeshParts];
    for (int k = 0; k < fp.count; k++) {
        vert[k] = r.take((size_t)c.vertex[k] * 4);
        if (!vert[k] || !floatsFinite(vert[k], c.vertex[k]))
            return false;
    }
    for (int k = 0; k < nSlots; k++) {
        const int n = c.tex[partOfSlot(slots[k]) - fp.first];
        tex[k] = r.take((size_t)n * 4);
        if (!tex[k] || !texInRange(tex[k], n))
            return false;
    }
    for (int k = 0; k < fp.count; k++) {
        idx[k] = r.take((size_t)c.index[k] * 2);
        if (!idx[k] || !indicesInRange(idx[k], c.index[k], c.vertex[k] / 3))
            return false;
    }

    for (int k = 0; k < fp.count; k++) {
        const int p = fp.first + k;
        // Frees the old arrays and sets the three counts. It also creates the part's texture
        // slots, which is why those are filled only after this loop.
        if (!allocPart(m, p, c.vertex[k] / 3, c.index[k] / 3))
            return false;
        memcpy(m.vertices[p], vert[k], (size_t)c.vertex[k] * 4);
        memcpy(m.indices[p], idx[k], (size_t)c.index[k] * 2);
        if (fp.partial)
            m.partialIndexCount[p] = c.partial[k];
    }
    for (int k = 0; k < nSlots; k++)
        memcpy(m.texCoords[slots[k]], tex[k], (size_t)c.tex[partOfSlot(slots[k]) - fp.first] * 4);
    return true;
}
