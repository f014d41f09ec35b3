/*
 * Offers the steps of a fisheye calibration as methods of one class: finding corners, projecting
 * points, and estimating or refining the pose of each view. Most methods convert IntrinsicParams
 * to the solver's own type and forward to the zarn functions or to cv::fisheye. The methods here
 * keep nothing between calls; results go out through their arguments. IntrinsicParams pairs nine
 * camera values with a mask of those being estimated, and its operators apply a packed solver
 * vector through that mask.
 */
#include "calib/CalibrateFisheye.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "calib/chessboard_finder.h"
#include "calib/fisheye_pose.h"

namespace {

// Two focal lengths, two centre coordinates, alpha and four distortion terms. The mask length and
// the table in slot() must both match this.
constexpr int kParams = 9;
constexpr int kFinderFlags = cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE;
constexpr int kCornerRadius = 10;

// The mask is not a constructor argument, so it has to be copied separately or the solver would
// not see which values are being estimated.
FisheyeIntrinsics toSolver(const IntrinsicParams &p)
{
    FisheyeIntrinsics s(p.f, p.c, p.k, p.alpha);
    s.isEstimate = p.isEstimate;
    return s;
}

// The nine values in mask order.
double *slot(IntrinsicParams &p, int i)
{
    // alpha is fifth, before the k terms, although the constructor and Init take it last. Mask
    // indices and packed vectors follow this order. The returned pointer refers into p.
    double *s[kParams] = {&p.f[0], &p.f[1], &p.c[0], &p.c[1], &p.alpha, &p.k[0], &p.k[1], &p.k[2], &p.k[3]};
    return s[i];
}

} // namespace

// The mask starts all zero: until flags are set, adding a vector changes nothing and assigning one
// clears all nine values.
IntrinsicParams::IntrinsicParams() : f(), c(), k(), alpha(0), isEstimate(kParams, 0) {}

IntrinsicParams::IntrinsicParams(cv::Vec2d f_, cv::Vec2d c_, cv::Vec4d k_, double alpha_)
    : f(f_), c(c_), k(k_), alpha(alpha_), isEstimate(kParams, 0)
{
}

// Adds a packed step that has entries only for flagged values. With flags 0, 1 and 5 set and a =
// {2, 3, 0.01}, f[0] grows by 2, f[1] by 3 and k[0] by 0.01. The matrix must hold at least as many
// consecutive doubles as there are flags set; only its type is checked.
IntrinsicParams IntrinsicParams::operator+(const cv::Mat &a)
{
    CV_Assert(a.type() == CV_64FC1);
    IntrinsicParams tmp = *this;
    const double *ptr = a.ptr<double>();
    int j = 0;
    for (int i = 0; i < kParams; i++)
        if (isEstimate[i])
            *slot(tmp, i) += ptr[j++];
    return tmp;
}

// Unlike operator+, this resets every unflagged value to zero. With flags 0, 1 and 5 set, c, alpha
// and k[1] to k[3] all become 0. The mask itself stays.
IntrinsicParams &IntrinsicParams::operator=(const cv::Mat &a)
{
    CV_Assert(a.type() == CV_64FC1);
    const double *ptr = a.ptr<double>();
    int j = 0;
    for (int i = 0; i < kParams; i++)
        *slot(*this, i) = isEstimate[i] ? ptr[j++] : 0;
    return *this;
}

// Leaves isEstimate as it is, so a mask set earlier stays in force.
void IntrinsicParams::Init(const cv::Vec2d &f_, const cv::Vec2d &c_, const cv::Vec4d &k_, const double &alpha_)
{
    f = f_;
    c = c_;
    k = k_;
    alpha = alpha_;
}

CCalibrateFisheye::CCalibrateFisheye() {}
CCalibrateFisheye::~CCalibrateFisheye() {}

cv::Mat CCalibrateFisheye::ComputeHomography(cv::Mat m, cv::Mat M) { return zarnComputeHomography(m, M); }

// On failure it returns false and leaves corners untouched. On success it also writes a marked
// picture and a text file to the working directory, replacing earlier ones with the same index.
bool CCalibrateFisheye::getChessboardCorners(cv::Mat image, int index, cv::Size patternSize,
                                             std::vector<cv::Point2f> &corners)
{
    std::vector<cv::Point2f> found;
    if (!zarnFindChessboardCorners(image, patternSize, found, kFinderFlags) ||
        found.size() != (size_t)patternSize.area()) {
        std::cout << "chessboard not found in picture " << index << std::endl;
        return false;
    }
    // Starts as another header on the caller's pixels. For colour input cvtColor allocates a new
    // single-channel buffer, so the caller's picture is not altered; cornerSubPix needs one
    // channel.
    cv::Mat grey = image;
    if (image.channels() == 3)
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    else if (image.channels() == 4)
        cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
    // Searches 5 pixels to each side of a corner and stops after 30 rounds or once the shift drops
    // below 0.1 pixel.
    cv::cornerSubPix(grey, found, cv::Size(5, 5), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.1));
    // The circles are drawn on a separate BGR copy: a grey picture could not show red, and drawing
    // on image itself would change the caller's data.
    cv::Mat marked;
    if (image.channels() == 1)
        cv::cvtColor(image, marked, cv::COLOR_GRAY2BGR);
    else
        marked = image.clone();
    for (const cv::Point2f &p : found)
        cv::circle(marked, cv::Point(cvRound(p.x), cvRound(p.y)), kCornerRadius, cv::Scalar(0, 0, 255), 2,
                   cv::LINE_8);
    const std::string stem = std::to_string(index);
    cv::imwrite(stem + "_corner.jpg", marked);
    std::cout << "chessboard found in picture " << index << std::endl;
    std::ofstream txt(stem + "_corner.txt");
    // Writes the refined positions, not the rounded circle centres, at the stream's default six
    // significant digits: 812.3456 becomes 812.346.
    for (const cv::Point2f &p : found)
        txt << p.x << "    " << p.y << "\n";
    corners = found;
    return true;
}

void CCalibrateFisheye::projectPoints_fishEye(cv::InputArray objectPoints, cv::OutputArray imagePoints,
                                              cv::InputArray rvec, cv::InputArray tvec, cv::InputArray K,
                                              cv::InputArray D, double alpha, cv::OutputArray jacobian)
{
    cv::fisheye::projectPoints(objectPoints, imagePoints, rvec, tvec, K, D, alpha, jacobian);
}

void CCalibrateFisheye::projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, cv::InputArray rvec,
                                      cv::InputArray tvec, const IntrinsicParams &param, cv::OutputArray jacobian)
{
    // Only double points are accepted here; float points must be converted first, or the assertion
    // throws.
    CV_Assert(!objectPoints.empty() && objectPoints.type() == CV_64FC3);
    // alpha is the skew relative to f[0]: 500 * 0.002 gives a matrix entry of 1. It is also passed
    // on separately because cv::fisheye::projectPoints takes the skew from that argument.
    const cv::Matx33d K(param.f[0], param.f[0] * param.alpha, param.c[0], 0, param.f[1], param.c[1], 0, 0, 1);
    projectPoints_fishEye(objectPoints, imagePoints, rvec, tvec, K, param.k, param.alpha, jacobian);
}

void CCalibrateFisheye::ComputeExtrinsicRefine(const cv::Mat &imagePoints, const cv::Mat &objectPoints, cv::Mat &rvec,
                                               cv::Mat &tvec, cv::Mat &J, const int MaxIter,
                                               const IntrinsicParams &param, const double thresh_cond)
{
    zarnRefineExtrinsics(imagePoints, objectPoints, rvec, tvec, J, MaxIter, toSolver(param), thresh_cond);
}

// Refines poses that omc and Tc already hold, one per view, and overwrites them in place. A failed
// check throws, so the return value is true whenever the call comes back.
bool CCalibrateFisheye::OnOptimizeExtrinsics(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                                             const IntrinsicParams &param, const int check_cond,
                                             const double thresh_cond, cv::InputOutputArray omc,
                                             cv::InputOutputArray Tc)
{
    CV_Assert(!objectPoints.empty() && (objectPoints.type() == CV_32FC3 || objectPoints.type() == CV_64FC3));
    CV_Assert(!imagePoints.empty() && (imagePoints.type() == CV_32FC2 || imagePoints.type() == CV_64FC2));
    CV_Assert(omc.type() == CV_64FC3 || Tc.type() == CV_64FC3);
    const FisheyeIntrinsics solver = toSolver(param);
    // Viewed as one row of three-channel elements, column i is the pose of view i, whichever way
    // the caller laid it out. Both headers share the caller's memory.
    cv::Mat om = omc.getMat().reshape(3, 1), tc = Tc.getMat().reshape(3, 1);
    for (int i = 0; i < (int)imagePoints.total(); ++i) {
        cv::Mat image, object, J;
        zarnViewPoints(objectPoints, imagePoints, i, object, image);
        // Works on a cloned 3x1 column, so if the check below throws, this view keeps its old pose
        // while earlier views are already updated.
        cv::Mat omckk = cv::Mat(om.col(i).clone()).reshape(1, 3);
        cv::Mat Tckk = cv::Mat(tc.col(i).clone()).reshape(1, 3);
        zarnRefineExtrinsics(image, object, omckk, Tckk, J, kPoseRefineIterations, solver, thresh_cond);
        if (check_cond) {
            // Singular values come sorted from largest to smallest, so first over last is the
            // condition number. Values of 1000 and 0.01 give 100000, which passes a threshold of
            // 1e6.
            cv::SVD svd(J, cv::SVD::NO_UV);
            CV_Assert(svd.w.at<double>(0) / svd.w.at<double>((int)svd.w.total() - 1) < thresh_cond);
        }
        // The column header already has the matching size and type, so copyTo writes into the
        // caller's array instead of allocating a new one.
        cv::Mat(omckk.reshape(3, 1)).copyTo(om.col(i));
        cv::Mat(Tckk.reshape(3, 1)).copyTo(tc.col(i));
    }
    return true;
}

void CCalibrateFisheye::undistortPoints(cv::InputArray distorted, cv::OutputArray undistorted, cv::InputArray K,
                                        cv::InputArray D, cv::InputArray R, cv::InputArray P)
{
    cv::fisheye::undistortPoints(distorted, undistorted, K, D, R, P);
}

cv::Mat CCalibrateFisheye::NormalizePixels(const cv::Mat &imagePoints, const IntrinsicParams &param)
{
    return zarnNormalizePixels(imagePoints, toSolver(param));
}

void CCalibrateFisheye::InitExtrinsics(const cv::Mat &imagePoints, const cv::Mat &objectPoints,
                                       const IntrinsicParams &param, cv::Mat &omckk, cv::Mat &Tckk)
{
    zarnInitExtrinsics(imagePoints, objectPoints, toSolver(param), omckk, Tckk);
}

// Takes float or double views as the solver allows and leaves the poses in omc and Tc; the
// constant true carries no measure of the fit.
bool CCalibrateFisheye::OnCalibrateExtrinsics(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                                              const IntrinsicParams &param, const int check_cond,
                                              const double thresh_cond, cv::InputOutputArray omc,
                                              cv::InputOutputArray Tc)
{
    zarnEstimateExtrinsics(objectPoints, imagePoints, toSolver(param), check_cond, thresh_cond, omc, Tc);
    return true;
}
