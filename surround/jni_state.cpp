/*
 * Calls up into Java from native code, once to report a signal and once to have a picture loaded
 * into a GL texture, and holds the library's shared globals. Both calls take the thread's JNIEnv
 * through gVmHandle, do nothing when the class or method ID is unset, and detach the thread only
 * if they attached it themselves.
 */
#include "surround/jni_state.h"

#include "surround/zarn_log.h"

JniState gJniState{};
PendingSettings gPendingSettings;
float gLumaSmooth[8];
JavaVM *gVmHandle = nullptr;
std::mutex gApiMutex;

namespace {

// The JNIEnv of this thread, attaching it when needed; *attached tells the
// caller to detach again.
JNIEnv *threadEnv(bool *attached)
{
    *attached = false;
    if (!gVmHandle)
        return nullptr;
    JNIEnv *env = nullptr;
    jint r = gVmHandle->GetEnv((void **)&env, JNI_VERSION_1_6);
    if (r == JNI_OK)
        return env;
    // JNI_EDETACHED is the one failure that attaching cures; another error, such as a refused JNI
    // version, gives null.
    if (r != JNI_EDETACHED || gVmHandle->AttachCurrentThread((void **)&env, nullptr) != JNI_OK)
        return nullptr;
    *attached = true;
    return env;
}

} // namespace

void NotifySigFunc(int code)
{
    bool attached;
    JNIEnv *env = threadEnv(&attached);
    if (!env) {
        ZLOGI("-------------NotifySigFunc,_jniEnv:NULL");
        return;
    }
    if (gJniState.clazz && gJniState.signalNotifyNative) {
        env->CallStaticVoidMethod(gJniState.clazz, gJniState.signalNotifyNative, (jint)code, (jint)2, (jint)3,
                                  (jint)4);
        if (env->ExceptionCheck())
            env->ExceptionClear();
    }
    if (attached)
        gVmHandle->DetachCurrentThread();
}

int LoadTextureFunc(const char *path, GLuint texture, int mode)
{
    bool attached;
    JNIEnv *env = threadEnv(&attached);
    if (!env) {
        ZLOGI("-------------LoadTextureFunc,_jniEnv:NULL");
        return 0;
    }
    int result = 0;
    if (gJniState.clazz && gJniState.zarnLoadTexture && path) {
        jstring jpath = env->NewStringUTF(path);
        if (jpath) {
            result = env->CallStaticIntMethod(gJniState.clazz, gJniState.zarnLoadTexture, jpath, (jint)texture,
                                              (jint)mode);
            env->DeleteLocalRef(jpath);
        }
        // After a throw the returned int means nothing, so it becomes 0, the value for not loaded.
        // The exception must be cleared before further JNI calls.
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            result = 0;
        }
    }
    if (attached)
        gVmHandle->DetachCurrentThread();
    return result;
}
