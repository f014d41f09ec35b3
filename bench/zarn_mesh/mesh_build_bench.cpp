// Time of every mesh build next to the floor it cannot beat: one batched
// cv::fisheye::projectPoints call per camera over the same points the build
// projects, timed in the same run. Counters: build_ms (one build), floor_ms
// (the batched projections), ratio = build_ms / floor_ms.
#include "zarn_mesh/mesh_fixture.h"
#include "surround/mesh_cache.h"
#include "surround/bowl_mesh.h"
#include "surround/flat_mesh.h"
#include "surround/narrow_mesh.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace meshtest;

namespace {

constexpr int kFloorRepeats = 5;

struct MeshJob {
    const char *name;
    int model; // 0 flat
    void (*build)();
};



const MeshJob kJobs[] = {
    {"data2d.bin", 0, buildFlatParts},
    {"data.bin", 1, buildOrbitParts},
    {"dataF.bin", 2, [] { build_3d_modle_top(2); }},
    {"dataB.bin", 3, [] { build_3d_modle_bottom(3); }},
    {"dataL.bin", 4, build_3d_modle_narrowL},
    {"dataR.bin", 5, build_3d_modle_narrowR},
};

const int kSlotCamera[12] = {0, 1, 2, 3, 0, 2, 0, 3, 1, 2, 1, 3};

// The ground-based points the build projected, grouped by camera.
std::vector<std::vector<cv::Point3f>> projectedPoints(ViewParam *vp, const MeshJob &job)
{
    std::vector<std::vector<cv::Point3f>> byCamera(4);
    const MeshSet &m = meshSetOf(vp, job.model);
    float lift = 0;
    if (job.model >= 1 && job.model <= 3)
        lift = bowlModelOf(vp, job.model).groundDepth;
    if (job.model >= 4)
        lift = 90; // narrow vertices lie at -90, projected on the ground
    for (int s = 0; s < 12; s++) {
        const int part = partOfSlot(s);
        if (!m.vertices[part] || !m.texCoords[s])
            continue;
        for (int k = 0; k < m.vertexCount[part] / 3; k++) {
            const float *v = m.vertices[part] + k * 3;
            const float x = job.model == 3 ? -v[0] : v[0];
            byCamera[kSlotCamera[s]].emplace_back(x, v[1], v[2] + lift);
        }
    }
    return byCamera;
}

double batchedProjectionMs(const std::vector<std::vector<cv::Point3f>> &byCamera)
{
    double best = 1e300;
    for (int r = 0; r < kFloorRepeats; r++) {
        auto t0 = std::chrono::steady_clock::now();
        for (int c = 0; c < 4; c++) {
            if (byCamera[c].empty())
                continue;
            std::vector<cv::Point2f> image;
            cv::fisheye::projectPoints(byCamera[c], image, cv::Mat(f_omc[c]), cv::Mat(f_Tc[c]),
                                       cv::Mat(f_intrinsic_matrixArray[c]), cv::Mat(f_distortion_coeffsArray[c]), 0);
            benchmark::DoNotOptimize(image.data());
        }
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void BM_MeshBuild(benchmark::State &state)
{
    const MeshJob &job = kJobs[state.range(0)];
    MeshEnv env;
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        job.build();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const double buildMs = total / (double)state.iterations();
    const double floorMs = batchedProjectionMs(projectedPoints(env.vp(), job));
    state.SetLabel(job.name);
    state.counters["build_ms"] = buildMs;
    state.counters["floor_ms"] = floorMs;
    state.counters["ratio"] = floorMs > 0 ? buildMs / floorMs : 0;
}

BENCHMARK(BM_MeshBuild)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
