/*
 * Builds the flat top-view mesh as eight parts around the car, with the origin at the car's
 * centre, x to the right and y to the front. Parts 0 to 3 are front, rear, left and right; 4 to 7
 * are the corner seams between them. geomOf gathers the measures, each right-hand or end builder
 * lays out rows or columns from the car outwards, and finish projects the camera texture
 * coordinates. The left-hand parts are mirrored from the right-hand ones, so the right-hand twin
 * must be built first.
 */
#include "surround/flat_mesh.h"

#include <cstring>

#include "surround/mesh_common.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

namespace {

// Moves only the front and rear edges. geomOf doubles the outer rows along with it, so the longer
// stretch keeps a similar row spacing.
constexpr float kLongPresetExtra = 200.0f;

// One snapshot of the measures, so that the parts agree on their shared edges. W2 and L2 are the
// car's size less the margins and hw and hl their halves; Xe and E are the outer edges in x and y.
// Db and Dbr are the front and rear band depths, kf and kr the seam slopes, and the integers the
// point, row and column counts.
struct FlatGeom {
    float W2, L2, hw, hl;
    float Xe, E;
    float Db, Dbr, kf, kr;
    int p, nb, nf, no, q, nr, s, nm;
};

FlatGeom geomOf(const ViewParam *vp)
{
    const FlatModel &f = vp->flatModel;
    FlatGeom g;
    g.W2 = (float)(vp->vehicleWidth - vp->meshWidthMargin);
    g.L2 = (float)(vp->vehicleLength - vp->meshLengthMargin);
    g.hw = g.W2 / 2;
    g.hl = g.L2 / 2;
    g.Xe = f.flatHalfWidth;
    const bool longer = flatLongPreset(vp->screenPreset), dense = flatDensePreset(vp->screenPreset);
    g.E = f.flatHalfLength + (longer ? kLongPresetExtra : 0.0f);
    g.Db = f.flatFrontBand;
    g.Dbr = f.flatRearBand;
    g.kf = f.flatFrontSlope;
    g.kr = f.flatRearSlope;
    g.p = f.flatBandPoints;
    g.nb = f.flatBandRows;
    g.nf = f.flatFanRows * (dense ? 2 : 1);
    g.no = f.flatOuterRows * (longer ? 2 : 1);
    g.q = f.flatSidePoints;
    g.nr = f.flatSideColumns * (dense ? 2 : 1);
    g.s = f.flatSeamPoints;
    g.nm = f.flatSeamColumns * (dense ? 2 : 1);
    return g;
}

// N points evenly from a to b.
float along(float a, float b, int j, int n) { return n > 1 ? a + (float)j * (b - a) / (float)(n - 1) : a; }

// Adds one ring of n points and joins it to the ring before. The first ring of a part uses
// JOIN_NONE, a ring of the same length JOIN_EQUAL, and one with two points more JOIN_GROWING.
void row(MeshWriter &w, float y, float x0, float x1, int n, RingJoin join)
{
    w.beginRing();
    for (int j = 0; j < n; j++)
        w.add(along(x0, x1, j, n), y, 0);
    w.endRing(join);
}

void column(MeshWriter &w, float x, float y0, float y1, int n, RingJoin join)
{
    w.beginRing();
    for (int j = 0; j < n; j++)
        w.add(x, along(y0, y1, j, n), 0);
    w.endRing(join);
}

// The stored vertexCount counts floats, three per vertex, hence the times 3. A mismatch with the
// sizes given to allocPart is logged and the projection still runs. camera1 matters only for parts
// with two texture slots, the seams.
void finish(MeshSet &m, int part, const MeshWriter &w, int camera0, int camera1)
{
    if (w.overflow || w.vertexCount * 3 != m.vertexCount[part] || w.indexCount != m.indexCount[part])
        ZLOGE("------flat mesh part %d: %d vertices, %d indices written", part, w.vertexCount, w.indexCount);
    projectPartTexCoords(m, part, firstSlotOf(part), camera0, PROJ_INNER, 0);
    if (slotCountOf(part) == 2)
        projectPartTexCoords(m, part, firstSlotOf(part) + 1, camera1, PROJ_INNER, 0);
}

// p, q and s need two points to span a line; nf, no, nr and nm divide the step widths and so must
// be at least 1.
bool countsOk(const FlatGeom &g)
{
    return g.p >= 2 && g.nb >= 0 && g.nf >= 1 && g.no >= 1 && g.q >= 2 && g.nr >= 1 && g.s >= 2 && g.nm >= 1;
}

// Front (front = true) or rear part: band rows across the car's end, fan
// rows that widen between the outer seam lines, outer rows to the edge.
void buildEnd(bool front)
{
    ViewParam *vp = pViewParam;
    if (!vp)
        return;
    const FlatGeom g = geomOf(vp);
    if (!countsOk(g))
        return;
    const int part = front ? 0 : 1;
    MeshSet &m = vp->flatModel.mesh;
    const int p = g.p, nb = g.nb, nf = g.nf, no = g.no;
    // Must match the rows written below exactly. With p = 10, nb = 8, nf = 15 and no = 10, the
    // vertices are 90 + 390 + 400 = 880 and the triangles 144 + 720 + 780 = 1644.
    const int V = p * (nb + 1) + nf * (p + nf + 1) + no * (p + 2 * nf);
    const int T = 2 * (p - 1) * nb + nf * (2 * p + 2 * nf - 2) + 2 * (p + 2 * nf - 1) * no;
    if (!allocPart(m, part, V, T))
        return;
    MeshWriter w(m, part);
    const float sy = front ? 1.0f : -1.0f;
    const float band = front ? g.Db : g.Dbr;
    const float k = front ? g.kf : g.kr;
    // Intercept of the outer seam line on this end, right-hand form y = sy k x + c.
    const float c = front ? g.hl - g.kf * g.hw + g.Db : g.kr * g.hw - g.hl - g.Dbr;

    float y = sy * g.hl;
    row(w, y, -g.hw, g.hw, p, JOIN_NONE);
    for (int i = 1; i <= nb; i++) {
        y += sy * band / (float)nb;
        row(w, y, -g.hw, g.hw, p, JOIN_EQUAL);
    }
    const float fanStep = sy * k * (g.Xe - g.hw) / (float)nf;
    for (int i = 1; i <= nf; i++) {
        y += fanStep;
        // Solves the outer seam line for x, so each row ends on it. With hw = 90, Xe = 300 and 15
        // rows, the half width grows by 14 a row, from 104 to 300.
        const float xr = (y - c) / (sy * k);
        row(w, y, -xr, xr, p + 2 * i, JOIN_GROWING);
    }
    // Starts from where the fan ended, so the last row lands on E whatever the slope and band
    // depth were.
    const float outerStep = (sy * g.E - y) / (float)no;
    for (int i = 1; i <= no; i++) {
        y += outerStep;
        row(w, y, -g.Xe, g.Xe, p + 2 * nf, JOIN_EQUAL);
    }
    // The end parts 0 and 1 are seen by the cameras of the same number.
    finish(m, part, w, part, part);
}

void buildRight()
{
    ViewParam *vp = pViewParam;
    if (!vp)
        return;
    const FlatGeom g = geomOf(vp);
    if (!countsOk(g))
        return;
    MeshSet &m = vp->flatModel.mesh;
    const int q = g.q, nr = g.nr;
    if (!allocPart(m, 3, q + nr * (q + nr + 1), nr * (2 * q + 2 * nr - 2)))
        return;
    MeshWriter w(m, 3);
    float x = g.hw;
    column(w, x, -g.hl, g.hl, q, JOIN_NONE);
    const float step = (g.Xe - g.hw) / (float)nr;
    for (int i = 1; i <= nr; i++) {
        // Both ends follow lines through the car's corners: at x = hw they give -hl and hl. The
        // column lengthens outwards and takes one more point at each end, which JOIN_GROWING
        // expects.
        x += step;
        const float yRear = -g.kr * x + (g.kr * g.hw - g.hl);
        const float yFront = g.kf * x + (g.hl - g.kf * g.hw);
        column(w, x, yRear, yFront, q + 2 * i, JOIN_GROWING);
    }
    finish(m, 3, w, 3, 3);
}

// Front-right (front = true) or rear-right seam: columns of s points
// between the corner line and the outer seam line.
void buildRightSeam(bool front)
{
    ViewParam *vp = pViewParam;
    if (!vp)
        return;
    const FlatGeom g = geomOf(vp);
    if (!countsOk(g))
        return;
    const int part = front ? 5 : 7;
    MeshSet &m = vp->flatModel.mesh;
    const int s = g.s, nm = g.nm;
    if (!allocPart(m, part, s * (nm + 1), 2 * (s - 1) * nm))
        return;
    MeshWriter w(m, part);
    float x = g.hw;
    if (front)
        column(w, x, g.hl, g.hl + g.Db, s, JOIN_NONE);
    else
        column(w, x, -g.hl, -g.hl - g.Dbr, s, JOIN_NONE);
    // Same width and, with equal counts, same x steps as the side columns and fan rows, so the
    // seam's vertices meet those of its neighbours.
    const float step = (g.Xe - g.hw) / (float)nm;
    for (int i = 1; i <= nm; i++) {
        x += step;
        if (front) {
            const float yc = g.kf * x + (g.hl - g.kf * g.hw);
            column(w, x, yc, yc + g.Db, s, JOIN_EQUAL);
        } else {
            const float yc = -g.kr * x + (g.kr * g.hw - g.hl);
            column(w, x, yc, yc - g.Dbr, s, JOIN_EQUAL);
        }
    }
    // The first slot takes the front or rear camera, the second the right one, since both see the
    // corner.
    finish(m, part, w, front ? 0 : 1, 3);
}

// Left-hand part from its right-hand twin: same indices, x negated; only the
// texture coordinates are new.
void mirrorTwin(int part, int twin, int camera0, int camera1)
{
    ViewParam *vp = pViewParam;
    if (!vp)
        return;
    MeshSet &m = vp->flatModel.mesh;
    // The twin's arrays must still be in memory here, not just have been built once.
    if (!m.vertices[twin] || !m.indices[twin]) {
        ZLOGE("------flat mesh part %d: part %d is not built", part, twin);
        return;
    }
    const int V = m.vertexCount[twin] / 3, T = m.indexCount[twin] / 3;
    if (!allocPart(m, part, V, T))
        return;
    for (int i = 0; i < V; i++) {
        // Negating x while keeping the index order reverses the triangles' winding, so left and
        // right parts face opposite ways for anything that culls by winding.
        m.vertices[part][i * 3] = -m.vertices[twin][i * 3];
        m.vertices[part][i * 3 + 1] = m.vertices[twin][i * 3 + 1];
        m.vertices[part][i * 3 + 2] = m.vertices[twin][i * 3 + 2];
    }
    // Indices are 16 bits wide, so the counts may not take a part beyond 65536 vertices.
    memcpy(m.indices[part], m.indices[twin], (size_t)T * 3 * sizeof(uint16_t));
    projectPartTexCoords(m, part, firstSlotOf(part), camera0, PROJ_INNER, 0);
    if (slotCountOf(part) == 2)
        projectPartTexCoords(m, part, firstSlotOf(part) + 1, camera1, PROJ_INNER, 0);
}

} // namespace

bool flatLongPreset(int preset) { return preset == 2 || preset == 4 || preset == 19; }
bool flatDensePreset(int preset) { return isPortraitPreset(preset); }

void build_2d_modle_top() { buildEnd(true); }
void build_2d_modle_bottom() { buildEnd(false); }
void build_2d_modle_right() { buildRight(); }
// Takes its shape from part 3 but its picture from camera 2, so build_2d_modle_right has to come
// first; the two left seams depend on parts 5 and 7 in the same way.
void build_2d_modle_left() { mirrorTwin(2, 3, 2, 2); }
void build_2d_modle_top_right() { buildRightSeam(true); }
void build_2d_modle_top_left() { mirrorTwin(4, 5, 0, 2); }
void build_2d_modle_bottom_right() { buildRightSeam(false); }
void build_2d_modle_bottom_left() { mirrorTwin(6, 7, 1, 2); }
