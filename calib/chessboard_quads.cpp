// Quad generation, neighbour linking and connected groups of the chessboard finder.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include "calib/chessboard_internal.h"

namespace {

// Smallest bounding box (width x height) of a hole contour worth approximating.
constexpr int kMinQuadSize = 25;
// Largest tolerance tried when a contour is simplified, in pixels; approximateQuad climbs to it in
// steps of one.
constexpr int kMaxApproxLevel = 7;
// Neighbouring quads may differ this much in squared edge length.
constexpr float kEdgeRatio = 32.0f;

// A contour record with the number of accepted quads inside it.
struct CountedContour {
    // The contour header fields have to come first: the scanner fills records of this size, and
    // the code casts between them, CvContour and CvSeq.
    CV_CONTOUR_FIELDS()
    int counter;
};

// Owns the memory that holds the contours, the polygons and the list of accepted ones. It must
// outlive every pointer into them, so generateQuads declares it before the scanner.
struct Storage {
    CvMemStorage *s;
    Storage() : s(cvCreateMemStorage(0)) {}
    ~Storage() { cvReleaseMemStorage(&s); }
    Storage(const Storage &) = delete;
    Storage &operator=(const Storage &) = delete;
};

// Ends the contour search when the scope closes, also when OpenCV throws midway. Copying is off
// because two owners would end the same search twice.
struct Scanner {
    CvContourScanner s;
    explicit Scanner(CvContourScanner sc) : s(sc) {}
    ~Scanner()
    {
        if (s)
            cvEndFindContours(&s);
    }
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;
};

double dist(CvPoint a, CvPoint b)
{
    double dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

// Raises the tolerance from 1 to 7 pixels until four points remain. Each level starts again from
// the full contour, so errors do not pile up from level to level. The last polygon is returned
// even when it never reached four points; acceptQuad turns that one away.
CvSeq *approximateQuad(CvSeq *contour, CvMemStorage *storage)
{
    CvSeq *poly = nullptr;
    for (int level = 1; level <= kMaxApproxLevel; level++) {
        poly = cvApproxPoly(contour, sizeof(CvContour), storage, CV_POLY_APPROX_DP, (float)level);
        if (poly->total == 4)
            break;
        // A second pass on its own output sometimes simplifies further.
        poly = cvApproxPoly(poly, sizeof(CvContour), storage, CV_POLY_APPROX_DP, (float)level);
        if (poly->total == 4)
            break;
    }
    return poly;
}

// The count test comes first because the code below reads exactly four points. Without the filter
// flag a convex polygon with four points is enough.
bool acceptQuad(CvSeq *poly, int flags)
{
    if (poly->total != 4 || !cvCheckContourConvexity(poly))
        return false;
    if (!(flags & ZARN_CB_FILTER_QUADS))
        return true;
    CvPoint pt[4];
    for (int i = 0; i < 4; i++)
        pt[i] = *(CvPoint *)cvGetSeqElem(poly, i);
    double p = cvContourPerimeter(poly);
    double area = std::fabs(cvContourArea(poly, CV_WHOLE_SEQ));
    double d1 = dist(pt[0], pt[2]), d2 = dist(pt[1], pt[3]);
    double d3 = dist(pt[0], pt[1]), d4 = dist(pt[1], pt[2]);
    // Shape limits for a square seen at an angle. Adjacent sides must differ by less than four
    // times: 10 and 30 pass (40 > 30), 10 and 40 do not. The side product may not reach 1.5 times
    // the area, which stops flat, sheared shapes: at a 30 degree angle the area is half the
    // product, so the test fails. Both diagonals need at least 15% of the perimeter.
    return d3 * 4 > d4 && d4 * 4 > d3 && d3 * d4 < area * 1.5 && area > kMinQuadSize && d1 >= 0.15 * p &&
           d2 >= 0.15 * p;
}

} // namespace

// Averages over the neighbours that are set, two to four or fewer alike. Without any, the divisor
// is held at 1 and the result is 0. The count goes to `n` unless that is null.
float CvCBCorner::meanDist(int *n) const
{
    float sum = 0;
    int k = 0;
    for (int i = 0; i < 4; i++) {
        if (neighbors[i]) {
            float dx = neighbors[i]->pt.x - pt.x;
            float dy = neighbors[i]->pt.y - pt.y;
            sum += std::sqrt(dx * dx + dy * dy);
            k++;
        }
    }
    if (n)
        *n = k;
    return sum / (float)std::max(k, 1);
}

// Works in two passes. The first collects four-sided holes and counts them per enclosing contour;
// the second builds quads from them, since the contour with the most holes is known only after the
// whole scan.
int generateQuads(QuadSet &set, cv::Mat &threshold, int flags)
{
    set.quads.clear();
    set.corners.clear();
    set.count = 0;
    Storage storage;
    CvSeq *accepted = cvCreateSeq(0, sizeof(CvSeq), sizeof(CvSeq *), storage.s);
    // Only a header over the same pixels, so the search writes into the caller's picture.
    CvMat cimg = cvMat(threshold);
    CountedContour *board = nullptr;
    {
        // This mode gives two levels, outer borders and the holes in them. A dark square on a
        // light ground is a hole, and its v_prev is the border around it.
        Scanner scanner(cvStartFindContours(&cimg, storage.s, sizeof(CountedContour), CV_RETR_CCOMP,
                                            CV_CHAIN_APPROX_SIMPLE));
        CvSeq *contour;
        while ((contour = cvFindNextContour(scanner.s)) != nullptr) {
            CvRect rect = ((CvContour *)contour)->rect;
            // Cheap test before the approximation: a 5 x 5 box (25) goes on, a 4 x 6 box (24) is
            // dropped.
            if (!CV_IS_SEQ_HOLE(contour) || rect.width * rect.height < kMinQuadSize)
                continue;
            CvSeq *poly = approximateQuad(contour, storage.s);
            if (!acceptQuad(poly, flags))
                continue;
            CountedContour *parent = (CountedContour *)contour->v_prev;
            parent->counter++;
            // The comparison is strict, so on a tie the contour that reached the count first
            // stays.
            if (!board || board->counter < parent->counter)
                board = parent;
            // The polygon's own link is free, so it carries the enclosing contour to the second
            // pass, where it is compared with `board`.
            poly->v_prev = (CvSeq *)parent;
            cvSeqPush(accepted, &poly);
        }
    }

    int n = accepted->total;
    // Leaves half as many spare places again: 20 polygons give room for 30 quads. The vectors'
    // size is therefore the capacity, and set.count tells how many are in use.
    int capacity = n + n / 2;
    set.quads.assign(capacity, CvCBQuad{});
    // Quads keep raw pointers into this vector, so it gets its full size here and must not be
    // resized while they are in use.
    set.corners.assign((size_t)capacity * 4, CvCBCorner{});
    int count = 0;
    for (int idx = 0; idx < n; idx++) {
        CvSeq *poly = *(CvSeq **)cvGetSeqElem(accepted, idx);
        if ((flags & ZARN_CB_FILTER_QUADS) && poly->v_prev != (CvSeq *)board)
            continue;
        CV_Assert(poly->total == 4);
        CvCBQuad &q = set.quads[count];
        q = CvCBQuad{};
        // A negative index means not yet in a group; collectConnectedQuads relies on it.
        q.group_idx = -1;
        for (int i = 0; i < 4; i++) {
            CvCBCorner &c = set.corners[count * 4 + i];
            c = CvCBCorner{};
            c.pt = cvPointTo32f(*(CvPoint *)cvGetSeqElem(poly, i));
            q.corners[i] = &c;
        }
        // Ends up as the shortest side, squared: a 20 x 30 quad gets 400. The mask `& 3` joins
        // corner 3 back to corner 0.
        q.edge_len = FLT_MAX;
        for (int i = 0; i < 4; i++) {
            float dx = q.corners[i]->pt.x - q.corners[(i + 1) & 3]->pt.x;
            float dy = q.corners[i]->pt.y - q.corners[(i + 1) & 3]->pt.y;
            float d = dx * dx + dy * dy;
            if (q.edge_len > d)
                q.edge_len = d;
        }
        count++;
    }
    set.count = count;
    return count;
}

// For each free corner it finds the nearest free corner of another quad, puts the pair through
// several checks and then merges both into one. A link is always entered on both quads, with both
// counts raised, and later corners see the links made so far.
void linkQuadNeighbours(CvCBQuad *quads, int quad_count)
{
    for (int idx = 0; idx < quad_count; idx++) {
        CvCBQuad *cur = &quads[idx];
        for (int i = 0; i < 4; i++) {
            if (cur->neighbors[i])
                continue;
            CvPoint2D32f pt = cur->corners[i]->pt;
            float min_dist = FLT_MAX;
            int closest_idx = -1;
            CvCBQuad *closest_quad = nullptr;
            for (int k = 0; k < quad_count; k++) {
                if (k == idx)
                    continue;
                for (int j = 0; j < 4; j++) {
                    if (quads[k].neighbors[j])
                        continue;
                    float dx = pt.x - quads[k].corners[j]->pt.x;
                    float dy = pt.y - quads[k].corners[j]->pt.y;
                    float d = dx * dx + dy * dy;
                    // Distances are squared, like edge_len. The gap may not exceed the shortest
                    // side of either quad: with 400 and 900 the limit is 400, that is 20 pixels.
                    if (d < min_dist && d <= cur->edge_len && d <= quads[k].edge_len) {
                        float ediff = cur->edge_len - quads[k].edge_len;
                        if (ediff > kEdgeRatio * cur->edge_len || ediff > kEdgeRatio * quads[k].edge_len)
                            continue;
                        closest_idx = j;
                        closest_quad = &quads[k];
                        min_dist = d;
                    }
                }
            }
            if (closest_idx < 0 || min_dist >= FLT_MAX)
                continue;

            CvCBCorner *closest = closest_quad->corners[closest_idx];
            // Another corner of this quad closer to the found one means the
            // match belongs to that corner (small squares).
            int j;
            // Also stops if the two quads are linked already. Corner i itself gives exactly
            // min_dist, so the strict comparison does not make it reject its own match.
            for (j = 0; j < 4; j++) {
                if (cur->neighbors[j] == closest_quad)
                    break;
                float dx = closest->pt.x - cur->corners[j]->pt.x;
                float dy = closest->pt.y - cur->corners[j]->pt.y;
                if (dx * dx + dy * dy < min_dist)
                    break;
            }
            // An index below 4 means the loop above stopped early and the pair is refused.
            if (j < 4 || cur->count >= 4 || closest_quad->count >= 4)
                continue;
            // Each corner links a different quad.
            for (j = 0; j < 4; j++)
                if (closest_quad->neighbors[j] == cur)
                    break;
            if (j < 4)
                continue;
            // The found corner's own closest free corner must be this one.
            int k;
            for (k = 0; k < quad_count; k++) {
                CvCBQuad *q = &quads[k];
                if (k == idx || q == closest_quad)
                    continue;
                for (j = 0; j < 4; j++) {
                    if (q->neighbors[j])
                        continue;
                    float dx = closest->pt.x - q->corners[j]->pt.x;
                    float dy = closest->pt.y - q->corners[j]->pt.y;
                    if (dx * dx + dy * dy < min_dist)
                        break;
                }
                if (j < 4)
                    break;
            }
            if (k < quad_count)
                continue;

            // Both quads share one corner from here on, placed halfway: (10, 10) and (12, 14)
            // become (11, 12). Moving the found record updates its owner, and the current quad's
            // pointer is then turned to that record.
            closest->pt.x = (pt.x + closest->pt.x) * 0.5f;
            closest->pt.y = (pt.y + closest->pt.y) * 0.5f;
            cur->count++;
            cur->neighbors[i] = closest_quad;
            cur->corners[i] = closest;
            closest_quad->count++;
            closest_quad->neighbors[closest_idx] = cur;
        }
    }
}

// Walks the links from the first ungrouped quad with an explicit stack. `group` needs room for
// quad_count pointers. Quads without links are passed over, and 0 means no group is left, so a
// caller can repeat with a new index until then.
int collectConnectedQuads(CvCBQuad *quads, int quad_count, CvCBQuad **group, int group_idx)
{
    int i;
    for (i = 0; i < quad_count; i++)
        if (quads[i].count > 0 && quads[i].group_idx < 0)
            break;
    if (i == quad_count)
        return 0;
    std::vector<CvCBQuad *> stack;
    int count = 0;
    CvCBQuad *q = &quads[i];
    stack.push_back(q);
    group[count++] = q;
    q->group_idx = group_idx;
    q->ordered = false;
    while (!stack.empty()) {
        q = stack.back();
        stack.pop_back();
        for (int k = 0; k < 4; k++) {
            CvCBQuad *n = q->neighbors[k];
            if (n && n->count > 0 && n->group_idx < 0) {
                stack.push_back(n);
                group[count++] = n;
                // Marked when pushed, not when popped; otherwise a quad reachable by two paths
                // would enter the group twice.
                n->group_idx = group_idx;
                n->ordered = false;
            }
        }
    }
    return count;
}
