/*
 * Builds the renderer's shader programs in an offscreen context and checks that they link, that
 * the looked-up names exist and that the colour program really draws. The fixture makes a new
 * context and a new ViewParam for each test, and ZarnCreatePrograms fills the program records in
 * that ViewParam, so a test sets pictureMode before the call and reads the records after it. Other
 * tests cover failed compiles and the parameters of new textures.
 */
#include "egl_offscreen.h"
#include "surround/gl_programs.h"
#include "surround/gl_utils.h"
#include "surround/shaders.h"
#include "surround/view_param.h"

#include <GLES2/gl2ext.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

class GlPrograms : public ::testing::Test {
protected:
    void SetUp() override
    {
        gl = std::make_unique<EglOffscreen>(128, 128);
        ASSERT_TRUE(gl->ok()) << gl->error();
        vp = std::make_unique<ViewParam>();
    }
    // Members are destroyed in reverse order, so vp goes before the context in gl.
    std::unique_ptr<EglOffscreen> gl;
    std::unique_ptr<ViewParam> vp;
};

TEST_F(GlPrograms, EveryProgramLinksWithItsNames)
{
    // Must be set before the programs are created: without it prog360Pic is not built, as the next
    // test shows.
    vp->pictureMode = 1;
    ZarnCreatePrograms(vp.get());
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);

    ASSERT_NE(vp->progSingle.program, 0u);
    // GL gives -1 for a name that is not active in the linked program, so a location of 0 or more
    // proves the shader really uses it.
    EXPECT_GE(vp->progSingle.loc[SINGLE_A_POSITION], 0);
    EXPECT_GE(vp->progSingle.loc[SINGLE_A_TEXCOORD], 0);
    EXPECT_GE(vp->progSingle.loc[SINGLE_U_MATPROJ], 0);
    EXPECT_GE(vp->progSingle.loc[SINGLE_U_TEXTURE], 0);
    EXPECT_GE(vp->progSingle.loc[SINGLE_U_LUMAALL], 0);
    ASSERT_NE(vp->progSinglePic.program, 0u);
    EXPECT_GE(vp->progSinglePic.loc[SINGLE_U_TEXTURE], 0);

    ASSERT_NE(vp->progColor.program, 0u);
    EXPECT_GE(vp->progColor.loc[COLOR_A_POSITION], 0);
    EXPECT_GE(vp->progColor.loc[COLOR_U_LUMA], 0);

    ASSERT_NE(vp->progCar.program, 0u);
    for (int slot : {CAR_A_POSITION, CAR_A_COORD, CAR_U_TEXTURE, CAR_U_TEXTURE_ALPHA, CAR_U_MATRIX, CAR_U_PKMFLAG,
                     CAR_U_ALPHAFLAG, CAR_U_ALPHAVALUE})
        EXPECT_GE(vp->progCar.loc[slot], 0) << slot;

    for (const Program360 *p : {&vp->prog360, &vp->prog360Pic}) {
        for (int i = 0; i < 2; i++) {
            ASSERT_NE(p->program[i], 0u) << i;
            EXPECT_GE(p->u_matView[i], 0);
            EXPECT_GE(p->u_matProj[i], 0);
            EXPECT_GE(p->a_vPosition[i], 0);
            EXPECT_GE(p->a_vTexCoord1[i], 0);
            // The picture-mode part program draws the bowl branch only and has no seam lines.
            if (!(p == &vp->prog360Pic && i == kPartProgram)) {
                EXPECT_GE(p->mergeArray[i], 0);
            }
            EXPECT_GE(p->lumaArray[i], 0);
            EXPECT_GE(p->part_index[i], 0);
            EXPECT_GE(p->bMirrorFlag[i], 0);
        }
        // Only the seam program takes a second set of texture coordinates; in the part program the
        // location must be -1.
        EXPECT_GE(p->a_vTexCoord2[kSeamProgram], 0);
        EXPECT_EQ(p->a_vTexCoord2[kPartProgram], -1);
    }
    // The camera programs are checked for the _Ext samplers, the picture programs for the plain
    // ones.
    EXPECT_GE(vp->prog360.texture1_Ext[kPartProgram], 0);
    EXPECT_GE(vp->prog360.texture2_Ext[kSeamProgram], 0);
    EXPECT_GE(vp->prog360Pic.texture1[kPartProgram], 0);
    EXPECT_GE(vp->prog360Pic.texture2[kSeamProgram], 0);
    EXPECT_GE(vp->prog360.bPicture[kSeamProgram], 0);

    GLuint track = 0;
    LoadShaders2(shader_track_vert, shader_track_frag, &track);
    EXPECT_NE(track, 0u);
}

TEST_F(GlPrograms, PictureMeshProgramsOnlyInPictureMode)
{
    ZarnCreatePrograms(vp.get());
    EXPECT_NE(vp->progSingle.program, 0u);
    // The overlays draw their pictures with progSinglePic in every mode.
    EXPECT_NE(vp->progSinglePic.program, 0u);
    EXPECT_EQ(vp->prog360Pic.program[0], 0u);
}

TEST_F(GlPrograms, CompileFailuresLeaveNoProgram)
{
    EXPECT_EQ(CompileShader2(nullptr, 0), 0);
    GLuint prog = 0;
    // The vertex shader is one that links elsewhere, so the failure comes from the fragment source
    // alone.
    LoadShaders2(shader_single_vert, "this is not glsl", &prog);
    EXPECT_EQ(prog, 0u);
    GLuint sh = glCreateShader(GL_VERTEX_SHADER);
    EXPECT_EQ(CompileShader("/nonexistent/shader.vert", sh), 0);
    glDeleteShader(sh);
}

TEST_F(GlPrograms, CreateTextureSetsClampAndLinear)
{
    GLuint names[3] = {};
    EXPECT_EQ(CreateTexture(names, 3), 1);
    // The default minifying filter needs mipmaps, so a texture with a single level would sample as
    // black without GL_LINEAR.
    for (GLuint n : names) {
        ASSERT_NE(n, 0u);
        glBindTexture(GL_TEXTURE_2D, n);
        GLint v = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &v);
        EXPECT_EQ(v, GL_CLAMP_TO_EDGE);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &v);
        EXPECT_EQ(v, GL_LINEAR);
    }
}

// The colour program fills the viewport with (luma, luma, luma).
TEST_F(GlPrograms, ColourProgramDraws)
{
    ZarnCreatePrograms(vp.get());
    const ProgramRec &p = vp->progColor;
    glUseProgram(p.program);
    const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    glUniformMatrix4fv(p.loc[COLOR_U_MATPROJ], 1, GL_FALSE, ident);
    glUniform1f(p.loc[COLOR_U_LUMA], 0.5f);
    const float quad[] = {-1, -1, 0, -1, 1, 0, 1, -1, 0, 1, 1, 0};
    // The pointer refers to client memory that GL reads at the draw call, so quad must live until
    // then.
    glVertexAttribPointer((GLuint)p.loc[COLOR_A_POSITION], 3, GL_FLOAT, GL_FALSE, 0, quad);
    glEnableVertexAttribArray((GLuint)p.loc[COLOR_A_POSITION]);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    auto px = gl->readPixels();
    // Byte offset of pixel (64, 64), four bytes each in rows of 128: 0.5 * 255 = 127.5, so 127 and
    // 128 both pass.
    EXPECT_NEAR(px[(64 * 128 + 64) * 4], 128, 2);
    EXPECT_EQ(px[(64 * 128 + 64) * 4 + 3], 255);
}

} // namespace
