#!/usr/bin/python3
"""The synthetic car of tools/zarn_host/scene/synthetic_car.py and, composed
independently with numpy, the pictures the library's car compositions must
give.

  car_fixture.py CAR_DIR [--clip] [--package OUT]

writes the car folder as synthetic_car.py does (with --clip the pasted
pictures sit partly outside their base pictures; with --package it is also
packed into the car package OUT) and CAR_DIR/expected/<case>.png.
"""
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "zarn_host", "scene"))
from synthetic_car import pack, write, write_car  # noqa: E402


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
    tyres, lamps, doors = write_car(car, "--clip" in sys.argv[2:])
    p = lambda rel: os.path.join(car, rel)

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


if __name__ == "__main__":
    main()
