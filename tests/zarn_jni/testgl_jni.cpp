// Test-only JNI helper: a GLES2 context for the JVM test and the texture
// loader behind the ZARN callback.
#include <jni.h>

#include <memory>

#include "egl_offscreen.h"

namespace {
std::unique_ptr<EglOffscreen> g_gl;
}

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_vondrel_zarn_TestGl_makeCurrent(JNIEnv *, jclass, jint w, jint h)
{
    g_gl = std::make_unique<EglOffscreen>(w, h);
    return g_gl->ok() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_vondrel_zarn_TestGl_loadTexture(JNIEnv *env, jclass, jstring path, jint texture)
{
    if (!path)
        return 0;
    const char *p = env->GetStringUTFChars(path, nullptr);
    int r = loadTextureFile(p, (GLuint)texture);
    env->ReleaseStringUTFChars(path, p);
    return r;
}

JNIEXPORT jint JNICALL Java_com_vondrel_zarn_TestGl_glError(JNIEnv *, jclass) { return (jint)glGetError(); }
}
