// The chessboard finder next to OpenCV's own on the same boards (found and
// not found), and the cloth detection of four cameras, which runs under
// gApiMutex while frames wait. Goal: four cameras in under 1 s.
// After the benchmarks the finder's time ratio to OpenCV's is printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <opencv2/calib3d.hpp>

#include "board_pictures.h"
#include "calib/chessboard_finder.h"
#include "calib/marker_geometry.h"
#include "cloth_scene.h"
#include "platform/android_log.h"

namespace {

// Compares two chessboard finders on a picture with a board and one without, and times the cloth
// detection of four rendered cameras. The pictures are built once, on first use, and then shared.
// Registered benchmarks give the detailed figures; main then times the same functions again with a
// plain clock and prints the ratios, so that summary does not depend on which benchmarks were
// selected.
const cv::Size kPattern(6, 4);

const cv::Mat &boardPicture()
{
    static cv::Mat m =
        boards::warped(kPattern, 40, boards::pose(kPattern, 40, 15, 0.0006, {430, 210}), cv::Size(880, 420)).picture;
    return m;
}

const cv::Mat &noBoardPicture()
{
    static cv::Mat m = [] {
        // Mat takes rows first, so this is 880 wide and 420 high, the same size as the board
        // picture, which keeps the found and not found times comparable.
        cv::Mat n(420, 880, CV_8U);
        cv::randu(n, 0, 255);
        // With a zero kernel size OpenCV derives the kernel from sigma 3. The blur turns
        // single-pixel noise into larger dark and light patches.
        cv::GaussianBlur(n, n, cv::Size(0, 0), 3);
        return n;
    }();
    return m;
}

const std::vector<cv::Mat> &cameraPictures()
{
    static std::vector<cv::Mat> pics = [] {
        const int calib[10] = {523, 190, 57, 85, 3, 60, 440, 0, 0, 0};
        scene::Cloth cloth = scene::makeCloth(calib);
        std::vector<cv::Mat> v;
        for (int cam = 0; cam < 4; cam++)
            v.push_back(scene::render(scene::mapGround(scene::clothCamera(cam, 523, lens[23]), 2),
                                      scene::clothGround(cloth)));
        return v;
    }();
    return pics;
}

void ours(const cv::Mat &m, int flags)
{
    // A fresh vector per call, here and in opencv(), so both finders bear the same allocation
    // cost.
    std::vector<cv::Point2f> c;
    benchmark::DoNotOptimize(zarnFindChessboardCorners(m, kPattern, c, flags));
}

void opencv(const cv::Mat &m, int flags)
{
    std::vector<cv::Point2f> c;
    benchmark::DoNotOptimize(cv::findChessboardCorners(m, kPattern, c, flags));
}

void BM_FinderFound(benchmark::State &s)
{
    for (auto _ : s)
        ours(boardPicture(), (int)s.range(0));
}
void BM_OpenCvFound(benchmark::State &s)
{
    for (auto _ : s)
        opencv(boardPicture(), (int)s.range(0));
}
void BM_FinderNotFound(benchmark::State &s)
{
    for (auto _ : s)
        ours(noBoardPicture(), (int)s.range(0));
}
void BM_OpenCvNotFound(benchmark::State &s)
{
    for (auto _ : s)
        opencv(noBoardPicture(), (int)s.range(0));
}

void detectFour()
{
    for (int cam = 0; cam < 4; cam++) {
        // A new Corner per camera, so no result carries over; camera and clothType are set before
        // StartDetect runs.
        Corner det;
        det.camera = cam;
        det.clothType = 3;
        det.StartDetect(cameraPictures()[cam]);
        benchmark::DoNotOptimize(det.results.data());
    }
}

void BM_FourCameraDetection(benchmark::State &s)
{
    // Renders the pictures before the timed loop, which would otherwise include that work in its
    // first pass.
    cameraPictures();
    for (auto _ : s)
        detectFour();
}

// The argument is passed on as the finder's flags; all four finder benchmarks use the same two
// values so that their rows can be paired.
BENCHMARK(BM_FinderFound)->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvFound)->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinderNotFound)->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvNotFound)->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourCameraDetection)->Unit(benchmark::kMillisecond);

// Mean wall time of n calls, in seconds; n must be above zero. Five calls taking 0.1 s give 0.02,
// printed below as 20.00 ms.
template <typename F>
double seconds(F f, int n)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

} // namespace

int main(int argc, char **argv)
{
    plat_log_set_min_stderr_prio(PLAT_LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Each ratio is our time over OpenCV's, so 0.50 means half the time and values above 1 mean
    // slower.
    for (int flags : {3, 0}) {
        double fo = seconds([&] { ours(boardPicture(), flags); }, 5);
        double fc = seconds([&] { opencv(boardPicture(), flags); }, 5);
        double no = seconds([&] { ours(noBoardPicture(), flags); }, 3);
        double nc = seconds([&] { opencv(noBoardPicture(), flags); }, 3);
        printf("flags %d: found %.2f ms (OpenCV %.2f ms, ratio %.2f); not found %.2f ms (OpenCV %.2f ms, ratio %.2f)\n",
               flags, fo * 1e3, fc * 1e3, fo / fc, no * 1e3, nc * 1e3, no / nc);
    }
    double four = seconds(detectFour, 1);
    // The goal is only printed; the exit code does not depend on it.
    printf("four-camera detection: %.0f ms (goal: under 1000 ms)\n", four * 1e3);
    benchmark::Shutdown();
    return 0;
}
