// The meshes' GL buffers: made once, refilled after every rebuild; each CPU
// array is freed as soon as it has reached the GPU.
#include <GLES2/gl2.h>
#include <cstdlib>

#include "surround/mesh_cache.h"
#include "surround/mesh_common.h"

namespace {

// A name of 0 means not made yet, so a second call creates nothing new and the existing buffers
// stay valid.
void makeNames(uint32_t *names, int n)
{
    for (int i = 0; i < n; i++)
        if (!names[i])
            glGenBuffers(1, &names[i]);
}

// Takes the pointer by reference so that the owner's copy is cleared with the free. A null array
// is skipped and its buffer keeps the contents it had; that lets updateVbo refill only what was
// rebuilt. count is in elements, not bytes.
template <typename T> void upload(GLenum target, uint32_t name, T *&data, int count)
{
    if (!data || !name)
        return;
    glBindBuffer(target, name);
    glBufferData(target, (GLsizeiptr)count * (GLsizeiptr)sizeof(T), data, GL_STATIC_DRAW);
    glBindBuffer(target, 0);
    free(data);
    data = nullptr;
}

void uploadEight(MeshSet &m, bool makeBuffers)
{
    if (makeBuffers) {
        makeNames(m.vertexBuffer, kMeshParts);
        makeNames(m.indexBuffer, kMeshParts);
        makeNames(m.texCoordBuffer, kMeshTexSets);
    }
    for (int p = 0; p < kMeshParts; p++)
        upload(GL_ARRAY_BUFFER, m.vertexBuffer[p], m.vertices[p], m.vertexCount[p]);
    for (int p = 0; p < kMeshParts; p++)
        upload(GL_ELEMENT_ARRAY_BUFFER, m.indexBuffer[p], m.indices[p], m.indexCount[p]);
    // Two slots share the count of one seam part: slots 4 and 5 both use that of part 4.
    for (int s = 0; s < kMeshTexSets; s++)
        upload(GL_ARRAY_BUFFER, m.texCoordBuffer[s], m.texCoords[s], m.texCoordCount[partOfSlot(s)]);
}

// p serves as part and as texture slot, which is right only for parts 0..3.
void uploadOne(MeshSet &m, int p, bool makeBuffers)
{
    if (makeBuffers) {
        makeNames(&m.vertexBuffer[p], 1);
        makeNames(&m.indexBuffer[p], 1);
        makeNames(&m.texCoordBuffer[p], 1);
    }
    upload(GL_ARRAY_BUFFER, m.vertexBuffer[p], m.vertices[p], m.vertexCount[p]);
    upload(GL_ELEMENT_ARRAY_BUFFER, m.indexBuffer[p], m.indices[p], m.indexCount[p]);
    upload(GL_ARRAY_BUFFER, m.texCoordBuffer[p], m.texCoords[p], m.texCoordCount[p]);
}

void uploadAll(bool makeBuffers)
{
    ViewParam *vp = pViewParam;
    if (!vp)
        return;
    uploadEight(vp->flatModel.mesh, makeBuffers);
    uploadEight(bowlModelOf(vp, 1).mesh, makeBuffers);
    // Model 2 holds part 0, and so on up to model 5 with part 3.
    for (int model = 2; model <= kBowlModels; model++)
        uploadOne(bowlModelOf(vp, model).mesh, model - 2, makeBuffers);
}

} // namespace

void GenVbo() { uploadAll(true); }

void updateVbo() { uploadAll(false); }
