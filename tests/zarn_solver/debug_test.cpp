/*
 * Runs the calibration entry points end to end against a temporary directory tree and checks what
 * they leave in the view parameters, the f_ arrays and the files. The fixture builds a cloth
 * set-up in vp->calib, projects synthetic pictures from it into vp->imagePoints, and plants marker
 * text in the cache files so that a rewrite or a drop can be told from no change. The set-up has
 * to be in place before the pictures, because they are computed from it. The last suite goes
 * through the JNI entry with arrays from a real JVM.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <jni.h>
#include <string>

#include "driver_fixture.h"
#include "surround/engine_calibration.h"
#include "surround/jni_state.h"
#include "surround/mesh_setup.h"
#include "test_root.h"

// Declared by hand and linked by its C name alone, so the linker will not notice if this parameter
// list stops matching the definition.
extern "C" jint Java_com_vondrel_zarn_ZARN_Debug(JNIEnv *env, jobject, jintArray calib, jfloatArray points);

namespace {

const char *const kCaches[] = {"data.bin", "data2d.bin", "dataF.bin", "dataB.bin", "dataL.bin", "dataR.bin"};

// A file that cannot be opened reads as an empty string, so a dropped cache also counts as "not
// stale".
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class EngineCalibration : public DriverFixture {
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        files = root.path() + "/files/";
        std::filesystem::create_directories(files + "common");
        std::filesystem::create_directories(root.at("/sdcard/zarn"));
        snprintf(vp->filesPath, sizeof vp->filesPath, "%s", files.c_str());
        vp->viewport2D[2] = 352;
        vp->viewport2D[3] = 597;
        vp->flatModel.flatDistance = 220;
        vp->meshLengthMargin = 8;
        vp->meshWidthMargin = 10;
        ZarnBowlParams(vp.get());
        // DriverFixture::SetUp clears the working arrays but not these globals. Without the reset,
        // results of an earlier test could satisfy the checks here.
        f_intrinsic_matrixArray = {};
        f_omc = {};
    }

    std::string common(const char *name) const { return files + "/common/" + name; }

    void writeStale()
    {
        // Each temporary stream closes at the end of its statement, so the markers are on disk
        // before the calibration starts.
        for (const char *name : kCaches)
            std::ofstream(common(name)) << "stale";
        std::ofstream(common("params.bin")) << "old params";
    }

    // A picture of the cloth in every camera for the set-up in vp->calib.
    void pictures(int lensRow)
    {
        // picture() without a chessboard fills just the 16 floats of each camera's squares; the
        // chessboard slots from index 64 on keep these placeholders.
        placeholders(vp->imagePoints.v);
        double s = zarnCalibScale(vp->calib.v);
        for (int c = 0; c < kCameraCount; c++)
            picture(vp->calib.v, c, false, synth::scaled(synth::headUnitCamera(c, vp->calib[0], lens[lensRow]), s),
                    vp->imagePoints.v);
    }

    void setCalib(int length, int width, int type)
    {
        int c[10] = {length, width, 57, 85, type, 0, 440, 0, 0, 0};
        memcpy(vp->calib.v, c, sizeof c);
    }

    TestRoot root;
    std::string files;
};

TEST_F(EngineCalibration, SuccessSavesRescalesAndRewritesTheCaches)
{
    // Stored widths drop the fraction: 190 * 520 / 600 = 164.67 is kept as 164, and 180 * 445 /
    // 500 = 160.2 as 160.
    struct Case {
        int length, width, type, storedLength, storedWidth;
    };
    // Long cars take the reference length, others lose 55 cm; the width
    // follows in the same ratio; the small-square cloth keeps both.
    const Case cases[] = {{600, 190, 0, 520, 164}, {500, 180, 0, 445, 160}, {600, 190, 1, 600, 190}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        // Needed on every pass, since a successful run overwrites calib[0] and calib[1] with the
        // stored sizes.
        setCalib(c.length, c.width, c.type);
        pictures(2);
        writeStale();
        ASSERT_EQ(ZarnDebug(), 1);
        EXPECT_EQ(vp->calib[0], c.storedLength);
        EXPECT_EQ(vp->calib[1], c.storedWidth);
        EXPECT_EQ(vp->vehicleLength, c.storedLength);
        EXPECT_EQ(vp->vehicleWidth, c.storedWidth);
        // The 8 is the meshLengthMargin given in SetUp.
        EXPECT_EQ(bowlModelOf(vp.get(), 1).meshCarLength, c.storedLength - 8);
        // The caches were dropped and written again from the new parameters.
        // (The flat model's grid needs the screen set-up, which this fixture
        // does not make, so data2d.bin is only dropped.)
        for (const char *name : kCaches) {
            if (std::string(name) != "data2d.bin") {
                EXPECT_TRUE(std::filesystem::exists(common(name))) << name;
            }
            EXPECT_NE(slurp(common(name)), "stale") << name;
        }
        EXPECT_EQ(slurp(common("params.bin")).size(), kParamsFileSize);
        EXPECT_EQ(slurp(root.at("/sdcard/zarn/params.bin")), slurp(common("params.bin")));
        for (int cam = 0; cam < kCameraCount; cam++) {
            EXPECT_EQ(f_omc[cam], omc[cam]);
            EXPECT_EQ(f_intrinsic_matrixArray[cam], m_intrinsic_matrixArray[cam]);
        }
    }
}

TEST_F(EngineCalibration, FailedCameraIsRecordedWithNothingWritten)
{
    setCalib(523, 190, 0);
    pictures(2);
    // Index 37 is the y of the third point in camera 2's block, which starts at 32.
    vp->imagePoints[2 * 16 + 5] = NAN; // camera 2
    writeStale();
    EXPECT_EQ(ZarnDebug(), 0);
    // The result is the failing camera's index plus one, so camera 2 gives 3.
    EXPECT_EQ(vp->calibResult, 3);
    EXPECT_EQ(vp->calib[0], 523);
    for (const char *name : kCaches)
        EXPECT_EQ(slurp(common(name)), "stale") << name;
    EXPECT_EQ(slurp(common("params.bin")), "old params");
    EXPECT_FALSE(std::filesystem::exists(root.at("/sdcard/zarn/params.bin")));
    // Camera 0 had usable points, yet its matrix keeps the zeros from SetUp: one failed camera
    // holds back the results of the others.
    EXPECT_EQ(f_intrinsic_matrixArray[0], cv::Matx33d());
}

TEST_F(EngineCalibration, ReloadWithoutAFileRunsTheDefaultCalibration)
{
    // Values unlike the defaults, so the checks below can pass only if the reload replaces them.
    setCalib(0, 0, 7);
    writeStale();
    // writeStale() also creates params.bin, which must go for the reload to find no file.
    std::filesystem::remove(common("params.bin"));
    ZarnDebugExt();
    // The default length stays 523; the 55 cm reduction seen after ZarnDebug() does not show here.
    EXPECT_EQ(vp->calib[0], 523);
    EXPECT_EQ(vp->calib[1], 190);
    EXPECT_EQ(vp->calib[4], 0);
    EXPECT_EQ(vp->vehicleLength, 523);
    EXPECT_EQ(vp->vboRebuild, 1);
    for (const char *name : kCaches)
        EXPECT_NE(slurp(common(name)), "stale") << name;
    EXPECT_EQ(slurp(common("params.bin")).size(), kParamsFileSize);
    for (int cam = 0; cam < kCameraCount; cam++)
        EXPECT_GT(f_intrinsic_matrixArray[cam](0, 0), 100.0) << cam;
    // A second reload reads the file and keeps it.
    std::string saved = slurp(common("params.bin"));
    // Cleared so that the 1 checked below must come from the second reload.
    vp->vboRebuild = 0;
    ZarnDebugExt();
    EXPECT_EQ(slurp(common("params.bin")), saved);
    EXPECT_EQ(vp->vboRebuild, 1);
}

// The Debug entry with a real JVM's arrays: degenerate points end in the
// refusal, good ones in a rebuild request; nothing is thrown into Java.
class DebugEntry : public EngineCalibration {
protected:
    // Runs once before the suite's first test. The JNIEnv belongs to the thread that creates the
    // JVM, so call() must stay on that thread.
    static void SetUpTestSuite()
    {
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_6;
        JNI_CreateJavaVM(&jvm, (void **)&env, &args);
    }
    // A JVM cannot be created twice in one process; it lives until the end.

    jint call(const int *calib, const float *points, int count)
    {
        jintArray c = env->NewIntArray(10);
        env->SetIntArrayRegion(c, 0, 10, calib);
        jfloatArray p = env->NewFloatArray(count);
        env->SetFloatArrayRegion(p, 0, count, points);
        jint r = Java_com_vondrel_zarn_ZARN_Debug(env, nullptr, c, p);
        EXPECT_FALSE(env->ExceptionCheck());
        // This native thread never returns to Java, which would free local references, so they are
        // released by hand.
        env->DeleteLocalRef(c);
        env->DeleteLocalRef(p);
        return r;
    }

    static JavaVM *jvm;
    static JNIEnv *env;
};
JavaVM *DebugEntry::jvm = nullptr;
JNIEnv *DebugEntry::env = nullptr;

TEST_F(DebugEntry, DegeneratePointsReturnNormally)
{
    // env stays null if the JVM could not be created; stop before call() uses it.
    ASSERT_NE(env, nullptr);
    gJniState.initialised = 1;
    int calib[10] = {523, 190, 57, 85, 0, 0, 440, 0, 0, 0};
    // Serves pictures(), which reads vp->calib; the entry itself gets its set-up from the array
    // passed to call().
    setCalib(523, 190, 0);
    pictures(2);
    float good[kImagePointCount];
    memcpy(good, vp->imagePoints.v, sizeof good);

    float points[kImagePointCount];
    memcpy(points, good, sizeof points);
    points[0] = NAN;
    EXPECT_EQ(call(calib, points, kImagePointCount), 0);
    EXPECT_EQ(vp->calibResult, 1);
    memcpy(points, good, sizeof points);
    for (int i = 0; i < 16; i++)
        points[16 + i] = 300; // camera 1: one repeated point
    EXPECT_EQ(call(calib, points, kImagePointCount), 0);
    EXPECT_EQ(vp->calibResult, 2);
    EXPECT_EQ(vp->vboRebuild, 0);

    // Java's length in millimetres: divided by 10 before the calibration.
    int mm[10] = {5230, 1900, 57, 85, 0, 0, 440, 0, 0, 0};
    vp->calibResult = 0;
    EXPECT_EQ(call(mm, good, kImagePointCount), 1);
    EXPECT_EQ(vp->vboRebuild, 1);
    // 5230 / 10 = 523, then less 55 gives 468, the same length rule as for ZarnDebug().
    EXPECT_EQ(vp->calib[0], 523 - 55);
    // The flag is a global that outlives the fixture, so it is put back for later tests.
    gJniState.initialised = 0;
}

} // namespace
