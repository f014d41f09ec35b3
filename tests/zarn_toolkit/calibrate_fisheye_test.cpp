// CCalibrateFisheye and IntrinsicParams: exported by the library, and each
// method equal to the solver operation it offers on the same data.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "calib/CalibrateFisheye.h"
#include "calib/fisheye_pose.h"
#include "test_root.h"

namespace {

// Largest absolute difference between single components. Flattening both to one row lets a row be
// compared with a column. A different element count or type gives 1e30, which fails exact and
// tolerant checks alike, where cv::norm would throw.
double maxDiff(const cv::Mat &a, const cv::Mat &b)
{
    return a.total() == b.total() && a.type() == b.type() ? cv::norm(a.reshape(1, 1), b.reshape(1, 1), cv::NORM_INF)
                                                          : 1e30;
}

// Offers one camera in two forms, ip for the class and fi for the solver, and two noise-free views
// of a flat 7 x 5 grid with the poses that made them, so a solve can be held to rs and ts almost
// exactly.
class Toolkit : public ::testing::Test {
protected:
    void SetUp() override
    {
        ip.Init(cv::Vec2d(330, 328), cv::Vec2d(640, 360), cv::Vec4d(0.05, -0.01, 0.003, -0.001), 0.0);
        ip.isEstimate = std::vector<int>(9, 1);
        // Entry 4 is alpha, after two flags each for f and c and before four for k. Holding it
        // leaves eight free parameters, hence the eight rows of a step below.
        ip.isEstimate[4] = 0;
        fi = FisheyeIntrinsics(ip.f, ip.c, ip.k, ip.alpha);
        fi.isEstimate = ip.isEstimate;
        for (int v = 0; v < 2; v++) {
            std::vector<cv::Point3d> obj;
            for (int y = 0; y < 5; y++)
                for (int x = 0; x < 7; x++)
                    obj.emplace_back(x * 30.0 - 90, y * 30.0 - 60, 0);
            cv::Vec3d r(0.2 + 0.1 * v, -0.15, 0.05), t(10 * v, -5, 400 + 50 * v);
            std::vector<cv::Point2d> img;
            cv::fisheye::projectPoints(obj, img, r, t, cv::Matx33d(330, 0, 640, 0, 328, 360, 0, 0, 1), ip.k);
            // cv::Mat(obj) only points into the vector, which dies with this pass, so the clone
            // keeps the data. The reshape makes a 1 x 35 row.
            objects.push_back(cv::Mat(obj).reshape(3, 1).clone());
            images.push_back(cv::Mat(img).reshape(2, 1).clone());
            rs.push_back(r);
            ts.push_back(t);
        }
    }
    IntrinsicParams ip;
    FisheyeIntrinsics fi;
    std::vector<cv::Mat> objects, images;
    std::vector<cv::Vec3d> rs, ts;
    CCalibrateFisheye cf;
};

TEST(ToolkitExports, ClassAndRecordAreExported)
{
    const std::string cmd = std::string("nm -DC '") + ZARN_LIBRARY + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string all;
    char line[4096];
    while (fgets(line, sizeof line, p))
        all += line;
    pclose(p);
    // One projectPoints carries its bracket because the bare name would also be found in
    // projectPoints_fishEye. The space before IntrinsicParams makes the symbol start there, so a
    // longer name ending in it does not count.
    for (const char *m : {"CCalibrateFisheye::ComputeHomography", "CCalibrateFisheye::getChessboardCorners",
                          "CCalibrateFisheye::projectPoints_fishEye", "CCalibrateFisheye::projectPoints(",
                          "CCalibrateFisheye::ComputeExtrinsicRefine", "CCalibrateFisheye::OnOptimizeExtrinsics",
                          "CCalibrateFisheye::undistortPoints", "CCalibrateFisheye::NormalizePixels",
                          "CCalibrateFisheye::InitExtrinsics", "CCalibrateFisheye::OnCalibrateExtrinsics",
                          "CCalibrateFisheye::CCalibrateFisheye()", " IntrinsicParams::operator+",
                          " IntrinsicParams::operator=", " IntrinsicParams::Init", " IntrinsicParams::IntrinsicParams("})
        EXPECT_NE(all.find(m), std::string::npos) << m;
}

TEST_F(Toolkit, MethodsEqualTheSolverOperations)
{
    cv::Mat a = cf.NormalizePixels(images[0], ip), b = zarnNormalizePixels(images[0], fi);
    EXPECT_EQ(maxDiff(a, b), 0);
    // One point per column: 1 x 35 of two channels becomes 35 x 2, then 2 x 35. Of the object's
    // three rows z is left out, being 0 on the whole grid.
    cv::Mat m = a.reshape(1, (int)a.total()).t(), M = objects[0].reshape(1, (int)objects[0].total()).t();
    EXPECT_EQ(maxDiff(cf.ComputeHomography(m.clone(), M.rowRange(0, 2).clone()),
                      zarnComputeHomography(m.clone(), M.rowRange(0, 2).clone())),
              0);

    cv::Mat om1, t1, om2, t2;
    cf.InitExtrinsics(images[0], objects[0], ip, om1, t1);
    zarnInitExtrinsics(images[0], objects[0], fi, om2, t2);
    EXPECT_EQ(maxDiff(om1, om2), 0);
    EXPECT_EQ(maxDiff(t1, t2), 0);

    // The refinement starts from the pose passed in and overwrites it, so the solver needs its own
    // copy of the start. Plain cv::Mat assignment shares data, and the second run would begin at
    // the first one's result.
    cv::Mat J1, J2, om3 = om1.clone(), t3 = t1.clone();
    cf.ComputeExtrinsicRefine(images[0], objects[0], om1, t1, J1, 20, ip, 1e6);
    zarnRefineExtrinsics(images[0], objects[0], om3, t3, J2, 20, fi, 1e6);
    EXPECT_EQ(maxDiff(om1, om3), 0);
    EXPECT_EQ(maxDiff(J1, J2), 0);
    EXPECT_LT(cv::norm(cv::Vec3d(om1.reshape(1, 3)) - rs[0]), 1e-6);

    cv::Mat omc1(1, 2, CV_64FC3), tc1(1, 2, CV_64FC3), omc2(1, 2, CV_64FC3), tc2(1, 2, CV_64FC3);
    EXPECT_TRUE(cf.OnCalibrateExtrinsics(objects, images, ip, 1, 1e6, omc1, tc1));
    zarnEstimateExtrinsics(objects, images, fi, 1, 1e6, omc2, tc2);
    EXPECT_EQ(maxDiff(omc1, omc2), 0);
    EXPECT_EQ(maxDiff(tc1, tc2), 0);

    cv::Mat p1, p2, jac1, jac2;
    // Small tolerances replace exact equality here, so the two projections and their derivatives
    // may differ in rounding but not in substance.
    cf.projectPoints(objects[1], p1, rs[1], ts[1], ip, jac1);
    zarnProjectWithIntrinsics(objects[1], p2, rs[1], ts[1], fi, jac2);
    EXPECT_LT(maxDiff(p1, p2), 1e-9);
    EXPECT_LT(maxDiff(jac1, jac2), 1e-6);

    cv::Mat u1, u2;
    const cv::Matx33d K(330, 0, 640, 0, 328, 360, 0, 0, 1);
    cf.undistortPoints(images[0], u1, K, ip.k, cv::noArray(), cv::noArray());
    cv::fisheye::undistortPoints(images[0], u2, K, ip.k);
    EXPECT_EQ(maxDiff(u1, u2), 0);
}

TEST_F(Toolkit, StepAddsWithoutLimitingFy)
{
    // The rows are two for f, two for c and four for k; alpha has none because it is held. So f[1]
    // is 328 + 50 = 378, c[1] is 360 + 3 = 363, and the last row lands in k[3].
    cv::Mat delta = (cv::Mat_<double>(8, 1) << 1, 50, 2, 3, 0.1, 0.2, 0.3, 0.4);
    IntrinsicParams next = ip + delta;
    EXPECT_DOUBLE_EQ(next.f[0], 331);
    EXPECT_DOUBLE_EQ(next.f[1], 378); // above fx: the solver's own step would stop at fx
    EXPECT_DOUBLE_EQ(next.c[1], 363);
    EXPECT_DOUBLE_EQ(next.alpha, 0);
    EXPECT_DOUBLE_EQ(next.k[3], -0.001 + 0.4);
    EXPECT_EQ(next.isEstimate, ip.isEstimate);
    EXPECT_LE(fi.ApplyStep(delta).fy, fi.ApplyStep(delta).fx);

    IntrinsicParams assigned = ip;
    // Assignment replaces values where the sum adds to them: f[1] becomes 50, not 378. With alpha
    // held, the fifth row still lands in k[0].
    assigned = delta;
    EXPECT_DOUBLE_EQ(assigned.f[1], 50);
    EXPECT_DOUBLE_EQ(assigned.alpha, 0); // held: 0
    EXPECT_DOUBLE_EQ(assigned.k[0], 0.1);
    EXPECT_THROW(ip + cv::Mat(8, 1, CV_32F, cv::Scalar(0)), cv::Exception);
}

TEST_F(Toolkit, OptimiseStartsFromTheGivenPoses)
{
    cv::Mat omc(1, 2, CV_64FC3), tc(1, 2, CV_64FC3);
    for (int v = 0; v < 2; v++) {
        // The poses go in as the starting guess and come out refined. The offsets are far larger
        // than the limits checked below, so a call that left the poses alone would fail.
        omc.at<cv::Vec3d>(0, v) = rs[v] + cv::Vec3d(0.02, -0.01, 0.01);
        tc.at<cv::Vec3d>(0, v) = ts[v] + cv::Vec3d(3, -2, 5);
    }
    EXPECT_TRUE(cf.OnOptimizeExtrinsics(objects, images, ip, 1, 1e6, omc, tc));
    for (int v = 0; v < 2; v++) {
        EXPECT_LT(cv::norm(omc.at<cv::Vec3d>(0, v) - rs[v]), 1e-6) << v;
        EXPECT_LT(cv::norm(tc.at<cv::Vec3d>(0, v) - ts[v]), 1e-4) << v;
    }
    // Type checks: object points 3-channel float or double, image points 2-channel, poses 3-channel double.
    std::vector<cv::Mat> intObjects{cv::Mat(1, 35, CV_32SC3, cv::Scalar::all(0))};
    std::vector<cv::Mat> oneImage{images[0]};
    cv::Mat om1(1, 1, CV_64FC3, cv::Scalar::all(0)), t1(1, 1, CV_64FC3, cv::Scalar(0, 0, 400));
    // EXPECT_THROW would not let the exception be inspected. Code -215 is OpenCV's failed
    // assertion, and the function and file names show that the class itself makes the check, not a
    // routine it calls.
    try {
        cf.OnOptimizeExtrinsics(intObjects, oneImage, ip, 0, 1e6, om1, t1);
        ADD_FAILURE() << "integer object points taken";
    } catch (const cv::Exception &e) {
        EXPECT_EQ(e.code, -215);
        EXPECT_NE(e.func.find("OnOptimizeExtrinsics"), std::string::npos) << e.func;
        EXPECT_NE(e.file.find("CalibrateFisheye"), std::string::npos) << e.file;
    }
    std::vector<cv::Mat> threeImage{cv::Mat(1, 35, CV_64FC3, cv::Scalar::all(0))};
    std::vector<cv::Mat> oneObject{objects[0]};
    EXPECT_THROW(cf.OnOptimizeExtrinsics(oneObject, threeImage, ip, 0, 1e6, om1, t1), cv::Exception);
    cv::Mat floatPose(1, 1, CV_32FC3, cv::Scalar::all(0));
    EXPECT_THROW(cf.OnOptimizeExtrinsics(oneObject, oneImage, ip, 0, 1e6, floatPose, floatPose), cv::Exception);
}

TEST(ToolkitCorners, FoundCornersAreWrittenIntoTheCurrentFolder)
{
    // The corner files go to relative paths, so the test moves into a folder of its own. The old
    // one is remembered because the current folder belongs to the whole process.
    TestRoot root;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(root.path().c_str()), 0);
    // A 7 x 5 inner-corner board of 40-pixel squares on a white margin.
    cv::Mat board(360, 480, CV_8UC1, cv::Scalar(255));
    for (int r = 0; r < 6; r++)
        for (int c = 0; c < 8; c++)
            if ((r + c) % 2 == 0)
                cv::rectangle(board, cv::Rect(80 + c * 40, 60 + r * 40, 40, 40), cv::Scalar(0), cv::FILLED);
    cv::Mat colour;
    cv::cvtColor(board, colour, cv::COLOR_GRAY2BGR);
    CCalibrateFisheye cf;
    std::vector<cv::Point2f> corners;
    const bool found = cf.getChessboardCorners(colour, 3, cv::Size(7, 5), corners);
    EXPECT_TRUE(found);
    if (found) {
        ASSERT_EQ(corners.size(), 35u);
        std::ifstream txt("3_corner.txt");
        std::string l;
        int lines = 0;
        while (std::getline(txt, l)) {
            float x, y;
            ASSERT_EQ(sscanf(l.c_str(), "%f    %f", &x, &y), 2) << l;
            EXPECT_NE(l.find("    "), std::string::npos);
            EXPECT_NEAR(x, corners[lines].x, 1e-3);
            lines++;
        }
        EXPECT_EQ(lines, 35);
        cv::Mat jpg = cv::imread("3_corner.jpg");
        ASSERT_FALSE(jpg.empty());
        // A red ring 10 pixels from a corner.
        const cv::Point c(cvRound(corners[0].x) + 10, cvRound(corners[0].y));
        // Pixels are in BGR order, so index 2 is red and 1 is green. The limits are loose because
        // JPEG does not keep colours exactly.
        const cv::Vec3b px = jpg.at<cv::Vec3b>(c);
        EXPECT_GT(px[2], 150);
        EXPECT_LT(px[1], 100);
        for (const cv::Point2f &p : corners) {
            // The order of the corners is left open: each is matched to its nearest grid crossing.
            // An x of 120.3 gives 40.3 / 40, rounded to 1, hence 120 and an error of 0.3.
            const int dx = (int)std::lround((p.x - 80) / 40), dy = (int)std::lround((p.y - 60) / 40);
            EXPECT_NEAR(p.x, 80 + dx * 40, 0.6);
            EXPECT_NEAR(p.y, 60 + dy * 40, 0.6);
        }
    }
    // No board: false, the list unchanged, nothing written.
    std::vector<cv::Point2f> kept{{1, 2}};
    EXPECT_FALSE(cf.getChessboardCorners(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(128)), 4, cv::Size(7, 5), kept));
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists("4_corner.txt"));
    EXPECT_FALSE(std::filesystem::exists("4_corner.jpg"));
    ASSERT_EQ(chdir(old), 0);
}

} // namespace
