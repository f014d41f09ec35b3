// ZarnCalScale on the Python-written params.bin, whole and cut at and inside
// every record; the scales, the plate, the orbit camera and the guide lines'
// tyre geometry it derives; ZarnGetPicSize's plate widening.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "car_fixture.h"
#include "egl_offscreen.h"
#include "log_capture.h"
#include "surround/car_params.h"
#include "surround/track_geometry.h"

using cartest::CarFolder;

namespace {

// Record boundaries of params.bin.
constexpr int kEnds[10] = {12, 76, 3148, 3168, 3264, 3288, 3312, 3328, 3520, 3808};
// Indexes kEnds, so the order must match it: record r spans kEnds[r - 1] to kEnds[r], with SIZE
// starting at 0. TOP2, for example, is bytes 3148 to 3168.
enum Rec { SIZE, TYRES_OFF, CORD, TOP2, PLATE, TYRES, LOOKAT, PICSIZE, LAMPS, DOORS };

// Keeps the complete params.bin in memory as `bytes`. Tests patch that copy with setFloat or
// setInt, then call writeParams to put all or a leading part of it on disk before ZarnCalScale
// reads it.
class CarParamsFile : public CarFolder {
protected:
    void SetUp() override
    {
        CarFolder::SetUp();
        ASSERT_TRUE(cartest::writeCarFolder(car, false));
        std::ifstream in(car + "/params.bin", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(bytes.size(), 3808u);
    }
    // Replaces the file with the first `length` bytes, which must not exceed bytes.size().
    void writeParams(size_t length)
    {
        std::ofstream(car + "/params.bin", std::ios::binary | std::ios::trunc).write(bytes.data(), (std::streamsize)length);
    }
    // Changes only the copy in memory; `at` is a byte offset into the file, and memcpy avoids any
    // alignment demand on it.
    void setFloat(size_t at, float v) { memcpy(&bytes[at], &v, 4); }
    void setInt(size_t at, int32_t v) { memcpy(&bytes[at], &v, 4); }

    std::vector<char> bytes;
};

TEST_F(CarParamsFile, WholeFileGivesEveryRecord)
{
    LogCapture log;
    ZarnCalScale();
    EXPECT_TRUE(log.has("------carTiresParamsCur:80.000000,140.000000"));
    EXPECT_TRUE(log.has("------carLookatAllCur:420.000000,560.000000"));
    EXPECT_TRUE(log.has("------carPicSizeCur:700.000000,500.000000"));
    EXPECT_TRUE(log.has("------carLampsOffset:30,3"));
    EXPECT_TRUE(log.has("------carDoorsOffset:10,2"));
    EXPECT_EQ(log.count("fail"), 0);

    EXPECT_EQ(carSizeCur[0], 4800);
    EXPECT_EQ(carTiresOffsetCur[4], 40);
    EXPECT_FLOAT_EQ(carCordCur[191][2], 291.0f);
    EXPECT_EQ(vp->carTop2Valid, 1);
    EXPECT_EQ(vp->plateEnabled, 1);
    EXPECT_FLOAT_EQ(carPlateCordCur[2], 5.0f); // 95 - 90
    EXPECT_FLOAT_EQ(carPlateCordCur[23], -10.0f);
    EXPECT_FLOAT_EQ(carPlateCordCur[0], -20.0f);
    EXPECT_FLOAT_EQ(carTiresParamsCur[2], -150.0f); // rear axle negated
    const BowlModel &o = bowlModelOf(vp.get(), 1);
    EXPECT_FLOAT_EQ(o.orbitEyeX, 420.0f);
    EXPECT_FLOAT_EQ(o.orbitPitch, 18.0f);
    EXPECT_FLOAT_EQ(carLookatAllCur[4], 50.0f);
    EXPECT_EQ(vp->doorImagesValid, 1);
    EXPECT_EQ(carDoorsOffset[17][1], 4 + 2 * 5);

    // carScale from carSizeCur; carTopScale and flatScale from the top record.
    EXPECT_FLOAT_EQ(o.carScale[1], (4600.0f / 10.0f) / 523.0f);
    // The length 4800 is reduced by 200 and divided by 10 before the comparison with the vehicle:
    // 460 / 523 is about 0.88, above the 0.8 floor, so it is not clamped.
    EXPECT_FLOAT_EQ(o.carScale[0], (1840.0f / 10.0f) / 190.0f);
    // r1 is the vehicle's width to length ratio, about 0.363, and r2 that of the car in the top
    // picture, 0.4. As r2 is larger, the first axis is stretched by r2 / r1, about 1.10, and the
    // second stays at 1.
    const float r1 = 190.0f / 523.0f, r2 = 80.0f / 200.0f; // r1 < r2
    EXPECT_FLOAT_EQ(vp->flatModel.carTopScale[0], r2 / r1);
    EXPECT_FLOAT_EQ(vp->flatModel.carTopScale[1], 1.0f);
    EXPECT_FLOAT_EQ(vp->flatModel.flatScale[0], r2 / r1);
    EXPECT_FLOAT_EQ(vp->flatModel.flatScale[1], 1.0f);
}

// The opposite branches of the whole-file test: the length scale hits its floor, the second axis
// is the one stretched, and the plate is refused.
TEST_F(CarParamsFile, ScalesOfANarrowTopPictureAndASmallCar)
{
    // 180 / 523 is about 0.34, so the result is clamped.
    setInt(0, 2000);              // (2000 - 200) / 10 / 523 is below 0.8
    setFloat(3148, 60.0f);        // top picture car width: r2 = 0.3 < r1
    setFloat(3168 + 8, 1.0f);     // plate not valid
    writeParams(bytes.size());
    ZarnCalScale();
    const BowlModel &o = bowlModelOf(vp.get(), 1);
    EXPECT_FLOAT_EQ(o.carScale[1], 0.8f);
    // With r2 = 0.3 below r1 = 0.363, the second axis gets r1 / r2, about 1.21, and the first
    // stays at 1.
    const float r1 = 190.0f / 523.0f, r2 = 60.0f / 200.0f;
    EXPECT_FLOAT_EQ(vp->flatModel.carTopScale[0], 1.0f);
    EXPECT_FLOAT_EQ(vp->flatModel.carTopScale[1], r1 / r2);
    EXPECT_FLOAT_EQ(vp->flatModel.flatScale[0], 1.0f);
    EXPECT_FLOAT_EQ(vp->flatModel.flatScale[1], r1 / r2);
    EXPECT_EQ(vp->plateEnabled, 0);
    // A valid plate has 90 taken off this value, as 95 became 5 above; a refused one keeps the
    // number from the file.
    EXPECT_FLOAT_EQ(carPlateCordCur[2], 1.0f); // unchanged
}

// Cuts the file where each record starts and two bytes into it, so record r is either absent or
// partial while all earlier ones are whole. Flags must drop to 0, and the orbit camera and picture
// size must fall back to their defaults.
TEST_F(CarParamsFile, CutFilesFailTheRecordsNotRead)
{
    for (int r = 0; r < 10; r++) {
        const int start = r == 0 ? 0 : kEnds[r - 1];
        for (int cut : {start, start + 2}) {
            SCOPED_TRACE(cut);
            // The global outlives each pass, so it is reset to tell a value kept from one read in
            // an earlier pass.
            memset(carSizeCur, 0, sizeof carSizeCur);
            carSizeCur[0] = 777; // kept when not read
            writeParams((size_t)cut);
            LogCapture log;
            ZarnCalScale();
            // A record counts as read only when its last byte is in the file. With cut 3170, TOP2
            // (end 3168) is read and PLATE (end 3264) is not. The largest cut is 3522, so DOORS is
            // never read here.
            auto read = [&](Rec rec) { return kEnds[rec] <= cut; };
            const BowlModel &o = bowlModelOf(vp.get(), 1);
            EXPECT_EQ(carSizeCur[0], read(SIZE) ? 4800 : 777);
            EXPECT_EQ(vp->carTop2Valid, read(TOP2) ? 1 : 0);
            EXPECT_EQ(vp->plateEnabled, read(PLATE) ? 1 : 0);
            EXPECT_EQ(log.has("------carTiresParamsCur read fail!"), !read(TYRES));
            EXPECT_EQ(log.has("------carLookatAllCur fail!"), !read(LOOKAT));
            if (!read(LOOKAT)) {
                EXPECT_FLOAT_EQ(o.orbitEyeX, 400.0f);
                EXPECT_FLOAT_EQ(o.orbitEyeY, 550.0f);
                EXPECT_FLOAT_EQ(o.orbitEyeZ, 500.0f);
                EXPECT_FLOAT_EQ(o.orbitPitch, 15.0f);
                EXPECT_FLOAT_EQ(carLookatAllCur[4], 60.0f);
                EXPECT_FLOAT_EQ(carLookatAllCur[5], 1.71f);
            }
            EXPECT_EQ(log.has("------carPicSizeCur fail!"), !read(PICSIZE));
            if (!read(PICSIZE)) {
                const float want[4] = {663.0f, 522.0f, 1018.0f, 595.0f};
                for (int i = 0; i < 4; i++)
                    EXPECT_FLOAT_EQ(carPicSizeCur[i], want[i]);
            }
            EXPECT_EQ(log.has("------carLampsOffset fail!"), !read(LAMPS));
            EXPECT_EQ(log.has("------carDoorsOffset fail!"), !read(DOORS));
            EXPECT_EQ(vp->doorImagesValid, read(DOORS) ? 1 : 0);
        }
    }
}

// The file is complete, but a zero in the first float of the LOOKAT record, at byte 3288, is
// handled like a failed read: same log line, same default camera.
TEST_F(CarParamsFile, ZeroOrbitRecordKeepsTheOrbitCamera)
{
    setFloat(3288, 0.0f);
    writeParams(bytes.size());
    LogCapture log;
    ZarnCalScale();
    EXPECT_TRUE(log.has("------carLookatAllCur fail!"));
    const BowlModel &o = bowlModelOf(vp.get(), 1);
    EXPECT_FLOAT_EQ(o.orbitEyeX, 400.0f);
    EXPECT_FLOAT_EQ(o.orbitPitch, 15.0f);
    EXPECT_FLOAT_EQ(carLookatAllCur[5], 1.71f);
}

TEST_F(CarParamsFile, TyreRecordReachesTheGuideLines)
{
    // The offscreen context is made before the track and, being a local, outlives the delete at
    // the end.
    EglOffscreen gl(64, 64);
    ASSERT_TRUE(gl.ok()) << gl.error();
    vp->track = new ZarnTrack();
    ZarnCalScale();
    // The rear value is stored negated, so subtracting it adds the two distances: 140 - (-150) =
    // 290.
    EXPECT_FLOAT_EQ(vp->track->wheelBase, 140.0f + 150.0f); // p1 - p2
    EXPECT_FLOAT_EQ(vp->track->sideGap, 24.0f / 3);
    EXPECT_FLOAT_EQ(vp->track->trackParams[2], -150.0f);

    // A record whose first value is not above 1 leaves the lines as they are.
    setFloat(3264, 1.0f);
    // Had the record been used, the wheel base would have changed to 999 + 150 = 1149, so the 290
    // below shows it was ignored.
    setFloat(3264 + 4, 999.0f);
    writeParams(bytes.size());
    ZarnCalScale();
    EXPECT_FLOAT_EQ(vp->track->wheelBase, 290.0f);
    delete vp->track;
    vp->track = nullptr;
}

// Covers the picture width and the first x of the quad separately: a width of 87 gives result 1
// and 80 gives 0, yet the quad is widened only if the picture is wide and the first x shows a
// narrow quad. At 23 the result is still 1 but nothing moves.
TEST_F(CarParamsFile, EightCharacterPlateWidensANarrowPlateQuad)
{
    ZarnCalScale();
    std::filesystem::create_directories(files + "common/plate");
    struct Case {
        int width;
        float firstX;
        int result;
        bool widened;
    };
    const Case cases[] = {{87, -20.0f, 1, true}, {80, -20.0f, 0, false}, {87, 23.0f, 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        cv::imwrite(files + "common/plate/plate.png", cv::Mat(25, c.width, CV_8UC3, cv::Scalar(1, 2, 3)));
        float before[24];
        carPlateCordCur[0] = c.firstX;
        // Taken anew for each case, since the widening of the first case stays in the global
        // array.
        memcpy(before, carPlateCordCur, sizeof before);
        char path[] = "ignored";
        EXPECT_EQ(ZarnGetPicSize(path), c.result);
        for (int i = 0; i < 24; i++) {
            float want = before[i];
            // Every third float is an x and moves 2 away from the centre, so -20 becomes -22; the
            // other two coordinates must stay as they were.
            if (c.widened && i % 3 == 0)
                want += before[i] < 0 ? -2.0f : 2.0f;
            EXPECT_FLOAT_EQ(carPlateCordCur[i], want) << i;
        }
    }
}

} // namespace
