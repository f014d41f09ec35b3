/*
 * Fits focal lengths, centre, skew and four distortion coefficients to several views of known
 * points by repeated damped Gauss-Newton steps. zarnFisheyeCalibrate checks the input, picks
 * starting intrinsics and has the pose of each view estimated for them; each pass then builds the
 * reduced normal equations, scales the solved step and applies it to the intrinsics. Poses take
 * part in the equations as unknowns, but their solved steps are not applied: poses change only
 * when they are estimated again. The RMS error is computed after the loop, and the outputs are
 * written last.
 */
#include "calib/fisheye_solver.h"

#include <cmath>
#include <vector>

namespace {

constexpr double kSmoothing = 0.4;

// Estimate mask from the hold bits, in the order fx, fy, cx, cy, alpha, k1..k4.
std::vector<int> maskFromFlags(int flags)
{
    // A set hold bit gives 0, so flags without hold bits estimate all nine. The order must stay
    // that of FisheyeIntrinsics::isEstimate, where skew comes before k1.
    return {
        (flags & CALIB_HOLD_FX) ? 0 : 1, (flags & CALIB_HOLD_FY) ? 0 : 1, (flags & CALIB_HOLD_CX) ? 0 : 1,
        (flags & CALIB_HOLD_CY) ? 0 : 1, (flags & CALIB_HOLD_SKEW) ? 0 : 1, (flags & CALIB_HOLD_K1) ? 0 : 1,
        (flags & CALIB_HOLD_K2) ? 0 : 1, (flags & CALIB_HOLD_K3) ? 0 : 1, (flags & CALIB_HOLD_K4) ? 0 : 1,
    };
}

// The reshape turns a row or a column list into one row, so v indexes views either way. The list
// must hold double triples; the result is a 3x1 matrix with its own copy.
cv::Mat viewPose(const cv::Mat &list, int v) { return cv::Mat(list.reshape(3, 1).at<cv::Vec3d>(0, v)); }

// One 3-vector per view into the caller's list: a list of matrices gets a
// 3x1 double per view, any other list keeps its element type (double when empty).
void writePoses(cv::OutputArrayOfArrays out, const cv::Mat &list)
{
    if (!out.needed())
        return;
    int n = list.cols;
    if (out.isMatVector()) {
        // The outer create sizes the list to n entries; only then can the create with index i
        // allocate each entry.
        out.create(n, 1, CV_64FC3);
        for (int i = 0; i < n; i++) {
            out.create(3, 1, CV_64F, i, true);
            cv::Mat(list.at<cv::Vec3d>(0, i)).copyTo(out.getMat(i));
        }
        return;
    }
    list.convertTo(out, out.empty() ? CV_64FC3 : out.type());
}

bool hasNaN(const FisheyeIntrinsics &p)
{
    const double v[9] = {p.fx, p.fy, p.cx, p.cy, p.alpha, p.k1, p.k2, p.k3, p.k4};
    for (double x : v)
        if (std::isnan(x))
            return true;
    return false;
}

} // namespace

// Copies the kept columns into tmp, then the kept rows of tmp into tmp1. Kept entries close up in
// their old order: a column mask of 1, 0, 1 puts columns 0 and 2 at 0 and 1.
void extractSubMatrix(const cv::Mat &src, cv::Mat &dst, const std::vector<int> &cols, const std::vector<int> &rows)
{
    CV_Assert(src.type() == CV_64FC1);
    int nonzeros_cols = cv::countNonZero(cols);
    cv::Mat tmp(src.rows, nonzeros_cols, CV_64FC1);
    for (int i = 0, j = 0; i < (int)cols.size(); i++) {
        if (cols[i]) {
            src.col(i).copyTo(tmp.col(j++));
        }
    }
    int nonzeros_rows = cv::countNonZero(rows);
    cv::Mat tmp1(nonzeros_rows, nonzeros_cols, CV_64FC1);
    for (int i = 0, j = 0; i < (int)rows.size(); i++) {
        if (rows[i]) {
            tmp.row(i).copyTo(tmp1.row(j++));
        }
    }
    // dst is assigned only after the last read of src, so a caller may pass the same matrix for
    // both, as zarnBuildNormalEquations does.
    dst = tmp1.clone();
}

void zarnBuildNormalEquations(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                              const FisheyeIntrinsics &param, cv::InputArray omc, cv::InputArray Tc, int check_cond,
                              double thresh_cond, cv::Mat &JJ2_inv, cv::Mat &ex3)
{
    CV_Assert(!objectPoints.empty() && (objectPoints.type() == CV_32FC3 || objectPoints.type() == CV_64FC3));
    CV_Assert(!imagePoints.empty() && (imagePoints.type() == CV_32FC2 || imagePoints.type() == CV_64FC2));
    CV_Assert(!omc.empty() && omc.type() == CV_64FC3);
    CV_Assert(!Tc.empty() && Tc.type() == CV_64FC3);

    int n = (int)objectPoints.total();
    // Unknowns are the nine intrinsics followed by six pose values per view. Two views give a
    // 21x21 system, with the second view's pose starting at index 15.
    cv::Mat JJ2 = cv::Mat::zeros(9 + 6 * n, 9 + 6 * n, CV_64FC1);
    ex3 = cv::Mat::zeros(9 + 6 * n, 1, CV_64FC1);
    cv::Mat om = omc.getMat(), tc = Tc.getMat();

    for (int image_idx = 0; image_idx < n; ++image_idx) {
        cv::Mat image, object;
        zarnViewPoints(objectPoints, imagePoints, image_idx, object, image);

        cv::Mat om_v = viewPose(om, image_idx), T_v = viewPose(tc, image_idx);
        std::vector<cv::Point2d> x;
        cv::Mat jacobians;
        zarnProjectWithIntrinsics(object, x, om_v, T_v, param, jacobians);
        cv::Mat diff = image - cv::Mat(x).t();
        // Residuals become one column in the order u0, v0, u1, v1, which the rows of the Jacobian
        // have to match.
        cv::Mat exkk = diff.reshape(1, (int)diff.total() * 2);

        // Intrinsic columns in parameter order: fx, fy, cx, cy, skew, k1..k4.
        cv::Mat A(jacobians.rows, 9, CV_64FC1);
        jacobians.colRange(0, 4).copyTo(A.colRange(0, 4));
        // Skew is the last Jacobian column but the fifth mask entry, so it goes to column 4 and
        // k1..k4 move one to the right. Without this the mask would drop the wrong columns.
        jacobians.col(14).copyTo(A.col(4));
        jacobians.colRange(4, 8).copyTo(A.colRange(5, 9));
        cv::Mat B = jacobians.colRange(8, 14).clone();
        cv::Mat At = A.t(), Bt = B.t();

        int p = 9 + 6 * image_idx;
        // The intrinsics are shared by the views, so their block and gradient are summed. Each
        // pose belongs to one view, so its blocks are assigned once, and the blocks between two
        // different poses stay zero.
        JJ2(cv::Rect(0, 0, 9, 9)) += At * A;
        JJ2(cv::Rect(p, p, 6, 6)) = Bt * B;
        JJ2(cv::Rect(p, 0, 6, 9)) = At * B;
        JJ2(cv::Rect(0, p, 9, 6)) = Bt * A;
        ex3(cv::Rect(0, 0, 1, 9)) += At * exkk;
        ex3(cv::Rect(0, p, 1, 6)) = Bt * exkk;

        if (check_cond) {
            // Singular values come sorted from largest to smallest, so first over last is the
            // condition number of the pose columns. A last value of zero makes the ratio infinite
            // or NaN, and the comparison then fails and raises.
            cv::SVD svd(B, cv::SVD::NO_UV);
            CV_Assert(svd.w.at<double>(0) / svd.w.at<double>(svd.w.rows - 1) < thresh_cond);
        }
    }

    // Pose unknowns are kept whatever the flags say. Held intrinsics lose their row and column, so
    // the solution is shorter than 9 + 6n and has to be matched to parameters through the mask.
    std::vector<int> idxs(param.isEstimate);
    idxs.insert(idxs.end(), 6 * n, 1);
    extractSubMatrix(JJ2, JJ2, idxs, idxs);
    extractSubMatrix(ex3, ex3, std::vector<int>(1, 1), idxs);
    // A singular system inverts to zeros: that iteration changes nothing.
    JJ2_inv = JJ2.inv();
}

double zarnReprojectionRms(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                           const FisheyeIntrinsics &params, cv::InputArray omc, cv::InputArray Tc, int check_cond,
                           double thresh_cond)
{
    CV_Assert(!objectPoints.empty() && (objectPoints.type() == CV_32FC3 || objectPoints.type() == CV_64FC3));
    CV_Assert(!imagePoints.empty() && (imagePoints.type() == CV_32FC2 || imagePoints.type() == CV_64FC2));
    CV_Assert(!omc.empty() && omc.type() == CV_64FC3);
    CV_Assert(!Tc.empty() && Tc.type() == CV_64FC3);

    int n = (int)objectPoints.total();
    cv::Mat om = omc.getMat(), tc = Tc.getMat();
    int perView = (int)objectPoints.getMat(0).total();
    double sum = 0;
    for (int image_idx = 0; image_idx < n; ++image_idx) {
        cv::Mat image, object;
        zarnViewPoints(objectPoints, imagePoints, image_idx, object, image);
        // The residual loop below reads one measured point per object point.
        CV_Assert(object.total() == image.total());
        cv::Mat om_v = viewPose(om, image_idx), T_v = viewPose(tc, image_idx);
        std::vector<cv::Point2d> x;
        // The Jacobian is only needed for the condition test, so it is not requested otherwise.
        if (check_cond) {
            cv::Mat jacobians;
            zarnProjectWithIntrinsics(object, x, om_v, T_v, params, jacobians);
            cv::SVD svd(jacobians.colRange(8, 14), cv::SVD::NO_UV);
            CV_Assert(svd.w.at<double>(0) / svd.w.at<double>(svd.w.rows - 1) < thresh_cond);
        } else {
            zarnProjectWithIntrinsics(object, x, om_v, T_v, params);
        }
        const cv::Vec2d *meas = image.ptr<cv::Vec2d>();
        for (size_t i = 0; i < x.size(); i++) {
            double du = meas[i][0] - x[i].x, dv = meas[i][1] - x[i].y;
            sum += du * du + dv * dv;
        }
    }
    // The mean is per point, not per coordinate: one view of two points with errors (3, 4) and (0,
    // 0) gives sqrt(25 / 2), about 3.54 pixels.
    return std::sqrt(sum / ((double)perView * n));
}

double zarnFisheyeCalibrate(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                            const cv::Size &imageSize, cv::InputOutputArray K, cv::InputOutputArray D,
                            cv::OutputArrayOfArrays rvecs, cv::OutputArrayOfArrays tvecs, int flags,
                            cv::TermCriteria criteria)
{
    CV_Assert(!objectPoints.empty() && !imagePoints.empty() && objectPoints.total() == imagePoints.total());
    CV_Assert(objectPoints.type() == CV_32FC3 || objectPoints.type() == CV_64FC3);
    CV_Assert(imagePoints.type() == CV_32FC2 || imagePoints.type() == CV_64FC2);
    using cv::Size;
    CV_Assert((!K.empty() && K.size() == Size(3,3)) || K.empty());
    CV_Assert((!D.empty() && D.total() == 4) || D.empty());
    CV_Assert((!rvecs.empty() && rvecs.channels() == 3) || rvecs.empty());
    CV_Assert((!tvecs.empty() && tvecs.channels() == 3) || tvecs.empty());
    CV_Assert(((flags & CALIB_USE_INTRINSIC_GUESS) && !K.empty() && !D.empty()) ||
              !(flags & CALIB_USE_INTRINSIC_GUESS));

    const int recompute_extrinsic = flags & CALIB_REFRESH_POSES;
    const int check_cond = flags & CALIB_TEST_CONDITION;
    const double thresh_cond = kThreshCond;

    FisheyeIntrinsics finalParam;
    finalParam.isEstimate = maskFromFlags(flags);
    if (flags & CALIB_USE_INTRINSIC_GUESS) {
        cv::Matx33d _K;
        K.getMat().convertTo(_K, CV_64FC1);
        cv::Vec4d _D;
        D.getMat().reshape(1, 4).convertTo(_D, CV_64FC1);
        // Skew is stored relative to fx, so K(0, 1) is divided by fx here and multiplied by it
        // again when K is written.
        finalParam.Init(cv::Vec2d(_K(0, 0), _K(1, 1)), cv::Vec2d(_K(0, 2), _K(1, 2)), _D, _K(0, 1) / _K(0, 0));
    } else {
        // This focal length spreads 180 degrees over the longer side. A 1280x720 picture gives f
        // of about 407.4 and the centre (639.5, 359.5), the middle of the pixel grid when pixel
        // centres have whole coordinates.
        double f = std::max(imageSize.width, imageSize.height) / CV_PI;
        finalParam.Init(cv::Vec2d(f, f), cv::Vec2d(imageSize.width / 2.0 - 0.5, imageSize.height / 2.0 - 0.5),
                        cv::Vec4d(0, 0, 0, 0), 0);
    }

    int n = (int)objectPoints.total();
    cv::Mat omc(1, n, CV_64FC3, cv::Scalar::all(0)), Tc(1, n, CV_64FC3, cv::Scalar::all(0));
    zarnEstimateExtrinsics(objectPoints, imagePoints, finalParam, check_cond, thresh_cond, omc, Tc);

    double change = 1;
    // Types 2 and 3 are the ones that include the epsilon test; with type 1 the loop runs up to
    // maxCount whatever the change is. As change starts at 1, an epsilon of 1 or more ends the
    // loop before its first step.
    const bool stopOnChange = criteria.type == 2 || criteria.type == 3;
    for (int iter = 0; iter < criteria.maxCount; ++iter) {
        if (stopOnChange && change <= criteria.epsilon)
            break;
        // The step factor grows towards 1 with each pass: 0.4, 0.64, 0.784. Early steps, taken
        // with poses from rough intrinsics, are shortened the most.
        double alpha_smooth2 = 1 - std::pow(1 - kSmoothing, iter + 1.0);
        cv::Mat JJ2_inv, ex3;
        zarnBuildNormalEquations(objectPoints, imagePoints, finalParam, omc, Tc, check_cond, thresh_cond, JJ2_inv,
                                 ex3);
        cv::Mat G = alpha_smooth2 * JJ2_inv * ex3;
        FisheyeIntrinsics currentParam = finalParam.ApplyStep(G);
        cv::Vec4d cur(currentParam.fx, currentParam.fy, currentParam.cx, currentParam.cy);
        cv::Vec4d prev(finalParam.fx, finalParam.fy, finalParam.cx, finalParam.cy);
        // Relative change of fx, fy, cx and cy only; movement of skew or distortion does not delay
        // the stop.
        change = cv::norm(cur - prev) / cv::norm(cur);
        finalParam = currentParam;
        // A NaN intrinsic stays NaN through every later step, pose and
        // projection: the outcome is already fixed, so skip the rest.
        if (hasNaN(finalParam))
            break;
        if (recompute_extrinsic)
            zarnEstimateExtrinsics(objectPoints, imagePoints, finalParam, check_cond, thresh_cond, omc, Tc);
    }

    // The condition test in here can raise, so this must run before the first output is written.
    double rms = zarnReprojectionRms(objectPoints, imagePoints, finalParam, omc, Tc, check_cond, thresh_cond);

    cv::Matx33d _K(finalParam.fx, finalParam.fx * finalParam.alpha, finalParam.cx, 0, finalParam.fy, finalParam.cy, 0,
                   0, 1);
    if (K.needed())
        cv::Mat(_K).convertTo(K, K.empty() ? CV_64FC1 : K.type());
    if (D.needed()) {
        cv::Mat d(cv::Vec4d(finalParam.k1, finalParam.k2, finalParam.k3, finalParam.k4));
        // Keep the caller's layout (row or column) of a supplied vector.
        if (!D.empty() && D.size() == cv::Size(4, 1))
            d = d.reshape(1, 1);
        d.convertTo(D, D.empty() ? CV_64FC1 : D.type());
    }
    writePoses(rvecs, omc);
    writePoses(tvecs, Tc);
    return rms;
}
