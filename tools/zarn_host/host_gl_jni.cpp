// The host application stand-in's GL side: a GLES2 context for the JVM and the texture
// loader behind the ZARN callback.
#include <jni.h>

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "egl_offscreen.h"

namespace {
// Built by makeCurrent and shared by makeMosaic, loadMosaic and savePicture, which return 0 or
// JNI_FALSE until it exists and reports ok(). The context is current on the thread that built it,
// so the GL calls here belong on that same thread.
std::unique_ptr<EglOffscreen> g_gl;
}

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_vondrel_zarn_HostGl_makeCurrent(JNIEnv *, jclass, jint w, jint h)
{
    g_gl = std::make_unique<EglOffscreen>(w, h);
    return g_gl->ok() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_vondrel_zarn_HostGl_loadTexture(JNIEnv *env, jclass, jstring path, jint texture)
{
    if (!path)
        return 0;
    const char *p = env->GetStringUTFChars(path, nullptr);
    int r = loadTextureFile(p, (GLuint)texture);
    env->ReleaseStringUTFChars(path, p);
    return r;
}

// Reading a GL error flag also clears it, so each recorded error is handed out once.
JNIEXPORT jint JNICALL Java_com_vondrel_zarn_HostGl_glError(JNIEnv *, jclass) { return (jint)glGetError(); }

JNIEXPORT jint JNICALL Java_com_vondrel_zarn_HostGl_makeMosaic(JNIEnv *, jclass)
{
    if (!g_gl || !g_gl->ok())
        return 0;
    // Cameras 0 front, 1 rear, 2 left, 3 right in the quadrants of the mosaic.
    const int w = 2560, h = 1440;
    const unsigned char colours[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
    std::vector<unsigned char> rgba((size_t)w * h * 4);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            // The right half adds 1 and the upper rows add 2: x = 2000, y = 100 gives 1 (green), x
            // = 100, y = 1000 gives 2 (blue).
            int cam = (x >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0);
            std::copy(colours[cam], colours[cam] + 4, &rgba[((size_t)y * w + x) * 4]);
        }
    }
    return (jint)g_gl->makeExternalTexture(rgba.data(), w, h);
}

JNIEXPORT jint JNICALL Java_com_vondrel_zarn_HostGl_loadMosaic(JNIEnv *env, jclass, jstring path)
{
    if (!g_gl || !g_gl->ok() || !path)
        return 0;
    const char *p = env->GetStringUTFChars(path, nullptr);
    cv::Mat bgr = cv::imread(p, cv::IMREAD_COLOR);
    env->ReleaseStringUTFChars(path, p);
    if (bgr.empty())
        return 0;
    cv::Mat rgba;
    // imread delivers three channels in BGR order; this swaps red and blue and adds alpha 255,
    // giving the four bytes per pixel the texture takes.
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    // Row 0 of the picture is texture row 0, as the camera frames arrive.
    return (jint)g_gl->makeExternalTexture(rgba.data, rgba.cols, rgba.rows);
}

JNIEXPORT jboolean JNICALL Java_com_vondrel_zarn_HostGl_savePicture(JNIEnv *env, jclass, jstring path)
{
    if (!g_gl || !g_gl->ok() || !path)
        return JNI_FALSE;
    std::vector<unsigned char> px = g_gl->readPixels();
    // This Mat borrows the memory of px without copying, so px must outlive it. Its size is given
    // as rows, then columns.
    cv::Mat rgba(g_gl->height(), g_gl->width(), CV_8UC4, px.data()), bgra, flipped;
    // imwrite expects blue first.
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    cv::flip(bgra, flipped, 0); // GL rows start at the bottom
    const char *p = env->GetStringUTFChars(path, nullptr);
    bool ok = cv::imwrite(p, flipped);
    env->ReleaseStringUTFChars(path, p);
    return ok ? JNI_TRUE : JNI_FALSE;
}
}
