// Synthetic camera pictures of a textured ground: every pixel is
// back-projected through the fisheye lens (cv::fisheye::undistortPoints) onto
// the ground plane z = 0 and the ground's brightness there is sampled,
// supersampled n x n per pixel. The ground is any function of (x, y) in cm;
// the calibration cloth below is one such ground.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "calib/calib_driver.h"
#include "calib/cloth_detector_tables.h"
#include "zarn_solver/synthetic.h"

namespace scene {

constexpr int kWidth = 1280, kHeight = 720;

// Ground brightness 0..255 at (x, y) cm.
using Ground = std::function<float(float x, float y)>;

// The ground point (cm) behind every subsample of one camera's picture, or
// NaN where the ray misses the ground (above the horizon).
struct GroundMap {
    int n = 1;
    std::vector<cv::Point2f> pts; // row-major, kHeight*n rows of kWidth*n
};

inline GroundMap mapGround(const synth::Camera &cam, int n)
{
    GroundMap m;
    m.n = n;
    const int W = kWidth * n, H = kHeight * n;
    std::vector<cv::Point2f> px((size_t)W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            px[(size_t)y * W + x] = cv::Point2f((x + 0.5f) / n - 0.5f, (y + 0.5f) / n - 0.5f);
    std::vector<cv::Point2f> norm;
    cv::fisheye::undistortPoints(px, norm, cam.K, cam.D);
    cv::Matx33d R;
    cv::Rodrigues(cam.rvec, R);
    cv::Matx33d Rt = R.t();
    cv::Vec3d C = -(Rt * cam.tvec);
    m.pts.resize(px.size());
    for (size_t i = 0; i < px.size(); i++) {
        cv::Vec3d d = Rt * cv::Vec3d(norm[i].x, norm[i].y, 1.0);
        // Rays beyond about 89 degrees from the axis come back folded; they
        // are treated as missing the ground.
        if (d[2] >= -1e-6 || !std::isfinite(norm[i].x) || std::hypot(norm[i].x, norm[i].y) > 60) {
            m.pts[i] = cv::Point2f(NAN, NAN);
            continue;
        }
        double t = -C[2] / d[2];
        m.pts[i] = cv::Point2f((float)(C[0] + t * d[0]), (float)(C[1] + t * d[1]));
    }
    return m;
}

// The picture variants: sensor noise, lens blur, uneven light.
struct Variant {
    const char *name;
    double noiseSigma = 0;
    double blurSigma = 0;
    double ramp = 0;     // brightness factor 1 - ramp .. 1 + ramp from left to right
    double vignette = 0; // brightness lost at the corners
};

inline const Variant kVariants[] = {
    {"plain"},
    {"noise", 4.0},
    {"blur", 0, 1.2},
    {"ramp", 0, 0, 0.3},
    {"vignette", 0, 0, 0, 0.45},
};

// The 8-bit grey picture of `ground` through the mapped camera.
inline cv::Mat render(const GroundMap &m, const Ground &ground, const Variant &v = kVariants[0],
                      float sky = 90.0f, unsigned seed = 1)
{
    const int n = m.n, W = kWidth * n;
    cv::Mat f(kHeight, kWidth, CV_32F);
    for (int y = 0; y < kHeight; y++) {
        float *row = f.ptr<float>(y);
        for (int x = 0; x < kWidth; x++) {
            float sum = 0;
            for (int sy = 0; sy < n; sy++)
                for (int sx = 0; sx < n; sx++) {
                    const cv::Point2f &g = m.pts[(size_t)(y * n + sy) * W + x * n + sx];
                    sum += std::isnan(g.x) ? sky : ground(g.x, g.y);
                }
            row[x] = sum / (n * n);
        }
    }
    if (v.ramp != 0 || v.vignette != 0) {
        for (int y = 0; y < kHeight; y++) {
            float *row = f.ptr<float>(y);
            for (int x = 0; x < kWidth; x++) {
                double gain = 1 + v.ramp * (2.0 * x / (kWidth - 1) - 1);
                double rx = (x - kWidth / 2.0) / (kWidth / 2.0), ry = (y - kHeight / 2.0) / (kHeight / 2.0);
                gain *= 1 - v.vignette * (rx * rx + ry * ry) / 2;
                row[x] = (float)(row[x] * gain);
            }
        }
    }
    if (v.blurSigma > 0)
        cv::GaussianBlur(f, f, cv::Size(0, 0), v.blurSigma);
    if (v.noiseSigma > 0) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> nd(0.0f, (float)v.noiseSigma);
        for (int y = 0; y < kHeight; y++) {
            float *row = f.ptr<float>(y);
            for (int x = 0; x < kWidth; x++)
                row[x] += nd(rng);
        }
    }
    cv::Mat out;
    f.convertTo(out, CV_8U);
    return out;
}

// Value noise of the ground outside the cloth: asphalt-like grain of 4 cm.
inline float groundTexture(float x, float y)
{
    auto hash = [](int i, int j) {
        uint32_t h = (uint32_t)i * 73856093u ^ (uint32_t)j * 19349663u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        return (float)(h & 0xff) / 255.0f;
    };
    const float cell = 4.0f;
    float gx = x / cell, gy = y / cell;
    int i = (int)std::floor(gx), j = (int)std::floor(gy);
    float fx = gx - i, fy = gy - j;
    float a = hash(i, j), b = hash(i + 1, j), c = hash(i, j + 1), d = hash(i + 1, j + 1);
    float v = (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
    return 105.0f + 40.0f * v + 8.0f * std::sin(x * 0.05f) * std::cos(y * 0.043f);
}

// A convex quadrilateral on the ground (corners in order around it).
struct GroundQuad {
    cv::Point2f p[4];
    bool contains(float x, float y) const
    {
        bool pos = false, neg = false;
        for (int i = 0; i < 4; i++) {
            const cv::Point2f &a = p[i], &b = p[(i + 1) % 4];
            float c = (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
            pos |= c > 0;
            neg |= c < 0;
        }
        return !(pos && neg);
    }
};

// The calibration cloth: light cloth over the rectangle `extent`, black
// marker squares and chessboards (7x5 squares, corners black), on `under`.
struct Cloth {
    cv::Rect2f extent;
    std::vector<GroundQuad> dark;
    float clothLevel = 205, darkLevel = 30;

    float operator()(float x, float y, float under) const
    {
        if (!extent.contains(cv::Point2f(x, y)))
            return under;
        for (const GroundQuad &q : dark)
            if (q.contains(x, y))
                return darkLevel;
        return clothLevel;
    }
};

// The image-point order TL, TR, BL, BR of four corners -> a quad around.
inline GroundQuad quadOf(const cv::Point3f *c)
{
    return GroundQuad{{{c[0].x, c[0].y}, {c[1].x, c[1].y}, {c[3].x, c[3].y}, {c[2].x, c[2].y}}};
}

// The 35 squares of a board given by its inner reference corners TL, TR, BL,
// BR (6 x 4 inner corners between them), the black ones.
inline void addBoard(std::vector<GroundQuad> &dark, const cv::Point3f *ref)
{
    cv::Point2f tl(ref[0].x, ref[0].y), tr(ref[1].x, ref[1].y), bl(ref[2].x, ref[2].y);
    cv::Point2f u = (tr - tl) * (1.0f / 5), v = (bl - tl) * (1.0f / 3);
    for (int a = 0; a < 7; a++)
        for (int b = 0; b < 5; b++) {
            if ((a + b) % 2)
                continue;
            cv::Point2f o = tl + u * (float)(a - 1) + v * (float)(b - 1);
            dark.push_back(GroundQuad{{o, o + u, o + u + v, o + v}});
        }
}

inline bool clothHasBoard(int clothType, int camera) { return clothHasChessboard(clothType, camera); }

// The cloth of `calib` where the calibration driver's layout puts it, in cm
// (the driver's points times its scale). Truth per camera: the ground points
// of its two squares and, where there is one, its chessboard.
inline Cloth makeCloth(const int *calib)
{
    Cloth c;
    float s = zarnCalibScale(calib);
    float h = calib[0] / 2.0f;
    c.extent = cv::Rect2f(-300, -h - 200, 600, 2 * h + 400);
    for (int cam = 0; cam < 4; cam++) {
        cv::Point3f g[kMaxViewPoints];
        int n = zarnClothGroundPoints(calib, cam, true, g);
        for (int i = 0; i < n; i++)
            g[i] *= s;
        c.dark.push_back(quadOf(g));
        c.dark.push_back(quadOf(g + 4));
        if (n == 12 && clothHasBoard(calib[4], cam))
            addBoard(c.dark, g + 8);
    }
    return c;
}

// Ground points (cm) of camera `cam`'s squares (8) and board (4, when it has one).
inline std::vector<cv::Point3f> clothTruthPoints(const int *calib, int cam)
{
    cv::Point3f g[kMaxViewPoints];
    float s = zarnCalibScale(calib);
    int n = zarnClothGroundPoints(calib, cam, clothHasBoard(calib[4], cam), g);
    std::vector<cv::Point3f> out;
    for (int i = 0; i < n; i++)
        out.push_back(g[i] * s);
    return out;
}

inline Ground clothGround(const Cloth &cloth)
{
    return [cloth](float x, float y) { return cloth(x, y, groundTexture(x, y)); };
}

// Side cameras sit in the mirrors, ahead of the car's centre and looking
// steeply down, as the cloth's layout expects; front and rear as in synthetic.h.
inline synth::Camera clothCamera(int camera, double lengthCm, const LensPreset &p)
{
    if (camera < 2)
        return synth::headUnitCamera(camera, lengthCm, p);
    synth::Camera c = synth::headUnitCamera(camera, lengthCm, p);
    const double yaw = (camera == 2 ? -90.0 + 2.0 : 90.0 + 2.0) * CV_PI / 180, pitch = 72.0 * CV_PI / 180;
    cv::Vec3d C(camera == 2 ? -100 : 100, lengthCm / 2 - 150, 100);
    cv::Vec3d f(std::sin(yaw) * std::cos(pitch), std::cos(yaw) * std::cos(pitch), -std::sin(pitch));
    cv::Vec3d r(std::cos(yaw), -std::sin(yaw), 0.03);
    r = cv::normalize(r - f * f.dot(r));
    cv::Vec3d d = f.cross(r);
    cv::Matx33d R(r[0], r[1], r[2], d[0], d[1], d[2], f[0], f[1], f[2]);
    cv::Rodrigues(R, c.rvec);
    c.tvec = -(R * C);
    return c;
}

} // namespace scene
