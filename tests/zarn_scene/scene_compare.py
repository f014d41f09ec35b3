#!/usr/bin/python3
"""Runs make run's libzarn demo (tools/zarn_host/run_demo.sh, with its
synthetic car installed) and compares its two pictures with a reference
computed from the synthetic scene:

- zarn_frame.png, view 0: every bird's-eye pixel takes the scene's colour at
  its ground point (the pixel's ray through the inverted bird's-eye matrices
  meeting the ground), and the guide lines of the 15-degree left turn lie
  where the guide-line reference puts them;
- zarn_frame_3d.png, view 5 turned to 90 degrees: the same on the pixels
  whose ray meets the bowl's floor (inside the ground radius R - Q);
- views 12 (full bird's-eye) and 21 (horizontal bird's-eye): as view 0 in
  their viewports.

Left out: the car rectangle with its radar marks, the car's picture in the
orbit view (the rectangle of its crop), ground that a camera of the part does not see,
pixels within 3 px of a pattern edge (and of a guide line). At least 98% of
the compared pixels within 16/255 per channel, mean difference below 4/255.

scene_compare.py BUILD_DIR [ASAN_RUNTIME]
"""
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SRC, "tools", "zarn_host", "scene"))
sys.path.insert(0, os.path.join(SRC, "tests", "zarn_views"))
sys.path.insert(0, os.path.join(SRC, "tests", "zarn_frame"))
import lookat_ref  # noqa: E402
import synthetic_car as car_pictures  # noqa: E402
import synthetic_scene as scene  # noqa: E402
import track_ref  # noqa: E402

SCREEN_W, SCREEN_H = 1024, 600
L, W = scene.CALIB[0], scene.CALIB[1]
# Engine values of the demo: preset 0 viewports, config defaults, the orbit camera, bowl model 1.
VIEWPORT_2D = (2, 3, 352, 597)
VIEWPORT_SPLIT = (2, 3, 1022, 597)
VIEWPORT_SINGLE = (356, 3, 668, 597)
FLAT_DISTANCE = 220.0
FOV_ORBIT = 53.0
ORBIT = (400.0, 550.0, 500.0, 15.0, -120.0)
ORBIT_ANGLE = 90.0  # the demo's CMD_ANGLE_3D
BOWL_R, BOWL_Q = 700.0, 90.0
TRACK_PARAMS = [76.5, 171.0, -158.8, 25.9, 72.2, 83.9]
CAR_MARGIN = 14.0  # the radar marks reach 10 beyond the car
EXTRA_VIEWS = ["12", "21"]


def run_demo(build, out, preload):
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = preload
        env["ASAN_OPTIONS"] = "detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"
    p = subprocess.Popen(["sh", os.path.join(SRC, "tools", "zarn_host", "run_demo.sh"), build, out] + EXTRA_VIEWS,
                         env=env,
                         start_new_session=True)
    try:
        rc = p.wait(timeout=240)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)  # the shell and its JVM
            p.wait()
    if rc != 0:
        sys.stderr.write(open(os.path.join(out, "zarn.log")).read()[-4000:])
        raise SystemExit("demo failed: %d" % rc)


def rays(port, mvp):
    """Pixel centres (top-first rows, columns) of a viewport and their world rays."""
    x, y, w, h = port
    cols, rows = np.meshgrid(np.arange(x, x + w), np.arange(SCREEN_H - y - h, SCREEN_H - y))
    gl_y = SCREEN_H - 1 - rows
    nx = (cols + 0.5 - x) / w * 2 - 1
    ny = (gl_y + 0.5 - y) / h * 2 - 1
    inv = np.linalg.inv(mvp)
    def unproject(z):
        p = np.stack([nx, ny, np.full_like(nx, z), np.ones_like(nx)], -1) @ inv.T
        return p[..., :3] / p[..., 3:]
    return rows, cols, unproject(-1.0), unproject(1.0)


def ground_hits(near, far, z):
    d = far - near
    t = (z - near[..., 2]) / d[..., 2]
    return near[..., :2] + d[..., :2] * t[..., None], t


def seen_by_its_cameras(g, cams):
    """Ground points that every camera of their part sees whole."""
    x, y = g[..., 0].ravel(), g[..., 1].ravel()
    need = [y > L / 2 - 40, y < -L / 2 + 40, x < -W / 2 + 40, x > W / 2 - 40]
    ok = np.ones(len(x), bool)
    pts = np.column_stack([x, y, np.zeros(len(x))])
    for cam, n in zip(cams, need):
        uv = cam.project(pts)
        inside = (uv[:, 0] > 2) & (uv[:, 0] < scene.CAM_W - 3) & (uv[:, 1] > 2) & (uv[:, 1] < scene.CAM_H - 3)
        front = (pts - cam.pos) @ cam.R[2] > 0
        ok &= ~n | (inside & front)
    return ok.reshape(g.shape[:2])


def compare(name, got, ref, mask):
    diff = np.abs(got.astype(int) - ref.astype(int))[mask]
    close = np.all(diff <= 16, axis=1).mean()
    mean = diff.mean()
    print("%s: %d pixels compared, %.2f%% within 16/255, mean difference %.2f/255" %
          (name, mask.sum(), 100 * close, mean))
    return mask.sum() > 20000 and close >= 0.98 and mean < 4.0


def edge_mask(ref):
    grad = cv2.morphologyEx(ref, cv2.MORPH_GRADIENT, np.ones((3, 3), np.uint8)).max(axis=2) > 24
    return cv2.dilate(grad.astype(np.uint8), np.ones((7, 7), np.uint8)) > 0


def screen_of(points, mvp, port):
    p = np.column_stack([points, np.zeros(len(points)), np.ones(len(points))]) @ mvp.T
    ndc = p[:, :2] / p[:, 3:]
    x, y, w, h = port
    col = x + (ndc[:, 0] + 1) / 2 * w
    row = SCREEN_H - (y + (ndc[:, 1] + 1) / 2 * h)
    return np.column_stack([col, row])


def ribbon_masks(mvp, port):
    """Screen areas of the 15-degree left-turn guide lines (ground kind) and their centres."""
    c = dict(width=W, length=L, params=TRACK_PARAMS, angle=15, gear=0, view=0, kind=0, style=0)
    area = np.zeros((SCREEN_H, SCREEN_W), np.uint8)
    centres = []
    for v in track_ref.frame_lines(c).values():
        s = screen_of(v[:, :2], mvp, port)
        for k in range(0, len(s) - 2, 2):
            quad = np.array([s[k], s[k + 1], s[k + 3], s[k + 2]]).round().astype(np.int32)
            cv2.fillConvexPoly(area, quad, 1)
        centres += list((s[0::2] + s[1::2]) / 2)
    return area > 0, np.array(centres)


def compare_flat(name, frame, port, mvp, ground, extent, cams, lines=False):
    """A bird's-eye drawing against the scene, left out its guide lines when it has them."""
    rows, cols, near, far = rays(port, mvp)
    g, _ = ground_hits(near, far, 0.0)
    ref = scene.ground_colour(ground, extent, g.reshape(-1, 2)).reshape(g.shape[0], g.shape[1], 3)
    ref = np.clip(ref + 0.5, 0, 255).astype(np.uint8)
    car = (np.abs(g[..., 0]) < W / 2 + CAR_MARGIN) & (np.abs(g[..., 1]) < L / 2 + CAR_MARGIN)
    mask = ~car & seen_by_its_cameras(g, cams) & ~edge_mask(ref)
    if lines:
        ribbons, _ = ribbon_masks(mvp, port)
        mask &= ~(cv2.dilate(ribbons.astype(np.uint8), np.ones((9, 9), np.uint8))[rows, cols] > 0)
    return compare(name, frame[rows, cols], ref, mask)


def car_picture_mask(port):
    """Screen pixels of the orbit view's car picture: the crop of the car's
    pictures, scaled from their camera's field of view to the view's."""
    x0, y0, cw, ch = car_pictures.DEMO_CROP
    pw, ph = car_pictures.PICTURE_SIZE[2], car_pictures.PICTURE_SIZE[3]
    fov, stretch = car_pictures.DEMO_LOOKAT[4], car_pictures.DEMO_LOOKAT[5]
    x, y, w, h = port
    k = math.tan(math.radians(fov / 2)) / math.tan(math.radians(FOV_ORBIT / 2))
    kx = k * stretch / (w / h)
    left, right = (2 * x0 / (pw - 1) - 1) * kx, (2 * (x0 + cw - 1) / (pw - 1) - 1) * kx
    top, bottom = (2 * (ph - 1 - y0) / (ph - 1) - 1) * k, (2 * (ph - 1 - (y0 + ch - 1)) / (ph - 1) - 1) * k
    mask = np.zeros((SCREEN_H, SCREEN_W), bool)
    c0, c1 = int(x + (left + 1) / 2 * w) - 4, int(math.ceil(x + (right + 1) / 2 * w)) + 4
    r0, r1 = int(SCREEN_H - (y + (top + 1) / 2 * h)) - 4, int(math.ceil(SCREEN_H - (y + (bottom + 1) / 2 * h))) + 4
    mask[max(r0, 0):r1, max(c0, 0):c1] = True
    return mask


def read_rgb(path):
    return cv2.cvtColor(cv2.imread(path), cv2.COLOR_BGR2RGB)


def main():
    build = sys.argv[1]
    preload = sys.argv[2] if len(sys.argv) > 2 else ""
    out = tempfile.mkdtemp(prefix="zarn-scene.")
    try:
        run_demo(build, out, preload)
        ground = cv2.cvtColor(cv2.imread(os.path.join(out, "scene_ground.png")), cv2.COLOR_BGR2RGB)
        _, extent = scene.default_ground()
        cams = scene.head_unit_cameras()
        ok = True

        # View 0: the bird's-eye viewport.
        frame = cv2.cvtColor(cv2.imread(os.path.join(out, "zarn_frame.png")), cv2.COLOR_BGR2RGB)
        H = L / 2 + FLAT_DISTANCE
        view = lookat_ref.lookat((0, 0, H), (0, 0, 0), (0, 1, 0))
        proj = lookat_ref.perspective(90, VIEWPORT_2D[2] / VIEWPORT_2D[3], 0.1, 8000)
        mvp = proj @ view
        rows, cols, near, far = rays(VIEWPORT_2D, mvp)
        g, _ = ground_hits(near, far, 0.0)
        ref = scene.ground_colour(ground, extent, g.reshape(-1, 2)).reshape(g.shape[0], g.shape[1], 3)
        ref = np.clip(ref + 0.5, 0, 255).astype(np.uint8)
        got = frame[rows, cols]
        car = (np.abs(g[..., 0]) < W / 2 + CAR_MARGIN) & (np.abs(g[..., 1]) < L / 2 + CAR_MARGIN)
        ribbons, centres = ribbon_masks(mvp, VIEWPORT_2D)
        near_ribbon = cv2.dilate(ribbons.astype(np.uint8), np.ones((9, 9), np.uint8))[rows, cols] > 0
        mask = ~car & seen_by_its_cameras(g, cams) & ~edge_mask(ref) & ~near_ribbon
        ok &= compare("bird's-eye (view 0)", got, ref, mask)
        # The guide lines: opaque magenta ribbons at their reference centres,
        # but where the car and its radar marks are drawn over them.
        rect = np.array([VIEWPORT_2D[0], SCREEN_H - VIEWPORT_2D[1] - VIEWPORT_2D[3]])
        over_car = car[tuple(np.clip(centres.round().astype(int) - rect, 0, np.array(car.shape[::-1]) - 1)[:, ::-1].T)]
        inside = [(c, r) for (c, r), o in zip(centres.round().astype(int), over_car)
                  if not o and VIEWPORT_2D[0] + 2 <= c < VIEWPORT_2D[0] + VIEWPORT_2D[2] - 2 and 2 <= r < SCREEN_H - 5]
        hits = sum(1 for c, r in inside if frame[r, c, 0] > 200 and frame[r, c, 1] < 60 and frame[r, c, 2] > 200)
        print("guide lines: %d of %d ribbon centres magenta" % (hits, len(inside)))
        ok &= len(inside) > 40 and hits >= 0.95 * len(inside)

        # View 5: the orbit view's floor.
        frame3d = cv2.cvtColor(cv2.imread(os.path.join(out, "zarn_frame_3d.png")), cv2.COLOR_BGR2RGB)
        ex, ey, ez, pitch, cz = ORBIT
        p, a = math.radians(pitch), math.radians(ORBIT_ANGLE)
        X, Y, Z = ex * math.cos(p) * math.cos(a), ey * math.cos(p) * math.sin(a), ez * math.sin(p)
        t = Z * math.tan(math.radians(90 - pitch))
        view = lookat_ref.lookat((X, Y, Z), (X - t * math.cos(a), Y - t * math.sin(a), cz), (0, 0, 1))
        proj = lookat_ref.perspective(FOV_ORBIT, VIEWPORT_SPLIT[2] / VIEWPORT_SPLIT[3], 0.1, 8000)
        rows, cols, near, far = rays(VIEWPORT_SPLIT, proj @ view)
        g, tt = ground_hits(near, far, -BOWL_Q)
        floor = (tt > 0) & (np.hypot(g[..., 0], g[..., 1]) < BOWL_R - BOWL_Q - 10)
        ref = scene.ground_colour(ground, extent, g.reshape(-1, 2)).reshape(g.shape[0], g.shape[1], 3)
        ref = np.clip(ref + 0.5, 0, 255).astype(np.uint8)
        got = frame3d[rows, cols]
        car = (np.abs(g[..., 0]) < W / 2 + CAR_MARGIN) & (np.abs(g[..., 1]) < L / 2 + CAR_MARGIN)
        mask = floor & ~car & seen_by_its_cameras(g, cams) & ~edge_mask(ref) & ~car_picture_mask(VIEWPORT_SPLIT)[rows, cols]
        ok &= compare("3D floor (view 5)", got, ref, mask)

        # View 12: the full bird's-eye at the front end of its slide, in the single viewport.
        D = L / 2 + FLAT_DISTANCE
        d = D * (VIEWPORT_2D[2] / VIEWPORT_2D[3]) * (VIEWPORT_SINGLE[3] / VIEWPORT_SINGLE[2])
        yc = D - d
        view = lookat_ref.lookat((0, yc, d), (0, yc, 0), (0, 1, 0))
        proj = lookat_ref.perspective(90, VIEWPORT_SINGLE[2] / VIEWPORT_SINGLE[3], 0.1, 8000)
        ok &= compare_flat("full bird's-eye (view 12)", read_rgb(os.path.join(out, "zarn_view_12.png")),
                           VIEWPORT_SINGLE, proj @ view, ground, extent, cams)
        # View 21: the horizontal bird's-eye, the car across the screen.
        w, h = VIEWPORT_SPLIT[2], VIEWPORT_SPLIT[3]
        view = lookat_ref.lookat((0, 0, D), (0, 0, 0), (1, 0, 0))
        proj = lookat_ref.perspective(2 * math.degrees(math.atan(h / w)), w / h, 0.1, 8000)
        ok &= compare_flat("horizontal bird's-eye (view 21)", read_rgb(os.path.join(out, "zarn_view_21.png")),
                           VIEWPORT_SPLIT, proj @ view, ground, extent, cams, lines=True)
        if not ok:
            keep = os.path.join(build, "zarn_scene_failed")
            shutil.rmtree(keep, ignore_errors=True)
            shutil.copytree(out, keep, ignore=shutil.ignore_patterns("files", "sdcard"))
            print("pictures kept in", keep)
        return 0 if ok else 1
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
