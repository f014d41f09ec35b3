// libzarn after a real Init: an offscreen GL context, a JVM created in this
// process with the camera application's ZARN class on its class path (its
// signal list records the library's signals), cameras placed around a
// 523 x 190 cm car in params.bin, and a clock whose sleeps are recorded.
#pragma once

#include <GLES2/gl2.h>
#include <cstdio>
#include <filesystem>
#include <jni.h>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calib/camera_params.h"
#include "egl_offscreen.h"
#include "platform/android_log.h"
#include "surround/frame_driver.h"
#include "surround/jni_state.h"
#include "surround/view_param.h"
#include "test_root.h"
#include "zarn_mesh/mesh_fixture.h"

extern "C" {
jint Java_com_vondrel_zarn_ZARN_Init(JNIEnv *, jobject, jstring);
jint Java_com_vondrel_zarn_ZARN_Draw(JNIEnv *, jobject, jintArray);
jint Java_com_vondrel_zarn_ZARN_SetCmd(JNIEnv *, jobject, jint, jint);
}

namespace enginetest {

// The recorded clock: time moves only by sleeps and by advance().
struct FakeClock {
    static int64_t now;
    static int64_t perRead; // time each reading takes
    static std::vector<int64_t> sleeps;
    static int64_t read()
    {
        now += perRead;
        return now;
    }
    static void sleep(int64_t ms)
    {
        sleeps.push_back(ms);
        now += ms;
    }
};
inline int64_t FakeClock::now = 1000;
inline int64_t FakeClock::perRead = 0;
inline std::vector<int64_t> FakeClock::sleeps;

inline std::vector<std::string> &logLines()
{
    static std::vector<std::string> lines;
    return lines;
}
inline void keepLine(int, const char *tag, const char *text)
{
    if (std::string(tag) == "VONDREL")
        logLines().push_back(text);
}
inline int countLines(const std::string &prefix)
{
    int n = 0;
    for (const std::string &l : logLines())
        n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

class Engine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::string cp = std::string("-Djava.class.path=") + ZARN_HOST_JAR;
        JavaVMOption opts[1] = {{const_cast<char *>(cp.c_str()), nullptr}};
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_6;
        args.nOptions = 1;
        args.options = opts;
        JNI_CreateJavaVM(&jvm, (void **)&env, &args);
    }
    // One JVM per process; CTest runs every case in a process of its own.

    // Cameras of the mesh fixture, saved as params.bin where Init reads it first.
    void writeCameras()
    {
        auto holder = std::make_unique<ViewParam>();
        snprintf(holder->filesPath, sizeof holder->filesPath, "%s", files.c_str());
        pViewParam = holder.get();
        meshtest::placeCarCameras();
        meshtest::saveCarCameras();
        pViewParam = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(env, nullptr);
        gl = std::make_unique<EglOffscreen>(1024, 600);
        ASSERT_TRUE(gl->ok()) << gl->error();
        files = root.path() + "/files/";
        std::filesystem::create_directories(files + "common/plate");
        std::filesystem::create_directories(root.path() + "/sdcard/zarn");
        writeCameras();
        FakeClock::now = 1000;
        FakeClock::perRead = 0;
        FakeClock::sleeps.clear();
        static const FrameClock clock{FakeClock::read, FakeClock::sleep};
        ZarnSetFrameClock(&clock);
        plat_log_set_hook(keepLine);
    }
    void TearDown() override
    {
        plat_log_set_hook(nullptr);
        ZarnSetFrameClock(nullptr);
    }

    void init()
    {
        jstring s = env->NewStringUTF(files.c_str());
        ASSERT_EQ(Java_com_vondrel_zarn_ZARN_Init(env, nullptr, s), 1);
        env->DeleteLocalRef(s);
        vp = pViewParam;
        ASSERT_NE(vp, nullptr);
        signals(); // Init sends none; start from an empty list
    }

    int cmd(int code, int value) { return Java_com_vondrel_zarn_ZARN_SetCmd(env, nullptr, code, value); }

    int draw(int texture)
    {
        jintArray a = env->NewIntArray(1);
        jint t = texture;
        env->SetIntArrayRegion(a, 0, 1, &t);
        int r = Java_com_vondrel_zarn_ZARN_Draw(env, nullptr, a);
        env->DeleteLocalRef(a);
        return r;
    }

    // Signal codes recorded by ZARN.signalNotifyNative since the last call.
    std::vector<int> signals()
    {
        std::vector<int> out;
        jclass cls = env->FindClass("com/vondrel/zarn/ZARN");
        if (!cls) {
            env->ExceptionClear();
            return out;
        }
        jfieldID f = env->GetStaticFieldID(cls, "signals", "Ljava/util/List;");
        jobject list = env->GetStaticObjectField(cls, f);
        jclass listCls = env->FindClass("java/util/List");
        jmethodID size = env->GetMethodID(listCls, "size", "()I");
        jmethodID get = env->GetMethodID(listCls, "get", "(I)Ljava/lang/Object;");
        jmethodID clear = env->GetMethodID(listCls, "clear", "()V");
        const int n = env->CallIntMethod(list, size);
        for (int i = 0; i < n; i++) {
            jintArray e = (jintArray)env->CallObjectMethod(list, get, i);
            jint code = 0;
            env->GetIntArrayRegion(e, 0, 1, &code);
            out.push_back(code);
            env->DeleteLocalRef(e);
        }
        env->CallVoidMethod(list, clear);
        env->DeleteLocalRef(list);
        env->DeleteLocalRef(listCls);
        env->DeleteLocalRef(cls);
        return out;
    }

    // An external camera texture holding a mosaic.
    GLuint mosaicTexture(const std::vector<unsigned char> &rgba)
    {
        return gl->makeExternalTexture(rgba.data(), 2560, 1440);
    }

    static inline JavaVM *jvm = nullptr;
    static inline JNIEnv *env = nullptr;
    TestRoot root;
    std::string files;
    std::unique_ptr<EglOffscreen> gl;
    ViewParam *vp = nullptr;
};

} // namespace enginetest
