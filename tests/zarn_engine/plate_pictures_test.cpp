/*
 * Makes glyph strips with a known cell size and coloured cells, then checks the plate and tyre
 * pressure pictures made from them. `genPlate` and `genTirePressure` work in the folder named by
 * `filesPath` of the global `pViewParam`, so SetUp fills it first. The tests compare sizes or
 * whole file contents, and where drawing is refused they check that no picture appears.
 */
#include "calib/plate_pictures.h"
#include "surround/view_param.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

namespace fs = std::filesystem;

// A strip of `cells` cells of w x h, each a colour of its own, in `rows` rows.
cv::Mat strip(int cells, int w, int h, int rows, int channels)
{
    // The 400 spare columns get coloured cells as well, so a strip is wider than its cell count:
    // with 76-pixel cells, 40 * 76 + 400 = 3440 columns, room for 45 whole cells, 0 to 44.
    cv::Mat m(h * rows, w * cells + 400, channels == 4 ? CV_8UC4 : CV_8UC3, cv::Scalar::all(0));
    for (int r = 0; r < rows; r++)
        for (int i = 0; i < cells + 400 / w; i++)
            cv::rectangle(m, cv::Rect(i * w, r * h, w, h),
                          cv::Scalar((i * 37) % 256, (i * 91 + r * 50) % 256, (i * 13) % 256, 255), cv::FILLED);
    return m;
}

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Pictures : public ::testing::Test {
protected:
    void SetUp() override
    {
        vp = std::make_unique<ViewParam>();
        pViewParam = vp.get();
        files = root.path() + "/files/";
        snprintf(vp->filesPath, sizeof vp->filesPath, "%s", files.c_str());
        fs::create_directories(files + "common/plate");
        fs::create_directories(files + "common/pressure");
        for (int c = 0; c < 3; c++) {
            // Glyph strips are ordinary pictures under a .bin name.
            std::vector<uchar> png;
            cv::imencode(".png", strip(40, 76, 146, 1, 3), png);
            std::ofstream(files + "common/plate/simple" + std::to_string(c) + ".bin", std::ios::binary)
                .write((const char *)png.data(), (std::streamsize)png.size());
            cv::imencode(".png", strip(36, 70, 130, 1, 3), png);
            std::ofstream(files + "common/plate/number" + std::to_string(c) + ".bin", std::ios::binary)
                .write((const char *)png.data(), (std::streamsize)png.size());
        }
    }
    // Kept out of SetUp so that a test can first call `genTirePressure` with its files missing.
    void writeTyreFiles()
    {
        std::vector<uchar> png;
        // Rows come first in `cv::Mat`, so this is 640 wide and 400 high; the 80 by 50 result
        // expected later is an eighth of it.
        cv::imencode(".png", cv::Mat(400, 640, CV_8UC4, cv::Scalar(10, 20, 30, 255)), png);
        std::ofstream(files + "common/pressure/background.bin", std::ios::binary)
            .write((const char *)png.data(), (std::streamsize)png.size());
        cv::imencode(".png", strip(17, 70, 130, 2, 4), png);
        std::ofstream(files + "common/pressure/number.bin", std::ios::binary)
            .write((const char *)png.data(), (std::streamsize)png.size());
    }
    void TearDown() override { pViewParam = nullptr; }

    TestRoot root;
    std::unique_ptr<ViewParam> vp;
    std::string files;
};

TEST_F(Pictures, PlateSizesByLengthAndCase)
{
    const std::string plate = files + "common/plate/plate.png";
    genPlate(3, "A12345", 0);
    cv::Mat six = cv::imread(plate, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(six.empty());
    EXPECT_EQ(six.cols, 80);
    EXPECT_EQ(six.rows, 25);
    EXPECT_EQ(GetPicSize(nullptr), 0);

    genPlate(3, "A12345B", 1);
    cv::Mat seven = cv::imread(plate, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(seven.cols, 87);
    EXPECT_EQ(GetPicSize(nullptr), 1);

    // The same bytes for both spellings prove that small letters are drawn with the capital
    // glyphs.
    genPlate(2, "ABC123", 2);
    std::string upper = slurp(plate);
    genPlate(2, "abc123", 2);
    EXPECT_EQ(slurp(plate), upper);
}

TEST_F(Pictures, PlateThatCannotBeShownWritesNothing)
{
    const std::string plate = files + "common/plate/plate.png";
    // Five characters, a character that is neither letter nor digit, and no text at all.
    for (const char *text : {"A1234", "A12-45", ""}) {
        genPlate(0, text, 0);
        EXPECT_FALSE(fs::exists(plate)) << text;
    }
    genPlate(1000, "A12345", 0); // province beyond the strip
    EXPECT_FALSE(fs::exists(plate));
    // 1073741827 * 76 wraps to cell 3's offset in 32 bits.
    for (int province : {-1, 45, 1073741827, INT_MAX, INT_MIN}) {
        // Each province starts without a picture, so a file left by one cannot fail the next.
        // Province 45 is the first that cannot fit: its cell would end at 45 * 76 + 76 = 3496,
        // past the strip's 3440 columns.
        fs::remove(plate);
        genPlate(province, "A12345", 0);
        EXPECT_FALSE(fs::exists(plate)) << province;
    }
    // The province is now a valid one, which leaves the missing digit strip as the cause.
    fs::remove(files + "common/plate/number0.bin");
    genPlate(1, "A12345", 0);
    EXPECT_FALSE(fs::exists(plate));
    EXPECT_EQ(GetPicSize(nullptr), 0);
}

TEST_F(Pictures, TyrePressurePicture)
{
    EXPECT_EQ(genTirePressure(230, 0, 25, 0, 0), -1); // glyph files missing
    writeTyreFiles();
    const std::string out = files + "common/pressure/pressure.png";
    ASSERT_EQ(genTirePressure(230, 0, 25, 0, 0), 1);
    cv::Mat img = cv::imread(out, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(img.cols, 80);
    EXPECT_EQ(img.rows, 50);
    EXPECT_EQ(img.channels(), 4);

    // No temperature line for 99 and 100: the same picture.
    ASSERT_EQ(genTirePressure(105, 1, 99, 1, 3), 1);
    std::string at99 = slurp(out);
    ASSERT_EQ(genTirePressure(105, 1, 100, 1, 3), 1);
    EXPECT_EQ(slurp(out), at99);
    // The picture for -7 differs, which shows that the match above does not come from ignoring the
    // temperature altogether.
    ASSERT_EQ(genTirePressure(105, 1, -7, 1, 3), 1);
    EXPECT_NE(slurp(out), at99);

    EXPECT_EQ(genTirePressure(1000, 0, 20, 0, 0), -1);
    EXPECT_EQ(genTirePressure(-1, 0, 20, 0, 0), -1);
}

TEST_F(Pictures, StatusCellOutsideTheStripWritesNothing)
{
    writeTyreFiles();
    const std::string out = files + "common/pressure/pressure.png";
    // -2147483645 * 70 wraps to status 3's offset in 32 bits.
    for (int status : {-2147483645, INT_MAX, INT_MIN, 100}) {
        // Status 100 would start at column 7000, but the strip ends at 17 * 70 + 400 = 1590.
        fs::remove(out);
        EXPECT_EQ(genTirePressure(105, 1, 20, 1, status), -1) << status;
        EXPECT_FALSE(fs::exists(out)) << status;
    }
}

} // namespace
