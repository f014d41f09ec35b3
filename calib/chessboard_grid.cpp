// Grid ordering, cleaning and checking of connected quad groups (chessboard finder).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "calib/chessboard_internal.h"

namespace {

// Marks of the corners of quads with one, two and more neighbours.
constexpr int kRowOne = 1000000;
// The marks share the `row` field with real row numbers, so they must stay above any row index.
// Their order matters too: the smallest mark seen for a corner wins.
constexpr int kRowTwo = 2000000;
constexpr int kRowMore = 3000000;

// Grid step to neighbour k, cumulative from (row - 1, col - 1): top-left,
// top-right, bottom-right, bottom-left.
void stepToNeighbour(int k, int &row, int &col)
{
    // Call it with k = 0, 1, 2, 3 in turn on the same row and col, without skipping a step for an
    // absent neighbour. From (5,5) the steps give (4,4), (4,6), (6,6) and (6,4).
    switch (k) {
    case 0:
        row--;
        col--;
        break;
    case 1:
        col += 2;
        break;
    case 2:
        row += 2;
        break;
    default:
        col -= 2;
        break;
    }
}

// Rotates the quad's corners (and neighbours) until `corner` sits at index `common`.
void orderQuad(CvCBQuad *quad, const CvCBCorner *corner, int common)
{
    // The corner is matched by position, not by pointer, and must be one of the quad's four.
    int tc;
    for (tc = 0; tc < 4; tc++)
        if (quad->corners[tc]->pt.x == corner->pt.x && quad->corners[tc]->pt.y == corner->pt.y)
            break;
    // Neighbours turn together with the corners, which keeps the rule that neighbour k shares
    // corner k. For a corner at index 1 and common 3, two turns are made.
    while (tc != common) {
        CvCBCorner *c = quad->corners[3];
        CvCBQuad *n = quad->neighbors[3];
        for (int i = 3; i > 0; i--) {
            quad->corners[i] = quad->corners[i - 1];
            quad->neighbors[i] = quad->neighbors[i - 1];
        }
        quad->corners[0] = c;
        quad->neighbors[0] = n;
        tc = (tc + 1) % 4;
    }
}

// Adds a quad beside every free corner of `quad`, as long as the spare room of
// both the quad arrays and the group lasts. Returns the number added.
int addOuterQuads(CvCBQuad *quad, CvCBQuad **group, int group_count, int group_capacity, QuadArrays &all,
                  int all_count)
{
    int added = 0;
    for (int i = 0; i < 4; i++) {
        if (quad->neighbors[i])
            continue;
        // The arrays are not grown, as quads and corners point into them. When either limit is
        // reached, the remaining free corners stay without a neighbour.
        if (all_count + added >= all.capacity || group_count + added >= group_capacity)
            break;
        // Opposite corners differ by two: the new quad at the top-left corner (0) touches the old
        // one with its own bottom-right corner (2).
        int j = (i + 2) % 4;
        int slot = all_count + added;
        CvCBQuad *q = &all.quads[slot];
        *q = CvCBQuad{};
        group[group_count + added] = q;
        added++;

        quad->neighbors[i] = q;
        quad->count += 1;
        q->neighbors[j] = quad;
        q->group_idx = quad->group_idx;
        q->count = 1;
        q->ordered = false;
        q->edge_len = quad->edge_len;

        // The new quad is the old one moved across its free corner.
        CvPoint2D32f pt = quad->corners[i]->pt;
        // The shift is the diagonal towards the free corner. With the free corner at (30,30) and
        // the opposite one at (10,10) it is (20,20), so the copy spans 30 to 50.
        float dx = pt.x - quad->corners[j]->pt.x;
        float dy = pt.y - quad->corners[j]->pt.y;
        for (int k = 0; k < 4; k++) {
            CvCBCorner *c = &all.corners[slot * 4 + k];
            *c = CvCBCorner{};
            c->pt = quad->corners[k]->pt;
            c->pt.x += dx;
            c->pt.y += dy;
            q->corners[k] = c;
        }
        // Both quads must point to one shared corner object, because checkQuadGroup builds its
        // graph from corner pointers, not from positions.
        q->corners[j] = quad->corners[i];

        // Link the other neighbour of the new quad when it is there.
        CvCBQuad *side = quad->neighbors[(i + 3) % 4];
        // For i = 0 the new quad lies at (-1,-1) from the old one, `side` at (1,-1) and `qn` at
        // (0,-2). So the new quad's bottom-left corner (3) is the top-right corner (1) of qn.
        if (side && side->ordered && side->neighbors[i] && side->neighbors[i]->ordered) {
            CvCBQuad *qn = side->neighbors[i];
            q->count = 2;
            q->neighbors[(j + 1) % 4] = qn;
            qn->neighbors[(i + 1) % 4] = q;
            qn->count += 1;
            q->corners[(j + 1) % 4] = qn->corners[(i + 1) % 4];
        }
    }
    return added;
}

// Unlinks q0 from every quad of the group (both sides).
void unlinkQuad(CvCBQuad **group, int count, CvCBQuad *q0)
{
    // Both directions are cleared and both counts lowered, so that `count` keeps matching the
    // number of neighbours set. Later steps choose quads by that count.
    for (int i = 0; i < count; i++) {
        CvCBQuad *q = group[i];
        for (int j = 0; j < 4; j++) {
            if (q->neighbors[j] != q0)
                continue;
            q->neighbors[j] = nullptr;
            q->count--;
            for (int k = 0; k < 4; k++) {
                if (q0->neighbors[k] == q) {
                    q0->neighbors[k] = nullptr;
                    q0->count--;
                    break;
                }
            }
            break;
        }
    }
}

void removeQuadFromGroup(CvCBQuad **group, int count, CvCBQuad *q0)
{
    unlinkQuad(group, count, q0);
    for (int i = 0; i < count; i++) {
        if (group[i] == q0) {
            // The last entry fills the gap, so the order of the group changes and the caller must
            // shorten its count by one.
            group[i] = group[count - 1];
            break;
        }
    }
}

} // namespace

int assignQuadGridPositions(int quad_count, CvCBQuad **group, int group_capacity, int *all_count,
                            QuadArrays &all, CvSize pattern_size)
{
    // The ordering spreads from a quad with four links, since that one lies inside the board and
    // its four neighbours fix the grid around it. A group without such a quad is given up.
    CvCBQuad *start = nullptr;
    for (int i = 0; i < quad_count; i++) {
        if (group[i]->count == 4) {
            start = group[i];
            break;
        }
    }
    if (!start)
        return 0;

    // The start quad is (0,0), so positions can be negative; just the span between the extremes is
    // used later.
    int row_min = 0, col_min = 0, row_max = 0, col_max = 0;
    std::vector<CvCBQuad *> stack{start};
    start->row = 0;
    start->col = 0;
    start->ordered = true;
    while (!stack.empty()) {
        CvCBQuad *q = stack.back();
        stack.pop_back();
        int row = q->row, col = q->col;
        row_max = std::max(row_max, row);
        row_min = std::min(row_min, row);
        col_max = std::max(col_max, col);
        col_min = std::min(col_min, col);
        for (int i = 0; i < 4; i++) {
            CvCBQuad *n = q->neighbors[i];
            stepToNeighbour(i, row, col);
            // Spreading only through quads with four links keeps the border quads out of the row
            // and column range, which therefore measures the inner part of the board.
            if (n && !n->ordered && n->count == 4) {
                // The shared corner is put opposite to i in the neighbour, so corner 0 means the
                // same direction in both quads and the steps stay valid from there.
                orderQuad(n, q->corners[i], (i + 2) % 4);
                n->ordered = true;
                n->row = row;
                n->col = col;
                stack.push_back(n);
            }
        }
    }

    // Expected span of the inner quads: 8 x 6 inner corners give 7 columns and 5 rows. The group
    // may lie on its side, in which case the two are exchanged below.
    int w = pattern_size.width - 1, h = pattern_size.height - 1;
    int drow = row_max - row_min + 1, dcol = col_max - col_min + 1;
    if ((w > h && dcol < drow) || (w < h && drow < dcol)) {
        h = pattern_size.width - 1;
        w = pattern_size.height - 1;
    }
    if (dcol < w || drow < h)
        return 0;

    // Inner quads with fewer than four links inside the found range.
    int found = 0;
    for (int i = 0; i < quad_count; i++) {
        if (group[i]->count != 4)
            continue;
        int row = group[i]->row, col = group[i]->col;
        for (int j = 0; j < 4; j++) {
            stepToNeighbour(j, row, col);
            CvCBQuad *n = group[i]->neighbors[j];
            // A neighbour inside the range is an inner quad that lacks links. Being ordered here
            // makes it a candidate for new outer quads below; neighbours outside the range are
            // left as border quads.
            if (n && !n->ordered && col <= col_max && col >= col_min && row <= row_max && row >= row_min) {
                found++;
                orderQuad(n, group[i]->corners[j], (j + 2) % 4);
                n->ordered = true;
                n->row = row;
                n->col = col;
            }
        }
    }
    if (found > 0) {
        // The bound grows as quads are added, but new ones are not ordered and so get no outer
        // quads themselves.
        for (int i = 0; i < quad_count; i++) {
            if (group[i]->count < 4 && group[i]->ordered) {
                int added = addOuterQuads(group[i], group, quad_count, group_capacity, all, *all_count);
                *all_count += added;
                quad_count += added;
            }
        }
    }

    // A span larger than the pattern falls through to 0, even when outer quads have been added and
    // counted in *all_count.
    if (dcol == w && drow == h) {
        int rcount = quad_count;
        // Going downwards matters: removal moves the last entry into slot i, and that entry has
        // already been examined. Unordered quads that touch an ordered one stay as the board's
        // border.
        for (int i = quad_count - 1; i >= 0; i--) {
            if (group[i]->ordered)
                continue;
            bool outer = false;
            for (int j = 0; j < 4; j++)
                if (group[i]->neighbors[j] && group[i]->neighbors[j]->ordered)
                    outer = true;
            if (!outer) {
                removeQuadFromGroup(group, rcount, group[i]);
                rcount--;
            }
        }
        return rcount;
    }
    return 0;
}

int cleanQuadGroup(int quad_count, CvCBQuad **group, CvSize pattern_size)
{
    // Number of black squares, rounded up: 8 x 6 inner corners mean 9 x 7 = 63 squares, so at most
    // 32 quads are kept.
    int count = ((pattern_size.width + 1) * (pattern_size.height + 1) + 1) / 2;
    if (quad_count <= count)
        return quad_count;

    std::vector<cv::Point2f> centers(quad_count);
    cv::Point2f center(0, 0);
    for (int i = 0; i < quad_count; i++) {
        cv::Point2f ci(0, 0);
        for (int j = 0; j < 4; j++) {
            ci.x += group[i]->corners[j]->pt.x;
            ci.y += group[i]->corners[j]->pt.y;
        }
        ci *= 0.25f;
        centers[i] = ci;
        center += ci;
    }
    center.x /= (float)quad_count;
    center.y /= (float)quad_count;

    std::vector<cv::Point2f> hull;
    for (; quad_count > count; quad_count--) {
        // The quad to drop is the one whose absence shrinks the hull of the centres most, which is
        // typically a stray quad outside the board.
        double min_area = DBL_MAX;
        int min_index = -1;
        for (int skip = 0; skip < quad_count; skip++) {
            cv::Point2f keep = centers[skip];
            // Moving a centre to the common centre stands in for leaving it out, so the array
            // keeps its length during the trial.
            centers[skip] = center;
            cv::convexHull(cv::Mat(1, quad_count, CV_32FC2, centers.data()), hull, true);
            centers[skip] = keep;
            double area = std::fabs(cv::contourArea(hull));
            if (area < min_area) {
                min_area = area;
                min_index = skip;
            }
        }
        CvCBQuad *q0 = group[min_index];
        unlinkQuad(group, quad_count, q0);
        // Group and centres are compacted in the same way, because the next round relies on equal
        // indices in both.
        group[min_index] = group[quad_count - 1];
        centers[min_index] = centers[quad_count - 1];
    }
    return quad_count;
}

// Builds a graph of the shared corners, checks its link counts, walks it row by row and finally
// fits the order to the pattern. The corners' row, count and links must be zero on entry; they are
// overwritten here, so the same corners cannot simply be checked twice.
int checkQuadGroup(CvCBQuad **group, int quad_count, CvCBCorner **out_corners, CvSize pattern_size)
{
    const int pw = pattern_size.width, ph = pattern_size.height;
    std::vector<CvCBCorner *> corners((size_t)quad_count * 4);
    int corner_count = 0, out_count = 0;
    int result = 0;
    int hist[5] = {0, 0, 0, 0, 0};
    int width = 0, height = 0;
    CvCBCorner *first = nullptr, *first2 = nullptr, *right = nullptr, *below = nullptr, *cur = nullptr;

    auto fail = [&]() {
        // A failed check still hands out what it collected, in no grid order. For 8 x 6, 40
        // corners return -40, but 48 or more return +48, which leaves the decision to the caller's
        // monotonic test.
        int n = std::min(corner_count, pw * ph);
        for (int i = 0; i < n; i++)
            out_corners[i] = corners[i];
        int r = -n;
        return r == -pw * ph ? -r : r;
    };

    // The dual graph: vertices are the inner corners, linked when they lie on
    // one quad edge.
    for (int i = 0; i < quad_count; i++) {
        CvCBQuad *q = group[i];
        for (int j = 0; j < 4; j++) {
            if (!q->neighbors[j])
                continue;
            CvCBCorner *a = q->corners[j], *b = q->corners[(j + 1) & 3];
            int mark = q->count == 1 ? kRowOne : q->count == 2 ? kRowTwo : kRowMore;
            // Row 0 means not collected yet, so a corner shared by two quads enters the list once.
            // It keeps the mark of the quad with the fewest neighbours.
            if (a->row == 0) {
                corners[corner_count++] = a;
                a->row = mark;
            } else if (a->row > mark) {
                a->row = mark;
            }
            if (q->neighbors[(j + 1) & 3]) {
                // An inner corner has at most four links, and an edge belongs to one black square,
                // so a fifth link or a repeated one means wrongly linked quads.
                if (a->count >= 4 || b->count >= 4)
                    return fail();
                for (int k = 0; k < 4; k++)
                    if (a->neighbors[k] == b || b->neighbors[k] == a)
                        return fail();
                a->neighbors[a->count++] = b;
                b->neighbors[b->count++] = a;
            }
        }
    }
    if (corner_count != pw * ph)
        return fail();

    for (int i = 0; i < corner_count; i++) {
        int n = corners[i]->count;
        CV_Assert(0 <= n && n <= 4);
        hist[n]++;
        if (!first && n == 2) {
            if (corners[i]->row == kRowOne)
                first = corners[i];
            else if (!first2 && corners[i]->row == kRowTwo)
                first2 = corners[i];
        }
    }
    if (!first)
        first = first2;
    // A full grid has 4 corners with two links and the rest of its rim with three: for 8 x 6 that
    // is 2 * 14 - 8 = 20.
    if (!first || hist[0] != 0 || hist[1] != 0 || hist[2] != 4 || hist[3] != (pw + ph) * 2 - 8)
        return fail();

    cur = first;
    out_corners[out_count++] = cur;
    // Which of the two links becomes `right` is arbitrary, so the walk may run along either side
    // of the board. The transposition and mirroring at the end correct this.
    for (int k = 0; k < 4; k++) {
        CvCBCorner *c = cur->neighbors[k];
        if (c) {
            if (!right)
                right = c;
            else if (!below)
                below = c;
        }
    }
    if (!right || (right->count != 2 && right->count != 3) || !below || (below->count != 2 && below->count != 3))
        return fail();

    cur->row = 0;
    // `first` now holds the start of the second row, as `below` moves on during the walk.
    first = below;
    for (;;) {
        right->row = 0;
        out_corners[out_count++] = right;
        if (right->count == 2)
            break;
        if (right->count != 3 || out_count >= std::max(pw, ph))
            return fail();
        cur = right;
        for (int k = 0; k < 4; k++) {
            CvCBCorner *c = cur->neighbors[k];
            // Placed corners have row 0, the others a mark. Of those left, the one linked to
            // `below` belongs to the second row and becomes the new `below`; the other continues
            // the edge.
            if (c && c->row > 0) {
                int kk;
                for (kk = 0; kk < 4; kk++)
                    if (c->neighbors[kk] == below)
                        break;
                if (kk < 4)
                    below = c;
                else
                    right = c;
            }
        }
    }

    // The first edge ends at a corner with two links, and its length tells which side of the
    // pattern was walked.
    width = out_count;
    if (width == pw)
        height = ph;
    else if (width == ph)
        height = pw;
    else
        return fail();

    for (int i = 1;; i++) {
        if (!first)
            break;
        cur = first;
        first = nullptr;
        int j;
        for (j = 0;; j++) {
            cur->row = i;
            if (out_count >= pw * ph)
                return fail();
            out_corners[out_count++] = cur;
            // A row ends on the rim: three links in a middle row, two in the last. The first
            // corner of a row has the same number, hence j > 0.
            if (cur->count == 2 + (i < height - 1) && j > 0)
                break;
            right = nullptr;
            // A neighbour not yet placed that has a neighbour in the previous row.
            for (int k = 0; k < 4; k++) {
                CvCBCorner *c = cur->neighbors[k];
                // Marks exceed i, so this skips corners of this row and earlier ones. At the row
                // start, the neighbour without a link to the previous row begins the next row; in
                // the last row there is none, which ends the outer loop.
                if (c && c->row > i) {
                    int kk;
                    for (kk = 0; kk < 4; kk++)
                        if (c->neighbors[kk] && c->neighbors[kk]->row == i - 1)
                            break;
                    if (kk < 4) {
                        right = c;
                        if (j > 0)
                            break;
                    } else if (j == 0) {
                        first = c;
                    }
                }
            }
            if (!right)
                return fail();
            cur = right;
        }
        if (j != width - 1)
            return fail();
    }
    if (out_count != corner_count)
        return fail();

    // The walk followed the other side, so rows and columns change places. For 8 x 6 walked in
    // rows of 6, output entry 1 comes from tmp[6], the start of the second walked row.
    if (width != pw) {
        std::swap(width, height);
        std::vector<CvCBCorner *> tmp(out_corners, out_corners + corner_count);
        for (int i = 0; i < height; i++)
            for (int j = 0; j < width; j++)
                out_corners[i * width + j] = tmp[j * height + i];
    }

    CvPoint2D32f p0 = out_corners[0]->pt, p1 = out_corners[pw - 1]->pt, p2 = out_corners[pw]->pt;
    // The sign of the cross product tells the handedness. With y downwards, p0 (0,0), p1 (70,0)
    // and p2 (0,10) give 700; a mirrored row with p1 at (-70,0) gives -700 and is turned round.
    if ((p1.x - p0.x) * (p2.y - p1.y) - (p1.y - p0.y) * (p2.x - p1.x) < 0) {
        // Either swap mirrors the grid once: an even width reverses the corners within the rows,
        // an odd width reverses the order of the rows.
        if (width % 2 == 0) {
            for (int i = 0; i < height; i++)
                for (int j = 0; j < width / 2; j++)
                    std::swap(out_corners[i * width + j], out_corners[i * width + width - j - 1]);
        } else {
            for (int j = 0; j < width; j++)
                for (int i = 0; i < height / 2; i++)
                    std::swap(out_corners[i * width + j], out_corners[(height - i - 1) * width + j]);
        }
    }
    result = corner_count;
    return result;
}
