/*
 * Builds small car packages byte by byte, writes them to a scratch folder and checks both the
 * result of `UnpackFiles` and the files it leaves. A package is a run of records, each holding a
 * length and name, a length and data, then a four-byte marker. The fixture's scratch root holds
 * the package and the destination folder, which is created before the test body runs.
 */
#include "surround/car_package.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string le32(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

std::string record(const std::string &name, const std::string &data, const std::string &marker = "\x11\x22\x33\x44")
{
    return le32((int32_t)name.size()) + name + le32((int32_t)data.size()) + data + marker;
}

class CarPackage : public ::testing::Test {
protected:
    std::string write(const std::string &bytes)
    {
        std::string p = root.path() + "/car.pkg";
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string dest() { return root.path() + "/.tmp/"; }
    void SetUp() override { fs::create_directories(dest()); }
    TestRoot root;
};

TEST_F(CarPackage, RecordsBecomeFilesInTheirFolders)
{
    std::string pkg = write(record("car1\\color\\a\\130.tlx", "PIXELS") + record("car1\\params.bin", std::string(5, 'p')));
    EXPECT_EQ(UnpackFiles(pkg.c_str(), dest().c_str()), 1);
    std::ifstream in(dest() + "car1/color/a/130.tlx", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "PIXELS");
    EXPECT_EQ(fs::file_size(dest() + "car1/params.bin"), 5u);
}

TEST_F(CarPackage, LimitsMarkersAndEscapes)
{
    // A name may have 256 bytes but not 257, and a data length of 1048573 is refused. Names that
    // climb out give -4 before even `car1` is made, while a last record cut short still gives 1.
    struct Case {
        std::string bytes;
        int result;
        const char *mustNotExist;
    } cases[] = {
        {"", 1, nullptr},
        {le32(257) + std::string(257, 'a'), -4, nullptr},
        {record(std::string(256, 'n'), "x"), 1, nullptr},
        {le32(1) + "a" + le32(1048573), -4, nullptr},
        {record("car1\\ok", "1") + record("car1\\bad", "2", "\x11\x22\x33\x45"), -4, "car1/bad"},
        {record("car1\\..\\..\\x", "evil"), -4, "car1"},
        {record("car1\\../../y", "evil"), -4, "car1"},
        {record("car1\\full", "abc") + le32(4) + "car1" + le32(100) + "short", 1, nullptr},
    };
    for (const Case &c : cases) {
        fs::remove_all(dest());
        fs::create_directories(dest());
        std::string pkg = write(c.bytes);
        EXPECT_EQ(UnpackFiles(pkg.c_str(), dest().c_str()), c.result) << c.bytes.size();
        if (c.mustNotExist) {
            EXPECT_FALSE(fs::exists(dest() + c.mustNotExist)) << c.mustNotExist;
        }
    }
    // From `.tmp/car1`, two steps up end in the root, so an escaped file would land here, outside
    // the folder the loop wipes.
    EXPECT_FALSE(fs::exists(root.path() + "/x"));
    EXPECT_FALSE(fs::exists(root.path() + "/y"));
    EXPECT_EQ(UnpackFiles((root.path() + "/none.pkg").c_str(), dest().c_str()), -2);
}

TEST_F(CarPackage, LargestDataIsAccepted)
{
    // One byte below the length refused above, so the two tests pin the limit from both sides.
    std::string big(1048572, 'd');
    std::string pkg = write(record("car1\\big", big));
    EXPECT_EQ(UnpackFiles(pkg.c_str(), dest().c_str()), 1);
    EXPECT_EQ(fs::file_size(dest() + "car1/big"), big.size());
}

} // namespace
