// Small column-major 4x4 matrix library, as OpenGL expects matrices:
// element (row i, column j) is at index j * 4 + i; translation at 12, 13, 14.
#pragma once

#include <cstdint>

const float *GetIdentityMatrix4x4();
// Milliseconds of a monotonic clock since the library was loaded; 64 bits,
// so that it neither wraps nor jumps with the wall clock.
int64_t GetTickCount();

// out = b x a (each element of out is the row of b times the column of a).
void MultMatrix4x4(float *out, const float *a, const float *b);
void CopyMatrix4x4(const float *src, float *dst);
void PerspectiveMatrix4x4(float *m, float fovyDegrees, float aspect, float nearZ, float farZ);
void LoadIdentityMatrix4x4(float *m);
// m = m x T(x, y, z)
void TranslateMatrix4x4(float *m, float x, float y, float z);
// m = m x S(x, y, z)
void ScaleMatrix4x4(float *m, float x, float y, float z);
// m = m x R(axis 0, 1 or 2); any other axis leaves m unchanged.
void RotateMatrix4x4(float *m, float degrees, int axis);
void CrossProduct(float *out, const float *a, const float *b);
void Normalize(float *v);
// Look-at view matrix (rows s, u, -f), then m = m x T(-eye).
void LookAt(float *m, float eyeX, float eyeY, float eyeZ, float centreX, float centreY, float centreZ, float upX,
            float upY, float upZ);
