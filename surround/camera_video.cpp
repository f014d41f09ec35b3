#include "surround/camera_video.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include "surround/gl_matrix.h"
#include "surround/gl_programs.h"
#include "surround/mesh_common.h"
#include "surround/view_param.h"

namespace {

constexpr int kLumaLen = 5;

struct ViewPart {
    int view;
    int model;
    int part; // the one camera part shown; seams are then left out
};

// Views that look along one camera: the front and rear close-ups on their
// own bowl, and the narrow side views (34 and 35 mirrored).
const ViewPart kSinglePartViews[] = {
    {8, 2, 0},  {28, 2, 0}, {9, 3, 1},  {29, 3, 1},  {16, 4, 2}, {34, 4, 2},
    {40, 4, 2}, {17, 5, 3}, {35, 5, 3}, {41, 5, 3},
};

const ViewPart *singlePartEntry(int viewMode)
{
    for (const ViewPart &v : kSinglePartViews)
        if (v.view == viewMode)
            return &v;
    return nullptr;
}

bool isOrbitView(int viewMode) { return viewMode >= 5 && viewMode <= 7; }

// Whole camera quadrants of the mosaic in strip order (bottom-left,
// top-left, bottom-right, top-right of the screen); the rear one mirrored.
const float kQuadrants[4][8] = {
    {0, 0.5f, 0, 0, 0.5f, 0.5f, 0.5f, 0},
    {1, 0.5f, 1, 0, 0.5f, 0.5f, 0.5f, 0},
    {0, 1, 0, 0.5f, 0.5f, 1, 0.5f, 0.5f},
    {0.5f, 1, 0.5f, 0.5f, 1, 1, 1, 0.5f},
};
const float kWholeMosaic[8] = {0, 1, 0, 0, 1, 1, 1, 0};

const Program360 &programsOf(const ViewParam *vp) { return vp->pictureMode == 1 ? vp->prog360Pic : vp->prog360; }

// The camera mosaic on unit 0: an external image, a 2D picture in picture mode.
void bindCameraTexture(const ViewParam *vp)
{
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(vp->pictureMode == 1 ? GL_TEXTURE_2D : GL_TEXTURE_EXTERNAL_OES, vp->cameraTexture);
}

void setSamplers(const ViewParam *vp, const Program360 &p, int s)
{
    if (vp->pictureMode == 1) {
        glUniform1i(p.texture1[s], 0);
        glUniform1i(p.texture2[s], 0);
    } else {
        glUniform1i(p.texture1_Ext[s], 0);
        glUniform1i(p.texture2_Ext[s], 0);
    }
}

void bindAttrib(int32_t loc, uint32_t buffer, int size)
{
    if (loc < 0)
        return;
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glEnableVertexAttribArray((GLuint)loc);
    glVertexAttribPointer((GLuint)loc, size, GL_FLOAT, GL_FALSE, 0, nullptr);
}

// Uniforms shared by every part of one pass.
struct PassUniforms {
    const float *view;
    const float *proj;
    const float *luma;
    const float *merge; // null: not set
    int bPicture;
    int mirror;
};

void drawPart(const Program360 &p, int s, const MeshSet &m, int part, const PassUniforms &u, int indexCount,
              const ViewParam *vp)
{
    // A part not uploaded yet has no buffers: GL would read client memory at 0.
    const int slot = firstSlotOf(part);
    if (!p.program[s] || indexCount <= 0 || !m.vertexBuffer[part] || !m.indexBuffer[part] ||
        !m.texCoordBuffer[slot] || (s == kSeamProgram && !m.texCoordBuffer[slot + 1]))
        return;
    glUseProgram(p.program[s]);
    glUniformMatrix4fv(p.u_matView[s], 1, GL_FALSE, u.view);
    glUniformMatrix4fv(p.u_matProj[s], 1, GL_FALSE, u.proj);
    setSamplers(vp, p, s);
    if (u.merge)
        glUniform1fv(p.mergeArray[s], kMergeArrayLen, u.merge);
    glUniform1fv(p.lumaArray[s], kLumaLen, u.luma);
    glUniform1i(p.bPicture[s], u.bPicture);
    glUniform1i(p.part_index[s], part);
    glUniform1i(p.bMirrorFlag[s], u.mirror);

    // The seam pass's second coordinates must not feed a part draw (the
    // part program may use that location for one of its own, bound below).
    if (s == kPartProgram && p.a_vTexCoord2[kSeamProgram] >= 0)
        glDisableVertexAttribArray((GLuint)p.a_vTexCoord2[kSeamProgram]);
    bindAttrib(p.a_vPosition[s], m.vertexBuffer[part], 3);
    bindAttrib(p.a_vTexCoord1[s], m.texCoordBuffer[slot], 2);
    if (s == kSeamProgram)
        bindAttrib(p.a_vTexCoord2[s], m.texCoordBuffer[slot + 1], 2);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m.indexBuffer[part]);
    glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_SHORT, nullptr);
}

// Later client-array draws need no buffer bound.
void endPass()
{
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void fillLuma(float out[kLumaLen], const float offsets[4], float global)
{
    for (int i = 0; i < 4; i++)
        out[i] = offsets[i];
    out[4] = global;
}

void drawQuad(const ViewParam *vp, const float tex[8])
{
    const ProgramRec &r = vp->pictureMode == 1 ? vp->progSinglePic : vp->progSingle;
    if (!r.program)
        return;
    static const float kPositions[12] = {-1, -1, 0, -1, 1, 0, 1, -1, 0, 1, 1, 0};
    static const uint16_t kStrip[4] = {0, 1, 2, 3};
    glUseProgram(r.program);
    glUniformMatrix4fv(r.loc[SINGLE_U_MATPROJ], 1, GL_FALSE, GetIdentityMatrix4x4());
    glUniform1i(r.loc[SINGLE_U_TEXTURE], 0);
    glUniform1i(r.loc[SINGLE_U_BPICTURE], vp->pictureMode);
    glUniform1f(r.loc[SINGLE_U_LUMAALL], vp->lumaGlobal);
    bindCameraTexture(vp);
    // Client-side arrays: no buffer may stay bound.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    const int32_t pos = r.loc[SINGLE_A_POSITION];
    const int32_t coord = r.loc[SINGLE_A_TEXCOORD];
    if (pos < 0 || coord < 0)
        return;
    glEnableVertexAttribArray((GLuint)pos);
    glVertexAttribPointer((GLuint)pos, 3, GL_FLOAT, GL_FALSE, 0, kPositions);
    glEnableVertexAttribArray((GLuint)coord);
    glVertexAttribPointer((GLuint)coord, 2, GL_FLOAT, GL_FALSE, 0, tex);
    glDrawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_SHORT, kStrip);
}

bool isCameraView(int viewMode) { return viewMode >= 0 && viewMode <= 3; }

} // namespace

int bowlModelOfView(int viewMode)
{
    const ViewPart *v = singlePartEntry(viewMode);
    return v ? v->model : 1;
}

int singlePartOfView(int viewMode)
{
    const ViewPart *v = singlePartEntry(viewMode);
    return v ? v->part : -1;
}

void DrawVideo3DVBO()
{
    ViewParam *vp = pViewParam;
    if (!vp)
        return;
    const int view = vp->viewMode;
    const int modelNo = bowlModelOfView(view);
    const BowlModel &model = bowlModelOf(vp, modelNo);
    const MeshSet &m = model.mesh;
    const Program360 &p = programsOf(vp);

    float matView[16];
    CopyMatrix4x4(vp->matView, matView);
    if (isOrbitView(view)) {
        const float *cs = bowlModelOf(vp, 1).carScale;
        ScaleMatrix4x4(matView, cs[0], cs[1], cs[2]);
    }
    const int mirror = view == 34 || view == 35 ? 1 : 0;
    // The dome beyond the first range is left out of the orbit view unless
    // the full mesh is asked for.
    const bool partial = view == 5 && vp->full3DMesh == 0;
    auto countOf = [&](int part) { return partial ? m.partialIndexCount[part] : m.indexCount[part]; };

    float lumaCam[kLumaLen];
    fillLuma(lumaCam, vp->lumaOffset3D, vp->lumaGlobal);
    static const float kNoLuma[kLumaLen] = {};

    bindCameraTexture(vp);
    const int only = singlePartOfView(view);
    PassUniforms parts{matView, vp->matProj, isOrbitView(view) ? lumaCam : kNoLuma, nullptr, 0, mirror};
    for (int part = 0; part < 4; part++)
        if (only < 0 || part == only)
            drawPart(p, kPartProgram, m, part, parts, countOf(part), vp);
    if (only < 0) {
        PassUniforms seams{matView, vp->matProj, lumaCam, model.mergeArray, 0, mirror};
        for (int part = 4; part < kMeshParts; part++)
            drawPart(p, kSeamProgram, m, part, seams, countOf(part), vp);
    }
    endPass();
}

void DrawVideo2DVBO()
{
    ViewParam *vp = pViewParam;
    if (!vp)
        return;
    const FlatModel &f = vp->flatModel;
    const Program360 &p = programsOf(vp);
    const bool picture = vp->pictureMode == 1;

    float matView[16];
    CopyMatrix4x4(vp->matView, matView);
    ScaleMatrix4x4(matView, f.flatScale[0], f.flatScale[1], f.flatScale[2]);
    float luma[kLumaLen];
    if (picture)
        fillLuma(luma, vp->lumaOffset3D, vp->lumaGlobal);
    else
        fillLuma(luma, vp->lumaOffset2D, vp->lumaGlobal2D);

    bindCameraTexture(vp);
    // The bird's-eye branch of the part program needs the seam lines; the
    // picture-mode one has no such branch.
    PassUniforms parts{matView, vp->matProj, luma, picture ? nullptr : f.mergeArray, picture ? 0 : 1, 0};
    PassUniforms seams{matView, vp->matProj, luma, f.mergeArray, picture ? 0 : 1, 0};
    for (int part = 0; part < kMeshParts; part++)
        drawPart(p, part < 4 ? kPartProgram : kSeamProgram, f.mesh, part, part < 4 ? parts : seams,
                 f.mesh.indexCount[part], vp);
    endPass();
    glUseProgram(0);
}

void DrawVideoSingle()
{
    ViewParam *vp = pViewParam;
    if (!vp)
        return;
    drawQuad(vp, isCameraView(vp->viewMode) ? vp->viewQuads[vp->viewMode] : kWholeMosaic);
}

void DrawVideoSingle2(int quad)
{
    ViewParam *vp = pViewParam;
    if (!vp)
        return;
    if (isCameraView(vp->viewMode))
        drawQuad(vp, vp->viewQuads[vp->viewMode]);
    else if (quad >= 0 && quad < 4)
        drawQuad(vp, kQuadrants[quad]);
    else if (quad >= 4 && quad < 12)
        drawQuad(vp, vp->viewQuads[quad]);
}
