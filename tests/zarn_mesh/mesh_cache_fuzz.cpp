// Arbitrary bytes as each of the mesh cache layouts: the decoder either
// rejects them or yields arrays whose indices stay inside their parts.
#include "surround/mesh_cache.h"
#include "surround/mesh_common.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (const MeshCache &c : kMeshCaches) {
        MeshSet m = {};
        if (decodeMeshCache(data, size, c, m)) {
            for (int p = 0; p < kMeshParts; p++) {
                if (!m.indices[p])
                    continue;
                for (int i = 0; i < m.indexCount[p]; i++)
                    if (m.indices[p][i] >= m.vertexCount[p] / 3)
                        abort();
            }
        }
        freeMeshArrays(m);
    }
    return 0;
}
