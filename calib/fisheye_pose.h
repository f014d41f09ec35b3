// Pose of a fisheye camera from one view of known points, for fixed
// intrinsics, and the intrinsic parameter set shared with the solver.
//
// Camera model (equidistant Kannala-Brandt with skew):
//   Xc = R(r) X + t;  a = Xc/Zc, b = Yc/Zc, rho = sqrt(a^2 + b^2), theta = atan(rho)
//   theta_d = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8)
//   xd = (theta_d / rho) a, yd = (theta_d / rho) b
//   u = fx (xd + alpha yd) + cx,  v = fy yd + cy
//
// Bad input raises cv::Exception (code -215) with the failed condition as text.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

struct FisheyeIntrinsics {
    double fx = 0, fy = 0;
    double cx = 0, cy = 0;
    double k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    double alpha = 0;
    // One entry per parameter, in the order fx, fy, cx, cy, alpha, k1, k2,
    // k3, k4: 1 estimated, 0 held.
    std::vector<int> isEstimate = std::vector<int>(9, 0);

    FisheyeIntrinsics() = default;
    FisheyeIntrinsics(cv::Vec2d f, cv::Vec2d c, cv::Vec4d k, double skew) { Init(f, c, k, skew); }
    // Sets the values; the mask is left as it is.
    void Init(const cv::Vec2d &f, const cv::Vec2d &c, const cv::Vec4d &k, double skew);
    // A new set: the current values plus the step entries of the estimated
    // parameters, with fy never above fx.
    FisheyeIntrinsics ApplyStep(const cv::Mat &a) const;
};

// Upper limit of a pose Jacobian's largest-to-smallest singular value ratio.
constexpr double kThreshCond = 1e6;
// Pose refinement iterations when every view's pose is estimated.
constexpr int kPoseRefineIterations = 20;

// Projects double triples with the set; the Jacobian (2N x 15: fx, fy, cx,
// cy, k1..k4, rotation 1..3, translation 1..3, skew) when asked for.
void zarnProjectWithIntrinsics(cv::InputArray objectPoints, cv::OutputArray imagePoints, cv::InputArray _rvec,
                               cv::InputArray _tvec, const FisheyeIntrinsics &param,
                               cv::OutputArray jacobian = cv::noArray());

// Undistorted normalised image-plane points of pixels (one row of N double pairs).
cv::Mat zarnNormalizePixels(const cv::Mat &imagePoints, const FisheyeIntrinsics &param);

// Homography H with m ~ H M (m, M: 2 or 3 rows by N columns, double).
cv::Mat zarnComputeHomography(cv::Mat m, cv::Mat M);

// Initial pose of one view from the plane homography.
void zarnInitExtrinsics(const cv::Mat &_imagePoints, const cv::Mat &_objectPoints, const FisheyeIntrinsics &param,
                        cv::Mat &omckk, cv::Mat &Tckk);

// Gauss-Newton refinement of one view's pose.
void zarnRefineExtrinsics(const cv::Mat &imagePoints, const cv::Mat &objectPoints, cv::Mat &rvec, cv::Mat &tvec,
                          cv::Mat &J, int MaxIter, const FisheyeIntrinsics &param, double thresh_cond);

// View idx of the point lists as one row of double triples and one row of
// double pairs.
void zarnViewPoints(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints, int idx,
                    cv::Mat &object, cv::Mat &image);

// Poses of all views (initial estimate, then refinement), one entry per view.
void zarnEstimateExtrinsics(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                            const FisheyeIntrinsics &param, int check_cond, double thresh_cond,
                            cv::InputOutputArray omc, cv::InputOutputArray Tc);
