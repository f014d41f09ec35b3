// The exported calibration toolkit: the building blocks of the fisheye solver
// as methods of CCalibrateFisheye, with its own intrinsic parameter record, a
// chessboard corner finder that writes what it found into the current folder,
// and a pose refinement from given poses. Nothing in the library calibrates
// through it.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "surround/zarn_log.h"

class ZARN_EXPORT IntrinsicParams {
public:
    cv::Vec2d f;
    cv::Vec2d c;
    cv::Vec4d k;
    double alpha;
    // fx, fy, cx, cy, alpha, k1, k2, k3, k4: 1 estimated, 0 held.
    std::vector<int> isEstimate;

    IntrinsicParams();
    IntrinsicParams(cv::Vec2d f, cv::Vec2d c, cv::Vec4d k, double alpha = 0);
    // The values plus the step entries of the estimated parameters, in mask order.
    IntrinsicParams operator+(const cv::Mat &a);
    // Consecutive entries to the estimated parameters, 0 to the held ones.
    IntrinsicParams &operator=(const cv::Mat &a);
    void Init(const cv::Vec2d &f, const cv::Vec2d &c, const cv::Vec4d &k = cv::Vec4d(0, 0, 0, 0),
              const double &alpha = 0);
};

class ZARN_EXPORT CCalibrateFisheye {
public:
    CCalibrateFisheye();
    ~CCalibrateFisheye();

    cv::Mat ComputeHomography(cv::Mat m, cv::Mat M);
    // Finds the board, refines the corners and writes "<index>_corner.jpg" and
    // "<index>_corner.txt" into the current folder; false when not found.
    bool getChessboardCorners(cv::Mat image, int index, cv::Size patternSize, std::vector<cv::Point2f> &corners);
    void projectPoints_fishEye(cv::InputArray objectPoints, cv::OutputArray imagePoints, cv::InputArray rvec,
                               cv::InputArray tvec, cv::InputArray K, cv::InputArray D, double alpha,
                               cv::OutputArray jacobian);
    void projectPoints(cv::InputArray objectPoints, cv::OutputArray imagePoints, cv::InputArray rvec,
                       cv::InputArray tvec, const IntrinsicParams &param, cv::OutputArray jacobian);
    void ComputeExtrinsicRefine(const cv::Mat &imagePoints, const cv::Mat &objectPoints, cv::Mat &rvec, cv::Mat &tvec,
                                cv::Mat &J, const int MaxIter, const IntrinsicParams &param,
                                const double thresh_cond);
    // Refines each view's pose from the given omc / Tc and writes it back.
    bool OnOptimizeExtrinsics(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                              const IntrinsicParams &param, const int check_cond, const double thresh_cond,
                              cv::InputOutputArray omc, cv::InputOutputArray Tc);
    void undistortPoints(cv::InputArray distorted, cv::OutputArray undistorted, cv::InputArray K, cv::InputArray D,
                         cv::InputArray R, cv::InputArray P);
    cv::Mat NormalizePixels(const cv::Mat &imagePoints, const IntrinsicParams &param);
    void InitExtrinsics(const cv::Mat &imagePoints, const cv::Mat &objectPoints, const IntrinsicParams &param,
                        cv::Mat &omckk, cv::Mat &Tckk);
    bool OnCalibrateExtrinsics(cv::InputArrayOfArrays objectPoints, cv::InputArrayOfArrays imagePoints,
                               const IntrinsicParams &param, const int check_cond, const double thresh_cond,
                               cv::InputOutputArray omc, cv::InputOutputArray Tc);
};
