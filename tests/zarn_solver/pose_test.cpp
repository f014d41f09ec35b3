/*
 * Checks the homography, pixel normalisation and pose steps against OpenCV and against synthetic
 * cameras whose pose is known. Ground points of the four cameras are projected through a lens
 * preset, given noise, and passed to the pose functions with fixed intrinsics. The initial pose
 * comes first and the refinement then updates it in place, so the tests keep copies to compare
 * against. The last test makes calls with wrong types or empty input and compares the raised text
 * and code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <opencv2/calib3d.hpp>
#include <random>
#include <vector>

#include "calib/fisheye_pose.h"
#include "synthetic.h"

// Exported by libopencv_calib3d, not declared in its public headers.
namespace cv {
namespace internal {
// Image points come first and plane points second. The signature must match the library's symbol
// exactly, since a mismatch shows up only when linking.
cv::Mat ComputeHomography(cv::Mat m, cv::Mat M);
}
} // namespace cv

namespace {

const cv::Size kImage(1280, 720);

// Frobenius norm of the difference relative to b, so b is the reference; the floor avoids dividing
// by zero when b is all zero.
double relDiff(const cv::Mat &a, const cv::Mat &b) { return cv::norm(a - b) / std::max(cv::norm(b), 1e-300); }

// Plane points and their images under a random homography, with a little noise.
void homographyPair(int n, std::mt19937 &rng, cv::Mat &m, cv::Mat &M)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // The small last row keeps the divisor away from zero: plane coordinates stay within 2, so
    // x[2] lies between 1 - 0.4 = 0.6 and 1.4.
    cv::Matx33d H(1.2 + 0.1 * u(rng), 0.2 * u(rng), 0.3 * u(rng), 0.2 * u(rng), 0.9 + 0.1 * u(rng), 0.2 * u(rng),
                  0.1 * u(rng), 0.1 * u(rng), 1.0);
    M.create(2, n, CV_64F);
    m.create(2, n, CV_64F);
    for (int i = 0; i < n; i++) {
        cv::Vec3d X(2 * u(rng), 2 * u(rng), 1);
        cv::Vec3d x = H * X;
        M.at<double>(0, i) = X[0];
        M.at<double>(1, i) = X[1];
        // The noise leaves a residual that no homography fits exactly, so the two implementations
        // must agree on the minimum and not just on an exact solution.
        m.at<double>(0, i) = x[0] / x[2] + 1e-4 * u(rng);
        m.at<double>(1, i) = x[1] / x[2] + 1e-4 * u(rng);
    }
}

TEST(Homography, AgreesWithOpenCv)
{
    std::mt19937 rng(3);
    // OpenCV's own raises for exactly four points; those are checked below.
    for (int n : {5, 8, 12, 40}) {
        for (int trial = 0; trial < 5; trial++) {
            cv::Mat m, M;
            homographyPair(n, rng, m, M);
            cv::Mat ours = zarnComputeHomography(m, M);
            // Clones keep m and M intact for the homogeneous case below, as cv::Mat arguments
            // share their data.
            cv::Mat ref = cv::internal::ComputeHomography(m.clone(), M.clone());
            EXPECT_LT(relDiff(ours, ref), 1e-9) << n;
            // Three-row (homogeneous) input gives the same, and leaves the caller's points alone.
            cv::Mat m3, M3;
            // A point (x, y) becomes (2x, 2y, 2), so the result matches only if the function
            // divides by the third row.
            cv::vconcat(m * 2, cv::Mat::ones(1, n, CV_64F) * 2, m3);
            cv::vconcat(M, cv::Mat::ones(1, n, CV_64F), M3);
            cv::Mat keep = m3.clone();
            EXPECT_LT(relDiff(zarnComputeHomography(m3, M3), ref), 1e-9) << n;
            // Exactly zero is required: that division has to happen on a copy and not in the
            // shared data of m3.
            EXPECT_EQ(cv::norm(m3 - keep), 0.0);
        }
    }
}

TEST(Homography, FourPointsAreExactAndNotRefined)
{
    // Corners of the unit square. Four points give eight equations for the eight free entries of
    // H, so the noise-free solution is exact. For example (1, 1) maps to (2.6, 1.6, 1.03), which
    // is about (2.524, 1.553).
    cv::Mat M = (cv::Mat_<double>(2, 4) << 0, 1, 0, 1, 0, 0, 1, 1);
    cv::Matx33d H(2, 0.1, 0.5, -0.2, 1.5, 0.3, 0.05, -0.02, 1);
    cv::Mat m(2, 4, CV_64F);
    for (int i = 0; i < 4; i++) {
        cv::Vec3d x = H * cv::Vec3d(M.at<double>(0, i), M.at<double>(1, i), 1);
        m.at<double>(0, i) = x[0] / x[2];
        m.at<double>(1, i) = x[1] / x[2];
    }
    // The matrices are compared without rescaling, so the result must be normalised to a last
    // entry of 1, as H is.
    EXPECT_LT(relDiff(zarnComputeHomography(m, M), cv::Mat(H)), 1e-12);
}

FisheyeIntrinsics lensOf(const LensPreset &p, double cx = 645, double cy = 355, double skew = 0)
{
    // k3 and k4 are fixed non-zero values rather than the preset's, so the higher distortion terms
    // take part. The skew is a ratio to fx, not a pixel value.
    return FisheyeIntrinsics(cv::Vec2d(p.fx, p.fy), cv::Vec2d(cx, cy), cv::Vec4d(p.k1, p.k2, 0.002, -0.001), skew);
}

TEST(Normalisation, UndistortedRaysProjectBackOntoThePixels)
{
    for (double skew : {0.0, 0.01}) {
        FisheyeIntrinsics in = lensOf(lens[2], 645, 355, skew);
        cv::Mat px(1, 6, CV_64FC2);
        // All within 80 degrees of the axis, so that the ray (x, y, 1) exists.
        const cv::Vec2d pts[6] = {{300, 200}, {640, 360}, {1000, 500}, {400, 600}, {900, 150}, {645.5, 355.25}};
        for (int i = 0; i < 6; i++)
            px.at<cv::Vec2d>(0, i) = pts[i];
        cv::Mat n = zarnNormalizePixels(px, in);
        // Stops the test before the loop below could read past the end of a shorter result.
        ASSERT_EQ((int)n.total(), 6);
        cv::Mat rays(1, 6, CV_64FC3);
        for (int i = 0; i < 6; i++) {
            cv::Vec2d xy = n.at<cv::Vec2d>(i);
            rays.at<cv::Vec3d>(0, i) = cv::Vec3d(xy[0], xy[1], 1);
        }
        std::vector<cv::Point2d> back;
        // With zero rotation and translation the object frame is the camera frame, so the
        // projection is the plain inverse of the normalisation.
        zarnProjectWithIntrinsics(rays, back, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), in);
        for (int i = 0; i < 6; i++) {
            EXPECT_NEAR(back[i].x, pts[i][0], 1e-6) << skew;
            EXPECT_NEAR(back[i].y, pts[i][1], 1e-6) << skew;
        }
    }
}

// Without distortion and skew the pixel's offset over the focal length is
// the equidistant angle: the ray's image-plane point lies in that direction
// at tan(angle).
TEST(Normalisation, WithoutDistortionAndSkewIsTheEquidistantRay)
{
    FisheyeIntrinsics in(cv::Vec2d(400, 380), cv::Vec2d(640, 360), cv::Vec4d(0, 0, 0, 0), 0);
    const cv::Vec2d pts[3] = {{300, 250}, {1000, 600}, {641, 359}};
    cv::Mat px(1, 3, CV_64FC2);
    for (int i = 0; i < 3; i++)
        px.at<cv::Vec2d>(0, i) = pts[i];
    cv::Mat n = zarnNormalizePixels(px, in);
    for (int i = 0; i < 3; i++) {
        // For pixel (1000, 600) a is (0.9, 0.632), theta about 1.0995 and tan(theta) about 1.962,
        // giving roughly (1.606, 1.127). None of the pixels is the centre itself, where theta
        // would be 0 and the division undefined.
        cv::Vec2d a((pts[i][0] - 640) / 400.0, (pts[i][1] - 360) / 380.0);
        double theta = cv::norm(a);
        cv::Vec2d expect = a * (std::tan(theta) / theta);
        EXPECT_NEAR(n.at<cv::Vec2d>(i)[0], expect[0], 1e-9 * cv::norm(expect)) << i;
        EXPECT_NEAR(n.at<cv::Vec2d>(i)[1], expect[1], 1e-9 * cv::norm(expect)) << i;
    }
}

// The three vectors run in parallel: index v is the same view, seen by camera v, in all of them.
struct PoseData {
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> image;
    std::vector<synth::Camera> truth;
};

// Cloth views of the four cameras; `tilt` lifts the ground plane so that it
// is no longer z = 0 (the plane-frame branch of the initial pose).
PoseData views(const LensPreset &p, double tilt)
{
    PoseData d;
    int calib[10] = {523, 190, 57, 85, 3, 0, 440, 0, 0, 0};
    // The camera must be scaled by the same factor as the ground points, otherwise projection and
    // true translation would not belong to the same world.
    double s = zarnCalibScale(calib);
    std::mt19937 rng(5);
    for (int c = 0; c < 4; c++) {
        cv::Point3f g[kMaxViewPoints];
        int n = zarnClothGroundPoints(calib, c, true, g);
        std::vector<cv::Point3f> w(g, g + n);
        // The points stay on one plane through the origin, which a homography needs. With tilt 0.2
        // the point (10, 20) gets z = 0.2 * (3 + 2) = 1.
        for (cv::Point3f &pt : w)
            pt.z = (float)(tilt * (0.3 * pt.x + 0.1 * pt.y));
        synth::Camera cam = synth::scaled(synth::headUnitCamera(c, calib[0], p), s);
        d.object.push_back(w);
        // Projected after the tilt, so the camera stays the true pose for the tilted points as
        // well.
        d.image.push_back(synth::project(w, cam));
        synth::addNoise(d.image.back(), 0.2, rng);
        d.truth.push_back(cam);
    }
    return d;
}

// The poses of every view against OpenCV's calibration with no iteration
// (its initial poses, made with the same fixed intrinsics).
TEST(Poses, AgreeWithOpenCvInitialPoses)
{
    const LensPreset &p = lens[19];
    for (double tilt : {0.0, 0.2}) {
        SCOPED_TRACE(tilt);
        PoseData d = views(p, tilt);
        FisheyeIntrinsics in = lensOf(p);
        std::vector<cv::Vec3d> r, t;
        zarnEstimateExtrinsics(d.object, d.image, in, 0, kThreshCond, r, t);

        cv::Matx33d K(in.fx, 0, in.cx, 0, in.fy, in.cy, 0, 0, 1);
        cv::Vec4d D(in.k1, in.k2, in.k3, in.k4);
        std::vector<cv::Vec3d> rr, tt;
        // A count of 0 skips the optimisation. No distortion coefficient is marked as fixed,
        // because OpenCV would set it to zero and no longer use the lens given to ours.
        cv::fisheye::calibrate(d.object, d.image, kImage, K, D, rr, tt, cv::fisheye::CALIB_USE_INTRINSIC_GUESS,
                               cv::TermCriteria(cv::TermCriteria::COUNT, 0, 0));
        ASSERT_EQ(r.size(), 4u);
        for (int v = 0; v < 4; v++) {
            EXPECT_LT(cv::norm(r[v] - rr[v]) / cv::norm(rr[v]), 1e-9) << v;
            EXPECT_LT(cv::norm(t[v] - tt[v]) / cv::norm(tt[v]), 1e-9) << v;
            if (tilt == 0.0) {
                EXPECT_LT(synth::rotationErrorDeg(r[v], d.truth[v].rvec), 0.5) << v;
                // Compares camera positions rather than translation vectors, since the translation
                // also changes with an error in rotation.
                EXPECT_LT(cv::norm(synth::centre(r[v], t[v]) - synth::centre(d.truth[v].rvec, d.truth[v].tvec)), 2.0);
            }
        }
    }
}

TEST(Poses, InitialPoseOfAPlaneIsCloseAndRefinementImprovesIt)
{
    const LensPreset &p = lens[2];
    PoseData d = views(p, 0.0);
    FisheyeIntrinsics in = lensOf(p);
    for (int v = 0; v < 4; v++) {
        cv::Mat obj, img;
        // The initial pose and the refinement accept only double points, so the float views are
        // converted and then reshaped to one row.
        cv::Mat(d.object[v]).convertTo(obj, CV_64F);
        cv::Mat(d.image[v]).convertTo(img, CV_64F);
        obj = obj.reshape(3, 1);
        img = img.reshape(2, 1);
        cv::Mat r, t, J;
        zarnInitExtrinsics(img, obj, in, r, t);
        ASSERT_EQ(r.total(), 3u);
        ASSERT_EQ(t.total(), 3u);
        EXPECT_LT(synth::rotationErrorDeg(cv::Vec3d(r), d.truth[v].rvec), 5.0);
        // The refinement overwrites r and t, so the start is kept for the two runs below.
        cv::Mat r0 = r.clone(), t0 = t.clone();
        zarnRefineExtrinsics(img, obj, r, t, J, kPoseRefineIterations, in, kThreshCond);
        // cv::Size is width first: six pose columns and two rows per point, so 8 points would give
        // 16 rows.
        EXPECT_EQ(J.size(), cv::Size(6, 2 * (int)d.object[v].size()));
        EXPECT_LT(synth::rotationErrorDeg(cv::Vec3d(r), d.truth[v].rvec), 0.2);

        // No iteration: nothing changes and no Jacobian is made.
        cv::Mat r1 = r0.clone(), t1 = t0.clone(), J0;
        zarnRefineExtrinsics(img, obj, r1, t1, J0, 0, in, kThreshCond);
        EXPECT_EQ(cv::norm(r1 - r0), 0.0);
        EXPECT_TRUE(J0.empty());
        // A condition limit every Jacobian exceeds: the initial pose stays.
        zarnRefineExtrinsics(img, obj, r1, t1, J0, kPoseRefineIterations, in, 1.0);
        // A condition number is never below 1, so a limit of 1.0 cannot be met and no step is
        // taken.
        EXPECT_EQ(cv::norm(r1 - r0), 0.0);
        EXPECT_EQ(cv::norm(t1 - t0), 0.0);
        // The Jacobian is there although the pose did not move, so the loop was entered and left
        // at the condition test.
        EXPECT_FALSE(J0.empty());
    }
}

std::string raised(const std::function<void()> &f, int *code)
{
    try {
        f();
    } catch (const cv::Exception &e) {
        *code = e.code;
        // err holds only the failed condition, without the file and line that what() adds.
        return e.err;
    }
    *code = 0;
    return "";
}

TEST(PoseChecks, TextsAndCode)
{
    FisheyeIntrinsics in = lensOf(lens[2]);
    // Several rows pass both arguments wrong; the expected text then also fixes that object points
    // are checked before image points.
    cv::Mat obj32 = cv::Mat::zeros(1, 8, CV_32FC3), obj64 = cv::Mat::zeros(1, 8, CV_64FC3);
    cv::Mat img32 = cv::Mat::zeros(1, 8, CV_32FC2), img64 = cv::Mat::zeros(1, 8, CV_64FC2), none;
    cv::Mat r, t, J;
    std::vector<std::vector<cv::Point3f>> noViews3, views3 = {std::vector<cv::Point3f>(8)};
    std::vector<std::vector<cv::Point2f>> noViews2, views2 = {std::vector<cv::Point2f>(8)};
    std::vector<std::vector<cv::Point2i>> intViews2 = {std::vector<cv::Point2i>(8)};
    // That check accepts either output being double, so both have to be float for it to fail.
    cv::Mat omc32 = cv::Mat::zeros(1, 1, CV_32FC3), tc32 = cv::Mat::zeros(1, 1, CV_32FC3);
    struct Row {
        const char *text;
        std::function<void()> f;
    };
    const Row rows[] = {
        {"!objectPoints.empty() && objectPoints.type() == CV_64FC3",
         [&] {
             std::vector<cv::Point2d> x;
             zarnProjectWithIntrinsics(obj32, x, cv::Vec3d(), cv::Vec3d(), in);
         }},
        {"!imagePoints.empty() && imagePoints.type() == CV_64FC2", [&] { zarnNormalizePixels(img32, in); }},
        {"!_objectPoints.empty() && _objectPoints.type() == CV_64FC3",
         [&] { zarnInitExtrinsics(img32, obj32, in, r, t); }},
        {"!_imagePoints.empty() && _imagePoints.type() == CV_64FC2",
         [&] { zarnInitExtrinsics(img32, obj64, in, r, t); }},
        {"!objectPoints.empty() && objectPoints.type() == CV_64FC3",
         [&] { zarnRefineExtrinsics(img32, none, r, t, J, 20, in, kThreshCond); }},
        {"!imagePoints.empty() && imagePoints.type() == CV_64FC2",
         [&] { zarnRefineExtrinsics(img32, obj64, r, t, J, 20, in, kThreshCond); }},
        {"!objectPoints.empty() && (objectPoints.type() == CV_32FC3 || objectPoints.type() == CV_64FC3)",
         [&] { zarnEstimateExtrinsics(noViews3, views2, in, 0, kThreshCond, r, t); }},
        {"!imagePoints.empty() && (imagePoints.type() == CV_32FC2 || imagePoints.type() == CV_64FC2)",
         [&] { zarnEstimateExtrinsics(views3, intViews2, in, 0, kThreshCond, r, t); }},
        {"omc.type() == CV_64FC3 || Tc.type() == CV_64FC3",
         [&] { zarnEstimateExtrinsics(views3, views2, in, 0, kThreshCond, omc32, tc32); }},
    };
    for (const Row &row : rows) {
        int code = 0;
        EXPECT_EQ(raised(row.f, &code), row.text);
        // -215 is OpenCV's code for a failed assertion; a row that raises nothing gives code 0 and
        // an empty text.
        EXPECT_EQ(code, -215) << row.text;
    }
}

} // namespace
