// Library-wide JNI state: the Java class and its callbacks, the settings
// that may be given before Init, and the one lock of every entry.
#pragma once

#include <GLES2/gl2.h>
#include <atomic>
#include <cstdint>
#include <jni.h>
#include <mutex>

enum ZarnSignal {
    SIG_ROTATE_DONE = 150,
    SIG_ROTATE_DONE_REVERSE = 152,
    SIG_ANIM_START = 160,
    SIG_ANIM_END = 161,
};

struct JniState {
    jclass clazz;
    jmethodID signalNotifyNative; // (IIII)V
    jmethodID zarnLoadTexture;    // (Ljava/lang/String;II)I
    jmethodID zarnUnZip;          // (Ljava/lang/String;Ljava/lang/String;)I, looked up, never called
    int32_t pendingPictureMode;
    int32_t pendingScreenPreset;
    // 0 until Init has finished; read by every entry without the lock.
    std::atomic<int32_t> initialised;
    float demoSteering;
};

struct PendingSettings {
    int32_t carBottom = 1;
    int32_t lumaMode = 1;
    int32_t screenWidth = 1024;
    int32_t screenHeight = 600;
};

extern JniState gJniState;
extern PendingSettings gPendingSettings;
extern float gLumaSmooth[8];
extern JavaVM *gVmHandle;
// Serialises every entry except Init; Draw holds it for the whole frame.
extern std::mutex gApiMutex;

// Calls signalNotifyNative(code, 2, 3, 4) on the calling thread.
void NotifySigFunc(int code);
// zarnLoadTexture(path, texture, mode): non-zero when the picture was loaded
// into the texture. Mode 1 car pictures (.tlx), mode 2 common and generated pictures.
int LoadTextureFunc(const char *path, GLuint texture, int mode);

// Texture load modes of LoadTextureFunc.
constexpr int kLoadCarPicture = 1;
constexpr int kLoadCommonPicture = 2;
