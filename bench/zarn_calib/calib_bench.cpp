// One 8-point solve and a whole four-camera calibration, each next to OpenCV's
// fisheye calibration doing the same solves on the same data; the ratios are
// printed after the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "calib/calib_driver.h"
#include "calib/camera_params.h"
#include "calib/fisheye_solver.h"
#include "platform/android_log.h"
#include "surround/view_param.h"
#include "zarn_solver/synthetic.h"

namespace {

// Times a solver against cv::fisheye::calibrate on one synthetic scene that every benchmark
// shares. The scene is built on first use, with projected cloth points plus seeded noise, and it
// also sets the global pViewParam. The single-solve pair works on camera 0 alone, while the
// four-camera pair walks all cameras. RatioReporter collects each time as the runs finish, and
// main divides them afterwards.
const cv::Size kImage(1280, 720);
const int kCalib[10] = {523, 190, 57, 85, 0, 0, 440, 0, 0, 0};

// Holds the same corners twice: as per-camera views for the calibrate calls, and as the flat
// points array that zarnCalibrateExt reads.
struct Scene {
    ViewParam vp{};
    float points[kImagePointCount];
    std::vector<std::vector<cv::Point3f>> object[kCameraCount];
    std::vector<std::vector<cv::Point2f>> image[kCameraCount];

    Scene()
    {
        vp.calibRefLength = 520.0f;
        vp.calibLengthLimit = 560;
        // The global keeps the address of a member, so a Scene must stay in place for as long as
        // the global is used; scene() ensures this with a static.
        pViewParam = &vp;
        memcpy(points, ImagesPoints.v, sizeof points);
        // The fixed seed gives the same noise on each run, so times from different runs refer to
        // the same data.
        std::mt19937 rng(1);
        double s = zarnCalibScale(kCalib);
        for (int c = 0; c < kCameraCount; c++) {
            cv::Point3f g[kMaxViewPoints];
            int n = zarnClothGroundPoints(kCalib, c, false, g);
            // The solvers take a list of views; here each camera has just one.
            object[c].assign(1, std::vector<cv::Point3f>(g, g + n));
            synth::Camera cam = synth::scaled(synth::headUnitCamera(c, kCalib[0], lens[5]), s);
            image[c].assign(1, synth::project(object[c][0], cam));
            synth::addNoise(image[c][0], 0.5, rng);
            for (int i = 0; i < n; i++) {
                // A camera owns 16 floats, eight x,y pairs. Camera 2, point 3 lands at 2 * 16 + 6
                // = 38 and 39. Slots beyond n keep the values copied from ImagesPoints.
                points[c * 16 + 2 * i] = image[c][0][i].x;
                points[c * 16 + 2 * i + 1] = image[c][0][i].y;
            }
        }
    }
};

Scene &scene()
{
    static Scene s;
    return s;
}

// The principal point is the middle of the pixel grid: (1280 - 1) / 2 = 639.5 and (720 - 1) / 2 =
// 359.5.
cv::Matx33d presetK(const LensPreset &p) { return cv::Matx33d(p.fx, 0, 639.5, 0, p.fy, 359.5, 0, 0, 0); }

void BM_Solve8_Ours(benchmark::State &state)
{
    Scene &s = scene();
    for (auto _ : state) {
        // K and D are set again on each pass because calibration writes its result into them;
        // otherwise later passes would start from a solved camera.
        cv::Matx33d K = presetK(lens[5]);
        cv::Vec4d D(0, 0, 0, 0);
        std::vector<cv::Vec3d> r, t;
        benchmark::DoNotOptimize(zarnFisheyeCalibrate(s.object[0], s.image[0], kImage, K, D, r, t, 0xfb,
                                                      cv::TermCriteria(2, 50, 1e-6)));
    }
}
BENCHMARK(BM_Solve8_Ours)->Unit(benchmark::kMillisecond);

void BM_Solve8_OpenCv(benchmark::State &state)
{
    Scene &s = scene();
    for (auto _ : state) {
        cv::Matx33d K = presetK(lens[5]);
        cv::Vec4d D(0, 0, 0, 0);
        std::vector<cv::Vec3d> r, t;
        benchmark::DoNotOptimize(
            cv::fisheye::calibrate(s.object[0], s.image[0], kImage, K, D, r, t, 0xfb, cv::TermCriteria(3, 50, 1e-6)));
    }
}
BENCHMARK(BM_Solve8_OpenCv)->Unit(benchmark::kMillisecond);

// With these points every camera is settled in the first pass: 35 solves each.
void BM_FourCameras_Ours(benchmark::State &state)
{
    Scene &s = scene();
    int calib[10];
    memcpy(calib, kCalib, sizeof calib);
    for (auto _ : state)
        for (int c = 0; c < kCameraCount; c++)
            benchmark::DoNotOptimize(zarnCalibrateExt(calib, s.points, c));
}
BENCHMARK(BM_FourCameras_Ours)->Unit(benchmark::kMillisecond);

void BM_FourCameras_OpenCv(benchmark::State &state)
{
    Scene &s = scene();
    for (auto _ : state)
        for (int c = 0; c < kCameraCount; c++)
            for (const LensPreset &p : lens) {
                // One solve per preset and camera, each starting from that preset's focal lengths.
                // The try block sits inside this loop, so an exception costs one solve and not the
                // rest of the camera.
                cv::Matx33d K = presetK(p);
                cv::Vec4d D(0, 0, 0, 0);
                std::vector<cv::Vec3d> r, t;
                // OpenCV raises where a pose turns degenerate; the driver's solver goes on.
                try {
                    benchmark::DoNotOptimize(cv::fisheye::calibrate(s.object[c], s.image[c], kImage, K, D, r, t,
                                                                    0xfb, cv::TermCriteria(3, 50, 1e-6)));
                } catch (const cv::Exception &) {
                }
            }
}
BENCHMARK(BM_FourCameras_OpenCv)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // The adjusted time is in the benchmark's own unit, milliseconds here despite the map's
        // name. A ratio is valid only if both benchmarks use the same unit.
        for (const Run &r : runs)
            ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        // Still prints the usual table, which this reporter replaces.
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    plat_log_set_min_stderr_prio(PLAT_LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Prints nothing if a filter left out either benchmark. The counts are tested first because
    // operator[] would insert a zero entry.
    auto ratio = [&](const char *ours, const char *ref) {
        if (reporter.ns.count(ours) && reporter.ns.count(ref) && reporter.ns[ref] > 0)
            printf("%s / %s: %.2f\n", ours, ref, reporter.ns[ours] / reporter.ns[ref]);
    };
    ratio("BM_Solve8_Ours", "BM_Solve8_OpenCv");
    ratio("BM_FourCameras_Ours", "BM_FourCameras_OpenCv");
    benchmark::Shutdown();
    return 0;
}
