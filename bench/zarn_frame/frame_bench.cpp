// One frame of views 0, 5, 12 and 39 at 1280x720 (screen preset 1) on the
// offscreen context, without pacing, glFinish per frame, next to a plain
// textured full-screen copy of the camera mosaic on the same context.
// Counters: frame_ms, copy_ms, ratio = frame_ms / copy_ms. Goal: every view
// under 20 ms, half the 40 ms frame period.
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/bench_check.h"
#include "bench/bench_engine.h"
#include "surround/engine_setup.h"
#include "surround/frame_driver.h"
#include "surround/gl_utils.h"
#include "surround/jni_state.h"
#include "surround/track_geometry.h"
#include "zarn_mesh/mesh_fixture.h"

namespace {

constexpr int kW = 1280, kH = 720;

struct Bench : benchengine::BenchEngine {
    GLuint copyProgram = 0;

    Bench() : BenchEngine(kW, kH)
    {
        ZarnSetTireAngle(15, 0);
        // The 3D car picture's texture: without a name the orbit view draws nothing.
        GLuint car[2] = {};
        CreateTexture(car, 2);
        vp->carAngleTexture = car[0];
        vp->carAngleAlphaTexture = car[1];
        LoadShaders2("attribute vec4 p; varying vec2 t;\n"
                     "void main() { gl_Position = p; t = vec2(p.x + 1.0, 1.0 - p.y) * 0.5; }\n",
                     "#extension GL_OES_EGL_image_external : require\n"
                     "precision mediump float; varying vec2 t; uniform samplerExternalOES s;\n"
                     "void main() { gl_FragColor = texture2D(s, t); }\n",
                     &copyProgram);
    }

    void copyFrame() const
    {
        static const float quad[8] = {-1, -1, -1, 1, 1, -1, 1, 1};
        glViewport(0, 0, kW, kH);
        glUseProgram(copyProgram);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, mosaic);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glFinish();
    }
};

Bench &bench()
{
    static Bench b;
    return b;
}

using benchengine::frame;

double msPerFrame(const std::function<void()> &f, int n)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++)
        f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
}

void BM_ViewFrame(benchmark::State &state)
{
    Bench &b = bench();
    if (!b.gl->ok()) {
        benchcheck::fail(state, "no GL context");
        return;
    }
    const int view = (int)state.range(0);
    b.vp->viewMode = view;
    frame(b.mosaic); // first frame of the view: uploads and pictures
    glFinish();
    double frameMs = 0;
    int frames = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        frame(b.mosaic);
        glFinish();
        frameMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        frames++;
    }
    const double copyMs = msPerFrame([&b] { b.copyFrame(); }, 10);
    state.counters["frame_ms"] = frameMs / frames;
    state.counters["copy_ms"] = copyMs;
    state.counters["ratio"] = copyMs > 0 ? frameMs / frames / copyMs : 0;
}

BENCHMARK(BM_ViewFrame)->Arg(0)->Arg(5)->Arg(12)->Arg(39)->Unit(benchmark::kMillisecond);

} // namespace

HU_BENCHMARK_MAIN()
