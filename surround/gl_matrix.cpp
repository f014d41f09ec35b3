/*
 * Builds and combines the transforms used for drawing, plus a millisecond clock. Translate, scale
 * and rotate each make a small matrix and multiply it onto the right of m, so the transform added
 * last is the first applied to a vertex. Products are formed in a local buffer, so an output may
 * also be an input.
 */
#include "surround/gl_matrix.h"

#include <chrono>
#include <cmath>
#include <cstring>

namespace {

const float MyIdentityMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

const auto kLoadTime = std::chrono::steady_clock::now();

// m = m x n
void postMultiply(float *m, const float *n)
{
    float out[16];
    MultMatrix4x4(out, n, m);
    memcpy(m, out, sizeof out);
}

} // namespace

const float *GetIdentityMatrix4x4() { return MyIdentityMatrix; }

int64_t GetTickCount()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kLoadTime).count();
}

void MultMatrix4x4(float *out, const float *a, const float *b)
{
    float r[16];
    for (int col = 0; col < 4; col++) {
        for (int row = 0; row < 4; row++) {
            float s = 0;
            for (int k = 0; k < 4; k++)
                s += b[k * 4 + row] * a[col * 4 + k];
            // Row of b times column of a: out[12] is b[0]*a[12] + b[4]*a[13] + b[8]*a[14] +
            // b[12]*a[15].
            r[col * 4 + row] = s;
        }
    }
    memcpy(out, r, sizeof r);
}

// The source comes first here, unlike the other functions, which take their output first.
void CopyMatrix4x4(const float *src, float *dst) { memcpy(dst, src, 16 * sizeof(float)); }

void PerspectiveMatrix4x4(float *m, float fovyDegrees, float aspect, float nearZ, float farZ)
{
    // Dividing by 360 halves the angle as well as converting it: 90 degrees gives tan 45 and f =
    // 1. With near 1 and far 3, m[10] is -2 and m[14] is -3, which maps z = -1 to -1 and z = -3 to
    // 1. nearZ and farZ must differ.
    float f = 1.0f / std::tan(fovyDegrees * (float)M_PI / 360.0f);
    memset(m, 0, 16 * sizeof(float));
    m[0] = f / aspect;
    m[5] = f;
    m[10] = (farZ + nearZ) / (nearZ - farZ);
    m[11] = -1;
    m[14] = 2 * farZ * nearZ / (nearZ - farZ);
}

void LoadIdentityMatrix4x4(float *m) { memcpy(m, MyIdentityMatrix, sizeof MyIdentityMatrix); }

void TranslateMatrix4x4(float *m, float x, float y, float z)
{
    float t[16];
    LoadIdentityMatrix4x4(t);
    t[12] = x;
    t[13] = y;
    t[14] = z;
    postMultiply(m, t);
}

void ScaleMatrix4x4(float *m, float x, float y, float z)
{
    float s[16];
    LoadIdentityMatrix4x4(s);
    s[0] = x;
    s[5] = y;
    s[10] = z;
    postMultiply(m, s);
}

// Positive degrees turn clockwise seen from the positive end of the axis, the reverse of
// glRotatef: 90 about axis 2 takes (1, 0, 0) to (0, -1, 0).
void RotateMatrix4x4(float *m, float degrees, int axis)
{
    float rad = degrees * 0.01745328f;
    float c = std::cos(rad), s = std::sin(rad);
    float r[16];
    LoadIdentityMatrix4x4(r);
    switch (axis) {
    case 0:
        r[5] = c;
        r[6] = -s;
        r[9] = s;
        r[10] = c;
        break;
    case 1:
        r[0] = c;
        r[2] = s;
        r[8] = -s;
        r[10] = c;
        break;
    case 2:
        r[0] = c;
        r[1] = -s;
        r[4] = s;
        r[5] = c;
        break;
    default:
        return;
    }
    postMultiply(m, r);
}

void CrossProduct(float *out, const float *a, const float *b)
{
    float r[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    memcpy(out, r, sizeof r);
}

// v must not have zero length, or the result is NaN.
void Normalize(float *v)
{
    float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    v[0] /= len;
    v[1] /= len;
    v[2] /= len;
}

void LookAt(float *m, float eyeX, float eyeY, float eyeZ, float centreX, float centreY, float centreZ, float upX,
            float upY, float upZ)
{
    float f[3] = {centreX - eyeX, centreY - eyeY, centreZ - eyeZ};
    float up[3] = {upX, upY, upZ};
    Normalize(f);
    Normalize(up);
    float s[3], u[3];
    // up need not be square to the view direction, as u is rebuilt from s and f, but it must not
    // be parallel to it. Eye (0, 0, 5) looking at the origin with up y gives s = (1, 0, 0), u =
    // (0, 1, 0) and a translation of -5 in z.
    CrossProduct(s, f, up);
    Normalize(s);
    CrossProduct(u, s, f);
    Normalize(u);
    const float v[16] = {s[0], u[0], -f[0], 0, s[1], u[1], -f[1], 0, s[2], u[2], -f[2], 0, 0, 0, 0, 1};
    memcpy(m, v, sizeof v);
    TranslateMatrix4x4(m, -eyeX, -eyeY, -eyeZ);
}
