/*
 * Tests the fisheye calibration on synthetic views, against OpenCV's own solver and against rules
 * of its own. makeData projects cloth points through known cameras, and ours and opencv run the
 * two solvers from the same start and pack their outputs for comparison. The first tests require
 * agreement where the solvers share their rules, the next pin down where they differ on purpose.
 * The fixture tests then rebuild single iterations from the pose and normal-equation functions,
 * and the last ones cover failing checks and degenerate views.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "calib/fisheye_solver.h"
#include "synthetic.h"

namespace {

using Views3 = std::vector<std::vector<cv::Point3f>>;
using Views2 = std::vector<std::vector<cv::Point2f>>;

// The start without a guess is derived from this size, so the expected numbers in that test depend
// on it.
const cv::Size kImage(1280, 720);

// Ground points of a cloth-like layout (two squares and a board in front of
// the camera), in the scaled world of the calibration.
std::vector<cv::Point3f> clothPoints(int camera)
{
    int calib[10] = {523, 190, 57, 85, 3, 0, 440, 0, 0, 0};
    cv::Point3f g[kMaxViewPoints];
    int n = zarnClothGroundPoints(calib, camera, true, g);
    // Copies only the n points that were filled in; the rest of the buffer is unset as far as the
    // caller is concerned.
    return std::vector<cv::Point3f>(g, g + n);
}

// The vectors run in parallel, one entry per view. The solver sees object and image; truth is for
// comparison only.
struct Data {
    Views3 object;
    Views2 image;
    std::vector<synth::Camera> truth;
};

// `views` views of the cloth seen by camera `camera` of slightly different
// cars (the pose changes, the lens does not).
Data makeData(int camera, const LensPreset &lensRow, int views = 1, double sigma = 0.3)
{
    Data d;
    // The fixed seed makes runs repeatable, and adding the camera gives each camera its own noise.
    std::mt19937 rng(11 + camera);
    int calib[10] = {523, 190, 57, 85, 3, 0, 440, 0, 0, 0};
    double s = zarnCalibScale(calib);
    for (int v = 0; v < views; v++) {
        // View v uses 523, 543, 563 and so on as the second argument, so the poses differ while
        // the lens stays the same. The true centre (642, 357) is 2.5 pixels from the default start
        // (639.5, 359.5) in each direction, so a free centre has to move.
        synth::Camera c = synth::scaled(synth::headUnitCamera(camera, 523 + 20 * v, lensRow, 642, 357), s);
        // The ground points are the same in every view; what differs is the camera.
        d.object.push_back(clothPoints(camera));
        d.image.push_back(synth::project(d.object.back(), c));
        if (sigma > 0)
            synth::addNoise(d.image.back(), sigma, rng);
        d.truth.push_back(c);
    }
    return d;
}

// Everything a solver returns, so that one call can compare two complete results.
struct Result {
    double rms;
    cv::Matx33d K;
    cv::Vec4d D;
    std::vector<cv::Vec3d> r, t;
};

// K and D are taken by value because the solver overwrites them. The caller's start stays
// unchanged and can be given to the other solver.
Result ours(const Data &d, cv::Matx33d K, cv::Vec4d D, int flags, cv::TermCriteria crit)
{
    Result r;
    r.rms = zarnFisheyeCalibrate(d.object, d.image, kImage, K, D, r.r, r.t, flags, crit);
    r.K = K;
    r.D = D;
    return r;
}

// Same signature as the wrapper above, so a test can swap solvers without touching the start
// values.
Result opencv(const Data &d, cv::Matx33d K, cv::Vec4d D, int flags, cv::TermCriteria crit)
{
    Result r;
    r.rms = cv::fisheye::calibrate(d.object, d.image, kImage, K, D, r.r, r.t, flags, crit);
    r.K = K;
    r.D = D;
    return r;
}

// |a - b| <= tol * scale for every element, scale the larger norm of the two.
template <typename V> void expectRelNear(const V &a, const V &b, double tol, const char *what)
{
    // One scale for the whole vector or matrix lets small and zero elements deviate by as much as
    // large ones. A K of norm 900 with tol 1e-6 allows about 0.0009 per entry. With tol 0 the
    // elements must be equal.
    double scale = std::max({cv::norm(a), cv::norm(b), 1e-12});
    for (int i = 0; i < V::rows * V::cols; i++)
        EXPECT_LE(std::fabs(a.val[i] - b.val[i]), tol * scale) << what << "[" << i << "] " << a.val[i] << " vs "
                                                                << b.val[i];
}

void expectSame(const Result &a, const Result &b, double tol)
{
    // A NaN error on either side fails here, since no comparison with NaN holds.
    EXPECT_NEAR(a.rms, b.rms, tol * b.rms);
    expectRelNear(a.K, b.K, tol, "K");
    expectRelNear(a.D, b.D, tol, "D");
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test
    // carries on.
    ASSERT_EQ(a.r.size(), b.r.size());
    for (size_t v = 0; v < a.r.size(); v++) {
        expectRelNear(a.r[v], b.r[v], tol, "rvec");
        expectRelNear(a.t[v], b.t[v], tol, "tvec");
    }
}

cv::Matx33d startK(double fx, double fy, double cx = 639.5, double cy = 359.5)
{
    // The last row is zero on purpose: the solver takes focal lengths, centre and skew from K and
    // writes its own last row. The default centre is half of 1280 by 720 less 0.5.
    return cv::Matx33d(fx, 0, cx, 0, fy, cy, 0, 0, 0);
}

// One parameter set for the agreement test. camera and lensRow choose the data, flags and cx the
// start.
struct AgreeCase {
    const char *name;
    int camera;
    int lensRow;
    int views;
    int flags;
    double cx; // start principal point x
    bool startFromLens; // K and D from the lens row, held distortion zero
};
// Test listings show the case by name, not as the struct's bytes.
void PrintTo(const AgreeCase &c, std::ostream *os)
{
    *os << c.name;
}

// The driver's flag sets, with every held distortion coefficient zero (the
// two solvers then start from the same values) and data whose fx ends above fy.
const AgreeCase kAgree[] = {
    {"focal_centre_0xfb", 0, 2, 1, 0xfb, 639.5, true},
    {"centre_distortion_0x18cb", 1, 19, 1, 0x18cb, 639.5, true},
    {"free_0xca", 0, 5, 1, 0xca, 639.5, false},
    {"focal_0x6fb", 2, 0, 1, 0x6fb, 620.0, true},
    {"free_three_views", 3, 13, 3, 0xca, 639.5, false},
    {"focal_centre_no_refresh", 0, 5, 2, 0xf9, 639.5, true},
};

class Agreement : public ::testing::TestWithParam<AgreeCase> {};

TEST_P(Agreement, SameResultAsOpenCv)
{
    const AgreeCase &c = GetParam();
    const LensPreset &p = lens[c.lensRow];
    Data d = makeData(c.camera, p, c.views);
    // Starts 2 percent high in fx and 1 percent low in fy, so the free focal cases have something
    // to correct. Sets without the guess bit 0x1 ignore K and D altogether.
    cv::Matx33d K = startK(p.fx * 1.02, p.fy * 0.99, c.cx);
    cv::Vec4d D(0, 0, 0, 0);
    // Distortion starts at the lens only when k1 may move. Held coefficients stay zero, because
    // OpenCV would clear other values and the two starts would differ.
    if (!(c.flags & CALIB_HOLD_K1))
        D = cv::Vec4d(p.k1, p.k2, 0, 0);
    // The criteria differ in type but mean the same: ours applies the count of 50 to EPS alone,
    // while OpenCV needs COUNT as well to be capped.
    Result a = ours(d, K, D, c.flags, cv::TermCriteria(cv::TermCriteria::EPS, 50, 1e-6));
    Result b = opencv(d, K, D, c.flags, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-6));
    // The solvers can only agree while fx is above fy, since ours clamps fy to fx and OpenCV does
    // not.
    ASSERT_GT(a.K(0, 0), a.K(1, 1));
    expectSame(a, b, 1e-6);
    // Without the refresh the poses stay those of the start values.
    if (c.flags & CALIB_REFRESH_POSES) {
        // A loose bound in pixels, because cases with distortion held at zero cannot follow the
        // lens completely.
        EXPECT_LT(a.rms, 5.0);
    }
}

// gtest accepts only letters, digits and underscores here, and each name must be unique in the
// table.
INSTANTIATE_TEST_SUITE_P(DriverFlags, Agreement, ::testing::ValuesIn(kAgree),
                         [](const ::testing::TestParamInfo<AgreeCase> &i) { return std::string(i.param.name); });

// Held coefficients that are not zero keep the caller's values; OpenCV
// clears them.
TEST(SolverDifferences, HeldDistortionKeepsTheCallersValues)
{
    const LensPreset &p = lens[2];
    Data d = makeData(0, p);
    cv::Vec4d D(p.k1, p.k2, 0, 0);
    // Type 2 is stop on change, type 1 a count and type 3 both. The flags 0xfb hold skew and all
    // four distortion coefficients, leaving focal lengths and centre free.
    Result a = ours(d, startK(p.fx, p.fy), D, 0xfb, cv::TermCriteria(2, 50, 1e-6));
    Result b = opencv(d, startK(p.fx, p.fy), D, 0xfb, cv::TermCriteria(3, 50, 1e-6));
    EXPECT_EQ(a.D, D);
    EXPECT_EQ(b.D, cv::Vec4d(0, 0, 0, 0));
    // Held at the true lens, ours fits the noise only.
    EXPECT_LT(a.rms, 0.6);
    // With the coefficients cleared OpenCV has to absorb the distortion in focal lengths and pose,
    // which leaves a larger error.
    EXPECT_GT(b.rms, a.rms);
}

// The iteration cap holds for the stop-on-change type too; OpenCV's
// stop-on-change loop runs until the change is small.
TEST(SolverDifferences, IterationCapAppliesToStopOnChange)
{
    const LensPreset &p = lens[5];
    Data d = makeData(0, p);
    cv::Vec4d D(0, 0, 0, 0);
    Result capped = ours(d, startK(p.fx, p.fy), D, 0xca, cv::TermCriteria(2, 2, 1e-4));
    Result two = ours(d, startK(p.fx, p.fy), D, 0xca, cv::TermCriteria(1, 2, 0));
    // Tolerance 0: both runs must do exactly two iterations and so the same arithmetic.
    expectSame(capped, two, 0);
    Result cvEps = opencv(d, startK(p.fx, p.fy), D, 0xca, cv::TermCriteria(2, 2, 1e-4));
    Result cvTwo = opencv(d, startK(p.fx, p.fy), D, 0xca, cv::TermCriteria(1, 2, 0));
    // The difference shows that OpenCV went on after two iterations; without it this data would
    // not tell the two rules apart.
    EXPECT_GT(cv::norm(cvEps.K - cvTwo.K), 1e-3);
    expectSame(two, cvTwo, 1e-6);
}

// fy never ends above fx; OpenCV lets it.
TEST(SolverDifferences, FyIsClampedToFx)
{
    LensPreset tall = lens[2];
    // Swapping the preset's focal lengths makes the true fy the larger one, so an unclamped fit
    // ends with fy above fx.
    std::swap(tall.fx, tall.fy);
    Data d = makeData(0, tall);
    cv::Vec4d D(tall.k1, tall.k2, 0, 0);
    Result a = ours(d, startK(tall.fx, tall.fy), D, 0xfb, cv::TermCriteria(2, 50, 1e-6));
    Result b = opencv(d, startK(tall.fx, tall.fy), D, 0xfb, cv::TermCriteria(3, 50, 1e-6));
    // Exact equality is right here, as the clamp copies fx into fy.
    EXPECT_EQ(a.K(0, 0), a.K(1, 1));
    // More than a pixel of excess proves that the data really pulls fy past the clamp.
    EXPECT_GT(b.K(1, 1), b.K(0, 0) + 1.0);
}

// A view whose pose turns non-finite passes through: the call returns a NaN
// error instead of raising.
TEST(SolverDifferences, NonFinitePoseIsLetThrough)
{
    const LensPreset &p = lens[2];
    Data d = makeData(0, p);
    // One bad coordinate is enough, since it enters the pose fit of the whole view.
    d.image[0][3].x = NAN;
    cv::Matx33d K = startK(p.fx, p.fy);
    cv::Vec4d D(0, 0, 0, 0);
    // Starts as an ordinary number, so the NaN below can only come from the return value.
    double rms = 0;
    std::vector<cv::Vec3d> r, t;
    EXPECT_NO_THROW(rms = zarnFisheyeCalibrate(d.object, d.image, kImage, K, D, r, t, 0xfb,
                                               cv::TermCriteria(2, 50, 1e-6)));
    EXPECT_TRUE(std::isnan(rms));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(std::isnan(r[0][0]) || std::isnan(t[0][0]));
    // The first call may have written K and D, so OpenCV gets a fresh start.
    cv::Matx33d K2 = startK(p.fx, p.fy);
    cv::Vec4d D2(0, 0, 0, 0);
    std::vector<cv::Vec3d> r2, t2;
    EXPECT_THROW(cv::fisheye::calibrate(d.object, d.image, kImage, K2, D2, r2, t2, 0xfb, cv::TermCriteria(3, 50, 1e-6)),
                 cv::Exception);
}

// ---- The solver's own rules ----

class SolverRules : public ::testing::Test {
protected:
    // Runs before each test, and with the fixed seed each one gets the same single view of camera
    // 0.
    void SetUp() override { d = makeData(0, p); }
    const LensPreset &p = lens[2];
    Data d;
};

TEST_F(SolverRules, NoIterationGivesTheStartAndTheInitialPoses)
{
    cv::Matx33d K0 = startK(p.fx, p.fy, 630, 350);
    cv::Vec4d D0(p.k1, p.k2, 0, 0);
    // The same start in the solver's own parameter type, so the expected pose and error come from
    // the functions the solver is built on.
    FisheyeIntrinsics start(cv::Vec2d(p.fx, p.fy), cv::Vec2d(630, 350), D0, 0);
    std::vector<cv::Vec3d> r0, t0;
    zarnEstimateExtrinsics(d.object, d.image, start, 0, kThreshCond, r0, t0);
    double rms0 = zarnReprojectionRms(d.object, d.image, start, r0, t0, 0, kThreshCond);
    // The result has 1 in the last corner although the start matrix has 0 there.
    cv::Matx33d startOut(p.fx, 0, 630, 0, p.fy, 350, 0, 0, 1);
    // Four ways to get no iteration: a count of 0, a negative count, and a change threshold of 1.0
    // or 2.0. The threshold is tested before the first step, so 1.0 already ends the loop.
    for (cv::TermCriteria crit : {cv::TermCriteria(1, 0, 0), cv::TermCriteria(3, -4, 0), cv::TermCriteria(2, 50, 1.0),
                                  cv::TermCriteria(3, 50, 2.0)}) {
        SCOPED_TRACE(crit.type);
        Result a = ours(d, K0, D0, 0x1 | 0x2 | 0x8, crit);
        EXPECT_EQ(a.K, startOut);
        EXPECT_EQ(a.D, D0);
        EXPECT_EQ(a.r[0], r0[0]);
        EXPECT_EQ(a.t[0], t0[0]);
        // Exact equality, because the same functions run on the same input; even a rounding
        // difference would point to another path.
        EXPECT_EQ(a.rms, rms0);
    }
}

TEST_F(SolverRules, FirstStepsAreDampedGaussNewtonSteps)
{
    cv::Matx33d K0 = startK(p.fx * 1.05, p.fy * 0.97);
    cv::Vec4d D0(0, 0, 0, 0);
    int flags = 0xf9; // guess, no pose refresh, skew and distortion held
    FisheyeIntrinsics cur(cv::Vec2d(K0(0, 0), K0(1, 1)), cv::Vec2d(K0(0, 2), K0(1, 2)), D0, 0);
    // Only the first four parameters, focal lengths and centre, are free. This must match the
    // flags 0xf9, or the columns of the normal equations would differ from the solver's.
    cur.isEstimate = {1, 1, 1, 1, 0, 0, 0, 0, 0};
    std::vector<cv::Vec3d> r0, t0;
    zarnEstimateExtrinsics(d.object, d.image, cur, 0, kThreshCond, r0, t0);
    // The damping weakens with each iteration: 1 - 0.6 = 0.4 for the first step and 1 - 0.6 * 0.6
    // = 0.64 for the second.
    for (double factor : {0.4, 0.64}) {
        cv::Mat Q, g;
        zarnBuildNormalEquations(d.object, d.image, cur, r0, t0, 0, kThreshCond, Q, g);
        // Four free intrinsics plus the six pose parameters of the one view.
        ASSERT_EQ(Q.rows, 4 + 6);
        // Q multiplies g directly, so it already acts as the inverse of the normal matrix. The
        // second pass builds its equations from the updated intrinsics but the same r0 and t0, as
        // the solver does without the pose refresh.
        cur = cur.ApplyStep(cv::Mat(factor * Q * g));
    }
    Result a = ours(d, K0, D0, flags, cv::TermCriteria(1, 2, 0));
    EXPECT_NEAR(a.K(0, 0), cur.fx, 1e-9 * cur.fx);
    EXPECT_NEAR(a.K(1, 1), cur.fy, 1e-9 * cur.fy);
    EXPECT_NEAR(a.K(0, 2), cur.cx, 1e-9 * cur.cx);
    EXPECT_NEAR(a.K(1, 2), cur.cy, 1e-9 * cur.cy);
    // Without the refresh the poses are the initial ones.
    EXPECT_EQ(a.r[0], r0[0]);
    EXPECT_EQ(a.t[0], t0[0]);
}

TEST_F(SolverRules, HeldEntriesKeepTheirStartExceptTheFyClamp)
{
    cv::Vec4d D0(p.k1, p.k2, 0.001, -0.0005);
    // 0x1 is the guess, 0x2 the pose refresh, 0x8 holds skew, 0xf0 the distortion, and 0x1e00
    // focal lengths and centre.
    const int allHeld = 0x1 | 0x2 | 0x8 | 0xf0 | 0x1e00;
    Result a = ours(d, startK(400, 380, 630, 350), D0, allHeld, cv::TermCriteria(3, 50, 1e-12));
    EXPECT_EQ(a.K, cv::Matx33d(400, 0, 630, 0, 380, 350, 0, 0, 1));
    EXPECT_EQ(a.D, D0);
    // Here fy starts above fx, so it comes back as 380 and not 400: the clamp applies to held
    // focal lengths too.
    Result b = ours(d, startK(380, 400, 630, 350), D0, allHeld, cv::TermCriteria(3, 50, 1e-12));
    EXPECT_EQ(b.K, cv::Matx33d(380, 0, 630, 0, 380, 350, 0, 0, 1));
    // Focal lengths and centre held, distortion moving: the change is 0
    // after the first iteration, so a stop-on-change loop ends there.
    const int centreHeld = 0x1 | 0x2 | 0x8 | 0xc0 | 0x1e00;
    // k1 and k2 are free, but the change is measured on focal lengths and centre alone. Even a
    // threshold of 1e-12 is therefore met after one iteration, and the count of 50 plays no part.
    Result c = ours(d, startK(p.fx, p.fy), cv::Vec4d(0, 0, 0, 0), centreHeld, cv::TermCriteria(2, 50, 1e-12));
    Result one = ours(d, startK(p.fx, p.fy), cv::Vec4d(0, 0, 0, 0), centreHeld, cv::TermCriteria(1, 1, 0));
    expectSame(c, one, 0);
    // Shows that the single iteration did move the distortion, so the equality above is not just
    // two untouched starts.
    EXPECT_NE(c.D[0], 0.0);
}

TEST_F(SolverRules, StartWithoutGuessComesFromTheImageSize)
{
    // Values that would show up in the result if K or D were read without the guess flag.
    cv::Matx33d junk(1, 2, 3, 4, 5, 6, 7, 8, 9);
    cv::Vec4d junkD(1, 2, 3, 4);
    Result a = ours(d, junk, junkD, 0xca, cv::TermCriteria(1, 0, 0));
    // Both focal lengths are the image width over pi, about 407.4, and the centre is 1280 / 2 -
    // 0.5 and 720 / 2 - 0.5.
    EXPECT_EQ(a.K, cv::Matx33d(1280 / CV_PI, 0, 639.5, 0, 1280 / CV_PI, 359.5, 0, 0, 1));
    EXPECT_EQ(a.D, cv::Vec4d(0, 0, 0, 0));
}

TEST_F(SolverRules, SkewComesFromTheGuessAndGoesBackScaled)
{
    // K(0, 1) holds a skew of 3 pixels, kept inside as the ratio 3 / fx and multiplied by fx again
    // on return. The nines sit in entries the solver must not read, so they have to come back as 0
    // or 1.
    cv::Matx33d K(p.fx, 3.0, 640, 9, p.fy, 360, 9, 9, 9);
    Result a = ours(d, K, cv::Vec4d(p.k1, p.k2, 0, 0), 0xf3, cv::TermCriteria(1, 0, 0));
    EXPECT_DOUBLE_EQ(a.K(0, 1), p.fx * (3.0 / p.fx));
    EXPECT_EQ(a.K(1, 0), 0.0);
    EXPECT_EQ(a.K(2, 0), 0.0);
    EXPECT_EQ(a.K(2, 1), 0.0);
    EXPECT_EQ(a.K(2, 2), 1.0);
}

TEST_F(SolverRules, OutputsKeepTheCallersTypes)
{
    cv::Matx33f K((float)p.fx, 0, 640, 0, (float)p.fy, 360, 0, 0, 0);
    cv::Mat D = (cv::Mat_<float>(1, 4) << 0, 0, 0, 0);
    std::vector<cv::Vec3f> r, t;
    zarnFisheyeCalibrate(d.object, d.image, kImage, K, D, r, t, 0xfb, cv::TermCriteria(2, 50, 1e-6));
    // The solver works in double, but a matrix the caller allocated keeps its depth and its 1 x 4
    // shape.
    EXPECT_EQ(D.type(), CV_32F);
    EXPECT_EQ(D.size(), cv::Size(4, 1));
    ASSERT_EQ(r.size(), 1u);
    // Only a rough check that the float output holds the pose; distortion is held at zero, which
    // shifts the fit a little.
    EXPECT_NEAR(r[0][0], d.truth[0].rvec[0], 0.05);
    cv::Mat Kd, Dd;
    std::vector<cv::Mat> rm, tm;
    // Empty matrices go with 0xca, which lacks the guess bit; with that bit set, an empty K or D
    // is refused.
    zarnFisheyeCalibrate(d.object, d.image, kImage, Kd, Dd, rm, tm, 0xca, cv::TermCriteria(2, 50, 1e-6));
    EXPECT_EQ(Kd.type(), CV_64F);
    EXPECT_EQ(Dd.total(), 4u);
    ASSERT_EQ(rm.size(), 1u);
    // One column and three rows, since cv::Size gives the width first.
    EXPECT_EQ(rm[0].size(), cv::Size(1, 3));
    EXPECT_EQ(tm[0].type(), CV_64F);
    // Only what the caller supplies is written.
    EXPECT_NO_THROW(zarnFisheyeCalibrate(d.object, d.image, kImage, cv::noArray(), cv::noArray(), cv::noArray(),
                                         cv::noArray(), 0xca, cv::TermCriteria(2, 50, 1e-6)));
}

// ---- Checks: the failed condition's text, code -215, nothing written ----

std::string raised(const std::function<void()> &f, int *code)
{
    try {
        f();
    } catch (const cv::Exception &e) {
        *code = e.code;
        // The bare condition text, so the table can compare it literally.
        return e.err;
    }
    *code = 0;
    return "";
}

TEST(SolverChecks, TextsAndCodeOfEveryCheck)
{
    Data d = makeData(0, lens[2]);
    cv::TermCriteria crit(2, 50, 1e-6);
    Views3 noViews3;
    Views2 noViews2;
    // Two image views against one object view, to break the equal-count half of the first check.
    Views2 twoViews = {d.image[0], d.image[0]};
    std::vector<std::vector<cv::Point3i>> intObject = {std::vector<cv::Point3i>(8)};
    std::vector<std::vector<cv::Point2f>> image = d.image;
    std::vector<std::vector<cv::Point3f>> object2 = {std::vector<cv::Point3f>(8)};
    std::vector<std::vector<cv::Point2i>> intImage = {std::vector<cv::Point2i>(8)};
    cv::Matx33d K = startK(400, 380);
    cv::Vec4d D(0, 0, 0, 0);
    // Non-empty but of the wrong size, because the checks allow empty matrices.
    cv::Mat K4 = cv::Mat::eye(4, 4, CV_64F), D5 = cv::Mat::zeros(5, 1, CV_64F);
    // One-channel 3 x 1 matrices are not empty but fail the check for three channels. The row for
    // tvecs passes a good r, so the earlier rvecs check lets it through.
    std::vector<cv::Mat> rMats = {cv::Mat::zeros(3, 1, CV_64F)};
    cv::Mat empty;
    std::vector<cv::Vec3d> r, t;

    struct Row {
        const char *text;
        std::function<void()> f;
    };
    const Row rows[] = {
        {"!objectPoints.empty() && !imagePoints.empty() && objectPoints.total() == imagePoints.total()",
         [&] { zarnFisheyeCalibrate(noViews3, d.image, kImage, K, D, r, t, 1, crit); }},
        {"!objectPoints.empty() && !imagePoints.empty() && objectPoints.total() == imagePoints.total()",
         [&] { zarnFisheyeCalibrate(d.object, twoViews, kImage, K, D, r, t, 1, crit); }},
        {"objectPoints.type() == CV_32FC3 || objectPoints.type() == CV_64FC3",
         [&] { zarnFisheyeCalibrate(intObject, d.image, kImage, K, D, r, t, 1, crit); }},
        {"imagePoints.type() == CV_32FC2 || imagePoints.type() == CV_64FC2",
         [&] { zarnFisheyeCalibrate(d.object, intImage, kImage, K, D, r, t, 1, crit); }},
        {"(!K.empty() && K.size() == Size(3,3)) || K.empty()",
         [&] { zarnFisheyeCalibrate(d.object, d.image, kImage, K4, D, r, t, 1, crit); }},
        {"(!D.empty() && D.total() == 4) || D.empty()",
         [&] { zarnFisheyeCalibrate(d.object, d.image, kImage, K, D5, r, t, 1, crit); }},
        {"(!rvecs.empty() && rvecs.channels() == 3) || rvecs.empty()",
         [&] { zarnFisheyeCalibrate(d.object, d.image, kImage, K, D, rMats, t, 1, crit); }},
        {"(!tvecs.empty() && tvecs.channels() == 3) || tvecs.empty()",
         [&] { zarnFisheyeCalibrate(d.object, d.image, kImage, K, D, r, rMats, 1, crit); }},
        {"((flags & CALIB_USE_INTRINSIC_GUESS) && !K.empty() && !D.empty()) || !(flags & CALIB_USE_INTRINSIC_GUESS)",
         [&] { zarnFisheyeCalibrate(d.object, d.image, kImage, empty, D, r, t, 1, crit); }},
        // The condition test, in the pose estimation of a view seen edge-on.
        {"svd.w.at<double>(0) / svd.w.at<double>((int)svd.w.total() - 1) < thresh_cond",
         [&] {
             // All image points lie on the row y = 300 at x = 600, 601, 602 and so on, as if the
             // ground were seen from its own plane. The pose is then poorly determined and its
             // Jacobian exceeds the condition limit.
             Views2 flat = {std::vector<cv::Point2f>(d.object[0].size(), cv::Point2f(600, 300))};
             for (size_t i = 0; i < flat[0].size(); i++)
                 flat[0][i].x += i;
             // The bit 0x4 turns on the condition test; without it an ill-conditioned view is let
             // through.
             zarnFisheyeCalibrate(d.object, flat, kImage, K, D, r, t, 0xf | 0x4, crit);
         }},
        {"!objectPoints.empty() && (objectPoints.type() == CV_32FC3 || objectPoints.type() == CV_64FC3)",
         [&] {
             cv::Mat Q, g;
             zarnBuildNormalEquations(noViews3, d.image, FisheyeIntrinsics(), r, t, 0, kThreshCond, Q, g);
         }},
        {"!imagePoints.empty() && (imagePoints.type() == CV_32FC2 || imagePoints.type() == CV_64FC2)",
         [&] { zarnReprojectionRms(d.object, noViews2, FisheyeIntrinsics(), r, t, 0, kThreshCond); }},
        {"!omc.empty() && omc.type() == CV_64FC3",
         [&] { zarnReprojectionRms(d.object, d.image, FisheyeIntrinsics(), empty, t, 0, kThreshCond); }},
        {"!Tc.empty() && Tc.type() == CV_64FC3",
         [&] {
             // A well-typed rotation is needed here, because it is checked before the translation.
             std::vector<cv::Vec3d> one(1);
             cv::Mat Q, g;
             zarnBuildNormalEquations(d.object, d.image, FisheyeIntrinsics(), one, empty, 0, kThreshCond, Q, g);
         }},
        {"src.type() == CV_64FC1",
         [&] {
             cv::Mat f = cv::Mat::zeros(2, 2, CV_32F), out;
             extractSubMatrix(f, out, {1, 1}, {1, 1});
         }},
        {"a.type() == CV_64FC1", [&] { FisheyeIntrinsics().ApplyStep(cv::Mat::zeros(3, 1, CV_32F)); }},
    };
    for (const Row &row : rows) {
        int code = 0;
        // Reset for each row, so that a change made by one call cannot hide or cause a failure in
        // the next.
        K = startK(400, 380);
        cv::Matx33d before = K;
        EXPECT_EQ(raised(row.f, &code), row.text);
        EXPECT_EQ(code, -215) << row.text;
        // K is written only once the calibration has succeeded. This matters most for the edge-on
        // row, which fails after the input checks, in the middle of the pose estimation.
        EXPECT_EQ(K, before) << row.text;
    }
}

// Degenerate views end normally with a finite or NaN error, never a hang.
TEST(SolverDegenerate, EndsNormally)
{
    Data d = makeData(0, lens[2]);
    struct Case {
        // spoil damages a copy of good data or the start matrix, one fault per case.
        const char *name;
        std::function<void(Data &, cv::Matx33d &)> spoil;
    };
    const Case cases[] = {
        {"collinear image", [](Data &x, cv::Matx33d &) {
             // Distinct points, x = 100, 190, 280 and so on, but all on the row y = 360.
             for (size_t i = 0; i < x.image[0].size(); i++)
                 x.image[0][i] = cv::Point2f(100.0f + 90.0f * i, 360);
         }},
        {"collinear ground", [](Data &x, cv::Matx33d &) {
             // Points 0, 10, 20 and so on along the x axis, which leave the rotation about that
             // axis undetermined.
             for (size_t i = 0; i < x.object[0].size(); i++)
                 x.object[0][i] = cv::Point3f(10.0f * i, 0, 0);
         }},
        {"repeated", [](Data &x, cv::Matx33d &) {
             for (auto &pt : x.image[0])
                 pt = cv::Point2f(500, 400);
         }},
        {"zero focal", [](Data &, cv::Matx33d &K) { K(0, 0) = K(1, 1) = 0; }},
        {"nan ground", [](Data &x, cv::Matx33d &) { x.object[0][2].y = NAN; }},
        {"three points", [](Data &x, cv::Matx33d &) {
             // One point fewer than the four a homography needs for its eight unknowns.
             x.object[0].resize(3);
             x.image[0].resize(3);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy per case, since spoil works in place and the damage would otherwise add up.
        Data x = d;
        cv::Matx33d K = startK(370, 360);
        c.spoil(x, K);
        // None of these sets has the bit 0x4, so a bad condition number does not raise. 0xca has
        // no guess bit either and replaces the spoiled K of the zero focal case by its own start.
        for (int flags : {0xfb, 0x18cb, 0xca, 0x6fb}) {
            cv::Matx33d k = K;
            cv::Vec4d D(0, 0, 0, 0);
            std::vector<cv::Vec3d> r, t;
            // The cap of 50 applies to stop-on-change as well, so the loop ends even if the change
            // never becomes small. Neither the error nor the pose is checked, only that the call
            // returns without an exception.
            EXPECT_NO_THROW(zarnFisheyeCalibrate(x.object, x.image, kImage, k, D, r, t, flags,
                                                 cv::TermCriteria(2, 50, 1e-6)));
        }
    }
}

} // namespace
