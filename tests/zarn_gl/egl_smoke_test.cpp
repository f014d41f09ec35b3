/*
 * Brings up an offscreen GL context, checks that it offers external images, reads back a cleared
 * pixel and makes an external texture from plain bytes.
 */
#include "egl_offscreen.h"

#include <GLES2/gl2ext.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(EglOffscreen, ContextClearsAndHasExternalImages)
{
    EglOffscreen gl(64, 32);
    // Stops here on failure, since the GL calls below need a current context.
    ASSERT_TRUE(gl.ok()) << gl.error();
    std::string ext = (const char *)glGetString(GL_EXTENSIONS);
    EXPECT_NE(ext.find("GL_OES_EGL_image_external"), std::string::npos);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    auto px = gl.readPixels();
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 0);
    unsigned char rgba[4 * 4 * 4];
    memset(rgba, 128, sizeof rgba);
    EXPECT_NE(gl.makeExternalTexture(rgba, 4, 4), 0u);
}
