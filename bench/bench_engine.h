// The engine set up as Init does it, for the frame benchmarks: an offscreen
// context, cameras around a 523 x 190 cm car in params.bin, a clock without
// pacing, the guide lines and a 2560x1440 camera mosaic.
#pragma once

#include <GLES2/gl2.h>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "egl_offscreen.h"
#include "surround/engine_setup.h"
#include "surround/frame_driver.h"
#include "surround/jni_state.h"
#include "surround/track_geometry.h"
#include "zarn_mesh/mesh_fixture.h"

namespace benchengine {

inline int64_t noWait()
{
    static int64_t t = 0;
    return t += 1000; // every frame comes long after the last: no sleep
}
inline void noSleep(int64_t) {}

struct BenchEngine {
    std::unique_ptr<EglOffscreen> gl;
    TestRoot root;
    std::unique_ptr<ViewParam> vp = std::make_unique<ViewParam>();
    std::string files;
    GLuint mosaic = 0;

    BenchEngine(int w, int h) : gl(std::make_unique<EglOffscreen>(w, h))
    {
        files = root.path() + "/files/";
        std::filesystem::create_directories(files + "common");
        std::filesystem::create_directories(root.path() + "/sdcard/zarn");
        snprintf(vp->filesPath, sizeof vp->filesPath, "%s", files.c_str());
        pViewParam = vp.get();
        meshtest::placeCarCameras();
        meshtest::saveCarCameras();
        vp->screenPreset = 1;
        vp->lumaMode = 1;
        ZarnInit(w, h);
        vp->track = new ZarnTrack();
        static const FrameClock clock{noWait, noSleep};
        ZarnSetFrameClock(&clock);
        std::vector<unsigned char> rgba((size_t)2560 * 1440 * 4);
        for (size_t i = 0; i < rgba.size(); i++)
            rgba[i] = (unsigned char)(i * 7 / 4096);
        mosaic = gl->makeExternalTexture(rgba.data(), 2560, 1440);
    }
};

// One frame as the Draw entry runs it.
inline void frame(GLuint mosaic)
{
    std::lock_guard<std::mutex> lock(gApiMutex);
    ZarnFrame((int)mosaic);
}

} // namespace benchengine
