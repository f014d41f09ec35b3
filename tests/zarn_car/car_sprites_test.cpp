// The car compositions against pictures composed independently by the Python
// fixture from the same files.
#include <filesystem>
#include <fstream>

#include "car_fixture.h"
#include "surround/car_params.h"
#include "surround/car_sprites.h"

using cartest::CarFolder;
using cartest::samePicture;

namespace {

// Runs each composition twice, the parameter choosing which offsets writeCarFolder puts into the
// car folder. The expected pictures come from the same folder, so they follow the parameter too.
class CarSprites : public CarFolder, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        // The base must set up first, since the folder path is used next. A failed ASSERT leaves
        // SetUp before ZarnCalScale, and the test body is then skipped.
        CarFolder::SetUp();
        ASSERT_TRUE(cartest::writeCarFolder(car, GetParam()));
        ZarnCalScale();
    }
    // Sets the stored door state, which composeDoors reads; composeTopForDoors takes its doors as
    // an argument instead.
    void doors(int a, int b, int c, int d)
    {
        const int32_t v[4] = {a, b, c, d};
        std::copy(v, v + 4, vp->doorOpen);
    }
};

TEST_P(CarSprites, TopPictureByDoorState)
{
    struct Case {
        int32_t d[4];
        const char *want;
    };
    // The four door values become the digits of the file name, so {0, 1, 0, 1} asks for
    // top0101.tlx.
    const Case cases[] = {
        {{0, 1, 0, 1}, "top_0101"}, {{1, 1, 1, 0}, "top_1110"}, {{0, 1, 1, 0}, "top_0110"},
        {{1, 0, 0, 0}, "top_1000"}, {{2, 0, 0, 0}, "top_2000"}, // no top2000.tlx: top0000
    };
    for (const Case &c : cases)
        EXPECT_TRUE(samePicture(composeTopForDoors(c.d), expected(c.want))) << c.want;

    // A stored door value of 2 reads top2000.tlx by name when it is there.
    std::filesystem::copy_file(car + "/color/top/top0100.tlx", car + "/color/top/top2000.tlx");
    // The copied picture is top0100, so the result can be told apart both from the top0000
    // fallback and from a 2 treated as 1.
    const int32_t two[4] = {2, 0, 0, 0};
    EXPECT_TRUE(samePicture(composeTopForDoors(two), picture("color/top/top0100.tlx")));
    // A missing stored picture is replaced by top0000.
    std::filesystem::remove(car + "/color/top/top1111.tlx");
    const int32_t all[4] = {1, 1, 1, 1};
    EXPECT_TRUE(samePicture(composeTopForDoors(all), picture("color/top/top0000.tlx")));
}

TEST_P(CarSprites, SidePictureWithTyresAndLamp)
{
    struct Case {
        int side;
        double steering;
        int frame, lamp;
        const char *want;
    };
    // The steering angle picks the tyre folder and the frame picks the picture in it. On side 0 a
    // negative angle such as -12.7 falls back to the plain folder, as does -31 on side 1 for being
    // too large.
    const Case cases[] = {
        {0, 12.0, 2, 1, "side0_s12_f2_l1"},   // tires/left_20
        {0, -12.7, 3, 0, "side0_sm12_f3_l0"}, // tires/left; a 16-bit tyre frame
        {1, -31.0, 1, 1, "side1_sm31_f1_l1"}, // tires/right; 3-channel base and tyre, grey lamp
        {1, -20.0, 0, 0, "side1_sm20_f0_l0"}, // tires/right_30
    };
    for (const Case &c : cases) {
        // Steering is read from the ViewParam, so it has to be stored before composeSide runs.
        vp->steeringAngle = c.steering;
        EXPECT_TRUE(samePicture(composeSide(c.side, c.frame, c.lamp), expected(c.want))) << c.want;
    }
    // Side 0 sets the left flag and side 1 the right one; both are set here because the cases
    // cover both sides.
    EXPECT_EQ(vp->sideComposedL, 1);
    EXPECT_EQ(vp->sideComposedR, 1);
}

TEST_P(CarSprites, DoorCompositions)
{
    // The first argument of composeDoors chooses the base: 0 the top picture, 1 the left side, 2
    // the right side. The second one is the lamp. Doors 0 and 2 open together use one shared
    // picture rather than two single ones.
    doors(1, 0, 1, 0); // pair 0/2 both open: d4
    EXPECT_TRUE(samePicture(composeDoors(0, 0), expected("doors0_1010")));
    doors(0, 1, 0, 0); // door 1 open, 3 closed: d2
    EXPECT_TRUE(samePicture(composeDoors(0, 0), expected("doors0_0100")));
    doors(1, 0, 0, 0);
    EXPECT_TRUE(samePicture(composeDoors(1, 1), expected("doors1_1000_l1")));
    doors(1, 1, 0, 1); // d0 and d5 in the right side picture
    EXPECT_TRUE(samePicture(composeDoors(2, 0), expected("doors2_1101_l0")));
    // Values other than 0 and 1 add no door picture.
    doors(2, 0, 0, 0);
    EXPECT_TRUE(samePicture(composeDoors(0, 0), cv::imread(car + "/color/top/top0000.tlx", cv::IMREAD_UNCHANGED)));
}

INSTANTIATE_TEST_SUITE_P(Offsets, CarSprites, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "PartlyOutside" : "Inside"; });

// Without a parameter and without a car folder: a test that needs the pictures writes them itself.
class CarSpriteFiles : public CarFolder {};

TEST_F(CarSpriteFiles, FrontTyreFolderBySteering)
{
    struct Case {
        int side;
        double s;
        const char *want;
    };
    // Side 0 reacts to positive angles, side 1 to negative ones. By size, 5 to 9.9 gives _10, 12
    // gives _20, 15 to 30.9 gives _30; smaller angles, 31 and more, or the other sign give the
    // plain folder.
    const Case cases[] = {
        {0, 4.9, "left"},      {0, 5, "left_10"},  {0, 9.9, "left_10"},  {0, 12, "left_20"},  {0, 15, "left_30"},
        {0, 30.9, "left_30"},  {0, 31, "left"},    {0, 32, "left"},      {0, -12, "left"},    {1, -4.9, "right"},
        {1, -5, "right_10"},   {1, -12, "right_20"}, {1, -15, "right_30"}, {1, -30, "right_30"}, {1, -31, "right"},
        {1, 20, "right"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tireFolder(c.side, c.s), c.want) << c.side << " " << c.s;
}

TEST_F(CarSpriteFiles, UnreadableBasesGiveAnEmptyPicture)
{
    ASSERT_TRUE(cartest::writeCarFolder(car, false));
    ZarnCalScale();
    std::filesystem::remove(car + "/color/a/130.tlx");
    std::filesystem::remove(car + "/color/top/top0000.tlx");
    // An open door gives composeDoors something to paste, so the empty results show that a missing
    // base ends the composition.
    vp->doorOpen[0] = 1;
    EXPECT_TRUE(composeSide(0, 0, 1).empty());
    EXPECT_TRUE(composeDoors(0, 0).empty());
    EXPECT_TRUE(composeDoors(1, 1).empty());
    // A top picture without its replacement stays empty too.
    std::filesystem::remove(car + "/color/top/top1000.tlx");
    // With top1000 and top0000 both gone, neither the named picture nor its fallback can be read.
    const int32_t d[4] = {1, 0, 0, 0};
    EXPECT_TRUE(composeTopForDoors(d).empty());
    // The other side still composes.
    EXPECT_FALSE(composeSide(1, 0, 0).empty());
}

TEST_F(CarSpriteFiles, PicturesOfOtherFormatsBecomeEightBitFourChannels)
{
    std::filesystem::create_directories(car + "/x");
    // The value is 38400, which becomes 38400 / 256 = 150 in eight bits; grey is repeated in all
    // three colours and alpha is filled with 255.
    cv::Mat grey16(5, 7, CV_16UC1, cv::Scalar(300 * 256 / 2));
    cv::imwrite(car + "/x/a.png", grey16);
    cv::Mat m = readCarPicture(car + "/x/a.png");
    ASSERT_EQ(m.type(), CV_8UC4);
    EXPECT_EQ(m.at<cv::Vec4b>(2, 3), cv::Vec4b(150, 150, 150, 255));
    cv::Mat rgb(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::imwrite(car + "/x/b.png", rgb);
    EXPECT_EQ(readCarPicture(car + "/x/b.png").at<cv::Vec4b>(0, 0), cv::Vec4b(1, 2, 3, 255));
    std::ofstream(car + "/x/c.tlx") << "not a picture";
    EXPECT_TRUE(readCarPicture(car + "/x/c.tlx").empty());
    // A medical image is refused before its decoder sees it.
    std::ofstream(car + "/x/d.tlx") << std::string(128, '\0') << "DICM" << std::string(64, '\x01');
    EXPECT_TRUE(readCarPicture(car + "/x/d.tlx").empty());
}

TEST_F(CarSpriteFiles, PastesStayInsideTheBase)
{
    cv::Mat base(6, 8, CV_8UC4, cv::Scalar(1, 1, 1, 1));
    // Alpha is 9 as well: a paste has to replace all four channels, and blending by this low alpha
    // would give other values.
    cv::Mat pic(4, 4, CV_8UC4, cv::Scalar(9, 9, 9, 9));
    // The base is 8 wide and 6 high. The first three points miss it, two of them by starting just
    // past the last column or row; (-3, -3) leaves one pixel at the corner and (6, 4) a 2 x 2
    // block.
    for (cv::Point at : {cv::Point(-10, 0), cv::Point(8, 0), cv::Point(0, 6), cv::Point(-3, -3), cv::Point(6, 4)}) {
        cv::Mat a = base.clone(), b = base.clone();
        pasteOpaque(a, pic, at.x, at.y);
        pasteDoorSpan(b, pic, at.x, at.y);
        cv::Mat want = base.clone();
        // The intersection is empty when the picture misses the base, and the base must then stay
        // unchanged.
        cv::Rect in = cv::Rect(at.x, at.y, 4, 4) & cv::Rect(0, 0, 8, 6);
        if (in.area() > 0)
            want(in).setTo(cv::Scalar(9, 9, 9, 9));
        EXPECT_TRUE(samePicture(a, want)) << at;
        EXPECT_TRUE(samePicture(b, want)) << at;
    }
}

} // namespace
