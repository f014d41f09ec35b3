// Test-only GLES2 context on Mesa's surfaceless EGL platform with a pbuffer,
// made current on the calling thread, plus the camera-mosaic stand-in: a 2D
// texture wrapped as an EGLImage and bound as an external texture.
#pragma once

#include <GLES2/gl2.h>
#include <string>
#include <vector>

class EglOffscreen {
public:
    EglOffscreen(int width = 1024, int height = 600);
    ~EglOffscreen();
    EglOffscreen(const EglOffscreen &) = delete;
    EglOffscreen &operator=(const EglOffscreen &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // RGBA pixels of the current framebuffer, bottom row first (as GL reads them).
    std::vector<unsigned char> readPixels() const;

    // Makes an external (GL_TEXTURE_EXTERNAL_OES) texture holding `rgba`
    // (w x h); 0 on failure.
    GLuint makeExternalTexture(const unsigned char *rgba, int w, int h);

private:
    bool ok_ = false;
    std::string error_;
    int width_, height_;
    void *display_ = nullptr;
    void *context_ = nullptr;
    void *surface_ = nullptr;
    std::vector<void *> images_;
    std::vector<GLuint> textures_;
};

// Loads an image file (PNG, BMP, JPEG) into the given GL 2D texture name as
// RGBA; returns 1 on success, 0 otherwise. What the camera application's
// texture loader does on the head unit.
int loadTextureFile(const char *path, GLuint texture);
