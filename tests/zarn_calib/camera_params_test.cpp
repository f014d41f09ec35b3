/*
 * Tests the camera calibration file and the built-in point tables. The fixture gives every test a
 * fresh directory tree standing in for the device's file system, points the global view parameters
 * at it, and fills the working camera arrays while zeroing the active ones. Tests then save,
 * damage or delete some of the three copies, and load again to see which copy won and whether a
 * failed load left everything untouched. Marker integers written at byte 608 tell the copies
 * apart. The point-table test at the end needs neither the fixture nor files.
 */
#include "calib/camera_params.h"
#include "platform/android_log.h"
#include "surround/view_param.h"
#include "test_root.h"

#include <cmath>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// A file that is absent or can't be opened yields an empty string, so a comparison of two copies
// proves something only once the size of one has been checked.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Replaces the whole file, so a shorter image leaves no old tail. The parent folder must exist:
// otherwise the stream fails to open and the write is silently dropped.
void spit(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Collects what the Python reader prints. Its exit status is discarded; a reader that fails shows
// up as missing values in the caller's map.
std::string runReader(const std::string &file)
{
    std::string cmd = std::string("/usr/bin/python3 ") + PARAMS_READER + " " + file;
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[256];
    // Lines longer than the buffer arrive in pieces and are joined again by appending. A null pipe
    // from popen skips the loop and gives an empty result.
    while (p && fgets(buf, sizeof buf, p.get()))
        out += buf;
    return out;
}

// Shared by all tests in the process because the log hook is a plain function, so a test must
// clear it before installing the hook.
std::vector<std::string> gLines;

void keepLine(int, const char *tag, const char *text)
{
    if (std::string(tag) == "VONDREL")
        gLines.push_back(text);
}

// The root is declared before the view parameters, and SetUp relies on both members. Each test
// gets its own instance, so files never carry over from one test to the next, but the camera
// arrays are globals and have to be set again each time.
class ParamsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        vp = std::make_unique<ViewParam>();
        files = root.path() + "/files/";
        std::filesystem::create_directories(files + "common");
        // Only the visible folder is made here. The hidden /sdcard/.zarn is left out on purpose of
        // the save test, which checks that saveParams creates it.
        std::filesystem::create_directories(root.at("/sdcard/zarn"));
        snprintf(vp->filesPath, sizeof vp->filesPath, "%s", files.c_str());
        pViewParam = vp.get();
        for (int c = 0; c < kCameraCount; c++) {
            // Values vary with the camera index, so a mix-up between cameras or between fx and fy
            // shows: camera 3 gets fx 303 and fy 302.25.
            m_intrinsic_matrixArray[c] = cv::Matx33d(300 + c, 0, 640.5, 0, 299.25 + c, 360.125, 0, 0, 1);
            distortion_coeffsArray[c] = cv::Vec4d(0.1 * c, -0.02, 0.003, -0.0004);
            omc[c] = cv::Vec3d(1.0 + c, -0.5, 0.25);
            Tc[c] = cv::Vec3d(-10.0 * c, 20.5, 130.75);
        }
        // The active set starts at zero, so values found there later must come from a save or load
        // in this test and not from an earlier one.
        f_intrinsic_matrixArray = {};
        f_distortion_coeffsArray = {};
        f_omc = {};
        f_Tc = {};
    }
    // The global is cleared before the member that owns the object is destroyed, so it never
    // dangles between tests.
    void TearDown() override { pViewParam = nullptr; }

    // The folder string already ends in a slash; the doubled slash names the same file.
    std::string common() const { return files + "/common/params.bin"; }

    TestRoot root;
    std::unique_ptr<ViewParam> vp;
    std::string files;
    int calib[10] = {523, 190, 57, 85, 3, 12, 480, 0, 1, -7};
};

TEST_F(ParamsFile, SaveWritesThreeIdenticalCopiesReadableByIndependentReader)
{
    saveParams(calib);
    std::string a = slurp(common());
    EXPECT_EQ(a.size(), kParamsFileSize);
    EXPECT_EQ(slurp(root.at("/sdcard/zarn/params.bin")), a);
    EXPECT_EQ(slurp(root.at("/sdcard/.zarn/params.bin")), a);
    struct stat st;
    ASSERT_EQ(stat(root.at("/sdcard/.zarn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    std::map<std::string, std::string> values;
    std::istringstream lines(runReader(common()));
    std::string name, idx, val;
    // The reader prints one "name index value" triple per line, stored under keys such as "K2:0".
    // A key that was never printed reads as an empty string and fails its comparison.
    while (lines >> name >> idx >> val)
        values[name + ":" + idx] = val;
    EXPECT_EQ(values["K2:0"], "302");
    EXPECT_EQ(values["K3:4"], "302.25");
    EXPECT_EQ(values["K0:5"], "360.125");
    // Seventeen significant digits show that the double survived exactly; 0.1 has no exact binary
    // form.
    EXPECT_EQ(values["D1:0"], "0.10000000000000001");
    EXPECT_EQ(values["R3:0"], "4");
    EXPECT_EQ(values["T2:0"], "-20");
    EXPECT_EQ(values["T1:2"], "130.75");
    EXPECT_EQ(values["C:6"], "480");
    EXPECT_EQ(values["C:9"], "-7");

    // The working set became active.
    for (int c = 0; c < kCameraCount; c++) {
        EXPECT_EQ(f_intrinsic_matrixArray[c], m_intrinsic_matrixArray[c]);
        EXPECT_EQ(f_omc[c], omc[c]);
    }
    // No temporary file is left behind.
    EXPECT_FALSE(std::filesystem::exists(common() + ".tmp"));
}

// Walks the search order /sdcard/zarn, /sdcard/.zarn, common by spoiling one copy after another.
TEST_F(ParamsFile, LoadPriorityAndShortCopies)
{
    int out[10] = {};
    EXPECT_EQ(loadParams(out), 0); // nothing anywhere

    saveParams(calib);
    // Make the copies differ: the /sdcard/zarn one wins.
    std::string img = slurp(common());
    std::string other = img;
    const int32_t marker = 99;
    // The integers start at byte 608, after 76 doubles: for four cameras, 9 intrinsic, 4
    // distortion, 3 rotation and 3 translation values each, 19 × 4 × 8 = 608.
    other.replace(608, 4, reinterpret_cast<const char *>(&marker), 4); // CalibParams[0]
    spit(root.at("/sdcard/zarn/params.bin"), other);
    // The save had already filled the active set; zeroing it makes the later comparison prove that
    // the load filled it.
    f_omc = {};
    ASSERT_EQ(loadParams(out), 1);
    EXPECT_EQ(out[0], 99);
    EXPECT_EQ(f_omc[2], omc[2]);

    // A short /sdcard/zarn copy falls through to the hidden copy and changes
    // nothing on its way.
    spit(root.at("/sdcard/zarn/params.bin"), img.substr(0, 600));
    // The 600 bytes just written hold 75 of the 76 doubles and no integer, so this copy could
    // supply most camera values before running out.
    int out2[10] = {};
    ASSERT_EQ(loadParams(out2), 1);
    EXPECT_EQ(out2[0], 523);

    // Every copy short: 0, and the active set keeps what it had.
    spit(root.at("/sdcard/.zarn/params.bin"), img.substr(0, 100));
    // One byte short of the full 648, the tightest case that must still be refused.
    spit(common(), img.substr(0, 647));
    f_omc[1] = cv::Vec3d(7, 7, 7);
    // The 42 is a sentinel: a failed load must leave the caller's array as it was.
    int out3[10] = {42};
    EXPECT_EQ(loadParams(out3), 0);
    EXPECT_EQ(out3[0], 42);
    EXPECT_EQ(f_omc[1], cv::Vec3d(7, 7, 7));

    // Extra bytes after the first 648 are ignored.
    spit(common(), img + "trailing");
    std::filesystem::remove(root.at("/sdcard/zarn/params.bin"));
    std::filesystem::remove(root.at("/sdcard/.zarn/params.bin"));
    ASSERT_EQ(loadParams(out3), 1);
    EXPECT_EQ(out3[6], 480);
}

// The ten integers carry no validity rule: any bit pattern there loads as long as the camera
// values in front of it are sound.
TEST_F(ParamsFile, ArbitraryCalibSetUpLoads)
{
    saveParams(calib);
    std::string img = slurp(common());
    for (size_t i = 608; i < img.size(); i++)
        img[i] = (char)(i * 37 + 11);
    spit(common(), img);
    std::filesystem::remove(root.at("/sdcard/zarn/params.bin"));
    std::filesystem::remove(root.at("/sdcard/.zarn/params.bin"));
    int out[10];
    EXPECT_EQ(loadParams(out), 1);
    // Ten 4-byte integers must come back bit for bit.
    EXPECT_EQ(memcmp(out, img.data() + 608, 40), 0);
}

// A full-size copy whose values cannot describe a camera is a torn copy: it
// falls through to the next one, and alone it loads nothing.
TEST_F(ParamsFile, CopiesThatCannotDescribeCamerasFallThrough)
{
    saveParams(calib);
    const std::string good = slurp(common());
    // Takes the image by value, so the good one stays intact. The index counts doubles: matrices
    // start at 0, distortion at 36, rotation at 52 and translation at 64, so 2 * 9 + 0 is fx of
    // camera 2.
    auto setDouble = [](std::string img, size_t index, double v) {
        img.replace(index * 8, 8, reinterpret_cast<const char *>(&v), 8);
        return img;
    };
    // The bytes follow a fixed formula, so every run tests the same image.
    std::string random(kParamsFileSize, '\0');
    for (size_t i = 0; i < random.size(); i++)
        random[i] = (char)(i * 37 + 11);
    const struct {
        const char *what;
        std::string image;
    } cases[] = {
        {"random bytes", random},
        {"all zeros", std::string(kParamsFileSize, '\0')},
        {"non-finite distortion", setDouble(good, 36 + 5, NAN)},
        {"infinite translation", setDouble(good, 36 + 16 + 12 + 4, INFINITY)},
        {"negative fx of camera 2", setDouble(good, 2 * 9 + 0, -300)},
        {"zero fy of camera 1", setDouble(good, 1 * 9 + 4, 0)},
        {"cx outside the picture", setDouble(good, 3 * 9 + 2, 1280)},
        {"cy outside the picture", setDouble(good, 0 * 9 + 5, -1)},
    };
    // Each image is tried twice: first with a good hidden copy behind it, then with no other copy
    // left. The common copy is restored at the end for the next round.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        spit(root.at("/sdcard/zarn/params.bin"), c.image);
        spit(root.at("/sdcard/.zarn/params.bin"), good);
        f_omc = {};
        int out[10] = {};
        ASSERT_EQ(loadParams(out), 1);
        EXPECT_EQ(out[6], 480);
        EXPECT_EQ(f_omc[2], omc[2]);

        std::filesystem::remove(root.at("/sdcard/.zarn/params.bin"));
        std::filesystem::remove(common());
        int none[10] = {42};
        EXPECT_EQ(loadParams(none), 0);
        EXPECT_EQ(none[0], 42);
        spit(common(), good);
    }
}

// The save treats each copy separately: without /sdcard the common file is still written and the
// working set still becomes active.
TEST_F(ParamsFile, MissingSdcardFoldersStillUpdateCommonCopy)
{
    std::filesystem::remove_all(root.at("/sdcard"));
    saveParams(calib);
    EXPECT_EQ(slurp(common()).size(), kParamsFileSize);
    EXPECT_FALSE(std::filesystem::exists(root.at("/sdcard/zarn/params.bin")));
    EXPECT_EQ(f_Tc[3], Tc[3]);
}

// The file layer's log lines, byte for byte, on the paths that write them.
TEST_F(ParamsFile, LogLines)
{
    gLines.clear();
    plat_log_set_hook(keepLine);
    int out[10] = {};
    loadParams(out);
    saveParams(calib);
    loadParams(out);
    // Five bytes open but can't be read in full, so this load logs the attempt, the read failure
    // and then the hidden copy.
    spit(root.at("/sdcard/zarn/params.bin"), "short");
    loadParams(out);
    std::filesystem::remove_all(root.at("/sdcard"));
    saveParams(calib);
    plat_log_set_hook(nullptr);
    // In call order: one line for the empty load, two for the save, one for the next load, three
    // for the short copy and three for the save without /sdcard. Load lines carry the path under
    // the test root, save lines the bare device path.
    const std::vector<std::string> want = {
        "---LoadParms failed!",
        "----create file /sdcard/zarn/params.bin sucessful.",
        "----create file /sdcard/.zarn/params.bin sucessful.",
        "---loadParams from:" + root.at("/sdcard/zarn/params.bin"),
        "---loadParams from:" + root.at("/sdcard/zarn/params.bin"),
        "---loadParams,read params failed!",
        "---loadParams from:" + root.at("/sdcard/.zarn/params.bin"),
        "----create file /sdcard/zarn/params.bin failed!",
        "---------mkdir /sdcard/.zarn fail!",
        "----create file /sdcard/.zarn/params.bin failed!",
    };
    EXPECT_EQ(gLines, want);
}

// A copy that exists but cannot be opened (a socket: even root cannot open
// it as a file) sends the load to the common copy, past the hidden one.
TEST_F(ParamsFile, UnopenableCopyFallsBackToTheCommonCopy)
{
    saveParams(calib);
    std::string img = slurp(common());
    std::string hidden = img, mine = img;
    const int32_t h = 11, c = 22;
    // Different markers, 11 in the hidden copy and 22 in the common one, reveal which file was
    // loaded.
    hidden.replace(608, 4, reinterpret_cast<const char *>(&h), 4);
    mine.replace(608, 4, reinterpret_cast<const char *>(&c), 4);
    spit(root.at("/sdcard/.zarn/params.bin"), hidden);
    spit(common(), mine);
    const std::string sdcard = root.at("/sdcard/zarn/params.bin");
    // bind creates the socket file itself and fails if the name is already taken.
    std::filesystem::remove(sdcard);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly smaller leaves room for the terminating zero, which the zeroed address supplies.
    ASSERT_LT(sdcard.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sdcard.c_str(), sdcard.size());
    ASSERT_EQ(bind(fd, (sockaddr *)&addr, sizeof addr), 0);

    gLines.clear();
    plat_log_set_hook(keepLine);
    int out[10] = {};
    EXPECT_EQ(loadParams(out), 1);
    EXPECT_EQ(out[0], 22);
    // No common copy behind it: nothing loaded, nothing changed.
    std::filesystem::remove(common());
    // The hidden copy is still present and complete here, so a result of 0 confirms that this path
    // never tries it.
    int out2[10] = {5};
    EXPECT_EQ(loadParams(out2), 0);
    EXPECT_EQ(out2[0], 5);
    plat_log_set_hook(nullptr);
    close(fd);
    const std::vector<std::string> want = {
        "---loadParams from:" + sdcard,
        "---loadParams," + sdcard + " failed!try common dir",
        "---loadParams from:" + sdcard,
        "---loadParams," + sdcard + " failed!try common dir",
        "---loadParams,read params failed!",
    };
    EXPECT_EQ(gLines, want);
}

// An undetected square or chessboard is recognised by its placeholder (the
// driver tests check that), so every camera's placeholders must be the same
// well-formed shapes: upright rectangles inside the 1280x720 picture with
// their corners top-left, top-right, bottom-left, bottom-right, the
// chessboard between the two squares. (The default points are checked by
// calibrating every camera from them.)
TEST(PointTables, PlaceholdersAreUprightRectanglesAlikeForEveryCamera)
{
    struct Rect {
        float l, t, r, b;
    };
    // Corners are x, y pairs in the order top-left, top-right, bottom-left, bottom-right, so p[2]
    // is the right edge and p[5] the bottom. Shared edges must match exactly, which rules out any
    // tilt.
    auto rect = [](const float *p, Rect *out) {
        *out = {p[0], p[1], p[2], p[5]};
        return p[1] == p[3] && p[5] == p[7] && p[0] == p[4] && p[2] == p[6] && p[0] < p[2] && p[1] < p[5] &&
               p[0] >= 0 && p[2] <= 1279 && p[1] >= 0 && p[5] <= 719;
    };
    for (int k = 0; k < kCameraCount; k++) {
        SCOPED_TRACE(k);
        Rect sq1, sq2, board;
        // Each camera has 16 floats for its two squares; the chessboards follow from 64 on, 8
        // floats each, so camera 2 has its squares at 32 and 40 and its board at 80.
        ASSERT_TRUE(rect(ImagesPoints.v + k * 16, &sq1));
        ASSERT_TRUE(rect(ImagesPoints.v + k * 16 + 8, &sq2));
        ASSERT_TRUE(rect(ImagesPoints.v + 64 + k * 8, &board));
        EXPECT_LT(sq1.r, board.l);
        EXPECT_LT(board.r, sq2.l);
        EXPECT_EQ(memcmp(ImagesPoints.v + k * 16, ImagesPoints.v, 16 * sizeof(float)), 0);
        EXPECT_EQ(memcmp(ImagesPoints.v + 64 + k * 8, ImagesPoints.v + 64, 8 * sizeof(float)), 0);
    }
}

} // namespace
