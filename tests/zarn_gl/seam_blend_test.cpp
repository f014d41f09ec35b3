// Renders single fragments of the camera-mesh programs on Mesa and checks the
// blend weights and brightness corrections at the seam lines. The seam lines
// come from GetShaderValue; the ground points below are worked out by hand for
// a = 100, b = 200, seam slope 1 (45 degrees) and band length 120:
//   t = tan(67.5 deg) = 2.41421, b1 = 200 - 100 t = -41.421, b2 = 160, b3 = 220,
//   b4 = 100, x1 = 142.43, y1 = 302.43, y2 = 320.
#include "egl_offscreen.h"
#include "surround/gl_programs.h"
#include "surround/jni_state.h"
#include "surround/luma_balance.h"
#include "surround/view_param.h"

#include <GLES2/gl2ext.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int kSide = 9; // odd: the centre pixel samples the exact ground point
constexpr int kCentre = kSide / 2;

struct Rgb {
    int r, g, b;
};

class ZarnSeamBlend : public ::testing::Test {
protected:
    void SetUp() override
    {
        gl = std::make_unique<EglOffscreen>(kSide, kSide);
        ASSERT_TRUE(gl->ok()) << gl->error();
        vp = std::make_unique<ViewParam>();
        pViewParam = vp.get();
        vp->vehicleWidth = 220;
        vp->vehicleLength = 420;
        FlatModel &f = vp->flatModel;
        f.flatFrontSlope = 1.0f;
        f.flatRearSlope = 1.0f;
        f.flatFrontBand = 120.0f;
        f.flatRearBand = 120.0f;
        GetShaderValue();
        ZarnCreatePrograms(vp.get());
        ASSERT_NE(vp->prog360.program[kSeamProgram], 0u);
        // Texel 0 is the front/rear camera (red), texel 1 the side camera (blue).
        const unsigned char mosaic[8] = {255, 0, 0, 255, 0, 0, 255, 255};
        camera = gl->makeExternalTexture(mosaic, 2, 1);
        ASSERT_NE(camera, 0u);
    }
    void TearDown() override { pViewParam = nullptr; }

    // Colour of the fragment at ground point (x, y) of seam part `part`.
    Rgb fragmentAt(int part, float x, float y, int bPicture = 0, const float *luma = nullptr)
    {
        return drawAt(kSeamProgram, camera, part, x, y, bPicture, luma);
    }

    Rgb drawAt(int s, GLuint texture, int part, float x, float y, int bPicture, const float *luma)
    {
        const Program360 &p = vp->prog360;
        glViewport(0, 0, kSide, kSide);
        glClearColor(0, 1, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glUseProgram(p.program[s]);
        const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        // A 1 cm square of ground around (x, y) fills the viewport.
        const float proj[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, -2 * x, -2 * y, 0, 1};
        glUniformMatrix4fv(p.u_matView[s], 1, GL_FALSE, ident);
        glUniformMatrix4fv(p.u_matProj[s], 1, GL_FALSE, proj);
        glUniform1fv(p.mergeArray[s], kMergeArrayLen, vp->flatModel.mergeArray);
        const float zeros[5] = {};
        glUniform1fv(p.lumaArray[s], 5, luma ? luma : zeros);
        glUniform1i(p.bPicture[s], bPicture);
        glUniform1i(p.part_index[s], part);
        glUniform1i(p.bMirrorFlag[s], 0);
        glUniform1i(p.texture1_Ext[s], 0);
        if (p.texture2_Ext[s] >= 0)
            glUniform1i(p.texture2_Ext[s], 0);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, texture);
        const float pos[] = {x - 0.5f, y - 0.5f, 0, x - 0.5f, y + 0.5f, 0,
                             x + 0.5f, y - 0.5f, 0, x + 0.5f, y + 0.5f, 0};
        const float tc1[] = {0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f};
        const float tc2[] = {0.75f, 0.5f, 0.75f, 0.5f, 0.75f, 0.5f, 0.75f, 0.5f};
        glVertexAttribPointer((GLuint)p.a_vPosition[s], 3, GL_FLOAT, GL_FALSE, 0, pos);
        glVertexAttribPointer((GLuint)p.a_vTexCoord1[s], 2, GL_FLOAT, GL_FALSE, 0, tc1);
        glEnableVertexAttribArray((GLuint)p.a_vPosition[s]);
        glEnableVertexAttribArray((GLuint)p.a_vTexCoord1[s]);
        if (p.a_vTexCoord2[s] >= 0) {
            glVertexAttribPointer((GLuint)p.a_vTexCoord2[s], 2, GL_FLOAT, GL_FALSE, 0, tc2);
            glEnableVertexAttribArray((GLuint)p.a_vTexCoord2[s]);
        }
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        auto px = gl->readPixels();
        const unsigned char *c = &px[(kCentre * kSide + kCentre) * 4];
        return {c[0], c[1], c[2]};
    }

    std::unique_ptr<EglOffscreen> gl;
    std::unique_ptr<ViewParam> vp;
    GLuint camera = 0;
};

// Ground points of the front-right corner; the other corners mirror them.
struct Case {
    const char *what;
    float x, y;
    float firstWeight; // share of the front/rear camera
};

const Case kCases[] = {
    {"centre line, inner part (line 1)", 120.0f, 248.284f, 0.5f},
    {"centre line, outer part (line 2)", 170.0f, 330.0f, 0.5f},
    {"line 4 near the car", 120.0f, 220.0f, 0.0f},
    {"line 4 beyond the bend", 200.0f, 300.0f, 0.0f},
    {"band boundary on line 3", 150.0f, 370.0f, 1.0f},
    {"band boundary at the car side, inner zone", 100.0f, 250.0f, 1.0f},
    {"band boundary at the car side, outer zone", 100.0f, 310.0f, 1.0f},
    {"halfway between line 2 and line 3", 180.0f, 370.0f, 0.75f},
};

TEST_F(ZarnSeamBlend, WeightsAtTheSeamLinesOfEveryCorner)
{
    // part, sign of x, sign of y
    const int corners[4][3] = {{4, -1, 1}, {5, 1, 1}, {6, -1, -1}, {7, 1, -1}};
    for (const auto &corner : corners) {
        for (const Case &c : kCases) {
            Rgb got = fragmentAt(corner[0], corner[1] * c.x, corner[2] * c.y);
            EXPECT_NEAR(got.r, 255 * c.firstWeight, 2) << "part " << corner[0] << ": " << c.what;
            EXPECT_NEAR(got.b, 255 * (1 - c.firstWeight), 2) << "part " << corner[0] << ": " << c.what;
            EXPECT_EQ(got.g, 0) << "part " << corner[0] << ": " << c.what;
        }
    }
}

// In the bowl branch each camera gets its own offset before blending: the
// front camera's offset on a front seam, the side camera's by its side.
TEST_F(ZarnSeamBlend, BowlOffsetsGoToTheirCamera)
{
    const float luma[5] = {-0.2f, -0.4f, 0.2f, 0.4f, 0.0f};
    // Front-left, front camera alone: red reduced by the front offset, blue lifted by nothing.
    Rgb got = fragmentAt(4, -150.0f, 370.0f, 0, luma);
    EXPECT_NEAR(got.r, 255 * 0.8, 2);
    EXPECT_NEAR(got.g, 0, 1);
    // Rear-right on line 4, right camera alone: its offset lifts every channel.
    got = fragmentAt(7, 200.0f, -300.0f, 0, luma);
    EXPECT_NEAR(got.r, 255 * 0.4, 2);
    EXPECT_NEAR(got.g, 255 * 0.4, 2);
    EXPECT_EQ(got.b, 255);
}

// The bird's-eye branch adds no correction on the centre line of a seam
// (both terms cancel there) and the global offset everywhere.
TEST_F(ZarnSeamBlend, BirdsEyeGlobalOffset)
{
    const float luma[5] = {0.0f, 0.3f, 0.0f, 0.0f, 0.1f};
    Rgb got = fragmentAt(5, 170.0f, 330.0f, 1, luma);
    EXPECT_NEAR(got.r, 255 * 0.6, 2);
    EXPECT_NEAR(got.g, 255 * 0.1, 2);
    EXPECT_NEAR(got.b, 255 * 0.6, 2);
}

// The part program's bird's-eye correction fades from the full seam offset
// on a seam's centre line to nothing at the far side of the car.
TEST_F(ZarnSeamBlend, PartProgramFadesTheSeamOffset)
{
    const unsigned char grey[8] = {100, 100, 100, 255, 100, 100, 100, 255};
    GLuint flat = gl->makeExternalTexture(grey, 2, 1);
    ASSERT_NE(flat, 0u);
    ASSERT_NE(vp->prog360.program[kPartProgram], 0u);
    struct Case {
        int part;
        float x, y;
        float luma[5];
        float offset;
    };
    const Case cases[] = {
        // front part, front-right seam offset: its line 1, its line 2, halfway, the far side
        {0, 120.0f, 248.284f, {0, 0.2f, 0, 0, 0}, 0.2f},
        {0, 170.0f, 330.0f, {0, 0.2f, 0, 0, 0}, 0.2f},
        {0, 10.0f, 248.284f, {0, 0.2f, 0, 0, 0}, 0.1f},
        {0, -100.0f, 248.284f, {0, 0.2f, 0, 0, 0}, 0.0f},
        // left part, front-left seam offset, taken away: on line 1, at the car's rear end
        {2, -120.0f, 248.284f, {0.2f, 0, 0, 0, 0}, -0.2f},
        {2, -120.0f, -200.0f, {0.2f, 0, 0, 0, 0}, 0.0f},
        // the global offset everywhere
        {3, 150.0f, 0.0f, {0, 0, 0, 0, 0.1f}, 0.1f},
    };
    for (const Case &c : cases) {
        Rgb got = drawAt(kPartProgram, flat, c.part, c.x, c.y, 1, c.luma);
        EXPECT_NEAR(got.g, 100 + 255 * c.offset, 2) << "part " << c.part << " at " << c.x << "," << c.y;
    }
    // In the bowl branch the part's own camera offset applies.
    const float bowl[5] = {0, 0, 0.1f, 0, 0.05f};
    EXPECT_NEAR(drawAt(kPartProgram, flat, 2, -150.0f, 0.0f, 0, bowl).g, 100 + 255 * 0.15, 2);
}

} // namespace
