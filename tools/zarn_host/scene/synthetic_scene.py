#!/usr/bin/python3
"""A synthetic ground seen through four simulated fisheye cameras placed like
the head unit's (front bumper, rear, both mirrors).

Every camera pixel is back-projected with OpenCV's fisheye model onto the
ground plane z = 0 (world in cm: origin at the car's centre, x right, y
forward, z up), supersampled, and takes the colour of the ground texture
there. Nothing here uses libzarn's own projection code.

As a module: head_unit_cameras(), default_ground(), render_cameras(),
mosaic(), params_bin(). As a program: synthetic_scene.py ROOT FILES writes
the scene for a libzarn run: params.bin (ROOT/sdcard/zarn and FILES/common),
FILES/common/track*.png (opaque guide-line pictures), the radar marks
FILES/common/radar_*.png, the car backgrounds FILES/common/car_bottom*.png,
the number plate FILES/common/plate/plate.png,
ROOT/scene_mosaic.png and ROOT/scene_ground.png.
"""
import os
import struct
import sys

import cv2
import numpy as np

CAM_W, CAM_H = 1280, 720
# Vehicle set-up stored with the cameras: length, width, model distances
# front and rear, cloth type, then unused values.
CALIB = (480, 190, 57, 85, 0, 0, 0, 0, 0, 0)
SKY = (70, 80, 90)  # RGB of rays that do not meet the ground texture


class Camera:
    def __init__(self, pos, look, right, focal=330.0, dist=(0.05, -0.01, 0.002, -0.0003)):
        z = np.asarray(look, float)
        z /= np.linalg.norm(z)
        x = np.asarray(right, float)
        x = x - z * x.dot(z)
        x /= np.linalg.norm(x)
        y = np.cross(z, x)
        self.R = np.array([x, y, z])  # world -> camera
        self.pos = np.asarray(pos, float)
        self.rvec = cv2.Rodrigues(self.R)[0].reshape(3)
        self.tvec = -self.R @ self.pos
        self.K = np.array([[focal, 0, CAM_W / 2], [0, focal, CAM_H / 2], [0, 0, 1.0]])
        self.D = np.array(dist, float)

    def project(self, pts):
        """Image points (N, 2) of world points (N, 3)."""
        out, _ = cv2.fisheye.projectPoints(np.asarray(pts, np.float64).reshape(-1, 1, 3), self.rvec, self.tvec,
                                           self.K, self.D)
        return out.reshape(-1, 2)

    def ground_points(self, uv):
        """Ground points (N, 2) of image points (N, 2) and whether each ray meets the ground."""
        norm = cv2.fisheye.undistortPoints(np.asarray(uv, np.float64).reshape(-1, 1, 2), self.K, self.D)
        norm = norm.reshape(-1, 2)
        rays = np.column_stack([norm, np.ones(len(norm))]) @ self.R  # camera -> world
        with np.errstate(divide="ignore", invalid="ignore"):
            t = -self.pos[2] / rays[:, 2]
        ok = np.isfinite(t) & (t > 0) & (rays[:, 2] < 0)
        g = self.pos[:2] + rays[:, :2] * np.where(ok, t, 0)[:, None]
        # Rays beyond the lens's half-sphere fold back in the inverse: keep
        # only points that project back onto their own pixel.
        back = self.project(np.column_stack([g, np.zeros(len(g))]))
        ok &= np.hypot(*(back - uv).T) < 0.5
        return g, ok


def head_unit_cameras(length=CALIB[0], width=CALIB[1]):
    """Cameras 0 front, 1 rear, 2 left, 3 right, placed as on the head unit's car."""
    hl, hw = length / 2.0, width / 2.0
    return [
        Camera((0, hl + 5, 60), (0, 1, -1.0), (1, 0, 0)),
        Camera((0, -hl - 5, 90), (0, -1, -1.2), (-1, 0, 0)),
        Camera((-hw - 5, 60, 100), (-1, 0, -1.7), (0, 1, 0)),
        Camera((hw + 5, 60, 100), (1, 0, -1.7), (0, -1, 0)),
    ]


def default_ground(half=1500, px_per_cm=1):
    """RGB ground texture and its extent (x0, x1, y0, y1) in cm: coloured
    50 cm squares with white lane lines 15 cm wide at x = +-175."""
    n = int(2 * half * px_per_cm)
    cm = (np.arange(n) + 0.5) / px_per_cm - half
    x = cm[None, :]
    y = -cm[:, None]  # row 0 is the far front
    palette = np.array([(200, 40, 40), (40, 170, 60), (40, 70, 200), (220, 200, 40), (170, 60, 190),
                        (40, 180, 190), (230, 130, 40), (120, 120, 120)], np.uint8)
    i = np.floor(x / 50).astype(int)
    j = np.floor(y / 50).astype(int)
    idx = (i * 7 + j * 13 + (i * j) % 5) % len(palette)
    img = palette[idx]
    lane = (np.abs(np.abs(x) - 175) < 7.5) & np.ones_like(y, bool)
    img[lane] = (245, 245, 245)
    return np.ascontiguousarray(img), (-half, half, -half, half)


def ground_colour(ground, extent, g):
    """Bilinear colours (N, 3) of ground points g (N, 2); SKY outside the texture."""
    x0, x1, y0, y1 = extent
    h, w = ground.shape[:2]
    col = ((g[:, 0] - x0) / (x1 - x0) * w - 0.5).astype(np.float32)
    row = ((y1 - g[:, 1]) / (y1 - y0) * h - 0.5).astype(np.float32)
    # remap takes maps of fewer than 32767 columns: fold the list into rows.
    n = len(g)
    cols = 1024
    rows = -(-n // cols)
    pad = rows * cols - n
    col = np.concatenate([col, np.full(pad, -10, np.float32)]).reshape(rows, cols)
    row = np.concatenate([row, np.full(pad, -10, np.float32)]).reshape(rows, cols)
    out = cv2.remap(ground, col, row, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=SKY)
    return out.reshape(-1, 3)[:n].astype(np.float64)


def render_cameras(ground, extent, cameras, supersample=2):
    """The four 1280x720 RGB camera pictures of a ground texture (RGB,
    covering extent (x0, x1, y0, y1) cm) seen through the cameras."""
    offs = (np.arange(supersample) + 0.5) / supersample - 0.5
    vs, us = np.mgrid[0:CAM_H, 0:CAM_W]
    pictures = []
    for cam in cameras:
        acc = np.zeros((CAM_H * CAM_W, 3))
        for dy in offs:
            for dx in offs:
                uv = np.column_stack([us.ravel() + dx, vs.ravel() + dy])
                g, ok = cam.ground_points(uv)
                c = ground_colour(ground, extent, g)
                c[~ok] = SKY
                acc += c
        pictures.append(np.clip(acc / supersample ** 2 + 0.5, 0, 255).astype(np.uint8).reshape(CAM_H, CAM_W, 3))
    return pictures


def mosaic(pictures):
    """The 2560x1440 camera mosaic: front top-left, rear top-right, left bottom-left, right bottom-right."""
    top = np.hstack([pictures[0], pictures[1]])
    bottom = np.hstack([pictures[2], pictures[3]])
    return np.vstack([top, bottom])


def params_bin(cameras, calib=CALIB):
    """params.bin image: 4 intrinsic matrices (row-major), 4 x k1..k4, 4
    rotation and 4 translation vectors as doubles, then 10 int32."""
    out = b"".join(struct.pack("<9d", *c.K.reshape(-1)) for c in cameras)
    out += b"".join(struct.pack("<4d", *c.D) for c in cameras)
    out += b"".join(struct.pack("<3d", *c.rvec) for c in cameras)
    out += b"".join(struct.pack("<3d", *c.tvec) for c in cameras)
    return out + struct.pack("<10i", *calib)


def solid_picture(path, rgba, size=(16, 16)):
    img = np.zeros((size[1], size[0], 4), np.uint8)
    img[:] = (rgba[2], rgba[1], rgba[0], rgba[3])
    cv2.imwrite(path, img)


TRACK_COLOUR = (255, 0, 255, 255)
TIRE_COLOUR = (0, 255, 255, 255)
# Radar marks of levels 1..3, far to near.
RADAR_COLOURS = ((40, 220, 40, 255), (250, 210, 0, 255), (240, 30, 30, 255))


def radar_pictures(common):
    """Corner marks (a quarter ring about the car's corner) and line marks (a
    band), in the level's colour."""
    for level, rgba in enumerate(RADAR_COLOURS, 1):
        bgra = (rgba[2], rgba[1], rgba[0], rgba[3])
        corner = np.zeros((64, 64, 4), np.uint8)
        r, c = np.mgrid[0:64, 0:64]
        # Texture row 0 lies at the picture's outer edge, column 0 at its outer side.
        d = np.hypot(63 - r, 63 - c)
        corner[(d > 30) & (d < 60)] = bgra
        cv2.imwrite(os.path.join(common, "radar_corner_%d.png" % level), corner)
        line = np.zeros((16, 64, 4), np.uint8)
        line[:, 2:62] = bgra
        cv2.imwrite(os.path.join(common, "radar_line_%d.png" % level), line)


def plate_picture(path):
    """A blue number plate with white characters, as the plate writer sizes it."""
    img = np.zeros((25, 80, 4), np.uint8)
    img[:] = (160, 40, 0, 255)
    cv2.rectangle(img, (1, 1), (78, 23), (255, 255, 255, 255), 1)
    cv2.putText(img, "HU 2026", (6, 18), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (255, 255, 255, 255), 1, cv2.LINE_AA)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    cv2.imwrite(path, img)


def write_scene(root, files):
    cams = head_unit_cameras()
    ground, extent = default_ground()
    pics = render_cameras(ground, extent, cams)
    image = params_bin(cams)
    for d in (os.path.join(root, "sdcard", "zarn"), os.path.join(files, "common")):
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "params.bin"), "wb") as f:
            f.write(image)
    solid_picture(os.path.join(files, "common", "track.png"), TRACK_COLOUR)
    solid_picture(os.path.join(files, "common", "track_tire.png"), TIRE_COLOUR)
    solid_picture(os.path.join(files, "common", "track_tire2.png"), TIRE_COLOUR)
    radar_pictures(os.path.join(files, "common"))
    for n in (1, 2):  # the car's shadow on the ground under it
        solid_picture(os.path.join(files, "common", "car_bottom%d.png" % n), (45, 45, 50, 255))
    plate_picture(os.path.join(files, "common", "plate", "plate.png"))
    cv2.imwrite(os.path.join(root, "scene_mosaic.png"), cv2.cvtColor(mosaic(pics), cv2.COLOR_RGB2BGR))
    cv2.imwrite(os.path.join(root, "scene_ground.png"), cv2.cvtColor(ground, cv2.COLOR_RGB2BGR))


if __name__ == "__main__":
    write_scene(sys.argv[1], sys.argv[2])
