/*
 * Estimates the pose of a calibration target in each view under the fisheye camera model.
 * zarnEstimateExtrinsics drives the work: for each view it converts the points to double, gets a
 * closed-form pose from a homography and then refines that pose on the reprojection error. The
 * closed form works on undistorted, normalised points, while the refinement compares pixels. The
 * camera parameters stay fixed throughout; ApplyStep is the separate way to change them, returning
 * an updated copy.
 */
#include "calib/fisheye_pose.h"

#include <cmath>
#include <opencv2/calib3d.hpp>

// The skew is relative to fx: the projection uses fx * alpha as the matrix entry. The isEstimate
// flags are left as they are.
void FisheyeIntrinsics::Init(const cv::Vec2d &f, const cv::Vec2d &c, const cv::Vec4d &k, double skew)
{
    fx = f[0];
    fy = f[1];
    cx = c[0];
    cy = c[1];
    k1 = k[0];
    k2 = k[1];
    k3 = k[2];
    k4 = k[3];
    alpha = skew;
}

// The step is packed: `a` holds values only for the flagged parameters, in the order of `cur`. If
// only fx, fy and k1 are flagged, it has three values and the third goes to k1. Unflagged
// parameters keep their value.
FisheyeIntrinsics FisheyeIntrinsics::ApplyStep(const cv::Mat &a) const
{
    CV_Assert(a.type() == CV_64FC1);
    const double *ptr = a.ptr<double>();
    int j = 0;
    FisheyeIntrinsics out;
    // This order has to match both isEstimate and the unpacking below; note that alpha comes
    // before the distortion terms.
    const double cur[9] = {fx, fy, cx, cy, alpha, k1, k2, k3, k4};
    double next[9];
    for (int i = 0; i < 9; i++)
        next[i] = cur[i] + (isEstimate[i] ? ptr[j++] : 0.0);
    out.fx = next[0];
    out.fy = next[1];
    out.cx = next[2];
    out.cy = next[3];
    out.alpha = next[4];
    out.k1 = next[5];
    out.k2 = next[6];
    out.k3 = next[7];
    out.k4 = next[8];
    // Keeps fy from exceeding fx: 500 and 510 become 500 and 500.
    if (out.fx < out.fy)
        out.fy = out.fx;
    // Carried over so that a following step is unpacked in the same way.
    out.isEstimate = isEstimate;
    return out;
}

void zarnProjectWithIntrinsics(cv::InputArray objectPoints, cv::OutputArray imagePoints, cv::InputArray _rvec,
                               cv::InputArray _tvec, const FisheyeIntrinsics &param, cv::OutputArray jacobian)
{
    CV_Assert(!objectPoints.empty() && objectPoints.type() == CV_64FC3);
    cv::Matx33d K(param.fx, param.fx * param.alpha, param.cx, 0, param.fy, param.cy, 0, 0, 1);
    cv::Vec4d k(param.k1, param.k2, param.k3, param.k4);
    // OpenCV takes the focal lengths and the centre from K and the skew from the separate
    // argument, so alpha must be passed here too.
    cv::fisheye::projectPoints(objectPoints, imagePoints, _rvec, _tvec, K, k, param.alpha, jacobian);
}

// Turns pixels into undistorted coordinates on the plane at depth 1, undoing the intrinsics first
// and the lens distortion second. The result is one column of points, whatever the input's layout.
cv::Mat zarnNormalizePixels(const cv::Mat &imagePoints, const FisheyeIntrinsics &param)
{
    CV_Assert(!imagePoints.empty() && imagePoints.type() == CV_64FC2);
    // The loop walks one raw pointer over all points, which needs memory without gaps between
    // rows.
    cv::Mat pixels = imagePoints.isContinuous() ? imagePoints : imagePoints.clone();
    cv::Mat distorted((int)pixels.total(), 1, CV_64FC2);
    const cv::Vec2d *src = pixels.ptr<cv::Vec2d>();
    cv::Vec2d *dst = distorted.ptr<cv::Vec2d>();
    for (size_t i = 0; i < pixels.total(); i++) {
        double x = (src[i][0] - param.cx) * (1.0 / param.fx);
        double y = (src[i][1] - param.cy) * (1.0 / param.fy);
        // A pixel column is fx * (x + alpha * y) + cx, so y is needed before x can be freed of
        // skew. With fx 500, cx 640 and no skew, column 890 gives 0.5.
        dst[i] = cv::Vec2d(x - param.alpha * y, y);
    }
    cv::Mat undistorted;
    // The identity matrix stands in for the camera, since focal length and centre are already
    // removed; only the distortion is left to undo.
    cv::fisheye::undistortPoints(distorted, undistorted, cv::Matx33d::eye(),
                                 cv::Vec4d(param.k1, param.k2, param.k3, param.k4));
    return undistorted;
}

// Finds H with m ~ H * M, points in columns as 2 x N or 3 x N doubles. A linear solution comes
// first; with more than four points, ten Gauss-Newton steps then reduce the error in m. At least
// four points are needed.
cv::Mat zarnComputeHomography(cv::Mat m, cv::Mat M)
{
    constexpr int kRefineIterations = 10;
    CV_Assert(m.cols == M.cols);
    int Np = m.cols;
    // Own copies: the normalisation below must not write into the caller's points.
    if (m.rows < 3)
        cv::vconcat(m, cv::Mat::ones(1, Np, CV_64FC1), m);
    else
        m = m.clone();
    if (M.rows < 3)
        cv::vconcat(M, cv::Mat::ones(1, Np, CV_64FC1), M);
    else
        M = M.clone();
    // Scales the third coordinate to 1, which the formulas below take for granted.
    cv::divide(m, cv::Mat::ones(3, 1, CV_64FC1) * m.row(2), m);
    cv::divide(M, cv::Mat::ones(3, 1, CV_64FC1) * M.row(2), M);

    cv::Mat ax = m.row(0).clone(), ay = m.row(1).clone();
    double mxx = cv::mean(ax)[0], myy = cv::mean(ay)[0];
    ax -= mxx;
    ay -= myy;
    // Centring and scaling to a mean distance of 1 keeps the linear system well conditioned: 2, 4,
    // 6, 8 has mean 5 and scale 2 and becomes -1.5, -0.5, 0.5, 1.5. The coordinates along an axis
    // must not all be equal, or the scale is 0.
    double scxx = cv::mean(cv::abs(ax))[0], scyy = cv::mean(cv::abs(ay))[0];

    cv::Mat Hnorm = (cv::Mat_<double>(3, 3) << 1 / scxx, 0.0, -mxx / scxx, 0.0, 1 / scyy, -myy / scyy, 0.0, 0.0, 1.0);
    cv::Mat inv_Hnorm = (cv::Mat_<double>(3, 3) << scxx, 0, mxx, 0, scyy, myy, 0, 0, 1);
    cv::Mat mn = Hnorm * m;

    // Two equations per point in the nine entries of H; the solution is the vector that L maps
    // closest to zero.
    cv::Mat L = cv::Mat::zeros(2 * Np, 9, CV_64FC1);
    for (int i = 0; i < Np; ++i) {
        for (int j = 0; j < 3; j++) {
            L.at<double>(2 * i, j) = M.at<double>(j, i);
            L.at<double>(2 * i + 1, j + 3) = M.at<double>(j, i);
            L.at<double>(2 * i, j + 6) = -mn.at<double>(0, i) * M.at<double>(j, i);
            L.at<double>(2 * i + 1, j + 6) = -mn.at<double>(1, i) * M.at<double>(j, i);
        }
    }
    // The 9 x 9 product has the same right singular vectors as L, so the decomposition stays small
    // for any number of points.
    if (Np > 4)
        L = L.t() * L;
    // Four points give only eight rows, and the ninth right vector, the one needed, comes only
    // with the full matrices.
    cv::SVD svd(L, cv::SVD::FULL_UV);
    cv::Mat hh = svd.vt.row(8) / svd.vt.row(8).at<double>(8);
    cv::Mat Hrem = hh.reshape(1, 3);
    // Undoes the normalisation. The last row of inv_Hnorm is 0, 0, 1, so H keeps its bottom right
    // entry of 1, and the refinement can work on the other eight.
    cv::Mat H = inv_Hnorm * Hrem;

    if (Np > 4) {
        cv::Mat hhv = H.reshape(1, 9)(cv::Rect(0, 0, 1, 8)).clone();
        for (int iter = 0; iter < kRefineIterations; iter++) {
            cv::Mat mrep = H * M;
            cv::Mat J = cv::Mat::zeros(2 * Np, 8, CV_64FC1);
            cv::Mat MMM;
            cv::divide(M, cv::Mat::ones(3, 1, CV_64FC1) * mrep(cv::Rect(0, 2, mrep.cols, 1)), MMM);
            cv::divide(mrep, cv::Mat::ones(3, 1, CV_64FC1) * mrep(cv::Rect(0, 2, mrep.cols, 1)), mrep);
            cv::Mat m_err = m(cv::Rect(0, 0, m.cols, 2)) - mrep(cv::Rect(0, 0, mrep.cols, 2));
            // Reorders the errors to x0, y0, x1, y1 and so on, to match the row pairs of J.
            m_err = cv::Mat(m_err.t()).reshape(1, m_err.cols * m_err.rows);
            cv::Mat MMM2, MMM3;
            cv::multiply(cv::Mat::ones(3, 1, CV_64FC1) * mrep(cv::Rect(0, 0, mrep.cols, 1)), MMM, MMM2);
            cv::multiply(cv::Mat::ones(3, 1, CV_64FC1) * mrep(cv::Rect(0, 1, mrep.cols, 1)), MMM, MMM3);
            for (int i = 0; i < Np; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // J is the derivative of measured minus projected, hence the minus sign here
                    // and the subtraction of dh below.
                    J.at<double>(2 * i, j) = -MMM.at<double>(j, i);
                    J.at<double>(2 * i + 1, j + 3) = -MMM.at<double>(j, i);
                }
                for (int j = 0; j < 2; ++j) {
                    J.at<double>(2 * i, j + 6) = MMM2.at<double>(j, i);
                    J.at<double>(2 * i + 1, j + 6) = MMM3.at<double>(j, i);
                }
            }
            cv::Mat dh = (J.t() * J).inv() * (J.t()) * m_err;
            hhv = hhv - dh;
            cv::Mat full;
            cv::vconcat(hhv, cv::Mat::ones(1, 1, CV_64FC1), full);
            H = full.reshape(1, 3);
        }
    }
    return H;
}

// Closed-form start pose. The target is turned and shifted into the plane z = 0, a homography
// gives the pose of that moved target, and the move is then folded back in. The target has to be
// flat, because the third coordinate is dropped.
void zarnInitExtrinsics(const cv::Mat &_imagePoints, const cv::Mat &_objectPoints, const FisheyeIntrinsics &param,
                        cv::Mat &omckk, cv::Mat &Tckk)
{
    CV_Assert(!_objectPoints.empty() && _objectPoints.type() == CV_64FC3);
    CV_Assert(!_imagePoints.empty() && _imagePoints.type() == CV_64FC2);
    // Unequal counts would make the homography read past the shorter list.
    CV_Assert(_objectPoints.total() == _imagePoints.total());

    // 2 x N and 3 x N, whichever way the views are laid out.
    cv::Mat imagePointsNormalized = zarnNormalizePixels(_imagePoints, param).reshape(1, (int)_imagePoints.total()).t();
    cv::Mat objectPoints = _objectPoints.reshape(1, (int)_objectPoints.total()).t();
    cv::Mat objectPointsMean, covObjectPoints;
    cv::Mat Rckk;
    int Np = imagePointsNormalized.cols;
    cv::calcCovarMatrix(objectPoints, covObjectPoints, objectPointsMean, cv::COVAR_NORMAL | cv::COVAR_COLS);
    cv::SVD svd(covObjectPoints);
    // The rows are the main axes of the point cloud; for a flat target the third is its normal.
    cv::Mat R(svd.vt);
    // Tests the first two entries of the third column. When they vanish, the target already lies
    // parallel to the xy plane, and the identity keeps its own axes.
    if (cv::norm(R(cv::Rect(2, 0, 1, 2))) < 1e-6)
        R = cv::Mat::eye(3, 3, CV_64FC1);
    // A negative determinant means a mirror image; negating a 3 x 3 matrix flips that sign and
    // leaves a true rotation.
    if (cv::determinant(R) < 0)
        R = -R;
    // Puts the centre of the points at the origin.
    cv::Mat T = -R * objectPointsMean;
    cv::Mat X_new = R * objectPoints + T * cv::Mat::ones(1, Np, CV_64FC1);
    cv::Mat H = zarnComputeHomography(imagePointsNormalized, X_new(cv::Rect(0, 0, X_new.cols, 2)));
    // The first two columns should be unit rotation axes, so their mean length is the unknown
    // scale: 1.9 and 2.1 give 2.
    double sc = .5 * (cv::norm(H.col(0)) + cv::norm(H.col(1)));
    H = H / sc;
    cv::Mat u1 = H.col(0).clone();
    // A degenerate view gives non-finite values here; they pass into the pose.
    u1 = u1 / cv::norm(u1);
    // Takes out the part along u1, since noise keeps the two columns from being exactly at right
    // angles.
    cv::Mat u2 = H.col(1).clone() - u1.dot(H.col(1).clone()) * u1;
    u2 = u2 / cv::norm(u2);
    cv::Mat u3 = u1.cross(u2);
    cv::Mat RRR;
    cv::hconcat(u1, u2, RRR);
    cv::hconcat(RRR, u3, RRR);
    // Converting to a vector and back yields an exact rotation matrix.
    cv::Rodrigues(RRR, omckk);
    cv::Rodrigues(omckk, Rckk);
    Tckk = H.col(2).clone();
    // The camera sees Rckk * (R * X + T) + Tckk. The translation therefore gains Rckk * T, which
    // must be computed before Rckk is multiplied by R.
    Tckk = Tckk + Rckk * T;
    Rckk = Rckk * R;
    cv::Rodrigues(Rckk, omckk);
}

// Gauss-Newton on the six pose values, updating rvec and tvec in place; both must hold doubles. It
// ends after MaxIter steps, when the relative change is at most 1e-10, or when the system is too
// badly conditioned. J is the Jacobian at the start of the last pass, not after its step.
void zarnRefineExtrinsics(const cv::Mat &imagePoints, const cv::Mat &objectPoints, cv::Mat &rvec, cv::Mat &tvec,
                          cv::Mat &J, int MaxIter, const FisheyeIntrinsics &param, double thresh_cond)
{
    CV_Assert(!objectPoints.empty() && objectPoints.type() == CV_64FC3);
    CV_Assert(!imagePoints.empty() && imagePoints.type() == CV_64FC2);
    cv::Vec6d extrinsics(rvec.at<double>(0), rvec.at<double>(1), rvec.at<double>(2), tvec.at<double>(0),
                         tvec.at<double>(1), tvec.at<double>(2));
    // Any value above the limit would do, so that the first pass runs.
    double change = 1;
    int iter = 0;
    while (change > 1e-10 && iter < MaxIter) {
        std::vector<cv::Point2d> x;
        cv::Mat jacobians;
        zarnProjectWithIntrinsics(objectPoints, x, rvec, tvec, param, jacobians);
        // Residuals u0, v0, u1, v1, ... in the Jacobian's row order.
        cv::Mat diff = imagePoints.reshape(2, 1) - cv::Mat(x).reshape(2, 1);
        cv::Mat ex = diff.reshape(1, (int)diff.total() * 2);
        // OpenCV orders the columns as focal length (2), centre (2), distortion (4), rotation (3),
        // translation (3) and skew. Columns 8 to 13 are thus the pose.
        J = jacobians.colRange(8, 14).clone();
        cv::SVD svd(J, cv::SVD::NO_UV);
        // Fewer than three points leave fewer than six singular values: the
        // missing ones are zero, so the pose cannot be refined.
        double condJJ = svd.w.total() < 6 ? HUGE_VAL : svd.w.at<double>(0) / svd.w.at<double>(5);
        if (condJJ > thresh_cond) {
            // Ends the loop and keeps the pose reached so far.
            change = 0;
        } else {
            cv::Vec6d param_innov;
            // Least-squares step through the normal equations, as there are normally more rows
            // than the six unknowns.
            cv::solve(J, ex, param_innov, cv::DECOMP_SVD + cv::DECOMP_NORMAL);
            cv::Vec6d param_up = extrinsics + param_innov;
            change = cv::norm(param_innov) / cv::norm(param_up);
            extrinsics = param_up;
            iter = iter + 1;
            // These constructors copy the three values, so the pose does not point into the
            // temporary vectors.
            rvec = cv::Mat(cv::Vec3d(extrinsics.val));
            tvec = cv::Mat(cv::Vec3d(extrinsics.val + 3));
        }
    }
}

// Brings one view into the form the pose functions check for: doubles, in a single row of points.
void zarnViewPoints(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints, int idx,
                    cv::Mat &object, cv::Mat &image)
{
    objectPoints.getMat(idx).convertTo(object, CV_64FC3);
    imagePoints.getMat(idx).convertTo(image, CV_64FC2);
    // Views may come as columns or rows of points.
    object = object.reshape(3, 1);
    image = image.reshape(2, 1);
}

// Handles the views one by one, independently of each other, and writes each pose to the column of
// its view. Arrays that come in empty are created here with one entry per object view.
void zarnEstimateExtrinsics(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                            const FisheyeIntrinsics &param, int check_cond, double thresh_cond,
                            cv::InputOutputArray omc, cv::InputOutputArray Tc)
{
    CV_Assert(!objectPoints.empty() && (objectPoints.type() == CV_32FC3 || objectPoints.type() == CV_64FC3));
    CV_Assert(!imagePoints.empty() && (imagePoints.type() == CV_32FC2 || imagePoints.type() == CV_64FC2));
    CV_Assert(omc.type() == CV_64FC3 || Tc.type() == CV_64FC3);

    if (omc.empty())
        omc.create(1, (int)objectPoints.total(), CV_64FC3);
    if (Tc.empty())
        Tc.create(1, (int)objectPoints.total(), CV_64FC3);

    const int maxIter = kPoseRefineIterations;
    for (int image_idx = 0; image_idx < (int)imagePoints.total(); ++image_idx) {
        cv::Mat omckk, Tckk, JJ_kk;
        cv::Mat image, object;
        zarnViewPoints(objectPoints, imagePoints, image_idx, object, image);

        zarnInitExtrinsics(image, object, param, omckk, Tckk);
        zarnRefineExtrinsics(image, object, omckk, Tckk, JJ_kk, maxIter, param, thresh_cond);
        if (check_cond) {
            cv::SVD svd(JJ_kk, cv::SVD::NO_UV);
            // Ratio of the largest to the smallest singular value. With check_cond set, a badly
            // conditioned view stops the whole call with an exception instead of giving a doubtful
            // pose.
            CV_Assert(svd.w.at<double>(0) / svd.w.at<double>((int)svd.w.total() - 1) < thresh_cond);
        }
        // These are headers over the caller's arrays, so the copies below write straight into the
        // output.
        cv::Mat om = omc.getMat().reshape(3, 1), tc = Tc.getMat().reshape(3, 1);
        // Reshaping packs the three values into one three-channel element, the size of a single
        // column of the output.
        cv::Mat(omckk.reshape(3, 1)).copyTo(om.col(image_idx));
        cv::Mat(Tckk.reshape(3, 1)).copyTo(tc.col(image_idx));
    }
}
