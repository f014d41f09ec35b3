/*
 * Evens out brightness between the four cameras and computes the seam lines. Java fetches the
 * stored rectangles, measures them and hands back eight means, which are put into rectangle order
 * or smoothed, then turned into offsets in the ViewParam; picture mode measures the rectangles
 * natively instead. The seam line functions are separate and fill the mergeArray of a flat or bowl
 * model from car size, slopes and band lengths. pViewParam must be set before these functions run.
 */
#include "surround/luma_balance.h"

#include <cmath>

#include "calib/calib_snapshots.h"
#include "surround/jni_state.h"
#include "surround/luma_rect.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

namespace {

// In brightness-balance mode 2 Java measures the rectangles in this order.
constexpr int kMode2Order[8] = {0, 3, 2, 4, 1, 7, 5, 6};
constexpr float kSmoothing = 0.05f;
// Two means of 0..255 into one 0..1 brightness.
constexpr float kPairScale = 510.0f;

// Fills 46 floats: 11 per corner in the order front left, front right, rear left, rear right, then
// the half sizes a and b. A corner holds four lines as slope and intercept pairs, a crossing
// point, and the y of the band's outer end. The origin is the car's centre, with y growing to the
// front.
void fillMerge(float *m, float a, float b, float s1, float s2, float F, float Rb)
{
    const float rightAngle = (float)M_PI / 2;
    // Front corners: t bisects the seam slope and the car's side.
    float t = std::tan((std::atan(s1) + rightAngle) / 2);
    float b4 = b - a * s1;
    float b2 = b4 + F / 2;
    float b3 = b4 + F;
    float b1 = b - t * a;
    // Crossing of the bisector y = t*x + b1 with the band's middle line y = s1*x + b2. With a=100,
    // b=200, s1=1 and F=40, t is about 2.414, b1 about -41.4 and b2 is 120, giving roughly (114.1,
    // 234.1).
    float x1 = (b1 - b2) / (s1 - t);
    float y1 = (s1 * b1 - t * b2) / (s1 - t);
    float y2 = b + F;
    float *tl = m, *tr = m + 11, *bl = m + 22, *br = m + 33;
    const float trv[11] = {t, b1, s1, b2, s1, b3, s1, b4, x1, y1, y2};
    // Mirroring at x = 0 negates slopes and x values but keeps intercepts and y values.
    const float tlv[11] = {-t, b1, -s1, b2, -s1, b3, -s1, b4, -x1, y1, y2};
    // Rear corners.
    float t2 = std::tan((std::atan(s2) + rightAngle) / 2);
    // The rear lines are worked out for the left corner (-a, -b), so here the right one is the
    // mirror image.
    float rb4 = -b + a * s2;
    float rb2 = rb4 - Rb / 2;
    float rb3 = rb4 - Rb;
    float rb1 = -b + t2 * a;
    float rx1 = -(rb1 - rb2) / (t2 - s2);
    float ry1 = (t2 * rb2 - s2 * rb1) / (t2 - s2);
    float ry2 = -(b + Rb);
    const float blv[11] = {t2, rb1, s2, rb2, s2, rb3, s2, rb4, rx1, ry1, ry2};
    const float brv[11] = {-t2, rb1, -s2, rb2, -s2, rb3, -s2, rb4, -rx1, ry1, ry2};
    for (int i = 0; i < 11; i++) {
        tl[i] = tlv[i];
        tr[i] = trv[i];
        bl[i] = blv[i];
        br[i] = brv[i];
    }
    m[44] = a;
    m[45] = b;
}

} // namespace

void ZarnLumaRectsForJava(int out[32])
{
    const ViewParam *vp = pViewParam;
    for (int i = 0; i < 8; i++) {
        int src = vp->lumaMode == 2 ? kMode2Order[i] : i;
        for (int j = 0; j < 4; j++)
            out[i * 4 + j] = vp->lumaRect[src][j];
    }
}

namespace {

// Camera means of the eight overlap means (rectangle order) -> lumaOffset3D
// and lumaMean; the four means into `out` when given.
void cameraMeans(ViewParam *vp, const float p[8], float out[4])
{
    // Each camera is seen in two overlaps; 102 and 153 give 255 / 510 = 0.5.
    const float front = (p[0] + p[2]) / kPairScale;
    const float rear = (p[4] + p[6]) / kPairScale;
    const float left = (p[1] + p[5]) / kPairScale;
    const float right = (p[3] + p[7]) / kPairScale;
    const float mean = (front + rear + left + right) * 0.25f;
    // Positive for a camera darker than the average, negative for a brighter one; the four offsets
    // sum to zero apart from rounding.
    vp->lumaOffset3D[0] = mean - front;
    vp->lumaOffset3D[1] = mean - rear;
    vp->lumaOffset3D[2] = mean - left;
    vp->lumaOffset3D[3] = mean - right;
    vp->lumaMean = mean;
    if (out) {
        out[0] = front;
        out[1] = rear;
        out[2] = left;
        out[3] = right;
    }
}

} // namespace

// The means must have been measured under the current lumaMode, since it decides how their order
// is read. Mode 2 uses them at once; other modes smooth them across calls in gLumaSmooth.
void ZarnSetLuma(const float m[8])
{
    ViewParam *vp = pViewParam;
    float p[8];
    if (vp->lumaMode == 2) {
        // Back from the entry's order into rectangle order.
        const float back[8] = {m[0], m[4], m[2], m[1], m[3], m[6], m[7], m[5]};
        for (int i = 0; i < 8; i++)
            p[i] = back[i];
    } else {
        // The zeroed start value marks an empty history, so the first means are taken whole rather
        // than creeping up from black. After that each call moves 5% of the way: 100 with a new
        // mean of 120 becomes 101.
        if (gLumaSmooth[0] < 1.0f) {
            for (int i = 0; i < 8; i++)
                gLumaSmooth[i] = m[i];
        } else {
            for (int i = 0; i < 8; i++)
                gLumaSmooth[i] += (m[i] - gLumaSmooth[i]) * kSmoothing;
        }
        for (int i = 0; i < 8; i++)
            p[i] = gLumaSmooth[i];
    }
    cameraMeans(vp, p, nullptr);
    // Half the brightness step across each seam, side camera minus front or rear: means of 102 and
    // 51 give 51 / 510 = 0.1.
    vp->lumaOffset2D[0] = (p[1] - p[0]) / kPairScale;
    vp->lumaOffset2D[1] = (p[3] - p[2]) / kPairScale;
    vp->lumaOffset2D[2] = (p[5] - p[4]) / kPairScale;
    vp->lumaOffset2D[3] = (p[7] - p[6]) / kPairScale;
}

void GetShaderValue()
{
    ViewParam *vp = pViewParam;
    FlatModel &f = vp->flatModel;
    // Integer halves of the integer car sizes.
    fillMerge(f.mergeArray, (float)((vp->vehicleWidth - 20) / 2), (float)((vp->vehicleLength - 20) / 2), f.flatFrontSlope,
              f.flatRearSlope, f.flatFrontBand, f.flatRearBand);
}

void GetShaderValue3D(int model)
{
    if (model < 1 || model > kBowlModels)
        return;
    BowlModel &m = bowlModelOf(pViewParam, model);
    fillMerge(m.mergeArray, (float)(m.meshCarWidth / 2), (float)(m.meshCarLength / 2), m.frontSeamSlope, m.rearSeamSlope,
              m.frontBandLength, m.rearBandLength);
}

// Needs the flat model's texture coordinates still in memory, because the rectangles are derived
// afresh from them. The means bypass gLumaSmooth and leave its history alone.
void GetPicLuma()
{
    ViewParam *vp = pViewParam;
    int rects[8][4];
    ZarnGetLumaRect(&rects[0][0]);
    float p[8];
    for (int i = 0; i < 8; i++)
        p[i] = (float)calLuma(rects[i][0], rects[i][1], rects[i][2], rects[i][3]);
    float cam[4];
    cameraMeans(vp, p, cam);
    ZLOGI("---------gLumaValue:%f,%f,%f,%f", cam[0], cam[1], cam[2], cam[3]);
    ZLOGI("---------gLumaValue:%f,%f,%f,%f,%f", vp->lumaMean, vp->lumaOffset3D[0], vp->lumaOffset3D[1],
          vp->lumaOffset3D[2], vp->lumaOffset3D[3]);
}
