/*
 * Builds the triangle meshes of a bowl around a car, split into front, rear, two side and four
 * seam parts, and projects camera texture coordinates onto them. A part grows ring by ring from a
 * point at ground depth: flat rings, a quarter-circle fillet, then dome rings on a sphere. The
 * size functions supply the counts for allocPart before PartRun writes the rings through a
 * MeshWriter, so both must agree. Ring ends come from boundary lines that neighbouring parts
 * share, which makes their edges meet. findZ searches the same dome for the lowest height a side
 * camera misses.
 */
#include "surround/bowl_mesh.h"

#include <algorithm>
#include <cmath>

#include "calib/fisheye_projection.h"
#include "surround/mesh_common.h"
#include "surround/view_param.h"

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr int kFindZTop = 350;
constexpr int kFindZSamples = 100;

// A ring's end point as a function of the ring's radius r.
struct Boundary {
    enum Kind { LINE, FIXED_X, FIXED_Y } kind;
    float s, t;  // LINE: y = s x + t (right-hand form); FIXED_*: t is the fixed coordinate
    float sign;  // FIXED_X: y = sign sqrt(r^2 - t^2); FIXED_Y: x = sign sqrt(r^2 - t^2)
    bool mirror; // LINE: the mirror image (x -> -x) of the right-hand line's point
};

Boundary line(float s, float t, bool mirror = false) { return {Boundary::LINE, s, t, 1, mirror}; }
Boundary fixedX(float x, float sign) { return {Boundary::FIXED_X, 0, x, sign, false}; }
Boundary fixedY(float y, float sign) { return {Boundary::FIXED_Y, 0, y, sign, false}; }
Boundary mirrored(Boundary b)
{
    b.mirror = !b.mirror;
    return b;
}

// Clamps at zero, so a ring too small to reach its boundary, or a rounding error, gives a finite
// point instead of NaN.
float sqrtPos(float x) { return std::sqrt(std::max(x, 0.0f)); }

void boundaryPoint(const Boundary &b, float r, float *x, float *y)
{
    switch (b.kind) {
    case Boundary::FIXED_X:
        *x = b.t;
        *y = b.sign * sqrtPos(r * r - b.t * b.t);
        return;
    case Boundary::FIXED_Y:
        *x = b.sign * sqrtPos(r * r - b.t * b.t);
        *y = b.t;
        return;
    case Boundary::LINE:
    default: {
        const float s = b.s, t = b.t;
        const float q = 1 + s * s;
        // Larger root of (1 + s*s)x*x + 2stx + t*t - r*r = 0, which is the line put into the
        // circle. For s = 1, t = 1 and r = 5 it gives x = 3 and y = 4, or (-3, 4) when mirrored.
        float px = (-2 * s * t + sqrtPos((2 * s * t) * (2 * s * t) - 4 * q * (t * t - r * r))) / (2 * q);
        *y = s * px + t;
        *x = b.mirror ? -px : px;
        return;
    }
    }
}

// Polar angles of the ring's ends, B counter-clockwise after A.
void ringAngles(const Boundary &A, const Boundary &B, float r, float *ta, float *tb)
{
    float ax, ay, bx, by;
    boundaryPoint(A, r, &ax, &ay);
    boundaryPoint(B, r, &bx, &by);
    *ta = std::atan2(ay, ax);
    *tb = std::atan2(by, bx);
    // atan2 jumps at 180 degrees, so a ring across the left side needs a full turn added: 135 to
    // -135 becomes 135 to 225, a quarter of the circle.
    if (*tb < *ta)
        *tb += kTwoPi;
}

// Both ends are included: 5 points from 0 to 90 degrees lie 22.5 apart. A single point sits at ta,
// which avoids a division by zero.
float ringAngle(float ta, float tb, int j, int n) { return n > 1 ? ta + (float)j * (tb - ta) / (float)(n - 1) : ta; }

// Point j of the dome ring at height h.
void domePoint(float R, float h, int j, int n, const Boundary &A, const Boundary &B, float *x, float *y)
{
    // The end angles depend on the ring's radius, so point j can shift in angle as well as inward
    // when h changes.
    float r = sqrtPos(R * R - h * h);
    float ta, tb;
    ringAngles(A, B, r, &ta, &tb);
    float th = ringAngle(ta, tb, j, n);
    *x = r * std::cos(th);
    *y = r * std::sin(th);
}

struct BowlGeom {
    float hw, hl, R, Q, H, G0, X, Yf, Yr;
    Boundary FC, FO, RC, RO; // right-hand seam lines; mirrored() gives the primed ones
};

BowlGeom geomOf(const BowlModel &m)
{
    BowlGeom g;
    const float W = (float)m.meshCarWidth, L = (float)m.meshCarLength;
    g.hw = W / 2;
    g.hl = L / 2;
    g.R = m.bowlRadius;
    g.Q = m.groundDepth;
    g.H = m.domeHeight;
    g.G0 = g.R - g.Q;
    const float Df = m.frontBandLength, Dr = m.rearBandLength, kf = m.frontSeamSlope, kr = m.rearSeamSlope;
    // X reaches the car's corner; Yf and Yr reach that corner moved out by the front or rear band
    // length. Half sizes of 9 and 12 with a front band of 28 give X = 15 and Yf = 41.
    g.X = std::sqrt(g.hw * g.hw + g.hl * g.hl);
    g.Yf = std::sqrt(g.hw * g.hw + (g.hl + Df) * (g.hl + Df));
    g.Yr = std::sqrt(g.hw * g.hw + (g.hl + Dr) * (g.hl + Dr));
    // FC and RC pass through the car's corners; FO and RO run parallel to them, a band length
    // further out. At x = hw, FO has y = hl + Df, which lies exactly at radius Yf.
    g.FC = line(kf, g.hl - kf * g.hw);
    g.FO = line(kf, g.hl - kf * g.hw + Df);
    g.RC = line(-kr, kr * g.hw - g.hl);
    g.RO = line(-kr, kr * g.hw - g.hl - Dr);
    return g;
}

// Walks the stages of one part, ring after ring.
class PartRun {
public:
    // The writer and the geometry are kept by reference and must outlive the run. A lowerCamera of
    // -1 switches the lowering of dome vertices off.
    PartRun(MeshWriter &w, const BowlGeom &g, int lowerCamera) : w_(w), g_(g), lowerCamera_(lowerCamera) {}

    void apex(float x, float y, float z)
    {
        w_.beginRing();
        w_.add(x, y, z);
        w_.endRing(JOIN_NONE);
        lastR_ = 0;
    }
    // Repeats one point so that the next ring, with as many points, can be joined with JOIN_EQUAL.
    void corner(float x, float y, float z, int copies)
    {
        w_.beginRing();
        for (int i = 0; i < copies; i++)
            w_.add(x, y, z);
        w_.endRing(JOIN_NONE);
    }
    void ring(float r, float z, int n, const Boundary &A, const Boundary &B, RingJoin join)
    {
        float ta, tb;
        ringAngles(A, B, r, &ta, &tb);
        w_.beginRing();
        for (int j = 0; j < n; j++) {
            float th = ringAngle(ta, tb, j, n);
            w_.add(r * std::cos(th), r * std::sin(th), z);
        }
        w_.endRing(join);
        lastR_ = r;
    }
    void fillet(int rings, int n, const Boundary &A, const Boundary &B)
    {
        for (int i = 1; i <= rings; i++) {
            // Equal steps in radius along a quarter circle from (G0, -Q) to (R, 0). With Q = 10
            // and 5 rings, ring 3 lies at G0 + 6 with z = -8 and ring 5 at z = 0, where the test
            // of d catches rounding.
            float r = g_.G0 + (float)i * g_.Q / (float)rings;
            float d = g_.Q * g_.Q - (r - g_.G0) * (r - g_.G0);
            ring(r, d > 0 ? -std::sqrt(d) : 0.0f, n, A, B, JOIN_EQUAL);
        }
    }
    // Dome rings 1..rings; the index count after ring `partialRings` is kept
    // as the end of the partial range.
    void dome(int rings, int partialRings, int n, const Boundary &A, const Boundary &B)
    {
        // Stays at this count when partialRings is 0, so the partial range then ends with the
        // fillet.
        partial_ = w_.indexCount;
        for (int i = 1; i <= rings; i++) {
            float z = (float)i * g_.H / (float)rings;
            // Start of the ring below, whose vertex j is the lower limit for vertex j of this one.
            // That pairing needs n points in both rings.
            const int prev = w_.prevStart;
            w_.beginRing();
            for (int j = 0; j < n; j++) {
                float x, y, h = z;
                domePoint(g_.R, z, j, n, A, B, &x, &y);
                if (lowerCamera_ >= 0)
                    lower(j, n, A, B, w_.zOf(prev + j), &x, &y, &h);
                w_.add(x, y, h);
            }
            w_.endRing(JOIN_EQUAL);
            if (i == partialRings)
                partial_ = w_.indexCount;
        }
    }
    float lastRadius() const { return lastR_; }
    int partialIndices() const { return partial_; }

private:
    bool outside(float x, float y, float h) const
    {
        // Bowl heights start at the sphere's centre, with the ground at -Q; the shift puts the
        // ground at 0 for the projection.
        double u, v;
        return zarnProjectPoint(x, y, (double)(h + g_.Q), &u, &v, lowerCamera_) == -1;
    }
    // Moves a dome vertex that its camera does not see down toward the
    // previous ring's vertex j (height zp), never below it.
    void lower(int j, int n, const Boundary &A, const Boundary &B, float zp, float *x, float *y, float *h) const
    {
        if (!outside(*x, *y, *h))
            return;
        float tx, ty;
        domePoint(g_.R, zp + 1, j, n, A, B, &tx, &ty);
        // When even the point 1 above the previous ring is not seen, the vertex keeps its full
        // height.
        if (outside(tx, ty, zp + 1))
            return;
        float hh = *h;
        float lx = *x, ly = *y;
        for (;;) {
            // From 12.5 with zp = 10 this tries 11.5, 10.5 and 10. The position is worked out anew
            // for each height, so the vertex stays on the sphere and an end vertex stays on its
            // seam line.
            hh -= 1.0f;
            if (hh < zp)
                hh = zp;
            domePoint(g_.R, hh, j, n, A, B, &lx, &ly);
            // Seen, or down at the previous ring: kept there.
            if (!outside(lx, ly, hh) || hh <= zp)
                break;
        }
        *x = lx;
        *y = ly;
        *h = hh;
    }

    MeshWriter &w_;
    const BowlGeom &g_;
    int lowerCamera_;
    float lastR_ = 0;
    int partial_ = 0;
};

MeshProjection projectionOf(int model, int part)
{
    if (model == 2 && part == 0)
        return PROJ_FULL;
    if (model == 3 && part == 1)
        return PROJ_FULL_MIRROR;
    return PROJ_INNER;
}

bool accepts(int model, const int *models, int n)
{
    for (int i = 0; i < n; i++)
        if (models[i] == model)
            return true;
    return false;
}

int lowerCameraOf(const BowlModel &m, int camera) { return m.lowerDomeToView ? camera : -1; }

void finishPart(BowlModel &bm, int model, int part, const MeshWriter &w, int partialIndices, bool setPartial,
                const int *cameras)
{
    // The mesh counts three values per vertex, hence the factor. A mismatch is only logged, and
    // the part still gets its texture coordinates.
    if (w.overflow || w.vertexCount * 3 != bm.mesh.vertexCount[part] || w.indexCount != bm.mesh.indexCount[part])
        ZLOGE("------mesh part %d of model %d: %d vertices, %d indices written", part, model, w.vertexCount,
              w.indexCount);
    if (setPartial)
        bm.mesh.partialIndexCount[part] = partialIndices;
    // cameras must hold an entry for each slot of the part; the callers pass one for ends and
    // sides and two for seams.
    for (int k = 0; k < slotCountOf(part); k++)
        projectPartTexCoords(bm.mesh, part, firstSlotOf(part) + k, cameras[k], projectionOf(model, part),
                             bm.groundDepth);
}

// Front (front = true) or rear part.
void buildEnd(int model, bool front)
{
    static const int models[] = {1, 2, 3};
    if (!accepts(model, models, 3) || !pViewParam)
        return;
    BowlModel &bm = bowlModelOf(pViewParam, model);
    const int part = front ? 0 : 1;
    const int a = bm.endCapRings, b = bm.endBandRings, f = bm.endFanRings, l = bm.endFilletRings,
              d = bm.endDomeRings;
    // Kept within 0 to d, so a partial count of 8 with 5 dome rings becomes 5. A negative d counts
    // as 0 here and is refused below.
    const int p = std::min(std::max(bm.partialDomeRings, 0), std::max(d, 0));
    BowlPartSize size = bowlEndSize(a, b, f, l, d, p);
    if (a < 0 || b < 0 || f < 0 || l < 0 || d < 0 || !allocPart(bm.mesh, part, size.vertices, size.triangles))
        return;
    const BowlGeom g = geomOf(bm);
    MeshWriter w(bm.mesh, part);
    PartRun run(w, g, front ? -1 : lowerCameraOf(bm, 1));
    const float sy = front ? 1.0f : -1.0f;
    // The ends run counter-clockwise: right to left in front, left to right at the rear.
    const Boundary capA = front ? fixedY(g.hl, 1) : fixedY(-g.hl, -1);
    const Boundary capB = front ? fixedY(g.hl, -1) : fixedY(-g.hl, 1);
    const Boundary bandA = front ? fixedX(g.hw, 1) : fixedX(-g.hw, -1);
    const Boundary bandB = front ? fixedX(-g.hw, 1) : fixedX(g.hw, -1);
    const Boundary outA = front ? g.FO : mirrored(g.RO);
    const Boundary outB = front ? mirrored(g.FO) : g.RO;
    const float band = front ? g.Yf : g.Yr;

    run.apex(0, sy * g.hl, -g.Q);
    // At radius hl the circle just touches the car's edge, at X it passes through both corners.
    // The cap fills the space between, each ring having two points more than the last.
    for (int i = 1; i <= a; i++)
        run.ring(g.hl + (float)i * (g.X - g.hl) / (float)a, -g.Q, 2 * i + 1, capA, capB, JOIN_GROWING);
    float r0 = a > 0 ? run.lastRadius() : g.hl;
    for (int i = 1; i <= b; i++)
        run.ring(r0 + (float)i * (band - r0) / (float)b, -g.Q, 2 * a + 1, bandA, bandB, JOIN_EQUAL);
    r0 = b > 0 ? run.lastRadius() : r0;
    for (int i = 1; i <= f; i++)
        run.ring(r0 + (float)i * (g.G0 - r0) / (float)f, -g.Q, 2 * a + 1 + 2 * i, outA, outB, JOIN_GROWING);
    // Point count of the last flat ring, which the fillet and dome must keep because they join
    // with JOIN_EQUAL.
    const int n = 2 * (a + f) + 1;
    run.fillet(l, n, outA, outB);
    run.dome(d, p, n, outA, outB);
    const int cameras[1] = {part};
    // For the end parts, only model 1 stores a partial index count.
    finishPart(bm, model, part, w, run.partialIndices(), model == 1, cameras);
}

// Right (right = true) or left part.
void buildSide(int model, bool right)
{
    static const int rightModels[] = {1, 2, 5};
    static const int leftModels[] = {1, 2, 4};
    if (!accepts(model, right ? rightModels : leftModels, 3) || !pViewParam)
        return;
    BowlModel &bm = bowlModelOf(pViewParam, model);
    const int part = right ? 3 : 2;
    const int a = bm.sideCapRings, f = bm.sideFanRings, l = bm.sideFilletRings, d = bm.sideDomeRings;
    const int inner = bm.sideFanInnerRings, outer = bm.sideFanOuterRings;
    const int p = std::min(std::max(bm.partialDomeRings, 0), std::max(d, 0));
    BowlPartSize size = bowlSideSize(a, f, l, d, p);
    if (a < 0 || f < 0 || l < 0 || d < 0 || !allocPart(bm.mesh, part, size.vertices, size.triangles))
        return;
    const BowlGeom g = geomOf(bm);
    MeshWriter w(bm.mesh, part);
    PartRun run(w, g, lowerCameraOf(bm, part));
    const float sx = right ? 1.0f : -1.0f;
    const Boundary capA = right ? fixedX(g.hw, -1) : fixedX(-g.hw, 1);
    const Boundary capB = right ? fixedX(g.hw, 1) : fixedX(-g.hw, -1);
    // Side parts stop at the corner lines and end parts at the outer ones; the strip between them
    // belongs to the seam parts.
    const Boundary outA = right ? g.RC : mirrored(g.FC);
    const Boundary outB = right ? g.FC : mirrored(g.RC);

    run.apex(sx * g.hw, 0, -g.Q);
    for (int i = 1; i <= a; i++)
        run.ring(g.hw + (float)i * (g.X - g.hw) / (float)a, -g.Q, 2 * i + 1, capA, capB, JOIN_GROWING);
    const float r0 = a > 0 ? run.lastRadius() : g.hw;
    // The fan's inner rings end at the band radius like the neighbours' band
    // rings, its outer ones at the ground radius.
    const float innerSpan = inner > 0 ? (float)inner * (g.Yf - g.X) / (float)inner : 0.0f;
    // The last ring lands on G0 when there are cap rings and sideFanRings equals the inner plus
    // the outer count. With X = 15, Yf = 41, G0 = 101, 2 inner and 4 outer rings, the radii are
    // 28, 41, 56, 71, 86 and 101.
    for (int i = 1; i <= f; i++) {
        float r;
        if (i <= inner)
            r = r0 + (float)i * (g.Yf - g.X) / (float)inner;
        else
            r = r0 + innerSpan + (outer > 0 ? (float)(i - inner) * (g.G0 - g.Yf) / (float)outer : 0.0f);
        run.ring(r, -g.Q, 2 * a + 1 + 2 * i, outA, outB, JOIN_GROWING);
    }
    const int n = 2 * (a + f) + 1;
    run.fillet(l, n, outA, outB);
    run.dome(d, p, n, outA, outB);
    const int cameras[1] = {part};
    finishPart(bm, model, part, w, run.partialIndices(), true, cameras);
}

// Seam part 4..7.
void buildSeam(int model, int part)
{
    static const int models[] = {1, 2};
    if (!accepts(model, models, 2) || !pViewParam)
        return;
    BowlModel &bm = bowlModelOf(pViewParam, model);
    const int s = bm.seamPoints, b = bm.seamBandRings, f = bm.seamFanRings, l = bm.seamFilletRings,
              d = bm.seamDomeRings;
    const int p = std::min(std::max(bm.partialDomeRings, 0), std::max(d, 0));
    BowlPartSize size = bowlSeamSize(s, b, f, l, d, p);
    if (s < 1 || b < 0 || f < 0 || l < 0 || d < 0 || !allocPart(bm.mesh, part, size.vertices, size.triangles))
        return;
    const BowlGeom g = geomOf(bm);
    const bool frontSeam = part == 4 || part == 5;
    const bool rightSeam = part == 5 || part == 7;
    const int sideCamera = rightSeam ? 3 : 2;
    MeshWriter w(bm.mesh, part);
    PartRun run(w, g, lowerCameraOf(bm, sideCamera));
    // Band rings from the corner line (or the car's side) to the car's side
    // (or the corner line), the rest between the corner and outer lines,
    // always counter-clockwise.
    struct Ends {
        Boundary bandA, bandB, outA, outB;
    };
    Ends e;
    // Mirroring reverses the direction of travel, so parts 4 and 5 name the same lines in swapped
    // order, and so do 6 and 7.
    switch (part) {
    case 5:
        e = {g.FC, fixedX(g.hw, 1), g.FC, g.FO};
        break;
    case 4:
        e = {fixedX(-g.hw, 1), mirrored(g.FC), mirrored(g.FO), mirrored(g.FC)};
        break;
    case 7:
        e = {fixedX(g.hw, -1), g.RC, g.RO, g.RC};
        break;
    case 6:
    default:
        e = {mirrored(g.RC), fixedX(-g.hw, -1), mirrored(g.RC), mirrored(g.RO)};
        break;
    }
    const Boundary &bandA = e.bandA, &bandB = e.bandB, &outA = e.outA, &outB = e.outB;
    const float band = frontSeam ? g.Yf : g.Yr;

    run.corner(rightSeam ? g.hw : -g.hw, frontSeam ? g.hl : -g.hl, -g.Q, s);
    for (int i = 1; i <= b; i++)
        run.ring(g.X + (float)i * (band - g.X) / (float)b, -g.Q, s, bandA, bandB, JOIN_EQUAL);
    const float r0 = b > 0 ? run.lastRadius() : g.X;
    // The last band ring lies where the car's side line meets the outer line, so changing from one
    // boundary to the other leaves no jump.
    for (int i = 1; i <= f; i++)
        run.ring(r0 + (float)i * (g.G0 - r0) / (float)f, -g.Q, s, outA, outB, JOIN_EQUAL);
    run.fillet(l, s, outA, outB);
    run.dome(d, p, s, outA, outB);
    // A seam is textured from two cameras: its first slot takes the front or rear one, the next
    // slot the side one.
    const int cameras[2] = {frontSeam ? 0 : 1, sideCamera};
    finishPart(bm, model, part, w, run.partialIndices(), true, cameras);
}

} // namespace

// Must count exactly the rings buildEnd writes. With a = 2 and one ring of each other kind they
// have 1, 3, 5, 5, 7, 7 and 7 points, 35 in all, and 50 triangles. With p = 0 the partial range
// stops after the fillet, at 38 triangles or 114 indices.
BowlPartSize bowlEndSize(int a, int b, int f, int l, int d, int p)
{
    BowlPartSize s;
    s.vertices = 1 + a * (a + 2) + (2 * a + 1) * b + f * (2 * a + f + 2) + (2 * (a + f) + 1) * (l + d);
    s.triangles = 2 * a * a + 4 * a * b + f * (2 * f + 4 * a) + 4 * (a + f) * (l + d);
    s.partialIndices = 3 * (2 * a * a + 4 * a * b + f * (2 * f + 4 * a) + 4 * (a + f) * (l + p));
    return s;
}

// Cap and fan rings both grow by two points, so only a + f matters. a = 2 and f = l = d = 1 give 1
// + 15 + 14 = 30 vertices and 18 + 24 = 42 triangles.
BowlPartSize bowlSideSize(int a, int f, int l, int d, int p)
{
    BowlPartSize s;
    s.vertices = 1 + (a + f) * (a + f + 2) + (2 * (a + f) + 1) * (l + d);
    s.triangles = 2 * (a + f) * (a + f) + 4 * (a + f) * (l + d);
    s.partialIndices = 3 * (2 * (a + f) * (a + f) + 4 * (a + f) * (l + p));
    return s;
}

// The corner copies are the 1 in the sum: 3 points and one ring of each kind give 15 vertices and
// 16 triangles.
BowlPartSize bowlSeamSize(int s, int b, int f, int l, int d, int p)
{
    BowlPartSize z;
    z.vertices = s * (1 + b + f + l + d);
    z.triangles = 2 * (s - 1) * (b + f + l + d);
    z.partialIndices = 3 * 2 * (s - 1) * (b + f + l + p);
    return z;
}

// A call for a model that lacks the part returns without building. Models 1 and 2 have all eight
// parts, 3 only the two ends, 4 only the left side and 5 only the right.
void build_3d_modle_top(int model) { buildEnd(model, true); }
void build_3d_modle_bottom(int model) { buildEnd(model, false); }
void build_3d_modle_left(int model) { buildSide(model, false); }
void build_3d_modle_right(int model) { buildSide(model, true); }
void build_3d_modle_top_left(int model) { buildSeam(model, 4); }
void build_3d_modle_top_right(int model) { buildSeam(model, 5); }
void build_3d_modle_bottom_left(int model) { buildSeam(model, 6); }
void build_3d_modle_bottom_right(int model) { buildSeam(model, 7); }

// Returns the lowest whole height from 1 to 350 at which a sampled dome point is missed by its
// side camera, 0 when none is missed, and -1 for other models or without pViewParam.
int findZ(int model)
{
    if ((model != 1 && model != 2) || !pViewParam)
        return -1;
    const BowlModel &bm = bowlModelOf(pViewParam, model);
    const BowlGeom g = geomOf(bm);
    // Between the right part's own boundary lines, through the car's corners.
    for (int z = 1; z <= kFindZTop; z++) {
        const float r = sqrtPos(g.R * g.R - (float)(z * z));
        float ta, tb;
        ringAngles(g.RC, g.FC, r, &ta, &tb);
        // Dividing by the sample count makes th stop one step short of tb.
        for (int i = 0; i < kFindZSamples; i++) {
            const float th = ta + (float)i * (tb - ta) / (float)kFindZSamples;
            const double x = r * std::cos(th), y = r * std::sin(th), h = (double)g.Q + z;
            double u, v;
            // The right side is tested with camera 3 and its mirror image with camera 2, so one
            // loop covers both sides.
            if (zarnProjectPoint(x, y, h, &u, &v, 3) == -1 || zarnProjectPoint(-x, y, h, &u, &v, 2) == -1)
                return z;
        }
    }
    return 0;
}
