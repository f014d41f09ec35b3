// Car picture compositions at the default picture size 1018x595: a side
// picture (two tyres and the lamp pasted into the held base) and a door
// top picture (four doors open); then view 6's frame at 1280x720 with the
// steering changing every frame, so that every frame composes its side
// picture again, next to the same view with the composed picture cached.
// Counters: ms per composition or frame. Goal: a recomposing frame within
// the 40 ms frame period.
#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/bench_check.h"
#include "bench/bench_engine.h"
#include "platform/android_log.h"
#include "surround/car_params.h"
#include "surround/car_sprites.h"
#include "surround/frame_driver.h"
#include "surround/jni_state.h"
#include "surround/track_geometry.h"

namespace {

constexpr int kW = 1280, kH = 720;
constexpr int kPicW = 1018, kPicH = 595;

void picture(const std::string &path, int w, int h, bool disc)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    cv::Mat m(h, w, CV_8UC4);
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(255));
    if (disc) {
        cv::Mat a(h, w, CV_8U, cv::Scalar(0));
        cv::ellipse(a, cv::Point(w / 2, h / 2), cv::Size(w / 2, h / 2), 0, 0, 360, cv::Scalar(255), cv::FILLED);
        cv::insertChannel(a, m, 3);
    } else {
        cv::Mat a(h, w, CV_8U, cv::Scalar(255));
        cv::insertChannel(a, m, 3);
    }
    cv::imwrite(path + ".png", m);
    std::filesystem::rename(path + ".png", path);
}

struct Bench : benchengine::BenchEngine {
    Bench() : BenchEngine(kW, kH)
    {
        plat_log_set_min_stderr_prio(PLAT_LOG_ERROR);
        const std::string car = files + ".tmp/car/";
        for (const char *base : {"color/a/130.tlx", "color/a/158.tlx", "color/top/top0000.tlx"})
            picture(car + base, kPicW, kPicH, false);
        for (const char *side : {"left", "right"}) {
            for (const char *folder : {"", "_10", "_20", "_30"})
                for (int k = 0; k < 6; k++)
                    picture(car + "tires/" + side + folder + "/f" + std::to_string(k) + ".tlx", 130, 130, true);
            for (int k = 0; k < 6; k++)
                picture(car + "tires/" + side + "/b" + std::to_string(k) + ".tlx", 130, 130, true);
        }
        picture(car + "lights/left_light/4.tlx", 80, 40, true);
        picture(car + "lights/right_light/5.tlx", 80, 40, true);
        for (int n = 0; n < 6; n++)
            picture(car + "color/door/top/d" + std::to_string(n) + ".tlx", 300, 200, true);
        snprintf(vp->carName, sizeof vp->carName, "car");
        carTiresOffsetCur[0] = 200, carTiresOffsetCur[1] = 400, carTiresOffsetCur[4] = 700, carTiresOffsetCur[5] = 400;
        carTiresOffsetCur[8] = 200, carTiresOffsetCur[9] = 400, carTiresOffsetCur[12] = 700, carTiresOffsetCur[13] = 400;
        carLampsOffset[16] = 900, carLampsOffset[17] = 300, carLampsOffset[44] = 50, carLampsOffset[45] = 300;
        for (int n = 0; n < 18; n++) {
            carDoorsOffset[n][0] = 100 + 100 * (n % 6);
            carDoorsOffset[n][1] = 150 + 40 * (n % 3);
        }
        vp->doorImagesValid = 1;
    }
};

Bench &bench()
{
    static Bench b;
    return b;
}

using benchengine::frame;

void BM_SideComposition(benchmark::State &state)
{
    Bench &b = bench();
    b.vp->steeringAngle = 12;
    composeSide(0, 0, 1); // reads the base once
    for (auto _ : state) {
        cv::Mat m = composeSide(0, 2, 1);
        benchmark::DoNotOptimize(m.data);
    }
}
BENCHMARK(BM_SideComposition)->Unit(benchmark::kMillisecond);

void BM_DoorTopComposition(benchmark::State &state)
{
    Bench &b = bench();
    for (int &d : b.vp->doorOpen)
        d = 1;
    for (auto _ : state) {
        cv::Mat m = composeDoors(0, 0);
        benchmark::DoNotOptimize(m.data);
    }
    for (int &d : b.vp->doorOpen)
        d = 0;
}
BENCHMARK(BM_DoorTopComposition)->Unit(benchmark::kMillisecond);

// Arg 1: the steering changes every frame (each frame recomposes); 0: cached.
void BM_SideViewFrame(benchmark::State &state)
{
    Bench &b = bench();
    if (!b.gl->ok()) {
        benchcheck::fail(state, "no GL context");
        return;
    }
    const bool steer = state.range(0) == 1;
    b.vp->viewMode = 6;
    for (int i = 0; i < 50; i++) // the side view swings in
        frame(b.mosaic);
    glFinish();
    double ms = 0;
    int frames = 0;
    for (auto _ : state) {
        if (steer) {
            std::lock_guard<std::mutex> lock(gApiMutex);
            ZarnSetTireAngle(frames % 2 ? 12.0f : 6.0f, 0);
        }
        const auto t0 = std::chrono::steady_clock::now();
        frame(b.mosaic);
        glFinish();
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        frames++;
    }
    state.counters["frame_ms"] = ms / frames;
}
BENCHMARK(BM_SideViewFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

HU_BENCHMARK_MAIN()
