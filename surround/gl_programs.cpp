/*
 * Turns shader sources into linked GL programs and records where their inputs are. Each program
 * goes through LoadShaders2, has its link status checked, and then has its names looked up,
 * attributes before uniforms. A failed program is stored as 0 with every location -1, so users can
 * test the name. The GL context must be current, and vp->pictureMode must already be settled.
 */
#include "surround/gl_programs.h"

#include <GLES2/gl2.h>

#include "surround/gl_utils.h"
#include "surround/shaders.h"

namespace {

// Also enables the array for that location. This state belongs to the context and not to the
// program, so it stays enabled when another program is used.
GLint attrib(GLuint prog, const char *name)
{
    if (!prog)
        return -1;
    GLint loc = glGetAttribLocation(prog, name);
    if (loc >= 0)
        glEnableVertexAttribArray((GLuint)loc);
    return loc;
}

GLint uniform(GLuint prog, const char *name) { return prog ? glGetUniformLocation(prog, name) : -1; }

void buildRec(ProgramRec &rec, const char *vs, const char *fs, const char *const *attribs, int nAttribs,
              const char *const *uniforms, int nUniforms)
{
    rec = ProgramRec{};
    // 0 is a valid location, so unused slots have to hold -1, which glUniform calls ignore.
    for (int32_t &l : rec.loc)
        l = -1;
    GLuint prog = 0;
    LoadShaders2(vs, fs, &prog);
    GLint linked = 0;
    // LoadShaders2 leaves prog at 0 on a compile failure but hands back a non-zero name when
    // linking fails, so the status has to be asked for here.
    if (prog)
        glGetProgramiv(prog, GL_LINK_STATUS, &linked);
    rec.program = linked ? prog : 0;
    // Slots follow the order of the name lists and must match the enums in the header. For the car
    // program, two attributes come first, so vMatrix, the third uniform, lands in slot 4,
    // CAR_U_MATRIX.
    int slot = 0;
    for (int i = 0; i < nAttribs; i++)
        rec.loc[slot++] = attrib(rec.program, attribs[i]);
    for (int i = 0; i < nUniforms; i++)
        rec.loc[slot++] = uniform(rec.program, uniforms[i]);
}

// Both programs share one vertex shader, and index i is the same in every array of p: 0 for parts,
// 1 for seams.
void build360(Program360 &p, const char *partFrag, const char *seamFrag)
{
    p = Program360{};
    const char *frags[2] = {partFrag, seamFrag};
    for (int i = 0; i < 2; i++) {
        GLuint prog = 0;
        LoadShaders2(shader_360_vert, frags[i], &prog);
        GLint linked = 0;
        if (prog)
            glGetProgramiv(prog, GL_LINK_STATUS, &linked);
        GLuint pr = linked ? prog : 0;
        p.program[i] = pr;
        p.u_matView[i] = uniform(pr, "u_matView");
        p.u_matProj[i] = uniform(pr, "u_matProj");
        p.a_vPosition[i] = attrib(pr, "a_vPosition");
        p.a_vTexCoord1[i] = attrib(pr, "a_vTexCoord1");
        p.mergeArray[i] = uniform(pr, "mergeArray");
        p.lumaArray[i] = uniform(pr, "lumaArray");
        p.bPicture[i] = uniform(pr, "bPicture");
        p.part_index[i] = uniform(pr, "part_index");
        p.texture1[i] = uniform(pr, "texture1");
        p.texture1_Ext[i] = uniform(pr, "texture1_Ext");
        p.bMirrorFlag[i] = uniform(pr, "bMirrorFlag");
        // Looked up for the seam program only.
        p.texture2[i] = i == kSeamProgram ? uniform(pr, "texture2") : -1;
        p.texture2_Ext[i] = i == kSeamProgram ? uniform(pr, "texture2_Ext") : -1;
        p.a_vTexCoord2[i] = i == kSeamProgram ? attrib(pr, "a_vTexCoord2") : -1;
    }
}

} // namespace

void ZarnCreatePrograms(ViewParam *vp)
{
    static const char *const singleAttribs[] = {"a_vPosition", "a_vTexCoord"};
    static const char *const singleUniforms[] = {"u_matProj", "texture_External", "bPicture", "lumaAll"};
    // Differs from the list above in the sampler name alone, at the same position, so
    // SINGLE_U_TEXTURE serves both programs.
    static const char *const singlePicUniforms[] = {"u_matProj", "texture", "bPicture", "lumaAll"};
    static const char *const colorAttribs[] = {"a_vPosition"};
    static const char *const colorUniforms[] = {"u_matProj", "luma"};
    static const char *const carAttribs[] = {"vPosition", "vCoord"};
    static const char *const carUniforms[] = {"vTexture", "vTextureAlpha", "vMatrix", "PkmFlag", "AlphaFlag",
                                              "AlphaValue"};

    buildRec(vp->progSingle, shader_single_vert, shader_single_frag, singleAttribs, 2, singleUniforms, 4);
    buildRec(vp->progColor, shader_vert_color, shader_frag_color, colorAttribs, 1, colorUniforms, 2);
    buildRec(vp->progCar, shader_car_vert, shader_car_frag, carAttribs, 2, carUniforms, 6);
    // The overlays draw their pictures with progSinglePic in every mode.
    buildRec(vp->progSinglePic, shader_single_vert, shader_single_frag_pic, singleAttribs, 2, singlePicUniforms, 4);
    build360(vp->prog360, shader_360_frag1_v3, shader_360_frag2_v3);
    if (vp->pictureMode == 1) {
        build360(vp->prog360Pic, shader_360_frag1_luma_pic, shader_360_frag2_luma_pic);
    }
}
