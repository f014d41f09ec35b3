// Time of every mesh build next to the floor it cannot beat: one batched
// cv::fisheye::projectPoints call per camera over the same points the build
// projects, timed in the same run. Counters: build_ms (one build), floor_ms
// (the batched projections), ratio = build_ms / floor_ms. The narrow build
// on side cameras with zero poses and distortion (a new user's params.bin)
// also counts its projections, which may exceed one per vertex by one
// bounded walk of the side-camera rule only; more fails the run.
#include "zarn_mesh/mesh_fixture.h"
#include "surround/mesh_cache.h"
#include "surround/bowl_mesh.h"
#include "surround/flat_mesh.h"
#include "surround/narrow_mesh.h"
#include "calib/fisheye_projection.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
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

// Why a check failed (empty: none did); the run then ends non-zero.
std::string s_failure;
long s_projections = 0;

void countProjection(double x, double y, double z, int camera, double *u, double *v)
{
    s_projections++;
    zarnFisheyeProject(x, y, z, camera, u, v);
}

void BM_NarrowBuildDegenerateCameras(benchmark::State &state)
{
    MeshEnv env;
    for (int cam : {2, 3}) {
        f_intrinsic_matrixArray[cam] = cv::Matx33d(330, 0, 640, 0, 330, 360, 0, 0, 1);
        f_distortion_coeffsArray[cam] = cv::Vec4d(0, 0, 0, 0);
        f_omc[cam] = f_Tc[cam] = cv::Vec3d(0, 0, 0);
    }
    zarnSetPointProjector(countProjection);
    double total = 0;
    long most = 0;
    for (auto _ : state) {
        s_projections = 0;
        auto t0 = std::chrono::steady_clock::now();
        build_3d_modle_narrowL();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        most = std::max(most, s_projections);
    }
    zarnSetPointProjector(nullptr);
    const long allowed = (long)kNarrowRows * kNarrowColumns + kSideRuleMaxSteps;
    if (most > allowed) {
        s_failure = "narrow build took " + std::to_string(most) + " projections, more than " + std::to_string(allowed);
        state.SkipWithError(s_failure.c_str());
        return;
    }
    const double buildMs = total / (double)state.iterations();
    const double floorMs = batchedProjectionMs(projectedPoints(env.vp(), kJobs[4]));
    state.SetLabel("dataL.bin, zero poses");
    state.counters["build_ms"] = buildMs;
    state.counters["floor_ms"] = floorMs;
    state.counters["ratio"] = floorMs > 0 ? buildMs / floorMs : 0;
    state.counters["projections"] = (double)most;
}

BENCHMARK(BM_NarrowBuildDegenerateCameras)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!s_failure.empty()) {
        fprintf(stderr, "zarn_mesh_bench: %s\n", s_failure.c_str());
        return 1;
    }
    return 0;
}
