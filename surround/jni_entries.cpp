// The ten native methods of com.vondrel.zarn.ZARN. Every entry but Init
// returns -9 (arrays: null) until Init has finished, then runs under
// gApiMutex. Nothing thrown inside crosses into Java: each entry answers
// with its refusal value instead.
#include <GLES2/gl2.h>
#include <cstdio>
#include <cstring>
#include <jni.h>
#include <string>
#include <sys/stat.h>

#include "calib/camera_params.h"
#include "surround/car_package.h"
#include "surround/car_params.h"
#include "surround/car_quads.h"
#include "surround/command_set.h"
#include "surround/engine_calibration.h"
#include "surround/engine_detect.h"
#include "surround/engine_setup.h"
#include "surround/frame_driver.h"
#include "surround/gl_matrix.h"
#include "surround/gl_utils.h"
#include "surround/jni_state.h"
#include "surround/luma_balance.h"
#include "surround/mesh_cache.h"
#include "surround/screen_presets.h"
#include "surround/track_geometry.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"
#include "platform/hu_root.h"

namespace {

// Also the answer of SetCar to a mode outside 0..10, and of SetCmd to any command before Init
// other than the four pending ones.
constexpr jint kNotReady = -9;
constexpr jint kRefused = 0;
constexpr double kLibraryVersion = 2.63;
constexpr int kTirePressureInts = 24;
constexpr int kCalibInts = 10;
constexpr int kLumaMeans = 8;
// Modes from 2 up ask for (mode - 2) * 24 angle pictures at once, so 10 asks for 192, the full
// circle.
constexpr int kMaxCarMode = 10;
// A car folder is usable only with a params.bin and a tyre picture of real size.
constexpr long kMinCarParamsBytes = 1024;
constexpr long kMinTirePictureBytes = 512;

enum PendingCmd { CMD_PICTURE_MODE = 13, CMD_LUMA_MODE = 17, CMD_SCREEN_PRESET = 19, CMD_RESOLUTION = 89 };

// Pairs with the release store at the end of init(): a thread that reads 1 here also sees
// pViewParam and everything init() wrote before it.
bool ready() { return gJniState.initialised.load(std::memory_order_acquire) != 0; }

// UTF-8 characters of a Java string, released with the guard.
class JString {
public:
    // get() is null for a null string and also when the JVM cannot supply the characters, so
    // callers must test it. The guard keeps env, so it must stay on its own thread and within the
    // native call.
    JString(JNIEnv *env, jstring s) : env_(env), s_(s), chars_(s ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
    ~JString()
    {
        if (chars_)
            env_->ReleaseStringUTFChars(s_, chars_);
    }
    // A copy would release the same characters twice.
    JString(const JString &) = delete;
    JString &operator=(const JString &) = delete;
    const char *get() const { return chars_; }

private:
    JNIEnv *env_;
    jstring s_;
    const char *chars_;
};

long fileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// True for folders and empty files too; it is used for both packages and directories.
bool exists(const std::string &path) { return fileSize(path) >= 0; }

// A car name becomes one folder name under .tmp/: no separator, no "..",
// and no NUL (which Java hands over as the two bytes C0 80).
bool carNameUsable(const std::string &name)
{
    return !name.empty() && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.find("\xC0\x80") == std::string::npos;
}

// Copies `len` ints (or floats) of a Java array; false when it is null or shorter.
template <typename T, typename JA>
bool copyArray(JNIEnv *env, JA arr, T *out, jsize len,
               void (JNIEnv::*get)(JA, jsize, jsize, typename std::remove_pointer<T>::type *))
{
    // The length is tested first because the region call would otherwise throw in Java. A longer
    // array is accepted and its tail ignored; after this refusal out is untouched.
    if (!arr || env->GetArrayLength(arr) < len)
        return false;
    (env->*get)(arr, 0, len, out);
    return !env->ExceptionCheck();
}

bool copyInts(JNIEnv *env, jintArray arr, jint *out, jsize len)
{
    return copyArray<jint, jintArray>(env, arr, out, len, &JNIEnv::GetIntArrayRegion);
}

bool copyFloats(JNIEnv *env, jfloatArray arr, jfloat *out, jsize len)
{
    return copyArray<jfloat, jfloatArray>(env, arr, out, len, &JNIEnv::GetFloatArrayRegion);
}

// Runs inside a call from Java, where FindClass can see the application's classes; a natively
// created thread would get the system loader. A failed lookup leaves a null class or method id and
// clears the exception, since further JNI calls are not allowed while one is pending.
void lookUpCallbacks(JNIEnv *env)
{
    jclass cls = env->FindClass("com/vondrel/zarn/ZARN");
    if (!cls) {
        env->ExceptionClear();
        return;
    }
    // The local reference dies when the native call returns, so the class is kept through a global
    // one. It also keeps the method ids valid.
    gJniState.clazz = (jclass)env->NewGlobalRef(cls);
    env->DeleteLocalRef(cls);
    struct {
        jmethodID *id;
        const char *name;
        const char *sig;
    } methods[] = {{&gJniState.signalNotifyNative, "signalNotifyNative", "(IIII)V"},
                   {&gJniState.zarnUnZip, "zarnUnZip", "(Ljava/lang/String;Ljava/lang/String;)I"},
                   {&gJniState.zarnLoadTexture, "zarnLoadTexture", "(Ljava/lang/String;II)I"}};
    for (auto &m : methods) {
        *m.id = env->GetStaticMethodID(gJniState.clazz, m.name, m.sig);
        if (!*m.id)
            env->ExceptionClear();
    }
}

void loadCommon(GLuint tex, const char *path) { LoadTextureFunc(path, tex, kLoadCommonPicture); }

// Needs the GL context and vp->filesPath already set, because the plate picture is read from
// there. The car pictures just get names here and are loaded later.
void createTextures(ViewParam *vp)
{
    // The 20 common textures lie together from carTopTexture on.
    static_assert(offsetof(ViewParam, spareTexture) + sizeof(ViewParam::spareTexture) -
                          offsetof(ViewParam, carTopTexture) ==
                      kCommonTextures * sizeof(uint32_t),
                  "common textures are contiguous");
    // Writes through the address of the first field into the nineteen after it, so these fields
    // may not be reordered or split up.
    CreateTexture(&vp->carTopTexture, kCommonTextures);
    char path[600];
    snprintf(path, sizeof path, "common/car_bottom%d.png", gPendingSettings.carBottom);
    loadCommon(vp->carBottomTexture, path);
    loadCommon(vp->trackTexture[0], "common/track.png");
    loadCommon(vp->trackTexture[1], "common/track_tire.png");
    loadCommon(vp->trackTexture[2], "common/track_tire2.png");
    snprintf(path, sizeof path, "%s/common/plate/plate.png", vp->filesPath);
    loadCommon(vp->plateTexture, path);
    loadCommon(vp->lineTexture, "common/line.png");
    loadCommon(vp->tireWarningTexture, "common/tire_warning.png");
    loadCommon(vp->powerLowTexture, "common/power_low.png");
    loadCommon(vp->leakTexture, "common/leak.png");
    loadCommon(vp->pressureLowTexture, "common/pressure_low.png");
    loadCommon(vp->pressureHighTexture, "common/pressure_high.png");
    loadCommon(vp->temperatureHighTexture, "common/temperature_high.png");
    loadCommon(vp->tireOkTexture, "common/tire_ok.png");
    loadCommon(vp->safeLineTexture, "common/safe_line.png");
    CreateTexture(vp->radarCornerTexture, 3);
    CreateTexture(vp->radarLineTexture, 3);
    for (int i = 0; i < 3; i++) {
        snprintf(path, sizeof path, "common/radar_corner_%d.png", i + 1);
        loadCommon(vp->radarCornerTexture[i], path);
    }
    for (int i = 0; i < 3; i++) {
        snprintf(path, sizeof path, "common/radar_line_%d.png", i + 1);
        loadCommon(vp->radarLineTexture[i], path);
    }
    CreateTexture(vp->radarWallTexture, 3);
    loadCommon(vp->radarWallTexture[0], "common/radar_wall_green.png");
    loadCommon(vp->radarWallTexture[1], "common/radar_wall_yellow.png");
    loadCommon(vp->radarWallTexture[2], "common/radar_wall_red.png");

    // Filled through a local pair, so these two fields need not be neighbours.
    GLuint pair[2] = {};
    CreateTexture(pair, 2);
    vp->carAngleTexture = pair[0];
    vp->carAngleAlphaTexture = pair[1];
    CreateTexture(vp->sideCarTexture, 12);
    CreateTexture(vp->tirePressureTexture, 4);
    // One run over the whole two-dimensional array: for each angle the colour name, then the alpha
    // name.
    CreateTexture(&vp->carAngleCache[0][0], kAngleSteps * 2);
    // The new names hold no picture yet, so the loaded marks of any earlier attempt have to go.
    vp->carAngleLoaded = 0;
    memset(vp->sideCarLoaded, 0, sizeof vp->sideCarLoaded);
    memset(vp->tirePressureLoaded, 0, sizeof vp->tirePressureLoaded);
    memset(vp->carAngleCacheLoaded, 0, sizeof vp->carAngleCacheLoaded);
    memset(vp->commonTextureLoaded, 0, sizeof vp->commonTextureLoaded);
    // Until the first frame sets this, SetCar loads angle pictures itself.
    vp->drawStarted = 0;
    vp->carAngleCacheOn = 0;
}

// Stores the path, makes the textures, takes over the settings collected before Init, sets up the
// engine, and only then publishes it as ready. It must run with the GL context current. A null
// path is refused even when the engine is already running.
jint init(JNIEnv *env, jstring files_path)
{
    int64_t start = GetTickCount();
    env->GetJavaVM(&gVmHandle);
    // Tried again on a later Init when the class was not found the first time.
    if (!gJniState.clazz)
        lookUpCallbacks(env);
    ZLOGI("---------zarn.so,version %.2f", kLibraryVersion);
    if (!files_path) {
        ZLOGI("---------error,files_path NULL!");
        return kRefused;
    }
    if (ready()) {
        // Built for one engine per process: a second Init changes nothing.
        ZLOGI("---------ZARN_Init: already initialised");
        return 1;
    }
    JString files(env, files_path);
    // The limit leaves room for the NUL, so the copy below is never cut short.
    if (!files.get() || strlen(files.get()) >= sizeof(ViewParam::filesPath)) {
        ZLOGI("---------error,files_path too long!");
        return kRefused;
    }
    // Reused when an earlier Init got this far but did not finish.
    if (!pViewParam)
        pViewParam = new ViewParam();
    ViewParam *vp = pViewParam;
    snprintf(vp->filesPath, sizeof vp->filesPath, "%s", files.get());
    vp->pictureMode = gJniState.pendingPictureMode;
    vp->frameCount = 0;

    createTextures(vp);

    if (vp->pictureMode == 1) {
        // Picture mode replaces the camera with one still picture in this texture, and ZarnFrame
        // then leaves the name alone. If the picture cannot be loaded, the mode falls back to the
        // camera before ZarnInit runs.
        CreateTexture(&vp->cameraTexture, 1);
        if (!LoadTextureFunc(hu_path("/sdcard/zarn/pic.bmp").c_str(), vp->cameraTexture, kLoadCommonPicture))
            vp->pictureMode = 0;
    }

    vp->lumaMode = gPendingSettings.lumaMode;
    vp->screenPreset = gJniState.pendingScreenPreset;
    ZarnInit(gPendingSettings.screenWidth, gPendingSettings.screenHeight);
    if (!vp->track)
        vp->track = new ZarnTrack();

    ZLOGI("---------ZARN_Init time:%d", (int)(GetTickCount() - start));
    // Has to stay last: from this store on, the other entries may use everything set up above.
    gJniState.initialised.store(1, std::memory_order_release);
    return 1;
}

// The four commands taken before Init; they keep their meaning after it.
bool pendingCommand(jint cmd, jint value, jint *result)
{
    switch (cmd) {
    case CMD_PICTURE_MODE:
        gJniState.pendingPictureMode = value == 1 ? 1 : 0;
        *result = 1;
        return true;
    case CMD_LUMA_MODE:
        // A value outside 1..4 is ignored but still answered with 1.
        if (value >= 1 && value <= 4)
            gPendingSettings.lumaMode = value;
        *result = 1;
        return true;
    case CMD_SCREEN_PRESET:
        gJniState.pendingScreenPreset = ZarnPresetCommandSize(value, &gPendingSettings.screenWidth,
                                                              &gPendingSettings.screenHeight);
        *result = 1;
        return true;
    case CMD_RESOLUTION: {
        // Width in the upper 16 bits, height in the lower: 125830200 is 1920 x 1080. The unsigned
        // cast keeps a width of 32768 or more from turning negative. Both sides must exceed 200.
        int w = (int)((unsigned)value >> 16), h = value & 0xFFFF;
        if (w <= 200 || h <= 200) {
            *result = 0;
            return true;
        }
        // A running engine takes the new size at once; before Init it is kept for init() to pass
        // on.
        if (ready()) {
            pViewParam->screenWidth = w;
            pViewParam->screenHeight = h;
            pViewParam->screenPreset = ZarnGetScreenIndex(w, h);
            ZarnSetScreen();
        } else {
            gPendingSettings.screenWidth = w;
            gPendingSettings.screenHeight = h;
            gJniState.pendingScreenPreset = ZarnGetScreenIndex(w, h);
        }
        *result = 1;
        return true;
    }
    default:
        return false;
    }
}

// Mode 1 unpacks a car package and leaves the current car as it is; the other modes select an
// unpacked car. Returns 1 on success, -1 for a missing package or unusable name, -4 for damaged
// content, -5 for a car that cannot be selected, or the unpacker's own code. The caller has
// checked that car is not empty.
jint setCar(JNIEnv *env, const char *car, jint mode)
{
    ViewParam *vp = pViewParam;
    const std::string files = vp->filesPath;
    if (mode == 1) {
        std::string package, name;
        if (car[0] == '/') {
            package = car;
            // An absolute path is used as given, and its last part becomes the name:
            // "/sdcard/suv.zip" gives "suv.zip". Anything else is looked up in the common folder,
            // where the name test rules out a slash.
            const char *slash = strrchr(car, '/');
            name = slash + 1;
        } else {
            package = files + "common//" + car;
            name = car;
        }
        if (!carNameUsable(name) || !exists(package)) {
            ZLOGI("---------loadcar %s failed!file not exist.", package.c_str());
            return -1;
        }
        std::string dest = files + "/.tmp/";
        if (!exists(dest))
            mkdir(dest.c_str(), 0755);
        int r = UnpackFiles(package.c_str(), dest.c_str());
        if (r != 1)
            return r;
        // Drops a four-character extension, so "suv1.zip" gives "suv1". The package has to contain
        // a folder of that name for the size checks below to find its files.
        if (name.size() >= 4)
            name.resize(name.size() - 4);
        std::string params = files + ".tmp/" + "/" + name + "//params.bin";
        std::string tire = files + ".tmp/" + "/" + name + "//tires//right_30//f5.tlx";
        long ps = fileSize(params), ts = fileSize(tire);
        // Refuses files that are present but too small. A missing file gives -1 and passes here;
        // it is the selection below that insists on both.
        if ((ps >= 0 && ps < kMinCarParamsBytes) || (ts >= 0 && ts < kMinTirePictureBytes)) {
            ZLOGI("---------loadcar failed! %s,%d,%d", name.c_str(), (int)ps, (int)ts);
            return -4;
        }
        return 1;
    }

    if (strlen(car) >= sizeof vp->carName || !carNameUsable(car)) {
        ZLOGI("---------set car %s failed!car not exist.", car);
        return -5;
    }
    char params[1024], tire[1024], probe[1024];
    snprintf(params, sizeof params, "%s%s//%s//params.bin", vp->filesPath, ".tmp/", car);
    snprintf(tire, sizeof tire, "%s%s//%s//tires//right_30//f5.tlx", vp->filesPath, ".tmp/", car);
    long ps = fileSize(params), ts = fileSize(tire);
    ZLOGI("---------set car %s,%d,%d", car, (int)ps, (int)ts);
    // Both checks come before the first change to vp, so a refused car leaves the current one in
    // place. A missing file counts as -1 and fails too.
    if (ps <= kMinCarParamsBytes || ts <= kMinTirePictureBytes) {
        ZLOGI("---------set car %s failed!car not exist.", car);
        return -5;
    }
    snprintf(vp->carName, sizeof vp->carName, "%s", car);
    vp->doorsChanged = 1;
    memset(vp->sideCarLoaded, 0, sizeof vp->sideCarLoaded);
    vp->carAngleLoaded = 0;
    snprintf(probe, sizeof probe, "%s%s/%s/color/all/0.tlx", vp->filesPath, ".tmp/", car);
    // With a picture for angle 0 in color/all the car turns one step (1.875 degrees) at a time.
    // Without it the step is 24, or 45 degrees, which makes eight positions in a circle.
    bowlModelOf(vp, 1).angleStep = exists(probe) ? 1 : 24;
    vp->commonTextureLoaded[ZarnCarTop2Slot(vp)] = 0; // the single top picture
    ZarnCalScale();
    // Before the first frame the mode decides how much is loaded right here: 0 turns the cache
    // off, 2 turns it on but loads nothing yet, and 5 loads 3 * 24 = 72 pictures, angles 0 to 71.
    // pace() goes on from the first angle not marked as loaded.
    if (!vp->drawStarted) {
        if (mode == 0) {
            vp->carAngleCacheOn = 0;
        } else {
            vp->carAngleCacheOn = 1;
            memset(vp->carAngleCacheLoaded, 0, sizeof vp->carAngleCacheLoaded);
            int count = (mode - 2) * 24;
            for (int i = 0; i < count && i < kAngleSteps; i++) {
                snprintf(probe, sizeof probe, "%s%s/%s/color/all/%d.tlx", vp->filesPath, ".tmp/", car, i);
                LoadTextureFunc(probe, vp->carAngleCache[i][0], kLoadCarPicture);
                vp->carAngleCacheLoaded[i][0] = 1;
                if (vp->carAlphaImages == 1) {
                    snprintf(probe, sizeof probe, "%s%s/%s/color/all/%d_xxxxx.tlx", vp->filesPath, ".tmp/", car, i);
                    LoadTextureFunc(probe, vp->carAngleCache[i][1], kLoadCarPicture);
                    vp->carAngleCacheLoaded[i][1] = 1;
                }
            }
        }
    } else {
        // While frames are running the mode no longer matters. Clearing the marks drops the old
        // car's pictures, and pace() loads the new ones frame by frame if the cache is on.
        memset(vp->carAngleCacheLoaded, 0, sizeof vp->carAngleCacheLoaded);
        memset(vp->sideCarLoaded, 0, sizeof vp->sideCarLoaded);
        vp->sideComposedL = vp->sideComposedR = 0;
        vp->flashCounter = 0;
    }
    return 1;
}

// Takes 24 values: 0..3 pressures, 4..7 temperatures, 8..11 and 12..23 states. A value out of
// range is skipped and the stored one stays, so one bad reading does not spoil the rest.
jint setTirePressure(const jint *d)
{
    ViewParam *vp = pViewParam;
    for (int i = 0; i < 4; i++) {
        // The cast turns a negative value into a huge one, so a single comparison enforces 0..999.
        // Only a real change clears the mark of that wheel, so repeated equal readings cost no new
        // picture.
        if ((unsigned)d[i] < 1000u && d[i] != vp->tirePressure[i]) {
            vp->tirePressure[i] = d[i];
            vp->tirePressureLoaded[i] = 0;
        }
        if (d[4 + i] >= -99 && d[4 + i] <= 99 && d[4 + i] != vp->tireTemperature[i]) {
            vp->tireTemperature[i] = d[4 + i];
            vp->tirePressureLoaded[i] = 0;
        }
        if (d[8 + i] >= 0 && d[8 + i] <= 2)
            vp->tireState[i] = d[8 + i];
    }
    // These twelve go to tireState[4] to [15]. Only the upper limit is tested, so negative values
    // are stored as well.
    for (int i = 0; i < 12; i++)
        if (d[12 + i] < 3)
            vp->tireState[4 + i] = d[12 + i];
    return 1;
}

// Vehicle size and cloth set-up as Java gives them -> the stored form.
void normaliseCalib(int32_t *c)
{
    // The larger size goes first, and this must precede the next test: 1850 and 4800 unswapped
    // would fail c[0] > 2000 and stay undivided.
    if (c[0] < c[1]) {
        int32_t t = c[0];
        c[0] = c[1];
        c[1] = t;
    }
    // 4800 and 1850 become 480 and 185. Both limits must be exceeded, so sizes already in the
    // smaller unit pass unchanged.
    if (c[0] > 2000 && c[1] > 1000) {
        c[0] /= 10;
        c[1] /= 10;
    }
    // These three values of c[6] mark a set-up given 1.5 times too large for the stored form: 660,
    // 720 and 780 become 440, 480 and 520. The sizes shrink with it, cut to whole numbers, so 185
    // becomes 123. The results match none of the three, so a second pass would change nothing.
    if (c[6] == 660 || c[6] == 720 || c[6] == 780) {
        c[0] = (int32_t)(c[0] / 1.5);
        c[1] = (int32_t)(c[1] / 1.5);
        c[5] = (int32_t)(c[5] / 1.5);
        c[6] = c[6] == 660 ? 440 : c[6] == 720 ? 480 : 520;
        ZLOGI("---------Debug:%d,%d,%d,%d", c[0], c[1], c[5], c[6]);
    }
}

} // namespace

extern "C" {

ZARN_EXPORT JNIEXPORT jint JNICALL Java_com_vondrel_zarn_ZARN_Init(JNIEnv *env, jobject, jstring files_path)
{
    try {
        return init(env, files_path);
    } catch (...) {
        ZLOGE("---------ZARN_Init failed");
        return kRefused;
    }
}

// Must be called on the GL thread. The camera texture is copied out before the lock is taken, so a
// null or empty array is refused without waiting. Other entries may have to wait for a whole
// frame, pacing included.
ZARN_EXPORT JNIEXPORT jint JNICALL Java_com_vondrel_zarn_ZARN_Draw(JNIEnv *env, jobject, jintArray frame)
{
    if (!ready())
        return kNotReady;
    try {
        jint cam = -1;
        if (!copyInts(env, frame, &cam, 1))
            return kRefused;
        // Held through the pacing sleep and the frame; signals go out under it.
        std::lock_guard<std::mutex> lock(gApiMutex);
        return ZarnFrame(cam);
    } catch (...) {
        return kRefused;
    }
}

ZARN_EXPORT JNIEXPORT jint JNICALL Java_com_vondrel_zarn_ZARN_SetCmd(JNIEnv *, jobject, jint cmd, jint value)
{
    try {
        jint result = 1;
        if (!ready()) {
            std::lock_guard<std::mutex> lock(gApiMutex);
            return pendingCommand(cmd, value, &result) ? result : kNotReady;
        }
        std::lock_guard<std::mutex> lock(gApiMutex);
        // The four pending commands are tried first after Init as well, so ZarnSetCmd never
        // receives them from here.
        if (pendingCommand(cmd, value, &result))
            return result;
        return ZarnSetCmd(cmd, value);
    } catch (...) {
        return kRefused;
    }
}

ZARN_EXPORT JNIEXPORT jint JNICALL Java_com_vondrel_zarn_ZARN_SetCar(JNIEnv *env, jobject, jstring car, jint mode)
{
    try {
        JString name(env, car);
        ZLOGI("---------SetCar:%s,mode:%d", name.get() ? name.get() : "(null)", (int)mode);
        if (!ready())
            return kNotReady;
        std::lock_guard<std::mutex> lock(gApiMutex);
        jint r = kNotReady;
        // A null or empty name gives -5, like a car that does not exist; a mode out of range keeps
        // the -9 set above.
        if (mode >= 0 && mode <= kMaxCarMode)
            r = name.get() && name.get()[0] ? setCar(env, name.get(), mode) : -5;
        ZLOGI("---------SetCar:out");
        return r;
    } catch (...) {
        return kRefused;
    }
}

ZARN_EXPORT JNIEXPORT jfloatArray JNICALL Java_com_vondrel_zarn_ZARN_GetImagesPoints(JNIEnv *env, jobject)
{
    if (!ready())
        return nullptr;
    try {
        std::lock_guard<std::mutex> lock(gApiMutex);
        // Detection runs on every call, under the lock, and leaves its points in pViewParam, from
        // where they are copied to the new array. If that array cannot be allocated the answer is
        // null.
        ZarnDetectCorner();
        jfloatArray out = env->NewFloatArray(kImagePointCount);
        if (out)
            env->SetFloatArrayRegion(out, 0, kImagePointCount, pViewParam->imagePoints.v);
        return out;
    } catch (...) {
        return nullptr;
    }
}

ZARN_EXPORT JNIEXPORT jintArray JNICALL Java_com_vondrel_zarn_ZARN_GetLumaRect(JNIEnv *env, jobject)
{
    if (!ready())
        return nullptr;
    try {
        std::lock_guard<std::mutex> lock(gApiMutex);
        jint rects[32];
        ZarnLumaRectsForJava(rects);
        jintArray out = env->NewIntArray(32);
        if (out)
            env->SetIntArrayRegion(out, 0, 32, rects);
        return out;
    } catch (...) {
        return nullptr;
    }
}

ZARN_EXPORT JNIEXPORT jint JNICALL Java_com_vondrel_zarn_ZARN_SetLuma(JNIEnv *env, jobject, jfloatArray luma)
{
    if (!ready())
        return kNotReady;
    try {
        jfloat m[kLumaMeans];
        // Fewer than eight means, or a null array, are refused before the lock is taken, and the
        // stored balance stays as it was.
        if (!copyFloats(env, luma, m, kLumaMeans))
            return kRefused;
        std::lock_guard<std::mutex> lock(gApiMutex);
        ZarnSetLuma(m);
        return 1;
    } catch (...) {
        return kRefused;
    }
}

ZARN_EXPORT JNIEXPORT jint JNICALL Java_com_vondrel_zarn_ZARN_Debug(JNIEnv *env, jobject, jintArray calib,
                                                                     jfloatArray points)
{
    if (!ready())
        return kNotReady;
    try {
        jint c[kCalibInts];
        if (!copyInts(env, calib, c, kCalibInts) || !points)
            return kRefused;
        // Points beyond the stored count are ignored. An array of 8 floats replaces the first 8
        // values and leaves the others.
        jsize n = env->GetArrayLength(points);
        if (n > kImagePointCount)
            n = kImagePointCount;
        std::lock_guard<std::mutex> lock(gApiMutex);
        // A shorter array keeps the stored points beyond its end.
        jfloat p[kImagePointCount];
        memcpy(p, pViewParam->imagePoints.v, sizeof p);
        if (!copyFloats(env, points, p, n))
            return kRefused;
        ZLOGI("---------Debug:%d,%d,%d,%d,%d,%f,rq52:%d", c[0], c[1], c[4], c[5], c[6], n > 0 ? p[0] : 0.0f, c[8]);
        // Written only after both arrays were copied, so a refused call changes nothing stored.
        // The sizes are normalised in place, and this must happen before ZarnDebug().
        memcpy(pViewParam->calib.v, c, sizeof c);
        memcpy(pViewParam->imagePoints.v, p, sizeof p);
        normaliseCalib(pViewParam->calib.v);
        int done = ZarnDebug();
        // The buffers are not rebuilt here: the flag makes the next frame do it in
        // reloadPictures().
        if (done == 1)
            pViewParam->vboRebuild = 1;
        return done;
    } catch (...) {
        return kRefused;
    }
}

ZARN_EXPORT JNIEXPORT jint JNICALL Java_com_vondrel_zarn_ZARN_GenPlate(JNIEnv *env, jobject, jint province,
                                                                        jstring text, jint colour)
{
    if (!ready())
        return kNotReady;
    try {
        JString t(env, text);
        // Checked before the lock: colour must be 0, 1 or 2 and the text present. province is
        // passed on unchecked.
        if (colour < 0 || colour > 2 || !t.get())
            return kRefused;
        std::lock_guard<std::mutex> lock(gApiMutex);
        ZarnGenPlate(province, t.get(), colour);
        // The next frame reads plate.png into the plate texture again, so the caller needs no GL
        // context.
        pViewParam->reloadPlate = 1;
        return 1;
    } catch (...) {
        return kRefused;
    }
}

ZARN_EXPORT JNIEXPORT jint JNICALL Java_com_vondrel_zarn_ZARN_SetTirePressure(JNIEnv *env, jobject, jintArray data)
{
    if (!ready())
        return kNotReady;
    try {
        jint d[kTirePressureInts];
        // All 24 values are required; a shorter array is refused as a whole, so no wheel is
        // updated from partial data.
        if (!copyInts(env, data, d, kTirePressureInts))
            return kRefused;
        std::lock_guard<std::mutex> lock(gApiMutex);
        return setTirePressure(d);
    } catch (...) {
        return kRefused;
    }
}

} // extern "C"
