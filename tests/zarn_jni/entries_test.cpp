// The JNI entries' own rules (tyre values, the calibration set-up's
// normalisation, car selection and installation), called with the arrays and
// strings of a JVM created in the test process, with their log lines.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <jni.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/android_log.h"
#include "surround/car_quads.h"
#include "surround/jni_state.h"
#include "surround/view_param.h"
#include "test_root.h"

extern "C" {
// Declared by hand, so the tests call the entries as plain functions and no Java class is needed.
// With C linkage the linker matches the name alone, so a changed parameter list has to be repeated
// here or the arguments are misread silently.
jint Java_com_vondrel_zarn_ZARN_SetTirePressure(JNIEnv *, jobject, jintArray);
jint Java_com_vondrel_zarn_ZARN_Debug(JNIEnv *, jobject, jintArray, jfloatArray);
jint Java_com_vondrel_zarn_ZARN_SetCar(JNIEnv *, jobject, jstring, jint);
jint Java_com_vondrel_zarn_ZARN_GenPlate(JNIEnv *, jobject, jint, jstring, jint);
}

namespace {

// Shared by the tests of this process, so SetUp empties it, and a test empties it again before a
// call whose lines it wants to see alone.
std::vector<std::string> gLines;

void keepLine(int, const char *tag, const char *text)
{
    // Other tags are dropped, so that a count or an absence checked in gLines concerns the
    // entries' own lines only.
    if (strcmp(tag, "VONDREL") == 0)
        gLines.push_back(text);
}

bool logged(const std::string &line)
{
    // The whole line has to be equal, not just a part of it; its position and the number of
    // repeats do not matter.
    for (const std::string &l : gLines)
        if (l == line)
            return true;
    return false;
}

void writeFile(const std::string &path, size_t bytes)
{
    // An ofstream does not create missing folders, so without this the write would fail without a
    // message and the test would see a missing file.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// One record of a car package: name length, name, data length, data, 4 bytes.
void addRecord(std::string &pkg, const std::string &name, size_t bytes)
{
    // Low byte first, whatever the byte order of the host: 1025 (0x401) becomes 01 04 00 00.
    auto le32 = [&pkg](uint32_t v) {
        for (int i = 0; i < 4; i++)
            pkg.push_back((char)(v >> (8 * i)));
    };
    le32((uint32_t)name.size());
    pkg += name;
    le32((uint32_t)bytes);
    pkg += std::string(bytes, 'p');
    // Appended as a C string, which works because none of the four bytes is zero; a zero byte
    // would cut the trailer short and shift the next record.
    pkg += "\x11\x22\x33\x44";
}

// The JVM is shared by the whole suite, while each test gets its own ViewParam and folder tree.
// The entries take no state argument, so SetUp points the globals at this test's objects and
// TearDown takes them back before the members are destroyed.
class ZarnEntries : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_6;
        // The result is not looked at here: if creation fails env stays null, and the assertion in
        // SetUp stops each test before it uses it.
        JNI_CreateJavaVM(&jvm, (void **)&env, &args);
    }
    // A JVM cannot be created twice in one process; it lives until the end.

    void SetUp() override
    {
        ASSERT_NE(env, nullptr);
        vp = std::make_unique<ViewParam>();
        // The entries work on this global, so it must be set before the first call of an entry.
        pViewParam = vp.get();
        // The slash at the end belongs to the value, because paths are built by appending to it;
        // the expected log lines rely on the same form.
        files = root.path() + "/files/";
        std::filesystem::create_directories(files + "common/plate");
        snprintf(vp->filesPath, sizeof vp->filesPath, "%s", files.c_str());
        for (int i = 0; i < 4; i++) {
            // Both start values, -1 and 100, lie outside what SetTirePressure accepts, so a
            // reading found later can only have been stored by a call.
            vp->tirePressure[i] = -1;
            vp->tireTemperature[i] = 100;
        }
        vp->carAlphaImages = 1;
        // Opens the entries: with 0 here SetCar returns -9 for a mode it would otherwise take.
        gJniState.initialised = 1;
        gLines.clear();
        plat_log_set_hook(keepLine);
    }
    void TearDown() override
    {
        // The hook goes first, and pViewParam is cleared while vp still exists, so the global does
        // not keep pointing at a destroyed ViewParam.
        plat_log_set_hook(nullptr);
        gJniState.initialised = 0;
        pViewParam = nullptr;
    }

    // Hands over the 24 integers in one array: 0-3 pressures, 4-7 temperatures, 8-11 states, 12-23
    // flags. The last 16 appear as tireState[0..15].
    jint tires(const int *d)
    {
        jintArray a = env->NewIntArray(24);
        env->SetIntArrayRegion(a, 0, 24, d);
        jint r = Java_com_vondrel_zarn_ZARN_SetTirePressure(env, nullptr, a);
        // The test thread does not return to Java between calls, so local references would pile up
        // unless they are released here.
        env->DeleteLocalRef(a);
        return r;
    }

    jint debug(const int *calib, float point0)
    {
        jintArray c = env->NewIntArray(10);
        env->SetIntArrayRegion(c, 0, 10, calib);
        // Points no camera can be calibrated from: the set-up is stored, nothing solved.
        std::vector<float> pts(kImagePointCount, NAN);
        // One finite value among the NANs, because the entry prints the first point in its log
        // line and a test compares that text.
        pts[0] = point0;
        jfloatArray p = env->NewFloatArray(kImagePointCount);
        env->SetFloatArrayRegion(p, 0, kImagePointCount, pts.data());
        jint r = Java_com_vondrel_zarn_ZARN_Debug(env, nullptr, c, p);
        // Checked before the next JNI calls, since most of them must not be made while an
        // exception is pending.
        EXPECT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(c);
        env->DeleteLocalRef(p);
        return r;
    }

    jint setCar(const char *car, int mode)
    {
        // A null car is passed on as a null jstring, which is also why the release below is
        // conditional.
        jstring s = car ? env->NewStringUTF(car) : nullptr;
        jint r = Java_com_vondrel_zarn_ZARN_SetCar(env, nullptr, s, mode);
        EXPECT_FALSE(env->ExceptionCheck());
        if (s)
            env->DeleteLocalRef(s);
        return r;
    }

    // A name handed over with a NUL inside, as Java strings can hold one.
    jint setCarWithNul(const std::string &before, const std::string &after, int mode)
    {
        // Built from UTF-16 units with an explicit length, because NewStringUTF would end the name
        // at the NUL. Widening char by char is right for ASCII names only.
        std::vector<jchar> chars(before.begin(), before.end());
        chars.push_back(0);
        chars.insert(chars.end(), after.begin(), after.end());
        jstring s = env->NewString(chars.data(), (jsize)chars.size());
        jint r = Java_com_vondrel_zarn_ZARN_SetCar(env, nullptr, s, mode);
        env->DeleteLocalRef(s);
        return r;
    }

    // An installed car folder with the given file sizes.
    void installed(const std::string &car, size_t params, size_t tire, bool allAngles)
    {
        // The name is appended unchecked on purpose: "../outside" lands in files/outside, which
        // lets a test place a complete car beyond .tmp/.
        std::string dir = files + ".tmp/" + car;
        writeFile(dir + "/params.bin", params);
        writeFile(dir + "/tires/right_30/f5.tlx", tire);
        if (allAngles)
            writeFile(dir + "/color/all/0.tlx", 16);
    }

    std::string package(const std::string &car, size_t params, size_t tire)
    {
        std::string pkg;
        // Record names start with the car's name and use backslashes; after installation the same
        // file is found at .tmp/<car>/params.bin with forward slashes.
        addRecord(pkg, car + "\\params.bin", params);
        addRecord(pkg, car + "\\tires\\right_30\\f5.tlx", tire);
        std::string path = files + "common/" + car + ".pkg";
        // The temporary stream is destroyed at the end of the statement, so the package is flushed
        // and closed before its path is returned.
        std::ofstream(path, std::ios::binary) << pkg;
        return path;
    }

    static JavaVM *jvm;
    // Belongs to the thread that created the JVM; another thread has to attach and use its own
    // JNIEnv.
    static JNIEnv *env;
    TestRoot root;
    std::string files;
    std::unique_ptr<ViewParam> vp;
};
JavaVM *ZarnEntries::jvm = nullptr;
JNIEnv *ZarnEntries::env = nullptr;

// Three calls in a row: values at the edges of the ranges are stored, values just past them leave
// the old ones, and then real changes mark only their own tyres for a new picture.
TEST_F(ZarnEntries, TirePressureKeepsOnlyValuesInRange)
{
    int d[24] = {};
    // pressures, temperatures, four states, twelve flags
    const int first[24] = {230, 999, 0, 1, -99, 99, 0, 25, 0, 1, 2, 2, -1, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 1};
    memcpy(d, first, sizeof d);
    EXPECT_EQ(tires(d), 1);
    EXPECT_EQ(vp->tirePressure[0], 230);
    EXPECT_EQ(vp->tirePressure[1], 999);
    EXPECT_EQ(vp->tireTemperature[0], -99);
    EXPECT_EQ(vp->tireTemperature[1], 99);
    EXPECT_EQ(vp->tireState[2], 2);
    EXPECT_EQ(vp->tireState[4], -1); // negative flags are taken
    EXPECT_EQ(vp->tireState[15], 1);

    // Set to 1 by hand, so that a 0 afterwards shows which tyres the entry regards as changed.
    for (int i = 0; i < 4; i++)
        vp->tirePressureLoaded[i] = 1;
    // 1000 and -1 as pressures and -100 and 100 as temperatures are each one step outside the
    // range. Refusal is per value: the call still returns 1 and state 2 is taken, going from 2 to
    // 1.
    const int second[24] = {1000, -1, 0, 1, -100, 100, 0, 25, 3, -1, 1, 2, 3, 5, 1, 2, 0, 0, 0, 0, 0, 0, 0, 1};
    memcpy(d, second, sizeof d);
    EXPECT_EQ(tires(d), 1);
    EXPECT_EQ(vp->tirePressure[0], 230);
    EXPECT_EQ(vp->tirePressure[1], 999);
    EXPECT_EQ(vp->tireTemperature[0], -99);
    EXPECT_EQ(vp->tireTemperature[1], 99);
    EXPECT_EQ(vp->tireState[0], 0);  // 3 refused
    EXPECT_EQ(vp->tireState[1], 1);  // -1 refused
    EXPECT_EQ(vp->tireState[2], 1);
    EXPECT_EQ(vp->tireState[4], -1); // 3 refused
    EXPECT_EQ(vp->tireState[5], 0);  // 5 refused
    // Nothing of tyres 0, 1 changed: their pictures stay; 2 and 3 were equal too.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(vp->tirePressureLoaded[i], 1) << i;

    // Index 2 is the pressure of tyre 2 (0 to 240) and index 7 the temperature of tyre 3 (25 to
    // 30). The array still carries the refused 1000 for tyre 0, which must not count as a change.
    d[2] = 240; // one pressure and one temperature change: those tyres only
    d[7] = 30;
    EXPECT_EQ(tires(d), 1);
    EXPECT_EQ(vp->tirePressureLoaded[0], 1);
    EXPECT_EQ(vp->tirePressureLoaded[2], 0);
    EXPECT_EQ(vp->tirePressureLoaded[3], 0);
}

TEST_F(ZarnEntries, DebugNormalisesTheSetUp)
{
    struct Case {
        int in[10];
        int out[10];
        const char *second; // the rescaling line, or null
    };
    // The steps run in the order swap, division by 10, scaling by 2/3 with truncation. The last
    // case passes through all of them: 2850,7850 becomes 7850,2850, then 785,285, then 523,190,
    // and 720 becomes 480. Indices 2 and 3 are not scaled.
    const Case cases[] = {
        // width before length: swapped
        {{190, 523, 57, 85, 0, 0, 440, 0, 0, 0}, {523, 190, 57, 85, 0, 0, 440, 0, 0, 0}, nullptr},
        // millimetres
        {{5230, 1900, 57, 85, 0, 0, 440, 0, 0, 0}, {523, 190, 57, 85, 0, 0, 440, 0, 0, 0}, nullptr},
        // only beyond both limits
        {{2000, 1900, 57, 85, 0, 0, 440, 0, 0, 0}, {2000, 1900, 57, 85, 0, 0, 440, 0, 0, 0}, nullptr},
        {{2001, 1000, 57, 85, 0, 0, 440, 0, 0, 0}, {2001, 1000, 57, 85, 0, 0, 440, 0, 0, 0}, nullptr},
        // the large cloths, truncated
        {{785, 286, 57, 85, 0, 91, 720, 0, 0, 0}, {523, 190, 57, 85, 0, 60, 480, 0, 0, 0}, "---------Debug:523,190,60,480"},
        {{660, 300, 57, 85, 0, 0, 660, 0, 0, 0}, {440, 200, 57, 85, 0, 0, 440, 0, 0, 0}, "---------Debug:440,200,0,440"},
        {{780, 300, 57, 85, 0, 3, 780, 0, 0, 0}, {520, 200, 57, 85, 0, 2, 520, 0, 0, 0}, "---------Debug:520,200,2,520"},
        // millimetres of a large cloth: swapped, divided, rescaled
        {{2850, 7850, 57, 85, 0, 0, 720, 0, 0, 0}, {523, 190, 57, 85, 0, 0, 480, 0, 0, 0}, "---------Debug:523,190,0,480"},
    };
    for (const Case &c : cases) {
        gLines.clear();
        EXPECT_EQ(debug(c.in, 1.0f), 0);
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(vp->calib[i], c.out[i]) << c.in[0] << "," << c.in[1] << " [" << i << "]";
        int rescaled = 0;
        // The line that echoes the input has the same prefix but carries "rq52", so it is left out
        // and only the rescaling line counts. rfind with position 0 tests the prefix.
        for (const std::string &l : gLines)
            rescaled += l.rfind("---------Debug:", 0) == 0 && l.find("rq52") == std::string::npos;
        EXPECT_EQ(rescaled, c.second ? 1 : 0);
        if (c.second) {
            EXPECT_TRUE(logged(c.second)) << c.second;
        }
    }
    // With no camera solved from the NAN points there is nothing to rebuild the meshes for.
    EXPECT_EQ(vp->vboRebuild, 0);

    gLines.clear();
    // The echo shows the input before normalisation, so 190,523 stays unswapped. It prints indices
    // 0, 1, 4, 5 and 6, the first point, and then index 8 after "rq52:".
    const int calib[10] = {190, 523, 0, 0, 1, 85, 440, 0, 7, 0};
    debug(calib, 326.5f);
    EXPECT_TRUE(logged("---------Debug:190,523,1,85,440,326.500000,rq52:7"));
}

// Both refusals return -9, but only the one for the mode also logs "SetCar:out"; that line tells
// them apart.
TEST_F(ZarnEntries, SetCarRefusesModesOutsideTheRange)
{
    for (int mode : {11, -1}) {
        gLines.clear();
        EXPECT_EQ(setCar("sedan", mode), -9);
        EXPECT_TRUE(logged("---------SetCar:sedan,mode:" + std::to_string(mode)));
        EXPECT_TRUE(logged("---------SetCar:out"));
    }
    gJniState.initialised = 0;
    gLines.clear();
    EXPECT_EQ(setCar("sedan", 0), -9);
    EXPECT_TRUE(logged("---------SetCar:sedan,mode:0"));
    EXPECT_FALSE(logged("---------SetCar:out"));
}

TEST_F(ZarnEntries, SelectedCarNeedsFilesLargerThanTheLimits)
{
    struct Case {
        const char *car;
        size_t params, tire;
        jint want;
    };
    // Each refused car has one file exactly at its limit and the other just above, which shows
    // that both comparisons are strict: more than 1024 and more than 512 bytes.
    const Case cases[] = {{"a", 1024, 513, -5}, {"b", 1025, 512, -5}, {"c", 1025, 513, 1}};
    for (const Case &c : cases) {
        installed(c.car, c.params, c.tire, false);
        gLines.clear();
        EXPECT_EQ(setCar(c.car, 0), c.want) << c.car;
        EXPECT_TRUE(logged(std::string("---------set car ") + c.car + "," + std::to_string(c.params) + "," +
                           std::to_string(c.tire)))
            << c.car;
        // Compares two truth values: the failure line must be there for -5 and must be absent for
        // a selected car.
        EXPECT_EQ(logged(std::string("---------set car ") + c.car + " failed!car not exist."), c.want == -5) << c.car;
    }
    gLines.clear();
    // A missing file is logged with size -1, and the refused selection leaves the previously
    // chosen car "c" in place.
    EXPECT_EQ(setCar("none", 0), -5);
    EXPECT_TRUE(logged("---------set car none,-1,-1"));
    EXPECT_STREQ(vp->carName, "c");
    EXPECT_EQ(bowlModelOf(vp.get(), 1).angleStep, 24); // no 0.tlx: every 24th angle only
    EXPECT_EQ(vp->doorsChanged, 1);
    EXPECT_EQ(vp->carAngleCacheOn, 0);
}

TEST_F(ZarnEntries, SelectionBeforeTheFirstFramePreloadsAngles)
{
    installed("sedan", 2048, 1024, true);
    // The single top picture (carTop2Texture) is loaded again for the new car;
    // the door-state top picture follows doorsChanged.
    vp->commonTextureLoaded[ZarnCarTop2Slot(vp.get())] = 1;
    vp->carAngleLoaded = 1;
    vp->sideCarLoaded[3] = 1;
    EXPECT_EQ(setCar("sedan", 4), 1);
    EXPECT_EQ(bowlModelOf(vp.get(), 1).angleStep, 1);
    EXPECT_EQ(vp->carAngleCacheOn, 1);
    EXPECT_EQ(vp->commonTextureLoaded[ZarnCarTop2Slot(vp.get())], 0);
    EXPECT_EQ(vp->doorsChanged, 1);
    EXPECT_EQ(vp->carAngleLoaded, 0);
    EXPECT_EQ(vp->sideCarLoaded[3], 0);
    // Mode 4 loads the first 48 angles. Column 0 is the picture and column 1 its alpha picture,
    // both wanted because SetUp turns alpha pictures on.
    for (int i = 0; i < kAngleSteps; i++) {
        EXPECT_EQ(vp->carAngleCacheLoaded[i][0], i < 48 ? 1 : 0) << i;
        EXPECT_EQ(vp->carAngleCacheLoaded[i][1], i < 48 ? 1 : 0) << i;
    }

    // Without alpha pictures only the pictures themselves; mode 10 takes all.
    vp->carAlphaImages = 0;
    // The alpha flags that mode 4 left at 1 for the first 48 angles must read 0 now, so a
    // selection has to clear old flags before it preloads.
    EXPECT_EQ(setCar("sedan", 10), 1);
    for (int i = 0; i < kAngleSteps; i++) {
        EXPECT_EQ(vp->carAngleCacheLoaded[i][0], 1) << i;
        EXPECT_EQ(vp->carAngleCacheLoaded[i][1], 0) << i;
    }
    EXPECT_EQ(setCar("sedan", 2), 1);
    EXPECT_EQ(vp->carAngleCacheLoaded[0][0], 0);

    // After the first frame the caches are dropped instead.
    vp->drawStarted = 1;
    // Marked by hand, as are the fields below, so that the reset by the next selection becomes
    // visible.
    vp->carAngleCacheLoaded[5][0] = 1;
    vp->sideComposedL = vp->sideComposedR = 1;
    vp->flashCounter = 9;
    EXPECT_EQ(setCar("sedan", 3), 1);
    EXPECT_EQ(vp->carAngleCacheLoaded[5][0], 0);
    EXPECT_EQ(vp->sideComposedL, 0);
    EXPECT_EQ(vp->sideComposedR, 0);
    EXPECT_EQ(vp->flashCounter, 0);
}

// Mode 1 installs a package from common/. Its limits are inclusive, unlike those of a selection:
// 1024 and 512 bytes install, although selecting a car with a 1024 byte params.bin gives -5.
TEST_F(ZarnEntries, PackageInstallChecksItsSizes)
{
    package("small", 1023, 600);
    gLines.clear();
    EXPECT_EQ(setCar("small.pkg", 1), -4);
    EXPECT_TRUE(logged("---------loadcar failed! small,1023,600"));
    package("thin", 2048, 511);
    EXPECT_EQ(setCar("thin.pkg", 1), -4);
    package("sedan", 1024, 512);
    EXPECT_EQ(setCar("sedan.pkg", 1), 1);
    EXPECT_EQ(std::filesystem::file_size(files + ".tmp/sedan/params.bin"), 1024u);
    EXPECT_STREQ(vp->carName, ""); // installing does not select

    // An absolute package path names the car after its last component.
    std::string abs = package("coupe", 2048, 1024);
    EXPECT_EQ(setCar(abs.c_str(), 1), 1);
    EXPECT_TRUE(std::filesystem::exists(files + ".tmp/coupe/tires/right_30/f5.tlx"));

    gLines.clear();
    EXPECT_EQ(setCar("missing.pkg", 1), -1);
    EXPECT_TRUE(logged("---------loadcar " + files + "common//missing.pkg failed!file not exist."));
    EXPECT_TRUE(logged("---------SetCar:out"));
}

// The callbacks take the thread's JNIEnv, attaching a native thread for the
// call and detaching it again; without a VM they log and give up.
TEST_F(ZarnEntries, CallbacksAttachTheirThreadForTheCall)
{
    // The handle is global, so the old value is kept and put back at the end for the tests that
    // follow.
    JavaVM *saved = gVmHandle;
    gVmHandle = nullptr;
    EXPECT_EQ(LoadTextureFunc("common/line.png", 1, kLoadCommonPicture), 0);
    NotifySigFunc(SIG_ANIM_START);
    EXPECT_TRUE(logged("-------------LoadTextureFunc,_jniEnv:NULL"));
    EXPECT_TRUE(logged("-------------NotifySigFunc,_jniEnv:NULL"));

    gVmHandle = jvm;
    // Starts at -1, so the 0 checked later proves that the callback returned and was not skipped.
    int loaded = -1;
    bool detached = false;
    std::thread t([&] {
        // No Java class in this process: no method id, so nothing is loaded.
        loaded = LoadTextureFunc("common/line.png", 1, kLoadCommonPicture);
        NotifySigFunc(SIG_ANIM_END);
        JNIEnv *e = nullptr;
        // GetEnv does not attach a thread, so JNI_EDETACHED here means that the callbacks undid
        // their own attachment.
        detached = jvm->GetEnv((void **)&e, JNI_VERSION_1_6) == JNI_EDETACHED;
    });
    // The thread writes the captured locals by reference; they may be read, and go out of scope,
    // only after the join.
    t.join();
    EXPECT_EQ(loaded, 0);
    EXPECT_TRUE(detached);
    gVmHandle = saved;
}

TEST_F(ZarnEntries, PlateColourOutsideTheRangeGeneratesNothing)
{
    jstring text = env->NewStringUTF("A12345");
    EXPECT_EQ(Java_com_vondrel_zarn_ZARN_GenPlate(env, nullptr, 0, text, 3), 0);
    EXPECT_EQ(Java_com_vondrel_zarn_ZARN_GenPlate(env, nullptr, 0, text, -1), 0);
    EXPECT_EQ(vp->reloadPlate, 0);
    EXPECT_FALSE(std::filesystem::exists(files + "common/plate/plate.png"));
    env->DeleteLocalRef(text);
}

} // namespace

TEST_F(ZarnEntries, CarNamesNeverLeaveTheCarFolders)
{
    // Folders a name could reach outside .tmp/ hold what a selection tests.
    installed("../outside", 2048, 1024, false);
    // These two files make files/ itself look like a car, which is what ".." would reach from
    // .tmp/. Their sizes pass the limits, so only the name can cause the refusal.
    writeFile(files + "params.bin", 2048);
    writeFile(files + "tires/right_30/f5.tlx", 1024);
    // Also needed so that "good/../../outside" leads through a folder that exists.
    installed("good", 2048, 1024, false);
    EXPECT_EQ(setCar("good", 0), 1);
    for (const char *name : {"..", "../outside", "good/../../outside", "/good"}) {
        for (int mode : {0, 2, 10}) {
            gLines.clear();
            EXPECT_EQ(setCar(name, mode), -5) << name << " mode " << mode;
            EXPECT_TRUE(logged(std::string("---------set car ") + name + " failed!car not exist.")) << name;
        }
    }
    gLines.clear();
    // Cut at its NUL this name would be "good", an installed car, so -5 shows that the full length
    // is judged.
    EXPECT_EQ(setCarWithNul("good", "x", 0), -5);
    EXPECT_EQ(setCarWithNul("", "good", 3), -5);
    EXPECT_STREQ(vp->carName, "good");
}

TEST_F(ZarnEntries, PackageNamesNeverLeaveTheCommonFolder)
{
    // Packages a relative name could reach outside common/.
    const std::string pkg = package("sedan", 2048, 1024);
    // The copies are valid packages at places the names below reach, so a -1 comes from the name
    // and not from a missing file.
    std::filesystem::copy_file(pkg, files + "sedan.pkg");
    std::filesystem::create_directories(files + "common/sub");
    std::filesystem::copy_file(pkg, files + "common/sub/sedan.pkg");
    for (const char *name : {"../sedan.pkg", "sub/sedan.pkg", ".."}) {
        gLines.clear();
        EXPECT_EQ(setCar(name, 1), -1) << name;
        EXPECT_TRUE(logged("---------loadcar " + files + "common//" + name + " failed!file not exist.")) << name;
    }
    // common/sedan.pkg exists, but the name is one NUL longer and must not match it.
    EXPECT_EQ(setCarWithNul("sedan.pkg", "", 1), -1);
    EXPECT_FALSE(std::filesystem::exists(files + ".tmp/sedan"));

    // An absolute package path installs; the name after its last "/" obeys the same rule.
    EXPECT_EQ(setCar(pkg.c_str(), 1), 1);
    EXPECT_TRUE(std::filesystem::exists(files + ".tmp/sedan/params.bin"));
    // The last component is "..", which would become the name of the car folder.
    const std::string dots = files + "common/..";
    gLines.clear();
    EXPECT_EQ(setCar(dots.c_str(), 1), -1);
    EXPECT_TRUE(logged("---------loadcar " + dots + " failed!file not exist."));
    EXPECT_EQ(setCar("sedan.pkg", 1), 1);
}
