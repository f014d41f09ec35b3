#include "surround/gl_matrix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<float> reference(const std::string &args)
{
    std::string cmd = std::string("/usr/bin/python3 ") + LOOKAT_REF + " " + args;
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p.get()))
        out += buf;
    std::istringstream in(out);
    std::vector<float> v;
    float x;
    while (in >> x)
        v.push_back(x);
    return v;
}

void expectMatrixNear(const float *m, const std::vector<float> &ref, float tol)
{
    ASSERT_EQ(ref.size(), 16u);
    for (int i = 0; i < 16; i++)
        EXPECT_NEAR(m[i], ref[i], tol) << "element " << i;
}

TEST(GlMatrix, PerspectiveEdgeCase)
{
    float m[16];
    PerspectiveMatrix4x4(m, 90, 1, 0.1f, 8000);
    EXPECT_NEAR(m[0], 1, 1e-6);
    EXPECT_NEAR(m[5], 1, 1e-6);
    EXPECT_NEAR(m[10], -8000.1f / 7999.9f, 1e-6);
    EXPECT_NEAR(m[14], -1600.0f / 7999.9f, 1e-6);
    EXPECT_EQ(m[11], -1);
    EXPECT_EQ(m[15], 0);
    PerspectiveMatrix4x4(m, 53, 1.7f, 0.1f, 8000);
    expectMatrixNear(m, reference("53 1.7 0.1 8000"), 1e-5f);
}

TEST(GlMatrix, LookAtMatchesReference)
{
    const char *cases[] = {"0 0 470 0 0 0 0 1 0", "386.4 141.2 129.4 200 -20 -120 0 0 1", "-140 0 0 -160 85 -90 0 0 1"};
    for (const char *c : cases) {
        float e[9];
        std::istringstream in(c);
        for (float &x : e)
            in >> x;
        float m[16];
        LookAt(m, e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8]);
        expectMatrixNear(m, reference(c), 2e-4f);
    }
}

TEST(GlMatrix, MultiplyOrderTranslateScaleRotate)
{
    // MultMatrix4x4(out, T, M) gives M x T.
    float M[16], T[16], out[16];
    LoadIdentityMatrix4x4(M);
    M[0] = 2;  // scale x by 2
    M[13] = 5; // then move y by 5
    LoadIdentityMatrix4x4(T);
    T[12] = 3;
    MultMatrix4x4(out, T, M);
    // M x T applied to the origin: translate by 3 in x first, then scale: x = 6.
    EXPECT_FLOAT_EQ(out[12], 6);
    EXPECT_FLOAT_EQ(out[13], 5);

    float m[16];
    LoadIdentityMatrix4x4(m);
    TranslateMatrix4x4(m, 1, 2, 3);
    ScaleMatrix4x4(m, 2, 2, 2);
    EXPECT_FLOAT_EQ(m[0], 2);
    EXPECT_FLOAT_EQ(m[12], 1);
    float before[16];
    CopyMatrix4x4(m, before);
    RotateMatrix4x4(m, 30, 3);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(m[i], before[i]);
    LoadIdentityMatrix4x4(m);
    RotateMatrix4x4(m, 90, 2);
    EXPECT_NEAR(m[0], 0, 1e-5);
    EXPECT_NEAR(m[1], -1, 1e-5);
    EXPECT_NEAR(m[4], 1, 1e-5);
    EXPECT_EQ(GetIdentityMatrix4x4()[15], 1);
}

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The tick count is milliseconds of a clock that only runs forward (the
// frame and cache timings must not jump with the wall clock): over a span
// timed by the system's monotonic clock it advances by that span, give or
// take a millisecond of rounding at each end, and never goes back.
TEST(GlMatrix, TickCountCountsMonotonicMilliseconds)
{
    const int64_t m0 = monotonic_ms();
    const int64_t t0 = GetTickCount();
    int64_t prev = t0;
    while (monotonic_ms() - m0 < 120) {
        int64_t t = GetTickCount();
        ASSERT_GE(t, prev);
        prev = t;
    }
    const int64_t t1 = GetTickCount();
    const int64_t m1 = monotonic_ms();
    EXPECT_GE(t0, 0);
    EXPECT_GE(t1 - t0, 120 - 2);
    EXPECT_LE(t1 - t0, m1 - m0 + 2);
}

} // namespace
