#!/usr/bin/python3
"""Reference look-at and perspective matrices with numpy, printed column-major."""
import sys
import numpy as np

def lookat(eye, centre, up):
    eye, centre, up = (np.array(v, dtype=np.float64) for v in (eye, centre, up))
    f = centre - eye
    f /= np.linalg.norm(f)
    up = up / np.linalg.norm(up)
    s = np.cross(f, up)
    s /= np.linalg.norm(s)
    u = np.cross(s, f)
    m = np.identity(4)
    m[0, :3], m[1, :3], m[2, :3] = s, u, -f
    t = np.identity(4)
    t[:3, 3] = -eye
    return m @ t

def perspective(fovy, aspect, near, far):
    f = 1.0 / np.tan(np.radians(fovy) / 2)
    m = np.zeros((4, 4))
    m[0, 0], m[1, 1] = f / aspect, f
    m[2, 2], m[2, 3] = (far + near) / (near - far), 2 * far * near / (near - far)
    m[3, 2] = -1
    return m

if __name__ == "__main__":
    v = [float(x) for x in sys.argv[1:]]
    m = lookat(v[0:3], v[3:6], v[6:9]) if len(v) == 9 else perspective(*v)
    print(" ".join("%.9g" % x for x in m.T.reshape(-1)))
