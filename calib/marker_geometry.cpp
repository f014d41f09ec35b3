// Marker-square candidate geometry (see marker_geometry.h).
#include "calib/marker_geometry.h"

#include <cmath>

namespace {

const uchar kWhite = 255;
// Candidates whose every corner lies on one side of this column are refined.
const int kHalfColumn = 640;
// Anchors are moved to the outermost boundary pixel within this many pixels.
const int kAnchorReach = 5;
// Within this distance of the farthest point the higher point is preferred.
const double kFarTolerance = 0.35;
const double kFarMinGain = 0.000001;

bool inside(const cv::Mat &b, cv::Point p)
{
    return p.x >= 0 && p.y >= 0 && p.x < b.cols && p.y < b.rows;
}

// Only the exact value 255 counts as white. There is no bounds check, so p must already lie inside
// the picture.
bool white(const cv::Mat &b, cv::Point p)
{
    return b.at<uchar>(p.y, p.x) == kWhite;
}

int sign(int v)
{
    return (v > 0) - (v < 0);
}

// First point of `pts` with the smallest (`largest` false) or largest key.
template <typename Key>
cv::Point pickFirst(const std::vector<cv::Point> &pts, bool largest, Key key)
{
    // The list must not be empty. The strict comparisons keep the earlier of two points with equal
    // keys.
    cv::Point best = pts[0];
    for (size_t i = 1; i < pts.size(); i++) {
        int k = key(pts[i]);
        int kb = key(best);
        if (largest ? k > kb : k < kb)
            best = pts[i];
    }
    return best;
}

int keyX(const cv::Point &p) { return p.x; }
int keyY(const cv::Point &p) { return p.y; }

} // namespace

double pointSegmentDistance(double px, double py, double ax, double ay, double bx, double by)
{
    double ux = bx - ax, uy = by - ay;
    double wx = px - ax, wy = py - ay;
    double dot = ux * wx + uy * wy;
    // The nearest point is the end a. This also takes the case of a and b being equal, where dot
    // is 0, so the division by uu below never sees a zero length.
    if (dot <= 0)
        return std::sqrt(wx * wx + wy * wy);
    double uu = ux * ux + uy * uy;
    if (dot >= uu)
        return std::sqrt((px - bx) * (px - bx) + (py - by) * (py - by));
    // t is the foot of the perpendicular as a fraction of the segment. For (0, 0)-(10, 0) and the
    // point (3, 4), dot is 30 and uu 100, so t is 0.3 and the distance 4.
    double t = dot / uu;
    double dx = px - (ax + ux * t), dy = py - (ay + uy * t);
    return std::sqrt(dx * dx + dy * dy);
}

// Moves p in place to the nearest pixel: in a 1280x720 picture (-3, 725) becomes (0, 719). Rows
// and cols must be at least 1, hence the empty checks in the callers.
void Corner::FixPoint(cv::Point &p, int rows, int cols)
{
    if (p.x < 0)
        p.x = 0;
    if (p.y < 0)
        p.y = 0;
    if (p.x >= cols)
        p.x = cols - 1;
    if (p.y >= rows)
        p.y = rows - 1;
}

// True for a white pixel with one to three white 4-neighbours, so neither an isolated pixel nor
// the inside of a white area passes.
bool Corner::CheckBinaryEdge(cv::Point p, cv::Mat b)
{
    if (b.empty())
        return false;
    FixPoint(p, b.rows, b.cols);
    if (!white(b, p))
        return false;
    static const cv::Point kNeighbours[4] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
    int count = 0;
    for (const cv::Point &d : kNeighbours) {
        cv::Point q = p + d;
        // At the border the neighbour outside is clamped back onto p and so counts as white. A
        // pixel on the picture's edge whose other three neighbours are white therefore gives 4 and
        // is no boundary pixel.
        FixPoint(q, b.rows, b.cols);
        if (white(b, q))
            count++;
    }
    return count >= 1 && count <= 3;
}

// Walks from s to t over white pixels, trying a step in x first and one in y when that is blocked.
// It never backs up, so false means this one walk got stuck, not that no white path exists.
bool Corner::CheckValidPoint(cv::Point s, cv::Point t, cv::Mat b)
{
    if (b.empty())
        return false;
    // The walk reads only inside the box of s and t; keep both in the picture.
    FixPoint(s, b.rows, b.cols);
    FixPoint(t, b.rows, b.cols);
    if (!white(b, s)) {
        static const cv::Point kNeighbours[4] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
        bool moved = false;
        for (const cv::Point &d : kNeighbours) {
            cv::Point q = s + d;
            FixPoint(q, b.rows, b.cols);
            if (white(b, q)) {
                s = q;
                moved = true;
                break;
            }
        }
        // With no white pixel at or beside s there is nowhere to start, and t is accepted without
        // a walk.
        if (!moved)
            return true;
    }
    // The directions are taken after s may have moved to a neighbour; taken earlier they could
    // point away from t.
    const int sx = sign(t.x - s.x);
    const int sy = sign(t.y - s.y);
    cv::Point c = s;
    // Each pass returns or moves one pixel closer to t, so the loop ends.
    for (;;) {
        if (c.x == t.x) {
            if (c.y == t.y)
                return true;
            if (!white(b, {c.x, c.y + sy}))
                return false;
            c.y += sy;
        } else if (white(b, {c.x + sx, c.y})) {
            c.x += sx;
        } else if (c.y != t.y && white(b, {c.x, c.y + sy})) {
            c.y += sy;
        } else {
            return false;
        }
    }
}

void Corner::GetRectInContour(const MarkerContour &q, bool side, MarkerQuad &out)
{
    out.clear();
    const size_t n = q.size();
    if (n == 0)
        return;
    int minX = q[0].x, maxX = q[0].x, minY = q[0].y, maxY = q[0].y;
    size_t minXi = 0, maxXi = 0, g = 0;
    for (size_t i = 1; i < n; i++) {
        // Ties move the index on, so minXi and maxXi are the last points of their extreme in
        // contour order. They split the contour into two arcs further down.
        if (q[i].x <= minX) {
            minX = q[i].x;
            minXi = i;
        } else if (q[i].x >= maxX) {
            maxX = q[i].x;
            maxXi = i;
        }
        if (q[i].y <= minY) {
            minY = q[i].y;
        } else if (q[i].y >= maxY) {
            maxY = q[i].y;
            g = i;
        }
    }
    std::vector<cv::Point> xmin, xmax, ymax;
    for (const cv::Point &p : q) {
        if (p.x == minX)
            xmin.push_back(p);
        else if (p.x == maxX)
            xmax.push_back(p);
        if (p.y == maxY && p.y != minY)
            ymax.push_back(p);
    }
    // A contour one pixel wide or high has no separate extreme: use the
    // recorded extreme point itself.
    if (xmax.empty())
        xmax.push_back(q[maxXi]);
    if (ymax.empty())
        ymax.push_back(q[g]);

    const bool right = side;
    // For the left half a is the lowest pixel of the leftmost column, b the highest of the
    // rightmost column and d the rightmost of the bottom row. For the right half each choice is
    // reversed.
    cv::Point a = pickFirst(xmin, !right, keyY);
    cv::Point b = pickFirst(xmax, right, keyY);
    cv::Point d = pickFirst(ymax, !right, keyX);

    size_t lo = std::min(minXi, maxXi), hi = std::max(minXi, maxXi);
    std::vector<size_t> arc;
    // Takes the arc between the x extremes that does not contain the bottom point g, so the far
    // corner is sought on the other side. With 10 points and extremes at 2 and 6, g = 8 gives
    // 2..5, and g = 4 gives 0, 1 and 6..9.
    if (g <= lo || g >= hi) {
        for (size_t i = lo; i < hi; i++)
            arc.push_back(i);
    } else {
        for (size_t i = 0; i < lo; i++)
            arc.push_back(i);
        for (size_t i = hi; i < n; i++)
            arc.push_back(i);
    }
    double best = 0.0;
    cv::Point f(0, 0);
    for (size_t i : arc) {
        const cv::Point &p = q[i];
        double dist = pointSegmentDistance(p.x, p.y, a.x, a.y, b.x, b.y);
        double delta = dist - best;
        // A clearly farther point wins; within the tolerance a higher one wins even if slightly
        // nearer. As best follows the accepted point it can drop: after 10.0, a higher point at
        // 9.8 is taken and best becomes 9.8.
        if (delta > kFarTolerance || (delta > -kFarTolerance && p.y < f.y) ||
            (p.y <= f.y && delta > kFarMinGain)) {
            f = p;
            best = dist;
        }
    }
    out = {a, b, f, d};
}

// Replaces quad with corners found again from the contour and the binary picture. Quad stays as it
// was when an input is empty or its corners are not all on one side of kHalfColumn; a corner
// exactly on that column belongs to neither side.
void Corner::GetRectInBinary(cv::Mat &b, const MarkerContour &contour, MarkerQuad &quad)
{
    if (b.empty() || contour.empty() || quad.empty())
        return;
    bool allLeft = true, allRight = true;
    for (const cv::Point &p : quad) {
        allLeft = allLeft && p.x < kHalfColumn;
        allRight = allRight && p.x > kHalfColumn;
    }
    if (!allLeft && !allRight)
        return;
    const bool right = allRight;
    MarkerQuad g;
    GetRectInContour(contour, right, g);

    std::vector<cv::Point> lists[4];
    for (int k = 0; k < 4; k++) {
        for (int dy = -kAnchorReach; dy <= kAnchorReach; dy++) {
            for (int dx = -kAnchorReach; dx <= kAnchorReach; dx++) {
                cv::Point p = g[k] + cv::Point(dx, dy);
                FixPoint(p, b.rows, b.cols);
                // Of the 11x11 window around the anchor, only boundary pixels that the walk from
                // the anchor accepts are kept, which keeps out pixels of a separate white area
                // nearby.
                if (CheckBinaryEdge(p, b) && CheckValidPoint(g[k], p, b))
                    lists[k].push_back(p);
            }
        }
        // The anchor itself stands in, so each list has an entry for the reads of [0] below.
        if (lists[k].empty())
            lists[k].push_back(g[k]);
    }

    int e = lists[0][0].x, yE = lists[0][0].y;
    for (const cv::Point &p : lists[0]) {
        if (p.x < e)
            e = p.x;
    }
    // The window is scanned from top to bottom, so the last match leaves yE at the lowest pixel of
    // column e. yL is found the same way.
    for (const cv::Point &p : lists[0]) {
        if (p.x == e)
            yE = p.y;
    }
    int l = lists[1][0].x, yL = lists[1][0].y;
    for (const cv::Point &p : lists[1]) {
        if (p.x > l)
            l = p.x;
    }
    for (const cv::Point &p : lists[1]) {
        if (p.x == l)
            yL = p.y;
    }
    int m = lists[2][0].y;
    for (const cv::Point &p : lists[2])
        m = std::min(m, p.y);
    int t = lists[3][0].y;
    for (const cv::Point &p : lists[3])
        t = std::max(t, p.y);
    const int pos = right ? yE : yL;
    // y grows downwards, so this is true when the side extreme lies higher in the picture than the
    // topmost far-corner candidate. The row below m is then searched too.
    const bool lowAnchor = pos < m;

    std::vector<cv::Point> x0, x1, x3, top, top0;
    for (const cv::Point &p : lists[0])
        if (p.x == e)
            x0.push_back(p);
    for (const cv::Point &p : lists[1])
        if (p.x == l)
            x1.push_back(p);
    for (const cv::Point &p : lists[3])
        if (p.y == t)
            x3.push_back(p);
    for (const cv::Point &p : lists[2]) {
        if (p.y == m || (lowAnchor && p.y == m + 1))
            top.push_back(p);
        if (lowAnchor && p.y == m)
            top0.push_back(p);
    }

    cv::Point cl = pickFirst(x0, !right, keyY);
    cv::Point cr = pickFirst(x1, right, keyY);
    cv::Point ct = pickFirst(top, right, keyX);
    cv::Point cb = pickFirst(x3, !right, keyX);
    if (lowAnchor) {
        cv::Point r = pickFirst(top0, right, keyX);
        // With two rows in play, the pick from row m alone replaces ct only if it lies farther
        // from the line between the side corners.
        if (pointSegmentDistance(r.x, r.y, cr.x, cr.y, cl.x, cl.y) >
            pointSegmentDistance(ct.x, ct.y, cr.x, cr.y, cl.x, cl.y))
            ct = r;
    }
    if (right)
        quad = {cb, ct, cr, cl};
    else
        quad = {ct, cb, cr, cl};
}

// Sorts a quad into upper left, upper right, lower left, lower right and adds it to the list of
// its half. A result of 0 leaves q and both lists untouched.
int Corner::CornerSort(MarkerQuad &q, int width, MarkerQuadList &left, MarkerQuadList &right)
{
    const size_t n = q.size();
    // The two middle corners are needed besides the extremes.
    if (n < 4)
        return 0;
    const int half = width / 2;
    size_t minI = 0, maxI = 0;
    for (size_t i = 1; i < n; i++) {
        if (q[i].x < q[minI].x)
            minI = i;
        if (q[i].x > q[maxI].x)
            maxI = i;
    }
    const cv::Point mn = q[minI], mx = q[maxI];
    bool allLeft = true, allRight = true;
    int aboveMin = 0, belowMin = 0, aboveMax = 0, belowMax = 0;
    for (const cv::Point &p : q) {
        allLeft = allLeft && p.x < half;
        allRight = allRight && p.x > half;
        aboveMin += p.y < mn.y;
        belowMin += p.y > mn.y;
        aboveMax += p.y < mx.y;
        belowMax += p.y > mx.y;
    }
    // On the left half the leftmost corner needs two corners above it and the rightmost two below
    // it; the right half mirrors this. With width 1280, (100,500), (200,400), (300,420), (220,540)
    // counts as left and is stored as (200,400), (300,420), (100,500), (220,540).
    const bool isLeft = allLeft && aboveMin >= 2 && belowMax >= 2;
    const bool isRight = !isLeft && allRight && belowMin >= 2 && aboveMax >= 2;
    if (!isLeft && !isRight)
        return 0;
    std::vector<cv::Point> mid;
    for (size_t i = 0; i < n && mid.size() < 2; i++)
        if (i != minI && i != maxI)
            mid.push_back(q[i]);
    if (mid.size() < 2)
        return 0;
    const bool pUpper = mid[0].y < mid[1].y;
    const cv::Point upper = pUpper ? mid[0] : mid[1];
    const cv::Point lower = pUpper ? mid[1] : mid[0];
    if (isLeft) {
        q = {upper, mx, mn, lower};
        left.push_back(q);
    } else {
        q = {mn, upper, lower, mx};
        right.push_back(q);
    }
    return 1;
}

int Corner::GetRectBinColor(cv::Mat &b, MarkerQuad &q, int /*camera*/)
{
    if (b.empty() || q.size() < 4)
        return 0;
    // The corners must be in the order CornerSort writes, since the diagonal is picked by
    // position.
    const cv::Point tl = q[0], tr = q[1], bl = q[2], br = q[3];
    cv::Point from, to;
    int dir;
    // The sampled diagonal runs from the lower to the upper corner: bottom right to top left on
    // the right half, bottom left to top right on the left.
    if (tl.x > 639) {
        from = br;
        to = tl;
        dir = -1;
    } else {
        from = bl;
        to = tr;
        dir = 1;
    }
    // dir makes the width positive in both cases. Below 2 there is no column between the ends to
    // sample.
    const int w = (to.x - from.x) * dir;
    if (w < 2)
        return 0;
    const float slope = static_cast<float>(from.y - to.y) / static_cast<float>(w);
    int whiteCount = 0, other = 0;
    for (int i = 1; i < w; i++) {
        // One sample per column, ends left out. From (100, 500) to (300, 420), w is 200 and slope
        // 0.4, so i = 50 reads (150, 480).
        cv::Point p(from.x + dir * i, from.y - static_cast<int>(slope * static_cast<float>(i)));
        // Off-picture samples count against the fill.
        if (inside(b, p) && white(b, p))
            whiteCount++;
        else
            other++;
    }
    // A tie gives 0: of 199 samples at least 100 must be white.
    return whiteCount > other ? 1 : 0;
}
