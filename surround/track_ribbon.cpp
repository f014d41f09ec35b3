/*
 * Turns one guide line into a ribbon of vertex pairs, uploads it to the buffer of its slot and
 * draws it as a triangle strip. The caller first sets the shape fields and the slot, then calls
 * draw, which builds what is marked dirty and picks the arc or the straight builder. Both builders
 * lay the ribbon out in ground coordinates and pass it to finishVertices, which may project it
 * into the camera picture. The view block steers this through the view mode, the gear and the two
 * track flags, so it has to be set before construction and before each draw. A current GL context
 * is needed from the constructor on.
 */
#include "surround/track_ribbon.h"

#include <GLES2/gl2.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "calib/fisheye_projection.h"
#include "surround/gl_matrix.h"
#include "surround/gl_utils.h"
#include "surround/shaders.h"
#include "surround/view_param.h"

namespace {

// Buffers 0 to 11 belong to the line slots; these two follow them and are shared by all slots,
// since the index order and the texture coordinates do not depend on the shape.
constexpr int kIndexBuffer = 12;
constexpr int kTexCoordBuffer = 13;
constexpr float kCameraWidth = 1280.0f;
constexpr float kCameraHeight = 720.0f;

bool isFrontView(int viewMode) { return viewMode == 0 || viewMode == 8; }
bool isRearView(int viewMode) { return viewMode == 1 || viewMode == 9; }

// NDC of a camera pixel inside the single view that shows the source rectangle r.
void toSingleView(const float r[4], double u, double v, float *x, float *y)
{
    // The picture's v runs downward and NDC y upward, hence the flip. With r = {0.25, 0.25, 0.5,
    // 0.5}, pixel (320, 180) gives us = 0.25 and vs = 0.75, so x = -1 and y = 1, the top left
    // corner of the view. A zero width or height in r would divide by zero.
    const float us = (float)u / kCameraWidth;
    const float vs = 1.0f - (float)v / kCameraHeight;
    *x = (2 * us - (2 * r[0] + r[2])) / r[2];
    *y = (2 * vs + 2 * r[1] + r[3] - 2) / r[3];
}

} // namespace

// The single-view flag wins when both flags are set. The result decides about projection, bumper
// cut and mirroring, so the slot chosen by the caller has to belong to the same kind.
TrackKind currentTrackKind()
{
    const ViewParam *vp = pViewParam;
    if (vp->trackInSingleView)
        return TRACK_SINGLE_VIEW;
    return vp->trackIn3DView ? TRACK_3D_VIEW : TRACK_GROUND;
}

// All marks start dirty, so the first draw fills the shared buffers and its slot. The radius
// starts at 1 because buildVertex divides by it. The guide texture name is read here once, while
// the tyre textures are looked up at each draw.
TrackDrawer::TrackDrawer(float width)
    : pointCount(kTrackPoints), indexCount(0), stepCount(kTrackSteps), ribbonWidth(width), buffers{},
      guideTexture(pViewParam->trackTexture[0]), program(0), aPosition(-1), aTexCoord(-1), uTexture(-1),
      uMatView(-1), uMatProj(-1), texCoordsDirty(true), indicesDirty(true), groundDirty(true),
      singleViewDirty(true), view3DDirty(true), centerX(0), centerY(0), startAngle(0), sweep(1), radius(1),
      length(0), slot(0), tireRibbonWidth(width)
{
    for (uint32_t &b : buffers)
        glGenBuffers(1, &b);
    initShader();
}

// Returns 0 when no program could be made; the locations then stay at -1, which draw tests before
// it touches the attributes.
int TrackDrawer::initShader()
{
    GLuint p = 0;
    LoadShaders2(shader_track_vert, shader_track_frag, &p);
    program = p;
    if (!program)
        return 0;
    aPosition = glGetAttribLocation(program, "a_vPosition");
    aTexCoord = glGetAttribLocation(program, "a_vTexCoord");
    uTexture = glGetUniformLocation(program, "u_sTexture");
    uMatView = glGetUniformLocation(program, "u_matView");
    uMatProj = glGetUniformLocation(program, "u_matProj");
    return 1;
}

void TrackDrawer::updateVBO(uint32_t buffer, int32_t byteSize, const void *data)
{
    // Without data the buffer keeps its contents and its upload count does not move.
    if (!data)
        return;
    const GLenum target = buffer == buffers[kIndexBuffer] ? GL_ELEMENT_ARRAY_BUFFER : GL_ARRAY_BUFFER;
    glBindBuffer(target, buffer);
    glBufferData(target, byteSize, data, GL_STATIC_DRAW);
    glBindBuffer(target, 0);
    for (int i = 0; i < 14; i++)
        if (buffers[i] == buffer)
            uploads[i]++;
}

void TrackDrawer::buildIndex()
{
    indexCount = pointCount;
    std::vector<uint16_t> idx((size_t)pointCount);
    for (int i = 0; i < pointCount; i++)
        idx[i] = (uint16_t)i;
    updateVBO(buffers[kIndexBuffer], pointCount * (int32_t)sizeof(uint16_t), idx.data());
}

void TrackDrawer::buildTextueCoord()
{
    // The last of the 51 pairs must land exactly on 1: t = 1 / 50 = 0.02, and pair 50 gets 50 x
    // 0.02. Fewer than two pairs would make the divisor zero or negative.
    const float t = (float)(1.0 / (pointCount / 2 - 1));
    std::vector<float> tc((size_t)pointCount * 2);
    for (int k = 0; k < pointCount / 2; k++) {
        tc[k * 4 + 0] = 0;
        tc[k * 4 + 1] = (float)k * t;
        tc[k * 4 + 2] = 1;
        tc[k * 4 + 3] = (float)k * t;
    }
    updateVBO(buffers[kTexCoordBuffer], pointCount * 2 * (int32_t)sizeof(float), tc.data());
}

// Single-view projection, the rear mirror of the camera kinds and the upload, common to both
// shapes; `project` is the camera projection of the shape.
void TrackDrawer::finishVertices(float *v, int kind, ProjectFn project)
{
    const ViewParam *vp = pViewParam;
    if (kind == TRACK_SINGLE_VIEW) {
        const float *r = vp->viewMode == 0 ? vp->srcRectFront : vp->srcRectRear;
        for (int i = 0; i < pointCount; i++) {
            double u = 0, w = 0;
            // The ground point is taken at height 0. Both results are in locals before v is
            // overwritten, because toSingleView writes its NDC values back into the same vertex.
            project(v[i * 3], v[i * 3 + 1], 0.0, &u, &w, vp->viewMode);
            toSingleView(r, u, w, &v[i * 3], &v[i * 3 + 1]);
            v[i * 3 + 2] = 0;
        }
    }
    // The rear picture and the rear close-up are shown mirrored; the ground
    // slots serve every bird's-eye view and stay as they lie.
    if (kind != TRACK_GROUND && isRearView(vp->viewMode))
        for (int i = 0; i < pointCount; i++)
            v[i * 3] = -v[i * 3];
    // The copy is taken after projection and mirroring, so it matches the upload. The slot must
    // lie in 0 to 11; 12 is the byte size of one vertex of three floats.
    memcpy(slotVertices[(size_t)slot].data(), v, sizeof(float) * 3 * (size_t)pointCount);
    updateVBO(buffers[slot], pointCount * 12, v);
}

void TrackDrawer::buildVertex()
{
    const ViewParam *vp = pViewParam;
    const int kind = currentTrackKind();
    std::vector<float> v((size_t)pointCount * 3);
    const float half = (slot < kTrackTireSlot ? ribbonWidth : tireRibbonWidth) * 0.5f;
    float inner = radius - half;
    float outer = radius + half;
    // Arc length over radius is the angle in radians, and the sign of sweep gives the direction. A
    // length of 500 at radius 250 spans 2 radians, or 0.04 for each of the 50 steps.
    const float dphi = length / radius / (float)stepCount * sweep;
    const float start = startAngle * (float)M_PI / 180.0f;
    float s = 0;
    for (int k = 0; k < pointCount / 2; k++) {
        const float phi = start + s;
        // Even vertices lie on the inner circle and odd ones on the outer; the bumper cut below
        // relies on this parity.
        v[k * 6 + 0] = centerX + cosf(phi) * inner;
        v[k * 6 + 1] = centerY + sinf(phi) * inner;
        v[k * 6 + 2] = 0;
        v[k * 6 + 3] = centerX + cosf(phi) * outer;
        v[k * 6 + 4] = centerY + sinf(phi) * outer;
        v[k * 6 + 5] = 0;
        s += dphi;
    }
    if (kind != TRACK_GROUND) {
        // Cut at the bumper: vertices beside the car go onto the bumper line
        // where their edge circle crosses it, so the ribbon starts there.
        const int bumper = vp->vehicleLength / 2;
        const float sign = isFrontView(vp->viewMode) ? 1.0f : -1.0f;
        // The bumper line as seen from the turning centre. An edge circle too small to reach it
        // gets yb as its radius, which makes the root below zero and puts the crossing at centerX.
        const float yb = sign * (float)vp->vehicleLength * 0.5f - centerY;
        if (fabsf(inner) < fabsf(yb))
            inner = yb;
        if (fabsf(yb) > fabsf(outer))
            outer = yb;
        const float dIn = sqrtf(fabsf(inner * inner - yb * yb));
        const float dOut = sqrtf(fabsf(outer * outer - yb * yb));
        // Of the two crossings, the one towards the car's centre line is taken. With centre (600,
        // -100), vehicle length 400 and inner radius 500, yb is 300, dIn is 400 and xIn is 200.
        const float xIn = centerX > 0 ? centerX - dIn : centerX + dIn;
        const float xOut = centerX > 0 ? centerX - dOut : centerX + dOut;
        for (int i = 0; i < pointCount; i++) {
            if (fabsf(v[i * 3 + 1]) < (float)bumper) {
                v[i * 3 + 1] = sign * (float)bumper;
                v[i * 3] = (i & 1) ? xOut : xIn;
            }
        }
    }
    finishVertices(v.data(), kind, zarnProjectPoint2);
}

// Uses the centre as the starting point and ignores start angle, sweep and radius. Its camera
// projection is a different function from the one for arcs.
void TrackDrawer::buildVertexLine()
{
    const ViewParam *vp = pViewParam;
    const int kind = currentTrackKind();
    std::vector<float> v((size_t)pointCount * 3);
    float step = length / (float)stepCount;
    // Backward when reversing, and in the rear single view, which looks backward.
    if (vp->gear != 0 || (vp->viewMode == 1 && vp->trackInSingleView))
        step = -step;
    const float half = (slot < kTrackTireSlot ? ribbonWidth : tireRibbonWidth) * 0.5f;
    float s = 0;
    for (int k = 0; k < pointCount / 2; k++) {
        const float y = centerY + s;
        v[k * 6 + 0] = centerX + half;
        v[k * 6 + 1] = y;
        v[k * 6 + 2] = 0;
        v[k * 6 + 3] = centerX - half;
        v[k * 6 + 4] = y;
        v[k * 6 + 5] = 0;
        s += step;
    }
    if (kind != TRACK_GROUND) {
        const int bumper = vp->vehicleLength / 2;
        const float sign = isFrontView(vp->viewMode) ? 1.0f : -1.0f;
        // Pairs beside the car collapse onto the bumper line and cover no area, so the ribbon
        // seems to start there. x can stay, as the edges run parallel to y.
        for (int i = 0; i < pointCount; i++)
            if (fabsf(v[i * 3 + 1]) < (float)bumper)
                v[i * 3 + 1] = sign * (float)bumper;
    }
    finishVertices(v.data(), kind, zarnProjectPoint_track);
}

void TrackDrawer::draw(const float *view, const float *proj, int straight)
{
    const ViewParam *vp = pViewParam;
    if (indicesDirty) {
        buildIndex();
        indicesDirty = false;
    }
    // The vertex marks are tested but not cleared here, so one mark can serve several slots drawn
    // in turn.
    if ((groundDirty && vp->trackInSingleView == 0) || (singleViewDirty && vp->trackInSingleView != 0) ||
        (view3DDirty && vp->trackIn3DView != 0)) {
        if (straight)
            buildVertexLine();
        else
            buildVertex();
    }
    if (texCoordsDirty) {
        buildTextueCoord();
        texCoordsDirty = false;
    }
    if (indexCount < 1)
        return;
    // Sweep direction, straight lines and mirroring change the winding of the strip, so culling
    // could drop the ribbon.
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(program);
    const bool single = vp->trackInSingleView != 0;
    // Single-view vertices are already in NDC, and the caller's matrices would transform them a
    // second time.
    glUniformMatrix4fv(uMatView, 1, GL_FALSE, single ? GetIdentityMatrix4x4() : view);
    glUniformMatrix4fv(uMatProj, 1, GL_FALSE, single ? GetIdentityMatrix4x4() : proj);
    if (aPosition >= 0) {
        glBindBuffer(GL_ARRAY_BUFFER, buffers[slot]);
        glVertexAttribPointer((GLuint)aPosition, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray((GLuint)aPosition);
    }
    if (aTexCoord >= 0) {
        glBindBuffer(GL_ARRAY_BUFFER, buffers[kTexCoordBuffer]);
        glVertexAttribPointer((GLuint)aTexCoord, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray((GLuint)aTexCoord);
    }
    glActiveTexture(GL_TEXTURE0);
    const uint32_t tireTexture = vp->trackStyle == 1 ? vp->trackTexture[1] : vp->trackTexture[2];
    glBindTexture(GL_TEXTURE_2D, slot < kTrackTireSlot ? guideTexture : tireTexture);
    glUniform1i(uTexture, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[kIndexBuffer]);
    glDrawElements(GL_TRIANGLE_STRIP, indexCount, GL_UNSIGNED_SHORT, nullptr);
    // With a buffer left bound, a later glVertexAttribPointer would take a client memory address
    // as an offset into it.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    if (aPosition >= 0)
        glDisableVertexAttribArray((GLuint)aPosition);
    if (aTexCoord >= 0)
        glDisableVertexAttribArray((GLuint)aTexCoord);
}
