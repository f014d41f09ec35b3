/*
 * Sets up an OpenGL ES 2 context that draws into an off-screen pbuffer, without a window system,
 * and moves pixels in and out of it. The constructor goes from display to config, context, surface
 * and make-current, and stops at the first step that fails with a message in error_. The GL calls
 * rely on that context being current on their thread. Textures and images made by the object are
 * listed in it and released by its destructor. loadTextureFile stands apart and fills a texture
 * its caller made.
 */
#include "egl_offscreen.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2ext.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

EglOffscreen::EglOffscreen(int width, int height) : width_(width), height_(height)
{
    auto getPlatformDisplay = (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (!getPlatformDisplay) {
        error_ = "no eglGetPlatformDisplayEXT";
        return;
    }
    EGLDisplay dpy = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) {
        error_ = "no surfaceless display";
        return;
    }
    // Kept only once initialised, so that the destructor's eglTerminate has a display to end.
    // Context and surface are likewise stored as soon as they exist, so a later failure still
    // releases them.
    display_ = dpy;
    const EGLint cfgAttrs[] = {EGL_SURFACE_TYPE,
                               EGL_PBUFFER_BIT,
                               EGL_RENDERABLE_TYPE,
                               EGL_OPENGL_ES2_BIT,
                               EGL_RED_SIZE,
                               8,
                               EGL_GREEN_SIZE,
                               8,
                               EGL_BLUE_SIZE,
                               8,
                               EGL_ALPHA_SIZE,
                               8,
                               EGL_DEPTH_SIZE,
                               16,
                               EGL_NONE};
    EGLConfig cfg;
    EGLint n = 0;
    // The call can succeed with no match at all, so the count is checked too. The sizes asked for
    // are minimums.
    if (!eglChooseConfig(dpy, cfgAttrs, &cfg, 1, &n) || n < 1) {
        error_ = "no pbuffer config";
        return;
    }
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint ctxAttrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy, cfg, EGL_NO_CONTEXT, ctxAttrs);
    if (ctx == EGL_NO_CONTEXT) {
        error_ = "no context";
        return;
    }
    context_ = ctx;
    const EGLint pbAttrs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    EGLSurface surf = eglCreatePbufferSurface(dpy, cfg, pbAttrs);
    if (surf == EGL_NO_SURFACE) {
        error_ = "no pbuffer";
        return;
    }
    surface_ = surf;
    if (!eglMakeCurrent(dpy, surf, surf, ctx)) {
        error_ = "make current failed";
        return;
    }
    glViewport(0, 0, width, height);
    ok_ = true;
}

EglOffscreen::~EglOffscreen()
{
    EGLDisplay dpy = (EGLDisplay)display_;
    if (!dpy)
        return;
    auto destroyImage = (PFNEGLDESTROYIMAGEKHRPROC)eglGetProcAddress("eglDestroyImageKHR");
    // Deleting textures needs the context current, so it comes before the context is let go below,
    // and only if the constructor got that far.
    if (ok_) {
        if (!textures_.empty())
            glDeleteTextures((GLsizei)textures_.size(), textures_.data());
        for (void *img : images_)
            if (destroyImage)
                destroyImage(dpy, (EGLImageKHR)img);
    }
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (surface_)
        eglDestroySurface(dpy, (EGLSurface)surface_);
    if (context_)
        eglDestroyContext(dpy, (EGLContext)context_);
    eglTerminate(dpy);
}

// Gives RGBA bytes, four per pixel, from the bottom row up as OpenGL returns them.
std::vector<unsigned char> EglOffscreen::readPixels() const
{
    std::vector<unsigned char> px((size_t)width_ * height_ * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    return px;
}

// Uploads the pixels to a plain texture, wraps that in an EGLImage and binds the image to an
// external texture, which shares its storage. All three belong to the object; the caller gets the
// external texture's name, or 0 on failure.
GLuint EglOffscreen::makeExternalTexture(const unsigned char *rgba, int w, int h)
{
    auto createImage = (PFNEGLCREATEIMAGEKHRPROC)eglGetProcAddress("eglCreateImageKHR");
    auto targetTexture = (PFNGLEGLIMAGETARGETTEXTURE2DOESPROC)eglGetProcAddress("glEGLImageTargetTexture2DOES");
    if (!ok_ || !createImage || !targetTexture)
        return 0;
    GLuint src = 0;
    glGenTextures(1, &src);
    glBindTexture(GL_TEXTURE_2D, src);
    // The default minifying filter wants mipmaps; with level 0 alone the texture would be
    // incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    textures_.push_back(src);
    const EGLint attrs[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    EGLImageKHR img = createImage((EGLDisplay)display_, (EGLContext)context_, EGL_GL_TEXTURE_2D_KHR,
                                  (EGLClientBuffer)(uintptr_t)src, attrs);
    if (img == EGL_NO_IMAGE_KHR)
        return 0;
    images_.push_back(img);
    GLuint ext = 0;
    glGenTextures(1, &ext);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, ext);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    targetTexture(GL_TEXTURE_EXTERNAL_OES, (GLeglImageOES)img);
    textures_.push_back(ext);
    return glGetError() == GL_NO_ERROR ? ext : 0;
}

int loadTextureFile(const char *path, GLuint texture)
{
    if (!path || !texture)
        return 0;
    cv::Mat img = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (img.empty())
        return 0;
    cv::Mat rgba;
    // OpenCV loads colour as BGR, so the channels are swapped; a picture without alpha becomes
    // opaque.
    if (img.channels() == 4)
        cv::cvtColor(img, rgba, cv::COLOR_BGRA2RGBA);
    else if (img.channels() == 3)
        cv::cvtColor(img, rgba, cv::COLOR_BGR2RGBA);
    else
        cv::cvtColor(img, rgba, cv::COLOR_GRAY2RGBA);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, rgba.cols, rgba.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
    return glGetError() == GL_NO_ERROR ? 1 : 0;
}
