/*
 * Checks that the settings written by `ZarnWriteConfig` come back through `ZarnReadConfig`, and
 * which values stand in when the file is short or absent. Both functions work on the global
 * `pViewParam`, so the fixture points it at a `ViewParam` of its own, with a scratch folder in
 * `filesPath`, before a test calls them.
 */
#include "surround/engine_setup.h"
#include "surround/view_param.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        vp = std::make_unique<ViewParam>();
        pViewParam = vp.get();
        std::filesystem::create_directories(root.path() + "/files/common");
        snprintf(vp->filesPath, sizeof vp->filesPath, "%s/files/", root.path().c_str());
        path = root.path() + "/files/common/config.bin";
    }
    // The global is a bare pointer into `vp`, so it is cleared before the fixture frees the
    // object.
    void TearDown() override { pViewParam = nullptr; }
    TestRoot root;
    std::unique_ptr<ViewParam> vp;
    std::string path;
};

TEST_F(ConfigFile, WrittenFileIsReadBackWhole)
{
    const float front[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    std::copy(front, front + 4, vp->srcRectFront);
    vp->flatModel.flatDistance = 250;
    vp->fovBase = 55;
    vp->lr2Offset = 61;
    vp->lr2Angle = 31;
    vp->rearYOffset = 44;
    EXPECT_EQ(ZarnWriteConfig(), 1);
    EXPECT_EQ(std::filesystem::file_size(path), (uintmax_t)kConfigFileSize);
    // Reading into a second object proves that the values came from the file and not from memory
    // that still held them.
    auto other = std::make_unique<ViewParam>();
    snprintf(other->filesPath, sizeof other->filesPath, "%s", vp->filesPath);
    pViewParam = other.get();
    ZarnReadConfig();
    EXPECT_FLOAT_EQ(other->srcRectFront[3], 0.4f);
    EXPECT_FLOAT_EQ(other->flatModel.flatDistance, 250);
    EXPECT_EQ(other->lr2Offset, 61);
    EXPECT_FLOAT_EQ(other->rearYOffset, 44);
}

TEST_F(ConfigFile, ShortFileTakesDefaultsForTheRest)
{
    // Sixteen floats fill just the four rectangles, 64 bytes, so the fields after them have to
    // come from the defaults. The last one, 0.01 * 16, is the 0.16 expected at the end of the
    // right rectangle.
    float rects[16];
    for (int i = 0; i < 16; i++)
        rects[i] = 0.01f * (i + 1);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(rects), sizeof rects);
    vp->screenPreset = 2;
    ZarnReadConfig();
    EXPECT_FLOAT_EQ(vp->srcRectRight[3], 0.16f);
    EXPECT_FLOAT_EQ(vp->flatModel.flatDistance, 220);
    EXPECT_FLOAT_EQ(vp->fovBase, 53);
    EXPECT_FLOAT_EQ(vp->lr2AngleF, 70);
    EXPECT_EQ(vp->lr2Offset, 76);
    EXPECT_EQ(vp->lr2Angle, 40);
}

TEST_F(ConfigFile, MissingFileGivesDefaultRectangles)
{
    ZarnReadConfig();
    EXPECT_FLOAT_EQ(vp->srcRectFront[0], 0.15f);
    EXPECT_FLOAT_EQ(vp->srcRectLeft[0], 0.45f);
    EXPECT_FLOAT_EQ(vp->srcRectRight[0], 0.05f);
    EXPECT_FLOAT_EQ(vp->flatModel.flatDistance, 220);
}

} // namespace
