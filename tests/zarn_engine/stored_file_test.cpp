// Which temporary an interrupted rewrite left is removed, and what stays.
#include "surround/stored_file.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sorted, because `directory_iterator` promises no order and the test compares whole lists.
std::vector<std::string> names(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(StoredFile, OnlyTheRegularTemporaryOfTheNamedFileGoes)
{
    TestRoot root;
    const std::string files = root.path() + "/files/", common = files + "common/";
    std::filesystem::create_directories(common);
    std::filesystem::create_directories(files + ".tmp/car"); // installed car packages
    // In this list only `config.bin.tmp` is the exact temporary of a file passed in below; the
    // others are near misses, or belong to `params.bin`, which is not passed.
    for (const char *n : {"config.bin", "config.bin.tmp", "config.bin.tmp2", "config.bin.tm", "config.bintmp",
                          "params.bin.tmp", "data.bin"})
        std::ofstream(common + n) << "x";
    const std::string target = root.path() + "/target";
    std::ofstream(target) << "keep";
    // A link here and a folder below take the names of two temporaries; neither is a regular file,
    // so both must stay.
    ASSERT_EQ(symlink(target.c_str(), (common + "data.bin.tmp").c_str()), 0);
    std::filesystem::create_directories(common + "dataL.bin.tmp");

    EXPECT_TRUE(removeRewriteLeftover(common + "config.bin"));
    // The first call already removed it, so nothing is left to remove.
    EXPECT_FALSE(removeRewriteLeftover(common + "config.bin"));
    EXPECT_FALSE(removeRewriteLeftover(common + "data.bin"));
    EXPECT_FALSE(removeRewriteLeftover(common + "dataL.bin"));
    // The path ends in a slash, so adding `.tmp` names the folder `files/.tmp` itself.
    EXPECT_FALSE(removeRewriteLeftover(files)); // files/.tmp holds the cars
    EXPECT_FALSE(removeRewriteLeftover(""));

    EXPECT_EQ(names(common), (std::vector<std::string>{"config.bin", "config.bin.tm", "config.bin.tmp2", "config.bintmp",
                                                       "data.bin", "data.bin.tmp", "dataL.bin.tmp", "params.bin.tmp"}));
    EXPECT_TRUE(std::filesystem::exists(files + ".tmp/car"));
    // The link's target keeps its text, so it was not changed through the link.
    std::ifstream t(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(t)), {}), "keep");
}

} // namespace
