#!/usr/bin/python3
"""A synthetic car folder and, composed independently with numpy, the pictures
the library's car compositions must give.

  car_fixture.py CAR_DIR [--clip] [--package OUT]

writes CAR_DIR/params.bin (3808 bytes), the .tlx pictures (PNG files of their
own colours and alpha shapes, some 16-bit, 3-channel or grey) and
CAR_DIR/expected/<case>.png. With --clip the pasted pictures sit partly
outside their base pictures. With --package the folder is also packed into
the car package OUT (records of the folder's files, named with backslashes
under the car's folder name).
"""
import os
import struct
import sys

import cv2
import numpy as np

TOP = (20, 40)      # rows, cols of the top pictures
SIDE = (30, 60)     # side base pictures
TYRE = (10, 12)
LAMP = (4, 6)
DOOR = (8, 14)

rng = np.random.default_rng(19)


def write(path, img):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".png"
    assert cv2.imwrite(tmp, img)
    os.replace(tmp, path)


def solid(shape, alpha=None):
    colour = rng.integers(1, 255, 3)
    img = np.zeros(shape + (4,), np.uint8)
    img[..., :3] = colour
    img[..., 3] = 255 if alpha is None else alpha
    # a gradient keeps every pixel distinct from its neighbours
    img[..., 0] = (img[..., 0].astype(int) + np.arange(shape[1])[None, :]) % 256
    img[..., 1] = (img[..., 1].astype(int) + np.arange(shape[0])[:, None]) % 256
    return img


def disc_alpha(shape):
    r, c = np.mgrid[0:shape[0], 0:shape[1]]
    cy, cx = (shape[0] - 1) / 2, (shape[1] - 1) / 2
    inside = ((r - cy) / (shape[0] / 2)) ** 2 + ((c - cx) / (shape[1] / 2)) ** 2 <= 1
    return np.where(inside, 200, 0).astype(np.uint8)


def door_alpha(shape):
    a = np.zeros(shape, np.uint8)
    for r in range(shape[0]):
        if r == 3:
            continue  # a row with no opaque pixel
        a[r, 2 + r % 3] = 255
        a[r, shape[1] - 3 - r % 2] = 90
        # a transparent hole between them stays part of the span
    return a


def to_bgra8(img):
    if img.dtype == np.uint16:
        img = np.round(img.astype(np.float64) / 256).clip(0, 255).astype(np.uint8)
    if img.ndim == 2:
        img = np.dstack([img, img, img, np.full(img.shape, 255, np.uint8)])
    elif img.shape[2] == 3:
        img = np.dstack([img, np.full(img.shape[:2], 255, np.uint8)])
    return img.copy()


def read(path):
    img = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    return None if img is None else to_bgra8(img)


def paste_opaque(base, pic, x, y):
    for r in range(pic.shape[0]):
        for c in range(pic.shape[1]):
            if 0 <= y + r < base.shape[0] and 0 <= x + c < base.shape[1] and pic[r, c, 3] != 0:
                base[y + r, x + c] = pic[r, c]


def paste_span(base, pic, x, y):
    for r in range(pic.shape[0]):
        cols = np.nonzero(pic[r, :, 3])[0]
        if len(cols) == 0:
            continue
        for c in range(cols[0], cols[-1] + 1):
            if 0 <= y + r < base.shape[0] and 0 <= x + c < base.shape[1]:
                base[y + r, x + c] = pic[r, c]


def main():
    car = sys.argv[1]
    clip = "--clip" in sys.argv[2:]
    p = lambda rel: os.path.join(car, rel)

    tops = {}
    for name in ["top0000", "top1000", "top0100", "top0010", "top0001", "top1111", "top"]:
        tops[name] = solid(TOP)
        write(p("color/top/%s.tlx" % name), tops[name])
    write(p("color/a/130.tlx"), solid(SIDE, 255 - np.arange(SIDE[1], dtype=np.uint8)[None, :].repeat(SIDE[0], 0)))
    write(p("color/a/158.tlx"), solid(SIDE)[..., :3])  # three channels
    write(p("color/a/7.tlx"), solid(SIDE))
    write(p("color/a/0.tlx"), solid(SIDE))
    for side in ["left", "right"]:
        for folder in ["", "_10", "_20", "_30"]:
            for k in range(6):
                write(p("tires/%s%s/f%d.tlx" % (side, folder, k)), solid(TYRE, disc_alpha(TYRE)))
        for k in range(6):
            write(p("tires/%s/b%d.tlx" % (side, k)), solid(TYRE, disc_alpha(TYRE)))
        for n in range(6):
            write(p("color/door/%s/d%d.tlx" % (side, n)), solid(DOOR, door_alpha(DOOR)))
    for n in range(6):
        write(p("color/door/top/d%d.tlx" % n), solid(DOOR, door_alpha(DOOR)))
    # 16 bits per sample, no value half-way between two bytes
    wide = solid(TYRE, disc_alpha(TYRE)).astype(np.uint16) * 256 + 10
    write(p("tires/left/f3.tlx"), wide)
    write(p("tires/right/f1.tlx"), solid(TYRE)[..., :3])
    # A selectable car's last tyre frame is larger than 512 bytes.
    noise = rng.integers(0, 255, (32, 32, 4), dtype=np.uint8)
    noise[..., 3] = 255
    write(p("tires/right_30/f5.tlx"), noise)
    write(p("lights/left_light/4.tlx"), solid(LAMP, np.array([[0, 255, 255, 255, 255, 0]] * 4, np.uint8)))
    write(p("lights/right_light/5.tlx"), solid(LAMP)[..., 0])  # grey

    tyres = [0] * 16
    if clip:
        tyres[0:2], tyres[4:6], tyres[8:10], tyres[12:14] = (-6, -5), (55, 25), (-4, 24), (53, -3)
    else:
        tyres[0:2], tyres[4:6], tyres[8:10], tyres[12:14] = (5, 14), (40, 15), (6, 13), (41, 16)
    lamps = [0] * 48
    lamps[16:18] = (58, 28) if clip else (30, 3)
    lamps[44:46] = (-2, -1) if clip else (20, 4)
    doors = []
    for n in range(6):  # left side picture; the first x is at least 2 (valid)
        doors += ([2, 25] if n % 2 == 0 else [-3, 20]) if clip else [10 + n, 2 + n]
        doors += [0, 0]
    for n in range(6):  # right side picture
        doors += [12 + n, 3, 0, 0]
    for n in range(6):  # top picture
        doors += ([35, 15] if clip else [5 + n, 4 + 2 * n]) + [0, 0]
    cord = []
    for i in range(192):
        cord += [i, 2 * i, 100 + i, 50 + i]
    blob = struct.pack("<3i", 4800, 1900, 0)
    blob += struct.pack("<16i", *tyres)
    blob += struct.pack("<768f", *cord)
    blob += struct.pack("<5f", 80, 200, 20, 120, 260)
    blob += struct.pack("<24f", -20, 270, 95, -20, 270, 80, 20, 270, 95, 20, 270, 80,
                        20, -270, 95, 20, -270, 80, -20, -270, 95, -20, -270, 80)
    blob += struct.pack("<6f", 80, 140, 150, 24, 30, 0)
    blob += struct.pack("<6f", 420, 560, 480, 18, 50, 1.6)
    blob += struct.pack("<4f", 700, 500, 1000, 600)
    blob += struct.pack("<48i", *lamps)
    blob += struct.pack("<72i", *doors)
    assert len(blob) == 3808
    with open(p("params.bin"), "wb") as f:
        f.write(blob)

    exp = {}
    T = lambda n: read(p("color/top/%s.tlx" % n))
    # Door-state tops: the right picture with the left picture's left half.
    for state, left, right in [("0101", "top0000", "top1111"), ("1110", "top1111", "top0100"),
                               ("0110", "top0010", "top0100")]:
        out = T(right)
        half = T(left).shape[1] // 2
        out[:, :half] = T(left)[:, :half]
        exp["top_" + state] = out
    exp["top_1000"] = T("top1000")
    exp["top_2000"] = T("top0000")

    def side(s, folder, frame, lamp):
        base = read(p("color/a/%s.tlx" % ("130" if s == 0 else "158")))
        o = (0, 4) if s == 0 else (8, 12)
        paste_opaque(base, read(p("tires/%s/f%d.tlx" % (folder, frame))), tyres[o[0]], tyres[o[0] + 1])
        paste_opaque(base, read(p("tires/%s/b%d.tlx" % ("left" if s == 0 else "right", frame))),
                     tyres[o[1]], tyres[o[1] + 1])
        if lamp:
            lp = "lights/left_light/4.tlx" if s == 0 else "lights/right_light/5.tlx"
            li = 16 if s == 0 else 44
            paste_opaque(base, read(p(lp)), lamps[li], lamps[li + 1])
        return base

    exp["side0_s12_f2_l1"] = side(0, "left_20", 2, 1)
    exp["side0_sm12_f3_l0"] = side(0, "left", 3, 0)
    exp["side1_sm31_f1_l1"] = side(1, "right", 1, 1)
    exp["side1_sm20_f0_l0"] = side(1, "right_30", 0, 0)

    def door_comp(s, pics, lamp):
        folder = ["top", "left", "right"][s]
        base = T("top0000") if s == 0 else read(p("color/a/%s.tlx" % ("130" if s == 1 else "158")))
        first = [12, 0, 6][s]
        for n in pics:
            rec = doors[4 * (first + n):4 * (first + n) + 2]
            paste_span(base, read(p("color/door/%s/d%d.tlx" % (folder, n))), rec[0], rec[1])
        if lamp and s:
            lp = "lights/left_light/4.tlx" if s == 1 else "lights/right_light/5.tlx"
            li = 16 if s == 1 else 44
            paste_opaque(base, read(p(lp)), lamps[li], lamps[li + 1])
        return base

    exp["doors0_1010"] = door_comp(0, [4], 0)
    exp["doors0_0100"] = door_comp(0, [2], 0)
    exp["doors1_1000_l1"] = door_comp(1, [0], 1)
    exp["doors2_1101_l0"] = door_comp(2, [0, 5], 0)
    for name, img in exp.items():
        write(p("expected/%s.png" % name), img)
    if "--package" in sys.argv:
        pack(car, sys.argv[sys.argv.index("--package") + 1])


def pack(car, out):
    folder = os.path.basename(os.path.normpath(car))
    with open(out, "wb") as f:
        for dirpath, _, names in sorted(os.walk(car)):
            for n in sorted(names):
                rel = os.path.relpath(os.path.join(dirpath, n), car)
                if rel.startswith("expected"):
                    continue
                name = (folder + "\\" + rel.replace("/", "\\")).encode()
                data = open(os.path.join(dirpath, n), "rb").read()
                f.write(struct.pack("<i", len(name)) + name + struct.pack("<i", len(data)) + data)
                f.write(bytes([0x11, 0x22, 0x33, 0x44]))


if __name__ == "__main__":
    main()
